// RC4: key scheduling over a 256-byte permutation with the key taken
// cyclically, then the byte-wise generator. The saved copy of the permutation
// lets ResetFeedback restart the stream without the key.
#include "crypto/cipher/rc4.h"

#include <cstring>
#include <utility>

#include "crypto/kq_utils.h"

namespace tavrin {

void TCipher_RC4::GetAlgorithmInfo(int32_t& BlockSize, int32_t& KeyScheduleSize,
                                   TKeySizes& KeySizes) {
  BlockSize = 32;
  KeyScheduleSize = 512;
  KeySizes.MinSize = 40;
  KeySizes.MaxSize = 2048;
  KeySizes.StepSize = 8;
}

TCipher_RC4::~TCipher_RC4() {
  I = J = SavedI = SavedJ = 0;
}

void TCipher_RC4::ScheduleKey(const TBytes& Key, const uint8_t* IVBuffer) {
  // The length is capped before the narrowing cast, so a huge size cannot wrap into a valid one;
  // 4096 bytes is still above the 256-byte maximum and is refused.
  CheckKeySize(Key.size() > 4096 ? 4096 : static_cast<int32_t>(Key.size()));
  I = J = 0;
  uint8_t* s = KeySchedule.data();
  for (int n = 0; n < 256; ++n) s[n] = static_cast<uint8_t>(n);
  uint8_t j = 0;
  for (size_t n = 0; n < 256; ++n) {
    // The uint8_t index wraps modulo 256. The key size check above also guarantees that the modulo
    // here does not divide by zero.
    j = static_cast<uint8_t>(j + s[n] + Key[n % Key.size()]);
    std::swap(s[n], s[j]);
  }
  InitIV(IVBuffer);
  std::memcpy(s + 256, s, 256);
  SavedI = SavedJ = 0;
}

void TCipher_RC4::EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) {
  uint8_t* p = Data + 4 * static_cast<size_t>(WordIndex);
  // A Count below 32 consumes just that many key stream bytes, so a later call carries on at the
  // next byte.
  int32_t n = Count == 0 ? BlockSize : Count;
  uint8_t* s = KeySchedule.data();
  uint8_t i = I, j = J;
  for (int32_t k = 0; k < n; ++k) {
    i = static_cast<uint8_t>(i + 1);
    uint8_t si = s[i];
    j = static_cast<uint8_t>(j + si);
    uint8_t sj = s[j];
    s[i] = sj;
    s[j] = si;
    p[k] ^= s[static_cast<uint8_t>(si + sj)];
  }
  I = i;
  J = j;
}

void TCipher_RC4::ResetFeedback() {
  TSymmetricAlgorithm::ResetFeedback();
  // The indices and the permutation belong together: restoring one without the other would give a
  // different key stream.
  I = SavedI;
  J = SavedJ;
  std::memcpy(KeySchedule.data(), KeySchedule.data() + 256, 256);
}

}  // namespace tavrin
