// The Python object and type framework: type classes that own one CPython
// type record and its method/member/get-set tables, the native object bases
// behind Python instances, the reference-count and text helpers, the
// classification of Python values into TPythonType kinds, the container
// wrapper TPythonSequence and the argument parsing of `addtypecast`.
//
// Invariants: every table ends with one all-zero entry; every name and doc
// text put into a table or the type record is a private copy that lives as
// long as the type class; the tables never change once InitType ran. All of
// this runs with the interpreter lock held. Only C API that Python 3.8 also
// has is used.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/rtl_exception.h"

namespace tavrin {

class TCRMapRules;
class TPythonErrorHandler;
class TPythonModuleType;
class TPythonObject;

// Raised by native code that found the interpreter's error indicator set
// (a C-API call failed); the boundary leaves that Python error as it is.
TAVRIN_DECLARE_EXCEPTION(EPythonError, Exception)

// ---------------------------------------------------------------------------
// Kinds of Python values; also the index into the kind-name table.
enum TPythonType : int {
  ptUnknown = 0,
  ptNone,
  ptType,
  ptLong,
  ptFloat,
  ptUnicode,
  ptBytes,
  ptBinary,
  ptDate,
  ptTime,
  ptDateTime,
  ptBool,
  ptTuple,
  ptList,
  ptDict,
  ptArray,
  ptDbType,
  ptDescription,
  ptCallable,
  ptIterator,
  ptSpecific,
  ptNaN,
  ptInfinity,
  ptNegInfinity,
  ptObject,
  // decimal.Decimal: exact numerics (DECIMAL, NUMERIC, MONEY) both ways.
  ptDecimal,
};
// The kinds of the framework's tables (ptUnknown .. ptObject); ptDecimal
// lies beyond them and has its own name ("decimal.Decimal").
inline constexpr int PythonTypeCount = ptObject + 1;

// Text of a kind as it appears in messages ("int", "datetime.date", ...);
// "Unknown" for a value outside the table.
const char* PythonTypeName(TPythonType kind) noexcept;

enum TPythonListOperation { olAdd, olRemove };

// ---------------------------------------------------------------------------
// Types and objects the classification compares against. They belong to the
// module (its type classes, the special-number objects, the datetime and
// array holders); the module fills this record when it builds them and
// clears the entries it frees. No entry holds a reference; null means the
// module has no such type or object.
struct TPythonModuleLinks {
  PyObject* NaN = nullptr;
  PyObject* Infinity = nullptr;
  PyObject* NegInfinity = nullptr;
  PyTypeObject* BinaryType = nullptr;
  PyTypeObject* DbTypeType = nullptr;
  PyTypeObject* DescriptionType = nullptr;
  PyTypeObject* SpecificType = nullptr;
  PyTypeObject* ArrayType = nullptr;     // array.array
  PyTypeObject* DateType = nullptr;      // datetime.date
  PyTypeObject* DateTimeType = nullptr;  // datetime.datetime
  PyTypeObject* TimeType = nullptr;      // datetime.time
  PyTypeObject* DecimalType = nullptr;   // decimal.Decimal
  // The current module object's GetDataTypeByKind (used by addtypecast for
  // a type-object target); null gives data type 0.
  uint16_t (*DataTypeByKind)(TPythonType kind, int32_t size, uint16_t& subType) = nullptr;
};
TPythonModuleLinks& PythonModuleLinks() noexcept;

// ---------------------------------------------------------------------------
// Singleton, type and exception accessors of the interpreter (borrowed).
PyObject* PyNoneObject() noexcept;
PyObject* PyTrueObject() noexcept;
PyObject* PyFalseObject() noexcept;
PyObject* PyNotImplementedObject() noexcept;

PyTypeObject* PyTypeTypeObject() noexcept;
PyTypeObject* PyLongTypeObject() noexcept;
PyTypeObject* PyFloatTypeObject() noexcept;
PyTypeObject* PyBoolTypeObject() noexcept;
PyTypeObject* PyBytesTypeObject() noexcept;
PyTypeObject* PyUnicodeTypeObject() noexcept;
PyTypeObject* PyDictTypeObject() noexcept;
PyTypeObject* PyTupleTypeObject() noexcept;
PyTypeObject* PyListTypeObject() noexcept;
bool IsDictObject(PyObject* object) noexcept;   // dict or a subtype
bool IsTupleObject(PyObject* object) noexcept;  // tuple or a subtype
bool IsListObject(PyObject* object) noexcept;   // list or a subtype

PyObject* PyExcException() noexcept;
PyObject* PyExcImportError() noexcept;
PyObject* PyExcIndexError() noexcept;
PyObject* PyExcValueError() noexcept;
PyObject* PyExcStopIteration() noexcept;
PyObject* PyExcBufferError() noexcept;
PyObject* PyExcAttributeError() noexcept;

// ---------------------------------------------------------------------------
// Reference counts.
PyObject* PyNewRef(PyObject* object) noexcept;  // one more reference, returns it
void PyIncRef(PyObject* object) noexcept;
void PyXIncRef(PyObject* object) noexcept;      // accepts null
void PyDecRef(PyObject* object) noexcept;       // deallocates at zero
void PyXDecRef(PyObject* object) noexcept;      // accepts null
void PyClear(PyObject*& object) noexcept;       // nulls the variable, then drops

// Owns one reference; drops it when destroyed.
class TPyRef {
 public:
  TPyRef() noexcept = default;
  explicit TPyRef(PyObject* owned) noexcept : object_(owned) {}
  TPyRef(const TPyRef&) = delete;
  TPyRef& operator=(const TPyRef&) = delete;
  TPyRef(TPyRef&& other) noexcept : object_(other.Release()) {}
  TPyRef& operator=(TPyRef&& other) noexcept;
  ~TPyRef() { PyXDecRef(object_); }

  PyObject* Get() const noexcept { return object_; }
  PyObject* Release() noexcept;
  void Reset(PyObject* owned = nullptr) noexcept;
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

// ---------------------------------------------------------------------------
// Texts.
// Private NUL-terminated copy of a text; null stays null. Freed with delete[].
std::unique_ptr<char[]> StrNewCopy(const char* text);
// str (or subclass): new bytes with its UTF-8 text; bytes: the same object
// with one more reference; anything else or null: null (no error set).
PyObject* PythonToUTF8Bytes(PyObject* object);
// 8-bit text of a value: UTF-8 for str, raw bytes for bytes, else empty.
std::string PythonToText(PyObject* object);
// Consumes a bytes object of UTF-8 text and returns a str (invalid
// sequences replaced); null in, null out.
PyObject* BytesToPythonString(PyObject* bytes);
// str from UTF-8 text (invalid sequences replaced); null with an error set
// when it cannot be built.
PyObject* TextToPythonString(const std::string& text);
// Sets attribute `name` of `object` to the str of `text`; when the value
// cannot be built the attribute stays unset and nothing is raised.
void SetAttrString(PyObject* object, const char* name, const std::string& text) noexcept;
// Positional plus keyword arguments; null or None containers count 0.
Py_ssize_t CountArguments(PyObject* args, PyObject* kwds) noexcept;

// ---------------------------------------------------------------------------
// Classification.
TPythonType GetPythonValueKind(PyObject* value);
TPythonType GetPythonTypeKind(PyTypeObject* type);

// ---------------------------------------------------------------------------
// Type classes.

// Owns a method table that always ends with one all-zero entry.
class TPythonCustomType {
 public:
  TPythonCustomType();
  virtual ~TPythonCustomType();
  TPythonCustomType(const TPythonCustomType&) = delete;
  TPythonCustomType& operator=(const TPythonCustomType&) = delete;

  void AddMethod(const char* name, PyCFunction function, int flags, const char* doc);
  // For METH_VARARGS | METH_KEYWORDS entries.
  void AddMethod(const char* name, PyCFunctionWithKeywords function, int flags, const char* doc);

  PyMethodDef* Methods() noexcept { return methods_.data(); }
  size_t MethodCount() const noexcept { return methods_.size() - 1; }

 protected:
  // Private copy of a text that lives as long as this type class.
  const char* KeepText(const char* text);
  // Hands the method table and the texts over to process-lifetime storage
  // (a readied type or module still points into them).
  void RetainTables();

 private:
  std::vector<PyMethodDef> methods_;
  std::vector<std::unique_ptr<char[]>> texts_;
};

// Owns one zero-filled CPython type record and its member and get/set
// tables. Instances may carry a word holding their native object; its
// offset in the instance record is NativeObjectOffset (-1 when none).
// Once readied, the interpreter keeps pointers into the record and the
// tables for good: a type class destroyed after that hands them to
// process-lifetime storage instead of freeing them.
class TPythonObjectType : public TPythonCustomType {
 public:
  // `owner` is the module-type object that creates the type class.
  explicit TPythonObjectType(TPythonModuleType* owner);
  ~TPythonObjectType() override;

  void AddMember(const char* name, int typeCode, Py_ssize_t offset, int flags, const char* doc);
  void AddGetSet(const char* name, getter get, setter set, const char* doc, void* closure);

  // The native object of this type's instances (its virtual constructor).
  virtual std::unique_ptr<TPythonObject> CreateObject();
  // Fills the type record and readies it; the base only calls PyType_Ready.
  // False when readying failed (the Python error stays set).
  virtual bool InitType(PyObject* argument);
  // Creates the native object and its Python instance (a new reference,
  // stored in the native object, that the caller hands to Python). The
  // instance owns the native object through its native-object word; null
  // with a Python error set when the instance cannot be allocated.
  virtual TPythonObject* CreateInstance();

  TPythonModuleType* GetOwner() const noexcept { return owner_; }
  PyTypeObject* TypeRecord() noexcept { return type_.get(); }
  PyMemberDef* Members() noexcept { return members_.data(); }
  PyGetSetDef* GetSets() noexcept { return getsets_.data(); }
  size_t MemberCount() const noexcept { return members_.size() - 1; }
  size_t GetSetCount() const noexcept { return getsets_.size() - 1; }
  Py_ssize_t NativeObjectOffset() const noexcept { return nativeOffset_; }

  // The native object kept in an instance's native-object word (null when
  // none or freed). FreeNativeObject deletes it and nulls the word.
  static TPythonObject* NativeObject(PyObject* instance, Py_ssize_t offset) noexcept;
  static void SetNativeObject(PyObject* instance, Py_ssize_t offset, TPythonObject* native) noexcept;
  static void FreeNativeObject(PyObject* instance, Py_ssize_t offset) noexcept;

 protected:
  // The common part of every InitType override: name, basic size, flags
  // (default | base type), doc and the three tables.
  void FillTypeRecord(const char* name, Py_ssize_t basicSize, const char* doc);
  void SetNativeObjectOffset(Py_ssize_t offset) noexcept { nativeOffset_ = offset; }

 private:
  TPythonModuleType* owner_;
  std::unique_ptr<PyTypeObject> type_;
  std::vector<PyMemberDef> members_;
  std::vector<PyGetSetDef> getsets_;
  Py_ssize_t nativeOffset_ = -1;
};

class TPythonSequenceType : public TPythonObjectType {
 public:
  explicit TPythonSequenceType(TPythonModuleType* owner);
  ~TPythonSequenceType() override;
  // The record tp_as_sequence points at (set by the constructor).
  PySequenceMethods* SequenceMethods() noexcept { return &sequence_; }

 private:
  PySequenceMethods sequence_{};
};

class TPythonMappingType : public TPythonSequenceType {
 public:
  explicit TPythonMappingType(TPythonModuleType* owner);
  ~TPythonMappingType() override;
  // The record tp_as_mapping points at (set by the constructor).
  PyMappingMethods* MappingMethods() noexcept { return &mapping_; }

 private:
  PyMappingMethods mapping_{};
};

// ---------------------------------------------------------------------------
// Native object bases.

// State and logic of one Python instance; the link to it holds no reference.
class TPythonObject {
 public:
  TPythonObject() = default;
  virtual ~TPythonObject() = default;
  TPythonObject(const TPythonObject&) = delete;
  TPythonObject& operator=(const TPythonObject&) = delete;

  PyObject* PythonInstance() const noexcept { return instance_; }
  void SetPythonInstance(PyObject* instance) noexcept { instance_ = instance; }

 private:
  PyObject* instance_ = nullptr;
};

// A native object with its own error handler.
class TPythonInformativeObject : public TPythonObject {
 public:
  TPythonInformativeObject();
  ~TPythonInformativeObject() override;

  TPythonErrorHandler& ErrorHandler() noexcept { return *errorHandler_; }

 private:
  std::unique_ptr<TPythonErrorHandler> errorHandler_;
};

// Base of the objects that keep type-cast rules (connection, cursor).
class TPythonDbObject : public TPythonInformativeObject {
 public:
  // The base versions raise: subclasses override all three.
  virtual void AddTypeCast(int32_t typeCode, uint16_t dataType, int32_t size);
  virtual void AddTypeCast(const std::string& columnName, uint16_t dataType, int32_t size);
  virtual void ClearTypeCast();
};

// ---------------------------------------------------------------------------
// Wrapper of one Python container (or single value) for reading and
// building parameter sets and rows. Holds one reference to its object.
class TPythonSequence {
 public:
  // Takes a reference to `object` and reads it (FromPython).
  explicit TPythonSequence(PyObject* object);
  // A new tuple or list of `count` None items, or an empty dict; a count
  // below 1 is taken as 1; other kinds raise "unsupported seqence type".
  static std::unique_ptr<TPythonSequence> CreateNew(TPythonType kind, Py_ssize_t count);
  ~TPythonSequence();
  TPythonSequence(const TPythonSequence&) = delete;
  TPythonSequence& operator=(const TPythonSequence&) = delete;

  // Sets kind and count from the object; arrays and iterators are turned
  // into lists (the kind stays the one classified).
  void FromPython();

  TPythonType Kind() const noexcept { return kind_; }
  PyObject* Object() const noexcept { return object_.Get(); }  // borrowed
  Py_ssize_t Count() const noexcept { return count_; }
  Py_ssize_t Position() const noexcept { return position_; }

  // Item `index`, borrowed; a single value is its own item 0. Null (no
  // error set) for an index outside a container.
  PyObject* GetItem(Py_ssize_t index) const;
  // Like GetItem; for a dict also the index-th key as text, else empty.
  PyObject* GetNamedItem(Py_ssize_t index, std::string& name) const;
  // Store a value, taking over the caller's reference.
  void Append(PyObject* value);
  void SetItem(Py_ssize_t index, PyObject* value);
  void SetNamedItem(const std::string& name, PyObject* value);

 private:
  TPythonSequence(TPythonType kind, PyObject* owned, Py_ssize_t count);
  [[noreturn]] void RaiseAddFailed() const;
  bool HeldAsList() const noexcept;

  TPythonType kind_ = ptUnknown;
  TPyRef object_;
  Py_ssize_t count_ = 0;
  Py_ssize_t position_ = 0;
  TPyRef dictKeys_;    // snapshot of a dict's keys and values, in dict order
  TPyRef dictValues_;
};

// ---------------------------------------------------------------------------
// `addtypecast` of connections and cursors: parses (what[, target]) and adds
// the rules to `self`. Returns None (new reference), or null with a Python
// error set through self's error handler.
PyObject* ParseTypeCastArgs(TPythonDbObject* self, PyObject* args, PyObject* kwds = nullptr);
// Adds the rule for one item (int code, str column name, description
// object); false with a Python error set.
bool AddTypeCastItem(TPythonDbObject* self, PyObject* item, uint16_t dataType, int32_t size);
// True when the database type table holds the 16-bit code.
bool IsValidDBType(int64_t code);
// The mapping rule of one type cast: by column name (non-empty) or by
// database type code (`typeCode`, with no name), every length and scale.
// A cast that cuts part of a value by design delivers the cut value (a
// fraction dropped by a cast to int, the time of day by a cast to date,
// text or bytes beyond the cast's length); a value with no result at all
// (text that is no number, date or boolean, a number beyond the target's
// range) fails its fetch with the converter's status instead of arriving
// as a made-up 0, 0.0 or 1899-12-30.
void AddTypeCastRule(TCRMapRules& rules, const std::string& columnName, uint16_t typeCode, uint16_t dataType,
                     int32_t size);

}  // namespace tavrin
