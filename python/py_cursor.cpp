// TPythonCursor, execute side: creation and set-up of the record sets and
// the SQL generator, the state check, SetSQL, parameter binding by
// position and by name, the execution over one or many parameter sets,
// the row count and lastrowid; the SQL generator service.
//
// Invariants: the binding state of one execute never outlives it; a
// transaction the cursor started for a statement is ended or rolled back
// before Execute returns; rowcount is the sum of the server's counts of
// every parameter set; each parameter set of an executemany runs (a
// pending result of the previous set is drained first).
#include "python/py_cursor.h"

#include <algorithm>
#include <cstring>

#include "access/cr_command.h"
#include "access/cr_connection.h"
#include "access/cr_props.h"
#include "access/cr_record_set.h"
#include "access/mssql_generator.h"
#include "access/param_desc.h"
#include "base/byte_conv.h"
#include "base/rtl_sysutils.h"
#include "base/rtl_bcd.h"
#include "memdata/blob.h"
#include "memdata/sql_timestamp.h"
#include "mssql/sql_command.h"
#include "mssql/tds7_record_set.h"
#include "python/py_binary.h"
#include "python/py_connection.h"
#include "python/py_converters.h"
#include "python/py_errors.h"
#include "python/py_module.h"
#include "typemap/converter_manager.h"
#include "typemap/map_rules.h"

namespace tavrin {

namespace {

constexpr size_t kInitialBufferSize = 1024;

TPythonModule& Module() {
  TPythonModule* module = CurrentPythonModule();
  if (module == nullptr) throw Exception("the module is not initialized");
  return *module;
}

// A blob parameter's item holds a value now (a single value keeps its
// null flag on the parameter, an array item in its blob).
void MarkBlobAssigned(TParamDesc& param, int32_t itemIndex) {
  if (param.GetArraySize() < 2) param.SetNull(false);
  else param.SetItemNull(itemIndex, false);
}

}  // namespace

const char* PythonCursorStateName(TPythonCursorState state) noexcept {
  switch (state) {
    case psNew: return "NEW";
    case psPrepared: return "PREPARED";
    case psParamsSet: return "PARAMETERS SET";
    case psExecuted: return "EXECUTED";
    case psFetching: return "FETCHING";
    case psFetched: return "FETCHED";
    case psClosing: return "CLOSING";
    case psClosed: return "CLOSED";
  }
  return "UNKNOWN";
}

// ---------------------------------------------------------------------------
// The SQL generator service.

void TPythonSQLGeneratorService::GetFinalSQL(std::string& text) {
  text.clear();
  if (cursor_ != nullptr && cursor_->RecordSet() != nullptr && cursor_->RecordSet()->GetCommand() != nullptr)
    text = cursor_->RecordSet()->GetCommand()->GetFinalSQLText();
}

void TPythonSQLGeneratorService::GetUserSQL(std::string& text) {
  text.clear();
  if (cursor_ != nullptr && cursor_->RecordSet() != nullptr && cursor_->RecordSet()->GetCommand() != nullptr)
    text = cursor_->RecordSet()->GetCommand()->GetSQL();
}

void TPythonSQLGeneratorService::GetTableName(std::string& text) { text.clear(); }

// ---------------------------------------------------------------------------
// Creation and set-up.

TPythonCursor::TPythonCursor() : buffer_(kInitialBufferSize) {}

TPythonCursor::~TPythonCursor() {
  try {
    if (state_ < psClosing) Close();
  } catch (...) {
    // A destructor cannot report; the members below free what is left.
  }
}

const TCRRecordSetClass& TPythonCursor::GetRecordSetClass() const { return TCRRecordSet::Class(); }

const TDASQLGeneratorClass& TPythonCursor::GetSQLGeneratorClass() const { return TDASQLGenerator::Class(); }

void TPythonCursor::CreateRecordSet() {
  recordSet_ = GetRecordSetClass().CreateRecordSet();
  if (!recordSet_) throw Exception("cannot create the record set");
  recordSet_->SetConnection(connection_->CoreConnection());
}

void TPythonCursor::SetupRecordSet() {
  recordSet_->SetBooleanOption(true);
  recordSet_->SetProp(prStringsInRecord, Variant(false));
  recordSet_->SetProp(prRecordSetFlag14, Variant(true));
  recordSet_->SetProp(prFetchAll, Variant(true));
}

void TPythonCursor::CreateCountRecordSet() {
  countRecordSet_ = GetRecordSetClass().CreateRecordSet();
  if (!countRecordSet_) throw Exception("cannot create the record set");
  countRecordSet_->SetConnection(connection_->CoreConnection());
}

void TPythonCursor::SetupCountRecordSet() {
  countRecordSet_->SetProp(prFetchAll, Variant(false));
  countRecordSet_->SetProp(prRecordSetFlag37, Variant(false));
}

void TPythonCursor::InitCursor(TPythonConnection* connection, const std::string& name) {
  name_ = name;
  connection_ = connection;
  CreateRecordSet();
  SetupRecordSet();
  CreateCountRecordSet();
  SetupCountRecordSet();
  generator_ = GetSQLGeneratorClass().Create(TSQLGeneratorServiceClass::Of<TPythonSQLGeneratorService>());
  if (!generator_) throw Exception("cannot create the SQL generator");
  if (auto* service = dynamic_cast<TPythonSQLGeneratorService*>(&generator_->GetService())) service->SetCursor(this);
  generator_->SetRecordSet(recordSet_.get());
  rowCount_ = -1;
  rowCountKnown_ = false;
  rowNumber_ = 0;
  connection_->RegisterCursor(this, olAdd);
  state_ = psNew;
}

uint8_t* TPythonCursor::Buffer(size_t size) {
  if (buffer_.size() < size) buffer_.resize(size);
  return buffer_.data();
}

void TPythonCursor::SetDescription(std::unique_ptr<TPythonSequence> description) {
  description_ = std::move(description);
}

// ---------------------------------------------------------------------------
// State.

bool TPythonCursor::CheckState(TPythonCursorOperation operation) {
  if (state_ == psClosed || state_ == psClosing || recordSet_ == nullptr) {
    ErrorHandler().RaiseByName("InterfaceError", "the cursor already closed");
    return false;
  }
  if (operation == coExecute) {
    if (!name_.empty() && state_ > psParamsSet) {
      ErrorHandler().RaiseByName("ProgrammingError", "named cursor can not be executed more than once");
      return false;
    }
  } else if (operation == coFetch) {
    if (state_ <= psParamsSet) {
      ErrorHandler().RaiseByName("ProgrammingError", "cannot fetch from a cursor which is not executed yet");
      return false;
    }
    if (!HasRows()) {
      ErrorHandler().RaiseByName("ProgrammingError", "the cursor does not return rows");
      return false;
    }
  }
  return true;
}

bool TPythonCursor::HasRows() {
  if (!recordSet_) return false;
  if (auto* tds = dynamic_cast<TTDSRecordSet*>(recordSet_.get()))
    if (tds->IsCommandExecuting()) return true;
  TCRCommand* command = recordSet_->GetCommand();
  if (command == nullptr) return false;
  const TParsedSQLType kind = command->GetSQLType();
  return kind == qtSelect || kind == qtCursor || kind == qtSelectProc;
}

// ---------------------------------------------------------------------------
// Execution.

void TPythonCursor::SetCommandSQL(const std::string& text) { recordSet_->SetSQL(text); }

void TPythonCursor::ResetRecordSet() {
  DropKeptRows();
  recordSet_->Close();
  recordSet_->UnPrepare();
  description_.reset();
  descriptionCount_ = 0;
  statementText_.clear();
}

bool TPythonCursor::SetSQL(const std::string& text) {
  if (text != statementText_) {
    ResetRecordSet();
    // The statement is not prepared on the server first: a one-shot
    // execution (batch or sp_executesql) saves the round trip.
    SetCommandSQL(text);
    // Only a text whose scan succeeded counts as the current one.
    statementText_ = text;
  } else if (HasRows()) {
    // The same text again: its scanned form and parameter list stand, and
    // so do the field descriptors and the description while the columns
    // come back unchanged; only the previous result goes.
    DropKeptRows();
    recordSet_->Close();
  }
  state_ = psPrepared;
  // The same statement again needs a transaction of its own as much as
  // the first time (a commit or rollback may have come in between).
  return !HasRows();
}

PyObject* TPythonCursor::Execute(const std::string& text, bool procCall, PyObject* params, bool many) {
  TPyRef self(PyNewRef(PythonInstance()));
  bool started = false;
  bool ok = false;
  PyObject* result = nullptr;
  std::string sql = text;
  bool wantsTransaction = false;
  // SetSQL (and the call text) first: a failure there is reported on its own.
  result = GuardedCall<PyObject*>(ErrorHandler(), "OperationalError", nullptr, [&]() -> PyObject* {
    if (procCall) sql = BuildProcCall(text);
    wantsTransaction = SetSQL(sql);
    return Py_None;
  });
  if (result != nullptr) {
    result = GuardedCall<PyObject*>(ErrorHandler(), "OperationalError", nullptr, [&]() -> PyObject* {
      TPythonParamInfoRec state;
      if (params != nullptr) {
        TPythonSequence values(params);
        BindParamsBySequence(state, values, many);
      } else {
        state.RowCount = 1;
        CheckNoParams();
      }
      // Every value is bound and checked before the first request: a
      // statement refused for its values leaves nothing on the server.
      if (wantsTransaction) started = connection_->BeginAutoTransaction();
      ExecuteCommand(state);
      if (HasRows()) {
        TPyCursorRec* rec = Rec();
        PyObject* description = GetDescriptionObject();
        if (description == nullptr) throw EPythonError("description");
        PyObject* old = rec->description;
        rec->description = description;
        PyXDecRef(old);
      }
      if (procCall) return GetProcResult();
      return PyNewRef(PythonInstance());
    });
    ok = result != nullptr;
  }
  if (started && connection_ != nullptr) {
    if (ok) {
      GuardedCall<int>(ErrorHandler(), "OperationalError", 0, [&]() -> int {
        connection_->EndAutoTransaction();
        return 0;
      });
    } else {
      // The error of the statement is what the caller sees.
      PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
      PyErr_Fetch(&type, &value, &trace);
      try {
        connection_->RollbackAutoTransaction();
      } catch (...) {
      }
      PyErr_Restore(type, value, trace);
    }
  }
  return result;
}

void TPythonCursor::BuildParamInfos(TPythonParamInfoRec& state, int32_t rows) {
  const int32_t count = recordSet_->GetCommand()->GetParams().Count();
  state.Params.assign(static_cast<size_t>(count), TPythonParamInfo());
  for (int32_t i = 0; i < count; ++i) {
    SetInputSize(state, i);
    state.Params[static_cast<size_t>(i)].Values.assign(static_cast<size_t>(std::max(rows, 0)), TPytonValueInfo());
  }
}

void TPythonCursor::BindParamsBySequence(TPythonParamInfoRec& state, TPythonSequence& values, bool many) {
  const int32_t count = recordSet_->GetCommand()->GetParams().Count();
  if (inputSizes_ && inputSizes_->Count() != count)
    throw Exception(Format("incorrect number of inputsizes, expected %d", count));
  if (!many) {
    state.RowCount = 1;
    BuildParamInfos(state, 1);
    BindParamsByName(state, values, 0);
    return;
  }
  state.RowCount = static_cast<int32_t>(values.Count());
  BuildParamInfos(state, state.RowCount);
  for (int32_t i = 0; i < state.RowCount; ++i) {
    PyObject* item = values.GetItem(i);
    if (item == nullptr) throw Exception("incorrect number of parameter values");
    TPythonSequence row(item);
    BindParamsByName(state, row, i);
  }
}

namespace {

// A statement missing a value is refused rather than run with NULL in its
// place (an UPDATE would write the NULL).
[[noreturn]] void MissingParamValue(const TParamDesc& param, int32_t index) {
  const std::string name = param.GetName();
  throw EPythonDbApiError("ProgrammingError",
                          name.empty() ? Format("no value given for parameter %d", index + 1)
                                       : Format("no value given for parameter `%s`", name.c_str()));
}

}  // namespace

void TPythonCursor::CheckNoParams() {
  TParamDescs& params = recordSet_->GetCommand()->GetParams();
  if (params.Count() > 0) MissingParamValue(*params.GetItem(0), 0);
}

void TPythonCursor::BindParamsByName(TPythonParamInfoRec& state, TPythonSequence& values, int32_t row) {
  TParamDescs& params = recordSet_->GetCommand()->GetParams();
  const int32_t count = params.Count();
  const bool byName = values.Kind() == ptDict;
  const int32_t given = static_cast<int32_t>(values.Count());
  // Too many values by position is a count error; a name that matches no
  // parameter says which one (checked first, so it is the one named).
  if (!byName && given > count) throw Exception("incorrect number of parameter values");
  std::vector<bool> bound(static_cast<size_t>(count), false);
  for (int32_t i = 0; i < given; ++i) {
    std::string key;
    PyObject* value = values.GetNamedItem(i, key);
    int32_t target = i;
    if (byName) {
      target = params.IndexOfName(key);
      if (target < 0) throw Exception(Format("parameter `%s` not found", key.c_str()));
      // Two keys for one parameter (names differ only in case).
      if (bound[static_cast<size_t>(target)]) throw Exception("incorrect number of parameter values");
      // A name at several places of the text is one parameter: its value
      // goes to each of them.
      for (int32_t j = target + 1; j < count; ++j) {
        if (params.IndexOfName(params.GetItem(j)->GetName()) != target) continue;
        bound[static_cast<size_t>(j)] = true;
        FillValueInfo(state.Params[static_cast<size_t>(j)].Values[static_cast<size_t>(row)], value);
      }
    }
    bound[static_cast<size_t>(target)] = true;
    FillValueInfo(state.Params[static_cast<size_t>(target)].Values[static_cast<size_t>(row)], value);
  }
  for (int32_t i = 0; i < count; ++i) {
    if (bound[static_cast<size_t>(i)]) continue;
    // By position each place takes a value of its own: a repeated name is
    // named as such.
    const std::string& name = params.GetItem(i)->GetName();
    if (!name.empty() && params.IndexOfName(name) != i)
      throw EPythonDbApiError("ProgrammingError",
                              Format("no value given for the repeated parameter `%s`: by position each of its "
                                     "places takes a value, by name one value goes to each",
                                     name.c_str()));
    MissingParamValue(*params.GetItem(i), i);
  }
}

void TPythonCursor::SetInputSize(TPythonParamInfoRec& state, int32_t index) {
  TPythonParamInfo& info = state.Params[static_cast<size_t>(index)];
  info.Kind = ptUnknown;
  info.DataType = 0;
  info.Size = 0;
  if (!inputSizes_) return;
  PyObject* item = inputSizes_->GetItem(index);
  if (item == nullptr || item == Py_None) return;
  if (PyLong_Check(item) && !PyBool_Check(item)) {
    info.Kind = ptUnicode;
    info.Size = PyLong_AsLongLong(item);
    if (info.Size == -1 && PyErr_Occurred()) throw EPythonError("inputsize");
    return;
  }
  if (PyType_Check(item)) {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(item);
    info.Kind = GetPythonTypeKind(type);
    if (info.Kind == ptSpecific) {
      uint16_t sub = 0;
      info.DataType = Module().GetSpecificDataType(type, sub);
    }
    return;
  }
  throw Exception("invalid inputsize, must be an `int` or Type Object");
}

void TPythonCursor::FillValueInfo(TPytonValueInfo& info, PyObject* value) {
  info.Value = value;
  info.Kind = value != nullptr ? GetPythonValueKind(value) : ptUnknown;
  info.Size = 0;
  if (value == nullptr) return;
  if (info.Kind == ptBinary) {
    PyObject* bytes = BinaryBytes(value);
    info.Size = bytes != nullptr ? PyBytes_Size(bytes) : 0;
    return;
  }
  info.Size = CheckedPythonParamSize(value, info.Kind);
}

void TPythonCursor::SetParamDataType(TParamDesc& param, uint16_t dataType, uint16_t subDataType) {
  param.SetDataType(dataType);
  param.SetSubDataType(subDataType);
}

void TPythonCursor::AssignParams(TPythonParamInfoRec& state, int32_t row) {
  TParamDescs& params = recordSet_->GetCommand()->GetParams();
  const bool all = row < 0;
  const int32_t rows = std::max(state.RowCount, 1);
  const int32_t arraySize = all ? rows : 1;
  int32_t first = all ? 0 : row;
  int32_t last = all ? state.RowCount : (row < state.RowCount ? row + 1 : row);
  for (int32_t i = 0; i < params.Count() && i < static_cast<int32_t>(state.Params.size()); ++i) {
    TParamDesc& param = *params.GetItem(i);
    TPythonParamInfo& info = state.Params[static_cast<size_t>(i)];
    TPythonType k = info.Kind;
    int64_t m = (k != ptUnknown && info.Size > 0) ? info.Size : 0;
    uint16_t d = info.DataType;
    for (int32_t r = first; r < last; ++r) {
      const TPytonValueInfo& v = info.Values[static_cast<size_t>(r)];
      if (k == ptUnknown || (k == ptNone && v.Kind != ptUnknown)) k = v.Kind;
      if (k == ptSpecific && d == 0 && v.Value != nullptr) {
        uint16_t sub = 0;
        d = Module().GetSpecificDataType(Py_TYPE(v.Value), sub);
      }
      m = std::max(m, v.Size);
    }
    uint16_t sub = 0;
    const bool fromValues = d == 0;
    if (fromValues) {
      d = Module().GetDataTypeByKind(k, static_cast<int32_t>(std::min<int64_t>(m, INT32_MAX)), sub);
      // Text goes as Unicode, an aware datetime with its offset: the
      // first given value decides.
      PyObject* firstValue = nullptr;
      for (int32_t r = first; r < last && firstValue == nullptr; ++r)
        firstValue = info.Values[static_cast<size_t>(r)].Value;
      if (firstValue != nullptr) d = PythonParamDataType(firstValue, k, d);
    }
    SetParamDataType(param, d, sub);
    if (fromValues) PreparePythonParam(param, d);
    PrepareParam(param, d, m);
    if (param.GetArraySize() != arraySize) param.SetArraySize(arraySize);
    param.SetNull(true);
    if (param.IsBlobDataType()) param.CreateBlobs();
    for (int32_t r = first; r < last; ++r) {
      const TPytonValueInfo& v = info.Values[static_cast<size_t>(r)];
      if (v.Value == nullptr) continue;
      SetParamValue(param, arraySize < 2 ? 0 : r, v.Value);
    }
  }
}

void TPythonCursor::SetParamValue(TParamDesc& param, int32_t itemIndex, PyObject* value) {
  const TPythonType k = GetPythonValueKind(value);
  uint16_t sub = 0;
  uint16_t c = 0;
  if (IsBinaryObject(value)) c = dtBytes;
  else if (k == ptSpecific) c = Module().GetSpecificDataType(Py_TYPE(value), sub);
  else c = PythonValueDataType(value, k, Module().GetDataTypeByKind(k, 0, sub));
  if (k == ptNone) {
    param.SetItemNull(itemIndex, true);
    return;
  }
  const uint16_t p = param.GetDataType();
  const bool blob = param.IsBlobDataType();
  TBlob* blobObject = blob ? dynamic_cast<TBlob*>(param.GetItemObject(itemIndex)) : nullptr;
  if (k == ptUnicode && p == dtWideMemo) {
    // Long text is read from the str itself when the request is written:
    // no copy of it waits next to the request.
    TSharedRef<TBlob> text = NewPythonTextBlob(value);
    if (param.GetArraySize() < 2) param.SetObject(text.get());
    else param.SetItemObject(itemIndex, text.get());
    MarkBlobAssigned(param, itemIndex);
    return;
  }
  int64_t length = 0;
  void* data = PythonToValue(value, k, c, length);
  if (p != c) {
    TOnDemandConverter* converter =
        recordSet_->MapRules().GetConverterManager().FindOnDemandConverter(c, p);
    if (converter == nullptr || converter->Convert == nullptr) throw Exception("invalid param type");
    TConvertInfo info;
    info.StringHeap = &recordSet_->StringHeap();
    info.Source = data;
    info.SourceLen = static_cast<int32_t>(length);
    const TFormatSettings settings = PythonModuleFormatSettings();
    info.FormatSettings = &settings;
    if (blob) {
      if (blobObject == nullptr) throw Exception("invalid param type");
      // Blob converters write through a cell that holds the blob pointer.
      TBlob* cell = blobObject;
      info.Dest = &cell;
      info.DestLen = 0;
      const TConvertStatus status = converter->Convert(info);
      if (status != csSuccess) throw Exception("invalid parameter value");
      MarkBlobAssigned(param, itemIndex);
      return;
    } else {
      // The converted value goes to a buffer of its own: the source may be
      // the conversion buffer itself.
      size_t size = std::max<size_t>(kInitialBufferSize, static_cast<size_t>(length) * 4 + 16);
      std::vector<uint8_t> converted(size);
      info.Dest = converted.data();
      info.DestLen = static_cast<int32_t>(converted.size());
      const TConvertStatus status = converter->Convert(info);
      if (status != csSuccess) throw Exception("invalid parameter value");
      Variant v;
      ValueToVariant(converted.data(), info.DestLen, p, v);
      param.SetItemValue(itemIndex, v);
      return;
    }
  }
  if (blob) {
    if (blobObject == nullptr) throw Exception("invalid param type");
    blobObject->Clear();
    if (length > 0) blobObject->Write(0, static_cast<int32_t>(length), data);
    MarkBlobAssigned(param, itemIndex);
    return;
  }
  Variant v;
  ValueToVariant(data, length, p, v);
  param.SetItemValue(itemIndex, v);
}

void TPythonCursor::ValueToVariant(const void* data, int64_t length, uint16_t dataType, Variant& value) {
  if (dataType == dtPythonTime || dataType == dtTimeStampTime) dataType = dtSQLTimeStamp;
  // Exact decimals and offsets keep their own variant kinds.
  if ((dataType == dtFMTBCD && length < static_cast<int64_t>(sizeof(TBcd))) ||
      (dataType == dtSQLTimeStampOffset && length < static_cast<int64_t>(sizeof(TSQLTimeStampOffset))))
    throw Exception("invalid parameter value");
  if (dataType == dtFMTBCD) {
    TBcd bcd;
    std::memcpy(&bcd, data, sizeof(TBcd));
    value = Variant(bcd);
    return;
  }
  if (dataType == dtSQLTimeStampOffset) {
    TSQLTimeStampOffset offset;
    std::memcpy(&offset, data, sizeof(TSQLTimeStampOffset));
    VarSQLTimeStampOffsetCreate(value, offset);
    return;
  }
  // Values longer than a record's length word travel as blobs; one that
  // reaches here anyway is refused, never cut to fit.
  if (length < 0 || length > 0xFFFF) throw Exception("invalid parameter value");
  recordSet_->GetDataAsVariant(data, static_cast<uint16_t>(length), dataType, 0, false, false, value);
}

PyObject* TPythonCursor::ApplyTypeCast(PyObject* value, TPythonType, TPythonType) { return PyNewRef(value); }

void TPythonCursor::ExecuteCommand(TPythonParamInfoRec& state) {
  DropKeptRows();
  rowCount_ = -1;
  rowCountKnown_ = false;
  rowNumber_ = 0;
  if (state.RowCount <= 0) {
    // executemany with no parameter sets runs nothing (a run with every
    // parameter null would write a row nobody asked for).
    rowCount_ = 0;
    rowCountKnown_ = true;
    state_ = psExecuted;
    return;
  }
  const int32_t iterations = std::max(state.RowCount, 1);
  TCRCommand* command = recordSet_->GetCommand();
  const bool batch = iterations >= 2 && command->IsDML();
  int64_t affected = 0;
  auto rowsAffected = [&]() -> int64_t {
    Variant v;
    if (!command->GetProp(prRowsAffected, v) || v.IsNull() || v.IsEmpty()) return 0;
    return v.AsInt64();
  };
  auto* tds = dynamic_cast<TTDSRecordSet*>(recordSet_.get());
  // Whether the server sent a count at all: under SET NOCOUNT ON it sends
  // none, and the count is unknown (-1), not 0. The batch path's requests
  // run on a command of their own and always give their sum.
  bool counted = batch || tds == nullptr || tds->GetTDSCommand() == nullptr;
  if (batch) {
    AssignParams(state, -1);
    recordSet_->ExecCommandBatch(iterations, 0);
    affected = rowsAffected();
  } else {
    for (int32_t r = 0; r < iterations; ++r) {
      if (r > 0 && tds != nullptr && tds->IsCommandExecuting()) {
        // The previous set's rows are not wanted: read them away so the
        // command can run again.
        tds->DrainResults();
        command->SetCursorState(csInactive);
      }
      AssignParams(state, r);
      recordSet_->ExecCommandBatch(1, 0);
      affected += rowsAffected();
      if (!counted && tds->GetTDSCommand()->GetContext().RowsCounted) counted = true;
    }
  }
  if (HasRows()) {
    if (auto* rs7 = dynamic_cast<TTDS7RecordSet*>(recordSet_.get())) rs7->ExactNumerics = true;
    recordSet_->Open();
    // The description stands while the record set kept its descriptors.
    auto* tds = dynamic_cast<TTDSRecordSet*>(recordSet_.get());
    const uint64_t described = tds != nullptr ? tds->DescribedCount() : 0;
    if (!description_ || tds == nullptr || described != descriptionDescribed_) {
      BuildDescription();
      descriptionDescribed_ = described;
    }
    ReadPastFirstResult();
  } else {
    rowCount_ = counted || affected > 0 ? static_cast<int32_t>(std::min<int64_t>(affected, INT32_MAX)) : -1;
    rowCountKnown_ = true;
  }
  state_ = psExecuted;
}

void TPythonCursor::ReadPastFirstResult() {
  // Only the first result set is kept, but the statements after it ran as
  // well: once its rows are all read, the rest of the reply is read now
  // (rows dropped), so that a server error in a later statement fails this
  // execute instead of vanishing with the rows.
  auto* tds = dynamic_cast<TTDSRecordSet*>(recordSet_.get());
  TTDSCommand* command = tds != nullptr ? tds->GetTDSCommand() : nullptr;
  if (command == nullptr || command->GetProtocol() == nullptr) return;
  Variant fetchAll;
  recordSet_->GetProp(prFetchAll, fetchAll);
  if (fetchAll.IsEmpty() || fetchAll.IsNull() || !PropToBool(fetchAll)) return;
  const TTDS7CommandContext& context = command->GetContext();
  if (context.RowCurrent && context.TokenPending) return;  // rows of the first result still to come
  tds->SkipRows(false, false);
}

int32_t TPythonCursor::GetRowCount() {
  if (!recordSet_) return -1;
  if (HasRows() && !rowCountKnown_) {
    Variant fetchAll;
    recordSet_->GetProp(prFetchAll, fetchAll);
    if (!fetchAll.IsEmpty() && !fetchAll.IsNull() && PropToBool(fetchAll)) {
      rowCount_ = recordSet_->GetRecordCount();
      return rowCount_;
    }
    const TParsedSQLType kind = recordSet_->GetCommand()->GetSQLType();
    if (kind == qtUnparsed || kind == qtUnknown || kind == qtSelect || kind == qtCursor || kind == qtSelectProc) {
      rowCount_ = -1;
      try {
        std::string sql;
        generator_->GenerateRecCountSQL(sql, false);
        countRecordSet_->SetSQL(sql);
        TParamDescs& from = recordSet_->GetCommand()->GetParams();
        TParamDescs& to = countRecordSet_->GetCommand()->GetParams();
        for (int32_t i = 0; i < from.Count() && i < to.Count(); ++i) {
          to.GetItem(i)->SetDataType(from.GetItem(i)->GetDataType());
          to.GetItem(i)->SetValue(from.GetItem(i)->GetValue());
        }
        countRecordSet_->Open();
        void* rec = nullptr;
        countRecordSet_->AllocRecBuf(rec);
        struct TFree {
          TCRRecordSet* rs;
          void* rec;
          ~TFree() { rs->FreeRecBuf(rec); }
        } keep{countRecordSet_.get(), rec};
        countRecordSet_->SetToBegin();
        countRecordSet_->GetNextRecord(rec);
        if (!countRecordSet_->GetEOF() && countRecordSet_->Fields().Count() > 0) {
          Variant v;
          countRecordSet_->GetFieldAsVariant(*countRecordSet_->Fields()[0], rec, v);
          rowCount_ = static_cast<int32_t>(v.AsInt64());
        }
      } catch (...) {
        rowCount_ = -1;
      }
      try {
        countRecordSet_->Close();
      } catch (...) {
      }
    } else {
      rowCount_ = -1;
    }
    rowCountKnown_ = true;
  }
  return rowCount_;
}

PyObject* TPythonCursor::GetLastRowId() { return PyNewRef(Py_None); }

// ---------------------------------------------------------------------------
// The SQL Server cursor.

const TCRRecordSetClass& TPythonTavrinCursor::GetRecordSetClass() const { return TTDS7RecordSet::Class(); }

const TDASQLGeneratorClass& TPythonTavrinCursor::GetSQLGeneratorClass() const {
  return TCustomMSSQLGenerator::Class();
}

void TPythonTavrinCursor::CreateRecordSet() {
  TPythonCursor::CreateRecordSet();
  if (auto* rs7 = dynamic_cast<TTDS7RecordSet*>(recordSet_.get())) rs7->ExactNumerics = true;
  recordSet_->GetCommand()->SetProp(prCommandValue40, Variant(true));
}

PyObject* TPythonTavrinCursor::GetLastRowId() {
  // No command of this provider answers the last-insert property; the
  // attribute then gives None instead of an unknown-property error.
  try {
    Variant v;
    if (!recordSet_ || !recordSet_->GetCommand()->GetProp(prLastInsertId, v) || v.IsNull() || v.IsEmpty())
      return PyNewRef(Py_None);
    return PyLong_FromLongLong(v.AsInt64());
  } catch (...) {
    return PyNewRef(Py_None);
  }
}

}  // namespace tavrin
