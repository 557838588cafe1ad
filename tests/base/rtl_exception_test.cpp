/*
 * Checks that a class made by the exception macro knows its ancestors by type and by name and
 * keeps its message, and that Format returns text of any length tried here uncut.
 */
#include "base/rtl_exception.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TAVRIN_DECLARE_EXCEPTION(EBaseSample, Exception)
TAVRIN_DECLARE_EXCEPTION(EChildSample, EBaseSample)

TEST(RtlException, ClassChainAndMessage) {
  EChildSample e("boom");
  EXPECT_EQ(e.Message(), "boom");
  EXPECT_STREQ(e.what(), "boom");
  EXPECT_EQ(e.ClassName(), "EChildSample");
  EXPECT_TRUE(e.InheritsFrom(EBaseSample::StaticClassInfo()));
  EXPECT_TRUE(e.ClassInfo().InheritsFromName("Exception"));
  // The relation runs upwards: a base object does not count as its child.
  EXPECT_FALSE(EBaseSample("x").InheritsFrom(EChildSample::StaticClassInfo()));
  EXPECT_FALSE(e.ClassInfo().InheritsFromName("EOther"));
}

TEST(RtlException, FormatGrowsPastSmallBuffer) {
  std::string big(1000, 'x');
  EXPECT_EQ(Format("%s-%d", big.c_str(), 7), big + "-7");
  EXPECT_EQ(Format("%.8X", 0x8002000Bu), "8002000B");
}

}  // namespace
}  // namespace tavrin
