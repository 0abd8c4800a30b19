// The engine webview's page-facing parts in the real Chromium: alert, confirm and prompt answered
// through the dialog script, the page's mouse reports reaching the window, files dropped on a
// page's zone, and the page printed to PDF.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "desk/window/dialog.h"
#include "desk/window/dragdrop.h"
#include "desk/window/message.h"
#include "desk/testing/test.h"
#include "desk/window/window.h"
#include "support/chromium_suite.h"
#include "support/webview_fixtures.h"
#include "zrkwebview/app/app.h"
#include "zrkwebview/dialogs/modal-dialogs.h"
#include "zrkwebview/http/http-message.h"
#include "zrkwebview/webview/webview-delegate.h"
#include "zrkwebview/webview/zrk-webview.h"
#include "zrkwebview/window/window.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Checks what passes between a page in a real Chromium and the program: dialogs, mouse reports,
// dropped files and PDF printing. SetUp makes a top-level window and a webview and waits for
// creation; load() then serves a page from the delegate's map and waits until it has completed.
// Scripts that open a dialog go through an asynchronous evaluation, since they cannot finish until
// the pumped loop has answered it. Results are read from posted(), app(), the delegate or the
// files in the suite's folder.
constexpr int kIdOk = 1, kIdCancel = 2;

using pel::chromium::pumpFor;
using pel::chromium::pumpUntil;

using RecordingApp = pel::test::EventRecordingApp;
using pel::test::TestWindow;
using PageDelegate = pel::test::PageServingDelegate;
RecordingApp& app() { return RecordingApp::instance(); }

std::vector<std::pair<desk::UINT, desk::LPARAM>>& posted() {
  // Static, because the window procedure is a plain function without access to the fixture.
  static std::vector<std::pair<desk::UINT, desk::LPARAM>> list;
  return list;
}
desk::LRESULT topProc(desk::HWND h, desk::UINT m, desk::WPARAM w, desk::LPARAM l) {
  if (m >= desk::WM_MOUSEMOVE && m <= desk::WM_RBUTTONUP) posted().emplace_back(m, l);
  return desk::DefWindowProc(h, m, w, l);
}

// Gives the command's standard output. The result is empty both when it could not be started and
// when it printed nothing, so callers take empty as failure.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

class ZrkWebviewPageChromiumTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zrk::App::setFactory([] { return std::make_shared<RecordingApp>(); });
    pel::chromium::Suite::begin("zrkpage");
    // Asked for only after begin(), and shared by the tests of the suite, which therefore use
    // different file names.
    folder = pel::chromium::Suite::folder();
    desk::WNDCLASSEX wc;
    wc.lpfnWndProc = topProc;
    wc.lpszClassName = u"ZrkPageChromiumTop";
    desk::RegisterClassEx(&wc);
  }
  static void TearDownTestSuite() { pel::chromium::Suite::end(); }
  void SetUp() override {
    top = desk::CreateWindowEx(0, u"ZrkPageChromiumTop", u"top", desk::WS_POPUP | desk::WS_VISIBLE, 0, 0, 800, 600,
                               nullptr, nullptr, nullptr, nullptr);
    window = std::make_shared<TestWindow>();
    window->setDelegate(&domains);
    window->setNative(top);
    webview = zrk::ZrkWebview::make("page", window.get());
    delegate = std::make_shared<PageDelegate>(window, webview);
    webview->setDelegate(delegate);
    bool done = false, ok = false;
    webview->create({}, [&](zrk::Webview*, bool r) { done = true, ok = r; });
    ASSERT_TRUE(pumpUntil([&] { return done; }));
    ASSERT_TRUE(ok);
    posted().clear();
    app().emitted.clear();
    app().servedBy.clear();
  }
  void TearDown() override {
    // The script refers to locals of the finished test, so it is removed before closing can touch
    // a dialog.
    desk::test::setDialogScript(nullptr);
    if (webview) webview->close();
    // Lets the closing work run while the top window still exists.
    pumpFor(50ms);
    window->setNative(nullptr);
    desk::DestroyWindow(top);
  }
  bool load(const std::string& path, const std::string& html) {
    {
      // The lock covers only the map and is released before navigate(), so the delegate can take
      // it to serve the page.
      std::lock_guard lock(delegate->mutex);
      delegate->pages[path] = html;
    }
    // Read before navigating, so the completion of an earlier load is not taken for this one.
    int before = delegate->completed;
    webview->navigate("https://.pelmora" + path);
    return pumpUntil([&] { return delegate->completed > before; });
  }
  // Runs a script whose dialog the dialog script answers, and gives its result.
  std::string evaluateWithDialog(const std::string& script) {
    std::string result;
    bool done = false;
    // Asynchronous on purpose: the script stands still in its dialog, and the pumping below both
    // answers the dialog and brings the callback.
    webview->evaluateScript(script, [&](const zrk::EvalCallbackContext& c) { result = c.result, done = true; }, false);
    EXPECT_TRUE(pumpUntil([&] { return done; }));
    return result;
  }

  // Static because it is filled in SetUpTestSuite, before a fixture object exists.
  static inline std::string folder;
  pel::test::TestDomains domains{"pelmora"};
  desk::HWND top = nullptr;
  std::shared_ptr<TestWindow> window;
  std::shared_ptr<zrk::ZrkWebview> webview;
  std::shared_ptr<PageDelegate> delegate;
};

TEST_F(ZrkWebviewPageChromiumTest, AlertConfirmAndPromptAreAnsweredByTheProgramsDialogs) {
  ASSERT_TRUE(load("/dialogs.w", "<!doctype html><title>d</title><p>dialogs</p>"));
  std::vector<std::u16string> captions, messages;
  int button = kIdOk;
  std::u16string typed = u"typed";
  desk::test::setDialogScript([&](desk::HWND d) {
    char16_t buffer[512] = {};
    desk::GetWindowText(d, buffer, 512);
    captions.push_back(buffer);
    desk::GetDlgItemTextW(d, zrk::kMessageId, buffer, 512);
    messages.push_back(buffer);
    // Only a prompt has this field; for a cancel the suggested text is left alone.
    if (desk::GetDlgItem(d, zrk::kAlternateId) && button == kIdOk) {
      desk::SetDlgItemTextW(d, zrk::kAlternateId, typed.c_str());
    }
    desk::PostMessage(d, desk::WM_COMMAND, static_cast<desk::WPARAM>(button), 0);
  });
  EXPECT_EQ(evaluateWithDialog("confirm('[TITLE=Delete][OK=Yes][CANCEL=No]:Sure?')"), "true");
  ASSERT_EQ(captions.size(), 1u);
  EXPECT_EQ(captions[0], u"Delete");
  EXPECT_EQ(messages[0], u"Sure?");
  // Results arrive as JSON, so a string keeps its quotes, while a cancelled prompt gives a bare
  // null.
  EXPECT_EQ(evaluateWithDialog("prompt('Name?', 'Ann')"), "\"typed\"");
  button = kIdCancel;
  EXPECT_EQ(evaluateWithDialog("confirm('again?')"), "false");
  EXPECT_EQ(evaluateWithDialog("prompt('Name?', 'Ann')"), "null");
  // An alert resumes the page, however long its text.
  button = kIdOk;
  // The text is 1 << 20 = 1048576 characters long. The trailing 'resumed' is the script's value,
  // which proves that it ran on past the alert.
  EXPECT_EQ(evaluateWithDialog("alert('x'.repeat(1 << 20)); 'resumed'"), "\"resumed\"");
  // The 512 character buffer loses one place to the terminating zero, leaving 511.
  EXPECT_EQ(messages.back(), std::u16string(511, u'x'));  // as much as the reading buffer holds
}

TEST_F(ZrkWebviewPageChromiumTest, ClosingWithADialogOpenLetsThePageGo) {
  ASSERT_TRUE(load("/dialog.w", "<!doctype html><title>d</title>"));
  std::vector<desk::HWND> open;
  // Leaves the dialog unanswered, so that only close() can end it.
  desk::test::setDialogScript([&](desk::HWND d) { open.push_back(d); });
  std::string result = "pending";
  bool done = false;
  // A synchronous call would wait here for a dialog that nobody answers, and close() would never
  // be reached.
  webview->evaluateScript("confirm('stay?')", [&](const zrk::EvalCallbackContext& c) { result = c.result, done = true; },
                          false);
  ASSERT_TRUE(pumpUntil([&] { return !open.empty(); }));
  EXPECT_FALSE(desk::IsWindowEnabled(top));
  webview->close();
  // The callback must still come after the close, or the caller would wait for a result for good.
  ASSERT_TRUE(pumpUntil([&] { return done; }));
  EXPECT_FALSE(desk::IsWindow(open[0]));
  EXPECT_TRUE(desk::IsWindowEnabled(top));
}

TEST_F(ZrkWebviewPageChromiumTest, APageWithoutTitleBarDragsItsWindowThroughMouseReports) {
  // The bar reports presses as an object with page coordinates, while the script posts a plain
  // string that is no mouse report.
  ASSERT_TRUE(load("/mouse.w",
                   "<!doctype html><title>m</title><body style='margin:0'>"
                   "<div id=bar style='height:30px' onmousedown=\"chrome.webview.postMessage({type:'mouse-ldown',"
                   "x:event.clientX,y:event.clientY})\"></div><script>chrome.webview.postMessage('hello')</script>"));
  webview->evaluateScriptSync(
      "document.getElementById('bar').dispatchEvent(new MouseEvent('mousedown', {clientX: 40, clientY: 12}))");
  ASSERT_TRUE(pumpUntil([&] { return !posted().empty(); }, 10s));
  EXPECT_EQ(posted()[0].first, desk::WM_LBUTTONDOWN);
  // x 40 and y 12 at scale 1 pack into 12 * 65536 + 40 = 786472.
  EXPECT_EQ(posted()[0].second, 12 * 65536 + 40);
  // Only the plain string gets through; the mouse report was used up on the way.
  EXPECT_EQ(delegate->messages, std::vector<std::string>{"hello"});
}

TEST_F(ZrkWebviewPageChromiumTest, FilesDroppedOnAZoneReachThePageAsADropzoneEvent) {
  const fs::path png = fs::path(folder) / "pic.png", txt = fs::path(folder) / "note.txt";
  std::ofstream(png) << "png";
  std::ofstream(txt) << "txt";
  // The zone covers 100 to 200 across and 100 to 150 down, in page pixels.
  ASSERT_TRUE(load("/drop.w",
                   "<!doctype html><title>z</title><body style='margin:0'>"
                   "<div id=drop title=\"a'b\" style='position:absolute;left:100px;top:100px;width:100px;height:50px'>"
                   "</div>"));
  // The zone as the dropzone plugin hands it over, the selector holding quotes.
  webview->runCommand("add_dropzone",
                      nlohmann::json{{"id", "z1"}, {"selector", "div[title=\"a'b\"]"}, {"filter", {{"exts", {"png"}}}}});
  window->scale = 1.5;  // page pixels are physical pixels / 1.5
  // 225 / 1.5 = 150 and 180 / 1.5 = 120 lie inside the zone; taken unscaled, the point would miss
  // it. The false only hovers, without dropping.
  EXPECT_EQ(desk::test::dragFiles({png.string()}, desk::POINT{225, 180}, false).hoverEffect, desk::DROPEFFECT_COPY);
  // 30 / 1.5 = 20 lies outside the zone on both axes.
  EXPECT_EQ(desk::test::dragFiles({png.string()}, desk::POINT{30, 30}, false).hoverEffect, desk::DROPEFFECT_NONE);
  EXPECT_EQ(desk::test::dragFiles({txt.string()}, desk::POINT{225, 180}, true).effect, desk::DROPEFFECT_NONE);
  // Neither the hovering nor the refused text file may have sent an event.
  EXPECT_TRUE(app().emitted.empty());
  EXPECT_EQ(desk::test::dragFiles({png.string()}, desk::POINT{225, 180}, true).effect, desk::DROPEFFECT_COPY);
  ASSERT_EQ(app().emitted.size(), 1u);
  EXPECT_EQ(app().emitted[0], "zrk://dropzone page Webview {\"paths\":[\"" + png.string() +
                                  "\"],\"targets\":[\"z1\"],\"x\":150,\"y\":120}");
  webview->runCommand("remove_dropzone", nlohmann::json{{"id", "z1"}});
  EXPECT_EQ(desk::test::dragFiles({png.string()}, desk::POINT{225, 180}, true).effect, desk::DROPEFFECT_NONE);
  // The drop after the zone was removed added no second event.
  EXPECT_EQ(app().emitted.size(), 1u);
}

TEST_F(ZrkWebviewPageChromiumTest, ThePagePrintsToAPdfOfItsPaperSize) {
  // Fails instead of skipping, so a machine without the tool does not pass unnoticed.
  if (run("command -v pdfinfo").empty()) GTEST_FAIL() << "pdfinfo (poppler-utils) is missing";
  std::string pages;
  // Each block ends its page, and the break after the last one must not add a fourth.
  for (int i = 0; i < 3; ++i) pages += "<div style='page-break-after:always'>page " + std::to_string(i) + "</div>";
  ASSERT_TRUE(load("/print.w", "<!doctype html><title>p</title>" + pages));
  struct Case {
    const char* name;
    nlohmann::json options;
    const char* size;
  } cases[] = {
      {"portrait", {{"paperWidth", 210}, {"paperHeight", 297}}, "210x297"},
      {"landscape", {{"paperWidth", 210}, {"paperHeight", 297}, {"orientation", 1}}, "297x210"},
  };
  uint32_t handler = 40;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Named after the case, so a file left by one cannot end the wait of the next.
    const std::string pdf = folder + "/" + c.name + ".pdf";
    nlohmann::json o = c.options;
    o["pdfFile"] = pdf;
    o["handler"] = ++handler;
    webview->print(o);
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(pdf); }));
    const std::string info = run("pdfinfo '" + pdf + "'");
    int count = 0;
    size_t pagesAt = info.find("Pages:");
    ASSERT_NE(pagesAt, std::string::npos) << info;
    sscanf(info.c_str() + pagesAt, "Pages: %d", &count);
    EXPECT_EQ(count, 3) << info;
    // The page size in whole millimetres (the browser rounds to its own units).
    double w = 0, h = 0;
    size_t at = info.find("Page size:");
    ASSERT_NE(at, std::string::npos) << info;
    sscanf(info.c_str() + at, "Page size: %lf x %lf", &w, &h);
    // pdfinfo gives points, 72 to the inch: 595 / 72 * 25.4 = 209.9, which rounds to 210.
    const std::string mm = std::to_string(std::lround(w / 72 * 25.4)) + "x" + std::to_string(std::lround(h / 72 * 25.4));
    EXPECT_EQ(mm, c.size) << info;
    // No temporary file is left beside it.
    int files = 0;
    // Counts names that begin with the PDF's path, so a leftover with a suffix added would make
    // two.
    for (auto& e : fs::directory_iterator(folder)) files += e.path().string().find(pdf) == 0;
    EXPECT_EQ(files, 1);
  }
}

}  // namespace
