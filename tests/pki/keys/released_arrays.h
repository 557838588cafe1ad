// A watch on array blocks as they go back to the heap: this test executable
// replaces the array forms of operator new and delete (plain malloc and
// free underneath, so AddressSanitizer still sees every block), and a block
// registered with Watch is read when it is released, so a test can tell
// whether a value's words were wiped before their memory was given back.
// Scalar new and delete are left to the runtime.
#pragma once

#include <cstddef>

namespace tavrin::heaptest {

// Watches the block that starts at Block (as operator new[] returned it)
// and whose first Bytes bytes are checked. At most 32 blocks at a time.
void WatchArray(const void* Block, size_t Bytes);
void StopWatchingArrays();
// Watched blocks released so far, and how many of them held a non-zero
// byte when they were.
size_t WatchedArraysReleased();
size_t WatchedArraysReleasedDirty();

}  // namespace tavrin::heaptest
