// The heart-beat and watchdog loop of the WebSocket client. The loop calls
// into the client only through operations that take the client's own locks
// (the frame send, the heart-beat close, the reconnection), reads the option
// values and the state through atomics, and reports failures as the
// client's asynchronous errors.
#include "json/websocket_interval_thread.h"

#include <algorithm>
#include <exception>

#include "base/cr_functions_time.h"
#include "base/quietly.h"
#include "json/websocket_client.h"

namespace tavrin {

namespace {

// Longest single wait of the platform event (INFINITE excluded).
constexpr int64_t kMaxWaitMs = 0xFFFFFFFE;
// Slice of the wait for the closed event, to see a stop request in time.
constexpr uint32_t kClosedWaitSliceMs = 200;

}  // namespace

uint64_t TKqWSIntervalClock::NowMs() noexcept { return GetTickCountMs(); }

TWaitResult TKqWSIntervalClock::Delay(TEvent& Event, int64_t TimeoutMs) {
  return Event.WaitFor(static_cast<uint32_t>(std::clamp<int64_t>(TimeoutMs, 0, kMaxWaitMs)));
}

uint32_t TKqWSIntervalClock::Random32(IKqRandom& Random) {
  uint32_t v = 0;
  Random.Random(&v, sizeof v);
  return v;
}

TKqWSConnectionIntervalThread::TKqWSConnectionIntervalThread(TKqWebSocketClient& AClient,
                                                             std::shared_ptr<TKqWSIntervalClock> AClock)
    : TThread(DefaultStackSize), Client(AClient), Clock(std::move(AClock)) {
  Start();
}

TKqWSConnectionIntervalThread::~TKqWSConnectionIntervalThread() {
  RequestStop();
  WaitFor();
}

bool TKqWSConnectionIntervalThread::WaitClosed() {
  while (Client.ClosedEvent.WaitFor(kClosedWaitSliceMs) != TWaitResult::wrSignaled)
    if (Terminated()) return false;
  return !Terminated();
}

void TKqWSConnectionIntervalThread::HeartBeat(bool FirstPass) {
  // The pass that follows the open starts the count, so the first ping goes
  // out Interval seconds after the open.
  Seconds = FirstPass ? 0 : Seconds + 1;
  const TKqHeartBeatOptions& options = *Client.FHeartBeatOptions;
  const uint64_t ping = Client.LastPingTime.load();
  const bool answered = ping <= Client.LastPongTime.load();
  const uint64_t now = Clock->NowMs();
  if (!answered && now > ping && (now - ping) / 1000 > static_cast<uint64_t>(std::max(options.GetTimeout(), 0))) {
    Client.CloseAfterHeartBeatTimeout(*this);
    return;
  }
  if (Seconds < options.GetInterval()) return;
  if (answered) Client.LastPingTime.store(now);
  Seconds = 0;
  try {
    Client.SendFrame(nullptr, 0, ftPing, true);
  } catch (const Exception& E) {
    Quietly([&] { Client.DeliverAsyncError(E); });
  } catch (const std::exception& E) {
    Quietly([&] { Client.DeliverAsyncError(Exception(E.what())); });
  }
}

void TKqWSConnectionIntervalThread::Execute() {
  int64_t wait = -1;  // no limit
  bool sequence = false;  // a reconnection sequence is under way
  bool limited = false;
  int64_t attempts = 0;
  while (!Terminated()) {
    if (wait < 0)
      WakeEvent.WaitFor(INFINITE);
    else
      Clock->Delay(WakeEvent, wait);
    WakeEvent.ResetEvent();
    if (Terminated()) break;

    if (Client.FHeartBeatOptions->GetEnabled() && Client.GetState() == sOpen) {
      sequence = false;
      const bool first = wait < 0;
      wait = 1000;
      HeartBeat(first);
      continue;
    }

    const TKqWatchDogOptions& options = *Client.FWatchDogOptions;
    if (!options.GetEnabled()) {
      wait = -1;
      continue;
    }
    if (!sequence) {
      // The first pass after a loss: wait until the loss is complete, then
      // only the first delay.
      if (!WaitClosed()) break;
      sequence = true;
      limited = options.GetAttempts() > 0;
      attempts = options.GetAttempts();
      const int32_t interval = options.GetInterval();
      wait = interval >= 0 ? int64_t{interval} * 1000 : int64_t{Clock->Random32(*Client.Random) % 5000} + 1;
      continue;
    }

    if (limited) --attempts;
    std::unique_ptr<Exception> failure;
    try {
      if (Client.GetState() != sOpen && !Client.ReconnectFrom(*this)) break;
      sequence = false;
      wait = -1;
      continue;
    } catch (const Exception& E) {
      failure = CloneKqException(&E);
    } catch (const std::exception& E) {
      failure = std::make_unique<Exception>(E.what());
    }
    if (Client.GetState() == sOpen) {
      // Someone else connected meanwhile.
      sequence = false;
      wait = -1;
      continue;
    }
    Quietly([&] { Client.DeliverAsyncError(*failure); });
    if (limited && attempts <= 0) {
      Quietly([&] { Client.DeliverConnectFail(); });
      break;
    }
    // Growth by half, by 1 ms at least so that a first delay of 1 ms grows
    // too.
    if (options.GetInterval() < 0 && wait < MaxGrowthDelayMs) wait += std::max<int64_t>(wait / 2, 1);
  }
}

void SetWebSocketIntervalClock(TKqWebSocketClient& Client, std::shared_ptr<TKqWSIntervalClock> Clock) {
  Client.CheckInactive(true);
  Client.FClock = Clock ? std::move(Clock) : std::make_shared<TKqWSIntervalClock>();
}

bool WebSocketIntervalThreadRunning(TKqWebSocketClient& Client) {
  std::lock_guard<std::mutex> g(Client.ThreadLock);
  return Client.FIntervalThread && !Client.FIntervalThread->Finished();
}

}  // namespace tavrin
