// The installer's window templates and the hot spots that let a click on an
// answer label act as that answer's key. The choice bar's row and the message
// box's rectangle, title and hot spots are set just before each use; the rest
// never changes.
#include <array>

#include "install/install.h"

namespace {

constexpr const char* NO_TITLE = "";
constexpr uint16_t LEFT_PRESSED = 1;

constexpr HotSpot key_spot(int16_t x, int16_t y, int16_t width, uint8_t key, HotSpot* next) {
  return HotSpot{x, y, width, 1, HOT_SPOT_KEY, LEFT_PRESSED, key, next};
}

}  // namespace

// The " ENTER " marker of the input bar.
HotSpot enter_hot_spot = key_spot(61, 0, 7, 0x0D, nullptr);
// The two answer labels of the choice bar.
HotSpot choice_yes_hot_spot = key_spot(3, 0, 16, 'Y', &choice_no_hot_spot);
HotSpot choice_no_hot_spot = key_spot(26, 0, 20, 'N', nullptr);
// " (Y)es, Continue " and " (N)o, Quit Now " of the reinstall box.
HotSpot reinstall_yes_hot_spot = key_spot(1, 1, 17, 'Y', &reinstall_no_hot_spot);
HotSpot reinstall_no_hot_spot = key_spot(24, 1, 16, 'N', nullptr);
// "Press Any Key to Continue".
HotSpot press_key_hot_spot = key_spot(0, 0, 30, 'Y', nullptr);
// The message box's markers on its last client row. Their columns depend on
// the text; the values here are those of the shortest box (14 columns of text).
HotSpot continue_hot_spot = key_spot(5, 2, 10, 'Y', nullptr);
HotSpot box_no_hot_spot = key_spot(4, 2, 5, 'N', &box_yes_hot_spot);
HotSpot box_yes_hot_spot = key_spot(10, 2, 5, 'Y', nullptr);

// Fields: title, title_flags, left, right, top, bottom, frame_fg, frame_bg,
// client_fg, client_bg, frame_style, flags, state, hot_spots.

// Saves the whole screen as the program found it; draws nothing.
WindowTemplate screen_save_template = {NO_TITLE, 0, 1, 80, 1, 25, 7, 0, 7, 0,
                                       0,        0, STATE_SAVE_ONLY, nullptr};
// A blank light-grey-on-black screen whose output scrolls.
WindowTemplate background_template = {NO_TITLE, 0, 1, 80, 1, 25, 7, 0, 7, 0,
                                      0,        0, STATE_SCROLL, nullptr};
// The full-screen double frame, light cyan on black around a blue client area.
WindowTemplate main_frame_template = {NO_TITLE, 0, 1, 80, 1, 25, 11, 0, 11, 1,
                                      0x0001,   FLAG_CLOSE_MARKER, 0, nullptr};
// The program's name line, black on light grey.
WindowTemplate title_window_template = {NO_TITLE, 0, 13, 68, 3, 6, 0, 7, 0, 7,
                                        0x0001,   0, STATE_SHADOW, nullptr};
// Where the installer prints its texts and questions, light grey on blue.
WindowTemplate message_window_template = {NO_TITLE, 0, 3, 78, 7, 19, 7, 1, 7, 1,
                                          0,        0, 0, nullptr};
// Where drive letters and directories are typed, light cyan on red.
WindowTemplate input_bar_template = {NO_TITLE, 0, 4, 77, 20, 23, 11, 4, 11, 4,
                                     0x0001,   0, STATE_SHADOW, &enter_hot_spot};
// The frameless row under a question; its row is set before each use.
WindowTemplate choice_bar_template = {NO_TITLE, 0, 16, 64, 18, 18, 7, 1, 7, 1,
                                      0,        0, 0, &choice_yes_hot_spot};
// The question asked when an earlier installation is found.
WindowTemplate reinstall_box_template = {NO_TITLE, 0, 16, 62, 11, 15, 11, 4, 11, 4,
                                         0x0001,   0, STATE_SHADOW, &reinstall_yes_hot_spot};
// The one-row "Press Any Key to Continue" box.
WindowTemplate press_key_box_template = {NO_TITLE, TITLE_ALIGN_CENTRE | TITLE_ON_TOP,
                                         24,       54, 17, 17, 11, 0, 11, 0,
                                         0,        0, 0, &press_key_hot_spot};
// The black-on-green box of messages and yes/no questions; its columns,
// bottom row, title and hot spots are set before each use. The columns here
// are those of the shortest box.
WindowTemplate message_box_template = {NO_TITLE, TITLE_ALIGN_RIGHT | TITLE_ON_BOTTOM,
                                       30,       49, 11, 16, 0, 2, 0, 2,
                                       0x0001,   0, STATE_SHADOW, nullptr};

namespace {

// The templates and hot spots that the run changes, and their values at
// program start, copied once the globals above are set.
const std::array<WindowTemplate*, 10> templates = {
    &screen_save_template,   &background_template,    &main_frame_template,
    &title_window_template,  &message_window_template, &input_bar_template,
    &choice_bar_template,    &reinstall_box_template,  &press_key_box_template,
    &message_box_template};
const std::array<HotSpot*, 9> hot_spots = {
    &enter_hot_spot,      &choice_yes_hot_spot, &choice_no_hot_spot,
    &reinstall_yes_hot_spot, &reinstall_no_hot_spot, &press_key_hot_spot,
    &continue_hot_spot,   &box_no_hot_spot,     &box_yes_hot_spot};

template <typename T, size_t N>
std::array<T, N> values_of(const std::array<T*, N>& globals) {
  std::array<T, N> values{};
  for (size_t i = 0; i < N; ++i) values[i] = *globals[i];
  return values;
}

const std::array<WindowTemplate, 10> start_templates = values_of(templates);
const std::array<HotSpot, 9> start_hot_spots = values_of(hot_spots);

}  // namespace

void reset_templates() {
  for (size_t i = 0; i < templates.size(); ++i) *templates[i] = start_templates[i];
  for (size_t i = 0; i < hot_spots.size(); ++i) *hot_spots[i] = start_hot_spots[i];
}
