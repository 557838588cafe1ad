// The life of a data object: preparing, opening and closing, building the
// field list, views that show another object's data, the filter and
// cached-update settings, and the navigation and editing defaults that the
// record cache overrides.
// Invariants: a closed object is inactive with its data freed, whatever
// failed on the way; a view owns none of the objects it uses (its owners
// are null) and is listed in its source's Listeners exactly while
// SourceData is set; the listeners lock is made once, under its own guard,
// and lives as long as the object.
#include <algorithm>
#include <exception>

#include "memdata/data.h"
#include "memdata/filter.h"

namespace tavrin {

namespace {

// Keeps the first failure of a sequence of steps that must all run.
class FirstFailure {
 public:
  template <class F>
  void Run(F&& step) noexcept {
    try {
      step();
    } catch (...) {
      if (!failure_) failure_ = std::current_exception();
    }
  }
  void Rethrow() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::exception_ptr failure_;
};

}  // namespace

// ---- objects ----

void TData::CreateObjects() {
  ownFields_ = std::make_unique<TFieldDescs>();
  ownStringHeap_ = std::make_unique<TStringHeap>();
  ownOwnedObjects_ = std::make_unique<TCRObjectList>();
  ownOwnedObjects2_ = std::make_unique<TCRObjectList>();
  ownFilter_.reset();
  fields_ = ownFields_.get();
  stringHeap_ = ownStringHeap_.get();
  ownedObjects_ = ownOwnedObjects_.get();
  ownedObjects2_ = ownOwnedObjects2_.get();
  filter_ = nullptr;
}

void TData::SwapFieldList(std::unique_ptr<TFieldDescs>& Other) {
  if (HasSourceData() || !Other) throw EAssertionFailed("TData: a view or an empty list cannot swap descriptor lists");
  std::swap(ownFields_, Other);
  fields_ = ownFields_.get();
}

void TData::FreeObjects() {
  if (HasSourceData()) return;
  fields_ = nullptr;
  stringHeap_ = nullptr;
  ownedObjects_ = nullptr;
  ownedObjects2_ = nullptr;
  filter_ = nullptr;
  ownFilter_.reset();
  ownOwnedObjects2_.reset();
  ownOwnedObjects_.reset();
  ownStringHeap_.reset();
  ownFields_.reset();
}

void TData::DestroyData() noexcept {
  FirstFailure dropped;
  dropped.Run([&] { Close(); });
  if (HasSourceData()) dropped.Run([&] { CloseSharedData(); });
  // A view that took OnSourceClosed instead of closing is still listed; it
  // must not keep pointing at objects that are about to go.
  while (listeners_ && !listeners_->empty()) {
    TData* view = listeners_->back();
    dropped.Run([&] { view->CloseSharedData(); });
    if (!listeners_->empty() && listeners_->back() == view) listeners_->pop_back();
  }
  if (fields_) dropped.Run([&] { ClearFields(); });
}

void TData::InitData() {
  Bof = true;
  Eof = true;
  RecordNoOffset = 0;
  RecordCount = 0;
}

void TData::FreeData() { InitData(); }

// ---- preparing, opening, closing ----

void TData::Prepare() {
  InternalPrepare();
  Prepared = true;
}

void TData::UnPrepare() {
  if (!Prepared) return;
  Prepared = false;
  if (AutoInitFields) ClearFields();
  InternalUnPrepare();
}

void TData::Open() {
  if (Active) return;
  InitData();
  try {
    InternalOpen();
    if (filter_ && !filter_->Text().empty()) {
      try {
        filter_->CreateExpression();
      } catch (...) {
        // The filter's failure is the one reported.
        FirstFailure secondary;
        secondary.Run([&] { InternalClose(); });
        throw;
      }
    }
  } catch (...) {
    FirstFailure secondary;
    secondary.Run([&] { FreeData(); });
    if (filter_) filter_->FreeExpression();
    throw;
  }
  Active = true;
}

void TData::Close() {
  FirstFailure failure;
  if (Active) {
    failure.Run([&] { CloseListeners(); });
    // The provider is closed even when a view failed to close.
    failure.Run([&] {
      if (HasSourceData()) CloseSharedData();
      else InternalClose();
    });
  }
  Active = false;
  failure.Run([&] { FreeData(); });
  if (AutoInitFields && !Prepared) failure.Run([&] { ClearFields(); });
  if (filter_) filter_->FreeExpression();
  failure.Rethrow();
}

void TData::Reopen() {
  Close();
  Open();
}

void TData::CloseListeners() {
  if (!listeners_ || listeners_->empty()) return;
  std::lock_guard<TCriticalSection> guard(ListenersLockObj());
  // Last to first; a view that closes leaves the list, so the index is
  // checked against the list as it stands at every step.
  for (size_t i = listeners_->size(); i > 0; --i) {
    if (i > listeners_->size()) i = listeners_->size();
    if (i == 0) break;
    TData* view = (*listeners_)[i - 1];
    if (view->OnSourceClosed) view->OnSourceClosed();
    else view->Close();
  }
}

// ---- fields ----

void TData::InitFields() {
  InitFieldDescs();
  InitRecordSize();
  InitCalcDataSize();
  if (OnFieldsChanged) OnFieldsChanged();
}

void TData::ClearFields() {
  fields_->Clear();
  if (OnFieldsChanged) OnFieldsChanged();
}

void TData::InitFieldDescs() {
  if (AutoInitFields) {
    {
      const TOnFieldsChanged saved = OnFieldsChanged;
      OnFieldsChanged = nullptr;
      struct Restore {
        TOnFieldsChanged& slot;
        TOnFieldsChanged value;
        ~Restore() { slot = value; }
      } restore{OnFieldsChanged, saved};
      ClearFields();
    }
    InternalInitFieldDescs();
    if (OnInitFieldDescs) OnInitFieldDescs();
    if (!FieldDescsKept()) MakeUniqueFieldNames();
  }
  HasBlobFields = false;
  HasComplexFields = false;
  for (TObject* obj : *fields_) {
    auto* fd = static_cast<TFieldDesc*>(obj);
    if (!fd) continue;
    HasBlobFields = HasBlobFields || fd->IsBlob();
    HasComplexFields = HasComplexFields || fd->IsComplex();
  }
}

// ---- views ----

void TData::ShareData(TData* Source) {
  if (Source == this) throw Exception("A data object cannot view its own data");
  Close();
  // A view of another source leaves it first.
  if (HasSourceData()) CloseSharedData();
  if (!Source) return;
  FreeObjects();
  fields_ = Source->fields_;
  stringHeap_ = Source->stringHeap_;
  ownedObjects_ = Source->ownedObjects_;
  ownedObjects2_ = Source->ownedObjects2_;
  filter_ = Source->filter_;
  Prepared = Source->Prepared;
  HasBlobFields = Source->HasBlobFields;
  HasComplexFields = Source->HasComplexFields;
  DataSize = Source->DataSize;
  RecordSize = Source->RecordSize;
  CalcDataSize = Source->CalcDataSize;
  CalcRecordSize = Source->CalcRecordSize;
  FilterRecBuf = Source->FilterRecBuf;
  RecordNoOffset = Source->RecordNoOffset;
  RecordCount = Source->RecordCount;
  Bof = Source->Bof;
  Eof = Source->Eof;
  SourceData = Source;
  try {
    Source->AddListener(this);
  } catch (...) {
    FirstFailure secondary;
    secondary.Run([&] { CloseSharedData(); });
    throw;
  }
}

void TData::CloseSharedData() {
  if (!SourceData) return;
  FirstFailure failure;
  TData* source = SourceData;
  failure.Run([&] { source->RemoveListener(this); });
  SourceData = nullptr;
  fields_ = nullptr;
  stringHeap_ = nullptr;
  ownedObjects_ = nullptr;
  ownedObjects2_ = nullptr;
  filter_ = nullptr;
  FilterRecBuf = nullptr;
  CreateObjects();
  failure.Rethrow();
}

void TData::SyncState() {
  if (SourceData) {
    Bof = SourceData->Bof;
    Eof = SourceData->Eof;
    RecordCount = SourceData->RecordCount;
  }
  SyncListeners();
}

TCriticalSection& TData::ListenersLockObj() {
  std::lock_guard<std::mutex> guard(listenersLockInit_);
  if (!listenersLock_) listenersLock_ = std::make_unique<TCriticalSection>();
  return *listenersLock_;
}

void TData::AddListener(TData* Obj) {
  std::lock_guard<TCriticalSection> guard(ListenersLockObj());
  if (!listeners_) listeners_ = std::make_unique<std::vector<TData*>>();
  listeners_->push_back(Obj);
}

void TData::RemoveListener(TData* Obj) {
  if (!listeners_) return;
  std::lock_guard<TCriticalSection> guard(ListenersLockObj());
  auto it = std::find(listeners_->begin(), listeners_->end(), Obj);
  if (it != listeners_->end()) listeners_->erase(it);
}

void TData::SyncListeners() {
  if (!listeners_) return;
  for (size_t i = 0; i < listeners_->size(); ++i) (*listeners_)[i]->SyncState();
}

TCriticalSection* TData::LockListeners() {
  if (!listeners_ || listeners_->empty()) return nullptr;
  TCriticalSection& lock = ListenersLockObj();
  lock.Enter();
  return &lock;
}

// ---- filtering and cached updates ----

void TData::SetFilterText(const std::string& Text) {
  if (HasSourceData()) return;
  if (!filter_) {
    ownFilter_ = std::make_unique<TFilter>(this, Text);
    filter_ = ownFilter_.get();
  } else {
    filter_->FreeExpression();
    filter_->SetText(Text);
  }
  if (Active) filter_->CreateExpression();
}

std::string TData::GetFilterText() const { return filter_ ? filter_->Text() : std::string(); }

bool TData::IsFiltered() const {
  return CachedUpdates || FilterFunc || FilterFunc2 || (filter_ && filter_->HasExpression());
}

void TData::SetCachedUpdates(bool Value) {
  if (Value == CachedUpdates) return;
  if (CachedUpdates && !Value) CancelUpdates();
  CachedUpdates = Value;
  SetFilterItemTypes(ItemTypeBit(isUnmodified) | ItemTypeBit(isUpdated) | ItemTypeBit(isAppended));
}

// ---- navigation defaults ----

void TData::SetToBegin() {
  Bof = true;
  Eof = false;
}

void TData::SetToEnd() {
  Eof = true;
  Bof = false;
}

void TData::GetBookmark(TRecBookmark* Bookmark) {
  if (Bookmark) Bookmark->Order = GetRecordNo();
}

void TData::SetToBookmark(const TRecBookmark* Bookmark) {
  if (Bookmark && Bookmark->Order != -1) SetRecordNo(Bookmark->Order);
}

bool TData::BookmarkValid(const TRecBookmark* Bookmark) { return Bookmark && Bookmark->Order != -1; }

namespace {
int Compare3(int32_t a, int32_t b) noexcept { return a < b ? -1 : a > b ? 1 : 0; }
}  // namespace

int TData::CompareBookmarks(const TRecBookmark* Bookmark1, const TRecBookmark* Bookmark2) {
  if (!Bookmark1 && !Bookmark2) return 0;
  if (!Bookmark1) return 1;
  if (!Bookmark2) return -1;
  return Compare3(Bookmark1->Order, Bookmark2->Order);
}

// ---- editing hooks ----

void TData::InternalAppend() {
  if (OnAppend) OnAppend();
}

void TData::InternalDelete() {
  if (OnDelete) OnDelete();
}

void TData::InternalUpdate() {
  if (OnUpdate) OnUpdate();
}

void TData::ApplyRecord(TUpdateRecKind UpdateKind, TUpdateRecAction& Action, bool LastItem) {
  if (OnApplyRecord) OnApplyRecord(UpdateKind, Action, LastItem);
}

void TData::DoAfterRevertRecord() {
  if (OnAfterRevertRecord) OnAfterRevertRecord();
}

void TData::DoAfterApplyUpdates() {
  if (OnAfterApplyUpdates) OnAfterApplyUpdates();
}

void TData::DoAfterCancelUpdates() {
  if (OnAfterCancelUpdates) OnAfterCancelUpdates();
}

void TData::DoCacheApplied() {
  if (OnCacheApplied) OnCacheApplied();
}

// ---- abstract record operations ----

void TData::GetNextRecord(void*) { throw EAbstractError("Abstract Error"); }
void TData::GetPriorRecord(void*) { throw EAbstractError("Abstract Error"); }
void TData::AppendRecord(void*) { throw EAbstractError("Abstract Error"); }
void TData::InsertRecord(void*) { throw EAbstractError("Abstract Error"); }
void TData::DeleteRecord() { throw EAbstractError("Abstract Error"); }

}  // namespace tavrin
