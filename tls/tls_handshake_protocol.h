// THandshakeProtocolService: the version-dependent half of a handshake. The
// base keeps the transcript (every handshake message sent or received, its
// header included, in wire order) with a cached hash of it, derives the
// master secret of TLS 1.2 and older, and encodes the Certificate and
// CertificateRequest messages of TLS 1.2 and older and the MD5 + SHA-1
// signatures of TLS 1.1 and older. It also makes and decodes the session
// tickets a server issues (sealed by tls/tls_session_ticket.h) and holds
// the TLS 1.2 forms of NewSessionTicket and of ticket resumption. The
// services of the versions derive from it and fill the abstract slots.
// TMD5SHA1CryptoServiceProvider is the 36-byte hash those signatures sign:
// MD5 then SHA-1 of the same bytes, or under SSL 3.0 the two handshake MACs
// keyed with the master secret.
// Invariants: the transcript and the master secret are wiped whenever they
// are dropped or handed on; the cached hash belongs to exactly
// HashedLength transcript bytes, so it is recomputed whenever the
// transcript grew; every length read from a message is checked against the
// body before it is used; a ticket that fails any check leaves the
// session it was decoded into without a master secret.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/rtl_classes.h"
#include "base/rtl_types.h"
#include "crypto/hash/hash_algorithm.h"
#include "pki/storage/kq_storage_lists.h"
#include "tls/tls_messages.h"
#include "tls/tls_settings.h"

namespace tavrin {

class THandshakeLayer;
class TCipherSuite;
struct TCipherDefinition;
class TKqDistinguishedNameList;
class TKqNewSessionTicket;
class TKqNewSessionTicketExt;
class TKqSSLSessionInfo;
class TTLSHelloExtensions;

class TMD5SHA1CryptoServiceProvider : public THashAlgorithm {
 public:
  TAVRIN_HASH_CLASS(TMD5SHA1CryptoServiceProvider, THashAlgorithm)
  TMD5SHA1CryptoServiceProvider();
  ~TMD5SHA1CryptoServiceProvider() override;

  static int GetHashSize() { return 36; }
  static int GetBlockSize() { return 64; }

  void HashCore(const uint8_t* buffer, size_t offset, int64_t count) override;
  // MD5 digest then SHA-1 digest; under SSL 3.0 (TlsMode false) the two
  // handshake MACs keyed with the secret take their places.
  TBytes HashFinal() override;
  void Initialize() override;

  bool TlsMode = true;
  void SetSecret(const TBytes& Value) { Secret = Value; }

 private:
  std::unique_ptr<THashAlgorithm> Md5;
  std::unique_ptr<THashAlgorithm> Sha1;
  TBytes Secret;
};

enum TKqKeyDirection : uint8_t { kdWrite = 0, kdRead = 1, kdBoth = 2 };

class THandshakeProtocolService : public TObject {
  TAVRIN_CLASS(THandshakeProtocolService, TObject)

  THandshakeProtocolService(THandshakeLayer& Layer, TKqSSLConnectionEnd Entity);
  // Takes over Previous's transcript and master secret (Previous keeps
  // empty arrays). A null Previous raises EKqError seInvalidInputArgs.
  THandshakeProtocolService(THandshakeProtocolService* Previous, TKqSSLConnectionEnd Entity);
  THandshakeProtocolService(const THandshakeProtocolService&) = delete;
  THandshakeProtocolService& operator=(const THandshakeProtocolService&) = delete;
  virtual ~THandshakeProtocolService();

  // --- slots, in order
  virtual void RestartTranscript() {}
  virtual std::unique_ptr<TCipherSuite> CreateCipherSuite(const TCipherDefinition& Suite,
                                                          TKqKeyDirection Direction) = 0;
  virtual void SaveClientHelloHash() {}
  virtual void StartKeySchedule() {}
  virtual void DeriveHandshakeSecrets() {}
  virtual void DeriveApplicationSecrets() {}
  virtual void DeriveResumptionSecret() {}
  virtual void UpdateClientTrafficSecret() {}
  virtual void UpdateServerTrafficSecret() {}
  // Sets the master secret from the premaster secret, seed and label.
  virtual void DeriveMasterSecret(const TBytes& PreMaster, const TBytes& Seed, const std::string& Label) = 0;
  // TLS 1.2 and older forms. Authorities may be null (an empty list).
  virtual void WriteCertificateRequest(THandshakeMessage& Message, const TKqDistinguishedNameList* Authorities);
  // The authorities the peer names; null when it offers no certificate type
  // this side can sign with.
  virtual std::unique_ptr<TKqDistinguishedNameList> ReadCertificateRequest(THandshakeMessage& Message);
  virtual void WriteSignatureAlgorithms(THandshakeMessage&) {}
  virtual void ReadSignatureAlgorithms(THandshakeMessage&) {}
  // Certificates may be null (an empty list).
  virtual void WriteCertificate(THandshakeMessage& Message, TKqCertificateList* Certificates);
  virtual void ReadCertificate(THandshakeMessage& Message, TKqCertificateList& List);
  // The MD5 + SHA-1 forms of TLS 1.1 and older.
  virtual void WriteCertificateVerify(THandshakeMessage& Message, TKqCertificate* Certificate);
  virtual void SignServerKeyExchange(THandshakeMessage& Message, TKqCertificate* Certificate);
  virtual void VerifyServerKeyExchange(THandshakeMessage& Message, TKqCertificate* Certificate);
  virtual void VerifyCertificateVerify(THandshakeMessage& Message, TKqCertificate* Certificate);
  virtual void WriteFinished(THandshakeMessage& Message) = 0;
  virtual void VerifyFinished(THandshakeMessage& Message) = 0;
  // The TLS 1.2 and older forms. Write: the session takes this service's
  // master secret and the body is ticket_lifetime_hint and a ticket made
  // by CreateTicket. Read: a ticket with the hint, the ticket bytes and
  // the local receive time joins the session's tickets, and the session
  // takes the master secret; a body of another shape is decode_error.
  virtual void WriteNewSessionTicket(THandshakeMessage& Message, TKqSSLSessionInfo& Session);
  virtual void ReadNewSessionTicket(THandshakeMessage& Message, TKqSSLSessionInfo& Session);
  // Index 0 when the ClientHello's session_ticket extension holds a ticket
  // that DecodeTicket accepts into Session (this service then takes its
  // master secret), else -1. Session.Protocol is the ticket's version: the
  // caller resumes only in that version.
  virtual void SelectResumption(THandshakeMessage& Message, TTLSHelloExtensions& Extensions,
                                TKqSSLSessionInfo& Session, int32_t& Index);
  virtual void WritePskBinder() {}
  virtual std::unique_ptr<THashAlgorithm> CreateTranscriptHash() = 0;
  virtual TKqSSLProtocol GetProtocol() const = 0;

  // --- session tickets (server side)
  // The name and key new tickets are sealed under: the options'
  // OnGetTicketNameAndPassword, else the process-wide pair. The caller
  // wipes Key.
  void GetTicketKeys(TBytes& Name, TBytes& Key);
  // The key that opens Ticket: the options' OnGetPasswordByTicketName,
  // else the process-wide pairs; empty when none does. The caller wipes it.
  TBytes FindTicketKey(const TBytes& Ticket);
  // A new ticket for Session (which counts it in TicketNonceCounter): the
  // options' OnCreateNewSessionTicket fills it, else it is sealed in the
  // built-in format under GetTicketKeys. A key name that is not 16 bytes
  // raises EKqError seInternalError.
  std::unique_ptr<TKqNewSessionTicketExt> CreateTicket(TKqSSLSessionInfo& Session);
  // Whether Ticket (a presented one: Ticket holds its bytes, Lifetime the
  // obfuscated age a TLS 1.3 client sent, or 0) restores a session: the
  // options' OnDecodeTicket decides, else the built-in format opens it;
  // then its age must be within SessionTicketLifetime. True fills Session
  // (its Protocol is the ticket's version); false leaves Session without a
  // master secret.
  bool DecodeTicket(TKqNewSessionTicket& Ticket, TKqSSLSessionInfo& Session);

  // --- transcript and master secret
  // Wipes the transcript and the master secret.
  void Clear() noexcept;
  // The message with its 4-byte header.
  void AddToTranscript(const THandshakeMessage& Message);
  void AppendTranscript(const TBytes& Buffer, int32_t Offset, int32_t Count);
  void AppendTranscript(const uint8_t* Buffer, int32_t Count);
  // The hash of the whole transcript, recomputed only when it grew.
  const TBytes& TranscriptHash();
  // TLS 1.2 and older: the master secret from PreMaster, with the extended
  // master secret's seed when that was negotiated; kept in the session for
  // resumption when the session can be resumed.
  void ComputeMasterSecret(const TBytes& PreMaster);
  void SetMasterSecret(const TBytes& Bytes);
  const TBytes& GetMasterSecret() const noexcept { return MasterSecret; }
  TKqSSLCipherAlgorithm CipherAlgorithm() const;

  THandshakeLayer& GetLayer() noexcept { return Layer; }
  TKqSSLConnectionEnd GetEntity() const noexcept { return Entity; }
  const TBytes& GetTranscript() const noexcept { return Transcript; }
  int32_t GetTranscriptLength() const noexcept { return TranscriptLength; }

 protected:
  // The MD5 + SHA-1 hash of Randoms and the message body up to End.
  // The ticket's age within SessionTicketLifetime: the obfuscated age a
  // client sent (signed milliseconds) and the seconds since ReceivedTime.
  bool TicketAgeAcceptable(const TKqNewSessionTicket& Ticket) const;
  TBytes ServerKeyExchangeHash(const THandshakeMessage& Message, int32_t End);
  TBytes TranscriptMd5Sha1();
  // The body of a received Finished must be exactly Expected (which is
  // wiped): another length is decode_error with seInvalidMessage, other
  // bytes decrypt_error with seHashVerificationNotCorrespond, compared in
  // constant time.
  void CheckFinished(THandshakeMessage& Message, TBytes& Expected);
  // Checks a 16-bit-length signature at Position over Hash.
  void VerifySignature(THandshakeMessage& Message, TKqCertificate* Certificate, const TBytes& Hash);
  // One certificate_list entry (3-byte length and DER) into List, named by
  // its Index; a length past the body or DER that does not load is
  // decode_error.
  void ReadCertificateEntry(THandshakeMessage& Message, TKqCertificateList& List, int Index);
  // A DistinguishedName list (its 2-byte length, then each name with its
  // own) into Names: the form of both a TLS 1.2 CertificateRequest and the
  // certificate_authorities extension. A name that is empty, crosses the
  // list's end or does not decode is decode_error.
  void ReadAuthorities(THandshakeMessage& Message, TKqDistinguishedNameList& Names);

  THandshakeLayer& Layer;
  TKqSSLConnectionEnd Entity;
  TBytes Transcript;
  int32_t TranscriptLength = 0;
  int32_t HashedLength = -1;
  TBytes TranscriptHashValue;
  TBytes MasterSecret;
  std::unique_ptr<THashAlgorithm> TranscriptHashObject;
};

// Signs a 36-byte MD5 + SHA-1 hash with the certificate's key as TLS 1.1 and
// older do: RSA signs the 36 bytes without a DigestInfo; DSA and ECDSA sign
// the SHA-1 part (RFC 4492 5.4, RFC 2246 7.4.3).
void SignMd5Sha1(TKqCertificate& Certificate, const TBytes& Hash, TBytes& Signature);
bool VerifyMd5Sha1(TKqCertificate& Certificate, const TBytes& Hash, const TBytes& Signature);

// Frees a certificate where its header cannot be seen.
struct TKqCertificateDeleter {
  void operator()(TKqCertificate* Certificate) const noexcept;
};
using TKqCertificatePtr = std::unique_ptr<TKqCertificate, TKqCertificateDeleter>;
struct TKqCertificateListDeleter {
  void operator()(TKqCertificateList* List) const noexcept;
};
using TKqCertificateListPtr = std::unique_ptr<TKqCertificateList, TKqCertificateListDeleter>;
// An empty list without a storage.
TKqCertificateListPtr NewCertificateList();
// The first certificate of List, or null.
TKqCertificate* FirstCertificate(TKqCertificateList& List);

}  // namespace tavrin
