// What a worker of the codec library may not do, set once its library is loaded.
#ifndef RASTCORE_WORKER_SANDBOX_H
#define RASTCORE_WORKER_SANDBOX_H

namespace rastcore {

// Keeps this process from starting programs and from reaching any network for the rest of its
// life (a seccomp filter). Null once in force, or why it could not be.
const char* enterSandbox();

}  // namespace rastcore

#endif
