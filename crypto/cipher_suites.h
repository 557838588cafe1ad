// The constant tables that tie TLS to the primitives: one row per cipher
// suite (wire code, short name, cipher definition), the named-group and
// curve-type codes, and TCipherSuites, the class functions that look codes,
// names and curve identifiers up in them and in the elliptic-curve table.
// TCipherSuite is the holder into which a key schedule puts the record
// ciphers, MACs and IVs of one connection.
// Invariants: the suite table is indexed by TKqSSLCipherAlgorithm and never
// changes after it is built on first use (any thread may read it); a row's
// cipher class takes the row's mode and a key of the row's KeySize; a suite
// whose hash is SHA-256 or SHA-384 is never allowed below TLS 1.2.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/kq_base_utils.h"
#include "base/rtl_types.h"
#include "crypto/cipher/symmetric_algorithm.h"
#include "crypto/hash/hmac.h"
#include "crypto/tls_types.h"

namespace tavrin {

struct TCipherDefinition {
  // Null for caNone, which names no cipher.
  TSymmetricAlgorithmClassRef CipherClass;
  TCipherMode CipherMode;
  // In bytes.
  int32_t KeySize;
  // Bytes of IV taken from the key block: the block size for CBC, 0 for a
  // stream cipher, the 4-byte implicit nonce part for TLS 1.2 AES-GCM, 12
  // for ChaCha20-Poly1305 and every TLS 1.3 suite.
  int32_t IVSize;
  // The hash of the MAC and of the PRF.
  TKqHashAlgorithm HashAlgorithm;
  // The versions the suite may be used with.
  TKqSSLProtocols Protocols;
};

struct TKqCipherSuiteRow {
  // The two bytes on the wire, high byte first.
  uint16_t Code;
  const char* Name;
  TCipherDefinition Definition;
};

const std::array<TKqCipherSuiteRow, kKqSSLCipherAlgorithmCount>& KqCipherSuiteTable();
// The row of a suite; a value outside the enumeration (only reachable
// through a cast) raises EKqError 12.
const TKqCipherSuiteRow& KqCipherSuite(TKqSSLCipherAlgorithm Suite);

// IANA TLS Supported Groups values (RFC 8422, RFC 7919), indexed by
// TKqKExNamedGroupType.
inline constexpr std::array<uint16_t, kKqKExNamedGroupCount> KqNamedGroupCodes{
    29, 16, 17, 15, 19, 18, 21, 20, 23, 22, 24, 25, 2, 3, 1, 4,
    5, 7, 6, 8, 10, 9, 12, 11, 14, 13, 256, 257, 258, 259, 260};

// ECCurveType values (RFC 4492), indexed by TKqECurveDomainType.
inline constexpr std::array<uint8_t, kKqECurveDomainTypeCount> KqECCurveTypeCodes{1, 2, 3};

class TCipherSuites {
 public:
  TCipherSuites() = delete;

  // The first row with the code; caNone for a code no row has.
  static TKqSSLCipherAlgorithm CodeToCipherAlgorithm(uint16_t Code) noexcept;
  // The suite's code at Buffer[Offset], high byte first; EKqError 2 when the
  // two bytes do not fit inside Buffer.
  static void WriteCipherCode(TKqSSLCipherAlgorithm Suite, TBytes& Buffer, int32_t Offset);
  static std::string CipherAlgorithmToName(TKqSSLCipherAlgorithm Suite);
  // A short name of the table or an IANA name (TLS_ prefix, WITH_ after the
  // key exchange), in any case, with "-" or "_" between words. An IANA name
  // whose other words differ from the short name (3DES_EDE, DES_CBC,
  // DH_anon) matches nothing. No match: EKqError 12.
  static TKqSSLCipherAlgorithm NameToCipherAlgorithm(const std::string& Name);
  // kKqUnknownSignatureScheme for a code no scheme has.
  static TKqSSLSignatureScheme CodeToSignatureScheme(uint16_t Code) noexcept;
  // Only the 26 curve groups; any other code, a finite-field group's
  // included, raises EKqError 101.
  static TKqECName CodeToECName(uint16_t Code);
  // The first curve whose object identifier / SSH name equals the text,
  // ignoring ASCII case; no match: EKqError 224.
  static TKqECName OIDToECName(const std::string& OID);
  static TKqECName SSHNameToECName(const std::string& Name);
  static std::string ECNameToOID(TKqECName Curve);
  static std::string ECNameToSSHName(TKqECName Curve);
};

// The record keys of one connection as a key schedule made them. The record
// layer moves out the half it installs; whatever is left is released, and the
// IVs wiped, with the holder.
class TCipherSuite {
 public:
  TCipherSuite() = default;
  TCipherSuite(const TCipherSuite&) = delete;
  TCipherSuite& operator=(const TCipherSuite&) = delete;
  ~TCipherSuite();

  TSymmetricAlgorithmPtr WriteCipher;
  TSymmetricAlgorithmPtr ReadCipher;
  // HMAC or SSL 3.0 MAC objects; none for AEAD suites.
  std::unique_ptr<TKeyedHashAlgorithm> WriteMAC;
  std::unique_ptr<TKeyedHashAlgorithm> ReadMAC;
  // For AEAD suites the implicit nonce parts.
  TBytes WriteIV;
  TBytes ReadIV;
};

}  // namespace tavrin
