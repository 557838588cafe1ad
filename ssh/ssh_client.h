// TKqSSHClient: the settings of one SSH login and the component that turns
// them into a connection. It builds the byte transport (TCP, optionally
// through a SOCKS or HTTP proxy, or the HTTP tunnel), fills a
// TSshConnectionParameters per connect, runs TSsh2Connection over it and is
// the anchor the channel components register with. TKqSSHClientOptions
// groups the less common settings.
//
// Invariants:
//  - While connected every setting that shapes the connection is refused
//    with seClientOpened; setting a value equal to the current one is
//    always allowed. The events, KeyStorage and the socket buffer sizes may
//    change at any time.
//  - Password is kept exactly as given (blanks are part of a password) and
//    as a secret; HostName, User and BindAddress are trimmed.
//  - A connect retries at most once, and only after OnServerKeyValidate
//    accepted a key during that same connect; the retry expects that key.
//  - The client lock serialises connect, disconnect and the connected test;
//    the channel registry has its own lock, taken after the client's.
//  - The transport and the connection exist only between a connect and the
//    next disconnect; every connect builds new ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/kq_base_utils.h"
#include "base/rtl_classes.h"
#include "base/rtl_threads.h"
#include "base/secret_string.h"
#include "ssh/ssh_algorithms.h"
#include "ssh/ssh_connection.h"
#include "ssh/ssh_connection_parameters.h"
#include "ssh/ssh_session_info.h"
#include "vio/cr_vio.h"
#include "vio/vio_options.h"

namespace tavrin {

class TKqKey;
class TKqStorage;
class TKqSSHClient;
class TKqSSHChannel;
class TKqSSHCustomChannel;
class TListRWFlows;


// Field becomes Value unless they are equal; Check (the connected guard)
// runs before anything changes.
template <class T, class TCheck>
void ChangeSetting(T& Field, const T& Value, const TCheck& Check) {
  if (Field == Value) return;
  Check();
  Field = Value;
}

using TKqBannerEvent = TMethod<void(TObject* Sender, const std::string& Banner)>;
using TKqServerKeyValidationEvent = TMethod<void(TObject* Sender, TKqKey* NewServerKey, bool& Accept)>;
using TKqAuthenticationPromptEvent =
    TMethod<void(TObject* Sender, const std::string& Name, const std::string& Instruction,
                 const TStringList* Prompts, TStringList* Responses)>;
// Told when the client has connected (true) or is about to disconnect.
using TKqClientChangeEvent = TMethod<void(TObject* Sender, bool Connected)>;

class TKqSSHClientOptions final : public TPersistent {
  TAVRIN_CLASS(TKqSSHClientOptions, TPersistent)

 public:
  explicit TKqSSHClientOptions(TKqSSHClient* Client) : client_(Client) {}

  const std::string& RekeyLimit() const noexcept { return rekeyLimit_; }
  // Trimmed and upper-cased, parsed (EConvertError for a text that is not a
  // number with an optional unit letter; the old value stays) and stored
  // cut after the unit letter.
  void SetRekeyLimit(const std::string& Value);
  int32_t ServerAliveCountMax() const noexcept { return serverAliveCountMax_; }
  void SetServerAliveCountMax(int32_t Value);
  int32_t ServerAliveInterval() const noexcept { return serverAliveInterval_; }
  void SetServerAliveInterval(int32_t Value);
  const std::string& BindAddress() const noexcept { return bindAddress_; }
  void SetBindAddress(const std::string& Value);
  bool TCPKeepAlive() const noexcept { return tcpKeepAlive_; }
  void SetTCPKeepAlive(bool Value);
  TIPVersion IPVersion() const noexcept { return ipVersion_; }
  void SetIPVersion(TIPVersion Value);
  const std::string& ClientVersion() const noexcept { return clientVersion_; }
  void SetClientVersion(const std::string& Value);
  // |Value| mod 101.
  int32_t MsgIgnoreRate() const noexcept { return msgIgnoreRate_; }
  void SetMsgIgnoreRate(int32_t Value);
  int32_t SocketReceiveBufferSize() const noexcept { return receiveBufferSize_; }
  // Stored, and applied at once to a connected TCP transport when above 0.
  void SetSocketReceiveBufferSize(int32_t Value);
  int32_t SocketSendBufferSize() const noexcept { return sendBufferSize_; }
  void SetSocketSendBufferSize(int32_t Value);
  // Offers the algorithms kept only for old peers (the SHA-1 "ssh-rsa"
  // signature). Off by default.
  bool AllowLegacyAlgorithms() const noexcept { return allowLegacy_; }
  void SetAllowLegacyAlgorithms(bool Value);

 protected:
  void AssignTo(TPersistent& Dest) const override;

 private:
  void CheckInactive() const;
  template <class T>
  void Change(T& Field, const T& Value) {
    ChangeSetting(Field, Value, [this] { CheckInactive(); });
  }

  TKqSSHClient* client_;
  std::string rekeyLimit_;
  int32_t serverAliveCountMax_ = 3;
  int32_t serverAliveInterval_ = 0;
  std::string bindAddress_;
  bool tcpKeepAlive_ = true;
  TIPVersion ipVersion_ = ivIPv4;
  std::string clientVersion_ = TSshUtils::GetClientVersion2(false);
  int32_t msgIgnoreRate_ = 0;
  int32_t receiveBufferSize_ = 32768;
  int32_t sendBufferSize_ = 32768;
  bool allowLegacy_ = false;
};

class TKqSSHClient : public TObject {
  TAVRIN_CLASS(TKqSSHClient, TObject)

 public:
  TKqSSHClient();
  TKqSSHClient(const TKqSSHClient&) = delete;
  TKqSSHClient& operator=(const TKqSSHClient&) = delete;
  // Detaches every registered channel, then disconnects.
  ~TKqSSHClient() override;

  void Connect() { SetConnected(true); }
  void Disconnect() { SetConnected(false); }
  virtual bool GetConnected();
  virtual void SetConnected(bool Value);

  // Changes the account's password through an interactive shell running
  // "passwd"; true when the server reported success. Nothing it reads or
  // types is logged or kept.
  bool ChangePassword(const std::string& NewPassword);
  // The server's identification line; empty when not connected.
  std::string ServerVersion();
  // The channels registered now.
  int32_t ChannelCount();

  // A new direct channel without owner.
  virtual std::unique_ptr<TKqSSHChannel> CreateChannel();
  // A direct channel bound to a channel the server opened, over the
  // current connection (not through the client: it is made on the
  // connection's receiving thread, which must not wait for the client's
  // lock while a disconnect holds it and joins that thread).
  virtual std::unique_ptr<TKqSSHChannel> CreateForwardChannel(const TSshChannelRequest& Request);
  // A server-opened channel of a remote forward: connects Request's host
  // and port (Options.IPVersion, Timeout) and runs the pair as a flow of
  // this client. Runs on the connection's receiving thread; a failure
  // frees both and propagates (the server gets an open failure).
  virtual void AcceptForwardedConnection(const TSshChannelRequest& Request);
  // The remote-forwarded flows running now.
  int32_t ForwardedFlowCount();

  // Copies the settings (not the compression, not the events) into Dest
  // through its setters.
  void AssignTo(TKqSSHClient& Dest) const;

  // Settings.
  TKqSSHCiphers& CiphersClient() noexcept { return *ciphersClient_; }
  TKqSSHCiphers& CiphersServer() noexcept { return *ciphersServer_; }
  TKqSSHHMacAlgorithms& HMACAlgorithms() noexcept { return *hmacs_; }
  TKqSSHKeyExchangeAlgorithms& KeyExchangeAlgorithms() noexcept { return *kex_; }
  TKqSSHHostKeyAlgorithms& HostKeyAlgorithms() noexcept { return *hostKeys_; }
  TKqCompression CompressionClient() const noexcept { return compressionClient_; }
  void SetCompressionClient(TKqCompression Value);
  TKqCompression CompressionServer() const noexcept { return compressionServer_; }
  void SetCompressionServer(TKqCompression Value);
  TKqSSHAuthentication Authentication() const noexcept { return authentication_; }
  void SetAuthentication(TKqSSHAuthentication Value);
  const std::string& HostName() const noexcept { return hostName_; }
  void SetHostName(const std::string& Value);
  int32_t Port() const noexcept { return port_; }
  void SetPort(int32_t Value);
  const std::string& User() const noexcept { return user_; }
  void SetUser(const std::string& Value);
  const TSecretString& Password() const noexcept { return password_; }
  void SetPassword(const TSecretString& Value);
  int32_t Timeout() const noexcept { return timeout_; }
  void SetTimeout(int32_t Value);
  TKqSSHClientOptions& Options() noexcept { return *options_; }
  void SetOptions(const TKqSSHClientOptions& Value);
  THttpOptions& HttpOptions() noexcept { return *httpOptions_; }
  void SetHttpOptions(const THttpOptions& Value);
  TProxyOptions& ProxyOptions() noexcept { return *proxyOptions_; }
  void SetProxyOptions(const TProxyOptions& Value);
  TKqStorage* KeyStorage() const noexcept { return keyStorage_; }
  // Disconnects first when it changes.
  void SetKeyStorage(TKqStorage* Value);
  const std::string& PrivateKeyName() const noexcept { return privateKeyName_; }
  void SetPrivateKeyName(const std::string& Value);
  const std::string& HostKeyName() const noexcept { return hostKeyName_; }
  void SetHostKeyName(const std::string& Value);
  TKqSSHClientInfo& ConnectionInfo() noexcept { return *info_; }

  TNotifyEvent AfterConnect;
  TNotifyEvent BeforeConnect;
  TNotifyEvent AfterDisconnect;
  TNotifyEvent BeforeDisconnect;
  TKqBannerEvent OnBanner;
  TKqServerKeyValidationEvent OnServerKeyValidate;
  TKqAuthenticationPromptEvent OnAuthenticationPrompt;

  // The guard of every setting: seClientOpened while connected.
  void CheckInactive();

 protected:
  virtual std::unique_ptr<TCRVio> CreateTransport();
  virtual void DoConnect();
  virtual void DoDisconnect();

 private:
  friend class TKqClientUtils;
  friend class TKqSSHClientOptions;

  struct TRegistration {
    TKqSSHCustomChannel* Channel;
    TKqClientChangeEvent Callback;
  };

  template <class T>
  void Change(T& Field, const T& Value) {
    ChangeSetting(Field, Value, [this] { CheckInactive(); });
  }
  std::string EffectiveHost() const { return hostName_.empty() ? std::string("localhost") : hostName_; }
  void FillParameters(TSshConnectionParameters& P);
  void CollectionChanged(TObject* Sender);
  void ValidateHostKey(TObject* Sender, TKqKey* NewServerKey, bool& Accept);
  void BannerHook(TObject* Sender, const std::string& Banner);
  void PromptHook(TObject* Sender, const std::string& Name, const std::string& Instruction,
                  const TStringList* Prompts, TStringList* Responses);
  void ConnectionClosed(TObject* Sender, TSshConnectionParameters* Parameters);
  void ForwardedOpen(TObject* ChannelRequest);
  void NotifyChannels(bool Connected);
  void ApplyBufferSizes();
  bool ConnectedLocked();
  // Under the client lock: the connection, for channels that open.
  TSsh2Connection* Connection();

  std::unique_ptr<TKqSSHCiphers> ciphersClient_;
  std::unique_ptr<TKqSSHCiphers> ciphersServer_;
  std::unique_ptr<TKqSSHHMacAlgorithms> hmacs_;
  std::unique_ptr<TKqSSHKeyExchangeAlgorithms> kex_;
  std::unique_ptr<TKqSSHHostKeyAlgorithms> hostKeys_;
  TKqCompression compressionClient_ = csAllowed;
  TKqCompression compressionServer_ = csAllowed;
  TKqSSHAuthentication authentication_ = atPassword;
  std::string hostName_;
  int32_t port_ = 22;
  std::string user_;
  TSecretString password_;
  int32_t timeout_ = 30;
  std::unique_ptr<TKqSSHClientOptions> options_;
  std::unique_ptr<TProxyOptions> proxyOptions_;
  std::unique_ptr<THttpOptions> httpOptions_;
  TKqStorage* keyStorage_ = nullptr;
  std::string privateKeyName_;
  std::string hostKeyName_;
  std::unique_ptr<TKqSSHClientInfo> info_;

  TCriticalSection lock_;
  std::unique_ptr<TCRVio> transport_;
  std::unique_ptr<TSsh2Connection> connection_;
  // The connection as the receiving thread sees it: set before it runs,
  // cleared before it is freed.
  std::atomic<TSsh2Connection*> liveConnection_{nullptr};
  // Remote-forwarded flows: added on the receiving thread, cleared after
  // the connection (and so that thread) is gone.
  std::unique_ptr<TListRWFlows> flows_;
  std::unique_ptr<TKqKey> acceptedKey_;
  bool keyAccepted_ = false;

  TCriticalSection registryLock_;
  std::vector<TRegistration> registry_;
};

// The channel components' access to their client.
class TKqClientUtils {
 public:
  TKqClientUtils() = delete;
  static void RegisterClient(TKqSSHClient& Client, TKqSSHCustomChannel* Channel,
                             TKqClientChangeEvent Callback = TKqClientChangeEvent());
  static void UnregisterClient(TKqSSHClient& Client, TKqSSHCustomChannel* Channel);
  static TSsh2Connection* Connection(TKqSSHClient& Client) { return Client.Connection(); }
};

}  // namespace tavrin
