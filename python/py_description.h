// The "description" type: one column of a cursor's result as a read-only
// record of seven values (name, type_code, display_size, internal_size,
// precision, scale, null_ok) that is also a sequence of those seven items,
// and the helpers that fill items from field descriptors and build the
// description tuple of a result.
//
// Invariants: an item owns its name (null until filled) and one reference
// on each of its five object fields, which are never null once the item is
// initialised (None stands for "no value"). Filling releases the previous
// values first. All of this runs with the interpreter lock held.
#pragma once

#include "python/py_object.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace tavrin {

class TFieldDesc;
class TFieldDescs;
class TPythonModuleType;

struct TPyDescriptionRec {
  PyObject_HEAD
  char* name;  // owned, zero-terminated UTF-8; null until filled
  int32_t type_code;
  PyObject* display_size;   // None or int
  PyObject* internal_size;  // int (None until filled)
  PyObject* precision;      // None or int
  PyObject* scale;          // None or int
  PyObject* null_ok;        // True / False (None until filled)
};

class TPythonDescriptionType : public TPythonSequenceType {
 public:
  explicit TPythonDescriptionType(TPythonModuleType* owner);
  bool InitType(PyObject* argument) override;
};

// True for an instance of the readied description type (or a subclass).
bool IsDescriptionObject(PyObject* object) noexcept;

// A new empty item: the description type called with no arguments. Null
// with a Python error set when it cannot be created.
PyObject* NewDescriptionItem(PyTypeObject* descriptionType);

// Fills `item` (a description object) from a field descriptor: the name,
// the database type code, and display size, internal size, precision,
// scale and null_ok by the field's effective data type. Raises EPythonError
// (Python error set) when a value cannot be built.
void FillDescriptionItem(const TFieldDesc& field, PyObject* item);

// The description tuple of `fields`: one item per field that is not
// hidden, in field order, each filled by `fill` (the cursor's
// FillDescription). `count` receives the number of items. On any failure
// the partial tuple is freed and the exception goes on.
std::unique_ptr<TPythonSequence> BuildDescriptionSequence(
    const TFieldDescs& fields, PyTypeObject* descriptionType,
    const std::function<void(const TFieldDesc&, PyObject*)>& fill, int32_t& count);

// The repr text of an item (exposed for tests and the cursor's own use).
std::string DescriptionRepr(PyObject* item);

}  // namespace tavrin
