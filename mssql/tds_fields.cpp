// Field descriptions of TDS result columns and the tables they come from
// (tds_fields.h).
#include "mssql/tds_fields.h"

#include <algorithm>
#include <array>

#include "access/cr_record_set.h"
#include "base/cr_functions.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "mssql/ms_parser.h"
#include "mssql/ms_sql_info.h"
#include "mssql/ms_table_info.h"
#include "mssql/ms_types.h"
#include "mssql/tds_record_values.h"
#include "tds/tds_command_context.h"
#include "typemap/converter_manager.h"

namespace tavrin {

// Turns the column metadata of a TDS result into field descriptions and links fields to the tables
// they come from. DescribeField derives type, length, flags and server type of one column and
// registers its table in the shared TablesInfo list. ParseFromClause then scans the SQL text,
// adding tables and aliases to that same list, and MatchSelectedFields links fields to it by
// index. The key and identity searches compare TableInfo pointers, so they need fields whose
// tables are already set.
const char* const SWrongTableNameParts = "Wrong amount of parameters %d in TableName %s";
const char* const STableNameEmpty = "TableName cannot be empty";

namespace {

// Symbol codes of the SQL lexer's table.
constexpr int32_t lxCommaCode = 12;
constexpr int32_t lxDotCode = 14;

// Codes without a row keep the zero value of TDataType. INTNTYPE names no width by itself, so it
// gets the widest signed integer, dtInt64.
std::array<TDataType, 256> BuildTypeTable() {
  std::array<TDataType, 256> t{};
  t[IMAGETYPE] = dtBlob;
  t[UDTTYPE] = dtBlob;
  t[TEXTTYPE] = dtMemo;
  t[NTEXTTYPE] = dtWideMemo;
  t[GUIDTYPE] = dtGuid;
  t[VARBINARYTYPE] = dtVarBytes;
  t[BIGVARBINTYPE] = dtVarBytes;
  t[BINARYTYPE] = dtBytes;
  t[BIGBINARYTYPE] = dtBytes;
  t[VARCHARTYPE] = dtString;
  t[CHARTYPE] = dtString;
  t[BIGVARCHRTYPE] = dtString;
  t[BIGCHARTYPE] = dtString;
  t[NVARCHARTYPE] = dtWideString;
  t[NCHARTYPE] = dtWideString;
  t[INT1TYPE] = dtUInt8;
  t[INT2TYPE] = dtInt16;
  t[INT4TYPE] = dtInt32;
  t[INT8TYPE] = dtInt64;
  t[INTNTYPE] = dtInt64;
  t[BITTYPE] = dtBoolean;
  t[BITNTYPE] = dtBoolean;
  t[FLT4TYPE] = dtSingle;
  t[FLT8TYPE] = dtFloat;
  t[FLTNTYPE] = dtFloat;
  t[MONEYTYPE] = dtCurrency;
  t[MONEYNTYPE] = dtCurrency;
  t[MONEY4TYPE] = dtCurrency;
  t[DECIMALNTYPE] = dtFMTBCD;
  t[NUMERICNTYPE] = dtFMTBCD;
  t[DATENTYPE] = dtDate;
  t[TIMENTYPE] = dtSQLTimeStamp;
  t[DATETIME2NTYPE] = dtSQLTimeStamp;
  t[DATETIM4TYPE] = dtSQLTimeStamp;
  t[DATETIMETYPE] = dtSQLTimeStamp;
  t[DATETIMNTYPE] = dtSQLTimeStamp;
  t[DATETIMEOFFSETNTYPE] = dtSQLTimeStampOffset;
  t[SSVARIANTTYPE] = dtVariant;
  t[XMLTYPE] = dtXML;
  t[TABLETYPE] = dtTable;
  return t;
}

// Relies on the integer types standing together in TDataType; a type inserted between dtInt8 and
// dtUInt64 would count as an integer here.
bool IsIntegerType(TDataType t) noexcept { return t >= dtInt8 && t <= dtUInt64; }

// Reads the next lexem, passing blanks; Blank tells whether any were passed.
int32_t NextSolid(TParser& P, std::string& Lexem, bool& Blank) {
  Blank = false;
  for (;;) {
    const int32_t code = P.GetNext(Lexem);
    if (code != lcBlank) return code;
    Blank = true;
  }
}

int32_t NextSolid(TParser& P, std::string& Lexem) {
  bool blank;
  return NextSolid(P, Lexem, blank);
}

// Reads to the first of Codes at bracket depth 0 (or the end).
int32_t SeekAtDepth0(TParser& P, std::initializer_list<int32_t> Codes) {
  int depth = 0;
  std::string lexem;
  for (;;) {
    const int32_t code = P.GetNext(lexem);
    if (code == lcEnd) return code;
    if (code == lxLeftBracket) {
      ++depth;
    } else if (code == lxRightBracket) {
      // An unmatched closing bracket is ignored, so depth stays at 0 or above. Brackets are
      // handled before Codes is looked at, so a bracket code in Codes would never match.
      if (depth > 0) --depth;
    } else if (depth == 0) {
      for (int32_t c : Codes)
        if (c == code) return code;
    }
  }
}

bool IsKeyword(int32_t Code) noexcept { return Code > 28; }

}  // namespace

// The table is built once, on the first call, and the initialisation of a function-local static is
// thread-safe. A uint8_t index cannot leave its 256 entries.
TDataType TDSTypeToDataType(uint8_t TdsType) noexcept {
  static const std::array<TDataType, 256> table = BuildTypeTable();
  return table[TdsType];
}

// DataType has to be the type of the server column, not the type the field is shown as, or a
// converted column would report the wrong server type. Types without a case give 0.
int16_t GetDBType(TDataType DataType, bool IsLong, bool IsFixed, bool IsTimestamp, int32_t Length) noexcept {
  switch (DataType) {
    case dtString: return IsFixed ? msChar : msVarchar;
    case dtExtString: case dtMemo: return IsLong ? msText : IsFixed ? msChar : msVarchar;
    case dtWideString: return IsFixed ? msNChar : msNVarchar;
    case dtExtWideString: case dtWideMemo: return IsLong ? msNText : IsFixed ? msNChar : msNVarchar;
    case dtUInt8: return msTinyint;
    case dtInt16: case dtUInt16: return msSmallint;
    case dtInt32: case dtUInt32: return msInt;
    case dtInt64: case dtUInt64: return msBigint;
    case dtSingle: return msReal;
    case dtFloat: return msFloat;
    // When the server sends no precision, DescribeField passes 19 for MONEY and 10 for SMALLMONEY,
    // which fall on either side of this limit.
    case dtCurrency: return Length > 10 ? msMoney : msSmallmoney;
    case dtBCD: case dtFMTBCD: return msDecimal;
    case dtDate: return msDate;
    case dtTime: return msTime;
    case dtDateTime: return Length < 8 ? msSmalldatetime : Length < 24 ? msDatetime : msDatetime2;
    case dtSQLTimeStamp: return msDatetime2;
    case dtSQLTimeStampOffset: return msDatetimeoffset;
    case dtBoolean: return msBit;
    case dtBytes: case dtVarBytes: case dtExtVarBytes: return IsTimestamp ? msTimestamp : msVarbinary;
    case dtBlob: return msImage;
    case dtVariant: return msSqlVariant;
    case dtGuid: return msUniqueIdentifier;
    case dtXML: return msXml;
    default: return 0;
  }
}

uint16_t GetFieldTypeFlags(const TFieldDesc& Field) noexcept {
  return (Field.SubDataType() & SubTypeUnicode) ? 0x8001 : 0;
}

// Parts are appended in order, so the caller must pass an empty List. For a.b.c it receives a, b
// and c, because the dots are not identifiers.
void SplitTableName(const std::string& Name, std::vector<std::string>& List) {
  TMSParser parser(Name);
  parser.OmitBlank = true;
  parser.OmitComment = true;
  // A part spelt like a keyword (a table named Order) is still a part.
  parser.KeywordsOff = true;
  std::string lexem;
  for (;;) {
    const int32_t code = parser.GetNext(lexem);
    if (code == lcEnd) break;
    if (code == lcIdent) List.push_back(lexem);
  }
}

// ---------------------------------------------------------------------------

TTDSFieldDescriber::TTDSFieldDescriber(TTDS7CommandContext& AContext, TCRTablesInfo& ATablesInfo,
                                       const TTDSFieldOptions& AOptions, TCRRecordSet* ARecordSet)
    : Context(AContext), TablesInfo(ATablesInfo), Options(AOptions), RecordSet(ARecordSet), SQLInfo(MSSQLInfo()) {}

std::string TTDSFieldDescriber::NormalizeNamePart(const std::string& Part) const {
  // A blank part stays unquoted so that ParseTableName can leave the schema empty between two dots
  // instead of writing a pair of quotes there.
  if (Trim(Part).empty()) return Part;
  return Options.QuoteNames ? SQLInfo.Quote(Part) : SQLInfo.QuoteIfNeed(Part);
}

std::string TTDSFieldDescriber::ParseTableName(const std::string& Catalog, const std::string& Schema,
                                               const std::string& Name, const std::string& DefaultCatalog) const {
  const std::string catalog = NormalizeNamePart(Catalog);
  const std::string schema = NormalizeNamePart(Schema);
  const std::string name = NormalizeNamePart(Name);
  // The comparison uses the catalog as passed, not the normalised copy, so callers hand it over
  // unquoted. Quoting aside, with default catalog sales the parts Sales, dbo, t give dbo.t, while
  // hr, an empty schema and t give hr..t.
  if (!Catalog.empty() && !SameTextAscii(Catalog, DefaultCatalog)) return catalog + "." + schema + "." + name;
  if (!Schema.empty()) return schema + "." + name;
  return name;
}

TCRTableInfo* TTDSFieldDescriber::AddTable(const std::string& FullName, const std::string& BaseName) {
  TCRTableInfo* item = TablesInfo.Add();
  item->SetTableName(FullName);
  item->SetTableAlias("");
  // An item of another class gets no base name, and IndexOfTableInfo skips it.
  if (auto* sql = dynamic_cast<TSqlTableInfo*>(item)) sql->BaseTableName = BaseName;
  return item;
}

// Columns of one table end up sharing one item, which the pointer comparisons in the key searches
// depend on. When the name is found, BaseName is ignored and the existing item stays as it is.
TCRTableInfo* TTDSFieldDescriber::FindOrAddTable(const std::string& FullName, const std::string& BaseName) {
  if (TCRTableInfo* item = TablesInfo.FindByName(FullName)) return item;
  return AddTable(FullName, BaseName);
}

// Compares the base table name rather than the full name, so of two tables with the same name in
// different schemas the first in the list is returned. The result is -1 when nothing matches.
int32_t TTDSFieldDescriber::IndexOfTableInfo(const std::string& Name) const {
  const bool cs = TablesInfo.GetCaseSensitive();
  for (int32_t i = 0; i < TablesInfo.Count(); ++i) {
    const auto* item = dynamic_cast<const TSqlTableInfo*>(TablesInfo.GetItem(i));
    if (!item) continue;
    if (cs ? item->BaseTableName == Name : SameTextAscii(item->BaseTableName, Name)) return i;
  }
  return -1;
}

void TTDSFieldDescriber::DescribeTable(TMSFieldDesc& Field, const std::string& TableName) {
  std::string catalog, schema, table;
  // A name without a dot is taken whole and never reaches the lexer, so blanks or keywords in it
  // do no harm.
  if (TableName.find('.') == std::string::npos) {
    table = TableName;
  } else {
    std::vector<std::string> parts;
    SplitTableName(TableName, parts);
    const size_t n = parts.size();
    if (n < 1 || n > 4) throw Exception(Format(SWrongTableNameParts, static_cast<int>(n), TableName.c_str()));
    // For srv.db.dbo.t, n is 4 and first is 1, which leaves three parts: table t, schema dbo,
    // catalog db. For dbo.t, n is 2 and the catalog stays empty.
    const size_t first = n == 4 ? 1 : 0;  // a server name is dropped
    table = parts[n - 1];
    if (n - first >= 2) schema = parts[n - 2];
    if (n - first >= 3) catalog = parts[n - 3];
  }
  const std::string defaultCatalog = SQLInfo.NormalizeName(Options.Database, false, true);
  // Unquoted first because ParseTableName compares the catalog with the default one as plain text
  // and then does its own quoting.
  catalog = SQLInfo.UnQuote(catalog);
  Field.BaseCatalogName = catalog;
  Field.BaseSchemaName = schema;
  Field.BaseTableName = table;
  const std::string full = ParseTableName(catalog, schema, table, defaultCatalog);
  if (!full.empty()) Field.TableInfo = FindOrAddTable(full, SQLInfo.UnQuote(table));
}

TDataType TTDSFieldDescriber::DecimalType(int32_t Precision, int32_t Scale) const {
  if (Options.ExactNumerics) return dtFMTBCD;
  const bool useBCD = Options.CommandEnableBCD || Options.ConnectionEnableBCD;
  const bool fmt = Options.CommandEnableFMTBCD || Options.ConnectionEnableFMTBCD;
  // The order of these tests decides the type. With BCDRange and both kinds enabled, precision 10
  // and scale 2 give dtBCD, while precision 20 falls through to dtFMTBCD. Without BCDRange, BCD
  // enabled on the command rules out dtFMTBCD, but BCD enabled on the connection alone does not.
  if (Options.BCDRange && useBCD && Precision <= 15 && Scale <= 4) return dtBCD;
  if (fmt && (Options.BCDRange || !Options.CommandEnableBCD)) return dtFMTBCD;
  if (Options.BCDRange) return dtFloat;
  if (useBCD) return dtBCD;
  return dtFloat;
}

void TTDSFieldDescriber::DescribeField(std::unique_ptr<TFieldDesc>& Field, int32_t Index, int32_t FieldCount) {
  if (Index < 0 || Index >= static_cast<int32_t>(Context.FieldInfos.size()))
    throw EAssertionFailed("Column index out of the column list");
  const TTDSFieldInfo info = Context.FieldInfos[static_cast<size_t>(Index)];
  // A hidden column destroys the caller's description, so the caller must test the pointer after
  // the call before using it.
  if (info.IsHidden) {
    Field.reset();
    return;
  }
  auto* fd = dynamic_cast<TMSFieldDesc*>(Field.get());
  if (!fd) throw EAssertionFailed("DescribeField needs a TMSFieldDesc");
  // The row of the concrete type (a nullable form has become its fixed type).
  const TTdsTypeDatails& details = (*Context.TypeTable)[info.TdsFieldType];

  const TDataType tableType = TDSTypeToDataType(info.TdsFieldType);
  TDataType dt = tableType;
  uint16_t subType = 0;
  // FieldNo follows the caller's count and ActualFieldNo the column's own index, so the two drift
  // apart if dropped hidden columns are not counted.
  fd->FieldNo = static_cast<uint16_t>(FieldCount + 1);
  fd->ActualFieldNo = info.Index;
  fd->Name = info.Name;
  fd->ActualName = info.BaseColumnName.empty() ? info.Name : info.BaseColumnName;
  fd->BaseColumnName = info.BaseColumnName;

  // TableNum is 1-based and 0 means no table. A number beyond the received table names is skipped
  // as well, and TableInfo is then not set here.
  if (info.TableNum > 0 && info.TableNum <= Context.TableNames.size())
    DescribeTable(*fd, Context.TableNames[info.TableNum - 1]);

  // Length and scale.
  int32_t length = 0;
  // A precision from the server wins over the byte size. Integers, booleans, XML and large objects
  // without one keep length 0.
  if (info.Precision != 0) {
    length = info.Precision;
  } else if (dt == dtCurrency) {
    // The fixed SMALLMONEY type carries no precision of its own.
    length = info.TdsFieldType == MONEY4TYPE ? 10 : 19;
  } else if (!IsIntegerType(dt) && dt != dtBoolean && dt != dtXML && !DataTypeIsLargeObject(dt)) {
    length = static_cast<int32_t>(info.Size);
  }
  int32_t scale = info.Scale;
  if (dt == dtWideString || dt == dtExtWideString) length /= 2;
  // Sizes arrive in bytes, so NVARCHAR(50) comes as 100 and is 50 here. This character count is
  // kept apart because the next step may enlarge length to the encoding's worst case in bytes.
  const int32_t charLength = length;
  if (dt == dtString || dt == dtExtString) length = Context.GetDefaultEncoding().GetMaxByteCount(length);

  // Flags.
  const bool tds72 = Context.IsTDS72();
  // Flags of 0x11 leave both 0x0C bits clear, so the field is read-only; bit 0x01 makes it not
  // required and bit 0x10 marks it as auto-increment.
  fd->ReadOnly = (info.Flags & 0x0C) == 0 || info.IsExpression;
  fd->Required = (info.Flags & 0x01) == 0;
  fd->IsAutoIncrement = (info.Flags & 0x10) != 0;
  fd->IsKey = info.IsKey;
  fd->IsServerHidden = false;
  // These two bits are read from TDS 7.2 on. The key bit can only add to info.IsKey, never take it
  // back.
  if (tds72) {
    fd->IsServerHidden = (info.Flags & 0x2000) != 0;
    if (info.Flags & 0x4000) fd->IsKey = true;
  }
  fd->Hidden = false;  // the column description has no hidden byte of its own
  fd->IsTimestamp = info.IsTimestamp;
  fd->Fixed = details.IsFixedLength;

  // MAX forms.
  if (tds72 && details.CanBePLP && info.Size == 0xFFFF) {
    // Only dt and length change; tableType still holds the original type. NVARCHAR(MAX) becomes
    // dtWideMemo with length 0, yet its server type below is still msNVarchar.
    switch (info.TdsFieldType) {
      case BIGVARBINTYPE: dt = dtBlob; length = 0; break;
      case BIGVARCHRTYPE: dt = dtMemo; length = 0; break;
      case NVARCHARTYPE: dt = dtWideMemo; length = 0; break;
      default: length = 0; break;
    }
  }

  // Unicode switches.
  if (dt == dtWideString && !Options.WideStrings) dt = dtString;
  // Has to follow the MAX step, which may have just produced dtWideMemo. Wide memos need both
  // switches, so turning off WideStrings alone is enough to get dtMemo.
  if (dt == dtWideMemo && (!Options.WideStrings || !Options.WideMemos)) dt = dtMemo;

  // Server type.
  fd->DBLength = tableType == dtString ? charLength : length;
  fd->DBScale = scale;
  // Works from tableType, so the MAX and Unicode changes to dt above do not reach the server type.
  fd->DBType = GetDBType(tableType, details.LengthClass == LENGTH_TYPE_LONG, details.IsFixedLength, info.IsTimestamp,
                         fd->DBLength);
  // The date/time types share one data type; each keeps its own server type.
  switch (info.TdsFieldType) {
    case TIMENTYPE: fd->DBType = msTime; break;
    case DATETIMETYPE: fd->DBType = msDatetime; break;
    case DATETIM4TYPE: fd->DBType = msSmalldatetime; break;
    case DATETIMNTYPE: fd->DBType = info.Size == 4 ? msSmalldatetime : msDatetime; break;
    default: break;
  }

  // Mapping rules.
  if (RecordSet) {
    // The rule lookup uses the server type, length and scale, so those must be final by now. A
    // match replaces dt alone, and the length and scale limits below then apply to the mapped
    // type.
    if (TFetchConverter* conv =
            RecordSet->GetMapFetchConverter(fd->Name, static_cast<uint16_t>(fd->DBType), fd->DBLength, fd->DBScale))
      dt = conv->FieldType;
  }

  // Unicode text held as 8-bit text: the cell must take the UTF-8 bytes of
  // every character, not one byte per character.
  if ((dt == dtString || dt == dtExtString) && tableType == dtWideString && length != 0)
    length = Context.GetDefaultEncoding().GetMaxByteCount(charLength);

  if (Options.ExactNumerics && dt == dtCurrency && tableType == dtCurrency) {
    // The exact scaled amount, precision and scale as the server has them.
    dt = dtBCD;
    // Taking this branch skips the 18-digit limit for dtBCD further down, so MONEY keeps its 19
    // digits. DecimalType is not asked either, since tableType is dtCurrency.
    scale = 4;
  } else if (dt == dtFMTBCD) {
    // A missing precision becomes 38, and the scale may not exceed the precision: precision 5 with
    // scale 9 ends as scale 5.
    if (length == 0 || length > 38) length = 38;
    if (scale > length) scale = length;
  } else if (dt == dtBCD) {
    // The type table never yields dtBCD, so a column gets here through a mapping rule. Precision
    // 25 with scale 6 becomes 18 and 4.
    if (length == 0 || length > 18) length = 18;
    if (scale >= 5) scale = 4;
  } else if (!Options.InlineStrings && fd->DBLength >= 32) {
    // The limit is measured in DBLength, which counts characters for text: NVARCHAR(31) stays
    // inline and NVARCHAR(32) becomes dtExtWideString. MAX columns have DBLength 0 and are not
    // touched.
    if (dt == dtString) dt = dtExtString;
    else if (dt == dtWideString) dt = dtExtWideString;
    else if (dt == dtVarBytes) dt = dtExtVarBytes;
  }

  switch (dt) {
    case dtString: case dtExtString: case dtWideString: case dtExtWideString: case dtMemo: case dtWideMemo:
      if (details.IsWideText) subType = SubTypeUnicode;
      if (details.IsFixedLength) subType |= SubTypeFixed;
      break;
    case dtBCD: case dtFMTBCD:
      // DecimalType decides for real decimal columns only, using the length and scale limited
      // above. Money or other types mapped to a decimal type keep dt.
      if (tableType == dtFMTBCD) {
        subType = SubTypeDecimal;
        dt = DecimalType(length, scale);
      }
      break;
    case dtSQLTimeStamp:
      // The field's scale is fixed at 6 while DBScale keeps the server's: a DATETIME2(7) column
      // has DBScale 7 and Scale 6.
      length = details.Precision;
      scale = 6;
      if (info.TdsFieldType == TIMENTYPE) subType = SubTypeTime;
      break;
    case dtBlob:
      if (details.IsUDT) {
        subType = SubTypeUDT;
        fd->UDTCatalogName = info.UDTInfo.DatabaseName;
        fd->UDTSchemaName = info.UDTInfo.SchemaName;
        fd->UDTName = info.UDTInfo.TypeName;
        fd->AssemblyTypeName = info.UDTInfo.AssemblyQualifiedName;
        // 0xFFFF marks a type without a size limit, reported as 0.
        length = info.Size == 0xFFFF ? 0 : static_cast<int32_t>(info.Size);
      }
      break;
    case dtGuid:
      length = 38;
      break;
    case dtXML:
      fd->XMLSchemaCollectionCatalogName = info.XMLInfo.DatabaseName;
      fd->XMLSchemaCollectionSchemaName = info.XMLInfo.OwningSchema;
      fd->XMLSchemaCollectionName = info.XMLInfo.SchemaCollection;
      subType = SubTypeUnicode;
      break;
    default:
      break;
  }

  // Length is a 16-bit field, and without the clamp a computed 70000 would wrap to 4464 instead of
  // stopping at 65535.
  fd->Length = static_cast<uint16_t>(std::clamp<int32_t>(length, 0, 0xFFFF));
  fd->Scale = static_cast<uint16_t>(std::max<int32_t>(scale, 0));
  fd->SetSubDataType(subType);
  fd->SetDataType(dt);
  // Must come after Length is set, because the buffer size is worked out from the clamped value.
  fd->Size = SqlRecordBufferSize(dt, fd->Length);
}

// ---------------------------------------------------------------------------
// FROM clause

void TTDSFieldDescriber::ParseFromClause(const std::string& SQL) {
  // Reset before the early returns, so text without a top-level SELECT and FROM reports no added
  // table. After that, each pass of the main loop reads one table reference and its alias, then
  // seeks the next one.
  TableAdded = false;
  TMSParser parser(SQL);
  // Blanks must be delivered, because the blank in "Orders o" is what separates the name from its
  // alias.
  parser.OmitBlank = false;
  parser.OmitComment = true;
  int32_t code = SeekAtDepth0(parser, {lxWITH, lxSELECT});
  // The queries of a WITH clause stand in brackets, so in "WITH c AS (SELECT ...) SELECT ..." the
  // inner SELECT is passed over at depth 1.
  if (code == lxWITH) code = SeekAtDepth0(parser, {lxSELECT});
  if (code != lxSELECT) return;
  if (SeekAtDepth0(parser, {lxFROM}) != lxFROM) return;

  // Stale aliases would hinder reuse below, where an item found by name alone is taken only while
  // its alias is empty.
  for (int32_t i = 0; i < TablesInfo.Count(); ++i) TablesInfo.GetItem(i)->SetTableAlias("");
  const int32_t knownTables = TablesInfo.Count();
  const std::string defaultCatalog = SQLInfo.NormalizeName(Options.Database, false, true);

  // The derived table being read and the tables met in it (they take its alias).
  bool inDerived = false;
  std::vector<TCRTableInfo*> derivedTables;
  bool closedDerived = false;
  bool firstOfList = true;
  std::string lexem;

  for (;;) {
    std::string name;
    bool afterDerived = closedDerived;
    code = NextSolid(parser, lexem);
    // After a derived table has closed, this pass reads no name; the lexem just fetched can only
    // belong to its alias or to what follows.
    if (!closedDerived) {
      bool readName = true;
      if (code == lxLeftBracket) {
        int depth = 1;
        bool found = false;
        while (depth > 0) {
          code = parser.GetNext(lexem);
          if (code == lcEnd) break;
          if (code == lxLeftBracket) {
            ++depth;
          } else if (code == lxRightBracket) {
            --depth;
          } else if (!inDerived && depth == 1 && code == lxFROM) {
            // A FROM at the top level of the bracket makes it a derived table.
            found = true;
            // Leaves the lexer just after the inner FROM with the bracket still open. The seek at
            // the end of a later pass meets the closing bracket and ends the derived table.
            break;
          }
        }
        if (found) {
          inDerived = true;
          derivedTables.clear();
          firstOfList = true;
        } else if (!inDerived) {
          readName = false;  // a bracket without a query is no table name
        }
        code = NextSolid(parser, lexem);
      }
      // The name: identifiers, dots and bracketed arguments.
      if (readName) {
        int balance = 0;
        bool afterDot = false;
        bool blank = false;
        for (;;) {
          if (code == lcEnd) break;
          // Inside brackets nothing ends the name, so the comma in "dbo.f(1, 2) x" stays part of
          // the function call.
          if (balance == 0) {
            if (code == lxRightBracket || code == lxCommaCode || code == lxSemicolon) break;
            // A keyword right after a dot is still a name part, as in dbo.Order.
            if (IsKeyword(code) && !afterDot) break;
            // Blanks around a dot do not end the name: "dbo . t" is collected as dbo.t.
            if (blank && !afterDot && code != lxDotCode) break;
          }
          name += lexem;
          if (code == lxLeftBracket) ++balance;
          else if (code == lxRightBracket) --balance;
          afterDot = code == lxDotCode;
          code = NextSolid(parser, lexem, blank);
        }
      }
    }

    // The alias.
    std::string alias;
    if (code == lxAS) {
      code = NextSolid(parser, lexem);
      if (code != lcEnd) {
        alias = lexem;
        code = NextSolid(parser, lexem);
      }
    } else if (code == lcIdent) {
      alias = lexem;
      code = NextSolid(parser, lexem);
    }
    closedDerived = false;
    if (afterDerived && !alias.empty()) {
      const std::string a = SQLInfo.NormalizeName(alias, false, false);
      // In "(SELECT * FROM a JOIN b ON ...) d" both a and b receive the alias d, the name by which
      // the outer query knows their columns.
      for (TCRTableInfo* t : derivedTables) t->SetTableAlias(a);
    }
    if (afterDerived) derivedTables.clear();

    // On to the next table reference.
    bool more = false;
    if (code == lxCommaCode) {
      more = true;
    } else {
      // Once WHERE, GROUP, HAVING or ORDER is met, commas no longer separate tables, as in "ORDER
      // BY a, b". Only a UNION followed by its own FROM leads to another table list.
      bool toUnion = false, toFrom = false;
      int depth = 0;
      for (;;) {
        if (code == lcEnd) break;
        if (code == lxLeftBracket) {
          ++depth;
        } else if (code == lxRightBracket) {
          // Depth 0 here means the bracket was not opened during this seek, so it is the one that
          // closes the derived table.
          if (inDerived && depth == 0) {
            inDerived = false;
            closedDerived = true;
            break;
          }
          if (depth > 0) --depth;
        } else if (depth == 0) {
          if (toFrom) {
            if (code == lxFROM) {
              more = true;
              firstOfList = true;
              break;
            }
          } else if (toUnion) {
            if (code == lxUNION) toFrom = true;
          } else if (code == lxCommaCode || code == lxJOIN) {
            more = true;
            break;
          } else if (code == lxWHERE || code == lxGROUP || code == lxHAVING || code == lxORDER) {
            toUnion = true;
          } else if (code == lxUNION) {
            toFrom = true;
          }
        }
        code = parser.GetNext(lexem);
      }
    }

    if (!name.empty()) {
      const std::string normalized = SQLInfo.NormalizeName(name, false, false);
      TSQLObjectInfo parts;
      SQLInfo.SplitObjectName(normalized, parts);
      // An empty identifier ("[]") names no table either.
      if (normalized.empty() || Trim(SQLInfo.UnQuote(parts.Name)).empty()) throw Exception(STableNameEmpty);
      const std::string full =
          ParseTableName(SQLInfo.UnQuote(parts.Catalog), parts.Schema, parts.Name, defaultCatalog);
      // Tables in a derived table get no alias from their own reference; they are collected and
      // take the outer alias once it is read.
      const bool ownAlias = !(inDerived || closedDerived || afterDerived);
      const std::string a = ownAlias && !alias.empty() ? SQLInfo.NormalizeName(alias, false, false) : std::string();
      TCRTableInfo* item = nullptr;
      // The one table the columns named, called differently in the text
      // (an item this scan added is no such table).
      if (firstOfList && !more && TablesInfo.Count() == 1 && knownTables == 1 &&
          !SameTextAscii(TablesInfo.GetItem(0)->GetTableName(), full)) {
        item = TablesInfo.GetItem(0);
        // The item keeps the name the columns reported and takes the name in the text as its
        // alias. An alias written in the text replaces this one below.
        item->SetTableAlias(full);
      } else {
        for (int32_t i = 0; i < TablesInfo.Count() && !item; ++i) {
          TCRTableInfo* t = TablesInfo.GetItem(i);
          if (SameTextAscii(t->GetTableName(), full) && SameTextAscii(t->GetTableAlias(), a)) item = t;
        }
        if (!item) item = TablesInfo.FindByName(full);
        // In "t a JOIN t b" the item t with an empty alias is reused for a. The second reference
        // finds it already taken and adds a separate item for b.
        if (!item || !item->GetTableAlias().empty()) {
          item = AddTable(full, SQLInfo.UnQuote(parts.Name));
          TableAdded = true;
        }
      }
      if (inDerived || closedDerived) derivedTables.push_back(item);
      if (!a.empty()) item->SetTableAlias(a);
    }
    if (!name.empty() || afterDerived) firstOfList = false;
    // A derived table that has just closed needs one more pass even when no further table follows,
    // because its alias is still unread.
    if (!more && !closedDerived) break;
  }
}

// ---------------------------------------------------------------------------
// Select list and key fields

void TTDSFieldDescriber::MatchSelectedFields(TFieldDescs& Fields, const TCRColumnsInfo& SelectList,
                                             int32_t Count) const {
  if (Count > 0) return;
  // Each select-list item serves one field at most. For "SELECT a.Id, b.Id" the first Id field
  // takes the first item and the second field the next, so each gets its own table.
  std::vector<bool> used(static_cast<size_t>(SelectList.Count()), false);
  for (int32_t f = 0; f < Fields.Count(); ++f) {
    auto* fd = dynamic_cast<TCRFieldDesc*>(Fields[f]);
    if (!fd || fd->Hidden) continue;
    for (int32_t i = 0; i < SelectList.Count(); ++i) {
      if (used[static_cast<size_t>(i)]) continue;
      const TCRColumnInfo* item = SelectList.GetItem(i);
      if (!SameTextAscii(item->Name, fd->ActualName)) continue;
      // An item bound to no table is left unused, and the search goes on to later items of the
      // same name.
      if (item->TableIndex == -1) continue;
      if (item->TableIndex < 0 || item->TableIndex >= TablesInfo.Count()) continue;
      used[static_cast<size_t>(i)] = true;
      fd->TableInfo = TablesInfo.GetItem(item->TableIndex);
      if (!item->Alias.empty()) fd->ActualName = item->Name;
      if (auto* ms = dynamic_cast<TMSFieldDesc*>(fd)) ms->Expr = item->Expr;
      break;
    }
  }
}

void TTDSFieldDescriber::GetKeyFieldDescs(const TFieldDescs& Fields, const TCRTableInfo* UpdatingTable,
                                          bool AllTables, std::vector<TCRFieldDesc*>& List) {
  List.clear();
  const TCRFieldDesc* last = nullptr;
  for (int32_t f = 0; f < Fields.Count(); ++f) {
    auto* fd = dynamic_cast<TCRFieldDesc*>(Fields[f]);
    if (!fd || fd->Hidden) continue;
    if (!AllTables && (UpdatingTable == nullptr || fd->TableInfo != UpdatingTable)) continue;
    if (!fd->IsKey && !fd->IsAutoIncrement) continue;
    // "SELECT Id, Name, Id" from one table lists Id once, since Name is no key and the last listed
    // key is still Id.
    if (last && SameTextAscii(last->ActualName, fd->ActualName) && last->TableInfo == fd->TableInfo) continue;
    List.push_back(fd);
    last = fd;
  }
}

// Resets the two output pointers, not the key marks of the fields, then picks the first identity
// and the first timestamp field of UpdatingTable. Without an updating table both stay null.
void TTDSFieldDescriber::ClearKeyFields(const TFieldDescs& Fields, const TCRTableInfo* UpdatingTable,
                                        bool IdentityReadOnly, TCRFieldDesc*& IdentityField,
                                        TCRFieldDesc*& TimestampField) {
  IdentityField = nullptr;
  TimestampField = nullptr;
  for (int32_t f = 0; f < Fields.Count(); ++f) {
    auto* fd = dynamic_cast<TCRFieldDesc*>(Fields[f]);
    if (!fd || fd->Hidden) continue;
    // Stands before the table test so that identity columns of other tables become read-only too.
    if (IdentityReadOnly && fd->IsAutoIncrement) fd->ReadOnly = true;
    if (UpdatingTable == nullptr || fd->TableInfo != UpdatingTable) continue;
    if (!IdentityField && fd->IsAutoIncrement) IdentityField = fd;
    auto* ms = dynamic_cast<TMSFieldDesc*>(fd);
    // A timestamp column the server added as hidden is not taken, so a later visible one can still
    // be found.
    if (!TimestampField && ms && ms->IsTimestamp && !ms->IsServerHidden) TimestampField = fd;
  }
}

}  // namespace tavrin
