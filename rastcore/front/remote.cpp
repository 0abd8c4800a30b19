// The exports the front passes on, each made a call in a worker process (workers.h) from its
// description (wire/calls.h), and each answer checked against it before the program sees any of
// it. The worker is a stranger: a file may have taken over the library in it. So:
// - it is granted the files of its call and no other: the front opens the file a call reads (one
//   the caller's process may not read is refused here), and makes the temporary file of the one it
//   writes, beside the target (TempFile); once the worker says it wrote it, the front renames it
//   into place, and removes it otherwise;
// - every number of its answer is checked against what the call asked (a length against the
//   buffer, a region against the rectangle asked), its buffer must be a memory file sealed against
//   change, and its reason is bounded and made plain text; a worker whose answer cannot be is
//   ended, and the call fails with the reason.
#include "rastcore/front/remote.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <type_traits>

#include "rastcore/base/internal.h"
#include "rastcore/front/workers.h"

namespace rastcore::front {

namespace {

using wire::Arg;
using wire::Op;
using wire::Result;
using wire::Shape;

// One argument of a call as the caller gave it.
struct Value {
  int64_t number = 0;
  const void* pointer = nullptr;
  rastcore_quit_fn quit = nullptr;
  const char* text() const { return static_cast<const char*>(pointer); }
};

template <typename T>
Value valueOf(T v) {
  Value x;
  if constexpr (std::is_same_v<T, rastcore_quit_fn>) {
    x.quit = v;
  } else if constexpr (std::is_pointer_v<T>) {
    x.pointer = reinterpret_cast<const void*>(v);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    x.number = int64_t(v);  // (read back as the same bits)
  } else {
    x.number = int64_t(v);
  }
  return x;
}

// Checks that the description and the export's C types agree.
template <typename T>
constexpr bool fits(Arg a) {
  switch (a) {
    case Arg::Source: case Arg::Target: case Arg::Rewritten: case Arg::Text: case Arg::Config:
    case Arg::QuitArgument:
      return std::is_same_v<T, const char*>;
    case Arg::Int: case Arg::Length: case Arg::Count:
      return std::is_same_v<T, int32_t>;
    case Arg::Flag:
      return std::is_same_v<T, bool>;
    case Arg::Out:
      return std::is_same_v<T, int32_t*>;
    case Arg::Pixels: case Arg::Palette: case Arg::Indices:
      return std::is_same_v<T, const unsigned char*>;
    case Arg::Texts:
      return std::is_same_v<T, const char**>;
    case Arg::Handle:
      return std::is_same_v<T, void*>;
    case Arg::ConfigLength:
      return std::is_same_v<T, uint64_t>;
    case Arg::Quit:
      return std::is_same_v<T, rastcore_quit_fn>;
  }
  return false;
}
template <Op op, typename R, typename... A, size_t... I>
constexpr bool shapeFits(std::index_sequence<I...>) {
  constexpr const Shape& s = wire::shapeOf(op);
  if (s.count != int(sizeof...(A))) return false;
  bool ok = (fits<A>(s.args[I]) && ...);
  switch (s.result) {
    case Result::Flag: return ok && std::is_same_v<R, bool>;
    case Result::Number: return ok && std::is_same_v<R, int32_t>;
    case Result::Handle: return ok && std::is_same_v<R, void*>;
    case Result::Text: case Result::NulText: return ok && std::is_same_v<R, char*>;
    default: return ok && std::is_same_v<R, unsigned char*>;
  }
}

// The bytes of the pixels a writer's spec describes (none where it does not parse: the library
// then refuses the spec before it reads anything).
uint64_t specBytes(const char* spec) {
  if (!spec) return 0;
  const nlohmann::json j = nlohmann::json::parse(spec, nullptr, false);
  if (!j.is_object()) return 0;
  auto number = [&](const char* key, int64_t fallback) -> int64_t {
    return j.contains(key) && j[key].is_number_integer() ? j[key].get<int64_t>() : fallback;
  };
  const int64_t w = number("width", 0), h = number("height", 0), n = number("nchannels", 0);
  if (w <= 0 || h <= 0 || n <= 0 || w > INT32_MAX || h > INT32_MAX || n > 64) return 0;
  const std::string format =
      j.contains("format") && j["format"].is_string() ? j["format"].get<std::string>() : "uint8";
  const uint64_t value = format == "float" ? 4 : format == "uint16" || format == "half" ? 2 : 1;
  return uint64_t(w) * uint64_t(h) * uint64_t(n) * value;
}

// The most of a buffer argument the call reads: the front copies no more of the caller's buffer
// (a length the library refuses is refused there before anything is read).
uint64_t usableBytes(Arg kind, size_t at, const Value* v, const Shape& s) {
  switch (kind) {
    case Arg::Pixels:
      for (size_t i = at; i-- > 0;)
        if (s.args[i] == Arg::Text) return specBytes(v[i].text());
      return 0;
    case Arg::Palette: {  // 3 or 4 bytes a colour; any other length is refused unread
      const int64_t colors = v[3].number, length = v[at + 1].number;
      return colors >= 1 && colors <= 256 && (length == colors * 3 || length == colors * 4)
                 ? uint64_t(length)
                 : 0;
    }
    case Arg::Indices:
      return v[1].number > 0 && v[2].number > 0 ? uint64_t(v[1].number) * uint64_t(v[2].number) : 0;
    default:
      return 0;
  }
}

// A write handle as the caller holds it: the worker kept for it, the worker's own handle and the
// temporary file it writes.
struct Handle {
  KeptWorker worker;
  uint64_t remote = 0;
  std::string what;
  std::unique_ptr<TempFile> output;
};

// The handles given out and not closed: any other pointer is refused, never followed.
std::mutex g_handlesLock;
std::set<Handle*>& handles() {
  static auto* all = new std::set<Handle*>();
  return *all;
}

Handle* handleOf(const void* handle) {
  std::lock_guard<std::mutex> lock(g_handlesLock);
  auto it = handles().find(static_cast<Handle*>(const_cast<void*>(handle)));
  if (it == handles().end()) fail("unknown write handle");
  return *it;
}

// The handle taken out of the list: it is the caller's to close, once.
std::unique_ptr<Handle> takeHandle(const void* handle) {
  std::lock_guard<std::mutex> lock(g_handlesLock);
  auto it = handles().find(static_cast<Handle*>(const_cast<void*>(handle)));
  if (it == handles().end()) fail("unknown write handle");
  std::unique_ptr<Handle> taken(*it);
  handles().erase(it);
  return taken;
}

// A descriptor to grant a worker for the file `fd` is open on: one that reaches the file and can
// do nothing with it (O_PATH; the worker opens the file by its name, as far as the grant lets it).
int pathDescriptor(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int p = ::open(self.c_str(), O_PATH | O_CLOEXEC);
  return p >= 0 ? p : fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// The files of a call: each granted as a descriptor, and what it writes.
struct Files {
  wire::Writer grants;
  uint32_t count = 0;
  std::vector<int> fds;
  std::unique_ptr<TempFile> output;
  Files() = default;
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;
  ~Files() { wire::closeAll(fds); }

  void add(wire::Grant kind, const std::string& path, int fd) {
    grants.u32(uint32_t(kind));
    grants.text(path.c_str());
    fds.push_back(fd);
    ++count;
  }

  // The file a call reads. One the caller's process may not read is refused with the system's
  // reason (a worker reads nothing for it that it could not read itself); one that is not a
  // regular file (a folder, a pipe, a device) is refused without being read. A path that names no
  // file is passed on ungranted: the library says what is wrong, as it always has.
  void source(const char* path) {
    if (!path || !*path) return;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      if (errno == EACCES || errno == EPERM) fail("cannot open %s: %s", path, strerror(errno));
      return;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      fail("not a regular file: %s", path);
    }
    const int granted = pathDescriptor(fd);
    ::close(fd);
    if (granted < 0) fail("cannot open %s: %s", path, strerror(errno));
    add(wire::Grant::Read, path, granted);
  }

  // The file a call writes: its temporary file, made here beside the target as the library makes
  // it, and renamed over the target once the worker has written it.
  void target(std::unique_ptr<TempFile> tmp) {
    const int granted = pathDescriptor(tmp->descriptor());
    if (granted < 0) fail("cannot write %s: %s", tmp->target().c_str(), strerror(errno));
    add(wire::Grant::Write, tmp->path(), granted);
    output = std::move(tmp);
  }
};

// The part of the library a call runs, for reasons: the reader of the file it reads, or the
// writer of the file it writes.
std::string whatOf(const Shape& s, const Value* v, const Handle* handle) {
  if (handle) return handle->what;
  if (s.op == Op::Supports) return partFor(v[0].text(), v[2].number == 0);
  if (s.scratch) {
    const char* ext = v[0].text();
    return partFor((std::string("x.") + (ext && *ext == '.' ? ext + 1 : ext ? ext : "")).c_str(),
                   true);
  }
  for (int i = 0; i < s.count; ++i)
    if (s.args[i] == Arg::Source || s.args[i] == Arg::Rewritten) return partFor(v[i].text(), false);
  for (int i = 0; i < s.count; ++i)
    if (s.args[i] == Arg::Target) return partFor(v[i].text(), true);
  return partFor(nullptr, false);
}

// The scratch file of c_encode_image among the temporary files, named by the extension asked
// (which the library checks the same way first).
std::unique_ptr<TempFile> scratchFor(const char* extension) {
  requireText(extension, "the file type");
  std::string ext = extension;
  if (size_t dot = ext.find_last_of('.'); dot != std::string::npos) ext = ext.substr(dot + 1);
  if (ext.empty() || ext.find('/') != std::string::npos) fail("invalid file type '%s'", extension);
  return std::make_unique<TempFile>(tempFolder() + "/rastcore-encode." + ext, tempFolder());
}

// A reason a worker gave, as the program may show it: bounded, and plain text.
std::string plainReason(std::string reason) {
  if (reason.size() > wire::kMostReason) {
    size_t keep = wire::kMostReason;
    while (keep > 0 && (static_cast<unsigned char>(reason[keep]) & 0xC0) == 0x80) --keep;
    reason.resize(keep);
    reason += "...";
  }
  for (char& c : reason)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) c = ' ';
  return reason;
}

// A worker's answer, as it came.
struct Reply {
  std::string error;
  uint64_t value = 0;
  bool hasBuffer = false;
  uint64_t bufferSize = 0;
  int32_t outs[3] = {0, 0, 0};
};

// What is wrong with an answer to the call `s` with the arguments `v`; "" when nothing is.
std::string wrongIn(const Shape& s, const Value* v, const Reply& r, size_t fds) {
  int outAt[3] = {-1, -1, -1};
  int outs = 0;
  for (int i = 0; i < s.count; ++i)
    if (s.args[i] == Arg::Out && outs < 3) outAt[outs++] = i;
  for (int k = outs; k < 3; ++k)
    if (r.outs[k] != 0) return "a number it was not asked for";
  const bool buffered = s.result == Result::Text || s.result == Result::NulText ||
                        s.result == Result::Encoded || s.result == Result::Rgba ||
                        s.result == Result::Region;
  if (!buffered) {
    if (r.hasBuffer || fds) return "a buffer it was not asked for";
    switch (s.result) {
      case Result::Flag:
        if (r.value > 1) return "a flag of " + std::to_string(r.value);
        break;
      case Result::Number:
        if (r.value > uint64_t(INT32_MAX)) return "a count of " + std::to_string(r.value);
        break;
      default:
        break;
    }
    return "";
  }
  if (r.value != 0) return "a number it was not asked for";
  if (r.hasBuffer != (fds == 1)) return "a buffer it does not carry";
  const int64_t length = outAt[0] >= 0 ? r.outs[0] : -1;
  if (!r.hasBuffer) {
    if (length > 0) return "the length of a buffer it does not carry";
    return "";
  }
  const uint64_t size = r.bufferSize;
  if (size > uint64_t(INT32_MAX)) return "a buffer too large";
  switch (s.result) {
    case Result::NulText:
      if (size < 1 || size > wire::kMostSupportsText) return "a text of " + std::to_string(size) + " bytes";
      break;
    case Result::Text:
      if (size < 1 || size > wire::kMostInfoText || int64_t(size) != length)
        return "a text of another length than it says";
      break;
    case Result::Encoded: {
      if (size < 1 || int64_t(size) != length) return "a file of another length than it says";
      if (s.op == Op::Thumbnail) {
        // The size made, never larger than asked, nor than the library's pixel limit.
        const int32_t w = r.outs[1], h = r.outs[2];
        const int64_t askedW = v[2].pointer ? *static_cast<const int32_t*>(v[2].pointer) : 0;
        const int64_t askedH = v[3].pointer ? *static_cast<const int32_t*>(v[3].pointer) : 0;
        if (w < 1 || h < 1 || int64_t(w) * h > maxPixels() || (askedW > 0 && w > askedW) ||
            (askedH > 0 && h > askedH))
          return "a thumbnail of " + std::to_string(w) + "x" + std::to_string(h);
      }
      break;
    }
    case Result::Rgba: {
      if (size < 4 || size % 4 != 0 || int64_t(size) != length || int64_t(size / 4) > maxPixels())
        return "pixels of another length than it says";
      const int64_t w = v[4].number, h = v[5].number;
      if (w > 0 && h > 0 && int64_t(size) != w * h * 4)
        return "pixels of another size than asked";
      break;
    }
    case Result::Region: {
      const int64_t w = r.outs[1], h = r.outs[2];
      if (w < 1 || h < 1 || w > v[5].number || h > v[6].number || int64_t(size) != length ||
          int64_t(size) != w * h * 4)
        return "a region of " + std::to_string(w) + "x" + std::to_string(h) + " in " +
               std::to_string(size) + " bytes";
      break;
    }
    default:
      break;
  }
  return "";
}

template <typename R>
R resultOf(const Reply& r, void* buffer) {
  if constexpr (std::is_same_v<R, bool>) {
    return r.value != 0;
  } else if constexpr (std::is_same_v<R, int32_t>) {
    return int32_t(r.value);
  } else {
    return static_cast<R>(buffer);
  }
}

template <typename R>
R runCall(Op op, Value* v) {
  const Shape& s = wire::shapeOf(op);
  // A handle's worker, and the handle a call closes.
  Handle* handle = nullptr;
  std::unique_ptr<Handle> closing;
  for (int i = 0; i < s.count; ++i) {
    if (s.args[i] != Arg::Handle) continue;
    if (op == Op::Close) {
      // The handle goes whatever the worker answers: its worker and its file with it.
      closing = takeHandle(v[i].pointer);
      handle = closing.get();
    } else {
      handle = handleOf(v[i].pointer);
    }
  }
  std::unique_ptr<Handle> opening;
  if (s.result == Result::Handle) opening = std::make_unique<Handle>();

  Request request(whatOf(s, v, handle));
  Files files;
  wire::Writer args;
  std::vector<int> buffers;
  struct CloseBuffers {
    std::vector<int>& fds;
    ~CloseBuffers() { wire::closeAll(fds); }
  } closeBuffers{buffers};
  if (s.scratch) files.target(scratchFor(v[0].text()));
  for (int i = 0; i < s.count; ++i) {
    const Value& x = v[i];
    switch (s.args[i]) {
      case Arg::Source:
        files.source(x.text());
        args.text(x.text());
        break;
      case Arg::Target:
      case Arg::Rewritten:
        // (A target not named is the library's to refuse, as it always has.)
        if (s.args[i] == Arg::Rewritten) files.source(x.text());
        if (x.text() && *x.text()) files.target(std::make_unique<TempFile>(x.text()));
        args.text(x.text());
        break;
      case Arg::Text:
        args.text(x.text());
        break;
      case Arg::Int:
      case Arg::Length:
      case Arg::Count:
        args.i32(int32_t(x.number));
        break;
      case Arg::Flag:
        args.flag(x.number != 0);
        break;
      case Arg::Out:
        args.flag(x.pointer != nullptr);
        args.i32(x.pointer ? *static_cast<const int32_t*>(x.pointer) : 0);
        break;
      case Arg::Pixels:
      case Arg::Palette:
      case Arg::Indices: {
        // The caller's buffer, carried in a memory file as long as the caller says it is (-1:
        // null); only the bytes the call can use are copied, the rest of the file reads as zeros.
        const int64_t length = v[i + 1].number;
        if (!x.pointer || length < 0) {
          args.i64(-1);
          break;
        }
        const size_t copied =
            size_t(std::min<uint64_t>(uint64_t(length), usableBytes(s.args[i], size_t(i), v, s)));
        const int fd = wire::memoryFileWith(x.pointer, copied);
        if (fd < 0 || ftruncate(fd, off_t(length)) != 0) {
          if (fd >= 0) ::close(fd);
          fail("the codec library cannot hand pixels to its worker: %s", strerror(errno));
        }
        buffers.push_back(fd);
        args.i64(length);
        break;
      }
      case Arg::Texts: {
        const auto** texts = static_cast<const char**>(const_cast<void*>(x.pointer));
        const int32_t count = int32_t(v[i + 1].number);
        args.flag(texts != nullptr);
        const uint32_t n = texts && count > 0 ? uint32_t(std::min<int32_t>(count, int32_t(wire::kMostTexts))) : 0;
        args.u32(n);
        for (uint32_t k = 0; k < n; ++k) args.text(texts[k]);
        break;
      }
      case Arg::Handle:
        args.u64(handle->remote);
        break;
      case Arg::Config:
        if (x.pointer) args.bytes(x.pointer, size_t(uint64_t(v[i + 1].number)));
        else args.text(nullptr);
        break;
      case Arg::ConfigLength:
        args.u64(uint64_t(x.number));
        break;
      case Arg::Quit:
        args.flag(x.quit != nullptr);
        request.quit = x.quit;
        request.quitArgument = v[i + 1].text();
        break;
      case Arg::QuitArgument:
        break;
    }
  }
  if (handle && files.count) fail("internal error: a write handle's call takes no files");
  if (opening) opening->what = request.what;

  wire::Writer head(wire::Kind::Call, request.id);
  head.u32(uint32_t(op));
  head.u64(uint64_t(maxPixels()));
  // The folder of temporary files the caller's process has now, which the library names its
  // scratch files by.
  head.text(tempFolder().c_str());
  head.u32(files.count);
  request.message = head.data() + files.grants.data() + args.data();
  request.fds = std::move(files.fds);
  files.fds.clear();
  request.fds.insert(request.fds.end(), buffers.begin(), buffers.end());
  buffers.clear();

  Worker* bound = handle ? handle->worker.get() : opening ? opening->worker.get() : nullptr;
  Answer a = call(request, bound);

  Reply r;
  try {
    wire::Reader in(a.message);
    (void)wire::headOf(in);
    r.error = in.text();
    r.value = in.u64();
    r.hasBuffer = in.flag();
    r.bufferSize = in.u64();
    for (int32_t& out : r.outs) out = in.i32();
    if (!in.done()) fail("more than an answer");
  } catch (const std::exception& e) {
    refuseAnswer(request, bound, e.what());
  }
  if (std::string wrong = wrongIn(s, v, r, a.fds.size()); !wrong.empty())
    refuseAnswer(request, bound, wrong);
  void* buffer = nullptr;
  if (r.hasBuffer) {
    std::string why;
    buffer = mapAnswerBuffer(a.fds.front(), size_t(r.bufferSize), why);
    if (!buffer) refuseAnswer(request, bound, why);
    if (s.result == Result::NulText) {
      const char* text = static_cast<const char*>(buffer);
      if (text[r.bufferSize - 1] != '\0' || strlen(text) != r.bufferSize - 1) {
        releaseBuffer(buffer);
        refuseAnswer(request, bound, "a text that does not end where it says");
      }
    }
  }

  // The worker's last error is this thread's (a warning after a success).
  const std::string reason = plainReason(r.error);
  bool succeeded = s.result == Result::Flag || s.result == Result::Handle ? r.value != 0
                   : s.result == Result::Number                          ? r.value != 0
                                                                         : buffer != nullptr;
  // What the call wrote takes the target's place once the worker says it is written.
  if (files.output && s.result != Result::Handle) {
    if (succeeded && !s.scratch) files.output->commit();
  }
  if (op == Op::Close && closing && closing->output) {
    if (succeeded) closing->output->commit();
  }
  if (opening && r.value != 0) {
    opening->remote = r.value;
    opening->output = std::move(files.output);
  }
  if (reason.empty() && !succeeded && s.result != Result::Number)
    setLastError(request.what + " failed on this file");
  else if (reason.empty())
    clearLastError();
  else
    setLastError(reason);

  int k = 0;
  for (int i = 0; i < s.count && k < 3; ++i) {
    if (s.args[i] != Arg::Out) continue;
    if (auto* out = static_cast<int32_t*>(const_cast<void*>(v[i].pointer))) *out = r.outs[k];
    ++k;
  }
  if constexpr (std::is_same_v<R, void*>) {
    if (!opening || r.value == 0) return nullptr;
    Handle* h = opening.release();
    std::lock_guard<std::mutex> lock(g_handlesLock);
    handles().insert(h);
    return h;
  } else {
    return resultOf<R>(r, buffer);
  }
}

}  // namespace

template <Op op, typename R, typename... A>
R Remote<op, R(A...)>::call(A... a) {
  static_assert(shapeFits<op, R, A...>(std::index_sequence_for<A...>{}),
                "an export and its description in wire/calls.h disagree");
  Value v[wire::kMostArgs] = {valueOf(a)...};
  return runCall<R>(op, v);
}

// Each export's name in its description is the export's.
constexpr bool sameText(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

#define RASTCORE_INSTANTIATE(which, fn)                       \
  static_assert(sameText(wire::shapeOf(Op::which).name, #fn)); \
  template struct Remote<Op::which, decltype(::fn)>;
RASTCORE_CALLS(RASTCORE_INSTANTIATE)
#undef RASTCORE_INSTANTIATE

}  // namespace rastcore::front
