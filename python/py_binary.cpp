// The binary type: construction from str or any contiguous buffer, the
// `value` attribute, repr/str, the read-only buffer export and == / !=
// against bytes, str and binary objects. A binary without a value (made
// without initialisation, or after a failed assignment) acts as b''.
#include "python/py_binary.h"

#include <cstring>
#include <new>

#include "python/py_errors.h"
#include "python/py_module.h"

namespace tavrin {

namespace {

const char kBinaryDoc[] =
    "This type object describes an object that holds binary data. By default, this\n"
    "type is used for values of BLOB columns; Binary(value) creates one from str,\n"
    "bytes or any object that exports a contiguous buffer.";

TPyBinaryRec* AsBinary(PyObject* self) noexcept { return reinterpret_cast<TPyBinaryRec*>(self); }

// The handler of the binary's own errors: the module's.
TPythonErrorHandler& Handler() { return ModuleErrorHandler(); }

// A record describing the bytes object `bytes` (reference consumed).
TPyBufferRec* RecordOf(PyObject* bytes) {
  auto* record = new TPyBufferRec{};
  record->buf = PyBytes_AS_STRING(bytes);
  record->obj = bytes;
  record->len = PyBytes_GET_SIZE(bytes);
  record->itemsize = 1;
  record->readonly = 1;
  record->ndim = 1;
  return record;
}

// The bytes a str stands for: its UTF-8 text up to the first zero.
PyObject* StrToBytes(PyObject* str) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(str, &size);
  if (text == nullptr) return nullptr;
  const void* zero = std::memchr(text, 0, static_cast<size_t>(size));
  if (zero != nullptr) size = static_cast<const char*>(zero) - text;
  return PyBytes_FromStringAndSize(text, size);
}

PyObject* NewBinary(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  TPyBinaryRec* rec = AsBinary(self);
  rec->value = nullptr;
  rec->native = nullptr;
  try {
    auto native = std::make_unique<TPythonBinary>();
    native->SetPythonInstance(self);
    rec->native = native.release();
  } catch (const std::bad_alloc&) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return self;
}

int InitBinary(PyObject* self, PyObject* args, PyObject* kwds) {
  if (CountArguments(args, kwds) != 1) {
    Handler().RaiseByName("ProgrammingError", "incorrect number of arguments");
    return -1;
  }
  static const char* kKeywords[] = {"value", nullptr};
  PyObject* value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O", const_cast<char**>(kKeywords), &value)) return -1;
  TPyBinaryRec* rec = AsBinary(self);
  // A second __init__ replaces the value.
  ReleaseBinaryBuffer(rec->value);
  return AcquireBinaryBuffer(value, rec->value);
}

void DeallocBinary(PyObject* self) {
  TPyBinaryRec* rec = AsBinary(self);
  delete rec->native;
  rec->native = nullptr;
  ReleaseBinaryBuffer(rec->value);
  Py_TYPE(self)->tp_free(self);
}

PyObject* GetValue(PyObject* self, void*) {
  PyObject* bytes = BinaryBytes(self);
  return PyNewRef(bytes != nullptr ? bytes : Py_None);
}

int SetValue(PyObject* self, PyObject* value, void*) {
  TPyBinaryRec* rec = AsBinary(self);
  ReleaseBinaryBuffer(rec->value);
  // Deleting the attribute leaves the object without a value.
  if (value == nullptr) return 0;
  return AcquireBinaryBuffer(value, rec->value);
}

PyObject* ReprBinary(PyObject* self) {
  PyObject* bytes = BinaryBytes(self);
  if (bytes == nullptr)
    return PyUnicode_FromFormat("<%s object at %p; value=b''>", Py_TYPE(self)->tp_name, self);
  return PyUnicode_FromFormat("<%s object at %p; value=%S>", Py_TYPE(self)->tp_name, self, bytes);
}

PyObject* StrBinary(PyObject* self) {
  PyObject* bytes = BinaryBytes(self);
  if (bytes == nullptr) return PyUnicode_FromString("b''");
  return PyObject_Str(bytes);
}

// An empty bytes object for a binary that holds nothing (new reference).
PyObject* EmptyBytes() { return PyBytes_FromStringAndSize(nullptr, 0); }

int GetBuffer(PyObject* self, Py_buffer* view, int flags) {
  if (view == nullptr) {
    Handler().RaiseMessage(PyExc_BufferError, "binary object: no buffer view given");
    return -1;
  }
  if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
    view->obj = nullptr;
    Handler().RaiseMessage(PyExc_BufferError, "binary object is read-only");
    return -1;
  }
  PyObject* bytes = BinaryBytes(self);
  TPyRef owned(bytes != nullptr ? PyNewRef(bytes) : EmptyBytes());
  if (!owned) {
    view->obj = nullptr;
    return -1;
  }
  // The view's object is the held bytes object; the interpreter releases
  // the view through it, so nothing is done on release here.
  return PyBuffer_FillInfo(view, owned.Get(), PyBytes_AS_STRING(owned.Get()),
                           PyBytes_GET_SIZE(owned.Get()), 1, flags);
}

PyBufferProcs gBufferProcs = {GetBuffer, nullptr};

// The bytes `other` stands for in a comparison (new reference), or null
// (no error) when it is not comparable.
PyObject* ComparableBytes(PyObject* other) {
  if (PyUnicode_Check(other)) return StrToBytes(other);
  if (PyBytes_Check(other)) return PyNewRef(other);
  if (IsBinaryObject(other)) {
    PyObject* held = BinaryBytes(other);
    return held != nullptr ? PyNewRef(held) : EmptyBytes();
  }
  return nullptr;
}

PyObject* CompareBinary(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  if (!PyUnicode_Check(other) && !PyBytes_Check(other) && !IsBinaryObject(other)) Py_RETURN_NOTIMPLEMENTED;
  TPyRef theirs(ComparableBytes(other));
  if (!theirs) return nullptr;
  PyObject* held = BinaryBytes(self);
  const char* mine = held != nullptr ? PyBytes_AS_STRING(held) : "";
  Py_ssize_t mineLen = held != nullptr ? PyBytes_GET_SIZE(held) : 0;
  const char* data = PyBytes_AS_STRING(theirs.Get());
  Py_ssize_t len = PyBytes_GET_SIZE(theirs.Get());
  bool equal = mineLen == len && (mine == data || std::memcmp(mine, data, static_cast<size_t>(len)) == 0);
  if (op == Py_NE) equal = !equal;
  return PyBool_FromLong(equal ? 1 : 0);
}

}  // namespace

bool IsBinaryObject(PyObject* object) noexcept {
  // Every binary type record (and so the base of every subclass) has this
  // deallocator; the instance then has the TPyBinaryRec layout.
  for (PyTypeObject* type = Py_TYPE(object); type != nullptr; type = type->tp_base)
    if (type->tp_dealloc == DeallocBinary) return true;
  return false;
}

PyObject* BinaryBytes(PyObject* binary) noexcept {
  TPyBinaryRec* rec = AsBinary(binary);
  return rec->value != nullptr ? rec->value->obj : nullptr;
}

int AcquireBinaryBuffer(PyObject* value, TPyBufferRec*& record) {
  record = nullptr;
  try {
    TPyRef bytes;
    if (PyUnicode_Check(value)) {
      bytes.Reset(StrToBytes(value));
    } else if (PyBytes_CheckExact(value)) {
      bytes.Reset(PyNewRef(value));
    } else {
      Py_buffer view;
      // A contiguous view: a strided one (e.g. a sliced memoryview) has no
      // single run of bytes to hold.
      if (PyObject_GetBuffer(value, &view, PyBUF_ND) != 0) return -1;
      bytes.Reset(PyBytes_FromStringAndSize(static_cast<const char*>(view.buf), view.len));
      PyBuffer_Release(&view);
    }
    if (!bytes) return -1;
    record = RecordOf(bytes.Get());
    bytes.Release();
    return 0;
  } catch (const std::exception& e) {
    ReleaseBinaryBuffer(record);
    Handler().RaiseFromException("ProgrammingError", e);
    return -1;
  }
}

void ReleaseBinaryBuffer(TPyBufferRec*& record) noexcept {
  if (record == nullptr) return;
  record->buf = nullptr;
  PyObject* bytes = record->obj;
  record->obj = nullptr;
  delete record;
  record = nullptr;
  Py_XDECREF(bytes);
}

TPythonBinaryType::TPythonBinaryType(TPythonModuleType* owner) : TPythonObjectType(owner) {}

std::unique_ptr<TPythonObject> TPythonBinaryType::CreateObject() { return std::make_unique<TPythonBinary>(); }

bool TPythonBinaryType::InitType(PyObject* argument) {
  SetNativeObjectOffset(offsetof(TPyBinaryRec, native));
  AddGetSet("value", GetValue, SetValue, "The bytes the object holds, or None.", nullptr);
  const std::string name = GetOwner()->ModuleName() + ".binary";
  FillTypeRecord(name.c_str(), sizeof(TPyBinaryRec), kBinaryDoc);
  PyTypeObject* type = TypeRecord();
  type->tp_new = NewBinary;
  type->tp_init = InitBinary;
  type->tp_dealloc = DeallocBinary;
  type->tp_repr = ReprBinary;
  type->tp_str = StrBinary;
  type->tp_as_buffer = &gBufferProcs;
  type->tp_richcompare = CompareBinary;
  return TPythonObjectType::InitType(argument);
}

}  // namespace tavrin
