// Fuzz target: the TLS client against what a server sends: ServerHello
// (and HelloRetryRequest), certificates, key exchange, certificate
// requests, Finished, tickets, alerts, then application data records, at
// TLS 1.0 to 1.3 with the suites and extensions the database connection
// offers. The client's randomness and clock are fixed (fuzz_replay.h), so a
// handshake recorded from a real server replays to its end and mutations
// reach the encrypted records behind it.
//
// Input: byte 0 is the options (bits 0-1 the protocols, see ProtocolsOf;
// bit 2 offers session tickets; bits 3-7 seed the read sizes); the rest is
// the server's bytes.
// Recording a seed: TAVRIN_FUZZ_RECORD=PORT:FILE fuzz_tls_client [OPTIONS]
// connects to a server on 127.0.0.1:PORT (OPTIONS as a decimal byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_tls_common.h"
#include "tls/tls_client_handshake.h"

TAVRIN_FUZZ_FIXED_CLOCK()

namespace tavrin::fuzz {
namespace {

constexpr const char* kName = "tls_client";

void PlayClient(uint8_t Options, TWire& Wire) {
  TTlsSetup setup(Options);
  setup.Options.TrustServerCertificate = true;
  setup.Options.ServerHostName = "localhost";
  TSecureController c(setup.Options, &CreateHandshakeLayer<TClientHandshakeLayer>);
  RunController(kName, c, Wire, true);
}

}  // namespace
}  // namespace tavrin::fuzz

extern "C" int LLVMFuzzerInitialize(int* Argc, char*** Argv) {
  using namespace tavrin::fuzz;
  StartTls();
  const uint8_t options = *Argc > 1 ? static_cast<uint8_t>(std::atoi((*Argv)[*Argc - 1])) : 0;
  RecordIfAsked(false, options, [&](TWire& Wire) { PlayClient(options, Wire); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tavrin::fuzz;
  TInput in(Data, Size);
  const uint8_t options = in.Byte();
  TInputWire wire(in.Rest(), in.Left(), options >> 3);
  TWire w = wire.Wire();
  BeginDeterministic();
  PlayClient(options, w);
  EndDeterministic();
  return 0;
}
