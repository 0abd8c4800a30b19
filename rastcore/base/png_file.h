// A PNG file read through libpng with our own error and warning handlers: a failure's text (with
// the warnings before it) is kept, nothing is printed. Pixels come as 8- or 16-bit gray,
// gray+alpha, RGB or RGBA (16-bit in native byte order), a row at a time.
#ifndef RASTCORE_PNG_FILE_H
#define RASTCORE_PNG_FILE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rastcore {

struct Pixels;

bool looksLikePng(const unsigned char* p, size_t n);

class PngFile {
 public:
  static constexpr const char* kXmpKey = "XML:com.adobe.xmp";

  struct Header {
    uint32_t width = 0, height = 0;
    int bitDepth = 0, channels = 0;
    int passes = 1;  // 7 when interlaced
    size_t rowBytes = 0;
    uint64_t inflatedBytes = 0;  // the file's rows as stored, filter bytes included
  };

  // The chunks before the pixels, as the file holds them.
  struct Metadata {
    double gamma = 0;  // gAMA's file gamma; 0 if none
    std::vector<unsigned char> iccProfile;
    std::vector<unsigned char> exif;  // eXIf's TIFF block
    // The text chunks in order, under the names the library gives them ("Description" and
    // "Comment" are "ImageDescription", "Author" is "Artist"); XMP is kXmpKey's.
    std::vector<std::pair<std::string, std::string>> texts;
    uint32_t xPerUnit = 0, yPerUnit = 0;  // pHYs; 0 if none
    bool perMetre = false;
  };

  // Receives the attributes the chunks before the pixels give, as the codec library names them,
  // in the order they are set (a later one of a name replaces the earlier): EXIF and XMP come
  // whole, at their places, for the caller to decode.
  struct AttributeSink {
    virtual ~AttributeSink() = default;
    virtual void text(const std::string& name, const std::string& value) = 0;
    virtual void number(const std::string& name, float value) = 0;
    virtual void bytes(const std::string& name, const std::vector<unsigned char>& value) = 0;
    virtual void exif(const std::vector<unsigned char>& tiff) = 0;
    virtual void xmp(const std::string& packet) = 0;
  };
  static void describe(const Metadata& m, AttributeSink& sink);

  PngFile();
  ~PngFile();
  PngFile(const PngFile&) = delete;
  PngFile& operator=(const PngFile&) = delete;

  // From the next open on, the Adler-32 of the image data is neither computed nor checked (a
  // read that stops before the data's end, as a region's does, never reaches it; a third of the
  // time of inflating a picture that compresses well). The chunks' CRCs still are.
  void skipDataChecksum() { skipAdler_ = true; }

  // Opens the file and reads its header; refuses layouts other than the above, pictures over
  // the pixel limit and headers claiming more rows than the file's data can inflate to. False
  // with error() set.
  bool open(const std::string& path);
  void close();
  bool isOpen() const;
  const Header& header() const;
  Metadata metadata() const;

  // Row y into `data` (header().rowBytes). A picture that is not interlaced is read as the file
  // holds it: rows asked for in order take no more memory than a row (a row before the last one
  // read starts over); an interlaced one is decoded whole at the first row asked for. The last
  // row also reads the chunks after the pixels. False with error() set.
  bool readRow(uint32_t y, void* data);
  // Every row into `data` (header().rowBytes each, top first), an interlaced picture decoded
  // straight into it rather than into a whole copy of its own; the chunks after the pixels are
  // read too. Rows read after this start over. False with error() set.
  bool readAll(void* data);
  // The picture averaged down by k x k blocks (k >= 2, the blocks resize() averages it by first)
  // as its rows are read, as 8-bit samples (16-bit ones made 8-bit as OpenImageIO makes them):
  // the memory taken is the result's and a few rows', not the picture's. An interlaced picture
  // is read from its first Adam7 passes alone, as many as the blocks need for one pixel of the
  // file's each way at least (1 for k >= 8, 3 for k >= 4, 5 for k >= 2): each block is then the
  // average of the pixels those passes hold in it, a sample of the block rather than all of it.
  // Its later passes are not decoded, but the file is walked to its end: one that ends early, or
  // whose image data is damaged, fails as the whole decode does. `leftOver` (a
  // LeftOver) says which rows and columns the blocks leave out. False with error().
  template <typename LeftOver>
  bool readShrunk(int k, Pixels& out, LeftOver leftOver) {
    return readShrunk(k, out, leftOver.left, leftOver.top);
  }
  bool readShrunk(int k, Pixels& out) { return readShrunk(k, out, false, false); }

  // The picture at every step-th row and column (step 2, 4 or 8) of an interlaced one, from the
  // first Adam7 passes, those that hold these pixels (5, 3 or 1), each read through a reader of
  // its own as far as it has rows before `end`: rows 0, step, 2 * step, ... before `end`, each the
  // pixels of its columns from fromX to toX that are multiples of the step, as 8-bit samples
  // (16-bit ones made 8-bit as OpenImageIO makes them), given in order to `row`. The memory of a
  // row a pass, never the picture's. The file is not walked to its end. False with error().
  bool readSampled(int step, uint32_t end, uint32_t fromX, uint32_t toX,
                   const std::function<void(uint32_t y, const unsigned char* row)>& row);
  // The rectangle x, y, w x h of an interlaced picture as 8-bit samples (as readSampled makes
  // them) into `out`, its passes read once, one after the other, each as far as it has rows in
  // the rectangle (the rows of a pass past it are decoded to reach the next pass): the memory of
  // the rectangle and a row. False with error().
  bool readRectangle(uint32_t x, uint32_t y, uint32_t w, uint32_t h, Pixels& out);

  const std::string& error() const { return error_; }

 private:
  struct State;
  bool start();
  bool failed(const char* what);
  bool streamRow(uint32_t y, void* data);
  bool decode();
  // For readShrunk: opens the file for its rows as each pass stores them (not deinterlaced) and
  // reads up to the first row of `pass`.
  bool openPass(const std::string& path, int pass);
  bool nextPassRow(void* data);
  bool checkChunks();
  bool readShrunk(int k, Pixels& out, bool leftOverLeft, bool leftOverTop);

  std::string path_;
  std::string error_;
  std::unique_ptr<State> state_;
  Header header_;
  bool byPass_ = false;  // rows as each pass stores them
  bool skipAdler_ = false;
};

}  // namespace rastcore

#endif
