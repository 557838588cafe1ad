// Hostile replies that fuzzing exercises, replayed as unit cases: a length
// that is truncated or oversized in a token gives its specified message
// (never a crash or a read outside the buffer), whatever packet and read
// sizes carry it; and the inputs fuzzing found, each with the refusal its
// fix gives.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "reply_fixtures.h"
#include "tds/tds_login.h"
#include "tds/tds_values.h"

namespace tavrin {
namespace {

using fuzz::Bytes;

using W = tdstest::TokenWriter;

// COLMETADATA of one column: user type, flags, type byte, then TypeInfo.
Bytes OneColumn(uint8_t Type, const Bytes& TypeInfo) {
  return W().u8(TDS_TOKEN_COLMETADATA).u16(1).u32(0).u16(1).u8(Type).raw(TypeInfo).bvar("c").B;
}

Bytes EnvChange(const Bytes& Body) {
  return W().u8(TDS_TOKEN_ENVCHANGE).u16(static_cast<uint16_t>(Body.size())).raw(Body).B;
}

Bytes LoginAck74() {
  W body;
  body.u8(1).raw({0x74, 0x00, 0x00, 0x04}).bvar("srv").raw({16, 0, 3, 232});
  return W().u8(TDS_TOKEN_LOGINACK).u16(static_cast<uint16_t>(body.B.size())).raw(body.B).B;
}

// Reads Body as a reply the way a record set does (rows with their values),
// or as a login reply; the message it ends with, "" when it ends cleanly.
std::string ReplyError(const Bytes& Body, bool Login, uint32_t Seed, bool SkipValues = false) {
  InstallTDSLoginTokenReaders();
  fuzz::TMemoryProtocol protocol(Seed);
  fuzz::TSplitter split(Seed);
  protocol.Load(fuzz::FrameReply(Body, split, 4088));
  try {
    if (Login) {
      fuzz::SendRequest(protocol.GetContext(), TDS_PKT_LOGIN7);
      protocol.ReadLoginReply();
      return "";
    }
    protocol.LoginAcknowledged = true;
    TTDS7CommandContext ctx(&protocol);
    ctx.NoReadAhead = true;
    fuzz::SendRequest(ctx, TDS_PKT_SQLBATCH);
    ctx.ReadResponseStart();
    while (ctx.TokenPending || !ctx.GetResponseComplete() || ctx.GetReadStream().HasMoreData()) {
      if (ctx.RowCurrent && ctx.TokenPending) {
        TTDSCellValues cells(ctx.FieldInfos.size());
        ctx.ReadRow(cells, SkipValues);
        continue;
      }
      ctx.ProcessNextToken();
    }
    return "";
  } catch (const Exception& e) {
    return e.Message();
  }
}

struct HostileCase {
  const char* Name;
  Bytes Body;
  bool Login;
  const char* Message;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.Name; }

std::vector<HostileCase> HostileCases() {
  const Bytes done = W().u8(TDS_TOKEN_DONE).u16(0).u16(0).u64(0).B;
  const Bytes nineInEight =
      W().raw(OneColumn(BIGVARBINTYPE, {8, 0})).u8(TDS_TOKEN_ROW).u16(9).raw(Bytes(9, 0xAB)).raw(done).B;
  return {
      // varbinary(max) whose total length passes MaxInt.
      {"PlpTotal0x80000000",
       W().raw(OneColumn(BIGVARBINTYPE, {0xFF, 0xFF})).u8(TDS_TOKEN_ROW).u64(0x80000000u).raw(done).B, false,
       "Data length 2147483648 exceeds MaxInt"},
      // Chunks that together pass MaxInt with an unknown total.
      {"PlpChunksPassMaxInt",
       W().raw(OneColumn(BIGVARBINTYPE, {0xFF, 0xFF}))
           .u8(TDS_TOKEN_ROW)
           .u64(0xFFFFFFFFFFFFFFFEull)
           .u32(1)
           .u8(0x55)
           .u32(0x7FFFFFFF)
           .B,
       false, "Data length 2147483648 exceeds MaxInt"},
      {"NineBytesInColumnOfEight", nineInEight, false, "Broken packet, data length 9 exceeds field length 8"},
      // SQL collation of 3 bytes (fewer than the 4 the LCID and flags need).
      {"EnvChangeShortCollation",
       W().raw(LoginAck74()).raw(EnvChange({7, 3, 0x09, 0x04, 0xD0, 0})).raw(done).B, true,
       "Collation of 3 bytes"},
  };
}

class HostileReplyTest : public ::testing::TestWithParam<HostileCase> {};

// The same bytes in packets and reads of many different sizes give the
// same refusal.
TEST_P(HostileReplyTest, GivesSpecifiedMessageWhateverThePacketSizes) {
  const HostileCase& c = GetParam();
  for (uint32_t seed : {0u, 1u, 7u, 200u, 255u}) {
    EXPECT_EQ(ReplyError(c.Body, c.Login, seed), c.Message) << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileReplyTest, ::testing::ValuesIn(HostileCases()),
                         [](const auto& I) { return std::string(I.param.Name); });

// Skipping a row's values checks the lengths the same way: an oversized
// value is never passed over blindly.
TEST(HostileReplyTest, SkippedValuesAreCheckedToo) {
  const Bytes done = W().u8(TDS_TOKEN_DONE).u16(0).u16(0).u64(0).B;
  const Bytes plp = W().raw(OneColumn(BIGVARBINTYPE, {0xFF, 0xFF})).u8(TDS_TOKEN_ROW).u64(0x80000000u).raw(done).B;
  EXPECT_EQ(ReplyError(plp, false, 3, true), "Data length 2147483648 exceeds MaxInt");
  const Bytes nine = W().raw(OneColumn(BIGVARBINTYPE, {8, 0})).u8(TDS_TOKEN_ROW).u16(9).raw(Bytes(9, 1)).B;
  EXPECT_EQ(ReplyError(nine, false, 3, true), "Broken packet, data length 9 exceeds field length 8");
}

// Found by fuzzing: a DECIMAL column whose metadata claims precision 122
// and scale 99 made the packed-decimal conversion write past its 64 digits.
struct NumericCase {
  int32_t Precision;
  int32_t Scale;
  const char* Message;  // nullptr: converts
};

void PrintTo(const NumericCase& c, std::ostream* os) { *os << "(" << c.Precision << ", " << c.Scale << ")"; }

class NumericMetadataTest : public ::testing::TestWithParam<NumericCase> {};

TEST_P(NumericMetadataTest, RefusesPrecisionAndScaleBeyond38) {
  const NumericCase& c = GetParam();
  const uint8_t value[5] = {1, 0x39, 0x30, 0, 0};  // +12345
  TBcd bcd;
  if (c.Message) {
    try {
      NumericValueToBcd(c.Precision, c.Scale, value, 5, bcd);
      FAIL() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
    EXPECT_THROW(NumericValueToDouble(c.Precision, c.Scale, value, 5), Exception);
  } else {
    NumericValueToBcd(c.Precision, c.Scale, value, 5, bcd);
    EXPECT_DOUBLE_EQ(NumericValueToDouble(c.Precision, c.Scale, value, 5), 12345.0 / std::pow(10.0, c.Scale));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NumericMetadataTest,
    ::testing::Values(NumericCase{122, 99, "Packet reading error: Wrong Numeric precision 122, scale 99"},
                      NumericCase{39, 2, "Packet reading error: Wrong Numeric precision 39, scale 2"},
                      NumericCase{10, 40, "Packet reading error: Wrong Numeric precision 10, scale 40"},
                      NumericCase{38, 38, nullptr}, NumericCase{5, 2, nullptr}));

// The fuzzed row itself: the column's metadata is accepted (the record set
// decides how to map it), its value is refused when converted.
TEST(NumericMetadataTest, FuzzedRowIsRefusedWhenConverted) {
  InstallTDSLoginTokenReaders();
  const Bytes done = W().u8(TDS_TOKEN_DONE).u16(0).u16(0).u64(0).B;
  const Bytes body =
      W().raw(OneColumn(DECIMALNTYPE, {8, 0x7A, 0x63})).u8(TDS_TOKEN_ROW).raw({2, 0, 0x78}).raw(done).B;
  fuzz::TMemoryProtocol protocol(1);
  fuzz::TSplitter split(1);
  protocol.Load(fuzz::FrameReply(body, split, 4088));
  protocol.LoginAcknowledged = true;
  TTDS7CommandContext ctx(&protocol);
  ctx.NoReadAhead = true;
  fuzz::SendRequest(ctx, TDS_PKT_SQLBATCH);
  ctx.ReadResponseStart();
  ASSERT_TRUE(ctx.RowCurrent);
  const TTDSFieldInfo f = ctx.FieldInfos.at(0);
  TTDSCellValues cells(1);
  ASSERT_TRUE(ctx.ReadRow(cells, false));
  ASSERT_EQ(cells[0].Bytes().size(), 2u);
  TBcd bcd;
  try {
    NumericValueToBcd(f.Precision, f.Scale, cells[0].Bytes().data(), 2, bcd);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Packet reading error: Wrong Numeric precision 122, scale 99");
  }
}

}  // namespace
}  // namespace tavrin
