// The TLS message buffers: bounds of the read form, the readers and writers
// of the presentation language, growth, patching, and the receive buffer's
// compaction and record headers.
#include "tls/tls_messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "base/kq_errors.h"
#include "tls_test_util.h"

namespace tavrin {
namespace {

using tlstest::Body;
using tlstest::Bytes;
using tlstest::ExpectKqCode;
using tlstest::ExpectKqError;

// The written message, header included (from BodyStart - 4).
TBytes Written(const THandshakeMessage& M) {
  const TBytes& d = M.GetData();
  // The slice takes the four header bytes as they stand, so WriteHeader must have run first;
  // before that the length there need not match the body. In the write form BodyStart is 4, which
  // makes the slice begin at index 0.
  return TBytes(d.begin() + M.GetBodyStart() - 4, d.begin() + M.GetBodyEnd());
}

// ---------------------------------------------------------------------------
// Read form: where the header and the announced body must lie.

struct ReadFormCase {
  const char* Name;
  TBytes Data;
  // Index in Data of the first header byte. It is signed so that a case can pass -1.
  int32_t Offset;
  // seSuccess sends the case down the accepting branch; another value is the code the constructor
  // must throw.
  TKqErrorCode Expected;
};

// Googletest finds this by argument-dependent lookup and prints the case name; without it a
// failure would dump the raw bytes of the struct.
void PrintTo(const ReadFormCase& c, std::ostream* os) { *os << c.Name; }

class ReadFormTest : public ::testing::TestWithParam<ReadFormCase> {};

TEST_P(ReadFormTest, HeaderAndBodyMustLieInsideTheData) {
  const ReadFormCase& c = GetParam();
  if (c.Expected == seSuccess) {
    THandshakeMessage m(c.Data, c.Offset);
    EXPECT_EQ(m.GetBodyStart(), c.Offset + 4);
    EXPECT_EQ(m.GetPosition(), c.Offset + 4);
    // This holds because in each accepted case the announced body runs exactly to the end of the
    // data. For ExactEndAtOffset the header starts at 3, the body at 7, and a length of 1 ends it
    // at 8, the size of the data.
    EXPECT_EQ(m.GetBodyEnd(), static_cast<int32_t>(c.Data.size()));
    EXPECT_FALSE(m.IsWriteForm());
    // Shared, not copied.
    EXPECT_EQ(&m.GetData(), &c.Data);
  } else {
    // The bounds are checked in the constructor, so building the object is the whole test.
    ExpectKqCode([&] { THandshakeMessage m(c.Data, c.Offset); }, c.Expected);
  }
}

// OneByteShort announces 3 bytes after a 4-byte header, which needs 7 where 6 exist. The last
// argument turns each case name into the test name, so the names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Bounds, ReadFormTest,
    ::testing::Values(ReadFormCase{"ExactEnd", Bytes({0x02, 0, 0, 2, 0xAA, 0xBB}), 0, seSuccess},
                      ReadFormCase{"ExactEndAtOffset", Bytes({0x16, 0x03, 0x01, 0x01, 0, 0, 1, 0xCC}), 3, seSuccess},
                      ReadFormCase{"EmptyBody", Bytes({0x0E, 0, 0, 0}), 0, seSuccess},
                      ReadFormCase{"OneByteShort", Bytes({0x02, 0, 0, 3, 0xAA, 0xBB}), 0, seInvalidInputArgs},
                      ReadFormCase{"HugeLength", Bytes({0x02, 0xFF, 0xFF, 0xFF, 0xAA}), 0, seInvalidInputArgs},
                      // The length is not read when the header itself is cut.
                      ReadFormCase{"CutHeader", Bytes({0x02, 0, 0}), 0, seInvalidInputArgs},
                      ReadFormCase{"HeaderPastEnd", Bytes({0x02, 0, 0, 0}), 1, seInvalidInputArgs},
                      ReadFormCase{"NegativeOffset", Bytes({0x02, 0, 0, 0}), -1, seInvalidInputArgs}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(HandshakeMessage, ReadFormTakesTheTypeFromTheHeader) {
  // Three headers with empty bodies lie back to back at 0, 4 and 8. Data after the announced body
  // is no error, and a type byte without a known message type, here 0xC8, gives htNothing instead
  // of an exception.
  const TBytes data = Bytes({0x01, 0, 0, 0, 0x02, 0, 0, 0, 0xC8, 0, 0, 0});
  EXPECT_EQ(THandshakeMessage(data, 0).GetMessageType(), htClientHello);
  EXPECT_EQ(THandshakeMessage(data, 4).GetMessageType(), htServerHello);
  EXPECT_EQ(THandshakeMessage(data, 8).GetMessageType(), htNothing);
}

// ---------------------------------------------------------------------------
// Readers.

TEST(HandshakeMessage, ReadersAreBigEndianAndStopAtTheBodyEnd) {
  // The header announces 20 bytes, so the body ends after 0x14 and the closing 0xEE lies outside
  // it. Each byte value equals its place in the body, which makes a wrong width or order show at
  // once.
  const TBytes data = Bytes({0x0F, 0, 0, 20, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                             0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0xEE});
  THandshakeMessage m(data, 0);
  EXPECT_EQ(m.ReadInt8(), 0x01);
  EXPECT_EQ(m.ReadInt16(), 0x0203);
  EXPECT_EQ(m.ReadInt24(), 0x040506u);
  EXPECT_EQ(m.ReadInt32(), 0x0708090Au);
  EXPECT_EQ(m.ReadInt64(), 0x0B0C0D0E0F101112ull);
  // The integers took 1 + 2 + 3 + 4 + 8 = 18 of the 20 bytes.
  EXPECT_EQ(m.Remaining(), 2);
  TBytes into = Bytes({0, 0, 0});
  // Only index 1 of the target may change; the zeros on both sides would reveal a write that is
  // too wide or misplaced.
  m.ReadBytesInto(into, 1, 1);
  EXPECT_EQ(into, Bytes({0, 0x13, 0}));
  // One byte left (the 0xEE after the body is not part of the message).
  ExpectKqError([&] { m.ReadInt16(); }, seInvalidMessage, "Protocol error: message is invalid");
  // The refused two-byte read left the position alone, so the last byte can still be read on its
  // own.
  EXPECT_EQ(m.Remaining(), 1);
  TBytes last;
  m.ReadBytes(last, 1);
  EXPECT_EQ(last, Bytes({0x14}));
  // Skip returns the position after the move; with nothing left that is the body end, and a count
  // of zero is accepted even there.
  EXPECT_EQ(m.Skip(0), m.GetBodyEnd());
  ExpectKqCode([&] { m.ReadInt8(); }, seInvalidMessage);
}

TEST(HandshakeMessage, CountsOutsideTheBodyAreRefused) {
  const TBytes data = Bytes({0x0F, 0, 0, 4, 1, 2, 3, 4});
  THandshakeMessage m(data, 0);
  TBytes out;
  ExpectKqCode([&] { m.ReadBytes(out, -1); }, seInvalidMessage);
  ExpectKqCode([&] { m.ReadBytes(out, 5); }, seInvalidMessage);
  ExpectKqCode([&] { m.Skip(-1); }, seInvalidMessage);
  ExpectKqCode([&] { m.Skip(5); }, seInvalidMessage);
  TBytes small(2);
  // Here the message has enough bytes but the target does not: 1 + 2 = 3 exceeds its size of 2. A
  // mistake of the caller gives seInvalidInputArgs, whereas too little message data gives
  // seInvalidMessage.
  ExpectKqCode([&] { m.ReadBytesInto(small, 1, 2); }, seInvalidInputArgs);
  // Nothing was consumed by the refused reads.
  EXPECT_EQ(m.Remaining(), 4);
  // The read limit moves only between the position and the end of the data.
  m.SetBodyEnd(m.GetPosition() + 2);
  EXPECT_EQ(m.Remaining(), 2);
  // Four bytes are still in the data, but the limit now leaves two, and the limit is what the
  // readers obey.
  ExpectKqCode([&] { m.ReadInt24(); }, seInvalidMessage);
  // The data has 8 bytes, so 9 is the first refused end.
  ExpectKqCode([&] { m.SetBodyEnd(9); }, seInvalidInputArgs);
  ExpectKqCode([&] { m.SetBodyEnd(m.GetPosition() - 1); }, seInvalidInputArgs);
  // A read-form message is never written.
  ExpectKqCode([&] { m.WriteInt8(1); }, seInvalidInputArgs);
  ExpectKqCode([&] { m.Init(htFinished); }, seInvalidInputArgs);
}

// ---------------------------------------------------------------------------
// Writers.

TEST(HandshakeMessage, WriteFormStartsEmptyAndWritesTheHeader) {
  THandshakeMessage m;
  EXPECT_TRUE(m.IsWriteForm());
  EXPECT_EQ(m.GetCapacity(), 18432);
  EXPECT_EQ(m.GetBodyStart(), 4);
  // These four bytes must vanish: Init starts the body afresh, and the header written next has to
  // announce length 0.
  m.WriteInt32(0xDEADBEEF);
  m.Init(htFinished);
  m.WriteHeader();
  EXPECT_EQ(Written(m), Bytes({0x14, 0, 0, 0}));

  m.Init(htCertificateVerify);
  m.WriteInt8(0xAB);
  // The return value is the buffer index where the number was placed, not the end after it: the
  // body starts at 4, WriteInt8 filled index 4, so this one begins at 5.
  EXPECT_EQ(m.WriteInt16(0x0102), 5);
  m.WriteInt24(0x030405);
  m.WriteInt32(0x06070809);
  m.WriteInt64(0x0A0B0C0D0E0F1011ull);
  m.WriteBytes(Bytes({0x12, 0x13}));
  // Offset 1 and count 2 select 0x21 and 0x22 from the middle of the source.
  m.WriteBytes(Bytes({0x20, 0x21, 0x22, 0x23}), 1, 2);
  m.WriteBuf8(TBytes());
  m.WriteBuf16(Bytes({0x30}));
  m.WriteBuf24(Bytes({0x40, 0x41}));
  m.WriteHeader();
  // The length 31 is 1 + 2 + 3 + 4 + 8 for the integers, 2 + 2 for the plain bytes, and 1, 3 and 5
  // for the three vectors with their length prefixes. An empty vector still writes its prefix, a
  // single zero.
  EXPECT_EQ(Written(m), Bytes({0x0F, 0, 0, 31, 0xAB, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                               0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x21, 0x22, 0x00, 0x00, 0x01,
                               0x30, 0x00, 0x00, 0x02, 0x40, 0x41}));
  // What was written reads back through the read form.
  const TBytes copy = Written(m);
  // The read form refers to the bytes it is given, so copy has to be a named object that outlives
  // r.
  THandshakeMessage r(copy, 0);
  EXPECT_EQ(r.GetMessageType(), htCertificateVerify);
  EXPECT_EQ(r.BodyLength(), 31);
}

// Over-long vectors and out-of-range values never reach the wire cut.
TEST(HandshakeMessage, LengthsThatDoNotFitTheirFieldAreRefused) {
  struct Case {
    const char* Name;
    std::function<void(THandshakeMessage&)> Write;
  };
  // Each vector or integer is the smallest that no longer fits its field, such as 256 for one
  // length byte. WriteBytesRange asks for 2 + 3 = 5 bytes out of 4.
  const Case cases[] = {
      {"Buf8", [](THandshakeMessage& m) { m.WriteBuf8(TBytes(256)); }},
      {"Buf16", [](THandshakeMessage& m) { m.WriteBuf16(TBytes(65536)); }},
      {"Buf24", [](THandshakeMessage& m) { m.WriteBuf24(TBytes(0x1000000)); }},
      {"Int24", [](THandshakeMessage& m) { m.WriteInt24(0x1000000); }},
      {"WriteBytesRange", [](THandshakeMessage& m) { m.WriteBytes(TBytes(4), 2, 3); }},
      {"NegativeReserve", [](THandshakeMessage& m) { m.Reserve(-1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    THandshakeMessage m;
    m.Init(htClientHello);
    m.WriteInt8(7);
    ExpectKqCode([&] { c.Write(m); }, seInvalidInputArgs);
    // The body still holds just the byte 7, so the check comes before anything is written; a
    // length prefix left behind would make this larger than 1.
    EXPECT_EQ(m.BodyLength(), 1);
  }
  // The longest vectors of each field pass.
  THandshakeMessage m;
  m.WriteBuf8(TBytes(255));
  m.WriteBuf16(TBytes(65535));
  EXPECT_EQ(m.BodyLength(), 1 + 255 + 2 + 65535);
  // The one-byte prefix is at 4. The first vector takes 1 + 255 = 256 bytes, which puts the
  // two-byte prefix of the second at 260 and 261.
  EXPECT_EQ(m.GetData()[4], 0xFF);
  EXPECT_EQ(m.GetData()[4 + 256], 0xFF);
  EXPECT_EQ(m.GetData()[4 + 257], 0xFF);
}

TEST(HandshakeMessage, BodyAboveTheHeaderLengthIsRefused) {
  THandshakeMessage m;
  m.Init(htCertificate);
  // One more than 0xFFFFFF, the largest number a 24-bit length can hold. The reservation itself
  // succeeds; the limit is enforced when the header is written.
  m.Reserve(0x1000000);
  ExpectKqCode([&] { m.WriteHeader(); }, seInvalidInputArgs);
}

TEST(HandshakeMessage, GrowsByAtLeast8192AndExactlyForOneLargeAppend) {
  THandshakeMessage m;
  // With the 4 header bytes this fills the initial buffer to the last byte, so the next append has
  // to grow it.
  m.Reserve(18432 - 4);
  EXPECT_EQ(m.GetCapacity(), 18432);
  m.WriteInt8(1);
  EXPECT_EQ(m.GetCapacity(), 18432 + 8192);
  m.WriteBytes(TBytes(100000, 0x5A));
  // 18433 bytes were in use, and 100000 more need 118433. One step of 8192 from 26624 would reach
  // only 34816, so the size becomes exactly what is needed.
  EXPECT_EQ(m.GetCapacity(), 18432 + 1 + 100000);
  EXPECT_EQ(m.GetBodyEnd(), m.GetCapacity());
  EXPECT_EQ(m.GetData().back(), 0x5A);
}

TEST(HandshakeMessage, PatchersOverwriteOnlyWrittenBytes) {
  THandshakeMessage m;
  m.Init(htServerHello);
  // Reused bytes under a reservation read as zero.
  m.WriteInt32(0xFFFFFFFF);
  // Init rewinds without replacing the buffer, so the 0xFF bytes still lie where Reserve is about
  // to hand out space; Reserve has to zero them.
  m.Init(htServerHello);
  const int32_t at = m.GetBodyEnd();
  m.Reserve(3);
  EXPECT_EQ(Body(m), Bytes({0, 0, 0}));
  m.WriteBytes(Bytes({9, 9}));
  // The usual way to fill in a length afterwards: reserve the field, write the content, then
  // patch. The end is 5 past at, and less the 3 bytes of the field itself that leaves 2.
  m.SetInt24At(static_cast<uint32_t>(m.GetBodyEnd() - at - 3), at);
  m.SetInt16At(0x0102, at + 3);
  // This replaces the high byte of the 24-bit length just patched, which is why 0x7F stands before
  // 0, 2 below.
  m.SetInt8At(0x7F, at);
  EXPECT_EQ(Body(m), Bytes({0x7F, 0, 2, 1, 2}));

  // The end is the first index not written. Each patch below starts early enough that only its
  // last byte reaches that index, and it is refused all the same.
  const int32_t end = m.GetBodyEnd();
  ExpectKqCode([&] { m.SetInt8At(1, end); }, seInvalidInputArgs);
  ExpectKqCode([&] { m.SetInt16At(1, end - 1); }, seInvalidInputArgs);
  ExpectKqCode([&] { m.SetInt24At(1, end - 2); }, seInvalidInputArgs);
  ExpectKqCode([&] { m.SetInt8At(1, -1); }, seInvalidInputArgs);
  // A patched length that does not fit its field.
  ExpectKqCode([&] { m.SetInt8At(256, at); }, seInvalidInputArgs);
  ExpectKqCode([&] { m.SetInt16At(65536, at); }, seInvalidInputArgs);
  ExpectKqCode([&] { m.SetInt24At(0x1000000, at); }, seInvalidInputArgs);
  // None of the refused patches left a partly written field.
  EXPECT_EQ(Body(m), Bytes({0x7F, 0, 2, 1, 2}));
}

// ---------------------------------------------------------------------------
// Receive buffer.

TEST(RecordMessage, EnsureFreeGrowsToExactlyWhatIsNeeded) {
  TRecordMessage r;
  EXPECT_EQ(r.Data.size(), 55296u);
  r.WritePos = 55000;
  // 55000 + 296 is exactly 55296, so the buffer already suffices and must not grow.
  r.EnsureFree(296);
  EXPECT_EQ(r.Data.size(), 55296u);
  r.EnsureFree(1000);
  EXPECT_EQ(r.Data.size(), 56000u);
  ExpectKqCode([&] { r.EnsureFree(-1); }, seInvalidInputArgs);
  // The payload is the same vector as Data, not a copy.
  EXPECT_EQ(&r.Payload(), &r.Data);
}

TEST(RecordMessage, CompactMovesUnreadBytesOnlyPastTheThreshold) {
  struct Case {
    int32_t ReadPos;
    int32_t Unread;
    int32_t ReadAfter;
    int32_t WriteAfter;
  };
  // 16384 is the first read position that triggers a move; at 16383 the bytes stay where they are.
  // With nothing unread both positions return to 0 whatever the read position, as there is nothing
  // to copy.
  const Case cases[] = {{20000, 100, 0, 100}, {16384, 100, 0, 100}, {16383, 100, 16383, 16483}, {500, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ReadPos);
    TRecordMessage r;
    for (int32_t i = 0; i < c.Unread; ++i) r.Data[static_cast<size_t>(c.ReadPos + i)] = static_cast<uint8_t>(i + 1);
    r.ReadPos = c.ReadPos;
    r.WritePos = c.ReadPos + c.Unread;
    r.Compact();
    EXPECT_EQ(r.ReadPos, c.ReadAfter);
    EXPECT_EQ(r.WritePos, c.WriteAfter);
    // The bytes 1 to 100 must arrive in order at the new read position, since positions alone
    // would not show a bad move.
    for (int32_t i = 0; i < c.Unread; ++i) ASSERT_EQ(r.Data[static_cast<size_t>(c.ReadAfter + i)], i + 1);
  }
}

TEST(RecordMessage, RecordHeadersCarryTypeVersionAndLength) {
  TRecordMessage r;
  r.ContentType = ctHandshake;
  r.Version = {3, 3};
  // The header goes to ReadPos, so a position other than 0 shows that the method does not simply
  // write at the start of Data.
  r.ReadPos = 10;
  r.WriteHeaderAt(0x1234);
  EXPECT_EQ(TBytes(r.Data.begin() + 10, r.Data.begin() + 15), Bytes({22, 3, 3, 0x12, 0x34}));
  ExpectKqCode([&] { r.WriteHeaderAt(0x10000); }, seInvalidInputArgs);
  // Four bytes remain, one fewer than the header takes.
  r.ReadPos = static_cast<int32_t>(r.Data.size()) - 4;
  ExpectKqCode([&] { r.WriteHeaderAt(1); }, seInvalidInputArgs);

  TRecordMessageInfo info;
  info.ContentType = ctApplicationData;
  info.Version = {3, 1};
  // The sixth byte is a guard: it must still be 0xEE after a five-byte header is written.
  TBytes out(6, 0xEE);
  info.WriteHeader(out, 300);
  // The length 300 is 1 * 256 + 44, high byte first.
  EXPECT_EQ(out, Bytes({23, 3, 1, 1, 44, 0xEE}));
  TBytes shortBuffer(4);
  ExpectKqCode([&] { info.WriteHeader(shortBuffer, 1); }, seInvalidInputArgs);
  ExpectKqCode([&] { info.WriteHeader(out, 0x10000); }, seInvalidInputArgs);
}

}  // namespace
}  // namespace tavrin
