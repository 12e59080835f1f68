// The installer's window templates and the hot spots that let a click on an
// answer label act as that answer's key. Templates never change: a box whose
// rectangle or hot spots depend on its text builds its own copy (dialogs.cpp),
// and so does the choice bar for its row (autoexec.cpp).
#include "install/install.h"

namespace {

constexpr const char* NO_TITLE = "";
constexpr uint16_t LEFT_PRESSED = 1;
constexpr uint16_t DOUBLE_LINE = 0x0001;

// A one-row hot spot yielding key for a left press.
constexpr HotSpot key_spot(int16_t x, int16_t y, int16_t width, uint8_t key, HotSpot* next) {
  return HotSpot{.x = x,
                 .y = y,
                 .width = width,
                 .height = 1,
                 .flags = HOT_SPOT_KEY,
                 .actions = LEFT_PRESSED,
                 .key = key,
                 .next = next};
}

}  // namespace

// The " ENTER " marker of the input bar.
HotSpot enter_hot_spot = key_spot(61, 0, 7, KEY_ENTER, nullptr);
// The two answer labels of the choice bar.
HotSpot choice_yes_hot_spot = key_spot(3, 0, 16, 'Y', &choice_no_hot_spot);
HotSpot choice_no_hot_spot = key_spot(26, 0, 20, 'N', nullptr);
// " (Y)es, Continue " and " (N)o, Quit Now " of the reinstall box.
HotSpot reinstall_yes_hot_spot = key_spot(1, 1, 17, 'Y', &reinstall_no_hot_spot);
HotSpot reinstall_no_hot_spot = key_spot(24, 1, 16, 'N', nullptr);
// "Press Any Key to Continue".
HotSpot press_key_hot_spot = key_spot(0, 0, 30, 'Y', nullptr);
// The message box's markers on its last client row. Their columns depend on
// the text, so each box places its own copies; the values here are those of
// the shortest box (14 columns of text). A copy of the No marker links to
// the box's copy of the Yes marker.
const HotSpot continue_hot_spot = key_spot(5, 2, 10, 'Y', nullptr);
const HotSpot box_no_hot_spot = key_spot(4, 2, 5, 'N', nullptr);
const HotSpot box_yes_hot_spot = key_spot(10, 2, 5, 'Y', nullptr);

// Saves the whole screen as the program found it; draws nothing.
const WindowTemplate screen_save_template = {.title = NO_TITLE,
                                             .left = 1,
                                             .right = SCREEN_COLUMNS,
                                             .top = 1,
                                             .bottom = SCREEN_ROWS,
                                             .frame_fg = LIGHT_GREY,
                                             .frame_bg = BLACK,
                                             .client_fg = LIGHT_GREY,
                                             .client_bg = BLACK,
                                             .state = STATE_SAVE_ONLY};
// A blank light-grey-on-black screen whose output scrolls.
const WindowTemplate background_template = {.title = NO_TITLE,
                                            .left = 1,
                                            .right = SCREEN_COLUMNS,
                                            .top = 1,
                                            .bottom = SCREEN_ROWS,
                                            .frame_fg = LIGHT_GREY,
                                            .frame_bg = BLACK,
                                            .client_fg = LIGHT_GREY,
                                            .client_bg = BLACK,
                                            .state = STATE_SCROLL};
// The full-screen double frame, light cyan on black around a blue client area.
const WindowTemplate main_frame_template = {.title = NO_TITLE,
                                            .left = 1,
                                            .right = SCREEN_COLUMNS,
                                            .top = 1,
                                            .bottom = SCREEN_ROWS,
                                            .frame_fg = LIGHT_CYAN,
                                            .frame_bg = BLACK,
                                            .client_fg = LIGHT_CYAN,
                                            .client_bg = BLUE,
                                            .frame_style = DOUBLE_LINE,
                                            .flags = FLAG_CLOSE_MARKER};
// The program's name line, black on light grey.
const WindowTemplate title_window_template = {.title = NO_TITLE,
                                              .left = 13,
                                              .right = 68,
                                              .top = 3,
                                              .bottom = 6,
                                              .frame_fg = BLACK,
                                              .frame_bg = LIGHT_GREY,
                                              .client_fg = BLACK,
                                              .client_bg = LIGHT_GREY,
                                              .frame_style = DOUBLE_LINE,
                                              .state = STATE_SHADOW};
// Where the installer prints its texts and questions, light grey on blue.
const WindowTemplate message_window_template = {.title = NO_TITLE,
                                                .left = 3,
                                                .right = 78,
                                                .top = 7,
                                                .bottom = 19,
                                                .frame_fg = LIGHT_GREY,
                                                .frame_bg = BLUE,
                                                .client_fg = LIGHT_GREY,
                                                .client_bg = BLUE};
// Where drive letters and directories are typed, light cyan on red.
const WindowTemplate input_bar_template = {.title = NO_TITLE,
                                           .left = 4,
                                           .right = 77,
                                           .top = 20,
                                           .bottom = 23,
                                           .frame_fg = LIGHT_CYAN,
                                           .frame_bg = RED,
                                           .client_fg = LIGHT_CYAN,
                                           .client_bg = RED,
                                           .frame_style = DOUBLE_LINE,
                                           .state = STATE_SHADOW,
                                           .hot_spots = &enter_hot_spot};
// The frameless row under a question; each question places its copy on its
// own row.
const WindowTemplate choice_bar_template = {.title = NO_TITLE,
                                            .left = 16,
                                            .right = 64,
                                            .top = 18,
                                            .bottom = 18,
                                            .frame_fg = LIGHT_GREY,
                                            .frame_bg = BLUE,
                                            .client_fg = LIGHT_GREY,
                                            .client_bg = BLUE,
                                            .hot_spots = &choice_yes_hot_spot};
// The question asked when an earlier installation is found.
const WindowTemplate reinstall_box_template = {.title = NO_TITLE,
                                               .left = 16,
                                               .right = 62,
                                               .top = 11,
                                               .bottom = 15,
                                               .frame_fg = LIGHT_CYAN,
                                               .frame_bg = RED,
                                               .client_fg = LIGHT_CYAN,
                                               .client_bg = RED,
                                               .frame_style = DOUBLE_LINE,
                                               .state = STATE_SHADOW,
                                               .hot_spots = &reinstall_yes_hot_spot};
// The one-row "Press Any Key to Continue" box.
const WindowTemplate press_key_box_template = {.title = NO_TITLE,
                                               .title_flags = TITLE_ALIGN_CENTRE | TITLE_ON_TOP,
                                               .left = 24,
                                               .right = 54,
                                               .top = 17,
                                               .bottom = 17,
                                               .frame_fg = LIGHT_CYAN,
                                               .frame_bg = BLACK,
                                               .client_fg = LIGHT_CYAN,
                                               .client_bg = BLACK,
                                               .hot_spots = &press_key_hot_spot};
// The black-on-green box of messages and yes/no questions. Each box takes a
// copy with its own columns and hot spots; the columns here are those of the
// shortest box.
const WindowTemplate message_box_template = {.title = NO_TITLE,
                                             .title_flags = TITLE_ALIGN_RIGHT | TITLE_ON_BOTTOM,
                                             .left = 30,
                                             .right = 49,
                                             .top = 11,
                                             .bottom = 16,
                                             .frame_fg = BLACK,
                                             .frame_bg = GREEN,
                                             .client_fg = BLACK,
                                             .client_bg = GREEN,
                                             .frame_style = DOUBLE_LINE,
                                             .state = STATE_SHADOW};
