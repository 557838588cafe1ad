// The plain-or-secure connection base: options and time-outs, the switch to
// TLS (a new controller, or a new handshake on the one there is), data in
// both directions and the record of the last failure.
#include "tls/secure_connection_base.h"

#include <chrono>

#include "base/kq_errors.h"
#include "base/net_exceptions.h"
#include "tls/tls_client_handshake.h"
#include "tls/tls_server_handshake.h"

namespace tavrin {

namespace {

// The time-out in seconds that stands for "no limit".
constexpr int32_t kNoLimit = 2147483647;

}  // namespace

TCustomSecureConnection::TCustomSecureConnection() : SecurityOptions(std::make_unique<TKqSecurityOptions>()) {}

// Members go in reverse order of declaration, so the controller is freed first, while the options
// and stored errors still exist.
TCustomSecureConnection::~TCustomSecureConnection() = default;

void TCustomSecureConnection::AssignOptions(const TKqSecurityOptions& Source) { SecurityOptions->Assign(&Source); }

// 0 is turned into kNoLimit before the comparison, so a first call with 0 still takes effect
// although TimeoutSeconds starts at 0, and GetTimeoutSeconds then gives 2147483647. Repeating the
// current value returns early and leaves a Timeout set directly in the options as it is.
void TCustomSecureConnection::SetTimeout(int32_t Seconds) {
  const int32_t seconds = Seconds == 0 ? kNoLimit : Seconds;
  if (seconds == TimeoutSeconds) return;
  TimeoutSeconds = seconds;
  SecurityOptions->Timeout = TimeoutSecondsToMs(seconds);
}

// The flag changes last, so a StartSecure that throws leaves the connection marked plain. Without
// a connection just the flag is set. Setting false does not free the controller; it sends later
// reads and writes down the plain path.
void TCustomSecureConnection::SetIsSecure(bool Value) {
  if (Value == IsSecure) return;
  if (Value && GetConnected()) StartSecure();
  IsSecure = Value;
}

void TCustomSecureConnection::StartSecure() {
  // A failed new handshake is recorded, but the controller stays, unlike in the first start below.
  if (SecureController) {
    Recorded([&] { SecureController->RestartHandshake(); });
    return;
  }
  ClearLastError();
  const THandshakeLayerClass layer = SecurityOptions->Entity == ceServer
                                         ? ServerHandshakeLayerClass()
                                         : &CreateHandshakeLayer<TClientHandshakeLayer>;
  try {
    SecureController = CreateController(layer);
    TSecureController& c = *SecureController;
    c.OnSendDataToTarget = [this](const uint8_t* Buffer, int32_t Offset, int32_t Count) {
      SendDataToTarget(Buffer, Offset, Count);
    };
    c.OnReceiveDataFromSource = [this](uint8_t* Buffer, int32_t Offset, int32_t Count) {
      return ReceiveDataFromSource(Buffer, Offset, Count);
    };
    c.OnClose = [this](TSecureController& Sender) { ControllerClosed(Sender); };
    // The handler may have been set before there was a controller, so it is handed over here,
    // before Connect starts the traffic.
    c.SetOnDataReceived(OnDataReceived);
    c.Connect();
  } catch (const Exception& e) {
    StoreLastError(e);
    // With the controller gone, the next StartSecure builds a new one instead of restarting the
    // handshake on one that never got through its start. LastError survives this call.
    FreeController();
    throw;
  } catch (...) {
    // Something not derived from Exception cannot be copied into LastError, but the controller
    // still has to go.
    FreeController();
    throw;
  }
}

int32_t TCustomSecureConnection::Write(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (!IsSecure) {
    // SendDataToTarget returns no count: it either takes all the bytes or throws, so Count is the
    // result. An earlier LastError is not cleared on this path.
    Recorded([&] { SendDataToTarget(Buffer, Offset, Count); });
    return Count;
  }
  ClearLastError();
  return Recorded([&] {
    // Thrown inside Recorded so that this refusal also ends up in LastError.
    if (!GetConnected() || !SecureController) throw SocketException(kqconsts::SSocketErr);
    SecureController->WriteData(Buffer, Offset, Count);
    return Count;
  });
}

int32_t TCustomSecureConnection::Read(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  // A failure kept by ReadFull comes before any new data, in plain and secure mode alike. Moving
  // it out first means it is raised once; the read after that goes to the connection again.
  if (PendingReadError) {
    const std::unique_ptr<Exception> failure = std::move(PendingReadError);
    StoreLastError(*failure);
    RaiseKqException(*failure);
  }
  if (!IsSecure) return Recorded([&] { return ReceiveDataFromSource(Buffer, Offset, Count); });
  ClearLastError();
  return Recorded([&] { return SecureController ? SecureController->ReadData(Buffer, Offset, Count) : 0; });
}

// If 10 bytes are wanted and the second read fails after 4 came, the result is 4 and the next read
// raises the failure.
int32_t TCustomSecureConnection::ReadFull(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  const uint32_t limit = SecurityOptions->EffectiveTimeout();
  const auto start = std::chrono::steady_clock::now();
  int32_t total = 0;
  while (total < Count) {
    int32_t n = 0;
    try {
      n = Read(Buffer, Offset + total, Count - total);
    } catch (const Exception& e) {
      // With nothing read there are no bytes to save, so the failure goes straight to the caller;
      // Read has already recorded it.
      if (total == 0) throw;
      PendingReadError = CloneKqException(&e);
      break;
    }
    if (n <= 0) break;
    total += n;
    // Looked at just between reads, so the limit does not interrupt a Read that is waiting; it
    // stops the loop from starting another.
    if (limit != INFINITE && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(limit)) break;
  }
  return total;
}

void TCustomSecureConnection::Renegotiate() {
  // Thrown outside Recorded, so LastError does not change.
  if (!GetConnected() || !SecureController) throw EKqError(seConnectionNotSecure);
  SecureController->Renegotiate();
}

int32_t TCustomSecureConnection::GetAvailable() {
  // DataLength can exceed 32 bits, so it is capped at INT32_MAX instead of wrapping to a negative
  // count. Without a controller the answer is 0.
  return SecureController ? static_cast<int32_t>(std::min<int64_t>(SecureController->DataLength(), INT32_MAX)) : 0;
}

bool TCustomSecureConnection::HasData() { return SecureController && SecureController->DataLength() > 0; }

bool TCustomSecureConnection::WaitForData(int32_t Timeout) {
  return SecureController && SecureController->WaitForData(1, Timeout);
}

void TCustomSecureConnection::Shutdown() {
  if (!GetConnected() || !SecureController) return;
  try {
    SecureController->Shutdown();
  } catch (...) {
    // close_notify is a courtesy: a connection that cannot take it is
    // ending anyway, and its failure stays with the controller.
  }
}

const Exception* TCustomSecureConnection::GetLastError() {
  // The controller's error is fetched only when no own one is stored, and then kept here, so it
  // outlives the controller. The returned pointer holds until LastError is next cleared or
  // replaced.
  if (!LastError && SecureController) LastError = SecureController->StoredErrorValue();
  return LastError.get();
}

TKqSSLSessionInfo* TCustomSecureConnection::SessionInfo() {
  return SecureController ? &SecureController->SessionInfo() : nullptr;
}

void TCustomSecureConnection::SetOnDataReceived(TNotifyEvent Event) {
  // Kept here as well, so that a controller made later by StartSecure gets it too.
  OnDataReceived = Event;
  if (SecureController) SecureController->SetOnDataReceived(Event);
}

void TCustomSecureConnection::StoreLastError(const Exception& E) { LastError = CloneKqException(&E); }

void TCustomSecureConnection::FreeController() noexcept {
  SecureController.reset();
  PendingReadError.reset();
}

}  // namespace tavrin
