// TKqCMSContentInfo: the content of a message, or the encapsulated content
// of signed data, with its content type. The content is held either as
// bytes or as a range of a caller's stream, read again on every GetContent,
// so a large body need not be copied into memory.
// Invariants:
//  - at most one of the two forms is set: with a stream, Content is empty;
//  - the stream is never owned; its caller keeps it alive while the content
//    info refers to it;
//  - while read-only (the flag is passed on to ContentType), SetContent,
//    Assign and Clear raise EKqError 219 and the content stays as it was.
#pragma once

#include <memory>

#include "base/kq_base_utils.h"
#include "base/rtl_classes.h"
#include "base/rtl_stream.h"
#include "base/rtl_types.h"
#include "pki/x509/kq_oid.h"

namespace tavrin {

class TKqCMSContentInfo : public TObject {
 public:
  TAVRIN_CLASS(TKqCMSContentInfo, TObject)

  // Content type id-data, no content.
  TKqCMSContentInfo();
  TKqCMSContentInfo(const TKqCMSContentInfo&) = delete;
  TKqCMSContentInfo& operator=(const TKqCMSContentInfo&) = delete;

  bool GetReadOnly() const noexcept { return ReadOnly; }
  // Sets the flag of the content info and of its ContentType.
  void SetReadOnly(bool Value) noexcept;
  // EKqError 219 while read-only.
  void CheckReadOnly() const;

  // Content type id-data, no content, no stream.
  void Clear();
  // A copy of ContentType and the bytes; the stream reference is dropped.
  void SetContent(const TKqOId* ContentType, const TBytes& Bytes);
  // A copy of ContentType and the stream from its position to its end; the
  // bytes are emptied. The stream is not read here.
  void SetContent(const TKqOId* ContentType, TStream* Stream);
  // A copy of ContentType and Count bytes of Stream from Position (how a
  // message read from a stream refers to its content); the bytes are
  // emptied. A negative position or count gives EKqError 2.
  void SetContent(const TKqOId* ContentType, TStream* Stream, int64_t Position, int64_t Count);
  // The same with content type id-data.
  void SetContent(const TBytes& Bytes);
  void SetContent(TStream* Stream);
  // Content type, bytes and stream range of Source.
  void Assign(const TKqCMSContentInfo* Source);

  // The bytes, or the saved range read from the stream after positioning it
  // at the saved start (the stream's error when fewer bytes are there); the
  // stream stands behind the range afterwards.
  TBytes GetContent() const;

  const TKqOId& GetContentType() const noexcept { return *ContentType; }
  const TBytes& GetContentBytes() const noexcept { return Content; }
  const TKqStreamInfo& GetContentStream() const noexcept { return ContentStream; }

 private:
  // Stores the three parts after the checks of the public setters.
  void Store(const TKqOId& Type, TBytes Bytes, TStream* Stream, int64_t Position, int64_t Count);

  std::unique_ptr<TKqOId> ContentType = std::make_unique<TKqOId>();
  TBytes Content;
  TKqStreamInfo ContentStream;
  bool ReadOnly = false;
};

}  // namespace tavrin
