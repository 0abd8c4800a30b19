/*
 * Builds small test pictures, sends them through the codec library's C calls and measures how far
 * the result is from what was expected. A picture goes out through save, which describes it with
 * specOf, and comes back through readRgba, which asks info for the size because the read call
 * reports only a byte count. Buffers the library returns are copied into vectors and released with
 * c_free_resource, so callers own what they get. The WebP animation pair goes through libwebp
 * alone, so it can check the library's results independently.
 */
#include "helpers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace rctest {

Image gradient(int w, int h, int channels) {
  Image img{w, h, channels, Bytes(size_t(w) * h * channels)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = img.at(x, y);
      // The ramps reach 255 on the last column and row: with w = 5 red runs 0, 63, 127, 191, 255.
      // The max keeps a side of one pixel from dividing by zero. Alpha stays within 128 to 255, so
      // no pixel is fully transparent.
      const unsigned char v[4] = {uint8_t(x * 255 / std::max(1, w - 1)),
                                  uint8_t(y * 255 / std::max(1, h - 1)),
                                  uint8_t((x * 7 + y * 13) % 256), uint8_t(128 + (x + y) % 128)};
      // Channels past the fourth (pictures no writer of colour can hold) get patterns of their own.
      for (int c = 0; c < channels; ++c) p[c] = c < 4 ? v[c] : uint8_t((x * 3 + y * 5 + c * 41) % 256);
    }
  return img;
}

Image blocks(int w, int h, int cols, int rows) {
  static const unsigned char kColours[][3] = {{230, 20, 20}, {20, 200, 20}, {20, 20, 230},
                                              {230, 230, 20}, {20, 220, 220}, {220, 20, 220},
                                              {250, 250, 250}, {10, 10, 10}, {128, 64, 0}};
  Image img{w, h, 4, Bytes(size_t(w) * h * 4)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Multiplying before dividing spreads any remainder over the blocks. In a 60 x 40 picture of
      // 3 x 2 blocks, pixel (25, 30) is in row 1 and column 1, so k = 4. Past nine blocks the
      // colours repeat.
      int k = (y * rows / h) * cols + (x * cols / w);
      unsigned char* p = img.at(x, y);
      for (int c = 0; c < 3; ++c) p[c] = kColours[k % 9][c];
      p[3] = 255;
    }
  return img;
}

std::string specOf(const Image& img, const nlohmann::json& attributes) {
  nlohmann::json j = {{"width", img.width}, {"height", img.height}, {"nchannels", img.channels},
                      {"format", "uint8"}};
  // The key is left out altogether when no attributes are given, rather than written as null.
  if (!attributes.is_null()) j["attributes"] = attributes;
  return j.dump();
}

// The picture as a JPEG from a camera held upright (orientation 6), an ICC profile spliced in.
std::string cameraJpeg(const TempDir& dir, Bytes& profile, const Image& img,
                       const std::string& name) {
  const std::string path = dir.file(name);
  save(path, img, nlohmann::json{{"Make", "Pelmora"}, {"Model", "TestCam 9"}, {"Orientation", 6}});
  // A header that PNG writers accept (an RGB display profile over XYZ, D50), no tags, and bytes
  // of its own after them.
  profile.assign(140, 0);
  // Starts after the 128-byte header and the four-byte tag count, which stays zero.
  for (size_t i = 132; i < profile.size(); ++i) profile[i] = uint8_t(i * 37 + 11);
  profile[3] = 140;  // its own size
  profile[8] = 2, profile[9] = 0x10;  // version 2.1
  memcpy(&profile[12], "mntrRGB XYZ ", 12);
  memcpy(&profile[36], "acsp", 4);
  const unsigned char d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
  memcpy(&profile[68], d50, 12);
  // The marker, its length, the name and "chunk 1 of 1", then the profile.
  const std::string head("\xFF\xE2\0\0ICC_PROFILE\0\1\1", 18);
  // The explicit 18 above keeps the zero bytes inside the literal, which would otherwise end the
  // string early.
  Bytes segment(head.begin(), head.end());
  segment.insert(segment.end(), profile.begin(), profile.end());
  // The length is big-endian and counts itself but not the two marker bytes: 18 + 140 - 2 = 156,
  // stored as 0 and 156.
  segment[2] = uint8_t((segment.size() - 2) >> 8);
  segment[3] = uint8_t(segment.size() - 2);
  Bytes file = readBytes(path);
  // Offset 2 is just past the start-of-image marker, so the profile comes before every segment
  // that save wrote.
  file.insert(file.begin() + 2, segment.begin(), segment.end());
  writeBytes(path, file);
  return path;
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/rastcore-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable buffer with its own terminating
  // zero.
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) abort();
  path_ = name.data();
}

TempDir::~TempDir() {
  // Neither unlink nor rmdir descends into folders, so tests should put only plain files here.
  for (const auto& e : entries()) unlink(file(e).c_str());
  rmdir(path_.c_str());
}

std::vector<std::string> TempDir::entries() const { return entriesOf(path_); }

std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list, just as an empty one does. The names come
  // in readdir's order, which is not sorted.
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

std::string lastError() { return c_get_lasterror(); }

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

Bytes readBytes(const std::string& path) {
  // A file that cannot be opened reads as no bytes, without an error.
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

void writeBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void save(const std::string& path, const Image& img, const nlohmann::json& attributes,
          const char* config) {
  // ASSERT_TRUE returns from this function only, so after a failed write the caller still runs on.
  ASSERT_TRUE(c_output_image(path.c_str(), specOf(img, attributes).c_str(), img.data.data(),
                             int32_t(img.data.size()), config))
      << path << ": " << lastError();
}

Image readRgba(const std::string& path, int subimage, bool fix, int w, int h, std::string* error) {
  int32_t len = -1;
  unsigned char* buf = c_read_image_rgba(path.c_str(), &len, subimage, 0, w, h, fix);
  Image img;
  if (!buf) {
    // Taken before any other library call can replace the message.
    if (error) *error = lastError();
    EXPECT_EQ(len, 0);
    return img;
  }
  nlohmann::json j = info(path, subimage);
  if (w > 0 && h > 0) {
    img.width = w;
    img.height = h;
  } else if (w > 0 || h > 0) {
    // With one side given, the other follows the picture's proportions: 60 x 40 read with w = 30
    // gives lround(40 * 30 / 60) = 20. With fix the proportions are those of the oriented picture.
    int ow = fix ? j["orientedWidth"].get<int>() : j["width"].get<int>();
    int oh = fix ? j["orientedHeight"].get<int>() : j["height"].get<int>();
    img.width = w > 0 ? w : int(std::lround(double(ow) * h / oh));
    img.height = h > 0 ? h : int(std::lround(double(oh) * w / ow));
  } else {
    img.width = fix ? j["orientedWidth"].get<int>() : j["width"].get<int>();
    img.height = fix ? j["orientedHeight"].get<int>() : j["height"].get<int>();
  }
  // The size was worked out here, so this checks it against what the library really returned; at()
  // relies on the two agreeing.
  EXPECT_EQ(len, img.width * img.height * 4) << path;
  img.data.assign(buf, buf + len);
  c_free_resource(buf);
  return img;
}

nlohmann::json info(const std::string& path, int subimage, int miplevel) {
  int32_t len = -1;
  char* text = c_get_image_info(path.c_str(), &len, subimage, miplevel);
  if (!text) return nullptr;
  nlohmann::json j = nlohmann::json::parse(std::string(text, size_t(len)));
  c_free_resource(text);
  return j;
}

Bytes thumbnail(const std::string& path, int& w, int& h, int option) {
  // The sizes go in as well as out. Working on copies leaves the caller's w and h untouched on
  // failure.
  int32_t len = -1, tw = w, th = h;
  unsigned char* buf = c_read_thumbnail(path.c_str(), &len, &tw, &th, option, 0, 0);
  if (!buf) {
    ADD_FAILURE() << path << ": " << lastError();
    return {};
  }
  Bytes bytes(buf, buf + len);
  c_free_resource(buf);
  w = tw;
  h = th;
  return bytes;
}

void writeWebpAnimation(const std::string& path, const std::vector<Image>& frames,
                        const std::vector<int>& frameMs, int loops) {
  ASSERT_FALSE(frames.empty());
  WebPAnimEncoderOptions options;
  ASSERT_TRUE(WebPAnimEncoderOptionsInit(&options));
  options.anim_params.loop_count = loops;
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(frames[0].width, frames[0].height, &options);
  ASSERT_NE(encoder, nullptr);
  int at = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    WebPConfig config;
    ASSERT_TRUE(WebPConfigInit(&config));
    config.lossless = 1;
    WebPPicture picture;
    ASSERT_TRUE(WebPPictureInit(&picture));
    // Must be set before the import, which fills either the ARGB or the YUV planes according to
    // it.
    picture.use_argb = 1;
    picture.width = frames[i].width;
    picture.height = frames[i].height;
    ASSERT_TRUE(WebPPictureImportRGBA(&picture, frames[i].data.data(), frames[i].width * 4));
    EXPECT_TRUE(WebPAnimEncoderAdd(encoder, &picture, at, &config));
    WebPPictureFree(&picture);
    // Frames are added by start time, so durations are summed: 100 and 250 ms give starts of 0 and
    // 100. frameMs needs an entry for each frame.
    at += frameMs[i];
  }
  WebPData data;
  WebPDataInit(&data);
  // A null frame marks the end of the last one, at 350 in that example; without it the last
  // duration would not be known.
  EXPECT_TRUE(WebPAnimEncoderAdd(encoder, nullptr, at, nullptr));
  EXPECT_TRUE(WebPAnimEncoderAssemble(encoder, &data));
  writeBytes(path, Bytes(data.bytes, data.bytes + data.size));
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
}

WebpFrames readWebpAnimation(const std::string& path) {
  const Bytes file = readBytes(path);
  // Only points into the file's bytes, so they must outlive the decoder.
  const WebPData data{file.data(), file.size()};
  WebPAnimDecoderOptions options;
  WebpFrames out;
  if (!WebPAnimDecoderOptionsInit(&options)) return out;
  options.color_mode = MODE_RGBA;
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
  if (!decoder) return out;
  WebPAnimInfo about;
  if (WebPAnimDecoderGetInfo(decoder, &about)) {
    out.loops = int(about.loop_count);
    int before = 0;
    while (WebPAnimDecoderHasMoreFrames(decoder)) {
      uint8_t* canvas = nullptr;
      int end = 0;  // when the frame stops being shown
      if (!WebPAnimDecoderGetNext(decoder, &canvas, &end)) break;
      const int w = int(about.canvas_width), h = int(about.canvas_height);
      // The canvas belongs to the decoder, which reuses it for the next frame, hence the copy.
      out.frames.push_back(Image{w, h, 4, Bytes(canvas, canvas + size_t(w) * h * 4)});
      // The decoder gives end times, so ends of 100 and 350 become durations of 100 and 250.
      out.frameMs.push_back(end - before);
      before = end;
    }
  }
  WebPAnimDecoderDelete(decoder);
  return out;
}

int maxDiff(const Image& a, const Image& b, int channels) {
  // Above any possible difference of 255, so a wrong size fails every sensible tolerance. Two
  // empty pictures give 0, so check that a read succeeded first.
  if (a.width != b.width || a.height != b.height) return 1000;
  int worst = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      for (int c = 0; c < channels; ++c)
        worst = std::max(worst, std::abs(int(a.at(x, y)[c]) - int(b.at(x, y)[c])));
  return worst;
}

double meanDiff(const Image& a, const Image& b, int channels) {
  if (a.width != b.width || a.height != b.height) return 1000;
  double sum = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      for (int c = 0; c < channels; ++c) sum += std::abs(int(a.at(x, y)[c]) - int(b.at(x, y)[c]));
  // The product is taken in double so that large areas cannot overflow an int. Empty pictures
  // would divide zero by zero.
  return sum / (double(a.width) * a.height * channels);
}

}  // namespace rctest
