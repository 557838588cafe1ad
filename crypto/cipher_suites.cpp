// The cipher-suite rows and the lookups of TCipherSuites (see
// cipher_suites.h). Rows keep the codes that must parse even where the
// default offers leave the suite out (anonymous DH, RC4, DES, 3DES).
// The CBC suites with SHA-256 or SHA-384 are defined by RFC 5246 and RFC 5289
// for TLS 1.2 only: their PRF and MAC do not exist in earlier versions, so
// they are allowed with TLS 1.2 alone.
#include "crypto/cipher_suites.h"

#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "crypto/cipher/chacha20_poly1305.h"
#include "crypto/cipher/des.h"
#include "crypto/cipher/rc4.h"
#include "crypto/cipher/rijndael.h"
#include "crypto/ec/ec_curve_table.h"
#include "crypto/kq_utils.h"

namespace tavrin {
namespace {

// These sets fill the last field of the suite rows. The RC4 rows take this one, the single-DES
// rows go up to TLS 1.1, and the 3DES and AES rows with CBC and SHA-1 go up to TLS 1.2.
constexpr TKqSSLProtocols kSsl3ToTls1{spSsl3, spTls1};
constexpr TKqSSLProtocols kSsl3ToTls11{spSsl3, spTls1, spTls11};
constexpr TKqSSLProtocols kSsl3ToTls12{spSsl3, spTls1, spTls11, spTls12};
// Also used by the GCM and ChaCha20-Poly1305 rows that name a key exchange, since authenticated
// encryption suites came in with TLS 1.2.
constexpr TKqSSLProtocols kTls12{spTls12};
constexpr TKqSSLProtocols kTls13{spTls13};

// A code that is absent gives N, one past the last index. Callers must compare the result with a
// bound before they use it as an enumeration value.
template <size_t N, class T>
size_t IndexOf(const std::array<T, N>& Codes, T Code) noexcept {
  for (size_t i = 0; i < N; ++i)
    if (Codes[i] == Code) return i;
  return N;
}

}  // namespace

// Each row is the wire code, the name, then cipher class, mode, key bytes, IV bytes, hash and
// allowed protocols. Rows stand in TKqSSLCipherAlgorithm order, because KqCipherSuite indexes by
// member and the searches turn an index back into one. The IV is 4 bytes for GCM under TLS 1.2,
// where only the fixed part of the nonce comes from the key block and 8 more bytes travel with
// each record; TLS 1.3 and ChaCha20-Poly1305 derive all 12. RC4 is a stream cipher and has 0.
const std::array<TKqCipherSuiteRow, kKqSSLCipherAlgorithmCount>& KqCipherSuiteTable() {
  // The class pointers are obtained at run time, so the table is a static inside the function and
  // is built on the first call. C++ makes that initialisation happen once even when several
  // threads arrive together. Later calls only return the finished table.
  const TSymmetricAlgorithmClassRef rc4 = &TCipher_RC4::StaticClassType();
  const TSymmetricAlgorithmClassRef des = &TCipher_1DES::StaticClassType();
  const TSymmetricAlgorithmClassRef tdes = &TCipher_3DES::StaticClassType();
  const TSymmetricAlgorithmClassRef aes = &TCipher_Rijndael::StaticClassType();
  const TSymmetricAlgorithmClassRef chacha = &TCipher_Chacha20Poly1305::StaticClassType();
  // The name of 0xC011 says CBC although the suite is RC4: it is the name
  // the suite is known by here, so it stays.
  static const std::array<TKqCipherSuiteRow, kKqSSLCipherAlgorithmCount> table{{
      {0x0000, "NONE", {nullptr, cmCBC, 0, 0, haSHA1, {}}},
      {0x0018, "ANON_RC4_128_MD5", {rc4, cmECB, 16, 0, haMD5, kSsl3ToTls1}},
      {0x001B, "ANON_3DES_168_CBC_SHA", {tdes, cmCBC, 24, 8, haSHA1, kSsl3ToTls12}},
      {0x0034, "ANON_AES_128_CBC_SHA", {aes, cmCBC, 16, 16, haSHA1, kSsl3ToTls12}},
      {0x003A, "ANON_AES_256_CBC_SHA", {aes, cmCBC, 32, 16, haSHA1, kSsl3ToTls12}},
      {0x006C, "ANON_AES_128_CBC_SHA256", {aes, cmCBC, 16, 16, haSHA2_256, kTls12}},
      {0x006D, "ANON_AES_256_CBC_SHA256", {aes, cmCBC, 32, 16, haSHA2_256, kTls12}},
      {0x0004, "RSA_RC4_128_MD5", {rc4, cmECB, 16, 0, haMD5, kSsl3ToTls1}},
      {0x0005, "RSA_RC4_128_SHA", {rc4, cmECB, 16, 0, haSHA1, kSsl3ToTls1}},
      {0x0009, "RSA_DES_56_CBC_SHA", {des, cmCBC, 8, 8, haSHA1, kSsl3ToTls11}},
      {0x000A, "RSA_3DES_168_CBC_SHA", {tdes, cmCBC, 24, 8, haSHA1, kSsl3ToTls12}},
      {0x002F, "RSA_AES_128_CBC_SHA", {aes, cmCBC, 16, 16, haSHA1, kSsl3ToTls12}},
      {0x0035, "RSA_AES_256_CBC_SHA", {aes, cmCBC, 32, 16, haSHA1, kSsl3ToTls12}},
      {0x003C, "RSA_AES_128_CBC_SHA256", {aes, cmCBC, 16, 16, haSHA2_256, kTls12}},
      {0x003D, "RSA_AES_256_CBC_SHA256", {aes, cmCBC, 32, 16, haSHA2_256, kTls12}},
      {0x009C, "RSA_AES_128_GCM_SHA256", {aes, cmGCM, 16, 4, haSHA2_256, kTls12}},
      {0x009D, "RSA_AES_256_GCM_SHA384", {aes, cmGCM, 32, 4, haSHA2_384, kTls12}},
      {0x0015, "DHE_RSA_DES_56_CBC_SHA", {des, cmCBC, 8, 8, haSHA1, kSsl3ToTls11}},
      {0x0016, "DHE_RSA_3DES_168_CBC_SHA", {tdes, cmCBC, 24, 8, haSHA1, kSsl3ToTls12}},
      {0x0033, "DHE_RSA_AES_128_CBC_SHA", {aes, cmCBC, 16, 16, haSHA1, kSsl3ToTls12}},
      {0x0039, "DHE_RSA_AES_256_CBC_SHA", {aes, cmCBC, 32, 16, haSHA1, kSsl3ToTls12}},
      {0x0067, "DHE_RSA_AES_128_CBC_SHA256", {aes, cmCBC, 16, 16, haSHA2_256, kTls12}},
      {0x006B, "DHE_RSA_AES_256_CBC_SHA256", {aes, cmCBC, 32, 16, haSHA2_256, kTls12}},
      {0x009E, "DHE_RSA_AES_128_GCM_SHA256", {aes, cmGCM, 16, 4, haSHA2_256, kTls12}},
      {0x009F, "DHE_RSA_AES_256_GCM_SHA384", {aes, cmGCM, 32, 4, haSHA2_384, kTls12}},
      {0xCCAA, "DHE_RSA_CHACHA20_POLY1305_SHA256", {chacha, cmGCM, 32, 12, haSHA2_256, kTls12}},
      {0xC011, "ECDHE_RSA_RC4_128_CBC_SHA", {rc4, cmECB, 16, 0, haSHA1, kSsl3ToTls1}},
      {0xC012, "ECDHE_RSA_3DES_168_CBC_SHA", {tdes, cmCBC, 24, 8, haSHA1, kSsl3ToTls12}},
      {0xC013, "ECDHE_RSA_AES_128_CBC_SHA", {aes, cmCBC, 16, 16, haSHA1, kSsl3ToTls12}},
      {0xC014, "ECDHE_RSA_AES_256_CBC_SHA", {aes, cmCBC, 32, 16, haSHA1, kSsl3ToTls12}},
      {0xC027, "ECDHE_RSA_AES_128_CBC_SHA256", {aes, cmCBC, 16, 16, haSHA2_256, kTls12}},
      {0xC028, "ECDHE_RSA_AES_256_CBC_SHA384", {aes, cmCBC, 32, 16, haSHA2_384, kTls12}},
      {0xC02F, "ECDHE_RSA_AES_128_GCM_SHA256", {aes, cmGCM, 16, 4, haSHA2_256, kTls12}},
      {0xC030, "ECDHE_RSA_AES_256_GCM_SHA384", {aes, cmGCM, 32, 4, haSHA2_384, kTls12}},
      {0xCCA8, "ECDHE_RSA_CHACHA20_POLY1305_SHA256", {chacha, cmGCM, 32, 12, haSHA2_256, kTls12}},
      {0xC007, "ECDHE_ECDSA_RC4_128_SHA", {rc4, cmECB, 16, 0, haSHA1, kSsl3ToTls1}},
      {0xC008, "ECDHE_ECDSA_3DES_168_CBC_SHA", {tdes, cmCBC, 24, 8, haSHA1, kSsl3ToTls12}},
      {0xC009, "ECDHE_ECDSA_AES_128_CBC_SHA", {aes, cmCBC, 16, 16, haSHA1, kSsl3ToTls12}},
      {0xC00A, "ECDHE_ECDSA_AES_256_CBC_SHA", {aes, cmCBC, 32, 16, haSHA1, kSsl3ToTls12}},
      {0xC023, "ECDHE_ECDSA_AES_128_CBC_SHA256", {aes, cmCBC, 16, 16, haSHA2_256, kTls12}},
      {0xC024, "ECDHE_ECDSA_AES_256_CBC_SHA384", {aes, cmCBC, 32, 16, haSHA2_384, kTls12}},
      {0xC02B, "ECDHE_ECDSA_AES_128_GCM_SHA256", {aes, cmGCM, 16, 4, haSHA2_256, kTls12}},
      {0xC02C, "ECDHE_ECDSA_AES_256_GCM_SHA384", {aes, cmGCM, 32, 4, haSHA2_384, kTls12}},
      {0xCCA9, "ECDHE_ECDSA_CHACHA20_POLY1305_SHA256", {chacha, cmGCM, 32, 12, haSHA2_256, kTls12}},
      {0x1301, "AES_128_GCM_SHA256", {aes, cmGCM, 16, 12, haSHA2_256, kTls13}},
      {0x1302, "AES_256_GCM_SHA384", {aes, cmGCM, 32, 12, haSHA2_384, kTls13}},
      {0x1303, "CHACHA20_POLY1305_SHA256", {chacha, cmGCM, 32, 12, haSHA2_256, kTls13}},
  }};
  return table;
}

const TKqCipherSuiteRow& KqCipherSuite(TKqSSLCipherAlgorithm Suite) {
  const size_t index = static_cast<size_t>(Suite);
  // The first row passes this check too. Its class pointer is null and its sizes are 0, so a
  // caller must rule out "NONE" before it creates a cipher from the row.
  if (index >= kKqSSLCipherAlgorithmCount) throw EKqError(seInvalidCipherAlgorithm);
  return KqCipherSuiteTable()[index];
}

// An unknown code is an ordinary result and not an error, so a list of codes can be walked and
// entries without a row passed over.
TKqSSLCipherAlgorithm TCipherSuites::CodeToCipherAlgorithm(uint16_t Code) noexcept {
  const auto& table = KqCipherSuiteTable();
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i].Code == Code) return static_cast<TKqSSLCipherAlgorithm>(i);
  return caNone;
}

void TCipherSuites::WriteCipherCode(TKqSSLCipherAlgorithm Suite, TBytes& Buffer, int32_t Offset) {
  const uint16_t code = KqCipherSuite(Suite).Code;
  // The sign is tested before the cast, which would turn a negative offset into a huge one. Both
  // bytes must fit in the existing buffer, which is never enlarged: with 10 bytes, offset 8 is
  // accepted and 9 raises. Nothing has been written when this raises.
  if (Offset < 0 || static_cast<size_t>(Offset) + 2 > Buffer.size()) throw EKqError(seInvalidInputArgs);
  // High byte first, as TLS puts numbers on the wire: 0xC02F is stored as C0, then 2F.
  Buffer[static_cast<size_t>(Offset)] = static_cast<uint8_t>(code >> 8);
  Buffer[static_cast<size_t>(Offset) + 1] = static_cast<uint8_t>(code);
}

std::string TCipherSuites::CipherAlgorithmToName(TKqSSLCipherAlgorithm Suite) {
  return KqCipherSuite(Suite).Name;
}

// The name is reduced to the table's spelling before the search.
// "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256" loses "WITH_", then "TLS_", and matches
// "ECDHE_RSA_AES_128_GCM_SHA256", code 0xC02F. Names given by CipherAlgorithmToName contain
// neither part and pass through unchanged, so they read back to the same member.
TKqSSLCipherAlgorithm TCipherSuites::NameToCipherAlgorithm(const std::string& Name) {
  std::string n;
  n.reserve(Name.size());
  // Dashes become underscores and letters upper case first, because the two searches below compare
  // exact characters. A spelling such as "tls-rsa-with-" is then reduced in the same way.
  for (char c : Name) n += c == '-' ? '_' : UpperAscii(c);
  const size_t with = n.find("WITH_");
  if (with != std::string::npos) n.erase(with, 5);
  // Only a leading "TLS_" is removed. compare accepts a text shorter than 4 characters and reports
  // it as different, so an empty or short name needs no test of its own.
  if (n.compare(0, 4, "TLS_") == 0) n.erase(0, 4);
  const auto& table = KqCipherSuiteTable();
  for (size_t i = 0; i < table.size(); ++i)
    if (SameTextAscii(n, table[i].Name)) return static_cast<TKqSSLCipherAlgorithm>(i);
  throw EKqError(seInvalidCipherAlgorithm);
}

TKqSSLSignatureScheme TCipherSuites::CodeToSignatureScheme(uint16_t Code) noexcept {
  const size_t i = IndexOf(KqSignatureSchemeCodes, Code);
  // The position in the code list is the scheme's enumeration value, so the list and the
  // enumeration must keep the same order. An unknown code gives a marker value instead of an
  // exception.
  return i < KqSignatureSchemeCodes.size() ? static_cast<TKqSSLSignatureScheme>(i) : kKqUnknownSignatureScheme;
}

TKqECName TCipherSuites::CodeToECName(uint16_t Code) {
  // The curve groups are the first rows, in TKqECName order.
  const size_t i = IndexOf(KqNamedGroupCodes, Code);
  // The bound is the number of curves, not the length of the list. It refuses a group that is
  // listed after the curves as well as a code that was not found, for which IndexOf returns the
  // list's full length.
  if (i >= kKqECNameCount) throw EKqError(seInvalidEllipticCurveName);
  return static_cast<TKqECName>(i);
}

namespace {

// Field picks the text to compare, so identifiers and SSH names share one search. The result is
// the row's own ECName and not its position.
template <class Column>
TKqECName FindCurve(const std::string& Text, Column Field) {
  for (const TKqECParameters& row : KqECParametersTable())
    if (SameTextAscii(Text, Field(row))) return row.ECName;
  throw EKqError(seUnknownEllipticCurveId);
}

}  // namespace

TKqECName TCipherSuites::OIDToECName(const std::string& OID) {
  return FindCurve(OID, [](const TKqECParameters& r) { return r.OId; });
}

// The error raised for an unknown name is the one that
// CipherFactory::SSHSignatureNameToHashAlgorithm catches and replaces with its own. Changing the
// code here would let it through untranslated.
TKqECName TCipherSuites::SSHNameToECName(const std::string& Name) {
  return FindCurve(Name, [](const TKqECParameters& r) { return r.SSHName; });
}

std::string TCipherSuites::ECNameToOID(TKqECName Curve) { return KqECParameters(Curve).OId; }

std::string TCipherSuites::ECNameToSSHName(TKqECName Curve) { return KqECParameters(Curve).SSHName; }

// A destructor's body runs before the members are destroyed, so both IV buffers are still
// allocated and can be overwritten before their memory goes back to the heap. With an empty buffer
// the length is 0.
TCipherSuite::~TCipherSuite() {
  SecureZero(WriteIV.data(), WriteIV.size());
  SecureZero(ReadIV.data(), ReadIV.size());
}

}  // namespace tavrin
