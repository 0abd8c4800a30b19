// The "getregion" action on the real codec library: a region's bytes are the same rectangle cut
// from a "getdata" read of the whole picture, with the size made in its headers; a hostile
// rectangle or size is refused with the codec's reason, as "getdata" refuses what it cannot read.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "src/getimage-handler.h"
#include "tests/src/getimage/endpoint_support.h"

namespace fs = std::filesystem;
using endpoint::Reply;
using nlohmann::json;
using pel::test::FakeRequest;

namespace {

const std::string kUrl = "https://app.local/getimage";

std::string gradient(int width, int height) {
  std::string pixels;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      pixels.push_back(char(x * 255 / width));
      pixels.push_back(char(y * 255 / height));
      pixels.push_back(char((x * 7 + y * 3) % 256));
    }
  return pixels;
}

class RegionEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/getimage-region-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }

  Reply get(const std::string& query) {
    FakeRequest request("GET", kUrl + "?" + query);
    return endpoint::get(handler, request);
  }
  std::string make(const std::string& name, int width, int height, int orientation = 1) {
    const std::string path = root + "/" + name;
    const std::string pixels = gradient(width, height);
    json spec = {{"width", width}, {"height", height}, {"nchannels", 3}, {"format", "uint8"}};
    if (orientation != 1) spec["attributes"] = {{"Orientation", orientation}};
    FakeRequest request("POST", kUrl);
    request
        .withHeader("zrk-image-options",
                    endpoint::options({{"action", "output"}, {"path", path}, {"spec", spec.dump()},
                                       {"length", pixels.size()}}))
        .withBody(pixels);
    const Reply r = endpoint::post(handler, request);
    EXPECT_EQ(r.status, 200) << r.reason;
    return path;
  }
  static std::string query(const std::string& path, int left, int top, int width, int height,
                           int outW = 0, int outH = 0) {
    return "action=getregion&path=" + path + "&subimage=0&left=" + std::to_string(left) +
           "&top=" + std::to_string(top) + "&width=" + std::to_string(width) +
           "&height=" + std::to_string(height) + "&outwidth=" + std::to_string(outW) +
           "&outheight=" + std::to_string(outH) + "&fixorientation=1";
  }

  std::string root;
  http::HttpGetImageHandler handler;
};

// The rectangle (clipped) of an RGBA picture `width` wide.
std::string cut(const std::string& rgba, int width, int left, int top, int w, int h) {
  std::string out;
  for (int y = top; y < top + h; ++y)
    out += rgba.substr((size_t(y) * width + left) * 4, size_t(w) * 4);
  return out;
}


// A region of a PNG, a JPEG and a turned TIFF is the same rectangle of the picture "getdata"
// reads, as shown; the size made is in the headers, clipped at the picture's edges.
TEST_F(RegionEndpointTest, IsTheSameCutOfAGetdataRead) {
  for (const auto& [name, orientation] :
       std::vector<std::pair<std::string, int>>{{"a.png", 1}, {"a.jpg", 1}, {"a.tif", 6}}) {
    SCOPED_TRACE(name);
    const std::string path = make(name, 90, 70, orientation);
    const Reply whole = get("action=getdata&path=" + path);
    ASSERT_EQ(whole.status, 200) << whole.reason;
    const int W = orientation == 6 ? 70 : 90;
    const Reply r = get(query(path, 10, 20, 30, 25));
    ASSERT_EQ(r.status, 200) << r.reason;
    EXPECT_EQ(r.type, "application/octet-stream");
    EXPECT_EQ(r.header("x-image-width"), "30");
    EXPECT_EQ(r.header("x-image-height"), "25");
    EXPECT_EQ(r.body, cut(whole.body, W, 10, 20, 30, 25));
    const Reply edge = get(query(path, W - 8, 5, 64, 64));
    ASSERT_EQ(edge.status, 200) << edge.reason;
    EXPECT_EQ(edge.header("x-image-width"), "8");
    EXPECT_EQ(edge.header("x-image-height"), "64");
    EXPECT_EQ(edge.body, cut(whole.body, W, W - 8, 5, 8, 64));
    const Reply small = get(query(path, 0, 0, 40, 40, 10, 0));
    ASSERT_EQ(small.status, 200) << small.reason;
    EXPECT_EQ(small.header("x-image-width"), "10");
    EXPECT_EQ(small.header("x-image-height"), "10");
    EXPECT_EQ(small.body.size(), 10u * 10 * 4);
  }
}

// What holds no region is refused with the reason, as "getdata" refuses what it cannot read.
TEST_F(RegionEndpointTest, RefusesWhatHoldsNoRegion) {
  const std::string path = make("b.png", 40, 30);
  struct Bad {
    std::string name, query;
    int status;
    std::string says;
  };
  const std::string big = std::to_string(INT_MAX);
  const std::vector<Bad> bads = {
      {"outside", query(path, 40, 0, 10, 10), 420, "outside"},
      {"negative, all before the picture", query(path, -50, -50, 20, 20), 420, "outside"},
      {"of no size", query(path, 0, 0, 0, 10), 420, "empty"},
      {"a negative size made", query(path, 0, 0, 10, 10, -3, 0), 420, "invalid size"},
      {"past 32 bits", query(path, INT_MAX, INT_MAX, INT_MAX, INT_MAX), 420, "outside"},
      {"no file", query(root + "/none.png", 0, 0, 10, 10), 420, ""},
      {"a NUL in the path", "action=getregion&path=" + path + "%00x&left=0&top=0&width=5&height=5",
       400, "NUL"},
  };
  for (const Bad& b : bads) {
    SCOPED_TRACE(b.name);
    const Reply r = get(b.query);
    EXPECT_EQ(r.status, b.status) << r.reason;
    if (b.status == 420) {
      EXPECT_EQ(r.reason.rfind("Failed to read the image region. Error: ", 0), 0u) << r.reason;
    }
    EXPECT_NE(r.reason.find(b.says), std::string::npos) << r.reason;
  }
  // A size made past the region is brought within it: the region's own, of its own shape.
  const Reply huge = get(query(path, 0, 0, 12, 9, INT_MAX, INT_MAX));
  ASSERT_EQ(huge.status, 200) << huge.reason;
  EXPECT_EQ(huge.header("x-image-width"), "12");
  EXPECT_EQ(huge.header("x-image-height"), "9");
}

}  // namespace
