// The array-block watch of released_arrays.h. The watch list is a fixed
// array under one mutex, so the allocator never allocates.
#include "pki/keys/released_arrays.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

namespace tavrin::heaptest {
namespace {

struct Watched {
  const void* Block;
  size_t Bytes;
};

constexpr size_t kMaxWatched = 32;
Watched gWatched[kMaxWatched];
size_t gCount = 0;
size_t gReleased = 0;
size_t gDirty = 0;
// The constexpr constructor makes the mutex usable even for arrays released during static
// initialisation.
std::mutex gLock;

void* Allocate(size_t size, size_t align, bool nothrow) {
  // malloc(0) may return null, which operator new[] must not do on success.
  if (size == 0) size = 1;
  // aligned_alloc gets a size rounded up to a multiple of the alignment: 100 bytes at 64 become
  // 128.
  void* p = align <= alignof(std::max_align_t) ? std::malloc(size)
                                                : std::aligned_alloc(align, (size + align - 1) / align * align);
  if (p == nullptr && !nothrow) throw std::bad_alloc();
  return p;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  {
    // The guard's scope ends before free, so the lock covers only the list and the read of the
    // block.
    std::lock_guard<std::mutex> guard(gLock);
    for (size_t i = 0; i < gCount; ++i) {
      if (gWatched[i].Block != p) continue;
      // The bytes are read while the block is still allocated; any non-zero byte leaves a bit set
      // in the OR.
      const auto* bytes = static_cast<const uint8_t*>(p);
      uint8_t any = 0;
      for (size_t j = 0; j < gWatched[i].Bytes; ++j) any |= bytes[j];
      ++gReleased;
      if (any != 0) ++gDirty;
      // The last entry fills the gap: with three watched and a match at 0, entry 2 moves to 0 and
      // the count drops to 2. The entry has to go, since malloc may hand out the same address
      // again.
      gWatched[i] = gWatched[--gCount];
      break;
    }
  }
  std::free(p);
}

}  // namespace

void WatchArray(const void* Block, size_t Bytes) {
  std::lock_guard<std::mutex> guard(gLock);
  // A block past the 32nd is dropped without a sign, and the counts then leave it out.
  if (gCount < kMaxWatched) gWatched[gCount++] = Watched{Block, Bytes};
}

void StopWatchingArrays() {
  std::lock_guard<std::mutex> guard(gLock);
  // The counts go with the list, so a test reads them before it stops watching.
  gCount = 0;
  gReleased = 0;
  gDirty = 0;
}

size_t WatchedArraysReleased() {
  std::lock_guard<std::mutex> guard(gLock);
  return gReleased;
}

size_t WatchedArraysReleasedDirty() {
  std::lock_guard<std::mutex> guard(gLock);
  return gDirty;
}

}  // namespace tavrin::heaptest

// Alignment 0 selects plain malloc in Allocate.
void* operator new[](size_t n) { return tavrin::heaptest::Allocate(n, 0, false); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return tavrin::heaptest::Allocate(n, 0, true); }
void* operator new[](size_t n, std::align_val_t a) {
  return tavrin::heaptest::Allocate(n, static_cast<size_t>(a), false);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return tavrin::heaptest::Allocate(n, static_cast<size_t>(a), true);
}
void operator delete[](void* p) noexcept { tavrin::heaptest::Release(p); }
// The size is not needed: free takes blocks from malloc and aligned_alloc alike, and every form
// must pass through Release for a watched block to be seen.
void operator delete[](void* p, size_t) noexcept { tavrin::heaptest::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { tavrin::heaptest::Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { tavrin::heaptest::Release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { tavrin::heaptest::Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  tavrin::heaptest::Release(p);
}
