#include "src/codec-library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/heap-settings.h"
#include "rastcore/load_tables.h"
#include "support/fake_rastcore/fake_rastcore.h"

namespace fs = std::filesystem;
using zrk::CodecLibrary;

namespace {

class Folder {
 public:
  Folder() {
    std::string templ = fs::temp_directory_path().string() + "/codec-lib-XXXXXX";
    path_ = mkdtemp(templ.data());
  }
  ~Folder() { fs::remove_all(path_); }
  std::string library() const { return path_ + "/" + CodecLibrary::kFileName; }
  void install(const char* built) const { fs::copy_file(built, library()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(CodecLibrary, MissingLibraryFailsEveryCallUntilItAppears) {
  Folder folder;
  CodecLibrary codec(folder.path());
  int32_t len = 0, w = 0, h = 0;
  const std::vector<std::function<void()>> calls = {
      [&] { codec.setMaxImageSize(); },
      [&] { codec.getLastError(); },
      [&] { codec.readThumbnail("/a.jpg", &len, &w, &h, 2, 0, 0); },
      [&] { codec.getImageCount("/a.tif"); },
      [&] { codec.transform("/a", "/b", 1); },
  };
  for (const auto& call : calls) {
    const std::string error = errorOf(call);
    EXPECT_NE(error.find("Cannot load library"), std::string::npos) << error;
  }
  folder.install(FAKE_RASTCORE);
  FakeRastcore fake(folder.library());
  fake.reset();
  fake.script("c_get_image_count", 3);
  EXPECT_EQ(codec.getImageCount("/a.tif"), 3);
  EXPECT_EQ(fake.calls(), "c_get_image_count path=\"/a.tif\"\n");
}

TEST(CodecLibrary, AMissingExportFailsOnlyItsOwnOperation) {
  Folder folder;
  folder.install(FAKE_RASTCORE_NO_TRANSFORM);
  CodecLibrary codec(folder.path());
  FakeRastcore fake(folder.library());
  fake.reset();
  EXPECT_EQ(errorOf([&] { codec.transform("/a.png", "/b.png", 1); }),
            "Failed to get symbol 'c_transform' from rastcore lib");
  fake.script("c_modify_orientation", 1);
  EXPECT_TRUE(codec.modifyOrientation("/a.png", "/b.png", 6));
  EXPECT_EQ(errorOf([&] { codec.transform("/a.png", "/b.png", 2); }),
            "Failed to get symbol 'c_transform' from rastcore lib");
}

TEST(CodecLibrary, PassesArgumentsAndResultsThrough) {
  Folder folder;
  folder.install(FAKE_RASTCORE);
  CodecLibrary codec(folder.path());
  FakeRastcore fake(folder.library());
  fake.reset();

  fake.script("c_read_thumbnail", 1, std::string("\xFF\xD8\xFF jpeg", 8));
  int32_t len = -1, w = 300, h = 200;
  unsigned char* thumb = codec.readThumbnail("/p/a b.jpg", &len, &w, &h, 0x13, 1, 2);
  ASSERT_NE(thumb, nullptr);
  EXPECT_EQ(len, 8);
  EXPECT_EQ(thumb[1], 0xD8);
  codec.freeResource(thumb);

  // A buffer of length 0 is still a buffer, and is given back.
  fake.script("c_get_image_info", 1, "");
  len = -1;
  char* info = codec.getImageInfo("/a.png", &len, 0, 0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(len, 0);
  codec.freeResource(info);
  EXPECT_EQ(fake.outstanding(), 0);

  fake.script("c_output_image", 0, "", "disk full");
  const unsigned char pixels[4] = {1, 2, 3, 4};
  EXPECT_FALSE(codec.outputImage("/o.png", "{\"width\":1}", pixels, 4, "{}"));
  EXPECT_STREQ(codec.getLastError(), "disk full");

  codec.setMaxImageSize();
  fake.script("c_read_image_rgba", 0, "", "bad");
  EXPECT_EQ(codec.readImageRgba("/r.png", &len, 0, 1, 640, 0, false), nullptr);

  EXPECT_EQ(fake.calls(),
            "c_read_thumbnail path=\"/p/a b.jpg\" width=300 height=200 option=19 subimage=1 "
            "level=2\n"
            "c_free_resource\n"
            "c_get_image_info path=\"/a.png\" subimage=0 miplevel=0\n"
            "c_free_resource\n"
            "c_output_image path=\"/o.png\" spec=\"{\"width\":1}\" length=4 config=\"{}\"\n"
            "c_set_max_imagesize limit=400000000\n"
            "c_read_image_rgba path=\"/r.png\" subimage=0 miplevel=1 width=640 height=0 "
            "fixOrientation=0\n");
}

std::atomic<int> g_polls{0};
bool quitOnSecondPoll(const char* argument) {
  return std::string(argument) == "job-1" && ++g_polls >= 2;
}

TEST(CodecLibrary, CopyHandsTheQuitCallbackToTheLibrary) {
  Folder folder;
  folder.install(FAKE_RASTCORE);
  CodecLibrary codec(folder.path());
  FakeRastcore fake(folder.library());
  fake.reset();
  fake.script("c_copy_image_to", 1);
  fake.quitPolls(5);
  const std::string config = R"({"quality":80})";
  EXPECT_FALSE(codec.copyImageTo("/a.png", "/b.jpg", config.data(), config.size(),
                                 quitOnSecondPoll, "job-1"));
  EXPECT_STREQ(codec.getLastError(), "cancelled");
  EXPECT_EQ(g_polls.load(), 2);
  EXPECT_TRUE(codec.copyImageTo("/a.png", "/b.jpg", nullptr, 0, nullptr, nullptr));
}

TEST(CodecLibrary, ConcurrentFirstCallsAllSucceed) {
  Folder folder;
  folder.install(FAKE_RASTCORE);
  CodecLibrary codec(folder.path());
  FakeRastcore fake(folder.library());  // holds the script: the fake is loaded while it lives
  fake.reset();
  fake.script("c_get_image_count", 7);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (codec.getImageCount("/x.tif") == 7) ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
}

TEST(CodecLibrary, InstanceLoadsTheRealLibraryBesideTheProgram) {
  CodecLibrary& codec = CodecLibrary::instance();
  EXPECT_EQ(&codec, &CodecLibrary::instance());
  codec.setMaxImageSize();
  Folder folder;
  const std::string path = folder.path() + "/two.png";
  const unsigned char pixels[2 * 2 * 4] = {255, 0, 0, 255, 0, 255, 0, 255,
                                           0, 0, 255, 255, 9, 9, 9, 255};
  ASSERT_TRUE(codec.outputImage(path.c_str(), R"({"width":2,"height":2,"nchannels":4})", pixels,
                                sizeof pixels, nullptr))
      << codec.getLastError();
  EXPECT_EQ(codec.getImageCount(path.c_str()), 1);
  int32_t len = 0;
  unsigned char* rgba = codec.readImageRgba(path.c_str(), &len, 0, 0, 0, 0, true);
  ASSERT_NE(rgba, nullptr);
  ASSERT_EQ(len, int32_t(sizeof pixels));
  EXPECT_EQ(0, memcmp(rgba, pixels, sizeof pixels));
  codec.freeResource(rgba);
  EXPECT_EQ(codec.getImageCount((folder.path() + "/none.png").c_str()), 0);
  EXPECT_NE(std::string(codec.getLastError()), "");
  // The libraries under it (OpenImageIO and the readers it brings, openvdb the largest) are
  // loaded in its worker processes, never in the program: a crash or the appetite of one of them
  // is never the program's.
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    EXPECT_EQ(line.find("libOpenImageIO.so"), std::string::npos) << line;
    EXPECT_EQ(line.find("libopenvdb.so"), std::string::npos) << line;
    EXPECT_EQ(line.find("librastcore-oiio.so"), std::string::npos) << line;
  }
}

// After a load, the mappings of the libraries it brought that hold only what their files hold
// are chosen (load tables, code, constant data), and of the libraries mapped before it only their
// load tables; nothing else: not the program's own file, data the loader relocated (written, then
// made read-only, in memory or swapped out), a library relocated in its code, writable data, a
// data file mapped meanwhile, a deleted file, anonymous memory, nor a mapping whose pages the
// kernel did not account for.
TEST(LoadTables, TheUnwrittenMappingsOfEachNewLibraryAndTheLoadTablesOfTheOldOrAllAStartLeaves) {
  auto mapping = [](const char* line, int anonymousKb, int swapKb = 0) {
    return std::string(line) + "\nSize:               1024 kB\nRss:                 12 kB\nAnonymous:      " +
           std::to_string(anonymousKb) + " kB\nLazyFree:              0 kB\nSwap:           " + std::to_string(swapKb) +
           " kB\nVmFlags: rd mr mw me sd\n";
  };
  const std::string before = mapping("5600000000-5600001000 r--p 00000000 fe:00 11 /usr/bin/prog", 0) +
                             mapping("7f0000000000-7f0000100000 r--p 00000000 fe:00 12 /usr/lib/libold.so.1", 0) +
                             mapping("7f0000100000-7f0000200000 r-xp 00100000 fe:00 12 /usr/lib/libold.so.1", 0);
  const std::string after =
      before + mapping("7f1000000000-7f1001910000 r--p 00000000 fe:00 13 /usr/lib/libnew.so.10.0.1", 0) +
      mapping("7f1001910000-7f1003000000 r-xp 01910000 fe:00 13 /usr/lib/libnew.so.10.0.1", 0) +
      mapping("7f1003000000-7f1003080000 r--p 02e2c000 fe:00 13 /usr/lib/libnew.so.10.0.1", 0) +
      mapping("7f1003080000-7f1003100000 r--p 02eac000 fe:00 13 /usr/lib/libnew.so.10.0.1", 480) +
      mapping("7f1003100000-7f1003108000 r--p 02f2c000 fe:00 13 /usr/lib/libnew.so.10.0.1", 0, 32) +
      mapping("7f1003108000-7f1003110000 rw-p 0362a000 fe:00 13 /usr/lib/libnew.so.10.0.1", 0) +
      mapping("7f1003200000-7f1003300000 r-xp 00001000 fe:00 18 /usr/lib/libtextrel.so", 4) +
      mapping("7f1004000000-7f1004002000 r--p 00000000 fe:00 14 /work/build/bin/librastcore.so", 0) +
      mapping("7f1005000000-7f1005001000 r--p 00000000 fe:00 15 /var/cache/fontconfig/x.cache-8", 0) +
      mapping("7f1006000000-7f1006001000 r--p 00000000 fe:00 16 /tmp/libgone.so (deleted)", 0) +
      mapping("7f1007000000-7f1007400000 rw-p 00000000 00:00 0 ", 4096) +
      mapping("7f1008000000-7f1008001000 r--p 00000000 00:00 0 [vvar]", 0) +
      "7f1009000000-7f1009001000 r-xp 00000000 fe:00 19 /usr/lib/libunaccounted.so\n" +
      "not a line of smaps\n" + mapping("7f100a000000-7f1009000000 r--p 00000000 fe:00 17 /usr/lib/libbackwards.so", 0);
  const std::set<std::string> files = rastcore::mappedFiles(before);
  EXPECT_EQ(files, (std::set<std::string>{"/usr/bin/prog", "/usr/lib/libold.so.1"}));
  using Spans = std::vector<std::pair<uintptr_t, uintptr_t>>;
  auto chosen = [](std::string_view smaps, const std::set<std::string>& mapped) {
    Spans spans;
    for (const auto& r : rastcore::mappingsToLetGo(smaps, mapped)) spans.emplace_back(r.begin, r.end);
    return spans;
  };
  EXPECT_EQ(chosen(after, files), (Spans{{0x7f0000000000u, 0x7f0000100000u},
                                         {0x7f1000000000u, 0x7f1001910000u},
                                         {0x7f1001910000u, 0x7f1003000000u},
                                         {0x7f1003000000u, 0x7f1003080000u},
                                         {0x7f1004000000u, 0x7f1004002000u}}));
  EXPECT_EQ(chosen(after, rastcore::mappedFiles(after)), (Spans{{0x7f0000000000u, 0x7f0000100000u},
                                                           {0x7f1000000000u, 0x7f1001910000u},
                                                           {0x7f1004000000u, 0x7f1004002000u}}));
  EXPECT_TRUE(rastcore::mappingsToLetGo("", {}).empty());
  // What a start leaves: every unwritten mapping of the program's file and of every library, old
  // or new; nothing of another file, nothing written.
  Spans left;
  for (const auto& r : rastcore::startLeftovers(after, "/usr/bin/prog")) left.emplace_back(r.begin, r.end);
  EXPECT_EQ(left, (Spans{{0x5600000000u, 0x5600001000u},
                         {0x7f0000000000u, 0x7f0000100000u},
                         {0x7f0000100000u, 0x7f0000200000u},
                         {0x7f1000000000u, 0x7f1001910000u},
                         {0x7f1001910000u, 0x7f1003000000u},
                         {0x7f1003000000u, 0x7f1003080000u},
                         {0x7f1004000000u, 0x7f1004002000u}}));
}

// The process's own map reads and names the test itself; with nothing new mapped, the load tables
// of its libraries are let go of, then its code; a lookup and a call afterwards map back what they
// need.
TEST(LoadTables, OwnMapsAndNothingNew) {
  const std::string maps = rastcore::ownMaps();
  ASSERT_FALSE(maps.empty());
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(rastcore::mappedFiles(maps).count(std::string(self, size_t(n))), 1u);
  EXPECT_EQ(rastcore::mappedFiles(rastcore::ownSmaps()), rastcore::mappedFiles(rastcore::ownMaps()));
  EXPECT_GT(rastcore::releaseAfterLoad(rastcore::mappedFiles(rastcore::ownMaps())), 0u);
  EXPECT_GT(rastcore::releaseStartLeftovers(), 0u);
  using Compare = int (*)(const char*, const char*);
  const auto compare = reinterpret_cast<Compare>(dlsym(RTLD_DEFAULT, "strverscmp"));
  ASSERT_NE(compare, nullptr);
  EXPECT_LT(compare("photo9.jpg", "photo10.jpg"), 0);
}

// Only what lies in a read-only segment of a loaded program or library is let go of: memory the
// mappings' text named as a library's a moment ago but that another thread has mapped for its
// own use since (a library half loaded, or one unloaded and its place reused) keeps what was
// written there.
TEST(LoadTables, OnlyTheReadOnlySegmentsOfLoadedObjectsAreLetGo) {
  const long page = sysconf(_SC_PAGESIZE);
  void* own = mmap(nullptr, size_t(page) * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(own, MAP_FAILED);
  std::memset(own, 42, size_t(page) * 2);
  const auto at = reinterpret_cast<uintptr_t>(own);
  EXPECT_EQ(rastcore::letGo({{at, at + uintptr_t(page) * 2}}), 0u);
  EXPECT_EQ(static_cast<unsigned char*>(own)[page + 1], 42);
  munmap(own, size_t(page) * 2);

  // The C library's code is such a segment.
  const auto code = reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, "strverscmp")) & ~uintptr_t(page - 1);
  ASSERT_NE(code, 0u);
  EXPECT_EQ(rastcore::letGo({{code, code + uintptr_t(page)}}), size_t(page));
  using Compare = int (*)(const char*, const char*);
  const auto compare = reinterpret_cast<Compare>(dlsym(RTLD_DEFAULT, "strverscmp"));
  EXPECT_LT(compare("photo9.jpg", "photo10.jpg"), 0);
}

// Once a picture of several megabytes has been freed, the next picture's blocks on that thread
// are given back when freed, not kept at the top of its heap.
TEST(FreedMemory, AThreadsHeapGivesBackWhatItsLastPictureLeft) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's";
#endif
  zrk::keepLittleFreedMemory();
  auto resident = [] {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, inMemory = 0;
    statm >> pages >> inMemory;
    return inMemory * size_t(sysconf(_SC_PAGESIZE));
  };
  std::thread([&] {
    constexpr size_t kMb = size_t(1) << 20;
    void* picture = std::malloc(8 * kMb);
    ASSERT_NE(picture, nullptr);
    std::memset(picture, 1, 8 * kMb);
    std::free(picture);
    // Nothing else is allocated among the blocks (the list is made first), so that, freed, they
    // join the top of the heap.
    std::vector<void*> rows;
    rows.reserve(6);
    const size_t before = resident();
    for (int i = 0; i < 6; ++i) {
      rows.push_back(std::malloc(kMb));
      ASSERT_NE(rows.back(), nullptr);
      std::memset(rows.back(), 1, kMb);
    }
    for (void* row : rows) std::free(row);
    EXPECT_LT(resident(), before + 2 * kMb) << "of 6 MB freed, " << (resident() - before) / kMb << " MB kept";
  }).join();
}

}  // namespace

