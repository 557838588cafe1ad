// Signed certificate timestamps: the promises of certificate-transparency
// logs that a certificate carries in extension 1.3.6.1.4.1.11129.2.4.2 as
// an RFC 6962 SignedCertificateTimestampList inside an OCTET STRING. One
// timestamp (TKqSignedCertificateTimestamp), their owning list, and the
// extension with the list parser.
// Invariants: every read stays inside the list's bytes, and a list that is
// malformed anywhere raises EKqError 122 and leaves the extension's list as
// it was. A timestamp of a version this parser does not know (first byte
// not 0) is kept with only its version, and its other fields stay empty.
// Timestamps are not verified here (no log keys are known); they are read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/kq_base_utils.h"
#include "base/rtl_datetime.h"
#include "pki/x509/kq_certificate_extension.h"
#include "pki/x509/kq_persistent_list.h"

namespace tavrin {

class TKqSignedCertificateTimestamp : public TKqPersistent {
 public:
  TAVRIN_CLASS(TKqSignedCertificateTimestamp, TKqPersistent)

  TKqSignedCertificateTimestamp() = default;
  TKqSignedCertificateTimestamp(const TKqSignedCertificateTimestamp&) = delete;
  TKqSignedCertificateTimestamp& operator=(const TKqSignedCertificateTimestamp&) = delete;

  std::unique_ptr<TKqPersistent> Clone() const override;
  // Every field of another timestamp; a null Source or another class
  // raises EKqError 6.
  void Assign(const TKqPersistent* Source) override;

  // "v<Version + 1>", the log id, the time, the hash and signature
  // algorithms' names and the signature, each followed by CR LF; bytes in
  // lower-case hexadecimal.
  std::string ToString() const;

  // 0 is version 1.
  uint8_t Version = 0;
  // The SHA-256 of the log's public key (32 bytes).
  TBytes LogID;
  // Local time.
  TDateTime Timestamp = 0;
  TKqHashAlgorithm HashAlgorithm = haNone;
  TKqAsymmetricAlgorithm SignatureAlgorithm = aaDSA;
  TBytes Signature;
};

class TKqSignedCertificateTimestampList : public TKqTypedPersistentList<TKqSignedCertificateTimestamp> {
 public:
  TAVRIN_CLASS(TKqSignedCertificateTimestampList, TKqPersistentObjectList)

  TKqSignedCertificateTimestamp* GetTimestamp(int Index) const { return Item(Index); }
  // A null Timestamp raises EKqError 2 and changes nothing.
  void SetTimestamp(int Index, std::unique_ptr<TKqSignedCertificateTimestamp>&& Timestamp) {
    SetTypedItem(Index, std::move(Timestamp));
  }

  // Replaces the list by the timestamps of an RFC 6962 list (the bytes
  // inside the extension's OCTET STRING). A malformed list raises
  // EKqError 122 and changes nothing.
  void ReadFromBytes(const TBytes& List);
};

class TKqCertSignedCertificateTimestampListExtension : public TKqCertificateExtension {
 public:
  TAVRIN_CLASS(TKqCertSignedCertificateTimestampListExtension, TKqCertificateExtension)
  TAVRIN_EXTENSION_CLASS(TKqCertSignedCertificateTimestampListExtension)

  TKqCertSignedCertificateTimestampListExtension(const std::string& OIdText, bool Critical, const TBytes& Value);

  // Each timestamp's text followed by one more CR LF.
  std::string ToString() const override;

  const TKqSignedCertificateTimestampList& GetTimestamps() const noexcept { return *Timestamps; }

 protected:
  void Decode(const TBytes& Value) override;

 private:
  std::unique_ptr<TKqSignedCertificateTimestampList> Timestamps =
      std::make_unique<TKqSignedCertificateTimestampList>();
};

}  // namespace tavrin
