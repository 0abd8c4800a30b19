// The front's worker processes: every call the front does not answer itself runs in a worker of
// its own (rastcore/worker/), never in the program, and the worker ends with its answer: a file
// that took one worker over never sees the next call's files. A write handle keeps its worker from
// its opening to its closing. Workers are forked by the spawner (the first worker process, which
// loaded the libraries once) and known to the front by their pidfds: a signal never reaches a
// process that took a worker's pid after it, and a worker stays unreaped until the front forgets
// it, so its pid names it as long as the front asks about it.
//
// While a call runs, the calling thread watches its worker:
// - a worker that ends (a crash, an abort, a kill from outside) fails the call with the reason:
//   "the TIFF reader ended on this file (Segmentation fault)";
// - a worker whose memory grows past what the call was given (c_set_thread_limits) is ended, and
//   the call fails with a reason that begins with RASTCORE_MORE_MEMORY;
// - a cancel (the thread's check, looked at every 20 ms, or c_copy_image_to's, which the library
//   asks through its worker where it always did, and which is looked at as often too) ends the
//   worker at once: "cancelled";
// - a worker that has used no processor time for a minute, or that has run for 20 minutes, is
//   ended as stuck.
// A worker that has run a call for a second while more workers are busy than there are processors
// is given a lower priority, so that short calls started meanwhile are not slowed by long ones.
//
// Every message carries the id of its call; an answer to another call is dropped. A spawner or a
// worker that does not answer in time (stopped, say) is ended and replaced, and the call goes on
// with another.
#ifndef RASTCORE_FRONT_WORKERS_H
#define RASTCORE_FRONT_WORKERS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rastcore/rastcore_api.h"
#include "rastcore/wire/wire.h"

namespace rastcore::front {

// The limits c_set_thread_limits set for the calling thread's calls.
struct ThreadLimits {
  uint64_t memory = 0;  // 0: no limit
  rastcore_quit_fn quit = nullptr;
  const char* argument = nullptr;  // the caller's, handed back as it is
};
ThreadLimits& threadLimits();

class Worker;

// A call on its way to a worker.
struct Request {
  uint64_t id;                // the call's, in its message's head
  std::string message;        // the whole message (Kind::Call)
  std::vector<int> fds;       // descriptors it carries, closed once it is sent
  std::string what;           // the library's part that runs it ("the TIFF reader"), for reasons
  // A cancel check of the call's own (c_copy_image_to's), beside the thread's.
  rastcore_quit_fn quit = nullptr;
  const char* quitArgument = nullptr;
  explicit Request(std::string w);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();
};

// A worker's answer as it came: the message (Kind::Answer, the call's id) and its descriptors,
// now the caller's to check and close.
struct Answer {
  std::string message;
  std::vector<int> fds;
  Answer() = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  Answer(Answer&&) = default;
  ~Answer() { wire::closeAll(fds); }
};

// Runs the request in a worker (`bound`: the worker a handle keeps; null: a worker of its own,
// ended once it has answered). Throws Failure with the reason when the worker cannot be reached,
// ends or does not answer; the library's own failure is in the answer.
Answer call(Request& request, Worker* bound = nullptr);

// Ends a worker whose answer could not be: the call fails with `why`, and a handle's later calls
// find its worker gone.
[[noreturn]] void refuseAnswer(const Request& request, Worker* bound, const std::string& why);

// A worker kept for a write handle, from its opening to its closing.
class KeptWorker {
 public:
  KeptWorker();
  ~KeptWorker();
  KeptWorker(const KeptWorker&) = delete;
  KeptWorker& operator=(const KeptWorker&) = delete;
  Worker* get() const { return worker_.get(); }
  // Whether the worker is still there to serve the handle.
  bool alive() const;

 private:
  std::unique_ptr<Worker> worker_;
};

// A worker's buffer (a sealed memory file) mapped into the program; null with the reason in
// `why`. Given back with releaseBuffer, or c_free_resource.
void* mapAnswerBuffer(int fd, size_t size, std::string& why);
// Gives back a buffer mapAnswerBuffer mapped; false for a pointer that is not one of them.
bool releaseBuffer(void* buffer);

// The part of the library a call on `path` runs: "the TIFF reader", "the GIF writer".
std::string partFor(const char* path, bool writing);

}  // namespace rastcore::front

#endif
