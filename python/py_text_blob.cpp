// The text blob of long str parameters: UTF-16LE code units produced from
// the str's 1-, 2- or 4-byte characters on each read, and the switch to an
// ordinary blob before any change.
#include "python/py_text_blob.h"

#include <algorithm>

#include "base/byte_conv.h"
#include "base/rtl_types.h"

namespace tavrin {

TPythonTextBlob::TPythonTextBlob(PyObject* text, int32_t utf16Bytes) : TBlob(true), text_(text), size_(utf16Bytes) {
  Py_INCREF(text_);
  // A zero-length write marks the blob not null; its pieces stay empty.
  TBlob::Write(0, 0, nullptr);
}

TPythonTextBlob::~TPythonTextBlob() { ReleaseText(); }

void TPythonTextBlob::ReleaseText() noexcept {
  if (text_ == nullptr) return;
  PyObject* text = text_;
  text_ = nullptr;
  if (!Py_IsInitialized()) return;  // the interpreter is gone: nothing to give back
  const PyGILState_STATE gil = PyGILState_Ensure();
  Py_DECREF(text);
  PyGILState_Release(gil);
}

int32_t TPythonTextBlob::GetSize() const { return text_ != nullptr ? size_ : TBlob::GetSize(); }

int32_t TPythonTextBlob::Read(int32_t Position, int32_t Count, void* Dest) const {
  if (text_ == nullptr) return TBlob::Read(Position, Count, Dest);
  CheckValid();
  if (Position < 0 || Count < 0 || Position > size_) return 0;
  if (Count == 0 || Count > size_ - Position) Count = size_ - Position;
  // A str is immutable and held: its characters are read without calls
  // into the interpreter.
  const int kind = PyUnicode_KIND(text_);
  const void* data = PyUnicode_DATA(text_);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text_);
  auto* out = static_cast<uint8_t*>(Dest);
  const int64_t end = int64_t{Position} + Count;
  // Below the 4-byte kind every character is one code unit, so the first
  // one needed is found at once; otherwise the units are counted up to it.
  Py_ssize_t i = 0;
  int64_t at = 0;  // byte offset of character i's first unit
  if (kind != PyUnicode_4BYTE_KIND) {
    i = Position / 2;
    at = int64_t{i} * 2;
  }
  auto put = [&](uint16_t unit) {
    uint8_t bytes[2];
    StoreLE<uint16_t>(bytes, unit);
    for (int b = 0; b < 2; ++b, ++at)
      if (at >= Position && at < end) out[at - Position] = bytes[b];
  };
  for (; i < length && at < end; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c < 0x10000) {
      put(static_cast<uint16_t>(c));
    } else {
      put(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      put(static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return Count;
}

void TPythonTextBlob::Materialize() {
  if (text_ == nullptr) return;
  TBytes bytes(static_cast<size_t>(size_));
  if (size_ > 0) Read(0, size_, bytes.data());
  ReleaseText();
  TBlob::Clear();
  if (!bytes.empty()) TBlob::Write(0, static_cast<int32_t>(bytes.size()), bytes.data());
}

bool TPythonTextBlob::ClearedFor(int32_t NewSize) {
  if (NewSize == 0) {
    Clear();  // nothing of the text is kept: no copy of it is needed
    return true;
  }
  Materialize();
  return false;
}

void TPythonTextBlob::SetSize(int32_t NewSize) {
  if (!ClearedFor(NewSize)) TBlob::SetSize(NewSize);
}

void TPythonTextBlob::SetIsUnicode(bool Value) {
  Materialize();
  TBlob::SetIsUnicode(Value);
}

void TPythonTextBlob::Write(int32_t Position, int32_t Count, const void* Source) {
  Materialize();
  TBlob::Write(Position, Count, Source);
}

void TPythonTextBlob::Clear() {
  ReleaseText();
  TBlob::Clear();
}

void TPythonTextBlob::Truncate(int32_t NewSize) {
  if (!ClearedFor(NewSize)) TBlob::Truncate(NewSize);
}

void TPythonTextBlob::LoadFromStream(TStream& Stream) {
  Clear();
  TBlob::LoadFromStream(Stream);
}

}  // namespace tavrin
