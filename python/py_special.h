// The specific type (a marker for database-specific values) and the three
// special-number types whose single instances are the module's NaN,
// Infinity and negative infinity. NaN equals only NaN-kind objects;
// negating Infinity gives the module's negative-infinity object.
//
// Invariants: the instances carry nothing beyond the object header; the
// number-methods record of Infinity belongs to its type class.
#pragma once

#include "python/py_object.h"

namespace tavrin {

class TPythonModuleType;

class TPythonCustomSpecificType : public TPythonObjectType {
 public:
  using TPythonObjectType::TPythonObjectType;
};

class TPythonSpecificType : public TPythonCustomSpecificType {
 public:
  explicit TPythonSpecificType(TPythonModuleType* owner);
  bool InitType(PyObject* argument) override;
};

class TPythonSpecialNumberType : public TPythonObjectType {
 public:
  explicit TPythonSpecialNumberType(TPythonModuleType* owner);
  // FillTypeRecord, then the base readying.
  bool InitType(PyObject* argument) override;
  // The kind of the instances (ptNaN, ptInfinity, ptNegInfinity).
  virtual TPythonType GetNumberKind() const = 0;
  // Name, size, flags, doc and the type's own slots.
  virtual void FillTypeRecord();

  // A new instance (the module keeps the one it makes); null with a Python
  // error set.
  PyObject* NewInstance();
};

class TPythonNaNType : public TPythonSpecialNumberType {
 public:
  using TPythonSpecialNumberType::TPythonSpecialNumberType;
  TPythonType GetNumberKind() const override { return ptNaN; }
  void FillTypeRecord() override;
};

class TPythonInfinityType : public TPythonSpecialNumberType {
 public:
  using TPythonSpecialNumberType::TPythonSpecialNumberType;
  TPythonType GetNumberKind() const override { return ptInfinity; }
  void FillTypeRecord() override;

 private:
  PyNumberMethods number_{};
};

class TPythonNegInfinityType : public TPythonSpecialNumberType {
 public:
  using TPythonSpecialNumberType::TPythonSpecialNumberType;
  TPythonType GetNumberKind() const override { return ptNegInfinity; }
};

}  // namespace tavrin
