// A folder of pictures whose readers hold them whole, beside ordinary photos, under
// PELMORA_MEMORY_LIMIT (set for this test's process): every thumbnail is made or refused with a
// reason, and the program's processes (this one and its codec workers) stay within the limit
// together, however many are asked at once.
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

TEST(MemoryLimit, AFolderOfWholeReadPicturesStaysWithinTheLimit) {
  const char* limitText = getenv("PELMORA_MEMORY_LIMIT");
  ASSERT_NE(limitText, nullptr) << "set by the test's entry";
  const uint64_t limit = *zrk::memoryLimitOf(limitText);
  const std::string folder = std::filesystem::temp_directory_path() / ("pel-limit-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::vector<std::string> files;
  // Each is some 290 MB once read (8 bytes a pixel as it is made RGBA, beside its samples).
  for (int i = 0; i < 6; ++i) files.push_back(widePnm(folder, "wide" + std::to_string(i) + ".ppm", 6000, 6000));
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

}  // namespace
