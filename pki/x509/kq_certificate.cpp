// Certificates: loading, import and export, the lazy members built from the
// parsed tree, the public key and its change guard, and signature checks
// (see kq_certificate.h).
#include "pki/x509/kq_certificate.h"

#include <mutex>

#include "base/base64.h"
#include "base/cr_functions.h"
#include "base/kq_base_utils.h"
#include "base/kq_errors.h"
#include "base/rtl_streams.h"
#include "crypto/ec/ec_x25519.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/keyfiles/kq_key_oids.h"
#include "pki/keys/kq_key_hashing.h"
#include "pki/x509/kq_asn_utils.h"
#include "pki/x509/kq_cert_extensions.h"
#include "pki/x509/kq_crl_extensions.h"
#include "pki/x509/kq_rsa_params.h"

namespace tavrin {

namespace {

constexpr int kPEMLineLength = 64;

// The bare RSA identifier some issuers write in place of rsaEncryption.
constexpr const char* kRSABare = "1.2.840.113549.1.1";
// id-RSASSA-PSS as a key algorithm (RFC 4055 1.2).
constexpr const char* kRSASSAPSS = "1.2.840.113549.1.1.10";

// The attributes a display name is taken from, the first present winning:
// common name, organizational unit, organization, e-mail address.
constexpr const char* kDisplayNameTypes[] = {"2.5.4.3", "2.5.4.11", "2.5.4.10", "1.2.840.113549.1.9.1"};

// The certificate alone from a "TRUSTED CERTIFICATE" block, which carries
// its trust settings behind the certificate: kept, they would travel with
// every export and fingerprint. Bytes that do not parse are returned as
// they are, for SetRawData to refuse.
TBytes WithoutTrustSettings(const TBytes& Bytes) {
  TKqASN1Compiler certificate;
  try {
    if (certificate.Parse(asn1_CERTIFICATE_DESC, Bytes)) return certificate.GetRoot()->GetEncodedData();
  } catch (const EKqError&) {
    // Not DER: SetRawData refuses these bytes with 210.
  }
  return Bytes;
}

// A DSA signature as X.509 writes it (SEQUENCE { r, s }) into the two
// equal halves the key checks, each as long as Q. False when it is not
// such a sequence or a value does not fit.
bool DSASignatureHalves(const TBytes& Der, size_t QBytes, TBytes& Halves) {
  TKqASN1Compiler signature;
  try {
    if (!signature.Parse(asn1_EC_SIGN_DESC, Der)) return false;
  } catch (const EKqError&) {
    return false;  // not DER at all: a signature that does not hold
  }
  Halves.clear();
  for (const char* name : {"R", "S"}) {
    const TBytes value = signature.GetItem(name)->GetAsBigInteger();
    if (value.size() > QBytes) return false;
    Halves.insert(Halves.end(), QBytes - value.size(), 0);
    Halves.insert(Halves.end(), value.begin(), value.end());
  }
  return true;
}

}  // namespace

TKqCertificate::TKqCertificate(TKqStorageList* List) : TKqStorageItem(List) {}

TKqCertificate::~TKqCertificate() {
  try {
    FreeData();
  } catch (...) {
    // Only the caller's context release method can raise here, and a
    // destructor has no one to report to; the data is released either way.
  }
}

// ---------------------------------------------------------------------------
// Storage item

void TKqCertificate::AssignItem(const TKqStorageItem* Source) {
  const auto* source = dynamic_cast<const TKqCertificate*>(Source);
  if (!source)
    throw EKqError::CreateFmt(KqErrorMessage(seInvalidObjectClass),
                              {"TKqCertificate", Source ? Source->ClassName() : "nil"}, seInvalidObjectClass);
  if (source == this) return;
  TBytes data;
  bool ready;
  {
    std::lock_guard guard(source->ItemLock());
    data = source->rawData_;
    ready = source->Ready();
  }
  if (!ready) {
    std::lock_guard guard(ItemLock());
    SetReady(false);
    FreeData();
    rawData_ = std::move(data);
    return;
  }
  SetRawData(nullptr, nullptr, data);
}

void TKqCertificate::ReleaseContext() {
  // Cleared first: a release method that raises has still had its handle.
  void* context = context_;
  TKqCertificateContextRelease release = contextRelease_;
  context_ = nullptr;
  contextRelease_ = nullptr;
  if (context && release) release(context);
}

void TKqCertificate::FreeData() {
  std::lock_guard guard(ItemLock());
  crlDistributionPoints_ = nullptr;
  crlDistributionPointsLooked_ = false;
  parsed_.reset();
  issuerName_.reset();
  subjectName_.reset();
  extensions_.reset();
  signatureAlgorithm_.reset();
  key_.reset();
  savedKey_.reset();
  keyIsPss_ = false;
  keyPssRestriction_.reset();
  keySignatureType_ = sktNone;
  selfSigned_ = -1;
  // Last, so that a release method that raises finds the data released.
  ReleaseContext();
}

bool TKqCertificate::Equals(TKqStorageItem* Item) {
  auto* other = dynamic_cast<TKqCertificate*>(Item);
  if (!other) return false;
  CheckReady();
  other->CheckReady();
  if (other == this) return true;
  if (GetRawData() != other->GetRawData()) return false;
  return GetKey()->GetIsPrivate() == other->GetKey()->GetIsPrivate();
}

TKqCertificateList* TKqCertificate::GetCertificateList() const {
  return dynamic_cast<TKqCertificateList*>(OwnerList());
}

// ---------------------------------------------------------------------------
// Loading and saving

void TKqCertificate::SetRawData(void* Context, TKqCertificateContextRelease ContextRelease, const TBytes& Data) {
  std::lock_guard guard(ItemLock());
  SetReady(false);
  // Also when the certificate was not Ready: a context set on its own, or
  // kept from a rejected load, is released before the next one.
  FreeData();
  context_ = Context;
  contextRelease_ = ContextRelease;
  rawData_ = Data;
  auto parsed = std::make_unique<TKqASN1Compiler>();
  bool fits = false;
  if (!Data.empty()) {
    try {
      fits = parsed->Parse(asn1_CERTIFICATE_DESC, Data);
    } catch (const EKqError&) {
      fits = false;  // not DER at all
    }
  }
  if (!fits) throw EKqError(seWrongCertContext);
  parsed_ = std::move(parsed);
  SetReadyFlag(true);
}

void TKqCertificate::SetContext(void* Context, TKqCertificateContextRelease ContextRelease) {
  std::lock_guard guard(ItemLock());
  ReleaseContext();
  context_ = Context;
  contextRelease_ = ContextRelease;
}

void* TKqCertificate::GetContext() const {
  std::lock_guard guard(ItemLock());
  return context_;
}

TBytes TKqCertificate::GetRawData() const {
  std::lock_guard guard(ItemLock());
  return rawData_;
}

TBytes ReadPEMOrDER(TStream& Stream, std::initializer_list<const char*> Labels, std::string& Label) {
  const int64_t start = Stream.GetPosition();
  const int64_t size = Stream.GetSize();
  TBytes bytes(static_cast<size_t>(size > start ? size - start : 0));
  if (!bytes.empty()) Stream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Byte for byte, so positions in the text are positions in the stream.
  const std::string text(bytes.begin(), bytes.end());
  std::string body;
  int64_t endPos = 0;
  Label.clear();
  for (const char* label : Labels) {
    TKqStorageItem::ExtractPEM(text, label, body, endPos);
    if (endPos > 0) {
      Label = label;
      Stream.SetPosition(start + endPos - 1);
      return TBase64::DecodeText(body);
    }
  }
  return bytes;
}

void WritePEMOrDER(TKqStorageItem& Item, TStream& Stream, const TBytes& Der, TKqCertificateEncoding Encoding,
                   const std::string& Label) {
  if (Encoding == cfCER) {
    if (!Der.empty()) Stream.WriteBuffer(Der.data(), static_cast<int64_t>(Der.size()));
    return;
  }
  TStreamUtils::WriteLine(Stream, "-----BEGIN " + Label + "-----");
  Item.WriteLines(Stream, TBase64::Encode(Der), kPEMLineLength, false);
  TStreamUtils::WriteLine(Stream, "-----END " + Label + "-----");
}

void TKqCertificate::ImportFromStream(TStream& Stream) {
  std::string label;
  TBytes der = ReadPEMOrDER(Stream, {"CERTIFICATE", "X509 CERTIFICATE", "TRUSTED CERTIFICATE"}, label);
  if (label == "TRUSTED CERTIFICATE") der = WithoutTrustSettings(der);
  SetRawData(nullptr, nullptr, der);
  SaveIfChanged();
}

void TKqCertificate::ImportFromFile(const std::string& FileName, const std::string& /*Password*/) {
  TFileStream file(FileName, fmOpenRead);
  ImportFromStream(file);
}

void TKqCertificate::ExportToStream(TStream& Stream, TKqCertificateEncoding Encoding) {
  std::lock_guard guard(ItemLock());
  if (!Ready()) throw EKqError(seCertificateNotReady);
  WritePEMOrDER(*this, Stream, rawData_, Encoding, "CERTIFICATE");
}

void TKqCertificate::ExportToFile(const std::string& FileName, TKqCertificateEncoding Encoding) {
  TFileStream file(FileName, fmCreate);
  ExportToStream(file, Encoding);
}

// ---------------------------------------------------------------------------
// Content

template <class Reader>
auto TKqCertificate::ReadTree(Reader&& Read) {
  std::lock_guard guard(ItemLock());
  CheckReady();
  return Read(*parsed_);
}

TKqDistinguishedName* TKqCertificate::LazyName(std::unique_ptr<TKqDistinguishedName>& Slot, const char* Element) {
  return ReadTree([&Slot, Element](TKqASN1Compiler& tree) {
    if (!Slot) {
      auto name = std::make_unique<TKqDistinguishedName>();
      TKqASNUtils::ReadDistinguishedName(*name, tree.GetItem(Element));
      Slot = std::move(name);
    }
    return Slot.get();
  });
}

TKqDistinguishedName* TKqCertificate::GetIssuerName() { return LazyName(issuerName_, "Issuer"); }

TKqDistinguishedName* TKqCertificate::GetSubjectName() { return LazyName(subjectName_, "Subject"); }

std::string TKqCertificate::DisplayNameOf(const TKqDistinguishedName& Name) {
  if (Name.GetRDNCount() == 0 || Name.GetCount() == 0) return std::string();
  int index = 0;
  for (const char* type : kDisplayNameTypes) {
    if (int found = Name.IndexOf(type); found >= 0) {
      index = found;
      break;
    }
  }
  return Name.GetValue(index);
}

std::string TKqCertificate::GetIssuerDisplayName() { return DisplayNameOf(*GetIssuerName()); }

std::string TKqCertificate::GetSubjectDisplayName() { return DisplayNameOf(*GetSubjectName()); }

TDateTime TKqCertificate::GetNotBefore() {
  return ReadTree([](TKqASN1Compiler& tree) { return tree.GetItem("NotBefore")->GetAsDateTime(); });
}

TDateTime TKqCertificate::GetNotAfter() {
  return ReadTree([](TKqASN1Compiler& tree) { return tree.GetItem("NotAfter")->GetAsDateTime(); });
}

std::string TKqCertificate::GetSerialNumber() {
  return ReadTree([](TKqASN1Compiler& tree) { return tree.GetItem("SerialNumber")->GetAsString(); });
}

int TKqCertificate::GetVersion() {
  return ReadTree([](TKqASN1Compiler& tree) {
    const TKqLexemInfo* version = tree.GetItem("Version");
    return version->GetIsNull() ? 1 : static_cast<int>(version->GetAsInteger()) + 1;
  });
}

TKqSignatureAlgorithmIdentifier* TKqCertificate::GetSignatureAlgorithm() {
  return ReadTree([this](TKqASN1Compiler& tree) {
    if (!signatureAlgorithm_) {
      auto identifier = std::make_unique<TKqSignatureAlgorithmIdentifier>();
      TKqASNUtils::ReadAlgorithmIdentifier(*identifier, *tree.GetItem("Signature"));
      signatureAlgorithm_ = std::move(identifier);
    }
    return signatureAlgorithm_.get();
  });
}

TBytes TKqCertificate::GetSignatureValue() {
  return ReadTree([](TKqASN1Compiler& tree) { return tree.GetItem("SignatureValue")->GetAsBytes(); });
}

TKqExtensions* TKqCertificate::GetExtensions() {
  return ReadTree([this](TKqASN1Compiler& tree) {
    if (!extensions_) {
      auto extensions = std::make_unique<TKqExtensions>();
      TKqLexemInfo* element = tree.GetItem("Extensions");
      TKqASNUtils::ReadExtensions(*extensions, element->GetIsNull() ? nullptr : element);
      extensions_ = std::move(extensions);
    }
    return extensions_.get();
  });
}

TKqCertCRLDistributionPointsExtension* TKqCertificate::GetCRLDistributionPoints() {
  std::lock_guard guard(ItemLock());
  TKqExtensions* extensions = GetExtensions();
  if (!crlDistributionPointsLooked_) {
    crlDistributionPoints_ = extensions->Find<TKqCertCRLDistributionPointsExtension>();
    crlDistributionPointsLooked_ = true;
  }
  return crlDistributionPoints_;
}

std::string TKqCertificate::GetSubjectKeyIdentifier() {
  std::lock_guard guard(ItemLock());
  const auto* identifier = GetExtensions()->Find<TKqCertSubjectKeyIdExtension>();
  return identifier ? identifier->GetKeyIdentifier() : std::string();
}

// ---------------------------------------------------------------------------
// The key

TKqKey* TKqCertificate::GetKey() {
  return ReadTree([this](TKqASN1Compiler& tree) {
    if (key_ && key_->Ready()) return key_.get();
    // A key that failed to build, or whose data was taken away, is built
    // again from the certificate.
    key_.reset();
    savedKey_.reset();
    keyIsPss_ = false;
    keyPssRestriction_.reset();
    keySignatureType_ = sktNone;
    TKqLexemInfo* info = tree.GetItem("SubjectPublicKeyInfo");
    TKqLexemInfo* algorithm = info->GetLexem("Algorithm");
    const std::string oid = algorithm->GetLexem("Algorithm")->GetAsOID();
    const TBytes keyBits = info->GetLexem("SubjectPublicKey")->GetAsBytes();
    auto parameters = [algorithm] {
      TKqLexemInfo* params = algorithm->GetLexem("Parameters");
      return params->GetIsNull() ? TBytes() : params->GetEncodedData();
    };
    auto key = std::make_unique<TKqKey>();
    std::unique_ptr<TKqPSSParams> restriction;
    TKqSignatureKeyType signs = sktNone;
    if (oid == keyoid::kRSA || oid == kRSABare) {
      key->ImportByExFormat(keyBits, kefDefault, aaRSA, true);
      signs = sktRSA;
    } else if (oid == kRSASSAPSS) {
      // The same RSAPublicKey; parameters, when present, restrict it.
      const TBytes restrict = parameters();
      if (!restrict.empty()) {
        restriction = std::make_unique<TKqPSSParams>();
        restriction->Decode(restrict);
      }
      key->ImportByExFormat(keyBits, kefDefault, aaRSA, true);
      signs = sktRSA;
    } else if (oid == keyoid::kDSA) {
      key->ImportDSACertificateKey(keyBits, parameters());
      signs = sktDSA;
    } else if (oid == keyoid::kECPublicKey) {
      key->ImportECCertificateKey(keyBits, parameters());
      signs = sktECDSA;
    } else if (oid == keyoid::kX25519) {
      key->ImportCurve25519CertificateKey(keyBits, phPure);
    } else if (oid == keyoid::kEd25519) {
      key->ImportCurve25519CertificateKey(keyBits, phHash);
      signs = sktEd25519;
    } else {
      throw EKqError(seInvalidPublicKeyAlgorithm);
    }
    key->CheckNotBroken();
    auto saved = std::make_unique<TKqKey>();
    saved->AssignItem(key.get());
    // Only a complete key reports its changes back and stays in place.
    key->AddDependent(this);
    savedKey_ = std::move(saved);
    key_ = std::move(key);
    keyIsPss_ = oid == kRSASSAPSS;
    keyPssRestriction_ = std::move(restriction);
    keySignatureType_ = signs;
    return key_.get();
  });
}

bool TKqCertificate::GetKeyIsRSASSAPSS() {
  GetKey();
  std::lock_guard guard(ItemLock());
  return keyIsPss_;
}

bool TKqCertificate::KeyAllowsSignature(TKqPaddingMode Padding, const TKqPSSParams* Used) {
  GetKey();
  std::lock_guard guard(ItemLock());
  if (!keyIsPss_) return true;
  if (Padding != pmPSS || !Used) return false;
  const TKqPSSParams* r = keyPssRestriction_.get();
  return !r || r->Permits(*Used);
}

void TKqCertificate::KeyChanged() {
  std::lock_guard guard(ItemLock());
  if (!key_ || !savedKey_) return;
  try {
    if (!key_->GetIsPrivate() || !key_->Equals(savedKey_.get())) throw EKqError(seCertKeyCannotBeChanged);
    if (!savedKey_->GetIsPrivate()) savedKey_->AssignItem(key_.get());
  } catch (...) {
    // Restored without telling dependents again: this is the dependent.
    key_->AssignItem(savedKey_.get());
    throw;
  }
}

// ---------------------------------------------------------------------------
// Signatures

bool TKqCertificate::VerifySignature(TKqCertificate* Issuer) {
  return VerifySignedBy(Issuer, *this, parsed_, "TBSCertificate", *GetSignatureAlgorithm());
}

bool TKqCertificate::VerifySignedBy(TKqCertificate* Issuer, TKqStorageItem& Owner,
                                    const std::unique_ptr<TKqASN1Compiler>& Tree, const char* SignedElement,
                                    const TKqSignatureAlgorithmIdentifier& Algorithm) {
  if (!Issuer) throw EKqError(seInvalidInputArgs);
  TBytes signedPart, signature;
  TKqSignatureAlgorithmIdentifier algorithm;
  {
    // Read under the owner's lock, checked after it: the check takes the
    // issuer's lock, and the issuer may be the owner.
    std::lock_guard guard(Owner.ItemLock());
    Owner.CheckReady();
    algorithm.Assign(&Algorithm);
    signedPart = Tree->GetItem(SignedElement)->GetEncodedData();
    signature = Tree->GetItem("SignatureValue")->GetAsBytes();
  }
  const TKqPaddingMode padding = algorithm.GetPaddingMode();
  TKqPSSParams pss;
  pss.Assign(&algorithm.GetPSSParams());
  const TKqHashAlgorithm hash = padding == pmPSS ? pss.HashAlgorithm : algorithm.GetHashAlgorithm();
  TKqKey* key = Issuer->GetKey();
  // A key of another kind did not make this signature: a check, not an
  // error, so a search for the issuer goes on to its next candidate.
  if (Issuer->GetKeySignatureType() != algorithm.GetKeyType()) return false;
  if (!Issuer->KeyAllowsSignature(padding, &pss)) return false;
  // The settings go with this one check; the issuer's key, often a trust
  // anchor shared by every connection, is left as it is.
  if (key->GetAlgorithm() != aaDSA) return key->Verify(signedPart, signature, hash, padding, &pss);
  size_t qBytes;
  {
    std::lock_guard guard(key->ItemLock());
    key->CheckReady();
    const TKqDSAData& dsa = key->DSAData();
    if (!dsa.Q) TKqKey::RaiseBrokenKey();
    qBytes = static_cast<size_t>(dsa.Q->BitCount() + 7) / 8;
  }
  TBytes halves;
  if (!DSASignatureHalves(signature, qBytes, halves)) return false;
  return key->Verify(signedPart, halves, hash, padding);
}

TKqSignatureKeyType TKqCertificate::GetKeySignatureType() {
  GetKey();
  std::lock_guard guard(ItemLock());
  return keySignatureType_;
}

bool TKqCertificate::GetIsSelfSigned() {
  std::lock_guard guard(ItemLock());
  CheckReady();
  if (selfSigned_ < 0) {
    int32_t state = 0;
    try {
      if (GetIssuerName()->Equals(GetSubjectName()) && VerifySignature(this)) state = 1;
    } catch (...) {
      // A certificate that cannot be checked is not self-signed.
      state = 0;
    }
    selfSigned_ = state;
  }
  return selfSigned_ == 1;
}

// ---------------------------------------------------------------------------
// Key operations and fingerprints

void TKqCertificate::Sign(TBytes& Signature, const TBytes& Data, TKqHashAlgorithm HashAlgorithm,
                          TKqPaddingMode Padding) {
  GetKey()->Sign(Signature, Data, HashAlgorithm, Padding);
}

void TKqCertificate::SignHash(TBytes& Signature, const TBytes& Digest, TKqHashAlgorithm HashAlgorithm,
                              TKqPaddingMode Padding) {
  GetKey()->SignHash(Signature, Digest, HashAlgorithm, Padding);
}

bool TKqCertificate::Verify(const TBytes& Data, const TBytes& Signature, TKqHashAlgorithm HashAlgorithm,
                            TKqPaddingMode Padding) {
  return GetKey()->Verify(Data, Signature, HashAlgorithm, Padding);
}

bool TKqCertificate::VerifyHash(const TBytes& Digest, const TBytes& Signature, TKqHashAlgorithm HashAlgorithm,
                                TKqPaddingMode Padding) {
  return GetKey()->VerifyHash(Digest, Signature, HashAlgorithm, Padding);
}

void TKqCertificate::Encrypt(TBytes& Cipher, const TBytes& Data) { GetKey()->Encrypt(Cipher, Data, pmPKCS2); }

void TKqCertificate::Decrypt(TBytes& Data, const TBytes& Cipher) { GetKey()->Decrypt(Data, Cipher, pmPKCS2); }

TBytes TKqCertificate::GetFingerprint(TKqHashAlgorithm HashAlgorithm) {
  return key_hashing::HashOf(HashAlgorithm, ReadTree([this](TKqASN1Compiler&) { return rawData_; }));
}

std::string TKqCertificate::GetFingerprintString(TKqHashAlgorithm HashAlgorithm) {
  return BytesToHexSep(GetFingerprint(HashAlgorithm), ":");
}

}  // namespace tavrin
