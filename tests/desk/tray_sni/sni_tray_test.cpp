/*
 * Runs the tray's StatusNotifierItem host against a private session bus, with a fake watcher and a
 * host client standing in for the desktop. Icon records made through Shell_NotifyIconW go to the
 * SniTray, which puts each on the bus as an item; the tests read that item's properties and
 * signals back as text. Clicks take the opposite path: a bus call on the item becomes a callback
 * message to the owner window, whose procedure logs it in a shared list. That window belongs to
 * the test's thread, so the tests pump messages while they wait. SniTray::start must succeed
 * before setTrayHost is given its result.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "desk/gfx/bitmap.h"
#include "desk/window/icons.h"
#include "desk/window/message.h"
#include "desk/services/sni_tray.h"
#include "desk/testing/test.h"
#include "desk/window/thread.h"
#include "desk/services/tray.h"
#include "desk/window/window.h"
#include "support/private_bus.h"
#include "tests/desk/tray_sni/sni_host.h"
#include "support/pump.h"

namespace {

using namespace std::chrono_literals;
using desk::services::SniTray;
using pel::test::FakeWatcher;
using pel::test::SniHost;
using pel::test::PrivateBus;

constexpr desk::UINT kCallback = 0x8123;

// Shared by ownerProc, which appends while messages are pumped, and the tests, which clear it
// before each click. It has no lock, because the owner window's messages run on the test's own
// thread.
std::vector<std::pair<desk::UINT, desk::POINT>>& received() {
  static std::vector<std::pair<desk::UINT, desk::POINT>> events;
  return events;
}

// The event sits in the low word of lParam, the layout that add() asks for with
// NOTIFYICON_VERSION_4. The cursor is read while the message is being handled, so each logged
// point shows where the program would see the pointer during that callback.
desk::LRESULT ownerProc(desk::HWND h, desk::UINT m, desk::WPARAM w, desk::LPARAM l) {
  if (m == kCallback) {
    const auto event = desk::LOWORD(static_cast<uintptr_t>(l));
    desk::POINT cursor{};
    desk::GetCursorPos(&cursor);
    received().push_back({event, cursor});
    return 0;
  }
  return desk::DefWindowProc(h, m, w, l);
}

// GoogleTest builds a new fixture for each test, so every test has a bus of its own and no items
// left over from the one before.
class SniTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desk::test::reset();
    desk::test::setMonitors(
        {{u"M", desk::RECT{0, 0, 1920, 1080}, desk::RECT{0, 0, 1920, 1040}, 96, true}});
    received().clear();
    // The window class outlives a test, so it is registered just once per process, while the
    // window itself is made anew each time.
    static bool registered = false;
    if (!registered) {
      desk::WNDCLASSEX wc;
      wc.lpfnWndProc = &ownerProc;
      wc.lpszClassName = u"SniTrayOwner";
      desk::RegisterClassEx(&wc);
      registered = true;
    }
    hwnd = desk::CreateWindowEx(0, u"SniTrayOwner", u"", 0, 0, 0, 0, 0, nullptr, nullptr,
                                nullptr, nullptr);
    ASSERT_FALSE(bus.address().empty());
  }
  // The host is detached before it is stopped, so that record changes no longer go to a stopping
  // tray. The pointer is null when a test never started a tray or its start failed.
  void TearDown() override {
    desk::setTrayHost(nullptr);
    if (tray) tray->stop();
    desk::test::reset();
  }

  // Adds an icon of the given colour and tooltip.
  bool add(desk::UINT id, const std::u16string& tip, desk::gfx::Argb colour) {
    // The bitmap is two pixels of one colour, so an icon's pixmap reads as the same four bytes
    // twice.
    desk::NOTIFYICONDATAW d = data(id);
    auto bitmap = desk::gfx::Bitmap::make(2, 1, colour);
    d.hIcon = desk::createIcon(*bitmap);
    d.uFlags |= desk::NIF_ICON | desk::NIF_TIP | desk::NIF_SHOWTIP;
    // No terminator is copied, so this relies on the rest of szTip being zero and on the tip being
    // shorter than the array.
    std::copy(tip.begin(), tip.end(), d.szTip);
    const bool added = desk::Shell_NotifyIconW(desk::NIM_ADD, &d) != 0;
    // The version applies to an icon that already exists, so it is set after the add. The return
    // value reports the add alone.
    d.uVersion = desk::NOTIFYICON_VERSION_4;
    desk::Shell_NotifyIconW(desk::NIM_SETVERSION, &d);
    // The handle goes at once, yet later reads of IconPixmap still expect its pixels: the record
    // must not depend on the caller's icon.
    desk::DestroyIcon(d.hIcon);
    return added;
  }
  desk::NOTIFYICONDATAW data(desk::UINT id) {
    desk::NOTIFYICONDATAW d;
    d.cbSize = sizeof(d);
    d.hWnd = hwnd;
    d.uID = id;
    d.uFlags = desk::NIF_MESSAGE;
    d.uCallbackMessage = kCallback;
    return d;
  }
  // Polls because the item gets its bus name some time after the record is made. Returns an empty
  // string after five seconds, which callers must check; tray must already be started.
  std::string waitForName(desk::UINT id) {
    std::string name;
    pel::test::pumpUntil([&] { return !(name = tray->itemName(hwnd, id)).empty(); }, 5s);
    return name;
  }

  // Declared first and so destroyed last, after the tray that is connected to it.
  PrivateBus bus;
  std::shared_ptr<SniTray> tray;
  desk::HWND hwnd = nullptr;
};

// Follows one icon from add to delete. The steps build on each other: each changes the same item
// and checks what the host then reads, so their order matters.
TEST_F(SniTrayTest, AnIconIsAnItemWithItsPropertiesSignalsAndRemoval) {
  FakeWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.ready());
  SniHost host(bus.address());
  tray = SniTray::start(bus.address());
  ASSERT_TRUE(tray);
  desk::setTrayHost(tray);
  ASSERT_TRUE(add(5, u"Pelmora \u00e9", 0x80FF2010));
  ASSERT_TRUE(desk::Shell_NotifyIconSetTitle(hwnd, 5, u"Viewer"));

  const std::vector<std::string> items = watcher.waitForItems(1);
  ASSERT_EQ(items.size(), 1u);
  // rfind from position 0 can match only at the start, so this is a prefix test: the name carries
  // this process's id, followed by a part that is not checked.
  EXPECT_EQ(items[0].rfind("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-", 0),
            0u);
  EXPECT_EQ(items[0], waitForName(5));

  EXPECT_EQ(host.text(items[0], "Category"), "ApplicationStatus");
  EXPECT_EQ(host.text(items[0], "Id"), "pelmora");
  EXPECT_EQ(host.text(items[0], "Status"), "Active");
  EXPECT_EQ(host.text(items[0], "Title"), "Viewer");
  EXPECT_EQ(host.text(items[0], "ItemIsMenu"), "false");
  EXPECT_EQ(host.text(items[0], "ToolTip"), "('', @a(iiay) [], 'Pelmora \u00e9', '')");
  // Two pixels of ARGB 0x80FF2010 in network byte order.
  EXPECT_EQ(host.text(items[0], "IconPixmap"),
            "[(2, 1, [byte 0x80, 0xff, 0x20, 0x10, 0x80, 0xff, 0x20, 0x10])]");
  // Read all at once, as hosts do: the ones the program has no use for are empty.
  const std::map<std::string, std::string> all = host.all(items[0]);
  EXPECT_EQ(all.size(), 14u);
  const std::map<std::string, std::string> unused = {
      {"WindowId", "0"},
      {"IconName", "''"},
      {"OverlayIconName", "''"},
      {"OverlayIconPixmap", "@a(iiay) []"},
      {"AttentionIconName", "''"},
      {"AttentionIconPixmap", "@a(iiay) []"},
      {"AttentionMovieName", "''"},
  };
  for (const auto& [name, value] : unused) {
    EXPECT_EQ(all.count(name) ? all.at(name) : "<none>", value) << name;
  }
  EXPECT_EQ(all.count("IconPixmap") ? all.at("IconPixmap") : "<none>",
            "[(2, 1, [byte 0x80, 0xff, 0x20, 0x10, 0x80, 0xff, 0x20, 0x10])]");
  // The host knows nothing of the icon's place.
  desk::NOTIFYICONIDENTIFIER ident;
  ident.cbSize = sizeof(ident);
  ident.hWnd = hwnd;
  ident.uID = 5;
  desk::RECT rect;
  // With a tray host set the rectangle is refused, whereas the last test gets S_OK for the same
  // call without one.
  EXPECT_EQ(desk::Shell_NotifyIconGetRect(&ident, &rect), desk::E_FAIL);

  // Each change has its signal, and the property reads the new value.
  desk::NOTIFYICONDATAW d = data(5);
  d.uFlags = desk::NIF_TIP;
  std::u16string tip = u"two";
  std::copy(tip.begin(), tip.end(), d.szTip);
  ASSERT_TRUE(desk::Shell_NotifyIconW(desk::NIM_MODIFY, &d));
  EXPECT_TRUE(host.waitForSignal("NewToolTip"));
  EXPECT_EQ(host.text(items[0], "ToolTip"), "('', @a(iiay) [], 'two', '')");

  ASSERT_TRUE(desk::Shell_NotifyIconSetTitle(hwnd, 5, u"Editor"));
  EXPECT_TRUE(host.waitForSignal("NewTitle"));
  EXPECT_EQ(host.text(items[0], "Title"), "Editor");

  // d is reused from here on, so uFlags is reassigned to say which fields each change carries.
  // dwStateMask selects the bits of dwState that apply; without NIS_HIDDEN there, the hidden bit
  // would be ignored.
  d.uFlags = desk::NIF_STATE;
  d.dwState = desk::NIS_HIDDEN;
  d.dwStateMask = desk::NIS_HIDDEN;
  ASSERT_TRUE(desk::Shell_NotifyIconW(desk::NIM_MODIFY, &d));
  EXPECT_TRUE(host.waitForSignal("NewStatus:Passive"));
  EXPECT_EQ(host.text(items[0], "Status"), "Passive");

  auto blue = desk::gfx::Bitmap::make(1, 1, 0xFF0000FF);
  d.uFlags = desk::NIF_ICON;
  d.hIcon = desk::createIcon(*blue);
  ASSERT_TRUE(desk::Shell_NotifyIconW(desk::NIM_MODIFY, &d));
  desk::DestroyIcon(d.hIcon);
  EXPECT_TRUE(host.waitForSignal("NewIcon"));
  EXPECT_EQ(host.text(items[0], "IconPixmap"), "[(1, 1, [byte 0xff, 0x00, 0x00, 0xff])]");
  // Every size its maker has goes to the host; the next icon given drops them.
  host.clearSignals();
  ASSERT_TRUE(desk::Shell_NotifyIconSetSizes(
      hwnd, 5,
      {std::make_shared<const desk::gfx::Bitmap>(*desk::gfx::Bitmap::make(1, 1, 0xFF112233)),
       std::make_shared<const desk::gfx::Bitmap>(*desk::gfx::Bitmap::make(2, 1, 0x80445566))}));
  // The signals were cleared first because the NewIcon of the previous step would otherwise
  // satisfy this wait at once.
  EXPECT_TRUE(host.waitForSignal("NewIcon"));
  // GVariant's text form marks the type on the first element alone, hence no "byte" in the second
  // pixmap.
  EXPECT_EQ(host.text(items[0], "IconPixmap"),
            "[(1, 1, [byte 0xff, 0x11, 0x22, 0x33]), (2, 1, [0x80, 0x44, 0x55, 0x66, 0x80, 0x44, 0x55, 0x66])]");
  d.hIcon = desk::createIcon(*blue);
  ASSERT_TRUE(desk::Shell_NotifyIconW(desk::NIM_MODIFY, &d));
  desk::DestroyIcon(d.hIcon);
  // Polls the property instead of waiting for NewIcon, since the one just recorded for the sizes
  // would end such a wait too early.
  EXPECT_TRUE(pel::test::pumpUntil(
      [&] { return host.text(items[0], "IconPixmap") == "[(1, 1, [byte 0xff, 0x00, 0x00, 0xff])]"; }, 5s));
  // No icon 77 was ever added, so the call fails and sets the last error.
  EXPECT_FALSE(desk::Shell_NotifyIconSetSizes(hwnd, 77, {}));
  EXPECT_EQ(desk::GetLastError(), desk::ERROR_NOT_FOUND);
  // A tooltip the record no longer shows is no tooltip.
  d.uFlags = 0;
  ASSERT_TRUE(desk::Shell_NotifyIconW(desk::NIM_MODIFY, &d));
  EXPECT_TRUE(pel::test::pumpUntil(
      [&] { return host.text(items[0], "ToolTip") == "('', @a(iiay) [], '', '')"; }, 5s));

  // Removal takes the item off the bus; the record is gone as ever.
  ASSERT_TRUE(desk::Shell_NotifyIconW(desk::NIM_DELETE, &d));
  EXPECT_TRUE(pel::test::pumpUntil([&] { return !host.hasOwner(items[0]); }, 5s));
  EXPECT_FALSE(desk::test::notifyIcon(hwnd, 5));
}

// Calls each click method on the item and compares the events, their order and the cursor seen
// with each.
TEST_F(SniTrayTest, TheHostsClicksArriveAsTheIconsCallbacksAtItsPoint) {
  FakeWatcher watcher(bus.address());
  SniHost host(bus.address());
  tray = SniTray::start(bus.address());
  ASSERT_TRUE(tray);
  desk::setTrayHost(tray);
  ASSERT_TRUE(add(9, u"tip", 0xFF000000));
  const std::string item = waitForName(9);
  ASSERT_FALSE(item.empty());

  struct Case {
    const char* method;
    desk::POINT at;
    std::vector<desk::UINT> events;
  };
  // An icon with version 4 gets WM_CONTEXTMENU after the right button's two events. The point
  // 1900,1070 is inside the 1920x1080 monitor but below its work area, which ends at 1040.
  const std::vector<Case> cases = {
      {"Activate", {100, 200}, {desk::WM_LBUTTONDOWN, desk::WM_LBUTTONUP}},
      {"SecondaryActivate", {5, 6}, {desk::WM_MBUTTONDOWN, desk::WM_MBUTTONUP}},
      {"ContextMenu",
       {1900, 1070},
       {desk::WM_RBUTTONDOWN, desk::WM_RBUTTONUP, desk::WM_CONTEXTMENU}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    received().clear();
    ASSERT_TRUE(host.call(item, c.method, c.at.x, c.at.y));
    // Waits for at least the expected number, then pumps a little longer so that a surplus event
    // would show. The exact count is asserted before the loop, which indexes received() by the
    // expected events.
    ASSERT_TRUE(pel::test::pumpUntil([&] { return received().size() >= c.events.size(); }, 5s));
    pel::test::pumpFor(20ms);
    ASSERT_EQ(received().size(), c.events.size());
    for (size_t i = 0; i < c.events.size(); ++i) {
      EXPECT_EQ(received()[i].first, c.events[i]);
      EXPECT_EQ(received()[i].second.x, c.at.x);
      EXPECT_EQ(received()[i].second.y, c.at.y);
    }
  }
  // An unknown property is refused, and reaches no window.
  received().clear();
  EXPECT_EQ(host.property(item, "NoSuchProperty"), nullptr);
  pel::test::pumpFor(20ms);
  EXPECT_TRUE(received().empty());
}

// Icons are added while no watcher owns the name, and then three watchers in turn must each be
// told of both.
TEST_F(SniTrayTest, AWatcherThatComesLaterGetsEveryIcon) {
  SniHost host(bus.address());
  tray = SniTray::start(bus.address());
  ASSERT_TRUE(tray);
  // An icon made before the host was set is handed over too.
  ASSERT_TRUE(add(1, u"one", 0xFF000000));
  desk::setTrayHost(tray);
  ASSERT_TRUE(add(2, u"two", 0xFF000000));
  const std::string first = waitForName(1);
  const std::string second = waitForName(2);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // Without a watcher the records are whole and the program runs on.
  EXPECT_EQ(desk::test::notifyIcons().size(), 2u);

  // Both sides are sorted, as the order in which items register is not part of what is tested.
  std::vector<std::string> expected = {first, second};
  std::sort(expected.begin(), expected.end());
  const auto registered = [&](FakeWatcher& watcher) {
    std::vector<std::string> items = watcher.waitForItems(2);
    std::sort(items.begin(), items.end());
    return items;
  };
  // The first watcher; one that takes the name straight from it (a panel replacing another);
  // one that starts after the last went (a panel started again): each gets every icon.
  auto firstWatcher = std::make_unique<FakeWatcher>(bus.address(), FakeWatcher::kAllowReplacement);
  ASSERT_TRUE(firstWatcher->ready());
  EXPECT_EQ(registered(*firstWatcher), expected);
  // The first watcher is still running here, so the name passes from one owner directly to the
  // next, without a gap.
  auto secondWatcher = std::make_unique<FakeWatcher>(bus.address(), FakeWatcher::kReplace);
  ASSERT_TRUE(secondWatcher->ready());
  EXPECT_EQ(registered(*secondWatcher), expected);
  // Both watchers go before the third starts, which covers the case of a name that was left
  // without an owner.
  secondWatcher.reset();
  firstWatcher.reset();
  FakeWatcher third(bus.address());
  ASSERT_TRUE(third.ready());
  EXPECT_EQ(registered(third), expected);
}

// An unreachable address makes start return null instead of a tray. Adding an icon must still
// succeed, and its rectangle is then answered from the record, with no host to refuse it.
TEST_F(SniTrayTest, WithoutABusTheIconsStayInTheRecords) {
  tray = SniTray::start("unix:path=/nonexistent/pelmora-bus");
  EXPECT_FALSE(tray);
  desk::setTrayHost(nullptr);
  ASSERT_TRUE(add(3, u"tip", 0xFF000000));
  desk::NOTIFYICONIDENTIFIER ident;
  ident.cbSize = sizeof(ident);
  ident.hWnd = hwnd;
  ident.uID = 3;
  desk::RECT rect;
  EXPECT_EQ(desk::Shell_NotifyIconGetRect(&ident, &rect), desk::S_OK);
}

}  // namespace
