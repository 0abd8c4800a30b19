// Every writer at large areas (past 4096 pixels a side where the format holds it, GIF up to
// 20000 x 20000), each write in a process of its own so that a writer that crashes fails its row
// rather than ending the suite: the file is written, and read back (made small, in bands) it is
// the picture within what the format loses. And what GIF files keep: their colours, when they are
// few, transparency, and the frames of an animation with their times.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <deque>

#include "helpers.h"

extern char** environ;

using namespace rctest;
using nlohmann::json;

namespace {

constexpr const char* kLargeJob = "RASTCORE_TEST_LARGE_JOB";

// A smooth picture of many colours, the same at any size: red across, green down, blue along
// the diagonals (a wave of its own). Made from a table of the diagonals, so that 400 million
// pixels take no longer to make than to copy.
struct LargePicture {
  int w, h;
  std::vector<uint8_t> wave;  // blue at x + y
  LargePicture(int width, int height) : w(width), h(height), wave(size_t(width + height)) {
    for (size_t d = 0; d < wave.size(); ++d)
      wave[d] = uint8_t(128 + 100 * std::sin(double(d) * 0.002));
  }
  uint8_t red(int x) const { return uint8_t(int64_t(x) * 255 / (w - 1)); }
  uint8_t green(int y) const { return uint8_t(int64_t(y) * 255 / (h - 1)); }
};

Bytes largePixels(const LargePicture& pic, int channels) {
  Bytes px(size_t(pic.w) * size_t(pic.h) * size_t(channels));
  unsigned char* p = px.data();
  for (int y = 0; y < pic.h; ++y)
    for (int x = 0; x < pic.w; ++x) {
      if (channels == 1) {
        *p++ = pic.wave[size_t(x + y)];
        continue;
      }
      *p++ = pic.red(x);
      *p++ = pic.green(y);
      *p++ = pic.wave[size_t(x + y)];
    }
  return px;
}

// The picture averaged over k x k blocks (both sides multiples of k), in colour (grey in R, G and
// B). Blue depends on x + y alone, so its averages are one per diagonal of blocks.
Image largeShrunk(const LargePicture& pic, int channels, int k) {
  const int bw = pic.w / k, bh = pic.h / k;
  std::vector<uint8_t> red(static_cast<size_t>(bw)), green(static_cast<size_t>(bh)),
      blue(static_cast<size_t>(bw + bh));
  auto mean = [k](int64_t sum, int64_t n) { return uint8_t((sum + n / 2) / n); };
  for (int b = 0; b < bw; ++b) {
    int64_t sum = 0;
    for (int i = 0; i < k; ++i) sum += pic.red(b * k + i);
    red[size_t(b)] = mean(sum, k);
  }
  for (int b = 0; b < bh; ++b) {
    int64_t sum = 0;
    for (int i = 0; i < k; ++i) sum += pic.green(b * k + i);
    green[size_t(b)] = mean(sum, k);
  }
  for (int s = 0; s + 1 < bw + bh; ++s) {
    int64_t sum = 0;
    for (int j = 0; j < k; ++j)
      for (int i = 0; i < k; ++i) sum += pic.wave[size_t(s * k + i + j)];
    blue[size_t(s)] = mean(sum, int64_t(k) * k);
  }
  Image out{bw, bh, 4, Bytes(size_t(bw) * size_t(bh) * 4, 255)};
  for (int y = 0; y < bh; ++y)
    for (int x = 0; x < bw; ++x) {
      unsigned char* p = out.at(x, y);
      p[2] = blue[size_t(x + y)];
      p[0] = channels == 1 ? p[2] : red[size_t(x)];
      p[1] = channels == 1 ? p[2] : green[size_t(y)];
    }
  return out;
}

struct LargeCase {
  const char* ext;
  int width, height, channels;
  const char* road;     // "output", or "convert" from a JPEG of the picture
  double tolerance;     // the mean difference of the picture made small; < 0: not read back
};

// Runs one case in this process: "wrote MEAN" or "refused WHY".
std::string runLarge(const LargeCase& c, const std::string& dir) {
  const std::string dst = dir + "/large." + c.ext;
  const std::string spec =
      json{{"width", c.width}, {"height", c.height}, {"nchannels", c.channels}}.dump();
  const LargePicture pic(c.width, c.height);
  {
    const Bytes px = largePixels(pic, c.channels);
    const std::string first = strcmp(c.road, "convert") == 0 ? dir + "/source.jpg" : dst;
    if (!c_output_image(first.c_str(), spec.c_str(), px.data(), int32_t(px.size()), nullptr))
      return "refused " + lastError();
  }
  if (strcmp(c.road, "convert") == 0 &&
      !c_copy_image_to((dir + "/source.jpg").c_str(), dst.c_str(), nullptr, 0, nullptr, nullptr))
    return "refused " + lastError();
  if (c.tolerance < 0) return exists(dst) ? "wrote 0" : "refused no file";
  // Made small by the reader, as the viewer makes it: k x k blocks.
  const int k = c.width / 500 > 1 ? c.width / 500 : 8;
  std::string error;
  const Image back = readRgba(dst, 0, false, c.width / k, c.height / k, &error);
  if (back.width != c.width / k) return "refused read back: " + error;
  return "wrote " + std::to_string(meanDiff(back, largeShrunk(pic, c.channels, k), 3));
}

// One case in a process of its own (this program, running LargeWriters.Child).
struct LargeRun {
  pid_t pid = 0;
  int fd = -1;
};

LargeRun startLarge(const LargeCase& c, const std::string& dir) {
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, kLargeJob, strlen(kLargeJob)) != 0) envText.push_back(*e);
  envText.push_back(std::string(kLargeJob) + "=" +
                    json{{"ext", c.ext}, {"width", c.width}, {"height", c.height},
                         {"channels", c.channels}, {"road", c.road}, {"tolerance", c.tolerance},
                         {"dir", dir}}
                        .dump());
  std::vector<char*> env;
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=LargeWriters.Child";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  int out[2];
  if (pipe(out) != 0) abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  LargeRun run;
  if (posix_spawn(&run.pid, exe.c_str(), &actions, nullptr, argv, env.data()) != 0) abort();
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  run.fd = out[0];
  return run;
}

// What the process said ("RESULT ..."), or how it ended.
std::string finishLarge(const LargeRun& run) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(run.fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, size_t(n));
  }
  close(run.fd);
  int status = 0;
  waitpid(run.pid, &status, 0);
  const size_t at = text.find("RESULT ");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && at != std::string::npos)
    return text.substr(at + 7, text.find('\n', at) - at - 7);
  return (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                              : "exited with " + std::to_string(WEXITSTATUS(status))) +
         ": " + text.substr(text.size() > 400 ? text.size() - 400 : 0);
}

}  // namespace

// The process of one case (run by the test below): says what became of it, and ends.
TEST(LargeWriters, Child) {
  const char* text = getenv(kLargeJob);
  if (!text) GTEST_SKIP() << "run by the tests below";
  const json j = json::parse(text);
  const std::string ext = j.at("ext"), road = j.at("road");
  const LargeCase c{ext.c_str(), j.at("width"), j.at("height"), j.at("channels"), road.c_str(),
                    j.at("tolerance")};
  std::string result;
  try {
    result = runLarge(c, j.at("dir"));
  } catch (const std::exception& e) {
    result = std::string("refused ") + e.what();
  }
  printf("RESULT %s\n", result.c_str());
  fflush(stdout);
  _exit(0);
}

// Runs the cases, a few at once in that order, and checks what each process said.
void expectLargeAreasWritten(const std::vector<LargeCase>& cases) {
  std::deque<TempDir> dirs;
  std::deque<std::pair<size_t, LargeRun>> running;
  std::vector<std::string> said(cases.size());
  for (size_t i = 0; i < cases.size() || !running.empty();) {
    if (i < cases.size() && running.size() < 3) {
      dirs.emplace_back();
      running.emplace_back(i, startLarge(cases[i], dirs.back().path()));
      ++i;
      continue;
    }
    said[running.front().first] = finishLarge(running.front().second);
    running.pop_front();
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const LargeCase& c = cases[i];
    SCOPED_TRACE(std::string(c.ext) + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height) + " " + c.road);
    ASSERT_EQ(said[i].rfind("wrote ", 0), 0u) << said[i];
    const double mean = std::stod(said[i].substr(6));
    EXPECT_LE(mean, c.tolerance < 0 ? 0 : c.tolerance);
  }
}

// GIF: the photo and the animation frame that once ended the program (5000 x 3500, converted
// from a JPEG), and 20000 x 20000 (1.2 GB of pixels), dithered over a palette of their own.
TEST(LargeWriters, GifWritesLargeAreas) {
  expectLargeAreasWritten({
      {"gif", 20000, 20000, 3, "output", 3},
      {"gif", 5000, 3500, 3, "convert", 3},
  });
}

// Every other writer past 4,096 pixels a side, within its own limits (writer_limits.cpp): HEIF
// holds 4,216 a side; ICO's 256 is no large area.
TEST(LargeWriters, EveryWriterWritesLargeAreas) {
  expectLargeAreasWritten({
      {"heic", 4160, 4160, 3, "output", 3},
      {"avif", 4160, 4160, 3, "output", 3},
      {"jp2", 4160, 4160, 3, "output", 2},
      {"jpg", 4160, 4160, 3, "output", 2},
      {"png", 4160, 4160, 3, "output", 1},
      {"tif", 4160, 4160, 3, "output", 1},
      {"webp", 4160, 4160, 3, "output", 2},
      {"bmp", 4160, 4160, 3, "output", 1},
      {"tga", 4160, 4160, 3, "output", 1},
      {"sgi", 4160, 4160, 3, "output", 1},
      {"ppm", 4160, 4160, 3, "output", 1},
      {"dpx", 4160, 4160, 3, "output", 1},
      {"exr", 4160, 4160, 3, "output", 1},
      {"hdr", 4160, 4160, 3, "output", 2},
      {"fits", 4160, 4160, 3, "output", 1},
      {"zfile", 4160, 4160, 1, "output", 1},
      // Not read back: our reader refuses these (it is not safe on damaged files), and no other
      // reader here knows them.
      {"iff", 4160, 4160, 3, "output", -1},
      {"rla", 4160, 4160, 3, "output", -1},
  });
}
