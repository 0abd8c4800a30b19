// The front's worker processes: every call the front does not answer itself runs in one of them
// (rastcore/worker/), never in the program. A call takes an idle worker, or starts one, and gives
// it back when it is answered; a write handle keeps its worker from its opening to its closing.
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
// is given a lower priority (and let go once it is done), so that short calls started meanwhile
// are not slowed by long ones.
#ifndef RASTCORE_FRONT_WORKERS_H
#define RASTCORE_FRONT_WORKERS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rastcore/rastcore_api.h"
#include "rastcore/wire/calls.h"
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

// A request on its way to a worker.
struct Request {
  wire::Op op;
  wire::Writer args;
  std::vector<int> fds;  // descriptors the request carries, closed once it is sent
  std::string what;      // the library's part that runs it ("the TIFF reader"), for reasons
  // The file the call writes, if it writes one: a worker that ends while it writes leaves its
  // temporary file behind, removed at once.
  std::string writes;
  // A cancel check of the call's own (c_copy_image_to's), beside the thread's.
  rastcore_quit_fn quit = nullptr;
  const char* quitArgument = nullptr;
  Request(wire::Op o, std::string w) : op(o), what(std::move(w)) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();
};

// The answer of a call: the reply and its buffer mapped into the program (null when none; given
// back with releaseBuffer, or c_free_resource).
struct Answer {
  wire::Reply reply;
  void* buffer = nullptr;
};

// Runs the request in a worker (`bound`: the worker a handle keeps; null: any). Throws Failure with
// the reason when the worker cannot be reached or does not answer; the library's own failure is
// the reply's error.
Answer call(Request& request, Worker* bound = nullptr);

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

// Gives back a buffer an Answer mapped; false for a pointer that is not one of them.
bool releaseBuffer(void* buffer);

// The part of the library a call on `path` runs: "the TIFF reader", "the GIF writer".
std::string partFor(const char* path, bool writing);

}  // namespace rastcore::front

#endif
