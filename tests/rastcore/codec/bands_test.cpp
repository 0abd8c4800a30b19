// Thumbnails and fitted reads of pictures far larger than what is made of them: the memory they
// take (a band of rows and the result, not the picture), their pixels beside the road that reads
// the whole picture, and the readers that make bands of what OpenImageIO reads whole.
#include <fcntl.h>
#include <openjpeg.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "giant_files.h"
#include "gif_files.h"
#include "helpers.h"
#include "worker_peaks.h"
#include "png_bytes.h"

using namespace rctest;
using nlohmann::json;
using rastcore_giant::Kind;

namespace {

constexpr const char* kJobVariable = "RASTCORE_GIANT_JOB";

// The target: a thumbnail or fitted read of any picture costs at most this above what the process
// held before it.
constexpr long kBoundKb = 256 << 10;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

struct Cells {
  unsigned char rgba[4][4][4];
};

// The colour at the middle of each of the 4 x 4 cells of a picture of w x h.
Cells cellsOf(const Image& img) {
  Cells c{};
  for (int cy = 0; cy < 4; ++cy)
    for (int cx = 0; cx < 4; ++cx) {
      const int x = (2 * cx + 1) * img.width / 8, y = (2 * cy + 1) * img.height / 8;
      for (int i = 0; i < 4; ++i)
        c.rgba[cy][cx][i] = i < img.channels ? img.at(x, y)[i] : 255;
    }
  return c;
}

std::string cellsText(const Cells& c) {
  std::string s;
  for (int cy = 0; cy < 4; ++cy)
    for (int cx = 0; cx < 4; ++cx)
      s += "(" + std::to_string(c.rgba[cy][cx][0]) + "," + std::to_string(c.rgba[cy][cx][1]) +
           "," + std::to_string(c.rgba[cy][cx][2]) + ")" + (cx == 3 ? "\n" : " ");
  return s;
}

// What a child measured: each call's peak above what it held before it (KB; -1: unknown), or the
// call's error.
struct Measured {
  long thumbnailKb = -1, fittedKb = -1, conversionKb = -1;
  std::string error, log;
};

constexpr int kThumbnail = 300;
constexpr int kFittedW = 1600, kFittedH = 1000;

// The config of the conversion of a giant: to fit the fitted read's size.
const char* const kFittedConfig = R"({"width":1600,"height":1000})";

// Runs the thumbnail, the fitted read and a conversion fitted to the same size (into a TGA) of
// `path` in a process of its own (this executable, its test below), each after the same calls on
// `warm` (a small file of the kind, so that what loading the code costs is not counted); the
// thumbnail is written as PNG to "thumbnail.png", the fitted pixels raw to "fitted.rgba", the
// conversion to "converted.tga".
Measured measureInChild(const TempDir& dir, const std::string& path, const std::string& warm) {
  const std::string report = dir.file("report.json"), log = dir.file("child.log");
  const json job = {{"file", path}, {"warm", warm}, {"report", report},
                    {"thumbnail", dir.file("thumbnail.png")}, {"fitted", dir.file("fitted.rgba")},
                    {"converted", dir.file("converted.tga")}, {"warmed", dir.file("warmed.tga")}};
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, kJobVariable, strlen(kJobVariable)) != 0 && strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
      envText.push_back(*e);
  envText.push_back(std::string(kJobVariable) + "=" + job.dump());
  // Under AddressSanitizer, memory freed is held back for a while (256 MB of it) to catch its use:
  // not in the measuring child, whose peak would be that much higher.
  const char* asan = getenv("ASAN_OPTIONS");
  envText.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                    "quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
  std::vector<char*> env;
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=Giants.MeasureInChild";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  Measured m;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    m.error = "cannot start the measuring process";
    return m;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const Bytes logBytes = readBytes(log);
  m.log = std::string(logBytes.begin() + long(logBytes.size() > 3000 ? logBytes.size() - 3000 : 0),
                      logBytes.end());
  const Bytes text = readBytes(report);
  const json r = json::parse(text.begin(), text.end(), nullptr, false);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !r.is_object()) {
    m.error = "the measuring process failed";
    return m;
  }
  m.thumbnailKb = r.value("thumbnailKb", -1L);
  m.fittedKb = r.value("fittedKb", -1L);
  m.conversionKb = r.value("conversionKb", -1L);
  m.error = r.value("error", "");
  unlink(report.c_str());
  unlink(log.c_str());
  return m;
}

// The side of the test's pictures: 20,000 (400 million pixels, the library's limit) where the
// library is plain; under the sanitizers, whose code reads every pixel several times slower, 12,000,
// the whole picture of which still takes 432 MB as RGB (and the fitted read's 576 MB as RGBA).
constexpr int kSide = kAsan ? 12000 : 20000;

}  // namespace

// The measuring process of the test below.
TEST(Giants, MeasureInChild) {
  const char* text = getenv(kJobVariable);
  if (!text) GTEST_SKIP() << "run by Giants.ThumbnailsAndFittedReadsTakeABandNotThePicture";
  const json job = json::parse(text);
  json report = json::object();
  auto done = [&] {
    std::ofstream(job["report"].get<std::string>()) << report.dump();
  };
  const std::string file = job["file"], warm = job["warm"];
  // Loaded and warmed: the same calls on a small file of the kind.
  int32_t len = 0, w = kThumbnail, h = kThumbnail;
  c_free_resource(c_read_thumbnail(warm.c_str(), &len, &w, &h, 0x3, 0, 0));
  c_free_resource(c_read_image_rgba(warm.c_str(), &len, 0, 0, 32, 20, true));
  const std::string config = kFittedConfig, warmed = job["warmed"];
  c_copy_image_to(warm.c_str(), warmed.c_str(), config.data(), config.size(), nullptr, nullptr);

  w = h = kThumbnail;
  // (Measured in this process and in the library's worker, where the call runs.)
  std::optional<rctest::PeakSince> peak;
  peak.emplace();
  unsigned char* thumb = c_read_thumbnail(file.c_str(), &len, &w, &h, 0x3, 0, 0);
  report["thumbnailKb"] = peak->kb();
  if (!thumb) {
    report["error"] = "thumbnail: " + lastError();
    return done();
  }
  writeBytes(job["thumbnail"], Bytes(thumb, thumb + len));
  c_free_resource(thumb);

  peak.emplace();
  unsigned char* fitted = c_read_image_rgba(file.c_str(), &len, 0, 0, kFittedW, kFittedH, true);
  report["fittedKb"] = peak->kb();
  if (!fitted) {
    report["error"] = "fitted read: " + lastError();
    return done();
  }
  writeBytes(job["fitted"], Bytes(fitted, fitted + len));
  c_free_resource(fitted);

  peak.emplace();
  const std::string converted = job["converted"];
  const bool made =
      c_copy_image_to(file.c_str(), converted.c_str(), config.data(), config.size(), nullptr, nullptr);
  report["conversionKb"] = peak->kb();
  if (!made) report["error"] = "conversion: " + lastError();
  done();
}

// Pictures of the library's pixel limit in files of some hundred kilobytes (a sparse one for the
// BMP): their thumbnail, the viewer's fitted read and a conversion fitted to that size each take a
// band of rows and the result, far under the whole picture (which a whole read of any of them
// takes at least 1.2 GB for, as RGB), and show each cell of the picture in its own colour, as the
// whole small picture of the kind holds it. An interlaced PNG's come from its first passes alone,
// a YCbCr TIFF's from libtiff a row of blocks at a time.
TEST(Giants, ThumbnailsAndFittedReadsTakeABandNotThePicture) {
  TempDir dir;
  for (const auto& kind : rastcore_giant::kKinds) {
    SCOPED_TRACE(kind.name);
    const std::string path = dir.file(kind.file), small = dir.file(std::string("small-") + kind.file);
    ASSERT_TRUE(rastcore_giant::writeGiantFile(path, kind.kind, kSide, kSide));
    ASSERT_TRUE(rastcore_giant::writeGiantFile(small, kind.kind, 64, 64));
    const Image whole = readRgba(small);
    ASSERT_EQ(whole.width, 64) << lastError();
    const Cells expected = cellsOf(whole);

    const Measured m = measureInChild(dir, path, small);
    unlink(path.c_str());
    ASSERT_TRUE(m.error.empty()) << m.error << "\n" << m.log;
    printf("%s of %dx%d: thumbnail %+ld MB, fitted read %+ld MB, fitted conversion %+ld MB\n",
           kind.name, kSide, kSide, m.thumbnailKb / 1024, m.fittedKb / 1024, m.conversionKb / 1024);
    if (m.thumbnailKb < 0 || m.fittedKb < 0 || m.conversionKb < 0) {
      ADD_FAILURE() << "the kernel does not let the peak memory be started over (/proc/self/clear_refs)";
    } else {
      EXPECT_LE(m.thumbnailKb, kBoundKb) << "thumbnail of " << kSide << "x" << kSide;
      EXPECT_LE(m.fittedKb, kBoundKb) << "fitted read of " << kSide << "x" << kSide;
      EXPECT_LE(m.conversionKb, kBoundKb) << "fitted conversion of " << kSide << "x" << kSide;
    }

    const Image thumb = readRgba(dir.file("thumbnail.png"));
    EXPECT_EQ(thumb.width, kThumbnail);
    EXPECT_EQ(thumb.height, kThumbnail);
    EXPECT_EQ(cellsText(cellsOf(thumb)), cellsText(expected));
    Image fitted{kFittedW, kFittedH, 4, readBytes(dir.file("fitted.rgba"))};
    ASSERT_EQ(fitted.data.size(), size_t(kFittedW) * kFittedH * 4);
    EXPECT_EQ(cellsText(cellsOf(fitted)), cellsText(expected));
    const Image converted = readRgba(dir.file("converted.tga"));
    EXPECT_EQ(converted.width, kFittedH);
    EXPECT_EQ(converted.height, kFittedH);
    EXPECT_EQ(cellsText(cellsOf(converted)), cellsText(expected));
  }
}

namespace {

// A photo-like picture: smooth light, waves, hard edges, and an alpha that varies.
Image photo(int w, int h, int channels) {
  Image img{w, h, channels, Bytes(size_t(w) * h * channels)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = img.at(x, y);
      const bool edge = (x / 90 + y / 70) % 5 == 0;
      const unsigned char v[4] = {uint8_t(40 + 150 * x / w + (edge ? 50 : 0)),
                                  uint8_t(128 + 60 * std::sin(x / 23.0) * std::cos(y / 31.0)),
                                  uint8_t(128 + 50 * std::sin((x + 2 * y) / 9.0)),
                                  uint8_t(255 - 120 * y / h)};
      for (int c = 0; c < channels; ++c) p[c] = channels == 1 ? v[1] : v[c];
    }
  return img;
}

// `img` as an interlaced PNG (grey, RGB or RGBA as its channels say).
Bytes interlacedPng(const Image& img) {
  const int type = img.channels == 1 ? PNG_COLOR_TYPE_GRAY
                   : img.channels == 3 ? PNG_COLOR_TYPE_RGB
                                       : PNG_COLOR_TYPE_RGBA;
  return pngBytes({img.width, img.height, type, 8, true}, [&](int y, unsigned char* row) {
    std::copy_n(img.at(0, y), size_t(img.width) * size_t(img.channels), row);
  });
}

// `img` (RGB) as a JP2 file, lossless, in tiles of `tile` pixels a side (0: one tile), at the
// resolutions OpenJPEG makes by default (6).
bool writeJp2(const std::string& path, const Image& img, int tile) {
  std::vector<opj_image_cmptparm_t> parts(3);
  for (auto& p : parts) {
    memset(&p, 0, sizeof p);
    p.dx = p.dy = 1;
    p.w = uint32_t(img.width);
    p.h = uint32_t(img.height);
    p.prec = 8;
  }
  opj_image_t* image = opj_image_create(3, parts.data(), OPJ_CLRSPC_SRGB);
  if (!image) return false;
  image->x1 = uint32_t(img.width);
  image->y1 = uint32_t(img.height);
  for (size_t i = 0; i < size_t(img.width) * img.height; ++i)
    for (int c = 0; c < 3; ++c) image->comps[c].data[i] = img.data[i * size_t(img.channels) + size_t(c)];
  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  if (tile > 0) {
    parameters.tile_size_on = OPJ_TRUE;
    parameters.cp_tdx = parameters.cp_tdy = tile;
  }
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_JP2);
  opj_stream_t* stream = opj_stream_create_default_file_stream(path.c_str(), OPJ_FALSE);
  const bool ok = codec && stream && opj_setup_encoder(codec, &parameters, image) &&
                  opj_start_compress(codec, image, stream) && opj_encode(codec, stream) &&
                  opj_end_compress(codec, stream);
  if (stream) opj_stream_destroy(stream);
  if (codec) opj_destroy_codec(codec);
  opj_image_destroy(image);
  return ok;
}

// A TGA of `img`'s pixels (grey, RGB or RGBA as its channels say) of `bits` a pixel: grey of 8,
// colour of 16 (5 bits each, alpha's bit set where alpha is at least half), 24 or 32, or with
// `mapBits` (16, 24, 32) colour-mapped through a palette of 256 colours, each pixel its index (the
// grey value of its green). Rows from the top or from the bottom; with `runs`, run-length coded
// with packets that run on from each row into the next.
struct TgaForm {
  int bits;
  bool topDown, runs;
  int mapBits = 0;
};
Bytes tga(const Image& img, const TgaForm& f) {
  const bool mapped = f.mapBits > 0, grey = img.channels == 1;
  const int bytes = f.bits / 8, mapBytes = f.mapBits / 8;
  Bytes out = {0, uint8_t(mapped ? 1 : 0), uint8_t((mapped ? 1 : grey ? 3 : 2) + (f.runs ? 8 : 0))};
  auto le16 = [&](int v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
  };
  le16(0);
  le16(mapped ? 256 : 0);
  out.push_back(uint8_t(f.mapBits));
  le16(0);
  le16(0);
  le16(img.width);
  le16(img.height);
  out.push_back(uint8_t(f.bits));
  out.push_back(uint8_t((f.topDown ? 0x20 : 0) | (f.bits == 32 ? 8 : f.bits == 16 ? 1 : 0)));
  auto colour = [&](const unsigned char* rgba, int n, unsigned char* to) {
    if (n == 1) {
      to[0] = rgba[0];
    } else if (n == 2) {  // A1 R5 G5 B5, little-endian
      const unsigned v = unsigned(rgba[0] >> 3) << 10 | unsigned(rgba[1] >> 3) << 5 | rgba[2] >> 3 |
                         (rgba[3] >= 128 ? 0x8000u : 0u);
      to[0] = uint8_t(v);
      to[1] = uint8_t(v >> 8);
    } else {
      to[0] = rgba[2];
      to[1] = rgba[1];
      to[2] = rgba[0];
      if (n == 4) to[3] = rgba[3];
    }
  };
  if (mapped)
    for (int i = 0; i < 256; ++i) {
      const unsigned char rgba[4] = {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7), uint8_t(i | 1)};
      unsigned char entry[4];
      colour(rgba, mapBytes, entry);
      out.insert(out.end(), entry, entry + mapBytes);
    }
  // The stored pixels, in the order of the file.
  Bytes pixels;
  for (int r = 0; r < img.height; ++r) {
    const int y = f.topDown ? r : img.height - 1 - r;
    for (int x = 0; x < img.width; ++x) {
      const unsigned char* p = img.at(x, y);
      unsigned char rgba[4] = {p[0], p[0], p[0], 255}, stored[4];
      for (int c = 0; c < img.channels; ++c) rgba[c] = p[c];
      if (mapped) stored[0] = p[img.channels > 1 ? 1 : 0];
      else colour(rgba, bytes, stored);
      pixels.insert(pixels.end(), stored, stored + bytes);
    }
  }
  if (!f.runs) {
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
  }
  const size_t n = pixels.size() / size_t(bytes);
  auto same = [&](size_t a, size_t b) {
    return memcmp(&pixels[a * size_t(bytes)], &pixels[b * size_t(bytes)], size_t(bytes)) == 0;
  };
  for (size_t i = 0; i < n;) {
    size_t run = 1;
    while (i + run < n && run < 128 && same(i, i + run)) ++run;
    if (run >= 2) {
      out.push_back(uint8_t(0x80 | (run - 1)));
      out.insert(out.end(), &pixels[i * size_t(bytes)], &pixels[i * size_t(bytes)] + bytes);
    } else {
      while (i + run < n && run < 128 && !(i + run + 1 < n && same(i + run, i + run + 1))) ++run;
      out.push_back(uint8_t(run - 1));
      out.insert(out.end(), &pixels[i * size_t(bytes)], &pixels[(i + run) * size_t(bytes)]);
    }
    i += run;
  }
  return out;
}

// `img` (grey or RGB) as a binary PNM: P5 or P6 of the largest value `maxval` (values above it
// kept: they read as the largest), or P4 (a bit a pixel: set where grey is under 128), with a
// comment in its header.
Bytes pnm(const Image& img, int maxval, bool bits = false) {
  const std::string head = std::string(bits ? "P4" : img.channels == 1 ? "P5" : "P6") +
                           "\n# made by the test\n" + std::to_string(img.width) + " " +
                           std::to_string(img.height) + (bits ? "" : "\n" + std::to_string(maxval)) + "\n";
  Bytes out(head.begin(), head.end());
  for (int y = 0; y < img.height; ++y) {
    if (bits) {
      Bytes row((size_t(img.width) + 7) / 8, 0);
      for (int x = 0; x < img.width; ++x)
        if (img.at(x, y)[0] < 128) row[size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
      out.insert(out.end(), row.begin(), row.end());
    } else {
      out.insert(out.end(), img.at(0, y), img.at(0, y) + size_t(img.width) * img.channels);
    }
  }
  return out;
}

// The old road's fitted read: the whole picture read (turned upright if asked), then resized.
Image wholeResized(const std::string& path, bool fix, int w, int h) {
  const Image whole = readRgba(path, 0, fix);
  if (h == 0) h = std::max(1, int(std::lround(double(whole.height) * w / whole.width)));
  return resizedWhole(whole, w, h);
}

}  // namespace

// A fitted read averaged down as the rows come is the whole picture read and resized: the very
// pixels where the file is read as stored (kept upright or turned), close to them where the
// picture is sampled from an interlaced PNG's first passes, scaled by libwebp or decoded by
// OpenJPEG at a coarser resolution.
TEST(FittedReads, StayWithTheWholePictureResized) {
  TempDir dir;
  const Image rgb = photo(1201, 905, 3), rgba = photo(1201, 905, 4), grey = photo(1201, 905, 1);
  save(dir.file("plain.tif"), rgb);
  save(dir.file("turned6.tif"), rgb, json{{"Orientation", 6}});
  save(dir.file("turned3.tif"), rgba, json{{"Orientation", 3}});
  save(dir.file("grey.png"), grey);
  save(dir.file("picture.sgi"), rgba);
  save(dir.file("picture.bmp"), rgb);
  save(dir.file("picture.webp"), rgb);
  save(dir.file("alpha.webp"), rgba);
  writeBytes(dir.file("interlaced.png"), interlacedPng(rgba));
  ASSERT_TRUE(writeJp2(dir.file("one-tile.jp2"), rgb, 0));
  ASSERT_TRUE(writeJp2(dir.file("tiles.jp2"), rgb, 256));
  // TGA, PNM and GIF, decoded by our own readers.
  // Runs for the run-length coded TGAs; a stripe's runs go on from each row into the next.
  const Image flat = blocks(1201, 905, 7, 5), stripes = blocks(1201, 905, 1, 7);
  writeBytes(dir.file("raw24-bottom.tga"), tga(rgb, {24, false, false}));
  writeBytes(dir.file("raw32-top.tga"), tga(rgba, {32, true, false}));
  writeBytes(dir.file("runs24-bottom.tga"), tga(stripes, {24, false, true}));
  writeBytes(dir.file("runs32-top.tga"), tga(rgba, {32, true, true}));
  writeBytes(dir.file("runs16-bottom.tga"), tga(rgba, {16, false, true}));
  writeBytes(dir.file("grey8.tga"), tga(grey, {8, false, false}));
  writeBytes(dir.file("runs-grey8.tga"), tga(grey, {8, true, true}));
  writeBytes(dir.file("mapped24.tga"), tga(rgb, {8, false, false, 24}));
  writeBytes(dir.file("runs-mapped16.tga"), tga(flat, {8, true, true, 16}));
  writeBytes(dir.file("mapped32.tga"), tga(rgb, {8, false, true, 32}));
  save(dir.file("written.tga"), rgba);  // by OpenImageIO's writer: a TGA 2.0 footer naming its alpha
  save(dir.file("written.pgm"), grey);
  writeBytes(dir.file("picture.ppm"), pnm(rgb, 255));
  writeBytes(dir.file("under100.pgm"), pnm(grey, 100));
  writeBytes(dir.file("bits.pbm"), pnm(grey, 1, true));
  ASSERT_TRUE(writeGif(dir.file("whole.gif"), 1201, 905, rgb, {0, 0, 1201, 905}));
  ASSERT_TRUE(writeGif(dir.file("interlaced.gif"), 1201, 905, rgb, {0, 0, 1201, 905, -1, true}));
  // A frame inside the canvas, off its edges, with a colour left transparent and a table of its
  // own; one interlaced.
  ASSERT_TRUE(writeGif(dir.file("inside.gif"), 1201, 905, rgb, {97, 51, 1000, 800, 140, false, true}));
  ASSERT_TRUE(writeGif(dir.file("inside-interlaced.gif"), 1201, 905, rgb, {300, 1, 901, 903, 128, true}));
  const struct {
    const char* file;
    bool fix;
    int w, h;        // h 0: as the aspect ratio says
    double mean;     // the largest mean difference allowed; 0: the same pixels
    int most;        // the largest difference of a value allowed
  } cases[] = {
      {"plain.tif", false, 300, 200, 0, 0},
      {"plain.tif", false, 97, 0, 0, 0},
      {"grey.png", false, 150, 0, 0, 0},
      {"picture.sgi", false, 100, 75, 0, 0},
      {"picture.bmp", false, 222, 0, 0, 0},
      // Turned upright: the rows and columns left over are the upright picture's last ones.
      {"turned6.tif", true, 200, 300, 0, 0},
      {"turned6.tif", false, 200, 0, 0, 0},
      {"turned3.tif", true, 150, 0, 0, 0},
      {"interlaced.png", false, 400, 0, 0, 0},     // not shrunk first: decoded whole
      {"interlaced.png", false, 250, 0, 5.0, 32},  // the first 5 passes: a 4th of the pixels
      {"interlaced.png", false, 150, 0, 5.0, 32},  // 3: a 16th
      {"interlaced.png", false, 60, 0, 5.0, 32},   // 1: a 64th
      {"picture.webp", false, 150, 0, 2.0, 24},
      {"alpha.webp", false, 100, 0, 2.0, 24},
      // OpenJPEG at a coarser resolution of the file's own: 1/2, then 1/4, 1/8 a side.
      {"one-tile.jp2", false, 300, 0, 4.0, 48},
      {"tiles.jp2", false, 300, 0, 4.0, 48},
      {"tiles.jp2", false, 150, 100, 4.0, 48},
      {"one-tile.jp2", false, 75, 0, 4.0, 48},
      {"raw24-bottom.tga", false, 300, 0, 0, 0},
      {"raw32-top.tga", false, 150, 113, 0, 0},
      {"runs24-bottom.tga", false, 97, 0, 0, 0},
      {"runs32-top.tga", false, 200, 0, 0, 0},
      {"runs16-bottom.tga", false, 250, 0, 0, 0},
      {"grey8.tga", false, 111, 0, 0, 0},
      {"runs-grey8.tga", false, 300, 0, 0, 0},
      {"mapped24.tga", false, 150, 0, 0, 0},
      {"runs-mapped16.tga", false, 130, 0, 0, 0},
      {"mapped32.tga", false, 100, 0, 0, 0},
      {"written.tga", false, 300, 0, 0, 0},
      {"written.pgm", false, 300, 0, 0, 0},
      {"picture.ppm", false, 300, 0, 0, 0},
      {"under100.pgm", false, 123, 0, 0, 0},
      {"bits.pbm", false, 200, 0, 0, 0},
      {"whole.gif", false, 300, 0, 0, 0},
      {"whole.gif", true, 61, 0, 0, 0},
      {"interlaced.gif", false, 150, 101, 0, 0},
      {"inside.gif", false, 200, 0, 0, 0},
      {"inside-interlaced.gif", false, 60, 0, 0, 0},  // blocks of 20: sums of 32 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " to " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                 (c.fix ? " upright" : ""));
    const std::string path = dir.file(c.file);
    const Image expected = wholeResized(path, c.fix, c.w, c.h);
    const Image fitted = readRgba(path, 0, c.fix, c.w, c.h);
    ASSERT_EQ(fitted.width, expected.width);
    ASSERT_EQ(fitted.height, expected.height);
    const double mean = meanDiff(fitted, expected, 4);
    const int most = maxDiff(fitted, expected, 4);
    if (c.mean == 0) {
      EXPECT_EQ(most, 0);
    } else {
      EXPECT_LE(mean, c.mean);
      EXPECT_LE(most, c.most);
    }
    printf("%-16s %4dx%-4d %-7s mean %.3f, most %d\n", c.file, c.w, c.h, c.fix ? "upright" : "",
           mean, most);
  }
}

// A TGA, PNM or GIF that is damaged fails on our own readers' road too, with the reason: one cut
// short (where OpenImageIO's whole read fails as well; a PNM by any byte is refused before it is
// read), and one with a colour index past its colour map or table, which OpenImageIO's readers
// look up past the map's end.
TEST(RowReaders, DamagedFilesFailWithTheReason) {
  TempDir dir;
  const Image rgb = photo(640, 480, 3), grey = photo(640, 480, 1);
  const Bytes runs = tga(blocks(640, 480, 1, 7), {24, false, true});
  const Bytes raw = tga(rgb, {32, true, false});
  const Bytes ppm = pnm(rgb, 255), pbm = pnm(grey, 1, true);
  ASSERT_TRUE(writeGif(dir.file("whole.gif"), 640, 480, rgb, {0, 0, 640, 480, -1, true}));
  const Bytes gif = readBytes(dir.file("whole.gif"));
  // A colour map of 100 entries that the pixels' indices (up to 255) run past.
  Bytes shortMap = tga(rgb, {8, false, false, 24});
  shortMap[5] = 100;
  shortMap[6] = 0;
  shortMap.erase(shortMap.begin() + 18 + 100 * 3, shortMap.begin() + 18 + 256 * 3);
  // Colour of a byte a pixel, which the reader leaves undefined: left to it.
  Bytes colourByte = tga(grey, {8, false, false});
  colourByte[2] = 2;
  const auto cut = [](Bytes b, double part) {
    b.resize(size_t(double(b.size()) * part));
    return b;
  };
  const struct {
    const char* file;
    Bytes bytes;
    const char* error;
    bool wholeFails;
  } cases[] = {
      {"runs.tga", cut(runs, 0.5), "ends before its last row", true},
      {"raw.tga", cut(raw, 0.7), "ends before its last row", true},
      {"map.tga", shortMap, "past the TGA's colour map of 100", false},
      {"cut.ppm", cut(ppm, 0.9), "claims 640x480 pixels, more than its", true},
      {"cut.pbm", cut(pbm, 0.999), "claims 640x480 pixels, more than its", true},
      {"cut.gif", cut(gif, 0.6), "", true},
      {"indices.gif", rastcore_giant::giantFile(Kind::gifInterlaced, 640, 480), "", false},
      {"colour-byte.tga", colourByte, "", false},
      {"past.gif", rastcore_giant::detail::gif(640, 480, 2), "past the GIF's colour table of 2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.file(c.file);
    writeBytes(path, c.bytes);
    std::string error;
    if (!*c.error && !c.wholeFails) {
      // (Files that are read: past.gif's own indices in a table of 4, a TGA our reader leaves.)
      EXPECT_EQ(readRgba(path, 0, false, 100, 0, &error).width, 100) << error;
      continue;
    }
    if (c.wholeFails) {
      EXPECT_EQ(readRgba(path, 0, false, 0, 0, &error).width, 0);
    }
    EXPECT_EQ(readRgba(path, 0, false, 100, 0, &error).width, 0);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    int32_t len = 0, w = 64, h = 64;
    EXPECT_EQ(c_read_thumbnail(path.c_str(), &len, &w, &h, 0, 0, 0), nullptr);
    EXPECT_NE(lastError().find(c.error), std::string::npos) << lastError();
  }
}

namespace {

struct YcbcrPage {
  int across, down;  // the sampling block
  int width, height, rowsPerStrip;
  uint16_t compression;
  uint16_t orientation = ORIENTATION_TOPLEFT;
};

// A TIFF page of YCbCr of `p`'s layout, its blocks' values a pattern that changes from each pixel
// to the next.
bool writeYcbcr(const std::string& path, const YcbcrPage& p) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(p.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(p.height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, p.across, p.down);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(p.rowsPerStrip));
  TIFFSetField(tif, TIFFTAG_ORIENTATION, p.orientation);
  float reference[6] = {16, 235, 128, 240, 128, 240};
  TIFFSetField(tif, TIFFTAG_REFERENCEBLACKWHITE, reference);
  const int blocks = (p.width + p.across - 1) / p.across;
  const int blockRows = (p.height + p.down - 1) / p.down, perStrip = p.rowsPerStrip / p.down;
  bool ok = true;
  for (int strip = 0; ok && strip * perStrip < blockRows; ++strip) {
    Bytes data;
    for (int by = strip * perStrip; by < std::min(blockRows, (strip + 1) * perStrip); ++by)
      for (int bx = 0; bx < blocks; ++bx) {
        for (int i = 0; i < p.across * p.down; ++i) {
          const int x = bx * p.across + i % p.across, y = by * p.down + i / p.across;
          data.push_back(uint8_t(20 + (x * 5 + y * 3 + (x * y) % 17) % 220));
        }
        data.push_back(uint8_t(60 + (bx * 7 + by * 11) % 140));
        data.push_back(uint8_t(200 - (bx * 13 + by * 3) % 150));
      }
    ok = TIFFWriteEncodedStrip(tif, uint32_t(strip), data.data(), tmsize_t(data.size())) >= 0;
  }
  TIFFClose(tif);
  return ok;
}

// The page as libtiff's RGBA interface makes it, upright as OpenImageIO asks it (RGB).
Image throughRgbaInterface(const std::string& path) {
  Image img;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return img;
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  std::vector<uint32_t> raster(size_t(w) * h);
  if (TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
    img = Image{int(w), int(h), 4, Bytes(raster.size() * 4)};
    for (size_t i = 0; i < raster.size(); ++i) {
      img.data[i * 4] = uint8_t(TIFFGetR(raster[i]));
      img.data[i * 4 + 1] = uint8_t(TIFFGetG(raster[i]));
      img.data[i * 4 + 2] = uint8_t(TIFFGetB(raster[i]));
      img.data[i * 4 + 3] = 255;
    }
  }
  TIFFClose(tif);
  return img;
}

}  // namespace

// A TIFF page of YCbCr not compressed as JPEG, read a row of blocks at a time, is the very picture
// libtiff's RGBA interface makes of it (which OpenImageIO reads it through, whole): every
// sampling, strips of one row of blocks to the whole page, widths that cut the last block short;
// and the pages that are left to OpenImageIO (a height that cuts the last row of blocks short,
// scanlines that do not hold whole blocks, a turned page) are read as before. Converted, it is the
// same picture. One cut short fails everywhere.
TEST(YcbcrTiff, IsThePictureOfLibtiffsRgbaInterface) {
  TempDir dir;
  const YcbcrPage pages[] = {
      {2, 2, 301, 200, 200, COMPRESSION_ADOBE_DEFLATE},  // one strip, the last block cut short
      {2, 2, 300, 200, 16, COMPRESSION_LZW},
      {2, 1, 300, 201, 7, COMPRESSION_NONE},
      {1, 1, 120, 90, 2, COMPRESSION_ADOBE_DEFLATE},
      {4, 2, 301, 100, 10, COMPRESSION_PACKBITS},
      {4, 1, 203, 50, 50, COMPRESSION_ADOBE_DEFLATE},
      {1, 2, 64, 40, 4, COMPRESSION_NONE},
      // Left to OpenImageIO.
      {2, 2, 300, 201, 202, COMPRESSION_ADOBE_DEFLATE},  // the last row of blocks cut short
      {4, 4, 297, 96, 96, COMPRESSION_NONE},             // a scanline of 75 blocks / 4 bytes
      {2, 2, 300, 200, 200, COMPRESSION_ADOBE_DEFLATE, ORIENTATION_BOTRIGHT},
  };
  for (const YcbcrPage& p : pages) {
    SCOPED_TRACE(std::to_string(p.across) + "x" + std::to_string(p.down) + " " +
                 std::to_string(p.width) + "x" + std::to_string(p.height) + ", " +
                 std::to_string(p.rowsPerStrip) + " rows a strip, compression " +
                 std::to_string(p.compression) + ", orientation " + std::to_string(p.orientation));
    const std::string path = dir.file("ycbcr.tif");
    ASSERT_TRUE(writeYcbcr(path, p));
    const Image expected = throughRgbaInterface(path);
    ASSERT_EQ(expected.width, p.width);
    const Image read = readRgba(path);
    ASSERT_EQ(read.width, p.width) << lastError();
    EXPECT_EQ(maxDiff(read, expected, 4), 0);
    ASSERT_TRUE(c_copy_image_to(path.c_str(), dir.file("copy.png").c_str(), nullptr, 0, nullptr,
                                nullptr))
        << lastError();
    EXPECT_EQ(maxDiff(readRgba(dir.file("copy.png")), expected, 4), 0);
  }

  // Cut short, it fails on every road, with libtiff's reason.
  const std::string cut = dir.file("cut.tif");
  Bytes bytes = rastcore_giant::giantFile(Kind::tiffYcbcr, 512, 512);
  bytes.resize(bytes.size() * 3 / 5);
  writeBytes(cut, bytes);
  std::string error;
  EXPECT_EQ(readRgba(cut, 0, false, 0, 0, &error).width, 0);
  EXPECT_NE(error.find("Read error"), std::string::npos) << error;
  EXPECT_EQ(readRgba(cut, 0, false, 100, 0, &error).width, 0);
  EXPECT_NE(error.find("Read error"), std::string::npos) << error;
  int32_t len = 0, w = 64, h = 64;
  EXPECT_EQ(c_read_thumbnail(cut.c_str(), &len, &w, &h, 0, 0, 0), nullptr);
  EXPECT_FALSE(c_copy_image_to(cut.c_str(), dir.file("cut.png").c_str(), nullptr, 0, nullptr, nullptr));
  EXPECT_NE(lastError().find("Read error"), std::string::npos) << lastError();
}

namespace {

// The PNG's bytes with the byte at `at` changed (its chunk's CRC then wrong) or cut at `at`.
Bytes damaged(Bytes png, size_t at, bool cut) {
  if (cut) png.resize(at);
  else png[at] ^= 0x5A;
  return png;
}

// Where the chunk of `type` starts (its length's first byte) in `png`, or 0.
size_t chunkAt(const Bytes& png, const char* type) {
  for (size_t at = 8; at + 12 <= png.size();) {
    const size_t length = size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 | size_t(png[at + 2]) << 8 | png[at + 3];
    if (memcmp(&png[at + 4], type, 4) == 0) return at;
    at += length + 12;
  }
  return 0;
}

}  // namespace

// An interlaced PNG shrunk from its first passes is still walked to its end: one cut short, cut
// before its end chunk, or with a byte of its image data changed after the passes read fails, as
// the whole decode fails, whether the thumbnail is made by the front or the rest of the library,
// from one pass or from five.
TEST(InterlacedPng, DamagedPastItsFirstPassesFailsAsTheWholeDecode) {
  TempDir dir;
  const Bytes png = interlacedPng(photo(800, 600, 3));
  const size_t idat = chunkAt(png, "IDAT"), iend = chunkAt(png, "IEND");
  ASSERT_GT(idat, 0u);
  ASSERT_GT(iend, idat);
  const struct {
    const char* name;
    size_t at;
    bool cut;
    const char* error;
  } cases[] = {
      {"cut in its last passes", idat + (iend - idat) * 3 / 4, true, "the file ends early"},
      {"cut before its end", iend, true, "the file ends early"},
      {"data changed in its last passes", idat + (iend - idat) * 3 / 4, false, "CRC error"},
  };
  const std::string whole = dir.file("whole.png");
  writeBytes(whole, png);
  for (int side : {40, 150}) EXPECT_EQ(readRgba(whole, 0, false, side, side).width, side) << lastError();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("damaged.png");
    writeBytes(path, damaged(png, c.at, c.cut));
    std::string error;
    EXPECT_EQ(readRgba(path, 0, false, 0, 0, &error).width, 0);
    // 1 pass, 5 passes (front); 3 passes (the rest, a fitted read).
    for (int side : {40, 150}) {
      int32_t len = 0, w = side, h = side;
      EXPECT_EQ(c_read_thumbnail(path.c_str(), &len, &w, &h, 0, 0, 0), nullptr) << side;
      EXPECT_NE(lastError().find(c.error), std::string::npos) << lastError();
    }
    EXPECT_EQ(readRgba(path, 0, false, 100, 0, &error).width, 0);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}
