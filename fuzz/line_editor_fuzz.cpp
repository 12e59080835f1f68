// The line editor over random fields and key scripts. The field's buffer is
// allocated to exactly the size the editor may use (the width + 3 bytes, or
// the offered text's, when that is longer), so AddressSanitizer sees any byte
// written beyond it. After each run: the text fits its buffer, the cursor
// stands in the field, and no cell outside the field's row and columns has
// changed (rows from the field's row down may move only when a list key ends
// editing with an insert-row or delete-row request).
//
// Input: width, options, colour mode and flags, start position, offered
// text length, the offered text, then one key a byte (bytes from 0xF0 on are
// extended keys).
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

// A window whose client area is columns 4-77 and rows 4-20 of the screen.
const WindowTemplate editor_window{nullptr, 0, 2, 79, 3, 21, 14, 1, 7, 1, 1, 0, 0, nullptr};
constexpr int CLIENT_LEFT = 4;
constexpr int CLIENT_TOP = 4;
constexpr int CLIENT_WIDTH = 74;
constexpr int CLIENT_BOTTOM = 20;

constexpr uint8_t EXTENDED_KEYS[] = {SCAN_HOME, SCAN_END,  SCAN_LEFT, SCAN_RIGHT,
                                     SCAN_INS,  SCAN_DEL,  SCAN_UP,   SCAN_DOWN,
                                     SCAN_PGUP, SCAN_PGDN, SCAN_ALT_Q, SCAN_ALT_I,
                                     SCAN_ALT_D, SCAN_ALT_C, SCAN_F1,  KEY_MOUSE};

struct Run {
  uint8_t* field = nullptr;
  size_t field_size = 0;
  int width = 0;
  int span = 0;
  uint16_t options = 0;
  int16_t c0 = 1;
  int16_t row = 1;
  int start = 0;
  uint16_t colour_mode = 0;
  uint16_t first_key = 0;
  uint16_t trim = 0;
  ScreenCells before{};
  char* returned = nullptr;
  bool ended = false;
  int16_t end_column = 0;
  int16_t end_row = 0;
};

Run* current;

int body() {
  Run& r = *current;
  const WindowHandle window = create_window(editor_window);
  activate_window(window, 0);
  const WindowRecord* record = window_record(window);
  FUZZ_CHECK(record != nullptr && record->client_left == CLIENT_LEFT &&
             record->client_top == CLIENT_TOP && record->client_bottom == CLIENT_BOTTOM &&
             record->client_right == CLIENT_LEFT + CLIENT_WIDTH - 1);
  // Something under the field for colour mode 1 to take up.
  move_cursor(1, r.row);
  write_text("under the field: 0123456789 abcdefghijklmnopqrstuvwxyz");
  move_cursor(static_cast<int16_t>(r.c0 + r.start), r.row);
  r.before = screen_cells();
  r.returned = edit_line(r.field, {.trim_blanks = r.trim != 0, .options = r.options, .column = r.c0, .colour_mode = r.colour_mode, .first_key_replaces = r.first_key != 0});
  r.ended = true;
  r.end_column = cursor_column();
  r.end_row = cursor_row();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  TestMachine& m = fuzz::machine();
  reset_all_subsystems();

  Run r;
  r.options = static_cast<uint16_t>(data[1] & 0x7F);
  const int max_width = (r.options & EDIT_SHOW_TEXT) ? 80 : 20;
  // The field's last column lies left of the window's right edge.
  r.width = 1 + data[0] % std::min(max_width, CLIENT_WIDTH - 1);
  r.c0 = static_cast<int16_t>(1 + data[2] % (CLIENT_WIDTH - r.width));
  r.colour_mode = static_cast<uint16_t>(data[3] & 3);
  r.first_key = (data[3] >> 2) & 1;
  r.trim = (data[3] >> 3) & 1;
  r.row = static_cast<int16_t>(1 + (data[3] >> 4) % (CLIENT_BOTTOM - CLIENT_TOP + 1));
  r.start = data[4] % r.width;
  size_t offered = data[5] % 100;
  size_t pos = 6;
  if (offered > size - pos) offered = size - pos;
  std::vector<uint8_t> text(data + pos, data + pos + offered);
  pos += offered;
  // The offered text ends at its first NUL.
  size_t length = 0;
  while (length < text.size() && text[length] != 0) ++length;
  // A masked field shows asterisks only: the text is at most its width.
  if (!(r.options & EDIT_SHOW_TEXT) && length > static_cast<size_t>(r.width)) {
    length = static_cast<size_t>(r.width);
  }
  r.span = std::max<int>(r.width, static_cast<int>(length));
  r.field_size = std::max<size_t>(static_cast<size_t>(r.width) + 3, length + 3);
  std::unique_ptr<uint8_t[]> field(new uint8_t[r.field_size]());
  field[0] = static_cast<uint8_t>(r.width);
  if (length > 0) std::memcpy(field.get() + 2, text.data(), length);
  r.field = field.get();

  for (; pos < size; ++pos) {
    const uint8_t b = data[pos];
    if (b >= 0xF0) {
      m.extended(EXTENDED_KEYS[b - 0xF0]);
    } else {
      m.key(b == 0 ? 'x' : b);
    }
  }
  current = &r;
  m.run(body);

  const char* stored = reinterpret_cast<const char*>(r.field + 2);
  const size_t room = r.field_size - 2;
  FUZZ_CHECK(memchr(stored, 0, room) != nullptr);  // terminated inside the buffer
  FUZZ_CHECK(std::strlen(stored) <= static_cast<size_t>(r.span));
  if (r.ended) {
    FUZZ_CHECK(r.returned == nullptr || r.returned == stored);
    FUZZ_CHECK(r.end_row == r.row);
    // Esc blanks the field and leaves the (hidden) cursor just past it.
    const bool esc = r.returned == nullptr && !key_result().extended && key_result().key_code == KEY_ESC;
    const int last_column = esc ? std::min(r.c0 + r.span, CLIENT_WIDTH) : r.c0 + r.width - 1;
    if (!(r.end_column >= r.c0 && r.end_column <= last_column))
      std::fprintf(stderr, "cursor at column %d, field %d-%d\n", r.end_column, r.c0, last_column);
    FUZZ_CHECK(r.end_column >= r.c0 && r.end_column <= last_column);
  }
  // Rows may move when editing ended on Alt+I or Alt+D with list keys.
  const bool rows_may_move = r.ended && (r.options & EDIT_LIST) && key_result().extended &&
                             (key_result().key_code == SCAN_ALT_I || key_result().key_code == SCAN_ALT_D);
  const int screen_row = CLIENT_TOP + r.row - 1;
  const int first = CLIENT_LEFT + r.c0 - 1;
  const int last = std::min(first + r.span - 1, CLIENT_LEFT + CLIENT_WIDTH - 1);
  const ScreenCells& after = screen_cells();
  for (int y = 1; y <= 25; ++y) {
    for (int x = 1; x <= 80; ++x) {
      const size_t i = static_cast<size_t>((y - 1) * 80 + x - 1);
      if (y == screen_row && x >= first && x <= last) continue;
      if (rows_may_move && y >= screen_row && y <= CLIENT_BOTTOM && x >= CLIENT_LEFT &&
          x < CLIENT_LEFT + CLIENT_WIDTH)
        continue;
      if (!(after[i] == r.before[i])) {
        std::fprintf(stderr, "cell (%d, %d) changed outside the field (row %d, columns %d-%d)\n",
                     x, y, screen_row, first, last);
        std::abort();
      }
    }
  }
  while (m.script_left() > 0) {
    m.run(+[] {
      for (;;) wait_key();
      return 0;
    });
  }
  reset_all_subsystems();
  return 0;
}
