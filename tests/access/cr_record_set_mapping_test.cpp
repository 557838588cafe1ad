// Data type mapping of the provider record set: which rule a field gets
// (field-name rules before server-type rules, the record set's before the
// connection's), the rules that change nothing, the mapped length, reading
// and writing mapped values and the error of a failing conversion, driven by
// a fake provider with its own rule class and converter manager.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "access/cr_record_set.h"
#include "base/byte_conv.h"
#include "fake_provider.h"
#include "typemap/converter_manager.h"
#include "typemap/map_rules.h"

namespace tavrin {
namespace {

// Runs data type mapping from rule choice to converted value without a server. The command class
// and the connection both name MappingRules as their rule class, so the record set's own rules and
// the connection's draw on one converter manager. InitFieldDescs rebuilds the fields from the
// columns list and gives each the rule and converter that fit it, so rules and columns have to be
// in place before that call. The value tests then read and write a text column through the chosen
// converter and check the results, lengths and errors.
constexpr uint16_t kInt = 301;      // neither length nor scale
constexpr uint16_t kVarChar = 302;  // length only

class MappingManager : public TConverterManager {
 public:
  // The one fetch converter added here takes kInt to a string; the fetch converter lookups further
  // down rely on it.
  MappingManager() { AddFetchConverter(kInt, dtString); }
  std::string GetDateFormat() const override { return "yyyy-mm-dd"; }
  std::string GetTimeFormat() const override { return "hh:nn:ss"; }
  std::string GetDateTimeFormat() const override { return "yyyy-mm-dd hh:nn:ss"; }
  int32_t GetDBProvider() const override { return 300; }
};

class MappingRules : public TCRMapRules {
 public:
  TAVRIN_CLASS(MappingRules, TCRMapRules)
  TConverterManager& GetConverterManager() const override {
    // A function-local static gives one manager for every rule list, and it lives until the
    // program ends, so converters obtained from it are not tied to the life of a record set or
    // connection.
    static MappingManager manager;
    return manager;
  }
};

class MappingCommandClass : public TCRCommandClass {
 public:
  using TCRCommandClass::TCRCommandClass;
  const TCRMapRulesClass& GetMapRulesClass() const override { return TCRMapRulesClass::Of<MappingRules>(); }
};

class MappingCommand : public TCRCommand {
 public:
  TAVRIN_CLASS(MappingCommand, TCRCommand)
  static const TCRCommandClass& Class() {
    static const MappingCommandClass c{StaticClassInfo(), &TCRCommandClass::Construct<MappingCommand>};
    return c;
  }
  const TCRCommandClass& GetClass() const override { return Class(); }
  TCursorState GetCursorState() override { return state; }
  void SetCursorState(TCursorState Value) override { state = Value; }
  // A plain member stands for the cursor state, so no server cursor is involved.
  TCursorState state = csInactive;
};

// A connection whose own rules use the same converter manager.
class MappingConnection : public fake::TFakeConnection {
 public:
  // Called in this body, where virtual calls already reach the rule class override below; in the
  // base constructor they would not.
  MappingConnection() { InitCompanions(); }
  const TCRMapRulesClass& GetMapRulesClass() override { return TCRMapRulesClass::Of<MappingRules>(); }
};

struct FieldSpec {
  const char* name;
  TDataType type;
  uint16_t length;
  uint16_t dbType;
  int32_t dbLength;
};

class MappingRecordSet : public TCRRecordSet {
 public:
  MappingRecordSet() { CreateCommand(); }
  ~MappingRecordSet() override { DestroyData(); }

  std::vector<FieldSpec> columns;

  TCRFieldDesc& Field(const std::string& name) { return static_cast<TCRFieldDesc&>(*FieldByName(name)); }

 protected:
  void CreateCommand() override { SetCommand(std::make_unique<MappingCommand>()); }
  // Makes new descriptors from columns, with FieldNo counting from 1. The server type and length
  // go into slots of their own beside the mapped-from type, because rules are matched against the
  // server type.
  void InternalInitFieldDescs() override {
    uint16_t no = 0;
    for (const FieldSpec& f : columns) {
      std::unique_ptr<TFieldDesc> fd = CreateFieldDesc();
      fd->Name = fd->ActualName = f.name;
      fd->SetDataType(f.type);
      fd->Length = f.length;
      fd->Size = ClassType().GetBufferSize(f.type, f.length);
      fd->FieldNo = ++no;
      auto& cr = static_cast<TCRFieldDesc&>(*fd);
      cr.DBType = static_cast<int16_t>(f.dbType);
      cr.DBLength = f.dbLength;
      Fields().Add(std::move(fd));
    }
  }
};

class RecordSetMapping : public ::testing::Test {
 protected:
  void SetUp() override {
    // The type list is shared beyond this fixture, so TearDown clears it again to keep the two
    // made-up types out of other tests.
    DBTypeInfos().AddTypeInfo(kInt, "Int", false, false);
    DBTypeInfos().AddTypeInfo(kVarChar, "VarChar", true, false);
    rs.SetConnection(&connection);
  }
  void TearDown() override {
    rs.SetConnection(nullptr);
    DBTypeInfos().Clear();
  }

  // An empty name makes a rule by server type, and a dbType of 0 makes one by field name alone.
  // The rule is returned so that a caller can adjust it further before the fields are built.
  static TCRMapRule* Add(TCRMapRules& rules, const std::string& name, uint16_t dbType, TDataType type,
                         int32_t length = -1, int32_t scale = -1, bool ignore = false) {
    return rules.AddRule(name, dbType, -1, -1, -1, -1, type, length, scale, ignore, "");
  }

  MappingConnection connection;
  // Declared after the connection and therefore destroyed before it.
  MappingRecordSet rs;
};

TEST_F(RecordSetMapping, FieldNameRulesBeatServerTypeRulesAndOwnRulesComeFirst) {
  // The order of preference is own name rule, shared name rule, own type rule, shared type rule.
  // As each maps to a different type, the resulting type tells which rule won: with the two name
  // rules and the own type rule reduced to a shared name rule and an own type rule, dtWideString
  // shows that the name counts for more than the owner.
  struct Case {
    const char* name;
    bool ownByName, sharedByName, ownByType, sharedByType;
    TDataType expected;
  };
  // Each kind of rule maps to a type of its own.
  const Case cases[] = {
      {"all four", true, true, true, true, dtString},
      {"no own name rule", false, true, true, true, dtWideString},
      {"type rules only", false, false, true, true, dtFloat},
      {"shared type rule only", false, false, false, true, dtInt64},
      {"shared name rule over own type rule", false, true, true, false, dtWideString},
      {"none", false, false, false, false, dtInt32},
  };
  rs.columns = {{"X", dtInt32, 0, kInt, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lists outlive a case, so the rules of the previous one have to go first.
    rs.MapRules().Clear();
    connection.GetMapRules().Clear();
    // The rules are added weakest first, so a rule cannot win merely by having been added earlier.
    // The shared name rule says "x" for the field X, which also shows that names match regardless
    // of case.
    if (c.sharedByType) Add(connection.GetMapRules(), "", kInt, dtInt64);
    if (c.ownByType) Add(rs.MapRules(), "", kInt, dtFloat);
    if (c.sharedByName) Add(connection.GetMapRules(), "x", 0, dtWideString);
    if (c.ownByName) Add(rs.MapRules(), "X", 0, dtString);
    rs.InitFieldDescs();
    TCRFieldDesc& f = rs.Field("X");
    EXPECT_EQ(f.GetDataType(), c.expected);
    // Mapping changes what GetDataType reports but not the stored type.
    EXPECT_EQ(f.DataType(), dtInt32);
    EXPECT_EQ(f.MapConverter != nullptr, c.expected != dtInt32);
  }
}

TEST_F(RecordSetMapping, RulesThatChangeNothingLeaveTheFieldUnmapped) {
  struct Case {
    const char* name;
    TDataType fieldType;
    uint16_t fieldLength;
    TDataType ruleType;
    int32_t ruleLength;
    bool mapped;
    int32_t mapLength;
  };
  // A rule is dropped when it asks for the type the field already has and gives either no length
  // or the same one. With 20 in the field, a rule of 20 changes nothing, while 30 needs a
  // converter and sets MapLength to 30. An int32 mapped to a string without a length gets 32.
  const Case cases[] = {
      {"same type, any length", dtInt32, 0, dtInt32, -1, false, -1},
      {"same string, any length", dtString, 20, dtString, -1, false, -1},
      {"same string, equal length", dtString, 20, dtString, 20, false, -1},
      {"string counts as its heap form", dtExtString, 20, dtString, -1, false, -1},
      {"same string, other length", dtString, 20, dtString, 30, true, 30},
      {"to a string without a length", dtInt32, 0, dtString, -1, true, 32},
      {"to a string with a length", dtInt32, 0, dtString, 12, true, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rs.MapRules().Clear();
    rs.columns = {{"X", c.fieldType, c.fieldLength, kVarChar, c.fieldLength}};
    Add(rs.MapRules(), "", kVarChar, c.ruleType, c.ruleLength);
    // Needed after every change of columns or rules; the field is looked up afterwards because its
    // descriptor is a new one.
    rs.InitFieldDescs();
    TCRFieldDesc& f = rs.Field("X");
    EXPECT_EQ(f.MapConverter != nullptr, c.mapped);
    if (c.mapped) {
      EXPECT_EQ(f.MapLength, c.mapLength);
      EXPECT_EQ(f.GetLength(), c.mapLength);
      EXPECT_TRUE(f.MapHasValueLen);
      EXPECT_NE(f.MapRule, nullptr);
    } else {
      EXPECT_EQ(f.GetDataType(), c.fieldType);
    }
  }
}

TEST_F(RecordSetMapping, DisabledRulesAndEncryptedFieldsAreNotMapped) {
  rs.columns = {{"X", dtInt32, 0, kInt, 0}, {"Y", dtInt32, 0, kInt, 0}};
  Add(rs.MapRules(), "", kInt, dtString);
  // The list is split at semicolons and trimmed, and matching ignores case, so "y" covers the
  // field Y; "a" names no column here.
  rs.EncryptedFields = "a; y";
  rs.InitFieldDescs();
  EXPECT_NE(rs.Field("X").MapConverter, nullptr);
  EXPECT_EQ(rs.Field("Y").MapConverter, nullptr);
  // The fetch converter lookup obeys the encrypted list as well, although the rule itself fits
  // kInt.
  EXPECT_EQ(rs.GetMapFetchConverter("Y", kInt, 0, 0), nullptr);
  TFetchConverter* fetch = rs.GetMapFetchConverter("X", kInt, 0, 0);
  ASSERT_NE(fetch, nullptr);
  EXPECT_EQ(fetch->DataType, dtString);
  EXPECT_EQ(rs.GetMapFetchConverter("X", kVarChar, 0, 0), nullptr);

  // Switching the rules off keeps them in the list, but the fields lose their converters once they
  // are built again.
  rs.MapRules().Enabled = false;
  rs.InitFieldDescs();
  EXPECT_EQ(rs.Field("X").MapConverter, nullptr);
}

// A text column shown as a small integer.
class MappedValues : public RecordSetMapping {
 protected:
  // The truncation flag is set on the returned rule before the fields are built. A failing
  // assertion here ends this helper alone, as fatal gtest assertions return just from the function
  // they stand in.
  void Map(bool ignore, bool acceptTruncations = false) {
    rs.MapRules().Clear();
    rs.columns = {{"X", dtString, 10, kVarChar, 10}};
    Add(rs.MapRules(), "", kVarChar, dtInt8, -1, -1, ignore)->AcceptTruncations = acceptTruncations;
    rs.InitFieldDescs();
    ASSERT_NE(rs.Field("X").MapConverter, nullptr);
  }
  // Catches mapping errors only, so an exception of another kind still fails the calling test. The
  // length is a local copy, because a read writes to it.
  std::string Message(const std::string& text) {
    try {
      uint16_t len = static_cast<uint16_t>(text.size());
      int8_t out = 0;
      rs.GetMappedFieldData(rs.Field("X"), text.c_str(), len, &out, true);
    } catch (const EDataMappingError& e) {
      return e.Message();
    }
    return "<no error>";
  }
};

TEST_F(MappedValues, ReadThroughTheConverter) {
  Map(false);
  const std::string text = "42";
  uint16_t len = 2;
  int8_t out = 0;
  rs.GetMappedFieldData(rs.Field("X"), text.c_str(), len, &out, true);
  EXPECT_EQ(out, 42);
  EXPECT_EQ(len, 0);  // an integer has no value length

  // Without mapping the stored text comes back.
  char raw[11] = {};
  // The mapped read above set the length to 0, so it has to be given again.
  len = 2;
  rs.GetMappedFieldData(rs.Field("X"), text.c_str(), len, raw, false);
  EXPECT_STREQ(raw, "42");
}

TEST_F(MappedValues, FailuresRaiseOrClipByTheRule) {
  Map(false);
  // An int8 ends at 127, so 300 does not fit; the text puts the field name on a line before the
  // converter's own message.
  EXPECT_EQ(Message("300"), "Field: X\r\nValue is out of range: 300");
  EXPECT_EQ(Message("abc"), "Field: X\r\nabc is an invalid integer value");
  uint16_t len = 3;
  int8_t out = 5;
  EXPECT_THROW(rs.GetMappedFieldData(rs.Field("X"), "300", len, &out, true), EDataMappingError);
  // After a failure the length is cleared, but the target keeps the 5 it held before.
  EXPECT_EQ(len, 0);
  EXPECT_EQ(out, 5);

  Map(true);
  len = 3;
  rs.GetMappedFieldData(rs.Field("X"), "300", len, &out, true);
  // The same 300 under an ignoring rule is clipped to the upper limit instead of raising.
  EXPECT_EQ(out, 127);
}

// The three ways a rule treats a failed read: a rule that accepts
// truncations takes the cut value only where nothing worse happened (a cut
// 300.5 still does not fit the small integer), ignoring takes whatever the
// converter made, and a plain rule fails on every status.
TEST_F(MappedValues, TruncationsAcceptedOnlyByTheirRule) {
  enum Mode { kPlain, kIgnore, kAcceptTruncations };
  struct Case {
    Mode mode;
    const char* text;
    int8_t value;         // when message is null
    const char* message;  // the text after "Field: X\r\n"
  };
  // The cut goes towards zero, so -4.7 gives -4 and not -5. For 300.5 both the fraction and the
  // range are wrong, and the range error is the one reported, which a rule accepting truncations
  // does not forgive. The ignoring rule clips it to 127 and turns "abc" into 0.
  const Case cases[] = {
      {kAcceptTruncations, "4.7", 4, nullptr},
      {kAcceptTruncations, "-4.7", -4, nullptr},
      {kAcceptTruncations, "12", 12, nullptr},
      {kAcceptTruncations, "300.5", 0, "Value is out of range: 300.5"},
      {kAcceptTruncations, "abc", 0, "abc is an invalid integer value"},
      {kPlain, "4.7", 0, "Fractional part was truncated: 4.7"},
      {kIgnore, "4.7", 4, nullptr},
      {kIgnore, "300.5", 127, nullptr},
      {kIgnore, "abc", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.text);
    Map(c.mode == kIgnore, c.mode == kAcceptTruncations);
    uint16_t len = static_cast<uint16_t>(std::strlen(c.text));
    // Starting from 99, which no case expects, shows that the converter really wrote the value,
    // above all where 0 is expected.
    int8_t out = 99;
    if (c.message) {
      EXPECT_EQ(Message(c.text), std::string("Field: X\r\n") + c.message);
    } else {
      rs.GetMappedFieldData(rs.Field("X"), c.text, len, &out, true);
      EXPECT_EQ(out, c.value);
    }
  }
}

TEST_F(MappedValues, WriteThroughTheBackConverter) {
  Map(false);
  char cell[11];
  // Filling the cell with other characters means the text comparison below holds only if the
  // terminator was written too; 11 bytes are the column's 10 characters and that terminator.
  std::memset(cell, 'z', sizeof cell);
  uint16_t len = 0;
  const int8_t value = -7;
  rs.PutFieldData(rs.Field("X"), cell, &len, &value, 1);
  EXPECT_STREQ(cell, "-7");
  // The stored length is that of the text, two characters for "-7", not the size of the int8.
  EXPECT_EQ(len, 2);
}

TEST_F(MappedValues, ValueBufferOfTheMappedType) {
  Map(false);
  char cell[11] = "12";
  uint16_t len = 2;
  TDataType type = dtString;
  // Both flags start as true, so the false checked for native below must have been set by the
  // call.
  bool fixed = true;
  bool native = true;
  void* buf = rs.GetMappedValueBuffer(rs.Field("X"), cell, len, type, fixed, native);
  // A mapped value comes back in a new buffer, not in the cell, and the caller owns it, hence the
  // FreeHGlobal at the end.
  ASSERT_NE(buf, static_cast<void*>(cell));
  EXPECT_EQ(type, dtInt8);
  EXPECT_FALSE(native);
  EXPECT_EQ(*static_cast<int8_t*>(buf), 12);
  Marshal::FreeHGlobal(buf);

  // A failing value frees the buffer and raises.
  char bad[11] = "x";
  // One character is the real length of the text "x"; it cannot be read as an integer, so the call
  // raises and hands out no buffer to free.
  len = 1;
  EXPECT_THROW(rs.GetMappedValueBuffer(rs.Field("X"), bad, len, type, fixed, native), EDataMappingError);
}

}  // namespace
}  // namespace tavrin
