// Shared by the server handshake tests: our TLS server on a loopback port
// (a thread that accepts connections one after another, runs the handshake
// with options a test adjusts, echoes what it reads and records how each
// connection went), hand-built ClientHello records, and the alert a raw
// connection gets back.
// Invariants: the listener binds 127.0.0.1 only; the server thread never
// outlives its object; every connection's options and hello lists are its
// own, so nothing of one handshake leaks into the next.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tls/tls_server_handshake.h"
#include "tls_client_fixture.h"

namespace tavrin {
namespace servertest {

using tlspeer::KeyKind;

// How one connection to our server went.
struct ServerOutcome {
  bool Completed = false;
  // Set when the handshake failed: the error's code and text.
  bool Failed = false;
  TKqErrorCode Error = seSuccess;
  std::string Message;
  TKqSSLProtocol Protocol = spSsl3;
  TKqSSLCipherAlgorithm Suite = caNone;
  bool Abbreviated = false;
  bool PeerCertificate = false;
  // A TLS 1.3 HelloRetryRequest was sent.
  bool Retry = false;
  // Bytes echoed after the handshake.
  size_t Echoed = 0;
};

// The leaf of Kind with its key, then its intermediate: what a server sends.
inline void AddServerChain(KeyKind Kind, TKqCertificateList& Own) {
  Own.Add(tlspeer::LeafWithKey(Kind), false);
  auto intermediate = std::make_unique<TKqCertificate>();
  intermediate->ImportFromFile(tlspeer::Certificates(Kind).IntermediateCert);
  Own.Add(std::move(intermediate), false);
}

class LoopbackServer {
 public:
  using Configure = std::function<void(TKqSecurityOptions&)>;
  // Runs on the server thread once a handshake is done, before the echo.
  using AfterHandshake = std::function<void(TSecureController&)>;

  explicit LoopbackServer(Configure Setup, AfterHandshake After = nullptr)
      : Setup(std::move(Setup)), After(std::move(After)) {
    CryptoLibraryStart();
    PkiLibraryStart();
    TlsLibraryStart();
    Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(Listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(Listener, 16) != 0 ||
        ::getsockname(Listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    ListenPort = ntohs(a.sin_port);
    Thread = std::thread([this] { Run(); });
  }
  ~LoopbackServer() {
    Stopping = true;
    if (Thread.joinable()) Thread.join();
    if (Listener >= 0) ::close(Listener);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const noexcept { return ListenPort; }

  // Until Count connections ended (at most Limit); their outcomes.
  std::vector<ServerOutcome> WaitOutcomes(size_t Count, std::chrono::seconds Limit = std::chrono::seconds(120)) {
    std::unique_lock<std::mutex> lock(Guard);
    Changed.wait_for(lock, Limit, [&] { return Outcomes.size() >= Count; });
    EXPECT_GE(Outcomes.size(), Count) << "connections that ended";
    return Outcomes;
  }

  // The outcome of the one connection a test made; a failed one when none
  // ended in time.
  ServerOutcome WaitOne() {
    const std::vector<ServerOutcome> outcomes = WaitOutcomes(1);
    if (!outcomes.empty()) return outcomes[0];
    ServerOutcome none;
    none.Failed = true;
    none.Message = "no connection ended";
    return none;
  }

 private:
  void Run() {
    while (!Stopping) {
      pollfd p{Listener, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const int fd = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval tv{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ServerOutcome outcome = Serve(fd);
      ::close(fd);
      std::lock_guard<std::mutex> lock(Guard);
      Outcomes.push_back(outcome);
      Changed.notify_all();
    }
  }

  ServerOutcome Serve(int Fd) {
    ServerOutcome outcome;
    TKqSecurityOptions options;
    TTLSHelloExtensions clientHello, serverHello;
    options.Entity = ceServer;
    options.Protocols = TKqSSLProtocols{spTls1, spTls11, spTls12};
    TKqSSLCipherSuites defaults;
    TKqSSLCipherSuites::FillDefault(defaults);
    TKqSSLCipherSuites::ToArray(defaults, options.CipherAlgorithms);
    options.ClientHelloExtensions = &clientHello;
    options.ServerHelloExtensions = &serverHello;
    options.DisableInsertEmptyFragment = true;
    // DHE suites need a finite-field group, which the defaults leave out.
    options.NamedGroups.Include(kex_ffDHE2048);
    options.OnCertificateRequest = [](const TKqDistinguishedNameList*, TKqCertificateList& Own) {
      AddServerChain(KeyKind::Rsa, Own);
    };
    if (Setup) Setup(options);
    TSecureController c(options, ServerHandshakeLayerClass());
    c.OnSendDataToTarget = [Fd](const uint8_t* Buffer, int32_t Offset, int32_t Count) {
      int32_t done = 0;
      while (done < Count) {
        const ssize_t n = ::send(Fd, Buffer + Offset + done, static_cast<size_t>(Count - done), MSG_NOSIGNAL);
        if (n <= 0) throw EKqError(seConnectionClosed);
        done += static_cast<int32_t>(n);
      }
    };
    c.OnReceiveDataFromSource = [Fd](uint8_t* Buffer, int32_t Offset, int32_t Count) -> int32_t {
      const ssize_t n = ::recv(Fd, Buffer + Offset, static_cast<size_t>(Count), 0);
      return n > 0 ? static_cast<int32_t>(n) : 0;
    };
    try {
      c.Connect();
      outcome.Completed = true;
      THandshakeLayer& layer = c.RecordLayer().HandshakeLayer();
      outcome.Protocol = layer.GetProtocol();
      outcome.Suite = c.SessionInfo().CipherAlgorithm;
      outcome.Abbreviated = layer.Abbreviated;
      outcome.PeerCertificate = c.RemoteCertificate() != nullptr;
      if (auto* server = dynamic_cast<TServerHandshakeLayer*>(&layer)) outcome.Retry = server->GetRetrySent();
      if (After) After(c);
      uint8_t buffer[16384];
      for (;;) {
        const int32_t n = c.ReadData(buffer, 0, sizeof buffer);
        if (n <= 0) break;
        c.WriteData(buffer, 0, n);
        outcome.Echoed += static_cast<size_t>(n);
      }
    } catch (const EKqError& e) {
      if (!outcome.Completed) {
        outcome.Failed = true;
        outcome.Error = e.ErrorCode;
        outcome.Message = e.what();
      }
    } catch (const std::exception& e) {
      if (!outcome.Completed) {
        outcome.Failed = true;
        outcome.Message = e.what();
      }
    }
    return outcome;
  }

  Configure Setup;
  AfterHandshake After;
  int Listener = -1;
  int ListenPort = 0;
  std::atomic<bool> Stopping{false};
  std::thread Thread;
  std::mutex Guard;
  std::condition_variable Changed;
  std::vector<ServerOutcome> Outcomes;
};

// A root, a client certificate for clientAuth and one for serverAuth only,
// both under it.
struct ClientCertificates {
  std::string Root, ClientCert, ServerOnlyCert, Key;
};

inline const ClientCertificates& MakeClientCertificates() {
  static const ClientCertificates made = [] {
    ClientCertificates c;
    const std::string d = tlspeer::ScratchPath() + "/mtls";
    c.Root = d + "/root.crt";
    c.ClientCert = d + "/client.crt";
    c.ServerOnlyCert = d + "/serveronly.crt";
    c.Key = d + "/leaf.key";
    tlstest::RunOracle(
        "set -e; mkdir -p '" + d + "'; cd '" + d +
        "'; openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.crt -days 30 "
        "-subj '/CN=tavrin mtls root' -addext basicConstraints=critical,CA:true 2>/dev/null; "
        "openssl req -new -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj '/CN=mtls client' 2>/dev/null; "
        "printf 'basicConstraints=CA:false\\nextendedKeyUsage=clientAuth\\n' > client.ext; "
        "printf 'basicConstraints=CA:false\\nextendedKeyUsage=serverAuth\\n' > server.ext; "
        "openssl x509 -req -in leaf.csr -CA root.crt -CAkey root.key -CAcreateserial -days 30 -extfile client.ext "
        "-out client.crt 2>/dev/null; "
        "openssl x509 -req -in leaf.csr -CA root.crt -CAkey root.key -CAcreateserial -days 30 -extfile server.ext "
        "-out serveronly.crt 2>/dev/null");
    return c;
  }();
  return made;
}

inline const std::string& PeerScript() {
  const char* source = std::getenv("TAVRIN_SOURCE_DIR");
  static const std::string path = std::string(source ? source : ".") + "/tests/tls/tls_server_peer.py";
  return path;
}

// s_client against Port with Args: one line out, its echo awaited, then
// stdin closed; the whole output once s_client ended.
// Without Echo the server is expected to refuse: s_client ends by itself.
inline std::string RunSClient(int Port, const std::vector<std::string>& Args, const std::string& Name, bool Echo = true) {
  const std::string line = "server echo line";
  std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(Port)};
  argv.insert(argv.end(), Args.begin(), Args.end());
  tlspeer::PeerProcess client(argv, tlspeer::ScratchPath() + "/sclient_" + Name + ".log");
  client.WriteInput(line + "\n");
  if (Echo) {
    EXPECT_TRUE(clienttest::WaitForOutput(client, line)) << client.Log();
    client.CloseInput();
  }
  client.WaitExit();
  return client.Log();
}

// Our client against a LoopbackServer.
class ServerHandshake : public clienttest::ClientHandshake {
 protected:
  // Our client connected to Port, the server trusted as it is.
  std::unique_ptr<TSecureController> ConnectOurClient(clienttest::RawSocket& Socket) {
    Options.TrustServerCertificate = true;
    EXPECT_TRUE(Socket.Open());
    auto c = Make(Socket);
    c->Connect();
    return c;
  }
  void ExpectEcho(TSecureController& C, const std::string& Line) {
    clienttest::Send(C, Line);
    EXPECT_EQ(clienttest::ReadExactly(C, Line.size()), Line);
  }
};

// One extension as it goes into a hello: type, length, body.
inline TBytes Extension(uint16_t Type, const TBytes& Body = {}) {
  TBytes out;
  out.reserve(4 + Body.size());
  out.assign({static_cast<uint8_t>(Type >> 8), static_cast<uint8_t>(Type), static_cast<uint8_t>(Body.size() >> 8),
              static_cast<uint8_t>(Body.size())});
  out.insert(out.end(), Body.begin(), Body.end());
  return out;
}

inline TBytes Concat(std::initializer_list<TBytes> Parts) {
  TBytes out;
  for (const TBytes& part : Parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The suite codes of Suites, two bytes each.
inline TBytes Codes(std::initializer_list<uint16_t> Suites) {
  TBytes out;
  for (uint16_t code : Suites) {
    out.push_back(static_cast<uint8_t>(code >> 8));
    out.push_back(static_cast<uint8_t>(code));
  }
  return out;
}

// signature_algorithms, supported_groups (x25519, P-256, ffdhe2048) and
// ec_point_formats, as every current client sends them.
inline TBytes CommonExtensions() {
  return Concat({Extension(13, tlstest::Bytes({0, 4, 0x04, 0x01, 0x04, 0x03})),
                 Extension(10, tlstest::Bytes({0, 6, 0x00, 0x1D, 0x00, 0x17, 0x01, 0x00})),
                 Extension(11, tlstest::Bytes({1, 0}))});
}

// A ClientHello record: Version, a fixed random, SessionId, the suite
// codes, the compression methods and the raw extension block (left out
// when empty).
inline TBytes ClientHelloRecord(uint16_t Version, const TBytes& Suites, const TBytes& Methods,
                                const TBytes& Extensions, const TBytes& SessionId = {}) {
  THandshakeMessage m;
  m.Init(htClientHello);
  m.WriteInt16(Version);
  m.WriteBytes(tlstest::Pattern(32, 7));
  m.WriteBuf8(SessionId);
  m.WriteBuf16(Suites);
  m.WriteBuf8(Methods);
  if (!Extensions.empty()) m.WriteBuf16(Extensions);
  m.WriteHeader();
  return tlspeer::HandshakeRecord(m);
}

// Sends Record and reads the server's records until an alert: its two
// bytes, or nothing after a close without one.
inline TBytes AlertFor(int Port, const TBytes& Record) {
  tlspeer::RecordConnection connection(Port);
  EXPECT_TRUE(connection.Connected());
  EXPECT_TRUE(connection.Send(Record));
  tlspeer::TlsRecord record;
  while (connection.Read(record))
    if (record.ContentType == 21) return record.Fragment;
  return {};
}

// The ServerHello's random and session id.
inline TBytes ServerRandom(const TBytes& ServerHello) {
  return ServerHello.size() >= 38 ? TBytes(ServerHello.begin() + 6, ServerHello.begin() + 38) : TBytes();
}
inline TBytes ServerSessionId(const TBytes& ServerHello) {
  if (ServerHello.size() < 39) return {};
  const size_t length = ServerHello[38];
  return TBytes(ServerHello.begin() + 39, ServerHello.begin() + 39 + static_cast<long>(length));
}

}  // namespace servertest
}  // namespace tavrin
