// The module `tavrin` itself: the module-type singleton that owns every type
// class of the Python layer and creates and readies them in a fixed order,
// the module object that builds the Python module (functions, exception
// classes, DB-API type objects, attributes), the module information, the
// holders of the `datetime` and `array` types, the kind tables and the
// export PyInit_tavrin.
//
// Invariants: a module-type class has at most one readied singleton, made
// on its first import and never used half-readied (a failed readying
// retires it; the next import starts again); type records are never freed
// while the interpreter may refer to them. The current module object is the
// newest one still alive; PythonModuleLinks() mirrors its objects and its
// module type's records, and its error registry is the one raised from. A
// failed import changes none of that. Everything runs with the interpreter
// lock held.
#pragma once

#include "python/py_errors.h"
#include "python/py_object.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavrin {

class TConverterManager;
class TDBTypeInfos;
class TPythonModule;
class TPythonModuleType;

// Creates a type class owned by the module type.
template <class T>
using TPythonTypeClass = std::unique_ptr<T> (*)(TPythonModuleType* owner);

template <class T, class Base = TPythonObjectType>
std::unique_ptr<Base> MakePythonType(TPythonModuleType* owner) {
  return std::make_unique<T>(owner);
}

// Fills a converter manager with the Python layer's converters.
using TPythonConverterRegistration = void (*)(TConverterManager& manager);

// The DB-API type objects, in the order of their kinds.
enum TPythonDbType : int { pdString = 0, pdBinary, pdNumber, pdDateTime, pdRowId, pdSpecific };

enum TPythonParamStyle : int { psNamed = 0, psQMark };
// "named", "qmark".
const char* PythonParamStyleName(TPythonParamStyle style) noexcept;

// Python-side data types of the value conversions (time of day records).
inline constexpr uint16_t dtPythonTime = 251;
inline constexpr uint16_t dtTimeStampTime = 252;

// ---------------------------------------------------------------------------
// Module information (class functions only: one static instance per class).
class TPythonModuleInfo {
 public:
  virtual ~TPythonModuleInfo() = default;
  // Abstract in the base: empty texts.
  virtual std::string GetModuleName() const { return {}; }
  virtual std::string GetDatabaseName() const { return {}; }
  virtual std::string GetVersion() const { return {}; }
  // The database name without blanks, in lower case.
  std::string GetShortDatabaseName() const;
};

class TPythonTavrinModuleInfo : public TPythonModuleInfo {
 public:
  std::string GetModuleName() const override;    // "tavrin"
  std::string GetDatabaseName() const override;  // "SQL Server"
  std::string GetVersion() const override;       // "1.3.0"
  static const TPythonTavrinModuleInfo& Instance();
};

// The module's doc text: title line, the module documentation, the version.
std::string PythonModuleVersionText(const TPythonModuleInfo& info);

// ---------------------------------------------------------------------------
// Holders of the standard types the module compares with and calls. Each
// keeps the references it was given; a type whose module cannot be
// imported stays null.
class TPythonDateTime_CAPI {
 public:
  TPythonDateTime_CAPI();  // imports `datetime`; an import failure leaves nulls
  ~TPythonDateTime_CAPI();
  TPythonDateTime_CAPI(const TPythonDateTime_CAPI&) = delete;
  TPythonDateTime_CAPI& operator=(const TPythonDateTime_CAPI&) = delete;

  PyObject* DateType() const noexcept { return types_[0]; }
  PyObject* DateTimeType() const noexcept { return types_[1]; }
  PyObject* TimeType() const noexcept { return types_[2]; }
  PyObject* DeltaType() const noexcept { return types_[3]; }
  PyObject* TZInfoType() const noexcept { return types_[4]; }
  PyObject* TimeZoneType() const noexcept { return types_[5]; }

 private:
  PyObject* types_[6] = {};  // date, datetime, time, timedelta, tzinfo, timezone (owned)
};

// Holds decimal.Decimal (the exact numerics' Python type). `decimal` is
// imported on first use, not at module start-up: most programs never fetch
// a decimal, and the import is not free.
class TPythonDecimal_CAPI {
 public:
  TPythonDecimal_CAPI() = default;
  ~TPythonDecimal_CAPI();
  TPythonDecimal_CAPI(const TPythonDecimal_CAPI&) = delete;
  TPythonDecimal_CAPI& operator=(const TPythonDecimal_CAPI&) = delete;

  // decimal.Decimal (borrowed), importing `decimal` when needed; null with
  // the import error cleared when it cannot be imported.
  PyObject* DecimalType() const;
  // The type when it was imported already, else null (never imports).
  PyObject* LoadedType() const noexcept { return decimal_; }

 private:
  mutable PyObject* decimal_ = nullptr;  // owned
};

class TPythonArray_CAPI {
 public:
  TPythonArray_CAPI();  // imports `array`; an import failure leaves null
  ~TPythonArray_CAPI();
  TPythonArray_CAPI(const TPythonArray_CAPI&) = delete;
  TPythonArray_CAPI& operator=(const TPythonArray_CAPI&) = delete;

  PyObject* ArrayType() const noexcept { return array_; }

 private:
  PyObject* array_ = nullptr;  // owned
};

// ---------------------------------------------------------------------------
// Class reference of module objects (its virtual constructor and class
// functions).
class TPythonModuleClass {
 public:
  virtual ~TPythonModuleClass() = default;
  virtual std::unique_ptr<TPythonModule> Create(TPythonModuleType* owner) const = 0;
  // The registration of the Python-side converters
  // (TPythonConverterManager::Register).
  virtual TPythonConverterRegistration GetConverterManagerClass() const;
};

// The module-type singleton: the module's function table and definition,
// and every type class of the Python layer.
class TPythonModuleType : public TPythonCustomType {
 public:
  TPythonModuleType();
  ~TPythonModuleType() override;

  // Builds the function table and the zeroed definition, creates the type
  // classes in their creation order, then InitModuleDef. Raises on failure.
  void Create();
  // Fills the function table and the module definition.
  virtual void InitModuleDef();
  // Readies the type classes in their ready order; raises
  // "`<label>` type object initialization failed" on the first refusal.
  virtual void ReadyTypes();

  // Class references.
  virtual const TPythonModuleClass& GetModuleClass() const;
  virtual const TPythonModuleInfo& GetModuleInfoClass() const;
  virtual TPythonTypeClass<TPythonErrorType> GetErrorTypeClass() const;
  // The classes of the connection, cursor, description and pool types;
  // null (no such type) until those types are built.
  virtual TPythonTypeClass<TPythonObjectType> GetConnectionTypeClass() const;
  virtual TPythonTypeClass<TPythonObjectType> GetCursorTypeClass() const;
  virtual TPythonTypeClass<TPythonObjectType> GetDescriptionTypeClass() const;
  virtual TPythonTypeClass<TPythonObjectType> GetBinaryTypeClass() const;
  virtual TPythonTypeClass<TPythonObjectType> GetDbTypesTypeClass() const;
  virtual TPythonTypeClass<TPythonObjectType> GetConnectionPoolTypeClass() const;
  virtual TPythonTypeClass<TPythonObjectType> GetConnectionPoolingTypeClass() const;
  // The converter manager the Python-side converters go into: that of the
  // SQL Server mapping rules.
  virtual TConverterManager& GetConverterManager() const;

  PyModuleDef* ModuleDef() noexcept { return &moduleDef_; }
  const std::string& ModuleName() const noexcept { return moduleName_; }

  TPythonErrorType* ErrorType() const noexcept { return errorType_.get(); }
  TPythonObjectType* ConnectionType() const noexcept { return connectionType_.get(); }
  TPythonObjectType* CursorType() const noexcept { return cursorType_.get(); }
  TPythonObjectType* DescriptionType() const noexcept { return descriptionType_.get(); }
  TPythonObjectType* BinaryType() const noexcept { return binaryType_.get(); }
  TPythonObjectType* DbTypesType() const noexcept { return dbTypesType_.get(); }
  TPythonObjectType* SpecificType() const noexcept { return specificType_.get(); }
  TPythonObjectType* NaNType() const noexcept { return nanType_.get(); }
  TPythonObjectType* InfinityType() const noexcept { return infinityType_.get(); }
  TPythonObjectType* NegInfinityType() const noexcept { return negInfinityType_.get(); }
  TPythonObjectType* ConnectionPoolType() const noexcept { return connectionPoolType_.get(); }
  TPythonObjectType* ConnectionPoolingType() const noexcept { return poolingType_.get(); }

 private:
  PyModuleDef moduleDef_{};
  std::string moduleName_;  // what m_name points at
  std::string moduleDoc_;   // what m_doc points at
  std::unique_ptr<TPythonErrorType> errorType_;
  std::unique_ptr<TPythonObjectType> connectionType_;
  std::unique_ptr<TPythonObjectType> cursorType_;
  std::unique_ptr<TPythonObjectType> descriptionType_;
  std::unique_ptr<TPythonObjectType> binaryType_;
  std::unique_ptr<TPythonObjectType> dbTypesType_;
  std::unique_ptr<TPythonObjectType> specificType_;
  std::unique_ptr<TPythonObjectType> nanType_;
  std::unique_ptr<TPythonObjectType> infinityType_;
  std::unique_ptr<TPythonObjectType> negInfinityType_;
  std::unique_ptr<TPythonObjectType> connectionPoolType_;
  std::unique_ptr<TPythonObjectType> poolingType_;
};

// The module type of `tavrin`: the SQL Server module, information, errors.
class TPythonTavrinModuleType : public TPythonModuleType {
 public:
  const TPythonModuleClass& GetModuleClass() const override;
  const TPythonModuleInfo& GetModuleInfoClass() const override;
  TPythonTypeClass<TPythonErrorType> GetErrorTypeClass() const override;
  TPythonTypeClass<TPythonObjectType> GetConnectionTypeClass() const override;
  TPythonTypeClass<TPythonObjectType> GetCursorTypeClass() const override;
  TPythonTypeClass<TPythonObjectType> GetConnectionPoolTypeClass() const override;
  TPythonTypeClass<TPythonObjectType> GetConnectionPoolingTypeClass() const override;
};

using TPythonModuleTypeClass = std::unique_ptr<TPythonModuleType> (*)();

template <class T>
std::unique_ptr<TPythonModuleType> MakePythonModuleType() {
  return std::make_unique<T>();
}

// ---------------------------------------------------------------------------
// The module object.
class TPythonModule : public TPythonInformativeObject {
 public:
  explicit TPythonModule(TPythonModuleType* owner);
  ~TPythonModule() override;

  // The constructor's work after construction (virtual calls): the pool
  // managers, CreateModule, then the datetime and array holders.
  void Create();

  virtual TDBTypeInfos& GetDBTypeInfos() const;
  // Database type codes of one DB-API type object (the base gives none).
  virtual std::vector<uint16_t> GetTypeCodes(TPythonDbType kind) const;
  virtual void AddTypeObjects();
  virtual void AddExceptions();
  virtual void AddConnectionPool();
  // Builds the Python module; on failure drops it and lets the error go on.
  virtual void CreateModule();
  virtual TPythonParamStyle GetParamStyle() const;
  virtual uint16_t GetTimeDataType() const;
  virtual uint16_t GetDataTypeByKind(TPythonType kind, int32_t size, uint16_t& subType) const;
  virtual uint16_t GetSpecificDataType(PyTypeObject* type, uint16_t& subType) const;
  virtual TPythonType GetKindByDataType(uint16_t dataType, uint16_t subType) const;

  TPythonModuleType* Owner() const noexcept { return owner_; }
  PyObject* NaN() const noexcept { return nan_; }
  PyObject* Infinity() const noexcept { return infinity_; }
  PyObject* NegInfinity() const noexcept { return negInfinity_; }
  PyObject* ConnectionPooling() const noexcept { return pooling_; }
  const TPythonDateTime_CAPI* DateTime() const noexcept { return dateTime_.get(); }
  const TPythonArray_CAPI* Array() const noexcept { return array_.get(); }
  const TPythonDecimal_CAPI* Decimal() const noexcept { return decimal_.get(); }

 protected:
  // Creates a dbtype object holding `codes`, names it and adds it.
  void AddTypeObject(const char* name, const std::vector<uint16_t>& codes);
  // Adds `value` (a new reference, consumed) as attribute `name`; raises
  // EPythonError when the interpreter refuses.
  void AddObject(const char* name, PyObject* value);

 private:
  TPythonModuleType* owner_;
  PyObject* nan_ = nullptr;  // owned: the special-number and pooling objects
  PyObject* infinity_ = nullptr;
  PyObject* negInfinity_ = nullptr;
  PyObject* pooling_ = nullptr;
  std::unique_ptr<TPythonDateTime_CAPI> dateTime_;
  std::unique_ptr<TPythonArray_CAPI> array_;
  std::unique_ptr<TPythonDecimal_CAPI> decimal_;
};

class TPythonTavrinModule : public TPythonModule {
 public:
  using TPythonModule::TPythonModule;
  std::vector<uint16_t> GetTypeCodes(TPythonDbType kind) const override;
  uint16_t GetTimeDataType() const override;  // dtSQLTimeStamp
  TPythonType GetKindByDataType(uint16_t dataType, uint16_t subType) const override;
  static const TPythonModuleClass& Class();
};

// ---------------------------------------------------------------------------
// Process-wide state and the import.

// The module type of the current module object (null when none).
TPythonModuleType* PythonModuleType() noexcept;
// The current module object (null when none).
TPythonModule* CurrentPythonModule() noexcept;
// The error handler of entries with no connection or cursor at hand: the
// current module object's, else a process-wide one.
TPythonErrorHandler& ModuleErrorHandler();

// The import: creates and readies the singleton of `moduleTypeClass` when
// it has none, builds a new module object (the current one from then on)
// and returns its Python instance (a new reference), or null with
// ImportError (or the interpreter's own error of a refused module creation)
// set.
PyObject* InitPythonModule(TPythonModuleTypeClass moduleTypeClass);

}  // namespace tavrin

extern "C" PyObject* PyInit_tavrin(void);
