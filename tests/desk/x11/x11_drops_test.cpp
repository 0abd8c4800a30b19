// Another program's drag of many files onto a window, on a private X server: the backend's drops
// (desk/display/x11_drops.h) take the source's list whole or in pieces (INCR), within a bound and
// a time, and hand it to the drop target of the desk window that answered the drag, and to no
// other once that one has closed.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desk/display/x11_connection.h"
#include "desk/display/x11_drops.h"
#include "desk/testing/test.h"
#include "desk/window/dragdrop.h"
#include "desk/window/window.h"
#include "tests/desk/x11/xdnd_source.h"
#include "tests/desk/x11/xvfb_server.h"

// Xlib's macros come last.
#include <X11/Xlib.h>

namespace {

using namespace desk;
using desk::display::X11Connection;
using desk::display::X11Drops;

// Takes every drag and records what it was given.
struct RecordingTarget : IDropTarget {
  size_t entered = 0;  // files at the last DragEnter
  std::vector<std::string> dropped;
  int drops = 0;
  HRESULT DragEnter(const DropData& data, DWORD, POINT, DWORD* effect) override {
    entered = data.files.size();
    *effect = DROPEFFECT_COPY;
    return S_OK;
  }
  HRESULT DragOver(DWORD, POINT, DWORD* effect) override {
    *effect = DROPEFFECT_COPY;
    return S_OK;
  }
  HRESULT DragLeave() override { return S_OK; }
  HRESULT Drop(const DropData& data, DWORD, POINT, DWORD* effect) override {
    dropped = data.files;
    ++drops;
    *effect = DROPEFFECT_COPY;
    return S_OK;
  }
};

LRESULT plainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProc(hwnd, message, wParam, lParam);
}

uint64_t ms(std::chrono::milliseconds span) { return static_cast<uint64_t>(span.count()); }

// A uri-list of `count` files, 48 bytes an entry.
std::string uriList(int count, std::vector<std::string>* paths = nullptr) {
  std::string list;
  for (int i = 0; i < count; ++i) {
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/pelmora drops/picture-%06d.png", i);
    if (paths) paths->push_back(path);
    list += "file://" + pel_test::XdndSource::encoded(path) + "\r\n";
  }
  return list;
}

class X11DropsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset();
    std::string error;
    ASSERT_TRUE(server_.start(error)) << error;
    connection_ = X11Connection::open(server_.display(), error);
    ASSERT_TRUE(connection_) << error;
    // The browser's window, as the backend finds it; the desk window it shows, at the same place.
    own_ = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(own_, nullptr);
    browser_ = XCreateSimpleWindow(own_, DefaultRootWindow(own_), 100, 100, 400, 300, 0, 0, 0);
    XMapWindow(own_, browser_);
    XSync(own_, False);
    static const bool registered = [] {
      WNDCLASSEX wc{};
      wc.lpfnWndProc = plainProc;
      wc.lpszClassName = u"DropsTestWindow";
      return RegisterClassEx(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    window_ = CreateWindowEx(0, u"DropsTestWindow", u"drops", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400, 300,
                             nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    target_ = std::make_shared<RecordingTarget>();
    ASSERT_EQ(RegisterDragDrop(window_, target_), S_OK);
    show(browser_, window_);
    drops_ = X11Drops::start(connection_, [this](desk::display::XWindowId w) -> HWND { return shownIn(w); });
    ASSERT_TRUE(drops_);
    drops_->take(browser_);
  }
  void TearDown() override {
    drops_.reset();
    if (window_) DestroyWindow(window_);
    if (own_) XCloseDisplay(own_);
    connection_.reset();
    test::reset();
  }

  // Drags the source's list over the window and drops it there if the window takes it; the
  // window's thread (this one) serves its messages meanwhile, and does `meanwhile` too.
  bool drag(pel_test::XdndSource& source, const std::function<void()>& meanwhile = {}, Window over = 0) {
    source.display = server_.display();
    return source.drag(over ? over : browser_, 300, 250, [&] {
      test::pump();
      if (meanwhile) meanwhile();
    });
  }

  // Which desk window a browser window shows, as the backend's table of windows says (asked on
  // the drops' own thread); a window that closed is in it no more.
  void show(Window x, HWND hwnd) {
    std::lock_guard lock(shownMutex_);
    if (hwnd) shown_[x] = hwnd;
    else shown_.erase(x);
  }
  HWND shownIn(Window x) {
    std::lock_guard lock(shownMutex_);
    auto it = shown_.find(x);
    return it == shown_.end() ? nullptr : it->second;
  }

  pel_test::XvfbServer server_;
  std::shared_ptr<X11Connection> connection_;
  Display* own_ = nullptr;
  Window browser_ = 0;
  HWND window_ = nullptr;
  std::shared_ptr<RecordingTarget> target_;
  std::unique_ptr<X11Drops> drops_;
  std::mutex shownMutex_;
  std::map<Window, HWND> shown_;
};

// Ten thousand files (480 KB of addresses), sent whole and in pieces as GTK sends a list past
// 256 KB: taken, and every entry reaches the window in order.
TEST_F(X11DropsTest, ALongListIsTakenWholeOrInPieces) {
  std::vector<std::string> paths;
  const std::string list = uriList(10000, &paths);
  struct Row {
    const char* name;
    size_t piece;
  };
  for (const Row& row : {Row{"whole", 0}, Row{"in pieces of 256 KB", 256 << 10}, Row{"in pieces of 16 KB", 16 << 10}}) {
    SCOPED_TRACE(row.name);
    target_->dropped.clear();
    target_->drops = 0;
    pel_test::XdndSource source;
    source.patience = std::chrono::seconds(60);
    source.list = list;
    source.piece = row.piece;
    ASSERT_TRUE(drag(source));
    EXPECT_TRUE(source.accepted);
    EXPECT_TRUE(source.finished);
    if (row.piece) {
      EXPECT_EQ(source.pieces, static_cast<int>((list.size() + row.piece - 1) / row.piece) + 1);
    }
    EXPECT_EQ(target_->entered, paths.size());
    EXPECT_EQ(target_->drops, 1);
    EXPECT_EQ(target_->dropped, paths);
  }
}

// A list past the bound (16 MB), whether the source says so at once or only sends more and more,
// and a source that stops in the middle of its pieces (the clock moved past the wait for its next
// one, and not as far as the whole list's time): the drag is refused, the window never hears of
// it, and a drag after it is taken as usual.
TEST_F(X11DropsTest, AListPastTheBoundOrStalledInItsPiecesIsRefused) {
  const std::string longList = uriList(400000);  // 19.2 MB
  ASSERT_GT(longList.size(), size_t{16} << 20);
  struct Row {
    const char* name;
    std::string list;
    bool understated;  // the INCR property names a small size
    bool stall;
    int mostPieces;  // no more are read
  };
  const Row rows[] = {
      {"said to be past the bound", longList, false, false, 0},
      {"growing past the bound", longList, true, false, 17},
      {"stalled after the first piece", uriList(10000), false, true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    target_->entered = 0;
    pel_test::XdndSource source;
    source.list = row.list;
    source.piece = 1 << 20;
    if (row.list.size() < (1u << 20)) source.piece = 64 << 10;
    source.understate = row.understated;
    source.stall = row.stall;
    source.patience = std::chrono::seconds(120);
    bool waited = false;
    ASSERT_TRUE(drag(source, [&] {
      // (Once the window took the first piece: its wait for the next one starts there.)
      if (!row.stall || waited || !source.stalled) return;
      waited = true;
      test::clock()->advance(ms(X11Drops::kDataFor) + 1000);
    })) << "the drag was never answered";
    EXPECT_TRUE(source.asked);
    EXPECT_FALSE(source.taken);
    EXPECT_LE(source.pieces, row.mostPieces);
    EXPECT_EQ(target_->entered, 0u);
    EXPECT_EQ(target_->drops, 0);
  }
  pel_test::XdndSource after;
  after.list = uriList(3);
  ASSERT_TRUE(drag(after));
  EXPECT_TRUE(after.finished);
  EXPECT_EQ(target_->dropped.size(), 3u);
}

// A source whose pieces come, each well within the wait for it, for longer than the whole list
// may take (the clock moved a little as each piece went): refused once that time has passed, with
// no more pieces read; a list that ends within it is taken however slowly its pieces came.
TEST_F(X11DropsTest, AListWhosePiecesGoOnPastItsTimeIsRefused) {
  std::vector<std::string> paths;
  const std::string list = uriList(200, &paths);  // some 10 KB
  const uint64_t step = ms(X11Drops::kDataFor) * 2 / 5;
  const int inTime = static_cast<int>(ms(X11Drops::kListFor) / step);  // pieces the list's time allows
  struct Row {
    const char* name;
    bool endless;
    size_t piece;
  };
  for (const Row& row : {Row{"ending within its time", false, list.size() / (inTime - 3) + 1},
                         Row{"never ending", true, 1024}}) {
    SCOPED_TRACE(row.name);
    target_->entered = 0;
    target_->drops = 0;
    pel_test::XdndSource source;
    source.list = list;
    source.piece = row.piece;
    source.endless = row.endless;
    source.patience = std::chrono::seconds(60);
    source.onPiece = [&] { test::clock()->advance(step); };
    ASSERT_TRUE(drag(source)) << "the drag was never answered";
    EXPECT_TRUE(source.finished);
    if (row.endless) {
      EXPECT_FALSE(source.taken);
      EXPECT_LE(source.pieces, inTime + 2);
      EXPECT_EQ(target_->entered, 0u);
      EXPECT_EQ(target_->drops, 0);
    } else {
      EXPECT_TRUE(source.taken);
      EXPECT_EQ(target_->dropped, paths);
    }
  }
}

// A viewer over the main window, dropped on while its long list still comes in pieces, closes
// (its Ctrl+W) before the last one: the drop is refused to the source, and the main window, which
// now lies at the point, never hears of the files; whether the source's messages name the viewer's
// window or the proxy.
TEST_F(X11DropsTest, ADropWhoseWindowClosedWhileItsListCameIsRefused) {
  const std::string list = uriList(10000);
  const POINT point{300, 250};
  struct Row {
    const char* name;
    bool namesProxy;
  };
  for (const Row& row : {Row{"naming the window", false}, Row{"naming the proxy", true}}) {
    SCOPED_TRACE(row.name);
    Window viewerX = XCreateSimpleWindow(own_, DefaultRootWindow(own_), 100, 100, 400, 300, 0, 0, 0);
    XMapWindow(own_, viewerX);
    XSync(own_, False);
    HWND viewer = CreateWindowEx(0, u"DropsTestWindow", u"viewer", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400,
                                 300, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(viewer, nullptr);
    auto viewerTarget = std::make_shared<RecordingTarget>();
    ASSERT_EQ(RegisterDragDrop(viewer, viewerTarget), S_OK);
    show(viewerX, viewer);
    drops_->take(viewerX);
    ASSERT_EQ(GetAncestor(WindowFromPoint(point), GA_ROOT), viewer);

    pel_test::XdndSource source;
    source.list = list;
    source.piece = 4 << 10;
    source.restAfterDrop = true;
    source.namesProxy = row.namesProxy;
    source.patience = std::chrono::seconds(60);
    const int allPieces = static_cast<int>((list.size() + source.piece - 1) / source.piece) + 1;
    int piecesAtClose = -1;
    ASSERT_TRUE(drag(source, [&] {
      if (!source.dropped || piecesAtClose >= 0) return;
      piecesAtClose = source.pieces;
      show(viewerX, nullptr);
      DestroyWindow(viewer);
      XDestroyWindow(own_, viewerX);
      XSync(own_, False);
    }, viewerX)) << "the drag was never answered";
    ASSERT_GE(piecesAtClose, 0);
    ASSERT_LT(piecesAtClose, allPieces) << "the list had all come before the window closed";
    EXPECT_EQ(GetAncestor(WindowFromPoint(point), GA_ROOT), window_);
    EXPECT_TRUE(source.accepted) << "the viewer did not take the drag";
    EXPECT_TRUE(source.finished);
    EXPECT_FALSE(source.taken);
    EXPECT_EQ(viewerTarget->drops, 0);
    EXPECT_EQ(target_->entered, 0u);
    EXPECT_EQ(target_->drops, 0);
  }

  // The main window takes the next drag as usual.
  pel_test::XdndSource after;
  after.list = uriList(3);
  after.namesProxy = true;
  ASSERT_TRUE(drag(after));
  EXPECT_TRUE(after.taken);
  EXPECT_EQ(target_->dropped.size(), 3u);
}

}  // namespace
