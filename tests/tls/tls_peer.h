// The peers of the TLS tests: certificates made per run with openssl (five
// key kinds, each with a root, an intermediate and leaves that are valid,
// expired or for the wrong name), free loopback ports, peer processes
// started and stopped by their pid, a runner that puts a test body into a
// network namespace of its own (for peers that bind every address, such as
// gnutls-serv), a loopback relay that records the TLS records passing
// through it, a client connection read record by record, and a one-shot
// hello exchange with a server.
// Invariants: the certificate folder is made with an unpredictable name and
// owner-only mode and removed when the test program ends; a peer process
// never outlives its object; the relay only listens on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/rtl_types.h"
#include "pki/x509/kq_certificate.h"
#include "tls/tls_hello_extensions.h"
#include "tls/tls_messages.h"

namespace tavrin::tlspeer {

// ---------------------------------------------------------------------------
// Certificates

enum class KeyKind { Rsa, P256, P384, Ed25519, RsaPss };
inline constexpr KeyKind kAllKeyKinds[] = {KeyKind::Rsa, KeyKind::P256, KeyKind::P384, KeyKind::Ed25519,
                                           KeyKind::RsaPss};
const char* KeyKindName(KeyKind Kind);

// PEM files of one key kind. Leaves are signed by the intermediate, the
// intermediate by the root; a "chain" file holds the leaf, then the
// intermediate, which is what a server sends.
struct CertificateSet {
  std::string RootCert, RootKey;
  std::string IntermediateCert, IntermediateKey;
  // CN localhost, subjectAltName DNS:localhost and IP:127.0.0.1.
  std::string LeafCert, LeafKey, LeafChain;
  // The leaf's key and names, valid only during 2020.
  std::string ExpiredCert, ExpiredChain;
  // The leaf's key, CN and subjectAltName DNS:wrong.example.
  std::string WrongNameCert, WrongNameChain;
};

// Made on first request for a kind and kept for the whole run. A failing
// openssl command fails the test that asked.
const CertificateSet& Certificates(KeyKind Kind);

// The leaf certificate of Kind's set, loaded with its private key (the
// crypto and key libraries started first).
std::unique_ptr<TKqCertificate> LeafWithKey(KeyKind Kind);

// The run's scratch folder (owner-only), for logs and session files.
const std::string& ScratchPath();

// ---------------------------------------------------------------------------
// Ports and processes

// A loopback port that was free a moment ago.
int FreePort();
// A TCP connection to 127.0.0.1:Port whose reads give up after 30
// seconds, or -1.
int ConnectLoopback(int Port);
// Whether a TCP port listens in this process's network namespace.
bool PortListening(int Port);

// A peer started with Argv, its output into LogPath, its standard input a
// pipe held open until CloseInput or Stop. Stopped by its pid (SIGTERM,
// then SIGKILL) when the object goes.
class PeerProcess {
 public:
  PeerProcess(std::vector<std::string> Argv, std::string LogPath);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t Pid() const noexcept { return Child; }
  bool Running();
  // Until the peer listens on Port; false when it died or never did.
  bool WaitListening(int Port, std::chrono::milliseconds Limit = std::chrono::seconds(30));
  // Until the peer exits by itself (killed after Limit); its exit status,
  // -1 when it did not exit normally.
  int WaitExit(std::chrono::milliseconds Limit = std::chrono::seconds(30));
  void WriteInput(const std::string& Text);
  void CloseInput();
  void Stop();
  std::string Log() const;

 private:
  pid_t Child = -1;
  int Input = -1;
  int Status = -1;
  std::string LogPath;
};

// openssl s_server on 127.0.0.1 and a free port, serving the leaf chain of
// Kind, with Args added.
class OpenSslServer {
 public:
  OpenSslServer(KeyKind Kind, const std::vector<std::string>& Args);
  int Port() const noexcept { return ListenPort; }
  bool Started() const noexcept { return Ready; }
  PeerProcess& Process() noexcept { return *Peer; }

 private:
  int ListenPort;
  std::unique_ptr<PeerProcess> Peer;
  bool Ready = false;
};

// Runs Body in a forked child inside a new network namespace whose
// loopback is up, so a peer there may bind every address without touching
// the machine's. The child's test failures are printed on the test output;
// returns true when Body ran without one.
bool RunInPrivateNetwork(const std::function<void()>& Body);

// ---------------------------------------------------------------------------
// Record relay

struct TlsRecord {
  bool FromClient;
  uint8_t ContentType;
  uint16_t Version;
  TBytes Fragment;
};

// Accepts connections on 127.0.0.1 and joins each to TargetPort, recording
// every record in both directions. With TargetPort 0 it serves as a capture
// listener instead: it reads the client's first handshake message and
// closes the connection.
class RecordRelay {
 public:
  explicit RecordRelay(int TargetPort);
  ~RecordRelay();
  RecordRelay(const RecordRelay&) = delete;
  RecordRelay& operator=(const RecordRelay&) = delete;

  int Port() const noexcept { return ListenPort; }
  std::vector<TlsRecord> Records() const;
  // Until a client's first handshake message is complete (or Limit passes).
  bool WaitClientHandshake(std::chrono::milliseconds Limit = std::chrono::seconds(30));
  // The client's first handshake message (header and body), reassembled
  // from its handshake records; empty when incomplete.
  TBytes FirstClientHandshake() const;

 private:
  void AcceptLoop();
  void Pump(int From, int To, bool FromClient);
  void Capture(int Client);
  // Appends bytes of one direction; cuts complete records out.
  void Feed(std::string& Pending, const char* Data, size_t Count, bool FromClient);

  int TargetPort;
  int Listener = -1;
  int ListenPort = 0;
  std::atomic<bool> Stopping{false};
  mutable std::mutex Guard;
  std::condition_variable Changed;
  std::vector<TlsRecord> Recorded;
  std::vector<int> Sockets;
  std::vector<std::thread> Threads;
  std::thread Acceptor;
};

// The handshake messages in the records of one direction, reassembled.
TBytes HandshakeBytes(const std::vector<TlsRecord>& Records, bool FromClient);

// ---------------------------------------------------------------------------
// Hello exchange

// A client's TCP connection to 127.0.0.1:Port, read record by record
// (reads give up after 30 seconds). Closed when the object goes.
class RecordConnection {
 public:
  explicit RecordConnection(int Port);
  ~RecordConnection();
  RecordConnection(const RecordConnection&) = delete;
  RecordConnection& operator=(const RecordConnection&) = delete;

  bool Connected() const noexcept { return Fd >= 0; }
  bool Send(const TBytes& Bytes);
  // The next whole record from the server; false after a close, an error
  // or the read timeout.
  bool Read(TlsRecord& Record);

 private:
  int Fd;
  TBytes Pending;
};

// Message (its header written) framed in one handshake record, version 3.1.
TBytes HandshakeRecord(const THandshakeMessage& Message);
// Sends Record to 127.0.0.1:Port and collects the server's handshake
// records through a receive buffer until its first message is complete;
// that message, or nothing (and a test failure) after an alert or a close.
TBytes ExchangeHello(int Port, const TBytes& Record);
// The ServerHello's suite and extensions (read as a client reads them).
uint16_t ParseServerHello(const TBytes& Message, TTLSHelloExtensions& List);

}  // namespace tavrin::tlspeer
