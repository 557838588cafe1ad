// TCRConnection and TCRConnector: the base connection's settings and
// properties, its internal command and record-set caches, the fail-over loop
// and the hand-back to a pool.
// The caches are guarded by CacheLock only while a slot is inspected or
// changed; objects are created, closed and freed outside the lock.
#include "access/cr_connection.h"

#include <utility>

#include "access/cr_connection_pool.h"
#include "access/cr_props.h"
#include "access/cr_record_set.h"
#include "base/cr_functions_time.h"
#include "memdata/data.h"
#include "vio/io_handler.h"

namespace tavrin {

namespace {

// Marked noreturn so that the non-void methods below can consist of this call alone, with no
// return value. A provider that leaves out a required override still compiles and fails with
// EAbstractError only when the method is called.
[[noreturn]] void Abstract() { throw EAbstractError("Abstract Error"); }

}  // namespace

// ---------------------------------------------------------------------------
// TCRConnector.

std::unique_ptr<Exception> TCRConnector::CreateError(const Exception& E) {
  // The result is a plain Exception carrying only the text: the dynamic type of E and any extra
  // fields are lost. A provider whose callers need those overrides this and copies its own error
  // class.
  return std::make_unique<Exception>(E.Message());
}

void TCRConnector::Connect() { Abstract(); }
void TCRConnector::Disconnect() { Abstract(); }
void TCRConnector::ChangeDatabase(const std::string& /*Name*/) { Abstract(); }
std::string TCRConnector::GetProtocolVersionText() { Abstract(); }
int32_t TCRConnector::GetProtocolVersion() { Abstract(); }

// ---------------------------------------------------------------------------
// Life.

TCRConnection::TCRConnection()
    : HttpOptions(std::make_unique<THttpOptions>()),
      ProxyOptions(std::make_unique<TProxyOptions>()),
      SSHOptions(std::make_unique<TSSHOptions>()),
      SSLOptions(std::make_unique<TSSLOptions>()) {
  // Virtual calls here reach this class only: the base transaction and map
  // rules stand until a descendant calls InitCompanions.
  InternalTransaction = std::make_unique<TCRTransaction>();
  // The transaction is built directly from TCRTransaction rather than through GetTransactionClass,
  // whose version in this class raises EAbstractError and is the one a call from this constructor
  // would reach. CreateMapRules may be called because its base path ends in GetMapRulesClass,
  // which has a working answer here.
  InternalTransaction->AddConnection(this);
  MapRules = CreateMapRules();
}

// Both replacements are created, and the new transaction is linked, before the old pair is
// touched, so an exception up to that point leaves the connection with its earlier companions. The
// swap frees the old transaction and map rules, so pointers and references taken earlier from
// GetInternalTransaction or GetMapRules must not be used afterwards.
void TCRConnection::InitCompanions() {
  std::unique_ptr<TCRTransaction> transaction = GetTransactionClass().Create();
  std::unique_ptr<TCRMapRules> rules = CreateMapRules();
  transaction->AddConnection(this);
  if (InternalTransaction) InternalTransaction->RemoveConnection(this);
  InternalTransaction = std::move(transaction);
  MapRules = std::move(rules);
}

TCRConnection::~TCRConnection() {
  // Disconnecting is the provider's (its destructor runs first); what is
  // left here refers to this object and goes before the rest.
  ClearCaches();
  // The link made by AddConnection is undone while both objects still exist; after that the
  // transaction can be freed without referring to a connection that is half destroyed.
  if (InternalTransaction) InternalTransaction->RemoveConnection(this);
  InternalTransaction.reset();
  SQLInfo.reset();
  MapRules.reset();
  WipeString(Password);
}

// The slots are emptied under the lock into locals, which are destroyed when the function returns,
// after the guard is gone. Locals die in reverse order, so the record set is freed before the
// command. A second call finds both slots null and does nothing, which lets a provider's
// destructor call this before the base destructor does.
void TCRConnection::ClearCaches() {
  std::unique_ptr<TCRCommand> command;
  std::unique_ptr<TCRRecordSet> recordSet;
  {
    std::lock_guard<TCriticalSection> guard(CacheLock);
    command = std::move(CachedCommand);
    recordSet = std::move(CachedRecordSet);
  }
}

// ---------------------------------------------------------------------------
// Companions.

std::unique_ptr<TSQLInfo> TCRConnection::CreateSQLInfo() {
  // The command class decides both the SQL information class and the parser it works with, so a
  // provider that overrides GetCommandClass gets a matching pair without overriding this method.
  const TCRCommandClass& commandClass = GetCommandClass();
  return commandClass.GetSQLInfoClass().Create(&commandClass.GetParserClass());
}

std::unique_ptr<TCRMapRules> TCRConnection::CreateMapRules() { return GetMapRulesClass().Create(); }

// Created on first use, not in the constructor, because CreateSQLInfo needs the provider's
// GetCommandClass. The test and the assignment are not covered by CacheLock, so the first call
// must not run on two threads at once.
TSQLInfo& TCRConnection::GetSQLInfo() {
  if (!SQLInfo) SQLInfo = CreateSQLInfo();
  return *SQLInfo;
}

// Called by AcquireInternalCommand with CacheLock held, so an override should only look at the
// command's state and not run statements. Answering false makes the caller free the cached command
// and create a new one.
bool TCRConnection::CanReuseCommand(TCRCommand* /*Command*/) { return true; }

// Runs once for a new command, after its connection and Component are set. A command taken from
// the cache does not pass through here again, so an override may set only what should hold for the
// command's whole life.
void TCRConnection::InitInternalCommand(TCRCommand* /*Command*/) {}

// The record-set counterpart of CanReuseCommand, also called with CacheLock held.
bool TCRConnection::CanReuseRecordSet(TCRRecordSet* /*RecordSet*/) { return true; }

// Applied only to newly created record sets. One that comes back from the cache keeps whatever
// properties its last user left, so a user that changes these three must restore them, or
// CanReuseRecordSet must reject the object.
void TCRConnection::InitInternalRecordSet(TCRRecordSet* RecordSet) {
  RecordSet->SetProp(prStringsInRecord, Variant(false));
  RecordSet->SetProp(prRecordSetFlag14, Variant(true));
  RecordSet->SetProp(prFetchAll, Variant(true));
}

const TCRCommandClass& TCRConnection::GetCommandClass() { Abstract(); }
const TCRRecordSetClass& TCRConnection::GetRecordSetClass() { Abstract(); }
const TCRTransactionClass& TCRConnection::GetTransactionClass() { Abstract(); }
const TCRLoaderClass& TCRConnection::GetLoaderClass() { Abstract(); }
const TCRMetaDataClass& TCRConnection::GetMetaDataClass() { Abstract(); }
// This accessor needs a real answer in the base because the constructor reaches it through
// CreateMapRules; raising here would make it impossible to construct any connection.
const TCRMapRulesClass& TCRConnection::GetMapRulesClass() { return TCRCommand::Class().GetMapRulesClass(); }

// ---------------------------------------------------------------------------
// Connecting.

void TCRConnection::Connect(const std::string& /*ConnectString*/) {
  // The tick count is cut to 32 bits and wraps after about 49.7 days, so ages must be taken by
  // unsigned 32-bit subtraction. With a stamp of 4294967000 and a present count of 704, the
  // difference is 1000 ms. Connected is not set here; that is left to the descendant.
  ConnectionTime = static_cast<uint32_t>(GetTickCountMs());
  IsValid = true;
  Broken.store(false, std::memory_order_release);
}

// IsValid is changed before the release store, which pairs with the acquire load in GetBroken: a
// thread that sees the mark also sees the write to IsValid. Connected is left alone, as
// GetConnected already combines it with the mark.
void TCRConnection::MarkBroken() noexcept {
  IsValid = false;
  Broken.store(true, std::memory_order_release);
}

void TCRConnection::Disconnect() { Abstract(); }
void TCRConnection::Ping() { Abstract(); }
void TCRConnection::AssignConnect(TCRConnection* /*Source*/) { Abstract(); }
bool TCRConnection::CheckIsValid() { Abstract(); }
std::string TCRConnection::GetServerVersion() { Abstract(); }
std::string TCRConnection::GetServerVersionFull() { Abstract(); }
std::string TCRConnection::GetClientVersion() { Abstract(); }

// The present state is not compared first, so setting true twice calls Connect twice. The connect
// string is empty, which means an override must work from the stored settings.
void TCRConnection::SetConnected(bool Value) {
  if (Value)
    Connect(std::string());
  else
    Disconnect();
}

void TCRConnection::SetPassword(std::string_view Value) { Password.Assign(Value); }

// Fields are written directly, so overrides of SetUsername, SetPassword and SetServer are not
// called. Of the four handlers only OnError is taken over, and the isolation level,
// DisconnectedMode, both ConnectionFlag fields and RecordFlag34 keep this object's values.
void TCRConnection::Assign(const TCRConnection& Source) {
  if (&Source == this) return;
  Server = Source.Server;
  Username = Source.Username;
  AssignSecret(Password, Source.Password);
  NumericAsBCD = Source.NumericAsBCD;
  NumericAsFMTBCD = Source.NumericAsFMTBCD;
  GuidWithBraces = Source.GuidWithBraces;
  TimeKind = Source.TimeKind;
  OnError = Source.OnError;
  // Only the pointer is shared; neither connection owns the handler, so it must outlive both.
  IOHandler = Source.IOHandler;
  // The contents are copied into this connection's own option objects instead of replacing them,
  // because a connector may hold pointers to them from SetOptions.
  HttpOptions->Assign(Source.HttpOptions.get());
  ProxyOptions->Assign(Source.ProxyOptions.get());
  SSHOptions->Assign(Source.SSHOptions.get());
  SSLOptions->Assign(Source.SSLOptions.get());
}

// ---------------------------------------------------------------------------
// Fail-over.

void TCRConnection::ReconnectOnError(Exception& E, bool& Fail) {
  // An error raised while a handler, Disconnect or Connect is running inside this loop can lead
  // back here. Returning at once prevents a nested loop and leaves Fail as the caller set it.
  if (InErrorHandling) return;
  int32_t attempt = 0;
  bool reconnect = false;
  // The loop has no limit or pause of its own; OnError decides on each pass. Suppose it asks to
  // reconnect and the first Connect fails: attempt becomes 1 and OnError is asked again, now with
  // reconnect preset to true. If the second Connect works, the loop ends, or throws EFailOver when
  // reexecute is set. If OnError instead clears reconnect, OnReconnectError runs and the loop
  // ends. Without an OnError handler, reconnect stays false and nothing is tried.
  do {
    reconnect = attempt > 0;
    bool reexecute = false;
    TConnLostCause cause = clUnknown;
    if (OnError) {
      InErrorHandling = true;
      try {
        OnError(E, Fail, reconnect, reexecute, attempt, cause);
      } catch (...) {
        // The flag must be cleared before the handler's exception leaves, or later errors would be
        // turned away at the top of this method.
        InErrorHandling = false;
        throw;
      }
      InErrorHandling = false;
    }
    if (reconnect) {
      Reconnected = false;
      InErrorHandling = true;
      // The old session is closed only before the first attempt; later passes go straight to
      // Connect.
      if (attempt == 0) {
        // A broken link must not hold the disconnect for the whole time-out.
        try {
          Variant saved;
          GetProp(prConnectionTimeout, saved);
          SetProp(prConnectionTimeout, Variant(static_cast<int32_t>(1)));
          // A failing Disconnect is swallowed here, inside the outer try, so that the saved
          // time-out is put back before Connect runs.
          try {
            Disconnect();
          } catch (const std::exception&) {
          }
          SetProp(prConnectionTimeout, saved);
        } catch (const std::exception&) {
        }
      }
      // A failed Connect is not reported from here. It leaves Reconnected false, which brings the
      // loop round to ask OnError again with a higher attempt number.
      try {
        Connect(std::string());
        Reconnected = true;
      } catch (const std::exception&) {
      }
      // An exception from this handler is dropped, since the link is already restored and the
      // caller still needs the outcome below.
      if (Reconnected && OnReconnectSuccess) {
        try {
          OnReconnectSuccess();
        } catch (const std::exception&) {
        }
      }
      InErrorHandling = false;
      // Thrown after InErrorHandling is cleared, so an error in the repeated operation can enter
      // the loop again. The cause is whatever OnError stored, or clUnknown if it stored nothing.
      // Without reexecute the method returns normally, and the caller goes on with E and Fail.
      if (Reconnected && reexecute) throw EFailOver(cause);
      ++attempt;
    }
    // Reached when the handler gives up after at least one failed attempt. Because attempt is
    // above zero, Reconnected was reset during this call and is not left over from an earlier one.
    // A refusal on the very first pass does not count as a failed reconnect.
    if (!reconnect && attempt > 0 && !Reconnected && OnReconnectError) {
      InErrorHandling = true;
      Connected = true;
      try {
        OnReconnectError();
      } catch (const std::exception&) {
      }
      InErrorHandling = false;
      Connected = false;
    }
  } while (reconnect && !Reconnected);
}

// ---------------------------------------------------------------------------
// Pool.

void TCRConnection::ReturnToPool() {
  // Checked before anything is changed, so a connection without a pool keeps its handler and
  // Component when this throws.
  if (Pool == nullptr) throw EAssertionFailed("Assertion failure (CRAccess): the connection has no pool");
  // The handler belongs to the user who is giving the connection up; left in place, an error under
  // the next user would call back into the previous one.
  OnError = TErrorProc();
  Component = nullptr;
  // Once the pool has it, another thread may take or free this object, so
  // nothing here may touch it after the put: register with the handler
  // first and take the entry back when the pool did not keep (and freed) it.
  TCRConnectionPool* pool = Pool;
  TCRIOHandler* handler = IOHandler;
  if (handler != nullptr) TCRIOHandlerUtils::RegisterVio(*handler, this);
  const bool kept = pool->PutConnection(this);
  if (!kept && handler != nullptr) TCRIOHandlerUtils::UnregisterVio(*handler, this);
}

// ---------------------------------------------------------------------------
// Internal command and record set.

std::unique_ptr<TCRCommand> TCRConnection::AcquireInternalCommand() {
  // Declared outside the locked block so that a rejected command outlives the guard and is freed
  // by the reset below, with the lock released.
  std::unique_ptr<TCRCommand> stale;
  {
    std::lock_guard<TCriticalSection> guard(CacheLock);
    // Moving the command out leaves the slot null, so two threads cannot get the same object. If A
    // takes the cached command, B finds the slot empty and creates its own; when both release, the
    // first fills the slot and the second is freed.
    if (CachedCommand && CanReuseCommand(CachedCommand.get())) return std::move(CachedCommand);
    stale = std::move(CachedCommand);
  }
  stale.reset();
  std::unique_ptr<TCRCommand> command = GetInternalCommandClass().Create();
  // The connection and Component are set before InitInternalCommand, so an override can rely on
  // them.
  command->SetConnection(this);
  command->Component = Component;
  InitInternalCommand(command.get());
  return command;
}

// The pointer is taken by reference and is null afterwards whether the command was cached or
// freed, so a caller cannot go on using a command that another thread may already have acquired. A
// surplus command is destroyed on return, outside the lock.
void TCRConnection::ReleaseInternalCommand(std::unique_ptr<TCRCommand>& Command) {
  if (!Command) return;
  std::unique_ptr<TCRCommand> surplus;
  {
    std::lock_guard<TCriticalSection> guard(CacheLock);
    if (CachedCommand)
      surplus = std::move(Command);
    else
      CachedCommand = std::move(Command);
  }
  Command.reset();
}

void TCRConnection::ExecSQL(const std::string& Text) {
  // Acquired outside the try: if this throws there is no command to give back.
  std::unique_ptr<TCRCommand> command = AcquireInternalCommand();
  try {
    command->SetSQL(Text);
    command->Execute();
  } catch (...) {
    // A command that failed is offered to the cache too; whether it is fit for another run is
    // decided by CanReuseCommand at the next acquire.
    ReleaseInternalCommand(command);
    throw;
  }
  ReleaseInternalCommand(command);
}

// Works like AcquireInternalCommand, with its own slot under the same lock, but creates through
// GetRecordSetClass and passes no Component on.
std::unique_ptr<TCRRecordSet> TCRConnection::AcquireInternalRecordSet() {
  std::unique_ptr<TCRRecordSet> stale;
  {
    std::lock_guard<TCriticalSection> guard(CacheLock);
    if (CachedRecordSet && CanReuseRecordSet(CachedRecordSet.get())) return std::move(CachedRecordSet);
    stale = std::move(CachedRecordSet);
  }
  stale.reset();
  std::unique_ptr<TCRRecordSet> recordSet = GetRecordSetClass().CreateRecordSet();
  recordSet->SetConnection(this);
  InitInternalRecordSet(recordSet.get());
  return recordSet;
}

void TCRConnection::ReleaseInternalRecordSet(std::unique_ptr<TCRRecordSet>& RecordSet) {
  if (!RecordSet) return;
  // Closing comes before the lock is taken, since it can run provider code that may be slow or
  // throw. It also applies to a record set that turns out to be surplus, so its close error
  // reaches the caller instead of arising while it is destroyed.
  try {
    RecordSet->Close();
  } catch (...) {
    RecordSet.reset();
    throw;
  }
  std::unique_ptr<TCRRecordSet> surplus;
  {
    std::lock_guard<TCriticalSection> guard(CacheLock);
    if (CachedRecordSet)
      surplus = std::move(RecordSet);
    else
      CachedRecordSet = std::move(RecordSet);
  }
  RecordSet.reset();
}

// The answer is a snapshot: another thread may fill or empty the slot as soon as the lock is
// released, so it must not be used to predict what an acquire will do.
bool TCRConnection::HasCachedCommand() {
  std::lock_guard<TCriticalSection> guard(CacheLock);
  return CachedCommand != nullptr;
}

bool TCRConnection::HasCachedRecordSet() {
  std::lock_guard<TCriticalSection> guard(CacheLock);
  return CachedRecordSet != nullptr;
}

// ---------------------------------------------------------------------------
// Properties.

bool TCRConnection::SetProp(int32_t Prop, const Variant& Value) {
  // This method either returns true or raises; it does not report an unknown property by returning
  // false. A descendant should therefore handle its own identifiers first and pass on the rest.
  // User name, password, server and isolation level go through the virtual setters, so overrides
  // see the change.
  switch (Prop) {
    case prUsername:
      SetUsername(PropToText(Value));
      return true;
    case prPassword: {
      std::string text = PropToText(Value);
      SetPassword(text);
      // The intermediate plain copy is wiped here because an ordinary string does not clear its
      // memory when it is freed.
      WipeString(text);
      return true;
    }
    case prServer:
      SetServer(PropToText(Value));
      return true;
    // Accepted and dropped, so that generic callers such as ReconnectOnError can set the time-out
    // on a connection that does not store one.
    case prConnectionTimeout:
    case prDatabase:
    case prPort:
      return true;  // kept by the provider's connection
    case prConnectionFlag5:
      ConnectionFlag5 = PropToBool(Value);
      return true;
    case prConnectionFlag16:
      ConnectionFlag16 = PropToBool(Value);
      return true;
    case prDisconnectedMode:
      DisconnectedMode = PropToBool(Value);
      return true;
    case prIsolationLevel:
      SetIsolationLevel(static_cast<TCRIsolationLevel>(PropToOrdinal(Value)));
      return true;
    case prNumericAsBCD:
      NumericAsBCD = PropToBool(Value);
      return true;
    case prNumericAsFMTBCD:
      NumericAsFMTBCD = PropToBool(Value);
      return true;
    case prRecordFlag34:
      RecordFlag34 = PropToOrdinal(Value);
      return true;
    case prGuidWithBraces:
      GuidWithBraces = PropToBool(Value);
      return true;
    case prTimeKind:
      // The number is cast as it comes, with 0 for tkLocal and 1 for tkUTC; the caller must keep
      // to these values.
      TimeKind = static_cast<TTimeKind>(PropToOrdinal(Value));
      return true;
    default:
      if (SetOptionProp(Prop, Value)) return true;
      RaiseInvalidProp("TCRConnection.SetProp", Prop);
  }
}

bool TCRConnection::GetProp(int32_t Prop, Variant& Value) {
  // Fewer properties can be read than set: prDatabase, prPort and prDisconnectedMode, for example,
  // raise here unless a descendant answers them.
  switch (Prop) {
    case prUsername:
      Value = Variant(Username);
      return true;
    case prPassword:
      // The password leaves as ordinary text in Value, so keeping it out of messages becomes the
      // caller's duty.
      Value = Variant(Password.str());
      return true;
    case prServer:
      Value = Variant(Server);
      return true;
    // Neutral zeros for values the base does not track. ReconnectOnError saves this time-out and
    // writes it back, so a provider that keeps a real one must override both directions.
    case prConnectionTimeout:
    case prConnectionValue26:
    case prLastInsertId:
      Value = Variant(static_cast<int32_t>(0));
      return true;
    case prConnectionFlag5:
      Value = Variant(ConnectionFlag5);
      return true;
    case prIsolationLevel:
      Value = Variant(static_cast<uint8_t>(IsolationLevel));
      return true;
    case prGuidWithBraces:
      Value = Variant(GuidWithBraces);
      return true;
    case prTimeKind:
      Value = Variant(static_cast<uint8_t>(TimeKind));
      return true;
    default:
      if (GetOptionProp(Prop, Value)) return true;
      RaiseInvalidProp("TCRConnection.GetProp", Prop);
  }
}

bool TCRConnection::SetOptionProp(int32_t Prop, const Variant& Value) {
  THttpOptions& http = *HttpOptions;
  TProxyOptions& proxy = *ProxyOptions;
  TSSLOptions& ssl = *SSLOptions;
  TSSHOptions& ssh = *SSHOptions;
  // Values go straight into the option objects that a connector may point to, so no new SetOptions
  // call is needed after a change. Passwords and the token go through AssignSecret, unlike the
  // plain texts. An unknown identifier changes nothing and returns false, which SetProp turns into
  // its error.
  switch (Prop) {
    case prUseHttp: http.Enabled = PropToBool(Value); return true;
    case prHttpUrl: http.Url = PropToText(Value); return true;
    case prHttpUsername: http.Username = PropToText(Value); return true;
    case prHttpPassword: AssignSecret(http.Password, PropToText(Value)); return true;
    case prHttpToken: AssignSecret(http.Token, PropToText(Value)); return true;
    case prHttpAuthenticationType:
      http.AuthenticationType = static_cast<THttpAuthenticationType>(PropToOrdinal(Value));
      return true;
    case prHttpTrustServerCertificate: http.TrustServerCertificate = PropToBool(Value); return true;
    case prProxyHostname: proxy.Hostname = PropToText(Value); return true;
    case prProxyPort: proxy.Port = PropToInt(Value); return true;
    case prProxyUsername: proxy.Username = PropToText(Value); return true;
    case prProxyPassword: AssignSecret(proxy.Password, PropToText(Value)); return true;
    case prProxySocksVersion: proxy.SocksVersion = static_cast<TCRSocksVersion>(PropToOrdinal(Value)); return true;
    case prProxyResolveDNS: proxy.ResolveDNS = PropToBool(Value); return true;
    case prProxyUseSystemSettings: proxy.UseSystemSettings = PropToBool(Value); return true;
    case prUseSSL: ssl.Enabled = PropToBool(Value); return true;
    case prSSLCA: ssl.CA = PropToText(Value); return true;
    case prSSLCert: ssl.Cert = PropToText(Value); return true;
    case prSSLKey: ssl.Key = PropToText(Value); return true;
    case prSSLCipher: ssl.Cipher = PropToText(Value); return true;
    case prSSLIgnoreServerCertificateValidity: ssl.IgnoreServerCertificateValidity = PropToBool(Value); return true;
    case prSSLIgnoreServerCertificateConstraints:
      ssl.IgnoreServerCertificateConstraints = PropToBool(Value);
      return true;
    case prSSLTrustServerCertificate: ssl.TrustServerCertificate = PropToBool(Value); return true;
    case prSSLIgnoreServerCertificateInsecurity:
      ssl.IgnoreServerCertificateInsecurity = PropToBool(Value);
      return true;
    case prSSLKeyPassword: AssignSecret(ssl.KeyPassword, PropToText(Value)); return true;
    case prUseSSH: ssh.Enabled = PropToBool(Value); return true;
    case prSSHHostname: ssh.Hostname = PropToText(Value); return true;
    case prSSHPort: ssh.Port = PropToInt(Value); return true;
    case prSSHUsername: ssh.Username = PropToText(Value); return true;
    case prSSHPassword: AssignSecret(ssh.Password, PropToText(Value)); return true;
    case prSSHClientKey: ssh.ClientKey = PropToText(Value); return true;
    case prSSHServerKey: ssh.ServerKey = PropToText(Value); return true;
    case prSSHStoragePath: ssh.Path = PropToText(Value); return true;
    case prSSHClientKeyPassword: AssignSecret(ssh.ClientKeyPassword, PropToText(Value)); return true;
    default: return false;
  }
}

bool TCRConnection::GetOptionProp(int32_t Prop, Variant& Value) {
  const THttpOptions& http = *HttpOptions;
  const TProxyOptions& proxy = *ProxyOptions;
  const TSSLOptions& ssl = *SSLOptions;
  const TSSHOptions& ssh = *SSHOptions;
  // Covers the same identifiers as SetOptionProp; a new option needs a case in both, or one
  // direction will raise. Enumerations come back as uint8_t numbers and secrets as plain text.
  // When the result is false, Value is untouched.
  switch (Prop) {
    case prUseHttp: Value = Variant(http.Enabled); return true;
    case prHttpUrl: Value = Variant(http.Url); return true;
    case prHttpUsername: Value = Variant(http.Username); return true;
    case prHttpPassword: Value = Variant(http.Password.str()); return true;
    case prHttpToken: Value = Variant(http.Token.str()); return true;
    case prHttpAuthenticationType: Value = Variant(static_cast<uint8_t>(http.AuthenticationType)); return true;
    case prHttpTrustServerCertificate: Value = Variant(http.TrustServerCertificate); return true;
    case prProxyHostname: Value = Variant(proxy.Hostname); return true;
    case prProxyPort: Value = Variant(proxy.Port); return true;
    case prProxyUsername: Value = Variant(proxy.Username); return true;
    case prProxyPassword: Value = Variant(proxy.Password.str()); return true;
    case prProxySocksVersion: Value = Variant(static_cast<uint8_t>(proxy.SocksVersion)); return true;
    case prProxyResolveDNS: Value = Variant(proxy.ResolveDNS); return true;
    case prProxyUseSystemSettings: Value = Variant(proxy.UseSystemSettings); return true;
    case prUseSSL: Value = Variant(ssl.Enabled); return true;
    case prSSLCA: Value = Variant(ssl.CA); return true;
    case prSSLCert: Value = Variant(ssl.Cert); return true;
    case prSSLKey: Value = Variant(ssl.Key); return true;
    case prSSLCipher: Value = Variant(ssl.Cipher); return true;
    case prSSLIgnoreServerCertificateValidity: Value = Variant(ssl.IgnoreServerCertificateValidity); return true;
    case prSSLIgnoreServerCertificateConstraints: Value = Variant(ssl.IgnoreServerCertificateConstraints); return true;
    case prSSLTrustServerCertificate: Value = Variant(ssl.TrustServerCertificate); return true;
    case prSSLIgnoreServerCertificateInsecurity: Value = Variant(ssl.IgnoreServerCertificateInsecurity); return true;
    case prSSLKeyPassword: Value = Variant(ssl.KeyPassword.str()); return true;
    case prUseSSH: Value = Variant(ssh.Enabled); return true;
    case prSSHHostname: Value = Variant(ssh.Hostname); return true;
    case prSSHPort: Value = Variant(ssh.Port); return true;
    case prSSHUsername: Value = Variant(ssh.Username); return true;
    case prSSHPassword: Value = Variant(ssh.Password.str()); return true;
    case prSSHClientKey: Value = Variant(ssh.ClientKey); return true;
    case prSSHServerKey: Value = Variant(ssh.ServerKey); return true;
    case prSSHStoragePath: Value = Variant(ssh.Path); return true;
    case prSSHClientKeyPassword: Value = Variant(ssh.ClientKeyPassword.str()); return true;
    default: return false;
  }
}

}  // namespace tavrin
