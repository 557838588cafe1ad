// Shared by the client handshake tests: a TSecureController over a raw
// loopback socket, the options and hello lists a database connection sets,
// and the echo helpers used against openssl s_server -rev.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto_library.h"
#include "pki/pki_library.h"
#include "pki/x509/kq_certificate.h"
#include "tls/secure_controller.h"
#include "tls/tls_client_handshake.h"
#include "tls/tls_hello_extensions.h"
#include "tls/tls_negotiated_extensions.h"
#include "tls/tls_record_layer.h"
#include "tls/tls_session.h"
#include "tls_peer.h"
#include "tls_test_util.h"

namespace tavrin {
namespace clienttest {

using tlspeer::KeyKind;

// Exactly Count bytes from Fd; false when it closed or failed first.
inline bool RecvExact(int Fd, uint8_t* Data, size_t Count) {
  for (size_t done = 0; done < Count;) {
    const ssize_t n = ::recv(Fd, Data + done, Count - done, 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Records over a loopback socket: raw, or with Prelogin as the database
// connection carries its handshake, each send call leaving as one TDS
// PRELOGIN packet and reads handing out the current packet's bytes (the
// next packet read when it is used up).
class RawSocket {
 public:
  explicit RawSocket(int Port) : Fd(tlspeer::ConnectLoopback(Port)) {}
  ~RawSocket() { Close(); }
  bool Open() const { return Fd >= 0; }
  int Handle() const { return Fd; }
  void Close() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
  }
  void Attach(TSecureController& C) {
    C.OnSendDataToTarget = [this](const uint8_t* Buffer, int32_t Offset, int32_t Count) {
      ++Sends;
      if (Prelogin) {
        const int32_t length = Count + 8;
        const uint8_t header[8] = {0x12, 1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 0,
                                   static_cast<uint8_t>(++PacketsSent), 0};
        SendAll(header, 8);
      }
      SendAll(Buffer + Offset, Count);
    };
    C.OnReceiveDataFromSource = [this](uint8_t* Buffer, int32_t Offset, int32_t Count) -> int32_t {
      Asked.push_back(Count);
      if (!Prelogin) {
        const ssize_t n = ::recv(Fd, Buffer + Offset, static_cast<size_t>(Count), 0);
        return n > 0 ? static_cast<int32_t>(n) : 0;
      }
      if (PacketPos == Packet.size() && !NextPacket()) return 0;
      const int32_t n = std::min<int32_t>(Count, static_cast<int32_t>(Packet.size() - PacketPos));
      std::memcpy(Buffer + Offset, Packet.data() + PacketPos, static_cast<size_t>(n));
      PacketPos += static_cast<size_t>(n);
      return n;
    };
  }
  // Until bytes wait to be read (at most 30 seconds).
  bool WaitReadable() {
    pollfd p{Fd, POLLIN, 0};
    return ::poll(&p, 1, 30000) == 1;
  }
  // Exactly Count bytes straight from the socket; empty when it closed
  // first.
  TBytes RecvRaw(size_t Count) {
    TBytes out(Count);
    return RecvExact(Fd, out.data(), Count) ? out : TBytes();
  }
  // Bytes of the current packet not handed out yet.
  size_t PacketLeft() const { return Packet.size() - PacketPos; }

  int Sends = 0;
  bool Prelogin = false;
  int PacketsSent = 0;
  int PacketsRead = 0;
  // The count of each read the controller asked for.
  std::vector<int32_t> Asked;

 private:
  void SendAll(const uint8_t* Data, int32_t Count) {
    for (int32_t done = 0; done < Count;) {
      const ssize_t n = ::send(Fd, Data + done, static_cast<size_t>(Count - done), MSG_NOSIGNAL);
      if (n <= 0) throw EKqError(seConnectionClosed);
      done += static_cast<int32_t>(n);
    }
  }
  bool NextPacket() {
    uint8_t header[8];
    if (!RecvExact(Fd, header, 8)) return false;
    EXPECT_EQ(header[0], 0x12);
    if (header[0] != 0x12) return false;
    const size_t length = (size_t{header[2]} << 8) | header[3];
    if (length < 8) return false;
    Packet.assign(length - 8, 0);
    PacketPos = 0;
    ++PacketsRead;
    return RecvExact(Fd, Packet.data(), Packet.size());
  }

  int Fd;
  TBytes Packet;
  size_t PacketPos = 0;
};

// Options and extension lists as the database connection sets them.
class ClientHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    CryptoLibraryStart();
    PkiLibraryStart();
    TlsLibraryStart();
    Options.Protocols = TKqSSLProtocols{spTls1, spTls11, spTls12};
    Options.DisableInsertEmptyFragment = true;
    Hello.Add(TTLSSignatureAlgorithmsExtension::CreateDefault());
    Hello.Add(std::make_unique<TTLSRenegotiationIndicationExtension>());
    Hello.Add(std::make_unique<TTLSExtendedMasterSecretExtension>());
    Options.ClientHelloExtensions = &Hello;
    Options.ServerHelloExtensions = &ServerHello;
  }

  // Trusts the root of Kind's certificates and names the leaf's host.
  void TrustRoot(KeyKind Kind) {
    Root = std::make_unique<TKqCertificate>();
    Root->ImportFromFile(tlspeer::Certificates(Kind).RootCert);
    Options.CACertificate = Root.get();
    Options.ServerHostName = "localhost";
  }

  std::unique_ptr<TSecureController> Make(RawSocket& Socket) {
    auto c = std::make_unique<TSecureController>(Options, &CreateHandshakeLayer<TClientHandshakeLayer>);
    Socket.Attach(*c);
    return c;
  }

  // Connected over Socket with one ECDHE suite, the server trusted as it is.
  std::unique_ptr<TSecureController> Connected(RawSocket& Socket) {
    Options.TrustServerCertificate = true;
    Options.CipherAlgorithms = {caECDHE_RSA_AES_128_GCM_SHA256};
    EXPECT_TRUE(Socket.Open());
    auto c = Make(Socket);
    c->Connect();
    return c;
  }

  // The library's default suites, as a connection without a suite setting
  // offers them.
  void OfferDefaultSuites() {
    TKqSSLCipherSuites defaults;
    TKqSSLCipherSuites::FillDefault(defaults);
    TKqSSLCipherSuites::ToArray(defaults, Options.CipherAlgorithms);
  }

  static TClientHandshakeLayer& Layer(TSecureController& C) {
    return static_cast<TClientHandshakeLayer&>(C.RecordLayer().HandshakeLayer());
  }

  TKqSecurityOptions Options;
  TTLSHelloExtensions Hello;
  TTLSHelloExtensions ServerHello;
  std::unique_ptr<TKqCertificate> Root;
};

// Reads exactly Count bytes of application data.
inline std::string ReadExactly(TSecureController& C, size_t Count) {
  std::string out;
  uint8_t buffer[16384];
  while (out.size() < Count) {
    const int32_t n = C.ReadData(buffer, 0, static_cast<int32_t>(std::min(sizeof buffer, Count - out.size())));
    if (n <= 0) break;
    out.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
  }
  return out;
}

// Sends Text as application data.
inline void Send(TSecureController& C, const std::string& Text) {
  C.WriteData(reinterpret_cast<const uint8_t*>(Text.data()), 0, static_cast<int32_t>(Text.size()));
}

// Until the peer's output holds Text (at most 30 seconds); whether it did.
inline bool WaitForOutput(tlspeer::PeerProcess& Peer, const std::string& Text) {
  for (int i = 0; i < 3000 && Peer.Log().find(Text) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return Peer.Log().find(Text) != std::string::npos;
}

// 1 MB in 1024 lines through s_server -rev, each line checked reversed.
inline void EchoMegabyte(TSecureController& C) {
  std::string line(1023, 'x');
  for (int i = 0; i < 1024; ++i) {
    for (size_t j = 0; j < line.size(); ++j) line[j] = static_cast<char>('a' + (i * 7 + j * 13) % 26);
    const std::string sent = line + "\n";
    Send(C, sent);
    const std::string back = ReadExactly(C, sent.size());
    ASSERT_EQ(back, std::string(line.rbegin(), line.rend()) + "\n") << "line " << i;
  }
}

// The s_server -www status page for one connection.
inline std::string StatusPage(TSecureController& C) {
  const std::string get = "GET / HTTP/1.0\r\n\r\n";
  Send(C, get);
  std::string page;
  uint8_t buffer[4096];
  try {
    for (;;) {
      const int32_t n = C.ReadData(buffer, 0, sizeof buffer);
      if (n <= 0) break;
      page.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    }
  } catch (const EKqError&) {
    // The server closes after the page.
  }
  return page;
}

// A file with the intermediate and the root of Kind: what a server needs to
// verify a leaf sent alone.
inline std::string ClientCaFile(KeyKind Kind) {
  const tlspeer::CertificateSet& certs = tlspeer::Certificates(Kind);
  const std::string path = tlspeer::ScratchPath() + "/client_ca_" + tlspeer::KeyKindName(Kind) + ".pem";
  tlstest::RunOracle("cat '" + certs.IntermediateCert + "' '" + certs.RootCert + "' > '" + path + "'");
  return path;
}

}  // namespace clienttest
}  // namespace tavrin
