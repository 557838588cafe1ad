// The worker of a non-blocking SQL Server execution or background fetch: a
// thread wrapper that runs one routine of its owner command on the worker
// thread and copies an exception raised there through the connector of the
// command's connection, so the copy keeps what the provider's error carries
// (a server error stays a server error).
//
//  - Owner is not owned and must outlive the wrapper; the owner's connection
//    and connector are read on the worker thread while the work runs, so the
//    owner does not change them meanwhile.
//  - Besides the copy handed to the exception hook, the wrapper keeps one
//    copy of the exception for the owner's thread, which takes it (under the
//    wrapper's lock) once the work has ended.
//  - The destructor stops and joins the worker before the members go.
#pragma once

#include <memory>
#include <mutex>

#include "access/cr_command.h"
#include "base/cr_thread_wrapper.h"

namespace tavrin {

using TSqlWorkMethod = TMethod<void()>;

class TSqlThreadWrapper : public TCRThreadWrapper {
  TAVRIN_CLASS(TSqlThreadWrapper, TCRThreadWrapper)

 public:
  TSqlThreadWrapper(TCRCommand* Owner, const TSqlWorkMethod& Work);
  ~TSqlThreadWrapper() override;

  TCRCommand* GetOwner() const noexcept { return Owner; }
  const TSqlWorkMethod& GetWork() const noexcept { return Work; }

  // The kept copy of the exception the work raised (null when none, or once
  // taken). Meant for the owner's thread after the work has ended.
  std::unique_ptr<Exception> TakeException();

 protected:
  // Runs Work when it is assigned.
  void DoExecute() override;
  // The connector's CreateError when the owner's connection has a
  // connector; otherwise a plain Exception with E's message.
  std::unique_ptr<Exception> CloneException(const Exception& E) override;

 private:
  std::unique_ptr<Exception> CopyError(const Exception& E) const;

  TCRCommand* Owner;  // not owned
  TSqlWorkMethod Work;
  std::mutex keptLock_;
  std::unique_ptr<Exception> kept_;
};

}  // namespace tavrin
