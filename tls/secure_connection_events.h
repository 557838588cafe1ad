// TSecureConnection: a plain-or-TLS connection with no transport of its
// own. Its owner moves the bytes through OnSendDataToTarget and
// OnReceiveDataFromSource and hears of the open and the end through
// OnConnect and OnClose.
// Invariants: Connected is true from Connect to Close; OnClose runs once
// per close, however the close came (Close, the controller's own end, or
// both).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "tls/secure_connection_base.h"

namespace tavrin {

class TSecureConnection : public TCustomSecureConnection {
 public:
  using TConnectionEvent = std::function<void(TSecureConnection& Sender)>;
  using TSendEvent = std::function<void(const uint8_t* Buffer, int32_t Offset, int32_t Count)>;
  using TReceiveEvent = std::function<int32_t(uint8_t* Buffer, int32_t Offset, int32_t Count)>;

  TSecureConnection() = default;
  // Close first (failures swallowed).
  ~TSecureConnection() override;

  // EKqError seEventHandlerNotDefined naming a missing data event, then
  // the base's StartSecure.
  void StartSecure() override;
  bool GetConnected() override { return Connected; }
  void Connect(TKqCancellationToken* CancellationToken = nullptr) override;
  void Close() override;

  // OnClose as a notify event (the sender is not a TObject, so the event
  // gets null).
  TNotifyEvent GetOnClose() override { return OnCloseNotify; }
  void SetOnClose(TNotifyEvent Event) override;

  TConnectionEvent OnConnect;
  TConnectionEvent OnClose;
  TSendEvent OnSendDataToTarget;
  TReceiveEvent OnReceiveDataFromSource;

 protected:
  std::unique_ptr<TSecureController> CreateController(THandshakeLayerClass HandshakeLayerClass) override;
  void SendDataToTarget(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  void ControllerClosed(TSecureController& Sender) override;
  int32_t ReceiveDataFromSource(uint8_t* Buffer, int32_t Offset, int32_t Count) override;

 private:
  void CallOnClose();

  bool Connected = false;
  TNotifyEvent OnCloseNotify;
};

}  // namespace tavrin
