// The window table, the client rectangle, hot-spot chains and the lifecycle
// of a window: create, show, activate, hide, destroy.
#include <vector>

#include "window_test_support.h"

namespace {

using TableTest = WindowTest;

// Framed, so columns 10 to 20 and rows 5 to 9 leave a client area of columns 12 to 18 and rows 6
// to 8. The tests that use it need a window that can be created, not a particular layout.
const WindowTemplate small_window = make_template(10, 20, 5, 9, 0x0001);

// Entry 0 is kept out of use so that 0 can mean failure: the 512th create returns 0, not
// NO_WINDOW, which is -1.
TEST_F(TableTest, FillsHandlesOneTo511AndReusesTheLowestFreed) {
  for (int expected = 1; expected <= 511; ++expected) {
    // An assertion that stops the test, because the destroy and reuse steps below rely on handles
    // 5 and 300 being taken.
    ASSERT_EQ(create_window(small_window), expected);
  }
  EXPECT_EQ(create_window(small_window), 0);
  EXPECT_EQ(window_record(0), nullptr);

  // 300 is freed before 5 but handed out after it, so the entry freed first is not the one reused
  // first. A third create finds the table full again.
  destroy_window(300);
  destroy_window(5);
  EXPECT_EQ(window_record(5), nullptr);
  EXPECT_EQ(create_window(small_window), 5);
  EXPECT_EQ(create_window(small_window), 300);
  EXPECT_EQ(create_window(small_window), 0);
}

TEST_F(TableTest, RecordLookupRejectsEveryHandleThatNamesNoWindow) {
  const WindowHandle live = create_window(small_window);
  ASSERT_EQ(live, 1);
  // The values sit on both sides of each boundary: negative, the unused entry 0, the empty entries
  // 2 and 511 inside the table, 512 just past its end, and the largest 16-bit handle.
  for (WindowHandle handle : {WindowHandle{-1}, WindowHandle{-300}, WindowHandle{0},
                              WindowHandle{2}, WindowHandle{511}, WindowHandle{512},
                              WindowHandle{32767}}) {
    EXPECT_EQ(window_record(handle), nullptr) << handle;
  }
  EXPECT_NE(window_record(live), nullptr);
}

// One template and the client rectangle expected from it. Both edges are inclusive, and the name
// labels a failed check in the loop.
struct ClientCase {
  const char* name;
  WindowTemplate window;
  int16_t client_left, client_right, client_top, client_bottom;
};

// A frame takes two columns at each side and one row at top and bottom. A shadow takes one row and
// one column on its two sides, or two columns if wide. A title or marker takes a top row only when
// there is no frame row to hold it. In the last case 10 to 30 by 5 to 12 becomes 12 to 28 by 6 to
// 11 for the frame, then 14 to 28 by 7 to 11 for the upper-left wide shadow.
TEST_F(TableTest, ClientRectangleLeavesRoomForFrameTitleMarkerAndShadow) {
  const ClientCase cases[] = {
      {"plain", make_template(10, 30, 5, 12), 10, 30, 5, 12},
      {"empty title", make_template(10, 30, 5, 12, 0, 0, 0, ""), 10, 30, 5, 12},
      {"null title", make_template(10, 30, 5, 12, 0, 0, 0, nullptr), 10, 30, 5, 12},
      {"title only", make_template(10, 30, 5, 12, 0, 0, 0, "T"), 10, 30, 6, 12},
      {"close marker only", make_template(10, 30, 5, 12, 0, 0, FLAG_CLOSE_MARKER), 10, 30, 6, 12},
      {"framed", make_template(10, 30, 5, 12, 0x0001), 12, 28, 6, 11},
      {"framed, style 16", make_template(10, 30, 5, 12, 0x0010), 12, 28, 6, 11},
      {"shadow lower left", make_template(10, 30, 5, 12, SHADOW_LOWER_LEFT, STATE_SHADOW), 11,
       30, 5, 11},
      {"shadow lower right", make_template(10, 30, 5, 12, SHADOW_LOWER_RIGHT, STATE_SHADOW), 10,
       29, 5, 11},
      {"shadow upper right", make_template(10, 30, 5, 12, SHADOW_UPPER_RIGHT, STATE_SHADOW), 10,
       29, 6, 12},
      {"shadow upper left", make_template(10, 30, 5, 12, SHADOW_UPPER_LEFT, STATE_SHADOW), 11,
       30, 6, 12},
      {"dim wide lower left",
       make_template(10, 30, 5, 12, SHADOW_LOWER_LEFT | SHADOW_DIM_WIDE, STATE_SHADOW), 12, 30, 5,
       11},
      {"half wide upper right",
       make_template(10, 30, 5, 12, SHADOW_UPPER_RIGHT | SHADOW_HALF_WIDE, STATE_SHADOW), 10, 28,
       6, 12},
      {"half (narrow) lower right",
       make_template(10, 30, 5, 12, SHADOW_LOWER_RIGHT | SHADOW_HALF, STATE_SHADOW), 10, 29, 5,
       11},
      {"shadow bits without the state bit", make_template(10, 30, 5, 12, 0x3301), 12, 28, 6, 11},
      {"unknown shadow side", make_template(10, 30, 5, 12, 0x0400, STATE_SHADOW), 10, 30, 5, 12},
      {"framed, title, marker and top-left wide shadow",
       make_template(10, 30, 5, 12, 0x0001 | SHADOW_UPPER_LEFT | SHADOW_HALF_WIDE, STATE_SHADOW,
                     FLAG_CLOSE_MARKER, "Title"),
       14, 28, 7, 11},
  };
  for (const ClientCase& c : cases) {
    // Without this the second case would get handle 2 and fail the check on the handle.
    reset_window_manager();
    const WindowHandle handle = create_window(c.window);
    ASSERT_EQ(handle, 1) << c.name;
    const WindowRecord* w = window_record(handle);
    EXPECT_EQ(w->client_left, c.client_left) << c.name;
    EXPECT_EQ(w->client_right, c.client_right) << c.name;
    EXPECT_EQ(w->client_top, c.client_top) << c.name;
    EXPECT_EQ(w->client_bottom, c.client_bottom) << c.name;
    // 21 columns by 8 rows at two bytes a cell (character and attribute) is 336 bytes. It is the
    // same in each case because frame and shadow lie inside the outer rectangle, whose edges stay
    // as the template gave them.
    EXPECT_EQ(w->save_size, 21 * 8 * 2) << c.name;
    EXPECT_EQ(w->left, 10) << c.name;
    EXPECT_EQ(w->bottom, 12) << c.name;
  }
}

// A client area needs at least one column and one row. The narrowest template leaves exactly one
// cell, column 12 on row 6.
TEST_F(TableTest, WindowWithoutClientAreaIsRefused) {
  // Five columns of double frame leave one client column; four leave none.
  const WindowTemplate narrowest = make_template(10, 14, 5, 7, 0x0001);
  // The frame moves the left edge to 12 and the right edge to 11, so the edges cross.
  const WindowTemplate too_narrow = make_template(10, 13, 5, 7, 0x0001);
  // Here the rows cross instead: the client top becomes 6 and the bottom 5.
  const WindowTemplate too_low = make_template(10, 30, 5, 6, 0x0001);
  // With no frame, the lower-left shadow alone takes the single column: left becomes 11 while
  // right stays 10.
  const WindowTemplate shadow_eats_it = make_template(10, 10, 5, 6, 0, STATE_SHADOW);
  EXPECT_EQ(create_window(too_narrow), 0);
  EXPECT_EQ(create_window(too_low), 0);
  EXPECT_EQ(create_window(shadow_eats_it), 0);
  EXPECT_EQ(create_window(narrowest), 1);  // no entry was used by the refusals
}

// Collects the addresses of the spots, not copies, so callers can check that the very same objects
// are linked. The handle must name a live window, since its record is used without a null check,
// and the pointers hold only while the spots exist.
std::vector<const HotSpot*> chain_of(WindowHandle handle) {
  std::vector<const HotSpot*> chain;
  for (const HotSpot* spot = window_record(handle)->hot_spots; spot != nullptr; spot = spot->next)
    chain.push_back(spot);
  return chain;
}

// The manager makes the marker's spot itself and puts it in front. The template's own spots follow
// as the same objects, which is why they are compared by address.
TEST_F(TableTest, CloseMarkerSpotComesFirstThenTheTemplatesChain) {
  HotSpot second = {5, 0, 2, 1, HOT_SPOT_KEY, 1, 'N', nullptr};
  HotSpot first = {1, 0, 2, 1, HOT_SPOT_KEY, 1, 'Y', &second};
  const WindowTemplate framed =
      make_template(1, 80, 1, 25, 0x0001, 0, FLAG_CLOSE_MARKER, "", 0, &first);
  const WindowTemplate frameless =
      make_template(1, 80, 1, 25, 0, 0, FLAG_CLOSE_MARKER, "", 0, &first);

  // Spot positions count from 0 at the client area's top-left cell. Both windows start at column
  // 1, so the framed client begins at 3 and the frameless one at 1; offsets 0 and 2 both land on
  // screen column 3.
  for (const auto& [window, x] : {std::pair{framed, 0}, std::pair{frameless, 2}}) {
    reset_window_manager();
    const WindowHandle handle = create_window(window);
    const std::vector<const HotSpot*> chain = chain_of(handle);
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0]->x, x);
    // One row above the client area, which is the frame's top row or, without a frame, the row set
    // aside for the marker.
    EXPECT_EQ(chain[0]->y, -1);
    EXPECT_EQ(chain[0]->width, 1);
    EXPECT_EQ(chain[0]->height, 1);
    EXPECT_EQ(chain[0]->actions, 1);
    // This key value marks the spot as belonging to the window, which tells it apart from the
    // template's spots when the window is destroyed.
    EXPECT_EQ(chain[0]->key, HOT_SPOT_OWNED);
    EXPECT_EQ(chain[1], &first);
    EXPECT_EQ(chain[2], &second);
  }
  // A window with no marker takes the template's chain as it stands.
  reset_window_manager();
  const WindowHandle plain = create_window(make_template(1, 80, 1, 25, 0, 0, 0, "", 0, &first));
  EXPECT_EQ(chain_of(plain), (std::vector<const HotSpot*>{&first, &second}));
  reset_window_manager();  // before the spots go out of scope
}

// Ties the spot's position to what is really drawn. For columns from 20 and rows from 5, each
// style should put the middle character at column 22, row 5: 22 + 0 with a frame, 20 + 2 without.
TEST_F(TableTest, CloseMarkerSpotCoversTheMarkersMiddleCharacter) {
  for (uint16_t style : {uint16_t{0}, uint16_t{0x0001}, uint16_t{0x0007}}) {
    const WindowHandle handle =
        create_window(make_template(20, 40, 5, 10, style, 0, FLAG_CLOSE_MARKER));
    // The marker reaches the screen only on activation, and only if the draw flag asks for it as
    // well as the template.
    ASSERT_EQ(activate_window(handle, DRAW_CLOSE_MARKER), handle);
    const WindowRecord* w = window_record(handle);
    const HotSpot* spot = w->hot_spots;
    EXPECT_EQ(machine.char_at(w->client_left + spot->x, w->client_top + spot->y), 0xFE)
        << "style " << style;
    // Puts back the cells beneath, so that a marker drawn for one style cannot satisfy the check
    // for the next.
    destroy_window(handle);
  }
}

// Positions count from 0, and the new list goes after that element with its own order kept. A
// position of -1 or one past the end of the chain appends.
TEST_F(TableTest, AddHotSpotLinksAListBehindTheNumberedElement) {
  struct Case {
    int16_t position;
    std::vector<int> order;  // x values along the chain
  };
  // The chain starts as 1, 2, 3 and the list is 10, 11. Position 0 links the list after 1;
  // position 2 names the last element, so it gives the same order as -1 and 7.
  const Case cases[] = {
      {0, {1, 10, 11, 2, 3}},
      {1, {1, 2, 10, 11, 3}},
      {2, {1, 2, 3, 10, 11}},
      {-1, {1, 2, 3, 10, 11}},
      {7, {1, 2, 3, 10, 11}},
  };
  for (const Case& c : cases) {
    reset_window_manager();
    // The spots are built afresh for each case because linking changes their next pointers. They
    // are declared from the tail back, as each one needs the address of its successor.
    HotSpot c3 = {3, 0, 1, 1, 0, 1, 'c', nullptr};
    HotSpot c2 = {2, 0, 1, 1, 0, 1, 'b', &c3};
    HotSpot c1 = {1, 0, 1, 1, 0, 1, 'a', &c2};
    HotSpot l2 = {11, 0, 1, 1, 0, 1, 'y', nullptr};
    HotSpot l1 = {10, 0, 1, 1, 0, 1, 'x', &l2};
    const WindowHandle handle = create_window(make_template(1, 80, 1, 25, 0, 0, 0, "", 0, &c1));
    add_hot_spot(handle, c.position, &l1);
    std::vector<int> order;
    for (const HotSpot* spot : chain_of(handle)) order.push_back(spot->x);
    EXPECT_EQ(order, c.order) << "position " << c.position;
    reset_window_manager();  // before the spots go out of scope
  }
}

TEST_F(TableTest, AddHotSpotIgnoresMissingWindowsAndEmptyLists) {
  HotSpot spot = {0, 0, 1, 1, 0, 1, 'a', nullptr};
  const WindowHandle handle = create_window(small_window);
  add_hot_spot(handle, -1, nullptr);
  // The window has neither a marker nor template spots, so its chain is null to begin with and a
  // null list leaves it so.
  EXPECT_EQ(window_record(handle)->hot_spots, nullptr);
  for (WindowHandle bad : {WindowHandle{-1}, WindowHandle{0}, WindowHandle{2}}) {
    add_hot_spot(bad, -1, &spot);
  }
  // The one live window must not have picked up the spot meant for a handle that names nothing.
  EXPECT_EQ(window_record(handle)->hot_spots, nullptr);
  // On an empty chain the list becomes the head, and the window then points at the caller's own
  // spot.
  add_hot_spot(handle, -1, &spot);
  EXPECT_EQ(window_record(handle)->hot_spots, &spot);
  reset_window_manager();  // before the spot goes out of scope
}

// Templates are reused, so destroying a window may free the marker's spot but must leave the
// template's spots and the links between them intact.
TEST_F(TableTest, DestroyKeepsTheTemplatesChainForTheNextWindow) {
  HotSpot second = {5, 0, 2, 1, HOT_SPOT_KEY, 1, 'N', nullptr};
  HotSpot first = {1, 0, 2, 1, HOT_SPOT_KEY, 1, 'Y', &second};
  const WindowTemplate window =
      make_template(1, 80, 1, 25, 0x0001, 0, FLAG_CLOSE_MARKER, "", 0, &first);
  const WindowHandle a = create_window(window);
  ASSERT_EQ(activate_window(a, DRAW_CLOSE_MARKER), a);
  destroy_window(a);  // frees the marker's copy (the sanitizer build sees a leak or double free)
  EXPECT_EQ(first.next, &second);
  EXPECT_EQ(second.next, nullptr);
  EXPECT_EQ(first.key, 'Y');

  const WindowHandle b = create_window(window);
  // The freed entry is the lowest one available, so the second window gets the same handle and its
  // chain must be built again from nothing.
  EXPECT_EQ(b, a);
  const std::vector<const HotSpot*> chain = chain_of(b);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0]->key, HOT_SPOT_OWNED);
  EXPECT_EQ(chain[1], &first);
  EXPECT_EQ(chain[2], &second);
  reset_window_manager();  // before the spots go out of scope
}

// Follows two windows through a, b and back to a, checking that the console settings and the
// active bit move together.
TEST_F(TableTest, ActivationSetsConsoleAndStateAndMovesTheActiveBit) {
  const WindowTemplate scrolling = make_template(10, 30, 5, 12, 0x0001, STATE_SCROLL);
  const WindowTemplate fixed = make_template(40, 60, 5, 12, 0);
  const WindowHandle a = create_window(scrolling);
  const WindowHandle b = create_window(fixed);
  // Creating a window neither shows nor activates it; its state holds just what the template asked
  // for.
  EXPECT_EQ(window_record(a)->state, STATE_SCROLL);
  EXPECT_EQ(active_window(), NO_WINDOW);

  ASSERT_EQ(activate_window(a, 0), a);
  EXPECT_EQ(active_window(), a);
  EXPECT_EQ(window_record(a)->state, STATE_SCROLL | STATE_SHOWN | STATE_ACTIVE | STATE_MOUSE);
  // The attribute byte holds the background in its high four bits: 4 * 16 + 14 = 78, or 0x4E.
  EXPECT_EQ(text_attribute(), 0x4E);  // client colours 14 on 4
  // Wrapping follows STATE_SCROLL: it is on for the first window and off for the second, which
  // lacks that bit.
  EXPECT_TRUE(wrap_enabled());
  write_text("X");
  EXPECT_EQ(machine.char_at(12, 6), 'X');  // client area's top-left cell

  ASSERT_EQ(activate_window(b, 0), b);
  // Losing the active bit does not hide a window: it stays shown, with its saved cells still held.
  EXPECT_EQ(window_record(a)->state & STATE_ACTIVE, 0);
  EXPECT_NE(window_record(a)->state & STATE_SHOWN, 0);
  EXPECT_FALSE(wrap_enabled());
  write_text("Y");
  EXPECT_EQ(machine.char_at(40, 5), 'Y');

  // Back to a: not saved or drawn again, so what was written stays.
  ASSERT_EQ(activate_window(a, 0), a);
  EXPECT_EQ(machine.char_at(12, 6), 'X');
  EXPECT_EQ(window_record(b)->state & STATE_ACTIVE, 0);
  // The cursor returns to the client area's first cell, counted from 1, and not to the place after
  // the X.
  EXPECT_EQ(cursor_column(), 1);
  EXPECT_EQ(cursor_row(), 1);
}

TEST_F(TableTest, ActivatingTheActiveWindowAgainChangesNothingOnScreen) {
  const WindowHandle a = create_window(make_template(10, 30, 5, 12, 0x0002, STATE_SHADOW));
  // The value 3 is DRAW_CLOSE_MARKER and DRAW_TITLE together. This window has neither a marker nor
  // a title, so its frame and shadow are what gets drawn.
  ASSERT_EQ(activate_window(a, 3), a);
  write_text("text");
  // Taken after the text is written, so that a second drawing that cleared the client area would
  // show up as a difference.
  const ScreenCells before = screen_cells();
  ASSERT_EQ(activate_window(a, 3), a);
  EXPECT_EQ(screen_cells(), before);
  EXPECT_EQ(active_window(), a);
  EXPECT_NE(window_record(a)->state & STATE_ACTIVE, 0);
}

TEST_F(TableTest, DestroyingTheActiveWindowLeavesNoActiveWindow) {
  const WindowHandle a = create_window(make_template(10, 30, 5, 12, 0x0001));
  const WindowHandle b = create_window(make_template(40, 60, 5, 12, 0x0001));
  ASSERT_EQ(activate_window(a, 0), a);
  ASSERT_EQ(activate_window(b, 0), b);
  destroy_window(b);
  // The manager does not fall back to the window that was active before. The first window stays
  // inactive until the caller activates it.
  EXPECT_EQ(active_window(), NO_WINDOW);
  EXPECT_EQ(window_record(a)->state & STATE_ACTIVE, 0);
  ASSERT_EQ(activate_window(a, 0), a);
  EXPECT_EQ(active_window(), a);
  // An inactive window destroyed leaves the active one alone.
  const WindowHandle c = create_window(make_template(40, 60, 15, 20));
  destroy_window(c);
  EXPECT_EQ(active_window(), a);
}

TEST_F(TableTest, HandlesThatNameNoWindowDoNothing) {
  fill_screen_pattern();
  const WindowHandle a = create_window(make_template(10, 30, 5, 12, 0x0001));
  ASSERT_EQ(activate_window(a, 0), a);
  const ScreenCells before = screen_cells();
  for (WindowHandle bad : {WindowHandle{-1}, WindowHandle{0}, WindowHandle{2}, WindowHandle{511},
                           WindowHandle{600}, WindowHandle{-2}}) {
    // Failure is reported as 0, and the window that was active must still be so after both calls.
    EXPECT_EQ(activate_window(bad, 3), 0) << bad;
    destroy_window(bad);
    EXPECT_EQ(active_window(), a) << bad;
  }
  EXPECT_EQ(screen_cells(), before);
  EXPECT_NE(window_record(a), nullptr);
}

// A refused activation must leave the active window, the screen and the console output as they
// were, so the active bit may not have moved by the time the save fails.
TEST_F(TableTest, WindowThatCannotBeSavedIsNotShownAndChangesNothing) {
  fill_screen_pattern();
  const WindowHandle a = create_window(make_template(10, 30, 5, 12, 0x0001));
  ASSERT_EQ(activate_window(a, 0), a);
  const ScreenCells before = screen_cells();
  // Rows 20 to 30: partly below the screen, so its cells cannot be saved.
  const WindowHandle off = create_window(make_template(10, 30, 20, 30, 0x0001, STATE_SHADOW));
  // Creation succeeds because it needs only a client area; whether the rectangle fits on the
  // 25-row screen matters when the window is shown.
  ASSERT_EQ(off, 2);
  EXPECT_EQ(activate_window(off, 3), 0);
  EXPECT_EQ(active_window(), a);
  EXPECT_EQ(window_record(off)->state & (STATE_SHOWN | STATE_ACTIVE), 0);
  EXPECT_EQ(window_record(off)->save_buffer, nullptr);
  EXPECT_EQ(screen_cells(), before);
  // Console output still goes to the active window.
  write_text("Z");
  EXPECT_EQ(machine.char_at(12, 6), 'Z');
  destroy_window(off);
  EXPECT_EQ(window_record(off), nullptr);

  // A rectangle over the whole 16-bit range: its size is worked out without
  // overflow, and it is refused like any other rectangle off the screen.
  const ScreenCells written = screen_cells();
  // The rectangle is 65536 by 65536 cells, and at two bytes each that is 2 to the power 33, too
  // large for a 32-bit size.
  const WindowHandle huge = create_window(make_template(-32768, 32767, -32768, 32767, 0x0001));
  ASSERT_NE(huge, 0);
  EXPECT_EQ(activate_window(huge, 3), 0);
  EXPECT_EQ(active_window(), a);
  EXPECT_EQ(screen_cells(), written);
}

// Each window saves whatever is on screen when it is shown, including windows already there, so
// they have to be destroyed last shown first. If the frame went before the box, the box would then
// put cells of the frame back over the restored pattern.
TEST_F(TableTest, StackedWindowsDestroyedInReverseGiveTheScreenBackExactly) {
  fill_screen_pattern();
  const ScreenCells start = screen_cells();
  const WindowHandle save = create_window(make_template(1, 80, 1, 25, 0, STATE_SAVE_ONLY));
  ASSERT_EQ(activate_window(save, 0), save);
  EXPECT_EQ(screen_cells(), start);  // save-only: nothing drawn

  const WindowHandle frame =
      create_window(make_template(1, 80, 1, 25, 0x0001, 0, FLAG_CLOSE_MARKER, "Installer",
                                  TITLE_ALIGN_CENTRE | TITLE_ON_TOP | TITLE_ON_BOTTOM));
  const WindowHandle box =
      create_window(make_template(10, 40, 3, 12, 0x0005 | SHADOW_HALF_WIDE, STATE_SHADOW));
  const WindowHandle corner =
      create_window(make_template(60, 80, 18, 25, 0x0002 | SHADOW_UPPER_RIGHT, STATE_SHADOW));
  ASSERT_EQ(activate_window(frame, 3), frame);
  ASSERT_EQ(activate_window(box, 3), box);
  write_text("some text in the box");
  ASSERT_EQ(activate_window(corner, 3), corner);
  // Shows that the windows did draw something; otherwise the final comparison would pass without
  // any cell having been restored.
  EXPECT_NE(screen_cells(), start);

  destroy_window(corner);
  destroy_window(box);
  destroy_window(frame);
  destroy_window(save);
  EXPECT_EQ(screen_cells(), start);
}

// A window that was not shown has saved no cells, so destroying it has nothing to put back and
// only frees its entry.
TEST_F(TableTest, WindowNeverShownIsDestroyedWithoutTouchingTheScreen) {
  fill_screen_pattern();
  const ScreenCells start = screen_cells();
  const WindowHandle a = create_window(make_template(1, 80, 1, 25, 0x0001));
  destroy_window(a);
  EXPECT_EQ(screen_cells(), start);
  EXPECT_EQ(window_record(a), nullptr);
}

// The shown, active and mouse bits describe a live window and are dropped on creation, while the
// scroll bit is kept. If the shown bit came through, the first activation would take the window as
// already on screen and skip saving and drawing it.
TEST_F(TableTest, LiveStateBitsOfATemplateDoNotCarryIntoANewWindow) {
  const WindowTemplate odd =
      make_template(10, 30, 5, 12, 0x0001, STATE_SHOWN | STATE_ACTIVE | STATE_MOUSE | STATE_SCROLL);
  const WindowHandle a = create_window(odd);
  const WindowHandle b = create_window(odd);
  EXPECT_EQ(window_record(a)->state, STATE_SCROLL);
  ASSERT_EQ(activate_window(a, 0), a);
  // 0xC9 is the top-left corner of a double-line box in the PC character set, found here at the
  // window's own left and top.
  EXPECT_EQ(machine.char_at(10, 5), 0xC9);  // shown and drawn on first activation
  ASSERT_EQ(activate_window(b, 0), b);
  EXPECT_EQ(window_record(a)->state & STATE_ACTIVE, 0);
  // Both windows cover the same rectangle, so the second one's saved cells are the first one's
  // picture and it has to go first.
  destroy_window(b);
  destroy_window(a);
  EXPECT_EQ(machine.char_at(10, 5), ' ');  // the screen came back
}

// The reset puts the whole manager back to its start, so that one test's
// windows, active window and last title never reach the next.
TEST_F(TableTest, ResetEmptiesTheTableTheActiveWindowAndTheTitleLine) {
  const WindowHandle handle =
      create_window(make_template(11, 30, 5, 9, 0x0001, 0, 0, "AB", TITLE_ON_TOP));
  ASSERT_EQ(activate_window(handle, DRAW_TITLE), handle);
  // The title gains a space on each side. Checking it before the reset makes sure there is
  // something for the reset to clear.
  ASSERT_STREQ(title_line(), " AB ");
  reset_window_manager();
  EXPECT_EQ(window_record(handle), nullptr);
  EXPECT_EQ(active_window(), NO_WINDOW);
  EXPECT_STREQ(title_line(), "");
  // Handle 1 is given out again, so the entry is free for use and not merely hidden from lookup.
  EXPECT_EQ(create_window(make_template(11, 30, 5, 9)), 1);
}

}  // namespace
