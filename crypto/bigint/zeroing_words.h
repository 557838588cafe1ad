// TZeroingWordBuffer: the word store of TBigInteger and of its scratch
// values. Words between Size() and the allocated room are always zero, and
// the whole room is overwritten with zeros before it is released, so no
// copy of a value outlives its buffer (key material passes through here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavrin {

// A growable array of 32-bit words that overwrites its contents with zeros
// before it releases them (on destruction and on every regrowth). New words
// are zero.
class TZeroingWordBuffer {
 public:
  TZeroingWordBuffer() = default;
  explicit TZeroingWordBuffer(size_t count) { Resize(count); }
  ~TZeroingWordBuffer();
  TZeroingWordBuffer(const TZeroingWordBuffer&) = delete;
  TZeroingWordBuffer& operator=(const TZeroingWordBuffer&) = delete;

  size_t Size() const noexcept { return size_; }
  uint32_t* Words() noexcept { return words_.get(); }
  const uint32_t* Words() const noexcept { return words_.get(); }
  uint32_t& operator[](size_t i) noexcept { return words_[i]; }
  uint32_t operator[](size_t i) const noexcept { return words_[i]; }
  // Grows (keeping the words, zeroing the new ones) or shrinks (zeroing the
  // dropped words, keeping the room).
  void Resize(size_t count);
  // Zeros every word of the room.
  void Wipe() noexcept;
  void Swap(TZeroingWordBuffer& Other) noexcept;

 private:
  std::unique_ptr<uint32_t[]> words_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace tavrin
