// The event-driven secure connection: data events checked before TLS
// starts, the open and close notifications, and the one call of OnClose
// per close.
#include "tls/secure_connection_events.h"

#include "base/kq_errors.h"

namespace tavrin {

namespace {

[[noreturn]] void RaiseMissingHandler(const char* Name) {
  throw EKqError::CreateFmt(KqErrorMessage(seEventHandlerNotDefined), {Name}, seEventHandlerNotDefined);
}

}  // namespace

TSecureConnection::~TSecureConnection() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot raise; the failure was recorded by Close.
  }
  // Outside the try, so it runs even when Close threw, and while this class's event members still
  // exist.
  FreeController();
}

void TSecureConnection::StartSecure() {
  if (!OnSendDataToTarget) RaiseMissingHandler("OnSendDataToTarget");
  if (!OnReceiveDataFromSource) RaiseMissingHandler("OnReceiveDataFromSource");
  TCustomSecureConnection::StartSecure();
}

void TSecureConnection::SetOnClose(TNotifyEvent Event) {
  // Kept because the wrapper below hides the event from GetOnClose; assigning OnClose directly
  // leaves this copy unchanged.
  OnCloseNotify = Event;
  if (Event)
    OnClose = [Event](TSecureConnection&) { Event(nullptr); };
  else
    OnClose = nullptr;
}

std::unique_ptr<TSecureController> TSecureConnection::CreateController(THandshakeLayerClass HandshakeLayerClass) {
  return std::make_unique<TSecureController>(Options(), HandshakeLayerClass);
}

void TSecureConnection::SendDataToTarget(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  // Checked again because the event is a public member that can be cleared after StartSecure;
  // calling it empty would raise std::bad_function_call instead.
  if (!OnSendDataToTarget) RaiseMissingHandler("OnSendDataToTarget");
  OnSendDataToTarget(Buffer, Offset, Count);
}

int32_t TSecureConnection::ReceiveDataFromSource(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (!OnReceiveDataFromSource) RaiseMissingHandler("OnReceiveDataFromSource");
  return OnReceiveDataFromSource(Buffer, Offset, Count);
}

void TSecureConnection::ControllerClosed(TSecureController& Sender) {
  // The controller's Close would call its OnClose once more.
  Sender.OnClose = nullptr;
  CallOnClose();
}

void TSecureConnection::CallOnClose() {
  if (OnClose) {
    // A copy, so a handler that reassigns OnClose does not destroy the function being run.
    const TConnectionEvent handler = OnClose;
    handler(*this);
  }
}

void TSecureConnection::Connect(TKqCancellationToken* CancellationToken) {
  FreeController();
  ClearLastError();
  if (OnConnect) {
    const TConnectionEvent handler = OnConnect;
    handler(*this);
  }
  // Set before the steps that can throw: after a cancelled token, a later Close without a
  // controller still calls OnClose.
  Connected = true;
  if (CancellationToken) CancellationToken->ThrowIfCancellationRequested();
  if (GetIsSecure()) StartSecure();
}

void TSecureConnection::Close() {
  ClearLastError();
  // Read before clearing: without a controller, the first Close sees true and notifies, while a
  // second, even from inside the handler, sees false and stays silent.
  const bool wasConnected = Connected;
  Connected = false;
  Recorded([&] {
    if (TSecureController* c = Controller()) {
      // Notification is left to the controller's own OnClose, which ControllerClosed clears, so
      // closing an already ended controller adds no second call.
      c->Close();
    } else if (wasConnected) {
      CallOnClose();
    }
  });
}

}  // namespace tavrin
