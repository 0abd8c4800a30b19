// Activation under a window manager, both ways: the user's choice on the display reaches the
// windows, and a modal window keeps its owner's page from clicks and keys.
#include "tests/desk/x11_app/app_window_fixture.h"


namespace {

using namespace pel_test::app_windows;

// A modal window over a viewer: the viewer's page takes no click and no key while the modal
// window keeps its owner disabled, and takes them again once the owner is enabled.
TEST_F(AppWindowManagedTest, AModalWindowKeepsClicksAndKeysFromItsOwnersPage) {
  const std::string counting =
      "<script>window.got = []; for (const t of ['mousedown', 'keydown']) "
      "document.addEventListener(t, () => got.push(t));</script>";
  HWND viewer = showPage(u"Viewer", WS_OVERLAPPEDWINDOW, 0, {40, 60, 440, 360}, "#c80000", u"PelAppHost", counting);
  ASSERT_NE(viewer, nullptr);
  auto viewerPage = webviews_.back();
  ASSERT_TRUE(loop_.runUntil([&] { return pixel(240, 220) == 0xc80000; }));
  // As a modal window is shown: the owner disabled, the dialog owned by it.
  EnableWindow(viewer, 0);
  HWND dialog = showPage(u"Dialog", WS_OVERLAPPEDWINDOW, 0, {560, 60, 860, 360}, "#0000c8", u"PelAppHost", counting);
  ASSERT_NE(dialog, nullptr);
  SetWindowLongPtr(dialog, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(viewer));
  auto dialogPage = webviews_.back();
  ASSERT_TRUE(loop_.runUntil([&] { return pixel(700, 220) == 0x0000c8; }));
  auto got = [&](const std::shared_ptr<web::Webview>& page) { return evaluate(page, "got.slice().sort().join()"); };
  ASSERT_EQ(got(viewerPage), "\"\"");

  // A click and a key on the viewer, then on the dialog: only the dialog's reach its page.
  clickAt(240, 220);
  typeKey(XK_a);
  loop_.runUntil([] { return false; }, 200);
  clickAt(700, 220);
  // The window manager gives the clicked window the keyboard: a key typed before it did would go
  // to the window that had it, as it would for a person typing that fast.
  EXPECT_TRUE(loop_.runUntil([&] { return focusIsIn(host_->xWindowOf(dialog)); }, 10000));
  typeKey(XK_b);
  // The key typed over the viewer may reach the dialog, the active window, as it would on any
  // desktop; what matters is that the viewer's page has none of it.
  auto kinds = [&](const std::shared_ptr<web::Webview>& page) {
    return evaluate(page, "[...new Set(got)].sort().join()");
  };
  EXPECT_TRUE(loop_.runUntil([&] { return kinds(dialogPage) == "\"keydown,mousedown\""; }, 10000))
      << got(dialogPage);
  EXPECT_EQ(got(viewerPage), "\"\"");

  // The modal window ends: the viewer's page takes input again.
  EnableWindow(viewer, 1);
  DestroyWindow(dialog);
  loop_.runUntil([] { return false; }, 300);
  clickAt(240, 220);
  EXPECT_TRUE(loop_.runUntil([&] { return focusIsIn(host_->xWindowOf(viewer)); }, 10000));
  typeKey(XK_a);
  EXPECT_TRUE(loop_.runUntil([&] { return got(viewerPage) == "\"keydown,mousedown\""; }, 10000))
      << got(viewerPage);
}

// A modal window ends: the window manager hands the activation back to the owner's window while
// its page takes input again, and the browser may take the activation first, as here (the window
// active again on the display before its input is back). Keys typed then reach the page, without
// a click.
TEST_F(AppWindowManagedTest, APageTakingInputAgainHasTheKeyboardOfItsActiveWindow) {
  const std::string counting = "<script>window.keys = []; document.addEventListener('keydown', e => keys.push(e.key));</script>";
  HWND viewer = showPage(u"Viewer", WS_OVERLAPPEDWINDOW, 0, {40, 60, 440, 360}, "#c80000", u"PelAppHost", counting);
  ASSERT_NE(viewer, nullptr);
  auto page = webviews_.back();
  const XWindowId xid = host_->xWindowOf(viewer);
  ASSERT_TRUE(loop_.runUntil([&] { return pixel(240, 220) == 0xc80000; }));
  SetForegroundWindow(viewer);
  ASSERT_TRUE(loop_.runUntil([&] { return focusIsIn(xid); }, 10000));
  typeKey(XK_a);
  ASSERT_TRUE(loop_.runUntil([&] { return evaluate(page, "keys.join()") == "\"a\""; }, 10000))
      << "keys before: " << evaluate(page, "keys.join()");

  // As a modal window shows: the viewer disabled, the modal window (here another program's)
  // active. It goes, and the window manager activates the viewer again.
  EnableWindow(viewer, 0);
  Window modal = XCreateSimpleWindow(raw_, DefaultRootWindow(raw_), 500, 100, 300, 200, 0, 0, 0x808080);
  XMapWindow(raw_, modal);
  XSync(raw_, False);
  activateAsUser(modal);
  ASSERT_TRUE(loop_.runUntil([&] { return focusIsIn(modal); }, 10000));
  XDestroyWindow(raw_, modal);
  XSync(raw_, False);
  activateAsUser(xid);
  ASSERT_TRUE(loop_.runUntil([&] { return focusIsIn(xid); }, 10000));
  loop_.runUntil([] { return false; }, 500);  // the browser takes the activation in
  EnableWindow(viewer, 1);
  // The browser takes the input back a moment after the program sent it, and a key it gets
  // before then is not the page's: on a busy machine that moment can outlast a key typed at once.
  // What matters is that the page has the keyboard from then on, without a click, so the key is
  // typed again while none has arrived.
  bool arrived = false;
  for (int tries = 0; tries < 4 && !arrived; ++tries) {
    typeKey(XK_b);
    arrived = loop_.runUntil([&] { return evaluate(page, "keys.join()") != "\"a\""; }, 3000);
  }
  EXPECT_TRUE(arrived);
  EXPECT_EQ(evaluate(page, "keys.slice(0, 2).join()"), "\"a,b\"") << evaluate(page, "keys.join()");
}

TEST_F(AppWindowManagedTest, TheUsersActivationOnTheDisplayReachesTheWindows) {
  HWND a = showPage(u"First", WS_OVERLAPPEDWINDOW, 0, {50, 50, 400, 350}, "#c80000", u"PelAppActivationHost");
  HWND b = showPage(u"Second", WS_OVERLAPPEDWINDOW, 0, {450, 50, 800, 350}, "#0000c8", u"PelAppActivationHost");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  XWindowId xa = host_->xWindowOf(a), xb = host_->xWindowOf(b);
  ASSERT_NE(xa, 0u);
  ASSERT_NE(xb, 0u);
  SetForegroundWindow(a);
  loop_.runUntil([] { return false; }, 1500);  // past the time the display is given to follow
  ASSERT_EQ(GetForegroundWindow(), a);
  activations.clear();

  // The user picks the second window: it is activated, the first deactivated.
  activateAsUser(xb);
  EXPECT_TRUE(loop_.runUntil([&] { return GetForegroundWindow() == b; }, 10000));
  using Seen = std::vector<std::pair<UINT, WPARAM>>;
  auto has = [](const Seen& seen, UINT message, WPARAM w) {
    return std::find(seen.begin(), seen.end(), std::make_pair(message, w)) != seen.end();
  };
  EXPECT_TRUE(has(activations[b], WM_ACTIVATE, WA_ACTIVE));
  EXPECT_TRUE(has(activations[b], WM_NCACTIVATE, 1));
  EXPECT_TRUE(has(activations[a], WM_ACTIVATE, WA_INACTIVE));
  EXPECT_TRUE(has(activations[a], WM_NCACTIVATE, 0));
  // And it stays so: the program's answer does not bring the first one back.
  loop_.runUntil([] { return false; }, 1500);
  EXPECT_EQ(GetForegroundWindow(), b);

  // Another program's window takes the activation: none of the program's windows is active.
  // (The window manager may already activate it when it is mapped.)
  Display* d = raw_;
  activations.clear();
  Window other = XCreateSimpleWindow(d, DefaultRootWindow(d), 300, 400, 200, 150, 0, 0, 0xffffff);
  XMapWindow(d, other);
  XFlush(d);
  loop_.runUntil([] { return false; }, 300);
  activateAsUser(other);
  EXPECT_TRUE(loop_.runUntil([&] { return GetForegroundWindow() == nullptr; }, 10000));
  EXPECT_TRUE(has(activations[b], WM_NCACTIVATE, 0));
  EXPECT_TRUE(has(activations[b], WM_ACTIVATE, WA_INACTIVE));

  // Back to the first window from the display.
  activateAsUser(xa);
  EXPECT_TRUE(loop_.runUntil([&] { return GetForegroundWindow() == a; }, 10000));
  XDestroyWindow(d, other);
  XFlush(d);
}

}  // namespace
