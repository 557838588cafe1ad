// Signed data (see kq_cms_signed_data.h): the content and its signatures,
// signing for one signer at a time, verifying with a given certificate,
// reading, and writing with the content included, detached, or streamed
// into the message output from its stream range.
//
// The version is 1 for id-data content and 3 for any other, raised to the
// highest version of the signer infos (3 for a signer named by subject key
// identifier), as RFC 5652 5.1 wants.
#include "pki/cms/kq_cms_signed_data.h"

#include <algorithm>
#include <utility>

#include "base/kq_errors.h"
#include "base/rtl_streams.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/asn1/asn1_lexems.h"
#include "pki/asn1/asn1_templates.h"
#include "pki/cms/kq_cms_types.h"
#include "pki/keys/kq_key.h"
#include "pki/x509/kq_algorithm_identifier.h"
#include "pki/x509/kq_certificate.h"
#include "pki/x509/kq_distinguished_name.h"

namespace tavrin {

namespace {

// The ECDSA signature OID of a digest (ecdsa-with-SHA1 ... SHA512): the
// algorithm factory reads these identifiers but writes none. Another
// digest: EKqError 19.
std::string ECDSAOIDOfHash(TKqHashAlgorithm Algorithm) {
  // The SHA-2 identifiers share the prefix 1.2.840.10045.4.3 and differ in the last number, so
  // SHA-384 gives 1.2.840.10045.4.3.3. SHA-1 stands outside that row as 4.1. The numbers are not
  // computed from the digest, so a further digest needs a case of its own.
  switch (Algorithm) {
    case haSHA1:
      return "1.2.840.10045.4.1";
    case haSHA2_224:
      return "1.2.840.10045.4.3.1";
    case haSHA2_256:
      return "1.2.840.10045.4.3.2";
    case haSHA2_384:
      return "1.2.840.10045.4.3.3";
    case haSHA2_512:
      return "1.2.840.10045.4.3.4";
    default:
      throw EKqError(seUnknownSignatureAlgorithm);
  }
}

// Whether two certificates are the same by serial number and issuer, the
// way a SignerInfo names its signer.
bool SameSignerCertificate(TKqCertificate& A, TKqCertificate& B) {
  // A serial number is unique only within one issuer: number 5 from one issuer and number 5 from
  // another are different certificates, so both parts have to agree. The address test spares the
  // comparison when both references name one object.
  return &A == &B || (A.GetSerialNumber() == B.GetSerialNumber() && A.GetIssuerName()->Equals(B.GetIssuerName()));
}

// Puts other content into a signature for one verification and gives the
// signature its own content back on every way out.
class TContentOverride {
 public:
  // The signature's own content is recorded here, so this object must be made before the other
  // content is set. Made afterwards, it would save and bring back the wrong one.
  explicit TContentOverride(TKqCMSSignature& Signature)
      : signature_(Signature),
        bytes_(Signature.GetContent()),
        stream_(Signature.GetContentStream().Stream()),
        position_(Signature.GetContentStream().Position()),
        count_(Signature.GetContentStream().Count()) {}
  ~TContentOverride() {
    // Setting bytes drops the stream and setting a stream drops the bytes, so the saved stream
    // pointer tells which form to bring back. A signature that had neither gets its empty bytes
    // again.
    if (stream_) {
      signature_.SetContentStream(stream_, position_, count_);
    } else {
      signature_.SetContent(bytes_);
    }
  }
  // A copy would restore the content a second time when it goes out of scope.
  TContentOverride(const TContentOverride&) = delete;
  TContentOverride& operator=(const TContentOverride&) = delete;

 private:
  TKqCMSSignature& signature_;
  TBytes bytes_;
  TStream* stream_;
  // The start of the signature's range, not the place where the stream stood: the reading position
  // of the stream is not restored.
  int64_t position_;
  int64_t count_;
};

}  // namespace

TKqCMSSignedData::TKqCMSSignedData() {
  // Sorting goes with dupIgnore, which works on a sorted list: three signers with SHA-256 and one
  // with SHA-1 leave two entries.
  DigestAlgorithms->SetSorted(true);
  DigestAlgorithms->SetDuplicates(dupIgnore);
  DigestAlgorithms->SetCaseSensitive(true);
  SetReadOnly(true);
}

TKqCMSSignedData::~TKqCMSSignedData() = default;

void TKqCMSSignedData::SetReadOnly(bool Value) noexcept { ContentInfo->SetReadOnly(Value); }

void TKqCMSSignedData::DropSignatures() {
  Signatures->Clear();
  DigestAlgorithms->Clear();
}

void TKqCMSSignedData::RebuildDigestAlgorithms() {
  // Built anew rather than added to, so an identifier that no signature uses drops out. Repeats
  // are absorbed by the list settings made in the constructor.
  DigestAlgorithms->Clear();
  for (int i = 0; i < Signatures->GetCount(); ++i)
    DigestAlgorithms->Add(Signatures->GetItem(i)->GetDigestAlgorithmIdentifier().GetAlgorithm().GetValue());
}

// ---------------------------------------------------------------------------
// Content

void TKqCMSSignedData::SetContentInfo(const TKqCMSContentInfo* Info) {
  // Tested before anything is unlocked or replaced, so a null argument costs neither the content
  // nor the signatures.
  if (!Info) throw EKqError(seInvalidInputArgs);
  TKqCMSUnlocked unlocked(*this);
  ContentInfo->Assign(Info);
  DropSignatures();
}

void TKqCMSSignedData::SetContent(const TBytes& Bytes) {
  TKqCMSUnlocked unlocked(*this);
  ContentInfo->SetContent(Bytes);
  DropSignatures();
}

void TKqCMSSignedData::SetContent(TStream* Stream) {
  if (!Stream) throw EKqError(seInvalidInputArgs);
  TKqCMSUnlocked unlocked(*this);
  ContentInfo->SetContent(Stream);
  DropSignatures();
}

void TKqCMSSignedData::GiveContent(TKqCMSSignature& Signature) const {
  // A stream takes precedence over bytes. Just the range is handed over, so several signatures can
  // refer to one stream; each sets the position itself before it reads.
  const TKqStreamInfo& stream = ContentInfo->GetContentStream();
  if (stream.Stream()) {
    Signature.SetContentStream(stream.Stream(), stream.Position(), stream.Count());
  } else {
    Signature.SetContent(ContentInfo->GetContentBytes());
  }
}

// ---------------------------------------------------------------------------
// Signing and verifying

void TKqCMSSignedData::AddSignature(const TKqCMSSignerInfo* SignerInfo) {
  if (!SignerInfo || !SignerInfo->GetCertificate()) throw EKqError(seInvalidInputArgs);
  TKqCertificate* certificate = SignerInfo->GetCertificate();

  // Everything that can refuse runs before the message changes.
  TKqCertificateList& carried = *GetCertificates();
  bool carriedAlready = false;
  for (int i = 0; i < carried.GetCount() && !carriedAlready; ++i)
    carriedAlready = SameSignerCertificate(*carried.GetCertificate(i), *certificate);
  // Certificates loaded from files carry no name: only a name that is set
  // can clash.
  if (!carriedAlready && !certificate->ItemName().empty()) {
    TKqStorageItem* named = carried.FindItem(certificate->ItemName());
    if (named && named != certificate) throw EKqError(seDuplicateObjName);
  }

  // The signature is built apart from the message and joins it once signed. An exception in any
  // step up to Sign discards it here.
  auto signature = std::make_unique<TKqCMSSignature>();
  // The constructor leaves a signature locked, and Assign, the algorithm setter and Sign throw on
  // a locked one.
  signature->SetReadOnly(false);
  signature->Assign(SignerInfo);
  // rsaEncryption, the default, names no algorithm an EC key can sign with.
  if (certificate->GetKey()->GetAlgorithm() == aaEC && signature->GetSignatureAlgorithm() == saRSA_Encryption) {
    // The identifier has to name the signer's own digest: SHA-256 picks 1.2.840.10045.4.3.2. A
    // signer info that already names another signature algorithm does not come here and keeps it.
    TKqASN1AlgorithmIdentifier ecdsa;
    ecdsa.SetAlgorithm(TKqOId(ECDSAOIDOfHash(signature->GetHashAlgorithm())));
    signature->SetSignatureAlgorithmIdentifier(&ecdsa);
  }
  // The content-type attribute must name the content's type (RFC 5652
  // 5.3); the attribute otherwise added names id-data.
  const std::string& type = ContentInfo->GetContentType().GetValue();
  // This has to come before Sign, whose preparation adds id-data where the attribute is wanted but
  // absent. An attribute the signer info brought along is left as it is.
  if (type != cmsoid::kData && signature->GetIncludedAttributes().Contains(ciaContentType) &&
      !signature->FindSignedAttribute(cmsoid::kContentType))
    signature->SetContentTypeAttribute(type);
  // Given after Assign, because a signer info that is itself a signature brings its own content
  // along, and the message's content has to take its place before the digest is computed.
  GiveContent(*signature);
  signature->Sign();
  signature->SetReadOnly(true);

  // The message changes from here on. The digest list comes last, since it is rebuilt from the
  // signatures and has to count the new one.
  if (!carriedAlready) AddCertificate(certificate);
  Signatures->Add(std::move(signature));
  RebuildDigestAlgorithms();
}

TKqCMSSignature* TKqCMSSignedData::FindSignature(TKqCertificate* Certificate) const {
  if (!Certificate) throw EKqError(seInvalidInputArgs);
  // Signatures are tried in list order, so when one signer has signed twice, its certificate leads
  // to the earlier signature.
  for (int i = 0; i < Signatures->GetCount(); ++i) {
    TKqCMSSignature* signature = Signatures->GetItem(i);
    if (signature->GetSid().CheckCertificateMatching(Certificate)) return signature;
  }
  throw EKqError(seRecipientInfoNotFound);
}

TKqCMSSignature& TKqCMSSignedData::SignatureToVerify(TKqCertificate* Certificate) {
  TKqCMSSignature* signature = FindSignature(Certificate);
  // Nothing puts the earlier certificate back after the verification: TContentOverride restores
  // the content alone.
  signature->ReplaceCertificate(Certificate);
  return *signature;
}

void TKqCMSSignedData::Verify(TKqCertificate* Certificate) { SignatureToVerify(Certificate).Verify(); }

void TKqCMSSignedData::Verify(TKqCertificate* Certificate, const TBytes& Content) {
  TKqCMSSignature& signature = SignatureToVerify(Certificate);
  TContentOverride content(signature);
  // Empty bytes do not fall back to the message's content. They replace it for this call, and
  // Verify then throws seContentDataNotFound.
  signature.SetContent(Content);
  signature.Verify();
}

void TKqCMSSignedData::Verify(TKqCertificate* Certificate, TStream* Stream, int64_t Position, int64_t Count) {
  // A count of zero passes here and is refused by Verify, which takes an empty range for no
  // content.
  if (!Stream || Position < 0 || Count < 0) throw EKqError(seInvalidInputArgs);
  TKqCMSSignature& signature = SignatureToVerify(Certificate);
  TContentOverride content(signature);
  signature.SetContentStream(Stream, Position, Count);
  signature.Verify();
}

// ---------------------------------------------------------------------------
// Reading

void TKqCMSSignedData::Decode(const TBytes& Bytes) {
  TKqASN1Compiler c;
  ParseMessage(c, asn1_SIGNED_DATA_DESC, Bytes, cmsoid::kSignedData, seNotSignedData);
  ReadMessage(c, false);
}

void TKqCMSSignedData::Decode(TStream* Stream) {
  TKqASN1Compiler c;
  ParseMessage(c, asn1_SIGNED_DATA_DESC, Stream, cmsoid::kSignedData, seNotSignedData);
  ReadMessage(c, true);
}

void TKqCMSSignedData::ReadMessage(TKqASN1Compiler& Compiler, bool FromStream) {
  TKqCMSUnlocked unlocked(*this);
  // The signatures go first: they refer to the certificates.
  DropSignatures();
  ClearCertificates();
  ContentInfo->Clear();

  TKqLexemInfo& root = *Compiler.GetRoot();
  if (root.FindLexem("ContentType")->GetAsOID() != cmsoid::kSignedData) throw EKqError(seNotSignedData);
  TKqLexemInfo& content = *root.FindLexem("Content");

  // The digests are taken as the message lists them, less repeats, whether or not a signer info
  // uses them.
  TKqLexemInfo& digests = *content.FindLexem("DigestAlgorithms");
  for (int i = 0; i < digests.GetItemCount(); ++i)
    DigestAlgorithms->Add(digests.GetItem(i)->FindLexem("Algorithm")->GetAsOID());

  TKqLexemInfo& encapsulated = *content.FindLexem("EncapContentInfo");
  const TKqOId type(encapsulated.FindLexem("eContentType")->GetAsOID());
  TKqLexemInfo& body = *encapsulated.FindLexem("eContent");
  // A detached message has no eContent. Its type is kept with empty bytes, so verifying it needs
  // one of the Verify forms that are given the content.
  if (body.GetIsNull()) {
    ContentInfo->SetContent(&type, TBytes());
  } else if (FromStream && !body.IsConstructedString) {
    // A range fits only a value that is one unbroken run of the stream. A constructed string is
    // cut into chunks with headers of their own, which would be hashed along with the data, so it
    // takes the branch below and is held as bytes.
    const TKqLexemInfo::TValuePosition at = body.GetValuePosition();
    ContentInfo->SetContent(&type, at.Stream, at.Offset, at.Length);
  } else {
    ContentInfo->SetContent(&type, body.GetAsBytes());
  }

  // Before the signer infos, which look their signers up among them.
  TKqLexemInfo& certificates = *content.FindLexem("Certificates");
  if (!certificates.GetIsNull()) ReadCertificates(certificates);

  TKqLexemInfo& infos = *content.FindLexem("SignerInfos");
  for (int i = 0; i < infos.GetItemCount(); ++i) {
    auto signature = std::make_unique<TKqCMSSignature>();
    // The list must be set before ReadFromLexem, which searches it for the signer as its last
    // step. The content can be given early because reading does not touch it.
    signature->SetCertificateList(GetCertificates());
    GiveContent(*signature);
    signature->ReadFromLexem(infos.GetItem(i));
    Signatures->Add(std::move(signature));
  }
}

// ---------------------------------------------------------------------------
// Writing

void TKqCMSSignedData::SaveToStream(TStream* Stream, bool IncludeContent) {
  if (!Stream) throw EKqError(seInvalidInputArgs);
  if (Signatures->GetCount() == 0) throw EKqError(seDataNotSigned);

  TKqASN1Compiler c;
  c.Compile(asn1_SIGNED_DATA_DESC);
  TKqLexemInfo& root = *c.GetRoot();
  root.FindLexem("ContentType")->SetAsOID(cmsoid::kSignedData);
  TKqLexemInfo& content = *root.FindLexem("Content");

  const std::string& type = ContentInfo->GetContentType().GetValue();
  // Id-data content with one signer named by issuer and serial number gives 1. A further signer
  // named by key identifier makes it max(1, 3) = 3, and any other content type starts at 3
  // whatever its signers are.
  int version = type == cmsoid::kData ? 1 : 3;
  for (int i = 0; i < Signatures->GetCount(); ++i) version = std::max(version, Signatures->GetItem(i)->GetVersion());

  TKqLexemInfo& encapsulated = *content.FindLexem("EncapContentInfo");
  encapsulated.FindLexem("eContentType")->SetAsOID(type);
  TKqLexemInfo& body = *encapsulated.FindLexem("eContent");
  const TKqStreamInfo& stream = ContentInfo->GetContentStream();
  // A range of zero bytes is not streamed. It falls through to the test for bytes, and with none
  // there eContent is left out, as in a detached message.
  const bool streamed = IncludeContent && stream.Stream() && stream.Count() > 0;
  if (streamed) {
    // Just the length is set, so that the headers of eContent and of the elements around it can be
    // built while the content itself stays in the stream.
    body.SetPreDefinedLength(stream.Count());
  } else if (IncludeContent && !ContentInfo->GetContentBytes().empty()) {
    body.SetAsBytes(ContentInfo->GetContentBytes());
  }

  if (GetCertificates()->GetCount() > 0) WriteCertificates(*content.FindLexem("Certificates"));

  // After a read the list still holds what the message named. Rebuilding it makes the written set
  // agree with the signer infos written next.
  RebuildDigestAlgorithms();
  TKqLexemInfo& infos = *content.FindLexem("SignerInfos");
  infos.SetItemCount(Signatures->GetCount());
  for (int i = 0; i < Signatures->GetCount(); ++i) infos.GetItem(i)->SetEncodedData(Signatures->GetItem(i)->Encode());
  TKqLexemInfo& digests = *content.FindLexem("DigestAlgorithms");
  digests.SetItemCount(DigestAlgorithms->Count());
  for (int i = 0; i < DigestAlgorithms->Count(); ++i)
    digests.GetItem(i)->FindLexem("Algorithm")->SetAsOID(DigestAlgorithms->Strings(i));
  content.FindLexem("Version")->SetAsInteger(version);

  TBytes der = c.Build();
  if (!streamed) {
    WriteHeader(Stream);
    EncodeStreamBlock(der.data(), 0, der.size(), Stream, true);
    WriteFooter(Stream);
    return;
  }
  // The offset marks where the content belongs within der, so it is asked for after Build has laid
  // the message out.
  TKqCMSStreamedOutput output(*this, Stream, der, static_cast<size_t>(body.GetOffset()));
  TStream* source = stream.Stream();
  // Signing and verifying move this stream, so its position has to be set to the start of the
  // range again.
  source->SetPosition(stream.Position());
  // The buffer is no larger than the content. A range of 100,000 bytes takes two rounds, 64,512
  // and then 35,488 bytes; a range of 100 bytes takes one round with a buffer of 100.
  TBytes piece(static_cast<size_t>(std::min<int64_t>(stream.Count(), static_cast<int64_t>(ContentPieceSize))));
  for (int64_t left = stream.Count(); left > 0;) {
    const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(piece.size()));
    source->ReadBuffer(piece.data(), n);
    output.Write(piece.data(), static_cast<size_t>(n));
    left -= n;
  }
  output.Finish();
}

TBytes TKqCMSSignedData::EncodeToBytes(bool IncludeContent) {
  // The whole message is held in memory here, streamed content included; SaveToStream with a
  // stream of the caller's avoids that for large content.
  TMemoryStream stream;
  SaveToStream(&stream, IncludeContent);
  return stream.ToBytes();
}

}  // namespace tavrin
