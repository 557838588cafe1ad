// Server type descriptions, the server type check of a new mapping rule and
// the rule collection's add and search operations.
#include "typemap/map_rules.h"

#include <string>

#include "memdata/locale_compare.h"
#include "typemap/converter_manager.h"

namespace tavrin {

namespace {

// Tests a length or scale against inclusive bounds, where -1 stands for "not given" in all three
// arguments. A missing bound leaves that side open, and a missing value passes whatever the bounds
// are. For example, with min -1 and max 20, the value 10 passes and 30 fails, while the value -1
// passes even for the range 5 to 20. Zero is an ordinary number here, not a marker for a missing
// one.
bool InRange(int32_t value, int32_t min, int32_t max) noexcept {
  // The test for value == -1 must come first: compared as a number, -1 would fail a lower bound
  // such as 0.
  return value == -1 || ((min == -1 || min <= value) && (max == -1 || max >= value));
}

}  // namespace

// ---------------------------------------------------------------------------
// TDBTypeInfos

void TDBTypeInfos::AddTypeInfo(uint16_t DBType, const std::string& Name, bool LengthAllowed,
                               bool ScaleAllowed) {
  // Keeps DBType unique in the list. The first registration wins, and a later one with the same
  // code is dropped silently, even if its name or flags differ.
  if (FindTypeInfo(DBType)) return;
  auto info = std::make_unique<TDBTypeInfo>(DBType, Name, LengthAllowed, ScaleAllowed);
  // The list receives the pointer before the unique_ptr lets go of it, so if Add throws, the entry
  // is still freed. Releasing first would leak it in that case.
  list_.Add(info.get());
  info.release();  // the list owns it now
}

// The cast is unchecked, here and in the two searches below, so the list may hold nothing but
// TDBTypeInfo objects.
TDBTypeInfo* TDBTypeInfos::Items(int32_t Index) const { return static_cast<TDBTypeInfo*>(list_.Items(Index)); }

// Linear search by type code, which AddTypeInfo also uses to detect duplicates. The result still
// belongs to the list, so callers must not delete it; nullptr means the code is not registered.
TDBTypeInfo* TDBTypeInfos::FindTypeInfo(uint16_t DBType) const {
  for (TObject* o : list_) {
    auto* info = static_cast<TDBTypeInfo*>(o);
    if (info->DBType == DBType) return info;
  }
  return nullptr;
}

// Finds a type by name without regard to case, by upper-casing both sides with the locale rules.
// Only DBType is kept unique, so several entries may share a name, and the first one in
// registration order is returned. A nonzero Provider narrows the search to that provider's types;
// zero accepts any provider.
TDBTypeInfo* TDBTypeInfos::FindTypeInfoByName(const std::string& Name, int32_t Provider) const {
  const std::string upper = LocaleUpperCase(Name);
  for (TObject* o : list_) {
    auto* info = static_cast<TDBTypeInfo*>(o);
    // Checked before the names so that entries of other providers cost no upper-casing.
    if (Provider != 0 && info->GetProvider() != Provider) continue;
    if (LocaleUpperCase(info->Name) == upper) return info;
  }
  return nullptr;
}

// Validates the server side of a rule and hands back the error as an object instead of throwing
// it, which leaves AddRule free to raise it or to drop the rule. A null result means the rule is
// acceptable. The checks run in a fixed order (type present, type known, length allowed, scale
// allowed), and only the first failure is reported.
std::unique_ptr<EInvalidDBTypeMapping> TDBTypeInfos::CheckDBType(uint16_t DBType, int32_t DBLengthMin,
                                                                 int32_t DBLengthMax, int32_t DBScaleMin,
                                                                 int32_t DBScaleMax, bool FieldNameEmpty) {
  // Code 0 means that the rule names no server type. Such a rule needs a field name to be found
  // by, and without one it could match nothing. With a name it is accepted at once, and its length
  // and scale bounds are not examined, as there is no type description to check them against.
  if (DBType == 0) {
    if (FieldNameEmpty) return std::make_unique<EInvalidDBTypeMapping>("Database type is not defined");
    return nullptr;
  }
  // The lookup goes through DBTypeInfos(), so a server type has to be registered there before
  // rules for it can pass.
  const TDBTypeInfo* info = DBTypeInfos().FindTypeInfo(DBType);
  if (!info)
    return std::make_unique<EInvalidDBTypeMapping>(
        Format("Unsupported database type: %s", std::to_string(DBType).c_str()));
  // One bound other than -1 is enough to count as specifying a length, and that includes 0: a
  // minimum of -1 with a maximum of 0 is refused for a type without length. The scale check below
  // works the same way.
  if (!info->LengthAllowed && (DBLengthMin != -1 || DBLengthMax != -1))
    return std::make_unique<EInvalidDBTypeMapping>(
        Format("Length can't be specified for the \"%s\" database type", info->Name.c_str()));
  if (!info->ScaleAllowed && (DBScaleMin != -1 || DBScaleMax != -1))
    return std::make_unique<EInvalidDBTypeMapping>(
        Format("Scale can't be specified for the \"%s\" database type", info->Name.c_str()));
  return nullptr;
}

// ---------------------------------------------------------------------------
// TMapRule, TCRMapRule

void TMapRule::AssignTo(TPersistent& Dest) const {
  // A destination that is not a TMapRule is left untouched, and no error is raised.
  auto* dest = dynamic_cast<TMapRule*>(&Dest);
  if (!dest) return;
  dest->FieldName = FieldName;
  dest->DBType = DBType;
  dest->DBLengthMin = DBLengthMin;
  dest->DBLengthMax = DBLengthMax;
  dest->DBScaleMin = DBScaleMin;
  dest->DBScaleMax = DBScaleMax;
  dest->FieldLength = FieldLength;
  dest->FieldScale = FieldScale;
  dest->Format = Format;
  dest->IgnoreErrors = IgnoreErrors;
  dest->AcceptTruncations = AcceptTruncations;
}

// The type code must be equal, and both length and scale must lie in the rule's ranges. A column
// whose length or scale is unknown (-1) is not rejected on that account. With a length range of 1
// to 20 and no scale bounds, length 20 fits and length 21 does not. A rule with DBType 0 gets no
// wildcard treatment here, so the searches below have to handle that code themselves.
bool TMapRule::Fits(uint16_t DBType_, int32_t DBLength, int32_t DBScale) const noexcept {
  return DBType == DBType_ && InRange(DBLength, DBLengthMin, DBLengthMax) &&
         InRange(DBScale, DBScaleMin, DBScaleMax);
}

void TCRMapRule::AssignTo(TPersistent& Dest) const {
  // The inherited part copies the shared settings, and only FieldType is added here. If the
  // destination is a plain TMapRule, it still receives the shared settings and the field type is
  // skipped. A new field of TCRMapRule has to be copied here as well, or assignment loses it.
  TMapRule::AssignTo(Dest);
  if (auto* dest = dynamic_cast<TCRMapRule*>(&Dest)) dest->FieldType = FieldType;
}

// ---------------------------------------------------------------------------
// TCRMapRules

TCRMapRules::TCRMapRules(const TCollectionItemClass& ItemClass, TPersistent* Owner)
    : TMapRules(ItemClass, Owner) {}

// This version only throws. AddRule calls it solely for date and time field types that come
// without a format, so a collection that does not replace it can still add other rules and fails
// at the first one that needs a default format.
TConverterManager& TCRMapRules::GetConverterManager() const {
  throw Exception(Format("The %s function must be overriden", "TCRMapRules.GetConverterManager"));
}

// Checks the rule, settles its format and only then creates the collection item, so a refused rule
// or a failing converter manager leaves the collection as it was. Rules are not compared with
// existing ones: adding the same rule twice gives two items, and the searches return the earlier
// one. Callers must expect nullptr when IgnoreInvalidRules is set.
TCRMapRule* TCRMapRules::AddRule(const std::string& FieldName, uint16_t DBType, int32_t DBLengthMin,
                                 int32_t DBLengthMax, int32_t DBScaleMin, int32_t DBScaleMax,
                                 TDataType FieldType, int32_t FieldLength, int32_t FieldScale,
                                 bool IgnoreErrors, const std::string& Format) {
  std::unique_ptr<EInvalidDBTypeMapping> error =
      TDBTypeInfos::CheckDBType(DBType, DBLengthMin, DBLengthMax, DBScaleMin, DBScaleMax, FieldName.empty());
  if (error) {
    // The invalid rule is skipped without any message, and the null result is the caller's only
    // sign of it.
    if (IgnoreInvalidRules) return nullptr;
    // Throws a copy, because the original is owned by the unique_ptr and is destroyed as the stack
    // unwinds.
    throw EInvalidDBTypeMapping(*error);
  }

  // A local copy is needed because the parameter is const and an empty format may be replaced.
  // Within this method Format means the string parameter, which hides the message formatting
  // function of the same name used elsewhere in this file.
  std::string format = Format;
  if (format.empty()) {
    // A format passed by the caller takes precedence, so defaults apply to empty ones alone. All
    // three types that combine date and time share the date-time format; for example,
    // dtSQLTimeStamp takes GetDateTimeFormat(). For other field types the format stays empty. The
    // text is stored in the rule, so a later change to the manager's defaults does not alter rules
    // that were added before.
    switch (FieldType) {
      case dtDate:
        format = GetConverterManager().GetDateFormat();
        break;
      case dtTime:
        format = GetConverterManager().GetTimeFormat();
        break;
      case dtDateTime:
      case dtSQLTimeStamp:
      case dtSQLTimeStampOffset:
        format = GetConverterManager().GetDateTimeFormat();
        break;
      default:
        break;
    }
  }

  TCollectionItem* item = Add();
  // Add returns the general item type, and which class it really is depends on the ItemClass given
  // to the constructor, hence the checked cast. On a mismatch the new item is deleted before the
  // exception leaves, so no half-made entry stays behind.
  auto* rule = dynamic_cast<TCRMapRule*>(item);
  if (!rule) {
    // The collection was built with an item class that is not a rule.
    Delete(item->Index());
    throw EAssertionFailed("TCRMapRules item class is not a TCRMapRule");
  }
  // From here on the item is already in the collection, and it is filled in place. A setting added
  // to the rule class needs its own line here, as well as in AssignTo.
  rule->FieldName = FieldName;
  rule->DBType = DBType;
  rule->DBLengthMin = DBLengthMin;
  rule->DBLengthMax = DBLengthMax;
  rule->DBScaleMin = DBScaleMin;
  rule->DBScaleMax = DBScaleMax;
  rule->FieldType = FieldType;
  rule->FieldLength = FieldLength;
  rule->FieldScale = FieldScale;
  rule->IgnoreErrors = IgnoreErrors;
  rule->Format = std::move(format);
  return rule;
}

// Gives nullptr for an item that is not a TCRMapRule, which is why both searches test the result
// before using it.
TCRMapRule* TCRMapRules::Rules(int32_t Index) const { return dynamic_cast<TCRMapRule*>(Items(Index)); }

// Returns the first rule, in collection order, whose field name matches and whose server type
// conditions hold. Order therefore decides between overlapping rules: if a rule for a field with
// DBType 0 precedes one for the same field with a specific type, the second is not reached. An
// empty collection or no match gives nullptr.
TCRMapRule* TCRMapRules::FindRuleForField(const std::string& FieldName, uint16_t DBType, int32_t DBLength,
                                          int32_t DBScale) const {
  for (int32_t i = 0; i < Count(); ++i) {
    TCRMapRule* rule = Rules(i);
    // Rules without a field name are passed over even when the column's own name is empty, so they
    // cannot match by accident.
    if (!rule || rule->FieldName.empty() || !LocaleSameText(rule->FieldName, FieldName)) continue;
    // DBType 0 accepts the field whatever its server type, length and scale are. This must be
    // tested before Fits, which would compare the 0 with the column's type code and reject it.
    if (rule->DBType == 0 || rule->Fits(DBType, DBLength, DBScale)) return rule;
  }
  return nullptr;
}

// Looks a rule up by server type, and again the first match wins, so narrow rules must come before
// wide ones. Take a rule for lengths 1 to 10 followed by one for the same type without bounds:
// length 8 gets the first and length 50 the second. In the reverse order the unbounded rule would
// take both. An unknown length (-1) also gets whichever comes first.
TCRMapRule* TCRMapRules::FindRuleForDBType(uint16_t DBType, int32_t DBLength, int32_t DBScale) const {
  for (int32_t i = 0; i < Count(); ++i) {
    TCRMapRule* rule = Rules(i);
    // Rules with DBType 0 are excluded explicitly, because Fits would accept them if the search
    // itself were made with type code 0.
    if (rule && rule->DBType != 0 && rule->Fits(DBType, DBLength, DBScale)) return rule;
  }
  return nullptr;
}

}  // namespace tavrin
