// TZeroingBuffer: the word store of TBigInteger and of its scratch values,
// in 32-bit words (TZeroingWordBuffer, the value representation) or 64-bit
// limbs (TZeroingLimbBuffer, the Montgomery kernels). Words between Size()
// and the allocated room are always zero, and the whole room is overwritten
// with zeros before it is released, so no copy of a value outlives its
// buffer (key material passes through here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavrin {

// A growable array of words that overwrites its contents with zeros before
// it releases them (on destruction and on every regrowth). New words are
// zero.
template <typename T>
class TZeroingBuffer {
 public:
  TZeroingBuffer() = default;
  explicit TZeroingBuffer(size_t count) { Resize(count); }
  ~TZeroingBuffer();
  TZeroingBuffer(const TZeroingBuffer&) = delete;
  TZeroingBuffer& operator=(const TZeroingBuffer&) = delete;

  size_t Size() const noexcept { return size_; }
  T* Words() noexcept { return words_.get(); }
  const T* Words() const noexcept { return words_.get(); }
  T& operator[](size_t i) noexcept { return words_[i]; }
  T operator[](size_t i) const noexcept { return words_[i]; }
  // Grows (keeping the words, zeroing the new ones) or shrinks (zeroing the
  // dropped words, keeping the room).
  void Resize(size_t count);
  // Zeros every word of the room.
  void Wipe() noexcept;
  void Swap(TZeroingBuffer& Other) noexcept;

 private:
  std::unique_ptr<T[]> words_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

extern template class TZeroingBuffer<uint32_t>;
extern template class TZeroingBuffer<uint64_t>;

using TZeroingWordBuffer = TZeroingBuffer<uint32_t>;
using TZeroingLimbBuffer = TZeroingBuffer<uint64_t>;

}  // namespace tavrin
