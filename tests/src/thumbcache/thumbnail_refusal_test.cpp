// "/thumbnail" on the real codec library beside the program: a refused picture keeps its status,
// and its cause goes to the log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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

}  // namespace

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
