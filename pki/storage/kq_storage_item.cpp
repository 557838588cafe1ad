// Storage items: readiness and loading, names, moving between lists, and
// the PEM block finder and line writer of the item readers and writers.
#include "pki/storage/kq_storage_item.h"

#include <cstring>
#include <mutex>

#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "base/rtl_sysutils.h"
#include "crypto/kq_utils.h"
#include "pki/storage/kq_storage.h"
#include "pki/storage/kq_storage_list.h"

namespace tavrin {

TKqStorageItem::TKqStorageItem(TKqStorageList* List) {
  if (!List) return;
  std::lock_guard listGuard(List->lock_);
  // The entry exists before it takes the object, so a failing append cannot
  // free an object still under construction.
  List->entries_.emplace_back();
  List->entries_.back().Item.reset(this);
  ownerList_.store(List, std::memory_order_release);
}

TKqStorageItem::~TKqStorageItem() {
  // Whoever destroys a listed item owns it already: the entry only forgets
  // the object, it must not free it a second time.
  (void)LeaveOwnerList().release();
}

std::unique_ptr<TKqStorageItem> TKqStorageItem::LeaveOwnerList() {
  for (;;) {
    TKqStorageList* list = OwnerList();
    if (!list) return nullptr;
    // List before item, as everywhere; the owner is read again under both
    // locks because another thread may have moved the item meanwhile.
    std::lock_guard listGuard(list->lock_);
    std::lock_guard itemGuard(lock_);
    if (OwnerList() != list) continue;
    std::unique_ptr<TKqStorageItem> object;
    int index = list->IndexOfItem(this);
    if (index >= 0) object = std::move(list->entries_[static_cast<size_t>(index)].Item);
    ownerList_.store(nullptr, std::memory_order_release);
    return object;
  }
}

void TKqStorageItem::SetItemName(const std::string& Name) {
  if (Name == itemName_) return;
  if (TKqStorageList* list = OwnerList()) list->ChangeItemName(this, Name);
  itemName_ = Name;
}

std::unique_ptr<TKqStorageItem> TKqStorageItem::SetStorageList(TKqStorageList* List) {
  if (List == OwnerList()) return nullptr;
  if (List) {
    List->Add(this, true);
    return nullptr;
  }
  return LeaveOwnerList();
}

void TKqStorageItem::SaveIfChanged() {
  if (Loading() || !Ready()) return;
  TKqStorageList* list = OwnerList();
  if (list && !itemName_.empty()) list->SaveItem(this);
}

void TKqStorageItem::AssignItem(const TKqStorageItem* /*Source*/) {}

void TKqStorageItem::FreeData() {}

void TKqStorageItem::ReadData(const TBytes& /*Body*/) { throw EKqError(seInvalidInputArgs); }

void TKqStorageItem::WriteData(TBytes& /*Body*/) { throw EKqError(seInvalidInputArgs); }

bool TKqStorageItem::Equals(TKqStorageItem* Item) { return IsClass(Item, ClassInfo()); }

void TKqStorageItem::Assign(const TPersistent* Source) {
  // Not Ready first would free the very data to be copied.
  if (Source == this) return;
  const auto* item = dynamic_cast<const TKqStorageItem*>(Source);
  if (item && IsClass(item, ClassInfo())) {
    SetReady(false);
    AssignItem(item);
    SaveIfChanged();
    return;
  }
  TPersistent::Assign(Source);
}

std::unique_ptr<TKqStorageItem> TKqStorageItem::Clone() const {
  std::unique_ptr<TKqStorageItem> copy = ItemClass().Create(nullptr);
  copy->itemName_ = itemName_;
  copy->AssignItem(this);
  return copy;
}

void TKqStorageItem::SetReady(bool Value) {
  std::lock_guard guard(lock_);
  if (Ready() == Value) return;
  if (!Value) {
    FreeData();
    SetReadyFlag(false);
    return;
  }
  TKqStorageList* list = OwnerList();
  if (!list || !list->Storage()) throw EKqError(seStorageNoSet);
  list->LoadItem(this);
  if (!Ready()) throw EKqError::CreateFmt(KqErrorMessage(seObjNotReady), {ClassName()}, seObjNotReady);
}

void TKqStorageItem::CheckReady() {
  SetReady(true);
  // Another thread may have made the item not Ready again since.
  if (!Ready()) throw EKqError::CreateFmt(KqErrorMessage(seObjNotReady), {ClassName()}, seObjNotReady);
}

std::string TKqStorageItem::ShortClassName(const TKqStorageItemClass& ItemClass) {
  const std::string name = ItemClass.ClassName();
  return name.size() > 3 ? name.substr(3) : std::string();
}

void TKqStorageItem::ExtractPEM(const std::string& Text, const std::string& Label, std::string& Body,
                                int64_t& EndPos) {
  Body.clear();
  const std::string beginMarker = "-----BEGIN " + Label + "-----";
  const size_t begin = Text.find(beginMarker);
  if (begin == std::string::npos) {
    EndPos = 0;
    return;
  }
  const size_t bodyStart = begin + beginMarker.size();
  const std::string endMarker = "-----END " + Label + "-----";
  const size_t end = Text.find(endMarker, bodyStart);
  if (end == std::string::npos) throw EKqError(seUnexpectedEndStorageContent);
  EndPos = static_cast<int64_t>(end + endMarker.size()) + 1;
  Body = Trim(Text.substr(bodyStart, end - bodyStart));
}

void TKqStorageItem::WriteLines(TStream& Stream, const TBytes& Data, int LineLength, bool Backslash) {
  // A line and its LF must fit the buffer, and every line must take at
  // least one byte of Data, or the loop would never end.
  if (LineLength < (Backslash ? 2 : 1) || LineLength >= static_cast<int>(LineBufferSize))
    throw EKqError(seInvalidInputArgs);
  std::lock_guard guard(lock_);
  if (lineBuffer_.empty()) lineBuffer_.resize(LineBufferSize);
  uint8_t* buffer = lineBuffer_.data();
  const size_t lineLength = static_cast<size_t>(LineLength);
  size_t used = 0;  // high-water mark, wiped at the end: the lines may be key material
  size_t fill = 0;
  size_t position = 0;
  try {
    while (position < Data.size()) {
      const size_t remaining = Data.size() - position;
      const size_t take = remaining < lineLength ? remaining : (Backslash ? lineLength - 1 : lineLength);
      std::memcpy(buffer + fill, Data.data() + position, take);
      position += take;
      fill += take;
      if (Backslash && remaining >= lineLength) buffer[fill++] = '\\';
      buffer[fill++] = '\n';
      if (fill > used) used = fill;
      if (fill + lineLength + 1 > LineBufferSize) {
        Stream.WriteBuffer(buffer, static_cast<int64_t>(fill));
        fill = 0;
      }
    }
    if (fill > 0) Stream.WriteBuffer(buffer, static_cast<int64_t>(fill));
  } catch (...) {
    SecureZero(buffer, used);
    throw;
  }
  SecureZero(buffer, used);
}

}  // namespace tavrin
