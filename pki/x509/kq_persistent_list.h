// A persistent object list typed to one item class: the class check admits
// T and its descendants only, and the typed accessors save every caller a
// cast. The concrete lists (object identifiers, algorithm identifiers,
// attributes) derive from it and add their own names for the accessors.
// Invariant: every item is a T (the base list's class check guarantees it),
// so the static casts below are sound.
#pragma once

#include <memory>

#include "base/kq_collections.h"

namespace tavrin {

template <class T>
class TKqTypedPersistentList : public TKqPersistentObjectList {
 public:
  const TClassInfo& GetItemClassType() const override { return T::StaticClassInfo(); }

  T* Item(int Index) const { return static_cast<T*>(GetItem(Index)); }
  // Replaces the item at Index (the old one is freed); a null Item raises
  // EKqError 2 and changes nothing.
  void SetTypedItem(int Index, std::unique_ptr<T>&& Item) { SetItem(Index, std::move(Item)); }
};

}  // namespace tavrin
