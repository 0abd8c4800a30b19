/*
 * Exercises window creation, messaging, geometry, ordering, input, menus and layered frames
 * against exact expected results. The tests share one registered class whose procedure can be
 * steered through a few global atomics, and one fixture that clears the simulated desktop before
 * and after a test. The usual path is to make a window, clear the message spy, perform one action,
 * then compare the recorded messages or the queried state with a literal list. Clearing the spy at
 * the right moment matters, because creation itself leaves records. Sent messages can be checked
 * at once, while posted messages and injected input need a pump first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "desk/testing/test.h"
#include "desk/window/message.h"
#include "desk/window/thread.h"
#include "desk/window/window.h"

using namespace desk;

namespace {

// What the procedure of a test window answers, per message.
std::atomic<LRESULT> g_createResult{0};
// Zero in this and the next value means no override, so the limit already in the structure stands.
// They are atomic because the procedure runs on whichever thread made the window, and some tests
// make windows on other threads.
std::atomic<int> g_minTrackX{0};
std::atomic<int> g_maxTrackX{0};

// Answers for the windows of the test class and falls back to DefWindowProc unless a test has set
// an override. A create result of zero takes the normal path; -1 makes creation fail, as
// CreateRefusedByTheProcedureDestroysAgainAndGivesNull needs.
LRESULT CALLBACK_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE && g_createResult.load() != 0) return g_createResult.load();
  if (message == WM_GETMINMAXINFO) {
    auto* mmi = reinterpret_cast<MINMAXINFO*>(lParam);
    // Only the horizontal limits are replaced. The vertical ones keep the values the structure
    // arrived with, so a test can narrow the width without disturbing the height.
    if (g_minTrackX.load()) mmi->ptMinTrackSize.x = g_minTrackX.load();
    if (g_maxTrackX.load()) mmi->ptMaxTrackSize.x = g_maxTrackX.load();
    return 0;
  }
  return DefWindowProc(hwnd, message, wParam, lParam);
}

// Gives each test an empty desktop and neutral procedure settings, while the window class stays
// registered for the whole suite.
class Windows : public ::testing::Test {
 protected:
  // Registration happens once because a second one under the same name fails with
  // ERROR_CLASS_ALREADY_EXISTS. The class has to outlive test::reset(), which runs before each
  // test and is not followed by another registration.
  static void SetUpTestSuite() {
    WNDCLASSEX wc;
    wc.lpfnWndProc = CALLBACK_proc;
    wc.lpszClassName = u"TestWindow";
    // Sixteen bytes make two pointer-sized slots, at offsets 0 and 8.
    // WindowDataPropertiesTextAndRelations relies on offset 8 being valid and offset 16 being just
    // past the end.
    wc.cbWndExtra = 16;
    ASSERT_NE(0, RegisterClassEx(&wc));
  }
  void SetUp() override {
    test::reset();
    // The globals outlive a test, so a leftover -1 here would make the next test's windows refuse
    // creation.
    g_createResult = 0;
    g_minTrackX = 0;
    g_maxTrackX = 0;
  }
  void TearDown() override { test::reset(); }

  // Takes a rectangle by its edges and converts it to the position and size CreateWindowEx wants:
  // the default {100, 100, 500, 400} is a 400 by 300 window at (100, 100). With WS_CHILD the
  // parent argument is a real parent and the position is relative to its client area; without it
  // the argument becomes the owner.
  HWND make(DWORD style = WS_OVERLAPPEDWINDOW, HWND parent = nullptr, DWORD ex = 0,
            RECT r = RECT{100, 100, 500, 400}) {
    return CreateWindowEx(ex, u"TestWindow", u"title", style, r.left, r.top, r.right - r.left,
                          r.bottom - r.top, parent, nullptr, nullptr, nullptr);
  }
};

// The top-level window is asked for its size limits before WM_NCCREATE, and the child is not. The
// child is also created visible, which adds the show and position messages at the end of its list.
TEST_F(Windows, CreationSendsTheDocumentedOrder) {
  HWND top = make();
  ASSERT_NE(nullptr, top);
  EXPECT_EQ((std::vector<UINT>{WM_GETMINMAXINFO, WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE,
                               WM_MOVE}),
            test::spyMessages(top));
  // Drops the parent's own creation messages, so that what it receives from here on comes from
  // making the child.
  test::clearSpy();
  HWND child = make(WS_CHILD | WS_VISIBLE, top, 0, RECT{10, 10, 110, 60});
  ASSERT_NE(nullptr, child);
  EXPECT_EQ((std::vector<UINT>{WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE, WM_MOVE,
                               WM_SHOWWINDOW, WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED}),
            test::spyMessages(child));
  // The parent hears of the new child through this one message.
  EXPECT_EQ(std::vector<UINT>{WM_PARENTNOTIFY}, test::spyMessages(top));
  // A child's position is in its parent's client coordinates.
  RECT pr, cr;
  GetWindowRect(child, &cr);
  POINT origin{0, 0};
  ClientToScreen(top, &origin);
  // The standard frame at 96 DPI is 8 pixels on the left and 31 on top, so a parent at (100, 100)
  // has its client origin at (108, 131) and the child lands at (118, 141).
  EXPECT_EQ(origin.x + 10, cr.left);
  EXPECT_EQ(origin.y + 10, cr.top);
  GetWindowRect(top, &pr);
  EXPECT_EQ(top, GetParent(child));
  EXPECT_EQ(top, GetAncestor(child, GA_ROOT));
}

// Builds a child, a grandchild and an owned popup, then checks one global sequence across all
// four. The owned window is finished completely before its owner starts; after that WM_DESTROY
// travels down the child tree and WM_NCDESTROY comes back up.
TEST_F(Windows, DestructionGoesOwnedFirstParentBeforeChildrenNcDestroyLast) {
  HWND top = make();
  HWND child = make(WS_CHILD, top);
  HWND grandchild = make(WS_CHILD, child);
  HWND owned = make(WS_POPUP, top);
  ASSERT_EQ(top, GetWindow(owned, GW_OWNER));
  test::clearSpy();
  ASSERT_TRUE(DestroyWindow(top));
  std::vector<std::pair<HWND, UINT>> seen;
  // Reads the records of all windows together, since per-window lists would lose the order between
  // windows.
  for (const test::SpyRecord& r : test::spy())
    if (r.message == WM_DESTROY || r.message == WM_NCDESTROY) seen.emplace_back(r.hwnd, r.message);
  std::vector<std::pair<HWND, UINT>> expected = {
      {owned, WM_DESTROY},      {owned, WM_NCDESTROY},     {top, WM_DESTROY},
      {child, WM_DESTROY},      {grandchild, WM_DESTROY},  {grandchild, WM_NCDESTROY},
      {child, WM_NCDESTROY},    {top, WM_NCDESTROY}};
  EXPECT_EQ(expected, seen);
  for (HWND h : {top, child, grandchild, owned}) {
    EXPECT_FALSE(IsWindow(h));
    // The handle is dead, but the test snapshot can still be read and records the destruction.
    EXPECT_TRUE(test::snapshot(h)->destroyed);
  }
}

// A window whose WM_CREATE answers -1 has already been set up, so it must go through the normal
// teardown messages before the caller gets null.
TEST_F(Windows, CreateRefusedByTheProcedureDestroysAgainAndGivesNull) {
  g_createResult = -1;
  HWND h = make();
  EXPECT_EQ(nullptr, h);
  // The caller never receives the handle, so the messages are read without naming a window.
  std::vector<UINT> all = test::spyMessages();
  // Stops the test here if too little was recorded, because back() on an empty vector is
  // undefined.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(WM_NCDESTROY, all.back());
  EXPECT_NE(all.end(), std::find(all.begin(), all.end(), WM_DESTROY));
  EXPECT_TRUE(zOrder().empty());
}

// Runs a table of calls against a destroyed handle and expects each to fail, then checks a few
// failures that have their own error codes.
TEST_F(Windows, StaleAndUnknownHandlesFailWithThePlatformCodes) {
  HWND h = make();
  ASSERT_TRUE(DestroyWindow(h));
  HWND next = make();
  EXPECT_NE(h, next);  // never reused
  // Each call is reduced to whether the function reported success, so that functions returning a
  // BOOL, a count, a handle or a pointer can share one loop.
  struct Case {
    const char* what;
    std::function<bool()> call;
  };
  std::vector<Case> cases = {
      {"IsWindow", [&] { return IsWindow(h) != 0; }},
      {"DestroyWindow", [&] { return DestroyWindow(h) != 0; }},
      {"SetWindowPos", [&] { return SetWindowPos(h, nullptr, 0, 0, 1, 1, 0) != 0; }},
      {"ShowWindow", [&] { return ShowWindow(h, SW_SHOW) != 0; }},
      {"PostMessage", [&] { return PostMessage(h, WM_USER, 0, 0) != 0; }},
      {"SendMessage", [&] { return SendMessage(h, WM_USER, 0, 0) != 0; }},
      {"SetProp", [&] { return SetProp(h, u"x", h) != 0; }},
      {"SetTimer", [&] { return SetTimer(h, 1, 10, nullptr) != 0; }},
      {"GetWindowRect", [&] { RECT r; return GetWindowRect(h, &r) != 0; }},
      {"GetClientRect", [&] { RECT r; return GetClientRect(h, &r) != 0; }},
      {"ClientToScreen", [&] { POINT p{}; return ClientToScreen(h, &p) != 0; }},
      {"ScreenToClient", [&] { POINT p{}; return ScreenToClient(h, &p) != 0; }},
      {"GetWindowPlacement", [&] { WINDOWPLACEMENT p; return GetWindowPlacement(h, &p) != 0; }},
      {"SendMessageTimeout", [&] {
         DWORD_PTR result = 0;
         return SendMessageTimeout(h, WM_USER, 0, 0, SMTO_NORMAL, 100, &result) != 0;
       }},
      {"GetProp", [&] { return GetProp(h, u"x") != nullptr; }},
      {"RemoveProp", [&] { return RemoveProp(h, u"x") != nullptr; }},
      {"SetWindowText", [&] { return SetWindowText(h, u"t") != 0; }},
      {"GetWindowText", [&] { char16_t b[8]; return GetWindowText(h, b, 8) != 0; }},
      {"GetWindowTextLength", [&] { return GetWindowTextLength(h) != 0; }},
      {"GetWindowLongPtr", [&] { return GetWindowLongPtr(h, GWL_STYLE) != 0; }},
      {"SetWindowLongPtr", [&] { return SetWindowLongPtr(h, GWLP_USERDATA, 1) != 0; }},
      {"GetClassName", [&] { char16_t b[16]; return GetClassName(h, b, 16) != 0; }},
      {"GetParent", [&] { return GetParent(h) != nullptr; }},
      {"GetWindow", [&] { return GetWindow(h, GW_OWNER) != nullptr; }},
      {"GetAncestor", [&] { return GetAncestor(h, GA_PARENT) != nullptr; }},
      {"EnumChildWindows", [&] {
         return EnumChildWindows(h, [](HWND, LPARAM) -> BOOL { return 1; }, 0) != 0;
       }},
      {"GetWindowThreadProcessId", [&] { return GetWindowThreadProcessId(h, nullptr) != 0; }},
      {"GetDpiForWindow", [&] { return GetDpiForWindow(h) != 0; }},
      {"SetForegroundWindow", [&] { return SetForegroundWindow(h) != 0; }},
      {"SetActiveWindow", [&] { return SetActiveWindow(h) != nullptr; }},
      {"SetFocus", [&] { return SetFocus(h) != nullptr; }},
      {"SetCapture", [&] { return SetCapture(h) != nullptr; }},
      {"InvalidateRect", [&] { return InvalidateRect(h, nullptr, 0) != 0; }},
      {"ValidateRect", [&] { return ValidateRect(h, nullptr) != 0; }},
      {"UpdateWindow", [&] { return UpdateWindow(h) != 0; }},
      {"KillTimer", [&] { return KillTimer(h, 1) != 0; }},
      {"SetLayeredWindowAttributes", [&] { return SetLayeredWindowAttributes(h, 0, 128, LWA_ALPHA) != 0; }},
      {"AnimateWindow", [&] { return AnimateWindow(h, 10, AW_BLEND) != 0; }},
      {"GetMenu", [&] { return GetMenu(h) != nullptr; }},
      {"SetMenu", [&] { return SetMenu(h, nullptr) != 0; }},
      {"GetSystemMenu", [&] { return GetSystemMenu(h, 0) != nullptr; }},
      {"DrawMenuBar", [&] { return DrawMenuBar(h) != 0; }},
  };
  for (const Case& c : cases) {
    // The last error survives from call to call, so without this reset the code left by one case
    // could satisfy the next one.
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    // IsWindow merely answers a question and is not held to an error code. For the others the code
    // matters, because some give null or zero on success too: SetFocus when nothing had the focus,
    // GetProp when the name is unset, ShowWindow when the window was hidden.
    if (std::string(c.what) != "IsWindow") {
      EXPECT_EQ(ERROR_INVALID_WINDOW_HANDLE, GetLastError()) << c.what;
    }
  }
  EXPECT_EQ(nullptr, CreateWindowEx(0, u"NoSuchClass", u"", 0, 0, 0, 1, 1, nullptr, nullptr,
                                    nullptr, nullptr));
  EXPECT_EQ(ERROR_CANNOT_FIND_WND_CLASS, GetLastError());
  // The window is alive here and only the timer is unknown, which has to give a different code
  // from a dead window.
  EXPECT_FALSE(KillTimer(next, 77));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  WNDCLASSEX wc;
  wc.lpszClassName = u"testwindow";  // case does not matter
  EXPECT_EQ(0, RegisterClassEx(&wc));
  EXPECT_EQ(ERROR_CLASS_ALREADY_EXISTS, GetLastError());
}

// Covers the data stored with a window and the links between windows. The owner is changed halfway
// through, so later checks on the root owner expect the new one.
TEST_F(Windows, WindowDataPropertiesTextAndRelations) {
  HWND owner = make();
  HWND h = make(WS_OVERLAPPEDWINDOW, owner);
  EXPECT_EQ(owner, GetWindow(h, GW_OWNER));
  EXPECT_EQ(nullptr, GetParent(h));  // an owned overlapped window has no parent
  // SetWindowLongPtr returns the value it replaced, which is zero for a slot nobody has written.
  EXPECT_EQ(0, SetWindowLongPtr(h, GWLP_USERDATA, 42));
  EXPECT_EQ(42, GetWindowLongPtr(h, GWLP_USERDATA));
  EXPECT_EQ(0, SetWindowLongPtr(h, 8, 7));  // extra bytes
  EXPECT_EQ(7, GetWindowLongPtr(h, 8));
  // Offset 16 lies beyond the sixteen extra bytes the class asked for, so the read gives zero and
  // sets an error.
  EXPECT_EQ(0, GetWindowLongPtr(h, 16));
  EXPECT_EQ(ERROR_INVALID_INDEX, GetLastError());
  test::clearSpy();
  // The return value is the style before the change, which is why the bit is still set in it but
  // gone when the style is read again.
  LONG_PTR old = SetWindowLongPtr(h, GWL_STYLE, GetWindowLongPtr(h, GWL_STYLE) & ~WS_MAXIMIZEBOX);
  EXPECT_TRUE(old & WS_MAXIMIZEBOX);
  EXPECT_FALSE(GetWindowLongPtr(h, GWL_STYLE) & WS_MAXIMIZEBOX);
  EXPECT_EQ((std::vector<UINT>{WM_STYLECHANGING, WM_STYLECHANGED}), test::spyMessages(h));
  // The owner can be changed and read back, but never to a cycle.
  HWND other = make();
  EXPECT_EQ(reinterpret_cast<LONG_PTR>(owner), SetWindowLongPtr(h, GWLP_HWNDPARENT,
                                                                reinterpret_cast<LONG_PTR>(other)));
  EXPECT_EQ(other, GetWindow(h, GW_OWNER));
  // At this point the other window owns this one, so the reverse link would close a loop. The
  // GA_ROOTOWNER check further down also depends on this refusal, since its walk has to end at the
  // other window.
  EXPECT_EQ(0, SetWindowLongPtr(other, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(h)));

  EXPECT_TRUE(SetProp(h, u"kszParentWindow", owner));
  // Narrow and wide names address the same table: this is stored under a narrow name, read by the
  // wide one and removed by the narrow one.
  EXPECT_TRUE(SetProp(h, "narrow", reinterpret_cast<HANDLE>(5)));
  EXPECT_EQ(owner, GetProp(h, u"kszParentWindow"));
  EXPECT_EQ(reinterpret_cast<HANDLE>(5), GetProp(h, u"narrow"));
  EXPECT_EQ(reinterpret_cast<HANDLE>(5), RemoveProp(h, "narrow"));
  EXPECT_EQ(nullptr, GetProp(h, u"narrow"));
  // One property is left, the owner stored under the wide name, because the other was removed.
  EXPECT_EQ(1u, test::snapshot(h)->props.size());

  EXPECT_TRUE(SetWindowText(h, u"Hello"));
  char16_t buf[4];
  // A buffer of four units holds three characters and the terminator, so "Hello" is cut to "Hel"
  // and the count excludes the terminator. The length query below still reports the full five.
  EXPECT_EQ(3, GetWindowText(h, buf, 4));
  EXPECT_EQ(std::u16string(u"Hel"), buf);
  EXPECT_EQ(5, GetWindowTextLength(h));
  char16_t name[32];
  EXPECT_EQ(10, GetClassName(h, name, 32));
  EXPECT_EQ(std::u16string(u"TestWindow"), name);
  WNDCLASSEX info;
  // Class lookup ignores case, and the returned structure carries the values given at
  // registration.
  EXPECT_NE(0, GetClassInfoEx(nullptr, u"testWINDOW", &info));
  EXPECT_EQ(CALLBACK_proc, info.lpfnWndProc);
  EXPECT_EQ(16, info.cbWndExtra);
  EXPECT_EQ(0, GetClassInfoEx(nullptr, u"Nope", &info));
  EXPECT_EQ(ERROR_CLASS_DOES_NOT_EXIST, GetLastError());

  HWND c1 = make(WS_CHILD, h);
  HWND c2 = make(WS_CHILD, c1);
  std::vector<HWND> children;
  // The callback is a plain function pointer, so the lambda cannot capture and the vector travels
  // through the LPARAM. Returning 1 keeps the enumeration going.
  EnumChildWindows(h, [](HWND c, LPARAM l) -> BOOL {
    reinterpret_cast<std::vector<HWND>*>(l)->push_back(c);
    return 1;
  }, reinterpret_cast<LPARAM>(&children));
  // Enumeration reaches all descendants: the second window is a child of the first, not of the
  // window asked about.
  EXPECT_EQ((std::vector<HWND>{c1, c2}), children);
  EXPECT_EQ(c1, FindWindowEx(h, nullptr, u"TestWindow", nullptr));
  // The search resumes after the first child and looks at direct children only, so the grandchild
  // is not found although its class matches.
  EXPECT_EQ(nullptr, FindWindowEx(h, c1, u"TestWindow", nullptr));
  EXPECT_EQ(h, GetAncestor(c2, GA_ROOT));
  // GA_ROOT stops at the top of the parent chain, while GA_ROOTOWNER carries on through the owner
  // link.
  EXPECT_EQ(other, GetAncestor(c2, GA_ROOTOWNER));
  EXPECT_EQ(c1, GetAncestor(c2, GA_PARENT));
}

// The desktop's handle is never one a window is given: a walk up from a window to the desktop
// (GA_PARENT of a top-level window) must not come back to a window, and never ends if it does.
// (Run first in a process of its own, where its windows get the first handles.)
TEST_F(Windows, NoWindowIsGivenTheDesktopsHandle) {
  std::vector<HWND> made;
  // Makes a run of windows, so the comparison covers a range of handle values and not just the
  // first.
  for (int i = 0; i < 40; ++i) {
    HWND h = make();
    ASSERT_NE(nullptr, h);
    EXPECT_NE(GetDesktopWindow(), h) << "window " << i;
    EXPECT_EQ(GetDesktopWindow(), GetAncestor(h, GA_PARENT));
    made.push_back(h);
  }
  // The desktop handle is a valid answer to GA_PARENT without being a window itself, so a walk
  // upwards that stops when IsWindow fails ends there.
  EXPECT_FALSE(IsWindow(GetDesktopWindow()));
  for (HWND h : made) DestroyWindow(h);
}

// A window made under HWND_MESSAGE is left out of the z-order and of broadcasts, and is found by
// searching under HWND_MESSAGE.
TEST_F(Windows, MessageOnlyWindowsAreNotTopLevel) {
  HWND mo = CreateWindowEx(0, u"TestWindow", u"mo", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           nullptr, nullptr);
  ASSERT_NE(nullptr, mo);
  HWND top = make();
  EXPECT_EQ(std::vector<HWND>{top}, zOrder());
  EXPECT_EQ(mo, FindWindowEx(HWND_MESSAGE, nullptr, u"TestWindow", nullptr));
  test::clearSpy();
  // A sent broadcast has been handled by the time the call returns, so the spy can be read without
  // pumping.
  SendMessage(HWND_BROADCAST, WM_USER + 3, 0, 0);
  EXPECT_TRUE(test::spyMessages(mo).empty());
  EXPECT_EQ(std::vector<UINT>{WM_USER + 3}, test::spyMessages(top));
  // Posted broadcasts too: one copy per top-level window.
  HWND child = make(WS_CHILD, top);
  test::clearSpy();
  PostMessage(HWND_BROADCAST, WM_USER + 4, 0, 0);
  test::pump();
  // Null selects the records of all windows, so a single entry shows that neither the child nor
  // the message-only window got a copy. The next line shows who did.
  EXPECT_EQ(std::vector<UINT>{WM_USER + 4}, test::spyMessages(nullptr, {WM_USER + 4}));
  EXPECT_EQ(std::vector<UINT>{WM_USER + 4}, test::spyMessages(top, {WM_USER + 4}));
  (void)child;
}

// Calls on a window from a foreign thread have to be carried out by the thread that made it. This
// thread therefore pumps while the other one works, and destruction from outside is the one
// request that is refused.
TEST_F(Windows, AnotherThreadsChangeRunsOnTheOwnerAndDestroyIsRefused) {
  HWND h = make();
  DWORD self = GetCurrentThreadId();
  std::atomic<bool> done{false};
  BOOL destroyed = 1;
  DWORD destroyError = 0;
  std::thread other([&] {
    SetWindowPos(h, nullptr, 10, 20, 300, 200, SWP_NOZORDER | SWP_NOACTIVATE);
    SetWindowText(h, u"from afar");
    ShowWindow(h, SW_SHOW);
    EnableWindow(h, 0);
    EnableWindow(h, 1);
    SetForegroundWindow(h);
    destroyed = DestroyWindow(h);
    // The last error belongs to the calling thread, so it has to be fetched here and carried out
    // in a variable.
    destroyError = GetLastError();
    // Set last, so the pumping thread does not stop before all the requests have been served.
    done = true;
  });
  // Pumping has to come before join(): the other thread waits for this one to run its requests, so
  // joining first would leave each waiting for the other.
  ASSERT_TRUE(test::pumpUntil([&] { return done.load(); }));
  other.join();
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(ERROR_ACCESS_DENIED, destroyError);
  // Shows that the procedure ran on the creating thread whoever made the call.
  for (const test::SpyRecord& r : test::spy(h)) EXPECT_EQ(self, r.threadId) << r.message;
  RECT r;
  GetWindowRect(h, &r);
  // Position (10, 20) with size 300 by 200 gives the edges 310 and 220.
  EXPECT_EQ((RECT{10, 20, 310, 220}), r);
  EXPECT_TRUE(IsWindowVisible(h));
  EXPECT_EQ(u"from afar", test::snapshot(h)->text);
  EXPECT_EQ(h, GetForegroundWindow());
  EXPECT_EQ(h, GetActiveWindow());  // this thread's: the window's own
  // One message for the disabling and one for the enabling.
  EXPECT_EQ((std::vector<UINT>{WM_ENABLE, WM_ENABLE}), test::spyMessages(h, {WM_ENABLE}));
}

// Covers a thread that exits without destroying its window, and then a child that belongs to this
// thread but whose parent belongs to the ending one.
TEST_F(Windows, AThreadThatEndsTakesItsWindowsWithIt) {
  HWND h = nullptr;
  std::thread t([&] { h = make(); });
  t.join();
  ASSERT_NE(nullptr, h);
  EXPECT_FALSE(IsWindow(h));
  // A child made here for a window of a thread that then ends goes with it.
  std::promise<HWND> parentMade;
  std::promise<void> end;
  std::thread owner([&] {
    parentMade.set_value(make());
    // Keeps the owning thread alive, and its window with it, until the child exists and has a
    // message waiting.
    end.get_future().wait();
  });
  HWND parent = parentMade.get_future().get();
  // The style stops WM_PARENTNOTIFY from being sent to the parent. Its thread is blocked on a
  // future, so a message sent there would not be answered.
  HWND child = make(WS_CHILD, parent, WS_EX_NOPARENTNOTIFY);  // the parent's thread is not pumping
  ASSERT_NE(nullptr, child);
  // Leaves a message in this thread's queue for a window that is about to vanish.
  PostMessage(child, WM_USER, 0, 0);
  end.set_value();
  owner.join();
  EXPECT_FALSE(IsWindow(parent));
  EXPECT_FALSE(IsWindow(child));
  test::clearSpy();
  EXPECT_EQ(0, test::pump());  // its posted message went with it
  EXPECT_TRUE(test::snapshot(h)->destroyed);
  EXPECT_TRUE(zOrder().empty());
}

// Installs the same procedure twice under different ids, and uses the reference value to tell
// which installation is running. The newest one runs first.
TEST_F(Windows, SubclassesSeeMessagesFirstAndPassThemOn) {
  HWND h = make();
  // Static, because the subclass procedure is a plain function pointer and the lambda cannot
  // capture. It is cleared next, since it would keep its contents if the test ran again in the
  // same process.
  static std::vector<int> order;
  order.clear();
  auto first = [](HWND w, UINT m, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR ref) -> LRESULT {
    if (m == WM_USER) order.push_back(static_cast<int>(ref));
    // Hands the message to the next procedure in the chain; without this the installation with id
    // 1 would not see it.
    return DefSubclassProc(w, m, wp, lp);
  };
  ASSERT_TRUE(SetWindowSubclass(h, first, 1, 1));
  ASSERT_TRUE(SetWindowSubclass(h, first, 2, 2));
  SendMessage(h, WM_USER, 0, 0);
  EXPECT_EQ((std::vector<int>{2, 1}), order);
  // Removal needs both the procedure and the id, so the other installation of the same procedure
  // stays.
  ASSERT_TRUE(RemoveWindowSubclass(h, first, 2));
  order.clear();
  SendMessage(h, WM_USER, 0, 0);
  EXPECT_EQ(std::vector<int>{1}, order);
}

TEST_F(Windows, DefaultsDefaultPositionsCloseAndSettingChanges) {
  HWND a = CreateWindowEx(0, u"TestWindow", u"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0,
                          CW_USEDEFAULT, 0, nullptr, nullptr, nullptr, nullptr);
  HWND b = CreateWindowEx(0, u"TestWindow", u"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0,
                          CW_USEDEFAULT, 0, nullptr, nullptr, nullptr, nullptr);
  RECT ra, rb;
  GetWindowRect(a, &ra);
  GetWindowRect(b, &rb);
  // The default work area is 1920 by 1040, and three quarters of that is 1440 by 780.
  EXPECT_EQ((RECT{0, 0, 1440, 780}), ra);  // three quarters of the work area
  EXPECT_EQ(ra.left + 26, rb.left);        // cascaded
  EXPECT_EQ(ra.top + 26, rb.top);
  // WM_SYSCOMMAND SC_CLOSE becomes WM_CLOSE, which destroys.
  test::clearSpy();
  // The whole chain from the system command to destruction runs inside this call, so the handle is
  // already dead on the next line.
  SendMessage(a, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_FALSE(IsWindow(a));
  EXPECT_EQ((std::vector<UINT>{WM_SYSCOMMAND, WM_CLOSE, WM_DESTROY, WM_NCDESTROY}),
            test::spyMessages(a, {WM_SYSCOMMAND, WM_CLOSE, WM_DESTROY, WM_NCDESTROY}));
  // The theme change reaches every top-level window with its area name.
  HWND child = make(WS_CHILD, b);
  test::clearSpy();
  test::settingChange();
  auto seen = test::spy(b);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(WM_SETTINGCHANGE, seen[0].message);
  // The area name arrives as a pointer in lParam. Building a string on one side makes the
  // comparison one of text and not of addresses.
  EXPECT_EQ(std::u16string(u"ImmersiveColorSet"),
            reinterpret_cast<const char16_t*>(seen[0].lParam));
  EXPECT_TRUE(test::spy(child).empty());
  // Key state follows injected keys.
  test::key(VK_SHIFT, true);
  // The high bit means the key is down now.
  EXPECT_TRUE(GetKeyState(VK_SHIFT) & 0x8000);
  EXPECT_TRUE(GetAsyncKeyState(VK_SHIFT) & 0x8000);
  test::key(VK_SHIFT, false);
  EXPECT_FALSE(GetKeyState(VK_SHIFT) & 0x8000);
  // The low bit of GetAsyncKeyState: pressed since the last query.
  test::keyPress(VK_LMENU);
  // The key has been pressed and released, so the high bit is clear and the result is exactly 1.
  // Reading it also clears the low bit, which is why the second call gives 0.
  EXPECT_EQ(1, GetAsyncKeyState(VK_LMENU));
  EXPECT_EQ(0, GetAsyncKeyState(VK_LMENU));
}

// ---- frame model, geometry, placement ------------------------------------------------------------

TEST_F(Windows, ClientRectFollowsStyleAndDpi) {
  struct Case {
    DWORD style;
    DWORD ex;
    UINT dpi;
    // These are thicknesses on each side, not the corners of a rectangle.
    RECT insets;  // left, top, right, bottom
  };
  // Resizable frames and captions grow with the DPI, while thin edges do not: the overlapped frame
  // goes from 8 to 12 pixels at 144 DPI, but WS_BORDER is still 1.
  const Case cases[] = {
      {WS_OVERLAPPEDWINDOW, 0, 96, {8, 31, 8, 8}},
      {WS_OVERLAPPEDWINDOW, 0, 144, {12, 47, 12, 12}},
      {WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 96, {3, 26, 3, 3}},
      {WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 144, {5, 40, 5, 5}},
      {WS_POPUP, 0, 96, {0, 0, 0, 0}},
      {WS_POPUP | WS_BORDER, 0, 144, {1, 1, 1, 1}},
      {WS_POPUP | WS_THICKFRAME, WS_EX_CLIENTEDGE, 96, {10, 10, 10, 10}},
      {WS_POPUP, WS_EX_DLGMODALFRAME | WS_EX_STATICEDGE, 144, {6, 6, 6, 6}},
  };
  for (const Case& c : cases) {
    // Starts each case from an empty desktop, so the monitor set next is the one the window is
    // created on.
    test::reset();
    test::setMonitors({{u"", RECT{0, 0, 3000, 2000}, RECT{0, 0, 3000, 1960}, c.dpi, true}});
    HWND h = make(c.style, nullptr, c.ex, RECT{100, 100, 900, 700});
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(c.dpi, GetDpiForWindow(h));
    RECT client;
    GetClientRect(h, &client);
    // The window is 800 by 600, so the first case leaves 800 - 8 - 8 = 784 by 600 - 31 - 8 = 561.
    EXPECT_EQ(800 - c.insets.left - c.insets.right, client.right) << c.style << " " << c.dpi;
    EXPECT_EQ(600 - c.insets.top - c.insets.bottom, client.bottom) << c.style << " " << c.dpi;
    POINT p{0, 0};
    ClientToScreen(h, &p);
    EXPECT_EQ((POINT{100 + c.insets.left, 100 + c.insets.top}), p);
    RECT adjusted{0, 0, 10, 10};
    AdjustWindowRectExForDpi(&adjusted, c.style, 0, c.ex, c.dpi);
    // The adjustment is the reverse calculation, from client area to window: a 10 by 10 client in
    // the first case grows to {-8, -31, 18, 18}.
    EXPECT_EQ((RECT{-c.insets.left, -c.insets.top, 10 + c.insets.right, 10 + c.insets.bottom}),
              adjusted);
  }
}

// A procedure that removes the frame except for fixed insets, as a caption-less window does.
LRESULT CALLBACK_insets(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // With a nonzero wParam, lParam points to NCCALCSIZE_PARAMS, whose first rectangle comes in as
  // the proposed window and goes out as the client area. With zero it is a plain RECT, which is
  // left to the default procedure.
  if (message == WM_NCCALCSIZE && wParam) {
    auto* p = reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam);
    p->rgrc[0].left += 3;
    p->rgrc[0].top += 2;
    p->rgrc[0].right -= 3;
    p->rgrc[0].bottom -= 3;
    // Returning without DefWindowProc is what keeps the standard frame from being subtracted as
    // well.
    return 0;
  }
  return DefWindowProc(hwnd, message, wParam, lParam);
}

TEST_F(Windows, FrameChangedRecomputesTheClientAreaThroughTheProcedure) {
  HWND h = make(WS_OVERLAPPEDWINDOW, nullptr, 0, RECT{0, 0, 400, 300});
  // Replacing the procedure does not recompute anything by itself. The client area stays at the
  // old 400 - 8 - 8 = 384 until a frame change is requested.
  SetWindowLongPtr(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(CALLBACK_insets));
  RECT c;
  GetClientRect(h, &c);
  EXPECT_EQ(384, c.right);  // unchanged until the frame is recomputed
  test::clearSpy();
  // The other flags rule out any move, resize, reorder or activation, so what follows comes from
  // the frame recalculation alone.
  SetWindowPos(h, nullptr, 0, 0, 0, 0,
               SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  GetClientRect(h, &c);
  // The insets leave 400 - 3 - 3 = 394 by 300 - 2 - 3 = 295.
  EXPECT_EQ((RECT{0, 0, 394, 295}), c);
  // The window itself has not moved or changed size, yet both WM_MOVE and WM_SIZE are sent,
  // because the client origin shifted from (8, 31) to (3, 2) and the client area grew.
  EXPECT_EQ((std::vector<UINT>{WM_WINDOWPOSCHANGING, WM_NCCALCSIZE, WM_WINDOWPOSCHANGED, WM_MOVE,
                               WM_SIZE}),
            test::spyMessages(h, {WM_WINDOWPOSCHANGING, WM_NCCALCSIZE, WM_WINDOWPOSCHANGED,
                                  WM_MOVE, WM_SIZE}));
}

TEST_F(Windows, SetWindowPosFlagsAndMinMaxClamps) {
  HWND h = make(WS_OVERLAPPEDWINDOW, nullptr, 0, RECT{0, 0, 400, 300});
  RECT r;
  // SWP_NOSIZE makes the zero width and height irrelevant: the size stays 400 by 300, so the edges
  // become 450 and 360.
  SetWindowPos(h, nullptr, 50, 60, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  GetWindowRect(h, &r);
  EXPECT_EQ((RECT{50, 60, 450, 360}), r);
  SetWindowPos(h, nullptr, 0, 0, 500, 200, SWP_NOMOVE | SWP_NOZORDER);
  GetWindowRect(h, &r);
  EXPECT_EQ((RECT{50, 60, 550, 260}), r);
  // The track sizes from WM_GETMINMAXINFO bound every size.
  g_minTrackX = 300;
  g_maxTrackX = 700;
  // The request for 100 is raised to 300, and the request for 5000 below is cut to 700.
  SetWindowPos(h, nullptr, 0, 0, 100, 200, SWP_NOMOVE | SWP_NOZORDER);
  GetWindowRect(h, &r);
  EXPECT_EQ(300, r.right - r.left);
  SetWindowPos(h, nullptr, 0, 0, 5000, 200, SWP_NOMOVE | SWP_NOZORDER);
  GetWindowRect(h, &r);
  EXPECT_EQ(700, r.right - r.left);
  // The default minimum comes from the track metrics.
  g_minTrackX = 0;
  SetWindowPos(h, nullptr, 0, 0, 10, 10, SWP_NOMOVE | SWP_NOZORDER);
  GetWindowRect(h, &r);
  EXPECT_EQ(GetSystemMetrics(SM_CXMINTRACK), r.right - r.left);
  EXPECT_EQ(GetSystemMetrics(SM_CYMINTRACK), r.bottom - r.top);
  // WM_SIZE and WM_MOVE carry the client size and position.
  test::clearSpy();
  MoveWindow(h, 10, 20, 400, 300, 1);
  std::vector<test::SpyRecord> sizes;
  for (const test::SpyRecord& s : test::spy(h))
    if (s.message == WM_SIZE || s.message == WM_MOVE) sizes.push_back(s);
  ASSERT_EQ(2u, sizes.size());
  EXPECT_EQ(WM_MOVE, sizes[0].message);
  // The client origin is the window position plus the frame: 10 + 8 = 18 and 20 + 31 = 51.
  EXPECT_EQ(MAKELPARAM(18, 51), sizes[0].lParam);
  EXPECT_EQ(SIZE_RESTORED, sizes[1].wParam);
  // The client size is 400 - 16 = 384 by 300 - 39 = 261.
  EXPECT_EQ(MAKELPARAM(384, 261), sizes[1].lParam);
}

// Drives one window through the show states, then restores saved placements into new windows. The
// normal rectangle has to survive while the window is maximised or minimised.
TEST_F(Windows, PlacementRoundTripsThroughEveryShowState) {
  HWND h = make(WS_OVERLAPPEDWINDOW, nullptr, 0, RECT{100, 100, 700, 500});
  ShowWindow(h, SW_SHOW);
  struct Case {
    int cmd;
    UINT showCmd;
    bool iconic;
    bool zoomed;
    WPARAM sizeType;
  };
  // The rows depend on their order, since each starts from the state the previous one left. The
  // first restore returns to maximised because the window was minimised from there, and the second
  // reaches normal.
  const Case cases[] = {
      {SW_MAXIMIZE, SW_SHOWMAXIMIZED, false, true, SIZE_MAXIMIZED},
      {SW_MINIMIZE, SW_SHOWMINIMIZED, true, false, SIZE_MINIMIZED},
      {SW_RESTORE, SW_SHOWMAXIMIZED, false, true, SIZE_MAXIMIZED},  // back to maximised
      {SW_RESTORE, SW_SHOWNORMAL, false, false, SIZE_RESTORED},
  };
  for (const Case& c : cases) {
    test::clearSpy();
    ShowWindow(h, c.cmd);
    EXPECT_EQ(c.iconic, IsIconic(h) != 0) << c.cmd;
    EXPECT_EQ(c.zoomed, IsZoomed(h) != 0) << c.cmd;
    WINDOWPLACEMENT wp;
    ASSERT_TRUE(GetWindowPlacement(h, &wp));
    EXPECT_EQ(c.showCmd, wp.showCmd) << c.cmd;
    EXPECT_EQ((RECT{100, 100, 700, 500}), wp.rcNormalPosition) << c.cmd;
    std::vector<test::SpyRecord> sizes;
    for (const test::SpyRecord& s : test::spy(h))
      if (s.message == WM_SIZE) sizes.push_back(s);
    ASSERT_FALSE(sizes.empty()) << c.cmd;
    // Only the last WM_SIZE is compared, so earlier ones sent during the same change do not
    // matter.
    EXPECT_EQ(c.sizeType, sizes.back().wParam) << c.cmd;
  }
  // Maximised fills the work area, the frame hanging outside it.
  ShowWindow(h, SW_MAXIMIZE);
  RECT r;
  GetWindowRect(h, &r);
  // The work area is 1920 by 1040 and the frame extends 8 pixels past each side.
  EXPECT_EQ((RECT{-8, -8, 1928, 1048}), r);

  // A placement saved in each state comes back the same in a new window.
  for (UINT showCmd : {SW_SHOWNORMAL, SW_SHOWMAXIMIZED, SW_SHOWMINIMIZED}) {
    WINDOWPLACEMENT saved;
    saved.showCmd = showCmd;
    saved.rcNormalPosition = RECT{200, 150, 800, 650};
    HWND n = make(WS_OVERLAPPEDWINDOW);
    ASSERT_TRUE(SetWindowPlacement(n, &saved));
    WINDOWPLACEMENT back;
    GetWindowPlacement(n, &back);
    EXPECT_EQ(showCmd, back.showCmd);
    EXPECT_EQ(saved.rcNormalPosition, back.rcNormalPosition);
    EXPECT_TRUE(IsWindowVisible(n));
    ShowWindow(n, SW_RESTORE);
    if (showCmd == SW_SHOWMINIMIZED) ShowWindow(n, SW_RESTORE);
    GetWindowRect(n, &r);
    EXPECT_EQ(saved.rcNormalPosition, r) << showCmd;
  }
  WINDOWPLACEMENT bad;
  // The length has to match the structure, so a wrong value makes the call fail before any
  // placement is applied.
  bad.length = 3;
  EXPECT_FALSE(SetWindowPlacement(h, &bad));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

// ---- z-order, activation, focus, capture, input --------------------------------------------------

TEST_F(Windows, ZOrderKeepsTheTopmostBandAndOwnedAboveOwner) {
  HWND a = make(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  HWND b = make(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  HWND c = make(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  // The list runs from front to back, and a new visible window goes to the front.
  EXPECT_EQ((std::vector<HWND>{c, b, a}), zOrder());
  SetWindowPos(a, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  EXPECT_EQ((std::vector<HWND>{a, c, b}), zOrder());
  EXPECT_TRUE(GetWindowLongPtr(a, GWL_EXSTYLE) & WS_EX_TOPMOST);
  BringWindowToTop(b);  // the top of its own band only
  EXPECT_EQ((std::vector<HWND>{a, b, c}), zOrder());
  SetWindowPos(b, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  EXPECT_EQ((std::vector<HWND>{a, c, b}), zOrder());
  // Leaving the topmost band puts the window at the front of the ordinary one, so the order stays
  // the same and only the style bit changes.
  SetWindowPos(a, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  EXPECT_FALSE(GetWindowLongPtr(a, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_EQ((std::vector<HWND>{a, c, b}), zOrder());
  HWND owned = make(WS_POPUP | WS_VISIBLE, c);
  BringWindowToTop(c);
  // Raising the owner brings its owned popup along and keeps it directly in front.
  EXPECT_EQ((std::vector<HWND>{owned, c, a, b}), zOrder());
  // The index counts from zero at the front, and the owned popup holds zero.
  EXPECT_EQ(1, test::snapshot(c)->zIndex);
  std::vector<HWND> listed;
  EnumWindows([](HWND h, LPARAM l) -> BOOL {
    reinterpret_cast<std::vector<HWND>*>(l)->push_back(h);
    return 1;
  }, reinterpret_cast<LPARAM>(&listed));
  EXPECT_EQ(zOrder(), listed);
}

// Follows activation and focus through showing a second window, moving the focus to a child,
// asking from another thread, disabling the focused window and losing the foreground.
TEST_F(Windows, ActivationAndFocusSendTheirMessagesInOrder) {
  HWND a = make(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  // The show sequence of a first window: activated (and focused) before WM_WINDOWPOSCHANGED.
  EXPECT_EQ((std::vector<UINT>{WM_GETMINMAXINFO, WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE,
                               WM_MOVE, WM_SHOWWINDOW, WM_WINDOWPOSCHANGING, WM_ACTIVATEAPP,
                               WM_NCACTIVATE, WM_ACTIVATE, WM_SETFOCUS, WM_WINDOWPOSCHANGED}),
            test::spyMessages(a));
  EXPECT_EQ(a, GetForegroundWindow());
  EXPECT_EQ(a, GetActiveWindow());
  EXPECT_EQ(a, GetFocus());
  HWND b = make(WS_OVERLAPPEDWINDOW);
  HWND edit = make(WS_CHILD | WS_VISIBLE, b);
  test::clearSpy();
  ShowWindow(b, SW_SHOW);
  // Limits the comparison to activation and focus, leaving out the show and position messages sent
  // at the same time.
  const std::vector<UINT> act = {WM_NCACTIVATE, WM_ACTIVATE, WM_SETFOCUS, WM_KILLFOCUS};
  EXPECT_EQ((std::vector<UINT>{WM_NCACTIVATE, WM_ACTIVATE, WM_KILLFOCUS}), test::spyMessages(a, act));
  EXPECT_EQ((std::vector<UINT>{WM_NCACTIVATE, WM_ACTIVATE, WM_SETFOCUS}), test::spyMessages(b, act));
  test::clearSpy();
  // SetFocus returns the window that had the focus before, here the parent.
  EXPECT_EQ(b, SetFocus(edit));
  EXPECT_EQ(edit, GetFocus());
  EXPECT_EQ(std::vector<UINT>{WM_KILLFOCUS}, test::spyMessages(b, act));
  EXPECT_EQ(std::vector<UINT>{WM_SETFOCUS}, test::spyMessages(edit, act));
  // Focus is per thread: another thread sees none and cannot take it.
  HWND seen = reinterpret_cast<HWND>(1);
  HWND taken = reinterpret_cast<HWND>(1);
  std::thread([&] {
    seen = GetFocus();
    taken = SetFocus(a);
  }).join();
  EXPECT_EQ(nullptr, seen);
  EXPECT_EQ(nullptr, taken);
  EXPECT_EQ(edit, GetFocus());
  // Disabling the focus window drops the focus.
  EXPECT_FALSE(EnableWindow(edit, 0));
  EXPECT_FALSE(IsWindowEnabled(edit));
  EXPECT_EQ(nullptr, GetFocus());
  EXPECT_TRUE(EnableWindow(edit, 1));
  test::takeForegroundElsewhere();
  EXPECT_EQ(nullptr, GetForegroundWindow());
  EXPECT_EQ(nullptr, GetActiveWindow());
}

TEST_F(Windows, InputGoesToCaptureOrTheEnabledWindowUnderThePoint) {
  HWND a = make(WS_POPUP | WS_VISIBLE, nullptr, 0, RECT{0, 0, 200, 200});
  HWND b = make(WS_POPUP | WS_VISIBLE, nullptr, 0, RECT{300, 0, 500, 200});
  // Clears away whatever creation left in the queue and the spy, so the lists below hold only
  // injected input.
  test::pump();
  test::clearSpy();
  ASSERT_TRUE(test::click(POINT{50, 60}));
  test::pump();
  EXPECT_EQ((std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP}),
            test::spyMessages(a, {WM_LBUTTONDOWN, WM_LBUTTONUP}));
  // A disabled window takes no input; a disabled child's parent answers for it.
  EnableWindow(b, 0);
  EXPECT_FALSE(test::click(POINT{350, 50}));
  EnableWindow(b, 1);
  HWND button = make(WS_CHILD | WS_VISIBLE | WS_DISABLED, b, 0, RECT{10, 10, 60, 40});
  // The button covers (310, 10) to (360, 40) on the screen, so the point is inside it. While the
  // button is disabled the search gives the parent instead.
  EXPECT_EQ(b, WindowFromPoint(POINT{320, 20}));
  EnableWindow(button, 1);
  EXPECT_EQ(button, WindowFromPoint(POINT{320, 20}));
  // Capture takes the mouse wherever it is, in client coordinates.
  SetCapture(a);
  test::clearSpy();
  test::mouseMove(POINT{350, 50});
  test::pump();
  auto moves = test::spy(a);
  ASSERT_EQ(1u, moves.size());
  EXPECT_EQ(WM_MOUSEMOVE, moves[0].message);
  // The point lies over the other window, but the capture wins. The capturing window sits at (0,
  // 0) without a frame, so its client coordinates equal the screen ones even outside its own 200
  // by 200 area.
  EXPECT_EQ(MAKELPARAM(350, 50), moves[0].lParam);
  ReleaseCapture();
  EXPECT_EQ(std::vector<UINT>{WM_CAPTURECHANGED}, test::spyMessages(a, {WM_CAPTURECHANGED}));
  // A low-level hook sees input first and may swallow it.
  static int hooked = 0;
  hooked = 0;
  HHOOK hook = SetWindowsHookEx(WH_MOUSE_LL, [](int code, WPARAM wp, LPARAM lp) -> LRESULT {
    ++hooked;
    // A nonzero result swallows the event, so the press goes no further, while the release is
    // passed on.
    if (wp == WM_LBUTTONDOWN) return 1;
    return CallNextHookEx(nullptr, code, wp, lp);
  }, nullptr, 0);
  ASSERT_NE(nullptr, hook);
  test::clearSpy();
  EXPECT_FALSE(test::mouseButton(POINT{50, 50}, 0, true));
  EXPECT_TRUE(test::mouseButton(POINT{50, 50}, 0, false));
  test::pump();
  // The hook saw both events although only the release reached the window.
  EXPECT_EQ(2, hooked);
  EXPECT_EQ(std::vector<UINT>{WM_LBUTTONUP}, test::spyMessages(a, {WM_LBUTTONDOWN, WM_LBUTTONUP}));
  EXPECT_TRUE(UnhookWindowsHookEx(hook));
  // Keys go to the focus window; TranslateMessage makes the characters.
  SetForegroundWindow(a);
  test::clearSpy();
  test::keyPress('A');
  test::typeText(u"z");
  test::pump();
  auto chars = test::spy(a);
  std::vector<UINT> ids;
  for (auto& s : chars) ids.push_back(s.message);
  // A simulated key press gives WM_KEYDOWN and WM_KEYUP with the translated character between
  // them, while typed text arrives as a bare WM_CHAR.
  EXPECT_EQ((std::vector<UINT>{WM_KEYDOWN, WM_CHAR, WM_KEYUP, WM_CHAR}), ids);
  // No shift key is down, so the A key produces a lower-case letter.
  EXPECT_EQ(static_cast<WPARAM>(u'a'), chars[1].wParam);
  EXPECT_EQ(static_cast<WPARAM>(u'z'), chars[3].wParam);
}

TEST_F(Windows, NonClientInputAndDefaultHitTesting) {
  HWND h = make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr, 0, RECT{0, 0, 400, 300});
  struct Case {
    POINT pt;
    LRESULT hit;
  };
  // With a 400 by 300 window and a frame of 8 at the sides and 31 on top, (200, 15) is below the
  // top edge but still in the caption, (2, 150) is in the left edge, and (398, 298) is in both the
  // right and bottom edges.
  const Case cases[] = {{{200, 150}, HTCLIENT}, {{200, 15}, HTCAPTION}, {{2, 150}, HTLEFT},
                        {{398, 298}, HTBOTTOMRIGHT}, {{200, 2}, HTTOP}, {{900, 900}, HTNOWHERE}};
  for (const Case& c : cases)
    EXPECT_EQ(c.hit, SendMessage(h, WM_NCHITTEST, 0, MAKELPARAM(c.pt.x, c.pt.y))) << c.pt.x;
  test::pump();
  test::clearSpy();
  // Button 1 with false is a release of the right button, and the hit code passed here comes back
  // as the message's wParam.
  test::ncMouse(POINT{200, 15}, 1, false, HTCAPTION);
  test::pump();
  auto nc = test::spy(h);
  ASSERT_EQ(1u, nc.size());
  EXPECT_EQ(WM_NCRBUTTONUP, nc[0].message);
  EXPECT_EQ(static_cast<WPARAM>(HTCAPTION), nc[0].wParam);
}

// ---- menus and layered windows ----------------------------------------------------------------

TEST_F(Windows, SystemMenuStatesAndPopupMenus) {
  HWND h = make(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  HMENU sys = GetSystemMenu(h, 0);
  ASSERT_NE(nullptr, sys);
  // EnableMenuItem returns the previous state, so MF_ENABLED is the expected answer to graying the
  // item.
  EXPECT_EQ(MF_ENABLED, EnableMenuItem(sys, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED));
  EXPECT_EQ(MF_GRAYED, GetMenuState(sys, SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED);
  EXPECT_EQ(MF_GRAYED, test::snapshot(h)->systemMenu[SC_CLOSE]);
  // All bits set is the answer for an id the menu does not contain; zero would be confused with an
  // enabled item.
  EXPECT_EQ(0xFFFFFFFFu, GetMenuState(sys, 12345, MF_BYCOMMAND));
  // A plain popup has no WS_SYSMENU, so there is no system menu to give.
  EXPECT_EQ(nullptr, GetSystemMenu(make(WS_POPUP), 0));
  EXPECT_EQ(nullptr, GetMenu(h));
  EXPECT_TRUE(DrawMenuBar(h));

  HMENU popup = CreatePopupMenu();
  AppendMenu(popup, MF_STRING, 11, u"One");
  AppendMenu(popup, MF_STRING | MF_GRAYED, 12, u"Two");
  // The chooser stands in for the user, so tracking the menu ends without real input.
  test::setPopupMenuChooser([](HMENU, HWND, POINT) -> UINT_PTR { return 11; });
  EXPECT_EQ(11, TrackPopupMenuEx(popup, TPM_RETURNCMD | TPM_NONOTIFY, 5, 5, h, nullptr));
  test::setPopupMenuChooser([](HMENU, HWND, POINT) -> UINT_PTR { return 12; });  // grayed
  // A grayed item cannot be chosen, so the call gives zero although the chooser names it.
  EXPECT_EQ(0, TrackPopupMenuEx(popup, TPM_RETURNCMD, 5, 5, h, nullptr));
  test::setPopupMenuChooser([](HMENU, HWND, POINT) -> UINT_PTR { return 11; });
  test::clearSpy();
  // Without TPM_RETURNCMD the result only says that the call worked, and the choice arrives as
  // WM_COMMAND after the menu loop has ended.
  EXPECT_TRUE(TrackPopupMenuEx(popup, 0, 5, 5, h, nullptr));
  test::pump();
  EXPECT_EQ((std::vector<UINT>{WM_ENTERMENULOOP, WM_INITMENUPOPUP, WM_UNINITMENUPOPUP,
                               WM_EXITMENULOOP, WM_COMMAND}),
            test::spyMessages(h, {WM_ENTERMENULOOP, WM_INITMENUPOPUP, WM_UNINITMENUPOPUP,
                                  WM_EXITMENULOOP, WM_COMMAND}));
  DestroyMenu(popup);
}

TEST_F(Windows, LayeredWindowsKeepTheLastFrameAndAnimationEndsAtOnce) {
  HWND h = make(WS_POPUP, nullptr, WS_EX_LAYERED);
  LayeredFrame f;
  f.width = 2;
  f.height = 1;
  f.pixels = {0xFF0000FF, 0x80000080};
  f.alpha = 200;
  ASSERT_TRUE(UpdateLayeredWindowFrame(h, f));
  // Changes one pixel and sends the frame again, so the check on the snapshot shows that the
  // second frame replaced the first.
  f.pixels[0] = 0;
  ASSERT_TRUE(UpdateLayeredWindowFrame(h, f));
  auto snap = test::snapshot(h);
  ASSERT_TRUE(snap->layeredFrame);
  EXPECT_EQ(0u, snap->layeredFrame->pixels[0]);
  EXPECT_EQ(200, snap->layeredAlpha);
  // A frame of 2 by 1 needs two pixels and now has one, so it is refused.
  f.pixels.pop_back();  // does not match the size
  EXPECT_FALSE(UpdateLayeredWindowFrame(h, f));
  // The new window lacks WS_EX_LAYERED.
  EXPECT_FALSE(UpdateLayeredWindowFrame(make(WS_POPUP), LayeredFrame{}));
  // Visibility is checked straight after each call, with no wait for the 200 milliseconds
  // requested.
  EXPECT_TRUE(AnimateWindow(h, 200, AW_BLEND));
  EXPECT_TRUE(IsWindowVisible(h));
  EXPECT_TRUE(AnimateWindow(h, 200, AW_BLEND | AW_HIDE));
  EXPECT_FALSE(IsWindowVisible(h));
}

// A narrow property name reaches the wide name its UTF-8 decodes to. Ill-formed bytes become
// U+FFFD, one for each maximal ill-formed part, and never alias a well-formed name: the window
// table's own decoder once read the overlong "\xc1\x81" as "A" and a cut sequence as a control
// character.
TEST_F(Windows, NarrowPropertyNamesAreDecodedAsUtf8) {
  struct Case {
    const char* narrow;
    std::u16string wide;
  };
  // The byte 0xC1 can never begin a sequence and 0x81 is then a stray continuation, which gives
  // two replacements. In the cut case 0xE2 0x82 is a valid beginning, so it counts as one part and
  // the x after it is kept.
  const Case cases[] = {
      {"caf\xc3\xa9", u"caf\u00e9"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"\xc1\x81", u"\uFFFD\uFFFD"},  // overlong "A"
      {"\xe2\x82x", u"\uFFFDx"},       // a cut three-byte sequence
      {"\xff", u"\uFFFD"},
  };
  HWND h = make(WS_POPUP);
  // A marker under the real name "A". If the overlong form were decoded to that letter, the loop
  // would overwrite and then remove it, and the final check would fail.
  EXPECT_TRUE(SetProp(h, u"A", reinterpret_cast<HANDLE>(100)));
  intptr_t value = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.narrow);
    // Each case stores a different value, so one left by an earlier case could not pass. Counting
    // starts at 1 because null means the property is missing.
    const auto data = reinterpret_cast<HANDLE>(value++);
    EXPECT_TRUE(SetProp(h, c.narrow, data));
    EXPECT_EQ(data, GetProp(h, c.wide.c_str()));
    EXPECT_EQ(data, RemoveProp(h, c.narrow));
  }
  EXPECT_EQ(reinterpret_cast<HANDLE>(100), GetProp(h, u"A"));
}

}  // namespace
