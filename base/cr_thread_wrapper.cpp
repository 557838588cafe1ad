// Worker-thread wrapper. The worker waits for its start event, signals the
// started event, runs the work unless termination was asked for, and in
// every case runs the end handling (State 3, then OnTerminate) exactly once.
#include "base/cr_thread_wrapper.h"

#include "base/thread_exception_report.h"

namespace tavrin {

// ---------------------------------------------------------------------------
// TCRThread

TCRThread::TCRThread(TCRThreadWrapper* Wrapper) : wrapper_(Wrapper) {
  if (Wrapper == nullptr) throw EAssertionFailed("TCRThread needs its wrapper");
  Start();
}

TCRThread::~TCRThread() {
  Terminate();
  startEvent_.SetEvent();
  WaitFor();
}

void TCRThread::Execute() {
  startEvent_.WaitFor(INFINITE);
  startedEvent_.SetEvent();
  try {
    if (!Terminated()) wrapper_->DoExecute();
  } catch (const EAbort&) {
    // an abort ends the work silently
  } catch (const Exception& E) {
    try {
      wrapper_->HandleException(E);
    } catch (...) {
      wrapper_->HandleEnd();
      throw;
    }
  } catch (...) {
    wrapper_->HandleEnd();
    throw;  // other raised objects propagate (kept by the thread)
  }
  wrapper_->HandleEnd();
}

// ---------------------------------------------------------------------------
// TCRThreadWrapper

TCRThreadWrapper::TCRThreadWrapper(bool) { thread_ = std::make_unique<TCRThread>(this); }

TCRThreadWrapper::~TCRThreadWrapper() { Destroy(); }

void TCRThreadWrapper::Start() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (state_ != 0 || !thread_) return;
    state_ = 1;
    thread_->startEvent_.SetEvent();
  }
  thread_->startedEvent_.WaitFor(INFINITE);
}

void TCRThreadWrapper::Terminate() {
  std::lock_guard<std::mutex> lock(lock_);
  if (state_ != 1) return;
  state_ = 2;
  thread_->Terminate();
}

bool TCRThreadWrapper::IsTerminated() const {
  std::lock_guard<std::mutex> lock(lock_);
  return state_ == 2 || state_ == 3;
}

uint8_t TCRThreadWrapper::State() const {
  std::lock_guard<std::mutex> lock(lock_);
  return state_;
}

void TCRThreadWrapper::PostEvent(TObject* Event) {
  if (!OnPostEvent) return;
  try {
    OnPostEvent(this, Event);
  } catch (const std::exception& E) {
    ReportThreadException(E);
  }
}

void TCRThreadWrapper::SendEvent(TObject* Event, const std::vector<Variant>& Args) {
  if (IsTerminated()) return;
  if (OnSendEvent) OnSendEvent(this, Event, Args);
}

std::unique_ptr<Exception> TCRThreadWrapper::CloneException(const Exception& E) {
  return std::make_unique<Exception>(E.Message());
}

void TCRThreadWrapper::HandleException(const Exception& E) {
  if (storedException_) throw EAssertionFailed("TCRThreadWrapper: an exception is already stored");
  storedException_ = CloneException(E);
  bool fail = true;
  try {
    if (OnException) OnException(this, storedException_.get(), fail);
  } catch (...) {
    storedException_.reset();
    throw;
  }
  // The worker is never the main thread, so the copy is not raised again.
  storedException_.reset();
}

void TCRThreadWrapper::HandleEnd() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    state_ = 3;
  }
  if (OnTerminate) OnTerminate(this);
}

void TCRThreadWrapper::Destroy() {
  uint8_t state;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (destroyed_) return;
    destroyed_ = true;
    if (state_ == 1) {
      state_ = 2;
      thread_->Terminate();
    }
    state = state_;
  }
  if (state == 1 || state == 2) thread_->WaitFor();
  thread_.reset();  // a never-started worker ends here, through the end handling
}

}  // namespace tavrin
