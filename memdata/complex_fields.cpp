// Complex fields: cells that point at a separately managed value (a
// string-heap buffer, a blob or a variant object) and the operations that
// create, share, copy and release those references for a whole record, plus
// the editing steps (post, cancel, revert) of the record cache.
// Invariants: a record buffer owns exactly one reference on each value its
// complex cells point at; a heap buffer's reference word is 100 + its
// references; after the string heap has been cleared, heap-held cells are
// stale and are neither released nor referenced again.
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_conv.h"
#include "memdata/blob.h"
#include "memdata/data.h"
#include "memdata/shared_object.h"

namespace tavrin {

namespace {

uint8_t* At(void* p, int32_t offset) noexcept { return static_cast<uint8_t*>(p) + offset; }
const uint8_t* At(const void* p, int32_t offset) noexcept { return static_cast<const uint8_t*>(p) + offset; }

TSharedObject* LoadObj(const void* p) noexcept { return static_cast<TSharedObject*>(Load<void*>(p)); }
void StoreObj(void* p, TSharedObject* obj) noexcept { Store<void*>(p, obj ? obj->GetHandle() : nullptr); }

bool IsHeapHeld(TDataType dt) noexcept { return dt == dtExtString || dt == dtExtWideString || dt == dtExtVarBytes; }

// The stored complex fields the record-wide operations visit.
template <class F>
void ForEachComplexField(const TFieldDescs& fields, bool withBlob, F&& f) {
  for (TObject* obj : fields) {
    auto* fd = static_cast<TFieldDesc*>(obj);
    if (!fd || fd->FieldDescKind == fdkCalculated || !fd->IsComplex()) continue;
    if (!withBlob && fd->IsBlob()) continue;
    f(*fd);
  }
}

// A record buffer for the duration of an editing step.
class ScratchRecord {
 public:
  explicit ScratchRecord(const TData& data) : data_(data) { data.AllocRecBuf(buf_); }
  ~ScratchRecord() { data_.FreeRecBuf(buf_); }
  ScratchRecord(const ScratchRecord&) = delete;
  ScratchRecord& operator=(const ScratchRecord&) = delete;
  void* get() const noexcept { return buf_; }

 private:
  const TData& data_;
  void* buf_ = nullptr;
};

}  // namespace

void TData::GetRecord(void*) { throw EAbstractError("Abstract Error"); }
void TData::PutRecord(void*) { throw EAbstractError("Abstract Error"); }
void TData::UpdateRecord(void*) { throw EAbstractError("Abstract Error"); }

// ---- per field ----

void TData::CreateComplexField(void* RecBuf, const TFieldDesc& FieldDesc) {
  void* cell = At(RecBuf, FieldDesc.DataOffset);
  switch (FieldDesc.DataType()) {
    case dtExtString: case dtExtWideString: case dtExtVarBytes:
      Store<void*>(cell, nullptr);
      break;
    case dtBlob: case dtMemo: case dtWideMemo: {
      TSharedRef<TBlob> blob = MakeShared<TCompressedBlob>();
      if (FieldDesc.DataType() == dtWideMemo) blob->SetIsUnicode(true);
      blob->SetRollbackEnabled();
      SetObject(FieldDesc, RecBuf, blob.Detach());  // the buffer takes the reference
      break;
    }
    case dtVariant:
      StoreObj(cell, MakeShared<TVariantObject>().Detach());
      break;
    default:
      break;
  }
}

void TData::FreeComplexField(void* RecBuf, const TFieldDesc& FieldDesc) {
  void* cell = At(RecBuf, FieldDesc.DataOffset);
  const TDataType dt = FieldDesc.DataType();
  if (IsHeapHeld(dt)) {
    if (StringHeap().Empty()) return;  // a heap clear gave everything back
    void* buf = Load<void*>(cell);
    if (!buf) return;
    const bool last = TStringHeap::BufRefWord(buf) == StrHeapRefFree + 1;
    StringHeap().DisposeBuf(buf);
    if (last) Store<void*>(cell, nullptr);
    return;
  }
  if (dt >= dtBlob && dt <= dtVariant) {
    TSharedObject* obj = LoadObj(cell);
    if (!obj) return;
    const bool last = obj->RefCount() == 1;
    obj->Free();
    if (last) Store<void*>(cell, nullptr);
  }
}

void TData::CopyComplexField(const void* Source, void* Dest, const TFieldDesc& FieldDesc) {
  const TDataType dt = FieldDesc.DataType();
  const void* srcCell = At(Source, FieldDesc.DataOffset);
  void* dstCell = At(Dest, FieldDesc.DataOffset);
  if (IsHeapHeld(dt)) {
    const void* src = Load<void*>(srcCell);
    if (!src) {
      Marshal::WriteUInt16(Dest, FieldDesc.Offset, 0);
      Store<void*>(dstCell, nullptr);
      return;
    }
    const int32_t c = Marshal::ReadUInt16(Source, FieldDesc.Offset);
    const int32_t size = dt == dtExtString ? c + 1 : dt == dtExtWideString ? (c + 1) * 2 : c;
    void* buf = StringHeap().NewBuf(size);
    if (size > 0) std::memmove(buf, src, static_cast<size_t>(size));
    Store<void*>(dstCell, buf);
    Marshal::WriteUInt16(Dest, FieldDesc.Offset, static_cast<uint16_t>(c));
    return;
  }
  if (dt == dtVariant) {
    auto* src = static_cast<TVariantObject*>(LoadObj(srcCell));
    auto* dst = static_cast<TVariantObject*>(LoadObj(dstCell));
    if (!dst) {
      // The copy needs an object of its own; make it rather than fail.
      dst = MakeShared<TVariantObject>().Detach();
      StoreObj(dstCell, dst);
    }
    if (src != dst) dst->Value = src ? src->Value : Variant();
  }
}

// ---- per record ----

void TData::CreateComplexFields(void* RecBuf, bool WithBlob) {
  if (!HasComplexFields || HasSourceData()) return;
  ForEachComplexField(Fields(), WithBlob, [&](const TFieldDesc& fd) { CreateComplexField(RecBuf, fd); });
}

void TData::FreeComplexFields(void* RecBuf, bool WithBlob) {
  if (!HasComplexFields || HasSourceData()) return;
  ForEachComplexField(Fields(), WithBlob, [&](const TFieldDesc& fd) { FreeComplexField(RecBuf, fd); });
}

void TData::AddRefComplexFields(void* RecBuf, bool CreateMissing) {
  if (!HasComplexFields || HasSourceData()) return;
  ForEachComplexField(Fields(), true, [&](const TFieldDesc& fd) {
    void* cell = At(RecBuf, fd.DataOffset);
    if (IsHeapHeld(fd.DataType())) {
      if (!StringHeap().Empty()) StringHeap().AddRefStr(Load<void*>(cell));
    } else if (TSharedObject* obj = LoadObj(cell)) {
      obj->AddRef();
    } else if (CreateMissing) {
      CreateComplexField(RecBuf, fd);
    }
  });
}

void TData::CopyComplexFields(const void* Source, void* Dest, bool WithBlob) {
  if (!HasComplexFields) return;
  ForEachComplexField(Fields(), WithBlob, [&](const TFieldDesc& fd) {
    if (!fd.IsBlob()) CopyComplexField(Source, Dest, fd);  // large objects are shared, never copied
  });
}

// ---- objects of fields ----

TSharedObject* TData::GetFieldObject(const TFieldDesc& FieldDesc, void* RecBuf) {
  if (FieldDesc.DataType() == dtVariant) return LoadObj(At(RecBuf, FieldDesc.DataOffset));
  // Through GetField, so that a derived record set's hooks apply; a null
  // large-object field still delivers its handle.
  alignas(8) uint8_t small[16] = {};
  std::vector<uint8_t> large;
  uint8_t* handle = small;
  if (FieldDesc.Size > static_cast<int32_t>(sizeof small)) {
    large.assign(static_cast<size_t>(FieldDesc.Size), 0);
    handle = large.data();
  }
  uint16_t len;
  bool blank;
  GetField(FieldDesc, RecBuf, handle, len, false, blank);
  return LoadObj(handle);
}

void TData::SetObject(const TFieldDesc& FieldDesc, void* RecBuf, TSharedObject* Obj) {
  if (!FieldDesc.IsBlob()) throw Exception(SNeedBlobType);
  StoreObj(At(RecBuf, FieldDesc.DataOffset), Obj);
}

TBlob* TData::GetBlob(const TFieldDesc& FieldDesc, void* RecBuf) {
  if (!FieldDesc.IsBlob()) throw Exception(SNeedBlobType);
  TSharedObject* obj = GetFieldObject(FieldDesc, RecBuf);
  if (!obj)
    throw EAssertionFailed("Object for field " + FieldDesc.Name + " (" + std::to_string(FieldDesc.FieldNo - 1) +
                           ") = nil");
  return static_cast<TBlob*>(obj);
}

int32_t TData::GetBlobSize(const TFieldDesc& FieldDesc, void* RecBuf, bool UseRollback, bool AsUnicode) {
  if (GetNull(FieldDesc, RecBuf)) return 0;
  TBlob* blob = GetBlob(FieldDesc, RecBuf);
  const bool switched = UseRollback && !blob->GetUseRollback() && blob->CanRollback();
  if (switched) blob->SetUseRollback(true);
  struct Restore {
    TBlob* b;
    bool on;
    ~Restore() {
      if (on) {
        try {
          b->SetUseRollback(false);
        } catch (...) {
          // Only a parked pointer is restored; nothing can fail here.
        }
      }
    }
  } restore{blob, switched};
  if (blob->IsUnicode() == AsUnicode) return blob->GetSize();
  return AsUnicode ? blob->GetSizeUnicode() : blob->GetSizeAnsi();
}

// ---- editing steps ----

void TData::PostRecord(void* RecBuf) {
  struct ClearFlag {
    bool& flag;
    ~ClearFlag() { flag = false; }
  } clearFlag{UseBlobRollback};
  ScratchRecord old(*this);
  GetRecord(old.get());
  UseBlobRollback = true;
  UpdateRecord(RecBuf);
  ForEachComplexField(Fields(), true, [&](const TFieldDesc& fd) {
    if (!fd.IsBlob()) return;
    if (auto* blob = static_cast<TBlob*>(LoadObj(At(RecBuf, fd.DataOffset)))) blob->Commit();
  });
  FreeComplexFields(old.get(), false);
}

void TData::CancelRecord(void* RecBuf) {
  ForEachComplexField(Fields(), true, [&](const TFieldDesc& fd) {
    if (!fd.IsBlob()) return;
    if (auto* blob = static_cast<TBlob*>(LoadObj(At(RecBuf, fd.DataOffset)))) blob->Cancel();
  });
  FreeComplexFields(RecBuf, false);
}

void TData::RevertComplexFields(void* RecBuf) {
  if (!HasComplexFields) return;
  CompleteRecord();
  ScratchRecord stored(*this);
  GetRecord(stored.get());
  // The stored record's own heap-held and variant values, given back once
  // the copies are in place.
  ScratchRecord previous(*this);
  std::memcpy(previous.get(), stored.get(), static_cast<size_t>(RecordSize));
  CreateComplexFields(stored.get(), false);
  try {
    CopyComplexFields(RecBuf, stored.get(), false);
    PutRecord(stored.get());
  } catch (...) {
    FreeComplexFields(stored.get(), false);
    throw;
  }
  FreeComplexFields(previous.get(), false);
}

}  // namespace tavrin
