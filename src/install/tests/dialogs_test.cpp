// The dialog boxes: their layout on the screen at the widths the installer
// uses, their answers by key and by click, what they give back when they
// close (the screen beneath, no type-ahead) and the exclusive hold a box has
// on the mouse while it is up.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "install/tests/install_fixture.h"

namespace {

const char* const HOME_DIR_MESSAGE = "Cannot create 'HOME.DIR'.  Manual Installation REQUIRED.";
const char* const AUTOEXEC_MESSAGE = " AUTOEXEC.BAT Not Found or Unable to Open.";
const char* const RUNQAV_QUESTION = "Cannot find RUNQAV.BAT in directory.  Try Again?";
const char* const QUESTION_30 = "Is this a thirty char question";

std::string repeat(const char* glyph, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += glyph;
  return text;
}

// A screen full of text in varied colours, to see what a box puts back.
void paint_pattern() {
  set_text_window(1, 1, 80, 25);
  set_wrap(false);
  for (int16_t row = 1; row <= 25; ++row) {
    move_cursor(1, row);
    set_text_colour(static_cast<uint16_t>(row % 16));
    set_text_background(static_cast<uint16_t>(row % 8));
    for (int column = 1; column <= 80; ++column)
      write_char(static_cast<uint8_t>('A' + (row + column) % 26));
  }
}

class DialogTest : public InstallTest {};

// ---------------------------------------------------------------------------
// message_box

struct MessageCase {
  const char* message;
  int left;    // outer rectangle, rows 11 to 16
  int right;
  int marker;  // screen column of the Continue marker's first cell
};

const MessageCase message_cases[] = {
    {"Hello", 30, 49, 38},           // shorter than 14: the box of a 14-character one
    {HOME_DIR_MESSAGE, 9, 70, 59},   // n 56
    {AUTOEXEC_MESSAGE, 16, 63, 52},  // n 42
};

TEST_F(DialogTest, MessageBoxPictureAtTheInstallersWidths) {
  for (const MessageCase& c : message_cases) {
    SCOPED_TRACE(c.message);
    reset_all_subsystems();
    const char* message = c.message;
    const TestRunResult result = run([&] { message_box(installer, message); });
    ASSERT_TRUE(result.script_exhausted) << "the box waits for a key";

    const int frame_width = c.right - c.left;  // the frame leaves column left to the shadow
    EXPECT_EQ(cells(11, c.left + 1, c.right), "╔" + repeat("═", frame_width - 2) + "╗");
    EXPECT_EQ(cells(15, c.left + 1, c.right), "╚" + repeat("═", frame_width - 2) + "╝");
    const std::string text(c.message);
    EXPECT_EQ(cells(12, c.left + 1, c.left + 3 + static_cast<int>(text.size()) - 1),
              "║ " + text);
    EXPECT_EQ(machine.attribute_at(c.left + 3, 12), ATTR_BLUE_ON_GREEN);
    EXPECT_EQ(machine.attribute_at(c.left + 1, 12), ATTR_BLACK_ON_GREEN);

    // The marker ends at the client area's last column, beside the frame.
    EXPECT_EQ(cells(14, c.marker - 1, c.marker + 11), "  Continue  ║");
    EXPECT_EQ(c.marker + 9, c.right - 2);
    EXPECT_EQ(attributes(14, c.marker, c.marker + 2), "04 04 0B");
    EXPECT_EQ(machine.attribute_at(c.marker + 9, 14), ATTR_LIGHT_CYAN_ON_BLACK);
    EXPECT_EQ(machine.attribute_at(c.marker - 1, 14), ATTR_BLACK_ON_GREEN);

    // Lower-left dim shadow: column left of rows 12-15, row 16 up to right - 2.
    EXPECT_EQ(machine.attribute_at(c.left, 12), 0x08);
    EXPECT_EQ(machine.attribute_at(c.left, 11), 0x07);
    EXPECT_EQ(machine.attribute_at(c.right - 2, 16), 0x08);
    EXPECT_EQ(machine.attribute_at(c.right - 1, 16), 0x07);
  }
}

TEST_F(DialogTest, MessageBoxContinueMarkerAnswersAClickOverItsWholeWidth) {
  machine.set_mouse(true);
  struct ClickCase {
    const MessageCase* box;
    int column;
    bool answers;
  };
  const ClickCase click_cases[] = {
      {&message_cases[0], 38, true},  {&message_cases[0], 47, true},
      {&message_cases[0], 37, false}, {&message_cases[0], 48, false},
      {&message_cases[1], 59, true},  {&message_cases[1], 68, true},
      {&message_cases[1], 58, false}, {&message_cases[2], 52, true},
      {&message_cases[2], 61, true},  {&message_cases[2], 51, false},
  };
  for (const ClickCase& c : click_cases) {
    SCOPED_TRACE(std::string(c.box->message) + " at column " + std::to_string(c.column));
    reset_all_subsystems();
    const char* message = c.box->message;
    machine.click(static_cast<int16_t>(c.column), 14);
    const TestRunResult result = run([&] {
      set_up_mouse(installer);
      message_box(installer, message);
    });
    EXPECT_EQ(result.script_exhausted, !c.answers);
    // The box placed its own copies: the template and its marker are as
    // they were.
    EXPECT_EQ(message_box_template.hot_spots, nullptr);
    EXPECT_EQ(message_box_template.left, 30);
    EXPECT_EQ(continue_hot_spot.x, 5);
  }
}

TEST_F(DialogTest, BoxesWithoutMouseHaveNoHotSpotAndNoBinding) {
  using Box = std::function<void()>;
  const Box boxes[] = {[this] { message_box(installer, "Hello"); },
                       [this] { yes_no_box(installer, QUESTION_30); }};
  for (const Box& current : boxes) {
    reset_all_subsystems();
    machine.key('n');
    const TestRunResult result = run([&] {
      set_up_mouse(installer);
      current();
      EXPECT_EQ(first_binding(), nullptr);
    });
    EXPECT_FALSE(result.script_exhausted);
    EXPECT_EQ(message_box_template.hot_spots, nullptr);
    EXPECT_EQ(message_box_template.left, 30);
    EXPECT_EQ(message_box_template.right, 49);
  }
}

TEST_F(DialogTest, BoxesEndOnAnyKeyRestoreTheScreenAndDropTypeAhead) {
  using Box = std::function<void()>;
  const Box boxes[] = {[this] { message_box(installer, "Hello"); }, [this] { press_any_key_box(installer); }};
  for (Box box : boxes) {
    reset_all_subsystems();
    const auto& current = box;
    ScreenCells before;
    KeyResult after;
    machine.key('q');
    run([&] {
      paint_pattern();
      before = screen_cells();
      // Typed ahead: an extended key ends the box, the key behind it is
      // thrown away when the box closes.
      push_extended_key(SCAN_F1);
      push_key('z');
      current();
      wait_key();
      after = key_result();
    });
    EXPECT_EQ(after.key_code, 'q');
    EXPECT_EQ(after.extended, 0);
    EXPECT_TRUE(screen_cells() == before) << machine.screen_text();
  }
}

// ---------------------------------------------------------------------------
// yes_no_box

struct QuestionCase {
  const char* question;
  int left;  // outer rectangle, rows 11 to 16
  int right;
  int no;    // screen column of the No marker's first cell
  int yes;   // and of the Yes marker's
};

const QuestionCase question_cases[] = {
    {RUNQAV_QUESTION, 13, 67, 54, 60},
    {QUESTION_30, 22, 58, 45, 51},
    // Shorter than 10: laid out in the box of a 10-character question, so
    // that the No marker stays inside the client area.
    {"Go?", 32, 48, 35, 41},
};

TEST_F(DialogTest, YesNoBoxPictureAtTheInstallersWidths) {
  for (const QuestionCase& c : question_cases) {
    SCOPED_TRACE(c.question);
    reset_all_subsystems();
    const char* question = c.question;
    const TestRunResult result = run([&] { yes_no_box(installer, question); });
    ASSERT_TRUE(result.script_exhausted);

    const int frame_width = c.right - c.left;
    EXPECT_EQ(cells(11, c.left + 1, c.right), "╔" + repeat("═", frame_width - 2) + "╗");
    const std::string text(c.question);
    EXPECT_EQ(cells(12, c.left + 1, c.left + 4 + static_cast<int>(text.size()) - 1),
              "║  " + text);
    EXPECT_EQ(machine.attribute_at(c.left + 4, 12), ATTR_BLUE_ON_GREEN);

    EXPECT_EQ(cells(14, c.left + 1, c.left + 2), "║ ");
    EXPECT_EQ(cells(14, c.no, c.no + 3), " No ");
    EXPECT_EQ(attributes(14, c.no, c.no + 3), "0A 0A 0B 0B");
    EXPECT_EQ(cells(14, c.yes, c.yes + 4), " Yes ");
    EXPECT_EQ(attributes(14, c.yes, c.yes + 4), "0A 0A 0B 0B 0B");
    // One client column is left after Yes, then the frame.
    EXPECT_EQ(c.yes + 4, c.right - 3);
    EXPECT_EQ(cells(14, c.right - 2, c.right), "  ║");
    EXPECT_EQ(machine.attribute_at(c.right - 2, 14), ATTR_BLACK_ON_GREEN);
    EXPECT_GE(c.no, c.left + 3) << "No starts inside the client area";
  }
  ASSERT_NE(message_box_template.title, nullptr) << "the template is left as it was";
  EXPECT_STREQ(message_box_template.title, "");
}

// The answer of the box, or -1 when it was still waiting at the script's end.
struct Answering {
  const char* what;
  void (*script)(TestMachine&);
  int answer;
};

const Answering key_answers[] = {
    {"y", [](TestMachine& m) { m.key('y'); }, 1},
    {"Y", [](TestMachine& m) { m.key('Y'); }, 1},
    {"n", [](TestMachine& m) { m.key('n'); }, 0},
    {"N", [](TestMachine& m) { m.key('N'); }, 0},
    {"Esc", [](TestMachine& m) { m.key(KEY_ESC); }, -1},
    {"Enter", [](TestMachine& m) { m.key(KEY_ENTER); }, -1},
    {"Shift+F6 (scan code of Y)", [](TestMachine& m) { m.extended(SCAN_SHIFT_F6); }, -1},
    {"Alt+N (scan code 49)", [](TestMachine& m) { m.extended(49); }, -1},
    {"x, then n", [](TestMachine& m) { m.keys("xn"); }, 0},
};

TEST_F(DialogTest, YesNoPromptsAnswerOnlyToPlainYAndN) {
  using Prompt = std::function<bool()>;
  const Prompt prompts[] = {[this] { return yes_no_box(installer, QUESTION_30); }, [this] { return ask_reinstall(installer); },
                            [] { return ask_yes_no(); }};
  for (const Prompt& current : prompts) {
    for (const Answering& a : key_answers) {
      SCOPED_TRACE(a.what);
      reset_all_subsystems();
      bool answer = false;
      a.script(machine);
      const TestRunResult result = run([&] {
        show_cursor();
        answer = current();
      });
      if (a.answer < 0) {
        EXPECT_TRUE(result.script_exhausted);
      } else {
        ASSERT_FALSE(result.script_exhausted);
        EXPECT_EQ(answer, a.answer == 1);
        EXPECT_FALSE(screen_cursor_visible()) << "the prompt hides the cursor";
      }
    }
  }
}

TEST_F(DialogTest, YesNoBoxMarkersAnswerClicks) {
  machine.set_mouse(true);
  struct ClickCase {
    int column;
    int answer;  // 1 Yes, 0 No, -1 nothing
  };
  // The 30-character question: No covers columns 45-49, Yes 51-55 of row 14.
  const ClickCase click_cases[] = {{45, 0}, {49, 0}, {50, -1}, {51, 1},
                                   {55, 1}, {56, -1}, {44, -1}};
  for (const ClickCase& c : click_cases) {
    SCOPED_TRACE(c.column);
    reset_all_subsystems();
    bool answer = false;
    machine.click(static_cast<int16_t>(c.column), 14);
    const TestRunResult result = run([&] {
      set_up_mouse(installer);
      answer = yes_no_box(installer, QUESTION_30);
    });
    if (c.answer < 0) {
      EXPECT_TRUE(result.script_exhausted);
    } else {
      ASSERT_FALSE(result.script_exhausted);
      EXPECT_EQ(answer, c.answer == 1);
    }
  }
  // The box placed its own copies of the markers.
  EXPECT_EQ(message_box_template.hot_spots, nullptr);
  EXPECT_EQ(box_no_hot_spot.x, 4);
  EXPECT_EQ(box_yes_hot_spot.x, 10);
}

// ---------------------------------------------------------------------------
// Exclusive bindings, tones, boxes that cannot be made

TEST_F(DialogTest, ABoxShutsOutTheMainFrameCloseMarkerUntilItCloses) {
  using Box = std::function<void()>;
  const Box boxes[] = {[this] { message_box(installer, "Hello"); }, [this] { press_any_key_box(installer); }};
  for (Box box : boxes) {
    const auto& current = box;
    // While the box is up a click on the close marker does nothing.
    reset_all_subsystems();
    machine.set_mouse(true);
    machine.click(3, 1);
    EXPECT_TRUE(run([&] {
                  set_up_installer();
                  current();
                }).script_exhausted);

    // Once it is gone the main frame's binding works again: the click is Esc.
    reset_all_subsystems();
    KeyResult after;
    machine.key('x');
    machine.click(3, 1);
    const TestRunResult result = run([&] {
      set_up_installer();
      current();
      wait_key();
      after = key_result();
    });
    ASSERT_FALSE(result.script_exhausted);
    EXPECT_EQ(after.key_code, KEY_ESC);
    EXPECT_EQ(after.extended, 0);
  }
}

TEST_F(DialogTest, EachBoxAnnouncesItselfWithItsTone) {
  struct ToneCase {
    const char* what;
    std::function<void()> box;
    std::vector<uint16_t> tones;
  };
  const ToneCase tone_cases[] = {
      {"message_box", [this] { message_box(installer, "Hello"); }, {400}},
      {"press_any_key_box", [this] { press_any_key_box(installer); }, {400}},
      {"yes_no_box", [this] { yes_no_box(installer, QUESTION_30); }, {600}},
      {"ask_reinstall", [this] { ask_reinstall(installer); }, {}},
  };
  size_t heard = 0;
  for (const ToneCase& c : tone_cases) {
    SCOPED_TRACE(c.what);
    reset_all_subsystems();
    const auto& current = c.box;
    machine.key('y');
    const uint32_t start = machine.clock_ms();
    ASSERT_FALSE(run([&] { current(); }).script_exhausted);
    const std::vector<uint16_t> tones(machine.tones().begin() + static_cast<long>(heard),
                                      machine.tones().end());
    heard = machine.tones().size();
    EXPECT_EQ(tones, c.tones);
    // The tone lasts 50 ms.
    EXPECT_EQ(machine.clock_ms() - start, c.tones.empty() ? 0u : 50u);
  }
}

TEST_F(DialogTest, ABoxThatCannotBeCreatedStillWaitsForItsAnswer) {
  machine.set_mouse(true);
  bool answer = true;
  machine.key('n');
  const TestRunResult result = run([&] {
    set_up_mouse(installer);
    while (create_window(background_template) != 0) {
    }
    answer = yes_no_box(installer, QUESTION_30);
  });
  ASSERT_FALSE(result.script_exhausted);
  EXPECT_FALSE(answer);
  EXPECT_EQ(first_binding(), nullptr);
}

// ---------------------------------------------------------------------------
// press_any_key_box and ask_reinstall

TEST_F(DialogTest, PressAnyKeyBoxPictureAndClick) {
  machine.set_mouse(true);
  EXPECT_TRUE(run([&] { press_any_key_box(installer); }).script_exhausted);
  EXPECT_EQ(cells(17, 24, 54), "   Press Any Key to Continue   ");
  EXPECT_EQ(machine.attribute_at(24, 17), ATTR_LIGHT_CYAN_ON_BLACK);
  EXPECT_EQ(machine.attribute_at(54, 17), ATTR_LIGHT_CYAN_ON_BLACK);

  struct ClickCase {
    int column;
    bool answers;
  };
  const ClickCase click_cases[] = {{24, true}, {53, true}, {54, false}};
  for (const ClickCase& c : click_cases) {
    SCOPED_TRACE(c.column);
    reset_all_subsystems();
    machine.click(static_cast<int16_t>(c.column), 17);
    const TestRunResult result = run([&] {
      set_up_mouse(installer);
      press_any_key_box(installer);
    });
    EXPECT_EQ(result.script_exhausted, !c.answers);
  }
}

TEST_F(DialogTest, ReinstallBoxPictureAndLabelClicks) {
  machine.set_mouse(true);
  EXPECT_TRUE(run([&] {
                set_up_mouse(installer);
                ask_reinstall(installer);
              }).script_exhausted);
  EXPECT_EQ(cells(11, 17, 62), "╔" + repeat("═", 44) + "╗");
  EXPECT_EQ(cells(12, 19, 60), "Reinstall the QAV Menu System - Continue? ");
  EXPECT_EQ(machine.attribute_at(19, 12), ATTR_LIGHT_CYAN_ON_RED);
  EXPECT_EQ(cells(13, 20, 58), " (Y)es, Continue        (N)o, Quit Now ");
  EXPECT_EQ(machine.attribute_at(20, 13), ATTR_LIGHT_CYAN_ON_BLACK);
  EXPECT_EQ(machine.attribute_at(37, 13), ATTR_LIGHT_CYAN_ON_RED);
  EXPECT_EQ(machine.attribute_at(58, 13), ATTR_LIGHT_CYAN_ON_BLACK);

  struct ClickCase {
    int column;
    int answer;  // 1 Yes, 0 No, -1 nothing
  };
  const ClickCase click_cases[] = {{20, 1}, {36, 1}, {37, -1}, {42, -1}, {43, 0}, {58, 0}, {59, -1}};
  for (const ClickCase& c : click_cases) {
    SCOPED_TRACE(c.column);
    reset_all_subsystems();
    bool answer = false;
    machine.click(static_cast<int16_t>(c.column), 13);
    const TestRunResult result = run([&] {
      set_up_mouse(installer);
      answer = ask_reinstall(installer);
    });
    if (c.answer < 0) {
      EXPECT_TRUE(result.script_exhausted);
    } else {
      ASSERT_FALSE(result.script_exhausted);
      EXPECT_EQ(answer, c.answer == 1);
      EXPECT_EQ(first_binding(), nullptr) << "the box is unbound when it closes";
    }
  }
}

}  // namespace
