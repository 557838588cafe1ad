// Mapping rules and the server types they may name.
//  - TDBTypeInfo / TDBTypeInfos: the server types of the providers (code,
//    name, whether a rule may give a length or scale range); one global list,
//    DBTypeInfos(), that providers fill at start-up. A code is listed once:
//    the first name given for it stays.
//  - TMapRule / TCRMapRule: "present this column (by name, or every column of
//    this server type within these length and scale ranges) as that internal
//    data type"; TCRMapRules is the collection the data access core uses.
// Invariants: a rule in a TCRMapRules passed the server type check against
// the global list when it was added; a failed AddRule leaves the collection
// as it was. Ranges use -1 for an open side, and -1 as a value means "not
// known" and fits any range.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/cr_lists.h"
#include "base/rtl_classes.h"
#include "memdata/data_types.h"

namespace tavrin {

class TConverterManager;

class TDBTypeInfo : public TObject {
 public:
  TAVRIN_CLASS(TDBTypeInfo, TObject)

  TDBTypeInfo() = default;
  TDBTypeInfo(uint16_t DBType, std::string Name, bool LengthAllowed, bool ScaleAllowed)
      : DBType(DBType), Name(std::move(Name)), LengthAllowed(LengthAllowed), ScaleAllowed(ScaleAllowed) {}

  // The provider whose type this is: DBType div 100 * 100.
  int32_t GetProvider() const noexcept { return DBType / 100 * 100; }

  uint16_t DBType = 0;
  std::string Name;
  bool LengthAllowed = false;
  bool ScaleAllowed = false;
};

class TDBTypeInfos : public TObject {
 public:
  TAVRIN_CLASS(TDBTypeInfos, TObject)

  TDBTypeInfos() = default;
  TDBTypeInfos(const TDBTypeInfos&) = delete;
  TDBTypeInfos& operator=(const TDBTypeInfos&) = delete;

  // Appends a description unless one with DBType is listed already.
  void AddTypeInfo(uint16_t DBType, const std::string& Name, bool LengthAllowed, bool ScaleAllowed);
  TDBTypeInfo* FindTypeInfo(uint16_t DBType) const;
  // First description named Name (locale-aware, case ignored), among those
  // of Provider unless Provider is 0.
  TDBTypeInfo* FindTypeInfoByName(const std::string& Name, int32_t Provider) const;

  int32_t Count() const noexcept { return list_.Count(); }
  TDBTypeInfo* Items(int32_t Index) const;
  void Delete(int32_t Index) { list_.Delete(Index); }
  void Clear() { list_.Clear(); }

  // The server type check of a new rule, always against the global list:
  // the error a rule with these values must fail with, or null when it is
  // valid. Raises nothing itself.
  static std::unique_ptr<EInvalidDBTypeMapping> CheckDBType(uint16_t DBType, int32_t DBLengthMin,
                                                            int32_t DBLengthMax, int32_t DBScaleMin,
                                                            int32_t DBScaleMax, bool FieldNameEmpty);

 private:
  TCRObjectList list_;
};

// The process-wide list of server types, created (empty) when the library
// loads and freed when it unloads.
TDBTypeInfos& DBTypeInfos();

class TMapRule : public TCollectionItem {
 public:
  TAVRIN_CLASS(TMapRule, TCollectionItem)

  explicit TMapRule(TCollection* Collection) : TCollectionItem(Collection) {}

  // Into another TMapRule: copies the name, type, ranges, field length and
  // scale, format, IgnoreErrors and AcceptTruncations. Any other
  // destination is left alone.
  void AssignTo(TPersistent& Dest) const override;

  int32_t GetProvider() const noexcept { return DBType / 100 * 100; }

  // Whether (DBType, DBLength, DBScale) is the rule's server type and lies
  // in its ranges.
  bool Fits(uint16_t DBType, int32_t DBLength, int32_t DBScale) const noexcept;

  std::string FieldName;  // empty: a rule by server type
  uint16_t DBType = 0;    // 0: a rule by field name only
  int32_t DBLengthMin = -1;
  int32_t DBLengthMax = -1;
  int32_t DBScaleMin = -1;
  int32_t DBScaleMax = -1;
  int32_t FieldLength = -1;  // -1: from the converter's CalcLength or the field
  int32_t FieldScale = -1;   // -1: from CalcScale or the field
  std::string Format;        // date/time format for conversions from and to text
  bool IgnoreErrors = false;
  // With IgnoreErrors off: a conversion that only cuts part of the value
  // (IsTruncationStatus) delivers the cut value, every other failure still
  // fails. IgnoreErrors on ignores every failure whatever this says.
  bool AcceptTruncations = false;
};

class TCRMapRule : public TMapRule {
 public:
  TAVRIN_CLASS(TCRMapRule, TMapRule)

  explicit TCRMapRule(TCollection* Collection) : TMapRule(Collection) {}

  // As TMapRule's, and FieldType too into another TCRMapRule.
  void AssignTo(TPersistent& Dest) const override;

  TDataType FieldType = dtUnknown;  // the internal data type the rule asks for
};

class TMapRules : public TCollection {
 public:
  TAVRIN_CLASS(TMapRules, TCollection)

  explicit TMapRules(const TCollectionItemClass& ItemClass, TPersistent* Owner = nullptr)
      : TCollection(ItemClass, Owner) {}
};

class TCRMapRules : public TMapRules {
 public:
  TAVRIN_CLASS(TCRMapRules, TMapRules)

  // A derived collection passes its own rule class here and returns the same
  // class from GetMapRuleClass.
  explicit TCRMapRules(const TCollectionItemClass& ItemClass = TCollectionItemClass::Of<TCRMapRule>(),
                       TPersistent* Owner = nullptr);

  virtual const TCollectionItemClass& GetMapRuleClass() const {
    return TCollectionItemClass::Of<TCRMapRule>();
  }
  // The converter manager whose converters the rules use. The base class
  // has none and raises Exception "The TCRMapRules.GetConverterManager
  // function must be overriden".
  virtual TConverterManager& GetConverterManager() const;

  // Checks the server type (TDBTypeInfos::CheckDBType) and adds the rule.
  // An invalid rule raises EInvalidDBTypeMapping, or with IgnoreInvalidRules
  // adds nothing and returns null. An empty Format of a date or time field
  // type becomes the manager's default format for it (asked before the rule
  // is added, so a failure there adds nothing either).
  TCRMapRule* AddRule(const std::string& FieldName, uint16_t DBType, int32_t DBLengthMin, int32_t DBLengthMax,
                      int32_t DBScaleMin, int32_t DBScaleMax, TDataType FieldType, int32_t FieldLength,
                      int32_t FieldScale, bool IgnoreErrors, const std::string& Format);

  // The first rule named FieldName (case ignored) whose DBType is 0 or that
  // fits (DBType, DBLength, DBScale).
  TCRMapRule* FindRuleForField(const std::string& FieldName, uint16_t DBType, int32_t DBLength,
                               int32_t DBScale) const;
  // The first rule with a DBType that fits; rules that also name a field count.
  TCRMapRule* FindRuleForDBType(uint16_t DBType, int32_t DBLength, int32_t DBScale) const;

  // The rule at Index (null for an item that is not a TCRMapRule).
  TCRMapRule* Rules(int32_t Index) const;

  bool Enabled = true;
  bool IgnoreInvalidRules = false;
};

}  // namespace tavrin
