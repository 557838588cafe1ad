// The vocabulary of the TLS engine: the record, handshake and alert
// enumerations beyond the shared ones of crypto/tls_types.h, the class
// functions that map them to and from wire values, the RFC 7919
// finite-field groups, the cipher-suite preference list with its default
// content, and TKqSecurityOptions, the settings one connection hands to its
// controller.
// Invariants: every enumeration is one byte numbered from 0 in the order
// below; the default suite list offers no RC4, DES, 3DES, anonymous or
// export suite and no default holds SSL 3.0; the FFDHE primes are built once
// and only read afterwards; TKqSecurityOptions owns none of the lists,
// storages, certificates or sessions it points to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/kq_base_utils.h"
#include "base/rtl_classes.h"
#include "base/rtl_types.h"
#include "crypto/bigint/big_integer.h"
#include "crypto/tls_types.h"
#include "pki/x509/kq_certificate_status.h"

namespace tavrin {

enum TKqSSLStatus : uint8_t { ssOK, ssContinueNeeded, ssMessageIncomplete, ssShuttedDown };
enum TKqSSLConnectionEnd : uint8_t { ceClient, ceServer };
enum TKqExtendedMasterSecretMode : uint8_t { emsmDisable, emsmAllow, emsmRequire };
enum TKqCredentialVerification : uint8_t { cvManual, cvAuto, cvNone };
enum TKqContentType : uint8_t {
  ctChangeCipherSpec,
  ctAlert,
  ctHandshake,
  ctApplicationData,
  ctHeartBeat,
  ctUnknown
};
enum TKqAlertLevel : uint8_t { alWarning, alFatal };
enum TKqKeyUpdateRequest : uint8_t { kurUpdateNotRequested, kurUpdateRequested };
enum TKqFiniteFieldGroupType : uint8_t { ffDHE2048, ffDHE3072, ffDHE4096, ffDHE6144, ffDHE8192 };
inline constexpr size_t kKqFiniteFieldGroupCount = static_cast<size_t>(ffDHE8192) + 1;

enum TKqHandshakeType : uint8_t {
  htHelloRequest,
  htClientHello,
  htServerHello,
  htNewSessionTicket,
  htEndOfEarlyData,
  htEncryptedExtensions,
  htCertificate,
  htServerKeyExchange,
  htCertificateRequest,
  htServerHelloDone,
  htCertificateVerify,
  htClientKeyExchange,
  htFinished,
  htKeyUpdate,
  htMessageHash,
  // States of the handshake machinery that never appear on the wire.
  htShuttdownSent,
  htShuttdownRecv,
  htShuttedDown,
  htChangeCipherSpec,
  // No message, or one this engine does not know.
  htNothing
};

enum TKqAlertDescription : uint8_t {
  adCloseNotify,
  adUnexpectedMessage,
  adBadRecordMac,
  adDecryptionFailed,
  adRecordOverflow,
  adDecompressionFailure,
  adHandshakeFailure,
  adBadCertificate,
  adUnsupportedCertificate,
  adCertificateRevoked,
  adCertificateExpired,
  adCertificateUnknown,
  adIllegalParameter,
  adUnknownCa,
  adAccessDenied,
  adDecodeError,
  adDecryptError,
  adExportRestriction,
  adProtocolVersion,
  adInsufficientSecurity,
  adInternalError,
  adInappropriateFallback,
  adUserCanceled,
  adNoRenegotiation,
  adMissingExtension,
  adUnsupportedExtension,
  adUnrecognizedName,
  adBadCertificateStatusResponse,
  adUnknownPskIdentity,
  adCertificateRequired,
  adNoApplicationProtocol
};
inline constexpr size_t kKqAlertDescriptionCount = static_cast<size_t>(adNoApplicationProtocol) + 1;

using TKqSSLCipherAlgorithmArray = std::vector<TKqSSLCipherAlgorithm>;
// 31 groups: a 32-bit word.
using TKqKExNamedGroupTypes = TKqSmallSet<TKqKExNamedGroupType, uint32_t>;

// ---------------------------------------------------------------------------
// Wire values.

class TKqSSLVersionHelper {
 public:
  TKqSSLVersionHelper() = delete;

  // The highest enabled version not above Offered (a value outside the
  // enumeration counts as spSsl3); EKqError 115 when none is.
  static TKqSSLProtocol NegotiateProtocol(TKqSSLProtocol Offered, TKqSSLProtocols Enabled);
  static bool TryNegotiateProtocol(TKqSSLProtocol Offered, TKqSSLProtocols Enabled,
                                   TKqSSLProtocol& Protocol) noexcept;
  // Version is the two wire bytes, major first (high byte). 3.3 and above
  // give spTls12: TLS 1.3 is told by supported_versions.
  static TKqSSLProtocol VersionToProtocol(uint16_t Version) noexcept;
  static void ProtocolToVersion(TKqSSLProtocol Protocol, uint8_t& Major, uint8_t& Minor) noexcept;
  static uint16_t ProtocolToVersion(TKqSSLProtocol Protocol) noexcept;
  // spSsl3 for an empty set.
  static TKqSSLProtocol LowestProtocol(TKqSSLProtocols Set) noexcept;
  static TKqSSLProtocol HighestProtocol(TKqSSLProtocols Set) noexcept;
};

class TKqCompressionHelper {
 public:
  TKqCompressionHelper() = delete;

  // 0 csNone, 1 (DEFLATE) csRequired; any other byte EKqError 14.
  static TKqCompression MethodToCompression(uint8_t Method);
  // The methods a hello offers, null first.
  static void CompressionToMethods(TKqCompression Compression, TBytes& Methods);
};

class TKqLayersHelper {
 public:
  TKqLayersHelper() = delete;

  static TKqContentType ByteToContentType(uint8_t Value) noexcept;
  // The record content type byte; ctUnknown has none and gives 0.
  static uint8_t ContentTypeToByte(TKqContentType Value) noexcept;
  // Wire codes, plus the private codes 201..204 of the internal states;
  // anything else htNothing.
  static TKqHandshakeType ByteToHandshakeType(uint8_t Value) noexcept;
  static uint8_t HandshakeTypeToByte(TKqHandshakeType Value) noexcept;
};

// ---------------------------------------------------------------------------
// Finite-field Diffie-Hellman groups (RFC 7919).

// The group's prime, built once and kept until the TLS library stops. A
// value outside the enumeration raises Exception
// "Internal error in FFDHE_PRIME.\r\nInvalid FFGType: <ordinal>".
const TBigInteger& GetFFDHEPrime(TKqFiniteFieldGroupType Group);
// The generator shared by every group: 2.
const TBigInteger& GetFFDHEGenerator();

// Builds the FFDHE values (idempotent); Stop frees them and wipes the
// session-ticket keys. GetFFDHEPrime builds them on first use when Start
// has not run.
void TlsLibraryStart();
void TlsLibraryStop();

// ---------------------------------------------------------------------------
// Cipher-suite preference list.

class TKqSSLCipherSuiteItem : public TCollectionItem {
 public:
  TAVRIN_CLASS(TKqSSLCipherSuiteItem, TCollectionItem)

  explicit TKqSSLCipherSuiteItem(TCollection* Collection) : TCollectionItem(Collection) {}

  TKqSSLCipherAlgorithm CipherAlgorithm = caNone;

  // The short name; writing trims the text and accepts short and standard
  // names alike (EKqError 12 for neither, leaving the item unchanged).
  virtual std::string GetText() const;
  virtual void SetText(const std::string& Value);

 protected:
  void AssignTo(TPersistent& Dest) const override;
};

class TKqSSLCipherSuites : public TCollection {
 public:
  TAVRIN_CLASS(TKqSSLCipherSuites, TCollection)

  explicit TKqSSLCipherSuites(TPersistent* Owner = nullptr);

  TKqSSLCipherSuiteItem* Items(int Index) const;
  void SetItems(int Index, const TKqSSLCipherSuiteItem* Value) { TCollection::SetItems(Index, Value); }
  TKqSSLCipherSuiteItem* Add(TKqSSLCipherAlgorithm Algorithm);

  // The default offer of a client, appended in preference order: TLS 1.3
  // and ECDHE AEAD first; no RC4, DES, 3DES or anonymous suite.
  static const TKqSSLCipherAlgorithmArray& DefaultCipherAlgorithms();
  static void FillDefault(TKqSSLCipherSuites& Suites);
  // Exactly the default entries in the default order.
  static bool IsDefault(const TKqSSLCipherSuites& Suites);
  static void ToArray(const TKqSSLCipherSuites& Suites, TKqSSLCipherAlgorithmArray& Algorithms);
};

// ---------------------------------------------------------------------------
// Events. The referenced types belong to the key and certificate layer and
// to the session records; the TLS layers give them meaning.

class TKqCertificate;
template <class TCertificateItem>
class TKqCertificateListOf;
using TKqCertificateList = TKqCertificateListOf<TKqCertificate>;
class TKqDistinguishedNameList;
class TKqGeneralNames;
class TKqCRL;
class TKqStorage;
class TTLSHelloExtensions;
class TKqSSLSessionInfo;
class TKqNewSessionTicket;

using TKqOnCertificateRequest =
    std::function<void(const TKqDistinguishedNameList* Acceptable, TKqCertificateList& CertList)>;
// NeedVerify starts true: absent or untouched means verify.
using TKqOnNeedVerifyCertificate = std::function<void(bool& NeedVerify)>;
using TKqRemoteCertificateValidationEvent =
    std::function<void(TObject* Sender, TKqCertificate* RemoteCertificate, TKqCertificateList* CertificateList,
                       TKqCertificateStatusSet& Errors)>;
using TKqAfterClientHelloMessageEvent = std::function<void(TObject* Sender, bool& Cancel)>;
using TKqCreateNewSessionTicketEvent =
    std::function<void(TObject* Sender, TKqSSLSessionInfo& SessionInfo, TKqNewSessionTicket& NewSessionTicket)>;
// The handler restores NewSessionInfo from the ticket and sets the ticket's
// ReceivedTime (and AgeAdd, for TLS 1.3) from what it stored: the age
// checks that follow an accepting handler read them.
using TKqDecodeTicketEvent = std::function<void(TObject* Sender, TKqNewSessionTicket& NewSessionTicket,
                                                TKqSSLSessionInfo& NewSessionInfo, bool& IsValid)>;
// Password is key material: the handler's bytes are wiped by the caller
// once the ticket key is derived.
using TKqGetTicketNameAndPasswordEvent =
    std::function<void(TObject* Sender, TBytes& TicketName, TBytes& Password)>;
using TKqGetPasswordByTicketNameEvent =
    std::function<void(TObject* Sender, const TBytes& Ticket, TBytes& Password)>;

// ---------------------------------------------------------------------------
// Settings of one connection.

// The longest ticket lifetime a peer may be told (RFC 8446: seven days).
inline constexpr uint32_t kKqMaxSessionTicketLifetime = 604800;
// Timeout value that means no limit, like 0.
inline constexpr uint32_t kKqNoTimeout = 0x7FFFFFFF;

class TKqSecurityOptions : public TPersistent {
 public:
  TAVRIN_CLASS(TKqSecurityOptions, TPersistent)

  TKqSecurityOptions() = default;
  TKqSecurityOptions(const TKqSecurityOptions&) = delete;
  TKqSecurityOptions& operator=(const TKqSecurityOptions&) = delete;

  // The groups a server accepts unless configured otherwise.
  static TKqKExNamedGroupTypes DefaultNamedGroups() noexcept;

  void SetCipherAlgorithms(const TKqSSLCipherAlgorithmArray& Algorithms) { CipherAlgorithms = Algorithms; }
  // The wait limit in milliseconds for a timed wait; 0 and 0x7FFFFFFF (and
  // above) both mean no limit and give INFINITE.
  uint32_t EffectiveTimeout() const noexcept;

  // Copies every field; lists, storages, certificates and the session are
  // shared by reference, the cipher list is copied.
  void Assign(const TPersistent* Source) override;

  TKqSSLCipherAlgorithmArray CipherAlgorithms;
  TKqCompression Compression = csNone;
  TKqSSLProtocols Protocols;
  TKqSSLConnectionEnd Entity = ceClient;
  TKqOnCertificateRequest OnCertificateRequest;
  TKqRemoteCertificateValidationEvent OnServerCertificateValidation;
  TKqObtainCRLEvent OnObtainCRL;
  TKqOnNeedVerifyCertificate OnNeedVerifyCertificate;
  TKqCertificate* CACertificate = nullptr;
  TKqStorage* TrustStorage = nullptr;
  bool IgnoreServerCertificateConstraints = false;
  bool IgnoreServerCertificateInsecurity = false;
  bool IgnoreServerCertificateValidity = false;
  bool TrustSelfSignedCertificate = false;
  bool TrustServerCertificate = false;
  std::string ServerHostName;
  bool SortCertificateChain = false;
  bool DisableInsertEmptyFragment = false;
  bool DisableCloseSocketOnShutdownAlert = false;
  bool SkipCloseOnDestroy = false;
  bool WaitForReceivedData = false;
  bool StartBackgroundReceive = false;
  // Bits of the smallest finite-field prime a server may send.
  uint32_t MinDHEKeyLength = 2048;
  bool UseClientInitiatedRenegotiation = false;
  // Milliseconds; 0 means no limit.
  uint32_t Timeout = 0;
  TKqExtendedMasterSecretMode ExtendedMasterSecretMode = emsmAllow;
  TTLSHelloExtensions* ClientHelloExtensions = nullptr;
  TTLSHelloExtensions* ServerHelloExtensions = nullptr;
  TKqSSLSessionInfo* SessionInfo = nullptr;
  bool AcceptClientRenegotiation = false;
  uint32_t RecordSizeLimit = 0;
  const TKqDistinguishedNameList* AcceptableCertificateAuthorities = nullptr;
  bool RequestClientCertificate = false;
  // Seconds.
  uint32_t SessionTicketLifetime = 600;
  uint32_t SessionTicketCount = 0;
  TKqKExNamedGroupTypes NamedGroups = DefaultNamedGroups();
  TKqAfterClientHelloMessageEvent OnAfterClientHello;
  TKqCreateNewSessionTicketEvent OnCreateNewSessionTicket;
  TKqDecodeTicketEvent OnDecodeTicket;
  TKqGetTicketNameAndPasswordEvent OnGetTicketNameAndPassword;
  TKqGetPasswordByTicketNameEvent OnGetPasswordByTicketName;
};

}  // namespace tavrin
