// Test support for field access and complex fields: a record set with a
// one-row store standing in for the record cache, and a fixture that lays
// out fields and owns the record buffers it hands out (released by the
// ownership rules at tear-down, so leaks and double frees show under ASan).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/byte_conv.h"
#include "memdata/blob.h"
#include "memdata/data.h"
#include "memdata/shared_object.h"

namespace tavrin {
namespace testing_support {

// Hooks that a derived record set overrides, observable: change marks,
// line-end widening, and a one-row store for the editing steps.
class TestData : public TData {
 public:
  bool eol = false;
  int changeMarks = 0;
  bool updateSawRollbackFlag = false;
  bool failUpdate = false;
  void* stored = nullptr;  // the "cache" row; not owned

  bool NeedConvertEOL() const override { return eol; }
  void SetFieldChanged(const TFieldDesc&, void*, bool Value) override {
    if (Value) ++changeMarks;
  }
  void GetRecord(void* RecBuf) override { std::memcpy(RecBuf, stored, static_cast<size_t>(RecordSize)); }
  void PutRecord(void* RecBuf) override { std::memcpy(stored, RecBuf, static_cast<size_t>(RecordSize)); }
  void UpdateRecord(void* RecBuf) override {
    updateSawRollbackFlag = UseBlobRollback;
    if (failUpdate) throw Exception("update failed");
    PutRecord(RecBuf);
  }
};

class RecordFixture : public ::testing::Test {
 protected:
  TFieldDesc* Add(TDataType type, uint16_t length = 0, uint16_t scale = 0, const std::string& name = "") {
    auto fd = data.CreateFieldDesc();
    fd->SetDataType(type);
    fd->Length = length;
    fd->Scale = scale;
    fd->Size = data.ClassType().GetBufferSize(type, length);
    fd->FieldNo = static_cast<uint16_t>(data.Fields().Count() + 1);
    fd->Name = name.empty() ? "F" + std::to_string(fd->FieldNo) : name;
    TFieldDesc* raw = fd.get();
    data.Fields().Add(std::move(fd));
    return raw;
  }

  // Layout and the record flags (what field initialisation computes).
  void Layout() {
    data.InitRecordSize();
    data.InitCalcDataSize();
    data.HasBlobFields = data.HasComplexFields = false;
    for (int i = 0; i < data.Fields().Count(); ++i) {
      data.HasBlobFields |= data.Fields()[i]->IsBlob();
      data.HasComplexFields |= data.Fields()[i]->IsComplex();
    }
  }

  // A new record owned by the fixture: InitRecord, then empty complex values.
  void* NewRecord(bool withComplex = true) {
    void* rec = nullptr;
    data.AllocRecBuf(rec);
    data.InitRecord(rec);
    if (withComplex) data.CreateComplexFields(rec, true);
    records.push_back(rec);
    return rec;
  }
  // A byte copy of a record, not yet holding references of its own.
  void* ByteCopy(const void* src) {
    void* rec = nullptr;
    data.AllocRecBuf(rec);
    std::memcpy(rec, src, static_cast<size_t>(data.RecordSize));
    records.push_back(rec);
    return rec;
  }
  // Rule 4: give a record's references back and free it.
  void Discard(void* rec) {
    for (auto it = records.begin(); it != records.end(); ++it) {
      if (*it == rec) {
        records.erase(it);
        break;
      }
    }
    data.FreeComplexFields(rec, true);
    data.FreeRecBuf(rec);
  }

  void TearDown() override {
    while (!records.empty()) Discard(records.back());
  }

  uint8_t Indicator(const TFieldDesc* fd, const void* rec) const {
    return Marshal::ReadByte(rec, data.IndicatorOffset(*fd));
  }
  uint16_t LengthWord(const TFieldDesc* fd, const void* rec) const { return Marshal::ReadUInt16(rec, fd->Offset); }
  void* CellPtr(const TFieldDesc* fd, const void* rec) const { return Marshal::ReadIntPtr(rec, fd->DataOffset); }

  TestData data;
  std::vector<void*> records;
};

}  // namespace testing_support
}  // namespace tavrin
