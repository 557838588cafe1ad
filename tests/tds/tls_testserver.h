// Test support for the start-up tests: the project's TDS test server as a
// child process on a free loopback port (its JSON-lines log read back), a
// set of certificates made with the openssl command line (a CA, a leaf for
// "localhost" signed by it, a self-signed "localhost" certificate), and the
// callbacks a protocol's Connect needs.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/rtl_exception.h"
#include "source_dir.h"
#include "tds/tds_protocol.h"
#include "tds/tds_token.h"

namespace tavrin::tdstest {

inline std::string RepoRoot() { return testing::SourceDir(); }

inline std::string MakeTempDir() {
  char tmpl[] = "/tmp/tavrin-p304-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  if (!d) throw std::runtime_error("mkdtemp");
  return d;
}

inline int Run(const std::string& Cmd) { return std::system((Cmd + " >/dev/null 2>&1").c_str()); }

// Certificates for "localhost": ca.pem, leaf.pem/leaf.key (signed by the CA,
// DNS:localhost only), self.pem/self.key (self-signed), other.pem (another
// self-signed certificate, for pin mismatches).
struct TestCertificates {
  std::string Dir;
  TestCertificates() : Dir(MakeTempDir()) {
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
    const std::string d = Dir + "/";
    std::ofstream(d + "ext.cnf") << "subjectAltName=DNS:localhost\n";
    int rc = 0;
    rc |= Run("openssl req -x509" + ec + " -keyout " + d + "ca.key -out " + d + "ca.pem -subj /CN=tavrin-test-ca");
    rc |= Run("openssl req" + ec + " -keyout " + d + "leaf.key -out " + d + "leaf.csr -subj /CN=localhost");
    rc |= Run("openssl x509 -req -in " + d + "leaf.csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -CAcreateserial -out " +
              d + "leaf.pem -days 2 -extfile " + d + "ext.cnf");
    rc |= Run("openssl req -x509" + ec + " -keyout " + d + "self.key -out " + d + "self.pem -subj /CN=localhost" +
              " -addext subjectAltName=DNS:localhost");
    rc |= Run("openssl req -x509" + ec + " -keyout " + d + "other.key -out " + d + "other.pem -subj /CN=localhost" +
              " -addext subjectAltName=DNS:localhost");
    if (rc != 0) throw std::runtime_error("openssl could not make the test certificates");
  }
  ~TestCertificates() { Run("rm -rf " + Dir); }
  std::string File(const std::string& Name) const { return Dir + "/" + Name; }
};

// One test-server process; stopped with SIGTERM and reaped on destruction.
class TestServer {
 public:
  TestServer(const std::vector<std::string>& Args, const std::string& Password) : LogDir(MakeTempDir()) {
    LogFile = LogDir + "/ts.jsonl";
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    Pid = ::fork();
    if (Pid == 0) {
      // A test binary that dies (an abort, a sanitizer report) must not leave
      // the server running with the test runner's output pipes held open.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      if (::chdir(RepoRoot().c_str()) != 0) ::_exit(127);
      ::setenv("TESTSERVER_PASSWORD", Password.c_str(), 1);
      std::vector<std::string> a = {"/usr/bin/python3", "-m", "testserver", "--port", "0", "--log", LogFile};
      a.insert(a.end(), Args.begin(), Args.end());
      std::vector<char*> argv;
      for (std::string& s : a) argv.push_back(s.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("port ", 0) != 0) {
      Stop();
      throw std::runtime_error("test server did not start: " + line);
    }
    PortNo = std::atoi(line.c_str() + 5);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() {
    Stop();
    if (!std::getenv("TAVRIN_KEEP_TS_LOG")) Run("rm -rf " + LogDir);
  }

  int Port() const { return PortNo; }

  // Log lines holding every one of Needles; waits up to 5 s for at least
  // one (the log trails the wire).
  std::vector<std::string> LogLines(const std::vector<std::string>& Needles) const {
    std::vector<std::string> hits;
    for (int i = 0; i < 100; ++i) {
      hits.clear();
      std::ifstream f(LogFile);
      std::string l;
      while (std::getline(f, l)) {
        bool all = true;
        for (const std::string& n : Needles) all = all && l.find(n) != std::string::npos;
        if (all) hits.push_back(l);
      }
      if (!hits.empty()) return hits;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return hits;
  }
  std::string Log() const {
    std::ifstream f(LogFile);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  void Stop() {
    if (Pid > 0) {
      ::kill(Pid, SIGTERM);
      int st = 0;
      ::waitpid(Pid, &st, 0);
      Pid = -1;
    }
  }

  std::string LogDir;
  std::string LogFile;
  pid_t Pid = -1;
  int PortNo = 0;
};

// The callbacks of Connect: transport failures are counted, server errors
// raise (as the connector does).
struct ConnectCallbacks {
  int ConnectionErrors = 0;
  std::string LastConnectionError;
  void OnConnectionError(int32_t, const std::string& Message, TObject*) {
    ++ConnectionErrors;
    LastConnectionError = Message;
  }
  void OnServerErrors(const std::vector<TTDSServerErrorContext>& Errors, TObject*) {
    throw Exception(Errors.empty() ? std::string("server error") : Errors.front().Message);
  }
  void Connect(TTDS7Protocol& P, const TTDSConnectionSettings& S, bool Encrypt) {
    P.Connect(S, Encrypt, TTDSConnectionErrorEvent::Bind<&ConnectCallbacks::OnConnectionError>(this),
              TTDSServerErrorsEvent::Bind<&ConnectCallbacks::OnServerErrors>(this), nullptr);
  }
};

}  // namespace tavrin::tdstest

#include "scripted_peer.h"

namespace tavrin::tdstest {

inline void PutBE16(Bytes& B, int32_t V) {
  B.push_back(static_cast<uint8_t>(V >> 8));
  B.push_back(static_cast<uint8_t>(V));
}
inline void PutLE16(Bytes& B, int32_t V) {
  B.push_back(static_cast<uint8_t>(V));
  B.push_back(static_cast<uint8_t>(V >> 8));
}
inline void PutUtf16(Bytes& B, const std::string& Ascii) {
  for (char c : Ascii) PutLE16(B, static_cast<uint8_t>(c));
}

// A PRELOGIN reply body from (token, data) options, in order.
inline Bytes PreLoginReply(const std::vector<std::pair<uint8_t, Bytes>>& Options) {
  Bytes table, data;
  int32_t offset = static_cast<int32_t>(Options.size()) * 5 + 1;
  for (const auto& [token, d] : Options) {
    table.push_back(token);
    PutBE16(table, offset);
    PutBE16(table, static_cast<int32_t>(d.size()));
    data.insert(data.end(), d.begin(), d.end());
    offset += static_cast<int32_t>(d.size());
  }
  table.push_back(0xFF);
  table.insert(table.end(), data.begin(), data.end());
  return table;
}

// Reply tokens.
inline Bytes LoginAckToken(uint32_t Version) {
  Bytes body = {1, static_cast<uint8_t>(Version >> 24), static_cast<uint8_t>(Version >> 16),
                static_cast<uint8_t>(Version >> 8), static_cast<uint8_t>(Version)};
  const std::string prog = "Test Server";
  body.push_back(static_cast<uint8_t>(prog.size()));
  PutUtf16(body, prog);
  body.insert(body.end(), {16, 0, 0x03, 0xE8});
  Bytes t = {0xAD};
  PutLE16(t, static_cast<int32_t>(body.size()));
  t.insert(t.end(), body.begin(), body.end());
  return t;
}
inline Bytes EnvChangeToken(uint8_t Type, const Bytes& Data) {
  Bytes t = {0xE3};
  PutLE16(t, static_cast<int32_t>(Data.size()) + 1);
  t.push_back(Type);
  t.insert(t.end(), Data.begin(), Data.end());
  return t;
}
// ENVCHANGE with B_VARCHAR new and old values.
inline Bytes EnvChangeText(uint8_t Type, const std::string& New, const std::string& Old) {
  Bytes d = {static_cast<uint8_t>(New.size())};
  PutUtf16(d, New);
  d.push_back(static_cast<uint8_t>(Old.size()));
  PutUtf16(d, Old);
  return EnvChangeToken(Type, d);
}
// The row count is 8 bytes from TDS 7.2 on, 4 before.
inline Bytes DoneToken(uint16_t Status = 0, int CountBytes = 8) {
  Bytes t = {0xFD};
  PutLE16(t, Status);
  PutLE16(t, 0);
  for (int i = 0; i < CountBytes; ++i) t.push_back(0);
  return t;
}

// Serves PRELOGIN (ENCRYPTION 2) and LOGIN7 with a scripted reply; keeps
// what the client sent. Read the captures after the peer is destroyed.
struct LoginPeerScript {
  Bytes Reply;
  Bytes PreLogin;  // body
  Bytes Login7;    // body
  void operator()(int fd) {
    PreLogin = Bodies(ReadMessage(fd));
    SendAll(fd, Packet(4, 1, PreLoginReply({{0, {16, 0, 0, 0, 0, 0}}, {1, {2}}, {2, {0}}}), 1));
    Login7 = Bodies(ReadMessage(fd));
    if (!Login7.empty()) SendAll(fd, tdstest::Reply(Reply, 4088));
    HoldUntilClosed(fd);
  }
};

}  // namespace tavrin::tdstest
