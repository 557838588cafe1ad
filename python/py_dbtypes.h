// The dbtype type (`tavrin.dbtype`): the DB-API type objects STRING, BINARY,
// NUMBER, DATETIME, ROWID and SPECIFIC. Each maps database type codes to
// their lower-case type names; a column's type code is tested with `in` or
// `==` (a type object equals each code it holds).
//
// Invariants: an instance made by the module has a name (the module's
// constant text, not owned) and an owned dict of int code -> str name; an
// instance without them (made through a Python subclass) acts as empty.
#pragma once

#include "python/py_object.h"

namespace tavrin {

class TPythonModuleType;

struct TPyDbTypesRec {
  PyObject_HEAD
  const char* name;  // not owned
  PyObject* values;  // owned dict, or null
};

class TPythonDbTypesType : public TPythonSequenceType {
 public:
  explicit TPythonDbTypesType(TPythonModuleType* owner);
  bool InitType(PyObject* argument) override;
};

// A new, empty dbtype instance of `type` (the readied dbtype type record)
// with name `name` and an empty dict; null with a Python error set.
PyObject* NewDbTypesObject(PyTypeObject* type, const char* name);

}  // namespace tavrin
