// The description type and the filling of description items from field
// descriptors. Items are plain records: the interpreter allocates them
// (generic allocation, no native object), initialisation resets every
// field, deallocation frees the name and drops the five objects.
#include "python/py_description.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "access/cr_field_desc.h"
#include "base/ascii.h"
#include "memdata/data_types.h"
#include "memdata/field_desc.h"
#include "python/py_cursor.h"
#include "python/py_errors.h"
#include "access/cr_record_set.h"
#include "python/py_module.h"
#include "typemap/map_rules.h"

namespace tavrin {

namespace {

// Turns the fields of a cursor's record set into a tuple of seven-element Python sequences, one
// for each field that isn't hidden. BuildDescription drops the cursor's old description, then
// BuildDescriptionSequence creates each item by calling the description type and passes it to a
// callback that ends in FillDescriptionItem. Python code reads the same record in two ways, by
// index through the sequence slots and by name through read-only members. Helpers that work on the
// Python record signal failure by throwing EPythonError, while the slot functions return null with
// a Python error set.
const char kDescriptionDoc[] = "Describes a column in a rowset returned by the cursor.";

TPyDescriptionRec* AsDescription(PyObject* self) noexcept { return reinterpret_cast<TPyDescriptionRec*>(self); }

// The five object fields in item order (2 .. 6).
PyObject** ObjectField(TPyDescriptionRec* rec, int index) noexcept {
  // Callers pass 0 to 4, so item index 2 becomes 0 and index 6 becomes 4; any other value would
  // also land on null_ok.
  switch (index) {
    case 0: return &rec->display_size;
    case 1: return &rec->internal_size;
    case 2: return &rec->precision;
    case 3: return &rec->scale;
    default: return &rec->null_ok;
  }
}

void FreeName(TPyDescriptionRec* rec) noexcept {
  // The name is a new[] array released into the record by FillDescriptionItem, hence delete[].
  // Nulling the pointer lets the init, fill and dealloc paths call this repeatedly.
  delete[] rec->name;
  rec->name = nullptr;
}

// Stores `value` (a new reference, consumed) after dropping the old one.
void Store(PyObject*& field, PyObject* value) {
  // A null value means the Python call that built it failed; throwing before the field is touched
  // keeps the old object in place.
  if (value == nullptr) throw EPythonError("cannot build a description value");
  // The new value goes in before the old reference is dropped, because a decref can run Python
  // code that might read this field.
  PyObject* old = field;
  field = value;
  Py_XDECREF(old);
}

PyObject* IntOrNone(bool present, long value) { return present ? PyLong_FromLong(value) : PyNewRef(Py_None); }

int InitDescription(PyObject* self, PyObject*, PyObject*) {
  // Python code can call __init__ again on a filled item, so the old name and objects are released
  // here, not just overwritten. On the first call they are null, since PyType_GenericAlloc
  // zero-fills the record.
  TPyDescriptionRec* rec = AsDescription(self);
  FreeName(rec);
  rec->type_code = 0;
  for (int i = 0; i < 5; ++i) {
    PyObject*& field = *ObjectField(rec, i);
    PyObject* old = field;
    field = PyNewRef(Py_None);
    Py_XDECREF(old);
  }
  return 0;
}

void DeallocDescription(PyObject* self) {
  TPyDescriptionRec* rec = AsDescription(self);
  FreeName(rec);
  for (int i = 0; i < 5; ++i) Py_CLEAR(*ObjectField(rec, i));
  Py_TYPE(self)->tp_free(self);
}

Py_ssize_t DescriptionLength(PyObject*) { return 7; }

PyObject* DescriptionItem(PyObject* self, Py_ssize_t index) {
  TPyDescriptionRec* rec = AsDescription(self);
  // A missing name reads as an empty string here, whereas the T_STRING member `name` gives None
  // for a null pointer.
  if (index == 0) return TextToPythonString(rec->name != nullptr ? rec->name : "");
  if (index == 1) return PyLong_FromLong(rec->type_code);
  if (index >= 2 && index <= 6) {
    PyObject* value = *ObjectField(rec, static_cast<int>(index - 2));
    // The fields can still be null if a Python subclass overrides __init__ without calling the
    // base one, so null reads as None.
    return PyNewRef(value != nullptr ? value : Py_None);
  }
  // PySequence_GetItem adds the length to a negative index first: -1 arrives as 6 and gives
  // null_ok, while -8 arrives as -1 and ends here.
  ModuleErrorHandler().RaiseMessage(PyExc_IndexError, "index out of range");
  return nullptr;
}

// "None" or the object's str.
std::string ValueText(PyObject* value) {
  if (value == nullptr || value == Py_None) return "None";
  TPyRef text(PyObject_Str(value));
  if (!text) {
    // A failing __str__ must not leave its error set, since the repr goes on and returns a string.
    PyErr_Clear();
    return "?";
  }
  return PythonToText(text.Get());
}

PyObject* ReprDescription(PyObject* self) {
  // DescriptionRepr builds C++ strings and may throw; the guard keeps exceptions from crossing
  // into the interpreter's C code.
  return GuardedCall<PyObject*>(ModuleErrorHandler(), "OperationalError", nullptr,
                                [&] { return TextToPythonString(DescriptionRepr(self)); });
}

const TDBTypeInfos& TypeInfos() {
  // Prefers the current module's type table and falls back to the global one when there is no
  // current module.
  if (TPythonModule* module = CurrentPythonModule()) return module->GetDBTypeInfos();
  return DBTypeInfos();
}

}  // namespace

TPythonDescriptionType::TPythonDescriptionType(TPythonModuleType* owner) : TPythonSequenceType(owner) {}

bool TPythonDescriptionType::InitType(PyObject* argument) {
  AddMember("name", T_STRING, offsetof(TPyDescriptionRec, name), READONLY,
            "The name of the column in the rowset.");
  AddMember("type_code", T_INT, offsetof(TPyDescriptionRec, type_code), READONLY, "The database type code.");
  AddMember("display_size", T_OBJECT, offsetof(TPyDescriptionRec, display_size), READONLY,
            "The actual length of the column in characters for a character column,\n"
            "None for other columns.");
  AddMember("internal_size", T_OBJECT, offsetof(TPyDescriptionRec, internal_size), READONLY,
            "The size in bytes used by the connector to store the column data.");
  AddMember("precision", T_OBJECT, offsetof(TPyDescriptionRec, precision), READONLY,
            "The total number of significant digits for a numeric column,\n"
            "None for other columns.");
  AddMember("scale", T_OBJECT, offsetof(TPyDescriptionRec, scale), READONLY,
            "The number of digits in the fractional part for a numeric column,\n"
            "None for other columns.");
  AddMember("null_ok", T_OBJECT, offsetof(TPyDescriptionRec, null_ok), READONLY,
            "`Py_True` if the corresponding database column accepts `NULL` values,\n"
            "`Py_False` otherwise.");
  // The slots below are set after the record is filled and before the base InitType runs, so the
  // base call sees the finished record.
  FillTypeRecord("description", sizeof(TPyDescriptionRec), kDescriptionDoc);
  PyTypeObject* type = TypeRecord();
  type->tp_alloc = PyType_GenericAlloc;
  type->tp_new = PyType_GenericNew;
  type->tp_init = InitDescription;
  type->tp_dealloc = DeallocDescription;
  type->tp_repr = ReprDescription;
  PySequenceMethods* seq = SequenceMethods();
  seq->sq_length = DescriptionLength;
  seq->sq_item = DescriptionItem;
  type->tp_as_sequence = seq;
  return TPythonSequenceType::InitType(argument);
}

bool IsDescriptionObject(PyObject* object) noexcept {
  // Subclass instances count too. A null type link gives false.
  PyTypeObject* type = PythonModuleLinks().DescriptionType;
  return object != nullptr && type != nullptr && PyObject_TypeCheck(object, type);
}

PyObject* NewDescriptionItem(PyTypeObject* descriptionType) {
  if (descriptionType == nullptr) {
    PyErr_SetString(PyExc_TypeError, "the description type is not available");
    return nullptr;
  }
  // Calling the type runs both tp_new and tp_init, so a new item has None in its five object
  // fields before it is filled. The result is a new reference, or null with an error set.
  return PyObject_CallObject(reinterpret_cast<PyObject*>(descriptionType), nullptr);
}

void FillDescriptionItem(const TFieldDesc& field, PyObject* item) {
  TPyDescriptionRec* rec = AsDescription(item);
  // The copy is made before the old name is freed, so a failed allocation leaves the item
  // unchanged.
  std::unique_ptr<char[]> name = StrNewCopy(field.Name.c_str());
  FreeName(rec);
  rec->name = name.release();

  const auto* crField = dynamic_cast<const TCRFieldDesc*>(&field);
  // Only a TCRFieldDesc carries a database type; other field descriptors get code 0, which the
  // repr shows without a type name.
  rec->type_code = crField != nullptr ? static_cast<uint16_t>(crField->DBType) : 0;

  // The type and length the values reach Python with (a type cast maps them).
  const TDataType dataType = field.GetDataType();
  const uint16_t length = field.GetLength();
  // The range test relies on the order of the TDataType enumerators: whatever lies between
  // dtString and dtFixedWideString gets a display size.
  const bool hasDisplaySize = (dataType >= dtString && dataType <= dtFixedWideString) || dataType == dtBytes ||
                              dataType == dtExtBytes || dataType == dtGuid;
  // For these two types the length serves as the precision: a dtBCD field of length 10 and scale 2
  // gives precision 10, scale 2 and display_size None.
  const bool numeric = dataType == dtBCD || dataType == dtFMTBCD;
  Store(rec->display_size, IntOrNone(hasDisplaySize, length));
  Store(rec->internal_size, PyLong_FromLong(field.Size));
  Store(rec->precision, IntOrNone(numeric, length));
  Store(rec->scale, IntOrNone(numeric, field.Scale));
  Store(rec->null_ok, PyBool_FromLong(field.Required ? 0 : 1));
}

std::unique_ptr<TPythonSequence> BuildDescriptionSequence(
    const TFieldDescs& fields, PyTypeObject* descriptionType,
    const std::function<void(const TFieldDesc&, PyObject*)>& fill, int32_t& count) {
  count = 0;
  // Tuples have a fixed size, so visible fields are counted first. With A, hidden B and C, the
  // tuple has two slots, C goes into slot 1 and count ends at 2.
  Py_ssize_t visible = 0;
  for (int i = 0; i < fields.Count(); ++i)
    if (!fields[i]->Hidden) ++visible;
  TPyRef tuple(PyTuple_New(visible));
  if (!tuple) throw EPythonError("cannot create the description");
  for (int i = 0; i < fields.Count(); ++i) {
    const TFieldDesc& field = *fields[i];
    if (field.Hidden) continue;
    TPyRef item(NewDescriptionItem(descriptionType));
    if (!item) throw EPythonError("cannot create a description item");
    fill(field, item.Get());
    // PyTuple_SET_ITEM steals the reference, hence Release. If a later item throws, the tuple's
    // destruction drops the items already stored and skips the empty slots.
    PyTuple_SET_ITEM(tuple.Get(), count, item.Release());
    ++count;
  }
  return std::make_unique<TPythonSequence>(tuple.Get());
}

std::string DescriptionRepr(PyObject* item) {
  TPyDescriptionRec* rec = AsDescription(item);
  std::string typeName;
  // The range check precedes the narrowing cast; without it 65537 would be looked up as type 1.
  // Code 0 means no type.
  if (rec->type_code > 0 && rec->type_code <= 0xFFFF) {
    if (const TDBTypeInfo* info = TypeInfos().FindTypeInfo(static_cast<uint16_t>(rec->type_code))) {
      typeName = " (";
      typeName += UpperCaseAscii(info->Name);
      typeName += ")";
    }
  }
  // internal_size is an int once filled; an item made from Python shows None.
  const std::string internalSize = ValueText(rec->internal_size);
  // A null or None null_ok counts as false, and a failed truth test is cleared and also prints
  // False.
  const int truth = rec->null_ok != nullptr ? PyObject_IsTrue(rec->null_ok) : 0;
  if (truth < 0) PyErr_Clear();
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(item));
  std::string text = "<description object at ";
  text += address;
  text += "; name=\"";
  text += rec->name != nullptr ? rec->name : "";
  text += "\", type_code=" + std::to_string(rec->type_code) + typeName;
  text += ", display_size=" + ValueText(rec->display_size);
  text += ", internal_size=" + internalSize;
  text += ", precision=" + ValueText(rec->precision);
  text += ", scale=" + ValueText(rec->scale);
  text += ", null_ok=";
  text += truth > 0 ? "True" : "False";
  text += ">";
  return text;
}

// ---------------------------------------------------------------------------
// The cursor's side

void TPythonCursor::FillDescription(TFieldDesc& field, PyObject* item) { FillDescriptionItem(field, item); }

void TPythonCursor::BuildDescription() {
  // The old description and count go first, so with no record set, or when building throws, the
  // cursor is left with no description and a count of 0.
  SetDescription(nullptr);
  DescriptionCountRef() = 0;
  if (RecordSet() == nullptr) return;
  int32_t count = 0;
  std::unique_ptr<TPythonSequence> description = BuildDescriptionSequence(
      RecordSet()->Fields(), PythonModuleLinks().DescriptionType,
      [this](const TFieldDesc& field, PyObject* item) { FillDescription(const_cast<TFieldDesc&>(field), item); },
      count);
  SetDescription(std::move(description));
  // The count is built in a local and published only after the sequence is in place, so a partial
  // count never reaches the cursor.
  DescriptionCountRef() = count;
}

PyObject* TPythonCursor::GetDescriptionObject() {
  TPythonSequence* description = Description();
  // Returns a new reference in both cases, which the caller must release; without a description it
  // is None.
  return PyNewRef(description != nullptr && description->Object() != nullptr ? description->Object() : Py_None);
}

}  // namespace tavrin
