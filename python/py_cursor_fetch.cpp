// TPythonCursor, fetch side: rows built from the record set's cache in the
// cursor's row shape (tuple, list or dict), scrolling, the row number and
// closing the cursor.
//
// Invariants: the fetch result holds only what the last fetch built; a
// failure leaves no fetch result; the row number is the 0-based index of
// the row the next fetch returns; Close runs once and frees everything the
// cursor owns.
#include "python/py_cursor.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "access/cr_field_desc.h"
#include "access/cr_record_set.h"
#include "access/param_desc.h"
#include "base/byte_conv.h"
#include "base/quietly.h"
#include "base/rtl_exception.h"
#include "memdata/data.h"
#include "memdata/field_desc.h"
#include "python/py_connection.h"
#include "python/py_errors.h"
#include "python/py_module.h"

namespace tavrin {

namespace {

// A record buffer of the record set that is given back whatever happens.
// Reading a record into it copies the cell words only: blobs and other
// complex values stay owned by the cache and are not freed here.
class TRecordBuffer {
 public:
  explicit TRecordBuffer(TCRRecordSet& rs) : rs_(rs) { rs_.AllocRecBuf(rec_); }
  ~TRecordBuffer() { rs_.FreeRecBuf(rec_); }
  TRecordBuffer(const TRecordBuffer&) = delete;
  TRecordBuffer& operator=(const TRecordBuffer&) = delete;
  void* Get() const noexcept { return rec_; }

 private:
  TCRRecordSet& rs_;
  void* rec_ = nullptr;
};

}  // namespace

TPythonType TPythonCursor::RowSequenceKind() const noexcept {
  switch (rowType_) {
    case rtList: return ptList;
    case rtDict: return ptDict;
    default: return ptTuple;
  }
}

void TPythonCursor::AppendRowObject(PyObject* object) {
  if (fetchResult_) {
    fetchResult_->Append(object);
  } else {
    fetchResult_ = TPythonSequence::CreateNew(ptList, 1);
    fetchResult_->SetItem(0, object);
  }
}

void TPythonCursor::AppendRow(std::unique_ptr<TPythonSequence>& row) {
  AppendRowObject(PyNewRef(row->Object()));
  row.reset();
}

void TPythonCursor::DropKeptRows() noexcept {
  keptRows_.clear();
  keptRows_.shrink_to_fit();
  cacheRewind_ = false;
}

namespace {

// What a fetch needs of one visible column, worked out once per fetch
// instead of once per cell: its type and Python kind, and whether its
// stored cell is read in place (no mapping converter, no date copy).
struct TFetchColumn {
  TFieldDesc* Field;
  TDataType DataType;
  uint16_t Sub;
  TPythonType Kind;
  bool DateCopy;  // dtDate/dtTime, mapped dtDateTime: read through GetField's date form
  bool InPlace;   // the value is the record's own cell
};

std::vector<TFetchColumn> FetchColumns(TFieldDescs& fields, const TPythonModule& module) {
  std::vector<TFetchColumn> out;
  out.reserve(static_cast<size_t>(fields.Count()));
  for (int32_t i = 0; i < fields.Count(); ++i) {
    TFieldDesc& field = *fields[i];
    if (field.Hidden) continue;
    TFetchColumn c{};
    c.Field = &field;
    c.DataType = field.GetDataType();
    c.Sub = field.SubDataType();
    c.Kind = module.GetKindByDataType(c.DataType, c.Sub);
    const auto* crField = dynamic_cast<const TCRFieldDesc*>(&field);
    const bool mapped = crField != nullptr && crField->MapConverter != nullptr;
    // A stored dtDateTime cell already holds the value form FieldToPython
    // reads; a converter gives the millisecond form, turned back into it.
    c.DateCopy = c.DataType == dtDate || c.DataType == dtTime || (c.DataType == dtDateTime && mapped);
    c.InPlace = !c.DateCopy && !mapped;
    out.push_back(c);
  }
  return out;
}

}  // namespace

namespace {

// The cache's memory goes back to the system while a fetchall hands its
// rows over, in steps of a 64th of the records' size but at least
// kReturnedBytesStep (each step walks the heap's free pages, those given
// back before included), for a result whose records take at least
// kReturnFromBytes: a smaller one leaves its blocks in the heap, where the
// next result's cache takes them again without page faults. How often the
// passed rows are dropped.
constexpr size_t kReturnedBytesStep = size_t{4} << 20;
constexpr size_t kReturnFromBytes = size_t{64} << 20;
constexpr int32_t kDropEveryRows = 256;

}  // namespace

void TPythonCursor::FetchRows(TPythonCursorFetchMode mode, int32_t count) {
  fetchResult_.reset();
  std::unique_ptr<TPythonSequence> row;
  TCRRecordSet& rs = *recordSet_;
  // A statement that never ran (executemany without sets) has no rows.
  if (!rs.Active) {
    state_ = psFetched;
    return;
  }
  TPythonModule* module = CurrentPythonModule();
  if (module == nullptr) throw Exception("the module is not initialized");
  int32_t taken = 0;
  auto wanted = [&]() { return mode == fmAll || taken < count; };
  // A row that cannot be turned into Python values still counts as
  // passed: the cache stands on it, so the row number must too, or every
  // later scroll would land one row off. The cursor has then fetched; the
  // half-built row and any fetch result are dropped.
  bool onRow = false;
  auto PassFailedRow = [&]() {
    row.reset();
    fetchResult_.reset();
    if (onRow) ++rowNumber_;
    if (onRow || taken > 0) state_ = psFetching;
  };
  const auto kept = static_cast<int32_t>(keptRows_.size());
  // Only a fetchall that takes every row from the first one, as tuples
  // (immutable, so handing the same ones out again loses nothing), from a
  // cache that has the whole result and no other user of its rows.
  const bool keep = kept == 0 && mode == fmAll && rowType_ == rtTuple && rowNumber_ == 0 && rs.GetBOF() &&
                    rs.IsCommandFetchedAll() && !rs.CachedUpdates && !rs.HasSourceData() &&
                    rs.ListenerCount() == 0 && rs.GetRecordCount() > 0;
  // Whatever ends the fetch, the rows kept leave the cache: its first item
  // is then the row after them.
  const size_t cacheBytes = keep ? static_cast<size_t>(rs.GetRecordCount()) * static_cast<size_t>(rs.RecordSize) : 0;
  const size_t returnStep = cacheBytes >= kReturnFromBytes ? std::max(kReturnedBytesStep, cacheBytes / 64) : SIZE_MAX;
  struct TDropKept {
    TCRRecordSet* rs;
    size_t step;
    ~TDropKept() {
      if (rs) Quietly([&] { rs->DropPassedRows(step); });
    }
  } dropKept{keep ? &rs : nullptr, returnStep};
  try {
    while (rowNumber_ < kept && wanted()) {
      PyObject* object = keptRows_[static_cast<size_t>(rowNumber_)].Get();
      if (mode == fmOne) fetchResult_ = std::make_unique<TPythonSequence>(object);
      else AppendRowObject(PyNewRef(object));
      ++taken;
      ++rowNumber_;
    }
    if (rowNumber_ >= kept && wanted()) {
      if (cacheRewind_) {
        rs.SetToBegin();
        cacheRewind_ = false;
      }
      if (keep) keptRows_.reserve(static_cast<size_t>(rs.GetRecordCount()));
      TRecordBuffer rec(rs);
      const std::vector<TFetchColumn> columns = FetchColumns(rs.Fields(), *module);
      for (;;) {
        if (rs.GetEOF()) break;
        if (!wanted()) break;
        // Room for the row before it is taken: keeping it cannot fail then.
        if (keep && keptRows_.size() == keptRows_.capacity()) keptRows_.reserve(keptRows_.size() * 2 + 1);
        rs.GetNextRecord(rec.Get());
        if (rs.GetEOF()) break;
        onRow = true;
        row = TPythonSequence::CreateNew(RowSequenceKind(), descriptionCount_);
        Py_ssize_t c = 0;
        for (const TFetchColumn& column : columns) {
          TFieldDesc& field = *column.Field;
          PyObject* value = nullptr;
          if (rs.GetNull(field, rec.Get())) {
            value = PyNewRef(Py_None);
          } else if (column.InPlace) {
            // What GetFieldBuf gives for a cell without a mapping: the cell
            // itself and its length word.
            const uint16_t length = field.HasValueLen() ? Marshal::ReadUInt16(rec.Get(), field.Offset) : 0;
            const void* data = static_cast<const uint8_t*>(rec.Get()) + field.DataOffset;
            value = FieldToPython(data, column.Kind, column.DataType, column.Sub, length);
          } else {
            uint16_t length = 0;
            TDataType dataType = column.DataType;
            void* data = nullptr;
            bool native = true;
            if (column.DateCopy) {
              bool blank = false;
              uint16_t size = static_cast<uint16_t>(std::max<int32_t>(field.Size, 16));
              data = Buffer(size);
              length = size;
              rs.GetField(field, rec.Get(), data, length, true, blank);
              if (dataType == dtDateTime) rs.PutDateToBuf(data, data, false, dfMSecs);
            } else {
              bool fixed = false, blank = false;
              data = rs.GetFieldBuf(rec.Get(), field, length, dataType, fixed, blank, native);
            }
            struct TFreeBuf {
              void* data;
              bool native;
              ~TFreeBuf() {
                if (!native) Marshal::FreeHGlobal(data);
              }
            } freeBuf{data, native};
            const uint16_t sub = field.SubDataType();
            const TPythonType kind =
                dataType == column.DataType ? column.Kind : module->GetKindByDataType(dataType, sub);
            value = FieldToPython(data, kind, dataType, sub, length);
          }
          if (value == nullptr) {
            PassFailedRow();
            return;
          }
          if (rowType_ == rtDict) row->SetNamedItem(field.Name, value);
          else row->SetItem(c, value);
          ++c;
        }
        PyObject* object = row->Object();
        if (mode == fmOne) fetchResult_ = std::move(row);
        else AppendRow(row);  // the result list holds the row from here on
        onRow = false;
        ++taken;
        ++rowNumber_;
        if (keep) {
          keptRows_.emplace_back(PyNewRef(object));
          if (rowNumber_ % kDropEveryRows == 0) rs.DropPassedRows(returnStep);
        }
      }
    }
  } catch (const EDataMappingError& e) {
    // A type cast whose value does not convert: the data is at fault, not
    // the connection.
    PassFailedRow();
    throw EPythonDbApiError("DataError", e.Message());
  } catch (const EConvertError& e) {
    // The same from a converter step that raises rather than reports (a
    // decimal's integer part beyond 64 bits on its way to an integer).
    PassFailedRow();
    throw EPythonDbApiError("DataError", e.Message());
  } catch (...) {
    PassFailedRow();
    throw;
  }
  if (rowNumber_ < static_cast<int32_t>(keptRows_.size())) state_ = psFetching;
  else if (cacheRewind_) state_ = rs.GetFirstItem() != nullptr ? psFetching : psFetched;
  else state_ = rs.GetEOF() ? psFetched : psFetching;
}

PyObject* TPythonCursor::GetFetchResult() {
  if (fetchResult_) return PyNewRef(fetchResult_->Object());
  return PyNewRef(Py_None);
}

int32_t TPythonCursor::GetRowNumber() const noexcept { return state_ > psExecuted ? rowNumber_ : 0; }

bool TPythonCursor::Scroll(int32_t value, bool absolute) {
  TCRRecordSet& rs = *recordSet_;
  const int64_t target = absolute ? value : static_cast<int64_t>(rowNumber_) + value;
  if (target < 0) return false;
  if (!keptRows_.empty()) {
    // Rows a fetchall kept are reached without the cache; a row after
    // them is counted from the cache's first item.
    // The cache read the whole result, and its count still covers the
    // rows it gave back.
    const auto kept = static_cast<int64_t>(keptRows_.size());
    if (target >= rs.GetRecordCount()) return false;
    if (target < kept) {
      if (target != rowNumber_) cacheRewind_ = true;
      rowNumber_ = static_cast<int32_t>(target);
      return true;
    }
    if (rowNumber_ < kept || cacheRewind_) {
      rs.SetToBegin();
      cacheRewind_ = false;
      rowNumber_ = static_cast<int32_t>(kept);
    }
    if (target == rowNumber_) return true;
  }
  if (target == 0) {
    rs.SetToBegin();
    rowNumber_ = 0;
    return true;
  }
  if (!rowCountKnown_) GetRowCount();
  TRecordBuffer rec(rs);
  auto forward = [&]() {
    rs.GetNextRecord(rec.Get());
  };
  auto back = [&]() {
    rs.GetPriorRecord(rec.Get());
  };
  // After the last row the cache stands past it: the first step back
  // reaches the last row, which is the position the row number names.
  if (target < rowNumber_ && rs.GetEOF()) back();
  if (rowCount_ == -1) {
    PItemHeader saved = rs.GetCurrentItem();
    const bool savedBof = rs.GetBOF();
    const int32_t savedRow = rowNumber_;
    int64_t steps = target - rowNumber_;
    while (steps < 0 && !rs.GetBOF()) {
      back();
      --rowNumber_;
      ++steps;
    }
    while (steps > 0 && !rs.GetEOF()) {
      forward();
      if (rs.GetEOF()) break;
      ++rowNumber_;
      --steps;
    }
    if (rowNumber_ == target) return true;
    if (saved != nullptr) rs.GotoItem(saved);
    else if (savedBof) rs.SetToBegin();
    rowNumber_ = savedRow;
    return false;
  }
  if (target >= rowCount_) return false;
  if (target == rowCount_ - 1) {
    rs.SetToEnd();
    back();
    back();
    rowNumber_ = rowCount_ - 1;
    return true;
  }
  int64_t steps = target - rowNumber_;
  for (; steps < 0; ++steps) {
    back();
    --rowNumber_;
  }
  for (; steps > 0; --steps) {
    forward();
    ++rowNumber_;
  }
  return true;
}

bool TPythonCursor::SetRowType(const std::string& name) {
  if (name == "tuple") rowType_ = rtTuple;
  else if (name == "list") rowType_ = rtList;
  else if (name == "dict") rowType_ = rtDict;
  else if (name == "object" && SupportsObjectRows()) rowType_ = rtObject;
  else return false;
  return true;
}

void TPythonCursor::Close() {
  if (state_ > psFetched) return;
  state_ = psClosing;
  if (connection_ != nullptr) {
    TPythonConnection* connection = connection_;
    connection_ = nullptr;
    connection->RegisterCursor(this, olRemove);
  }
  if (TPyCursorRec* rec = Rec()) rec->connection = nullptr;
  // Everything is freed even when closing the record set fails; the first
  // failure is reported afterwards.
  std::exception_ptr failure;
  if (recordSet_) {
    try {
      recordSet_->Close();
      recordSet_->UnPrepare();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  DropKeptRows();
  generator_.reset();
  countRecordSet_.reset();
  recordSet_.reset();
  description_.reset();
  inputSizes_.reset();
  fetchResult_.reset();
  state_ = psClosed;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tavrin
