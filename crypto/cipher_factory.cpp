// The algorithm tables behind CipherFactory (see cipher_factory.h). Each
// table has one row per enumeration member, in the member's order, so a
// member finds its row by index; the static_asserts keep the two in step.
// Names and identifiers are looked up by a linear scan: the tables are a few
// dozen rows and are read only while a connection negotiates.
#include "crypto/cipher_factory.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "base/ascii.h"
#include "base/kq_errors.h"
#include "crypto/cipher/blowfish.h"
#include "crypto/cipher/cast128.h"
#include "crypto/cipher/chacha20_poly1305.h"
#include "crypto/cipher/des.h"
#include "crypto/cipher/rc2.h"
#include "crypto/cipher/rc4.h"
#include "crypto/cipher/rijndael.h"
#include "crypto/cipher_suites.h"
#include "crypto/ec/ec_curve_table.h"
#include "crypto/hash/hmac.h"
#include "crypto/hash/kq_hash.h"

namespace tavrin {
namespace {

using CipherClassFn = const TSymmetricAlgorithmClass& (*)();
using HashClassFn = const THashAlgorithmClass& (*)();

// The OpenSSH protocol extensions put their own names under this domain.
#define TAVRIN_OPENSSH_NAME(name) name "@openssh.com"

// CreateCipher reads Class and Mode, while the size getters read the three sizes, which are in
// bytes. Class is a function pointer rather than a class reference, so the table can be a
// compile-time constant: StaticClassType is called only when a row is used.
struct TSymmetricRow {
  CipherClassFn Class;
  TCipherMode Mode;
  int32_t KeySize;
  int32_t BlockSize;
  int32_t IVSize;
  const char* SSHName;
  // Empty when the algorithm has no identifier.
  const char* OID;
};

// The position of a row is its enumeration value: member 5 is "aes256-cbc", with key 32, block 16,
// IV 16 and an identifier ending in .42. A new algorithm therefore needs its row at the place its
// member has in the enumeration. The GCM rows give an IV of 12 beside a block of 16, so neither
// size can stand in for the other.
constexpr std::array<TSymmetricRow, 14> kSymmetric{{
    {&TCipher_Rijndael::StaticClassType, cmCTR, 32, 16, 16, "aes256-ctr", ""},
    {&TCipher_Rijndael::StaticClassType, cmCTR, 24, 16, 16, "aes192-ctr", ""},
    {&TCipher_Rijndael::StaticClassType, cmCTR, 16, 16, 16, "aes128-ctr", ""},
    {&TCipher_Rijndael::StaticClassType, cmGCM, 32, 16, 12, TAVRIN_OPENSSH_NAME("aes256-gcm"), ""},
    {&TCipher_Rijndael::StaticClassType, cmGCM, 16, 16, 12, TAVRIN_OPENSSH_NAME("aes128-gcm"), ""},
    {&TCipher_Rijndael::StaticClassType, cmCBC, 32, 16, 16, "aes256-cbc", "2.16.840.1.101.3.4.1.42"},
    {&TCipher_Rijndael::StaticClassType, cmCBC, 24, 16, 16, "aes192-cbc", "2.16.840.1.101.3.4.1.22"},
    {&TCipher_Rijndael::StaticClassType, cmCBC, 16, 16, 16, "aes128-cbc", "2.16.840.1.101.3.4.1.2"},
    {&TCipher_Chacha20Poly1305::StaticClassType, cmCTR, 32, 64, 12, TAVRIN_OPENSSH_NAME("chacha20-poly1305"), ""},
    {&TCipher_Blowfish::StaticClassType, cmCTR, 32, 8, 8, "blowfish-ctr", ""},
    {&TCipher_Blowfish::StaticClassType, cmCBC, 16, 8, 8, "blowfish-cbc", ""},
    {&TCipher_Cast128::StaticClassType, cmCBC, 16, 8, 8, "cast128-cbc", ""},
    {&TCipher_3DES::StaticClassType, cmCTR, 24, 8, 8, "3des-ctr", ""},
    {&TCipher_3DES::StaticClassType, cmCBC, 24, 8, 8, "3des-cbc", "1.2.840.113549.3.7"},
}};
// This compares the number of rows with the last member, so a missing or extra row stops the
// build. It cannot see two rows in the wrong order; that has to be kept right by hand.
static_assert(kSymmetric.size() == static_cast<size_t>(saTripleDES_cbc) + 1);

// Rows hold a class and nothing else, because CreateCipherEx takes the mode from its caller and no
// size is looked up by these members.
constexpr std::array<CipherClassFn, 9> kSymmetricEx{{
    &TCipher_1DES::StaticClassType,      // sa_DES
    &TCipher_3DES::StaticClassType,      // sa_TripleDES
    &TCipher_Blowfish::StaticClassType,  // sa_Blowfish
    &TCipher_Rijndael::StaticClassType,  // sa_AES128: the key decides the AES size
    &TCipher_Rijndael::StaticClassType,  // sa_AES192
    &TCipher_Rijndael::StaticClassType,  // sa_AES256
    &TCipher_Cast128::StaticClassType,   // sa_Cast128
    &TCipher_RC2::StaticClassType,       // sa_RC2
    &TCipher_RC4::StaticClassType,       // sa_RC4
}};
static_assert(kSymmetricEx.size() == static_cast<size_t>(sa_RC4) + 1);

// The class is reached through a function pointer, as in TSymmetricRow. Both GetHashClass and
// GetHashSize test it for null before the call.
struct THashRow {
  // Null for haNone.
  HashClassFn Class;
  const char* Name;
  const char* OID;
};

// The order is the enumeration's, not the digest size: SHA512 sits at 3, ahead of SHA224 at 4 and
// SHA384 at 5. Sorting the rows would make members name the wrong hash.
constexpr std::array<THashRow, 9> kHash{{
    {nullptr, "NONE", ""},
    {&THash_SHA1::StaticClassType, "SHA1", "1.3.14.3.2.26"},
    {&THash_SHA2_256::StaticClassType, "SHA256", "2.16.840.1.101.3.4.2.1"},
    {&THash_SHA2_512::StaticClassType, "SHA512", "2.16.840.1.101.3.4.2.3"},
    {&THash_SHA2_224::StaticClassType, "SHA224", "2.16.840.1.101.3.4.2.4"},
    {&THash_SHA2_384::StaticClassType, "SHA384", "2.16.840.1.101.3.4.2.2"},
    {&THash_MD5::StaticClassType, "MD5", "1.2.840.113549.2.5"},
    {&THash_MD4::StaticClassType, "MD4", "1.2.840.113549.2.4"},
    {&THash_MD2::StaticClassType, "MD2", "1.2.840.113549.2.2"},
}};
static_assert(kHash.size() == static_cast<size_t>(haMD2) + 1);

// A row names its hash by member instead of by class, so the HMAC object and its size both come
// from the one kHash row: GetHashClass serves CreateHMAC and GetHashSize serves GetHMACSize.
struct THMACRow {
  TKqHashAlgorithm Hash;
  const char* SSHName;
};

// The encrypt-then-MAC rows use the same HMAC as their twins; the SSH layer
// applies them after encryption.
constexpr std::array<THMACRow, 11> kHMAC{{
    {haSHA2_256, "hmac-sha2-256"},
    {haSHA2_512, "hmac-sha2-512"},
    {haSHA2_224, "hmac-sha2-224"},
    {haSHA2_384, "hmac-sha2-384"},
    {haSHA2_256, TAVRIN_OPENSSH_NAME("hmac-sha2-256-etm")},
    {haSHA2_512, TAVRIN_OPENSSH_NAME("hmac-sha2-512-etm")},
    {haSHA2_224, TAVRIN_OPENSSH_NAME("hmac-sha2-224-etm")},
    {haSHA2_384, TAVRIN_OPENSSH_NAME("hmac-sha2-384-etm")},
    {haSHA1, "hmac-sha1"},
    {haSHA1, TAVRIN_OPENSSH_NAME("hmac-sha1-etm")},
    {haMD5, "hmac-md5"},
}};
static_assert(kHMAC.size() == static_cast<size_t>(hmacMD5) + 1);

// Plain "zlib" and its openssh.com form are separate members, so a name read from a peer keeps the
// distinction.
constexpr std::array<const char*, 3> kCompression{{"none", "zlib", TAVRIN_OPENSSH_NAME("zlib")}};
static_assert(kCompression.size() == static_cast<size_t>(csaZLibOpenSSH) + 1);

// RFC 8731 keeps the libssh.org name as the method's earlier spelling.
constexpr std::string_view kCurve25519Name = "curve25519-sha256";
// Needed apart from the joined text in kKeyExchange so that SSHNameToKeyExchangeAlgorithm can
// recognise this spelling when it arrives alone.
constexpr std::string_view kCurve25519EarlierName = "curve25519-sha256@libssh.org";

// The first row holds two names joined by a comma, so writing it into a comma-separated name list
// offers both spellings at once. Each other row is a single name.
constexpr std::array<const char*, 11> kKeyExchange{{
    "curve25519-sha256,curve25519-sha256@libssh.org",
    "ecdh-sha2-nistp521",
    "ecdh-sha2-nistp384",
    "ecdh-sha2-nistp256",
    "diffie-hellman-group-exchange-sha256",
    "diffie-hellman-group16-sha512",
    "diffie-hellman-group18-sha512",
    "diffie-hellman-group14-sha256",
    "diffie-hellman-group14-sha1",
    "diffie-hellman-group1-sha1",
    "diffie-hellman-group-exchange-sha1",
}};
static_assert(kKeyExchange.size() == static_cast<size_t>(keDHExchSha1) + 1);

// Name and SSHName are searched or returned as single texts, while HostKeyAlgorithms is a whole
// comma list and is only handed out.
struct TAsymmetricRow {
  const char* Name;
  const char* SSHName;
  const char* HostKeyAlgorithms;
};

// SSHNameToAsymmetricAlgorithm does not read the host-key lists; it has its own comparisons. A
// name added to a list here needs a matching branch there, or the name would be offered and then
// refused when read back. "ecdsa" names only the family: GetSSHKeyAlgorithmName builds the full
// name for a curve.
constexpr std::array<TAsymmetricRow, 3> kAsymmetric{{
    {"DSA", "ssh-dss", "ssh-dss"},
    {"RSA", "ssh-rsa", "rsa-sha2-256,rsa-sha2-512,ssh-rsa"},
    {"EC", "ecdsa", "ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,ssh-ed25519"},
}};
static_assert(kAsymmetric.size() == static_cast<size_t>(aaEC) + 1);

// OID serves both directions, but SignatureAlgorithmToOID checks Writable before it gives the text
// out. Hash is haNone where the identifier stands for a key alone or where the row leaves the hash
// to the caller.
struct TSignatureRow {
  const char* OID;
  TKqHashAlgorithm Hash;
  // False for the ECDSA rows, recognised only from identifier to member.
  bool Writable;
};

// For example "1.2.840.113549.1.1.11" is found at index 4, and SignatureToHashAlgorithm then reads
// haSHA2_256 from that same row. The empty text of row 0 is never matched by the scan, which skips
// empty keys, so OIDToSignatureAlgorithm deals with empty input itself.
constexpr std::array<TSignatureRow, 20> kSignature{{
    {"", haNone, false},  // saUnknown
    {"1.2.840.113549.1.1.1", haNone, true},
    {"1.2.840.113549.1.1.10", haNone, true},
    {"1.2.840.113549.1.1.5", haSHA1, true},
    {"1.2.840.113549.1.1.11", haSHA2_256, true},
    {"1.2.840.113549.1.1.14", haSHA2_224, true},
    {"1.2.840.113549.1.1.13", haSHA2_512, true},
    {"1.2.840.113549.1.1.12", haSHA2_384, true},
    {"1.2.840.113549.1.1.4", haMD5, true},
    {"1.2.840.113549.1.1.3", haMD4, true},
    {"1.2.840.113549.1.1.2", haMD2, true},
    {"1.2.840.10040.4.1", haNone, true},
    {"1.2.840.10040.4.3", haSHA1, true},
    {"2.16.840.1.101.3.4.3.2", haSHA2_256, true},
    {"2.16.840.1.101.3.4.3.1", haSHA2_224, true},
    {"1.2.840.10045.4.1", haNone, false},
    {"1.2.840.10045.4.3.1", haNone, false},
    {"1.2.840.10045.4.3.2", haNone, false},
    {"1.2.840.10045.4.3.3", haNone, false},
    {"1.2.840.10045.4.3.4", haNone, false},
}};
static_assert(kSignature.size() == static_cast<size_t>(saEC_SHA512) + 1);

#undef TAVRIN_OPENSSH_NAME

// The row of Member; a value outside the enumeration raises Code.
template <class Table, class Enum>
const typename Table::value_type& RowOf(const Table& Rows, Enum Member, TKqErrorCode Code) {
  // A negative value becomes a huge index in this conversion, so the one comparison below catches
  // values off either end of the enumeration.
  const auto index = static_cast<size_t>(Member);
  if (index >= Rows.size()) throw EKqError(Code);
  return Rows[index];
}

// The member of the first row whose Key(row) equals Text: ignoring ASCII case
// when Exact is false, byte for byte otherwise. No row, or an empty key:
// Code.
template <class Enum, class Table, class KeyFn>
Enum FindRow(const Table& Rows, KeyFn Key, std::string_view Text, bool Exact, TKqErrorCode Code) {
  for (size_t i = 0; i < Rows.size(); ++i) {
    const std::string_view key = Key(Rows[i]);
    // Many rows have an empty identifier. Without this skip, an empty Text would equal the first
    // of them: OIDToSymmetricAlgorithm("") would return the member of "aes256-ctr" instead of
    // raising.
    if (key.empty()) continue;
    // The index becomes the member with no further check, which holds only because rows follow the
    // enumeration order.
    if (Exact ? key == Text : SameTextAscii(key, Text)) return static_cast<Enum>(i);
  }
  throw EKqError(Code);
}

// The same by one text column of a row table.
template <class Enum, class Table, class Row = typename Table::value_type>
Enum FindColumn(const Table& Rows, const char* Row::*Column, std::string_view Text, bool Exact, TKqErrorCode Code) {
  // The member pointer selects the column, so one scan serves both SSHName and OID of the same
  // table. Callers name Enum explicitly, as it appears only in the return type; the table and row
  // types are deduced.
  return FindRow<Enum>(Rows, [Column](const Row& R) { return std::string_view(R.*Column); }, Text, Exact, Code);
}

// The same over a table that is a list of names.
template <class Enum, class Table>
Enum FindName(const Table& Rows, std::string_view Text, TKqErrorCode Code) {
  // Exact is fixed at false here, since these tables hold SSH names and no identifiers.
  return FindRow<Enum>(Rows, [](const char* Row) { return std::string_view(Row); }, Text, false, Code);
}

// The length test comes first, so a Text shorter than Prefix is false: "ecd" does not start with
// "ecdsa". An equal text counts as starting with it.
bool StartsWithAscii(std::string_view Text, std::string_view Prefix) noexcept {
  return Text.size() >= Prefix.size() && SameTextAscii(Text.substr(0, Prefix.size()), Prefix);
}

// Used both to build names in GetSSHKeyAlgorithmName and to take them apart in
// SSHSignatureNameToHashAlgorithm, so the two directions stay in agreement. The closing dash
// belongs to it: what follows the 11 characters must be exactly a curve's SSH name.
constexpr std::string_view kECDSAPrefix = "ecdsa-sha2-";

}  // namespace

// ---------------------------------------------------------------------------
// Objects.

TSymmetricAlgorithmPtr CipherFactory::CreateCipher(TKqSymmetricAlgorithm Algorithm, const TBytes& Key,
                                                   const TBytes& IV) {
  // An unknown member raises here, before any object exists. The row's KeySize and IVSize are not
  // compared with the lengths of Key and IV; both arrays go to the cipher as they are.
  const TSymmetricRow& row = RowOf(kSymmetric, Algorithm, seInvalidCipherAlgorithm);
  TSymmetricAlgorithmPtr cipher = row.Class().Create();
  cipher->SetMode(row.Mode);
  cipher->SetKey(Key);
  cipher->SetIV(IV);
  return cipher;
}

TSymmetricAlgorithmPtr CipherFactory::CreateCipherEx(TKqSymmetricAlgorithmEx Algorithm, TCipherMode Mode) {
  // RowOf gives back a function pointer, the empty parentheses call it for the class, and Create
  // makes the object. The three AES members lead to the same class, so the size in the member's
  // name is not carried into the cipher; the key set later settles it.
  TSymmetricAlgorithmPtr cipher = RowOf(kSymmetricEx, Algorithm, seInvalidCipherAlgorithm)().Create();
  cipher->SetMode(Mode);
  return cipher;
}

THashAlgorithmClassRef CipherFactory::GetHashClass(TKqHashAlgorithm Algorithm) {
  const THashRow& row = RowOf(kHash, Algorithm, seInvalidHashAlgorithm);
  // haNone is a valid row, so RowOf lets it through; calling its null pointer would be undefined
  // behaviour. CreateHash and CreateHMAC rely on this check by coming through here.
  if (row.Class == nullptr) throw EKqError(seInvalidHashAlgorithm);
  return &row.Class();
}

std::unique_ptr<THashAlgorithm> CipherFactory::CreateHash(TKqHashAlgorithm Algorithm) {
  return GetHashClass(Algorithm)->Create();
}

TIntfPtr<IHashTransform> CipherFactory::CreateHMAC(TKqHMACAlgorithm Algorithm, const TBytes& Key) {
  const THMACRow& row = RowOf(kHMAC, Algorithm, seInvalidHashAlgorithm);
  // The HMAC gets the class, not a hash object. Every kHMAC row names a real hash, so GetHashClass
  // does not raise for a row that was found. An encrypt-then-MAC member and its twin yield the
  // same kind of object, and the caller has to remember which one was negotiated.
  return MakeIntf<THMAC>(GetHashClass(row.Hash), Key);
}

// ---------------------------------------------------------------------------
// Sizes.

int32_t CipherFactory::GetKeySize(TKqSymmetricAlgorithm Algorithm) {
  return RowOf(kSymmetric, Algorithm, seInvalidCipherAlgorithm).KeySize;
}

int32_t CipherFactory::GetBlockSize(TKqSymmetricAlgorithm Algorithm) {
  return RowOf(kSymmetric, Algorithm, seInvalidCipherAlgorithm).BlockSize;
}

int32_t CipherFactory::GetIVSize(TKqSymmetricAlgorithm Algorithm) {
  return RowOf(kSymmetric, Algorithm, seInvalidCipherAlgorithm).IVSize;
}

int32_t CipherFactory::GetHashSize(TKqHashAlgorithm Algorithm) {
  const THashRow& row = RowOf(kHash, Algorithm, seInvalidHashAlgorithm);
  // The size is asked of the class, so no hash object is created. Unlike GetHashClass, haNone is
  // an ordinary answer here.
  return row.Class == nullptr ? 0 : row.Class().GetHashSize();
}

int32_t CipherFactory::GetHMACSize(TKqHMACAlgorithm Algorithm) {
  // An HMAC tag is as long as the digest of its hash: the "hmac-sha2-512-etm" row leads to
  // haSHA2_512 and so to 64 bytes.
  return GetHashSize(RowOf(kHMAC, Algorithm, seInvalidHashAlgorithm).Hash);
}

// ---------------------------------------------------------------------------
// SSH names.

std::string CipherFactory::SymmetricAlgorithmToSSHName(TKqSymmetricAlgorithm Algorithm) {
  return RowOf(kSymmetric, Algorithm, seInvalidCipherAlgorithm).SSHName;
}

TKqSymmetricAlgorithm CipherFactory::SSHNameToSymmetricAlgorithm(const std::string& Name) {
  return FindColumn<TKqSymmetricAlgorithm>(kSymmetric, &TSymmetricRow::SSHName, Name, false, seInvalidCipherAlgorithm);
}

std::string CipherFactory::HMACAlgorithmToSSHName(TKqHMACAlgorithm Algorithm) {
  return RowOf(kHMAC, Algorithm, seInvalidHashAlgorithm).SSHName;
}

TKqHMACAlgorithm CipherFactory::SSHNameToHMACAlgorithm(const std::string& Name) {
  return FindColumn<TKqHMACAlgorithm>(kHMAC, &THMACRow::SSHName, Name, false, seInvalidHashAlgorithm);
}

std::string CipherFactory::CompressionAlgorithmToSSHName(TKqCompressionAlgorithm Algorithm) {
  return RowOf(kCompression, Algorithm, seInvalidCompressionAlgorithm);
}

TKqCompressionAlgorithm CipherFactory::SSHNameToCompressionAlgorithm(const std::string& Name) {
  return FindName<TKqCompressionAlgorithm>(kCompression, Name, seInvalidCompressionAlgorithm);
}

std::string CipherFactory::KeyExchangeAlgorithmToSSHName(TKqKeyExchangeAlgorithm Algorithm) {
  return RowOf(kKeyExchange, Algorithm, seInvalidKeyExchangeAlgorithm);
}

TKqKeyExchangeAlgorithm CipherFactory::SSHNameToKeyExchangeAlgorithm(const std::string& Name) {
  // These comparisons must come before the table scan. The table has the two names only as one
  // joined text, so "curve25519-sha256" alone equals no row and would be refused. The joined text
  // passes both tests and is then found by FindName.
  if (SameTextAscii(Name, kCurve25519Name) || SameTextAscii(Name, kCurve25519EarlierName))
    return keCurve25519Sha256;
  return FindName<TKqKeyExchangeAlgorithm>(kKeyExchange, Name, seInvalidKeyExchangeAlgorithm);
}

std::string CipherFactory::AsymmetricAlgorithmToSSHName(TKqAsymmetricAlgorithm Algorithm) {
  return RowOf(kAsymmetric, Algorithm, seInvalidPublicKeyAlgorithm).SSHName;
}

std::string CipherFactory::GetSSHKeyAlgorithmName(TKqAsymmetricAlgorithm Algorithm, TKqECName Curve) {
  switch (Algorithm) {
    case aaDSA:
    case aaRSA:
      return AsymmetricAlgorithmToSSHName(Algorithm);
    case aaEC: {
      std::string name = TCipherSuites::ECNameToSSHName(Curve);
      // An empty name must stop here, otherwise the result for a curve would be the bare prefix.
      if (name.empty()) throw EKqError(seUnknownEllipticCurveId);
      // The SSH name of x25519 is already the complete algorithm name, so it must not get the
      // prefix. Any other curve does: "nistp256" becomes "ecdsa-sha2-nistp256".
      if (Curve == x25519) return name;
      return std::string(kECDSAPrefix) + name;
    }
  }
  // Reached only by a value cast from outside the enumeration, as each case above returns or
  // raises.
  throw EKqError(seInvalidPublicKeyAlgorithm);
}

std::string CipherFactory::GetSSHHostKeyAlgorithms(TKqAsymmetricAlgorithm Algorithm) {
  return RowOf(kAsymmetric, Algorithm, seInvalidPublicKeyAlgorithm).HostKeyAlgorithms;
}

TKqAsymmetricAlgorithm CipherFactory::SSHNameToAsymmetricAlgorithm(const std::string& Name) {
  if (SameTextAscii(Name, "ssh-dss")) return aaDSA;
  if (SameTextAscii(Name, "ssh-rsa") || SameTextAscii(Name, "rsa-sha2-256") || SameTextAscii(Name, "rsa-sha2-512"))
    return aaRSA;
  // The prefix is the short "ecdsa", not kECDSAPrefix, so the family name that
  // AsymmetricAlgorithmToSSHName gives for aaEC reads back as well. The curve part is not examined
  // here.
  if (SameTextAscii(Name, "ssh-ed25519") || StartsWithAscii(Name, "ecdsa")) return aaEC;
  throw EKqError(seInvalidPublicKeyAlgorithm);
}

TKqHashAlgorithm CipherFactory::SSHSignatureNameToHashAlgorithm(const std::string& Name) {
  struct TNamedHash {
    std::string_view Name;
    TKqHashAlgorithm Hash;
  };
  // Names with a fixed hash are settled first. The ECDSA names are absent because their hash
  // depends on the curve: "ecdsa-sha2-nistp384" is cut to "nistp384", resolved to a curve, and
  // GetSSHSignatureHash turns the size of that curve into haSHA2_384.
  static constexpr TNamedHash kNamed[] = {
      {"ssh-rsa", haSHA1},          {"ssh-dss", haSHA1},          {"rsa-sha2-256", haSHA2_256},
      {"rsa-sha2-512", haSHA2_512}, {"ssh-ed25519", haNone},
  };
  for (const TNamedHash& named : kNamed)
    if (SameTextAscii(Name, named.Name)) return named.Hash;
  if (StartsWithAscii(Name, kECDSAPrefix)) {
    // Declared outside the try because it is read after it. Both ways through the handler throw,
    // so it has a value whenever execution gets past the block.
    TKqECName curve;
    try {
      curve = TCipherSuites::SSHNameToECName(Name.substr(kECDSAPrefix.size()));
    } catch (const EKqError& e) {
      // Only the unknown-curve error is translated, so a caller sees one code for every name that
      // is not recognised. Other errors continue unchanged.
      if (e.ErrorCode != seUnknownEllipticCurveId) throw;
      throw EKqError(seUnknownSignatureAlgorithm);
    }
    // Ed25519 has a name of its own; it is no ECDSA curve.
    if (curve != x25519) return GetSSHSignatureHash(aaEC, curve);
  }
  throw EKqError(seUnknownSignatureAlgorithm);
}

TKqHashAlgorithm CipherFactory::GetSSHSignatureHash(TKqAsymmetricAlgorithm Algorithm, TKqECName Curve) {
  switch (Algorithm) {
    case aaDSA:
    case aaRSA:
      // The answer for an RSA key without regard to the signature name. For "rsa-sha2-256" and
      // "rsa-sha2-512" the hash comes from SSHSignatureNameToHashAlgorithm.
      return haSHA1;
    case aaEC: {
      if (Curve == x25519) return haNone;
      // Size counts bytes. A Size of 32 gives 256 bits and SHA-256, 48 gives 384 and SHA-384, and
      // the 66 bytes of a 521-bit curve give 528 and SHA-512. The limits are inclusive, so 256 and
      // 384 stay with the smaller hash.
      const int32_t bits = KqECParameters(Curve).Size * 8;
      if (bits <= 256) return haSHA2_256;
      if (bits <= 384) return haSHA2_384;
      return haSHA2_512;
    }
  }
  throw EKqError(seInvalidPublicKeyAlgorithm);
}

// ---------------------------------------------------------------------------
// Plain names.

std::string CipherFactory::AsymmetricAlgorithmToName(TKqAsymmetricAlgorithm Algorithm) {
  return RowOf(kAsymmetric, Algorithm, seInvalidPublicKeyAlgorithm).Name;
}

TKqAsymmetricAlgorithm CipherFactory::NameToAsymmetricAlgorithm(const std::string& Name) {
  return FindColumn<TKqAsymmetricAlgorithm>(kAsymmetric, &TAsymmetricRow::Name, Name, false,
                                           seInvalidPublicKeyAlgorithm);
}

std::string CipherFactory::HashAlgorithmToName(TKqHashAlgorithm Algorithm) {
  return RowOf(kHash, Algorithm, seInvalidHashAlgorithm).Name;
}

TKqHashAlgorithm CipherFactory::NameToHashAlgorithm(const std::string& Name) {
  // "none" in any case is a successful lookup that gives haNone, so a caller that needs a hash
  // must still allow for it: CreateHash refuses that member.
  return FindColumn<TKqHashAlgorithm>(kHash, &THashRow::Name, Name, false, seInvalidHashAlgorithm);
}

// ---------------------------------------------------------------------------
// Object identifiers.

TKqHashAlgorithm CipherFactory::OIDToHashAlgorithm(const std::string& OID) {
  // The scan skips empty keys and would raise for an empty text, so "no hash" has to be answered
  // before it.
  if (OID.empty()) return haNone;
  return FindColumn<TKqHashAlgorithm>(kHash, &THashRow::OID, OID, true, seUnknownHashAlgorithm);
}

std::string CipherFactory::HashAlgorithmToOID(TKqHashAlgorithm Algorithm) {
  // The identifier functions raise seUnknownHashAlgorithm, where the name and object functions
  // raise seInvalidHashAlgorithm. Callers can tell the two apart by code, so the argument should
  // not be unified.
  const THashRow& row = RowOf(kHash, Algorithm, seUnknownHashAlgorithm);
  if (*row.OID == '\0') throw EKqError(seUnknownHashAlgorithm);
  return row.OID;
}

TKqSignatureAlgorithm CipherFactory::OIDToSignatureAlgorithm(const std::string& OID) {
  if (OID.empty()) return saUnknown;
  return FindColumn<TKqSignatureAlgorithm>(kSignature, &TSignatureRow::OID, OID, true, seUnknownSignatureAlgorithm);
}

std::string CipherFactory::SignatureAlgorithmToOID(TKqSignatureAlgorithm Algorithm) {
  const TSignatureRow& row = RowOf(kSignature, Algorithm, seUnknownSignatureAlgorithm);
  // This one flag refuses saUnknown as well as the ECDSA rows, so the empty text of row 0 never
  // leaves this method.
  if (!row.Writable) throw EKqError(seUnknownSignatureAlgorithm);
  return row.OID;
}

TKqHashAlgorithm CipherFactory::SignatureToHashAlgorithm(TKqSignatureAlgorithm Algorithm) noexcept {
  // RowOf is avoided because it throws, and an exception leaving a noexcept function ends the
  // program. The bound is tested by hand and anything outside gives haNone.
  const auto index = static_cast<size_t>(Algorithm);
  return index < kSignature.size() ? kSignature[index].Hash : haNone;
}

TKqSymmetricAlgorithm CipherFactory::OIDToSymmetricAlgorithm(const std::string& OID) {
  // An empty OID raises here, unlike in the hash and signature lookups: there is no member that
  // means "no cipher" to return.
  return FindColumn<TKqSymmetricAlgorithm>(kSymmetric, &TSymmetricRow::OID, OID, true, seCipherNotSupported);
}

std::string CipherFactory::SymmetricAlgorithmToOID(TKqSymmetricAlgorithm Algorithm) {
  const TSymmetricRow& row = RowOf(kSymmetric, Algorithm, seCipherNotSupported);
  // CTR and GCM members have a row but no identifier. Raising keeps an empty identifier from being
  // written into a caller's output as if it were valid.
  if (*row.OID == '\0') throw EKqError(seCipherNotSupported);
  return row.OID;
}

}  // namespace tavrin
