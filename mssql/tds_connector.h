// The connector chain of a SQL Server connection: TSqlConnector (nothing of
// its own) -> TTDSConnector -> TTDS7Connector, the only one created. The
// connector turns the connection's settings into the login settings record,
// works out host and port from the server text (named instances through the
// SQL Server Browser over UDP), owns the TDS protocol object, follows one
// routing answer, and turns transport failures and server messages into
// ETDSError or info messages of the connection. It also caches at most one
// spare connection for commands that run while the main one is busy.
//
// Invariants:
//  - Lock serialises Connect, Disconnect and the spare-connection cache.
//  - The protocol lives as long as the connector; its transport exists only
//    between InitProtocol and the protocol's Disconnect.
//  - A failed Connect leaves the protocol disconnected.
//  - A handler that declares a failure handled never turns it into a normal
//    return: ETDSCancelled is raised instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/cr_connection.h"
#include "base/rtl_threads.h"
#include "mssql/tds_error.h"
#include "tds/tds_connection_settings.h"
#include "tds/tds_protocol.h"
#include "tds/tds_token.h"

namespace tavrin {

class TMSSQLConnection;

class TSqlConnector : public TCRConnector {
 public:
  TAVRIN_CLASS(TSqlConnector, TCRConnector)
  using TCRConnector::TCRConnector;
};

// The host, instance and port a server text names (FillLoginParams, steps
// 2 to 6, without the Browser): Port is 0 when neither the texts nor DefaultPort
// give one other than 0.
struct TTDSServerAddress {
  std::string Host;
  std::string Instance;
  int32_t Port = 0;
};
// Host and Instance are the server text split at its first backslash.
TTDSServerAddress ParseServerAddress(const std::string& Host, const std::string& Instance, int32_t DefaultPort);
// "(local)" in any case and "." -> "localhost"; anything else unchanged.
std::string MapLocalHost(const std::string& Host);
// The TCP port of Instance in a Browser reply text (after its 3-byte
// header): 0 when no "ServerName" record over TCP names it. Raises
// EConvertError for a port text that is not an integer.
int32_t FindInstancePort(const std::string& ReplyText, const std::string& Instance);

class TTDSConnector : public TSqlConnector {
 public:
  TAVRIN_CLASS(TTDSConnector, TSqlConnector)

  explicit TTDSConnector(TCRConnection* Owner);
  ~TTDSConnector() override;

  std::unique_ptr<Exception> CreateError(const Exception& E) override;
  void Connect() override;
  void Disconnect() override;
  void ChangeDatabase(const std::string& Name) override = 0;
  // "7.4" for TDS 7.4 (major "." minor of the version in use).
  std::string GetProtocolVersionText() override;
  int32_t GetProtocolVersion() override { return GetProtocolMajorVersion(); }
  int32_t GetProtocolMajorVersion();

  virtual const TCRConnectionClass& GetConnectionClass() = 0;
  virtual TIPVersion GetIPVersion() = 0;
  virtual void InitProtocol();
  virtual bool GetEncrypt() { return false; }
  virtual void FillLoginParams() = 0;
  virtual bool GetMultipleConnections() { return false; }

  // The Browser lookup: the TCP port of Instance on Host, 0 when it cannot
  // be found (no answer within a second, nothing matching).
  int32_t ResolveInstancePort(const std::string& Host, const std::string& Instance);

  // Spare connection for commands while this one is busy (not connected;
  // the caller connects it).
  std::unique_ptr<TCRConnection> AcquireSpareConnection();
  void ReleaseSpareConnection(std::unique_ptr<TCRConnection> C);
  void DropIdleSpareConnection();
  bool HasSpareConnection();

  bool ServerMajorAbove8() const noexcept { return ServerMajorVersion > 8; }

  // Protocol callbacks (bound to this connector).
  void RaiseConnectionError(int32_t ErrorCode, const std::string& Message, TObject* Owner);
  void HandleServerErrors(const std::vector<TTDSServerErrorContext>& Messages, TObject* Owner);
  void HandleInfoMessage(const TTDSServerErrorContext& Message);
  void HandleServerInfo(const std::string& ProgName, const std::string& Version, int32_t MajorVer, int32_t MinorVer);
  // ENVCHANGE 7; the TDS 7 connector keeps its locale identifier.
  virtual void HandleCollation(int32_t Value);

  TTDS7Protocol& GetProtocol() const noexcept { return *Protocol; }
  TTDSConnectionSettings& GetSettings() noexcept { return Settings; }
  const TTDSConnectionSettings& GetSettings() const noexcept { return Settings; }
  TCriticalSection& GetLock() noexcept { return Lock; }
  // Number of logins Connect ran (a routed connect counts two).
  int32_t GetLoginCount() const noexcept { return LoginCount; }

  std::string ServerProgName;
  std::string ServerVersionText;
  int32_t ServerMajorVersion = 0;
  int32_t ServerMinorVersion = 0;
  // UDP port the Browser is asked on.
  int32_t BrowserPort = 1434;

 protected:
  // Hands an error through the error handler, then raises it, or raises
  // ETDSCancelled when the handler declared it handled.
  [[noreturn]] void RaiseError(ETDSError& E);
  // The owner's info-message handler, when set.
  void NotifyInfo(ETDSError& E);
  void ConnectProtocol();
  virtual std::unique_ptr<TTDS7Protocol> NewProtocol();

  std::unique_ptr<TTDS7Protocol> Protocol;
  std::unique_ptr<TCRConnection> SpareConnection;
  TTDSConnectionSettings Settings;
  TCriticalSection Lock;
  int32_t LoginCount = 0;
};

class TTDS7Connector : public TTDSConnector {
 public:
  TAVRIN_CLASS(TTDS7Connector, TTDSConnector)

  // Fills the login settings (so Windows authentication fails here) and
  // creates the protocol. BrowserPort is the UDP port of the Browser.
  explicit TTDS7Connector(TMSSQLConnection* Owner, int32_t BrowserPort = 1434);
  ~TTDS7Connector() override;

  void ChangeDatabase(const std::string& Name) override;
  const TCRConnectionClass& GetConnectionClass() override;
  TIPVersion GetIPVersion() override;
  void InitProtocol() override;
  bool GetEncrypt() override;
  void FillLoginParams() override;
  bool GetMultipleConnections() override;
  void HandleCollation(int32_t Value) override;

  TMSSQLConnection& GetMSConnection() const noexcept;
};

}  // namespace tavrin
