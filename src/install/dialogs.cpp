// The installer's reusable prompts: the yes/no key loop, the message box with
// its Continue marker, the press-any-key box, the yes/no box, the short tone
// that announces a box and the reinstallation question.
//
// Every box is created from its template, shown over whatever is on the
// screen and destroyed before the call returns, which puts the screen beneath
// it back. With a mouse a box is bound to the installer's client while it is
// up, so that a click on one of its markers answers like the key it names.
#include <algorithm>
#include <cstring>

#include "install/install.h"

namespace {

// Box prompts take clicks on their own markers only: the exclusive binding
// shuts out every other bound window (the main frame's close marker too).
constexpr uint16_t BOX_BIND_MASK = EVENT_HOT_SPOT | BIND_EXCLUSIVE;

// The tones that announce a box: a message, or a question.
constexpr uint16_t MESSAGE_TONE = 400;
constexpr uint16_t QUESTION_TONE = 600;

// The message box's rows: its text on the first client row, its markers on
// the third.
constexpr int16_t BOX_TOP = 11;
constexpr int16_t BOX_BOTTOM = 16;

bool is_answer_key(bool& answer) {
  if (key_result().extended != 0) return false;
  switch (key_result().key_code) {
    case 'Y':
    case 'y':
      answer = true;
      return true;
    case 'N':
    case 'n':
      answer = false;
      return true;
    default:
      return false;
  }
}

// Takes a box down once it is answered: its binding, the keys typed ahead
// meanwhile, then the box itself with the screen beneath it put back.
void close_box(const Installer& installer, WindowHandle box) {
  unbind_if_mouse(installer, box);
  flush_keys();
  destroy_window(box);
}

// Waits for Y or N (either case) and returns whether it was Y.
bool wait_for_answer() {
  bool answer = false;
  do {
    wait_key();
  } while (!is_answer_key(answer));
  return answer;
}

// The message box's own copy of its template, centred for a text of n
// columns in a box width columns wide; with a mouse it carries the given hot
// spots, without one none.
WindowTemplate message_box_for(const Installer& installer, int16_t width, HotSpot* hot_spots) {
  WindowTemplate box = message_box_template;
  box.left = static_cast<int16_t>((SCREEN_COLUMNS - width) / 2);
  box.right = static_cast<int16_t>(box.left + width);
  box.top = BOX_TOP;
  box.bottom = BOX_BOTTOM;
  box.hot_spots = installer.mouse_present ? hot_spots : nullptr;
  return box;
}

// Creates a box from its template and, with a mouse, binds it for clicks on
// its hot spots while it is up.
WindowHandle create_box(const Installer& installer, const WindowTemplate& box_template) {
  const WindowHandle box = create_window(box_template);
  bind_if_mouse(installer, box, BOX_BIND_MASK);
  return box;
}

// A marker on a black background: a blank and the key letter in the
// letter's colour, the rest of the label in light cyan.
void show_marker(int16_t column, int16_t row, uint16_t letter_colour, const char* letter,
                 const char* rest) {
  set_text_background(BLACK);
  move_cursor(column, row);
  set_text_colour(letter_colour);
  write_text(letter);
  set_text_colour(LIGHT_CYAN);
  write_text(rest);
}

// The length of a box's text as a screen measure (no text of a box comes near
// the bound; it only keeps the arithmetic in 16 bits).
int16_t text_length(const char* text) {
  return static_cast<int16_t>(std::min<size_t>(std::strlen(text), 1000));
}

// The short tone that announces a box.
void beep(uint16_t frequency) {
  tone_on(frequency);
  delay_ms(50);
  tone_off();
}

}  // namespace

bool ask_yes_no() {
  const bool answer = wait_for_answer();
  hide_cursor();
  return answer;
}


void message_box(Installer& installer, const char* message) {
  // The box never gets narrower than a 14-character message needs, so that the
  // Continue marker fits beside the frame.
  const int16_t n = std::max<int16_t>(text_length(message), 14);
  beep(MESSAGE_TONE);

  // The Continue marker on the last client row, under the text's end.
  HotSpot& continue_spot = installer.box_hot_spots[0];
  continue_spot = continue_hot_spot;
  continue_spot.x = static_cast<int16_t>(n - 9);
  const WindowHandle box =
      create_box(installer, message_box_for(installer, static_cast<int16_t>(n + 5), &continue_spot));

  activate_window(box, installer.draw_flags);
  show_marker(static_cast<int16_t>(n - 8), 3, RED, " C", "ontinue ");

  activate_window(box, installer.draw_flags);
  set_text_colour(BLUE);
  show_at(1, 1, message);

  // Nobody reads the box of an unattended run: it goes on as after a key.
  if (!unattended(installer)) wait_key();

  close_box(installer, box);
}

void press_any_key_box(const Installer& installer) {
  beep(MESSAGE_TONE);
  const WindowHandle box = create_box(installer, press_key_box_template);
  activate_window(box, installer.draw_flags);
  show_at(4, 1, "Press Any Key to Continue");
  if (!unattended(installer)) wait_key();
  close_box(installer, box);
}

bool yes_no_box(Installer& installer, const char* question) {
  // The No and Yes markers take the client columns n - 9 to n + 1, ending one
  // column before the client area's last; a question shorter than 10
  // characters is laid out in the box of a 10-character one, so the No marker
  // never lands left of the client area or on the frame.
  const int16_t n = std::max<int16_t>(text_length(question), 10);

  hide_cursor();
  beep(QUESTION_TONE);
  auto& [no_spot, yes_spot] = installer.box_hot_spots;
  yes_spot = box_yes_hot_spot;
  yes_spot.x = static_cast<int16_t>(n - 4);
  no_spot = box_no_hot_spot;
  no_spot.x = static_cast<int16_t>(n - 10);
  no_spot.next = &yes_spot;
  WindowTemplate box_template = message_box_for(installer, static_cast<int16_t>(n + 6), &no_spot);
  box_template.title = nullptr;
  const WindowHandle box = create_box(installer, box_template);

  activate_window(box, installer.draw_flags);
  show_marker(static_cast<int16_t>(n - 9), 3, LIGHT_GREEN, " N", "o ");
  show_marker(static_cast<int16_t>(n - 3), 3, LIGHT_GREEN, " Y", "es ");

  activate_window(box, installer.draw_flags);
  set_text_colour(BLUE);
  show_at(2, 1, question);

  const bool answer = wait_for_answer();

  close_box(installer, box);
  return answer;
}

bool ask_reinstall(const Installer& installer) {
  const WindowHandle box = create_window(reinstall_box_template);
  activate_window(box, installer.draw_flags);
  show_at(1, 1, "Reinstall the QAV Menu System - Continue?");
  set_text_colour(LIGHT_CYAN);
  set_text_background(BLACK);
  show_at(2, 2, " (Y)es, Continue ");
  show_at(25, 2, " (N)o, Quit Now ");
  // Not exclusive: the main frame window is not there yet, and nothing else
  // is bound.
  bind_if_mouse(installer, box, EVENT_HOT_SPOT);

  const bool answer = ask_yes_no();

  unbind_if_mouse(installer, box);
  hide_cursor();
  destroy_window(box);
  return answer;
}
