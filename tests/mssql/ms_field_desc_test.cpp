// The SQL Server field descriptor: created through its class reference, and
// copied whole by Assign (a provider descriptor as source keeps the SQL
// Server slots as they were).
#include "mssql/ms_field_desc.h"

#include <gtest/gtest.h>

#include <memory>

#include "mssql/ms_types.h"

namespace tavrin {
namespace {

// Builds descriptors directly, with no server involved. The first test checks a new descriptor's
// class and defaults, the second fills a source with non-default values and assigns into one
// destination twice, so the second copy shows what survives from the first.
TEST(MSFieldDesc, ClassCreatesIt) {
  std::unique_ptr<TFieldDesc> f = TMSFieldDesc::Class().Create(nullptr);
  ASSERT_TRUE(f->InheritsFrom(TMSFieldDesc::StaticClassInfo()));
  ASSERT_TRUE(f->InheritsFrom(TCRFieldDesc::StaticClassInfo()));
  // Reached only once the class checks above passed, because a failed ASSERT leaves the test; the
  // static cast relies on that.
  const auto& ms = static_cast<const TMSFieldDesc&>(*f);
  EXPECT_FALSE(ms.IsServerHidden);
  EXPECT_FALSE(ms.IsTimestamp);
  EXPECT_TRUE(ms.BaseTableName.empty());
}

TEST(MSFieldDesc, AssignCopiesEverySlot) {
  TMSFieldDesc src(nullptr);
  src.Name = "doc";
  src.SetDataType(dtXML);
  src.DBType = 241;
  // Both flags start false, so setting them true makes a copy that skips them fail.
  src.IsServerHidden = true;
  src.IsTimestamp = true;
  src.BaseCatalogName = "db";
  src.BaseSchemaName = "dbo";
  src.BaseTableName = "t";
  src.UDTCatalogName = "udb";
  src.UDTSchemaName = "us";
  src.UDTName = "Point";
  src.AssemblyTypeName = "Geo.Point, Geo";
  src.XMLSchemaCollectionCatalogName = "xdb";
  src.XMLSchemaCollectionSchemaName = "xs";
  src.XMLSchemaCollectionName = "Docs";
  src.Expr = "a + 1";

  TMSFieldDesc dst(nullptr);
  dst.Assign(src);
  EXPECT_EQ(dst.Name, "doc");
  EXPECT_EQ(dst.GetDataType(), dtXML);
  EXPECT_EQ(dst.DBType, 241);
  EXPECT_TRUE(dst.IsServerHidden);
  EXPECT_TRUE(dst.IsTimestamp);
  EXPECT_EQ(dst.BaseCatalogName + "." + dst.BaseSchemaName + "." + dst.BaseTableName, "db.dbo.t");
  // Each part has its own text, so two slots copied crosswise would change the joined string.
  EXPECT_EQ(dst.UDTCatalogName + "|" + dst.UDTSchemaName + "|" + dst.UDTName + "|" + dst.AssemblyTypeName,
            "udb|us|Point|Geo.Point, Geo");
  EXPECT_EQ(dst.XMLSchemaCollectionCatalogName + "|" + dst.XMLSchemaCollectionSchemaName + "|" +
                dst.XMLSchemaCollectionName,
            "xdb|xs|Docs");
  EXPECT_EQ(dst.Expr, "a + 1");

  TCRFieldDesc plain(nullptr);
  plain.Name = "other";
  // Needs the earlier copy in dst: BaseTableName still holds "t" from it, while Name is
  // overwritten.
  dst.Assign(plain);
  EXPECT_EQ(dst.Name, "other");
  EXPECT_EQ(dst.BaseTableName, "t");
}

}  // namespace
}  // namespace tavrin
