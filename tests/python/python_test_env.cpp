// Interpreter set-up of the Python-layer tests and the probe module. The
// probe's functions run the framework's native code at a real Python
// boundary: classification, the container wrapper, the error translation of
// native exceptions and `addtypecast` on a recording db object, and a
// worker thread that hands a Python call to the main thread with
// Synchronize (what a lower layer does to deliver an event "synchronously").
#include "tests/python/python_test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/cr_errors.h"
#include "base/rtl_threads.h"
#include "mssql/ms_map_rules.h"
#include "mssql/tds_error.h"
#include "python/py_errors.h"

extern "C" PyObject* PyInit_tavrin(void);

// Leak checking stays on for everything; only what the interpreter itself
// allocates while readying types (type dicts, MROs, interned names of the
// standard modules' static types, kept until the process ends) is
// suppressed. Full unwinding is needed so those stacks show PyType_Ready.
extern "C" const char* __lsan_default_suppressions() { return "leak:PyType_Ready\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace tavrin::pytest {

namespace {

// A db object that records the rules it is given; the column name "boom"
// and the code 305 make it fail like an internal error would.
class TRecordingDbObject : public TPythonDbObject {
 public:
  struct TRule {
    PyObject* Key;  // new reference: int code or str name
    uint16_t DataType;
    int32_t Size;
  };
  std::vector<TRule> Rules;

  ~TRecordingDbObject() override { ClearTypeCast(); }
  void AddTypeCast(int32_t typeCode, uint16_t dataType, int32_t size) override {
    if (typeCode == 305) throw ECRError(77, "rule store refused");
    Rules.push_back({PyLong_FromLong(typeCode), dataType, size});
  }
  void AddTypeCast(const std::string& columnName, uint16_t dataType, int32_t size) override {
    if (columnName == "boom") throw Exception("rule store refused");
    Rules.push_back({TextToPythonString(columnName), dataType, size});
  }
  void ClearTypeCast() override {
    for (TRule& rule : Rules) Py_XDECREF(rule.Key);
    Rules.clear();
  }
};

// Waits DelayMs, then has the main thread run Call (which takes the
// interpreter lock there); touches no Python object itself.
class TSynchronizeWorker final : public TThread {
 public:
  TSynchronizeWorker(int DelayMs, std::function<void()> Call) : delayMs_(DelayMs), call_(std::move(Call)) {}
  ~TSynchronizeWorker() override { WaitFor(); }

 protected:
  void Execute() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
    TThread::Synchronize(call_);
  }

 private:
  int delayMs_;
  std::function<void()> call_;
};

struct TProbeState {
  std::unique_ptr<TSynchronizeWorker> SyncWorker;
  PyObject* SyncCallable = nullptr;  // owned while SyncWorker lives
  std::string SyncError;             // what the callable raised, if anything
  std::unique_ptr<TPythonInformativeObject> Informative;
  std::unique_ptr<TRecordingDbObject> Recorder;
  std::unique_ptr<TPythonDbObject> PlainDbObject;
};
TProbeState& Probe() {
  static TProbeState state;
  return state;
}

PyObject* ProbeClassify(PyObject*, PyObject* value) { return PyLong_FromLong(GetPythonValueKind(value)); }

PyObject* ProbeClassifyType(PyObject*, PyObject* type) {
  if (!PyType_Check(type)) {
    PyErr_SetString(PyExc_TypeError, "a type is required");
    return nullptr;
  }
  return PyLong_FromLong(GetPythonTypeKind(reinterpret_cast<PyTypeObject*>(type)));
}

PyObject* ProbeKindName(PyObject*, PyObject* kind) {
  return PyUnicode_FromString(PythonTypeName(static_cast<TPythonType>(PyLong_AsLong(kind))));
}

// read_seq(obj) -> (kind, count, held object, [(name, item), ...])
PyObject* ProbeReadSeq(PyObject*, PyObject* object) {
  return GuardedCall(Probe().Informative->ErrorHandler(), "OperationalError", static_cast<PyObject*>(nullptr),
                     [&]() -> PyObject* {
                       TPythonSequence seq(object);
                       TPyRef items(PyList_New(0));
                       for (Py_ssize_t i = 0; i < seq.Count(); ++i) {
                         std::string name;
                         PyObject* item = seq.GetNamedItem(i, name);
                         TPyRef pair(Py_BuildValue("(NO)", TextToPythonString(name), item));
                         if (!pair || PyList_Append(items.Get(), pair.Get()) < 0) throw EPythonError("probe");
                       }
                       return Py_BuildValue("(inOO)", static_cast<int>(seq.Kind()), seq.Count(), seq.Object(),
                                            items.Get());
                     });
}

// build_seq(kind, count, mode, values) builds with CreateNew and then
// "append" / "set" (index i for value i) / "named" ((name, value) pairs).
PyObject* ProbeBuildSeq(PyObject*, PyObject* args) {
  int kind = 0;
  Py_ssize_t count = 0;
  const char* mode = nullptr;
  PyObject* values = nullptr;
  if (!PyArg_ParseTuple(args, "insO!", &kind, &count, &mode, &PyList_Type, &values)) return nullptr;
  return GuardedCall(Probe().Informative->ErrorHandler(), "OperationalError", static_cast<PyObject*>(nullptr),
                     [&]() -> PyObject* {
                       auto seq = TPythonSequence::CreateNew(static_cast<TPythonType>(kind), count);
                       std::string how(mode);
                       for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
                         PyObject* value = PyList_GET_ITEM(values, i);
                         if (how == "append") {
                           seq->Append(PyNewRef(value));
                         } else if (how == "set") {
                           seq->SetItem(i, PyNewRef(value));
                         } else {
                           seq->SetNamedItem(PythonToText(PyTuple_GetItem(value, 0)),
                                             PyNewRef(PyTuple_GetItem(value, 1)));
                         }
                       }
                       return Py_BuildValue("(On)", seq->Object(), seq->Position());
                     });
}

// raise_error(kind, class name, message): a native exception of `kind`
// crosses the boundary with the class chosen by name.
PyObject* ProbeRaiseError(PyObject*, PyObject* args) {
  const char* kind = nullptr;
  const char* name = nullptr;
  const char* message = nullptr;
  Py_ssize_t messageSize = 0;
  if (!PyArg_ParseTuple(args, "ssy#", &kind, &name, &message, &messageSize)) return nullptr;
  std::string text(message, static_cast<size_t>(messageSize));
  std::string what(kind);
  return GuardedCall(Probe().Informative->ErrorHandler(), name, static_cast<PyObject*>(nullptr),
                     [&]() -> PyObject* {
                       ETDSError server(2627, text);
                       server.ServerName = "db1\\SQL";
                       server.ProcName = "usp_insert";
                       server.State = 200;
                       server.SeverityClass = 14;
                       server.LineNumber = 65000;
                       if (what == "tds") throw server;
                       if (what == "transport") {
                         ETDSError transport(0, text);
                         transport.TDSErrorCode = -1;
                         throw transport;
                       }
                       if (what == "cancelled") throw ETDSCancelled(server);
                       if (what == "cr") throw ECRError(-5, text);
                       if (what == "plain") throw Exception(text);
                       if (what == "abort") throw EAbort(text);
                       if (what == "std") throw std::runtime_error(text);
                       if (what == "python") {
                         PyErr_SetString(PyExc_ValueError, "already set");
                         throw EPythonError(text);
                       }
                       return PyNewRef(Py_None);
                     });
}

PyObject* ProbeRaiseByName(PyObject*, PyObject* args) {
  const char* name = nullptr;
  const char* message = nullptr;
  if (!PyArg_ParseTuple(args, "ss", &name, &message)) return nullptr;
  Probe().Informative->ErrorHandler().RaiseByName(name, message);
  return nullptr;
}

PyObject* ProbeTypecast(PyObject*, PyObject* args, PyObject* kwds) {
  return ParseTypeCastArgs(Probe().Recorder.get(), args, kwds);
}

PyObject* ProbePlainTypecast(PyObject*, PyObject* args, PyObject* kwds) {
  return ParseTypeCastArgs(Probe().PlainDbObject.get(), args, kwds);
}

PyObject* ProbeClearTypecast(PyObject*, PyObject*) {
  return GuardedCall(Probe().PlainDbObject->ErrorHandler(), "OperationalError", static_cast<PyObject*>(nullptr),
                     [&]() -> PyObject* {
                       Probe().PlainDbObject->ClearTypeCast();
                       return PyNewRef(Py_None);
                     });
}

// rules() -> [(key, data type, size), ...] recorded so far; clears them.
PyObject* ProbeRules(PyObject*, PyObject*) {
  TPyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& rule : Probe().Recorder->Rules) {
    TPyRef item(Py_BuildValue("(Oii)", rule.Key, static_cast<int>(rule.DataType), static_cast<int>(rule.Size)));
    if (!item || PyList_Append(list.Get(), item.Get()) < 0) return nullptr;
  }
  Probe().Recorder->ClearTypeCast();
  return list.Release();
}

std::string FetchErrorText();

// synchronize_later(delay_ms, callable): a worker thread waits, then calls
// `callable` through the main thread's synchronise queue. One at a time.
PyObject* ProbeSynchronizeLater(PyObject*, PyObject* args) {
  int delayMs = 0;
  PyObject* callable = nullptr;
  if (!PyArg_ParseTuple(args, "iO", &delayMs, &callable)) return nullptr;
  TProbeState& p = Probe();
  if (p.SyncWorker) {
    PyErr_SetString(PyExc_RuntimeError, "a synchronize worker is running");
    return nullptr;
  }
  p.SyncCallable = PyNewRef(callable);
  p.SyncError.clear();
  p.SyncWorker = std::make_unique<TSynchronizeWorker>(delayMs, [] {
    const PyGILState_STATE gil = PyGILState_Ensure();
    TPyRef result(PyObject_CallObject(Probe().SyncCallable, nullptr));
    if (!result) Probe().SyncError = FetchErrorText();
    PyGILState_Release(gil);
  });
  p.SyncWorker->Start();
  return PyNewRef(Py_None);
}

// synchronize_join(): waits for the worker (serving its request if nobody
// has yet) and raises RuntimeError with what the callable raised.
PyObject* ProbeSynchronizeJoin(PyObject*, PyObject*) {
  TProbeState& p = Probe();
  if (p.SyncWorker) p.SyncWorker->WaitFor();
  p.SyncWorker.reset();
  PyClear(p.SyncCallable);
  if (!p.SyncError.empty()) {
    PyErr_SetString(PyExc_RuntimeError, p.SyncError.c_str());
    return nullptr;
  }
  return PyNewRef(Py_None);
}

PyMethodDef kProbeMethods[] = {
    {"synchronize_later", ProbeSynchronizeLater, METH_VARARGS, nullptr},
    {"synchronize_join", ProbeSynchronizeJoin, METH_NOARGS, nullptr},
    {"classify", ProbeClassify, METH_O, nullptr},
    {"classify_type", ProbeClassifyType, METH_O, nullptr},
    {"kind_name", ProbeKindName, METH_O, nullptr},
    {"read_seq", ProbeReadSeq, METH_O, nullptr},
    {"build_seq", ProbeBuildSeq, METH_VARARGS, nullptr},
    {"raise_error", ProbeRaiseError, METH_VARARGS, nullptr},
    {"raise_by_name", ProbeRaiseByName, METH_VARARGS, nullptr},
    {"typecast", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(ProbeTypecast)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"plain_typecast", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(ProbePlainTypecast)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"plain_cleartypecast", ProbeClearTypecast, METH_NOARGS, nullptr},
    {"rules", ProbeRules, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kProbeModule = {PyModuleDef_HEAD_INIT, "tavrin_probe", nullptr, -1, kProbeMethods,
                            nullptr, nullptr, nullptr, nullptr};

PyObject* PyInitProbe() {
  PyObject* module = PyModule_Create(&kProbeModule);
  if (module == nullptr) return nullptr;
  static const char* const kKindNames[PythonTypeCount] = {
      "ptUnknown", "ptNone", "ptType", "ptLong", "ptFloat", "ptUnicode", "ptBytes", "ptBinary", "ptDate",
      "ptTime", "ptDateTime", "ptBool", "ptTuple", "ptList", "ptDict", "ptArray", "ptDbType", "ptDescription",
      "ptCallable", "ptIterator", "ptSpecific", "ptNaN", "ptInfinity", "ptNegInfinity", "ptObject"};
  for (int kind = 0; kind < PythonTypeCount; ++kind) PyModule_AddIntConstant(module, kKindNames[kind], kind);
  return module;
}

PyObject* gGlobalsTemplate = nullptr;

// Globals with the modules every snippet uses, or null with an error set.
PyObject* NewGlobals() {
  PyObject* globals = PyDict_Copy(gGlobalsTemplate);
  return globals;
}

std::string FetchErrorText() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text = type != nullptr ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "?";
  TPyRef str(value != nullptr ? PyObject_Str(value) : nullptr);
  if (str) text += ": " + PythonToText(str.Get());
  else PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

class TPythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    PyImport_AppendInittab("tavrin", PyInit_tavrin);
    PyImport_AppendInittab("tavrin_probe", PyInitProbe);
    Py_InitializeEx(0);
    MSTypeMapInitialization();
    Probe().Informative = std::make_unique<TPythonInformativeObject>();
    Probe().Recorder = std::make_unique<TRecordingDbObject>();
    Probe().PlainDbObject = std::make_unique<TPythonDbObject>();
    gGlobalsTemplate = PyDict_New();
    PyDict_SetItemString(gGlobalsTemplate, "__builtins__", PyEval_GetBuiltins());
    for (const char* name : {"tavrin", "tavrin_probe", "array", "datetime"}) {
      PyObject* module = PyImport_ImportModule(name);
      if (module == nullptr) {
        ADD_FAILURE() << "import " << name << ": " << FetchErrorText();
        continue;
      }
      PyDict_SetItemString(gGlobalsTemplate, name, module);
      Py_DECREF(module);
    }
  }
  void TearDown() override {
    PyClear(gGlobalsTemplate);
    Probe().SyncWorker.reset();  // a test that failed before its join
    PyClear(Probe().SyncCallable);
    Probe().Recorder.reset();
    Probe().PlainDbObject.reset();
    Probe().Informative.reset();
    EXPECT_EQ(Py_FinalizeEx(), 0);
  }
};

// gtest owns registered environments and deletes them at exit.
[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TPythonEnvironment);

}  // namespace

std::string RunPython(const std::string& code) {
  TPyRef globals(NewGlobals());
  if (!globals) return FetchErrorText();
  TPyRef result(PyRun_String(code.c_str(), Py_file_input, globals.Get(), globals.Get()));
  if (!result) return FetchErrorText();
  return std::string();
}

PyObject* EvalPython(const std::string& expression) {
  TPyRef globals(NewGlobals());
  PyObject* result = globals ? PyRun_String(expression.c_str(), Py_eval_input, globals.Get(), globals.Get()) : nullptr;
  if (result == nullptr) ADD_FAILURE() << expression << ": " << FetchErrorText();
  return result;
}

}  // namespace tavrin::pytest
