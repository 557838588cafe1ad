// TSecureSocket: a plain-or-TLS connection over a transport of its own (a
// TCP socket, directly or through a SOCKS or HTTP CONNECT proxy, or an
// HTTP tunnel; both of the secure library's family) or over one handed to
// it; and TSecureSocketController, the controller that receives in the
// background on the transport's receive thread.
// Invariants:
//  - with background reception exactly one asynchronous read of at most
//    kBackgroundReadSize bytes is outstanding, always started from the
//    callback of the previous one (or from Connect for the first);
//  - a failure on the receive thread never escapes it: it closes the
//    controller with that failure, and the next operation on the
//    connection raises it;
//  - the controller goes before the transport, and the transport's receive
//    thread has ended before the controller goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "tls/secure_connection_base.h"
#include "vio/cr_vio.h"
#include "vio/vio_options.h"

namespace tavrin {

class TCRVioTcp;
struct TAsyncResult;

class TSecureSocketController : public TSecureController {
 public:
  // Room made in the record message and asked of each asynchronous read.
  static constexpr int32_t kBackgroundReadSize = 36864;

  // Vio is not owned and must outlive the controller.
  TSecureSocketController(TKqSecurityOptions& Options, THandshakeLayerClass HandshakeLayerClass, TCRVio& Vio);
  // No read of the transport calls back into a controller that is gone,
  // closed or not (SkipCloseOnDestroy).
  ~TSecureSocketController() override;

  // The handshake (a background server returns at once), then, with
  // StartBackgroundReceive, the first asynchronous read. A failure closes
  // the controller with it and goes on.
  void Connect() override;
  // The pending read is taken back first: the new handshake reads on the
  // caller's thread, and Connect starts the next background read.
  void RestartHandshake() override;

 private:
  // Takes back the pending read; a callback running meanwhile has ended
  // when this returns and armed nothing.
  void StopReading();
  void StartRead();
  void ReadCompleted(TAsyncResult* Result);

  TCRVio& Transport;
  std::atomic<bool> Stopping{false};
};

class TSecureSocket : public TCustomSecureConnection {
 public:
  // A TCP transport (through ProxyOptions when they name a proxy), or an
  // HTTP tunnel when HttpOptions are given and enabled; either is owned.
  TSecureSocket(const THttpOptions* HttpOptions, const TProxyOptions* ProxyOptions, const std::string& UserAgent,
                const std::string& HostName, int32_t Port, TIPVersion IPVersion, bool BackgroundReceive);
  // Over Vio; a null Vio is an assertion failure.
  TSecureSocket(std::unique_ptr<TCRVio> Vio);
  // Over Vio without owning it.
  static std::unique_ptr<TSecureSocket> CreateForVio(TCRVio* Vio, bool OwnsVio);
  ~TSecureSocket() override;

  void SetTimeout(int32_t Seconds) override;
  void StartSecure() override;
  void SetOnDataReceived(TNotifyEvent Event) override;
  TNotifyEvent GetOnClose() override;
  void SetOnClose(TNotifyEvent Event) override;

  int32_t GetAvailable() override;
  bool GetConnected() override;
  bool HasData() override;
  void Connect(TKqCancellationToken* CancellationToken = nullptr) override;
  bool WaitForData(int32_t Timeout) override;
  void Shutdown() override;
  void Close() override;
  const Exception* GetLastError() override;

  // TCP transport only (nothing, false, empty or 0 on others).
  void Bind(const std::string& Address);
  bool SetSocketOption(int32_t Level, int32_t Option, int32_t Value);
  std::string LocalAddress();
  int32_t LocalPort();
  std::string RemoteAddress();
  int32_t RemotePort();

  TCRVio& Vio() noexcept { return *Transport; }

 protected:
  std::unique_ptr<TSecureController> CreateController(THandshakeLayerClass HandshakeLayerClass) override;
  void SendDataToTarget(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  void ControllerClosed(TSecureController& Sender) override;
  int32_t ReceiveDataFromSource(uint8_t* Buffer, int32_t Offset, int32_t Count) override;

 private:
  TSecureSocket(TCRVio* Vio, bool OwnsVio);
  TCRVioTcp* Tcp() noexcept;
  // The transport's pending failure as a SocketException, when it has one.
  std::unique_ptr<Exception> TransportError();

  TCRVio* Transport;
  std::unique_ptr<TCRVio> OwnedVio;
};

}  // namespace tavrin
