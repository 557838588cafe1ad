// TKqCMSSignedData: a complete signed-data message (content type
// 1.2.840.113549.1.7.2): the encapsulated content (bytes, or a range of a
// caller's stream), one signature per signer, the digest algorithms they
// use and the certificates carried along. It signs content for one signer
// after another, writes the message in any transfer form of TKqCMSData with
// the content included or detached, reads messages from bytes or streams and
// verifies one signer's signature with a given certificate, over the
// message's own content or over content the caller gives for a detached one.
// Invariants:
//  - ContentInfo is read-only except while this class changes it, and every
//    change of the content deletes the signatures, which no longer fit it;
//  - DigestAlgorithms is sorted by text and holds no duplicates; outside a
//    read it names the digest of every signature and nothing else;
//  - a signer's certificate is carried once however many of its signatures
//    there are (same serial number and issuer), and stays the caller's;
//  - a signature verifies only over content: the message's, or the content
//    given to Verify; there is no verification of a detached signature
//    without its content;
//  - content from a stream is never held whole: it is hashed in pieces of
//    65,536 bytes and copied into the output in pieces of 64,512 bytes, and
//    a message read from a stream keeps only the position and length of its
//    content.
// Streams handed in are never owned; a message made from a stream, or read
// from one, refers to it until its content is set or read again.
#pragma once

#include <cstdint>
#include <memory>

#include "base/rtl_classes.h"
#include "base/rtl_stream.h"
#include "base/rtl_types.h"
#include "pki/cms/kq_cms_content_info.h"
#include "pki/cms/kq_cms_data.h"
#include "pki/cms/kq_cms_signer_info.h"

namespace tavrin {

class TKqASN1Compiler;
class TKqCertificate;

class TKqCMSSignedData : public TKqCMSData {
 public:
  TAVRIN_CLASS(TKqCMSSignedData, TKqCMSData)

  // An empty message of id-data content, locked.
  TKqCMSSignedData();
  ~TKqCMSSignedData() override;

  // Locks or unlocks ContentInfo.
  void SetReadOnly(bool Value) noexcept;

  // A copy of Info (type, bytes, stream range); the signatures are deleted.
  // Null: EKqError 2.
  void SetContentInfo(const TKqCMSContentInfo* Info);
  // id-data content: the bytes, or Stream from its position to its end (the
  // stream must stay alive and unchanged until the message is written); the
  // signatures are deleted. A null stream: EKqError 2.
  void SetContent(const TBytes& Bytes);
  void SetContent(TStream* Stream);

  // Signs the content for one more signer: a signature made from a copy of
  // SignerInfo, which is not changed. With an EC key the default
  // rsaEncryption becomes ECDSA with the signer's digest. The signer's
  // certificate joins Certificates unless one of the same serial number and
  // issuer is there. Null signer info or certificate: EKqError 2; another
  // certificate of the same item name: 173; the signing errors (178, 247,
  // 255, ...). A failure leaves the message unchanged.
  void AddSignature(const TKqCMSSignerInfo* SignerInfo);
  // The first signature whose Sid names Certificate. Null: EKqError 2;
  // none: 256.
  TKqCMSSignature* FindSignature(TKqCertificate* Certificate) const;

  // Verifies the signature Certificate names with Certificate's public key,
  // whatever certificate the reader found for it (the certificate itself,
  // its validity and chain, is not examined). The content is the message's
  // own, or the bytes given, or Count bytes of Stream from Position (read in
  // pieces, never held whole). No content: EKqError 247; a message digest
  // that differs from the content's: 259; a bad signature: 257; null
  // certificate or stream, or a negative position or count: 2.
  void Verify(TKqCertificate* Certificate);
  void Verify(TKqCertificate* Certificate, const TBytes& Content);
  void Verify(TKqCertificate* Certificate, TStream* Stream, int64_t Position, int64_t Count);

  // Reads a DER message. Empty bytes or a null stream: EKqError 2; DER that
  // is not signed data: 167 (the message unchanged), or 261 when it is a
  // message of another content type; a carried certificate that is not
  // X.509: 246. From a stream, the content stays a range of the stream.
  void Decode(const TBytes& Bytes);
  void Decode(TStream* Stream);

  // Writes the message in TransferEncoding, with the content or detached
  // (without "eContent"). Null stream: EKqError 2; no signature: 254.
  void SaveToStream(TStream* Stream, bool IncludeContent);
  TBytes EncodeToBytes(bool IncludeContent);

  const TKqCMSContentInfo& GetContentInfo() const noexcept { return *ContentInfo; }
  const TStringList& GetDigestAlgorithms() const noexcept { return *DigestAlgorithms; }
  TKqCMSSignatures& GetSignatures() const noexcept { return *Signatures; }

 protected:
  const char* SMIMEType() const override { return "signed-data"; }

 private:
  // The digest OIDs of the signatures, in text order, once each.
  void RebuildDigestAlgorithms();
  // Hands the content to a signature: the bytes, or the stream range.
  void GiveContent(TKqCMSSignature& Signature) const;
  // The signature Certificate names, given Certificate to verify with.
  TKqCMSSignature& SignatureToVerify(TKqCertificate* Certificate);
  void ReadMessage(TKqASN1Compiler& Compiler, bool FromStream);
  // Deletes the signatures and the digest algorithms that described them.
  void DropSignatures();

  std::unique_ptr<TKqCMSContentInfo> ContentInfo = std::make_unique<TKqCMSContentInfo>();
  std::unique_ptr<TStringList> DigestAlgorithms = std::make_unique<TStringList>();
  std::unique_ptr<TKqCMSSignatures> Signatures = std::make_unique<TKqCMSSignatures>();
};

}  // namespace tavrin
