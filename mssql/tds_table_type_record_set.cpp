// TTDSTableTypeRecordSet: the catalog description of a table type and the
// stand-alone preparation the parameter writer reads through.
// The catalog call names the type's database as a bracket-quoted
// identifier (every "]" doubled), so a catalog part cannot change the
// statement; the name and schema go as parameter values, as written.
#include "mssql/tds_table_type_record_set.h"

#include <functional>

#include "access/cr_props.h"
#include "base/rtl_sysutils.h"
#include "mssql/ms_command_helper.h"
#include "mssql/ms_connection.h"
#include "mssql/ms_sql_info.h"
#include "mssql/sql_record_set.h"
#include "tds/tds_types.h"

namespace tavrin {

namespace {

// ODBC type (DATA_TYPE) to OLE DB type; 0 for one that has none.
int32_t OLEDBTypeOfODBC(int32_t T) {
  // Several codes share one result, so the mapping cannot be reversed: -10, -9 and -8 all give
  // 130. What gets lost here, long or fixed length, reaches the type mapping separately through
  // isLong and isFixed in DescribeCatalogRow. A 0 makes that method raise.
  switch (T) {
    case -11: return 72;
    case -10: case -9: case -8: return 130;
    case -7: return 11;
    case -6: return 17;
    case -5: return 20;
    case -4: case -3: case -2: return 128;
    case -1: case 1: case 12: return 129;
    case 2: return 131;
    case 3: return 6;
    case 4: return 3;
    case 5: return 2;
    case 6: case 8: return 5;
    case 7: return 4;
    case 9: return 7;
    case 10: return 145;
    case 11: return 135;
    default: return 0;
  }
}

// The concrete TDS type of a generic catalog code.
uint8_t ConcreteTdsType(uint8_t SS, int32_t T) {
  // SS alone is too coarse for some columns, so T, the row's own DATA_TYPE, picks the exact type:
  // INTNTYPE with 4 becomes INT4TYPE, with -6 INT1TYPE. A pair without a rule in the first four
  // cases keeps SS, and so does a type not listed.
  switch (SS) {
    case TEXTTYPE: return T == -10 ? NTEXTTYPE : SS;
    case VARBINARYTYPE:
      if (T == -11) return GUIDTYPE;
      if (T == -3) return BIGVARBINTYPE;
      if (T == -2) return BIGBINARYTYPE;
      return SS;
    case INTNTYPE:
      if (T == -6) return INT1TYPE;
      if (T == -5) return INT8TYPE;
      if (T == 4) return INT4TYPE;
      if (T == 5) return INT2TYPE;
      return SS;
    case VARCHARTYPE:
      if (T == -9) return NVARCHARTYPE;
      if (T == -8) return NCHARTYPE;
      if (T == 1) return BIGCHARTYPE;
      if (T == 12) return BIGVARCHRTYPE;
      return SS;
    case BITTYPE: return BITNTYPE;
    case NUMERICNTYPE: return T == -5 ? INT8TYPE : DECIMALNTYPE;
    case FLTNTYPE: return T == 7 ? FLT4TYPE : FLT8TYPE;
    default: return SS;
  }
}

// Stands in when the catalog gives no usable length. Types that are not listed have no natural
// size, so they raise instead of getting a guessed one.
int32_t DefaultSize(TDataType DT) {
  switch (DT) {
    case dtUnknown: case dtVariant: case dtMSXML: return 24;
    case dtInt8: case dtUInt8: return 1;
    case dtInt16: case dtUInt16: case dtBoolean: return 2;
    case dtInt32: case dtUInt32: case dtSingle: return 4;
    case dtInt64: case dtUInt64: case dtFloat: case dtCurrency: case dtDate: case dtTime: case dtMSTable: return 8;
    case dtExtended: case dtFMTBCD: return 68;
    case dtBCD: return 19;
    case dtDateTime: return 16;
    case dtSQLTimeStamp: return 27;
    case dtSQLTimeStampOffset: return 34;
    case dtGuid: return 38;
    default: throw Exception(SSizeByOctetLength);
  }
}

}  // namespace

// Decimals of a table type are held exactly: a row's values go to the server
// whole, never through a float.
TTDSTableTypeRecordSet::TTDSTableTypeRecordSet() {
  // ExactNumerics takes effect in InternalInitFieldDescs, where it turns UseFMTBCD on even when
  // the command's own option is off.
  ExecuteOnOpen = false;
  ExactNumerics = true;
}

TTDSTableTypeRecordSet::~TTDSTableTypeRecordSet() = default;

const TSqlRecordSetClass& TTDSTableTypeRecordSet::Class() {
  static const TSqlRecordSetClass c{StaticClassInfo(), &TDataClass::Construct<TTDSTableTypeRecordSet>};
  return c;
}

// The name is only stored here. It is split and looked up when the fields are described, so it has
// to be set before that; a wrong name shows up only then.
bool TTDSTableTypeRecordSet::SetProp(int32_t Prop, const Variant& Value) {
  if (Prop == prTableTypeName) {
    TableTypeName = Value.AsString();
    return true;
  }
  return TTDS7RecordSet::SetProp(Prop, Value);
}

void TTDSTableTypeRecordSet::PrepareStandAlone() {
  // Repeats the constructor's setting, so a change made to the property in between has no effect
  // on this open.
  ExecuteOnOpen = false;
  StringsInRecord = true;
  FetchAll = false;
  FetchRows = 1;
  TTDSCommand& cmd = static_cast<TTDSCommand&>(Cmd());
  // The command is marked as executed although nothing was sent, which lets the record set be read
  // without a request. ExplicitInitFields takes the mark back when it was the one to set it.
  cmd.SetCursorState(csExecuted);
  cmd.GetContext().SetProtocol(cmd.GetProtocol());
}

void TTDSTableTypeRecordSet::InternalOpen(bool DisableInitFields) {
  PrepareStandAlone();
  // All of this state has to be in place before the inherited open runs, because that call works
  // with the cursor type, the marker and the update mode set here.
  ResultSetMarker = 0;
  CursorType = ctDefaultResultSet;
  SetCachedUpdates(true);
  LocalUpdate = true;
  TTDS7RecordSet::InternalOpen(DisableInitFields);
}

void TTDSTableTypeRecordSet::ExplicitInitFields() {
  // The marker is read once on entry, so after() decides by the state the caller left and not by
  // whatever the inherited call makes of it. With a marker other than 0 the command state is
  // neither prepared nor put back here.
  const bool standAlone = ResultSetMarker == 0;
  if (standAlone) {
    PrepareStandAlone();
    CursorType = ctDefaultResultSet;
  }
  auto after = [&] {
    if (!standAlone) return;
    Cmd().SetCursorState(csInactive);
    ResultSetMarker = 0;
  };
  try {
    // The qualified call picks the TSqlRecordSet implementation, not one TTDS7RecordSet may have.
    // On failure the command state is restored first and the same exception goes on to the caller.
    TSqlRecordSet::ExplicitInitFields();
  } catch (...) {
    after();
    throw;
  }
  after();
}

void TTDSTableTypeRecordSet::CatalogCall(const std::string& TableTypeName, const std::string& Database,
                                         std::string& ProcName, std::string& TypeName, std::string& Schema) {
  std::string catalog;
  // A database written in the type name wins over the Database argument. "sales.app.Items" gives
  // the procedure [sales].[sys].sp_table_type_columns_100, schema app and name Items; plain
  // "Items" with an empty Database gives the unprefixed procedure and schema dbo.
  TMSSQLInfo(nullptr).SplitName(TableTypeName, catalog, Schema, TypeName);
  if (Schema.empty()) Schema = "dbo";
  if (catalog.empty()) catalog = Database;
  // Without a database name the procedure of the current database answers.
  ProcName = catalog.empty() ? std::string("[sys].sp_table_type_columns_100")
                             : TMSSQLInfo(nullptr).Quote(catalog) + ".[sys].sp_table_type_columns_100";
}

void TTDSTableTypeRecordSet::DescribeCatalogRow(const TTableTypeColumnRow& Row, bool UseBCD, bool UseFMTBCD,
                                                bool WideMemos, TTDSFieldInfo& Info, TDataType& DataType) {
  // Info is reset first, so a reused structure carries nothing over from an earlier column.
  Info = TTDSFieldInfo{};
  Info.Kind = fdkData;
  Info.Index = static_cast<uint16_t>(Row.OrdinalPosition);
  Info.Ordinal = static_cast<uint16_t>(Row.OrdinalPosition);
  Info.Name = Row.ColumnName;
  Info.BaseColumnName = Row.ColumnName;
  Info.TdsFieldType = Row.SSDataType;
  int32_t t = Row.DataType;
  // Both flags come from the catalog's codes as delivered, so they are worked out before t is
  // replaced and before ConcreteTdsType rewrites the TDS type.
  const bool isLong = Info.TdsFieldType == IMAGETYPE || Info.TdsFieldType == TEXTTYPE || Info.TdsFieldType == NTEXTTYPE;
  const bool isFixed = t == 1 || t == -8;
  // Only the local t changes: a decimal column maps through 2 to OLE DB type 131 and gets its
  // precision and scale whatever DATA_TYPE says. ConcreteTdsType below still receives the original
  // Row.DataType.
  if (Info.TdsFieldType == DECIMALNTYPE) t = 2;
  switch (t) {
    case -7: case -6: case -5: case 2: case 3: case 4: case 5: case 6: case 7:
      if (Row.HasPrecision) Info.Precision = static_cast<uint16_t>(Row.Precision);
      if (Row.HasScale) Info.Scale = static_cast<uint16_t>(Row.Scale);
      break;
    default:
      break;
  }
  const int32_t oledb = OLEDBTypeOfODBC(t);
  DataType = dtUnknown;
  // A 0 stops the condition before the helper is called, so an unmapped ODBC code is reported as
  // OLE DB type 0.
  if (oledb == 0 || !TMSSQLCommandHelper::OLEDBTypeToDataType(oledb, isLong, isFixed, UseBCD, UseFMTBCD, false,
                                                               Info.Precision, Info.Scale, true, WideMemos, prDirect,
                                                               DataType))
    throw Exception(Format(SCannotConvertOLEDBType, oledb));
  Info.TdsFieldType = ConcreteTdsType(Info.TdsFieldType, Row.DataType);
  int32_t size;
  // The octet length comes first. Length counts only for types still INTNTYPE or BITNTYPE after
  // narrowing: an INTNTYPE column with DATA_TYPE 4 is INT4TYPE by now, so without an octet length
  // it takes the default of its data type.
  if (Row.HasOctetLength) {
    size = Row.OctetLength;
  } else if (Row.HasLength && (Info.TdsFieldType == INTNTYPE || Info.TdsFieldType == BITNTYPE)) {
    size = Row.Length;
  } else {
    size = DefaultSize(DataType);
  }
  // A negative size must not reach the unsigned cast below, where -1 would turn into 4294967295.
  // Zero counts as not given and takes the default, which raises for a type that has none.
  if (size < 0) throw Exception(SFieldInfoSizeBelowZero);
  if (size == 0) size = DefaultSize(DataType);
  Info.Size = static_cast<uint32_t>(size);
  // Only the lowest bit depends on the row: 0x0D for a nullable column, 0x0C otherwise.
  Info.Flags = 0x0C | (Row.Nullable ? 0x01 : 0x00);
  // The lookup uses the narrowed type, so it has to follow ConcreteTdsType.
  const TTdsTypeDatails& d = Tds7TypeDetails()[Info.TdsFieldType];
  if (!d.IsKnown()) throw EAssertionFailed("Assertion failure (TDSTableType): no details of a catalog TDS type");
  Info.TypeDetails = &d;
}

void TTDSTableTypeRecordSet::InternalInitFieldDescs() {
  // On a connection of another class the cast gives null: the database name is then empty and the
  // wide-memo option comes from this record set.
  auto* connection = dynamic_cast<TMSSQLConnection*>(GetConnection());
  std::string proc, typeName, schema;
  CatalogCall(TableTypeName, connection != nullptr ? connection->GetDatabase() : std::string(), proc, typeName, schema);

  // The rows are copied out so that the catalog record set is closed and freed before this record
  // set's own columns are built.
  std::vector<TTableTypeColumnRow> rows;
  {
    auto catalog = std::make_unique<TTDS7RecordSet>();
    catalog->SetConnection(GetConnection());
    catalog->SetProp(prFetchAll, Variant(true));
    catalog->SetProp(prStoredProc, Variant(true));
    catalog->SetSQL(proc);
    TTDS7Command& cmd = *catalog->GetTDS7Command();
    cmd.StoredProcName = proc;
    cmd.InsertCursorParam(0, "table_name", pdInput, dtWideString, Variant(typeName));
    cmd.InsertCursorParam(1, "table_owner", pdInput, dtWideString, Variant(schema));
    catalog->Open();
    // The order fixes the indexes used below: v[3] is CHAR_OCTET_LENGTH, v[8] NULLABLE, v[9]
    // SS_DATA_TYPE. A new name must not shift them.
    const char* names[] = {"ORDINAL_POSITION", "COLUMN_NAME", "DATA_TYPE", "CHAR_OCTET_LENGTH", "LENGTH",
                           "PRECISION", "SCALE", "TABLE_NAME", "NULLABLE", "SS_DATA_TYPE"};
    TFieldDesc* f[10];
    for (int i = 0; i < 10; ++i) f[i] = catalog->FieldByName(names[i]);
    void* rec = nullptr;
    catalog->AllocRecBuf(rec);
    // Declared after catalog and therefore destroyed before it, so the buffer is released while
    // its record set still exists, also when a read raises.
    std::unique_ptr<void, std::function<void(void*)>> keep(rec, [&catalog](void* p) { catalog->FreeRecBuf(p); });
    catalog->SetToBegin();
    for (;;) {
      catalog->GetNextRecord(rec);
      if (catalog->GetEOF()) break;
      Variant v[10];
      for (int i = 0; i < 10; ++i) catalog->GetFieldAsVariant(*f[i], rec, v[i]);
      // A null or empty value reads as 0; the Has flags keep a missing length, precision or scale
      // apart from a real 0.
      auto has = [&](int i) { return !v[i].IsNull() && !v[i].IsEmpty(); };
      auto num = [&](int i) { return has(i) ? v[i].AsInteger() : 0; };
      TTableTypeColumnRow r;
      r.OrdinalPosition = num(0);
      r.ColumnName = has(1) ? v[1].AsString() : std::string();
      // The cast restores the sign of a code delivered as an unsigned 16-bit number: 65526 becomes
      // -10, which the type tables expect.
      r.DataType = static_cast<int16_t>(num(2));
      r.HasOctetLength = has(3);
      r.OctetLength = num(3);
      r.HasLength = has(4);
      r.Length = num(4);
      r.HasPrecision = has(5);
      r.Precision = num(5);
      r.HasScale = has(6);
      r.Scale = num(6);
      r.Nullable = (num(8) & 0xFF) != 0;
      r.SSDataType = static_cast<uint8_t>(num(9));
      rows.push_back(std::move(r));
      // The same buffer takes the next row, so whatever this row's cells own is released first.
      catalog->FreeComplexFields(rec, true);
    }
    catalog->Close();
  }

  TTDS7Command& cmd = *GetTDS7Command();
  TTDS7CommandContext& ctx = cmd.GetContext();
  // Cleared only after the catalog was read, so a failed call leaves the earlier descriptions in
  // place.
  ctx.FieldInfos.clear();
  const bool wideMemos = connection != nullptr ? connection->WideMemos : WideMemos;
  for (const TTableTypeColumnRow& r : rows) {
    TTDSFieldInfo info;
    TDataType dt = dtUnknown;
    // dt is not used further: the call proves that the column has a mapping, and DescribeColumns
    // works from FieldInfos.
    DescribeCatalogRow(r, cmd.GetNumericAsBCD(), cmd.GetNumericAsFMTBCD() || ExactNumerics, wideMemos, info, dt);
    ctx.FieldInfos.push_back(std::move(info));
  }
  if (ctx.FieldInfos.empty()) throw Exception(STVPNotSupported);
  DescribeColumns();
  if (Fields().Count() == 0) throw Exception(STVPNotSupported);
}

}  // namespace tavrin
