// The converter registry. TConverterManager keeps two open-addressing hash
// tables: fetch converters (server type + ranges + wanted data type -> the
// type the provider fetches in) and on-demand converters (source data type,
// destination data type -> the procedures that convert both ways and the
// functions that size the mapped field). The base manager fills the
// on-demand table with the fixed 756 pairs when it is built; providers and
// the Python module add their own pairs afterwards.
// Invariants:
//  - a table's slot count is 0 or a power of two >= 4, and it stays at most
//    half full (Count <= GrowThreshold = slots / 2 after every Add), so a
//    probe always meets an empty slot;
//  - a stored hash code is never 0 (0 marks an empty slot);
//  - keys are unique: a second Add of a key raises and stores nothing;
//  - converters with one (DBType, DataType) lie on their probe sequence in
//    the order they were added, also after a rehash;
//  - the dictionary owns what it stores and frees it on Clear/destruction.
// No locks: fill during construction, then only search.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/rtl_classes.h"
#include "memdata/data_types.h"

namespace tavrin {

// Gives the length (or scale) of a mapped field from the source field's;
// empty (nullptr) means none.
using TCalcSizeFunc = int32_t (*)(int32_t Value);

class TOnDemandConverter : public TObject {
 public:
  TAVRIN_CLASS(TOnDemandConverter, TObject)

  TOnDemandConverter() = default;
  TOnDemandConverter(TDataType SourceType, TDataType DestType, TConvertProcedure Convert,
                     TConvertProcedure BackConvert, TCalcSizeFunc CalcLength = nullptr,
                     TCalcSizeFunc CalcScale = nullptr) noexcept
      : SourceType(SourceType),
        DestType(DestType),
        CalcLength(CalcLength),
        CalcScale(CalcScale),
        Convert(Convert),
        BackConvert(BackConvert) {}

  std::unique_ptr<TOnDemandConverter> Clone() const {
    return std::make_unique<TOnDemandConverter>(*this);
  }

  TDataType SourceType = dtUnknown;
  TDataType DestType = dtUnknown;
  TCalcSizeFunc CalcLength = nullptr;
  TCalcSizeFunc CalcScale = nullptr;
  TConvertProcedure Convert = nullptr;      // SourceType -> DestType
  TConvertProcedure BackConvert = nullptr;  // DestType -> SourceType
};

class TFetchConverter : public TObject {
 public:
  TAVRIN_CLASS(TFetchConverter, TObject)

  uint16_t DBType = 0;
  int32_t DBLengthMin = -1;  // -1: that side of the range is open
  int32_t DBLengthMax = -1;
  int32_t DBScaleMin = -1;
  int32_t DBScaleMax = -1;
  TDataType DataType = dtUnknown;   // what a mapping rule asks for
  TDataType FieldType = dtUnknown;  // what the provider fetches the column as
  // Carried for registrations that give them; nothing calls them.
  TConvertProcedure Convert = nullptr;
  TConvertProcedure BackConvert = nullptr;
};

// Size functions of the base table.
class TSizeConverters {
 public:
  static int32_t SameSize(int32_t Value) noexcept { return Value; }
  // Twice the length; an unknown (negative) length stays unknown, and the
  // result never exceeds 65535, the largest field length.
  static int32_t DoubleSize(int32_t Value) noexcept;
  // Half the length, with the same rules as DoubleSize.
  static int32_t HalfSize(int32_t Value) noexcept;
  static int32_t ZeroSize(int32_t) noexcept { return 0; }
  static int32_t Size20(int32_t) noexcept { return 20; }
  static int32_t Size32(int32_t) noexcept { return 32; }
  static int32_t GuidTextSize(int32_t) noexcept { return 38; }

  static constexpr int32_t MaxFieldLength = 65535;
};

struct TConverterDictionaryItem {
  uint32_t HashCode = 0;  // 0: empty slot
  std::unique_ptr<TObject> Value;
};

// The hash table shared by both dictionaries: capacity, growth, rehash and
// the probe. The subclasses give the keys.
class TConverterDictionary : public TObject {
 public:
  TAVRIN_CLASS(TConverterDictionary, TObject)

  TConverterDictionary() : TConverterDictionary(0) {}
  // Raises EDataTypeMappingError "List capacity out of bounds" for a
  // negative capacity.
  explicit TConverterDictionary(int32_t Capacity);
  TConverterDictionary(const TConverterDictionary&) = delete;
  TConverterDictionary& operator=(const TConverterDictionary&) = delete;
  ~TConverterDictionary() override;

  int32_t Count() const noexcept { return count_; }
  int32_t GrowThreshold() const noexcept { return growThreshold_; }
  // Number of slots (0 or a power of two of at least 4).
  int32_t Length() const noexcept { return static_cast<int32_t>(items_.size()); }

  // Room for Capacity converters: slots = the least power of two >= 4 that
  // is >= Capacity, doubled once more when three quarters of it would not
  // hold Capacity. Equal to the slot count: nothing; below Count (or beyond
  // what the table can address): "List capacity out of bounds"; 0: Clear.
  void SetCapacity(int32_t NewCapacity);
  // Frees every converter and leaves no slots; the next Add makes 4.
  void Clear();

  // Hash code of a key pair; never 0.
  static uint32_t HashCode(uint16_t K1, uint16_t K2) noexcept;

 protected:
  // Walks the probe sequence of code. Returns the slot of the first item
  // with that code for which match(item) holds, or -1; emptySlot receives
  // the empty slot that ended the walk (-1 in an empty table).
  template <class Match>
  int32_t Probe(uint32_t code, Match match, int32_t* emptySlot = nullptr) const;

  // Stores a converter whose key is known to be absent; grows first when
  // the table is at its threshold.
  template <class Match>
  void AddItem(std::unique_ptr<TObject> value, uint32_t code, Match match);

  TObject* ValueAt(int32_t slot) const noexcept { return items_[static_cast<size_t>(slot)].Value.get(); }

  // Every stored converter, in slot order.
  std::vector<TObject*> Values() const;

  void Grow();
  virtual void Rehash(int32_t NewLength);

 private:
  std::vector<TConverterDictionaryItem> items_;
  int32_t count_ = 0;
  int32_t growThreshold_ = 0;
};

class TFetchConverterDictionary : public TConverterDictionary {
 public:
  TAVRIN_CLASS(TFetchConverterDictionary, TConverterDictionary)
  using TConverterDictionary::TConverterDictionary;

  // Raises EDataTypeMappingError "List does not allow duplicates" when a
  // converter with the same DBType, DataType and ranges is stored (FieldType
  // does not count); the converter is then freed, not stored.
  void Add(std::unique_ptr<TFetchConverter> Converter);
  // Slot of the converter with exactly this key, or -1.
  int32_t IndexOf(const TFetchConverter& Key) const;
  // The earliest added converter of (DBType, DataType) whose ranges hold
  // DBLength and DBScale (-1: unknown, any range holds it); or null.
  TFetchConverter* Find(uint16_t DBType, int32_t DBLength, int32_t DBScale, TDataType DataType) const;
};

class TOnDemandConverterDictionary : public TConverterDictionary {
 public:
  TAVRIN_CLASS(TOnDemandConverterDictionary, TConverterDictionary)
  using TConverterDictionary::TConverterDictionary;

  // Raises EDataTypeMappingError "List does not allow duplicates" when the
  // pair is stored; the converter is then freed, not stored.
  void Add(std::unique_ptr<TOnDemandConverter> Converter);
  int32_t IndexOf(TDataType SourceType, TDataType DestType) const;
  TOnDemandConverter* Find(TDataType SourceType, TDataType DestType) const;

  // When (SourceType, DestType) is stored, adds its clone under
  // (NewSourceType, DestType) / (SourceType, NewDestType); else nothing.
  void CopyConverterForSource(TDataType SourceType, TDataType DestType, TDataType NewSourceType);
  void CopyConverterForDest(TDataType SourceType, TDataType DestType, TDataType NewDestType);
  // Adds, for every stored converter with DataType on a side, a clone with
  // DataType replaced by NewDataType: the source when the source is
  // DataType, otherwise the destination.
  void CopyConvertersForType(TDataType DataType, TDataType NewDataType);
};

class TConverterManager : public TObject {
 public:
  TAVRIN_CLASS(TConverterManager, TObject)

  // Fetch table for 256 converters, on-demand table for 1024, then the base
  // table of on-demand converters.
  TConverterManager();
  TConverterManager(const TConverterManager&) = delete;
  TConverterManager& operator=(const TConverterManager&) = delete;
  ~TConverterManager() override;

  // Default formats that mapping rules of date and time fields get.
  virtual std::string GetDateFormat() const { return {}; }
  virtual std::string GetTimeFormat() const { return {}; }
  virtual std::string GetDateTimeFormat() const { return {}; }
  // Provider number (a multiple of 100) whose server types this manager knows.
  virtual int32_t GetDBProvider() const { return 0; }

  // All ranges open, fetched as DataType.
  void AddFetchConverter(uint16_t DBType, TDataType DataType);
  void AddFetchConverterEx(uint16_t DBType, TDataType DataType, TDataType FieldType,
                           TConvertProcedure Convert = nullptr, TConvertProcedure BackConvert = nullptr);
  void AddFetchConverterRange(uint16_t DBType, int32_t DBLengthMin, int32_t DBLengthMax,
                              int32_t DBScaleMin, int32_t DBScaleMax, TDataType DataType);
  void AddFetchConverterFull(uint16_t DBType, int32_t DBLengthMin, int32_t DBLengthMax,
                             int32_t DBScaleMin, int32_t DBScaleMax, TDataType DataType,
                             TDataType FieldType, TConvertProcedure Convert = nullptr,
                             TConvertProcedure BackConvert = nullptr);
  void AddOnDemandConverter(TDataType SourceType, TDataType DestType, TConvertProcedure Convert,
                            TConvertProcedure BackConvert, TCalcSizeFunc CalcLength = nullptr,
                            TCalcSizeFunc CalcScale = nullptr);

  // Null when nothing matches; -1 for DBLength or DBScale: not known.
  TFetchConverter* FindFetchConverter(uint16_t DBType, int32_t DBLength, int32_t DBScale,
                                      TDataType DataType) const;
  TOnDemandConverter* FindOnDemandConverter(TDataType SourceType, TDataType DestType) const;

  void CopyOnDemandConverterForSource(TDataType SourceType, TDataType DestType, TDataType NewSourceType);
  void CopyOnDemandConverterForDest(TDataType SourceType, TDataType DestType, TDataType NewDestType);
  void CopyOnDemandConvertersForType(TDataType DataType, TDataType NewDataType);

  void ClearFetchConverters();
  void ClearOnDemandConverters();

  const TFetchConverterDictionary& FetchConverters() const noexcept { return *fetchConverters_; }
  const TOnDemandConverterDictionary& OnDemandConverters() const noexcept { return *onDemandConverters_; }

 private:
  void AddBaseConverters();

  std::unique_ptr<TFetchConverterDictionary> fetchConverters_;
  std::unique_ptr<TOnDemandConverterDictionary> onDemandConverters_;
};

}  // namespace tavrin
