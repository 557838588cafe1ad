// Test doubles of the storage tests: an item whose data is one text, item
// classes named as the library's four kinds (their names reach messages),
// and a storage that keeps texts by name and records every call it gets.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/kq_errors.h"
#include "pki/storage/kq_storage.h"
#include "pki/storage/kq_storage_item.h"
#include "pki/storage/kq_storage_lists.h"

namespace tavrin::storage_test {

// Changing the data writes the item back, as the real items' setters do.
class TTextItem : public TKqStorageItem {
 public:
  TAVRIN_STORAGE_ITEM_CLASS(TTextItem, TKqStorageItem)
  explicit TTextItem(TKqStorageList* List = nullptr) : TKqStorageItem(List) {}
  ~TTextItem() override { FreeData(); }

  const std::string& Data() const { return data_; }
  // Ready with Data, then saved.
  void SetData(const std::string& Data);
  // What a storage's reader does: fills the item and marks it Ready.
  void Fill(const std::string& Data);

  void AssignItem(const TKqStorageItem* Source) override;
  void FreeData() override;
  // Same class and same data, both read when needed.
  bool Equals(TKqStorageItem* Item) override;

  int FreeCount = 0;

 private:
  std::string data_;
};

class TKqKey : public TTextItem {
 public:
  TAVRIN_STORAGE_ITEM_CLASS(TKqKey, TTextItem)
  using TTextItem::TTextItem;
};
class TKqUser : public TTextItem {
 public:
  TAVRIN_STORAGE_ITEM_CLASS(TKqUser, TTextItem)
  using TTextItem::TTextItem;
};
class TKqCertificate : public TTextItem {
 public:
  TAVRIN_STORAGE_ITEM_CLASS(TKqCertificate, TTextItem)
  using TTextItem::TTextItem;
};
class TKqCRL : public TTextItem {
 public:
  TAVRIN_STORAGE_ITEM_CLASS(TKqCRL, TTextItem)
  using TTextItem::TTextItem;
};

using TKeyList = TKqKeyListOf<TKqKey>;
using TUserList = TKqUserListOf<TKqUser>;
using TCertificateList = TKqCertificateListOf<TKqCertificate>;
using TCRLList = TKqCRLListOf<TKqCRL>;

// Texts by exact name. Every call appends a line to Log:
// "load N", "save N=D", "delete N", "rename N>M" (+ " must"), "names",
// "delete all".
class TRecordingStorage : public TKqStorage {
 public:
  std::map<std::string, std::string> Stored;
  std::vector<std::string> Log;
  // A load that reads nothing and raises nothing.
  bool LoadReadsNothing = false;
  // Objects attached to names by the next name listing (taken by it).
  std::map<std::string, std::unique_ptr<TObject>> Attach;
  bool Memory = false;

  bool IsMemoryStorage() const noexcept override { return Memory; }
  // Lines of Log that start with Prefix.
  int Count(const std::string& Prefix) const;

 protected:
  void InternalLoad(TKqStorageItem* Item) override;
  void InternalSave(TKqStorageItem* Item) override;
  void InternalDelete(TKqStorageItem* Item) override;
  void InternalRename(TKqStorageItem* Item, const std::string& NewName, bool MustExist) override;
  void InternalGetNames(const TKqStorageItemClass& ItemClass, TStringList& Names) override;
  // "delete all"; the stored texts go.
  void InternalDeleteStorage() override;
};

// The code and message of the EKqError that Action raises; code 0 and
// "<no exception>" when it raises none.
struct KqFailure {
  int Code = 0;
  std::string Message = "<no exception>";
};
template <class F>
KqFailure KqFailureOf(F&& Action) {
  try {
    Action();
  } catch (const EKqError& e) {
    return KqFailure{e.ErrorCode, e.Message()};
  }
  return KqFailure{};
}

}  // namespace tavrin::storage_test
