// Windows sealed as the webview host sets them: nothing of the browser shows through (its keys,
// menus, drops, drags, questions, developer tools, dimming), and the windows carry the program's
// class and name.
#include "tests/desk/x11_app/app_window_fixture.h"

#include <cstdio>

#include "desk/window/dragdrop.h"
#include "tests/desk/x11/x_properties.h"
#include "tests/desk/x11/xdnd_source.h"

namespace {

using namespace pel_test::app_windows;

TEST_F(SealedWindowTest, BrowserKeysReachThePageAndNothingOfTheBrowserOpensOrCloses) {
  HWND top = showSealed(u"Keys", {100, 100, 600, 450}, "<input id=field>");
  ASSERT_NE(top, nullptr);
  HWND other = showSealed(u"Other", {620, 100, 900, 400});
  ASSERT_NE(other, nullptr);
  auto view = webviews_.front();
  XWindowId xid = host_->xWindowOf(top), xOther = host_->xWindowOf(other);
  ASSERT_NE(xid, 0u);
  ASSERT_NE(xOther, 0u);
  XRect g;
  ASSERT_TRUE(x_->geometry(xid, g));
  clickAt(g.x + 200, g.y + 200);
  ASSERT_TRUE(loop_.runUntil([&] { return evaluate(view, "document.hasFocus()") == "true"; }));
  watchMaps();
  closeMessages.clear();

  struct Row {
    const char* name;
    std::vector<KeySym> keys;
    // Chromium keeps the key for itself before any page sees it (a reserved accelerator): the
    // page may miss it; nothing of the browser's may follow all the same.
    bool browserFirst = false;
  };
  const std::vector<Row> table = {
      {"quit", {XK_Control_L, XK_Shift_L, XK_q}, true},
      {"new tab", {XK_Control_L, XK_t}},
      {"new window", {XK_Control_L, XK_n}},
      {"incognito window", {XK_Control_L, XK_Shift_L, XK_n}},
      {"reopen tab", {XK_Control_L, XK_Shift_L, XK_t}},
      {"save page", {XK_Control_L, XK_s}},
      {"print", {XK_Control_L, XK_p}},
      {"find", {XK_Control_L, XK_f}},
      {"find next", {XK_F3}},
      {"history", {XK_Control_L, XK_h}},
      {"downloads", {XK_Control_L, XK_j}},
      {"open file", {XK_Control_L, XK_o}},
      {"bookmark", {XK_Control_L, XK_d}},
      {"bookmarks manager", {XK_Control_L, XK_Shift_L, XK_o}},
      {"address bar", {XK_Control_L, XK_l}},
      {"search", {XK_Control_L, XK_k}},
      {"reload", {XK_Control_L, XK_r}},
      {"reload key", {XK_F5}},
      {"hard reload", {XK_Control_L, XK_F5}},
      {"full screen", {XK_F11}},
      {"help", {XK_F1}},
      {"caret browsing", {XK_F7}},
      {"menu", {XK_F10}},
      {"toolbar focus", {XK_F6}},
      {"developer tools", {XK_F12}},
      {"inspector", {XK_Control_L, XK_Shift_L, XK_i}},
      {"console", {XK_Control_L, XK_Shift_L, XK_j}},
      {"inspect element", {XK_Control_L, XK_Shift_L, XK_c}},
      {"page source", {XK_Control_L, XK_u}},
      {"zoom in", {XK_Control_L, XK_equal}},
      {"zoom in with plus", {XK_Control_L, XK_Shift_L, XK_plus}},
      {"zoom in on the keypad", {XK_Control_L, XK_KP_Add}},
      {"zoom out", {XK_Control_L, XK_minus}},
      {"zoom reset", {XK_Control_L, XK_0}},
      {"back", {XK_Alt_L, XK_Left}},
      {"home", {XK_Alt_L, XK_Home}},
      {"app menu", {XK_Alt_L, XK_f}},
      {"next tab", {XK_Control_L, XK_Tab}},
      {"tab by number", {XK_Control_L, XK_1}},
      {"clear browsing data", {XK_Control_L, XK_Shift_L, XK_Delete}},
      {"bookmarks bar", {XK_Control_L, XK_Shift_L, XK_b}},
      {"task manager", {XK_Shift_L, XK_Escape}},
  };
  const std::vector<XWindowId> ours{xid, xOther};
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    size_t before = seenCount(view);
    chord(row.keys);
    const bool seen = loop_.runUntil([&] { return seenCount(view) >= before + row.keys.size(); }, 10000);
    EXPECT_TRUE(seen || row.browserFirst) << "the page did not see the keys";
    EXPECT_EQ(foreignMaps(ours), std::vector<Window>{});
    ASSERT_TRUE(env_->browserAlive());
    ASSERT_TRUE(geometryIs(xid, g) || x_->geometry(xid, g)) << "the window is gone";
    ASSERT_EQ(evaluate(view, "window.sentinel"), "1") << "the page was reloaded or left";
  }
  // Ctrl+wheel does not zoom either.
  XTestFakeKeyEvent(raw_, XKeysymToKeycode(raw_, XK_Control_L), True, CurrentTime);
  XTestFakeButtonEvent(raw_, 4, True, CurrentTime);
  XTestFakeButtonEvent(raw_, 4, False, CurrentTime);
  XTestFakeKeyEvent(raw_, XKeysymToKeycode(raw_, XK_Control_L), False, CurrentTime);
  XFlush(raw_);
  EXPECT_TRUE(loop_.runUntil([&] { return evaluate(view, "seen.includes('wheel')") == "true"; }));
  // A round trip through the browser: whatever a key started has shown by now.
  HWND late = showSealed(u"Late", {300, 300, 500, 500});
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(foreignMaps({xid, xOther, host_->xWindowOf(late)}), std::vector<Window>{});
  EXPECT_EQ(evaluate(view, "String(devicePixelRatio)"), "\"1\"");
  EXPECT_EQ(evaluate(view, "document.fullscreenElement === null && innerHeight < screen.height"), "true");
  EXPECT_TRUE(IsWindow(top) && IsWindow(other));
  EXPECT_TRUE(closeMessages.empty());

  // Ctrl+W and Alt+F4 go through the window's close handling, which keeps it here.
  for (auto keys : {std::vector<KeySym>{XK_Control_L, XK_w}, std::vector<KeySym>{XK_Alt_L, XK_F4}}) {
    closeMessages.clear();
    chord(keys);
    EXPECT_TRUE(loop_.runUntil([&] { return !closeMessages.empty(); }));
    EXPECT_TRUE(IsWindow(top));
    EXPECT_EQ(evaluate(view, "window.sentinel"), "1");
  }
}

TEST_F(SealedWindowTest, TheWindowsCarryTheProgramsClass) {
  // The browser's launch window, and one it opened for the program.
  HWND first = showSealed(u"Class", {100, 100, 400, 300});
  ASSERT_NE(first, nullptr);
  HWND second = showSealed(u"Second", {500, 100, 800, 300});
  ASSERT_NE(second, nullptr);
  for (HWND top : {first, second}) {
    XClassHint hint{};
    ASSERT_TRUE(XGetClassHint(raw_, host_->xWindowOf(top), &hint));
    EXPECT_STREQ(hint.res_name, "pelmora");
    EXPECT_STREQ(hint.res_class, "Pelmora");
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
}

// The browser's own context menu never shows. On a selection or in a field the program is asked
// for its menu with the editing items, and the item chosen does its job in the page; elsewhere,
// or when the page turns the menu off, nothing is asked.
TEST_F(SealedWindowTest, RightClicksAskTheProgramsMenuWithTheEditingItemsOnly) {
  struct Asked {
    std::vector<std::string> items;
    std::string choose;
  };
  std::vector<Asked> asked;
  std::string choose;
  web::setContextMenuPresenter([&](const std::shared_ptr<web::AppWindow>&,
                                   const std::vector<web::ContextMenuItem>& items,
                                   std::function<void(const std::string&)> chosen) {
    Asked a;
    for (auto& i : items) a.items.push_back(i.name);
    a.choose = choose;
    asked.push_back(a);
    if (!choose.empty()) chosen(choose);
  });
  HWND top = showSealed(u"Menu", {100, 100, 600, 450},
                        "<p id=text style='font-size:30px;margin:0'>Pelmora words</p>"
                        "<input id=field value='typed' style='position:absolute;left:20px;top:200px'>"
                        "<div id=off style='position:absolute;left:300px;top:200px;width:100px;height:50px'></div>"
                        "<script>off.addEventListener('contextmenu', e => e.preventDefault());"
                        "document.addEventListener('contextmenu', e => seen.push('menu'));</script>");
  ASSERT_NE(top, nullptr);
  auto view = webviews_.back();
  XWindowId xid = host_->xWindowOf(top);
  XRect g;
  ASSERT_TRUE(x_->geometry(xid, g));
  // The user clicks what the window shows: a click before the page's first frame is on the
  // display can be lost in the browser (seen on a loaded machine).
  ASSERT_TRUE(loop_.runUntil([&] {
    XImage* image = XGetImage(raw_, DefaultRootWindow(raw_), g.x, g.y, 220, 40, AllPlanes, ZPixmap);
    if (!image) return false;
    bool dark = false;
    for (int y = 0; y < 40 && !dark; ++y) {
      for (int x = 0; x < 220 && !dark; ++x) dark = (XGetPixel(image, x, y) & 0xFFFFFF) < 0x404040;
    }
    XDestroyImage(image);
    return dark;
  })) << "the page's words never showed";
  watchMaps();
  auto rightClick = [&](int px, int py) {
    XTestFakeMotionEvent(raw_, -1, g.x + px, g.y + py, CurrentTime);
    XTestFakeButtonEvent(raw_, 3, True, CurrentTime);
    XTestFakeButtonEvent(raw_, 3, False, CurrentTime);
    XFlush(raw_);
  };
  auto menusSeen = [&] { return evaluate(view, "seen.filter(k => k === 'menu').length"); };

  struct Case {
    const char* name;
    const char* prepare;  // a script run first
    int x, y;
    std::vector<std::string> items;  // empty: no menu asked
  };
  const std::vector<Case> cases = {
      {"plain content", "getSelection().removeAllRanges()", 400, 100, {}},
      {"selected text", "getSelection().selectAllChildren(text)", 40, 15, {"copy"}},
      {"a field", "field.focus(); field.setSelectionRange(0, 0)", 40, 210, {"paste", "selectAll"}},
      {"selected text in a field", "field.focus(); field.select()", 40, 210, {"cut", "copy", "paste", "selectAll"}},
      {"where the page turns the menu off", "getSelection().selectAllChildren(text)", 320, 210, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asked.clear();
    evaluate(view, c.prepare);
    std::string before = menusSeen();
    rightClick(c.x, c.y);
    EXPECT_TRUE(loop_.runUntil([&] { return menusSeen() != before; })) << "the page saw no menu: " << before;
    if (c.items.empty()) {
      // A selection read back after the click: the page's menu event is over, and nothing asked.
      loop_.runUntil([&] { return evaluate(view, "1") == "1" && !asked.empty(); }, 500);
      EXPECT_TRUE(asked.empty());
    } else {
      ASSERT_TRUE(loop_.runUntil([&] { return !asked.empty(); }));
      EXPECT_EQ(asked.front().items, c.items);
    }
    EXPECT_EQ(foreignMaps({xid}), std::vector<Window>{}) << "a menu of the browser's showed";
  }

  // "Copy" on a selection puts it on the desktop's clipboard.
  evaluate(view, "getSelection().selectAllChildren(text)");
  choose = "copy";
  asked.clear();
  rightClick(40, 15);
  ASSERT_TRUE(loop_.runUntil([&] { return !asked.empty(); }));
  std::string clip;
  EXPECT_TRUE(loop_.runUntil([&] {
    std::string cmd = "DISPLAY=" + server_.display() + " timeout 5 xclip -o -selection clipboard 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[256];
    clip.clear();
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) clip.append(buf, n);
    ::pclose(p);
    return clip == "Pelmora words";
  }, 10000)) << clip;
  web::setContextMenuPresenter(nullptr);
}

// What a drop zone's window target is told.
struct RecordingTarget : IDropTarget {
  std::vector<std::vector<std::string>> drops;
  POINT at{};
  HRESULT DragEnter(const DropData&, DWORD, POINT, DWORD* effect) override {
    *effect = DROPEFFECT_COPY;
    return S_OK;
  }
  HRESULT DragOver(DWORD, POINT, DWORD* effect) override {
    *effect = DROPEFFECT_COPY;
    return S_OK;
  }
  HRESULT DragLeave() override { return S_OK; }
  HRESULT Drop(const DropData& data, DWORD, POINT pt, DWORD* effect) override {
    drops.push_back(data.files);
    at = pt;
    *effect = DROPEFFECT_COPY;
    return S_OK;
  }
};

TEST_F(SealedWindowTest, AFileDraggedFromAnotherProgramReachesTheWindowsDropTargetAndOpensNothing) {
  HWND top = showSealed(u"Drops", {100, 100, 500, 400},
                        "<script>addEventListener('drop', e => seen.push('drop:' + e.dataTransfer.files.length));"
                        "</script>");
  ASSERT_NE(top, nullptr);
  auto view = webviews_.back();
  auto target = std::make_shared<RecordingTarget>();
  ASSERT_EQ(RegisterDragDrop(top, target), S_OK);
  XWindowId xid = host_->xWindowOf(top);
  XRect g;
  ASSERT_TRUE(x_->geometry(xid, g));
  std::string file = folder_ + "/dropped picture.png";
  { FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fputs("x", f); std::fclose(f); }
  watchMaps();

  pel_test::XdndSource source{server_.display(), file};
  // The loop turns once at each pump: the drag's target is asked on this thread.
  auto turn = [&] {
    int turns = 0;
    loop_.runUntil([&] { return turns++ > 0; });
  };
  ASSERT_TRUE(source.drag(xid, g.x + 150, g.y + 120, turn))
      << "the window did not take part in the drag";
  EXPECT_TRUE(source.asked);
  EXPECT_TRUE(source.accepted);
  // The window's drop target got the file's real path at the point; the drag never reached the
  // browser, whose page saw no drop.
  ASSERT_TRUE(loop_.runUntil([&] { return !target->drops.empty(); }));
  EXPECT_EQ(evaluate(view, "seen.filter(k => k.startsWith('drop')).length"), "0");
  EXPECT_EQ(target->drops.front(), std::vector<std::string>{file});
  EXPECT_NEAR(target->at.x, g.x + 150, 3);
  EXPECT_NEAR(target->at.y, g.y + 120, 3);
  // Nothing navigated, nothing opened.
  EXPECT_EQ(evaluate(view, "window.sentinel"), "1");
  EXPECT_EQ(evaluate(view, "location.protocol"), "\"data:\"");
  EXPECT_EQ(foreignMaps({xid}), std::vector<Window>{});
}

// A quick hand lets go right after its one move, before the window could have read the files:
// the window answers that move at once, and the drop, answered once the files came, is taken.
// This is the session's first drag, when reading the files takes longest.
TEST_F(SealedWindowTest, ADropLetGoRightAfterItsOneMoveIsTaken) {
  HWND top = showSealed(u"Quick drops", {100, 100, 500, 400});
  ASSERT_NE(top, nullptr);
  auto target = std::make_shared<RecordingTarget>();
  ASSERT_EQ(RegisterDragDrop(top, target), S_OK);
  XWindowId xid = host_->xWindowOf(top);
  XRect g;
  ASSERT_TRUE(x_->geometry(xid, g));
  std::string file = folder_ + "/quick.png";
  { FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fputs("x", f); std::fclose(f); }
  auto turn = [&] {
    int turns = 0;
    loop_.runUntil([&] { return turns++ > 0; });
  };

  pel_test::XdndSource quick{server_.display(), file};
  EXPECT_TRUE(quick.dropBeforeData(xid, g.x + 150, g.y + 120, turn)) << "no answer before the source let go";
  EXPECT_TRUE(quick.accepted);
  EXPECT_TRUE(quick.taken);
  ASSERT_TRUE(loop_.runUntil([&] { return !target->drops.empty(); }));
  EXPECT_EQ(target->drops.front(), std::vector<std::string>{file});
}

// A window its modal question disabled refuses drops, the quick and the slow, and takes them
// again once the question was answered.
TEST_F(SealedWindowTest, AWindowDisabledByItsQuestionRefusesDrops) {
  HWND top = showSealed(u"Held drops", {100, 100, 500, 400});
  ASSERT_NE(top, nullptr);
  auto target = std::make_shared<RecordingTarget>();
  ASSERT_EQ(RegisterDragDrop(top, target), S_OK);
  XWindowId xid = host_->xWindowOf(top);
  XRect g;
  ASSERT_TRUE(x_->geometry(xid, g));
  std::string file = folder_ + "/held.png";
  { FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fputs("x", f); std::fclose(f); }
  auto turn = [&] {
    int turns = 0;
    loop_.runUntil([&] { return turns++ > 0; });
  };

  EnableWindow(top, 0);
  pel_test::XdndSource quick{server_.display(), file};
  EXPECT_FALSE(quick.dropBeforeData(xid, g.x + 150, g.y + 120, turn));
  EXPECT_FALSE(quick.accepted);
  pel_test::XdndSource slow{server_.display(), file};
  slow.drag(xid, g.x + 150, g.y + 120, turn);
  EXPECT_FALSE(slow.accepted);
  EXPECT_FALSE(slow.taken);
  EXPECT_TRUE(target->drops.empty());

  EnableWindow(top, 1);
  pel_test::XdndSource after{server_.display(), file};
  EXPECT_TRUE(after.drag(xid, g.x + 150, g.y + 120, turn));
  EXPECT_TRUE(after.taken);
  EXPECT_TRUE(loop_.runUntil([&] { return target->drops.size() == 1u; }));
}

// The developer tools open on the program's request only, and only where the page allows them.
TEST_F(SealedWindowTest, DeveloperToolsOpenOnlyWhereThePageAllowsThem) {
  HWND top = showSealed(u"Tools", {100, 100, 500, 400});
  ASSERT_NE(top, nullptr);
  auto view = webviews_.back();
  XWindowId xid = host_->xWindowOf(top);
  watchMaps();
  EXPECT_EQ(view->openDevTools(), web::Result::failed);
  web::Settings s = view->settings();
  s.devToolsEnabled = true;
  ASSERT_EQ(view->setSettings(s), web::Result::ok);
  ASSERT_EQ(view->openDevTools(), web::Result::ok);
  std::vector<Window> shown;
  ASSERT_TRUE(loop_.runUntil([&] {
    for (Window w : foreignMaps({xid})) shown.push_back(w);
    return !shown.empty();
  })) << "no developer tools window";
  // It stays: the guard closes only what nobody asked for.
  loop_.runUntil([] { return false; }, 1000);
  XWindowAttributes a{};
  EXPECT_TRUE(XGetWindowAttributes(raw_, shown.front(), &a) && a.map_state == IsViewable);
}

// The page's picture dragged with the mouse starts no drag of the browser's (no XDND selection
// is taken), unless the page marks it draggable.
TEST_F(SealedWindowTest, APictureDraggedOutStartsNoBrowserDragUnlessThePageAsksForOne) {
  const std::string picture =
      "data:image/svg+xml;utf8,<svg xmlns='http://www.w3.org/2000/svg' width='120' height='120'>"
      "<rect width='120' height='120' fill='green'/></svg>";
  HWND top = showSealed(u"Picture", {100, 100, 600, 450},
                        "<img id=plain src=\"" + picture + "\" style='position:absolute;left:20px;top:20px'>"
                        "<img id=asked draggable=true src=\"" + picture +
                            "\" style='position:absolute;left:250px;top:20px'>"
                            "<script>addEventListener('dragstart', e => seen.push('drag:' + e.target.id));"
                            "addEventListener('mousedown', e => seen.push('down:' + e.target.id));</script>");
  ASSERT_NE(top, nullptr);
  auto view = webviews_.back();
  // Where it was placed, once the window manager and the browser agree on it.
  const XRect g{100, 100, 500, 350};
  ASSERT_TRUE(loop_.runUntil([&] { return geometryIs(host_->xWindowOf(top), g); }));
  ASSERT_TRUE(loop_.runUntil([&] { return evaluate(view, "plain.complete && asked.complete") == "true"; }));
  // Both pictures are on the display where they are pressed, as a person sees them before
  // pressing: the browser may drop input that reaches a page before it first shows.
  ASSERT_TRUE(loop_.runUntil([&] { return pixel(g.x + 60, g.y + 60) == 0x008000 && pixel(g.x + 290, g.y + 60) == 0x008000; }))
      << "the pictures did not show";
  Atom xdnd = XInternAtom(raw_, "XdndSelection", False);
  // Presses on the picture and moves away; true when the browser took the XDND selection for a
  // drag of its own (waited for up to `wait` ms once the page saw the drag start).
  auto dragFrom = [&](int px, int py, const char* id, int wait) {
    XSetSelectionOwner(raw_, xdnd, None, CurrentTime);
    // Nobody holds the pointer (the window manager takes it for a moment as it maps and focuses
    // a window), so the press goes to the page.
    EXPECT_TRUE(loop_.runUntil([&] {
      const int r = XGrabPointer(raw_, DefaultRootWindow(raw_), False, 0, GrabModeAsync, GrabModeAsync, None, None,
                                 CurrentTime);
      if (r == GrabSuccess) XUngrabPointer(raw_, CurrentTime);
      XSync(raw_, False);
      return r == GrabSuccess;
    }));
    XTestFakeMotionEvent(raw_, -1, g.x + px, g.y + py, CurrentTime);
    XTestFakeButtonEvent(raw_, 1, True, CurrentTime);
    XFlush(raw_);
    // The page has the press before the pointer moves away, as a person's hand gives it.
    EXPECT_TRUE(loop_.runUntil([&] { return evaluate(view, std::string("seen.includes('down:") + id + "')") == "true"; }))
        << id << ": the page saw no press";
    for (int step = 1; step <= 30; ++step) {
      XTestFakeMotionEvent(raw_, -1, g.x + px + step * 4, g.y + py + step * 3, CurrentTime);
      XFlush(raw_);
      loop_.runUntil([] { return false; }, 10);
    }
    EXPECT_TRUE(loop_.runUntil([&] { return evaluate(view, std::string("seen.includes('drag:") + id + "')") == "true"; }))
        << id << ": the page saw no drag start";
    bool taken = loop_.runUntil([&] { return XGetSelectionOwner(raw_, xdnd) != None; }, wait);
    XTestFakeButtonEvent(raw_, 1, False, CurrentTime);
    XTestFakeKeyEvent(raw_, XKeysymToKeycode(raw_, XK_Escape), True, CurrentTime);
    XTestFakeKeyEvent(raw_, XKeysymToKeycode(raw_, XK_Escape), False, CurrentTime);
    XFlush(raw_);
    return taken;
  };
  EXPECT_FALSE(dragFrom(60, 60, "plain", 1000));
  // The control: the drag the page asks for is the browser's to carry, and shows so.
  EXPECT_TRUE(dragFrom(290, 60, "asked", 5000));
}

using pel_test::textProperty;

// While a window is made, the pages of the others keep running: none is held for the debugger,
// so no other window dims under the browser's "Debugger paused" banner.
TEST_F(SealedWindowTest, AWindowMadeBesideAnotherDimsNoOther) {
  HWND first = showPage(u"Birth one", WS_OVERLAPPEDWINDOW, 0, {100, 100, 500, 400}, "#00c800");
  ASSERT_NE(first, nullptr);
  const XWindowId a = host_->xWindowOf(first);
  ASSERT_NE(a, 0u);
  XRect ga;
  ASSERT_TRUE(loop_.runUntil([&] {
    return x_->geometry(a, ga) && ga.width > 100 && pixel(ga.x + ga.width / 2, ga.y + ga.height / 2) == 0x00c800;
  }));
  // The first page's colour, sampled all the while the second window is made: a dimmed page
  // shows a darker green (another window passing over it shows anything else).
  std::vector<unsigned long> dimmed;
  auto sample = [&] {
    for (auto [px, py] : {std::pair{ga.x + 10, ga.y + 10}, std::pair{ga.x + ga.width / 2, ga.y + 40},
                          std::pair{ga.x + ga.width / 2, ga.y + ga.height / 2}}) {
      const unsigned long c = pixel(px, py);
      const unsigned long r = c >> 16, g = (c >> 8) & 0xff, b = c & 0xff;
      if (r == b && r < 0x40 && g > 0x20 && g < 0xc8 && g > r + 0x20) dimmed.push_back(c);
    }
  };
  HWND second = CreateWindowEx(0, u"PelAppHost", u"Birth two", WS_POPUP, 550, 120, 300, 250, nullptr, nullptr,
                               nullptr, nullptr);
  ShowWindow(second, SW_SHOWNORMAL);
  std::shared_ptr<web::Webview> view;
  bool done = false;
  env_->createWebview([&](web::Result r, std::shared_ptr<web::Webview> w) {
    done = true;
    EXPECT_EQ(r, web::Result::ok);
    view = std::move(w);
    if (view) CreateWindowEx(0, u"PelAppContent", u"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, second, nullptr, nullptr, nullptr);
  });
  ASSERT_TRUE(loop_.runUntil([&] {
    sample();
    return done;
  }));
  ASSERT_TRUE(view);
  webviews_.push_back(view);
  view->navigateToString("<html><body style='margin:0;background:#0000ff'></body></html>");
  ASSERT_TRUE(loop_.runUntil([&] {
    sample();
    return pixel(700, 245) == 0x0000ff;
  })) << "the second window did not show its page";
  EXPECT_EQ(dimmed, std::vector<unsigned long>{}) << "the first window's page dimmed";
  EXPECT_TRUE(loop_.runUntil([&] { return pixel(ga.x + ga.width / 2, ga.y + ga.height / 2) == 0x00c800; }));

  // The window's text is its name on the display (both names the taskbar may read), whatever the
  // page calls itself, before and after the text changes.
  const XWindowId b = host_->xWindowOf(second);
  ASSERT_NE(b, 0u);
  auto named = [&](XWindowId w, const std::string& text) {
    return textProperty(raw_, w, "_NET_WM_NAME") == text && textProperty(raw_, w, "WM_NAME") == text;
  };
  auto view1 = webviews_.front();
  evaluate(view1, "document.title = 'the page'");
  ASSERT_TRUE(loop_.runUntil([&] { return evaluate(view1, "document.title") == "\"the page\""; }));
  EXPECT_TRUE(loop_.runUntil([&] { return named(a, "Birth one"); }));
  SetWindowText(first, u"Renamed \u00e9t\u00e9");
  EXPECT_TRUE(loop_.runUntil([&] { return named(a, "Renamed \xc3\xa9t\xc3\xa9"); }));
  evaluate(view1, "document.title = 'the page again'");
  ASSERT_TRUE(loop_.runUntil([&] { return evaluate(view1, "document.title") == "\"the page again\""; }));
  EXPECT_TRUE(loop_.runUntil([&] { return named(a, "Renamed \xc3\xa9t\xc3\xa9") && named(b, "Birth two"); }));
}

// A page's confirm and prompt ask the program alone: while a question is open the window shows
// the page and nothing else (no box of the browser's over it), and the program's answer is what
// the waiting page gets.
TEST_F(SealedWindowTest, APagesQuestionShowsNoBoxOfTheBrowsersAndWaitsForTheProgramsAnswer) {
  HWND top = showPage(u"Question", WS_OVERLAPPEDWINDOW, 0, {100, 100, 600, 450}, "#00c800", u"PelAppHost",
                      "<script>window.sentinel = 1;</script>");
  ASSERT_NE(top, nullptr);
  auto view = webviews_.back();
  // Another window, repainted on demand: once it shows a new colour, the browser has painted
  // well past the moment the question was asked.
  HWND other = showPage(u"Other", WS_OVERLAPPEDWINDOW, 0, {620, 100, 900, 400}, "#0000c8", u"PelAppHost",
                        "<script>window.sentinel = 1;</script>");
  ASSERT_NE(other, nullptr);
  auto painter = webviews_.back();
  ASSERT_TRUE(loop_.runUntil([&] { return evaluate(view, "window.sentinel") == "1"; }));
  ASSERT_TRUE(loop_.runUntil([&] { return evaluate(painter, "window.sentinel") == "1"; }));
  XRect g, o;
  ASSERT_TRUE(x_->geometry(host_->xWindowOf(top), g));
  ASSERT_TRUE(x_->geometry(host_->xWindowOf(other), o));
  // The points of the window (a grid over it) not in the page's colour.
  auto foreign = [&] {
    int count = 0;
    for (int y = g.y + 4; y < g.y + g.height - 4; y += 8) {
      for (int x = g.x + 4; x < g.x + g.width - 4; x += 8) count += pixel(x, y) != 0x00c800u;
    }
    return count;
  };
  ASSERT_TRUE(loop_.runUntil([&] { return foreign() == 0; })) << "the page never showed whole";

  std::shared_ptr<web::ScriptDialogDeferral> held;
  std::vector<web::ScriptDialogOpening> asked;
  web::WebviewEvents events;
  events.scriptDialogOpening = [&](web::ScriptDialogOpening& d) {
    asked.push_back(d);
    asked.back().deferral.reset();
    held = d.getDeferral();
  };
  view->setEvents(events);

  struct Case {
    const char* script;
    web::ScriptDialogKind kind;
    bool accept;
    const char* typed;
    const char* answer;  // what the page got, and its type
  };
  const std::vector<Case> cases = {
      {"confirm('[TITLE=Pelmora][OK=Close][CANCEL=Keep editing]:Leave?')", web::ScriptDialogKind::confirm, true, "",
       "true:boolean"},
      {"confirm('Leave?')", web::ScriptDialogKind::confirm, false, "", "false:boolean"},
      {"prompt('Name?', 'pic')", web::ScriptDialogKind::prompt, true, "holiday", "holiday:string"},
      {"prompt('Name?', 'pic')", web::ScriptDialogKind::prompt, false, "", "null:object"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    held.reset();
    asked.clear();
    evaluate(view, "window.answer = 'waiting'");
    evaluate(view, std::string("setTimeout(() => { window.answer = ") + c.script + "; }, 0)");
    ASSERT_TRUE(loop_.runUntil([&] { return held != nullptr; }));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, c.kind);
    for (unsigned long colour : {0xc80000ul, 0x0000c8ul}) {
      char css[16];
      std::snprintf(css, sizeof css, "#%06lx", colour);
      evaluate(painter, std::string("document.body.style.background = '") + css + "'; " + std::to_string(++round));
      EXPECT_TRUE(loop_.runUntil([&] { return pixel(o.x + o.width / 2, o.y + o.height / 2) == colour; }));
    }
    EXPECT_EQ(foreign(), 0) << "something showed over the page while it asked";
    // The page waits for the program.
    EXPECT_FALSE(held->done());
    EXPECT_EQ(c.accept ? held->accept(c.typed) : held->dismiss(), web::Result::ok);
    const std::string answer = "String(window.answer) + ':' + typeof window.answer";
    EXPECT_TRUE(loop_.runUntil([&] { return evaluate(view, answer) == std::string("\"") + c.answer + "\""; }))
        << evaluate(view, answer);
    EXPECT_EQ(foreign(), 0);
  }
}

}  // namespace
