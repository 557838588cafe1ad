// The specific marker type and the NaN, Infinity and negative-infinity
// types. Their instances are made by the module only (no construction from
// Python), so each special number has one instance per module object.
#include "python/py_special.h"

#include <string>

#include "python/py_module.h"

namespace tavrin {

namespace {

const char kSpecificDoc[] = "Description of the `specific` class is not available yet.";
const char kNaNDoc[] = "Description of the `NaN` type is not available yet.";
const char kInfinityDoc[] = "Description of the `Infinity` type is not available yet.";
const char kNegInfinityDoc[] = "Description of the `NegInfinity` type is not available yet.";

// NaN: == holds for NaN-kind objects only, != for all others; every
// ordering gives False.
PyObject* CompareNaN(PyObject*, PyObject* other, int op) {
  const bool otherIsNaN = GetPythonValueKind(other) == ptNaN;
  if (op == Py_EQ) return PyBool_FromLong(otherIsNaN ? 1 : 0);
  if (op == Py_NE) return PyBool_FromLong(otherIsNaN ? 0 : 1);
  Py_RETURN_FALSE;
}

PyObject* NegateInfinity(PyObject*) {
  PyObject* negInfinity = PythonModuleLinks().NegInfinity;
  if (negInfinity == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the module's negative infinity is not available");
    return nullptr;
  }
  return PyNewRef(negInfinity);
}

}  // namespace

// ---------------------------------------------------------------------------
// Specific type

TPythonSpecificType::TPythonSpecificType(TPythonModuleType* owner) : TPythonCustomSpecificType(owner) {}

bool TPythonSpecificType::InitType(PyObject* argument) {
  // The size of a type object record: subclasses of the marker may be
  // metatype-like records; the module reads none of their words.
  const std::string name = GetOwner()->ModuleName() + ".specific";
  FillTypeRecord(name.c_str(), sizeof(PyTypeObject), kSpecificDoc);
  return TPythonCustomSpecificType::InitType(argument);
}

// ---------------------------------------------------------------------------
// Special numbers

TPythonSpecialNumberType::TPythonSpecialNumberType(TPythonModuleType* owner) : TPythonObjectType(owner) {}

void TPythonSpecialNumberType::FillTypeRecord() {
  const TPythonType kind = GetNumberKind();
  const std::string name = GetOwner()->ModuleName() + "." + PythonTypeName(kind);
  const char* doc = kind == ptNaN ? kNaNDoc : kind == ptInfinity ? kInfinityDoc : kNegInfinityDoc;
  TPythonObjectType::FillTypeRecord(name.c_str(), sizeof(PyObject), doc);
  PyTypeObject* type = TypeRecord();
  type->tp_alloc = PyType_GenericAlloc;
  type->tp_dealloc = [](PyObject* self) { Py_TYPE(self)->tp_free(self); };
}

bool TPythonSpecialNumberType::InitType(PyObject* argument) {
  FillTypeRecord();
  return TPythonObjectType::InitType(argument);
}

PyObject* TPythonSpecialNumberType::NewInstance() {
  PyTypeObject* type = TypeRecord();
  return type->tp_alloc(type, 0);
}

void TPythonNaNType::FillTypeRecord() {
  TPythonSpecialNumberType::FillTypeRecord();
  TypeRecord()->tp_richcompare = CompareNaN;
}

void TPythonInfinityType::FillTypeRecord() {
  TPythonSpecialNumberType::FillTypeRecord();
  number_.nb_negative = NegateInfinity;
  TypeRecord()->tp_as_number = &number_;
}

}  // namespace tavrin
