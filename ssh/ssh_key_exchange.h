// TKeyExchanger: one SSH-2 key exchange of a client connection (RFC 4253
// section 7): KEXINIT and the negotiation, one of the eleven methods (fixed
// Diffie-Hellman groups, group exchange of RFC 4419, ECDH of RFC 5656,
// curve25519-sha256 of RFC 8731), the host key and its signature, the key
// derivation of section 7.2 and NEWKEYS. The first exchange runs
// synchronously (Run); re-keys run message by message (ProcessMessage).
//
// Invariants:
//  - Every message is parsed to its last field; bytes after it are refused
//    (seInvalidMessage), so no field is ever guessed.
//  - The server's public value is accepted only inside 1 < f < p-1; a
//    group-exchange p must have the sizes asked for and g lie in [2, p-2].
//  - A signature must be made with the negotiated host-key algorithm; the
//    one change allowed is an RSA SHA-2 name for a negotiated "ssh-rsa"
//    (never SHA-1 for a SHA-2 agreement). The host key must be accepted in
//    every exchange, re-keys included.
//  - The first KEXINIT offers strict key exchange; when the server takes it,
//    its KEXINIT must be its first packet and nothing but key-exchange
//    messages may arrive during that exchange.
//  - Secret exponents, the ephemeral key, the shared secret and derived
//    keys are wiped when the exchanger is freed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/kq_base_utils.h"
#include "base/kq_errors.h"
#include "crypto/bigint/big_integer.h"
#include "ssh/ssh_connection.h"

namespace tavrin {

class TKqKey;

enum TKeyExchangeStatus : uint8_t {
  sINITIAL,
  sWAIT_INIT,
  sWAIT_DH_REPLY,
  sWAIT_DHE_GROUP,
  sWAIT_DHE_REPLY,
  sWAIT_ECDH_REPLY,
  sWAIT_NEWKEYS,
  sFINISHED
};

// The names both sides add to the first KEXINIT for strict key exchange.
inline constexpr const char* kStrictKexClient = "kex-strict-c-v00@openssh.com";
inline constexpr const char* kStrictKexServer = "kex-strict-s-v00@openssh.com";

class TKeyExchanger {
 public:
  // SessionId: empty for the first exchange, else the connection's.
  TKeyExchanger(TSsh2Connection* Connection, const TBytes& SessionId);
  virtual ~TKeyExchanger();
  TKeyExchanger(const TKeyExchanger&) = delete;
  TKeyExchanger& operator=(const TKeyExchanger&) = delete;

  // The first name of ClientList that ServerList holds (whole names, case
  // ignored); none raises Code with "<message> (<client> <-> <server>)".
  static std::string NegotiateAlgorithms(const std::string& ClientList, const std::string& ServerList,
                                         TKqErrorCode Code);
  // RFC 4253 section 7.2: HASH(K, H, Letter, SessionId) extended to Length
  // bytes. K is the shared secret as an mpint (its length field included).
  static TBytes DeriveKey(TKqHashAlgorithm Hash, const TBytes& KMpint, const TBytes& H, char Letter,
                          const TBytes& SessionId, int32_t Length);

  virtual void Run();
  virtual void StartReKey();
  virtual void ProcessMessage(TSsh2Packet& Packet);

  TKeyExchangeStatus Status() const noexcept { return status_; }
  const TBytes& ExchangeHash() const noexcept { return h_; }
  const TBytes& SessionId() const noexcept { return sessionId_; }
  TKqKeyExchangeAlgorithm Method() const noexcept { return method_; }

 protected:
  virtual TSshDirectionKeys CreateClientToServerCiphers();
  virtual TSshDirectionKeys CreateServerToClientCiphers();

 private:
  void SendClientKexInit();
  void ProcessServerKexInit(TSsh2Packet& Packet);
  void SendFirstMethodMessage();
  void ProcessDHReply(TSsh2Packet& Packet);
  void ProcessGexGroup(TSsh2Packet& Packet);
  void ProcessEcdhReply(TSsh2Packet& Packet);
  void SendNewKeys();
  void ProcessNewKeys(TSsh2Packet& Packet);
  void SendDHInit(uint8_t MessageType, int32_t SecretBytes);
  void CheckF(const TBigInteger& P) const;
  void VerifyHostKey(const TBytes& KS, const TBytes& SignatureBlob);
  TBytes HashOf(const TBytes& Data) const;
  TKqHashAlgorithm ExchangeHashAlgorithm() const;
  TSshDirectionKeys CreateCiphers(TKqSymmetricAlgorithm Cipher, TKqHMACAlgorithm Mac, char IV, char Key,
                                  char MacKey, bool Encrypt);
  bool IsGroupExchange() const { return method_ == keDHExchSha256 || method_ == keDHExchSha1; }
  bool IsEcdh() const { return method_ <= keECDHSha2Nistp256; }
  void WriteCommonHashStart(TSSH2DataStream& S, const TBytes& KS) const;

  TSsh2Connection* connection_;
  TBytes serverKexInit_;
  TBytes clientKexInit_;
  TKeyExchangeStatus status_ = sINITIAL;
  TKqKeyExchangeAlgorithm method_ = keCurve25519Sha256;
  int32_t gexMin_ = 2048, gexPreferred_ = 2048, gexMax_ = 8192;
  std::unique_ptr<TBigInteger> p_;
  std::unique_ptr<TBigInteger> g_;
  std::unique_ptr<TBigInteger> x_;
  std::unique_ptr<TBigInteger> e_;
  std::unique_ptr<TBigInteger> f_;
  TBytes kMpint_;
  TKqECName curve_ = x25519;
  std::unique_ptr<TKqKey> ephemeral_;
  TBytes clientPoint_;
  TBytes serverPoint_;
  std::string hostKeyName_;
  TKqAsymmetricAlgorithm hostKeyAlgorithm_ = aaRSA;
  TKqHashAlgorithm signatureHash_ = haNone;
  TBytes h_;
  TBytes sessionId_;
  TKqSymmetricAlgorithm cipherC2S_{}, cipherS2C_{};
  TKqHMACAlgorithm macC2S_{}, macS2C_{};
  bool strict_ = false;
};

}  // namespace tavrin
