// TKqOId: an object identifier as dotted-decimal text with the display name
// the OID registry gives it, change notifications for the object that owns
// it, and a read-only flag; TKqOIds, an owning list of them.
// Invariants: Name is the registry's name of Value whenever Value was last
// set through SetValue (SetName may set a name the registry does not know);
// OnChanging and OnChanged fire only around a change that happens; a
// read-only identifier refuses every change with EKqError 219 and is left
// as it was.
#pragma once

#include <memory>
#include <string>

#include "base/kq_collections.h"
#include "base/rtl_classes.h"
#include "pki/x509/kq_persistent_list.h"

namespace tavrin {

class TKqOId : public TKqPersistent {
 public:
  TAVRIN_CLASS(TKqOId, TKqPersistent)

  TKqOId() = default;
  explicit TKqOId(const std::string& Value) { SetValue(Value); }
  TKqOId(const TKqOId&) = delete;
  TKqOId& operator=(const TKqOId&) = delete;

  const std::string& GetValue() const noexcept { return Value; }
  // Nothing when Text equals Value exactly; else OnChanging, Value := Text,
  // Name := its registry name ("" when it has none), OnChanged.
  void SetValue(const std::string& Text);
  // The Name field itself: the registry's name, or what SetName set; empty
  // for an identifier the registry does not know.
  const std::string& GetNameText() const noexcept { return Name; }
  // Name when it is set, else Value: the text every rendered name uses.
  std::string GetName() const { return Name.empty() ? Value : Name; }
  // Nothing when Text equals Name; else OnChanging, Name := Text, and Value
  // := the registry's OID of that name when there is one, OnChanged.
  void SetName(const std::string& Text);

  // A new identifier with this one's Value and Name (not its events or flag).
  std::unique_ptr<TKqPersistent> Clone() const override;
  // Copies Value and Name of another TKqOId (nothing for itself); a null
  // Source or one of another class raises EKqError 6.
  void Assign(const TKqPersistent* Source) override;

  bool GetReadOnly() const noexcept { return ReadOnly; }
  void SetReadOnly(bool Flag) noexcept { ReadOnly = Flag; }
  // EKqError 219 while the identifier is read-only.
  void CheckReadOnly() const;

  // Called with the identifier before and after each change.
  TNotifyEvent OnChanging;
  TNotifyEvent OnChanged;

 private:
  void Changing();
  void ChangedNotify();

  std::string Value;
  std::string Name;
  bool ReadOnly = false;
};

class TKqOIds : public TKqTypedPersistentList<TKqOId> {
 public:
  TAVRIN_CLASS(TKqOIds, TKqPersistentObjectList)

  TKqOId* GetOId(int Index) const { return Item(Index); }
  void SetOId(int Index, std::unique_ptr<TKqOId>&& OId) { SetTypedItem(Index, std::move(OId)); }
};

}  // namespace tavrin
