// Value adjustment of SQL Server parameter descriptions (ms_param_desc.h).
// Every adjustment builds the new value first and stores it through the
// core SetValue last, so a value that does not convert raises before
// anything changes.
#include "mssql/ms_param_desc.h"

#include <cmath>

#include "base/byte_conv.h"

#include "base/encoding.h"
#include "base/rtl_exception.h"
#include "memdata/blob.h"
#include "mssql/ms_types.h"

namespace tavrin {

namespace {

bool IsLargeObjectType(TDataType T) noexcept {
  return T == dtBlob || T == dtMemo || T == dtWideMemo || T == dtXML;
}

bool HoldsObject(const Variant& V) noexcept { return V.VarType() == varSharedObjectRef; }

bool IsArrayOfVariants(const Variant& V) {
  return V.IsArray() && !VarIsArrayOfBytes(V) && V.ArrayElementType() == varVariant;
}

// Width in bytes of an integer variant; 0 for anything else.
size_t IntegerWidth(const Variant& V) noexcept {
  switch (V.VarType()) {
    case varShortInt:
    case varByte:
      return 1;
    case varSmallint:
    case varWord:
      return 2;
    case varInteger:
    case varLongWord:
      return 4;
    case varInt64:
    case varUInt64:
      return 8;
    default:
      return 0;
  }
}

// The integer's bytes of its own width, most significant first.
TBytes BigEndianBytes(const Variant& V, size_t Width) {
  const uint64_t bits = V.VarType() == varUInt64 ? V.AsUInt64() : static_cast<uint64_t>(V.AsInt64());
  TBytes out(Width);
  StoreBEBytes(out.data(), bits, static_cast<int32_t>(Width));
  return out;
}

// The whole days of a date-time value, cut toward zero.
Variant WholeDays(const Variant& V) {
  const double d = static_cast<double>(V.AsDateTime());
  // Beyond 2^63 days the cut has no 64-bit result.
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw EConvertError("Invalid date value for a date parameter");
  return Variant(static_cast<int64_t>(std::trunc(d)));
}

TBlob* BlobOf(TSharedObject* O) noexcept {
  return O != nullptr && O->InheritsFrom(TBlob::StaticClassInfo()) ? static_cast<TBlob*>(O) : nullptr;
}

}  // namespace

void TMSParamDesc::SetValue(const Variant& V) {
  if (VarIsParamBatch(V) || IsArrayOfVariants(V) || V.IsEmpty() || V.IsNull()) {
    TParamDesc::SetValue(V);
    return;
  }

  if (DataType == dtDate) {
    TParamDesc::SetValue(WholeDays(V));
    return;
  }

  if (DataType == dtBytes || DataType == dtVarBytes) {
    if (!VarIsArrayOfBytes(V)) {
      if (const size_t width = IntegerWidth(V)) {
        TParamDesc::SetValue(Variant::FromBytes(BigEndianBytes(V, width)));
        return;
      }
      if (V.VarType() == varString) {
        const std::string text = V.AsString();  // already UTF-8
        TParamDesc::SetValue(Variant::FromBytes(TBytes(text.begin(), text.end())));
        return;
      }
      if (VarIsStr(V)) {
        const std::string text = Utf8EncodeWide(V.AsWideString());
        TParamDesc::SetValue(Variant::FromBytes(TBytes(text.begin(), text.end())));
        return;
      }
    }
    TParamDesc::SetValue(V);
    return;
  }

  const bool inputText =
      ParamType == pdInput && (DataType == dtString || DataType == dtWideString || DataType == dtXML);
  const bool largeText = DataType == dtBlob || DataType == dtMemo || DataType == dtWideMemo;
  if ((inputText || largeText) && !VarIsArrayOfBytes(V) && !HoldsObject(V)) {
    const bool wide = DataType == dtWideString || DataType == dtWideMemo || DataType == dtXML;
    TParamDesc::SetValue(wide ? Variant(VarToWideStr(V)) : Variant(VarToStr(V)));
    return;
  }

  TParamDesc::SetValue(V);
}

Variant TMSParamDesc::GetValue() const {
  if (!GetNull()) {
    if (TBlob* blob = BlobOf(GetObject()))
      return blob->IsUnicode() ? Variant(blob->GetAsWideString()) : Variant(blob->GetAsString());
  }
  return TParamDesc::GetValue();
}

// A batch keeps the null state of each item in the item (GetItemNull);
// only a single value's blob decides GetNull.
bool TMSParamDesc::GetNull() const {
  if (IsLargeObjectType(DataType) && ArraySize < 2) {
    if (HoldsObject(Value)) {
      TSharedObject* o = TSharedObject::FromVariant(Value);
      if (o == nullptr) return true;
      const TBlob* blob = BlobOf(o);
      return blob != nullptr && blob->IsNull();
    }
  }
  return TParamDesc::GetNull();
}

void TMSParamDesc::SetNull(bool Flag) {
  if (Flag && IsLargeObjectType(DataType) && ArraySize < 2 && HoldsObject(Value))
    if (TBlob* blob = BlobOf(TSharedObject::FromVariant(Value))) blob->Clear();
  TParamDesc::SetNull(Flag);
}

}  // namespace tavrin
