// The Python type "cursor": construction, deallocation, repr, the methods
// execute, executemany, setinputsizes, setoutputsize, the fetch methods,
// scroll, close, iteration, and the attributes of the cursor.
//
// Invariants: every entry checks the cursor's state first and returns its
// failure value with a Python error set; native exceptions never cross
// into the interpreter (GuardedCall); the instance's connection pointer is
// borrowed and cleared when the cursor closes.
#include "python/py_cursor.h"

#include <cctype>
#include <cstddef>
#include <string>

#include "base/ascii.h"
#include "base/rtl_sysutils.h"
#include "python/py_connection.h"
#include "python/py_errors.h"
#include "python/py_module.h"

namespace tavrin {

namespace {

// Byte position of the native pointer inside the Python instance record. InitType registers this
// offset, and both Native and DeallocCursor use it to reach the native half, so all three have to
// agree on it.
constexpr Py_ssize_t kNativeOffset = offsetof(TPyCursorRec, native);

TPyCursorRec* Rec(PyObject* self) { return reinterpret_cast<TPyCursorRec*>(self); }

// Gives null once the instance has no native object. Callers test for that and treat it as a
// closed cursor, or fall back to a default.
TPythonCursor* Native(PyObject* self) {
  return static_cast<TPythonCursor*>(TPythonObjectType::NativeObject(self, kNativeOffset));
}

// Puts None in the field before releasing the old value. Dropping the last reference can run
// arbitrary Python code, and that code must not find a dangling pointer in the record.
void ResetDescription(PyObject* self) {
  PyObject* old = Rec(self)->description;
  Rec(self)->description = PyNewRef(Py_None);
  PyXDecRef(old);
}

// The readied cursor type classes (never removed: a readied type record
// lives for good).
std::vector<TPythonObjectType*>& CursorTypes() {
  // Built on first use and deliberately left allocated, so no destructor runs at process exit
  // while type records may still be referred to.
  static auto* list = new std::vector<TPythonObjectType*>();
  return *list;
}

// The connection's close closes its cursors through this.
void CloseCursorFromConnection(TPythonObject* object) {
  auto* cursor = dynamic_cast<TPythonCursor*>(object);
  if (cursor == nullptr) return;
  // Unregistering drops the list's reference: keep the instance alive
  // until the close is over.
  TPyRef keep(PyNewRef(cursor->PythonInstance()));
  // Nothing may escape from here, otherwise one failing cursor would stop the connection from
  // closing the rest.
  try {
    cursor->Close();
  } catch (...) {
    // The connection goes on closing; the cursor is closed regardless.
  }
}

// ---- construction ----

PyObject* NewCursor(PyTypeObject* requested, PyObject*, PyObject*) {
  // The loop does not stop at the first hit, so when the requested type descends from several
  // registered types, the one registered last supplies the native class. Python subclasses of a
  // cursor type are matched as well.
  TPythonObjectType* type = nullptr;
  for (TPythonObjectType* t : CursorTypes())
    if (PyType_IsSubtype(requested, t->TypeRecord())) type = t;
  if (type == nullptr) {
    ModuleErrorHandler().RaiseByName("InterfaceError", "cursor type is not available");
    return nullptr;
  }
  // Allocates the instance and gives its fields neutral values: no description, no connection,
  // arraysize 1, not closed. The cursor is not usable yet; InitCursorEntry attaches the
  // connection. Until then the null connection and owner let DeallocCursor run on an instance
  // whose __init__ failed or was never called.
  return GuardedCall<PyObject*>(ModuleErrorHandler(), "OperationalError", nullptr, [&]() -> PyObject* {
    TPythonObject* native = type->CreateInstance();
    if (native == nullptr) return nullptr;
    PyObject* self = native->PythonInstance();
    Rec(self)->description = PyNewRef(Py_None);
    Rec(self)->connection = nullptr;
    Rec(self)->owner = nullptr;
    Rec(self)->arraysize = 1;
    Rec(self)->closed = 0;
    return self;
  });
}

// Implements __init__. The checks run before anything is changed, so a call with wrong arguments
// leaves the instance as it was and __init__ can be called again.
int InitCursorEntry(PyObject* self, PyObject* args, PyObject* kwds) {
  TPythonCursor* cursor = Native(self);
  // The state tests rely on the order of the enumeration: psClosing and the values after it count
  // as closed. A new state has to be placed with that in mind.
  if (cursor == nullptr || cursor->State() >= psClosing) {
    ModuleErrorHandler().RaiseByName("InterfaceError", "the cursor already closed");
    return -1;
  }
  // An existing record set marks a cursor that has been through InitCursor. A second __init__ call
  // is refused, because it would attach a live cursor to another connection without closing it
  // first.
  if (cursor->RecordSet() != nullptr) {
    cursor->ErrorHandler().RaiseByName("InterfaceError", "the cursor is already initialized");
    return -1;
  }
  TPythonModuleType* owner = PythonModuleType();
  TPythonObjectType* connectionType = owner != nullptr ? owner->ConnectionType() : nullptr;
  if (connectionType == nullptr) {
    ModuleErrorHandler().RaiseByName("InterfaceError", "connection type is not available");
    return -1;
  }
  static const char* kKeywords[] = {"conn", "name", nullptr};
  PyObject* conn = nullptr;
  PyObject* name = Py_None;
  // "O!" accepts the connection type or a subclass of it and raises TypeError otherwise. Both
  // results are borrowed from the argument tuple, so conn needs its own reference before it is
  // stored.
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!|O", const_cast<char**>(kKeywords), connectionType->TypeRecord(),
                                   &conn, &name))
    return -1;
  TPythonConnection* connection = PythonConnectionOf(conn);
  if (!TPythonConnection::CheckOpen(connection)) return -1;
  std::string cursorName;
  if (name != nullptr && name != Py_None) {
    if (!PyUnicode_Check(name)) {
      cursor->ErrorHandler().RaiseByName("ProgrammingError", "invalid cursor name");
      return -1;
    }
    cursorName = PythonToText(name);
  }
  ResetDescription(self);
  Rec(self)->arraysize = 1;
  // On failure the cursor is closed and the original exception is rethrown; an error from that
  // cleanup is swallowed so that it cannot replace the real cause.
  return GuardedCall<int>(cursor->ErrorHandler(), "OperationalError", -1, [&]() -> int {
    try {
      cursor->InitCursor(connection, cursorName);
    } catch (...) {
      // A half-built cursor leaves nothing registered behind.
      try {
        cursor->Close();
      } catch (...) {
      }
      throw;
    }
    // Set only after InitCursor has succeeded. The field connection is a plain borrowed pointer;
    // owner holds the counted reference that keeps the connection object alive as long as this
    // instance exists, even after the cursor is closed.
    Rec(self)->connection = conn;
    Rec(self)->owner = PyNewRef(conn);
    return 0;
  });
}

// The order matters: the native cursor is closed and freed while owner still keeps the connection
// alive, then the Python references are dropped, and the memory goes last.
void DeallocCursor(PyObject* self) {
  Rec(self)->connection = nullptr;
  if (TPythonCursor* cursor = Native(self)) {
    // A cursor already closed, for example by its connection, is not closed a second time.
    if (cursor->State() < psClosing) {
      try {
        cursor->Close();
      } catch (...) {
        // Deallocation cannot report.
      }
    }
    TPythonObjectType::FreeNativeObject(self, kNativeOffset);
  }
  PyClear(Rec(self)->description);
  PyClear(Rec(self)->owner);  // may free the connection: the cursor is gone from its list
  // Goes through the instance's actual type, so an instance of a subclass is released by the
  // function that type uses.
  Py_TYPE(self)->tp_free(self);
}

PyObject* ReprCursor(PyObject* self) {
  TPythonCursor* cursor = Native(self);
  // An instance without a native object is shown as closed, so repr works in any state and raises
  // no state error.
  const TPythonCursorState state = cursor != nullptr ? cursor->State() : psClosed;
  return PyUnicode_FromFormat("<cursor object at %p; cursor state: %s>", static_cast<void*>(self),
                              PythonCursorStateName(state));
}

// ---- execute ----

}  // namespace

// A cursor whose native object is gone counts as closed.
TPythonCursor* CheckedPythonCursor(PyObject* self, TPythonCursorOperation operation) {
  // Common gate of the methods: it returns the native cursor only if the operation is allowed in
  // its present state. On null the Python error is already set, so callers simply return their own
  // failure value.
  TPythonCursor* cursor = Native(self);
  if (cursor == nullptr) {
    ModuleErrorHandler().RaiseByName("InterfaceError", "the cursor already closed");
    return nullptr;
  }
  if (!cursor->CheckState(operation)) return nullptr;
  return cursor;
}

namespace {

// The operation text as UTF-8; a str that has none (a lone surrogate in it)
// is refused with DataError, as such a str is when it is a value.
bool OperationText(TPythonCursor& cursor, PyObject* operation, std::string& text) {
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, so the text is copied out of it. Passing the size
  // explicitly keeps zero characters inside the statement.
  const char* utf8 = PyUnicode_AsUTF8AndSize(operation, &size);
  if (utf8 != nullptr) {
    text = Trim(std::string(utf8, static_cast<size_t>(size)));
    return true;
  }
  // Only the encoding failure is translated. Another error, such as MemoryError, stays set and is
  // passed on unchanged.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
  PyErr_Clear();
  Py_ssize_t at = 0;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(operation);
  while (at < length) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(operation, at);
    if (c >= 0xD800 && c <= 0xDFFF) break;
    ++at;
  }
  cursor.ErrorHandler().RaiseByName(
      "DataError", Format("SQL text holds a lone surrogate at index %lld", static_cast<long long>(at)));
  return false;
}

}  // namespace

// Splits the arguments into statement text and parameters; the caller supplies the messages for a
// missing and for an invalid statement. params is a borrowed pointer, either into args or to the
// slice held by rest, so the caller must keep rest alive as long as it uses params.
bool ReadOperationArgs(TPythonCursor& cursor, PyObject* args, const char* missing, const char* invalid,
                       std::string& text, TPyRef& rest, PyObject*& params) {
  const Py_ssize_t n = PyTuple_Size(args);
  if (n < 1) {
    cursor.ErrorHandler().RaiseByName("ProgrammingError", missing);
    return false;
  }
  PyObject* operation = PyTuple_GetItem(args, 0);
  text.clear();
  // An operation that is not a str leaves text empty and so ends in the invalid error below, with
  // the old description untouched. A str clears the description even if its text is then refused.
  if (PyUnicode_Check(operation)) {
    PyObject* old = cursor.Rec()->description;
    cursor.Rec()->description = PyNewRef(Py_None);
    PyXDecRef(old);
    if (!OperationText(cursor, operation, text)) return false;
  }
  // Also catches a statement of blanks only, because OperationText trims the text.
  if (text.empty()) {
    cursor.ErrorHandler().RaiseByName("ProgrammingError", invalid);
    return false;
  }
  params = nullptr;
  // One extra argument is passed on as it is: execute(sql, (1, 2)) gives the tuple (1, 2). Several
  // are gathered into a new tuple, so execute(sql, 1, 2) gives (1, 2) as well. Without extra
  // arguments params stays null.
  if (n == 2) {
    params = PyTuple_GetItem(args, 1);
  } else if (n > 2) {
    rest.Reset(PyTuple_GetSlice(args, 1, n));
    if (!rest) return false;
    params = rest.Get();
  }
  return true;
}

namespace {


PyObject* CursorExecute(PyObject* self, PyObject* args) {
  TPythonCursor* cursor = CheckedPythonCursor(self, coExecute);
  if (cursor == nullptr) return nullptr;
  std::string text;
  TPyRef rest;
  PyObject* params = nullptr;
  if (!ReadOperationArgs(*cursor, args, "no query specified", "invalid query specified", text, rest, params))
    return nullptr;
  // The last argument separates the two entries: false here for a single parameter set, true in
  // CursorExecuteMany for a sequence of sets. The local rest lives until the call has returned,
  // which keeps params valid.
  return cursor->Execute(text, false, params, false);
}

PyObject* CursorExecuteMany(PyObject* self, PyObject* args) {
  TPythonCursor* cursor = CheckedPythonCursor(self, coExecute);
  if (cursor == nullptr) return nullptr;
  PyObject* operation = nullptr;
  PyObject* sets = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &operation, &sets)) return nullptr;
  ResetDescription(self);
  std::string text;
  // Unlike execute, an operation that is not a str is converted to text here instead of being
  // refused. A str takes the strict path, so that a lone surrogate raises DataError.
  if (PyUnicode_Check(operation)) {
    if (!OperationText(*cursor, operation, text)) return nullptr;
  } else {
    text = Trim(PythonToText(operation));
  }
  if (text.empty()) {
    cursor->ErrorHandler().RaiseByName("ProgrammingError", "cannot execute a cursor with an empty query");
    return nullptr;
  }
  return cursor->Execute(text, false, sets, true);
}

PyObject* CursorSetInputSizes(PyObject* self, PyObject* args) {
  TPythonCursor* cursor = CheckedPythonCursor(self, coOther);
  if (cursor == nullptr) return nullptr;
  return GuardedCall<PyObject*>(cursor->ErrorHandler(), "OperationalError", nullptr, [&]() -> PyObject* {
    const Py_ssize_t n = PyTuple_Size(args);
    // No arguments drop the sizes set before. Otherwise a single tuple is unpacked, so
    // setinputsizes((10, None)) and setinputsizes(10, None) both hand over the sequence (10,
    // None).
    if (n == 0) {
      cursor->SetInputSizes(nullptr);
    } else {
      PyObject* first = PyTuple_GetItem(args, 0);
      PyObject* sizes = (n == 1 && PyTuple_Check(first)) ? first : args;
      cursor->SetInputSizes(std::make_unique<TPythonSequence>(sizes));
    }
    Py_RETURN_NONE;
  });
}

PyObject* CursorSetOutputSize(PyObject* self, PyObject* args) {
  if (CheckedPythonCursor(self, coOther) == nullptr) return nullptr;
  int size = 0, column = 0;
  // The values are not used. They are parsed only so that a wrong argument count or type still
  // raises, as it would in a method that does work.
  if (!PyArg_ParseTuple(args, "i|i", &size, &column)) return nullptr;
  Py_RETURN_NONE;
}

// ---- fetch ----

PyObject* CursorFetchOne(PyObject* self, PyObject*) {
  TPythonCursor* cursor = CheckedPythonCursor(self, coFetch);
  if (cursor == nullptr) return nullptr;
  return GuardedCall<PyObject*>(cursor->ErrorHandler(), "OperationalError", nullptr, [&]() -> PyObject* {
    cursor->FetchRows(fmOne, 1);
    // FetchRows can return normally with a Python error pending. Returning a result together with
    // a set error would break the C API's rules, so the error is checked before the result is
    // taken.
    if (PyErr_Occurred()) return nullptr;
    return cursor->GetFetchResult();
  });
}

// The fetch result list, or a new empty list.
PyObject* FetchedList(TPythonCursor* cursor) {
  // Owns the reference it receives: a list is handed straight to the caller, while None, which
  // stands for no rows, is released and replaced. This gives fetchmany and fetchall a list even at
  // the end of the result.
  PyObject* result = cursor->GetFetchResult();
  if (result != Py_None) return result;
  PyDecRef(result);
  return PyList_New(0);
}

PyObject* CursorFetchMany(PyObject* self, PyObject* args) {
  TPythonCursor* cursor = CheckedPythonCursor(self, coFetch);
  if (cursor == nullptr) return nullptr;
  int size = 0;
  if (!PyArg_ParseTuple(args, "|i", &size)) return nullptr;
  // A size of 0, given or by omission, means arraysize. Python code can write arraysize directly
  // and without a range check, so a value below 1 is raised to 1 here and stored back.
  if (size == 0) {
    if (Rec(self)->arraysize < 1) Rec(self)->arraysize = 1;
    size = Rec(self)->arraysize;
  }
  // Only a negative argument gets here below 1: fetchmany(-5) fetches as if one row had been asked
  // for.
  if (size < 1) size = 1;
  return GuardedCall<PyObject*>(cursor->ErrorHandler(), "OperationalError", nullptr, [&]() -> PyObject* {
    cursor->FetchRows(fmMany, size);
    if (PyErr_Occurred()) return nullptr;
    return FetchedList(cursor);
  });
}

PyObject* CursorFetchAll(PyObject* self, PyObject*) {
  TPythonCursor* cursor = CheckedPythonCursor(self, coFetch);
  if (cursor == nullptr) return nullptr;
  return GuardedCall<PyObject*>(cursor->ErrorHandler(), "OperationalError", nullptr, [&]() -> PyObject* {
    cursor->FetchRows(fmAll, 0);
    if (PyErr_Occurred()) return nullptr;
    return FetchedList(cursor);
  });
}

// The cursor is its own iterator and nothing is rewound. Two loops over one cursor share its
// position, and a loop begun after fetchone goes on with the row after it.
PyObject* CursorIter(PyObject* self) {
  if (CheckedPythonCursor(self, coFetch) == nullptr) return nullptr;
  return PyNewRef(self);
}

PyObject* CursorIterNext(PyObject* self) {
  if (CheckedPythonCursor(self, coFetch) == nullptr) return nullptr;
  PyObject* row = CursorFetchOne(self, nullptr);
  // The iterator protocol marks the end by null without an error set, so the None of fetchone is
  // released and turned into that. A null from a failed fetch passes through with its error.
  if (row == Py_None) {
    PyDecRef(row);
    return nullptr;
  }
  return row;
}

// A normal method may not return null without an exception, so the silent end reported by
// CursorIterNext has to be turned into an explicit StopIteration here.
PyObject* CursorNext(PyObject* self, PyObject*) {
  PyObject* row = CursorIterNext(self);
  if (row != nullptr) return row;
  // A failed fetch keeps its own error; only the end becomes StopIteration.
  if (PyErr_Occurred()) return nullptr;
  TPythonCursor* cursor = Native(self);
  TPythonErrorHandler& handler = cursor != nullptr ? cursor->ErrorHandler() : ModuleErrorHandler();
  handler.RaiseObject(PyExc_StopIteration, self);
  return nullptr;
}

PyObject* CursorScroll(PyObject* self, PyObject* args, PyObject* kwds) {
  TPythonCursor* cursor = CheckedPythonCursor(self, coFetch);
  if (cursor == nullptr) return nullptr;
  static const char* kKeywords[] = {"value", "mode", nullptr};
  int value = 0;
  const char* mode = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "i|s", const_cast<char**>(kKeywords), &value, &mode)) return nullptr;
  bool absolute = false;
  // The mode is compared without regard to ASCII case, so 'Absolute' is accepted. An omitted or
  // empty mode means relative.
  const std::string m = LowerCaseAscii(mode != nullptr ? mode : "");
  if (m.empty() || m == "relative") absolute = false;
  else if (m == "absolute") absolute = true;
  else {
    cursor->ErrorHandler().RaiseByName("ProgrammingError", "invalid scroll mode");
    return nullptr;
  }
  return GuardedCall<PyObject*>(cursor->ErrorHandler(), "OperationalError", nullptr, [&]() -> PyObject* {
    // A false result means the target position was refused and becomes IndexError; native
    // exceptions take the guard's path and are reported as OperationalError.
    if (!cursor->Scroll(value, absolute)) {
      cursor->ErrorHandler().RaiseMessage(PyExc_IndexError, "invalid scroll value");
      return nullptr;
    }
    return PyNewRef(self);
  });
}

PyObject* CursorClose(PyObject* self, PyObject*) {
  TPythonCursor* cursor = Native(self);
  // Closing twice is an error, not a no-op. The closed flag is tested beside the native state
  // because it is set even when Close failed part way.
  if (cursor == nullptr || Rec(self)->closed != 0 || cursor->State() >= psClosing) {
    ModuleErrorHandler().RaiseByName("InterfaceError", "the cursor already closed");
    return nullptr;
  }
  return GuardedCall<PyObject*>(cursor->ErrorHandler(), "ProgrammingError", nullptr, [&]() -> PyObject* {
    // The destructor sets the flag on both ways out, so a Close that throws still leaves the
    // instance marked as closed. It runs before the guard turns the exception into a Python error.
    struct TMark {
      PyObject* self;
      ~TMark() { Rec(self)->closed = 1; }
    } mark{self};
    cursor->Close();
    Py_RETURN_NONE;
  });
}

// ---- attributes ----

PyObject* GetConnectionAttr(PyObject* self, void*) {
  TPythonCursor* cursor = Native(self);
  // A cursor closed (by itself or by its connection) has no connection.
  if (cursor == nullptr || cursor->Connection() == nullptr || Rec(self)->connection == nullptr)
    return PyNewRef(Py_None);
  return PyNewRef(Rec(self)->connection);
}

// A closed cursor answers -1, the value for an unknown count, instead of raising. The other
// read-only getters likewise give a neutral value once the cursor is closed.
PyObject* GetRowCountAttr(PyObject* self, void*) {
  TPythonCursor* cursor = Native(self);
  if (Rec(self)->closed != 0 || cursor == nullptr || cursor->State() >= psClosing) return PyLong_FromLong(-1);
  return GuardedCall<PyObject*>(cursor->ErrorHandler(), "OperationalError", nullptr,
                                [&]() -> PyObject* { return PyLong_FromLong(cursor->GetRowCount()); });
}

PyObject* GetLastRowIdAttr(PyObject* self, void*) {
  TPythonCursor* cursor = Native(self);
  // Before initialization there is nothing to ask for a row id, so psNew gives None just as a
  // closed cursor does.
  if (cursor == nullptr || cursor->State() == psNew || cursor->State() >= psClosing) return PyNewRef(Py_None);
  return GuardedCall<PyObject*>(cursor->ErrorHandler(), "OperationalError", nullptr,
                                [&]() -> PyObject* { return cursor->GetLastRowId(); });
}

PyObject* GetRowNumberAttr(PyObject* self, void*) {
  TPythonCursor* cursor = Native(self);
  if (Rec(self)->closed != 0 || cursor == nullptr || cursor->State() == psNew || cursor->State() >= psClosing)
    return PyNewRef(Py_None);
  return PyLong_FromLong(cursor->GetRowNumber());
}

PyObject* GetRowTypeAttr(PyObject* self, void*) {
  TPythonCursor* cursor = Native(self);
  const TPythonCursorRowType type = cursor != nullptr ? cursor->RowType() : rtTuple;
  switch (type) {
    case rtTuple: return PyNewRef(reinterpret_cast<PyObject*>(&PyTuple_Type));
    case rtList: return PyNewRef(reinterpret_cast<PyObject*>(&PyList_Type));
    case rtDict: return PyNewRef(reinterpret_cast<PyObject*>(&PyDict_Type));
    default: break;
  }
  // The cursor cannot be null here: a missing one was given rtTuple above and has returned from
  // the switch.
  cursor->ErrorHandler().RaiseByName("ProgrammingError", "invalid row type");
  return nullptr;
}

// Takes a type object or its name, and both end as lower-case text: dict and ' Dict ' each become
// "dict". Whether the name is supported is decided by SetRowType.
int SetRowTypeAttr(PyObject* self, PyObject* value, void*) {
  TPythonCursor* cursor = CheckedPythonCursor(self, coOther);
  if (cursor == nullptr) return -1;
  std::string name;
  bool known = false;
  // Python passes a null value for "del cursor.rowtype". It matches neither branch, so known stays
  // false and the deletion is refused as an invalid row type.
  if (value != nullptr && PyType_Check(value)) {
    name = LowerCaseAscii(reinterpret_cast<PyTypeObject*>(value)->tp_name);
    known = true;
  } else if (value != nullptr && PyUnicode_Check(value)) {
    name = LowerCaseAscii(Trim(PythonToText(value)));
    known = true;
  }
  return GuardedCall<int>(cursor->ErrorHandler(), "OperationalError", -1, [&]() -> int {
    if (!known || !cursor->SetRowType(name)) {
      cursor->ErrorHandler().RaiseByName("ProgrammingError", "invalid row type");
      return -1;
    }
    return 0;
  });
}

// ---- documentation ----

const char* const kCursorDoc =
    "Represents a database cursor, which is used to manage the context of a fetch operation.\r\n"
    "SYNTAX\r\n  cursor(conn[, name])\r\n"
    "ARGUMENTS\r\n  conn - the connection object the cursor works on;\r\n"
    "  name - an optional cursor name.\r\n"
    "REMARKS\r\n  Cursors are usually created with the cursor() method of a connection.";

const char* const kSetInputSizesDoc =
    "Predefines the types of parameters for the further call to the `execute*()` method.\r\n"
    "SYNTAX\r\n  setinputsizes(sizes)\r\n"
    "ARGUMENTS\r\n  sizes - a sequence with one item per parameter: an int (the maximum length of a\r\n"
    "  string parameter), a type object, or None.\r\n"
    "REMARKS\r\n  The sizes stay in effect until they are replaced; without arguments they are dropped.";
const char* const kExecuteDoc =
    "Prepares and executes a database operation.\r\n"
    "SYNTAX\r\n  execute(operation[, parameters])\r\n"
    "ARGUMENTS\r\n  operation - the SQL statement;\r\n"
    "  parameters - a sequence (bound by position) or a dict (bound by name).\r\n"
    "RETURN VALUE\r\n  The cursor itself.";
const char* const kExecuteManyDoc =
    "Prepares and executes a batch database operation.\r\n"
    "SYNTAX\r\n  executemany(operation, seq_of_parameters)\r\n"
    "ARGUMENTS\r\n  operation - the SQL statement;\r\n"
    "  seq_of_parameters - a sequence of parameter sets.\r\n"
    "RETURN VALUE\r\n  The cursor itself.";
const char* const kCloseDoc =
    "Closes the cursor.\r\n"
    "SYNTAX\r\n  close()\r\n"
    "REMARKS\r\n  Every later operation on the cursor raises InterfaceError.";
const char* const kFetchOneDoc =
    "Fetches the next row of a query result set.\r\n"
    "SYNTAX\r\n  fetchone()\r\n"
    "RETURN VALUE\r\n  The row, or None when no more rows are available.";
const char* const kFetchManyDoc =
    "Fetches the next set of rows of a query result.\r\n"
    "SYNTAX\r\n  fetchmany([size])\r\n"
    "ARGUMENTS\r\n  size - the number of rows to fetch; arraysize when omitted.\r\n"
    "RETURN VALUE\r\n  A list of rows; an empty list when no more rows are available.";
const char* const kFetchAllDoc =
    "Fetches all remaning rows of a query result.\r\n"
    "SYNTAX\r\n  fetchall()\r\n"
    "RETURN VALUE\r\n  A list of rows; an empty list when no more rows are available.";
const char* const kNextDoc =
    "Returns the next row from the currently executed SQL statement.\r\n"
    "SYNTAX\r\n  next()\r\n"
    "RETURN VALUE\r\n  The next row; StopIteration is raised when no more rows are available.";
const char* const kScrollDoc =
    "Scrolls the cursor in the result set to a new position.\r\n"
    "SYNTAX\r\n  scroll(value[, mode])\r\n"
    "ARGUMENTS\r\n  value - the row offset (relative) or the row index (absolute);\r\n"
    "  mode - 'relative' (default) or 'absolute'.\r\n"
    "RETURN VALUE\r\n  The cursor itself.";
const char* const kSetOutputSizeDoc =
    "This method is provided for compatibility with the DB API 2.0 specification.\r\n"
    "SYNTAX\r\n  setoutputsize(size[, column])\r\n"
    "REMARKS\r\n  It does nothing.";

}  // namespace

// Recognizes instances of each registered cursor type and of its subclasses. Null means either
// that the object is not a cursor or that its native half is gone; no Python error is set, so the
// caller has to raise one.
TPythonCursor* PythonCursorOf(PyObject* object) noexcept {
  if (object == nullptr) return nullptr;
  for (TPythonObjectType* t : CursorTypes())
    if (PyObject_TypeCheck(object, t->TypeRecord())) return Native(object);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Type classes.

TPythonCursorType::TPythonCursorType(TPythonModuleType* owner) : TPythonObjectType(owner) {}

std::unique_ptr<TPythonObject> TPythonCursorType::CreateObject() { return std::make_unique<TPythonCursor>(); }

// The flags must fit the function signatures: METH_NOARGS functions get null as their second
// argument, and METH_KEYWORDS adds a third for the keywords.
void TPythonCursorType::AddBaseEntries() {
  AddMethod("setinputsizes", CursorSetInputSizes, METH_VARARGS, kSetInputSizesDoc);
  AddMethod("execute", CursorExecute, METH_VARARGS, kExecuteDoc);
  AddMethod("executemany", CursorExecuteMany, METH_VARARGS, kExecuteManyDoc);
  AddMethod("close", CursorClose, METH_NOARGS, kCloseDoc);
  AddMethod("fetchone", CursorFetchOne, METH_NOARGS, kFetchOneDoc);
  AddMethod("fetchmany", CursorFetchMany, METH_VARARGS, kFetchManyDoc);
  AddMethod("fetchall", CursorFetchAll, METH_NOARGS, kFetchAllDoc);
  AddMethod("next", CursorNext, METH_NOARGS, kNextDoc);
  AddMethod("scroll", CursorScroll, METH_VARARGS | METH_KEYWORDS, kScrollDoc);
  AddMethod("setoutputsize", CursorSetOutputSize, METH_VARARGS, kSetOutputSizeDoc);
  AddMethod("addtypecast", PythonCursorAddTypeCast, METH_VARARGS, SCursorAddTypeCastDoc);
  AddMethod("cleartypecast", PythonCursorClearTypeCast, METH_NOARGS, SCursorClearTypeCastDoc);
  // Exposed as a raw int field, so Python reads and writes it without running any code of the
  // cursor. That is why CursorFetchMany checks its range, and why the field has to stay a C int.
  AddMember("arraysize", T_INT, offsetof(TPyCursorRec, arraysize), 0,
            "The number of rows fetchmany() fetches when no size is given.");
  // READONLY stops assignment from Python; the native side replaces the object in the field.
  AddMember("description", T_OBJECT, offsetof(TPyCursorRec, description), READONLY,
            "A sequence of description objects, one per column of the current result; None without one.");
  AddGetSet("connection", GetConnectionAttr, nullptr, "The connection object the cursor was created on.", nullptr);
  AddGetSet("rownumber", GetRowNumberAttr, nullptr, "The 0-based index of the next row in the result set.",
            nullptr);
  AddGetSet("rowcount", GetRowCountAttr, nullptr,
            "The number of rows the last statement produced or affected; -1 when unknown.", nullptr);
  AddGetSet("lastrowid", GetLastRowIdAttr, nullptr, "The row id of the last modified row; None when unknown.",
            nullptr);
  AddGetSet("rowtype", GetRowTypeAttr, SetRowTypeAttr, "The type of fetched rows: tuple, list or dict.", nullptr);
}

// The offset, the entries and the slots are all in place before the base InitType runs, because
// that call completes the type from them. Slots assigned afterwards would not take part in the
// setup.
bool TPythonCursorType::InitType(PyObject* argument) {
  SetNativeObjectOffset(kNativeOffset);
  AddBaseEntries();
  FillTypeRecord("cursor", sizeof(TPyCursorRec), kCursorDoc);
  PyTypeObject* type = TypeRecord();
  type->tp_new = NewCursor;
  type->tp_init = InitCursorEntry;
  type->tp_dealloc = DeallocCursor;
  type->tp_repr = ReprCursor;
  type->tp_iter = CursorIter;
  type->tp_iternext = CursorIterNext;
  if (!TPythonObjectType::InitType(argument)) return false;
  // Registered only after success, so NewCursor and PythonCursorOf do not meet a type that failed
  // to initialize. The closer hook is shared by the cursor types, and setting it again stores the
  // same function.
  CursorTypes().push_back(this);
  TPythonConnection::CursorCloser = CloseCursorFromConnection;
  return true;
}

// Supplies the more specific native cursor, whose overrides of FieldToPython handle the SQL Server
// value forms. Methods and slots are shared with the base type.
std::unique_ptr<TPythonObject> TPythonTavrinCursorType::CreateObject() {
  return std::make_unique<TPythonTavrinCursor>();
}

bool TPythonTavrinCursorType::InitType(PyObject* argument) {
  // Has to come before the inherited InitType, which fills in and completes the type record; the
  // method list must already hold callproc by then.
  AddMethod("callproc", PythonCursorCallProc, METH_VARARGS, SCursorCallProcDoc);
  return TPythonCursorType::InitType(argument);
}

}  // namespace tavrin
