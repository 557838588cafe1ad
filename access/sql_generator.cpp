// TDASQLGenerator: the row statements (insert, update, delete, refresh,
// check deleted), the record count, the small statements and the
// smart-fetch statements, with the registration of every parameter marker.
// See sql_generator.h for the rules every builder keeps.
#include "access/sql_generator.h"

#include <algorithm>
#include <cstdlib>

#include "access/cr_command.h"
#include "access/cr_props.h"
#include "access/sql_parser.h"
#include "base/rtl_sysutils.h"
#include "memdata/blob.h"
#include "memdata/mem_data.h"
#include "base/cr_functions.h"

namespace tavrin {

namespace {

// Passed as the prefix argument in this unit's TSQLParser calls, so that a statement is cut and
// extended under the same setting whichever builder asks.
constexpr const char* kPrefix = "&";
constexpr const char* kLF = "\n";


// Types that need separate treatment: FieldModified judges them by their object instead of
// comparing bytes, and GenerateConditions leaves them out when it has to fall back on data fields.
bool IsBlobType(TDataType T) { return T == dtBlob || T == dtMemo || T == dtWideMemo; }

// For misuse by the calling code, such as an unbound generator. Problems with the statement or the
// table go through Service->RaiseError or ESmartFetchError instead.
[[noreturn]] void GeneratorAssert(const char* What) {
  throw EAssertionFailed(Format("Assertion failure (CRAccess): %s", What));
}

std::unique_ptr<TDASQLGenerator> MakeDAGenerator(const TSQLGeneratorServiceClass& ServiceClass) {
  return std::make_unique<TDASQLGenerator>(ServiceClass);
}

}  // namespace

// ---------------------------------------------------------------------------

void TDASQLParamInfo::Assign(const TPersistent* Source) {
  // SB is copied as a plain pointer to a builder inside one particular generator. A copied entry
  // can therefore be placed only by that same generator; in another one GetParamOffset matches no
  // builder and throws.
  TDAParamInfo::Assign(Source);
  if (Source != nullptr && Source->InheritsFrom(TDASQLParamInfo::StaticClassInfo())) {
    const auto* s = static_cast<const TDASQLParamInfo*>(Source);
    FieldDesc = s->FieldDesc;
    Old = s->Old;
    ParamType = s->ParamType;
    SB = s->SB;
  }
}

TSmartFetchInfo::TSmartFetchInfo() = default;
TSmartFetchInfo::~TSmartFetchInfo() = default;

// Callers place no return after this call and carry on as if the condition had been met, so it
// must not come back normally.
void TSQLGeneratorService::RaiseError(const std::string& Message) { throw Exception(Message); }

// ---------------------------------------------------------------------------
// Construction and binding

const TDASQLGeneratorClass& TDASQLGenerator::Class() {
  static const TDASQLGeneratorClass cls{StaticClassInfo(), &MakeDAGenerator};
  return cls;
}

// The service is created and owned here, while the service class is kept by address for
// CloneGenerator and so must outlive the generator.
TDASQLGenerator::TDASQLGenerator(const TSQLGeneratorServiceClass& ServiceClass)
    : Service(ServiceClass.Create()), ServiceClass(&ServiceClass) {
  if (!Service) GeneratorAssert("the service class made no service");
  PositionalMarkers = true;
}

TDASQLGenerator::~TDASQLGenerator() = default;

// The command is read from the record set here and kept, so names, quoting and parser class follow
// the binding made by this call. Passing null unbinds both.
void TDASQLGenerator::SetRecordSet(TCRRecordSet* Value) {
  RecordSet = Value;
  Command = Value != nullptr ? Value->GetCommand() : nullptr;
}

// Row statements need a record set and fail here without one. Builders that use just the command,
// such as GenerateTableSQL, still work unbound through the fallbacks below.
TCRRecordSet& TDASQLGenerator::RS() const {
  if (RecordSet == nullptr) GeneratorAssert("the generator is bound to no record set");
  return *RecordSet;
}

TCRConnection* TDASQLGenerator::GetConnection() const { return Command ? Command->GetConnection() : nullptr; }

TSQLInfo& TDASQLGenerator::GetSQLInfo() const { return Command ? Command->GetSQLInfo() : DefaultSQLInfo(); }

const TParserClass& TDASQLGenerator::GetParserClass() const {
  return Command ? Command->GetParserClass() : TSQLParser::Class();
}

bool TDASQLGenerator::QuoteNames() const { return Command ? Command->GetQuoteNames() : false; }

// The clone gets its own service, empty builders and the same record set. Settings such as
// SimpleSQL and PositionalMarkers are not carried over and start with the values a new generator
// has.
std::unique_ptr<TSQLGenerator> TDASQLGenerator::CloneGenerator() {
  std::unique_ptr<TDASQLGenerator> clone = GetClass().Create(*ServiceClass);
  clone->SetRecordSet(RecordSet);
  return clone;
}

// Needed before each new statement, because the builders use a length above zero as the sign that
// a separator is due. It also drops the remembered record buffers, so the next statement asks the
// service again. TableInfo and the marker settings stay.
void TDASQLGenerator::Clear() {
  HeaderSB.SetLength(0);
  FieldsSB.SetLength(0);
  MiddleSB.SetLength(0);
  ValuesSB.SetLength(0);
  ConditionSB.SetLength(0);
  FooterSB.SetLength(0);
  EncryptedAliases.clear();
  oldRecBuf_ = newRecBuf_ = nullptr;
  oldRecBufAsked_ = newRecBufAsked_ = false;
}

// Null is a valid answer from the service, so a separate flag records that the question was asked;
// testing the pointer would repeat the call for each field.
void* TDASQLGenerator::OldRecBuf() {
  if (!oldRecBufAsked_) {
    oldRecBuf_ = Service->GetOldRecBuf();
    oldRecBufAsked_ = true;
  }
  return oldRecBuf_;
}

void* TDASQLGenerator::NewRecBuf() {
  if (!newRecBufAsked_) {
    newRecBuf_ = Service->GetNewRecBuf();
    newRecBufAsked_ = true;
  }
  return newRecBuf_;
}

// This order is the layout of the finished statement. GetParamOffset adds up lengths in the same
// order, so a change here has to be made there too.
std::string TDASQLGenerator::Concatenation() const {
  std::string s;
  s.reserve(static_cast<size_t>(HeaderSB.Length() + FieldsSB.Length() + MiddleSB.Length() + ValuesSB.Length() +
                                ConditionSB.Length() + FooterSB.Length()));
  s += HeaderSB.ToString();
  s += FieldsSB.ToString();
  s += MiddleSB.ToString();
  s += ValuesSB.ToString();
  s += ConditionSB.ToString();
  s += FooterSB.ToString();
  return s;
}

// ---------------------------------------------------------------------------
// Names

std::string TDASQLGenerator::TableSQLName() const {
  return TableInfo ? GetSQLInfo().NormalizeName(TableInfo->GetTableName(), QuoteNames()) : std::string();
}

// A qualified request is still answered with the bare name when the record set has exactly one
// table, as nothing can be ambiguous. Otherwise the alias goes before the table name, because SQL
// hides a table's own name once it has an alias: field Name of table Emp with alias E becomes
// E.Name.
void TDASQLGenerator::GetFieldSQLName(std::string& Name, TCRFieldDesc& Field, bool Qualified) const {
  TSQLInfo& info = GetSQLInfo();
  Name = Field.GetQuotedName(info, QuoteNames() ? 1 : 0);
  if (!Qualified || Field.TableInfo == nullptr) return;
  const TCRTablesInfo* tables = RS().GetTablesInfo();
  if (tables != nullptr && tables->Count() == 1) return;
  const std::string& owner =
      Field.TableInfo->GetTableAlias().empty() ? Field.TableInfo->GetTableName() : Field.TableInfo->GetTableAlias();
  Name = info.NormalizeName(owner, QuoteNames()) + "." + Name;
}

void TDASQLGenerator::QuoteIfNeeded(std::string& Result, const std::string& Name) const {
  TSQLInfo& info = GetSQLInfo();
  Result = (QuoteNames() || info.QuotesNeeded(Name)) ? info.Quote(Name) : Name;
}

void TDASQLGenerator::GetFieldTableName(std::string& Name, TCRFieldDesc& Field) {
  Name = Field.TableInfo ? Field.TableInfo->GetTableName() : std::string();
}

// The alias carries the field's index in the record set's field list, so index 12 gives "_12" and
// DecodeFieldIndex turns it back into 12.
void TDASQLGenerator::GenerateAlias(std::string& Alias, const std::string& IndexText) { Alias = "_" + IndexText; }

// Returns -1 for anything GenerateAlias could not have made from a valid index: a lone "_", a
// non-digit, or a number above the 32-bit range. The limit of ten digits keeps the conversion from
// overflowing, and "_2147483648" is then refused by the range test.
int32_t TDASQLGenerator::DecodeFieldIndex(const std::string& Alias) const {
  if (Alias.size() <= 1 || Alias[0] != '_') return -1;
  const std::string digits = Alias.substr(1);
  if (digits.size() > 10) return -1;
  for (char c : digits)
    if (c < '0' || c > '9') return -1;
  const long long v = std::strtoll(digits.c_str(), nullptr, 10);
  if (v > 2147483647LL) return -1;
  return static_cast<int32_t>(v);
}

// One answer steers three places that must agree: GenerateSQL collects fields from all tables,
// AddFieldToCondition qualifies the names, and GenerateRefreshSQL extends the user's statement
// instead of building its own.
bool TDASQLGenerator::RefreshUsesBaseSQL() const { return RS().RecordSetFlag84 || RS().RecordSetFlag30; }

// ---------------------------------------------------------------------------
// Parameters

TDASQLParamInfo* TDASQLGenerator::AddParam(TDASQLParamsInfo& Params, AnsiStringBuilder& Builder, TCRFieldDesc& Field,
                                           _TStatementType StatementType, TParamDirection Direction, int32_t Index,
                                           bool Old) {
  // Builds the parameter name, appends the marker to Builder and registers both. Field Name with
  // Index 2 and Old set gives "P_2_Old_Name"; a negative Index leaves out the number part. The
  // name is made and registered even when the text gets a positional marker.
  TSQLInfo& info = GetSQLInfo();
  std::string name = Field.Name;
  if (!info.ParamQuoteAllowed() && !PositionalMarkers) std::replace(name.begin(), name.end(), ' ', '_');
  std::string prefix = Old ? "Old_" : "";
  // On refresh the service may demand a numbered name, and Index 1 then replaces the caller's
  // value, giving the prefix "P_1_".
  if (StatementType == _stRefresh && Service->ParamNeedsNumber(name)) Index = 1;
  if (Index >= 0) prefix = "P_" + std::to_string(Index) + "_" + prefix;
  std::string paramName;
  bool keptName = false;
  // A name that is too long, or that needs quotes where parameters cannot have them, is replaced
  // by the field number: with FieldNo 7, "P_2_Old_Name" becomes "P_2_Old_7". The length test
  // counts the prefix but not quotes added afterwards.
  if (static_cast<int64_t>(prefix.size() + name.size()) > MaxParamNameLength() ||
      (!info.ParamQuoteAllowed() && info.QuotesNeeded(name))) {
    paramName = prefix + std::to_string(Field.FieldNo);
  } else {
    paramName = prefix + name;
    keptName = true;
  }
  // Without QuoteNames, quotes depend on the field's own name, and the field number form needs
  // none. With QuoteNames both forms are quoted.
  if (info.ParamQuoteAllowed() && (QuoteNames() || (keptName && info.QuotesNeeded(name))))
    paramName = info.Quote(paramName);

  // Positions are 1-based and relative to this builder, since the parts before it may still grow.
  // With 10 characters present, a one-character marker gets start 11 and end 12; GetParamOffset
  // later supplies the distance to the whole text.
  const int32_t start = Builder.Length() + 1;
  if (UsePositionalMarkers()) {
    Builder.Append(PositionalMarker());
  } else {
    Builder.AppendChar(ParamMarkerChar());
    Builder.Append(paramName);
  }
  TDASQLParamInfo* item = Params.AddItem();
  item->FieldDesc = &Field;
  item->Old = Old;
  item->ParamName = paramName;
  item->ParamType = Direction;
  item->SB = &Builder;
  item->StartPosition = start;
  item->EndPosition = Builder.Length() + 1;
  return item;
}

// Gives the length of the text in front of the entry's builder, so call it once the builders are
// final. With 20 characters in the header, 30 in the fields and 10 in the middle, a marker at 1 in
// ValuesSB lands at 61. Markers are not expected in HeaderSB or MiddleSB, and entries naming those
// throw.
int32_t TDASQLGenerator::GetParamOffset(const TDASQLParamInfo& ParamInfo) const {
  const AnsiStringBuilder* sb = ParamInfo.SB;
  int32_t offset = HeaderSB.Length();
  if (sb == &FieldsSB) return offset;
  offset += FieldsSB.Length() + MiddleSB.Length();
  if (sb == &ValuesSB) return offset;
  offset += ValuesSB.Length();
  if (sb == &ConditionSB) return offset;
  offset += ConditionSB.Length();
  if (sb == &FooterSB) return offset;
  throw Exception(Format(SInternalErrorInvalidValue, "TDASQLGenerator.GetParamOffset", "ParamInfo.SB", "Unknown"));
}

// ---------------------------------------------------------------------------
// Null and change tests

bool TDASQLGenerator::IsFieldNull(TCRFieldDesc& Field, bool UseOld, TCRRecordSet& Set, void* OldBuf, void* NewBuf) {
  void* buf = UseOld ? OldBuf : NewBuf;
  if (buf == nullptr) return true;
  return Set.GetNull(Field, buf);
}

// Asks the service just for the buffer the test will read; the other is passed as null and never
// looked at.
bool TDASQLGenerator::IsFieldNull(TCRFieldDesc& Field, bool UseOld) {
  return IsFieldNull(Field, UseOld, RS(), UseOld ? OldRecBuf() : nullptr, UseOld ? nullptr : NewRecBuf());
}

bool TDASQLGenerator::FieldModified(TCRFieldDesc& Field, TCRRecordSet& Set, void* OldBuf, void* NewBuf) {
  // During cache processing the old and new rows hold separate object references, so a different
  // object means a change. Outside it a blob that can be rolled back has been edited, and failing
  // that the service decides.
  if (IsBlobType(Field.GetDataType())) {
    TSharedObject* newObj = NewBuf ? Set.GetFieldObject(Field, NewBuf) : nullptr;
    if (Set.InCacheProcessing) {
      TSharedObject* oldObj = OldBuf ? Set.GetFieldObject(Field, OldBuf) : nullptr;
      return oldObj != newObj;
    }
    if (newObj != nullptr && newObj->InheritsFrom(TBlob::StaticClassInfo()) &&
        static_cast<TBlob*>(newObj)->CanRollback())
      return true;
    return Service->BlobFieldModified(Field);
  }
  // Null against value is a change and null against null is not. Getting past these tests also
  // proves that both buffers exist, which the raw comparison below relies on.
  const bool oldNull = OldBuf == nullptr || Set.GetNull(Field, OldBuf);
  const bool newNull = NewBuf == nullptr || Set.GetNull(Field, NewBuf);
  if (oldNull != newNull) return true;
  if (oldNull) return false;
  auto* old = static_cast<uint8_t*>(OldBuf);
  int32_t len = Field.Size;
  // Fields with a stored length keep it as a 16-bit number at Offset, with the data at DataOffset.
  // The actual length of the old value is used then, not the declared size, so leftover bytes
  // behind it are not compared.
  if (Field.HasValueLen()) len = Marshal::ReadUInt16(old, Field.Offset);
  return Set.CompareFieldValue(old + Field.DataOffset, len, Field.GetDataType(), Field, NewBuf, 0, false) != 0;
}

bool TDASQLGenerator::FieldModified(TCRFieldDesc& Field) { return FieldModified(Field, RS(), OldRecBuf(), NewRecBuf()); }

// ---------------------------------------------------------------------------
// The row statements

void TDASQLGenerator::GenerateSQL(std::string& SQL, TDASQLParamsInfo& Params, _TStatementType StatementType,
                                  bool ModifiedFieldsOnly, int32_t Index) {
  TCRRecordSet& set = RS();
  SQL.clear();
  // Without an updating table the result is an empty SQL text, and Params keep whatever they held.
  // Callers have to treat empty text as nothing to execute.
  if (set.GetUpdatingTableIndex() < 0) return;
  const TCRTablesInfo* tables = set.GetTablesInfo();
  // Fields of all tables are wanted just for a refresh that extends the user's statement over
  // something other than a single table; other statements work on the updating table alone.
  const bool allTables = StatementType == _stRefresh && RefreshUsesBaseSQL() && tables != nullptr &&
                         tables->Count() != 1;
  std::array<TFieldList, 2> fields;
  set.GetKeyAndDataFieldDescs(fields, allTables, false);
  TCRTableInfo* table = set.GetUpdatingTableInfo();
  if (table == nullptr || table->GetTableName().empty()) Service->RaiseError(SBadTableInfoName);
  Clear();
  Params.Clear();
  TableInfo = table;
  const TFieldList& keys = fields[0];
  const TFieldList& data = fields[1];
  switch (StatementType) {
    case _stInsert: GenerateInsertSQL(Params, keys, data, ModifiedFieldsOnly, Index); break;
    case _stUpdate: GenerateUpdateSQL(Params, keys, data, ModifiedFieldsOnly, Index); break;
    case _stDelete: GenerateDeleteSQL(Params, keys, data, Index); break;
    case _stLock: GenerateLockSQL(Params, keys, data, Index); break;
    case _stRefresh: GenerateRefreshSQL(Params, keys, data); break;
    case _stRefreshQuick: GenerateRefreshQuickSQL(Params, keys, data); break;
    case _stRefreshCheckDeleted: GenerateRefreshCheckDeletedSQL(keys, data); break;
    // The count builder clears and fills the same builders and sets SQL itself; the concatenation
    // after the switch gives the same text again.
    case _stRecCount: GenerateRecCountSQL(SQL, true); break;
    default: Service->RaiseError(SBadStatementType);
  }
  SQL = Concatenation();
}

// The column list and the marker list grow in step, one entry each per call, so the n-th marker
// always belongs to the n-th column.
void TDASQLGenerator::AddFieldToInsertSQL(TDASQLParamsInfo& Params, TCRFieldDesc& Field, int32_t Index) {
  if (FieldsSB.Length() > 0) {
    FieldsSB.Append(", ");
    ValuesSB.Append(", ");
  }
  std::string name;
  GetFieldSQLName(name, Field, false);
  FieldsSB.Append(name);
  AddParam(Params, ValuesSB, Field, _stInsert, pdInput, Index, false);
}

void TDASQLGenerator::GenerateInsertSQL(TDASQLParamsInfo& Params, const TFieldList& /*KeyFields*/,
                                        const TFieldList& DataFields, bool ModifiedFieldsOnly, int32_t Index) {
  for (TCRFieldDesc* field : DataFields) {
    // A null field is left out only if it was never assigned, which lets the database apply the
    // column's default. A null that was assigned on purpose is still listed.
    if (ModifiedFieldsOnly && IsFieldNull(*field, false) && !RS().GetFieldAssigned(*field, NewRecBuf())) continue;
    AddFieldToInsertSQL(Params, *field, Index);
  }
  HeaderSB.Append("INSERT INTO " + TableSQLName() + kLF + "  (");
  MiddleSB.Append(std::string(")") + kLF + "VALUES" + kLF + "  (");
  FooterSB.Append(")");
}

void TDASQLGenerator::AddFieldToUpdateSQL(TDASQLParamsInfo& Params, TCRFieldDesc& Field, int32_t Index) {
  if (FieldsSB.Length() > 0) FieldsSB.Append(", ");
  std::string name;
  GetFieldSQLName(name, Field, false);
  FieldsSB.Append(name);
  FieldsSB.Append(" = ");
  AddParam(Params, FieldsSB, Field, _stUpdate, pdInput, Index, false);
}

void TDASQLGenerator::GenerateUpdateSQL(TDASQLParamsInfo& Params, const TFieldList& KeyFields,
                                        const TFieldList& DataFields, bool ModifiedFieldsOnly, int32_t Index) {
  for (TCRFieldDesc* field : DataFields) {
    if (ModifiedFieldsOnly && !FieldModified(*field)) continue;
    AddFieldToUpdateSQL(Params, *field, Index);
  }
  // With nothing modified no header has been written yet, so all the builders are empty and
  // GenerateSQL returns empty text: no update is needed.
  if (FieldsSB.Length() == 0) {
    Params.Clear();
    return;
  }
  HeaderSB.Append("UPDATE " + TableSQLName() + kLF + "SET" + kLF + "  ");
  MiddleSB.Append(std::string(kLF) + "WHERE" + kLF + "  ");
  // The conditions come after the SET list so that parameters are registered in text order, which
  // positional markers depend on for their binding.
  GenerateConditions(Params, ConditionSB, _stUpdate, KeyFields, DataFields, Index);
}

void TDASQLGenerator::GenerateDeleteSQL(TDASQLParamsInfo& Params, const TFieldList& KeyFields,
                                        const TFieldList& DataFields, int32_t Index) {
  HeaderSB.Append("DELETE FROM " + TableSQLName() + kLF + "WHERE" + kLF + "  ");
  GenerateConditions(Params, ConditionSB, _stDelete, KeyFields, DataFields, Index);
}

// Picks what identifies the row: the key fields, else the identity field, else all data fields
// except blobs. Builder must be empty on entry, since its length decides both the separators and
// the final test.
void TDASQLGenerator::GenerateConditions(TDASQLParamsInfo& Params, AnsiStringBuilder& Builder,
                                         _TStatementType StatementType, const TFieldList& KeyFields,
                                         const TFieldList& DataFields, int32_t Index) {
  if (!KeyFields.empty()) {
    for (TCRFieldDesc* field : KeyFields) AddFieldToCondition(Params, Builder, *field, StatementType, Index);
    return;
  }
  if (TCRFieldDesc* identity = RS().GetIdentityField()) {
    AddFieldToCondition(Params, Builder, *identity, StatementType, Index);
    return;
  }
  if (DataFields.empty()) Service->RaiseError(SNoKeyFields);
  for (TCRFieldDesc* field : DataFields)
    if (!IsBlobType(field->GetDataType())) AddFieldToCondition(Params, Builder, *field, StatementType, Index);
  // Reached with an empty builder when the data fields are all blobs. Raising here prevents a
  // statement whose WHERE has no condition.
  if (Builder.Length() == 0) Service->RaiseError(SNoKeyFields);
}

void TDASQLGenerator::AddFieldToCondition(TDASQLParamsInfo& Params, AnsiStringBuilder& Builder, TCRFieldDesc& Field,
                                          _TStatementType StatementType, int32_t Index) {
  if (Builder.Length() > 0) Builder.Append(" AND ");
  const bool refresh = StatementType == _stRefresh;
  std::string name;
  GetFieldSQLName(name, Field, refresh && RefreshUsesBaseSQL());
  Builder.Append(name);
  // In SQL "= NULL" is never true, so a null value needs IS NULL, which takes no parameter.
  // Refresh tests the new buffer, the others the old one. SimpleSQL skips the test, so the text
  // does not depend on the row's values.
  if (!SimpleSQL && IsFieldNull(Field, !refresh)) {
    Builder.Append(" IS NULL");
    return;
  }
  Builder.Append(" = ");
  // Update and delete must find the row as the database still holds it, hence the old values.
  // Refresh uses current values, except when cached updates are on and the cache is not being
  // processed.
  const bool old = refresh ? (RS().CachedUpdates && !RS().InCacheProcessing) : true;
  AddParam(Params, Builder, Field, StatementType, pdInput, Index, old);
}

// ---- refresh ----

void TDASQLGenerator::AddFieldToRefreshSQL(TCRFieldDesc& Field) {
  if (FieldsSB.Length() > 0) FieldsSB.Append(", ");
  std::string name;
  GetFieldSQLName(name, Field, false);
  FieldsSB.Append(name);
  if (SimpleSQL) return;
  std::string alias;
  // The index is taken from the full field list, not from the position in this SELECT, so that the
  // alias leads back to the right field even when some fields are left out.
  GenerateAlias(alias, std::to_string(RS().Fields().IndexOf(&Field)));
  FieldsSB.Append(" AS " + alias);
  // Each entry starts with a semicolon, so encrypted fields 3 and 7 give ";_3;_7".
  if (Field.Encrypted) EncryptedAliases += ";" + alias;
}

void TDASQLGenerator::GenerateRefreshSQLSelectPart(const TFieldList& KeyFields, const TFieldList& DataFields) {
  HeaderSB.Append("SELECT ");
  // With no data fields the keys are selected instead, as a SELECT needs at least one column.
  const TFieldList& list = DataFields.empty() ? KeyFields : DataFields;
  for (TCRFieldDesc* field : list) AddFieldToRefreshSQL(*field);
}

void TDASQLGenerator::GenerateRefreshSQLFromPart() {
  MiddleSB.Append(TableSQLName());
  if (TableInfo != nullptr && !TableInfo->GetTableAlias().empty())
    MiddleSB.Append(" " + GetSQLInfo().NormalizeName(TableInfo->GetTableAlias(), QuoteNames()));
}

void TDASQLGenerator::GenerateRefreshSQL(TDASQLParamsInfo& Params, const TFieldList& KeyFields,
                                         const TFieldList& DataFields) {
  // The condition is built first because both branches need it finished: one leaves it in
  // ConditionSB behind the WHERE, the other moves it into the user's statement.
  GenerateConditions(Params, ConditionSB, _stRefresh, KeyFields, DataFields, -1);
  if (!RefreshUsesBaseSQL()) {
    GenerateRefreshSQLSelectPart(KeyFields, DataFields);
    MiddleSB.Append(" FROM ");
    GenerateRefreshSQLFromPart();
    MiddleSB.Append(std::string(kLF) + "WHERE" + kLF + "  ");
    return;
  }
  std::string text;
  if (ConditionSB.Length() == 0) {
    Service->GetFinalSQL(text);
    HeaderSB.Append(text);
    return;
  }
  Service->GetUserSQL(text);
  HeaderSB.Append(TSQLParser::InsertWhereCondition(text, std::string(kLF) + "  " + ConditionSB.ToString(),
                                                   GetParserClass(), false, kPrefix));
  // The condition is now part of the header text; left in its builder it would be appended a
  // second time by Concatenation.
  ConditionSB.SetLength(0);
}

void TDASQLGenerator::GenerateRefreshQuickSQL(TDASQLParamsInfo& Params, const TFieldList& KeyFields,
                                              const TFieldList& DataFields) {
  // Unlike the full refresh, this one always extends the final SQL, keeping its select list, and
  // adds no field aliases.
  GenerateConditions(Params, ConditionSB, _stRefreshQuick, KeyFields, DataFields, -1);
  std::string text;
  Service->GetFinalSQL(text);
  HeaderSB.Append(TSQLParser::InsertWhereCondition(text, ConditionSB.ToString(), GetParserClass(), false, kPrefix));
  ConditionSB.SetLength(0);
}

// Selects the keys of the current result, in key order. The names are written to two builders, one
// for the select list and one for ORDER BY, so keys A and B give "SELECT A, B FROM ... ORDER BY A,
// B". Aliases go into the select list alone.
void TDASQLGenerator::GenerateRefreshCheckDeletedSQL(const TFieldList& KeyFields, const TFieldList& /*DataFields*/) {
  HeaderSB.Append("SELECT ");
  bool first = true;
  for (TCRFieldDesc* field : KeyFields) {
    if (!first) {
      FieldsSB.Append(", ");
      FooterSB.Append(", ");
    }
    first = false;
    std::string name;
    GetFieldSQLName(name, *field, true);
    FieldsSB.Append(name);
    FooterSB.Append(name);
    if (!SameTextAscii(field->Name, field->ActualName)) {
      std::string alias;
      QuoteIfNeeded(alias, field->Name);
      FieldsSB.Append(" AS " + alias);
    }
  }
  std::string text;
  Service->GetFinalSQL(text);
  // Just the FROM and WHERE clauses of the final SQL are taken over; its select list and ordering
  // are replaced by the keys.
  MiddleSB.Append(" FROM " + TSQLParser::GetFromClause(text, GetParserClass(), false, kPrefix));
  const std::string where = TSQLParser::GetWhereClause(text, GetParserClass(), false, kPrefix);
  if (!where.empty()) MiddleSB.Append(" WHERE " + where);
  MiddleSB.Append(" ORDER BY ");
}

void TDASQLGenerator::GenerateRefreshSQLForAllTables() {
  TCRRecordSet& set = RS();
  TSQLInfo& info = GetSQLInfo();
  HeaderSB.Append("SELECT ");
  std::vector<std::string> tables;
  bool any = false;
  for (int i = 0; i < set.Fields().Count(); ++i) {
    TFieldDesc* fd = set.Fields().Items(i);
    // The list can hold other kinds of field description, and the cast below is valid only after
    // this test.
    if (fd == nullptr || !fd->InheritsFrom(TCRFieldDesc::StaticClassInfo())) continue;
    auto& field = static_cast<TCRFieldDesc&>(*fd);
    if (field.FieldDescKind != fdkData || field.TableInfo == nullptr) continue;
    std::string tableName;
    GetFieldTableName(tableName, field);
    if (std::find(tables.begin(), tables.end(), tableName) == tables.end()) tables.push_back(tableName);
    std::string name;
    GetFieldSQLName(name, field, true);
    HeaderSB.Append(name);
    if (!SimpleSQL) {
      std::string alias;
      GenerateAlias(alias, std::to_string(i));
      HeaderSB.Append(" AS " + alias);
      if (field.Encrypted) EncryptedAliases += ";" + alias;
    }
    HeaderSB.Append(", ");
    any = true;
  }
  // Removes the last ", ". Without the test an empty field list would lose the end of "SELECT "
  // instead.
  if (any) HeaderSB.SetLength(HeaderSB.Length() - 2);
  HeaderSB.Append(" FROM ");
  for (size_t i = 0; i < tables.size(); ++i) {
    if (i > 0) HeaderSB.Append(", ");
    HeaderSB.Append(info.NormalizeName(tables[i], true));
  }
  // MiddleSB stands before ConditionSB in the finished text, so the WHERE joins up with it. The
  // condition therefore has to be built before this method is called.
  if (ConditionSB.Length() > 0) MiddleSB.Append(" WHERE ");
}

// ---------------------------------------------------------------------------
// Record count and the small statements

void TDASQLGenerator::GenerateRecCountSQL(std::string& SQL, bool UseUserSQL) {
  // Wraps the whole statement as a subquery, so its own grouping or DISTINCT is counted correctly.
  // UseUserSQL chooses between the user's text and the final one. Earlier builder contents are
  // discarded.
  std::string text;
  if (UseUserSQL) Service->GetUserSQL(text);
  else Service->GetFinalSQL(text);
  if (text.empty()) Service->RaiseError(SEmptySQLStatement);
  Clear();
  HeaderSB.Append("SELECT COUNT(*) FROM (");
  MiddleSB.Append(text);
  FooterSB.Append(")");
  SQL = Concatenation();
}

void TDASQLGenerator::GenerateTableSQL(std::string& SQL, const std::string& TableName,
                                       const std::string& OrderFields) {
  SQL = "SELECT * FROM " + GetSQLInfo().NormalizeName(TableName, QuoteNames()) + kLF;
  // The order list goes into the text as given, without quoting or name checks; a list of blanks
  // adds no ORDER BY.
  const std::string order = Trim(OrderFields);
  if (!order.empty()) SQL += "ORDER BY " + order + kLF;
}

void TDASQLGenerator::GenerateSelectValues(std::string& SQL, const std::string& ValuesText) {
  SQL = "SELECT " + ValuesText;
}

void TDASQLGenerator::GenerateEmptyTableSQL(std::string& SQL, const std::string& TableName) {
  SQL = "DELETE FROM " + GetSQLInfo().NormalizeName(TableName, QuoteNames());
}

// ---------------------------------------------------------------------------
// Smart fetch

std::string TDASQLGenerator::SmartFetchSQL() {
  std::string text;
  Service->GetUserSQL(text);
  return text;
}

void TDASQLGenerator::GenerateSmartFetchMetaInfoSQL(std::string& SQL) {
  // A condition that is never true returns the columns' description without fetching a row.
  SQL = TSQLParser::InsertWhereCondition(SmartFetchSQL(), "1=0", GetParserClass(), false, kPrefix);
}

// Replaces the select list of the user's statement by the keys and the prefetched fields: "SELECT
// a, b FROM t WHERE x=1" with key id becomes "SELECT id FROM t WHERE x=1". SQL stays empty if no
// SELECT with a FROM is found, and missing keys raise ESmartFetchError.
void TDASQLGenerator::GenerateSmartFetchKeyOnlySQL(std::string& SQL, const TFieldList& PrefetchedFields) {
  SQL.clear();
  Clear();
  TFieldList keys;
  RS().GetKeyFieldDescs(keys, false);
  if (keys.empty()) throw ESmartFetchError(SNoKeyFields);
  auto add = [&](TCRFieldDesc& field) {
    if (FieldsSB.Length() > 0) FieldsSB.Append(", ");
    std::string name;
    GetFieldSQLName(name, field, true);
    FieldsSB.Append(name);
    if (!SameTextAscii(field.Name, field.ActualName)) {
      std::string alias;
      QuoteIfNeeded(alias, field.Name);
      FieldsSB.Append(" AS " + alias);
    }
  };
  for (TCRFieldDesc* field : keys) add(*field);
  // A prefetched field that is also a key is already in the list and must not be selected twice.
  for (TCRFieldDesc* field : PrefetchedFields)
    if (std::find(keys.begin(), keys.end(), field) == keys.end()) add(*field);

  const std::string text = SmartFetchSQL();
  std::unique_ptr<TParser> parser = GetParserClass().Create(text);
  parser->OmitBlank = false;
  parser->OmitComment = true;
  int32_t code = parser->ToOneOfLexems({lxWITH, lxSELECT}, false);
  // A leading WITH is passed over in search of the SELECT behind it. Its text is not lost, because
  // the header takes everything from the start of the statement up to that SELECT.
  if (code == lxWITH) code = parser->ToLexem(lxSELECT, true);
  if (code != lxSELECT) {
    Clear();
    return;
  }
  const int64_t selectEnd = parser->CurrPos();
  if (parser->ToLexem(lxFROM, true) != lxFROM) {
    Clear();
    return;
  }
  const int64_t fromStart = parser->PrevPos();
  HeaderSB.Append(text.substr(0, static_cast<size_t>(selectEnd)) + " ");
  MiddleSB.Append(" " + text.substr(static_cast<size_t>(fromStart)));
  SQL = Concatenation();
}

// Splits the statement once into Prefix and Suffix, between which GenerateSmartFetchDataByKeySQL
// puts the keys of each batch. The stored marker positions are changed in place, so a second call
// on the same ParamsInfo would shift them again.
void TDASQLGenerator::PrepareSmartFetchDataByKeySQL(const std::string& SQL, TSmartFetchInfo& SmartFetchInfo) {
  std::string condition;
  int64_t startPos = -1, endPos = -1;
  TSQLParser::AddWhereCondition(SQL, condition, GetParserClass(), false, kPrefix, startPos, endPos);
  if (startPos == -1) throw ESmartFetchError(SOnlySelectAllowed);
  TDASQLParamsInfo& params = SmartFetchInfo.ParamsInfo;
  for (int i = 0; i < params.Count(); ++i) {
    TDASQLParamInfo* item = params.GetItem(i);
    // With an existing condition from 30 to 40, a marker at 45 falls into the suffix and becomes 5
    // there. One at 35 moves to 36, because an opening bracket is inserted before the condition.
    // One at 10 keeps its place.
    if (item->StartPosition > endPos) {
      item->SB = &FooterSB;
      item->StartPosition -= static_cast<int32_t>(endPos);
      item->EndPosition -= static_cast<int32_t>(endPos);
    } else if (startPos != endPos && item->StartPosition >= startPos) {
      ++item->StartPosition;
      ++item->EndPosition;
    }
  }
  std::string prefix = SQL.substr(0, static_cast<size_t>(std::min<int64_t>(endPos, SQL.size())));
  if (endPos >= startPos && startPos >= 1 && startPos - 1 <= static_cast<int64_t>(prefix.size()))
    prefix.insert(static_cast<size_t>(startPos - 1), "(");
  SmartFetchInfo.Prefix = prefix + condition;
  SmartFetchInfo.Suffix = SQL.substr(static_cast<size_t>(std::min<int64_t>(endPos, SQL.size())));
}

// Fetches several rows in one statement by their keys. For one key field and two rows the
// condition is "((ID=?) OR (ID=?)) ", with "?" standing for the marker; several key fields are
// joined by AND inside one more pair of brackets. At least one item is needed, or the brackets
// stay empty.
void TDASQLGenerator::GenerateSmartFetchDataByKeySQL(std::string& SQL, TSmartFetchInfo& SmartFetchInfo,
                                                     TDASQLParamsInfo& Params, PItemHeader FirstItem,
                                                     int32_t ItemCount) {
  TCRRecordSet& set = RS();
  Clear();
  PositionalMarkers = true;
  Params.Clear();
  // Works on copies, so the prepared positions in SmartFetchInfo stay relative and can serve the
  // next batch. The statement's own markers take the first savedCount places, and key markers
  // follow.
  for (int i = 0; i < SmartFetchInfo.ParamsInfo.Count(); ++i) Params.AddItem()->Assign(SmartFetchInfo.ParamsInfo.GetItem(i));
  const int savedCount = Params.Count();
  const TFieldList& keys = SmartFetchInfo.KeyFields;
  const bool several = keys.size() > 1;

  ConditionSB.Append("(");
  PItemHeader item = FirstItem;
  for (int32_t n = 0; n < ItemCount && item != nullptr; ++n, item = ItemHeader::Next(item)) {
    void* rec = TBlockManager::GetRecordBuf(item);
    if (n > 0) ConditionSB.Append(" OR ");
    if (several) ConditionSB.Append("(");
    bool firstKey = true;
    for (TCRFieldDesc* field : keys) {
      if (!firstKey) ConditionSB.Append(" AND ");
      firstKey = false;
      ConditionSB.Append("(");
      std::string name;
      GetFieldSQLName(name, *field, true);
      ConditionSB.Append(name);
      if (set.GetNull(*field, rec)) {
        ConditionSB.Append(" IS NULL");
      } else {
        ConditionSB.Append("=");
        // The row number serves as Index, so the same key field gets a different name per row:
        // P_0_ID, P_1_ID and so on.
        TDASQLParamInfo* reg = AddParam(Params, ConditionSB, *field, _stCustom, pdInput, n, false);
        if (Command != nullptr) {
          TParamDesc* param = Command->AddParam();
          param->SetName(reg->ParamName);
          param->SetParamType(pdInput);
          TDataType type = field->GetDataType();
          // The command parameter is declared with the plain counterpart of an extended type;
          // other types pass unchanged.
          if (type == dtExtString) type = dtString;
          else if (type == dtExtWideString) type = dtWideString;
          else if (type == dtExtVarBytes) type = dtVarBytes;
          param->SetDataType(type);
          param->SetSubDataType(field->SubDataType());
          param->SetSize(field->GetLength());
          param->SetFieldFlag74(set.IsUnicode());
          param->SetFieldFlag75(field->Encrypted);
          if (field->IsSharedObject()) {
            // The description takes its own reference to the object, so the parameter stays valid
            // even if the record lets go of it.
            param->SetObject(set.GetFieldObject(*field, rec));
            param->SetNull(false);
          } else {
            Variant value;
            set.GetFieldAsVariant(*field, rec, value);
            param->SetValue(value);
          }
          reg->ParamRef = param;
        }
      }
      ConditionSB.Append(")");
    }
    if (several) ConditionSB.Append(")");
  }
  ConditionSB.Append(") ");
  HeaderSB.Append(SmartFetchInfo.Prefix);
  FooterSB.Append(SmartFetchInfo.Suffix);
  SQL = Concatenation();

  for (int i = 0; i < Params.Count(); ++i) {
    TDASQLParamInfo* reg = Params.GetItem(i);
    // An entry without a builder lies in the prefix, which opens the text, so its position is
    // already final. With a prefix of 100 and a condition of 20 characters, a suffix marker at 5
    // moves to 125.
    if (reg->SB == nullptr) continue;
    const int32_t offset = GetParamOffset(*reg);
    reg->StartPosition += offset;
    reg->EndPosition += offset;
  }

  // Text order: the suffix's markers (and their command parameters) go
  // behind the key markers.
  TParamDescs* cmdParams = Command != nullptr ? &Command->GetParams() : nullptr;
  std::vector<TDASQLParamInfo*> suffixRegs;
  std::vector<TParamDesc*> suffixParams;
  // Collects first and moves later, since each move shifts the indexes. Entries and command
  // parameters are paired by index, so the command's list must start with the statement's own
  // parameters in the same order, with no key parameters left from an earlier batch.
  for (int i = 0; i < savedCount; ++i) {
    TDASQLParamInfo* reg = Params.GetItem(i);
    if (reg->SB != &FooterSB) continue;
    suffixRegs.push_back(reg);
    if (cmdParams != nullptr && i < cmdParams->Count()) suffixParams.push_back(cmdParams->GetItem(i));
  }
  // Sending each entry to the end in turn keeps the suffix markers in their own order: prefix P,
  // suffix S1 and S2, keys K0 and K1 become P, K0, K1, S1, S2. The command's parameters are moved
  // the same way, so both lists still match the text.
  for (TDASQLParamInfo* reg : suffixRegs) reg->SetIndex(Params.Count() - 1);
  if (cmdParams != nullptr)
    for (TParamDesc* p : suffixParams) cmdParams->Move(cmdParams->IndexOf(p), cmdParams->Count() - 1);
}

}  // namespace tavrin
