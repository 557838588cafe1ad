// The storage tests' text item and recording storage.
#include "storage_fakes.h"

#include <mutex>

#include "base/kq_errors.h"

namespace tavrin::storage_test {

// Backs the storage tests with an item holding one text and a storage that keeps texts in a map
// while logging its calls. SetData stores a text and then asks for a save, whereas Fill only
// stores it, which is what InternalLoad needs. Each storage operation logs before it acts, so a
// load that then throws still counts.
void TTextItem::SetData(const std::string& Data) {
  {
    std::lock_guard guard(ItemLock());
    data_ = Data;
    SetReadyFlag(true);
  }
  SaveIfChanged();
}

void TTextItem::Fill(const std::string& Data) {
  data_ = Data;
  SetReadyFlag(true);
}

// The cast is unchecked, so Source must be a TTextItem. The ready flag is copied too: an unready
// source leaves this item unready.
void TTextItem::AssignItem(const TKqStorageItem* Source) {
  const auto* source = static_cast<const TTextItem*>(Source);
  data_ = source->data_;
  SetReadyFlag(source->Ready());
}

void TTextItem::FreeData() {
  data_.clear();
  ++FreeCount;
}

bool TTextItem::Equals(TKqStorageItem* Item) {
  if (!TKqStorageItem::Equals(Item)) return false;
  CheckReady();
  Item->CheckReady();
  return data_ == static_cast<TTextItem*>(Item)->data_;
}

int TRecordingStorage::Count(const std::string& Prefix) const {
  int n = 0;
  // A match counts only at position 0, so "load a" also counts "load ab", and "delete" counts
  // "delete all".
  for (const std::string& line : Log) n += line.rfind(Prefix, 0) == 0 ? 1 : 0;
  return n;
}

void TRecordingStorage::InternalLoad(TKqStorageItem* Item) {
  Log.push_back("load " + Item->ItemName());
  if (LoadReadsNothing) return;
  auto found = Stored.find(Item->ItemName());
  if (found == Stored.end())
    throw EKqError(TKqStorageItem::ShortClassName(Item->ItemClass()) + " \"" + Item->ItemName() + "\" not found",
                   seObjectNotFound);
  Item->SetLoading(true);
  static_cast<TTextItem*>(Item)->Fill(found->second);
  Item->SetLoading(false);
}

void TRecordingStorage::InternalSave(TKqStorageItem* Item) {
  const std::string& data = static_cast<TTextItem*>(Item)->Data();
  Log.push_back("save " + Item->ItemName() + "=" + data);
  Stored[Item->ItemName()] = data;
}

void TRecordingStorage::InternalDelete(TKqStorageItem* Item) {
  Log.push_back("delete " + Item->ItemName());
  Stored.erase(Item->ItemName());
}

void TRecordingStorage::InternalRename(TKqStorageItem* Item, const std::string& NewName, bool MustExist) {
  Log.push_back("rename " + Item->ItemName() + ">" + NewName + (MustExist ? " must" : ""));
  auto found = Stored.find(Item->ItemName());
  if (found == Stored.end()) {
    if (MustExist) throw EKqError(seObjectNotFound);
    return;
  }
  // The text is copied out because erase invalidates the iterator. Erasing before storing keeps
  // the text when NewName equals the old name.
  std::string data = found->second;
  Stored.erase(found);
  Stored[NewName] = data;
}

void TRecordingStorage::InternalGetNames(const TKqStorageItemClass& /*ItemClass*/, TStringList& Names) {
  Log.push_back("names");
  for (const auto& [name, data] : Stored) {
    auto attached = Attach.find(name);
    TObject* object = nullptr;
    if (attached != Attach.end()) {
      // Ownership leaves Attach here, so a second listing gives this name a null object.
      object = attached->second.release();
      Attach.erase(attached);
    }
    Names.AddObject(name, object);
  }
}

void TRecordingStorage::InternalDeleteStorage() {
  Log.push_back("delete all");
  Stored.clear();
}

}  // namespace tavrin::storage_test
