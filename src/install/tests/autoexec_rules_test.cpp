// The AUTOEXEC.BAT rules on their own, without a machine or a screen: the
// new file byte for byte whatever blocks the bytes come in, the lines a PATH
// line becomes, and when each question is asked.
#include "install/autoexec_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/testing/table_cases.h"

namespace fs = std::filesystem;

namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(fs::path(QAV_SOURCE_DIR) / "src/install/tests/fixtures" / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Lines joined with CR LF, each line ended by one.
std::string dos_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// Answers from a script, one letter a question (T or B for the placement, Y
// or N for the start-up), and a record of each question: what it was and how
// many bytes of the file the rewrite had been handed by then.
class ScriptedQuestions final : public AutoexecQuestions, public AutoexecOutput {
 public:
  explicit ScriptedQuestions(std::string_view answers) : answers_(answers) {}

  bool place_at_top() override {
    asked.push_back("placement after " + std::to_string(fed));
    return next_answer() == 'T';
  }

  bool start_automatically(StartupAt at, StartupCaveat caveat) override {
    static constexpr const char* caveats[] = {"", ", if or goto", ", drdos end"};
    asked.push_back(std::string(at == StartupAt::file_end ? "start-up at the end" : "start-up at the marker") +
                    caveats[static_cast<int>(caveat)] + " after " + std::to_string(fed));
    return next_answer() == 'Y';
  }

  void write(std::string_view more) override { bytes += more; }

  size_t answers_left() const { return answers_.size() - next_; }

  size_t fed = 0;                  // the bytes of the file the rewrite has been handed
  std::string bytes;               // the new file as handed on
  std::vector<std::string> asked;  // the questions, in order

 private:
  char next_answer() {
    EXPECT_LT(next_, answers_.size()) << "a question the script does not answer";
    return next_ < answers_.size() ? answers_[next_++] : 'N';
  }

  std::string answers_;
  size_t next_ = 0;
};

// Both passes over the file, its bytes handed over block_size at a time (0:
// all at once), with home as the home directory.
void run_rules(std::string_view file, ScriptedQuestions& questions, size_t block_size = 0,
               const std::string& home = "C:\\QAV") {
  if (block_size == 0) block_size = std::max<size_t>(file.size(), 1);
  AutoexecRules rules(home);
  // Each block is a copy that goes away after its call, as the step's block
  // buffer is read over.
  auto in_blocks = [&](auto&& hand_over) {
    for (size_t at = 0; at < file.size(); at += block_size) {
      const std::string block(file.substr(at, block_size));
      hand_over(block.data(), block.size());
    }
  };
  questions.fed = 0;
  rules.begin_evaluation();
  in_blocks([&](const char* data, size_t size) { rules.evaluate(data, size); });
  rules.end_evaluation();
  rules.begin_rewrite(questions, questions);
  in_blocks([&](const char* data, size_t size) {
    questions.fed += size;
    rules.rewrite(data, size);
  });
  rules.end_rewrite();
}

// ---------------------------------------------------------------------------
// The new file, byte for byte, in blocks of any size.

struct FileCase {
  const char* input;     // fixture name of AUTOEXEC.BAT
  const char* answers;   // placement and start-up answers
  const char* new_file;  // fixture name of the expected new file
};

std::string case_label(const FileCase& c) { return std::string(c.input) + " " + c.answers; }
PRINT_CASE_AS_ITS_LABEL(FileCase)

class AutoexecRulesFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(AutoexecRulesFiles, AreTheSameWhateverBlocksTheBytesComeIn) {
  const FileCase& c = GetParam();
  const std::string input = fixture(c.input);
  // Blocks that split CR from LF, lines from their breaks, a Ctrl-Z from
  // what follows it; and the whole file at once.
  for (const size_t block_size : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}}) {
    SCOPED_TRACE("blocks of " + std::to_string(block_size));
    ScriptedQuestions questions(c.answers);
    run_rules(input, questions, block_size);
    EXPECT_EQ(questions.bytes, fixture(c.new_file));
    EXPECT_EQ(questions.answers_left(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoexecRulesFiles,
    ::testing::Values(FileCase{"case_a.bat", "Y", "case_a.new"},
                      FileCase{"case_b.bat", "Y", "case_b.new"},
                      FileCase{"case_b2.bat", "TY", "case_b2_top.new"},
                      FileCase{"case_b2.bat", "BY", "case_b2_bottom.new"},
                      FileCase{"case_b3.bat", "TY", "case_b3.new"},
                      FileCase{"case_c.bat", "Y", "case_c.new"},
                      FileCase{"quirks.bat", "Y", "quirks.new"},
                      FileCase{"above_top.bat", "TY", "above_top.new"},
                      FileCase{"drdos_block.bat", "NY", "drdos_block.new"},
                      FileCase{"path_zoo.bat", "N", "path_zoo.new"},
                      FileCase{"long_lines.bat", "Y", "long_lines.new"},
                      FileCase{"goto_ctrlz.bat", "BN", "goto_ctrlz.new"}),
    CaseNames());

// One PATH-like line in a file of its own: how it is rewritten, and whether
// a PATH line has to be added because the line is not one.
struct PathCase {
  const char* line;
  const char* rewritten;
  bool is_path_line;
};

std::string case_label(const PathCase& c) { return c.line; }
PRINT_CASE_AS_ITS_LABEL(PathCase)

class AutoexecRulesPathLine : public ::testing::TestWithParam<PathCase> {};

TEST_P(AutoexecRulesPathLine, IsExtendedOnceWithTheWholeEntry) {
  const PathCase& c = GetParam();
  ScriptedQuestions questions("Y");
  run_rules(dos_lines({c.line}), questions);
  std::vector<std::string> expected{c.rewritten};
  if (!c.is_path_line) expected.insert(expected.end(), {"", "PATH=C:\\QAV"});
  expected.insert(expected.end(), {"", "SET QAVPATH=C:\\QAV", "", "RUNQAV"});
  EXPECT_EQ(questions.bytes, dos_lines(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, AutoexecRulesPathLine,
    ::testing::Values(PathCase{"PATH C:\\DOS", "PATH C:\\DOS;C:\\QAV", true},
                      PathCase{"PATH C:\\DOS;", "PATH C:\\DOS;C:\\QAV", true},
                      PathCase{"PATH=C:\\QAV", "PATH=C:\\QAV", true},
                      PathCase{"PATH C:\\QAV", "PATH C:\\QAV", true},
                      PathCase{"PATH C:\\QAV;C:\\DOS", "PATH C:\\QAV;C:\\DOS", true},
                      PathCase{"PATH C:\\DOS;C:\\QAV", "PATH C:\\DOS;C:\\QAV", true},
                      // A trailing backslash names the same directory.
                      PathCase{"PATH C:\\DOS;C:\\QAV\\", "PATH C:\\DOS;C:\\QAV\\", true},
                      PathCase{"PATH C:\\QAV\\;C:\\DOS", "PATH C:\\QAV\\;C:\\DOS", true},
                      PathCase{"PATH C:\\QAV\\\\", "PATH C:\\QAV\\\\;C:\\QAV", true},
                      // Part of a longer name is not the home directory.
                      PathCase{"PATH C:\\QAVOLD", "PATH C:\\QAVOLD;C:\\QAV", true},
                      PathCase{"PATH C:\\QAV\\BIN", "PATH C:\\QAV\\BIN;C:\\QAV", true},
                      PathCase{"PATH D:C:\\QAV", "PATH D:C:\\QAV;C:\\QAV", true},
                      // The comparison keeps the case of letters.
                      PathCase{"PATH c:\\qav", "PATH c:\\qav;C:\\QAV", true},
                      PathCase{"path=c:\\dos", "path=c:\\dos;C:\\QAV", true},
                      PathCase{"SET PATH=C:\\DOS", "SET PATH=C:\\DOS;C:\\QAV", true},
                      PathCase{"sEt pAtH=C:\\DOS", "sEt pAtH=C:\\DOS;C:\\QAV", true},
                      // Not PATH lines: left alone, and a PATH line is added.
                      PathCase{"SET  PATH=C:\\DOS", "SET  PATH=C:\\DOS", false},
                      PathCase{"@PATH C:\\DOS", "@PATH C:\\DOS", false},
                      PathCase{" PATH C:\\DOS", " PATH C:\\DOS", false},
                      PathCase{"PAT", "PAT", false}),
    CaseNames());

TEST(AutoexecRules, AnEchoOffLineCountsOnlyBeforeTheFirstNonBlankLine) {
  // The echo-off line comes after another command: the lines placed at the
  // top go before the first line, not after the echo-off line.
  ScriptedQuestions questions("TN");
  run_rules("PROMPT $P$G\r\n@ECHO OFF\r\nIF EXIST X GOTO END\r\n:END\r\n", questions);
  EXPECT_EQ(questions.bytes,
            "\r\nPATH=C:\\QAV\r\n\r\nSET QAVPATH=C:\\QAV\r\n"
            "PROMPT $P$G\r\n@ECHO OFF\r\nIF EXIST X GOTO END\r\n:END\r\n");
}

TEST(AutoexecRules, AQavpathLineAboveTheTopInsertionPointIsReplaced) {
  ScriptedQuestions questions("TY");
  run_rules(dos_lines({"SET QAVPATH=D:\\OLD", "DRDOSBG:", "IF ERRORLEVEL 1 GOTO X"}), questions);
  EXPECT_EQ(questions.bytes, dos_lines({"SET QAVPATH=C:\\QAV", "DRDOSBG:", "", "PATH=C:\\QAV",
                                        "IF ERRORLEVEL 1 GOTO X", "", "RUNQAV"}));
}

TEST(AutoexecRules, ALongFileMeetsItsDrDosEndMarkerOnce) {
  // 65,539 lines: a line counter of 16 bits would meet line 3 again at the
  // last line and ask the start-up question a third time.
  std::string text = "@ECHO OFF\r\nDRDOSBG:\r\nDRDOSEND:\r\n";
  for (int line = 4; line <= 65539; ++line) text += "REM\r\n";
  ScriptedQuestions questions("NN");
  run_rules(text, questions, AUTOEXEC_BLOCK_SIZE);
  EXPECT_EQ(questions.asked.size(), 2u);
  const std::string added = "\r\nPATH=C:\\QAV\r\n\r\nSET QAVPATH=C:\\QAV\r\n";
  // Compared whole, not printed: a difference between such files would fill
  // the log.
  const std::string expected = text.substr(0, 21) + added + text.substr(21);
  EXPECT_TRUE(questions.bytes == expected) << questions.bytes.size() << " bytes, not " << expected.size();
}

// ---------------------------------------------------------------------------
// The questions: which are asked, in what order, and how far the rewrite has
// read by then (the file handed over a byte at a time).

struct QuestionCase {
  const char* name;
  std::string file;
  const char* answers;
  std::vector<std::string> asked;
};

class AutoexecRulesQuestions : public ::testing::TestWithParam<QuestionCase> {};

TEST_P(AutoexecRulesQuestions, AreAskedWhenTheRewriteComesToThem) {
  const QuestionCase& c = GetParam();
  ScriptedQuestions questions(c.answers);
  run_rules(c.file, questions, 1);
  EXPECT_EQ(questions.asked, c.asked);
  EXPECT_EQ(questions.answers_left(), 0u);
}

const std::string DRDOS_BLOCK =
    dos_lines({"@ECHO OFF", "DRDOSBG:", "PATH C:\\DRDOS;C:\\BIN", "DRDOSEND:", "SET TEMP=C:\\TEMP"});

INSTANTIATE_TEST_SUITE_P(
    Files, AutoexecRulesQuestions,
    ::testing::Values(
        // Nothing jumps: no placement question; the start-up question after
        // the last line.
        QuestionCase{"plain", dos_lines({"@ECHO OFF"}), "Y", {"start-up at the end after 11"}},
        // IF with a line missing: the placement question before the rewrite
        // reads a byte; the start-up question warns of the jump.
        QuestionCase{"if_line",
                     dos_lines({"IF EXIST X GOTO Y", "PATH C:\\DOS"}),
                     "BY",
                     {"placement after 0", "start-up at the end, if or goto after 32"}},
        // IF, but nothing to add: no placement question.
        QuestionCase{"if_nothing_missing",
                     dos_lines({"IF EXIST X GOTO Y", "PATH C:\\QAV", "SET QAVPATH=C:\\QAV"}),
                     "N",
                     {"start-up at the end, if or goto after 52"}},
        // A start-up line already there: no start-up question.
        QuestionCase{"runqav_there", dos_lines({"runqav"}), "", {}},
        // A DR DOS block: asked as the rewrite reads the end marker's line
        // break (54 bytes in); a No there asks again at the end.
        QuestionCase{"drdos_no_then_end", DRDOS_BLOCK, "NN",
                     {"start-up at the marker, drdos end after 54",
                      "start-up at the end, drdos end after 72"}},
        QuestionCase{"drdos_yes", DRDOS_BLOCK, "Y", {"start-up at the marker, drdos end after 54"}}),
    [](const ::testing::TestParamInfo<QuestionCase>& info) { return std::string(info.param.name); });

}  // namespace
