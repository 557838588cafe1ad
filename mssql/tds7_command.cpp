// TTDS7Command: the request choice, the context filling, the per-version
// type tables and the describe requests.
// Exact numerics go out exactly: BCD values travel as DECIMAL with their own
// precision and scale, unsigned 64-bit values as NUMERIC(20,0), never through
// a float. The describe requests run as a nested command on the same
// connection (its lock is re-entrant for this thread) and are freed before
// the outer request is written.
#include "mssql/tds7_command.h"

#include <memory>
#include <utility>

#include "access/cr_connection.h"
#include "access/cr_props.h"
#include "base/ascii.h"
#include "base/cr_functions.h"
#include "base/rtl_sysutils.h"
#include "mssql/ms_command_helper.h"
#include "mssql/ms_connection.h"
#include "mssql/ms_map_rules.h"
#include "mssql/ms_param_desc.h"
#include "mssql/ms_parser.h"
#include "mssql/ms_proc_call.h"
#include "mssql/ms_props.h"
#include "mssql/ms_sql_info.h"
#include "mssql/tds_connector.h"
#include "mssql/tds_fields.h"
#include "mssql/tds_table_type_record_set.h"
#include "base/encoding.h"
#include "mssql/ms_field_desc.h"
#include "tds/tds_params.h"
#include "tds/tds_protocol.h"
#include "tds/tds_requests.h"
#include "tds/tds_sql_text.h"

namespace tavrin {

namespace {

// Versions compare as plain unsigned numbers. The first two constants are inclusive lower bounds,
// tested with >=, while the third is exclusive, tested with > or <=. Version 0, which
// GetTDSVersion returns when there is no protocol, falls below all three and so selects the oldest
// types.
constexpr uint32_t kTDS72 = 0x72090002;
constexpr uint32_t kTDS73 = 0x730A0003;
constexpr uint32_t kTDS74Above = 0x74000003;  // a version above this is TDS 7.4

constexpr const char* SPropertyNotImplemented = "Property %s is not implemented";
constexpr const char* SParamsFieldsCount = "Params.Count %d <> Fields.Count %d";
constexpr const char* SUnknownDataType = "Unknown DataType %d";
constexpr const char* SUnacceptableLength = "Unacceptable length %d";
constexpr const char* STypeNotDefinedYet = "Type %d not defined yet";

// One type byte for each protocol generation. A zero byte means that the generation has no such
// type, and PrepareContext and WriteTableParam turn it into an "Unknown DataType" error. The user
// type is the same for all three.
struct TTypeRow {
  uint8_t Tds70;
  uint8_t Tds72;
  uint8_t Tds73;
  uint32_t UserType;
};

// Data type -> TDS type by version and user type, indexed by data type.
struct TTypeTable {
  // The array starts zeroed, so a data type that gets no set call below keeps type 0 and counts as
  // unmapped. The size 42 is repeated as the bound in TDS7TypeForDataType; a data type numbered 42
  // or higher needs both raised together.
  TTypeRow Rows[42] = {};
  TTypeTable() {
    auto set = [this](TDataType DT, uint8_t A, uint8_t B, uint8_t C, uint32_t U) { Rows[DT] = {A, B, C, U}; };
    set(dtUnknown, NULLTYPE, NULLTYPE, NULLTYPE, 0);
    for (TDataType dt : {dtString, dtExtString}) set(dt, BIGVARCHRTYPE, BIGVARCHRTYPE, BIGVARCHRTYPE, 0);
    for (TDataType dt : {dtWideString, dtExtWideString}) set(dt, NVARCHARTYPE, NVARCHARTYPE, NVARCHARTYPE, 0);
    set(dtInt8, INTNTYPE, INTNTYPE, INTNTYPE, TDS_UT_TINYINT);
    set(dtInt16, INTNTYPE, INTNTYPE, INTNTYPE, TDS_UT_SMALLINT);
    set(dtInt32, INTNTYPE, INTNTYPE, INTNTYPE, TDS_UT_INT);
    set(dtInt64, INTNTYPE, INTNTYPE, INTNTYPE, TDS_UT_BIGINT);
    set(dtUInt8, INTNTYPE, INTNTYPE, INTNTYPE, TDS_UT_TINYINT);
    // The server knows no unsigned types: a 16-bit one fits INT, a 32-bit
    // one BIGINT, a 64-bit one only NUMERIC(20,0).
    set(dtUInt16, INTNTYPE, INTNTYPE, INTNTYPE, TDS_UT_INT);
    set(dtUInt32, INTNTYPE, INTNTYPE, INTNTYPE, TDS_UT_BIGINT);
    set(dtUInt64, NUMERICNTYPE, NUMERICNTYPE, NUMERICNTYPE, 0);
    set(dtSingle, FLTNTYPE, FLTNTYPE, FLTNTYPE, TDS_UT_REAL);
    for (TDataType dt : {dtFloat, dtExtended}) set(dt, FLTNTYPE, FLTNTYPE, FLTNTYPE, 8);
    set(dtCurrency, MONEYNTYPE, MONEYNTYPE, MONEYNTYPE, 11);
    // Decimals keep every digit: DECIMAL with the value's precision and scale.
    set(dtBCD, DECIMALNTYPE, DECIMALNTYPE, DECIMALNTYPE, 0);
    set(dtFMTBCD, DECIMALNTYPE, DECIMALNTYPE, DECIMALNTYPE, 0);
    set(dtDate, DATETIMNTYPE, DATETIMNTYPE, DATENTYPE, 37);
    set(dtTime, DATETIMNTYPE, DATETIMNTYPE, TIMENTYPE, 38);
    set(dtDateTime, DATETIMNTYPE, DATETIMNTYPE, DATETIMNTYPE, 12);
    set(dtSQLTimeStamp, DATETIMNTYPE, DATETIMNTYPE, DATETIME2NTYPE, 0);
    set(dtSQLTimeStampOffset, 0, 0, DATETIMEOFFSETNTYPE, 0);
    set(dtBoolean, BITNTYPE, BITNTYPE, BITNTYPE, 16);
    for (TDataType dt : {dtBytes, dtVarBytes, dtExtVarBytes}) set(dt, BIGVARBINTYPE, BIGVARBINTYPE, BIGVARBINTYPE, 0);
    set(dtBlob, IMAGETYPE, BIGVARBINTYPE, BIGVARBINTYPE, 0);
    set(dtMemo, TEXTTYPE, BIGVARCHRTYPE, BIGVARCHRTYPE, 0);
    set(dtWideMemo, NTEXTTYPE, NVARCHARTYPE, NVARCHARTYPE, 0);
    set(dtVariant, NVARCHARTYPE, SSVARIANTTYPE, SSVARIANTTYPE, 0);
    set(dtMSUnknown37, BIGVARBINTYPE, BIGVARBINTYPE, BIGVARBINTYPE, 0);
    set(dtMSTable, TABLETYPE, TABLETYPE, TABLETYPE, 0);
    set(dtGuid, GUIDTYPE, GUIDTYPE, GUIDTYPE, 0);
    set(dtMSXML, NVARCHARTYPE, NVARCHARTYPE, NVARCHARTYPE, 0);
  }
};

// The table is built on the first call, and the language guarantees a single construction even
// when threads race for it. After that it is only read.
const TTypeTable& TypeTable() {
  static const TTypeTable table;
  return table;
}

// Turns a type byte without details into an exception, so callers can use the result unchecked.
// DescribeFirstResultSet keeps the address of the returned entry in its field infos, so the
// entries must outlive them.
const TTdsTypeDatails& RequireDetails(uint8_t TdsType) {
  const TTdsTypeDatails& d = Tds7TypeDetails()[TdsType];
  if (!d.IsKnown())
    throw EAssertionFailed(Format("Assertion failure (Tds7Classes): no details of TDS type %d", TdsType));
  return d;
}

// One cell of a describe procedure's row: integers, bits and text are all
// its columns hold.
Variant DescribeCell(TTDS7CommandContext& Ctx, const TTDSFieldInfo& F, const TTDSCellValue& Cell) {
  // The null test comes before the bytes are touched, so a NULL stays distinct from a zero-length
  // value, which the integer branch below would read as 0.
  if (Cell.IsNull) return Variant::Null();
  const uint8_t* p = Cell.Bytes().data();
  const size_t n = Cell.Bytes().size();
  switch (F.TdsFieldType) {
    case INT1TYPE:
    case INT2TYPE:
    case INT4TYPE:
    case INT8TYPE:
    case INTNTYPE:
    case BITTYPE:
    case BITNTYPE: {
      uint64_t v = 0;
      // The bytes arrive lowest first: 0x2C 0x01 gives 0x2C | 0x0100 = 300.
      for (size_t i = 0; i < n && i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
      // Sign extension for 2 to 7 bytes: 0xFE 0xFF gives 0xFFFE, the top bit is set, and filling
      // the bits from 16 upwards gives -2. One byte is left out because TINYINT and BIT are
      // unsigned, so 0xFF stays 255. Eight bytes already fill the value, and a shift by 64 would
      // be undefined.
      if (n > 1 && n < 8 && (p[n - 1] & 0x80) != 0) v |= ~uint64_t{0} << (8 * n);  // sign
      return Variant(static_cast<int64_t>(v));
    }
    default: {
      Variant v;
      Ctx.ValueToVariant(v, F, p, static_cast<int32_t>(n));
      return v;
    }
  }
}

// A row's value by column name; empty when the column is absent.
const Variant& RowValue(const std::vector<std::pair<std::string, Variant>>& Row, const char* Name) {
  // A shared empty value lets the function return a reference even when no column matches. The
  // returned reference otherwise points into Row and is valid only as long as Row is.
  static const Variant none;
  for (const auto& kv : Row)
    if (SameTextAscii(kv.first, Name)) return kv.second;
  return none;
}

// A column that is absent, NULL or empty reads as 0, so through RowBool it also reads as false.
// The describe code can therefore ask for columns that a given server does not return, but it
// cannot tell such a column from a real 0.
int64_t RowInt(const std::vector<std::pair<std::string, Variant>>& Row, const char* Name) {
  const Variant& v = RowValue(Row, Name);
  return v.IsNull() || v.IsEmpty() ? 0 : v.AsInt64();
}

bool RowBool(const std::vector<std::pair<std::string, Variant>>& Row, const char* Name) {
  return RowInt(Row, Name) != 0;
}

std::string RowText(const std::vector<std::pair<std::string, Variant>>& Row, const char* Name) {
  const Variant& v = RowValue(Row, Name);
  return v.IsNull() || v.IsEmpty() ? std::string() : v.AsString();
}

}  // namespace

// ---------------------------------------------------------------------------
// Tables.

TTDS7TypeMapping TDS7TypeForDataType(TDataType DataType, uint32_t TDSVersion) noexcept {
  // The function is noexcept, so a data type outside the table gives a default mapping instead of
  // an error; the callers check the type byte themselves.
  if (DataType >= 42) return {};
  const TTypeRow& r = TypeTable().Rows[DataType];
  // The newest generation is tested first. For dtDate this gives DATENTYPE from kTDS73 on and
  // DATETIMNTYPE below it; for dtBlob it gives BIGVARBINTYPE from kTDS72 on and IMAGETYPE below
  // it.
  const uint8_t tds = TDSVersion >= kTDS73 ? r.Tds73 : (TDSVersion >= kTDS72 ? r.Tds72 : r.Tds70);
  return {tds, r.UserType};
}

// Supplies a type when neither the caller nor a describe gave one. The result dtUnknown matters to
// the callers: NeedsDescribe takes it as a reason to ask the server, and DeclareUntypedAsText
// later settles what is still open.
TDataType DataTypeOfValue(const Variant& Value) noexcept {
  const TVarType vt = Value.VarType();
  // The array flag has to be tested before the switch, since the mask removes it: an array of
  // bytes would otherwise be taken for a single byte and typed dtInt32. Arrays of other elements
  // have no type here.
  if ((vt & varArray) != 0) return (vt & varTypeMask) == varByte ? dtVarBytes : dtUnknown;
  switch (vt & varTypeMask) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
      return dtInt32;
    // An unsigned 32-bit value can reach 4294967295, which a 32-bit signed integer cannot hold, so
    // it shares the 64-bit type.
    case varLongWord:
    case varInt64:
      return dtInt64;
    case varUInt64:
      return dtUInt64;
    case varSingle:
    case varDouble:
      return dtFloat;
    case varCurrency:
      return dtCurrency;
    case varDate:
      return dtDateTime;
    case varBoolean:
      return dtBoolean;
    case varDecimal:
      return dtFMTBCD;
    case varOleStr:
    case varString:
    case varUString:
      return dtWideString;
    // Empty and null values end here too, as they carry no type of their own.
    default:
      return dtUnknown;
  }
}

// Gives a literal that DescribeByFmtOnly pastes into its statement text, so the quotes belong to
// the result. The cases are the numeric values of TDataType and must follow that enumeration if it
// is renumbered.
std::string GetDummyParamValue(TDataType DataType) {
  switch (DataType) {
    case 1: case 2: case 3: case 4: case 32: case 33:
      return "' '";
    case 8: case 9: case 10: case 11: case 12: case 13: case 14: case 15: case 16:
    case 18: case 19: case 20: case 26: case 34:
      return "1";
    case 21:
      return "'01-01-1991'";
    case 22:
      return "'01:01:01'";
    case 23: case 24: case 25:
      return "'01-01-1991 01:01:01'";
    case 27: case 28: case 30: case 31: case 41:
      return "'0x0'";
    case 39:
      return "'{00000000-0000-0000-0000-000000000000}'";
    default:
      return "0";
  }
}

// Scans the tokens for the first FROM, UPDATE or INSERT INTO and returns the name behind it, or an
// empty string when there is none. "SELECT a FROM dbo.T WHERE a = ?" gives "dbo.T".
// DescribeParamsAtServer uses the name to look up column types on older servers.
std::string FindDMLTableName(const std::string& Text) {
  std::unique_ptr<TParser> parser = TMSParser::Class().Create(Text);
  parser->OmitBlank = true;
  parser->OmitComment = true;
  parser->QuotedString = true;
  std::string lexem;
  std::string previous;
  bool afterKeyword = false;
  for (int32_t code = parser->GetNext(lexem); code != lcEnd; code = parser->GetNext(lexem)) {
    if (code == lcBlank || code == lcComment) continue;
    const std::string upper = UpperCaseAscii(lexem);
    if (afterKeyword) {
      // Something other than a name behind the keyword, such as the bracket of a derived table,
      // ends the search with no result instead of going on to a later table.
      if (code != lcIdent) return std::string();
      // A qualified name stays whole (schema.table, db.schema.table).
      std::string name = lexem;
      for (;;) {
        code = parser->GetNext(lexem);
        if (code == lcEnd || lexem != ".") break;
        code = parser->GetNext(lexem);
        if (code != lcIdent) break;
        name += "." + lexem;
      }
      return name;
    }
    // INTO counts only directly after INSERT. In "SELECT a INTO #t FROM src" the word before INTO
    // is "A", so the scan goes on and finds src, the table whose columns already exist.
    if (upper == "FROM" || upper == "UPDATE" || (upper == "INTO" && previous == "INSERT")) afterKeyword = true;
    previous = upper;
  }
  return std::string();
}

// ---------------------------------------------------------------------------
// Companions.

const TSQLInfoClass& TTDS7CommandClass::GetSQLInfoClass() const { return TMSSQLInfo::Class(); }
const TParserClass& TTDS7CommandClass::GetParserClass() const { return TMSParser::Class(); }
const TParamDescClass& TTDS7CommandClass::GetParamDescClass() const {
  return TParamDescClass::Of<TTDS7ParamDesc>();
}
const TCRMapRulesClass& TTDS7CommandClass::GetMapRulesClass() const {
  return TCRMapRulesClass::Of<TMSMapRules>();
}

const TCRCommandClass& TTDS7Command::Class() {
  // One object for the whole process: the static is created on first use, and callers receive a
  // reference to it.
  static const TTDS7CommandClass c{StaticClassInfo(), &TCRCommandClass::Construct<TTDS7Command>};
  return c;
}

TTDS7Command::TTDS7Command() { NotServerCursor = false; }

TTDS7Command::~TTDS7Command() = default;

std::string TTDS7Command::GetBatchSQL(const std::string& SQL, TParsedSQLType SQLType, const TDAParamsInfo& ParamsInfo,
                                      int32_t Iters) {
  return TMSSQLCommandHelper::GetBatchSQL(SQL, SQLType, ParamsInfo, Iters);
}

// The protocol already held by the context wins over the one the connection would give, so the
// types chosen for a request match the protocol it goes out on.
uint32_t TTDS7Command::GetTDSVersion() {
  TTDSProtocol* protocol = Context->Protocol != nullptr ? Context->Protocol : GetProtocol();
  return protocol != nullptr ? protocol->GetTDSVersion() : 0;
}

// ---------------------------------------------------------------------------
// Properties.

bool TTDS7Command::SetProp(int32_t Prop, const Variant& Value) {
  switch (Prop) {
    // The notification settings are only stored here. They reach the request when PrepareContext
    // next runs, so they must be set before the command is executed.
    case prNotification:
      Notification = Value.AsBoolean();
      return true;
    case prNotificationMessage:
      NotificationMessage = Value.AsString();
      return true;
    case prNotificationService:
      NotificationService = Value.AsString();
      return true;
    case prNotificationTimeout:
      NotificationTimeout = Value.AsInteger();
      return true;
    case prOutputStream:
      throw Exception(Format(SPropertyNotImplemented, "OutputStream"));
    default:
      return TTDSCommand::SetProp(Prop, Value);
  }
}

bool TTDS7Command::GetProp(int32_t Prop, Variant& Value) {
  if (Prop == prNotServerCursor) {
    Value = Variant(NotServerCursor);
    return true;
  }
  return TTDSCommand::GetProp(Prop, Value);
}

// ---------------------------------------------------------------------------
// Filling the context.

void TTDS7Command::PrepareContext() {
  // Fills the context anew from the command and may run several times for one execution. It has to
  // run again after anything that changes Params or FinalSQL. The parameter references are rebuilt
  // from scratch, so changes made directly to them, as by DeclareUntypedAsText, are lost and must
  // be repeated.
  TTDSCommand::PrepareContext();
  TTDS7CommandContext& c = *Context;
  c.Component = Component;
  c.ParserClass = &GetParserClass();
  c.SQLText = FinalSQL;
  c.DeferRead = NonBlocking;
  c.ReadRequested = RecordSetCommand;
  auto* msConnection = dynamic_cast<TMSSQLConnection*>(Connection);
  c.AutoTranslate = msConnection != nullptr && msConnection->AutoTranslate;

  c.NotificationHeader = Notification && !NotServerCursor;
  if (c.NotificationHeader) {
    c.NotificationId = NotificationMessage;
    c.NotificationDeployment = Format("service=%s", NotificationService.c_str());
    c.NotificationTimeout = NotificationTimeout;
  }
  c.SetCollationByCharset(msConnection != nullptr ? msConnection->Charset : std::string());

  const uint32_t version = GetTDSVersion();
  // A parent command of this class means that this command sends a batch on the parent's behalf:
  // positions, parameters, values and callbacks then all come from the parent, not from this
  // command's own list.
  auto* owner = dynamic_cast<TTDS7Command*>(ParentCommand);
  const int32_t positions = owner != nullptr ? owner->GetParamsInfo().Count() : ParamsInfo->Count();
  // In a batch each position occurs once per iteration, so 3 positions and 4 iterations give 12
  // references. Outside a batch, a CursorParamCount of 0 or more limits how much of the list
  // travels with a cursor call, and -1 means the whole list.
  const int32_t n = owner != nullptr ? positions * BatchIters : (CursorParamCount >= 0 ? CursorParamCount : Params->Count());
  TParamDescs& ownerParams = owner != nullptr ? owner->GetParams() : *Params;
  c.ParamRefs.assign(static_cast<size_t>(n), TTDSParamRef{});
  for (int32_t i = 0; i < n; ++i) {
    TTDSParamRef& ref = c.ParamRefs[static_cast<size_t>(i)];
    TParamDesc* param = nullptr;
    if (owner == nullptr) {
      // Cursor parameters in front map one to one; the statement's
      // positions follow them.
      const int32_t pos = i - CursorFrontParams;
      // With 6 cursor arguments in front, i = 7 gives pos = 1, the statement's second marker,
      // while i below 6 gives a negative pos and goes by list index. Going through the marker lets
      // two markers share one parameter, so Idx is looked up and can differ from i.
      if (CursorParamCount < 0 && pos >= 0 && pos < positions && ParamsInfo->GetItem(pos)->ParamRef != nullptr) {
        param = ParamsInfo->GetItem(pos)->ParamRef;
        ref.Idx = Params->IndexOf(param);
      } else {
        ref.Idx = i;
        param = Params->GetItem(i);
      }
      ref.ItemIdx = 0;
    } else {
      // The references run iteration by iteration. With 3 positions and a BatchOffset of 100, i =
      // 7 is position 1 of item 2 + 100 = 102. With no positions n is 0, so the loop never runs
      // and nothing is divided by zero.
      ref.Idx = i % positions;
      ref.ItemIdx = i / positions + BatchOffset;
      param = owner->GetParamsInfo().GetItem(ref.Idx)->ParamRef;
      if (param == nullptr) throw EAssertionFailed("Assertion failure (Tds7Classes): a batch position names no parameter");
      // The context reads values through the owner's list.
      ref.Idx = ownerParams.IndexOf(param);
    }
    ref.Name = GetSQLInfo().NormalizeName(param->GetName());
    // A parameter nobody gave a direction is an input; declared as such, it
    // is not turned into an OUTPUT parameter by the declaration.
    ref.Direction = param->GetParamType() == pdUnknown ? pdInput : param->GetParamType();
    ref.Size = param->GetSize();
    ref.Scale = param->GetScale();
    // A described parameter with a server default stays unbound (sent as
    // default) until it is given a value, a NULL included.
    ref.IsBound = param->GetIsBound() || !param->GetValue().IsEmpty();
    auto* tds7 = dynamic_cast<TTDS7ParamDesc*>(param);
    ref.Omitted = tds7 != nullptr && tds7->Omit;

    // The type a describe found wins over the declared one, and the value's own type comes last.
    // When all three fail, dtUnknown maps to NULLTYPE, which DeclareUntypedAsText replaces later.
    TDataType dt = tds7 != nullptr && tds7->HasDescribedType ? static_cast<TDataType>(tds7->DescribedDataType)
                                                             : param->GetDataType();
    // A parameter nobody typed takes the type of its value.
    if (dt == dtUnknown) dt = DataTypeOfValue(param->GetValue());
    const TTDS7TypeMapping m = TDS7TypeForDataType(dt, version);
    // An omitted parameter may lack a mapping, as dtSQLTimeStampOffset does below kTDS73; any
    // other one is refused before anything is written.
    if (m.TdsType == 0 && !ref.Omitted) throw Exception(Format(SUnknownDataType, static_cast<int>(dt)));
    ref.TdsType = m.TdsType;
    ref.UserType = m.UserType;
    // The type byte is shared by the long and the short date-time, so the user type from the table
    // gives way to the described one. DescribeParamsAtServer sets that to TDS_UT_SMALLDATETIME for
    // a 4-byte column and to 0 otherwise.
    if (m.TdsType == DATETIMNTYPE) ref.UserType = tds7 != nullptr ? tds7->DescribedUserType : 0;
    // The largest unsigned 64-bit value, 18446744073709551615, has 20 digits, so precision 20 with
    // scale 0 holds each such value. A size set by the caller is kept.
    if (dt == dtUInt64 && ref.Size == 0) {
      ref.Size = 20;
      ref.Scale = 0;
    }
    if (param->GetDataType() == dtMSTable) {
      // The callback must be bound to the command that owns the parameter list, because
      // WriteTableParam looks the index up in its own Params. In a batch that is the parent.
      ref.OnSetExtValue = TTDSOnParamSetExtValue::Bind<&TTDS7Command::WriteTableParam>(owner != nullptr ? owner : this);
      if (const auto* table = dynamic_cast<TMSSQLTableObject*>(param->GetObject())) {
        std::string catalog, schema, name;
        const TMSSQLInfo info(nullptr);
        info.SplitName(table->TableTypeName, catalog, schema, name);
        // Each part is unquoted and then quoted again, so a name given with or without quotes ends
        // up quoted exactly once. A name without a schema is declared under dbo.
        ref.TableTypeDeclaration = info.Quote(schema.empty() ? "dbo" : info.UnQuote(schema)) + "." +
                                   info.Quote(info.UnQuote(name));
      }
    }
  }
  (owner != nullptr ? static_cast<TTDSCommand*>(owner) : this)->BindParamCallbacks(c);
}

// ---------------------------------------------------------------------------
// Choosing the request.

bool TTDS7Command::NeedsDescribe() {
  // An Azure connection counts as able to describe whatever protocol version it reports.
  // DescribeParamsAtServer makes the same choice, and the two tests must stay alike, or the
  // decision here would rest on a describe that is not the one run.
  const bool serverDescribes = GetTDSVersion() > kTDS74Above || [this] {
    auto* ms = dynamic_cast<TMSSQLConnection*>(Connection);
    return ms != nullptr && ms->IsSqlAzure();
  }();
  for (int32_t i = 0; i < Params->Count(); ++i) {
    TParamDesc* p = Params->GetItem(i);
    if (p->GetDataType() != dtUnknown) continue;
    auto* tds7 = dynamic_cast<TTDS7ParamDesc*>(p);
    if (tds7 != nullptr && tds7->HasDescribedType) continue;
    // The server's own describe knows the column types; the older one is a
    // guess that only helps when the value gives no type.
    if (serverDescribes || DataTypeOfValue(p->GetValue()) == dtUnknown) return true;
  }
  return false;
}

// Picks one request form, and the order of the tests decides: procedure parameters, a procedure by
// name, call text with parameters, a prepared statement, a server cursor, and last a plain
// statement. Call text without parameters is not parsed and falls through to the cursor or
// statement branches.
void TTDS7Command::SendRequest() {
  TTDS7CommandContext& c = *Context;
  if (ProcParamsRequest) {
    c.ExecuteProcParamsRPC(ProcParamsSchema, ProcParamsName, ProcParamsGroup);
    return;
  }
  // RunDescribeProc takes this branch for its nested command. It returns before NeedsDescribe is
  // reached, so a describe cannot start another describe.
  if (GetCommandFlag31() && !StoredProcName.empty()) {
    c.ExecuteProc(StoredProcName);
    return;
  }
  if (Params->Count() > 0 && IsProcCall) {
    std::string procName;
    bool plain = false;
    // The direction is remembered because it must be put back when the parse fails; the text then
    // runs as a statement with the parameter as the caller declared it.
    const TParamDirection first = c.ParamRefs.empty() ? pdUnknown : c.ParamRefs[0].Direction;
    try {
      ParseProcCall(FinalSQL, procName, plain);
    } catch (const EAssertionFailed&) {
      throw;
    } catch (const Exception&) {
      // Not a call the parser can take apart ("SET NOCOUNT ON; EXEC p"):
      // the text runs as a statement, its markers unchanged.
      plain = false;
      if (!c.ParamRefs.empty()) c.ParamRefs[0].Direction = first;
    }
    // The failed parse and both successful outcomes meet here, so untyped parameters are settled
    // for the RPC and for the statement alike.
    DeclareUntypedAsText();
    if (plain) {
      if (procName.empty()) throw Exception(SSpNameIsEmpty);
      // RPC by name; the result marker is the return status, not an
      // argument.
      c.ResultParamInRequest = false;
      c.ExecuteProc(procName);
      return;
    }
    // A result marker of a batch ("EXEC @r = p ...") is an ordinary output
    // parameter of it.
    c.ResultParamInRequest = true;
    c.ExecuteSQL(DescribeOnly);
    return;
  }
  if (Prepared && !IsProcCall) {
    c.ExecutePrepared(TDS_SP_EXECUTE, PreparedHandle);
    return;
  }
  // A cursor left from an earlier execution is closed before a new request, as the command keeps
  // only one handle. The close runs through the same context, so the statement text is set again
  // after it.
  if (CursorIsOpen) CursorClose();
  c.SQLText = FinalSQL;
  // CursorOption sends the handle that CursorOpen stores, so the two calls cannot change places.
  if (CursorType != ctDefaultResultSet) {
    CursorOpen();
    CursorOption(3, 0);
    return;
  }
  if (NeedsDescribe()) {
    try {
      DescribeParams(false);
    } catch (const Exception&) {
      // The describe only helps; the values give the types.
    }
    // The describe writes its findings to Params, while the request is written from the references
    // in the context, so these are rebuilt here. This also happens after a failed describe, which
    // may have changed the context on the way.
    PrepareContext();
  }
  DeclareUntypedAsText();
  c.ExecuteSQL(DescribeOnly);
}

// Changes only the references in the context, not the parameters, so a later PrepareContext undoes
// it. It therefore has to run after the last PrepareContext and before the request is written.
// Omitted parameters keep their type, as they are not sent.
void TTDS7Command::DeclareUntypedAsText() {
  // sp_executesql declares every parameter; one that neither a type, a
  // describe nor a value typed would be declared with no type at all. A
  // NULL NVARCHAR converts to whatever the statement needs.
  for (TTDSParamRef& ref : Context->ParamRefs)
    if (ref.TdsType == NULLTYPE && !ref.Omitted) {
      ref.TdsType = NVARCHARTYPE;
      ref.UserType = 0;
    }
}

void TTDS7Command::ResetReadState() {
  if (CursorIsOpen) CursorClose();
  Context->ResetReadState();
}

// ---------------------------------------------------------------------------
// Describe requests.

std::vector<TTDS7Command::TDescribeRow> TTDS7Command::RunDescribeProc(const std::string& ProcName,
                                                                      const std::vector<TDescribeArg>& Args) {
  // The nested command has its own context, so the rows of the describe procedure do not overwrite
  // the field list and references of this one.
  auto cmd = std::make_unique<TTDS7Command>();
  cmd->SetConnection(Connection);
  // This flag together with StoredProcName makes SendRequest call the procedure by name at once,
  // with the arguments below as its parameters.
  cmd->SetProp(prCommandFlag31, Variant(true));
  cmd->StoredProcName = ProcName;
  cmd->RecordSetCommand = true;
  for (const TDescribeArg& a : Args) {
    TParamDesc* p = cmd->AddParam();
    p->SetName(a.Name);
    p->SetParamType(pdInput);
    p->SetDataType(a.DataType);
    p->SetValue(a.Value);
    if (a.Value.IsNull()) p->SetNull(true);
  }
  return ReadDescribeRows(*cmd);
}

// Executes the command and copies the whole result into memory as pairs of column name and value.
// The response is read to its end on success and, as far as possible, on failure, so that the
// shared connection is free for the next request when this returns.
std::vector<TTDS7Command::TDescribeRow> TTDS7Command::ReadDescribeRows(TTDS7Command& Cmd) {
  TTDS7Command* cmd = &Cmd;
  std::vector<TDescribeRow> rows;
  cmd->Execute();
  TTDS7CommandContext& ctx = cmd->GetContext();
  try {
    if (!ctx.FieldInfos.empty()) {
      // The cells are reused for each row, so DescribeCell has to turn them into values of their
      // own before the next ReadRow.
      TTDSCellValues cells(ctx.FieldInfos.size());
      while (ctx.ReadRow(cells, false)) {
        TDescribeRow row;
        for (size_t i = 0; i < cells.size(); ++i)
          row.emplace_back(ctx.FieldInfos[i].Name, DescribeCell(ctx, ctx.FieldInfos[i], cells[i]));
        rows.push_back(std::move(row));
      }
      ctx.ReleaseRow();
    }
    ctx.SkipAllTokens();
  } catch (...) {
    // The rest of the response is read even after an error. A second failure here is swallowed, so
    // the final throw still passes on the first one.
    try {
      ctx.SkipAllTokens();
    } catch (...) {
    }
    cmd->SetCursorState(csInactive);
    throw;
  }
  cmd->SetCursorState(csInactive);
  return rows;
}

// Fills the context's field list without running the statement, by asking the server and
// translating each row into a field info. For versions up to kTDS74Above it does nothing.
void TTDS7Command::DescribeFirstResultSet() {
  if (GetTDSVersion() <= kTDS74Above) return;
  PrepareContext();
  // The markers become parameter names taken from the references, which is why PrepareContext has
  // to come first.
  const std::string statement = TDSReplaceParamMarkers(FinalSQL, Context->ParamRefs, GetParserClass());
  const std::vector<TDescribeRow> rows =
      RunDescribeProc("sys.sp_describe_first_result_set", {{"tsql", dtWideString, Variant(statement)},
                                                            {"params", dtWideString, Variant::Null()},
                                                            {"browse_information_mode", dtInt32, Variant(1)}});
  // The fields are gathered in a local list and moved into the context at the end, so an
  // unsupported type in a later row does not leave a half-filled list behind.
  TTDSFieldInfos infos;
  for (size_t i = 0; i < rows.size(); ++i) {
    const TDescribeRow& row = rows[i];
    TTDSFieldInfo f;
    f.Index = static_cast<uint16_t>(i);
    f.Ordinal = static_cast<uint16_t>(RowInt(row, "column_ordinal"));
    f.TdsFieldType = static_cast<uint8_t>(RowInt(row, "tds_type_id"));
    const TTdsTypeDatails& d = RequireDetails(f.TdsFieldType);
    f.TypeDetails = &d;
    f.Name = RowText(row, "name");
    f.BaseColumnName = f.Name;
    f.TableName = RowText(row, "source_table");
    f.UserType = static_cast<uint32_t>(RowInt(row, "user_type_id"));
    const int32_t length = static_cast<int32_t>(RowInt(row, "tds_length"));
    f.Size = static_cast<uint32_t>(length);
    f.Precision = 0;
    f.Scale = 0;
    f.Flags = 0;
    // The flags collect the yes/no columns in one word: a nullable identity column ends with
    // 0x2000 | 0x0001 = 0x2001. IsHidden below is read back from the same word, so the two cannot
    // disagree.
    if (RowBool(row, "is_hidden")) f.Flags |= 0x1000;
    if (RowBool(row, "is_identity_column")) f.Flags |= 0x2000;
    if (RowBool(row, "is_nullable")) f.Flags |= 0x0001;
    if (RowBool(row, "is_updateable")) f.Flags |= 0x000C;
    if (RowBool(row, "is_computed_column")) f.Flags |= 0x0020;
    f.IsHidden = (f.Flags & 0x1000) != 0;

    if (d.LengthClass == LENGTH_TYPE_BYTE && d.IsSizedByLength) {
      // The original type is kept because the field's type is replaced by the fixed one for its
      // length, and the precision and scale below still depend on which variable-length type it
      // came from.
      const uint8_t sized = f.TdsFieldType;
      const uint8_t fixed = FixedTdsTypeOfLength(sized, length);
      if (fixed == 0) throw Exception(Format(SUnacceptableLength, length));
      f.TdsFieldType = fixed;
      f.TypeDetails = &RequireDetails(fixed);
      if (sized == FLTNTYPE) f.Precision = static_cast<uint16_t>(f.TypeDetails->Precision);
      // The precision is the digit count of the largest value: 214748.3647 has 10 digits in the
      // 4-byte form, and 922337203685477.5807 has 19 in the 8-byte one.
      if (sized == MONEYNTYPE) f.Precision = length == 4 ? 10 : 19;
      if (sized == FLTNTYPE || sized == MONEYNTYPE) f.Scale = static_cast<uint16_t>(f.TypeDetails->Scale);
    } else if (d.LengthClass == LENGTH_TYPE_BYTE) {
      switch (f.TdsFieldType) {
        case GUIDTYPE:
          f.Size = 16;
          break;
        case VARBINARYTYPE:
        case VARCHARTYPE:
        case DECIMALNTYPE:
        case NUMERICNTYPE:
          break;
        case TIMENTYPE:
        case DATETIME2NTYPE:
        case DATETIMEOFFSETNTYPE:
          // For these types the reported length is taken as the scale, so the size has to come
          // from the type table instead.
          f.Scale = static_cast<uint16_t>(length);
          f.Size = static_cast<uint32_t>(d.MaxSize);
          break;
        case DATENTYPE:
          f.Size = static_cast<uint32_t>(d.MaxSize);
          break;
        default:
          throw Exception(Format(STypeNotDefinedYet, static_cast<int>(f.TdsFieldType)));
      }
    } else if (d.IsUDT) {
      f.UDTInfo.DatabaseName = RowText(row, "user_type_database");
      f.UDTInfo.SchemaName = RowText(row, "user_type_schema");
      f.UDTInfo.TypeName = RowText(row, "user_type_name");
      f.UDTInfo.AssemblyQualifiedName = RowText(row, "assembly_qualified_type_name");
    } else if (d.IsXML) {
      f.XMLInfo.DatabaseName = RowText(row, "xml_collection_database");
      f.XMLInfo.OwningSchema = RowText(row, "xml_collection_schema");
      f.XMLInfo.SchemaCollection = RowText(row, "xml_collection_name");
    }
    // The details are read again from the field, as the branch for sized types may have replaced
    // them; d still describes the type the server reported.
    const TTdsTypeDatails& fd = *f.TypeDetails;
    if (fd.HasCollation) {
      // The low 16 bits become the locale part, and four bits above them join the fixed 0xD0. An
      // id of 0x00010409 gives LCIDLow 0x0409 and FlagsWord 0xD1.
      const uint32_t id = static_cast<uint32_t>(RowInt(row, "tds_collation_id"));
      f.Collation.LCIDLow = static_cast<uint16_t>(id & 0xFFFF);
      f.Collation.FlagsWord = static_cast<uint16_t>(((id >> 16) & 0x0F) | 0xD0);
      f.Collation.SortId = 0;
    } else if (fd.HasPrecisionScale) {
      f.Precision = static_cast<uint16_t>(RowInt(row, "precision"));
      f.Scale = static_cast<uint16_t>(RowInt(row, "scale"));
    }
    infos.push_back(std::move(f));
  }
  Context->FieldInfos = std::move(infos);
}

// Describes the result by preparing the statement, executing the handle with FMTONLY on and dummy
// values, and then releasing the handle. Only the field list is meant to remain: FinalSQL is put
// back and PreparedHandle returns to -1 after a successful release.
void TTDS7Command::DescribeByFmtOnly() {
  // The test looks at the bare text, so a '?' or '@' inside a string literal counts as a marker
  // too. Such a text with no known parameters is not described at all.
  const bool hasMarkers = FinalSQL.find('?') != std::string::npos || FinalSQL.find('@') != std::string::npos;
  if (hasMarkers && ParamsInfo->Count() == 0) return;
  PreparedHandle = -1;
  PrepareContext();
  Context->ResultParamInRequest = true;
  Context->ExecutePrepared(TDS_SP_PREPARE, PreparedHandle);
  // PrepareContext takes the statement from FinalSQL, so the describe text has to stand there for
  // a while. Each way out of the code below puts this copy back.
  const std::string kept = FinalSQL;
  std::string text = "set fmtonly on exec sp_execute " + std::to_string(PreparedHandle);
  for (int32_t i = 0; i < ParamsInfo->Count(); ++i) {
    TParamDesc* p = ParamsInfo->GetItem(i)->ParamRef;
    // With handle 5 and parameters of data types 10 and 21 the text becomes "set fmtonly on exec
    // sp_execute 5,1,'01-01-1991' set fmtonly off". The values follow the markers in order, and a
    // marker without a parameter adds nothing.
    if (p != nullptr) text += "," + GetDummyParamValue(p->GetDataType());
  }
  text += " set fmtonly off";
  // The statement is released after the describe: nothing else releases the
  // handle of a procedure-call text.
  auto release = [this] {
    if (PreparedHandle == -1) return;
    Context->ParamRefs.clear();  // the release carries only the handle
    // The request works on a copy, and the member is reset only after the call returns, so a
    // release that throws leaves the handle recorded.
    int32_t handle = PreparedHandle;
    Context->ExecutePrepared(TDS_SP_UNPREPARE, handle);
    PreparedHandle = -1;
  };
  try {
    FinalSQL = text;
    PrepareContext();
    Context->ParamRefs.clear();  // the text carries the dummy values
    Context->ExecuteSQL(DescribeOnly);
  } catch (...) {
    FinalSQL = kept;
    try {
      // What is left of the failed response is read first, because the release needs the
      // connection for a request of its own. If either step fails too, the first error is still
      // the one reported.
      Context->SkipAllTokens();
      release();
    } catch (...) {
    }
    FinalSQL = kept;
    throw;
  }
  // The column list of the describe outlives the release request.
  TTDSFieldInfos fields = Context->FieldInfos;
  try {
    Context->SkipAllTokens();
    release();
  } catch (...) {
    FinalSQL = kept;
    throw;
  }
  FinalSQL = kept;
  Context->FieldInfos = std::move(fields);
}

void TTDS7Command::DescribeParams(bool Recreate) {
  if (Params->Count() == 0) return;
  // The list CreateProcCall described for its own call text is the
  // procedure's: a describe of the call text would replace it.
  if (!ProcCallText.empty() && SQL == ProcCallText) return;
  DescribeParamsAtServer(Recreate);
}

// Finds types for the parameters in one of two ways: newer servers analyse the statement
// themselves, and for older ones a query on the columns with the same names as the parameters
// stands in. With Recreate false, parameters that already have a type keep it.
void TTDS7Command::DescribeParamsAtServer(bool Recreate) {
  auto* ms = dynamic_cast<TMSSQLConnection*>(Connection);
  const bool serverDescribes = GetTDSVersion() > kTDS74Above || (ms != nullptr && ms->IsSqlAzure());
  if (serverDescribes) {
    PrepareContext();
    const std::string statement = TDSReplaceParamMarkers(FinalSQL, Context->ParamRefs, GetParserClass());
    const std::vector<TDescribeRow> rows =
        RunDescribeProc("sys.sp_describe_undeclared_parameters", {{"tsql", dtWideString, Variant(statement)}});
    // ReadUndeclaredParams.
    if (Recreate) Params->Clear();
    TTDS7Connector* connector = ms != nullptr ? ms->GetTDSConnector() : nullptr;
    const bool above8 = connector == nullptr || connector->ServerMajorAbove8();
    for (size_t i = 0; i < rows.size(); ++i) {
      const TDescribeRow& row = rows[i];
      const uint8_t tds = static_cast<uint8_t>(RowInt(row, "suggested_tds_type_id"));
      const TDataType dt = TDSTypeToDataType(tds);
      const int32_t scale = static_cast<int32_t>(RowInt(row, "suggested_scale"));
      const int32_t length = static_cast<int32_t>(RowInt(row, "suggested_tds_length"));
      // Output is tested first, so a parameter suggested as both becomes pdInputOutput. With
      // neither suggested it stays pdUnknown, which PrepareContext sends as an input.
      const TParamDirection dir = RowBool(row, "suggested_is_output")  ? pdInputOutput
                                  : RowBool(row, "suggested_is_input") ? pdInput
                                                                       : pdUnknown;
      TParamDesc* param;
      if (Recreate) {
        param = AddParam();
        std::string name = RowText(row, "name");
        if (!name.empty() && name[0] == '@') name.erase(0, 1);
        param->SetName(name);
      } else {
        // Without Recreate, rows and parameters are matched by position alone. More rows than
        // parameters is an error; with fewer rows the remaining parameters are left untouched.
        if (static_cast<int32_t>(i) >= Params->Count())
          throw Exception(Format(SParamsFieldsCount, Params->Count(), static_cast<int>(i)));
        param = Params->GetItem(static_cast<int32_t>(i));
        if (param->GetDataType() != dtUnknown) continue;
      }
      auto* tds7 = dynamic_cast<TTDS7ParamDesc*>(param);
      param->SetParamType(dir);
      param->SetDataType(dt);
      param->SetScale(scale);
      if (tds7 != nullptr) {
        tds7->DescribedDataType = dt;
        tds7->HasDescribedType = true;
        // Both date-time types share this type byte and differ in length: 4 bytes is
        // SMALLDATETIME. PrepareContext later copies this user type into the reference.
        tds7->DescribedUserType = tds == DATETIMNTYPE && length == 4 ? TDS_UT_SMALLDATETIME : 0;
        if (dt == dtMSTable) tds7->TableTypeName = RowText(row, "suggested_system_type_name");
      }
      const bool isLob = dt == dtBlob || dt == dtMemo || dt == dtWideMemo;
      // On a server that is not above version 8, a large object suggested as an output is turned
      // back into an input, and its size is left alone. Without a connector the server is taken to
      // be above 8.
      if (isLob && dir != pdInput && dir != pdUnknown && !above8) {
        param->SetParamType(pdInput);
      } else if (tds == DECIMALNTYPE || tds == NUMERICNTYPE) {
        // The byte length of a decimal is not its precision.
        param->SetSize(static_cast<int32_t>(RowInt(row, "suggested_precision")));
      } else {
        param->SetSize(length);
      }
    }
    // The old parameter objects left the list with Clear, so the marker positions must not go on
    // pointing at them. Until they are bound again, PrepareContext falls back to matching by list
    // index.
    if (Recreate)
      for (int32_t i = 0; i < ParamsInfo->Count(); ++i) ParamsInfo->GetItem(i)->ParamRef = nullptr;
    return;
  }

  // Older servers: the types of the columns named like the parameters.
  const std::string table = FindDMLTableName(FinalSQL);
  if (table.empty()) return;  // nothing to ask; the values give the types
  // All parameters are asked for, the typed ones included, so that field i always belongs to
  // parameter i in the loop at the end.
  std::string names;
  for (int32_t i = 0; i < Params->Count(); ++i) {
    if (i > 0) names += ",";
    names += GetSQLInfo().QuoteIfNeed(Params->GetItem(i)->GetName());
  }
  // Parameters id and name on dbo.T give "SET FMTONLY ON SELECT id,name FROM dbo.T WHERE 1=2 SET
  // FMTONLY OFF", if the names need no quoting. A parameter that is not named like a column makes
  // the server report an error, which SendRequest ignores.
  const std::string text = "SET FMTONLY ON SELECT " + names + " FROM " + table + " WHERE 1=2 SET FMTONLY OFF";
  auto cmd = std::make_unique<TTDS7Command>();
  cmd->SetConnection(Connection);
  cmd->SetSQL(text);
  cmd->RecordSetCommand = true;
  cmd->Execute();
  TTDS7CommandContext& ctx = cmd->GetContext();
  // A copy, since the command that owns the original goes on reading its response and is then
  // released.
  const TTDSFieldInfos fields = ctx.FieldInfos;
  try {
    ctx.SkipAllTokens();
  } catch (...) {
    cmd->SetCursorState(csInactive);
    throw;
  }
  cmd->SetCursorState(csInactive);
  if (static_cast<int32_t>(fields.size()) < Params->Count())
    throw Exception(Format(SParamsFieldsCount, Params->Count(), static_cast<int>(fields.size())));
  for (int32_t i = 0; i < Params->Count(); ++i) {
    TParamDesc* p = Params->GetItem(i);
    if (p->GetDataType() != dtUnknown) continue;
    const TTDSFieldInfo& f = fields[static_cast<size_t>(i)];
    const TDataType dt = TDSTypeToDataType(f.TdsFieldType);
    // A precision, where there is one, serves as the size; otherwise the byte length does, except
    // for the types listed as sizeless, which keep 0. Wide strings are then halved from bytes to
    // characters: 100 bytes give a size of 50.
    int32_t size = f.Precision;
    const bool sizeless = (dt >= 7 && dt <= 14) || dt == 26 || (dt >= 31 && dt <= 33) || dt == 41;
    if (size == 0 && !sizeless) size = static_cast<int32_t>(f.Size);
    if (dt == dtWideString || dt == dtExtWideString) size /= 2;
    int32_t scale = f.Scale;
    if (f.TdsFieldType == DATETIMETYPE || f.TdsFieldType == DATETIMNTYPE) scale = 3;
    p->SetDataType(dt);
    p->SetSize(size);
    p->SetScale(scale);
  }
}

}  // namespace tavrin

// ---------------------------------------------------------------------------
// Server cursors.

namespace tavrin {

namespace {

constexpr const char* SUnknownCursorType = "Unknown cursor type %.2X";
constexpr int32_t kScrollParameterized = 0x1000;
constexpr int32_t kFetchInfo = 0x100;

const char* CursorStatusText(int32_t Status) {
  switch (Status) {
    case 0: return "Procedure executed successfully.";
    case 1: return "Procedure failed.";
    case 2:
      return "A fetch in a negative direction caused the cursor position to be set to the beginning of the result "
             "set, when the fetch would have logically been before the results.";
    case 16: return "A fast-forward cursor was automatically closed.";
    default: return "Unknown";
  }
}

// Only status 1 is an error here. The others, such as 2 for a fetch before the first row or 16 for
// an automatically closed cursor, go back to the caller as ordinary results.
void CheckCursorStatus(const char* ProcName, int32_t Status) {
  if (Status == 1) throw Exception(std::string(ProcName) + " exception " + CursorStatusText(Status));
}

int32_t OutputInt(const Variant& V) { return V.IsNull() || V.IsEmpty() ? 0 : V.AsInteger(); }

}  // namespace

// The low bits of the scroll option carry the cursor type: 0x88008 has bit 0x8, 0x18001 has 0x1
// and 0x38002 has 0x2. CursorTypeOfScroll reads the same bits back, so the two functions have to
// agree.
TTDS7Command::TCursorOptions TTDS7Command::CursorOptionsOf(TMSCursorType Type) noexcept {
  switch (Type) {
    case ctStatic: return {0x88008, 0x18001};
    case ctKeyset: return {0x18001, 0x4C004};
    case ctDynamic:
    case ctBaseTable: return {0x38002, 0x48004};
    default: return {0, 0};
  }
}

// Translates the scroll option the server returned into a cursor type, with the keyset bit tested
// first. The mapping is not a full inverse of CursorOptionsOf: a ctBaseTable cursor comes back as
// ctDynamic, because both use the same options.
TMSCursorType TTDS7Command::CursorTypeOfScroll(int32_t Scroll) {
  if ((Scroll & 0x1) != 0) return ctKeyset;
  if ((Scroll & 0x2) != 0) return ctDynamic;
  if ((Scroll & 0x8) != 0) return ctStatic;
  throw Exception(Format(SUnknownCursorType, Scroll));
}

// Shared path of the cursor calls. The arguments are put temporarily in front of the statement's
// parameters, the context is filled from the combined list, the request is sent, and the arguments
// are taken out again. A negative ExtraParams sends the statement's parameters with a declaration;
// 0 or more sends just that many of them as values.
int32_t TTDS7Command::RunCursorRPC(int32_t ProcID, uint16_t OptionFlags, int32_t SplitIndex,
                                   const std::vector<TCursorArg>& Args, std::vector<Variant>* Outputs, bool KeepRows,
                                   int32_t ExtraParams) {
  TTDSProtocol* protocol = Context->Protocol != nullptr ? Context->Protocol : GetProtocol();
  if (protocol == nullptr) throw Exception(SConnectionIsBusy);
  // The lock is held until the parameters are restored, so requests of other threads that take it
  // cannot come between this call and the reading of its response.
  std::lock_guard<TCriticalSection> lock(protocol->GetConnectionLock());
  if (Context->Protocol == nullptr) Context->SetProtocol(protocol);
  const int32_t front = static_cast<int32_t>(Args.size());
  for (int32_t i = 0; i < front; ++i) {
    const TCursorArg& a = Args[static_cast<size_t>(i)];
    InsertCursorParam(i, a.Name, a.Direction, a.DataType, a.Value);
  }
  // The arguments are already inserted at this point, so a count above front means the statement
  // has parameters of its own.
  const bool declare = ExtraParams < 0 && Params->Count() > front;
  auto restore = [&] {
    RemoveCursorParams(0, front);
    CursorFrontParams = 0;
    CursorParamCount = -1;
  };
  int32_t status = 0;
  try {
    CursorFrontParams = front;
    // With ExtraParams 0 the count equals front, and the statement's own parameters stay out of
    // the request, as for a close or a plain fetch.
    CursorParamCount = ExtraParams < 0 ? -1 : front + ExtraParams;
    PrepareContext();
    TTDS7CommandContext& c = *Context;
    c.ResultParamInRequest = false;
    if (declare) {
      // The statement travels with its markers named as its declaration
      // names them (the statement is the third cursor argument).
      TTDSParamRefs tail(c.ParamRefs.begin() + front, c.ParamRefs.end());
      const std::string statement = TDSReplaceParamMarkers(FinalSQL, tail, GetParserClass());
      // The names that the marker replacement settled on are copied back from the local
      // references, so the declaration uses the same names as the statement text.
      for (size_t i = 0; i < tail.size(); ++i) c.ParamRefs[front + i].Name = tail[i].Name;
      // Index 2 relies on the argument order of CursorOpen, the one caller that passes a negative
      // ExtraParams. Moving its Statement argument would put the text into another parameter.
      Params->GetItem(2)->SetValue(Variant(statement));
      DeclareUntypedAsText();
    }
    TTDS7RequestWriter writer(c);
    writer.ParserClass = c.ParserClass;
    status = writer.ExecuteCursorRPC(ProcID, OptionFlags, SplitIndex, declare ? front : -1);
    // A fetch with a row waiting leaves the response unread, because the caller still has to read
    // the rows, and returns the status known so far. Otherwise the response is read to its end,
    // and only then is the final return status taken.
    if (!(KeepRows && c.RowCurrent && c.TokenPending)) {
      c.SkipAllTokens();
      status = c.ReturnStatus;
    }
    if (Outputs != nullptr) {
      // The values must be collected before restore, which removes the very parameters that hold
      // them.
      Outputs->clear();
      for (int32_t i = 0; i < front; ++i) Outputs->push_back(Params->GetItem(i)->GetValue());
    }
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return status;
}

// Opens the cursor and takes over what the server granted. Scroll and concurrency options go out
// as requests and come back as outputs, so the cursor type can differ from the one asked for.
void TTDS7Command::CursorOpen() {
  TCursorOptions o = CursorOptionsOf(CursorType);
  // A statement with parameters is opened as a parameterised one: its
  // definition and values follow the cursor arguments.
  if (Params->Count() > 0) o.Scroll |= kScrollParameterized;
  std::vector<Variant> out;
  const int32_t status = RunCursorRPC(TDS_SP_CURSOROPEN, 0, 0,
                                      {{"RETURN_VALUE", pdResult, dtInt32, Variant()},
                                       {"CursorHandle", pdOutput, dtInt32, Variant()},
                                       {"Statement", pdInput, dtWideString, Variant(FinalSQL)},
                                       {"scrollopt", pdOutput, dtInt32, Variant(o.Scroll)},
                                       {"ccopt", pdOutput, dtInt32, Variant(o.Concurrency)},
                                       {"rowcount", pdOutput, dtInt32, Variant()}},
                                      &out, false, -1);
  // Without a zero status the outputs are not used, so no handle is stored and the cursor is not
  // marked open.
  if (status != 0) return;
  // The indexes follow the argument list above: 1 is the handle, 3 the scroll option and 5 the row
  // count.
  CursorType = CursorTypeOfScroll(OutputInt(out[3]));
  CursorHandle = OutputInt(out[1]);
  CursorIsOpen = true;
  CursorRowCount = OutputInt(out[5]);
  Context->RowsAffected = CursorRowCount;
}

void TTDS7Command::CursorOption(int32_t Code, int32_t Value) {
  RunCursorRPC(TDS_SP_CURSOROPTION, 0, 0,
               {{"RETURN_VALUE", pdResult, dtInt32, Variant()},
                {"CursorHandle", pdInput, dtInt32, Variant(CursorHandle)},
                {"Code", pdInput, dtInt32, Variant(Code)},
                {"Value", pdInput, dtInt32, Variant(Value)}},
               nullptr, false, 0);
}

void TTDS7Command::CursorClose() {
  // Marked closed first: a close that fails leaves no cursor to close again.
  CursorIsOpen = false;
  // The description of the cursor's rows outlives its close.
  const TTDSFieldInfos fields = Context->FieldInfos;
  RunCursorRPC(TDS_SP_CURSORCLOSE, 0, 0,
               {{"RETURN_VALUE", pdResult, dtInt32, Variant()},
                {"CursorHandle", pdInput, dtInt32, Variant(CursorHandle)}},
               nullptr, false, 0);
  Context->FieldInfos = fields;
}

// Fetches through the open cursor and leaves the rows in the context for the caller to read.
// RowNum and NRows are changed only when the fetch type has the information bit, as in 0x100, and
// the status is 0; otherwise they are plain inputs.
int32_t TTDS7Command::CursorFetch(int32_t FetchType, int32_t& RowNum, int32_t& NRows) {
  const bool info = (FetchType & kFetchInfo) != 0;
  const TParamDirection dir = info ? pdInputOutput : pdInput;
  std::vector<Variant> out;
  const int32_t status = RunCursorRPC(TDS_SP_CURSORFETCH, 2, 0,
                                      {{"RETURN_VALUE", pdResult, dtInt32, Variant()},
                                       {"CursorHandle", pdInput, dtInt32, Variant(CursorHandle)},
                                       {"FetchType", pdInput, dtInt32, Variant(FetchType)},
                                       {"RowNum", dir, dtInt32, Variant(RowNum)},
                                       {"NRows", dir, dtInt32, Variant(NRows)}},
                                      &out, true, 0);
  if (status == 0 && info) {
    RowNum = OutputInt(out[3]);
    NRows = OutputInt(out[4]);
  }
  CheckCursorStatus("sp_cursorfetch", status);
  return status;
}

// Common part of insert and update. The first ValueCount parameters of the command follow the five
// arguments as column values, so they must stand at the head of the list. The split index 5 equals
// the number of arguments here and has to change with it.
void TTDS7Command::CursorChange(int32_t OpType, int32_t RowNum, const std::string& TableName, int32_t ValueCount) {
  RunCursorRPC(TDS_SP_CURSOR, 2, 5,
               {{"RETURN_VALUE", pdResult, dtInt32, Variant()},
                {"CursorHandle", pdInput, dtInt32, Variant(CursorHandle)},
                {"optype", pdInput, dtInt32, Variant(OpType)},
                {"rownum", pdInput, dtInt32, Variant(RowNum)},
                {"tablename", pdInput, dtWideString, Variant(TableName)}},
               nullptr, false, ValueCount);
}

void TTDS7Command::CursorInsert(const std::string& TableName, int32_t ValueCount) {
  CursorChange(4, 0, TableName, ValueCount);
}

void TTDS7Command::CursorUpdate(const std::string& TableName, int32_t ValueCount) {
  CursorChange(33, 1, TableName, ValueCount);
}

void TTDS7Command::CursorDelete() {
  const int32_t status = RunCursorRPC(TDS_SP_CURSOR, 2, 0,
                                      {{"RETURN_VALUE", pdResult, dtInt32, Variant()},
                                       {"CursorHandle", pdInput, dtInt32, Variant(CursorHandle)},
                                       {"optype", pdInput, dtInt32, Variant(int32_t{34})},
                                       {"RowNum", pdInput, dtInt32, Variant(int32_t{1})}},
                                      nullptr, false, 0);
  CheckCursorStatus("sp_cursor", status);
}

void TTDS7Command::CursorRefresh() {
  // The server re-reads the row; its copy is not needed here.
  RunCursorRPC(TDS_SP_CURSOR, 2, 4,
               {{"RETURN_VALUE", pdResult, dtInt32, Variant()},
                {"CursorHandle", pdInput, dtInt32, Variant(CursorHandle)},
                {"optype", pdInput, dtInt32, Variant(int32_t{40})},
                {"rownum", pdInput, dtInt32, Variant(int32_t{1})}},
               nullptr, false, 0);
}

}  // namespace tavrin

// ---------------------------------------------------------------------------
// Table-valued parameters.

namespace tavrin {

// Writes a table value in the order type name, column descriptions, rows, end mark. PrepareContext
// binds it as a callback, and Idx is an index into this command's own Params.
void TTDS7Command::WriteTableParam(int32_t Idx, TTDSWriteMemoryStream& Ws) {
  TParamDesc* param = Idx >= 0 && Idx < Params->Count() ? Params->GetItem(Idx) : nullptr;
  auto* table = param != nullptr ? dynamic_cast<TMSSQLTableObject*>(param->GetObject()) : nullptr;
  if (table == nullptr || table->RecordSet() == nullptr)
    throw EAssertionFailed("Assertion failure (Tds7Classes): the parameter holds no table object");
  TTDSTableTypeRecordSet& rs = *table->RecordSet();
  // This comes before the fields and rows are used below, since the record set here is read on its
  // own and not through a query.
  rs.PrepareStandAlone();

  std::string catalog, schema, name;
  TMSSQLInfo(nullptr).SplitName(table->TableTypeName, catalog, schema, name);
  TTDS7ParamWriter writer(*Context);
  auto bvarchar = [&Ws](const std::string& Text) {
    const WideString w = Encoding::UTF8().GetWideString(TBytes(Text.begin(), Text.end()));
    // The length travels in a single byte and counts UTF-16 units, not bytes, so 255 is the limit.
    // A longer part is refused, as the cast would cut the number and the reader would lose its
    // place.
    if (w.size() > 255) throw EAssertionFailed("Assertion failure (Tds7Classes): a table type name part is too long");
    Ws.WriteByte(static_cast<uint8_t>(w.size()));
    Ws.WriteWideChars(w);
  };
  Ws.WriteByte(0);  // the database part is always empty
  bvarchar(schema);
  bvarchar(name);

  const uint32_t version = GetTDSVersion();
  // Keeps what was announced for a column until its values are written. The row loop must use
  // these same types, because the server decodes each value by the column description.
  struct TColumn {
    TFieldDesc* Field;
    uint8_t TdsType;
    uint32_t UserType;
    int32_t Precision;
    int32_t Scale;
    bool IsPLP;
  };
  std::vector<TColumn> columns;
  const int32_t n = rs.Fields().Count();
  Ws.WriteWord(static_cast<uint16_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    auto* f = static_cast<TFieldDesc*>(rs.Fields().Items(i));
    const TDataType dt = f->DataType();
    TTDS7TypeMapping m = TDS7TypeForDataType(dt, version);
    // Large objects take the oldest mapping whatever the version: dtBlob becomes IMAGETYPE, not
    // BIGVARBINTYPE.
    if (dt == dtBlob || dt == dtMemo || dt == dtWideMemo) m = TDS7TypeForDataType(dt, 0);
    if (m.TdsType == 0) throw Exception(Format(SUnknownDataType, static_cast<int>(dt)));
    const TTdsTypeDatails& d = RequireDetails(m.TdsType);
    const uint16_t flags = f->Required ? 0x0004 : 0x8005;
    TTDSCollation collation;
    const uint8_t collationBytes[5] = {0x09, 0x04, 0x00, 0x01, 0x68};
    collation = TTDSCollation::FromBytes(collationBytes);
    const bool isDecimal = m.TdsType == DECIMALNTYPE || m.TdsType == NUMERICNTYPE;
    // For decimal columns the field's Length holds the precision; other types have none.
    const int32_t precision = isDecimal ? f->Length : 0;
    const int32_t scale = f->Scale;
    // Seventeen bytes is the longest decimal: one for the sign and sixteen for the digits. Other
    // sizes are capped before the cast, since 8000 would otherwise be cut to 64 instead of
    // becoming 255.
    const uint8_t lengthByte = isDecimal ? 17 : static_cast<uint8_t>(std::min<int32_t>(f->Size, 255));
    auto* ms = dynamic_cast<TMSFieldDesc*>(f);
    writer.WriteTVPColumnMetaData(ms != nullptr && ms->IsTimestamp, flags, dt, m.TdsType, d, collation, std::string(),
                                  static_cast<uint16_t>(f->Length), static_cast<uint16_t>(scale), lengthByte);
    columns.push_back({f, m.TdsType, m.UserType, precision, scale, f->Length == 0});
  }
  Ws.WriteByte(0);  // no optional metadata

  // The rows, from the first; the caller's position comes back afterwards.
  void* rec = nullptr;
  rs.AllocRecBuf(rec);
  TRecBookmark kept;
  // The position and both end states are read before SetToBegin moves the record set, because
  // afterwards they could no longer be told.
  rs.GetBookmark(&kept);
  const bool bof = rs.GetBOF();
  const bool eof = rs.GetEOF();
  auto restore = [&] {
    rs.FreeRecBuf(rec);
    // Without a bookmarked record the position was before the first or behind the last one, so the
    // saved end states decide. The buffer is freed here as well, which is why restore must run
    // exactly once on either way out.
    if (kept.Item != nullptr) rs.SetToBookmark(&kept);
    else if (eof) rs.SetToEnd();
    else if (bof) rs.SetToBegin();
  };
  try {
    rs.SetToBegin();
    for (;;) {
      rs.GetNextRecord(rec);
      // The end shows only after an attempt to read, so the test stands between the read and the
      // row mark. An empty table therefore writes no row at all.
      if (rs.GetEOF()) break;
      Ws.WriteByte(0x01);
      for (const TColumn& c : columns) {
        Variant v;
        rs.GetFieldAsVariant(*c.Field, rec, v);
        const TTdsTypeDatails& d = RequireDetails(c.TdsType);
        // The length class selects the width of the length prefix, which must match the type
        // announced in the column description.
        switch (d.LengthClass) {
          case LENGTH_TYPE_BYTE:
            writer.WriteByteLenRowValue(c.TdsType, c.UserType, c.Precision, c.Scale, v);
            break;
          case LENGTH_TYPE_USHORT:
            writer.WriteUShortLenValue(c.TdsType, c.IsPLP, v);
            break;
          case LENGTH_TYPE_LONG:
            writer.WriteLongLenValue(c.TdsType, false, v);
            break;
          default:
            break;
        }
      }
    }
  } catch (...) {
    restore();
    throw;
  }
  restore();
  Ws.WriteByte(0);  // end of the rows
}

}  // namespace tavrin
