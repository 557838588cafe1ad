// TKqStorageItem: the base of keys, users, certificates and revocation lists,
// a named object that lives in a storage list, is created there from its name
// alone and reads its data from the storage when first made Ready. It also
// carries the two text routines the item readers and writers share: the PEM
// block finder and the line writer.
// Invariants:
//  - an item with an owner list is held (and owned) by one entry of that
//    list; a detached item (no owner list) belongs to whoever holds it;
//  - SetReady (true) either leaves the item Ready or raises;
//  - while the loading flag is set, changes are not written back;
//  - the line buffer never keeps the bytes of a finished WriteLines.
// Locks: the item lock is re-entrant and is taken after the lock of any list
// that handles the item and before the storage's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/rtl_classes.h"
#include "base/rtl_stream.h"
#include "base/rtl_threads.h"
#include "base/rtl_types.h"

namespace tavrin {

class TKqStorageItem;
class TKqStorageList;

// The class reference of storage items: its Create (List) is the items'
// virtual constructor. The lists create items with no list.
using TKqStorageItemClass = TClassRef<TKqStorageItem, TKqStorageList*>;

// Declares the class identity and the class reference of a storage item
// class, inside its body. The class needs a public constructor taking the
// owner list (TKqStorageList*).
#define TAVRIN_STORAGE_ITEM_CLASS(Name, ParentClass)                                 \
  TAVRIN_CLASS(Name, ParentClass)                                                    \
  static const ::tavrin::TKqStorageItemClass& Class() {                              \
    return ::tavrin::TKqStorageItemClass::Of<Name>();                                \
  }                                                                                  \
  const ::tavrin::TKqStorageItemClass& ItemClass() const override { return Class(); }

class TKqStorageItem : public TPersistent {
 public:
  TAVRIN_CLASS(TKqStorageItem, TPersistent)

  static const TKqStorageItemClass& Class() { return TKqStorageItemClass::Of<TKqStorageItem>(); }
  // The class reference of this object's class.
  virtual const TKqStorageItemClass& ItemClass() const { return Class(); }

  // Not Ready, unnamed. With a list, an entry with an empty name holding
  // this item is appended to it and the list owns the item from then on.
  explicit TKqStorageItem(TKqStorageList* List = nullptr);
  TKqStorageItem(const TKqStorageItem&) = delete;
  TKqStorageItem& operator=(const TKqStorageItem&) = delete;
  // Leaves the owner list (its entry keeps the name and forgets the object).
  // The base class cannot reach a descendant's FreeData from here: a
  // descendant that holds data calls FreeData in its own destructor.
  ~TKqStorageItem() override;

  const std::string& ItemName() const noexcept { return itemName_; }
  bool Ready() const noexcept { return ready_.load(std::memory_order_acquire); }
  bool Loading() const noexcept { return loading_.load(std::memory_order_acquire); }
  TKqStorageList* OwnerList() const noexcept { return ownerList_.load(std::memory_order_acquire); }
  // The item lock, for readers and writers of a descendant's data.
  TCriticalSection& ItemLock() const noexcept { return lock_; }

  // Set by a storage around reading the item: while set, changes are not
  // written back and the storage skips a nested read of the same item.
  void SetLoading(bool Value) noexcept { loading_.store(Value, std::memory_order_release); }

  // When Name differs from the item's name (exact comparison): the owner
  // list, if any, renames the item's entry and stored data first
  // (TKqStorageList::ChangeItemName); then the name is set.
  virtual void SetItemName(const std::string& Name);

  // List none: the owner list's entry keeps the name but forgets the object
  // (the list makes a new one from the storage on its next use); the object,
  // which the list gave up, is returned to the caller. The storage data
  // stays. A list: TKqStorageList::Add (this item, unique) on it, which
  // moves the item, listed in another list, into List (a detached item goes
  // in through TKqStorageList::Add with its std::unique_ptr instead; here it
  // raises EKqError 2). Nothing when List is the owner list already.
  [[nodiscard]] virtual std::unique_ptr<TKqStorageItem> SetStorageList(TKqStorageList* List);

  // When not loading, Ready, listed and named: the owner list writes the
  // item to its storage.
  virtual void SaveIfChanged();

  // Copies the data of another item of the same class (nothing here).
  virtual void AssignItem(const TKqStorageItem* Source);
  // Releases the item's data (nothing here).
  virtual void FreeData();
  // True when Item is an instance of this item's class (or a descendant).
  // Descendants compare data and may load both items.
  virtual bool Equals(TKqStorageItem* Item);
  // The body of the item's "KQ" record (users keep theirs in one): read
  // into this item, and written. An item without a record form raises
  // EKqError 2 "Invalid input arguments" in both.
  virtual void ReadData(const TBytes& Body);
  virtual void WriteData(TBytes& Body);

  // From an item of this class: not Ready, AssignItem (Source), then saved
  // when that leaves it Ready. Assigning an item to itself changes nothing.
  // Any other source takes the general persistent assignment.
  void Assign(const TPersistent* Source) override;

  // A new detached item of the same class with the same name (set directly,
  // nothing is renamed) and a copy of the data (AssignItem).
  std::unique_ptr<TKqStorageItem> Clone() const;

  // Under the item lock; nothing when Ready already equals Value.
  // True: the owner list reads the item from its storage. Raises EKqError
  // 145 "Storage is no set" when there is no list or the list has no
  // storage, and 142 "%s is not ready" (class name) when the read left the
  // item not Ready.
  // False: FreeData, then not Ready.
  void SetReady(bool Value);
  // SetReady (true): the item is Ready afterwards or an EKqError says why.
  void CheckReady();

  // The class name without its first three characters ("Key" for TKqKey).
  static std::string ShortClassName(const TKqStorageItemClass& ItemClass);

  // Finds "-----BEGIN <Label>-----" in Text, then "-----END <Label>-----"
  // after it. Body is the text between them with leading and trailing
  // characters below 33 removed; EndPos is the 1-based position just after
  // the END marker. No BEGIN marker: Body empty and EndPos 0. A BEGIN
  // marker without its END: EKqError 236.
  static void ExtractPEM(const std::string& Text, const std::string& Label, std::string& Body,
                         int64_t& EndPos);

  // Writes Data to Stream in lines of LineLength bytes, each ended by LF;
  // the last line holds what remains. With Backslash a full line carries
  // LineLength - 1 bytes and "\" as its last character. Output is gathered
  // in the item's 65,536-byte line buffer and written out whenever another
  // full line might not fit, and at the end. LineLength must be 1 to 65,535
  // (2 or more with Backslash): EKqError 2 otherwise.
  void WriteLines(TStream& Stream, const TBytes& Data, int LineLength, bool Backslash);

  static constexpr size_t LineBufferSize = 65536;

 protected:
  // For descendants and their readers: the Ready flag as such, without
  // loading, freeing or saving.
  void SetReadyFlag(bool Value) noexcept { ready_.store(Value, std::memory_order_release); }

 private:
  friend class TKqStorageList;

  // The owner list gives up this item: its entry forgets the object and the
  // owner list becomes none. Returns the object when an entry owned it.
  std::unique_ptr<TKqStorageItem> LeaveOwnerList();

  std::atomic<TKqStorageList*> ownerList_{nullptr};
  mutable TCriticalSection lock_;
  std::string itemName_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> loading_{false};
  TBytes lineBuffer_;
};

}  // namespace tavrin
