// The PKCS#12 reader (see kq_pkcs12.h): the PFX and its MAC, the four kinds
// of authenticated safe, the bags, the pairing of keys with certificates,
// and the auto-login wallet header.
#include "pki/pkcs12/kq_pkcs12.h"

#include <cctype>
#include <cstdint>
#include <string_view>

#include "base/base64.h"
#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "base/rtl_streams.h"
#include "base/secure_wipe.h"
#include "crypto/cipher_factory.h"
#include "crypto/hash/hmac.h"
#include "crypto/kq_utils.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/cms/kq_cms_enveloped_data.h"
#include "pki/cms/kq_cms_signed_data.h"
#include "pki/keyfiles/kq_block_padding.h"
#include "pki/keys/key_derivation.h"
#include "pki/keys/kq_key.h"
#include "pki/x509/kq_certificate.h"
#include "pki/x509/kq_crl.h"

namespace tavrin {

namespace {

namespace oid {
constexpr char kData[] = "1.2.840.113549.1.7.1";
constexpr char kSignedData[] = "1.2.840.113549.1.7.2";
constexpr char kEnvelopedData[] = "1.2.840.113549.1.7.3";
constexpr char kEncryptedData[] = "1.2.840.113549.1.7.6";
constexpr char kFriendlyName[] = "1.2.840.113549.1.9.20";
constexpr char kLocalKeyId[] = "1.2.840.113549.1.9.21";
constexpr char kKeyBag[] = "1.2.840.113549.1.12.10.1.1";
constexpr char kShroudedKeyBag[] = "1.2.840.113549.1.12.10.1.2";
constexpr char kCertBag[] = "1.2.840.113549.1.12.10.1.3";
constexpr char kCRLBag[] = "1.2.840.113549.1.12.10.1.4";
constexpr char kSecretBag[] = "1.2.840.113549.1.12.10.1.5";
constexpr char kSafeContentsBag[] = "1.2.840.113549.1.12.10.1.6";
constexpr char kX509Certificate[] = "1.2.840.113549.1.9.22.1";
constexpr char kSdsiCertificate[] = "1.2.840.113549.1.9.22.2";
constexpr char kX509CRL[] = "1.2.840.113549.1.9.23.1";
}  // namespace oid

constexpr int64_t kPFXVersion = 3;
constexpr int32_t kMacPurpose = 2;  // PKCS12KDF's purpose of ID 3

// The wallet header: 13 fixed bytes, then the variant's key and password.
constexpr int64_t kWalletMinimumSize = 46;
// Three magic bytes, one version character, seven filler bytes and two variant bytes: 3 + 1 + 7 +
// 2 = 13.
constexpr size_t kWalletFixedSize = 13;
constexpr uint8_t kWalletMagic[] = {0xA1, 0xF8, 0x4E};
constexpr uint8_t kWalletFiller[] = {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00};
constexpr size_t kWalletDESKeyChars = 16;
// 48 hex characters are 24 bytes, three DES blocks, so the decrypted text needs no separate length
// check before unpadding.
constexpr size_t kWalletDESPasswordChars = 48;
constexpr int32_t kDESBlockSize = 8;

[[noreturn]] void RaiseWrongFormat() { throw EKqError(seWrongPKCS12Context); }
[[noreturn]] void RaiseBroken() { throw EKqError(sePKCS12DataBroken); }

// Decoding where data that is no DER at all counts as data that does not
// fit: both are a file of the wrong format.
template <class Decode>
void DecodeOrRefuse(Decode&& Run) {
  // Both ways of failing, a false answer and seWrongDataFormat, end in the same error. Any other
  // error code passes through unchanged, so a real fault inside Run is not reported as a format
  // problem.
  bool fits = false;
  try {
    fits = Run();
  } catch (const EKqError& e) {
    if (e.ErrorCode != seWrongDataFormat) throw;
  }
  if (!fits) RaiseWrongFormat();
}

void ParseOrRefuse(TKqASN1Compiler& Compiler, TKqASN1Description Description, const TBytes& Data) {
  DecodeOrRefuse([&] { return Compiler.Parse(Description, Data); });
}

// A CHOICE of a structure bare or wrapped in an OCTET STRING (the _EX
// templates): the structure named Name.
TKqLexemInfo& Unwrapped(TKqASN1Compiler& Compiler, const char* Name) {
  // The node returned belongs to Compiler's tree, so the caller must keep Compiler alive while it
  // uses the reference.
  TKqLexemInfo* chosen = Compiler.GetRoot()->GetActualLexem();
  if (chosen->GetDataType() == dtOctetString) chosen = chosen->FindLexem(Name);
  return *chosen;
}

// The complete element inside an explicitly tagged ANY ("[0] ANY").
TBytes ExplicitContent(const TKqLexemInfo& Node) { return Node.GetAsBytes(); }

// A positive 32-bit INTEGER, else 229.
int32_t ReadCount(const TKqLexemInfo& Node) {
  int64_t value = 0;
  DecodeOrRefuse([&] {
    value = Node.GetAsInteger();
    return true;
  });
  // The range is tested on the 64-bit value before narrowing: 4,294,967,297 is refused here, where
  // a bare cast would turn it into 1.
  if (value < 1 || value > INT32_MAX) RaiseWrongFormat();
  return static_cast<int32_t>(value);
}

// Derives a key as long as the digest from the password and salt, computes the HMAC of Data under
// it and compares. A mismatch is only answered as false, so that CheckMac can try the other form
// of an empty password.
bool MacHolds(TKqHashAlgorithm Hash, const std::string& Password, bool EmptyAsTerminator, const TBytes& Salt,
              int32_t Iterations, const TBytes& Data, const TBytes& Expected) {
  const int32_t size = CipherFactory::CreateHash(Hash)->HashSize();
  TBytes key;
  // Set up before the derivation, so the key is wiped even when a later call throws.
  TWipeBytesOnExit wipeKey(key);
  TKqKeyDerivationProcessor::PKCS12KDF(key, Hash, Password, Salt, kMacPurpose, Iterations, size,
                                       EmptyAsTerminator);
  const TBytes mac = THMAC::Create(CipherFactory::GetHashClass(Hash), key)->ComputeHash(Data);
  // The lengths are compared first because Expected comes from the file: a shorter one would
  // otherwise be read past its end.
  return mac.size() == Expected.size() && SecureCompare(mac.data(), Expected.data(), mac.size()) == 0;
}

// Checks the MAC over Data (the AuthenticatedSafe's encoding) and answers
// the form of an empty password it holds for.
bool CheckMac(TKqLexemInfo& MacData, const std::string& Password, const TBytes& Data) {
  TKqHashAlgorithm hash = haNone;
  DecodeOrRefuse([&] {
    hash = CipherFactory::OIDToHashAlgorithm(MacData.FindLexem("DigestAlgorithm")->FindLexem("Algorithm")->GetAsOID());
    // An OID that maps to no known hash makes the lambda answer false, so it is refused as a wrong
    // format before any key is derived.
    return hash != haNone;
  });
  const TBytes salt = MacData.FindLexem("MacSalt")->GetAsBytes();
  const TBytes expected = MacData.FindLexem("Digest")->GetAsBytes();
  const TKqLexemInfo* iters = MacData.FindLexem("Iters");
  // A file that leaves the count out means one iteration.
  const int32_t iterations = iters->GetIsNull() ? 1 : ReadCount(*iters);
  // The count comes from the file and sets how long the derivation runs, so it is held to the
  // limit before MacHolds does any work.
  CheckKeyFileWork("PKCS#12 MAC iteration count", iterations, KeyFileWorkLimits().MaxIterations,
                   seUnsupportedKeyEncryption);
  // False tells the caller to use the password's ordinary form. The answer is handed on to
  // OpenSafe and ReadBag, so that decryption derives its keys from the same form the MAC was made
  // with.
  if (MacHolds(hash, Password, false, salt, iterations, Data, expected)) return false;
  // OpenSSL keys the MAC of an empty password it was given with the
  // password's terminator; one made without a password has no bytes.
  if (Password.empty() && MacHolds(hash, Password, true, salt, iterations, Data, expected)) return true;
  RaiseBroken();
}

// The certificate a certificate bag carries (DER, or Base64 DER for SDSI).
std::unique_ptr<TKqCertificate> ReadCertificate(const TBytes& BagValue) {
  TKqASN1Compiler c;
  ParseOrRefuse(c, asn1_SAFE_BAG_VALUE_DESC, BagValue);
  // The type OID and the ASN.1 type of the value must agree. An X.509 OID with an IA5String, for
  // example, is refused rather than decoded by guesswork.
  const std::string type = c.GetItem("TypeID")->GetAsOID();
  const TKqLexemInfo* value = c.GetRoot()->GetLexem("Value");
  TBytes der;
  if (type == oid::kX509Certificate && value->GetDataType() == dtOctetString)
    der = value->GetAsBytes();
  else if (type == oid::kSdsiCertificate && value->GetDataType() == dtIA5String)
    der = TBase64::DecodeText(value->GetAsString());
  else
    RaiseWrongFormat();
  auto certificate = std::make_unique<TKqCertificate>();
  // There is no system context to attach, hence the null pointer and the empty release method; the
  // certificate is given its DER alone.
  certificate->SetRawData(nullptr, TKqCertificateContextRelease(), der);
  return certificate;
}

std::unique_ptr<TKqCRL> ReadCRL(const TBytes& BagValue) {
  TKqASN1Compiler c;
  ParseOrRefuse(c, asn1_SAFE_BAG_VALUE_DESC, BagValue);
  const TKqLexemInfo* value = c.GetRoot()->GetLexem("Value");
  if (c.GetItem("TypeID")->GetAsOID() != oid::kX509CRL || value->GetDataType() != dtOctetString)
    RaiseWrongFormat();
  auto crl = std::make_unique<TKqCRL>();
  crl->SetRawData(value->GetAsBytes());
  return crl;
}

void ReadSecret(TKqPKCS12Bag& Bag, const TBytes& BagValue) {
  TKqASN1Compiler c;
  ParseOrRefuse(c, asn1_SAFE_BAG_VALUE_DESC, BagValue);
  // Unlike certificate and CRL bags, a secret bag may have any type OID. It is kept beside the
  // value so that the application can tell what the secret is.
  Bag.SecretTypeId = c.GetItem("TypeID")->GetAsOID();
  const TKqLexemInfo* value = c.GetRoot()->GetLexem("Value");
  // A string's characters; any other value as its whole encoding.
  const TKqASN1DataType type = value->GetDataType();
  Bag.SecretValue = type == dtOctetString || type == dtIA5String ? value->GetAsBytes() : value->GetEncodedData();
}

void ReadAttributes(TKqPKCS12Bag& Bag, TKqLexemInfo& SafeBag) {
  TKqLexemInfo* attributes = SafeBag.FindLexem("BagAttributes");
  for (int i = 0; i < attributes->GetItemCount(); ++i) {
    TKqLexemInfo* attribute = attributes->GetItem(i);
    TKqLexemInfo* values = attribute->FindLexem("AttrValues");
    // An attribute with an empty value set is skipped, since item 0 is read below. Only that first
    // value counts, and a repeated attribute overwrites the earlier one. Unknown attributes, or
    // known ones of an unexpected string type, are ignored without failing the import.
    if (values->GetItemCount() == 0) continue;
    const std::string type = attribute->FindLexem("AttrId")->GetAsOID();
    const TKqLexemInfo* value = values->GetItem(0)->FindLexem("AttrValue");
    const TKqASN1DataType kind = value->GetDataType();
    if (type == oid::kFriendlyName && (kind == dtBMPString || kind == dtUTF8String))
      Bag.FriendlyName = value->GetAsString();
    else if (type == oid::kLocalKeyId && kind == dtOctetString)
      Bag.LocalKeyId = value->GetAsBytes();
  }
}

// Whether Key is the private half of Certificate's public key.
bool HoldsKeyOf(TKqCertificate& Certificate, TKqKey& Key) { return Certificate.GetKey()->Equals(&Key); }

// The DES password of a wallet header: 16 hex characters of key, 48 of
// encrypted password.
void ReadWalletDESPassword(TSecretString& Password, TStream& Stream) {
  char text[kWalletDESKeyChars + kWalletDESPasswordChars];
  // A short read means the header is cut off. The hex check that follows covers all 64 characters
  // before HexToBytes runs, so key and plain come out as exactly 8 and 24 bytes.
  if (Stream.Read(text, sizeof text) != static_cast<int64_t>(sizeof text)) RaiseBroken();
  for (char ch : text)
    if (!std::isxdigit(static_cast<unsigned char>(ch))) RaiseBroken();
  TBytes key = HexToBytes(std::string(text, kWalletDESKeyChars));
  TBytes plain = HexToBytes(std::string(text + kWalletDESKeyChars, kWalletDESPasswordChars));
  TWipeBytesOnExit wipeKey(key), wipePlain(plain);
  SecureZero(text, sizeof text);
  TSymmetricAlgorithmPtr cipher = CipherFactory::CreateCipherEx(sa_DES, cmCBC);
  cipher->SetKey(key);
  cipher->SetIV(TBytes(kDESBlockSize, 0));
  // Decrypts in place, so plain holds the ciphertext before this call and the padded password
  // after it; its wipe guard covers both.
  cipher->Decrypt(plain.data(), static_cast<int32_t>(plain.size()));
  // PKCS#5: 1 to 8 bytes of padding, each holding the count.
  if (!TKqBlockPadding::Unpad(plain, kDESBlockSize)) RaiseBroken();
  // With 1 to 8 bytes of padding gone, 16 to 23 of the 24 bytes remain as the password.
  Password.Assign(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
}

}  // namespace

TKqPKCS12Bag::~TKqPKCS12Bag() { WipeBytes(SecretValue); }

TKqPKCS12Processor::~TKqPKCS12Processor() { Clear(); }

void TKqPKCS12Processor::Clear() {
  // Popping the bags one by one destroys each of them, and the bag's destructor wipes its secret
  // value.
  for (TKqPKCS12BagList* list : {&KeyBags, &CertificateBags, &CRLBags, &SecretBags})
    while (!list->empty()) list->pop_back();
}

void TKqPKCS12Processor::ImportFromFile(const std::string& FileName, const std::string& Password) {
  TFileStream file(FileName, fmOpenRead);
  ImportFromStream(file, Password);
}

void TKqPKCS12Processor::ImportFromStream(TStream& Stream, const std::string& Password) {
  // Each import replaces the result of the one before. If a later step throws, the bags read up to
  // then stay in the lists, not yet paired.
  Clear();
  // A stream standing at its end is read from the start. Otherwise reading begins at the current
  // position, so a PFX may follow other data in the same stream.
  if (Stream.GetPosition() >= Stream.GetSize()) Stream.SetPosition(0);
  TKqASN1Compiler pfx;
  DecodeOrRefuse([&] { return pfx.CompileAndParse(asn1_PFX_DESC, &Stream); });
  TKqLexemInfo& root = *pfx.GetRoot();
  if (ReadCount(*root.FindLexem("Version")) != kPFXVersion) RaiseWrongFormat();

  TKqLexemInfo& authSafe = *root.FindLexem("AuthSafe");
  const std::string type = authSafe.FindLexem("ContentType")->GetAsOID();
  TBytes content;
  // The content type decides how integrity is protected: plain data may carry a password MAC,
  // checked below, while signed data needs CertificateSign.
  if (type == oid::kData) {
    content = ExplicitContent(*authSafe.FindLexem("Content"));
  } else if (type == oid::kSignedData) {
    if (!CertificateSign) throw EKqError(seCertificateSignNotSet);
    TKqCMSSignedData signedData;
    signedData.Decode(authSafe.GetEncodedData());
    // Verification comes before the content is taken, so an exception here stops the import before
    // any safe is opened.
    signedData.Verify(CertificateSign);
    content = signedData.GetContentInfo().GetContent();
  } else {
    RaiseWrongFormat();
  }

  TKqASN1Compiler safes;
  ParseOrRefuse(safes, asn1_AUTH_SAFE_DESC_EX, content);
  TKqLexemInfo& list = Unwrapped(safes, "AuthSafes");
  bool emptyAsTerminator = false;
  TKqLexemInfo& macData = *root.FindLexem("MacData");
  // The MAC covers the encoding of the list itself, not of an OCTET STRING that may wrap it, hence
  // the encoding of the unwrapped node. A file without MacData skips the check and keeps the
  // ordinary form of an empty password.
  if (!macData.GetIsNull()) emptyAsTerminator = CheckMac(macData, Password, list.GetEncodedData());

  for (int i = 0; i < list.GetItemCount(); ++i) {
    // Each safe is opened by its own content type, so one file may mix plain, password-encrypted
    // and certificate-encrypted safes. The opened bytes can hold private keys and are wiped at the
    // end of each round.
    TBytes safeContents = OpenSafe(*list.GetItem(i)->FindLexem("AuthSafei"), Password, emptyAsTerminator);
    TWipeBytesOnExit wipe(safeContents);
    ReadSafeContents(safeContents, Password, emptyAsTerminator, 0);
  }
  // Pairing waits until all safes are read, because a key and its certificate may lie in different
  // safes and in either order.
  PairKeysWithCertificates();
}

TBytes TKqPKCS12Processor::OpenSafe(TKqLexemInfo& ContentInfo, const std::string& Password,
                                    bool EmptyAsTerminator) {
  const std::string type = ContentInfo.FindLexem("ContentType")->GetAsOID();
  TKqLexemInfo& content = *ContentInfo.FindLexem("Content");
  if (type == oid::kData) return ExplicitContent(content);
  if (type == oid::kEnvelopedData) {
    // This kind of safe is opened with the recipient's certificate, and the password plays no
    // part, so a caller who set none gets an error of its own.
    if (!CertificateEnc) throw EKqError(seCertificateEncNotSet);
    TKqCMSEnvelopedData envelopedData;
    envelopedData.Decode(ContentInfo.GetEncodedData());
    return envelopedData.Decrypt(CertificateEnc);
  }
  if (type != oid::kEncryptedData) RaiseWrongFormat();

  TKqASN1Compiler c;
  ParseOrRefuse(c, asn1_ENCRYPTED_DATA_DESC, ExplicitContent(content));
  TKqLexemInfo& algorithm = *c.GetItem("ContentEncryptionAlgorithm");
  const TKqLexemInfo& parameters = *algorithm.FindLexem("Parameters");
  const TKqLexemInfo& encrypted = *c.GetItem("EncryptedContent");
  if (encrypted.GetIsNull()) RaiseWrongFormat();
  // Missing parameters are passed as empty bytes. EmptyAsTerminator repeats the form of an empty
  // password that the MAC check settled on, since the other form would derive a different key.
  const TSymmetricAlgorithmPtr cipher = TKqKeyDerivationProcessor::CreatePBECipher(
      algorithm.FindLexem("Algorithm")->GetAsOID(), parameters.GetIsNull() ? TBytes() : parameters.GetEncodedData(),
      Password, EmptyAsTerminator);
  if (!cipher) RaiseWrongFormat();
  TBytes plain = encrypted.GetAsBytes();
  // For a block size of 8, 24 bytes of ciphertext pass the test below, while 20 or none are
  // refused. A block size of 1 skips both this test and the unpadding.
  const int32_t blockSize = cipher->GetInputBlockSize();
  // A block cipher needs whole blocks and leaves a padding; without a MAC a
  // wrong password ends here.
  if (blockSize > 1 && (plain.empty() || plain.size() % static_cast<size_t>(blockSize) != 0)) RaiseBroken();
  cipher->Decrypt(plain.data(), static_cast<int32_t>(plain.size()));
  if (blockSize > 1 && !TKqBlockPadding::Unpad(plain, blockSize)) {
    // No caller receives the buffer on this path, so it is wiped here; on success ImportFromStream
    // wipes what is returned.
    WipeBytes(plain);
    RaiseBroken();
  }
  return plain;
}

void TKqPKCS12Processor::ImportSafeContents(const TBytes& Data, const std::string& Password) {
  // Reads bare SafeContents without a MAC. It neither clears the lists nor pairs keys with
  // certificates, so the bags are added to those already held.
  ReadSafeContents(Data, Password, false, 0);
}

void TKqPKCS12Processor::ReadSafeContents(const TBytes& Data, const std::string& Password, bool EmptyAsTerminator,
                                          int Depth) {
  // Nested bags make this method and ReadBag call each other, and the file decides how deep. The
  // outermost contents have depth 0, and the limit is tested before anything is parsed.
  if (Depth > MaxSafeContentsDepth) RaiseWrongFormat();
  TKqASN1Compiler c;
  ParseOrRefuse(c, asn1_SAFE_CONTENTS_DESC_EX, Data);
  TKqLexemInfo& bags = Unwrapped(c, "SafeBags");
  for (int i = 0; i < bags.GetItemCount(); ++i) ReadBag(*bags.GetItem(i), Password, EmptyAsTerminator, Depth);
}

void TKqPKCS12Processor::ReadBag(TKqLexemInfo& SafeBag, const std::string& Password, bool EmptyAsTerminator,
                                 int Depth) {
  auto bag = std::make_unique<TKqPKCS12Bag>();
  ReadAttributes(*bag, SafeBag);
  const std::string type = SafeBag.FindLexem("BagID")->GetAsOID();
  TBytes value = ExplicitContent(*SafeBag.FindLexem("BagValue"));
  TWipeBytesOnExit wipe(value);
  // Stays null for nested contents and for unknown bag types. Such a bag is dropped at the end
  // together with its attributes, and the import goes on.
  TKqPKCS12BagList* target = nullptr;
  if (type == oid::kKeyBag || type == oid::kShroudedKeyBag) {
    auto key = std::make_unique<TKqKey>();
    if (type == oid::kKeyBag)
      key->ImportByExFormat(value, kefPKCS8, aaRSA, false);
    else
      key->ImportEncryptedPKCS8(value, Password, EmptyAsTerminator);
    // Runs before the key is stored, so an exception here keeps the key out of KeyBags.
    key->CheckNotBroken();
    bag->Item = std::move(key);
    target = &KeyBags;
  } else if (type == oid::kCertBag) {
    bag->Item = ReadCertificate(value);
    target = &CertificateBags;
  } else if (type == oid::kCRLBag) {
    bag->Item = ReadCRL(value);
    target = &CRLBags;
  } else if (type == oid::kSecretBag) {
    ReadSecret(*bag, value);
    target = &SecretBags;
  } else if (type == oid::kSafeContentsBag) {
    // The inner bags go into the same four lists as the outer ones, so the nesting does not show
    // in the result.
    ReadSafeContents(value, Password, EmptyAsTerminator, Depth + 1);
  }
  if (target) target->push_back(std::move(bag));
}

void TKqPKCS12Processor::PairKeysWithCertificates() {
  for (const auto& certificateBag : CertificateBags) {
    // This cast and the one for keys below rely on ReadBag, which puts only certificates into
    // CertificateBags and only keys into KeyBags.
    auto* certificate = static_cast<TKqCertificate*>(certificateBag->Item.get());
    const TBytes& certificateId = certificateBag->LocalKeyId;
    for (const auto& keyBag : KeyBags) {
      auto* key = static_cast<TKqKey*>(keyBag->Item.get());
      // Ids 01 and 01 pair without a look at the keys, and 01 and 02 do not pair even if the
      // public keys match. With an id missing on either side, the public keys are compared.
      const TBytes& keyId = keyBag->LocalKeyId;
      // Only a non-empty id on both sides names the pair; an empty one says
      // nothing about whose key it is (a file without ids would otherwise
      // give the leaf's key to every CA certificate), so the public key
      // decides.
      const bool paired = !certificateId.empty() && !keyId.empty()
                              ? certificateId == keyId
                              : HoldsKeyOf(*certificate, *key);
      if (!paired) continue;
      // The first matching key wins. It stays in KeyBags, so several certificates can be given the
      // same key, and a certificate without a match is left as it was read.
      certificate->GetKey()->Assign(key);
      break;
    }
  }
}

void TKqPKCS12Processor::ReadWalletHeader(TSecretString& Password, TStream& Stream) {
  // A lower bound for every variant. The DES variant needs 13 + 64 = 77 bytes, which its own read
  // checks.
  if (Stream.GetSize() - Stream.GetPosition() < kWalletMinimumSize) RaiseBroken();
  uint8_t fixed[kWalletFixedSize];
  Stream.ReadBuffer(fixed, sizeof fixed);
  // Byte 3 is the version character, bytes 4 to 10 the filler, and bytes 11 and 12 choose the
  // variant.
  const bool versionOk = fixed[3] == '6' || fixed[3] == '7' || fixed[3] == '8';
  if (CompareMem(fixed, kWalletMagic, sizeof kWalletMagic) != 0 || !versionOk ||
      CompareMem(fixed + 4, kWalletFiller, sizeof kWalletFiller) != 0)
    RaiseBroken();
  TSecretString password;
  if (fixed[11] == '!' && fixed[12] == 0x06) {
    // The AES variant decrypts with an IV fixed by the wallet format, which
    // this library does not have.
    throw EKqError(seUnsupportedKeyEncryption);
  } else if (fixed[11] == 'A' && fixed[12] == '5') {
    ReadWalletDESPassword(password, Stream);
  } else {
    RaiseBroken();
  }
  // A header with nothing behind it is refused. Otherwise the stream is left at the first byte
  // after the header, ready for reading the wallet's content.
  if (Stream.GetPosition() >= Stream.GetSize()) RaiseBroken();
  // Set only once every check has passed, so a refused header leaves the caller's Password
  // untouched.
  Password = std::move(password);
}

}  // namespace tavrin
