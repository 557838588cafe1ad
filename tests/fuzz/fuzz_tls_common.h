// The TLS targets' shared setup: the libraries started, the options the
// database connection sets (hello lists, suites, protocols by an options
// byte), and one controller run over a wire: the handshake, one request of
// application data, then everything the peer sends until it closes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/rtl_exception.h"
#include "crypto/crypto_library.h"
#include "fuzz_replay.h"
#include "pki/pki_library.h"
#include "tls/secure_controller.h"
#include "tls/tls_hello_extensions.h"
#include "tls/tls_negotiated_extensions.h"
#include "tls/tls_settings.h"

namespace tavrin::fuzz {

inline void StartTls() {
  CryptoLibraryStart();
  PkiLibraryStart();
  TlsLibraryStart();
}

// Protocols by the options byte's low two bits: all of 1.0 to 1.3, 1.2
// alone, 1.3 alone, 1.0 to 1.2.
inline TKqSSLProtocols ProtocolsOf(uint8_t Options) {
  switch (Options & 3) {
    case 1:
      return TKqSSLProtocols{spTls12};
    case 2:
      return TKqSSLProtocols{spTls13};
    case 3:
      return TKqSSLProtocols{spTls1, spTls11, spTls12};
    default:
      return TKqSSLProtocols{spTls1, spTls11, spTls12, spTls13};
  }
}

// Options and hello lists that live for one run.
struct TTlsSetup {
  TKqSecurityOptions Options;
  TTLSHelloExtensions Hello;
  TTLSHelloExtensions ServerHello;

  explicit TTlsSetup(uint8_t Bits) {
    Options.Protocols = ProtocolsOf(Bits);
    Options.DisableInsertEmptyFragment = true;
    TKqSSLCipherSuites defaults;
    TKqSSLCipherSuites::FillDefault(defaults);
    TKqSSLCipherSuites::ToArray(defaults, Options.CipherAlgorithms);
    Options.NamedGroups.Include(kex_ffDHE2048);
    Hello.Add(TTLSSignatureAlgorithmsExtension::CreateDefault());
    Hello.Add(std::make_unique<TTLSRenegotiationIndicationExtension>());
    Hello.Add(std::make_unique<TTLSExtendedMasterSecretExtension>());
    if ((Bits & 4) != 0) Hello.Add(std::make_unique<TTLSSessionTicketExtension>());
    Options.ClientHelloExtensions = &Hello;
    Options.ServerHelloExtensions = &ServerHello;
  }
};

// The controller on Wire: Connect, then (a client) one request, then the
// peer's data until it closes, echoed by a server. Refusals are noted.
inline void RunController(const char* Target, TSecureController& C, TWire& Wire, bool Client) {
  C.OnSendDataToTarget = [&Wire](const uint8_t* Buffer, int32_t Offset, int32_t Count) {
    Wire.Send(Buffer + Offset, Count);
  };
  C.OnReceiveDataFromSource = [&Wire](uint8_t* Buffer, int32_t Offset, int32_t Count) -> int32_t {
    return Wire.Receive(Buffer + Offset, Count);
  };
  try {
    C.Connect();
    if (Client) {
      static const char kRequest[] = "GET / HTTP/1.0\r\n\r\n";
      C.WriteData(reinterpret_cast<const uint8_t*>(kRequest), 0, static_cast<int32_t>(sizeof kRequest - 1));
    }
    uint8_t buffer[16384];
    for (;;) {
      const int32_t n = C.ReadData(buffer, 0, static_cast<int32_t>(sizeof buffer));
      if (n <= 0) break;
      if (!Client) C.WriteData(buffer, 0, n);
    }
    NoteRefusal(Target, "closed after the handshake");
  } catch (const Exception& e) {
    NoteRefusal(Target, e.Message());
  }
}

}  // namespace tavrin::fuzz
