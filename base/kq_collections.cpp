// Collections of named items and owning lists of persistent values.
#include "base/kq_collections.h"

#include "base/kq_base_utils.h"

namespace tavrin {

// Both containers check classes on the way in, so the casts on the way out need no check. The
// collection tests its item class once, here, and turns itself into comma-separated text and back,
// with SetAsString rebuilding the items through the base collection's Add. The persistent list
// tests items in Add, Insert and SetItem, takes ownership from the caller's unique_ptr, and fills
// itself from another list by cloning.
TKqCollection::TKqCollection(TPersistent* Owner, const TCollectionItemClass& ItemClass)
    : TCollection(ItemClass, Owner) {
  if (!ItemClass.InheritsFrom(TKqCollectionItem::StaticClassInfo()))
    throw EKqError::CreateFmt("Invalid object class: %s expected instead of %s",
                              {TKqCollectionItem::StaticClassInfo().Name, ItemClass.ClassName()},
                              seInvalidObjectClass);
}

std::string TKqCollection::GetAsString() const {
  std::string text;
  for (int i = 0; i < Count(); ++i) {
    if (i > 0) text += ',';
    text += Items(i)->GetAsString();
  }
  return text;
}

void TKqCollection::SetAsString(const std::string& Text) {
  // The comparison is with the joined form, so "a, b" still rebuilds a collection whose text is
  // "a,b".
  if (Text == GetAsString()) return;
  BeginUpdate();
  try {
    Clear();
    TStringList pieces;
    ParseDelimitedText(&pieces, Text, ',', true);
    for (int i = 0; i < pieces.Count(); ++i) static_cast<TKqCollectionItem*>(Add())->SetAsString(pieces.Strings(i));
  } catch (...) {
    // The update must be closed on this path too, or the BeginUpdate above would stay unmatched;
    // items added before the failure remain.
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TKqCollection::Update(TCollectionItem* /*Item*/) {
  if (OnChange) OnChange(this);
}

void RaiseAssignError(const TObject* Dest, const TObject* Source) {
  throw EKqError::CreateFmt("Cannot assign a %s to a %s",
                            {Source ? Source->ClassName() : "nil", Dest ? Dest->ClassName() : "nil"},
                            seAssignError);
}

void TKqPersistentObjectList::CheckItemClass(const TKqPersistent* Item) const {
  if (!Item) throw EKqError(seInvalidInputArgs);
  if (!Item->InheritsFrom(GetItemClassType()))
    throw EKqError::CreateFmt("Invalid object class: %s expected instead of %s",
                              {GetItemClassType().Name, Item->ClassName()}, seInvalidObjectClass);
}

int TKqPersistentObjectList::Add(std::unique_ptr<TKqPersistent>&& Item) {
  CheckItemClass(Item.get());
  int index = list_.Add(Item.get());
  // Released only after the list has accepted the pointer; if Add throws, the caller's unique_ptr
  // still owns the item.
  Item.release();  // owned by the list
  return index;
}

void TKqPersistentObjectList::Insert(int Index, std::unique_ptr<TKqPersistent>&& Item) {
  CheckItemClass(Item.get());
  list_.Insert(Index, Item.get());
  Item.release();
}

void TKqPersistentObjectList::SetItem(int Index, std::unique_ptr<TKqPersistent>&& Item) {
  CheckItemClass(Item.get());
  list_.SetItems(Index, Item.get());  // frees the old item
  Item.release();
}

TKqPersistent* TKqPersistentObjectList::GetItem(int Index) const {
  return static_cast<TKqPersistent*>(list_.Items(Index));
}

void TKqPersistentObjectList::Assign(const TKqPersistentObjectList* Source) {
  if (!Source) throw EKqError(seInvalidInputArgs);
  // Must come before Clear, which would otherwise empty the source as well.
  if (Source == this) return;
  Clear();
  for (int i = 0; i < Source->GetCount(); ++i) {
    const TKqPersistent* item = Source->GetItem(i);
    if (!item) continue;
    // The copy stays owned here until the list holds it, so a throwing Add does not leak it.
    std::unique_ptr<TKqPersistent> copy = item->Clone();
    list_.Add(copy.get());
    copy.release();
  }
}

}  // namespace tavrin
