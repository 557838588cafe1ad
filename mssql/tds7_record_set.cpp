// TTDS7RecordSet: creation with its TTDS7Command, its switches, the
// describer options it gives, and its server cursors: one row per fetch,
// absolute row numbers for static and keyset cursors (the order number of
// the cached row is its server row number), relative fetches for dynamic
// ones, and row changes through sp_cursor with the column values by name.
#include "mssql/tds7_record_set.h"

#include "access/cr_props.h"
#include "mssql/ms_connection.h"
#include "mssql/ms_props.h"
#include "memdata/blob.h"
#include "base/byte_conv.h"

namespace tavrin {

TTDS7RecordSet::TTDS7RecordSet() { CreateCommand(); }

// Stopped in this destructor and not left to a base one: once this body ends, the fields and
// overrides of this class are gone, and a fetch still running could no longer use them.
TTDS7RecordSet::~TTDS7RecordSet() { StopFetchThread(); }

const TSqlRecordSetClass& TTDS7RecordSet::Class() {
  // Built on the first call and shared afterwards; the construct function it holds is what lets
  // code that knows just the class object create this record set.
  static const TSqlRecordSetClass c{StaticClassInfo(), &TDataClass::Construct<TTDS7RecordSet>};
  return c;
}

// Identifiers the record set accepts without effect.
namespace {
bool IsIgnoredSetProp(int32_t Prop) {
  return Prop == 1008 || Prop == 1010 || Prop == 1073 || Prop == 1074 || Prop == 1075 || Prop == 1078;
}
}  // namespace

bool TTDS7RecordSet::SetProp(int32_t Prop, const Variant& Value) {
  if (IsIgnoredSetProp(Prop)) return true;
  switch (Prop) {
    case prCursorType: {
      CursorType = static_cast<TMSCursorType>(PropToInt(Value));
      if (CursorType == ctStatic || CursorType == ctKeyset || CursorType == ctDynamic) {
        // Rows of a server cursor come on demand, so reading everything at open is switched off. A
        // local sort order is refused here unless cached updates are on.
        FetchAll = false;
        if (!GetIndexFieldNames().empty() && !CachedUpdates) throw Exception(SLocalSortingServerCursor);
      }
      return true;
    }
    // The notification settings live in the command, which sends them with its requests; no copy
    // is kept here.
    case prNotificationMessage:
    case prNotificationService:
    case prNotificationTimeout:
      return Cmd().SetProp(Prop, Value);
    case prWideStrings:
      WideStrings = PropToBool(Value);
      return true;
    case prWideMemos:
      WideMemos = PropToBool(Value);
      return true;
    default:
      return TTDSRecordSet::SetProp(Prop, Value);
  }
}

bool TTDS7RecordSet::GetProp(int32_t Prop, Variant& Value) {
  switch (Prop) {
    // 1008, 1073 and 1075 read back fixed values whatever was set, because SetProp accepts them
    // without storing anything.
    case 1008:
      Value = Variant(true);
      return true;
    case 1073:
      Value = Variant(false);
      return true;
    case 1075:
      Value = Variant();
      return true;
    case prCursorType:
      Value = Variant(static_cast<int32_t>(CursorType));
      return true;
    case prWideStrings:
      Value = Variant(WideStrings);
      return true;
    case prWideMemos:
      Value = Variant(WideMemos);
      return true;
    default:
      return TTDSRecordSet::GetProp(Prop, Value);
  }
}

TTDSFieldOptions TTDS7RecordSet::GetFieldOptions() const {
  TTDSFieldOptions o = TTDSRecordSet::GetFieldOptions();
  o.WideStrings = WideStrings;
  o.WideMemos = WideMemos;
  o.InlineStrings = StringsInRecord;
  o.ExactNumerics = ExactNumerics;
  if (auto* c = dynamic_cast<TMSSQLConnection*>(GetConnection())) {
    // With a SQL Server connection its WideMemos replaces the record set's own: false here and
    // true there gives true. The order of the assignments matters.
    o.WideMemos = c->WideMemos;
    o.Database = c->GetDatabase();
  }
  if (TCRCommand* cmd = GetCommand()) {
    o.CommandEnableBCD = cmd->GetNumericAsBCD();
    o.CommandEnableFMTBCD = cmd->GetNumericAsFMTBCD();
  }
  return o;
}

}  // namespace tavrin

// ---- server cursors ----

namespace tavrin {

namespace {

constexpr int32_t kFetchAbsolute = 0x10;
constexpr int32_t kFetchRelative = 0x20;
constexpr int32_t kFetchRefresh = 0x80;
constexpr int32_t kFetchInfo = 0x100;
constexpr int32_t kFetchPrevNoAdjust = 0x200;
constexpr int32_t kFetchNextSkipCheck = 0x402;
constexpr int32_t kRowStatMissing = 2;
constexpr uint32_t kTDS72 = 0x72090002;


bool IsServerCursorType(TMSCursorType T) { return T == ctStatic || T == ctKeyset || T == ctDynamic; }

using IH = ItemHeader;

}  // namespace

TMSCursorType TTDS7RecordSet::EffectiveCursorType() const {
  // A base-table cursor that updates through the cursor counts as dynamic, although CursorType
  // keeps ctBaseTable. In the other cases the command's type decides, so a type set here has no
  // effect on a command until PrepareCursor copies it.
  if (CursorType == ctBaseTable && !RecordSetFlag30 && CursorUpdate) return ctDynamic;
  TTDS7Command* cmd = GetTDS7Command();
  return cmd != nullptr ? cmd->CursorType : CursorType;
}

bool TTDS7RecordSet::IsServerCursor() const { return IsServerCursorType(EffectiveCursorType()); }

bool TTDS7RecordSet::IsStaticOrKeysetCursor() const {
  const TMSCursorType t = EffectiveCursorType();
  return t == ctStatic || t == ctKeyset;
}

bool TTDS7RecordSet::IsDynamicCursor() const { return EffectiveCursorType() == ctDynamic; }

int64_t TTDS7RecordSet::CursorRowCount() const {
  TTDS7Command* cmd = GetTDS7Command();
  return cmd != nullptr ? cmd->CursorRowCount : 0;
}

void TTDS7RecordSet::PrepareCursor() {
  TTDS7Command& cmd = *GetTDS7Command();
  cmd.CursorType = CursorType;
  const bool server = IsServerCursorType(CursorType);
  cmd.NotServerCursor = !server;
  if (!server) return;
  // A server cursor lives in the session that opened it, so it cannot outlast a connection given
  // up between requests.
  if (GetConnection() != nullptr && GetConnection()->GetDisconnectedMode()) throw Exception(SDisconnectedServerCursor);
  // FetchRow reads a single row into RowBuffers[0] per request, so a server cursor needs a block
  // size of 1.
  FetchRows = 1;
  FetchAll = false;
}

void TTDS7RecordSet::InternalOpen(bool DisableInitFields) {
  if (IsServerCursor() && SmartFetchState != 0) throw Exception(SSmartFetchServerCursor);
  // PrepareCursor does not treat ctBaseTable as a server cursor, so the one-row settings are made
  // here. They must be in place before the base class opens; StringsInRecord also reaches the
  // describer through GetFieldOptions.
  if (CursorType == ctBaseTable && !RecordSetFlag30 && CursorUpdate) {
    StringsInRecord = true;
    FetchAll = false;
    FetchRows = 1;
  }
  TTDSRecordSet::InternalOpen(DisableInitFields);
}

// For a server cursor this picks a position, sends one cursor fetch and reads at most one row. It
// returns Rows when a row came and 0 past either end.
int32_t TTDS7RecordSet::FetchRow(int32_t Rows, bool FetchBack) {
  if (!IsServerCursor()) return TTDSRecordSet::FetchRow(Rows, FetchBack);
  TTDS7Command& cmd = *GetTDS7Command();
  try {
    int32_t status = 0;
    bool sent = false;
    int32_t nrows = FetchRows;
    if (IsStaticOrKeysetCursor()) {
      if (!PositionedFetch) {
        // Without a requested position the fetch steps from the last row number: after row 5,
        // forward asks for 6 and back asks for 4.
        RowNumber += FetchBack ? -1 : 1;
      } else if (PositionKind == 1) {
        if (Position == 1) {
          RowNumber = 1;
        } else if (Position == 2) {
          // The last row: its number is the count the server reports.
          int32_t rowNum = 0, count = 0;
          cmd.CursorFetch(kFetchInfo, rowNum, count);
          RowNumber = count;
        }
      } else {
        RowNumber = static_cast<int32_t>(Position);
      }
      // Row numbers start at 1. Stepping back from row 1, or asking for the last row of an empty
      // set (count 0), leaves 0 here; no request is sent and the fetch ends below with 0 rows.
      if (RowNumber >= 1) {
        // A copy, because CursorFetch takes the number by reference and RowNumber must stay the
        // row asked for.
        int32_t rowNum = RowNumber;
        status = cmd.CursorFetch(kFetchAbsolute, rowNum, nrows);
        sent = true;
      }
    } else if (IsDynamicCursor()) {
      int32_t type;
      int32_t rowNum = 0;
      if (!DynamicFirstFetchDone) {
        // A new cursor stands before its first row, so the first fetch moves 1 row on from there,
        // whatever direction or position was asked for.
        DynamicFirstFetchDone = true;
        type = kFetchRelative;
        rowNum = 1;
      } else if (PositionedFetch) {
        // A dynamic cursor has no row numbers to go to, so a positioned fetch reads the cursor's
        // current row again.
        type = kFetchRefresh;
      } else {
        type = FetchBack ? kFetchPrevNoAdjust : kFetchNextSkipCheck;
      }
      status = cmd.CursorFetch(type, rowNum, nrows);
      sent = true;
    } else {
      throw Exception(Format(SNotAllowedCursorType, static_cast<int>(cmd.CursorType)));
    }
    // A position is good for one fetch. Clearing it here also makes the repeat call below for a
    // missing row step onward instead of asking for the same row again.
    PositionedFetch = false;
    LastFetchBack = FetchBack;
    TTDS7CommandContext& ctx = cmd.GetContext();
    // The order of the tests matters: ReadRow takes data from the reply, so it runs last, once the
    // status is 0 and rows are known to have come.
    if (sent && status == 0 && ctx.RowsInResult && cmd.GetProtocol() != nullptr && ctx.ReadRow(RowBuffers[0], false)) {
      ctx.SkipAllTokens();  // one row was asked for: the rest is the reply's end
      const int32_t nf = Fields().Count();
      auto* last = nf > 0 ? static_cast<TFieldDesc*>(Fields().Items(nf - 1)) : nullptr;
      const TTDSCellValue& cell = RowBuffers[0].back();
      // ROWSTAT is recognised as the last field, its value being the row's last cell: four
      // little-endian bytes, so 02 00 00 00 means missing. If row 7 is missing, a forward fetch
      // goes on to row 8 and a backward one to row 6.
      if (last != nullptr && last->Name == "ROWSTAT" && !cell.IsNull && cell.Bytes().size() == 4 &&
          static_cast<int32_t>(LoadLE<uint32_t>(cell.Bytes().data())) == kRowStatMissing)
        return FetchRow(1, FetchBack);  // the row is gone at the server
      return Rows;
    }
    if (IsDynamicCursor()) {
      // Past either end: the cursor is put back on the last row it showed.
      int32_t rowNum = 0;
      int32_t n = nrows;
      cmd.CursorFetch(FetchBack ? kFetchNextSkipCheck : kFetchPrevNoAdjust, rowNum, n);
      // The row this corrective fetch returns is thrown away; the reply must still be read to its
      // end before the next request.
      cmd.GetContext().SkipAllTokens();
      return 0;
    }
    EndFetch(FetchBack);
    return 0;
  } catch (const std::exception& e) {
    ProcessFetchError(e);
    throw;
  }
}

void TTDS7RecordSet::ProcessFetchedBlock(PBlockHeader Block, int32_t Count, bool FetchBack) {
  TTDS7Command* cmd = GetTDS7Command();
  switch (cmd != nullptr ? cmd->CursorType : ctDefaultResultSet) {
    case ctDefaultResultSet:
      TTDSRecordSet::ProcessFetchedBlock(Block, Count, FetchBack);
      break;
    case ctStatic:
    case ctKeyset:
      // Kind 4 makes a later positioned fetch take Position as the absolute row number, so it
      // returns to this same row.
      PositionKind = 4;
      Position = RowNumber;
      if (LastItem != nullptr) IH::SetOrder(LastItem, RowNumber);
      break;
    case ctDynamic:
      // The command can run a dynamic cursor for a requested base-table one; then the base class
      // numbers the rows. A plain dynamic cursor has no stable row numbers, so its row gets order
      // 0.
      if (CursorType == ctBaseTable)
        TTDSRecordSet::ProcessFetchedBlock(Block, Count, FetchBack);
      else if (LastItem != nullptr)
        IH::SetOrder(LastItem, 0);
      break;
    default:
      break;
  }
}

void TTDS7RecordSet::EndFetch(bool FetchBack) {
  TTDS7Command* cmd = GetTDS7Command();
  // Running out of rows does not finish a server cursor: it can still be fetched from in the other
  // direction, so the base class's end handling is left to default result sets.
  if (cmd == nullptr || cmd->CursorType == ctDefaultResultSet) TTDSRecordSet::EndFetch(FetchBack);
}

bool TTDS7RecordSet::FetchDisabled() const {
  TTDS7Command* cmd = GetTDS7Command();
  // Without an open cursor on the server there is nothing to fetch from, even if the type asks for
  // one.
  if (IsServerCursor() && (cmd == nullptr || !cmd->CursorIsOpen)) return true;
  return CursorType == ctKeyset && !CursorUpdate && Position == -1;
}

// ---- row changes through the cursor ----

bool TTDS7RecordSet::ChangesThroughCursor() const {
  // This tests the command's own type, not the effective one: while the command itself holds
  // ctBaseTable, changes take the base class's path.
  TTDS7Command* cmd = GetTDS7Command();
  return cmd != nullptr && IsServerCursorType(cmd->CursorType) && CursorUpdate;
}

std::string TTDS7RecordSet::CursorTableName() const {
  // The target table is taken from the first field alone. Without fields this throws; a field
  // without table information gives an empty name.
  if (Fields().Count() == 0) throw EAssertionFailed("A server cursor change without fields");
  auto* fd = dynamic_cast<TCRFieldDesc*>(Fields().Items(0));
  return fd != nullptr && fd->TableInfo != nullptr ? fd->TableInfo->GetTableName() : std::string();
}

void TTDS7RecordSet::AddColumnValue(int32_t& Count, TFieldDesc& Field, const Variant& Value) {
  // Count is both the insert position and the number added, so three columns take places 0, 1 and
  // 2, ahead of the statement's own parameters. It grows only after a successful insert, so the
  // callers' clean-up removes exactly what was added.
  GetTDS7Command()->InsertCursorParam(Count, Field.Name, pdInput, Field.DataType(), Value);
  ++Count;
}

void TTDS7RecordSet::RefreshBeforeChange() {
  TTDS7Command& cmd = *GetTDS7Command();
  // The extra request goes out below TDS 7.2 for these two types; a command without a connection
  // reports version 0 and so counts as below.
  if (cmd.GetTDSVersion() < kTDS72 && (cmd.CursorType == ctDynamic || cmd.CursorType == ctBaseTable))
    cmd.CursorRefresh();
}

namespace {

// The cursor's row-status column is the server's, no column of the table.
bool IsCursorColumn(const TFieldDesc& F) { return F.FieldDescKind != fdkCalculated && F.Name != "ROWSTAT"; }

}  // namespace

void TTDS7RecordSet::InternalAppend() {
  if (!ChangesThroughCursor()) {
    TTDSRecordSet::InternalAppend();
  } else {
    TTDS7Command& cmd = *GetTDS7Command();
    const std::string table = CursorTableName();
    int32_t count = 0;
    try {
      for (TObject* obj : Fields()) {
        auto* fd = static_cast<TFieldDesc*>(obj);
        if (fd == nullptr || !IsCursorColumn(*fd)) continue;
        Variant v;
        GetFieldAsVariant(*fd, EditRecBuf, v);
        // Empty and null values are left out, so the server fills those columns with their default
        // or NULL. Blobs go even when null.
        if ((!v.IsEmpty() && !v.IsNull()) || fd->IsBlob()) AddColumnValue(count, *fd, v);
      }
      cmd.CursorInsert(table, count);
    } catch (...) {
      // The column values must leave the list on failure too, or the command's next request would
      // carry them in front of its own parameters.
      cmd.RemoveCursorParams(0, count);
      throw;
    }
    cmd.RemoveCursorParams(0, count);
  }
  // Reached on both paths, but only after the insert succeeded, so a failed append leaves the
  // count alone.
  if (TTDS7Command* cmd = GetTDS7Command(); cmd != nullptr && cmd->CursorType == ctKeyset) ++RecordCount;
}

void TTDS7RecordSet::InternalUpdate() {
  if (!ChangesThroughCursor()) {
    TTDSRecordSet::InternalUpdate();
    return;
  }
  TTDS7Command& cmd = *GetTDS7Command();
  const std::string table = CursorTableName();
  void* stored = nullptr;
  AllocRecBuf(stored);
  int32_t count = 0;
  // Both exits run this: the column values leave the parameter list and the comparison buffer is
  // freed.
  auto after = [&] {
    cmd.RemoveCursorParams(0, count);
    FreeRecBuf(stored);
  };
  try {
    // The stored record is what the edited one is compared with, so it must be read before the
    // loop.
    GetRecord(stored);
    RefreshBeforeChange();
    for (TObject* obj : Fields()) {
      auto* fd = static_cast<TFieldDesc*>(obj);
      if (fd == nullptr || !IsCursorColumn(*fd)) continue;
      // Blobs are sent with every update; other fields only when their value differs. Unlike in an
      // append, a field changed to null is sent, since leaving it out would keep the old value.
      if (!fd->IsBlob() && !FieldValueChanged(*fd, stored, EditRecBuf)) continue;
      Variant v;
      GetFieldAsVariant(*fd, EditRecBuf, v);
      AddColumnValue(count, *fd, v);
    }
    cmd.CursorUpdate(table, count);
  } catch (...) {
    after();
    throw;
  }
  after();
}

void TTDS7RecordSet::InternalDelete() {
  if (!ChangesThroughCursor()) {
    TTDSRecordSet::InternalDelete();
    return;
  }
  // The delete names no row: it acts on the cursor's current one, so any refresh has to come
  // before it.
  RefreshBeforeChange();
  GetTDS7Command()->CursorDelete();
}

bool TTDS7RecordSet::FieldValueChanged(TFieldDesc& Field, void* StoredRec, void* EditedRec) {
  if (Field.IsBlob()) {
    // For a blob the record holds a pointer to a shared object, so the edited blob itself is asked
    // whether it has changes to roll back. No object counts as unchanged.
    void* handle = Marshal::ReadIntPtr(EditedRec, Field.DataOffset);
    return handle != nullptr && static_cast<TBlob*>(static_cast<TSharedObject*>(handle))->CanRollback();
  }
  const bool storedNull = GetNull(Field, StoredRec);
  const bool editedNull = GetNull(Field, EditedRec);
  // Two nulls are equal, and null against a value is a change; CompareFields therefore runs only
  // when both sides hold a value.
  if (storedNull || editedNull) return storedNull != editedNull;
  return CompareFields(StoredRec, EditedRec, Field, static_cast<TCompareOptions>(8), false) != 0;
}

}  // namespace tavrin
