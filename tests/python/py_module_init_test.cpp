// The module through its seams: a type that refuses to be readied, a module
// information without a name and a type object code with no type info end
// as ImportError with their messages; a failed import leaves the working
// module untouched and a later import starts afresh; further imports reuse
// the readied types. Also the module object's kind tables.
#include <gtest/gtest.h>

#include <string>

#include "mssql/ms_types.h"
#include "python/py_binary.h"
#include "python/py_module.h"
#include "tests/python/python_test_env.h"

namespace tavrin {
namespace {

using pytest::EvalPython;
using pytest::RunPython;

// A type class whose readying fails the way a refused PyType_Ready does.
class TRefusedType : public TPythonObjectType {
 public:
  using TPythonObjectType::TPythonObjectType;
  bool InitType(PyObject*) override {
    PyErr_SetString(PyExc_TypeError, "refused");
    return false;
  }
};

class TRefusedErrorType : public TPythonTavrinErrorType {
 public:
  using TPythonTavrinErrorType::TPythonTavrinErrorType;
  bool InitType(PyObject*) override { return false; }
};

enum class TRefuse { Error, Binary, DbType, Connection, Pool };

template <TRefuse Which>
class TRefusingModuleType : public TPythonTavrinModuleType {
 public:
  TPythonTypeClass<TPythonErrorType> GetErrorTypeClass() const override {
    if (Which == TRefuse::Error) return &MakePythonType<TRefusedErrorType, TPythonErrorType>;
    return TPythonTavrinModuleType::GetErrorTypeClass();
  }
  TPythonTypeClass<TPythonObjectType> GetBinaryTypeClass() const override {
    return Which == TRefuse::Binary ? &MakePythonType<TRefusedType> : TPythonTavrinModuleType::GetBinaryTypeClass();
  }
  TPythonTypeClass<TPythonObjectType> GetDbTypesTypeClass() const override {
    return Which == TRefuse::DbType ? &MakePythonType<TRefusedType> : TPythonTavrinModuleType::GetDbTypesTypeClass();
  }
  TPythonTypeClass<TPythonObjectType> GetConnectionTypeClass() const override {
    return Which == TRefuse::Connection ? &MakePythonType<TRefusedType> : nullptr;
  }
  TPythonTypeClass<TPythonObjectType> GetConnectionPoolingTypeClass() const override {
    return Which == TRefuse::Pool ? &MakePythonType<TRefusedType> : nullptr;
  }
};

// The message of the ImportError set now (cleared), or a description of
// what is set instead.
std::string TakeImportError() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  TPyRef t(type), v(value), tb(traceback);
  if (!t) return "<no error>";
  TPyRef text(v ? PyObject_Str(v.Get()) : nullptr);
  std::string message = text ? PythonToText(text.Get()) : "?";
  if (t.Get() != PyExc_ImportError) return std::string(reinterpret_cast<PyTypeObject*>(t.Get())->tp_name) + ": " + message;
  return message;
}

// The working module still raises its own classes and classifies its own
// special numbers.
void ExpectWorkingModule() {
  EXPECT_EQ(RunPython("try:\n"
                      "    tavrin.Binary()\n"
                      "    raise AssertionError('no error')\n"
                      "except tavrin.ProgrammingError as e:\n"
                      "    assert str(e) == 'incorrect number of arguments', e\n"
                      "assert tavrin_probe.classify(tavrin.NaN) == tavrin_probe.ptNaN\n"
                      "assert tavrin_probe.classify(-tavrin.Infinity) == tavrin_probe.ptNegInfinity\n"
                      "assert tavrin_probe.classify(tavrin.Binary(b'x')) == tavrin_probe.ptBinary\n"
                      "assert tavrin_probe.classify(tavrin.STRING) == tavrin_probe.ptDbType\n"
                      "assert 304 in tavrin.NUMBER\n"),
            "");
}

struct TRefusalCase {
  const char* Name;
  TPythonModuleTypeClass Class;
  const char* Message;
};

void PrintTo(const TRefusalCase& c, std::ostream* os) { *os << c.Name; }

class ReadyingFailureTest : public ::testing::TestWithParam<TRefusalCase> {};

TEST_P(ReadyingFailureTest, EndsAsImportErrorWithTheTypesLabel) {
  PyGILState_STATE gil = PyGILState_Ensure();
  // Twice: a failed singleton is retired, so the second import readies a
  // new one from the start and fails the same way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    PyObject* module = InitPythonModule(GetParam().Class);
    EXPECT_EQ(module, nullptr);
    Py_XDECREF(module);
    EXPECT_EQ(TakeImportError(), GetParam().Message);
  }
  ExpectWorkingModule();
  PyGILState_Release(gil);
}

INSTANTIATE_TEST_SUITE_P(
    Types, ReadyingFailureTest,
    ::testing::Values(
        TRefusalCase{"Error", &MakePythonModuleType<TRefusingModuleType<TRefuse::Error>>,
                     "`Error` type object initialization failed"},
        TRefusalCase{"Binary", &MakePythonModuleType<TRefusingModuleType<TRefuse::Binary>>,
                     "`binary` type object initialization failed"},
        TRefusalCase{"DbType", &MakePythonModuleType<TRefusingModuleType<TRefuse::DbType>>,
                     "`typecast` type object initialization failed"},
        TRefusalCase{"Connection", &MakePythonModuleType<TRefusingModuleType<TRefuse::Connection>>,
                     "`connection` type object initialization failed"},
        TRefusalCase{"Pool", &MakePythonModuleType<TRefusingModuleType<TRefuse::Pool>>,
                     "`connection_pool` type object initialization failed"}),
    [](const ::testing::TestParamInfo<TRefusalCase>& info) { return std::string(info.param.Name); });

// A module type that keeps the base module information (no name).
class TNamelessModuleType : public TPythonTavrinModuleType {
 public:
  const TPythonModuleInfo& GetModuleInfoClass() const override { return TPythonModuleType::GetModuleInfoClass(); }
};

// A module whose STRING object names a code the type table does not hold.
class TUnknownCodeModule : public TPythonTavrinModule {
 public:
  using TPythonTavrinModule::TPythonTavrinModule;
  std::vector<uint16_t> GetTypeCodes(TPythonDbType kind) const override {
    if (kind == pdBinary) return {msBinary, 999};
    return TPythonTavrinModule::GetTypeCodes(kind);
  }
};

class TUnknownCodeModuleType : public TPythonTavrinModuleType {
 public:
  const TPythonModuleClass& GetModuleClass() const override {
    struct TClass : TPythonModuleClass {
      std::unique_ptr<TPythonModule> Create(TPythonModuleType* owner) const override {
        return std::make_unique<TUnknownCodeModule>(owner);
      }
    };
    static const TClass cls;
    return cls;
  }
};

TEST(ModuleImportTest, MissingModuleNameAndUnknownTypeCode) {
  PyGILState_STATE gil = PyGILState_Ensure();
  EXPECT_EQ(InitPythonModule(&MakePythonModuleType<TNamelessModuleType>), nullptr);
  EXPECT_EQ(TakeImportError(), "the TPythonModuleInfo.GetModuleName method must be overriden");
  EXPECT_EQ(InitPythonModule(&MakePythonModuleType<TUnknownCodeModuleType>), nullptr);
  EXPECT_EQ(TakeImportError(), "cannot find type info for 999");
  ExpectWorkingModule();
  PyGILState_Release(gil);
}

// Fails the binary type's readying on its first use only.
class TOnceRefusedBinaryType : public TPythonBinaryType {
 public:
  using TPythonBinaryType::TPythonBinaryType;
  static inline int Attempts = 0;
  bool InitType(PyObject* argument) override {
    if (Attempts++ == 0) return false;
    return TPythonBinaryType::InitType(argument);
  }
};

class TRetryModuleType : public TPythonTavrinModuleType {
 public:
  TPythonTypeClass<TPythonObjectType> GetBinaryTypeClass() const override {
    return &MakePythonType<TOnceRefusedBinaryType>;
  }
};

PyObject* Attr(PyObject* module, const char* name) {
  TPyRef value(PyObject_GetAttrString(module, name));
  if (!value) ADD_FAILURE() << "no attribute " << name;
  return value.Get();  // borrowed from the module, which keeps it
}

TEST(ModuleImportTest, RetryAfterFailureStartsAfresh) {
  PyGILState_STATE gil = PyGILState_Ensure();
  EXPECT_EQ(InitPythonModule(&MakePythonModuleType<TRetryModuleType>), nullptr);
  EXPECT_EQ(TakeImportError(), "`binary` type object initialization failed");
  TPyRef fresh(InitPythonModule(&MakePythonModuleType<TRetryModuleType>));
  ASSERT_TRUE(fresh) << TakeImportError();
  TPyRef tavrin(PyImport_ImportModule("tavrin"));
  ASSERT_TRUE(tavrin);
  // New type records of its own, a working binary type among them.
  EXPECT_NE(Attr(fresh.Get(), "binary"), Attr(tavrin.Get(), "binary"));
  TPyRef b(PyObject_CallFunction(Attr(fresh.Get(), "Binary"), "y", "ab"));
  ASSERT_TRUE(b);
  EXPECT_EQ(Py_TYPE(b.Get()), reinterpret_cast<PyTypeObject*>(Attr(fresh.Get(), "binary")));
  b.Reset();
  // Freed, it hands the current module back to the working one.
  fresh.Reset();
  PyGC_Collect();
  ExpectWorkingModule();
  PyGILState_Release(gil);
}

TEST(ModuleImportTest, FurtherImportsReuseTheReadiedTypes) {
  PyGILState_STATE gil = PyGILState_Ensure();
  TPyRef tavrin(PyImport_ImportModule("tavrin"));
  ASSERT_TRUE(tavrin);
  TPythonModuleType* before = PythonModuleType();
  TPyRef first(PyInit_tavrin());
  TPyRef second(PyInit_tavrin());
  ASSERT_TRUE(first && second) << TakeImportError();
  EXPECT_EQ(PythonModuleType(), before);
  for (const char* name : {"binary", "Error", "TdsOperationalError"}) {
    EXPECT_EQ(Attr(first.Get(), name), Attr(tavrin.Get(), name)) << name;
    EXPECT_EQ(Attr(second.Get(), name), Attr(tavrin.Get(), name)) << name;
  }
  EXPECT_EQ(Py_TYPE(Attr(second.Get(), "STRING")), Py_TYPE(Attr(tavrin.Get(), "STRING")));
  // Each module object makes its own special numbers; the newest is current.
  EXPECT_NE(Attr(second.Get(), "NaN"), Attr(tavrin.Get(), "NaN"));
  EXPECT_EQ(PythonModuleLinks().NaN, Attr(second.Get(), "NaN"));
  second.Reset();
  PyGC_Collect();
  EXPECT_EQ(PythonModuleLinks().NaN, Attr(first.Get(), "NaN"));
  first.Reset();
  PyGC_Collect();
  ExpectWorkingModule();
  PyGILState_Release(gil);
}

// ---------------------------------------------------------------------------
// Kind tables of the SQL Server module object.

struct TKindCase {
  uint16_t DataType;
  uint16_t SubType;
  TPythonType Kind;
};

void PrintTo(const TKindCase& c, std::ostream* os) { *os << "data type " << c.DataType << "/" << c.SubType; }

class KindByDataTypeTest : public ::testing::TestWithParam<TKindCase> {};

TEST_P(KindByDataTypeTest, Table) {
  TPythonModule* module = CurrentPythonModule();
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->GetKindByDataType(GetParam().DataType, GetParam().SubType), GetParam().Kind)
      << GetParam().DataType << "/" << GetParam().SubType;
}

INSTANTIATE_TEST_SUITE_P(
    Module, KindByDataTypeTest,
    ::testing::Values(
        TKindCase{0, 0, ptUnknown}, TKindCase{1, 0, ptUnicode}, TKindCase{6, 0, ptUnicode},
        TKindCase{32, 0, ptUnicode}, TKindCase{33, 0, ptUnicode}, TKindCase{39, 0, ptUnicode},
        TKindCase{7, 0, ptLong}, TKindCase{14, 0, ptLong}, TKindCase{15, 0, ptFloat}, TKindCase{20, 0, ptFloat},
        TKindCase{21, 0, ptDate}, TKindCase{22, 0, ptTime}, TKindCase{251, 0, ptTime},
        TKindCase{252, 0, ptTime}, TKindCase{23, 0, ptDateTime}, TKindCase{24, 0, ptDateTime},
        TKindCase{25, 0, ptDateTime}, TKindCase{26, 0, ptBool}, TKindCase{27, 0, ptBytes},
        TKindCase{30, 0, ptBytes}, TKindCase{31, 0, ptBinary}, TKindCase{34, 0, ptUnknown},
        TKindCase{35, 0, ptSpecific}, TKindCase{38, 0, ptSpecific}, TKindCase{39, 1, ptUnicode},
        TKindCase{40, 0, ptSpecific}, TKindCase{41, 0, ptSpecific}, TKindCase{42, 0, ptUnknown},
        TKindCase{250, 0, ptUnknown}, TKindCase{253, 0, ptUnknown},
        // The SQL Server module's own pairs come first.
        TKindCase{24, 252, ptTime}, TKindCase{24, 251, ptDateTime}, TKindCase{311, 0, ptDateTime},
        TKindCase{313, 0, ptDate}, TKindCase{314, 0, ptTime}, TKindCase{312, 0, ptUnknown}));

struct TDataTypeCase {
  TPythonType Kind;
  int32_t Size;
  uint16_t DataType;
};

void PrintTo(const TDataTypeCase& c, std::ostream* os) {
  *os << "kind " << static_cast<int>(c.Kind) << ", size " << c.Size;
}

class DataTypeByKindTest : public ::testing::TestWithParam<TDataTypeCase> {};

TEST_P(DataTypeByKindTest, TableAndLink) {
  TPythonModule* module = CurrentPythonModule();
  ASSERT_NE(module, nullptr);
  uint16_t subType = 77;
  EXPECT_EQ(module->GetDataTypeByKind(GetParam().Kind, GetParam().Size, subType), GetParam().DataType);
  EXPECT_EQ(subType, 0);
  // The link the type-cast parser uses answers the same.
  subType = 77;
  ASSERT_NE(PythonModuleLinks().DataTypeByKind, nullptr);
  EXPECT_EQ(PythonModuleLinks().DataTypeByKind(GetParam().Kind, GetParam().Size, subType), GetParam().DataType);
  EXPECT_EQ(subType, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Module, DataTypeByKindTest,
    ::testing::Values(TDataTypeCase{ptLong, 0, dtInt64}, TDataTypeCase{ptFloat, 0, dtFloat},
                      TDataTypeCase{ptUnicode, 65535, dtString}, TDataTypeCase{ptUnicode, 65536, dtMemo},
                      TDataTypeCase{ptBytes, 0, dtBytes}, TDataTypeCase{ptBinary, 0, dtBlob},
                      TDataTypeCase{ptDate, 0, dtDate},
                      // SQL Server module: a time binds as a time stamp.
                      TDataTypeCase{ptTime, 0, dtSQLTimeStamp}, TDataTypeCase{ptDateTime, 0, dtSQLTimeStamp},
                      TDataTypeCase{ptBool, 0, dtBoolean}, TDataTypeCase{ptNone, 0, 0},
                      TDataTypeCase{ptNaN, 0, 0}, TDataTypeCase{ptSpecific, 0, 0}, TDataTypeCase{ptDict, 0, 0}));

TEST(ModuleKindTest, BaseModuleTimeTypeAndSpecificTypes) {
  TPythonModule base(PythonModuleType());
  uint16_t subType = 77;
  EXPECT_EQ(base.GetDataTypeByKind(ptTime, 0, subType), dtTime);
  EXPECT_EQ(base.GetKindByDataType(24, 252), ptDateTime);  // the pairs are the SQL Server module's
  EXPECT_TRUE(base.GetTypeCodes(pdNumber).empty());
  subType = 77;
  EXPECT_EQ(base.GetSpecificDataType(nullptr, subType), 0);
  EXPECT_EQ(subType, 0);
}

}  // namespace
}  // namespace tavrin
