// Field descriptors: TFieldDesc describes one column of a record set (name,
// internal data type, length, where its cell lies in the record buffer) and
// TFieldDescs keeps them in field order, owning them. Descriptors are made
// through a class reference (TFieldDescClass) whose Create is the virtual
// constructor, so each provider gets descriptors of its own class. The five
// cached type flags always match DataType: they change only through
// SetDataType, which asks the record-set class (TRecordSetClass).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/cr_lists.h"
#include "base/rtl_classes.h"
#include "memdata/data_types.h"

namespace tavrin {

class TDataClass;
class TFieldConstraint;
class TFieldDesc;

// Class reference to TData or a class derived from it.
using TRecordSetClass = const TDataClass*;
// Class reference to TFieldDesc or a descendant; Create(RecordSetClass).
using TFieldDescClass = TClassRef<TFieldDesc, TRecordSetClass>;

enum TFieldDescKind : uint8_t { fdkData = 0, fdkCached = 1, fdkCalculated = 2, fdkInternalCalc = 3 };

// The text of the field lookup error: "Field %s not found".
extern const char* const SFieldNotFound;

class TFieldDesc : public TObject {
 public:
  TAVRIN_CLASS(TFieldDesc, TObject)

  // All fields zero, empty or false except Updateable (true), ActualFieldNo
  // (-1) and RecordSetClass (the argument; null means TData's class).
  explicit TFieldDesc(TRecordSetClass RecordSetClass);
  ~TFieldDesc() override = default;
  TFieldDesc(const TFieldDesc&) = delete;
  TFieldDesc& operator=(const TFieldDesc&) = delete;

  static const TFieldDescClass& Class() { return TFieldDescClass::Of<TFieldDesc>(); }

  // Effective length and type (a derived descriptor may answer a mapped one).
  virtual uint16_t GetLength() const { return Length; }
  virtual TDataType GetDataType() const { return dataType_; }
  // Stores the type, then refreshes IsBlob, IsObject, IsSharedObject,
  // IsComplex and HasValueLen from the record-set class's tests.
  virtual void SetDataType(TDataType Value);
  virtual void SetSubDataType(uint16_t Value) { subDataType_ = Value; }
  // Copies Name, ActualName, the data type (through SetDataType) and sub type
  // (through SetSubDataType), Length, Scale, Size, Offset, DataOffset,
  // Required, FieldNo and the five type flags as they stand in Source.
  virtual void Assign(const TFieldDesc& Source);

  TRecordSetClass RecordSetClass() const noexcept { return recordSetClass_; }
  TDataType DataType() const noexcept { return dataType_; }
  uint16_t SubDataType() const noexcept { return subDataType_; }
  bool IsBlob() const noexcept { return isBlob_; }
  bool IsObject() const noexcept { return isObject_; }
  bool IsSharedObject() const noexcept { return isSharedObject_; }
  bool IsComplex() const noexcept { return isComplex_; }
  bool HasValueLen() const noexcept { return hasValueLen_; }

  bool Updateable = true;
  TFieldConstraint* FieldConstraint = nullptr;  // not owned
  std::string Name;
  std::string ActualName;
  uint16_t Length = 0;
  uint16_t Scale = 0;
  uint16_t FieldNo = 0;
  int32_t ActualFieldNo = -1;
  int32_t Size = 0;
  int32_t Offset = 0;
  int32_t DataOffset = 0;
  bool Required = false;
  bool ReadOnly = false;
  bool IsKey = false;
  bool Fixed = false;
  bool Hidden = false;
  bool HasDuplicateName = false;
  TFieldDescKind FieldDescKind = fdkData;
  bool IsAutoIncrement = false;

 private:
  TRecordSetClass recordSetClass_;
  TDataType dataType_ = 0;
  uint16_t subDataType_ = 0;
  bool isBlob_ = false;
  bool isObject_ = false;
  bool isSharedObject_ = false;
  bool isComplex_ = false;
  bool hasValueLen_ = false;
};

// The descriptors of a record set in field order; owns them.
class TFieldDescs : public TCRObjectList {
 public:
  TFieldDescs() = default;
  ~TFieldDescs() override = default;

  TFieldDesc* Items(int Index) const { return static_cast<TFieldDesc*>(TCRObjectList::Items(Index)); }
  TFieldDesc* operator[](int Index) const { return Items(Index); }
  using TCRObjectList::Add;
  // Takes ownership (also when adding fails).
  int Add(std::unique_ptr<TFieldDesc> Field);

  // First the Name pass, then the ActualName pass, both case-insensitive in
  // the process locale; null when nothing matches.
  TFieldDesc* FindField(const std::string& Name) const;
  // FindField, or Exception "Field %s not found".
  TFieldDesc* FieldByName(const std::string& Name) const;
};

// Hooks a host may set to hear that a pooled connection is being opened.
using TWaitProc = void (*)();
void SetStartWaitProc(TWaitProc Proc) noexcept;
void SetStopWaitProc(TWaitProc Proc) noexcept;
TWaitProc StartWaitProc() noexcept;
TWaitProc StopWaitProc() noexcept;
// Call the hook when it is set.
void StartWait();
void StopWait();

}  // namespace tavrin
