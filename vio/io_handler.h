// Pluggable transport handlers. A TCRIOHandler (the TLS and SSH handlers of
// the secure library derive from it) opens a connection and answers a handle
// object; every later operation receives that handle, so one handler serves
// many connections and keeps no per-connection state. TCRVioHandler is the
// Vio that forwards to a handler and owns the handle, so the TDS client talks
// to a TLS or SSH transport through the ordinary Vio contract.
// TCRIOHandlerUtils registers users of a handler and keeps the factories
// through which the secure library plugs its handlers in; until one is
// plugged in, asking for it fails with "Secure connection is not available".
// Invariants: a TCRVioHandler's IOHandler is never null; its option objects
// are its own copies; Close disconnects the handle but keeps it until the
// next Connect or the Vio's end. A handler tells the components that
// watch it (its free notification) when it is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/free_notification.h"
#include "vio/cr_vio.h"
#include "vio/vio_options.h"

namespace tavrin {

namespace crvio {
inline constexpr const char* SProcedureMustBeOverriden = "The %s procedure must be overriden";
inline constexpr const char* SSecureConnectionNotAvailable = "Secure connection is not available";
}  // namespace crvio

class TCRIOHandler : public TObject, public TFreeNotifier {
  TAVRIN_CLASS(TCRIOHandler, TObject)

 public:
  explicit TCRIOHandler(TObject* Owner = nullptr) : Owner(Owner) {}
  TCRIOHandler(const TCRIOHandler&) = delete;
  TCRIOHandler& operator=(const TCRIOHandler&) = delete;
  ~TCRIOHandler() override = default;

  TObject* GetOwner() const noexcept { return Owner; }

  // Per-connection operations: they use only the handle. Those a handler
  // does not provide raise the "must be overriden" texts.
  virtual void SetIsSecure(TObject* Handle, bool Value);
  virtual bool GetIsSecure(TObject* Handle);
  virtual void Renegotiate(TObject* Handle);
  virtual std::string GetHandlerName() const;  // "ssl", "ssh"; '' here

  virtual std::unique_ptr<TObject> Connect(const std::string& Hostname, int32_t Port, const THttpOptions* HttpOptions,
                                           const TProxyOptions* ProxyOptions, const TSSLOptions* SSLOptions,
                                           const TSSHOptions* SSHOptions, TIPVersion IPVersion) = 0;
  virtual void Disconnect(TObject* Handle);

  virtual int32_t ReadNoWait(TObject* Handle, uint8_t* Buffer, int32_t Offset, int32_t Count);
  virtual int32_t Read(TObject* Handle, uint8_t* Buffer, int32_t Offset, int32_t Count);
  virtual int32_t Write(TObject* Handle, const uint8_t* Buffer, int32_t Offset, int32_t Count);
  virtual bool WaitForData(TObject* Handle, int32_t Timeout);
  virtual int32_t GetTimeout(TObject* Handle);
  virtual void SetTimeout(TObject* Handle, int32_t Value);

  // Runs this handler's connections over Value (not owned; null for none),
  // as TLS inside an SSH tunnel. A handler that cannot stack raises the
  // "must be overriden" text rather than dropping a layer.
  virtual void SetInternalIOHandler(TCRIOHandler* Value);

  // The registered users (not owned).
  std::vector<TObject*> GetClients() const;

 private:
  friend class TCRIOHandlerUtils;
  TObject* Owner;  // not owned
  mutable std::mutex ClientsLock;
  std::vector<TObject*> Clients;
};

using TIOHandlerFactory = std::unique_ptr<TCRIOHandler> (*)(TObject* Owner);

class TCRIOHandlerUtils {
 public:
  static void RegisterVio(TCRIOHandler& IOHandler, TObject* Obj);
  static void UnregisterVio(TCRIOHandler& IOHandler, TObject* Obj);

  // The secure library plugs its handlers in by name ("ssl", "ssh"); a null
  // factory removes one.
  static void RegisterHandlerFactory(const std::string& Name, TIOHandlerFactory Factory);
  static bool HandlerAvailable(const std::string& Name);
  // A new handler of that name; SocketException "Secure connection is not
  // available" when none is plugged in.
  static std::unique_ptr<TCRIOHandler> CreateHandler(const std::string& Name, TObject* Owner = nullptr);
};

class TCRVioHandler : public TCRVio {
  TAVRIN_CLASS(TCRVioHandler, TCRVio)

 public:
  // IOHandler must not be null (it is not owned and must outlive the Vio);
  // null option arguments leave the defaults.
  TCRVioHandler(const std::string& Hostname, int32_t Port, TCRIOHandler* IOHandler, const THttpOptions* HttpOptions,
                const TProxyOptions* ProxyOptions, const TSSLOptions* SSLOptions, const TSSHOptions* SSHOptions,
                TIPVersion IPVersion, TVioFamily Family = vfDatabase);
  ~TCRVioHandler() override;

  int32_t GetTimeout() override;
  void SetTimeout(int32_t Value) override;
  int32_t GetReceiveTimeout() override;
  void SetReceiveTimeout(int32_t Value) override;

  void Connect() override;
  // Disconnects the handle; neither marks the Vio closed nor fires OnClose.
  void Close() override;
  int32_t ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t WriteNoWait(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t Write(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  bool WaitForData(int32_t Timeout) override;
  // No asynchronous reads: "Input/Output error".
  TAsyncResult* BeginRead(TBytes& Buffer, int32_t Offset, int32_t Count, void* State,
                          TAsyncCallback Callback) override;
  int32_t EndRead(TAsyncResult* AsyncResult) override;

  void Renegotiate();
  void SetIsSecure(bool Value);
  bool GetIsSecure();

  TCRIOHandler& GetIOHandler() const noexcept { return *IOHandler; }
  TObject* GetHandle() const noexcept { return Handle.get(); }
  const std::string& GetHostname() const noexcept { return Hostname; }
  int32_t GetPort() const noexcept { return Port; }
  TIPVersion GetIPVersion() const noexcept { return IPVersion; }
  const THttpOptions& GetHttpOptions() const noexcept { return *HttpOptions; }
  const TProxyOptions& GetProxyOptions() const noexcept { return *ProxyOptions; }
  const TSSLOptions& GetSSLOptions() const noexcept { return *SSLOptions; }
  const TSSHOptions& GetSSHOptions() const noexcept { return *SSHOptions; }

 private:
  TCRIOHandler* IOHandler;  // not owned, never null
  std::unique_ptr<TObject> Handle;
  std::string Hostname;
  int32_t Port;
  int32_t Timeout = 0;
  TIPVersion IPVersion;
  std::unique_ptr<THttpOptions> HttpOptions;
  std::unique_ptr<TProxyOptions> ProxyOptions;
  std::unique_ptr<TSSLOptions> SSLOptions;
  std::unique_ptr<TSSHOptions> SSHOptions;
};

}  // namespace tavrin
