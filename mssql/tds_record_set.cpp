// TTDSRecordSet: execution, description and block reading of the first
// result of a TDS request, and the skipping of what is left of the reply.
// Row pending: a ROW/NBCROW token was reached and not yet read; result
// ended: the result set with rows was closed by its DONE; a row is
// available when it is pending and the result has not ended.
#include "mssql/tds_record_set.h"

#include <mutex>

#include "access/cr_connection.h"
#include "access/cr_props.h"
#include "base/quietly.h"
#include "base/rtl_exception.h"
#include "mssql/ms_table_info.h"
#include "tds/tds_protocol.h"
#include "tds/tds_streams.h"

namespace tavrin {

TTDSRecordSet::TTDSRecordSet() {
  // With ExecuteOnOpen off, ExecCommandBatch returns at once and sends nothing.
  ExecuteOnOpen = true;
  FetchAll = true;
}

TTDSRecordSet::~TTDSRecordSet() {
  StopFetchThread();
  // Closed here, while this class's FreeComplexField still frees the values
  // only it knows (XML blobs); the base destructor would close too late.
  DestroyData();
  DropSpareFields();
}

// ---- context facts ----

bool TTDSRecordSet::RowPending() const {
  // Without a command there is no row. This test alone does not mean the row may be read, because
  // the result it belongs to may have ended; RowAvailable adds that check.
  TTDSCommand* cmd = GetTDSCommand();
  if (!cmd) return false;
  const TTDS7CommandContext& ctx = cmd->GetContext();
  return ctx.RowCurrent && ctx.TokenPending;
}

bool TTDSRecordSet::RowAvailable() const {
  return RowPending() && !GetTDSCommand()->GetContext().StopAfterResult;
}

// The reply counts as finished only when the context says so, no token waits to be read and the
// read stream holds no more bytes. Without a command there is nothing to wait for, so the answer
// is true.
bool TTDSRecordSet::ResponseComplete() const {
  TTDSCommand* cmd = GetTDSCommand();
  if (!cmd) return true;
  TTDS7CommandContext& ctx = cmd->GetContext();
  return ctx.GetResponseComplete() && !ctx.TokenPending && !ctx.GetReadStream().HasMoreData();
}

// One row buffer serves the whole record set: assign gives it one empty cell per column and wipes
// the cells of the row before. ReadRow fills RowBuffers[0], so this must run before the first read
// of a result.
void TTDSRecordSet::SizeRowBuffers() {
  const size_t n = GetTDSCommand()->GetContext().FieldInfos.size();
  RowBuffers.resize(1);
  RowBuffers[0].assign(n, TTDSCellValue{});
}

// The converter is built on first use and kept until the command hands out a different context.
// The GUID brace setting is read only at that moment, so a later change of the property is not
// seen while the context stays the same. A property that is null or cannot be read leaves the
// braces on.
TTDSRecordValues& TTDSRecordSet::RecordValues() {
  TTDS7CommandContext& ctx = GetTDSCommand()->GetContext();
  if (!recordValues_ || valuesContext_ != &ctx) {
    recordValues_ = std::make_unique<TTDSRecordValues>(*this, ctx);
    valuesContext_ = &ctx;
    Variant v;
    bool braces = true;
    if (TCRConnection* c = GetConnection()) {
      Quietly([&] {
        if (c->GetProp(prGuidWithBraces, v) && !v.IsNull()) braces = PropToBool(v);
      });
    }
    recordValues_->GuidWithBraces = braces;
  }
  return *recordValues_;
}

// ---- execution ----

void TTDSRecordSet::ExecCommandBatch(int32_t Iters, int32_t Offset) {
  if (!ExecuteOnOpen) return;
  TTDSCommand& cmd = static_cast<TTDSCommand&>(Cmd());
  try {
    if (!Prepared && !cmd.HasResultSet()) PrepareCursor();
    // The state is read after PrepareCursor, which may have changed it.
    const TCursorState st = cmd.GetCursorState();
    // A command already executed (prepare, describe) is not sent again.
    if (st == csInactive || st == csPrepared) TSqlRecordSet::ExecCommandBatch(Iters, Offset);
    // The marker is 2 for a command with a result set and 1 for one that ran without; 0, set by
    // InternalUnPrepare, means not known yet.
    ResultSetMarker = cmd.HasResultSet() ? 2 : 1;
  } catch (...) {
    // After a failure the command goes back to inactive, so that the next call sends it again; a
    // marker of 2 left by an earlier run prevents this.
    if (ResultSetMarker != 2) cmd.SetCursorState(csInactive);
    throw;
  }
  if (ResultSetMarker != 2) cmd.SetCursorState(csInactive);
}

void TTDSRecordSet::InternalPrepare() {
  try {
    PrepareCursor();
    TSqlRecordSet::InternalPrepare();
    // The columns known after preparing decide the marker: no columns gives 1, one or more gives
    // 2.
    if (ExecuteOnOpen) ResultSetMarker = GetTDSCommand()->GetContext().FieldInfos.empty() ? 1 : 2;
  } catch (...) {
    // Errors of the clean-up are swallowed so that the caller sees the one that made the prepare
    // fail.
    Quietly([&] { InternalUnPrepare(); });
    throw;
  }
}

void TTDSRecordSet::InternalUnPrepare() {
  auto after = [&] {
    if (TCRCommand* c = GetCommand()) c->SetCursorState(csInactive);
    ResultSetMarker = 0;
  };
  try {
    TSqlRecordSet::InternalUnPrepare();
  } catch (...) {
    after();
    throw;
  }
  after();
}

// ---- field descriptors ----

TTDSFieldOptions TTDSRecordSet::GetFieldOptions() const {
  // Only the quoting switch comes from the command; the other options keep their struct defaults,
  // such as WideStrings on and ExactNumerics off.
  TTDSFieldOptions o;
  if (TCRCommand* c = GetCommand()) o.QuoteNames = c->GetQuoteNames();
  return o;
}

void TTDSRecordSet::InternalInitFieldDescs() {
  TTDSCommand& cmd = static_cast<TTDSCommand&>(Cmd());
  if (!ExecuteOnOpen) ResultSetMarker = 2;
  // A known marker means the context already holds the columns, so they are described without
  // another trip to the server. A command with flag 31 set must also have reached csExecuted.
  if (ResultSetMarker != 0 && (!cmd.GetCommandFlag31() || cmd.GetCursorState() >= csExecuted)) {
    if (ExecuteOnOpen) DescribeColumns();
    return;
  }
  // DescribeOnly is switched off on both ways out; left on, it would also apply to the next real
  // execution.
  cmd.DescribeOnly = true;
  try {
    ExecCommandBatch(1, 0);
  } catch (...) {
    cmd.DescribeOnly = false;
    throw;
  }
  cmd.DescribeOnly = false;
  try {
    DescribeColumns();
  } catch (...) {
    // The reply is read to its end even when describing fails, and an unprepared command becomes
    // inactive again, because ExecCommandBatch sends only commands that are inactive or prepared.
    Quietly([&] { DrainResults(); });
    if (!Prepared) cmd.SetCursorState(csInactive);
    throw;
  }
  DrainResults();
  if (!Prepared) cmd.SetCursorState(csInactive);
}

void TTDSRecordSet::DescribeColumns() {
  TTDSCommand& cmd = static_cast<TTDSCommand&>(Cmd());
  TTDS7CommandContext& ctx = cmd.GetContext();
  TCRTablesInfo* tables = GetTablesInfo();
  if (!tables) throw EAssertionFailed("TTDSRecordSet: no table-info list");
  const TTDSFieldOptions options = GetFieldOptions();
  const bool reusable = !ReuseRuledOut();
  if (reusable && TakeSpareFields(options)) return;
  fieldsKept_ = false;
  DropSpareFields();
  // The old shape goes before describing starts and the new one is stored as the last step, so a
  // describe that throws leaves no shape that could match later.
  described_.reset();
  TTDSFieldDescriber describer(ctx, *tables, options, this);
  tables->BeginUpdate();
  try {
    const int32_t n = static_cast<int32_t>(ctx.FieldInfos.size());
    for (int32_t i = 0; i < n; ++i) {
      std::unique_ptr<TFieldDesc> f = CreateFieldDesc();
      // The column index and the count of kept fields part ways after a hidden column: with the
      // second of three hidden, the third is described with index 2 and count 1. A hidden column
      // leaves f null and is not added.
      describer.DescribeField(f, i, Fields().Count());
      if (f) Fields().Add(std::move(f));
    }
  } catch (...) {
    Quietly([&] { tables->EndUpdate(); });
    throw;
  }
  tables->EndUpdate();
  if (Fields().Count() == 0) {
    DrainResults();
    throw Exception(SNotRows);
  }
  // The FROM clause is parsed after the columns, since it adds the tables that the columns did not
  // name.
  describer.ParseFromClause(cmd.GetSQL());
  ++describedCount_;
  if (reusable) described_ = std::make_unique<TDescribedShape>(CurrentShape(options));
}

// ---- descriptors kept for the next result ----

bool TTDSRecordSet::ReuseRuledOut() const {
  // Smart fetch describes its key-only statement into a list of its own.
  if (SmartFetchState != 0 || !EncryptedFields.empty() || MapRules().Count() > 0) return true;
  // The saved shape does not record mapping rules, so a change in them would go unnoticed; with
  // rules on either the record set or its connection, the fields are described each time.
  TCRConnection* c = GetConnection();
  return c != nullptr && c->GetMapRules().Count() > 0;
}

TTDSRecordSet::TDescribedShape TTDSRecordSet::CurrentShape(const TTDSFieldOptions& Options) {
  TTDS7CommandContext& ctx = GetTDSCommand()->GetContext();
  TDescribedShape shape;
  shape.SQL = Cmd().GetSQL();
  shape.Options = Options;
  shape.Columns = ctx.FieldInfos;
  // Cell values are emptied so that the shape compares and keeps column descriptions only, not row
  // data.
  for (TTDSFieldInfo& column : shape.Columns) column.Value = TTDSCellValue{};
  shape.TableNames = ctx.TableNames;
  shape.TypeTable = ctx.TypeTable;
  shape.TDS72 = ctx.IsTDS72();
  // The encoding is held by address, so it matches only when it is the same object.
  shape.DefaultEncoding = &ctx.GetDefaultEncoding();
  return shape;
}

bool TTDSRecordSet::TakeSpareFields(const TTDSFieldOptions& Options) {
  if (!described_ || spareFields_.empty() || Fields().Count() != 0) return false;
  const TDescribedShape& old = *described_;
  TTDS7CommandContext& ctx = GetTDSCommand()->GetContext();
  // A single difference in text, options, tables, types, protocol level, encoding or columns
  // refuses the reuse, and DescribeColumns then builds new descriptors.
  if (Cmd().GetSQL() != old.SQL || !(Options == old.Options) || ctx.TableNames != old.TableNames ||
      ctx.TypeTable != old.TypeTable || ctx.IsTDS72() != old.TDS72 || &ctx.GetDefaultEncoding() != old.DefaultEncoding ||
      !SameColumnDescriptions(ctx.FieldInfos, old.Columns))
    return false;
  std::vector<std::unique_ptr<TFieldDesc>> spare = std::move(spareFields_);
  spareFields_.clear();
  for (std::unique_ptr<TFieldDesc>& f : spare) Fields().Add(std::move(f));
  fieldsKept_ = true;
  return true;
}

void TTDSRecordSet::DropSpareFields() noexcept { spareFields_.clear(); }

void TTDSRecordSet::ClearFields() {
  // The descriptors of a described result are kept for the next one (an
  // empty list leaves the spare ones as they are); any other list (a
  // view's, one with gaps) is freed as before.
  fieldsKept_ = false;
  if (Fields().Count() > 0) DropSpareFields();
  if (described_ && !HasSourceData() && Fields().Count() > 0) {
    bool whole = true;
    for (TObject* obj : Fields()) whole = whole && obj != nullptr;
    if (whole) {
      // Space is reserved first so that emplace_back does not reallocate while an extracted
      // descriptor is held by a raw pointer alone. Taking from the front keeps the field order.
      spareFields_.reserve(static_cast<size_t>(Fields().Count()));
      while (Fields().Count() > 0) {
        auto* f = static_cast<TFieldDesc*>(Fields().Extract(Fields().Items(0)));
        spareFields_.emplace_back(f);
      }
    }
  }
  TSqlRecordSet::ClearFields();
}

void TTDSRecordSet::UnPrepare() {
  // The table-info list the descriptors point into is cleared below.
  DropSpareFields();
  // With no shape, ClearFields keeps no descriptors either, should the base call reach it.
  described_.reset();
  TSqlRecordSet::UnPrepare();
}

void TTDSRecordSet::FreeObjects() {
  DropSpareFields();
  described_.reset();
  TSqlRecordSet::FreeObjects();
}

// ---- open and close ----

void TTDSRecordSet::InternalOpen(bool DisableInitFields) {
  try {
    TSqlRecordSet::InternalOpen(DisableInitFields);
  } catch (...) {
    // What the server already sent is read off, so that a failed open does not leave an unread
    // reply on the connection.
    Quietly([&] { DrainResults(); });
    throw;
  }
}

void TTDSRecordSet::InternalClose() {
  auto after = [&] {
    if (TTDSCommand* cmd = GetTDSCommand()) {
      cmd->SetCursorState(csInactive);
      // A prepared record set keeps its marker over a close, so reopening need not find out again
      // whether there are columns.
      if (!Prepared) ResultSetMarker = 0;
      Quietly([&] { cmd->ResetReadState(); });
    }
    FetchStarted = false;
  };
  try {
    // The fetch thread has to stop first, because the skipping below reads from the same stream.
    StopFetchThread();
    TTDSCommand* cmd = GetTDSCommand();
    // With DescribeAgain set, only the rows of the current result are read off, without an
    // attention; otherwise the whole reply is.
    if (cmd && cmd->DescribeAgain) SkipRows(true, false);
    else DrainResults();
  } catch (...) {
    after();
    Quietly([&] { TSqlRecordSet::InternalClose(); });
    throw;
  }
  after();
  TSqlRecordSet::InternalClose();
}

bool TTDSRecordSet::IsCommandActive() const {
  TCRCommand* c = GetCommand();
  if (!c) return false;
  const TCursorState st = c->GetCursorState();
  const bool ended = dynamic_cast<TTDSCommand*>(c) && GetTDSCommand()->GetContext().StopAfterResult;
  return st != csInactive && st != csFetched && !ended;
}

bool TTDSRecordSet::IsCommandExecuting() const {
  // A known marker decides by itself, 2 for yes and 1 for no; only at 0 is the command asked.
  if (ResultSetMarker != 0) return ResultSetMarker == 2;
  TTDSCommand* cmd = GetTDSCommand();
  return cmd && cmd->HasResultSet();
}

// ---- fetching ----

bool TTDSRecordSet::CanFetch(bool FetchBack) {
  TTDSCommand& cmd = static_cast<TTDSCommand&>(Cmd());
  // This set-up runs once per open; InternalClose clears FetchStarted to arm it again.
  if (!FetchStarted) {
    FetchStarted = true;
    DynamicFirstFetchDone = false;
    LastFetchBack = false;
    if (IsServerCursor()) {
      // A server cursor counts its rows itself: unknown for a dynamic one,
      // the open's count for the others, which start at row 1.
      if (IsDynamicCursor()) {
        RecordCount = -1;
      } else {
        RecordCount = static_cast<int32_t>(CursorRowCount());
        PositionedFetch = true;
      }
      LastBlockFetched = false;
    }
    Position = 1;
    PositionKind = 8;
    if (TCRTablesInfo* tables = GetTablesInfo()) {
      for (int32_t i = 0; i < tables->Count(); ++i)
        if (auto* t = dynamic_cast<TSqlTableInfo*>(tables->GetItem(i))) t->MaxTimestamp = 0;
    }
  }
  (void)cmd;
  SizeRowBuffers();
  if (FetchDisabled()) return false;
  return FetchRow(FetchRows, FetchBack) != 0;
}

int64_t TTDSRecordSet::CursorRowCount() const {
  TTDSCommand* cmd = GetTDSCommand();
  return cmd != nullptr ? cmd->GetContext().RowsAffected : 0;
}

int32_t TTDSRecordSet::FetchRow(int32_t Rows, bool FetchBack) {
  TTDSCommand& cmd = static_cast<TTDSCommand&>(Cmd());
  try {
    // One row is read here, yet the full block size is returned: with Rows at 25 the result is 25
    // after a single read. The row stays in RowBuffers[0] for InternalFetch, which reads the
    // others and counts the true number.
    if (cmd.GetProtocol() && cmd.GetContext().ReadRow(RowBuffers[0], false)) return Rows;
    EndFetch(FetchBack);
    return 0;
  } catch (const std::exception& e) {
    ProcessFetchError(e);
    Quietly([&] { SkipRows(false, false); });
    throw;
  }
}

void TTDSRecordSet::EndFetch(bool /*FetchBack*/) {
  // While a row is still available nothing happens; otherwise the command becomes csFetched, which
  // makes IsCommandActive false.
  if (RowAvailable()) return;
  TTDSCommand& cmd = static_cast<TTDSCommand&>(Cmd());
  cmd.GetContext().ResetReadState();
  cmd.SetCursorState(csFetched);
}

void TTDSRecordSet::InternalFetch(PBlockHeader Block, bool FetchBack, int32_t& Fetched) {
  Fetched = 0;
  TTDSCommand& cmd = static_cast<TTDSCommand&>(Cmd());
  TTDSRecordValues& values = RecordValues();
  const int32_t n = std::min<int32_t>(FetchRows, BlockHeader::ItemCount(Block));
  try {
    const std::vector<TTDSRecordValues::TCopyField> plan = values.CopyPlan();
    for (int32_t i = 0; i < n; ++i) {
      // The first row was already read by FetchRow, so a block of three reads only at i = 1 and i
      // = 2. Reading at i = 0 would overwrite that row and lose it.
      if (i > 0) cmd.GetContext().ReadRow(RowBuffers[0], false);
      void* rec = BlockRecord(Block, i);
      InitRecord(rec);
      values.CopyRowToRecord(RowBuffers[0], rec, plan);
      // The row's views into the read stream are done with.
      cmd.GetContext().ReleaseRow();
      ++Fetched;
      // Checked after each copy, so a further ReadRow happens only when a row is waiting. With two
      // rows left and room for 25, Fetched ends at 2. When the block fills first, the next row
      // stays pending for the next CanFetch.
      if (!RowAvailable()) {
        if (!IsServerCursor()) {
          EndFetch(FetchBack);
          // When no row is pending, this call goes straight to the last step of SkipRows, which
          // may give the connection back.
          SkipRows(true, false);
          cmd.SetCursorState(csFetched);
        }
        return;
      }
    }
    if (SmartFetchState == 3) {
      SkipRows(false, false);
      cmd.SetCursorState(csFetched);
    }
  } catch (...) {
    Quietly([&] { SkipRows(false, false); });
    throw;
  }
}

void TTDSRecordSet::DoAfterFetch() {
  TSqlRecordSet::DoAfterFetch();
  if (TTDSCommand* cmd = GetTDSCommand()) {
    TTDSProtocol* p = cmd->GetProtocol();
    // The spare connection is dropped only once the main one can take a new request, and a failure
    // to drop it does not spoil the fetch.
    if (p && p->IsReadyForRequest()) Quietly([&] { cmd->DropSpareConnection(); });
  }
}

// ---- what is left of the reply ----

void TTDSRecordSet::SkipRows(bool NoAttention, bool Force) {
  TTDSCommand* cmd = GetTDSCommand();
  if (!cmd) return;
  TTDSProtocol* protocol = cmd->GetProtocol();
  if (!protocol) return;
  TTDS7CommandContext& ctx = cmd->GetContext();
  bool attention = false;
  {
    // The lock covers the attention and the reads that follow it, and is let go before the
    // connection is released below.
    std::lock_guard<TCriticalSection> guard(protocol->GetConnectionLock());
    if (RowPending()) {
      // An attention asks the server to stop sending, which is pointless once the reply is
      // complete. On a MARS connection, or with either flag set, the remaining rows are read
      // instead.
      if (!NoAttention && !Force && !ctx.GetResponseComplete() && protocol->CanSendAttention() &&
          !protocol->IsMARS()) {
        ctx.SendAttention();
        attention = ctx.AttentionPending;
      }
      SizeRowBuffers();
      // With an attention pending the reads run on to its acknowledgement.
      while (RowAvailable() && ctx.ReadRow(RowBuffers[0], true)) {
      }
      if (attention && ctx.AttentionPending) ctx.SkipAllTokens();
    } else if (!NoAttention && !ResponseComplete()) {
      // Tokens of later results are read and dropped, so their server
      // errors are still heard.
      ctx.SkipAllTokens();
    }
  }
  // A prepared handle is valid only in the session that made it, so a command holding one keeps
  // its connection.
  if (cmd->GetPreparedHandle() == -1 && protocol->IsReadyForRequest())
    cmd->ReleaseConnection(attention);
}

void TTDSRecordSet::DrainResults() {
  TTDSCommand* cmd = GetTDSCommand();
  if (!cmd || !cmd->GetProtocol()) return;
  TTDS7CommandContext& ctx = cmd->GetContext();
  // Each pass may finish only one part of the reply, so the loop repeats until ResponseComplete
  // agrees; the pass limit turns an endless loop into an error.
  for (int guard = 0; !ResponseComplete(); ++guard) {
    const bool pending = RowPending();
    SkipRows(false, false);
    // A pending row that is no longer available (its result ended) is the
    // next result's business: its tokens are skipped as a whole.
    if (pending && RowPending() && !RowAvailable()) {
      // While this flag stays set, RowAvailable is false and SkipRows would read none of the
      // pending rows.
      ctx.StopAfterResult = false;
      ctx.SkipAllTokens();
    }
    if (guard > 1000000) throw EAssertionFailed("TTDSRecordSet: the reply does not end");
  }
  ctx.ResetReadStateAll();
}

// ---- complex fields ----

void TTDSRecordSet::CreateComplexField(void* RecBuf, const TFieldDesc& FieldDesc) {
  // The command is checked first because RecordValues needs its context. Fields the converter does
  // not handle go to the base class.
  if (GetTDSCommand() && RecordValues().CreateComplexField(RecBuf, FieldDesc)) return;
  TSqlRecordSet::CreateComplexField(RecBuf, FieldDesc);
}

void TTDSRecordSet::FreeComplexField(void* RecBuf, const TFieldDesc& FieldDesc) {
  // This must mirror CreateComplexField: a value made by the converter is freed by it, and others
  // by the base class.
  if (GetTDSCommand() && RecordValues().FreeComplexField(RecBuf, FieldDesc)) return;
  TSqlRecordSet::FreeComplexField(RecBuf, FieldDesc);
}

void TTDSRecordSet::GetDataAsVariant(const void* Source, uint16_t ValueLen, TDataType DataType,
                                     uint16_t SubDataType, bool DateFlag, bool Fixed, Variant& Value,
                                     bool UseRollback) {
  if (TTDSRecordValues::GetDataAsVariant(Source, DataType, UseRollback, Value)) return;
  TSqlRecordSet::GetDataAsVariant(Source, ValueLen, DataType, SubDataType, DateFlag, Fixed, Value, UseRollback);
}

}  // namespace tavrin
