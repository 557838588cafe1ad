// The loader protocol (prepare, put values row by row, finish), its checks
// and properties, the columns read from the target table, and the simple
// loader that sends each row with one parameterised INSERT.
#include "access/cr_loader.h"

#include "access/cr_props.h"
#include "base/ascii.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "base/string_builder.h"
#include "memdata/shared_object.h"

namespace tavrin {

// ---------------------------------------------------------------------------
// TCRLoaderColumns

void TCRLoaderColumns::SetItem(int Index, std::unique_ptr<TCRLoaderColumn> Column) {
  SetItems(Index, Column.release());
}

// The raw pointer is held only while the list takes it; if the list throws while growing, the
// column is deleted here so that it does not leak.
int TCRLoaderColumns::Add(std::unique_ptr<TCRLoaderColumn> Column) {
  TCRLoaderColumn* c = Column.release();
  try {
    return TCRObjectList::Add(c);
  } catch (...) {
    delete c;
    throw;
  }
}

// Compares without regard to ASCII case and returns the first match, so with duplicate names the
// later columns can only be reached by index.
int TCRLoaderColumns::IndexOfName(const std::string& Name) const {
  for (int i = 0; i < Count(); ++i)
    if (SameTextAscii(GetItem(i)->Name, Name)) return i;
  return -1;
}

TCRLoaderColumn* TCRLoaderColumns::FindColumn(const std::string& Name) const {
  const int i = IndexOfName(Name);
  return i < 0 ? nullptr : GetItem(i);
}

// For callers that need the column to exist: it throws where FindColumn returns null.
TCRLoaderColumn* TCRLoaderColumns::ColumnByName(const std::string& Name) const {
  TCRLoaderColumn* c = FindColumn(Name);
  if (c == nullptr) throw Exception(SInvalidColumnName);
  return c;
}

// ---------------------------------------------------------------------------
// TCRLoader

bool TCRLoader::SetProp(int32_t Prop, const Variant& Value) {
  switch (Prop) {
    case prQuoteNames: QuoteNames = PropToBool(Value); return true;
    // ExecuteRow in the simple loader reads this flag to decide whether parameters go back to null
    // between rows.
    case prResetParamsAfterRow: NullAfterRow = PropToBool(Value); return true;
    default: RaiseInvalidProp("TCRLoader.SetProp", Prop);
  }
}

bool TCRLoader::GetProp(int32_t Prop, Variant& Value) {
  switch (Prop) {
    case prQuoteNames: Value = Variant(QuoteNames); return true;
    case prResetParamsAfterRow: Value = Variant(NullAfterRow); return true;
    default: RaiseInvalidProp("TCRLoader.GetProp", Prop);
  }
}

const TCRLoaderColumnClass& TCRLoader::GetColumnClass() const { return TCRLoaderColumnClass::Of<TCRLoaderColumn>(); }

void TCRLoader::CheckTableName() const {
  // A name made of blanks only counts as missing.
  if (Trim(TableName).empty()) throw Exception(STableNameNotDefined);
}

void TCRLoader::Prepare() {
  HasObjectValues = false;
  CheckTableName();
  if (Columns.Count() == 0) throw Exception(SLoaderNoColumns);
  // Row counting starts afresh before DoPrepare; the simple loader's Reset also clears the
  // parameters that its DoPrepare then adds again from Columns.
  Reset();
  DoPrepare();
}

void TCRLoader::PrepareRows(int32_t /*RowCount*/) { Prepare(); }

void TCRLoader::Reset() {
  // LastRow is zero-based with -1 for no row yet, while RowsSent is a count and the Row arguments
  // start at 1.
  LastRow = -1;
  RowsSent = 0;
}

void TCRLoader::CheckColumnData(int32_t Col, int32_t Row) {
  if (Col < 0 || Col >= Columns.Count()) throw Exception(SInvalidColumnNumber);
  // Only the current row or the one after it is accepted. With LastRow 4 the current row is 5, so
  // 5 and 6 pass while 4 and 7 fail; before any value LastRow is -1 and only row 1 passes.
  if (Row < 1 || (Row != LastRow + 1 && Row != LastRow + 2)) throw Exception(SInvalidRowNumber);
  if (!CanPutColumnData(Col, Row, LastRow + 1)) throw Exception(SPutDataOutsideEvent);
}

void TCRLoader::PutColumnData(int32_t Col, int32_t Row, const Variant& Value) {
  CheckColumnData(Col, Row);
  LastRow = Row - 1;
  StoreColumnValue(Col, Row, Value);
}

// Takes a reference on an object value so that it outlives the caller's variant; FreeValue gives
// that reference back, so the two have to be paired. Other variants need nothing.
void TCRLoader::PrepareValue(const Variant& Value) {
  if (Value.VarType() != varSharedObjectRef) return;
  if (TSharedObject* obj = TSharedObject::FromVariant(Value)) {
    obj->AddRef();
    HasObjectValues = true;
  }
}

void TCRLoader::FreeValue(const Variant& Value) {
  if (Value.VarType() != varSharedObjectRef) return;
  TSharedObject::Free(TSharedObject::FromVariant(Value));
}

void TCRLoader::CreateColumnFromField(TCRLoaderColumn& Column, const TFieldDesc& FieldDesc) {
  Column.ActualFieldNo = FieldDesc.ActualFieldNo;
  Column.Name = FieldDesc.Name;
  Column.SetDataType(FieldDesc.DataType());
  Column.SubDataType = FieldDesc.SubDataType();
  const TDataType t = FieldDesc.DataType();
  // Integers of every width, single, double, currency, BCD and FMT BCD;
  // extended (17) is not numeric here.
  const bool numeric = (t >= 7 && t <= 16) || (t >= 18 && t <= 20);
  // For numeric types the field's Length is a digit count and goes to Precision; for the rest it
  // is the Size, and the field's own Size becomes DataSize.
  if (numeric) {
    Column.Precision = FieldDesc.Length;
    Column.Scale = FieldDesc.Scale;
  } else {
    Column.Size = FieldDesc.Length;
    Column.DataSize = FieldDesc.Size;
  }
}

std::string TCRLoader::QuotedColumnName(const TSQLInfo& Info, const std::string& Name) const {
  return QuoteNames ? Info.Quote(Name) : Info.QuoteIfNeed(Name);
}

std::string TCRLoader::QuotedTableName(const TSQLInfo& Info) const {
  TSQLObjectInfo parts;
  SplitTableName(Info, parts);
  const auto part = [&](const std::string& p) { return p.empty() ? p : QuotedColumnName(Info, p); };
  // Every part named is kept (a linked server's table is not the local one
  // of the same name); an empty inner part keeps its place.
  std::string out;
  if (!parts.Extra.empty()) out = part(parts.Extra) + ".";
  // Once an outer part is written, each inner one adds its dot even when empty: catalog db and
  // table t without a schema give db..t, and a linked server srv with only a table gives srv...t.
  if (!out.empty() || !parts.Catalog.empty()) out += part(parts.Catalog) + ".";
  if (!out.empty() || !parts.Schema.empty()) out += part(parts.Schema) + ".";
  return out + part(parts.Name);
}

void TCRLoader::SplitTableName(const TSQLInfo& Info, TSQLObjectInfo& Parts) const {
  const std::string name = Trim(TableName);
  // Four is the limit because the parts are Extra, Catalog, Schema and Name.
  if (Info.SplitObjectName(name, Parts) > 4) throw Exception(Format(STableNameTooManyParts, name.c_str()));
}

// Opens the target table just to learn its fields and passes the open record set to Visit. The
// record set dies on return, so Visit must copy what it needs and keep no field pointers.
template <class F>
void TCRLoader::WithTableFields(F&& Visit) {
  CheckTableName();
  if (Connection == nullptr) throw EAssertionFailed("TCRLoader: no connection");
  std::unique_ptr<TCRRecordSet> rs = Connection->GetRecordSetClass().CreateRecordSet();
  rs->SetConnection(Connection);
  rs->SetProp(prFetchAll, Variant(true));
  TCRCommand* command = rs->GetCommand();
  const TSQLInfo& info = command != nullptr ? command->GetSQLInfo() : Connection->GetSQLInfo();
  // The condition is false for every row, so the query brings back field descriptions but no data.
  rs->SetSQL("SELECT * FROM " + QuotedTableName(info) + " WHERE 1=0");
  // The record set's own destructor closes it on every path.
  rs->Open();
  Visit(*rs);
  rs->Close();
}

void TCRLoader::CreateColumns() {
  // Checked ahead of Clear so that a blank table name leaves the existing columns alone; the same
  // check inside WithTableFields would come too late for that.
  CheckTableName();
  Columns.Clear();
  WithTableFields([&](TCRRecordSet& rs) {
    for (int i = 0; i < rs.Fields().Count(); ++i) {
      const TFieldDesc& fd = *rs.Fields().Items(i);
      if (fd.ReadOnly && SkipReadOnly) continue;
      std::unique_ptr<TCRLoaderColumn> column = GetColumnClass().Create();
      CreateColumnFromField(*column, fd);
      Columns.Add(std::move(column));
    }
  });
}

void TCRLoader::ResolveColumns() {
  WithTableFields([&](TCRRecordSet& rs) {
    for (int i = 0; i < Columns.Count(); ++i) {
      TCRLoaderColumn* column = Columns.GetItem(i);
      // A field number already set is kept. A column whose name is not found in the table keeps
      // its negative number, and no error is raised.
      if (column->ActualFieldNo >= 0) continue;
      if (const TFieldDesc* fd = rs.Fields().FindField(column->Name)) column->ActualFieldNo = fd->ActualFieldNo;
    }
  });
}

// ---------------------------------------------------------------------------
// TCRSimpleLoader

TCRCommand& TCRSimpleLoader::GetCommand() {
  if (!Command) {
    std::unique_ptr<TCRCommand> c = CreateCommand();
    if (!c) throw EAssertionFailed("TCRSimpleLoader.CreateCommand gave no command");
    c->SetProp(prDisableParamScan, Variant(true));
    // Stored only after the set-up succeeded, so a failure leaves Command empty and the next call
    // starts over.
    Command = std::move(c);
  }
  return *Command;
}

void TCRSimpleLoader::Reset() {
  TCRLoader::Reset();
  GetCommand().ClearParams();
}

void TCRSimpleLoader::DoPrepare() {
  // Cleared first and set again only at the end, so if any step in between throws,
  // CanPutColumnData goes on refusing values.
  Prepared = false;
  TCRCommand& command = GetCommand();
  command.Unprepare();
  command.SetConnection(Connection);
  // Read after SetConnection, so that names are quoted by the rules in force for this connection.
  const TSQLInfo& info = command.GetSQLInfo();

  AnsiStringBuilder text(1024);
  text.Append("INSERT INTO ");
  text.Append(QuotedTableName(info));
  text.Append("(");
  for (int i = 0; i < Columns.Count(); ++i) {
    if (i > 0) text.Append(",");
    text.Append(QuotedColumnName(info, Columns.GetItem(i)->Name));
  }
  text.Append(") VALUES (");
  // One marker per column in column order: columns id and name in table t, with no quoting needed,
  // give INSERT INTO t(id,name) VALUES (?,?).
  for (int i = 0; i < Columns.Count(); ++i) text.Append(i == 0 ? "?" : ",?");
  text.Append(")");

  TParamDescs& params = command.GetParams();
  // Adds only the parameters still missing. Parameter i must stand for column i, because
  // StoreColumnValue uses the column index to find its parameter.
  for (int i = params.Count(); i < Columns.Count(); ++i) {
    const TCRLoaderColumn* column = Columns.GetItem(i);
    TParamDesc* p = command.AddParam();
    p->SetDataType(column->DataType);
    p->SetSize(column->Size);
    p->SetParamType(pdInput);
  }
  command.SetSQL(text.ToString());
  command.Prepare();
  Prepared = true;
}

bool TCRSimpleLoader::CanPutColumnData(int32_t, int32_t, int32_t) {
  return Prepared && !GetCommand().GetFinalSQLText().empty();
}

void TCRSimpleLoader::StoreColumnValue(int32_t Col, int32_t /*Row*/, const Variant& Value) {
  // The description takes a reference of its own to an object value and
  // gives it back when the value is replaced or cleared.
  GetCommand().GetParams().GetItem(Col)->SetValue(Value);
  if (Value.VarType() == varSharedObjectRef) HasObjectValues = true;
}

void TCRSimpleLoader::PutColumnData(int32_t Col, int32_t Row, const Variant& Value) {
  // Checked first, so a bad value never sends the row being filled; a row
  // that FinishPutData already sent does not go again.
  CheckColumnData(Col, Row);
  // The first value of a new row sends the finished one, and it must do so before the base call
  // overwrites the parameters. After row 1, LastRow and RowsSent are both 0; a value for row 2
  // passes the test, row 1 is executed and RowsSent becomes 1.
  if (LastRow != -1 && Row > LastRow + 1 && LastRow >= RowsSent) ExecuteRow();
  TCRLoader::PutColumnData(Col, Row, Value);
}

void TCRSimpleLoader::ExecuteRow() {
  TCRCommand& command = GetCommand();
  command.Execute();
  // Updated only after Execute returns, so a row whose execution threw still counts as unsent.
  RowsSent = LastRow + 1;
  // Without this reset the parameters keep their values, and a column not put in the next row is
  // sent with the previous row's value.
  if (NullAfterRow) {
    TParamDescs& params = command.GetParams();
    for (int i = 0; i < params.Count(); ++i) params.GetItem(i)->SetNull(true);
    HasObjectValues = false;
  }
}

void TCRSimpleLoader::FinishPutData() {
  // Sends the last row, which no later row pushes out. A second call does nothing: after two rows
  // LastRow is 1 and RowsSent is 2.
  if (LastRow >= RowsSent) ExecuteRow();
}

// Does not send a waiting row, and Reset forgets it, so FinishPutData has to come first.
// Afterwards values are refused until the loader is prepared again.
void TCRSimpleLoader::Finish() {
  Prepared = false;
  GetCommand().Unprepare();
  Reset();
}

}  // namespace tavrin
