// openssl s_server -rev (each line comes back reversed; its log names the
// protocol, the client's cipher list and the client certificate) for one
// connection, over the TLS tests' RSA certificates, and a line round trip
// through a Vio.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/crypto_library.h"
#include "pki/pki_library.h"
#include "ssh/ssl_io_registration.h"
#include "tls/tls_peer.h"
#include "vio/cr_vio.h"

namespace tavrin::ssltest {

// The libraries the handler needs, and the handler plugged in as "ssl".
inline void StartLibrariesWithSslHandler() {
  CryptoLibraryStart();
  PkiLibraryStart();
  RegisterSSLIOHandler();
}

inline const tlspeer::CertificateSet& Rsa() { return tlspeer::Certificates(tlspeer::KeyKind::Rsa); }

// s_server -rev for one connection, serving Certificate, Key and the
// intermediate Chain (-cert alone would send the first certificate of a
// file), with Args.
class TRevServer {
 public:
  TRevServer(const std::vector<std::string>& Args, const std::string& Certificate = Rsa().LeafCert,
             const std::string& Key = Rsa().LeafKey, const std::string& Chain = Rsa().IntermediateCert)
      : port_(tlspeer::FreePort()) {
    std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                  "-cert", Certificate, "-key", Key, "-rev", "-naccept", "1"};
    if (!Chain.empty()) argv.insert(argv.end(), {"-cert_chain", Chain});
    argv.insert(argv.end(), Args.begin(), Args.end());
    static int serial = 0;
    peer_ = std::make_unique<tlspeer::PeerProcess>(
        argv, tlspeer::ScratchPath() + "/rev-" + std::to_string(++serial) + ".log");
    EXPECT_TRUE(peer_->WaitListening(port_)) << peer_->Log();
  }
  int Port() const { return port_; }
  std::string Log() const { return peer_->Log(); }
  // The value of the log line that starts with Key.
  std::string LogLine(const std::string& Key) const {
    std::istringstream lines(Log());
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(Key, 0) == 0) return line.substr(Key.size());
    return std::string();
  }

 private:
  int port_;
  std::unique_ptr<tlspeer::PeerProcess> peer_;
};

// Sends a line and reads the server's answer up to its line break.
inline std::string RoundTrip(TCRVio& Vio, const std::string& Line) {
  const std::string sent = Line + "\n";
  Vio.Write(reinterpret_cast<const uint8_t*>(sent.data()), 0, static_cast<int32_t>(sent.size()));
  std::string got;
  uint8_t buffer[256];
  while (got.find('\n') == std::string::npos) {
    if (!Vio.WaitForData(20000)) break;
    const int32_t n = Vio.ReadNoWait(buffer, 0, sizeof buffer);
    if (n <= 0) break;
    got.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
  }
  return got;
}

}  // namespace tavrin::ssltest
