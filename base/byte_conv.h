// Raw memory and byte conversion: Marshal (heap blocks, unaligned reads and
// writes at pointer + offset, copies between byte arrays and raw memory),
// Buffer (overlap-safe block moves) and BitConverter (values <-> bytes in
// machine order). None of them checks pointers, offsets or counts: callers
// keep every index inside its block. Every move behaves like memmove and a
// count of 0 or less moves nothing. Byte order is the machine's, which is
// little-endian on every platform the system builds for.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

#include "base/rtl_types.h"

namespace tavrin {

static_assert(std::endian::native == std::endian::little, "tavrin assumes a little-endian machine");

// Ptr advanced by Offset bytes (the 32-bit offset is widened first).
inline void* PtrOffset(void* ptr, int32_t offset) noexcept {
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(ptr) + static_cast<intptr_t>(offset));
}
inline const void* PtrOffset(const void* ptr, int32_t offset) noexcept {
  return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(ptr) + static_cast<intptr_t>(offset));
}

// A T read from or written to memory of any alignment, in machine order:
// the one home of unaligned access (one memcpy, which the compiler turns
// into a plain load or store).
template <class T>
inline T Load(const void* p) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
inline void Store(void* p, T v) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(p, &v, sizeof v);
}

// An unsigned integer of explicit byte order at any alignment.
template <class T>
inline T ByteSwapped(T v) noexcept {
  static_assert(std::is_unsigned_v<T>);
  if constexpr (sizeof(T) == 1) return v;
  else if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(v));
  else if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(v));
  else return static_cast<T>(__builtin_bswap64(v));
}
template <class T>
inline T LoadLE(const void* p) noexcept {
  const T v = Load<T>(p);
  return std::endian::native == std::endian::little ? v : ByteSwapped(v);
}
template <class T>
inline T LoadBE(const void* p) noexcept {
  const T v = Load<T>(p);
  return std::endian::native == std::endian::big ? v : ByteSwapped(v);
}
template <class T>
inline void StoreLE(void* p, T v) noexcept {
  Store<T>(p, std::endian::native == std::endian::little ? v : ByteSwapped(v));
}
template <class T>
inline void StoreBE(void* p, T v) noexcept {
  Store<T>(p, std::endian::native == std::endian::big ? v : ByteSwapped(v));
}

// The 24-bit big-endian form (TLS handshake lengths); the high byte of v is
// not stored.
inline uint32_t LoadBE24(const void* p) noexcept {
  const auto* b = static_cast<const uint8_t*>(p);
  return (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2];
}
inline void StoreBE24(void* p, uint32_t v) noexcept {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 16);
  b[1] = static_cast<uint8_t>(v >> 8);
  b[2] = static_cast<uint8_t>(v);
}

// Unsigned integers of Count bytes, for wire fields whose width is not a
// power of two (the 3- to 5-byte times and dates of TDS). A count of 0 or
// less reads 0 and writes nothing; past 8 bytes a load keeps the low 8 and a
// store writes zeros for the bytes v does not have.
inline uint64_t LoadLEBytes(const void* p, int32_t count) noexcept {
  uint64_t v = 0;
  if (count > 0) std::memcpy(&v, p, static_cast<size_t>(count < 8 ? count : 8));
  return v;
}
inline void StoreLEBytes(void* p, uint64_t v, int32_t count) noexcept {
  if (count <= 0) return;
  const size_t n = static_cast<size_t>(count);
  std::memcpy(p, &v, n < 8 ? n : 8);
  if (n > 8) std::memset(static_cast<uint8_t*>(p) + 8, 0, n - 8);
}
// Most significant byte first.
inline void StoreBEBytes(void* p, uint64_t v, int32_t count) noexcept {
  auto* b = static_cast<uint8_t*>(p);
  for (int32_t i = count - 1; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
}

namespace byte_conv_detail {
inline void Move(void* dst, const void* src, int32_t count) noexcept {
  if (count > 0) std::memmove(dst, src, static_cast<size_t>(count));
}
}  // namespace byte_conv_detail

class Marshal {
 public:
  Marshal() = delete;

  // Heap blocks. AllocHGlobal(0) still gives a block that FreeHGlobal takes.
  // Allocation failure raises EOutOfMemory and returns nothing.
  static void* AllocHGlobal(size_t size);
  // Keeps the contents up to the smaller size; the block may move.
  static void* ReAllocHGlobal(void* block, size_t size);
  // A null block is ignored.
  static void FreeHGlobal(void* block) noexcept;
  // Paired with StringToHGlobalAnsi/Uni, which own nothing.
  static void ReleaseNoOp(const void*) noexcept {}

#define TAVRIN_MARSHAL_RW(Name, T)                                                     \
  static T Read##Name(const void* ptr) noexcept { return Load<T>(ptr); } \
  static T Read##Name(const void* ptr, int32_t offset) noexcept {                        \
    return Load<T>(PtrOffset(ptr, offset));                           \
  }                                                                                      \
  static void Write##Name(void* ptr, T value) noexcept { Store<T>(ptr, value); } \
  static void Write##Name(void* ptr, int32_t offset, T value) noexcept {                 \
    Store<T>(PtrOffset(ptr, offset), value);                          \
  }
  TAVRIN_MARSHAL_RW(SByte, int8_t)
  TAVRIN_MARSHAL_RW(Byte, uint8_t)
  TAVRIN_MARSHAL_RW(Int16, int16_t)
  TAVRIN_MARSHAL_RW(UInt16, uint16_t)
  TAVRIN_MARSHAL_RW(Int32, int32_t)
  TAVRIN_MARSHAL_RW(UInt32, uint32_t)
  TAVRIN_MARSHAL_RW(Int64, int64_t)
  TAVRIN_MARSHAL_RW(UInt64, uint64_t)
  TAVRIN_MARSHAL_RW(IntPtr, void*)
  TAVRIN_MARSHAL_RW(Double, double)
#undef TAVRIN_MARSHAL_RW

  // Length bytes from source[startIndex] to destination; nothing when Length <= 0.
  static void CopyToPtr(const TBytes& source, int32_t startIndex, void* destination, int32_t length) noexcept {
    if (length > 0) byte_conv_detail::Move(destination, source.data() + startIndex, length);
  }
  // Length bytes from source to destination[startIndex]; nothing when Length <= 0.
  static void CopyFromPtr(const void* source, TBytes& destination, int32_t startIndex, int32_t length) noexcept {
    if (length > 0) byte_conv_detail::Move(destination.data() + startIndex, source, length);
  }

  // Bytes up to the first zero byte; null gives "".
  static std::string PtrToStringAnsi(const void* ptr);
  // Exactly Length bytes, zero bytes included.
  static std::string PtrToStringAnsi(const void* ptr, int32_t length);
  // Code units up to the first zero unit; null gives "".
  static WideString PtrToStringUni(const void* ptr);
  // Exactly Length code units.
  static WideString PtrToStringUni(const void* ptr, int32_t length);

  // The string's own zero-terminated characters (no copy): valid only while
  // the string lives unchanged. An empty string gives a shared zeroed buffer.
  static const void* StringToHGlobalAnsi(const std::string& text) noexcept;
  static const void* StringToHGlobalUni(const WideString& text) noexcept;

  // Reference-counted interface objects: any type with AddRef() and
  // Release() returning the new count.
  template <class T>
  static T* GetIUnknownForObject(T* object) {
    object->AddRef();
    return object;
  }
  template <class T>
  static int32_t AddRef(T* intf) {
    return static_cast<int32_t>(intf->AddRef());
  }
  template <class T>
  static int32_t Release(T* intf) {
    return static_cast<int32_t>(intf->Release());
  }
};

// Block moves: Count bytes from Src + SrcOffset to Dst + DstOffset, overlap-safe.
// "Array" forms take a span (address and length), "Bytes" forms a TBytes,
// "Ptr" forms a raw pointer.
class Buffer {
 public:
  Buffer() = delete;

  static void BlockCopy(std::span<const uint8_t> src, int32_t srcOffset, std::span<uint8_t> dst,
                        int32_t dstOffset, int32_t count) noexcept {
    BlockCopyPtr(src.data(), srcOffset, dst.data(), dstOffset, count);
  }
  static void BlockCopyArrayToBytes(std::span<const uint8_t> src, int32_t srcOffset, TBytes& dst,
                                    int32_t dstOffset, int32_t count) noexcept {
    BlockCopyPtr(src.data(), srcOffset, dst.data(), dstOffset, count);
  }
  static void BlockCopyArrayToPtr(std::span<const uint8_t> src, int32_t srcOffset, void* dst,
                                  int32_t dstOffset, int32_t count) noexcept {
    BlockCopyPtr(src.data(), srcOffset, dst, dstOffset, count);
  }
  static void BlockCopyBytes(const TBytes& src, int32_t srcOffset, TBytes& dst, int32_t dstOffset,
                             int32_t count) noexcept {
    BlockCopyPtr(src.data(), srcOffset, dst.data(), dstOffset, count);
  }
  static void BlockCopyBytesToPtr(const TBytes& src, int32_t srcOffset, void* dst, int32_t dstOffset,
                                  int32_t count) noexcept {
    BlockCopyPtr(src.data(), srcOffset, dst, dstOffset, count);
  }
  static void BlockCopyPtrToArray(const void* src, int32_t srcOffset, std::span<uint8_t> dst,
                                  int32_t dstOffset, int32_t count) noexcept {
    BlockCopyPtr(src, srcOffset, dst.data(), dstOffset, count);
  }
  static void BlockCopyPtrToBytes(const void* src, int32_t srcOffset, TBytes& dst, int32_t dstOffset,
                                  int32_t count) noexcept {
    BlockCopyPtr(src, srcOffset, dst.data(), dstOffset, count);
  }
  static void BlockCopyPtr(const void* src, int32_t srcOffset, void* dst, int32_t dstOffset,
                           int32_t count) noexcept {
    if (count > 0) byte_conv_detail::Move(PtrOffset(dst, dstOffset), PtrOffset(src, srcOffset), count);
  }

  static uint8_t GetByte(std::span<const uint8_t> array, int32_t index) noexcept { return array.data()[index]; }
  static void SetByte(std::span<uint8_t> array, int32_t index, uint8_t value) noexcept {
    array.data()[index] = value;
  }
};

// Values <-> bytes in machine order (least significant byte first).
class BitConverter {
 public:
  BitConverter() = delete;

  static constexpr bool IsLittleEndian = true;

  static TBytes GetBytes(int16_t value) { return ToBytes(value); }
  static TBytes GetBytes(int32_t value) { return ToBytes(value); }
  static TBytes GetBytes(int64_t value) { return ToBytes(value); }
  static TBytes GetBytes(float value) { return ToBytes(value); }
  static TBytes GetBytes(double value) { return ToBytes(value); }

  static double Int64BitsToDouble(int64_t bits) noexcept { return std::bit_cast<double>(bits); }
  static int64_t DoubleToInt64Bits(double value) noexcept { return std::bit_cast<int64_t>(value); }

  static int16_t ToInt16(const TBytes& source, int32_t index) noexcept { return At<int16_t>(source, index); }
  static uint16_t ToUInt16(const TBytes& source, int32_t index) noexcept { return At<uint16_t>(source, index); }
  static uint16_t ToUInt16(const void* source, int32_t index) noexcept { return At<uint16_t>(source, index); }
  static int32_t ToInt32(const TBytes& source, int32_t index) noexcept { return At<int32_t>(source, index); }
  static int32_t ToInt32(const void* source, int32_t index) noexcept { return At<int32_t>(source, index); }
  static uint32_t ToUInt32(const TBytes& source, int32_t index) noexcept { return At<uint32_t>(source, index); }
  static int64_t ToInt64(const TBytes& source, int32_t index) noexcept { return At<int64_t>(source, index); }
  static int64_t ToInt64(const void* source, int32_t index) noexcept { return At<int64_t>(source, index); }
  static float ToSingle(const TBytes& source, int32_t index) noexcept { return At<float>(source, index); }
  static double ToDouble(const TBytes& source, int32_t index) noexcept { return At<double>(source, index); }
  static double ToDouble(const void* source, int32_t index) noexcept { return At<double>(source, index); }

 private:
  template <class T>
  static TBytes ToBytes(T value) {
    TBytes out(sizeof(T));
    Store<T>(out.data(), value);
    return out;
  }
  template <class T>
  static T At(const TBytes& source, int32_t index) noexcept {
    return Load<T>(source.data() + index);
  }
  template <class T>
  static T At(const void* source, int32_t index) noexcept {
    return Load<T>(PtrOffset(source, index));
  }
};

}  // namespace tavrin
