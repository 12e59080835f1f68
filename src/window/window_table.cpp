// The window table and the lifecycle of a window: create from a template,
// show over a saved background, activate as the target of console output,
// hide and destroy with the background put back.
#include <new>

#include "platform/platform.h"
#include "window/window.h"
#include "window/window_internal.h"

namespace {

WindowManager manager;

// Covers the middle character of the close marker, on the line above the
// client area. The key -1 marks the window's own copy, which it frees.
constexpr HotSpot default_close_hot_spot = {0, -1, 1, 1, 0, 1, HOT_SPOT_OWNED, nullptr};

bool has_title(const char* title) { return title != nullptr && title[0] != '\0'; }

// Frees the hot spot the window owns: its close marker's, which create_window
// put at the head of the chain (add_hot_spot inserts behind the head). The
// rest of the chain belongs to the template's owner and is not looked at,
// since it may be gone by the time the window goes.
void free_owned_hot_spots(WindowRecord& record) {
  if ((record.flags & FLAG_CLOSE_MARKER) != 0) delete record.hot_spots;
  record.hot_spots = nullptr;
}

}  // namespace

WindowManager& window_manager() { return manager; }

WindowRecord* window_record(WindowHandle handle) {
  if (handle <= 0 || handle >= WINDOW_TABLE_SIZE) return nullptr;
  return manager.window_table[handle].get();
}

WindowHandle active_window() { return manager.active_window; }

namespace {

// The client area leaves room for the shadow on its side: one column and one
// row, two columns for a wide shadow.
void make_room_for_shadow(WindowRecord& record) {
  const uint16_t side = record.frame_style & SHADOW_SIDE_MASK;
  const uint16_t kind = record.frame_style & SHADOW_KIND_MASK;
  const bool wide = kind == SHADOW_DIM_WIDE || kind == SHADOW_HALF_WIDE;
  switch (side) {
    case SHADOW_LOWER_LEFT:
      ++record.client_left;
      --record.client_bottom;
      if (wide) ++record.client_left;
      break;
    case SHADOW_LOWER_RIGHT:
      --record.client_right;
      --record.client_bottom;
      if (wide) --record.client_right;
      break;
    case SHADOW_UPPER_RIGHT:
      --record.client_right;
      ++record.client_top;
      if (wide) --record.client_right;
      break;
    case SHADOW_UPPER_LEFT:
      ++record.client_left;
      ++record.client_top;
      if (wide) ++record.client_left;
      break;
    default:
      break;
  }
}

// The client rectangle: the window's rectangle less its top line, frame and
// shadow.
void place_client_area(WindowRecord& record) {
  record.client_left = record.left;
  record.client_right = record.right;
  record.client_top = record.top;
  record.client_bottom = record.bottom;

  const bool framed = (record.frame_style & FRAME_BOX_MASK) != 0;
  // The top line is kept for frame, title and close marker even when the
  // title or the marker is not drawn later.
  if (has_title(record.title) || (record.flags & FLAG_CLOSE_MARKER) != 0 || framed) {
    ++record.client_top;
  }
  if (framed) {
    --record.client_bottom;
    record.client_left += 2;
    record.client_right -= 2;
  }
  if ((record.state & STATE_SHADOW) != 0) make_room_for_shadow(record);
}

// The record's fields from the template, its client rectangle and save size.
void apply_template(WindowRecord& record, const WindowTemplate& window_template) {
  record.title = window_template.title;
  record.title_flags = window_template.title_flags;
  record.left = window_template.left;
  record.right = window_template.right;
  record.top = window_template.top;
  record.bottom = window_template.bottom;
  record.frame_fg = window_template.frame_fg;
  record.frame_bg = window_template.frame_bg;
  record.client_fg = window_template.client_fg;
  record.client_bg = window_template.client_bg;
  record.frame_style = window_template.frame_style;
  record.flags = window_template.flags;
  // A new window is neither shown, active nor part of mouse hit tests, whatever
  // the template says: those bits describe a live window.
  record.state = window_template.state & ~(STATE_SHOWN | STATE_ACTIVE | STATE_MOUSE);

  // Wider than int: a rectangle over the whole 16-bit range would overflow it.
  // Such a rectangle is off the screen, so its window is never shown anyway.
  const int64_t width = record.right - record.left + 1;
  const int64_t height = record.bottom - record.top + 1;
  record.save_size = static_cast<uint16_t>(width * height * 2);

  place_client_area(record);
}

}  // namespace

void add_hot_spot(WindowHandle handle, int16_t position, HotSpot* list) {
  WindowRecord* record = window_record(handle);
  if (record == nullptr || list == nullptr) return;
  HotSpot* list_last = list;
  while (list_last->next != nullptr) list_last = list_last->next;
  if (record->hot_spots == nullptr) {
    record->hot_spots = list;
    return;
  }
  HotSpot* at = record->hot_spots;
  for (int number = 0; number != position && at->next != nullptr; ++number) at = at->next;
  list_last->next = at->next;
  at->next = list;
}

WindowHandle create_window(const WindowTemplate& window_template) {
  WindowHandle handle = 0;
  for (WindowHandle h = 1; h < WINDOW_TABLE_SIZE; ++h) {
    if (!manager.window_table[h]) {
      handle = h;
      break;
    }
  }
  if (handle == 0) return 0;

  std::unique_ptr<WindowRecord> record(new (std::nothrow) WindowRecord{});
  if (!record) return 0;
  apply_template(*record, window_template);
  // A window without a client area could not take console output: the text
  // window would stay where it was and the window's output would land there.
  if (record->client_left > record->client_right || record->client_top > record->client_bottom) {
    return 0;
  }
  manager.window_table[handle] = std::move(record);

  if ((manager.window_table[handle]->flags & FLAG_CLOSE_MARKER) != 0) {
    HotSpot* close = new (std::nothrow) HotSpot(default_close_hot_spot);
    if (close == nullptr) {
      // A window whose close marker could not be clicked would be drawn with
      // a dead marker; refuse the window instead.
      manager.window_table[handle].reset();
      return 0;
    }
    // The marker's middle character is the top line's second column: above
    // client_left when framed, two columns further right without a frame.
    if ((manager.window_table[handle]->frame_style & FRAME_BOX_MASK) == 0) close->x = 2;
    add_hot_spot(handle, 0, close);
  }
  if (window_template.hot_spots != nullptr) add_hot_spot(handle, -1, window_template.hot_spots);
  return handle;
}

namespace {

// Saves the screen beneath the window and draws it.
bool show_window(WindowHandle handle, uint16_t draw_flags) {
  WindowRecord* record = window_record(handle);
  if (record == nullptr || (record->state & STATE_SHOWN) != 0) return false;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[record->save_size]);
  if (!buffer) return false;
  // A rectangle that is not wholly on the screen cannot be saved, and so
  // could not be put back: such a window is never shown.
  if (!save_cells(record->left, record->top, record->right, record->bottom, buffer.get())) {
    return false;
  }
  record->save_buffer = std::move(buffer);
  if ((record->state & STATE_SAVE_ONLY) == 0) {
    clear_window(handle);
    draw_window_frame(handle, draw_flags);
  }
  return true;
}

// Puts back the screen beneath the window.
void hide_window(WindowHandle handle);

}  // namespace

WindowHandle activate_window(WindowHandle handle, uint16_t draw_flags) {
  WindowRecord* record = window_record(handle);
  if (record == nullptr) return 0;
  if ((record->state & STATE_SHOWN) == 0 && !show_window(handle, draw_flags)) return 0;
  if (WindowRecord* previous = window_record(manager.active_window)) previous->state &= ~STATE_ACTIVE;
  manager.active_window = handle;
  set_text_colour(record->client_fg);
  set_text_background(record->client_bg);
  set_text_window(record->client_left, record->client_top, record->client_right,
                  record->client_bottom);
  set_wrap((record->state & STATE_SCROLL) != 0);
  record->state |= STATE_SHOWN | STATE_ACTIVE | STATE_MOUSE;
  return handle;
}

namespace {

void hide_window(WindowHandle handle) {
  WindowRecord* record = window_record(handle);
  if (record == nullptr || !record->save_buffer || (record->state & STATE_SHOWN) == 0) return;
  restore_cells(record->left, record->top, record->right, record->bottom,
                record->save_buffer.get());
  record->state &= ~STATE_SHOWN;
  record->save_buffer.reset();
  if (handle == manager.active_window) manager.active_window = NO_WINDOW;
}

}  // namespace

void destroy_window(WindowHandle handle) {
  WindowRecord* record = window_record(handle);
  if (record == nullptr) return;
  if ((record->state & STATE_SHOWN) != 0) hide_window(handle);
  free_owned_hot_spots(*record);
  manager.window_table[handle].reset();
  if (handle == manager.active_window) manager.active_window = NO_WINDOW;
}

void reset_window_manager() {
  for (const std::unique_ptr<WindowRecord>& record : manager.window_table)
    if (record) free_owned_hot_spots(*record);
  manager = WindowManager{};
}
