// How the C library's allocator keeps what the program frees.
#pragma once

namespace zrk {

// By default glibc raises its thresholds as large blocks are freed: once a picture of a few
// megabytes has been freed, blocks of that size come from the threads' heaps, and each heap keeps
// up to twice the largest freed block at its top for good (the viewer's first neighbours left
// 7.4 MB on each of two request threads). Fixed here: blocks up to 32 MB come from the heaps
// (where the raised threshold would take them anyway), and a heap gives back its top when more
// than 2 MB of it is free. Left as it is when the user set the allocator's thresholds
// (MALLOC_TRIM_THRESHOLD_, MALLOC_MMAP_THRESHOLD_ or GLIBC_TUNABLES). Called before any thread
// starts.
void keepLittleFreedMemory();

}  // namespace zrk
