// The database-neutral metadata answers: the kind and restriction
// vocabulary, each kind's fixed result columns, the two kinds the base
// answers itself, and the helpers providers build catalog queries and
// result rows with.
#include "access/cr_metadata.h"

#include <array>
#include <utility>
#include <vector>

#include "access/cr_props.h"
#include "access/sql_info.h"
#include "base/ascii.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"

namespace tavrin {

namespace {

// Marked noreturn so that GetMetaData and the base Get operations, which return a reference, can
// end in this call without a return statement.
[[noreturn]] void Unsupported() { throw Exception(SUnsupportedMetaDataKind); }

// The kinds in the order the base adds them; the list handed out is sorted.
constexpr std::array<const char*, 10> KindNames = {
    "MetaDataKinds", "Restrictions", "Tables",      "Columns",      "Procedures", "ProcedureParameters",
    "Indexes",       "IndexColumns", "Constraints", "ConstraintColumns"};

}  // namespace

// ---------------------------------------------------------------------------
// TDataHelper

TDataHelper::~TDataHelper() { FreeBuffer(); }

// Turns use of a helper before AllocBuffer or after FreeBuffer into an exception instead of a null
// pointer handed to Data.
void* TDataHelper::Buffer() const {
  if (RecBuf == nullptr) throw EAssertionFailed("TDataHelper: no record buffer");
  return RecBuf;
}

// Field numbers start at 1 and the list at 0, so FieldNo 1 reads Items(0) and FieldNo 0 asks for
// index -1.
TFieldDesc& TDataHelper::Field(int32_t FieldNo) const {
  // Items raises the list's index error for a number outside the fields.
  return *Data->Fields().Items(FieldNo - 1);
}

// Does nothing unless InitRecord created values that AppendRecord has not yet passed on. Values
// that NextRecord read into the buffer are left alone, because OwnsValues is false for them.
void TDataHelper::ReleaseOwnedValues() noexcept {
  if (!OwnsValues || RecBuf == nullptr) return;
  // Cleared before the call, so a failure part way through cannot lead to a second release of the
  // same values.
  OwnsValues = false;
  try {
    Data->FreeComplexFields(RecBuf, true);
  } catch (...) {
    // Freeing never fails for values this buffer created; nothing to report.
  }
}

// Must run again after every change of Data's fields, since the buffer is sized for the layout of
// the moment. The new buffer holds no usable record until InitRecord or NextRecord fills it.
void TDataHelper::AllocBuffer() {
  FreeBuffer();
  Data->AllocRecBuf(RecBuf);
}

// Has to run while Data still has the layout the buffer was allocated for, because releasing the
// values walks its fields. Owned values go first, while RecBuf is still set, and the null left
// behind makes a repeated call harmless.
void TDataHelper::FreeBuffer() noexcept {
  ReleaseOwnedValues();
  if (RecBuf != nullptr) Data->FreeRecBuf(RecBuf);
  RecBuf = nullptr;
}

void TDataHelper::InitRecord() {
  void* buf = Buffer();
  // Values created for a row that was never appended would be lost by the
  // zeroing below.
  ReleaseOwnedValues();
  // Clears the record before the complex values are created, since clearing afterwards would wipe
  // the references to them. OwnsValues is set last, so if the creation throws, the buffer does not
  // claim values it may not have.
  Data->InitRecord(buf);
  if (Data->HasComplexFields) {
    Data->CreateComplexFields(buf, true);
    OwnsValues = true;
  }
}

// If the append throws, OwnsValues stays true and the values are released by the next InitRecord,
// NextRecord or FreeBuffer. After a success the buffer must go through InitRecord again before it
// is filled for another row, or two records would share the same values.
void TDataHelper::AppendRecord() {
  Data->AppendRecord(Buffer());
  OwnsValues = false;  // the new record holds them now
}

bool TDataHelper::NextRecord() {
  void* buf = Buffer();
  // The read overwrites the buffer, so values created for a row that was not appended must be
  // released while they can still be reached.
  ReleaseOwnedValues();
  Data->GetNextRecord(buf);
  // The end is known only after the read has been tried, so on false the buffer holds no new row
  // and must not be used as one.
  return !Data->GetEOF();
}

void TDataHelper::GetFieldValue(int32_t FieldNo, Variant& Value) {
  Data->GetFieldAsVariant(Field(FieldNo), Buffer(), Value);
}

Variant TDataHelper::GetFieldValue(int32_t FieldNo) {
  Variant v;
  GetFieldValue(FieldNo, v);
  return v;
}

void TDataHelper::SetFieldValue(int32_t FieldNo, const Variant& Value) {
  Data->PutFieldAsVariant(Field(FieldNo), Buffer(), Value);
}

// ---------------------------------------------------------------------------
// TCRMetaData

TCRMetaData::TCRMetaData() : Result(std::make_unique<TMemData>()) {
  // The layout is made explicitly by InitResultFields, once CreateFields has added the last
  // column.
  Result->AutoInitFields = false;
  ResultHelper = std::make_unique<TDataHelper>(Result.get());
}

// The helpers go before the data they point to, because their destructors hand the row buffers
// back through that data.
TCRMetaData::~TCRMetaData() {
  ResultHelper.reset();
  RecordSetHelper.reset();
  RecordSet.reset();
  Result.reset();
}

// The record set stays in a local until it is fully configured. If a setting throws, RecordSet is
// still null and the next call starts again with a new one. The helper can take the raw pointer
// before the move, since moving the unique_ptr does not move the object. It has no buffer yet;
// that must be allocated once the record set has its fields.
TCRRecordSet& TCRMetaData::GetRecordSet() {
  if (!RecordSet) {
    std::unique_ptr<TCRRecordSet> rs = CreateRecordSet();
    if (!rs) throw EAssertionFailed("TCRMetaData.CreateRecordSet gave no record set");
    rs->SetProp(prFetchAll, Variant(true));
    rs->SetProp(prStringsInRecord, Variant(false));
    rs->MapRules().Enabled = false;
    RecordSetHelper = std::make_unique<TDataHelper>(rs.get());
    RecordSet = std::move(rs);
  }
  return *RecordSet;
}

// The previous answer is closed before Kind is looked at, so even a request that ends in an
// unsupported-kind exception invalidates it. The record set is closed before it is given the
// connection, so no open cursor of the former one is carried over. A Kind of " Tables " arrives in
// GetMetaData as "tables".
TData& TCRMetaData::GetMetaDataForConnection(TCRConnection* Connection, TCRTransaction* /*Transaction*/,
                                             const std::string& Kind, const TStringList& Restrictions) {
  // The record set runs on its connection's transaction; it has no slot for
  // another one.
  Result->Close();
  TCRRecordSet& rs = GetRecordSet();
  rs.Close();
  rs.SetConnection(Connection);
  return GetMetaData(LowerCaseAscii(Trim(Kind)), Restrictions);
}

// The comparison is exact, so "Tables" passed directly ends in the unsupported-kind exception. A
// direct call also skips the closing and connection binding of GetMetaDataForConnection. Kinds
// such as "databases" and "users" are dispatched here although the base does not list them in
// KindNames; a provider that answers them can add them by overriding GetMetaDataKindsList.
TData& TCRMetaData::GetMetaData(const std::string& Kind, const TStringList& Restrictions) {
  if (Kind.empty() || Kind == "metadatakinds") return GetMetaDataKinds();
  if (Kind == "restrictions") return GetRestrictions(Restrictions);
  if (Kind == "tables") return GetTables(Restrictions);
  if (Kind == "columns") return GetColumns(Restrictions);
  if (Kind == "procedures") return GetProcedures(Restrictions);
  if (Kind == "procedureparameters") return GetProcedureParameters(Restrictions);
  if (Kind == "indexes") return GetIndexes(Restrictions);
  if (Kind == "indexcolumns") return GetIndexColumns(Restrictions);
  if (Kind == "constraints") return GetConstraints(Restrictions);
  if (Kind == "constraintcolumns") return GetConstraintColumns(Restrictions);
  if (Kind == "databases") return GetDatabases(Restrictions);
  if (Kind == "datatypes") return GetDataTypes(Restrictions);
  if (Kind == "users") return GetUsers(Restrictions);
  if (Kind == "roles") return GetRoles(Restrictions);
  if (Kind == "userdefinedtypes") return GetUserDefinedTypes(Restrictions);
  if (Kind == "packages") return GetPackages(Restrictions);
  Unsupported();
}

void TCRMetaData::GetMetaDataKindsList(TStringList& List) {
  List.Clear();
  // A list that arrives sorted is switched to plain adding first, and turning sorting on
  // afterwards orders all the names at once.
  List.SetSorted(false);
  for (const char* name : KindNames) List.Add(name);
  List.SetSorted(true);
}

// Kind must already be in lower case. A kind without an entry, "metadatakinds" among them, leaves
// the list empty and raises nothing. Whatever the list held before is dropped, which lets
// GetRestrictions reuse one list for kind after kind.
void TCRMetaData::GetRestrictionsList(TStringList& List, const std::string& Kind) {
  static const std::vector<std::pair<std::string, std::vector<const char*>>> table = {
      {"restrictions", {"METADATA_NAME"}},
      {"tables", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "TABLE_TYPE"}},
      {"columns", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "COLUMN_NAME"}},
      {"procedures", {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PROCEDURE_TYPE"}},
      {"procedureparameters", {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PARAMETER_NAME"}},
      {"indexes", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "INDEX_NAME"}},
      {"indexcolumns", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "INDEX_NAME"}},
      {"constraints", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "CONSTRAINT_NAME", "CONSTRAINT_TYPE"}},
      {"constraintcolumns", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "CONSTRAINT_NAME", "COLUMN_NAME"}},
  };
  List.Clear();
  for (const auto& [kind, names] : table) {
    if (kind != Kind) continue;
    for (const char* n : names) List.Add(n);
    return;
  }
}

// For "table_name,,Owner, owner" the pieces are TABLE_NAME, an empty one that is skipped, OWNER
// and a second OWNER that is ignored, which leaves OWNER and TABLE_NAME.
void TCRMetaData::ParseRestrictions(const std::string& Text, TStringList& List) {
  List.Clear();
  List.SetSorted(true);
  // Duplicates are ignored only by a sorted list, so this setting relies on the line above.
  List.SetDuplicates(dupIgnore);
  size_t start = 0;
  for (;;) {
    const size_t comma = Text.find(',', start);
    const std::string piece =
        Trim(Text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) List.Add(UpperCaseAscii(piece));
    if (comma == std::string::npos) break;
    // After a trailing comma start equals the text's length, which substr accepts and answers with
    // an empty piece, so the loop ends normally.
    start = comma + 1;
  }
  if (List.Count() == 0) List.Add(std::string());
}

// ---- result columns ----

void TCRMetaData::AddField(const std::string& Name, TDataType DataType, int32_t Length) {
  // The field is made for the record set's class, so even the kinds the base answers itself need
  // CreateRecordSet to work. The first AddField may be what creates the record set.
  auto fd = std::make_unique<TFieldDesc>(&GetRecordSet().ClassType());
  fd->Name = Name;
  fd->ActualName = Name;
  fd->SetDataType(DataType);
  // Size is the cell's width in bytes within the record. A dtString of length 100 takes 103 (2 for
  // the length word, 100 for the text, 1 for the terminator), and a dtWideString of length 100
  // takes 204. Types not listed, dtMemo among them, get 8.
  switch (DataType) {
    // Text cells hold a length word, the text and its terminator.
    case dtString: fd->Size = Length + 3; break;
    case dtWideString: fd->Size = Length * 2 + 4; break;
    case dtInt8: case dtUInt8: case dtBoolean: fd->Size = 1; break;
    case dtInt16: case dtUInt16: fd->Size = 2; break;
    case dtInt32: fd->Size = 4; break;
    default: fd->Size = 8; break;
  }
  // A Length of -1 marks a type without a length and must not reach the unsigned field, where it
  // would turn into 65535.
  if (Length > 0) fd->Length = static_cast<uint16_t>(Length);
  // Counted before the field is added, so the first column gets number 1, matching the numbering
  // TDataHelper::Field expects.
  fd->FieldNo = static_cast<uint16_t>(Result->Fields().Count() + 1);
  Result->Fields().Add(std::move(fd));
}

void TCRMetaData::InitResultFields() { Result->InitFields(); }

// The steps depend on their order: the buffer is freed and Result closed while the old fields
// still exist, and the layout is computed only when all new ones are in. Afterwards there is no
// row buffer until OpenResult allocates one.
void TCRMetaData::CreateFields(std::span<const TColumnSpec> Columns) {
  // The row buffer belongs to the layout about to be replaced.
  ResultHelper->FreeBuffer();
  Result->Close();
  Result->Fields().Clear();
  for (const TColumnSpec& c : Columns) AddField(c.Name, c.DataType, c.Length);
  InitResultFields();
}

// Call it after CreateFields, because the buffer takes its size from the layout made there. Rows
// can be added from here on.
void TCRMetaData::OpenResult() {
  Result->Open();
  ResultHelper->AllocBuffer();
}

// One column only, which is why GetMetaDataKinds calls AddResultRow with TwoColumns false.
void TCRMetaData::CreateMetaDataKindsFields() {
  static constexpr TColumnSpec cols[] = {{"METADATA_NAME", dtString, 50}};
  CreateFields(cols);
}

void TCRMetaData::CreateRestrictionsFields() {
  static constexpr TColumnSpec cols[] = {{"METADATA_NAME", dtString, 50}, {"RESTRICTION_NAME", dtString, 50}};
  CreateFields(cols);
}

// In this and the following layouts a column's place in the list is its field number: TABLE_NAME
// is field 3 here. CopyRows and SetFieldValue address columns by that number, so inserting or
// moving one shifts the numbers that callers must pass.
void TCRMetaData::CreateTablesFields() {
  static constexpr TColumnSpec cols[] = {{"TABLE_CATALOG", dtString, 100},
                                         {"TABLE_SCHEMA", dtString, 100},
                                         {"TABLE_NAME", dtString, 100},
                                         {"TABLE_TYPE", dtString, 50}};
  CreateFields(cols);
}

// DEFAULT_VALUE is a memo, so its text is not held to a fixed length as the string columns are.
// The numeric columns pass -1 because they have no length.
void TCRMetaData::CreateColumnsFields() {
  static constexpr TColumnSpec cols[] = {
      {"TABLE_CATALOG", dtString, 100}, {"TABLE_SCHEMA", dtString, 100}, {"TABLE_NAME", dtString, 100},
      {"COLUMN_NAME", dtString, 100},   {"POSITION", dtInt32, -1},       {"DATA_TYPE", dtString, 50},
      {"DATA_LENGTH", dtInt32, -1},     {"DATA_PRECISION", dtInt32, -1}, {"DATA_SCALE", dtInt32, -1},
      {"NULLABLE", dtInt32, -1},        {"DEFAULT_VALUE", dtMemo, -1}};
  CreateFields(cols);
}

void TCRMetaData::CreateProceduresFields() {
  static constexpr TColumnSpec cols[] = {{"PROCEDURE_CATALOG", dtString, 100},
                                         {"PROCEDURE_SCHEMA", dtString, 100},
                                         {"PROCEDURE_NAME", dtString, 100},
                                         {"PROCEDURE_TYPE", dtString, 50}};
  CreateFields(cols);
}

// Fields 1 to 3 name the procedure and the rest describe one parameter, so a procedure with three
// parameters takes three rows.
void TCRMetaData::CreateProcedureParametersFields() {
  static constexpr TColumnSpec cols[] = {
      {"PROCEDURE_CATALOG", dtString, 100}, {"PROCEDURE_SCHEMA", dtString, 100},
      {"PROCEDURE_NAME", dtString, 100},    {"PARAMETER_NAME", dtString, 100},
      {"POSITION", dtInt32, -1},            {"DIRECTION", dtString, 10},
      {"DATA_TYPE", dtString, 50},          {"DATA_LENGTH", dtInt32, -1},
      {"DATA_PRECISION", dtInt32, -1},      {"DATA_SCALE", dtInt32, -1}};
  CreateFields(cols);
}

// The index has a catalog and schema of its own beside the table's, so INDEX_NAME is field 6 here
// and in the index columns layout.
void TCRMetaData::CreateIndexesFields() {
  static constexpr TColumnSpec cols[] = {{"TABLE_CATALOG", dtString, 100}, {"TABLE_SCHEMA", dtString, 100},
                                         {"TABLE_NAME", dtString, 100},    {"INDEX_CATALOG", dtString, 100},
                                         {"INDEX_SCHEMA", dtString, 100},  {"INDEX_NAME", dtString, 100},
                                         {"UNIQUE", dtInt32, -1}};
  CreateFields(cols);
}

// SORT_ORDER has room for four characters.
void TCRMetaData::CreateIndexColumnsFields() {
  static constexpr TColumnSpec cols[] = {
      {"TABLE_CATALOG", dtString, 100}, {"TABLE_SCHEMA", dtString, 100},  {"TABLE_NAME", dtString, 100},
      {"INDEX_CATALOG", dtString, 100}, {"INDEX_SCHEMA", dtString, 100},  {"INDEX_NAME", dtString, 100},
      {"COLUMN_NAME", dtString, 100},   {"COLUMN_POSITION", dtInt32, -1}, {"SORT_ORDER", dtString, 4}};
  CreateFields(cols);
}

// The index columns come after the constraint's own, so INDEX_NAME is field 8 here, not 6 as in
// the index layouts.
void TCRMetaData::CreateConstraintsFields() {
  static constexpr TColumnSpec cols[] = {
      {"TABLE_CATALOG", dtString, 100},   {"TABLE_SCHEMA", dtString, 100},  {"TABLE_NAME", dtString, 100},
      {"CONSTRAINT_NAME", dtString, 100}, {"CONSTRAINT_TYPE", dtString, 100}, {"INDEX_CATALOG", dtString, 100},
      {"INDEX_SCHEMA", dtString, 100},    {"INDEX_NAME", dtString, 100}};
  CreateFields(cols);
}

void TCRMetaData::CreateConstraintColumnsFields() {
  static constexpr TColumnSpec cols[] = {{"TABLE_CATALOG", dtString, 100},   {"TABLE_SCHEMA", dtString, 100},
                                         {"TABLE_NAME", dtString, 100},      {"CONSTRAINT_NAME", dtString, 100},
                                         {"COLUMN_NAME", dtString, 100},     {"COLUMN_POSITION", dtInt32, -1}};
  CreateFields(cols);
}

void TCRMetaData::CreateDatabasesFields() {
  static constexpr TColumnSpec cols[] = {{"DATABASE_NAME", dtString, 100}};
  CreateFields(cols);
}

// ---- the kinds the base answers ----

void TCRMetaData::AddResultRow(const std::string& First, const std::string& Second, bool TwoColumns) {
  ResultHelper->InitRecord();
  ResultHelper->SetFieldValue(1, Variant(First));
  // With a single-column layout this has to be skipped, since field 2 would raise the list's index
  // error.
  if (TwoColumns) ResultHelper->SetFieldValue(2, Variant(Second));
  ResultHelper->AppendRecord();
}

// The names come from the virtual GetMetaDataKindsList, so a provider that extends the list
// changes this answer and the unfiltered restrictions answer together.
TData& TCRMetaData::GetMetaDataKinds() {
  TStringList kinds;
  GetMetaDataKindsList(kinds);
  CreateMetaDataKindsFields();
  OpenResult();
  for (int i = 0; i < kinds.Count(); ++i) AddResultRow(kinds.Strings(i), std::string(), false);
  // Puts the cursor back before the first row, so the caller reads the answer from its start.
  Result->SetToBegin();
  return *Result;
}

TData& TCRMetaData::GetRestrictions(const TStringList& Restrictions) {
  // METADATA_NAME is the restriction this kind advertises; METAINFO_NAME is
  // accepted as well, for callers written against the older name.
  std::string kind = Trim(Restrictions.Values("METADATA_NAME"));
  if (kind.empty()) kind = Trim(Restrictions.Values("METAINFO_NAME"));
  kind = LowerCaseAscii(kind);
  CreateRestrictionsFields();
  OpenResult();
  TStringList names;
  // A named kind yields only its own rows, with the name in lower case: " Tables " gives four rows
  // headed "tables". An unknown kind gives an empty answer, not an exception.
  if (!kind.empty()) {
    GetRestrictionsList(names, kind);
    for (int i = 0; i < names.Count(); ++i) AddResultRow(kind, names.Strings(i), true);
  } else {
    // Without a filter every listed kind is walked and keeps its listed spelling, such as
    // "Tables". The name is lowered only for the lookup. With the base lists this gives 35 rows;
    // MetaDataKinds adds none because it has no restrictions.
    TStringList kinds;
    GetMetaDataKindsList(kinds);
    for (int k = 0; k < kinds.Count(); ++k) {
      GetRestrictionsList(names, LowerCaseAscii(kinds.Strings(k)));
      for (int i = 0; i < names.Count(); ++i) AddResultRow(kinds.Strings(k), names.Strings(i), true);
    }
  }
  Result->SetToBegin();
  return *Result;
}

// These kinds are optional: unlike the pure Get operations, they have a body that refuses the
// request, so a provider overrides only those it can answer.
TData& TCRMetaData::GetConstraintColumns(const TStringList&) { Unsupported(); }
TData& TCRMetaData::GetDatabases(const TStringList&) { Unsupported(); }
TData& TCRMetaData::GetDataTypes(const TStringList&) { Unsupported(); }
TData& TCRMetaData::GetUsers(const TStringList&) { Unsupported(); }
TData& TCRMetaData::GetRoles(const TStringList&) { Unsupported(); }
TData& TCRMetaData::GetUserDefinedTypes(const TStringList&) { Unsupported(); }
TData& TCRMetaData::GetPackages(const TStringList&) { Unsupported(); }

// ---- helpers of the provider's Get operations ----

void TCRMetaData::CopyRows(std::span<const int32_t> SourceFieldNos, std::span<const int32_t> TargetFieldNos) {
  if (SourceFieldNos.size() != TargetFieldNos.size())
    throw EAssertionFailed("TCRMetaData.CopyRows: field lists of different lengths");
  // Called for its effect: it makes sure RecordSetHelper exists before the loop uses it.
  GetRecordSet();
  Variant v;
  for (size_t i = 0; i < SourceFieldNos.size(); ++i) {
    RecordSetHelper->GetFieldValue(SourceFieldNos[i], v);
    ResultHelper->SetFieldValue(TargetFieldNos[i], v);
  }
}

// An empty value adds no condition, so that restriction does not narrow the query, unless
// NullWhenEmpty asks for rows where the column is null. With an empty Condition, column text
// "T.NAME" and a value that normalizes to ORDERS, the result is T.NAME = 'ORDERS'; a second call
// puts AND in front of its part.
void TCRMetaData::AddWhereRestriction(std::string& Condition, const std::string& ColumnText,
                                      const std::string& Value, bool NullWhenEmpty) {
  if (Value.empty() && !NullWhenEmpty) return;
  TCRCommand* command = GetRecordSet().GetCommand();
  // The name rules come from the provider's command when the record set has one, otherwise from
  // the neutral defaults.
  const TSQLInfo& info = command != nullptr ? command->GetSQLInfo() : DefaultSQLInfo();
  const std::string name = info.NormalizeName(Value, false, true);
  // Tested again because normalizing may leave nothing. It comes before the AND is written, so a
  // skipped value leaves Condition unchanged.
  if (name.empty() && !NullWhenEmpty) return;
  if (!Condition.empty()) Condition += " AND ";
  // RestrictionOperator and ColumnText go into the SQL as they stand; only the value is turned
  // into a literal.
  if (!Value.empty())
    Condition += ColumnText + " " + RestrictionOperator + " " + QuoteStringLiteral(name);
  else
    Condition += ColumnText + " IS NULL";
}

}  // namespace tavrin
