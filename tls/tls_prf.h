// The pseudo-random functions of TLS 1.0 to 1.2: P_hash (RFC 2246 section
// 5) as an endless byte stream, the TLS 1.0/1.1 PRF (P_MD5 xor P_SHA1 over
// the two halves of the secret) and the TLS 1.2 PRF (P_SHA256, or P_SHA384
// for suites whose hash is SHA-384).
// Invariants: GetBytes hands the stream out in order whatever the sizes of
// the calls (the unread rest of a block waits for the next call); the
// secret, the seed, A(i), the output blocks and the halves of a TLS 1.0
// secret are wiped when the object goes. The file keeps to the hash
// headers, so the certificate and the cipher code may both include it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/kq_base_utils.h"
#include "base/rtl_types.h"
#include "crypto/hash/hash_algorithm.h"

namespace tavrin {

class THMAC;

class TExpansionDeriveBytes {
 public:
  // A null hash class or an empty seed raises EKqError seInvalidInputArgs.
  TExpansionDeriveBytes(const THashAlgorithmClass* HashClass, const TBytes& Secret, const TBytes& Seed);
  ~TExpansionDeriveBytes();
  TExpansionDeriveBytes(const TExpansionDeriveBytes&) = delete;
  TExpansionDeriveBytes& operator=(const TExpansionDeriveBytes&) = delete;

  // The next Count bytes; a negative count raises seInvalidInputArgs.
  TBytes GetBytes(int32_t Count);
  // The same into Out[0 .. Count).
  void GetBytesInto(uint8_t* Out, size_t Count);

 private:
  void NextBlock();

  std::unique_ptr<THMAC> Mac;
  TBytes Seed;
  TBytes A;
  TBytes Block;
  size_t Position = 0;
};

class TPseudoRandomDeriveBytes {
 public:
  virtual ~TPseudoRandomDeriveBytes() = default;
  TPseudoRandomDeriveBytes(const TPseudoRandomDeriveBytes&) = delete;
  TPseudoRandomDeriveBytes& operator=(const TPseudoRandomDeriveBytes&) = delete;

  // The next Count bytes of PRF(secret, label, seed); a negative count
  // raises seInvalidInputArgs.
  TBytes GetBytes(int32_t Count);
  virtual void GetBytesInto(uint8_t* Out, size_t Count) = 0;

  TKqHashAlgorithm GetHashAlgorithm() const noexcept { return HashAlgorithm; }

 protected:
  // An empty label raises seInvalidInputArgs.
  TPseudoRandomDeriveBytes(const std::string& Label, const TBytes& Seed, TKqHashAlgorithm Hash);
  // label + seed, the data every P_hash of the PRF runs over; wiped by the
  // constructor of the derived class once its streams hold copies.
  TBytes LabelAndSeed;
  TKqHashAlgorithm HashAlgorithm;
};

// TLS 1.0 and 1.1: P_MD5 over the first half of the secret xor P_SHA1 over
// the second (the halves share the middle byte of an odd-length secret).
// The hash algorithm is kept but does not change the function.
class TPseudoRandomDeriveBytes1 : public TPseudoRandomDeriveBytes {
 public:
  TPseudoRandomDeriveBytes1(const TBytes& Secret, const std::string& Label, const TBytes& Seed,
                            TKqHashAlgorithm Hash);
  ~TPseudoRandomDeriveBytes1() override;
  void GetBytesInto(uint8_t* Out, size_t Count) override;

 private:
  std::unique_ptr<TExpansionDeriveBytes> Md5;
  std::unique_ptr<TExpansionDeriveBytes> Sha1;
  TBytes Scratch;
};

// TLS 1.2: P_SHA384 for haSHA2_384, else P_SHA256 (also for suites whose
// hash is MD5 or SHA-1).
class TPseudoRandomDeriveBytes12 : public TPseudoRandomDeriveBytes {
 public:
  TPseudoRandomDeriveBytes12(const TBytes& Secret, const std::string& Label, const TBytes& Seed,
                             TKqHashAlgorithm Hash);
  ~TPseudoRandomDeriveBytes12() override;
  void GetBytesInto(uint8_t* Out, size_t Count) override;

 private:
  std::unique_ptr<TExpansionDeriveBytes> Stream;
};

// The class reference of a PRF: makes a PRF of that class.
using TPseudoRandomDeriveBytesClass = std::unique_ptr<TPseudoRandomDeriveBytes> (*)(const TBytes& Secret,
                                                                                   const std::string& Label,
                                                                                   const TBytes& Seed,
                                                                                   TKqHashAlgorithm Hash);
template <class T>
std::unique_ptr<TPseudoRandomDeriveBytes> CreatePseudoRandomDeriveBytes(const TBytes& Secret,
                                                                        const std::string& Label,
                                                                        const TBytes& Seed, TKqHashAlgorithm Hash) {
  return std::make_unique<T>(Secret, Label, Seed, Hash);
}

}  // namespace tavrin
