// The owning object list and the two keyed string lists used across the
// system:
//  - TCRObjectList owns its objects: whatever it deletes (Delete, Remove,
//    Clear, SetItems replacing, destruction) it frees; Extract hands the object
//    back unfreed. Null entries are allowed and freed never.
//  - TIntValueStringList maps names to 32-bit integers;
//  - TStrValueStringList maps keys to string values and reports changes
//    through OnChange, bracketed by BeginUpdate/EndUpdate.
// Both keyed lists compare names with ASCII letters upper-cased and bytes
// otherwise unsigned (CompareNames). When Sorted, Add keeps the order and
// refuses a repeated name with Exception "String "<name>" is already in the
// list". Entries belong to their list. None of these classes is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/rtl_classes.h"

namespace tavrin {

class TCRObjectList : public TListOf<TObject> {
 public:
  TCRObjectList() = default;
  ~TCRObjectList() override { Clear(); }

 protected:
  // Frees the object on lnDeleted before the base notification.
  void Notify(TObject* item, TListNotification action) override;
};

// Name comparison of the keyed lists: a-z as A-Z, bytes unsigned, a prefix
// sorts first. Returns <0, 0, >0.
int CompareNames(const std::string& a, const std::string& b) noexcept;

struct TIntValueItem {
  std::string Name;
  int32_t Value = 0;
};

class TIntValueStringList : public TObject {
 public:
  TAVRIN_CLASS(TIntValueStringList, TObject)

  TIntValueStringList() = default;
  TIntValueStringList(const TIntValueStringList&) = delete;
  TIntValueStringList& operator=(const TIntValueStringList&) = delete;
  // Clears (calling Changed of this class; a descendant that must see the
  // final change calls Clear() in its own destructor).
  ~TIntValueStringList() override;

  int GetCount() const noexcept { return static_cast<int>(items_.size()); }
  const std::string& GetName(int Index) const;
  int32_t GetValue(int Index) const;
  void SetValue(int Index, int32_t Value);  // no change hook
  bool Sorted() const noexcept { return sorted_; }

  bool Find(const std::string& Name, int& Index) const;
  int Add(const std::string& Name, int32_t Value);
  void Delete(int Index);
  void Clear();
  void Sort();
  int IndexOf(const std::string& Name) const;
  bool TryGetValue(const std::string& Name, int32_t& Value) const;
  // Clear, then Add of every pair of Source in its order (assigning a list to
  // itself changes nothing).
  void Assign(const TIntValueStringList& Source);

 protected:
  virtual void Changed() {}

 private:
  void CheckIndex(int Index) const;

  std::vector<std::unique_ptr<TIntValueItem>> items_;
  bool sorted_ = false;
};

struct TStrValueItem {
  std::string Key;
  std::string Value;
};

class TStrValueStringList : public TPersistent {
 public:
  TAVRIN_CLASS(TStrValueStringList, TPersistent)

  TStrValueStringList() = default;
  TStrValueStringList(const TStrValueStringList&) = delete;
  TStrValueStringList& operator=(const TStrValueStringList&) = delete;
  // Fires no event.
  ~TStrValueStringList() override;

  void BeginUpdate() noexcept { ++updateCount_; }
  void EndUpdate();
  int UpdateCount() const noexcept { return updateCount_; }

  int GetCount() const noexcept { return static_cast<int>(items_.size()); }
  const std::string& GetKey(int Index) const;
  const std::string& GetValueAt(int Index) const;
  void SetValueAt(int Index, const std::string& Value);
  // Value of Key, or "" when absent.
  virtual std::string GetValue(const std::string& Key) const;
  // Replaces the value of Key, or appends the pair at the end (sorted or not).
  virtual void SetValue(const std::string& Key, const std::string& Value);
  bool Sorted() const noexcept { return sorted_; }

  bool Find(const std::string& Key, int& Index) const;
  int Add(const std::string& Key, const std::string& Value);
  void Delete(int Index);
  void Remove(const std::string& Key);
  void Clear();
  void Sort();  // no signal
  int IndexOf(const std::string& Key) const;
  bool TryGetValue(const std::string& Key, std::string& Value) const;

  // Adds key=value for every line of Strings (key: the line's name, value:
  // the text after the first "="), without clearing first.
  void AssignStrings(const TStringList& Strings);
  // Adds every pair of Source in order.
  void AddList(const TStrValueStringList& Source);

  TNotifyEvent OnChange;

 protected:
  // A TStrValueStringList destination gets a copy of the pairs.
  void AssignTo(TPersistent& Dest) const override;
  // Called with key and value before every insertion; may raise to refuse it.
  virtual void BeforeInsert(const std::string& /*Key*/, const std::string& /*Value*/) {}
  // Calls OnChange with this list as sender when it is assigned.
  virtual void Changed();

 private:
  void CheckIndex(int Index) const;
  int InsertItem(int Index, const std::string& Key, const std::string& Value);
  void Signal();

  std::vector<std::unique_ptr<TStrValueItem>> items_;
  bool sorted_ = false;
  int32_t updateCount_ = 0;
};

}  // namespace tavrin
