// What starting the browser costs the program: BrowserProcess::spawn up to the child's exec (the
// call returns once the exec succeeded), with the codec library loaded as it is at that moment of
// a real start, and some heap in use. The stand-in browser is /bin/true.
//
//   taskset -c 4-7 build/rel/bin/spawn_bench
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "desk/web/browser_process.h"

namespace {

std::string folder() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

void BM_SpawnBrowser(benchmark::State& state) {
  static void* codec = dlopen((folder() + "/librastcore.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (codec == nullptr) {
    state.SkipWithError("the codec library (librastcore.so) is not beside the benchmark");
    return;
  }
  // A program some way into its start holds a few hundred megabytes.
  static std::vector<std::vector<char>> heap = [] {
    std::vector<std::vector<char>> h;
    for (int i = 0; i < 200; ++i) h.emplace_back(1 << 20, static_cast<char>(i));
    return h;
  }();
  char templ[] = "/tmp/spawn-bench-XXXXXX";
  if (mkdtemp(templ) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  desk::web::EnvironmentOptions options;
  options.userDataFolder = std::string(templ) + "/WebData";
  options.browserPath = "/bin/true";
  for (auto _ : state) {
    desk::web::BrowserProcess process;
    int toBrowser = -1, fromBrowser = -1;
    std::string error;
    if (!process.spawn(options, {}, toBrowser, fromBrowser, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.PauseTiming();
    process.reap();
    ::close(toBrowser);
    ::close(fromBrowser);
    state.ResumeTiming();
  }
  std::error_code ec;
  std::filesystem::remove_all(templ, ec);
}
BENCHMARK(BM_SpawnBrowser)->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
