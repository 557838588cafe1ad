// The TLS client component: TKqSSLSecurityOptions (trust flags and the
// hello-extension switches of one client), TKqSSLClientOptions (a portable
// set of settings applied to a client in one call), TKqSSLClient (settings,
// connect and disconnect, the switch to TLS that builds the connection's
// TKqSecurityOptions, data transfer, sessions, client certificate selection,
// the revocation-list lookup and OnAsyncReceive delivery) and
// TKqSSLClientUtils (giving a client an existing transport).
// Invariants:
//  - connecting opens the transport only; TLS starts with SetIsSecure(true),
//    and then the server certificate is always checked against a host name:
//    SecurityOptions.ServerName, or HostName when that is empty;
//  - server_name carries only a DNS name (never an IP literal) and names
//    only the host of the current connection;
//  - a failed connect leaves no connection; reads and writes on a closed
//    client return 0 and never raise;
//  - the storage pointers are cleared when their storage is destroyed, and
//    no delivery of OnAsyncReceive is queued for a client that is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/cancellation_token.h"
#include "base/free_notification.h"
#include "base/kq_async_events.h"
#include "base/kq_base_utils.h"
#include "base/rtl_classes.h"
#include "base/rtl_exception.h"
#include "tls/secure_connection_events.h"
#include "tls/tls_settings.h"
#include "vio/cr_vio.h"
#include "vio/vio_options.h"

namespace tavrin {

class TCustomSecureConnection;
class TSecureSocket;
class TTLSHelloExtensions;
class TKqSSLSessionInfo;
class TKqStorage;
class TKqSSLClient;

// ---------------------------------------------------------------------------
// Trust flags and extension switches of one client.

// The nine trust and revocation flags both the security options and the
// portable client options carry.
struct TKqSSLTrustFlags {
  bool AllowLoadCRLByHttp = true;
  bool DisableCRLValidation = false;
  bool IgnoreServerCertificateConstraints = false;
  bool IgnoreServerCertificateInsecurity = false;
  bool IgnoreServerCertificateValidity = false;
  bool TrustSelfSignedCertificate = false;
  bool TrustServerCertificate = false;
  bool TrustStorageCertificates = false;
  bool UseClientInitiatedRenegotiation = false;
};

class TKqSSLSecurityOptions : public TPersistent, public TKqSSLTrustFlags {
 public:
  TAVRIN_CLASS(TKqSSLSecurityOptions, TPersistent)

  // Extensions (not owned) is the list the four switches work on; a null
  // list raises EKqError seInvalidInputArgs. The defaults put
  // extended_master_secret, renegotiation_info and signature_algorithms
  // into it, in that order.
  explicit TKqSSLSecurityOptions(TTLSHelloExtensions* Extensions);
  TKqSSLSecurityOptions(const TKqSSLSecurityOptions&) = delete;
  TKqSSLSecurityOptions& operator=(const TKqSSLSecurityOptions&) = delete;

  TTLSHelloExtensions& Extensions() const noexcept { return *ExtensionList; }

  // Each reads whether the list holds the extension, and adds or removes
  // it.
  bool GetUseExtendedMasterSecret() const;
  void SetUseExtendedMasterSecret(bool Value);
  bool GetUseSecureSessionResumption() const;
  void SetUseSecureSessionResumption(bool Value);
  bool GetUseSecureRenegotiation() const;
  void SetUseSecureRenegotiation(bool Value);
  // A signature_algorithms_cert extension counts as well.
  bool GetUseSignatureAlgorithmsExtension() const;
  void SetUseSignatureAlgorithmsExtension(bool Value);

  // The name sent in server_name and checked against the certificate;
  // empty means the client's HostName.
  std::string ServerName;
  // The subject a transport handler over the client requires of the
  // server certificate.
  std::string ServerCertificateSubject;

 protected:
  // Into another security options object: the four switches through its
  // setters (into its own list), then the nine flags and the two names.
  void AssignTo(TPersistent& Dest) const override;

 private:
  TTLSHelloExtensions* ExtensionList;
};

// ---------------------------------------------------------------------------
// A portable set of client settings (AssignOptions applies it).

class TKqSSLClientOptions : public TPersistent, public TKqSSLTrustFlags, public TFreeNotificationReceiver {
 public:
  TAVRIN_CLASS(TKqSSLClientOptions, TPersistent)

  TKqSSLClientOptions();
  TKqSSLClientOptions(const TKqSSLClientOptions&) = delete;
  TKqSSLClientOptions& operator=(const TKqSSLClientOptions&) = delete;
  ~TKqSSLClientOptions() override;

  TKqSSLCipherSuites& CipherSuites() noexcept { return *Suites; }
  const TKqSSLCipherSuites& CipherSuites() const noexcept { return *Suites; }
  TTLSHelloExtensions& Extensions() noexcept { return *ExtensionList; }
  const TTLSHelloExtensions& Extensions() const noexcept { return *ExtensionList; }

  TKqStorage* GetStorage() const noexcept { return Storage; }
  // Moves the free notification from the old storage to the new one.
  void SetStorage(TKqStorage* Value);

  TKqSSLProtocols Protocols{spTls12, spTls13};
  std::string ClientCertificateName;
  std::string CACertificateName;
  std::string ServerName;
  bool UseSecureSessionResumption = false;
  bool DisableInsertEmptyFragment = false;
  TKqRemoteCertificateValidationEvent OnServerCertificateValidation;
  TKqObtainCRLEvent OnObtainCRL;

 protected:
  // Into other client options: everything, the cipher suites and the
  // extensions as copies.
  void AssignTo(TPersistent& Dest) const override;
  void FreeNotification(TFreeNotifier* Sender) noexcept override;

 private:
  std::unique_ptr<TKqSSLCipherSuites> Suites;
  std::unique_ptr<TTLSHelloExtensions> ExtensionList;
  TKqStorage* Storage = nullptr;
};

// ---------------------------------------------------------------------------
// The component.

class TKqSSLClient : public TPersistent, public TFreeNotificationReceiver {
 public:
  TAVRIN_CLASS(TKqSSLClient, TPersistent)

  using TClientEvent = std::function<void(TObject* Sender)>;
  using TClientErrorEvent = std::function<void(TObject* Sender, const Exception& E)>;

  TKqSSLClient();
  TKqSSLClient(const TKqSSLClient&) = delete;
  TKqSSLClient& operator=(const TKqSSLClient&) = delete;
  // Disconnects (errors ignored), takes back queued deliveries of
  // OnAsyncReceive, then frees the connection.
  ~TKqSSLClient() override;

  // --- Connection control ---------------------------------------------------
  bool GetConnected();
  void SetConnected(bool Value);
  void Connect() { SetConnected(true); }
  void ConnectWithCancellation(TKqCancellationToken* Token);
  void Disconnect() { SetConnected(false); }

  bool GetIsSecure();
  // No connection: EKqError seClientClosed. True builds the TLS settings
  // from this client's and runs the handshake.
  void SetIsSecure(bool Value);
  // Connected and secure: a new handshake; otherwise nothing.
  void Renegotiate();

  // The connection becomes a secure socket over Vio, already connected.
  void UseExistingConnection(std::unique_ptr<TCRVio> Vio);
  // Over Vio without owning it; Vio must outlive the connection.
  void UseExistingConnection(TCRVio& Vio);
  // The connection becomes one whose bytes go through the two events; it is
  // connected at once.
  void UseDataEvents(TSecureConnection::TReceiveEvent ReceiveEvent, TSecureConnection::TSendEvent SendEvent);

  // The connection, or null.
  TCustomSecureConnection* Connection() noexcept { return SecureConnection.get(); }

  // --- Data transfer (0 or false on a closed client) -------------------------
  // Until Count bytes came, a read gave nothing, or the time-out passed.
  int32_t Read(uint8_t* Buffer, int32_t Count);
  int32_t Read(TBytes& Bytes, int32_t Offset, int32_t Count);
  // What is there now (one read of the connection).
  int32_t ReadNoWait(uint8_t* Buffer, int32_t Count);
  int32_t ReadNoWait(TBytes& Bytes, int32_t Offset, int32_t Count);
  int32_t Write(const uint8_t* Buffer, int32_t Count);
  int32_t Write(const TBytes& Bytes, int32_t Offset, int32_t Count);
  // Milliseconds.
  bool WaitForData(int32_t Timeout);
  int32_t GetAvailableCount();
  // From the TCP transport of a secure socket; empty or 0 otherwise.
  std::string GetLocalAddress();
  int32_t GetLocalPort();
  std::string GetRemoteAddress();
  int32_t GetRemotePort();
  bool SetSocketOption(int32_t Level, int32_t Option, int32_t Value);
  // The failure the connection kept, or null (owned by the connection).
  const Exception* GetLastException();

  // --- Sessions ----------------------------------------------------------------
  // The session of the current TLS connection, or null.
  TKqSSLSessionInfo* GetSessionInfo();
  // Prepares resuming Info on the next secure switch. It pins CipherSuites
  // to the session's suite and Protocols to its version for every later
  // connect, until they are set again. Null raises seInvalidInputArgs.
  void SetSessionInfo(const TKqSSLSessionInfo* Info);
  // SetSessionInfo with Source's session; seInvalidInputArgs,
  // seSourceConnectionNotSecure or seSourceSessionTicketAbsent when it has
  // none to give.
  void AssignSessionFrom(TKqSSLClient* Source);

  // Refused while secure.
  void AssignOptions(const TKqSSLClientOptions* Options);

  // --- Settings ------------------------------------------------------------------
  // Refused while connected (EKqError seClientOpened): BindAddress,
  // HostName, Port, IPVersion, HttpOptions, ProxyOptions, EventsCallMode,
  // AsyncMode. Refused while secure: SecurityOptions, CipherSuites (and
  // changes of their content), Compression, Protocols,
  // DisableInsertEmptyFragment, CertName, CACertName, MinDHEKeyLength.
  const std::string& GetBindAddress() const noexcept { return BindAddress; }
  void SetBindAddress(const std::string& Value);
  const std::string& GetHostName() const noexcept { return HostName; }
  void SetHostName(const std::string& Value);
  int32_t GetPort() const noexcept { return Port; }
  void SetPort(int32_t Value);
  // Seconds; 0 means no limit. Passed on to the live connection.
  int32_t GetTimeout() const noexcept { return Timeout; }
  void SetTimeout(int32_t Value);
  TIPVersion GetIPVersion() const noexcept { return IPVersion; }
  void SetIPVersion(TIPVersion Value);
  THttpOptions& GetHttpOptions() noexcept { return *HttpOptions; }
  void SetHttpOptions(const THttpOptions& Value);
  TProxyOptions& GetProxyOptions() noexcept { return *ProxyOptions; }
  void SetProxyOptions(const TProxyOptions& Value);
  TKqSSLSecurityOptions& GetSecurityOptions() noexcept { return *SecurityOptions; }
  void SetSecurityOptions(const TKqSSLSecurityOptions& Value);
  TKqSSLCipherSuites& GetCipherSuites() noexcept { return *CipherSuites; }
  void SetCipherSuites(const TKqSSLCipherSuites& Value);
  TKqCompression GetCompression() const noexcept { return Compression; }
  void SetCompression(TKqCompression Value);
  TKqSSLProtocols GetProtocols() const noexcept { return Protocols; }
  void SetProtocols(TKqSSLProtocols Value);
  bool GetDisableInsertEmptyFragment() const noexcept { return DisableInsertEmptyFragment; }
  void SetDisableInsertEmptyFragment(bool Value);
  bool GetDisableCloseSocketOnShutdownAlert() const noexcept { return DisableCloseSocketOnShutdownAlert; }
  void SetDisableCloseSocketOnShutdownAlert(bool Value);
  TKqStorage* GetStorage() const noexcept { return Storage; }
  // Disconnects first; moves the free notification.
  void SetStorage(TKqStorage* Value);
  const std::string& GetCertName() const noexcept { return CertName; }
  void SetCertName(const std::string& Value);
  const std::string& GetCACertName() const noexcept { return CACertName; }
  void SetCACertName(const std::string& Value);
  TKqEventCallMode GetEventsCallMode() const noexcept { return EventsCallMode; }
  void SetEventsCallMode(TKqEventCallMode Value);
  bool GetAsyncMode() const noexcept { return AsyncMode; }
  void SetAsyncMode(bool Value);
  uint32_t GetMinDHEKeyLength() const noexcept { return MinDHEKeyLength; }
  void SetMinDHEKeyLength(uint32_t Value);
  // Sent in an HTTP CONNECT request.
  std::string UserAgent;

  TTLSHelloExtensions& ClientHelloExtensions() noexcept { return *ClientExtensions; }
  // Filled by the handshake.
  TTLSHelloExtensions& ServerHelloExtensions() noexcept { return *ServerExtensions; }

  // --- Events ----------------------------------------------------------------------
  TClientEvent BeforeConnect;
  TClientEvent AfterConnect;
  TClientEvent BeforeDisconnect;
  // When the connection reports that it closed.
  TClientEvent AfterDisconnect;
  TKqRemoteCertificateValidationEvent OnServerCertificateValidation;
  // Asked by the revocation-list lookup when neither the storage nor a
  // download gives the list.
  TKqObtainCRLEvent OnObtainCRL;
  // Data arrived: delivered by EventsCallMode (see SetOnAsyncReceive).
  const TClientEvent& GetOnAsyncReceive() const noexcept { return OnAsyncReceive; }
  // While connected in ecAsynchronous mode this starts the event processor;
  // the connection's notification is switched on or off to match.
  void SetOnAsyncReceive(TClientEvent Value);
  // An exception of OnAsyncReceive (other than an abort); it is then
  // swallowed, except in ecDirectly, where it is raised again on the
  // receiving thread.
  TClientErrorEvent OnAsyncError;

 protected:
  // Into another client: the settings (host, port, time-out, IP version,
  // suites, compression, protocols, the fragment and shutdown flags, the
  // DHE bound, the call mode, storage and certificate names) through its
  // setters, then the HTTP, proxy and security options. Events, UserAgent
  // and AsyncMode are not copied.
  void AssignTo(TPersistent& Dest) const override;
  void FreeNotification(TFreeNotifier* Sender) noexcept override;
  virtual void DoConnect(TKqCancellationToken* Token);
  virtual void DoDisconnect();

 private:
  class TClientCipherSuites;

  void CheckClosed() const;
  void CheckNotSecure();
  bool IsClosedForData();
  void CheckCertificates();
  void StartAsyncProcessor();
  void PrepareConnection(TCustomSecureConnection& Connection);
  void ReplaceConnection(std::unique_ptr<TCustomSecureConnection> Connection);
  void FreeConnection() noexcept;
  std::unique_ptr<TKqSecurityOptions> BuildSecurityOptions();
  void SelectClientCertificate(const TKqDistinguishedNameList* Acceptable, TKqCertificateList& CertList);
  void ObtainCRL(TObject* Sender, const TKqGeneralNames* DistributionPointName, bool Update, TKqCRL*& CRL);
  void SuitesChanged();
  // The connection's notifications.
  void ConnectionClosed(TObject* Sender);
  void DataReceived(TObject* Sender);
  bool WantsDataNotification();
  // One delivery of OnAsyncReceive on the current thread.
  void DeliverAsyncReceive();
  TSecureSocket* Socket() noexcept;

  std::string BindAddress;
  std::string HostName;
  int32_t Port = 0;
  int32_t Timeout = 30;
  TIPVersion IPVersion = ivIPv4;
  std::unique_ptr<THttpOptions> HttpOptions;
  std::unique_ptr<TProxyOptions> ProxyOptions;
  std::unique_ptr<TTLSHelloExtensions> ClientExtensions;
  std::unique_ptr<TTLSHelloExtensions> ServerExtensions;
  std::unique_ptr<TKqSSLSecurityOptions> SecurityOptions;
  std::unique_ptr<TKqSSLCipherSuites> CipherSuites;
  TKqCompression Compression = csNone;
  TKqSSLProtocols Protocols{spTls12, spTls13};
  bool DisableInsertEmptyFragment = false;
  bool DisableCloseSocketOnShutdownAlert = false;
  TKqStorage* Storage = nullptr;
  std::string CertName;
  std::string CACertName;
  TKqEventCallMode EventsCallMode = ecAsynchronous;
  bool AsyncMode = true;
  uint32_t MinDHEKeyLength;
  std::unique_ptr<TKqSSLSessionInfo> SessionInfo;
  TClientEvent OnAsyncReceive;
  std::unique_ptr<TCustomSecureConnection> SecureConnection;
  // Guards the hand-over of OnAsyncReceive to the receiving thread.
  std::mutex EventLock;
};

class TKqSSLClientUtils {
 public:
  TKqSSLClientUtils() = delete;

  static void UseExistingConnection(TKqSSLClient& Client, std::unique_ptr<TCRVio> Vio) {
    Client.UseExistingConnection(std::move(Vio));
  }
  static void UseDataEvents(TKqSSLClient& Client, TSecureConnection::TReceiveEvent ReceiveEvent,
                            TSecureConnection::TSendEvent SendEvent) {
    Client.UseDataEvents(std::move(ReceiveEvent), std::move(SendEvent));
  }
};

}  // namespace tavrin
