// A folder's thumbnails through "/thumbnail" as the program serves them (the engine's requests
// through the request dispatch and its worker pool to the handler and the codec library), with
// giant pictures beside ordinary ones:
//   image_endpoints_giants_bench gen <folder> [giants] [ordinary]
//       makes the folder: `giants` (4) plain, non-interlaced PNGs of 20000 x 20000 (gradients,
//       files of a few megabytes, as slow to decode as any) named first, then `ordinary` (60)
//       JPEGs of 3000 x 2000;
//   image_endpoints_giants_bench run <folder> [rounds]
//       asks for every file's 300 px thumbnail at once, in the folder's order, as a folder view
//       does (not kept in the cache); per round, how long each ordinary thumbnail took from the
//       ask to its answer (median, 90th percentile, last), when the giants were answered, and the
//       process's peak resident memory over the round.
// The engine is the in-process one (the real browser adds the same to every request). Build
// without sanitizers (see run.sh); librastcore.so must lie beside the executable.
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/web/fake_engine.h"
#include "desk/window/message.h"
#include "libdispatch/src/dispatch.h"
#include "src/codec-library.h"
#include "src/thumbnail-cache.h"
#include "support/fake_webview.h"
#include "zrkwebview/webview/request-dispatch.h"
#include "zrkwebview/webview/webview-delegate.h"
#include "zrkwebview/webview/webview.h"
#include "zrkwebview/window/window.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// --- the folder ------------------------------------------------------------------------------

// A gradient of 20000 x 20000 written a row at a time: the file is small, the picture is not.
bool writeGiant(const std::string& path, int side, int seed) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  std::vector<unsigned char> row(size_t(side) * 3);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      row[size_t(x) * 3] = static_cast<unsigned char>((x + seed * 40) >> 6);
      row[size_t(x) * 3 + 1] = static_cast<unsigned char>(y >> 6);
      row[size_t(x) * 3 + 2] = static_cast<unsigned char>((x + y) >> 7);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0;
}

int generate(const std::string& folder, int giants, int ordinary) {
  fs::create_directories(folder);
  for (int i = 0; i < giants; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/a-giant-%02d.png", i);
    if (!writeGiant(folder + name, 20000, i)) {
      std::fprintf(stderr, "cannot write %s\n", name);
      return 1;
    }
  }
  // Noise at 3000 x 2000: a camera's photo as the decoder sees it.
  const int w = 3000, h = 2000;
  std::vector<unsigned char> pixels(size_t(w) * h * 3);
  uint64_t state = 7;
  for (auto& p : pixels) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    p = static_cast<unsigned char>(state >> 56);
  }
  const std::string spec = nlohmann::json{{"width", w}, {"height", h}, {"nchannels", 3}}.dump();
  zrk::CodecLibrary& codec = zrk::CodecLibrary::instance();
  for (int i = 0; i < ordinary; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/b-photo-%03d.jpg", i);
    if (!codec.outputImage((folder + name).c_str(), spec.c_str(), pixels.data(),
                           int32_t(pixels.size()), R"({"quality":90})")) {
      std::fprintf(stderr, "cannot write %s: %s\n", name, codec.getLastError());
      return 1;
    }
  }
  return 0;
}

// --- the page --------------------------------------------------------------------------------

class App : public zrk::WindowDelegate {
 public:
  std::string uriScheme() const override { return "https"; }
  std::string uriDomain() const override { return "zrk.test"; }
  std::vector<std::string> webResourceDomains() const override { return {}; }
  void forEachWindow(const std::function<void(const std::shared_ptr<zrk::Window>&)>& visit) override {
    for (const auto& w : windows) visit(w);
  }
  std::vector<std::string> documentScripts() const override { return {}; }
  std::string documentScript() const override { return {}; }
  std::vector<std::shared_ptr<zrk::Window>> windows;
};

void pump() {
  desk::MSG msg;
  while (desk::PeekMessage(&msg, nullptr, 0, 0, desk::PM_REMOVE)) {
    desk::TranslateMessage(&msg);
    desk::DispatchMessage(&msg);
  }
  desk::MsgWaitForMultipleObjects(0, nullptr, false, 1, desk::QS_ALLINPUT);
}

int64_t statusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, n, field) == 0 && line[n] == ':') return std::atoll(line.c_str() + n + 1);
  }
  return -1;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

int run(const std::string& folder, int rounds) {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no files in %s\n", folder.c_str());
    return 1;
  }
  const std::string data = fs::temp_directory_path() / ("giants-bench-" + std::to_string(::getpid()));
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);

  dispatch_init();
  http::registerThumbnailHandler();
  auto engine = desk::web::FakeEngine::create();
  std::shared_ptr<desk::web::Environment> environment;
  engine->createEnvironment(
      {}, [](std::function<void()> work) { dispatch_async(dispatch_get_main_queue(), std::move(work)); },
      [&](desk::web::Result, std::shared_ptr<desk::web::Environment> e, const std::string&) {
        environment = e;
      });
  while (!environment) pump();
  std::shared_ptr<desk::web::Webview> made;
  environment->createWebview([&](desk::web::Result, std::shared_ptr<desk::web::Webview> w) { made = w; });
  while (!made) pump();
  auto engineView = engine->webviews().at(0);
  engineView->addRequestFilter("zrk.test");
  App app;
  auto window = std::make_shared<zrk::Window>();
  window->setLabel("main");
  window->setDelegate(&app);
  app.windows.push_back(window);
  auto webview = std::make_shared<pel::test::FakeWebview>("main_webview", window.get());
  webview->setDelegate(std::make_shared<zrk::Webview2Delegate>(window, webview));
  auto requests = zrk::RequestDispatch::create(webview);
  window->addWebview(webview, true);
  desk::web::WebviewEvents events;
  events.resourceRequested = [requests](desk::web::ResourceRequestedEvent& e) {
    requests->onResourceRequested(e);
  };
  engineView->setEvents(events);

  auto isGiant = [](const std::string& f) {
    return fs::path(f).filename().string().find("giant") != std::string::npos;
  };
  size_t giants = 0;
  for (const auto& f : files) giants += isGiant(f);
  std::printf("300 px thumbnails of %zu ordinary pictures and %zu giants, all asked at once, "
              "%zu request workers wide\n",
              files.size() - giants, giants, zrk::workerQueueCount());
  // The codec library loaded, and a first thumbnail made, before the rounds.
  {
    auto first = engineView->raiseRequest(
        {"GET", "https://zrk.test/thumbnail?width=300&height=300&nocache&path=" + files.back(), {}, ""});
    while (first->state() == desk::web::FakeRequestRecord::State::pending) pump();
  }
  std::vector<double> medians, lasts, peaks;
  for (int round = 0; round < rounds; ++round) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const int64_t before = statusKb("VmRSS");
    const auto start = Clock::now();
    std::vector<std::shared_ptr<desk::web::FakeRequestRecord>> records;
    for (const auto& f : files) {
      records.push_back(engineView->raiseRequest(
          {"GET", "https://zrk.test/thumbnail?width=300&height=300&nocache&path=" + f, {}, ""}));
    }
    std::vector<double> endedMs(files.size(), -1);
    size_t left = files.size();
    while (left > 0) {
      pump();
      for (size_t i = 0; i < records.size(); ++i) {
        if (endedMs[i] < 0 && records[i]->state() != desk::web::FakeRequestRecord::State::pending) {
          endedMs[i] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
          --left;
        }
      }
    }
    std::vector<double> ordinary, large;
    size_t failed = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      (isGiant(files[i]) ? large : ordinary).push_back(endedMs[i]);
      failed += records[i]->state() != desk::web::FakeRequestRecord::State::answered ||
                records[i]->response().status != 200;
    }
    medians.push_back(percentile(ordinary, 0.5));
    lasts.push_back(percentile(ordinary, 1.0));
    peaks.push_back(double(statusKb("VmHWM") - before) / 1024);
    std::printf("  round %d: ordinary thumbnails answered after median %.0f ms, 90%% %.0f ms, "
                "last %.0f ms; giants after %.0f to %.0f ms; peak %lld MB over the %lld MB "
                "before%s\n",
                round + 1, percentile(ordinary, 0.5), percentile(ordinary, 0.9),
                percentile(ordinary, 1.0), percentile(large, 0), percentile(large, 1.0),
                (long long)(statusKb("VmHWM") - before) / 1024, (long long)before / 1024,
                failed ? (", " + std::to_string(failed) + " failed").c_str() : "");
  }
  std::printf("medians of %d rounds: ordinary thumbnails' median %.0f ms, last %.0f ms; peak %.0f MB\n",
              rounds, percentile(medians, 0.5), percentile(lasts, 0.5), percentile(peaks, 0.5));
  requests->cancelAllRequests();
  ThumbCache::reset();
  fs::remove_all(data);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc > 2) {
    return generate(argv[2], argc > 3 ? std::atoi(argv[3]) : 4, argc > 4 ? std::atoi(argv[4]) : 60);
  }
  if (mode == "run" && argc > 2) return run(argv[2], argc > 3 ? std::atoi(argv[3]) : 3);
  std::fprintf(stderr, "usage: %s gen <folder> [giants] [ordinary] | run <folder> [rounds]\n", argv[0]);
  return 2;
}
