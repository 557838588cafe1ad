// The binary type (`tavrin.binary`): an object holding one bytes value, the
// DB-API Binary and the value of BLOB columns. It exports a read-only
// one-dimensional buffer of its bytes and compares equal to bytes, str
// (by UTF-8 text) and other binary objects.
//
// Invariants: `value` is null or an owned TPyBufferRec whose `obj` is the
// one bytes object the binary holds and whose buf/len describe exactly that
// bytes object; a binary without a value behaves as empty bytes. The
// exported buffer is never writable.
#pragma once

#include "python/py_object.h"

namespace tavrin {

class TPythonModuleType;

// The interpreter's buffer view record, as a binary object keeps it.
using TPyBufferRec = Py_buffer;

class TPythonBinary : public TPythonObject {};

struct TPyBinaryRec {
  PyObject_HEAD
  TPyBufferRec* value;    // owned, or null when there is no value
  TPythonObject* native;  // owned: the TPythonBinary
};

class TPythonBinaryType : public TPythonObjectType {
 public:
  explicit TPythonBinaryType(TPythonModuleType* owner);
  std::unique_ptr<TPythonObject> CreateObject() override;
  bool InitType(PyObject* argument) override;
};

// Fills `*record` (allocated here) from `value`: a str gives its UTF-8 text
// up to the first zero character, anything else must export a contiguous
// buffer. 0 on success; -1 with a Python error set and `*record` null.
int AcquireBinaryBuffer(PyObject* value, TPyBufferRec*& record);
// Drops the record and its bytes object; `record` becomes null.
void ReleaseBinaryBuffer(TPyBufferRec*& record) noexcept;

// True for instances of a binary type or of a subclass of one.
bool IsBinaryObject(PyObject* object) noexcept;
// The held bytes object of a binary instance (borrowed), or null when it
// holds none.
PyObject* BinaryBytes(PyObject* binary) noexcept;

}  // namespace tavrin
