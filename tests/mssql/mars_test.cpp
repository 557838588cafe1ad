// MARS connections against the project's test server: two record sets that
// fetch in turns on one connection (plain and inside TLS), two threads with
// a command each, a request longer than the server's window, and the
// sessions' life at disconnect. The server's log shows what went over the
// wire (SMP control packets, the SID of each request, attentions).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access/cr_props.h"
#include "mssql/tds7_record_set.h"
#include "mssql/tds_connector.h"
#include "tds/tds_smp.h"
#include "tests/mssql/mssql_test_support.h"

namespace tavrin {
namespace {

using mstest::MSTestServer;

constexpr int kRows = 10000;

// Walks one record set a row at a time, keeping the values of column n.
class Walker {
 public:
  Walker(TCRConnection* Conn, const std::string& SQL) : Rs(std::make_unique<TTDS7RecordSet>()) {
    Rs->SetConnection(Conn);
    Rs->SetProp(prFetchAll, Variant(false));
    Rs->SetProp(prFetchRows, Variant(int32_t{25}));
    Rs->SetSQL(SQL);
    Rs->Open();
    Field = Rs->FieldByName("n");
    Rs->AllocRecBuf(Rec);
    Rs->SetToBegin();
  }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;
  ~Walker() {
    Rs->FreeRecBuf(Rec);
    Rs->Close();
  }
  // One row further; false at the end.
  bool Step() {
    Rs->GetNextRecord(Rec);
    if (Rs->GetEOF()) return false;
    Variant v;
    Rs->GetFieldAsVariant(*Field, Rec, v);
    Values.push_back(v.AsInt64());
    Rs->FreeComplexFields(Rec, true);
    return true;
  }
  std::vector<int64_t> Values;

 private:
  std::unique_ptr<TTDS7RecordSet> Rs;
  TFieldDesc* Field = nullptr;
  void* Rec = nullptr;
};

std::vector<int64_t> Range(int64_t From, int64_t To) {
  std::vector<int64_t> v;
  for (int64_t i = From; i <= To; ++i) v.push_back(i);
  return v;
}

TTDS7Protocol& ProtocolOf(TCRConnection& Conn) {
  return dynamic_cast<TTDS7Connector&>(*Conn.GetConnector()).GetProtocol();
}

std::unique_ptr<mstest::TestMSConnection> NewMarsConnection(const MSTestServer& Server) {
  auto c = mstest::NewConnection(Server);
  c->SetProp(prMultipleActiveResultSets, Variant(true));
  return c;
}

const std::string kQuery = "SELECT TOP " + std::to_string(kRows) + " n FROM tavrin_numbers";

// Two results fetched in turns, a block here and a block there, then both
// to their ends; neither needs an attention, each ran on its own session.
void Interleave(const MSTestServer& Server, TCRConnection& Conn) {
  {
    Walker a(&Conn, kQuery);
    Walker b(&Conn, "SELECT TOP " + std::to_string(kRows) + " " + std::to_string(kRows + 1) +
                        " - n AS n FROM tavrin_numbers");
    bool moreA = true, moreB = true;
    while (moreA || moreB) {
      for (int i = 0; i < 37 && moreA; ++i) moreA = a.Step();
      for (int i = 0; i < 53 && moreB; ++i) moreB = b.Step();
    }
    EXPECT_EQ(a.Values, Range(1, kRows));
    std::vector<int64_t> down = Range(1, kRows);
    std::reverse(down.begin(), down.end());
    EXPECT_EQ(b.Values, down);
  }
  EXPECT_EQ(Server.CountNow({"\"event\": \"attention\""}), 0u);
  EXPECT_GE(Server.CountNow({"\"event\": \"request\"", "\"sid\": 1"}), 1u);
  // The reading side widened its windows as it went.
  EXPECT_GT(Server.CountNow({"\"event\": \"smp\"", "\"dir\": \"in\"", "\"flags\": \"ACK\""}), 10u);
  EXPECT_EQ(Server.CountNow({"\"event\": \"error\""}), 0u);
}

TEST(MARSLive, TwoRecordSetsFetchInTurns) {
  MSTestServer server;
  auto c = NewMarsConnection(server);
  c->Connect(std::string());
  Interleave(server, *c);
  // Sessions stay for the next requests: the two free ones are taken
  // again rather than new ones opened.
  EXPECT_EQ(ProtocolOf(*c).GetSMP()->SessionIDs(), (std::vector<uint16_t>{0, 1}));
  {
    Walker w(c.get(), "SELECT TOP 3 n FROM tavrin_numbers");
    while (w.Step()) {
    }
    EXPECT_EQ(w.Values, Range(1, 3));
  }
  TSMPProtocol& smp = *ProtocolOf(*c).GetSMP();
  EXPECT_EQ(smp.SessionCount(), 2u);
  // FIN both ways: this side's FIN on session 1 is answered by the server's.
  TSMPSession& s1 = smp.FindSession(1);
  s1.Close();
  EXPECT_EQ(s1.GetState(), ssFinSent);
  smp.ReadPacket();
  EXPECT_EQ(s1.GetState(), ssClosed);
  EXPECT_EQ(server.LogLines({"\"smp_session_end\"", "\"sid\": 1", "\"by\": \"client\""}).size(), 1u);
  // The next request goes on session 0, the one still open.
  {
    Walker w(c.get(), "SELECT TOP 2 n FROM tavrin_numbers");
    while (w.Step()) {
    }
    EXPECT_EQ(w.Values, Range(1, 2));
  }
  c->Disconnect();
}

TEST(MARSLive, RequestLongerThanTheServersWindow) {
  MSTestServer server;
  auto c = NewMarsConnection(server);
  c->Connect(std::string());
  // About 6 packets of 4,096 bytes: DATA 5 may only go once the server's
  // ACK announced a window of 5 or more (it closes the connection on a
  // DATA beyond its window).
  std::string sql = "SELECT TOP 2 n FROM tavrin_numbers /*" + std::string(12000, 'x') + "*/";
  Walker w(c.get(), sql);
  while (w.Step()) {
  }
  EXPECT_EQ(w.Values, Range(1, 2));
  const auto acks = server.LogLines({"\"event\": \"smp\"", "\"dir\": \"out\"", "\"flags\": \"ACK\""});
  ASSERT_FALSE(acks.empty());
  EXPECT_GE(mstest::JsonNumber(acks.front(), "window"), 5);
  const auto reqs = server.LogLines({"\"event\": \"request\"", "\"type\": 1", "\"packets\": 6"});
  EXPECT_EQ(reqs.size(), 1u);
  TSMPSession& s = ProtocolOf(*c).GetSMP()->FindSession(0);
  EXPECT_GE(s.GetHighWaterForSend(), s.GetSeqNum());
  EXPECT_EQ(server.CountNow({"\"event\": \"error\""}), 0u);
}

TEST(MARSLive, TwoThreadsWithACommandEach) {
  MSTestServer server;
  auto c = NewMarsConnection(server);
  c->Connect(std::string());
  std::vector<int64_t> got[2];
  std::string failure[2];
  auto run = [&](int k) {
    try {
      for (int round = 0; round < 3; ++round) {
        Walker w(c.get(), "SELECT TOP 2000 n FROM tavrin_numbers");
        while (w.Step()) {
        }
        got[k] = std::move(w.Values);
      }
    } catch (const std::exception& e) {
      failure[k] = e.what();
    }
  };
  std::thread t0(run, 0), t1(run, 1);
  t0.join();
  t1.join();
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(failure[k], "") << k;
    EXPECT_EQ(got[k], Range(1, 2000)) << k;
  }
  EXPECT_EQ(server.CountNow({"\"event\": \"error\""}), 0u);
}

class MARSOverTLS : public mstest::TLSEngineSuite {};

TEST_F(MARSOverTLS, TwoRecordSetsFetchInTurns) {
  MSTestServer server({"--encryption", "1", "--cert", Certs->File("leaf.pem"), "--key", Certs->File("leaf.key")});
  auto c = NewMarsConnection(server);
  c->SetProp(prEncrypt, Variant(true));
  c->SetProp(prHostNameInCertificate, Variant(std::string("localhost")));
  c->Connect(std::string());
  Interleave(server, *c);
  // Every request of both sessions travelled inside TLS.
  EXPECT_EQ(server.CountNow({"\"event\": \"request\"", "\"transport\": \"tcp\""}), 0u);
  EXPECT_GE(server.CountNow({"\"event\": \"request\"", "\"transport\": \"tls\"", "\"sid\": 1"}), 1u);
  c->Disconnect();
}

}  // namespace
}  // namespace tavrin
