// The record-set data model: class-level answers of TData, unique field
// names and the record layout.
#include "memdata/data.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/ascii.h"
#include "base/byte_conv.h"
#include "memdata/filter.h"
#include "memdata/locale_compare.h"

namespace tavrin {

int32_t TDataClass::GetBufferSize(TDataType DataType, int32_t DataLen) const {
  switch (DataType) {
    case dtString: return DataLen + 3;
    case dtExtString: case dtExtWideString: case dtExtVarBytes: return 10;
    case dtWideString: return 2 * DataLen + 4;
    case dtInt8: case dtUInt8: case dtInt16: case dtUInt16: case dtBoolean: return 2;
    case dtInt32: case dtUInt32: case dtSingle: return 4;
    case dtInt64: case dtUInt64: case dtFloat: case dtCurrency: case dtBCD: return 8;
    case dtExtended: return 10;
    case dtFMTBCD: return 34;
    case dtDate: case dtTime: case dtDateTime: return 8;
    case dtSQLTimeStamp: return 16;
    case dtSQLTimeStampOffset: return 20;
    case dtBytes: case dtVarBytes: return DataLen + 2;
    case dtGuid: return 41;
    case 251: return 12;
    case 252: return 16;
    default: return 8;  // dtExtBytes, blobs, variants, handles and unknown codes
  }
}

const TFieldDescClass& TDataClass::GetFieldDescType() const { return TFieldDesc::Class(); }

bool TDataClass::IsBlobDataType(TDataType DataType) const {
  return DataType == dtBlob || DataType == dtMemo || DataType == dtWideMemo;
}

bool TDataClass::IsObjectDataType(TDataType) const { return false; }

bool TDataClass::IsSharedObjectDataType(TDataType DataType) const {
  return IsBlobDataType(DataType) || IsObjectDataType(DataType);
}

bool TDataClass::IsComplexDataType(TDataType DataType) const {
  switch (DataType) {
    case dtExtString: case dtExtWideString: case dtExtVarBytes: case dtVariant: return true;
    default: return IsSharedObjectDataType(DataType);
  }
}

bool TDataClass::IsValueLenDataType(TDataType DataType) const { return DataTypeHasValueLen(DataType); }

const TDataClass& TData::Class() {
  static const TDataClass cls{StaticClassInfo(), &TDataClass::Construct<TData>};
  return cls;
}

TData::TData() { CreateObjects(); }

TData::~TData() { DestroyData(); }

std::unique_ptr<TFieldDesc> TData::CreateFieldDesc() const {
  const TDataClass& cls = ClassType();
  return cls.GetFieldDescType().Create(&cls);
}

namespace {

// True when no field needs a flag or a new name: every name is non-empty
// ASCII, none is flagged yet, and no two agree case-insensitively. Decided
// on one upper-cased key per name, where the sort below compares pairs
// through the locale. For ASCII text the locale's upper-casing, as UTF-8,
// tells the same names apart as the comparison does (it agrees exactly
// when the upper-cased code points do); other text takes the full way.
bool AllNamesDistinct(const std::vector<TFieldDesc*>& List) {
  std::vector<std::string> keys;
  keys.reserve(List.size());
  for (const TFieldDesc* d : List) {
    if (d->HasDuplicateName || d->Name.empty()) return false;
    for (const char c : d->Name)
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    keys.push_back(LocaleUpperCase(d->Name));
  }
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

}  // namespace

void TData::MakeUniqueFieldNames() {
  std::vector<TFieldDesc*> list;
  list.reserve(static_cast<size_t>(fields_->Count()));
  for (TObject* obj : *fields_) {
    if (obj) list.push_back(static_cast<TFieldDesc*>(obj));
  }
  if (AllNamesDistinct(list)) return;
  // Names case-insensitively, equal names by FieldNo; members of a group of
  // equal names are flagged.
  std::sort(list.begin(), list.end(), [](const TFieldDesc* a, const TFieldDesc* b) {
    const int r = LocaleCompareText(a->Name, b->Name);
    if (r != 0) return r < 0;
    return a->FieldNo < b->FieldNo;
  });
  for (size_t i = 1; i < list.size(); ++i) {
    if (LocaleCompareText(list[i - 1]->Name, list[i]->Name) == 0) {
      list[i - 1]->HasDuplicateName = true;
      list[i]->HasDuplicateName = true;
    }
  }

  int n = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    TFieldDesc* d = list[i];
    if (!d->HasDuplicateName && !d->Name.empty()) {
      n = 0;
      continue;
    }
    if (n > 1 && i > 0) {
      // Still in the same group when the previous (renamed) name less its
      // suffix is this name.
      const std::string& prev = list[i - 1]->Name;
      const size_t suffixLen = 1 + std::to_string(n - 1).size();
      const std::string stem = prev.size() > suffixLen ? prev.substr(0, prev.size() - suffixLen) : std::string();
      if (!SameTextAscii(stem, d->Name)) n = 0;
    }
    if (n != 0 || d->Name.empty()) {
      while (FindField(d->Name + "_" + std::to_string(n))) ++n;
      d->Name += "_" + std::to_string(n);
    }
    ++n;
  }
}

void TData::InitRecordSize() {
  DataSize = 0;
  for (TObject* obj : *fields_) {
    auto* fd = static_cast<TFieldDesc*>(obj);
    if (!fd || fd->FieldDescKind == fdkCalculated) continue;
    fd->Offset = DataSize;
    int32_t align = 0;
    if (fd->DataType() == dtWideString && (fd->Offset & 1) != 0) {
      ++fd->Offset;
      align = 1;
    }
    fd->DataOffset = fd->HasValueLen() ? fd->Offset + 2 : fd->Offset;
    DataSize += fd->Size + align;
  }
  RecordSize = GetIndicatorSize() + DataSize;
  if (RecordSize & 1) ++RecordSize;
}

void TData::InitCalcDataSize() {
  CalcDataSize = 0;
  int32_t n = 0;
  for (TObject* obj : *fields_) {
    auto* fd = static_cast<TFieldDesc*>(obj);
    if (!fd || fd->FieldDescKind != fdkCalculated) continue;
    fd->Offset = RecordSize + CalcDataSize;
    int32_t align = 0;
    if (fd->DataType() == dtWideString && (fd->Offset & 1) != 0) {
      ++fd->Offset;
      align = 1;
    }
    fd->DataOffset = fd->HasValueLen() ? fd->Offset + 2 : fd->Offset;
    CalcDataSize += fd->Size + align;
    ++n;
    fd->ActualFieldNo = n;
  }
  CalcRecordSize = n * GetIndicatorItemSize() + CalcDataSize;
  if (CalcRecordSize > 0 && (CalcRecordSize & 1)) ++CalcRecordSize;
}

int32_t TData::IndicatorOffset(const TFieldDesc& Field) const noexcept {
  if (Field.FieldDescKind == fdkCalculated) return RecordSize + CalcDataSize + Field.ActualFieldNo - 1;
  return DataSize + Field.FieldNo - 1;
}

void TData::AllocRecBuf(void*& RecBuf) const {
  RecBuf = Marshal::AllocHGlobal(static_cast<size_t>(RecordSize > 0 ? RecordSize : 0));
}

void TData::FreeRecBuf(void* RecBuf) const noexcept { Marshal::FreeHGlobal(RecBuf); }

void TData::InitRecord(void* RecBuf) {
  if (HasComplexFields && RecordSize > 0) std::memset(RecBuf, 0, static_cast<size_t>(RecordSize));
  for (TObject* obj : *fields_) {
    auto* fd = static_cast<TFieldDesc*>(obj);
    if (!fd || fd->FieldDescKind == fdkCalculated) continue;
    // Large-object cells are zero here (they are complex), so no blob is touched.
    SetNull(*fd, RecBuf, true);
  }
}

}  // namespace tavrin
