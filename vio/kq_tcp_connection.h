// The secure library's TCP wrappers around TCRVioTcp:
//  - TKqTCPConnection, one socket behind the reference-counted interface
//    IKqTCPConnection, which tells its OnClose when the socket closes and
//    then chains to the handler the socket had before;
//  - TKqTCPServerThread, a listening socket served by its own thread that
//    accepts connections and hands each new socket to OnAccept.
// Invariants:
//  - While a connection lives, its socket's close handler is the
//    connection's; when it goes, the socket gets its earlier handler back
//    (unless someone else replaced the handler meanwhile). A connection must
//    not be destroyed while its socket is closing on another thread.
//  - The listener binds to loopback unless a host is given; an explicit
//    wildcard address ("0.0.0.0", "::") is the only way to listen on every
//    interface.
//  - The server thread does nothing before its start event, ends when it is
//    terminated, its stop check says stop or its listening socket is closed,
//    and sets Stopped as its very last step. The destructor terminates it,
//    closes the listener (which wakes the blocked wait) and joins it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/rtl_classes.h"
#include "base/rtl_exception.h"
#include "base/rtl_intf.h"
#include "base/rtl_threads.h"
#include "base/rtl_types.h"
#include "vio/vio_tcp.h"

namespace tavrin {

class IKqTCPConnection : public virtual IInterface {
 public:
  virtual void Bind() = 0;
  virtual void Connect() = 0;
  virtual void Close() = 0;
  virtual bool GetIsClosed() = 0;
  // One receive into Buffer[0..Count); Count must fit in Buffer.
  virtual int32_t ReadNoWait(TBytes& Buffer, int32_t Count) = 0;
  // Writes all of Buffer[0..Count); Count must fit in Buffer.
  virtual int32_t Write(const TBytes& Buffer, int32_t Count) = 0;
  // Milliseconds; -1 waits without limit.
  virtual bool WaitForData(int32_t Timeout) = 0;
  virtual std::string GetLocalAddress() = 0;
  virtual int32_t GetLocalPort() = 0;
  virtual std::string GetRemoteAddress() = 0;
  virtual int32_t GetRemotePort() = 0;
  virtual std::string GetLastErrorMessage() = 0;
  virtual int32_t GetLastErrorCode() = 0;
  virtual TSockAddr GetLocalSockAddr() = 0;
  virtual TSockAddr GetRemoteSockAddr() = 0;
  virtual std::string GetBindAddress() = 0;
  virtual void SetBindAddress(const std::string& Value) = 0;
  virtual std::string GetHost() = 0;
  virtual void SetHost(const std::string& Value) = 0;
  virtual int32_t GetPort() = 0;
  virtual void SetPort(int32_t Value) = 0;
  virtual TIPVersion GetIPVersion() = 0;
  virtual void SetIPVersion(TIPVersion Value) = 0;
  virtual int32_t GetConnectionTimeout() = 0;
  virtual void SetConnectionTimeout(int32_t Value) = 0;
  // Seconds.
  virtual int32_t GetSendTimeout() = 0;
  virtual void SetSendTimeout(int32_t Value) = 0;
  virtual int32_t GetReceiveTimeout() = 0;
  virtual void SetReceiveTimeout(int32_t Value) = 0;
  virtual bool GetConnected() = 0;
  virtual TCRVioTcp* GetVio() = 0;
  virtual TNotifyEvent GetOnClose() = 0;
  virtual void SetOnClose(TNotifyEvent Value) = 0;
};

class TKqTCPConnection final : public TInterfacedObject, public IKqTCPConnection {
  TAVRIN_CLASS(TKqTCPConnection, TInterfacedObject)

 public:
  // A connection over a socket of its own.
  static TIntfPtr<IKqTCPConnection> Create();
  // A connection over Vio (EKqError seInvalidInputArgs when null); with
  // OwnsVio the connection frees it, otherwise it stays the caller's.
  static TIntfPtr<IKqTCPConnection> CreateFromVio(TCRVioTcp* Vio, bool OwnsVio);

  void Bind() override;
  void Connect() override;
  void Close() override;
  bool GetIsClosed() override;
  int32_t ReadNoWait(TBytes& Buffer, int32_t Count) override;
  int32_t Write(const TBytes& Buffer, int32_t Count) override;
  bool WaitForData(int32_t Timeout) override;
  std::string GetLocalAddress() override;
  int32_t GetLocalPort() override;
  std::string GetRemoteAddress() override;
  int32_t GetRemotePort() override;
  std::string GetLastErrorMessage() override;
  int32_t GetLastErrorCode() override;
  TSockAddr GetLocalSockAddr() override;
  TSockAddr GetRemoteSockAddr() override;
  std::string GetBindAddress() override;
  void SetBindAddress(const std::string& Value) override;
  std::string GetHost() override;
  void SetHost(const std::string& Value) override;
  int32_t GetPort() override;
  void SetPort(int32_t Value) override;
  TIPVersion GetIPVersion() override;
  void SetIPVersion(TIPVersion Value) override;
  int32_t GetConnectionTimeout() override;
  void SetConnectionTimeout(int32_t Value) override;
  int32_t GetSendTimeout() override;
  void SetSendTimeout(int32_t Value) override;
  int32_t GetReceiveTimeout() override;
  void SetReceiveTimeout(int32_t Value) override;
  bool GetConnected() override;
  TCRVioTcp* GetVio() override;
  TNotifyEvent GetOnClose() override;
  void SetOnClose(TNotifyEvent Value) override;

 private:
  TKqTCPConnection(TCRVioTcp* AVio, std::unique_ptr<TCRVioTcp> AOwnedVio);
  ~TKqTCPConnection() override;

  // The socket's close handler: OnClose (sender: this connection), then the
  // earlier handler (sender: the socket), the latter even when OnClose raised.
  void DoVioClose(TObject* Sender);
  TNotifyEvent OwnHandler() { return TNotifyEvent::Bind<&TKqTCPConnection::DoVioClose>(this); }

  TNotifyEvent OnClose;
  TNotifyEvent PreviousOnClose;
  std::unique_ptr<TCRVioTcp> OwnedVio;  // null when the socket is the caller's
  TCRVioTcp* Vio;
};

class TKqTCPServerThread;

// The six handlers of a server thread, given together at creation; each may
// be null. OnAccept takes the accepted socket over.
struct TKqTCPServerThreadHandlers {
  TNotifyEvent OnBeforeListen;
  TNotifyEvent OnThreadStart;
  TNotifyEvent OnThreadStop;
  TMethod<void(TObject* Sender, std::unique_ptr<TCRVioTcp> Vio)> OnAccept;
  // Stop is False on entry; True stops the thread.
  TMethod<void(TObject* Sender, bool& Stop)> OnCheckStop;
  TMethod<void(TObject* Sender, const std::exception& E)> OnAcceptError;
};

class TKqTCPServerThread final : public TObject, public TThread {
  TAVRIN_CLASS(TKqTCPServerThread, TObject)

 public:
  // Prepares the listening socket on the calling thread (a bind or listen
  // failure raises SocketException here), starts the thread, stores it in
  // ThreadRef and only then lets it run. An empty Host listens on loopback
  // (127.0.0.1, or ::1 for ivIPv6 and ivIPBoth). MaxConnections <= 0 is no
  // limit.
  static void Create(std::unique_ptr<TKqTCPServerThread>& ThreadRef, const TKqTCPServerThreadHandlers& Handlers,
                     const std::string& Host, int32_t Port, TIPVersion IPVersion, int32_t ReceiveTimeout,
                     bool KeepAlive, int32_t Backlog, int32_t MaxConnections);
  // Terminates the thread, closes the listener and joins the thread.
  ~TKqTCPServerThread() override;

  int32_t GetMaxConnections() const noexcept { return MaxConnections; }
  int32_t GetAcceptedCount() const noexcept { return AcceptedCount.load(std::memory_order_acquire); }
  TCRVioTcp* GetListenVio() noexcept { return ListenVio.get(); }
  bool GetStopped() const noexcept { return Stopped.load(std::memory_order_acquire); }

 protected:
  void Execute() override;

 private:
  TKqTCPServerThread(const TKqTCPServerThreadHandlers& AHandlers, const std::string& Host, int32_t Port,
                     TIPVersion IPVersion, int32_t ReceiveTimeout, bool KeepAlive, int32_t Backlog,
                     int32_t AMaxConnections);

  bool CheckStop();
  // Waits for one connection and hands it to OnAccept.
  void AcceptOne();

  TEvent StartEvent{false};
  const TKqTCPServerThreadHandlers Handlers;
  const int32_t MaxConnections;
  std::atomic<int32_t> AcceptedCount{0};
  std::unique_ptr<TCRVioTcp> ListenVio;
  std::atomic<bool> Stopped{false};
};

}  // namespace tavrin
