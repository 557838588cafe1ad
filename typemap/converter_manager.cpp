// The converter registry: hash tables with linear probing, their growth and
// rehash, the key tests of both dictionaries, the manager's registration and
// search operations and the size functions. The base table itself is in
// base_converter_table.cpp.
#include "typemap/converter_manager.h"

namespace tavrin {

namespace {

constexpr const char* kCapacityError = "List capacity out of bounds";
constexpr const char* kDuplicateError = "List does not allow duplicates";

// The largest slot count the 32-bit sizes can address.
constexpr int32_t kMaxLength = int32_t{1} << 30;

// Both bounds are inclusive, and -1 opens that side, so limits 1 and -1 accept 5 but refuse 0. A
// value of -1 stands for an unknown size and passes whatever the bounds are.
bool InRange(int32_t value, int32_t min, int32_t max) noexcept {
  return value == -1 || ((min == -1 || min <= value) && (max == -1 || max >= value));
}

}  // namespace

// ---------------------------------------------------------------------------
// TSizeConverters

int32_t TSizeConverters::DoubleSize(int32_t Value) noexcept {
  // Negative lengths pass through, so the unknown marker -1 does not turn into -2.
  if (Value < 0) return Value;
  // Comparing with half the limit before multiplying keeps the product from overflowing: 32767
  // gives 65534, while 32768 and above give 65535.
  return Value > MaxFieldLength / 2 ? MaxFieldLength : Value * 2;
}

int32_t TSizeConverters::HalfSize(int32_t Value) noexcept {
  if (Value < 0) return Value;
  int32_t half = Value / 2;
  // The cap takes effect only from 131072 upward, whose half is 65536. An odd length rounds down,
  // so 5 gives 2.
  return half > MaxFieldLength ? MaxFieldLength : half;
}

// ---------------------------------------------------------------------------
// TConverterDictionary

TConverterDictionary::TConverterDictionary(int32_t Capacity) {
  if (Capacity < 0) throw EDataTypeMappingError(kCapacityError);
  // Rehash is virtual, but when reached from this constructor the version of this class runs, so
  // an override in a subclass has no part in the first allocation. Capacity 0 equals the current
  // slot count and returns without allocating.
  SetCapacity(Capacity);
}

TConverterDictionary::~TConverterDictionary() = default;

// The shifts differ for the two keys, so a swapped pair normally hashes differently: (1, 2) mixes
// to 5203 and returns 5204, while (2, 1) returns 8844. With 16-bit keys the mixed value stays
// below 2^28, so adding 1 cannot wrap and the result is never 0, the mark of an empty slot.
uint32_t TConverterDictionary::HashCode(uint16_t K1, uint16_t K2) noexcept {
  uint32_t a = K1, b = K2;
  uint32_t h = (a == 0 && b == 0) ? 42u : (a ^ b ^ (b << 3) ^ (a << 6) ^ (b << 9) ^ (a << 12));
  return ((h & 0x7FFFFFFFu) + 1u) & 0x7FFFFFFFu;
}

// Linear probing: the walk starts at the low bits of the code and moves one slot at a time,
// wrapping at the end. Items are never removed singly, so the first empty slot proves that the key
// is absent. Several items may satisfy match; the one nearest the start of the walk wins, which is
// the earliest added.
template <class Match>
int32_t TConverterDictionary::Probe(uint32_t code, Match match, int32_t* emptySlot) const {
  if (emptySlot) *emptySlot = -1;
  const size_t length = items_.size();
  if (length == 0) return -1;
  // Works as a modulo only because the slot count is a power of two: code 5204 lands in slot 4 of
  // 8.
  const size_t mask = length - 1;
  size_t slot = code & mask;
  // The table is never full, so an empty slot ends the walk; the bound only
  // guards against a broken invariant.
  for (size_t step = 0; step < length; ++step, slot = (slot + 1) & mask) {
    const TConverterDictionaryItem& item = items_[slot];
    if (item.HashCode == 0) {
      if (emptySlot) *emptySlot = static_cast<int32_t>(slot);
      return -1;
    }
    // Different codes can share a run of slots, so the stored code is compared first and match
    // runs only on items whose code is equal.
    if (item.HashCode == code && match(*item.Value)) return static_cast<int32_t>(slot);
  }
  return -1;
}

template <class Match>
void TConverterDictionary::AddItem(std::unique_ptr<TObject> value, uint32_t code, Match match) {
  // Growth must come before the probe, because a rehash would make the empty slot found by Probe
  // stale. A duplicate that is then refused can therefore still have enlarged the table.
  if (count_ >= growThreshold_) Grow();
  int32_t empty = -1;
  if (Probe(code, match, &empty) >= 0) throw EDataTypeMappingError(kDuplicateError);
  if (empty < 0) throw EDataTypeMappingError(kCapacityError);  // cannot happen: never full
  TConverterDictionaryItem& item = items_[static_cast<size_t>(empty)];
  item.HashCode = code;
  item.Value = std::move(value);
  ++count_;
}

// The pointers stay owned by the table and are valid until Clear or destruction; a rehash moves
// the owning pointers, not the converters.
std::vector<TObject*> TConverterDictionary::Values() const {
  std::vector<TObject*> result;
  result.reserve(static_cast<size_t>(count_));
  for (const TConverterDictionaryItem& item : items_)
    if (item.HashCode != 0) result.push_back(item.Value.get());
  return result;
}

void TConverterDictionary::SetCapacity(int32_t NewCapacity) {
  if (NewCapacity == Length()) return;
  // Tested before the zero case, so capacity 0 is refused while converters are stored.
  if (NewCapacity < count_) throw EDataTypeMappingError(kCapacityError);
  if (NewCapacity == 0) {
    Clear();
    return;
  }
  // 64 bits, since for a request above 2^30 the doubling reaches 2^31 before the limit check
  // rejects it.
  int64_t length = 4;
  while (length < NewCapacity) length *= 2;
  // Capacity 256 first gives 256 slots, three quarters of which is 192, so the table gets 512 and
  // a threshold of 256. Capacity 5 stays at 8 slots, as 6 is enough. The spare quarter also leaves
  // Rehash an empty slot to stop at.
  if (length / 2 + length / 4 < NewCapacity) length *= 2;
  if (length > kMaxLength) throw EDataTypeMappingError(kCapacityError);
  Rehash(static_cast<int32_t>(length));
}

void TConverterDictionary::Grow() {
  const int32_t length = Length();
  if (length >= kMaxLength) throw EDataTypeMappingError(kCapacityError);
  // From empty the table goes to 4 slots with a threshold of 2, so the third Add doubles it to 8.
  Rehash(length == 0 ? 4 : length * 2);
}

void TConverterDictionary::Rehash(int32_t NewLength) {
  // The new slots are allocated before anything changes, so a failed allocation leaves the table
  // as it was.
  std::vector<TConverterDictionaryItem> old(static_cast<size_t>(NewLength));
  old.swap(items_);
  growThreshold_ = NewLength / 2;
  if (old.empty()) return;
  const size_t oldLength = old.size();
  const size_t newMask = static_cast<size_t>(NewLength) - 1;
  // Start the walk just after an empty slot, so that every run of occupied
  // slots is read from its beginning: items of one key pair then reach the
  // new table in the order in which they were added (a walk from slot 0
  // would move a run that wraps past the end in front of its own head).
  size_t start = 0;
  // With 4 slots and a run in slots 3 and 0, the first empty slot is 1, so the walk reads 2, 3, 0,
  // 1 and meets the head of the run in slot 3 first.
  for (size_t i = 0; i < oldLength; ++i) {
    if (old[i].HashCode == 0) {
      start = (i + 1) % oldLength;
      break;
    }
  }
  for (size_t n = 0; n < oldLength; ++n) {
    TConverterDictionaryItem& from = old[(start + n) % oldLength];
    if (from.HashCode == 0) continue;
    // The stored code is reused, so no key is read again. No duplicate test is needed either, as
    // the keys were unique in the old table.
    size_t slot = from.HashCode & newMask;
    while (items_[slot].HashCode != 0) slot = (slot + 1) & newMask;
    items_[slot].HashCode = from.HashCode;
    items_[slot].Value = std::move(from.Value);
  }
}

// Every pointer handed out by Find or Values dangles after this call.
void TConverterDictionary::Clear() {
  items_.clear();
  items_.shrink_to_fit();
  count_ = 0;
  growThreshold_ = 0;
}

// ---------------------------------------------------------------------------
// TFetchConverterDictionary

void TFetchConverterDictionary::Add(std::unique_ptr<TFetchConverter> Converter) {
  if (!Converter) throw EDataTypeMappingError();
  // This reference stays valid after Converter is moved below, because the move passes on
  // ownership and leaves the object where it is.
  const TFetchConverter& key = *Converter;
  const uint32_t code = HashCode(key.DBType, key.DataType);
  // Ranges must be equal, not merely disjoint: 1 to 10 and 5 to 20 can both be stored for one type
  // pair, and Find then picks the earlier one for length 7.
  auto same = [&key](const TObject& o) {
    const auto& c = static_cast<const TFetchConverter&>(o);
    return c.DBType == key.DBType && c.DataType == key.DataType && c.DBLengthMin == key.DBLengthMin &&
           c.DBLengthMax == key.DBLengthMax && c.DBScaleMin == key.DBScaleMin &&
           c.DBScaleMax == key.DBScaleMax;
  };
  AddItem(std::unique_ptr<TObject>(std::move(Converter)), code, same);
}

int32_t TFetchConverterDictionary::IndexOf(const TFetchConverter& Key) const {
  return Probe(HashCode(Key.DBType, Key.DataType), [&Key](const TObject& o) {
    const auto& c = static_cast<const TFetchConverter&>(o);
    return c.DBType == Key.DBType && c.DataType == Key.DataType && c.DBLengthMin == Key.DBLengthMin &&
           c.DBLengthMax == Key.DBLengthMax && c.DBScaleMin == Key.DBScaleMin &&
           c.DBScaleMax == Key.DBScaleMax;
  });
}

TFetchConverter* TFetchConverterDictionary::Find(uint16_t DBType, int32_t DBLength, int32_t DBScale,
                                                 TDataType DataType) const {
  int32_t slot = Probe(HashCode(DBType, DataType), [&](const TObject& o) {
    const auto& c = static_cast<const TFetchConverter&>(o);
    return c.DBType == DBType && c.DataType == DataType && InRange(DBLength, c.DBLengthMin, c.DBLengthMax) &&
           InRange(DBScale, c.DBScaleMin, c.DBScaleMax);
  });
  return slot < 0 ? nullptr : static_cast<TFetchConverter*>(ValueAt(slot));
}

// ---------------------------------------------------------------------------
// TOnDemandConverterDictionary

namespace {

// The keys are captured by value because the returned closure outlives the parameters of this
// function.
auto SamePair(TDataType SourceType, TDataType DestType) {
  return [SourceType, DestType](const TObject& o) {
    const auto& c = static_cast<const TOnDemandConverter&>(o);
    return c.SourceType == SourceType && c.DestType == DestType;
  };
}

}  // namespace

void TOnDemandConverterDictionary::Add(std::unique_ptr<TOnDemandConverter> Converter) {
  if (!Converter) throw EDataTypeMappingError();
  // Copied out first, since Converter may already be moved from when the other arguments of
  // AddItem are evaluated.
  const TDataType s = Converter->SourceType, d = Converter->DestType;
  AddItem(std::unique_ptr<TObject>(std::move(Converter)), HashCode(s, d), SamePair(s, d));
}

int32_t TOnDemandConverterDictionary::IndexOf(TDataType SourceType, TDataType DestType) const {
  return Probe(HashCode(SourceType, DestType), SamePair(SourceType, DestType));
}

TOnDemandConverter* TOnDemandConverterDictionary::Find(TDataType SourceType, TDataType DestType) const {
  int32_t slot = IndexOf(SourceType, DestType);
  return slot < 0 ? nullptr : static_cast<TOnDemandConverter*>(ValueAt(slot));
}

// The clone keeps the procedures and size functions of the original; only the key changes. If the
// new pair is already stored, Add raises.
void TOnDemandConverterDictionary::CopyConverterForSource(TDataType SourceType, TDataType DestType,
                                                          TDataType NewSourceType) {
  const TOnDemandConverter* c = Find(SourceType, DestType);
  if (!c) return;
  std::unique_ptr<TOnDemandConverter> copy = c->Clone();
  copy->SourceType = NewSourceType;
  Add(std::move(copy));
}

void TOnDemandConverterDictionary::CopyConverterForDest(TDataType SourceType, TDataType DestType,
                                                        TDataType NewDestType) {
  const TOnDemandConverter* c = Find(SourceType, DestType);
  if (!c) return;
  std::unique_ptr<TOnDemandConverter> copy = c->Clone();
  copy->DestType = NewDestType;
  Add(std::move(copy));
}

// For a type A copied to N, (A, B) yields (N, B) and (C, A) yields (C, N), while (A, A) yields
// only (N, A). If a new pair is already stored, Add raises, and the copies added before it remain.
void TOnDemandConverterDictionary::CopyConvertersForType(TDataType DataType, TDataType NewDataType) {
  // Collect the clones first: adding may rehash the table under a walk.
  std::vector<std::unique_ptr<TOnDemandConverter>> copies;
  for (TObject* o : Values()) {
    const auto* c = static_cast<const TOnDemandConverter*>(o);
    if (c->SourceType != DataType && c->DestType != DataType) continue;
    std::unique_ptr<TOnDemandConverter> copy = c->Clone();
    if (copy->SourceType == DataType)
      copy->SourceType = NewDataType;
    else
      copy->DestType = NewDataType;
    copies.push_back(std::move(copy));
  }
  for (auto& copy : copies) Add(std::move(copy));
}

// ---------------------------------------------------------------------------
// TConverterManager

TConverterManager::TConverterManager()
    : fetchConverters_(std::make_unique<TFetchConverterDictionary>(256)),
      onDemandConverters_(std::make_unique<TOnDemandConverterDictionary>(1024)) {
  AddBaseConverters();
}

TConverterManager::~TConverterManager() {
  fetchConverters_->Clear();
  fetchConverters_.reset();
  onDemandConverters_->Clear();
  onDemandConverters_.reset();
}

void TConverterManager::AddFetchConverter(uint16_t DBType, TDataType DataType) {
  AddFetchConverterFull(DBType, -1, -1, -1, -1, DataType, DataType);
}

void TConverterManager::AddFetchConverterEx(uint16_t DBType, TDataType DataType, TDataType FieldType,
                                            TConvertProcedure Convert, TConvertProcedure BackConvert) {
  AddFetchConverterFull(DBType, -1, -1, -1, -1, DataType, FieldType, Convert, BackConvert);
}

void TConverterManager::AddFetchConverterRange(uint16_t DBType, int32_t DBLengthMin, int32_t DBLengthMax,
                                               int32_t DBScaleMin, int32_t DBScaleMax, TDataType DataType) {
  AddFetchConverterFull(DBType, DBLengthMin, DBLengthMax, DBScaleMin, DBScaleMax, DataType, DataType);
}

// All fetch registrations end here, and their order matters: Find returns the first match, so an
// entry with open ranges hides narrower ones added later for the same DBType and DataType.
// Register the narrow ranges first.
void TConverterManager::AddFetchConverterFull(uint16_t DBType, int32_t DBLengthMin, int32_t DBLengthMax,
                                              int32_t DBScaleMin, int32_t DBScaleMax, TDataType DataType,
                                              TDataType FieldType, TConvertProcedure Convert,
                                              TConvertProcedure BackConvert) {
  auto c = std::make_unique<TFetchConverter>();
  c->DBType = DBType;
  c->DBLengthMin = DBLengthMin;
  c->DBLengthMax = DBLengthMax;
  c->DBScaleMin = DBScaleMin;
  c->DBScaleMax = DBScaleMax;
  c->DataType = DataType;
  c->FieldType = FieldType;
  c->Convert = Convert;
  c->BackConvert = BackConvert;
  fetchConverters_->Add(std::move(c));
}

void TConverterManager::AddOnDemandConverter(TDataType SourceType, TDataType DestType, TConvertProcedure Convert,
                                             TConvertProcedure BackConvert, TCalcSizeFunc CalcLength,
                                             TCalcSizeFunc CalcScale) {
  onDemandConverters_->Add(
      std::make_unique<TOnDemandConverter>(SourceType, DestType, Convert, BackConvert, CalcLength, CalcScale));
}

// The table keeps ownership of the result. Its key fields must not be changed through this
// pointer, because the slot was chosen from their hash.
TFetchConverter* TConverterManager::FindFetchConverter(uint16_t DBType, int32_t DBLength, int32_t DBScale,
                                                       TDataType DataType) const {
  return fetchConverters_->Find(DBType, DBLength, DBScale, DataType);
}

// The lookup is directed: a converter stored as (A, B) is not found as (B, A), even when it has a
// BackConvert.
TOnDemandConverter* TConverterManager::FindOnDemandConverter(TDataType SourceType, TDataType DestType) const {
  return onDemandConverters_->Find(SourceType, DestType);
}

void TConverterManager::CopyOnDemandConverterForSource(TDataType SourceType, TDataType DestType,
                                                       TDataType NewSourceType) {
  onDemandConverters_->CopyConverterForSource(SourceType, DestType, NewSourceType);
}

void TConverterManager::CopyOnDemandConverterForDest(TDataType SourceType, TDataType DestType,
                                                     TDataType NewDestType) {
  onDemandConverters_->CopyConverterForDest(SourceType, DestType, NewDestType);
}

void TConverterManager::CopyOnDemandConvertersForType(TDataType DataType, TDataType NewDataType) {
  onDemandConverters_->CopyConvertersForType(DataType, NewDataType);
}

void TConverterManager::ClearFetchConverters() { fetchConverters_->Clear(); }

// This also drops the base pairs added by the constructor.
void TConverterManager::ClearOnDemandConverters() { onDemandConverters_->Clear(); }

}  // namespace tavrin
