// Test support for filters, sorting and cached updates: a record cache with
// a fixed set of columns, rows added from variants, and helpers that read
// the shown rows back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memdata/mem_data.h"

namespace tavrin {
namespace testing_support {

struct ColumnSpec {
  const char* name;
  TDataType type;
  uint16_t length;
};

class Table : public TMemData {
 public:
  explicit Table(std::vector<ColumnSpec> columns) : columns_(std::move(columns)) {}
  ~Table() override { DestroyData(); }

  void InternalOpen() override { InitFields(); }
  void InternalInitFieldDescs() override {
    for (const ColumnSpec& c : columns_) {
      auto fd = CreateFieldDesc();
      fd->SetDataType(c.type);
      fd->Length = c.length;
      fd->Size = ClassType().GetBufferSize(c.type, c.length);
      fd->FieldNo = static_cast<uint16_t>(Fields().Count() + 1);
      fd->Name = c.name;
      Fields().Add(std::move(fd));
    }
  }

  TFieldDesc& F(const char* name) const { return *FieldByName(name); }

  // A new record (owned by the caller until stored) with the given values
  // in column order; an empty variant leaves the field null.
  void* NewRecord(const std::vector<Variant>& values) {
    void* rec = nullptr;
    AllocRecBuf(rec);
    InitRecord(rec);
    CreateComplexFields(rec, true);
    for (size_t i = 0; i < values.size(); ++i)
      if (!values[i].IsEmpty() && !values[i].IsNull())
        PutFieldAsVariant(*Fields()[static_cast<int>(i)], rec, values[i]);
    return rec;
  }
  void Append(const std::vector<Variant>& values) {
    void* rec = NewRecord(values);
    AppendRecord(rec);
    FreeRecBuf(rec);  // the item took over the references
  }
  // Replaces one field of the current row through the editing steps; Put
  // writes the value into the edit buffer.
  template <class Put>
  void Edit(Put&& put) {
    void* rec = nullptr;
    AllocRecBuf(rec);
    try {
      GetRecord(rec);
      AddRefComplexFields(rec);
      try {
        put(rec);
      } catch (...) {
        FreeComplexFields(rec, false);
        throw;
      }
      PostRecord(rec);
    } catch (...) {
      FreeRecBuf(rec);
      throw;
    }
    FreeRecBuf(rec);
  }
  void Update(const char* name, const Variant& value) {
    Edit([&](void* rec) {
      if (value.IsNull()) SetNull(F(name), rec, true);
      else PutFieldAsVariant(F(name), rec, value);
    });
  }
  // An integer through PutField (null: a null value), so that the field's
  // constraint is checked.
  void PutInt(const char* name, const int32_t* value) {
    Edit([&](void* rec) { PutField(F(name), rec, value, value ? 4 : 0); });
  }

  Variant Value(PItemHeader item, const char* name) {
    Variant v;
    GetFieldAsVariant(F(name), TBlockManager::GetRecordBuf(item), v);
    return v;
  }
  // The text of a column over the shown rows, in order ("null" for null).
  std::vector<std::string> Shown(const char* name) {
    std::vector<std::string> out;
    SetToBegin();
    for (GetNextRecord(nullptr); !GetEOF(); GetNextRecord(nullptr)) {
      const Variant v = Value(GetCurrentItem(), name);
      out.push_back(v.IsNull() ? "null" : VarToStr(v));
    }
    return out;
  }
  // Every listed item (shown or not), in list order.
  std::vector<std::string> Listed(const char* name) {
    std::vector<std::string> out;
    for (PItemHeader it = GetFirstItem(); it; it = ItemHeader::Next(it)) {
      const Variant v = Value(it, name);
      out.push_back(v.IsNull() ? "null" : VarToStr(v));
    }
    return out;
  }
  bool GotoValue(const char* name, const std::string& text) {
    for (PItemHeader it = GetFirstItem(); it; it = ItemHeader::Next(it)) {
      const Variant v = Value(it, name);
      if (!v.IsNull() && VarToStr(v) == text) return GotoItem(it);
    }
    return false;
  }

 private:
  std::vector<ColumnSpec> columns_;
};

}  // namespace testing_support
}  // namespace tavrin
