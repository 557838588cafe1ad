// SQL Server type mapping: the server type names rules may use, which
// internal type a rule's column is fetched as (through the rules' own
// manager, as a record set looks it up), and the dtXML converters doing
// real conversions between blobs and texts.
#include "mssql/ms_map_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/rtl_exception.h"
#include "memdata/blob.h"
#include "mssql/ms_types.h"

namespace tavrin {
namespace {

// Follows a mapping rule through its lookups: a rule is added for a server type code, found again
// by a column's length and scale, and its field type then selects a fetch converter in the
// converter manager. The on-demand converters are run separately, on cells described by
// TConvertInfo. The type table and the manager come from global accessors, so the tests share
// them, while each test or helper call builds its own rules object. Most checks are table driven,
// with SCOPED_TRACE naming the failing case.
TEST(MSTypeNames, RulesAcceptExactlyTheRangesEachTypeAllows) {
  struct Case {
    uint16_t dbType;
    const char* name;
    bool length;
    bool scale;
  };
  const Case cases[] = {
      {msBit, "Bit", false, false},          {msTinyint, "Tinyint", false, false},
      {msSmallint, "Smallint", false, false}, {msInt, "Int", false, false},
      {msBigint, "Bigint", false, false},    {msDecimal, "Decimal", true, true},
      {msSmallmoney, "Smallmoney", false, false}, {msMoney, "Money", false, false},
      {msFloat, "Float", false, false},      {msReal, "Real", false, false},
      {msDatetime, "Datetime", false, false}, {msSmalldatetime, "Smalldatetime", false, false},
      {msDate, "Date", false, false},        {msTime, "Time", false, false},
      {msDatetime2, "Datetime2", false, false}, {msDatetimeoffset, "Datetimeoffset", false, false},
      {msChar, "Char", true, false},         {msVarchar, "Varchar", true, false},
      {msText, "Text", false, false},        {msNChar, "NChar", true, false},
      {msNVarchar, "NVarchar", true, false}, {msNText, "NText", false, false},
      {msBinary, "Binary", true, false},     {msVarbinary, "Varbinary", true, false},
      {msImage, "Image", false, false},      {msTimestamp, "Timestamp", false, false},
      {msUniqueIdentifier, "UniqueIdentifier", false, false}, {msSqlVariant, "SqlVariant", false, false},
      {msXml, "Xml", false, false},
  };
  TMSMapRules rules;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TDBTypeInfo* info = DBTypeInfos().FindTypeInfo(c.dbType);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Name, c.name);
    // Comparing pointers, not just names, shows that the lookup by code and the lookup by name end
    // at the same entry.
    EXPECT_EQ(DBTypeInfos().FindTypeInfoByName(c.name, msDBTypeBase), info);

    // A bound of -1 leaves that range open, so even types that allow neither length nor scale
    // accept this rule.
    EXPECT_NE(rules.AddRule("", c.dbType, -1, -1, -1, -1, dtString, -1, -1, false, ""), nullptr);
    // Taken after the unrestricted rule went in, so the later comparison shows that a refused rule
    // leaves nothing behind in the list.
    const int before = rules.Count();
    if (c.length) {
      EXPECT_NE(rules.AddRule("", c.dbType, 1, 10, -1, -1, dtString, -1, -1, false, ""), nullptr);
    } else {
      // Caught by hand because the message is checked too; it must quote the registered type name,
      // for example "Bit".
      try {
        rules.AddRule("", c.dbType, 1, 10, -1, -1, dtString, -1, -1, false, "");
        ADD_FAILURE() << "a length range was accepted";
      } catch (const EInvalidDBTypeMapping& e) {
        EXPECT_EQ(e.Message(), std::string("Length can't be specified for the \"") + c.name + "\" database type");
      }
      EXPECT_EQ(rules.Count(), before);
    }
    if (c.scale) {
      // Decimal is the one type in the table that gets here. By then it already has an
      // unrestricted rule and one for lengths 1 to 10, and the rule for scales 0 to 2 is accepted
      // beside them.
      EXPECT_NE(rules.AddRule("", c.dbType, -1, -1, 0, 2, dtString, -1, -1, false, ""), nullptr);
    } else {
      EXPECT_THROW(rules.AddRule("", c.dbType, -1, -1, 0, 2, dtString, -1, -1, false, ""), EInvalidDBTypeMapping);
    }
  }
  // Below and above the SQL Server codes nothing is known.
  EXPECT_THROW(rules.AddRule("", 300, -1, -1, -1, -1, dtString, -1, -1, false, ""), EInvalidDBTypeMapping);
  // Like the call before it, this gives no ranges, so the refusal can come only from the unknown
  // type code and not from a length or scale.
  EXPECT_THROW(rules.AddRule("", 330, -1, -1, -1, -1, dtString, -1, -1, false, ""), EInvalidDBTypeMapping);
}

TEST(MSTypeNames, StartingAgainKeepsOneEntryPerCodeAndTheFirstName) {
  const int count = DBTypeInfos().Count();
  MSTypeMapInitialization();
  // The code is already registered, so the whole call must be ignored: the new name and the flag
  // allowing a length both differ from the existing entry. If they got through, the shared table
  // would then accept length ranges for msInt.
  DBTypeInfos().AddTypeInfo(msInt, "Integer", true, true);
  EXPECT_EQ(DBTypeInfos().Count(), count);
  EXPECT_EQ(DBTypeInfos().FindTypeInfo(msInt)->Name, "Int");
  EXPECT_FALSE(DBTypeInfos().FindTypeInfo(msInt)->LengthAllowed);
}

TEST(MSConverterManager, FormatsAndProvider) {
  TMSMapRules rules;
  TConverterManager& m = rules.GetConverterManager();
  // The rules hand out the shared manager and not a copy, so a change made through one rules
  // object would be seen by all users of that manager.
  EXPECT_EQ(&m, &MSConverterManager());
  EXPECT_EQ(m.GetDateFormat(), "yyyy-mm-dd");
  EXPECT_EQ(m.GetTimeFormat(), "hh:mm:ss.zzz");
  EXPECT_EQ(m.GetDateTimeFormat(), "yyyy-mm-dd hh:mm:ss.zzz");
  EXPECT_EQ(m.GetDBProvider(), 300);
  // A date-time rule without a format gets the manager's.
  TCRMapRule* rule = rules.AddRule("", msDatetime2, -1, -1, -1, -1, dtSQLTimeStamp, -1, -1, false, "");
  // The rule was added with an empty format; the assertion guards the dereference that follows.
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->Format, "yyyy-mm-dd hh:mm:ss.zzz");
  rule = rules.AddRule("", msDate, -1, -1, -1, -1, dtDate, -1, -1, false, "");
  // A date rule receives the date format alone, so the format filled in depends on the types in
  // the rule and is not one fixed default.
  EXPECT_EQ(rule->Format, "yyyy-mm-dd");
}

// The type a rule for (dbType, ruleScale range) makes a column of
// (dbType, length, scale) be fetched as; 0 when no fetch converter fits.
TDataType FetchedAs(uint16_t dbType, int32_t scaleMin, int32_t scaleMax, TDataType wanted, int32_t length,
                    int32_t scale) {
  // A new rules object for each call keeps the rule of one case from matching the column of
  // another.
  TMSMapRules rules;
  rules.AddRule("", dbType, -1, -1, scaleMin, scaleMax, wanted, -1, -1, false, "");
  // The column's own length and scale decide the match: a rule for scales 2 to 2 is looked up with
  // scale 2, while a rule with -1 bounds also matches a column of scale 4.
  const TCRMapRule* rule = rules.FindRuleForDBType(dbType, length, scale);
  // No matching rule gives 0 as well, so a 0 in the result does not tell which of the two lookups
  // came up empty.
  if (rule == nullptr) return 0;
  const TFetchConverter* fc = rules.GetConverterManager().FindFetchConverter(dbType, length, scale, rule->FieldType);
  return fc ? fc->FieldType : 0;
}

// The fetched type is often not the wanted one, but a type from which the value is converted
// later: a decimal wanted as text is fetched as dtFMTBCD, and xml wanted as text as dtWideMemo. An
// unknown decimal scale, -1, passes as an integer source just like scale 0, whereas scale 2 finds
// no converter. Fixed text is served for char and nchar but not for varchar.
TEST(MSFetchConverters, RuleTypesAreFetchedAsTheServerTypesAllow) {
  struct Case {
    const char* what;
    uint16_t dbType;
    int32_t scaleMin, scaleMax;  // of the rule
    TDataType wanted;
    int32_t length, scale;  // of the column
    TDataType fetched;      // 0: no fetch converter
  };
  const Case cases[] = {
      {"decimal scale 2 as int32", msDecimal, -1, -1, dtInt32, 18, 2, 0},
      {"decimal scale 0 as int32", msDecimal, -1, -1, dtInt32, 18, 0, dtFMTBCD},
      {"decimal unknown scale as int64", msDecimal, -1, -1, dtInt64, -1, -1, dtFMTBCD},
      {"decimal rule for scale 2 as uint16", msDecimal, 2, 2, dtUInt16, 10, 2, 0},
      {"decimal as float", msDecimal, -1, -1, dtFloat, 18, 4, dtFloat},
      {"decimal as BCD", msDecimal, -1, -1, dtBCD, 18, 4, dtFloat},
      {"decimal as FMTBCD", msDecimal, -1, -1, dtFMTBCD, 38, 10, dtFMTBCD},
      {"decimal as text", msDecimal, -1, -1, dtString, 18, 4, dtFMTBCD},
      {"decimal as wide text", msDecimal, -1, -1, dtWideString, 18, 4, dtFMTBCD},
      {"decimal as boolean", msDecimal, -1, -1, dtBoolean, 18, 0, 0},
      {"tinyint as int64", msTinyint, -1, -1, dtInt64, -1, -1, dtUInt8},
      {"tinyint as int16", msTinyint, -1, -1, dtInt16, -1, -1, dtUInt8},
      {"tinyint as wide text", msTinyint, -1, -1, dtWideString, -1, -1, dtUInt8},
      {"tinyint as float", msTinyint, -1, -1, dtFloat, -1, -1, 0},
      {"datetime2 as time stamp", msDatetime2, -1, -1, dtSQLTimeStamp, -1, -1, dtSQLTimeStamp},
      {"datetime2 as text", msDatetime2, -1, -1, dtString, -1, -1, dtSQLTimeStamp},
      {"datetime as text", msDatetime, -1, -1, dtString, -1, -1, dtSQLTimeStamp},
      {"smalldatetime as wide text", msSmalldatetime, -1, -1, dtWideString, -1, -1, dtSQLTimeStamp},
      {"time as time stamp", msTime, -1, -1, dtSQLTimeStamp, -1, -1, dtSQLTimeStamp},
      {"date as text", msDate, -1, -1, dtString, -1, -1, 0},
      {"char as fixed text", msChar, -1, -1, dtFixedString, 10, -1, dtString},
      {"char as fixed wide text", msChar, -1, -1, dtFixedWideString, 10, -1, dtWideString},
      {"nchar as fixed text", msNChar, -1, -1, dtFixedString, 10, -1, dtString},
      {"nchar as wide text", msNChar, -1, -1, dtWideString, 10, -1, dtWideString},
      {"varchar as fixed text", msVarchar, -1, -1, dtFixedString, 10, -1, 0},
      {"varchar as wide text", msVarchar, -1, -1, dtWideString, 10, -1, dtWideString},
      {"nvarchar as text", msNVarchar, -1, -1, dtString, 10, -1, dtString},
      {"text as text", msText, -1, -1, dtString, -1, -1, dtMemo},
      {"text as wide memo", msText, -1, -1, dtWideMemo, -1, -1, dtWideMemo},
      {"ntext as text", msNText, -1, -1, dtString, -1, -1, dtWideMemo},
      {"ntext as memo", msNText, -1, -1, dtMemo, -1, -1, dtMemo},
      {"xml as text", msXml, -1, -1, dtString, -1, -1, dtWideMemo},
      {"xml as wide text", msXml, -1, -1, dtWideString, -1, -1, dtWideMemo},
      {"xml as memo", msXml, -1, -1, dtMemo, -1, -1, dtMemo},
      {"int as int64", msInt, -1, -1, dtInt64, -1, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FetchedAs(c.dbType, c.scaleMin, c.scaleMax, c.wanted, c.length, c.scale), c.fetched);
  }
}

TEST(MSFetchConverters, EveryIntegerTypeOfADecimalNeedsScaleZero) {
  const TConverterManager& m = MSConverterManager();
  for (TDataType t : {dtInt16, dtUInt16, dtInt32, dtUInt32, dtInt64, dtUInt64}) {
    SCOPED_TRACE(t);
    const TFetchConverter* fc = m.FindFetchConverter(msDecimal, 10, 0, t);
    // Stops the test before the next line would dereference a null converter.
    ASSERT_NE(fc, nullptr);
    EXPECT_EQ(fc->FieldType, dtFMTBCD);
    // Only the scale differs from the lookup above: 0 finds dtFMTBCD, 1 finds nothing. Tinyint has
    // no such condition and is fetched as dtUInt8 whatever the integer type.
    EXPECT_EQ(m.FindFetchConverter(msDecimal, 10, 1, t), nullptr);
    EXPECT_EQ(m.FindFetchConverter(msTinyint, -1, -1, t)->FieldType, dtUInt8);
  }
}

// A converter run on a blob source or destination cell.
struct BlobCell {
  // Members are initialised in declaration order, so blob has to stay declared before handle,
  // which is read from it.
  explicit BlobCell(bool unicode) : blob(MakeShared<TBlob>(unicode)), handle(blob.get()) {}
  TSharedRef<TBlob> blob;
  // A plain pointer without a reference of its own. Converters receive the address of this field,
  // so the BlobCell must outlive every TConvertInfo that points to it.
  TBlob* handle;
};

// Throws when the pair is not registered, so the test fails with both type numbers instead of
// calling through a null converter.
TConvertProcedure Converter(TDataType from, TDataType to) {
  const TOnDemandConverter* c = MSConverterManager().FindOnDemandConverter(from, to);
  if (c == nullptr) throw Exception(Format("no converter %d to %d", from, to));
  return c->Convert;
}

TEST(MSXmlConverters, TextsAndBlobsConvertToAndFromXml) {
  // Text into an XML blob and back out as text and as bytes.
  for (TDataType text : {dtString, dtExtString}) {
    SCOPED_TRACE(text);
    BlobCell xml(true);
    const char source[] = "<a>h\xc3\xa9</a>";
    const char* heapText = source;  // a dtExtString cell holds the text's address
    TConvertInfo in;
    // For dtString, Source points at the characters themselves; for dtExtString it points at a
    // pointer to them, one level further away.
    in.Source = text == dtExtString ? static_cast<void*>(&heapText) : const_cast<char*>(source);
    // Counted in bytes without the terminator: the accented letter takes two bytes in UTF-8, so
    // the text has 10 bytes but becomes 9 wide characters in the blob.
    in.SourceLen = static_cast<int32_t>(std::strlen(source));
    in.Dest = &xml.handle;
    ASSERT_EQ(Converter(text, dtXML)(in), csSuccess);
    EXPECT_TRUE(xml.blob->IsUnicode());
    EXPECT_EQ(xml.blob->GetAsWideString(), u"<a>h\u00e9</a>");

    char out[32] = {};
    TConvertInfo back;
    back.Source = &xml.handle;
    back.Dest = out;
    // Keeps one byte of the buffer back for the terminator that EXPECT_STREQ needs.
    back.DestLen = sizeof(out) - 1;
    ASSERT_EQ(Converter(dtXML, dtString)(back), csSuccess);
    EXPECT_STREQ(out, "<a>h\xc3\xa9</a>");
  }

  // Wide text in, wide text out.
  BlobCell xml(true);
  const WideString wide = u"<b/>";
  TConvertInfo in;
  std::u16string zero = wide + u'\0';
  in.Source = zero.data();
  // Wide lengths count characters, not bytes: 4 here, leaving out the terminator. DestLen below
  // follows suit, giving 15 of the 16 elements.
  in.SourceLen = static_cast<int32_t>(wide.size());
  in.Dest = &xml.handle;
  ASSERT_EQ(Converter(dtWideString, dtXML)(in), csSuccess);
  char16_t out[16] = {};
  TConvertInfo back;
  back.Source = &xml.handle;
  back.Dest = out;
  back.DestLen = 15;
  ASSERT_EQ(Converter(dtXML, dtWideString)(back), csSuccess);
  EXPECT_EQ(WideString(out), u"<b/>");

  // Between large objects the cell takes the source's blob, both ways.
  for (TDataType lob : {dtMemo, dtWideMemo, dtBlob}) {
    SCOPED_TRACE(lob);
    BlobCell src(lob == dtWideMemo);
    // Starts as null, so the pointer comparison proves that the converter stored the source's own
    // blob and not a copy with equal content.
    TBlob* dest = nullptr;
    TConvertInfo c;
    c.Source = &src.handle;
    c.Dest = &dest;
    ASSERT_EQ(Converter(lob, dtXML)(c), csSuccess);
    EXPECT_EQ(dest, src.blob.get());
    // Cleared because the same TConvertInfo serves the opposite direction; otherwise the first
    // result would satisfy the second check.
    dest = nullptr;
    ASSERT_EQ(Converter(dtXML, lob)(c), csSuccess);
    EXPECT_EQ(dest, src.blob.get());
  }

  // Bytes into XML are written into the blob as they are; XML out to bytes.
  BlobCell raw(false);
  const uint8_t bytes[] = {'<', 'd', '/', '>'};
  TConvertInfo b;
  // The cast is needed because Source is not a pointer to const; the converter reads these bytes
  // as its input.
  b.Source = const_cast<uint8_t*>(bytes);
  b.SourceLen = 4;
  b.Dest = &raw.handle;
  ASSERT_EQ(Converter(dtBytes, dtXML)(b), csSuccess);
  EXPECT_EQ(raw.blob->GetAsBytes(), TBytes(bytes, bytes + 4));
  uint8_t outBytes[8] = {};
  TConvertInfo ob;
  ob.Source = &raw.handle;
  ob.Dest = outBytes;
  ob.DestLen = 8;
  EXPECT_EQ(Converter(dtXML, dtBytes)(ob), csSuccess);
  // Compares just the 4 bytes that were stored; the buffer has room for 8.
  EXPECT_EQ(std::memcmp(outBytes, bytes, 4), 0);

  // Nothing else is registered for dtXML.
  EXPECT_EQ(MSConverterManager().FindOnDemandConverter(dtXML, dtInt32), nullptr);
  // Fixed bytes convert into XML but variable-length bytes do not. The manager is asked directly
  // because the Converter helper would throw on the null expected here.
  EXPECT_EQ(MSConverterManager().FindOnDemandConverter(dtVarBytes, dtXML), nullptr);
}

}  // namespace
}  // namespace tavrin
