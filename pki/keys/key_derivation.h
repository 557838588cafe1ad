// TKqKeyDerivationProcessor: the password-based key derivations of the key
// files and PKCS#12 containers (PBKDF1 with OpenSSL's extension to any
// length, PBKDF2, the PKCS#12 derivation of RFC 7292 appendix B.2 and
// OpenSSH's bcrypt_pbkdf), and the one entry that turns a password-based
// encryption AlgorithmIdentifier into a keyed cipher.
//
// Invariants: the class has class functions only and holds no state, so any
// thread may call it. Passwords are UTF-8 text and enter the derivations as
// those bytes, except in the PKCS#12 derivation, which takes them as UTF-16
// big-endian. The password bytes, every intermediate digest and buffer, and a
// derived key that only keys a cipher are overwritten with zeros before their
// memory is released, on success and on failure alike. Iteration counts and
// bcrypt rounds below 1 and negative lengths are refused with EKqError 2
// before anything is derived; the output parameter is then left unchanged.
// The work a file asks for is held to TKqKeyFileWorkLimits by the readers of
// files (these derivations, given their counts directly, do not check).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/kq_base_utils.h"
#include "base/kq_errors.h"
#include "base/rtl_types.h"
#include "crypto/cipher/symmetric_algorithm.h"

namespace tavrin {

// The most work a key file or container may ask of its password derivation,
// compared with what the file declares before anything is derived or
// allocated, so that a file cannot make an import run for hours or take
// gigabytes. The defaults take what the real tools write by default with
// room to spare: puttygen's Argon2id of 8 MiB and a few dozen passes,
// ssh-keygen's 16 bcrypt rounds (-a 100 and more for the careful), openssl's
// and Windows' 2048 to 10000 PBKDF2 iterations and the 600000 of current
// advice.
struct TKqKeyFileWorkLimits {
  int64_t MaxArgon2MemoryKiB = 256 * 1024;  // PuTTY's Argon2-Memory
  int64_t MaxArgon2Passes = 1000;           // PuTTY's Argon2-Passes
  int64_t MaxBcryptRounds = 10000;          // OpenSSH's bcrypt rounds
  int64_t MaxIterations = 10000000;         // PKCS#5 / PKCS#12 iteration counts (PKCS#8, PKCS#12, its MAC)
};

// The limits in force for the whole process, and their change; any thread.
TKqKeyFileWorkLimits KeyFileWorkLimits();
void SetKeyFileWorkLimits(const TKqKeyFileWorkLimits& Limits);
// Raises EKqError Code with its text followed by a sentence naming
// Parameter, Value and Limit when Value is above Limit.
void CheckKeyFileWork(const char* Parameter, int64_t Value, int64_t Limit, TKqErrorCode Code);

class TKqKeyDerivationProcessor {
 public:
  TKqKeyDerivationProcessor() = delete;

  // PKCS#5 PBKDF1 over Hash, extended past one digest as OpenSSL's
  // EVP_BytesToKey does: only the first 8 bytes of Salt count; each further
  // digest hashes the previous one before (DigestLast false, OpenSSL's
  // order) or after (DigestLast true) Password || Salt. haNone or an
  // unknown hash: EKqError 13.
  static void PBKDF1(TBytes& Key, TKqHashAlgorithm Hash, std::string_view Password, const TBytes& Salt,
                     int32_t KeyLength, int32_t Iterations, bool DigestLast);
  // PBKDF2 of RFC 8018 section 5.2 with HMAC over Hash as its PRF. haNone or
  // an unknown hash: EKqError 13.
  static void PBKDF2(TBytes& Key, TKqHashAlgorithm Hash, std::string_view Password, const TBytes& Salt,
                     int32_t KeyLength, int32_t Iterations);
  // RFC 7292 appendix B.2; Purpose 0 derives a key (ID 1), 1 an IV (ID 2),
  // 2 a MAC key (ID 3). Another Purpose: ArgumentException "KeyPurpose".
  // An empty password adds no bytes at all (not even the terminator),
  // unless EmptyAsTerminator: then it is the two-byte terminator alone, the
  // form OpenSSL writes for an empty password it was given.
  static void PKCS12KDF(TBytes& Key, TKqHashAlgorithm Hash, std::string_view Password, const TBytes& Salt,
                        int32_t Purpose, int32_t Iterations, int32_t KeyLength, bool EmptyAsTerminator = false);

  // bcrypt_pbkdf's core: 32 bytes from the 64-byte SHA-512 digests of the
  // password and the salt (other lengths: EKqError 2).
  static void BcryptHash(TBytes& Output, const TBytes& PasswordDigest, const TBytes& SaltDigest);
  // BcryptHash over SHA-512 (Salt || BlockNumber as 4 big-endian bytes), or
  // SHA-512 (Salt) when BlockNumber is 0 (the rounds after the first).
  static void BcryptPBKDFBlock(TBytes& Output, const TBytes& PasswordDigest, const TBytes& Salt,
                               uint32_t BlockNumber);
  // OpenSSH's bcrypt_pbkdf: the 32-byte blocks are spread over the key
  // interleaved, byte k of block n at position (n - 1) + k * stride.
  static void BcryptPBKDF(TBytes& Key, std::string_view Password, const TBytes& Salt, int32_t Rounds,
                          int32_t KeyLength);

  // A keyed cipher for the password-based encryption scheme AlgorithmOID
  // with its DER Parameters: PBES2 with PBKDF2 (its PRF read from the
  // parameters, HMAC-SHA-1 when absent) and AES-CBC or DES-EDE3-CBC; the
  // PKCS#5 PBES1 schemes; the PKCS#12 PBE schemes. Null, without an
  // exception, for an identifier it does not know, parameters that do not
  // fit the scheme's structure, a PBES2 key length other than the cipher's
  // or an unknown PRF. A PBES2 cipher outside the four: EKqError 165.
  // EmptyAsTerminator is that of PKCS12KDF, for the PKCS#12 schemes.
  static TSymmetricAlgorithmPtr CreatePBECipher(const std::string& AlgorithmOID, const TBytes& Parameters,
                                                std::string_view Password, bool EmptyAsTerminator = false);
};

}  // namespace tavrin
