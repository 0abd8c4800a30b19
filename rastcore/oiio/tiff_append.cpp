// Multi-page TIFF files written in time growing with their number of pages.
//
// The TIFF writer adds a page by opening the file again and linking the new page's directory to
// the last one, which it finds by walking the chain of directories from the one the header names:
// appending page n cost n reads, a file of 50,000 pages hours. Between pages the header is made
// to name the last directory, so the walk is one step; the chain itself is never touched, and
// once the last page is written the header names the first directory again.
//
// EXIF is the first page's alone: the writer stores a later page's EXIF by rewriting the first
// directory, over the first page's own, which also makes the header name the first directory
// again, so that every page appended after it walked the whole chain.
#include <OpenImageIO/tiffutils.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "rastcore/oiio/oiio_util.h"

namespace rastcore {

TiffAppender::TiffAppender(const OutputTarget& target) : target_(target), path_(target.name()) {}

TiffAppender::~TiffAppender() {
  if (fd_ >= 0) ::close(fd_);
}

bool TiffAppender::readAt(void* buf, size_t size, uint64_t offset) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n =
        ::pread(fd_, static_cast<unsigned char*>(buf) + got, size - got, off_t(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

uint64_t TiffAppender::number(const unsigned char* p, size_t n) const {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(p[bigEndian_ ? n - 1 - i : i]) << (8 * i);
  return v;
}

bool TiffAppender::readHeader(uint64_t& first) {
  if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  unsigned char h[16];
  if (fd_ < 0 || !readAt(h, 8, 0)) return false;
  bigEndian_ = h[0] == 'M';
  if (memcmp(h, bigEndian_ ? "MM" : "II", 2) != 0) return false;
  const uint64_t version = number(h + 2, 2);
  if (version != 42 && version != 43) return false;
  big_ = version == 43;
  if (big_ && !readAt(h + 8, 8, 8)) return false;
  first = big_ ? number(h + 8, 8) : number(h + 4, 4);
  return true;
}

int TiffAppender::writeHeader(uint64_t dir) {
  const size_t n = big_ ? 8 : 4;
  unsigned char p[8];
  for (size_t i = 0; i < n; ++i) p[bigEndian_ ? n - 1 - i : i] = uint8_t(dir >> (8 * i));
  return writeAt(fd_, p, n, big_ ? 8 : 4);
}

namespace {

// Whether the TIFF writer stores the attribute `name` (of value `value`) in an EXIF or GPS
// directory: a name of those tables that is no tag of the page's own, or the colour space sRGB,
// which it writes as EXIF's.
bool storedAsExif(const std::string& name, const OIIO::ParamValue& value) {
  if (OIIO::Strutil::iequals(name, "oiio:ColorSpace"))
    return value.type() == OIIO::TypeDesc::STRING && OIIO::Strutil::iequals(value.get_string(), "sRGB");
  return (OIIO::tag_lookup("Exif", name) || OIIO::tag_lookup("GPS", name)) &&
         !OIIO::tag_lookup("TIFF", name);
}

}  // namespace

void TiffAppender::beforeAppend(OIIO::ImageSpec& spec) {
  std::vector<std::string> exif;
  for (const OIIO::ParamValue& p : spec.extra_attribs)
    if (storedAsExif(p.name().string(), p)) exif.push_back(p.name().string());
  for (const std::string& name : exif) spec.erase_attribute(name);
  uint64_t named = 0;
  if (broken_ || !readHeader(named) || named == 0) {
    broken_ = true;
    return;
  }
  // The writer rewrites the header when it moves the first directory: what it names then is
  // the first directory.
  if (named != shortcut_) first_ = named;
  // From the directory named to the end of the chain: a step or two.
  const uint64_t countBytes = big_ ? 8 : 2, entryBytes = big_ ? 20 : 12, linkBytes = big_ ? 8 : 4;
  uint64_t dir = named, last = 0;
  std::unordered_set<uint64_t> seen;
  unsigned char b[8];
  while (dir != 0 && seen.insert(dir).second) {
    if (!readAt(b, countBytes, dir)) break;
    const uint64_t entries = number(b, countBytes);
    if (entries == 0 || entries > 65535 || !readAt(b, linkBytes, dir + countBytes + entries * entryBytes))
      break;
    last = dir;
    dir = number(b, linkBytes);
  }
  if (dir != 0 || last == 0 || writeHeader(last) != 0) {
    // Not a chain this understands: the header names the first directory and the writer walks.
    broken_ = true;
    if (first_) writeHeader(first_);
    return;
  }
  shortcut_ = last;
}

void TiffAppender::finish() {
  uint64_t named = 0;
  if (first_ == 0 || !readHeader(named)) return;
  if (named != shortcut_) first_ = named;
  if (named == first_) return;
  if (int err = writeHeader(first_)) target_.tmp().failed(err);
}

}  // namespace rastcore
