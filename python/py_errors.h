// The DB-API exception classes and the translation of native exceptions
// into them. TPythonErrorType creates the classes and keeps them in a
// registry sorted by short name (case-insensitive, no duplicates, one
// reference per class); TPythonErrorHandler is what every Python entry uses
// to raise by name. The raise operations only set the interpreter's error
// indicator; the entry then returns its failure value.
#pragma once

#include "python/py_object.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {

class TPythonErrorType : public TPythonObjectType {
 public:
  // `moduleName` prefixes the Python names of the classes ("tavrin.Error").
  explicit TPythonErrorType(TPythonModuleType* owner, std::string moduleName = "tavrin");
  ~TPythonErrorType() override;

  // Creates the ten DB-API classes (no PyType_Ready). On success this
  // registry becomes the current one (Current()). False with a Python
  // error set when a class cannot be created.
  bool InitType(PyObject* argument) override;
  // Prefix tried first when a class is looked up for raising.
  virtual std::string GetNamePrefix() const;
  // A new exception object of `cls` built from the native exception, with
  // its extra attributes; null (no error set) when it cannot be built.
  virtual PyObject* CreateExceptionInstance(PyObject* cls, const std::exception& e);

  // Creates class `moduleName.name` and registers it; borrowed result, null
  // with a Python error set when creation fails. A duplicate name raises
  // EListError.
  PyObject* NewException(const std::string& name, PyObject* base, const char* doc);
  PyObject* NewExceptionByBaseName(const std::string& name, const std::string& baseName, const char* doc);
  // Registered class with this short name (case-insensitive), borrowed, or null.
  PyObject* FindException(const std::string& name) const;
  // The class a raise by `name` uses: prefix + name, then name; "ImportError"
  // gives the interpreter's ImportError; null when none exists.
  PyObject* FindRaiseClass(const std::string& name) const;

  // Registry in name order.
  size_t Count() const noexcept { return registry_.size(); }
  PyObject* Exceptions(size_t index) const { return registry_.at(index).second; }
  const std::string& Names(size_t index) const { return registry_.at(index).first; }
  const std::string& ModuleName() const noexcept { return moduleName_; }

  // The registry the error handlers raise from (the module's), or null.
  static TPythonErrorType* Current() noexcept;
  static void SetCurrent(TPythonErrorType* errorType) noexcept;

 private:
  std::string moduleName_;
  std::vector<std::pair<std::string, PyObject*>> registry_;  // owned references
};

// Adds TdsOperationalError and the server-error attributes.
class TPythonTavrinErrorType : public TPythonErrorType {
 public:
  using TPythonErrorType::TPythonErrorType;
  bool InitType(PyObject* argument) override;
  std::string GetNamePrefix() const override;  // "Tds"
  PyObject* CreateExceptionInstance(PyObject* cls, const std::exception& e) override;
};

// The message of ImportError for a name with no class:
// exception class "X" does not exist
std::string MissingExceptionClassMessage(const std::string& name);

class TPythonInformativeObject;

// A native failure that names its own DB-API class, whatever class the
// entry chose for its other failures: a parameter value the server type
// cannot hold is a DataError, a statement missing its values a
// ProgrammingError, even inside an entry whose failures are operational.
class EPythonDbApiError : public Exception {
 public:
  // `className` is a short name of the registry ("DataError").
  EPythonDbApiError(const char* className, std::string message)
      : Exception(std::move(message)), className_(className) {}
  TAVRIN_EXCEPTION_CLASS(EPythonDbApiError, Exception)

  const char* DbApiClassName() const noexcept { return className_; }

 private:
  const char* className_;
};

class TPythonErrorHandler {
 public:
  explicit TPythonErrorHandler(TPythonInformativeObject* owner);
  ~TPythonErrorHandler();
  TPythonErrorHandler(const TPythonErrorHandler&) = delete;
  TPythonErrorHandler& operator=(const TPythonErrorHandler&) = delete;

  TPythonInformativeObject* Owner() const noexcept { return owner_; }
  PyObject* HandlerObject() const noexcept { return handlerObject_; }  // borrowed; None

  // Raises the class found for `name` with the message.
  void RaiseByName(const std::string& name, const std::string& message);
  // Raises the class found for `name` with an object built from `e`
  // (message and attributes). An EPythonError keeps the Python error that
  // is already set; an EPythonDbApiError raises the class it names.
  void RaiseFromException(const std::string& name, const std::exception& e);
  // Sets the Python error to `cls` with the UTF-8 message.
  void RaiseMessage(PyObject* cls, const std::string& message);
  // Sets the Python error to `cls` and `object` (borrowed).
  void RaiseObject(PyObject* cls, PyObject* object);

 private:
  TPythonInformativeObject* owner_;
  PyObject* handlerObject_;  // owned
};

// The boundary rule of every Python entry: runs `body` and turns any native
// exception into the Python class `name` (through `handler`), returning
// `failValue` then. `body` returns the entry's result (and may itself
// return `failValue` with a Python error set).
template <class R, class F>
R GuardedCall(TPythonErrorHandler& handler, const char* name, R failValue, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    try {
      handler.RaiseFromException(name, e);
    } catch (...) {
      PyErr_NoMemory();
    }
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown native exception");
  }
  return failValue;
}

}  // namespace tavrin
