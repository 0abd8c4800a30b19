// The segments of a JPEG's header, walked from after its start (SOI) to its first scan (SOS): the
// one walk behind everything the library reads there without a decoder (a JPEG's facts, the
// front's description of one, its EXIF orientation read and written, the check of the size its
// frame claims).
#ifndef RASTCORE_JPEG_SEGMENTS_H
#define RASTCORE_JPEG_SEGMENTS_H

#include <cstddef>

namespace rastcore {

// A segment: its marker (0xC0 to 0xFE), where it starts (its 0xFF) and its length field, which
// counts itself: its payload is the length - 2 bytes from at + 4.
struct JpegSegment {
  unsigned marker = 0;
  size_t at = 0;
  size_t length = 0;
  size_t payload() const { return at + 4; }
  size_t payloadSize() const { return length - 2; }
  size_t end() const { return at + 2 + length; }
  // SOF0 to SOF15: not DHT, JPG or DAC, which share their range.
  bool frame() const {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
  }
};

// How a walk ended, and where: `at` is where its last marker starts (the SOS's for `scan`).
struct JpegWalk {
  enum How {
    scan,     // at the first scan
    stopped,  // the caller stopped it
    damaged,  // no marker where one belongs, a length under 2, an end or a second start of image
    ended,    // the bytes ended where a marker belongs
    cut,      // a segment runs past the bytes
  } how;
  size_t at;
};

// `bytes` holds the file from its start (a vector, or a pointer); `have(n)` says whether its first
// n bytes are there (and may read more of the file into `bytes` first). `each(segment)` is called
// for each segment, its bytes all there, and returns whether the walk goes on. Fill bytes are
// passed over; so are the markers without a segment (TEM, RST0 to RST7) unless `plainOnly`, which
// ends the walk there as damaged.
template <typename Bytes, typename Have, typename Each>
JpegWalk walkJpegHeader(const Bytes& bytes, Have&& have, Each&& each, bool plainOnly = false) {
  for (size_t at = 2;;) {
    if (!have(at + 2)) return {JpegWalk::ended, at};
    if (bytes[at] != 0xFF) return {JpegWalk::damaged, at};
    const unsigned marker = bytes[at + 1];
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      if (plainOnly) return {JpegWalk::damaged, at};
      at += 2;
      continue;
    }
    if (marker == 0xDA) return {JpegWalk::scan, at};
    if (marker == 0xD8 || marker == 0xD9) return {JpegWalk::damaged, at};
    if (!have(at + 4)) return {JpegWalk::ended, at};
    const JpegSegment s{marker, at, size_t(bytes[at + 2]) << 8 | bytes[at + 3]};
    if (s.length < 2) return {JpegWalk::damaged, at};
    if (!have(s.end())) return {JpegWalk::cut, at};
    if (!each(s)) return {JpegWalk::stopped, at};
    at = s.end();
  }
}

// The same over the first `n` bytes of a file, all read.
template <typename Each>
JpegWalk walkJpegBytes(const unsigned char* bytes, size_t n, Each&& each, bool plainOnly = false) {
  return walkJpegHeader(
      bytes, [n](size_t need) { return need <= n; }, each, plainOnly);
}

}  // namespace rastcore

#endif
