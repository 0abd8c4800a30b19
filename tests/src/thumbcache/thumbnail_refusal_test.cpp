// "/thumbnail" on the real codec library beside the program: a refused picture keeps its status,
// and its cause goes to the log. A file the system will not let the user read, or a path longer
// than it allows, is said to be so by "/thumbnail" and "/getimage" alike.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/getimage-handler.h"
#include "src/thumbnail-cache.h"
#include "tests/src/getimage/endpoint_support.h"
#include "tests/support/rastcore/hostile_files.h"
#include "vesk/log.h"

namespace fs = std::filesystem;

namespace {

std::string textOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A picture of one pixel, as a 24-bit BMP.
std::string onePixelBmp() {
  const unsigned char bytes[58] = {
      'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,                 // file header
      40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0,  // info header
      4, 0, 0, 0, 0x13, 0x0b, 0, 0, 0x13, 0x0b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0x20, 0x40, 0x80, 0};                                           // the pixel, padded
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Permission bits hold for this thread while the object lives: as root, whom they do not stop,
// the thread gives up passing over them (capabilities are each thread's own) and takes that back
// at the end.
class PermissionBitsHold {
 public:
  PermissionBitsHold() {
    if (::geteuid() != 0) {
      holds_ = true;
      return;
    }
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = holds_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~PermissionBitsHold() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  PermissionBitsHold(const PermissionBitsHold&) = delete;
  PermissionBitsHold& operator=(const PermissionBitsHold&) = delete;
  bool holds() const { return holds_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
  bool holds_ = false;
};

}  // namespace

TEST(ThumbnailRefusal, AFileThatMayNotBeReadOrAPathTooLongIsSaidSo) {
  char pattern[] = "/tmp/thumbnail-unreadable-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  ThumbCache::reset();
  // Two copies of one picture: the one that may be read shows every road reads it.
  const std::string open = root + "/open.bmp";
  const std::string picture = root + "/locked.bmp";
  std::ofstream(open, std::ios::binary) << onePixelBmp();
  std::ofstream(picture, std::ios::binary) << onePixelBmp();
  http::HttpThumbnailHandler thumbnails;
  http::HttpGetImageHandler images;
  const std::vector<std::string> roads = {"/thumbnail?path=", "/thumbnail?nocache&path=",
                                          "/getimage?action=info&path=",
                                          "/getimage?action=getdata&path="};
  auto ask = [&](const std::string& road, const std::string& path) {
    pel::test::FakeRequest request("GET", "https://app.local" + road + path);
    return road.rfind("/thumbnail", 0) == 0 ? endpoint::get(thumbnails, request)
                                            : endpoint::get(images, request);
  };
  for (const std::string& road : roads) EXPECT_EQ(ask(road, open).status, 200) << road;

  ASSERT_EQ(::chmod(picture.c_str(), 0), 0);
  struct Row {
    std::string path;
    const char* cause;
  };
  const std::vector<Row> rows = {
      {picture, "the file may not be read (permission denied)"},
      {root + "/" + std::string(300, 'n') + ".bmp", "its path is longer than the system allows"},
      {[&] {
         std::string deep = root;
         for (int i = 0; i < 17; ++i) deep += "/" + std::string(250, 'd');
         return deep + "/long.bmp";  // each name fits, the whole does not
       }(),
       "its path is longer than the system allows"},
  };
  {
    PermissionBitsHold hold;
    if (!hold.holds()) GTEST_SKIP() << "permission bits cannot be made to hold here";
    for (const Row& row : rows) {
      for (const std::string& road : roads) {
        SCOPED_TRACE(road + " " + std::to_string(row.path.size()));
        const endpoint::Reply reply = ask(road, row.path);
        EXPECT_EQ(reply.status, road.rfind("/thumbnail", 0) == 0 ? 410 : 420);
        EXPECT_NE(reply.message.find(row.cause), std::string::npos) << reply.message;
      }
    }
  }
  ThumbCache::reset();
  std::error_code ec;
  fs::remove_all(root, ec);
}

TEST(ThumbnailRefusal, StatusStaysAndTheCauseIsLogged) {
  char pattern[] = "/tmp/thumbnail-refusal-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  ThumbCache::reset();
  const std::string logPath = root + "/log.txt";
  zrk::configureLogging(logPath, 0, false, false);

  // A JPEG of a kilobyte whose header claims 18500x18500 pixels.
  const std::string image = root + "/claimed.jpg";
  const std::vector<unsigned char> bytes = rastcore_hostile::claimedSizeJpeg(18500, 18500);
  ASSERT_FALSE(bytes.empty());
  std::ofstream(image, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

  http::HttpThumbnailHandler handler;
  for (const char* extra : {"", "&nocache"}) {
    SCOPED_TRACE(extra);
    pel::test::FakeRequest request("GET", "https://app.local/thumbnail?path=" + image + extra);
    const endpoint::Reply reply = endpoint::get(handler, request);
    EXPECT_EQ(reply.status, 410);
    EXPECT_EQ(reply.message, "Thumbnail not found");
  }
  zrk::shutdownLogging();
  const std::string log = textOf(logPath);
  EXPECT_NE(log.find("No thumbnail of " + image + ": cannot read the JPEG: its header claims "
                     "18500x18500 pixels"),
            std::string::npos)
      << log;
  ThumbCache::reset();
  std::error_code ec;
  fs::remove_all(root, ec);
}
