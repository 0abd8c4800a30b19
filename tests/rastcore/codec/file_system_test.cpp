// What the library asks of the file system as it writes: names within the longest its folder
// takes, a file that replaces another on the disk before it takes its name, and the permissions
// of the files it makes.
//
// This executable stands in for calls of the C library that the library under test makes (and
// everything else in the process, which they leave alone): pathconf, so that a folder of the
// test's takes shorter names than the file systems a test can mount; fdatasync, to see which
// file is synced and when, and to make it fail as a disk may; unlink, to see the permissions of
// a temporary file as it is removed.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "helpers.h"

using namespace rctest;

namespace {

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::mutex g_mutex;
std::string g_shortFolder;  // the folder whose names are at most g_mostName bytes
long g_mostName = 0;
std::vector<std::string> g_synced;  // the name of each file synced, as it was then
int g_syncFails = 0;                // the error number a sync fails with (0: none)
std::vector<mode_t> g_removedModes;  // the permissions of each temporary file of ours removed

bool isPartFile(const char* path) { return strstr(path, ".part-") != nullptr; }

}  // namespace

extern "C" int fdatasync(int fd) {
  char link[64], name[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, name, sizeof name - 1);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_synced.push_back(n > 0 ? std::string(name, size_t(n)) : std::string());
  if (g_syncFails) {
    errno = g_syncFails;
    return -1;
  }
  static const auto real = next<int (*)(int)>("fdatasync");
  return real(fd);
}

extern "C" int unlink(const char* path) noexcept {
  struct stat st {};
  if (isPartFile(path) && lstat(path, &st) == 0) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_removedModes.push_back(st.st_mode & 07777);
  }
  static const auto real = next<int (*)(const char*)>("unlink");
  return real(path);
}

extern "C" long pathconf(const char* path, int name) noexcept {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (name == _PC_NAME_MAX && !g_shortFolder.empty() && g_shortFolder == path)
      return g_mostName;
  }
  static const auto real = next<long (*)(const char*, int)>("pathconf");
  return real(path, name);
}

namespace {

// Gives `folder` a limit of `most` bytes a name while it lives.
class ShortNames {
 public:
  ShortNames(const std::string& folder, long most) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_shortFolder = folder;
    g_mostName = most;
  }
  ~ShortNames() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_shortFolder.clear();
  }
};

// Sets TMPDIR while it lives.
class TempFolder {
 public:
  explicit TempFolder(const std::string& folder) {
    if (const char* was = getenv("TMPDIR")) was_ = was, had_ = true;
    setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TempFolder() {
    if (had_) setenv("TMPDIR", was_.c_str(), 1);
    else unsetenv("TMPDIR");
  }

 private:
  std::string was_;
  bool had_ = false;
};

// The longest name in the folder the conversion writes into, looked at each time the library
// asks whether to go on (its temporary file is there then).
std::string g_watched;
size_t g_longest = 0;
int g_looks = 0;
bool lookAtNames(const char*) {
  if (DIR* d = opendir(g_watched.c_str())) {
    while (const dirent* e = readdir(d)) g_longest = std::max(g_longest, strlen(e->d_name));
    closedir(d);
  }
  ++g_looks;
  return false;
}

// The permissions of the temporary files in g_watched, looked at each time the library asks
// whether to go on.
std::vector<mode_t> g_partModes;
bool lookAtModes(const char*) {
  if (DIR* d = opendir(g_watched.c_str())) {
    while (const dirent* e = readdir(d)) {
      struct stat st {};
      if (isPartFile(e->d_name) && fstatat(dirfd(d), e->d_name, &st, 0) == 0)
        g_partModes.push_back(st.st_mode & 07777);
    }
    closedir(d);
  }
  return false;
}

// Sets the process's umask while it lives.
class Umask {
 public:
  explicit Umask(mode_t mask) : was_(umask(mask)) {}
  ~Umask() { umask(was_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t was_;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The names of the files synced since the last call.
std::vector<std::string> takeSynced() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return std::exchange(g_synced, {});
}

// Each road a write into a named file takes, each writing a small picture of its own: pixels,
// a conversion, pages through a write handle, an indexed PNG, a JPEG turned without decoding, and
// pixels as WebP (libwebp's own writer).
struct Roads {
  explicit Roads(const TempDir& dir)
      : img(gradient(32, 24)),
        rgb(gradient(32, 24, 3)),
        spec(specOf(img)),
        src(dir.file("source.png")),
        jpeg(dir.file("photo.jpg")),
        palette{0, 0, 0, 255, 255, 255},
        indices(32 * 24, 1) {
    save(src, img);
    save(jpeg, rgb);
    const auto pixels = [this](const std::string& to) {
      return c_output_image(to.c_str(), spec.c_str(), img.data.data(), int32_t(img.data.size()),
                            nullptr);
    };
    all = {
        {"pixels", pixels, "out.png"},
        {"a conversion", [this](const std::string& to) {
           return c_copy_image_to(src.c_str(), to.c_str(), nullptr, 0, nullptr, nullptr);
         }, "out.tif"},
        {"pages", [this](const std::string& to) {
           const char* specs[] = {spec.c_str(), spec.c_str()};
           void* h = c_open_image_forwrite(to.c_str(), 2, specs, 2);
           bool ok = h != nullptr;
           for (int i = 0; i < 2 && ok; ++i)
             ok = c_write_image_subimage(h, i, spec.c_str(), img.data.data(),
                                         int32_t(img.data.size()));
           return h && c_close_image_forwrite(h) && ok;
         }, "pages.tif"},
        {"an indexed PNG", [this](const std::string& to) {
           return c_write_indexed_png_file(to.c_str(), 32, 24, 2, palette.data(),
                                           int32_t(palette.size()), indices.data(),
                                           int32_t(indices.size()));
         }, "indexed.png"},
        {"a JPEG turned", [this](const std::string& to) {
           return c_modify_orientation(jpeg.c_str(), to.c_str(), 6);
         }, "turned.jpg"},
        {"WebP pixels", pixels, "out.webp"},
    };
  }
  Roads(const Roads&) = delete;
  Roads& operator=(const Roads&) = delete;

  struct Road {
    const char* what;
    std::function<bool(const std::string&)> write;
    const char* name;
  };
  const Image img, rgb;
  const std::string spec, src, jpeg;
  const Bytes palette, indices;
  std::vector<Road> all;
};

std::string brand(const std::string& path) {
  const Bytes b = readBytes(path);
  return b.size() >= 12 ? std::string(b.begin() + 4, b.begin() + 12) : "";
}

}  // namespace

// A folder whose file system takes shorter names than 255 bytes gets temporary names within its
// limit: a target of a name it takes is written (its temporary name once took the name and
// some 30 bytes more, however short the limit). Where the limit is too short for any temporary
// name, the write fails with the reason and leaves the old file.
TEST(NameLimit, TemporaryNamesKeepToTheFolderLimit) {
  TempDir sources, dir;
  const std::string src = sources.file("a.png");
  const Image img = gradient(32, 24);
  save(src, img);
  const struct {
    long most;
    std::string name;
  } cases[] = {
      {64, std::string(56, 'n') + ".png"},  // the extension kept, the name shortened
      {29, "picture.png"},                  // the extension dropped too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " where names take at most " + std::to_string(c.most) + " bytes");
    ShortNames limit(dir.path(), c.most);
    g_watched = dir.path();
    g_longest = 0;
    g_looks = 0;
    const std::string target = dir.file(c.name);
    ASSERT_TRUE(c_copy_image_to(src.c_str(), target.c_str(), nullptr, 0, lookAtNames, nullptr))
        << lastError();
    EXPECT_GT(g_looks, 0);
    EXPECT_LE(g_longest, size_t(c.most));
    EXPECT_EQ(maxDiff(readRgba(target), img, 4), 0);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{c.name});
    unlink(target.c_str());
  }

  const std::string old = dir.file("old.png");
  writeBytes(old, Bytes{'o', 'l', 'd'});
  {
    ShortNames limit(dir.path(), 20);
    EXPECT_FALSE(c_copy_image_to(src.c_str(), old.c_str(), nullptr, 0, nullptr, nullptr));
  }
  EXPECT_NE(lastError().find("takes names of at most 20 bytes"), std::string::npos) << lastError();
  EXPECT_EQ(readBytes(old), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"old.png"});
}

// Where the folder of temporary files takes names too short for the HEIF writer's link to keep
// its extension, an .avif is still written as AVIF (through the temporary file's own name).
TEST(NameLimit, AvifIsAvifWhereTheLinkWouldLoseItsExtension) {
  TempDir sources, temporary;
  const std::string src = sources.file("a.png");
  const Image img = blocks(64, 48, 4, 3);
  save(src, img);
  ShortNames limit(temporary.path(), 28);
  TempFolder tmpdir(temporary.path());
  ASSERT_TRUE(c_copy_image_to(src.c_str(), sources.file("b.avif").c_str(), nullptr, 0, nullptr,
                              nullptr))
      << lastError();
  EXPECT_EQ(brand(sources.file("b.avif")), "ftypavif");
  EXPECT_TRUE(temporary.entries().empty());
}

// Every road of a write that replaces a file syncs its temporary file before renaming it over
// the file (so a power loss cannot leave the picture empty, and a write that fails only as it
// is synced is seen); a new file is not synced (what it is made from is still there). A sync
// that fails fails the write with its reason, and the old file stays.
TEST(Sync, AFileThatReplacesAnotherIsSyncedBeforeItTakesTheName) {
  TempDir dir;
  const Roads roads(dir);
  const std::string &src = roads.src, &jpeg = roads.jpeg;
  takeSynced();
  for (const auto& road : roads.all) {
    SCOPED_TRACE(road.what);
    const std::string target = dir.file(road.name);
    ASSERT_TRUE(road.write(target)) << lastError();
    EXPECT_TRUE(takeSynced().empty()) << "a new file was synced";
    ASSERT_TRUE(road.write(target)) << lastError();
    const std::vector<std::string> synced = takeSynced();
    ASSERT_EQ(synced.size(), 1u);
    // Synced before the rename: it still had its temporary name, beside the target.
    EXPECT_EQ(synced[0].rfind(dir.path() + "/.", 0), 0u) << synced[0];
    EXPECT_NE(synced[0].find(".part-"), std::string::npos) << synced[0];
  }
  // Files changed in place replace themselves.
  ASSERT_TRUE(c_transform(src.c_str(), src.c_str(), 1)) << lastError();
  EXPECT_EQ(takeSynced().size(), 1u) << "turned in place";
  ASSERT_TRUE(c_modify_jpeg_orientation(jpeg.c_str(), 3)) << lastError();
  EXPECT_EQ(takeSynced().size(), 1u) << "a JPEG's orientation changed in place";

  const Bytes before = readBytes(src);
  const size_t files = dir.entries().size();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_syncFails = EIO;
  }
  const bool written = c_copy_image_to(jpeg.c_str(), src.c_str(), nullptr, 0, nullptr, nullptr);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_syncFails = 0;
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(lastError(), "cannot write " + src + ": " + strerror(EIO));
  EXPECT_EQ(readBytes(src), before);
  EXPECT_EQ(dir.entries().size(), files);
}

// A new file gets the permissions the person's umask leaves of 0666, on every road; a file
// replaced keeps its own.
TEST(Permissions, NewFilesFollowTheUmaskAndReplacedOnesKeepTheirMode) {
  TempDir dir;
  const Roads roads(dir);
  for (const mode_t mask : {022, 002, 027, 077}) {
    const Umask umask(mask);
    for (const auto& road : roads.all) {
      SCOPED_TRACE(std::string(road.what) + " under umask 0" + std::to_string(mask / 8) +
                   std::to_string(mask % 8));
      const std::string target = dir.file(road.name);
      unlink(target.c_str());
      ASSERT_TRUE(road.write(target)) << lastError();
      EXPECT_EQ(modeOf(target), 0666 & ~mask);
      ASSERT_EQ(chmod(target.c_str(), 0604), 0);
      ASSERT_TRUE(road.write(target)) << lastError();
      EXPECT_EQ(modeOf(target), 0604u);
    }
  }
}

// A temporary file is its owner's alone while it is written, whatever the umask and whatever the
// target's mode will be: beside the target, and in the folder of temporary files for a picture
// encoded into memory.
TEST(Permissions, TemporaryFilesArePrivateWhileWritten) {
  TempDir dir, temporary;
  const std::string src = dir.file("big.png"), dst = dir.file("big.tif");
  save(src, gradient(600, 400));
  const Umask open(0);
  g_watched = dir.path();
  g_partModes.clear();
  ASSERT_TRUE(c_copy_image_to(src.c_str(), dst.c_str(), nullptr, 0, lookAtModes, nullptr))
      << lastError();
  ASSERT_FALSE(g_partModes.empty());
  EXPECT_EQ(g_partModes, std::vector<mode_t>(g_partModes.size(), 0600));
  EXPECT_EQ(modeOf(dst), 0666u);

  TempFolder tmpdir(temporary.path());
  const Image img = gradient(16, 8);
  const std::string spec = specOf(img);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_removedModes.clear();
  }
  int32_t length = 0;
  unsigned char* bytes = c_encode_image("png", spec.c_str(), img.data.data(),
                                        int32_t(img.data.size()), &length);
  ASSERT_NE(bytes, nullptr) << lastError();
  EXPECT_GT(length, 0);
  c_free_resource(bytes);
  std::lock_guard<std::mutex> lock(g_mutex);
  EXPECT_EQ(g_removedModes, std::vector<mode_t>{0600});
  EXPECT_TRUE(temporary.entries().empty());
}

namespace {

std::string linkText(const std::string& path) {
  char text[4096];
  const ssize_t n = readlink(path.c_str(), text, sizeof text);
  return n < 0 ? std::string() : std::string(text, size_t(n));
}

bool isLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

// A write onto a symbolic link leaves the link as it was and puts the picture in the file its
// links lead to, on every road: a link into another folder by a relative text, a chain of two,
// a link whose file is missing (made, its folder being there). The replaced file is replaced as a
// file is (its temporary file beside it, synced, then renamed over it; its mode kept).
TEST(Links, AWriteOntoALinkReplacesTheFileItLeadsTo) {
  TempDir dir, store;
  const Roads roads(dir);
  const std::string storeName = store.path().substr(store.path().find_last_of('/') + 1);
  for (const auto& road : roads.all) {
    SCOPED_TRACE(road.what);
    const std::string name = road.name, real = store.file(name);
    // One link straight to the file (relative: ../store/NAME), and one to that link.
    const std::string link = dir.file("link " + name), chain = dir.file("chain " + name);
    const std::string text = "../" + storeName + "/" + name;
    writeBytes(real, Bytes{'o', 'l', 'd'});
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(symlink(text.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(link.c_str(), chain.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(stat(real.c_str(), &before), 0);
    takeSynced();

    ASSERT_TRUE(road.write(link)) << lastError();
    EXPECT_TRUE(isLink(link));
    EXPECT_EQ(linkText(link), text);
    ASSERT_FALSE(info(real).is_null()) << "no picture in the file the link leads to";
    EXPECT_EQ(modeOf(real), 0640u);
    struct stat after {};
    ASSERT_EQ(stat(real.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "written in place, not renamed over";
    const std::vector<std::string> synced = takeSynced();
    ASSERT_EQ(synced.size(), 1u);
    EXPECT_EQ(synced[0].rfind(store.path() + "/.", 0), 0u) << synced[0];

    const Bytes first = readBytes(real);
    writeBytes(real, Bytes{'o', 'l', 'd'});
    ASSERT_TRUE(road.write(chain)) << lastError();
    EXPECT_TRUE(isLink(chain) && isLink(link));
    EXPECT_EQ(readBytes(real).size(), first.size()) << "through a chain of links";

    // A link whose file is missing: the file is made, with a new file's mode.
    ASSERT_EQ(unlink(real.c_str()), 0);
    ASSERT_TRUE(road.write(link)) << lastError();
    EXPECT_TRUE(isLink(link));
    EXPECT_FALSE(info(real).is_null());
    EXPECT_EQ(modeOf(real), 0666 & ~[] { const mode_t m = umask(0); umask(m); return m; }());

    unlink(link.c_str());
    unlink(chain.c_str());
    unlink(real.c_str());
  }
  EXPECT_TRUE(store.entries().empty()) << "a temporary file was left";
  EXPECT_EQ(dir.entries().size(), 2u);  // the sources only
}

// Where a write onto a name cannot put a file in the place of what its links lead to, it fails
// with the reason and changes nothing: a loop, a chain longer than the kernel follows, a missing
// folder, a folder, a pipe, a device. A chain of as many links as the kernel follows is written.
TEST(Links, ALinkThatLeadsToNoFileFailsWithTheReason) {
  TempDir dir, other;
  const Roads roads(dir);
  const auto& pixels = roads.all[0];  // pixels as PNG
  const std::string loopA = dir.file("loop a.png"), loopB = dir.file("loop b.png");
  ASSERT_EQ(symlink(loopB.c_str(), loopA.c_str()), 0);
  ASSERT_EQ(symlink(loopA.c_str(), loopB.c_str()), 0);
  // chain 0 -> chain 1 -> ... -> chain N -> end.png
  const auto chain = [&](int links) {
    for (int i = 0; i < links; ++i) {
      const std::string name = dir.file("chain " + std::to_string(i) + ".png");
      const std::string to = i + 1 < links ? "chain " + std::to_string(i + 1) + ".png" : "end.png";
      unlink(name.c_str());
      EXPECT_EQ(symlink(to.c_str(), name.c_str()), 0);
    }
    return dir.file("chain 0.png");
  };
  const std::string fifo = dir.file("pipe.png"), folder = dir.file("album.png");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const auto linkTo = [&](const std::string& name, const std::string& to) {
    const std::string link = dir.file(name);
    EXPECT_EQ(symlink(to.c_str(), link.c_str()), 0);
    return link;
  };
  const std::string missing = other.path() + "/gone";
  const struct {
    std::string target, reason;
  } cases[] = {
      {loopA, strerror(ELOOP)},
      {chain(41), strerror(ELOOP)},
      {linkTo("nowhere.png", missing + "/a.png"),
       "it is a link to " + missing + "/a.png, whose folder " + missing + " is missing"},
      {linkTo("folder.png", other.path()), "it is a link to " + other.path() + ", which is a folder"},
      {linkTo("to pipe.png", "pipe.png"),
       "it is a link to " + dir.path() + "/pipe.png, which is not a regular file"},
      {linkTo("null.png", "/dev/null"), "it is a link to /dev/null, which is not a regular file"},
      {folder, "it is a folder"},
      {fifo, "it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string text = linkText(c.target);
    const size_t files = dir.entries().size();
    EXPECT_FALSE(pixels.write(c.target));
    EXPECT_EQ(lastError(), "cannot write " + c.target + ": " + c.reason);
    EXPECT_EQ(linkText(c.target), text);
    EXPECT_EQ(dir.entries().size(), files);
  }
  EXPECT_TRUE(other.entries().empty());
  struct stat st {};
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  ASSERT_TRUE(pixels.write(chain(40))) << lastError();
  EXPECT_FALSE(info(dir.file("end.png")).is_null());
  for (const auto& e : dir.entries())
    if (isLink(dir.file(e))) unlink(dir.file(e).c_str());
  rmdir(folder.c_str());
}
