// CipherFactory: the one place that turns the algorithm enumerations into
// cipher, hash and HMAC objects, gives their key, IV, block and digest sizes,
// and spells them as SSH wire names, plain names and object identifiers.
// The SSH negotiation, the key-file readers, the certificate and CMS code and
// the password-based ciphers all go through it.
//
// Invariants: every table is constant data indexed by its enumeration, fixed
// at build time, so any thread may read it. SSH and plain names compare
// ignoring ASCII case and are never trimmed; object identifiers compare
// exactly as dotted decimal. A value outside its enumeration (reachable only
// through a cast) raises the same EKqError as an unknown name. A name that
// matches nothing is refused, never mapped to a default.
#pragma once

#include <memory>
#include <string>

#include "base/kq_base_utils.h"
#include "base/rtl_intf.h"
#include "base/rtl_types.h"
#include "crypto/cipher/symmetric_algorithm.h"
#include "crypto/hash/hash_algorithm.h"

namespace tavrin {

class CipherFactory {
 public:
  CipherFactory() = delete;

  // --- Objects ---------------------------------------------------------------
  // The table's class with its mode, then Key, then IV. The key length is the
  // cipher's to check (it decides the AES size); its refusal is the cipher's
  // plain exception. Unknown member: EKqError 12.
  static TSymmetricAlgorithmPtr CreateCipher(TKqSymmetricAlgorithm Algorithm, const TBytes& Key, const TBytes& IV);
  // A new cipher of the class of Algorithm in Mode, without a key. Unknown
  // member: EKqError 12.
  static TSymmetricAlgorithmPtr CreateCipherEx(TKqSymmetricAlgorithmEx Algorithm, TCipherMode Mode);
  // haNone or unknown: EKqError 13.
  static std::unique_ptr<THashAlgorithm> CreateHash(TKqHashAlgorithm Algorithm);
  static THashAlgorithmClassRef GetHashClass(TKqHashAlgorithm Algorithm);
  // A new HMAC over the member's hash, keyed with Key. Unknown: EKqError 13.
  static TIntfPtr<IHashTransform> CreateHMAC(TKqHMACAlgorithm Algorithm, const TBytes& Key);

  // --- Sizes in bytes ----------------------------------------------------------
  // Unknown member: EKqError 12.
  static int32_t GetKeySize(TKqSymmetricAlgorithm Algorithm);
  static int32_t GetBlockSize(TKqSymmetricAlgorithm Algorithm);
  static int32_t GetIVSize(TKqSymmetricAlgorithm Algorithm);
  // 0 for haNone; unknown: EKqError 13.
  static int32_t GetHashSize(TKqHashAlgorithm Algorithm);
  // Unknown: EKqError 13.
  static int32_t GetHMACSize(TKqHMACAlgorithm Algorithm);

  // --- SSH names ---------------------------------------------------------------
  // Unknown: EKqError 12.
  static std::string SymmetricAlgorithmToSSHName(TKqSymmetricAlgorithm Algorithm);
  static TKqSymmetricAlgorithm SSHNameToSymmetricAlgorithm(const std::string& Name);
  // Unknown: EKqError 13.
  static std::string HMACAlgorithmToSSHName(TKqHMACAlgorithm Algorithm);
  static TKqHMACAlgorithm SSHNameToHMACAlgorithm(const std::string& Name);
  // Unknown: EKqError 14.
  static std::string CompressionAlgorithmToSSHName(TKqCompressionAlgorithm Algorithm);
  static TKqCompressionAlgorithm SSHNameToCompressionAlgorithm(const std::string& Name);
  // Curve25519 is one text naming the method twice, "curve25519-sha256" and
  // its earlier libssh.org name; the whole text and either name alone read
  // back. Unknown: EKqError 16.
  static std::string KeyExchangeAlgorithmToSSHName(TKqKeyExchangeAlgorithm Algorithm);
  static TKqKeyExchangeAlgorithm SSHNameToKeyExchangeAlgorithm(const std::string& Name);
  // "ssh-dss", "ssh-rsa" or "ecdsa"; unknown: EKqError 15.
  static std::string AsymmetricAlgorithmToSSHName(TKqAsymmetricAlgorithm Algorithm);
  // "ssh-dss", "ssh-rsa"; for aaEC "ssh-ed25519" on x25519, else
  // "ecdsa-sha2-" + the curve's SSH name (its object identifier when it has
  // no name). A curve without an SSH name: EKqError 224; another algorithm:
  // EKqError 15.
  static std::string GetSSHKeyAlgorithmName(TKqAsymmetricAlgorithm Algorithm, TKqECName Curve);
  // The comma list of host-key algorithms offered for the key type; unknown:
  // EKqError 15.
  static std::string GetSSHHostKeyAlgorithms(TKqAsymmetricAlgorithm Algorithm);
  // "ssh-dss"; "ssh-rsa", "rsa-sha2-256", "rsa-sha2-512"; "ssh-ed25519" and
  // any name starting with "ecdsa" give aaEC. Otherwise EKqError 15.
  static TKqAsymmetricAlgorithm SSHNameToAsymmetricAlgorithm(const std::string& Name);
  // The hash a signature of that SSH name is made over: haSHA1 for "ssh-rsa"
  // and "ssh-dss", SHA-256/512 for "rsa-sha2-256/512", haNone for
  // "ssh-ed25519", and for "ecdsa-sha2-" + a curve's SSH name the hash
  // GetSSHSignatureHash gives for that curve (RFC 5656). Any other name:
  // EKqError 19 (a signature is never checked under a guessed hash).
  static TKqHashAlgorithm SSHSignatureNameToHashAlgorithm(const std::string& Name);
  // aaDSA, aaRSA: haSHA1; aaEC: haNone for x25519, else by the curve size
  // (RFC 5656): up to 256 bits SHA-256, up to 384 bits SHA-384, above that
  // SHA-512. Another algorithm: EKqError 15.
  static TKqHashAlgorithm GetSSHSignatureHash(TKqAsymmetricAlgorithm Algorithm, TKqECName Curve);

  // --- Plain names ---------------------------------------------------------------
  // "DSA", "RSA", "EC"; unknown: EKqError 15.
  static std::string AsymmetricAlgorithmToName(TKqAsymmetricAlgorithm Algorithm);
  static TKqAsymmetricAlgorithm NameToAsymmetricAlgorithm(const std::string& Name);
  // "NONE", "SHA1", "SHA256", ...; unknown: EKqError 13.
  static std::string HashAlgorithmToName(TKqHashAlgorithm Algorithm);
  static TKqHashAlgorithm NameToHashAlgorithm(const std::string& Name);

  // --- Object identifiers ------------------------------------------------------
  // An empty text is haNone; unknown: EKqError 18.
  static TKqHashAlgorithm OIDToHashAlgorithm(const std::string& OID);
  // haNone or unknown: EKqError 18.
  static std::string HashAlgorithmToOID(TKqHashAlgorithm Algorithm);
  // An empty text is saUnknown; the ECDSA identifiers are recognised too.
  // Unknown: EKqError 19.
  static TKqSignatureAlgorithm OIDToSignatureAlgorithm(const std::string& OID);
  // The RSA and DSA members; saUnknown, the ECDSA members and unknown values:
  // EKqError 19.
  static std::string SignatureAlgorithmToOID(TKqSignatureAlgorithm Algorithm);
  // The hash named by the signature algorithm; haNone for saUnknown, the
  // key-only members, the ECDSA members (whose hash the caller takes from the
  // algorithm identifier) and any unknown value. Never raises.
  static TKqHashAlgorithm SignatureToHashAlgorithm(TKqSignatureAlgorithm Algorithm) noexcept;
  // The AES-CBC and 3DES-CBC members only; anything else: EKqError 165.
  static TKqSymmetricAlgorithm OIDToSymmetricAlgorithm(const std::string& OID);
  static std::string SymmetricAlgorithmToOID(TKqSymmetricAlgorithm Algorithm);
};

}  // namespace tavrin
