// Description items: the sequence and member views, the repr, filling from
// field descriptors (by a table of descriptors and from the columns of a
// record set over the test server's type fixture, hidden columns left out).
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "access/cr_props.h"
#include "mssql/ms_field_desc.h"
#include "mssql/ms_types.h"
#include "mssql/tds7_record_set.h"
#include "python/py_description.h"
#include "tests/mssql/mssql_test_support.h"
#include "tests/python/python_test_env.h"

namespace tavrin {
namespace {

using pytest::RunPython;

// Tests description items in two ways: single items filled from a hand-made field descriptor, and
// whole tuples built from a field list. Each finished Python object goes to RunWith, where Python
// assertions judge it, and an empty result string means they held. The item type is read from the
// module links at each call, not cached. The live suite shares one test server, but its test opens
// a connection of its own.
PyTypeObject* DescriptionType() { return PythonModuleLinks().DescriptionType; }

// Runs `code` with `d` bound to `item`.
std::string RunWith(PyObject* item, const std::string& code) {
  // The module reference is borrowed, so it is not released here. RunPython takes only text, so
  // the object travels as an attribute of __main__, and the script's first lines bind it to `d`.
  PyObject* main = PyImport_AddModule("__main__");
  PyObject_SetAttrString(main, "_p314_item", item);
  std::string r = RunPython("import __main__\nd = __main__._p314_item\n" + code);
  PyObject_DelAttrString(main, "_p314_item");
  // Setting or deleting the attribute can leave a Python error pending; cleared here, it cannot
  // surface in a later, unrelated call.
  PyErr_Clear();
  return r;
}

// The descriptor values and the tuple they must give. Size arrives unchanged as internal_size,
// while length becomes display_size, precision or nothing, depending on the data type.
struct TFieldCase {
  const char* name;
  int16_t dbType;
  TDataType dataType;
  uint16_t length;
  uint16_t scale;
  int32_t size;
  bool required;
  const char* tuple;  // what tuple(d) must equal
};

void PrintTo(const TFieldCase& c, std::ostream* os) { *os << c.tuple; }

class DescriptionFill : public ::testing::TestWithParam<TFieldCase> {};

TEST_P(DescriptionFill, ItemsFollowTheDataType) {
  const TFieldCase& c = GetParam();
  TMSFieldDesc field(nullptr);
  field.Name = c.name;
  field.DBType = c.dbType;
  field.SetDataType(c.dataType);
  field.Length = c.length;
  field.Scale = c.scale;
  field.Size = c.size;
  field.Required = c.required;
  TPyRef item(NewDescriptionItem(DescriptionType()));
  ASSERT_TRUE(item);
  FillDescriptionItem(field, item.Get());
  // Filling again replaces every value (nothing of the first fill leaks).
  FillDescriptionItem(field, item.Get());
  // The trailing `tuple(d)` is the assertion's message, so a mismatch reports the actual values.
  EXPECT_EQ(RunWith(item.Get(), std::string("assert tuple(d) == ") + c.tuple + ", tuple(d)\n"), "") << c.name;
}

// Rows differ in where Length and Scale go. The decimal's 10 and 2 become precision and scale, but
// the datetime2 scale of 7 leaves both None. Binary length 4 is a display size, while varbinary
// length 10 is dropped. Only the decimal row is required, hence its null_ok of False. The last
// name is two UTF-8 bytes that must arrive as one character, U+00E9.
INSTANTIATE_TEST_SUITE_P(
    Types, DescriptionFill,
    ::testing::Values(
        TFieldCase{"i", msInt, dtInt32, 0, 0, 4, false, "('i', 304, None, 4, None, None, True)"},
        TFieldCase{"d", msDecimal, dtFMTBCD, 10, 2, 34, true, "('d', 306, None, 34, 10, 2, False)"},
        TFieldCase{"m", msMoney, dtBCD, 19, 4, 8, false, "('m', 308, None, 8, 19, 4, True)"},
        TFieldCase{"n", msNVarchar, dtWideString, 20, 0, 44, false, "('n', 321, 20, 44, None, None, True)"},
        TFieldCase{"v", msVarchar, dtString, 50, 0, 53, false, "('v', 318, 50, 53, None, None, True)"},
        TFieldCase{"b", msBinary, dtBytes, 4, 0, 6, false, "('b', 323, 4, 6, None, None, True)"},
        TFieldCase{"vb", msVarbinary, dtVarBytes, 10, 0, 12, false, "('vb', 324, None, 12, None, None, True)"},
        TFieldCase{"g", msUniqueIdentifier, dtGuid, 38, 0, 41, false, "('g', 327, 38, 41, None, None, True)"},
        TFieldCase{"t", msDatetime2, dtSQLTimeStamp, 0, 7, 16, false, "('t', 315, None, 16, None, None, True)"},
        TFieldCase{"x", msXml, dtXML, 0, 0, 8, false, "('x', 329, None, 8, None, None, True)"},
        TFieldCase{"\xc3\xa9", msInt, dtInt32, 0, 0, 4, false, "('\\u00e9', 304, None, 4, None, None, True)"}));

TEST(DescriptionItem, SequenceMembersAndRepr) {
  TMSFieldDesc field(nullptr);
  field.Name = "name";
  field.DBType = msVarchar;
  field.SetDataType(dtString);
  field.Length = 50;
  field.Size = 53;
  TPyRef item(NewDescriptionItem(DescriptionType()));
  ASSERT_TRUE(item);
  FillDescriptionItem(field, item.Get());
  // Index -1 counts from the end and reaches null_ok, the seventh member. The address in the repr
  // must equal id(d). A newly made item differs between its two views: its null_ok is None in the
  // tuple but False in the repr.
  EXPECT_EQ(RunWith(item.Get(), R"(
import re
assert len(d) == 7
assert (d.name, d.type_code, d.display_size, d.internal_size, d.precision, d.scale, d.null_ok) == tuple(d)
assert d[-1] is True and d[0] == 'name'
try:
    d[7]
    raise AssertionError('index 7 accepted')
except IndexError as e:
    assert str(e) == 'index out of range', e
try:
    d.name = 'x'
    raise AssertionError('writable')
except AttributeError:
    pass
r = repr(d)
m = re.fullmatch(r'<description object at (0x[0-9a-f]+); (.*)>', r)
assert m, r
assert int(m.group(1), 16) == id(d), r
assert m.group(2) == ('name="name", type_code=318 (VARCHAR), display_size=50, internal_size=53, '
                      'precision=None, scale=None, null_ok=True'), r
assert type(d).__name__ == 'description' and type(d).__doc__.startswith('Describes a column')
e = type(d)()
assert tuple(e) == ('', 0, None, None, None, None, None), tuple(e)
assert repr(e).endswith('; name="", type_code=0, display_size=None, internal_size=None, '
                        'precision=None, scale=None, null_ok=False>'), repr(e)
)"),
            "");
  // A code the type list does not know has no name in parentheses.
  field.DBType = 299;
  FillDescriptionItem(field, item.Get());
  const std::string repr = DescriptionRepr(item.Get());
  // The comma directly after 299 is the proof: a name in parentheses between them would break the
  // match.
  EXPECT_NE(repr.find("type_code=299, display_size=50"), std::string::npos) << repr;
}

TEST(DescriptionBuild, HiddenFieldsAreLeftOut) {
  TFieldDescs fields;
  const char* const names[] = {"a", "key", "b", "key2"};
  for (int i = 0; i < 4; ++i) {
    auto f = std::make_unique<TMSFieldDesc>(nullptr);
    f->Name = names[i];
    f->DBType = msInt;
    f->SetDataType(dtInt32);
    f->Size = 4;
    // Indexes 1 and 3 are hidden, so one hidden field lies between visible ones and another ends
    // the list.
    f->Hidden = i % 2 == 1;
    fields.Add(std::move(f));
  }
  // Starts at a value no build can give, so the check for 2 proves that the call wrote it.
  int32_t count = -1;
  std::vector<std::string> filled;
  // The callback records each field it is given, which shows that hidden fields never reach it and
  // that visible ones keep their order.
  std::unique_ptr<TPythonSequence> tuple = BuildDescriptionSequence(
      fields, DescriptionType(),
      [&](const TFieldDesc& f, PyObject* item) {
        filled.push_back(f.Name);
        FillDescriptionItem(f, item);
      },
      count);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(filled, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(RunWith(tuple->Object(), "assert [x.name for x in d] == ['a', 'b'] and type(d) is tuple, d\n"), "");
}

class DescriptionLive : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so tests added here share this server and whatever
  // state they leave on it.
  static void SetUpTestSuite() { server = new mstest::MSTestServer(std::vector<std::string>{}); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static mstest::MSTestServer* server;
};

mstest::MSTestServer* DescriptionLive::server = nullptr;

TEST_F(DescriptionLive, FixtureColumnsAndHiddenKeys) {
  auto conn = mstest::Connect(*server);
  // The server appends the key column as hidden when the list leaves it out.
  conn->RunBatch("SET NO_BROWSETABLE ON");
  TTDS7RecordSet rs;
  // The record set gets a plain pointer while `conn` keeps ownership. `conn` is declared first and
  // so is destroyed after `rs`.
  rs.SetConnection(conn.get());
  rs.ExactNumerics = true;
  rs.SetProp(prFetchAll, Variant(true));
  rs.SetSQL("SELECT c_int, c_numeric, c_money, c_nvarchar, c_smallmoney FROM tavrin_type_fixture");
  rs.Open();
  // Hidden fields are counted from the record set itself; visible and hidden together must then
  // account for every field.
  int hidden = 0;
  for (int i = 0; i < rs.Fields().Count(); ++i) hidden += rs.Fields()[i]->Hidden ? 1 : 0;
  int32_t count = -1;
  std::unique_ptr<TPythonSequence> tuple = BuildDescriptionSequence(
      rs.Fields(), DescriptionType(), [](const TFieldDesc& f, PyObject* item) { FillDescriptionItem(f, item); },
      count);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(count + hidden, rs.Fields().Count());
  // The unpacking needs exactly five items in select order. Money and smallmoney share scale 4 but
  // differ in precision, 19 against 10.
  EXPECT_EQ(RunWith(tuple->Object(), R"(
import tavrin
c_int, c_numeric, c_money, c_nvarchar, c_smallmoney = d
assert len(d) == 5 and type(d) is tuple
assert c_int.type_code == 304 and c_int.type_code in tavrin.NUMBER
assert (c_int.display_size, c_int.precision, c_int.scale, c_int.null_ok) == (None, None, None, True), tuple(c_int)
assert (c_numeric.precision, c_numeric.scale) == (10, 2), tuple(c_numeric)
assert (c_money.precision, c_money.scale, c_money.type_code) == (19, 4, 308), tuple(c_money)
assert (c_smallmoney.precision, c_smallmoney.scale) == (10, 4), tuple(c_smallmoney)
assert c_nvarchar.display_size == 50 and c_nvarchar.type_code in tavrin.STRING, tuple(c_nvarchar)
)"),
            "");
  rs.Close();

  // A NOT NULL column is not null_ok.
  rs.SetSQL("SELECT id FROM tavrin_type_fixture");
  rs.Open();
  // The assignment frees the first query's tuple, and `count` is overwritten.
  tuple = BuildDescriptionSequence(
      rs.Fields(), DescriptionType(), [](const TFieldDesc& f, PyObject* item) { FillDescriptionItem(f, item); },
      count);
  EXPECT_EQ(RunWith(tuple->Object(), "assert d[0].null_ok is False and d[0].name == 'id', tuple(d[0])\n"), "");
  rs.Close();
  conn->Disconnect();
}

}  // namespace
}  // namespace tavrin
