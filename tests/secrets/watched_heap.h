// A heap that can be searched: this executable replaces operator new and
// delete, and every block they hand out is kept in one list. While a secret
// is watched, each block freed is searched for it before it goes back, and
// the live blocks can be searched on demand. Only what is allocated through
// operator new is seen (the interpreter's own memory is not).
#pragma once

#include <cstddef>

namespace tavrin::heaptest {

// Watches for the Length bytes at Secret (up to 128) and for their UTF-16LE
// form (each byte widened); the bytes are copied outside the heap.
void Watch(const char* Secret, size_t Length);
void StopWatching();
// Blocks freed since Watch that still held the secret.
size_t FreedBlocksHolding();
// Live blocks that hold the secret now.
size_t LiveBlocksHolding();

}  // namespace tavrin::heaptest
