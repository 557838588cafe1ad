// Server type descriptions, the server type check, and the mapping rule
// collection: adding (with and without IgnoreInvalidRules), default formats
// from the converter manager, the searches and assignment; plus the unit's
// load-time state.
#include <gtest/gtest.h>

#include <string>

#include "base/rtl_classes.h"
#include "typemap/converter_manager.h"
#include "typemap/map_rules.h"
#include "typemap/typemap_unit.h"

namespace tavrin {
namespace {

// Server types used here, as a provider would register them.
constexpr uint16_t kInt = 301;      // neither length nor scale
constexpr uint16_t kVarChar = 302;  // length only
// The tests count on a code's provider being its hundred: 306 answers GetProvider() with 300, and
// 401 is found under provider 400. Moving one of these codes out of the 300s would break the
// lookups below.
constexpr uint16_t kDecimal = 306;  // length and scale

// The registry behind DBTypeInfos() is shared by the whole process, so each test fills it in SetUp
// and empties it in TearDown. Tests on this fixture can add or delete types without affecting the
// next one.
class MapRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so leftover types are reported at this
    // line and not as wrong counts later. TearDown still runs and clears them.
    ASSERT_EQ(DBTypeInfos().Count(), 0);
    DBTypeInfos().AddTypeInfo(kInt, "Int", false, false);
    DBTypeInfos().AddTypeInfo(kVarChar, "VarChar", true, false);
    DBTypeInfos().AddTypeInfo(kDecimal, "Decimal", true, true);
    // Same code as the line before: the second registration of 306 must be dropped, which leaves
    // three entries after four calls.
    DBTypeInfos().AddTypeInfo(kDecimal, "Numeric", true, true);
  }
  void TearDown() override { DBTypeInfos().Clear(); }
};

// A provider's manager and rules, as the SQL Server layer derives them.
class TestManager : public TConverterManager {
 public:
  std::string GetDateFormat() const override { return "yyyy-mm-dd"; }
  std::string GetTimeFormat() const override { return "hh:nn:ss"; }
  // Also the default for dtSQLTimeStamp and dtSQLTimeStampOffset, so changing it affects three
  // rows in EmptyFormatsComeFromTheManager.
  std::string GetDateTimeFormat() const override { return "yyyy-mm-dd hh:nn:ss"; }
  int32_t GetDBProvider() const override { return 300; }
};

// Supplies the converter manager that the base collection lacks; without this override, adding a
// dtDate rule with an empty format raises an Exception.
class TestMapRules : public TCRMapRules {
 public:
  TConverterManager& GetConverterManager() const override {
    // A function static outlives the call, and it lets a const method return a non-const
    // reference. The TestMapRules objects share this one manager.
    static TestManager manager;
    return manager;
  }
};

// Runs without the fixture, since SetUp would already have registered types and the first check
// would fail. MapRulesTest clears the registry after each of its tests, so the order of the tests
// doesn't matter.
TEST(TypeMapUnitTest, LoadTimeState) {
  EXPECT_EQ(DBTypeInfos().Count(), 0);
  const TFormatSettings& fs = ParseFormatSettings();
  EXPECT_EQ(fs.ShortDateFormat, "yyyy-mm-dd");
  EXPECT_EQ(fs.LongTimeFormat, "hh:mm:ss");
  EXPECT_EQ(fs.DateSeparator, '-');
  EXPECT_EQ(fs.TimeSeparator, ':');
  EXPECT_EQ(fs.DecimalSeparator, '.');
  EXPECT_EQ(fs.TimeAMString, "AM");
  EXPECT_EQ(fs.TimePMString, "PM");
  // Comparing addresses shows that both calls refer to one object, not to two equal copies.
  EXPECT_EQ(&ParseFormatSettings(), &fs);
}

TEST_F(MapRulesTest, TypeInfosKeepTheFirstNameOfACode) {
  EXPECT_EQ(DBTypeInfos().Count(), 3);
  const TDBTypeInfo* info = DBTypeInfos().FindTypeInfo(kDecimal);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Name, "Decimal");
  EXPECT_TRUE(info->LengthAllowed);
  EXPECT_TRUE(info->ScaleAllowed);
  EXPECT_EQ(info->GetProvider(), 300);
  // The dropped name must not linger in the name search: Numeric gives null although its code 306
  // is registered.
  EXPECT_EQ(DBTypeInfos().FindTypeInfoByName("Numeric", 300), nullptr);
  EXPECT_EQ(DBTypeInfos().FindTypeInfo(999), nullptr);
  // Indexes follow the order of registration, and the dropped duplicate takes no place: 301, 302
  // and 306 sit at 0, 1 and 2.
  EXPECT_EQ(DBTypeInfos().Items(0)->Name, "Int");
  EXPECT_EQ(DBTypeInfos().Items(2)->Name, "Decimal");
}

TEST_F(MapRulesTest, FindTypeInfoByName) {
  DBTypeInfos().AddTypeInfo(401, "Decimal", true, true);  // another provider's type of that name
  EXPECT_EQ(DBTypeInfos().FindTypeInfoByName("decimal", 300)->DBType, kDecimal);
  EXPECT_EQ(DBTypeInfos().FindTypeInfoByName("DECIMAL", 400)->DBType, 401);
  // Provider 0 searches across providers, and the earliest registered match wins: 306 was added in
  // SetUp, 401 later in this test.
  EXPECT_EQ(DBTypeInfos().FindTypeInfoByName("Decimal", 0)->DBType, kDecimal);
  EXPECT_EQ(DBTypeInfos().FindTypeInfoByName("varchar", 0)->DBType, kVarChar);
  // Int exists, but under provider 300, so asking for 500 gives null instead of another provider's
  // type.
  EXPECT_EQ(DBTypeInfos().FindTypeInfoByName("Int", 500), nullptr);
  EXPECT_EQ(DBTypeInfos().FindTypeInfoByName("Money", 0), nullptr);
  // Index 0 is Int. After the delete its name must be gone from the search as well, and the four
  // entries (three from SetUp plus 401) drop to three.
  DBTypeInfos().Delete(0);
  EXPECT_EQ(DBTypeInfos().FindTypeInfoByName("Int", 0), nullptr);
  EXPECT_EQ(DBTypeInfos().Count(), 3);
}

// Each row feeds both CheckDBType and AddRule, so the two must agree on it. A dbType of 0 means no
// type, and -1 means that a limit isn't given; 0 is a real limit.
struct RuleCase {
  const char* fieldName;
  uint16_t dbType;
  int32_t lenMin, lenMax, scaleMin, scaleMax;
  const char* error;  // nullptr: valid
};

// The rows fix the order of the checks: type first, then length, then scale. Int with 1, 10, 0, 2
// breaks two rules and reports the length. A field name excuses a missing type but not an unknown
// one, and one limit is enough to count as specified, as scaleMin 0 for VarChar shows.
const RuleCase kRuleCases[] = {
    {"Price", 0, -1, -1, -1, -1, nullptr},
    {"", 0, -1, -1, -1, -1, "Database type is not defined"},
    {"", 999, -1, -1, -1, -1, "Unsupported database type: 999"},
    {"Price", 999, 1, 2, 3, 4, "Unsupported database type: 999"},
    {"", kInt, 1, -1, -1, -1, "Length can't be specified for the \"Int\" database type"},
    {"", kInt, -1, 8, -1, -1, "Length can't be specified for the \"Int\" database type"},
    {"", kInt, -1, -1, -1, 2, "Scale can't be specified for the \"Int\" database type"},
    {"", kInt, 1, 10, 0, 2, "Length can't be specified for the \"Int\" database type"},
    {"", kVarChar, 1, 10, -1, -1, nullptr},
    {"", kVarChar, 1, 10, 0, 2, "Scale can't be specified for the \"VarChar\" database type"},
    {"", kVarChar, -1, -1, 0, -1, "Scale can't be specified for the \"VarChar\" database type"},
    {"", kDecimal, 1, 10, 0, 2, nullptr},
    {"Amount", kInt, -1, -1, -1, -1, nullptr},
};

TEST_F(MapRulesTest, CheckDBTypeReturnsTheErrorWithoutRaising) {
  for (const RuleCase& c : kRuleCases) {
    std::unique_ptr<EInvalidDBTypeMapping> error;
    // The last argument says whether a type is required. It is true for rows without a field name,
    // because such a rule would have neither a name nor a type to match on.
    ASSERT_NO_THROW(error = TDBTypeInfos::CheckDBType(c.dbType, c.lenMin, c.lenMax, c.scaleMin, c.scaleMax,
                                                      std::string(c.fieldName).empty()));
    if (c.error) {
      ASSERT_NE(error, nullptr) << c.error;
      EXPECT_EQ(error->Message(), c.error);
      EXPECT_TRUE(error->InheritsFrom(EDataTypeMappingError::StaticClassInfo()));
    } else {
      // The streamed message is evaluated only when the check fails, which means error is set, so
      // a null error is not dereferenced here.
      EXPECT_EQ(error, nullptr) << error->Message();
    }
  }
}

TEST_F(MapRulesTest, AddRuleRaisesOrIgnoresInvalidRules) {
  for (bool ignore : {false, true}) {
    TCRMapRules rules;
    // With the flag off a bad row must raise; with it on, AddRule must return null quietly. In
    // both modes the collection gains nothing from that row.
    rules.IgnoreInvalidRules = ignore;
    int valid = 0;
    for (const RuleCase& c : kRuleCases) {
      TCRMapRule* rule = nullptr;
      // A marker that isn't empty tells "no exception" apart from an exception with an empty
      // message.
      std::string message = "<none>";
      try {
        // dtString has no default format, so the empty format goes through without the converter
        // manager, which this base collection can't supply.
        rule = rules.AddRule(c.fieldName, c.dbType, c.lenMin, c.lenMax, c.scaleMin, c.scaleMax, dtString, 20, -1,
                             true, "");
      } catch (const EInvalidDBTypeMapping& e) {
        message = e.Message();
      }
      if (c.error) {
        EXPECT_EQ(rule, nullptr);
        EXPECT_EQ(message, ignore ? "<none>" : c.error);
      } else {
        ASSERT_NE(rule, nullptr);
        ++valid;
        EXPECT_EQ(message, "<none>");
        EXPECT_EQ(rule->FieldName, c.fieldName);
        EXPECT_EQ(rule->DBType, c.dbType);
        EXPECT_EQ(rule->DBLengthMin, c.lenMin);
        EXPECT_EQ(rule->DBLengthMax, c.lenMax);
        EXPECT_EQ(rule->DBScaleMin, c.scaleMin);
        EXPECT_EQ(rule->DBScaleMax, c.scaleMax);
        EXPECT_EQ(rule->FieldType, dtString);
        EXPECT_EQ(rule->FieldLength, 20);
        EXPECT_EQ(rule->FieldScale, -1);
        EXPECT_TRUE(rule->IgnoreErrors);
        EXPECT_EQ(rule->Format, "");
      }
      // Checked after each row, so a refused rule that stayed in the collection would show at
      // once. Four of the thirteen rows are valid, so the count ends at 4.
      EXPECT_EQ(rules.Count(), valid);
    }
  }
}

TEST_F(MapRulesTest, NewRuleAndCollectionDefaults) {
  TCRMapRules rules;
  EXPECT_TRUE(rules.Enabled);
  EXPECT_FALSE(rules.IgnoreInvalidRules);
  EXPECT_TRUE(rules.GetMapRuleClass() == TCollectionItemClass::Of<TCRMapRule>());
  // Add skips the check that AddRule makes: a rule with no name and type 0 goes in here, while
  // AddRule refuses the same values with "Database type is not defined".
  auto* rule = dynamic_cast<TCRMapRule*>(rules.Add());
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->FieldName, "");
  EXPECT_EQ(rule->DBType, 0);
  // Unset is -1 because 0 is a usable limit, for example in a scale range of 0 to 0.
  for (int32_t v : {rule->DBLengthMin, rule->DBLengthMax, rule->DBScaleMin, rule->DBScaleMax, rule->FieldLength,
                    rule->FieldScale})
    EXPECT_EQ(v, -1);
  EXPECT_EQ(rule->Format, "");
  EXPECT_FALSE(rule->IgnoreErrors);
  EXPECT_EQ(rule->FieldType, dtUnknown);
}

TEST_F(MapRulesTest, BaseCollectionHasNoConverterManager) {
  TCRMapRules rules;
  const std::string expected = "The TCRMapRules.GetConverterManager function must be overriden";
  try {
    rules.GetConverterManager();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), expected);
    // The handler would also take derived classes, so the class name is compared to pin down a
    // plain Exception.
    EXPECT_EQ(e.ClassName(), "Exception");
  }
  // A date rule without a format asks the manager: the same error, and no rule.
  try {
    // Int without limits passes the type check, so the missing format is what makes this call
    // fail.
    rules.AddRule("", kInt, -1, -1, -1, -1, dtDate, -1, -1, false, "");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), expected);
  }
  // The error must leave no half-filled rule behind; otherwise the rules added next would not
  // start at index 0.
  EXPECT_EQ(rules.Count(), 0);
  // With a format, or for other field types, the manager is not asked.
  ASSERT_NE(rules.AddRule("", kInt, -1, -1, -1, -1, dtDate, -1, -1, false, "dd.mm.yyyy"), nullptr);
  ASSERT_NE(rules.AddRule("", kInt, -1, -1, -1, -1, dtInt64, -1, -1, false, ""), nullptr);
  EXPECT_EQ(rules.Rules(0)->Format, "dd.mm.yyyy");
  EXPECT_EQ(rules.Count(), 2);
}

TEST_F(MapRulesTest, EmptyFormatsComeFromTheManager) {
  TestMapRules rules;
  struct Case {
    TDataType fieldType;
    const char* format;
  };
  for (Case c : {Case{dtDate, "yyyy-mm-dd"}, Case{dtTime, "hh:nn:ss"}, Case{dtDateTime, "yyyy-mm-dd hh:nn:ss"},
                 Case{dtSQLTimeStamp, "yyyy-mm-dd hh:nn:ss"}, Case{dtSQLTimeStampOffset, "yyyy-mm-dd hh:nn:ss"},
                 Case{dtString, ""}, Case{dtFloat, ""}}) {
    // Each pass adds another rule for the same field "F". The collection accepts the duplicates,
    // so the check uses the returned rule and not a search.
    TCRMapRule* rule = rules.AddRule("F", 0, -1, -1, -1, -1, c.fieldType, -1, -1, false, "");
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->Format, c.format) << "field type " << c.fieldType;
  }
  EXPECT_EQ(rules.AddRule("F", 0, -1, -1, -1, -1, dtDate, -1, -1, false, "mm/dd/yyyy")->Format, "mm/dd/yyyy");
  EXPECT_EQ(rules.GetConverterManager().GetDBProvider(), 300);
}

TEST_F(MapRulesTest, FindRuleForField) {
  TCRMapRules rules;
  // Order matters here: the search returns the first rule that fits. AMOUNT and amount name the
  // same field, since case is ignored, so the last rule answers only when this one doesn't fit.
  rules.AddRule("AMOUNT", kDecimal, 1, 10, -1, -1, dtFloat, -1, -1, false, "");
  rules.AddRule("PRICE", 0, -1, -1, -1, -1, dtString, 30, -1, false, "");
  rules.AddRule("", kDecimal, -1, -1, -1, -1, dtCurrency, -1, -1, false, "");
  rules.AddRule("amount", 0, -1, -1, -1, -1, dtInt64, -1, -1, false, "");

  TCRMapRule* r = rules.FindRuleForField("price", kInt, -1, -1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->FieldType, dtString);
  // A rule that names the field and a type must fit too.
  EXPECT_EQ(rules.FindRuleForField("Amount", kDecimal, 10, 2)->FieldType, dtFloat);
  // Length 11 lies outside 1 to 10, so the AMOUNT rule is passed over and the later rule without a
  // type answers. Length 10 still fits, as the upper limit is inclusive.
  EXPECT_EQ(rules.FindRuleForField("Amount", kDecimal, 11, 2)->FieldType, dtInt64);
  EXPECT_EQ(rules.FindRuleForField("Amount", kInt, -1, -1)->FieldType, dtInt64);
  // Type rules without a name are not field rules.
  EXPECT_EQ(rules.FindRuleForField("Other", kDecimal, 5, 2), nullptr);
  // An empty field name must not match the rule whose own name is empty, even though that rule
  // covers kDecimal.
  EXPECT_EQ(rules.FindRuleForField("", kDecimal, 5, 2), nullptr);
}

TEST_F(MapRulesTest, FindRuleForDBTypeFitsRanges) {
  TCRMapRules rules;
  // Has a name but no type, so the type search must pass over it although it comes first.
  rules.AddRule("PRICE", 0, -1, -1, -1, -1, dtString, -1, -1, false, "");
  rules.AddRule("", kDecimal, 1, 10, -1, -1, dtFloat, -1, -1, false, "");
  rules.AddRule("", kDecimal, -1, -1, 0, 0, dtInt64, -1, -1, false, "");
  struct Case {
    int32_t length, scale;
    TDataType fieldType;  // dtUnknown: no rule
  };
  // A length or scale of -1 is unknown and fits a range. With (-1, -1) both decimal rules fit and
  // the first wins. (11, 0) misses 1 to 10 and falls to the rule with scale 0 to 0. (0, 1) misses
  // both, since length 0 is below 1 and scale 1 is above 0.
  for (Case c : {Case{10, 2, dtFloat}, Case{-1, 2, dtFloat}, Case{1, -1, dtFloat}, Case{11, 0, dtInt64},
                 Case{11, 2, dtUnknown}, Case{0, 1, dtUnknown}, Case{-1, -1, dtFloat}}) {
    TCRMapRule* r = rules.FindRuleForDBType(kDecimal, c.length, c.scale);
    if (c.fieldType == dtUnknown) {
      EXPECT_EQ(r, nullptr) << c.length << "," << c.scale;
    } else {
      ASSERT_NE(r, nullptr) << c.length << "," << c.scale;
      EXPECT_EQ(r->FieldType, c.fieldType) << c.length << "," << c.scale;
    }
  }
  EXPECT_EQ(rules.FindRuleForDBType(kInt, -1, -1), nullptr);
  // A rule that names a field and a type is found by type too.
  rules.AddRule("QTY", kInt, -1, -1, -1, -1, dtInt32, -1, -1, false, "");
  EXPECT_EQ(rules.FindRuleForDBType(kInt, -1, -1)->FieldName, "QTY");
}

TEST_F(MapRulesTest, AssignTo) {
  TCRMapRules rules;
  TCRMapRule* src = rules.AddRule("PRICE", kDecimal, 1, 10, 0, 4, dtFloat, 12, 2, true, "0.00");
  ASSERT_NE(src, nullptr);
  // AddRule has no parameter for this field, so it is set by hand to see that Assign carries it
  // over.
  src->AcceptTruncations = true;
  // The target joins the same collection as the source, so src has to stay valid while the
  // collection grows.
  TCRMapRule* dst = dynamic_cast<TCRMapRule*>(rules.Add());
  ASSERT_NE(dst, nullptr);
  dst->Assign(src);
  EXPECT_EQ(dst->FieldName, "PRICE");
  EXPECT_EQ(dst->DBType, kDecimal);
  EXPECT_EQ(dst->DBLengthMin, 1);
  EXPECT_EQ(dst->DBLengthMax, 10);
  EXPECT_EQ(dst->DBScaleMin, 0);
  EXPECT_EQ(dst->DBScaleMax, 4);
  EXPECT_EQ(dst->FieldLength, 12);
  EXPECT_EQ(dst->FieldScale, 2);
  EXPECT_EQ(dst->Format, "0.00");
  EXPECT_TRUE(dst->IgnoreErrors);
  EXPECT_TRUE(dst->AcceptTruncations);
  EXPECT_EQ(dst->FieldType, dtFloat);

  // Into a plain TMapRule: everything but the field type, which it lacks.
  TMapRules plain(TCollectionItemClass::Of<TMapRule>());
  auto* base = dynamic_cast<TMapRule*>(plain.Add());
  ASSERT_NE(base, nullptr);
  base->Assign(src);
  EXPECT_EQ(base->FieldName, "PRICE");
  EXPECT_EQ(base->DBScaleMax, 4);
  // The provider follows from the copied DBType, 306, so this also shows that the server type
  // arrived.
  EXPECT_EQ(base->GetProvider(), 300);

  // Into something that is not a rule: untouched, nothing reported.
  TStringList other;
  other.Add("kept");
  EXPECT_NO_THROW(other.Assign(src));
  ASSERT_EQ(other.Count(), 1);
  EXPECT_EQ(other.Strings(0), "kept");
}

}  // namespace
}  // namespace tavrin
