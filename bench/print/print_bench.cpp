// A 10-page document (text and an image on each page) printed to PDF through the webview's print
// command, in a running program, against `chromium --headless --print-to-pdf` on the same file:
// the command's whole time, and its time less its start-up (the same command on a blank page).
//
// Run: build/bin/print_bench  (prints each time, the medians and the two ratios)
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "libdispatch/src/dispatch.h"
#include "tests/support/pump.h"
#include "zrkwebview/http/http-message.h"
#include "zrkwebview/webview/webview-delegate.h"
#include "zrkwebview/webview/zrk-webview.h"
#include "zrkwebview/window/window.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// The limit defaults to two minutes. A false result is what main treats as a step that never
// finished, so it can report and leave instead of hanging.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 120s) {
  return pel::test::pumpUntil(done, limit);
}

class BenchWindow : public zrk::Window {
 public:
  zrk::FloatSize innerSize() override { return {800, 600}; }
  zrk::FloatPoint innerPosition() override { return {}; }
};

class Domains : public zrk::WindowDelegate {
 public:
  std::string uriScheme() const override { return "https"; }
  std::string uriDomain() const override { return "pelmora"; }
  std::vector<std::string> webResourceDomains() const override { return {".pelmora"}; }
  void forEachWindow(const std::function<void(const std::shared_ptr<zrk::Window>&)>&) override {}
};

class PageDelegate : public zrk::Webview2Delegate {
 public:
  using Webview2Delegate::Webview2Delegate;
  // The request is not looked at: whatever path is asked for gets the same page from memory. So
  // page has to be filled before main navigates.
  bool handleRequest(http::HttpRequest*, http::HttpResponseConnection* connection) override {
    connection->setStatus(200, "OK");
    connection->addHeader("Content-Type", "text/html; charset=utf-8");
    connection->write(page.data(), page.size());
    connection->finish();
    return true;
  }
  void onNavigationCompleted(zrk::Webview*) override { ++completed; }
  void injectScripts() override {}
  std::string page;
  std::atomic<int> completed{0};
};

std::string documentHtml() {
  // The SVG is quoted with single quotes because the src attribute around it uses double ones.
  // Colours are written %23 since a bare # in a URL would begin the fragment and cut the image
  // off.
  const std::string image =
      "data:image/svg+xml;utf8,<svg xmlns='http://www.w3.org/2000/svg' width='400' height='300'>"
      "<rect width='400' height='300' fill='%23369'/><circle cx='200' cy='150' r='100' fill='%23fc3'/></svg>";
  std::string html = "<!doctype html><html><head><meta charset=utf-8><title>Ten pages</title></head><body>";
  for (int p = 1; p <= 10; ++p) {
    html += "<section style='page-break-after:always'><h1>Page " + std::to_string(p) + "</h1>";
    for (int i = 0; i < 6; ++i) {
      html += "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut "
              "labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco.</p>";
    }
    html += "<img src=\"" + image + "\" width=400 height=300></section>";
  }
  return html + "</body></html>";
}

// The time covers the shell as well as the command. rc is the raw wait status, so an exit code of
// 1 is printed as 256. A failed command still returns its time, and stderr is where it shows.
double runCommand(const std::string& command) {
  const auto start = Clock::now();
  int rc = system(command.c_str());
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (rc != 0) fprintf(stderr, "command failed (%d): %s\n", rc, command.c_str());
  return ms;
}

// Takes a copy, so sorting leaves the caller's run order intact for the per-run lines. Five values
// give index 2, the third smallest. The list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  dispatch_init();
  const char* tmp = getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/print-bench-XXXXXX";
  // mkdtemp writes the real name over the X's in place, so folder is usable as a path from here
  // on.
  if (!mkdtemp(folder.data())) return 1;
  // Set before the webview is made, so that data stored under this variable lands in the scratch
  // folder.
  setenv("XDG_DATA_HOME", folder.c_str(), 1);
  const std::string html = documentHtml();
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // chromium reads it. It holds the same text the delegate serves.
  std::ofstream(folder + "/doc.html") << html;
  std::ofstream(folder + "/blank.html") << "<!doctype html><title>blank</title>";

  Domains domains;
  auto window = std::make_shared<BenchWindow>();
  window->setDelegate(&domains);
  auto webview = zrk::ZrkWebview::make("bench", window.get());
  auto delegate = std::make_shared<PageDelegate>(window, webview);
  delegate->page = html;
  webview->setDelegate(delegate);
  bool created = false, ok = false;
  // created ends the wait on failure too, and ok then tells the two apart, so a refused webview is
  // reported without waiting for the limit.
  webview->create({}, [&](zrk::Webview*, bool r) { created = true, ok = r; });
  if (!pumpUntil([&] { return created; }) || !ok) return fprintf(stderr, "no webview\n"), 1;
  webview->navigate("https://.pelmora/doc.w");
  if (!pumpUntil([&] { return delegate->completed > 0; })) return fprintf(stderr, "no page\n"), 1;

  const int runs = 5;
  std::vector<double> ours, whole, blank;
  for (int i = 0; i < runs; ++i) {
    // A new name for each run: the wait below ends once the file exists, so a reused name would
    // end it at once from the second run on.
    const std::string pdf = folder + "/ours" + std::to_string(i) + ".pdf";
    const auto start = Clock::now();
    webview->print({{"paperWidth", 210}, {"paperHeight", 297}, {"pdfFile", pdf}});
    if (!pumpUntil([&] { return fs::exists(pdf); })) return fprintf(stderr, "no PDF\n"), 1;
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const std::string flags = "chromium --headless --no-sandbox --disable-gpu --no-first-run --no-pdf-header-footer "
                            "--user-data-dir=" + folder + "/peer 2>/dev/null >/dev/null";
  // The two commands alternate, so a slow spell of the machine falls on both and largely cancels
  // in the difference.
  for (int i = 0; i < runs; ++i) {
    whole.push_back(runCommand(flags + " --print-to-pdf=" + folder + "/peer.pdf file://" + folder + "/doc.html"));
    blank.push_back(runCommand(flags + " --print-to-pdf=" + folder + "/blank.pdf file://" + folder + "/blank.html"));
  }
  for (int i = 0; i < runs; ++i) {
    printf("run %d: ours %.1f ms, chromium %.1f ms, chromium on a blank page %.1f ms\n", i + 1, ours[i], whole[i],
           blank[i]);
  }
  const double o = median(ours), w = median(whole), b = median(blank);
  printf("median: ours %.1f ms; chromium %.1f ms (start-up %.1f ms, printing %.1f ms)\n", o, w, b, w - b);
  printf("ratio to the whole command: %.2fx (target <= 1.0x)\n", o / w);
  // With medians of 330 ms for ours, 900 whole and 600 blank, printing takes 300 ms and the ratio
  // is 1.10x. The floor of 1 ms keeps the divisor positive when noise makes the blank page as slow
  // as the document.
  printf("ratio to the command less its start-up: %.2fx (target <= 1.3x)\n", o / std::max(1.0, w - b));
  webview->close();
  // The condition is never true, so this runs the loop for the full 100 ms, giving work left by
  // the close a chance to run before the environment is closed.
  pumpUntil([] { return false; }, 100ms);
  if (auto env = zrk::currentWebEnvironment()) env->close();
  std::error_code ec;
  // With an error code passed in, a file that cannot be deleted does not throw and the measured
  // results still end in exit status 0.
  fs::remove_all(folder, ec);
  return 0;
}
