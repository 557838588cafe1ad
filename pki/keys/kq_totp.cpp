// RFC 6238 codes: step counter, HMAC, dynamic truncation.
#include "pki/keys/kq_totp.h"

#include "base/byte_conv.h"
#include "base/kq_errors.h"
#include "base/secure_wipe.h"
#include "crypto/cipher_factory.h"
#include "crypto/hash/hmac.h"
#include "pki/x509/kq_clock.h"

namespace tavrin {

namespace {

// RFC 4226's truncation reads four bytes at an offset of up to 15.
constexpr int32_t kMinDigestSize = 20;
// Nine digits is the most that fits: 10^9 stays inside 32 bits, while 10^10 would overflow the
// modulus built in Generate.
constexpr int32_t kMaxDigits = 9;

}  // namespace

int32_t TTOTPToken::Generate(const std::string& Secret, int32_t Period, int32_t Digits,
                             TKqHashAlgorithm HashAlgorithm) {
  if (Digits < 0 || Digits > kMaxDigits || Period < 1) throw EKqError(seInvalidInputArgs);
  if (CipherFactory::GetHashSize(HashAlgorithm) < kMinDigestSize) throw EKqError(seInvalidHashAlgorithm);

  TBytes key = TBase32::Decode(TBytes(Secret.begin(), Secret.end()));
  TWipeBytesOnExit wipeKey(key);
  // Whole division numbers the step, so with a Period of 30 the seconds 30 to 59 all give step 1.
  // The Period check above keeps the divisor from being zero.
  const uint64_t step = static_cast<uint64_t>(KqUnixTimeUTC() / Period);
  TBytes message(8);
  StoreBE<uint64_t>(message.data(), step);

  THMAC hmac(CipherFactory::GetHashClass(HashAlgorithm), key);
  TBytes mac = hmac.ComputeHash(message);
  TWipeBytesOnExit wipeMac(mac);
  const size_t offset = mac.back() & 0x0F;
  // Clearing the top bit keeps the code within int32_t. With 6 digits a code of 1,234,567,890
  // becomes 567,890.
  const uint32_t code = LoadBE<uint32_t>(mac.data() + offset) & 0x7FFFFFFFu;
  uint32_t modulus = 1;
  for (int32_t i = 0; i < Digits; ++i) modulus *= 10;
  return static_cast<int32_t>(code % modulus);
}

}  // namespace tavrin
