// The request write streams: primitives, the length-prefixed forms, the
// TDS 7 limits and the PLP form, and buffer growth.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/rtl_exception.h"
#include "memdata/blob.h"
#include "memdata/shared_object.h"
#include "tds/tds_streams.h"

namespace tavrin {
namespace {

// Runs the request streams in memory and compares the whole buffer, since most faults in a wire
// format show only as a wrong byte. Two table-driven suites share one shape: a case names the
// stream class through its Tds7 flag, a lambda writes to a fresh stream through the base type, and
// the test checks either the exact bytes or the refusal text. The plain tests after them look at
// what the bytes do not show, namely capacity after growth and the position of reserved space.
TBytes Written(const TTDSWriteMemoryStream& s) { return TBytes(s.GetBuffer(), s.GetBuffer() + s.GetSize()); }

// Expected is the entire content from offset 0, so a lambda must write everything it wants
// compared and can rely on an empty stream.
struct WriteCase {
  const char* Name;
  bool Tds7;
  std::function<void(TTDSWriteMemoryStream&)> Write;
  TBytes Expected;
};

// GoogleTest finds this by argument lookup and prints the case name in failures instead of a raw
// dump of the struct.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.Name; }

class WriteFormTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteFormTest, WritesExpectedBytes) {
  const WriteCase& c = GetParam();
  std::unique_ptr<TTDSWriteMemoryStream> s;
  // The same call can give different bytes in the two classes: an empty WriteUSVarByte is 0, 0 in
  // the base class and 0xFF, 0xFF in the TDS 7 one.
  if (c.Tds7)
    s = std::make_unique<TTDS7WriteMemoryStream>();
  else
    s = std::make_unique<TTDSWriteMemoryStream>();
  c.Write(*s);
  // Comparing vectors checks the length too, so a stray trailing byte fails the case.
  EXPECT_EQ(Written(*s), c.Expected);
}

// Empty cases pass this non-null pointer with a count of 0, which keeps them apart from the null
// cases that pass nullptr.
const uint8_t kAB[] = {'A', 'B'};

// Length prefixes count bytes, not characters: u"AB" is prefixed with 4. A PLP value is an 8-byte
// total, a 4-byte chunk length, the data and a 4-byte zero terminator, so two bytes take 8 + 4 + 2
// + 4 = 18. An empty PLP value has no chunk and takes 12 bytes, while null is eight 0xFF bytes
// with no terminator. The last lambda turns Name into the test name, so names must be unique and
// free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Forms, WriteFormTest,
    ::testing::Values(
        WriteCase{"Primitives", false,
                  [](TTDSWriteMemoryStream& s) {
                    s.WriteByte(0x01);
                    // Little-endian order sends the low byte first, so 0x0302 becomes 2, 3 and the
                    // bytes run on from the 1 before it.
                    s.WriteWord(0x0302);
                    s.WriteInt32(0x07060504);
                    // In two's complement -2 is 0xFE followed by seven 0xFF bytes, which shows
                    // that the sign reaches the upper half.
                    s.WriteInt64(-2);
                  },
                  {1, 2, 3, 4, 5, 6, 7, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        WriteCase{"DoubleOne", false, [](TTDSWriteMemoryStream& s) { s.WriteDouble(1.0); },
                  {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        WriteCase{"WideChars", false, [](TTDSWriteMemoryStream& s) { s.WriteWideChars(u"A\u20AC"); },
                  {0x41, 0, 0xAC, 0x20}},
        WriteCase{"BVarByte", false, [](TTDSWriteMemoryStream& s) { s.WriteBVarByte(kAB, 2); }, {2, 'A', 'B'}},
        WriteCase{"BaseUSVarByteEmpty", false, [](TTDSWriteMemoryStream& s) { s.WriteUSVarByte(kAB, 0, false); },
                  {0, 0}},
        WriteCase{"Tds7USVarByteEmpty", true, [](TTDSWriteMemoryStream& s) { s.WriteUSVarByte(kAB, 0, false); },
                  {0xFF, 0xFF}},
        WriteCase{"Tds7USVarCharEmpty", true, [](TTDSWriteMemoryStream& s) { s.WriteUSVarChar(kAB, 0, false); },
                  {0, 0}},
        WriteCase{"USVarByte", true, [](TTDSWriteMemoryStream& s) { s.WriteUSVarByte(kAB, 2, false); },
                  {2, 0, 'A', 'B'}},
        WriteCase{"USVarWideChar", true, [](TTDSWriteMemoryStream& s) { s.WriteUSVarWideChar(u"AB", false); },
                  {4, 0, 'A', 0, 'B', 0}},
        WriteCase{"LVarByte", false, [](TTDSWriteMemoryStream& s) { s.WriteLVarByte(kAB, 2); },
                  {2, 0, 0, 0, 'A', 'B'}},
        WriteCase{"LVarWideChar", false, [](TTDSWriteMemoryStream& s) { s.WriteLVarWideChar(u"A"); },
                  {2, 0, 0, 0, 'A', 0}},
        WriteCase{"Tds7LVarBlobNull", true, [](TTDSWriteMemoryStream& s) { s.WriteLVarBlob(nullptr); },
                  {0xFF, 0xFF, 0xFF, 0xFF}},
        WriteCase{"PLPValue", true, [](TTDSWriteMemoryStream& s) { s.WriteUSVarByte(kAB, 2, true); },
                  {2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'A', 'B', 0, 0, 0, 0}},
        WriteCase{"PLPEmpty", true, [](TTDSWriteMemoryStream& s) { s.WriteUSVarByte(kAB, 0, true); },
                  {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        WriteCase{"PLPEmptyWide", true, [](TTDSWriteMemoryStream& s) { s.WriteUSVarWideChar(u"", true); },
                  {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        WriteCase{"PLPNull", true, [](TTDSWriteMemoryStream& s) { s.WriteUSVarByte(nullptr, 0, true); },
                  {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        WriteCase{"PLPNullBlob", true, [](TTDSWriteMemoryStream& s) { s.WriteUSVarBlob(nullptr, true); },
                  {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        WriteCase{"PLPWide", true, [](TTDSWriteMemoryStream& s) { s.WriteUSVarWideChar(u"A", true); },
                  {2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'A', 0, 0, 0, 0, 0}}),
    [](const auto& i) { return std::string(i.param.Name); });

struct LimitCase {
  const char* Name;
  bool Tds7;
  std::function<void(TTDSWriteMemoryStream&)> Write;
  const char* Message;  // nullptr: must succeed
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.Name; }

class WriteLimitTest : public ::testing::TestWithParam<LimitCase> {};

// A refused write must leave the stream empty, because a length prefix sent ahead of the check
// would spoil the rest of the request.
TEST_P(WriteLimitTest, RefusesOverLimitWithoutWriting) {
  const LimitCase& c = GetParam();
  std::unique_ptr<TTDSWriteMemoryStream> s;
  if (c.Tds7)
    s = std::make_unique<TTDS7WriteMemoryStream>();
  else
    s = std::make_unique<TTDSWriteMemoryStream>();
  if (!c.Message) {
    EXPECT_NO_THROW(c.Write(*s));
    // Guards against a write that neither throws nor stores anything.
    EXPECT_GT(s->GetSize(), 0);
    return;
  }
  try {
    c.Write(*s);
    // Reached only when nothing was thrown; FAIL also returns, so the size check below is skipped.
    FAIL() << "must be refused";
  } catch (const Exception& e) {
    // The full text is compared because it carries the unit: TDS 7 counts wide text in characters
    // (4001 against 4000), the base class in bytes (32768 characters are reported as 65536).
    EXPECT_EQ(e.Message(), c.Message);
  }
  EXPECT_EQ(s->GetSize(), 0);
}

// Longer than the 65535 that a two-byte length can hold, so one buffer serves the limit cases and
// the growth tests.
const TBytes kBig(70000, 7);

// Limits come in pairs where it matters, the last accepted size and the first refused one, so an
// off-by-one shows on either side. With the PLP flag set, 70000 bytes pass in a TDS 7 stream that
// refuses 8001 without it.
INSTANTIATE_TEST_SUITE_P(
    Limits, WriteLimitTest,
    ::testing::Values(
        LimitCase{"Wide4000", true, [](auto& s) { s.WriteUSVarWideChar(WideString(4000, u'x'), false); }, nullptr},
        LimitCase{"Wide4001", true, [](auto& s) { s.WriteUSVarWideChar(WideString(4001, u'x'), false); },
                  "US_VARBYTE size 4001 exceeds max length 4000"},
        LimitCase{"Bytes8000", true, [](auto& s) { s.WriteUSVarByte(kBig.data(), 8000, false); }, nullptr},
        LimitCase{"Bytes8001", true, [](auto& s) { s.WriteUSVarByte(kBig.data(), 8001, false); },
                  "US_VARBYTE size 8001 exceeds max length 8000"},
        LimitCase{"Chars8001", true, [](auto& s) { s.WriteUSVarChar(kBig.data(), 8001, false); },
                  "US_VARBYTE size 8001 exceeds max length 8000"},
        LimitCase{"PlpHasNoShortLimit", true, [](auto& s) { s.WriteUSVarByte(kBig.data(), 70000, true); }, nullptr},
        LimitCase{"Base65536", false, [](auto& s) { s.WriteUSVarByte(kBig.data(), 65536, false); },
                  "US_VARBYTE size 65536 exceeds max length 65535"},
        LimitCase{"BaseWide32768", false, [](auto& s) { s.WriteUSVarWideChar(WideString(32768, u'x'), false); },
                  "US_VARBYTE size 65536 exceeds max length 65535"}),
    [](const auto& i) { return std::string(i.param.Name); });

TEST(WriteStreamTest, GrowthDoublesOrJumpsToNeed) {
  TTDSWriteMemoryStream s;
  EXPECT_EQ(s.GetCapacity(), 4096);
  s.WriteBytes(kBig.data(), 5000);
  // Doubling 4096 once is enough for 5000 bytes.
  EXPECT_EQ(s.GetCapacity(), 8192);
  TTDSWriteMemoryStream t;
  t.WriteBytes(kBig.data(), 10000);
  // Doubling would give 8192, which is less than 10000, so the capacity becomes exactly what is
  // needed.
  EXPECT_EQ(t.GetCapacity(), 10000);
  EXPECT_EQ(t.GetSize(), 10000);
  t.Clear();
  EXPECT_EQ(t.GetSize(), 0);
  // Clear drops the content but keeps the buffer for the next request.
  EXPECT_EQ(t.GetCapacity(), 10000);
  try {
    // The int64_t operand makes the sum 64-bit; in plain int, adding 1 to 0x7FFFFFFF would
    // overflow before the call.
    t.EnsureCapacity(int64_t{0x7FFFFFFF} + 1);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Size 2147483648 exceeds limits");
  }
}

// A large PLP value takes its whole frame in one step: growing again for
// the terminator would double (and touch) a buffer of the value's size.
TEST(WriteStreamTest, LargePlpFrameGrowsOnce) {
  const TBytes bytes(300000, 0x5A);
  TSharedRef<TBlob> blob = MakeShared<TBlob>(false);
  blob->Write(0, static_cast<int32_t>(bytes.size()), bytes.data());
  // 150000 characters of two bytes match the 300000 bytes of the other two sources, so a single
  // expected size fits all three writers.
  const WideString wide(150000, u'x');
  const std::function<void(TTDS7WriteMemoryStream&)> writers[] = {
      [&](TTDS7WriteMemoryStream& s) { s.WriteUSVarByte(bytes.data(), static_cast<int32_t>(bytes.size()), true); },
      [&](TTDS7WriteMemoryStream& s) { s.WriteUSVarBlob(blob.get(), true); },
      [&](TTDS7WriteMemoryStream& s) { s.WriteUSVarWideChar(wide, true); },
  };
  for (const auto& write : writers) {
    TTDS7WriteMemoryStream s;
    // Starts the frame at a non-zero offset, so the growth has to count what is already in the
    // buffer.
    s.WriteBytes(kBig.data(), 100);
    write(s);
    EXPECT_EQ(s.GetSize(), 100 + 8 + 4 + 300000 + 4);
    // Equality proves a single growth. Sizing for 300112 bytes first and then asking for the
    // 4-byte terminator would double the capacity to 600224.
    EXPECT_EQ(s.GetCapacity(), s.GetSize());
  }
}

TEST(WriteStreamTest, ReserveAndWriteAtFillHeaderArea) {
  TTDSWriteMemoryStream s;
  // Reserve moves the size forward by 8, so the next byte lands at index 8.
  s.Reserve(8);
  s.WriteByte(9);
  const uint8_t h[2] = {0xAA, 0xBB};
  // Overwrites indexes 3 and 4 inside the reserved area and leaves the size alone, as a header
  // filled in last requires.
  s.WriteAt(h, 2, 3);
  EXPECT_EQ(s.GetSize(), 9);
  EXPECT_EQ(s.GetBuffer()[3], 0xAA);
  EXPECT_EQ(s.GetBuffer()[4], 0xBB);
  EXPECT_EQ(s.GetBuffer()[8], 9);
  // Reserve refuses this amount, although WriteBytes grows the buffer for the same count.
  EXPECT_THROW(s.Reserve(5000), EAssertionFailed);
  EXPECT_THROW(s.WriteAt(h, 2, -1), EAssertionFailed);
  // The length prefix is a single byte, so 255 is the largest count it can carry.
  EXPECT_THROW(s.WriteBVarByte(kBig.data(), 256), EAssertionFailed);
  EXPECT_EQ(s.GetSize(), 9);
}

}  // namespace
}  // namespace tavrin
