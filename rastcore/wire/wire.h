// What the codec library's front (in the program) and its worker processes say to each other over
// socket pairs (SOCK_SEQPACKET, one message a packet). Every message begins with its kind and the
// id of the question it asks or answers; an answer to another question than the one waited for is
// dropped. Pixels never travel in the packets: a buffer of any size goes as a memory file (memfd)
// whose descriptor travels with the message, and a message too long for one packet travels in a
// memory file too.
//
// The front takes nothing a worker says on trust: a message is bounded, carries no more
// descriptors than its kind may, and a worker's buffer is a memory file sealed against any change
// (mapSealedMemoryFile) before the program maps it, so a worker cannot shrink it under the
// program's feet.
#ifndef RASTCORE_WIRE_WIRE_H
#define RASTCORE_WIRE_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rastcore::wire {

// The descriptor the spawner and each worker find their socket on.
constexpr int kSocket = 3;
// The worker's file name, beside the front.
constexpr const char* kWorkerName = "pelmora-codec-worker";

enum class Kind : uint32_t {
  // The front to the spawner.
  Fork = 1,  // a new worker, talking on the socket the message carries
  Status,    // pid: how a worker ended (it is reaped then); Running while it has not
  Forget,    // pid: reaped whenever it ends, never asked of again; no answer
  // The spawner to the front.
  Forked,  // pid, with the worker's pidfd
  Ended,   // the wait status, or one of the values below
  // The spawner and each worker, once they can take work.
  Ready,
  // The front to a worker.
  Call,        // an export's call (calls.h)
  QuitAnswer,  // flag: whether the conversion asking is to stop
  // A worker to the front.
  Answer,   // the call's reply
  AskQuit,  // the conversion asks whether to stop (c_copy_image_to's check)
};

// What Status answers besides a wait status.
constexpr int64_t kRunning = -1;
constexpr int64_t kUnknown = -2;

// Values written one after another; texts may be null.
class Writer {
 public:
  Writer() = default;
  Writer(Kind kind, uint64_t id) {
    u32(uint32_t(kind));
    u64(id);
  }
  void u32(uint32_t v) { put(&v, sizeof v); }
  void i32(int32_t v) { put(&v, sizeof v); }
  void u64(uint64_t v) { put(&v, sizeof v); }
  void i64(int64_t v) { put(&v, sizeof v); }
  void flag(bool v) { u32(v ? 1 : 0); }
  void text(const char* s);
  void bytes(const void* p, size_t n);
  const std::string& data() const { return data_; }

 private:
  void put(const void* p, size_t n) { data_.append(static_cast<const char*>(p), n); }
  std::string data_;
};

// Reads what a Writer wrote; throws Failure on a message that ends early or holds what no
// Writer writes (a flag other than 0 or 1, a text longer than the message).
class Reader {
 public:
  explicit Reader(const std::string& data) : data_(data) {}
  uint32_t u32();
  int32_t i32();
  uint64_t u64();
  int64_t i64();
  bool flag();
  // A text; `isNull` tells a null one apart from "".
  std::string text(bool* isNull = nullptr);
  std::string bytes();
  // Whether every byte has been read.
  bool done() const { return at_ == data_.size(); }

 private:
  void take(void* p, size_t n);
  const std::string& data_;
  size_t at_ = 0;
};

// A message's head: its kind and id.
struct Head {
  Kind kind;
  uint64_t id;
};
// Reads the head of a message (throws Failure when there is none).
Head headOf(Reader& r);

// Sends one message with the descriptors given (they stay the caller's). False with errno set when
// the other side is gone or the message cannot be made.
bool send(int socket, const std::string& message, const std::vector<int>& fds);
// Receives one message of at most `most` bytes and the descriptors it carries (now the caller's,
// close-on-exec), at most `mostFds` of them. False at the end of the stream, on an error, or on a
// message past those bounds (its descriptors closed), with errno set (EPROTO for the last).
bool receive(int socket, std::string& message, std::vector<int>& fds, size_t most,
             size_t mostFds);

// The largest message each side takes: a call may carry many specs; an answer carries a reason
// and a few numbers.
constexpr size_t kMostCall = size_t(64) << 20;
constexpr size_t kMostAnswer = size_t(1) << 20;
// Descriptors a message carries at most.
constexpr size_t kMostFds = 8;

// A memory file holding the bytes given; -1 with errno set when it cannot be made.
int memoryFileWith(const void* bytes, size_t size);
// The same, sealed against any change of its size or bytes (F_SEAL_SHRINK, F_SEAL_GROW,
// F_SEAL_WRITE, F_SEAL_SEAL) once written.
int sealedMemoryFileWith(const void* bytes, size_t size);
// A memory file of the caller's side mapped into this process (read and write, shared with the
// side that made it); null with errno set on failure. Its size must be at least `size`.
void* mapMemoryFile(int fd, size_t size);
// A buffer of the other side's: a memory file of exactly `size` bytes, sealed against any change,
// mapped into this process (the pages read as the file's; a write by this process makes a page its
// own). Null with the reason in `why` when it is anything else.
void* mapSealedMemoryFile(int fd, size_t size, std::string& why);

// Closes every descriptor of the list.
void closeAll(std::vector<int>& fds);

}  // namespace rastcore::wire

#endif
