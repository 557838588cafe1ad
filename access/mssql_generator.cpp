// TCustomMSSQLGenerator: the SQL Server overrides of the row statements,
// the record-count rewrite, TRUNCATE TABLE, the FILESTREAM path query and
// the session SET statements (see mssql_generator.h).
#include "access/mssql_generator.h"

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "access/cr_command.h"
#include "access/cr_connection.h"
#include "access/cr_props.h"
#include "access/sql_parser.h"
#include "base/ascii.h"
#include "base/rtl_exception.h"

namespace tavrin {

namespace {

// Builds SQL Server statements by filling the section builders of the base class (header, fields,
// middle, values, conditions, footer), with parameters registered against the builder they were
// written to. INSERT and UPDATE let the base method write the plain statement, then add a footer
// that reads the identity value or the changed row back through output parameters. Server version,
// cursor kind and row-version column come from the bound record set and decide which parts are
// written. The record-count rewrite works on lexems of the finished query instead, and the session
// SET statements use no generator state.
constexpr const char* kLF = "\n";
constexpr int32_t lxColon = 16;
constexpr int32_t lxQuestion = 21;

// The read-back lists and the compare-by-all-fields conditions leave these types out; SQL Server
// cannot compare its old text and image columns with "=".
bool IsBlobType(TDataType T) { return T == dtBlob || T == dtMemo || T == dtWideMemo; }

std::unique_ptr<TDASQLGenerator> MakeMSGenerator(const TSQLGeneratorServiceClass& ServiceClass) {
  return std::make_unique<TCustomMSSQLGenerator>(ServiceClass);
}

// Parameter markers of a text as the lexer sees them: "?" and ":" followed
// by a name or number (not "::").
int CountMarkers(const std::string& Text, const TParserClass& ParserClass) {
  // Blanks are kept as lexems so that a colon counts only when the name follows it directly. "a =
  // :x AND b = ?" gives 2: x counts because prev is the colon, and the question mark counts by
  // itself.
  std::unique_ptr<TParser> parser = ParserClass.Create(Text);
  parser->OmitBlank = false;
  parser->OmitComment = true;
  int count = 0;
  int32_t prev = lcBlank;
  std::string lexem;
  for (;;) {
    const int32_t code = parser->GetNext(lexem);
    if (code == lcEnd) break;
    if (code == lxQuestion) ++count;
    // In "a::b" the second colon sets prev back to lcBlank, so b finds no colon before it and is
    // not counted.
    if (prev == lxColon && (code == lcIdent || code == lcNumber || code > 28)) ++count;
    // "::" is no marker.
    prev = (code == lxColon && prev == lxColon) ? lcBlank : code;
  }
  return count;
}

std::string Cut(const std::string& S, int64_t From, int64_t To) {
  // Characters From .. To, 1-based and inclusive, clipped to the text.
  if (From < 1) From = 1;
  if (To > static_cast<int64_t>(S.size())) To = static_cast<int64_t>(S.size());
  // Covers an empty range and also a From beyond the text, for which substr would throw.
  // Cut("SELECT", 3, 4) takes two characters from offset 2 and gives "LE".
  if (To < From) return std::string();
  return S.substr(static_cast<size_t>(From - 1), static_cast<size_t>(To - From + 1));
}

}  // namespace

const TDASQLGeneratorClass& TCustomMSSQLGenerator::Class() {
  // Built on the first call; later calls return the same object.
  static const TDASQLGeneratorClass cls{StaticClassInfo(), &MakeMSGenerator};
  return cls;
}

TCustomMSSQLGenerator::TCustomMSSQLGenerator(const TSQLGeneratorServiceClass& ServiceClass)
    : TDASQLGenerator(ServiceClass) {
  IdentityRetrieval = true;
  IdentityMode = 0;
}

// ---------------------------------------------------------------------------
// Facts of the provider

TMSSQLProviderFacts* TCustomMSSQLGenerator::ProviderFacts() const {
  // The record set is known here by its generic type, so the interface is found by a run-time
  // cast. The result is null without a record set as well as for one that does not implement the
  // interface.
  return dynamic_cast<TMSSQLProviderFacts*>(RecordSet);
}

int32_t TCustomMSSQLGenerator::ServerMajorVersion() const {
  const TMSSQLProviderFacts* facts = ProviderFacts();
  // Without the provider: a current full server.
  return facts ? facts->GetServerMajorVersion() : 16;
}

bool TCustomMSSQLGenerator::IsCompactProvider() const {
  TCRConnection* connection = GetConnection();
  // The property belongs to the SQL Server provider, so it is not asked of a connection whose
  // record set lacks the facts. This tests the provider, while IsCompactServer tests the server
  // version.
  if (connection == nullptr || ProviderFacts() == nullptr) return false;
  Variant value;
  connection->GetProp(prMSProvider, value);
  return PropToInt(value) == msProviderCompact;
}

int32_t TCustomMSSQLGenerator::CursorType() const {
  if (RecordSet == nullptr || ProviderFacts() == nullptr) return msctDefaultResultSet;
  Variant value;
  RecordSet->GetProp(prMSCursorType, value);
  return PropToInt(value);
}

bool TCustomMSSQLGenerator::ReadsBack() const {
  // Under a static, keyset or dynamic cursor, INSERT and UPDATE go out without the read-back
  // footer. Without provider facts CursorType gives the default result set, so the footer stays
  // allowed.
  const int32_t t = CursorType();
  return t == msctDefaultResultSet || t == msctBaseTable;
}

TCRFieldDesc* TCustomMSSQLGenerator::TimestampField() const {
  const TMSSQLProviderFacts* facts = ProviderFacts();
  return facts ? facts->GetTimestampField() : nullptr;
}

std::string TCustomMSSQLGenerator::IdentityExpression() const {
  // SCOPE_IDENTITY() and IDENT_CURRENT exist from version 8 on, so an older server, or compact
  // version 3 or 4, gets @@Identity whatever the mode.
  if (ServerMajorVersion() < 8) return "@@Identity";
  switch (IdentityMode) {
    // SCOPE_IDENTITY() is bound to the current scope, IDENT_CURRENT to one table across all
    // sessions, and @@Identity also sees inserts made by triggers. AddFieldToCondition uses the
    // same expression, so the mode also decides which row an INSERT reads back.
    case 0: return "SCOPE_IDENTITY()";
    case 1: return "IDENT_CURRENT(" + QuoteStringLiteral(GetSQLInfo().NormalizeName(
                                          TableInfo ? TableInfo->GetTableName() : std::string())) + ")";
    default: return "@@Identity";
  }
}

void TCustomMSSQLGenerator::MoveParams(TDASQLParamsInfo& Params, AnsiStringBuilder& From, AnsiStringBuilder& To) {
  // Taken before the append, because positions count from the start of their own builder: with 40
  // characters in To, a marker at 5 to 8 in From moves to 45 to 48.
  const int32_t base = To.Length();
  for (int i = 0; i < Params.Count(); ++i) {
    TDASQLParamInfo* item = Params.GetItem(i);
    if (item->SB != &From) continue;
    item->SB = &To;
    item->StartPosition += base;
    item->EndPosition += base;
  }
  To.AppendBuilder(From);
  // No parameter info refers to From any more, so the caller may reuse it or let it go out of
  // scope.
  From.SetLength(0);
}

// ---------------------------------------------------------------------------
// Names

void TCustomMSSQLGenerator::GetFieldTableName(std::string& Name, TCRFieldDesc& Field) {
  const TMSSQLProviderFacts* facts = ProviderFacts();
  if (facts == nullptr) {
    TDASQLGenerator::GetFieldTableName(Name, Field);
    return;
  }
  std::string catalog, schema, table;
  facts->GetFieldBaseNames(Field, catalog, schema, table);
  // The current database is passed as the default catalog, so a field that comes from it gets a
  // table name without the catalog. It stays empty when there is no connection.
  std::string database;
  if (TCRConnection* connection = GetConnection()) {
    Variant value;
    connection->GetProp(prDatabase, value);
    database = GetSQLInfo().NormalizeName(PropToText(value), false, true);
  }
  Name = facts->ParseTableName(GetSQLInfo().UnQuote(catalog), schema, table, database);
}

// ---------------------------------------------------------------------------
// Row statements

void TCustomMSSQLGenerator::AddFieldToCondition(TDASQLParamsInfo& Params, AnsiStringBuilder& Builder,
                                                TCRFieldDesc& Field, _TStatementType StatementType, int32_t Index) {
  // The client does not know the new identity value yet, so the read-back compares the column with
  // the server's own expression and registers no parameter. In mode 0 on a version 8 or later
  // server, a column id gives "id = SCOPE_IDENTITY()".
  if (StatementType == _stInsert && &Field == RS().GetIdentityField()) {
    if (Builder.Length() > 0) Builder.Append(" AND ");
    std::string name;
    GetFieldSQLName(name, Field, false);
    Builder.Append(name + " = " + IdentityExpression());
    return;
  }
  TDASQLGenerator::AddFieldToCondition(Params, Builder, Field, StatementType, Index);
}

void TCustomMSSQLGenerator::GenerateInsertSQL(TDASQLParamsInfo& Params, const TFieldList& KeyFields,
                                              const TFieldList& DataFields, bool ModifiedFieldsOnly, int32_t Index) {
  TDASQLGenerator::GenerateInsertSQL(Params, KeyFields, DataFields, ModifiedFieldsOnly, Index);
  // No column was given a value, and an INSERT with empty lists is not valid SQL. A compact server
  // gets its writable columns with the keyword DEFAULT, such as "a, b" against "DEFAULT, DEFAULT";
  // a full server gets DEFAULT VALUES.
  if (FieldsSB.Length() == 0) {
    if (IsCompactServer()) {
      for (TCRFieldDesc* field : DataFields) {
        if (field->ReadOnly) continue;
        if (FieldsSB.Length() > 0) {
          FieldsSB.Append(", ");
          ValuesSB.Append(", ");
        }
        std::string name;
        GetFieldSQLName(name, *field, false);
        FieldsSB.Append(name);
        ValuesSB.Append("DEFAULT");
      }
    } else {
      // Drops what the base method has already put into the sections, since the header written
      // next is a whole statement by itself.
      Clear();
      HeaderSB.Append("INSERT INTO " + TableSQLName() + " DEFAULT VALUES");
    }
  }
  if (!ReadsBack()) return;
  TCRFieldDesc* identity = RS().GetIdentityField();
  if (IdentityRetrieval && !IsCompactServer() && identity != nullptr) {
    // The SET travels in the same batch as the INSERT, because SCOPE_IDENTITY() sees only inserts
    // of its own scope. It is written even when RefreshAfterChange is off.
    FooterSB.Append("\r\nSET ");
    AddParam(Params, FooterSB, *identity, _stInsert, pdInputOutput, -1, false);
    FooterSB.Append(" = " + IdentityExpression());
  }
  if (!RefreshAfterChange) return;
  bool written = false;
  for (TCRFieldDesc* field : DataFields) {
    if (field->ReadOnly || IsBlobType(field->GetDataType())) continue;
    // The first column that passes the test opens the SELECT. With none, written stays false and
    // the footer ends here without a read-back.
    FooterSB.Append(written ? ", " : "\nSELECT ");
    written = true;
    AddParam(Params, FooterSB, *field, _stInsert, pdInputOutput, -1, false);
    std::string name;
    GetFieldSQLName(name, *field, false);
    FooterSB.Append(" = " + name);
  }
  if (!written) return;
  FooterSB.Append(" FROM " + TableSQLName() + kLF + "WHERE" + kLF + "  ");
  // This WHERE belongs to the SELECT in the footer, not to the INSERT, so ConditionSB serves as a
  // work buffer and is emptied into the footer. The output columns are registered before the
  // conditions, which matches their order in the text.
  GenerateConditions(Params, ConditionSB, _stInsert, KeyFields, DataFields, -1);
  MoveParams(Params, ConditionSB, FooterSB);
}

void TCustomMSSQLGenerator::GenerateUpdateSQL(TDASQLParamsInfo& Params, const TFieldList& KeyFields,
                                              const TFieldList& DataFields, bool ModifiedFieldsOnly, int32_t Index) {
  TDASQLGenerator::GenerateUpdateSQL(Params, KeyFields, DataFields, ModifiedFieldsOnly, Index);
  // With FieldsSB empty the base method has set no column, so there is no change to read back.
  if (!ReadsBack() || FieldsSB.Length() == 0 || !RefreshAfterChange) return;
  FooterSB.Append(std::string(kLF) + "SELECT ");
  bool written = false;
  for (TCRFieldDesc* field : DataFields) {
    if (field->ReadOnly || IsBlobType(field->GetDataType())) continue;
    if (written) FooterSB.Append(", ");
    written = true;
    AddParam(Params, FooterSB, *field, _stUpdate, pdInputOutput, -1, false);
    std::string name;
    GetFieldSQLName(name, *field, false);
    FooterSB.Append(" = " + name);
  }
  FooterSB.Append(" FROM " + TableSQLName() + kLF + "WHERE" + kLF + "  ");
  // ConditionSB still holds the WHERE of the UPDATE itself. MoveParams has to run before this
  // local builder goes out of scope, because the parameter infos point to the builder they were
  // registered with.
  AnsiStringBuilder conditions(100);
  GenerateConditions(Params, conditions, _stUpdate, KeyFields, DataFields, Index);
  MoveParams(Params, conditions, FooterSB);
}

void TCustomMSSQLGenerator::GenerateConditions(TDASQLParamsInfo& Params, AnsiStringBuilder& Builder,
                                               _TStatementType StatementType, const TFieldList& KeyFields,
                                               const TFieldList& DataFields, int32_t Index) {
  // Only the builder being written is emptied: the UPDATE keeps its own
  // conditions while those of the read-back are made.
  Builder.SetLength(0);
  if (StatementType == _stRefreshQuick) {
    TCRFieldDesc* ts = TimestampField();
    // RaiseError must not return here, as ts is dereferenced right after.
    if (ts == nullptr) Service->RaiseError(STimestampFieldRequired);
    std::string name;
    GetFieldSQLName(name, *ts, true);
    char hex[17];
    // Sixteen digits fill the eight bytes of a row version, so 255 becomes 0x00000000000000FF, and
    // the buffer has one more place for the terminating zero. ProviderFacts() cannot be null at
    // this point, since ts was obtained through it.
    std::snprintf(hex, sizeof hex, "%016" PRIX64, static_cast<uint64_t>(ProviderFacts()->GetMaxTimestamp()));
    Builder.Append(name + " > 0x" + hex);
    return;
  }
  if ((StatementType == _stInsert || StatementType == _stUpdate) && RefreshAfterChange && ReadsBack() &&
      RefreshByAllFields) {
    TCRFieldDesc* ts = TimestampField();
    // A row version that has a value stands in for the whole comparison; otherwise the key fields
    // and the remaining data fields are compared one by one.
    if (ts != nullptr && !IsFieldNull(*ts, false)) {
      AddFieldToCondition(Params, Builder, *ts, StatementType, Index);
      return;
    }
    bool usedNo[256] = {};
    for (TCRFieldDesc* field : KeyFields) {
      AddFieldToCondition(Params, Builder, *field, StatementType, Index);
      // Marks the key field so that the loop over the data fields does not add it again: key field
      // 1 with data fields 1, 2 and 3 gives three conditions, not four.
      if (field->FieldNo < 256) usedNo[field->FieldNo] = true;
    }
    if (DataFields.empty()) Service->RaiseError(SNoKeyFields);
    for (TCRFieldDesc* field : DataFields) {
      if (IsBlobType(field->GetDataType())) continue;
      if (field->FieldNo < 256 && usedNo[field->FieldNo]) continue;
      AddFieldToCondition(Params, Builder, *field, StatementType, Index);
    }
    return;
  }
  TDASQLGenerator::GenerateConditions(Params, Builder, StatementType, KeyFields, DataFields, Index);
}

void TCustomMSSQLGenerator::GenerateLockSQL(TDASQLParamsInfo& Params, const TFieldList& KeyFields,
                                            const TFieldList& DataFields, int32_t Index) {
  HeaderSB.Append("SELECT * FROM " + TableSQLName() + kLF);
  const char* hint = nullptr;
  // UPDLOCK still lets others read, while XLOCK and TABLOCKX are exclusive. Such locks last until
  // the transaction ends, so the statement is of use inside an open transaction.
  if (LockType == iltUpdate) hint = LockObject == iloRow ? "WITH (UPDLOCK, ROWLOCK, HOLDLOCK)" : "WITH (UPDLOCK, TABLOCK, HOLDLOCK)";
  else hint = LockObject == iloRow ? "WITH (ROWLOCK, XLOCK)" : "WITH (TABLOCKX, HOLDLOCK)";
  MiddleSB.Append(std::string(hint) + kLF + "WHERE" + kLF + "  ");
  // A table lock names no row, so it needs no key conditions or parameters, and "1 = 0" keeps the
  // SELECT from returning rows.
  if (LockObject == iloRow) GenerateConditions(Params, ConditionSB, _stLock, KeyFields, DataFields, Index);
  else ConditionSB.Append("1 = 0");
}

void TCustomMSSQLGenerator::GenerateRefreshSQLSelectPart(const TFieldList& KeyFields, const TFieldList& DataFields) {
  TDASQLGenerator::GenerateRefreshSQLSelectPart(KeyFields, DataFields);
  TCRFieldDesc* ts = TimestampField();
  if (ts == nullptr) return;
  if (FieldsSB.Length() > 0) FieldsSB.Append(", ");
  std::string name;
  GetFieldSQLName(name, *ts, false);
  FieldsSB.Append(name);
  // The alias carries the index of the field in the record set, for example _3 for index 3.
  if (!SimpleSQL) FieldsSB.Append(" AS _" + std::to_string(RS().Fields().IndexOf(ts)));
}

void TCustomMSSQLGenerator::GenerateRefreshSQL(TDASQLParamsInfo& Params, const TFieldList& KeyFields,
                                               const TFieldList& DataFields) {
  if ((Command != nullptr && Command->GetCommandFlag31()) || RS().RecordSetFlag84) {
    // The conditions are made first, so ConditionSB is already filled when the statement for all
    // tables is put together.
    GenerateConditions(Params, ConditionSB, _stRefresh, KeyFields, DataFields, -1);
    GenerateRefreshSQLForAllTables();
    return;
  }
  TDASQLGenerator::GenerateRefreshSQL(Params, KeyFields, DataFields);
}

// ---------------------------------------------------------------------------
// Whole-table statements

void TCustomMSSQLGenerator::GenerateEmptyTableSQL(std::string& SQL, const std::string& TableName) {
  // Unlike DELETE, TRUNCATE TABLE restarts the identity values, and the server refuses it for a
  // table that a foreign key refers to.
  SQL = "TRUNCATE TABLE " + GetSQLInfo().NormalizeName(TableName, QuoteNames());
}

void TCustomMSSQLGenerator::GenerateRecCountSQL(std::string& SQL, bool UseUserSQL) {
  // Emptied before anything else, so each early return below leaves an empty SQL, which tells the
  // caller that no count statement could be made.
  SQL.clear();
  Clear();
  std::string source;
  if (UseUserSQL) Service->GetUserSQL(source);
  else Service->GetFinalSQL(source);
  if (source.empty()) return;
  const TParserClass& parserClass = GetParserClass();
  // SQL Server refuses ORDER BY in a derived table without TOP, and a count needs no order.
  const std::string text = TSQLParser::SetOrderByClause(source, "", parserClass);

  std::unique_ptr<TParser> parser = parserClass.Create(text);
  parser->OmitBlank = false;
  parser->OmitComment = true;
  int depth = 0;
  std::string lexem;
  // The next lexem at depth 0 (brackets counted on the way).
  auto next = [&]() -> int32_t {
    for (;;) {
      const int32_t code = parser->GetNext(lexem);
      if (code == lcEnd) return code;
      if (code == lxLeftBracket) {
        ++depth;
        continue;
      }
      if (code == lxRightBracket) {
        // A stray closing bracket must not take depth below zero, or the lexems after it would no
        // longer be seen as depth 0.
        if (depth > 0) --depth;
        continue;
      }
      if (depth == 0) return code;
    }
  };

  bool withFound = false;
  int32_t code = next();
  while (code != lcEnd && code != lxWITH && code != lxSELECT && code != lxSemicolon) code = next();
  if (code == lxWITH) {
    // The bodies of the common table expressions stand in brackets, so their SELECTs are passed
    // over: in "WITH c AS (SELECT 1 AS a) SELECT a FROM c" the second SELECT is the one found.
    withFound = true;
    do code = next();
    while (code != lcEnd && code != lxSELECT && code != lxSemicolon);
  }
  // Text without a SELECT in its first statement, such as a plain DELETE, gets no count.
  if (code != lxSELECT) return;
  int64_t selectEnd = parser->CurrPos();
  bool complex = false;
  bool unionSeen = false;
  int64_t fromStart = 0;  // 1-based first character of FROM; 0: none
  int64_t endPos = 0;     // 1-based position of the ending ";"; 0: the end
  for (;;) {
    code = next();
    if (code == lcEnd) break;
    if (code == lxSemicolon) {
      endPos = parser->CurrPos();
      break;
    }
    if (code == lxFROM) {
      fromStart = parser->PrevPos() + 1;
      break;
    }
    // These change the number of rows, so the query has to be wrapped as a whole. TOP is compared
    // by its text, and the lcString test keeps a literal 'TOP' from matching.
    if (code == lxALL || code == lxDISTINCT || (code != lcString && UpperCaseAscii(lexem) == "TOP")) {
      complex = true;
    } else if (code == lxUNION) {
      // A union before any FROM: the whole union is counted, not its last part.
      complex = true;
      unionSeen = true;
    } else if (code == lxSELECT && !unionSeen) {
      // Without a union, the SELECT nearest before FROM is the one rewritten, and the text before
      // it stays in front.
      selectEnd = parser->CurrPos();
    }
  }
  if (fromStart > 0) {
    for (;;) {
      code = next();
      if (code == lcEnd) break;
      if (code == lxSemicolon) {
        endPos = parser->CurrPos();
        break;
      }
      // COUNT(*) put straight into a grouped query would give one count per group, and in a union
      // it would count just one part.
      if (code == lxUNION || code == lxGROUP) complex = true;
    }
  }
  const int64_t last = endPos > 0 ? endPos - 1 : static_cast<int64_t>(text.size());

  std::string result;
  if (fromStart == 0 || complex) {
    // "SELECT DISTINCT a FROM t" becomes a count over the derived table q holding that query. For
    // "SELECT 1", which has no FROM, the added f names the column, because the columns of a
    // derived table need names.
    result = Cut(text, 1, selectEnd) + " COUNT(*) AS FCOUNT FROM (SELECT " + Cut(text, selectEnd + 1, last) +
             (complex ? ") q" : " f) q");
  } else if (IsCompactProvider() || withFound) {
    result = Cut(text, 1, selectEnd) + " COUNT(*) AS FCOUNT " + Cut(text, fromStart - 1, last);
  } else {
    // In "SELECT a FROM t" selectEnd is 6 and fromStart 10. Taking off the 6 letters of SELECT
    // leaves nothing in front, and the cut from 9 keeps the blank before FROM, which gives "SELECT
    // COUNT(*) FROM t".
    result = Cut(text, 1, selectEnd - 6) + "SELECT COUNT(*)" + Cut(text, fromStart - 1, last);
  }
  // A marker in the text left out would shift every later value.
  if (CountMarkers(result, parserClass) != CountMarkers(source, parserClass)) return;
  // Reached only with equal marker counts. "SELECT :a FROM t WHERE b = :b" loses :a in the
  // rewrite, 1 marker against 2, so its SQL stays empty.
  SQL = result;
  HeaderSB.Append(result);
}

void TCustomMSSQLGenerator::GenerateFileStreamSQL(std::string& SQL, const std::string& FieldName,
                                                  TDASQLParamsInfo& Params) {
  TCRRecordSet& set = RS();
  std::array<TFieldList, 2> fields;
  set.GetKeyAndDataFieldDescs(fields, false, false);
  TCRTableInfo* table = set.GetUpdatingTableInfo();
  if (table == nullptr || table->GetTableName().empty()) Service->RaiseError(SBadTableInfoName);
  if (FieldName.empty()) Service->RaiseError(SFieldNameNotDefined);
  Clear();
  Params.Clear();
  // Set before TableSQLName and GenerateConditions are called, since neither is handed the table
  // as an argument.
  TableInfo = table;
  // GET_FILESTREAM_TRANSACTION_CONTEXT() returns NULL outside a transaction, so the query has to
  // run inside one for the path to be opened.
  HeaderSB.Append("SELECT " + GetSQLInfo().NormalizeName(FieldName, QuoteNames()) +
                  ".PathName(), GET_FILESTREAM_TRANSACTION_CONTEXT()" + kLF);
  MiddleSB.Append("FROM " + TableSQLName() + kLF + "WHERE ");
  GenerateConditions(Params, ConditionSB, _stCustom, fields[0], fields[1], -1);
  SQL = Concatenation();
}

// ---------------------------------------------------------------------------
// Session SET statements

void TCustomMSSQLGenerator::GenerateQuotedIdentifierSQL(std::string& SQL, bool On) {
  SQL = On ? "SET QUOTED_IDENTIFIER ON" : "SET QUOTED_IDENTIFIER OFF";
}

void TCustomMSSQLGenerator::GenerateLockTimeoutSQL(std::string& SQL, int32_t Milliseconds) {
  // The server takes -1 as waiting without limit and 0 as not waiting at all.
  SQL = "SET LOCK_TIMEOUT " + std::to_string(Milliseconds);
}

void TCustomMSSQLGenerator::GenerateIsolationLevelSQL(std::string& SQL, TCRIsolationLevel Level) {
  // The cases go by the ordinal of the level, so reordering TCRIsolationLevel would silently
  // change the statement. An unknown level throws and leaves SQL as it was.
  switch (static_cast<int>(Level)) {
    case 0: SQL = "SET TRANSACTION ISOLATION LEVEL READ COMMITTED"; return;
    case 1: SQL = "SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED"; return;
    case 2: SQL = "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"; return;
    case 3: SQL = "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE"; return;
    // The server accepts this level for a database only when snapshot isolation is allowed there.
    case 4: SQL = "SET TRANSACTION ISOLATION LEVEL SNAPSHOT"; return;
    default: throw Exception(SUnsupportedIsolationLevel);
  }
}

}  // namespace tavrin
