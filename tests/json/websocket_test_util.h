// Helpers of the WebSocket client tests: the peers they start (the scripted
// raw server, the python3-websockets and npm ws echo servers, tinyproxy),
// the frames the raw server logs, and waiting for a state with a generous
// deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto_library.h"
#include "json/json_test_util.h"
#include "json/websocket_client.h"
#include "source_dir.h"
#include "vio/tcp_test_util.h"

namespace tavrin::json::testing {

inline std::string FixturePath(const std::string& Name) { return tavrin::testing::SourceDir() + "/tests/json/" + Name; }

// A peer process listening on a free loopback port, its output in a log.
class Peer {
 public:
  // Argv gets the port appended before Extra; Port 0 takes a free one.
  Peer(std::vector<std::string> Argv, const std::vector<std::string>& Extra = {}, int Port = 0)
      : port_(Port ? Port : tcp_test::FreePort()) {
    Argv.push_back(std::to_string(port_));
    Argv.insert(Argv.end(), Extra.begin(), Extra.end());
    process_ = std::make_unique<tcp_test::Process>(Argv, dir_.File("peer.log"));
    started_ = process_->WaitListening(port_);
  }
  bool Started() const { return started_; }
  int Port() const { return port_; }
  std::string Url(const std::string& Path = "/") const { return "ws://127.0.0.1:" + std::to_string(port_) + Path; }
  std::string Log() const { return dir_.Read("peer.log"); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> r;
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) r.push_back(line);
    return r;
  }
  // Waits until the log holds a line starting with Prefix (true) or the
  // deadline passes.
  bool WaitForLine(const std::string& Prefix, int Count = 1) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      int n = 0;
      for (const std::string& l : Lines())
        if (l.rfind(Prefix, 0) == 0) ++n;
      if (n >= Count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  tcp_test::TempDir dir_;
  int port_;
  std::unique_ptr<tcp_test::Process> process_;
  bool started_ = false;
};

inline std::unique_ptr<Peer> RawServer(const std::string& Scenario) {
  return std::make_unique<Peer>(std::vector<std::string>{"/usr/bin/python3", FixturePath("websocket_raw_server.py")},
                                std::vector<std::string>{Scenario});
}

// The name=value fields of a log line after its first word.
inline std::map<std::string, std::string> LogFields(const std::string& Line) {
  std::map<std::string, std::string> r;
  std::istringstream in(Line);
  std::string word;
  in >> word;
  while (in >> word) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) r[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return r;
}

// A frame the raw server logged.
struct LoggedFrame {
  int Fin = -1, Rsv = -1, Opcode = -1, Masked = -1;
  long long Length = -1;
  std::string Header, Payload;  // hexadecimal
  double At = 0;                // seconds of the server's monotonic clock
};

inline std::vector<LoggedFrame> LoggedFrames(const Peer& Server) {
  std::vector<LoggedFrame> r;
  for (const std::string& line : Server.Lines()) {
    if (line.rfind("frame ", 0) != 0) continue;
    std::map<std::string, std::string> v = LogFields(line);
    if (!v.count("len")) continue;
    LoggedFrame f;
    f.Fin = std::stoi(v["fin"]);
    f.Rsv = std::stoi(v["rsv"]);
    f.Opcode = std::stoi(v["opcode"]);
    f.Masked = std::stoi(v["masked"]);
    f.Length = std::stoll(v["len"]);
    f.Header = v["header"];
    f.Payload = v["payload"];
    if (v.count("at")) f.At = std::stod(v["at"]);
    r.push_back(f);
  }
  return r;
}

inline bool WaitForState(TKqWebSocketClient& Client, std::initializer_list<TKqWebSocketState> States) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end) {
    for (TKqWebSocketState s : States)
      if (Client.GetState() == s) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline TBytes Bytes(const std::string& S) { return TBytes(S.begin(), S.end()); }
inline std::string AsText(const TBytes& B) { return std::string(B.begin(), B.end()); }

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { CryptoLibraryStart(); }
};

}  // namespace tavrin::json::testing
