// The secure library's asynchronous events: one process-wide queue of
// methods served by one handler thread, which hands each method to the main
// thread (through the run-time's synchronise pump) and waits until it has
// run; event objects that deliver themselves through the queue, through the
// main thread or at once.
// Invariants: the queue, the current method and its thread change only under
// the processor's lock; a method is queued at most once; deliveries happen
// one at a time, and no lock is held while a method runs, so a delivery may
// post or remove events. Remove of the method being delivered waits (on a
// condition that releases the lock) until that delivery has finished,
// except on the thread that runs it; on the main thread, a delivery that
// goes through the main thread is taken back instead (it has either run
// beneath the caller or has not started, and then never runs).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/cr_functions.h"
#include "base/rtl_classes.h"
#include "base/rtl_threads.h"

namespace tavrin {

enum TKqEventCallMode : uint8_t { ecAsynchronous = 0, ecSynchronous = 1, ecDirectly = 2 };

class TKqAsyncEventProcessor;

class TKqEventHandlerThread final : public TThread {
 public:
  // Starts at once.
  explicit TKqEventHandlerThread(TKqAsyncEventProcessor* Processor);
  // Terminates, wakes and joins the thread.
  ~TKqEventHandlerThread() override;

 protected:
  void Execute() override;

 private:
  TKqAsyncEventProcessor* processor_;
};

class TKqAsyncEventProcessor : public TObject {
  TAVRIN_CLASS(TKqAsyncEventProcessor, TObject)

 public:
  static constexpr int32_t InitialCapacity = 32;

  TKqAsyncEventProcessor();
  // Ends and joins the handler thread first.
  ~TKqAsyncEventProcessor() override;

  // Queues Method unless it is empty or already queued.
  void Post(const TThreadMethod& Method);
  // Takes Method out of the queue; when it is being delivered on another
  // thread, waits until that delivery has finished.
  void Remove(const TThreadMethod& Method);
  // Delivers the first queued method: through the main thread when
  // FromHandlerThread, else on the calling thread. Returns whether one was
  // taken. Exceptions of the method are reported (aborts swallowed).
  bool ProcessNext(bool FromHandlerThread);

  int32_t Count() const;
  int32_t Capacity() const;

 private:
  friend class TKqEventHandlerThread;
  // Runs the current method unless a main-thread Remove has taken it back.
  void RunCurrent(uint64_t Delivery);

  mutable std::mutex lock_;
  std::condition_variable done_;  // a delivery has finished
  TEvent hasWork_{false};
  std::vector<TThreadMethod> queue_;
  TThreadMethod current_;
  std::thread::id currentThread_{};
  bool currentOnMain_ = false;  // the current delivery runs through the main thread
  uint64_t delivery_ = 0;       // number of the current (or last) delivery
  uint64_t finished_ = 0;       // number of the last finished delivery
  bool synchronizing_ = false;  // deliveries have gone through the main thread
  std::unique_ptr<TKqEventHandlerThread> thread_;
};

// Creates the process-wide processor once; later calls do nothing.
void InitAsyncEventProcessor();
// Raises Exception "Async event processor must be started" without one.
void PostAsyncEvent(const TThreadMethod& Method);
// Does nothing without a processor.
void RemoveAsyncEvent(const TThreadMethod& Method);
// The process-wide processor, or null.
TKqAsyncEventProcessor* AsyncEventProcessor() noexcept;
// Destroys the process-wide processor (joining its thread), as unloading
// does; InitAsyncEventProcessor may create a new one afterwards.
void FreeAsyncEventProcessor();

// An event that delivers itself. Notify takes the event over: it is freed
// after its handler has run (or, when queueing fails, at once).
class TKqAsyncEvent : public TObject {
  TAVRIN_CLASS(TKqAsyncEvent, TObject)

 public:
  TKqAsyncEvent() = default;
  TKqAsyncEvent(const TKqAsyncEvent&) = delete;
  TKqAsyncEvent& operator=(const TKqAsyncEvent&) = delete;
  // An ecAsynchronous event still in the queue is taken out of it, so it
  // never runs. Only an undelivered event may be destroyed by another owner.
  ~TKqAsyncEvent() override;

  // ecAsynchronous: queues the event and returns it (owned by the queue
  // until delivered); ecSynchronous: runs the handler on the main thread;
  // ecDirectly: runs it at once. The last two free the event and return
  // null; an exception of the handler reaches the caller.
  static TKqAsyncEvent* Notify(std::unique_ptr<TKqAsyncEvent> Event, TKqEventCallMode CallMode);

  TKqEventCallMode CallMode() const noexcept { return callMode_; }

 protected:
  virtual void DoHandler() = 0;

 private:
  // Queued by ecAsynchronous: runs the handler, then frees the event.
  void Deliver();
  TThreadMethod DeliveryMethod() noexcept { return TThreadMethod::Bind<&TKqAsyncEvent::Deliver>(this); }

  TKqEventCallMode callMode_ = ecDirectly;
};

}  // namespace tavrin
