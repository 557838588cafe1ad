// Fuzz target: the TLS server against what a client sends: the ClientHello
// (every extension, resumption and PSK offers, TLS 1.0 to 1.3, a second
// hello after a HelloRetryRequest), then the client's flight (key
// exchange, certificate and its verify when one is asked for,
// ChangeCipherSpec, Finished) and its application data, echoed. The server's
// randomness and clock are fixed (fuzz_replay.h) and its certificates are
// the test pairs in data/, so a client flight recorded from a real client
// replays to its end.
//
// Input: byte 0 is the options (bits 0-1 the protocols, see ProtocolsOf;
// bit 2 session tickets; bit 3 the EC certificate instead of the RSA one;
// bit 4 asks for a client certificate; bits 5-7 seed the read sizes); the
// rest is the client's bytes.
// Recording a seed: TAVRIN_FUZZ_RECORD=PORT:FILE fuzz_tls_server [OPTIONS]
// listens on 127.0.0.1:PORT for one client (OPTIONS as a decimal byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_tls_common.h"
#include "pki/keys/kq_key.h"
#include "pki/x509/kq_certificate.h"
#include "pki/x509/kq_certificate_chain.h"
#include "tls/tls_server_handshake.h"

TAVRIN_FUZZ_FIXED_CLOCK()

namespace tavrin::fuzz {
namespace {

constexpr const char* kName = "tls_server";

// The leaf of the pair Name in data/ with its private key.
std::unique_ptr<TKqCertificate> Leaf(const std::string& Name) {
  const std::string base = std::string(TAVRIN_FUZZ_DATA_DIR) + "/" + Name;
  auto certificate = std::make_unique<TKqCertificate>();
  certificate->ImportFromFile(base + ".crt");
  TKqKey key;
  key.ImportFromFile(base + ".key", "");
  certificate->GetKey()->Assign(&key);
  return certificate;
}

void PlayServer(uint8_t Options, TWire& Wire) {
  TTlsSetup setup(Options);
  setup.Options.Entity = ceServer;
  setup.Options.SessionTicketCount = (Options & 4) != 0 ? 1 : 0;
  setup.Options.RequestClientCertificate = (Options & 16) != 0;
  setup.Options.TrustServerCertificate = true;
  const std::string pair = (Options & 8) != 0 ? "tls_server_ec" : "tls_server_rsa";
  setup.Options.OnCertificateRequest = [&pair](const TKqDistinguishedNameList*, TKqCertificateList& Own) {
    Own.Add(Leaf(pair), false);
  };
  TSecureController c(setup.Options, ServerHandshakeLayerClass());
  RunController(kName, c, Wire, false);
}

}  // namespace
}  // namespace tavrin::fuzz

extern "C" int LLVMFuzzerInitialize(int* Argc, char*** Argv) {
  using namespace tavrin::fuzz;
  StartTls();
  const uint8_t options = *Argc > 1 ? static_cast<uint8_t>(std::atoi((*Argv)[*Argc - 1])) : 0;
  RecordIfAsked(true, options, [&](TWire& Wire) { PlayServer(options, Wire); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tavrin::fuzz;
  TInput in(Data, Size);
  const uint8_t options = in.Byte();
  TInputWire wire(in.Rest(), in.Left(), options >> 5);
  TWire w = wire.Wire();
  BeginDeterministic();
  PlayServer(options, w);
  EndDeterministic();
  return 0;
}
