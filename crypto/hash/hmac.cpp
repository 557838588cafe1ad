// THMAC: RFC 2104 over the inner hash class. One inner hash object computes
// both the inner and the outer digest. Started records whether the inner pad
// has been fed for the current message; HashCore feeds it even for an empty
// piece, and HashFinal feeds it when no piece came at all, so the empty
// message still gets H(OuterPad || H(InnerPad)). Over SHA-384/512 the states
// after each pad are computed once, at construction.
#include "crypto/hash/hmac.h"

#include <algorithm>

#include "base/rtl_exception.h"
#include "crypto/hash/kq_hash.h"
#include "crypto/kq_utils.h"

namespace tavrin {

namespace {

constexpr const char* kSInvalidInputArgs = "Invalid input arguments";

}  // namespace

TKeyedHashAlgorithm::~TKeyedHashAlgorithm() { WipeBytes(Key); }

THMAC::THMAC() : THMAC(nullptr, TBytes{}) {}

THMAC::THMAC(const THashAlgorithmClass* HashClass, const TBytes& Key) {
  if (HashClass == nullptr) throw Exception(kSInvalidInputArgs);
  inner_hash_ = HashClass->Create();
  if (!inner_hash_) throw Exception(kSInvalidInputArgs);
  block_size_ = inner_hash_->BlockSize();
  if (block_size_ <= 0) throw Exception(kSInvalidInputArgs);
  this->Key = Key;

  const size_t bs = static_cast<size_t>(block_size_);
  // Built at its final size so no reallocation leaves key bytes behind.
  TBytes working(bs, 0);
  if (Key.size() > bs) {
    inner_hash_->Initialize();
    TBytes digest = inner_hash_->ComputeHash(Key);
    std::copy(digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(std::min(digest.size(), bs)),
              working.begin());
    WipeBytes(digest);
  } else {
    std::copy(Key.begin(), Key.end(), working.begin());
  }
  inner_pad_.resize(bs);
  outer_pad_.resize(bs);
  for (size_t i = 0; i < bs; ++i) {
    inner_pad_[i] = working[i] ^ 0x36;
    outer_pad_[i] = working[i] ^ 0x5C;
  }
  WipeBytes(working);
  if (dynamic_cast<THash_SHA2_512*>(inner_hash_.get()) != nullptr) {
    inner_start_ = HashClass->Create();
    inner_start_->HashCore(inner_pad_.data(), 0, static_cast<int64_t>(bs));
    outer_start_ = HashClass->Create();
    outer_start_->HashCore(outer_pad_.data(), 0, static_cast<int64_t>(bs));
  }
  Initialize();
}

THMAC::~THMAC() {
  WipeBytes(inner_pad_);
  WipeBytes(outer_pad_);
}

int THMAC::HashSize() const { return inner_hash_->HashSize(); }

void THMAC::Initialize() {
  inner_hash_->Initialize();
  started_ = false;
}

// Brings the inner hash object, fresh or holding nothing worth keeping, to
// the state after pad: a copy of the kept state where there is one, else by
// hashing the pad.
void THMAC::StartWith(const TBytes& pad, const THashAlgorithm* padded) {
  if (padded != nullptr) {
    static_cast<THash_SHA2_512&>(*inner_hash_).CopyStateFrom(static_cast<const THash_SHA2_512&>(*padded));
  } else {
    inner_hash_->HashCore(pad.data(), 0, static_cast<int64_t>(pad.size()));
  }
}

void THMAC::HashCore(const uint8_t* buffer, size_t offset, int64_t count) {
  if (!started_) {
    StartWith(inner_pad_, inner_start_.get());
    started_ = true;
  }
  inner_hash_->HashCore(buffer, offset, count);
}

TBytes THMAC::HashFinal() {
  if (!started_) HashCore(nullptr, 0, 0);
  TBytes inner = inner_hash_->HashFinal();
  if (outer_start_ == nullptr) inner_hash_->Initialize();
  StartWith(outer_pad_, outer_start_.get());
  inner_hash_->HashCore(inner.data(), 0, static_cast<int64_t>(inner.size()));
  TBytes mac = inner_hash_->HashFinal();
  WipeBytes(inner);
  // Reset now rather than at the next Initialize: the finished state (which
  // held key-derived chaining values) is wiped, and a following TransformBlock
  // starts a new message under the same key.
  inner_hash_->Initialize();
  started_ = false;
  return mac;
}

}  // namespace tavrin
