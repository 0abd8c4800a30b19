// Sizes that file headers claim, checked against the file before a reader trusts them. Some
// readers allocate (and clear) whatever a header claims before reading a byte of pixels: a
// damaged header made them take gigabytes and minutes, or abort.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rastcore/base/internal.h"
#include "rastcore/oiio/facts.h"
#include "rastcore/oiio/oiio_util.h"

namespace rastcore {

namespace {

uint32_t u32(const unsigned char* p, bool bigEndian) {
  return bigEndian ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                   : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// DPX: the generic, industry and user header sections must lie inside the file.
void checkDpx(const std::string& path, const std::vector<unsigned char>& head, uint64_t size) {
  if (head.size() < 36) return;
  const bool be = memcmp(head.data(), "SDPX", 4) == 0;
  const uint64_t offset = u32(&head[4], be), generic = u32(&head[24], be),
                 industry = u32(&head[28], be), user = u32(&head[32], be);
  if (offset > size || user > size || generic + industry + user > size)
    fail("cannot read %s: the DPX header claims more data than the file holds", path.c_str());
}

// OpenEXR: every header attribute's size must fit in what is left of the file; the headers
// (several in a multi-part file) end with an empty name. Read as far as the headers go, a window
// of the file at a time, never the pixels nor an attribute's value (a file of 400 MB was read
// whole to check its headers: 16 s for its info).
void checkExr(const std::string& path, uint64_t size) {
  auto damaged = [&] {
    fail("cannot read %s: the OpenEXR header is damaged or claims more data than the file holds",
         path.c_str());
  };
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // the reader reports it
  std::vector<unsigned char> window;
  uint64_t windowAt = 0;
  // The byte at `i`, or -1 past the file's end.
  auto at = [&](uint64_t i) -> int {
    if (i >= size) return -1;
    if (i < windowAt || i >= windowAt + window.size()) {
      window.resize(size_t(std::min<uint64_t>(size - i, 1 << 16)));
      const ssize_t got = pread(fd, window.data(), window.size(), off_t(i));
      window.resize(size_t(std::max<ssize_t>(got, 0)));
      windowAt = i;
      if (window.empty()) return -1;
    }
    return window[size_t(i - windowAt)];
  };
  try {
    if (at(5) < 0) damaged();
    const bool multipart = at(5) & 0x10;
    uint64_t pos = 8;
    // A name or a type: at most 255 bytes, then a 0.
    auto readName = [&](std::string& out) {
      out.clear();
      for (int c; (c = at(pos++)) != 0;) {
        if (c < 0 || out.size() >= 255) damaged();
        out += char(c);
      }
    };
    for (int part = 0;; ++part) {
      bool any = false;
      for (;;) {
        std::string name, type;
        readName(name);
        if (name.empty()) break;
        any = true;
        readName(type);
        uint32_t n = 0;
        for (int b = 0; b < 4; ++b) {
          const int c = at(pos++);
          if (c < 0) damaged();
          n |= uint32_t(c) << (8 * b);
        }
        if (int32_t(n) < 0 || n > size - pos) damaged();
        pos += n;
      }
      if (!multipart || !any) break;
      if (at(pos) == 0) break;  // the empty header after the last part
    }
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
}

// JPEG: the frame size must fit in the coded data that follows the headers, read from the first
// megabyte.
void checkJpeg(int fd, uint64_t size) {
  std::vector<unsigned char> head(size_t(std::min<uint64_t>(size, 1 << 20)));
  const ssize_t got = pread(fd, head.data(), head.size(), 0);
  if (got > 0) checkJpegClaim(head.data(), size_t(got), size);
}

uint64_t u64(const unsigned char* p, bool bigEndian) {
  const uint64_t a = u32(p, bigEndian), b = u32(p + 4, bigEndian);
  return bigEndian ? a << 32 | b : b << 32 | a;
}

// TIFF: the page's strips or tiles must be as many as its size asks for, and their bytes enough to
// decode to its pixels at the best ratio of its compression (left unchecked for compressions
// without a known one). The reader otherwise decodes missing strips as empty rows, a page at a
// time, whatever its claimed size.
void checkTiffPage(int fd, const std::string& path, uint64_t dir, uint64_t size) {
  unsigned char head[16] = {};
  if (pread(fd, head, sizeof head, 0) != ssize_t(sizeof head)) return;
  const bool be = head[0] == 'M';
  const bool big = (be ? head[2] << 8 | head[3] : head[3] << 8 | head[2]) == 43;
  const uint64_t countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12;
  unsigned char b[20];
  if (pread(fd, b, countBytes, off_t(dir)) != ssize_t(countBytes)) return;
  const uint64_t entries = big ? u64(b, be) : uint64_t(be ? b[0] << 8 | b[1] : b[1] << 8 | b[0]);
  if (entries == 0 || entries > 4096) return;
  std::vector<unsigned char> ifd(size_t(entries * entryBytes));
  if (pread(fd, ifd.data(), ifd.size(), off_t(dir + countBytes)) != ssize_t(ifd.size())) return;
  auto u16 = [&](const unsigned char* p) { return uint32_t(be ? p[0] << 8 | p[1] : p[1] << 8 | p[0]); };
  struct Field {
    uint32_t type = 0;
    uint64_t count = 0;
    const unsigned char* value = nullptr;  // inline value or offset
  };
  auto find = [&](uint32_t tag) {
    Field f;
    for (uint64_t i = 0; i < entries; ++i) {
      const unsigned char* e = &ifd[size_t(i * entryBytes)];
      if (u16(e) != tag) continue;
      f.type = u16(e + 2);
      f.count = big ? u64(e + 4, be) : u32(e + 4, be);
      f.value = e + (big ? 12 : 8);
    }
    return f;
  };
  // The first value of a SHORT or LONG (or LONG8) field; `fallback` without it.
  auto first = [&](uint32_t tag, uint64_t fallback) -> uint64_t {
    Field f = find(tag);
    if (!f.value || f.count == 0) return fallback;
    const uint64_t each = f.type == 3 ? 2 : f.type == 4 ? 4 : 8;
    unsigned char away[8];
    if (f.count * each > (big ? 8u : 4u)) {  // the values lie elsewhere: the first of them
      const uint64_t at = big ? u64(f.value, be) : u32(f.value, be);
      if (each > 8 || pread(fd, away, each, off_t(at)) != ssize_t(each)) return fallback;
      f.value = away;
    }
    if (f.type == 3) return u16(f.value);
    if (f.type == 4) return u32(f.value, be);
    if (f.type == 16) return big ? u64(f.value, be) : fallback;
    return fallback;
  };
  const uint64_t w = first(256, 0), h = first(257, 0), spp = std::max<uint64_t>(1, first(277, 1));
  const uint64_t bps = std::max<uint64_t>(1, first(258, 1)), compression = first(259, 1);
  const bool planar = first(284, 1) == 2;
  if (w == 0 || h == 0) return;  // the reader says what is wrong
  const uint64_t tw = first(322, 0), th = first(323, 0);
  const bool tiled = tw > 0 && th > 0;
  const uint64_t rps = std::min(h, std::max<uint64_t>(1, first(278, h)));
  const uint64_t chunks = (tiled ? ((w + tw - 1) / tw) * ((h + th - 1) / th) : (h + rps - 1) / rps) *
                          (planar ? spp : 1);
  const Field counts = find(tiled ? 325 : 279);
  auto refuse = [&]() {
    fail("cannot read %s: the TIFF header claims %llux%llu pixels, more than its %llu bytes can "
         "hold",
         path.c_str(), (unsigned long long)w, (unsigned long long)h, (unsigned long long)size);
  };
  if (!counts.value) return;
  if (counts.count < chunks) refuse();
  // The bytes of the chunks, as many as the file holds.
  const size_t valueBytes = counts.type == 3 ? 2 : counts.type == 16 ? 8 : 4;
  if (counts.type != 3 && counts.type != 4 && counts.type != 16) return;
  uint64_t total = 0;
  const uint64_t n = std::min<uint64_t>(counts.count, chunks);
  std::vector<unsigned char> values;
  const unsigned char* v = counts.value;
  if (n * valueBytes > (big ? 8u : 4u)) {
    const uint64_t at = big ? u64(counts.value, be) : u32(counts.value, be);
    if (at + n * valueBytes > size) refuse();
    values.resize(size_t(n * valueBytes));
    if (pread(fd, values.data(), values.size(), off_t(at)) != ssize_t(values.size())) return;
    v = values.data();
  }
  for (uint64_t i = 0; i < n; ++i) {
    const unsigned char* p = v + i * valueBytes;
    total += valueBytes == 2 ? u16(p) : valueBytes == 8 ? u64(p, be) : u32(p, be);
  }
  total = std::min(total, size);
  // The most bytes of pixels a byte of each compression decodes to.
  uint64_t ratio = 0;
  switch (compression) {
    case 1: ratio = 1; break;            // none
    case 32773: ratio = 64; break;       // PackBits: 128 bytes from a run of 2
    case 5: ratio = 4096; break;         // LZW: a 9- to 12-bit code gives at most 4096 bytes
    case 8: case 32946: ratio = 1032; break;  // Deflate
  }
  if (ratio == 0) return;
  long double raw = (long double)w * h * spp * bps / 8.0L;
  // YCbCr keeps its two colour samples once for each block of subsampled pixels (2x2 when the
  // page does not say).
  if (first(262, 0) == 6 && spp == 3) {
    uint64_t across = 2, down = 2;
    const Field sub = find(530);
    if (sub.value && sub.type == 3 && sub.count >= 2) {
      across = u16(sub.value);
      down = u16(sub.value + 2);
    }
    const auto valid = [](uint64_t n) { return n == 1 || n == 2 || n == 4; };
    if (valid(across) && valid(down))
      raw = ((long double)w * h +
             2.0L * (long double)((w + across - 1) / across) * ((h + down - 1) / down)) *
            bps / 8.0L;
  }
  if (raw > (long double)total * ratio + 4096.0L * chunks) refuse();
}

}  // namespace

void checkTiff(const std::string& path, uint64_t dir, uint64_t size) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  unsigned char head[16] = {};
  try {
    if (pread(fd, head, sizeof head, 0) == ssize_t(sizeof head)) {
      const bool be = head[0] == 'M';
      const int version = be ? head[2] << 8 | head[3] : head[3] << 8 | head[2];
      if (dir == 0) dir = version == 43 ? u64(head + 8, be) : version == 42 ? u32(head + 4, be) : 0;
      if (dir != 0 && (version == 42 || version == 43)) checkTiffPage(fd, path, dir, size);
    }
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
}

void checkClaimedSizes(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // the reader reports it
  struct stat st {};
  std::vector<unsigned char> head(64);
  ssize_t got = fstat(fd, &st) == 0 ? read(fd, head.data(), head.size()) : -1;
  const uint64_t size = uint64_t(st.st_size);
  if (got > 0 && looksLikeJpeg(head.data(), size_t(got))) {
    try {
      checkJpeg(fd, size);
    } catch (...) {
      close(fd);
      throw;
    }
  }
  close(fd);
  if (got <= 0) return;
  head.resize(size_t(got));
  if (head.size() >= 6 && (memcmp(head.data(), "GIF87a", 6) == 0 ||
                           memcmp(head.data(), "GIF89a", 6) == 0)) {
    // GIF: the reader makes a canvas of the screen's size before the first frame, and decodes
    // each frame into as many pixels as its descriptor claims, however few bytes of LZW data
    // follow; a file damaged before its first frame it answers with a blank canvas. The walk of
    // the facts refuses those (facts.h).
    HeaderFacts facts;
    readHeaderFacts(path, -1, facts);
  } else if (head.size() >= 4 &&
           (memcmp(head.data(), "SDPX", 4) == 0 || memcmp(head.data(), "XPDS", 4) == 0))
    checkDpx(path, head, size);
  else if (head.size() >= 4 && head[0] == 0x76 && head[1] == 0x2f && head[2] == 0x31 &&
           head[3] == 0x01)
    checkExr(path, size);
  else if (head.size() >= 16 && (memcmp(head.data(), "II", 2) == 0 || memcmp(head.data(), "MM", 2) == 0))
    checkTiff(path, 0, size);
}

}  // namespace rastcore
