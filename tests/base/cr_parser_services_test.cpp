// The base services the data-access core relies on, as it relies on them:
// the keyed lists' sorted insertion and lookup, the encodings of stream
// mode, the text helpers, tick arithmetic, the critical-section forms and
// the error codes it raises by number.
#include "base/cr_parser_services.h"

#include <gtest/gtest.h>

#include <string>

#include "base/byte_conv.h"
#include "base/cr_functions_time.h"
#include "base/cr_lists.h"
#include "base/encoding.h"
#include "base/kq_errors.h"

namespace tavrin {
namespace {

TEST(ParserServices, IntValueListSortedAddAndFind) {
  TIntValueStringList list;
  list.Add("b", 2);
  list.Add("A", 1);
  EXPECT_FALSE(list.Sorted());
  EXPECT_EQ(list.IndexOf("a"), 1);  // linear while unsorted
  list.Sort();
  EXPECT_EQ(list.GetName(0), "A");
  // In a sorted list Add returns the insertion position: "c" goes behind "A" and "b", at index 2.
  EXPECT_EQ(list.Add("c", 3), 2);
  try {
    // Names compare without case, so "B" collides with "b". The message quotes the refused
    // spelling, and the count stays 3.
    list.Add("B", 9);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "String \"B\" is already in the list");
  }
  EXPECT_EQ(list.GetCount(), 3);
}

TEST(ParserServices, StreamEncodings) {
  EXPECT_EQ(&Encoding::Default(), &Encoding::UTF8());
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80";
  EXPECT_EQ(Encoding::Default().GetBytes(text), TBytes(text.begin(), text.end()));
  // The text is one 1-byte, one 2-byte and one 4-byte character. In UTF-16 these take 1 + 1 + 2
  // units, hence 8 bytes, low byte first.
  TBytes wide = Encoding::Unicode().GetBytes(text);
  EXPECT_EQ(wide.size(), 8u);
  EXPECT_EQ(wide[0], 'a');
  EXPECT_EQ(wide[1], 0);
  EXPECT_EQ(Encoding::Unicode().GetString(wide), text);
  // Offset and length count bytes, not characters: bytes 2 and 3 are the single unit of the second
  // character.
  EXPECT_EQ(Encoding::Unicode().GetStringRange(wide, 2, 2), "\xC3\xA9");
}

TEST(ParserServices, TextHelpers) {
  // Positions are 1-based and 0 means not found. Starting at 3 passes over the "b" at 2.
  EXPECT_EQ(PosEx("b", "abcb", 3), 4);
  EXPECT_EQ(PosEx("x", "abc", 1), 0);
  std::string rest = "k=v=w";
  // SplitFirst cuts its first argument in place at the first separator only. Without a separator
  // it returns the whole text and leaves the argument empty.
  EXPECT_EQ(SplitFirst(rest, "="), "k");
  EXPECT_EQ(rest, "v=w");
  rest = "none";
  EXPECT_EQ(SplitFirst(rest, "="), "none");
  EXPECT_EQ(rest, "");
  EXPECT_EQ(TextBefore("a;b", ";"), "a");
  EXPECT_EQ(TextBefore("ab", ";"), "ab");
  EXPECT_EQ(BytesToHex(TBytes{0xAB, 0x01}), "ab01");
  EXPECT_EQ(GetCharAt("xyz", 2), "y");
  EXPECT_THROW(GetCharAt("xyz", 4), Exception);
}

TEST(ParserServices, RawMemory) {
  uint8_t buf[8] = {};
  // The value is stored low byte first in bytes 2 to 5, so 4 lands at offset 2 and 1 at offset 5.
  Marshal::WriteInt32(buf, 2, 0x01020304);
  EXPECT_EQ(buf[2], 4);
  EXPECT_EQ(buf[5], 1);
  TBytes dest(2, 7);
  Marshal::CopyFromPtr(buf, dest, 0, 0);  // nothing for a length of 0
  EXPECT_EQ(dest, TBytes(2, 7));
}

TEST(ParserServices, TicksAndSections) {
  // The 32-bit counter may wrap between start and end: 0x10 ticks up to the wrap and 0x10 after it
  // give 0x20.
  EXPECT_EQ(GetTickInterval(0xFFFFFFF0u, 0x10u), 0x20u);
  const uint64_t a = GetTickCountMs();
  EXPECT_GE(GetTickCountMs(), a);
  TCriticalSection cs;
  LockSection(cs);
  LockSection(cs);  // recursive
  UnlockSection(cs);
  UnlockSection(cs);
  EXPECT_TRUE(cs.TryEnter());
  cs.Leave();
}

TEST(ParserServices, SecureLibraryCodes) {
  EXPECT_EQ(seSuccess, 0);
  EXPECT_EQ(seInvalidInputArgs, 2);
  EXPECT_EQ(seConnectionNotSecure, 23);
  EXPECT_EQ(seSourceConnectionNotSecure, 24);
  EXPECT_EQ(seConnectionTimeout, 29);
  EXPECT_EQ(seNotEnoughData, 54);
  EXPECT_EQ(seSocketClosed, 93);
  EKqError e = EKqError::Create(seNotEnoughData);
  EXPECT_EQ(e.ErrorCode, seNotEnoughData);
  EXPECT_FALSE(e.Message().empty());
}

}  // namespace
}  // namespace tavrin
