// The worker-thread wrapper: runs one piece of work (DoExecute) on a thread
// of its own and reports an exception of the work and the end of the work
// through method callbacks, all on the worker thread.
// State: 0 created, 1 running, 2 terminating, 3 finished; it changes only
// under the wrapper's lock. The worker thread is created (and waits) at
// construction, is released by Start, and is always joined by Destroy, which
// the destructor runs. A subclass whose DoExecute uses its own members calls
// Destroy() in its destructor, so the work has ended before they go away;
// Destroy runs once, later calls do nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/rtl_classes.h"
#include "base/rtl_exception.h"
#include "base/rtl_threads.h"
#include "base/rtl_variant.h"

namespace tavrin {

class TCRThreadWrapper;

using TCRPostEventMethod = TMethod<void(TObject* Sender, TObject* Event)>;
using TCRSendEventMethod = TMethod<void(TObject* Sender, TObject* Event, const std::vector<Variant>& Args)>;
using TCRExceptionMethod = TMethod<void(TObject* Sender, Exception* E, bool& Fail)>;

// The worker thread of a wrapper (4 MiB stack, started at creation).
class TCRThread final : public TThread {
 public:
  // Wrapper must be given (EAssertionFailed otherwise).
  explicit TCRThread(TCRThreadWrapper* Wrapper);
  // Terminates, lets a never-started worker end, and joins.
  ~TCRThread() override;

 protected:
  void Execute() override;

 private:
  friend class TCRThreadWrapper;
  TCRThreadWrapper* wrapper_;  // the owner
  TEvent startedEvent_{false};
  TEvent startEvent_{false};
};

class TCRThreadWrapper : public TObject {
  TAVRIN_CLASS(TCRThreadWrapper, TObject)

 public:
  // Creates the worker, which waits for Start. Flag has no effect.
  explicit TCRThreadWrapper(bool Flag = false);
  ~TCRThreadWrapper() override;

  // State 0: releases the worker and waits until it has begun. Otherwise
  // nothing (a second Start does not run the work again).
  void Start();
  // State 1: State 2 and the worker is asked to terminate; DoExecute must
  // look at IsTerminated / the thread's Terminated flag.
  void Terminate();
  bool IsTerminated() const;
  uint8_t State() const;

  // Called by the work: OnPostEvent (Sender, Event); its exceptions are
  // reported and do not reach the work.
  void PostEvent(TObject* Event);
  // Called by the work: OnSendEvent (Sender, Event, Args) unless terminated.
  void SendEvent(TObject* Event, const std::vector<Variant>& Args = {});

  // Terminates a running work, joins the worker and frees it. A worker that
  // was never started ends without running DoExecute but still calls
  // OnTerminate. Runs once.
  void Destroy();

  TCRPostEventMethod OnPostEvent;
  TCRSendEventMethod OnSendEvent;
  TCRExceptionMethod OnException;
  TNotifyEvent OnTerminate;

 protected:
  // The work; runs on the worker thread. Does nothing here.
  virtual void DoExecute() {}
  // A copy of E for the owner: here a plain Exception with E's message.
  virtual std::unique_ptr<Exception> CloneException(const Exception& E);

  // The worker's termination request (for DoExecute).
  bool WorkerTerminated() const noexcept { return thread_ && thread_->Terminated(); }

 private:
  friend class TCRThread;
  void HandleException(const Exception& E);
  void HandleEnd();

  mutable std::mutex lock_;
  std::unique_ptr<TCRThread> thread_;
  std::unique_ptr<Exception> storedException_;
  uint8_t state_ = 0;
  bool destroyed_ = false;
};

}  // namespace tavrin
