// The message base: certificate ownership, the transfer-form codec on byte
// arrays and streams, and the streamed message output.
//
// Decoding takes the body's full lines at a fixed stride (64 characters and
// the line break detected after the header) while a full line, its break
// and the footer still fit before the end; the last line runs to the next
// line break. Both decoders share that walk: the array form over the whole
// input, the stream form over blocks of 1,024 lines read in one piece each.
#include "pki/cms/kq_cms_data.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/kq_errors.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/asn1/asn1_lexems.h"
#include "pki/x509/kq_certificate.h"

namespace tavrin {

namespace {

constexpr std::string_view kPEMHeader = "-----BEGIN CMS-----";
constexpr std::string_view kPEMFooter = "-----END CMS-----";
constexpr std::string_view kMIMEStart = "MIME-Version";
constexpr uint8_t kCR = 0x0D;
constexpr uint8_t kLF = 0x0A;

bool IsLineBreak(uint8_t C) noexcept { return C == kCR || C == kLF; }

std::string_view AsText(const uint8_t* P, size_t N) noexcept { return {reinterpret_cast<const char*>(P), N}; }

// The form of a message from its first bytes (at least 19).
TKqCMSEncoding Detect(const uint8_t* Head) noexcept {
  if (SameTextAscii(AsText(Head, kPEMHeader.size()), kPEMHeader)) return cePEM;
  if (SameTextAscii(AsText(Head, kMIMEStart.size()), kMIMEStart)) return ceSMIME;
  return ceDER;
}

// The line break after the PEM header: CR LF, CR or LF; anything else is
// not PEM.
size_t PEMLineBreak(const uint8_t* AfterHeader) {
  if (AfterHeader[0] == kCR && AfterHeader[1] == kLF) return 2;
  if (IsLineBreak(AfterHeader[0])) return 1;
  throw EKqError(seWrongDataFormat);
}

// The layout of a text body once its start is known.
struct TBodyLayout {
  TKqCMSEncoding Encoding;
  size_t LineBreak;  // bytes of one line break
  // Bytes that must still follow a full line: the PEM footer and its break,
  // or one byte for S/MIME.
  size_t FooterRoom() const noexcept { return Encoding == cePEM ? kPEMFooter.size() + LineBreak : 1; }
  size_t Stride() const noexcept { return TKqCMSData::LineChars + LineBreak; }
  // The full lines of a body of Remaining bytes.
  size_t FullLines(size_t Remaining) const noexcept {
    return Remaining >= FooterRoom() ? (Remaining - FooterRoom()) / Stride() : 0;
  }
};

// Base64 decoding carried from line to line: the alphabet characters of an
// open group of four wait for the next line; the first "=" ends the data
// and every line after it is ignored.
class TBodyDecoder {
 public:
  // Appends what Line decodes to Out. Last flushes an open group.
  void Line(const uint8_t* Text, size_t Count, TBytes& Out, bool Last) {
    if (finished_) return;
    // The carry (at most 3) and one line: full lines are 64 characters and
    // the last line is shorter than a stride and the footer.
    uint8_t joined[3 + 2 * TKqCMSData::LineChars + 32];
    if (carryLength_ + Count > sizeof joined) throw EKqError(seInternalError);
    std::memcpy(joined, carry_, carryLength_);
    if (Count) std::memcpy(joined + carryLength_, Text, Count);
    const size_t length = carryLength_ + Count;
    const size_t before = Out.size();
    Out.resize(before + length * 3 / 4 + 3);
    size_t decoded = 0, leftover = 0;
    finished_ = Last;
    TBase64::DecodeBlock(joined, 0, length, Out.data(), before, decoded, leftover, finished_);
    Out.resize(before + decoded);
    carryLength_ = 0;
    if (finished_) return;
    for (size_t i = length - leftover; i < length; ++i)
      if (TBase64::IsAlphabet(joined[i])) carry_[carryLength_++] = joined[i];
  }

 private:
  uint8_t carry_[3];
  size_t carryLength_ = 0;
  bool finished_ = false;
};

// Decodes Lines full lines at the layout's stride.
void DecodeFullLines(const TBodyLayout& Layout, const uint8_t* Body, size_t Lines, TBodyDecoder& Decoder,
                     TBytes& Out) {
  for (size_t i = 0; i < Lines; ++i) Decoder.Line(Body + i * Layout.Stride(), TKqCMSData::LineChars, Out, false);
}

// The bytes after the full lines: the last line, then for PEM its line
// break(s) and the footer line.
void DecodeTail(const TBodyLayout& Layout, const uint8_t* Tail, size_t Count, TBodyDecoder& Decoder, TBytes& Out) {
  size_t lineEnd = 0;
  // A body whose data fills its last line exactly has no short line: what
  // follows the full lines is the footer itself ("-" is no Base64
  // character), which must not be decoded as data.
  const bool footerNext = Layout.Encoding == cePEM && Count > 0 && Tail[0] == '-';
  if (!footerNext)
    while (lineEnd < Count && !IsLineBreak(Tail[lineEnd])) ++lineEnd;
  Decoder.Line(Tail, lineEnd, Out, true);
  if (Layout.Encoding != cePEM) return;
  size_t at = lineEnd;
  while (at < Count && IsLineBreak(Tail[at])) ++at;
  size_t footerEnd = at;
  while (footerEnd < Count && !IsLineBreak(Tail[footerEnd])) ++footerEnd;
  if (!SameTextAscii(AsText(Tail + at, footerEnd - at), kPEMFooter)) throw EKqError(seWrongDataFormat);
}

// The index just behind the first LF LF pair in Data[From, Count), or 0.
size_t FindEmptyLine(const uint8_t* Data, size_t From, size_t Count) noexcept {
  for (size_t i = From; i + 1 < Count; ++i)
    if (Data[i] == kLF && Data[i + 1] == kLF) return i + 2;
  return 0;
}

void WriteText(TStream* Stream, std::string_view Text) {
  if (!Stream) throw EKqError(seInvalidInputArgs);
  Stream->WriteBuffer(Text.data(), static_cast<int64_t>(Text.size()));
}

TBytes Lines(std::string_view Text) {
  TBytes out(Text.begin(), Text.end());
  out.push_back(kLF);
  return out;
}

// Appends the lines of Data[Offset, Offset + Count) to Out at OutAt; the
// caller has made room. Returns the bytes written.
size_t EncodeLines(const uint8_t* Data, size_t Offset, size_t Count, uint8_t* Out) {
  size_t at = 0;
  while (Count > 0) {
    const size_t take = std::min(Count, TKqCMSData::LineInput);
    size_t written = 0;
    TBase64::EncodeBlock(Data, Offset, take, Out, at, written);
    at += written;
    Out[at++] = kLF;
    Offset += take;
    Count -= take;
  }
  return at;
}

// The outer ContentInfo of any message: what a message that does not fit
// its container's template is, when it is a message at all.
TKqASN1TemplateSlot gAnyContentInfo("SEQ {\"ContentType\" OID, \"Content\" OPTIONAL ANY}");

// After a failed parse: NotThisType for a message of another content type,
// else 167. Parse runs the content-info template over the same input.
template <class TParse>
[[noreturn]] void RaiseNotThisMessage(TParse&& Parse, const char* ContentType, TKqErrorCode NotThisType) {
  TKqASN1Compiler c;
  if (Parse(c) && c.GetRoot()->FindLexem("ContentType")->GetAsOID() != ContentType) throw EKqError(NotThisType);
  throw EKqError(seWrongDataFormat);
}

size_t EncodedLinesLength(size_t Count) noexcept {
  return TBase64::EncodedLength(Count) + (Count + TKqCMSData::LineInput - 1) / TKqCMSData::LineInput;
}

}  // namespace

TKqCMSData::TKqCMSData() : certificates_(std::make_unique<TKqCertificateList>(nullptr)), workBuffer_(WorkBufferSize) {}

TKqCMSData::~TKqCMSData() { ClearCertificates(); }

TKqCertificate* TKqCMSData::AddReaderCertificate(std::unique_ptr<TKqCertificate> Certificate) {
  if (!Certificate) throw EKqError(seInvalidInputArgs);
  TKqCertificate* raw = Certificate.get();
  owned_.reserve(owned_.size() + 1);
  raw->SetItemName(ReaderCertificatePrefix + std::to_string(certificates_->GetCount() + 1));
  certificates_->Add(std::unique_ptr<TKqStorageItem>(std::move(Certificate)), false);
  owned_.push_back(raw);
  return raw;
}

TKqCertificate* TKqCMSData::AddCertificate(TKqCertificate* Certificate) {
  if (!Certificate) throw EKqError(seInvalidInputArgs);
  // A pointer recorded for a certificate freed meanwhile must not make a
  // caller's certificate at the same address look like the message's.
  std::erase(owned_, Certificate);
  if (Certificate->OwnerList()) {
    std::unique_ptr<TKqStorageItem> copy = Certificate->Clone();
    auto* raw = static_cast<TKqCertificate*>(copy.get());
    owned_.reserve(owned_.size() + 1);
    certificates_->Add(std::move(copy), false);
    owned_.push_back(raw);
    return raw;
  }
  // The list takes the pointer for a while; ClearCertificates gives it up
  // again without freeing it. If the add fails the caller still owns it.
  std::unique_ptr<TKqStorageItem> held(Certificate);
  try {
    certificates_->Add(std::move(held), false);
  } catch (...) {
    (void)held.release();
    throw;
  }
  return Certificate;
}

void TKqCMSData::ClearCertificates() {
  for (int i = certificates_->GetCount() - 1; i >= 0; --i) {
    auto* certificate = static_cast<TKqCertificate*>(certificates_->GetItem(i));
    std::unique_ptr<TKqStorageItem> removed = certificates_->Remove(certificate);
    auto mine = std::find(owned_.begin(), owned_.end(), certificate);
    if (mine != owned_.end()) {
      owned_.erase(mine);
    } else {
      (void)removed.release();  // the caller's
    }
  }
  owned_.clear();
}

void TKqCMSData::ReadCertificates(TKqLexemInfo& Certificates) {
  for (int i = 0; i < Certificates.GetItemCount(); ++i) {
    TKqLexemInfo* alternative = Certificates.GetItem(i)->FindLexem("CertificateDesc")->GetActualLexem();
    if (!SameTextAscii(alternative->Name, "Certificate")) throw EKqError(seUnknownCertFormat);
    // Loaded before it joins the list: a list takes only certificates that
    // are Ready.
    auto certificate = std::make_unique<TKqCertificate>();
    certificate->SetRawData(nullptr, TKqCertificateContextRelease(), alternative->GetEncodedData());
    AddReaderCertificate(std::move(certificate));
  }
}

void TKqCMSData::WriteCertificates(TKqLexemInfo& Certificates) const {
  const int count = certificates_->GetCount();
  Certificates.SetItemCount(count);
  for (int i = 0; i < count; ++i)
    Certificates.GetItem(i)->SetEncodedData(static_cast<TKqCertificate*>(certificates_->GetItem(i))->GetRawData());
}

// The S/MIME headers of an application/pkcs7-mime entity (RFC 8551 3.2)
// and the empty line that ends them: what the reader looks for, and what
// mail readers and openssl smime take.
std::string TKqCMSData::SMIMEHeaders() const {
  const char* type = SMIMEType();
  std::string text = "MIME-Version: 1.0\nContent-Disposition: attachment; filename=\"smime.p7m\"\n"
                     "Content-Type: application/pkcs7-mime; ";
  if (type) text += std::string("smime-type=") + type + "; ";
  text += "name=\"smime.p7m\"\nContent-Transfer-Encoding: base64\n\n";
  return text;
}

TBytes TKqCMSData::GetHeader() const {
  if (TransferEncoding == cePEM) return Lines(kPEMHeader);
  if (TransferEncoding == ceSMIME) {
    const std::string text = SMIMEHeaders();
    return TBytes(text.begin(), text.end());
  }
  return TBytes();
}

TBytes TKqCMSData::GetFooter() const { return TransferEncoding == cePEM ? Lines(kPEMFooter) : TBytes(); }

void TKqCMSData::WriteHeader(TStream* Stream) const {
  if (TransferEncoding == ceSMIME) WriteText(Stream, SMIMEHeaders());
  if (TransferEncoding != cePEM) return;
  WriteText(Stream, kPEMHeader);
  WriteText(Stream, "\n");
}

void TKqCMSData::WriteFooter(TStream* Stream) const {
  if (TransferEncoding != cePEM) return;
  WriteText(Stream, kPEMFooter);
  WriteText(Stream, "\n");
}

TBytes TKqCMSData::EncodeBytes(const TBytes& Data, size_t Offset, size_t Count) const {
  if (Offset > Data.size() || Count > Data.size() - Offset) throw EKqError(seInvalidInputArgs);
  if (TransferEncoding == ceDER) return Data;
  TBytes out(EncodedLinesLength(Count));
  const size_t written = EncodeLines(Data.data(), Offset, Count, out.data());
  out.resize(written);
  return out;
}

size_t TKqCMSData::EncodeStreamBlock(const uint8_t* Buffer, size_t Offset, size_t Count, TStream* Stream,
                                     bool IsLast) {
  if (!Stream || (Count > 0 && !Buffer)) throw EKqError(seInvalidInputArgs);
  if (TransferEncoding == ceDER) {
    if (Count) Stream->WriteBuffer(Buffer + Offset, static_cast<int64_t>(Count));
    return 0;
  }
  size_t collected = 0;
  while (Count >= LineInput) {
    collected += EncodeLines(Buffer, Offset, LineInput, workBuffer_.data() + collected);
    Offset += LineInput;
    Count -= LineInput;
    if (collected >= FlushLength) {
      Stream->WriteBuffer(workBuffer_.data(), static_cast<int64_t>(collected));
      collected = 0;
    }
  }
  if (collected) Stream->WriteBuffer(workBuffer_.data(), static_cast<int64_t>(collected));
  if (!IsLast) return Count;
  if (Count) {
    const size_t written = EncodeLines(Buffer, Offset, Count, workBuffer_.data());
    Stream->WriteBuffer(workBuffer_.data(), static_cast<int64_t>(written));
  }
  return 0;
}

TBytes TKqCMSData::DecodeBytes(const TBytes& Data, TKqCMSEncoding& Encoding) {
  if (Data.empty()) throw EKqError(seInvalidInputArgs);
  if (Data.size() < MinimumInput) throw EKqError(seWrongDataFormat);
  const uint8_t* p = Data.data();
  Encoding = Detect(p);
  if (Encoding == ceDER) return Data;

  TBodyLayout layout{Encoding, 1};
  size_t bodyStart;
  if (Encoding == cePEM) {
    layout.LineBreak = PEMLineBreak(p + kPEMHeader.size());
    bodyStart = kPEMHeader.size() + layout.LineBreak;
  } else {
    bodyStart = FindEmptyLine(p, kMIMEStart.size(), Data.size());
    if (bodyStart == 0 || bodyStart >= Data.size()) throw EKqError(seWrongDataFormat);
  }
  const size_t remaining = Data.size() - bodyStart;
  const size_t lines = layout.FullLines(remaining);
  TBytes out;
  out.reserve(remaining * 3 / 4 + 3);
  TBodyDecoder decoder;
  DecodeFullLines(layout, p + bodyStart, lines, decoder, out);
  const size_t tail = bodyStart + lines * layout.Stride();
  DecodeTail(layout, p + tail, Data.size() - tail, decoder, out);
  return out;
}

TKqCMSEncoding TKqCMSData::DecodeStream(TStream* Source, TStream* Target) {
  if (!Source || !Target || Source == Target) throw EKqError(seInvalidInputArgs);
  const int64_t start = Source->GetPosition();
  const int64_t size = Source->GetSize();
  if (size - start < static_cast<int64_t>(MinimumInput)) throw EKqError(seWrongDataFormat);

  uint8_t head[21];
  Source->ReadBuffer(head, sizeof head);
  const TKqCMSEncoding encoding = Detect(head);
  if (encoding == ceDER) {
    Source->SetPosition(start);
    return ceDER;
  }
  TBodyLayout layout{encoding, 1};
  int64_t bodyStart;
  if (encoding == cePEM) {
    layout.LineBreak = PEMLineBreak(head + kPEMHeader.size());
    bodyStart = start + static_cast<int64_t>(kPEMHeader.size() + layout.LineBreak);
  } else {
    // The empty line may lie anywhere in the header block: search it in
    // chunks, one byte of the previous chunk kept for a pair across them.
    bodyStart = 0;
    uint8_t chunk[4096];
    int64_t chunkStart = start + static_cast<int64_t>(kMIMEStart.size());
    for (;;) {
      Source->SetPosition(chunkStart);
      const int64_t n = Source->Read(chunk, sizeof chunk);
      if (n <= 1) break;
      const size_t found = FindEmptyLine(chunk, 0, static_cast<size_t>(n));
      if (found) {
        bodyStart = chunkStart + static_cast<int64_t>(found);
        break;
      }
      chunkStart += n - 1;
    }
    if (bodyStart == 0 || bodyStart >= size) throw EKqError(seWrongDataFormat);
  }
  Source->SetPosition(bodyStart);

  const size_t remaining = static_cast<size_t>(size - bodyStart);
  size_t lines = layout.FullLines(remaining);
  TBodyDecoder decoder;
  TBytes block;
  TBytes out;
  out.reserve(DecodeBlockLines * LineInput + 3);
  while (lines > 0) {
    const size_t take = std::min(lines, DecodeBlockLines);
    block.resize(take * layout.Stride());
    Source->ReadBuffer(block.data(), static_cast<int64_t>(block.size()));
    out.clear();
    DecodeFullLines(layout, block.data(), take, decoder, out);
    if (!out.empty()) Target->WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
    lines -= take;
  }
  // What is left is shorter than a stride and the footer.
  block.resize(static_cast<size_t>(size - Source->GetPosition()));
  Source->ReadBuffer(block.data(), static_cast<int64_t>(block.size()));
  out.clear();
  DecodeTail(layout, block.data(), block.size(), decoder, out);
  if (!out.empty()) Target->WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
  return encoding;
}

void TKqCMSData::ParseMessage(TKqASN1Compiler& Compiler, TKqASN1Description Template, const TBytes& Bytes,
                              const char* ContentType, TKqErrorCode NotThisType) {
  if (Bytes.empty()) throw EKqError(seInvalidInputArgs);
  if (Compiler.Parse(Template, Bytes)) return;
  RaiseNotThisMessage([&](TKqASN1Compiler& Other) { return Other.Parse(gAnyContentInfo, Bytes); }, ContentType,
                      NotThisType);
}

void TKqCMSData::ParseMessage(TKqASN1Compiler& Compiler, TKqASN1Description Template, TStream* Stream,
                              const char* ContentType, TKqErrorCode NotThisType) {
  if (!Stream) throw EKqError(seInvalidInputArgs);
  const int64_t start = Stream->GetPosition();
  if (Compiler.CompileAndParse(Template, Stream)) return;
  RaiseNotThisMessage(
      [&](TKqASN1Compiler& Other) {
        Stream->SetPosition(start);
        return Other.CompileAndParse(gAnyContentInfo, Stream);
      },
      ContentType, NotThisType);
}

TKqCMSStreamedOutput::TKqCMSStreamedOutput(TKqCMSData& Data, TStream* Target, TBytes& DER, size_t ContentOffset)
    : data_(Data), target_(Target), der_(DER), offset_(ContentOffset) {
  if (!Target || ContentOffset > DER.size()) throw EKqError(seInvalidInputArgs);
  data_.WriteHeader(target_);
  const size_t left = data_.EncodeStreamBlock(der_.data(), 0, offset_, target_, false);
  if (left) std::memcpy(carry_, der_.data() + offset_ - left, left);
  carryLength_ = left;
}

size_t TKqCMSStreamedOutput::FillCarry(const uint8_t* Piece, size_t Count) {
  const size_t take = std::min(Count, TKqCMSData::LineInput - carryLength_);
  std::memcpy(carry_ + carryLength_, Piece, take);
  carryLength_ += take;
  if (carryLength_ == TKqCMSData::LineInput) {
    data_.EncodeStreamBlock(carry_, 0, carryLength_, target_, false);
    carryLength_ = 0;
  }
  return take;
}

void TKqCMSStreamedOutput::Write(const uint8_t* Piece, size_t Count) {
  if (finished_) throw EKqError(seInvalidInputArgs);
  if (Count == 0) return;
  if (!Piece) throw EKqError(seInvalidInputArgs);
  size_t used = carryLength_ ? FillCarry(Piece, Count) : 0;
  if (carryLength_ || used == Count) return;
  const size_t left = data_.EncodeStreamBlock(Piece, used, Count - used, target_, false);
  if (left) std::memcpy(carry_, Piece + Count - left, left);
  carryLength_ = left;
}

void TKqCMSStreamedOutput::Finish() {
  if (finished_) throw EKqError(seInvalidInputArgs);
  finished_ = true;
  const size_t t = carryLength_;
  if (t > offset_) throw EKqError(seInternalError);
  if (t) std::memcpy(der_.data() + offset_ - t, carry_, t);
  data_.EncodeStreamBlock(der_.data(), offset_ - t, der_.size() - (offset_ - t), target_, true);
  data_.WriteFooter(target_);
}

}  // namespace tavrin
