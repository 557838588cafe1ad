// Type details rows, collation code pages, language codes, the variant map
// and the encoding cache.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tds/tds_command_context.h"
#include "tds/tds_protocol.h"
#include "tds/tds_types.h"

namespace tavrin {
namespace {

TEST(TypeTableTest, RowsAndKnownTypes) {
  const TTdsTypeToDetailsArray& t = Tds7TypeDetails();
  int known = 0;
  for (const TTdsTypeDatails& r : t) known += r.IsKnown() ? 1 : 0;
  // The total covers the whole table, so adding or dropping a known row means updating this
  // number.
  EXPECT_EQ(known, 41);
  EXPECT_FALSE(t[0x21].IsKnown());
  EXPECT_TRUE(t[NULLTYPE].IsKnown());
  EXPECT_EQ(t[BINARYTYPE].MaxSize, 8000);
  // One type byte can carry different limits in the two tables, here 8000 against 65536, so their
  // rows are not interchangeable.
  EXPECT_EQ(TdsBaseTypeDetails()[BINARYTYPE].MaxSize, 65536);
  EXPECT_FALSE(TdsBaseTypeDetails()[GUIDTYPE].IsKnown());
  EXPECT_FALSE(TdsBaseTypeDetails()[NTEXTTYPE].IsKnown());
  const TTdsTypeDatails& nv = t[NVARCHARTYPE];
  EXPECT_EQ(nv.TokenName, "NVARCHARTYPE");
  EXPECT_EQ(nv.DeclarationFormat, "NVARCHAR(%s)");
  EXPECT_EQ(nv.LengthClass, LENGTH_TYPE_USHORT);
  // Counted in characters: 4000 UTF-16 units fill 8000 bytes.
  EXPECT_EQ(nv.MaxSize, 4000);
  EXPECT_TRUE(nv.HasCollation && nv.IsWideText && nv.CanBePLP && nv.IsVariableLength && nv.HasSizeArgument);
  EXPECT_FALSE(nv.IsAnsiText || nv.IsFixedLength);
  // Five collation bytes plus a two-byte maximum length, the same layout the varchar case of
  // SplitVariantValue uses.
  EXPECT_EQ(nv.VariantPropertyBytes, 7);
  const TTdsTypeDatails& dec = t[DECIMALNTYPE];
  EXPECT_EQ(dec.DeclarationFormat, "DECIMAL(%d,%d)");
  EXPECT_TRUE(dec.HasPrecisionScale);
  // One sign byte plus 16 magnitude bytes, enough for 38 digits.
  EXPECT_EQ(dec.MaxSize, 17);
  EXPECT_EQ(dec.Precision, 38);
  // Negative, so a plain signed check of a length against MaxSize would reject every UDT value.
  EXPECT_EQ(t[UDTTYPE].MaxSize, -1);
  EXPECT_TRUE(t[TEXTTYPE].HasTextPointer && t[TEXTTYPE].HasTableName);
  EXPECT_EQ(t[INTNTYPE].DisplayName, "");
  EXPECT_TRUE(t[INTNTYPE].IsSizedByLength);
}

struct CollationCase {
  uint16_t LCIDLow;
  uint16_t Flags;
  uint8_t SortId;
  uint16_t CodePage;
};

void PrintTo(const CollationCase& c, std::ostream* os) {
  *os << "LCID " << c.LCIDLow << ", sort id " << int{c.SortId} << ", code page " << c.CodePage;
}

class CollationTest : public ::testing::TestWithParam<CollationCase> {};

TEST_P(CollationTest, CodePageAndEncoding) {
  const CollationCase& c = GetParam();
  TTDSCollation col{c.LCIDLow, c.Flags, c.SortId};
  EXPECT_EQ(CodePageByCollation(col), c.CodePage);
  TTDS7Protocol p;
  // Bound by reference because the checks below compare addresses: the lookup must hand out the
  // shared Encoding, not an equal copy.
  Encoding& e = p.GetContext().GetEncodingByCollation(col);
  // 0 means the collation has no code page; the lookup then falls back to the default encoding
  // instead of failing.
  if (c.CodePage == 0) {
    EXPECT_EQ(&e, &Encoding::Default());
    EXPECT_EQ(&e, &p.GetContext().GetDefaultEncoding());
  } else {
    EXPECT_EQ(&e, &Encoding::GetEncoding(c.CodePage));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CollationTest,
                         ::testing::Values(CollationCase{0x0419, 0, 52, 1252},  // sort id wins over LCID
                                           CollationCase{0x0409, 0, 0, 1252}, CollationCase{0x0419, 0, 0, 1251},
                                           CollationCase{0x0439, 0, 0, 0},     // Unicode-only locale
                                           CollationCase{0x0409, 0x000F, 0, 1252},  // high LCID bits ignored
                                           CollationCase{0x0411, 0, 0, 932}, CollationCase{0, 0, 30, 437},
                                           CollationCase{0, 0, 217, 1252}, CollationCase{0, 0, 218, 0}));

TEST(CollationTest, WireBytesRoundTrip) {
  // LCID and flags are little-endian: 09 04 reads as 0x0409 and D0 00 as 0x00D0. The last byte is
  // the sort id.
  const uint8_t wire[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};
  TTDSCollation c = TTDSCollation::FromBytes(wire);
  EXPECT_EQ(c.LCIDLow, 0x0409);
  EXPECT_EQ(c.FlagsWord, 0x00D0);
  EXPECT_EQ(c.SortId, 0x34);
  uint8_t back[5];
  c.ToBytes(back);
  EXPECT_EQ(0, memcmp(back, wire, 5));
}

TEST(LookupTablesTest, Sizes) {
  EXPECT_EQ(LCIDTableEntryCount(), 298);
  EXPECT_EQ(LanguageCodeCount(), 113);
  EXPECT_EQ(VariantTypeToTdsParamType().size(), 258u);
  int mapped = 0;
  for (uint8_t v : VariantTypeToTdsParamType()) mapped += v != 0;
  EXPECT_EQ(mapped, 15);
  EXPECT_EQ(TdsParamTypeOfVariantType(6), FLT8TYPE);  // currency goes as a float
  EXPECT_EQ(TdsParamTypeOfVariantType(256), BIGVARCHRTYPE);
  // With 258 entries the last index is 257, so 258 and -1 test both edges: they give 0 instead of
  // reading outside the table.
  EXPECT_EQ(TdsParamTypeOfVariantType(258), 0);
  EXPECT_EQ(TdsParamTypeOfVariantType(-1), 0);
}

TEST(CharsetTest, SetCollationByCharset) {
  struct Case {
    const char* Name;
    uint16_t Lcid;
    uint8_t Flags;  // starting flags 0x11
  } cases[] = {{"en_US", 0x0409, 0xD0}, {"ru", 0x0419, 0xD0}, {"xx", 0, 0x11},
               {"hsb", 0, 0x11},  // only two characters are compared
               {"", 0, 0x11}};
  TTDS7Protocol p;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TTDS7CommandContext& ctx = p.GetContext();
    // Set again on each pass because the context is shared: the 0xD0 left by "ru" would otherwise
    // still be there for "xx". A name that is not found resets the LCID to 0 but leaves the flags
    // alone.
    ctx.CharsetCollationFlags = 0x11;
    ctx.SetCollationByCharset(c.Name);
    EXPECT_EQ(ctx.CharsetLCID, c.Lcid);
    EXPECT_EQ(ctx.CharsetCollationFlags, c.Flags);
  }
  EXPECT_EQ(LCIDByLanguageCode("ja"), 0x0411u);
}

TEST(EncodingCacheTest, ConcurrentFillersAgree) {
  const uint8_t sortIds[] = {30, 40, 80, 104, 112, 128, 136, 144, 152, 192, 196, 198, 194, 204, 50};
  // One vector per thread, sized before the threads start, so the threads do not write to each
  // other's results and need no lock here.
  std::vector<std::vector<Encoding*>> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round)
        for (uint8_t id : sortIds) seen[t].push_back(&TdsEncodingByCollation(TTDSCollation{0, 0, id}));
    });
  for (std::thread& th : threads) th.join();
  for (int t = 1; t < 8; ++t) EXPECT_EQ(seen[t], seen[0]);
  // The first 15 pointers come from round 0, in the order of sortIds, so index i means the same id
  // on both sides.
  for (size_t i = 0; i < std::size(sortIds); ++i)
    EXPECT_EQ(seen[0][i], &Encoding::GetEncoding(CodePageBySortId(sortIds[i])));
}

TEST(VersionTest, TableBothWays) {
  struct Case {
    uint32_t Value;
    TTDSVersion Short;
  } cases[] = {{0x05000000, TTDSVersion::tds50}, {0x70000000, TTDSVersion::tds70}, {0x71000001, TTDSVersion::tds71},
               {0x72090002, TTDSVersion::tds72}, {0x730A0003, TTDSVersion::tds73}, {0x74000004, TTDSVersion::tds74}};
  for (const Case& c : cases) {
    EXPECT_EQ(TDSVersionToEnum(c.Value), c.Short);
    EXPECT_EQ(EnumToTDSVersion(c.Short), c.Value);
  }
  // This direction accepts more: 0x730B0003 also maps to tds73, while EnumToTDSVersion gives
  // 0x730A0003 for it.
  EXPECT_EQ(TDSVersionToEnum(0x730B0003), TTDSVersion::tds73);
  try {
    TDSVersionToEnum(0x75000000);
    // FAIL returns from the test instead of throwing, so the handler below cannot hide a missing
    // exception.
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Unknown protocol version 75000000");
  }
}

}  // namespace
}  // namespace tavrin
