// TKqWSConnectionIntervalThread: the one background thread of a WebSocket
// client that pings an open connection (heart-beat) and reconnects a lost
// one (watchdog), and the clock it reads its times, delays and chance from.
// Invariants:
//  - Times are milliseconds of a 64-bit monotonic clock: no wrap to mend.
//  - An unanswered ping keeps the time of the first unanswered one, so the
//    time-out runs from there.
//  - A reconnection sequence runs from the first pass after a loss until a
//    connection is open again, the attempts are used up or a stop request
//    comes; only the client's close paths, Abort and destruction stop it.
//  - The wake-up event is manual reset; every stop request sets it.
#pragma once

#include <cstdint>
#include <memory>

#include "base/rtl_threads.h"
#include "crypto/random/kq_random.h"

namespace tavrin {

class TKqWebSocketClient;

// Time, delays and chance as the interval thread sees them. The default reads
// the monotonic clock, waits on the event and draws from the generator given;
// tests put in their own to follow the schedule without waiting it out.
class TKqWSIntervalClock {
 public:
  virtual ~TKqWSIntervalClock() = default;
  virtual uint64_t NowMs() noexcept;
  // Waits up to TimeoutMs (0 or more) for Event.
  virtual TWaitResult Delay(TEvent& Event, int64_t TimeoutMs);
  virtual uint32_t Random32(IKqRandom& Random);
};

class TKqWSConnectionIntervalThread : public TThread {
 public:
  // Longest delay the watchdog's growth starts from.
  static constexpr int64_t MaxGrowthDelayMs = 120000;

  // Starts at once, with the 4 MiB stack.
  TKqWSConnectionIntervalThread(TKqWebSocketClient& AClient, std::shared_ptr<TKqWSIntervalClock> AClock);
  // Stops the loop and waits for its end.
  ~TKqWSConnectionIntervalThread() override;

  void Wake() { WakeEvent.SetEvent(); }
  // Asks the loop to stop and wakes it.
  void RequestStop() {
    Terminate();
    WakeEvent.SetEvent();
  }

 protected:
  void Execute() override;

 private:
  // One heart-beat pass; FirstPass when the thread was idle before.
  void HeartBeat(bool FirstPass);
  // Waits for the client's closed event; false on a stop request.
  bool WaitClosed();

  TKqWebSocketClient& Client;
  std::shared_ptr<TKqWSIntervalClock> Clock;
  TEvent WakeEvent{false};
  int32_t Seconds = 0;
};

// For tests only: the clock of the client's next interval thread (set while
// the client is closed), and whether an interval thread is running.
void SetWebSocketIntervalClock(TKqWebSocketClient& Client, std::shared_ptr<TKqWSIntervalClock> Clock);
bool WebSocketIntervalThreadRunning(TKqWebSocketClient& Client);

}  // namespace tavrin
