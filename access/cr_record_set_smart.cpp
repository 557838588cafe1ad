// Smart fetch of the provider record set: the open reads only the keys (and
// any prefetched fields) of every row; the complete rows of a group of up
// to FetchRows neighbouring items are read by key when one of them is first
// looked at, and with LiveBlock the previous group gives its values back.
// Invariants: the command holds the user's text again after every failed
// open and after close, with its CreateParams flag as it was; the
// parameters a by-key statement added leave the command before the next
// statement is set; the complex values of a complete item are owned by its
// share entry (one reference per value, whatever the number of holders),
// the values of a key-only item by the item itself; nothing is released
// twice and nothing leaks when items, copies and the by-key block go.
#include <algorithm>
#include <cstring>
#include <string>

#include "access/cr_props.h"
#include "access/cr_record_set.h"
#include "access/cr_record_set_smart.h"
#include "access/param_desc.h"
#include "access/sql_generator.h"
#include "base/ascii.h"
#include "base/byte_conv.h"
#include "base/rtl_exception.h"

namespace tavrin {

inline constexpr const char* SNoDataToFetch = "There is no data to fetch";
inline constexpr const char* SFieldsNotCorresponding =
    "Fields of received result set do not correspond to fields of source dataset";
inline constexpr const char* SRecordNotFound = "Record is not found";

namespace {

using IH = ItemHeader;

// FieldMarks is indexed by FieldNo. MarkKey says that the key-only statement reads the field, so
// its value stays with the item when the others are released.
constexpr uint8_t MarkKey = 1;
// Set together with MarkKey on every field of the key-only result once PrefetchedFields is not
// empty. A field with this mark is read without starting a by-key fetch.
constexpr uint8_t MarkPrefetched = 2;


void* Rec(PItemHeader Item) noexcept { return TBlockManager::GetRecordBuf(Item); }

// Switches the command's CreateParams flag off and back to what it was.
class CreateParamsOff {
 public:
  explicit CreateParamsOff(TCRCommand& Cmd) : cmd_(Cmd), was_(Cmd.GetCreateParams()) {
    cmd_.SetCreateParamsFlag(false);
  }
  // Restoring in the destructor covers the paths where setting a statement throws.
  ~CreateParamsOff() { cmd_.SetCreateParamsFlag(was_); }
  CreateParamsOff(const CreateParamsOff&) = delete;
  CreateParamsOff& operator=(const CreateParamsOff&) = delete;

 private:
  TCRCommand& cmd_;
  bool was_;
};

// Server type, length and scale must agree as well as the data type, because values of the second
// result are stored through the descriptors of the first.
bool SameDescription(const TCRFieldDesc& A, const TCRFieldDesc& B, bool CaseSensitive) {
  return A.DBType == B.DBType && A.DBLength == B.DBLength && A.DBScale == B.DBScale &&
         A.GetDataType() == B.GetDataType() &&
         (CaseSensitive ? A.ActualName == B.ActualName : SameTextAscii(A.ActualName, B.ActualName));
}

}  // namespace

// ---- the record tail ----

bool TCRRecordSet::SmartTail() const noexcept { return smart_->TailInLayout; }

bool TCRRecordSet::FetchingSmartValues() const noexcept { return smart_->FetchingValues; }

// Sharing is off until the key-only rows are in and off again once the close sets state 1. Records
// are then counted value by value instead of through the share table.
bool TCRRecordSet::SharingOn() const noexcept { return SmartFetchState == 3 && smart_->TailInLayout; }

// State 0 means that the values are still to be read by key, 1 that the item is complete and holds
// a claim on its share, and 2 that the item has given its claim up while copies keep the values
// alive. A record without the tail reports 1, so it never asks for a fetch.
uint8_t TCRRecordSet::RecordSmartState(const void* RecBuf) const {
  return SmartTail() ? Marshal::ReadByte(RecBuf, SmartStateOffset) : 1;
}

int32_t TCRRecordSet::RecordShareIndex(const void* RecBuf) const {
  return SmartTail() ? Marshal::ReadInt32(RecBuf, ShareIndexOffset) : -1;
}

PItemHeader TCRRecordSet::RecordItemRef(const void* RecBuf) const {
  return SmartTail() ? static_cast<PItemHeader>(Marshal::ReadIntPtr(RecBuf, ItemRefOffset)) : nullptr;
}

namespace {

// These writers do not test for the tail; callers must know that the layout has it.
void SetSmartState(void* RecBuf, int32_t Offset, uint8_t Value) { Marshal::WriteByte(RecBuf, Offset, Value); }
void SetShareIndex(void* RecBuf, int32_t Offset, int32_t Value) { Marshal::WriteInt32(RecBuf, Offset, Value); }
void SetItemRef(void* RecBuf, int32_t Offset, PItemHeader Value) { Marshal::WriteIntPtr(RecBuf, Offset, Value); }

}  // namespace

// An entry is two bytes, an in-use mark and a count raised by ShareCountBase, so entry 3 lies in
// bytes 6 and 7. An index of -1, one past the table or a free entry gives 0 holders.
int32_t TCRRecordSet::ShareHolders(int32_t Index) const {
  const std::vector<uint8_t>& t = smart_->ShareTable;
  if (Index < 0 || static_cast<size_t>(Index) * 2 + 1 >= t.size() || t[static_cast<size_t>(Index) * 2] == 0)
    return 0;
  return t[static_cast<size_t>(Index) * 2 + 1] - ShareCountBase;
}

// ---- share entries ----

namespace {

// The scan starts at the hint, which is the entry freed last or the one after the entry taken
// last. The new entry already counts the caller as its first holder.
int32_t TakeShareEntry(TSmartFetchRuntime& rt) {
  std::vector<uint8_t>& t = rt.ShareTable;
  int32_t count = static_cast<int32_t>(t.size() / 2);
  int32_t i = std::max(rt.NextFreeShare, 0);
  for (;; ++i) {
    if (i >= count) {
      // The table grows in bytes, two for each entry, and the zero fill marks the new entries as
      // free.
      t.resize(t.size() + ShareTableGrowth * 2, 0);
      count += ShareTableGrowth;
    }
    if (t[static_cast<size_t>(i) * 2] == 0) break;
  }
  t[static_cast<size_t>(i) * 2] = ShareEntryInUse;
  t[static_cast<size_t>(i) * 2 + 1] = ShareCountBase + 1;
  rt.NextFreeShare = i + 1;
  return i;
}

void FreeShareEntry(TSmartFetchRuntime& rt, int32_t Index) {
  rt.ShareTable[static_cast<size_t>(Index) * 2] = 0;
  rt.ShareTable[static_cast<size_t>(Index) * 2 + 1] = 0;
  rt.NextFreeShare = Index;
}

// Gives the raw count byte, ShareCountBase included, without a range check, so callers test
// ShareHolders first. The reference must not be kept across TakeShareEntry, which may move the
// table.
uint8_t& ShareCount(TSmartFetchRuntime& rt, int32_t Index) { return rt.ShareTable[static_cast<size_t>(Index) * 2 + 1]; }

}  // namespace

// The complex values of a record that are not read with the keys are
// released and their cells cleared, so nothing can release them again.
void TCRRecordSet::ReleaseItemValues(PItemHeader Item) {
  void* rec = Rec(Item);
  for (TObject* obj : Fields()) {
    auto* fd = static_cast<TFieldDesc*>(obj);
    if (!fd || fd->FieldDescKind == fdkCalculated || !fd->IsComplex()) continue;
    // Key values stay because the item must still be found by them: the next by-key fetch builds
    // its statement from the item and MergeFetchedValues compares them.
    if (fd->FieldNo < smart_->FieldMarks.size() && (smart_->FieldMarks[fd->FieldNo] & MarkKey)) continue;
    FreeComplexField(rec, *fd);
    Marshal::WriteIntPtr(rec, fd->DataOffset, nullptr);
    Marshal::WriteByte(rec, IndicatorOffset(*fd), 1);
  }
}

void TCRRecordSet::AddRefRecordObjects(void* RecBuf) {
  if (!RecBuf) return;
  if (!SharingOn()) {
    AddRefComplexFields(RecBuf);
    return;
  }
  TSmartFetchRuntime& rt = *smart_;
  const int32_t index = RecordShareIndex(RecBuf);
  // While the entry has room, a new holder costs one count and no reference on the single values.
  if (index >= 0 && ShareHolders(index) > 0 && ShareCount(rt, index) < ShareCountMax) {
    ++ShareCount(rt, index);
    return;
  }
  // No entry, or one that counts all the holders it can: the record gets
  // an entry of its own and references of its own on its values.
  PItemHeader item = RecordItemRef(RecBuf);
  // Copies recognise their item by its equal share index, so a cached item must not change its
  // index while they hold the old entry.
  if (index >= 0 && item && Rec(item) == RecBuf)
    throw EAssertionFailed("TCRRecordSet.AddRefRecordObjects: a cached item cannot leave its share");
  SetShareIndex(RecBuf, ShareIndexOffset, TakeShareEntry(rt));
  AddRefComplexFields(RecBuf);
}

// With KeepValues the caller goes on using the values after the claim is gone. Where other holders
// remain, or the item is about to release its own references, the record first takes references of
// its own; where it is the last holder of its own entry, the existing references simply pass on.
void TCRRecordSet::ReleaseRecordObjects(void* RecBuf, bool KeepValues) {
  if (!RecBuf) return;
  if (!SharingOn()) {
    // A copy that held a share of an earlier open: its values went with
    // that open's rows.
    if (SmartTail() && RecordShareIndex(RecBuf) >= 0) {
      SetShareIndex(RecBuf, ShareIndexOffset, -1);
      return;
    }
    if (!KeepValues) FreeComplexFields(RecBuf, true);
    return;
  }
  TSmartFetchRuntime& rt = *smart_;
  const int32_t index = RecordShareIndex(RecBuf);
  PItemHeader item = RecordItemRef(RecBuf);
  if (index < 0 || !item || ShareHolders(index) < 1)
    throw EAssertionFailed("TCRRecordSet.ReleaseRecordObjects: the record holds no share");
  // The item may have left the cache since the copy was made, so its block serial is tested before
  // its flag is read.
  const bool itemLive = BlockManager().ItemBlockSerial(item) != 0 && IH::Flag(item) == ItemFlagUsed;
  void* itemRec = itemLive ? Rec(item) : nullptr;
  const bool last = ShareCount(rt, index) == ShareCountBase + 1;

  if (itemRec == RecBuf) {
    // The item's own claim.
    if (last) {
      ReleaseItemValues(item);
      FreeShareEntry(rt, index);
      SetShareIndex(itemRec, ShareIndexOffset, -1);
      SetSmartState(itemRec, SmartStateOffset, 0);
    } else {
      --ShareCount(rt, index);
      // Copies still hold the values. The item keeps its share index, so that the last copy to go
      // can find it and set it back to state 0.
      SetSmartState(itemRec, SmartStateOffset, 2);
    }
    return;
  }
  // Equal indices mean that the copy and the item point to the same values, with one set of
  // references between them.
  if (itemRec && RecordShareIndex(itemRec) == index) {
    if (last) {
      // The item has given its claim up: its values go with this copy,
      // the key values stay with the item, which reads the rest again.
      if (KeepValues) AddRefComplexFields(RecBuf);
      ReleaseItemValues(item);
      FreeShareEntry(rt, index);
      SetShareIndex(itemRec, ShareIndexOffset, -1);
      if (RecordSmartState(itemRec) == 2) SetSmartState(itemRec, SmartStateOffset, 0);
      // The copy has lost its values with the item, so a later read through it must fetch them
      // again.
      SetSmartState(RecBuf, SmartStateOffset, 0);
    } else {
      if (KeepValues) AddRefComplexFields(RecBuf);
      --ShareCount(rt, index);
    }
    SetShareIndex(RecBuf, ShareIndexOffset, -1);
    return;
  }
  // An entry of the copy's own, or one its (removed) item left to it.
  if (last) {
    if (!KeepValues) FreeComplexFields(RecBuf, true);
    FreeShareEntry(rt, index);
  } else {
    if (KeepValues) AddRefComplexFields(RecBuf);
    --ShareCount(rt, index);
  }
  SetShareIndex(RecBuf, ShareIndexOffset, -1);
}

// RecBuf becomes a copy of the item's record and a holder of its share.
void TCRRecordSet::ShareInto(void* ItemRec, void* RecBuf) {
  TSmartFetchRuntime& rt = *smart_;
  const int32_t index = RecordShareIndex(ItemRec);
  // A full count byte cannot take another holder; the copy then gets an entry and references of
  // its own instead of letting the count overflow.
  const bool room = index >= 0 && ShareHolders(index) > 0 && ShareCount(rt, index) < ShareCountMax;
  if (room) ++ShareCount(rt, index);
  // The tail is copied too, which gives RecBuf the item's state, share index and item reference
  // without further writes.
  std::memcpy(RecBuf, ItemRec, static_cast<size_t>(RecordSize));
  if (!room) {
    SetShareIndex(RecBuf, ShareIndexOffset, TakeShareEntry(rt));
    AddRefComplexFields(RecBuf);
  }
}

// The pointer is read after the check, because the fetch may fill or replace the record's cells.
// While a fetch runs the check is left out, so reading key values for the statement does not start
// another fetch.
void* TCRRecordSet::GetFieldObjectPointer(const TFieldDesc& Field, void* RecBuf) {
  if (!smart_->FetchingValues) CheckRecordValues(RecBuf, &Field);
  return Marshal::ReadIntPtr(RecBuf, Field.DataOffset);
}

// While smart fetch is open the command holds a generated statement, so the user's text comes from
// the saved copy.
std::string TCRRecordSet::GetSmartFetchUserSQL() const {
  if (smart_->SQLSaved) return smart_->SavedSQL;
  return GetCommand() ? GetCommand()->GetSQL() : std::string();
}

// ---- statements ----

void TCRRecordSet::RemoveAddedKeyParams() {
  TSmartFetchRuntime& rt = *smart_;
  if (rt.Info) rt.Info->KeyParamsAdded = false;
  if (rt.AddedParams.empty()) return;
  TCRCommand& cmd = Cmd();
  TDAParamsInfo& occurrences = cmd.GetParamsInfo();
  TParamDescs& params = cmd.GetParams();
  // The occurrences go first, since they refer to the parameter through ParamRef. They are walked
  // from the end so that a deletion does not shift those still to be looked at.
  for (TParamDesc* p : rt.AddedParams) {
    for (int i = occurrences.Count() - 1; i >= 0; --i)
      if (occurrences.GetItem(i)->ParamRef == p) occurrences.Delete(i);
    const int at = params.IndexOf(p);
    if (at >= 0) params.Delete(at);
  }
  rt.AddedParams.clear();
}

// SmartFetchState picks the statement: 1 describes all fields, 2 reads the keys and prefetched
// fields of every row, 3 reads the complete rows of Count items from FirstItem on. The first two
// calls pass no item.
void TCRRecordSet::SetSmartFetchSQL(PItemHeader FirstItem, int32_t Count) {
  if (!SQLGenerator) throw EAssertionFailed("TCRRecordSet.SetSmartFetchSQL: no SQL generator is bound");
  TSmartFetchRuntime& rt = *smart_;
  TCRCommand& cmd = Cmd();
  CreateParamsOff createParamsOff(cmd);
  if (!rt.Info) {
    rt.Info = std::make_unique<TSmartFetchInfo>();
    rt.Info->Generator = SQLGenerator->CloneGenerator();
  }
  TSmartFetchInfo& info = *rt.Info;
  std::string sql;
  switch (SmartFetchState) {
    case 1:
      info.Generator->GenerateSmartFetchMetaInfoSQL(sql);
      cmd.SetSQL(sql);
      break;
    case 2:
      if (OnGetSmartFetchKeyOnlySQL) OnGetSmartFetchKeyOnlySQL(sql);
      // A handler that leaves the text empty hands the work to the generator.
      if (sql.empty()) {
        TCRFieldDescList prefetched;
        ParseFieldNames(prefetched, PrefetchedFields, true);
        info.Generator->GenerateSmartFetchKeyOnlySQL(sql, prefetched);
      }
      cmd.SetSQL(sql);
      break;
    case 3: {
      RemoveAddedKeyParams();
      // Done until the first by-key result has passed its field check; later groups reuse the
      // prepared parts in info. If that first fetch fails, the next one prepares again.
      if (!rt.SmartFieldsChecked) {
        TCRFieldDescList keys;
        GetKeyFieldDescs(keys, false);
        if (keys.empty()) throw ESmartFetchError(SNoKeyFields);
        info.KeyFields = keys;
        // The user's text goes back into the command for a moment, because the by-key statement is
        // built from its final text and its parameter occurrences.
        cmd.SetSQL(rt.SavedSQL);
        info.ParamsInfo.Clear();
        TDAParamsInfo& occurrences = cmd.GetParamsInfo();
        for (int i = 0; i < occurrences.Count(); ++i) info.ParamsInfo.AddItem()->Assign(occurrences.GetItem(i));
        info.Generator->PrepareSmartFetchDataByKeySQL(cmd.GetFinalSQLText(), info);
      }
      if (!FirstItem || Count <= 0) throw ESmartFetchError(SNoDataToFetch);
      TParamDescs& params = cmd.GetParams();
      // The generator adds its key parameters straight to the command. Comparing with this
      // snapshot afterwards tells which ones are new and must leave again.
      std::vector<TParamDesc*> before;
      for (int i = 0; i < params.Count(); ++i) before.push_back(params.GetItem(i));
      TDASQLParamsInfo occurrences;
      try {
        info.Generator->GenerateSmartFetchDataByKeySQL(sql, info, occurrences, FirstItem, Count);
      } catch (...) {
        // The generator may throw after adding some parameters; those are collected and removed
        // before the exception goes on.
        for (int i = 0; i < params.Count(); ++i)
          if (std::find(before.begin(), before.end(), params.GetItem(i)) == before.end())
            rt.AddedParams.push_back(params.GetItem(i));
        RemoveAddedKeyParams();
        throw;
      }
      for (int i = 0; i < params.Count(); ++i)
        if (std::find(before.begin(), before.end(), params.GetItem(i)) == before.end())
          rt.AddedParams.push_back(params.GetItem(i));
      cmd.SetFinalSQL(sql);
      TDAParamsInfo& cmdOccurrences = cmd.GetParamsInfo();
      // The occurrences must match the generated text, so the command's list is replaced by the
      // one the generator filled for it.
      cmdOccurrences.Clear();
      for (int i = 0; i < occurrences.Count(); ++i) cmdOccurrences.Add()->Assign(occurrences.GetItem(i));
      info.KeyParamsAdded = true;
      break;
    }
    default:
      throw Exception(Format(SInternalErrorInvalidValue, "TCRRecordSet.SetSmartFetchSQL", "FSmartFetchState",
                             std::to_string(SmartFetchState).c_str()));
  }
  if (cmd.GetFinalSQLText().empty()) throw ESmartFetchError(SOnlySelectAllowed);
}

// ---- fields ----

void TCRRecordSet::CheckFieldDescs() {
  TSmartFetchRuntime& rt = *smart_;
  // The spare list is swapped in as the record set's own, so the usual describing code fills it,
  // and is then swapped back for the comparison. The real descriptors take over column numbers and
  // marks from it but are not rebuilt.
  auto describeInto = [&](bool values) {
    rt.SmartFetchFields->Clear();
    SwapFieldList(rt.SmartFetchFields);
    try {
      InternalInitFieldDescs();
      AnalyseFieldTables(TAnalyseTablesProc());
    } catch (...) {
      // Swapping back first keeps the record set from being left with the half-filled spare list.
      SwapFieldList(rt.SmartFetchFields);
      rt.SmartFetchFields->Clear();
      throw;
    }
    SwapFieldList(rt.SmartFetchFields);
    try {
      if (values) CheckSmartFetchValueFields(*rt.SmartFetchFields, Fields());
      else CheckSmartFetchKeyFields(*rt.SmartFetchFields, Fields());
    } catch (...) {
      rt.SmartFetchFields->Clear();
      throw;
    }
    rt.SmartFetchFields->Clear();
  };
  switch (SmartFetchState) {
    case 0:
      InitFields();
      break;
    case 1:
      rt.SmartFieldsChecked = false;
      InitFields();
      // New descriptors: what was worked out for the old ones is gone.
      ResetUpdatingTable();
      // One element more than there are fields, so that a FieldNo equal to the count still has a
      // mark.
      rt.FieldMarks.assign(static_cast<size_t>(Fields().Count()) + 1, 0);
      if (OnTablesAnalysed) OnTablesAnalysed();
      else AnalyseFieldTables(TAnalyseTablesProc());
      break;
    case 2:
      describeInto(false);
      break;
    case 3:
      // Only the first by-key result after the open is described and compared; later groups skip
      // this.
      if (!rt.SmartFieldsChecked) {
        describeInto(true);
        rt.SmartFieldsChecked = true;
      }
      break;
    default:
      throw Exception(Format(SInternalErrorInvalidValue, "TCRRecordSet.CheckFieldDescs", "FSmartFetchState",
                             std::to_string(SmartFetchState).c_str()));
  }
}

void TCRRecordSet::CheckSmartFetchKeyFields(TFieldDescs& NewFields, TFieldDescs& Fields) {
  TSmartFetchRuntime& rt = *smart_;
  if (NewFields.Count() == 0) throw ESmartFetchError(SNoKeyFields);
  rt.FieldMarks.assign(static_cast<size_t>(Fields.Count()) + 1, 0);
  for (int i = 0; i < Fields.Count(); ++i) {
    TFieldDesc* fd = Fields.Items(i);
    // Fields that the key-only statement does not read keep -1 as their column number, and the
    // loop below sets the number for those it does read.
    if (fd->FieldDescKind != fdkCalculated) fd->ActualFieldNo = -1;
  }
  const bool caseSensitive = IsCaseSensitiveNames();
  for (int i = 0; i < NewFields.Count(); ++i) {
    auto* nf = static_cast<TCRFieldDesc*>(NewFields.Items(i));
    // Found by name, because the key-only result has fewer columns than the field list and its
    // positions do not line up.
    auto* f = static_cast<TCRFieldDesc*>(Fields.FindField(nf->Name));
    if (!f) throw ESmartFetchError(SNoKeyFields);
    if (!SameDescription(*nf, *f, caseSensitive)) throw ESmartFetchError(SFieldsNotCorresponding);
    // Without PrefetchedFields the mark is MarkKey alone (1), so even looking at a key field
    // brings the complete row. With them it is 3 and the field is read from the key-only row.
    if (f->FieldNo < rt.FieldMarks.size())
      rt.FieldMarks[f->FieldNo] = static_cast<uint8_t>(MarkKey | (PrefetchedFields.empty() ? 0 : MarkPrefetched));
    f->ActualFieldNo = nf->ActualFieldNo;
  }
}

void TCRRecordSet::CheckSmartFetchValueFields(TFieldDescs& NewFields, TFieldDescs& Fields) {
  if (Fields.Count() < NewFields.Count()) throw ESmartFetchError(SFieldsNotCorresponding);
  const bool caseSensitive = IsCaseSensitiveNames();
  for (int i = 0; i < NewFields.Count(); ++i) {
    auto* nf = static_cast<TCRFieldDesc*>(NewFields.Items(i));
    // By-key columns are matched by position, unlike the key-only ones. With 4 columns and 5
    // fields, the fifth field must not be a data field, or the check below raises.
    auto* f = static_cast<TCRFieldDesc*>(Fields.Items(i));
    if (!SameDescription(*nf, *f, caseSensitive)) throw ESmartFetchError(SFieldsNotCorresponding);
    f->ActualFieldNo = nf->ActualFieldNo;
  }
  for (int i = NewFields.Count(); i < Fields.Count(); ++i)
    if (Fields.Items(i)->FieldDescKind == fdkData) throw ESmartFetchError(SFieldsNotCorresponding);
}

// ---- open and close ----

void TCRRecordSet::OpenSmartFetch() {
  if (Prepared) throw EAssertionFailed("TCRRecordSet: smart fetch opens an unprepared record set only");
  TSmartFetchRuntime& rt = *smart_;
  TCRCommand& cmd = Cmd();
  rt.SavedSQL = cmd.GetSQL();
  rt.SQLSaved = true;
  rt.SavedParamCount = cmd.GetParams().Count();
  try {
    SmartFetchState = 1;
    SetSmartFetchSQL(nullptr, 0);
    CheckFieldDescs();
    SmartFetchState = 2;
    SetSmartFetchSQL(nullptr, 0);
    ExecuteAndFetch(false);
    // State 3 comes after the key rows are in, so no share entries are used while they are being
    // stored.
    SmartFetchState = 3;
  } catch (...) {
    RestoreUserSQL();
    throw;
  }
}

void TCRRecordSet::RestoreUserSQL() {
  TSmartFetchRuntime& rt = *smart_;
  if (!rt.SQLSaved) return;
  TCRCommand& cmd = Cmd();
  CreateParamsOff createParamsOff(cmd);
  // The added parameters must go while AddedParams still describes the command's current list,
  // that is, before the user's text is set.
  RemoveAddedKeyParams();
  cmd.SetSQL(rt.SavedSQL);
  rt.SavedSQL.clear();
  rt.SQLSaved = false;
}

void TCRRecordSet::CloseSmartFetch() {
  if (SmartFetchState == 0 || !smart_->SQLSaved) return;
  // Leaving state 3 turns sharing off, so records released later no longer look into the share
  // table.
  SmartFetchState = 1;
  RestoreUserSQL();
}

void TCRRecordSet::FreeSmartFetchData() noexcept {
  TSmartFetchRuntime& rt = *smart_;
  rt.LiveItem = nullptr;
  // This drops the counts alone and releases no values; a copy that still carries an old index is
  // handled in ReleaseRecordObjects.
  rt.ShareTable.clear();
  rt.NextFreeShare = 0;
  if (rt.SmartBlock) {
    ReleaseBlockValues(rt.SmartBlock);
    BlockManager().FreeBlock(rt.SmartBlock, true);
    rt.SmartBlock = nullptr;
  }
}

// ---- the by-key fetch ----

// One block of by-key rows into the smart block. Rows beyond what the
// block holds (a server answering more rows than keys were asked for) are
// read and dropped, so the result is still read to its end.
bool TCRRecordSet::FetchSmartBlock() {
  TSmartFetchRuntime& rt = *smart_;
  TBlockManager& bm = BlockManager();
  bm.RecordSize = RecordSize;
  // The block's item count has 16 bits. A FetchRows of 70000 would be cut to 4464 by the cast, so
  // values outside 1 to 65535 use the default count.
  const auto rows = static_cast<uint16_t>(FetchRows >= 1 && FetchRows <= 65535 ? FetchRows : bm.DefaultItemCount);
  // A block that is too small for the current FetchRows is replaced; a larger one is kept.
  if (rt.SmartBlock && BlockHeader::ItemCount(rt.SmartBlock) < rows) {
    ReleaseBlockValues(rt.SmartBlock);
    bm.FreeBlock(rt.SmartBlock, true);
    rt.SmartBlock = nullptr;
  }
  if (!rt.SmartBlock) {
    bm.AllocBlock(rt.SmartBlock, rows, true);
    BlockHeader::SetUsedItems(rt.SmartBlock, 0);
    for (int32_t i = 0; i < rows; ++i) {
      PItemHeader it = BlockItem(rt.SmartBlock, i);
      IH::SetFlag(it, ItemFlagFree);
      IH::SetPrev(it, nullptr);
      IH::SetNext(it, nullptr);
    }
  }
  PBlockHeader block = rt.SmartBlock;
  PBlockHeader scratch = nullptr;
  // Used items mean that an earlier call has already stored this result's rows, so what follows
  // goes to a scratch block. FetchValues sets the count to 0 before each statement.
  if (BlockHeader::UsedItems(block) > 0) {
    bm.AllocBlock(scratch, rows, true);
    block = scratch;
  }
  if (!FetchBuffer) AllocFetchBuffer();
  int32_t fetched = 0;
  try {
    InitBlock(block);
    InFetch = true;
    InternalFetch(block, false, fetched);
    InFetch = false;
  } catch (...) {
    InFetch = false;
    ReleaseBlockValues(block);
    if (scratch) bm.FreeBlock(scratch, true);
    else BlockHeader::SetUsedItems(block, 0);
    throw;
  }
  // The count is limited to the block's size before it is used to walk the items.
  fetched = std::clamp<int32_t>(fetched, 0, BlockHeader::ItemCount(block));
  RowsFetched = fetched;
  if (scratch) {
    ReleaseBlockValues(scratch);
    bm.FreeBlock(scratch, true);
    return fetched > 0;
  }
  for (int32_t i = 0; i < fetched; ++i) {
    PItemHeader it = BlockItem(block, i);
    IH::SetFlag(it, ItemFlagUsed);
    InitItem(it);
    IH::SetPrev(it, i > 0 ? BlockItem(block, i - 1) : nullptr);
    IH::SetNext(it, i + 1 < fetched ? BlockItem(block, i + 1) : nullptr);
  }
  BlockHeader::SetUsedItems(block, static_cast<uint16_t>(fetched));
  // By-key rows carry the stored (encrypted) form like any fetched row.
  DecryptBlockRecords(block, fetched);
  return fetched > 0;
}

void TCRRecordSet::MergeFetchedValues(PItemHeader FirstItem, int32_t Count) {
  TSmartFetchRuntime& rt = *smart_;
  TBlockManager& bm = BlockManager();
  TCRFieldDescList keys;
  GetKeyFieldDescs(keys, false);
  const int32_t rows = rt.SmartBlock ? BlockHeader::UsedItems(rt.SmartBlock) : 0;
  std::vector<bool> taken(static_cast<size_t>(rows), false);
  PItemHeader item = FirstItem;
  for (int32_t n = 0; n < Count && item; ++n, item = IH::Next(item)) {
    // Items that already hold their values are left alone, so their shares and copies are not
    // disturbed.
    if (IH::Flag(item) != ItemFlagUsed || RecordSmartState(Rec(item)) != 0) continue;
    void* rec = Rec(item);
    int32_t match = -1;
    for (int32_t j = 0; j < rows && match < 0; ++j) {
      if (taken[static_cast<size_t>(j)]) continue;
      void* row = BlockRecord(rt.SmartBlock, j);
      bool equal = true;
      for (TCRFieldDesc* key : keys)
        if (CompareFields(rec, row, *key, 0, false) != 0) {
          equal = false;
          break;
        }
      if (equal) match = j;
    }
    // No row with this key came back. The item is only marked here, since the chain is still being
    // walked; CollectAndFetch removes it afterwards.
    if (match < 0) {
      IH::SetStatus(item, isDeleted);
      IH::SetUpdateResult(item, urApplied);
      IH::SetFilterResult(item, fsOmitted);
      continue;
    }
    // A row is used once, so two items with equal keys get two different rows if the server sent
    // two.
    taken[static_cast<size_t>(match)] = true;
    // The values read with the keys are released first, because the copy overwrites their
    // pointers.
    FreeComplexFields(rec, true);
    bm.CopyRecord(BlockItem(rt.SmartBlock, match), item);
    IH::SetFlag(item, ItemFlagUsed);
    bm.SetRollback(item, nullptr);
    IH::SetStatus(item, isUnmodified);
    IH::SetUpdateResult(item, urNone);
    IH::SetFilterResult(item, fsNotChecked);
    SetSmartState(rec, SmartStateOffset, 1);
    SetItemRef(rec, ItemRefOffset, item);
    // The item starts as the sole holder of a fresh entry. The copy brought over bare pointers, so
    // the references taken next keep the values alive when the block's own are released.
    SetShareIndex(rec, ShareIndexOffset, TakeShareEntry(rt));
    AddRefComplexFields(rec);
  }
  // The by-key rows gave their values to the items (which took references
  // of their own): theirs go now, once.
  if (rt.SmartBlock) {
    ReleaseBlockValues(rt.SmartBlock);
    BlockHeader::SetUsedItems(rt.SmartBlock, 0);
  }
}

void TCRRecordSet::FetchValues(PItemHeader FirstItem, int32_t Count) {
  TSmartFetchRuntime& rt = *smart_;
  // Raised before the event and the statement, because both may read fields of state 0 items and
  // CheckRecordValues would otherwise start a second fetch inside this one.
  rt.FetchingValues = true;
  try {
    if (OnBeforeFetchValues) OnBeforeFetchValues(FirstItem, Count);
    TCRCommand& cmd = Cmd();
    cmd.ResetReadState();
    SetCursorState(csInactive);
    cmd.SetCommandType(ctUnknown);
    if (rt.SmartBlock) {
      ReleaseBlockValues(rt.SmartBlock);
      BlockHeader::SetUsedItems(rt.SmartBlock, 0);
    }
    SetSmartFetchSQL(FirstItem, Count);
    ExecuteAndFetch(false);
    MergeFetchedValues(FirstItem, Count);
  } catch (...) {
    if (rt.SmartBlock) {
      ReleaseBlockValues(rt.SmartBlock);
      BlockHeader::SetUsedItems(rt.SmartBlock, 0);
    }
    rt.FetchingValues = false;
    // The after-event runs on failure too, so whatever the before-event started gets its matching
    // call.
    if (OnAfterFetchValues) Quietly([&] { OnAfterFetchValues(); });
    throw;
  }
  rt.FetchingValues = false;
  if (OnAfterFetchValues) OnAfterFetchValues();
}

void TCRRecordSet::CollectAndFetch(PItemHeader& Item, bool& Deleted) {
  TSmartFetchRuntime& rt = *smart_;
  Deleted = false;
  const int32_t groupMax = FetchRows >= 1 ? FetchRows : BlockManager().DefaultItemCount;
  // A second round happens when the item asked for is gone and the neighbour that took its place
  // has no values yet.
  while (Item && RecordSmartState(Rec(Item)) == 0) {
    // 1. The previous group gives its values up.
    if (LiveBlock) {
      PItemHeader it = rt.LiveItem;
      for (int32_t n = 0; n < groupMax && it; ++n, it = IH::Next(it)) {
        void* rec = Rec(it);
        if (RecordSmartState(rec) != 1) continue;
        const int32_t index = RecordShareIndex(rec);
        // With other holders the item gives up just its claim and the values stay for the copies.
        // As the only holder it releases them and goes back to state 0.
        if (index >= 0 && ShareHolders(index) > 1) {
          --ShareCount(rt, index);
          SetSmartState(rec, SmartStateOffset, 2);
        } else {
          ReleaseItemValues(it);
          if (index >= 0 && ShareHolders(index) > 0) FreeShareEntry(rt, index);
          SetShareIndex(rec, ShareIndexOffset, -1);
          SetSmartState(rec, SmartStateOffset, 0);
        }
      }
      rt.LiveItem = it;
    }
    // 2. The group: forward first, then backward.
    std::vector<PItemHeader> group{Item};
    // Example with FetchRows 4: if item 10 is asked for and 12 is the last, the forward walk takes
    // 11 and 12 and the backward walk adds 9. Each walk stops at the first item that is not in
    // state 0, so the group is one unbroken run, as FetchValues needs to step through it.
    for (PItemHeader it = IH::Next(Item);
         it && static_cast<int32_t>(group.size()) < groupMax && RecordSmartState(Rec(it)) == 0; it = IH::Next(it))
      group.push_back(it);
    for (PItemHeader it = IH::Prev(Item);
         it && static_cast<int32_t>(group.size()) < groupMax && RecordSmartState(Rec(it)) == 0; it = IH::Prev(it))
      group.insert(group.begin(), it);
    rt.LiveItem = group.front();
    // 3.
    FetchValues(group.front(), static_cast<int32_t>(group.size()));
    // 4. Rows gone on the server leave the cache; the item asked for
    //    hands over to its nearest neighbour that is still there.
    auto gone = [](PItemHeader it) { return IH::Status(it) == isDeleted && IH::UpdateResult(it) == urApplied; };
    bool again = false;
    // The replacement is looked for while the removed items are still linked, forward first and
    // then backward. If no neighbour is left, Item becomes null and the caller raises.
    if (gone(Item)) {
      PItemHeader replacement = IH::Next(Item);
      while (replacement && gone(replacement)) replacement = IH::Next(replacement);
      if (!replacement) {
        replacement = IH::Prev(Item);
        while (replacement && gone(replacement)) replacement = IH::Prev(replacement);
      }
      Item = replacement;
      again = true;
    }
    for (PItemHeader it : group) {
      if (!gone(it)) continue;
      // The neighbours are read before DeleteItem takes the item out of the chain.
      PItemHeader prev = IH::Prev(it);
      PItemHeader next = IH::Next(it);
      DeleteItem(it);
      --RecordCount;
      // Items behind the gap move up by one: with orders 5, 6 and 7, removing 6 gives the last
      // item 6. Omitted items are passed over without a number.
      int32_t order = prev ? IH::Order(prev) : 0;
      for (PItemHeader p = next; p; p = IH::Next(p))
        if (!IsItemOmitted(p)) IH::SetOrder(p, ++order);
      Deleted = true;
    }
    if (!again) break;
  }
}

// An item that leaves the cache takes its share claim along; values that
// copies still hold stay with them.
void TCRRecordSet::DeleteItem(PItemHeader Item) {
  TSmartFetchRuntime& rt = *smart_;
  if (Item && rt.TailInLayout) {
    // The start of the live group moves on, so the next release walk does not begin at a removed
    // item.
    if (rt.LiveItem == Item) rt.LiveItem = IH::Next(Item);
    void* rec = Rec(Item);
    const int32_t index = RecordShareIndex(rec);
    if (index >= 0 && ShareHolders(index) > 0) {
      const bool itemHolds = RecordSmartState(rec) == 1;
      // The item is the only holder, so its cells stay filled for the base class and the entry is
      // simply freed.
      if (itemHolds && ShareHolders(index) == 1) {
        FreeShareEntry(rt, index);
      } else {
        if (itemHolds) --ShareCount(rt, index);
        // Copies still hold the values. Clearing the item's pointers keeps the base class from
        // releasing what now belongs to the share entry.
        for (TObject* obj : Fields()) {
          auto* fd = static_cast<TFieldDesc*>(obj);
          if (fd && fd->FieldDescKind != fdkCalculated && fd->IsComplex())
            Marshal::WriteIntPtr(rec, fd->DataOffset, nullptr);
        }
      }
      SetShareIndex(rec, ShareIndexOffset, -1);
    }
  }
  TMemData::DeleteItem(Item);
}

// Called before a value is read, with the field, or with null to ask for the whole record. It
// returns at once unless the record is in state 0 and smart fetch is in state 3 with no fetch
// running.
void TCRRecordSet::CheckRecordValues(void* RecBuf, const TFieldDesc* Field) {
  TSmartFetchRuntime& rt = *smart_;
  if (SmartFetchState != 3 || !rt.TailInLayout || rt.FetchingValues || !RecBuf) return;
  if (Field) {
    if (Field->FieldDescKind != fdkData) return;
    if (Field->FieldNo < rt.FieldMarks.size() && (rt.FieldMarks[Field->FieldNo] & MarkPrefetched)) return;
  }
  if (RecordSmartState(RecBuf) != 0) return;
  PItemHeader asked = RecordItemRef(RecBuf);
  if (!asked) return;
  // A copy may outlive its item; without the item there is no place in the chain to gather a group
  // from.
  if (BlockManager().ItemBlockSerial(asked) == 0 || IH::Flag(asked) != ItemFlagUsed)
    throw ESmartFetchError(SRecordNotFound);
  const bool ownRecord = Rec(asked) == RecBuf;
  PItemHeader item = asked;
  bool deleted = false;
  CollectAndFetch(item, deleted);
  if (!item) throw ESmartFetchError(SRecordNotFound);
  // The item's own record was filled in place by the merge, but a copy must be renewed from it.
  if (!ownRecord) {
    void* itemRec = Rec(item);
    const int32_t index = RecordShareIndex(RecBuf);
    if (index >= 0 && ShareHolders(index) > 0) {
      // A holder: it gives its own share up and holds the item's.
      if (ShareCount(rt, index) == ShareCountBase + 1) {
        FreeComplexFields(RecBuf, true);
        FreeShareEntry(rt, index);
      } else {
        --ShareCount(rt, index);
      }
      ShareInto(itemRec, RecBuf);
    } else {
      BlockManager().GetRecord(item, RecBuf);
    }
    SetItemRef(RecBuf, ItemRefOffset, item);
  }
  if (deleted && OnDataChanged) OnDataChanged();
  // With prefetched fields the caller may already have seen values of the row it asked for, so
  // quietly passing on to a neighbour would mix two rows; that case raises. Without them the
  // neighbour simply takes the place.
  if (item != asked && !PrefetchedFields.empty()) throw ESmartFetchError(SRecordNotFound);
}

}  // namespace tavrin
