// The Python object and type framework: table building, the type record,
// instance creation, the C-API wrappers, value classification and the
// container wrapper. Borrowed and owned references are named at every
// boundary; nothing here releases the interpreter lock.
#include "python/py_object.h"

#include <cstring>
#include <limits>

#include "base/rtl_sysutils.h"
#include "memdata/data_types.h"
#include "mssql/ms_types.h"
#include "python/py_errors.h"
#include "python/py_module.h"
#include "typemap/map_rules.h"

namespace tavrin {

namespace {

// PythonTypeName indexes this table with the enum value, so the order must follow TPythonType.
// "decimal.Decimal" has no entry here and is answered separately there.
const char* const kPythonTypeNames[PythonTypeCount] = {
    "Unknown", "None",          "type",        "int",      "float",    "Unicode",           "bytes",
    "binary",  "datetime.date", "datetime.time", "datetime.datetime", "bool", "tuple", "list",
    "dict",    "array.array",   "dbtype",      "description", "callable", "iterator",       "specific",
    "NaN",     "Infinity",      "-Infinity",   "Object",
};

// A null `base` matches nothing. GetPythonTypeKind relies on this for linked types that are not
// set: their tests simply fail and the next one is tried.
bool IsSubtypeOf(PyTypeObject* type, PyTypeObject* base) {
  return base != nullptr && PyType_IsSubtype(type, base) == 1;
}

// Storage a readied type still points into after its type class is gone
// (its base's subclass list, weak references, caches): never freed.
std::vector<std::shared_ptr<void>>& RetainedStorage() {
  // Allocated with new and not deleted, so the list is not destroyed with the other statics at
  // process exit, when the interpreter may still follow pointers into it.
  static auto* storage = new std::vector<std::shared_ptr<void>>();
  return *storage;
}

// Moves `value` into a heap object that the list keeps. The addresses inside vectors and unique
// pointers survive the move, so what the type record points to stays valid; `value` itself is left
// empty.
template <class T>
void Retain(T& value) {
  RetainedStorage().push_back(std::make_shared<T>(std::move(value)));  // moves keep the buffers in place
}

// decimal.Decimal or a subclass. Before the module has imported `decimal`
// itself, the type comes from sys.modules: a program holding a Decimal has
// imported it, and nothing is imported here.
bool IsDecimalType(PyTypeObject* type, PyTypeObject* linked) {
  if (linked != nullptr) return IsSubtypeOf(type, linked);
  TPyRef name(PyUnicode_FromString("decimal"));
  // Returns a new reference, or null when `decimal` was not imported. Null may or may not come
  // with an error, so the error state is cleared either way and the answer is simply no.
  PyObject* module = name ? PyImport_GetModule(name.Get()) : nullptr;
  if (module == nullptr) {
    PyErr_Clear();
    return false;
  }
  TPyRef held(module);
  TPyRef decimal(PyObject_GetAttrString(module, "Decimal"));
  if (!decimal) {
    PyErr_Clear();
    return false;
  }
  // The attribute is looked up by name and could have been replaced by anything, so it must prove
  // to be a type before the cast.
  return PyType_Check(decimal.Get()) && IsSubtypeOf(type, reinterpret_cast<PyTypeObject*>(decimal.Get()));
}

bool IsReadied(const PyTypeObject* type) { return type != nullptr && (type->tp_flags & Py_TPFLAGS_READY) != 0; }

}  // namespace

const char* PythonTypeName(TPythonType kind) noexcept {
  int index = static_cast<int>(kind);
  // Answered before the range test, because this kind has no place in the table.
  if (kind == ptDecimal) return "decimal.Decimal";
  if (index < 0 || index >= PythonTypeCount) return kPythonTypeNames[ptUnknown];
  return kPythonTypeNames[index];
}

TPythonModuleLinks& PythonModuleLinks() noexcept {
  // One state for the whole process, built on the first call. Callers get a reference to it, so
  // what is linked later is seen by every later classification.
  static TPythonModuleLinks state;
  return state;
}

// ---------------------------------------------------------------------------
// Accessors.
PyObject* PyNoneObject() noexcept { return Py_None; }
// These singletons are handed out without a new reference. Code that returns one to the
// interpreter must add a reference first, as ParseTypeCastArgs does for None with PyNewRef.
PyObject* PyTrueObject() noexcept { return Py_True; }
PyObject* PyFalseObject() noexcept { return Py_False; }
PyObject* PyNotImplementedObject() noexcept { return Py_NotImplemented; }

PyTypeObject* PyTypeTypeObject() noexcept { return &PyType_Type; }
PyTypeObject* PyLongTypeObject() noexcept { return &PyLong_Type; }
PyTypeObject* PyFloatTypeObject() noexcept { return &PyFloat_Type; }
PyTypeObject* PyBoolTypeObject() noexcept { return &PyBool_Type; }
PyTypeObject* PyBytesTypeObject() noexcept { return &PyBytes_Type; }
PyTypeObject* PyUnicodeTypeObject() noexcept { return &PyUnicode_Type; }
PyTypeObject* PyDictTypeObject() noexcept { return &PyDict_Type; }
PyTypeObject* PyTupleTypeObject() noexcept { return &PyTuple_Type; }
PyTypeObject* PyListTypeObject() noexcept { return &PyList_Type; }
bool IsDictObject(PyObject* object) noexcept {
  // Subclasses count too, so a collections.OrderedDict is a dict here; null is answered with false
  // instead of being read.
  return object != nullptr && PyType_IsSubtype(Py_TYPE(object), &PyDict_Type) == 1;
}
bool IsTupleObject(PyObject* object) noexcept {
  return object != nullptr && PyType_IsSubtype(Py_TYPE(object), &PyTuple_Type) == 1;
}
bool IsListObject(PyObject* object) noexcept {
  return object != nullptr && PyType_IsSubtype(Py_TYPE(object), &PyList_Type) == 1;
}

PyObject* PyExcException() noexcept { return PyExc_Exception; }
PyObject* PyExcImportError() noexcept { return PyExc_ImportError; }
PyObject* PyExcIndexError() noexcept { return PyExc_IndexError; }
PyObject* PyExcValueError() noexcept { return PyExc_ValueError; }
PyObject* PyExcStopIteration() noexcept { return PyExc_StopIteration; }
PyObject* PyExcBufferError() noexcept { return PyExc_BufferError; }
PyObject* PyExcAttributeError() noexcept { return PyExc_AttributeError; }

// ---------------------------------------------------------------------------
// Reference counts.
PyObject* PyNewRef(PyObject* object) noexcept {
  // `object` must not be null: Py_INCREF writes to it unconditionally. The variants with X in
  // their names accept null.
  Py_INCREF(object);
  return object;
}
void PyIncRef(PyObject* object) noexcept { Py_INCREF(object); }
void PyXIncRef(PyObject* object) noexcept { Py_XINCREF(object); }
void PyDecRef(PyObject* object) noexcept { Py_DECREF(object); }
void PyXDecRef(PyObject* object) noexcept { Py_XDECREF(object); }
void PyClear(PyObject*& object) noexcept {
  PyObject* old = object;
  object = nullptr;  // first, so a destructor that looks at the variable sees it empty
  Py_XDECREF(old);
}

TPyRef& TPyRef::operator=(TPyRef&& other) noexcept {
  // Ownership moves over without touching the count of the incoming object; Reset drops the
  // reference that was held before.
  if (this != &other) Reset(other.Release());
  return *this;
}
PyObject* TPyRef::Release() noexcept {
  // The holder forgets the object without lowering its count, so the caller now has to release it.
  PyObject* object = object_;
  object_ = nullptr;
  return object;
}
// Takes over the caller's reference to `owned`; a borrowed pointer needs PyNewRef first. The new
// pointer is stored before the old one is released, because that release may run a destructor that
// reaches this holder again.
void TPyRef::Reset(PyObject* owned) noexcept {
  PyObject* old = object_;
  object_ = owned;
  Py_XDECREF(old);
}

// ---------------------------------------------------------------------------
// Texts.
std::unique_ptr<char[]> StrNewCopy(const char* text) {
  if (text == nullptr) return nullptr;
  // One more byte than strlen counts, so the memcpy brings the terminating zero along.
  size_t size = std::strlen(text) + 1;
  std::unique_ptr<char[]> copy(new char[size]);
  std::memcpy(copy.get(), text, size);
  return copy;
}

// Returns a new reference, or null without a Python error set when the object has no text. A bytes
// object is returned as it is, without a test that it holds UTF-8.
PyObject* PythonToUTF8Bytes(PyObject* object) {
  if (object == nullptr) return nullptr;
  if (PyUnicode_Check(object)) {
    PyObject* bytes = PyUnicode_AsUTF8String(object);
    if (bytes == nullptr) PyErr_Clear();  // e.g. a lone surrogate: no text
    return bytes;
  }
  if (PyBytes_Check(object)) return PyNewRef(object);
  return nullptr;
}

// An object that is neither str nor bytes gives an empty string, the same as an empty text, so a
// caller that must tell them apart has to check the kind first.
std::string PythonToText(PyObject* object) {
  TPyRef bytes(PythonToUTF8Bytes(object));
  if (!bytes) return std::string();
  // The length comes from the object and not from strlen, so zero bytes inside the text are kept.
  return std::string(PyBytes_AS_STRING(bytes.Get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.Get())));
}

// Consumes the reference to `bytes`, also when decoding fails. Malformed sequences become the
// replacement character instead of raising an error.
PyObject* BytesToPythonString(PyObject* bytes) {
  if (bytes == nullptr) return nullptr;
  PyObject* text = PyUnicode_FromEncodedObject(bytes, "utf8", "replace");
  Py_DECREF(bytes);
  return text;
}

PyObject* TextToPythonString(const std::string& text) {
  // The length is passed along, so embedded zero bytes survive; SetAttrString goes through c_str
  // and stops at the first one.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

void SetAttrString(PyObject* object, const char* name, const std::string& text) noexcept {
  if (object == nullptr || name == nullptr) return;
  // The "s" format decodes strictly, unlike the "replace" mode used above. Text that is not valid
  // UTF-8 yields null here, and the attribute is left as it was.
  PyObject* value = Py_BuildValue("s", text.c_str());
  if (value == nullptr) {
    PyErr_Clear();
    return;
  }
  // A failure is dropped, so callers cannot learn whether the attribute was set.
  // PyObject_SetAttrString takes its own reference, which is why the local one is released
  // afterwards in both cases.
  if (PyObject_SetAttrString(object, name, value) < 0) PyErr_Clear();
  Py_DECREF(value);
}

// Null, None and objects of another type count as nothing. A call such as f("id", target=int)
// gives 1 + 1 = 2.
Py_ssize_t CountArguments(PyObject* args, PyObject* kwds) noexcept {
  Py_ssize_t count = 0;
  if (args != nullptr && args != Py_None && PyTuple_Check(args)) count += PyTuple_GET_SIZE(args);
  if (kwds != nullptr && kwds != Py_None && PyDict_Check(kwds)) count += PyDict_Size(kwds);
  return count;
}

// ---------------------------------------------------------------------------
// Classification.
TPythonType GetPythonValueKind(PyObject* value) {
  if (value == nullptr) return ptUnknown;
  if (value == Py_None) return ptNone;
  const TPythonModuleLinks& state = PythonModuleLinks();
  // These three are matched by identity, before the type is looked at. A different NaN float, such
  // as one from float("nan"), does not match and is classified by its type as ptFloat.
  if (state.NaN != nullptr && value == state.NaN) return ptNaN;
  if (state.Infinity != nullptr && value == state.Infinity) return ptInfinity;
  if (state.NegInfinity != nullptr && value == state.NegInfinity) return ptNegInfinity;
  TPythonType kind = GetPythonTypeKind(Py_TYPE(value));
  // Asked last, and only of values whose type gave no kind. The lookup can run Python code through
  // __getattr__, so a caller must hold its own reference to the value.
  if (kind == ptUnknown && PyObject_HasAttrString(value, "__call__") == 1) kind = ptCallable;
  return kind;
}

// The first match wins, so the order of the tests is part of the result. Every test but the last
// few accepts subclasses, which means that a user class derived from str is ptUnicode.
TPythonType GetPythonTypeKind(PyTypeObject* type) {
  if (type == nullptr) return ptUnknown;
  const TPythonModuleLinks& state = PythonModuleLinks();
  // bool before int and datetime before date: each first subclasses the second.
  if (IsSubtypeOf(type, &PyType_Type)) return ptType;
  if (IsSubtypeOf(type, &PyBool_Type)) return ptBool;
  if (IsSubtypeOf(type, &PyLong_Type)) return ptLong;
  if (IsSubtypeOf(type, &PyUnicode_Type)) return ptUnicode;
  if (IsSubtypeOf(type, &PyFloat_Type)) return ptFloat;
  if (IsSubtypeOf(type, &PyTuple_Type)) return ptTuple;
  if (IsSubtypeOf(type, &PyList_Type)) return ptList;
  if (IsSubtypeOf(type, &PyDict_Type)) return ptDict;
  // bytearray and memoryview are bytes to a parameter: they bind as such.
  if (IsSubtypeOf(type, &PyBytes_Type) || IsSubtypeOf(type, &PyByteArray_Type) ||
      IsSubtypeOf(type, &PyMemoryView_Type))
    return ptBytes;
  // From here on most tests use types linked at run time. One that is still null is passed over,
  // and its values fall through to a later test or to ptUnknown.
  if (IsSubtypeOf(type, state.BinaryType)) return ptBinary;
  if (IsSubtypeOf(type, state.ArrayType)) return ptArray;
  if (IsSubtypeOf(type, state.DateTimeType)) return ptDateTime;
  if (IsSubtypeOf(type, state.DateType)) return ptDate;
  if (IsSubtypeOf(type, state.TimeType)) return ptTime;
  if (IsDecimalType(type, state.DecimalType)) return ptDecimal;
  if (IsSubtypeOf(type, state.DbTypeType)) return ptDbType;
  if (IsSubtypeOf(type, state.DescriptionType)) return ptDescription;
  if (IsSubtypeOf(type, state.SpecificType)) return ptSpecific;
  // Reached only if the type of the linked object matched nothing above. If that object is a plain
  // float, its type has already been answered as ptFloat.
  if (state.NaN != nullptr && type == Py_TYPE(state.NaN)) return ptNaN;
  if (state.Infinity != nullptr && type == Py_TYPE(state.Infinity)) return ptInfinity;
  if (state.NegInfinity != nullptr && type == Py_TYPE(state.NegInfinity)) return ptNegInfinity;
  // The same condition as PyIter_Check, applied to a type: the slot can hold the interpreter's
  // "not implemented" function, which is no iterator. Generators pass; a set or a range is
  // iterable but has no such slot, so it stays ptUnknown.
  if (type->tp_iternext != nullptr && type->tp_iternext != &_PyObject_NextNotImplemented) return ptIterator;
  return ptUnknown;
}

// ---------------------------------------------------------------------------
// Type classes.
TPythonCustomType::TPythonCustomType() : methods_(1, PyMethodDef{}) {}

TPythonCustomType::~TPythonCustomType() = default;

// Empties both tables, including the zero terminator that AddMethod writes into, so it belongs at
// the end of the object's life. No method may be added afterwards.
void TPythonCustomType::RetainTables() {
  Retain(methods_);
  Retain(texts_);
}

const char* TPythonCustomType::KeepText(const char* text) {
  if (text == nullptr) return nullptr;
  // Each text is a heap block of its own, so pointers handed out earlier stay valid when the
  // vector grows.
  texts_.push_back(StrNewCopy(text));
  return texts_.back().get();
}

// The push_back below can move the whole table. Methods therefore have to be added before
// FillTypeRecord stores its address in the type record.
void TPythonCustomType::AddMethod(const char* name, PyCFunction function, int flags, const char* doc) {
  // The zero terminator becomes the new entry; a fresh terminator follows.
  PyMethodDef& entry = methods_.back();
  // `name` must not be null: an entry without a name is what ends the table for the interpreter,
  // and the methods after it would not be found.
  entry.ml_name = KeepText(name);
  entry.ml_meth = function;
  entry.ml_flags = flags;
  entry.ml_doc = KeepText(doc);
  methods_.push_back(PyMethodDef{});
}

// `flags` must include METH_KEYWORDS along with METH_VARARGS. Without it the interpreter would
// call the function with two arguments and leave the third undefined.
void TPythonCustomType::AddMethod(const char* name, PyCFunctionWithKeywords function, int flags,
                                  const char* doc) {
  // The interpreter calls it with the keyword signature because of the flags.
  AddMethod(name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function)), flags, doc);
}

TPythonObjectType::TPythonObjectType(TPythonModuleType* owner)
    : owner_(owner), type_(new PyTypeObject()), members_(1, PyMemberDef{}), getsets_(1, PyGetSetDef{}) {
  // The record is owned by this class, never by the interpreter: the count
  // starts at 1 (our reference) so no release can ever reach tp_dealloc of
  // the type itself.
  reinterpret_cast<PyObject*>(type_.get())->ob_refcnt = 1;
}

TPythonObjectType::~TPythonObjectType() {
  // A record that was never readied is known to nobody else and is freed together with this
  // object. For a readied one, the record and every table it points to move to the retained
  // storage.
  if (!IsReadied(type_.get())) return;
  Retain(members_);
  Retain(getsets_);
  Retain(type_);
  RetainTables();
}

// `offset` is counted in bytes from the start of the instance. As with methods, members must be
// complete before FillTypeRecord runs, since growing the table can move it.
void TPythonObjectType::AddMember(const char* name, int typeCode, Py_ssize_t offset, int flags, const char* doc) {
  PyMemberDef& entry = members_.back();
  // PyMemberDef's texts are `char*` in 3.8 and `const char*` later.
  entry.name = const_cast<char*>(KeepText(name));
  entry.type = typeCode;
  entry.offset = offset;
  entry.flags = flags;
  entry.doc = const_cast<char*>(KeepText(doc));
  members_.push_back(PyMemberDef{});
}

void TPythonObjectType::AddGetSet(const char* name, getter get, setter set, const char* doc, void* closure) {
  PyGetSetDef& entry = getsets_.back();
  entry.name = const_cast<char*>(KeepText(name));
  // A null `set` makes the attribute read-only. `closure` is handed unchanged to both functions
  // and is not copied, so what it points to must live as long as the type.
  entry.get = get;
  entry.set = set;
  entry.doc = const_cast<char*>(KeepText(doc));
  entry.closure = closure;
  getsets_.push_back(PyGetSetDef{});
}

// Run this after the last AddMethod, AddMember or AddGetSet and before InitType, because the table
// addresses are taken here once.
void TPythonObjectType::FillTypeRecord(const char* name, Py_ssize_t basicSize, const char* doc) {
  PyTypeObject* type = type_.get();
  type->tp_name = KeepText(name);
  type->tp_basicsize = basicSize;
  // Assigned, not added: flags set earlier are lost, so further ones must be set after this call.
  // Py_TPFLAGS_BASETYPE lets Python classes derive from the type.
  type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  type->tp_doc = KeepText(doc);
  type->tp_methods = Methods();
  type->tp_members = Members();
  type->tp_getset = GetSets();
}

std::unique_ptr<TPythonObject> TPythonObjectType::CreateObject() { return std::make_unique<TPythonObject>(); }

// On failure the Python error from PyType_Ready stays set for the caller. Success sets the ready
// flag, by which the destructors decide whether the record must be kept.
bool TPythonObjectType::InitType(PyObject* /*argument*/) { return PyType_Ready(type_.get()) >= 0; }

TPythonObject* TPythonObjectType::CreateInstance() {
  // The pointer to the native object must lie wholly behind the object header and inside the
  // instance. With a 16-byte header and a basic size of 24, offset 16 fits, since 16 + 8 = 24; 0
  // would overwrite the reference count and 20 would run past the end.
  if (nativeOffset_ < static_cast<Py_ssize_t>(sizeof(PyObject)) ||
      nativeOffset_ + static_cast<Py_ssize_t>(sizeof(TPythonObject*)) > type_->tp_basicsize)
    throw EAssertionFailed("the instances of this type have no native object word");
  // Created before the Python instance, so a constructor that throws leaves nothing to undo. If
  // the allocation below fails, the unique pointer frees the native object.
  std::unique_ptr<TPythonObject> native = CreateObject();
  // Zero-filled memory: the native word is null until SetNativeObject runs, and FreeNativeObject
  // would find nothing to delete. The instance starts with one reference, which passes to the
  // caller along with the result.
  PyObject* instance = PyType_GenericAlloc(type_.get(), 0);
  if (instance == nullptr) return nullptr;
  native->SetPythonInstance(instance);
  TPythonObject* result = native.release();
  SetNativeObject(instance, nativeOffset_, result);  // the instance owns it from here
  return result;
}

TPythonObject* TPythonObjectType::NativeObject(PyObject* instance, Py_ssize_t offset) noexcept {
  if (instance == nullptr || offset < 0) return nullptr;
  TPythonObject* native;
  // The word is addressed by a byte offset into the instance; memcpy reads it without claiming
  // that a C++ pointer object of that type lives there.
  std::memcpy(&native, reinterpret_cast<char*>(instance) + offset, sizeof native);
  return native;
}

// Overwrites the word without deleting what it held. To get rid of an earlier object, call
// FreeNativeObject.
void TPythonObjectType::SetNativeObject(PyObject* instance, Py_ssize_t offset, TPythonObject* native) noexcept {
  if (instance == nullptr || offset < 0) return;
  std::memcpy(reinterpret_cast<char*>(instance) + offset, &native, sizeof native);
}

// Can be called twice: the second call finds a null word and returns.
void TPythonObjectType::FreeNativeObject(PyObject* instance, Py_ssize_t offset) noexcept {
  TPythonObject* native = NativeObject(instance, offset);
  if (native == nullptr) return;
  SetNativeObject(instance, offset, nullptr);  // first, so nothing reaches a half-freed object
  delete native;
}

TPythonSequenceType::TPythonSequenceType(TPythonModuleType* owner) : TPythonObjectType(owner) {
  // The record points into this object, so the table's address has a shorter life than a readied
  // record; the destructor deals with that.
  TypeRecord()->tp_as_sequence = &sequence_;
}

TPythonSequenceType::~TPythonSequenceType() {
  PyTypeObject* type = TypeRecord();
  // This runs before the base destructor, while the record is still owned here. Nothing is done if
  // the slot was redirected to another table.
  if (!IsReadied(type) || type->tp_as_sequence != &sequence_) return;
  auto kept = std::make_shared<PySequenceMethods>(sequence_);
  // The record is pointed to the copy before the member `sequence_` goes away with this object, so
  // at no moment does it refer to freed memory.
  type->tp_as_sequence = kept.get();
  RetainedStorage().push_back(std::move(kept));
}

TPythonMappingType::TPythonMappingType(TPythonModuleType* owner) : TPythonSequenceType(owner) {
  // Comes on top of the sequence table set by the base constructor, so such a type carries both.
  TypeRecord()->tp_as_mapping = &mapping_;
}

TPythonMappingType::~TPythonMappingType() {
  PyTypeObject* type = TypeRecord();
  // The mapping table gets the same treatment as the sequence table; the base destructors then
  // handle the latter and the record itself, in that order.
  if (!IsReadied(type) || type->tp_as_mapping != &mapping_) return;
  auto kept = std::make_shared<PyMappingMethods>(mapping_);
  type->tp_as_mapping = kept.get();
  RetainedStorage().push_back(std::move(kept));
}

// ---------------------------------------------------------------------------
// Native object bases.
TPythonInformativeObject::TPythonInformativeObject()
    : errorHandler_(std::make_unique<TPythonErrorHandler>(this)) {}

TPythonInformativeObject::~TPythonInformativeObject() = default;

// A derived class has to replace these. The calls made by addtypecast go through GuardedCall, so
// there the exception surfaces as an OperationalError.
void TPythonDbObject::AddTypeCast(int32_t, uint16_t, int32_t) {
  throw Exception("The AddTypeCast procedure must be overriden");
}
void TPythonDbObject::AddTypeCast(const std::string&, uint16_t, int32_t) {
  throw Exception("The AddTypeCast procedure must be overriden");
}
void TPythonDbObject::ClearTypeCast() { throw Exception("The ClearTypeCast procedure must be overriden"); }

// ---------------------------------------------------------------------------
// TPythonSequence.
TPythonSequence::TPythonSequence(PyObject* object) : object_(object) {
  // `object` is borrowed from the caller, and this adds the reference that the holder will
  // release. If FromPython throws, the members already built are destroyed and the reference goes
  // with them.
  Py_XINCREF(object);
  FromPython();
}

TPythonSequence::TPythonSequence(TPythonType kind, PyObject* owned, Py_ssize_t count)
    : kind_(kind), object_(owned), count_(count) {}

TPythonSequence::~TPythonSequence() = default;

std::unique_ptr<TPythonSequence> TPythonSequence::CreateNew(TPythonType kind, Py_ssize_t count) {
  // A count of zero or less still makes a tuple or list with one None in it.
  if (count < 1) count = 1;
  PyObject* object = nullptr;
  switch (kind) {
    case ptTuple:
      // New slots are null and would crash code that reads them, so each gets None with a
      // reference of its own. PyTuple_SET_ITEM steals that reference.
      object = PyTuple_New(count);
      if (object != nullptr)
        for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(object, i, PyNewRef(Py_None));
      break;
    case ptList:
      object = PyList_New(count);
      if (object != nullptr)
        for (Py_ssize_t i = 0; i < count; ++i) PyList_SET_ITEM(object, i, PyNewRef(Py_None));
      break;
    case ptDict:
      // A dict cannot be sized ahead; `count` is only recorded. No snapshot of values exists for
      // it, so GetItem returns null until FromPython has run.
      object = PyDict_New();
      break;
    default:
      throw Exception("unsupported seqence type");
  }
  if (object == nullptr) throw EPythonError("cannot create a container");
  return std::unique_ptr<TPythonSequence>(new TPythonSequence(kind, object, count));
}

// Derives everything else from object_, so it starts by dropping the snapshots and the position of
// an earlier run.
void TPythonSequence::FromPython() {
  PyObject* object = object_.Get();
  kind_ = GetPythonValueKind(object);
  dictKeys_.Reset();
  dictValues_.Reset();
  position_ = 0;
  switch (kind_) {
    case ptUnknown:
      count_ = 0;
      break;
    case ptTuple:
      count_ = PyTuple_Size(object);
      break;
    case ptDict:
      // Snapshots in dict order, so item i is the i-th value in O(1).
      dictKeys_.Reset(PyDict_Keys(object));
      dictValues_.Reset(PyDict_Values(object));
      if (!dictKeys_ || !dictValues_) throw EPythonError("cannot read the dict");
      count_ = PyList_GET_SIZE(dictValues_.Get());
      break;
    case ptArray: {
      PyObject* list = PyObject_CallMethod(object, "tolist", nullptr);
      if (list == nullptr) throw EPythonError("array.tolist failed");
      // The list replaces the array as the held object, while kind_ stays ptArray; HeldAsList
      // covers this pair. `object` may be released here and is not used again.
      object_.Reset(list);
      // A subclass can override tolist and return anything, and the unchecked macros below need a
      // real list.
      if (!IsListObject(list)) {
        PyErr_SetString(PyExc_TypeError, "array.tolist did not return a list");
        throw EPythonError("array.tolist did not return a list");
      }
      count_ = PyList_GET_SIZE(list);
      break;
    }
    case ptList:
      count_ = PyList_GET_SIZE(object);
      break;
    case ptIterator: {
      TPyRef list(PyList_New(0));
      if (!list) throw EPythonError("cannot create a list");
      // PyIter_Next gives a new reference and PyList_Append takes one of its own, so ours is
      // dropped before the result is looked at. The iterator is used up here, and the collected
      // list takes its place, so items can be read repeatedly.
      while (PyObject* item = PyIter_Next(object)) {
        int failed = PyList_Append(list.Get(), item);
        Py_DECREF(item);
        if (failed < 0) throw EPythonError("cannot collect the iterator");
      }
      // An iterator that raised ends with an error, not with a short list.
      if (PyErr_Occurred()) throw EPythonError("the iterator raised");
      count_ = PyList_GET_SIZE(list.Get());
      object_ = std::move(list);
      break;
    }
    default:
      // None and any other single value count as one item, which matches what GetItem returns for
      // them.
      count_ = 1;
      break;
  }
}

bool TPythonSequence::HeldAsList() const noexcept {
  // The object is tested as well as the kind, because kind_ becomes ptArray or ptIterator before
  // the conversion to a list has succeeded.
  return (kind_ == ptList || kind_ == ptArray || kind_ == ptIterator) && IsListObject(object_.Get());
}

// The result is borrowed and stays valid only while the container keeps the item. An index out of
// range gives null without a Python error. Sizes are read again instead of trusting count_, since
// a list can change after it was counted.
PyObject* TPythonSequence::GetItem(Py_ssize_t index) const {
  PyObject* object = object_.Get();
  switch (kind_) {
    case ptNone:
      return Py_None;
    case ptTuple:
      if (index < 0 || index >= PyTuple_GET_SIZE(object)) return nullptr;
      return PyTuple_GET_ITEM(object, index);
    case ptDict:
      if (!dictValues_ || index < 0 || index >= PyList_GET_SIZE(dictValues_.Get())) return nullptr;
      return PyList_GET_ITEM(dictValues_.Get(), index);
    case ptList:
    case ptArray:
    case ptIterator:
      if (!HeldAsList() || index < 0 || index >= PyList_GET_SIZE(object)) return nullptr;
      return PyList_GET_ITEM(object, index);
    default:
      return object;  // a single value is a one-item sequence
  }
}

PyObject* TPythonSequence::GetNamedItem(Py_ssize_t index, std::string& name) const {
  name.clear();
  // Only dicts have names. A key that is neither str nor bytes, such as 5, gives an empty name
  // while its value is still returned.
  if (kind_ == ptDict && dictKeys_ && index >= 0 && index < PyList_GET_SIZE(dictKeys_.Get()))
    name = PythonToText(PyList_GET_ITEM(dictKeys_.Get(), index));
  return GetItem(index);
}

void TPythonSequence::RaiseAddFailed() const {
  // The C++ exception replaces the Python error; leaving both would let a stale error show up in a
  // later call.
  PyErr_Clear();
  throw Exception(Format("cannot add an item to the %s", PythonTypeName(kind_)));
}

// Takes over the reference to `value` on every path. With a tuple made for 2 items, two calls fill
// slots 0 and 1 and the third throws, as a tuple does not grow.
void TPythonSequence::Append(PyObject* value) {
  PyObject* object = object_.Get();
  if (kind_ == ptTuple) {
    if (PyTuple_SetItem(object, position_, value) < 0) RaiseAddFailed();  // consumed either way
  } else if (HeldAsList()) {
    // Unlike PyTuple_SetItem, this takes its own reference, so ours is released, and before the
    // test so that a failure does not leak it.
    int failed = PyList_Append(object, value);
    Py_XDECREF(value);
    if (failed < 0) RaiseAddFailed();
  } else {
    Py_XDECREF(value);  // nothing to store into; the reference is still ours to drop
    return;
  }
  ++position_;
}

// Consumes `value` like Append. PyTuple_SetItem and PyList_SetItem steal the reference even when
// they fail, so it must not be released again here. An index outside the container throws.
void TPythonSequence::SetItem(Py_ssize_t index, PyObject* value) {
  PyObject* object = object_.Get();
  if (kind_ == ptTuple) {
    if (PyTuple_SetItem(object, index, value) < 0) RaiseAddFailed();
  } else if (HeldAsList()) {
    if (PyList_SetItem(object, index, value) < 0) RaiseAddFailed();
  } else {
    Py_XDECREF(value);
    return;
  }
  // Also moves the position that Append uses for tuples: after SetItem(0, x), the next Append goes
  // to slot 1.
  ++position_;
}

void TPythonSequence::SetNamedItem(const std::string& name, PyObject* value) {
  if (kind_ != ptDict) {
    Py_XDECREF(value);
    return;
  }
  // An existing key gets the new value. PyDict_SetItemString takes its own reference, so ours is
  // dropped next. A null value counts as a failure. The snapshots from FromPython do not change,
  // so GetItem keeps showing the earlier values.
  int failed = value == nullptr ? -1 : PyDict_SetItemString(object_.Get(), name.c_str(), value);
  Py_XDECREF(value);
  if (failed < 0) RaiseAddFailed();
}

// ---------------------------------------------------------------------------
// addtypecast.
namespace {

// The target of a rule: an int is a string of that size; a type object is
// the module's data type of that kind with size -1. False when unusable.
bool ParseTypeCastTarget(PyObject* target, uint16_t& dataType, int32_t& size) {
  dataType = 0;
  size = 0;
  TPythonType kind = GetPythonValueKind(target);
  // Only true ints come here: True and False are ptBool and therefore not usable as a size.
  if (kind == ptLong) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(target, &overflow);
    // -1 is a legal value as well as the error mark, so the error state has to decide.
    if (value == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    // The size must fit 32 bits: 2147483647 is accepted, 2147483648 is refused instead of wrapping
    // to a negative number.
    if (overflow != 0 || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max())
      return false;
    dataType = 1;  // dtString
    size = static_cast<int32_t>(value);
    return true;
  }
  if (kind == ptType) {
    auto byKind = PythonModuleLinks().DataTypeByKind;
    if (byKind == nullptr) return false;
    uint16_t subType = 0;
    // The target is itself a type, so it is classified as one: `str` gives ptUnicode here, whereas
    // the value test above could only say ptType.
    const TPythonType targetKind = GetPythonTypeKind(reinterpret_cast<PyTypeObject*>(target));
    dataType = byKind(targetKind, 0, subType);
    // A time of day held as a time stamp is the stamp type's time form: a
    // cast of a date-time column to datetime.time must change its values.
    if (targetKind == ptTime && dataType == dtSQLTimeStamp) dataType = dtTimeStampTime;
    size = -1;
    // A data type of 0 means that the kind has no counterpart, and the target is refused.
    return dataType != 0;
  }
  return false;
}

// An int object as a database type code; false when it is no int or out of range.
bool CodeOf(PyObject* object, int64_t& code) {
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  // Values beyond 64 bits, such as 2**70, stop here; the narrower range of real codes is left to
  // IsValidDBType.
  if (overflow != 0) return false;
  code = value;
  return true;
}

// self.AddTypeCast(code, ...) after the code check; internal failures are
// operational errors.
bool AddCodeRule(TPythonDbObject* self, int64_t code, bool codeRead, uint16_t dataType, int32_t size) {
  TPythonErrorHandler& handler = self->ErrorHandler();
  // An unreadable code and an unknown one give the same error. A false result from this function
  // comes with a Python error set, so callers only pass the failure on.
  if (!codeRead || !IsValidDBType(code)) {
    handler.RaiseByName("ProgrammingError", "invalid database type");
    return false;
  }
  return GuardedCall(handler, "OperationalError", false, [&] {
    self->AddTypeCast(static_cast<int32_t>(code), dataType, size);
    return true;
  });
}

}  // namespace

bool IsValidDBType(int64_t code) {
  // The range is tested before the narrowing cast: 65537 would otherwise wrap to 1 and could pass
  // as another type's code.
  if (code < 0 || code > std::numeric_limits<uint16_t>::max()) return false;
  return DBTypeInfos().FindTypeInfo(static_cast<uint16_t>(code)) != nullptr;
}

void AddTypeCastRule(TCRMapRules& rules, const std::string& columnName, uint16_t typeCode, uint16_t dataType,
                     int32_t size) {
  // A TIME value is held as a time stamp on the zero day (1899-12-30): its
  // text is the time of day alone, then its fraction, as a DATE's text is
  // the date alone.
  const bool timeText = typeCode == msTime && (dataType == dtString || dataType == dtExtString ||
                                               dataType == dtWideString || dataType == dtExtWideString ||
                                               dataType == dtMemo || dataType == dtWideMemo);
  // With the settings installed at load, a TIME of five past two in the afternoon gets the format
  // hh:mm:ss and reads 14:05:00. Other pairs of types get an empty format.
  const std::string format = timeText ? DefaultFormatSettings().LongTimeFormat : std::string();
  TCRMapRule* rule = rules.AddRule(columnName, typeCode, -1, -1, -1, -1, dataType, size, -1, false, format);
  if (rule != nullptr) rule->AcceptTruncations = true;
}

// The kind of `item` decides what the rule matches: an int is a type code, a str is a column name,
// a description stands for its type_code.
bool AddTypeCastItem(TPythonDbObject* self, PyObject* item, uint16_t dataType, int32_t size) {
  TPythonErrorHandler& handler = self->ErrorHandler();
  switch (GetPythonValueKind(item)) {
    case ptLong: {
      int64_t code = 0;
      bool read = CodeOf(item, code);
      return AddCodeRule(self, code, read, dataType, size);
    }
    case ptUnicode: {
      std::string name = PythonToText(item);
      return GuardedCall(handler, "OperationalError", false, [&] {
        self->AddTypeCast(name, dataType, size);
        return true;
      });
    }
    case ptDescription: {
      // This may run Python code. A failed read is cleared and leaves `read` false, so the user
      // sees "invalid database type" and not the attribute error.
      TPyRef typeCode(PyObject_GetAttrString(item, "type_code"));
      int64_t code = 0;
      bool read = false;
      if (!typeCode)
        PyErr_Clear();
      else
        read = PyLong_Check(typeCode.Get()) && CodeOf(typeCode.Get(), code);
      return AddCodeRule(self, code, read, dataType, size);
    }
    default:
      handler.RaiseByName("ProgrammingError", "incorrect argument type");
      return false;
  }
}

PyObject* ParseTypeCastArgs(TPythonDbObject* self, PyObject* args, PyObject* kwds) {
  TPythonErrorHandler& handler = self->ErrorHandler();
  // Counted before parsing, so a wrong number of arguments is a ProgrammingError and not the
  // TypeError that the parser would raise.
  Py_ssize_t count = CountArguments(args, kwds);
  if (count < 1 || count > 2) {
    handler.RaiseByName("ProgrammingError", "incorrect number of arguments");
    return nullptr;
  }
  TPyRef emptyArgs;
  // The parser insists on a tuple, so a call made with keywords alone gets an empty one. emptyArgs
  // is declared outside the block to keep it alive until the end.
  if (args == nullptr || !PyTuple_Check(args)) {
    emptyArgs.Reset(PyTuple_New(0));
    if (!emptyArgs) return nullptr;
    args = emptyArgs.Get();
  }
  static const char* keywords[] = {"what", "target", nullptr};
  PyObject* what = nullptr;
  PyObject* target = nullptr;
  // Both results are borrowed from `args` or `kwds`. `target` is optional in the format because a
  // dict brings its own targets; the check below demands it for every other kind.
  if (!PyArg_ParseTupleAndKeywords(args, (kwds == Py_None ? nullptr : kwds), "O|O:addtypecast",
                                   const_cast<char**>(keywords), &what, &target))
    return nullptr;

  TPythonType kind = GetPythonValueKind(what);
  uint16_t dataType = 0;
  int32_t size = 0;
  bool targetOk = target != nullptr && ParseTypeCastTarget(target, dataType, size);
  // A dict is exempt: {"price": float, "note": 50} holds a target for each key, so dataType and
  // size from the second argument are not used for it.
  if (!targetOk && kind != ptDict) {
    handler.RaiseByName("ProgrammingError", "invalid python type");
    return nullptr;
  }

  switch (kind) {
    case ptLong:
    case ptUnicode:
      if (!AddTypeCastItem(self, what, dataType, size)) return nullptr;
      break;
    case ptTuple:
    // The kind guarantees a real tuple or list, which the unchecked PySequence_Fast macros need.
    // Items are applied one by one: with ["a", 3.5], the rule for "a" has already been added when
    // 3.5 is refused.
    case ptList: {
      // Size read each time and the item held: reading a description's
      // code may run Python code.
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(what); ++i) {
        TPyRef item(PyNewRef(PySequence_Fast_GET_ITEM(what, i)));
        if (!AddTypeCastItem(self, item.Get(), dataType, size)) return nullptr;
      }
      break;
    }
    case ptDict: {
      // A snapshot of the pairs: reading a key may run Python code.
      TPyRef items(PyDict_Items(what));
      if (!items) return nullptr;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.Get()); ++i) {
        // PyDict_Items builds a fresh list of two-element tuples, so positions 0 and 1 can be read
        // unchecked, and the list keeps each borrowed pair alive.
        PyObject* pair = PyList_GET_ITEM(items.Get(), i);
        uint16_t itemType = 0;
        int32_t itemSize = 0;
        if (!ParseTypeCastTarget(PyTuple_GET_ITEM(pair, 1), itemType, itemSize)) {
          handler.RaiseByName("ProgrammingError", "invalid python type");
          return nullptr;
        }
        if (!AddTypeCastItem(self, PyTuple_GET_ITEM(pair, 0), itemType, itemSize)) return nullptr;
      }
      break;
    }
    case ptDbType: {
      TPyRef codes(PyObject_GetAttrString(what, "values"));
      if (!codes) return nullptr;
      if (codes.Get() == Py_None) break;  // a dbtype object made without codes
      if (!PyDict_Check(codes.Get())) {
        handler.RaiseByName("ProgrammingError", "incorrect argument type");
        return nullptr;
      }
      // The codes are the keys of this dict; its values are not read. All of them get the same
      // target, and the copied key list stays fixed while rules are added.
      TPyRef keys(PyDict_Keys(codes.Get()));
      if (!keys) return nullptr;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.Get()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.Get(), i);
        int64_t code = 0;
        // The type is tested first because the conversion would otherwise try the __index__ method
        // of a foreign object.
        bool read = PyLong_Check(key) && CodeOf(key, code);
        if (!AddCodeRule(self, code, read, dataType, size)) return nullptr;
      }
      break;
    }
    default:
      handler.RaiseByName("ProgrammingError", "incorrect argument type");
      return nullptr;
  }
  // Success is a new reference to None; each earlier null return leaves a Python error set.
  return PyNewRef(Py_None);
}

}  // namespace tavrin
