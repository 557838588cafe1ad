// The DB-API cursor: the "cursor" type and its native object TPythonCursor,
// which owns the record set that runs each statement and holds its rows, a
// second record set for row-count statements, the SQL generator that writes
// them, the description tuple of the current result, the stored input
// sizes and the conversion buffer.
//
// Invariants: the cursor's connection pointer is null once the cursor is
// closed; the record sets, generator and sequences exist exactly between
// creation and Close; the parameter binding state lives only for one
// execute. Everything runs on the caller's thread with the interpreter lock
// held (the cursor takes no lock of its own).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/rtl_types.h"
#include "base/rtl_variant.h"
#include "access/sql_generator.h"
#include "memdata/data_types.h"
#include "python/py_object.h"

namespace tavrin {

class TCRRecordSet;
class TCRRecordSetClass;
class TCRFieldDesc;
class TFieldDesc;
class TParamDesc;
class TBlob;
class TPythonConnection;
class TPythonCursor;

// Instance record of "cursor".
struct TPyCursorRec {
  PyObject_HEAD
  PyObject* description;   // None or a tuple of description items (owned)
  TPythonObject* native;   // the TPythonCursor (owned by the instance)
  PyObject* connection;    // borrowed; null once the cursor is closed
  PyObject* owner;         // the connection, held until the cursor is freed, so a
                           // cursor whose connection is dropped by its caller works on
  int32_t arraysize;       // 1 after creation
  uint8_t closed;          // set by close()
};

enum TPythonCursorState : int {
  psNew = 0,
  psPrepared,
  psParamsSet,
  psExecuted,
  psFetching,
  psFetched,
  psClosing,
  psClosed,
};
// "NEW", "PREPARED", ... as repr shows them.
const char* PythonCursorStateName(TPythonCursorState state) noexcept;

enum TPythonCursorRowType : int { rtTuple = 0, rtList, rtDict, rtObject };
enum TPythonCursorFetchMode : int { fmOne = 0, fmMany, fmAll };
enum TPythonCursorScrollMode : int { smRelative = 0, smAbsolute };

// Operation codes of CheckState.
enum TPythonCursorOperation : int { coOther = 0, coExecute, coFetch };

// One parameter value of one row.
struct TPytonValueInfo {
  PyObject* Value = nullptr;  // borrowed; null = not given
  TPythonType Kind = ptUnknown;
  int64_t Size = 0;           // UTF-8 length of a str, length of bytes/binary, else 0
};
using TPytonValueInfos = std::vector<TPytonValueInfo>;

struct TPythonParamInfo {
  TPythonType Kind = ptUnknown;  // 0 = not declared
  uint16_t DataType = 0;         // 0 = none declared
  int64_t Size = 0;              // declared maximum length
  TPytonValueInfos Values;       // one per row
};
using TPythonParamInfos = std::vector<TPythonParamInfo>;

struct TPythonParamInfoRec {
  int32_t RowCount = 1;
  TPythonParamInfos Params;
};

// Answers the SQL generator's questions about the cursor's statement. The
// generator creates it; the cursor then points it back at itself.
class TPythonSQLGeneratorService : public TSQLGeneratorService {
 public:
  TAVRIN_CLASS(TPythonSQLGeneratorService, TSQLGeneratorService)

  void SetCursor(TPythonCursor* cursor) noexcept { cursor_ = cursor; }
  void* GetOldRecBuf() override { return nullptr; }
  void* GetNewRecBuf() override { return nullptr; }
  // The final statement text of the record set's command.
  void GetFinalSQL(std::string& text) override;
  // The statement text as it was set on the command.
  void GetUserSQL(std::string& text) override;
  // No table: an empty text.
  void GetTableName(std::string& text);

 private:
  TPythonCursor* cursor_ = nullptr;
};

// ---------------------------------------------------------------------------
// Type classes.
class TPythonCursorType : public TPythonObjectType {
 public:
  explicit TPythonCursorType(TPythonModuleType* owner);
  std::unique_ptr<TPythonObject> CreateObject() override;
  bool InitType(PyObject* argument) override;

 protected:
  // The method, member and attribute table of the base cursor.
  void AddBaseEntries();
};

class TPythonTavrinCursorType : public TPythonCursorType {
 public:
  using TPythonCursorType::TPythonCursorType;
  std::unique_ptr<TPythonObject> CreateObject() override;
  // Adds callproc first, then the base table.
  bool InitType(PyObject* argument) override;
};

// ---------------------------------------------------------------------------
// The native cursor.
class TPythonCursor : public TPythonDbObject {
 public:
  TPythonCursor();
  ~TPythonCursor() override;

  // ---- type casts (Part of the value conversions) ----
  void AddTypeCast(int32_t typeCode, uint16_t dataType, int32_t size) override;
  void AddTypeCast(const std::string& columnName, uint16_t dataType, int32_t size) override;
  void ClearTypeCast() override;

  // ---- set-up ----
  virtual const TCRRecordSetClass& GetRecordSetClass() const;
  virtual const TDASQLGeneratorClass& GetSQLGeneratorClass() const;
  virtual void CreateRecordSet();
  virtual void SetupRecordSet();
  virtual void CreateCountRecordSet();
  virtual void SetupCountRecordSet();
  // Stores name and connection, builds the record sets and the generator,
  // registers with the connection; state psNew.
  void InitCursor(TPythonConnection* connection, const std::string& name);

  // ---- description (defined with the description objects) ----
  virtual void FillDescription(TFieldDesc& field, PyObject* item);
  void BuildDescription();
  // The description tuple (new reference) or None.
  PyObject* GetDescriptionObject();

  // ---- value conversion (defined with the value conversions) ----
  // Writes a Python value as a raw value of `dataType`; returns a pointer to
  // its bytes (the conversion buffer or the object's own bytes).
  virtual void* PythonToValue(PyObject* value, TPythonType kind, uint16_t dataType, int64_t& length);
  // Text field (UTF-8 bytes) to str.
  virtual PyObject* FieldToStr(const void* data, int64_t length);
  // Memo field (a blob) to str.
  virtual PyObject* FieldToStr(TBlob* blob);
  // Field value to a Python object (new reference); null with an error set.
  virtual PyObject* FieldToPython(const void* data, TPythonType kind, uint16_t dataType, uint16_t subDataType,
                                  int64_t length);
  // A raw value of `dataType` to a variant through the record set.
  virtual void ValueToVariant(const void* data, int64_t length, uint16_t dataType, Variant& value);
  // Kind-to-kind conversion; nothing in this module calls it.
  virtual PyObject* ApplyTypeCast(PyObject* value, TPythonType fromKind, TPythonType toKind);

  // ---- rows ----
  virtual bool SupportsObjectRows() const { return false; }
  // False for an unknown name.
  virtual bool SetRowType(const std::string& name);

  // ---- parameters ----
  virtual void SetInputSize(TPythonParamInfoRec& state, int32_t index);
  virtual void FillValueInfo(TPytonValueInfo& info, PyObject* value);
  virtual void SetParamDataType(TParamDesc& param, uint16_t dataType, uint16_t subDataType);
  virtual void PrepareParam(TParamDesc& /*param*/, uint16_t /*dataType*/, int64_t /*size*/) {}
  // Value of lastrowid (new reference).
  virtual PyObject* GetLastRowId();
  // Part of the fetch side: closes and frees everything.
  virtual void Close();
  virtual void SetCommandSQL(const std::string& text);

  // ---- stored procedures (defined with callproc) ----
  // The call text for a procedure name.
  virtual std::string BuildProcCall(const std::string& procName);
  // The call text of a procedure the server did not describe, with a
  // marker for each value of the callproc in progress.
  std::string UndescribedProcCall(const std::string& callText);
  // Reads the reply past the first result set once it is read whole.
  void ReadPastFirstResult();
  // Tuple of every parameter's value, or None (new reference).
  virtual PyObject* GetProcResult();
  // One parameter's value after the call (new reference; null with error).
  virtual PyObject* ParamValueToPython(TParamDesc& param);

  // ---- state and execution ----
  // False with a Python error set when the operation is not allowed.
  bool CheckState(TPythonCursorOperation operation);
  bool HasRows();
  // The common path of execute, executemany and callproc: the cursor (or
  // the procedure result) as a new reference; null with an error set.
  PyObject* Execute(const std::string& text, bool procCall, PyObject* params, bool many);
  // Puts the text on the command (unless it is already there without a
  // result); true when the statement runs inside an automatic transaction,
  // which Execute begins once the values are bound.
  bool SetSQL(const std::string& text);
  // Closes and unprepares the record set and drops the description.
  void ResetRecordSet();
  void BuildParamInfos(TPythonParamInfoRec& state, int32_t rows);
  void BindParamsBySequence(TPythonParamInfoRec& state, TPythonSequence& values, bool many);
  // Binds one parameter set; a parameter left without a value raises the
  // ProgrammingError that names it.
  void BindParamsByName(TPythonParamInfoRec& state, TPythonSequence& values, int32_t row);
  // An execute without values: the ProgrammingError naming the first
  // parameter when the statement has any.
  void CheckNoParams();
  // Row -1: all rows at once (the batch path).
  void AssignParams(TPythonParamInfoRec& state, int32_t row);
  void SetParamValue(TParamDesc& param, int32_t itemIndex, PyObject* value);
  void ExecuteCommand(TPythonParamInfoRec& state);
  int32_t GetRowCount();

  // ---- fetching ----
  void FetchRows(TPythonCursorFetchMode mode, int32_t count);
  bool Scroll(int32_t value, bool absolute);
  void AppendRow(std::unique_ptr<TPythonSequence>& row);
  // Appends a row object (the reference is consumed) to the fetch result.
  void AppendRowObject(PyObject* object);
  // Forgets the rows an earlier fetchall kept (the result they came from
  // is gone).
  void DropKeptRows() noexcept;
  TPythonType RowSequenceKind() const noexcept;
  int32_t GetRowNumber() const noexcept;
  // The last fetch's row or list (new reference), or None.
  PyObject* GetFetchResult();

  // ---- accessors ----
  TPyCursorRec* Rec() const noexcept { return reinterpret_cast<TPyCursorRec*>(PythonInstance()); }
  TPythonConnection* Connection() const noexcept { return connection_; }
  TCRRecordSet* RecordSet() const noexcept { return recordSet_.get(); }
  TCRRecordSet* CountRecordSet() const noexcept { return countRecordSet_.get(); }
  TDASQLGenerator* SQLGenerator() const noexcept { return generator_.get(); }
  TPythonCursorState State() const noexcept { return state_; }
  void SetState(TPythonCursorState state) noexcept { state_ = state; }
  TPythonCursorRowType RowType() const noexcept { return rowType_; }
  const std::string& Name() const noexcept { return name_; }
  const std::string& StatementText() const noexcept { return statementText_; }
  int32_t DescriptionCount() const noexcept { return descriptionCount_; }
  // The conversion buffer, grown to at least `size` bytes.
  uint8_t* Buffer(size_t size);
  size_t BufferSize() const noexcept { return buffer_.size(); }
  TPythonSequence* Description() const noexcept { return description_.get(); }
  void SetDescription(std::unique_ptr<TPythonSequence> description);
  int32_t& DescriptionCountRef() noexcept { return descriptionCount_; }
  // Replaces the stored input sizes (null drops them).
  void SetInputSizes(std::unique_ptr<TPythonSequence> sizes) { inputSizes_ = std::move(sizes); }
  TPythonSequence* InputSizes() const noexcept { return inputSizes_.get(); }

 protected:
  TPythonConnection* connection_ = nullptr;
  std::unique_ptr<TPythonSequence> description_;
  std::unique_ptr<TPythonSequence> inputSizes_;
  std::unique_ptr<TPythonSequence> fetchResult_;
  std::string name_;
  TPythonCursorState state_ = psNew;
  std::string statementText_;
  std::vector<uint8_t> buffer_;
  int32_t descriptionCount_ = 0;
  // The record set's describe count the description was built at.
  uint64_t descriptionDescribed_ = 0;
  int32_t rowCount_ = -1;
  bool rowCountKnown_ = false;
  int32_t rowNumber_ = 0;
  std::unique_ptr<TCRRecordSet> countRecordSet_;
  std::unique_ptr<TDASQLGenerator> generator_;
  std::unique_ptr<TCRRecordSet> recordSet_;
  TPythonCursorRowType rowType_ = rtTuple;
  // A fetchall of tuple rows from the first row keeps the tuples it hands
  // out here while the record cache gives their records back, so the peak
  // memory of a fetchall is the Python rows, not the rows twice. Rows 0 ..
  // keptRows_.size()-1 are served from here (the same immutable tuples);
  // the cache holds the rows after them (none once a fetchall ended), its
  // first item being row keptRows_.size(). cacheRewind_: the cache must be
  // read again from its first item (the cursor was scrolled into the kept
  // rows and its position in the cache no longer stands).
  std::vector<TPyRef> keptRows_;
  bool cacheRewind_ = false;

  friend class TPythonCursorType;
};

class TPythonTavrinCursor : public TPythonCursor {
 public:
  const TCRRecordSetClass& GetRecordSetClass() const override;
  const TDASQLGeneratorClass& GetSQLGeneratorClass() const override;
  void CreateRecordSet() override;
  PyObject* FieldToStr(const void* data, int64_t length) override;
  PyObject* FieldToStr(TBlob* blob) override;
  PyObject* FieldToPython(const void* data, TPythonType kind, uint16_t dataType, uint16_t subDataType,
                          int64_t length) override;
  PyObject* GetLastRowId() override;
};

// The native cursor behind a Python cursor object (null when not one).
TPythonCursor* PythonCursorOf(PyObject* object) noexcept;

// The arguments of execute and callproc: (text, parameters...). The text is
// the first item trimmed (empty when it is no str; a str also clears the
// description); the parameters are the second item or, with more items,
// the tuple of the rest (held by `rest`), null with none. Raises the
// ProgrammingError `missing` without a first item, `invalid` when the text
// is empty, and then returns false.
bool ReadOperationArgs(TPythonCursor& cursor, PyObject* args, const char* missing, const char* invalid,
                       std::string& text, TPyRef& rest, PyObject*& params);

// The native cursor of an entry's self when it may run the operation; else
// null with InterfaceError "the cursor already closed" or the state's error.
TPythonCursor* CheckedPythonCursor(PyObject* self, TPythonCursorOperation operation);

// Python entries of addtypecast / cleartypecast and callproc (defined with
// the value conversions and the stored-procedure calls).
PyObject* PythonCursorAddTypeCast(PyObject* self, PyObject* args);
PyObject* PythonCursorClearTypeCast(PyObject* self, PyObject* args);
PyObject* PythonCursorCallProc(PyObject* self, PyObject* args);
// Documentation strings of those entries.
extern const char* const SCursorAddTypeCastDoc;
extern const char* const SCursorClearTypeCastDoc;
extern const char* const SCursorCallProcDoc;

}  // namespace tavrin
