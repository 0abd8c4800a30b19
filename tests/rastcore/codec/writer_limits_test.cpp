// Pictures at and beyond what each writer holds (sides past 16K and 64K, grey, grey with alpha,
// alpha, 16 bits), through every road that writes, each in a process of its own with glibc's
// allocator filling what it hands out (MALLOC_PERTURB_), so that memory a writer uses unset is not
// zero. The process lives, and either writes a picture that a reader other than ours reads back at
// its size, or refuses with a reason and leaves no file.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <algorithm>
#include <map>
#include <stdexcept>

#include "helpers.h"

extern char** environ;

using namespace rctest;

namespace {

constexpr const char* kJobVariable = "RASTCORE_TEST_LIMITS_JOB";

struct Shape {
  int width, height, channels;
  const char* depth;  // "uint8", "uint16"
};

std::string describe(const Shape& s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height) + "x" +
         std::to_string(s.channels) + " " + s.depth;
}

// A picture of the shape, every value varying.
Bytes pixelsOf(const Shape& s) {
  const size_t bytes = strcmp(s.depth, "uint16") == 0 ? 2 : 1;
  Bytes px(size_t(s.width) * size_t(s.height) * size_t(s.channels) * bytes);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 7 + i / 13);
  return px;
}

std::string specText(const Shape& s) {
  return nlohmann::json{{"width", s.width}, {"height", s.height}, {"nchannels", s.channels},
                        {"format", s.depth}}
      .dump();
}

// One write: the road, the picture, and the file it is to make.
struct Job {
  std::string road;  // output, encode, handle, convert, transform, orientation, animation, indexed
  Shape shape;
  std::string ext;
  std::string work, out;  // the folders of the sources and of the written file
  std::string dst() const { return out + "/written." + ext; }
};

nlohmann::json jobText(const Job& j) {
  return nlohmann::json{{"road", j.road},      {"width", j.shape.width},
                        {"height", j.shape.height}, {"channels", j.shape.channels},
                        {"depth", j.shape.depth}, {"ext", j.ext},
                        {"work", j.work},         {"out", j.out}};
}

// Runs the job in this process: true when the road wrote the file.
bool runJob(const Job& j) {
  const Shape& s = j.shape;
  const Bytes px = pixelsOf(s);
  const std::string spec = specText(s), dst = j.dst();
  const int32_t length = int32_t(px.size());
  if (j.road == "output") return c_output_image(dst.c_str(), spec.c_str(), px.data(), length, nullptr);
  if (j.road == "encode") {
    int32_t n = 0;
    unsigned char* bytes = c_encode_image(j.ext.c_str(), spec.c_str(), px.data(), length, &n);
    if (!bytes) return false;
    writeBytes(dst, Bytes(bytes, bytes + n));
    c_free_resource(bytes);
    return true;
  }
  if (j.road == "handle") {
    const char* specs[] = {spec.c_str()};
    void* h = c_open_image_forwrite(dst.c_str(), 1, specs, 1);
    if (!h) return false;
    if (!c_write_image_subimage(h, 0, spec.c_str(), px.data(), length)) {
      const std::string why = lastError();
      c_close_image_forwrite(h);
      throw std::runtime_error(why);
    }
    return c_close_image_forwrite(h);
  }
  if (j.road == "indexed") {
    const unsigned char palette[6] = {0, 0, 0, 255, 255, 255};
    Bytes indices(size_t(s.width) * size_t(s.height));
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t(i % 2);
    return c_write_indexed_png_file(dst.c_str(), s.width, s.height, 2, palette, 6,
                                    indices.data(), int32_t(indices.size()));
  }
  // The roads from a file: a PNG of the picture (a TIFF past the four channels PNG holds), or for
  // an animation two pages of it.
  const bool animation = j.road == "animation";
  const std::string src =
      j.work + (animation || s.channels > 4 ? "/source.tif" : "/source.png");
  if (animation) {
    const char* specs[] = {spec.c_str(), spec.c_str()};
    void* h = c_open_image_forwrite(src.c_str(), 2, specs, 2);
    const bool made = h && c_write_image_subimage(h, 0, spec.c_str(), px.data(), length) &&
                      c_write_image_subimage(h, 1, spec.c_str(), px.data(), length);
    if (!(h && c_close_image_forwrite(h) && made)) {
      throw std::runtime_error(std::string("SOURCE NOT MADE ") + c_get_lasterror());
    }
  } else if (!c_output_image(src.c_str(), spec.c_str(), px.data(), length, nullptr)) {
    throw std::runtime_error(std::string("SOURCE NOT MADE ") + c_get_lasterror());
  }
  if (j.road == "transform") return c_transform(src.c_str(), dst.c_str(), 2);
  if (j.road == "orientation") return c_modify_orientation(src.c_str(), dst.c_str(), 3);
  return c_copy_image_to(src.c_str(), dst.c_str(), nullptr, 0, nullptr, nullptr);
}

// What a job's process did.
struct Outcome {
  bool lived = false;    // ended by itself, having said what became of the write
  bool wrote = false;
  std::string said;      // its reason, or how it ended
};

// The jobs in processes of their own (this program, running the test below), the jobs of a
// format (or of a road) one after another in one process, a few processes at once: a process that
// dies fails the job it was doing and every job after it.
std::vector<Outcome> runAll(const std::vector<Job>& jobs, bool byFormat) {
  std::vector<Outcome> outcomes(jobs.size());
  std::vector<std::vector<size_t>> batches;
  std::map<std::string, size_t> batchOf;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const std::string key = byFormat ? jobs[i].ext : jobs[i].road;
    auto [it, added] = batchOf.emplace(key, batches.size());
    if (added) batches.emplace_back();
    batches[it->second].push_back(i);
  }
  struct Running {
    pid_t pid;
    int fd;
    size_t batch;
  };
  std::deque<Running> running;
  size_t next = 0;
  auto finishOne = [&] {
    Running r = running.front();
    running.pop_front();
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(r.fd, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buf, size_t(n));
    }
    close(r.fd);
    int status = 0;
    waitpid(r.pid, &status, 0);
    const std::string ending =
        WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                            : "exited with " + std::to_string(WEXITSTATUS(status));
    const bool ended = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    for (size_t k = 0; k < batches[r.batch].size(); ++k) {
      Outcome& o = outcomes[batches[r.batch][k]];
      const std::string mark = "RESULT " + std::to_string(k) + " ";
      const size_t at = text.find(mark);
      if (at == std::string::npos || !ended) {
        o.said = ending + ": " + text.substr(text.size() > 400 ? text.size() - 400 : 0);
        continue;
      }
      o.lived = true;
      const std::string line = text.substr(at + mark.size(), text.find('\n', at) - at - mark.size());
      o.wrote = line == "wrote";
      o.said = o.wrote ? "" : line.substr(line.find(' ') + 1);
    }
  };
  while (next < batches.size() || !running.empty()) {
    if (next < batches.size() && running.size() < 4) {
      std::vector<std::string> envText;
      for (char** e = environ; *e; ++e)
        if (strncmp(*e, "MALLOC_PERTURB_=", 16) != 0 && strncmp(*e, kJobVariable, strlen(kJobVariable)) != 0)
          envText.push_back(*e);
      envText.push_back("MALLOC_PERTURB_=165");
      nlohmann::json batch = nlohmann::json::array();
      for (size_t i : batches[next]) batch.push_back(jobText(jobs[i]));
      envText.push_back(std::string(kJobVariable) + "=" + batch.dump());
      std::vector<char*> env;
      for (auto& e : envText) env.push_back(e.data());
      env.push_back(nullptr);
      std::string exe = "/proc/self/exe", filter = "--gtest_filter=WriterLimits.JobProcess";
      char* argv[] = {exe.data(), filter.data(), nullptr};
      int out[2];
      if (pipe(out) != 0) abort();
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_adddup2(&actions, out[1], 2);
      posix_spawn_file_actions_addclose(&actions, out[0]);
      pid_t pid = 0;
      if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data()) != 0) abort();
      posix_spawn_file_actions_destroy(&actions);
      close(out[1]);
      running.push_back({pid, out[0], next++});
    } else {
      finishOne();
    }
  }
  return outcomes;
}

// A number a command prints, or -1.
long numberFrom(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  long n = -1;
  if (fscanf(p, "%ld", &n) != 1) n = -1;
  pclose(p);
  return n;
}

bool haveTool(const char* name) {
  return numberFrom(std::string("command -v ") + name + " >/dev/null 2>&1 && echo 1") == 1;
}

// The sizes libvips reads in the files, by path ("WxH"; a file it does not read has none). One
// vipsheader for them all: its start takes a third of a second of processor time, its reading of
// a header next to nothing, and a table's files are counted in hundreds.
std::map<std::string, std::string> sizesReadByVips(const std::vector<std::string>& paths) {
  std::map<std::string, std::string> sizes;
  if (paths.empty()) return sizes;
  std::string command = "vipsheader";
  for (const auto& p : paths) command += " '" + p + "'";
  FILE* out = popen((command + " 2>/dev/null").c_str(), "r");
  if (!out) return sizes;
  // Each file it reads is a line "PATH: WxH ...".
  char line[4096];
  while (fgets(line, sizeof line, out)) {
    const std::string text = line;
    for (const auto& p : paths) {
      if (text.compare(0, p.size() + 2, p + ": ") != 0) continue;
      long w = 0, h = 0;
      if (sscanf(text.c_str() + p.size() + 2, "%ldx%ld", &w, &h) == 2 && w > 0 && h > 0)
        sizes[p] = std::to_string(w) + "x" + std::to_string(h);
    }
  }
  pclose(out);
  return sizes;
}

// The size ImageMagick reads in the file; "" when it does not read it.
std::string sizeReadByMagick(const std::string& path) {
  const long iw = numberFrom("identify -format '%w\\n' '" + path + "' 2>/dev/null | head -1");
  const long ih = numberFrom("identify -format '%h\\n' '" + path + "' 2>/dev/null | head -1");
  if (iw > 0 && ih > 0) return std::to_string(iw) + "x" + std::to_string(ih);
  return "";
}

// The size our reader reads, for the files no other reader here takes.
std::string sizeReadByUs(const std::string& path) {
  const nlohmann::json j = info(path);
  if (j.is_null()) return "";
  return std::to_string(j.value("width", 0)) + "x" + std::to_string(j.value("height", 0));
}

// Formats libvips reads itself (the others it reads through ImageMagick, which here refuses
// pictures of more than 16K pixels a side): a file of these must be read back by it.
const char* const kReadByVips[] = {"jpg", "webp", "gif", "png", "tif", "exr", "ppm", "hdr", "jp2", "heic"};

// Checks the outcomes: every process lived; what was written reads back at its size (the
// picture's, turned for the transform's quarter turns none here); what was refused says why and
// left no file.
void expectSound(const std::vector<Job>& jobs, const std::vector<Outcome>& outcomes) {
  // What libvips reads of every file written, asked once.
  std::vector<std::string> written;
  for (size_t i = 0; i < jobs.size() && i < outcomes.size(); ++i)
    if (outcomes[i].wrote) written.push_back(jobs[i].dst());
  const std::map<std::string, std::string> byVips = sizesReadByVips(written);
  for (size_t i = 0; i < jobs.size(); ++i) {
    const Job& j = jobs[i];
    const Outcome& o = outcomes[i];
    SCOPED_TRACE(j.road + " ." + j.ext + " " + describe(j.shape));
    ASSERT_TRUE(o.lived) << o.said;
    ASSERT_EQ(o.said.find("SOURCE NOT MADE"), std::string::npos) << o.said;
    const std::vector<std::string> left = entriesOf(j.out);
    if (!o.wrote) {
      EXPECT_NE(o.said, "");
      EXPECT_TRUE(left.empty()) << left.size() << " files left, the first " << left[0];
      continue;
    }
    ASSERT_EQ(left, std::vector<std::string>{"written." + j.ext});
    const std::string size = std::to_string(j.shape.width) + "x" + std::to_string(j.shape.height);
    // Maya IFF and RLA files no reader here reads: ours refuses them (its readers of them are not
    // safe on damaged files), libvips and ImageMagick do not know them or take them for others.
    if (j.ext == "iff" || j.ext == "rla") continue;
    // FITS: its writer stores the channels as the first axis, which other readers take for the
    // width; Z files no other reader here reads.
    const bool oursOnly = j.ext == "fits" || j.ext == "zfile";
    std::string read;
    if (!oursOnly) {
      const auto found = byVips.find(j.dst());
      read = found != byVips.end() ? found->second : sizeReadByMagick(j.dst());
    }
    const bool vips = std::find(std::begin(kReadByVips), std::end(kReadByVips), j.ext) !=
                      std::end(kReadByVips);
    if (read.empty() && !vips) read = sizeReadByUs(j.dst());
    EXPECT_EQ(read, size);
  }
}

class Folders {
 public:
  Job job(const std::string& road, const std::string& ext, const Shape& shape) {
    dirs_.emplace_back();
    dirs_.emplace_back();
    const TempDir& work = dirs_[dirs_.size() - 2];
    const TempDir& out = dirs_.back();
    return Job{road, shape, ext, work.path(), out.path()};
  }

 private:
  std::deque<TempDir> dirs_;
};

}  // namespace

// The process of one job (run by the tests below): says what became of the write, and ends.
TEST(WriterLimits, JobProcess) {
  const char* text = getenv(kJobVariable);
  if (!text) GTEST_SKIP() << "run by the tests below";
  const nlohmann::json batch = nlohmann::json::parse(text);
  for (size_t k = 0; k < batch.size(); ++k) {
    const nlohmann::json& j = batch[k];
    const std::string depth = j.at("depth").get<std::string>();
    const Job job{j.at("road"),
                  Shape{j.at("width"), j.at("height"), j.at("channels"), depth.c_str()},
                  j.at("ext"), j.at("work"), j.at("out")};
    std::string result;
    try {
      result = runJob(job) ? "wrote" : "refused " + lastError();
    } catch (const std::exception& e) {
      result = std::string("refused ") + e.what();
    }
    printf("RESULT %zu %s\n", k, result.c_str());
    fflush(stdout);
  }
  _exit(0);
}

// Every format the library writes, converted from pictures at and past the sides and beyond the
// channels of the writers.
TEST(WriterLimits, EveryFormatWritesOrRefusesEachShape) {
  ASSERT_TRUE(haveTool("vipsheader") && haveTool("identify"))
      << "libvips-tools and imagemagick are missing (tools/setup installs them)";
  const char* const formats[] = {"jpg", "webp", "gif", "png", "tif", "bmp", "tga",
                                 "sgi", "ico", "dpx", "exr", "hdr", "fits", "ppm",
                                 "jp2", "heic", "avif", "iff", "rla", "zfile"};
  const Shape shapes[] = {
      {70000, 8, 3, "uint8"},  {8, 70000, 3, "uint8"},  {16384, 16, 1, "uint8"},
      {16384, 16, 2, "uint8"}, {65536, 8, 4, "uint8"},  {48, 40, 1, "uint8"},
      {48, 40, 2, "uint16"},   {48, 40, 4, "uint16"},  {300, 1, 3, "uint8"},
      {1, 1, 4, "uint8"},      {48, 40, 6, "uint8"},
  };
  Folders folders;
  std::vector<Job> jobs;
  for (const char* ext : formats)
    for (const Shape& s : shapes) jobs.push_back(folders.job("convert", ext, s));
  expectSound(jobs, runAll(jobs, true));
}

// The roads that write, each with the pictures that once ended, crashed or were cut: refused
// with the writer's limit in words, while pictures at the limits are written whole.
TEST(WriterLimits, EveryRoadRefusesWhatItsWriterCannotHold) {
  ASSERT_TRUE(haveTool("vipsheader")) << "libvips-tools is missing (tools/setup installs it)";
  const struct {
    const char* ext;
    Shape shape;
    const char* refusal;  // null: written
  } cases[] = {
      {"jpg", {70000, 8, 3, "uint8"}, "JPEG holds at most 65,500 pixels a side"},
      {"jpg", {65500, 8, 3, "uint8"}, nullptr},
      {"webp", {16384, 16, 1, "uint8"}, "WebP holds at most 16,383 pixels a side"},
      {"webp", {16383, 16, 1, "uint8"}, nullptr},
      {"webp", {48, 40, 2, "uint8"}, nullptr},
      {"gif", {70000, 8, 3, "uint8"}, "GIF holds at most 65,535 pixels a side"},
      {"gif", {65535, 8, 4, "uint8"}, nullptr},
      {"sgi", {65535, 8, 3, "uint8"}, "SGI holds at most 65,534 pixels a side"},
      {"sgi", {8, 65534, 3, "uint8"}, nullptr},
      // Grey to the writers that take colour alone: given to them in colour.
      {"gif", {48, 40, 1, "uint8"}, nullptr},
      {"gif", {48, 40, 2, "uint16"}, nullptr},
      {"heic", {48, 40, 2, "uint8"}, nullptr},
      {"avif", {48, 40, 1, "uint16"}, nullptr},
      {"iff", {48, 40, 2, "uint8"}, nullptr},
      {"hdr", {48, 40, 2, "uint8"}, nullptr},
      {"dpx", {48, 40, 2, "uint8"}, nullptr},
      {"jp2", {48, 40, 2, "uint8"}, nullptr},
      {"bmp", {48, 40, 2, "uint16"}, nullptr},
      // What no form of the picture in these files holds.
      {"dpx", {48, 40, 5, "uint8"}, "DPX holds only grey, RGB or RGB with alpha pictures"},
      {"gif", {48, 40, 5, "uint8"}, "GIF holds only RGB or RGB with alpha pictures"},
      {"zfile", {48, 40, 3, "uint8"}, "Z holds only grey pictures, and the picture is RGB"},
      {"fits", {48, 40, 5, "uint8"}, "FITS holds only grey, grey with alpha, RGB or RGB with alpha"},
      {"fits", {300, 1, 3, "uint8"}, "FITS holds pictures of more than one channel only when they "
                                     "are at least 2 pixels high, and the picture is 300 x 1, RGB"},
      {"fits", {1, 1, 2, "uint8"}, "FITS holds pictures of more than one channel only"},
      {"fits", {1000000, 2, 1, "uint8"}, "FITS holds at most 999,999 pixels a side"},
      {"fits", {999999, 2, 1, "uint8"}, nullptr},
      {"fits", {300, 1, 1, "uint8"}, nullptr},
      {"fits", {1, 300, 4, "uint8"}, nullptr},
  };
  Folders folders;
  std::vector<Job> jobs;
  std::vector<const char*> refusals;
  for (const char* road : {"output", "encode", "handle", "convert", "transform", "orientation",
                           "animation"})
    for (const auto& c : cases) {
      // (An animation is a WebP of several frames.)
      if (strcmp(road, "animation") == 0 && strcmp(c.ext, "webp") != 0) continue;
      jobs.push_back(folders.job(road, c.ext, c.shape));
      refusals.push_back(c.refusal);
    }
  // The indexed PNG: libpng, and so every reader of PNG files here, takes no side longer than
  // 1,000,000 pixels.
  jobs.push_back(folders.job("indexed", "png", {1000001, 2, 1, "uint8"}));
  refusals.push_back("PNG holds at most 1,000,000 pixels a side");
  jobs.push_back(folders.job("indexed", "png", {70000, 8, 1, "uint8"}));
  refusals.push_back(nullptr);

  const std::vector<Outcome> outcomes = runAll(jobs, false);
  expectSound(jobs, outcomes);
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(jobs[i].road + " ." + jobs[i].ext + " " + describe(jobs[i].shape));
    if (refusals[i]) {
      EXPECT_FALSE(outcomes[i].wrote);
      EXPECT_NE(outcomes[i].said.find(refusals[i]), std::string::npos) << outcomes[i].said;
    } else {
      EXPECT_TRUE(outcomes[i].wrote) << outcomes[i].said;
    }
  }
}
