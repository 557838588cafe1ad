// The dbtype type: length, item (code, name) pairs in dict order and
// membership by int code or exact lower-case name; str gives the dict. A
// type object equals only itself (no comparison slot of its own).
#include "python/py_dbtypes.h"

#include <string>

#include "python/py_errors.h"
#include "python/py_module.h"

namespace tavrin {

namespace {

const char kDbTypesDoc[] =
    "Type objects are used to establish type correspondence between the type codes\n"
    "of description columns and the DB-API type groups: test a column's type code\n"
    "with `code in tavrin.NUMBER`. The object maps each database type code to the\n"
    "lower-case name of its database type.";

TPyDbTypesRec* AsDbTypes(PyObject* self) noexcept { return reinterpret_cast<TPyDbTypesRec*>(self); }

void DeallocDbTypes(PyObject* self) {
  TPyDbTypesRec* rec = AsDbTypes(self);
  Py_CLEAR(rec->values);
  Py_TYPE(self)->tp_free(self);
}

Py_ssize_t DbTypesLength(PyObject* self) {
  PyObject* values = AsDbTypes(self)->values;
  return values != nullptr ? PyDict_Size(values) : 0;
}

PyObject* DbTypesItem(PyObject* self, Py_ssize_t index) {
  PyObject* values = AsDbTypes(self)->values;
  if (values != nullptr && index >= 0) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t i = 0; PyDict_Next(values, &pos, &key, &value); ++i)
      if (i == index) return PyTuple_Pack(2, key, value);
  }
  PyErr_SetString(PyExc_IndexError, "index out of range");
  return nullptr;
}

int DbTypesContains(PyObject* self, PyObject* item) {
  PyObject* values = AsDbTypes(self)->values;
  if (PyLong_Check(item)) return values != nullptr ? PyDict_Contains(values, item) : 0;
  if (PyUnicode_Check(item)) {
    if (values == nullptr) return 0;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* name = nullptr;
    while (PyDict_Next(values, &pos, &key, &name)) {
      if (!PyUnicode_Check(name)) continue;
      int cmp = PyUnicode_Compare(name, item);
      if (cmp == -1 && PyErr_Occurred()) return -1;
      if (cmp == 0) return 1;
    }
    return 0;
  }
  ModuleErrorHandler().RaiseByName("NotSupportedError", "incorrect argument type");
  return -1;
}

PyObject* StrDbTypes(PyObject* self) {
  PyObject* values = AsDbTypes(self)->values;
  if (values == nullptr) return PyUnicode_FromString("{}");
  return PyObject_Str(values);
}

}  // namespace

TPythonDbTypesType::TPythonDbTypesType(TPythonModuleType* owner) : TPythonSequenceType(owner) {}

bool TPythonDbTypesType::InitType(PyObject* argument) {
  AddMember("name", T_STRING, offsetof(TPyDbTypesRec, name), READONLY, "The name of the type object.");
  AddMember("values", T_OBJECT, offsetof(TPyDbTypesRec, values), READONLY,
            "The database type codes and names of the type object.");
  const std::string name = GetOwner()->ModuleName() + ".dbtype";
  FillTypeRecord(name.c_str(), sizeof(TPyDbTypesRec), kDbTypesDoc);
  PyTypeObject* type = TypeRecord();
  type->tp_dealloc = DeallocDbTypes;
  type->tp_str = StrDbTypes;
  PySequenceMethods* seq = SequenceMethods();
  seq->sq_length = DbTypesLength;
  seq->sq_item = DbTypesItem;
  seq->sq_contains = DbTypesContains;
  type->tp_as_sequence = seq;
  return TPythonSequenceType::InitType(argument);
}

PyObject* NewDbTypesObject(PyTypeObject* type, const char* name) {
  TPyRef self(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  TPyDbTypesRec* rec = AsDbTypes(self.Get());
  rec->name = name;
  rec->values = PyDict_New();
  if (rec->values == nullptr) return nullptr;
  return self.Release();
}

}  // namespace tavrin
