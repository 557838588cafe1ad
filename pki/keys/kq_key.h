// TKqKey: the asymmetric key of the library (RSA, DSA, or an elliptic-curve
// key, X25519 and Ed25519 included), public only or with its private part.
// It is a storage item: named, listed in a key list and read from its
// storage when first made Ready. This file holds the key object itself: its
// material, readiness, copies and comparison, sizes, fingerprints, the links
// to the users and certificates that depend on it, and the thin import and
// export entries; the formats live in pki/keyfiles/.
// Invariants:
//  - only the material record that the algorithm selects is filled;
//  - every integer of the material is a zeroising TBigInteger owned here, so
//    private values are wiped when FreeData releases them;
//  - an RSA key with D has P, Q, U = Q^-1 mod P, DP and DQ too;
//  - Ready is set exactly while the material is complete; a failed copy or
//    import leaves the key not Ready with its material released.
// Locks: the item lock guards releasing and filling the material; the size
// queries read without it. Saving and telling dependents run after it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/kq_base_utils.h"
#include "base/rtl_types.h"
#include "crypto/bigint/big_integer.h"
#include "crypto/ec/ec_cryptography.h"
#include "pki/storage/kq_storage_item.h"
#include "pki/storage/kq_storage_lists.h"
#include "pki/x509/kq_rsa_params.h"

namespace tavrin {

// The padding of the public-key operations (pki/x509/kq_padding_mode.h).
// Declared here without its members; users of the key include that header
// where they name a mode.
enum TKqPaddingMode : uint8_t;
class TKqLexemInfo;
enum TKqX25519PreHashType : int;

// The lines of a key file's text, line 0 first (pki/keyfiles/kq_pem.h).
using TKqTextLines = std::span<const std::string_view>;

// The key readers ImportByExFormat chooses from.
enum TKqKeyExFormat : uint8_t { kefDefault, kefPKCS8, kefOpenSSL, kefPVK };
// The file formats ExportTo writes.
enum TKqKeyFormat : uint8_t { kfDefault, kfDER, kfPKCS8, kfPKCS8enc, kfIETF, kfPKCS1 };

struct TKqDSAData {
  std::unique_ptr<TBigInteger> X;  // private value
  std::unique_ptr<TBigInteger> G;
  std::unique_ptr<TBigInteger> P;
  std::unique_ptr<TBigInteger> Q;
  std::unique_ptr<TBigInteger> Y;  // G^X mod P
};

struct TKqRSAData {
  std::unique_ptr<TBigInteger> D;
  std::unique_ptr<TBigInteger> P;
  std::unique_ptr<TBigInteger> Q;
  std::unique_ptr<TBigInteger> U;  // Q^-1 mod P
  std::unique_ptr<TBigInteger> DP;
  std::unique_ptr<TBigInteger> DQ;
  std::unique_ptr<TBigInteger> E;
  std::unique_ptr<TBigInteger> N;
  // An RSASSA-PSS key (RFC 4055, id-RSASSA-PSS): it makes and checks PSS
  // signatures only, never PKCS#1 v1.5 ones and never encrypts. With
  // PSSRestriction, only under its hash and mask function and with a salt
  // at least as long.
  bool PSSOnly = false;
  std::unique_ptr<TKqPSSParams> PSSRestriction;
};

// What a certificate offers the key it depends on: the key calls KeyChanged
// after its data changed and was saved.
class IKqKeyDependent {
 public:
  virtual void KeyChanged() = 0;

 protected:
  ~IKqKeyDependent() = default;
};

class TKqKey : public TKqStorageItem {
 public:
  TAVRIN_STORAGE_ITEM_CLASS(TKqKey, TKqStorageItem)

  // Not Ready, aaRSA, no material, PSS and OAEP parameters at their
  // defaults. With a list, the list owns the key.
  explicit TKqKey(TKqStorageList* List = nullptr);
  ~TKqKey() override;

  // --- Storage item ---------------------------------------------------------
  // A key a certificate depends on stays in its list: moving it elsewhere
  // raises EKqError 209. Otherwise the storage item's move.
  [[nodiscard]] std::unique_ptr<TKqStorageItem> SetStorageList(TKqStorageList* List) override;
  // The storage item's save, then every dependent is told: a user saves
  // itself, a certificate runs KeyChanged.
  void SaveIfChanged() override;
  // Source must be a TKqKey (EKqError 5). Copies the algorithm, the material
  // (an RSASSA-PSS key's restriction with it) and the Ready flag; not the
  // PSS/OAEP parameters, not the dependents.
  void AssignItem(const TKqStorageItem* Source) override;
  // Under the item lock: releases (and so wipes) all material. The
  // algorithm and the curve name stay.
  void FreeData() override;
  // Both keys are made Ready first (EKqError 145/142 when that fails). Public
  // parts are compared, private parts too when both keys are private;
  // private values in constant time. An RSASSA-PSS restriction is not part
  // of the comparison: a certificate's key and its private key are equal.
  bool Equals(TKqStorageItem* Item) override;

  // Users (classes named TKqUser) and certificates (TKqCertificate) are
  // held, not owned; other objects are ignored.
  void AddDependent(TObject* Obj);
  void RemoveDependent(TObject* Obj);

  // The owning key list (none when detached or listed elsewhere).
  TKqKeyList* GetKeyList() const;
  [[nodiscard]] std::unique_ptr<TKqStorageItem> SetKeyList(TKqKeyList* List) { return SetStorageList(List); }

  // --- Queries (no loading: a key that is not Ready answers 0 or false) ----
  TKqAsymmetricAlgorithm GetAlgorithm() const noexcept { return algorithm_; }
  // Bytes of the modulus (DSA P, RSA N) or the engine's Size.
  int GetKeySize() const;
  // Bits of the modulus or the engine's field.
  int GetBitCount() const;
  bool GetIsPrivate() const;
  // The digest of the key's SSH public key blob (the key is made Ready).
  void GetFingerprint(TKqHashAlgorithm HashAlgorithm, TBytes& Bytes);
  // The same as lower-case hex pairs joined by ":".
  void GetFingerprintText(TKqHashAlgorithm HashAlgorithm, std::string& Text);

  const TKqPSSParams& PSSParams() const noexcept { return *pssParams_; }
  // Whether this is an RSASSA-PSS key (TKqRSAData::PSSOnly).
  bool GetIsRSASSAPSS() const noexcept { return algorithm_ == aaRSA && rsa_.PSSOnly; }
  TKqOAEPParams& OAEPParams() noexcept { return *oaepParams_; }
  // Copies of Params; null raises EKqError 2.
  void SetPSSParams(const TKqPSSParams* Params);
  void SetOAEPParams(const TKqOAEPParams* Params);

  // --- Material, for the key-file readers and writers and the public-key
  // operations. A reader fills an emptied key (SetReady (false)) under the
  // item lock and ends with MarkReady.
  TKqDSAData& DSAData() noexcept { return dsa_; }
  const TKqDSAData& DSAData() const noexcept { return dsa_; }
  TKqRSAData& RSAData() noexcept { return rsa_; }
  const TKqRSAData& RSAData() const noexcept { return rsa_; }
  TKqECData& ECData() noexcept { return ec_; }
  const TKqECData& ECData() const noexcept { return ec_; }
  void SetAlgorithm(TKqAsymmetricAlgorithm Algorithm) noexcept { algorithm_ = Algorithm; }
  void MarkReady() noexcept { SetReadyFlag(true); }

  // With D, P, Q and U read from a file: U must be Q^-1 mod P, or P^-1 mod Q
  // (then P and Q are swapped); neither raises EKqError 144. DP and DQ are
  // computed from D, replacing any read.
  void CompleteRSAPrivateKey();
  // Y := G^X mod P, for private DSA keys stored without Y (EKqError 144 when
  // G, X or P is missing).
  void ComputeDSAPublicKey();
  [[noreturn]] static void RaiseBrokenKey();
  // EKqError 144 unless the key is Ready (after an import).
  void CheckNotBroken() const;

  // --- Import and export entries ---------------------------------------------
  // The SSH public key blob (pki/keyfiles/kq_ssh_key_blob.h); the two plain
  // entries take no lock and do no loading.
  void ReadSSHPublicKeyBlob(const TBytes& Blob);
  void WriteSSHPublicKeyBlob(TBytes& Blob) const;
  // Under the item lock: emptied, then the blob read; saved afterwards.
  void ImportSSHPublicKey(const TBytes& Blob);
  // Made Ready, then the blob written.
  void ExportSSHPublicKey(TBytes& Blob);
  // Emptied, then a raw CryptoAPI key blob read.
  void ImportFromCSPBlob(const TBytes& Data);
  // Emptied, then the reader Format selects (another value: EKqError 167);
  // the key must be Ready afterwards (EKqError 144).
  void ImportByExFormat(const TBytes& Data, TKqKeyExFormat Format, TKqAsymmetricAlgorithm Algorithm,
                        bool IsPublic);
  // A key that is not Ready raises EKqError 143 (nothing is loaded); else the
  // PKCS#1 / SEC 1 DER of the key, private when the key is.
  void ExportToDER(TBytes& Data);
  // A PuTTY private key file of version 2 or 3, its lines from line 0 on
  // (pki/keyfiles/kq_putty_key.cpp), into a key the caller has emptied;
  // Comment gets the file's comment. The key ends Ready with its private
  // part, or the reader raises: 216 for a key type outside the SSH names,
  // 233 for an encrypted file and an empty passphrase, 234 for a key
  // derivation other than Argon2i, Argon2d and Argon2id, 12 for an unknown
  // cipher, 144 for a bad line count, a file without private lines, a MAC
  // that does not hold (a wrong passphrase too) or a private half that is
  // not the public key's, 35 for a private blob shorter than its fields.
  void ImportPuTTYKey(TKqTextLines Lines, const std::string& Passphrase, std::string& Comment);

  // The one-line public key "type base64-blob comment"
  // (pki/keyfiles/kq_openssh_public_line.cpp). Parse splits a line without
  // reading the blob: the second field decoded, the comment everything
  // after the second space (its own spaces kept), empty when there is none.
  // Write puts this key's type name, the blob, the comment and LF; the space
  // before the comment is written even for an empty comment. An empty blob,
  // or a comment holding CR or LF, raises EKqError 2.
  static void ParseOpenSSHPublicKeyLine(TBytes& Blob, const std::string& Line, std::string& Comment);
  void WriteOpenSSHPublicKeyLine(TStream& Stream, const TBytes& Blob, const std::string& Comment) const;
  // The body of an "SSH2 ENCRYPTED PRIVATE KEY" block, RSA or DSA
  // (pki/keyfiles/kq_ietf_private_key.cpp). The reader fills a key the
  // caller has emptied; another magic, key type or cipher (or encrypted
  // data that is not whole blocks) leaves it not Ready, a short structure
  // raises 35, an RSA coefficient that fits neither prime 144; a wrong
  // passphrase ends in one of the two. The writer needs a Ready private key
  // (143, 171); an EC key raises 157. An empty passphrase means no
  // encryption.
  void ImportIETFPrivateKey(const TBytes& Data, const std::string& Passphrase);
  void ExportIETFPrivateKey(TBytes& Data, const std::string& Passphrase) const;
  // The body of an "OPENSSH PRIVATE KEY" block, "openssh-key-v1"
  // (pki/keyfiles/kq_openssh_private_key.cpp). The reader fills a key the
  // caller has emptied with the RSA, ECDSA or Ed25519 key it holds, plain or
  // under bcrypt_pbkdf and the cipher it names, keyed by that cipher's own
  // key and IV sizes; an AEAD cipher's tag is checked before anything is
  // decrypted. The private key must match the public halves the file
  // carries (the outer public blob, the Ed25519 public strings, the ECDSA
  // point, RSA's N = P Q), and the check values must agree: otherwise, as
  // for a wrong passphrase, 167. A file that reads leaves the key Ready;
  // one that does not leaves it without material. The writer takes a Ready
  // private Ed25519 key (143, 171; another key the plain exception
  // "Internal Error", an X25519 key 157) and, with a passphrase, encrypts
  // under Cipher (12 for one without an SSH name), with 16 random salt
  // bytes and 16 rounds; its comment is always "eddsa-key".
  void ImportOpenSSHPrivateKey(const TBytes& Data, const std::string& Passphrase);
  void ExportOpenSSHPrivateKey(TBytes& Data, const std::string& Passphrase, TKqSymmetricAlgorithm Cipher) const;

  // --- Import of a key file of any format (pki/keyfiles/kq_key_import.cpp)
  // and the PEM text layer (pki/keyfiles/kq_pem.cpp) ------------------------
  // Import reads at most ImportSizeLimit bytes from Stream's position and
  // picks the reader by content: a PuTTY key file, a one-line public key, a
  // PEM block of one of the labels of TKqPEM (text before "-----BEGIN " is
  // skipped), else DER. Under the item lock the key is emptied first and a
  // failure leaves it empty and not Ready: a stream at its end raises 144
  // ending in ": Stream.Position = Stream.Size", content no reader accepts
  // 144, and the PEM and format readers raise their own codes. On success the
  // key is Ready and saved, and Comment holds the comment the file carries
  // (empty when none or on failure). ImportFromFile opens the file read-only
  // (EStreamError when it cannot) and imports it.
  static constexpr int64_t ImportSizeLimit = 10485760;
  void Import(TStream& Stream, const std::string& Passphrase, std::string& Comment);
  void Import(TStream& Stream, const std::string& Passphrase);
  void ImportFromFile(const std::string& FileName, const std::string& Passphrase, std::string& Comment);
  void ImportFromFile(const std::string& FileName, const std::string& Passphrase);
  // The Base64 body of the block whose BEGIN line is Lines[0], up to the
  // first line (blanks around it ignored) that starts with EndLine in any
  // letter case; without one, EKqError 144. Lines holding ":" are headers
  // ("\" at the end continues one on the next line) and are skipped, except
  // "Comment:", whose trimmed value goes to Comment.
  static void ReadPEMBody(TBytes& Data, TKqTextLines Lines, std::string_view EndLine, std::string& Comment);
  // ReadPEMBody, and when line 1 starts with "Proc-Type: 4,ENCRYPTED" the
  // body decrypted under the "DEK-Info: " cipher of line 2 (165 for a name
  // outside the table, 144 without its comma or for an IV that is not the
  // cipher's size), keyed by PBKDF1-MD5 over Passphrase with the IV as salt.
  // CBC data must be whole blocks with a valid PKCS#7 padding, which is
  // removed; otherwise, as for a wrong passphrase, 144.
  static void ReadEncryptedPEMBody(TBytes& Data, TKqTextLines Lines, const std::string& Passphrase,
                                   std::string_view EndLine, std::string& Comment);
  // The "Proc-Type" and "DEK-Info" headers and the empty line after them,
  // with a random IV; Data is padded (CBC ciphers: always 1 to block-size
  // bytes) and encrypted in place. A cipher outside the table raises 165 and
  // a missing random generator "Internal Error", both before anything is
  // written.
  static void WriteEncryptedPEMHeader(TStream& Stream, const std::string& Passphrase, TKqSymmetricAlgorithm Cipher,
                                      TBytes& Data);
  // A whole PEM block of Label, every line ended by LF: the BEGIN line, the
  // encryption headers when Passphrase is given (Data encrypted in place),
  // the "Comment: " header when Comment is given (wrapped with "\"), the
  // Base64 lines of TKqPEM::LineLength and the END line. A comment holding CR
  // or LF, or ending in "\", would not read back and raises EKqError 2;
  // that and the cipher checks run before anything is written.
  void WritePEMBlock(TStream& Stream, std::string_view Label, TBytes& Data, const std::string& Comment,
                     const std::string& Passphrase, TKqSymmetricAlgorithm Cipher);

  // --- Export to a key file of a chosen format (pki/keyfiles/kq_key_export.cpp)
  // ExportTo checks the combination first, in this order: a key that is not
  // Ready 143 (nothing is loaded); PublicOnly with kfDER, kfPKCS8 or
  // kfPKCS8enc 156 and with a passphrase 158, or a private export of a key
  // without its private part 171; a passphrase with kfDER or kfPKCS8 158; a
  // comment with a private export other than kfIETF 159; the private part
  // of an RSASSA-PSS key in a format other than PKCS#8 (kfDER, kfPKCS8,
  // kfPKCS8enc) 167, since no other holds its restriction. Then, by format:
  //   kfDER       bare DER PKCS#8 (private only);
  //   kfPKCS8     "PRIVATE KEY"; kfPKCS8enc "ENCRYPTED PRIVATE KEY" (PBES2
  //               under Cipher, 165 outside its four ciphers);
  //   kfIETF      "SSH2 ENCRYPTED PRIVATE KEY" (RSA, DSA; EC 157; a
  //               passphrase only with saTripleDES_cbc, else 165) or
  //               "SSH2 PUBLIC KEY";
  //   kfDefault   public: the one-line key; private: as kfPKCS1;
  //   kfPKCS1     "RSA/DSA/EC PRIVATE KEY" with traditional PEM encryption
  //               under Cipher when a passphrase is given, "OPENSSH PRIVATE
  //               KEY" for a curve25519 key (encrypted inside); public:
  //               "RSA PUBLIC KEY", "DSA PUBLIC KEY", "PUBLIC KEY".
  // An X25519 key has no SSH form (one-line, IETF, OpenSSH: 157). The whole
  // output is built before the first byte reaches Stream, so a refused
  // export writes nothing.
  void ExportTo(TStream& Stream, bool PublicOnly, const std::string& Passphrase, TKqSymmetricAlgorithm Cipher,
                TKqKeyFormat Format, const std::string& Comment);
  // ExportTo into a new file beside FileName (an unpredictable name, mode
  // 0600 for a private export, 0644 for a public one), renamed over
  // FileName once it is complete. A failed export or write leaves no new
  // file and an existing FileName untouched; a file that cannot be written
  // or renamed raises EStreamError.
  void ExportToFile(const std::string& FileName, bool PublicOnly, const std::string& Passphrase,
                    TKqSymmetricAlgorithm Cipher, TKqKeyFormat Format, const std::string& Comment);

  // The DER key readers and writers (pki/keyfiles/kq_der_key_formats.cpp).
  // The readers neither empty the key first nor check Ready afterwards: a
  // structure that does not fit leaves the key not Ready (the callers raise
  // 144), malformed DER raises 167. The writers need a Ready key (143).
  // Which of the key structures Data holds, tried from the one with the
  // most integers down; false for none.
  static bool DetectDERKeyKind(const TBytes& Data, TKqAsymmetricAlgorithm& Algorithm, bool& IsPublic);
  void ImportPKCS1(const TBytes& Data, TKqAsymmetricAlgorithm Algorithm, bool IsPublic);
  void ImportPKCS8(const TBytes& Data);
  void ImportOpenSSLDER(const TBytes& Data, bool IsPublic);
  // EmptyAsTerminator: an empty passphrase enters the PKCS#12 schemes as
  // its terminator alone (TKqKeyDerivationProcessor::PKCS12KDF).
  void ImportEncryptedPKCS8(const TBytes& Data, const std::string& Passphrase, bool EmptyAsTerminator = false);
  // A certificate's DSA key: Y from KeyBits, P, Q, G from Parameters (EKqError
  // 144 when either does not fit).
  void ImportDSACertificateKey(const TBytes& KeyBits, const TBytes& Parameters);
  // A CryptoAPI PUBLICKEYBLOB or PRIVATEKEYBLOB (pki/keyfiles/kq_csp_key_blob.cpp).
  void ImportCSPBlob(const TBytes& Data);
  // A private curve25519 key has no DER form here: it is written as an
  // OpenSSH private key, under Passphrase and Cipher when a passphrase is
  // given. Every other key takes neither.
  void ExportPKCS1(TBytes& Data, bool PublicOnly, const std::string& Passphrase,
                   TKqSymmetricAlgorithm Cipher = saAES256_ctr);
  void ExportPKCS8(TBytes& Data);
  // PBES2: PBKDF2 with HMAC-SHA-256, and Cipher (AES-CBC or 3DES-CBC, else
  // EKqError 165 before anything is done).
  void ExportEncryptedPKCS8(TBytes& Data, const std::string& Passphrase, TKqSymmetricAlgorithm Cipher);
  // The elliptic-curve branches of the entries above
  // (pki/keyfiles/kq_ec_key_formats.cpp). ImportECPKCS8 gets the
  // PrivateKeyInfo's algorithm OID, the complete encoding of its parameters
  // (empty when absent) and the content of its PrivateKey.
  void ImportECPKCS1(const TBytes& Data, bool IsPublic);
  void ImportECPKCS8(const std::string& AlgorithmOID, const TBytes& Parameters, const TBytes& PrivateKey);
  void ExportECPKCS1(TBytes& Data, bool PublicOnly, const std::string& Passphrase, TKqSymmetricAlgorithm Cipher);
  void ExportECPKCS8(TBytes& Data);
  // A SEC 1 ECPrivateKey; Parameters is a DER domain given outside the key
  // (used only when the key has none), or empty. The public point is
  // computed from the private value.
  void ImportECPrivateKey(const TBytes& Data, const TBytes& Parameters);
  // An OCTET STRING of exactly 32 bytes (RFC 8410's CurvePrivateKey) as the
  // private value of a curve25519 key in Mode.
  void ImportCurve25519PrivateKey(const TBytes& Data, TKqX25519PreHashType Mode);
  // The public key of a certificate: the encoded point and the complete
  // encoding of the algorithm parameters.
  void ImportECCertificateKey(const TBytes& PointBytes, const TBytes& Parameters);
  void ImportCurve25519CertificateKey(const TBytes& PointBytes, TKqX25519PreHashType Mode);
  // A new curve25519 engine in Mode; a present ENUMERATED parameter (1
  // X25519, 2 Ed25519, else EKqError 222) overrides the mode.
  void SetCurve25519Parameters(const TBytes& Parameters, TKqX25519PreHashType Mode);
  void GetCurve25519Parameters(TBytes& Parameters) const;
  // Domain parameters: a named curve of the curve table, or explicit
  // parameters that equal one of its rows (anything else: EKqError 222).
  // Element is the selected alternative of the domain CHOICE.
  void ReadECDomainParameters(const TBytes& Data);
  void LoadECDomainParameters(TKqLexemInfo& Element);
  void WriteECDomainParameters(TBytes& Data) const;

  // --- Public-key operations (kq_key_crypto.cpp) ---------------------------
  // Each makes the key Ready and works on the material under the item lock;
  // Sign and Verify hash Data (with a HashAlgorithm other than haNone) before
  // taking it. Padding and HashAlgorithm choose the RSA encoding; DSA and EC
  // keys ignore both. A signature that does not hold answers false.
  // PSSParams, when given, are the RSASSA-PSS settings of this one signature
  // or check in place of the key's own: nothing of the key changes, so a key shared by
  // many threads (a trust anchor) checks signatures of any settings at once.
  // An RSASSA-PSS key signs only with pmPSS under settings its restriction
  // permits (EKqError 218 otherwise), holds no other signature and refuses
  // to encrypt or decrypt (218).
  void Sign(TBytes& Signature, const TBytes& Data, TKqHashAlgorithm HashAlgorithm, TKqPaddingMode Padding);
  void SignHash(TBytes& Signature, const TBytes& Digest, TKqHashAlgorithm HashAlgorithm, TKqPaddingMode Padding,
                const TKqPSSParams* PSSParams = nullptr);
  bool Verify(const TBytes& Data, const TBytes& Signature, TKqHashAlgorithm HashAlgorithm, TKqPaddingMode Padding,
              const TKqPSSParams* PSSParams = nullptr);
  bool VerifyHash(const TBytes& Digest, const TBytes& Signature, TKqHashAlgorithm HashAlgorithm,
                  TKqPaddingMode Padding, const TKqPSSParams* PSSParams = nullptr);
  // RSA only: pmPKCS2, pmOAEP (the key's OAEP parameters) or pmNone.
  void Encrypt(TBytes& Cipher, const TBytes& Data, TKqPaddingMode Padding);
  void Decrypt(TBytes& Data, const TBytes& Cipher, TKqPaddingMode Padding);
  // RSAES-PKCS1-v1_5 decryption of a message that must be exactly Length
  // bytes, for callers that must not reveal why a block was refused (the
  // TLS premaster, RFC 5246 7.4.7.1). Data always gets Length bytes (the
  // block's last ones) and the result is all ones when the padding holds and
  // the message is exactly Length bytes long, else 0; no branch, index or
  // exception depends on the block. A ciphertext that is not one modulus
  // long or not below N (public facts) gives 0 and zeros without the
  // private operation. The key's own faults (not RSA, no private half)
  // still raise as Decrypt does.
  uint64_t DecryptPKCS2Fixed(TBytes& Data, const TBytes& Cipher, size_t Length);

  // RFC 8017's mask generation function: the digests of Seed || C for a
  // 4-byte big-endian counter C = 0, 1, ..., cut to Length bytes.
  static TBytes MGF1(const TBytes& Seed, size_t Length, TKqHashAlgorithm HashAlgorithm);
  // The DER DigestInfo header that precedes a digest of HashAlgorithm in
  // EMSA-PKCS1-v1_5 (empty for haNone); EKqError 13 for any other value.
  static TBytes GetDigestInfoPrefix(TKqHashAlgorithm HashAlgorithm);

 private:
  // The operations' steps; each runs under the item lock on a Ready key.
  // The RSA primitives take k-byte inputs below N and give k bytes.
  TBytes RSAPublicOperation(const TBytes& Input) const;
  TBytes RSAPrivateOperation(const TBytes& Input) const;
  TBytes EncodeForSignature(const TBytes& Digest, TKqHashAlgorithm HashAlgorithm, TKqPaddingMode Padding,
                            const TKqPSSParams& PSS) const;
  bool CheckSignatureEncoding(const TBytes& Digest, const TBytes& EM, TKqHashAlgorithm HashAlgorithm,
                              TKqPaddingMode Padding, const TKqPSSParams& PSS) const;
  TBytes EncodeForEncryption(const TBytes& M, TKqPaddingMode Padding);
  TBytes DecodeAfterDecryption(const TBytes& EM, TKqPaddingMode Padding);
  void SignRSA(TBytes& Signature, const TBytes& Digest, TKqHashAlgorithm HashAlgorithm, TKqPaddingMode Padding,
               const TKqPSSParams& PSS) const;
  bool VerifyRSA(const TBytes& Digest, const TBytes& Signature, TKqHashAlgorithm HashAlgorithm,
                 TKqPaddingMode Padding, const TKqPSSParams& PSS) const;
  void SignDSA(TBytes& Signature, const TBytes& Digest) const;
  bool VerifyDSA(const TBytes& Digest, const TBytes& Signature) const;
  void SignEC(TBytes& Signature, const TBytes& Digest) const;
  bool VerifyEC(const TBytes& Digest, const TBytes& Signature) const;
  // Bytes of N, after checking that the RSA (DSA) record holds what a public
  // operation needs (EKqError 144 otherwise).
  size_t RSAModulusBytes() const;
  void CheckDSAMaterial() const;

  // --- Key generation (kq_key_generation.cpp) -------------------------------
 public:
  // A new RSA (E = 65537) or DSA (160-bit Q) key whose modulus has exactly
  // BitCount bits; a null Random means RandomGenerator. aaEC raises EKqError
  // 153 and a BitCount that is not a positive multiple of 128 raises 152,
  // both before the key is touched; a DSA BitCount of 128 leaves no room for
  // Q and raises 2. Otherwise the key's material is released under the item
  // lock, the new key filled and made Ready, and the key saved after the
  // lock; a failed generation leaves the key not Ready.
  void Generate(TKqAsymmetricAlgorithm Algorithm, int BitCount, IKqRandom* Random);
  // A new key pair on the curve ECName by the engine of its curve-table row,
  // released, filled and saved as above; x25519 gives an X25519 key.
  void GenerateEC(TKqECName ECName, IKqRandom* Random);

 private:
  // The steps of Generate, on the emptied key under the item lock.
  void GenerateRSA(int BitCount, IKqRandom& Random);
  void GenerateDSA(int BitCount, IKqRandom& Random);
  // P of PBits bits and Q of QBits bits, both prime, Q dividing P - 1.
  static void GenerateDSAPrimes(int PBits, int QBits, IKqRandom& Random, std::unique_ptr<TBigInteger>& P,
                                std::unique_ptr<TBigInteger>& Q);
  // A generator of the order-Q subgroup of Z_P*, or 0 when Q does not divide
  // P - 1 or the value found is not of order Q.
  static std::unique_ptr<TBigInteger> GenerateDSAGenerator(const TBigInteger& Q, const TBigInteger& P,
                                                           IKqRandom& Random);
  // ReadEmptied for the generators and the import of any key file: Fill
  // runs on the emptied key under the item lock, and a Fill that raises
  // leaves the key not Ready and empty.
  void FillEmptied(const std::function<void()>& Fill);

 private:
  // Under the item lock: not Ready (material released), then Read fills
  // the key; when Read raises, the key is left not Ready and empty.
  template <class Reader>
  void ReadEmptied(Reader&& Read);
  // Releases the material without taking the lock.
  void ReleaseMaterial() noexcept;
  // Copies Source's material into this emptied key.
  void CopyMaterial(const TKqKey& Source);
  bool SameMaterial(const TKqKey& Other) const;
  std::vector<TObject*> DependentsSnapshot() const;

  std::vector<TObject*> dependents_;
  TKqAsymmetricAlgorithm algorithm_ = aaRSA;
  std::unique_ptr<TKqPSSParams> pssParams_;
  std::unique_ptr<TKqOAEPParams> oaepParams_;
  TKqDSAData dsa_;
  TKqRSAData rsa_;
  TKqECData ec_;
};

}  // namespace tavrin
