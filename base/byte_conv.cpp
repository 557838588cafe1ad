// Heap blocks and string views of raw memory for Marshal. The heap is the C
// allocator, shared by every thread; a zero-size request still gets a block.
#include "base/byte_conv.h"

#include <cstdlib>

#include "base/rtl_exception.h"

namespace tavrin {

namespace {
// Shared, read-only target for empty strings handed out as raw addresses.
alignas(8) const uint8_t kEmptyBuffer[8] = {};
}  // namespace

void* Marshal::AllocHGlobal(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw EOutOfMemory("Out of memory");
  return p;
}

void* Marshal::ReAllocHGlobal(void* block, size_t size) {
  // realloc(p, 0) would free the block; keep a valid one instead.
  void* p = std::realloc(block, size ? size : 1);
  if (!p) throw EOutOfMemory("Out of memory");
  return p;
}

void Marshal::FreeHGlobal(void* block) noexcept { std::free(block); }

std::string Marshal::PtrToStringAnsi(const void* ptr) {
  if (!ptr) return std::string();
  return std::string(static_cast<const char*>(ptr));
}

std::string Marshal::PtrToStringAnsi(const void* ptr, int32_t length) {
  if (length <= 0) return std::string();
  return std::string(static_cast<const char*>(ptr), static_cast<size_t>(length));
}

WideString Marshal::PtrToStringUni(const void* ptr) {
  if (!ptr) return WideString();
  const auto* p = static_cast<const uint8_t*>(ptr);
  size_t n = 0;
  while (Load<char16_t>(p + 2 * n) != 0) ++n;
  return PtrToStringUni(ptr, static_cast<int32_t>(n));
}

WideString Marshal::PtrToStringUni(const void* ptr, int32_t length) {
  if (length <= 0) return WideString();
  WideString s(static_cast<size_t>(length), u'\0');
  std::memcpy(s.data(), ptr, 2 * static_cast<size_t>(length));
  return s;
}

const void* Marshal::StringToHGlobalAnsi(const std::string& text) noexcept {
  return text.empty() ? static_cast<const void*>(kEmptyBuffer) : static_cast<const void*>(text.c_str());
}

const void* Marshal::StringToHGlobalUni(const WideString& text) noexcept {
  return text.empty() ? static_cast<const void*>(kEmptyBuffer) : static_cast<const void*>(text.c_str());
}

}  // namespace tavrin
