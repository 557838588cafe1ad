// TParamDesc value storage (single, object and batch forms), the
// description list and the marker records. See param_desc.h for the
// reference rule every slot keeps.
#include "access/param_desc.h"

#include <atomic>
#include <utility>

#include "access/cr_connection.h"
#include "access/cr_props.h"
#include "memdata/blob.h"

namespace tavrin {

namespace {

// Keeps the value of a parameter in one Variant, Value, which holds a plain value, a reference to
// a shared object, or a batch holder with one Variant per item. ArraySize tells which form
// applies, and GetItemRef turns an index into the matching slot for the item methods. Slots take
// and give back object references through StoreSlot and ClearSlot, so a slot must not be
// overwritten directly while it holds an object. Changing the data type, size or array size of a
// batch drops its values and allocates empty ones. The lookups by name and the copying of marker
// records stand apart from this.
constexpr const char* SInvalidIndex = "Array index out of range";
constexpr const char* SCannotSetSingleValue = "Can not set a single value for the parameter of a DML array type";
constexpr const char* SEncryptionUnavailable = "Field value encryption is not available";

class TParamBatchVariantType : public TCustomVariantType {
 public:
  // The copy gets a holder and vector of its own. No AddRef is made here for objects among the
  // items; SetValueArray does that when a parameter takes the batch over.
  void Copy(Variant& Dest, const Variant& Source, bool /*Indirect*/) const override {
    const auto* h = static_cast<const TParamValuesHolder*>(Source.VPayload());
    Dest.SetCustom(VarType(), std::make_unique<TParamValuesHolder>(h ? h->Values : std::vector<Variant>{}));
  }
};

const TParamBatchVariantType& BatchType() {
  static const TParamBatchVariantType type;
  return type;
}
// Registered at load, like the other kinds.
[[maybe_unused]] const TVarType batchTypeAtLoad = BatchType().VarType();

// Atomic, so hooks can be installed while other threads read them. Null means that encryption is
// not available, and the encrypting methods then throw.
std::atomic<TParamValueEncryptHook> valueHook{nullptr};
std::atomic<TParamObjectEncryptHook> objectHook{nullptr};

bool IsObjectForm(const Variant& V) noexcept { return V.VarType() == varSharedObjectRef; }

TSharedObject* ObjectOf(const Variant& V) { return IsObjectForm(V) ? TSharedObject::FromVariant(V) : nullptr; }

// Gives back the reference an object-form slot holds and empties it.
void ClearSlot(Variant& V) {
  // The pointer is read before Clear wipes it, and the reference is given back last, when the slot
  // no longer refers to the object.
  TSharedObject* o = ObjectOf(V);
  V.Clear();
  if (o) o->Free();
}

// Stores V in the slot; an object in V gets a reference of the slot.
void StoreSlot(Variant& Slot, const Variant& V) {
  // The new reference is taken before the old one is given back. Storing an object again in the
  // slot that solely owns it takes the count from 1 to 2 and back to 1, so it is not destroyed on
  // the way.
  if (TSharedObject* o = ObjectOf(V)) o->AddRef();
  Variant old = std::move(Slot);
  Slot = V;
  ClearSlot(old);
}

bool EmptyOrNull(const Variant& V) noexcept { return V.IsEmpty() || V.IsNull(); }

}  // namespace

TVarType varParamBatch() { return BatchType().VarType(); }

bool VarIsParamBatch(const Variant& V) noexcept { return V.VarType() == BatchType().VarType(); }

Variant ParamBatchOf(std::vector<Variant> Values) {
  Variant v;
  v.SetCustom(varParamBatch(), std::make_unique<TParamValuesHolder>(std::move(Values)));
  return v;
}

void SetParamEncryptionHooks(TParamValueEncryptHook ValueHook, TParamObjectEncryptHook ObjectHook) noexcept {
  valueHook.store(ValueHook);
  objectHook.store(ObjectHook);
}

// ---------------------------------------------------------------------------

TParamDesc::TParamDesc() = default;

TParamDesc::~TParamDesc() {
  try {
    // Must come while Value and ParamObject are both intact, since FreeBlobs compares them. An
    // exception leaving a destructor would end the program, hence the catch.
    FreeBlobs();
    EncryptedObject.Reset();
    FreeBatchValues();
    ClearSlot(Value);
  } catch (...) {
    // A corrupt reference count cannot be mended while destroying.
  }
}

TParamValuesHolder* TParamDesc::Holder() const noexcept {
  return VarIsParamBatch(Value) ? static_cast<TParamValuesHolder*>(Value.VPayload()) : nullptr;
}

void TParamDesc::CheckIndex(int32_t Index) const {
  // Index 0 passes for any ArraySize. With ArraySize 3 the indexes 0 to 2 pass and 3 throws; a
  // single value accepts only 0.
  if (Index < 0 || (Index >= 1 && Index >= ArraySize)) throw ERangeError(SInvalidIndex);
}

void TParamDesc::AllocBatchValues() {
  if (ArraySize < 2) return;
  // Clears the slot but does not release objects inside an old batch, so callers run
  // FreeBatchValues first.
  ClearSlot(Value);
  Value.SetCustom(varParamBatch(),
                  std::make_unique<TParamValuesHolder>(std::vector<Variant>(static_cast<size_t>(ArraySize))));
}

void TParamDesc::FreeBatchValues() {
  // Runs for a single value too, so a single blob parameter loses its blob here. ArraySize stays
  // as it is, and for a batch GetItemRef throws until AllocBatchValues has made a new holder.
  FreeBlobs();
  if (TParamValuesHolder* h = Holder()) {
    for (Variant& v : h->Values) ClearSlot(v);
    Value.Clear();
  }
}

Variant* TParamDesc::GetItemRef(int32_t Index) {
  CheckIndex(Index);
  if (ArraySize < 2) return &Value;
  TParamValuesHolder* h = Holder();
  // The pointer returned below leads into the holder's vector and becomes invalid once the batch
  // is freed or replaced.
  if (h == nullptr || static_cast<size_t>(Index) >= h->Values.size()) throw ERangeError(SInvalidIndex);
  return &h->Values[static_cast<size_t>(Index)];
}

bool TParamDesc::GetItemNull(int32_t Index) const {
  const Variant& v = *GetItemRef(Index);
  // A single value answers from the IsNull flag, while batch items have no flag and are judged by
  // their content: a blob by its own state, another object in a blob item as not null, the rest by
  // being empty or Null.
  if (ArraySize < 2) return IsNull;
  if (IsBlobDataType() && IsObjectForm(v)) {
    TSharedObject* o = ObjectOf(v);
    if (o == nullptr) return true;
    if (o->InheritsFrom(TBlob::StaticClassInfo())) return static_cast<TBlob*>(o)->IsNull();
    return false;
  }
  return EmptyOrNull(v);
}

void TParamDesc::SetItemNull(int32_t Index, bool V) {
  Variant& item = *GetItemRef(Index);
  // False changes nothing; just the index has been checked by then.
  if (!V) return;
  if (ArraySize < 2) {
    SetNull(true);
    return;
  }
  if (IsBlobDataType() && IsObjectForm(item)) {
    TSharedObject* o = ObjectOf(item);
    // The blob object stays in its slot and loses only its content, so whoever holds it keeps a
    // valid object.
    if (o && o->InheritsFrom(TBlob::StaticClassInfo())) static_cast<TBlob*>(o)->Clear();
    return;
  }
  ClearSlot(item);
}

TSharedObject* TParamDesc::GetItemObject(int32_t Index) const { return ObjectOf(*GetItemRef(Index)); }

void TParamDesc::SetItemObject(int32_t Index, TSharedObject* O) {
  Variant& item = *GetItemRef(Index);
  // The slot already holds its reference to this object, so there is nothing to count.
  if (O == ObjectOf(item) && O != nullptr) return;
  if (O == nullptr) {
    ClearSlot(item);
    item = Variant::Null();
    if (ArraySize < 2) IsNull = true;
    return;
  }
  Variant ref;
  O->ToVariant(ref);
  StoreSlot(item, ref);
  if (ArraySize < 2) IsNull = false;
}

Variant TParamDesc::GetItemValue(int32_t Index) const { return *GetItemRef(Index); }

void TParamDesc::SetItemValue(int32_t Index, const Variant& V) {
  Variant& item = *GetItemRef(Index);
  // Encrypt first: a failure leaves the item as it was.
  StoreSlot(item, Encryptor ? EncryptValue(V) : V);
  // For a batch the flag is left alone, as the null state is then read from the item.
  if (ArraySize <= 1) IsNull = EmptyOrNull(item);
}

void TParamDesc::Assign(const TParamDesc& Source) {
  Name = Source.Name;
  // Copies the description, not the value. SetDataType can free a blob and set IsNull, so the flag
  // is copied after it; a new type or size also empties the items of a batch here.
  SetDataType(Source.DataType);
  SubDataType = Source.SubDataType;
  ParamType = Source.ParamType;
  SetSize(Source.Size);
  IsNull = Source.IsNull;
  IsBound = Source.IsBound;
  FieldFlag74 = Source.FieldFlag74;
  FieldFlag75 = Source.FieldFlag75;
}

void TParamDesc::ResetValues() {
  // Shrinking to one item drops the whole batch and sets IsNull. The object of a single blob
  // parameter is kept and only its content is cleared.
  if (ArraySize > 1) SetArraySize(1);
  if (TSharedObject* o = ParamObject.get(); o && o->InheritsFrom(TBlob::StaticClassInfo()))
    static_cast<TBlob*>(o)->Clear();
}

void TParamDesc::SetDataType(TDataType T) {
  if (T == DataType) return;
  // Has to run before DataType changes, because FreeBlobs acts only when the current type is a
  // blob type. A plain single value survives the change of type.
  FreeBlobs();
  if (ArraySize > 1) FreeBatchValues();
  DataType = T;
  if (ArraySize > 1) AllocBatchValues();
}

void TParamDesc::SetArraySize(int32_t N) {
  if (N == ArraySize) return;
  if (N < 1) throw ERangeError(SInvalidIndex);
  // Freed under the old ArraySize, which FreeBlobs uses to tell a batch from a single value. Going
  // from 1 to 5 thus loses the value and gives five empty items.
  FreeBatchValues();
  ClearSlot(Value);
  ArraySize = N;
  if (N == 1) IsNull = true;
  AllocBatchValues();
}

void TParamDesc::SetSize(int32_t N) {
  if (N == Size) return;
  if (ArraySize > 1) FreeBatchValues();
  Size = N;
  if (ArraySize > 1) AllocBatchValues();
}

void TParamDesc::SetValue(const Variant& V) {
  if (VarIsParamBatch(V)) {
    SetValueArray(V);
    return;
  }
  // A batch is replaced by another batch or ended through SetArraySize(1), not by assigning one
  // value.
  if (ArraySize > 1) throw Exception(SCannotSetSingleValue);
  StoreSlot(Value, Encryptor ? EncryptValue(V) : V);
  IsNull = EmptyOrNull(Value);
}

void TParamDesc::SetValueArray(std::unique_ptr<TParamValuesHolder> H) {
  std::vector<Variant> values = H ? std::move(H->Values) : std::vector<Variant>{};
  FreeBatchValues();
  ClearSlot(Value);
  // Fewer than two values fall back to the single form: none gives an empty Value with IsNull
  // true, one is stored as a plain value, and three make a batch with ArraySize 3.
  if (values.size() < 2) {
    ArraySize = 1;
    if (!values.empty()) StoreSlot(Value, values[0]);
    IsNull = EmptyOrNull(Value);
    return;
  }
  // The batch owns one reference for each object item, which FreeBatchValues gives back item by
  // item.
  for (const Variant& v : values)
    if (TSharedObject* o = ObjectOf(v)) o->AddRef();
  ArraySize = static_cast<int32_t>(values.size());
  Value.SetCustom(varParamBatch(), std::make_unique<TParamValuesHolder>(std::move(values)));
  IsNull = false;
}

void TParamDesc::SetValueArray(const Variant& Batch) {
  const auto* h = VarIsParamBatch(Batch) ? static_cast<const TParamValuesHolder*>(Batch.VPayload()) : nullptr;
  if (h == nullptr) throw EVariantError("Invalid variant type cast");
  // Works on a copy of the items, so the caller's batch keeps its own.
  SetValueArray(std::make_unique<TParamValuesHolder>(h->Values));
}

bool TParamDesc::IsBlobDataType() const {
  // CreateBlobs, FreeBlobs and the null handling of items all go by this test, so a type added
  // here gets blob objects and their release together.
  return DataType == dtBlob || DataType == dtMemo || DataType == dtWideMemo || DataType == 35;
}

void TParamDesc::CreateBlobs() {
  if (!IsBlobDataType()) return;
  const bool wide = DataType == dtWideMemo;
  if (ArraySize >= 2) {
    for (int32_t i = 0; i < ArraySize; ++i) {
      // Items that already have an object are kept, so a repeated call fills only the gaps.
      if (GetItemObject(i) != nullptr) continue;
      TSharedRef<TBlob> blob = MakeShared<TBlob>(wide);
      SetItemObject(i, blob.get());  // the item takes its own reference
    }
  } else if (!ParamObject) {
    TSharedRef<TBlob> blob = MakeShared<TBlob>(wide);
    // ParamObject and Value each hold a reference. With an Encryptor, SetObject stores the
    // encrypted object in Value, and ParamObject keeps the plain one.
    ParamObject = TSharedRef<TSharedObject>::Share(blob.get());
    SetObject(ParamObject.get());
  }
}

void TParamDesc::FreeBlobs() {
  if (!IsBlobDataType()) return;
  if (ArraySize >= 2) {
    if (TParamValuesHolder* h = Holder()) {
      for (Variant& v : h->Values) {
        if (!IsObjectForm(v)) continue;
        ClearSlot(v);
        v = Variant::Null();
      }
    }
  } else {
    // Value is emptied only if it holds the blob made by CreateBlobs; an object set from outside
    // stays. The comparison needs ParamObject, so that is reset afterwards.
    if (ParamObject && ObjectOf(Value) == ParamObject.get()) {
      ClearSlot(Value);
      IsNull = true;
    }
    ParamObject.Reset();
  }
}

TSharedObject* TParamDesc::GetObject() const { return ObjectOf(Value); }

void TParamDesc::SetObject(TSharedObject* O) {
  if (ArraySize > 1) throw Exception(SCannotSetSingleValue);
  TSharedObject* target = O;
  // The encrypted object takes the place of O in the slot. IsNull is not changed by this method,
  // unlike in SetItemObject.
  if (O != nullptr && Encryptor) target = EncryptObject(O);
  if (target == nullptr) {
    ClearSlot(Value);
    return;
  }
  Variant ref;
  target->ToVariant(ref);
  StoreSlot(Value, ref);
}

void TParamDesc::SetNull(bool V) {
  IsNull = V;
  // An object or a batch is kept and only the flag changes. A plain single value is dropped for
  // either V: true leaves Null, false leaves the slot empty.
  if (!IsObjectForm(Value) && ArraySize == 1) {
    ClearSlot(Value);
    if (V) Value = Variant::Null();
  }
}

Variant TParamDesc::EncryptValue(const Variant& V) const {
  TParamValueEncryptHook hook = valueHook.load();
  // Throwing here keeps the value from being stored unencrypted when an Encryptor is set.
  if (hook == nullptr) throw Exception(SEncryptionUnavailable);
  return hook(*this, V);
}

TSharedObject* TParamDesc::EncryptObject(TSharedObject* O) {
  TParamObjectEncryptHook hook = objectHook.load();
  if (hook == nullptr) throw Exception(SEncryptionUnavailable);
  // Adopt takes over the reference that the hook returns. The previous encrypted object loses this
  // reference now, but Value keeps its own until SetObject stores the new one.
  EncryptedObject = TSharedRef<TSharedObject>::Adopt(hook(*this, O));
  return EncryptedObject.get();
}

// ---------------------------------------------------------------------------

int TParamDescs::IndexOfName(const std::string& Name) const {
  for (int i = 0; i < Count(); ++i) {
    const TParamDesc* p = GetItem(i);
    // CompareNames does not decide alone; the lengths must match too. Null entries are skipped,
    // and of several equal names the first one wins.
    if (p != nullptr && CompareNames(p->GetName(), Name) == 0 && p->GetName().size() == Name.size()) return i;
  }
  return -1;
}

TParamDesc* TParamDescs::FindParam(const std::string& Name) const {
  const int i = IndexOfName(Name);
  return i >= 0 ? GetItem(i) : nullptr;
}

TParamDesc* TParamDescs::ParamByName(const std::string& Name) const {
  TParamDesc* p = FindParam(Name);
  // For callers that cannot go on without the parameter; FindParam returns null instead.
  if (p == nullptr) throw EAssertionFailed("Assertion failure (CRAccess): parameter not found");
  return p;
}

void TDAParamInfo::Assign(const TPersistent* Source) {
  if (Source != nullptr && Source->InheritsFrom(TDAParamInfo::StaticClassInfo())) {
    const auto* s = static_cast<const TDAParamInfo*>(Source);
    ParamName = s->ParamName;
    ParamRef = s->ParamRef;
    StartPosition = s->StartPosition;
    EndPosition = s->EndPosition;
    return;
  }
  // A null source or one of another class is left to the base class.
  TCollectionItem::Assign(Source);
}

int32_t TParamDesc::ConnectionValue26(TCRConnection* Connection) {
  if (Connection == nullptr) return 0;
  Variant value;
  Connection->GetProp(prConnectionValue26, value);
  return value.AsInteger();
}

}  // namespace tavrin
