// TCustomSecureConnection: a byte-stream connection that runs plain or over
// TLS. It owns the security options and, once TLS has started, the
// controller that carries it; the subclasses say where the bytes go
// (a transport of their own, or the owner's events).
// Invariants:
//  - a fresh connection's Options are the verifying defaults of
//    TKqSecurityOptions (nothing trusted without a check); AssignOptions
//    copies every field, the trust settings included;
//  - the controller, when there is one, was made by StartSecure with this
//    object's send, receive and close routines as its events, and lives no
//    longer than this object;
//  - every exception that StartSecure, Write, Read or Close lets out was
//    first copied into LastError (class and code kept), so GetLastError can
//    still tell it afterwards;
//  - a read failure is never dropped and never costs bytes already read:
//    ReadFull returns those and the next read raises the failure.
#pragma once

#include <cstdint>
#include <memory>

#include "base/cancellation_token.h"
#include "base/rtl_classes.h"
#include "base/rtl_exception.h"
#include "tls/secure_controller.h"
#include "tls/tls_settings.h"

namespace tavrin {

class TKqSSLSessionInfo;

namespace kqconsts {
inline constexpr const char* SSocketErr = "Socket error";
}  // namespace kqconsts

class TCustomSecureConnection {
 public:
  TCustomSecureConnection();
  TCustomSecureConnection(const TCustomSecureConnection&) = delete;
  TCustomSecureConnection& operator=(const TCustomSecureConnection&) = delete;
  virtual ~TCustomSecureConnection();

  // Options becomes a copy of Source (every field).
  void AssignOptions(const TKqSecurityOptions& Source);
  TKqSecurityOptions& Options() noexcept { return *SecurityOptions; }

  // Seconds; 0 means no limit. Options.Timeout gets the milliseconds, or
  // 2147483647 (no limit) from 2147484 seconds on.
  virtual void SetTimeout(int32_t Seconds);
  int32_t GetTimeoutSeconds() const noexcept { return TimeoutSeconds; }

  bool GetIsSecure() const noexcept { return IsSecure; }
  // True on a connected object starts TLS first (StartSecure).
  void SetIsSecure(bool Value);
  // A new controller and its handshake, or a new handshake on the
  // controller there is.
  virtual void StartSecure();

  // Count bytes; returns Count. Secure and not connected: SocketException
  // "Socket error".
  int32_t Write(const uint8_t* Buffer, int32_t Offset, int32_t Count);
  // Up to Count bytes; 0 at the end of the connection.
  int32_t Read(uint8_t* Buffer, int32_t Offset, int32_t Count);
  // Reads until Count bytes came, a read gave 0, or Options.Timeout
  // milliseconds passed since the call began. The end of the data (the
  // peer's close_notify, or a plain peer that closed) and that time limit
  // are NOT raised: the result is then shorter than Count, and the caller
  // must compare it with what it asked for. A read that fails (a broken
  // connection, the transport's or the receive buffer's own time-out)
  // raises as Read does when nothing came before it; after bytes came,
  // their count is returned (GetLastError tells the failure) and the next
  // Read or ReadFull raises the failure, so no byte read is lost.
  int32_t ReadFull(uint8_t* Buffer, int32_t Offset, int32_t Count);
  // Secure and connected only; otherwise EKqError seConnectionNotSecure.
  void Renegotiate();

  virtual int32_t GetAvailable();
  virtual bool GetConnected() = 0;
  virtual bool HasData();
  // Opens the connection; TLS starts at once when IsSecure.
  virtual void Connect(TKqCancellationToken* CancellationToken = nullptr) = 0;
  // Waits up to Timeout ms for one decrypted byte.
  virtual bool WaitForData(int32_t Timeout);
  // close_notify without closing; failures are swallowed.
  virtual void Shutdown();
  virtual void Close() = 0;
  // The last failure, or a copy of the controller's stored one; null when
  // there is none. Owned by this object.
  virtual const Exception* GetLastError();

  TKqSSLSessionInfo* SessionInfo();
  TSecureController* Controller() noexcept { return SecureController.get(); }

  virtual void SetOnDataReceived(TNotifyEvent Event);
  TNotifyEvent GetOnDataReceived() const noexcept { return OnDataReceived; }
  virtual TNotifyEvent GetOnClose() = 0;
  virtual void SetOnClose(TNotifyEvent Event) = 0;

 protected:
  virtual std::unique_ptr<TSecureController> CreateController(THandshakeLayerClass HandshakeLayerClass) = 0;
  virtual void SendDataToTarget(const uint8_t* Buffer, int32_t Offset, int32_t Count) = 0;
  virtual void ControllerClosed(TSecureController& Sender) = 0;
  virtual int32_t ReceiveDataFromSource(uint8_t* Buffer, int32_t Offset, int32_t Count) = 0;

  // Runs Step; an exception is copied into LastError and goes on.
  template <class F>
  auto Recorded(F&& Step) -> decltype(Step()) {
    try {
      return Step();
    } catch (const Exception& e) {
      StoreLastError(e);
      throw;
    }
  }
  void StoreLastError(const Exception& E);
  void ClearLastError() noexcept { LastError.reset(); }
  void SetLastError(std::unique_ptr<Exception> E) noexcept { LastError = std::move(E); }
  bool HasLastError() const noexcept { return LastError != nullptr; }
  // Frees the controller (it closes itself unless told not to) and drops
  // a read failure kept for the next read: a new connection follows.
  void FreeController() noexcept;

  TNotifyEvent OnDataReceived;

 private:
  std::unique_ptr<TKqSecurityOptions> SecurityOptions;
  std::unique_ptr<Exception> LastError;
  // A read failure ReadFull met after bytes came: raised by the next read.
  std::unique_ptr<Exception> PendingReadError;
  bool IsSecure = false;
  int32_t TimeoutSeconds = 0;
  std::unique_ptr<TSecureController> SecureController;
};

}  // namespace tavrin
