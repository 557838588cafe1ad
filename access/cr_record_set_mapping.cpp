// Data type mapping of the provider record set: which mapping rule applies
// to a field, which converter it gets and the mapped length and scale, and
// how mapped values are read (converter) and written (back-converter)
// through the record set's convert-info record.
// Invariants:
//  - a field is mapped only when a converter exists for it; a rule that
//    changes nothing leaves the field unmapped; encrypted fields are never
//    mapped;
//  - rules by field name win over rules by server type, and within each
//    kind the record set's rules are searched before the connection's;
//  - a conversion that fails while its rule does not ignore errors raises
//    EDataMappingError and reports length 0; the stored value is left alone;
//  - a rule that accepts truncations reads the cut value where a read only
//    cuts part of it; writes through any rule never cut (a value bound for
//    the server goes whole or fails).
#include <cctype>
#include <cstring>
#include <string>

#include "access/cr_connection.h"
#include "access/cr_record_set.h"
#include "base/ascii.h"
#include "base/byte_conv.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "memdata/sql_timestamp.h"
#include "typemap/converter_manager.h"
#include "typemap/data_converters.h"
#include "typemap/map_rules.h"
#include "typemap/typemap_unit.h"

namespace tavrin {

namespace {

// The types a rule's type counts as equal to: the 8-bit texts, the wide
// texts, otherwise only itself.
bool RuleTypeMatches(TDataType RuleType, TDataType FieldType) {
  if (RuleType == dtString) return FieldType == dtString || FieldType == dtExtString;
  if (RuleType == dtWideString) return FieldType == dtWideString || FieldType == dtExtWideString;
  return RuleType == FieldType;
}

bool AnyOrEqual(int32_t RuleValue, int32_t FieldValue) { return RuleValue == -1 || RuleValue == FieldValue; }

TConverterManager& ManagerOf(const TCRMapRule& Rule) {
  const auto* rules = dynamic_cast<const TCRMapRules*>(Rule.Collection());
  if (!rules) throw EAssertionFailed("The mapping rule is not held by TCRMapRules");
  return rules->GetConverterManager();
}

// Date and time cells in the converters' forms.
bool DateTimeForm(TDataType StoredType, TDateFormat& Form, size_t& Size) {
  switch (StoredType) {
    case dtDate: Form = dfDate; Size = 4; return true;
    case dtTime: Form = dfTime; Size = 4; return true;
    case dtDateTime: Form = dfMSecs; Size = 8; return true;
    default: return false;
  }
}

}  // namespace

// ---- rules and converters ---------------------------------------------------------

TOnDemandConverter* TCRRecordSet::GetFieldConverter(const TCRFieldDesc& Field, TCRMapRule*& Rule) {
  return FindConverter(Field.Name, Field.DataType(), static_cast<uint16_t>(Field.DBType), Field.DBLength,
                       Field.DBScale, Rule, Field.Length, Field.Scale);
}

TOnDemandConverter* TCRRecordSet::FindConverter(const std::string& Name, TDataType DataType, uint16_t DBType,
                                                int32_t DBLength, int32_t DBScale, TCRMapRule*& Rule,
                                                int32_t FieldLength, int32_t FieldScale) {
  Rule = nullptr;
  TCRMapRules* own = &MapRules();
  TCRConnection* connection = GetConnection();
  TCRMapRules* shared = connection ? &connection->GetMapRules() : nullptr;
  TCRMapRule* rule = own->FindRuleForField(Name, DBType, DBLength, DBScale);
  if (!rule && shared) rule = shared->FindRuleForField(Name, DBType, DBLength, DBScale);
  if (!rule) rule = own->FindRuleForDBType(DBType, DBLength, DBScale);
  if (!rule && shared) rule = shared->FindRuleForDBType(DBType, DBLength, DBScale);
  if (!rule) return nullptr;

  // A rule that asks for what the field already is changes nothing.
  if (RuleTypeMatches(rule->FieldType, DataType) && AnyOrEqual(rule->FieldLength, DBLength) &&
      AnyOrEqual(rule->FieldScale, DBScale))
    return nullptr;
  if (rule->FieldType == DataType) {
    switch (DataType) {
      case dtString: case dtExtString: case dtWideString: case dtExtWideString:
      case dtBytes: case dtVarBytes: case dtExtVarBytes:
        if (AnyOrEqual(rule->FieldLength, FieldLength)) return nullptr;
        break;
      case dtBCD: case dtFMTBCD:
        if (AnyOrEqual(rule->FieldLength, FieldLength) && AnyOrEqual(rule->FieldScale, FieldScale)) return nullptr;
        break;
      default:
        return nullptr;
    }
  }
  // Stored length-prefixed byte values keep their length beside the bytes.
  TDataType source = DataType;
  if (source == dtVarBytes) source = dtBytes;
  if (source == dtExtVarBytes) source = dtExtBytes;
  Rule = rule;
  return ManagerOf(*rule).FindOnDemandConverter(source, rule->FieldType);
}

TFetchConverter* TCRRecordSet::GetMapFetchConverter(const std::string& Name, uint16_t DBType, int32_t DBLength,
                                                    int32_t DBScale) {
  if (IsEncryptedFieldName(Name)) return nullptr;
  TCRMapRules* own = &MapRules();
  TCRConnection* connection = GetConnection();
  TCRMapRules* shared = connection ? &connection->GetMapRules() : nullptr;
  TCRMapRule* rule = own->FindRuleForField(Name, DBType, DBLength, DBScale);
  if (!rule && shared) rule = shared->FindRuleForField(Name, DBType, DBLength, DBScale);
  if (!rule) rule = own->FindRuleForDBType(DBType, DBLength, DBScale);
  if (!rule && shared) rule = shared->FindRuleForDBType(DBType, DBLength, DBScale);
  if (!rule) return nullptr;
  return ManagerOf(*rule).FindFetchConverter(DBType, DBLength, DBScale, rule->FieldType);
}

void TCRRecordSet::InitFieldsMapping() {
  TCRMapRules& own = MapRules();
  TCRConnection* connection = GetConnection();
  const bool sharedRules = connection && connection->GetMapRules().Count() > 0;
  if (!own.Enabled || (own.Count() == 0 && !sharedRules)) return;
  for (int32_t i = 0; i < Fields().Count(); ++i) {
    auto* field = dynamic_cast<TCRFieldDesc*>(Fields()[i]);
    if (!field) continue;
    field->MapRule = nullptr;
    field->MapConverter = nullptr;
    if (field->Encrypted || IsEncryptedFieldName(field->Name) || IsEncryptedFieldName(field->ActualName)) continue;
    TCRMapRule* rule = nullptr;
    TOnDemandConverter* converter = GetFieldConverter(*field, rule);
    if (!rule) continue;
    field->MapRule = rule;
    if (!converter) continue;
    field->MapHasValueLen = ClassType().IsValueLenDataType(converter->DestType);
    if (rule->FieldLength >= 0)
      field->MapLength = rule->FieldLength;
    else if (converter->CalcLength)
      field->MapLength = converter->CalcLength(field->Length);
    else if (field->MapHasValueLen)
      field->MapLength = 32;
    else
      field->MapLength = field->Length;
    if (rule->FieldScale >= 0)
      field->MapScale = rule->FieldScale;
    else if (converter->CalcScale)
      field->MapScale = converter->CalcScale(field->Scale);
    else
      field->MapScale = field->Scale;
    field->MapConverter = converter;
  }
}

// ---- reading and writing mapped values ------------------------------------------------

namespace {

// "Field: " + name + CR LF + the status text with the value.
[[noreturn]] void RaiseMappingError(const TFieldDesc& Field, TConvertStatus Status, const std::string& ValueText) {
  const std::string text = Format(ConvertStatusMessageText(Status), ValueText.c_str());
  throw EDataMappingError("Field: " + Field.Name + "\r\n" + text);
}

}  // namespace

void TCRRecordSet::GetMappedFieldData(const TFieldDesc& FieldDesc, const void* Source, uint16_t& ValueLen,
                                      void* Dest, bool UseMapping) {
  const auto* field = dynamic_cast<const TCRFieldDesc*>(&FieldDesc);
  if (!UseMapping || !field || !field->MapConverter) {
    TMemData::GetMappedFieldData(FieldDesc, Source, ValueLen, Dest, UseMapping);
    return;
  }
  const TCRMapRule* rule = field->MapRule;
  const TDataType stored = field->DataType();
  // Dates and times go to the converters in their outside forms.
  uint8_t dateBuf[8];
  TDateFormat form = dfDateTime;  // set by DateTimeForm when dateForm
  size_t formSize;
  const void* value = Source;
  if (DateTimeForm(stored, form, formSize)) {
    GetDateFromBuf(Source, dateBuf, false, form);
    value = dateBuf;
  }
  TConvertInfo& ci = ConvertInfo;
  // The lengths are in and out, so a second pass starts from a fresh record.
  auto convert = [&](bool ignoreErrors) {
    ci = TConvertInfo{};
    ci.StringHeap = &StringHeap();
    ci.Source = const_cast<void*>(value);
    ci.SourceOffset = 0;
    ci.SourceLen = field->HasValueLen() ? ValueLen : field->Length;
    ci.SourceScale = field->Scale;
    ci.Dest = Dest;
    ci.DestOffset = 0;
    ci.DestLen = field->GetLength();
    ci.DestScale = field->MapScale;
    ci.IgnoreConvertErrors = ignoreErrors;
    ci.Format = rule ? rule->Format : std::string();
    ci.FormatSettings = &DefaultFormatSettings();
    return field->MapConverter->Convert(ci);
  };
  const bool ignoreErrors = rule && rule->IgnoreErrors;
  TConvertStatus st = convert(ignoreErrors);
  // A failed conversion wrote nothing; with errors ignored the converter
  // writes the cut value, taken only if the status is still a truncation.
  if (!ignoreErrors && rule && rule->AcceptTruncations && IsTruncationStatus(st)) {
    st = convert(true);
    if (IsTruncationStatus(st)) st = csSuccess;
  }
  if (st != csSuccess && !ignoreErrors) {
    const uint16_t storedLen = ValueLen;
    ValueLen = 0;
    std::string valueText;
    if (stored == dtSQLTimeStamp) {
      TSQLTimeStamp stamp;
      std::memcpy(&stamp, Source, sizeof stamp);
      TDataConverters::SQLTimeStampToText(stamp, 0, valueText, ci.Format, DefaultFormatSettings());
    } else {
      try {
        Variant v;
        GetDataAsVariant(Source, storedLen, stored, field->SubDataType(), false, field->Fixed, v);
        valueText = v.AsString();
      } catch (const Exception&) {
        valueText.clear();
      }
    }
    RaiseMappingError(*field, st, valueText);
  }
  ValueLen = field->MapHasValueLen ? static_cast<uint16_t>(ci.DestLen < 0 ? 0 : ci.DestLen) : 0;
}

void TCRRecordSet::PutFieldData(const TFieldDesc& FieldDesc, void* Dest, uint16_t* ValueLen, const void* Source,
                                uint16_t SourceLen, bool DateFlag, bool NoRound) {
  const auto* field = dynamic_cast<const TCRFieldDesc*>(&FieldDesc);
  if (field && field->MapConverter && Source) {
    PutMappedFieldData(*field, Dest, ValueLen, Source, SourceLen);
    return;
  }
  TMemData::PutFieldData(FieldDesc, Dest, ValueLen, Source, SourceLen, DateFlag, NoRound);
}

void TCRRecordSet::PutMappedFieldData(const TCRFieldDesc& Field, void* Dest, uint16_t* ValueLen, const void* Source,
                                      uint16_t SourceLen) {
  const TCRMapRule* rule = Field.MapRule;
  const TDataType stored = Field.DataType();
  uint8_t dateBuf[8] = {};
  TDateFormat form = dfDateTime;  // set by DateTimeForm when dateForm
  size_t formSize;
  const bool dateForm = DateTimeForm(stored, form, formSize);
  TConvertInfo& ci = ConvertInfo;
  ci = TConvertInfo{};
  ci.StringHeap = &StringHeap();
  ci.Source = const_cast<void*>(Source);
  ci.SourceOffset = 0;
  ci.SourceLen = Field.MapHasValueLen ? SourceLen : Field.GetLength();
  ci.SourceScale = Field.MapScale;
  if (dateForm) {
    // The converter writes the outside form; the cell takes it only when
    // the conversion succeeded.
    GetDateFromBuf(Dest, dateBuf, false, form);
    ci.Dest = dateBuf;
  } else {
    ci.Dest = Dest;
  }
  ci.DestOffset = 0;
  ci.DestLen = Field.Length;
  ci.DestScale = Field.Scale;
  ci.IgnoreConvertErrors = rule && rule->IgnoreErrors;
  ci.Format = rule ? rule->Format : std::string();
  ci.FormatSettings = &DefaultFormatSettings();
  const TConvertStatus st = Field.MapConverter->BackConvert(ci);
  if (st != csSuccess && !ci.IgnoreConvertErrors) {
    std::string valueText;
    try {
      Variant v;
      GetDataAsVariant(Source, SourceLen, Field.MapConverter->DestType, 0, false, false, v);
      valueText = v.AsString();
    } catch (const Exception&) {
      valueText.clear();
    }
    RaiseMappingError(Field, st, valueText);
  }
  if (Field.HasValueLen() && ValueLen) *ValueLen = static_cast<uint16_t>(ci.DestLen < 0 ? 0 : ci.DestLen);
  if (dateForm) PutDateToBuf(Dest, dateBuf, false, form);
}

void* TCRRecordSet::GetMappedValueBuffer(const TFieldDesc& FieldDesc, void* ValueAddress, uint16_t& Len,
                                         TDataType& DataType, bool& Fixed, bool& Native) {
  const auto* field = dynamic_cast<const TCRFieldDesc*>(&FieldDesc);
  if (!field || !field->MapConverter) return ValueAddress;
  DataType = field->MapConverter->DestType;
  const int32_t size = ClassType().GetBufferSize(DataType, field->GetLength());
  void* buffer = Marshal::AllocHGlobal(static_cast<size_t>(size > 0 ? size : 1));
  try {
    GetMappedFieldData(FieldDesc, ValueAddress, Len, buffer, true);
  } catch (...) {
    Marshal::FreeHGlobal(buffer);
    throw;
  }
  Fixed = false;
  Native = false;
  return buffer;
}

void* TCRRecordSet::PrepareFieldBuf(const TFieldDesc& FieldDesc, void* Source, uint16_t& ValueLen,
                                    TDataType& DataType, bool& Fixed, bool& Native) {
  Native = true;
  return GetMappedValueBuffer(FieldDesc, Source, ValueLen, DataType, Fixed, Native);
}

}  // namespace tavrin
