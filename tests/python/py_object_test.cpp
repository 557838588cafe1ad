// The type framework (tables, type record, instances and their native
// objects), the classification of values and the text helpers.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "python/py_errors.h"
#include "tests/python/python_test_env.h"

namespace tavrin::pytest {
namespace {

// ---------------------------------------------------------------------------
// A small type built with the framework: a native object that counts its
// lives, one method, one member and one get/set entry.
int gLiveWidgets = 0;

class TWidget : public TPythonObject {
 public:
  // The constructor and destructor change the counter in pairs, so gLiveWidgets shows whether
  // deallocating a Python instance also destroyed the native object behind it. The tests compare
  // it with 2 while two instances live and with 0 after collection.
  TWidget() { ++gLiveWidgets; }
  ~TWidget() override { --gLiveWidgets; }
  long Calls = 0;
};

// PyObject_HEAD has to stay first, because the same memory is addressed both as PyObject and as
// TWidgetRec. The other two fields are reached by their offsetof values, so they may move, but
// their types must fit the table entries built in InitType.
struct TWidgetRec {
  PyObject_HEAD
  long Size;
  // Holds the link from the Python instance to its C++ object. The offset given to
  // SetNativeObjectOffset must be the one that Native and Dealloc use, or they would read some
  // other word as a pointer.
  TPythonObject* Native;
};

class TWidgetType : public TPythonObjectType {
 public:
  using TPythonObjectType::TPythonObjectType;
  // New is a plain C callback without a closure argument, so it finds the type class through this
  // pointer. It must be set before Python calls W() and reset before the pointed-to object leaves
  // its scope.
  static TWidgetType* Instance;

  std::unique_ptr<TPythonObject> CreateObject() override { return std::make_unique<TWidget>(); }

  // Fills the method, member and get/set tables first, then the type record and its slots, and
  // calls the base InitType last, so that the base sees the tables, the offset and both slots
  // complete.
  bool InitType(PyObject* argument) override {
    // Texts from a buffer that is overwritten afterwards: the tables keep copies.
    char name[32], doc[32];
    std::strcpy(name, "ping");
    std::strcpy(doc, "answers pong");
    AddMethod(name, Ping, METH_NOARGS, doc);
    std::strcpy(name, "size");
    // READONLY is what makes `w.size = 1` raise AttributeError in the snippet below. The offset
    // points at Size, which New sets to 42.
    AddMember(name, T_LONG, offsetof(TWidgetRec, Size), READONLY, nullptr);
    std::strcpy(name, "calls");
    // The null setter leaves the entry read-only. The last argument is the closure that Python
    // hands back to GetCalls on each read; here only its address matters, not the counter stored
    // there.
    AddGetSet(name, GetCalls, nullptr, "number of pings", &gLiveWidgets);
    std::strcpy(name, "tavrin_probe.widget");
    std::strcpy(doc, "a widget");
    FillTypeRecord(name, sizeof(TWidgetRec), doc);
    // Overwrites 31 of the 32 bytes in each buffer. Had a table or the record kept a pointer
    // instead of a copy, the name and doc comparisons in the tests would meet a run of x
    // characters.
    std::memset(name, 'x', sizeof name - 1);
    std::memset(doc, 'x', sizeof doc - 1);
    SetNativeObjectOffset(offsetof(TWidgetRec, Native));
    TypeRecord()->tp_new = New;
    TypeRecord()->tp_dealloc = Dealloc;
    return TPythonObjectType::InitType(argument);
  }

  static TWidget* Native(PyObject* self) {
    return static_cast<TWidget*>(NativeObject(self, offsetof(TWidgetRec, Native)));
  }
  // Creates the native object and its Python instance together, then fills the member. A null from
  // CreateInstance is passed on as null, the way tp_new reports failure; otherwise the instance
  // goes to the interpreter, whose last release ends in Dealloc.
  static PyObject* New(PyTypeObject*, PyObject*, PyObject*) {
    TPythonObject* native = Instance->CreateInstance();
    if (native == nullptr) return nullptr;
    reinterpret_cast<TWidgetRec*>(native->PythonInstance())->Size = 42;
    return native->PythonInstance();
  }
  // The order matters: the native object is found through a field of the instance, so it has to be
  // freed while that memory is still valid. After tp_free nothing may touch self.
  static void Dealloc(PyObject* self) {
    FreeNativeObject(self, offsetof(TWidgetRec, Native));
    Py_TYPE(self)->tp_free(self);
  }
  static PyObject* Ping(PyObject* self, PyObject*) {
    ++Native(self)->Calls;
    return PyUnicode_FromString("pong");
  }
  // Comparing the closure address proves that the pointer given to AddGetSet travelled through the
  // get/set table unchanged. Only then is the count of pings read from the native object.
  static PyObject* GetCalls(PyObject* self, void* closure) {
    if (closure != &gLiveWidgets) return nullptr;
    return PyLong_FromLong(Native(self)->Calls);
  }
};
TWidgetType* TWidgetType::Instance = nullptr;

TEST(TypeFrameworkTest, BuildsTablesTypeAndInstancesThatOwnTheirNativeObject) {
  TWidgetType type(nullptr);
  TWidgetType::Instance = &type;
  ASSERT_TRUE(type.InitType(nullptr));
  // Each table ends with one zero entry.
  EXPECT_EQ(type.MethodCount(), 1u);
  // One entry was added to each table, so index 1 is the terminator. CPython walks these arrays
  // until it meets a null name, and without that entry it would run past the end.
  EXPECT_EQ(type.Methods()[1].ml_name, nullptr);
  EXPECT_EQ(type.Members()[1].name, nullptr);
  EXPECT_EQ(type.GetSets()[1].name, nullptr);
  EXPECT_STREQ(type.TypeRecord()->tp_name, "tavrin_probe.widget");
  // Without this flag the statement `class Sub(W)` in the snippet would fail with a TypeError.
  EXPECT_EQ(type.TypeRecord()->tp_flags & Py_TPFLAGS_BASETYPE, static_cast<unsigned long>(Py_TPFLAGS_BASETYPE));

  PyObject* typeObject = reinterpret_cast<PyObject*>(type.TypeRecord());
  TPyRef globals(PyDict_New());
  PyDict_SetItemString(globals.Get(), "W", typeObject);
  TPyRef result(PyRun_String(
      "w = W()\n"
      "assert W.__doc__ == 'a widget' and W.ping.__doc__ == 'answers pong'\n"
      "assert w.size == 42 and w.ping() == 'pong' and w.ping() == 'pong' and w.calls == 2\n"
      "try:\n    w.size = 1\nexcept AttributeError:\n    pass\nelse:\n    raise AssertionError('member writable')\n"
      "class Sub(W):\n    pass\n"
      "s = Sub()\n"
      "assert s.ping() == 'pong'\n",
      Py_file_input, globals.Get(), globals.Get()));
  // The comma expression runs only when the assertion fails: PyErr_Print writes the traceback and
  // clears the pending error, and the text after the comma becomes the message.
  ASSERT_TRUE(result) << (PyErr_Print(), "snippet failed");
  EXPECT_EQ(gLiveWidgets, 2);
  result.Reset();
  // Clearing the dict drops the names w, s, Sub and W. What still hangs together in reference
  // cycles is left to the collector, so the count is compared with zero only after PyGC_Collect.
  PyDict_Clear(globals.Get());
  globals.Reset();
  PyGC_Collect();  // the subclass and its instance are in a cycle with Sub's dict
  EXPECT_EQ(gLiveWidgets, 0);
  // The record is ours: releases by Python never bring its count to zero.
  EXPECT_GE(Py_REFCNT(typeObject), 1);
  // `type` is a local variable, so the static pointer would dangle once this test returns.
  TWidgetType::Instance = nullptr;
}

// The interpreter keeps pointers into a readied record (its base's
// subclass list, method descriptors, subclasses): they stay valid after the
// type class that built it is gone.
TEST(TypeFrameworkTest, ReadiedTypeOutlivesItsTypeClass) {
  TPyRef globals(PyDict_New());
  PyDict_SetItemString(globals.Get(), "__builtins__", PyEval_GetBuiltins());
  {
    // The inner block ends the life of the type class while W, the subclass Later and the method
    // descriptor ping stay in globals. Everything checked after the block therefore reads memory
    // that must not belong to `type` alone.
    TWidgetType type(nullptr);
    ASSERT_TRUE(type.InitType(nullptr));
    PyDict_SetItemString(globals.Get(), "W", reinterpret_cast<PyObject*>(type.TypeRecord()));
    TPyRef made(PyRun_String("class Later(W):\n    pass\nping = W.ping\n", Py_file_input, globals.Get(),
                             globals.Get()));
    ASSERT_TRUE(made);
  }
  // The checks use names, docs and subclass lists only and create no instance: W() would go
  // through New, and this test leaves TWidgetType::Instance null.
  TPyRef result(PyRun_String(
      "assert W.__name__ == 'widget' and W.__doc__ == 'a widget'\n"
      "assert ping.__doc__ == 'answers pong' and W.size.__name__ == 'size'\n"
      "assert W in object.__subclasses__() and Later in W.__subclasses__()\n"
      "assert Later.calls.__doc__ == 'number of pings'\n",
      Py_file_input, globals.Get(), globals.Get()));
  EXPECT_TRUE(result) << (PyErr_Print(), "snippet failed");
  PyDict_Clear(globals.Get());
  PyGC_Collect();
}

TEST(TypeFrameworkTest, CreateInstanceNeedsANativeObjectWord) {
  class TPlainType : public TPythonObjectType {
   public:
    using TPythonObjectType::TPythonObjectType;
    bool InitType(PyObject* argument) override {
      // A record of just sizeof(PyObject) has no room for a native pointer, and
      // SetNativeObjectOffset is never called here. The type itself still initialises; only
      // CreateInstance refuses, with an assertion.
      FillTypeRecord("tavrin_probe.plain", sizeof(PyObject), nullptr);
      return TPythonObjectType::InitType(argument);
    }
  } type(nullptr);
  ASSERT_TRUE(type.InitType(nullptr));
  EXPECT_EQ(type.TypeRecord()->tp_doc, nullptr);  // a missing doc stays null
  EXPECT_THROW(type.CreateInstance(), EAssertionFailed);
}

TEST(TypeFrameworkTest, DbObjectBaseRefusesTypeCasts) {
  // The third entry is the function itself because it takes no arguments, while the others need a
  // lambda. If a call returned, the AssertionError would not match the except clause and would
  // show up in RunPython's result instead of the empty string.
  EXPECT_EQ(RunPython(R"(
for call, text in ((lambda: tavrin_probe.plain_typecast(304, 10), 'The AddTypeCast procedure must be overriden'),
                   (lambda: tavrin_probe.plain_typecast('col', 10), 'The AddTypeCast procedure must be overriden'),
                   (tavrin_probe.plain_cleartypecast, 'The ClearTypeCast procedure must be overriden')):
    try:
        call()
        raise AssertionError('returned normally')
    except tavrin.OperationalError as e:
        assert str(e) == text, str(e)
)"),
            "");
}

// ---------------------------------------------------------------------------
// Classification: the expression's value and the kind expected.
struct TKindCase {
  const char* Label;
  const char* Expression;
  const char* Kind;
};

void PrintTo(const TKindCase& c, std::ostream* os) { *os << c.Label; }

class ValueKindTest : public ::testing::TestWithParam<TKindCase> {};

// Each case becomes a small script: helper classes and a generator are defined, the expression is
// assigned to value, and the result of classify is compared with the constant named by Kind. On a
// mismatch the assertion shows the number and the readable name.
TEST_P(ValueKindTest, ClassifiesFirstMatch) {
  const TKindCase& c = GetParam();
  std::string code = std::string(
                         "class CallMe:\n    def __call__(self): pass\n"
                         "class MyInt(int): pass\n"
                         "class MyDate(datetime.date): pass\n"
                         "def gen():\n    yield 1\n"
                         "value = ") +
                     c.Expression + "\nkind = tavrin_probe.classify(value)\nassert kind == tavrin_probe." +
                     c.Kind + ", (kind, tavrin_probe.kind_name(kind))\n";
  EXPECT_EQ(RunPython(code), "");
}

// Several values match more than one kind, so the order of the checks decides. True is also an int
// and a datetime is also a date; each must be caught by the narrower kind first, while MyInt(3)
// and MyDate fall back to their base's kind.
INSTANTIATE_TEST_SUITE_P(
    Table, ValueKindTest,
    ::testing::Values(TKindCase{"None", "None", "ptNone"}, TKindCase{"TypeObject", "int", "ptType"},
                      TKindCase{"BoolBeforeInt", "True", "ptBool"}, TKindCase{"Int", "10**30", "ptLong"},
                      TKindCase{"IntSubclass", "MyInt(3)", "ptLong"}, TKindCase{"Float", "1.5", "ptFloat"},
                      TKindCase{"Str", "'x'", "ptUnicode"}, TKindCase{"Bytes", "b'x'", "ptBytes"},
                      TKindCase{"Tuple", "(1,)", "ptTuple"}, TKindCase{"List", "[]", "ptList"},
                      TKindCase{"Dict", "{}", "ptDict"},
                      TKindCase{"DateTimeBeforeDate", "datetime.datetime(2024, 1, 31)", "ptDateTime"},
                      TKindCase{"Date", "datetime.date(2024, 1, 31)", "ptDate"},
                      TKindCase{"DateSubclass", "MyDate(2024, 1, 31)", "ptDate"},
                      TKindCase{"Time", "datetime.time(1, 2)", "ptTime"},
                      TKindCase{"Array", "array.array('i', [1])", "ptArray"},
                      TKindCase{"Binary", "tavrin.Binary(b'x')", "ptBinary"},
                      TKindCase{"DbType", "tavrin.NUMBER", "ptDbType"},
                      TKindCase{"NaNByIdentity", "tavrin.NaN", "ptNaN"},
                      TKindCase{"Infinity", "tavrin.Infinity", "ptInfinity"},
                      TKindCase{"NegInfinity", "-tavrin.Infinity", "ptNegInfinity"},
                      TKindCase{"CallableByCallAttribute", "CallMe()", "ptCallable"},
                      TKindCase{"Function", "len", "ptCallable"}, TKindCase{"Generator", "gen()", "ptIterator"},
                      TKindCase{"ListIterator", "iter([1])", "ptIterator"},
                      TKindCase{"PlainObject", "object()", "ptUnknown"},
                      TKindCase{"ByteArray", "bytearray(b'x')", "ptBytes"},
                      TKindCase{"MemoryView", "memoryview(b'x')", "ptBytes"}),
    [](const auto& info) { return std::string(info.param.Label); });

TEST(ValueKindTest, NullAndTypesClassify) {
  EXPECT_EQ(GetPythonValueKind(nullptr), ptUnknown);
  EXPECT_EQ(GetPythonTypeKind(nullptr), ptUnknown);
  EXPECT_EQ(GetPythonTypeKind(&PyBool_Type), ptBool);
  EXPECT_EQ(GetPythonTypeKind(&PyType_Type), ptType);
  // The special-number types classify by equality with their objects' types.
  EXPECT_EQ(RunPython("c = tavrin_probe.classify_type\n"
                      "assert c(type(tavrin.NaN)) == tavrin_probe.ptNaN\n"
                      "assert c(type(tavrin.Infinity)) == tavrin_probe.ptInfinity\n"
                      "assert c(type(-tavrin.Infinity)) == tavrin_probe.ptNegInfinity\n"
                      "assert c(tavrin.binary) == tavrin_probe.ptBinary\n"
                      "assert c(type(tavrin.STRING)) == tavrin_probe.ptDbType\n"),
            "");
  EXPECT_STREQ(PythonTypeName(ptDateTime), "datetime.datetime");
  EXPECT_STREQ(PythonTypeName(ptNegInfinity), "-Infinity");
  EXPECT_STREQ(PythonTypeName(ptObject), "Object");
  // 99 lies outside the known kinds, and the lookup must answer with a fixed text instead of
  // reading beyond its names.
  EXPECT_STREQ(PythonTypeName(static_cast<TPythonType>(99)), "Unknown");
}

// ---------------------------------------------------------------------------
// Texts and argument counting.
TEST(TextHelpersTest, Utf8BothWays) {
  TPyRef str(PyUnicode_FromString("\xc3\xa9t\xc3\xa9"));
  EXPECT_EQ(PythonToText(str.Get()), "\xc3\xa9t\xc3\xa9");
  // The length is given explicitly because the data holds a zero byte. The byte 0xff is not valid
  // UTF-8, yet bytes objects are copied as they are, so all three bytes come back.
  TPyRef raw(PyBytes_FromStringAndSize("a\0\xff", 3));
  EXPECT_EQ(PythonToText(raw.Get()), std::string("a\0\xff", 3));
  TPyRef number(PyLong_FromLong(5));
  EXPECT_EQ(PythonToText(number.Get()), "");
  EXPECT_EQ(PythonToText(Py_None), "");
  EXPECT_EQ(PythonToText(nullptr), "");
  EXPECT_EQ(PythonToUTF8Bytes(number.Get()), nullptr);
  // A lone surrogate is a legal str in Python but has no UTF-8 encoding. The helper returns null
  // and must also remove the UnicodeEncodeError, since a pending error would disturb the next call
  // into the interpreter.
  TPyRef surrogate(PyRun_String("'\\udc80'", Py_eval_input, PyEval_GetBuiltins(), nullptr));
  ASSERT_TRUE(surrogate);
  EXPECT_EQ(PythonToUTF8Bytes(surrogate.Get()), nullptr);
  EXPECT_EQ(PyErr_Occurred(), nullptr);

  // The inner bytes object is a new reference that the helper takes over, so it needs no TPyRef of
  // its own. The invalid byte 0xff is replaced by U+FFFD, which is EF BF BD in UTF-8.
  TPyRef back(BytesToPythonString(PyBytes_FromString("ok \xff")));  // consumes the bytes
  ASSERT_TRUE(back);
  EXPECT_EQ(PythonToText(back.Get()), "ok \xef\xbf\xbd");
  EXPECT_EQ(BytesToPythonString(nullptr), nullptr);
}

TEST(TextHelpersTest, SetAttrStringSkipsTextsItCannotBuild) {
  TPyRef object(EvalPython("type('Holder', (), {})()"));
  ASSERT_TRUE(object);
  SetAttrString(object.Get(), "good", "v\xc3\xa9");
  // 0xff cannot be decoded, so no str is built and the attribute is left unset; the checks below
  // expect neither an exception nor an attribute named bad.
  SetAttrString(object.Get(), "bad", "v\xff");
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  TPyRef good(PyObject_GetAttrString(object.Get(), "good"));
  ASSERT_TRUE(good);
  EXPECT_EQ(PythonToText(good.Get()), "v\xc3\xa9");
  EXPECT_EQ(PyObject_HasAttrString(object.Get(), "bad"), 0);
  TPyRef frozen(PyLong_FromLong(1));  // ints refuse new attributes: nothing is raised
  SetAttrString(frozen.Get(), "x", "y");
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// The result is the tuple's length plus the dict's: two positional and one keyword argument give
// 3. Null and None both count as no arguments.
TEST(TextHelpersTest, CountArguments) {
  TPyRef args(Py_BuildValue("(ii)", 1, 2));
  TPyRef kwds(Py_BuildValue("{s:i}", "k", 3));
  EXPECT_EQ(CountArguments(nullptr, nullptr), 0);
  EXPECT_EQ(CountArguments(Py_None, Py_None), 0);
  EXPECT_EQ(CountArguments(args.Get(), nullptr), 2);
  EXPECT_EQ(CountArguments(args.Get(), kwds.Get()), 3);
  EXPECT_EQ(CountArguments(nullptr, kwds.Get()), 1);
}

}  // namespace
}  // namespace tavrin::pytest
