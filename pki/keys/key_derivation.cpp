// The password-based key derivations and ciphers (see key_derivation.h).
// Every derivation works in buffers that TWipedBytes overwrites when the
// function leaves, and writes its result into the caller's array only once
// it is complete. The hashes, HMACs and Blowfish come from the crypto layer;
// nothing here computes a primitive of its own.
#include "pki/keys/key_derivation.h"

#include <algorithm>
#include <cstring>

#include "base/clr_exceptions.h"
#include "base/encoding.h"
#include "base/guarded_value.h"
#include "base/kq_errors.h"
#include "base/secure_wipe.h"
#include "crypto/cipher/blowfish.h"
#include "crypto/cipher/rc2.h"
#include "crypto/cipher_factory.h"
#include "crypto/hash/hmac.h"
#include "crypto/kq_utils.h"
#include "pki/asn1/asn1_compiler.h"

namespace tavrin {

namespace {

constexpr size_t kBcryptDigestSize = 64;  // SHA-512
constexpr size_t kBcryptOutputSize = 32;
constexpr int kBcryptExpansions = 64;
constexpr int kBcryptEncryptions = 64;
// bcrypt_pbkdf's constant text; Blowfish reads it as eight big-endian words.
constexpr char kBcryptText[] = "OxychromaticBlowfishSwatDynamite";
static_assert(sizeof kBcryptText - 1 == kBcryptOutputSize);

constexpr size_t kPBKDF1SaltBytes = 8;
constexpr int32_t kPBES1KeyMaterial = 16;  // key || IV

constexpr const char kPBES2OID[] = "1.2.840.113549.1.5.13";

// A byte array overwritten with zeros (its whole capacity) when it goes out
// of scope, however the scope ends.
struct TWipedBytes {
  TBytes b;
  TWipedBytes() = default;
  explicit TWipedBytes(size_t Size) : b(Size) {}
  explicit TWipedBytes(TBytes Bytes) : b(std::move(Bytes)) {}
  TWipedBytes(const TWipedBytes&) = delete;
  TWipedBytes& operator=(const TWipedBytes&) = delete;
  ~TWipedBytes() { WipeBytes(b); }
  uint8_t* data() noexcept { return b.data(); }
  size_t size() const noexcept { return b.size(); }
};

void CheckCount(int32_t Count) {
  if (Count < 1) throw EKqError(seInvalidInputArgs);
}

void CheckLength(int32_t Length) {
  if (Length < 0) throw EKqError(seInvalidInputArgs);
}

// Out := the finished Result; what Out held before is wiped first.
void HandOver(TBytes& Out, TWipedBytes& Result) {
  WipeBytes(Out);
  Out.swap(Result.b);
}

// Text is held as UTF-8, so its bytes are the UTF-8 encoding.
TBytes PasswordBytes(std::string_view Password) { return TBytes(Password.begin(), Password.end()); }

// The BMPString of RFC 7292 B.1: UTF-16 big-endian with a two-byte zero
// terminator; nothing at all for an empty password, unless its terminator
// alone is asked for.
TBytes PasswordBytesUtf16BE(std::string_view Password, bool EmptyAsTerminator) {
  if (Password.empty()) return EmptyAsTerminator ? TBytes(2, 0) : TBytes();
  WideString wide = Utf8DecodeToWide(reinterpret_cast<const uint8_t*>(Password.data()), Password.size());
  TBytes bytes(2 * wide.size() + 2, 0);
  Encoding::BigEndianUnicode().GetBytesWideRange(wide, 1, static_cast<int32_t>(wide.size()), bytes, 0);
  wide.resize(wide.capacity());
  SecureZero(wide.data(), wide.size() * sizeof(char16_t));
  return bytes;
}

// Out[0 .. digest size) := Hash (In[0 .. Count)); In and Out may overlap.
// The digest's own array is wiped.
void HashInto(THashAlgorithm& Hash, const uint8_t* In, size_t Count, uint8_t* Out) {
  TWipedBytes digest(Hash.ComputeHashRange(In, 0, static_cast<int64_t>(Count)));
  std::memcpy(Out, digest.data(), digest.size());
}

// Source repeated to fill BlockSize * ceil(|Source| / BlockSize) bytes
// (nothing for an empty source), appended to Dest.
void AppendRepeated(TBytes& Dest, const TBytes& Source, size_t BlockSize) {
  if (Source.empty()) return;
  const size_t length = BlockSize * ((Source.size() + BlockSize - 1) / BlockSize);
  for (size_t i = 0; i < length; ++i) Dest.push_back(Source[i % Source.size()]);
}

// ---------------------------------------------------------------------------
// The schemes of CreatePBECipher.

// The PBES1 and PKCS#12 identifiers with what they derive.
struct TPBERow {
  const char* OID;
  bool PKCS12;  // else PKCS#5 PBES1
  TKqHashAlgorithm Hash;
  TKqSymmetricAlgorithmEx Cipher;
  TCipherMode Mode;
  int32_t KeyBytes;
  int32_t IVBytes;
};

constexpr TPBERow kPBERows[] = {
    {"1.2.840.113549.1.5.1", false, haMD2, sa_DES, cmCBC, 8, 8},
    {"1.2.840.113549.1.5.4", false, haMD2, sa_RC2, cmCBC, 8, 8},
    {"1.2.840.113549.1.5.3", false, haMD5, sa_DES, cmCBC, 8, 8},
    {"1.2.840.113549.1.5.6", false, haMD5, sa_RC2, cmCBC, 8, 8},
    {"1.2.840.113549.1.5.10", false, haSHA1, sa_DES, cmCBC, 8, 8},
    {"1.2.840.113549.1.5.11", false, haSHA1, sa_RC2, cmCBC, 8, 8},
    {"1.2.840.113549.1.12.1.1", true, haSHA1, sa_RC4, cmECB, 16, 0},
    {"1.2.840.113549.1.12.1.2", true, haSHA1, sa_RC4, cmECB, 5, 0},
    {"1.2.840.113549.1.12.1.3", true, haSHA1, sa_TripleDES, cmCBC, 24, 8},
    {"1.2.840.113549.1.12.1.4", true, haSHA1, sa_TripleDES, cmCBC, 16, 8},
    {"1.2.840.113549.1.12.1.5", true, haSHA1, sa_RC2, cmCBC, 16, 8},
    {"1.2.840.113549.1.12.1.6", true, haSHA1, sa_RC2, cmCBC, 5, 8},
};

// The PRFs of PBKDF2-params (RFC 8018 appendix B.1).
struct TPrfRow {
  const char* OID;
  TKqHashAlgorithm Hash;
};

constexpr TPrfRow kPBKDF2Prfs[] = {
    {"1.2.840.113549.2.7", haSHA1},      {"1.2.840.113549.2.8", haSHA2_224},
    {"1.2.840.113549.2.9", haSHA2_256},  {"1.2.840.113549.2.10", haSHA2_384},
    {"1.2.840.113549.2.11", haSHA2_512},
};

const TPBERow* FindPBERow(const std::string& OID) {
  for (const TPBERow& row : kPBERows)
    if (OID == row.OID) return &row;
  return nullptr;
}

bool FindPrf(const std::string& OID, TKqHashAlgorithm& Hash) {
  for (const TPrfRow& row : kPBKDF2Prfs) {
    if (OID == row.OID) {
      Hash = row.Hash;
      return true;
    }
  }
  return false;
}

// Decodes Parameters against Description: false when they do not fit it or
// are no DER at all. Any other failure propagates.
bool ParseParameters(TKqASN1Compiler& Compiler, TKqASN1Description Description, const TBytes& Parameters) {
  try {
    return Compiler.Parse(Description, Parameters);
  } catch (const EKqError& e) {
    if (e.ErrorCode == seWrongDataFormat) return false;
    throw;
  }
}

// The value of a decoded INTEGER when it lies in 0 .. 2^31 - 1, else -1. The
// content is two's complement: a leading one bit is a negative number.
int64_t ReadInt32(const TKqLexemInfo& Node) {
  const TBytes encoded = Node.GetEncodedData();
  if (encoded.size() < 2) return -1;
  size_t header = 2;
  if (encoded[1] & 0x80) header += encoded[1] & 0x7f;
  if (encoded.size() <= header || (encoded[header] & 0x80)) return -1;
  int64_t value = 0;
  for (size_t i = header; i < encoded.size(); ++i) {
    value = value << 8 | encoded[i];
    if (value > INT32_MAX) return -1;
  }
  return value;
}

// An iteration count read from the parameters: 1 .. 2^31 - 1, else
// EKqError 2; above the limit, EKqError 234 naming Parameter.
int32_t ReadCount(const TKqLexemInfo& Node, const char* Parameter) {
  const int64_t count = ReadInt32(Node);
  if (count < 1) throw EKqError(seInvalidInputArgs);
  CheckKeyFileWork(Parameter, count, KeyFileWorkLimits().MaxIterations, seUnsupportedKeyEncryption);
  return static_cast<int32_t>(count);
}

TSymmetricAlgorithmPtr CreatePBES2Cipher(const TBytes& Parameters, std::string_view Password) {
  TKqASN1Compiler c;
  if (!ParseParameters(c, asn1_PBES2_PARAMS_DESC, Parameters)) return nullptr;
  const TKqSymmetricAlgorithm cipher = CipherFactory::OIDToSymmetricAlgorithm(c.GetItem("Algo")->GetAsOID());
  const int32_t keyLength = CipherFactory::GetKeySize(cipher);
  // A key length the cipher does not take would be a different key.
  const TKqLexemInfo* declared = c.GetItem("KeyLength");
  if (!declared->GetIsNull() && ReadInt32(*declared) != keyLength) return nullptr;
  TKqHashAlgorithm prf = haSHA1;  // the default of PBKDF2-params
  const TKqLexemInfo* prfOID = c.GetItem("PrfAlgorithm");
  if (!prfOID->GetIsNull() && !FindPrf(prfOID->GetAsOID(), prf)) return nullptr;
  const TBytes iv = c.GetItem("IV")->GetAsBytes();
  if (static_cast<int32_t>(iv.size()) != CipherFactory::GetIVSize(cipher)) return nullptr;
  const int32_t iterations = ReadCount(*c.GetItem("Iters"), "PBKDF2 iteration count");
  TWipedBytes key;
  TKqKeyDerivationProcessor::PBKDF2(key.b, prf, Password, c.GetItem("Salt")->GetAsBytes(), keyLength,
                                    iterations);
  return CipherFactory::CreateCipher(cipher, key.b, iv);
}

TSymmetricAlgorithmPtr CreateTableCipher(const TPBERow& Row, const TBytes& Parameters, std::string_view Password,
                                         bool EmptyAsTerminator) {
  TKqASN1Compiler c;
  if (!ParseParameters(c, Row.PKCS12 ? asn1_PKCS12_PBE_PARAMS_DESC : asn1_PBES1_PARAMS_DESC, Parameters))
    return nullptr;
  const TBytes salt = c.GetItem("Salt")->GetAsBytes();
  const int32_t iterations =
      ReadCount(*c.GetItem("Iters"), Row.PKCS12 ? "PKCS#12 PBE iteration count" : "PBKDF1 iteration count");
  TWipedBytes key, iv;
  if (Row.PKCS12) {
    TKqKeyDerivationProcessor::PKCS12KDF(key.b, Row.Hash, Password, salt, 0, iterations, Row.KeyBytes,
                                         EmptyAsTerminator);
    if (Row.IVBytes != 0)
      TKqKeyDerivationProcessor::PKCS12KDF(iv.b, Row.Hash, Password, salt, 1, iterations, Row.IVBytes,
                                           EmptyAsTerminator);
  } else {
    TKqKeyDerivationProcessor::PBKDF1(key.b, Row.Hash, Password, salt, kPBES1KeyMaterial, iterations, false);
    iv.b.assign(key.b.begin() + Row.KeyBytes, key.b.begin() + Row.KeyBytes + Row.IVBytes);
    std::fill(key.b.begin() + Row.KeyBytes, key.b.end(), 0);
    key.b.resize(static_cast<size_t>(Row.KeyBytes));
  }
  TSymmetricAlgorithmPtr cipher = CipherFactory::CreateCipherEx(Row.Cipher, Row.Mode);
  // RC2's effective key size is its whole key in every one of these schemes.
  if (auto* rc2 = dynamic_cast<TCipher_RC2*>(cipher.get())) rc2->SetEffectiveKeyBits(8 * Row.KeyBytes);
  cipher->SetKey(key.b);
  cipher->SetIV(iv.b);  // an empty IV leaves RC4 as it is
  return cipher;
}

TGuardedValue<TKqKeyFileWorkLimits>& Limits() {
  static TGuardedValue<TKqKeyFileWorkLimits> limits;
  return limits;
}

}  // namespace

TKqKeyFileWorkLimits KeyFileWorkLimits() { return Limits().Get(); }

void SetKeyFileWorkLimits(const TKqKeyFileWorkLimits& Value) {
  Limits().Set(Value);
}

void CheckKeyFileWork(const char* Parameter, int64_t Value, int64_t Limit, TKqErrorCode Code) {
  if (Value <= Limit) return;
  throw EKqError(KqErrorMessage(Code) + ": " + Parameter + " " + std::to_string(Value) + " is above the limit of " +
                     std::to_string(Limit),
                 Code);
}

// ---------------------------------------------------------------------------
// PBKDF1

void TKqKeyDerivationProcessor::PBKDF1(TBytes& Key, TKqHashAlgorithm Hash, std::string_view Password,
                                       const TBytes& Salt, int32_t KeyLength, int32_t Iterations,
                                       bool DigestLast) {
  CheckLength(KeyLength);
  CheckCount(Iterations);
  const std::unique_ptr<THashAlgorithm> hash = CipherFactory::CreateHash(Hash);
  const size_t h = static_cast<size_t>(hash->HashSize());
  const size_t saltBytes = std::min(kPBKDF1SaltBytes, Salt.size());
  const size_t d = Password.size() + saltBytes;

  // One buffer holds both D = P || S and the digest T in the order the next
  // input has them: T || D for OpenSSL's order, D || T otherwise.
  TWipedBytes buffer(h + d);
  const size_t dAt = DigestLast ? 0 : h;
  const size_t tAt = DigestLast ? d : 0;
  std::copy(Password.begin(), Password.end(), buffer.b.begin() + static_cast<std::ptrdiff_t>(dAt));
  std::copy(Salt.begin(), Salt.begin() + static_cast<std::ptrdiff_t>(saltBytes),
            buffer.b.begin() + static_cast<std::ptrdiff_t>(dAt + Password.size()));
  uint8_t* t = buffer.data() + tAt;

  TWipedBytes key(static_cast<size_t>(KeyLength));
  for (size_t done = 0; done < key.size();) {
    if (done == 0)
      HashInto(*hash, buffer.data() + dAt, d, t);
    else
      HashInto(*hash, buffer.data(), buffer.size(), t);
    for (int32_t i = 1; i < Iterations; ++i) HashInto(*hash, t, h, t);
    const size_t n = std::min(h, key.size() - done);
    std::memcpy(key.data() + done, t, n);
    done += n;
  }
  HandOver(Key, key);
}

// ---------------------------------------------------------------------------
// PBKDF2

void TKqKeyDerivationProcessor::PBKDF2(TBytes& Key, TKqHashAlgorithm Hash, std::string_view Password,
                                       const TBytes& Salt, int32_t KeyLength, int32_t Iterations) {
  CheckLength(KeyLength);
  CheckCount(Iterations);
  THashAlgorithmClassRef hashClass = CipherFactory::GetHashClass(Hash);
  std::unique_ptr<THMAC> prf;
  {
    TWipedBytes password(PasswordBytes(Password));
    prf = THMAC::Create(hashClass, password.b);
  }
  const size_t h = static_cast<size_t>(prf->HashSize());

  TBytes block(Salt.size() + 4);  // Salt || INT(i)
  std::copy(Salt.begin(), Salt.end(), block.begin());
  TWipedBytes u(h), t(h), key(static_cast<size_t>(KeyLength));
  uint32_t index = 1;
  for (size_t done = 0; done < key.size(); ++index) {
    PutUInt32BE(index, block, Salt.size());
    HashInto(*prf, block.data(), block.size(), u.data());
    t.b = u.b;
    for (int32_t i = 1; i < Iterations; ++i) {
      HashInto(*prf, u.data(), h, u.data());
      for (size_t k = 0; k < h; ++k) t.b[k] ^= u.b[k];
    }
    const size_t n = std::min(h, key.size() - done);
    std::memcpy(key.data() + done, t.data(), n);
    done += n;
  }
  HandOver(Key, key);
}

// ---------------------------------------------------------------------------
// PKCS#12 key derivation

void TKqKeyDerivationProcessor::PKCS12KDF(TBytes& Key, TKqHashAlgorithm Hash, std::string_view Password,
                                          const TBytes& Salt, int32_t Purpose, int32_t Iterations,
                                          int32_t KeyLength, bool EmptyAsTerminator) {
  if (Purpose < 0 || Purpose > 2) throw ArgumentException("KeyPurpose");
  CheckLength(KeyLength);
  CheckCount(Iterations);
  const std::unique_ptr<THashAlgorithm> hash = CipherFactory::CreateHash(Hash);
  const size_t u = static_cast<size_t>(hash->HashSize());
  const size_t v = u <= 32 ? 64 : 128;

  // D || I with I = S || P; the hash input is the whole buffer, and I is
  // updated in place between the rounds.
  TWipedBytes buffer(TBytes(v, static_cast<uint8_t>(Purpose + 1)));
  AppendRepeated(buffer.b, Salt, v);
  {
    TWipedBytes password(PasswordBytesUtf16BE(Password, EmptyAsTerminator));
    TWipedBytes repeated;
    repeated.b.reserve(v * ((password.size() + v - 1) / v));
    AppendRepeated(repeated.b, password.b, v);
    buffer.b.insert(buffer.b.end(), repeated.b.begin(), repeated.b.end());
  }

  TWipedBytes a(u), b(v), key(static_cast<size_t>(KeyLength));
  for (size_t done = 0;;) {
    HashInto(*hash, buffer.data(), buffer.size(), a.data());
    for (int32_t i = 1; i < Iterations; ++i) HashInto(*hash, a.data(), u, a.data());
    const size_t n = std::min(u, key.size() - done);
    std::memcpy(key.data() + done, a.data(), n);
    done += n;
    if (done == key.size()) break;
    for (size_t k = 0; k < v; ++k) b.b[k] = a.b[k % u];
    // Each v-byte block I_j := (I_j + B + 1) mod 2^(8v), big-endian.
    for (size_t j = v; j < buffer.size(); j += v) {
      unsigned carry = 1;
      for (size_t k = v; k-- > 0;) {
        carry += static_cast<unsigned>(buffer.b[j + k]) + b.b[k];
        buffer.b[j + k] = static_cast<uint8_t>(carry);
        carry >>= 8;
      }
    }
  }
  HandOver(Key, key);
}

// ---------------------------------------------------------------------------
// bcrypt_pbkdf

void TKqKeyDerivationProcessor::BcryptHash(TBytes& Output, const TBytes& PasswordDigest,
                                           const TBytes& SaltDigest) {
  if (PasswordDigest.size() != kBcryptDigestSize || SaltDigest.size() != kBcryptDigestSize)
    throw EKqError(seInvalidInputArgs);
  TIntfPtr<TCipher_BlowfishLE> blowfish = MakeIntf<TCipher_BlowfishLE>();
  blowfish->SetMode(cmECB);
  blowfish->ExpandKeyWithSalt(PasswordDigest, SaltDigest);
  for (int i = 0; i < kBcryptExpansions; ++i) {
    blowfish->ExpandKey(SaltDigest);
    blowfish->ExpandKey(PasswordDigest);
  }
  // Each word stored with its bytes reversed, so the little-endian cipher
  // reads the words that the reference's big-endian one reads from the text.
  TWipedBytes output(kBcryptOutputSize);
  for (size_t i = 0; i < kBcryptOutputSize; i += 4)
    PutUInt32LE(GetUInt32BE(reinterpret_cast<const uint8_t*>(kBcryptText), i), output.data(), i);
  for (int i = 0; i < kBcryptEncryptions; ++i)
    blowfish->Encrypt(output.data(), static_cast<int32_t>(output.size()));
  HandOver(Output, output);
}

void TKqKeyDerivationProcessor::BcryptPBKDFBlock(TBytes& Output, const TBytes& PasswordDigest, const TBytes& Salt,
                                                 uint32_t BlockNumber) {
  TWipedBytes input(Salt);
  if (BlockNumber != 0) {
    input.b.resize(Salt.size() + 4);
    PutUInt32BE(BlockNumber, input.b, Salt.size());
  }
  TWipedBytes saltDigest(kBcryptDigestSize);
  HashInto(*CipherFactory::CreateHash(haSHA2_512), input.data(), input.size(), saltDigest.data());
  TWipedBytes output;
  BcryptHash(output.b, PasswordDigest, saltDigest.b);
  HandOver(Output, output);
}

void TKqKeyDerivationProcessor::BcryptPBKDF(TBytes& Key, std::string_view Password, const TBytes& Salt,
                                            int32_t Rounds, int32_t KeyLength) {
  CheckLength(KeyLength);
  CheckCount(Rounds);
  TWipedBytes passwordDigest(kBcryptDigestSize);
  {
    TWipedBytes password(PasswordBytes(Password));
    HashInto(*CipherFactory::CreateHash(haSHA2_512), password.data(), password.size(), passwordDigest.data());
  }
  const size_t length = static_cast<size_t>(KeyLength);
  const size_t stride = (length + kBcryptOutputSize - 1) / kBcryptOutputSize;
  TWipedBytes key(length), out(kBcryptOutputSize), t;
  for (size_t n = 1; n <= stride; ++n) {
    BcryptPBKDFBlock(t.b, passwordDigest.b, Salt, static_cast<uint32_t>(n));
    out.b = t.b;
    for (int32_t r = 1; r < Rounds; ++r) {
      BcryptPBKDFBlock(t.b, passwordDigest.b, t.b, 0);
      for (size_t k = 0; k < kBcryptOutputSize; ++k) out.b[k] ^= t.b[k];
    }
    for (size_t k = 0, at = n - 1; at < length; ++k, at += stride) key.b[at] = out.b[k];
  }
  HandOver(Key, key);
}

// ---------------------------------------------------------------------------
// Password-based ciphers

TSymmetricAlgorithmPtr TKqKeyDerivationProcessor::CreatePBECipher(const std::string& AlgorithmOID,
                                                                  const TBytes& Parameters,
                                                                  std::string_view Password,
                                                                  bool EmptyAsTerminator) {
  if (AlgorithmOID == kPBES2OID) return CreatePBES2Cipher(Parameters, Password);
  // Every PBES1 and PKCS#12 scheme is a row; other members of their arcs,
  // and identifiers outside them, have no cipher here.
  if (const TPBERow* row = FindPBERow(AlgorithmOID)) return CreateTableCipher(*row, Parameters, Password, EmptyAsTerminator);
  return nullptr;
}

}  // namespace tavrin
