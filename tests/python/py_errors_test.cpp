// DB-API exception classes of the imported module and the translation of
// native exceptions at a Python boundary (through the probe module).
#include <gtest/gtest.h>

#include "python/py_errors.h"
#include "tests/python/python_test_env.h"

namespace tavrin::pytest {
namespace {

// Tests the exceptions a Python caller meets: the class hierarchy, the registry that finds classes
// by name, and the translation of native exceptions thrown through the probe module. Apart from
// the registry test, which calls C++ directly, each test runs a script and expects RunPython to
// return an empty string. The scripts use `tavrin` and `tavrin_probe` without importing them, so
// RunPython's environment must provide both. Raising looks the class up by name, and there
// OperationalError leads to TdsOperationalError, which the translation tests rely on.
struct TClassCase {
  const char* Name;
  const char* Base;
};

void PrintTo(const TClassCase& c, std::ostream* os) { *os << c.Name; }

class ExceptionClassTest : public ::testing::TestWithParam<TClassCase> {};

TEST_P(ExceptionClassTest, HasItsDbApiBaseAndModuleName) {
  const TClassCase& c = GetParam();
  // For the DataError row the script begins `cls = tavrin.DataError`, `base =
  // tavrin.DatabaseError`. Comparing `__bases__` with a one-element tuple is stricter than
  // issubclass: an additional base or an intermediate class fails.
  std::string code = std::string("cls = tavrin.") + c.Name + "\nbase = " + c.Base +
                     "\n"
                     "assert isinstance(cls, type) and issubclass(cls, BaseException)\n"
                     "assert cls.__bases__ == (base,), cls.__bases__\n"
                     "assert cls.__module__ == 'tavrin' and cls.__name__ == '" +
                     c.Name +
                     "'\n"
                     "assert cls.__doc__\n"
                     "try:\n    raise cls('m')\nexcept base as e:\n    assert e.args == ('m',)\n";
  EXPECT_EQ(RunPython(code), "");
}

// Bases are Python expressions, so the built-in Exception stands bare and the module's own classes
// carry their prefix. The names also become test name suffixes, which must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Hierarchy, ExceptionClassTest,
    ::testing::Values(TClassCase{"Warning", "Exception"}, TClassCase{"Error", "Exception"},
                      TClassCase{"InterfaceError", "tavrin.Error"}, TClassCase{"DatabaseError", "tavrin.Error"},
                      TClassCase{"DataError", "tavrin.DatabaseError"},
                      TClassCase{"OperationalError", "tavrin.DatabaseError"},
                      TClassCase{"IntegrityError", "tavrin.DatabaseError"},
                      TClassCase{"InternalError", "tavrin.DatabaseError"},
                      TClassCase{"ProgrammingError", "tavrin.DatabaseError"},
                      TClassCase{"NotSupportedError", "tavrin.DatabaseError"},
                      TClassCase{"TdsOperationalError", "tavrin.OperationalError"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ErrorRegistryTest, SortedCaseInsensitiveAndRefusesDuplicates) {
  TPythonErrorType* registry = TPythonErrorType::Current();
  ASSERT_NE(registry, nullptr);
  // Matches the eleven rows of the hierarchy table above; a new exception class changes both.
  ASSERT_EQ(registry->Count(), 11u);
  // Compares neighbours in lower case. Strict less-than also rejects two names that differ only in
  // case.
  for (size_t i = 1; i < registry->Count(); ++i) {
    std::string a = registry->Names(i - 1), b = registry->Names(i);
    // The cast matters because tolower is undefined for negative char values.
    for (auto& ch : a) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (auto& ch : b) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_LT(a, b);
  }
  // FindException returns the class registered under that very name, not the prefixed one that
  // FindRaiseClass prefers.
  PyObject* operational = registry->FindException("OperationalError");
  ASSERT_NE(operational, nullptr);
  EXPECT_EQ(registry->FindException("operationalerror"), operational);
  EXPECT_EQ(registry->FindException("OPERATIONALERROR"), operational);
  EXPECT_EQ(registry->FindException("NoSuchError"), nullptr);
  // Raising by the DB-API name picks the prefixed class; other names stand.
  EXPECT_EQ(registry->FindRaiseClass("operationalerror"), registry->FindException("TdsOperationalError"));
  EXPECT_EQ(registry->FindRaiseClass("ProgrammingError"), registry->FindException("ProgrammingError"));
  // ImportError is not among the registered names, so the result here is Python's built-in class.
  EXPECT_EQ(registry->FindRaiseClass("ImportError"), PyExc_ImportError);
  // "error" collides with the registered "Error" once case is ignored. The unchanged count
  // afterwards shows that the refused class left no entry.
  EXPECT_THROW(registry->NewException("error", PyExc_Exception, nullptr), EListError);
  EXPECT_EQ(registry->Count(), 11u);
}

// A server error crossing the boundary: the class, catching by the DB-API
// base, the message and every attribute as str.
TEST(ErrorTranslationTest, ServerErrorArrivesAsTdsOperationalErrorWithAttributes) {
  EXPECT_EQ(RunPython(R"(
try:
    tavrin_probe.raise_error('tds', 'OperationalError', b'Violation of PRIMARY KEY')
    raise AssertionError('returned normally')
except tavrin.OperationalError as e:
    assert type(e) is tavrin.TdsOperationalError, type(e)
    assert str(e) == 'Violation of PRIMARY KEY' and e.args == ('Violation of PRIMARY KEY',)
    got = {k: getattr(e, k) for k in ('error_code', 'TDS_error_code', 'error_source', 'server_name',
                                      'proc_name', 'state', 'severity_class', 'line_number')}
    assert got == {'error_code': '2627', 'TDS_error_code': '0', 'error_source': '1',
                   'server_name': 'db1\\SQL', 'proc_name': 'usp_insert', 'state': '200',
                   'severity_class': '14', 'line_number': '65000'}, got
)"),
            "");
}

// Expected and Attributes are pasted into the script as Python expressions, so "extra" there means
// the full set of eight names that the script defines.
struct TTranslationCase {
  const char* Label;
  const char* Kind;       // native exception the probe throws
  const char* Name;       // class name the entry chose
  const char* Expected;   // Python class expected
  const char* Attributes; // Python set of the extra attributes present
};

void PrintTo(const TTranslationCase& c, std::ostream* os) { *os << c.Label; }

class ErrorTranslationTableTest : public ::testing::TestWithParam<TTranslationCase> {};

TEST_P(ErrorTranslationTableTest, ClassAndAttributes) {
  const TTranslationCase& c = GetParam();
  // If the probe returned normally, the AssertionError would land in the same `except Exception`
  // and fail the type check, so that case is reported too.
  std::string code = std::string("extra = {'error_code', 'TDS_error_code', 'error_source', 'server_name',\n"
                                 "         'proc_name', 'state', 'severity_class', 'line_number'}\n"
                                 "try:\n    tavrin_probe.raise_error('") +
                     c.Kind + "', '" + c.Name + "', b'failed here')\n" +
                     "    raise AssertionError('returned normally')\n"
                     "except Exception as e:\n"
                     "    assert type(e) is " + c.Expected + ", type(e)\n"
                     "    present = {a for a in extra if hasattr(e, a)}\n"
                     "    assert present == " + c.Attributes + ", present\n"
                     "    assert all(type(getattr(e, a)) is str for a in present)\n";
  EXPECT_EQ(RunPython(code), "");
}

// The kind decides the attributes: all eight for tds and transport, only error_code for cr, none
// for plain or std. The name decides the class, whatever its case. Two rows depart from this: a
// Python error already raised stays a ValueError despite the chosen name, and a tds error raised
// as ImportError carries no attributes.
INSTANTIATE_TEST_SUITE_P(
    Natives, ErrorTranslationTableTest,
    ::testing::Values(
        TTranslationCase{"transport", "transport", "OperationalError", "tavrin.TdsOperationalError", "extra"},
        // the connector's cancelled error is a failure like any other
        TTranslationCase{"cancelled", "cancelled", "OperationalError", "tavrin.TdsOperationalError", "extra"},
        TTranslationCase{"abort", "abort", "OperationalError", "tavrin.TdsOperationalError", "set()"},
        TTranslationCase{"dataaccess", "cr", "OperationalError", "tavrin.TdsOperationalError", "{'error_code'}"},
        TTranslationCase{"plain", "plain", "OperationalError", "tavrin.TdsOperationalError", "set()"},
        TTranslationCase{"stdexception", "std", "InterfaceError", "tavrin.InterfaceError", "set()"},
        TTranslationCase{"programming", "plain", "ProgrammingError", "tavrin.ProgrammingError", "set()"},
        TTranslationCase{"servererrorasprogramming", "tds", "programmingerror", "tavrin.ProgrammingError", "extra"},
        TTranslationCase{"pythonerrorkept", "python", "OperationalError", "ValueError", "set()"},
        TTranslationCase{"importerror", "tds", "ImportError", "ImportError", "set()"}),
    [](const auto& info) { return std::string(info.param.Label); });

TEST(ErrorTranslationTest, MissingClassGivesImportError) {
  // The lambdas delay each call until it is inside the try. Both entry points must give the same
  // message, with the name spelled as requested.
  EXPECT_EQ(RunPython(R"(
for call in (lambda: tavrin_probe.raise_error('tds', 'NoSuchError', b'x'),
             lambda: tavrin_probe.raise_by_name('NoSuchError', 'x')):
    try:
        call()
        raise AssertionError('returned normally')
    except ImportError as e:
        assert str(e) == 'exception class "NoSuchError" does not exist', str(e)
)"),
            "");
}

TEST(ErrorTranslationTest, RaiseByNameUsesPrefixAndIgnoresCase) {
  // Either spelling of OperationalError gives the prefixed class. NotSupportedError has no
  // prefixed counterpart and stands as it is.
  EXPECT_EQ(RunPython(R"(
for name, cls in (('OperationalError', tavrin.TdsOperationalError), ('operationalerror', tavrin.TdsOperationalError),
                  ('NotSupportedError', tavrin.NotSupportedError), ('ImportError', ImportError)):
    try:
        tavrin_probe.raise_by_name(name, 'connection is closed')
    except Exception as e:
        assert type(e) is cls and str(e) == 'connection is closed', (name, type(e), str(e))
)"),
            "");
}

// A message that is not valid UTF-8 still raises, with the bad bytes replaced.
TEST(ErrorTranslationTest, InvalidUtf8MessageIsReplacedNotLost) {
  // The raw string leaves `\xff` for Python to read as a single byte, one that valid UTF-8 never
  // contains. It becomes one U+FFFD with the text around it kept, and error_code is still
  // attached.
  EXPECT_EQ(RunPython(R"(
try:
    tavrin_probe.raise_error('tds', 'OperationalError', b'bad \xff text')
except tavrin.OperationalError as e:
    assert str(e) == 'bad \ufffd text', repr(str(e))
    assert e.error_code == '2627'
)"),
            "");
}

}  // namespace
}  // namespace tavrin::pytest
