// SQL Server catalog metadata: the kind dispatch with the server's extra
// kinds, the result layouts, and the catalog statements of each kind for
// current servers (schema-rowset procedures in "sys") and for SQL Server
// 2000 (catalog procedures in "dbo"), with the row copies into the result.
#include "mssql/ms_metadata.h"

#include <array>

#include "access/sql_info.h"
#include "base/ascii.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "mssql/ms_connection.h"
#include "mssql/ms_sql_info.h"
#include "mssql/tds7_record_set.h"

namespace tavrin {

namespace {

// The kinds the server knows beyond the common ones; the position is the
// kind number.
constexpr std::array<const char*, 43> ExtraKinds = {
    "databases",           "tables",
    "constraints",         "columns",
    "indexes",             "indexcolumns",
    "procedures",          "procedureparameters",
    "columnprivileges",    "foreignkeys",
    "primarykeys",         "linkedservers",
    "servertypes",         "schemata",
    "statistics",          "aliases",
    "synonyms",            "views",
    "systemtables",        "globaltemptables",
    "localtemptables",     "systemviews",
    "aliasesinfo",         "tablesinfo",
    "synonymsinfo",        "systemtablesinfo",
    "viewsinfo",           "globaltemptablesinfo",
    "localtemptablesinfo", "externaltablesinfo",
    "systemviewsinfo",     "tableprivileges",
    "assemblies",          "assemblydependencies",
    "usertypes",           "xmlcollections",
    "checkconstraints",    "checkconstraintsbytable",
    "constraintcolumnusage", "tablestatistics",
    "tabletypes",          "tabletypeprimarykeys",
    "tabletypecolumns"};

// Kinds up to this number go to the common dispatcher.
constexpr int32_t LastCommonKind = 7;

// The comparison ignores case and surrounding blanks, so " local " counts as local scope. An empty
// value does not.
bool IsLocalScope(const TStringList& Restrictions) {
  return UpperCaseAscii(Trim(Restrictions.Values("SCOPE"))) == "LOCAL";
}

// Text up to the first ";" (all of it without one).
std::string BeforeSemicolon(const std::string& Text) { return Text.substr(0, Text.find(';')); }

}  // namespace

// ---------------------------------------------------------------------------
// TMSSQLMetaData

int32_t TMSSQLMetaData::ExtraKindNumber(const std::string& Kind) {
  // The match is exact and case-sensitive, so a kind must arrive in the lower-case spelling of the
  // table. The index found is the kind number: "columns" gives 3, "columnprivileges" gives 8.
  for (size_t i = 0; i < ExtraKinds.size(); ++i)
    if (Kind == ExtraKinds[i]) return static_cast<int32_t>(i);
  // -1 lies outside the table's range, so GetMetaData can tell an unlisted kind from kind 0,
  // "databases".
  return -1;
}

// Routes a request by its kind number. Unlisted kinds and numbers 0 to 7 go to the common
// dispatcher, and 8 and above go to GetMSMetaData. Inserting a name among the first eight entries
// of the table therefore changes which kinds are treated as common.
TData& TMSSQLMetaData::GetMetaData(const std::string& Kind, const TStringList& Restrictions) {
  const int32_t number = ExtraKindNumber(Kind);
  if (number < 0) return TCRMetaData::GetMetaData(Kind, Restrictions);
  TMSSQLConnection* connection = GetMSConnection();
  // The connection is null when the record set's connection is not a SQL Server one; that counts
  // as not Azure.
  const bool azure = connection != nullptr && connection->IsSqlAzure();
  if (number <= LastCommonKind) return TCRMetaData::GetMetaData(Kind, Restrictions);
  // This test has to follow the common kinds, which are served on Azure as well. Only the extra
  // kinds are refused there, with a message of their own.
  if (azure) throw Exception(SAzureUnsupportedMetaDataKind);
  return GetMSMetaData(number, Restrictions);
}

// Throws for whatever number arrives, which is why neither argument is read.
TData& TMSSQLMetaData::GetMSMetaData(int32_t /*KindNumber*/, const TStringList& /*Restrictions*/) {
  throw Exception(SUnsupportedMetaDataKind);
}

void TMSSQLMetaData::GetMetaDataKindsList(TStringList& List) {
  TCRMetaData::GetMetaDataKindsList(List);
  List.Add("Databases");
}

TMSSQLConnection* TMSSQLMetaData::GetMSConnection() {
  // The cast yields null both when no connection is set and when it is of another class, so
  // callers must test the result.
  return dynamic_cast<TMSSQLConnection*>(GetRecordSet().GetConnection());
}

// Without a SQL Server connection the version is 0, which callers' comparisons treat as older than
// any real server.
int32_t TMSSQLMetaData::ServerMajorVersion() {
  const TMSSQLConnection* c = GetMSConnection();
  return c != nullptr ? c->GetServerMajorVersion() : 0;
}

// Trimming makes a restriction of blanks only the same as an empty one, so the later empty() tests
// cover both.
std::string TMSSQLMetaData::Restriction(const TStringList& Restrictions, const char* Name) {
  return Trim(Restrictions.Values(Name));
}

// An empty value is written as NullText without quotes, so the server sees a keyword such as null
// and not an empty string. Any other value goes through QuoteStringLiteral, which keeps it inside
// one literal.
std::string TMSSQLMetaData::LiteralArg(const std::string& Value, const char* NullText) {
  return Value.empty() ? std::string(NullText) : QuoteStringLiteral(Value);
}

// ---- result layouts ----

void TMSSQLMetaData::CreateTablesFields() {
  // Rows are filled by 1-based field number, not by name: CopyTableRow writes fields 1 to 6 in
  // this order. A column added or moved here needs the same change in the copy maps.
  static constexpr TColumnSpec cols[] = {{"TABLE_CATALOG", dtString, 128}, {"TABLE_SCHEMA", dtString, 128},
                                         {"TABLE_NAME", dtString, 128},    {"TABLE_TYPE", dtString, 20},
                                         {"DATE_CREATED", dtDateTime, -1}, {"DATE_MODIFIED", dtDateTime, -1}};
  CreateFields(cols);
}

void TMSSQLMetaData::CreateColumnsFields() {
  // GetColumns copies into fields 1 to 9 and 11. Field 10, NULLABLE, is worked out separately from
  // the server's flag.
  static constexpr TColumnSpec cols[] = {
      {"TABLE_CATALOG", dtString, 128}, {"TABLE_SCHEMA", dtString, 128},  {"TABLE_NAME", dtString, 128},
      {"COLUMN_NAME", dtString, 128},   {"POSITION", dtInt32, -1},        {"DATA_TYPE", dtInt32, -1},
      {"DATA_LENGTH", dtInt32, -1},     {"DATA_PRECISION", dtInt32, -1},  {"DATA_SCALE", dtInt32, -1},
      {"NULLABLE", dtInt32, -1},        {"DEFAULT_VALUE", dtMemo, -1}};
  CreateFields(cols);
}

void TMSSQLMetaData::CreateProceduresFields() {
  // GetProcedures writes PROCEDURE_TYPE (4) as a constant, OVERLOAD (7) from the group number in
  // the name, and the dates (5 and 6) only when the statement returns them.
  static constexpr TColumnSpec cols[] = {
      {"PROCEDURE_CATALOG", dtString, 128}, {"PROCEDURE_SCHEMA", dtString, 128}, {"PROCEDURE_NAME", dtString, 128},
      {"PROCEDURE_TYPE", dtString, 50},     {"DATE_CREATED", dtDateTime, -1},    {"DATE_MODIFIED", dtDateTime, -1},
      {"OVERLOAD", dtInt32, -1}};
  CreateFields(cols);
}

void TMSSQLMetaData::CreateProcedureParametersFields() {
  static constexpr TColumnSpec cols[] = {
      {"PROCEDURE_CATALOG", dtString, 128}, {"PROCEDURE_SCHEMA", dtString, 128}, {"PROCEDURE_NAME", dtString, 128},
      {"PARAMETER_NAME", dtString, 128},    {"POSITION", dtInt32, -1},           {"DIRECTION", dtString, 10},
      {"DATA_TYPE", dtInt32, -1},           {"DATA_LENGTH", dtInt32, -1},        {"DATA_PRECISION", dtInt32, -1},
      {"DATA_SCALE", dtInt32, -1}};
  CreateFields(cols);
}

void TMSSQLMetaData::CreateIndexColumnsFields() {
  // The index catalog and schema (4 and 5) repeat those of the table, and SORT_ORDER (9) is
  // derived from the collation; see GetIndexColumns.
  static constexpr TColumnSpec cols[] = {
      {"TABLE_CATALOG", dtString, 128}, {"TABLE_SCHEMA", dtString, 128},  {"TABLE_NAME", dtString, 128},
      {"INDEX_CATALOG", dtString, 128}, {"INDEX_SCHEMA", dtString, 128},  {"INDEX_NAME", dtString, 128},
      {"COLUMN_NAME", dtString, 128},   {"COLUMN_POSITION", dtInt32, -1}, {"SORT_ORDER", dtString, 4}};
  CreateFields(cols);
}

// ---- running catalog statements ----

void TMSSQLMetaData::CopyQueryRows(const std::string& SQL, const std::function<bool()>& EachRow) {
  // One record set serves all catalog statements, so whatever it still has open is closed before
  // the text changes. GetTables relies on this when it runs several statements in a row.
  TCRRecordSet& rs = GetRecordSet();
  rs.Close();
  rs.SetSQL(SQL);
  rs.Open();
  // The buffer is released and the record set closed on failure too, whether reading a row or the
  // callback throws. The exception then goes on to the caller.
  try {
    RecordSetHelper->AllocBuffer();
    while (RecordSetHelper->NextRecord()) {
      // Each source row starts from a fresh result record. A row for which EachRow returns false
      // is not appended, and fields it may have set are not carried into the next one.
      ResultHelper->InitRecord();
      if (EachRow()) ResultHelper->AppendRecord();
    }
  } catch (...) {
    RecordSetHelper->FreeBuffer();
    rs.Close();
    throw;
  }
  RecordSetHelper->FreeBuffer();
  rs.Close();
}

TData& TMSSQLMetaData::OpenQuery(const std::string& SQL) {
  // Hands out the live record set itself instead of a copy in Result, so the column names are
  // those the statement returns. The data lasts only until the next catalog statement, which
  // closes this record set.
  TCRRecordSet& rs = GetRecordSet();
  rs.Close();
  rs.SetSQL(SQL);
  rs.Open();
  rs.SetToBegin();
  return rs;
}

TData& TMSSQLMetaData::EndResult() {
  // Appending leaves the position within the rows, so the result is moved back for the reader to
  // start at the first one.
  Result->SetToBegin();
  return *Result;
}

// ---- indexes and key columns ----

TData& TMSSQLMetaData::GetIndexes(const TStringList& Restrictions) {
  const std::string catalog = Restriction(Restrictions, "TABLE_CATALOG");
  const std::string schema = Restriction(Restrictions, "TABLE_SCHEMA");
  const std::string table = Restriction(Restrictions, "TABLE_NAME");
  const std::string index = Restriction(Restrictions, "INDEX_NAME");
  TMSSQLConnection* connection = GetMSConnection();
  const bool azure = connection != nullptr && connection->IsSqlAzure();
  const TMSSQLInfo& info = MSSQLInfo();

  // An SQL expression, not a value: db_name() names the connected database. It is replaced by a
  // literal when another catalog is asked for.
  std::string catalogColumn = "db_name()";
  std::string from;
  // From version 9 on, the uid column of sysobjects holds a schema id, while before that it holds
  // a user id. Azure takes the schema form whatever version number it reports.
  std::string schemaFunction = ServerMajorVersion() >= 9 || azure ? "schema_name" : "user_name";
  if (azure) {
    from = "sysobjects o INNER JOIN sys.indexes x ON o.id = x.object_id";
  } else {
    // Another database's catalog: its name is one bracket identifier.
    const std::string prefix = catalog.empty() ? std::string() : info.Quote(catalog) + ".dbo.";
    // The same catalog name is used in two ways: quoted as an identifier in the FROM prefix, and
    // unquoted, then written as a string literal, for the output column.
    if (!catalog.empty()) catalogColumn = QuoteStringLiteral(info.UnQuote(catalog));
    from = prefix + "sysobjects o, " + prefix + "sysindexes x";
  }
  const std::string schemaText = schemaFunction + "(o.uid)";
  // On Azure the tables are joined in the ON clause, so the condition starts empty. The other form
  // lists the tables with a comma and needs the join condition here.
  std::string where = azure ? std::string() : "o.id = x.id";
  const auto join = [&where](const std::string& Condition) {
    // AND is added only after an earlier condition, which lets the Azure text begin directly with
    // the first filter.
    if (!where.empty()) where += " AND ";
    where += Condition;
  };
  // Type S marks system tables, whose indexes are left out.
  join("o.xtype <> 'S'");
  // Automatically created statistics carry this eight-character name prefix and are listed beside
  // real indexes in sysindexes. A null name makes the comparison unknown, so the nameless heap
  // rows of sys.indexes drop out as well.
  join("LEFT(x.name, 8) <> '_WA_Sys_'");
  AddWhereRestriction(where, schemaText, schema);
  AddWhereRestriction(where, "o.name", table);
  AddWhereRestriction(where, "x.name", index);
  // In sysindexes, bit 2 of status marks a unique index: 18 (16 + 2) gives 1, 16 gives 0. Both
  // forms yield the integers 1 or 0, so readers see the same values on either kind of server.
  const std::string unique = azure ? "CASE WHEN x.is_unique <> 0 THEN 1 ELSE 0 END"
                                   : "CASE WHEN (x.status & 2) <> 0 THEN 1 ELSE 0 END";
  // The table's catalog and schema expressions are reused for the index. UNIQUE is a reserved
  // word, hence the brackets around that alias.
  const std::string sql = "SELECT " + catalogColumn + " AS TABLE_CATALOG, CAST(" + schemaText +
                          " AS VARCHAR(128)) AS TABLE_SCHEMA, CAST(o.name AS VARCHAR(128)) AS TABLE_NAME, " +
                          catalogColumn + " AS INDEX_CATALOG, CAST(" + schemaText +
                          " AS VARCHAR(128)) AS INDEX_SCHEMA, CAST(x.name AS VARCHAR(128)) AS INDEX_NAME, " + unique +
                          " AS [UNIQUE] FROM " + from + " WHERE " + where + " ORDER BY o.uid, o.name, x.name";
  return OpenQuery(sql);
}

TData& TMSSQLMetaData::GetConstraintColumns(const TStringList& Restrictions) {
  // Version 9 and below, and also 0 for no SQL Server connection, get an empty result with the
  // proper columns instead of an error.
  if (ServerMajorVersion() <= 9) {
    CreateConstraintColumnsFields();
    BeginResult();
    return EndResult();
  }
  std::string where;
  AddWhereRestriction(where, "TABLE_SCHEMA", Restriction(Restrictions, "TABLE_SCHEMA"));
  AddWhereRestriction(where, "TABLE_NAME", Restriction(Restrictions, "TABLE_NAME"));
  AddWhereRestriction(where, "CONSTRAINT_NAME", Restriction(Restrictions, "CONSTRAINT_NAME"));
  AddWhereRestriction(where, "COLUMN_NAME", Restriction(Restrictions, "COLUMN_NAME"));
  // The WHERE keyword is written only when some restriction produced a condition; otherwise the
  // statement would end in a bare WHERE.
  return OpenQuery(
      "SELECT TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, CONSTRAINT_NAME, COLUMN_NAME, ORDINAL_POSITION AS "
      "COLUMN_POSITION FROM information_schema.KEY_COLUMN_USAGE" +
      (where.empty() ? std::string() : " WHERE " + where) + " ORDER BY TABLE_SCHEMA, TABLE_NAME, CONSTRAINT_NAME");
}

// ---------------------------------------------------------------------------
// TTDS7MetaData

std::unique_ptr<TCRRecordSet> TTDS7MetaData::CreateRecordSet() { return std::make_unique<TTDS7RecordSet>(); }

// The procedure takes a single table type, so GetTables runs one statement for each type asked
// for.
std::string TTDS7MetaData::TablesStatement(const std::string& SchemaArg, const std::string& TableType) {
  std::string sql = "exec sys.sp_tables_rowset2 " + SchemaArg;
  if (!TableType.empty()) sql += ", " + QuoteStringLiteral(TableType);
  return sql;
}

void TTDS7MetaData::CopyTableRow() {
  // The two arrays pair up by index: source column 8 goes to field 5 and 9 to field 6, the two
  // dates. Source columns 5 to 7 have no place in the layout.
  static constexpr int32_t from[] = {1, 2, 3, 4, 8, 9};
  static constexpr int32_t to[] = {1, 2, 3, 4, 5, 6};
  CopyRows(from, to);
}

TData& TTDS7MetaData::GetTables(const TStringList& Restrictions) {
  const std::string schemaArg = RestrictionArg(Restrictions, "TABLE_SCHEMA");
  std::string type = Restriction(Restrictions, "TABLE_TYPE");
  // Local scope without an explicit type means user tables and views, which keeps system tables
  // out.
  if (type.empty() && IsLocalScope(Restrictions)) type = "TABLE,VIEW";
  TStringList types;
  ParseRestrictions(type, types);
  // The layout and the result are made once, before the loop, so the rows of every statement
  // collect in the same result.
  CreateTablesFields();
  BeginResult();
  for (int i = 0; i < types.Count(); ++i)
    CopyQueryRows(TablesStatement(schemaArg, types.Strings(i)), [this] {
      CopyTableRow();
      return true;
    });
  return EndResult();
}

TData& TTDS7MetaData::GetColumns(const TStringList& Restrictions) {
  // Arguments are passed by position: table, schema, column. GetIndexColumns puts the schema last,
  // so the order can't be copied from one to the other.
  const std::string sql = "exec " + Prefix + ".sp_columns_rowset " + RestrictionArg(Restrictions, "TABLE_NAME") +
                          ", " + RestrictionArg(Restrictions, "TABLE_SCHEMA") + ", " +
                          RestrictionArg(Restrictions, "COLUMN_NAME");
  CreateColumnsFields();
  BeginResult();
  CopyQueryRows(sql, [this] {
    // Source column 9, the default value, goes to field 11. Field 10 is missing from the map
    // because it is set below.
    static constexpr int32_t from[] = {1, 2, 3, 4, 7, 12, 14, 16, 17, 9};
    static constexpr int32_t to[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11};
    CopyRows(from, to);
    const Variant nullable = RecordSetHelper->GetFieldValue(11);
    // The server's flag becomes 1 or 0, and a null flag counts as 0.
    ResultHelper->SetFieldValue(10, Variant(int32_t{!nullable.IsNull() && nullable.AsBoolean() ? 1 : 0}));
    return true;
  });
  return EndResult();
}

std::string TTDS7MetaData::ProceduresStatement(const std::string& SchemaArg) {
  return "exec sys.sp_procedures_rowset2 " + SchemaArg;
}

TData& TTDS7MetaData::GetProcedures(const TStringList& Restrictions) {
  const bool local = IsLocalScope(Restrictions);
  CreateProceduresFields();
  BeginResult();
  CopyQueryRows(ProceduresStatement(RestrictionArg(Restrictions, "PROCEDURE_SCHEMA", "null")), [this, local] {
    const Variant schema = RecordSetHelper->GetFieldValue(2);
    // Local scope hides the procedures of the sys schema. The test comes before any field is set,
    // and a row with a null schema is kept.
    if (local && !schema.IsNull() && SameTextAscii(schema.AsString(), "sys")) return false;
    static constexpr int32_t from[] = {1, 2};
    static constexpr int32_t to[] = {1, 2};
    CopyRows(from, to);
    const Variant name = RecordSetHelper->GetFieldValue(3);
    const std::string text = name.IsNull() ? std::string() : name.AsString();
    // The server appends the group number to the name: "MyProc;2" gives the name MyProc and
    // overload 2. Without a semicolon the find result is npos, so substr takes the whole text and
    // the overload stays 1.
    const size_t semicolon = text.find(';');
    ResultHelper->SetFieldValue(3, Variant(text.substr(0, semicolon)));
    ResultHelper->SetFieldValue(4, Variant(std::string("PROCEDURE")));
    int32_t overload = 1;
    // A group number the server wrote unreadably counts as the first group.
    if (semicolon != std::string::npos && !TryStrToInt(Trim(text.substr(semicolon + 1)), overload)) overload = 1;
    ResultHelper->SetFieldValue(7, Variant(overload));
    // Source columns 7 and 8 are dates only in some statements' results. An override that changes
    // the statement must keep ProceduresHaveDates in step, or other data would land in the date
    // fields.
    if (ProceduresHaveDates()) {
      static constexpr int32_t dateFrom[] = {7, 8};
      static constexpr int32_t dateTo[] = {5, 6};
      CopyRows(dateFrom, dateTo);
    }
    return true;
  });
  return EndResult();
}

std::string TTDS7MetaData::ProcedureParametersStatement(const std::string& Name, const std::string& Schema,
                                                        const std::string& Parameter) {
  // Without a name, the parameters of all procedures that fit the schema are listed. With one, the
  // NULL in second place leaves the group number open. The same ParameterSourceColumns map is
  // applied to both results.
  if (Name.empty())
    return "exec sys.sp_procedure_params_100_rowset2 " + LiteralArg(Schema) + ", " + LiteralArg(Parameter);
  return "exec sys.sp_procedure_params_managed " + LiteralArg(Name) + ", NULL, " + LiteralArg(Schema) + ", " +
         LiteralArg(Parameter);
}

const int32_t* TTDS7MetaData::ParameterSourceColumns() const {
  // Source columns of position, data type, length, precision and scale, in that order.
  // GetProcedureParameters reads exactly five entries, so an override must supply as many; static
  // storage keeps the returned pointer valid.
  static constexpr int32_t cols[] = {5, 10, 12, 13, 14};
  return cols;
}

TData& TTDS7MetaData::GetProcedureParameters(const TStringList& Restrictions) {
  // A name given with its group number, such as "MyProc;2", is looked up as MyProc. Trimming again
  // removes a blank left before the semicolon.
  const std::string name = Trim(BeforeSemicolon(Restriction(Restrictions, "PROCEDURE_NAME")));
  const std::string sql = ProcedureParametersStatement(name, Restriction(Restrictions, "PROCEDURE_SCHEMA"),
                                                       Restriction(Restrictions, "PARAMETER_NAME"));
  const int32_t* src = ParameterSourceColumns();
  CreateProcedureParametersFields();
  BeginResult();
  CopyQueryRows(sql, [this, src] {
    // A row with no parameter name describes no parameter and is left out.
    if (RecordSetHelper->GetFieldValue(4).IsNull()) return false;
    // The first four columns are the same for all servers, while the last five come from the map,
    // with src[0] going to field 5 and src[1] to field 7.
    const int32_t from[] = {1, 2, 3, 4, src[0], src[1], src[2], src[3], src[4]};
    static constexpr int32_t to[] = {1, 2, 3, 4, 5, 7, 8, 9, 10};
    CopyRows(from, to);
    ResultHelper->SetFieldValue(6, Variant(std::string()));
    return true;
  });
  return EndResult();
}

TData& TTDS7MetaData::GetIndexColumns(const TStringList& Restrictions) {
  // The table is mandatory here. The check runs before any statement, and a name of blanks only
  // fails it too.
  if (Restriction(Restrictions, "TABLE_NAME").empty()) throw Exception(Format(SRestrictionMustBeSet, "TABLE_NAME"));
  const std::string sql = "exec " + Prefix + ".sp_indexes_rowset " + RestrictionArg(Restrictions, "TABLE_NAME") +
                          ", " + RestrictionArg(Restrictions, "INDEX_NAME") + ", " +
                          RestrictionArg(Restrictions, "TABLE_SCHEMA");
  CreateIndexColumnsFields();
  BeginResult();
  CopyQueryRows(sql, [this] {
    // Rows without an index name describe the table itself and not one of its indexes.
    if (RecordSetHelper->GetFieldValue(6).IsNull()) return false;
    // Source columns 1 and 2 are used twice, for the table and for the index. The name (18)
    // precedes the position (17) because the layout has COLUMN_NAME first.
    static constexpr int32_t from[] = {1, 2, 3, 1, 2, 6, 18, 17};
    static constexpr int32_t to[] = {1, 2, 3, 4, 5, 6, 7, 8};
    CopyRows(from, to);
    const Variant collation = RecordSetHelper->GetFieldValue(21);
    // The collation is compared as trimmed text; 1 stands for ascending order.
    const bool ascending = !collation.IsNull() && Trim(collation.AsString()) == "1";
    ResultHelper->SetFieldValue(9, Variant(std::string(ascending ? "ASC" : "DESC")));
    return true;
  });
  return EndResult();
}

TData& TTDS7MetaData::GetConstraints(const TStringList& Restrictions) {
  // Commas become blanks before the trim, so a trailing one disappears: "check," is sent as CHECK.
  std::string type = Restriction(Restrictions, "CONSTRAINT_TYPE");
  for (char& c : type)
    if (c == ',') c = ' ';
  // The procedure's rows are returned as they come, so no layout is created, and the columns are
  // the server's own.
  return OpenQuery("exec " + Prefix + ".sp_table_constraints_rowset " + RestrictionArg(Restrictions, "TABLE_NAME") +
                   ", " + RestrictionArg(Restrictions, "TABLE_SCHEMA") + ", " +
                   RestrictionArg(Restrictions, "TABLE_CATALOG") + ", " +
                   RestrictionArg(Restrictions, "CONSTRAINT_NAME") + ", NULL, NULL, " +
                   LiteralArg(UpperCaseAscii(Trim(type))));
}

TData& TTDS7MetaData::GetDatabases(const TStringList& /*Restrictions*/) {
  return OpenQuery("EXEC " + Prefix + ".sp_databases");
}

// ---------------------------------------------------------------------------
// TTDS7MetaData2000

std::string TTDS7MetaData2000::TablesStatement(const std::string& SchemaArg, const std::string& TableType) {
  // The leading null is the table name and the one before the type is the catalog, both left open.
  // The schema sits between them because arguments go by position.
  std::string sql = "exec dbo.sp_tables null, " + SchemaArg;
  // sp_tables takes a list of quoted type names: the quoted name, itself
  // written as one literal.
  if (!TableType.empty()) sql += ", null, " + QuoteStringLiteral(QuoteStringLiteral(TableType));
  return sql;
}

void TTDS7MetaData2000::CopyTableRow() {
  // sp_tables returns no dates, so only the first four columns are copied and the date fields stay
  // as InitRecord left them.
  static constexpr int32_t cols[] = {1, 2, 3, 4};
  CopyRows(cols, cols);
}

std::string TTDS7MetaData2000::ProceduresStatement(const std::string& SchemaArg) {
  // The procedure name comes first in this call and is left null; the schema follows as the owner.
  return "exec dbo.sp_stored_procedures null, " + SchemaArg;
}

std::string TTDS7MetaData2000::ProcedureParametersStatement(const std::string& Name, const std::string& Schema,
                                                            const std::string& Parameter) {
  // One procedure serves requests with and without a name here, unlike the base class. The fixed
  // NULL is the catalog, and the parameter name comes last.
  return "exec dbo.sp_sproc_columns " + LiteralArg(Name) + ", " + LiteralArg(Schema) + ", NULL, " +
         LiteralArg(Parameter);
}

const int32_t* TTDS7MetaData2000::ParameterSourceColumns() const {
  // sp_sproc_columns: ORDINAL_POSITION, DATA_TYPE, LENGTH, PRECISION, SCALE.
  static constexpr int32_t cols[] = {18, 6, 9, 8, 10};
  // The entries follow the order of the base map, not of the source: length (9) precedes precision
  // (8), so that they land in fields 8 and 9.
  return cols;
}

}  // namespace tavrin
