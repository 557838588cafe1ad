// TKqCMSData: what the two message containers (signed and enveloped data)
// share: the transfer form a message is written in (PEM, a bare Base64 body
// for S/MIME, or DER), the certificates carried in the message, and the
// codec between a message's DER and its transfer form, on byte arrays and on
// streams. TKqCMSStreamedOutput writes a message whose content octets are
// produced separately (a large stream, or content encrypted while written)
// in bounded memory: the DER is built with a gap where the content belongs
// and the content passes through the encoder between the two halves.
// The containers also share the parse that tells a message of another
// content type from DER that is no message, and the guard that unlocks a
// message for its own changes.
// Invariants:
//  - the Base64 body is lines of exactly 64 characters (48 input bytes),
//    the last one shorter, every line ending in one LF;
//  - the certificates a message reader adds are owned by the message and
//    freed by ClearCertificates; a certificate a caller adds stays the
//    caller's and is only taken out of the list. Which is which is recorded
//    when it is added, never guessed from its item name;
//  - the streamed encoder holds at most WorkBufferSize bytes of output and
//    carries at most 47 input bytes between pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/kq_errors.h"
#include "base/rtl_classes.h"
#include "base/rtl_stream.h"
#include "base/rtl_types.h"
#include "pki/asn1/asn1_templates.h"
#include "pki/cms/kq_cms_types.h"
#include "pki/storage/kq_storage_lists.h"

namespace tavrin {

class TKqASN1Compiler;
class TKqCertificate;
class TKqLexemInfo;

class TKqCMSData : public TObject {
 public:
  TAVRIN_CLASS(TKqCMSData, TObject)

  // The line buffer of the streamed encoder, and the collected length at
  // which it is written out (after 1,344 lines of 65 bytes).
  static constexpr size_t WorkBufferSize = 87424;
  static constexpr size_t FlushLength = 87359;
  // Input bytes of one full line, and characters of one full line.
  static constexpr size_t LineInput = 48;
  static constexpr size_t LineChars = 64;
  // The piece in which containers feed content: 1,344 lines, so no
  // leftover arises inside the content.
  static constexpr size_t ContentPieceSize = 64512;
  // The shortest input the decoders take.
  static constexpr size_t MinimumInput = 41;
  // Lines the stream decoder reads in one block.
  static constexpr size_t DecodeBlockLines = 1024;
  // The item name prefix of the certificates a message reader creates,
  // followed by the list's count after the add.
  static constexpr const char* ReaderCertificatePrefix = "{06B4B47A-52E8-4D33-9D8B-9B6D1ECE64BB}";

  TKqCMSData();
  TKqCMSData(const TKqCMSData&) = delete;
  TKqCMSData& operator=(const TKqCMSData&) = delete;
  // ClearCertificates, then the list is freed.
  ~TKqCMSData() override;

  TKqCMSEncoding TransferEncoding = ceDER;

  TKqCertificateList* GetCertificates() const noexcept { return certificates_.get(); }
  // A certificate found in a message: the message owns it. It is named with
  // the reader prefix and the list's count after the add.
  TKqCertificate* AddReaderCertificate(std::unique_ptr<TKqCertificate> Certificate);
  // A caller's certificate, which keeps its name. A detached certificate
  // stays the caller's (it must outlive its time in the list, or leave it
  // by being freed); one held by another list is represented by an equal
  // copy that the message owns. Null gives EKqError 2.
  TKqCertificate* AddCertificate(TKqCertificate* Certificate);
  // Last to first: each certificate leaves the list; those the message owns
  // are freed, a caller's stays alive.
  void ClearCertificates();
  // Reads the "Certificates" array of a message tree: every item's
  // "CertificateDesc" must hold the "Certificate" alternative (EKqError 246); each becomes a reader
  // certificate loaded from its DER (EKqError 210 for DER that is no
  // certificate).
  void ReadCertificates(TKqLexemInfo& Certificates);
  // Fills such an array with the DER of every certificate, in list order.
  void WriteCertificates(TKqLexemInfo& Certificates) const;

  // The PEM header and footer lines for cePEM; for ceSMIME the MIME header
  // block (MIME-Version, Content-Disposition, Content-Type
  // application/pkcs7-mime with the message's smime-type, Content-Transfer-
  // Encoding base64, each ending in LF) and its empty line, and no footer,
  // so that what is written reads back; empty for ceDER.
  TBytes GetHeader() const;
  TBytes GetFooter() const;
  void WriteHeader(TStream* Stream) const;
  void WriteFooter(TStream* Stream) const;

  // The transfer form of Data[Offset, Offset + Count) without header and
  // footer; ceDER gives Data itself, the whole array. A range outside Data
  // gives EKqError 2.
  TBytes EncodeBytes(const TBytes& Data, size_t Offset, size_t Count) const;
  // Writes the transfer form of one piece of output to Stream. Not the last
  // piece: the 0 to 47 bytes at its end that make no full line are left
  // unencoded and their count returned; the caller passes them again in
  // front of its next piece. The last piece is encoded whole (0 returned).
  // ceDER writes the piece unchanged.
  size_t EncodeStreamBlock(const uint8_t* Buffer, size_t Offset, size_t Count, TStream* Stream, bool IsLast);

  // The DER of a message in any of the three forms, and the form detected.
  // DER input is returned as it is. Empty input: EKqError 2; fewer than 41
  // bytes, a PEM header without a line break, no empty line after the
  // S/MIME headers, a missing or wrong PEM footer: 167.
  static TBytes DecodeBytes(const TBytes& Data, TKqCMSEncoding& Encoding);
  static TBytes DecodeBytes(const TBytes& Data) {
    TKqCMSEncoding ignored;
    return DecodeBytes(Data, ignored);
  }
  // The same from Source's position: the decoded DER is written to Target
  // in blocks of 1,024 lines. For DER input Source is put back where it was
  // and nothing is written. Null or identical streams: EKqError 2.
  static TKqCMSEncoding DecodeStream(TStream* Source, TStream* Target);

 protected:
  // Parses a DER message with Template, from Bytes or from Stream's
  // position. Empty bytes or a null stream raise EKqError 2; input that
  // does not fit Template raises NotThisType when it is a ContentInfo of a
  // content type other than ContentType, else EKqError 167.
  static void ParseMessage(TKqASN1Compiler& Compiler, TKqASN1Description Template, const TBytes& Bytes,
                           const char* ContentType, TKqErrorCode NotThisType);
  static void ParseMessage(TKqASN1Compiler& Compiler, TKqASN1Description Template, TStream* Stream,
                           const char* ContentType, TKqErrorCode NotThisType);

  // The smime-type parameter of the message's S/MIME headers; none here.
  virtual const char* SMIMEType() const { return nullptr; }

 private:
  std::string SMIMEHeaders() const;

  std::unique_ptr<TKqCertificateList> certificates_;
  // The certificates of the list the message owns.
  std::vector<const TKqCertificate*> owned_;
  TBytes workBuffer_;
};

// Unlocks a message (any class with GetContentInfo and SetReadOnly) for the
// container's own changes and locks it again, as it was, on every path.
template <class TMessage>
class TKqCMSUnlocked {
 public:
  explicit TKqCMSUnlocked(TMessage& Message) noexcept
      : message_(Message), wasLocked_(Message.GetContentInfo().GetReadOnly()) {
    message_.SetReadOnly(false);
  }
  ~TKqCMSUnlocked() { message_.SetReadOnly(wasLocked_); }
  TKqCMSUnlocked(const TKqCMSUnlocked&) = delete;
  TKqCMSUnlocked& operator=(const TKqCMSUnlocked&) = delete;

 private:
  TMessage& message_;
  bool wasLocked_;
};

// Writes one message whose content octets come separately. DER is the
// message built with its content element declared at its final length but
// without octets; ContentOffset is that element's offset in DER (where its
// octets belong). The constructor writes the header and the DER before the
// content; Write passes content octets, in pieces of any size; Finish
// writes the rest of the DER and the footer. The result is the transfer
// form of the whole message. Finish overwrites up to 47 already-encoded
// bytes just before ContentOffset in DER (the last partial line of the
// content is encoded together with the DER that follows it), so DER is the
// caller's buffer but no longer the message afterwards.
class TKqCMSStreamedOutput {
 public:
  // ContentOffset beyond DER gives EKqError 2.
  TKqCMSStreamedOutput(TKqCMSData& Data, TStream* Target, TBytes& DER, size_t ContentOffset);

  void Write(const uint8_t* Piece, size_t Count);
  void Write(const TBytes& Piece) { Write(Piece.data(), Piece.size()); }
  // Leftover content bytes that do not fit in front of the content offset
  // give EKqError 1.
  void Finish();

 private:
  // Appends bytes to the carried partial line; encodes it when it is full.
  size_t FillCarry(const uint8_t* Piece, size_t Count);

  TKqCMSData& data_;
  TStream* target_;
  TBytes& der_;
  size_t offset_;
  uint8_t carry_[TKqCMSData::LineInput];
  size_t carryLength_ = 0;
  bool finished_ = false;
};

}  // namespace tavrin
