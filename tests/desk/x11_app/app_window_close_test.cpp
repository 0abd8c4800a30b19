// A user's close of a browser window goes through the window's own close handling, which asks
// the page; reloads and navigations of a used page ask nothing.
#include "tests/desk/x11_app/app_window_fixture.h"


namespace {

using namespace pel_test::app_windows;

// A page the user typed into, in a window whose close handling asks the page.
class AppWindowCloseTest : public AppWindowManagedTest {
 protected:
  void SetUp() override {
    AppWindowManagedTest::SetUp();
    closesAsked = 0;
    askPage = nullptr;
  }
  void TearDown() override {
    askPage = nullptr;
    AppWindowManagedTest::TearDown();
  }

  // Shows the editor page; with `used`, the user clicks into its field and types.
  HWND showEditor(XWindowId& xid, bool used = true) {
    const std::string editor =
        "<input id=text style='width:300px;height:40px;font-size:20px'><script>window.keepOpen = true; "
        "window.asked = 0;</script>";
    const RECT place{100, 100, 500, 400};
    HWND top = showPage(u"Editor", WS_OVERLAPPEDWINDOW, 0, place, "#00c800", u"PelAppAskingHost", editor);
    if (!top) return nullptr;
    xid = host_->xWindowOf(top);
    // The browser maps its window at a size of its own first: the field is clicked where the
    // window was placed.
    geometry_ = {static_cast<int>(place.left), static_cast<int>(place.top), static_cast<int>(place.right - place.left),
                 static_cast<int>(place.bottom - place.top)};
    if (!xid || !loop_.runUntil([&] { return geometryIs(xid, geometry_) && evaluate(view(), "window.asked") == "0"; }))
      return nullptr;
    if (used) use("unsaved");
    return top;
  }

  // The user clicks into the field, goes to its end and types `text` (again, from where the field
  // was, when the keys went nowhere: the window may take the keyboard a moment after the click).
  // End, because a click soon after the last one at the same place is a double click, which
  // selects the field's word.
  void use(const std::string& text) {
    std::string before;
    for (int attempt = 0; attempt < 5; ++attempt) {
      clickAt(geometry_.x + 100, geometry_.y + 20);
      if (!loop_.runUntil([&] { return evaluate(view(), "document.activeElement.id") == "\"text\""; }, 2000)) continue;
      if (attempt == 0) before = evaluate(view(), "text.value");
      if (before.size() < 2) before = "\"\"";
      else evaluate(view(), "text.value = " + before);
      typeKey(XK_End);
      for (char c : text) typeKey(XStringToKeysym(std::string(1, c).c_str()));
      std::string want = before.substr(0, before.size() - 1) + text + "\"";
      if (loop_.runUntil([&] { return evaluate(view(), "text.value") == want; }, 3000)) return;
    }
  }

  std::shared_ptr<web::Webview> view() { return webviews_.back(); }
  XRect geometry_;
};

TEST_F(AppWindowCloseTest, TheUsersCloseAsksThePageWhileItRunsAndTheWindowGoesOnlyWhenThePageLetsIt) {
  XWindowId xid = 0;
  HWND top = showEditor(xid);
  ASSERT_NE(top, nullptr);
  ASSERT_TRUE(loop_.runUntil([&] { return evaluate(view(), "text.value") == "\"unsaved\""; }));
  // The page's will-close listener: it is told, and keeps the window while `keepOpen` holds.
  std::shared_ptr<web::Webview> page = view();
  askPage = [this, page](HWND hwnd) {
    page->executeScript("++window.asked; window.keepOpen", [this, page, hwnd](web::Result, const std::string& keep) {
      if (keep != "false") return;
      page->close();
      webviews_.clear();
      DestroyWindow(hwnd);
    });
  };

  // Closed on the desktop while the page holds unsaved text: the page is asked and keeps it all.
  // Where the browser would put its own question, the page shows: the question is answered as
  // soon as it is asked (on a heavily loaded machine the browser may paint it for a moment
  // before the answer reaches it, never for longer).
  const int midX = geometry_.x + geometry_.width / 2, questionY = geometry_.y + 60;
  ASSERT_EQ(pixel(midX, questionY), 0x00c800u);
  int covered = 0;
  auto lastCovered = std::chrono::steady_clock::now() - std::chrono::hours(1);
  auto look = [&] {
    if (pixel(midX, questionY) != 0x00c800u) {
      ++covered;
      lastCovered = std::chrono::steady_clock::now();
    }
    return false;
  };
  ASSERT_TRUE(x_->requestClose(xid));
  ASSERT_TRUE(loop_.runUntil([&] { return look() || evaluate(page, "window.asked") == "1"; }));
  loop_.runUntil(look, 1500);
  EXPECT_LT(lastCovered, std::chrono::steady_clock::now() - std::chrono::milliseconds(1000))
      << "the browser's own question stayed over the page (" << covered << " looks)";
  EXPECT_EQ(pixel(midX, questionY), 0x00c800u);
  EXPECT_EQ(closesAsked, 1);
  EXPECT_TRUE(IsWindow(top));
  EXPECT_FALSE(page->closed());
  EXPECT_TRUE(x_->mapped(xid));
  EXPECT_EQ(evaluate(page, "text.value"), "\"unsaved\"");

  // Asked once more, the page keeps it again; then it lets the window go.
  ASSERT_TRUE(x_->requestClose(xid));
  ASSERT_TRUE(loop_.runUntil([&] { return evaluate(page, "window.asked") == "2"; }));
  EXPECT_TRUE(IsWindow(top));
  ASSERT_EQ(evaluate(page, "window.keepOpen = false"), "false");
  ASSERT_TRUE(x_->requestClose(xid));
  EXPECT_TRUE(loop_.runUntil([&] { return !IsWindow(top); }));
  EXPECT_EQ(closesAsked, 3);
  EXPECT_TRUE(loop_.runUntil([&] { return !x_->mapped(xid); }));
  EXPECT_EQ(host_->xWindowOf(top), 0u);
}

TEST_F(AppWindowCloseTest, APageTheUserNeverTouchedIsAskedToo) {
  XWindowId xid = 0;
  HWND top = showEditor(xid, false);
  ASSERT_NE(top, nullptr);
  std::shared_ptr<web::Webview> page = view();
  askPage = [page](HWND) { page->executeScript("++window.asked", nullptr); };
  ASSERT_TRUE(x_->requestClose(xid));
  EXPECT_TRUE(loop_.runUntil([&] { return evaluate(page, "window.asked") == "1"; }));
  EXPECT_EQ(closesAsked, 1);
  EXPECT_TRUE(IsWindow(top));
  EXPECT_FALSE(page->closed());
  EXPECT_TRUE(x_->mapped(xid));
}

TEST_F(AppWindowCloseTest, ReloadsAndNavigationsOfAUsedPageGoOnWithoutAskingTheWindow) {
  XWindowId xid = 0;
  HWND top = showEditor(xid);
  ASSERT_NE(top, nullptr);
  struct Case {
    const char* name;
    std::function<void()> leave;
    bool green = true;  // the page it leaves for
  };
  const std::vector<Case> cases = {
      {"the owner navigates", [&] { view()->navigateToString(
                                      "<body style='margin:0;background:#00c800'><input id=text "
                                      "style='width:300px;height:40px'><script>window.asked = 0</script>"); }},
      {"the user presses F5", [&] { typeKey(XK_F5); }},
      // Last: the blank page has no field for another case.
      {"the page leaves for another document", [&] { view()->executeScript("location.href = 'about:blank'", nullptr); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(loop_.runUntil([&] { return evaluate(view(), "!!window.text && window.asked === 0") == "true"; }));
    use("x");
    ASSERT_TRUE(loop_.runUntil([&] { return evaluate(view(), "text.value").find('x') != std::string::npos; }));
    ASSERT_EQ(evaluate(view(), "window.mark = 1"), "1");
    c.leave();
    // A new document, with nothing held and nothing shown.
    EXPECT_TRUE(loop_.runUntil([&] { return evaluate(view(), "window.mark === undefined") == "true"; }));
    EXPECT_EQ(closesAsked, 0);
    EXPECT_FALSE(view()->closed());
    EXPECT_TRUE(IsWindow(top));
    // No question of the browser's on the window: the new page shows as it is.
    if (c.green) {
      EXPECT_TRUE(loop_.runUntil([&] { return pixel(geometry_.x + geometry_.width / 2, geometry_.y + 60) == 0x00c800u; }));
    }
  }
}

}  // namespace
