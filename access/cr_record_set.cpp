// The provider record set: construction, properties, the record layout and
// the open, close, prepare and reopen sequences. The fetch loop and the
// navigation over fetched blocks are in cr_record_set_fetch.cpp, smart fetch
// in cr_record_set_smart.cpp.
#include "access/cr_record_set.h"

#include <string>

#include "access/cr_connection.h"
#include "access/cr_props.h"
#include "access/cr_record_set_smart.h"
#include "access/param_desc.h"
#include "access/sql_info.h"
#include "base/rtl_exception.h"
#include "memdata/blob.h"
#include "typemap/map_rules.h"

namespace tavrin {

namespace {


// Opens a cached result set by executing an owned command and pulling its rows into the base
// class's record cache. InternalOpen either runs ExecuteAndFetch or hands over to smart fetch, and
// the command's cursor state tells how far the work has come. InitRecordSize fixes the offsets of
// the record's tail areas; the record methods follow those offsets and the flags captured with
// them, not the options as they stand later. A command must be attached before preparing or
// opening, because Cmd raises without one.
std::unique_ptr<TData> NoAbstractInstance() {
  throw EAbstractError("TCRRecordSet is abstract: a provider record set must be created");
}

}  // namespace

const TCRRecordSetClass& TCRRecordSet::Class() {
  static const TCRRecordSetClass cls{StaticClassInfo(), &NoAbstractInstance};
  return cls;
}

std::unique_ptr<TCRRecordSet> TCRRecordSetClass::CreateRecordSet() const {
  std::unique_ptr<TData> data = Create();
  // The type is checked while data still owns the object, so a wrong or null instance is cleaned
  // up when the exception leaves. Ownership is released only after the static_cast is known to be
  // valid.
  if (!data || !data->InheritsFrom(TCRRecordSet::StaticClassInfo()))
    throw EAssertionFailed("TCRRecordSetClass: the class does not make provider record sets");
  return std::unique_ptr<TCRRecordSet>(static_cast<TCRRecordSet*>(data.release()));
}

// smart_ exists from the start because the record methods read smart_->TailInLayout without a null
// test. The table list begins with the neutral class, as no command is attached yet; SetCommand
// swaps it.
TCRRecordSet::TCRRecordSet() : smart_(std::make_unique<TSmartFetchRuntime>()) {
  mapRules_ = std::make_unique<TCRMapRules>();
  ownTablesInfo_ = std::make_unique<TCRTablesInfo>(TCRTableInfoClass::Of<TCRTableInfo>());
  tablesInfo_ = ownTablesInfo_.get();
}

// Virtual calls made here reach this class's versions, since the derived part is already
// destroyed. The command goes last, after the cached data and the row buffer.
TCRRecordSet::~TCRRecordSet() {
  DestroyData();
  FreeFetchBuffer();
  command_.reset();
}

// ---- command ----

TCRCommand& TCRRecordSet::Cmd() const {
  if (!command_) throw EAssertionFailed("TCRRecordSet: the record set has no command");
  return *command_;
}

TCursorState TCRRecordSet::CursorState() const { return Cmd().GetCursorState(); }

void TCRRecordSet::SetCursorState(TCursorState Value) { Cmd().SetCursorState(Value); }

void TCRRecordSet::SetCommand(std::unique_ptr<TCRCommand> Command) {
  command_ = std::move(Command);
  // The count moves for a null command too, so a subclass that cached a cast of the old command
  // notices that it is gone.
  ++commandGeneration_;
  if (!command_) return;
  // Mapping rules and table descriptions of the command's classes.
  if (std::unique_ptr<TCRMapRules> rules = command_->GetMapRulesClass().Create()) mapRules_ = std::move(rules);
  // The list is replaced only while it is this set's own and still empty. Descriptions already
  // collected, or a list borrowed through ShareData, stay in place.
  if (!HasSourceData() && ownTablesInfo_ && ownTablesInfo_->Count() == 0) {
    ownTablesInfo_ = std::make_unique<TCRTablesInfo>(command_->GetTableInfoClass());
    tablesInfo_ = ownTablesInfo_.get();
  }
}

TCRConnection* TCRRecordSet::GetConnection() const { return command_ ? command_->GetConnection() : nullptr; }

void TCRRecordSet::SetConnection(TCRConnection* Value) { Cmd().SetConnection(Value); }

void TCRRecordSet::SetSQL(const std::string& Value) { Cmd().SetSQL(Value); }

// Answers false without a command instead of raising. GetCommandType answers ctUnknown in this
// class, so a provider has to override one of the two before Prepare will build fields.
bool TCRRecordSet::CommandReturnsCursor() const { return command_ && GetCommandType() == ctCursor; }

bool TCRRecordSet::IsCursorCommand() const { return CommandReturnsCursor(); }

bool TCRRecordSet::IsCommandFetchedAll() const {
  const TCursorState st = CursorState();
  return st == csInactive || st == csFetched;
}

bool TCRRecordSet::IsUnicode() const { return false; }

// ---- lifecycle ----

void TCRRecordSet::InternalPrepare() { Cmd().Prepare(); }

void TCRRecordSet::InternalUnPrepare() { Cmd().Unprepare(); }

void TCRRecordSet::UnprepareCommand() {
  InternalUnPrepare();
  Prepared = false;
}

void TCRRecordSet::Prepare() {
  if (Prepared) return;
  TMemData::Prepare();
  // A cursor statement gets its field descriptors at prepare time, which lets ExecuteAndFetch skip
  // the check later. If describing fails, the set is marked unprepared and the command is
  // unprepared too, then the first error is rethrown.
  if (CommandReturnsCursor()) {
    try {
      InitFields();
    } catch (...) {
      Prepared = false;
      Quietly([&] { InternalUnPrepare(); });
      throw;
    }
  }
}

void TCRRecordSet::UnPrepare() {
  try {
    TMemData::UnPrepare();
  } catch (...) {
    // The table descriptions are dropped on the failure path as well, so they do not outlive the
    // prepared statement they describe.
    if (tablesInfo_) Quietly([&] { tablesInfo_->Clear(); });
    throw;
  }
  if (tablesInfo_) tablesInfo_->Clear();
}

void TCRRecordSet::InternalOpen(bool DisableInitFields) {
  // A break request or end marker left from an earlier run must not stop this open.
  BreakRequested.store(false);
  LastBlockFetched = false;
  Eof = false;
  try {
    if (SmartFetchState == 0) ExecuteAndFetch(DisableInitFields);
    else OpenSmartFetch();
  } catch (...) {
    Quietly([&] { FreeFetchBuffer(); });
    // An explicitly prepared statement survives a failed open and can be opened again. Otherwise
    // it is unprepared, and a cursor past csExecuting goes back to csPrepared or csInactive to
    // match.
    if (!Prepared) Quietly([&] { InternalUnPrepare(); });
    Quietly([&] {
      if (command_ && CursorState() > csExecuting) SetCursorState(Prepared ? csPrepared : csInactive);
    });
    throw;
  }
}

bool TCRRecordSet::FirstParamHoldsArray() const {
  const TParamDescs& params = Cmd().GetParams();
  // Only the first parameter is examined, and an array of one element counts as a single value.
  return params.Count() > 0 && params.GetItem(0) && params.GetItem(0)->GetArraySize() > 1;
}

void TCRRecordSet::ExecuteAndFetch(bool DisableInitFields) {
  try {
    const int32_t batchIters = Cmd().GetBatchIters();
    const int32_t batchOffset = Cmd().GetBatchOffset();
    const bool firstIsArray = FirstParamHoldsArray();
    if (batchIters != 1 || batchOffset != 0 || firstIsArray) ExecCommandBatch(batchIters, batchOffset);
    else ExecCommandBatch(1, 0);
    if (!DisableInitFields || ForceCheckFieldDescs()) {
      // A prepared set that already has fields keeps them. Reopen passes DisableInitFields as
      // true, so there the check runs only if ForceCheckFieldDescs asks for it.
      if (!Prepared || IsFieldsEmpty()) CheckFieldDescs();
    }
    if (FetchAll || SmartFetchState != 0) FetchToEnd();
    else Fetch(false);
  } catch (...) {
    if (OnAfterOpenFetch) Quietly([&] { OnAfterOpenFetch(false); });
    throw;
  }
  // This call stands outside the try block, so an exception from the handler itself does not cause
  // a second call with false.
  if (OnAfterOpenFetch) OnAfterOpenFetch(true);
}

void TCRRecordSet::ExecCommandBatch(int32_t Iters, int32_t Offset) {
  TCRCommand& cmd = Cmd();
  if (Iters != 1 || Offset != 0 || FirstParamHoldsArray()) {
    cmd.ExecuteBatch(Iters, Offset);
  } else {
    // The command may still hold other batch values than the arguments given here, so one row at
    // offset 0 is set before the plain Execute.
    cmd.SetProp(prBatchIters, Variant(int32_t{1}));
    cmd.SetProp(prBatchOffset, Variant(int32_t{0}));
    cmd.Execute();
  }
  BreakRequested.store(false);
}

void TCRRecordSet::InternalClose() {
  LastBlockFetched = false;
  UpdatingTablePrepared = false;
  FreeFetchBuffer();
  CloseSmartFetch();
}

void TCRRecordSet::Reopen() {
  if (HasSourceData()) return;
  if (IsFullReopenRequired()) {
    TMemData::Reopen();
    return;
  }
  // The light path keeps the statement prepared and the descriptors in place: the cursor is wound
  // back, the cache is emptied and rebuilt, and the query runs again. Filter and sort follow the
  // open because they work on the newly fetched rows.
  if (CursorState() > csPrepared) SetCursorState(csPrepared);
  FreeData();
  InitData();
  if (OnBeforeReopen) OnBeforeReopen();
  InternalOpen(true);
  if (!GetFilterText().empty()) RefreshFilter();
  // The cache's local sort order holds after a reopen too.
  if (GetSortColumnCount() > 0) SortItems();
}

void TCRRecordSet::FreeData() {
  // The test uses the layout flag rather than SmartFetchState, which may have changed since the
  // records were laid out. Smart-fetch data goes before the base frees the records, and a set that
  // shares another's data leaves it to the source.
  if (smart_->TailInLayout && !HasSourceData()) FreeSmartFetchData();
  TMemData::FreeData();
}

void TCRRecordSet::CreateObjects() {
  TMemData::CreateObjects();
  ownTablesInfo_ = std::make_unique<TCRTablesInfo>(command_ ? command_->GetTableInfoClass()
                                                             : TCRTableInfoClass::Of<TCRTableInfo>());
  tablesInfo_ = ownTablesInfo_.get();
}

void TCRRecordSet::FreeObjects() {
  if (!HasSourceData()) ownTablesInfo_.reset();
  // The pointer is cleared in both cases: its target was either just freed or belongs to the
  // source.
  tablesInfo_ = nullptr;
  TMemData::FreeObjects();
}

void TCRRecordSet::ShareData(TData* Source) {
  TMemData::ShareData(Source);
  if (Source && Source->InheritsFrom(TCRRecordSet::StaticClassInfo())) {
    ownTablesInfo_.reset();
    // The list is borrowed, not copied, so the source has to stay alive while this set uses it.
    tablesInfo_ = static_cast<TCRRecordSet*>(Source)->tablesInfo_;
  }
}

void TCRRecordSet::Synchronize() {
  if (OnDataChanged) OnDataChanged();
  else TMemData::Synchronize();
}

void TCRRecordSet::InitFieldDescs() {
  TMemData::InitFieldDescs();
  InitFieldsMapping();
  InitFieldsEncryption();
}

// ---- record layout ----

void TCRRecordSet::InitRecordSize() {
  // Stored cells (wide strings at even offsets) and DataSize as the data
  // model lays them out; the tail areas follow the null indicators.
  TMemData::InitRecordSize();
  // Example: DataSize 20 and 2 indicator bytes put the assigned bits at 22. Ten fields need (10 -
  // 1) / 8 + 1 = 2 bytes, so the decrypted bits start at 24, and three encrypted fields take 1
  // byte. With smart fetch the state byte is at 25, the share index at 26 and the item reference
  // at 30; with 8-byte pointers the size is 38. Without smart fetch, 25 is rounded up to 26.
  int32_t size = DataSize + GetIndicatorSize();
  const int32_t count = Fields().Count();
  // Offsets are stored even for areas that take no space, so code must test the layout flag before
  // using one; the offset alone would point into the next area.
  AssignedBitsOffset = size;
  assignedBitsInLayout_ = AssignedBits && count > 0;
  if (assignedBitsInLayout_) size += (count - 1) / 8 + 1;
  DecryptedBitsOffset = size;
  const int32_t encrypted = EncryptedFieldCount();
  if (encrypted > 0) size += (encrypted - 1) / 8 + 1;
  SmartStateOffset = size;
  smart_->TailInLayout = SmartFetchState != 0;
  if (SmartFetchState != 0) size += 1;
  ShareIndexOffset = size;
  if (SmartFetchState != 0) size += 4;
  ItemRefOffset = size;
  if (SmartFetchState != 0) size += static_cast<int32_t>(sizeof(void*));
  if (size & 1) ++size;
  RecordSize = size;
}

bool TCRRecordSet::GetFieldAssigned(const TFieldDesc& FieldDesc, const void* RecBuf) const {
  if (!assignedBitsInLayout_ || !RecBuf || FieldDesc.FieldNo < 1 || FieldDesc.FieldNo > Fields().Count())
    return false;
  // FieldNo counts from 1. Field 10 gives bit 9, which is bit 1 of the second byte.
  const int32_t bit = FieldDesc.FieldNo - 1;
  const uint8_t byte = static_cast<const uint8_t*>(RecBuf)[AssignedBitsOffset + bit / 8];
  return (byte >> (bit % 8)) & 1u;
}

void TCRRecordSet::SetFieldAssigned(const TFieldDesc& FieldDesc, void* RecBuf, bool Value) {
  if (!assignedBitsInLayout_ || !RecBuf || FieldDesc.FieldNo < 1 || FieldDesc.FieldNo > Fields().Count())
    return;
  const int32_t bit = FieldDesc.FieldNo - 1;
  uint8_t& byte = static_cast<uint8_t*>(RecBuf)[AssignedBitsOffset + bit / 8];
  const auto mask = static_cast<uint8_t>(1u << (bit % 8));
  byte = Value ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
}

void TCRRecordSet::InitRecord(void* RecBuf) {
  TMemData::InitRecord(RecBuf);
  if (assignedBitsInLayout_ && RecBuf) {
    auto* p = static_cast<uint8_t*>(RecBuf) + AssignedBitsOffset;
    // This byte count must match the one in InitRecordSize, or the loop would run into the
    // decrypted bits. The layout flag guarantees at least one field.
    const int32_t n = (Fields().Count() - 1) / 8 + 1;
    for (int32_t i = 0; i < n; ++i) p[i] = 0;
  }
  if (smart_->TailInLayout && RecBuf) {
    // A fresh buffer belongs to no cached item yet, hence the share index -1 and the null
    // reference. InitItem instead makes a cached record refer to its own item.
    Marshal::WriteByte(RecBuf, SmartStateOffset, 1);
    Marshal::WriteInt32(RecBuf, ShareIndexOffset, -1);
    Marshal::WriteIntPtr(RecBuf, ItemRefOffset, nullptr);
  }
}

bool TCRRecordSet::GetNull(const TFieldDesc& FieldDesc, void* RecBuf) {
  // Under smart fetch a row's values may not have been read yet, so they are requested before the
  // null indicator is trusted. While a fetch is filling records this step is skipped.
  if (!InFetch) CheckRecordValues(RecBuf, &FieldDesc);
  return TMemData::GetNull(FieldDesc, RecBuf);
}

void TCRRecordSet::SetNull(const TFieldDesc& FieldDesc, void* RecBuf, bool Value) {
  TMemData::SetNull(FieldDesc, RecBuf, Value);
  SetFieldDecrypted(FieldDesc, RecBuf, !Value);
}

void TCRRecordSet::InitItem(PItemHeader Item) {
  TMemData::InitItem(Item);
  if (smart_->TailInLayout && Item) {
    void* rec = TBlockManager::GetRecordBuf(Item);
    Marshal::WriteByte(rec, SmartStateOffset, 0);
    Marshal::WriteInt32(rec, ShareIndexOffset, -1);
    Marshal::WriteIntPtr(rec, ItemRefOffset, Item);
  }
}

void TCRRecordSet::InitRecordFlags(PItemHeader Item) {
  TMemData::InitRecordFlags(Item);
  if (TCRConnection* connection = GetConnection()) RecordFlags = connection->GetRecordFlag34();
}

void TCRRecordSet::PutRecord(void* RecBuf) {
  // The reference is written before the base stores the record, so the buffer already names the
  // item it is stored to.
  if (smart_->TailInLayout && RecBuf && CurrentItem) Marshal::WriteIntPtr(RecBuf, ItemRefOffset, CurrentItem);
  TMemData::PutRecord(RecBuf);
}

void TCRRecordSet::SetBooleanOption(bool Value) {
  TMemData::SetBooleanOption(Value);
  if (command_) command_->RecordSetOption = Value;
}

// ---- sorting ----

void TCRRecordSet::CheckIndexFieldNames() {
  // Setting the names is guarded in SetIndexFieldNames, but UniDirectional can be turned on
  // afterwards without a test, so the pair is checked again here.
  if (UniDirectional && !GetIndexFieldNames().empty()) throw Exception(SIndexFieldNamesWithUniDirectional);
}

void TCRRecordSet::SetIndexFieldNames(const std::string& Value) {
  if (UniDirectional && !Value.empty()) throw Exception(SIndexFieldNamesWithUniDirectional);
  TMemData::SetIndexFieldNames(Value);
}

void TCRRecordSet::SortItems() {
  // Sorting covers cached rows only, so the remaining rows are fetched first.
  if (GetSortColumnCount() > 0) FetchToEnd();
  TMemData::SortItems();
}

// ---- properties ----

bool TCRRecordSet::SetProp(int32_t Prop, const Variant& Value) {
  switch (Prop) {
    case prUniDirectional:
      UniDirectional = PropToBool(Value);
      // Unidirectional mode turns FetchAll off even when FetchAllLocked is set; the lock only
      // guards the prFetchAll case.
      if (UniDirectional) FetchAll = false;
      return true;
    case prFetchRows: {
      const int32_t v = PropToInt(Value);
      if (v < 1 || v > 65535)
        throw Exception(Format("FetchRows must be between 1 and 65535, not %d", v));
      // A new count drops the row buffer, so one allocated under the old count is not reused.
      // Setting the same count keeps it.
      if (v != FetchRows) {
        FreeFetchBuffer();
        FetchRows = v;
      }
      return true;
    }
    case prFetchAll: {
      // The conversion comes before the lock test, so a value of the wrong kind raises even when
      // the change would be ignored.
      const bool v = PropToBool(Value);
      if (!FetchAllLocked) FetchAll = v && !UniDirectional;
      return true;
    }
    case prRecordSetFlag14: RecordSetFlag14 = PropToBool(Value); return true;
    case prStringsInRecord: StringsInRecord = PropToBool(Value); return true;
    case prIndexFieldNames: SetIndexFieldNames(PropToText(Value)); return true;
    case prRecordSetFlag30: RecordSetFlag30 = PropToBool(Value); return true;
    case prFetchAllLocked: FetchAllLocked = PropToBool(Value); return true;
    case prRecordSetFlag37: RecordSetFlag37 = PropToBool(Value); return true;
    case prRecordSetFlag38: RecordSetFlag38 = PropToBool(Value); return true;
    case prRecordSetValue39: RecordSetValue39 = PropToOrdinal(Value); return true;
    // The id is accepted but its value is neither converted nor stored.
    case prRecordSetValue41: return true;
    case prRecordSetNames42: EncryptedFields = PropToText(Value); return true;
    case prRecordSetFlag84: RecordSetFlag84 = PropToBool(Value); return true;
    case prRecordSetFlag85: RecordSetFlag85 = PropToBool(Value); return true;
    case prKeyFields:
      KeyFields = PropToText(Value);
      // The new text is stored first, so the key-field state is reset against the current names.
      KeyFieldsChanged();
      return true;
    case prUpdatingTable:
      UpdatingTable = PropToText(Value);
      KeyFieldsChanged();
      return true;
    case prPrefetchedFields: PrefetchedFields = PropToText(Value); return true;
    case prLiveBlock: LiveBlock = PropToBool(Value); return true;
    case prRecordSetFlag94: AssignedBits = PropToBool(Value); return true;
    default:
      // This call does not return, so an unknown id raises instead of answering false. A provider
      // has to handle its own ids before passing the rest on.
      RaiseInvalidProp("TCRRecordSet.SetProp", Prop);
  }
}

// Fewer ids are answered here than SetProp accepts: prFetchRows, for example, can be set but
// raises when asked for, and its value is read from the public field.
bool TCRRecordSet::GetProp(int32_t Prop, Variant& Value) {
  switch (Prop) {
    case prFetchAll: Value = Variant(FetchAll); return true;
    case prRecordSetFlag30: Value = Variant(RecordSetFlag30); return true;
    case prRecordSetFlag37: Value = Variant(RecordSetFlag37); return true;
    case prRecordSetFlag38: Value = Variant(RecordSetFlag38); return true;
    case prRecordSetValue39: Value = Variant(RecordSetValue39); return true;
    case prRecordSetFlag84: Value = Variant(RecordSetFlag84); return true;
    case prRecordSetFlag85: Value = Variant(RecordSetFlag85); return true;
    case prKeyFields: Value = Variant(KeyFields); return true;
    case prRecordSetFlag94: Value = Variant(AssignedBits); return true;
    default:
      RaiseInvalidProp("TCRRecordSet.GetProp", Prop);
  }
}

}  // namespace tavrin
