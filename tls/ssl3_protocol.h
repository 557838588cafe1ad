// The SSL 3.0 protocol service (RFC 6101) and its three keyed hashes: the
// derivation stream of the master secret and the key block, the record MAC
// that takes HMAC's place in the record layer, and the handshake MAC of
// Finished and CertificateVerify that the MD5 + SHA-1 provider wraps around
// its two running hashes in SSL 3.0 mode.
// SSL 3.0 is broken (RFC 7568): the service exists for a peer that can speak
// nothing else and is reached only when the options' Protocols name spSsl3
// explicitly; no default and no database setting does.
// Invariants: secrets, seeds, derived blocks and inner digests are wiped as
// soon as they are no longer needed and when their holder goes; one
// derivation stream never hands out more than 416 bytes; a received
// Finished is compared in constant time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/kq_base_utils.h"
#include "base/rtl_types.h"
#include "crypto/hash/hmac.h"
#include "tls/tls_handshake_protocol.h"

namespace tavrin {

// The SSL 3.0 stream of RFC 6101 6.1 and 6.2.2: block i is
// MD5(secret + SHA-1(S + secret + seed)), S being i copies of 0x40 + i.
class TSsl3DeriveBytes {
 public:
  // Randoms: client random then server random, exactly 64 bytes (else
  // EKqError seInvalidInputArgs). Order 0 seeds with server random + client
  // random (the key block), any other order with client random + server
  // random (the master secret).
  TSsl3DeriveBytes(const TBytes& Secret, const TBytes& Randoms, int Order);
  ~TSsl3DeriveBytes();
  TSsl3DeriveBytes(const TSsl3DeriveBytes&) = delete;
  TSsl3DeriveBytes& operator=(const TSsl3DeriveBytes&) = delete;

  // The next Count bytes of the stream; a negative count raises
  // seInvalidInputArgs, a read past 416 bytes seSsl3PseudoRandomError.
  TBytes GetBytes(int32_t Count);

  static constexpr int kMaxBlocks = 26;

 private:
  void NextBlock();

  TBytes Secret;
  TBytes Seed;
  std::unique_ptr<THashAlgorithm> Md5;
  std::unique_ptr<THashAlgorithm> Sha1;
  TBytes Block;
  size_t Position = 0;
  int Counter = 0;
};

// The record MAC of RFC 6101 5.2.3.1:
// hash(secret + pad_2 + hash(secret + pad_1 + data)), the pads 48 bytes for
// MD5 and 40 for SHA-1.
class TSsl3RecordMAC : public TKeyedHashAlgorithm {
 public:
  TAVRIN_HASH_CLASS(TSsl3RecordMAC, TKeyedHashAlgorithm)
  // A hash other than MD5 or SHA-1 raises the plain exception "Internal
  // error in TSsl3RecordMAC.Create.\r\nInvalid HashAlg: <value>"; an empty
  // secret EKqError seInvalidInputArgs.
  TSsl3RecordMAC(TKqHashAlgorithm HashAlgorithm, const TBytes& Secret);
  // What the class reference creates: no hash, so seInvalidInputArgs.
  TSsl3RecordMAC();
  ~TSsl3RecordMAC() override;
  static int GetHashSize() { return 0; }
  static int GetBlockSize() { return 0; }

  void HashCore(const uint8_t* buffer, size_t offset, int64_t count) override;
  TBytes HashFinal() override;
  int HashSize() const override;
  void Initialize() override;

 private:
  void Start();

  std::unique_ptr<THashAlgorithm> Inner;
  TBytes Pad1;
  TBytes Pad2;
  bool Started = false;
};

// The handshake MAC of RFC 6101 5.6.8 and 5.6.9 over a running hash its
// owner supplies, already fed with the handshake messages (and the sender,
// for Finished): hash(master + pad_2 + hash(messages + master + pad_1)).
class TSsl3HandshakeMac : public TKeyedHashAlgorithm {
 public:
  TAVRIN_HASH_CLASS(TSsl3HandshakeMac, TKeyedHashAlgorithm)
  // The checks of TSsl3RecordMAC, with "TSsl3HandshakeMac.Create" in the
  // text. Inner must be of the named hash and outlive this object.
  TSsl3HandshakeMac(TKqHashAlgorithm HashAlgorithm, THashAlgorithm& Inner, const TBytes& MasterSecret);
  // What the class reference creates: no inner hash, so seInvalidInputArgs.
  TSsl3HandshakeMac();
  static int GetHashSize() { return 0; }
  static int GetBlockSize() { return 0; }

  void HashCore(const uint8_t* buffer, size_t offset, int64_t count) override;
  // Leaves the inner hash initialised.
  TBytes HashFinal() override;
  int HashSize() const override;
  void Initialize() override;

 private:
  THashAlgorithm* Inner = nullptr;
  size_t PadLength = 0;
};

class TSsl3HandshakeProtocol : public THandshakeProtocolService {
 public:
  TAVRIN_CLASS(TSsl3HandshakeProtocol, THandshakeProtocolService)
  using THandshakeProtocolService::THandshakeProtocolService;

  // Both directions whatever Direction says: the client writes with the
  // client keys and reads with the server's, the server the other way
  // round. An AEAD suite raises EKqError seInvalidCipherAlgorithm.
  std::unique_ptr<TCipherSuite> CreateCipherSuite(const TCipherDefinition& Suite,
                                                  TKqKeyDirection Direction) override;
  // The first 48 bytes of the stream over PreMaster seeded with client
  // random + server random; Seed and Label are not used.
  void DeriveMasterSecret(const TBytes& PreMaster, const TBytes& Seed, const std::string& Label) override;
  // The 36-byte handshake MAC over the transcript and this end's sender.
  void WriteFinished(THandshakeMessage& Message) override;
  // The body must be exactly 36 bytes (decode_error, seInvalidMessage) and
  // equal the MAC for the peer's sender (decrypt_error,
  // seHashVerificationNotCorrespond).
  void VerifyFinished(THandshakeMessage& Message) override;
  // MD5 + SHA-1 in SSL 3.0 mode, keyed with the master secret of the moment
  // it is made.
  std::unique_ptr<THashAlgorithm> CreateTranscriptHash() override;
  TKqSSLProtocol GetProtocol() const override { return spSsl3; }

  // The 36 bytes of Finished of this end (Own) or of the peer.
  TBytes FinishedHash(bool Own);
};

// The sender constants of SSL 3.0 Finished (RFC 6101 5.6.9).
inline constexpr const char* kSsl3ClientSender = "CLNT";
inline constexpr const char* kSsl3ServerSender = "SRVR";

}  // namespace tavrin
