// TZeroingWordBuffer (see zeroing_words.h). Every release of words goes
// through SecureZero, which the optimiser cannot drop.
#include "crypto/bigint/zeroing_words.h"

#include <cstring>
#include <utility>

#include "crypto/kq_utils.h"

namespace tavrin {

TZeroingWordBuffer::~TZeroingWordBuffer() { Wipe(); }

void TZeroingWordBuffer::Wipe() noexcept {
  if (words_) SecureZero(words_.get(), capacity_ * sizeof(uint32_t));
}

void TZeroingWordBuffer::Resize(size_t count) {
  if (count <= capacity_) {
    // Keep the room; dropped words go back to zero so that the words past
    // Size() stay zero.
    if (count < size_) SecureZero(words_.get() + count, (size_ - count) * sizeof(uint32_t));
    size_ = count;
    return;
  }
  size_t room = capacity_ + capacity_ / 2;
  if (room < count) room = count;
  std::unique_ptr<uint32_t[]> fresh(new uint32_t[room]());
  if (size_ > 0) std::memcpy(fresh.get(), words_.get(), size_ * sizeof(uint32_t));
  Wipe();
  words_ = std::move(fresh);
  capacity_ = room;
  size_ = count;
}

void TZeroingWordBuffer::Swap(TZeroingWordBuffer& Other) noexcept {
  std::swap(words_, Other.words_);
  std::swap(size_, Other.size_);
  std::swap(capacity_, Other.capacity_);
}

}  // namespace tavrin
