// The TLS test peers: certificate making, processes, the private network
// runner, the record relay and the hello exchange.
#include "tls_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "crypto/crypto_library.h"
#include "pki/keys/kq_key.h"
#include "pki/pki_library.h"
#include "scratch_dir.h"

// Makes certificates with openssl, starts peer processes, and relays or records TLS bytes over
// loopback so that a test can look at what was sent. A server start goes from a key kind through
// the cached certificate set to a spawned s_server, then waits for the kernel to list its port as
// listening. The relay's accept thread starts the threads that move bytes, and these share one
// mutex with the callers that read or wait for records. The hello helpers need no relay: they
// frame one message, send it and reassemble the reply. The environment declared here is handed to
// spawned peers.
extern char** environ;

namespace tavrin::tlspeer {

namespace {

// One openssl "ca" database per key kind; dates and extensions come from
// the command lines below.
constexpr const char* kCaConfig = R"([ca]
default_ca = ca_section
[ca_section]
dir = .
database = $dir/index.txt
serial = $dir/serial
new_certs_dir = $dir
default_md = default
policy = policy_any
copy_extensions = none
unique_subject = no
[policy_any]
commonName = supplied
[ca_ext]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[leaf_ext]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth,clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = $ENV::SAN
)";

// $1 key kind, $2 genpkey arguments.
constexpr const char* kMakeScript = R"SH(set -e
cd "$(dirname "$0")"
k=$1
mkdir -p -m 0700 "$k"
cd "$k"
cp ../ca.cnf .
: > index.txt
echo 01 > serial
for n in root inter leaf; do openssl genpkey $2 -out $n.key 2>/dev/null; done
chmod 600 *.key
ca() { openssl ca -batch -notext -config ca.cnf "$@" 2>ca.log || { cat ca.log >&2; exit 1; }; }
export SAN=DNS:unused
openssl req -new -key root.key -subj "/CN=tavrin test root $k" -out root.csr
ca -selfsign -keyfile root.key -in root.csr -out root.crt -extensions ca_ext -days 3650
openssl req -new -key inter.key -subj "/CN=tavrin test intermediate $k" -out inter.csr
ca -cert root.crt -keyfile root.key -in inter.csr -out inter.crt -extensions ca_ext -days 3650
openssl req -new -key leaf.key -subj "/CN=localhost" -out leaf.csr
SAN="DNS:localhost,IP:127.0.0.1" ca -cert inter.crt -keyfile inter.key -in leaf.csr -out leaf.crt -extensions leaf_ext -days 365
SAN="DNS:localhost,IP:127.0.0.1" ca -cert inter.crt -keyfile inter.key -in leaf.csr -out expired.crt -extensions leaf_ext -startdate 20200101000000Z -enddate 20210101000000Z
openssl req -new -key leaf.key -subj "/CN=wrong.example" -out wrong.csr
SAN="DNS:wrong.example" ca -cert inter.crt -keyfile inter.key -in wrong.csr -out wrong.crt -extensions leaf_ext -days 365
for c in leaf expired wrong; do cat $c.crt inter.crt > $c-chain.pem; done
)SH";

// The result reaches the script as one quoted argument, $2, which the script expands without
// quotes so that the shell splits it into separate genpkey options. No single option may therefore
// contain a space.
const char* GenPkeyArgs(KeyKind Kind) {
  switch (Kind) {
    case KeyKind::Rsa: return "-algorithm RSA -pkeyopt rsa_keygen_bits:2048";
    case KeyKind::P256: return "-algorithm EC -pkeyopt ec_paramgen_curve:P-256";
    case KeyKind::P384: return "-algorithm EC -pkeyopt ec_paramgen_curve:P-384";
    case KeyKind::Ed25519: return "-algorithm ED25519";
    case KeyKind::RsaPss: return "-algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048";
  }
  return "";
}

// A function-local static, so the directory is created on first use and shared by certificates and
// server logs for the life of the process.
testing::ScratchDir& Scratch() {
  static testing::ScratchDir dir;
  return dir;
}

// Held by Certificates for its whole run, so two threads asking for the same kind cannot both run
// the script in one directory.
std::mutex CertGuard;

}  // namespace

// The name is also the subdirectory the script works in and part of the CA subjects, so it must
// differ for each kind and be usable unquoted in a shell command.
const char* KeyKindName(KeyKind Kind) {
  switch (Kind) {
    case KeyKind::Rsa: return "rsa";
    case KeyKind::P256: return "p256";
    case KeyKind::P384: return "p384";
    case KeyKind::Ed25519: return "ed25519";
    case KeyKind::RsaPss: return "rsapss";
  }
  return "?";
}

const std::string& ScratchPath() { return Scratch().Path(); }

// Runs the script on the first request for a kind and answers later ones from the map. The
// returned reference stays valid while other kinds are added, because std::map does not move its
// elements.
const CertificateSet& Certificates(KeyKind Kind) {
  static std::map<KeyKind, CertificateSet> made;
  std::lock_guard<std::mutex> lock(CertGuard);
  auto it = made.find(Kind);
  if (it != made.end()) return it->second;
  testing::ScratchDir& dir = Scratch();
  // The config and script are the same for every kind, so they are written once. The script finds
  // its own directory from $0 and makes a subdirectory per kind.
  if (!std::ifstream(dir.File("make.sh"))) {
    dir.Write("ca.cnf", kCaConfig);
    dir.Write("make.sh", kMakeScript);
  }
  const std::string name = KeyKindName(Kind);
  testing::RunCommand("sh '" + dir.File("make.sh") + "' " + name + " '" + GenPkeyArgs(Kind) + "'");
  const std::string base = dir.File(name) + "/";
  CertificateSet set;
  set.RootCert = base + "root.crt";
  set.RootKey = base + "root.key";
  set.IntermediateCert = base + "inter.crt";
  set.IntermediateKey = base + "inter.key";
  set.LeafCert = base + "leaf.crt";
  set.LeafKey = base + "leaf.key";
  set.LeafChain = base + "leaf-chain.pem";
  set.ExpiredCert = base + "expired.crt";
  set.ExpiredChain = base + "expired-chain.pem";
  set.WrongNameCert = base + "wrong.crt";
  set.WrongNameChain = base + "wrong-chain.pem";
  return made.emplace(Kind, set).first->second;
}

// Joins two files of the set: the certificate read from leaf.crt carries only the public key, so
// the private key from leaf.key is assigned to it before a caller signs with it.
std::unique_ptr<TKqCertificate> LeafWithKey(KeyKind Kind) {
  // The certificate reader needs the libraries' tables.
  CryptoLibraryStart();
  PkiLibraryStart();
  const CertificateSet& set = Certificates(Kind);
  auto certificate = std::make_unique<TKqCertificate>();
  certificate->ImportFromFile(set.LeafCert);
  TKqKey key;
  key.ImportFromFile(set.LeafKey, "");
  certificate->GetKey()->Assign(&key);
  return certificate;
}

// ---------------------------------------------------------------------------
// Ports and processes

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // The port in the address is zero, so bind lets the kernel choose one and getsockname tells
  // which. If either call fails, the result stays 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  // Closing gives the port back so that the server about to be started can bind it.
  close(fd);
  return port;
}

// Looks the port up in the kernel's socket tables instead of connecting, since a trial connection
// would use up the one connection of a server started with -naccept 1.
bool PortListening(int Port) {
  char want[16];
  // The tables print ports as four upper-case hex digits: 8443 becomes ":20FB", and 443 becomes
  // ":01BB" with its leading zero.
  std::snprintf(want, sizeof want, ":%04X", Port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    // The first line holds the column titles.
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream is(line);
      std::string slot, local, remote, state;
      is >> slot >> local >> remote >> state;
      // State 0A is LISTEN. Only the last five characters of the local address are compared, so
      // "0100007F:20FB" matches port 8443 whatever address the socket is bound to.
      if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
    }
  }
  return false;
}

// Starts the program with its standard input on a pipe and both output streams in the log file. A
// failed start is reported as a test failure and leaves Child at -1, which the other methods take
// as not running.
PeerProcess::PeerProcess(std::vector<std::string> Argv, std::string Log) : LogPath(std::move(Log)) {
  int pipeFds[2];
  // Close-on-exec keeps the child from inheriting the pipe's write end. If it held one, CloseInput
  // would not give it an end of file. The dup2 onto descriptor 0 does survive the exec.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, LogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (auto& a : Argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawnp(&Child, args[0], &fa, nullptr, args.data(), environ) != 0) Child = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The read end now belongs to the child; keeping a copy here would stop a write from failing
  // once the child is gone.
  close(pipeFds[0]);
  Input = pipeFds[1];
  if (Child < 0) ADD_FAILURE() << "cannot start " << Argv[0];
}

PeerProcess::~PeerProcess() { Stop(); }

// Also reaps: the first call after the child ends stores its exit code, or -1 if a signal ended
// it. Clearing Child then keeps Stop from signalling a process id that the system may have given
// to another process.
bool PeerProcess::Running() {
  if (Child <= 0) return false;
  int status;
  if (waitpid(Child, &status, WNOHANG) == Child) {
    Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    Child = -1;
    return false;
  }
  return true;
}

// Polls every 20 ms and gives up early when the process has ended, so a server that rejects its
// arguments fails at once instead of using up the limit.
bool PeerProcess::WaitListening(int Port, std::chrono::milliseconds Limit) {
  const auto end = std::chrono::steady_clock::now() + Limit;
  while (std::chrono::steady_clock::now() < end) {
    if (PortListening(Port)) return true;
    if (!Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Waits for the child to end by itself and stops it when the limit runs out. Only an end seen by
// Running updates Status; Stop reaps the child without recording a code.
int PeerProcess::WaitExit(std::chrono::milliseconds Limit) {
  const auto end = std::chrono::steady_clock::now() + Limit;
  while (Running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (Running()) Stop();
  return Status;
}

void PeerProcess::WriteInput(const std::string& Text) {
  if (Input < 0) return;
  // Without this, writing to a child that has exited would kill the test process; now write
  // returns an error and the loop ends. The setting holds for the whole process and is not
  // restored.
  signal(SIGPIPE, SIG_IGN);
  size_t off = 0;
  while (off < Text.size()) {
    // A pipe may take only part of the text, so the loop goes on from the offset reached.
    ssize_t n = write(Input, Text.data() + off, Text.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void PeerProcess::CloseInput() {
  if (Input >= 0) close(Input);
  Input = -1;
}

// Closes the input first, so a child waiting on it sees the end, then sends SIGTERM and polls 200
// times at 20 ms, about four seconds, before SIGKILL. A second call does nothing, which lets the
// destructor follow an explicit Stop.
void PeerProcess::Stop() {
  CloseInput();
  if (Child <= 0) return;
  kill(Child, SIGTERM);
  int status;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(Child, &status, WNOHANG) == Child) {
      Child = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(Child, SIGKILL);
  waitpid(Child, &status, 0);
  Child = -1;
}

std::string PeerProcess::Log() const {
  std::ifstream f(LogPath);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Args follow the fixed options. The chain file is given as the certificate so that the
// intermediate is available to send along with the leaf.
OpenSslServer::OpenSslServer(KeyKind Kind, const std::vector<std::string>& Args) : ListenPort(FreePort()) {
  const CertificateSet& c = Certificates(Kind);
  std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(ListenPort),
                                "-cert", c.LeafChain, "-key", c.LeafKey};
  argv.insert(argv.end(), Args.begin(), Args.end());
  // Numbers the logs, so servers running at the same time do not truncate each other's file.
  static std::atomic<int> serial{0};
  Peer = std::make_unique<PeerProcess>(argv, ScratchPath() + "/s_server-" + std::to_string(++serial) + ".log");
  Ready = Peer->WaitListening(ListenPort);
  if (!Ready) ADD_FAILURE() << "s_server did not start:\n" << Peer->Log();
}

// ---------------------------------------------------------------------------
// Private network

namespace {

bool LoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Runs Body in a forked child, because unshare changes the network of the calling process and the
// test program must keep its own. What Body changes in memory is lost with the child; only the
// exit code and printed output come back.
bool RunInPrivateNetwork(const std::function<void()>& Body) {
  // Text still buffered at the fork would be in both processes and be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return false;
  }
  if (child == 0) {
    // Exit code 3 means the network could not be set up and Body did not run; 1 means Body added a
    // failure.
    int code = 3;
    if (unshare(CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "unshare(CLONE_NEWNET): %s\n", std::strerror(errno));
    } else if (!LoopbackUp()) {
      std::fprintf(stderr, "cannot bring the loopback up\n");
    } else {
      // The child inherits the failures recorded before the fork, and these must not be charged to
      // Body.
      const bool failedBefore = ::testing::Test::HasFailure();
      Body();
      code = (!failedBefore && ::testing::Test::HasFailure()) ? 1 : 0;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // No exit handlers: they belong to the parent.
    _exit(code);
  }
  int status = 0;
  waitpid(child, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0) ADD_FAILURE() << "private-network body failed (status " << code << ")";
  return code == 0;
}

// ---------------------------------------------------------------------------
// Record relay

RecordRelay::RecordRelay(int Target) : TargetPort(Target) {
  Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(Listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(Listener, 8) != 0 ||
      getsockname(Listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "relay cannot listen";
    return;
  }
  ListenPort = ntohs(a.sin_port);
  Acceptor = std::thread([this] { AcceptLoop(); });
}

// The order matters. The accept thread is stopped first so that Sockets and Threads no longer
// grow, then shutdown wakes the threads blocked in recv. They are joined without Guard, which Feed
// needs to finish. Descriptors are closed only after the joins, so that no thread uses a number
// that has been given out again.
RecordRelay::~RecordRelay() {
  Stopping = true;
  shutdown(Listener, SHUT_RDWR);
  if (Acceptor.joinable()) Acceptor.join();
  {
    std::lock_guard<std::mutex> lock(Guard);
    for (int s : Sockets) shutdown(s, SHUT_RDWR);
  }
  for (auto& t : Threads) t.join();
  for (int s : Sockets) close(s);
  close(Listener);
}

void RecordRelay::AcceptLoop() {
  for (;;) {
    int client = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // Shutting the listener down makes accept4 fail; Stopping was set before that, so this is
      // the normal way out.
      if (Stopping) return;
      if (errno == EINTR) continue;
      return;
    }
    // Held until the threads are stored. A new thread that gets as far as Feed waits here until
    // the loop lets go.
    std::lock_guard<std::mutex> lock(Guard);
    Sockets.push_back(client);
    if (TargetPort == 0) {
      Threads.emplace_back([this, client] { Capture(client); });
      continue;
    }
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(TargetPort));
    if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(server);
      // The client sees its connection end. Its descriptor stays in Sockets and is closed by the
      // destructor.
      shutdown(client, SHUT_RDWR);
      continue;
    }
    Sockets.push_back(server);
    Threads.emplace_back([this, client, server] { Pump(client, server, true); });
    Threads.emplace_back([this, client, server] { Pump(server, client, false); });
  }
}

// Cuts the byte stream into records, since one recv may bring part of a record or several. Pending
// belongs to one direction and one thread, so it needs no lock; Recorded does.
void RecordRelay::Feed(std::string& Pending, const char* Data, size_t Count, bool FromClient) {
  Pending.append(Data, Count);
  size_t used = 0;
  std::lock_guard<std::mutex> lock(Guard);
  while (Pending.size() - used >= 5) {
    const auto* p = reinterpret_cast<const uint8_t*>(Pending.data() + used);
    // Bytes 3 and 4 of the header are the length, high byte first. For 16 03 01 00 05 the type is
    // 22, the version 0x0301 and the length 5, so the record is complete at 10 bytes.
    const size_t length = (static_cast<size_t>(p[3]) << 8) | p[4];
    if (Pending.size() - used < 5 + length) break;
    Recorded.push_back(TlsRecord{FromClient, p[0], static_cast<uint16_t>((p[1] << 8) | p[2]),
                                 TBytes(p + 5, p + 5 + length)});
    used += 5 + length;
  }
  // An unfinished record stays at the front for the next call.
  Pending.erase(0, used);
  Changed.notify_all();
}

// Carries one direction. Bytes are recorded before they are forwarded, so once a peer has answered
// a complete record, that record is already in Recorded.
void RecordRelay::Pump(int From, int To, bool FromClient) {
  std::string pending;
  char buf[16384];
  for (;;) {
    ssize_t n = recv(From, buf, sizeof buf, 0);
    if (n <= 0) break;
    Feed(pending, buf, static_cast<size_t>(n), FromClient);
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      ssize_t w = send(To, buf + off, static_cast<size_t>(n) - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    if (off < static_cast<size_t>(n)) break;
  }
  // Passes on only the end of this direction; the other pump may still be carrying data the
  // opposite way.
  shutdown(To, SHUT_WR);
}

// Reads until the client's first handshake message is complete, then ends the connection without
// having answered. A message spread over several records is handled, as the loop tests the joined
// bytes.
void RecordRelay::Capture(int Client) {
  std::string pending;
  char buf[16384];
  while (FirstClientHandshake().empty()) {
    ssize_t n = recv(Client, buf, sizeof buf, 0);
    if (n <= 0) break;
    Feed(pending, buf, static_cast<size_t>(n), true);
  }
  shutdown(Client, SHUT_RDWR);
}

// Returns a copy, as the pumps may append while the caller looks through it.
std::vector<TlsRecord> RecordRelay::Records() const {
  std::lock_guard<std::mutex> lock(Guard);
  return Recorded;
}

// Joins the fragments of type 22, handshake, in recorded order, so a message split over records
// becomes whole. In TLS 1.2 the fragments after ChangeCipherSpec are encrypted and cannot be read
// as messages.
TBytes HandshakeBytes(const std::vector<TlsRecord>& Records, bool FromClient) {
  TBytes out;
  for (const TlsRecord& r : Records)
    if (r.FromClient == FromClient && r.ContentType == 22) out.insert(out.end(), r.Fragment.begin(), r.Fragment.end());
  return out;
}

namespace {

// The first complete handshake message in Bytes, or nothing.
TBytes FirstMessage(const TBytes& Bytes) {
  if (Bytes.size() < 4) return TBytes();
  // The length is 24 bits after the type byte and leaves out the four header bytes: 01 00 01 FC
  // gives 508, a message of 512 bytes.
  const size_t length = (static_cast<size_t>(Bytes[1]) << 16) | (static_cast<size_t>(Bytes[2]) << 8) | Bytes[3];
  if (Bytes.size() < 4 + length) return TBytes();
  return TBytes(Bytes.begin(), Bytes.begin() + static_cast<std::ptrdiff_t>(4 + length));
}

}  // namespace

TBytes RecordRelay::FirstClientHandshake() const { return FirstMessage(HandshakeBytes(Records(), true)); }

bool RecordRelay::WaitClientHandshake(std::chrono::milliseconds Limit) {
  std::unique_lock<std::mutex> lock(Guard);
  // Reads Recorded directly because Records would lock Guard a second time and deadlock. Feed
  // notifies after each piece of data, and the condition is tested again under the lock.
  return Changed.wait_for(lock, Limit, [this] { return !FirstMessage(HandshakeBytes(Recorded, true)).empty(); });
}

// ---------------------------------------------------------------------------
// Hello exchange

TBytes HandshakeRecord(const THandshakeMessage& Message) {
  TRecordMessageInfo info;
  info.ContentType = ctHandshake;
  // Version 0x0301 in the record header is what clients commonly put on a first ClientHello; the
  // versions really offered are inside the message.
  info.Version = {3, 1};
  const int32_t length = Message.MessageLength();
  TBytes record(TRecordMessageInfo::kHeaderLength + static_cast<size_t>(length));
  info.WriteHeader(record, static_cast<uint32_t>(length));
  // Starts four bytes before the body so that the handshake header goes along. The span copied
  // must be as long as MessageLength, which sized the record.
  std::copy(Message.GetData().begin() + Message.GetBodyStart() - 4, Message.GetData().begin() + Message.GetBodyEnd(),
            record.begin() + TRecordMessageInfo::kHeaderLength);
  return record;
}

int ConnectLoopback(int Port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(Port));
  // A silent server makes recv fail after 30 seconds, so a read ends instead of hanging the test.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

RecordConnection::RecordConnection(int Port) : Fd(ConnectLoopback(Port)) {}

RecordConnection::~RecordConnection() {
  if (Fd >= 0) close(Fd);
}

// A partial send counts as failure. A connection that could not be opened has a negative Fd and
// fails here, so callers need not check the constructor.
bool RecordConnection::Send(const TBytes& Bytes) {
  return Fd >= 0 && send(Fd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(Bytes.size());
}

// Gives the next whole record and keeps surplus bytes in Pending for later calls. False means
// closed, timed out or failed, and a partly received record is then not reported.
bool RecordConnection::Read(TlsRecord& Record) {
  for (;;) {
    if (Pending.size() >= 5) {
      const size_t length = (static_cast<size_t>(Pending[3]) << 8) | Pending[4];
      if (Pending.size() >= 5 + length) {
        Record = TlsRecord{false, Pending[0], static_cast<uint16_t>((Pending[1] << 8) | Pending[2]),
                           TBytes(Pending.begin() + 5, Pending.begin() + static_cast<std::ptrdiff_t>(5 + length))};
        Pending.erase(Pending.begin(), Pending.begin() + static_cast<std::ptrdiff_t>(5 + length));
        return true;
      }
    }
    uint8_t buf[16384];
    const ssize_t n = Fd < 0 ? -1 : recv(Fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    Pending.insert(Pending.end(), buf, buf + n);
  }
}

// Sends one prepared record and collects handshake bytes until the first message is whole. The
// result may run past that message when a record holds more. An alert gives an empty result, and
// an early close gives what had arrived; both also record a test failure.
TBytes ExchangeHello(int Port, const TBytes& Record) {
  RecordConnection connection(Port);
  TBytes handshake;
  if (!connection.Send(Record)) {
    ADD_FAILURE() << "cannot reach port " << Port;
    return handshake;
  }
  TlsRecord r;
  // The size test comes first so that the three length bytes are read only when they exist.
  while (handshake.size() < 4 ||
         handshake.size() < 4 + ((size_t(handshake[1]) << 16) | (size_t(handshake[2]) << 8) | handshake[3])) {
    if (!connection.Read(r)) {
      ADD_FAILURE() << "connection closed before the ServerHello";
      break;
    }
    // Type 21 is an alert: its first byte is the level and its second the description, with -1
    // shown for a missing byte.
    if (r.ContentType == 21) {
      ADD_FAILURE() << "alert " << (r.Fragment.size() > 0 ? int(r.Fragment[0]) : -1) << "/"
                    << (r.Fragment.size() > 1 ? int(r.Fragment[1]) : -1);
      return TBytes();
    }
    // Records of other types, such as ChangeCipherSpec, are passed over.
    if (r.ContentType == 22) handshake.insert(handshake.end(), r.Fragment.begin(), r.Fragment.end());
  }
  return handshake;
}

// The ServerHello's suite and extensions (read as a client reads them).
uint16_t ParseServerHello(const TBytes& Message, TTLSHelloExtensions& List) {
  THandshakeMessage m(Message, 0);
  EXPECT_EQ(m.GetMessageType(), htServerHello);
  // TLS 1.3 also puts 0x0303 in this field and names the real version in an extension, so the
  // check holds for both versions.
  EXPECT_EQ(m.ReadInt16(), 0x0303);
  // Skips the 32-byte random, then the session id, whose length byte is read before the skip is
  // made.
  m.Skip(32);
  m.Skip(m.ReadInt8());
  const uint16_t suite = m.ReadInt16();
  // The compression method, which must be null.
  EXPECT_EQ(m.ReadInt8(), 0);
  TTLSHelloExtensions::ReadExtensions(List, m, ceClient);
  // Bytes left after the extensions would mean that the message was not read to its end.
  EXPECT_EQ(m.Remaining(), 0);
  return suite;
}

}  // namespace tavrin::tlspeer
