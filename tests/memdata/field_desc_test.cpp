// Field descriptors: construction, class references of a provider, lookup
// by name, unique field names and Assign.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memdata/data.h"

namespace tavrin {
namespace {

// A provider's descriptor and record set: the record set's class answers
// its own cell sizes and type tests and names its descriptor class.
class TTestFieldDesc : public TFieldDesc {
 public:
  // The class name registered here is what ClassName() must report for a descriptor made by
  // TTestData.
  TAVRIN_CLASS(TTestFieldDesc, TFieldDesc)
  using TFieldDesc::TFieldDesc;
  // Doubling the stored Length tells this override apart from an inherited answer: a Length of 5
  // must come back as 10. The product is computed as int, so a Length above 32767 would wrap in
  // the cast.
  uint16_t GetLength() const override { return static_cast<uint16_t>(Length * 2); }
};

class TTestData;

class TTestDataClass : public TDataClass {
 public:
  using TDataClass::TDataClass;
  // Only dtInt8 differs from the base class, 1 byte here against 2 for a plain TData; every other
  // type is passed on, so its size stays the same.
  int32_t GetBufferSize(TDataType DataType, int32_t DataLen) const override {
    return DataType == dtInt8 ? 1 : TDataClass::GetBufferSize(DataType, DataLen);
  }
  // CreateFieldDesc on a TTestData yields a TTestFieldDesc because of this answer.
  const TFieldDescClass& GetFieldDescType() const override { return TFieldDescClass::Of<TTestFieldDesc>(); }
  // Answers for code 35 alone and does not consult the base class. TData's own class says no to
  // the same code, so a test can tell which class was asked.
  bool IsObjectDataType(TDataType DataType) const override { return DataType == 35; }
};

class TTestData : public TData {
 public:
  TAVRIN_CLASS(TTestData, TData)
  static const TTestDataClass& Class() {
    // A function-local static is built once, on the first call, and keeps one address for the rest
    // of the run. The tests compare class references by address, so there must be exactly one. The
    // Construct pointer is what lets Create() make a TTestData from the class reference alone.
    static const TTestDataClass cls{StaticClassInfo(), &TDataClass::Construct<TTestData>};
    return cls;
  }
  // Leads from an instance to the same object as the static Class(). Without this override a
  // provider would inherit TData's answer, and its own cell sizes would not be used.
  const TDataClass& ClassType() const override { return Class(); }
};

TEST(FieldDescTest, ConstructionDefaults) {
  TFieldDesc fd(nullptr);
  // A null class reference falls back to TData's class, so a descriptor still has a class to ask
  // about its data type.
  EXPECT_EQ(fd.RecordSetClass(), &TData::Class());
  EXPECT_TRUE(fd.Updateable);
  EXPECT_EQ(fd.ActualFieldNo, -1);
  EXPECT_EQ(fd.DataType(), 0);
  EXPECT_EQ(fd.FieldDescKind, fdkData);
  // One expectation covers six flags: it fails if any of them starts out true.
  EXPECT_FALSE(fd.Required || fd.ReadOnly || fd.IsKey || fd.Fixed || fd.Hidden || fd.HasDuplicateName);
  EXPECT_TRUE(fd.Name.empty());
  EXPECT_EQ(fd.FieldConstraint, nullptr);
}

TEST(FieldDescTest, SetDataTypeRefreshesTheFlagsFromTheRecordSetClass) {
  struct Case {
    TDataType type;
    bool blob, object, shared, complex, valueLen;
  };
  // The columns after the type are blob, object, shared, complex and value length. Complex does
  // not imply shared: dtExtString, dtVariant and dtExtVarBytes are complex only, while the two
  // blob types are both. Code 35 has no flag set under TData's class, which the second half of the
  // test contrasts with the provider.
  const Case cases[] = {
      {dtString, false, false, false, false, true},   {dtExtString, false, false, false, true, true},
      {dtInt32, false, false, false, false, false},   {dtBlob, true, false, true, true, false},
      {dtWideMemo, true, false, true, true, false},   {dtVariant, false, false, false, true, false},
      {dtExtVarBytes, false, false, false, true, true}, {dtGuid, false, false, false, false, true},
      {35, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // A new descriptor for each case keeps flags left by the previous type from hiding a refresh
    // that did not happen.
    TFieldDesc fd(&TData::Class());
    fd.SetDataType(c.type);
    EXPECT_EQ(fd.DataType(), c.type);
    EXPECT_EQ(fd.IsBlob(), c.blob);
    EXPECT_EQ(fd.IsObject(), c.object);
    EXPECT_EQ(fd.IsSharedObject(), c.shared);
    EXPECT_EQ(fd.IsComplex(), c.complex);
    EXPECT_EQ(fd.HasValueLen(), c.valueLen);
  }
  // The provider's class decides: code 35 is an object there, hence shared and complex.
  TFieldDesc fd(&TTestData::Class());
  fd.SetDataType(35);
  EXPECT_TRUE(fd.IsObject());
  EXPECT_TRUE(fd.IsSharedObject());
  EXPECT_TRUE(fd.IsComplex());
  // Reusing the descriptor that held code 35 shows that a type change also clears flags, not only
  // sets them.
  fd.SetDataType(dtInt32);
  EXPECT_FALSE(fd.IsObject() || fd.IsComplex());
}

TEST(FieldDescTest, RecordSetCreatesDescriptorsOfItsOwnClass) {
  TData plain;
  auto a = plain.CreateFieldDesc();
  EXPECT_STREQ(a->ClassName(), "TFieldDesc");
  EXPECT_EQ(a->RecordSetClass(), &TData::Class());

  TTestData provider;
  auto b = provider.CreateFieldDesc();
  EXPECT_STREQ(b->ClassName(), "TTestFieldDesc");
  EXPECT_EQ(b->RecordSetClass(), &TTestData::Class());
  b->Length = 5;
  EXPECT_EQ(b->GetLength(), 10);  // the virtual answer of the descendant
  EXPECT_EQ(provider.ClassType().GetBufferSize(dtInt8, 0), 1);
  EXPECT_EQ(plain.ClassType().GetBufferSize(dtInt8, 0), 2);
  EXPECT_EQ(provider.Fields().Count(), 0);  // not added
  // A class reference creates a record set of its class.
  auto made = TTestData::Class().Create();
  EXPECT_STREQ(made->ClassName(), "TTestData");
}

TEST(FieldDescTest, AssignCopiesLayoutAndTypeButNotTheFlagsOfUse) {
  // Each member of the source gets a value other than its default, so a member that Assign copies
  // can be told from one it leaves alone.
  TFieldDesc src(nullptr);
  src.Name = "N";
  src.ActualName = "COL";
  src.SetDataType(dtExtString);
  src.SetSubDataType(7);
  src.Length = 9;
  src.Scale = 2;
  src.Size = 10;
  src.Offset = 4;
  src.DataOffset = 6;
  // Required travels with the layout, unlike ReadOnly, Hidden and IsKey set below.
  src.Required = true;
  src.FieldNo = 3;
  src.ReadOnly = true;
  src.Hidden = true;
  src.IsKey = true;
  src.ActualFieldNo = 12;

  TFieldDesc dst(nullptr);
  dst.ReadOnly = false;
  dst.Hidden = false;
  dst.Assign(src);
  EXPECT_EQ(dst.Name, "N");
  EXPECT_EQ(dst.ActualName, "COL");
  EXPECT_EQ(dst.DataType(), dtExtString);
  EXPECT_EQ(dst.SubDataType(), 7);
  EXPECT_EQ(dst.Length, 9);
  EXPECT_EQ(dst.Scale, 2);
  EXPECT_EQ(dst.Size, 10);
  EXPECT_EQ(dst.Offset, 4);
  EXPECT_EQ(dst.DataOffset, 6);
  EXPECT_TRUE(dst.Required);
  EXPECT_EQ(dst.FieldNo, 3);
  // These two flags were never set by hand; they follow from the type dtExtString and must be
  // right in the target as well.
  EXPECT_TRUE(dst.IsComplex());
  EXPECT_TRUE(dst.HasValueLen());
  EXPECT_FALSE(dst.ReadOnly);
  EXPECT_FALSE(dst.Hidden);
  EXPECT_FALSE(dst.IsKey);
  // Still the default of -1, not the 12 of the source.
  EXPECT_EQ(dst.ActualFieldNo, -1);
}

class FieldNamesTest : public ::testing::Test {
 protected:
  // Appends a field and hands its ownership to the list. The number is taken before the field is
  // added, so it starts at 1: with an empty list, Count() is 0 and FieldNo becomes 1.
  void Add(const std::string& name, const std::string& actual = "") {
    auto fd = data.CreateFieldDesc();
    fd->Name = name;
    fd->ActualName = actual;
    fd->FieldNo = static_cast<uint16_t>(data.Fields().Count() + 1);
    data.Fields().Add(std::move(fd));
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (int i = 0; i < data.Fields().Count(); ++i) out.push_back(data.Fields()[i]->Name);
    return out;
  }
  TData data;
};

TEST_F(FieldNamesTest, FindFieldPrefersNamesOverActualNames) {
  Add("A", "X");
  Add("X", "B");
  // The first field already matches "x" by its actual name, so a single pass testing both names
  // per field would return the wrong one.
  EXPECT_EQ(data.FindField("x"), data.Fields()[1]);  // a name beats an earlier actual name
  // No field is named "b", so the actual name of the second field decides.
  EXPECT_EQ(data.FindField("b"), data.Fields()[1]);
  EXPECT_EQ(data.FindField("a"), data.Fields()[0]);
  // FindField reports a miss with null, whereas FieldByName throws an exception that carries the
  // name asked for.
  EXPECT_EQ(data.FindField("none"), nullptr);
  EXPECT_EQ(data.FieldByName("A"), data.Fields()[0]);
  try {
    data.FieldByName("Q");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Field Q not found");
  }
}

TEST_F(FieldNamesTest, FindFieldIsCaseInsensitiveBeyondAscii) {
  Add("\xC3\xA9t\xC3\xA9");  // été
  // In UTF-8 the two letters differ in their second byte, A9 against 89, so folding only ASCII
  // letters would not find the field.
  EXPECT_EQ(data.FindField("\xC3\x89T\xC3\x89"), data.Fields()[0]);  // ÉTÉ
}

TEST(FieldDescsTest, FieldByNameOnAnEmptyList) {
  TFieldDescs fields;
  try {
    fields.FieldByName("X");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Field X not found");
  }
  // An index outside the list raises an error even when the list is empty.
  EXPECT_THROW(fields.Items(0), EListError);
}

struct UniqueNamesCase {
  std::vector<std::string> in;
  std::vector<std::string> out;
};

// GoogleTest finds this by argument-dependent lookup and prints the input names for a case instead
// of the raw bytes of the struct.
void PrintTo(const UniqueNamesCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.in); }

// The parameter interface is mixed in beside the existing fixture, so Add and Names are shared
// with the unparameterised tests.
class UniqueNamesTest : public FieldNamesTest, public ::testing::WithParamInterface<UniqueNamesCase> {};

TEST_P(UniqueNamesTest, MakesEveryNameUnique) {
  for (const auto& n : GetParam().in) Add(n);
  data.MakeUniqueFieldNames();
  EXPECT_EQ(Names(), GetParam().out);
}

// The first holder of a name keeps it and later ones get a numbered suffix on their own spelling,
// so "ID", "id" gives "id_1". A suffix already in use is skipped even if its holder comes later:
// in "ID", "ID", "ID_1" the second field becomes "ID_2". Empty names are numbered from 0, repeated
// names from 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, UniqueNamesTest,
    ::testing::Values(UniqueNamesCase{{"ID", "ID", "ID"}, {"ID", "ID_1", "ID_2"}},
                      UniqueNamesCase{{"ID", "ID", "ID_1"}, {"ID", "ID_2", "ID_1"}},
                      UniqueNamesCase{{"id", "ID"}, {"id", "ID_1"}},
                      UniqueNamesCase{{"ID", "id"}, {"ID", "id_1"}},
                      UniqueNamesCase{{"", ""}, {"_0", "_1"}},
                      UniqueNamesCase{{""}, {"_0"}},
                      UniqueNamesCase{{"A", "B", "A", "B", "C"}, {"A", "B", "A_1", "B_1", "C"}},
                      UniqueNamesCase{{"X", "Y"}, {"X", "Y"}},
                      // The counter carries over from a lone empty name.
                      UniqueNamesCase{{"", "A", "A"}, {"_0", "A_1", "A_2"}}));

TEST_F(FieldNamesTest, DuplicatesAreFlagged) {
  Add("K");
  Add("k");
  Add("L");
  data.MakeUniqueFieldNames();
  // The first field keeps its name but is flagged too, since "K" and "k" count as the same name.
  EXPECT_TRUE(data.Fields()[0]->HasDuplicateName);
  EXPECT_TRUE(data.Fields()[1]->HasDuplicateName);
  EXPECT_FALSE(data.Fields()[2]->HasDuplicateName);
}

// These live at namespace scope so that the hooks below, lambdas without captures, can change
// them.
int startCalls = 0;
int stopCalls = 0;

TEST(WaitHooksTest, CalledOnlyWhenSet) {
  // With no hooks set, both calls must simply do nothing.
  StartWait();
  StopWait();
  SetStartWaitProc([] { ++startCalls; });
  SetStopWaitProc([] { ++stopCalls; });
  StartWait();
  StopWait();
  // A second stop without a start still reaches the hook: calls are passed on one by one, not
  // paired.
  StopWait();
  // The hooks are global, so they are removed before other tests run. The StartWait that follows
  // must leave the count at 1.
  SetStartWaitProc(nullptr);
  SetStopWaitProc(nullptr);
  StartWait();
  EXPECT_EQ(startCalls, 1);
  EXPECT_EQ(stopCalls, 2);
}

}  // namespace
}  // namespace tavrin
