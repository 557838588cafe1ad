// The SSH connection core. TSshConnection holds what every connection has
// (the channel registry with its local numbers, the locks, the parameters);
// TSshChannel what every channel has (receive buffer, open state, number).
// TSsh2Connection adds the SSH-2 message traffic: the send path through the
// packet layer, the synchronous reads of the setup phase, the dispatcher the
// receive thread runs for every packet, key installation, re-keying by
// volume, IGNORE traffic and keep-alive; its session setup and user
// authentication live in ssh_user_auth.cpp, its channel opens, forwarding
// requests and answers to the server's requests in ssh_channel_open.cpp.
//
// Invariants:
//  - Channel numbers start at 1 and are never reused; a channel created on a
//    closed connection gets 0 and is not registered.
//  - The dispatch guard is held while the receive thread works on a channel;
//    Detach waits on it, so a channel is never freed inside its own message.
//  - One send lock orders packet building and writing, and so the sequence
//    numbers. Between our KEXINIT and our NEWKEYS only transport and
//    key-exchange messages go out; other payloads wait and follow the
//    NEWKEYS in the order they were given.
//  - Want-reply global requests are answered in the order they were sent;
//    one queue, filled under the send lock, pairs each reply with its request.
//  - Sending on a closed connection raises seSocketClosed; nothing is dropped
//    silently. A failed re-key ends the connection.
//  - Each reply to a want-reply global request completes the oldest slot,
//    whatever kind of request took it: a keep-alive reply never completes a
//    forwarding request, and a request that timed out keeps its slot until
//    its reply arrives.
//  - The identification exchange reads at most 255 characters per line and
//    64 KiB in all before the server's line.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cr_interval_thread.h"
#include "base/kq_base_utils.h"
#include "base/rtl_threads.h"
#include "ssh/ssh_connection_parameters.h"
#include "ssh/ssh_packet.h"
#include "ssh/ssh_socket.h"
#include "vio/receive_buffer.h"

namespace tavrin {

class TSshConnection;
class TSsh2Connection;
class TKeyExchanger;
class TSsh2Channel;

// SSH-2 message numbers used by the connection core and the key exchange.
enum : uint8_t {
  SSH_MSG_DISCONNECT = 1,
  SSH_MSG_IGNORE = 2,
  SSH_MSG_UNIMPLEMENTED = 3,
  SSH_MSG_DEBUG = 4,
  SSH_MSG_SERVICE_REQUEST = 5,
  SSH_MSG_SERVICE_ACCEPT = 6,
  SSH_MSG_EXT_INFO = 7,
  SSH_MSG_KEXINIT = 20,
  SSH_MSG_NEWKEYS = 21,
  SSH_MSG_KEXDH_INIT = 30,
  SSH_MSG_KEXDH_REPLY = 31,
  SSH_MSG_KEX_DH_GEX_GROUP = 31,
  SSH_MSG_KEX_DH_GEX_INIT = 32,
  SSH_MSG_KEX_DH_GEX_REPLY = 33,
  SSH_MSG_KEX_DH_GEX_REQUEST = 34,
  SSH_MSG_USERAUTH_REQUEST = 50,
  SSH_MSG_USERAUTH_FAILURE = 51,
  SSH_MSG_USERAUTH_SUCCESS = 52,
  SSH_MSG_USERAUTH_BANNER = 53,
  SSH_MSG_USERAUTH_PK_OK = 60,
  SSH_MSG_USERAUTH_INFO_REQUEST = 60,
  SSH_MSG_USERAUTH_INFO_RESPONSE = 61,
  SSH_MSG_GLOBAL_REQUEST = 80,
  SSH_MSG_REQUEST_SUCCESS = 81,
  SSH_MSG_REQUEST_FAILURE = 82,
  SSH_MSG_CHANNEL_OPEN = 90,
  SSH_MSG_CHANNEL_OPEN_CONFIRMATION = 91,
  SSH_MSG_CHANNEL_OPEN_FAILURE = 92,
  SSH_MSG_CHANNEL_WINDOW_ADJUST = 93,
  SSH_MSG_CHANNEL_DATA = 94,
  SSH_MSG_CHANNEL_EXTENDED_DATA = 95,
  SSH_MSG_CHANNEL_EOF = 96,
  SSH_MSG_CHANNEL_CLOSE = 97,
  SSH_MSG_CHANNEL_REQUEST = 98,
  SSH_MSG_CHANNEL_SUCCESS = 99,
  SSH_MSG_CHANNEL_FAILURE = 100,
};

// Reasons of CHANNEL_OPEN_FAILURE (RFC 4254 section 5.1).
enum : uint32_t {
  SSH_OPEN_ADMINISTRATIVELY_PROHIBITED = 1,
  SSH_OPEN_CONNECT_FAILED = 2,
  SSH_OPEN_UNKNOWN_CHANNEL_TYPE = 3,
};

enum TKqChannelType : uint8_t { ctForwardedLocalToRemote, ctForwardedRemoteToLocal, ctSession };

enum TUserAuthenticationRequest : uint8_t { arGetBanner, arAuthentication, arSignKey, arReAuthentication, arFinish };
enum TAuthenticationResult : uint8_t { arSuccess, arFailure, arDisconnected };

// A channel the server opens, as the accept hook gets it.
class TSshChannelRequest : public TObject {
  TAVRIN_CLASS(TSshChannelRequest, TObject)

 public:
  TKqChannelType Kind = ctForwardedRemoteToLocal;
  std::string Host;
  int32_t Port = 0;
  uint32_t RemoteChannel = 0;
  uint32_t RemoteWindow = 0;
  uint32_t RemoteMaxPacket = 0;
};

// One want-reply global request waiting for its reply.
struct TGlobalRequestSlot {
  enum TKind : uint8_t { rkKeepAlive, rkForwarding, rkOther };
  TKind Kind = rkOther;
  enum TState : int { rsPending, rsCompleted, rsAbandoned };
  TEvent Done;
  // Pending until either the reply completes it or the requester gives up;
  // whichever comes first decides, so a late success is undone exactly once.
  std::atomic<int> State{rsPending};
  bool Result = false;
  uint32_t AllocatedPort = 0;  // the port of a success to "tcpip-forward" for port 0
  std::string BindAddress;
  uint32_t BindPort = 0;
};

class TSshChannel : public TObject {
  TAVRIN_CLASS(TSshChannel, TObject)

 public:
  // Registers the channel with Connection (EKqError seInternalError when
  // none is given).
  TSshChannel(TSshConnection* Connection, TKqChannelType Kind);
  ~TSshChannel() override;

  // The bytes sent.
  virtual int32_t Send(const TBytes& Data, int32_t Offset, int32_t Count) = 0;
  virtual void Close() = 0;
  // After a key re-exchange.
  virtual void AdjustWindow() = 0;
  // The channel is leaving its connection.
  virtual void Release() = 0;
  // A channel message for this channel (the packet's reader stands after the
  // recipient number).
  virtual void HandleMessage(uint8_t MessageType, TSSHDataReader& Reader) = 0;

  // Leaves the connection, then waits until no thread dispatches to it.
  void Detach();
  void SetEndOfData();
  void SetOpened();
  void SetOpenFailed(const std::string& Text);
  bool WaitOpened(int32_t Timeout);
  bool IsClosed();

  int32_t Read(uint8_t* Buffer, int32_t Offset, int32_t Count) { return receiveBuffer_->Read(Buffer, Offset, Count); }
  int64_t ReadToStream(TStream& Stream) { return receiveBuffer_->ReadToStream(Stream); }
  bool WaitForData(int32_t Count, int32_t Timeout) { return receiveBuffer_->WaitForData(Count, Timeout); }
  int64_t DataLength() { return receiveBuffer_->GetDataLength(); }
  // Called on the receiving thread after each piece of data is buffered.
  void SetOnDataReceived(TNotifyEvent Handler) { receiveBuffer_->SetOnDataReceived(Handler); }

  int32_t LocalNumber() const noexcept { return localNumber_; }
  int32_t RemoteNumber() const noexcept { return remoteNumber_; }
  TKqChannelType Kind() const noexcept { return kind_; }
  bool Opened() const noexcept { return opened_; }
  bool EndOfData() const noexcept { return endOfData_; }
  const std::string& OpenFailure() const noexcept { return openFailure_; }
  TSshConnection* Connection();

  int32_t Timeout = 0;

 protected:
  TReceiveBuffer& ReceiveBuffer() noexcept { return *receiveBuffer_; }
  int32_t remoteNumber_ = 0;
  std::atomic<bool> closed_{false};

 private:
  std::atomic<bool> endOfData_{false};
  TEvent openEvent_;
  std::atomic<bool> opened_{false};
  std::string openFailure_;
  TKqChannelType kind_;
  int32_t localNumber_ = 0;
  TSshConnection* connection_;
  TCriticalSection lock_;
  std::unique_ptr<TReceiveBuffer> receiveBuffer_;
};

class TSshConnection : public TObject {
  TAVRIN_CLASS(TSshConnection, TObject)

 public:
  // The parameters are copied.
  explicit TSshConnection(const TSshConnectionParameters& Parameters);
  ~TSshConnection() override;

  // 0 on a closed connection (nothing registered), else the next number.
  int32_t AddChannel(TSshChannel* Channel);
  std::shared_ptr<IKqSemaphore> RemoveChannel(TSshChannel* Channel);
  // The channel of Number with the dispatch guard acquired, or none (then
  // nothing is held).
  TSshChannel* FindChannel(int32_t Number);
  void ReleaseChannel();
  void CloseAllChannels();
  void NotifyChannels();
  int32_t ChannelCount();
  virtual bool IsClosed();
  virtual void Close();

  TSshConnectionParameters& Parameters() noexcept { return *parameters_; }
  TPlainSocket* Socket() noexcept { return socket_.get(); }
  // The dispatch guard's hold count (tests check it is balanced).
  int32_t GuardHolds() const { return guard_ ? guard_->HoldCount() : 0; }

 protected:
  std::vector<TSshChannel*> channels_;
  int32_t lastChannel_ = 0;
  std::shared_ptr<TKqSemaphore> guard_;
  TCriticalSection lock_;
  std::atomic<bool> closed_{true};
  std::unique_ptr<TPlainSocket> socket_;
  std::unique_ptr<TSshConnectionParameters> parameters_;
};

class TCallbackSsh2PacketHandler final : public TSsh2DataHandler {
 public:
  explicit TCallbackSsh2PacketHandler(TSsh2Connection* Connection) : connection_(Connection) {}
  void HandleError(const Exception& E) override;
  void HandleClose() override;
  void HandlePacket(TSsh2Packet& Packet) override;

 private:
  TSsh2Connection* connection_;
};

// The keys of one direction, as the key exchange hands them over.
struct TSshDirectionKeys {
  TIntfPtr<ICryptoTransform> Cipher;
  TIntfPtr<ICryptoTransform> SecondCipher;
  TIntfPtr<IHashTransform> Mac;
  bool LengthInClear = false;
};

class TSsh2Connection : public TSshConnection {
  TAVRIN_CLASS(TSsh2Connection, TSshConnection)

 public:
  // Transport is connected and not owned.
  TSsh2Connection(const TSshConnectionParameters& Parameters, TCRVio* Transport);
  ~TSsh2Connection() override;

  // Identification lines, first key exchange, "ssh-userauth", user
  // authentication, then the session starts. On failure the socket is
  // closed and the error propagates.
  void Connect();
  // Writes the client's line (ClientVersion, default "SSH-2.0-Korvex_10.5")
  // and reads until the server's line, which the parameters and the
  // connection record then hold.
  void ExchangeVersions();
  // False: Line (CR LF included) is not the identification line. True: it
  // is, and it names protocol 2.x or 1.99. Else seInvalidServerVersion or
  // seNotCompatibleServerVersion.
  static bool CheckServerVersion(const std::string& Line);
  void RequestUserAuthService();
  void Authenticate() { DoAuthenticate(); }
  void DoAuthenticate();
  // The first signature name an RSA key tries: of the server's list (when
  // it sent one) rsa-sha2-256, then rsa-sha2-512, compared as whole names,
  // else "ssh-rsa" under Legacy, else none (empty); without a list
  // rsa-sha2-256.
  static std::string ChooseRsaSignature(const std::vector<std::string>& ServerSigAlgs, bool HaveList, bool Legacy);
  // The "server-sig-algs" names of EXT_INFO (empty without one).
  const std::vector<std::string>& ServerSigAlgs() const noexcept { return serverSigAlgs_; }
  // The signature name the last public-key request used.
  const std::string& SignatureAlgorithm() const noexcept { return signatureAlgorithm_; }
  // Every signature name the public-key requests tried, in order.
  const std::vector<std::string>& TriedSignatureAlgorithms() const noexcept { return triedSignatures_; }
  void Close() override;

  // Channels (the caller owns what it gets; it is registered already).
  // Empty Host: seWrongHostname, nothing sent.
  std::unique_ptr<TSsh2Channel> OpenDirectTcpipChannel(const std::string& Host, int32_t Port,
                                                       const std::string& OriginatorHost, int32_t OriginatorPort);
  std::unique_ptr<TSsh2Channel> OpenSessionChannel();
  // Confirms a channel the server opened (the accept hook calls it).
  std::unique_ptr<TSsh2Channel> AcceptChannel(const TSshChannelRequest& Request);
  // "tcpip-forward": true when the server agreed within Timeout ms. For
  // BindPort 0 the port the server chose is registered and returned through
  // AllocatedPort.
  bool RequestRemoteForwarding(const std::string& BindAddress, int32_t BindPort, const std::string& DestHost,
                               int32_t DestPort, int32_t Timeout, int32_t* AllocatedPort = nullptr);
  void CancelRemoteForwarding(const std::string& BindAddress, int32_t BindPort);
  bool FindForwardedPort(bool IsForwarded, const std::string& Address, int32_t Port, std::string& Host,
                         int32_t& DestPort);
  virtual bool AllowSessionChannel() { return false; }

  // The first key exchange, synchronously (after the identification lines,
  // which the parameters' ClientVersion and ServerVersion hold).
  void RunKeyExchange();
  // The connection is up: the keep-alive timer and the asynchronous
  // reception start.
  void StartSession();
  // Sends DISCONNECT (reason 11) with Message, then closes.
  void Disconnect(const std::string& Message);

  // Sending.
  void SendPayload(const TBytes& Payload, int32_t Offset, int32_t Count);
  void SendPayload(const TBytes& Payload) { SendPayload(Payload, 0, static_cast<int32_t>(Payload.size())); }
  void SendPacketNow(const TBytes& Payload, int32_t Offset, int32_t Count);
  void SendIgnore(const std::string& Text);
  // A want-reply global request; its reply takes the next slot of the queue.
  void SendGlobalRequest(const std::string& Name, const TBytes& Data, bool IsKeepAlive);
  void SendGlobalRequest(const std::string& Name, const TBytes& Data, std::shared_ptr<TGlobalRequestSlot> Slot);

  // Receiving.
  TDataPacket& ReceivePacket(int32_t Count);
  // The next packet that is not IGNORE or DEBUG; DISCONNECT raises
  // seConnectionClosedWithMessage. With Strict set (strict first key
  // exchange) IGNORE and DEBUG are refused too.
  TSsh2Packet& ReceivePacketSync(bool Strict = false);
  void HandlePacket(TSsh2Packet& Packet);
  void HandleError(const Exception& E);
  void HandleTransportClose();
  void MarkClosed();

  // Key installation (the key exchange).
  void SetSendKeys(const TBytes& SessionId, TSshDirectionKeys Keys);
  void SetReceiveKeys(TSshDirectionKeys Keys);
  // Our KEXINIT went out: from now until our NEWKEYS other payloads wait.
  void BeginKeyExchangeSend();
  // Sends NEWKEYS, installs the send keys and sends what waited, as one step
  // under the send lock.
  void SendNewKeys(const TBytes& SessionId, TSshDirectionKeys Keys);
  bool IsKeyExchangeInProgress() const { return exchanging_ || kexSending_; }

  // Strict key exchange (both sides offered it in the first exchange): each
  // direction's sequence number restarts at 0 after its NEWKEYS.
  bool StrictKex() const noexcept { return strictKex_; }
  void SetStrictKex(bool Value) noexcept { strictKex_ = Value; }
  const TBytes& SessionId() const noexcept { return sessionId_; }
  bool KeysInUse() const noexcept { return keysInUse_; }
  bool Connected() const noexcept { return connected_; }
  TSsh2Packet& SendPacket() noexcept { return *sendPacket_; }
  TCallbackSsh2PacketHandler& PacketHandler() noexcept { return *handler_; }
  int32_t KeepAliveCounter() const noexcept { return keepAliveCounter_; }
  int32_t RekeyCount() const noexcept { return rekeyCount_; }
  // Want-reply global requests not yet answered.
  int32_t PendingRequests();
  // Exchanges the server started.
  int32_t ServerRekeyCount() const noexcept { return serverRekeyCount_; }
  // The keep-alive tick (the timer calls it; tests too).
  void KeepAliveTick(TObject* Sender);

 private:
  void SendLocked(const TBytes& Payload, int32_t Offset, int32_t Count);
  void AfterSent(int64_t Count);
  void Dispatch(TSsh2Packet& Packet);
  void StartReKey();
  void FinishExchange();
  void CompleteGlobalRequest(uint8_t Type, TSSHDataReader& Reader);
  void HandleChannelOpen(TSSHDataReader& Reader);
  void HandleGlobalRequest(TSSHDataReader& Reader);
  void SendOpenFailure(uint32_t Sender, uint32_t Reason);
  std::unique_ptr<TSsh2Channel> OpenChannel(TKqChannelType Kind, const std::string& Type, const TBytes& Extra);
  // User authentication.
  void SendAuthRequest();
  void ProcessAuthReply();
  void WriteAuthHeader(TSSH2DataStream& S, const std::string& Method) const;
  TBytes PublicKeyRequest(bool Signed);
  std::string FirstSignatureAlgorithm();
  void AnswerInfoRequest(TSSHDataReader& Reader);

  struct TForwardedPort {
    int32_t BoundPort;
    std::string Host;
    int32_t Port;
  };

  std::unique_ptr<TKeyExchanger> exchanger_;
  std::atomic<int64_t> bytesSent_{0};
  std::atomic<int32_t> keepAliveCounter_{0};
  TCriticalSection sendLock_;
  TCriticalSection kexLock_;
  std::unique_ptr<TKqIntervalProcessor> keepAliveTimer_;
  std::atomic<bool> keysInUse_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> kexSending_{false};
  std::atomic<bool> exchanging_{false};
  std::atomic<bool> strictKex_{false};
  std::atomic<int32_t> rekeyCount_{0};
  std::atomic<int32_t> serverRekeyCount_{0};
  std::deque<TBytes> delayed_;
  std::deque<std::shared_ptr<TGlobalRequestSlot>> pendingRequests_;
  TCriticalSection forwardLock_;
  std::vector<TForwardedPort> forwardedPorts_;
  TUserAuthenticationRequest authStep_ = arGetBanner;
  TKqSSHAuthentication authKind_ = atPassword;
  bool lastAuthFailed_ = false;
  std::string authMessage_;
  std::string signatureAlgorithm_;
  std::vector<std::string> triedSignatures_;
  std::vector<std::string> serverSigAlgs_;
  bool haveServerSigAlgs_ = false;
  std::unique_ptr<TSsh2Packet> sendPacket_;
  std::unique_ptr<TCallbackSsh2PacketHandler> handler_;
  TBytes sessionId_;
  TCriticalSection closeLock_;
};

}  // namespace tavrin
