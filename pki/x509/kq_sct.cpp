// Signed certificate timestamps and their list parser (see kq_sct.h).
#include "pki/x509/kq_sct.h"

#include <vector>

#include "base/byte_conv.h"
#include "base/cr_functions.h"
#include "base/cr_functions_time.h"
#include "base/rtl_sysutils.h"
#include "crypto/cipher_factory.h"

namespace tavrin {

namespace {

// Fixed part of a version 1 timestamp (RFC 6962 3.2): version (1), log id
// (32), milliseconds (8), extensions length (2), then after the extensions
// hash (1), signature kind (1) and signature length (2).
constexpr size_t kLogIdAt = 1;
constexpr size_t kLogIdLength = 32;
constexpr size_t kTimeAt = 33;
constexpr size_t kExtensionsLengthAt = 41;
constexpr size_t kFixedLength = 47;

[[noreturn]] void RaiseWrongList() { throw EKqError(seWrongExtensionData); }

uint16_t ReadUInt16(const TBytes& Bytes, size_t At) { return LoadBE<uint16_t>(Bytes.data() + At); }

TKqHashAlgorithm HashFromCode(uint8_t Code) {
  switch (Code) {
    case 1: return haMD5;
    case 2: return haSHA1;
    case 3: return haSHA2_224;
    case 4: return haSHA2_256;
    case 5: return haSHA2_384;
    case 6: return haSHA2_512;
    default: return haNone;
  }
}

TKqAsymmetricAlgorithm SignatureFromCode(uint8_t Code) {
  switch (Code) {
    case 2: return aaDSA;
    case 3: return aaEC;
    default: return aaRSA;
  }
}

// Milliseconds since 1970-01-01 00:00 UTC as a local date-time, with the
// zone's offset at that instant.
TDateTime LocalTimeOfMilliseconds(uint64_t Milliseconds) {
  const TDateTime utc = EncodeDate(1970, 1, 1) + static_cast<double>(Milliseconds) / MSecsPerDay;
  return utc + static_cast<double>(GetUtcOffsetMinutes(utc, TDateTimeKind::Utc)) / MinsPerDay;
}

// The timestamp at offset At of List. Its fields are checked against the
// end of the whole list, not of the entry that holds it.
std::unique_ptr<TKqSignedCertificateTimestamp> ReadTimestamp(const TBytes& List, size_t At) {
  const size_t n = List.size();
  auto t = std::make_unique<TKqSignedCertificateTimestamp>();
  t->Version = List[At];
  if (t->Version != 0) return t;
  if (n < At + kFixedLength) RaiseWrongList();
  const auto logId = List.begin() + static_cast<std::ptrdiff_t>(At + kLogIdAt);
  t->LogID.assign(logId, logId + kLogIdLength);
  t->Timestamp = LocalTimeOfMilliseconds(LoadBE<uint64_t>(List.data() + At + kTimeAt));
  const size_t e = ReadUInt16(List, At + kExtensionsLengthAt);
  // The extensions are skipped; the four bytes after them must be there
  // before they are read.
  if (n < At + kFixedLength + e) RaiseWrongList();
  const size_t after = At + kExtensionsLengthAt + 2 + e;
  t->HashAlgorithm = HashFromCode(List[after]);
  t->SignatureAlgorithm = SignatureFromCode(List[after + 1]);
  const size_t g = ReadUInt16(List, after + 2);
  if (g == 0 || n < after + 4 + g) RaiseWrongList();
  const auto signature = List.begin() + static_cast<std::ptrdiff_t>(after + 4);
  t->Signature.assign(signature, signature + static_cast<std::ptrdiff_t>(g));
  return t;
}

}  // namespace

// ---------------------------------------------------------------------------
// TKqSignedCertificateTimestamp

std::unique_ptr<TKqPersistent> TKqSignedCertificateTimestamp::Clone() const {
  auto copy = std::make_unique<TKqSignedCertificateTimestamp>();
  copy->Assign(this);
  return copy;
}

void TKqSignedCertificateTimestamp::Assign(const TKqPersistent* Source) {
  if (!Source || !Source->InheritsFrom(TKqSignedCertificateTimestamp::StaticClassInfo()))
    RaiseAssignError(this, Source);
  if (Source == this) return;
  const auto* src = static_cast<const TKqSignedCertificateTimestamp*>(Source);
  Version = src->Version;
  LogID = src->LogID;
  Timestamp = src->Timestamp;
  HashAlgorithm = src->HashAlgorithm;
  SignatureAlgorithm = src->SignatureAlgorithm;
  Signature = src->Signature;
}

std::string TKqSignedCertificateTimestamp::ToString() const {
  const std::string lineBreak = KqExtensionLineBreak;
  return "v" + std::to_string(Version + 1) + lineBreak + BytesToHex(LogID) + lineBreak + DateTimeToStr(Timestamp) +
         lineBreak + CipherFactory::HashAlgorithmToName(HashAlgorithm) + lineBreak +
         CipherFactory::AsymmetricAlgorithmToName(SignatureAlgorithm) + lineBreak + BytesToHex(Signature) +
         lineBreak;
}

// ---------------------------------------------------------------------------
// TKqSignedCertificateTimestampList

void TKqSignedCertificateTimestampList::ReadFromBytes(const TBytes& List) {
  const size_t n = List.size();
  if (n < 2) RaiseWrongList();
  const size_t total = ReadUInt16(List, 0);
  if (total < 2 || total + 2 != n) RaiseWrongList();
  std::vector<std::unique_ptr<TKqSignedCertificateTimestamp>> read;
  // A single byte left after the last entry ends the list without error.
  size_t at = 2;
  while (at + 1 < n) {
    const size_t size = ReadUInt16(List, at);
    at += 2;
    if (size < 1 || at + size > n) RaiseWrongList();
    read.push_back(ReadTimestamp(List, at));
    at += size;
  }
  Clear();
  for (auto& t : read) Add(std::move(t));
}

// ---------------------------------------------------------------------------
// TKqCertSignedCertificateTimestampListExtension

TKqCertSignedCertificateTimestampListExtension::TKqCertSignedCertificateTimestampListExtension(
    const std::string& OIdText, bool Critical, const TBytes& Value)
    : TKqCertificateExtension(OIdText, Critical, Value) {
  Decode(GetValue());
}

void TKqCertSignedCertificateTimestampListExtension::Decode(const TBytes& Value) {
  DecodeWith(asn1_SIGNED_CERTIFICATE_TIMESTAMP_LIST_DESC, Value,
             [&](TKqASN1Compiler& c) { Timestamps->ReadFromBytes(c.GetRoot()->GetAsBytes()); });
}

std::string TKqCertSignedCertificateTimestampListExtension::ToString() const {
  std::string out;
  for (int i = 0; i < Timestamps->GetCount(); ++i) out += Timestamps->GetTimestamp(i)->ToString() + KqExtensionLineBreak;
  return out;
}

}  // namespace tavrin
