// The exports the front passes on, each run in a worker process (workers.h), with the library's
// own C signatures: each is packed from its description (wire/calls.h), and its answer checked
// against it, by one piece of code (remote.cpp).
#ifndef RASTCORE_FRONT_REMOTE_H
#define RASTCORE_FRONT_REMOTE_H

#include "rastcore/rastcore_api.h"
#include "rastcore/wire/calls.h"

namespace rastcore::front {

// An export run in a worker: `call` takes the export's arguments and returns its result, with the
// last error of the worker's library as this thread's.
template <wire::Op op, typename Fn>
struct Remote;
template <wire::Op op, typename R, typename... A>
struct Remote<op, R(A...)> {
  static R call(A... args);
};

}  // namespace rastcore::front

#endif
