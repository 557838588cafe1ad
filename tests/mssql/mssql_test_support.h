// Test support for the SQL Server provider: the project's test server on a
// free loopback port with given options (its Browser responder too, on a
// free UDP port read back from the server's log), a TMSSQLConnection whose
// connector asks that Browser port, and readers for the server's JSON-lines
// log (the SQL text of each request, in order).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access/cr_props.h"
#include "base/rtl_variant.h"
#include "mssql/ms_connection.h"
#include "mssql/ms_props.h"
#include "tds/tls_engine.h"
#include "tds/tls_testserver.h"

namespace tavrin::mstest {

// The value of a string field "Key" in one JSON log line ("" when absent).
inline std::string JsonText(const std::string& Line, const std::string& Key) {
  const std::string needle = "\"" + Key + "\": \"";
  size_t p = Line.find(needle);
  if (p == std::string::npos) return std::string();
  p += needle.size();
  std::string out;
  while (p < Line.size() && Line[p] != '"') {
    char c = Line[p++];
    if (c != '\\' || p >= Line.size()) {
      out += c;
      continue;
    }
    c = Line[p++];
    switch (c) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'u': {
        const unsigned v = static_cast<unsigned>(std::strtoul(Line.substr(p, 4).c_str(), nullptr, 16));
        p += 4;
        if (v < 0x80) {
          out += static_cast<char>(v);
        } else if (v < 0x800) {
          out += static_cast<char>(0xC0 | (v >> 6));
          out += static_cast<char>(0x80 | (v & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (v >> 12));
          out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (v & 0x3F));
        }
        break;
      }
      default: out += c; break;
    }
  }
  return out;
}

// The value of a number field "Key" (0 when absent).
inline long JsonNumber(const std::string& Line, const std::string& Key) {
  const std::string needle = "\"" + Key + "\": ";
  const size_t p = Line.find(needle);
  return p == std::string::npos ? 0 : std::strtol(Line.c_str() + p + needle.size(), nullptr, 10);
}

// A test server; Args are extra options ("--browser" is added by WithBrowser).
class MSTestServer {
 public:
  explicit MSTestServer(std::vector<std::string> Args = {}, bool WithBrowser = false)
      : Password("Pw-" + std::to_string(::getpid()) + "-ms"), Server(Extend(std::move(Args), WithBrowser), Password) {
    if (WithBrowser) {
      const auto lines = Server.LogLines({"\"browser_listen\""});
      if (!lines.empty()) BrowserPortNo = static_cast<int>(JsonNumber(lines[0], "port"));
    }
  }

  int Port() const { return Server.Port(); }
  int BrowserPort() const { return BrowserPortNo; }
  std::string Log() const { return Server.Log(); }
  std::vector<std::string> LogLines(const std::vector<std::string>& Needles) const { return Server.LogLines(Needles); }

  // The SQL text of every SQL batch the server received, in order (waits
  // until at least MinCount are logged, up to 5 s).
  std::vector<std::string> BatchTexts(size_t MinCount = 0) const {
    std::vector<std::string> texts;
    for (int i = 0; i < 100; ++i) {
      texts.clear();
      std::istringstream in(Server.Log());
      std::string line;
      while (std::getline(in, line))
        if (line.find("\"event\": \"request\"") != std::string::npos && JsonNumber(line, "type") == 1)
          texts.push_back(JsonText(line, "text"));
      if (texts.size() >= MinCount) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return texts;
  }
  // Count of log lines holding every needle, without waiting.
  size_t CountNow(const std::vector<std::string>& Needles) const {
    std::istringstream in(Server.Log());
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
      bool all = true;
      for (const std::string& s : Needles) all = all && line.find(s) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }

  const std::string Password;

 private:
  static std::vector<std::string> Extend(std::vector<std::string> Args, bool WithBrowser) {
    if (WithBrowser) {
      Args.push_back("--browser");
      Args.push_back("127.0.0.1:0");
    }
    return Args;
  }

  tdstest::TestServer Server;
  int BrowserPortNo = 0;
};

// A connection whose connector asks the Browser on a port of the test's.
class TestMSConnection : public TMSSQLConnection {
 public:
  TAVRIN_CLASS(TestMSConnection, TMSSQLConnection)
  int32_t BrowserPort = MSBrowserPort;

 protected:
  std::unique_ptr<TTDS7Connector> NewConnector() override {
    return std::make_unique<TTDS7Connector>(this, BrowserPort);
  }
};

// A connection set up for Server (user sa, its password, server text Text,
// or 127.0.0.1 with the server's port when Text is empty); not connected.
inline std::unique_ptr<TestMSConnection> NewConnection(const MSTestServer& Server, const std::string& Text = "") {
  auto c = std::make_unique<TestMSConnection>();
  c->BrowserPort = Server.BrowserPort();
  c->SetProp(prUsername, Variant(std::string("sa")));
  c->SetProp(prPassword, Variant(Server.Password));
  if (Text.empty()) {
    c->SetProp(prServer, Variant(std::string("127.0.0.1")));
    c->SetProp(prPort, Variant(static_cast<int32_t>(Server.Port())));
  } else {
    c->SetProp(prServer, Variant(Text));
  }
  c->SetProp(prConnectionTimeout, Variant(static_cast<int32_t>(5)));
  return c;
}

// The same, connected.
inline std::unique_ptr<TestMSConnection> Connect(const MSTestServer& Server, const std::string& Text = "") {
  auto c = NewConnection(Server, Text);
  c->Connect(std::string());
  return c;
}

// A suite whose tests run TLS through the module's TLS engine, trusting the CA
// of a set of test certificates made once for the suite.
class TLSEngineSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Certs = new tdstest::TestCertificates();
    tdstest::InstallTLSEngineForTests();
    tdstest::SetTrustedCA(Certs->File("ca.pem"));
  }
  static void TearDownTestSuite() {
    tdstest::SetTrustedCA("");
    tdstest::UninstallTLSEngineForTests();
    delete Certs;
    Certs = nullptr;
  }
  static inline tdstest::TestCertificates* Certs = nullptr;
};

}  // namespace tavrin::mstest
