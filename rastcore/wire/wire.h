// What the codec library's front and its worker processes say to each other over a socket pair
// (SOCK_SEQPACKET, one message a packet): a request names an export and carries its arguments, a
// reply carries the export's result, its last error and the buffers it made. Pixels never travel
// in the packets: a buffer of any size goes as a memory file (memfd) whose descriptor travels with
// the message, mapped by the side that reads it. A message too long for one packet travels in a
// memory file too.
#ifndef RASTCORE_WORKER_WIRE_H
#define RASTCORE_WORKER_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rastcore::wire {

// The descriptor the worker finds its socket on.
constexpr int kWorkerSocket = 3;
// What a worker sends while a conversion runs, when the library asks whether to stop; the front
// answers "1" (stop) or "0".
constexpr const char* kAskQuit = "quit?";
// The worker's file name, beside the front.
constexpr const char* kWorkerName = "pelmora-codec-worker";

enum class Op : uint32_t {
  Info = 1,
  Thumbnail,
  Rgba,
  Supports,
  Output,
  Encode,
  Open,
  WriteSubimage,
  Close,
  Copy,
  IndexedPng,
  Count,
  Transform,
  ModifyOrientation,
  ModifyJpegOrientation,
  Region,
};

// Values written one after another; texts may be null.
class Writer {
 public:
  void u32(uint32_t v) { put(&v, sizeof v); }
  void i32(int32_t v) { put(&v, sizeof v); }
  void u64(uint64_t v) { put(&v, sizeof v); }
  void flag(bool v) { u32(v ? 1 : 0); }
  void text(const char* s);
  void bytes(const void* p, size_t n);
  const std::string& data() const { return data_; }

 private:
  void put(const void* p, size_t n) { data_.append(static_cast<const char*>(p), n); }
  std::string data_;
};

// Reads what a Writer wrote; throws Failure on a message that ends early.
class Reader {
 public:
  explicit Reader(const std::string& data) : data_(data) {}
  uint32_t u32();
  int32_t i32();
  uint64_t u64();
  bool flag() { return u32() != 0; }
  // A text; `isNull` tells a null one apart from "".
  std::string text(bool* isNull = nullptr);
  std::string bytes();

 private:
  void take(void* p, size_t n);
  const std::string& data_;
  size_t at_ = 0;
};

// Sends one message with the descriptors given (they stay the caller's). False with errno set when
// the other side is gone or the message cannot be made.
bool send(int socket, const std::string& message, const std::vector<int>& fds);
// Receives one message and the descriptors it carries (now the caller's, close-on-exec). False at
// the end of the stream or on an error.
bool receive(int socket, std::string& message, std::vector<int>& fds);

// A memory file holding the bytes given; -1 with errno set when it cannot be made.
int memoryFileWith(const void* bytes, size_t size);
// The memory file's bytes mapped into this process (read and write, private to no one); null
// with errno set on failure. Its size is the file's.
void* mapMemoryFile(int fd, size_t size);

// Closes every descriptor of the list.
void closeAll(std::vector<int>& fds);

}  // namespace rastcore::wire

#endif
