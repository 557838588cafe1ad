// The module type, the module object and the import (PyInit_tavrin).
//
// The singleton and every type record it readied live until the process
// ends: the interpreter keeps pointers to readied types (subclass lists,
// caches) for as long as it runs, so they are never freed under it. A
// singleton whose readying failed is retired (kept, never used again) and
// the next import starts from the beginning. Module objects are kept in a
// list until the interpreter frees their Python module; the newest one still
// alive is the current one, whose objects the classifiers compare with.
#include "python/py_module.h"

#include <algorithm>
#include <cctype>

#include "access/cr_connection_pool.h"
#include "base/ascii.h"
#include "memdata/data_types.h"
#include "mssql/ms_map_rules.h"
#include "mssql/ms_types.h"
#include "python/py_binary.h"
#include "python/py_connection.h"
#include "python/py_cursor.h"
#include "python/py_converters.h"
#include "python/py_dbtypes.h"
#include "python/py_library_units.h"
#include "python/py_description.h"
#include "python/py_module_functions.h"
#include "python/py_pool.h"
#include "python/py_special.h"
#include "ssh/ssh_io_handler.h"
#include "ssh/ssl_io_registration.h"
#include "typemap/map_rules.h"

namespace tavrin {

namespace {

// The module API version the definition is created with (that of 3.8).
constexpr int kModuleApiVersion = 1013;

// Owns what the imports create. A module type enters moduleTypes only once it is readied, and a
// module object enters modules only once its Python module exists, so code that searches these
// lists never meets a half-built entry.
struct TModuleState {
  // One singleton per module-type class (the export always passes the same
  // one); a failed readying is retired instead.
  std::vector<std::pair<TPythonModuleTypeClass, std::unique_ptr<TPythonModuleType>>> moduleTypes;
  // Only ever appended to; an entry here is never handed out again.
  std::vector<std::unique_ptr<TPythonModuleType>> retired;
  // The order matters: FreeModule takes the last entry as the next current module.
  std::vector<std::unique_ptr<TPythonModule>> modules;  // live module objects, oldest first
  // Borrowed: null or an element of `modules`. It has to be moved on before that element is
  // destroyed.
  TPythonModule* current = nullptr;
  // Set after the first registration and never reset, even if readying the types then fails, so a
  // later import does not register the converters a second time.
  bool convertersRegistered = false;
};

// Never destroyed: the interpreter may still hold the type records when
// static destructors run, and it may be gone already, so neither freeing
// under it nor dropping references after it is safe.
TModuleState& State() {
  // Created on the first call; later calls return the same object.
  static TModuleState* state = new TModuleState;
  return *state;
}

// Mirrors the current module's objects and holders for the classifiers.
void LinkModule(const TPythonModule* module) {
  // The links are borrowed pointers into the module and its holders. They must be switched before
  // the module is destroyed, and a null module sets each of them to null.
  TPythonModuleLinks& links = PythonModuleLinks();
  links.NaN = module != nullptr ? module->NaN() : nullptr;
  links.Infinity = module != nullptr ? module->Infinity() : nullptr;
  links.NegInfinity = module != nullptr ? module->NegInfinity() : nullptr;
  // A holder may be absent, and a class it failed to load is null; either way the link becomes
  // null.
  const TPythonDateTime_CAPI* dt = module != nullptr ? module->DateTime() : nullptr;
  links.DateType = dt != nullptr ? reinterpret_cast<PyTypeObject*>(dt->DateType()) : nullptr;
  links.DateTimeType = dt != nullptr ? reinterpret_cast<PyTypeObject*>(dt->DateTimeType()) : nullptr;
  links.TimeType = dt != nullptr ? reinterpret_cast<PyTypeObject*>(dt->TimeType()) : nullptr;
  const TPythonArray_CAPI* array = module != nullptr ? module->Array() : nullptr;
  links.ArrayType = array != nullptr ? reinterpret_cast<PyTypeObject*>(array->ArrayType()) : nullptr;
  // The decimal class may not be loaded yet at this point. TPythonDecimal_CAPI::DecimalType sets
  // the same link itself when it first loads the class.
  const TPythonDecimal_CAPI* decimal = module != nullptr ? module->Decimal() : nullptr;
  links.DecimalType = decimal != nullptr ? reinterpret_cast<PyTypeObject*>(decimal->LoadedType()) : nullptr;
}

// Null when the module type's factory gave no type object, so the link is null as well.
PyTypeObject* RecordOf(TPythonObjectType* type) { return type != nullptr ? type->TypeRecord() : nullptr; }

// Points the classifiers at the type records of this module type. The records belong to the
// singleton, not to a module object, so these links stay valid after a module object is freed.
void LinkTypes(TPythonModuleType& type) {
  TPythonModuleLinks& links = PythonModuleLinks();
  links.BinaryType = RecordOf(type.BinaryType());
  links.DbTypeType = RecordOf(type.DbTypesType());
  links.DescriptionType = RecordOf(type.DescriptionType());
  links.SpecificType = RecordOf(type.SpecificType());
}

// The callback installed in the links. It asks for the current module on each call, so it follows
// a change of module without being installed again. Without a current module it returns 0 with a
// subtype of 0.
uint16_t CurrentDataTypeByKind(TPythonType kind, int32_t size, uint16_t& subType) {
  subType = 0;
  TPythonModule* module = CurrentPythonModule();
  return module != nullptr ? module->GetDataTypeByKind(kind, size, subType) : 0;
}

// Makes `module` (or nothing) the current module object: its objects,
// holders and type records go to the classifiers, its registry raises.
void MakeCurrent(TPythonModule* module) {
  // With null only the module's own objects are unlinked. The type links, the error registry and
  // the callback stay as they were, because they depend on the singleton, which outlives its
  // modules, or look up the current module themselves.
  State().current = module;
  LinkModule(module);
  if (module == nullptr) return;
  LinkTypes(*module->Owner());
  TPythonErrorType::SetCurrent(module->Owner()->ErrorType());
  PythonModuleLinks().DataTypeByKind = CurrentDataTypeByKind;
}

// m_free: frees the native object of the module being freed; the newest
// module object still alive becomes the current one.
void FreeModule(void* pyModule) {
  // Called by the interpreter with the Python module it is freeing; the native object is found by
  // comparing that pointer.
  TModuleState& s = State();
  auto it = std::find_if(s.modules.begin(), s.modules.end(),
                         [pyModule](const std::unique_ptr<TPythonModule>& m) {
                           return m->PythonInstance() == static_cast<PyObject*>(pyModule);
                         });
  // A Python module given up during its own construction also ends here, but it was never added to
  // the list, so there is nothing to free.
  if (it == s.modules.end()) return;
  // Taken out of the list first, so that back() can only give a survivor, but destroyed only after
  // the links have moved away from it. With A and B imported in that order, freeing B makes A
  // current, while freeing A leaves B current.
  std::unique_ptr<TPythonModule> module = std::move(*it);
  s.modules.erase(it);
  if (s.current == module.get()) MakeCurrent(s.modules.empty() ? nullptr : s.modules.back().get());
  module.reset();
  // Only the last module stops the shared services. The pool managers and the SSH handler go while
  // the libraries are still running; the libraries stop last. The next import finds the list empty
  // and starts them again.
  if (s.modules.empty()) {
    FreeConnectionPoolManagers();
    UnregisterSSHIOHandler();
    StopLibraries();
  }
}

// The text an ImportError carries for a native failure.
std::string ImportMessage(const std::exception& e) {
  // An EPythonError says that a C-API call failed, so the interpreter's own error usually tells
  // more than the native text. If no Python error is set, the native message is used.
  if (dynamic_cast<const EPythonError*>(&e) != nullptr && PyErr_Occurred()) {
    PyObject *type, *value, *traceback;
    // PyErr_Fetch clears the indicator and hands over three references, which the TPyRef objects
    // below release.
    PyErr_Fetch(&type, &value, &traceback);
    // The fetched value may be null or a bare argument; normalising turns it into an exception
    // instance, so that str() gives the usual message.
    PyErr_NormalizeException(&type, &value, &traceback);
    TPyRef t(type), v(value), tb(traceback);
    TPyRef text(v ? PyObject_Str(v.Get()) : nullptr);
    // Turning the value into text may fail and set a new error. That one is dropped, and the
    // native message is used instead.
    PyErr_Clear();
    if (text) return PythonToText(text.Get());
  }
  if (auto* ours = dynamic_cast<const Exception*>(&e)) return ours->Message();
  return e.what();
}

}  // namespace

const char* PythonParamStyleName(TPythonParamStyle style) noexcept {
  // Every style other than psQMark is reported as "named".
  return style == psQMark ? "qmark" : "named";
}

// ---------------------------------------------------------------------------
// Module information

std::string TPythonModuleInfo::GetShortDatabaseName() const {
  // Drops the spaces and lowers the case: "SQL Server" becomes "SQLServer" and then "sqlserver".
  std::string name = GetDatabaseName();
  name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
  return LowerCaseAscii(std::move(name));
}

std::string TPythonTavrinModuleInfo::GetModuleName() const { return "tavrin"; }
std::string TPythonTavrinModuleInfo::GetDatabaseName() const { return "SQL Server"; }
std::string TPythonTavrinModuleInfo::GetVersion() const { return "1.3.0"; }

const TPythonTavrinModuleInfo& TPythonTavrinModuleInfo::Instance() {
  static const TPythonTavrinModuleInfo info;
  return info;
}

// Builds the module's doc string from the title, the module text and the version, separated by
// blank lines with CR LF endings; for the tavrin module it ends in "Version: 1.3.0".
std::string PythonModuleVersionText(const TPythonModuleInfo& info) {
  std::string text = PythonModuleTitle();
  text += "\r\n\r\n";
  text += PythonDocText(pdiModule);
  text += "\r\n\r\nVersion: ";
  text += info.GetVersion();
  return text;
}

// ---------------------------------------------------------------------------
// Holders

TPythonDateTime_CAPI::TPythonDateTime_CAPI() {
  // Without the datetime module the error is cleared and no class is loaded; the import of this
  // module goes on.
  TPyRef module(PyImport_ImportModule("datetime"));
  if (!module) {
    PyErr_Clear();
    return;
  }
  static const char* const kNames[] = {"date", "datetime", "time", "timedelta", "tzinfo", "timezone"};
  // Each class is fetched separately. One that is missing leaves null in its slot and its error is
  // cleared, so the others still load.
  for (int i = 0; i < 6; ++i) {
    types_[i] = PyObject_GetAttrString(module.Get(), kNames[i]);
    if (types_[i] == nullptr) PyErr_Clear();
  }
}

TPythonDateTime_CAPI::~TPythonDateTime_CAPI() {
  for (PyObject*& type : types_) PyClear(type);
}

TPythonArray_CAPI::TPythonArray_CAPI() {
  TPyRef module(PyImport_ImportModule("array"));
  if (module) array_ = PyObject_GetAttrString(module.Get(), "array");
  // Covers both failures, a missing module and a missing attribute; the holder then stays empty
  // with no Python error pending.
  if (array_ == nullptr) PyErr_Clear();
}

TPythonArray_CAPI::~TPythonArray_CAPI() { PyClear(array_); }

// Imports decimal on the first use and keeps the class for later calls. The result is borrowed. A
// failure is not remembered, so the next call tries the import again.
PyObject* TPythonDecimal_CAPI::DecimalType() const {
  if (decimal_ != nullptr) return decimal_;
  TPyRef module(PyImport_ImportModule("decimal"));
  if (module) decimal_ = PyObject_GetAttrString(module.Get(), "Decimal");
  if (decimal_ == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  // The classifier compares with it from now on.
  PythonModuleLinks().DecimalType = reinterpret_cast<PyTypeObject*>(decimal_);
  return decimal_;
}

TPythonDecimal_CAPI::~TPythonDecimal_CAPI() { PyClear(decimal_); }

// Gives the function that puts the Python converters into a converter manager. ModuleTypeOf calls
// it once per process and skips the step when it is null.
TPythonConverterRegistration TPythonModuleClass::GetConverterManagerClass() const {
  return &TPythonConverterManager::Register;
}

// ---------------------------------------------------------------------------
// Module type

TPythonModuleType::TPythonModuleType() = default;
TPythonModuleType::~TPythonModuleType() = default;

const TPythonModuleClass& TPythonModuleType::GetModuleClass() const {
  struct TBaseModuleClass : TPythonModuleClass {
    std::unique_ptr<TPythonModule> Create(TPythonModuleType* owner) const override {
      return std::make_unique<TPythonModule>(owner);
    }
  };
  static const TBaseModuleClass cls;
  return cls;
}

const TPythonModuleInfo& TPythonModuleType::GetModuleInfoClass() const {
  static const TPythonModuleInfo info;
  return info;
}

TPythonTypeClass<TPythonErrorType> TPythonModuleType::GetErrorTypeClass() const {
  return &MakePythonType<TPythonErrorType, TPythonErrorType>;
}

// A null factory switches the type off: Create leaves the member empty, ReadyTypes passes over it,
// and without a connection type InitModuleDef adds no `connect`.
TPythonTypeClass<TPythonObjectType> TPythonModuleType::GetConnectionTypeClass() const { return nullptr; }
TPythonTypeClass<TPythonObjectType> TPythonModuleType::GetCursorTypeClass() const { return nullptr; }
TPythonTypeClass<TPythonObjectType> TPythonModuleType::GetDescriptionTypeClass() const {
  return &MakePythonType<TPythonDescriptionType>;
}
TPythonTypeClass<TPythonObjectType> TPythonModuleType::GetBinaryTypeClass() const {
  return &MakePythonType<TPythonBinaryType>;
}
TPythonTypeClass<TPythonObjectType> TPythonModuleType::GetDbTypesTypeClass() const {
  return &MakePythonType<TPythonDbTypesType>;
}
TPythonTypeClass<TPythonObjectType> TPythonModuleType::GetConnectionPoolTypeClass() const { return nullptr; }
TPythonTypeClass<TPythonObjectType> TPythonModuleType::GetConnectionPoolingTypeClass() const {
  return nullptr;
}

TConverterManager& TPythonModuleType::GetConverterManager() const { return MSConverterManager(); }

// Builds the type objects through the virtual factories, so it cannot be done in the constructor,
// where a derived class's overrides are not yet in effect. Nothing is readied here; ReadyTypes
// must follow.
void TPythonModuleType::Create() {
  moduleDef_ = PyModuleDef{};
  auto make = [this](TPythonTypeClass<TPythonObjectType> cls) {
    return cls != nullptr ? cls(this) : nullptr;
  };
  // The error type's factory is called without a null check, so every module type has to supply
  // one; the others go through `make` and may be null.
  errorType_ = GetErrorTypeClass()(this);
  connectionType_ = make(GetConnectionTypeClass());
  descriptionType_ = make(GetDescriptionTypeClass());
  cursorType_ = make(GetCursorTypeClass());
  binaryType_ = make(GetBinaryTypeClass());
  dbTypesType_ = make(GetDbTypesTypeClass());
  specificType_ = std::make_unique<TPythonSpecificType>(this);
  nanType_ = std::make_unique<TPythonNaNType>(this);
  infinityType_ = std::make_unique<TPythonInfinityType>(this);
  negInfinityType_ = std::make_unique<TPythonNegInfinityType>(this);
  connectionPoolType_ = make(GetConnectionPoolTypeClass());
  poolingType_ = make(GetConnectionPoolingTypeClass());
  // Comes last because it looks at connectionType_ to decide whether the module offers `connect`.
  InitModuleDef();
}

void TPythonModuleType::InitModuleDef() {
  // `connect` is there once the connection type is.
  if (connectionType_ != nullptr)
    AddMethod("connect", PythonConnect, METH_VARARGS | METH_KEYWORDS, PythonDocText(pdiConnect));
  AddMethod("Date", PythonDate, METH_VARARGS, PythonDocText(pdiDate));
  AddMethod("Time", PythonTime, METH_VARARGS, PythonDocText(pdiTime));
  AddMethod("Timestamp", PythonTimestamp, METH_VARARGS, PythonDocText(pdiTimestamp));
  AddMethod("DateFromTicks", PythonDateFromTicks, METH_VARARGS, PythonDocText(pdiDateFromTicks));
  AddMethod("TimeFromTicks", PythonTimeFromTicks, METH_VARARGS, PythonDocText(pdiTimeFromTicks));
  AddMethod("TimestampFromTicks", PythonTimestampFromTicks, METH_VARARGS, PythonDocText(pdiTimestampFromTicks));
  AddMethod("Binary", PythonBinaryFunction, METH_VARARGS, PythonDocText(pdiBinary));

  const TPythonModuleInfo& info = GetModuleInfoClass();
  const std::string name = info.GetModuleName();
  if (name.empty() || *PythonDocText(pdiModule) == '\0' || *PythonDocText(pdiConnect) == '\0')
    throw Exception("the TPythonModuleInfo.GetModuleName method must be overriden");
  // The definition stores only raw character pointers, so the name and the doc text are held in
  // members that live as long as it does.
  moduleName_ = name;
  moduleDoc_ = PythonModuleVersionText(info);

  moduleDef_ = PyModuleDef{PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
  moduleDef_.m_name = moduleName_.c_str();
  moduleDef_.m_doc = moduleDoc_.c_str();
  // A size of -1 tells the interpreter that the module keeps its state in process globals and has
  // no state block of its own.
  moduleDef_.m_size = -1;
  // Taken after the last AddMethod call, so the definition sees the complete table.
  moduleDef_.m_methods = Methods();
  moduleDef_.m_free = FreeModule;
}

// Readies the types in a fixed order, the error type first. The first failure stops the loop, and
// ModuleTypeOf then retires the whole module type.
void TPythonModuleType::ReadyTypes() {
  struct TStep {
    TPythonObjectType* type;
    const char* label;
  };
  const TStep steps[] = {
      {errorType_.get(), "Error"},
      {connectionType_.get(), "connection"},
      {cursorType_.get(), "cursor"},
      {descriptionType_.get(), "description"},
      {binaryType_.get(), "binary"},
      {dbTypesType_.get(), "typecast"},
      {specificType_.get(), "specific"},
      {nanType_.get(), "NaN"},
      {infinityType_.get(), "infinity"},
      {negInfinityType_.get(), "neginfinity"},
      {connectionPoolType_.get(), "connection_pool"},
      {poolingType_.get(), "connection_pool"},
  };
  for (const TStep& step : steps) {
    if (step.type == nullptr) continue;  // a type not built yet
    // The connection type finds the error type through its owner.
    if (!step.type->InitType(nullptr)) {
      // The Python error is replaced by a native one that names the type. A failing cursor type
      // makes the import report "`cursor` type object initialization failed".
      PyErr_Clear();
      throw Exception(Format("`%s` type object initialization failed", step.label));
    }
  }
}

// ---------------------------------------------------------------------------
// Module object

TPythonModule::TPythonModule(TPythonModuleType* owner) : owner_(owner) {}

// Releases the module's own references; the ones stored in the Python module's dictionary are
// separate and end with that dictionary.
TPythonModule::~TPythonModule() {
  PyClear(nan_);
  PyClear(infinity_);
  PyClear(negInfinity_);
  PyClear(pooling_);
}

// Creates the Python module first and then the holders for the standard library classes.
// MakeCurrent links those holders, so it must not run before this method is done.
void TPythonModule::Create() {
  InitConnectionPoolManagers();
  CreateModule();
  PyObject* module = PythonInstance();
  // The interpreter has already set its error; InitPythonModule sees the null instance and leaves
  // that error in place.
  if (module == nullptr) return;
  try {
    dateTime_ = std::make_unique<TPythonDateTime_CAPI>();
    array_ = std::make_unique<TPythonArray_CAPI>();
    decimal_ = std::make_unique<TPythonDecimal_CAPI>();
  } catch (...) {
    // The pointer is forgotten before the reference is dropped, because the release may destroy
    // the Python module at once.
    SetPythonInstance(nullptr);
    Py_DECREF(module);
    throw;
  }
}

TDBTypeInfos& TPythonModule::GetDBTypeInfos() const { return DBTypeInfos(); }

// The base module knows no server types, so its type objects are created with empty dictionaries.
std::vector<uint16_t> TPythonModule::GetTypeCodes(TPythonDbType) const { return {}; }

// Takes over the reference to `value` whether it succeeds or throws. A caller that wants to keep
// the object passes PyNewRef of it. A null value is accepted and turned into EPythonError, so the
// result of a creating call can be passed on directly.
void TPythonModule::AddObject(const char* name, PyObject* value) {
  if (value == nullptr) throw EPythonError("cannot create the module attribute");
  if (PyModule_AddObject(PythonInstance(), name, value) < 0) {
    // PyModule_AddObject takes the reference only on success, so it has to be released here on
    // failure.
    Py_DECREF(value);
    throw EPythonError("cannot add the module attribute");
  }
}

// Publishes every registered class, including any that a derived error type has added. The
// registry lends its classes, so each gets a new reference for the module.
void TPythonModule::AddExceptions() {
  TPythonErrorType* errors = owner_->ErrorType();
  for (size_t i = 0; i < errors->Count(); ++i)
    AddObject(errors->Names(i).c_str(), PyNewRef(errors->Exceptions(i)));
}

// Creates a type object whose dictionary maps each type code to the lower-case type name. Any
// failure throws, which makes the import fail.
void TPythonModule::AddTypeObject(const char* name, const std::vector<uint16_t>& codes) {
  TPyRef object(NewDbTypesObject(owner_->DbTypesType()->TypeRecord(), name));
  if (!object) throw EPythonError("cannot create a type object");
  // Borrowed from the object, which `object` keeps alive until it is handed over.
  PyObject* values = reinterpret_cast<TPyDbTypesRec*>(object.Get())->values;
  const TDBTypeInfos& infos = GetDBTypeInfos();
  for (uint16_t code : codes) {
    const TDBTypeInfo* info = infos.FindTypeInfo(code);
    // A code without type information stops the import rather than leaving a gap in the
    // dictionary.
    if (info == nullptr) throw Exception(Format("cannot find type info for %d", static_cast<int>(code)));
    TPyRef key(PyLong_FromLong(code));
    TPyRef text(TextToPythonString(LowerCaseAscii(info->Name)));
    // The dictionary takes its own references. A code listed twice sets the same key to the same
    // text again, so the second msDecimal of NUMBER adds no entry.
    if (!key || !text || PyDict_SetItem(values, key.Get(), text.Get()) < 0)
      throw EPythonError("cannot fill a type object");
  }
  AddObject(name, object.Release());
}

void TPythonModule::AddTypeObjects() {
  static const char* const kNames[] = {"STRING", "BINARY", "NUMBER", "DATETIME", "ROWID"};
  // The kind is also the index into kNames, so pdString to pdRowId must run from 0 to 4 in the
  // order of the names.
  for (int kind = pdString; kind <= pdRowId; ++kind)
    AddTypeObject(kNames[kind], GetTypeCodes(static_cast<TPythonDbType>(kind)));
  AddObject("binary", PyNewRef(reinterpret_cast<PyObject*>(owner_->BinaryType()->TypeRecord())));
  // The specific type's name ("specific") in upper case.
  AddTypeObject("SPECIFIC", GetTypeCodes(pdSpecific));

  auto* nanType = static_cast<TPythonSpecialNumberType*>(owner_->NaNType());
  auto* infinityType = static_cast<TPythonSpecialNumberType*>(owner_->InfinityType());
  auto* negInfinityType = static_cast<TPythonSpecialNumberType*>(owner_->NegInfinityType());
  // The module keeps one reference for the classifiers' links and gives a second one to the Python
  // module.
  nan_ = nanType->NewInstance();
  if (nan_ == nullptr) throw EPythonError("cannot create NaN");
  AddObject("NaN", PyNewRef(nan_));
  infinity_ = infinityType->NewInstance();
  if (infinity_ == nullptr) throw EPythonError("cannot create Infinity");
  AddObject("Infinity", PyNewRef(infinity_));
  negInfinity_ = negInfinityType->NewInstance();
  if (negInfinity_ == nullptr) throw EPythonError("cannot create -Infinity");
}

void TPythonModule::AddConnectionPool() {
  TPythonObjectType* pooling = owner_->ConnectionPoolingType();
  if (pooling == nullptr) return;  // the pool objects are not built yet
  // The type is called without arguments, as Python code would do it. The module keeps the result
  // and the Python module gets its own reference.
  pooling_ = PyObject_CallObject(reinterpret_cast<PyObject*>(pooling->TypeRecord()), nullptr);
  if (pooling_ == nullptr) throw EPythonError("cannot create the connection pool object");
  AddObject("connection_pool", PyNewRef(pooling_));
}

void TPythonModule::CreateModule() {
  PyObject* module = PyModule_Create2(owner_->ModuleDef(), kModuleApiVersion);
  // Set before anything is added, because AddObject reaches the Python module through
  // PythonInstance().
  SetPythonInstance(module);
  if (module == nullptr) return;
  try {
    AddExceptions();
    AddTypeObjects();
    AddConnectionPool();
    AddObject("apilevel", PyUnicode_FromString("2.0"));
    // In DB-API terms, level 2 lets threads share the module and its connections, but not cursors.
    AddObject("threadsafety", PyLong_FromLong(2));
    AddObject("paramstyle", PyUnicode_FromString(PythonParamStyleName(GetParamStyle())));
    AddObject("version", TextToPythonString(owner_->GetModuleInfoClass().GetVersion()));
  } catch (...) {
    // Gives up the half-filled module. It is in no list yet, so the FreeModule call that follows
    // from the release does nothing.
    SetPythonInstance(nullptr);
    Py_DECREF(module);
    throw;
  }
}

TPythonParamStyle TPythonModule::GetParamStyle() const { return psNamed; }

uint16_t TPythonModule::GetTimeDataType() const { return dtTime; }

// Chooses the data type for a Python value by its kind. A kind without a case gives 0, the same
// answer as when no module is current. The subtype is reset first, so the caller never reads an
// old one.
uint16_t TPythonModule::GetDataTypeByKind(TPythonType kind, int32_t size, uint16_t& subType) const {
  subType = 0;
  switch (kind) {
    case ptLong: return dtInt64;
    case ptFloat: return dtFloat;
    // The limit is inclusive: a size of 65535 gives dtString, 65536 gives dtMemo.
    case ptUnicode: return size <= 65535 ? dtString : dtMemo;
    // Bytes above what a record's 16-bit length word holds go as a blob,
    // as binary objects always do.
    case ptBytes: return size <= 65535 ? dtBytes : dtBlob;
    case ptBinary: return dtBlob;
    case ptDate: return dtDate;
    // Goes through the virtual method, so a derived module can send times as another type; the
    // tavrin module gives dtSQLTimeStamp.
    case ptTime: return GetTimeDataType();
    case ptDateTime: return dtSQLTimeStamp;
    case ptBool: return dtBoolean;
    case ptDecimal: return dtFMTBCD;  // exact, sent as DECIMAL with its own precision and scale
    default: return 0;
  }
}

uint16_t TPythonModule::GetSpecificDataType(PyTypeObject*, uint16_t& subType) const {
  subType = 0;
  return 0;
}

// The opposite direction: the Python kind for a data type number. The numeric ranges do not
// overlap; 24, for example, falls in 23 to 25 and gives ptDateTime. A number in none of the tests,
// such as 0, gives ptUnknown unless it equals one of the two named time types.
TPythonType TPythonModule::GetKindByDataType(uint16_t dataType, uint16_t) const {
  if ((dataType >= 1 && dataType <= 6) || dataType == 32 || dataType == 33 || dataType == 39) return ptUnicode;
  if (dataType >= 7 && dataType <= 14) return ptLong;
  if (dataType >= 15 && dataType <= 20) return ptFloat;
  if (dataType == 21) return ptDate;
  if (dataType == 22 || dataType == dtPythonTime || dataType == dtTimeStampTime) return ptTime;
  if (dataType >= 23 && dataType <= 25) return ptDateTime;
  if (dataType == 26) return ptBool;
  if (dataType >= 27 && dataType <= 30) return ptBytes;
  if (dataType == 31) return ptBinary;
  if ((dataType >= 35 && dataType <= 38) || dataType == 40 || dataType == 41) return ptSpecific;
  return ptUnknown;
}

std::vector<uint16_t> TPythonTavrinModule::GetTypeCodes(TPythonDbType kind) const {
  switch (kind) {
    case pdString: return {msChar, msVarchar, msText, msNChar, msNVarchar, msNText};
    case pdBinary: return {msBinary, msVarbinary, msImage};
    case pdNumber:
      // Decimal twice: once for DECIMAL, once for NUMERIC.
      return {msBit,     msTinyint,    msSmallint, msInt,   msBigint, msDecimal,
              msDecimal, msSmallmoney, msMoney,    msFloat, msReal};
    case pdDateTime:
      return {msDatetime, msSmalldatetime, msDate, msTime, msDatetime2, msDatetimeoffset, msTimestamp};
    case pdRowId: return {msUniqueIdentifier};
    // SPECIFIC still becomes a module attribute, with an empty dictionary.
    case pdSpecific: return {};
  }
  return {};
}

uint16_t TPythonTavrinModule::GetTimeDataType() const { return dtSQLTimeStamp; }

TPythonType TPythonTavrinModule::GetKindByDataType(uint16_t dataType, uint16_t subType) const {
  // The subtype decides here: a timestamp marked dtTimeStampTime is a time, and with another
  // subtype the tests below apply.
  if (dataType == dtSQLTimeStamp && subType == dtTimeStampTime) return ptTime;
  // Server type codes are tested before the base method, so they win over any range the same
  // number would fall into there.
  if (dataType == msDatetime) return ptDateTime;
  if (dataType == msDate) return ptDate;
  if (dataType == msTime) return ptTime;
  return TPythonModule::GetKindByDataType(dataType, subType);
}

const TPythonModuleClass& TPythonTavrinModule::Class() {
  struct TTavrinModuleClass : TPythonModuleClass {
    std::unique_ptr<TPythonModule> Create(TPythonModuleType* owner) const override {
      return std::make_unique<TPythonTavrinModule>(owner);
    }
  };
  static const TTavrinModuleClass cls;
  return cls;
}

// ---------------------------------------------------------------------------
// The tavrin module type

const TPythonModuleClass& TPythonTavrinModuleType::GetModuleClass() const { return TPythonTavrinModule::Class(); }

const TPythonModuleInfo& TPythonTavrinModuleType::GetModuleInfoClass() const {
  return TPythonTavrinModuleInfo::Instance();
}

TPythonTypeClass<TPythonErrorType> TPythonTavrinModuleType::GetErrorTypeClass() const {
  return &MakePythonType<TPythonTavrinErrorType, TPythonErrorType>;
}

TPythonTypeClass<TPythonObjectType> TPythonTavrinModuleType::GetConnectionTypeClass() const {
  return &MakePythonType<TPythonTavrinConnectionType>;
}
TPythonTypeClass<TPythonObjectType> TPythonTavrinModuleType::GetCursorTypeClass() const {
  return &MakePythonType<TPythonTavrinCursorType>;
}

TPythonTypeClass<TPythonObjectType> TPythonTavrinModuleType::GetConnectionPoolTypeClass() const {
  return &MakePythonType<TPythonConnectionPoolType>;
}
TPythonTypeClass<TPythonObjectType> TPythonTavrinModuleType::GetConnectionPoolingTypeClass() const {
  return &MakePythonType<TPythonConnectionPoolingType>;
}

// ---------------------------------------------------------------------------
// Process-wide state and the import

TPythonModuleType* PythonModuleType() noexcept {
  // The type is reached through the current module object, so this is null before the first import
  // and after the last module is freed.
  TPythonModule* module = State().current;
  return module != nullptr ? module->Owner() : nullptr;
}

TPythonModule* CurrentPythonModule() noexcept { return State().current; }

TPythonErrorHandler& ModuleErrorHandler() {
  // Without a module there is still a handler to raise through; it has no owner and uses whatever
  // registry is current.
  if (TPythonModule* module = CurrentPythonModule()) return module->ErrorHandler();
  // Never freed, like the rest of the module state.
  static TPythonErrorHandler* fallback = new TPythonErrorHandler(nullptr);
  return *fallback;
}

namespace {

// The readied singleton of `cls`, created and readied when there is none.
TPythonModuleType& ModuleTypeOf(TPythonModuleTypeClass cls) {
  TModuleState& s = State();
  // The key is the address of the creating function, so an export must pass the same function at
  // every import to get its singleton back.
  for (auto& [c, type] : s.moduleTypes)
    if (c == cls) return *type;
  std::unique_ptr<TPythonModuleType> type = cls();
  // The converters go into the provider's manager once per process.
  TConverterManager& manager = type->GetConverterManager();
  // Done before the types are built, and the flag is set even when the module class supplies no
  // registration function.
  if (!s.convertersRegistered) {
    if (TPythonConverterRegistration reg = type->GetModuleClass().GetConverterManagerClass()) reg(manager);
    s.convertersRegistered = true;
  }
  try {
    type->Create();
    type->ReadyTypes();
  } catch (...) {
    // Never used again, never freed (its readied records may be known to
    // the interpreter); the next import starts from scratch.
    s.retired.push_back(std::move(type));
    throw;
  }
  // Stored only after both steps succeeded, so the search above finds readied types only. The
  // returned reference stays valid when the vector grows, because the object itself is on the
  // heap.
  s.moduleTypes.emplace_back(cls, std::move(type));
  return *s.moduleTypes.back().second;
}

}  // namespace

// Runs one import: start the libraries, get the readied module type, build a module object and
// make it current. It returns the new Python module, or null with a Python error set.
PyObject* InitPythonModule(TPythonModuleTypeClass moduleTypeClass) {
  TModuleState& s = State();
  PyObject* result = nullptr;
  try {
    // Only the first live module starts the libraries, which matches FreeModule stopping them with
    // the last one.
    if (s.modules.empty()) StartLibraries();
    RegisterSSHIOHandler();
    RegisterSSLIOHandler();
    TPythonModuleType& type = ModuleTypeOf(moduleTypeClass);
    std::unique_ptr<TPythonModule> module = type.GetModuleClass().Create(&type);
    module->Create();
    result = module->PythonInstance();
    if (result != nullptr) {
      // The list takes ownership before the module is made current, since the links will point
      // into it. From here on FreeModule decides when the native object ends.
      s.modules.push_back(std::move(module));
      MakeCurrent(s.modules.back().get());
      return result;
    }
    // A refused module creation keeps the interpreter's own error.
  } catch (const std::exception& e) {
    // The text is taken first because it may come from the pending Python error, which is then
    // replaced by the ImportError.
    const std::string message = ImportMessage(e);
    PyErr_SetString(PyExc_ImportError, message.c_str());
  }
  // A failed import leaves the working module as it was (readying a new
  // error type made its registry the current one).
  MakeCurrent(s.current);
  return nullptr;
}

}  // namespace tavrin

// The interpreter finds this function by its name, PyInit_ followed by the module name, so it has
// to change together with GetModuleName. It passes the same function pointer each time, so a
// repeated import reuses the readied singleton.
PyMODINIT_FUNC PyInit_tavrin(void) {
  return tavrin::InitPythonModule(&tavrin::MakePythonModuleType<tavrin::TPythonTavrinModuleType>);
}
