// TZeroingBuffer (see zeroing_words.h). Every release of words goes through
// SecureZero, which the optimiser cannot drop.
#include "crypto/bigint/zeroing_words.h"

#include <cstring>
#include <utility>

#include "crypto/kq_utils.h"

namespace tavrin {

template <typename T>
TZeroingBuffer<T>::~TZeroingBuffer() {
  Wipe();
}

template <typename T>
void TZeroingBuffer<T>::Wipe() noexcept {
  if (words_) SecureZero(words_.get(), capacity_ * sizeof(T));
}

template <typename T>
void TZeroingBuffer<T>::Resize(size_t count) {
  if (count <= capacity_) {
    // Keep the room; dropped words go back to zero so that the words past
    // Size() stay zero.
    if (count < size_) SecureZero(words_.get() + count, (size_ - count) * sizeof(T));
    size_ = count;
    return;
  }
  size_t room = capacity_ + capacity_ / 2;
  if (room < count) room = count;
  std::unique_ptr<T[]> fresh(new T[room]());
  if (size_ > 0) std::memcpy(fresh.get(), words_.get(), size_ * sizeof(T));
  Wipe();
  words_ = std::move(fresh);
  capacity_ = room;
  size_ = count;
}

template <typename T>
void TZeroingBuffer<T>::Swap(TZeroingBuffer& Other) noexcept {
  std::swap(words_, Other.words_);
  std::swap(size_, Other.size_);
  std::swap(capacity_, Other.capacity_);
}

template class TZeroingBuffer<uint32_t>;
template class TZeroingBuffer<uint64_t>;

}  // namespace tavrin
