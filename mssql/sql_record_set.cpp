// TSqlRecordSet: property forwarding, the fetch wrappers and the background
// fetch of the SQL Server record sets.
// The background fetch runs FetchLoop on a TSqlThreadWrapper; the wrapper is
// destroyed (its thread joined) by BreakFetch, by a new background fetch and
// by the destructor, never left running.
#include "mssql/sql_record_set.h"

#include <chrono>
#include <thread>
#include <type_traits>

#include "access/cr_connection.h"
#include "access/cr_props.h"
#include "base/ascii.h"
#include "mssql/ms_connection.h"
#include "mssql/ms_field_desc.h"
#include "mssql/ms_table_info.h"
#include "base/rtl_exception.h"
#include "memdata/blob.h"

namespace tavrin {

// Carries the fetching, positioning and row changes of a record set through its command.
// FetchToEnd either loops over Fetch on the caller's thread or, for a non-blocking command, hands
// FetchLoop to a worker. WaitingFirstBlock links the two threads: it is raised before the worker
// starts, cleared by the first fetch result or the end of the work, and polled by GetEOF. Server
// cursor moves set PositionedFetch, PositionKind and Position before calling Fetch, and row
// changes lend their buffer through EditRecBuf. The remaining methods forward properties to the
// command and answer questions about versions, row-version columns and table names.
TSqlRecordSet::TSqlRecordSet() {
  FetchRows = 25;
  CursorUpdate = true;
}

TSqlRecordSet::~TSqlRecordSet() { StopFetchThread(); }

// Failures are swallowed because the destructor calls this and the method is noexcept. Without a
// worker it returns at once, so repeated calls do nothing.
void TSqlRecordSet::StopFetchThread() noexcept {
  if (!FetchThread) return;
  try {
    FetchThread->Destroy();
  } catch (...) {
  }
  FetchThread.reset();
  WaitingFirstBlock.store(false);
  try {
    // The string heap goes back to single-thread use only after the worker object is gone, since
    // the worker allocates from it while fetching.
    StringHeap().SetThreadSafety(false);
  } catch (...) {
  }
}

void TSqlRecordSet::CreateCommand() {
  std::unique_ptr<TCRCommand> cmd = GetRecordSetCommandClass().Create();
  if (!cmd) throw EAssertionFailed("TSqlRecordSet: the command class makes no command");
  // The flag is set before the command is bound, so the command leaves its result set for this
  // record set to read. A command of another type is bound without it.
  if (auto* sql = dynamic_cast<TSqlCommand*>(cmd.get())) sql->RecordSetCommand = true;
  SetCommand(std::move(cmd));
}

void TSqlRecordSet::ExplicitInitFields() {
  TCRCommand* cmd = GetCommand();
  // Sampled before the base call, which may itself move the cursor state. Only a cursor that
  // started below csBound is put back afterwards, on success and on failure alike; one already
  // bound or further keeps the state the base left.
  const bool belowBound = cmd && cmd->GetCursorState() < csBound;
  auto restore = [&] {
    if (!belowBound) return;
    cmd->SetCursorState(csInactive);
    ResetResultSetMarker();
  };
  try {
    TCRRecordSet::ExplicitInitFields();
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

bool TSqlRecordSet::IsFieldsEmpty() const {
  // Either command flag makes the fields count as empty even when descriptions exist.
  if (TSqlCommand* cmd = GetSqlCommand()) {
    if (cmd->GetCommandFlag31() || cmd->DescribeAgain) return true;
  }
  return TCRRecordSet::IsFieldsEmpty();
}

bool TSqlRecordSet::FetchBlock(bool FetchBack) {
  TSqlCommand* cmd = GetSqlCommand();
  if (!cmd || !cmd->GetNonBlocking()) return TCRRecordSet::FetchBlock(FetchBack);
  // Only a non-blocking command needs the lock, as its blocks may be read on the worker. Both
  // exits release it, otherwise the next fetch would wait forever.
  cmd->LockFetch();
  try {
    const bool got = TCRRecordSet::FetchBlock(FetchBack);
    cmd->UnlockFetch();
    return got;
  } catch (...) {
    cmd->UnlockFetch();
    throw;
  }
}

void TSqlRecordSet::DoBeforeFetch(bool& Cancel) {
  Cancel = BreakRequested.load();
  // The handler receives the break request as its starting value and has the last word: it can
  // cancel a fetch or let it go on.
  if (OnBeforeFetch) OnBeforeFetch(Cancel);
  // Stepping back from csFetchingAll to csFetching lets a later FetchToEnd pass its state check
  // and resume the read.
  if (Cancel && GetCommand() && GetCommand()->GetCursorState() == csFetchingAll)
    GetCommand()->SetCursorState(csFetching);
}

void TSqlRecordSet::DoAfterFetch() { TCRRecordSet::DoAfterFetch(); }

void TSqlRecordSet::SetIndexFieldNames(const std::string& Value) {
  // An empty value passes on any cursor, so an existing sort can still be removed.
  if (!Value.empty() && IsServerCursor() && !CachedUpdates) throw Exception(SLocalSortingServerCursor);
  TCRRecordSet::SetIndexFieldNames(Value);
}

bool TSqlRecordSet::GetEOF() const {
  const bool atEnd = !CurrentItem || CurrentItem == LastItem;
  if (!atEnd) return TCRRecordSet::GetEOF();
  TSqlCommand* cmd = GetSqlCommand();  // (asked at the end only: the fetch loop asks twice a row)
  // With a background fetch the end of the cache may just mean that nothing has arrived yet. The
  // caller waits in 50 ms steps for the first result, then only an empty record set counts as the
  // end.
  if (cmd && cmd->GetNonBlocking() && FetchThread) {
    while (WaitingFirstBlock.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return RecordCount == 0;
  }
  return TCRRecordSet::GetEOF();
}

// WaitingFirstBlock is cleared on each way out: after the first successful fetch, on an exception,
// and when the result is empty. If one were missed, GetEOF would keep sleeping.
void TSqlRecordSet::FetchLoop() {
  try {
    while (Fetch(false)) {
      WaitingFirstBlock.store(false);
      if (BreakRequested.load()) break;
    }
  } catch (...) {
    WaitingFirstBlock.store(false);
    throw;
  }
  WaitingFirstBlock.store(false);
}

// The loop's failure is kept by the wrapper (TakeException); a cancel is no
// failure.
void TSqlRecordSet::FetchError(TObject*, Exception* E, bool& Fail) {
  // The cancel is recognised by its message text; for other errors Fail keeps the value the caller
  // passed in.
  if (E && E->Message() == SOpeningWasCanceled) Fail = false;
}

void TSqlRecordSet::FetchEnded(TObject*) { WaitingFirstBlock.store(false); }

void TSqlRecordSet::FetchToEnd() {
  TCRCommand& cmd = Cmd();
  const TCursorState st = cmd.GetCursorState();
  // A dynamic cursor may be read again even past csFetching; other cursors in such a state have
  // nothing left to start here. An inactive cursor is left alone as well.
  if (st > csFetching && !IsDynamicCursor()) return;
  if (st == csInactive) return;
  cmd.SetCursorState(csFetchingAll);
  TSqlCommand* sql = GetSqlCommand();
  if (!sql || !sql->GetNonBlocking()) {
    while (Fetch(false)) {
      if (FetchThread && BreakRequested.load()) break;
    }
    return;
  }
  // The order matters: stopping the old worker clears WaitingFirstBlock and the heap's thread
  // safety, so both are set after it, and before Start, when the new worker may run at once.
  StopFetchThread();
  FetchThread = std::make_unique<TSqlThreadWrapper>(&cmd, TSqlWorkMethod::Bind<&TSqlRecordSet::FetchLoop>(this));
  FetchThread->OnException = TCRExceptionMethod::Bind<&TSqlRecordSet::FetchError>(this);
  FetchThread->OnTerminate = TNotifyEvent::Bind<&TSqlRecordSet::FetchEnded>(this);
  StringHeap().SetThreadSafety(true);
  WaitingFirstBlock.store(true);
  FetchThread->Start();
}

void TSqlRecordSet::FetchAllRecords() {
  TSqlCommand* sql = GetSqlCommand();
  if (sql && sql->GetNonBlocking() && sql->GetCursorState() != csFetched) {
    FetchToEnd();
    return;
  }
  if (GetCommand() && !IsCommandFetchedAll()) FetchToEnd();
}

void TSqlRecordSet::BreakFetch() {
  // The base is asked to break first, so that the loop can end before the worker is joined.
  TCRRecordSet::BreakFetch();
  StopFetchThread();
}

bool TSqlRecordSet::SetProp(int32_t Prop, const Variant& Value) {
  switch (Prop) {
    case prStoredProc:
      return Cmd().SetProp(prCommandFlag31, Value);
    case prDescribeParamsOnPrepare: {
      const bool v = PropToBool(Value);
      // Without a SQL Server command the value is dropped and the call still reports success.
      if (TSqlCommand* c = GetSqlCommand()) return c->SetProp(prDescribeParamsOnPrepare, Variant(v));
      return true;
    }
    case prDescribeAgain: {
      const bool v = PropToBool(Value);
      if (TSqlCommand* c = GetSqlCommand()) c->DescribeAgain = v;
      return true;
    }
    case prCursorUpdate:
      CursorUpdate = PropToBool(Value);
      return true;
    case prCommandTimeout:
      return Cmd().SetProp(prCommandTimeout, Variant(PropToInt(Value)));
    case prNonBlocking:
      return Cmd().SetProp(prNonBlocking, Variant(PropToBool(Value)));
    default:
      return TCRRecordSet::SetProp(Prop, Value);
  }
}

bool TSqlRecordSet::GetProp(int32_t Prop, Variant& Value) {
  switch (Prop) {
    case prStoredProc:
      return Cmd().GetProp(prCommandFlag31, Value);
    case prDescribeParamsOnPrepare:
      Value = Variant(GetSqlCommand() ? GetSqlCommand()->GetDescribeParamsOnPrepare() : false);
      return true;
    case prDescribeAgain:
      Value = Variant(GetSqlCommand() ? GetSqlCommand()->DescribeAgain : false);
      return true;
    case prCursorUpdate:
      Value = Variant(CursorUpdate);
      return true;
    case prCommandTimeout:
    case prNonBlocking:
      return Cmd().GetProp(Prop, Value);
    default:
      return TCRRecordSet::GetProp(Prop, Value);
  }
}

// ---- facts for the SQL Server SQL generator ----

bool TSqlRecordSet::IsUnicode() const { return GetConnection() != nullptr; }

int32_t TSqlRecordSet::GetServerMajorVersion() const {
  if (auto* connection = dynamic_cast<TMSSQLConnection*>(GetConnection())) {
    const int32_t major = connection->GetServerMajorVersion();
    // A version of 0 or less counts as not known and falls through to 16, as does a connection of
    // another type.
    if (major > 0) return major;
  }
  return 16;
}

TCRFieldDesc* TSqlRecordSet::GetTimestampField() const {
  if (RowVersionField) return RowVersionField;
  const TCRTableInfo* updating = GetUpdatingTableInfo();
  if (!updating) return nullptr;
  for (int i = 0; i < Fields().Count(); ++i) {
    auto* fd = dynamic_cast<TMSFieldDesc*>(Fields().Items(i));
    // The table check keeps a row-version column of a joined table from being taken for that of
    // the updated one.
    if (fd && fd->IsTimestamp && !fd->IsServerHidden && fd->TableInfo == updating) return fd;
  }
  return nullptr;
}

int64_t TSqlRecordSet::GetMaxTimestamp() const {
  const TCRFieldDesc* ts = GetTimestampField();
  const auto* table = ts ? dynamic_cast<const TSqlTableInfo*>(ts->TableInfo) : nullptr;
  return table ? static_cast<int64_t>(table->MaxTimestamp) : 0;
}

void TSqlRecordSet::GetFieldBaseNames(const TCRFieldDesc& Field, std::string& Catalog, std::string& Schema,
                                      std::string& Table) const {
  // The three server names are taken as a set once the table name is present, so catalog or schema
  // may still come back empty.
  if (const auto* ms = dynamic_cast<const TMSFieldDesc*>(&Field); ms && !ms->BaseTableName.empty()) {
    Catalog = ms->BaseCatalogName;
    Schema = ms->BaseSchemaName;
    Table = ms->BaseTableName;
    return;
  }
  // No base names from the server: the table the query named.
  Catalog.clear();
  Schema.clear();
  const auto* sql = dynamic_cast<const TSqlTableInfo*>(Field.TableInfo);
  Table = sql && !sql->BaseTableName.empty() ? sql->BaseTableName
                                             : (Field.TableInfo ? Field.TableInfo->GetTableName() : std::string());
}

std::string TSqlRecordSet::ParseTableName(const std::string& Catalog, const std::string& Schema,
                                          const std::string& Table, const std::string& DefaultCatalog) const {
  TSQLInfo& info = KeysSQLInfo();
  // A catalog equal to the default, ignoring ASCII case, is left out: Sales.dbo.Orders with
  // default "sales" becomes the quoted dbo.Orders.
  if (!Catalog.empty() && !SameTextAscii(Catalog, DefaultCatalog))
    return info.Quote(Catalog) + "." + info.Quote(Schema) + "." + info.Quote(Table);
  if (!Schema.empty()) return info.Quote(Schema) + "." + info.Quote(Table);
  return info.Quote(Table);
}

}  // namespace tavrin

// ---- positioning and changes of server cursors ----

namespace tavrin {

namespace {

// Runs Fn, then After, also when Fn fails.
template <class F, class G>
auto Finally(F&& Fn, G&& After) {
  try {
    // A void result cannot be held in a variable, hence the two branches; the other one keeps the
    // result so that After runs before the return.
    if constexpr (std::is_void_v<decltype(Fn())>) {
      Fn();
      After();
    } else {
      auto r = Fn();
      After();
      return r;
    }
  } catch (...) {
    After();
    throw;
  }
}

}  // namespace

// The first (1) or last (2) row of a static or keyset cursor.
void TSqlRecordSet::FetchEdge(int64_t Edge) {
  // Position holds the edge code here, not a row number, and PositionKind 1 marks it so.
  // Afterwards the kind returns to its default of 8, while Position keeps the edge.
  PositionedFetch = true;
  PositionKind = 1;
  Position = Edge;
  Finally([&] { Fetch(false); },
          [&] {
            PositionedFetch = false;
            PositionKind = 8;
          });
}

void TSqlRecordSet::SetToBegin() {
  if (IsStaticOrKeysetCursor()) {
    FetchEdge(1);
  } else if (IsDynamicCursor()) {
    // A dynamic cursor has no direct jump here, so it is fetched backwards until no row comes.
    while (Fetch(true)) {
    }
  }
  TCRRecordSet::SetToBegin();
}

void TSqlRecordSet::SetToEnd() {
  if (IsStaticOrKeysetCursor()) {
    FetchEdge(2);
  } else {
    FetchToEnd();
  }
  TCRRecordSet::SetToEnd();
}

bool TSqlRecordSet::FetchAtPosition() {
  if (!IsServerCursor()) throw EAssertionFailed("FetchAtPosition needs a server cursor");
  // The caller sets Position first; the flag is dropped even if the fetch fails, so later fetches
  // are ordinary ones.
  PositionedFetch = true;
  return Finally([&] { return Fetch(false); }, [&] { PositionedFetch = false; });
}

void TSqlRecordSet::SetToBookmark(const TRecBookmark* Bookmark) {
  if (IsStaticOrKeysetCursor() && Bookmark != nullptr) {
    // The row is fetched by its order number before the base looks for the bookmark in the cache.
    Position = Bookmark->Order;
    FetchAtPosition();
  }
  TCRRecordSet::SetToBookmark(Bookmark);
}

int TSqlRecordSet::CompareBookmarks(const TRecBookmark* Bookmark1, const TRecBookmark* Bookmark2) {
  if (!IsStaticOrKeysetCursor()) return TCRRecordSet::CompareBookmarks(Bookmark1, Bookmark2);
  if (Bookmark1 == nullptr && Bookmark2 == nullptr) return 0;
  // A null bookmark sorts after a real one and two nulls are equal. Otherwise the order numbers
  // decide: 3 against 7 gives -1.
  if (Bookmark1 == nullptr) return 1;
  if (Bookmark2 == nullptr) return -1;
  return Bookmark1->Order < Bookmark2->Order ? -1 : (Bookmark1->Order > Bookmark2->Order ? 1 : 0);
}

void TSqlRecordSet::UpdateRecord(void* RecBuf) {
  // The buffer belongs to the caller, so the pointer is cleared even on failure and does not
  // outlive the call.
  EditRecBuf = RecBuf;
  Finally([&] { TCRRecordSet::UpdateRecord(RecBuf); }, [&] { EditRecBuf = nullptr; });
}

void TSqlRecordSet::InsertRecord(void* RecBuf) {
  if (!IsServerCursor()) {
    TCRRecordSet::InsertRecord(RecBuf);
    return;
  }
  EditRecBuf = RecBuf;
  // The server gets the row first; if that fails, the cache below stays untouched.
  Finally([&] { InternalAppend(); }, [&] { EditRecBuf = nullptr; });
  if (CursorUpdate) {
    // An existing item is reused for the new row, and its complex fields are freed before
    // PutRecord overwrites them. An item is appended only when there is none.
    CurrentItem = CurrentItem == nullptr ? FirstItem : LastItem;
    if (CurrentItem != nullptr) {
      FreeComplexFields(TBlockManager::GetRecordBuf(CurrentItem), true);
    } else {
      CurrentItem = AppendItem();
    }
    PutRecord(RecBuf);
    ReorderItems(CurrentItem, roInsert);
    if (IsStaticOrKeysetCursor()) {
      // Dropping the cache pointers makes the SetToEnd below work from a fresh fetch. The dynamic
      // branch leaves LastItem in place.
      FirstItem = CurrentItem = LastItem = nullptr;
    } else {
      if (!IsDynamicCursor()) throw EAssertionFailed("InsertRecord: no server cursor kind");
      if (HasBlobFields) {
        for (TObject* obj : Fields()) {
          auto* fd = static_cast<TFieldDesc*>(obj);
          // Calculated and non-blob fields are skipped, and so is a blob field whose handle is
          // null.
          if (fd == nullptr || fd->FieldDescKind == fdkCalculated || !fd->IsBlob()) continue;
          void* handle = Marshal::ReadIntPtr(RecBuf, fd->DataOffset);
          if (handle) static_cast<TBlob*>(static_cast<TSharedObject*>(handle))->Commit();
        }
      }
      FirstItem = CurrentItem = nullptr;
      LastFetchBack = false;
    }
    SetToEnd();
    return;
  }
  if (RecordCount != 0) {
    // The row is read back by SetToEnd, so the values held in the caller's buffer are released
    // instead of being moved into the cache.
    FreeComplexFields(RecBuf, true);
    SetToEnd();
    CurrentItem = LastItem;
    Bof = FirstItem == nullptr;
    Eof = LastItem == nullptr;
  } else {
    CurrentItem = AppendItem();
    PutRecord(RecBuf);
    ReorderItems(CurrentItem, roInsert);
    CurrentItem = nullptr;
    Bof = false;
  }
}

void TSqlRecordSet::DeleteRecord() {
  if (!IsServerCursor()) {
    TCRRecordSet::DeleteRecord();
    return;
  }
  // The server row goes before the cached one, so a refused delete leaves the cache as it was.
  InternalDelete();
  RemoveRecord();
  if (IsDynamicCursor()) {
    RecordCount = -1;
    LastFetchBack = false;
  }
  Fetch(false);
  CurrentItem = FirstItem;
  // Deleting the last row leaves nothing ahead, so the row before it is fetched instead. If that
  // also finds none, CurrentItem stays null.
  if (CurrentItem == nullptr) {
    Fetch(true);
    CurrentItem = FirstItem;
  }
}

}  // namespace tavrin
