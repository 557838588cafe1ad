// TMSSQLConnection, the SQL Server connection over TDS: its options
// (SetProp/GetProp with the ids of mssql/ms_props.h), the owned connector,
// the session set-up batch that follows every login, the edition query and
// the Azure/edition tests, Ping, CheckIsValid, GetLastIdentity and the
// database and provider switches.
//
// Invariants:
//  - Connector is owned while OwnsConnector is set; a connection that shares
//    another's connector (AssignConnect) never creates, frees or
//    disconnects it.
//  - EditionText/EngineEdition are cleared at every session set-up; the
//    edition query never runs inside itself.
//  - The connection's own statements (set-up, edition query, ping, USE,
//    @@IDENTITY) run through RunBatch/RunQuery, straight over a command
//    context of the protocol under the connection lock, until the TDS 7
//    record set can take the queries over; server errors reach the
//    connector's HandleServerErrors as for any request.
//  - A connection whose connector is freed (provider change) is no longer
//    connected.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/cr_connection.h"
#include "base/rtl_variant.h"
#include "mssql/ms_props.h"
#include "mssql/tds_connector.h"

namespace tavrin {

class TMSSQLConnection : public TCRConnection {
 public:
  TAVRIN_CLASS(TMSSQLConnection, TCRConnection)

  TMSSQLConnection();
  ~TMSSQLConnection() override;

  bool CanReuseCommand(TCRCommand* Command) override;
  void InitInternalCommand(TCRCommand* Command) override;
  bool CanReuseRecordSet(TCRRecordSet* RecordSet) override;
  const TCRCommandClass& GetCommandClass() override;          // TTDS7Command
  const TCRTransactionClass& GetTransactionClass() override;  // TTDS7Transaction
  const TCRMapRulesClass& GetMapRulesClass() override;        // TMSMapRules
  const TCRRecordSetClass& GetRecordSetClass() override;      // TTDS7RecordSet
  const TCRLoaderClass& GetLoaderClass() override;            // TTDS7Loader
  // TTDS7MetaData from SQL Server 2005 (major version 9) on, else TTDS7MetaData2000.
  const TCRMetaDataClass& GetMetaDataClass() override;

  void Connect(const std::string& ConnectString) override;
  void Disconnect() override;
  // "SELECT 1".
  void Ping() override;
  void Assign(const TCRConnection& Source) override;
  void AssignConnect(TCRConnection* Source) override;
  void SetIsolationLevel(TCRIsolationLevel Value) override;
  void SetServer(const std::string& Value) override;
  // Never raises: false when not connected or "/* Check connection */" fails.
  bool CheckIsValid() override;
  std::string GetServerVersion() override;
  std::string GetServerVersionFull() override;
  std::string GetClientVersion() override;
  TCRConnector* GetConnector() override { return Connector; }
  bool SetProp(int32_t Prop, const Variant& Value) override;
  bool GetProp(int32_t Prop, Variant& Value) override;
  // The two capability queries no caller uses.
  virtual bool IsNotCompact() const noexcept { return Provider != prCompact; }
  virtual bool CanChangeDatabase() const noexcept { return true; }

  TTDS7Connector* GetTDSConnector() const noexcept { return Connector; }
  int32_t GetServerMajorVersion() const noexcept;
  // "SELECT @@IDENTITY": 0 without a row or for NULL; 0 for the compact edition.
  int64_t GetLastIdentity();
  void SetDatabase(const std::string& Name);
  void SetProvider(TMSProvider Value);

  // Edition tests; each runs the edition query when its answer is missing.
  bool IsSqlAzure();
  bool IsEngineEdition6();
  bool IsEngineEdition11();
  static bool IsCompactServerVersion(int32_t Major) noexcept { return Major == 3 || Major == 4; }

  // The session set-up after a login (also after a database change on SQL
  // Azure): marks the connection connected and sends the set-up batch.
  void SessionSetup();
  // For a connection handed to a new user: the server resets the session
  // (the reset flag on the next request) and the set-up runs again on top
  // of it. The reset goes out now, with the set-up batch or on an empty
  // batch of its own, so a connection that died while idle fails here.
  void ResetSession();
  // The set-up batch text ("" when there is nothing to send).
  std::string BuildSessionSetupBatch();
  // The isolation statement of Level; "Unsupported transaction isolation level" for others.
  static std::string IsolationLevelStatement(TCRIsolationLevel Level);

  // Runs a batch without result rows; runs a query and answers the first
  // row (empty without one; NULL values as null variants).
  void RunBatch(const std::string& SQL);
  std::vector<Variant> RunQuery(const std::string& SQL);

  const std::string& GetHost() const noexcept { return Host; }
  const std::string& GetInstance() const noexcept { return Instance; }
  const std::string& GetDatabase() const noexcept { return Database; }
  const std::string& GetEditionText() const noexcept { return EditionText; }
  int32_t GetEngineEdition() const noexcept { return EngineEdition; }
  TMSProvider GetProvider() const noexcept { return Provider; }

  // Option values (read by the connector and the commands).
  int32_t ConnectionTimeout = MSDefaultConnectionTimeout;
  int32_t Port = MSDefaultPort;
  bool MultipleConnections = false;
  TIPVersion IPVersion = ivIPv4;
  uint8_t Authentication = MSDefaultAuthentication;
  bool QuotedIdentifier = true;
  bool Encrypt = false;
  int32_t PacketSize = MSDefaultPacketSize;
  std::string ApplicationName;
  bool AutoTranslate = true;
  bool MultipleActiveResultSets = false;
  bool TrustServerCertificate = false;
  int32_t DefaultLockTimeout = MSDefaultLockTimeout;
  bool SetLockTimeout = false;
  int32_t LocaleIdentifier = MSDefaultLocaleIdentifier;
  TApplicationIntent ApplicationIntent = aiReadWrite;
  bool TrustSelfSignedCertificate = false;
  std::string HostNameInCertificate;
  std::string ServerCertificate;
  std::string Charset;
  bool UseNoBrowseTable = false;
  bool WideMemos = true;

 protected:
  // The connector Connect creates when there is none (tests give another Browser port).
  virtual std::unique_ptr<TTDS7Connector> NewConnector();
  void RunEditionQuery();
  // The protocol of a connected connector; raises when there is none.
  TTDS7Protocol& RequireProtocol();
  void FreeConnector() noexcept;

  // Connector is OwnedConnector, or another connection's (AssignConnect).
  std::unique_ptr<TTDS7Connector> OwnedConnector;
  TTDS7Connector* Connector = nullptr;
  TMSProvider Provider = prAuto;
  std::string Host;
  std::string Instance;
  std::string Database;
  std::string EditionText;
  int32_t EngineEdition = 0;
  bool EditionQueryRunning = false;

 private:
  // Ids stored with no other effect, kept so that Assign carries them.
  struct StoredOptions {
    std::string Text1017, Text1019, Text1025, Text1031, Text1042, Text1083, Text1040, Text1050;
    bool Flag1030 = false, Flag1079 = true, Flag1081 = false;
    int32_t Value1041 = 128, Value1021 = 0, Value1022 = 0, Value1051 = 128, Value1052 = 100, Value1054 = 60,
            Value1055 = 640, Value1056 = 10, Value1058 = 2000, Value1059 = 100;
    uint8_t Ordinal1088 = 0, Ordinal1057 = 0, Ordinal1060 = 1, Ordinal1062 = 0, Ordinal1065 = 0, Ordinal1082 = 0;
  };
  bool SetStoredProp(int32_t Prop, const Variant& Value);
  bool GetStoredProp(int32_t Prop, Variant& Value);
  StoredOptions Stored;
};

}  // namespace tavrin
