/*
 * Runs whole menu sessions with simulated mouse, keyboard and time, from trackPopup to the
 * reported choice. A modal session blocks inside trackPopup, so its input is given beforehand as
 * script steps that run while the menu is open, and the chosen id is returned. A non-modal session
 * returns at once; the test then injects input, pumps messages and reads the choice from the
 * handler or, without one, from the WM_COMMAND ids the owner window recorded. An empty id means
 * the menu was dismissed. Many tests end by checking that the input hooks are gone, since hooks
 * left behind would affect later input.
 */
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "desk/window/message.h"
#include "desk/window/thread.h"
#include "libdispatch/src/dispatch.h"
#include "support/step_script.h"
#include "zrkmenu/common.h"

namespace zrkmenu {
namespace {

using desk::POINT;
using testing::MenuTest;
using testing::row;
using testing::separator;
namespace dt = desk::test;

using Script = pel::test::StepScript;

// The owner: an ordinary window that records the WM_COMMAND ids it gets.
std::vector<std::string>* g_commands = nullptr;
// The command's lParam points to the id as a C string. A null pointer is recorded as "<null>", so
// it cannot be mistaken for the empty id of a dismissal. Messages go on to the default handling in
// either case.
LRESULT ownerProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == desk::WM_COMMAND && g_commands)
    g_commands->push_back(l ? reinterpret_cast<const char*>(l) : "<null>");
  return desk::DefWindowProc(h, m, w, l);
}

class MenuTracking : public MenuTest {
 protected:
  void SetUp() override {
    MenuTest::SetUp();
    useFixedText();
    g_commands = &commands_;
    // A window class is registered once per process, but the fixture is set up again for each
    // test, so a static flag remembers it.
    static bool registered = false;
    if (!registered) {
      desk::WNDCLASSEX wc;
      wc.lpfnWndProc = &ownerProc;
      wc.lpszClassName = u"MenuTestOwner";
      desk::RegisterClassEx(&wc);
      registered = true;
    }
    // The owner covers 0,0 to 400,300. Clicks at 100,100 therefore hit it, while menus opened at
    // 500,400 do not overlap it.
    owner_ = desk::CreateWindowEx(0, u"MenuTestOwner", u"owner",
                                  desk::WS_OVERLAPPEDWINDOW | desk::WS_VISIBLE, 0, 0, 400, 300,
                                  nullptr, nullptr, nullptr, nullptr);
    desk::SetForegroundWindow(owner_);
    script_ = std::make_unique<Script>();
  }
  void TearDown() override {
    script_.reset();
    // The vector belongs to the fixture and dies with it, so the global pointer is cleared first;
    // a late WM_COMMAND then records nothing.
    g_commands = nullptr;
    MenuTest::TearDown();
  }
  // Rows r0..r(n-1), "abcd" each (60 by 40).
  std::shared_ptr<ZrkMenu> menu(int rows, bool submenu = false) {
    auto m = std::make_shared<ZrkMenu>(submenu);
    for (int i = 0; i < rows; ++i) m->appendItem(row("r" + std::to_string(i), "abcd"));
    return m;
  }
  // The screen point in the middle-left of a row of a shown menu.
  POINT at(const ZrkMenu& m, int index) {
    // itemRect is relative to the menu body, so the shadow margin is added to get from the
    // window's corner to the body. With the window at 494,394 and a shadow of 14, row 1 spans 40
    // to 80 and the point is 518,468.
    auto& mm = const_cast<ZrkMenu&>(m);
    const desk::RECT r = mm.itemRect(index);
    const int s = shadowSize();
    return POINT{m.x + s + 10, m.y + s + (r.top + r.bottom) / 2};
  }
  // The steps must be handed over before trackPopup, which does not return until the session ends.
  // TPM_RETURNCMD makes the session modal, and ms is the length of the opening animation, 0 by
  // default.
  std::string modal(ZrkMenu& m, std::vector<std::function<void()>> steps, int ms = 0) {
    script_->run(std::move(steps));
    std::string out;
    return m.trackPopup(out, 500, 400, owner_, TPM_RETURNCMD, ms);
  }
  // A menu that has never been shown has no window, so the handle is tested first.
  bool visible(const std::shared_ptr<ZrkMenu>& m) { return m->hwnd && desk::IsWindowVisible(m->hwnd); }

  HWND owner_ = nullptr;
  std::unique_ptr<Script> script_;
  std::vector<std::string> commands_;
};

TEST_F(MenuTracking, ModalClickChoosesTheRow) {
  auto m = menu(3);
  std::string result = modal(*m, {[&] { dt::click(at(*m, 1)); }});
  EXPECT_EQ(result, "r1");
  EXPECT_FALSE(visible(m));
  EXPECT_FALSE(hooksInstalled());
  EXPECT_EQ(m->lastChosenRow(), 1);
  EXPECT_EQ(m->lastChosenItem(), m->items[1]);
}

TEST_F(MenuTracking, ModalClickOutsideDismissesAndReachesTheOtherWindow) {
  auto m = menu(3);
  // Clearing the spy first makes sure the messages found below come from this click.
  dt::clearSpy();
  std::string result = modal(*m, {[&] { dt::click(POINT{100, 100}); }});
  EXPECT_EQ(result, "");
  EXPECT_FALSE(visible(m));
  EXPECT_FALSE(hooksInstalled());
  dt::pump();
  auto seen = dt::spyMessages(owner_, {desk::WM_LBUTTONDOWN, desk::WM_LBUTTONUP});
  // The click that dismisses the menu is not swallowed: the owner gets both the press and the
  // release.
  EXPECT_EQ(seen, (std::vector<UINT>{desk::WM_LBUTTONDOWN, desk::WM_LBUTTONUP}));
}

TEST_F(MenuTracking, NonModalReportsThroughTheHandlerOnce) {
  auto m = menu(3);
  std::vector<std::string> reports;
  m->setCommandHandler([&](const std::string& id) { reports.push_back(id); });
  std::string out = "stale";
  EXPECT_EQ(m->trackPopup(out, 500, 400, owner_, 0, 0), "");
  EXPECT_TRUE(visible(m));
  EXPECT_TRUE(hooksInstalled());
  dt::click(at(*m, 2));
  dt::pump();
  EXPECT_EQ(reports, (std::vector<std::string>{"r2"}));
  // The handler serves one session and is dropped after its report. The next trackPopup on the
  // same menu therefore goes to the owner instead.
  EXPECT_FALSE(m->commandHandler);
  EXPECT_FALSE(visible(m));
  EXPECT_FALSE(hooksInstalled());

  // Without a handler the owner gets WM_COMMAND with the id, also for a dismissal.
  m->trackPopup(out, 500, 400, owner_, 0, 0);
  dt::click(at(*m, 0));
  dt::pump();
  m->trackPopup(out, 500, 400, owner_, 0, 0);
  dt::click(POINT{100, 100});
  dt::pump();
  // The dismissal arrives as an empty string and not as "<null>", so the owner gets a valid
  // pointer even when nothing was chosen.
  EXPECT_EQ(commands_, (std::vector<std::string>{"r0", ""}));
  EXPECT_FALSE(hooksInstalled());
}

TEST_F(MenuTracking, SeparatorsDisabledRowsAndSubmenuRowsOnClick) {
  auto m = menu(2);
  m->appendItem(separator("sep"));
  m->items[0]->disabled = true;
  m->items[1]->submenu = menu(1, true);
  // The checks are separate steps after each click, so they look at the menu once the click step
  // has run. Had row 0 or 1 been chosen, the result would be r0 or r1 instead of the separator's
  // id.
  std::string result = modal(*m, {[&] { dt::click(at(*m, 0)); },  // disabled: nothing
                                  [&] { EXPECT_TRUE(visible(m)); },
                                  [&] { dt::click(at(*m, 1)); },  // submenu row: nothing
                                  [&] { EXPECT_TRUE(visible(m)); },
                                  [&] { dt::click(at(*m, 2)); }});
  EXPECT_EQ(result, "sep") << "a separator's id is chosen";
}

TEST_F(MenuTracking, KeyboardTable) {
  // r0, separator, r2 disabled, r3, r4: the selectable rows are 0, 3 and 4.
  auto build = [&] {
    auto m = menu(5);
    m->items[1]->separator = true;
    m->items[2]->disabled = true;
    return m;
  };
  using K = std::vector<int>;
  struct Case {
    const char* name;
    K keys;
    std::string expected;
  };
  const int D = desk::VK_DOWN, U = desk::VK_UP, E = desk::VK_RETURN;
  // With rows 0, 3 and 4 selectable, four times down visits 0, 3, 4 and 0 again, and four times up
  // visits 4, 3, 0 and 4. The last three cases highlight r0 first, so an empty result shows that
  // the key dismissed the menu and did not choose the row.
  const Case cases[] = {
      {"down from none", {D, E}, "r0"},
      {"up from none", {U, E}, "r4"},
      {"down skips", {D, D, E}, "r3"},
      {"down wraps", {D, D, D, D, E}, "r0"},
      {"up skips and wraps", {U, U, U, U, E}, "r4"},
      {"enter without a row", {E}, ""},
      {"escape", {D, desk::VK_ESCAPE}, ""},
      {"delete", {D, desk::VK_DELETE}, ""},
      {"windows key", {D, desk::VK_LWIN}, ""},
  };
  for (const Case& c : cases) {
    auto m = build();
    std::vector<std::function<void()>> steps;
    // Each key is a step of its own, captured by value because the loop variable is gone when the
    // step runs.
    for (int k : c.keys) steps.push_back([k] { dt::keyPress(k); });
    EXPECT_EQ(modal(*m, steps), c.expected) << c.name;
    EXPECT_FALSE(hooksInstalled()) << c.name;
  }
}

TEST_F(MenuTracking, AltThenAnotherKeyDismisses) {
  auto m = menu(2);
  // Down highlights r0 first, so Enter would choose it if the held Alt were not taken into
  // account.
  std::string result = modal(*m, {[] { dt::keyPress(desk::VK_DOWN); },
                                  [] { dt::key(desk::VK_LMENU, true); },
                                  [&] { EXPECT_TRUE(visible(m)) << "Alt alone does nothing"; },
                                  [] { dt::keyPress(desk::VK_RETURN); }});
  // The modal session ended with Alt still down, so it is released here to keep the key state from
  // leaking into later input.
  dt::key(desk::VK_LMENU, false);
  EXPECT_EQ(result, "");
}

TEST_F(MenuTracking, SubmenusByKeyboardAfterTheDelay) {
  auto m = menu(2);
  auto sub = menu(2, true);
  m->items[1]->submenu = sub;
  // The first Right starts a 300 ms wait: nothing is open after 299, and one more opens the
  // submenu. Left closes it without ending the session. Enter on a row with a submenu chooses
  // nothing and opens it again after the same wait.
  std::string result = modal(
      *m, {[] { dt::keyPress(desk::VK_DOWN); }, [] { dt::keyPress(desk::VK_DOWN); },
           [] { dt::keyPress(desk::VK_RIGHT); }, [] { dt::advance(299); },
           [&] { EXPECT_FALSE(visible(sub)) << "not before 300 ms"; }, [] { dt::advance(1); },
           [&] { EXPECT_TRUE(visible(sub)); },
           [] { dt::keyPress(desk::VK_LEFT); },  // goes to the submenu: it closes
           [&] { EXPECT_FALSE(visible(sub)); }, [] { dt::keyPress(desk::VK_RETURN); },
           [] { dt::advance(300); }, [&] { EXPECT_TRUE(visible(sub)); },
           [] { dt::keyPress(desk::VK_DOWN); }, [] { dt::keyPress(desk::VK_DOWN); },
           [] { dt::keyPress(desk::VK_RETURN); }});
  EXPECT_EQ(result, "r1") << "the submenu's second row";
  EXPECT_FALSE(visible(sub));
  // Both menus have a row with the id "r1", so the id alone cannot tell them apart; the chosen
  // menu shows that the submenu's row was taken.
  EXPECT_EQ(m->lastChosenMenu(), sub.get());
  EXPECT_EQ(m->lastChosenRow(), 1);
}

TEST_F(MenuTracking, ShortHoverOpensNothingAndTwoLevelsChoose) {
  auto m = menu(3);
  auto sub = menu(2, true);
  auto subsub = menu(3, true);
  m->items[1]->submenu = sub;
  sub->items[0]->submenu = subsub;
  subsub->items[2]->id = "deep";
  // Row 1 is hovered for 200 ms and then left for another 200. The total of 400 is past the 300 ms
  // delay, so the submenu would be open if leaving the row did not cancel the wait. Later each
  // level gets its full 300 ms before the pointer moves on.
  std::string result = modal(
      *m, {[&] { dt::mouseMove(at(*m, 1)); }, [] { dt::advance(200); },
           [&] { dt::mouseMove(at(*m, 2)); }, [] { dt::advance(200); },
           [&] { EXPECT_FALSE(visible(sub)) << "a short hover"; },
           [&] { dt::mouseMove(at(*m, 1)); }, [] { dt::advance(300); },
           [&] { ASSERT_TRUE(visible(sub)); dt::mouseMove(at(*sub, 0)); },
           [] { dt::advance(300); },
           [&] { ASSERT_TRUE(visible(subsub)); dt::click(at(*subsub, 2)); }});
  EXPECT_EQ(result, "deep");
  EXPECT_FALSE(visible(sub));
  EXPECT_FALSE(visible(subsub));
}

TEST_F(MenuTracking, ScrollingByWheelArrowsAndKeys) {
  auto m = menu(40);
  m->items[1]->separator = true;
  desk::InputEvent wheel;
  wheel.kind = desk::InputEvent::Kind::Wheel;
  std::vector<int> seen;
  std::string result = modal(
      *m, {[&] {
             ASSERT_TRUE(m->scrolling);
             // The event is kept outside the steps, so the later wheel step reuses this point and
             // changes just the direction.
             wheel.pt = at(*m, 5);
             wheel.wheelDelta = -120;
             desk::injectInput(wheel);
           },
           [&] { seen.push_back(m->firstVisible); },  // 0 -> 2: the separator is skipped
           [&] {
             wheel.wheelDelta = 120;
             desk::injectInput(wheel);
           },
           [&] { seen.push_back(m->firstVisible); },  // back to 0
           [&] {
             // The arrow's rectangle is relative to the body, so the shadow of 14 is added, then
             // 10 and 5 to land inside it.
             const desk::RECT down = m->downArrowRect();
             dt::click(POINT{m->x + 14 + 10, m->y + 14 + down.top + 5});
           },
           [&] { seen.push_back(m->firstVisible); },
           [&] { EXPECT_TRUE(visible(m)) << "a click on an arrow chooses nothing"; },
           [] { dt::keyPress(desk::VK_UP); },  // from nothing: the last row, scrolled to the end
           [&] {
             seen.push_back(m->hoverIndex);
             seen.push_back(m->firstVisible);
           },
           [] { dt::keyPress(desk::VK_DOWN); },  // wraps to the first row
           [&] { seen.push_back(m->firstVisible); },
           [&] {
             // Down through the rows until the view moves.
             for (int i = 0; i < 24; ++i) dt::keyPress(desk::VK_DOWN);
           },
           [&] {
             seen.push_back(m->hoverIndex);
             seen.push_back(m->firstVisible);
           },
           [] { dt::keyPress(desk::VK_RETURN); }});
  // 1016 visible: the rows that fit under the up arrow at the end are 16..39 (24 * 40 + 20 + 24).
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0], 2);
  EXPECT_EQ(seen[1], 0);
  EXPECT_EQ(seen[2], 2);
  EXPECT_EQ(seen[3], 39);
  // The loose bound shows that the view went to the end, without fixing the exact first row.
  EXPECT_GT(seen[4], 10);
  EXPECT_EQ(seen[5], 0);
  EXPECT_EQ(seen[6], 25);
  EXPECT_GE(seen[7], 1) << "moving past the last visible row scrolls";
  EXPECT_EQ(result, "r25");
}

TEST_F(MenuTracking, GeometryOfAScrolledMenu) {
  auto m = menu(10);
  m->items[3]->separator = true;  // 20 high
  // Measuring comes first because it sets the height. The scroll state is then written by hand,
  // which lets the geometry be checked without a window.
  m->measure();
  m->scrolling = true;
  m->height = 200;
  m->firstVisible = 2;
  EXPECT_EQ(m->upArrowRect().bottom, 24);
  EXPECT_EQ(m->itemRect(2).top, 24);
  // Rows are stacked from the first visible one, below the up arrow of 24: row 2 is 24 to 64, row
  // 3 is 64 to 84 and row 4 is 84 to 124. Rows above it continue upwards, so row 1 starts at -16.
  EXPECT_EQ(m->itemRect(3).bottom, 24 + 40 + 20);
  EXPECT_EQ(m->itemRect(1).top, 24 - 40) << "a row above the first visible one";
  // The last row is 9, so index 10 is out of range and gives an empty bottom of 0.
  EXPECT_EQ(m->itemRect(10).bottom, 0);
  EXPECT_EQ(m->hitTest(10, 30, false), 2);
  EXPECT_EQ(m->hitTest(10, 64, false), 2) << "the line between rows belongs to the upper";
  EXPECT_EQ(m->hitTest(0, 30, false), -1);
  m->items[4]->disabled = true;
  // y = 100 falls into row 4, which is now disabled. It counts as no row unless the last argument
  // asks for disabled rows too.
  EXPECT_EQ(m->hitTest(10, 100, false), -1);
  EXPECT_EQ(m->hitTest(10, 100, true), 4);
  // Rows 2..5 take 24 + 40 + 20 + 40 + 40 = 164 and row 6 passes 200 - 24.
  EXPECT_EQ(m->downArrowRect().top, 176);
  // Both calls return true because the view moved. Going up from 2 lands on 1, and going down
  // twice gives 2 and then 4.
  EXPECT_TRUE(m->scrollUp());
  EXPECT_EQ(m->firstVisible, 1);
  EXPECT_TRUE(m->scrollDown());
  EXPECT_EQ(m->firstVisible, 2);
  EXPECT_TRUE(m->scrollDown());
  EXPECT_EQ(m->firstVisible, 4) << "the separator row is skipped";
}

TEST_F(MenuTracking, AcceleratorsModalReachSubmenuRows) {
  auto m = menu(2);
  auto sub = menu(2, true);
  m->items[1]->submenu = sub;
  sub->items[1]->accelerator =
      std::make_shared<desk::ACCEL>(desk::ACCEL{desk::FVIRTKEY | desk::FCONTROL, 'S', 0});
  // The submenu is never opened: its accelerator is found through the parent's row while just the
  // parent is showing.
  std::string result = modal(*m, {[] { dt::key(desk::VK_CONTROL, true); },
                                  [] { dt::keyPress('S'); }});
  dt::key(desk::VK_CONTROL, false);
  EXPECT_EQ(result, "r1");
  EXPECT_EQ(m->lastChosenMenu(), sub.get());
  // The only accelerator in the whole tree gets the command number 1001, which leads back to the
  // row's id.
  EXPECT_EQ(m->acceleratorCommands.at(1001), "r1");
}

TEST_F(MenuTracking, AcceleratorsNonModalNeedAlt) {
  auto m = menu(2);
  m->items[0]->accelerator =
      std::make_shared<desk::ACCEL>(desk::ACCEL{desk::FVIRTKEY | desk::FCONTROL, 'S', 0});
  m->items[1]->accelerator =
      std::make_shared<desk::ACCEL>(desk::ACCEL{desk::FVIRTKEY | desk::FALT, 'T', 0});
  std::vector<std::string> reports;
  m->setCommandHandler([&](const std::string& id) { reports.push_back(id); });
  std::string out;
  m->trackPopup(out, 500, 400, owner_, 0, 0);
  dt::key(desk::VK_CONTROL, true);
  // Ctrl+S matches row 0, so a translation here would report r0. In a modal session the same kind
  // of shortcut works without Alt.
  dt::keyPress('S');
  dt::key(desk::VK_CONTROL, false);
  dt::pump();
  EXPECT_TRUE(reports.empty()) << "no Alt: not translated";
  dt::key(desk::VK_MENU, true);
  dt::keyPress('T');
  dt::pump();  // while Alt is still down
  dt::key(desk::VK_MENU, false);
  EXPECT_EQ(reports, (std::vector<std::string>{"r1"}));
  EXPECT_FALSE(hooksInstalled());
}

// ---- one tracking at a time, nothing left hanging ----

TEST_F(MenuTracking, ANewTrackingDismissesTheActiveOne) {
  auto first = menu(2), second = menu(2);
  std::vector<std::string> reports;
  first->setCommandHandler([&](const std::string& id) { reports.push_back("first:" + id); });
  std::string out;
  first->trackPopup(out, 500, 400, owner_, 0, 0);
  second->trackPopup(out, 700, 400, owner_, 0, 0);
  // The first menu's dismissal goes to its own handler. The second has no handler, so its choice
  // reaches the owner, and the owner's list must hold that one id.
  EXPECT_EQ(reports, (std::vector<std::string>{"first:"}));
  EXPECT_FALSE(visible(first));
  EXPECT_TRUE(visible(second));
  // The earlier menu's window no longer reacts as the tracked one.
  dt::click(at(*second, 0));
  dt::pump();
  EXPECT_EQ(commands_, (std::vector<std::string>{"r0"}));
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(MenuTracking, ANewTrackingFromInsideAModalOneEndsIt) {
  auto first = menu(2), second = menu(2);
  std::vector<std::string> reports;
  second->setCommandHandler([&](const std::string& id) { reports.push_back(id); });
  // The inner call is non-modal and returns at once. It takes over the tracking, so the outer loop
  // has to end, while the hooks stay in place for the second menu.
  std::string result = modal(*first, {[&] {
    std::string out;
    second->trackPopup(out, 700, 400, owner_, 0, 0);
  }});
  EXPECT_EQ(result, "") << "the modal loop returned a dismissal";
  EXPECT_FALSE(visible(first));
  EXPECT_TRUE(visible(second));
  EXPECT_TRUE(hooksInstalled());
  dt::click(at(*second, 1));
  dt::pump();
  EXPECT_EQ(reports, (std::vector<std::string>{"r1"}));
  EXPECT_FALSE(hooksInstalled());
}

TEST_F(MenuTracking, TrackingAMenuWhoseModalLoopRunsIsADismissal) {
  auto m = menu(2);
  std::string inner = "unset";
  std::string result = modal(*m, {[&] {
                                    std::string out;
                                    // The menu is already being tracked by the loop running this
                                    // step, so the inner call answers with a dismissal at once and
                                    // leaves that loop alone.
                                    inner = m->trackPopup(out, 500, 400, owner_, TPM_RETURNCMD, 0);
                                  },
                                  [&] { EXPECT_TRUE(visible(m)); },
                                  [&] { dt::click(at(*m, 1)); }});
  EXPECT_EQ(inner, "");
  EXPECT_EQ(result, "r1") << "the running tracking goes on";
}

TEST_F(MenuTracking, NonModalReleaseOutsideTheRowsDismisses) {
  auto m = menu(2);
  std::vector<std::string> reports;
  m->setCommandHandler([&](const std::string& id) { reports.push_back(id); });
  std::string out;
  m->trackPopup(out, 500, 400, owner_, 0, 0);
  // Inside the window, in the shadow margin: no row.
  dt::click(POINT{m->x + 3, m->y + 3});
  dt::pump();
  EXPECT_EQ(reports, (std::vector<std::string>{""}));
  EXPECT_FALSE(visible(m));
  EXPECT_FALSE(hooksInstalled());
}

TEST_F(MenuTracking, QuitEndsAModalTrackingAndIsPostedAgain) {
  auto m = menu(2);
  std::string result = modal(*m, {[] { desk::PostQuitMessage(3); }});
  EXPECT_EQ(result, "");
  EXPECT_FALSE(hooksInstalled());
  EXPECT_FALSE(visible(m));
  desk::MSG msg;
  // The modal loop has taken the quit message, so it must post it again with its exit code of 3,
  // or the program's outer loop would never end. Removing it here keeps it from reaching later
  // tests.
  ASSERT_TRUE(desk::PeekMessage(&msg, nullptr, desk::WM_QUIT, desk::WM_QUIT, desk::PM_REMOVE));
  EXPECT_EQ(msg.wParam, 3u);
}

TEST_F(MenuTracking, AChoiceDuringTheAnimationReleasesItsTimer) {
  auto m = menu(2);
  // No virtual time passes before Enter, so the 100 ms opening animation is still at its start
  // when the row is chosen. Closing must then stop the timer and drop the kept frame.
  std::string result = modal(*m, {[] { dt::keyPress(desk::VK_DOWN); },
                                  [] { dt::keyPress(desk::VK_RETURN); }},
                             100);
  EXPECT_EQ(result, "r0");
  auto snap = dt::snapshot(m->hwnd);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->timers.empty());
  EXPECT_FALSE(m->hasAnimationFrame());
  EXPECT_FALSE(hooksInstalled());
}

TEST_F(MenuTracking, ASubmenuThatCannotBeShownStaysClosed) {
  auto m = menu(2);
  auto broken = menu(1, true);
  // The icon size on a checked row makes the frame too large to show. The failure must stay with
  // the submenu: the parent remains usable, and Down then Enter still choose r1.
  broken->setIconSize(40000);
  broken->items[0]->checkMark = 1;
  m->items[0]->submenu = broken;
  std::string result = modal(*m, {[] { dt::keyPress(desk::VK_DOWN); },
                                  [] { dt::keyPress(desk::VK_RIGHT); }, [] { dt::advance(300); },
                                  [&] {
                                    EXPECT_EQ(m->openSubmenu, nullptr);
                                    EXPECT_FALSE(visible(broken));
                                  },
                                  [] { dt::keyPress(desk::VK_DOWN); },
                                  [] { dt::keyPress(desk::VK_RETURN); }});
  EXPECT_EQ(result, "r1");
}

TEST_F(MenuTracking, RowsAreReportedEvenWhenIdsAreShared) {
  auto m = menu(3);
  // With equal ids the returned string cannot tell which row was clicked, so the row number has
  // to. A dismissal sets it back to -1, so the 2 of the previous session is not left over.
  for (auto& item : m->items) item->id = "same";
  EXPECT_EQ(modal(*m, {[&] { dt::click(at(*m, 2)); }}), "same");
  EXPECT_EQ(m->lastChosenRow(), 2);
  EXPECT_EQ(modal(*m, {[] { dt::keyPress(desk::VK_ESCAPE); }}), "");
  EXPECT_EQ(m->lastChosenRow(), -1);
}

TEST_F(MenuTracking, MainQueueWorkRunsWhileAModalMenuIsOpen) {
  dispatch_init();
  auto m = menu(2);
  std::atomic<bool> ran{false};
  std::thread worker;
  std::string result = modal(*m, {[&] {
                                    // dispatch_sync holds the worker until the main thread has run
                                    // the block, and the main thread is inside the menu's loop, so
                                    // that loop has to serve the main queue.
                                    worker = std::thread([&] {
                                      dispatch_sync(dispatch_get_main_queue(),
                                                    [&] { ran = true; });
                                    });
                                  },
                                  [&] { EXPECT_TRUE(dt::pumpUntil([&] { return ran.load(); })); },
                                  [] { dt::keyPress(desk::VK_ESCAPE); }});
  // Joining waits until the session is over. Joining inside the first step would lock up: the main
  // thread would wait for the worker, which waits for the main thread.
  worker.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace zrkmenu
