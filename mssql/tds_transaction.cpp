// TTDS7Transaction (tds_transaction.h): transaction-manager requests from
// TDS 7.2, the T-SQL texts before it.
#include "mssql/tds_transaction.h"

#include "base/rtl_exception.h"
#include "mssql/ms_connection.h"
#include "mssql/tds_connector.h"
#include "tds/tds_protocol.h"
#include "tds/tds_transaction.h"

namespace tavrin {

namespace {
constexpr const char* SBeginTransaction = "BEGIN TRANSACTION";
// The @@TRANCOUNT test keeps the server from raising an error when no transaction is open, for
// instance after the server has already rolled it back.
constexpr const char* SCommitTransaction = "IF @@TRANCOUNT > 0 COMMIT TRANSACTION";
constexpr const char* SRollbackTransaction = "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION";

// Both savepoint methods call this first, so an empty name is reported even when the transaction
// has no usable connection.
void CheckSavepointName(const std::string& Name) {
  // An empty name in a rollback request means the whole transaction.
  if (Name.empty()) throw Exception(mstxmsg::SEmptySavepointName);
}
}  // namespace

const TCRTransactionClass& TTDS7Transaction::Class() { return TCRTransactionClass::Of<TTDS7Transaction>(); }

// The command context starts without a protocol, since no connection is known yet.
TTDS7Transaction::TTDS7Transaction()
    : CommandContext(std::make_unique<TTDS7CommandContext>(nullptr)),
      TransactionContext(std::make_unique<TTDS7TransactionContext>()) {}

TTDS7Transaction::~TTDS7Transaction() {
  // The contexts are members and outlive this body, so each protocol lets go of its pointer before
  // the object it points to is destroyed.
  for (int i = 0; i < Connections->Count(); ++i) Unregister(Connections->Items(i));
}

void TTDS7Transaction::Unregister(TCRConnection* Connection) noexcept {
  // While a connection is being destroyed its SQL Server layer is gone
  // already, and so is the protocol: the cast fails and nothing is touched.
  auto* ms = dynamic_cast<TMSSQLConnection*>(Connection);
  if (ms == nullptr || ms->GetTDSConnector() == nullptr) return;
  TTDS7Protocol& p = ms->GetTDSConnector()->GetProtocol();
  // The protocol may by now point at another transaction's context, and that registration must
  // stay.
  if (p.GetCurrentTransaction() == TransactionContext.get()) {
    p.SetCurrentTransaction(nullptr);
    // A server transaction still open stays the connection's: its requests
    // must go on quoting it, or the server refuses every one of them.
    const uint64_t open = TransactionContext->TransactionDescriptor;
    if (open != 0) p.TransactionDescriptor = open;
  }
  if (CommandContext->Protocol == &p) CommandContext->SetProtocol(nullptr);
}

bool TTDS7Transaction::RemoveConnection(TCRConnection* Connection) {
  // A connection that is not in the list is not unregistered; the inherited method still decides
  // the result. Unregistering comes first, while the connection still belongs to the transaction.
  if (Connections->IndexOf(Connection) >= 0) Unregister(Connection);
  return TCRTransaction::RemoveConnection(Connection);
}

// The checks run from the list to the connection: count, class, then state. Because a missing
// connector raises here, ProtocolOf can use the connector without a test of its own.
TMSSQLConnection& TTDS7Transaction::GetConnection() {
  const int n = Connections->Count();
  if (n == 0) throw Exception(mstxmsg::SNoConnectionsInTransaction);
  if (n > 1) throw Exception(mstxmsg::SMultiConnectionsInTransaction);
  auto* ms = dynamic_cast<TMSSQLConnection*>(Connections->Items(0));
  if (ms == nullptr) throw EAssertionFailed(mstxmsg::SNotSQLServerConnection);
  if (!ms->GetConnected() || ms->GetTDSConnector() == nullptr)
    throw Exception(mstxmsg::SConnectionInTransactionNotActive);
  return *ms;
}

TTDS7Protocol& TTDS7Transaction::ProtocolOf(TMSSQLConnection& Connection) const {
  return Connection.GetTDSConnector()->GetProtocol();
}

bool TTDS7Transaction::IsTDS72(const TTDS7Protocol& Protocol) noexcept {
  return Protocol.GetTDSVersion() >= TDS_VERSION_72;
}

std::string TTDS7Transaction::QuoteSavepointName(const std::string& Name) {
  // Doubling keeps a bracket inside the name from ending the identifier: a]b becomes [a]]b].
  std::string q = "[";
  for (char c : Name) {
    q += c;
    if (c == ']') q += ']';
  }
  q += ']';
  return q;
}

std::string TTDS7Transaction::SavepointSQL(const std::string& Name, int32_t ServerMajorVersion) {
  std::string sql;
  // The semicolon ends the IF, so SAVE TRANSACTION runs whether or not the guard query did. That
  // query returns no rows because of WHERE 0 = 1.
  if (ServerMajorVersion <= 8) sql = "IF @@TRANCOUNT = 0 SELECT * FROM SYSOBJECTS WHERE 0 = 1; ";
  return sql + "SAVE TRANSACTION " + QuoteSavepointName(Name);
}

std::string TTDS7Transaction::RollbackToSavepointSQL(const std::string& Name) {
  return "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION " + QuoteSavepointName(Name);
}

void TTDS7Transaction::StartTransaction() {
  TMSSQLConnection& connection = GetConnection();
  TTDS7Protocol& protocol = ProtocolOf(connection);
  // Registered before the request goes out, so that the descriptor in the server's reply lands in
  // this object's context.
  protocol.SetCurrentTransaction(TransactionContext.get());
  if (IsTDS72(protocol)) {
    CommandContext->Component = &connection;
    CommandContext->SendTransactionManagerRequest(protocol, TM_BEGIN_XACT, IsolationLevel, std::string(), TBytes());
  } else {
    // BEGIN TRANSACTION carries no isolation level, so it is set on the connection first; from TDS
    // 7.2 it travels inside the request.
    connection.SetIsolationLevel(IsolationLevel);
    connection.RunBatch(SBeginTransaction);
  }
  InTransaction = true;
}

void TTDS7Transaction::Commit() {
  TMSSQLConnection& connection = GetConnection();
  TTDS7Protocol& protocol = ProtocolOf(connection);
  // A descriptor of 0 means the server has no transaction open for this object, so nothing is sent
  // and only the flag is cleared. Before 7.2 the @@TRANCOUNT test in the text does the same job.
  // An exception from either path skips the last line.
  if (!IsTDS72(protocol)) {
    connection.RunBatch(SCommitTransaction);
  } else if (TransactionContext->TransactionDescriptor != 0) {
    CommandContext->Component = &connection;
    CommandContext->SendTransactionManagerRequest(protocol, TM_COMMIT_XACT, IsolationLevel, std::string(), TBytes());
  }
  InTransaction = false;
}

void TTDS7Transaction::Rollback() {
  TMSSQLConnection& connection = GetConnection();
  TTDS7Protocol& protocol = ProtocolOf(connection);
  // Follows the same paths as Commit. The empty name makes the request end the whole transaction;
  // RollbackToSavepoint sends the same request type with a name.
  if (!IsTDS72(protocol)) {
    connection.RunBatch(SRollbackTransaction);
  } else if (TransactionContext->TransactionDescriptor != 0) {
    CommandContext->Component = &connection;
    CommandContext->SendTransactionManagerRequest(protocol, TM_ROLLBACK_XACT, IsolationLevel, std::string(),
                                                  TBytes());
  }
  InTransaction = false;
}

void TTDS7Transaction::Savepoint(const std::string& Name) {
  CheckSavepointName(Name);
  TMSSQLConnection& connection = GetConnection();
  TTDS7Protocol& protocol = ProtocolOf(connection);
  // Unlike Commit, this does not look at the descriptor: the request is sent even when it is 0,
  // and the server's answer decides.
  if (IsTDS72(protocol)) {
    CommandContext->Component = &connection;
    CommandContext->SendTransactionManagerRequest(protocol, TM_SAVE_XACT, IsolationLevel, Name, TBytes());
  } else {
    connection.RunBatch(SavepointSQL(Name, connection.GetServerMajorVersion()));
  }
}

void TTDS7Transaction::RollbackToSavepoint(const std::string& Name) {
  CheckSavepointName(Name);
  TMSSQLConnection& connection = GetConnection();
  TTDS7Protocol& protocol = ProtocolOf(connection);
  // InTransaction is left alone on purpose of the operation: going back to a savepoint undoes work
  // but keeps the transaction open, so a Commit or Rollback must still follow.
  if (IsTDS72(protocol)) {
    CommandContext->Component = &connection;
    CommandContext->SendTransactionManagerRequest(protocol, TM_ROLLBACK_XACT, IsolationLevel, Name, TBytes());
  } else {
    connection.RunBatch(RollbackToSavepointSQL(Name));
  }
}

void TTDS7Transaction::Reset() {
  TCRTransaction::Reset();
  // The context is emptied, not replaced, so a pointer the protocol holds to it stays valid.
  TransactionContext->Reset();
  CommandContext->SetProtocol(nullptr);
}

}  // namespace tavrin
