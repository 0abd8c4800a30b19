// One road of the codec library in a process of its own, and the memory it took: the peak of the
// process's resident memory over the call, less what it held just before (the library and the
// reader or writer of the format already loaded by a first look at the file or the format). Prints
// "peak <bytes>". The image memory budget's test compares its estimates with these peaks.
//
//   peak_probe batch                      roads read from standard input, one a line (below)
//   peak_probe make PATH SPEC [CONFIG]    writes a picture of noise of that spec ("made")
//   peak_probe rgba PATH                  c_read_image_rgba at full size, turned upright
//   peak_probe thumb PATH                 c_read_thumbnail with no size, as PNG (the OCR's read)
//   peak_probe copy SRC DST [CONFIG]      c_copy_image_to
//   peak_probe transform SRC DST N        c_transform
//   peak_probe orient SRC DST N           c_modify_orientation
//   peak_probe output DST SPEC            c_output_image of pixels made first
//   peak_probe encode EXT SPEC            c_encode_image of pixels made first
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "rastcore/rastcore_api.h"

namespace {

int64_t statusKb(const char* field, const std::string& process = "self") {
  std::ifstream status("/proc/" + process + "/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      return std::atoll(line.c_str() + n + 1);
    }
  }
  return -1;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "peak_probe: %s: %s\n", what.c_str(), c_get_lasterror());
  std::exit(1);
}

// Pixels of noise for a spec: every byte random, so that no encoder finds it easy.
std::vector<unsigned char> noiseFor(const std::string& specText) {
  const nlohmann::json spec = nlohmann::json::parse(specText);
  const std::string format = spec.value("format", std::string("uint8"));
  const size_t value = format == "uint8" ? 1 : format == "float" ? 4 : 2;
  const size_t bytes = size_t(spec.at("width").get<int64_t>()) *
                       size_t(spec.at("height").get<int64_t>()) *
                       size_t(spec.at("nchannels").get<int64_t>()) * value;
  std::vector<unsigned char> pixels(bytes);
  std::mt19937_64 random(7);
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    const uint64_t r = random();
    std::memcpy(&pixels[i], &r, 8);
  }
  if (format == "half" || format == "float") {
    // Finite values between 0 and 1: every other byte pattern a NaN or infinity would be.
    for (size_t i = 0; i < bytes; i += value) {
      if (value == 2) {
        const uint16_t h = uint16_t(0x3000 + (pixels[i] | (pixels[i + 1] << 8)) % 0x0c00);
        std::memcpy(&pixels[i], &h, 2);
      } else {
        const float f = float(pixels[i]) / 255.0f;
        std::memcpy(&pixels[i], &f, 4);
      }
    }
  }
  return pixels;
}

// The file the library notes the peak of each call's worker in (RASTCORE_WORKER_PEAKS, a line of
// KB above what the worker held as its call began): a worker serves one call and ends as it
// answers, so its peak is taken by the library then. Set before the library's first call.
std::string peaksFile() {
  static const std::string file = [] {
    const char* set = std::getenv("RASTCORE_WORKER_PEAKS");
    if (set && *set) return std::string(set);
    const char* tmp = std::getenv("TMPDIR");
    const std::string f = std::string(tmp && *tmp ? tmp : "/tmp") + "/peak-probe-" +
                          std::to_string(getpid());
    setenv("RASTCORE_WORKER_PEAKS", f.c_str(), 1);
    return f;
  }();
  return file;
}

std::string peaksNoted() {
  std::ifstream in(peaksFile());
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// What this process holds at the start, and how much the workers' file held: the peak is
// measured from there.
struct Baseline {
  int64_t ownKb = 0;
  size_t notedBytes = 0;
};

// From here the peak counts. (A road runs in a worker of the library: its peak is the worker's,
// beside the program's own copy of what it hands back; a road of several calls, a write handle's,
// counts the largest.)
Baseline startCounting() {
  Baseline b;
  std::ofstream("/proc/self/clear_refs") << "5";
  b.ownKb = statusKb("VmRSS");
  b.notedBytes = peaksNoted().size();
  return b;
}

void report(const Baseline& b) {
  int64_t peakKb = statusKb("VmHWM") - b.ownKb;
  const std::string noted = peaksNoted();
  std::istringstream since(noted.substr(std::min(b.notedBytes, noted.size())));
  int64_t workerKb = 0;
  for (int64_t kb; since >> kb;) workerKb = std::max(workerKb, kb);
  std::printf("peak %lld\n", (long long)(peakKb + workerKb) * 1024);
}

// One road: its exit code (the peak on standard output).
int runRoad(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: peak_probe ROAD ARGS...\n");
    return 2;
  }
  const std::string& road = args[0];
  const char* path = args[1].c_str();
  auto arg = [&](size_t i) -> const char* { return i < args.size() ? args[i].c_str() : ""; };
  int32_t length = 0;

  if (road == "make") {
    const std::vector<unsigned char> pixels = noiseFor(arg(2));
    if (!c_output_image(path, arg(2), pixels.data(), int32_t(pixels.size()), arg(3))) die("make");
    std::printf("made\n");
    return 0;
  }
  if (road == "output" || road == "encode") {
    const std::vector<unsigned char> pixels = noiseFor(arg(2));
    // The writer is loaded by a question about the format, as the program's first write loads it.
    c_free_resource(c_check_format_supports(road == "output" ? path : (std::string("x.") + path).c_str(),
                                            "", false));
    const Baseline baseline = startCounting();
    if (road == "output") {
      if (!c_output_image(path, arg(2), pixels.data(), int32_t(pixels.size()), "")) die("output");
    } else {
      unsigned char* bytes = c_encode_image(path, arg(2), pixels.data(), int32_t(pixels.size()), &length);
      if (!bytes) die("encode");
      c_free_resource(bytes);
    }
    report(baseline);
    return 0;
  }

  // The reader of the file's format is loaded by a count of its images, and the writer by a
  // question about its format.
  c_get_image_count(path);
  if (road == "copy" || road == "transform" || road == "orient") {
    c_free_resource(c_check_format_supports(arg(2), "", false));
  }
  const Baseline baseline = startCounting();
  if (road == "rgba") {
    unsigned char* pixels = c_read_image_rgba(path, &length, 0, 0, 0, 0, true);
    if (!pixels) die("rgba");
    c_free_resource(pixels);
  } else if (road == "thumb") {
    int32_t width = 0, height = 0;
    unsigned char* bytes = c_read_thumbnail(path, &length, &width, &height, 0x1 | 0x2 | 0x10, 0, 0);
    if (!bytes) die("thumb");
    c_free_resource(bytes);
  } else if (road == "copy") {
    const std::string config = arg(3);
    if (!c_copy_image_to(path, arg(2), config.c_str(), config.size(), nullptr, nullptr)) die("copy");
  } else if (road == "transform") {
    if (!c_transform(path, arg(2), std::atoi(arg(3)))) die("transform");
  } else if (road == "orient") {
    if (!c_modify_orientation(path, arg(2), std::atoi(arg(3)))) die("orient");
  } else {
    std::fprintf(stderr, "peak_probe: unknown road %s\n", road.c_str());
    return 2;
  }
  report(baseline);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The library's worker is started first (the front alone answers a JPEG's or PNG's info): its
  // libraries cost some 40 MB, which no road's peak is to count. Every road then runs in it.
  const char* given = std::getenv("RASTCORE_WORKER_PEAKS");
  const std::string noted = given && *given ? std::string() : peaksFile();
  peaksFile();
  c_get_image_count("/nonexistent.tif");
  // The roads are measured, not held: their worker may take what it takes.
  c_set_thread_limits(uint64_t(64) << 30, nullptr, nullptr);
  if (argc >= 2 && std::string(argv[1]) == "batch") {
    // Many roads, each in a process of its own forked from this one: one load of the library for
    // all of them. One line of standard output for each line of input (a road and its arguments,
    // separated by tabs): the road's, or "failed".
    for (std::string line; std::getline(std::cin, line);) {
      std::vector<std::string> args;
      std::stringstream fields(line);
      for (std::string field; std::getline(fields, field, '\t');) args.push_back(field);
      if (line.back() == '\t') args.emplace_back();
      std::fflush(stdout);
      const pid_t child = ::fork();
      if (child == 0) {
        const int code = runRoad(args);
        std::fflush(stdout);
        std::_Exit(code);
      }
      int status = 0;
      if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
          WEXITSTATUS(status) != 0) {
        std::printf("failed\n");
      }
      std::fflush(stdout);
    }
    if (!noted.empty()) std::remove(noted.c_str());
    return 0;
  }
  const int code = runRoad(std::vector<std::string>(argv + 1, argv + argc));
  if (!noted.empty()) std::remove(noted.c_str());
  return code;
}
