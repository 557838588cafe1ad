// TKqPKCS12Processor: the reader of PKCS#12 (PFX) files of RFC 7292, and of
// the header of an auto-login wallet file, which carries a PKCS#12 file's
// password in front of it. A file's keys, certificates, revocation lists and
// secrets arrive as TKqPKCS12Bag objects, each with its friendly name and
// local key identifier; a storage then adopts the items
// (TKqStorage::ImportFromPKCS12).
// Invariants:
//  - when the file carries a MAC, no safe is opened and no bag is read
//    before the MAC over the authenticated safes holds; the MAC is compared
//    in constant time;
//  - the processor owns its bags and each bag its item, until a storage
//    takes the item out of the bag;
//  - a failure frees the bag being read and propagates; bags read before
//    stay in the processor, and the next import clears them first;
//  - MAC keys, decrypted safes and a wallet's decrypted password are
//    overwritten with zeros before their memory is released.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/rtl_classes.h"
#include "base/rtl_stream.h"
#include "base/rtl_types.h"
#include "base/secret_string.h"
#include "pki/storage/kq_storage_item.h"

namespace tavrin {

class TKqCertificate;
class TKqLexemInfo;

// One bag of a file. Item is a TKqKey, a TKqCertificate or a TKqCRL, or
// none for a secret bag (or once a storage took the item).
class TKqPKCS12Bag : public TObject {
 public:
  TAVRIN_CLASS(TKqPKCS12Bag, TObject)

  TKqPKCS12Bag() = default;
  TKqPKCS12Bag(const TKqPKCS12Bag&) = delete;
  TKqPKCS12Bag& operator=(const TKqPKCS12Bag&) = delete;
  // Frees the item; the secret value is wiped.
  ~TKqPKCS12Bag() override;

  std::unique_ptr<TKqStorageItem> Item;
  std::string FriendlyName;  // friendlyName (1.2.840.113549.1.9.20)
  TBytes LocalKeyId;         // localKeyId (1.2.840.113549.1.9.21)
  std::string SecretTypeId;  // secret bags
  TBytes SecretValue;
};

using TKqPKCS12BagList = std::vector<std::unique_ptr<TKqPKCS12Bag>>;

class TKqPKCS12Processor : public TObject {
 public:
  TAVRIN_CLASS(TKqPKCS12Processor, TObject)

  // Safe contents bags nest no deeper than this; a deeper one is refused
  // (229) rather than read by unbounded recursion.
  static constexpr int MaxSafeContentsDepth = 32;

  TKqPKCS12Processor() = default;
  TKqPKCS12Processor(const TKqPKCS12Processor&) = delete;
  TKqPKCS12Processor& operator=(const TKqPKCS12Processor&) = delete;
  ~TKqPKCS12Processor() override;

  // Frees every bag of the four lists, each list from its end.
  void Clear();

  // Opens the file read-only and reads it (ImportFromStream).
  void ImportFromFile(const std::string& FileName, const std::string& Password);
  // Clears the bags, then reads a PFX from the stream's position (from its
  // start when the stream stands at its end):
  //  - 229 "Wrong PKCS #12 format" for data that is no PFX of version 3,
  //    another content type, unsupported encryption or a bad certificate or
  //    CRL bag type;
  //  - 230 "PKCS #12 data is broken" when the MAC does not hold (a wrong
  //    password) or an encrypted safe does not decrypt;
  //  - 231 / 232 for a signed or enveloped safe without CertificateSign /
  //    CertificateEnc; their own errors when they do not verify or decrypt;
  //  - 144 for a key bag that gives no key.
  // An empty password is tried as no bytes and, when the MAC does not hold
  // for that, as the two-byte terminator OpenSSL writes; the form the MAC
  // confirms decrypts the safes. Then keys go to their certificates: equal
  // non-empty local key ids pair (a key that is not the certificate's
  // raises 212); where either id is empty, a key pairs with the certificate
  // whose public key it holds. A key that matches no certificate stays a
  // key bag.
  void ImportFromStream(TStream& Stream, const std::string& Password);
  // Adds the bags of one SafeContents (bare or inside an OCTET STRING);
  // safe contents bags are read in turn. 229 for data that does not fit.
  void ImportSafeContents(const TBytes& Data, const std::string& Password);

  // Reads an auto-login wallet header from the stream's position and leaves
  // the stream just behind it, where the PKCS#12 data begins; Password gets
  // the password it carries. 230 for a stream shorter than 46 bytes, a bad
  // header, a DES password that does not decrypt to a PKCS#5 padding of 1
  // to 8 bytes, or nothing after the header; 234 "Unsupported key
  // encryption" for the AES variant, whose fixed IV is not known here.
  static void ReadWalletHeader(TSecretString& Password, TStream& Stream);

  TKqPKCS12BagList KeyBags;
  TKqPKCS12BagList CertificateBags;
  TKqPKCS12BagList CRLBags;
  TKqPKCS12BagList SecretBags;
  // Not owned. CertificateEnc (with its private key) opens enveloped
  // safes; CertificateSign verifies a signed authenticated safe.
  TKqCertificate* CertificateEnc = nullptr;
  TKqCertificate* CertificateSign = nullptr;

 private:
  void ReadSafeContents(const TBytes& Data, const std::string& Password, bool EmptyAsTerminator, int Depth);
  void ReadBag(TKqLexemInfo& SafeBag, const std::string& Password, bool EmptyAsTerminator, int Depth);
  // The bytes of one SafeContents of the authenticated safe.
  TBytes OpenSafe(TKqLexemInfo& ContentInfo, const std::string& Password, bool EmptyAsTerminator);
  void PairKeysWithCertificates();
};

}  // namespace tavrin
