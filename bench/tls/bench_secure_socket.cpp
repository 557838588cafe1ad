// Handshakes per second and bulk throughput of the secure socket over
// loopback TCP, against OpenSSL's own client and server on the same suites.
// Our client runs against an OpenSSL server, beside OpenSSL's client on the
// same server; our server runs against OpenSSL's client, beside OpenSSL's
// server. Each server holds its certificate and key parsed. Neither side verifies the peer's certificate (the same
// work on both sides). A handshake round is: connect, handshake, one byte
// each way (TLS 1.3 tickets arrive before it), close. A bulk round is 4 MiB
// in 16 KiB writes and a one-byte acknowledgement.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../crypto/bench_compare.h"
#include "crypto/crypto_library.h"
#include "pki/pki_library.h"
#include "pki/keys/kq_key.h"
#include "pki/x509/kq_certificate.h"
#include "tls/secure_socket.h"
#include "tls/tls_hello_extensions.h"
#include "tls/tls_negotiated_extensions.h"
#include "tls/tls_record_layer.h"
#include "tls/tls_session.h"
#include "vio/vio_tcp.h"

using namespace tavrin;

namespace {

constexpr size_t kBulk = 4u << 20;
constexpr size_t kWrite = 16384;

struct Files {
  std::string Cert, Key;
};

Files MakeCertificate() {
  char dir[] = "/tmp/bench-tls-XXXXXX";
  if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
  Files f{std::string(dir) + "/cert.pem", std::string(dir) + "/key.pem"};
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + f.Key + " -out " + f.Cert +
                          " -days 2 -subj /CN=localhost 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req");
  return f;
}

int Listen(int& Port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    throw std::runtime_error("listen");
  Port = ntohs(a.sin_port);
  return fd;
}

int ConnectTo(int Port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(Port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The server side of a round, over read and write calls of either engine:
// 'h' is answered with 'h'; after 'b' every 4 MiB gets a 'k'.
void ServeRounds(const std::function<int(uint8_t*, int)>& Read, const std::function<void(const uint8_t*, int)>& Write) {
  uint8_t mode = 0;
  if (Read(&mode, 1) != 1) return;
  std::vector<uint8_t> buffer(kWrite * 2);
  if (mode == 'h') {
    Write(&mode, 1);
    while (Read(buffer.data(), static_cast<int>(buffer.size())) > 0) {
    }
    return;
  }
  size_t total = 0;
  for (;;) {
    const int n = Read(buffer.data(), static_cast<int>(buffer.size()));
    if (n <= 0) return;
    total += static_cast<size_t>(n);
    while (total >= kBulk) {
      total -= kBulk;
      const uint8_t ack = 'k';
      Write(&ack, 1);
    }
  }
}

// ---------------------------------------------------------------------------
// OpenSSL

struct Suite {
  const char* Name;
  int Version;                     // TLS1_2_VERSION or TLS1_3_VERSION
  const char* OpenSslName;         // cipher list (1.2) or ciphersuites (1.3)
  TKqSSLCipherAlgorithm Ours;
};

SSL_CTX* OpenSslContext(bool Server, const Suite& S, const Files* F) {
  SSL_CTX* ctx = SSL_CTX_new(Server ? TLS_server_method() : TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, S.Version);
  SSL_CTX_set_max_proto_version(ctx, S.Version);
  if (S.Version == TLS1_3_VERSION) {
    SSL_CTX_set_ciphersuites(ctx, S.OpenSslName);
  } else {
    SSL_CTX_set_cipher_list(ctx, S.OpenSslName);
  }
  SSL_CTX_set1_groups_list(ctx, "X25519:P-256");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (!Server) SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
  if (F && (SSL_CTX_use_certificate_file(ctx, F->Cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, F->Key.c_str(), SSL_FILETYPE_PEM) != 1))
    throw std::runtime_error("certificate");
  return ctx;
}

// An accept loop on its own thread, a thread for each connection.
class Server {
 public:
  using Serve = std::function<void(int Fd)>;
  explicit Server(Serve S) : Handler(std::move(S)) {
    Listener = Listen(ListenPort);
    Thread = std::thread([this] {
      while (!Stopping) {
        pollfd p{Listener, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        const int fd = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A bulk connection stays open while the next one is served.
        // Ended threads are joined as new ones come: thousands of
        // handshakes would otherwise exhaust the threads a process may hold.
        for (auto it = Connections.begin(); it != Connections.end();) {
          if (it->Done->load()) {
            it->Thread.join();
            it = Connections.erase(it);
          } else {
            ++it;
          }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        Connections.push_back({done, std::thread([this, fd, done] {
          Enter();
          try {
            Handler(fd);
          } catch (const Exception& e) {
            std::fprintf(stderr, "server: %s\n", e.what());
          } catch (const std::exception& e) {
            std::fprintf(stderr, "server: %s\n", e.what());
          }
          ::close(fd);
          Leave();
          done->store(true);
        })});
      }
    });
  }
  ~Server() {
    Stopping = true;
    Thread.join();
    for (Connection& c : Connections) c.Thread.join();
    ::close(Listener);
  }
  int Port() const { return ListenPort; }

  // The CPU time the connection threads have spent so far: those that
  // ended, and the running ones read through their CPU clocks.
  double CpuSeconds() {
    std::lock_guard<std::mutex> guard(CpuLock);
    double total = EndedSeconds;
    for (const auto& [id, clock] : Running) {
      timespec ts{};
      if (clock_gettime(clock, &ts) == 0)
        total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    return total;
  }

 private:
  void Enter() {
    clockid_t clock;
    if (pthread_getcpuclockid(pthread_self(), &clock) != 0) return;
    std::lock_guard<std::mutex> guard(CpuLock);
    Running[std::this_thread::get_id()] = clock;
  }
  void Leave() {
    std::lock_guard<std::mutex> guard(CpuLock);
    if (Running.erase(std::this_thread::get_id()) != 0) EndedSeconds += bench::ThreadSeconds();
  }

  std::mutex CpuLock;
  std::map<std::thread::id, clockid_t> Running;
  double EndedSeconds = 0;
  Serve Handler;
  int Listener = -1;
  int ListenPort = 0;
  std::atomic<bool> Stopping{false};
  std::thread Thread;
  struct Connection {
    std::shared_ptr<std::atomic<bool>> Done;
    std::thread Thread;
  };
  std::list<Connection> Connections;  // only the accept thread changes it
};

Server::Serve OpenSslServe(SSL_CTX* Ctx) {
  return [Ctx](int Fd) {
    SSL* s = SSL_new(Ctx);
    SSL_set_fd(s, Fd);
    if (SSL_accept(s) == 1)
      ServeRounds([s](uint8_t* B, int N) { return SSL_read(s, B, N); },
                  [s](const uint8_t* B, int N) { SSL_write(s, B, N); });
    SSL_shutdown(s);
    SSL_free(s);
  };
}

class OpenSslClient {
 public:
  OpenSslClient(const Suite& S) : Ctx(OpenSslContext(false, S, nullptr)) {
    // The newest session a server hands over (for TLS 1.3 a ticket after
    // the handshake, which may serve once) is kept for the next resumption.
    SSL_CTX_set_app_data(Ctx, this);
    SSL_CTX_sess_set_new_cb(Ctx, [](SSL* Ssl, SSL_SESSION* New) {
      auto* self = static_cast<OpenSslClient*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(Ssl)));
      if (self->Session) SSL_SESSION_free(self->Session);
      self->Session = New;
      return 1;
    });
  }
  ~OpenSslClient() {
    if (Session) SSL_SESSION_free(Session);
    SSL_CTX_free(Ctx);
  }
  void Handshake(int Port, bool Resume) {
    // Closed on every way out: a socket left open on a failed round would
    // hold the server's connection thread, and the run, forever.
    const int fd = ConnectTo(Port);
    const std::unique_ptr<SSL, void (*)(SSL*)> owned(SSL_new(Ctx), SSL_free);
    struct CloseFd {
      int Fd;
      ~CloseFd() { ::close(Fd); }
    } closeFd{fd};
    SSL* s = owned.get();
    SSL_set_fd(s, fd);
    if (Resume && Session) SSL_set_session(s, Session);
    if (SSL_connect(s) != 1) throw std::runtime_error("SSL_connect");
    uint8_t b = 'h';
    SSL_write(s, &b, 1);
    if (SSL_read(s, &b, 1) != 1) throw std::runtime_error("SSL_read");
    if (Resume && !SSL_session_reused(s)) throw std::runtime_error("OpenSSL did not resume");
    // A TLS 1.2 server may renew the ticket in a resumed handshake (ours
    // does): OpenSSL's client then drops the session it offered from its
    // cache, marking it not resumable, and reports the renewed one to no
    // callback, since that only sees sessions of full handshakes. The
    // connection's own session is therefore the one kept.
    SSL_SESSION* now = SSL_get1_session(s);
    if (now == Session) {
      SSL_SESSION_free(now);
    } else {
      if (Session) SSL_SESSION_free(Session);
      Session = now;
    }
    // Freed without close_notify, a session is no longer resumable.
    SSL_shutdown(s);
  }
  void Open(int Port) {
    Fd = ConnectTo(Port);
    Bulk = SSL_new(Ctx);
    SSL_set_fd(Bulk, Fd);
    if (SSL_connect(Bulk) != 1) throw std::runtime_error("SSL_connect");
    const uint8_t b = 'b';
    SSL_write(Bulk, &b, 1);
  }
  void Round(const std::vector<uint8_t>& Data) {
    for (size_t done = 0; done < kBulk; done += kWrite) SSL_write(Bulk, Data.data(), static_cast<int>(kWrite));
    uint8_t ack;
    if (SSL_read(Bulk, &ack, 1) != 1) throw std::runtime_error("ack");
  }
  void CloseBulk() {
    SSL_free(Bulk);
    ::close(Fd);
  }

 private:
  SSL_CTX* Ctx;
  SSL_SESSION* Session = nullptr;
  SSL* Bulk = nullptr;
  int Fd = -1;
};

// ---------------------------------------------------------------------------
// Ours

// The server's certificate and key, read from their files once.
struct ServerIdentity {
  TKqCertificate Certificate;
  TKqKey Key;
  explicit ServerIdentity(const Files& F) {
    Certificate.ImportFromFile(F.Cert);
    Key.ImportFromFile(F.Key, "");
  }
};

struct OurSettings {
  TKqSecurityOptions Options;
  TTLSHelloExtensions Hello, ServerHello;
  TKqSSLSessionInfo Saved;

  // Identity: the server's (a client passes null).
  OurSettings(const Suite& S, std::shared_ptr<const ServerIdentity> Identity) {
    Options.Protocols = S.Version == TLS1_3_VERSION ? TKqSSLProtocols{spTls13} : TKqSSLProtocols{spTls12};
    Options.CipherAlgorithms = {S.Ours};
    Options.NamedGroups = TKqKExNamedGroupTypes{kex_x25519, kex_secp256r1};
    Options.TrustServerCertificate = true;
    Options.DisableInsertEmptyFragment = true;
    // A server fills both lists from the ClientHello it reads.
    if (!Identity) {
      Hello.Add(TTLSSignatureAlgorithmsExtension::CreateDefault());
      Hello.Add(std::make_unique<TTLSRenegotiationIndicationExtension>());
      Hello.Add(std::make_unique<TTLSExtendedMasterSecretExtension>());
      Hello.Add(std::make_unique<TTLSSessionTicketExtension>());
    }
    Options.ClientHelloExtensions = &Hello;
    Options.ServerHelloExtensions = &ServerHello;
    if (Identity) {
      Options.Entity = ceServer;
      // One ticket per handshake, as the OpenSSL client keeps the newest.
      Options.SessionTicketCount = 1;
      // The handler hands over objects of their own; they are copied from
      // the parsed ones, as OpenSSL's server uses its parsed pair.
      Options.OnCertificateRequest = [Identity](const TKqDistinguishedNameList*, TKqCertificateList& List) {
        auto own = std::make_unique<TKqCertificate>();
        own->AssignItem(&Identity->Certificate);
        own->GetKey()->Assign(&Identity->Key);
        List.Add(std::move(own), false);
      };
    }
  }
};

std::unique_ptr<TSecureSocket> OurConnection(OurSettings& S, int Port) {
  auto s = std::make_unique<TSecureSocket>(nullptr, nullptr, std::string(), "127.0.0.1", Port, ivIPv4, false);
  s->AssignOptions(S.Options);
  s->SetIsSecure(true);
  s->Connect();
  s->SetSocketOption(IPPROTO_TCP, TCP_NODELAY, 1);
  return s;
}

void OurHandshake(OurSettings& S, int Port, bool Resume) {
  S.Options.SessionInfo = Resume ? &S.Saved : nullptr;
  auto s = OurConnection(S, Port);
  uint8_t b = 'h';
  s->Write(&b, 0, 1);
  if (s->ReadFull(&b, 0, 1) != 1) throw std::runtime_error("our read");
  if (Resume && !s->Controller()->RecordLayer().HandshakeLayer().Abbreviated)
    throw std::runtime_error("ours did not resume");
  // The newest session serves the next resumption, as on OpenSSL's side.
  S.Saved.Assign(s->SessionInfo());
  s->Shutdown();
  s->Close();
}

void OurRound(TSecureSocket& S, const std::vector<uint8_t>& Data) {
  for (size_t done = 0; done < kBulk; done += kWrite) S.Write(Data.data(), 0, static_cast<int32_t>(kWrite));
  uint8_t ack;
  if (S.ReadFull(&ack, 0, 1) != 1) throw std::runtime_error("our ack");
}

Server::Serve OurServe(const Suite& S, std::shared_ptr<const ServerIdentity> Identity) {
  // Accepted sockets take their options from a bound socket of the family.
  auto options = std::make_shared<TCRVioTcp>(vfSecure);
  options->Bind();
  return [&S, Identity, options](int Fd) {
    OurSettings settings(S, Identity);
    std::unique_ptr<TCRVioTcp> accepted = options->CopySocketOptions(::dup(Fd), std::make_unique<TSockAddr>());
    TSecureSocket s(std::move(accepted));
    s.AssignOptions(settings.Options);
    s.SetIsSecure(true);
    ServeRounds(
        [&s](uint8_t* B, int N) {
          try {
            return static_cast<int>(s.Read(B, 0, N));
          } catch (const std::exception&) {
            return 0;
          }
        },
        [&s](const uint8_t* B, int N) { s.Write(B, 0, N); });
    s.Close();
  };
}

void Print(const char* What, const bench::TPair& P, const char* Unit, double Scale) {
  std::printf("%-52s ours %9.1f  openssl %9.1f %-5s  ratio %.2f  load %.1f\n", What, P.Mine / Scale,
              P.Theirs / Scale, Unit, P.Ratio(), P.Load);
  std::fflush(stdout);
}

// The server rows timed by the servers' own CPU: the client thread's time,
// which bench::Compare reads, shows the server only through what its
// behaviour costs the client. Rounds alternate and each side keeps its
// best, as in bench::Compare.
double MeasureServer(size_t BytesPerCall, const std::function<void()>& Fn, Server& S, double Seconds) {
  for (int i = 0; i < 16; ++i) Fn();
  size_t calls = 0;
  const double start = S.CpuSeconds();
  double elapsed = 0;
  do {
    for (int i = 0; i < 16; ++i) Fn();
    calls += 16;
    elapsed = S.CpuSeconds() - start;
  } while (elapsed < Seconds);
  return static_cast<double>(calls * BytesPerCall) / elapsed;
}

bench::TPair CompareServers(size_t BytesPerCall, const std::function<void()>& Mine, Server& MineServer,
                            const std::function<void()>& Theirs, Server& TheirsServer, int Rounds, double Seconds) {
  bench::TPair best;
  for (int r = 0; r < Rounds; ++r) {
    best.Theirs = std::max(best.Theirs, MeasureServer(BytesPerCall, Theirs, TheirsServer, Seconds));
    best.Mine = std::max(best.Mine, MeasureServer(BytesPerCall, Mine, MineServer, Seconds));
  }
  best.Load = bench::LoadAverage();
  return best;
}

}  // namespace

int main(int Argc, char** Argv) {
  CryptoLibraryStart();
  PkiLibraryStart();
  TlsLibraryStart();
  const Files files = MakeCertificate();
  const auto identity = std::make_shared<const ServerIdentity>(files);
  const std::vector<uint8_t> data(kWrite, 0x5A);
  const double mib = 1024.0 * 1024.0;

  const Suite tls13{"TLS 1.3 X25519 AES-128-GCM", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", caAES_128_GCM_SHA256};
  const Suite tls13chacha{"TLS 1.3 X25519 ChaCha20-Poly1305", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256",
                          caCHACHA20_POLY1305_SHA256};
  const Suite tls12{"TLS 1.2 ECDHE-RSA AES-128-GCM", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256",
                    caECDHE_RSA_AES_128_GCM_SHA256};
  const Suite tls12chacha{"TLS 1.2 ECDHE-RSA ChaCha20-Poly1305", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305",
                          caECDHE_RSA_CHACHA20_POLY1305_SHA256};

  // --server / --client: only the server / client rows; --bulk: only the
  // bulk rows; --handshakes: only the handshake rows (for profiles of one
  // path).
  bool serverOnly = false, clientOnly = false, bulk = true, handshakes = true;
  for (int i = 1; i < Argc; ++i) {
    const std::string a = Argv[i];
    if (a == "--server") serverOnly = true;
    if (a == "--client") clientOnly = true;
    if (a == "--bulk") handshakes = false;
    if (a == "--handshakes") bulk = false;
  }
  if (!serverOnly) std::printf("client (against OpenSSL's server)\n");
  for (const Suite* s : {&tls13, &tls12}) {
    if (serverOnly || !handshakes) break;
    SSL_CTX* ctx = OpenSslContext(true, *s, &files);
    Server server(OpenSslServe(ctx));
    OurSettings ours(*s, nullptr);
    OpenSslClient theirs(*s);
    for (bool resume : {false, true}) {
      if (resume) {
        OurHandshake(ours, server.Port(), false);
        theirs.Handshake(server.Port(), false);
      }
      const bench::TPair p = bench::Compare(
          1, [&] { OurHandshake(ours, server.Port(), resume); }, [&] { theirs.Handshake(server.Port(), resume); }, 5,
          0.5);
      Print((std::string(s->Name) + (resume ? " resumed" : " full") + " handshakes").c_str(), p, "/s", 1.0);
    }
    SSL_CTX_free(ctx);
  }
  for (const Suite* s : {&tls13, &tls13chacha}) {
    if (serverOnly || !bulk) break;
    SSL_CTX* ctx = OpenSslContext(true, *s, &files);
    Server server(OpenSslServe(ctx));
    OurSettings ours(*s, nullptr);
    auto mine = OurConnection(ours, server.Port());
    uint8_t b = 'b';
    mine->Write(&b, 0, 1);
    OpenSslClient theirs(*s);
    theirs.Open(server.Port());
    const bench::TPair p =
        bench::Compare(kBulk, [&] { OurRound(*mine, data); }, [&] { theirs.Round(data); }, 5, 0.5);
    Print((std::string(s->Name) + " bulk, 16 KiB writes").c_str(), p, "MiB/s", mib);
    mine->Close();
    theirs.CloseBulk();
    SSL_CTX_free(ctx);
  }

  if (clientOnly) return 0;
  std::printf("server (against OpenSSL's client); each row twice: timed by the client thread, then by the servers\n");
  for (const Suite* s : {&tls13, &tls12}) {
    if (!handshakes) break;
    SSL_CTX* ctx = OpenSslContext(true, *s, &files);
    Server oursServer(OurServe(*s, identity));
    Server theirsServer(OpenSslServe(ctx));
    OpenSslClient client(*s);
    OpenSslClient client2(*s);
    for (bool resume : {false, true}) {
      if (resume) {
        client.Handshake(oursServer.Port(), false);
        client2.Handshake(theirsServer.Port(), false);
      }
      const std::string row = std::string(s->Name) + (resume ? " resumed" : " full") + " handshakes";
      try {
        const auto mine = [&] { client.Handshake(oursServer.Port(), resume); };
        const auto theirs = [&] { client2.Handshake(theirsServer.Port(), resume); };
        Print(row.c_str(), bench::Compare(1, mine, theirs, 5, 0.5), "/s", 1.0);
        Print((row + ", server CPU").c_str(), CompareServers(1, mine, oursServer, theirs, theirsServer, 5, 0.5), "/s",
              1.0);
      } catch (const std::runtime_error& e) {
        // A row that cannot be measured says why; the others still run.
        std::printf("%-44s not measured: %s\n", row.c_str(), e.what());
        std::fflush(stdout);
      }
    }
    SSL_CTX_free(ctx);
  }
  for (const Suite* s : {&tls12, &tls12chacha}) {
    if (!bulk) break;
    SSL_CTX* ctx = OpenSslContext(true, *s, &files);
    Server oursServer(OurServe(*s, identity));
    Server theirsServer(OpenSslServe(ctx));
    OpenSslClient a(*s), b(*s);
    a.Open(oursServer.Port());
    b.Open(theirsServer.Port());
    const auto mine = [&] { a.Round(data); };
    const auto theirs = [&] { b.Round(data); };
    const std::string row = std::string(s->Name) + " bulk, 16 KiB writes";
    Print(row.c_str(), bench::Compare(kBulk, mine, theirs, 5, 0.5), "MiB/s", mib);
    Print((row + ", server CPU").c_str(), CompareServers(kBulk, mine, oursServer, theirs, theirsServer, 5, 0.5),
          "MiB/s", mib);
    a.CloseBulk();
    b.CloseBulk();
    SSL_CTX_free(ctx);
  }
  return 0;
}
