// TSSLIOHandler: the transport handler ("ssl") that carries a connection
// over TLS. Each Connect builds a TLS client over TCP (through the HTTP
// tunnel or proxy it is given) or over an inner transport of another
// handler (TLS inside an SSH tunnel); TLS starts only when the caller
// switches the handle secure. The handle owns the client, the key storage
// the client uses when the handler made it (a wallet or a memory storage
// holding the option files' certificates) and the inner transport.
//
// Invariants:
//  - the default offer is TLS 1.2 and 1.3 with AEAD ECDHE suites first,
//    then CBC, then static RSA; no 3DES suite; TLS 1.0 and 1.1 only when
//    Protocols names them;
//  - the server certificate is always checked (chain, host name); an
//    expected subject adds a check, never removes one, and naming a CA
//    file never relaxes the chain's signature rules;
//  - a handle that was never switched secure carries plain bytes and says
//    so: GetIsSecure and IsCurrentSecure report the TLS state, nothing
//    else;
//  - a failed Connect frees everything it made before the error
//    propagates; a failed inner connect also clears InternalIOHandler;
//  - the handler outlives the handles it answered (TCRVioHandler's rule),
//    and an inner handler outlives the connections made over it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/free_notification.h"
#include "ssh/ssl_io_registration.h"
#include "crypto/tls_types.h"
#include "tls/tls_settings.h"
#include "vio/io_handler.h"

namespace tavrin {

class TKqCertificate;
class TKqSSLClient;
class TKqSSLSecurityOptions;
class TKqStorage;
class TTLSHelloExtensions;

class TSSLIOHandler;

// One connection: the inner transport, the handler-made storage and the
// client, freed in the reverse order (the client first).
class TSSLIOHandle final : public TObject {
  TAVRIN_CLASS(TSSLIOHandle, TObject)

 public:
  explicit TSSLIOHandle(TSSLIOHandler& Handler);
  ~TSSLIOHandle() override;

  TKqSSLClient& Client() const noexcept { return *client_; }
  TKqStorage* OwnedStorage() const noexcept { return storage_.get(); }
  TCRVioHandler* InnerTransport() const noexcept { return inner_.get(); }

 private:
  friend class TSSLIOHandler;
  TSSLIOHandler& handler_;
  std::unique_ptr<TCRVioHandler> inner_;
  std::unique_ptr<TKqStorage> storage_;
  std::unique_ptr<TKqSSLClient> client_;
};

class TSSLIOHandler : public TCRIOHandler, public TFreeNotificationReceiver {
  TAVRIN_CLASS(TSSLIOHandler, TCRIOHandler)

 public:
  explicit TSSLIOHandler(TObject* Owner = nullptr);
  ~TSSLIOHandler() override;

  std::string GetHandlerName() const override { return "ssl"; }
  std::unique_ptr<TObject> Connect(const std::string& Hostname, int32_t Port, const THttpOptions* HttpOptions,
                                   const TProxyOptions* ProxyOptions, const TSSLOptions* SSLOptions,
                                   const TSSHOptions* SSHOptions, TIPVersion IPVersion) override;
  // Disconnects the client and frees the inner transport; the handle stays
  // the caller's.
  void Disconnect(TObject* Handle) override;
  void SetIsSecure(TObject* Handle, bool Value) override;
  bool GetIsSecure(TObject* Handle) override;
  void Renegotiate(TObject* Handle) override;
  int32_t ReadNoWait(TObject* Handle, uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t Read(TObject* Handle, uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t Write(TObject* Handle, const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  // Milliseconds.
  bool WaitForData(TObject* Handle, int32_t Timeout) override;
  // The client's time-out in seconds.
  int32_t GetTimeout(TObject* Handle) override;
  void SetTimeout(TObject* Handle, int32_t Value) override;
  // Watches Value (not owned) for its free notification; connections
  // opened before keep their inner transport until they disconnect.
  void SetInternalIOHandler(TCRIOHandler* Value) override;
  TCRIOHandler* GetInternalIOHandler() const;

  // Whether the last handle Connect answered is still open and secure.
  bool IsCurrentSecure();

  // --- Settings each Connect copies into its client ---------------------------
  TKqSSLCipherSuites& CipherSuites() noexcept { return *cipherSuites_; }
  void SetCipherSuites(const TKqSSLCipherSuites& Value);
  TKqSSLProtocols Protocols() const noexcept { return protocols_; }
  void SetProtocols(TKqSSLProtocols Value) noexcept { protocols_ = Value; }
  bool DisableInsertEmptyFragment() const noexcept { return disableInsertEmptyFragment_; }
  void SetDisableInsertEmptyFragment(bool Value) noexcept { disableInsertEmptyFragment_ = Value; }
  // Switches the handler's hello extensions; its trust flags do not reach
  // a client (the TLS options of each Connect give those).
  TKqSSLSecurityOptions& SecurityOptions() noexcept { return *securityOptions_; }
  void SetSecurityOptions(const TKqSSLSecurityOptions& Value);
  TTLSHelloExtensions& Extensions() noexcept { return *extensions_; }
  // A storage (not owned, watched) with CertName and CACertName, used
  // when the TLS options name no wallet.
  TKqStorage* Storage() const;
  void SetStorage(TKqStorage* Value);
  std::string CertName;
  std::string CACertName;
  // Runs after the subject check, with Sender the handler.
  TKqRemoteCertificateValidationEvent OnServerCertificateValidation;

 protected:
  void FreeNotification(TFreeNotifier* Sender) noexcept override;

 private:
  friend class TSSLIOHandle;
  static TSSLIOHandle& HandleOf(TObject* Handle);
  // The client's key storage and certificate names, steps of Connect.
  void PrepareStorage(TSSLIOHandle& Handle, const TSSLOptions* SSLOptions);
  void ValidateServerCertificate(TKqSSLClient& Client, TKqCertificate* RemoteCertificate,
                                 TKqCertificateList* CertificateList, TKqCertificateStatusSet& Errors);
  void Forget(TSSLIOHandle* Handle) noexcept;
  // Moves the free notification from Field's object to Value's.
  template <class T>
  void Watch(T*& Field, T* Value);

  std::unique_ptr<TTLSHelloExtensions> extensions_;
  std::unique_ptr<TKqSSLCipherSuites> cipherSuites_;
  std::unique_ptr<TKqSSLSecurityOptions> securityOptions_;
  TKqSSLProtocols protocols_{spTls12, spTls13};
  bool disableInsertEmptyFragment_ = true;

  mutable std::mutex lock_;  // the watched pointers and the current handle
  TKqStorage* storage_ = nullptr;
  TCRIOHandler* internalIOHandler_ = nullptr;
  TSSLIOHandle* current_ = nullptr;
};

}  // namespace tavrin
