/*
 * Exercises the notification area's model without a desktop panel. Requests built by the fixture
 * go through Shell_NotifyIconW, and the outcome is read back from the stored record, the last
 * error, the icon's rectangle, an attached host or the messages the owner window received. An icon
 * is known by its window and id together. The fixture makes a new owner window for each test, and
 * takes any host away again afterwards.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "desk/com.h"
#include "desk/errors.h"
#include "desk/services/tray.h"
#include "desk/testing/test.h"
#include "desk/window/message.h"
#include "desk/window/thread.h"
#include "desk/window/window.h"

namespace {

namespace dt = desk::test;
using desk::NOTIFYICONDATAW;

desk::LRESULT plainProc(desk::HWND h, desk::UINT m, desk::WPARAM w, desk::LPARAM l) {
  return desk::DefWindowProc(h, m, w, l);
}

class NotificationArea : public ::testing::Test {
 protected:
  void SetUp() override {
    dt::reset();
    // Registration happens once per process while windows are made per test, so the class has to
    // outlast dt::reset.
    static bool registered = false;
    if (!registered) {
      desk::WNDCLASSEX wc;
      wc.lpfnWndProc = &plainProc;
      wc.lpszClassName = u"TrayModelOwner";
      desk::RegisterClassEx(&wc);
      registered = true;
    }
    hwnd = desk::CreateWindowEx(0, u"TrayModelOwner", u"", 0, 0, 0, 0, 0, nullptr, nullptr,
                                nullptr, nullptr);
  }
  void TearDown() override {
    // Taken away before the reset, so a test's host neither hears of what the reset does nor
    // carries over into the next test.
    desk::setTrayHost(nullptr);
    dt::reset();
  }
  // Fills in what a request needs to be accepted; the flags decide which fields count. The
  // callback message is the number CallbacksCarryTheVersionsLayout filters for, so the two must
  // change together.
  NOTIFYICONDATAW data(desk::UINT id, desk::UINT flags) {
    NOTIFYICONDATAW d;
    d.cbSize = sizeof(NOTIFYICONDATAW);
    d.hWnd = hwnd;
    d.uID = id;
    d.uFlags = flags;
    d.uCallbackMessage = 0x8123;
    return d;
  }
  // The rectangle comes back even when the call fails, so a test that expects failure looks only
  // at result.
  desk::RECT rectOf(desk::UINT id, desk::HRESULT* result = nullptr) {
    desk::NOTIFYICONIDENTIFIER ident;
    ident.cbSize = sizeof(ident);
    ident.hWnd = hwnd;
    ident.uID = id;
    desk::RECT r;
    const desk::HRESULT hr = desk::Shell_NotifyIconGetRect(&ident, &r);
    if (result) *result = hr;
    return r;
  }
  desk::HWND hwnd = nullptr;
};

TEST_F(NotificationArea, RecordsFollowAddModifySetVersionAndDelete) {
  NOTIFYICONDATAW d = data(7, desk::NIF_MESSAGE | desk::NIF_TIP | desk::NIF_SHOWTIP);
  std::u16string tip = u"hello";
  std::copy(tip.begin(), tip.end(), d.szTip);
  ASSERT_TRUE(desk::Shell_NotifyIconW(desk::NIM_ADD, &d));
  // The same window and id again: the add is refused instead of replacing the record.
  EXPECT_FALSE(desk::Shell_NotifyIconW(desk::NIM_ADD, &d));
  EXPECT_EQ(desk::GetLastError(), desk::ERROR_ALREADY_EXISTS);
  d.uVersion = desk::NOTIFYICON_VERSION_4;
  ASSERT_TRUE(desk::Shell_NotifyIconW(desk::NIM_SETVERSION, &d));
  auto rec = dt::notifyIcon(hwnd, 7);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->tip, u"hello");
  EXPECT_TRUE(rec->showTip);
  EXPECT_EQ(rec->callbackMessage, 0x8123u);
  EXPECT_EQ(rec->version, 4u);

  // A modify without NIF_TIP keeps the text; without NIF_SHOWTIP the standard tip is off. The
  // state changes only under its mask.
  d.uFlags = desk::NIF_STATE;
  // Two state bits are offered but the mask admits only NIS_HIDDEN, so the shared bit must not
  // reach the record.
  d.dwState = desk::NIS_HIDDEN | desk::NIS_SHAREDICON;
  d.dwStateMask = desk::NIS_HIDDEN;
  // A changed text without NIF_TIP in the flags, to show that the field is ignored and "hello"
  // stays.
  d.szTip[0] = u'X';
  ASSERT_TRUE(desk::Shell_NotifyIconW(desk::NIM_MODIFY, &d));
  rec = dt::notifyIcon(hwnd, 7);
  EXPECT_EQ(rec->tip, u"hello");
  EXPECT_FALSE(rec->showTip);
  EXPECT_EQ(rec->state, desk::NIS_HIDDEN);

  ASSERT_TRUE(desk::Shell_NotifyIconW(desk::NIM_DELETE, &d));
  EXPECT_FALSE(dt::notifyIcon(hwnd, 7));
  // Each of these needs an existing record, and the delete above removed it.
  for (desk::DWORD m : {desk::NIM_MODIFY, desk::NIM_DELETE, desk::NIM_SETVERSION}) {
    EXPECT_FALSE(desk::Shell_NotifyIconW(m, &d)) << m;
    EXPECT_EQ(desk::GetLastError(), desk::ERROR_NOT_FOUND);
  }
  // A structure size that is too small is refused before anything is added.
  d.cbSize = 4;
  EXPECT_FALSE(desk::Shell_NotifyIconW(desk::NIM_ADD, &d));
  EXPECT_EQ(desk::GetLastError(), desk::ERROR_INVALID_PARAMETER);
}

TEST_F(NotificationArea, ShownIconsAreLaidOutRightToLeftAndCallsCanBeMadeToFail) {
  for (desk::UINT id : {1u, 2u, 3u}) {
    NOTIFYICONDATAW d = data(id, desk::NIF_MESSAGE);
    ASSERT_TRUE(desk::Shell_NotifyIconW(desk::NIM_ADD, &d));
  }
  // Slots are 24 wide and fill from the right edge at 1920 in the order of adding: the first icon
  // spans 1896 to 1920, the third starts at 1920 - 3 * 24 = 1848.
  EXPECT_EQ(rectOf(1), (desk::RECT{1896, 1040, 1920, 1080}));
  EXPECT_EQ(rectOf(3), (desk::RECT{1848, 1040, 1872, 1080}));
  // A hidden icon has no rectangle and gives its slot up.
  NOTIFYICONDATAW hide = data(2, desk::NIF_STATE);
  hide.dwState = hide.dwStateMask = desk::NIS_HIDDEN;
  ASSERT_TRUE(desk::Shell_NotifyIconW(desk::NIM_MODIFY, &hide));
  desk::HRESULT hr = 0;
  rectOf(2, &hr);
  EXPECT_EQ(hr, desk::E_FAIL);
  // With the second icon hidden, the third moves one slot to the right, from 1848 to 1872.
  EXPECT_EQ(rectOf(3), (desk::RECT{1872, 1040, 1896, 1080}));

  // Icon 1 is shown and had a rectangle before, so the failure can come only from this switch.
  dt::failNotifyIconGetRect(true);
  rectOf(1, &hr);
  EXPECT_EQ(hr, desk::E_FAIL);
  dt::failNotifyIconGetRect(false);

  // Only the named operation fails, with the given error; the delete below still succeeds.
  dt::failNotifyIcon(desk::NIM_MODIFY, desk::ERROR_TIMEOUT);
  NOTIFYICONDATAW d = data(1, desk::NIF_MESSAGE);
  EXPECT_FALSE(desk::Shell_NotifyIconW(desk::NIM_MODIFY, &d));
  EXPECT_EQ(desk::GetLastError(), desk::ERROR_TIMEOUT);
  EXPECT_TRUE(desk::Shell_NotifyIconW(desk::NIM_DELETE, &d));
  // ERROR_SUCCESS lifts the forced failure. Icon 1 is deleted by now, so icon 3 is used to show
  // that modifying works again.
  dt::failNotifyIcon(desk::NIM_MODIFY, desk::ERROR_SUCCESS);
  d.uID = 3;
  EXPECT_TRUE(desk::Shell_NotifyIconW(desk::NIM_MODIFY, &d));
}

// A host that keeps every change it is told of.
struct HeardHost : desk::TrayHost {
  std::vector<desk::TrayHostIcon> changed;
  // Stores a copy, so each entry stays as it was when the host was told.
  void iconChanged(const desk::TrayHostIcon& icon) override { changed.push_back(icon); }
  void iconRemoved(desk::HWND, desk::UINT) override {}
};

// A title reaches the host when it changes the record; sizes whenever they are set.
TEST_F(NotificationArea, TitleAndSizesReachTheHost) {
  NOTIFYICONDATAW d = data(4, desk::NIF_MESSAGE);
  ASSERT_TRUE(desk::Shell_NotifyIconW(desk::NIM_ADD, &d));
  auto host = std::make_shared<HeardHost>();
  desk::setTrayHost(host);
  host->changed.clear();  // a new host hears every record at once
  ASSERT_TRUE(desk::Shell_NotifyIconSetTitle(hwnd, 4, u"Viewer"));
  ASSERT_EQ(host->changed.size(), 1u);
  EXPECT_EQ(host->changed[0].title, u"Viewer");
  // The title it already has changes nothing: the host hears nothing.
  EXPECT_TRUE(desk::Shell_NotifyIconSetTitle(hwnd, 4, u"Viewer"));
  EXPECT_EQ(host->changed.size(), 1u);
  // Even an empty list of sizes is passed on, and the host gets the whole icon, with the title set
  // earlier.
  EXPECT_TRUE(desk::Shell_NotifyIconSetSizes(hwnd, 4, {}));
  ASSERT_EQ(host->changed.size(), 2u);
  EXPECT_EQ(host->changed[1].title, u"Viewer");
  // No record under the id: it fails, and the host hears nothing.
  EXPECT_FALSE(desk::Shell_NotifyIconSetTitle(hwnd, 5, u"Editor"));
  EXPECT_EQ(desk::GetLastError(), desk::ERROR_NOT_FOUND);
  EXPECT_EQ(host->changed.size(), 2u);
}

TEST_F(NotificationArea, CallbacksCarryTheVersionsLayout) {
  NOTIFYICONDATAW d = data(9, desk::NIF_MESSAGE);
  ASSERT_TRUE(desk::Shell_NotifyIconW(desk::NIM_ADD, &d));
  // Drops the messages from creating the window and adding the icon.
  dt::clearSpy();
  // Until a version is set, wParam carries the id and lParam the mouse message; the point is not
  // passed. Under version 4, wParam packs the point, x in the low word and y in the high, and
  // lParam packs the event with the id in its high word.
  ASSERT_TRUE(dt::trayCallback(hwnd, 9, desk::WM_LBUTTONUP, desk::POINT{1900, 1050}));
  d.uVersion = desk::NOTIFYICON_VERSION_4;
  ASSERT_TRUE(desk::Shell_NotifyIconW(desk::NIM_SETVERSION, &d));
  ASSERT_TRUE(dt::trayCallback(hwnd, 9, desk::WM_CONTEXTMENU, desk::POINT{1901, 1051}));
  // No icon has id 10, so no message is sent and the cursor stays where the call before put it, as
  // the last check shows.
  EXPECT_FALSE(dt::trayCallback(hwnd, 10, desk::WM_LBUTTONUP, desk::POINT{}));
  dt::pump();
  auto spy = dt::spy(hwnd);
  std::vector<dt::SpyRecord> calls;
  for (const auto& r : spy)
    if (r.message == 0x8123) calls.push_back(r);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].wParam, 9u);
  EXPECT_EQ(calls[0].lParam, static_cast<desk::LPARAM>(desk::WM_LBUTTONUP));
  EXPECT_EQ(calls[1].wParam, desk::MAKEWPARAM(1901, 1051));
  EXPECT_EQ(calls[1].lParam, desk::MAKELPARAM(desk::WM_CONTEXTMENU, 9));
  desk::POINT cursor;
  desk::GetCursorPos(&cursor);
  EXPECT_EQ(cursor, (desk::POINT{1901, 1051}));
}

}  // namespace
