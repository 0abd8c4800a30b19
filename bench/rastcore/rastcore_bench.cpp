// Driver for the codec benchmarks: makes the image set and runs one job of ours (through the
// library's exports, in this process) or of libjpeg-turbo directly, printing the wall time and
// the peak memory. run.sh puts the peers beside it.
//   rastcore_bench gen <dir> <jpegs> <pngs>     fifty 6000x4000 JPEGs, some PNGs and a TIFF
//   rastcore_bench thumb <outdir> files...      300 px JPEG thumbnails, written to outdir
//   rastcore_bench rgba files...                full decode to RGBA
//   rastcore_bench fitted <w> <h> files...      decode to RGBA fitted to w x h (the viewer's
//                                               display-size read)
//   rastcore_bench region <side> <out> files... a side x side region at the centre of each
//                                               picture as shown, made out x out (0: its own
//                                               size; c_read_image_region), the time of each
//                                               printed
//   rastcore_bench view <zoom> files...         the tiles the viewer asks for a 1920x1080 view
//                                               at the centre of each picture at that zoom (a
//                                               side of 512 / zoom, made 512 x 512), four at a
//                                               time as it asks them; the time until all are
//                                               read, and the slowest tile's
//   rastcore_bench giants <dir> [side]          side x side pictures (20000 unless told) of every
//                                               kind of giant_files.h, in small files
//   rastcore_bench formats <dir> <side> exts... one side x side picture of a few flat shapes
//                                               written through the library as each type
//   rastcore_bench turbo files...               the same with libjpeg-turbo directly
//   rastcore_bench convert <ext> <outdir> [--config JSON] files...
//                                               conversion of each file to <ext> (c_copy_image_to
//                                               with that config), the time of each printed
//   rastcore_bench hostile <dir>                files claiming 18500x18500 pixels in some
//                                               hundred bytes (JPEG, PGM, BMP, TGA, TIFF), a
//                                               TIFF of 50,000 pages, and a PNG and a TIFF of
//                                               18500x18500 that do hold them
//   rastcore_bench info|count files...          c_get_image_info / c_get_image_count
//   rastcore_bench facts [--runs N] files...    each file's facts: c_get_image_info of its first
//                                               and last picture and c_get_image_count, the
//                                               median of N runs (3 unless told) of each printed
//                                               in ms beside the size and pages they gave (a
//                                               worker started first, on a file of its own)
//   rastcore_bench frames <dir> counts...       for each count, an animated GIF of that many
//                                               small frames (written through a write handle)
//                                               carried along every road of many pages: to
//                                               TIFF, to WebP and back to TIFF, counted, the last
//                                               frame described and read; the time of each step
// With RASTCORE_BENCH_WARM=file:file..., those files are read (a thumbnail and a fitted read of
// each) before the clock starts. The peak memory printed is the process's (max RSS), its peak
// above what it held when the clock started (after the warming reads), and the most a call's
// worker took above what it held as the call began (each call runs in a worker of its own).
#include <sys/resource.h>
#include <unistd.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rastcore/rastcore_api.h"
#include "tests/rastcore/codec/giant_files.h"
#include "tests/rastcore/codec/worker_peaks.h"
#include "tests/support/rastcore/hostile_files.h"

namespace {

std::vector<unsigned char> readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string b = slash == std::string::npos ? path : path.substr(slash + 1);
  return b.substr(0, b.find_last_of('.'));
}

// A photo-like picture: smooth light, a few shapes, fine noise.
std::vector<unsigned char> picture(int w, int h, unsigned seed) {
  std::vector<unsigned char> px(size_t(w) * h * 3);
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 6.0f);
  const float cx = float(rng() % unsigned(w)), cy = float(rng() % unsigned(h));
  const float phase = float(rng() % 628) / 100.0f;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float d = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy)) / float(w);
      float base[3] = {200.0f - 150.0f * d, 120.0f + 60.0f * std::sin(x / 300.0f + phase),
                       90.0f + 80.0f * float(y) / float(h)};
      bool stripe = ((x / 97 + y / 131) % 7) == 0;
      for (int c = 0; c < 3; ++c) {
        float v = base[c] + (stripe ? 40.0f : 0.0f) + noise(rng);
        px[(size_t(y) * w + x) * 3 + size_t(c)] = uint8_t(std::clamp(v, 0.0f, 255.0f));
      }
    }
  return px;
}

long peakKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A line of /proc/self/status ("VmRSS", "VmHWM"), in KB; -1 if missing.
long statusKb(const char* name) {
  FILE* f = fopen("/proc/self/status", "re");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  const size_t n = strlen(name);
  while (kb < 0 && fgets(line, sizeof line, f))
    if (strncmp(line, name, n) == 0 && line[n] == ':') kb = atol(line + n + 1);
  fclose(f);
  return kb;
}

// Starts the peak (VmHWM) over from what the process holds now: the RSS, in KB.
long restartPeak() {
  if (FILE* f = fopen("/proc/self/clear_refs", "we")) {
    fputs("5", f);
    fclose(f);
  }
  return statusKb("VmRSS");
}

// A frame of the animation: a 48x32 picture of a few flat colours whose pattern moves with
// `frame`, so that no two frames next to each other are the same.
std::vector<unsigned char> frame(int frame, int w, int h) {
  std::vector<unsigned char> px(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &px[(size_t(y) * w + x) * 3];
      const int v = ((x + frame) / 8 + (y + frame / 5) / 8) % 4;
      p[0] = uint8_t(v * 80);
      p[1] = uint8_t((frame % 7) * 36);
      p[2] = uint8_t(255 - v * 60);
    }
  return px;
}

double msSince(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
      .count();
}

int fail(const std::string& what) {
  fprintf(stderr, "%s: %s\n", what.c_str(), c_get_lasterror());
  return 1;
}

// A file the library refused: told on stdout, and the job goes on (its exit status tells).
bool g_refused = false;
void refused(const std::string& what) {
  printf("refused: %s\n", c_get_lasterror());
  (void)what;
  g_refused = true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: see the top of rastcore_bench.cpp\n");
    return 2;
  }
  const std::string mode = argv[1];
  // Files read once before the clock starts, so that it does not count loading the codecs.
  if (const char* warm = getenv("RASTCORE_BENCH_WARM")) {
    for (const char* list = warm; *list;) {
      const char* end = strchr(list, ':');
      const std::string file(list, end ? size_t(end - list) : strlen(list));
      int32_t len = 0, w = 64, h = 64;
      c_free_resource(c_read_thumbnail(file.c_str(), &len, &w, &h, 0, 0, 0));
      c_free_resource(c_read_image_rgba(file.c_str(), &len, 0, 0, 16, 16, false));
      list = end ? end + 1 : list + file.size();
    }
  }
  // The workers' peaks noted from here on (worker_peaks.h: a line a call).
  const size_t peaksFrom = [] {
    std::ifstream peaks(rctest::workerPeaksFile(), std::ios::binary | std::ios::ate);
    return peaks ? size_t(peaks.tellg()) : size_t(0);
  }();
  const long startKb = restartPeak();
  const auto start = std::chrono::steady_clock::now();
  size_t bytes = 0;
  int count = 0;
  if (mode == "gen") {
    const std::string dir = argv[2];
    const int jpegs = argc > 3 ? atoi(argv[3]) : 50, pngs = argc > 4 ? atoi(argv[4]) : 5;
    const int w = 6000, h = 4000;
    const std::string spec = "{\"width\":6000,\"height\":4000,\"nchannels\":3}";
    for (int i = 0; i < std::max(jpegs, pngs); ++i) {
      std::vector<unsigned char> px = picture(w, h, unsigned(i + 1));
      char name[64];
      if (i < jpegs) {
        snprintf(name, sizeof name, "/img%02d.jpg", i);
        if (!c_output_image((dir + name).c_str(), spec.c_str(), px.data(), int32_t(px.size()),
                            "{\"quality\":90}"))
          return fail(name);
      }
      if (i < pngs) {
        snprintf(name, sizeof name, "/img%02d.png", i);
        if (!c_output_image((dir + name).c_str(), spec.c_str(), px.data(), int32_t(px.size()),
                            nullptr))
          return fail(name);
      }
      if (i == 0 && !c_output_image((dir + "/img00.tif").c_str(), spec.c_str(), px.data(),
                                    int32_t(px.size()), nullptr))
        return fail("tif");
      ++count;
    }
  } else if (mode == "thumb") {
    const std::string out = argv[2];
    for (int i = 3; i < argc; ++i) {
      int32_t len = 0, w = 300, h = 300;
      unsigned char* t = c_read_thumbnail(argv[i], &len, &w, &h, 0x1, 0, 0);
      if (!t) {
        refused(argv[i]);
        continue;
      }
      std::ofstream(out + "/" + baseName(argv[i]) + "_ours.jpg", std::ios::binary)
          .write(reinterpret_cast<const char*>(t), len);
      c_free_resource(t);
      bytes += size_t(len);
      ++count;
    }
  } else if (mode == "rgba" || (mode == "fitted" && argc > 4)) {
    // Whole pictures, or pictures fitted to w x h.
    const bool fitted = mode == "fitted";
    const int w = fitted ? atoi(argv[2]) : 0, h = fitted ? atoi(argv[3]) : 0;
    for (int i = fitted ? 4 : 2; i < argc; ++i) {
      int32_t len = 0;
      unsigned char* p = c_read_image_rgba(argv[i], &len, 0, 0, w, h, fitted);
      if (!p) {
        refused(argv[i]);
        continue;
      }
      bytes += size_t(len);
      c_free_resource(p);
      ++count;
    }
  } else if (mode == "region" && argc > 4) {
    const int side = atoi(argv[2]), out = atoi(argv[3]);
    for (int i = 4; i < argc; ++i) {
      // The picture's size as shown, from its info text.
      int32_t len = 0;
      char* info = c_get_image_info(argv[i], &len, 0, 0);
      if (!info) {
        refused(argv[i]);
        continue;
      }
      const std::string text(info, size_t(len));
      c_free_resource(info);
      auto number = [&](const char* key) {
        const size_t at = text.find(std::string("\"") + key + "\":");
        return at == std::string::npos ? 0 : atoi(text.c_str() + at + strlen(key) + 3);
      };
      const int w = number("orientedWidth"), h = number("orientedHeight");
      const auto began = std::chrono::steady_clock::now();
      int32_t ow = out, oh = out;
      unsigned char* p = c_read_image_region(argv[i], &len, 0, (w - side) / 2, (h - side) / 2,
                                             side, side, &ow, &oh, true);
      if (!p) {
        refused(argv[i]);
        continue;
      }
      printf("%s: %dx%d, region %dx%d made %dx%d in %.1f ms\n", argv[i], w, h, side, side, ow,
             oh, msSince(began));
      bytes += size_t(len);
      c_free_resource(p);
      ++count;
    }
  } else if (mode == "view" && argc > 3) {
    const double zoom = atof(argv[2]);
    const int side = std::max(1, int(std::lround(512 / zoom)));
    for (int i = 3; i < argc; ++i) {
      int32_t len = 0;
      char* info = c_get_image_info(argv[i], &len, 0, 0);
      if (!info) {
        refused(argv[i]);
        continue;
      }
      const std::string text(info, size_t(len));
      c_free_resource(info);
      auto number = [&](const char* key) {
        const size_t at = text.find(std::string("\"") + key + "\":");
        return at == std::string::npos ? 0 : atoi(text.c_str() + at + strlen(key) + 3);
      };
      const int w = number("orientedWidth"), h = number("orientedHeight");
      // The view's rectangle in the picture, at its centre, and the tiles it touches.
      const double vw = std::min(double(w), 1920 / zoom), vh = std::min(double(h), 1080 / zoom);
      const double left = (w - vw) / 2, top = (h - vh) / 2;
      struct Tile {
        int left, top, width, height;
      };
      std::vector<Tile> tiles;
      for (int row = int(top / side); row * side < top + vh; ++row)
        for (int col = int(left / side); col * side < left + vw; ++col)
          tiles.push_back({col * side, row * side, std::min(side, w - col * side),
                           std::min(side, h - row * side)});
      const auto began = std::chrono::steady_clock::now();
      std::atomic<size_t> next{0};
      std::atomic<bool> failed{false};
      std::vector<double> took(tiles.size());
      std::vector<std::thread> lanes;
      for (int lane = 0; lane < 4; ++lane)
        lanes.emplace_back([&] {
          for (size_t t; (t = next++) < tiles.size();) {
            const Tile& tile = tiles[t];
            const auto at = std::chrono::steady_clock::now();
            int32_t n = 0;
            int32_t ow = std::max(1, std::min(tile.width, int(std::lround(tile.width * zoom))));
            int32_t oh = std::max(1, std::min(tile.height, int(std::lround(tile.height * zoom))));
            unsigned char* p = c_read_image_region(argv[i], &n, 0, tile.left, tile.top, tile.width,
                                                   tile.height, &ow, &oh, true);
            if (!p) failed = true;
            c_free_resource(p);
            took[t] = msSince(at);
          }
        });
      for (auto& lane : lanes) lane.join();
      if (failed) {
        refused(argv[i]);
        continue;
      }
      printf("%s: %dx%d at %.2f, %zu tiles of %dx%d made 512x512 in %.1f ms, the slowest %.1f ms\n",
             argv[i], w, h, zoom, tiles.size(), side, side, msSince(began),
             *std::max_element(took.begin(), took.end()));
      ++count;
    }
  } else if (mode == "giants") {
    const std::string dir = argv[2];
    const int side = argc > 3 ? atoi(argv[3]) : 20000;
    for (const auto& k : rastcore_giant::kKinds) {
      const std::string path = dir + "/" + k.file;
      if (!std::ifstream(path).good() &&
          !rastcore_giant::writeGiantFile(path, k.kind, side, side))
        return fail(path);
      printf("%s\n", path.c_str());
      ++count;
    }
  } else if (mode == "formats" && argc > 4) {
    const std::string dir = argv[2];
    const int side = atoi(argv[3]);
    std::vector<unsigned char> px(size_t(side) * side * 3);
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) {
        unsigned char* p = &px[(size_t(y) * side + x) * 3];
        p[0] = uint8_t(x * 4 / side * 60 + 20);
        p[1] = uint8_t(y * 4 / side * 60 + 20);
        p[2] = uint8_t(((x / 64 + y / 64) & 1) * 100 + 50);
      }
    const std::string spec = "{\"width\":" + std::to_string(side) + ",\"height\":" +
                             std::to_string(side) + ",\"nchannels\":3}";
    // Grey (its first channel) for the types that hold grey only.
    std::vector<unsigned char> grey(size_t(side) * side);
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = px[i * 3];
    const std::string greySpec = spec.substr(0, spec.size() - 2) + "1}";
    for (int i = 4; i < argc; ++i) {
      const std::string path = dir + "/picture." + argv[i];
      const auto began = std::chrono::steady_clock::now();
      const bool isGrey = std::string(argv[i]) == "zfile" || std::string(argv[i]) == "pgm";
      if (!c_output_image(path.c_str(), (isGrey ? greySpec : spec).c_str(),
                          isGrey ? grey.data() : px.data(),
                          int32_t(isGrey ? grey.size() : px.size()), nullptr))
        refused(path);
      else
        printf("%s written in %.1f s\n", path.c_str(), msSince(began) / 1000);
      fflush(stdout);
      ++count;
    }
  } else if (mode == "turbo") {
    tjhandle tj = tjInitDecompress();
    for (int i = 2; i < argc; ++i) {
      std::vector<unsigned char> file = readAll(argv[i]);
      int w = 0, h = 0, ss = 0, cs = 0;
      if (tjDecompressHeader3(tj, file.data(), (unsigned long)file.size(), &w, &h, &ss, &cs))
        return 1;
      std::vector<unsigned char> px(size_t(w) * h * 4);
      if (tjDecompress2(tj, file.data(), (unsigned long)file.size(), px.data(), w, w * 4, h,
                        TJPF_RGBA, 0))
        return 1;
      bytes += px.size();
      ++count;
    }
    tjDestroy(tj);
  } else if (mode == "hostile") {
    const std::string dir = argv[2];
    const std::vector<unsigned char> jpeg = rastcore_hostile::claimedSizeJpeg(18500, 18500);
    const std::vector<unsigned char> tiff = rastcore_hostile::manyPageTiff(50000);
    if (jpeg.empty()) return fail("claimed-size.jpg");
    std::ofstream(dir + "/claimed-size.jpg", std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
    std::ofstream(dir + "/many-pages.tif", std::ios::binary)
        .write(reinterpret_cast<const char*>(tiff.data()), std::streamsize(tiff.size()));
    // Small sound files of the same kinds, to load the codecs before a measurement.
    const std::vector<unsigned char> smallJpeg = rastcore_hostile::claimedSizeJpeg(16, 16);
    const std::vector<unsigned char> smallTiff = rastcore_hostile::manyPageTiff(1);
    std::ofstream(dir + "/warm.jpg", std::ios::binary)
        .write(reinterpret_cast<const char*>(smallJpeg.data()), std::streamsize(smallJpeg.size()));
    std::ofstream(dir + "/warm.tif", std::ios::binary)
        .write(reinterpret_cast<const char*>(smallTiff.data()), std::streamsize(smallTiff.size()));
    for (const char* kind : {"pnm", "bmp", "tga", "tif"}) {
      const std::vector<unsigned char> f = rastcore_hostile::claimedSizeFile(kind, 18500, 18500);
      std::ofstream(dir + "/claimed-size." + (kind == std::string("pnm") ? "pgm" : kind),
                    std::ios::binary)
          .write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    }
    // A picture of 18500x18500 (342 MP), grey, as PNG and as TIFF (strips, Deflate): some hundred
    // kilobytes each, made once.
    for (const char* ext : {"png", "tif"}) {
      const std::string big = dir + "/huge." + ext;
      if (std::ifstream(big).good()) continue;
      const int side = 18500;
      std::vector<unsigned char> px(size_t(side) * side);
      for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) px[size_t(y) * side + x] = uint8_t((x / 37 + y / 53) * 7);
      const std::string spec =
          "{\"width\":" + std::to_string(side) + ",\"height\":" + std::to_string(side) +
          ",\"nchannels\":1}";
      if (!c_output_image(big.c_str(), spec.c_str(), px.data(), int32_t(px.size()), "{}"))
        return fail(big.c_str());
    }
    count = 4;
  } else if (mode == "info" || mode == "count") {
    for (int i = 2; i < argc; ++i) {
      int32_t len = 0;
      if (mode == "info") {
        char* text = c_get_image_info(argv[i], &len, 0, 0);
        if (text) printf("%.*s\n", int(std::min(len, 300)), text);
        else refused(argv[i]);
        c_free_resource(text);
      } else {
        const int32_t n = c_get_image_count(argv[i]);
        if (n) printf("%d images\n", n);
        else refused(argv[i]);
      }
      ++count;
    }
  } else if (mode == "facts") {
    int first = 2, runs = 3;
    if (std::string(argv[2]) == "--runs" && argc > 4) {
      runs = std::max(1, atoi(argv[3]));
      first = 4;
    }
    // A worker started (and OpenImageIO's readers loaded in it) before any clock: a small GIF of
    // its own, read once.
    {
      const std::string warm = "/tmp/rastcore-bench-facts-" + std::to_string(getpid()) + ".gif";
      const std::vector<unsigned char> tiny = rastcore_giant::giantFile(rastcore_giant::Kind::gifInterlaced, 32, 32);
      std::ofstream(warm, std::ios::binary).write(reinterpret_cast<const char*>(tiny.data()), std::streamsize(tiny.size()));
      int32_t len = 0;
      c_free_resource(c_get_image_info(warm.c_str(), &len, 0, 0));
      unlink(warm.c_str());
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    for (int i = first; i < argc; ++i) {
      std::vector<double> info, counting, last;
      int32_t pages = 0;
      std::string size = "?", error;
      for (int r = 0; r < runs; ++r) {
        auto began = std::chrono::steady_clock::now();
        int32_t len = 0;
        char* text = c_get_image_info(argv[i], &len, 0, 0);
        info.push_back(msSince(began));
        if (text) {
          const std::string t(text, size_t(len));
          auto number = [&](const char* key) {
            const size_t at = t.find(std::string("\"") + key + "\":");
            return at == std::string::npos ? 0 : atoi(t.c_str() + at + strlen(key) + 3);
          };
          size = std::to_string(number("width")) + "x" + std::to_string(number("height"));
        } else {
          error = c_get_lasterror();
        }
        c_free_resource(text);
        began = std::chrono::steady_clock::now();
        pages = c_get_image_count(argv[i]);
        counting.push_back(msSince(began));
        if (pages == 0 && error.empty()) error = c_get_lasterror();
        if (pages > 1) {
          began = std::chrono::steady_clock::now();
          text = c_get_image_info(argv[i], &len, pages - 1, 0);
          last.push_back(msSince(began));
          if (!text && error.empty()) error = c_get_lasterror();
          c_free_resource(text);
        }
      }
      printf("%-44s %-12s %6d pages  info %9.1f ms  count %9.1f ms", argv[i], size.c_str(), pages,
             median(info), median(counting));
      if (!last.empty()) printf("  last page's info %9.1f ms", median(last));
      printf("\n");
      if (!error.empty()) printf("    (%s)\n", error.c_str());
      fflush(stdout);
      ++count;
    }
  } else if (mode == "frames") {
    const std::string dir = argv[2];
    const int w = 48, h = 32;
    const std::string spec =
        "{\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) + ",\"nchannels\":3}";
    for (int i = 3; i < argc; ++i) {
      const int n = atoi(argv[i]);
      if (n < 1) return fail("a count of frames");
      const std::string base = dir + "/frames" + std::to_string(n);
      const std::string gif = base + ".gif";
      auto began = std::chrono::steady_clock::now();
      std::vector<std::string> specs(size_t(n), spec);
      std::vector<const char*> specPtrs;
      for (const auto& s : specs) specPtrs.push_back(s.c_str());
      void* handle = c_open_image_forwrite(gif.c_str(), n, specPtrs.data(), n);
      if (!handle) return fail(gif);
      for (int f = 0; f < n; ++f) {
        const std::vector<unsigned char> px = frame(f, w, h);
        if (!c_write_image_subimage(handle, f, spec.c_str(), px.data(), int32_t(px.size())))
          return fail(gif);
      }
      if (!c_close_image_forwrite(handle)) return fail(gif);
      printf("%6d frames: write GIF          %9.1f ms\n", n, msSince(began));
      // Each step: what it does, its source and destination (empty: a reading step).
      struct Step {
        const char* what;
        std::string src, dst;
      };
      const Step steps[] = {
          {"count GIF", gif, ""},
          {"GIF -> TIFF", gif, base + ".tif"},
          {"count TIFF", base + ".tif", ""},
          {"last TIFF page", base + ".tif", ""},
          {"last GIF frame", gif, ""},
          {"GIF -> WebP", gif, base + ".webp"},
          {"count WebP", base + ".webp", ""},
          {"WebP -> TIFF", base + ".webp", base + "-webp.tif"},
      };
      for (const Step& step : steps) {
        began = std::chrono::steady_clock::now();
        const std::string what = step.what;
        if (!step.dst.empty()) {
          if (!c_copy_image_to(step.src.c_str(), step.dst.c_str(), "", 0, nullptr, nullptr))
            return fail(step.dst);
        } else if (what.compare(0, 5, "count") == 0) {
          if (c_get_image_count(step.src.c_str()) != n) return fail(what + " (wrong count)");
        } else {
          int32_t len = 0;
          char* text = c_get_image_info(step.src.c_str(), &len, n - 1, 0);
          if (!text) return fail(what);
          c_free_resource(text);
          unsigned char* px = c_read_image_rgba(step.src.c_str(), &len, n - 1, 0, 0, 0, false);
          if (!px) return fail(what);
          c_free_resource(px);
        }
        printf("%6d frames: %-20s %9.1f ms\n", n, step.what, msSince(began));
      }
      ++count;
    }
  } else if (mode == "convert" && argc > 4) {
    const std::string ext = argv[2], out = argv[3];
    int first = 4;
    std::string config;
    if (std::string(argv[4]) == "--config" && argc > 6) {
      config = argv[5];
      first = 6;
    }
    for (int i = first; i < argc; ++i) {
      const std::string dst = out + "/" + baseName(argv[i]) + "_ours." + ext;
      const auto began = std::chrono::steady_clock::now();
      if (!c_copy_image_to(argv[i], dst.c_str(), config.data(), config.size(), nullptr, nullptr)) {
        refused(argv[i]);
        continue;
      }
      printf("file %.1f ms\n", std::chrono::duration<double, std::milli>(
                                   std::chrono::steady_clock::now() - began).count());
      ++count;
    }
  } else {
    fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long workerKb = 0;
  {
    std::ifstream peaks(rctest::workerPeaksFile(), std::ios::binary);
    peaks.seekg(std::streamoff(peaksFrom));
    for (long kb; peaks >> kb;) workerKb = std::max(workerKb, kb);
  }
  printf("%s: %d files in %.2f s (%.1f ms each), peak %ld MB, %ld MB above the start, a worker at "
         "most %ld MB\n",
         mode.c_str(), count, secs, 1000.0 * secs / std::max(count, 1), peakKb() / 1024,
         (statusKb("VmHWM") - startKb) / 1024, workerKb / 1024);
  (void)bytes;
  return g_refused ? 1 : 0;
}
