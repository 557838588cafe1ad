// The TLS client component: the extension switches of the security options,
// the portable client options, and the client itself (settings and their
// refusals, connect and disconnect over a secure socket or data events, the
// TLS settings built at the secure switch, data transfer, session
// resumption, the client certificate chosen from the storage, the
// revocation-list lookup, and OnAsyncReceive delivered by call mode).
// Invariants: a setter that finds its value unchanged does nothing (and
// refuses nothing); the server_name list holds at most the current name;
// a delivery of OnAsyncReceive reads the handler under EventLock and runs
// without it, so a handler may change the client's events.
#include "tls/ssl_client.h"

#include "base/kq_errors.h"
#include "base/quietly.h"
#include "base/rtl_sysutils.h"
#include "base/rtl_threads.h"
#include "pki/keys/kq_key.h"
#include "pki/storage/kq_storage.h"
#include "pki/x509/kq_certificate.h"
#include "pki/x509/kq_crl.h"
#include "pki/x509/kq_distinguished_name.h"
#include "tls/secure_socket.h"
#include "tls/system_trust_store.h"
#include "tls/tls_hello_extensions.h"
#include "tls/tls_negotiated_extensions.h"
#include "tls/tls_session.h"

namespace tavrin {

namespace {

// A certificate without a key object counts the same as one holding just the public half. Callers
// rely on this null check before they copy or offer the key.
bool HasPrivateKey(TKqCertificate& Certificate) {
  TKqKey* key = Certificate.GetKey();
  return key && key->GetIsPrivate();
}

// A detached copy of a storage certificate with its key, for a handshake's
// own list: the storage's object stays where it is.
std::unique_ptr<TKqCertificate> CopyWithKey(TKqCertificate& Certificate) {
  auto copy = std::make_unique<TKqCertificate>();
  copy->AssignItem(&Certificate);
  // The key is carried over in a step of its own. SelectClientCertificate has tested HasPrivateKey
  // before calling, so the source key is not null here.
  copy->GetKey()->Assign(Certificate.GetKey());
  return copy;
}

// Gives null for no storage or an empty name, so callers can pass their settings straight in. The
// pointer still belongs to the storage and is good only while the storage keeps that certificate.
TKqCertificate* StorageCertificate(TKqStorage* Storage, const std::string& Name) {
  if (!Storage || Name.empty()) return nullptr;
  return Storage->GetCertificates()->FindCertificate(Name);
}

// Sets Field to Value unless they are equal, after Refuse (which raises
// when the client's state forbids the change).
template <class T, class F>
void Change(T& Field, const T& Value, F&& Refuse) {
  // Equality comes before the refusal. With Port at 443 on a connected client, setting 443 again
  // returns quietly, while setting 8443 reaches Refuse, which raises and leaves the field at 443.
  if (Field == Value) return;
  Refuse();
  Field = Value;
}

}  // namespace

// ---------------------------------------------------------------------------
// TKqSSLSecurityOptions

TKqSSLSecurityOptions::TKqSSLSecurityOptions(TTLSHelloExtensions* Extensions) : ExtensionList(Extensions) {
  // Must come before the setters below, because each of them dereferences ExtensionList.
  if (!Extensions) throw EKqError(seInvalidInputArgs);
  SetUseExtendedMasterSecret(true);
  SetUseSecureSessionResumption(false);
  SetUseSecureRenegotiation(true);
  SetUseSignatureAlgorithmsExtension(true);
  AllowLoadCRLByHttp = true;
}

namespace {

// The presence of the extension in the list is the switch itself; no separate flag is kept.
// Switching on keeps an extension that is already there, with its content. Switching off drops it,
// so a ticket stored in a session-ticket extension is lost and a later switch on starts from a new
// one.
template <class TExtension>
void SwitchExtension(TTLSHelloExtensions& List, bool Value) {
  if (Value)
    List.FindOrAdd<TExtension>();
  else
    List.Remove<TExtension>();
}

}  // namespace

bool TKqSSLSecurityOptions::GetUseExtendedMasterSecret() const {
  return ExtensionList->Find<TTLSExtendedMasterSecretExtension>() != nullptr;
}

void TKqSSLSecurityOptions::SetUseExtendedMasterSecret(bool Value) {
  SwitchExtension<TTLSExtendedMasterSecretExtension>(*ExtensionList, Value);
}

bool TKqSSLSecurityOptions::GetUseSecureSessionResumption() const {
  return ExtensionList->Find<TTLSSessionTicketExtension>() != nullptr;
}

void TKqSSLSecurityOptions::SetUseSecureSessionResumption(bool Value) {
  SwitchExtension<TTLSSessionTicketExtension>(*ExtensionList, Value);
}

bool TKqSSLSecurityOptions::GetUseSecureRenegotiation() const {
  return ExtensionList->Find<TTLSRenegotiationIndicationExtension>() != nullptr;
}

void TKqSSLSecurityOptions::SetUseSecureRenegotiation(bool Value) {
  SwitchExtension<TTLSRenegotiationIndicationExtension>(*ExtensionList, Value);
}

bool TKqSSLSecurityOptions::GetUseSignatureAlgorithmsExtension() const {
  return ExtensionList->Find<TTLSSignatureAlgorithmsExtension>() != nullptr;
}

void TKqSSLSecurityOptions::SetUseSignatureAlgorithmsExtension(bool Value) {
  // Switching on while the extension is present leaves its current scheme list alone, so a list
  // the caller has set up survives a repeated true.
  if (!Value) {
    ExtensionList->Remove<TTLSSignatureAlgorithmsExtension>();
  } else if (!GetUseSignatureAlgorithmsExtension()) {
    // An empty list would offer no scheme at all: the default one does.
    ExtensionList->Add(TTLSSignatureAlgorithmsExtension::CreateDefault());
  }
}

void TKqSSLSecurityOptions::AssignTo(TPersistent& Dest) const {
  if (!Dest.InheritsFrom(TKqSSLSecurityOptions::StaticClassInfo())) return TPersistent::AssignTo(Dest);
  auto& d = static_cast<TKqSSLSecurityOptions&>(Dest);
  if (&d == this) return;
  // Going through the setters makes the destination change its own extension list. Copying the
  // ExtensionList pointer instead would tie two option objects to one list that neither owns.
  d.SetUseExtendedMasterSecret(GetUseExtendedMasterSecret());
  d.SetUseSecureSessionResumption(GetUseSecureSessionResumption());
  d.SetUseSecureRenegotiation(GetUseSecureRenegotiation());
  d.SetUseSignatureAlgorithmsExtension(GetUseSignatureAlgorithmsExtension());
  // The cast narrows the assignment to the shared flag base, so the nine flags are copied and the
  // extension pointer and the names are not touched.
  static_cast<TKqSSLTrustFlags&>(d) = *this;
  d.ServerName = ServerName;
  d.ServerCertificateSubject = ServerCertificateSubject;
}

// ---------------------------------------------------------------------------
// TKqSSLClientOptions

TKqSSLClientOptions::TKqSSLClientOptions()
    : Suites(std::make_unique<TKqSSLCipherSuites>(this)), ExtensionList(std::make_unique<TTLSHelloExtensions>()) {
  TKqSSLCipherSuites::FillDefault(*Suites);
}

TKqSSLClientOptions::~TKqSSLClientOptions() {
  // Without this the storage would later notify an object that no longer exists.
  if (Storage) Storage->RemoveFreeNotification(this);
}

void TKqSSLClientOptions::SetStorage(TKqStorage* Value) {
  if (Value == Storage) return;
  if (Storage) Storage->RemoveFreeNotification(this);
  Storage = Value;
  if (Storage) Storage->AddFreeNotification(this);
}

void TKqSSLClientOptions::FreeNotification(TFreeNotifier* Sender) noexcept {
  // The storage is converted to its notifier base before comparing, since that base may sit at
  // another address inside the object. Only the addresses are compared; the storage is already
  // being destroyed and is not used.
  if (Storage && static_cast<TFreeNotifier*>(Storage) == Sender) Storage = nullptr;
}

void TKqSSLClientOptions::AssignTo(TPersistent& Dest) const {
  if (!Dest.InheritsFrom(TKqSSLClientOptions::StaticClassInfo())) return TPersistent::AssignTo(Dest);
  auto& d = static_cast<TKqSSLClientOptions&>(Dest);
  if (&d == this) return;
  d.Suites->Assign(Suites.get());
  d.Protocols = Protocols;
  // The setter is needed here: it registers the destination for its own free notification. A plain
  // pointer copy would leave the destination holding a dangling pointer once the storage is
  // destroyed.
  d.SetStorage(Storage);
  d.ClientCertificateName = ClientCertificateName;
  d.CACertificateName = CACertificateName;
  static_cast<TKqSSLTrustFlags&>(d) = *this;
  d.ServerName = ServerName;
  d.UseSecureSessionResumption = UseSecureSessionResumption;
  d.DisableInsertEmptyFragment = DisableInsertEmptyFragment;
  d.ExtensionList->Assign(*ExtensionList);
  d.OnServerCertificateValidation = OnServerCertificateValidation;
  d.OnObtainCRL = OnObtainCRL;
}

// ---------------------------------------------------------------------------
// TKqSSLClient

// The client's suite list: its change notification is the client's refusal
// while secure.
class TKqSSLClient::TClientCipherSuites : public TKqSSLCipherSuites {
 public:
  explicit TClientCipherSuites(TKqSSLClient& Client) : TKqSSLCipherSuites(&Client), Owner(Client) {}

 protected:
  // Editing the list in place does not pass through SetCipherSuites, so this override is what
  // applies the refusal to such edits.
  void Update(TCollectionItem* /*Item*/) override { Owner.SuitesChanged(); }

 private:
  TKqSSLClient& Owner;
};

TKqSSLClient::TKqSSLClient()
    : HttpOptions(std::make_unique<THttpOptions>()),
      ProxyOptions(std::make_unique<TProxyOptions>()),
      ClientExtensions(std::make_unique<TTLSHelloExtensions>()),
      ServerExtensions(std::make_unique<TTLSHelloExtensions>()),
      MinDHEKeyLength(TKqSecurityOptions().MinDHEKeyLength) {
  HttpOptions->SetProxyOptions(ProxyOptions.get());
  // The constructor called here already switches extensions in ClientExtensions, so that list has
  // to exist first. The member order in the class ensures it, and also destroys SecurityOptions
  // before the list it points to.
  SecurityOptions = std::make_unique<TKqSSLSecurityOptions>(ClientExtensions.get());
  CipherSuites = std::make_unique<TClientCipherSuites>(*this);
  // Notifications raised while the defaults are filled in reach SuitesChanged. SecureConnection is
  // still null then, so CheckNotSecure lets them pass.
  TKqSSLCipherSuites::FillDefault(*CipherSuites);
}

// The handler is cleared first, then the connection is closed, then queued deliveries are taken
// back, and the connection is freed before the option objects and extension lists it was given.
// DoDisconnect is called directly, so BeforeDisconnect is not raised, and during destruction the
// call reaches this class's version rather than an override.
TKqSSLClient::~TKqSSLClient() {
  {
    // A delivery already on its way finds no handler.
    std::lock_guard guard(EventLock);
    OnAsyncReceive = nullptr;
  }
  // Going away: a failed close changes nothing for the owner.
  Quietly([this] { DoDisconnect(); });
  RemoveAsyncEvent(TThreadMethod::Bind<&TKqSSLClient::DeliverAsyncReceive>(this));
  FreeConnection();
  if (Storage) Storage->RemoveFreeNotification(this);
}

void TKqSSLClient::AssignTo(TPersistent& Dest) const {
  if (!Dest.InheritsFrom(TKqSSLClient::StaticClassInfo())) return TPersistent::AssignTo(Dest);
  auto& d = static_cast<TKqSSLClient&>(Dest);
  if (&d == this) return;
  // Each setter applies the destination's own refusals. An exception part way leaves the settings
  // before it already changed, so this is not an all-or-nothing copy.
  d.SetBindAddress(BindAddress);
  d.SetHostName(HostName);
  d.SetPort(Port);
  d.SetTimeout(Timeout);
  d.SetIPVersion(IPVersion);
  d.SetCipherSuites(*CipherSuites);
  d.SetCompression(Compression);
  d.SetProtocols(Protocols);
  d.SetDisableInsertEmptyFragment(DisableInsertEmptyFragment);
  d.SetDisableCloseSocketOnShutdownAlert(DisableCloseSocketOnShutdownAlert);
  d.SetMinDHEKeyLength(MinDHEKeyLength);
  d.SetEventsCallMode(EventsCallMode);
  // A different storage disconnects the destination here. The setters that follow then see a
  // closed client, even if it was connected when the copy began.
  d.SetStorage(Storage);
  d.SetCertName(CertName);
  d.SetCACertName(CACertName);
  // The three option setters compare addresses and not contents, so a destination that is still
  // connected refuses the HTTP and proxy options even when their values are equal.
  d.SetHttpOptions(*HttpOptions);
  d.SetProxyOptions(*ProxyOptions);
  d.SetSecurityOptions(*SecurityOptions);
}

// --- Refusals ------------------------------------------------------------------

void TKqSSLClient::CheckClosed() const {
  if (SecureConnection && SecureConnection->GetConnected()) throw EKqError(seClientOpened);
}

void TKqSSLClient::CheckNotSecure() {
  // Both conditions matter: on a plain connection the TLS settings may still change, because they
  // are read at the secure switch, and after a close they may change again for the next one.
  if (GetConnected() && GetIsSecure()) throw EKqError(seClientOpened);
}

void TKqSSLClient::SuitesChanged() { CheckNotSecure(); }

// --- Connection control ---------------------------------------------------------------

bool TKqSSLClient::GetConnected() { return SecureConnection && SecureConnection->GetConnected(); }

void TKqSSLClient::SetConnected(bool Value) {
  // Disconnecting a client whose connection has already ended does nothing, so BeforeDisconnect is
  // not raised for it.
  if (Value == GetConnected()) return;
  if (Value) {
    ConnectWithCancellation(nullptr);
    return;
  }
  // Runs while the connection is still up, so a handler can send last data. An exception from it
  // leaves the connection open, because DoDisconnect is not reached.
  if (BeforeDisconnect) BeforeDisconnect(this);
  DoDisconnect();
}

void TKqSSLClient::ConnectWithCancellation(TKqCancellationToken* Token) {
  // Repeated from SetConnected because this method is also called directly. BeforeConnect then
  // runs with no live connection, so its handler may still change the host or the port.
  // AfterConnect is reached only when DoConnect did not raise.
  if (GetConnected()) return;
  if (BeforeConnect) BeforeConnect(this);
  DoConnect(Token);
  if (AfterConnect) AfterConnect(this);
}

bool TKqSSLClient::GetIsSecure() { return SecureConnection && SecureConnection->GetIsSecure(); }

void TKqSSLClient::CheckCertificates() {
  if (!CACertName.empty()) {
    if (!Storage) throw EKqError(seStorageNoSet);
    StorageCertificate(Storage, CACertName);
  }
  if (!CertName.empty()) {
    if (!Storage) throw EKqError(seStorageNoSet);
    TKqCertificate* certificate = StorageCertificate(Storage, CertName);
    // A named certificate without its private key could not prove the client's identity, so it is
    // refused before any connection is made. A name the storage does not hold passes here, and
    // SelectClientCertificate then offers nothing for it.
    if (certificate && !HasPrivateKey(*certificate)) throw EKqError(seCertificateMustBePrivate);
  }
}

void TKqSSLClient::StartAsyncProcessor() {
  bool wanted;
  {
    std::lock_guard guard(EventLock);
    wanted = EventsCallMode == ecAsynchronous && OnAsyncReceive;
  }
  // Called after the lock is released, so starting the processor does not hold up a thread that
  // needs EventLock to read the handler.
  if (wanted) InitAsyncEventProcessor();
}

void TKqSSLClient::FreeConnection() noexcept {
  // Deliveries queued for the old connection's data would read the new one.
  RemoveAsyncEvent(TThreadMethod::Bind<&TKqSSLClient::DeliverAsyncReceive>(this));
  SecureConnection.reset();
}

// Shared by DoConnect and ReplaceConnection. Both call it before the connection becomes the
// client's, and DoConnect calls it before connecting, so the time-out is already set for the
// connect itself.
void TKqSSLClient::PrepareConnection(TCustomSecureConnection& Connection) {
  Connection.SetTimeout(Timeout);
  Connection.SetOnClose(TNotifyEvent::Bind<&TKqSSLClient::ConnectionClosed>(this));
}

bool TKqSSLClient::WantsDataNotification() {
  std::lock_guard guard(EventLock);
  return static_cast<bool>(OnAsyncReceive);
}

// Everything that can refuse comes before FreeConnection: a wrong certificate setting leaves the
// old connection in place and frees the new one with the parameter. The old connection is dropped
// without BeforeDisconnect and without the Shutdown that DoDisconnect performs.
void TKqSSLClient::ReplaceConnection(std::unique_ptr<TCustomSecureConnection> Connection) {
  CheckCertificates();
  StartAsyncProcessor();
  FreeConnection();
  PrepareConnection(*Connection);
  if (WantsDataNotification())
    Connection->SetOnDataReceived(TNotifyEvent::Bind<&TKqSSLClient::DataReceived>(this));
  SecureConnection = std::move(Connection);
}

void TKqSSLClient::DoConnect(TKqCancellationToken* Token) {
  if (HostName.empty()) throw EKqError(seWrongHostname);
  // Port numbers are 16 bits; anything else could only reach a wrong port.
  if (Port <= 0 || Port > 65535) throw EKqError(seWrongPort);
  // The same order as in ReplaceConnection: settings are checked before the previous connection is
  // given up, so a refusal costs nothing. From FreeConnection on, a failed connect leaves the
  // client with no connection.
  CheckCertificates();
  StartAsyncProcessor();
  FreeConnection();
  auto socket = std::make_unique<TSecureSocket>(HttpOptions.get(), ProxyOptions.get(), UserAgent, HostName, Port,
                                                IPVersion, AsyncMode);
  PrepareConnection(*socket);
  // A local address has to be bound before connecting. With the HTTP options enabled BindAddress
  // is not applied.
  if (!BindAddress.empty() && !HttpOptions->Enabled) socket->Bind(BindAddress);
  socket->Connect(Token);
  if (WantsDataNotification()) socket->SetOnDataReceived(TNotifyEvent::Bind<&TKqSSLClient::DataReceived>(this));
  // Only a connected socket becomes the client's: a failure above frees it.
  SecureConnection = std::move(socket);
}

// Tries an orderly TLS end first, then closes in every case. The closed connection object is kept
// until the next connect or the destructor, so GetLastException and GetSessionInfo still have
// something to ask, and IsClosedForData can still find unread data.
void TKqSSLClient::DoDisconnect() {
  if (!SecureConnection) return;
  if (SecureConnection->GetConnected()) {
    try {
      SecureConnection->Shutdown();
    } catch (const Exception&) {
      // The close below ends the connection whatever the close_notify did.
    }
  }
  SecureConnection->Close();
}

void TKqSSLClient::UseExistingConnection(std::unique_ptr<TCRVio> Vio) {
  // Checked before ReplaceConnection, so a null transport does not cost the client its current
  // connection.
  if (!Vio) throw EKqError(seInvalidInputArgs);
  ReplaceConnection(std::make_unique<TSecureSocket>(std::move(Vio)));
}

void TKqSSLClient::UseExistingConnection(TCRVio& Vio) { ReplaceConnection(TSecureSocket::CreateForVio(&Vio, false)); }

void TKqSSLClient::UseDataEvents(TSecureConnection::TReceiveEvent ReceiveEvent,
                                 TSecureConnection::TSendEvent SendEvent) {
  auto connection = std::make_unique<TSecureConnection>();
  connection->OnReceiveDataFromSource = std::move(ReceiveEvent);
  connection->OnSendDataToTarget = std::move(SendEvent);
  ReplaceConnection(std::move(connection));
  // Connecting comes last, when both events are set and the client already holds the connection,
  // so a notification raised during the call finds the client complete. BeforeConnect and
  // AfterConnect are not raised on this path.
  SecureConnection->Connect();
}

void TKqSSLClient::SetIsSecure(bool Value) {
  if (!SecureConnection) throw EKqError(seClientClosed);
  if (SecureConnection->GetIsSecure() == Value) return;
  if (!Value) {
    SecureConnection->SetIsSecure(false);
    return;
  }
  // The TLS settings are collected anew at each switch to secure. A setting changed on a plain
  // connection therefore still takes part in the coming handshake.
  std::unique_ptr<TKqSecurityOptions> options = BuildSecurityOptions();
  SecureConnection->AssignOptions(*options);
  // The temporary options are gone before the handshake starts, so the connection must not keep a
  // pointer to this object. What the object points to, such as the extension lists and the
  // session, belongs to the client and lives on.
  options.reset();
  SecureConnection->SetIsSecure(true);
}

std::unique_ptr<TKqSecurityOptions> TKqSSLClient::BuildSecurityOptions() {
  auto o = std::make_unique<TKqSecurityOptions>();
  // The certificate is always checked against a name: the one set, or the
  // host connected to. server_name names only that host (an IP literal
  // stays out of it when written).
  const std::string name = SecurityOptions->ServerName.empty() ? HostName : SecurityOptions->ServerName;
  if (!name.empty()) {
    // The list is cleared before the name is added, because the extension outlives one connection.
    // After a handshake for host alpha, a reconnect to beta would otherwise offer both names. With
    // ServerName set to gamma, gamma takes the place of either host.
    auto* serverName = ClientExtensions->FindOrAdd<TTLSServerNameExtension>();
    serverName->ServerNames.Clear();
    serverName->ServerNames.Add(name);
  } else if (auto* serverName = ClientExtensions->Find<TTLSServerNameExtension>()) {
    // Reached with neither name set, as can happen over data events. A name left from an earlier
    // host must not be sent to this peer.
    serverName->ServerNames.Clear();
  }
  o->ServerHostName = name;

  o->Protocols = Protocols;
  o->Compression = Compression;
  TKqSSLCipherSuites::ToArray(*CipherSuites, o->CipherAlgorithms);
  o->IgnoreServerCertificateConstraints = SecurityOptions->IgnoreServerCertificateConstraints;
  o->IgnoreServerCertificateInsecurity = SecurityOptions->IgnoreServerCertificateInsecurity;
  o->IgnoreServerCertificateValidity = SecurityOptions->IgnoreServerCertificateValidity;
  o->TrustSelfSignedCertificate = SecurityOptions->TrustSelfSignedCertificate;
  o->TrustServerCertificate = SecurityOptions->TrustServerCertificate;
  o->UseClientInitiatedRenegotiation = SecurityOptions->UseClientInitiatedRenegotiation;
  // Both lists stay owned by the client: the handshake reads the first and fills the second. That
  // is how AssignSessionFrom can later look in the server's extensions for a session ticket.
  o->ClientHelloExtensions = ClientExtensions.get();
  o->ServerHelloExtensions = ServerExtensions.get();
  o->DisableInsertEmptyFragment = DisableInsertEmptyFragment;
  o->DisableCloseSocketOnShutdownAlert = DisableCloseSocketOnShutdownAlert;
  o->MinDHEKeyLength = MinDHEKeyLength;
  // AsyncMode drives this and the next option together. Its setter refuses changes while
  // connected, so the socket built in DoConnect and these options work from the same value.
  o->WaitForReceivedData = AsyncMode;
  o->StartBackgroundReceive = AsyncMode;
  // The client keeps seconds and the TLS settings milliseconds: the default of 30 becomes 30000.
  o->Timeout = TimeoutSecondsToMs(Timeout);

  o->SessionInfo = SessionInfo.get();
  // Before TLS 1.3, switching secure resumption off after SetSessionInfo withdraws the stored
  // session, and the handshake is a full one. A TLS 1.3 session is exempt, since SetSessionInfo
  // does not turn that switch on for it.
  if (SessionInfo && SessionInfo->Protocol != spTls13 && !SecurityOptions->GetUseSecureSessionResumption())
    SessionInfo->SetValid(false);

  if (Storage) {
    TKqCertificate* own = StorageCertificate(Storage, CertName);
    // CheckCertificates tested this when connecting, but CertName may still be changed on a
    // connected client that is not yet secure, so the key is tested again just before the
    // handshake.
    if (own && !HasPrivateKey(*own)) throw EKqError(seCertificateMustBePrivate);
    o->OnCertificateRequest = [this](const TKqDistinguishedNameList* Acceptable, TKqCertificateList& CertList) {
      SelectClientCertificate(Acceptable, CertList);
    };
    o->CACertificate = StorageCertificate(Storage, CACertName);
    if (SecurityOptions->TrustStorageCertificates) o->TrustStorage = Storage;
  }
  if (OnServerCertificateValidation) {
    o->OnServerCertificateValidation = [this](TObject*, TKqCertificate* RemoteCertificate,
                                              TKqCertificateList* CertificateList, TKqCertificateStatusSet& Errors) {
      // The event is a public field and may be cleared after these options were built, so it is
      // tested again at the call. One assigned when none was set at build time is first used at
      // the next secure switch. The handler receives the client as sender, not the connection.
      if (OnServerCertificateValidation)
        OnServerCertificateValidation(this, RemoteCertificate, CertificateList, Errors);
    };
  }
  if (!SecurityOptions->DisableCRLValidation) {
    o->OnObtainCRL = [this](TObject* Sender, const TKqGeneralNames* DistributionPointName, bool Update,
                            TKqCRL*& CRL) { ObtainCRL(Sender, DistributionPointName, Update, CRL); };
  }
  return o;
}

// A configured name decides alone: the server's issuer list is not consulted, and a missing
// certificate or key means none is offered. Without a name, the first certificate with a private
// key whose direct issuer is in the list is used. The server's order leads: for a list of A then B
// and a storage holding one certificate from B followed by one from A, the one from A is chosen.
void TKqSSLClient::SelectClientCertificate(const TKqDistinguishedNameList* Acceptable, TKqCertificateList& CertList) {
  if (!Storage) return;
  if (!CertName.empty()) {
    TKqCertificate* certificate = StorageCertificate(Storage, CertName);
    if (certificate && HasPrivateKey(*certificate)) CertList.Add(CopyWithKey(*certificate), false);
    return;
  }
  if (!Acceptable) return;
  TKqCertificateList* certificates = Storage->GetCertificates();
  for (int a = 0; a < Acceptable->GetCount(); ++a) {
    const TKqDistinguishedName* wanted = Acceptable->GetName(a);
    for (int i = 0; i < certificates->GetCount(); ++i) {
      TKqCertificate* certificate = certificates->GetCertificate(i);
      if (certificate->GetIssuerName()->Equals(wanted) && HasPrivateKey(*certificate)) {
        CertList.Add(CopyWithKey(*certificate), false);
        return;
      }
    }
  }
}

void TKqSSLClient::ObtainCRL(TObject* Sender, const TKqGeneralNames* DistributionPointName, bool Update,
                             TKqCRL*& CRL) {
  // A downloaded list is kept only when its issuer's signature holds: the
  // issuer of the certificate being checked, from the storage or the
  // system's trust store.
  TKqCertificate* issuer = nullptr;
  // Holds the system store until the end of this method. The issuer found below may be a plain
  // pointer into that store, and without this reference it could dangle while the download uses
  // it.
  std::shared_ptr<TKqMemoryStorage> system;
  if (auto* checked = dynamic_cast<TKqCertificate*>(Sender)) {
    const TKqDistinguishedName& issuerName = *checked->GetIssuerName();
    // The client's own storage is asked first, and the system store is fetched only when it has no
    // match. When Sender is not a certificate, no issuer is looked up and null is passed on.
    if (Storage) issuer = Storage->GetCertificates()->FindCertificateBySubject(issuerName);
    if (!issuer) {
      system = SystemTrustStore();
      if (system) issuer = system->GetCertificates()->FindCertificateBySubject(issuerName);
    }
  }
  TKqCRLList::DownloadFromDistributionPoint(this, Storage ? Storage->GetCRLs() : nullptr,
                                            SecurityOptions->AllowLoadCRLByHttp, ProxyOptions.get(),
                                            DistributionPointName, issuer, OnObtainCRL, Update, CRL);
}

void TKqSSLClient::Renegotiate() {
  if (GetConnected() && GetIsSecure()) SecureConnection->Renegotiate();
}

// --- Data transfer ------------------------------------------------------------------------

bool TKqSSLClient::IsClosedForData() {
  // A connection the peer has ended still counts as open while received bytes remain, so the tail
  // of a reply can be read after the close.
  return !SecureConnection || (!SecureConnection->GetConnected() && !SecureConnection->HasData());
}

namespace {

void CheckRange(const TBytes& Bytes, int32_t Offset, int32_t Count) {
  // The casts come before the addition, so two large values cannot overflow the signed type. For
  // 10 bytes, offset 8 with count 4 gives 12 and is refused, while offset 10 with count 0 is
  // accepted as an empty range at the end.
  if (Offset < 0 || Count < 0 || static_cast<size_t>(Offset) + static_cast<size_t>(Count) > Bytes.size())
    throw EKqError(seInvalidInputArgs);
}

void CheckBuffer(const void* Buffer, int32_t Count) {
  // A null buffer is accepted with a count of 0, which is what an empty byte array may pass on
  // through the overloads.
  if (Count < 0 || (Count > 0 && !Buffer)) throw EKqError(seInvalidInputArgs);
}

}  // namespace

int32_t TKqSSLClient::Read(uint8_t* Buffer, int32_t Count) {
  CheckBuffer(Buffer, Count);
  if (Count == 0 || IsClosedForData()) return 0;
  // ReadFull keeps collecting towards Count, whereas ReadNoWait makes a single read. The result
  // may still be smaller than Count, so callers have to use it.
  return SecureConnection->ReadFull(Buffer, 0, Count);
}

int32_t TKqSSLClient::Read(TBytes& Bytes, int32_t Offset, int32_t Count) {
  // The range is checked before the pointer is formed, so the addition below stays inside the
  // array or at its end.
  CheckRange(Bytes, Offset, Count);
  return Read(Bytes.data() + Offset, Count);
}

int32_t TKqSSLClient::ReadNoWait(uint8_t* Buffer, int32_t Count) {
  CheckBuffer(Buffer, Count);
  if (Count == 0 || IsClosedForData()) return 0;
  return SecureConnection->Read(Buffer, 0, Count);
}

int32_t TKqSSLClient::ReadNoWait(TBytes& Bytes, int32_t Offset, int32_t Count) {
  CheckRange(Bytes, Offset, Count);
  return ReadNoWait(Bytes.data() + Offset, Count);
}

int32_t TKqSSLClient::Write(const uint8_t* Buffer, int32_t Count) {
  CheckBuffer(Buffer, Count);
  // Stricter than the reads: unread data does not help a write, so a connection that has ended
  // gives 0 even while Read still returns bytes.
  if (Count == 0 || !GetConnected()) return 0;
  return SecureConnection->Write(Buffer, 0, Count);
}

int32_t TKqSSLClient::Write(const TBytes& Bytes, int32_t Offset, int32_t Count) {
  CheckRange(Bytes, Offset, Count);
  return Write(Bytes.data() + Offset, Count);
}

// The parameter hides the member of the same name, and the units differ: milliseconds here,
// seconds in the member.
bool TKqSSLClient::WaitForData(int32_t Timeout) {
  if (IsClosedForData()) return false;
  return SecureConnection->WaitForData(Timeout);
}

int32_t TKqSSLClient::GetAvailableCount() { return SecureConnection ? SecureConnection->GetAvailable() : 0; }

// Null both without a connection and with one made by UseDataEvents, which has no socket. The
// address and port getters turn that null into an empty string or 0.
TSecureSocket* TKqSSLClient::Socket() noexcept { return dynamic_cast<TSecureSocket*>(SecureConnection.get()); }

std::string TKqSSLClient::GetLocalAddress() {
  TSecureSocket* socket = Socket();
  return socket ? socket->LocalAddress() : std::string();
}

int32_t TKqSSLClient::GetLocalPort() {
  TSecureSocket* socket = Socket();
  return socket ? socket->LocalPort() : 0;
}

std::string TKqSSLClient::GetRemoteAddress() {
  TSecureSocket* socket = Socket();
  return socket ? socket->RemoteAddress() : std::string();
}

int32_t TKqSSLClient::GetRemotePort() {
  TSecureSocket* socket = Socket();
  return socket ? socket->RemotePort() : 0;
}

bool TKqSSLClient::SetSocketOption(int32_t Level, int32_t Option, int32_t Value) {
  TSecureSocket* socket = Socket();
  // Unlike the address getters this also needs a live connection, and it answers false instead of
  // raising.
  if (!socket || !socket->GetConnected()) return false;
  return socket->SetSocketOption(Level, Option, Value);
}

const Exception* TKqSSLClient::GetLastException() {
  // The result belongs to the connection, so it must not be kept past the next connect, which
  // frees that connection.
  return SecureConnection ? SecureConnection->GetLastError() : nullptr;
}

// --- Sessions -------------------------------------------------------------------------------

TKqSSLSessionInfo* TKqSSLClient::GetSessionInfo() {
  // This is the session of the running connection. The SessionInfo member is a different object:
  // the client's own copy of a session to be resumed at the next secure switch.
  return SecureConnection ? SecureConnection->SessionInfo() : nullptr;
}

void TKqSSLClient::SetSessionInfo(const TKqSSLSessionInfo* Info) {
  if (!Info) throw EKqError(seInvalidInputArgs);
  // The settings first: a refusal leaves the session as it was.
  TKqSSLCipherSuites single;
  // A session can be resumed only with parameters that fit it, so the list is narrowed to the
  // session's single suite, and the protocols below to its one version. SetCipherSuites refuses on
  // a secure client before anything has been changed.
  single.Add(Info->CipherAlgorithm);
  SetCipherSuites(single);
  SetCompression(Info->Compression);
  SetProtocols(TKqSSLProtocols{Info->Protocol});
  SetDisableInsertEmptyFragment(Info->DisableInsertEmptyFragment);
  if (!SessionInfo) SessionInfo = std::make_unique<TKqSSLSessionInfo>();
  if (SessionInfo.get() != Info) SessionInfo->Assign(Info);
  // Needed even for a session set earlier, since BuildSecurityOptions may have marked the client's
  // copy invalid.
  SessionInfo->SetValid(true);
  // TLS 1.3 offers its tickets through the pre-shared key extension, so the older session-ticket
  // extension is left as it is.
  if (Info->Protocol == spTls13) return;
  SecurityOptions->SetUseSecureSessionResumption(true);
  // Not null, because the switch just above added the extension if it was missing.
  auto* ticket = ClientExtensions->Find<TTLSSessionTicketExtension>();
  const TKqNewSessionTicketList& tickets = SessionInfo->Tickets();
  // The first ticket is the one offered. A session without tickets clears whatever an earlier
  // session left here, so a stale ticket is not sent along with this session.
  ticket->Ticket = tickets.Count() > 0 ? tickets.GetItem(0)->Ticket : TBytes();
}

// Raises before this client is touched when Source has nothing to resume from. TLS 1.3 needs a
// ticket, and servers send those after the handshake, so a source that has just become secure may
// not have one yet. Older versions pass with either a session-ticket extension from the server or
// a session ID.
void TKqSSLClient::AssignSessionFrom(TKqSSLClient* Source) {
  if (!Source) throw EKqError(seInvalidInputArgs);
  TKqSSLSessionInfo* session = Source->GetSessionInfo();
  if (!session) throw EKqError(seSourceConnectionNotSecure);
  if (session->Protocol == spTls13) {
    if (session->Tickets().Count() == 0) throw EKqError(seSourceSessionTicketAbsent);
  } else if (!Source->ServerHelloExtensions().Find<TTLSSessionTicketExtension>() && session->SessionId.empty()) {
    throw EKqError(seSourceSessionTicketAbsent);
  }
  SetSessionInfo(session);
}

// --- Settings ----------------------------------------------------------------------------------

void TKqSSLClient::AssignOptions(const TKqSSLClientOptions* Options) {
  if (!Options) throw EKqError(seInvalidInputArgs);
  // Checked once at the start because several fields below are written directly, without a setter
  // that would refuse. A different storage also disconnects a plain connection, through
  // SetStorage.
  CheckNotSecure();
  SetCipherSuites(Options->CipherSuites());
  SetProtocols(Options->Protocols);
  SetStorage(Options->GetStorage());
  SetCertName(Options->ClientCertificateName);
  SetCACertName(Options->CACertificateName);
  static_cast<TKqSSLTrustFlags&>(*SecurityOptions) = *Options;
  SecurityOptions->ServerName = Options->ServerName;
  SecurityOptions->SetUseSecureSessionResumption(Options->UseSecureSessionResumption);
  DisableInsertEmptyFragment = Options->DisableInsertEmptyFragment;
  OnServerCertificateValidation = Options->OnServerCertificateValidation;
  OnObtainCRL = Options->OnObtainCRL;
  const TTLSHelloExtensions& extensions = Options->Extensions();
  for (int i = 0; i < extensions.Count(); ++i) {
    const TTLSHelloExtension* extension = extensions.Items(i);
    // Extensions are merged by class: one the client already has is overwritten, a missing one is
    // added, and those that Options does not mention stay.
    ClientExtensions->FindOrAdd(extension->GetClass())->Assign(extension);
  }
}

void TKqSSLClient::SetBindAddress(const std::string& Value) {
  // Trimming comes before the comparison, so the same address with spaces around it counts as
  // unchanged and is accepted even while connected.
  Change(BindAddress, Trim(Value), [this] { CheckClosed(); });
}

void TKqSSLClient::SetHostName(const std::string& Value) {
  Change(HostName, Trim(Value), [this] { CheckClosed(); });
}

void TKqSSLClient::SetPort(int32_t Value) { Change(Port, Value, [this] { CheckClosed(); }); }

void TKqSSLClient::SetTimeout(int32_t Value) {
  if (Value == Timeout) return;
  Timeout = Value;
  // Not refused at any time: a live connection takes the new value at once, and a later one gets
  // it from PrepareConnection.
  if (SecureConnection) SecureConnection->SetTimeout(Value);
}

void TKqSSLClient::SetIPVersion(TIPVersion Value) { Change(IPVersion, Value, [this] { CheckClosed(); }); }

void TKqSSLClient::SetHttpOptions(const THttpOptions& Value) {
  if (&Value == HttpOptions.get()) return;
  // Contents are not compared, so on a connected client even options with equal values are refused
  // unless they are the client's own object.
  CheckClosed();
  HttpOptions->Assign(&Value);
}

void TKqSSLClient::SetProxyOptions(const TProxyOptions& Value) {
  if (&Value == ProxyOptions.get()) return;
  CheckClosed();
  ProxyOptions->Assign(&Value);
}

void TKqSSLClient::SetSecurityOptions(const TKqSSLSecurityOptions& Value) {
  if (&Value == SecurityOptions.get()) return;
  CheckNotSecure();
  SecurityOptions->Assign(&Value);
}

void TKqSSLClient::SetCipherSuites(const TKqSSLCipherSuites& Value) {
  if (&Value == CipherSuites.get()) return;
  CheckNotSecure();
  CipherSuites->Assign(&Value);
}

void TKqSSLClient::SetCompression(TKqCompression Value) { Change(Compression, Value, [this] { CheckNotSecure(); }); }

void TKqSSLClient::SetProtocols(TKqSSLProtocols Value) { Change(Protocols, Value, [this] { CheckNotSecure(); }); }

void TKqSSLClient::SetDisableInsertEmptyFragment(bool Value) {
  Change(DisableInsertEmptyFragment, Value, [this] { CheckNotSecure(); });
}

void TKqSSLClient::SetDisableCloseSocketOnShutdownAlert(bool Value) {
  if (Value == DisableCloseSocketOnShutdownAlert) return;
  DisableCloseSocketOnShutdownAlert = Value;
  // The connection works on its own options by now, so a change during a connection has to be
  // written there as well as in the client.
  if (SecureConnection) SecureConnection->Options().DisableCloseSocketOnShutdownAlert = Value;
}

void TKqSSLClient::SetStorage(TKqStorage* Value) {
  if (Value == Storage) return;
  // The connection's TLS options may point to the old storage and its CA certificate, so it is
  // closed while they still exist. If the close raises, the client keeps the old storage and its
  // notification.
  Disconnect();
  if (Storage) Storage->RemoveFreeNotification(this);
  Storage = Value;
  if (Storage) Storage->AddFreeNotification(this);
}

void TKqSSLClient::FreeNotification(TFreeNotifier* Sender) noexcept {
  if (!Storage || static_cast<TFreeNotifier*>(Storage) != Sender) return;
  // The storage's certificates go with it: nothing may use them any more.
  // The storage is going whatever the close did.
  Quietly([this] { Disconnect(); });
  Storage = nullptr;
}

void TKqSSLClient::SetCertName(const std::string& Value) { Change(CertName, Value, [this] { CheckNotSecure(); }); }

void TKqSSLClient::SetCACertName(const std::string& Value) { Change(CACertName, Value, [this] { CheckNotSecure(); }); }

void TKqSSLClient::SetEventsCallMode(TKqEventCallMode Value) {
  if (Value == EventsCallMode) return;
  CheckClosed();
  // The receiving thread reads the mode together with the handler under this lock.
  std::lock_guard guard(EventLock);
  EventsCallMode = Value;
}

void TKqSSLClient::SetAsyncMode(bool Value) { Change(AsyncMode, Value, [this] { CheckClosed(); }); }

void TKqSSLClient::SetMinDHEKeyLength(uint32_t Value) { Change(MinDHEKeyLength, Value, [this] { CheckNotSecure(); }); }

// --- Events -----------------------------------------------------------------------------------

void TKqSSLClient::SetOnAsyncReceive(TClientEvent Value) {
  // Taken before the move below, after which Value no longer tells whether a handler was given.
  const bool assigned = static_cast<bool>(Value);
  {
    std::lock_guard guard(EventLock);
    OnAsyncReceive = std::move(Value);
  }
  if (!assigned || !GetConnected()) return;
  StartAsyncProcessor();
  // Switched off, the notification stays and finds no handler: taking it
  // from the connection would wait for a delivery that may be waiting for
  // this thread (ecSynchronous).
  const TNotifyEvent notify = TNotifyEvent::Bind<&TKqSSLClient::DataReceived>(this);
  // A notification already in place is left untouched, so a handler that replaces itself during a
  // delivery does not reset it. When the client connected without a handler, this is where the
  // connection first gets one.
  if (!(SecureConnection->GetOnDataReceived() == notify)) SecureConnection->SetOnDataReceived(notify);
}

void TKqSSLClient::ConnectionClosed(TObject* /*Sender*/) {
  // Driven by the connection's close notification and not by DoDisconnect, so the event follows
  // the connection and not the call that ended it.
  if (AfterDisconnect) AfterDisconnect(this);
}

void TKqSSLClient::DataReceived(TObject* /*Sender*/) {
  TKqEventCallMode mode;
  {
    std::lock_guard guard(EventLock);
    // Without a handler nothing is queued and no thread switch is made. The lock ends with this
    // block, before the delivery, which takes it again; EventLock is not recursive, so holding it
    // here would deadlock.
    if (!OnAsyncReceive) return;
    mode = EventsCallMode;
  }
  switch (mode) {
    case ecAsynchronous:
      // The receiving thread goes on at once. FreeConnection and the destructor take queued
      // entries back by binding the same method to the same client, so this binding and theirs
      // must stay alike.
      PostAsyncEvent(TThreadMethod::Bind<&TKqSSLClient::DeliverAsyncReceive>(this));
      break;
    case ecSynchronous:
      // Synchronize holds the receiving thread until the main thread has run the delivery, so a
      // slow handler delays further receiving.
      TThread::Synchronize([this] { DeliverAsyncReceive(); });
      break;
    case ecDirectly:
      DeliverAsyncReceive();
      break;
  }
}

void TKqSSLClient::DeliverAsyncReceive() {
  TClientEvent handler;
  TKqEventCallMode mode;
  {
    std::lock_guard guard(EventLock);
    // Read again instead of being passed from DataReceived, because a queued delivery may run
    // after the handler was replaced or cleared. The local copy also keeps the running handler
    // alive if it assigns a new one to the client.
    handler = OnAsyncReceive;
    mode = EventsCallMode;
  }
  if (!handler) return;
  try {
    handler(this);
  } catch (const EAbort&) {
    // A silent abort ends the delivery and nothing else.
  } catch (const Exception& e) {
    if (OnAsyncError) OnAsyncError(this, e);
    // In direct mode the exception goes back into the connection's receiving code, after
    // OnAsyncError has seen it. In the other two modes it ends here, so it does not reach the
    // event processor or the main thread.
    if (mode == ecDirectly) throw;
  }
}

}  // namespace tavrin
