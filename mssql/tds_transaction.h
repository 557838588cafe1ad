// TTDS7Transaction, the SQL Server transaction of one connection. From TDS
// 7.2 it begins, commits, rolls back and sets savepoints with
// transaction-manager requests on its own command context; the server's
// ENVCHANGE replies keep the descriptor in its transaction context, which
// the protocol quotes in the ALL_HEADERS of every request. Before TDS 7.2 it
// sends T-SQL texts through the connection.
// Invariants:
//  - The descriptor is set and cleared only by the server's replies (or by
//    Reset); this object never invents one.
//  - The active flag changes only after the server accepted the request: a
//    failed Commit or Rollback leaves the transaction active.
//  - Every check (the connection, the busy state, the names) runs before
//    anything is sent.
//  - The protocol never keeps a pointer to a transaction context that is
//    gone: a connection leaving the transaction, and the transaction's end,
//    unregister it. As in the base, connections are referenced, not owned:
//    a connection leaves the transaction before it is freed (the
//    connection's own internal transaction sees to that).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "access/cr_connection.h"
#include "access/cr_transaction.h"
#include "tds/tds_command_context.h"
#include "tds/tds_login.h"

namespace tavrin {

class TMSSQLConnection;
class TTDS7Protocol;

namespace mstxmsg {
inline constexpr const char* SNoConnectionsInTransaction = "There are no connections in the transaction";
inline constexpr const char* SMultiConnectionsInTransaction = "There are more than one connection in the transaction";
inline constexpr const char* SConnectionInTransactionNotActive =
    "One of the connections in the transaction is not active";
inline constexpr const char* SNotSQLServerConnection =
    "The connection of the transaction is not a SQL Server connection";
inline constexpr const char* SEmptySavepointName = "Savepoint name must not be empty";
}  // namespace mstxmsg

class TTDS7Transaction : public TCRTransaction {
 public:
  TAVRIN_CLASS(TTDS7Transaction, TCRTransaction)

  // The class reference TMSSQLConnection::GetTransactionClass answers.
  static const TCRTransactionClass& Class();

  TTDS7Transaction();
  ~TTDS7Transaction() override;

  // Unregisters the transaction context from the connection's protocol
  // before the connection leaves.
  bool RemoveConnection(TCRConnection* Connection) override;
  void StartTransaction() override;
  void Commit() override;
  void Rollback() override;
  void Savepoint(const std::string& Name) override;
  void RollbackToSavepoint(const std::string& Name) override;
  // Forgets the transaction without a request: not active, descriptor 0,
  // the command context detached from its protocol.
  void Reset() override;

  // The single connection of the transaction, connected; the three
  // connection messages otherwise.
  TMSSQLConnection& GetConnection();

  TTDS7CommandContext& GetCommandContext() noexcept { return *CommandContext; }
  TTDS7TransactionContext& GetTransactionContext() noexcept { return *TransactionContext; }

  // The T-SQL texts used before TDS 7.2. Names are bracket-quoted with each
  // "]" doubled; ServerMajorVersion 8 or lower puts the guard query first.
  static std::string SavepointSQL(const std::string& Name, int32_t ServerMajorVersion);
  static std::string RollbackToSavepointSQL(const std::string& Name);
  static std::string QuoteSavepointName(const std::string& Name);

 private:
  TTDS7Protocol& ProtocolOf(TMSSQLConnection& Connection) const;
  static bool IsTDS72(const TTDS7Protocol& Protocol) noexcept;
  void Unregister(TCRConnection* Connection) noexcept;

  std::unique_ptr<TTDS7CommandContext> CommandContext;
  std::unique_ptr<TTDS7TransactionContext> TransactionContext;
};

}  // namespace tavrin
