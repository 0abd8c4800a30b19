// A folder of pictures whose readers hold them whole (16-bit PNM, DDS, TGA stored right to left),
// under PELMORA_MEMORY_LIMIT (set for this test's process): every thumbnail is made or refused
// with a reason, and the program's processes (this one and its codec workers) stay within the limit
// together, however many are asked at once. A read whose needs nobody knows climbs to them and
// leaves the rest of the budget to the others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "src/codec-grant.h"
#include "src/codec-library.h"
#include "src/image-budget.h"

namespace {

using namespace std::chrono_literals;

// Proportional set size of a process (its share of the pages it shares), in bytes.
uint64_t pssOf(const std::string& pid) {
  std::ifstream rollup("/proc/" + pid + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);)
    if (line.rfind("Pss:", 0) == 0) return std::stoull(line.substr(4)) * 1024;
  return 0;
}

std::vector<std::string> descendantsOf(const std::string& pid) {
  std::vector<std::string> all;
  std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
  for (std::string child; children >> child;) {
    all.push_back(child);
    for (const std::string& d : descendantsOf(child)) all.push_back(d);
  }
  return all;
}

// This process and its codec workers together.
uint64_t programMemory() {
  const std::string self = std::to_string(getpid());
  uint64_t sum = pssOf(self);
  for (const std::string& d : descendantsOf(self)) sum += pssOf(d);
  return sum;
}

// A binary PPM of 16 bits a sample, all black (a sparse file): its reader holds it whole.
std::string widePnm(const std::string& folder, const std::string& name, int w, int h) {
  const std::string path = folder + "/" + name;
  const std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n65535\n";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, header.data(), header.size()), ssize_t(header.size()));
  EXPECT_EQ(ftruncate(fd, off_t(header.size()) + off_t(w) * h * 6), 0);
  close(fd);
  return path;
}

// Writes `header` and leaves `pixels` bytes of zeros after it (a sparse file).
std::string sparseFile(const std::string& path, const std::string& header, uint64_t pixels) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, header.data(), header.size()), ssize_t(header.size()));
  EXPECT_EQ(ftruncate(fd, off_t(header.size() + pixels)), 0);
  close(fd);
  return path;
}

void putLe(std::string& to, size_t at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) to[at + size_t(i)] = char((value >> (8 * i)) & 0xff);
}

// An uncompressed DDS of 8-bit RGBA: its reader holds it whole.
std::string dds(const std::string& folder, const std::string& name, uint32_t w, uint32_t h) {
  std::string header(128, '\0');
  header.replace(0, 4, "DDS ");
  putLe(header, 4, 124, 4);                           // the header's size
  putLe(header, 8, 0x1 | 0x2 | 0x4 | 0x8 | 0x1000, 4);  // caps, height, width, pitch, format
  putLe(header, 12, h, 4);
  putLe(header, 16, w, 4);
  putLe(header, 20, w * 4, 4);
  putLe(header, 76, 32, 4);    // the pixel format's size
  putLe(header, 80, 0x41, 4);  // RGB with alpha
  putLe(header, 88, 32, 4);    // bits a pixel
  putLe(header, 92, 0x00ff0000, 4);
  putLe(header, 96, 0x0000ff00, 4);
  putLe(header, 100, 0x000000ff, 4);
  putLe(header, 104, 0xff000000, 4);
  putLe(header, 108, 0x1000, 4);  // a texture
  return sparseFile(folder + "/" + name, header, uint64_t(w) * h * 4);
}

// An uncompressed TGA stored right to left: its reader holds it whole.
std::string rightToLeftTga(const std::string& folder, const std::string& name, uint16_t w,
                           uint16_t h) {
  std::string header(18, '\0');
  header[2] = 2;  // true colour
  putLe(header, 12, w, 2);
  putLe(header, 14, h, 2);
  header[16] = 24;
  header[17] = 0x10;  // right to left
  return sparseFile(folder + "/" + name, header, uint64_t(w) * h * 3);
}

TEST(MemoryLimit, AFolderOfWholeReadPicturesStaysWithinTheLimit) {
  const char* limitText = getenv("PELMORA_MEMORY_LIMIT");
  ASSERT_NE(limitText, nullptr) << "set by the test's entry";
  const uint64_t limit = *zrk::memoryLimitOf(limitText);
  const std::string folder = std::filesystem::temp_directory_path() / ("pel-limit-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::vector<std::string> files;
  // Each is some 290 MB once read (8 bytes a pixel as it is made RGBA, beside its samples).
  for (int i = 0; i < 4; ++i) files.push_back(widePnm(folder, "wide" + std::to_string(i) + ".ppm", 6000, 6000));
  // Some 150 MB and 110 MB as they are read.
  for (int i = 0; i < 2; ++i) files.push_back(dds(folder, "texture" + std::to_string(i) + ".dds", 6000, 6000));
  for (int i = 0; i < 2; ++i) files.push_back(rightToLeftTga(folder, "mirrored" + std::to_string(i) + ".tga", 6000, 6000));
  zrk::CodecLibrary& codec = zrk::CodecLibrary::instance();
  codec.setMaxImageSize();
  const uint64_t before = programMemory();

  std::atomic<bool> done{false};
  uint64_t most = 0;
  std::thread watch([&] {
    while (!done) {
      most = std::max(most, programMemory());
      std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<std::string> outcomes(files.size());
  std::vector<std::thread> askers;
  for (size_t i = 0; i < files.size(); ++i) {
    askers.emplace_back([&, i] {
      const std::string& path = files[i];
      uint64_t made = 0, whole = 0;
      if (const auto facts = zrk::readPictureFacts(codec, path)) {
        made = zrk::estimate::fittedRead(*facts, 256, 256);
        whole = zrk::estimate::fullThumbnail(*facts);
      }
      auto reserved = zrk::ImageBudget::instance().reserve(made);
      int32_t length = 0, w = 256, h = 256;
      unsigned char* thumb = zrk::runGranted(codec, *reserved, whole, nullptr, [&] {
        return codec.readThumbnail(path.c_str(), &length, &w, &h, 0, 0, 0);
      });
      const char* error = codec.getLastError();
      outcomes[i] = thumb ? "made" : std::string("refused: ") + (error ? error : "");
      codec.freeResource(thumb);
    });
  }
  for (std::thread& t : askers) t.join();
  done = true;
  watch.join();
  std::filesystem::remove_all(folder);

  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_TRUE(outcomes[i] == "made" || outcomes[i].size() > std::string("refused: ").size())
        << files[i] << ": " << outcomes[i];
  }
  std::printf("the program's processes: %.0f MB at rest, %.0f MB at most, limit %.0f MB\n",
              double(before) / 1e6, double(most) / 1e6, double(limit) / 1e6);
  // Under the sanitizers every byte made has its shadow beside it, and freed memory is held back
  // a while: the limit holds for what the pictures take, above what the process held at rest.
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(most - before, limit + limit / 4);
#else
  EXPECT_LE(most, limit);
#endif
}

// An info read, or a road whose reader's needs are not known, is given more each time its worker
// needs more, never the whole budget at once: the other pictures go on meanwhile.
TEST(MemoryLimit, AReadWhoseNeedsAreNotKnownLeavesTheRestOfTheBudget) {
  const std::string folder = std::filesystem::temp_directory_path() / ("pel-climb-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = widePnm(folder, "wide.ppm", 6000, 6000);  // some 290 MB as it is read
  zrk::CodecLibrary& codec = zrk::CodecLibrary::instance();
  codec.setMaxImageSize();
  zrk::ImageBudget& budget = zrk::ImageBudget::instance();
  ASSERT_EQ(budget.counts().reserved, 0u);

  std::atomic<bool> done{false};
  uint64_t most = 0;
  std::thread watch([&] {
    while (!done) {
      most = std::max(most, budget.counts().reserved);
      std::this_thread::sleep_for(1ms);
    }
  });
  zrk::ImageBudget::Reservation none;
  int32_t length = 0, w = 256, h = 256;
  unsigned char* thumb = zrk::runGranted(codec, none, 0, nullptr, [&] {
    return codec.readThumbnail(path.c_str(), &length, &w, &h, 0, 0, 0);
  });
  const char* error = codec.getLastError();
  const std::string why = thumb ? "" : (error ? error : "");
  codec.freeResource(thumb);
  none.release();
  done = true;
  watch.join();
  std::filesystem::remove_all(folder);

  EXPECT_NE(thumb, nullptr) << why;
  EXPECT_GT(most, zrk::smallGrant()) << "its worker needed more than the small grant";
  EXPECT_LT(most, budget.total()) << "it took the whole budget";
}

}  // namespace
