// Framework operations of THashAlgorithm (see hash_algorithm.h).
#include "crypto/hash/hash_algorithm.h"

#include <cstring>

#include "crypto/crypto_errors.h"
#include "crypto/kq_utils.h"

namespace tavrin {

namespace {

// Builds the framework operations on the HashCore, HashFinal and Initialize of the concrete hash.
// The TBytes overloads that take a range check it first and pass a raw pointer on, while the
// pointer overloads take the range as given. Both finalising paths keep the digest in hash_value_
// and wipe the previous one before replacing it. TransformFinalBlock does not reset, so Initialize
// must come before the next message, whereas ComputeHashRange resets by itself.
void CheckRange(const TBytes& b, size_t offset, int64_t count) {
  if (count <= 0) return;  // HashCore ignores it
  // Testing offset first keeps the unsigned subtraction from wrapping. With 10 bytes, offset 8 and
  // count 3, 10 - 8 = 2 is below 3 and raises.
  if (offset > b.size() || b.size() - offset < static_cast<uint64_t>(count)) RaiseInvalidInputArgs();
}

}  // namespace

THashAlgorithm::~THashAlgorithm() { SecureZero(hash_value_.data(), hash_value_.size()); }

void THashAlgorithm::TransformBlock(const TBytes& buffer, size_t offset, int64_t count) {
  CheckRange(buffer, offset, count);
  HashCore(buffer.data(), offset, count);
}

int64_t THashAlgorithm::TransformBlockCopy(const TBytes& input, size_t inputOffset, int64_t count,
                                           TBytes& output, size_t outputOffset) {
  CheckRange(input, inputOffset, count);
  HashCore(input.data(), inputOffset, count);
  if (count > 0 && !(&input == &output && inputOffset == outputOffset)) {
    CheckRange(output, outputOffset, count);
    // input and output may be one array with overlapping ranges, which memcpy would not allow.
    std::memmove(output.data() + outputOffset, input.data() + inputOffset,
                 static_cast<size_t>(count));
  }
  return count;
}

void THashAlgorithm::TransformFinalBlock(const uint8_t* buffer, size_t offset, int64_t count) {
  HashCore(buffer, offset, count);
  SecureZero(hash_value_.data(), hash_value_.size());
  hash_value_ = HashFinal();
}

void THashAlgorithm::TransformFinalBlock(const TBytes& buffer, size_t offset, int64_t count) {
  CheckRange(buffer, offset, count);
  TransformFinalBlock(buffer.data(), offset, count);
}

void THashAlgorithm::TransformFinalBytes(const TBytes& bytes, int64_t count) {
  TransformFinalBlock(bytes, 0, count);
}

TBytes THashAlgorithm::ComputeHashRange(const uint8_t* buffer, size_t offset, int64_t count) {
  HashCore(buffer, offset, count);
  SecureZero(hash_value_.data(), hash_value_.size());
  hash_value_ = HashFinal();
  // hash_value_ is private to the base, so the digest survives the subclass's reset.
  Initialize();
  return hash_value_;
}

TBytes THashAlgorithm::ComputeHashRange(const TBytes& buffer, size_t offset, int64_t count) {
  CheckRange(buffer, offset, count);
  return ComputeHashRange(buffer.data(), offset, count);
}

TBytes THashAlgorithm::ComputeHash(const TBytes& bytes) {
  return ComputeHashRange(bytes.data(), 0, static_cast<int64_t>(bytes.size()));
}

}  // namespace tavrin
