// Stand-ins that drive THandshakeLayer and THandshakeProtocolService
// until the client and server layers exist: a service that records what
// the base asks of it, a layer that records the messages it is handed, a
// layer over the real protocol services, a client layer that opens a real
// handshake with a ClientHello, and a channel that owns a record layer with
// such a layer and feeds it plaintext records. The record-layer headers stay out of this header (the
// certificate headers cannot sit beside them in one source).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/rtl_types.h"
#include "tls/tls_handshake_layer.h"

namespace tavrin {

class TReceiveBuffer;

namespace tlsstub {

class StubService : public THandshakeProtocolService {
 public:
  StubService(THandshakeLayer& Layer, TKqSSLProtocol Version);
  // Takes over Previous's transcript and master secret.
  StubService(THandshakeProtocolService* Previous, TKqSSLProtocol Version);

  // AES-128-GCM with zero keys, both halves whatever the direction.
  std::unique_ptr<TCipherSuite> CreateCipherSuite(const TCipherDefinition& Suite, TKqKeyDirection Direction) override;
  void DeriveMasterSecret(const TBytes& PreMaster, const TBytes& Seed, const std::string& Label) override;
  void UpdateClientTrafficSecret() override { ++ClientUpdates; }
  void UpdateServerTrafficSecret() override { ++ServerUpdates; }
  void WriteFinished(THandshakeMessage& Message) override;
  void VerifyFinished(THandshakeMessage&) override {}
  // SHA-256.
  std::unique_ptr<THashAlgorithm> CreateTranscriptHash() override;
  TKqSSLProtocol GetProtocol() const override { return Version; }

  TKqSSLProtocol Version;
  std::vector<TKqKeyDirection> Suites;
  TBytes SeenPreMaster, SeenSeed;
  std::string SeenLabel;
  int ClientUpdates = 0;
  int ServerUpdates = 0;
};

struct SeenMessage {
  TKqHandshakeType Type;
  // Header and body.
  TBytes Bytes;
};

class StubLayer : public THandshakeLayer {
 public:
  StubLayer(TRecordLayer& RecordLayer, TKqSecurityOptions& Options);

  void StartHandshake() override {}
  void Renegotiate() override { ++Renegotiations; }
  void ProcessHandshakeMessage(THandshakeMessage& Message) override;
  void AfterHandshakeMessage(TKqHandshakeType Type) override { After.push_back(Type); }

  StubService& Service() { return static_cast<StubService&>(*ProtocolService()); }

  std::vector<SeenMessage> Seen;
  std::vector<TKqHandshakeType> After;
  // KeyUpdate messages go to ProcessKeyUpdate.
  bool HandleKeyUpdate = false;
  // A ServerHello switches to this protocol when set.
  bool SwitchOnServerHello = false;
  TKqSSLProtocol ServerHelloProtocol = spTls13;
  int Renegotiations = 0;
};

// A layer that takes its protocol services from the factory of the TLS
// versions and handles no message itself: the real services under a layer
// the test drives.
class FactoryLayer : public THandshakeLayer {
 public:
  FactoryLayer(TRecordLayer& Records, TKqSecurityOptions& Options);
  void StartHandshake() override {}
  void Renegotiate() override {}
  void ProcessHandshakeMessage(THandshakeMessage&) override {}
  void AfterHandshakeMessage(TKqHandshakeType) override {}
};

// A client that opens a real handshake and goes no further: its ClientHello
// offers the options' highest protocol (at most TLS 1.2), the options'
// suites and their ClientHelloExtensions, and it counts the handshake done
// once ServerHelloDone arrives. No key is ever installed, so what follows
// travels as plaintext records. A rekey request starts the same exchange
// again (handshaking until the next ServerHelloDone). StartHandshake and
// RequestRekey may run on another thread than the messages' processing.
class HelloStubLayer : public StubLayer {
 public:
  HelloStubLayer(TRecordLayer& RecordLayer, TKqSecurityOptions& Options);

  void StartHandshake() override { SendClientHello(); }
  void RequestRekey() override;
  void ProcessHandshakeMessage(THandshakeMessage& Message) override;

  // The hello most recently sent (header and body).
  TBytes LastHello;
  int Hellos = 0;

 private:
  void SendClientHello();
};

// The ClientHello of HelloStubLayer, as a list of the suite codes offered.
TBytes SuiteCodes(const TKqSSLCipherAlgorithmArray& Suites);

class StubChannel {
 public:
  StubChannel(TKqSSLProtocols Protocols, TKqSSLConnectionEnd Entity);
  ~StubChannel();

  StubLayer& Layer();
  TRecordLayer& Records() { return *RecordLayer; }
  // One plaintext record of Type with Payload, through ProcessRecords.
  TKqSSLStatus Feed(TKqContentType Type, const TBytes& Payload);
  // Everything the layer wrote since the last call.
  TBytes Drain();

  TKqSecurityOptions Options;

 private:
  std::unique_ptr<TRecordLayer> RecordLayer;
  std::unique_ptr<TRecordMessage> Incoming;
  std::unique_ptr<TReceiveBuffer> Received;
};

// A handshake message of Type with Body, header included.
TBytes HandshakeMessageBytes(TKqHandshakeType Type, const TBytes& Body);

}  // namespace tlsstub
}  // namespace tavrin
