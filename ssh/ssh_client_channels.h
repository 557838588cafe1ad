// The channel components over a TKqSSHClient: TKqSSHCustomChannel opens an
// SSH channel and offers blocking and non-blocking reads, writes, text and
// stream access and asynchronous receive notification; TKqSSHChannel in
// direct mode is a "direct-tcpip" tunnel to a host behind the server,
// TKqSSHShell a session with an optional pseudo-terminal (or one command),
// TKqSSHSubSystem a session running a named subsystem, and TKqSSHStream a
// stream over one direct channel.
//
// Invariants:
//  - Every wait is bounded by the channel's wait limit (Timeout seconds, in
//    milliseconds, at most 2147483647); no read waits longer.
//  - A write either hands every byte to the SSH channel or raises
//    seCannotSendData: nothing is dropped silently.
//  - The SSH channel object lives until the next open or the component's
//    end, so readers may still drain what arrived before a close.
//  - OnAsyncReceive is delivered by EventsCallMode; a pending asynchronous
//    delivery is taken back before the component goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/kq_async_events.h"
#include "base/rtl_classes.h"
#include "base/rtl_stream.h"
#include "base/rtl_threads.h"
#include "ssh/ssh_channel.h"
#include "ssh/ssh_client.h"
#include "ssh/ssh_session_info.h"

namespace tavrin {

class TKqSSHStream;
class TListRWFlows;
class TKqTCPServerThread;
class TCRVioTcp;
struct TSockAddr;

using TKqAsyncReceiveEvent = TNotifyEvent;
using TKqErrorEvent = TMethod<void(TObject* Sender, const Exception& E)>;
using TKqChannelDataHook =
    TMethod<void(TObject* Sender, TKqSSHChannelInfo* Info, const uint8_t* Buffer, int64_t Offset, int64_t Count)>;
using TKqChannelErrorHook = TMethod<void(TObject* Sender, TKqSSHChannelInfo* Info, const Exception& E)>;
using TKqChannelBeforeConnectHook = TMethod<void(TObject* Sender, TKqSSHChannelInfo* Info, bool& Flag)>;
using TKqChannelAfterDisconnectHook = TMethod<void(TObject* Sender, TKqSSHChannelInfo* Info)>;
using TKqSocketEvent = TMethod<void(TObject* Sender, const TSockAddr& Address)>;

class TKqSSHCustomChannel : public TObject {
  TAVRIN_CLASS(TKqSSHCustomChannel, TObject)

 public:
  static constexpr int32_t kMaxWait = 2147483647;

  TKqSSHCustomChannel();
  TKqSSHCustomChannel(const TKqSSHCustomChannel&) = delete;
  TKqSSHCustomChannel& operator=(const TKqSSHCustomChannel&) = delete;
  // Disconnects (errors ignored), takes back pending deliveries and
  // unregisters from the client.
  ~TKqSSHCustomChannel() override;

  void Connect() { SetConnected(true); }
  void Disconnect() { SetConnected(false); }
  virtual bool GetConnected() { return false; }
  virtual void SetConnected(bool Value);

  // Blocking reads: until Count bytes are buffered or the wait limit
  // passes; whatever is buffered then (0 when nothing).
  int32_t Read(uint8_t* Buffer, int32_t Offset, int32_t Count);
  // Until at least one byte is buffered.
  int32_t ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count);
  // Everything buffered after waiting for one byte.
  int64_t ReadToStream(TStream* Stream);
  // Up to Array.size() bytes after waiting for one byte; the count read.
  int32_t ReadBytes(TBytes& Array);
  int32_t Skip(int32_t Count);
  std::string ReadString();
  // Every byte or an exception (seCannotSendData when the channel is not
  // open or takes fewer bytes).
  int32_t Write(const uint8_t* Buffer, int32_t Offset, int32_t Count);
  void WriteString(const std::string& Text);
  bool WaitForData(int32_t Count, int32_t Milliseconds);
  int64_t InCount();
  int64_t OutCount();
  int64_t LocalWindowSize();
  int32_t ExitStatus();
  // The SSH channel closed and nothing is buffered: disconnect.
  void CheckClosed();

  TKqSSHClient* Client() const noexcept { return client_; }
  void SetClient(TKqSSHClient* Value);
  int32_t Timeout() const noexcept { return timeout_; }
  void SetTimeout(int32_t Value);
  TKqEventCallMode EventsCallMode() const noexcept { return callMode_; }
  void SetEventsCallMode(TKqEventCallMode Value);
  const TStringList& Environment() const noexcept { return *environment_; }
  // Equal lines change nothing; other lines are refused while connected.
  void SetEnvironment(const TStringList& Value);
  bool UseUnicode() const noexcept { return useUnicode_; }
  void SetUseUnicode(bool Value) noexcept { useUnicode_ = Value; }
  TKqSSHChannelInfo& ChannelInfo() noexcept { return *channelInfo_; }
  TSsh2Channel* SshChannel() noexcept { return channel_.get(); }
  // The wait limit in milliseconds.
  int32_t WaitLimit() const noexcept;

  virtual void AssignTo(TKqSSHCustomChannel& Dest) const;

  TKqAsyncReceiveEvent OnAsyncReceive;
  TKqErrorEvent OnAsyncError;
  TNotifyEvent OnConnect;
  TNotifyEvent OnDisconnect;

 protected:
  virtual void CheckRead() {}
  virtual void CheckWrite() {}
  virtual void DoConnect();
  virtual void DoDisconnect();
  // Opens the SSH channel: direct-tcpip to Host:Port, a session for an
  // empty host and port -1, or the accepted peer's channel.
  void Open(const std::string& Host, int32_t Port);
  void CheckInactive();
  bool ChannelAlive();
  // OnDisconnect, then the after-disconnect hook.
  void NotifyDisconnected();
  std::string Decode(const TBytes& Bytes) const;

  std::unique_ptr<TSsh2Channel> channel_;

 private:
  friend class TKqSSHChannelUtils;
  void ClientChanged(TObject* Sender, bool Connected);
  void DataArrived(TObject* Sender);
  void ChannelClosed(TObject* Sender);
  void Deliver();
  int32_t ReadWaiting(uint8_t* Buffer, int32_t Offset, int32_t Count, int32_t Need);

  TKqSSHClient* client_ = nullptr;
  TSshConnection* attachedConnection_ = nullptr;
  TKqSSHConnectionInfo* attachedInfo_ = nullptr;
  int32_t timeout_ = 30;
  TKqEventCallMode callMode_ = ecAsynchronous;
  std::unique_ptr<TStringList> environment_;
  std::unique_ptr<TSshChannelRequest> request_;
  std::unique_ptr<TKqSSHChannelInfo> channelInfo_;
  bool useUnicode_ = false;
  TCriticalSection sendLock_;
  // The thread running an ecSynchronous delivery (none otherwise).
  std::atomic<std::thread::id> deliveringThread_{};

  TKqChannelDataHook onReceivedData_;
  TKqChannelDataHook onSendingData_;
  TKqChannelErrorHook onChannelError_;
  TKqChannelBeforeConnectHook onBeforeConnect_;
  TKqChannelAfterDisconnectHook onAfterDisconnect_;
};

class TKqSSHChannelUtils {
 public:
  TKqSSHChannelUtils() = delete;
  static void SetOnReceivedData(TKqSSHCustomChannel& C, TKqChannelDataHook H) { C.onReceivedData_ = H; }
  static void SetOnSendingData(TKqSSHCustomChannel& C, TKqChannelDataHook H) { C.onSendingData_ = H; }
  static void SetOnChannelError(TKqSSHCustomChannel& C, TKqChannelErrorHook H) { C.onChannelError_ = H; }
  static void SetOnBeforeConnect(TKqSSHCustomChannel& C, TKqChannelBeforeConnectHook H) { C.onBeforeConnect_ = H; }
  static void SetOnAfterDisconnect(TKqSSHCustomChannel& C, TKqChannelAfterDisconnectHook H) {
    C.onAfterDisconnect_ = H;
  }
  // A connection (and its record) used instead of a client.
  static void SetConnection(TKqSSHCustomChannel& C, TSshConnection* Connection, TKqSSHConnectionInfo* Info) {
    C.attachedConnection_ = Connection;
    C.attachedInfo_ = Info;
  }
  static void SetChannelRequest(TKqSSHCustomChannel& C, const TSshChannelRequest& Request);
  // The channel-error hook with the channel's record when set, else the
  // channel's OnError (a TKqSSHChannel's).
  static void DeliverChannelError(TKqSSHCustomChannel& C, const Exception& E);
  // The client's connection, or the attached one (null when neither).
  static TSsh2Connection* ActiveConnection(TKqSSHCustomChannel& C);
  static TKqSSHConnectionInfo* ActiveInfo(TKqSSHCustomChannel& C);
  // Copies the attached connection and record and the channel-error hook.
  static void CopyAttachment(const TKqSSHCustomChannel& From, TKqSSHCustomChannel& To);
};

class TKqSSHChannel : public TKqSSHCustomChannel {
  TAVRIN_CLASS(TKqSSHChannel, TKqSSHCustomChannel)

 public:
  TKqSSHChannel();
  ~TKqSSHChannel() override;

  // Direct: the SSH channel is open; Remote: the server granted the
  // forward; local and dynamic: the listener runs.
  bool GetConnected() override;
  void AssignTo(TKqSSHCustomChannel& Dest) const override;
  // The local port of the listener's socket; -1 when not listening.
  int32_t ListeningPort();
  // The forwarding flows of the listener running now.
  int32_t FlowCount();
  // The stream over this channel (made on first use; Direct only).
  TKqSSHStream& Stream();

  int32_t SourcePort() const noexcept { return sourcePort_; }
  void SetSourcePort(int32_t Value);
  const std::string& DestHost() const noexcept { return destHost_; }
  void SetDestHost(const std::string& Value);
  int32_t DestPort() const noexcept { return destPort_; }
  void SetDestPort(int32_t Value);
  bool GatewayPorts() const noexcept { return gatewayPorts_; }
  void SetGatewayPorts(bool Value);
  bool Remote() const noexcept { return remote_; }
  void SetRemote(bool Value);
  bool Direct() const noexcept { return direct_; }
  void SetDirect(bool Value);
  bool Dynamic() const noexcept { return dynamic_; }
  void SetDynamic(bool Value);
  TIPVersion IPVersion() const noexcept { return ipVersion_; }
  void SetIPVersion(TIPVersion Value);

  TKqErrorEvent OnError;
  TKqSocketEvent OnSocketConnect;
  TKqSocketEvent OnSocketDisconnect;

  static constexpr int32_t kMaxForwardingFlows = 32;

 protected:
  void CheckRead() override { CheckDirect(); }
  void CheckWrite() override { CheckDirect(); }
  void DoConnect() override;
  void DoDisconnect() override;

 private:
  void CheckDirect() const;
  void CheckModes() const;
  void StartListening();
  void StopListening();
  void StartRemoteForwarding();
  void StopRemoteForwarding();
  std::string RemoteBindAddress() const;
  bool ConnectionUp();
  // The listener's events, all on the listener's thread.
  void Accepted(TObject* Sender, std::unique_ptr<TCRVioTcp> Socket);
  void CheckStop(TObject* Sender, bool& Stop);
  void ListenerEnded(TObject* Sender);
  void ListenerError(TObject* Sender, const std::exception& E);
  template <class T>
  void Change(T& Field, const T& Value) {
    ChangeSetting(Field, Value, [this] { CheckInactive(); });
  }

  int32_t sourcePort_ = 0;
  std::string destHost_;
  int32_t destPort_ = 0;
  bool gatewayPorts_ = false;
  bool remote_ = false;
  bool direct_ = false;
  bool dynamic_ = false;
  TIPVersion ipVersion_ = ivIPv4;
  std::unique_ptr<TKqSSHStream> stream_;
  // Forwarding state. The listener's connection is the one the channel
  // found at connect: the client frees it only after telling its channels,
  // and this channel stops the listener when told.
  std::atomic<bool> remoteActive_{false};
  // The port the server listens on (the one it chose for SourcePort 0).
  int32_t remoteBoundPort_ = 0;
  std::unique_ptr<TListRWFlows> flows_;
  std::unique_ptr<TKqTCPServerThread> listener_;
  TSsh2Connection* listenConnection_ = nullptr;
  TKqSSHConnectionInfo* listenInfo_ = nullptr;
};

class TKqSSHShell : public TKqSSHCustomChannel {
  TAVRIN_CLASS(TKqSSHShell, TKqSSHCustomChannel)

 public:
  TKqSSHShell();

  bool GetConnected() override;
  // The command's output (empty with NonBlocking: read it afterwards).
  std::string ExecuteCommand(const std::string& Command);
  // "window-change" with TerminalInfo when connected.
  void Resize();

  bool NonBlocking() const noexcept { return nonBlocking_; }
  void SetNonBlocking(bool Value) noexcept { nonBlocking_ = Value; }
  const TKqTerminalInfo& TerminalInfo() const noexcept { return *terminal_; }
  // Assigns, and sends the pseudo-terminal request again when connected.
  void SetTerminalInfo(const TKqTerminalInfo& Value);

 protected:
  void DoConnect() override;

 private:
  std::unique_ptr<TKqTerminalInfo> terminal_;
  bool nonBlocking_ = false;
  bool singleCommand_ = false;
};

class TKqSSHSubSystem : public TKqSSHCustomChannel {
  TAVRIN_CLASS(TKqSSHSubSystem, TKqSSHCustomChannel)

 public:
  bool GetConnected() override;
  const std::string& Subsystem() const noexcept { return subsystem_; }
  void SetSubsystem(const std::string& Value);

 protected:
  void DoConnect() override;

 private:
  std::string subsystem_;
};

class TKqSSHStream final : public TStream {
 public:
  // seNotDirectChannel for a missing or non-direct channel.
  explicit TKqSSHStream(TKqSSHChannel* Channel);

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  // Exception "Seek not implemented".
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  // Exception "SetSize not implemented".
  void SetSize(int64_t Size) override;

 private:
  TKqSSHChannel* channel_;
};

}  // namespace tavrin
