// The database-neutral transaction: the connections it spans, the active
// flag, the isolation level (property 22), flag 23 and the lock a batch
// execution holds. Starting, committing and rolling back are the provider's;
// the base refuses them, and refuses the retaining forms and savepoints as
// not supported (the SQL Server provider keeps CommitRetaining,
// RollbackRetaining and ReleaseSavepoint refused).
// Connections are referenced, never owned; a connection is listed once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/rtl_classes.h"
#include "base/rtl_threads.h"
#include "base/rtl_variant.h"

namespace tavrin {

class TCRConnection;

enum TCRIsolationLevel : uint8_t {
  ilReadCommitted = 0,
  ilReadUnCommitted = 1,
  ilRepeatableRead = 2,
  ilIsolated = 3,
  ilSnapshot = 4,
  ilCustom = 5
};

enum TCRTransactionAction : uint8_t { taCommit = 0, taRollback = 1 };

class TCRConnections : public TListOf<TCRConnection> {
 public:
  TCRConnection* GetItem(int Index) const { return Items(Index); }
};

class TCRTransaction : public TObject {
 public:
  TAVRIN_CLASS(TCRTransaction, TObject)

  TCRTransaction();
  ~TCRTransaction() override;
  TCRTransaction(const TCRTransaction&) = delete;
  TCRTransaction& operator=(const TCRTransaction&) = delete;

  // False (and no change) when the connection is listed already.
  virtual bool AddConnection(TCRConnection* Connection);
  // False when the connection is not listed.
  virtual bool RemoveConnection(TCRConnection* Connection);
  // Identifiers 22 (isolation level) and 23; others raise the internal error.
  virtual bool SetProp(int32_t Prop, const Variant& Value);
  virtual bool GetProp(int32_t Prop, Variant& Value);
  virtual bool GetInTransaction() const { return InTransaction; }
  virtual bool GetInTransactionForCheck() const { return InTransaction; }
  // Takes over the source's active state; from an active source this object
  // no longer owns the transaction.
  virtual void AssignConnect(const TCRTransaction* Source);
  virtual void StartTransaction();
  virtual void Commit();
  virtual void Rollback();
  virtual bool QueryFlag12() const { return false; }
  virtual void CommitRetaining();
  virtual void RollbackRetaining();
  virtual void Savepoint(const std::string& Name);
  virtual void ReleaseSavepoint(const std::string& Name);
  virtual void RollbackToSavepoint(const std::string& Name);
  virtual void Reset() { InTransaction = false; }
  virtual bool QueryFlag19() const { return false; }

  void Lock() { lock_.Enter(); }
  void Unlock() { lock_.Leave(); }
  // "Can't perform operation on active transaction" when active.
  void CheckInactive() const;
  // "Can't perform operation on inactive transaction" when inactive.
  void CheckActive() const;

  TCRConnections& GetConnections() noexcept { return *Connections; }
  TCRIsolationLevel GetIsolationLevel() const noexcept { return IsolationLevel; }
  bool GetTransactionFlag23() const noexcept { return TransactionFlag23; }
  bool GetOwnsTransaction() const noexcept { return OwnsTransaction; }

 protected:
  bool InTransaction = false;
  std::unique_ptr<TCRConnections> Connections;
  TCRIsolationLevel IsolationLevel = ilReadCommitted;
  bool TransactionFlag23 = false;
  bool OwnsTransaction = true;

 private:
  TCriticalSection lock_;
};

}  // namespace tavrin
