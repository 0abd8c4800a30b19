// The window procedure as one table over the three kinds of window (with a title bar, without
// one, without one and with round corners): message and parameters in, result, page events with
// their payloads, attribute scripts, notifications and layer state out. Each row gets a fresh
// 800x600 window at (100,100). Then an animation replaced from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/testing/test.h"
#include "desk/testing/test_services.h"
#include "desk/window/gdi.h"
#include "desk/window/thread.h"
#include "desk/window/window.h"
#include "vesk/tnotification.h"
#include "vesk/tnumber.h"
#include "zrkwebview/util/timers.h"
#include "zrkwebview/window/win-window.h"
#include "zrkwebview/window/window_fixture.h"

namespace {

using nlohmann::json;
using pel::test::ChangeThreads;
using pel::test::Page;
using pel::test::WindowProcedureTest;
using pel::test::dword;

// Runs fake native windows of three kinds through messages, mouse input and animations in virtual
// time and compares what comes out with written expectations. In the table test a row's `act`
// works on a new window from `openKind` and returns JSON, which the loop compares with the text
// chosen for that kind. `seen` drains the page's records, so where an `act` calls it decides which
// events count for which step. The two other tests open their windows the same way but check
// rectangles, mouse capture and threads directly; what they leave open is destroyed by the
// fixture's TearDown.
enum Kind { kTitled = 0, kBare = 1, kRounded = 2 };
const char* const kKindNames[] = {"title bar", "no title bar", "rounded"};

// The theme row writes `AppsUseLightTheme` under this key in the in-memory registry: 0 makes the
// page hear "dark", 1 puts the light theme back.
const char kThemeKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

class WindowKindsTest : public WindowProcedureTest {
 protected:
  // The three kinds differ in two options only: `hiddenTitle` is set for both kinds without title
  // bar, and `cornerRadius` for the rounded one alone. Position and size stay equal, so that one
  // set of coordinates fits every kind.
  Page openKind(Kind kind, const std::string& label) {
    zrk::WindowOptions options;
    options.hiddenTitle = kind != kTitled;
    if (kind == kRounded) options.cornerRadius = 12;
    options.x = 100;
    options.y = 100;
    options.width = 800;
    options.height = 600;
    Page page;
    page.window = make(label, options);
    page.hwnd = page.window->nativeHandle();
    page.view = std::dynamic_pointer_cast<pel::test::FakeWebview>(page.window->findWebview("main_webview"));
    // Drops the scripts recorded while the window was made, so a row sees only what it causes
    // itself.
    page.view->clearRecords();
    // No listener may be added before this return: Page's destructor unlistens the ids it holds,
    // so if the page were copied here, the dying original would end the listeners of the returned
    // one.
    return page;
  }
};

// What the pages saw since the last look: the events delivered and the other scripts.
json seen(Page& page) {
  std::vector<std::string> scripts;
  // Reading clears the view's records, so a second call gives only what came after the first.
  // Without events both lists become `[]`, not null, which is how the expectations write them.
  const std::vector<json> events = page.events(&scripts);
  return {{"events", events}, {"scripts", scripts}};
}

// The "wm_command" notifications posted while `send` runs, as [command, from this window].
json commandsPosted(Page& page, const std::function<void()>& send) {
  json commands = json::array();
  // The handler refers to `commands` and `page` by reference, so it has to be removed before this
  // function returns. Nothing is pumped here: a notification counts only if it arrives before
  // `send` is done, unless `send` pumps itself.
  auto handler = std::make_shared<Vesk::TNotificationCenter::Handler>(
      [&](const std::shared_ptr<Vesk::TNotification>& n) {
        auto number = std::dynamic_pointer_cast<Vesk::TNumber>(n->userInfo()->objectForKey("command"));
        commands.push_back({number->unsignedShortValue(), n->userInfo()->objectForKey("window") == page.window});
      });
  Vesk::TNotificationCenter::defaultCenter()->addObserver("wm_command", handler, nullptr);
  send();
  Vesk::TNotificationCenter::defaultCenter()->removeObserver("wm_command", handler, nullptr);
  return commands;
}

// WM_NCHITTEST takes screen coordinates, not client ones: with the window at (100,100), its top
// left pixel is (100,100) and its bottom right one (899,699).
desk::LRESULT hitTest(Page& page, int x, int y) {
  return desk::SendMessage(page.hwnd, desk::WM_NCHITTEST, 0, desk::MAKELPARAM(x, y));
}

// The text travels as a bare pointer in lParam; null stands for an alert without text, which leads
// to the default event.
desk::LRESULT alertAlternate(Page& page, const char* text) {
  return desk::SendMessage(page.hwnd, zrk::wmAlertAlternate(), 0, reinterpret_cast<desk::LPARAM>(text));
}

// The expectations come in the order bare, titled, rounded, which is not the order of Kind. A row
// that differs only for the rounded window therefore passes an explicit nullptr for `titled`, as
// the background row does.
struct Row {
  const char* name;
  std::vector<const char*> listen;  // events the page listens for on its window
  // Runs after the listeners are registered and may destroy the window; the loop checks for that
  // before it cleans up.
  std::function<json(Page&)> act;
  // What `act` gives for each kind; null: as for the window without title bar.
  const char* bare;
  const char* titled = nullptr;
  const char* rounded = nullptr;
};

TEST_F(WindowKindsTest, MessageTable) {
  // SetUp runs once for the whole table, not once per row. A row that changes shared state, such
  // as the monitor's DPI or the registry, must put it back itself, or the windows made after it
  // start from the changed state.
  const std::vector<Row> rows = {
      {"command id 0 posts nothing, id 12 posts it with the window; both reach the default",
       {},
       [](Page& p) {
         json results = json::array();
         json posted = commandsPosted(p, [&] {
           results.push_back(desk::SendMessage(p.hwnd, desk::WM_COMMAND, 0, 0));
           results.push_back(desk::SendMessage(p.hwnd, desk::WM_COMMAND, 12, 0));
           results.push_back(desk::SendMessage(p.hwnd, zrk::wmBroadcastCommand(), 7, 0));
         });
         return json{{"results", results}, {"posted", posted}};
       },
       R"({"results": [0, 0, 0], "posted": [[12, true], [7, true]]})"},
      {"alert alternate: a zrk:// text is the event, other text only logged, none the default event",
       {"zrk://custom-x", "zrk://alert-alternate-clicked"},
       [](Page& p) {
         // Braced lists are evaluated from left to right, so the three alerts go out in this
         // order. Two events come of them: the first text names its own, "open-file" gives none,
         // and null gives the default.
         json results = {alertAlternate(p, "zrk://custom-x"), alertAlternate(p, "open-file"),
                         alertAlternate(p, nullptr)};
         return json{{"results", results}, {"seen", seen(p)}};
       },
       R"({"results": [0, 0, 0], "seen": {"events": [{"event": "zrk://custom-x", "payload": null},
           {"event": "zrk://alert-alternate-clicked", "payload": null}], "scripts": []}})"},
      {"alert alternate without a listener sends nothing",
       {},
       [](Page& p) {
         alertAlternate(p, nullptr);
         alertAlternate(p, "zrk://custom-x");
         return seen(p);
       },
       R"({"events": [], "scripts": []})"},
      {"WM_CLOSE with a will-close listener: the event, the window stays",
       {"zrk://will-close"},
       [](Page& p) {
         const desk::LRESULT result = desk::SendMessage(p.hwnd, desk::WM_CLOSE, 0, 0);
         // Twice the 100 ms after which a close without listener destroys the window, so a
         // destruction that was merely delayed would show here as well.
         desk::test::advance(200);
         return json{{"result", result}, {"alive", desk::IsWindow(p.hwnd) != 0}, {"seen", seen(p)}};
       },
       R"({"result": 0, "alive": true, "seen": {"events": [{"event": "zrk://will-close", "payload": null}],
           "scripts": []}})"},
      {"WM_CLOSE without listener: destroyed 100 ms later, its requests cancelled first",
       {},
       [](Page& p) {
         const desk::LRESULT result = desk::SendMessage(p.hwnd, desk::WM_CLOSE, 0, 0);
         // Stops one millisecond short of the delay: the window must still exist with no request
         // cancelled. The single millisecond below then brings both the cancelling and the
         // destruction.
         desk::test::advance(99);
         const bool at99 = desk::IsWindow(p.hwnd) != 0;
         const int cancelledAt99 = p.view->cancelAllCount();
         desk::test::advance(1);
         // The counts can still be read after the window is gone because the page holds its own
         // shared pointer to the fake webview.
         return json{{"result", result}, {"alive at 99", at99}, {"cancelled at 99", cancelledAt99},
                     {"alive at 100", desk::IsWindow(p.hwnd) != 0},
                     {"cancelled", p.view->cancelAllCount()}, {"closed", p.view->closeCount()}};
       },
       R"({"result": 0, "alive at 99": true, "cancelled at 99": 0, "alive at 100": false,
           "cancelled": 1, "closed": 1})"},
      {"WM_CLOSE twice within 100 ms: destroyed at the second",
       {},
       [](Page& p) {
         desk::SendMessage(p.hwnd, desk::WM_CLOSE, 0, 0);
         desk::test::advance(50);
         const bool before = desk::IsWindow(p.hwnd) != 0;
         // Only 50 of the 100 ms have passed, so the timer of the first close cannot be what
         // destroys the window; the second message does it at once.
         desk::SendMessage(p.hwnd, desk::WM_CLOSE, 0, 0);
         return json{{"alive before", before}, {"alive after", desk::IsWindow(p.hwnd) != 0}};
       },
       R"({"alive before": true, "alive after": false})"},
      {"forced close: no question to the page",
       {"zrk://will-close"},
       [](Page& p) {
         // The page listens for the will-close event, so a question asked by `destroy` would turn
         // up in the events.
         p.window->destroy();
         return json{{"alive", desk::IsWindow(p.hwnd) != 0}, {"events", seen(p)["events"]}};
       },
       R"({"alive": false, "events": []})"},
      {"hit tests at the corners, an edge and inside",
       {},
       [](Page& p) {
         // The points probe both sides of the 8-pixel border. With the window spanning 100 to 900
         // and 100 to 700, x 107 is still left (10), x 892 already right (11) and y 692 already
         // bottom (15), while y 108 is the first row inside: client (1) without a title bar,
         // caption (2) with one.
         return json{hitTest(p, 100, 100), hitTest(p, 500, 104), hitTest(p, 899, 699),
                     hitTest(p, 500, 400), hitTest(p, 899, 100), hitTest(p, 100, 699),
                     hitTest(p, 107, 400), hitTest(p, 892, 400), hitTest(p, 500, 692),
                     hitTest(p, 500, 108)};
       },
       // Without title bar 8-pixel borders on every side, whatever the insets.
       "[13, 12, 17, 1, 14, 16, 10, 11, 15, 1]",
       // With one the system decides: below its thin frame lies the caption.
       "[13, 12, 17, 1, 14, 16, 10, 11, 15, 2]"},
      {"minimum size {0, 300}: the system's minimum width, 300 high; no maximum",
       {},
       [](Page& p) {
         p.window->setMinSize({0, 300});
         // Starts zeroed, so a value that matches the system's metrics must have been filled in
         // while the message was handled.
         desk::MINMAXINFO info{};
         desk::SendMessage(p.hwnd, desk::WM_GETMINMAXINFO, 0, reinterpret_cast<desk::LPARAM>(&info));
         return json{info.ptMinTrackSize.x == desk::GetSystemMetrics(desk::SM_CXMINTRACK),
                     info.ptMinTrackSize.y,
                     info.ptMaxTrackSize.x == desk::GetSystemMetrics(desk::SM_CXMAXTRACK),
                     info.ptMaxTrackSize.y == desk::GetSystemMetrics(desk::SM_CYMAXTRACK)};
       },
       "[true, 300, true, true]"},
      {"maximize then restore: state scripts and the size announced",
       {"zrk://resize"},
       [](Page& p) {
         // The sizes follow from the frame: without a title bar the maximized client is 1936 wide,
         // 8 pixels beyond the 1920 on either side. With one, the frame takes 16 from the width
         // and 39 from the height, so 800x600 leaves 784x561 and 1936x1056 leaves 1920x1017.
         p.window->setMaximized(true);
         desk::test::pump();
         json maximized = seen(p);
         p.window->setMaximized(false);
         desk::test::pump();
         return json{{"maximized", maximized}, {"restored", seen(p)}};
       },
       // The maximized client reaches over the work area's edges by the frame, as the system's
       // does; the rounded window's widened client is announced without its edges.
       R"j({"maximized": {"events": [{"event": "zrk://resize", "payload": {"width": 1936.0, "height": 1056.0}}],
                         "scripts": ["_$updatePageAttribute('state', 'maximized')"]},
           "restored": {"events": [{"event": "zrk://resize", "payload": {"width": 800.0, "height": 600.0}}],
                        "scripts": ["_$updatePageAttribute('state', null)"]}})j",
       // With a title bar the client lies inside the system's frame.
       R"j({"maximized": {"events": [{"event": "zrk://resize", "payload": {"width": 1920.0, "height": 1017.0}}],
                         "scripts": ["_$updatePageAttribute('state', 'maximized')"]},
           "restored": {"events": [{"event": "zrk://resize", "payload": {"width": 784.0, "height": 561.0}}],
                        "scripts": ["_$updatePageAttribute('state', null)"]}})j"},
      {"a move to x -100 is announced with the negative x",
       {"zrk://move"},
       [](Page& p) {
         desk::test::pump();  // the creation's own announcements
         p.events();
         // From (-100,50) the titled client lies 8 to the right and 31 down, at (-92,81), and the
         // rounded one 2 up and left, at (-102,48). The x must survive as a signed number in each
         // case.
         p.window->setPosition({-100, 50});
         desk::SendMessage(p.hwnd, desk::WM_EXITSIZEMOVE, 0, 0);
         return seen(p);
       },
       R"({"events": [{"event": "zrk://move", "payload": {"x": -100.0, "y": 50.0}}], "scripts": []})",
       // The position announced is the client area's, inside the system's frame.
       R"({"events": [{"event": "zrk://move", "payload": {"x": -92.0, "y": 81.0}}], "scripts": []})",
       // The rounded window's client starts outside the window by the edges.
       R"({"events": [{"event": "zrk://move", "payload": {"x": -102.0, "y": 48.0}}], "scripts": []})"},
      {"DPI 144: scale 1.5 with the monitor's size, the suggested rectangle applied",
       {"zrk://scale-changed"},
       [](Page& p) {
         // 144 / 96 gives 1.5, so the 800x600 window grows to 1200x900 and, with its corner kept
         // at (100,100), ends at (1300,1000). The monitor's size in the event stays in physical
         // pixels, 1920x1080.
         desk::test::setMonitorDpi(desk::test::monitors()[0], 144);
         desk::test::pump();
         desk::RECT r{};
         desk::GetWindowRect(p.hwnd, &r);
         json out = {{"seen", seen(p)}, {"rect", {r.left, r.top, r.right, r.bottom}}};
         // Put back only after `out` has taken the events and the rectangle, so the change back to
         // 96 does not appear in the result.
         desk::test::setMonitorDpi(desk::test::monitors()[0], 96);
         desk::test::pump();
         return out;
       },
       R"({"seen": {"events": [{"event": "zrk://scale-changed", "payload": {"scaleFactor": 1.5,
           "size": {"type": "Physical", "width": 1920, "height": 1080}}}], "scripts": []},
           "rect": [100, 100, 1300, 1000]})"},
      {"theme: unchanged says nothing, another area says nothing, a change is announced once",
       {"zrk://theme-changed"},
       [](Page& p) {
         desk::test::settingChange();
         desk::test::pump();
         json unchanged = seen(p)["events"];
         // The dark value is stored before the two near-miss area names are sent. An area match
         // that ignored case or accepted a longer name would thus announce "dark" too early and
         // fail the row.
         desk::test::seedRegistryValue(kThemeKey, "AppsUseLightTheme", desk::REG_DWORD, dword(0));
         desk::test::settingChange(u"ImmersiveColorSetX");
         desk::test::settingChange(u"immersivecolorset");
         desk::test::pump();
         json otherArea = seen(p)["events"];
         // Sent twice on purpose: the first message finds the theme changed, the second finds it
         // already known, and one event is left.
         desk::test::settingChange();
         desk::test::settingChange();
         desk::test::pump();
         json changed = seen(p)["events"];
         desk::test::seedRegistryValue(kThemeKey, "AppsUseLightTheme", desk::REG_DWORD, dword(1));
         return json{unchanged, otherArea, changed};
       },
       R"([[], [], [{"event": "zrk://theme-changed", "payload": "dark"}]])"},
      {"non-client mouse: hit codes, signed points and buttons",
       {"zrk://nc-mousedown", "zrk://nc-mouseup"},
       [](Page& p) {
         // MAKELPARAM packs each coordinate into 16 bits, so -5 travels as 65531 and must be read
         // back as a signed value. The messages also cover both buttons and four hit areas:
         // caption gives 1, client 2, border 3 and the top edge 99.
         desk::SendMessage(p.hwnd, desk::WM_NCLBUTTONUP, desk::HTCAPTION, desk::MAKELPARAM(-5, 20));
         desk::SendMessage(p.hwnd, desk::WM_NCRBUTTONDOWN, desk::HTBORDER, desk::MAKELPARAM(30, -40));
         desk::SendMessage(p.hwnd, desk::WM_NCLBUTTONDOWN, desk::HTCLIENT, desk::MAKELPARAM(1, 2));
         desk::SendMessage(p.hwnd, desk::WM_NCRBUTTONUP, desk::HTTOP, desk::MAKELPARAM(3, 4));
         return seen(p)["events"];
       },
       R"([{"event": "zrk://nc-mouseup", "payload": {"hit": 1, "pos": {"x": -5, "y": 20}, "button": 1}},
           {"event": "zrk://nc-mousedown", "payload": {"hit": 3, "pos": {"x": 30, "y": -40}, "button": 2}},
           {"event": "zrk://nc-mousedown", "payload": {"hit": 2, "pos": {"x": 1, "y": 2}, "button": 1}},
           {"event": "zrk://nc-mouseup", "payload": {"hit": 99, "pos": {"x": 3, "y": 4}, "button": 2}}])"},
      {"activation: blur and focus with the inactive attribute",
       {"zrk://focus", "zrk://blur"},
       [](Page& p) {
         desk::SendMessage(p.hwnd, desk::WM_NCACTIVATE, 0, 0);
         desk::SendMessage(p.hwnd, desk::WM_NCACTIVATE, 1, 0);
         return seen(p);
       },
       R"({"events": [{"event": "zrk://blur", "payload": null}, {"event": "zrk://focus", "payload": null}],
           "scripts": ["_$updatePageAttribute('inactive','');", "_$updatePageAttribute('inactive',null);"]})"},
      {"the frame: inner size and position, region, frame margins",
       {},
       [](Page& p) {
         // The bare client of 794x595 at (3,2) leaves 3 pixels left, right and below and 2 above.
         // The rounded one is 4 larger in both directions, 2 for each side.
         const zrk::FloatSize inner = p.window->innerSize();
         const zrk::FloatPoint at = p.window->innerPosition();
         const auto region = desk::test::windowRegion(p.hwnd);
         // Stays null when the window has no region, which is what the bare and titled
         // expectations ask for.
         json shape = nullptr;
         if (region) {
           shape = {region->rect.left, region->rect.top, region->rect.right, region->rect.bottom,
                    region->ellipseWidth, region->ellipseHeight};
         }
         return json{{"inner", {inner.width, inner.height, at.x, at.y}},
                     {"region", shape},
                     {"margins", desk::test::windowAttributes(p.hwnd).frameMargins.has_value()}};
       },
       R"({"inner": [794.0, 595.0, 3.0, 2.0], "region": null, "margins": true})",
       R"({"inner": [784.0, 561.0, 0.0, 0.0], "region": null, "margins": false})",
       // The rounded client is widened by the edges on every side; the region cuts them off.
       R"({"inner": [798.0, 599.0, 3.0, 2.0], "region": [2, 2, 800, 600, 12, 12], "margins": true})"},
      {"background: white with a grey 5-pixel border, drawn over the whole window",
       {},
       [](Page& p) {
         desk::HDC dc = desk::GetDC(p.hwnd);
         const desk::LRESULT result =
             desk::SendMessage(p.hwnd, desk::WM_ERASEBKGND, reinterpret_cast<desk::WPARAM>(dc), 0);
         // Has to start as an array: the rounded window draws nothing, and a default-made json
         // would then compare as null instead of `[]`. In the other kinds 16777215 is white
         // (0xFFFFFF) and 11842740 the grey 0xB4B4B4.
         json ops = json::array();
         for (const auto& op : desk::test::dcOps(dc)) {
           ops.push_back({op.kind, op.rect.left, op.rect.top, op.rect.right, op.rect.bottom, op.color,
                          op.border, op.penWidth});
         }
         desk::ReleaseDC(p.hwnd, dc);
         return json{{"result", result}, {"ops", ops}};
       },
       R"({"result": 1, "ops": [["FillRect", 0, 0, 800, 600, 16777215, 0, 0],
                               ["Rectangle", 0, 0, 800, 600, 16777215, 11842740, 5]]})",
       nullptr,
       // The rounded window leaves its background to the system.
       R"({"result": 1, "ops": []})"},
  };

  for (const Row& row : rows) {
    for (Kind kind : {kTitled, kBare, kRounded}) {
      SCOPED_TRACE(std::string(row.name) + " / " + kKindNames[kind]);
      // The labels k0 to k2 return in every row, so the window of one row must be gone before the
      // next row uses its label again.
      Page page = openKind(kind, "k" + std::to_string(kind));
      for (const char* event : row.listen) page.listen(event);
      const json got = row.act(page);
      const char* expected = row.bare;
      if (kind == kTitled && row.titled != nullptr) expected = row.titled;
      if (kind == kRounded && row.rounded != nullptr) expected = row.rounded;
      if (expected != nullptr) {
        EXPECT_EQ(got, json::parse(expected)) << got.dump();
      } else {
        // Reached only by a row without a `bare` text; it fails and prints the actual result.
        ADD_FAILURE() << "no expectation: " << got.dump();
      }
      // Some rows have already closed their window. The pump after this handles what is still
      // queued before another window is made.
      if (desk::IsWindow(page.hwnd)) page.window->destroy();
      desk::test::pump();
    }
  }
}

// Dragging by the page's title bar with injected input in virtual time: the press arms the drag,
// the capture comes 100 ms later, and only then do moves with the button down move the window.
TEST_F(WindowKindsTest, DraggingWithInjectedInput) {
  Page page = openKind(kBare, "dragged");
  // Injected input is queued like a user's: handled when the UI thread pumps.
  auto mouseMove = [](desk::POINT pt) {
    desk::test::mouseMove(pt);
    desk::test::pump();
  };
  auto mouseButton = [](desk::POINT pt, bool down) {
    desk::test::mouseButton(pt, 0, down);
    desk::test::pump();
  };
  // Top left corner of the window on the screen, read afresh at each call.
  auto at = [&] {
    desk::RECT r{};
    desk::GetWindowRect(page.hwnd, &r);
    return std::make_pair(r.left, r.top);
  };
  // Pressed below the title bar: no drag, however the mouse moves.
  mouseButton({400, 400}, true);
  // Longer than the 100 ms until capture, so a drag wrongly armed by this press would be active
  // for the move that follows.
  desk::test::advance(150);
  mouseMove({450, 450});
  mouseButton({450, 450}, false);
  EXPECT_EQ(at(), std::make_pair(100, 100));

  // Pressed in the title bar and moved before the capture: still in place.
  mouseButton({200, 110}, true);
  mouseMove({210, 115});
  EXPECT_EQ(at(), std::make_pair(100, 100));
  desk::test::advance(100);
  EXPECT_EQ(desk::GetCapture(), page.hwnd);
  // The offset counts from the press at (200,110), not from where the mouse was at capture:
  // (250,140) is 50 right and 30 down, so the window goes from (100,100) to (150,130). Counting
  // from (210,115) would give (140,125).
  mouseMove({250, 140});
  EXPECT_EQ(at(), std::make_pair(150, 130));
  // Also measured from the press: 50 left and 20 up of (200,110) puts the window at (50,80).
  mouseMove({150, 90});
  EXPECT_EQ(at(), std::make_pair(50, 80));
  mouseButton({150, 90}, false);
  EXPECT_EQ(desk::GetCapture(), nullptr);
  mouseMove({400, 400});
  EXPECT_EQ(at(), std::make_pair(50, 80));

  // A window with a title bar leaves dragging to the system: a press in its top strip arms nothing.
  Page titled = openKind(kTitled, "titled");
  // A client point, converted to the screen next; the client of a titled window begins below the
  // system's caption.
  desk::POINT inside{10, 10};
  desk::ClientToScreen(titled.hwnd, &inside);
  mouseButton(inside, true);
  desk::test::advance(150);
  EXPECT_NE(desk::GetCapture(), titled.hwnd);
  mouseMove({inside.x + 50, inside.y + 50});
  mouseButton({inside.x + 50, inside.y + 50}, false);
  desk::RECT r{};
  desk::GetWindowRect(titled.hwnd, &r);
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.top, 100);
}


// A queue thread replaces a running animated move: the window ends at the new target, and the
// end message comes once, for the animation that finished.
TEST_F(WindowKindsTest, AnimatedMoveReplacedFromAnotherThread) {
  Page page = openKind(kBare, "animated");
  // Registered after the window was made, so its creation does not count, and declared after
  // `page`, so it stops observing before the page goes away.
  ChangeThreads changes(page.hwnd);
  page.window->move({500, 300}, {800, 600}, true);
  desk::test::advance(100);  // half of the 200 ms
  desk::RECT mid{};
  desk::GetWindowRect(page.hwnd, &mid);
  // Only that the window is under way is checked, not how far, so the test does not depend on the
  // animation's curve.
  EXPECT_GT(mid.left, 100);
  EXPECT_LT(mid.left, 500);

  std::atomic<bool> done{false};
  std::thread other([&] {
    page.window->move({20, 40}, {640, 480}, true);
    done = true;
  });
  // The UI thread keeps pumping until the other thread's `move` has returned, so work handed over
  // to it can run; `join` pumps nothing and comes only afterwards.
  ASSERT_TRUE(desk::test::pumpUntil([&] { return done.load(); }));
  other.join();
  desk::test::advance(1000);
  desk::RECT end{};
  desk::GetWindowRect(page.hwnd, &end);
  EXPECT_EQ(end.left, 20);
  EXPECT_EQ(end.top, 40);
  EXPECT_EQ(end.right - end.left, 640);
  EXPECT_EQ(end.bottom - end.top, 480);
  // One message for two animations: the replaced one must not report an end.
  EXPECT_EQ(desk::test::spyMessages(page.hwnd, {zrk::kWmAnimationFinished}).size(), 1u);
  // Every frame of both animations was set on the UI thread.
  EXPECT_EQ(changes.threads(), std::set<desk::DWORD>{desk::GetCurrentThreadId()});
}

}  // namespace
