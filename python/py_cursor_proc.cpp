// cursor.callproc: the call text from the SQL Server command's description
// of the procedure, the binding of the Python values to the procedure's
// arguments, and the arguments' values after the call as Python objects.
//
// Invariants:
//  - Python values bind to the procedure's arguments in order (or by name
//    for a dict); the result parameter (@RETURN_VALUE) takes no Python value
//    and is not part of the tuple callproc returns.
//  - Every value a parameter can hold after a call reaches Python: integers
//    as int, REAL and FLOAT as float, DECIMAL/NUMERIC and MONEY as
//    decimal.Decimal, binary values as bytes, text as str, date/time
//    values as the datetime type of the parameter's data type.
#include <string>

#include "access/cr_command.h"
#include "access/cr_props.h"
#include "access/cr_record_set.h"
#include "access/param_desc.h"
#include "base/rtl_bcd.h"
#include "base/rtl_datetime.h"
#include "base/rtl_sysutils.h"
#include "memdata/data_types.h"
#include "python/py_cursor.h"
#include "python/py_errors.h"
#include "python/py_module.h"

namespace tavrin {

const char* const SCursorCallProcDoc =
    "Calls a stored database procedure with the given name.\r\n"
    "PARAMETERS\r\n"
    "  procname: the name of the procedure\r\n"
    "  parameters: a sequence (by position) or a dict (by name) of the values of its arguments\r\n"
    "RETURN VALUE\r\n"
    "  A tuple with the value of every argument after the call, or None when the procedure has none.";

namespace {

// The argument values of the callproc in progress: a list or dict the call
// text's result markers get their (unused) entries in, once BuildProcCall
// knows them. One callproc runs at a time per thread (the interpreter lock
// is held throughout).
thread_local PyObject* pendingProcValues = nullptr;  // borrowed

struct TPendingValues {
  explicit TPendingValues(PyObject* values) : saved(pendingProcValues) { pendingProcValues = values; }
  ~TPendingValues() { pendingProcValues = saved; }
  PyObject* saved;
};

PyObject* OneItemList(PyObject* item) {
  PyObject* list = PyList_New(1);
  if (list == nullptr) return nullptr;
  Py_INCREF(item);
  PyList_SET_ITEM(list, 0, item);
  return list;
}

// The values as a list (positional) or dict (by name) that can take the
// result markers' entries: a copy, so the caller's object is never changed.
PyObject* MutableValues(PyObject* params) {
  if (PyDict_Check(params)) return PyDict_Copy(params);
  if (PyTuple_Check(params) || PyList_Check(params)) return PySequence_List(params);
  if (PyUnicode_Check(params) || PyBytes_Check(params) || PyByteArray_Check(params)) return OneItemList(params);
  // array.array and other sequences or iterators: their items; anything
  // that is no sequence is one value.
  if (PyObject_HasAttrString(params, "tolist")) {
    PyObject* list = PyObject_CallMethod(params, "tolist", nullptr);
    if (list != nullptr && PyList_Check(list)) return list;
    PyXDecRef(list);
    return nullptr;
  }
  PyObject* iterator = PyObject_GetIter(params);
  if (iterator == nullptr) {
    PyErr_Clear();
    return OneItemList(params);
  }
  Py_DECREF(iterator);
  return PySequence_List(params);
}

PyObject* ImportedAttr(const char* module, const char* name) {
  PyObject* m = PyImport_ImportModule(module);
  if (m == nullptr) return nullptr;
  PyObject* attr = PyObject_GetAttrString(m, name);
  Py_DECREF(m);
  return attr;
}

PyObject* DecimalFromText(const std::string& text) {
  PyObject* type = ImportedAttr("decimal", "Decimal");
  if (type == nullptr) return nullptr;
  PyObject* result = PyObject_CallFunction(type, "s", text.c_str());
  Py_DECREF(type);
  return result;
}

std::string CurrencyText(int64_t scaled) {
  const bool negative = scaled < 0;
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  std::string frac = std::to_string(magnitude % 10000);
  frac.insert(0, 4 - frac.size(), '0');
  return (negative ? "-" : "") + std::to_string(magnitude / 10000) + "." + frac;
}

PyObject* DateTimeToPython(TDateTime value, uint16_t dataType) {
  uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  DecodeDateTime(value, year, month, day, hour, minute, second, msec);
  if (dataType == dtDate) {
    PyObject* type = ImportedAttr("datetime", "date");
    if (type == nullptr) return nullptr;
    PyObject* r = PyObject_CallFunction(type, "iii", year, month, day);
    Py_DECREF(type);
    return r;
  }
  if (dataType == dtTime) {
    PyObject* type = ImportedAttr("datetime", "time");
    if (type == nullptr) return nullptr;
    PyObject* r = PyObject_CallFunction(type, "iiii", hour, minute, second, msec * 1000);
    Py_DECREF(type);
    return r;
  }
  PyObject* type = ImportedAttr("datetime", "datetime");
  if (type == nullptr) return nullptr;
  PyObject* r = PyObject_CallFunction(type, "iiiiiii", year, month, day, hour, minute, second, msec * 1000);
  Py_DECREF(type);
  return r;
}

// A plain identifier (letters, digits, "_", not starting with a digit):
// the only names written into a call text.
bool IsPlainName(const std::string& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool IsBinaryDataType(uint16_t dataType) {
  return dataType == dtBytes || dataType == dtVarBytes || dataType == dtExtVarBytes || dataType == dtBlob;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string TPythonCursor::BuildProcCall(const std::string& procName) {
  // The described list is the statement's: the previous statement goes
  // first, so that putting the call text on the command keeps the list.
  ResetRecordSet();
  TCRCommand* command = recordSet_->GetCommand();
  // Described DECIMAL/NUMERIC parameters keep every digit.
  command->SetProp(prNumericAsFMTBCD, Variant(true));
  std::string text = command->CreateProcCall(procName, true, false);
  if (command->GetParams().Count() == 0) {
    // Every procedure the server describes has its return value: nothing
    // described means the server knows no such procedure. The call goes
    // with the values as given (their Python types give the types), so
    // the server's own answer (2812, "Could not find stored procedure")
    // is what the caller sees, and no value is dropped on the way.
    text = UndescribedProcCall(text);
  }
  statementText_ = text;
  SetCommandSQL(text);
  if (pendingProcValues != nullptr) {
    // The result markers come first in the call text and take no Python
    // value: give each an entry so the values meet the arguments.
    TParamDescs& params = command->GetParams();
    int32_t results = 0;
    for (int32_t i = 0; i < params.Count(); ++i) {
      TParamDesc* p = params.GetItem(i);
      if (p->GetParamType() != pdResult) continue;
      if (PyDict_Check(pendingProcValues)) {
        if (PyDict_SetItemString(pendingProcValues, p->GetName().c_str(), Py_None) != 0) throw EPythonError("callproc");
      } else if (PyList_Insert(pendingProcValues, results, Py_None) != 0) {
        throw EPythonError("callproc");
      }
      ++results;
    }
  }
  return text;
}

std::string TPythonCursor::UndescribedProcCall(const std::string& callText) {
  std::string text = callText;
  PyObject* values = pendingProcValues;
  if (values == nullptr) return text;
  std::string arguments;
  if (PyDict_Check(values)) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(values, &pos, &key, &value)) {
      const std::string name = PyUnicode_Check(key) ? PythonToText(key) : std::string();
      if (!IsPlainName(name)) throw Exception(Format("parameter `%s` not found", name.c_str()));
      arguments += (arguments.empty() ? "@" : ", @") + name + " = :" + name;
    }
  } else if (PyList_Check(values)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) arguments += i == 0 ? "?" : ", ?";
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return arguments.empty() ? text : text + " " + arguments;
}

PyObject* TPythonCursor::GetProcResult() {
  TParamDescs& params = recordSet_->GetCommand()->GetParams();
  int32_t count = 0;
  for (int32_t i = 0; i < params.Count(); ++i)
    if (params.GetItem(i)->GetParamType() != pdResult) ++count;
  if (count == 0) Py_RETURN_NONE;
  TPyRef tuple(PyTuple_New(count));
  if (!tuple) throw EPythonError("callproc");
  Py_ssize_t at = 0;
  for (int32_t i = 0; i < params.Count(); ++i) {
    TParamDesc* p = params.GetItem(i);
    if (p->GetParamType() == pdResult) continue;
    PyObject* value = ParamValueToPython(*p);
    if (value == nullptr) throw EPythonError("callproc");
    PyTuple_SET_ITEM(tuple.Get(), at++, value);
  }
  return PyNewRef(tuple.Get());
}

PyObject* TPythonCursor::ParamValueToPython(TParamDesc& param) {
  const Variant value = param.GetValue();
  if (value.IsNull() || value.IsEmpty() || param.GetNull()) Py_RETURN_NONE;
  const uint16_t dataType = param.GetDataType();
  const TVarType kind = value.VarType();
  if ((kind & varArray) != 0) {
    if ((kind & varTypeMask) != varByte) Py_RETURN_NONE;
    const TBytes& bytes = value.Bytes();
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
  }
  switch (kind & varTypeMask) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      return PyLong_FromLongLong(value.AsInt64());
    case varUInt64:
      return PyLong_FromUnsignedLongLong(value.AsUInt64());
    case varSingle:
    case varDouble:
      return PyFloat_FromDouble(value.AsDouble());
    case varBoolean:
      return PyBool_FromLong(value.AsBoolean() ? 1 : 0);
    case varCurrency:
      return DecimalFromText(CurrencyText(value.AsCurrency()));
    case varDecimal:
      return DecimalFromText(BcdToStr(value.AsBcd()));
    case varDate:
      return DateTimeToPython(value.AsDateTime(), dataType);
    case varString:
    case varUString:
    case varOleStr: {
      const std::string text = value.AsString();
      // A binary large object hands its bytes out as 8-bit text.
      if (IsBinaryDataType(dataType))
        return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
      return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    }
    default:
      Py_RETURN_NONE;
  }
}

// ---------------------------------------------------------------------------

PyObject* PythonCursorCallProc(PyObject* self, PyObject* args) {
  TPythonCursor* cursor = CheckedPythonCursor(self, coExecute);
  if (cursor == nullptr) return nullptr;
  std::string name;
  TPyRef rest;
  PyObject* params = nullptr;
  if (!ReadOperationArgs(*cursor, args, "no procedure specified", "invalid procedure specified", name, rest, params))
    return nullptr;
  TPyRef values;
  if (params != nullptr) {
    values.Reset(MutableValues(params));
    if (!values) return nullptr;
  } else {
    // No values: the result markers still need theirs.
    values.Reset(PyList_New(0));
    if (!values) return nullptr;
  }
  TPendingValues pending(values.Get());
  return cursor->Execute(name, true, values.Get(), false);
}

}  // namespace tavrin
