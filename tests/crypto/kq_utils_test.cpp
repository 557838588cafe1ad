// Word and buffer helpers: comparison rules, nibble reversal, byte order,
// XOR into a block, and the stirring step checked against a Python model.
#include "crypto/kq_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto_test_util.h"

namespace tavrin {
namespace {

using testing::FromString;
using testing::ToHex;

// One row feeds all three comparison functions. The compare value is matched exactly for
// CompareMem and CompareMemSigned, but SecureCompare is only held to agree on equal or not equal.
struct CompareCase {
  std::string a, b;
  // Must not exceed the shorter string, because the functions receive bare pointers and cannot
  // check the lengths themselves.
  size_t count;
  int32_t compare;  // CompareMem: b[i] - a[i] at the first difference
};

TEST(KqUtilsTest, CompareMemAndSecureCompareFollowTheirRules) {
  const CompareCase cases[] = {
      {"", "", 0, 0},
      {"abc", "abc", 3, 0},
      {"abc", "abd", 3, 'd' - 'c'},             // b larger: positive
      {"abd", "abc", 3, 'c' - 'd'},             // a larger: negative
      {"\x01xyz", "\xffxyz", 4, 0xff - 0x01},   // bytes compare unsigned
      {"\xff", "\x01", 1, 0x01 - 0xff},
      {"abX", "abY", 2, 0},                      // difference beyond count
      {"Aaaa", "Baaz", 4, 'B' - 'A'},            // first difference wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(CompareMem(c.a.data(), c.b.data(), c.count), c.compare);
    EXPECT_EQ(CompareMemSigned(c.a.data(), c.b.data(), c.count), c.compare);
    // SecureCompare gives no ordering, so only its zero result is compared. For "abc" and "abd" it
    // yields 0x63 ^ 0x64 = 0x07, where CompareMem yields 1.
    EXPECT_EQ(SecureCompare(c.a.data(), c.b.data(), c.count) == 0, c.compare == 0);
  }
}

TEST(KqUtilsTest, SecureCompareSeesEveryPositionOfLongBuffers) {
  // 4099 is 4096 + 3, so the last two positions tested, 4097 and 4098, lie past the last whole
  // word. A loop over words that dropped the tail would miss them.
  TBytes a = testing::PseudoRandomBytes(4099, 1);
  EXPECT_EQ(SecureCompare(a.data(), a.data(), a.size()), 0);
  for (size_t pos : {size_t{0}, size_t{1}, size_t{2048}, a.size() - 2, a.size() - 1}) {
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xff}}) {
      // A new copy for each flip keeps exactly one byte different, which is what lets the result
      // be compared with flip itself.
      TBytes b = a;
      b[pos] ^= flip;
      EXPECT_NE(SecureCompare(a.data(), b.data(), a.size()), 0) << pos;
      // The result is the OR of the XORs: exactly the flipped bits here.
      EXPECT_EQ(SecureCompare(a.data(), b.data(), a.size()), flip) << pos;
    }
  }
}

TEST(KqUtilsTest, ReverseNibbleBitsAndRotation) {
  // Only the low four bits count, and the rest of the word is ignored: 0x1E has the low nibble
  // 1110, which reverses to 0111 = 7, and 16 has the low nibble 0.
  const std::pair<uint32_t, uint8_t> nibbles[] = {{0, 0}, {1, 8}, {2, 4}, {4, 2}, {8, 1}, {6, 6},
                                                  {3, 12}, {0xF, 0xF}, {16, 0}, {0x1E, 7}, {0xFFFFFFF1u, 8}};
  for (auto [x, r] : nibbles) EXPECT_EQ(ReverseNibbleBits(x), r) << x;

  // Counts of 0 and 32 are the edge cases: a plain right shift by 32 - n would shift by the full
  // width when n is 0, which C++ leaves undefined.
  EXPECT_EQ(RotateLeft32(0x80000001u, 0), 0x80000001u);
  EXPECT_EQ(RotateLeft32(0x80000001u, 1), 0x00000003u);
  EXPECT_EQ(RotateLeft32(0x12345678u, 8), 0x34567812u);
  EXPECT_EQ(RotateLeft32(0x12345678u, 32), 0x12345678u);  // n mod 32
  EXPECT_EQ(RotateLeft32(0x12345678u, 36), 0x23456781u);
}

TEST(KqUtilsTest, ByteOrderHelpers) {
  EXPECT_EQ(ByteSwap32(0x01020304u), 0x04030201u);
  EXPECT_EQ(ByteSwap64(0x0102030405060708ull), 0x0807060504030201ull);

  uint32_t w[3] = {0x01020304u, 0xa0b0c0d0u, 0};
  uint32_t d[3];
  // The count is in words, not bytes. Only two are converted here, so d[2] stays uninitialized and
  // must not be read.
  ByteSwap32Array(w, d, 2);
  EXPECT_EQ(d[0], 0x04030201u);
  EXPECT_EQ(d[1], 0xd0c0b0a0u);
  ByteSwap32Array(w, w, 3);  // in place
  EXPECT_EQ(w[0], 0x04030201u);
  EXPECT_EQ(w[2], 0u);
  uint64_t q[2] = {0x0102030405060708ull, 0x1122334455667788ull};
  ByteSwap64Array(q, q, 2);
  EXPECT_EQ(q[0], 0x0807060504030201ull);
  EXPECT_EQ(q[1], 0x8877665544332211ull);

  TBytes b = FromString("0123456789");
  // The arguments are start and count, not start and end: 2 and 5 turn "23456" at indexes 2 to 6
  // into "65432".
  ReverseBytes(b, 2, 5);
  EXPECT_EQ(std::string(b.begin(), b.end()), "0165432789");
  ReverseBytes(b, 0, 4);
  EXPECT_EQ(std::string(b.begin(), b.end()), "5610432789");
  // One byte at the last index and a count of zero are both valid ranges that leave the text as it
  // was.
  ReverseBytes(b, 9, 1);
  ReverseBytes(b, 3, 0);
  EXPECT_EQ(std::string(b.begin(), b.end()), "5610432789");

  TBytes buf(12, 0);
  // The odd offsets show that no alignment is needed. The two words fill bytes 1 to 4 and 5 to 8,
  // and the zeros around them must survive.
  PutUInt32LE(0x11223344u, buf, 1);
  PutUInt32BE(0x55667788u, buf, 5);
  EXPECT_EQ(ToHex(buf), "004433221155667788000000");
  EXPECT_EQ(GetUInt32LE(buf, 1), 0x11223344u);
  EXPECT_EQ(GetUInt32BE(buf, 5), 0x55667788u);
  EXPECT_EQ(GetUInt32BE(buf, 1), 0x44332211u);
  // Eight bytes from offset 4 end exactly at the buffer's size of 12 and overwrite the 11 at byte
  // 4 as well as the whole big-endian word.
  PutUInt64BE(0x0102030405060708ull, buf, 4);
  EXPECT_EQ(ToHex(buf), "004433220102030405060708");
  EXPECT_EQ(GetUInt64BE(buf, 4), 0x0102030405060708ull);
}

TEST(KqUtilsTest, XorBlockXorsWholeWordsThenTheTail) {
  const TBytes src = testing::PseudoRandomBytes(11, 7);
  // The counts cover nothing, a tail alone, one whole word, a word with a tail of 3, and two words
  // with a tail of 3.
  for (size_t count : {size_t{0}, size_t{3}, size_t{4}, size_t{7}, size_t{11}}) {
    for (size_t wordOffset : {size_t{0}, size_t{1}}) {
      // With the largest count and offset the XOR ends at byte 4 + 11 = 15 of 20, so there are
      // always untouched bytes behind it to catch an overrun.
      uint32_t target[5];
      std::memset(target, 0xA5, sizeof target);
      XorBlock(target, wordOffset, src.data(), count);
      uint8_t bytes[20];
      std::memcpy(bytes, target, sizeof bytes);
      for (size_t i = 0; i < sizeof bytes; ++i) {
        const size_t start = 4 * wordOffset;
        uint8_t expect = (i >= start && i < start + count) ? static_cast<uint8_t>(0xA5 ^ src[i - start]) : 0xA5;
        EXPECT_EQ(bytes[i], expect) << "count " << count << " offset " << wordOffset << " byte " << i;
      }
    }
  }
  XorBlock(nullptr, 0, src.data(), src.size());  // absent target: nothing happens
}

TEST(KqUtilsTest, StirBytesMatchesPythonModel) {
  // Over zeros each byte becomes the top byte of the successive states.
  const uint32_t seeds[] = {0u, 1u, 0xdeadbeefu, 0xffffffffu};
  // Python integers do not wrap, so the modulo stands in for 32-bit overflow. From seed 0 the
  // states run 1, then 134775814 = 0x08088406, so the first two bytes are 00 and 08.
  std::string script =
      "import sys\n"
      "for s in [int(a) for a in sys.argv[1:]]:\n"
      "    out = []\n"
      "    for b in [0] * 40:\n"
      "        s = ((s ^ b) * 134775813 + 1) % 2**32\n"
      "        out.append(s >> 24)\n"
      "    print(bytes(out).hex(), s)\n";
  testing::ScratchDir dir;
  std::string path = dir.Write("stir.py", script);
  std::string cmd = "/usr/bin/python3 " + path;
  // The script prints one line per argument in the same order, so lines[i] belongs to seeds[i].
  for (uint32_t s : seeds) cmd += " " + std::to_string(s);
  auto lines = testing::Lines(testing::RunCommand(cmd));
  // This has to stop the test, since the loop below indexes lines without a check of its own.
  ASSERT_EQ(lines.size(), std::size(seeds));
  for (size_t i = 0; i < std::size(seeds); ++i) {
    uint8_t buf[40] = {};
    uint32_t state = StirBytes(seeds[i], buf, sizeof buf);
    EXPECT_EQ(ToHex(buf, sizeof buf) + " " + std::to_string(state), lines[i]);
    // The wrapper needs zeros of its own: buf now holds stirred bytes, and the input bytes feed
    // into the state.
    uint8_t buf2[40] = {};
    EXPECT_EQ(StirBytesWrapper(seeds[i], buf2, sizeof buf2), state);
    EXPECT_EQ(std::memcmp(buf, buf2, sizeof buf), 0);
  }
  EXPECT_EQ(StirBytes(1234u, nullptr, 16), 1234u);  // absent buffer: state unchanged
  uint8_t one[1] = {0x5a};
  EXPECT_EQ(StirBytes(0, one, 0), 0u);
  EXPECT_EQ(one[0], 0x5a);
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

#ifndef NDEBUG
// Debug builds assert the ranges of the byte-array forms.
TEST(KqUtilsDeathTest, DebugBuildsAssertRanges) {
  // Each call needs more than the three bytes there are: four, eight, and 2 + 2. The empty pattern
  // accepts whatever message the dying process prints.
  TBytes three(3);
  EXPECT_DEATH(GetUInt32LE(three, 0), "");
  EXPECT_DEATH(PutUInt64BE(1, three, 0), "");
  EXPECT_DEATH(ReverseBytes(three, 2, 2), "");
}
#endif

}  // namespace
}  // namespace tavrin
