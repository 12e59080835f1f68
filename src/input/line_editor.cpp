// The single-line field editor: edits the text of an EditField in place on
// the cursor's row of the active window, reading keys through wait_key so
// that clicks on hot spots act as keys.
#include <cstring>

#include "input/input.h"
#include "input/input_internal.h"
#include "platform/platform.h"
#include "window/window.h"

namespace {

// The colour mode bit that leaves the field as it is when editing ends
// instead of drawing it again in the frame colours.
constexpr uint16_t COLOUR_MODE_NO_REDRAW = 0x0002;

void draw_mask(int16_t last_column, int16_t column);

// The console window's last column, found by trying to move the cursor there
// (move_cursor ignores positions outside the window). The cursor ends where
// it was.
int16_t window_right_edge() {
  const int16_t x = cursor_column();
  const int16_t y = cursor_row();
  int16_t edge = x;
  while (edge < SCREEN_COLUMNS) {
    move_cursor(static_cast<int16_t>(edge + 1), y);
    if (cursor_column() != edge + 1) break;
    ++edge;
  }
  move_cursor(x, y);
  return edge;
}

// Writes one character at the cursor in the current colours and moves the
// cursor right. Every byte is shown as its glyph (a text read from the screen
// may hold codes such as 10 or 13 that write_char would act on), and in the
// window's last column the cursor stays, so output never leaves the row and
// never scrolls the window.
void put_char(uint8_t ch, int16_t right_edge) {
  const int16_t x = cursor_column();
  write_cells_at_cursor(ch, text_attribute(), 1);
  if (x < right_edge) move_cursor(static_cast<int16_t>(x + 1), cursor_row());
}

void put_repeated(uint8_t ch, int count, int16_t right_edge) {
  for (int i = 0; i < count; ++i) put_char(ch, right_edge);
}

// Writes text up to its NUL or to the window's right edge, whichever comes
// first. A text longer than the field thus runs past the field as far as the
// row allows.
void put_text(const char* text, int16_t right_edge) {
  for (; *text != '\0'; ++text) {
    const bool at_edge = cursor_column() >= right_edge;
    put_char(static_cast<uint8_t>(*text), right_edge);
    if (at_edge) return;
  }
}

struct Editor {
  char* text;
  int w;           // field width
  // The cells and text bytes the field covers: w, or the length of an offered
  // text longer than the field, which is shown running past the field. The
  // text never grows beyond it; blanking the whole span leaves no stale tail
  // of a long text on the screen.
  int span;
  uint16_t options;
  int16_t c0;
  int16_t last;
  int16_t y;
  int16_t right_edge;
  int p;
  bool fresh;
  bool insert_row_request;
  bool delete_row_request;
  bool first_key_replaces;

  bool shown() const { return (options & EDIT_SHOW_TEXT) != 0; }
  // The cells blanked when the field is drawn or emptied: the span of a shown
  // text, but only the field's w cells when it is masked, since a masked text
  // never shows beyond them and the cells to the right are not the field's.
  int cells() const { return shown() ? span : w; }
  void place_cursor() const { move_cursor(static_cast<int16_t>(c0 + p), y); }
  size_t length() const { return std::strlen(text); }

  // Every NUL before p becomes a blank, so that the text reaches p.
  void fill_up() {
    if (text[p] != '\0') return;
    for (int i = 0; i < p; ++i)
      if (text[i] == '\0') text[i] = ' ';
  }

  // Makes the text empty: NUL over the field's w bytes and over the rest of
  // a text longer than the field, so that no tail of the old text comes back
  // when a later fill-up turns the NULs before it into blanks.
  void clear_text() { std::memset(text, 0, static_cast<size_t>(span)); }

  void draw_mask_to_last() const { draw_mask(last, cursor_column()); }

  // Redraws the text from p after it changed, then puts the cursor back.
  void redraw_from_p(bool erase_one) {
    place_cursor();
    if (shown()) {
      put_text(text + p, right_edge);
      if (erase_one && c0 + static_cast<int>(length()) <= right_edge) {
        move_cursor(static_cast<int16_t>(c0 + length()), y);
        put_char(' ', right_edge);
      }
    } else {
      draw_mask_to_last();
    }
    place_cursor();
  }

  // Blanks the field's cells, from its first column on.
  void blank_cells() const {
    move_cursor(c0, y);
    put_repeated(' ', cells(), right_edge);
  }

  // The field as it stands: its cells blanked, then the text or w asterisks.
  void draw_field() const {
    blank_cells();
    move_cursor(c0, y);
    if (shown())
      put_text(text, right_edge);
    else
      put_repeated('*', w, right_edge);
  }

  void remove_at_p() {
    const size_t n = length();
    if (static_cast<size_t>(p) >= n) return;
    std::memmove(text + p, text + p + 1, n - static_cast<size_t>(p));
  }

  void insert_blank_at_p() {
    const size_t n = length();
    const size_t at = static_cast<size_t>(p);
    if (n < static_cast<size_t>(w)) {
      // The text grows by one; it still ends within the field's w bytes.
      std::memmove(text + at + 1, text + at, n - at + 1);
    } else {
      // The text keeps its length and loses its last character.
      std::memmove(text + at + 1, text + at, n - at - 1);
    }
    text[at] = ' ';
  }

  void apply_extended(uint16_t code) {
    switch (code) {
      case SCAN_HOME:
        p = 0;
        place_cursor();
        break;
      case SCAN_END:
        p = w - 1;
        place_cursor();
        break;
      case SCAN_LEFT:
        if (p > 0) {
          --p;
          place_cursor();
        }
        break;
      case SCAN_RIGHT:
        if (p < w - 1) {
          ++p;
          place_cursor();
        }
        break;
      case SCAN_INS:
        if (p < w - 1) {
          fresh = false;
          fill_up();
          insert_blank_at_p();
          redraw_from_p(false);
        }
        break;
      case SCAN_DEL:
        if (text[p] != '\0') {
          fresh = false;
          remove_at_p();
          redraw_from_p(true);
        }
        break;
      case SCAN_ALT_C:
        blank_cells();
        clear_text();
        if (options & EDIT_LIST) text[0] = ' ';
        p = 0;
        place_cursor();
        fresh = false;
        break;
      default:
        break;
    }
  }

  // The character test; a file-name character is replaced by its filtered
  // form, in KeyResult too. Returns 0 for a refused character.
  uint16_t accept(uint16_t code) const {
    if (code > 255) return 0;
    if ((options & EDIT_PRINTABLE) && code >= 32 && code <= 122) return code;
    if (options & EDIT_FILE_NAME) {
      code = filter_filename_char(code);
      key_wait().key_result.key_code = code;
      if (code != 0) return code;
    }
    if ((options & EDIT_ANY_CHAR) && code >= 32) return code;
    if ((options & EDIT_DIGITS) && code >= '0' && code <= '9') return code;
    return 0;
  }

  void type(uint8_t ch) {
    if (fresh) {
      if (first_key_replaces && p == 0) {
        blank_cells();
        clear_text();
        move_cursor(c0, y);
      }
      fresh = false;
    }
    fill_up();
    text[p] = static_cast<char>(ch);
    place_cursor();
    put_char(shown() ? ch : '*', right_edge);
    // Typing in the last column keeps replacing its character.
    if (p < w - 1) ++p;
    place_cursor();
  }

  void apply_ordinary(uint16_t code) {
    if (code == KEY_BACKSPACE) {
      if (p > 0) {
        fill_up();
        fresh = false;
        --p;
        remove_at_p();
        redraw_from_p(true);
      }
      return;
    }
    const uint16_t ch = accept(code);
    if (ch != 0) type(static_cast<uint8_t>(ch));
  }

  void apply_key() {
    if (key_wait().key_result.extended)
      apply_extended(key_wait().key_result.key_code);
    else
      apply_ordinary(key_wait().key_result.key_code);
  }

  enum class Exit { none, enter, esc, other };

  Exit check_exit() {
    const uint16_t code = key_wait().key_result.key_code;
    if (!key_wait().key_result.extended) {
      if (code == KEY_ENTER) return Exit::enter;
      if (code == KEY_ESC) {
        std::memset(text, ' ', static_cast<size_t>(w));
        blank_cells();
        text[0] = '\0';
        p = 0;
        return Exit::esc;
      }
      if ((options & EDIT_FIELD_KEYS) && code == KEY_TAB) return Exit::other;
      return Exit::none;
    }
    if (options & EDIT_LIST) {
      switch (code) {
        case SCAN_UP:
        case SCAN_DOWN:
        case SCAN_ALT_Q:
        case KEY_MOUSE:
          return Exit::other;
        case SCAN_ALT_I:
          p = 0;
          place_cursor();
          insert_row_request = true;
          return Exit::other;
        case SCAN_ALT_D:
          text[0] = '\0';
          p = 0;
          place_cursor();
          delete_row_request = true;
          return Exit::other;
        default:
          break;
      }
    }
    if ((options & EDIT_FIELD_KEYS) && (code == SCAN_PGDN || code == SCAN_DEL)) return Exit::other;
    if (!first_key_replaces && (code == SCAN_F1 || code == SCAN_F2 || code == SCAN_F3))
      return Exit::other;
    return Exit::none;
  }
};

}  // namespace

char* read_screen_field(uint16_t count, char* text, bool store) {
  const int16_t y = cursor_row();
  for (uint16_t i = 0; i < count; ++i) {
    const uint16_t cell = read_cell_at_cursor();
    uint8_t ch = static_cast<uint8_t>(cell & 0xFF);
    const uint8_t a = static_cast<uint8_t>(cell >> 8);
    // A NUL cell shows as a blank, and is taken as one: a NUL inside the
    // text would cut it short and leave the cells after it behind the end.
    if (ch == 0) ch = ' ';
    if (store) *text++ = static_cast<char>(ch);
    const uint8_t background = a & 0x07;
    uint8_t foreground = a >> 4;
    if (foreground == background) foreground = foreground == BLACK ? LIGHT_BLUE : DARK_GREY;
    write_cells_at_cursor(ch, static_cast<uint8_t>(background << 4 | foreground), 1);
    move_cursor(static_cast<int16_t>(cursor_column() + 1), y);
  }
  return text;
}

namespace {

// Writes last_column - column + 1 asterisks from the cursor.
void draw_mask(int16_t last_column, int16_t column) {
  if (last_column < column) return;
  // The mask never runs past the window's right edge.
  const int16_t edge = window_right_edge();
  put_repeated('*', last_column - column + 1, edge);
}

}  // namespace

uint16_t filter_filename_char(uint16_t ch) {
  if (ch >= 'a' && ch <= 'z') return static_cast<uint16_t>(ch - 'a' + 'A');
  if ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return ch;
  switch (ch) {
    case 33: case 35: case 37: case 38: case 39: case 40: case 41:
    case 44: case 45: case 46: case 58: case 64: case 92:
    case 94: case 95: case 96: case 123: case 125: case 126:
    case 128: case 146: case 153: case 154: case 165:
      return ch;
    case 135: return 128;
    case 145: return 146;
    case 148: return 153;
    case 129: return 154;
    case 164: return 165;
    default:
      break;
  }
  if (ch >= 128 && ch <= 254) return ch;
  return 0;
}

namespace {

// The editor of a field of w columns from column on the cursor's row, with
// the cursor where the caller left it (a column outside the field starts at
// the field's nearer end).
Editor start_editor(char* text, int w, const EditOptions& edit) {
  Editor ed{};
  ed.text = text;
  ed.w = w;
  const int offered_length = static_cast<int>(std::strlen(text));
  ed.span = offered_length > w ? offered_length : w;
  ed.options = edit.options;
  ed.c0 = edit.column;
  ed.last = static_cast<int16_t>(edit.column + w - 1);
  ed.y = cursor_row();
  ed.right_edge = window_right_edge();
  ed.first_key_replaces = edit.first_key_replaces;
  ed.p = cursor_column() - edit.column;
  if (ed.p < 0) ed.p = 0;
  if (ed.p > w - 1) ed.p = w - 1;
  ed.fresh = true;
  return ed;
}

// The offered text in the field: taken from the cells under the field, or
// drawn in the field's colours or in the colours in force.
void show_offered_text(Editor& ed, uint16_t colour_mode) {
  if (colour_mode == EDIT_COLOURS_FROM_SCREEN) {
    move_cursor(ed.c0, ed.y);
    char* end = read_screen_field(static_cast<uint16_t>(ed.w), ed.text, true);
    // The text is exactly the w cells under the field.
    *end = '\0';
    ed.span = ed.w;
  } else {
    if (colour_mode == EDIT_COLOURS_FIELD) {
      set_text_colour(LIGHT_CYAN);
      set_text_background(BLACK);
    }
    ed.draw_field();
  }
  ed.place_cursor();
}

// Keys until one ends the edit.
Editor::Exit edit_until_exit(Editor& ed) {
  Editor::Exit exit = Editor::Exit::none;
  while (exit == Editor::Exit::none) {
    ed.apply_key();
    wait_key();
    exit = ed.check_exit();
  }
  return exit;
}

// The accepted text drawn again in the active window's frame colours, the
// cursor left where the edit ended.
void redraw_accepted_text(Editor& ed) {
  const int16_t end_x = cursor_column();
  const int16_t end_y = cursor_row();
  if (const WindowRecord* active = window_record(active_window())) {
    set_text_colour(active->frame_fg);
    set_text_background(active->frame_bg);
  }
  ed.draw_field();
  move_cursor(end_x, end_y);
}

// What an accepted edit leaves besides its text: the row inserted or deleted
// that its key asked for, and the text without trailing blanks when asked.
void finish_accepted_edit(const Editor& ed, char* text, bool trim_blanks) {
  if (ed.insert_row_request)
    insert_row();
  else if (ed.delete_row_request)
    delete_row();

  if (trim_blanks && text[0] != '\0') {
    size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
  }
}

}  // namespace

char* edit_line(EditField* field, const EditOptions& edit) {
  key_wait().key_result.key_code = 0;
  key_wait().key_result.extended = 0;
  const int w = field[0];
  char* text = reinterpret_cast<char*>(field + 2);
  // A field without a column has nothing to edit.
  if (w < 1) {
    cursor_style(CursorShape::none);
    return nullptr;
  }

  Editor ed = start_editor(text, w, edit);
  flush_keys();
  show_offered_text(ed, edit.colour_mode);
  const Editor::Exit exit = edit_until_exit(ed);

  cursor_style(CursorShape::none);
  if (exit == Editor::Exit::esc) return nullptr;
  if ((edit.colour_mode & COLOUR_MODE_NO_REDRAW) == 0) redraw_accepted_text(ed);
  finish_accepted_edit(ed, text, edit.trim_blanks);
  return text;
}
