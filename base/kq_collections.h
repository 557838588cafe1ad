// The secure library's two container families: TKqCollection, an owned
// collection of named items read and written as one comma-separated text
// (algorithm preference lists), and TKqPersistentObjectList, an owning list
// of copyable values of one class that copies itself item by item.
// Invariants: a TKqCollection only holds TKqCollectionItem descendants; a
// persistent list holds no null item and only items of its item class, and
// frees every item it takes out. Neither is thread-safe.
#pragma once

#include <memory>
#include <string>

#include "base/cr_lists.h"
#include "base/kq_errors.h"
#include "base/rtl_classes.h"

namespace tavrin {

class TKqCollectionItem : public TCollectionItem {
 public:
  TAVRIN_CLASS(TKqCollectionItem, TCollectionItem)

  explicit TKqCollectionItem(TCollection* Collection) : TCollectionItem(Collection) {}

  // The item's text (empty here; algorithm items give their name).
  virtual std::string GetAsString() const { return std::string(); }
  // Parses the item's text (nothing here).
  virtual void SetAsString(const std::string& /*Value*/) {}
};

class TKqCollection : public TCollection {
 public:
  TAVRIN_CLASS(TKqCollection, TCollection)

  // ItemClass must be TKqCollectionItem or derive from it (EKqError
  // seInvalidObjectClass otherwise).
  TKqCollection(TPersistent* Owner, const TCollectionItemClass& ItemClass);

  TKqCollectionItem* Items(int Index) const { return static_cast<TKqCollectionItem*>(TCollection::Items(Index)); }

  // The items' texts joined by "," (no blanks).
  std::string GetAsString() const;
  // Nothing when Text equals GetAsString; else, inside one update, the
  // items are replaced by one item per non-empty trimmed piece of Text.
  // An item that rejects its text stops the rebuild; the update still ends.
  void SetAsString(const std::string& Text);

  TNotifyEvent OnChange;

 protected:
  // The change notification: calls OnChange with the collection.
  void Update(TCollectionItem* Item) override;
};

// A copyable value object: Clone makes a new object of the same class with
// the same content; Assign copies Source into this object (a null source or
// one of another class goes to RaiseAssignError).
class TKqPersistent : public TObject {
 public:
  TAVRIN_CLASS(TKqPersistent, TObject)

  virtual std::unique_ptr<TKqPersistent> Clone() const = 0;
  virtual void Assign(const TKqPersistent* Source) = 0;
};

// Raises EKqError seAssignError "Cannot assign a <source class> to a
// <destination class>" ("nil" for a null source).
[[noreturn]] void RaiseAssignError(const TObject* Dest, const TObject* Source);

class TKqPersistentObjectList : public TObject {
 public:
  TAVRIN_CLASS(TKqPersistentObjectList, TObject)

  TKqPersistentObjectList() = default;
  TKqPersistentObjectList(const TKqPersistentObjectList&) = delete;
  TKqPersistentObjectList& operator=(const TKqPersistentObjectList&) = delete;

  // The class every item must be or derive from.
  virtual const TClassInfo& GetItemClassType() const { return TKqPersistent::StaticClassInfo(); }
  // Clear, then a clone of every item of Source; a null Source raises
  // EKqError seInvalidInputArgs, the list itself as Source changes nothing.
  virtual void Assign(const TKqPersistentObjectList* Source);

  // Add, Insert and SetItem take the item over only when they succeed: a
  // null item (seInvalidInputArgs) or one of another class
  // (seInvalidObjectClass) is refused and stays with the caller.
  int Add(std::unique_ptr<TKqPersistent>&& Item);
  void Insert(int Index, std::unique_ptr<TKqPersistent>&& Item);
  // Replaces the item at Index; the old item is freed.
  void SetItem(int Index, std::unique_ptr<TKqPersistent>&& Item);
  TKqPersistent* GetItem(int Index) const;
  int GetCount() const noexcept { return list_.Count(); }
  int IndexOf(const TKqPersistent* Item) const noexcept { return list_.IndexOf(Item); }
  void Delete(int Index) { list_.Delete(Index); }
  // Frees the item and returns its former index, or -1 (nothing freed).
  int Remove(const TKqPersistent* Item) { return list_.Remove(Item); }
  void Clear() { list_.Clear(); }

  // Passes for an item of GetItemClassType or a class derived from it; else
  // EKqError seInvalidObjectClass "Invalid object class: <expected> expected
  // instead of <class>". A null item raises seInvalidInputArgs.
  void CheckItemClass(const TKqPersistent* Item) const;

 private:
  TCRObjectList list_;
};

}  // namespace tavrin
