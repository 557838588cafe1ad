// The SSH client component: settings with their connected guard, the
// transport it builds, the parameters of each connect, the host-key hook
// with its single retry, the channel registry and the password change
// through an interactive shell.
//
// Invariants:
//  - The connection's hooks never take the client lock: they run on the
//    receive thread, which a disconnect under that lock waits for.
//  - The password and the texts of the password dialogue stay out of every
//    message and log.
#include "ssh/ssh_client.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/ascii.h"
#include "base/byte_conv.h"
#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "base/rtl_sysutils.h"
#include "base/secure_wipe.h"
#include "crypto/random/kq_random.h"
#include "pki/keyfiles/kq_ssh_key_blob.h"
#include "pki/keys/kq_key.h"
#include "pki/storage/kq_storage.h"
#include "ssh/ssh_client_channels.h"
#include "ssh/ssh_forwarding.h"
#include "vio/vio_http.h"
#include "vio/vio_socket.h"
#include "vio/vio_tcp.h"

namespace tavrin {

namespace {

// The key of Name in Storage's key list, or none.
TKqKey* FindStoredKey(TKqStorage& Storage, const std::string& Name) {
  // The list keeps ownership of the returned key. The connection's parameters carry this raw
  // pointer, so the storage has to outlive the connection.
  return static_cast<TKqKey*>(Storage.GetKeys()->FindKey(Name));
}

}  // namespace

// --- Options -------------------------------------------------------------------

void TKqSSHClientOptions::CheckInactive() const {
  // An options object built with a null client has no guard: its settings can be changed at any
  // moment.
  if (client_ != nullptr) client_->CheckInactive();
}

void TKqSSHClientOptions::SetRekeyLimit(const std::string& Value) {
  // Parsing comes before the guard and the store. A malformed text throws with the old value still
  // in place, and ParseRekeyLimit cuts `text` after the unit letter through its reference. Change
  // then compares the normalised form, so the current limit typed in lower case or with blanks
  // around it counts as equal and passes even while connected.
  std::string text = UpperCaseAscii(Trim(Value));
  TSshUtils::ParseRekeyLimit(text);
  Change(rekeyLimit_, text);
}

void TKqSSHClientOptions::SetServerAliveCountMax(int32_t Value) {
  Change(serverAliveCountMax_, Value);
}

void TKqSSHClientOptions::SetServerAliveInterval(int32_t Value) {
  Change(serverAliveInterval_, Value);
}

void TKqSSHClientOptions::SetBindAddress(const std::string& Value) {
  // Trimmed before the comparison, so the current address with extra blanks is no change and is
  // accepted while connected.
  const std::string v = Trim(Value);
  Change(bindAddress_, v);
}

void TKqSSHClientOptions::SetTCPKeepAlive(bool Value) {
  Change(tcpKeepAlive_, Value);
}

void TKqSSHClientOptions::SetIPVersion(TIPVersion Value) {
  Change(ipVersion_, Value);
}

void TKqSSHClientOptions::SetClientVersion(const std::string& Value) {
  Change(clientVersion_, Value);
}

void TKqSSHClientOptions::SetMsgIgnoreRate(int32_t Value) {
  // Widened to 64 bits because the absolute value of the smallest int32_t does not fit in 32 bits.
  // The result is in 0..100: 100 stays 100, 101 becomes 0 and -150 becomes 150 % 101 = 49.
  const int32_t v = static_cast<int32_t>(std::llabs(static_cast<int64_t>(Value)) % 101);
  Change(msgIgnoreRate_, v);
}

void TKqSSHClientOptions::SetSocketReceiveBufferSize(int32_t Value) {
  // Stored without the connected guard. The client, if there is one, then applies both buffer
  // sizes to a live socket; otherwise the value waits for the next connect.
  receiveBufferSize_ = Value;
  if (client_ != nullptr) client_->ApplyBufferSizes();
}

void TKqSSHClientOptions::SetSocketSendBufferSize(int32_t Value) {
  sendBufferSize_ = Value;
  if (client_ != nullptr) client_->ApplyBufferSizes();
}

void TKqSSHClientOptions::SetAllowLegacyAlgorithms(bool Value) {
  Change(allowLegacy_, Value);
}

void TKqSSHClientOptions::AssignTo(TPersistent& Dest) const {
  auto* d = dynamic_cast<TKqSSHClientOptions*>(&Dest);
  if (d == nullptr) {
    TPersistent::AssignTo(Dest);
    return;
  }
  if (d == this) return;
  // Going through the setters keeps the destination's own guard in force: if its client is
  // connected, the first guarded setting that differs throws. Equal values pass.
  d->SetRekeyLimit(rekeyLimit_);
  d->SetServerAliveCountMax(serverAliveCountMax_);
  d->SetServerAliveInterval(serverAliveInterval_);
  d->SetBindAddress(bindAddress_);
  d->SetTCPKeepAlive(tcpKeepAlive_);
  d->SetIPVersion(ipVersion_);
  d->SetClientVersion(clientVersion_);
  d->SetMsgIgnoreRate(msgIgnoreRate_);
  d->SetSocketReceiveBufferSize(receiveBufferSize_);
  d->SetSocketSendBufferSize(sendBufferSize_);
  d->SetAllowLegacyAlgorithms(allowLegacy_);
}

// --- Client: life and settings -----------------------------------------------------

TKqSSHClient::TKqSSHClient()
    : ciphersClient_(std::make_unique<TKqSSHCiphers>()),
      ciphersServer_(std::make_unique<TKqSSHCiphers>()),
      hmacs_(std::make_unique<TKqSSHHMacAlgorithms>()),
      kex_(std::make_unique<TKqSSHKeyExchangeAlgorithms>()),
      hostKeys_(std::make_unique<TKqSSHHostKeyAlgorithms>()),
      options_(std::make_unique<TKqSSHClientOptions>(this)),
      proxyOptions_(std::make_unique<TProxyOptions>()),
      httpOptions_(std::make_unique<THttpOptions>()),
      info_(std::make_unique<TKqSSHClientInfo>()),
      flows_(std::make_unique<TListRWFlows>()) {
  // The HTTP options hold a plain pointer to the proxy options. The header declares proxyOptions_
  // before httpOptions_, so the proxy options are destroyed after the object that points to them.
  httpOptions_->SetProxyOptions(proxyOptions_.get());
  ciphersClient_->SetDefaults();
  ciphersServer_->SetDefaults();
  hmacs_->SetDefaults();
  kex_->SetDefaults();
  hostKeys_->SetDefaults();
  // The change handlers are attached after the defaults are filled in, so the initial fill does
  // not run the guard. From here on, a reported change to one of the five lists throws while the
  // client is connected.
  const TNotifyEvent changed = TNotifyEvent::Bind<&TKqSSHClient::CollectionChanged>(this);
  ciphersClient_->OnChange = changed;
  ciphersServer_->OnChange = changed;
  hmacs_->OnChange = changed;
  kex_->OnChange = changed;
  hostKeys_->OnChange = changed;
}

TKqSSHClient::~TKqSSHClient() {
  // Each channel's SetClient(nullptr) unregisters it.
  for (;;) {
    TKqSSHCustomChannel* channel = nullptr;
    {
      // The registry lock covers only the peek at the last entry. SetClient(nullptr) unregisters
      // the channel, which takes this lock itself, and may disconnect; the lock order is client
      // first, registry second, so it must not be held across that call.
      std::lock_guard<TCriticalSection> guard(registryLock_);
      if (registry_.empty()) break;
      channel = registry_.back().Channel;
    }
    try {
      channel->SetClient(nullptr);
    } catch (const Exception&) {
      // Its disconnect failed; it is detached all the same.
      TKqClientUtils::UnregisterClient(*this, channel);
    }
  }
  try {
    // A virtual call in a destructor stops at this class, so a derived DoDisconnect does not run
    // here. Exceptions are swallowed because they must not leave a destructor.
    DoDisconnect();
  } catch (const Exception&) {
    // The connection is going away with the client.
  }
}

void TKqSSHClient::CheckInactive() {
  // A connection that has dropped by itself counts as not connected, so settings can be changed
  // again before its object is freed.
  if (GetConnected()) throw EKqError(seClientOpened);
}

void TKqSSHClient::CollectionChanged(TObject*) { CheckInactive(); }

void TKqSSHClient::SetCompressionClient(TKqCompression Value) {
  Change(compressionClient_, Value);
}

void TKqSSHClient::SetCompressionServer(TKqCompression Value) {
  Change(compressionServer_, Value);
}

void TKqSSHClient::SetAuthentication(TKqSSHAuthentication Value) {
  Change(authentication_, Value);
}

void TKqSSHClient::SetHostName(const std::string& Value) {
  // The comparison sees the trimmed name, so the current host with blanks around it is accepted
  // while connected.
  const std::string v = Trim(Value);
  Change(hostName_, v);
}

void TKqSSHClient::SetPort(int32_t Value) {
  Change(port_, Value);
}

void TKqSSHClient::SetUser(const std::string& Value) {
  const std::string v = Trim(Value);
  Change(user_, v);
}

void TKqSSHClient::SetPassword(const TSecretString& Value) {
  // Kept as given: blanks at either end belong to the password.
  if (Value.View() == password_.View()) return;
  CheckInactive();
  password_ = Value;
}

void TKqSSHClient::SetTimeout(int32_t Value) {
  Change(timeout_, Value);
}

// No guard at this level: the guarded setters of the options object decide, one setting at a time.
void TKqSSHClient::SetOptions(const TKqSSHClientOptions& Value) { options_->Assign(&Value); }

void TKqSSHClient::SetHttpOptions(const THttpOptions& Value) {
  if (httpOptions_->Equals(&Value)) return;
  CheckInactive();
  httpOptions_->Assign(&Value);
  // Points the options back at this client's own proxy settings after the copy, so they cannot end
  // up tied to those of the client Value came from.
  httpOptions_->SetProxyOptions(proxyOptions_.get());
}

void TKqSSHClient::SetProxyOptions(const TProxyOptions& Value) {
  if (proxyOptions_->Equals(&Value)) return;
  CheckInactive();
  proxyOptions_->Assign(&Value);
}

void TKqSSHClient::SetKeyStorage(TKqStorage* Value) {
  if (Value == keyStorage_) return;
  // A change of storage disconnects instead of being refused. The connection was given raw
  // pointers to keys in the old storage, so it has to end before the pointer is replaced. The
  // storage itself is not owned.
  Disconnect();
  keyStorage_ = Value;
}

void TKqSSHClient::SetPrivateKeyName(const std::string& Value) {
  Change(privateKeyName_, Value);
}

void TKqSSHClient::SetHostKeyName(const std::string& Value) {
  Change(hostKeyName_, Value);
}

void TKqSSHClient::AssignTo(TKqSSHClient& Dest) const {
  if (&Dest == this) return;
  // Dest should be disconnected: its guards refuse each guarded value that differs. The calls run
  // one by one without a rollback, so an exception leaves the earlier settings copied.
  Dest.CiphersClient().Assign(ciphersClient_.get());
  Dest.CiphersServer().Assign(ciphersServer_.get());
  Dest.HMACAlgorithms().Assign(hmacs_.get());
  Dest.KeyExchangeAlgorithms().Assign(kex_.get());
  Dest.HostKeyAlgorithms().Assign(hostKeys_.get());
  Dest.SetAuthentication(authentication_);
  Dest.SetOptions(*options_);
  Dest.SetHttpOptions(*httpOptions_);
  Dest.SetProxyOptions(*proxyOptions_);
  Dest.SetHostName(hostName_);
  Dest.SetPort(port_);
  Dest.SetUser(user_);
  Dest.SetPassword(password_);
  Dest.SetTimeout(timeout_);
  // Both clients then share one storage object; the keys are not duplicated.
  Dest.SetKeyStorage(keyStorage_);
  Dest.SetPrivateKeyName(privateKeyName_);
  Dest.SetHostKeyName(hostKeyName_);
}

void TKqSSHClient::ApplyBufferSizes() {
  // Holding the client lock keeps another thread's disconnect from taking the transport away
  // between the test and the socket calls.
  std::lock_guard<TCriticalSection> guard(lock_);
  auto* tcp = dynamic_cast<TCRVioTcp*>(transport_.get());
  // The cast also gives null when no transport exists, so an unconnected client and a transport of
  // another kind both end here.
  if (tcp == nullptr || !ConnectedLocked()) return;
  const int64_t socket = tcp->GetSocket();
  if (socket == -1) return;
  // A size of 0 or less leaves the socket's buffer as the system set it.
  if (options_->SocketReceiveBufferSize() > 0) SetSocketReceiveBufferSize(socket, options_->SocketReceiveBufferSize());
  if (options_->SocketSendBufferSize() > 0) SetSocketSendBufferSize(socket, options_->SocketSendBufferSize());
}

// --- Connecting ----------------------------------------------------------------------

bool TKqSSHClient::ConnectedLocked() { return connection_ != nullptr && !connection_->IsClosed(); }

bool TKqSSHClient::GetConnected() {
  std::lock_guard<TCriticalSection> guard(lock_);
  return ConnectedLocked();
}

TSsh2Connection* TKqSSHClient::Connection() {
  std::lock_guard<TCriticalSection> guard(lock_);
  // May be a connection that has already closed by itself. It is null when none has been built
  // since the last disconnect.
  return connection_.get();
}

std::string TKqSSHClient::ServerVersion() {
  std::lock_guard<TCriticalSection> guard(lock_);
  if (!ConnectedLocked()) return std::string();
  return connection_->Parameters().ServerVersion;
}

void TKqSSHClient::SetConnected(bool Value) {
  // Held for the whole change of state, events and channel callbacks included. DoConnect,
  // DoDisconnect and the guard take the same lock again on this thread, so it has to be
  // re-entrant.
  std::lock_guard<TCriticalSection> guard(lock_);
  // Disconnect after the connection dropped by itself also returns here, without events. The
  // closed objects stay until the next connect or the destructor frees them.
  if (ConnectedLocked() == Value) return;
  if (Value) {
    // A connection that dropped by itself is freed by this connect: the
    // channels (and listeners) still on it let go of it first.
    if (connection_ != nullptr) NotifyChannels(false);
    // Runs before the parameters are gathered and while the client is still unconnected, so the
    // handler can adjust settings for this very connect.
    if (BeforeConnect) BeforeConnect(this);
    // Forgets a key accepted during an earlier connect. FillParameters looks at acceptedKey_ only
    // while this flag is set, so the first attempt goes by the storage.
    keyAccepted_ = false;
    try {
      DoConnect();
    } catch (const EKqError& e) {
      // A key the handler accepted during this attempt is now the expected
      // one: one more attempt, never a loop.
      if (ConnectedLocked() || !keyAccepted_ || e.ErrorCode == seAuthenticationFailed) throw;
      DoConnect();
    }
    // Comes after a successful DoConnect, so the channels find a usable connection.
    NotifyChannels(true);
    if (AfterConnect) AfterConnect(this);
  } else {
    if (BeforeDisconnect) BeforeDisconnect(this);
    // The channels are told while the connection still exists, so they can let go of it before
    // DoDisconnect frees it.
    NotifyChannels(false);
    DoDisconnect();
  }
}

void TKqSSHClient::NotifyChannels(bool Connected) {
  std::vector<TRegistration> copy;
  {
    std::lock_guard<TCriticalSection> guard(registryLock_);
    // The callbacks run on a copy and without the registry lock, so a channel may register or
    // unregister from inside its callback. The latest registered channel is told first, on connect
    // as well as on disconnect.
    copy = registry_;
  }
  for (auto it = copy.rbegin(); it != copy.rend(); ++it)
    if (it->Callback) it->Callback(this, Connected);
}

std::unique_ptr<TCRVio> TKqSSHClient::CreateTransport() {
  const std::string host = EffectiveHost();
  // With the HTTP tunnel enabled, the proxy options are handed to the tunnel; otherwise the TCP
  // transport gets them directly. An empty host name means "localhost" in both cases.
  if (httpOptions_->Enabled)
    return std::make_unique<TCRVioHttp>(nullptr, *httpOptions_, proxyOptions_.get(), host, port_,
                                        options_->IPVersion(), vfSecure);
  return std::make_unique<TCRVioTcp>(proxyOptions_.get(), "", host, port_, options_->IPVersion(), vfSecure);
}

namespace {

// The host-key list with the pinned key's own signature name first. The
// offer is by key family, and one family holds several names (the ECDSA
// curves and Ed25519): the server takes the first name it has a key for, so
// a pinned Ed25519 key would otherwise meet the server's ECDSA key and fail.
std::string PinnedKeyNameFirst(const std::string& Names, const TKqKey& Pinned) {
  // An SSH key blob starts with its algorithm name as a string: a 4-byte big-endian length, then
  // the characters. For Ed25519 the length is 11, followed by "ssh-ed25519".
  TBytes blob;
  try {
    TKqSSHKeyBlob::Write(Pinned, blob);
  } catch (const EKqError&) {
    return Names;  // no SSH form: the check of the key exchange refuses it
  }
  if (blob.size() < 4) return Names;
  const uint32_t length = LoadBE<uint32_t>(blob.data());
  // Compared by subtraction, which cannot wrap because at least 4 bytes are present; adding 4 to a
  // huge length could.
  if (length > blob.size() - 4) return Names;
  const std::string own(reinterpret_cast<const char*>(blob.data()) + 4, length);
  std::string out;
  bool found = false;
  // Rebuilds the list without the pinned name and keeps the order of the rest. With "ssh-ed25519"
  // pinned, "ecdsa-sha2-nistp256,ssh-ed25519,rsa-sha2-256" becomes
  // "ssh-ed25519,ecdsa-sha2-nistp256,rsa-sha2-256".
  for (const std::string& name : SplitString(Names, ",")) {
    if (name == own) {
      found = true;
      continue;
    }
    if (!out.empty()) out += ',';
    out += name;
  }
  // A name that the settings do not offer is not added: pinning a key reorders the list but does
  // not enable an algorithm.
  if (!found) return Names;
  return out.empty() ? own : own + ',' + out;
}

}  // namespace

void TKqSSHClient::FillParameters(TSshConnectionParameters& P) {
  // Needs transport_ to be built already, because the connection info records it. info_ belongs to
  // the client and is refilled for each attempt.
  TKqSSHConnectionInfoUtils::AssignCiphersClient(*info_, *ciphersClient_);
  TKqSSHConnectionInfoUtils::AssignCiphersServer(*info_, *ciphersServer_);
  TKqSSHConnectionInfoUtils::AssignHMACAlgorithms(*info_, *hmacs_);
  TKqSSHConnectionInfoUtils::SetUser(*info_, user_);
  TKqSSHConnectionInfoUtils::SetTCPConnection(*info_, dynamic_cast<TCRVioTcp*>(transport_.get()));
  P.ConnectionInfo = info_.get();
  P.LegacyAlgorithms = options_->AllowLegacyAlgorithms();
  P.HostKeyAlgorithms = GetSSHHostKeyNameList(*hostKeys_, P.LegacyAlgorithms);
  P.Random = RequireRandomGenerator();
  P.KeyExchangeAlgorithms = GetSSHNameList(*kex_);
  P.CompressionClientToServer = "none";
  P.CompressionServerToClient = "none";
  P.Authentication = authentication_;
  P.User = user_;
  P.Password = password_;
  // On the retry the expected key is the copy made by ValidateHostKey. Otherwise it is looked up
  // under HostKeyName, or under the host name if that is empty; with both empty the lookup is for
  // "localhost". The result may be null.
  if (keyAccepted_) {
    P.HostKey = acceptedKey_.get();
  } else {
    P.HostKey = FindStoredKey(*keyStorage_, hostKeyName_.empty() ? EffectiveHost() : hostKeyName_);
  }
  if (P.HostKey != nullptr) P.HostKeyAlgorithms = PinnedKeyNameFirst(P.HostKeyAlgorithms, *P.HostKey);
  // With no PrivateKeyName set, the key stored under the user name is taken. The lookup is made
  // whatever the authentication method is, and null means there is no such key.
  P.PrivateKey = FindStoredKey(*keyStorage_, privateKeyName_.empty() ? user_ : privateKeyName_);
  // A local copy, since ParseRekeyLimit modifies the text it is given. An empty setting is not
  // parsed and passes 0.
  std::string limit = options_->RekeyLimit();
  P.RekeyLimit = limit.empty() ? 0 : TSshUtils::ParseRekeyLimit(limit);
  P.KeepAliveCountMax = options_->ServerAliveCountMax();
  P.KeepAliveInterval = options_->ServerAliveInterval();
  P.ClientVersion = options_->ClientVersion();
  P.IgnoreMessageRate = options_->MsgIgnoreRate();
  P.IPVersion = options_->IPVersion();
  P.OnBanner = TSshBannerEvent::Bind<&TKqSSHClient::BannerHook>(this);
  P.OnServerKeyValidation = TSshHostKeyValidationEvent::Bind<&TKqSSHClient::ValidateHostKey>(this);
  P.OnDisconnect = TSshConnectionEvent::Bind<&TKqSSHClient::ConnectionClosed>(this);
  P.OnChannelForwarded = TSshChannelRequestEvent::Bind<&TKqSSHClient::ForwardedOpen>(this);
  // The other hooks are bound unconditionally and test their event when called. This one is bound
  // only if a handler is set at the time of the connect; one assigned later takes effect with the
  // next connect.
  if (OnAuthenticationPrompt)
    P.OnAuthenticationPrompt = TSshKeyboardInteractiveEvent::Bind<&TKqSSHClient::PromptHook>(this);
}

void TKqSSHClient::DoConnect() {
  // Writes the default back into the setting, so Port reads 22 afterwards. These checks come
  // before anything is torn down or built.
  if (port_ == 0) port_ = 22;
  if (keyStorage_ == nullptr) throw EKqError(seStorageNoSet);
  if (user_.empty()) throw EKqError(seEmptyUsername);

  std::lock_guard<TCriticalSection> guard(lock_);
  // Frees what is left of a connection that dropped by itself before new objects take its place.
  DoDisconnect();
  transport_ = CreateTransport();
  try {
    transport_->SetTimeout(timeout_);
    auto* tcp = dynamic_cast<TCRVioTcp*>(transport_.get());
    if (tcp != nullptr && !options_->BindAddress().empty()) {
      tcp->SetBindAddress(options_->BindAddress());
      // The local address has to be bound before the socket connects.
      tcp->Bind();
    }
    transport_->Connect();
    if (tcp != nullptr) {
      const int64_t socket = tcp->GetSocket();
      SetSocketKeepAlive(socket, options_->TCPKeepAlive());
      if (options_->SocketReceiveBufferSize() > 0)
        SetSocketReceiveBufferSize(socket, options_->SocketReceiveBufferSize());
      if (options_->SocketSendBufferSize() > 0) SetSocketSendBufferSize(socket, options_->SocketSendBufferSize());
    }
    TSshConnectionParameters params;
    FillParameters(params);
    connection_ = std::make_unique<TSsh2Connection>(params, transport_.get());
    // Published before Connect, because the receiving thread may need it for a forwarded channel
    // while Connect is still running. It cannot use Connection(), which would wait for the lock
    // held here.
    liveConnection_.store(connection_.get());
    try {
      connection_->Connect();
    } catch (...) {
      // Withdrawn before the object is freed, so the pointer does not outlive the connection. The
      // outer handler then releases the transport.
      liveConnection_.store(nullptr);
      connection_.reset();
      throw;
    }
  } catch (...) {
    DoDisconnect();
    throw;
  }
}

void TKqSSHClient::DoDisconnect() {
  std::unique_ptr<TSsh2Connection> connection;
  std::unique_ptr<TCRVio> transport;
  {
    // Moving both objects into locals empties the members at once, so the client already counts as
    // unconnected during the teardown. A repeated call finds null pointers and has only the flows
    // to clear.
    std::lock_guard<TCriticalSection> guard(lock_);
    liveConnection_.store(nullptr);
    connection = std::move(connection_);
    transport = std::move(transport_);
  }
  // The flows' threads send on the connection's channels: the connection
  // closes (which closes the channels and ends its receiving thread, the one
  // that adds flows), the flows end, and only then does the object go.
  if (connection) connection->Close();
  // The receiving thread is gone: no flow can be added after this.
  flows_->Clear();
  // The connection's socket chains to the record's description of the
  // transport, which refers to the transport: they go in that order.
  connection.reset();
  {
    std::lock_guard<TCriticalSection> guard(lock_);
    // info_ lives as long as the client, so its pointer to the transport has to be cleared before
    // the transport is destroyed.
    TKqSSHConnectionInfoUtils::SetTCPConnection(*info_, nullptr);
  }
  transport.reset();
}

// --- Hooks of the connection -----------------------------------------------------------

void TKqSSHClient::ValidateHostKey(TObject*, TKqKey* NewServerKey, bool& Accept) {
  // Without a handler, Accept keeps the value the connection passed in. The handler runs on the
  // receiving thread and must not wait for the client lock.
  if (OnServerKeyValidate) OnServerKeyValidate(this, NewServerKey, Accept);
  if (!Accept || NewServerKey == nullptr) return;
  // A copy of its own, because the retry runs after the first connection has been torn down and
  // must not depend on a key object that came from it.
  auto copy = std::make_unique<TKqKey>();
  copy->AssignItem(NewServerKey);
  acceptedKey_ = std::move(copy);
  // Set after the copy is stored: FillParameters takes acceptedKey_ as soon as it sees this flag.
  keyAccepted_ = true;
}

void TKqSSHClient::BannerHook(TObject*, const std::string& Banner) {
  if (OnBanner) OnBanner(this, Banner);
}

void TKqSSHClient::PromptHook(TObject*, const std::string& Name, const std::string& Instruction,
                              const TStringList* Prompts, TStringList* Responses) {
  if (OnAuthenticationPrompt) OnAuthenticationPrompt(this, Name, Instruction, Prompts, Responses);
}

void TKqSSHClient::ConnectionClosed(TObject*, TSshConnectionParameters*) {
  // AfterDisconnect is raised from this hook and not from SetConnected, so it also reports a
  // connection that ended by itself. A handler that waits for the client lock here would block a
  // disconnect that is waiting for this thread.
  if (AfterDisconnect) AfterDisconnect(this);
}

// --- Channels ---------------------------------------------------------------------------

int32_t TKqSSHClient::ChannelCount() {
  std::lock_guard<TCriticalSection> guard(registryLock_);
  return static_cast<int32_t>(registry_.size());
}

void TKqClientUtils::RegisterClient(TKqSSHClient& Client, TKqSSHCustomChannel* Channel,
                                    TKqClientChangeEvent Callback) {
  std::lock_guard<TCriticalSection> guard(Client.registryLock_);
  // Registering a channel twice keeps the first entry together with its callback; the second
  // callback is dropped.
  for (const auto& r : Client.registry_)
    if (r.Channel == Channel) return;
  Client.registry_.push_back({Channel, Callback});
}

void TKqClientUtils::UnregisterClient(TKqSSHClient& Client, TKqSSHCustomChannel* Channel) {
  std::lock_guard<TCriticalSection> guard(Client.registryLock_);
  auto& r = Client.registry_;
  // Does nothing for a channel that is not registered, so repeated calls are allowed.
  r.erase(std::remove_if(r.begin(), r.end(), [&](const auto& x) { return x.Channel == Channel; }), r.end());
}

std::unique_ptr<TKqSSHChannel> TKqSSHClient::CreateChannel() { return std::make_unique<TKqSSHChannel>(); }

std::unique_ptr<TKqSSHChannel> TKqSSHClient::CreateForwardChannel(const TSshChannelRequest& Request) {
  // Read from the atomic without the client lock. Null means that a disconnect has begun or that
  // no connection exists.
  TSsh2Connection* connection = liveConnection_.load();
  if (connection == nullptr) throw EKqError(seConnectionNotDefined);
  std::unique_ptr<TKqSSHChannel> channel = CreateChannel();
  // The channel is tied to the connection itself and not registered with the client, so
  // ChannelCount does not include it and NotifyChannels does not reach it.
  TKqSSHChannelUtils::SetConnection(*channel, connection, info_.get());
  channel->SetDirect(true);
  channel->SetTimeout(timeout_);
  channel->SetDestHost(Request.Host);
  channel->SetDestPort(Request.Port);
  TKqSSHChannelUtils::SetChannelRequest(*channel, Request);
  return channel;
}

void TKqSSHClient::ForwardedOpen(TObject* ChannelRequest) {
  auto* request = dynamic_cast<TSshChannelRequest*>(ChannelRequest);
  if (request == nullptr) throw EKqError(seInvalidInputArgs);
  AcceptForwardedConnection(*request);
}

void TKqSSHClient::AcceptForwardedConnection(const TSshChannelRequest& Request) {
  std::unique_ptr<TKqSSHChannel> channel = CreateForwardChannel(Request);
  auto socket = std::make_unique<TCRVioTcp>(vfSecure);
  socket->SetHost(Request.Host);
  socket->SetPort(Request.Port);
  socket->SetIPVersion(options_->IPVersion());
  socket->SetConnectionTimeout(timeout_);
  // The target is connected before the channel is. If it cannot be reached, the exception leaves
  // with the channel still unconnected, and both objects are freed by their owners.
  socket->Connect();
  channel->Connect();
  // Ownership of both ends passes to the flow list, which DoDisconnect clears once the receiving
  // thread has ended.
  flows_->AddForwardingFlow(std::move(channel), std::move(socket));
}

int32_t TKqSSHClient::ForwardedFlowCount() { return flows_->ForwardingCount(); }

// --- Password change ------------------------------------------------------------------

namespace {

// What the shell printed until Done accepts it after a pause of 100 ms
// without new text, or until the time-out (then whatever came). A pause
// alone does not end the wait: a prompt slower than 100 ms is still read.
template <class TDone>
std::string WaitForOutput(TKqSSHShell& Shell, int32_t TimeoutSeconds, const TDone& Done) {
  const auto start = std::chrono::steady_clock::now();
  // Widened before multiplying so that a large time-out cannot overflow. The steady clock keeps
  // the wait independent of changes to the system time.
  const auto limit = std::chrono::milliseconds(static_cast<int64_t>(TimeoutSeconds) * 1000);
  std::string out;
  while (std::chrono::steady_clock::now() - start <= limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string more = Shell.ReadString();
    out += more;
    // Done is asked only after an empty read with some text in hand. If reads return at once, a
    // prompt arriving at 250 ms is read at about 300 ms and accepted at about 400 ms.
    if (more.empty() && !out.empty() && Done(out)) break;
  }
  return out;
}

bool EndsWithPrompt(const std::string& Output, const std::string& Prompt) {
  // Nothing may follow the prompt. In "\r\nNew password: " the match starts at 2, and 2 + 14
  // equals the length of 16. Case counts, so "Retype new password: " does not pass for "New
  // password: ".
  const size_t at = Output.find(Prompt);
  return at != std::string::npos && at + Prompt.size() == Output.size();
}

// Types Secret and a carriage return; the bytes are wiped afterwards.
void TypeSecret(TKqSSHShell& Shell, std::string_view Secret) {
  TBytes line(Secret.begin(), Secret.end());
  line.push_back('\r');
  try {
    Shell.Write(line.data(), 0, static_cast<int32_t>(line.size()));
  } catch (...) {
    WipeBytes(line);
    throw;
  }
  WipeBytes(line);
}

}  // namespace

bool TKqSSHClient::ChangePassword(const std::string& NewPassword) {
  TKqSSHShell shell;
  shell.SetClient(this);
  shell.SetTimeout(timeout_);
  // Declared after the shell, so it is destroyed first and disconnects a shell that still exists,
  // whether the method returns or throws.
  struct TDisconnect {
    TKqSSHShell& S;
    ~TDisconnect() {
      try {
        S.Disconnect();
      } catch (const Exception&) {
        // The shell goes away with this call either way.
      }
    }
  } disconnect{shell};
  shell.Connect();
  // WaitForOutput also returns at the time-out with whatever has come, so the text is tested once
  // more to tell a prompt from a time-out.
  auto prompt = [this, &shell](const char* Prompt) {
    return EndsWithPrompt(
        WaitForOutput(shell, timeout_, [Prompt](const std::string& Out) { return EndsWithPrompt(Out, Prompt); }),
        Prompt);
  };
  // Reads and drops the greeting and the shell's own prompt, so they do not mix with the answers
  // of passwd. A shell that prints nothing costs the full time-out here.
  WaitForOutput(shell, timeout_, [](const std::string&) { return true; });
  shell.WriteString("passwd\r");
  // Without this first prompt the dialogue cannot be driven, which gets its own error. Later
  // prompts that fail to appear, for instance because the current password was refused, raise
  // seInvalidMessage.
  if (!prompt("Current password: ")) throw EKqError(sePasswdNotSupported);
  TypeSecret(shell, password_.View());
  if (!prompt("New password: ")) throw EKqError(seInvalidMessage);
  TypeSecret(shell, NewPassword);
  if (!prompt("Retype new password: ")) throw EKqError(seInvalidMessage);
  TypeSecret(shell, NewPassword);
  constexpr const char* kUpdated = "password updated successfully";
  // False covers both a refusal and a time-out: only the exact success text counts. password_ is
  // not touched here, so the setting still holds the old password afterwards.
  return WaitForOutput(shell, timeout_, [](const std::string& Out) {
           return Out.find(kUpdated) != std::string::npos;
         }).find(kUpdated) != std::string::npos;
}

}  // namespace tavrin
