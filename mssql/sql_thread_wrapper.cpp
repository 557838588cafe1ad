// SQL Server worker-thread wrapper (sql_thread_wrapper.h).
#include "mssql/sql_thread_wrapper.h"

#include "access/cr_connection.h"

namespace tavrin {

TSqlThreadWrapper::TSqlThreadWrapper(TCRCommand* Owner, const TSqlWorkMethod& Work)
    : TCRThreadWrapper(false), Owner(Owner), Work(Work) {}

// The work may still run: stop it before Owner, Work and the kept copy go.
TSqlThreadWrapper::~TSqlThreadWrapper() { Destroy(); }

void TSqlThreadWrapper::DoExecute() {
  if (Work) Work();
}

std::unique_ptr<Exception> TSqlThreadWrapper::CopyError(const Exception& E) const {
  TCRConnection* connection = Owner != nullptr ? Owner->GetConnection() : nullptr;
  TCRConnector* connector = connection != nullptr ? connection->GetConnector() : nullptr;
  std::unique_ptr<Exception> copy;
  if (connector != nullptr) copy = connector->CreateError(E);
  if (!copy) copy = std::make_unique<Exception>(E.Message());
  return copy;
}

std::unique_ptr<Exception> TSqlThreadWrapper::CloneException(const Exception& E) {
  std::unique_ptr<Exception> kept = CopyError(E);
  {
    std::lock_guard<std::mutex> lock(keptLock_);
    kept_ = std::move(kept);  // the last one wins
  }
  return CopyError(E);
}

std::unique_ptr<Exception> TSqlThreadWrapper::TakeException() {
  std::lock_guard<std::mutex> lock(keptLock_);
  return std::move(kept_);
}

}  // namespace tavrin
