// TMSSQLConnection: life, connect and disconnect, the session set-up, the
// edition query, the database and provider switches, and the statements
// the connection runs for itself. SetProp/GetProp live in
// ms_connection_impl_props.cpp.
#include "mssql/ms_connection.h"

#include <cctype>
#include <cstring>
#include <mutex>

#include "base/byte_conv.h"

#include "access/cr_command.h"
#include "access/cr_record_set.h"
#include "base/ascii.h"
#include "base/encoding.h"
#include "mssql/ms_loader.h"
#include "mssql/ms_map_rules.h"
#include "mssql/ms_metadata.h"
#include "mssql/tds7_command.h"
#include "mssql/tds7_record_set.h"
#include "mssql/tds_transaction.h"
#include "tds/tds_command_context.h"
#include "tds/tds_numeric.h"
#include "tds/tds_requests.h"
#include "tds/tds_streams.h"
#include "tds/tds_types.h"
#include "tds/tds_values.h"

namespace tavrin {

namespace {

// A batch that runs nothing: asks whether the session is alive.
constexpr const char* SCheckConnectionBatch = "/* Check connection */";

// The edition query, exactly as servers and their logs know it.
constexpr const char* SEditionQuery =
    "SELECT CAST(SERVERPROPERTY('EDITION') AS VARCHAR(128)),       CAST(SERVERPROPERTY('ENGINEEDITION') AS INT)";

// Builds a signed value from N little-endian bytes. Below eight bytes a set top bit is spread
// upwards: FE FF with N = 2 loads as 0xFFFE and becomes -2. N = 8 is left out because shifting a
// 64-bit value by 64 is undefined, and the cast already gives the sign.
int64_t LittleEndianSigned(const uint8_t* P, size_t N) {
  uint64_t v = LoadLEBytes(P, static_cast<int32_t>(N));
  if (N > 0 && N < 8 && (P[N - 1] & 0x80)) v |= ~uint64_t{0} << (8 * N);
  return static_cast<int64_t>(v);
}

// One cell of the connection's own queries: text, integers, bits, floats
// and decimals (what the edition query and @@IDENTITY answer).
Variant CellToVariant(TTDS7CommandContext& Ctx, const TTDSFieldInfo& F, const TTDSCellValue& Cell) {
  if (Cell.IsNull) return Variant::Null();
  const uint8_t* p = Cell.Bytes().data();
  const int32_t n = static_cast<int32_t>(Cell.Bytes().size());
  // Text goes through the context's own conversion and is then forced to a plain string, so
  // callers can use AsString whatever variant kind the conversion chose.
  if (F.TypeDetails != nullptr && (F.TypeDetails->IsAnsiText || F.TypeDetails->IsWideText)) {
    Variant v;
    Ctx.ValueToVariant(v, F, p, n);
    return Variant(v.AsString());
  }
  switch (F.TdsFieldType) {
    case INT1TYPE:
      return Variant(static_cast<int32_t>(n > 0 ? p[0] : 0));  // TINYINT is unsigned
    case INT2TYPE:
    case INT4TYPE:
    case INT8TYPE:
    case INTNTYPE:
      // A one-byte INTNTYPE is a nullable TINYINT and so unsigned: the byte FF gives 255, not -1.
      // The other widths are sign-extended.
      if (n == 1) return Variant(static_cast<int32_t>(p[0]));
      if (n == 8) return Variant(LittleEndianSigned(p, 8));
      return Variant(static_cast<int32_t>(LittleEndianSigned(p, static_cast<size_t>(n))));
    case BITTYPE:
    case BITNTYPE:
      return Variant(n > 0 && p[0] != 0);
    case DECIMALNTYPE:
    case NUMERICNTYPE: {
      DB_NUMERIC num;
      MakeNumeric(num, F.Precision, F.Scale, p, n);
      // A whole number within 64 bits exactly; anything else as a double.
      bool fits = F.Scale == 0;
      // Val is a 16-byte little-endian magnitude. A non-zero byte in the upper half means the
      // number needs more than 64 bits, so the exact path is given up.
      for (int i = 8; i < 16 && fits; ++i) fits = num.Val[i] == 0;
      uint64_t mag = 0;
      for (int i = 0; i < 8; ++i) mag |= static_cast<uint64_t>(num.Val[i]) << (8 * i);
      // Sign is non-zero for positive numbers. @@IDENTITY arrives as NUMERIC(38,0), so 42 has
      // Val[0] = 42, mag = 42 and comes back as an exact int64. A magnitude above INT64_MAX would
      // overflow the cast and goes to the double instead.
      if (fits && mag <= static_cast<uint64_t>(INT64_MAX))
        return Variant(num.Sign ? static_cast<int64_t>(mag) : -static_cast<int64_t>(mag));
      return Variant(NumericValueToDouble(F.Precision, F.Scale, p, n));
    }
    case FLT4TYPE:
    case FLT8TYPE:
    case FLTNTYPE:
      if (n == 4) {
        // The cast to 32 bits drops the sign extension, leaving the raw IEEE bit pattern, which
        // memcpy moves into the float without breaking the aliasing rules.
        uint32_t bits = static_cast<uint32_t>(LittleEndianSigned(p, 4));
        float f;
        std::memcpy(&f, &bits, 4);
        return Variant(static_cast<double>(f));
      }
      if (n == 8) {
        uint64_t bits = static_cast<uint64_t>(LittleEndianSigned(p, 8));
        double d;
        std::memcpy(&d, &bits, 8);
        return Variant(d);
      }
      break;
    default:
      break;
  }
  // Anything else the connection never asks for: the value bytes.
  return Variant::FromBytes(Cell.CopyBytes());
}

}  // namespace

// ---------------------------------------------------------------------------
// Life.

TMSSQLConnection::TMSSQLConnection() : TCRConnection() {
  // The base made its own transaction and map rules: now the provider's.
  InitCompanions();
}

// The transaction is detached before the connector is destroyed, because it can still hold on to
// the connector's protocol. With a shared connector OwnedConnector is empty, so only the pointer
// is dropped.
TMSSQLConnection::~TMSSQLConnection() {
  try {
    Disconnect();
  } catch (...) {
    // A destructor has nobody to report to; the transport is freed below.
  }
  ClearCaches();
  if (InternalTransaction) InternalTransaction->RemoveConnection(this);
  Connector = nullptr;
  OwnedConnector.reset();
}

// Removing and re-adding this connection makes the transaction forget the protocol yet stay
// attached for the next connector. Errors are swallowed because the connector has to go in any
// case.
void TMSSQLConnection::FreeConnector() noexcept {
  if (Connector != nullptr && InternalTransaction) {
    // The transaction lets go of the protocol before it goes.
    try {
      InternalTransaction->RemoveConnection(this);
      InternalTransaction->AddConnection(this);
    } catch (...) {
    }
  }
  Connector = nullptr;
  OwnedConnector.reset();
}

const TCRCommandClass& TMSSQLConnection::GetCommandClass() { return TTDS7Command::Class(); }

const TCRTransactionClass& TMSSQLConnection::GetTransactionClass() { return TTDS7Transaction::Class(); }

const TCRMapRulesClass& TMSSQLConnection::GetMapRulesClass() { return TCRMapRulesClass::Of<TMSMapRules>(); }

const TCRRecordSetClass& TMSSQLConnection::GetRecordSetClass() { return TTDS7RecordSet::Class(); }

const TCRLoaderClass& TMSSQLConnection::GetLoaderClass() { return TCRLoaderClass::Of<TTDS7Loader>(); }

// Without a connector the major version reads as 0, so asking before the first connect yields the
// 2000 class. The answer can change after a login and should not be kept across one.
const TCRMetaDataClass& TMSSQLConnection::GetMetaDataClass() {
  if (GetServerMajorVersion() > 8) return TCRMetaDataClass::Of<TTDS7MetaData>();
  return TCRMetaDataClass::Of<TTDS7MetaData2000>();
}

std::unique_ptr<TTDS7Connector> TMSSQLConnection::NewConnector() { return std::make_unique<TTDS7Connector>(this); }

// A yes has a side effect: the command's cursor state is set back to inactive, so the next user
// does not inherit an open cursor. A null command or one of a foreign class is refused untouched.
bool TMSSQLConnection::CanReuseCommand(TCRCommand* Command) {
  if (Command == nullptr || !Command->InheritsFrom(GetCommandClass().ClassInfo())) return false;
  Command->SetCursorState(csInactive);
  return true;
}

void TMSSQLConnection::InitInternalCommand(TCRCommand* Command) {
  // The command's time-out (92) follows the connect time-out.
  Command->SetProp(prCommandValue92, Variant(ConnectionTimeout));
}

bool TMSSQLConnection::CanReuseRecordSet(TCRRecordSet* RecordSet) {
  return RecordSet != nullptr && RecordSet->InheritsFrom(GetRecordSetClass().ClassInfo());
}

// ---------------------------------------------------------------------------
// Connect and disconnect.

void TMSSQLConnection::Connect(const std::string& ConnectString) {
  // A broken connection connects again over a new transport.
  if (GetConnected()) return;
  try {
    // Only an owned connector is created or restarted here. A new one gets its options through
    // SetOptions; a kept one first drops its old transport, and for prDirect the login parameters
    // are refilled and the transaction is reset before the new login.
    if (OwnsConnector) {
      if (Connector == nullptr) {
        OwnedConnector = NewConnector();
        Connector = OwnedConnector.get();
        Connector->SetOptions(HttpOptions.get(), ProxyOptions.get(), SSLOptions.get(), SSHOptions.get());
      } else {
        Connector->Disconnect();
        if (Provider == prDirect) {
          Connector->FillLoginParams();
          InternalTransaction->Reset();
        }
      }
    }
    // Reached with null only when the connector is shared and the source of AssignConnect had none
    // to give.
    if (Connector == nullptr) throw EAssertionFailed("The connection has no connector");
    // The order matters: the login must be complete before SessionSetup, whose statements need a
    // protocol with an open transport.
    Connector->Connect();
    TCRConnection::Connect(ConnectString);
    SessionSetup();
  } catch (const EFailOver&) {
    // The fail-over loop reconnected; the caller runs its operation again.
    return;
  } catch (...) {
    // SessionSetup sets Connected before its batch runs, so a failing batch has to take the flag
    // back here. The connector object stays, and the next Connect restarts it.
    Connected = false;
    throw;
  }
}

// The flag falls before the transport is closed, so the connection counts as closed even if
// closing raises. The connector object is kept for a later Connect, and a second call does
// nothing.
void TMSSQLConnection::Disconnect() {
  if (!Connected) return;
  Connected = false;
  if (OwnsConnector && Connector != nullptr) Connector->Disconnect();
}

void TMSSQLConnection::Ping() { RunBatch("SELECT 1"); }

// Asks the server only when the connection believes it is connected, then turns any failure of the
// batch into false. Ping, by contrast, lets the error through.
bool TMSSQLConnection::CheckIsValid() {
  IsValid = GetConnected();
  if (IsValid) {
    try {
      RunBatch(SCheckConnectionBatch);
    } catch (...) {
      IsValid = false;
    }
  }
  return IsValid;
}

// ---------------------------------------------------------------------------
// Session set-up and the edition.

std::string TMSSQLConnection::IsolationLevelStatement(TCRIsolationLevel Level) {
  switch (Level) {
    case ilReadCommitted:
      return "SET TRANSACTION ISOLATION LEVEL READ COMMITTED";
    case ilReadUnCommitted:
      return "SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED";
    case ilRepeatableRead:
      return "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ";
    case ilIsolated:
      return "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE";
    case ilSnapshot:
      return "SET TRANSACTION ISOLATION LEVEL SNAPSHOT";
    default:
      throw Exception(SUnsupportedIsolationLevel);
  }
}

// More than a text builder: the edition tests may send a query, and IsolationLevel may be changed.
// With QuotedIdentifier off, SetLockTimeout on, a lock time-out of 2000 and the default isolation
// level it gives "SET QUOTED_IDENTIFIER OFF;\rSET LOCK_TIMEOUT 2000;\r".
std::string TMSSQLConnection::BuildSessionSetupBatch() {
  std::string batch;
  auto add = [&batch](const std::string& Statement) {
    batch += Statement;
    batch += ";\r";
  };
  // The tests are ordered so that the edition is looked up only when the option is on and the
  // provider is prAuto; prDirect needs no answer.
  if (UseNoBrowseTable && (Provider == prDirect || (Provider == prAuto && !IsEngineEdition11())))
    add("SET NO_BROWSETABLE ON");
  if (!QuotedIdentifier) add("SET QUOTED_IDENTIFIER OFF");
  if (Provider != prCompact && SetLockTimeout) add("SET LOCK_TIMEOUT " + std::to_string(DefaultLockTimeout));
  if (!IsEngineEdition6()) {
    // A connection still at read committed takes over the level of its transaction and keeps it. A
    // level set on the connection itself wins. Read committed adds no statement.
    if (IsolationLevel == ilReadCommitted && InternalTransaction &&
        InternalTransaction->GetIsolationLevel() != ilReadCommitted)
      IsolationLevel = InternalTransaction->GetIsolationLevel();
    if (IsolationLevel != ilReadCommitted) add(IsolationLevelStatement(IsolationLevel));
  }
  return batch;
}

// The edition is forgotten before the batch is built, because building it consults the edition
// tests; an old EngineEdition would answer for the previous session.
void TMSSQLConnection::SessionSetup() {
  EditionText.clear();
  EngineEdition = 0;
  Connected = true;
  const std::string batch = BuildSessionSetupBatch();
  if (!batch.empty()) RunBatch(batch);
}

// The reset travels as a flag on the next request, which is usually the edition query or the
// set-up batch. If neither was sent the flag is still pending, and the check batch carries it.
void TMSSQLConnection::ResetSession() {
  TTDS7Protocol& p = RequireProtocol();
  p.RequestSessionReset();
  SessionSetup();
  if (p.GetSessionResetPending()) RunBatch(SCheckConnectionBatch);
}

void TMSSQLConnection::RunEditionQuery() {
  // The compact provider gets fixed answers without a query. The value -1 is non-zero, so the
  // edition tests take it as known and do not ask again.
  if (Provider == prCompact) {
    EditionText = "compact edition";
    EngineEdition = -1;
    return;
  }
  // Both values must be known to skip the query. A call made while the query is running returns at
  // once with the fields as they are, so a nested edition test compares against 0 and answers
  // false instead of recursing.
  if ((!EditionText.empty() && EngineEdition != 0) || EditionQueryRunning) return;
  EditionQueryRunning = true;
  try {
    const std::vector<Variant> row = RunQuery(SEditionQuery);
    // NULL is stored as blank text or 0, the same marks that mean "not known yet", so a later test
    // asks the server again.
    if (!row.empty()) EditionText = row[0].IsNull() ? std::string() : row[0].AsString();
    if (row.size() > 1) EngineEdition = row[1].IsNull() ? 0 : row[1].AsInteger();
  } catch (...) {
    // Without this a single failed query would block the edition lookup for the life of the
    // connection.
    EditionQueryRunning = false;
    throw;
  }
  EditionQueryRunning = false;
}

bool TMSSQLConnection::IsSqlAzure() {
  if (EditionText.empty()) RunEditionQuery();
  return LowerCaseAscii(EditionText) == "sql azure";
}

bool TMSSQLConnection::IsEngineEdition6() {
  if (EngineEdition == 0) RunEditionQuery();
  return EngineEdition == 6;
}

bool TMSSQLConnection::IsEngineEdition11() {
  if (EngineEdition == 0) RunEditionQuery();
  return EngineEdition == 11;
}

// ---------------------------------------------------------------------------
// Statements of the connection itself. They go over a command context of
// the protocol until the TDS 7 command and record set take them over.

TTDS7Protocol& TMSSQLConnection::RequireProtocol() {
  // The test is for an open transport, not for Connected, so statements can run during the set-up
  // and an attempt on a closed connection fails with a plain message.
  if (Connector == nullptr || Connector->GetProtocol().GetVio() == nullptr) throw Exception("connection is closed");
  return Connector->GetProtocol();
}

namespace {
// Reads what is left of a reply after a failure, so the next request starts
// on a clean stream; a second failure here changes nothing.
// One SQL batch with the text exactly as given (the set-up batch ends in a
// carriage return that stays), then the start of the reply.
void SendBatch(TTDS7CommandContext& Ctx, const std::string& SQL) {
  TTDS7RequestWriter w(Ctx);
  w.BeginRequest();
  // SQL is held as UTF-8 while TDS carries batch text as UTF-16, hence the conversion before
  // writing.
  Ctx.GetWriteStream().WriteWideChars(Encoding::UTF8().GetWideString(TBytes(SQL.begin(), SQL.end())));
  Ctx.SendPacket(TDS_PKT_SQLBATCH, 0);
  Ctx.ReadResponseStart();
}

// Called while another exception is being handled. It must not raise itself, or the caller would
// lose the error that matters.
void DrainQuietly(TTDS7CommandContext& Ctx) noexcept {
  try {
    Ctx.SkipAllTokens();
  } catch (...) {
  }
}
}  // namespace

void TMSSQLConnection::RunBatch(const std::string& SQL) {
  TTDS7Protocol& p = RequireProtocol();
  // The lock covers the request and its whole reply, so no other user of the protocol can send in
  // between or read tokens that belong to this batch.
  std::lock_guard<TCriticalSection> guard(p.GetConnectionLock());
  TTDS7CommandContext ctx(&p);
  ctx.AutoTranslate = AutoTranslate;
  try {
    SendBatch(ctx, SQL);
    // Result rows are thrown away, but they must be read: tokens left in the stream would be taken
    // for the reply to the next request.
    ctx.SkipAllTokens();
  } catch (...) {
    DrainQuietly(ctx);
    throw;
  }
}

std::vector<Variant> TMSSQLConnection::RunQuery(const std::string& SQL) {
  TTDS7Protocol& p = RequireProtocol();
  std::lock_guard<TCriticalSection> guard(p.GetConnectionLock());
  TTDS7CommandContext ctx(&p);
  ctx.AutoTranslate = AutoTranslate;
  std::vector<Variant> row;
  try {
    SendBatch(ctx, SQL);
    // No field descriptions means the statement had no result set; the caller then gets an empty
    // vector, the same as for a result without rows.
    if (!ctx.FieldInfos.empty()) {
      TTDSCellValues cells(ctx.FieldInfos.size());
      if (ctx.ReadRow(cells, false)) {
        // Cells are converted before ReleaseRow, since the row's data must not be used after it.
        // Later rows are skipped by SkipAllTokens, which can still raise an error that follows the
        // first row.
        for (size_t i = 0; i < cells.size(); ++i) row.push_back(CellToVariant(ctx, ctx.FieldInfos[i], cells[i]));
        ctx.ReleaseRow();
      }
    }
    ctx.SkipAllTokens();
  } catch (...) {
    DrainQuietly(ctx);
    throw;
  }
  return row;
}

int64_t TMSSQLConnection::GetLastIdentity() {
  if (Provider == prCompact) return 0;
  const std::vector<Variant> row = RunQuery("SELECT @@IDENTITY");
  // No row, NULL, an empty variant and blank text all count as "no identity" and give 0, so
  // AsInt64 only sees a real value.
  if (row.empty() || row[0].IsNull() || row[0].IsEmpty()) return 0;
  if (row[0].AsString().empty()) return 0;
  return row[0].AsInt64();
}

// ---------------------------------------------------------------------------
// Settings.

void TMSSQLConnection::SetServer(const std::string& Value) {
  // The base keeps the whole text while it is split here at the first backslash: "db1\SALES" gives
  // Host "db1" and Instance "SALES". A plain "db1" clears Instance, so an earlier one does not
  // linger.
  TCRConnection::SetServer(Value);
  const size_t slash = Value.find('\\');
  if (slash == std::string::npos) {
    Host = Value;
    Instance.clear();
  } else {
    Host = Value.substr(0, slash);
    Instance = Value.substr(slash + 1);
  }
}

void TMSSQLConnection::SetDatabase(const std::string& Name) {
  // An open session cannot be moved to the login's default database, so a blank name is accepted
  // only while not connected.
  if (Connected && Name.empty()) throw Exception(SChangingDatabaseToDefault);
  const std::string previous = Database;
  Database = Name;
  // Without a connector the name is only remembered.
  if (Connector == nullptr) return;
  try {
    Connector->ChangeDatabase(Name);
  } catch (...) {
    // The server stayed in the old database: so do the settings.
    Database = previous;
    Connector->GetSettings().Database = previous;
    throw;
  }
}

void TMSSQLConnection::SetIsolationLevel(TCRIsolationLevel Value) {
  // An unsupported level raises here, before anything changes. The batch also runs before the base
  // stores the level, so a refusal by the server leaves the old value; while disconnected the
  // set-up batch sends it later.
  const std::string statement = IsolationLevelStatement(Value);
  if (Connected && Provider != prCompact) RunBatch(statement);
  TCRConnection::SetIsolationLevel(Value);
}

void TMSSQLConnection::SetProvider(TMSProvider Value) {
  // Checked before any state is touched, so a refused provider leaves the connection as it was.
  if (Value != prAuto && Value != prDirect) throw Exception(SOnlyDirectModeSupported);
  if (Value == Provider) return;
  Provider = Value;
  if (OwnsConnector) {
    // Freeing the connector closes its transport: the connection is no
    // longer connected.
    if (Connector != nullptr) Connected = false;
    FreeConnector();
  }
  // The transaction is replaced only when its class no longer fits the provider. The new one
  // exists before the old one is let go, so a failing Create keeps the old one.
  if (!InternalTransaction || &InternalTransaction->ClassInfo() != &GetTransactionClass().ClassInfo()) {
    std::unique_ptr<TCRTransaction> t = GetTransactionClass().Create();
    if (InternalTransaction) InternalTransaction->RemoveConnection(this);
    t->AddConnection(this);
    InternalTransaction = std::move(t);
  }
}

int32_t TMSSQLConnection::GetServerMajorVersion() const noexcept {
  return Connector != nullptr ? Connector->ServerMajorVersion : 0;
}

std::string TMSSQLConnection::GetServerVersion() { return Connector != nullptr ? Connector->ServerVersionText : ""; }

std::string TMSSQLConnection::GetServerVersionFull() {
  if (Connector == nullptr) return "";
  return Connector->ServerProgName + " " + Connector->ServerVersionText;
}

std::string TMSSQLConnection::GetClientVersion() {
  return Connector != nullptr ? Connector->GetProtocolVersionText() : "";
}

// ---------------------------------------------------------------------------
// Copies.

void TMSSQLConnection::Assign(const TCRConnection& Source) {
  TCRConnection::Assign(Source);
  // From a connection of another class only the base part can be copied.
  if (&Source == this || !Source.InheritsFrom(TMSSQLConnection::StaticClassInfo())) return;
  const auto& s = static_cast<const TMSSQLConnection&>(Source);
  Host = s.Host;
  Instance = s.Instance;
  // The field is set directly rather than through SetDatabase, so copying sends nothing to the
  // server.
  Database = s.Database;
  Port = s.Port;
  IPVersion = s.IPVersion;
  // The provider goes through its setter because a change must also free the connector that was
  // made for the old one.
  SetProvider(s.Provider);
  ConnectionTimeout = s.ConnectionTimeout;
  MultipleConnections = s.MultipleConnections;
  Authentication = s.Authentication;
  QuotedIdentifier = s.QuotedIdentifier;
  Encrypt = s.Encrypt;
  PacketSize = s.PacketSize;
  ApplicationName = s.ApplicationName;
  AutoTranslate = s.AutoTranslate;
  MultipleActiveResultSets = s.MultipleActiveResultSets;
  TrustServerCertificate = s.TrustServerCertificate;
  DefaultLockTimeout = s.DefaultLockTimeout;
  SetLockTimeout = s.SetLockTimeout;
  LocaleIdentifier = s.LocaleIdentifier;
  ApplicationIntent = s.ApplicationIntent;
  TrustSelfSignedCertificate = s.TrustSelfSignedCertificate;
  HostNameInCertificate = s.HostNameInCertificate;
  ServerCertificate = s.ServerCertificate;
  Charset = s.Charset;
  UseNoBrowseTable = s.UseNoBrowseTable;
  WideMemos = s.WideMemos;
  Stored = s.Stored;
}

void TMSSQLConnection::AssignConnect(TCRConnection* Source) {
  if (Source == this) return;
  // Closes this connection's own transport before it starts to share; a null Source therefore
  // amounts to a disconnect.
  Disconnect();
  if (Source == nullptr) return;
  Assign(*Source);
  if (InternalTransaction && Source->GetInternalTransaction())
    InternalTransaction->AssignConnect(Source->GetInternalTransaction());
  FreeConnector();
  // The pointer is borrowed: Source stays the owner, so its connector has to live as long as this
  // connection uses it.
  Connector = Source->InheritsFrom(TMSSQLConnection::StaticClassInfo())
                  ? static_cast<TMSSQLConnection*>(Source)->Connector
                  : nullptr;
  Connected = Source->GetConnected();
  // Set after FreeConnector has released the own connector. From here on Connect creates nothing
  // and Disconnect only clears the flag.
  OwnsConnector = false;
}

}  // namespace tavrin
