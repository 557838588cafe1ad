// Nullable values, the serialised list, and the ISO-style date-time text.
#include "json/json_nullable.h"

#include <cstdio>

#include "base/rtl_sysutils.h"

namespace tavrin::json {

// Keeps a nullable's flag and value in step, frees the items an owning list drops, and converts
// date-times to and from fixed-position text.
void TNullable::SetIsNull(bool Value) {
  if (Value == isNull_) return;
  isNull_ = Value;
  if (!Value) Clear();
}

void TIntArrNullable::Assign(const TIntArrNullable* Source) {
  if (Source == nullptr) {
    isNull_ = true;
    return;
  }
  isNull_ = Source->isNull_;
  Value = Source->Value;
}

void TSerializedList::Notify(TSerializedObject* Item, TListNotification Action) {
  if (Action == lnDeleted && OwnsObjects) delete Item;
}

std::string FormatIsoDateTime(TDateTime Value) {
  uint16_t year, month, day, hour, minute, second, msec;
  DecodeDateTime(Value, year, month, day, hour, minute, second, msec);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02uT%02u:%02u:%02u.000", year, month, day, hour, minute, second);
  return buffer;
}

TDateTime ParseIsoDateTime(const std::string& Text) {
  if (Text.empty()) return 0;
  auto field = [&](size_t from, size_t count) {
    // A start past the end would make substr throw std::out_of_range, so it becomes an empty
    // field: "2024-05-06" fails on its hour with EConvertError.
    return StrToInt(from < Text.size() ? Text.substr(from, count) : std::string());
  };
  const TDateTime date = EncodeDate(field(0, 4), field(5, 2), field(8, 2));
  const TDateTime time = EncodeTime(field(11, 2), field(14, 2), field(17, 2), 0);
  // Before day zero the time part still counts by magnitude: day -1 at 06:00 is -1 - 0.25 = -1.25.
  return date < 0 ? date - time : date + time;
}

}  // namespace tavrin::json
