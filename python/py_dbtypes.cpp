// The dbtype type: length, item (code, name) pairs in dict order and
// membership by int code or exact lower-case name; str gives the dict;
// equality with the int type codes it holds.
#include "python/py_dbtypes.h"

#include <string>

#include "python/py_errors.h"
#include "python/py_module.h"

namespace tavrin {

namespace {

const char kDbTypesDoc[] =
    "Type objects are used to establish type correspondence between the type codes\n"
    "of description columns and the DB-API type groups: a column's type code\n"
    "equals the type objects that hold it (`code == tavrin.NUMBER`, also\n"
    "`code in tavrin.NUMBER`). The object maps each database type code to the\n"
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

// A type object equals every type code it holds, as the DB-API asks of
// `description[i][1] == STRING`, and of the type objects only itself.
// Anything else is left to the other operand. The hash stays the identity
// one, so type objects still key the dicts addtypecast takes.
PyObject* CompareDbTypes(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  int equal = 0;
  if (PyLong_Check(other)) {
    PyObject* values = AsDbTypes(self)->values;
    equal = values != nullptr ? PyDict_Contains(values, other) : 0;
    if (equal < 0) return nullptr;
  } else if (PyObject_TypeCheck(other, Py_TYPE(self)) || PyObject_TypeCheck(self, Py_TYPE(other))) {
    equal = self == other;
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  return PyBool_FromLong((op == Py_EQ) == (equal != 0) ? 1 : 0);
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
  type->tp_richcompare = CompareDbTypes;
  type->tp_hash = PyBaseObject_Type.tp_hash;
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
