// The layout of each call between the front and a worker, written once for both sides.
//
// A request: the op (wire::Op), the pixel limit in force, then the export's arguments in their
// order, each output pointer as a flag (given or null) and its value, each buffer of the caller's
// as its length and a descriptor (a memory file) carried with the message.
// A reply: the export's last error, its scalar result (a bool, a count or a handle), the size of
// the buffer it made (a memory file carried with the reply; 0: none, null returned) and the three
// numbers it wrote back (length, width, height, as the export has them).
#ifndef RASTCORE_WORKER_CALLS_H
#define RASTCORE_WORKER_CALLS_H

#include <cstdint>
#include <string>

namespace rastcore::wire {

struct Reply {
  std::string error;
  uint64_t value = 0;
  uint64_t bufferSize = 0;
  bool hasBuffer = false;
  int32_t outs[3] = {0, 0, 0};
};

}  // namespace rastcore::wire

#endif
