// Large PNGs deflated in bands on several threads: each band of rows is compressed on its own,
// primed with the 32 KB of rows before it and ended on a byte boundary (a sync flush), so that the
// bands joined in order are one zlib stream, as a single deflater would make it but for where
// its blocks end. The chunks around the pixels come from OpenImageIO's writer (see write.cpp).
//
// At the quickest level the rows are told by their difference from the row above ("up", as cheap
// as a copy) and deflated as runs and Huffman codes only (Z_RLE): on a photo, whose noise leaves
// deflate's search for earlier strings next to nothing to find, that is several times as fast as
// zlib's own quickest level and smaller too. A band that shrinks a lot that way (flat colour,
// drawings, text) is deflated again with the search, which is quick on such rows, and the smaller
// kept. Other levels keep the rows unfiltered, as zlib's level asks.
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "rastcore/base/internal.h"

namespace rastcore {

namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kWindow = 32768;     // what deflate looks back over
constexpr size_t kBandBytes = 1 << 20;  // of filtered rows per band
// At the quickest level, a band deflated as runs to less than this part of its size is deflated
// again with deflate's search.
constexpr size_t kSearchBelow = 4;

uint32_t be32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void putBe32(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The file, chunk by chunk: every write is checked (FileWriter).
class Writer {
 public:
  explicit Writer(const TempFile& tmp) : file_(tmp) {}
  void raw(const void* bytes, size_t size) {
    if (size) file_.write(bytes, size);
  }
  // A chunk whose data is the pieces one after the other.
  void chunk(const char* type, std::initializer_list<std::pair<const void*, size_t>> pieces) {
    size_t size = 0;
    for (const auto& p : pieces) size += p.second;
    if (size > 0x7FFFFFFFu) fail("a PNG chunk is too large");
    unsigned char head[8];
    putBe32(head, uint32_t(size));
    memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    raw(head, 8);
    for (const auto& p : pieces) {
      crc = crc32_z(crc, static_cast<const Bytef*>(p.first), p.second);
      raw(p.first, p.second);
    }
    unsigned char tail[4];
    putBe32(tail, uint32_t(crc));
    raw(tail, 4);
  }
  void close() { file_.close(); }

 private:
  FileWriter file_;
};

// One band: its rows compressed, and the Adler-32 of its uncompressed bytes.
struct Band {
  std::vector<unsigned char> out;
  uLong adler = 1;
  size_t length = 0;  // uncompressed
  bool done = false;
};

}  // namespace

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

bool splitPngChunks(const std::vector<unsigned char>& png, PngChunks& chunks) {
  if (png.size() < 8 + 25 || memcmp(png.data(), kSignature, 8) != 0) return false;
  size_t at = 8;
  bool idat = false;
  while (at + 12 <= png.size()) {
    const uint32_t length = be32(&png[at]);
    if (length > png.size() - at - 12) return false;
    const char* type = reinterpret_cast<const char*>(&png[at + 4]);
    const auto whole = png.begin() + long(at);
    const auto end = whole + long(length) + 12;
    if (memcmp(type, "IHDR", 4) == 0) {
      if (length != 13) return false;
      chunks.header.assign(whole + 8, whole + 8 + 13);
    } else if (memcmp(type, "IDAT", 4) == 0) {
      idat = true;
    } else if (memcmp(type, "IEND", 4) == 0) {
      return idat && chunks.header.size() == 13;
    } else {
      (idat ? chunks.after : chunks.before).insert((idat ? chunks.after : chunks.before).end(),
                                                   whole, end);
    }
    at += size_t(length) + 12;
  }
  return false;
}

void writePngInBands(const TempFile& tmp, const PngChunks& chunks, const unsigned char* px,
                     int width, int height, int channels, int level,
                     const std::function<bool()>& stop) {
  const size_t rowBytes = size_t(width) * size_t(channels);
  const size_t lineBytes = rowBytes + 1;  // the filter byte and the row
  const size_t rowsPerBand = std::max<size_t>(1, kBandBytes / lineBytes);
  const size_t bands = (size_t(height) + rowsPerBand - 1) / rowsPerBand;
  const bool quick = level == 1;
  // The filtered lines of rows [first, end) into `dst`: "up" when quick, else none.
  auto lines = [&](size_t first, size_t end, unsigned char* dst) {
    for (size_t y = first; y < end; ++y, dst += lineBytes) {
      const unsigned char* row = px + y * rowBytes;
      if (!quick || y == 0) {
        dst[0] = quick ? 2 : 0;  // "up" from the row above the picture, which is zeros
        memcpy(dst + 1, row, rowBytes);
        continue;
      }
      dst[0] = 2;
      const unsigned char* above = row - rowBytes;
      for (size_t x = 0; x < rowBytes; ++x) dst[x + 1] = uint8_t(row[x] - above[x]);
    }
  };
  // The lines `in` as deflate blocks with `strategy`, primed with the lines `before`.
  auto deflateBand = [&](const std::vector<unsigned char>& in,
                         const std::vector<unsigned char>& before, bool last, int strategy,
                         std::vector<unsigned char>& out) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) throw std::bad_alloc();
    std::unique_ptr<z_stream, int (*)(z_stream*)> owned(&z, deflateEnd);
    if (!before.empty()) {
      const size_t take = std::min(kWindow, before.size());
      deflateSetDictionary(&z, before.data() + before.size() - take, uInt(take));
    }
    // Room for all of it at once (the bound, and the flush's empty block), grown if ever short.
    out.resize(deflateBound(&z, uLong(in.size())) + 16);
    z.next_in = const_cast<unsigned char*>(in.data());
    z.avail_in = uInt(in.size());
    size_t made = 0;
    for (;;) {
      z.next_out = out.data() + made;
      z.avail_out = uInt(out.size() - made);
      const int ret = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
      made = out.size() - z.avail_out;
      if (ret == Z_STREAM_ERROR) fail("cannot compress the PNG pixels");
      if (last ? ret == Z_STREAM_END : z.avail_in == 0 && z.avail_out > 0) break;
      out.resize(out.size() * 2);
    }
    out.resize(made);
  };
  auto compress = [&](size_t b, Band& band) {
    const size_t first = b * rowsPerBand, end = std::min(size_t(height), first + rowsPerBand);
    std::vector<unsigned char> in((end - first) * lineBytes);
    lines(first, end, in.data());
    std::vector<unsigned char> before;
    if (first > 0) {
      const size_t back = std::min(first, (kWindow + lineBytes - 1) / lineBytes);
      before.resize(back * lineBytes);
      lines(first - back, first, before.data());
    }
    const bool last = end == size_t(height);
    deflateBand(in, before, last, quick ? Z_RLE : Z_DEFAULT_STRATEGY, band.out);
    if (quick && band.out.size() < in.size() / kSearchBelow) {
      std::vector<unsigned char> searched;
      deflateBand(in, before, last, Z_DEFAULT_STRATEGY, searched);
      if (searched.size() < band.out.size()) band.out.swap(searched);
    }
    band.adler = adler32_z(1, in.data(), in.size());
    band.length = in.size();
  };

  Writer file(tmp);
  file.raw(kSignature, 8);
  unsigned char header[13];
  memcpy(header, chunks.header.data(), 13);
  putBe32(header, uint32_t(width));
  putBe32(header + 4, uint32_t(height));
  file.chunk("IHDR", {{header, 13}});
  file.raw(chunks.before.data(), chunks.before.size());

  // Bands are taken in order by the workers and written in order by this thread, never more than
  // two per worker waiting, so that the memory is some bands', not the picture's.
  const int workers = int(std::min<size_t>(bands, size_t(std::min(usableCores(), 8))));
  std::vector<Band> slots(bands);
  std::mutex mutex;
  std::condition_variable changed;
  size_t next = 0, written = 0;
  bool failed = false;
  std::exception_ptr why;
  auto work = [&] {
    for (;;) {
      size_t b;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return failed || next >= bands || next < written + 2 * workers; });
        if (failed || next >= bands) return;
        b = next++;
      }
      Band band;
      std::exception_ptr error;
      try {
        compress(b, band);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (error) {
        if (!why) why = error;
        failed = true;
      } else {
        slots[b] = std::move(band);
        slots[b].done = true;
      }
      changed.notify_all();
    }
  };
  std::vector<std::thread> threads;
  if (workers > 1)
    for (int i = 0; i < workers; ++i) threads.emplace_back(work);
  auto join = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (written < bands) failed = true;
    }
    changed.notify_all();
    for (auto& t : threads) t.join();
    threads.clear();
  };
  try {
    // zlib's header for this level (as deflate itself writes it), then the bands.
    const unsigned char cmf = 0x78;
    const unsigned char flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned char zhead[2] = {cmf, uint8_t(flevel << 6)};
    zhead[1] = uint8_t(zhead[1] + 31 - (cmf * 256 + zhead[1]) % 31);
    uLong adler = 1;
    while (written < bands) {
      if (stop && stop()) fail("cancelled");
      Band band;
      {
        std::unique_lock<std::mutex> lock(mutex);
        // With a single band or core, this thread compresses them itself.
        if (threads.empty()) {
          lock.unlock();
          compress(next++, slots[written]);
          lock.lock();
        } else {
          changed.wait(lock, [&] { return failed || slots[written].done; });
          if (why) std::rethrow_exception(why);
          if (failed) fail("cannot compress the PNG pixels");
        }
        band = std::move(slots[written]);
        ++written;
      }
      changed.notify_all();
      adler = adler32_combine(adler, band.adler, z_off_t(band.length));
      const bool first = written == 1, last = written == bands;
      unsigned char trailer[4];
      putBe32(trailer, uint32_t(adler));
      file.chunk("IDAT", {{zhead, first ? 2 : 0},
                          {band.out.data(), band.out.size()},
                          {trailer, last ? 4 : 0}});
    }
  } catch (...) {
    join();
    throw;
  }
  join();
  file.raw(chunks.after.data(), chunks.after.size());
  file.chunk("IEND", {});
  file.close();
}

}  // namespace rastcore
