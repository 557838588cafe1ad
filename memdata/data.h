// TData, the record-set data model: the descriptor list it owns, the class
// reference through which a record-set class answers its class-level
// questions (cell sizes, type tests, descriptor class), the record layout
// and the allocation and initialisation of record buffers, and the life of
// a data object (prepare, open, close, views that show another object's
// data, filter and cached-update settings, navigation and editing hooks).
// Lifecycle invariants: after Close the object is inactive with its data
// freed, whatever failed; a view uses its source's objects and owns none,
// and is listed in the source's Listeners exactly while SourceData is set.
// Layout invariants: stored cells lie in field order from offset 0 (a
// dtWideString cell starts at an even offset), then one null indicator byte
// per descriptor of the whole list, then any areas a derived record set
// adds; RecordSize is even. Calculated cells and their indicators lie
// behind the RecordSize bytes; CalcRecordSize is even when not 0.
// Ownership of complex cells: a record buffer owns one reference on every
// heap buffer, blob and variant object its cells point to; a byte copy of a
// record is followed by AddRefComplexFields (sharing) or by
// CreateComplexFields + CopyComplexFields (own values, blobs still shared);
// a discarded buffer is FreeComplexFields (WithBlob true) then FreeRecBuf.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/cr_lists.h"
#include "base/rtl_classes.h"
#include "base/rtl_threads.h"
#include "base/rtl_exception.h"
#include "base/rtl_variant.h"
#include "memdata/block_manager.h"
#include "memdata/data_types.h"
#include "memdata/field_desc.h"
#include "memdata/string_heap.h"
#include "memdata/compare.h"

namespace tavrin {

class TData;
class TBlob;
class TFilter;
class TSharedObject;
class TSortColumn;

enum TUpdateRecKind : uint8_t { ukUpdate = 0, ukInsert = 1, ukDelete = 2 };

// Sets of item states and of update kinds, one bit per member.
using TItemTypes = uint8_t;
using TUpdateRecKinds = uint8_t;
constexpr TItemTypes ItemTypeBit(TItemStatus s) noexcept { return static_cast<TItemTypes>(1u << s); }
constexpr TUpdateRecKinds UpdateKindBit(TUpdateRecKind k) noexcept { return static_cast<TUpdateRecKinds>(1u << k); }
inline constexpr TItemTypes AllItemTypes =
    ItemTypeBit(isUnmodified) | ItemTypeBit(isUpdated) | ItemTypeBit(isAppended) | ItemTypeBit(isDeleted);
inline constexpr TUpdateRecKinds AllUpdateKinds =
    UpdateKindBit(ukUpdate) | UpdateKindBit(ukInsert) | UpdateKindBit(ukDelete);

// Callbacks of a data object.
using TOnModifyRecord = TMethod<void()>;
using TOnApplyRecord = TMethod<void(TUpdateRecKind UpdateKind, TUpdateRecAction& Action, bool LastItem)>;
using TOnFieldsChanged = TMethod<void()>;
using TFilterFunc = TMethod<bool(void* RecBuf)>;
// Fills the calculated area of Dest from the stored record Source (the two
// may be one buffer); Dest is RecordSize + CalcRecordSize bytes.
using TOnCalcRecord = TMethod<void(const void* Source, void* Dest)>;

// A caller's bookmark of a row. Item is a position hint only: it is read
// solely after the record cache has checked that it still lies in a live
// block with the serial the block had when the bookmark was taken;
// otherwise Order, the record number, positions.
struct TRecBookmark {
  int32_t RefreshIteration = 0;
  PItemHeader Item = nullptr;
  int32_t Order = -1;
  uint64_t BlockSerial = 0;
};

// Raised by the record operations a plain TData leaves to its descendants.
TAVRIN_DECLARE_EXCEPTION(EAbstractError, Exception)

// The text of the error for a field that is not a large object.
extern const char* const SNeedBlobType;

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

  // Stored date-time float at Source to the outside form at Dest: dfMSecs a
  // double millisecond total, dfDateTime the float itself, dfTime / dfDate a
  // 32-bit millisecond of the day / day number (day 1 = 0001-01-01).
  virtual void GetDateFromBuf(const void* Source, void* Dest, bool DateFlag, TDateFormat Format) const;
  // The reverse; an unknown format writes 0. A day number below 1 or a
  // negative time raises EConvertError.
  virtual void PutDateToBuf(void* Dest, const void* Source, bool DateFlag, TDateFormat Format) const;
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
  // field null (through SetNull).
  virtual void InitRecord(void* RecBuf);

  // ---- field access (data_access.cpp) ----
  // Outside forms: text with a zero terminator (length in characters),
  // dtUInt32 as 8 bytes, dtSingle as a double, dtDate as a 32-bit day number,
  // dtTime as 32-bit milliseconds, dtDateTime as a double millisecond total,
  // dtVarBytes/dtExtVarBytes as a 16-bit length and the bytes, dtVariant as a
  // Variant object, large objects as the 8-byte handle, others as stored.
  // The caller's buffer holds the field's outside form at full length.

  virtual void SetTrimFixedChar(bool Value) { TrimFixedChar = Value; }
  virtual void SetTrimVarChar(bool Value) { TrimVarChar = Value; }
  // True makes text reads widen lone line feeds to CR LF.
  virtual bool NeedConvertEOL() const { return false; }

  // Indicator 1 is null. A null large object whose blob has content reads
  // as not null and its indicator is cleared.
  virtual bool GetNull(const TFieldDesc& FieldDesc, void* RecBuf);
  // True also clears the blob of a large-object field.
  virtual void SetNull(const TFieldDesc& FieldDesc, void* RecBuf, bool Value);
  // Per-field change marks; a derived record set keeps them.
  virtual bool GetFieldChanged(const TFieldDesc& FieldDesc, const void* RecBuf);
  virtual void SetFieldChanged(const TFieldDesc& FieldDesc, void* RecBuf, bool Value);

  // The value in its outside form; a null Dest only reports IsBlank.
  virtual void GetField(const TFieldDesc& FieldDesc, void* RecBuf, void* Dest, uint16_t& DestLen,
                        bool UseMapping, bool& IsBlank);
  // Stored value at Source (the cell's value address) to the outside form.
  virtual void GetMappedFieldData(const TFieldDesc& FieldDesc, const void* Source, uint16_t& ValueLen,
                                  void* Dest, bool UseMapping);
  // Writes an outside-form value; a null Source makes the field null.
  virtual void PutField(const TFieldDesc& FieldDesc, void* RecBuf, const void* Source, uint16_t SourceLen,
                        bool DateFlag = false, bool NoRound = false);
  // Outside form at Source to the stored form at Dest (the cell's value
  // address); ValueLen is the cell's length word or null.
  virtual void PutFieldData(const TFieldDesc& FieldDesc, void* Dest, uint16_t* ValueLen, const void* Source,
                            uint16_t SourceLen, bool DateFlag = false, bool NoRound = false);
  // The stored value's address (through PrepareFieldBuf), or null for a
  // blank field held in the record or the string heap. Native false: the
  // caller frees the buffer with Marshal::FreeHGlobal.
  void* GetFieldBuf(void* RecBuf, const TFieldDesc& FieldDesc, uint16_t& ValueLen, TDataType& DataType,
                    bool& Fixed, bool& IsBlank, bool& Native);
  // Hook that may replace a stored value by a converted buffer; here Source.
  virtual void* PrepareFieldBuf(const TFieldDesc& FieldDesc, void* Source, uint16_t& ValueLen,
                                TDataType& DataType, bool& Fixed, bool& Native);

  virtual void GetFieldAsVariant(const TFieldDesc& FieldDesc, void* RecBuf, Variant& Value,
                                 bool UseRollback = false);
  // Through GetFieldBuf; MapExtTypes reads 2, 4 and 30 as 1, 3 and 28.
  virtual void GetMappedFieldAsVariant(const TFieldDesc& FieldDesc, void* RecBuf, Variant& Value,
                                       bool UseRollback = false, bool MapExtTypes = false);
  // An outside-form value of the field's type (given outside any record).
  virtual void GetMappedDataAsVariant(const TFieldDesc& FieldDesc, const void* Source, uint16_t SourceLen,
                                      Variant& Value, bool UseRollback = false, bool MapExtTypes = false);
  // A stored value as a variant; EConvertError "Cannot convert type <n>"
  // for types without a variant form.
  virtual void GetDataAsVariant(const void* Source, uint16_t ValueLen, TDataType DataType,
                                uint16_t SubDataType, bool DateFlag, bool Fixed, Variant& Value,
                                bool UseRollback = false);
  // Null or empty marks the field null; otherwise PutDataAsVariant.
  virtual void PutFieldAsVariant(const TFieldDesc& FieldDesc, void* RecBuf, const Variant& Value,
                                 bool NoRound = false);
  // A variant into a stored cell. LengthLimit is the field's Length for
  // types with a value length, else its Size. Integer cells are range
  // checked (EConvertError); nothing is written when a check fails.
  virtual void PutDataAsVariant(void* Dest, uint16_t* ValueLen, TDataType DataType, int32_t LengthLimit,
                                uint16_t Scale, bool DateFlag, const Variant& Value, bool NoRound = false);

  void GetDateFromBuf(const void* Source, void* Dest, bool DateFlag, TDateFormat Format) const {
    ClassType().GetDateFromBuf(Source, Dest, DateFlag, Format);
  }
  void PutDateToBuf(void* Dest, const void* Source, bool DateFlag, TDateFormat Format) const {
    ClassType().PutDateToBuf(Dest, Source, DateFlag, Format);
  }

  // ---- value comparison (data_compare.cpp) ----
  // A stored value of ValueType (first) against the field in RecBuf
  // (second); nulls are not looked at. UseFieldBuf reads through GetFieldBuf.
  int CompareFieldValue(const void* Value, int32_t ValueLen, TDataType ValueType, const TFieldDesc& FieldDesc,
                        void* RecBuf, TCompareOptions Options, bool UseFieldBuf);
  // The field of two records, nulls first (coInvertNullOrder turns them).
  int CompareFields(void* RecBuf1, void* RecBuf2, const TFieldDesc& FieldDesc, TCompareOptions Options,
                    bool UseFieldBuf);
  // Typed comparison of two stored values; types 2, 4 and 30 point at the
  // cell holding the buffer address, objects at the cell holding the object.
  virtual int InternalCompareFieldValue(const void* Value1, int32_t Len1, TDataType Type1, const void* Value2,
                                        int32_t Len2, TDataType Type2, bool DateFlag, bool Fixed,
                                        TCompareOptions Options);
  virtual TCompareOptions GetSortOptions(const TSortColumn& SortColumn) const;

  // Checks a field's own constraint before a put; the expression evaluator
  // supplies it, the plain data model accepts every value.
  virtual void CheckFieldConstraint(const TFieldDesc& FieldDesc, void* RecBuf, const void* Value,
                                    uint16_t ValueLen, TFieldConstraint* Constraint);

  // ---- lifecycle (data_lifecycle.cpp) ----
  virtual void InternalPrepare() {}
  virtual void InternalUnPrepare() {}
  virtual void InternalOpen() {}
  virtual void InternalClose() {}
  // Bof and Eof true, RecordNoOffset and RecordCount 0. FreeData: InitData.
  virtual void InitData();
  virtual void FreeData();
  // Fields, StringHeap, OwnedObjects, OwnedObjects2 (no Filter). The
  // constructor runs TData's; a descendant's constructor makes its own.
  virtual void CreateObjects();
  // Nothing for a view; otherwise frees the objects (Filter included).
  virtual void FreeObjects();

  virtual void Prepare();
  virtual void UnPrepare();
  // Not active: InitData, InternalOpen, then the filter builds its tree;
  // a failure frees the data (closing the provider when the filter failed),
  // leaves the object inactive and passes on.
  virtual void Open();
  // Closes the views, then the provider (a view: CloseSharedData); always
  // ends inactive with its data freed, and passes a failure on afterwards.
  virtual void Close();
  virtual void Reopen();
  // Whether Reopen must close and open again (a derived record set may
  // refill its cache without closing).
  virtual bool IsFullReopenRequired() const { return true; }

  virtual void InitFields();
  virtual void ExplicitInitFields() { InitFields(); }
  virtual void ClearFields();
  virtual void InitFieldDescs();
  // Fills Fields from the provider's column metadata.
  virtual void InternalInitFieldDescs() {}
  // True when the last InternalInitFieldDescs gave back descriptors of an
  // earlier describe, whose names were made unique then.
  virtual bool FieldDescsKept() const { return false; }

  // ---- views ----
  // Shows Source's data: the view shares (never owns) Source's objects.
  virtual void ShareData(TData* Source);
  // Leaves the source and gives the view objects of its own again.
  virtual void CloseSharedData();
  virtual void SyncState();
  virtual void Synchronize() { SyncState(); }
  void AddListener(TData* Obj);
  void RemoveListener(TData* Obj);
  void SyncListeners();
  // Null (taking nothing) without listeners; otherwise the entered lock,
  // which the caller leaves.
  TCriticalSection* LockListeners();
  int ListenerCount() const noexcept { return listeners_ ? static_cast<int>(listeners_->size()) : 0; }
  TData* Listener(int Index) const { return (*listeners_).at(static_cast<size_t>(Index)); }

  // ---- filtering and cached updates ----
  virtual void SetFilterText(const std::string& Text);
  std::string GetFilterText() const;
  virtual void SetFilterItemTypes(TItemTypes Value) { FilterItemTypes = Value; }
  bool IsFiltered() const;
  void SetCachedUpdates(bool Value);
  TFilter* Filter() const noexcept { return filter_; }

  // ---- navigation defaults ----
  virtual bool GetEOF() const { return Eof; }
  virtual bool GetBOF() const { return Bof; }
  virtual int32_t GetRecordCount() const { return RecordCount; }
  virtual int32_t GetRecordNo() const { return -1; }
  virtual void SetRecordNo(int32_t) {}
  virtual void SetToBegin();
  virtual void SetToEnd();
  virtual void GetBookmark(TRecBookmark* Bookmark);
  virtual void SetToBookmark(const TRecBookmark* Bookmark);
  virtual bool BookmarkValid(const TRecBookmark* Bookmark);
  virtual int CompareBookmarks(const TRecBookmark* Bookmark1, const TRecBookmark* Bookmark2);

  // ---- editing hooks ----
  virtual void InternalAppend();
  virtual void InternalDelete();
  virtual void InternalUpdate();
  virtual void ApplyRecord(TUpdateRecKind UpdateKind, TUpdateRecAction& Action, bool LastItem);
  virtual void DoAfterRevertRecord();
  virtual void DoAfterApplyUpdates();
  virtual void DoAfterCancelUpdates();
  void DoCacheApplied();

  // ---- cached updates (the record cache implements them) ----
  virtual bool GetUpdatesPending() { return false; }
  virtual bool GetChangesPending() { return false; }
  virtual TItemStatus GetUpdateStatus() { return isUnmodified; }
  virtual TUpdateRecAction GetUpdateResult() { return urNone; }
  virtual void SetCacheRecBufs(void*, void*) {}
  virtual void ApplyUpdates(TUpdateRecKinds) {}
  virtual void CommitUpdates() {}
  virtual void CancelUpdates() {}
  virtual void RestoreUpdates() {}
  virtual void RevertRecord() {}
  virtual void GetOldRecord(void*) {}
  virtual void RefreshFilter() {}
  virtual void SetFilterRecBuf(void*) {}

  // ---- record operations of descendants ----
  // Raise EAbstractError here; the record cache implements them.
  virtual void GetRecord(void* RecBuf);
  virtual void GetNextRecord(void* RecBuf);
  virtual void GetPriorRecord(void* RecBuf);
  virtual void PutRecord(void* RecBuf);
  virtual void AppendRecord(void* RecBuf);
  virtual void InsertRecord(void* RecBuf);
  virtual void UpdateRecord(void* RecBuf);
  virtual void DeleteRecord();
  // Lets a derived record set finish a partly fetched current record.
  virtual void CompleteRecord() {}
  // Record access hook: runs before the values of RecBuf are used (Field
  // null: the record as a whole); a derived record set that caches rows
  // in part completes them here.
  virtual void CheckRecordValues(void* /*RecBuf*/, const TFieldDesc* /*Field*/) {}
  // Record-object hooks for a record buffer the caller keeps as its own
  // copy of a row: AddRef after the copy is made, Release before it is
  // freed (KeepValues: the copy keeps references of its own). Empty here;
  // the provider record set counts or shares the copy's complex values.
  virtual void AddRefRecordObjects(void* /*RecBuf*/) {}
  virtual void ReleaseRecordObjects(void* /*RecBuf*/, bool /*KeepValues*/ = false) {}
  // A boolean option of the record set that a provider record set passes
  // on to its command.
  virtual void SetBooleanOption(bool Value) { BooleanOption = Value; }
  bool GetBooleanOption() const noexcept { return BooleanOption; }

  // ---- complex fields (complex_fields.cpp) ----
  virtual void CreateComplexField(void* RecBuf, const TFieldDesc& FieldDesc);
  virtual void FreeComplexField(void* RecBuf, const TFieldDesc& FieldDesc);
  virtual void CopyComplexField(const void* Source, void* Dest, const TFieldDesc& FieldDesc);
  // Record-wide forms over the stored complex fields (large objects only
  // WithBlob); nothing without complex fields. Create, Free and AddRef do
  // nothing for a view (the source owns the values).
  void CreateComplexFields(void* RecBuf, bool WithBlob);
  void FreeComplexFields(void* RecBuf, bool WithBlob);
  virtual void AddRefComplexFields(void* RecBuf, bool CreateMissing = false);
  void CopyComplexFields(const void* Source, void* Dest, bool WithBlob);

  // The object of a field (through GetField), or null.
  TSharedObject* GetFieldObject(const TFieldDesc& FieldDesc, void* RecBuf);
  // Stores Obj's handle; takes over the caller's reference and releases
  // nothing. "Field is not BLOB" for a field that is not a large object.
  void SetObject(const TFieldDesc& FieldDesc, void* RecBuf, TSharedObject* Obj);
  // "Field is not BLOB"; EAssertionFailed when the cell holds no blob.
  TBlob* GetBlob(const TFieldDesc& FieldDesc, void* RecBuf);
  // Bytes in the form asked for; 0 for a null field.
  int32_t GetBlobSize(const TFieldDesc& FieldDesc, void* RecBuf, bool UseRollback = false,
                      bool AsUnicode = false);

  // Editing steps of the record cache.
  virtual void PostRecord(void* RecBuf);
  virtual void CancelRecord(void* RecBuf);
  virtual void RevertComplexFields(void* RecBuf);

  bool HasSourceData() const noexcept { return SourceData != nullptr; }
  TCRObjectList& OwnedObjects() const noexcept { return *ownedObjects_; }
  TCRObjectList& OwnedObjects2() const noexcept { return *ownedObjects2_; }

  bool Active = false;
  bool Prepared = false;
  bool CachedUpdates = false;
  bool LocalUpdate = false;
  bool InCacheProcessing = false;
  void* NewCacheRecBuf = nullptr;
  void* OldCacheRecBuf = nullptr;
  // Set on a view: closing the source calls it instead of closing the view.
  TMethod<void()> OnSourceClosed;
  TOnModifyRecord OnAppend;
  TOnModifyRecord OnDelete;
  TOnModifyRecord OnUpdate;
  TOnApplyRecord OnApplyRecord;
  TMethod<void()> OnAfterRevertRecord;
  TMethod<void()> OnAfterApplyUpdates;
  TMethod<void()> OnAfterCancelUpdates;
  TMethod<void()> OnCacheApplied;
  bool AutoInitFields = true;
  bool TrimFixedChar = false;
  bool TrimVarChar = false;
  TOnFieldsChanged OnFieldsChanged;
  TFilterFunc FilterFunc;
  TFilterFunc FilterFunc2;
  TFilterFunc FilterFunc3;
  bool FilterCaseInsensitive = false;
  bool FilterNoPartialCompare = false;
  TItemTypes FilterItemTypes = ItemTypeBit(isUnmodified) | ItemTypeBit(isUpdated) | ItemTypeBit(isAppended);
  // Set while PostRecord stores an edited record.
  bool UseBlobRollback = false;
  bool RecheckFilter = false;
  bool HasBlobFields = false;
  bool HasComplexFields = false;
  TMethod<void()> OnInitFieldDescs;
  TOnCalcRecord OnCalcRecord;
  int32_t DataSize = 0;
  int32_t RecordSize = 0;
  int32_t CalcDataSize = 0;
  int32_t CalcRecordSize = 0;
  // The record that filters and constraints read.
  void* FilterRecBuf = nullptr;
  int32_t RecordNoOffset = 0;
  int32_t RecordCount = 0;
  bool Bof = true;
  bool Eof = true;
  // The data object whose data this one views, or null.
  TData* SourceData = nullptr;

 protected:
  // Puts Other in place of this object's own descriptor list and hands the
  // previous list back in Other; not for a view (its list is its source's).
  void SwapFieldList(std::unique_ptr<TFieldDescs>& Other);
  // The end of a data object's life: Close, leaving a source, detaching
  // views still listed, ClearFields. Every class that overrides lifecycle
  // operations runs it in its own destructor (the base destructor cannot
  // reach the overrides); failures are dropped, as a destructor must.
  void DestroyData() noexcept;

 private:
  void CloseListeners();
  TCriticalSection& ListenersLockObj();

  bool BooleanOption = false;

  // The objects in use: a view's point at its source's; the owners are
  // null then.
  TFieldDescs* fields_ = nullptr;
  TStringHeap* stringHeap_ = nullptr;
  TCRObjectList* ownedObjects_ = nullptr;
  TCRObjectList* ownedObjects2_ = nullptr;
  TFilter* filter_ = nullptr;
  std::unique_ptr<TFieldDescs> ownFields_;
  std::unique_ptr<TStringHeap> ownStringHeap_;
  std::unique_ptr<TCRObjectList> ownOwnedObjects_;
  std::unique_ptr<TCRObjectList> ownOwnedObjects2_;
  std::unique_ptr<TFilter> ownFilter_;
  // Views of this object (not owned), made on first use.
  std::unique_ptr<std::vector<TData*>> listeners_;
  // Made on first use; listenersLockInit_ guards the making.
  std::unique_ptr<TCriticalSection> listenersLock_;
  std::mutex listenersLockInit_;
};

}  // namespace tavrin
