// Signer infos and signatures (see kq_cms_signer_info.h). The digest a
// signature covers is that of the content, or, with signed attributes, of
// their DER with the SET OF tag in place of the [0] tag (RFC 5652 5.4).
#include "pki/cms/kq_cms_signer_info.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "base/kq_errors.h"
#include "crypto/cipher_factory.h"
#include "crypto/hash/hash_algorithm.h"
#include "crypto/kq_utils.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/keys/kq_key.h"
#include "pki/keys/kq_key_hashing.h"
#include "pki/storage/kq_storage_lists.h"
#include "pki/x509/kq_certificate.h"

namespace tavrin {

namespace {

// The most a stream is read at once while it is digested.
constexpr int64_t kStreamPiece = 65536;

std::unique_ptr<THashAlgorithm> CreateHashOf(TKqHashAlgorithm Algorithm) {
  // An identifier without OID names no hash; the factory would have none.
  if (Algorithm == haNone) throw EKqError(seUnknownHashAlgorithm);
  return key_hashing::CreateHash(Algorithm);
}

// Feeds Count bytes from the stream's position to Hash.
void HashStream(THashAlgorithm& Hash, TStream& Stream, int64_t Count) {
  // The caller has to set the position first and give a count that is not negative, since the
  // count also sizes the buffer. For 150,000 bytes the pieces are 65,536, 65,536 and 18,928; a
  // count of zero reads nothing and leaves the hash as it was.
  TBytes piece(static_cast<size_t>(std::min(Count, kStreamPiece)));
  while (Count > 0) {
    const int64_t n = std::min(Count, kStreamPiece);
    Stream.ReadBuffer(piece.data(), n);
    Hash.HashCore(piece.data(), 0, n);
    Count -= n;
  }
}

// Attribute values through a free-standing element of their type, which
// converts as the same element inside any template would.
std::string OIDOfValue(const TBytes& Bytes) {
  TKqLexemInfo n;
  n.DataType = dtObjectIdentifier;
  n.SetAsBytes(Bytes);
  return n.GetAsOID();
}

TBytes ValueOfOID(const std::string& OID) {
  TKqLexemInfo n;
  // The element's type is set before its value, because it decides how the text is converted. The
  // type is not lost with the element: the caller passes it to AddValue beside the bytes.
  n.DataType = dtObjectIdentifier;
  n.SetAsOID(OID);
  return n.GetAsBytes();
}

TDateTime TimeOfValue(TKqASN1DataType Type, const TBytes& Bytes) {
  TKqLexemInfo n;
  n.DataType = Type;
  n.SetAsBytes(Bytes);
  return n.GetAsDateTime();
}

TBytes UTCTimeValue(TDateTime Time) {
  TKqLexemInfo n;
  n.DataType = dtUTCTime;
  n.SetAsDateTime(Time);
  return n.GetAsBytes();
}

TDateTime NowUTC() {
  const time_t now = static_cast<time_t>(GetUnixTimeUTC());
  struct tm utc {};
  gmtime_r(&now, &utc);
  // A struct tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 becomes
  // January 2024. The time is UTC, not local time, and has whole seconds, as a DER UTCTime has no
  // fraction.
  return EncodeDateTime(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, 0);
}

// Clears the read-only flag of a signature for the length of a scope and
// sets it again on every way out.
class TUnlocked {
 public:
  explicit TUnlocked(TKqCMSSignerInfo& Info) : info_(Info) { info_.SetReadOnly(false); }
  // The lock is set without regard to the state before, so a signature that was open when the
  // scope began is locked after it. Two nested scopes on one object would end the outer one early.
  ~TUnlocked() { info_.SetReadOnly(true); }
  TUnlocked(const TUnlocked&) = delete;
  TUnlocked& operator=(const TUnlocked&) = delete;

 private:
  TKqCMSSignerInfo& info_;
};

// Writes an AlgorithmIdentifier element: the OID, and Parameters as a
// complete encoding when there are any.
void WriteAlgorithm(TKqLexemInfo& Element, const std::string& OID, const TBytes& Parameters) {
  Element.GetLexem("Algorithm")->SetAsOID(OID);
  // Empty parameters leave the element out altogether, which is not the same as an explicit NULL;
  // for that the caller passes the two bytes of kDerNull.
  if (!Parameters.empty()) Element.GetLexem("Parameters")->SetEncodedData(Parameters);
}

// The DER encoding of NULL: tag 05 and length 0, with no contents.
const TBytes kDerNull = {0x05, 0x00};

}  // namespace

// ---------------------------------------------------------------------------
// TKqCMSSignerInfo

TKqCMSSignerInfo::TKqCMSSignerInfo()
    : DigestAlgorithm(std::make_unique<TKqASN1AlgorithmIdentifier>()),
      Sid(std::make_unique<TKqCMSSubjectIdentifier>()),
      SignedAttributes(std::make_unique<TKqCMSSignedAttributes>()),
      UnsignedAttributes(std::make_unique<TKqCMSUnsignedAttributes>()),
      SignatureAlgorithm(std::make_unique<TKqASN1AlgorithmIdentifier>()),
      SMIMEAttributes(std::make_unique<TKqCMSSMIMEAttributes>()) {
  // With these defaults a signer info needs nothing more than a certificate. As rsaEncryption
  // names no digest, the digest algorithm set here also decides the hash that is signed.
  DigestAlgorithm->SetAlgorithm(TKqOId(cmsoid::kDefaultDigest));
  SignatureAlgorithm->SetRSAEncryption();
}

TKqCMSSignerInfo::TKqCMSSignerInfo(TKqCMSSubjectIdentifierType SidType, TKqCertificate* Certificate)
    : TKqCMSSignerInfo() {
  if (!Certificate) throw EKqError(seInvalidInputArgs);
  // The identifier is derived from the certificate, so the two name the same signer from the
  // start.
  Sid->Init(SidType, Certificate);
  this->Certificate = Certificate;
}

TKqCMSSignerInfo::TKqCMSSignerInfo(TKqCertificate* Certificate)
    : TKqCMSSignerInfo(sitIssuerAndSerialNumber, Certificate) {}

TKqCMSSignerInfo::~TKqCMSSignerInfo() = default;

std::unique_ptr<TKqPersistent> TKqCMSSignerInfo::Clone() const {
  auto copy = std::make_unique<TKqCMSSignerInfo>();
  copy->Assign(this);
  return copy;
}

void TKqCMSSignerInfo::Assign(const TKqPersistent* Source) {
  // The type is tested here because the static_cast below tests nothing. A signature passes as
  // well, being a signer info itself; its own fields are left to TKqCMSSignature::Assign.
  if (!Source || !Source->InheritsFrom(TKqCMSSignerInfo::StaticClassInfo())) RaiseAssignError(this, Source);
  // The lock is tested before the self-assignment, so even assigning a locked object to itself
  // throws.
  CheckReadOnly();
  if (Source == this) return;
  const auto* src = static_cast<const TKqCMSSignerInfo*>(Source);
  DigestAlgorithm->Assign(src->DigestAlgorithm.get());
  Sid->Assign(src->Sid.get());
  SignedAttributes->Assign(src->SignedAttributes.get());
  UnsignedAttributes->Assign(src->UnsignedAttributes.get());
  SignatureAlgorithm->Assign(src->SignatureAlgorithm.get());
  // Both objects refer to the same certificate afterwards and neither deletes it, so it has to
  // outlive them both. The read-only flag is not copied.
  Certificate = src->Certificate;
  IncludedAttributes = src->IncludedAttributes;
  SMIMEAttributes->Assign(src->SMIMEAttributes.get());
}

void TKqCMSSignerInfo::SetReadOnly(bool Value) {
  ReadOnly = Value;
  // The flag is passed on so that a change made directly on one of these parts is covered too. The
  // attributes and a signature's content stay outside the lock, which lets a verification swap the
  // content of a locked signature.
  DigestAlgorithm->SetReadOnly(Value);
  Sid->SetReadOnly(Value);
  SignatureAlgorithm->SetReadOnly(Value);
}

void TKqCMSSignerInfo::CheckReadOnly() const {
  if (ReadOnly) throw EKqError(seChangingReadOnlyObject);
}

void TKqCMSSignerInfo::SetCertificate(TKqCertificate* Value) {
  CheckReadOnly();
  // A new certificate also renames the signer. Null takes the certificate away but leaves the
  // identifier, which still tells who the signer is.
  if (Value) Sid->Init(Value);
  Certificate = Value;
}

void TKqCMSSignerInfo::SetDigestAlgorithmIdentifier(const TKqASN1AlgorithmIdentifier* Identifier) {
  CheckReadOnly();
  DigestAlgorithm->Assign(Identifier);
}

void TKqCMSSignerInfo::SetSignatureAlgorithmIdentifier(const TKqASN1AlgorithmIdentifier* Identifier) {
  CheckReadOnly();
  SignatureAlgorithm->Assign(Identifier);
}

void TKqCMSSignerInfo::SetSid(const TKqCMSSubjectIdentifier* Identifier) {
  CheckReadOnly();
  Sid->Assign(Identifier);
}

TKqHashAlgorithm TKqCMSSignerInfo::GetHashAlgorithm() const {
  // The digest is worked out from the identifier at each call and not stored beside it, so a
  // change through either setter takes effect at once.
  return CipherFactory::OIDToHashAlgorithm(DigestAlgorithm->GetAlgorithm().GetValue());
}

void TKqCMSSignerInfo::SetHashAlgorithm(TKqHashAlgorithm Value) {
  CheckReadOnly();
  DigestAlgorithm->SetAlgorithm(TKqOId(CipherFactory::HashAlgorithmToOID(Value)));
}

TKqSignatureAlgorithm TKqCMSSignerInfo::GetSignatureAlgorithm() const {
  return CipherFactory::OIDToSignatureAlgorithm(SignatureAlgorithm->GetAlgorithm().GetValue());
}

void TKqCMSSignerInfo::SetSignatureAlgorithm(TKqSignatureAlgorithm Value) {
  CheckReadOnly();
  SignatureAlgorithm->SetAlgorithm(TKqOId(CipherFactory::SignatureAlgorithmToOID(Value)));
}

int TKqCMSSignerInfo::GetVersion() const {
  // The version is not stored but follows from how Sid names the signer. A Sid of neither kind
  // throws, and with it Encode and the writing of the whole message.
  switch (Sid->GetSubjectIdentifierType()) {
    case sitIssuerAndSerialNumber:
      return 1;
    case sitSubjectKeyIdentifier:
      return 3;
    default:
      throw EKqError(seInvalidIdentifierType);
  }
}

TBytes TKqCMSSignerInfo::ComputeDigest(const TBytes& Bytes) const {
  auto hash = CreateHashOf(GetHashAlgorithm());
  hash->HashCore(Bytes.data(), 0, static_cast<int64_t>(Bytes.size()));
  return hash->HashFinal();
}

TBytes TKqCMSSignerInfo::ComputeDigest(TStream* Stream, int64_t Count) const {
  if (!Stream) throw EKqError(seInvalidInputArgs);
  auto hash = CreateHashOf(GetHashAlgorithm());
  // A count of zero or less stands for the whole stream from its start; a positive count begins at
  // the current position, which the caller has to set. With a stream of 500 bytes standing at 200,
  // a count of 100 digests bytes 200 to 299 and a count of 0 digests all 500.
  if (Count <= 0) {
    Stream->SetPosition(0);
    Count = Stream->GetSize();
  }
  HashStream(*hash, *Stream, Count);
  return hash->HashFinal();
}

void TKqCMSSignerInfo::CompareMessageDigest(const TBytes& Digest) const {
  const TBytes stored = GetMessageDigestAttribute();
  if (stored.empty()) throw EKqError(seMessageDigestNotExists);
  // The sizes are compared first because SecureCompare gets one length for both buffers: a stored
  // digest of 20 bytes against a computed one of 32 would otherwise be read past its end.
  if (stored.size() != Digest.size() || SecureCompare(stored.data(), Digest.data(), Digest.size()) != 0)
    throw EKqError(seInvalidMessageDigest);
}

void TKqCMSSignerInfo::VerifyMessageDigest(const TBytes& Bytes) const {
  // No stored digest is told before the data is read.
  if (GetMessageDigestAttribute().empty()) throw EKqError(seMessageDigestNotExists);
  CompareMessageDigest(ComputeDigest(Bytes));
}

void TKqCMSSignerInfo::VerifyMessageDigest(TStream* Stream, int64_t Count) const {
  if (GetMessageDigestAttribute().empty()) throw EKqError(seMessageDigestNotExists);
  CompareMessageDigest(ComputeDigest(Stream, Count));
}

void TKqCMSSignerInfo::SetIncludedAttributes(TKqCMSIncludedAttributes Value) {
  if (Value == IncludedAttributes) return;
  const TKqCMSIncludedAttributes old = IncludedAttributes;
  IncludedAttributes = Value;
  // True unless the attribute is in both sets, so also when it is in neither; the setter then has
  // nothing to remove. Going from content type alone to content type and signing time keeps the
  // content type's value and gives the signing time the present time.
  auto changed = [&](TKqCMSIncludedAttribute m) { return !(old.Contains(m) && Value.Contains(m)); };
  if (changed(ciaContentType)) SetContentTypeAttribute(Value.Contains(ciaContentType) ? cmsoid::kData : "");
  // Adding the message digest sets no value here, as the content may not be known yet.
  // PrepareSignedAttributes computes it when the signature is made.
  if (!Value.Contains(ciaMessageDigest)) SetMessageDigestAttribute(TBytes());
  if (changed(ciaSigningTime)) SetSigningTimeAttribute(Value.Contains(ciaSigningTime) ? NowUTC() : 0);
}

TKqPKCS7Attribute* TKqCMSSignerInfo::FindSignedAttribute(const std::string& OID) const {
  for (int i = 0; i < SignedAttributes->GetCount(); ++i) {
    TKqPKCS7Attribute* a = SignedAttributes->GetAttribute(i);
    if (a->GetOId().GetValue() == OID) return a;
  }
  return nullptr;
}

TKqPKCS7Attribute& TKqCMSSignerInfo::ResetStandardAttribute(const char* OID, TKqCMSIncludedAttribute Member) {
  // The flag is set along with the attribute, so that PrepareSignedAttributes does not remove at
  // signing what a setter has just added.
  IncludedAttributes.Include(Member);
  if (TKqPKCS7Attribute* a = FindSignedAttribute(OID)) {
    // The attribute is emptied rather than replaced, so it keeps its place in the list. The caller
    // adds the one new value to the reference returned; without the clearing, the old value would
    // stay first and be the one the getters read.
    a->ClearValues();
    return *a;
  }
  auto a = std::make_unique<TKqPKCS7Attribute>();
  a->SetOId(TKqOId(OID));
  // The reference is taken before the move, after which the pointer is empty while the object
  // lives on in the list.
  TKqPKCS7Attribute& added = *a;
  SignedAttributes->Add(std::move(a));
  return added;
}

void TKqCMSSignerInfo::RemoveStandardAttribute(const char* OID, TKqCMSIncludedAttribute Member) {
  IncludedAttributes.Exclude(Member);
  if (TKqPKCS7Attribute* a = FindSignedAttribute(OID)) SignedAttributes->Remove(a);
}

const TKqASN1Attribute* TKqCMSSignerInfo::FirstValue(const char* OID) const {
  const TKqPKCS7Attribute* a = FindSignedAttribute(OID);
  // An attribute without values counts as absent, so the getters give the same result for both: an
  // empty text, empty bytes or a time of 0.
  return a && a->GetValueCount() > 0 ? a->GetValue(0) : nullptr;
}

std::string TKqCMSSignerInfo::GetContentTypeAttribute() const {
  const TKqASN1Attribute* v = FirstValue(cmsoid::kContentType);
  return v ? OIDOfValue(v->Value) : std::string();
}

void TKqCMSSignerInfo::SetContentTypeAttribute(const std::string& OID) {
  // An empty text stands for removal, since no attribute can hold an empty identifier. The two
  // setters below use empty bytes and a time of 0 in the same way.
  if (OID.empty()) return RemoveStandardAttribute(cmsoid::kContentType, ciaContentType);
  ResetStandardAttribute(cmsoid::kContentType, ciaContentType).AddValue(ValueOfOID(OID), dtObjectIdentifier);
}

TBytes TKqCMSSignerInfo::GetMessageDigestAttribute() const {
  const TKqASN1Attribute* v = FirstValue(cmsoid::kMessageDigest);
  return v ? v->Value : TBytes();
}

void TKqCMSSignerInfo::SetMessageDigestAttribute(const TBytes& Digest) {
  if (Digest.empty()) return RemoveStandardAttribute(cmsoid::kMessageDigest, ciaMessageDigest);
  ResetStandardAttribute(cmsoid::kMessageDigest, ciaMessageDigest).AddValue(Digest, dtOctetString);
}

TDateTime TKqCMSSignerInfo::GetSigningTimeAttribute() const {
  const TKqASN1Attribute* v = FirstValue(cmsoid::kSigningTime);
  // The stored type goes along because a message may hold either ASN.1 time type, and they differ
  // in form: UTCTime writes the year with two digits, GeneralizedTime with four.
  return v ? TimeOfValue(v->ValueType, v->Value) : 0;
}

void TKqCMSSignerInfo::SetSigningTimeAttribute(TDateTime Time) {
  if (Time == 0) return RemoveStandardAttribute(cmsoid::kSigningTime, ciaSigningTime);
  ResetStandardAttribute(cmsoid::kSigningTime, ciaSigningTime).AddValue(UTCTimeValue(Time), dtUTCTime);
}

// ---------------------------------------------------------------------------
// TKqCMSSignature

TKqCMSSignature::TKqCMSSignature() { SetReadOnly(true); }

std::unique_ptr<TKqPersistent> TKqCMSSignature::Clone() const {
  auto copy = std::make_unique<TKqCMSSignature>();
  {
    // A new signature is locked and Assign would throw on it. The inner block ends before the
    // return, so the clone is handed out locked.
    TUnlocked unlocked(*copy);
    copy->Assign(this);
  }
  return copy;
}

void TKqCMSSignature::Assign(const TKqPersistent* Source) {
  TKqCMSSignerInfo::Assign(Source);
  // The base call has already refused a null source, so it can be asked for its class here. A
  // plain signer info ends at this point and leaves content and signature value alone, which is
  // how AddSignature turns one into a signature.
  if (Source == this || !Source->InheritsFrom(TKqCMSSignature::StaticClassInfo())) return;
  const auto* src = static_cast<const TKqCMSSignature*>(Source);
  Content = src->Content;
  ContentStream.Assign(&src->ContentStream);
  Signature = src->Signature;
}

void TKqCMSSignature::SetContent(const TBytes& Bytes) {
  // Bytes and stream exclude each other, so the range goes when bytes come in. The lock is not
  // tested, as the content is no part of what Encode writes.
  ContentStream.SetInfo(nullptr, 0, 0);
  Content = Bytes;
}

void TKqCMSSignature::SetContentStream(TStream* Stream, int64_t Position, int64_t Count) {
  // Refused before the present content is dropped, so a bad range changes nothing.
  if (!Stream || Position < 0) throw EKqError(seInvalidInputArgs);
  Content.clear();
  ContentStream.SetInfo(Stream, Position, Count);
}

void TKqCMSSignature::ClearContent() {
  Content.clear();
  ContentStream.SetInfo(nullptr, 0, 0);
}

void TKqCMSSignature::SetSignature(const TBytes& Value) {
  CheckReadOnly();
  Signature = Value;
}

TBytes TKqCMSSignature::ComputeSignatureDigest(bool ContentOnly) const {
  // When there are signed attributes, their digest is what gets signed, and the content is tied in
  // through the message digest attribute. ContentOnly asks for that inner digest, of the content
  // itself, whether there are attributes or not.
  if (ContentOnly || SignedAttributes->GetCount() == 0) {
    if (ContentStream.Stream() && ContentStream.Count() > 0) {
      // The position is set for each pass, because signing or verifying over attributes and
      // content may read the range more than once. The test for a positive count also keeps
      // ComputeDigest from its case for the whole stream.
      ContentStream.Stream()->SetPosition(ContentStream.Position());
      return ComputeDigest(ContentStream.Stream(), ContentStream.Count());
    }
    if (Content.empty()) throw EKqError(seContentDataNotFound);
    return ComputeDigest(Content);
  }
  TBytes encoded = SignedAttributes->Encode();
  if (encoded.empty()) throw EKqError(seContentDataNotFound);
  // Just the tag byte changes; the length and the attributes after it stay. A0 5D followed by 93
  // bytes is digested as 31 5D and the same 93 bytes. The change is made in a local buffer, so the
  // message is still written with its own tag.
  encoded[0] = 0x31;
  return ComputeDigest(encoded);
}

TKqCMSSignatureScheme TKqCMSSignature::GetHashAndPadding() const {
  if (!Certificate) throw EKqError(seCertificateNotExists);
  TKqCMSSignatureScheme scheme;
  const TKqSignatureAlgorithm algorithm = GetSignatureAlgorithm();
  if (algorithm == saRSA_PSS_Encryption) {
    // The settings are this signature's alone: the key keeps its own.
    if (SignatureAlgorithm->GetParameters().empty())
      scheme.PSS->Assign(&Certificate->GetKey()->PSSParams());
    else
      scheme.PSS->Decode(SignatureAlgorithm->GetParameters());
    // The PSS identifier says nothing about the hash; it is named in the parameters, so they have
    // to be read first.
    scheme.Hash = scheme.PSS->HashAlgorithm;
    scheme.Padding = pmPSS;
  } else {
    // Everything that is not PSS takes this branch, ECDSA included, so an EC key is handed the
    // PKCS1 padding value too.
    scheme.Hash = CipherFactory::SignatureToHashAlgorithm(algorithm);
    scheme.Padding = pmPKCS1;
  }
  // The rsaEncryption identifier names no hash, so the signer's digest algorithm fills in: with
  // SHA-256 there, the key signs a SHA-256 digest. An identifier that names its hash keeps it.
  if (scheme.Hash == haNone) scheme.Hash = GetHashAlgorithm();
  return scheme;
}

// Brings the attribute list in line with IncludedAttributes. A standard attribute that is not
// wanted goes, one that is wanted but absent gets its default, and one already there keeps its
// value.
void TKqCMSSignature::PrepareSignedAttributes() {
  if (!IncludedAttributes.Contains(ciaContentType))
    RemoveStandardAttribute(cmsoid::kContentType, ciaContentType);
  else if (!FindSignedAttribute(cmsoid::kContentType))
    SetContentTypeAttribute(cmsoid::kData);
  // The digest is taken over the content alone, as the attributes are still being put together and
  // will hold this value themselves. Without content this step throws seContentDataNotFound.
  if (!IncludedAttributes.Contains(ciaMessageDigest))
    RemoveStandardAttribute(cmsoid::kMessageDigest, ciaMessageDigest);
  else if (!FindSignedAttribute(cmsoid::kMessageDigest))
    SetMessageDigestAttribute(ComputeSignatureDigest(true));
  if (!IncludedAttributes.Contains(ciaSigningTime))
    RemoveStandardAttribute(cmsoid::kSigningTime, ciaSigningTime);
  else if (!FindSignedAttribute(cmsoid::kSigningTime))
    SetSigningTimeAttribute(NowUTC());
}

void TKqCMSSignature::Sign() {
  CheckReadOnly();
  if (!Certificate) throw EKqError(seCertificateNotExists);
  TKqKey* key = Certificate->GetKey();
  // EC keys are exempt because their sizes are on another scale: a 256-bit curve is rated about as
  // strong as a 3072-bit RSA key.
  if (key->GetAlgorithm() != aaEC && key->GetBitCount() < 1024) throw EKqError(seSmallCertificateKeyLength);
  // The attributes must be final before the digest below is computed, since they are what it
  // covers. One added or changed later would make the signature invalid.
  PrepareSignedAttributes();
  const TKqCMSSignatureScheme scheme = GetHashAndPadding();
  const TBytes digest = ComputeSignatureDigest(false);
  // The key signs into a local value, so an exception from SignHash leaves the earlier signature
  // value in place.
  TBytes signature;
  key->SignHash(signature, digest, scheme.Hash, scheme.Padding, scheme.PSS.get());
  Signature = std::move(signature);
}

void TKqCMSSignature::Verify() const {
  if (!Certificate) throw EKqError(seCertificateNotExists);
  if (Signature.empty()) throw EKqError(seSignatureNotFound);
  // A signature is only worth something over its content: without it, or
  // with signed attributes that do not bind it, nothing would be checked.
  const bool hasContent = (ContentStream.Stream() && ContentStream.Count() > 0) || !Content.empty();
  if (!hasContent) throw EKqError(seContentDataNotFound);
  // Two links are needed. The stored digest ties the attributes to the content, and the signature
  // tested below covers the attributes. Without this step, the right attributes with other content
  // would pass. A missing digest attribute throws. With no signed attributes the signature covers
  // the content directly, and this step falls away.
  if (SignedAttributes->GetCount() > 0) CompareMessageDigest(ComputeSignatureDigest(true));
  const TKqCMSSignatureScheme scheme = GetHashAndPadding();
  const TBytes digest = ComputeSignatureDigest(false);
  if (!Certificate->GetKey()->VerifyHash(digest, Signature, scheme.Hash, scheme.Padding, scheme.PSS.get()))
    throw EKqError(seInvalidSignature);
}

void TKqCMSSignature::ReadFromLexem(TKqLexemInfo* Element) {
  if (!Element) throw EKqError(seInvalidInputArgs);
  TUnlocked unlocked(*this);
  // These three have to be reset because the steps below only add to them: the search at the end
  // may find no certificate, and flags are set just for attributes that are present.
  Certificate = nullptr;
  IncludedAttributes = TKqCMSIncludedAttributes();
  SMIMEAttributes->Clear();
  Sid->ReadFromLexem(Element->GetLexem("Sid"));
  DigestAlgorithm->ReadFromLexem(*Element->GetLexem("DigestAlgorithm"));
  SignatureAlgorithm->ReadFromLexem(*Element->GetLexem("SignatureAlgorithm"));
  SignedAttributes->ReadFromLexem(*Element->GetLexem("SignedAttrs"));
  UnsignedAttributes->ReadFromLexem(*Element->GetLexem("UnsignedAttrs"));
  Signature = Element->GetLexem("Signature")->GetAsBytes();

  for (int i = 0; i < SignedAttributes->GetCount(); ++i) {
    const TKqPKCS7Attribute* a = SignedAttributes->GetAttribute(i);
    // Skipped as FirstValue would skip it, and because the S/MIME branch below reads value 0.
    if (a->GetValueCount() == 0) continue;
    const std::string& oid = a->GetOId().GetValue();
    // The flags are set directly, not through the attribute setters, which would replace the
    // values that the signature covers.
    if (oid == cmsoid::kContentType) {
      IncludedAttributes.Include(ciaContentType);
    } else if (oid == cmsoid::kMessageDigest) {
      IncludedAttributes.Include(ciaMessageDigest);
    } else if (oid == cmsoid::kSigningTime) {
      IncludedAttributes.Include(ciaSigningTime);
    } else if (oid == cmsoid::kSMIMECapabilities) {
      IncludedAttributes.Include(ciaSMIMEAttribute);
      SMIMEAttributes->Decode(a->GetValue(0)->Value);
    }
  }

  // Having no list, or no match in it, is not an error. The signature stays without a certificate,
  // and Verify throws seCertificateNotExists until one is supplied.
  if (!CertificateList) return;
  for (int i = 0; i < CertificateList->GetCount(); ++i) {
    TKqCertificate* candidate = CertificateList->GetCertificate(i);
    if (Sid->CheckCertificateMatching(candidate)) {
      Certificate = candidate;
      return;
    }
  }
}

TBytes TKqCMSSignature::Encode() const {
  TKqASN1Compiler c;
  c.Compile(asn1_SIGNER_INFO_DESC);
  c.GetItem("Version")->SetAsInteger(GetVersion());
  c.GetItem("Sid")->SetEncodedData(Sid->Encode());
  WriteAlgorithm(*c.GetItem("DigestAlgorithm"), DigestAlgorithm->GetAlgorithm().GetValue(),
                 DigestAlgorithm->GetParameters());
  // Written with the tag Encode gives; the SET OF tag exists just for the digest. With an empty
  // encoding the optional element is left out.
  const TBytes signedAttrs = SignedAttributes->Encode();
  if (!signedAttrs.empty()) c.GetItem("SignedAttrs")->SetEncodedData(signedAttrs);

  TBytes parameters;
  switch (GetSignatureAlgorithm()) {
    case saRSA_PSS_Encryption:
      parameters = SignatureAlgorithm->GetParameters();
      // The key's own settings are written out when the identifier has none. They are the ones
      // GetHashAndPadding falls back to, so a reader learns the settings the signature was made
      // with.
      if (parameters.empty()) parameters = Certificate ? Certificate->GetKey()->PSSParams().Encode() : kDerNull;
      break;
    case saRSA_Encryption:
      // The rsaEncryption identifier calls for an explicit NULL as its parameters, whatever the
      // identifier held before.
      parameters = kDerNull;
      break;
    default:
      // The parameters stay empty and WriteAlgorithm leaves the element out, as the ECDSA
      // identifiers require.
      break;
  }
  WriteAlgorithm(*c.GetItem("SignatureAlgorithm"), SignatureAlgorithm->GetAlgorithm().GetValue(), parameters);
  c.GetItem("Signature")->SetAsBytes(Signature);
  if (UnsignedAttributes->GetCount() > 0) c.GetItem("UnsignedAttrs")->SetEncodedData(UnsignedAttributes->Encode());
  return c.Build();
}

}  // namespace tavrin
