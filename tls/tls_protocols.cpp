// The TLS 1.0 to 1.2 services: master secret, key block, Finished, and the
// service factory. The TLS 1.2 signatures are in tls12_signatures.cpp.
#include "tls/tls_protocols.h"

#include "base/kq_errors.h"
#include "base/secure_wipe.h"
#include "crypto/cipher_factory.h"
#include "crypto/cipher_suites.h"
#include "crypto/hash/hmac.h"
#include "crypto/hash/kq_hash.h"
#include "crypto/kq_utils.h"
#include "tls/ssl3_protocol.h"
#include "tls/tls13_protocol.h"
#include "tls/tls_handshake_layer.h"

namespace tavrin {

namespace {

// Derives the secrets of a TLS 1.0 to 1.2 handshake and picks the service for each protocol
// version. DeriveMasterSecret stores the master secret first; the key block and both Finished
// values are then drawn from it through the PRF that GetPRFClass returns, so it must run before
// them. CreateCipherSuite turns one key block into the ciphers, IVs and MACs of both directions.
// The version classes differ here only in their transcript hash and PRF, and
// CreateTlsHandshakeProtocol chooses among them.
constexpr size_t kVerifyDataLength = 12;
constexpr size_t kMasterSecretLength = 48;

// GCM is the one mode taken as AEAD. The answer sets the MAC key length to 0, keeps the IV off the
// cipher and leaves both MAC objects null.
bool IsAead(const TCipherDefinition& Suite) { return Suite.CipherMode == cmGCM; }


}  // namespace

TTlsKeyBlock::~TTlsKeyBlock() {
  for (TBytes* b : {&ClientMACKey, &ServerMACKey, &ClientKey, &ServerKey, &ClientIV, &ServerIV}) WipeBytes(*b);
}

size_t TTlsKeyBlock::Length() const noexcept {
  return ClientMACKey.size() + ServerMACKey.size() + ClientKey.size() + ServerKey.size() + ClientIV.size() +
         ServerIV.size();
}

// Looked up again on each call, so the result follows CipherAlgorithm() and means something only
// once a suite has been chosen.
TKqHashAlgorithm TTlsCustomHandshakeProtocol::SuiteHash() const {
  return KqCipherSuite(CipherAlgorithm()).Definition.HashAlgorithm;
}

void TTlsCustomHandshakeProtocol::DeriveMasterSecret(const TBytes& PreMaster, const TBytes& Seed,
                                                     const std::string& Label) {
  TBytes secret = GetPRFClass()(PreMaster, Label, Seed, SuiteHash())->GetBytes(kMasterSecretLength);
  TWipeBytesOnExit wipe(secret);
  SetMasterSecret(secret);
}

void TTlsCustomHandshakeProtocol::ComputeKeyBlock(const TCipherDefinition& Suite, TTlsKeyBlock& Block) {
  const TBytes& randoms = Layer.Randoms();
  // The client random is bytes 0 to 31 and the server random bytes 32 to 63; any other size would
  // make the two slices below wrong or out of range.
  if (randoms.size() != 64) throw EKqError(seInvalidInputArgs);
  // server random + client random: the reverse of the hellos' order.
  TBytes seed(randoms.begin() + 32, randoms.end());
  seed.insert(seed.end(), randoms.begin(), randoms.begin() + 32);
  const std::unique_ptr<TPseudoRandomDeriveBytes> prf =
      GetPRFClass()(MasterSecret, "key expansion", seed, Suite.HashAlgorithm);
  // All six reads continue one PRF stream, so their order fixes which bytes each secret gets. An
  // AEAD suite reads 0 MAC bytes: with a 16-byte key and a 4-byte IV the client key is bytes 0 to
  // 15, the server key 16 to 31, and the IVs 32 to 35 and 36 to 39.
  const int32_t mac = IsAead(Suite) ? 0 : CipherFactory::GetHashSize(Suite.HashAlgorithm);
  Block.ClientMACKey = prf->GetBytes(mac);
  Block.ServerMACKey = prf->GetBytes(mac);
  Block.ClientKey = prf->GetBytes(Suite.KeySize);
  Block.ServerKey = prf->GetBytes(Suite.KeySize);
  Block.ClientIV = prf->GetBytes(Suite.IVSize);
  Block.ServerIV = prf->GetBytes(Suite.IVSize);
}

void TTlsCustomHandshakeProtocol::ComputeKeyBlock(TTlsKeyBlock& Block) {
  ComputeKeyBlock(KqCipherSuite(CipherAlgorithm()).Definition, Block);
}

std::unique_ptr<TCipherSuite> TTlsCustomHandshakeProtocol::CreateCipherSuite(const TCipherDefinition& Suite,
                                                                             TKqKeyDirection) {
  if (!Suite.CipherClass) throw EKqError(seInvalidCipherAlgorithm);
  TTlsKeyBlock block;
  ComputeKeyBlock(Suite, block);
  const bool aead = IsAead(Suite);
  auto cipher = [&](const TBytes& Key, const TBytes& IV) {
    TSymmetricAlgorithmPtr c = Suite.CipherClass->Create();
    c->SetMode(Suite.CipherMode);
    c->SetKey(Key);
    // An AEAD cipher gets its nonce per record from the record layer, which starts from WriteIV
    // and ReadIV; a suite without an IV has nothing to set.
    if (!aead && !IV.empty()) c->SetIV(IV);
    return c;
  };
  const bool client = Entity == ceClient;
  auto suite = std::make_unique<TCipherSuite>();
  // The two directions mirror each other: what the client writes with, the server reads with.
  // Swapping one side alone would make every record fail at the peer.
  suite->WriteCipher = cipher(client ? block.ClientKey : block.ServerKey, client ? block.ClientIV : block.ServerIV);
  suite->ReadCipher = cipher(client ? block.ServerKey : block.ClientKey, client ? block.ServerIV : block.ClientIV);
  suite->WriteIV = client ? block.ClientIV : block.ServerIV;
  suite->ReadIV = client ? block.ServerIV : block.ClientIV;
  // The record layer refuses CBC and stream ciphers that come without a MAC, so these suites must
  // carry both.
  if (!aead) {
    const THashAlgorithmClassRef hash = CipherFactory::GetHashClass(Suite.HashAlgorithm);
    suite->WriteMAC = std::make_unique<THMAC>(hash, client ? block.ClientMACKey : block.ServerMACKey);
    suite->ReadMAC = std::make_unique<THMAC>(hash, client ? block.ServerMACKey : block.ClientMACKey);
  }
  return suite;
}

TBytes TTlsCustomHandshakeProtocol::VerifyData(bool Own) {
  // True when the verify_data is the client's: a client asking for its own, or a server asking for
  // its peer's (false == false).
  const bool client = (Entity == ceClient) == Own;
  // The transcript is hashed at the time of the call, so calling this earlier or later in the
  // handshake gives different bytes.
  return GetPRFClass()(MasterSecret, client ? "client finished" : "server finished", TranscriptHash(), SuiteHash())
      ->GetBytes(kVerifyDataLength);
}

void TTlsCustomHandshakeProtocol::WriteFinished(THandshakeMessage& Message) {
  TBytes data = VerifyData(true);
  TWipeBytesOnExit wipe(data);
  Message.WriteBytes(data);
}

void TTlsCustomHandshakeProtocol::VerifyFinished(THandshakeMessage& Message) {
  TBytes expected = VerifyData(false);
  CheckFinished(Message, expected);
}

std::unique_ptr<THashAlgorithm> TTls10HandshakeProtocol::CreateTranscriptHash() {
  return std::make_unique<TMD5SHA1CryptoServiceProvider>();
}

TPseudoRandomDeriveBytesClass TTls10HandshakeProtocol::GetPRFClass() const {
  return &CreatePseudoRandomDeriveBytes<TPseudoRandomDeriveBytes1>;
}

std::unique_ptr<THashAlgorithm> TTls11HandshakeProtocol::CreateTranscriptHash() {
  return std::make_unique<TMD5SHA1CryptoServiceProvider>();
}

TPseudoRandomDeriveBytesClass TTls11HandshakeProtocol::GetPRFClass() const {
  return &CreatePseudoRandomDeriveBytes<TPseudoRandomDeriveBytes1>;
}

std::unique_ptr<THashAlgorithm> TTls12HandshakeProtocol::CreateTranscriptHash() {
  // Needs the negotiated suite, unlike TLS 1.0 and 1.1. The split matches the one in the TLS 1.2
  // PRF, so a SHA-1 suite also gets SHA-256 here.
  if (SuiteHash() == haSHA2_384) return std::make_unique<THash_SHA2_384>();
  return std::make_unique<THash_SHA2_256>();
}

TPseudoRandomDeriveBytesClass TTls12HandshakeProtocol::GetPRFClass() const {
  return &CreatePseudoRandomDeriveBytes<TPseudoRandomDeriveBytes12>;
}

namespace {

template <class T>
std::unique_ptr<THandshakeProtocolService> MakeService(THandshakeLayer& Layer, THandshakeProtocolService* Previous) {
  // With a previous service, Layer supplies only the entity; the rest comes through the
  // constructor that takes Previous.
  if (Previous) return std::make_unique<T>(Previous, Layer.Options().Entity);
  return std::make_unique<T>(Layer, Layer.Options().Entity);
}

}  // namespace

std::unique_ptr<THandshakeProtocolService> CreateTlsHandshakeProtocol(THandshakeLayer& Layer,
                                                                      TKqSSLProtocol Protocol,
                                                                      THandshakeProtocolService* Previous) {
  switch (Protocol) {
    case spSsl3:
      // Only for options that name SSL 3.0 themselves.
      if (!Layer.Options().Protocols.Contains(spSsl3)) return nullptr;
      return MakeService<TSsl3HandshakeProtocol>(Layer, Previous);
    case spTls1:
      return MakeService<TTls10HandshakeProtocol>(Layer, Previous);
    case spTls11:
      return MakeService<TTls11HandshakeProtocol>(Layer, Previous);
    case spTls12:
      return MakeService<TTls12HandshakeProtocol>(Layer, Previous);
    case spTls13:
      return MakeService<TTls13HandshakeProtocol>(Layer, Previous);
    // An unknown protocol gives null, just as a disabled SSL 3.0 does, so callers must test the
    // result.
    default:
      return nullptr;
  }
}

}  // namespace tavrin
