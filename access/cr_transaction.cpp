// TCRTransaction: the base behaviour and refusals of a provider transaction.
#include "access/cr_transaction.h"

#include "access/cr_props.h"
#include "base/rtl_exception.h"

namespace tavrin {

namespace {
constexpr const char* SProcedureMustBeOverriden = "The %s procedure must be overriden";
constexpr const char* SOperationNotSupported = "Operation is not supported by the database";
constexpr const char* SInTransaction = "Can't perform operation on active transaction";
constexpr const char* SNotInTransaction = "Can't perform operation on inactive transaction";

[[noreturn]] void MustBeOverriden(const char* Method) {
  throw Exception(Format(SProcedureMustBeOverriden, Method));
}
[[noreturn]] void NotSupported() { throw Exception(SOperationNotSupported); }
}  // namespace

// GetConnections, AddConnection and RemoveConnection dereference the list unchecked, so it must
// exist from construction on.
TCRTransaction::TCRTransaction() : Connections(std::make_unique<TCRConnections>()) {}

TCRTransaction::~TCRTransaction() = default;

// Searching before adding keeps entries unique, so a single RemoveConnection undoes any number of
// repeated adds.
bool TCRTransaction::AddConnection(TCRConnection* Connection) {
  if (Connections->IndexOf(Connection) >= 0) return false;
  Connections->Add(Connection);
  return true;
}

// Remove yields a position, so 0 (the first entry) counts as found and only a negative result
// means not listed.
bool TCRTransaction::RemoveConnection(TCRConnection* Connection) { return Connections->Remove(Connection) >= 0; }

// Only stores the value: no check for an active transaction is made and nothing is sent to the
// server here.
bool TCRTransaction::SetProp(int32_t Prop, const Variant& Value) {
  switch (Prop) {
    case prIsolationLevel:
      IsolationLevel = static_cast<TCRIsolationLevel>(PropToOrdinal(Value));
      return true;
    case prTransactionFlag23:
      TransactionFlag23 = PropToBool(Value);
      return true;
    default:
      RaiseInvalidProp("TCRTransaction.SetProp", Prop);
  }
}

bool TCRTransaction::GetProp(int32_t Prop, Variant& Value) {
  switch (Prop) {
    case prIsolationLevel:
      // The level travels as its ordinal: ilSnapshot reads back as 4, which SetProp casts to
      // ilSnapshot again.
      Value = Variant(static_cast<uint8_t>(IsolationLevel));
      return true;
    case prTransactionFlag23:
      Value = Variant(TransactionFlag23);
      return true;
    default:
      RaiseInvalidProp("TCRTransaction.GetProp", Prop);
  }
}

// A null source changes nothing. An inactive source clears InTransaction but leaves
// OwnsTransaction alone, so after an active source and then an inactive one, both flags are false.
void TCRTransaction::AssignConnect(const TCRTransaction* Source) {
  if (Source == nullptr) return;
  InTransaction = Source->GetInTransaction();
  if (InTransaction) OwnsTransaction = false;
}

// Throws before touching InTransaction, so a provider's override has to maintain that flag itself.
void TCRTransaction::StartTransaction() { MustBeOverriden("TCRTransaction.StartTransaction"); }
void TCRTransaction::Commit() { MustBeOverriden("TCRTransaction.Commit"); }
void TCRTransaction::Rollback() { MustBeOverriden("TCRTransaction.Rollback"); }
void TCRTransaction::CommitRetaining() { NotSupported(); }
void TCRTransaction::RollbackRetaining() { NotSupported(); }
void TCRTransaction::Savepoint(const std::string& /*Name*/) { NotSupported(); }
void TCRTransaction::ReleaseSavepoint(const std::string& /*Name*/) { NotSupported(); }
void TCRTransaction::RollbackToSavepoint(const std::string& /*Name*/) { NotSupported(); }

// Asks the virtual getter rather than the field, so a provider that overrides GetInTransaction
// also decides the outcome here and in CheckActive.
void TCRTransaction::CheckInactive() const {
  if (GetInTransaction()) throw Exception(SInTransaction);
}

void TCRTransaction::CheckActive() const {
  if (!GetInTransaction()) throw Exception(SNotInTransaction);
}

}  // namespace tavrin
