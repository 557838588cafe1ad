// Content info (see kq_cms_content_info.h).
#include "pki/cms/kq_cms_content_info.h"

#include <algorithm>
#include <utility>

#include "base/kq_errors.h"
#include "pki/cms/kq_cms_types.h"

namespace tavrin {

TKqCMSContentInfo::TKqCMSContentInfo() { ContentType->SetValue(cmsoid::kData); }

void TKqCMSContentInfo::SetReadOnly(bool Value) noexcept {
  ReadOnly = Value;
  ContentType->SetReadOnly(Value);
}

void TKqCMSContentInfo::CheckReadOnly() const {
  if (ReadOnly) throw EKqError(seChangingReadOnlyObject);
}

void TKqCMSContentInfo::Store(const TKqOId& Type, TBytes Bytes, TStream* Stream, int64_t Position, int64_t Count) {
  // The type goes first: it is the one part that can refuse (a read-only
  // identifier), and then nothing else has changed.
  ContentType->Assign(&Type);
  Content = std::move(Bytes);
  ContentStream.SetInfo(Stream, Position, Count);
}

void TKqCMSContentInfo::Clear() {
  // The content type alone would not refuse when it is id-data already, so
  // the flag is tested here as well.
  CheckReadOnly();
  Store(TKqOId(cmsoid::kData), TBytes(), nullptr, 0, 0);
}

void TKqCMSContentInfo::SetContent(const TKqOId* ContentType, const TBytes& Bytes) {
  CheckReadOnly();
  if (!ContentType) throw EKqError(seInvalidInputArgs);
  Store(*ContentType, Bytes, nullptr, 0, 0);
}

void TKqCMSContentInfo::SetContent(const TKqOId* ContentType, TStream* Stream) {
  CheckReadOnly();
  if (!ContentType || !Stream) throw EKqError(seInvalidInputArgs);
  const int64_t position = Stream->GetPosition();
  // A stream positioned past its end holds no content, not a negative count.
  const int64_t count = std::max<int64_t>(Stream->GetSize() - position, 0);
  Store(*ContentType, TBytes(), Stream, position, count);
}

void TKqCMSContentInfo::SetContent(const TKqOId* ContentType, TStream* Stream, int64_t Position, int64_t Count) {
  CheckReadOnly();
  if (!ContentType || !Stream || Position < 0 || Count < 0) throw EKqError(seInvalidInputArgs);
  Store(*ContentType, TBytes(), Stream, Position, Count);
}

void TKqCMSContentInfo::SetContent(const TBytes& Bytes) {
  const TKqOId data(cmsoid::kData);
  SetContent(&data, Bytes);
}

void TKqCMSContentInfo::SetContent(TStream* Stream) {
  const TKqOId data(cmsoid::kData);
  SetContent(&data, Stream);
}

void TKqCMSContentInfo::Assign(const TKqCMSContentInfo* Source) {
  CheckReadOnly();
  if (!Source) throw EKqError(seInvalidInputArgs);
  if (Source == this) return;
  const TKqStreamInfo& s = Source->ContentStream;
  Store(*Source->ContentType, Source->Content, s.Stream(), s.Position(), s.Count());
}

TBytes TKqCMSContentInfo::GetContent() const {
  TStream* stream = ContentStream.Stream();
  if (!stream) return Content;
  stream->SetPosition(ContentStream.Position());
  TBytes bytes(static_cast<size_t>(ContentStream.Count()));
  stream->ReadBuffer(bytes.data(), ContentStream.Count());
  return bytes;
}

}  // namespace tavrin
