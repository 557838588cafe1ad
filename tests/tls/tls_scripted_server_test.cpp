// Our server against a scripted client that breaks the protocol one way per
// connection, at TLS 1.2 and 1.3: records cut short, lengths one past their
// limits (record, plaintext, handshake message), a flipped tag byte, and
// renegotiating hellos without RFC 5746 or against the settings. Each case
// must end in the alert the RFCs name (or, for a refused renegotiation, a
// warning after which the connection still echoes), with the server's
// connection ended by itself: never a crash or a hang.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tls_server_fixture.h"

namespace tavrin {
namespace {

using servertest::LoopbackServer;
using servertest::ServerOutcome;

// Alert descriptions (RFC 8446 6).
constexpr int kUnexpectedMessage = 10;
constexpr int kBadRecordMac = 20;
constexpr int kHandshakeFailure = 40;
constexpr int kRecordOverflow = 22;
constexpr int kDecodeError = 50;
constexpr int kNoRenegotiation = 100;

std::string Fatal(int Description) { return "alert 2 " + std::to_string(Description); }
const std::string kWarningNoRenegotiation = "alert 1 " + std::to_string(kNoRenegotiation);

struct FaultCase {
  const char* Version;  // "1.2" or "1.3"
  const char* Script;   // the script's case
  // The script's output, line by line.
  std::string Expected;
  // The server lets a client renegotiate.
  bool AcceptRenegotiation = false;
  // The handshake completes before the fault goes in.
  bool AfterHandshake = true;
};

std::string CaseName(const FaultCase& k) {
  std::string name = std::string("Tls") + (k.Version[2] == '2' ? "12_" : "13_") + k.Script;
  for (char& ch : name)
    if (ch == '.') ch = '_';
  return name;
}

// Both versions meet the same record faults.
std::vector<FaultCase> Cases() {
  std::vector<FaultCase> out;
  for (const char* version : {"1.2", "1.3"}) {
    const std::vector<FaultCase> common = {
        // The peer gone in the middle of a record: nothing to answer.
        {version, "hello_cut_short", "closed", false, false},
        {version, "data_cut_short", "closed"},
        {version, "hello_record_overflow", Fatal(kRecordOverflow), false, false},
        {version, "ciphertext_overflow", Fatal(kRecordOverflow)},
        {version, "ciphertext_inside_limit", Fatal(kBadRecordMac)},
        {version, "plaintext_overflow", Fatal(kRecordOverflow)},
        {version, "plaintext_at_limit", "echo ok"},
        {version, "hello_length_short", Fatal(kDecodeError), false, false},
        {version, "hello_extensions_long", Fatal(kDecodeError), false, false},
        {version, "finished_length_long", Fatal(kDecodeError), false, false},
        {version, "data_tag_flipped", Fatal(kBadRecordMac)},
        {version, "finished_tag_flipped", Fatal(kBadRecordMac), false, false},
    };
    out.insert(out.end(), common.begin(), common.end());
  }
  // Renegotiation exists up to TLS 1.2 only. Without RFC 5746 in the first
  // hello the server refuses even where renegotiation is allowed; with it,
  // the setting decides.
  out.push_back({"1.2", "renegotiation_insecure", kWarningNoRenegotiation + "\necho ok", true});
  out.push_back({"1.2", "renegotiation_refused", kWarningNoRenegotiation + "\necho ok", false});
  out.push_back({"1.2", "renegotiation_accepted", "server hello", true});
  // Where renegotiation is allowed, a hello that breaks RFC 5746 ends the
  // connection (3.7).
  out.push_back({"1.2", "renegotiation_with_scsv", Fatal(kHandshakeFailure), true});
  out.push_back({"1.2", "renegotiation_wrong_verify_data", Fatal(kHandshakeFailure), true});
  out.push_back({"1.3", "hello_after_handshake", Fatal(kUnexpectedMessage)});
  return out;
}

std::string FuzzScript() {
  const char* source = std::getenv("TAVRIN_SOURCE_DIR");
  return std::string(source ? source : ".") + "/tests/tls/tls_fuzz_peer.py";
}

class ScriptedClientFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ScriptedClientFaults, GetTheirAlert) {
  const FaultCase& k = GetParam();
  LoopbackServer server([&](TKqSecurityOptions& o) {
    o.Protocols = TKqSSLProtocols{spTls12, spTls13};
    o.AcceptClientRenegotiation = k.AcceptRenegotiation;
  });
  tlspeer::PeerProcess script({"/usr/bin/python3", FuzzScript(), std::to_string(server.Port()), k.Version, k.Script},
                              tlspeer::ScratchPath() + "/fuzz_" + CaseName(k) + ".log");
  // The script holds itself to 30 seconds; past that it hung.
  ASSERT_EQ(script.WaitExit(std::chrono::seconds(45)), 0) << script.Log();
  EXPECT_EQ(script.Log(), k.Expected + "\n");
  // The server's side of the connection ended too, and only after the
  // handshake when the fault came later.
  const ServerOutcome outcome = server.WaitOne();
  EXPECT_EQ(outcome.Completed, k.AfterHandshake) << outcome.Message;
  if (outcome.Completed) {
    EXPECT_EQ(outcome.Protocol, k.Version[2] == '2' ? spTls12 : spTls13);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, ScriptedClientFaults, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return CaseName(info.param); });

}  // namespace
}  // namespace tavrin
