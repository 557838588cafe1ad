// TData, the record-set data model: the descriptor list it owns, the class
// reference through which a record-set class answers its class-level
// questions (cell sizes, type tests, descriptor class), the record layout
// and the allocation and initialisation of record buffers.
// Layout invariants: stored cells lie in field order from offset 0 (a
// dtWideString cell starts at an even offset), then one null indicator byte
// per descriptor of the whole list, then any areas a derived record set
// adds; RecordSize is even. Calculated cells and their indicators lie
// behind the RecordSize bytes; CalcRecordSize is even when not 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/rtl_classes.h"
#include "memdata/data_types.h"
#include "memdata/field_desc.h"
#include "memdata/string_heap.h"

namespace tavrin {

class TData;

// The outside forms of dates and times.
enum TDateFormat : uint8_t { dfMSecs = 0, dfDateTime = 1, dfTime = 2, dfDate = 3 };

// Class reference of record sets, with the virtual class-level operations a
// provider overrides. One instance per class (TData::Class() and the
// providers' own Class()).
class TDataClass : public TClassRef<TData> {
 public:
  using TClassRef::TClassRef;

  // Bytes a field's cell takes for a data type and declared length.
  virtual int32_t GetBufferSize(TDataType DataType, int32_t DataLen) const;
  // The descriptor class the record set creates.
  virtual const TFieldDescClass& GetFieldDescType() const;
  virtual bool IsBlobDataType(TDataType DataType) const;
  virtual bool IsObjectDataType(TDataType DataType) const;
  virtual bool IsSharedObjectDataType(TDataType DataType) const;
  virtual bool IsComplexDataType(TDataType DataType) const;
  virtual bool IsValueLenDataType(TDataType DataType) const;
};

class TData : public TObject {
 public:
  TAVRIN_CLASS(TData, TObject)

  TData();
  ~TData() override;
  TData(const TData&) = delete;
  TData& operator=(const TData&) = delete;

  static const TDataClass& Class();
  // The class reference of this object's own class; a descendant with its
  // own TDataClass overrides it.
  virtual const TDataClass& ClassType() const { return Class(); }

  TFieldDescs& Fields() const noexcept { return *fields_; }
  TStringHeap& StringHeap() const noexcept { return *stringHeap_; }

  // A descriptor of class GetFieldDescType, not yet in the list.
  std::unique_ptr<TFieldDesc> CreateFieldDesc() const;
  TFieldDesc* FindField(const std::string& Name) const { return fields_->FindField(Name); }
  TFieldDesc* FieldByName(const std::string& Name) const { return fields_->FieldByName(Name); }
  // Renames fields so that every name is unique: in a group of equal names
  // (case-insensitive) the lowest FieldNo keeps it and the others get _1,
  // _2, ... (a taken name is skipped); empty names become _0, _1, ...
  void MakeUniqueFieldNames();

  // Layout of the stored fields: Offset/DataOffset of each, DataSize, RecordSize.
  virtual void InitRecordSize();
  // Layout of the calculated fields: Offset/DataOffset/ActualFieldNo,
  // CalcDataSize, CalcRecordSize.
  void InitCalcDataSize();
  virtual int32_t GetIndicatorItemSize() const { return 1; }
  virtual int32_t GetIndicatorSize() const { return Fields().Count() * GetIndicatorItemSize(); }
  // Offset of a field's null indicator in a record buffer (calculated
  // fields: in the calculated area behind RecordSize).
  int32_t IndicatorOffset(const TFieldDesc& Field) const noexcept;

  // RecordSize bytes from the heap, uninitialised (EOutOfMemory on failure).
  void AllocRecBuf(void*& RecBuf) const;
  void FreeRecBuf(void* RecBuf) const noexcept;
  // Zeroes the record when it has complex fields, then marks every stored
  // field null.
  virtual void InitRecord(void* RecBuf) const;

  bool HasBlobFields = false;
  bool HasComplexFields = false;
  int32_t DataSize = 0;
  int32_t RecordSize = 0;
  int32_t CalcDataSize = 0;
  int32_t CalcRecordSize = 0;

 private:
  std::unique_ptr<TFieldDescs> fields_;
  std::unique_ptr<TStringHeap> stringHeap_;
};

}  // namespace tavrin
