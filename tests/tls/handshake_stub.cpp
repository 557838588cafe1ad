// The stand-in service, layer and channel of the handshake tests.
#include "handshake_stub.h"

#include <cstring>

#include "crypto/cipher/rijndael.h"
#include "crypto/cipher_suites.h"
#include "crypto/crypto_library.h"
#include "crypto/hash/kq_hash.h"
#include "crypto/sys_random.h"
#include "tls/tls_hello_extensions.h"
#include "tls/tls_protocols.h"
#include "pki/pki_library.h"
#include "tls/tls_record_layer.h"
#include "vio/receive_buffer.h"

namespace tavrin::tlsstub {

namespace {

// Fakes the handshake's crypto with fixed keys, secrets and digests, so tests can drive the base
// classes with hand-made messages. StubChannel::Feed frames a payload as a record for the record
// layer, whose handshake messages reach StubLayer, which stores a copy before acting on the flags
// a test has set. Services come from MakeStubService, which builds on the previous service when
// there is one and on the layer otherwise. HelloStubLayer adds a ClientHello and ends handshaking
// at ServerHelloDone, while Drain takes what the record layer wrote.
std::unique_ptr<THandshakeProtocolService> MakeStubService(THandshakeLayer& Layer, TKqSSLProtocol Protocol,
                                                          THandshakeProtocolService* Previous) {
  if (Previous) return std::make_unique<StubService>(Previous, Protocol);
  return std::make_unique<StubService>(Layer, Protocol);
}

TSymmetricAlgorithmPtr ZeroGcm() {
  TSymmetricAlgorithmPtr c = TCipher_Rijndael::StaticClassType().Create();
  c->SetMode(cmGCM);
  c->SetKey(TBytes(16, 0));
  return c;
}

}  // namespace

StubService::StubService(THandshakeLayer& Layer, TKqSSLProtocol Protocol)
    : THandshakeProtocolService(Layer, Layer.Options().Entity), Version(Protocol) {}

StubService::StubService(THandshakeProtocolService* Previous, TKqSSLProtocol Protocol)
    : THandshakeProtocolService(Previous, Previous->GetEntity()), Version(Protocol) {}

std::unique_ptr<TCipherSuite> StubService::CreateCipherSuite(const TCipherDefinition&, TKqKeyDirection Direction) {
  Suites.push_back(Direction);
  auto suite = std::make_unique<TCipherSuite>();
  suite->WriteCipher = ZeroGcm();
  suite->ReadCipher = ZeroGcm();
  // TLS 1.3 uses a 12-byte IV whole; TLS 1.2 GCM keeps 4 bytes fixed and completes the nonce with
  // 8 more for each record.
  suite->WriteIV = TBytes(Version == spTls13 ? 12 : 4, 0);
  suite->ReadIV = suite->WriteIV;
  return suite;
}

void StubService::DeriveMasterSecret(const TBytes& PreMaster, const TBytes& Seed, const std::string& Label) {
  SeenPreMaster = PreMaster;
  SeenSeed = Seed;
  SeenLabel = Label;
  // The secret has the 48 bytes of a TLS 1.2 master secret and ignores the inputs, which are only
  // recorded for the test to compare.
  SetMasterSecret(TBytes(48, 0x4D));
}

void StubService::WriteFinished(THandshakeMessage& Message) { Message.WriteBytes(TBytes(12, 0xF1)); }

std::unique_ptr<THashAlgorithm> StubService::CreateTranscriptHash() { return std::make_unique<THash_SHA2_256>(); }

StubLayer::StubLayer(TRecordLayer& RecordLayer, TKqSecurityOptions& Options)
    : THandshakeLayer(RecordLayer, Options, &MakeStubService) {}

void StubLayer::ProcessHandshakeMessage(THandshakeMessage& Message) {
  const TBytes& d = Message.GetData();
  // The body starts behind a 4-byte header (type and 24-bit length), so stepping back 4 includes
  // it in the copy.
  Seen.push_back({Message.GetMessageType(), TBytes(d.begin() + Message.GetBodyStart() - 4,
                                                   d.begin() + Message.GetBodyEnd())});
  if (Message.GetMessageType() == htKeyUpdate && HandleKeyUpdate) ProcessKeyUpdate(Message);
  if (Message.GetMessageType() == htServerHello && SwitchOnServerHello) SwitchProtocol(ServerHelloProtocol);
}

FactoryLayer::FactoryLayer(TRecordLayer& Records, TKqSecurityOptions& Options)
    : THandshakeLayer(Records, Options, &CreateTlsHandshakeProtocol) {}

HelloStubLayer::HelloStubLayer(TRecordLayer& RecordLayer, TKqSecurityOptions& Options)
    : StubLayer(RecordLayer, Options) {}

TBytes SuiteCodes(const TKqSSLCipherAlgorithmArray& Suites) {
  // Each suite code takes two bytes, so three suites give 6 bytes, written at offsets 0, 2 and 4.
  TBytes codes(2 * Suites.size());
  for (size_t i = 0; i < Suites.size(); ++i) TCipherSuites::WriteCipherCode(Suites[i], codes, static_cast<int32_t>(2 * i));
  return codes;
}

void HelloStubLayer::SendClientHello() {
  THandshakeMessage m;
  m.Init(htClientHello);
  m.WriteInt16(TKqSSLVersionHelper::ProtocolToVersion(spTls12));
  m.WriteBytes(SystemRandomBytes(32));
  // An empty session id, written as a single zero length byte, asks for no resumption.
  m.WriteBuf8(TBytes());
  m.WriteBuf16(SuiteCodes(Options().CipherAlgorithms));
  m.WriteBuf8(TBytes{0});
  if (Options().ClientHelloExtensions)
    TTLSHelloExtensions::WriteExtensions(*Options().ClientHelloExtensions, m, ceClient, spTls12);
  // The header holds the body's length, so it is written once the body is complete and before
  // LastHello is copied.
  m.WriteHeader();
  const TBytes& d = m.GetData();
  LastHello.assign(d.begin() + m.GetBodyStart() - 4, d.begin() + m.GetBodyEnd());
  ++Hellos;
  RecordLayer().SendHandshakeMessage(m);
}

void HelloStubLayer::RequestRekey() {
  if (GetHandshaking()) return;
  // Raised before the hello leaves: a ServerHelloDone processed on another thread could otherwise
  // clear the flag first, and it would then stay set.
  SetHandshaking(true);
  ++Renegotiations;
  SendClientHello();
}

void HelloStubLayer::ProcessHandshakeMessage(THandshakeMessage& Message) {
  StubLayer::ProcessHandshakeMessage(Message);
  if (Message.GetMessageType() == htServerHelloDone) SetHandshaking(false);
}

StubChannel::StubChannel(TKqSSLProtocols Protocols, TKqSSLConnectionEnd Entity) {
  CryptoLibraryStart();
  PkiLibraryStart();
  Options.Protocols = Protocols;
  // Must be set before the record layer is built, because StubService reads the entity from the
  // options in its constructor.
  Options.Entity = Entity;
  RecordLayer = std::make_unique<TRecordLayer>(Options, &CreateHandshakeLayer<StubLayer>);
  Incoming = std::make_unique<TRecordMessage>();
  Received = std::make_unique<TReceiveBuffer>(16384);
}

StubChannel::~StubChannel() = default;

StubLayer& StubChannel::Layer() { return static_cast<StubLayer&>(RecordLayer->HandshakeLayer()); }

TKqSSLStatus StubChannel::Feed(TKqContentType Type, const TBytes& Payload) {
  // The length is two bytes, high one first: 300 bytes give 1 and 44. A payload must therefore
  // stay below 65536 bytes.
  TBytes record{TKqLayersHelper::ContentTypeToByte(Type), 3, 3, static_cast<uint8_t>(Payload.size() >> 8),
                static_cast<uint8_t>(Payload.size())};
  record.insert(record.end(), Payload.begin(), Payload.end());
  Incoming->EnsureFree(static_cast<int32_t>(record.size()));
  std::memcpy(Incoming->Data.data() + Incoming->WritePos, record.data(), record.size());
  Incoming->WritePos += static_cast<int32_t>(record.size());
  int32_t needed = 0;
  return RecordLayer->ProcessRecords(*Incoming, *Received, needed);
}

TBytes StubChannel::Drain() {
  TKqReadResult result;
  if (!RecordLayer->PipeReader().TryRead(result) || !result.Buffer) return TBytes();
  TBytes out = result.Buffer->ToArray();
  // Marks everything as consumed, so the next Drain returns only newer bytes; the copy is taken
  // beforehand.
  RecordLayer->PipeReader().AdvanceTo(result.Buffer->GetEnd());
  return out;
}

TBytes HandshakeMessageBytes(TKqHandshakeType Type, const TBytes& Body) {
  TBytes out;
  out.reserve(4 + Body.size());
  // The length is 24 bits here, so a 300-byte body gives 0, 1, 44.
  out.assign({TKqLayersHelper::HandshakeTypeToByte(Type), static_cast<uint8_t>(Body.size() >> 16),
              static_cast<uint8_t>(Body.size() >> 8), static_cast<uint8_t>(Body.size())});
  out.insert(out.end(), Body.begin(), Body.end());
  return out;
}

}  // namespace tavrin::tlsstub
