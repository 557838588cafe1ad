// What a key does with its material: signing and verifying (data, or a
// ready digest), encrypting and decrypting, with the dispatch by algorithm
// and padding. RSA follows RFC 8017 (EMSA-PKCS1-v1_5, EMSA-PSS,
// EME-PKCS1-v1_5, EME-OAEP, raw); DSA follows FIPS 186-4 with RFC 6979
// nonces; EC keys hand the work to their engine.
// Invariants:
//  - every RSA private operation is blinded (x · r^E, then times r^-1, with
//    r^-1 found through a second random factor so that Euclid never sees r)
//    and exponentiates through the constant-time ModPow of odd moduli;
//  - a signature or ciphertext is one modulus long and below N, or refused
//    before any private arithmetic;
//  - decryption padding is checked without a branch or an index that
//    depends on the block, and every malformed block takes the one failure
//    (EKqError 146); signature blocks and digests are compared through
//    SecureCompare;
//  - a DSA nonce is RFC 6979's, its exponent is k + Q or k + 2Q so that
//    G^k always takes an exponent of one bit length, and s is computed on
//    values blinded by a random factor;
//  - an RSA signature is given out only after it verified (a faulty
//    private operation must not leak a factor of N);
//  - temporary buffers holding secrets or plaintext are wiped.
#include <algorithm>
#include <mutex>

#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "base/secure_wipe.h"
#include "crypto/cipher/cipher_texts.h"
#include "crypto/ec/ec_cryptography.h"
#include "crypto/hash/hash_algorithm.h"
#include "crypto/kq_utils.h"
#include "crypto/random/kq_random.h"
#include "pki/keys/kq_key.h"
#include "pki/keys/kq_key_crypto.h"
#include "pki/keys/kq_key_hashing.h"
#include "pki/x509/kq_padding_mode.h"

namespace tavrin {

namespace {

using Int = std::unique_ptr<TBigInteger>;

constexpr const char* kMessageTooLong = "Message too long";
constexpr const char* kInvalidSaltLength = "Invalid salt length";

[[noreturn]] void RaiseEncryptingError(const char* Reason) {
  throw EKqError::CreateFmt(KqErrorMessage(seErrorEncryptingData), {Reason}, seErrorEncryptingData);
}

[[noreturn]] void RaiseCorruptPadding() { throw EKqError(seIPCorruptData); }

void CheckSignaturePadding(TKqPaddingMode Padding) {
  if (Padding != pmPKCS1 && Padding != pmPSS) throw EKqError(seImproperPaddingMode);
}

// Only RSA keys encrypt and decrypt.
void CheckEncryptingAlgorithm(TKqAsymmetricAlgorithm Algorithm) {
  if (Algorithm == aaDSA) throw EKqError(seDSACannotEncrypt);
  if (Algorithm == aaEC) throw EKqError(seECCannotEncrypt);
}

// An RSASSA-PSS key is for PSS signatures alone (RFC 4055 1.2).
void CheckNotSignatureOnly(const TKqRSAData& RSA) {
  if (RSA.PSSOnly) throw EKqError(seImproperPaddingMode);
}

bool RSAKeyAllowsSignature(const TKqRSAData& RSA, TKqPaddingMode Padding, const TKqPSSParams& Used) {
  if (!RSA.PSSOnly) return true;
  return Padding == pmPSS && (!RSA.PSSRestriction || RSA.PSSRestriction->Permits(Used));
}

void CheckEncryptionPadding(TKqPaddingMode Padding) {
  if (Padding != pmPKCS2 && Padding != pmOAEP && Padding != pmNone) throw EKqError(seImproperPaddingMode);
}

// A digest that claims a hash algorithm must have that algorithm's length:
// otherwise the DigestInfo (or PSS's hLen) would describe another value.
bool DigestFitsAlgorithm(const TBytes& Digest, TKqHashAlgorithm HashAlgorithm) {
  return HashAlgorithm == haNone ||
         Digest.size() == static_cast<size_t>(key_hashing::HashSize(HashAlgorithm));
}

// hLen of EMSA-PSS: H is a digest, so a hash algorithm is required.
size_t PSSHashLength(TKqHashAlgorithm HashAlgorithm) {
  if (HashAlgorithm == haNone) throw EKqError(seInvalidHashAlgorithm);
  return static_cast<size_t>(key_hashing::HashSize(HashAlgorithm));
}

void Append(TBytes& Dest, const TBytes& Source) { Dest.insert(Dest.end(), Source.begin(), Source.end()); }

// A uniformly random value in 1 .. Modulus - 1; the drawn bytes are wiped.
Int RandomBelow(const TBigInteger& Modulus, IKqRandom& Random) {
  const int bits = Modulus.BitCount();
  TBytes buffer(static_cast<size_t>(bits + 7) / 8);
  TWipeBytesOnExit wipe{buffer};
  for (;;) {
    Random.RandomRange(buffer, 0, static_cast<int>(buffer.size()));
    buffer[0] &= static_cast<uint8_t>(0xFF >> (buffer.size() * 8 - static_cast<size_t>(bits)));
    Int v = TBigInteger::CreateFromBytes(buffer);
    if (!v->IsZero() && v->LessThan(Modulus)) return v;
  }
}

// Bytes (big-endian) read as a number below Modulus: public values only
// (signatures, ciphertexts).
bool BelowModulus(const TBytes& Bytes, const TBigInteger& Modulus) {
  return TBigInteger::CreateFromBytes(Bytes)->LessThan(Modulus);
}

// ---------------------------------------------------------------------------
// Constant-time byte masks: all ones for true, zero for false.

uint64_t ByteEqMask(uint8_t A, uint8_t B) { return CtEqMask64(A, B); }
// A < B for values below 2^63.
uint64_t LessMask(uint64_t A, uint64_t B) { return CtValueBarrier64(0 - ((A - B) >> 63)); }

// An EME-PKCS1-v1_5 block of at least 11 bytes: 0x00 0x02, at least eight
// non-zero filler bytes, 0x00, M. One pass over every byte; the separator's
// place is kept by masked selection. All ones when the block holds.
uint64_t CheckPKCS2Block(const TBytes& EM, uint64_t& Separator) {
  uint64_t good = ByteEqMask(EM[0], 0x00) & ByteEqMask(EM[1], 0x02);
  uint64_t found = 0, separator = 0;
  for (size_t i = 2; i < EM.size(); ++i) {
    const uint64_t isZero = ByteEqMask(EM[i], 0x00);
    separator = CtSelect64(~found & isZero, i, separator);
    found |= isZero;
  }
  Separator = separator;
  return good & found & ~LessMask(separator, 10);
}

// ---------------------------------------------------------------------------
// The trace of the secret exponentiations (kq_key_crypto.h).

thread_local key_testing::TPrivateOpTrace* tTrace = nullptr;

// Base^Exponent mod M where the exponent or the base is secret: the
// constant-time ModPow (M is odd for every sound key).
Int SecretPower(const char* Name, const TBigInteger& Base, const TBigInteger& Exponent, const TBigInteger& M) {
  key_testing::TPrivateOpTrace* trace = tTrace;
  if (!trace) return Base.ModPow(Exponent, M);
  key_testing::TSecretPowerRecord record;
  record.Name = Name;
  record.Base = TBigInteger::CreateCopy(Base);
  record.ExponentBits = Exponent.BitCount();
  Int result = bigint_testing::ModPowCounted(Base, Exponent, M, record.Counts);
  trace->Powers.push_back(std::move(record));
  return result;
}

// ---------------------------------------------------------------------------
// DSA helpers

// The ECDSA engine holds the library's RFC 6979 generator and the digest
// conversion of SEC 1 / FIPS 186-4 (leftmost bits of the order's length);
// both are defined for any group order, so DSA lends the engine Q as N.
struct TDSAOrder {
  explicit TDSAOrder(const TBigInteger& Q) { Engine.N = TBigInteger::CreateCopy(Q); }
  TKqECCryptographyFp Engine;
};

// An exponent equal to K modulo Q with exactly bitlen(Q) + 1 bits: K + Q
// when that has them, else K + 2Q, chosen without a branch. G has order Q,
// so G^result = G^K, and the exponentiation's length no longer tells
// anything about K.
Int FixedLengthNonce(const TBigInteger& K, const TBigInteger& Q) {
  const int qBits = Q.BitCount();
  const size_t length = static_cast<size_t>(qBits + 2 + 7) / 8;
  Int once = K.Add(Q);
  Int twice = once->Add(Q);
  TBytes a = once->GetBytesFixed(static_cast<int>(length));
  TBytes b = twice->GetBytesFixed(static_cast<int>(length));
  TBytes chosen(length);
  TWipeBytesOnExit wipeA{a}, wipeB{b}, wipeChosen{chosen};
  const uint8_t topByte = a[length - 1 - static_cast<size_t>(qBits) / 8];
  const uint64_t keepOnce = 0 - static_cast<uint64_t>((topByte >> (qBits % 8)) & 1);
  for (size_t i = 0; i < length; ++i) chosen[i] = static_cast<uint8_t>(CtSelect64(keepOnce, a[i], b[i]));
  return TBigInteger::CreateFromBytes(chosen);
}

}  // namespace

namespace key_testing {

TScopedPrivateOpTrace::TScopedPrivateOpTrace(TPrivateOpTrace& Trace) noexcept : previous_(tTrace) {
  tTrace = &Trace;
}

TScopedPrivateOpTrace::~TScopedPrivateOpTrace() { tTrace = previous_; }

}  // namespace key_testing

// ---------------------------------------------------------------------------
// Entries

void TKqKey::Sign(TBytes& Signature, const TBytes& Data, TKqHashAlgorithm HashAlgorithm, TKqPaddingMode Padding) {
  if (HashAlgorithm == haNone) return SignHash(Signature, Data, HashAlgorithm, Padding);
  SignHash(Signature, key_hashing::HashOf(HashAlgorithm, Data), HashAlgorithm, Padding);
}

void TKqKey::SignHash(TBytes& Signature, const TBytes& Digest, TKqHashAlgorithm HashAlgorithm,
                      TKqPaddingMode Padding, const TKqPSSParams* PSSParams) {
  std::lock_guard guard(ItemLock());
  CheckReady();
  if (!GetIsPrivate()) throw EKqError(seCannotSignData);
  switch (algorithm_) {
    case aaDSA:
      return SignDSA(Signature, Digest);
    case aaRSA: {
      const TKqPSSParams& pss = PSSParams ? *PSSParams : *pssParams_;
      if (!RSAKeyAllowsSignature(rsa_, Padding, pss)) throw EKqError(seImproperPaddingMode);
      return SignRSA(Signature, Digest, HashAlgorithm, Padding, pss);
    }
    case aaEC:
      return SignEC(Signature, Digest);
  }
  RaiseBrokenKey();
}

bool TKqKey::Verify(const TBytes& Data, const TBytes& Signature, TKqHashAlgorithm HashAlgorithm,
                    TKqPaddingMode Padding, const TKqPSSParams* PSSParams) {
  if (HashAlgorithm == haNone) return VerifyHash(Data, Signature, HashAlgorithm, Padding, PSSParams);
  return VerifyHash(key_hashing::HashOf(HashAlgorithm, Data), Signature, HashAlgorithm, Padding, PSSParams);
}

bool TKqKey::VerifyHash(const TBytes& Digest, const TBytes& Signature, TKqHashAlgorithm HashAlgorithm,
                        TKqPaddingMode Padding, const TKqPSSParams* PSSParams) {
  std::lock_guard guard(ItemLock());
  CheckReady();
  switch (algorithm_) {
    case aaDSA:
      return VerifyDSA(Digest, Signature);
    case aaRSA: {
      const TKqPSSParams& pss = PSSParams ? *PSSParams : *pssParams_;
      return RSAKeyAllowsSignature(rsa_, Padding, pss) && VerifyRSA(Digest, Signature, HashAlgorithm, Padding, pss);
    }
    case aaEC:
      return VerifyEC(Digest, Signature);
  }
  RaiseBrokenKey();
}

void TKqKey::Encrypt(TBytes& Cipher, const TBytes& Data, TKqPaddingMode Padding) {
  std::lock_guard guard(ItemLock());
  CheckReady();
  CheckEncryptingAlgorithm(algorithm_);
  CheckNotSignatureOnly(rsa_);
  CheckEncryptionPadding(Padding);
  TBytes em = EncodeForEncryption(Data, Padding);
  TWipeBytesOnExit wipe{em};
  Cipher = RSAPublicOperation(em);
}

void TKqKey::Decrypt(TBytes& Data, const TBytes& Cipher, TKqPaddingMode Padding) {
  std::lock_guard guard(ItemLock());
  CheckReady();
  CheckEncryptingAlgorithm(algorithm_);
  CheckNotSignatureOnly(rsa_);
  if (!GetIsPrivate()) throw EKqError(seCannotDecryptData);
  CheckEncryptionPadding(Padding);
  if (Cipher.size() != RSAModulusBytes()) RaiseEncryptingError(SInvalidLength);
  if (!BelowModulus(Cipher, *rsa_.N)) RaiseCorruptPadding();
  TBytes em = RSAPrivateOperation(Cipher);
  TWipeBytesOnExit wipe{em};
  Data = DecodeAfterDecryption(em, Padding);
}

uint64_t TKqKey::DecryptPKCS2Fixed(TBytes& Data, const TBytes& Cipher, size_t Length) {
  std::lock_guard guard(ItemLock());
  CheckReady();
  CheckEncryptingAlgorithm(algorithm_);
  CheckNotSignatureOnly(rsa_);
  if (!GetIsPrivate()) throw EKqError(seCannotDecryptData);
  const size_t k = RSAModulusBytes();
  Data.assign(Length, 0);
  // Lengths and the ciphertext's range are what the sender chose and sees.
  if (k < 11 || Length > k - 11 || Cipher.size() != k || !BelowModulus(Cipher, *rsa_.N)) return 0;
  TBytes em = RSAPrivateOperation(Cipher);
  TWipeBytesOnExit wipe{em};
  uint64_t separator = 0;
  const uint64_t good = CheckPKCS2Block(em, separator) & CtEqMask64(separator, k - Length - 1);
  std::copy(em.end() - static_cast<std::ptrdiff_t>(Length), em.end(), Data.begin());
  return CtValueBarrier64(good);
}

// ---------------------------------------------------------------------------
// Mask generation and DigestInfo

TBytes TKqKey::MGF1(const TBytes& Seed, size_t Length, TKqHashAlgorithm HashAlgorithm) {
  TBytes mask;
  if (Length == 0) return mask;
  auto hash = key_hashing::CreateHash(HashAlgorithm);
  TBytes input(Seed);
  input.resize(Seed.size() + 4);
  TWipeBytesOnExit wipeInput{input};
  mask.reserve(Length + static_cast<size_t>(hash->HashSize()));
  for (uint32_t counter = 0; mask.size() < Length; ++counter) {
    PutUInt32BE(counter, input, Seed.size());
    TBytes block = hash->ComputeHash(input);
    Append(mask, block);
    WipeBytes(block);
  }
  SecureZero(mask.data() + Length, mask.size() - Length);
  mask.resize(Length);
  return mask;
}

TBytes TKqKey::GetDigestInfoPrefix(TKqHashAlgorithm HashAlgorithm) {
  // RFC 8017 section 9.2, note 1 (MD4 in the same form as MD5, 1.2.840.113549.2.4).
  switch (HashAlgorithm) {
    case haNone:
      return {};
    case haSHA1:
      return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    case haSHA2_256:
      return {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    case haSHA2_224:
      return {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
              0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
    case haSHA2_384:
      return {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
              0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    case haSHA2_512:
      return {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
              0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    case haMD5:
      return {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
              0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    case haMD4:
      return {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
              0x86, 0xf7, 0x0d, 0x02, 0x04, 0x05, 0x00, 0x04, 0x10};
    case haMD2:
      return {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
              0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
  }
  throw EKqError(seInvalidHashAlgorithm);
}

// ---------------------------------------------------------------------------
// RSA primitives

size_t TKqKey::RSAModulusBytes() const {
  if (!rsa_.N || !rsa_.E || rsa_.N->IsNotPositive()) RaiseBrokenKey();
  return static_cast<size_t>(rsa_.N->BitCount() + 7) / 8;
}

TBytes TKqKey::RSAPublicOperation(const TBytes& Input) const {
  const size_t k = RSAModulusBytes();
  Int y = TBigInteger::CreateFromBytes(Input)->ModPowPublic(*rsa_.E, *rsa_.N);
  return y->GetBytesFixed(static_cast<int>(k));
}

TBytes TKqKey::RSAPrivateOperation(const TBytes& Input) const {
  const TKqRSAData& key = rsa_;
  const size_t k = RSAModulusBytes();
  if (!key.P || !key.Q || !key.U || !key.DP || !key.DQ) RaiseBrokenKey();
  const TIntfPtr<IKqRandom> random = RequireRandomGenerator();
  const TBigInteger& n = *key.N;

  // The blinding pair r, r^-1 mod N. The inverse is taken of r·b for a
  // second random b, so the variable-time Euclid sees a value unrelated to
  // r; r^-1 = (r·b)^-1 · b.
  Int r, rInverse;
  for (;;) {
    r = RandomBelow(n, *random);
    Int b = RandomBelow(n, *random);
    Int rb = r->Multiply(*b)->Modulo(n);
    if (!rb->GCD(n)->IsEqual(*TBigInteger::CreateFromInt(1))) continue;
    rInverse = rb->ModInverse(n)->Multiply(*b)->Modulo(n);
    break;
  }
  // E is public, so r^E may follow its bits; the products never follow r.
  Int blinded = TBigInteger::CreateFromBytes(Input)->Multiply(*r->ModPowPublic(*key.E, n))->Modulo(n);
  if (key_testing::TPrivateOpTrace* trace = tTrace) trace->BlindedInputs.push_back(TBigInteger::CreateCopy(*blinded));

  // The Chinese remainder theorem on the blinded value.
  Int m1 = SecretPower("RSA m1", *blinded, *key.DP, *key.P);
  Int m2 = SecretPower("RSA m2", *blinded, *key.DQ, *key.Q);
  Int h = m1->Add(*key.P)->Subtract(*m2->Modulo(*key.P))->Multiply(*key.U)->Modulo(*key.P);
  Int m = m2->Add(*h->Multiply(*key.Q));
  return m->Multiply(*rInverse)->Modulo(n)->GetBytesFixed(static_cast<int>(k));
}

// ---------------------------------------------------------------------------
// Signature encodings

namespace {

// EMSA-PKCS1-v1_5: 0x00 0x01 FF..FF 0x00 T, K bytes; empty when T leaves
// fewer than eight filler bytes.
TBytes PKCS1SignatureBlock(const TBytes& T, size_t K) {
  TBytes em;
  if (K < T.size() + 11) return em;
  em.reserve(K);
  em.push_back(0x00);
  em.push_back(0x01);
  em.insert(em.end(), K - T.size() - 3, 0xFF);
  em.push_back(0x00);
  Append(em, T);
  return em;
}

// H of EMSA-PSS: the hash of eight zero bytes, the digest and the salt.
TBytes PSSHash(TKqHashAlgorithm HashAlgorithm, const TBytes& Digest, const uint8_t* Salt, size_t SaltLength) {
  // Reserved whole first: one allocation, and no growth path from a
  // fixed-size start for GCC's -O3 bounds analysis to misread.
  TBytes m;
  m.reserve(8 + Digest.size() + SaltLength);
  m.assign(8, 0x00);
  Append(m, Digest);
  m.insert(m.end(), Salt, Salt + SaltLength);
  return key_hashing::HashOf(HashAlgorithm, m);
}

}  // namespace

TBytes TKqKey::EncodeForSignature(const TBytes& Digest, TKqHashAlgorithm HashAlgorithm,
                                  TKqPaddingMode Padding, const TKqPSSParams& PSS) const {
  const TIntfPtr<IKqRandom> random = RequireRandomGenerator();
  const size_t k = RSAModulusBytes();
  switch (Padding) {
    case pmPKCS1: {
      TBytes t = GetDigestInfoPrefix(HashAlgorithm);
      Append(t, Digest);
      TBytes em = PKCS1SignatureBlock(t, k);
      if (em.empty()) RaiseEncryptingError(kMessageTooLong);
      return em;
    }
    case pmPSS: {
      // emBits = bitlen(N) - 1; emLen is k, or k - 1 when bitlen(N) is one
      // more than a multiple of 8 (then EM goes out behind a zero byte).
      const TKqPSSParams& params = PSS;
      const int emBits = rsa_.N->BitCount() - 1;
      const size_t emLen = static_cast<size_t>(emBits + 7) / 8;
      const size_t hLen = PSSHashLength(HashAlgorithm);
      if (params.SaltLength < 0 || emLen < hLen + static_cast<size_t>(params.SaltLength) + 2)
        RaiseEncryptingError(kInvalidSaltLength);
      const size_t sLen = static_cast<size_t>(params.SaltLength);
      TBytes salt(sLen);
      if (sLen > 0) random->RandomRange(salt, 0, static_cast<int>(sLen));
      const TBytes h = PSSHash(HashAlgorithm, Digest, salt.data(), sLen);
      const size_t dbLen = emLen - hLen - 1;
      TBytes db(dbLen - sLen - 1, 0x00);
      db.push_back(0x01);
      Append(db, salt);
      const TBytes mask = MGF1(h, dbLen, params.MaskGenHashAlgorithm);
      for (size_t i = 0; i < dbLen; ++i) db[i] ^= mask[i];
      db[0] &= static_cast<uint8_t>(0xFF >> (8 * emLen - static_cast<size_t>(emBits)));
      TBytes em(k - emLen, 0x00);
      Append(em, db);
      Append(em, h);
      em.push_back(0xBC);
      return em;
    }
    default:
      throw EKqError(seImproperPaddingMode);
  }
}

bool TKqKey::CheckSignatureEncoding(const TBytes& Digest, const TBytes& EM, TKqHashAlgorithm HashAlgorithm,
                                    TKqPaddingMode Padding, const TKqPSSParams& PSS) const {
  const size_t k = RSAModulusBytes();
  if (EM.size() != k) return false;
  switch (Padding) {
    case pmPKCS1: {
      // The encoding is deterministic: build the expected block and compare
      // all of it.
      TBytes t = GetDigestInfoPrefix(HashAlgorithm);
      Append(t, Digest);
      const TBytes expected = PKCS1SignatureBlock(t, k);
      return !expected.empty() && SecureCompare(expected.data(), EM.data(), k) == 0;
    }
    case pmPSS: {
      const TKqPSSParams& params = PSS;
      const int emBits = rsa_.N->BitCount() - 1;
      const size_t emLen = static_cast<size_t>(emBits + 7) / 8;
      const size_t hLen = PSSHashLength(HashAlgorithm);
      if (params.SaltLength < 0 || emLen < hLen + static_cast<size_t>(params.SaltLength) + 2) return false;
      const size_t sLen = static_cast<size_t>(params.SaltLength);
      const uint8_t* em = EM.data() + (k - emLen);
      const size_t zeroBits = 8 * emLen - static_cast<size_t>(emBits);
      const uint8_t topMask = static_cast<uint8_t>(0xFF >> zeroBits);
      // Every check runs; the answer is their conjunction.
      uint8_t bad = static_cast<uint8_t>(em[emLen - 1] ^ 0xBC);
      if (k > emLen) bad |= EM[0];
      bad |= static_cast<uint8_t>(em[0] & ~topMask);
      const size_t dbLen = emLen - hLen - 1;
      const TBytes h(em + dbLen, em + dbLen + hLen);
      TBytes db = MGF1(h, dbLen, params.MaskGenHashAlgorithm);
      for (size_t i = 0; i < dbLen; ++i) db[i] ^= em[i];
      db[0] &= topMask;
      const size_t psLen = dbLen - sLen - 1;
      for (size_t i = 0; i < psLen; ++i) bad |= db[i];
      bad |= static_cast<uint8_t>(db[psLen] ^ 0x01);
      const TBytes computed = PSSHash(HashAlgorithm, Digest, db.data() + psLen + 1, sLen);
      const bool sameHash = SecureCompare(computed.data(), h.data(), hLen) == 0;
      return (bad == 0) & sameHash;
    }
    default:
      throw EKqError(seImproperPaddingMode);
  }
}

void TKqKey::SignRSA(TBytes& Signature, const TBytes& Digest, TKqHashAlgorithm HashAlgorithm,
                     TKqPaddingMode Padding, const TKqPSSParams& PSS) const {
  CheckSignaturePadding(Padding);
  if (!DigestFitsAlgorithm(Digest, HashAlgorithm)) throw EKqError(seInvalidInputArgs);
  const TBytes em = EncodeForSignature(Digest, HashAlgorithm, Padding, PSS);
  TBytes signature = RSAPrivateOperation(em);
  if (!VerifyRSA(Digest, signature, HashAlgorithm, Padding, PSS)) throw EKqError(seErrorSigningData);
  Signature = std::move(signature);
}

bool TKqKey::VerifyRSA(const TBytes& Digest, const TBytes& Signature, TKqHashAlgorithm HashAlgorithm,
                       TKqPaddingMode Padding, const TKqPSSParams& PSS) const {
  CheckSignaturePadding(Padding);
  if (Signature.size() != RSAModulusBytes() || !BelowModulus(Signature, *rsa_.N)) return false;
  if (!DigestFitsAlgorithm(Digest, HashAlgorithm)) return false;
  return CheckSignatureEncoding(Digest, RSAPublicOperation(Signature), HashAlgorithm, Padding, PSS);
}

// ---------------------------------------------------------------------------
// Encryption encodings

TBytes TKqKey::EncodeForEncryption(const TBytes& M, TKqPaddingMode Padding) {
  const TIntfPtr<IKqRandom> random = RequireRandomGenerator();
  const size_t k = RSAModulusBytes();
  const size_t mLen = M.size();
  switch (Padding) {
    case pmPKCS2: {
      if (mLen + 11 > k) RaiseEncryptingError(kMessageTooLong);
      TBytes em(k, 0x00);
      em[1] = 0x02;
      const size_t psEnd = k - mLen - 1;
      random->RandomRange(em, 2, static_cast<int>(psEnd - 2));
      for (size_t i = 2; i < psEnd; ++i)
        while (em[i] == 0) random->RandomRange(em, static_cast<int>(i), 1);
      std::copy(M.begin(), M.end(), em.begin() + static_cast<std::ptrdiff_t>(psEnd + 1));
      return em;
    }
    case pmOAEP: {
      TKqOAEPParams& params = OAEPParams();
      const size_t hLen = static_cast<size_t>(key_hashing::HashSize(params.GetHashAlgorithm()));
      if (mLen + 2 * hLen + 2 > k) RaiseEncryptingError(kMessageTooLong);
      const size_t dbLen = k - hLen - 1;
      TBytes db = params.GetLabelHash();
      TWipeBytesOnExit wipeDB{db};
      db.resize(dbLen - mLen - 1, 0x00);
      db.push_back(0x01);
      Append(db, M);
      TBytes seed(hLen);
      TWipeBytesOnExit wipeSeed{seed};
      random->RandomRange(seed, 0, static_cast<int>(hLen));
      const TBytes dbMask = MGF1(seed, dbLen, params.MaskGenHashAlgorithm);
      for (size_t i = 0; i < dbLen; ++i) db[i] ^= dbMask[i];
      const TBytes seedMask = MGF1(db, hLen, params.MaskGenHashAlgorithm);
      TBytes em{0x00};
      em.reserve(k);
      for (size_t i = 0; i < hLen; ++i) em.push_back(static_cast<uint8_t>(seed[i] ^ seedMask[i]));
      Append(em, db);
      return em;
    }
    case pmNone:
      if (mLen != k) RaiseEncryptingError(SInvalidLength);
      if (!BelowModulus(M, *rsa_.N)) RaiseEncryptingError(kMessageTooLong);
      return M;
    default:
      throw EKqError(seImproperPaddingMode);
  }
}

TBytes TKqKey::DecodeAfterDecryption(const TBytes& EM, TKqPaddingMode Padding) {
  const size_t k = EM.size();
  switch (Padding) {
    case pmPKCS2: {
      // 0x00 0x02, at least eight non-zero filler bytes, 0x00, M. One pass
      // over every byte; the separator's place is kept by masked selection.
      if (k < 11) RaiseCorruptPadding();
      uint64_t separator = 0;
      const uint64_t good = CheckPKCS2Block(EM, separator);
      if (CtValueBarrier64(good) == 0) RaiseCorruptPadding();
      return TBytes(EM.begin() + static_cast<std::ptrdiff_t>(separator + 1), EM.end());
    }
    case pmOAEP: {
      TKqOAEPParams& params = OAEPParams();
      const size_t hLen = static_cast<size_t>(key_hashing::HashSize(params.GetHashAlgorithm()));
      if (k < 2 * hLen + 2) RaiseCorruptPadding();
      const size_t dbLen = k - hLen - 1;
      const TBytes maskedDB(EM.begin() + static_cast<std::ptrdiff_t>(hLen + 1), EM.end());
      TBytes seed = MGF1(maskedDB, hLen, params.MaskGenHashAlgorithm);
      TWipeBytesOnExit wipeSeed{seed};
      for (size_t i = 0; i < hLen; ++i) seed[i] ^= EM[1 + i];
      TBytes db = MGF1(seed, dbLen, params.MaskGenHashAlgorithm);
      TWipeBytesOnExit wipeDB{db};
      for (size_t i = 0; i < dbLen; ++i) db[i] ^= maskedDB[i];
      const TBytes labelHash = params.GetLabelHash();
      uint64_t good = ByteEqMask(EM[0], 0x00) & CtIsZeroMask64(static_cast<uint64_t>(static_cast<uint32_t>(
                                                     SecureCompare(db.data(), labelHash.data(), hLen))));
      // After lHash: zero bytes, then 0x01, then M.
      uint64_t found = 0, separator = 0, stray = 0;
      for (size_t i = hLen; i < dbLen; ++i) {
        const uint64_t isOne = ByteEqMask(db[i], 0x01);
        const uint64_t isZero = ByteEqMask(db[i], 0x00);
        separator = CtSelect64(~found & isOne, i, separator);
        stray |= ~found & ~isOne & ~isZero;
        found |= isOne;
      }
      good &= found & ~stray;
      if (CtValueBarrier64(good) == 0) RaiseCorruptPadding();
      return TBytes(db.begin() + static_cast<std::ptrdiff_t>(separator + 1), db.end());
    }
    case pmNone:
      return EM;
    default:
      throw EKqError(seImproperPaddingMode);
  }
}

// ---------------------------------------------------------------------------
// DSA

void TKqKey::CheckDSAMaterial() const {
  const TKqDSAData& key = dsa_;
  if (!key.P || !key.Q || !key.G || !key.Y || key.Q->BitCount() < 2) RaiseBrokenKey();
}

void TKqKey::SignDSA(TBytes& Signature, const TBytes& Digest) const {
  CheckDSAMaterial();
  const TKqDSAData& key = dsa_;
  const TBigInteger& q = *key.Q;
  const TIntfPtr<IKqRandom> random = RequireRandomGenerator();
  const TDSAOrder order(q);
  const Int m = order.Engine.HashToInteger(Digest);
  // Each half is as long as the digest (SSH's 40-byte "ssh-dss" blob for
  // SHA-1), or as Q when Q is longer.
  const size_t half = std::max(Digest.size(), static_cast<size_t>(q.BitCount() + 7) / 8);
  for (int attempt = 0;; ++attempt) {
    const Int k = order.Engine.DeterministicNonce(*key.X, Digest, attempt);
    const Int r = SecretPower("DSA G^k", *key.G, *FixedLengthNonce(*k, q), *key.P)->Modulo(q);
    if (r->IsZero()) continue;
    // s = k^-1 (m + X·r) = (k·b)^-1 (b·m + (X·b)·r) for a random b: the
    // products and reductions work on blinded values only.
    const Int b = RandomBelow(q, *random);
    const Int kbInverse = k->Multiply(*b)->Modulo(q)->ModInverseConstTime(q);
    const Int xbr = key.X->Multiply(*b)->Modulo(q)->Multiply(*r)->Modulo(q);
    const Int s = xbr->Add(*m->Multiply(*b)->Modulo(q))->Multiply(*kbInverse)->Modulo(q);
    if (s->IsZero()) continue;
    Signature = r->GetBytesFixed(static_cast<int>(half));
    Append(Signature, s->GetBytesFixed(static_cast<int>(half)));
    return;
  }
}

bool TKqKey::VerifyDSA(const TBytes& Digest, const TBytes& Signature) const {
  CheckDSAMaterial();
  const TKqDSAData& key = dsa_;
  const TBigInteger& q = *key.Q;
  // Two halves of one length; r and s in 1 .. Q-1 (FIPS 186-4 4.7).
  if (Signature.empty() || Signature.size() % 2 != 0) return false;
  const int half = static_cast<int>(Signature.size() / 2);
  const Int r = TBigInteger::CreateFromBytesRange(Signature, 0, half);
  const Int s = TBigInteger::CreateFromBytesRange(Signature, half, half);
  if (r->IsZero() || r->GreaterOrEqual(q) || s->IsZero() || s->GreaterOrEqual(q)) return false;
  const TDSAOrder order(q);
  const Int m = order.Engine.HashToInteger(Digest);
  const Int w = s->ModInverse(q);
  const Int u1 = m->Multiply(*w)->Modulo(q);
  const Int u2 = r->Multiply(*w)->Modulo(q);
  const Int v = key.G->ModPow(*u1, *key.P)->Multiply(*key.Y->ModPow(*u2, *key.P))->Modulo(*key.P)->Modulo(q);
  return v->IsEqual(*r);
}

// ---------------------------------------------------------------------------
// EC: the engine's own rulings (RFC 6979 ECDSA nonces, Ed25519's checks).

void TKqKey::SignEC(TBytes& Signature, const TBytes& Digest) const {
  const TKqECData& key = ec_;
  if (!key.ECCryptography || !key.PublicPoint || !key.PrivateKey) RaiseBrokenKey();
  key.ECCryptography->Sign(Signature, Digest, key.PrivateKey.get(), key.PublicPoint.get());
}

bool TKqKey::VerifyEC(const TBytes& Digest, const TBytes& Signature) const {
  const TKqECData& key = ec_;
  if (!key.ECCryptography || !key.PublicPoint) RaiseBrokenKey();
  return key.ECCryptography->Verify(Digest, Signature, key.PublicPoint.get());
}

}  // namespace tavrin
