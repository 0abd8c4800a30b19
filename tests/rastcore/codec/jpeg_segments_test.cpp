// The one walk over a JPEG's header segments: where each walk ends and what it hands on, over
// headers written byte by byte.
#include "rastcore/base/jpeg_segments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rastcore::JpegSegment;
using rastcore::JpegWalk;
using Bytes = std::vector<unsigned char>;

// A segment of `marker` with `payload` bytes of payload.
Bytes segment(unsigned marker, size_t payload) {
  Bytes b{0xFF, static_cast<unsigned char>(marker), static_cast<unsigned char>((payload + 2) >> 8),
          static_cast<unsigned char>(payload + 2)};
  b.resize(b.size() + payload, 0x11);
  return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all{0xFF, 0xD8};
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(JpegSegments, AWalkEndsWhereItsHeaderDoesAndHandsOnEverySegmentWhole) {
  const Bytes sos{0xFF, 0xDA, 0x00, 0x08};
  struct Case {
    const char* name;
    Bytes bytes;
    bool plainOnly;
    JpegWalk::How how;
    size_t at;                      // where the walk ended
    std::vector<unsigned> markers;  // the segments handed on
  };
  const Case cases[] = {
      {"APP0, a table and a frame before the scan", join({segment(0xE0, 14), segment(0xDB, 65), segment(0xC0, 11), sos}),
       false, JpegWalk::scan, 2 + 18 + 69 + 15, {0xE0, 0xDB, 0xC0}},
      {"fill bytes before a marker", join({Bytes{0xFF, 0xFF}, segment(0xC2, 11), sos}), false, JpegWalk::scan,
       4 + 15, {0xC2}},
      {"a restart marker passed over", join({Bytes{0xFF, 0xD3}, segment(0xC0, 11), sos}), false, JpegWalk::scan,
       4 + 15, {0xC0}},
      {"a restart marker where only plain headers are taken", join({Bytes{0xFF, 0xD3}, segment(0xC0, 11)}), true,
       JpegWalk::damaged, 2, {}},
      {"a second start of image", join({segment(0xE1, 20), Bytes{0xFF, 0xD8}}), false, JpegWalk::damaged, 2 + 24,
       {0xE1}},
      {"an end of image before any scan", join({Bytes{0xFF, 0xD9}}), false, JpegWalk::damaged, 2, {}},
      {"no marker where one belongs", join({segment(0xE0, 4), Bytes{0x00, 0xC0}}), false, JpegWalk::damaged, 10,
       {0xE0}},
      {"a length under two", join({Bytes{0xFF, 0xE0, 0x00, 0x01, 0, 0}}), false, JpegWalk::damaged, 2, {}},
      {"the bytes end between segments", join({segment(0xE0, 4)}), false, JpegWalk::ended, 10, {0xE0}},
      {"the bytes end in a marker's length", join({Bytes{0xFF, 0xC0, 0x00}}), false, JpegWalk::ended, 2, {}},
      {"a segment past the bytes", [] {
         Bytes b = join({segment(0xE1, 100)});
         b.resize(b.size() - 1);
         return b;
       }(),
       false, JpegWalk::cut, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned> seen;
    const JpegWalk walk = rastcore::walkJpegBytes(
        c.bytes.data(), c.bytes.size(),
        [&](const JpegSegment& s) {
          EXPECT_LE(s.end(), c.bytes.size());
          seen.push_back(s.marker);
          return true;
        },
        c.plainOnly);
    EXPECT_EQ(walk.how, c.how);
    EXPECT_EQ(walk.at, c.at);
    EXPECT_EQ(seen, c.markers);
  }
}

// Bytes read as the walk needs them: each segment is there whole when it is handed on, and no
// more is asked for than the walk reaches; a caller stops it at the segment it wanted.
TEST(JpegSegments, AWalkAsksForTheBytesItReachesAndStopsWhereTheCallerSays) {
  const Bytes file = join({segment(0xE1, 60000), segment(0xE2, 3000), segment(0xC0, 11), segment(0xDB, 65)});
  Bytes read;
  size_t most = 0;
  auto have = [&](size_t n) {
    most = std::max(most, n);
    if (n > file.size()) return false;
    if (read.size() < n) read.assign(file.begin(), file.begin() + long(n));
    return true;
  };
  read.assign(file.begin(), file.begin() + 2);
  const JpegWalk walk = rastcore::walkJpegHeader(read, have, [&](const JpegSegment& s) {
    EXPECT_EQ(Bytes(read.begin() + long(s.at), read.begin() + long(s.end())),
              Bytes(file.begin() + long(s.at), file.begin() + long(s.end())));
    return !s.frame();
  });
  EXPECT_EQ(walk.how, JpegWalk::stopped);
  EXPECT_EQ(walk.at, 2u + 60004 + 3004);
  EXPECT_EQ(most, walk.at + 2 + 13);
}

}  // namespace
