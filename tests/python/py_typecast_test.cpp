// `addtypecast` argument parsing on a db object that records its rules: the
// accepted forms, the rules added before a failure, and each error.
#include <gtest/gtest.h>

#include "tests/python/python_test_env.h"

namespace tavrin::pytest {
namespace {

// One call and its outcome. Arguments is pasted between the parentheses of typecast, and Rules
// lists what must have been recorded, also when the call fails.
struct TTypeCastCase {
  const char* Label;
  const char* Arguments;  // inside typecast(...)
  const char* Rules;      // rules recorded, in order: (code or name, data type, size)
  const char* Error;      // "" or "Class: message"
};

void PrintTo(const TTypeCastCase& c, std::ostream* os) { *os << c.Label; }

class TypeCastTest : public ::testing::TestWithParam<TTypeCastCase> {};

TEST_P(TypeCastTest, RulesAndErrors) {
  const TTypeCastCase& c = GetParam();
  std::string error(c.Error);
  // Reading the rules also empties the store, so this first call drops what an earlier test may
  // have left and the later one sees only the rules of this case.
  std::string code = "tavrin_probe.rules()\n";
  if (error.empty()) {
    code += std::string("assert tavrin_probe.typecast(") + c.Arguments + ") is None\n";
  } else {
    std::string cls = error.substr(0, error.find(": "));
    std::string message = error.substr(error.find(": ") + 2);
    // Catches every Exception and then compares the exact type, so a subclass or an unrelated
    // error fails the case with its type and text shown. The AssertionError for a normal return
    // lands in the same clause and fails there too.
    code += std::string("try:\n    tavrin_probe.typecast(") + c.Arguments +
            ")\n    raise AssertionError('returned normally')\nexcept Exception as e:\n    assert type(e) is " +
            cls + " and str(e) == '" + message + "', (type(e), str(e))\n";
  }
  code += std::string("rules = tavrin_probe.rules()\nassert rules == ") + c.Rules + ", rules\n";
  EXPECT_EQ(RunPython(code), "");
}

// An int target becomes a size with data type 1, as in (318, 1, 10); a Python type selects its
// data type with size -1, as int gives (10, -1). Items are handled in order, so (317, 1) records
// 317 before 1 is refused. A db type such as BINARY expands to one rule per code.
INSTANTIATE_TEST_SUITE_P(
    Table, TypeCastTest,
    ::testing::Values(
        TTypeCastCase{"CodeAndSize", "318, 10", "[(318, 1, 10)]", ""},
        TTypeCastCase{"Keywords", "what=318, target=4", "[(318, 1, 4)]", ""},
        TTypeCastCase{"TupleOfCodes", "(317, 318), 10", "[(317, 1, 10), (318, 1, 10)]", ""},
        TTypeCastCase{"ListMixesCodesAndNames", "[304, 'total'], float", "[(304, 16, -1), ('total', 16, -1)]", ""},
        TTypeCastCase{"ColumnToType", "'col', int", "[('col', 10, -1)]", ""},
        TTypeCastCase{"DictColumnToStr", "{'col': str}", "[('col', 1, -1)]", ""},
        TTypeCastCase{"DictEachValueIsItsTarget", "{'a': 5, 304: bytes}", "[('a', 1, 5), (304, 27, -1)]", ""},
        TTypeCastCase{"DbTypeCodes", "tavrin.BINARY, bytes", "[(323, 27, -1), (324, 27, -1), (325, 27, -1)]", ""},
        TTypeCastCase{"InvalidCodeAfterValidOne", "(317, 1), 10", "[(317, 1, 10)]",
                      "tavrin.ProgrammingError: invalid database type"},
        TTypeCastCase{"HugeCode", "2**70, 10", "[]", "tavrin.ProgrammingError: invalid database type"},
        TTypeCastCase{"SingleIntIsNoDict", "5", "[]", "tavrin.ProgrammingError: invalid python type"},
        TTypeCastCase{"TextIsNoTypeTarget", "'col', 'str'", "[]", "tavrin.ProgrammingError: invalid python type"},
        TTypeCastCase{"BoolIsNoSize", "'col', True", "[]", "tavrin.ProgrammingError: invalid python type"},
        TTypeCastCase{"TypeWithoutDataType", "'col', object", "[]", "tavrin.ProgrammingError: invalid python type"},
        TTypeCastCase{"DictBadTarget", "{'a': 5, 'b': 1.5}", "[('a', 1, 5)]",
                      "tavrin.ProgrammingError: invalid python type"},
        TTypeCastCase{"FloatWhat", "1.5, str", "[]", "tavrin.ProgrammingError: incorrect argument type"},
        TTypeCastCase{"NestedTuple", "((317,),), 4", "[]", "tavrin.ProgrammingError: incorrect argument type"},
        TTypeCastCase{"NoArguments", "", "[]", "tavrin.ProgrammingError: incorrect number of arguments"},
        TTypeCastCase{"ThreeArguments", "1, 2, 3", "[]", "tavrin.ProgrammingError: incorrect number of arguments"},
        TTypeCastCase{"InternalFailureByName", "['x', 'boom'], 5", "[('x', 1, 5)]",
                      "tavrin.TdsOperationalError: rule store refused"},
        TTypeCastCase{"InternalFailureByCode", "tavrin.NUMBER, 5", "[(301, 1, 5), (302, 1, 5), (303, 1, 5), (304, 1, 5)]",
                      "tavrin.TdsOperationalError: rule store refused"}),
    [](const auto& info) { return std::string(info.param.Label); });

TEST(TypeCastErrorTest, InternalFailureCarriesItsCode) {
  // The call uses 305, the code at which the NUMBER case above fails after 301 to 304. The closing
  // rules() empties the store for whatever test runs next.
  EXPECT_EQ(RunPython(R"(
try:
    tavrin_probe.typecast(305, 5)
except tavrin.OperationalError as e:
    assert e.error_code == '77' and not hasattr(e, 'TDS_error_code')
tavrin_probe.rules()
)"),
            "");
}

// Description objects stand for their column's type code inside a tuple or
// list, never on their own. A stand-in class takes the description type's
// place in the classification for this test.
TEST(TypeCastErrorTest, DescriptionItemsStandForTheirTypeCode) {
  // The class is built in one expression. Its __init__ is a lambda around setattr, which returns
  // None as Python demands of __init__, and it stores the code in the attribute type_code.
  TPyRef standIn(EvalPython("type('description', (), {'__init__': lambda self, code: setattr(self, 'type_code', code)})"));
  TPyRef probe(PyImport_ImportModule("tavrin_probe"));
  ASSERT_TRUE(standIn && probe);
  ASSERT_EQ(PyObject_SetAttrString(probe.Get(), "D", standIn.Get()), 0);
  TPythonModuleLinks& links = PythonModuleLinks();
  PyTypeObject* saved = links.DescriptionType;
  // The links are shared by the whole module, so the old pointer is saved and must be put back. No
  // reference is taken here; standIn keeps the class alive until the end of the test.
  links.DescriptionType = reinterpret_cast<PyTypeObject*>(standIn.Get());
  std::string error = RunPython(R"(
D = tavrin_probe.D
assert tavrin_probe.classify(D(318)) == tavrin_probe.ptDescription
tavrin_probe.rules()
assert tavrin_probe.typecast([D(318), (D(304))], 8) is None
assert tavrin_probe.rules() == [(318, 1, 8), (304, 1, 8)]
for what, message in ((D(318), 'incorrect argument type'), ((D(7),), 'invalid database type'),
                      ((D('x'),), 'invalid database type')):
    try:
        tavrin_probe.typecast(what, 8)
        raise AssertionError('returned normally')
    except tavrin.ProgrammingError as e:
        assert str(e) == message, str(e)
assert tavrin_probe.rules() == []
)");
  links.DescriptionType = saved;
  PyObject_DelAttrString(probe.Get(), "D");
  EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace tavrin::pytest
