// pelmora-codec-worker: one worker process of the codec library. The front (librastcore.so, in
// the program) starts it with a socket on descriptor 3 and sends it one call at a time; it runs
// the call through librastcore-oiio.so (OpenImageIO and the libraries under it, loaded here and
// never in the program) and sends back the result. Whatever those libraries do (a crash, an
// abort, memory without end, a loop without end) ends only this process: the front sees it, fails
// the call with the reason and starts another worker for the next.
//
// It ends when its socket closes (the front let it go) or when the program is gone.
#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rastcore/base/internal.h"
#include "rastcore/rastcore_api.h"
#include "rastcore/wire/calls.h"
#include "rastcore/worker/sandbox.h"
#include "rastcore/wire/wire.h"

using namespace rastcore;
using namespace rastcore::wire;

namespace {

#define WORKER_EXPORTS(X)        \
  X(c_set_max_imagesize)         \
  X(c_get_lasterror)             \
  X(c_free_resource)             \
  X(c_get_image_info)            \
  X(c_read_thumbnail)            \
  X(c_read_image_rgba)           \
  X(c_read_image_region)         \
  X(c_check_format_supports)     \
  X(c_output_image)              \
  X(c_encode_image)              \
  X(c_open_image_forwrite)       \
  X(c_write_image_subimage)      \
  X(c_close_image_forwrite)      \
  X(c_copy_image_to)             \
  X(c_write_indexed_png_file)    \
  X(c_get_image_count)           \
  X(c_transform)                 \
  X(c_modify_orientation)        \
  X(c_modify_jpeg_orientation)

struct Library {
#define WORKER_MEMBER(name) decltype(&::name) name = nullptr;
  WORKER_EXPORTS(WORKER_MEMBER)
#undef WORKER_MEMBER
};

Library g_lib;

std::string ownFolder() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  const std::string p = path;
  const size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

bool loadLibrary() {
  const std::string path = ownFolder() + "/librastcore-oiio.so";
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    fprintf(stderr, "pelmora-codec-worker: %s\n", why ? why : path.c_str());
    return false;
  }
  // The region read is the one export a library built before it lacks.
#define WORKER_LOOK_UP(name)                                                          \
  g_lib.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));             \
  if (!g_lib.name && strcmp(#name, "c_read_image_region") != 0) {                     \
    fprintf(stderr, "pelmora-codec-worker: librastcore-oiio.so has no %s\n", #name);  \
    return false;                                                                     \
  }
  WORKER_EXPORTS(WORKER_LOOK_UP)
#undef WORKER_LOOK_UP
  return true;
}

// A buffer of the caller's, carried as the message's next descriptor and mapped here.
class Given {
 public:
  Given(const std::vector<int>& fds, size_t& next, int64_t length) {
    if (length < 0) return;  // null
    if (next >= fds.size()) fail("the codec worker's message lacks a buffer");
    size_ = size_t(length);
    data_ = mapMemoryFile(fds[next++], size_);
    if (!data_) fail("the codec worker cannot map a buffer");
  }
  ~Given() {
    if (data_) munmap(data_, size_ ? size_ : 1);
  }
  Given(const Given&) = delete;
  Given& operator=(const Given&) = delete;
  const unsigned char* bytes() const { return static_cast<const unsigned char*>(data_); }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// A text argument: null or its characters.
struct Text {
  std::string value;
  bool null = false;
  explicit Text(Reader& r) : value(r.text(&null)) {}
  const char* get() const { return null ? nullptr : value.c_str(); }
};

// What a call made: the reply's fields and the buffer the library handed out.
struct Made {
  Reply reply;
  void* buffer = nullptr;
  size_t size = 0;
};

// An output pointer: given or null, and its value in and out.
struct Out {
  int32_t value = 0;
  bool given = false;
  explicit Out(Reader& r) : value(0), given(r.flag()) { value = r.i32(); }
  int32_t* get() { return given ? &value : nullptr; }
};

// Asks the front whether the conversion is to stop; a front that does not answer stops it.
bool askFront(const char*) {
  std::string answer;
  std::vector<int> fds;
  if (!send(kWorkerSocket, kAskQuit, {}) || !receive(kWorkerSocket, answer, fds)) return true;
  closeAll(fds);
  return answer != "0";
}

void run(Op op, Reader& r, const std::vector<int>& fds, Made& m) {
  size_t next = 0;
  switch (op) {
    case Op::Info: {
      Text path(r);
      const int32_t subimage = r.i32(), miplevel = r.i32();
      Out length(r);
      m.buffer = g_lib.c_get_image_info(path.get(), length.get(), subimage, miplevel);
      m.size = m.buffer && length.value > 0 ? size_t(length.value) : 0;
      m.reply.outs[0] = length.value;
      return;
    }
    case Op::Thumbnail: {
      Text path(r);
      Out length(r), width(r), height(r);
      const int32_t option = r.i32(), subimage = r.i32(), level = r.i32();
      m.buffer = g_lib.c_read_thumbnail(path.get(), length.get(), width.get(), height.get(), option,
                                        subimage, level);
      m.size = m.buffer && length.value > 0 ? size_t(length.value) : 0;
      m.reply.outs[0] = length.value;
      m.reply.outs[1] = width.value;
      m.reply.outs[2] = height.value;
      return;
    }
    case Op::Rgba: {
      Text path(r);
      Out length(r);
      const int32_t subimage = r.i32(), miplevel = r.i32(), width = r.i32(), height = r.i32();
      const bool fix = r.flag();
      m.buffer = g_lib.c_read_image_rgba(path.get(), length.get(), subimage, miplevel, width,
                                         height, fix);
      m.size = m.buffer && length.value > 0 ? size_t(length.value) : 0;
      m.reply.outs[0] = length.value;
      return;
    }
    case Op::Region: {
      Text path(r);
      Out length(r);
      const int32_t subimage = r.i32(), left = r.i32(), top = r.i32(), width = r.i32(),
                    height = r.i32();
      Out outWidth(r), outHeight(r);
      const bool fix = r.flag();
      if (!g_lib.c_read_image_region) fail("this codec library has no region read");
      m.buffer = g_lib.c_read_image_region(path.get(), length.get(), subimage, left, top, width,
                                           height, outWidth.get(), outHeight.get(), fix);
      m.size = m.buffer && length.value > 0 ? size_t(length.value) : 0;
      m.reply.outs[0] = length.value;
      m.reply.outs[1] = outWidth.value;
      m.reply.outs[2] = outHeight.value;
      return;
    }
    case Op::Supports: {
      Text path(r), features(r);
      const bool reading = r.flag();
      char* text = g_lib.c_check_format_supports(path.get(), features.get(), reading);
      m.buffer = text;
      m.size = text ? strlen(text) + 1 : 0;
      return;
    }
    case Op::Output: {
      Text path(r), spec(r);
      const int32_t length = r.i32();
      Given data(fds, next, int64_t(r.u64()));
      Text config(r);
      m.reply.value = g_lib.c_output_image(path.get(), spec.get(), data.bytes(), length, config.get());
      return;
    }
    case Op::Encode: {
      Text extension(r), spec(r);
      const int32_t length = r.i32();
      Given data(fds, next, int64_t(r.u64()));
      Out outLength(r);
      m.buffer = g_lib.c_encode_image(extension.get(), spec.get(), data.bytes(), length,
                                      outLength.get());
      m.size = m.buffer && outLength.value > 0 ? size_t(outLength.value) : 0;
      m.reply.outs[0] = outLength.value;
      return;
    }
    case Op::Open: {
      Text path(r);
      const int32_t subimages = r.i32(), specCount = r.i32();
      const bool hasSpecs = r.flag();
      std::vector<Text> texts;
      std::vector<const char*> specs;
      for (int32_t i = 0; hasSpecs && i < specCount; ++i) texts.emplace_back(r);
      for (const Text& t : texts) specs.push_back(t.get());
      m.reply.value = reinterpret_cast<uintptr_t>(g_lib.c_open_image_forwrite(
          path.get(), subimages, hasSpecs ? specs.data() : nullptr, specCount));
      return;
    }
    case Op::WriteSubimage: {
      void* handle = reinterpret_cast<void*>(uintptr_t(r.u64()));
      const int32_t subimage = r.i32();
      Text spec(r);
      const int32_t length = r.i32();
      Given data(fds, next, int64_t(r.u64()));
      m.reply.value = g_lib.c_write_image_subimage(handle, subimage, spec.get(), data.bytes(), length);
      return;
    }
    case Op::Close:
      m.reply.value = g_lib.c_close_image_forwrite(reinterpret_cast<void*>(uintptr_t(r.u64())));
      return;
    case Op::Copy: {
      Text src(r), dst(r), config(r);
      const uint64_t configLength = r.u64();
      const bool asks = r.flag();
      // The caller's check is the front's: asked through the socket where the library asks.
      m.reply.value = g_lib.c_copy_image_to(src.get(), dst.get(), config.get(),
                                            config.null ? 0 : configLength,
                                            asks ? &askFront : nullptr, nullptr);
      return;
    }
    case Op::IndexedPng: {
      Text dst(r);
      const int32_t width = r.i32(), height = r.i32(), colors = r.i32();
      const int32_t paletteLength = r.i32();
      Given palette(fds, next, int64_t(r.u64()));
      const int32_t pixelLength = r.i32();
      Given pixels(fds, next, int64_t(r.u64()));
      m.reply.value = g_lib.c_write_indexed_png_file(dst.get(), width, height, colors,
                                                     palette.bytes(), paletteLength,
                                                     pixels.bytes(), pixelLength);
      return;
    }
    case Op::Count: {
      Text path(r);
      m.reply.value = uint32_t(g_lib.c_get_image_count(path.get()));
      return;
    }
    case Op::Transform: {
      Text src(r), dst(r);
      m.reply.value = g_lib.c_transform(src.get(), dst.get(), r.i32());
      return;
    }
    case Op::ModifyOrientation: {
      Text src(r), dst(r);
      m.reply.value = g_lib.c_modify_orientation(src.get(), dst.get(), r.i32());
      return;
    }
    case Op::ModifyJpegOrientation: {
      Text path(r);
      m.reply.value = g_lib.c_modify_jpeg_orientation(path.get(), r.i32());
      return;
    }
  }
  fail("the codec worker does not know call %u", unsigned(op));
}

// Answers one request; false once the socket is gone.
bool serve(int socket, int64_t& pixelLimit) {
  std::string message;
  std::vector<int> fds;
  if (!receive(socket, message, fds)) return false;
  Made made;
  int bufferFd = -1;
  try {
    Reader r(message);
    const Op op = Op(r.u32());
    const int64_t limit = int64_t(r.u64());
    const std::string temporary = r.text();
    if (temporary != tempFolder()) setenv("TMPDIR", temporary.c_str(), 1);
    if (limit != pixelLimit && limit > 0 && limit <= INT32_MAX) {
      g_lib.c_set_max_imagesize(int32_t(limit));
      pixelLimit = limit;
    }
    run(op, r, fds, made);
    const char* error = g_lib.c_get_lasterror();
    made.reply.error = error ? error : "";
    if (made.buffer) {
      bufferFd = memoryFileWith(made.buffer, made.size);
      g_lib.c_free_resource(made.buffer);
      made.buffer = nullptr;
      if (bufferFd < 0) fail("the codec worker cannot hand over its result: %s", strerror(errno));
      made.reply.hasBuffer = true;
      made.reply.bufferSize = made.size;
    }
  } catch (const std::exception& e) {
    if (made.buffer) g_lib.c_free_resource(made.buffer);
    made = Made{};
    made.reply.error = e.what();
  }
  closeAll(fds);
  Writer w;
  w.text(made.reply.error.c_str());
  w.u64(made.reply.value);
  w.flag(made.reply.hasBuffer);
  w.u64(made.reply.bufferSize);
  for (int32_t out : made.reply.outs) w.i32(out);
  std::vector<int> sent;
  if (bufferFd >= 0) sent.push_back(bufferFd);
  const bool ok = send(socket, w.data(), sent);
  closeAll(sent);
  // What the call took goes back to the system before the next, so that the front measures the
  // next call from what this process holds at rest.
  malloc_trim(0);
  return ok;
}

// Ends this process once `parent` is gone, whatever it is doing.
void endWith(pid_t parent) {
  std::thread([parent] {
    while (getppid() == parent) sleep(1);
    _exit(0);
  }).detach();
}

// A worker: ready, then one call after another until its socket closes.
[[noreturn]] void beWorker() {
  if (const char* why = enterSandbox()) fprintf(stderr, "pelmora-codec-worker: %s\n", why);
  // Ready: the front measures what this process holds at rest from now on.
  malloc_trim(0);
  if (!send(kWorkerSocket, "ready", {})) _exit(0);
  int64_t pixelLimit = 0;
  while (serve(kWorkerSocket, pixelLimit)) {
  }
  // The front let this worker go: nothing to flush, nothing to free.
  _exit(0);
}

// The first process: the libraries loaded once, then a worker forked for each the front asks for
// ("fork", with the new worker's socket; answered with its process id), and a worker's end
// reported ("wait", with its process id; answered with its wait status). A fork takes a
// millisecond where loading the libraries takes a second, and the workers share their pages.
[[noreturn]] void beSpawner() {
  const pid_t self = getpid();
  for (;;) {
    std::string message;
    std::vector<int> fds;
    if (!receive(kWorkerSocket, message, fds)) _exit(0);
    std::string answer = "-1";
    if (message == "fork" && fds.size() == 1) {
      const pid_t pid = fork();
      if (pid == 0) {
        // The spawner's end (it ends with the program's) is the worker's at once.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != self) _exit(0);
        if (dup2(fds[0], kWorkerSocket) < 0) _exit(3);
        close(fds[0]);
        beWorker();
      }
      answer = std::to_string(pid);
    } else if (message.rfind("wait ", 0) == 0) {
      const pid_t pid = pid_t(atol(message.c_str() + 5));
      int status = 0;
      pid_t got;
      do got = waitpid(pid, &status, 0);
      while (got < 0 && errno == EINTR);
      answer = got == pid ? std::to_string(status) : "-1";
    }
    closeAll(fds);
    if (!send(kWorkerSocket, answer, {})) _exit(0);
  }
}

}  // namespace

int main() {
  // The program ending ends the spawner too, and the spawner's end its workers.
  endWith(getppid());
  if (!loadLibrary()) return 2;
  if (!send(kWorkerSocket, "ready", {})) _exit(0);
  beSpawner();
}
