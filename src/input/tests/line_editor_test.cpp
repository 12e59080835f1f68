// The line editor: scripted keys on fields give the returned text, the key
// that ended editing and the field's row on the screen; the file-name filter
// over every code; the screen-field highlighting of colour mode 1.
#include <cstring>
#include <algorithm>

#include "input/tests/input_test_support.h"
#include "platform/testing/table_cases.h"

namespace {

// The editor's window: client columns 7-58, rows 9-11, light grey on blue,
// frame yellow on blue.
const WindowTemplate editor_window{nullptr, 0, 5, 60, 8, 12, 14, 1, 7, 1, 1, 0, 0, nullptr};
// Screen column of the client area's column 1. Window columns count from 1, so a window column
// becomes a screen column by adding 6.
constexpr int CLIENT_LEFT = 7;
constexpr int FIELD_ROW = 2;              // of the client area
// The client area's top row is screen row 9. Rows count from 1 on both sides, which gives 9 + 2 -
// 1 = 10. Client rows 1 and 3 lie above and below the field, and the tests check them for stray
// output.
constexpr int SCREEN_ROW = 9 + FIELD_ROW - 1;
constexpr int16_t C0 = 3;                 // field's first column in the window
// 7 + 3 - 1 = 9, so two client cells, screen columns 7 and 8, stay free on the left to show output
// that starts too early.
constexpr int SCREEN_C0 = CLIENT_LEFT + C0 - 1;
// Background in the high half, foreground in the low half: yellow (14) on blue (1), the frame
// colours given in editor_window. The field is left in them when editing ends in colour mode 0.
constexpr uint8_t FRAME_ATTR = 0x1E;
constexpr uint8_t EDIT_ATTR = 0x0B;       // colour mode 0: light cyan on black
constexpr uint8_t CLIENT_ATTR = 0x17;
// Neither NUL nor blank, the two values an editor writes when it clears text, so such a write past
// the end changes a guard byte.
constexpr uint8_t GUARD = 0xA5;

// A scan code can have the same number as a character, so the flag is part of the key and is
// compared along with the code.
struct Key {
  uint8_t code;
  bool extended;
};
Key K(uint8_t code) { return {code, false}; }
Key X(uint8_t scan) { return {scan, true}; }
std::vector<Key> text_keys(std::string_view text) {
  std::vector<Key> keys;
  for (char ch : text) keys.push_back(K(static_cast<uint8_t>(ch)));
  return keys;
}
// Takes a by value, so the copy is extended and the operands stay as they are. A bare braced list
// cannot be an operand of +, which is why the table rows spell out std::vector<Key>{...}.
std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<Key> repeat(Key key, int n) { return std::vector<Key>(static_cast<size_t>(n), key); }

// The named keys must stand above edit_cases. Objects in one source file are initialised in the
// order of their definitions, and the table copies these keys while it is being built.
const Key ENTER = K(KEY_ENTER);
const Key ESC = K(KEY_ESC);
const Key BS = K(KEY_BACKSPACE);
const Key TAB = K(KEY_TAB);
const Key HOME = X(SCAN_HOME);
const Key END = X(SCAN_END);
const Key LEFT = X(SCAN_LEFT);
const Key RIGHT = X(SCAN_RIGHT);
const Key INS = X(SCAN_INS);
const Key DEL = X(SCAN_DEL);
const Key ALT_C = X(SCAN_ALT_C);

// Without this option the field is masked: it shows asterisks over its full width, however short
// the text is.
constexpr uint16_t SHOW = EDIT_SHOW_TEXT;
constexpr uint16_t LIST = EDIT_LIST;
constexpr uint16_t PRINT = EDIT_PRINTABLE;
constexpr uint16_t NAME = EDIT_FILE_NAME;
constexpr uint16_t DIGITS = EDIT_DIGITS;
constexpr uint16_t ANY = EDIT_ANY_CHAR;
constexpr uint16_t FKEYS = EDIT_FIELD_KEYS;

// One run of the editor. The last of the keys must be the one that ends editing: with none the run
// dies waiting for input, and keys behind it would be left in the script. Both fail the test.
struct EditCase {
  const char* name;
  uint8_t width;
  const char* offered;
  uint16_t options;
  int start;  // starting cursor column, relative to c0
  // When set, the first accepted character replaces the offered text, provided the cursor is on
  // the first column and the text is still unedited. With ABC, Right Left x gives x, but Right x
  // gives AxC, and Ins x gives xABC. A refused character does not use the chance up.
  uint16_t first_key_replaces;
  uint16_t trim;
  std::vector<Key> keys;
  const char* result;  // null: edit_line returns null
  Key ending;
  // Its length also decides how many cells are compared. Rows for texts longer than the field go
  // on past the width: ABCDEFGH and two blanks cover ten cells of a five-column field, so a
  // leftover tail would be seen.
  const char* screen;  // the row from c0 on at the end (UTF-8)
  // Rows ending in Esc set EDIT_ATTR, because the emptied field keeps the editing colours instead
  // of being redrawn in those of the frame.
  uint8_t attribute = FRAME_ATTR;  // of the field's first cell at the end
};

PRINT_CASE_AS_ITS_LABEL(EditCase)

const std::vector<EditCase> edit_cases = {
    // First-key rule and the fresh flag.
    {"drive letter replaced", 1, "C", SHOW | NAME, 0, 1, 0, {K('d'), ENTER}, "D", ENTER, "D"},
    {"refused character keeps the text fresh", 1, "C", SHOW | NAME, 0, 1, 0,
     {K('*'), K('e'), ENTER}, "E", ENTER, "E"},
    {"right and left, then typed: replaced", 5, "ABC", SHOW | PRINT, 0, 1, 0,
     {RIGHT, LEFT, K('x'), ENTER}, "x", ENTER, "x    "},
    {"home, then typed: replaced", 5, "ABC", SHOW | PRINT, 0, 1, 0,
     {RIGHT, RIGHT, HOME, K('x'), ENTER}, "x", ENTER, "x    "},
    {"right, then typed: overwrites", 5, "ABC", SHOW | PRINT, 0, 1, 0, {RIGHT, K('x'), ENTER},
     "AxC", ENTER, "AxC  "},
    {"starting inside the field", 5, "ABC", SHOW | PRINT, 2, 1, 0, {K('x'), ENTER}, "ABx", ENTER,
     "ABx  "},
    {"without first-key replacement", 5, "ABC", SHOW | PRINT, 0, 0, 0, {K('x'), ENTER}, "xBC",
     ENTER, "xBC  "},
    {"F1 is ignored with first-key replacement", 5, "ABC", SHOW | PRINT, 0, 1, 0,
     {X(SCAN_F1), K('x'), ENTER}, "x", ENTER, "x    "},
    {"F1 ends without first-key replacement", 5, "ABC", SHOW | PRINT, 0, 0, 0, {X(SCAN_F1)}, "ABC",
     X(SCAN_F1), "ABC  "},
    {"F3 ends without first-key replacement", 5, "ABC", SHOW | PRINT, 0, 0, 0, {X(SCAN_F3)}, "ABC",
     X(SCAN_F3), "ABC  "},
    // Cursor keys, fill-up, the last column.
    {"one-column field", 1, "A", SHOW | PRINT, 0, 0, 0, {INS, RIGHT, END, K('b'), K('c'), ENTER},
     "c", ENTER, "c"},
    {"moving past the end fills up", 10, "AB", SHOW | PRINT, 0, 0, 0,
     repeat(RIGHT, 4) + std::vector<Key>{K('X'), ENTER}, "AB  X", ENTER, "AB  X     "},
    {"end is the field's last column", 5, "AB", SHOW | PRINT, 0, 0, 0, {END, K('x'), ENTER},
     "AB  x", ENTER, "AB  x"},
    {"right stops at the last column", 3, "", SHOW | PRINT, 0, 0, 0,
     repeat(RIGHT, 5) + std::vector<Key>{K('x'), ENTER}, "  x", ENTER, "  x"},
    {"left stops at the first column", 3, "AB", SHOW | PRINT, 0, 0, 0, {LEFT, K('x'), ENTER},
     "xB", ENTER, "xB "},
    {"typing on the last column replaces it", 3, "", SHOW | PRINT, 0, 0, 0,
     text_keys("abcde") + std::vector<Key>{ENTER}, "abe", ENTER, "abe"},
    // Ins, Del, Backspace.
    {"ins grows a short text", 5, "ABC", SHOW | PRINT, 0, 0, 0, {INS, ENTER}, " ABC", ENTER,
     " ABC "},
    {"ins drops the last character of a full text", 5, "ABCDE", SHOW | PRINT, 0, 0, 0,
     {RIGHT, INS, ENTER}, "A BCD", ENTER, "A BCD"},
    {"ins past the end fills up", 5, "AB", SHOW | PRINT, 0, 0, 0,
     repeat(RIGHT, 3) + std::vector<Key>{INS, ENTER}, "AB  ", ENTER, "AB   "},
    {"ins on the last column does nothing", 3, "AB", SHOW | PRINT, 0, 0, 0, {END, INS, ENTER},
     "AB", ENTER, "AB "},
    {"ins, then typed: no replacement", 5, "ABC", SHOW | PRINT, 0, 1, 0, {INS, K('x'), ENTER},
     "xABC", ENTER, "xABC "},
    {"del removes and erases", 5, "ABC", SHOW | PRINT, 0, 0, 0, {DEL, ENTER}, "BC", ENTER,
     "BC   "},
    {"del past the end does nothing", 5, "AB", SHOW | PRINT, 0, 1, 0, {END, DEL, HOME, K('x'), ENTER},
     "x", ENTER, "x    "},
    {"backspace removes left of the cursor", 5, "ABC", SHOW | PRINT, 0, 0, 0,
     {RIGHT, RIGHT, BS, ENTER}, "AC", ENTER, "AC   "},
    {"backspace at the first column does nothing", 5, "ABC", SHOW | PRINT, 0, 1, 0,
     {BS, K('x'), ENTER}, "x", ENTER, "x    "},
    {"backspace past the end fills up", 5, "AB", SHOW | PRINT, 0, 0, 0,
     repeat(RIGHT, 4) + std::vector<Key>{BS, ENTER}, "AB ", ENTER, "AB   "},
    {"alt c empties the text", 5, "ABC", SHOW | PRINT, 0, 0, 0, {RIGHT, ALT_C, K('x'), ENTER}, "x",
     ENTER, "x    "},
    // Enter, Esc and the exit keys of the options.
    {"esc returns null and leaves the field blank", 5, "ABC", SHOW | PRINT, 0, 1, 0,
     {K('x'), ESC}, nullptr, ESC, "     ", EDIT_ATTR},
    {"tab is ignored without field keys", 5, "ABC", SHOW | PRINT | ANY, 0, 1, 0, {TAB, ENTER},
     "ABC", ENTER, "ABC  "},
    {"field keys: tab ends", 5, "ABC", SHOW | PRINT | FKEYS, 0, 1, 0, {TAB}, "ABC", TAB, "ABC  "},
    {"field keys: page down ends", 5, "ABC", SHOW | PRINT | FKEYS, 0, 1, 0, {X(SCAN_PGDN)}, "ABC",
     X(SCAN_PGDN), "ABC  "},
    {"field keys: del ends instead of deleting", 5, "ABC", SHOW | PRINT | FKEYS, 0, 1, 0, {DEL},
     "ABC", DEL, "ABC  "},
    {"up is ignored without list keys", 5, "ABC", SHOW | PRINT, 0, 1, 0, {X(SCAN_UP), ENTER},
     "ABC", ENTER, "ABC  "},
    {"list: up ends", 5, "ABC", SHOW | PRINT | LIST, 0, 1, 0, {X(SCAN_UP)}, "ABC", X(SCAN_UP),
     "ABC  "},
    {"list: down ends", 5, "ABC", SHOW | PRINT | LIST, 0, 1, 0, {X(SCAN_DOWN)}, "ABC",
     X(SCAN_DOWN), "ABC  "},
    {"list: alt q ends", 5, "ABC", SHOW | PRINT | LIST, 0, 1, 0, {X(SCAN_ALT_Q)}, "ABC",
     X(SCAN_ALT_Q), "ABC  "},
    {"list: mouse key ends", 5, "ABC", SHOW | PRINT | LIST, 0, 1, 0, {X(KEY_MOUSE)}, "ABC",
     X(KEY_MOUSE), "ABC  "},
    {"list: alt c leaves one blank", 5, "ABC", SHOW | PRINT | LIST, 0, 0, 0, {ALT_C, ENTER}, " ",
     ENTER, "     "},
    // Which characters are accepted.
    {"digits only", 5, "", SHOW | DIGITS, 0, 1, 0, text_keys("a1b2 ") + std::vector<Key>{ENTER},
     "12", ENTER, "12   "},
    {"any character from 32 up", 5, "", SHOW | ANY, 0, 1, 0,
     {K(200), K(31), K('z'), K(255), ENTER}, "\xC8z\xFF", ENTER, "╚z\u00A0  "},
    {"file-name characters filtered", 5, "", SHOW | NAME, 0, 1, 0,
     text_keys("a*b$c") + std::vector<Key>{K(135), ENTER}, "ABC\x80", ENTER, "ABCÇ "},
    {"printable keeps case and stops at z", 5, "", SHOW | PRINT, 0, 1, 0,
     text_keys("a{Z~") + std::vector<Key>{ENTER}, "aZ", ENTER, "aZ   "},
    {"printable first, then the filter", 5, "", SHOW | PRINT | NAME, 0, 1, 0,
     text_keys("a{|") + std::vector<Key>{ENTER}, "a{", ENTER, "a{   "},
    {"nothing accepted without character options", 5, "AB", SHOW, 0, 1, 0, {K('x'), ENTER}, "AB",
     ENTER, "AB   "},
    // Masked fields.
    {"masked field", 6, "", ANY, 0, 1, 0, text_keys("abc") + std::vector<Key>{ENTER}, "abc", ENTER,
     "******"},
    {"masked field, backspace", 6, "secret", ANY, 0, 1, 0, {END, BS, ENTER}, "secrt", ENTER,
     "******"},
    // Texts longer than the field.
    {"long text shown whole", 5, "ABCDEFGH", SHOW | PRINT, 0, 0, 0, {ENTER}, "ABCDEFGH", ENTER,
     "ABCDEFGH  "},
    {"long text: end reaches the field's last column", 5, "ABCDEFGH", SHOW | PRINT, 0, 0, 0,
     repeat(END, 1) + std::vector<Key>{RIGHT, K('x'), ENTER}, "ABCDxFGH", ENTER, "ABCDxFGH  "},
    {"long text: ins drops its last character", 5, "ABCDEFGH", SHOW | PRINT, 0, 0, 0,
     {INS, ENTER}, " ABCDEFG", ENTER, " ABCDEFG  "},
    {"long text: del moves the rest", 5, "ABCDEFGH", SHOW | PRINT, 0, 0, 0, {DEL, ENTER},
     "BCDEFGH", ENTER, "BCDEFGH   "},
    {"long text replaced leaves no tail", 5, "ABCDEFGH", SHOW | PRINT, 0, 1, 0,
     {K('x'), RIGHT, RIGHT, K('y'), ENTER}, "x  y", ENTER, "x  y      "},
    {"long text emptied leaves no tail", 5, "ABCDEFGH", SHOW | PRINT, 0, 0, 0,
     std::vector<Key>{ALT_C} + repeat(RIGHT, 4) + std::vector<Key>{K('z'), ENTER}, "    z", ENTER,
     "    z     "},
    {"long text: esc", 5, "ABCDEFGH", SHOW | PRINT, 0, 0, 0, {ESC}, nullptr, ESC, "          ",
     EDIT_ATTR},
    // Trimming.
    {"trailing blanks trimmed", 6, "AB  ", SHOW | PRINT, 0, 0, 1, {ENTER}, "AB", ENTER, "AB    "},
    {"inner blanks kept", 6, "A B ", SHOW | PRINT, 0, 0, 1, {ENTER}, "A B", ENTER, "A B   "},
    {"blanks only become empty", 6, "   ", SHOW | PRINT, 0, 0, 1, {ENTER}, "", ENTER, "      "},
    {"no trimming asked", 6, "AB  ", SHOW | PRINT, 0, 0, 0, {ENTER}, "AB  ", ENTER, "AB    "},
};

// The caller's buffer: exactly what the field needs (width, spare, the text
// with its NUL up to position w), then guard bytes that must stay untouched.
struct FieldBuffer {
  std::vector<uint8_t> bytes;
  // Index of the first guard byte behind the text. Width 5 with ABC needs 2 + 6 bytes, so the
  // guards are bytes 8 to 15.
  size_t guard_at;

  FieldBuffer(uint8_t width, const char* offered) {
    const size_t length = std::strlen(offered);
    // The longer of field and offered text counts, plus one for the NUL. Width 4 with a text of 12
    // characters gives 13 bytes, so a long text has room for itself but not for one character
    // more.
    const size_t text_bytes = std::max<size_t>(width, length) + 1;
    guard_at = 2 + text_bytes;
    bytes.assign(guard_at + 8, GUARD);
    bytes[0] = width;
    // The spare byte serves as a guard too: the editor must leave it alone.
    bytes[1] = GUARD;
    // The zeros supply the terminating NUL, since the copy below takes only the characters.
    std::fill(bytes.begin() + 2, bytes.begin() + static_cast<long>(guard_at), 0);
    std::memcpy(bytes.data() + 2, offered, length);
  }
  // Points into the vector, so bytes must not be resized while an edit is using the field.
  EditField* field() { return bytes.data(); }
  // The text starts behind the width and spare bytes. This is also the address edit_line returns
  // when it succeeds, which the tests compare.
  const char* text() const { return reinterpret_cast<const char*>(bytes.data() + 2); }
  bool guards_intact() const {
    // The width byte needs only to be nonzero here, while the spare byte must still hold its exact
    // value.
    if (bytes[0] == 0 || bytes[1] != GUARD) return false;
    for (size_t i = guard_at; i < bytes.size(); ++i)
      if (bytes[i] != GUARD) return false;
    return true;
  }
};

class LineEditorTest : public InputTest {
 protected:
  // Queues the keys on the test machine, not in the keyboard buffer. That is why they can be
  // scripted before run, which clears the buffer before it calls the body.
  void script(const std::vector<Key>& keys) {
    for (const Key& k : keys) {
      if (k.extended)
        machine.extended(k.code);
      else
        machine.key(k.code);
    }
  }
  // Shows the editor's window and puts the cursor on the field's row.
  static void open_editor_window(int start = 0) {
    // The window has to be shown first, because the cursor position that follows is counted from
    // its client area.
    show(editor_window);
    move_cursor(static_cast<int16_t>(C0 + start), FIELD_ROW);
  }
};

class EditLine : public LineEditorTest, public ::testing::WithParamInterface<EditCase> {};

// Runs one table row, then checks the returned pointer, the buffer, the ending key and the screen.
// The checks stand outside the body, so they see the state the editor left behind.
TEST_P(EditLine, Gives) {
  const EditCase& c = GetParam();
  // Lives outside the body, as the text and the guard bytes are examined after the run is over.
  FieldBuffer buffer(c.width, c.offered);
  script(c.keys);
  char* returned = nullptr;
  const TestRunResult result = run([&] {
    open_editor_window(c.start);
    returned = edit_line(buffer.field(), {.trim_blanks = c.trim != 0, .options = c.options, .column = C0, .first_key_replaces = c.first_key_replaces != 0});
  });
  // If the script ran out, edit_line never returned, and none of the later checks would mean
  // anything.
  ASSERT_FALSE(result.script_exhausted);
  // Editing must end on the last key, not on an earlier one.
  EXPECT_EQ(machine.script_left(), 0u);
  if (c.result == nullptr) {
    EXPECT_EQ(returned, nullptr);
    // Esc also empties the text, so a caller that looks at the buffer instead of the null result
    // finds an empty string.
    EXPECT_STREQ(buffer.text(), "");
  } else {
    // Compares addresses: the result is the caller's own buffer, edited in place, not a copy.
    EXPECT_EQ(returned, buffer.text());
    EXPECT_STREQ(buffer.text(), c.result);
  }
  EXPECT_EQ(key_result().key_code, c.ending.code);
  EXPECT_EQ(key_result().extended, c.ending.extended ? 1 : 0);
  const std::string expected_screen = c.screen;
  // Count the cells of the expected picture (UTF-8 continuation bytes excluded).
  int cells = 0;
  // Continuation bytes have the form 10xxxxxx. The picture of ╚, z, a no-break space and two
  // blanks has 3 + 1 + 2 + 2 = 8 bytes but gives 5 cells.
  for (unsigned char ch : expected_screen)
    if ((ch & 0xC0) != 0x80) ++cells;
  EXPECT_EQ(machine.row_text(SCREEN_ROW, SCREEN_C0, SCREEN_C0 + cells - 1), expected_screen);
  EXPECT_EQ(machine.attribute_at(SCREEN_C0, SCREEN_ROW), c.attribute);
  // Nothing written left of the field or on the rows around it.
  EXPECT_EQ(machine.row_text(SCREEN_ROW, CLIENT_LEFT, SCREEN_C0 - 1), "  ");
  // Client columns 7 to 58 make 52 cells. This row and the one below must be blank over their full
  // length, so wrapped or scrolled output would show.
  EXPECT_EQ(machine.row_text(SCREEN_ROW - 1, CLIENT_LEFT, 58), std::string(52, ' '));
  EXPECT_EQ(machine.row_text(SCREEN_ROW + 1, CLIENT_LEFT, 58), std::string(52, ' '));
  EXPECT_TRUE(buffer.guards_intact());
  // Holds for Esc as well as for the keys that return a text.
  EXPECT_FALSE(screen_cursor_visible());
}

INSTANTIATE_TEST_SUITE_P(Table, EditLine, ::testing::ValuesIn(edit_cases), CaseNames());

using LineEditor = LineEditorTest;

// Each mode runs twice. With no script the run stops inside edit_line while it waits for its first
// key, so the screen still shows the editing colours. With Enter it shows the state after the
// return. Mode 0 goes from 0x0B to 0x1E, mode 4 from 0x17 to 0x1E, and modes 2 and 3 stay at 0x17.
TEST_F(LineEditor, ColourModesAndTheFinalRedraw) {
  struct {
    uint16_t colour_mode;
    uint8_t while_editing;
    uint8_t at_end;
  } const cases[] = {
      {0, EDIT_ATTR, FRAME_ATTR},
      {2, CLIENT_ATTR, CLIENT_ATTR},  // current colours, no final redraw
      {3, CLIENT_ATTR, CLIENT_ATTR},
      {4, CLIENT_ATTR, FRAME_ATTR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.colour_mode);
    for (const bool finish : {false, true}) {
      // SetUp runs once per test, not per pass of the loop, so the windows and input state of the
      // previous pass have to be cleared here.
      reset_all();
      FieldBuffer buffer(4, "AB");
      script(finish ? std::vector<Key>{ENTER} : std::vector<Key>{});
      const TestRunResult result = run([&] {
        open_editor_window();
        edit_line(buffer.field(), {.options = SHOW | PRINT, .column = C0, .colour_mode = c.colour_mode, .first_key_replaces = true});
      });
      // The unfinished pass must run out of input. If it did not, the editor would have returned
      // early and the colours read below would be the wrong ones.
      EXPECT_EQ(result.script_exhausted, !finish);
      const uint8_t expected = finish ? c.at_end : c.while_editing;
      // Covers the full width, so the two blanks behind AB must have the field's colour as well.
      for (int i = 0; i < 4; ++i)
        EXPECT_EQ(machine.attribute_at(SCREEN_C0 + i, SCREEN_ROW), expected) << finish << i;
      EXPECT_EQ(machine.row_text(SCREEN_ROW, SCREEN_C0, SCREEN_C0 + 3), "AB  ");
      if (finish) {
        // The current text colour is left the same as the one the field was last drawn in.
        EXPECT_EQ(text_attribute(), c.at_end);
      }
    }
  }
}

TEST_F(LineEditor, ListRowRequests) {
  struct {
    Key ending;
    const char* result;
    const char* field_row;  // the client area's row 2, then row 3, at the end
    const char* row_below;
  } const cases[] = {
      // Alt+I: a blank row is inserted at the field's row; the field moves down.
      {X(SCAN_ALT_I), "ABC", "", "  ABC"},
      // Alt+D: the text is emptied and the field's row deleted.
      {X(SCAN_ALT_D), "", "below", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending.code);
    reset_all();
    FieldBuffer buffer(5, "ABC");
    // Right moves the cursor off the first column, so the cursor check in the body proves that
    // edit_line puts it back.
    script({RIGHT, c.ending});
    char* returned = nullptr;
    const TestRunResult result = run([&] {
      open_editor_window();
      move_cursor(1, FIELD_ROW + 1);
      write_text("below");
      move_cursor(C0, FIELD_ROW);
      returned = edit_line(buffer.field(), {.options = SHOW | PRINT | LIST, .column = C0, .first_key_replaces = true});
      EXPECT_EQ(cursor_column(), C0);
      EXPECT_EQ(cursor_row(), FIELD_ROW);
    });
    ASSERT_FALSE(result.script_exhausted);
    // Alt+D empties the text but still returns the buffer. Only Esc among the tested ending keys
    // gives null.
    ASSERT_EQ(returned, buffer.text());
    EXPECT_STREQ(buffer.text(), c.result);
    EXPECT_EQ(key_result().key_code, c.ending.code);
    EXPECT_EQ(key_result().extended, 1);
    // row_text gives the full 52 cells of the client row, so the short expected texts are filled
    // with blanks to that length. The two blanks before ABC in the table are the client columns
    // left of the field.
    auto padded = [](std::string s) {
      s.resize(52, ' ');
      return s;
    };
    EXPECT_EQ(machine.row_text(SCREEN_ROW, CLIENT_LEFT, 58), padded(c.field_row));
    EXPECT_EQ(machine.row_text(SCREEN_ROW + 1, CLIENT_LEFT, 58), padded(c.row_below));
    EXPECT_TRUE(buffer.guards_intact());
  }
}


// Sorts each of the 256 codes into groups built independently of the filter, then compares the
// filter's answer with the group's result. Zero means refused.
TEST_F(LineEditor, FileNameFilterOverEveryCode) {
  // Every code belongs to exactly one group; the groups say what it becomes.
  const std::string_view kept_punctuation = "!#%&'(),-.:@\\^_`{}~";
  const std::string_view refused_printable = " \"$*+/;<=>?[]|";
  // First the small letter, then the capital it becomes, in code page 437: 135 (ç) turns into 128
  // (Ç).
  const std::pair<uint8_t, uint8_t> small_to_capital[] = {
      {135, 128}, {145, 146}, {148, 153}, {129, 154}, {164, 165}};
  // The capitals from the pairs above, which must come through unchanged.
  const uint8_t cp437_capitals[] = {128, 146, 153, 154, 165};

  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    // Counting is needed because expected starts at 0, which is also the answer for a refused
    // code. Without the count, a code missing from the groups would look like one that is meant to
    // be refused.
    int groups = 0;
    uint16_t expected = 0;
    auto group = [&](bool member, uint16_t result) {
      if (!member) return;
      ++groups;
      expected = result;
    };
    const auto ch = static_cast<uint8_t>(code);
    // Capitals lie 32 below the small letters: 97 becomes 65.
    group(code >= 'a' && code <= 'z', static_cast<uint16_t>(code - 32));
    group((code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9'), ch);
    group(code >= 32 && code < 127 && kept_punctuation.find(static_cast<char>(ch)) != std::string_view::npos, ch);
    group(code >= 32 && code < 127 && refused_printable.find(static_cast<char>(ch)) != std::string_view::npos, 0);
    group(code < 32 || code == 127 || code == 255, 0);
    // Set when a code is in one of the two letter tables, so that the last group does not count it
    // a second time.
    bool listed = false;
    for (const auto& [small, capital] : small_to_capital) {
      if (code != small) continue;
      listed = true;
      group(true, capital);
    }
    for (const uint8_t capital : cp437_capitals) {
      if (code != capital) continue;
      listed = true;
      group(true, ch);
    }
    // The remaining high codes are kept as they are, for example 200. 255 is left out because it
    // is among the refused codes above.
    group(code >= 128 && code <= 254 && !listed, ch);
    ASSERT_EQ(groups, 1) << "the table above must cover every code once";
    EXPECT_EQ(filter_filename_char(static_cast<uint16_t>(code)), expected);
  }
  // The argument is wider than a byte. 256 + 97 = 353 would turn into a small a if it were cut to
  // eight bits, so this shows that the full value is tested.
  EXPECT_EQ(filter_filename_char(256 + 'a'), 0);
}

// The expected colours follow one rule: swap the two halves, clear the top bit, and if both
// colours are then equal, take foreground 8, or 9 on black. 0x17 gives 0x71; 0x8F gives 0xF8 and
// then 0x78; 0x33 stays equal and becomes 0x38; 0x00 becomes 0x09.
TEST_F(LineEditor, ScreenFieldHighlighting) {
  struct {
    uint8_t ch;
    uint8_t attribute;
    uint8_t shown_ch;
    uint8_t highlighted;
  } const cells[] = {
      {'P', 0x17, 'P', 0x71},  // light grey on blue: blue on light grey
      {'Q', 0x00, 'Q', 0x09},  // black on black: light blue on black
      {'R', 0x77, 'R', 0x78},  // light grey on light grey: dark grey on light grey
      {'S', 0x33, 'S', 0x38},  // equal and not black: dark grey
      {'T', 0x8F, 'T', 0x78},  // blink becomes intensity: 8 on 7
      {'U', 0x88, 'U', 0x08},  // dark grey on black with blink: 8 on 0
      {'V', 0xF7, 'V', 0x7F},
      {0, 0x1E, ' ', 0x61},    // a NUL cell shows as a blank
  };
  constexpr int n = sizeof cells / sizeof cells[0];
  // With store false the cells are highlighted just the same, but the text stays untouched and the
  // returned pointer is its start.
  for (const bool store : {true, false}) {
    SCOPED_TRACE(store);
    reset_all();
    // Eight letters that occur in none of the cells, so stored text and untouched text cannot be
    // confused. The ninth byte is the NUL that EXPECT_STREQ needs.
    char text[n + 1] = "abcdefgh";
    char* end = nullptr;
    run([&] {
      open_editor_window();
      for (int i = 0; i < n; ++i) {
        // Set anew for each cell, so the loop does not rely on where the write leaves the cursor.
        move_cursor(static_cast<int16_t>(C0 + i), FIELD_ROW);
        write_cells_at_cursor(cells[i].ch, cells[i].attribute, 1);
      }
      // Reading starts at the cursor and leaves it behind the last cell, at window column 3 + 8 =
      // 11.
      move_cursor(C0, FIELD_ROW);
      end = read_screen_field(n, text, store);
      EXPECT_EQ(cursor_column(), C0 + n);
      EXPECT_EQ(cursor_row(), FIELD_ROW);
    });
    EXPECT_EQ(end, store ? text + n : text);
    // The NUL cell must be stored as a blank. A stored NUL would end the string after the seventh
    // character.
    EXPECT_STREQ(text, store ? "PQRSTUV " : "abcdefgh");
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(machine.char_at(SCREEN_C0 + i, SCREEN_ROW), cells[i].shown_ch) << i;
      EXPECT_EQ(machine.attribute_at(SCREEN_C0 + i, SCREEN_ROW), cells[i].highlighted) << i;
    }
  }
}

// The field's text comes from the screen instead of the buffer. As in the colour mode test, the
// pass without keys stops inside the editor and shows the highlighted field, and the other pass
// shows the finished one.
TEST_F(LineEditor, ColourModeOneEditsTheTextOnTheScreen) {
  for (const bool finish : {false, true}) {
    SCOPED_TRACE(finish);
    reset_all();
    // The buffer offers a longer text; the screen's four cells replace it.
    FieldBuffer buffer(4, "offered text");
    // End goes to the field's fourth column, so x replaces the last letter of DATA and gives DATx.
    script(finish ? std::vector<Key>{END, K('x'), ENTER} : std::vector<Key>{});
    char* returned = nullptr;
    run([&] {
      open_editor_window();
      move_cursor(C0, FIELD_ROW);
      // The text has to be on the screen before edit_line is called. Writing it moves the cursor,
      // so the cursor is set back to the field afterwards.
      write_text("DATA");
      move_cursor(C0, FIELD_ROW);
      returned = edit_line(buffer.field(), {.options = SHOW | PRINT, .column = C0, .colour_mode = EDIT_COLOURS_FROM_SCREEN});
    });
    if (!finish) {
      // While editing: the cells highlighted, light grey on blue turned round.
      EXPECT_EQ(machine.row_text(SCREEN_ROW, SCREEN_C0, SCREEN_C0 + 3), "DATA");
      for (int i = 0; i < 4; ++i) EXPECT_EQ(machine.attribute_at(SCREEN_C0 + i, SCREEN_ROW), 0x71);
      // The screen's text is in the buffer before any key is read, and its NUL cuts off the rest
      // of the longer offered text.
      EXPECT_STREQ(buffer.text(), "DATA");
    } else {
      ASSERT_EQ(returned, buffer.text());
      EXPECT_STREQ(buffer.text(), "DATx");
      // Reads two cells more than the field's width, to show that nothing of the longer offered
      // text was drawn behind it.
      EXPECT_EQ(machine.row_text(SCREEN_ROW, SCREEN_C0, SCREEN_C0 + 5), "DATx  ");
      EXPECT_EQ(machine.attribute_at(SCREEN_C0, SCREEN_ROW), FRAME_ATTR);
    }
    EXPECT_TRUE(buffer.guards_intact());
  }
}

// The field's last column on the window's right edge, on the bottom row of a
// window that scrolls: typing there and a long text must neither wrap nor
// scroll.
const WindowTemplate narrow_window{nullptr, 0, 30, 39, 20, 22, 14, 1, 7, 1, 0, 0, STATE_SCROLL,
                                   nullptr};

// Window column 7 is screen column 36, so a field of width 4 ends exactly on column 39, the
// window's edge. Of abcdef, the characters d, e and f each land on that last column in turn,
// leaving abcf.
TEST_F(LineEditor, OutputStaysOnTheFieldsRow) {
  struct {
    const char* name;
    uint8_t width;
    const char* offered;
    std::vector<Key> keys;
    const char* result;
    const char* row;  // columns 30-39 of screen row 22 at the end
  } const cases[] = {
      {"typing in the edge column", 4, "", text_keys("abcdef") + std::vector<Key>{ENTER}, "abcf",
       "      abcf"},
      {"long text cut at the edge", 4, "ABCDEFGHIJ", {ENTER}, "ABCDEFGHIJ", "      ABCD"},
      {"control codes shown as glyphs", 4, "A\r\nB", {ENTER}, "A\r\nB", "      A♪◙B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    FieldBuffer buffer(c.width, c.offered);
    script(c.keys);
    char* returned = nullptr;
    const TestRunResult result = run([&] {
      show(narrow_window);
      // Wrapping must be on, or output that stays on the row would prove nothing about the editor.
      ASSERT_TRUE(wrap_enabled());
      move_cursor(1, 3);
      write_cells_at_cursor('<', 0x17, 1);  // marks the bottom row's first cell
      move_cursor(7, 3);
      returned = edit_line(buffer.field(), {.options = SHOW | PRINT, .column = 7, .first_key_replaces = true});
    });
    ASSERT_FALSE(result.script_exhausted);
    ASSERT_EQ(returned, buffer.text());
    EXPECT_STREQ(buffer.text(), c.result);
    std::string expected = c.row;
    // The marker must still be in the bottom row's first cell. A scroll would have carried it up
    // to row 21, which has to be blank.
    expected[0] = '<';
    EXPECT_EQ(machine.row_text(22, 30, 39), expected);
    EXPECT_EQ(machine.row_text(21, 30, 39), std::string(10, ' '));  // nothing scrolled up
    EXPECT_TRUE(buffer.guards_intact());
  }
}

// A masked field shows only its w asterisks, whatever the length of the
// offered text: drawing, emptying and leaving it must not touch the cells to
// its right.
TEST_F(LineEditor, MaskedLongTextKeepsToTheFieldsCells) {
  // The eight-character text is longer than the three-column field, and the cases take it through
  // drawing, replacing, emptying, deleting and leaving. The asterisks follow the width: after
  // Alt+C the text is empty, yet three are still shown.
  struct {
    const char* name;
    std::vector<Key> keys;
    const char* field;  // the field's three cells at the end
  } const cases[] = {
      {"drawn and redrawn", {ENTER}, "***"},
      {"first key replaces", {K('x'), ENTER}, "***"},
      {"alt c", {ALT_C, ENTER}, "***"},
      {"backspace", {END, BS, ENTER}, "***"},
      {"esc", {ESC}, "   "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    FieldBuffer buffer(3, "secret!!");
    script(c.keys);
    const TestRunResult result = run([&] {
      open_editor_window();
      // The label starts in the cell right behind the field, so a single asterisk or blank too
      // many would overwrite its bar.
      move_cursor(C0 + 3, FIELD_ROW);
      write_text("|label");
      move_cursor(C0, FIELD_ROW);
      edit_line(buffer.field(), {.options = ANY, .column = C0, .first_key_replaces = true});
    });
    ASSERT_FALSE(result.script_exhausted);
    EXPECT_EQ(machine.row_text(SCREEN_ROW, SCREEN_C0, SCREEN_C0 + 2), c.field);
    EXPECT_EQ(machine.row_text(SCREEN_ROW, SCREEN_C0 + 3, SCREEN_C0 + 8), "|label");
    // The colours are checked too, since a redraw could recolour the label's cells without
    // changing their characters.
    for (int i = 3; i < 9; ++i)
      EXPECT_EQ(machine.attribute_at(SCREEN_C0 + i, SCREEN_ROW), CLIENT_ATTR) << i;
    EXPECT_TRUE(buffer.guards_intact());
  }
}

// With a width of 0, edit_line returns null at once: it reads no key and leaves the text alone,
// unlike Esc, which empties it.
TEST_F(LineEditor, FieldWithoutColumnsIsNotEdited) {
  uint8_t buffer[4] = {0, GUARD, 'A', 0};
  machine.key('x');
  // Starts as a pointer that is not null, so the null seen below must come from edit_line.
  char* returned = reinterpret_cast<char*>(buffer);
  run([&] { returned = edit_line(buffer, {.options = SHOW | PRINT, .column = 1, .first_key_replaces = true}); });
  EXPECT_EQ(returned, nullptr);
  EXPECT_EQ(buffer[2], 'A');
  // The scripted x is still waiting, so the call did not touch the input.
  EXPECT_EQ(machine.script_left(), 1u);
}

}  // namespace

namespace {

// Keys typed before the editor starts are not its input, and Esc leaves the
// field's buffer as the editor promises it: a NUL, then blanks over the rest
// of the field's width.
TEST_F(LineEditor, StartsWithoutTypeAheadAndEscLeavesBlanksBehindTheNul) {
  FieldBuffer buffer(5, "ABC");
  script({ENTER});
  char* returned = nullptr;
  run([&] {
    open_editor_window();
    // Pushed inside the body because run clears the keyboard buffer before calling it. Keys pushed
    // earlier would be gone before the editor could discard them. If the editor took these two,
    // ABC would be changed.
    push_key('x');
    push_extended_key(SCAN_DEL);
    returned = edit_line(buffer.field(), {.options = SHOW | PRINT, .column = C0});
  });
  // Stops the test on null, as the next line reads through the pointer.
  ASSERT_NE(returned, nullptr);
  EXPECT_STREQ(returned, "ABC") << "the typed-ahead keys were thrown away";

  reset_all();
  FieldBuffer esc_buffer(5, "ABC");
  script({ESC});
  run([&] {
    open_editor_window();
    returned = edit_line(esc_buffer.field(), {.options = SHOW | PRINT, .column = C0});
  });
  EXPECT_EQ(returned, nullptr);
  // Bytes 2 to 6 are the five of the field's width. They are compared as bytes because a string
  // comparison would stop at the leading NUL and never see the blanks.
  const std::vector<uint8_t> text(esc_buffer.bytes.begin() + 2, esc_buffer.bytes.begin() + 7);
  EXPECT_EQ(text, (std::vector<uint8_t>{0, ' ', ' ', ' ', ' '}));
  EXPECT_TRUE(esc_buffer.guards_intact());
}

}  // namespace
