// Transaction-manager requests against a scripted peer that records every
// message and answers with what the test scripts (DONE by default): the
// payload of each request type byte for byte, the isolation bytes, the
// checks that refuse a request before anything is sent, the connection lock
// held across request and reply, and the descriptor moved by the reply's
// ENVCHANGE tokens.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access/cr_transaction.h"
#include "base/rtl_exception.h"
#include "tds/tds_command_context.h"
#include "tds/tds_login.h"
#include "tds/tds_protocol.h"
#include "tds/tds_transaction.h"
#include "reply_fixtures.h"

namespace tavrin {
namespace {

using tdstest::Bytes;

using tdstest::Cat;
using tdstest::EmptyDone;
using tdstest::Hex;
using tdstest::Message;

void PutLE(Bytes& B, uint64_t V, int N) {
  for (int i = 0; i < N; ++i) B.push_back(static_cast<uint8_t>(V >> (8 * i)));
}

// ENVCHANGE of a transaction type with its new and old descriptors (0: empty).
Bytes EnvTransaction(uint8_t Type, uint64_t New, uint64_t Old) {
  Bytes v = {Type};
  v.push_back(New ? 8 : 0);
  if (New) PutLE(v, New, 8);
  v.push_back(Old ? 8 : 0);
  if (Old) PutLE(v, Old, 8);
  Bytes b = {0xE3};
  PutLE(b, v.size(), 2);
  b.insert(b.end(), v.begin(), v.end());
  return b;
}

Bytes ErrorToken(int32_t Number, const std::string& Ascii) {
  Bytes v;
  PutLE(v, static_cast<uint32_t>(Number), 4);
  v.push_back(1);   // state
  v.push_back(16);  // class
  PutLE(v, Ascii.size(), 2);
  for (char c : Ascii) PutLE(v, static_cast<uint8_t>(c), 2);
  v.push_back(0);  // server name
  v.push_back(0);  // procedure name
  PutLE(v, 1, 4);
  Bytes b = {0xAA};
  PutLE(b, v.size(), 2);
  b.insert(b.end(), v.begin(), v.end());
  return b;
}

// A connection (no login) to a peer that records each message and answers
// it with the reply Answer gives (DONE when unset). The peer thread runs
// Answer.
struct Session : tdstest::MessageLog, tdstest::PeerConnection<tdstest::ThrowOnServerErrors> {
  TTDS7CommandContext Ctx{nullptr};

  explicit Session(uint32_t Version = TDS_VERSION_74) : PeerConnection(Script(Version >= TDS_VERSION_72), Version) {}
  ~Session() {
    Protocol->SetCurrentTransaction(nullptr);
    Protocol->Disconnect();
  }
  void Send(uint16_t Type, TCRIsolationLevel Level = ilReadCommitted, const std::string& Name = "",
            const TBytes& Cookie = {}) {
    Ctx.SendTransactionManagerRequest(*Protocol, Type, Level, Name, Cookie);
  }
};

// 8-byte ALL_HEADERS start: total 22, transaction header 18, type 2.
constexpr size_t kAllHeadersSize = 22;

std::string AllHeaders(uint64_t Descriptor) {
  Bytes b = {0x16, 0, 0, 0, 0x12, 0, 0, 0, 0x02, 0};
  PutLE(b, Descriptor, 8);
  PutLE(b, 1, 4);
  return Hex(b);
}

struct PayloadCase {
  const char* Label;
  uint16_t Type;
  TCRIsolationLevel Level;
  const char* Name;  // UTF-8
  TBytes Cookie;
  const char* Expected;  // after ALL_HEADERS
};

void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.Label; }

class TMPayloadTest : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(TMPayloadTest, BytesAfterAllHeaders) {
  const PayloadCase& c = GetParam();
  Session s;
  s.Send(c.Type, c.Level, c.Name, c.Cookie);
  const Message m = s.Last();
  EXPECT_EQ(m.Type, TDS_PKT_TRANSMGR);
  ASSERT_GE(m.Body.size(), kAllHeadersSize);
  EXPECT_EQ(Hex(m.Body, 0, kAllHeadersSize), AllHeaders(0));
  EXPECT_EQ(Hex(m.Body, kAllHeadersSize), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, TMPayloadTest,
    ::testing::Values(
        PayloadCase{"BeginReadCommitted", TM_BEGIN_XACT, ilReadCommitted, "", {}, "05 00 02 00"},
        PayloadCase{"BeginReadUncommitted", TM_BEGIN_XACT, ilReadUnCommitted, "", {}, "05 00 01 00"},
        PayloadCase{"BeginRepeatableRead", TM_BEGIN_XACT, ilRepeatableRead, "", {}, "05 00 03 00"},
        PayloadCase{"BeginSerializable", TM_BEGIN_XACT, ilIsolated, "", {}, "05 00 04 00"},
        PayloadCase{"BeginSnapshot", TM_BEGIN_XACT, ilSnapshot, "", {}, "05 00 05 00"},
        PayloadCase{"BeginCustomIsNoChange", TM_BEGIN_XACT, ilCustom, "", {}, "05 00 00 00"},
        PayloadCase{"BeginNamed", TM_BEGIN_XACT, ilReadCommitted, "t1", {}, "05 00 02 04 74 00 31 00"},
        PayloadCase{"Commit", TM_COMMIT_XACT, ilReadCommitted, "", {}, "07 00 00 00"},
        // A commit carries no name, whatever it is given.
        PayloadCase{"CommitIgnoresName", TM_COMMIT_XACT, ilReadCommitted, "x", {}, "07 00 00 00"},
        PayloadCase{"Rollback", TM_ROLLBACK_XACT, ilReadCommitted, "", {}, "08 00 00 00"},
        PayloadCase{"RollbackToSavepoint", TM_ROLLBACK_XACT, ilReadCommitted, "sp1", {},
                    "08 00 06 73 00 70 00 31 00 00"},
        PayloadCase{"Save", TM_SAVE_XACT, ilReadCommitted, "sp1", {}, "09 00 06 73 00 70 00 31 00"},
        // Unchanged "]" and a surrogate pair: the length counts UTF-16 code
        // units (3 here), not characters or UTF-8 bytes.
        PayloadCase{"SaveBracketAndSurrogates", TM_SAVE_XACT, ilReadCommitted, "]\xF0\x9D\x84\x9E", {},
                    "09 00 06 5D 00 34 D8 1E DD"},
        PayloadCase{"GetDtcAddress", TM_GET_DTC_ADDRESS, ilReadCommitted, "", {}, "00 00 00 00"},
        PayloadCase{"PropagateCookie", TM_PROPAGATE_XACT, ilReadCommitted, "", {1, 2, 0xFF}, "01 00 03 00 01 02 FF"},
        PayloadCase{"PropagateEmptyCookie", TM_PROPAGATE_XACT, ilReadCommitted, "", {}, "01 00 00 00"},
        PayloadCase{"Promote", TM_PROMOTE_XACT, ilReadCommitted, "", {}, "06 00"}),
    [](const ::testing::TestParamInfo<PayloadCase>& I) { return std::string(I.param.Label); });

TEST(TransactionManagerRequestTest, LongestNameFitsItsLengthByte) {
  Session s;
  s.Send(TM_SAVE_XACT, ilReadCommitted, std::string(TM_MAX_NAME_CHARS, 'n'));
  const Message m = s.Last();
  ASSERT_EQ(m.Body.size(), kAllHeadersSize + 3 + 2 * TM_MAX_NAME_CHARS);
  EXPECT_EQ(m.Body[kAllHeadersSize + 2], 2 * TM_MAX_NAME_CHARS);
}

struct RefusedCase {
  const char* Label;
  uint32_t Version;
  uint16_t Type;
  std::string Name;
  bool Internal;  // an internal error (EAssertionFailed)
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.Label; }

class TMRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// Each refusal comes before the first byte is sent and leaves the
// connection usable: the next request goes out whole.
TEST_P(TMRefusedTest, NothingIsSent) {
  const RefusedCase& c = GetParam();
  Session s(c.Version);
  try {
    s.Send(c.Type, ilReadCommitted, c.Name);
    FAIL() << "no error";
  } catch (const EAssertionFailed&) {
    EXPECT_TRUE(c.Internal);
  } catch (const Exception& e) {
    EXPECT_FALSE(c.Internal) << e.Message();
  }
  EXPECT_EQ(s.Count(), 0u);
  s.Send(TM_GET_DTC_ADDRESS);
  ASSERT_EQ(s.Count(), 1u);
  const Message m = s.Last();
  const size_t start = c.Version >= TDS_VERSION_72 ? kAllHeadersSize : 0;
  EXPECT_EQ(Hex(m.Body, start), "00 00 00 00");
}

INSTANTIATE_TEST_SUITE_P(
    Checks, TMRefusedTest,
    ::testing::Values(RefusedCase{"Type2", TDS_VERSION_74, 2, "", true},
                      RefusedCase{"Type3", TDS_VERSION_74, 3, "", true},
                      RefusedCase{"Type4", TDS_VERSION_74, 4, "", true},
                      RefusedCase{"Type10", TDS_VERSION_74, 10, "", true},
                      RefusedCase{"Type0xFFFF", TDS_VERSION_74, 0xFFFF, "", true},
                      RefusedCase{"BeginBefore72", TDS_VERSION_71, TM_BEGIN_XACT, "", true},
                      RefusedCase{"CommitBefore72", TDS_VERSION_71, TM_COMMIT_XACT, "", true},
                      RefusedCase{"SaveBefore72", TDS_VERSION_71, TM_SAVE_XACT, "sp", true},
                      RefusedCase{"NameTooLong", TDS_VERSION_74, TM_SAVE_XACT,
                                  std::string(TM_MAX_NAME_CHARS + 1, 'n'), false}),
    [](const ::testing::TestParamInfo<RefusedCase>& I) { return std::string(I.param.Label); });

TEST(TransactionManagerRequestTest, BusyConnectionSendsNothing) {
  Session s;
  // Another command's reply is still being read.
  s.Protocol->SetResponseComplete(false);
  try {
    s.Send(TM_COMMIT_XACT);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Connection is busy with results for another command");
  }
  EXPECT_EQ(s.Count(), 0u);
  // The lock is free again for another thread.
  bool free = false;
  std::thread([&] {
    free = s.Protocol->GetConnectionLock().TryEnter();
    if (free) s.Protocol->GetConnectionLock().Leave();
  }).join();
  EXPECT_TRUE(free);
  s.Protocol->SetResponseComplete(true);
}

TEST(TransactionManagerRequestTest, ConnectionLockHeldUntilTheReplyIsRead) {
  Session s;
  std::atomic<bool> heldWhileAnswering{false};
  s.SetAnswer([&](const Message&) {
    const bool taken = s.Protocol->GetConnectionLock().TryEnter();
    if (taken) s.Protocol->GetConnectionLock().Leave();
    heldWhileAnswering = !taken;
    return EmptyDone();
  });
  s.Send(TM_COMMIT_XACT);
  EXPECT_TRUE(heldWhileAnswering);
  bool free = false;
  std::thread([&] {
    free = s.Protocol->GetConnectionLock().TryEnter();
    if (free) s.Protocol->GetConnectionLock().Leave();
  }).join();
  EXPECT_TRUE(free);
  EXPECT_TRUE(s.Protocol->IsReadyForRequest());
}

// The descriptor a begin reply carries goes into the registered context and
// into the ALL_HEADERS of the following requests; the commit reply clears
// it and unregisters the context.
TEST(TransactionManagerRequestTest, DescriptorFollowsTheReplies) {
  Session s;
  TTDS7TransactionContext tx;
  s.Protocol->SetCurrentTransaction(&tx);
  const uint64_t d = 0x8877665544332211ull;
  s.SetAnswer([&](const Message& M) {
    const uint16_t type = static_cast<uint16_t>(M.Body[kAllHeadersSize] | (M.Body[kAllHeadersSize + 1] << 8));
    if (type == TM_BEGIN_XACT) return Cat({EnvTransaction(8, d, 0), EmptyDone()});
    if (type == TM_COMMIT_XACT) return Cat({EnvTransaction(9, 0, d), EmptyDone()});
    return EmptyDone();
  });
  s.Send(TM_BEGIN_XACT);
  EXPECT_EQ(tx.TransactionDescriptor, d);
  s.Send(TM_SAVE_XACT, ilReadCommitted, "a");
  EXPECT_EQ(Hex(s.Last().Body, 0, kAllHeadersSize), AllHeaders(d));
  s.Send(TM_COMMIT_XACT);
  EXPECT_EQ(Hex(s.Last().Body, 0, kAllHeadersSize), AllHeaders(d));
  EXPECT_EQ(tx.TransactionDescriptor, 0u);
  EXPECT_EQ(s.Protocol->GetCurrentTransaction(), nullptr);
  s.Send(TM_GET_DTC_ADDRESS);
  EXPECT_EQ(Hex(s.Last().Body, 0, kAllHeadersSize), AllHeaders(0));
}

// A server error in the reply reaches the protocol's callback after the
// whole reply was read; the descriptor keeps what the reply set before it,
// and the connection stays ready for the next request.
TEST(TransactionManagerRequestTest, ServerErrorPropagatesAfterTheReply) {
  Session s;
  TTDS7TransactionContext tx;
  s.Protocol->SetCurrentTransaction(&tx);
  s.SetAnswer([&](const Message&) {
    return Cat({EnvTransaction(8, 5, 0), ErrorToken(3902, "no begin"), EmptyDone()});
  });
  try {
    s.Send(TM_BEGIN_XACT);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "no begin");
  }
  EXPECT_EQ(tx.TransactionDescriptor, 5u);
  EXPECT_TRUE(s.Protocol->IsReadyForRequest());
  s.SetAnswer(nullptr);
  s.Send(TM_GET_DTC_ADDRESS);
  EXPECT_EQ(s.Count(), 2u);
}

// A reply with a result set (the DTC address) is read to its end.
TEST(TransactionManagerRequestTest, ReplyWithRowsIsReadWhole) {
  Session s;
  s.SetAnswer([&](const Message&) {
    // COLMETADATA: one VARBINARY(255) column without name; one row, empty.
    Bytes meta = {0x81, 1, 0, 0, 0, 0, 0, 0, 0, 0xA5, 0xFF, 0, 0};
    Bytes row = {0xD1, 0, 0};
    return Cat({meta, row, EmptyDone()});
  });
  s.Send(TM_GET_DTC_ADDRESS);
  EXPECT_TRUE(s.Protocol->IsReadyForRequest());
  EXPECT_TRUE(s.Ctx.GetResponseComplete());
  s.SetAnswer(nullptr);
  s.Send(TM_COMMIT_XACT);
  EXPECT_EQ(s.Count(), 2u);
}

}  // namespace
}  // namespace tavrin
