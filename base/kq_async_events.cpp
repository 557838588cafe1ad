// Asynchronous events. A delivery is numbered when it is taken from the
// queue; Remove waits for that number to be finished, so a later delivery of
// the same method cannot be mistaken for the one it waits for. The current
// entry is cleared under the lock before waiters are woken.
#include "base/kq_async_events.h"

#include <algorithm>
#include <atomic>

#include "base/thread_exception_report.h"

namespace tavrin {

namespace {

std::mutex g_createLock;
std::atomic<TKqAsyncEventProcessor*> g_processor{nullptr};

struct ProcessorUnit {
  // Touching the synchronise queue here makes it outlive this unit, so the
  // processor can still be joined (pumping the queue) when the unit stops.
  ProcessorUnit() { TThread::CheckSynchronize(0); }
  std::unique_ptr<TKqAsyncEventProcessor> owned;
  ~ProcessorUnit() { FreeAsyncEventProcessor(); }
};
ProcessorUnit g_unit;

}  // namespace

// ---------------------------------------------------------------------------
// TKqEventHandlerThread

TKqEventHandlerThread::TKqEventHandlerThread(TKqAsyncEventProcessor* Processor) : processor_(Processor) {
  Start();
}

TKqEventHandlerThread::~TKqEventHandlerThread() {
  Terminate();
  processor_->hasWork_.SetEvent();
  WaitFor();
}

void TKqEventHandlerThread::Execute() {
  while (!Terminated()) {
    processor_->hasWork_.WaitFor(INFINITE);
    if (Terminated()) break;
    try {
      processor_->ProcessNext(true);
    } catch (...) {
      // nothing escapes the handler thread; the queue goes on
    }
  }
}

// ---------------------------------------------------------------------------
// TKqAsyncEventProcessor

TKqAsyncEventProcessor::TKqAsyncEventProcessor() {
  queue_.reserve(InitialCapacity);
  thread_ = std::make_unique<TKqEventHandlerThread>(this);
}

TKqAsyncEventProcessor::~TKqAsyncEventProcessor() { thread_.reset(); }

void TKqAsyncEventProcessor::Post(const TThreadMethod& Method) {
  if (!Method.Assigned()) return;
  std::lock_guard<std::mutex> lock(lock_);
  if (std::find(queue_.begin(), queue_.end(), Method) != queue_.end()) return;
  if (queue_.size() == queue_.capacity()) queue_.reserve(queue_.size() * 2);
  queue_.push_back(Method);
  hasWork_.SetEvent();
}

void TKqAsyncEventProcessor::Remove(const TThreadMethod& Method) {
  std::unique_lock<std::mutex> lock(lock_);
  auto it = std::find(queue_.begin(), queue_.end(), Method);
  if (it != queue_.end()) queue_.erase(it);
  if (!current_.Assigned() || !SameMethod(current_, Method)) return;
  if (currentOnMain_ && TThread::IsMainThread()) {
    // The delivery runs (or is about to run) in the main thread's
    // synchronisation beneath this call: take it back instead of waiting.
    current_ = TThreadMethod();
    return;
  }
  if (currentThread_ == std::this_thread::get_id()) return;  // removing itself
  const uint64_t delivery = delivery_;
  done_.wait(lock, [this, delivery] { return finished_ >= delivery; });
}

void TKqAsyncEventProcessor::RunCurrent(uint64_t Delivery) {
  TThreadMethod method;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (delivery_ != Delivery || !current_.Assigned()) return;  // taken back by Remove
    currentThread_ = std::this_thread::get_id();
    method = current_;
  }
  method();
}

bool TKqAsyncEventProcessor::ProcessNext(bool FromHandlerThread) {
  uint64_t delivery;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (queue_.empty()) {
      hasWork_.ResetEvent();
      return false;
    }
    current_ = queue_.front();
    queue_.erase(queue_.begin());
    currentThread_ = std::thread::id();
    currentOnMain_ = FromHandlerThread;
    if (FromHandlerThread) synchronizing_ = true;
    delivery = ++delivery_;
  }
  struct Finish {
    TKqAsyncEventProcessor* self;
    uint64_t delivery;
    ~Finish() {
      std::lock_guard<std::mutex> lock(self->lock_);
      self->current_ = TThreadMethod();
      self->currentThread_ = std::thread::id();
      self->currentOnMain_ = false;
      self->finished_ = delivery;
      self->done_.notify_all();
    }
  } finish{this, delivery};
  try {
    if (FromHandlerThread)
      TThread::Synchronize([this, delivery] { RunCurrent(delivery); });
    else
      RunCurrent(delivery);
  } catch (const EAbort&) {
  } catch (const Exception& E) {
    ReportThreadException(E);
  }
  return true;
}

int32_t TKqAsyncEventProcessor::Count() const {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<int32_t>(queue_.size());
}

int32_t TKqAsyncEventProcessor::Capacity() const {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<int32_t>(queue_.capacity());
}

// ---------------------------------------------------------------------------
// Process-wide processor

void InitAsyncEventProcessor() {
  if (g_processor.load(std::memory_order_acquire) != nullptr) return;
  std::lock_guard<std::mutex> lock(g_createLock);
  if (g_unit.owned) return;
  g_unit.owned = std::make_unique<TKqAsyncEventProcessor>();
  g_processor.store(g_unit.owned.get(), std::memory_order_release);
}

void PostAsyncEvent(const TThreadMethod& Method) {
  TKqAsyncEventProcessor* p = g_processor.load(std::memory_order_acquire);
  if (p == nullptr) throw Exception("Async event processor must be started");
  p->Post(Method);
}

void RemoveAsyncEvent(const TThreadMethod& Method) {
  if (TKqAsyncEventProcessor* p = g_processor.load(std::memory_order_acquire)) p->Remove(Method);
}

TKqAsyncEventProcessor* AsyncEventProcessor() noexcept { return g_processor.load(std::memory_order_acquire); }

void FreeAsyncEventProcessor() {
  std::unique_ptr<TKqAsyncEventProcessor> gone;
  {
    std::lock_guard<std::mutex> lock(g_createLock);
    g_processor.store(nullptr, std::memory_order_release);
    gone = std::move(g_unit.owned);
  }
  gone.reset();  // joins the handler thread outside the creation lock
}

// ---------------------------------------------------------------------------
// TKqAsyncEvent

TKqAsyncEvent::~TKqAsyncEvent() {
  if (callMode_ != ecAsynchronous) return;
  try {
    RemoveAsyncEvent(DeliveryMethod());
  } catch (...) {
  }
}

TKqAsyncEvent* TKqAsyncEvent::Notify(std::unique_ptr<TKqAsyncEvent> Event, TKqEventCallMode CallMode) {
  if (!Event) return nullptr;
  Event->callMode_ = CallMode;
  switch (CallMode) {
    case ecAsynchronous:
      PostAsyncEvent(Event->DeliveryMethod());  // on failure Event is freed unqueued
      return Event.release();                   // the queue's until delivered
    case ecSynchronous: {
      TKqAsyncEvent* e = Event.get();
      TThread::Synchronize([e] { e->DoHandler(); });
      return nullptr;
    }
    case ecDirectly:
    default:
      Event->DoHandler();
      return nullptr;
  }
}

void TKqAsyncEvent::Deliver() {
  std::unique_ptr<TKqAsyncEvent> self(this);  // freed in every case
  DoHandler();
}

}  // namespace tavrin
