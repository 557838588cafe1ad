// The searchable heap of watched_heap.h. Each block has a header in front of
// it linking it into a list under one mutex; the header keeps the pointer
// malloc gave, so aligned and plain blocks are freed alike. Set
// TAVRIN_HEAP_TRACE=1 to print the stack of every free that still held the
// secret (AddressSanitizer builds).
#include "secrets/watched_heap.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

// The weak reference is null when no sanitizer runtime is linked, so the program links either way
// and Release must test the address before calling it.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace tavrin::heaptest {
namespace {

// Sits directly in front of the bytes handed out, so one Header step leads from the user pointer
// to the header and back. The alignment keeps its size a multiple of 16.
struct alignas(16) Header {
  Header* prev;
  Header* next;
  size_t size;
  void* base;
};

// The sentinel of a circular list points at itself when empty, so linking and unlinking need no
// null checks. It is constant-initialised, so allocations made by other static constructors
// already find a valid list.
Header gHead{&gHead, &gHead, 0, nullptr};
std::mutex gLock;

// These copies are static arrays, so the search never counts its own copy as a live block.
constexpr size_t kMaxSecret = 128;
char gPlain[kMaxSecret];
char gWide[2 * kMaxSecret];
size_t gLength = 0;  // 0: not watching
size_t gFreedHolding = 0;
bool gTrace = false;

// Callers hold gLock. Only the whole secret in one run counts: a watched length of 32 looks for 32
// plain bytes or 64 widened ones.
bool Holds(const void* p, size_t n) {
  if (gLength == 0) return false;
  return memmem(p, n, gPlain, gLength) != nullptr || memmem(p, n, gWide, 2 * gLength) != nullptr;
}

// The header space is rounded up to the alignment so that the user pointer stays aligned. With a
// 32-byte Header, align 0 becomes 16 and front is 32; align 64 gives front 64, with the header in
// its last 32 bytes.
void* Allocate(size_t size, size_t align, bool nothrow) {
  if (align < alignof(Header)) align = alignof(Header);
  const size_t front = (sizeof(Header) + align - 1) / align * align;
  // The total passed to aligned_alloc is rounded up to a multiple of align: front 64 and size 100
  // at align 64 ask for 192 bytes.
  void* base = align <= alignof(std::max_align_t) ? std::malloc(front + size)
                                                  : std::aligned_alloc(align, (front + size + align - 1) / align * align);
  if (base == nullptr) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  auto* user = static_cast<uint8_t*>(base) + front;
  auto* h = reinterpret_cast<Header*>(user) - 1;
  h->size = size;
  h->base = base;
  std::lock_guard<std::mutex> guard(gLock);
  h->next = gHead.next;
  h->prev = &gHead;
  gHead.next->prev = h;
  gHead.next = h;
  return user;
}

// Searches before std::free, while the content is still intact. Unlinking and counting share one
// lock, so a block is never seen as both live and freed.
void Release(void* p) noexcept {
  if (p == nullptr) return;
  auto* h = static_cast<Header*>(p) - 1;
  void* base;
  {
    std::lock_guard<std::mutex> guard(gLock);
    h->prev->next = h->next;
    h->next->prev = h->prev;
    if (Holds(p, h->size)) {
      ++gFreedHolding;
      if (gTrace && __sanitizer_print_stack_trace) __sanitizer_print_stack_trace();
    }
    base = h->base;
  }
  std::free(base);
}

}  // namespace

// Starts a new count; a longer secret is cut to kMaxSecret and only that prefix is searched for.
void Watch(const char* Secret, size_t Length) {
  std::lock_guard<std::mutex> guard(gLock);
  if (Length > kMaxSecret) Length = kMaxSecret;
  for (size_t i = 0; i < Length; ++i) {
    gPlain[i] = Secret[i];
    gWide[2 * i] = Secret[i];
    gWide[2 * i + 1] = 0;
  }
  gLength = Length;
  gFreedHolding = 0;
  const char* trace = std::getenv("TAVRIN_HEAP_TRACE");
  gTrace = trace != nullptr && *trace == '1';
}

// The freed count survives until the next Watch, but live searches find nothing from here on, so
// LiveBlocksHolding must be called first.
void StopWatching() {
  std::lock_guard<std::mutex> guard(gLock);
  gLength = 0;
}

size_t FreedBlocksHolding() {
  std::lock_guard<std::mutex> guard(gLock);
  return gFreedHolding;
}

// Searches the requested size of each block, not its header or padding.
size_t LiveBlocksHolding() {
  std::lock_guard<std::mutex> guard(gLock);
  size_t n = 0;
  for (Header* h = gHead.next; h != &gHead; h = h->next)
    if (Holds(h + 1, h->size)) ++n;
  return n;
}

}  // namespace tavrin::heaptest

using tavrin::heaptest::Header;

void* operator new(size_t n) { return tavrin::heaptest::Allocate(n, 0, false); }
void* operator new[](size_t n) { return tavrin::heaptest::Allocate(n, 0, false); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return tavrin::heaptest::Allocate(n, 0, true); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return tavrin::heaptest::Allocate(n, 0, true); }
void* operator new(size_t n, std::align_val_t a) { return tavrin::heaptest::Allocate(n, static_cast<size_t>(a), false); }
void* operator new[](size_t n, std::align_val_t a) { return tavrin::heaptest::Allocate(n, static_cast<size_t>(a), false); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return tavrin::heaptest::Allocate(n, static_cast<size_t>(a), true);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return tavrin::heaptest::Allocate(n, static_cast<size_t>(a), true);
}
// Every form of delete can ignore size and alignment, because the header records what Release
// needs.
void operator delete(void* p) noexcept { tavrin::heaptest::Release(p); }
void operator delete[](void* p) noexcept { tavrin::heaptest::Release(p); }
void operator delete(void* p, size_t) noexcept { tavrin::heaptest::Release(p); }
void operator delete[](void* p, size_t) noexcept { tavrin::heaptest::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { tavrin::heaptest::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { tavrin::heaptest::Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { tavrin::heaptest::Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { tavrin::heaptest::Release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { tavrin::heaptest::Release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { tavrin::heaptest::Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { tavrin::heaptest::Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { tavrin::heaptest::Release(p); }
