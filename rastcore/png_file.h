// A PNG file read through libpng with our own error and warning handlers: a failure's text (with
// the warnings before it) is kept, nothing is printed. Pixels come as 8- or 16-bit gray,
// gray+alpha, RGB or RGBA (16-bit in native byte order), a row at a time.
#ifndef RASTCORE_PNG_FILE_H
#define RASTCORE_PNG_FILE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rastcore {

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

  const std::string& error() const { return error_; }

 private:
  struct State;
  bool start();
  bool failed(const char* what);
  bool streamRow(uint32_t y, void* data);
  bool decode();

  std::string path_;
  std::string error_;
  std::unique_ptr<State> state_;
  Header header_;
};

}  // namespace rastcore

#endif
