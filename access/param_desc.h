// Parameter descriptions of a command: name, type, direction, size and the
// value, which is one variant or, for parameter-array (batch) execution, an
// array of ArraySize variants; large objects live in reference-counted
// blobs. TParamDescs is a command's list; TDAParamsInfo records the
// parameter markers found in an SQL text.
//
// Invariants:
//  - Every object-form variant (0x400D, a shared object) that a description
//    stores in its value or in a batch item holds one reference of its own,
//    given back when the slot is overwritten, cleared or freed. Variants
//    handed out by GetValue/GetItemValue do not own the object: they are
//    valid while the description keeps it.
//  - The batch form is a registered variant kind (varParamBatch) whose
//    payload, a TParamValuesHolder, the variant owns; it stands for the
//    by-reference variant array (tag 0x600C) of the stored layout, which the
//    run-time variant cannot hold. Copying a batch variant copies the array.
//  - A single value is set only while ArraySize is 1.
//  - When an Encryptor is set, values and blobs pass through the encryption
//    hooks before they are stored; without a registered hook they are
//    refused, never stored in the clear.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/cr_lists.h"
#include "base/rtl_classes.h"
#include "base/rtl_exception.h"
#include "base/rtl_variant.h"
#include "memdata/data_types.h"
#include "memdata/shared_object.h"

namespace tavrin {

// Index outside an array ("Array index out of range").
TAVRIN_DECLARE_EXCEPTION(ERangeError, Exception)

enum TParamDirection : uint8_t { pdUnknown = 0, pdInput = 1, pdOutput = 2, pdInputOutput = 3, pdResult = 4 };

// Tag of the stored layout's batch form and of the object form.
inline constexpr TVarType varParamArrayRef = varByRef | varArray | varVariant;  // 0x600C
inline constexpr TVarType varSharedObjectRef = varByRef | varUnknown;           // 0x400D

// The values of a batch parameter.
class TParamValuesHolder : public TObject {
 public:
  TAVRIN_CLASS(TParamValuesHolder, TObject)
  TParamValuesHolder() = default;
  explicit TParamValuesHolder(std::vector<Variant> V) : Values(std::move(V)) {}
  std::vector<Variant> Values;
};

// The variant kind of the batch form.
TVarType varParamBatch();
bool VarIsParamBatch(const Variant& V) noexcept;
// A batch variant holding Values.
Variant ParamBatchOf(std::vector<Variant> Values);

// Value encryptor bound to an object: (data, data type, in/out length).
using TEncryptionMethod = TMethod<Variant(const uint8_t* Data, uint16_t DataType, uint32_t& Length)>;

class TParamDesc;
class TCRConnection;
// Hooks the field-value encryption unit registers: the encrypted form of a
// value for the description's type, and the encrypted copy of a blob (a new
// object whose first reference goes to the caller).
using TParamValueEncryptHook = Variant (*)(const TParamDesc& Param, const Variant& Value);
using TParamObjectEncryptHook = TSharedObject* (*)(const TParamDesc& Param, TSharedObject* Object);
void SetParamEncryptionHooks(TParamValueEncryptHook ValueHook, TParamObjectEncryptHook ObjectHook) noexcept;

class TParamDesc : public TObject {
 public:
  TAVRIN_CLASS(TParamDesc, TObject)

  TParamDesc();
  ~TParamDesc() override;
  TParamDesc(const TParamDesc&) = delete;
  TParamDesc& operator=(const TParamDesc&) = delete;

  // 1., 2.
  virtual void AllocBatchValues();
  virtual void FreeBatchValues();
  // 3. .. 8. Item access; Index 0 is the single value when ArraySize < 2.
  virtual bool GetItemNull(int32_t Index) const;
  virtual void SetItemNull(int32_t Index, bool Value);
  virtual TSharedObject* GetItemObject(int32_t Index) const;
  virtual void SetItemObject(int32_t Index, TSharedObject* Object);
  virtual Variant GetItemValue(int32_t Index) const;
  virtual void SetItemValue(int32_t Index, const Variant& Value);
  // 10. Copies the description, not the value.
  virtual void Assign(const TParamDesc& Source);
  // 11.
  virtual void ResetValues();
  // 12.
  virtual int32_t GetExtraValue() const { return 0; }
  // 13. The connection's property 26 as an integer; 0 without a connection.
  static int32_t ConnectionValue26(TCRConnection* Connection);
  // 14. .. 18.
  virtual void SetDataType(TDataType Value);
  virtual void SetSubDataType(TDataType Value) { SubDataType = Value; }
  virtual void SetParamType(TParamDirection Value) { ParamType = Value; }
  virtual void SetArraySize(int32_t Value);
  virtual void SetSize(int32_t Value);
  // 19. .. 22.
  virtual Variant GetValue() const { return Value; }
  virtual void SetValue(const Variant& Value);
  // Takes the holder's values (each object gets a reference of this
  // description); ArraySize becomes their count.
  virtual void SetValueArray(std::unique_ptr<TParamValuesHolder> Holder);
  virtual void SetValueArray(const Variant& Batch);
  // 23.
  virtual Variant* GetItemRef(int32_t Index);
  const Variant* GetItemRef(int32_t Index) const { return const_cast<TParamDesc*>(this)->GetItemRef(Index); }
  // 24. .. 28.
  virtual void CreateBlobs();
  virtual void FreeBlobs();
  virtual bool IsBlobDataType() const;
  virtual TSharedObject* GetObject() const;
  virtual void SetObject(TSharedObject* Object);
  // 29. .. 35.
  virtual bool GetNull() const { return IsNull; }
  virtual void SetNull(bool Value);
  virtual void SetIsBound(bool Value) { IsBound = Value; }
  virtual bool GetFieldFlag75() const { return FieldFlag75; }
  virtual void SetFieldFlag75(bool Value) { FieldFlag75 = Value; }
  virtual bool GetQueryFlag34() const { return false; }
  virtual bool GetQueryFlag35() const { return false; }

  const std::string& GetName() const noexcept { return Name; }
  void SetName(const std::string& Value) { Name = Value; }
  TDataType GetDataType() const noexcept { return DataType; }
  TDataType GetSubDataType() const noexcept { return SubDataType; }
  TParamDirection GetParamType() const noexcept { return ParamType; }
  int32_t GetArraySize() const noexcept { return ArraySize; }
  int32_t GetSize() const noexcept { return Size; }
  int32_t GetScale() const noexcept { return Scale; }
  void SetScale(int32_t Value) noexcept { Scale = Value; }
  bool GetIsBound() const noexcept { return IsBound; }
  bool GetFieldFlag74() const noexcept { return FieldFlag74; }
  void SetFieldFlag74(bool Value) noexcept { FieldFlag74 = Value; }
  void SetEncryptor(const TEncryptionMethod& Method) { Encryptor = Method; }
  const TEncryptionMethod& GetEncryptor() const noexcept { return Encryptor; }
  TSharedObject* GetParamObject() const noexcept { return ParamObject.get(); }
  TSharedObject* GetEncryptedObject() const noexcept { return EncryptedObject.get(); }

  void* Command = nullptr;  // the command that created it (not owned)

 protected:
  virtual Variant EncryptValue(const Variant& V) const;
  virtual TSharedObject* EncryptObject(TSharedObject* O);
  void CheckIndex(int32_t Index) const;

  std::string Name;
  TDataType DataType = 0;
  TDataType SubDataType = 0;
  TParamDirection ParamType = pdUnknown;
  int32_t Size = 0;
  int32_t Scale = 0;
  Variant Value;
  bool IsNull = true;
  bool IsBound = true;
  bool FieldFlag74 = false;
  bool FieldFlag75 = false;
  TSharedRef<TSharedObject> ParamObject;
  int32_t ArraySize = 1;
  TEncryptionMethod Encryptor;
  TSharedRef<TSharedObject> EncryptedObject;

 private:
  TParamValuesHolder* Holder() const noexcept;
};

class TParamDescs : public TCRObjectList {
 public:
  TParamDesc* GetItem(int Index) const { return static_cast<TParamDesc*>(Items(Index)); }
  // ASCII case-insensitive; -1 when absent.
  int IndexOfName(const std::string& Name) const;
  TParamDesc* FindParam(const std::string& Name) const;
  // Fails an assertion (source "CRAccess") when absent.
  TParamDesc* ParamByName(const std::string& Name) const;
};

class TDAParamInfo : public TCollectionItem {
 public:
  TAVRIN_CLASS(TDAParamInfo, TCollectionItem)
  explicit TDAParamInfo(TCollection* Collection) : TCollectionItem(Collection) {}

  void Assign(const TPersistent* Source) override;

  std::string ParamName;
  TParamDesc* ParamRef = nullptr;  // not owned
  int32_t StartPosition = 0;       // 1-based position of the "?"
  int32_t EndPosition = 0;         // the position after it
};

class TDAParamsInfo : public TCollection {
 public:
  TAVRIN_CLASS(TDAParamsInfo, TCollection)
  TDAParamsInfo() : TCollection(TCollectionItemClass::Of<TDAParamInfo>()) {}

  TDAParamInfo* GetItem(int Index) const { return static_cast<TDAParamInfo*>(Items(Index)); }
  void SetItem(int Index, const TDAParamInfo* Item) { SetItems(Index, Item); }
};

}  // namespace tavrin
