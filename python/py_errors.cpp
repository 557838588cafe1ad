// The DB-API exception classes, their registry and the raise operations.
// The registry is sorted by lower-cased short name and holds one reference
// per class; it is filled once when the module readies its types and only
// read afterwards. Exception messages cross as UTF-8, invalid sequences
// replaced, so a message never turns into a decoding error.
#include "python/py_errors.h"

#include <algorithm>
#include <cctype>

#include "base/ascii.h"
#include "base/cr_errors.h"
#include "mssql/tds_error.h"

namespace tavrin {

namespace {

// The registry that RaiseByName and RaiseFromException take their classes from. It is a borrowed
// pointer: null until SetCurrent or a successful InitType stores one, and reset by the destructor
// of the registry it points to.
TPythonErrorType* gCurrentErrorType = nullptr;

// One row of the table that InitType walks to create the DB-API classes.
struct TExceptionEntry {
  const char* Name;
  // A base that is not null is looked up in the registry by name, so its own row must come
  // earlier. DatabaseError, for instance, can be created only once Error is registered; otherwise
  // NewExceptionByBaseName throws EAssertionFailed.
  const char* Base;  // null: the interpreter's Exception
  const char* Doc;
};

// Kept apart from the table because two classes carry this text: OperationalError and the prefixed
// class that TPythonTavrinErrorType adds.
const char kOperationalDoc[] =
    "Exception raised for errors that are related to the database's operation and not necessarily under "
    "the control of the programmer, e.g. an unexpected disconnect occurs, the data source name is not "
    "found, a transaction could not be processed, a memory allocation error occurred during processing, "
    "etc.";

// The DB-API classes in creation order.
const TExceptionEntry kDbApiExceptions[] = {
    {"Warning", nullptr,
     "Exception raised for important warnings like data truncations while inserting, etc."},
    {"Error", nullptr, "Exception that is the base class of all other error exceptions."},
    {"InterfaceError", "Error",
     "Exception raised for errors that are related to the database interface rather than the database "
     "itself."},
    {"DatabaseError", "Error", "Exception raised for errors that are related to the database."},
    {"DataError", "DatabaseError",
     "Exception raised for errors that are due to problems with the processed data like division by zero, "
     "numeric value out of range, etc."},
    {"OperationalError", "DatabaseError", kOperationalDoc},
    {"IntegrityError", "DatabaseError",
     "Exception raised when the relational integrity of the database is affected, e.g. a foreign key "
     "check fails."},
    {"InternalError", "DatabaseError",
     "Exception raised when the database encounters an internal error, e.g. the cursor is not valid "
     "anymore, the transaction is out of sync, etc."},
    {"ProgrammingError", "DatabaseError",
     "Exception raised for programming errors, e.g. table not found or already exists, syntax error in the "
     "SQL statement, wrong number of parameters specified, etc."},
    {"NotSupportedError", "DatabaseError",
     "Exception raised in case a method or database API was used which is not supported by the database."},
};

// The message text of a native exception.
std::string MessageOf(const std::exception& e) {
  // The library's own exceptions carry their text in Message(); what() serves every other standard
  // exception.
  if (auto* own = dynamic_cast<const Exception*>(&e)) return own->Message();
  return e.what();
}

}  // namespace

// Used both when a base class is missing and when a raise names an unknown class, so the two
// failures read the same.
std::string MissingExceptionClassMessage(const std::string& name) {
  return "exception class \"" + name + "\" does not exist";
}

// ---------------------------------------------------------------------------
// TPythonErrorType.
TPythonErrorType::TPythonErrorType(TPythonModuleType* owner, std::string moduleName)
    : TPythonObjectType(owner), moduleName_(std::move(moduleName)) {}

// Drops the one reference the registry holds on each class.
TPythonErrorType::~TPythonErrorType() {
  // Cleared only if this registry is still the current one; a registry that has taken over since
  // then stays in place.
  if (gCurrentErrorType == this) gCurrentErrorType = nullptr;
  // After the interpreter has gone its objects may no longer be touched.
  if (Py_IsInitialized())
    for (auto& entry : registry_) Py_XDECREF(entry.second);
  registry_.clear();
}

TPythonErrorType* TPythonErrorType::Current() noexcept { return gCurrentErrorType; }
void TPythonErrorType::SetCurrent(TPythonErrorType* errorType) noexcept { gCurrentErrorType = errorType; }

std::string TPythonErrorType::GetNamePrefix() const { return std::string(); }

// Finds the place for the new name, creates the class and stores it there. The result is borrowed,
// since the only reference this method owns goes into the registry.
PyObject* TPythonErrorType::NewException(const std::string& name, PyObject* base, const char* doc) {
  std::string key = LowerCaseAscii(name);
  // The search gives either the entry with the same key or the position where the new one belongs.
  // With only Warning registered, "error" sorts before "warning", so `at` is begin() and Error is
  // inserted in front. Nothing may change the registry between this search and the insert, or `at`
  // would no longer be valid.
  auto at = std::lower_bound(registry_.begin(), registry_.end(), key,
                             [](const auto& entry, const std::string& k) { return LowerCaseAscii(entry.first) < k; });
  // Checked before the class is created, so a duplicate name in any letter case leaves neither a
  // new class nor a changed registry.
  if (at != registry_.end() && LowerCaseAscii(at->first) == key)
    throw EListError("exception class \"" + name + "\" already exists");
  // PyErr_NewExceptionWithDoc requires the dotted form "module.class" and takes the class's module
  // from the part before the dot.
  std::string fullName = moduleName_ + "." + name;
  PyObject* cls = PyErr_NewExceptionWithDoc(fullName.c_str(), doc, base, nullptr);
  if (cls == nullptr) return nullptr;
  registry_.insert(at, {name, cls});  // the registry keeps the new reference
  return cls;
}

PyObject* TPythonErrorType::NewExceptionByBaseName(const std::string& name, const std::string& baseName,
                                                   const char* doc) {
  // A missing base is a mistake in the order of calls, not a Python failure, so it is thrown
  // natively instead of being reported as null.
  PyObject* base = FindException(baseName);
  if (base == nullptr) throw EAssertionFailed(MissingExceptionClassMessage(baseName));
  return NewException(name, base, doc);
}

PyObject* TPythonErrorType::FindException(const std::string& name) const {
  // Must fold case exactly as NewException does, because the binary search relies on the order set
  // up there. The stored names keep their original spelling.
  std::string key = LowerCaseAscii(name);
  auto at = std::lower_bound(registry_.begin(), registry_.end(), key,
                             [](const auto& entry, const std::string& k) { return LowerCaseAscii(entry.first) < k; });
  if (at != registry_.end() && LowerCaseAscii(at->first) == key) return at->second;
  return nullptr;
}

PyObject* TPythonErrorType::FindRaiseClass(const std::string& name) const {
  // This comparison is case-sensitive, unlike the registry lookups below.
  if (name == "ImportError") return PyExc_ImportError;
  // With the prefix "Tds", "OperationalError" finds TdsOperationalError, while "DataError" finds
  // no TdsDataError and falls through to plain DataError. With the empty prefix of the base class
  // both lookups ask for the same name.
  if (PyObject* cls = FindException(GetNamePrefix() + name)) return cls;
  return FindException(name);
}

bool TPythonErrorType::InitType(PyObject* /*argument*/) {
  // On a repeated call Warning is already registered and creation is skipped; going through the
  // table again would raise EListError for the duplicate name.
  if (FindException(kDbApiExceptions[0].Name) == nullptr) {
    for (const TExceptionEntry& entry : kDbApiExceptions) {
      PyObject* cls = entry.Base == nullptr ? NewException(entry.Name, PyExc_Exception, entry.Doc)
                                           : NewExceptionByBaseName(entry.Name, entry.Base, entry.Doc);
      if (cls == nullptr) return false;
    }
  }
  // Reached only after the loop has succeeded, so a failure while creating a class leaves the
  // earlier registry current.
  SetCurrent(this);
  return true;
}

// Calls the class with the message as its single argument and attaches the native error code. Null
// comes back with the error indicator clear, which lets RaiseFromException fall back to
// RaiseMessage.
PyObject* TPythonErrorType::CreateExceptionInstance(PyObject* cls, const std::exception& e) {
  TPyRef message(TextToPythonString(MessageOf(e)));
  if (!message) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* object = PyObject_CallFunctionObjArgs(cls, message.Get(), nullptr);
  if (object == nullptr) {
    PyErr_Clear();  // the caller raises the class with the plain message instead
    return nullptr;
  }
  // The code crosses as decimal text, so an error code of 1205 is passed on as "1205", not as an
  // integer.
  if (auto* crError = dynamic_cast<const ECRError*>(&e))
    SetAttrString(object, "error_code", std::to_string(crError->ErrorCode()));
  return object;
}

// ---------------------------------------------------------------------------
// TPythonTavrinErrorType.
bool TPythonTavrinErrorType::InitType(PyObject* argument) {
  // The base step has to come first, because the class added below derives from the
  // OperationalError it registers.
  if (!TPythonErrorType::InitType(argument)) return false;
  std::string name = GetNamePrefix() + "OperationalError";
  // The creation is attempted only if the name is not registered yet, so InitType can be called
  // again.
  if (FindException(name) == nullptr && NewExceptionByBaseName(name, "OperationalError", kOperationalDoc) == nullptr)
    return false;
  return true;
}

std::string TPythonTavrinErrorType::GetNamePrefix() const { return "Tds"; }

PyObject* TPythonTavrinErrorType::CreateExceptionInstance(PyObject* cls, const std::exception& e) {
  PyObject* object = TPythonErrorType::CreateExceptionInstance(cls, e);
  if (object == nullptr) return nullptr;
  // Only an exception that came from the server carries these fields; others keep what the base
  // method gave them. Numbers are passed as decimal text here too, so a state of 1 is handed over
  // as "1".
  if (auto* tdsError = dynamic_cast<const ETDSError*>(&e)) {
    SetAttrString(object, "TDS_error_code", std::to_string(tdsError->TDSErrorCode));
    SetAttrString(object, "error_source", std::to_string(tdsError->ErrorSource));
    SetAttrString(object, "server_name", tdsError->ServerName);
    SetAttrString(object, "proc_name", tdsError->ProcName);
    SetAttrString(object, "state", std::to_string(static_cast<unsigned>(tdsError->State)));
    SetAttrString(object, "severity_class", std::to_string(static_cast<unsigned>(tdsError->SeverityClass)));
    SetAttrString(object, "line_number", std::to_string(static_cast<unsigned>(tdsError->LineNumber)));
  }
  return object;
}

// ---------------------------------------------------------------------------
// TPythonErrorHandler.
TPythonErrorHandler::TPythonErrorHandler(TPythonInformativeObject* owner)
    : owner_(owner), handlerObject_(PyNewRef(Py_None)) {}

TPythonErrorHandler::~TPythonErrorHandler() { PyClear(handlerObject_); }

void TPythonErrorHandler::RaiseMessage(PyObject* cls, const std::string& message) {
  PyObject* text = TextToPythonString(message);
  if (text == nullptr) return;  // the decoding error stays set
  // PyErr_SetObject takes its own references, so the local one is released right after.
  PyErr_SetObject(cls, text);
  Py_DECREF(text);
}

void TPythonErrorHandler::RaiseObject(PyObject* cls, PyObject* object) { PyErr_SetObject(cls, object); }

void TPythonErrorHandler::RaiseByName(const std::string& name, const std::string& message) {
  TPythonErrorType* errorType = TPythonErrorType::Current();
  // ImportError is tested before the registry is consulted, so it can be raised even when no
  // registry is current.
  PyObject* cls = name == "ImportError" ? PyExc_ImportError
                                        : (errorType != nullptr ? errorType->FindRaiseClass(name) : nullptr);
  // An unknown class name is reported as an ImportError about that name, and the caller's message
  // is dropped.
  if (cls == nullptr) {
    RaiseMessage(PyExc_ImportError, MissingExceptionClassMessage(name));
    return;
  }
  RaiseMessage(cls, message);
}

void TPythonErrorHandler::RaiseFromException(const std::string& name, const std::exception& e) {
  // A C-API call already failed and left its own error: keep that one.
  if (dynamic_cast<const EPythonError*>(&e) != nullptr && PyErr_Occurred()) return;
  // ImportError gets the message only; no instance with extra attributes is built for it.
  if (name == "ImportError") {
    RaiseMessage(PyExc_ImportError, MessageOf(e));
    return;
  }
  const auto* named = dynamic_cast<const EPythonDbApiError*>(&e);
  // A class named by the exception wins over the entry's choice. If an entry passes
  // "OperationalError" and the exception names "DataError", the lookup is done for "DataError".
  const std::string className = named != nullptr ? std::string(named->DbApiClassName()) : name;
  TPythonErrorType* errorType = TPythonErrorType::Current();
  PyObject* cls = errorType != nullptr ? errorType->FindRaiseClass(className) : nullptr;
  // Past this check errorType cannot be null, since cls was found through it; the call below
  // depends on that.
  if (cls == nullptr) {
    RaiseMessage(PyExc_ImportError, MissingExceptionClassMessage(className));
    return;
  }
  // Virtual, so the current registry decides which attributes the object gets.
  PyObject* object = errorType->CreateExceptionInstance(cls, e);
  if (object == nullptr) {
    // The instance could not be built and its error was cleared, so the same class is raised with
    // the bare message and without attributes.
    RaiseMessage(cls, MessageOf(e));
    return;
  }
  RaiseObject(cls, object);
  Py_DECREF(object);
}

}  // namespace tavrin
