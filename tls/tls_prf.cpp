// P_hash and the TLS 1.0 to 1.2 PRFs.
#include "tls/tls_prf.h"

#include <algorithm>
#include <cstring>

#include "base/kq_errors.h"
#include "base/secure_wipe.h"
#include "crypto/hash/hmac.h"
#include "crypto/hash/kq_hash.h"

namespace tavrin {

// ---------------------------------------------------------------------------
// TExpansionDeriveBytes

TExpansionDeriveBytes::TExpansionDeriveBytes(const THashAlgorithmClass* HashClass, const TBytes& Secret,
                                             const TBytes& Value)
    : Seed(Value) {
  // The destructor does not run when a constructor throws, so the copied Seed has to be wiped
  // here.
  if (!HashClass || Value.empty()) {
    WipeBytes(Seed);
    throw EKqError(seInvalidInputArgs);
  }
  Mac = std::make_unique<THMAC>(HashClass, Secret);
  // This is A(1), the HMAC of the seed. Block is still empty, so the first request for bytes makes
  // the first output block.
  A = Mac->ComputeHash(Seed);
}

TExpansionDeriveBytes::~TExpansionDeriveBytes() {
  WipeBytes(Seed);
  WipeBytes(A);
  WipeBytes(Block);
}

void TExpansionDeriveBytes::NextBlock() {
  WipeBytes(Block);
  // The output block is the HMAC of A followed by Seed, fed in two pieces. It must be finished
  // before A moves on, and Initialize readies the same keyed Mac for the next computation.
  Mac->HashCore(A.data(), 0, static_cast<int64_t>(A.size()));
  Mac->HashCore(Seed.data(), 0, static_cast<int64_t>(Seed.size()));
  Block = Mac->HashFinal();
  Mac->Initialize();
  // A is the input here, so the result goes to a separate buffer. The old A is wiped before the
  // swap hands its storage to next.
  TBytes next = Mac->ComputeHash(A);
  WipeBytes(A);
  A.swap(next);
  Position = 0;
}

void TExpansionDeriveBytes::GetBytesInto(uint8_t* Out, size_t Count) {
  // Unused bytes of a block stay for the next call, so successive calls continue one stream. With
  // 32-byte blocks, a request for 12 and then one for 40 takes 12, then 20, then 20 from the
  // second block.
  while (Count > 0) {
    if (Position >= Block.size()) NextBlock();
    const size_t n = std::min(Count, Block.size() - Position);
    std::memcpy(Out, Block.data() + Position, n);
    Position += n;
    Out += n;
    Count -= n;
  }
}

TBytes TExpansionDeriveBytes::GetBytes(int32_t Count) {
  if (Count < 0) throw EKqError(seInvalidInputArgs);
  TBytes out(static_cast<size_t>(Count));
  GetBytesInto(out.data(), out.size());
  return out;
}

// ---------------------------------------------------------------------------
// The PRFs

TPseudoRandomDeriveBytes::TPseudoRandomDeriveBytes(const std::string& Label, const TBytes& Seed,
                                                   TKqHashAlgorithm Hash)
    : HashAlgorithm(Hash) {
  // A non-empty label also keeps LabelAndSeed non-empty, which TExpansionDeriveBytes requires;
  // Seed alone may be empty.
  if (Label.empty()) throw EKqError(seInvalidInputArgs);
  LabelAndSeed.assign(Label.begin(), Label.end());
  LabelAndSeed.insert(LabelAndSeed.end(), Seed.begin(), Seed.end());
}

TBytes TPseudoRandomDeriveBytes::GetBytes(int32_t Count) {
  if (Count < 0) throw EKqError(seInvalidInputArgs);
  TBytes out(static_cast<size_t>(Count));
  GetBytesInto(out.data(), out.size());
  return out;
}

TPseudoRandomDeriveBytes1::TPseudoRandomDeriveBytes1(const TBytes& Secret, const std::string& Label,
                                                     const TBytes& Seed, TKqHashAlgorithm Hash)
    : TPseudoRandomDeriveBytes(Label, Seed, Hash) {
  // Each expansion keeps its own copy as Seed, so this one can be wiped when the constructor ends.
  TWipeBytesOnExit wipeData(LabelAndSeed);
  // Rounding up makes the halves share the middle byte of an odd secret: 5 bytes give bytes 0 to 2
  // and 2 to 4, while 48 split into 24 and 24.
  const size_t half = (Secret.size() + 1) / 2;
  TBytes s1(Secret.begin(), Secret.begin() + static_cast<std::ptrdiff_t>(half));
  TBytes s2(Secret.end() - static_cast<std::ptrdiff_t>(half), Secret.end());
  TWipeBytesOnExit wipeS1(s1), wipeS2(s2);
  Md5 = std::make_unique<TExpansionDeriveBytes>(&THash_MD5::StaticClassType(), s1, LabelAndSeed);
  Sha1 = std::make_unique<TExpansionDeriveBytes>(&THash_SHA1::StaticClassType(), s2, LabelAndSeed);
}

TPseudoRandomDeriveBytes1::~TPseudoRandomDeriveBytes1() { WipeBytes(Scratch); }

void TPseudoRandomDeriveBytes1::GetBytesInto(uint8_t* Out, size_t Count) {
  // Both streams advance by the same Count, so they stay in step across calls although their block
  // sizes differ (16 and 20 bytes).
  Md5->GetBytesInto(Out, Count);
  Scratch.resize(Count);
  Sha1->GetBytesInto(Scratch.data(), Count);
  for (size_t i = 0; i < Count; ++i) Out[i] ^= Scratch[i];
  SecureZero(Scratch.data(), Scratch.size());
}

TPseudoRandomDeriveBytes12::TPseudoRandomDeriveBytes12(const TBytes& Secret, const std::string& Label,
                                                       const TBytes& Seed, TKqHashAlgorithm Hash)
    : TPseudoRandomDeriveBytes(Label, Seed, Hash) {
  TWipeBytesOnExit wipeData(LabelAndSeed);
  // Any Hash other than haSHA2_384 selects SHA-256.
  const THashAlgorithmClass& hash =
      Hash == haSHA2_384 ? THash_SHA2_384::StaticClassType() : THash_SHA2_256::StaticClassType();
  Stream = std::make_unique<TExpansionDeriveBytes>(&hash, Secret, LabelAndSeed);
}

TPseudoRandomDeriveBytes12::~TPseudoRandomDeriveBytes12() = default;

void TPseudoRandomDeriveBytes12::GetBytesInto(uint8_t* Out, size_t Count) { Stream->GetBytesInto(Out, Count); }

}  // namespace tavrin
