// Writes onto a full disk (a small tmpfs): each fails with its reason, leaves no temporary file,
// keeps the file it would have replaced, and the process goes on.
#include <dirent.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "helpers.h"
#include "tests/rastcore/small_fs.h"

using namespace rctest;
using pel::test::SmallFileSystem;

namespace {

// Noise compresses poorly: every format writes about as much as its pixels.
Image noise(int w, int h, int channels, uint32_t seed = 1) {
  Image img{w, h, channels, Bytes(size_t(w) * h * channels)};
  for (auto& b : img.data) {
    seed = seed * 1664525u + 1013904223u;
    b = uint8_t(seed >> 24);
  }
  return img;
}

// A TIFF of `pages` pages of noise through libtiff itself (uncompressed RGB strips).
void writeTiffPages(const std::string& path, int pages, int w, int h) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  for (int p = 0; p < pages; ++p) {
    const Image img = noise(w, h, 3, uint32_t(p + 7));
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(w));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(h));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(h));
    ASSERT_GE(TIFFWriteEncodedStrip(tif, 0, const_cast<unsigned char*>(img.data.data()),
                                    tmsize_t(img.data.size())),
              0);
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
  }
  TIFFClose(tif);
}

// What a failed write must leave: its reason, the folder as it was, the old file's bytes.
class Aftermath {
 public:
  explicit Aftermath(const std::string& folder) : folder_(folder) {
    for (const auto& name : listing())
      files_[name] = name == "filler" ? Bytes() : readBytes(folder_ + "/" + name);
  }
  void expectUnchanged(const std::string& what) const {
    EXPECT_NE(lastError().find("no space left in " + folder_), std::string::npos)
        << what << ": " << lastError();
    std::vector<std::string> before;
    for (const auto& [name, bytes] : files_) before.push_back(name);
    EXPECT_EQ(listing(), before) << what << ": a file was left or removed";
    for (const auto& [name, bytes] : files_) {
      if (name == "filler") continue;
      EXPECT_TRUE(readBytes(folder_ + "/" + name) == bytes) << what << ": " << name;
    }
  }

 private:
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder_.c_str())) {
      while (const dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string folder_;
  std::map<std::string, Bytes> files_;
};

}  // namespace

// Every format the library writes, from pixels and by conversion, onto a disk with a page of
// room: the write fails with "no space left in" the folder, nothing is left, the old file of
// that name keeps its bytes. The JPEG writer once ended the process, others reported success
// over a cut-off file.
TEST(FullDisk, EveryFormatFailsWithTheReasonAndKeepsTheOldFile) {
  SmallFileSystem fs(4 << 20);
  if (!fs.inside()) {
    if (!fs.skipped().empty()) GTEST_SKIP() << fs.skipped();
    return;
  }
  const std::string folder = fs.folder();
  TempDir elsewhere;
  const Image rgb = noise(160, 160, 3), gray = noise(160, 160, 1);
  const std::string png = elsewhere.file("noise.png"), big = elsewhere.file("big.png"),
                    pages = elsewhere.file("pages.tif");
  save(png, rgb);
  save(big, noise(640, 640, 3));  // over a megabyte of pixels: deflated in bands
  writeTiffPages(pages, 3, 160, 160);
  const Bytes old = {'o', 'l', 'd'};
  const struct {
    const char* ext;
    int channels;
  } formats[] = {{"jpg", 3}, {"png", 3}, {"gif", 3}, {"bmp", 3},  {"tif", 3}, {"webp", 3},
                 {"exr", 3}, {"dpx", 3}, {"fits", 3}, {"hdr", 3}, {"ico", 3}, {"jp2", 3},
                 {"ppm", 3}, {"sgi", 3}, {"tga", 3},  {"heic", 3}, {"avif", 3}, {"rla", 3},
                 {"iff", 3}, {"zfile", 1}};
  for (const auto& f : formats) writeBytes(folder + "/old." + f.ext, old);
  fs.fill(4096);
  Aftermath after(folder);

  for (const auto& f : formats) {
    const std::string target = folder + "/old." + f.ext;
    const Image& img = f.channels == 1 ? gray : rgb;
    EXPECT_FALSE(c_output_image(target.c_str(), specOf(img).c_str(), img.data.data(),
                                int32_t(img.data.size()), nullptr))
        << f.ext;
    after.expectUnchanged(std::string("output .") + f.ext);
  }
  const struct {
    std::string src;
    const char* ext;
  } conversions[] = {{png, "jpg"}, {png, "png"}, {big, "png"}, {png, "webp"}, {png, "tif"},
                     {pages, "tif"}, {pages, "gif"}};
  for (const auto& c : conversions) {
    const std::string target = folder + "/old." + c.ext;
    EXPECT_FALSE(c_copy_image_to(c.src.c_str(), target.c_str(), nullptr, 0, nullptr, nullptr))
        << c.src << " to ." << c.ext;
    after.expectUnchanged(c.src + " to ." + c.ext);
  }
}

// The other writes: pages through a handle, an indexed PNG, orientation and transforms (a JPEG
// changed in place included), and an encode whose temporary file lies on the full disk.
TEST(FullDisk, HandlesTurnsAndEncodesFailWithTheReason) {
  SmallFileSystem fs(4 << 20);
  if (!fs.inside()) {
    if (!fs.skipped().empty()) GTEST_SKIP() << fs.skipped();
    return;
  }
  const std::string folder = fs.folder();
  TempDir elsewhere;
  const Image rgb = noise(160, 160, 3);
  const std::string spec = specOf(rgb);
  const std::string jpeg = folder + "/photo.jpg", png = elsewhere.file("noise.png");
  save(jpeg, rgb);
  save(png, rgb);
  fs.fill(4096);
  Aftermath after(folder);

  for (const char* ext : {"tif", "gif"}) {
    const std::string target = folder + "/pages." + ext;
    const char* specs[] = {spec.c_str(), spec.c_str()};
    void* h = c_open_image_forwrite(target.c_str(), 2, specs, 2);
    if (!h) {
      after.expectUnchanged(std::string("open .") + ext);
      continue;
    }
    bool ok = true;
    for (int i = 0; i < 2 && ok; ++i)
      ok = c_write_image_subimage(h, i, spec.c_str(), rgb.data.data(), int32_t(rgb.data.size()));
    ok = c_close_image_forwrite(h) && ok;
    EXPECT_FALSE(ok) << ext;
    after.expectUnchanged(std::string("pages .") + ext);
  }

  Bytes palette(256 * 3), indices(size_t(rgb.width) * rgb.height);
  for (size_t i = 0; i < palette.size(); ++i) palette[i] = uint8_t(i);
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = rgb.data[i];
  EXPECT_FALSE(c_write_indexed_png_file((folder + "/indexed.png").c_str(), rgb.width, rgb.height,
                                        256, palette.data(), int32_t(palette.size()),
                                        indices.data(), int32_t(indices.size())));
  after.expectUnchanged("indexed PNG");
  EXPECT_FALSE(c_modify_jpeg_orientation(jpeg.c_str(), 6));
  after.expectUnchanged("JPEG turned in place");
  EXPECT_FALSE(c_modify_orientation(jpeg.c_str(), (folder + "/turned.jpg").c_str(), 6));
  after.expectUnchanged("JPEG turned into another");
  EXPECT_FALSE(c_transform(png.c_str(), (folder + "/turned.png").c_str(), 1));
  after.expectUnchanged("PNG turned");

  const char* tmpdir = getenv("TMPDIR");
  const std::string keep = tmpdir ? tmpdir : "";
  setenv("TMPDIR", folder.c_str(), 1);
  int32_t length = -1;
  unsigned char* encoded =
      c_encode_image("bmp", spec.c_str(), rgb.data.data(), int32_t(rgb.data.size()), &length);
  if (tmpdir) setenv("TMPDIR", keep.c_str(), 1);
  else unsetenv("TMPDIR");
  EXPECT_EQ(encoded, nullptr);
  c_free_resource(encoded);
  after.expectUnchanged("encode");
}
