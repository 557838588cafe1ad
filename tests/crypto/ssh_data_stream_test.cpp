// The SSH wire reader and writer against RFC 4251 section 5: the encodings of
// each type, the reader's refusals (with the position left in place), the
// writer's growth, and a round trip through both. Python's struct module
// gives an independent encoding of a mixed message.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "crypto/bigint/big_integer.h"
#include "crypto/crypto_test_util.h"
#include "crypto/kq_error_code.h"
#include "crypto/ssh_data_stream.h"

namespace tavrin {
namespace {

using testing::ToHex;

using testing::KqCode;

TBytes Hex(const std::string& h) { return HexToBytes(h); }

// Each call gets a new stream, so the hex holds the bytes of that one write and nothing left from
// another row.
std::string Written(const std::function<void(TSSH2DataStream&)>& f) {
  TSSH2DataStream out;
  f(out);
  return ToHex(out.ToBytes());
}

TEST(SSHDataStream, EncodingsOfEachType) {
  // The mpint rows turn on the top bit: 8000 gets a zero byte in front and the length 3, since it
  // would otherwise read as negative, while 7f goes out as it is. WriteBitCountBigInteger puts the
  // number of bits in the prefix instead and adds no zero byte: 511 gives 9, then the two bytes
  // 01ff.
  const std::pair<std::string, std::function<void(TSSH2DataStream&)>> kCases[] = {
      {"00000003008000", [](auto& o) { o.WriteMPInt(Hex("8000")); }},
      {"000000017f", [](auto& o) { o.WriteMPInt(Hex("7f")); }},
      {"00000000", [](auto& o) { o.WriteMPInt({}); }},
      {"000000020009", [](auto& o) { o.WriteMPInt(Hex("0009")); }},  // leading zeros kept
      {"0000000300ff00", [](auto& o) { o.WriteMPIntBuf(Hex("11ff0022"), 1, 2); }},
      {"00000000", [](auto& o) { o.WriteMPIntBuf(Hex("80"), 0, 0); }},
      {"00000000", [](auto& o) { o.WriteBigInteger(*TBigInteger::CreateFromInt(0)); }},
      {"0000000200ff", [](auto& o) { o.WriteBigInteger(*TBigInteger::CreateFromInt(255)); }},
      {"0000000809a378f9b2e332a7", [](auto& o) { o.WriteBigInteger(*TBigInteger::CreateFromString("9a378f9b2e332a7", 16)); }},
      {"0000000901ff", [](auto& o) { o.WriteBitCountBigInteger(*TBigInteger::CreateFromInt(511)); }},
      {"00000000", [](auto& o) { o.WriteBitCountBigInteger(*TBigInteger::CreateFromInt(0)); }},
      {"0100", [](auto& o) { o.WriteBoolean(true); o.WriteBoolean(false); }},
      {"14", [](auto& o) { o.WriteMessageType(20); }},
      {"abcd", [](auto& o) { o.WriteUInt16(0xABCD); }},
      {"deadbeef", [](auto& o) { o.WriteUInt32(0xDEADBEEF); }},
      {"fffffffffffffffe", [](auto& o) { o.WriteInt64(-2); }},
      {"0000000774657374696e67", [](auto& o) { o.WriteString(testing::FromString("testing")); }},
      {"0000000165", [](auto& o) { o.WriteString(testing::FromString("ae"), 1, 1); }},  // only the range
      {"00000000", [](auto& o) { o.WriteString({}); }},
      {"000000096e6f6e652c7a6c6962", [](auto& o) { o.WriteAString("none,zlib"); }},
      {"6869", [](auto& o) { o.WriteBuf(testing::FromString("xhiy"), 1, 2); }},
      // Two characters, five UTF-8 bytes: the count is of the bytes.
      {"00000005c3a9e282ac", [](auto& o) { o.WriteWString(u"\u00e9\u20ac"); }},
      {"00000000", [](auto& o) { o.WriteWString(u""); }},
  };
  for (const auto& [hex, write] : kCases) EXPECT_EQ(Written(write), hex);
  // The three refused writes share one stream, so the final count of 0 shows that none of them
  // left anything behind, not even a length prefix.
  TSSH2DataStream out;
  EXPECT_EQ(KqCode([&] { out.WriteBuf(Hex("0102"), 1, 2); }), seInvalidInputArgs);
  EXPECT_EQ(KqCode([&] { out.WriteString(Hex("0102"), -1, 1); }), seInvalidInputArgs);
  EXPECT_EQ(KqCode([&] { out.WriteBigInteger(*TBigInteger::CreateFromInt(-1)); }), seNegativeUnderflow);
  EXPECT_EQ(out.Count(), 0);
}

TEST(SSHDataStream, CapacityGrowth) {
  // Here write is the size of a single write into an empty stream. For {16, 40} doubling would add
  // 16 but 24 are missing, so the capacity becomes 40. For {2048, 2049} one byte is missing and
  // 1024 are added. From 0 doubling adds nothing, so the 3 missing bytes decide. An exact fit does
  // not grow.
  struct Case {
    int start;
    size_t write;
    int capacity;
  };
  // Below 1024 a buffer doubles (or grows by what is missing, when more);
  // from 1024 on it grows by at least 1024.
  const Case kCases[] = {{1024, 1025, 2048}, {16, 17, 32}, {16, 40, 40}, {2048, 2049, 3072},
                         {1024, 5000, 5000}, {0, 3, 3},    {1024, 1024, 1024}};
  for (const Case& c : kCases) {
    auto out = TSSH2DataStream::CreateWithCapacity(c.start);
    EXPECT_EQ(out->Capacity(), c.start);
    const TBytes data = testing::PseudoRandomBytes(c.write, c.write);
    out->WriteBuf(data);
    EXPECT_EQ(out->Capacity(), c.capacity) << c.start << " + " << c.write;
    // The result follows the count and not the capacity: 17 bytes come back from a buffer of 32.
    EXPECT_EQ(out->ToBytes(), data);
  }
  TSSH2DataStream fresh;
  EXPECT_EQ(fresh.Capacity(), 1024);
  fresh.WriteUInt32(7);
  // Clear sets the count back to 0 while the capacity still reads 1024, so the stream can be
  // filled again.
  fresh.Clear();
  EXPECT_EQ(fresh.Count(), 0);
  EXPECT_EQ(fresh.Capacity(), 1024);
  EXPECT_TRUE(fresh.ToBytes().empty());
  EXPECT_EQ(KqCode([] { TSSH2DataStream::CreateWithCapacity(-1); }), seInvalidInputArgs);
}

TEST(SSHDataReader, ReadsEachType) {
  // The fields stand in the order of the reads below. Each read must consume exactly its own
  // bytes, or every later value shifts. The closing 7a7a belongs to no field and is left for
  // ReadRest.
  const TBytes data = Hex("01" "00" "abcd" "deadbeef" "fffffffe" "fffffffffffffffe" "00000003616263"
                          "0000000200ff" "0000000901ff" "00000000" "7a7a");
  TSSH2DataReader in(data);
  EXPECT_EQ(in.Rest(), static_cast<int>(data.size()));
  // Peeking must not advance: the ReadBoolean that follows takes the same 01.
  EXPECT_EQ(in.PeekByte(), 1);
  EXPECT_TRUE(in.ReadBoolean());
  EXPECT_FALSE(in.ReadBoolean());
  EXPECT_EQ(in.ReadUInt16(), 0xABCD);
  EXPECT_EQ(in.ReadUInt32(), 0xDEADBEEFu);
  EXPECT_EQ(in.ReadInt32(), -2);
  EXPECT_EQ(in.ReadInt64(), -2);
  EXPECT_EQ(ToHex(in.ReadString()), "616263");
  EXPECT_EQ(in.ReadBigInteger()->ToInt32(), 255u);
  // The prefix counts bits, so 9 has to be rounded up to two bytes, 01ff. Taken as a byte count it
  // would swallow the fields behind it.
  EXPECT_EQ(in.ReadBitCountBigInteger()->ToInt32(), 511u);
  // A zero length is a valid number, zero, and not a shortfall.
  EXPECT_TRUE(in.ReadBigInteger()->IsZero());
  EXPECT_EQ(in.Rest(), 2);
  EXPECT_EQ(ToHex(in.ReadRest()), "7a7a");
  EXPECT_EQ(in.Rest(), 0);
  // At the end ReadRest returns an empty array, where ReadByte would raise.
  EXPECT_TRUE(in.ReadRest().empty());
  in.Reset();
  EXPECT_EQ(in.ReadByte(), 1);

  // The filler shows which bytes a read touched.
  TBytes buffer(8, 0xEE);
  TSSH2DataReader s(Hex("00000002abcd" "00000003616263"));
  // The last two arguments are the offset in the buffer and the room allowed there, and the result
  // is the string's length. Two bytes into a room of two is an exact fit.
  EXPECT_EQ(s.ReadStringToBuffer(buffer, 3, 2), 2);
  EXPECT_EQ(ToHex(buffer), "eeeeeeabcdeeeeee");
  EXPECT_EQ(KqCode([&] { s.ReadStringToBuffer(buffer, 0, 2); }), seUnexpectedEOP);  // longer than the room
  // Position 6 is the start of the second string's length prefix, after 4 + 2 bytes for the first.
  // Because the refused read left it there, the last call can still read the same string with more
  // room.
  EXPECT_EQ(s.Position(), 6);
  // 7 + 2 goes past the 8 bytes of the buffer. This is the caller's mistake and not a fault in the
  // data, hence the different error code.
  EXPECT_EQ(KqCode([&] { s.ReadStringToBuffer(buffer, 7, 2); }), seInvalidInputArgs);  // room outside the buffer
  EXPECT_EQ(s.ReadStringToBuffer(buffer, 0, 8), 3);
}

// Every shortfall raises 35 and leaves the position where it was.
TEST(SSHDataReader, ShortfallsLeaveThePosition) {
  struct Case {
    const char* what;
    std::string hex;
    std::function<void(TSSH2DataReader&)> read;
  };
  // The lengths from 2^31 up do not fit a signed 32-bit integer, so they must be refused and not
  // wrap to a negative count. The bit count 0x11 is 17 bits, which need three bytes where only two
  // follow.
  const Case kCases[] = {
      {"length 0xFFFFFFFF", "ffffffff0102", [](auto& r) { r.ReadString(); }},
      {"length 2^31", "8000000001", [](auto& r) { r.ReadString(); }},
      {"string past the end", "00000005abcd", [](auto& r) { r.ReadString(); }},
      {"mpint past the end", "00000002ab", [](auto& r) { r.ReadBigInteger(); }},
      {"bit count 2^31", "80000000ab", [](auto& r) { r.ReadBitCountBigInteger(); }},
      {"bit count past the end", "00000011abcd", [](auto& r) { r.ReadBitCountBigInteger(); }},
      {"uint32 of 3 bytes", "010203", [](auto& r) { r.ReadUInt32(); }},
      {"uint64 of 7 bytes", "01020304050607", [](auto& r) { r.ReadInt64(); }},
      {"uint16 of 1 byte", "01", [](auto& r) { r.ReadUInt16(); }},
      {"negative count", "0102", [](auto& r) { r.ReadBytes(-1); }},
      {"count past the end", "0102", [](auto& r) { r.ReadBytes(3); }},
      {"byte of nothing", "", [](auto& r) { r.ReadByte(); }},
      {"peek of nothing", "", [](auto& r) { r.PeekByte(); }},
  };
  for (const Case& c : kCases) {
    // One byte consumed first, so that "unchanged" is not just "still 0".
    const TBytes data = Hex("99" + c.hex);
    TSSH2DataReader r(data);
    r.ReadByte();
    EXPECT_EQ(KqCode([&] { c.read(r); }), seUnexpectedEOP) << c.what;
    // For the rows with a complete length prefix this also means the prefix was given back: a
    // reader that failed only after consuming it would stand at 5.
    EXPECT_EQ(r.Position(), 1) << c.what;
    EXPECT_EQ(r.Rest(), static_cast<int>(data.size()) - 1) << c.what;
  }
  // An empty array is valid input. Only a read that needs a byte raises, as the last two rows
  // above show.
  TSSH2DataReader empty(TBytes{});
  EXPECT_EQ(empty.Rest(), 0);
  EXPECT_TRUE(empty.ReadRest().empty());
}

// The end given with the data bounds every read; one beyond the data's size
// is cut to it rather than letting reads leave the array.
TEST(SSHDataReader, ExplicitEnd) {
  const TBytes data = Hex("0000000161" "ff");
  // The end at 5 falls right after the string "61", so the ff that follows exists in the array but
  // must stay out of reach.
  auto r = TSSH2DataReader::CreateWithLength(data, 5);
  EXPECT_EQ(ToHex(r->ReadString()), "61");
  EXPECT_EQ(KqCode([&] { r->ReadByte(); }), seUnexpectedEOP);
  auto beyond = TSSH2DataReader::CreateWithLength(data, 1000);
  EXPECT_EQ(beyond->Rest(), 6);
  beyond->ReadBytes(6);
  EXPECT_EQ(KqCode([&] { beyond->ReadByte(); }), seUnexpectedEOP);
  // A negative end counts as no data and does not raise, unlike the negative capacity refused by
  // TSSH2DataStream.
  EXPECT_EQ(TSSH2DataReader::CreateWithLength(data, -4)->Rest(), 0);
}

// A mixed message written here equals Python's struct encoding of it, and
// reads back to the same values.
TEST(SSHDataStream, RoundTripAgainstPython) {
  TSSH2DataStream out;
  out.WriteMessageType(50);
  out.WriteAString("user");
  out.WriteAString("ssh-connection");
  out.WriteBoolean(true);
  // The top bit of ff is set, so this goes out as 00ff01, which the Python side spells out by
  // hand.
  out.WriteMPInt(Hex("ff01"));
  // The value needs more than 32 bits, so a writer or reader that lost the upper half would be
  // caught.
  out.WriteInt64(1LL << 40);
  // This field has to stay last: Python does not encode it, and the comparison below cuts it off
  // the end.
  out.WriteString(testing::PseudoRandomBytes(300, 1));
  // The script sits inside double quotes on the command line, so it uses only single quotes
  // itself.
  const std::string expected = testing::RunCommand(
      "/usr/bin/python3 -c \"import struct,sys\n"
      "def s(b): return struct.pack('>I',len(b))+b\n"
      "print((bytes([50])+s(b'user')+s(b'ssh-connection')+b'\\x01'+s(b'\\x00\\xff\\x01')+struct.pack('>q',1<<40)).hex())\"");
  const std::string mine = ToHex(out.ToBytes());
  // Drops the random string in hex digits, two for each byte of its 4-byte length and 300 bytes of
  // data, 608 in all.
  EXPECT_EQ(mine.substr(0, mine.size() - 2 * (4 + 300)), testing::Lines(expected).at(0));

  // Reading everything back also covers the random string that the Python comparison left out, and
  // the final Rest of 0 shows that no stray bytes were written.
  TSSH2DataReader in(out.ToBytes());
  EXPECT_EQ(in.ReadByte(), 50);
  EXPECT_EQ(ToHex(in.ReadString()), ToHex(testing::FromString("user")));
  EXPECT_EQ(ToHex(in.ReadString()), ToHex(testing::FromString("ssh-connection")));
  EXPECT_TRUE(in.ReadBoolean());
  EXPECT_EQ(in.ReadBigInteger()->ToInt32(), 0xFF01u);
  EXPECT_EQ(in.ReadInt64(), 1LL << 40);
  EXPECT_EQ(in.ReadString(), testing::PseudoRandomBytes(300, 1));
  EXPECT_EQ(in.Rest(), 0);
}

}  // namespace
}  // namespace tavrin
