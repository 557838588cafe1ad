// Field descriptors, the descriptor list's lookups and the wait hooks.
#include "memdata/field_desc.h"

#include <atomic>

#include "memdata/data.h"
#include "memdata/locale_compare.h"

namespace tavrin {

// Keeps column descriptors consistent, finds them by name, and holds two process-wide wait
// callbacks. Type flags come from the record-set class a descriptor was built with, so changing
// the type refreshes them all together. Lookups scan the list in field order, and the throwing
// lookup builds on the one that returns null.
const char* const SFieldNotFound = "Field %s not found";

// A null class is replaced here because SetDataType dereferences recordSetClass_ without a check.
TFieldDesc::TFieldDesc(TRecordSetClass RecordSetClass)
    : recordSetClass_(RecordSetClass ? RecordSetClass : &TData::Class()) {}

void TFieldDesc::SetDataType(TDataType Value) {
  dataType_ = Value;
  const TDataClass& cls = *recordSetClass_;
  isBlob_ = cls.IsBlobDataType(Value);
  isObject_ = cls.IsObjectDataType(Value);
  isSharedObject_ = cls.IsSharedObjectDataType(Value);
  isComplex_ = cls.IsComplexDataType(Value);
  hasValueLen_ = cls.IsValueLenDataType(Value);
}

void TFieldDesc::Assign(const TFieldDesc& Source) {
  if (&Source == this) return;
  Name = Source.Name;
  ActualName = Source.ActualName;
  SetDataType(Source.dataType_);
  SetSubDataType(Source.subDataType_);
  Length = Source.Length;
  Scale = Source.Scale;
  Size = Source.Size;
  Offset = Source.Offset;
  DataOffset = Source.DataOffset;
  Required = Source.Required;
  FieldNo = Source.FieldNo;
  // SetDataType above set the flags by this object's own class, which Assign leaves unchanged;
  // Source's class may judge the type differently, so its flags overwrite them.
  isBlob_ = Source.isBlob_;
  isObject_ = Source.isObject_;
  isSharedObject_ = Source.isSharedObject_;
  isComplex_ = Source.isComplex_;
  hasValueLen_ = Source.hasValueLen_;
}

int TFieldDescs::Add(std::unique_ptr<TFieldDesc> Field) {
  TFieldDesc* raw = Field.get();
  const int index = TCRObjectList::Add(raw);  // may throw: Field still owns it
  (void)Field.release();
  return index;
}

// With field 0 as Name "A", ActualName "ID" and field 1 as Name "id", looking up "ID" returns
// field 1. Among equal names the lowest index wins.
TFieldDesc* TFieldDescs::FindField(const std::string& Name) const {
  for (TObject* obj : *this) {
    auto* fd = static_cast<TFieldDesc*>(obj);
    if (fd && LocaleSameText(fd->Name, Name)) return fd;
  }
  for (TObject* obj : *this) {
    auto* fd = static_cast<TFieldDesc*>(obj);
    if (fd && LocaleSameText(fd->ActualName, Name)) return fd;
  }
  return nullptr;
}

TFieldDesc* TFieldDescs::FieldByName(const std::string& Name) const {
  TFieldDesc* fd = FindField(Name);
  if (!fd) throw Exception(Format(SFieldNotFound, Name.c_str()));
  return fd;
}

namespace {
std::atomic<TWaitProc> startWaitProc{nullptr};
std::atomic<TWaitProc> stopWaitProc{nullptr};
}  // namespace

void SetStartWaitProc(TWaitProc Proc) noexcept { startWaitProc.store(Proc); }
void SetStopWaitProc(TWaitProc Proc) noexcept { stopWaitProc.store(Proc); }
TWaitProc StartWaitProc() noexcept { return startWaitProc.load(); }
TWaitProc StopWaitProc() noexcept { return stopWaitProc.load(); }

void StartWait() {
  // A single load serves both test and call, so a concurrent reset to null cannot slip between
  // them.
  if (TWaitProc p = startWaitProc.load()) p();
}

void StopWait() {
  if (TWaitProc p = stopWaitProc.load()) p();
}

}  // namespace tavrin
