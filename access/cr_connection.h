// TCRConnection, the database-neutral base of a server connection: the
// credentials and server text, the transport option objects handed to the
// connector, the internal transaction, the SQL information and map rules,
// one-slot caches of an internal command and record set, the fail-over loop
// run when a server error breaks the connection, and the hooks through which
// a connection pool takes the connection back. TCRConnector is the base of
// the object that does the network work; EFailOver is raised by the fail-over
// loop when the interrupted operation must be run again.
//
// Invariants:
//  - The caches are guarded by CacheLock, which is held only while a slot is
//    looked at or changed, never while a command or record set runs. Each
//    slot holds at most one object; an object acquired from the cache
//    belongs to the caller until it is released.
//  - The option objects and the internal transaction live as long as the
//    connection; the connector gets references to the option objects only.
//  - The password and the option secrets are wiped when the connection is
//    freed and never appear in a message.
//  - A connection marked broken (its transport failed) counts as neither
//    connected nor valid until a Connect succeeds; the flag is atomic, as a
//    failure may be seen by a worker thread of the connection.
//  - ReturnToPool hands the object over to its pool: the caller must have
//    given up its ownership, and the connection touches none of its members
//    after the pool's put returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/secret_string.h"

#include "access/cr_command.h"
#include "access/cr_transaction.h"
#include "access/sql_info.h"
#include "base/rtl_classes.h"
#include "base/rtl_exception.h"
#include "base/rtl_threads.h"
#include "base/rtl_variant.h"
#include "typemap/map_rules.h"
#include "vio/vio_options.h"

namespace tavrin {

class TCRConnection;
class TCRConnectionPool;
class TCRIOHandler;
class TCRLoader;
class TCRMetaData;
class TCRRecordSet;
class TCRRecordSetClass;

enum TConnLostCause : uint8_t {
  clUnknown = 0,
  clExecute = 1,
  clOpen = 2,
  clRefresh = 3,
  clApply = 4,
  clServiceQuery = 5,
  clTransStart = 6,
  clConnectionApply = 7,
  clConnect = 8
};

enum TTimeKind : uint8_t { tkLocal = 0, tkUTC = 1 };

// The owner's error handler asked by the fail-over loop.
using TErrorProc = TMethod<void(Exception& E, bool& Fail, bool& Reconnect, bool& Reexecute, int32_t ReconnectAttempt,
                                TConnLostCause& ConnLostCause)>;
// Receives an informational server message.
using TInfoMessageProc = TMethod<void(Exception& E)>;
using TReconnectProc = TMethod<void()>;

using TCRConnectionClass = TClassRef<TCRConnection>;
using TCRTransactionClass = TClassRef<TCRTransaction>;
using TCRLoaderClass = TClassRef<TCRLoader>;
using TCRMetaDataClass = TClassRef<TCRMetaData>;

// Raised after a successful reconnect when the handler asked for the
// interrupted operation to run again.
class EFailOver : public Exception {
 public:
  explicit EFailOver(TConnLostCause Cause) : Exception(std::string()), ConnLostCause(Cause) {}
  TAVRIN_EXCEPTION_CLASS(EFailOver, Exception)

  TConnLostCause ConnLostCause;
};

// The network side of a connection; the provider derives its own.
class TCRConnector : public TObject {
 public:
  TAVRIN_CLASS(TCRConnector, TObject)

  explicit TCRConnector(TCRConnection* Owner) : Connection(Owner) {}
  ~TCRConnector() override = default;
  TCRConnector(const TCRConnector&) = delete;
  TCRConnector& operator=(const TCRConnector&) = delete;

  // A new exception with E's message (a provider copies its server errors).
  virtual std::unique_ptr<Exception> CreateError(const Exception& E);
  // Must be overridden.
  virtual void Connect();
  virtual void Disconnect();
  virtual void ChangeDatabase(const std::string& Name);
  virtual std::string GetProtocolVersionText();
  virtual int32_t GetProtocolVersion();

  // References to the owning connection's objects (not owned).
  void SetOptions(THttpOptions* Http, TProxyOptions* Proxy, TSSLOptions* SSL, TSSHOptions* SSH) noexcept {
    HttpOptions = Http;
    ProxyOptions = Proxy;
    SSLOptions = SSL;
    SSHOptions = SSH;
  }

  TCRConnection* GetConnection() const noexcept { return Connection; }

 protected:
  TCRConnection* Connection;  // not owned
  THttpOptions* HttpOptions = nullptr;
  TProxyOptions* ProxyOptions = nullptr;
  TSSLOptions* SSLOptions = nullptr;
  TSSHOptions* SSHOptions = nullptr;
};

class TCRConnection : public TObject {
 public:
  TAVRIN_CLASS(TCRConnection, TObject)

  TCRConnection();
  // Frees the caches, the transaction and the rest it owns. Disconnecting
  // is the provider's: its destructor disconnects and calls ClearCaches
  // first, while its own parts still stand (a base destructor cannot reach
  // the overrides).
  ~TCRConnection() override;
  TCRConnection(const TCRConnection&) = delete;
  TCRConnection& operator=(const TCRConnection&) = delete;

  // 1. .. 7.
  virtual std::unique_ptr<TSQLInfo> CreateSQLInfo();
  virtual std::unique_ptr<TCRMapRules> CreateMapRules();
  virtual const TCRCommandClass& GetInternalCommandClass() { return GetCommandClass(); }
  virtual bool CanReuseCommand(TCRCommand* Command);
  virtual void InitInternalCommand(TCRCommand* Command);
  virtual bool CanReuseRecordSet(TCRRecordSet* RecordSet);
  // Record-set properties 15 false, 14 true, 12 true.
  virtual void InitInternalRecordSet(TCRRecordSet* RecordSet);
  // 9. .. 14. The provider's companion classes; the base raises the
  // "must be overriden" text (the map rules answer TCRMapRules).
  virtual const TCRCommandClass& GetCommandClass();
  virtual const TCRRecordSetClass& GetRecordSetClass();
  virtual const TCRTransactionClass& GetTransactionClass();
  virtual const TCRLoaderClass& GetLoaderClass();
  virtual const TCRMetaDataClass& GetMetaDataClass();
  virtual const TCRMapRulesClass& GetMapRulesClass();
  // 15. The fail-over loop, for a server error E that broke an operation.
  virtual void ReconnectOnError(Exception& E, bool& Fail);
  // 16. The provider connects first and calls this: stamps ConnectionTime
  // and sets IsValid.
  virtual void Connect(const std::string& ConnectString);
  // 17., 18. Must be overridden.
  virtual void Disconnect();
  virtual void Ping();
  // 19. Copies the settings of Source (not its state, pool or caches).
  virtual void Assign(const TCRConnection& Source);
  // 20. Must be overridden.
  virtual void AssignConnect(TCRConnection* Source);
  // 21.
  virtual TCRTransaction* GetInternalTransaction() { return InternalTransaction.get(); }
  // 22. .. 25.
  virtual void SetIsolationLevel(TCRIsolationLevel Value) { IsolationLevel = Value; }
  virtual void SetUsername(const std::string& Value) { Username = Value; }
  virtual void SetPassword(std::string_view Value);
  virtual void SetServer(const std::string& Value) { Server = Value; }
  // 26. Must be overridden; refreshes and answers IsValid.
  virtual bool CheckIsValid();
  // 27. Gives this object to its pool (EAssertionFailed without one).
  virtual void ReturnToPool();
  // 28. .. 30. Must be overridden.
  virtual std::string GetServerVersion();
  virtual std::string GetServerVersionFull();
  virtual std::string GetClientVersion();
  // 31. Null in the base.
  virtual TCRConnector* GetConnector() { return nullptr; }
  // 32., 33.
  virtual bool SetProp(int32_t Prop, const Variant& Value);
  virtual bool GetProp(int32_t Prop, Variant& Value);

  TSQLInfo& GetSQLInfo();
  TCRMapRules& GetMapRules() const noexcept { return *MapRules; }
  // False also while the connection is broken.
  bool GetConnected() const noexcept { return Connected && !GetBroken(); }
  void SetConnected(bool Value);
  // A transport failure (failed read or write, the peer's close, a
  // time-out) ended the session: from here on the connection is not
  // connected, not valid, and never handed back to a pool. Disconnect
  // still frees the transport; a successful Connect clears the mark.
  void MarkBroken() noexcept;
  bool GetBroken() const noexcept { return Broken.load(std::memory_order_acquire); }
  const std::string& GetUsername() const noexcept { return Username; }
  const TSecretString& GetPassword() const noexcept { return Password; }
  const std::string& GetServer() const noexcept { return Server; }

  // The one-slot command cache; a released command goes back into the slot,
  // or is freed when the slot is taken. Release of null does nothing.
  std::unique_ptr<TCRCommand> AcquireInternalCommand();
  void ReleaseInternalCommand(std::unique_ptr<TCRCommand>& Command);
  // Runs one statement without result rows on an internal command.
  void ExecSQL(const std::string& Text);
  // The same for record sets; a record set is closed before it goes back
  // into the slot (one whose close fails is freed and the error passes on).
  std::unique_ptr<TCRRecordSet> AcquireInternalRecordSet();
  void ReleaseInternalRecordSet(std::unique_ptr<TCRRecordSet>& RecordSet);
  // Frees the cached command and record set.
  void ClearCaches();
  // Whether a slot is filled (for owners and tests).
  bool HasCachedCommand();
  bool HasCachedRecordSet();

  THttpOptions& GetHttpOptions() const noexcept { return *HttpOptions; }
  TProxyOptions& GetProxyOptions() const noexcept { return *ProxyOptions; }
  TSSLOptions& GetSSLOptions() const noexcept { return *SSLOptions; }
  TSSHOptions& GetSSHOptions() const noexcept { return *SSHOptions; }

  TCRIsolationLevel GetIsolationLevel() const noexcept { return IsolationLevel; }
  bool GetDisconnectedMode() const noexcept { return DisconnectedMode; }
  bool GetNumericAsBCD() const noexcept { return NumericAsBCD; }
  bool GetNumericAsFMTBCD() const noexcept { return NumericAsFMTBCD; }
  bool GetGuidWithBraces() const noexcept { return GuidWithBraces; }
  TTimeKind GetTimeKind() const noexcept { return TimeKind; }
  uint8_t GetRecordFlag34() const noexcept { return RecordFlag34; }
  bool GetConnectionFlag5() const noexcept { return ConnectionFlag5; }
  bool GetConnectionFlag16() const noexcept { return ConnectionFlag16; }
  bool GetInErrorHandling() const noexcept { return InErrorHandling; }
  bool GetReconnected() const noexcept { return Reconnected; }
  bool GetOwnsConnector() const noexcept { return OwnsConnector; }
  TCRIOHandler* GetIOHandler() const noexcept { return IOHandler; }
  void SetIOHandler(TCRIOHandler* Value) noexcept { IOHandler = Value; }

  // Handlers.
  TErrorProc OnError;
  TInfoMessageProc OnInfoMessage;
  TReconnectProc OnReconnectError;
  TReconnectProc OnReconnectSuccess;

  // Read and written by the connection pool.
  uint32_t ConnectionTime = 0;  // monotonic ms, cut to 32 bits, of the last Connect
  bool IsValid = true;
  TCRConnectionPool* Pool = nullptr;  // not owned; null when not pooled
  int32_t PoolVersion = 0;
  TObject* Component = nullptr;  // handed to internal commands (not owned)

 protected:
  std::unique_ptr<TSQLInfo> SQLInfo;
  std::unique_ptr<TCRMapRules> MapRules;
  std::unique_ptr<TCRTransaction> InternalTransaction;
  bool Connected = false;
  std::atomic<bool> Broken{false};
  bool OwnsConnector = true;
  std::string Username;
  TSecretString Password;
  std::string Server;
  bool ConnectionFlag5 = false;
  bool ConnectionFlag16 = false;
  bool DisconnectedMode = false;
  TCRIsolationLevel IsolationLevel = ilReadCommitted;
  bool NumericAsBCD = false;
  bool NumericAsFMTBCD = false;
  bool GuidWithBraces = true;
  TTimeKind TimeKind = tkLocal;
  bool InErrorHandling = false;
  bool Reconnected = false;
  uint8_t RecordFlag34 = 0;
  TCRIOHandler* IOHandler = nullptr;  // not owned
  std::unique_ptr<THttpOptions> HttpOptions;
  std::unique_ptr<TProxyOptions> ProxyOptions;
  std::unique_ptr<TSSHOptions> SSHOptions;
  std::unique_ptr<TSSLOptions> SSLOptions;

  // Creates the transaction and the map rules; a descendant whose classes
  // differ calls it again at the end of its own constructor (a base
  // constructor cannot reach the overrides).
  void InitCompanions();

 private:
  bool SetOptionProp(int32_t Prop, const Variant& Value);
  bool GetOptionProp(int32_t Prop, Variant& Value);

  TCriticalSection CacheLock;
  std::unique_ptr<TCRCommand> CachedCommand;
  std::unique_ptr<TCRRecordSet> CachedRecordSet;
};

}  // namespace tavrin
