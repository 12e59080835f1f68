// The mouse layer: the driver's report slot, the clients, the window bindings
// and the event queue. The driver calls mouse_event_handler with each report;
// the handler only fills the slot. collect_mouse_events, in the main flow,
// turns the stored report into events for the bindings it hits.
#include <new>

#include "input/input.h"
#include "input/input_internal.h"
#include "platform/platform.h"
#include "window/window.h"

namespace {

MouseLayer layer;

// The key word of events made without a hot spot (drag and click tests), for
// the double-click bookkeeping.
constexpr uint16_t NO_HOT_SPOT_KEY = 0xFFFF;

constexpr uint16_t CONDITION_ANY_BUTTON = 0x007E;  // bits 1 to 6
constexpr uint16_t ACTION_ALL_BUTTONS = 0x003F;

// The three lists are doubly linked through prev and next, with first and
// last ends.
template <typename Node>
void append_node(Node* node, Node*& first, Node*& last) {
  node->prev = last;
  node->next = nullptr;
  if (last != nullptr)
    last->next = node;
  else
    first = node;
  last = node;
}

template <typename Node>
void unlink_node(Node* node, Node*& first, Node*& last) {
  if (node->prev != nullptr)
    node->prev->next = node->next;
  else
    first = node->next;
  if (node->next != nullptr)
    node->next->prev = node->prev;
  else
    last = node->prev;
}

void unlink_binding(WindowBinding* binding) {
  unlink_node(binding, layer.first_binding, layer.last_binding);
  // A binding may be removed through another client's request; its own
  // client must not keep it as its exclusive binding.
  if (binding->client != nullptr && binding->client->exclusive == binding)
    binding->client->exclusive = nullptr;
  delete binding;
}

int remove_binding(WindowHandle window, MouseClient* client) {
  if (client != nullptr && client->exclusive != nullptr && client->exclusive->window == window)
    client->exclusive = nullptr;
  for (WindowBinding* b = layer.first_binding; b != nullptr; b = b->next) {
    if (b->window == window) {
      unlink_binding(b);
      return 1;
    }
  }
  return 0;
}

struct Report {
  int16_t column;
  int16_t row;
  uint16_t kinds;
  uint16_t actions;
  bool press;
};

void make_event(const WindowBinding& binding, Report& report, const HotSpot* hot_spot,
                int16_t rx, int16_t ry, uint16_t drag_key) {
  MouseEvent* event = new (std::nothrow) MouseEvent{};
  if (event == nullptr) return;

  const uint16_t key = hot_spot != nullptr ? hot_spot->key : NO_HOT_SPOT_KEY;
  if (report.press) {
    if ((report.actions & ACTION_DOUBLE_CLICK) == 0) {
      layer.last_press_key = key;
    } else if (key != layer.last_press_key) {
      // The two presses hit different spots: not a double click. The report's
      // actions hold for every later event of the same report.
      report.actions &= static_cast<uint16_t>(~ACTION_DOUBLE_CLICK);
    } else {
      layer.last_press_key = 0xFFFF;
    }
  } else {
    layer.last_press_key = 0xFFFF;
  }

  event->kinds = report.kinds;
  if (hot_spot == nullptr) event->kinds &= static_cast<uint16_t>(~EVENT_HOT_SPOT);
  event->actions = report.actions;
  if (hot_spot != nullptr) {
    event->hot_spot = hot_spot;
    if (hot_spot->flags & HOT_SPOT_KEY) {
      event->kinds |= EVENT_KEY;
      event->key_extended = static_cast<uint8_t>(hot_spot->key >> 8);
      event->key_value = static_cast<uint8_t>(hot_spot->key & 0xFF);
    }
  } else if (drag_key != 0) {
    event->key_extended = static_cast<uint8_t>(drag_key >> 8);
    event->key_value = static_cast<uint8_t>(drag_key & 0xFF);
  }
  event->column = rx;
  event->row = ry;
  event->horizontal_mickeys = layer.driver_report.horizontal_mickeys;
  event->vertical_mickeys = layer.driver_report.vertical_mickeys;
  event->window = binding.window;
  const DosTime now = time_of_day();
  event->time[0] = now.minutes;
  event->time[1] = now.hours;
  event->time[2] = now.hundredths;
  event->time[3] = now.seconds;
  event->client = binding.client;
  append_node(event, layer.first_event, layer.last_event);
}

bool in_hot_spot(const HotSpot& h, int rx, int ry) {
  return h.x <= rx && rx < h.x + h.width && h.y <= ry && ry < h.y + h.height;
}

// Tests one binding against the report; makes at most one event.
void test_binding(const WindowBinding& b, Report& report) {
  const MouseClient* client = b.client;
  if ((client->mask & layer.driver_report.conditions) == 0) return;
  if (client->exclusive != nullptr && client->exclusive != &b) return;
  const WindowRecord* w = window_record(b.window);
  if (w == nullptr || (w->state & STATE_MOUSE) == 0) return;
  if ((b.mask & report.kinds) == 0) return;
  const int column = report.column;
  const int row = report.row;
  if (column < w->left || column > w->right || row < w->top || row > w->bottom) return;

  if (report.kinds & EVENT_HOT_SPOT) {
    const int rx = column - w->client_left;
    const int ry = row - w->client_top;
    for (const HotSpot* h = w->hot_spots; h != nullptr; h = h->next) {
      if ((h->actions & report.actions) != 0 && in_hot_spot(*h, rx, ry)) {
        make_event(b, report, h, static_cast<int16_t>(rx), static_cast<int16_t>(ry), 0);
        return;
      }
    }
  }

  const int rx = column - w->client_left + 1;
  const int ry = row - w->client_top + 1;
  if (report.kinds & EVENT_ARROW) {
    if ((b.click_mask & layer.driver_report.buttons) == 0) return;
    if (rx < 0 || rx > w->client_right - w->client_left + 1) return;
    if (ry < 0 || ry > w->client_bottom - w->client_top + 1) return;
    const int cursor_x = cursor_column();
    const int cursor_y = cursor_row();
    uint16_t key = 0;
    if (ry < cursor_y)
      key = KEY_WORD_UP;
    else if (ry > cursor_y)
      key = KEY_WORD_DOWN;
    else if (rx > cursor_x)
      key = KEY_WORD_RIGHT;
    else if (rx < cursor_x)
      key = KEY_WORD_LEFT;
    if (key == 0) return;
    make_event(b, report, nullptr, static_cast<int16_t>(rx), static_cast<int16_t>(ry), key);
    return;
  }

  if ((b.click_mask & report.actions) != 0 && rx > 0 && ry > 0)
    make_event(b, report, nullptr, static_cast<int16_t>(rx), static_cast<int16_t>(ry), 0);
}

}  // namespace

MouseLayer& mouse_layer() { return layer; }

const WindowBinding* first_binding() { return layer.first_binding; }

void mouse_event_handler(uint16_t conditions, uint16_t buttons, uint16_t x, uint16_t y,
                         uint16_t horizontal_mickeys, uint16_t vertical_mickeys) {
  // The slot still holds a report the main flow has not collected: this one
  // is lost.
  if (layer.driver_report.pending != 0) return;
  layer.driver_report.conditions = conditions;
  // Motion of less than one text cell is dropped. A report that also carries
  // a button change is kept: dropping it would lose the click.
  if ((conditions & MOUSE_MOVED) && (conditions & CONDITION_ANY_BUTTON) == 0 &&
      horizontal_mickeys < 4 && vertical_mickeys < 8)
    return;
  layer.driver_report.buttons = buttons;
  layer.driver_report.pixel_x = x;
  layer.driver_report.pixel_y = y;
  layer.driver_report.horizontal_mickeys = horizontal_mickeys;
  layer.driver_report.vertical_mickeys = vertical_mickeys;
  // The hand-over: pending is written last, in one store.
  layer.driver_report.pending = static_cast<uint16_t>(layer.driver_report.pending + 1);
}

MouseClient* create_mouse_client(uint16_t mask) {
  MouseClient* client = new (std::nothrow) MouseClient{};
  if (client == nullptr) return nullptr;
  client->mask = mask;
  append_node(client, layer.first_client, layer.last_client);
  return client;
}

void set_client_mask(uint16_t mask, MouseClient* client) {
  if (client == nullptr) return;
  client->mask = mask;
  mouse_install_handler(mask, mouse_event_handler);
}

int bind_window(const BindRequest& request, MouseClient* client) {
  if (request.mask & BIND_REMOVE) return remove_binding(request.window, client);

  // Every binding needs a client to receive its events.
  if (client == nullptr) return 0;
  WindowBinding* binding = new (std::nothrow) WindowBinding{};
  if (binding == nullptr) return 0;
  binding->client = client;
  binding->window = request.window;
  binding->mask = request.mask;
  binding->click_mask = request.click_mask;
  append_node(binding, layer.first_binding, layer.last_binding);

  if (request.mask & BIND_EXCLUSIVE) {
    if (client->exclusive != nullptr) remove_binding(client->exclusive->window, client);
    client->exclusive = binding;
  }
  return 1;
}

void collect_mouse_events() {
  if (layer.driver_report.pending == 0) return;
  if (layer.first_binding == nullptr) {
    layer.driver_report.pending = 0;
    return;
  }

  const uint16_t conditions = layer.driver_report.conditions;
  Report report{};
  report.column = static_cast<int16_t>(layer.driver_report.pixel_x / 8 + 1);
  report.row = static_cast<int16_t>(layer.driver_report.pixel_y / 8 + 1);
  report.kinds = 0;
  report.actions = static_cast<uint16_t>((conditions >> 1) & ACTION_ALL_BUTTONS);

  if (conditions & MOUSE_LEFT_PRESSED) {
    const uint32_t t = timer_ticks();
    report.kinds |= EVENT_HOT_SPOT;
    report.press = true;
    if (layer.press_noted && static_cast<uint32_t>(t - layer.last_press_ticks) <= double_click_ticks) {
      report.actions |= ACTION_DOUBLE_CLICK;
      layer.last_press_ticks = 0;
      layer.press_noted = false;
    } else {
      layer.last_press_ticks = t;
      layer.press_noted = true;
    }
  }
  if (conditions & MOUSE_MOVED) report.kinds |= EVENT_MOVED | EVENT_ARROW;
  if (conditions & CONDITION_ANY_BUTTON) report.kinds |= EVENT_BUTTON;

  for (WindowBinding* b = layer.first_binding; b != nullptr; b = b->next) test_binding(*b, report);

  layer.driver_report.pending = 0;
}

MouseEvent* find_client_event(const MouseClient* client) {
  if (client == nullptr) return nullptr;
  for (MouseEvent* e = layer.first_event; e != nullptr; e = e->next)
    if (e->client == client) return e;
  return nullptr;
}

void consume_event(MouseEvent* event) {
  for (MouseEvent* e = layer.first_event; e != nullptr; e = e->next) {
    if (e != event) continue;
    unlink_node(e, layer.first_event, layer.last_event);
    delete e;
    return;
  }
}

void reset_mouse_layer() {
  while (layer.first_event != nullptr) consume_event(layer.first_event);
  while (layer.first_binding != nullptr) unlink_binding(layer.first_binding);
  while (layer.first_client != nullptr) {
    MouseClient* next = layer.first_client->next;
    delete layer.first_client;
    layer.first_client = next;
  }
  layer = MouseLayer{};
}
