// The bulk loader of SQL Server: statement and parameter building at
// Prepare, rows moved into the parameters' value arrays and sent a batch at
// a time, and the identity-insert switch around a load of identity values.
#include "mssql/ms_loader.h"

#include <algorithm>

#include "access/cr_props.h"
#include "access/sql_parser.h"
#include "base/ascii.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "base/string_builder.h"
#include "memdata/blob.h"
#include "mssql/ms_connection.h"
#include "mssql/ms_field_desc.h"
#include "mssql/ms_param_desc.h"
#include "tds/tds_protocol.h"

namespace tavrin {

namespace {

// Loads rows into a table through a parameterized INSERT whose parameters hold one array entry per
// row of a batch. DoPrepare reads the table's columns from an empty select, then builds the
// statement and its parameters. PutColumnData collects one row in CurrentRow; the first value of
// the next row moves it into the arrays, and a full batch is executed. LastRow and RowsSent, both
// counted from zero, tell which rows are still unsent. FlushRows must send the last row before
// FinishLoad drops the command. TTDS7Loader adds the skipping of columns and the identity-insert
// switch.
[[noreturn]] void LoaderAssert(const char* What) {
  throw EAssertionFailed(std::string("Assertion failure (TdsClasses): ") + What);
}

// Types whose parameters take no size: text, byte strings, large objects.
bool SizeFree(TDataType T) { return (T >= 1 && T <= 4) || T == 27 || T == 28 || (T >= 30 && T <= 33); }

}  // namespace

// ---------------------------------------------------------------------------
// Columns

void TSqlLoaderColumn::SetBufferSize(int32_t N) {
  // A skipped column has no parameter and needs no array.
  if (Param == nullptr) return;
  // A size below 1 becomes 1; batch values are allocated just for real arrays, and
  // ExecuteLoadBatch makes the same distinction when it picks Execute or ExecuteBatch.
  Param->SetArraySize(N < 1 ? 1 : N);
  if (N > 1) Param->AllocBatchValues();
}

// Depends on IsUnicode being set first; a type assigned earlier keeps its narrow form until
// SetDataType is called again, as CreateColumnFromField does.
void TMSLoaderColumn::SetDataType(TDataType Value) {
  if (IsUnicode && Value == dtString) Value = dtWideString;
  if (IsUnicode && Value == dtMemo) Value = dtWideMemo;
  TSqlLoaderColumn::SetDataType(Value);
}

// ---------------------------------------------------------------------------
// TTDSLoader

TTDSLoader::TTDSLoader() { SkipReadOnly = false; }

TTDSLoader::~TTDSLoader() { ReleaseCurrentRow(); }

const TCRLoaderColumnClass& TTDSLoader::GetColumnClass() const {
  return TCRLoaderColumnClass::Of<TSqlLoaderColumn>();
}

TSqlLoaderColumn& TTDSLoader::Column(int32_t Index) const {
  auto* column = dynamic_cast<TSqlLoaderColumn*>(Columns.GetItem(Index));
  if (column == nullptr) LoaderAssert("a column is not of the loader's column class");
  return *column;
}

// The columns may not change between Prepare and FinishLoad; a column added
// since has no slot and takes no value.
bool TTDSLoader::CanPutColumnData(int32_t Col, int32_t, int32_t) {
  // CurrentRow gets its size in DoPrepare, so its length is the number of columns known then. A
  // negative Col turns into a huge size_t and is refused as well.
  return InsertCommand != nullptr && Prepared && static_cast<size_t>(Col) < CurrentRow.size();
}

void TTDSLoader::ReleaseCurrentRow() noexcept {
  for (Variant& v : CurrentRow) {
    // Each slot is freed before it is overwritten, because assigning an empty Variant does not
    // take the place of FreeValue.
    FreeValue(v);
    v = Variant();
  }
  CurrentRow.clear();
}

std::string TTDSLoader::MakeQualifiedTableName() {
  TCRCommand* command = RecordSet->GetCommand();
  const TSQLInfo& info = command != nullptr ? command->GetSQLInfo() : Connection->GetSQLInfo();
  TSQLObjectInfo parts;
  SplitTableName(info, parts);
  // The current database needs no catalog part; a linked server's database
  // of the same name is another one.
  if (const auto* ms = dynamic_cast<const TMSSQLConnection*>(Connection))
    if (parts.Extra.empty() && !parts.Catalog.empty() && SameTextAscii(info.UnQuote(parts.Catalog), ms->GetDatabase()))
      parts.Catalog.clear();
  // An empty part stays empty and is not turned into a pair of quotes.
  const auto part = [&](const std::string& p) { return p.empty() ? p : QuotedColumnName(info, p); };
  if (!parts.Extra.empty())
    return part(parts.Extra) + "." + part(parts.Catalog) + "." + part(parts.Schema) + "." + part(parts.Name);
  // An empty schema keeps its place between the dots: catalog db and table t give db..t, quoting
  // aside, where a single dot would make db the schema.
  if (!parts.Catalog.empty()) return part(parts.Catalog) + "." + part(parts.Schema) + "." + part(parts.Name);
  if (!parts.Schema.empty()) return part(parts.Schema) + "." + part(parts.Name);
  return part(parts.Name);
}

void TTDSLoader::Prepare() {
  // Checked before the core resets its row counters: a load under way
  // stays as it is.
  if (RecordSet || InsertCommand) LoaderAssert("the loader is prepared already");
  TCRLoader::Prepare();
}

void TTDSLoader::DoPrepare() {
  if (Connection == nullptr) LoaderAssert("the loader has no connection");
  // Stays false until the last step, so after a failure midway CanPutColumnData refuses values.
  // Objects made up to then remain, and Prepare asserts until FinishLoad clears them.
  Prepared = false;
  // A BatchRows of zero or less selects the default size.
  BatchSize = BatchRows > 0 ? BatchRows : DefaultLoaderBatchRows;

  RecordSet = Connection->GetRecordSetClass().CreateRecordSet();
  RecordSet->SetConnection(Connection);
  RecordSet->SetProp(prFetchAll, Variant(true));
  QualifiedTableName = MakeQualifiedTableName();
  // "top 0" returns the column descriptions without reading rows.
  RecordSet->SetSQL("select top 0 * from " + QualifiedTableName);
  RecordSet->Open();
  // Loading fewer columns than the table has is allowed; more is an error.
  if (RecordSet->Fields().Count() < Columns.Count()) throw Exception(STableFieldsCount);

  InsertCommand = Connection->GetCommandClass().Create();
  InsertCommand->SetConnection(Connection);
  ReleaseCurrentRow();
  // Skipped columns get a slot too, so a column's index is also its slot index.
  CurrentRow.assign(static_cast<size_t>(Columns.Count()), Variant());

  const TSQLInfo& info = InsertCommand->GetSQLInfo();
  AnsiStringBuilder names(256);
  AnsiStringBuilder markers(64);
  for (int i = 0; i < Columns.Count(); ++i) {
    TSqlLoaderColumn& column = Column(i);
    column.Param = nullptr;
    column.IsSkipped = false;
    const TFieldDesc* field = RecordSet->FieldByName(column.Name);
    std::unique_ptr<TParamDesc> param = InsertCommand->GetParamDescClass().Create();
    param->Command = InsertCommand.get();
    // Numbered by column position, so a skipped column leaves a gap: if the second of three is
    // skipped, the names are p1 and p3.
    param->SetName("p" + std::to_string(i + 1));
    param->SetDataType(column.DataType);
    param->SetParamType(pdInput);
    column.ActualFieldNo = field->ActualFieldNo;
    param->SetSize(SizeFree(column.DataType) ? 0 : static_cast<int32_t>(field->Size));

    column.IsSkipped = IsColumnSkipped(*field, *param);
    if (column.IsSkipped) continue;  // its parameter goes with it
    // The pointer is kept before release() hands the parameter to the command's list. From then on
    // column.Param is borrowed, and FinishLoad clears it before the command goes.
    TParamDesc* p = param.get();
    InsertCommand->GetParams().Add(param.release());
    column.Param = p;
    // Has to follow the assignment of Param, since SetBufferSize does nothing while it is null.
    column.SetBufferSize(BatchSize);

    // Tests the text built so far and not the index, because the first columns may have been
    // skipped.
    if (names.Length() > 0) {
      names.Append(", ");
      markers.Append(", ");
    }
    names.Append(QuotedColumnName(info, column.Name));
    markers.Append(GetParamMarker(*p));
    // The zero positions are placeholders that RecordParamPositions fills once the statement text
    // exists.
    InsertCommand->AddParamPosition(std::string(), 0, 0, p);
  }

  InsertCommand->SetProp(prDisableParamScan, Variant(true));
  InsertCommand->SetSQL("INSERT INTO " + QualifiedTableName + " (" + names.ToString() + ") VALUES (" +
                        markers.ToString() + ")");
  RecordParamPositions();
  // Runs before Prepared is set: if the server refuses the switch for a load of identity values,
  // the loader does not accept rows.
  BeginIdentityInsert();
  Prepared = true;
}

void TTDSLoader::RecordParamPositions() {
  const std::string& text = InsertCommand->GetSQL();
  std::unique_ptr<TParser> parser = InsertCommand->GetParserClass().Create(text);
  parser->OmitBlank = true;
  parser->OmitComment = true;
  parser->QuotedString = true;
  TDAParamsInfo& positions = InsertCommand->GetParamsInfo();
  // Starts after VALUES, so that nothing in the table name or column list is taken for a marker.
  if (parser->ToLexem(lxVALUES) == lcEnd) return;
  int32_t k = 0;
  std::string lexem;
  for (int32_t code = parser->GetNext(lexem); code != lcEnd && k < positions.Count();
       code = parser->GetNext(lexem)) {
    if (lexem == "?") {
      // Markers are matched to items by order alone, which works because DoPrepare adds the marker
      // and the position of a parameter in the same pass.
      TDAParamInfo* item = positions.GetItem(k++);
      item->StartPosition = static_cast<int32_t>(parser->CurrPos());
      item->EndPosition = item->StartPosition + 1;
    } else if (lexem == "@") {
      TDAParamInfo* item = positions.GetItem(k++);
      item->StartPosition = static_cast<int32_t>(parser->CurrPos());
      // A named marker runs up to the next comma or closing parenthesis: in (@p1, @p2) the first
      // ends at the comma, the second at the parenthesis.
      while ((code = parser->GetNext(lexem)) != lcEnd && lexem != "," && lexem != ")") {
      }
      item->EndPosition = static_cast<int32_t>(parser->CurrPos());
      // Leaves here so that the outer loop does not read past the end of the text.
      if (code == lcEnd) break;
    }
  }
}

void TTDSLoader::PutColumnData(int32_t Col, int32_t Row, const Variant& Value) {
  // Checked first: a bad value neither moves nor sends the row before it.
  CheckColumnData(Col, Row);
  // Row counts from 1 and LastRow from 0, so Row == LastRow + 2 means the next row has begun. With
  // BatchSize 2, row 2 moves row 1 to position 0; row 3 moves row 2 to position 1, which fills the
  // batch and sends it; row 4 then moves row 3 to position 0 again.
  if (LastRow != -1 && Row == LastRow + 2 && LastRow >= RowsSent) {
    MoveRowToParams(LastRow - RowsSent);
    if (LastRow - RowsSent + 1 >= BatchSize) ExecuteLoadBatch();
  }
  LastRow = Row - 1;
  Variant& slot = CurrentRow[static_cast<size_t>(Col)];
  // Runs before the slot is touched, so if it throws, the slot keeps its old value. The old value
  // is then freed, as a column may be put twice in one row.
  PrepareValue(Value);
  FreeValue(slot);
  slot = Value;
}

void TTDSLoader::MoveRowToParams(int32_t Pos) {
  const int count = std::min(Columns.Count(), static_cast<int>(CurrentRow.size()));
  for (int i = 0; i < count; ++i) {
    TSqlLoaderColumn& column = Column(i);
    if (column.IsSkipped || column.Param == nullptr) continue;
    Variant& value = CurrentRow[static_cast<size_t>(i)];
    TParamDesc& param = *column.Param;
    try {
      if (column.DataType == dtBlob && VarIsStr(value)) {
        // The parameter item keeps the blob alive; this reference goes at
        // the end of the block. Empty text stays an empty value: it is not
        // NULL.
        TSharedRef<TBlob> blob = MakeShared<TBlob>();
        blob->SetAsString(value.AsString());
        param.SetItemObject(Pos, blob.get());
      } else if (value.IsEmpty() || value.IsNull()) {
        param.SetItemNull(Pos, true);
      } else {
        param.SetItemValue(Pos, value);
      }
    } catch (...) {
      // The slot is cleared on failure too, so that a value that could not be stored does not turn
      // up in a later row.
      if (NullAfterRow) {
        FreeValue(value);
        value = Variant::Null();
      }
      throw;
    }
    // Without NullAfterRow the slot keeps its value, and a column not put in the next row repeats
    // it.
    if (NullAfterRow) {
      FreeValue(value);
      value = Variant::Null();
    }
  }
}

void TTDSLoader::CheckReadyForRequest(TCRCommand& Command) {
  auto* tds = dynamic_cast<TTDSCommand*>(&Command);
  TTDSProtocol* protocol = tds != nullptr ? tds->GetProtocol() : nullptr;
  // A command that is not a TTDSCommand, or has no protocol object yet, passes without a check.
  if (protocol != nullptr && !protocol->IsReadyForRequest()) throw Exception(SConnectionIsBusy);
}

void TTDSLoader::ExecuteLoadBatch() {
  TCRCommand& command = *InsertCommand;
  CheckReadyForRequest(command);
  // Rows gathered since the last send: with BatchSize 100 and 250 rows put, the final flush has
  // LastRow 249 and RowsSent 200, which gives 50.
  const int32_t rows = LastRow - RowsSent + 1;
  TParamDescs& params = command.GetParams();
  // With no parameters or arrays of a single entry there is no batch to send, and the statement
  // runs once as it is.
  if (params.Count() == 0 || params.GetItem(0)->GetArraySize() < 2)
    command.Execute();
  else
    command.ExecuteBatch(rows == BatchSize ? params.GetItem(0)->GetArraySize() : rows, 0);
  // Reached only when the execution did not throw, so the rows of a failed batch still count as
  // unsent.
  RowsSent = LastRow + 1;
}

void TTDSLoader::FlushRows() {
  // Nothing is pending when LastRow is below RowsSent, so a second call in a row does nothing.
  if (!InsertCommand || LastRow < RowsSent) return;
  // The last row is still in CurrentRow, because PutColumnData moves a row only when the next one
  // begins.
  MoveRowToParams(LastRow - RowsSent);
  ExecuteLoadBatch();
}

void TTDSLoader::FinishLoad() {
  // Sends no pending rows: FlushRows has to come first. The identity switch ends while
  // QualifiedTableName still names the loaded table.
  EndIdentityInsert();
  for (int i = 0; i < Columns.Count(); ++i) {
    // Uses a cast that may fail quietly instead of Column(), which would throw and leave the
    // cleanup half done.
    if (auto* column = dynamic_cast<TSqlLoaderColumn*>(Columns.GetItem(i))) {
      column->Param = nullptr;
      column->IsSkipped = false;
    }
  }
  ReleaseCurrentRow();
  InsertCommand.reset();
  RecordSet.reset();
  Prepared = false;
  Reset();
}

// ---------------------------------------------------------------------------
// TTDS7Loader

TTDS7Loader::~TTDS7Loader() = default;

bool TTDS7Loader::SetProp(int32_t Prop, const Variant& Value) {
  switch (Prop) {
    // Must keep its value during a load: DoPrepare uses it to choose columns and turn identity
    // insert on, and EndIdentityInsert reads it again to decide whether to turn it off.
    case prLoadIdentityValues: LoadIdentityValues = PropToBool(Value); return true;
    case prLoaderOption1067: Option1067 = PropToBool(Value); return true;
    // Takes effect at the next Prepare, where BatchSize is computed from it.
    case prBatchRows: BatchRows = PropToInt(Value); return true;
    case prLoaderOption1069: Option1069 = PropToInt(Value); return true;
    case prLoaderOption1070: Option1070 = PropToBool(Value); return true;
    case prLoaderOption1071: Option1071 = PropToBool(Value); return true;
    case prLoaderOption1072: Option1072 = PropToBool(Value); return true;
    default: return TTDSLoader::SetProp(Prop, Value);
  }
}

bool TTDS7Loader::GetProp(int32_t Prop, Variant& Value) {
  switch (Prop) {
    case prLoadIdentityValues: Value = Variant(LoadIdentityValues); return true;
    case prLoaderOption1067: Value = Variant(Option1067); return true;
    case prBatchRows: Value = Variant(BatchRows); return true;
    case prLoaderOption1069: Value = Variant(Option1069); return true;
    case prLoaderOption1070: Value = Variant(Option1070); return true;
    case prLoaderOption1071: Value = Variant(Option1071); return true;
    case prLoaderOption1072: Value = Variant(Option1072); return true;
    default: return TTDSLoader::GetProp(Prop, Value);
  }
}

const TCRLoaderColumnClass& TTDS7Loader::GetColumnClass() const {
  return TCRLoaderColumnClass::Of<TMSLoaderColumn>();
}

void TTDS7Loader::Prepare() {
  const auto* ms = dynamic_cast<const TMSSQLConnection*>(Connection);
  // A missing connection fails the cast too, so it raises this exception and not the assertion in
  // DoPrepare.
  if (ms == nullptr || ms->GetProvider() != prDirect) throw Exception(SOnlyDirectSupported);
  TTDSLoader::Prepare();
}

void TTDS7Loader::CreateColumnFromField(TCRLoaderColumn& Column, const TFieldDesc& FieldDesc) {
  TTDSLoader::CreateColumnFromField(Column, FieldDesc);
  if (auto* ms = dynamic_cast<TMSLoaderColumn*>(&Column)) {
    ms->IsUnicode = (FieldDesc.SubDataType() & 0x8000) != 0;
    // Now that the flag is known, the text types take their Unicode form.
    ms->SetDataType(ms->DataType);
  }
}

bool TTDS7Loader::IsColumnSkipped(const TFieldDesc& Field, TParamDesc& Param) {
  const auto* ms = dynamic_cast<const TMSFieldDesc*>(&Field);
  // Identity columns are left out unless their values are to be loaded. Rowversion columns are
  // always left out, since SQL Server generates them and accepts no explicit value.
  const bool skipped = (Field.IsAutoIncrement && !LoadIdentityValues) || (SkipReadOnly && Field.ReadOnly) ||
                       (ms != nullptr && ms->IsTimestamp);
  if (auto* tds7 = dynamic_cast<TTDS7ParamDesc*>(&Param)) tds7->Omit = skipped;
  return skipped;
}

bool TTDS7Loader::IsParamOmitted(const TParamDesc& Param) {
  const auto* tds7 = dynamic_cast<const TTDS7ParamDesc*>(&Param);
  return tds7 != nullptr && tds7->Omit;
}

void TTDS7Loader::RunIdentityStatement(bool On) {
  IdentityCommand->SetConnection(Connection);
  IdentityCommand->SetSQL("SET IDENTITY_INSERT " + QualifiedTableName + (On ? " ON" : " OFF"));
  CheckReadyForRequest(*IdentityCommand);
  IdentityCommand->Execute();
}

void TTDS7Loader::BeginIdentityInsert() {
  bool hasIdentity = false;
  for (int i = 0; i < RecordSet->Fields().Count() && !hasIdentity; ++i)
    hasIdentity = RecordSet->Fields().Items(i)->IsAutoIncrement;
  // Loading identity values asks the server even for a table without an
  // identity column: its refusal is the answer the caller needs.
  if (!hasIdentity && !LoadIdentityValues) return;
  if (IdentityCommand) LoaderAssert("the identity command exists already");
  IdentityCommand = std::make_unique<TTDS7Command>();
  try {
    // For a table with an identity column whose values are not loaded, this sends OFF, and a
    // failure of that is ignored.
    RunIdentityStatement(LoadIdentityValues);
  } catch (const Exception&) {
    // Dropping the command keeps EndIdentityInsert from sending OFF after an ON that failed.
    IdentityCommand.reset();
    // Without identity insert on, the explicit values cannot go in.
    if (LoadIdentityValues) throw;
  }
}

void TTDS7Loader::EndIdentityInsert() {
  if (!IdentityCommand) return;
  try {
    // OFF is needed only after an ON. SQL Server lets one table per session have identity insert
    // on, so leaving it on would block a load of identity values into another table.
    if (LoadIdentityValues) RunIdentityStatement(false);
  } catch (const Exception&) {
    // The load is over either way; the session's next statement on this
    // table reports the state the server is in.
  }
  IdentityCommand.reset();
}

}  // namespace tavrin
