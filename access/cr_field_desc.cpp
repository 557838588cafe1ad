// Field descriptors of provider record sets: mapped type and length, the
// copy of the server and mapping slots, the read-only-by-table rule and the
// cached quoted names.
#include "access/cr_field_desc.h"

#include <algorithm>

#include "access/sql_info.h"
#include "base/rtl_exception.h"
#include "typemap/converter_manager.h"

namespace tavrin {

// Makes a field answer with its converted type and length once MapConverter is set and with the
// inherited ones otherwise, which lets Assign carry over the effective length by calling
// GetLength.
TCRFieldDesc::TCRFieldDesc(TRecordSetClass RecordSetClass) : TFieldDesc(RecordSetClass) {}

uint16_t TCRFieldDesc::GetLength() const {
  if (!MapConverter) return TFieldDesc::GetLength();
  // MapLength is 32 bits wide, so it is clamped before the cast: the default -1 gives 0, and 70000
  // gives 65535 instead of wrapping to 4464.
  return static_cast<uint16_t>(std::clamp<int32_t>(MapLength, 0, UINT16_MAX));
}

TDataType TCRFieldDesc::GetDataType() const {
  return MapConverter ? MapConverter->DestType : TFieldDesc::GetDataType();
}

void TCRFieldDesc::Assign(const TFieldDesc& Source) {
  if (&Source == this) return;
  if (!Source.InheritsFrom(TCRFieldDesc::StaticClassInfo()))
    throw EAssertionFailed("TCRFieldDesc.Assign: the source is not a TCRFieldDesc");
  TFieldDesc::Assign(Source);
  const auto& src = static_cast<const TCRFieldDesc&>(Source);
  DBType = src.DBType;
  DBLength = src.DBLength;
  DBScale = src.DBScale;
  MapRule = src.MapRule;
  // Takes the effective length, so an unmapped source hands over its stored length rather than its
  // MapLength slot.
  MapLength = src.GetLength();
  MapScale = src.MapScale;
  MapHasValueLen = src.MapHasValueLen;
  MapConverter = src.MapConverter;
}

void TCRFieldDesc::SetReadOnlyByTable(bool IsReadOnly, const TCRTableInfo* UpdatingTable) {
  if (FieldDescKind != fdkData) return;
  // A null TableInfo never counts as the updating table, even when UpdatingTable is null too.
  const bool ofTable = TableInfo && TableInfo == UpdatingTable;
  if (IsReadOnly) {
    if (!ofTable) ReadOnly = true;
  } else {
    ReadOnly = false;
    if (!ofTable) Required = false;
  }
}

std::string TCRFieldDesc::GetQuotedName(const TSQLInfo& SQLInfo, int Mode) {
  const int m = Mode == 1 ? 1 : 0;
  if (!quotedNamesSet_[m]) {
    // Later calls return this text unchanged, so ActualName has to be final before the first call.
    quotedNames_[m] = (m == 1 || SQLInfo.QuotesNeeded(ActualName)) ? SQLInfo.Quote(ActualName) : ActualName;
    quotedNamesSet_[m] = true;
  }
  return quotedNames_[m];
}

}  // namespace tavrin
