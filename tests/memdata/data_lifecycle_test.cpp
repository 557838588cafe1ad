// The life of a TData: open and close with failing providers, prepare and
// unprepare, field initialisation, views and their listeners, the filter and
// cached-update settings and the navigation defaults.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "memdata/data.h"
#include "memdata/filter.h"

namespace tavrin {
namespace {

// A provider double: records the hooks it sees, fails where asked, and
// builds two fields (one of them a duplicate name and one a blob).
class LifeData : public TData {
 public:
  explicit LifeData(std::vector<std::string>* log = nullptr, std::string name = "") : log_(log), name_(std::move(name)) {}
  // DestroyData runs here while the overrides and the log still exist. Once the base destructor
  // runs, virtual calls no longer reach this class.
  ~LifeData() override { DestroyData(); }

  bool failOpen = false;
  bool failClose = false;
  int freeData = 0;
  int internalClose = 0;
  int cancelUpdates = 0;
  // Holds CachedUpdates as it was when CancelUpdates ran, so that a test can check the order of
  // the two steps.
  bool cachedAtCancel = false;

  void InternalOpen() override {
    Note("open");
    // Thrown before InitFields, so a failed provider open builds no fields here.
    if (failOpen) throw Exception("open failed");
    InitFields();
  }
  void InternalClose() override {
    // Counted and logged before the throw, so a failing close is seen as well.
    ++internalClose;
    Note("close");
    if (failClose) throw Exception("close failed");
  }
  // Both descriptors are named "X" on purpose, which leaves it to the caller to make the names
  // unique. FieldNo is taken before the descriptor is added, so the two get 1 and 2.
  void InternalInitFieldDescs() override {
    for (TDataType dt : {dtInt32, dtBlob}) {
      auto fd = CreateFieldDesc();
      fd->SetDataType(dt);
      fd->Size = ClassType().GetBufferSize(dt, 0);
      fd->FieldNo = static_cast<uint16_t>(Fields().Count() + 1);
      fd->Name = "X";
      Fields().Add(std::move(fd));
    }
  }
  void FreeData() override {
    ++freeData;
    TData::FreeData();
  }
  void CloseSharedData() override {
    // Checked before the base call, which may end the sharing. "leave" in the log therefore means
    // that the object was still a view at that point.
    if (HasSourceData()) Note("leave");
    TData::CloseSharedData();
  }
  void CancelUpdates() override {
    ++cancelUpdates;
    cachedAtCancel = CachedUpdates;
  }
  void SourceClosed() { Note("source closed"); }

 private:
  void Note(const std::string& what) {
    // Without a log nothing is recorded; with a name the entry reads like "first leave".
    if (log_) log_->push_back(name_.empty() ? what : name_ + " " + what);
  }
  std::vector<std::string>* log_;
  std::string name_;
};

TEST(DataLifecycle, ConstructionDefaults) {
  LifeData d;
  EXPECT_TRUE(d.Bof);
  EXPECT_TRUE(d.Eof);
  EXPECT_TRUE(d.AutoInitFields);
  EXPECT_FALSE(d.UseBlobRollback);
  EXPECT_FALSE(d.RecheckFilter);
  EXPECT_FALSE(d.Active);
  EXPECT_EQ(d.Filter(), nullptr);
  EXPECT_EQ(d.Fields().Count(), 0);
  EXPECT_EQ(d.GetRecordNo(), -1);
  EXPECT_TRUE(d.IsFullReopenRequired());
  EXPECT_EQ(d.GetUpdateStatus(), isUnmodified);
  EXPECT_EQ(d.GetUpdateResult(), urNone);
  EXPECT_FALSE(d.GetUpdatesPending());
}

TEST(DataLifecycle, OpenBuildsUniqueFieldsAndFlags) {
  LifeData d;
  int changed = 0;
  // Counts the OnFieldsChanged calls through a pointer to the test's own variable.
  struct Counter {
    int* n;
    void Hit() { ++*n; }
  } counter{&changed};
  d.OnFieldsChanged = TOnFieldsChanged::Bind<&Counter::Hit>(&counter);
  d.Open();
  EXPECT_TRUE(d.Active);
  ASSERT_EQ(d.Fields().Count(), 2);
  EXPECT_EQ(d.Fields()[0]->Name, "X");
  EXPECT_EQ(d.Fields()[1]->Name, "X_1");
  EXPECT_TRUE(d.HasBlobFields);
  EXPECT_TRUE(d.HasComplexFields);
  EXPECT_GT(d.RecordSize, 0);
  // InitFields reports once; the clear inside InitFieldDescs is silent.
  EXPECT_EQ(changed, 1);
  d.Open();  // already active: nothing
  EXPECT_EQ(changed, 1);
  d.Close();
  EXPECT_EQ(d.Fields().Count(), 0);  // AutoInitFields, not prepared
  EXPECT_EQ(changed, 2);
}

TEST(DataLifecycle, FailingOpenLeavesInactiveWithDataFreed) {
  struct Case {
    const char* name;
    bool failOpen;
    const char* filter;
    int closes;  // InternalClose calls expected
  };
  // The two cases fail at different depths. A failing provider was never open, so InternalClose
  // must not run. The unfinished expression "ID = (" fails after the provider has opened, so that
  // open has to be undone by one InternalClose.
  const Case cases[] = {
      {"provider", true, "", 0},
      {"filter", false, "ID = (", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LifeData d;
    d.failOpen = c.failOpen;
    d.SetFilterText(c.filter);
    // Both flags start out false, so finding them true afterwards shows that the failed open set
    // them.
    d.Bof = d.Eof = false;
    EXPECT_THROW(d.Open(), Exception);
    EXPECT_FALSE(d.Active);
    EXPECT_EQ(d.freeData, 1);
    EXPECT_TRUE(d.Bof);
    EXPECT_TRUE(d.Eof);
    EXPECT_EQ(d.internalClose, c.closes);
    // There may be no filter object at all; if there is one, it must not keep a half-built
    // expression.
    if (d.Filter()) {
      EXPECT_FALSE(d.Filter()->HasExpression());
    }
    EXPECT_FALSE(d.IsFiltered());
  }
}

TEST(DataLifecycle, CloseEndsInactiveEvenWhenProviderFails) {
  LifeData d;
  d.Open();
  d.failClose = true;
  // The test compares with the count so far, because only the calls made by Close matter here.
  const int before = d.freeData;
  EXPECT_THROW(d.Close(), Exception);
  EXPECT_FALSE(d.Active);
  EXPECT_EQ(d.freeData, before + 1);
  EXPECT_EQ(d.Fields().Count(), 0);
  // Inactive: Close only frees data; the provider is not asked again.
  d.Close();
  EXPECT_EQ(d.internalClose, 1);
}

TEST(DataLifecycle, PrepareKeepsFieldsOverClose) {
  for (bool autoInit : {true, false}) {
    SCOPED_TRACE(autoInit);
    LifeData d;
    d.AutoInitFields = autoInit;
    d.InternalInitFieldDescs();  // descriptors made before prepare
    d.Prepare();
    EXPECT_TRUE(d.Prepared);
    d.Open();
    d.Close();
    // Still two and not four: neither Prepare nor the InitFields call in InternalOpen leaves a
    // second pair beside the one made by hand.
    EXPECT_EQ(d.Fields().Count(), 2);  // prepared: kept
    d.UnPrepare();
    EXPECT_FALSE(d.Prepared);
    // UnPrepare drops the descriptors only when AutoInitFields is on; otherwise the ones made by
    // hand stay.
    EXPECT_EQ(d.Fields().Count(), autoInit ? 0 : 2);
  }
}

TEST(DataLifecycle, SourceClosesViewsLastFirstAndHonoursOnSourceClosed) {
  std::vector<std::string> log;
  // Held by pointer so that the source can be destroyed before its views further down.
  auto source = std::make_unique<LifeData>(&log, "source");
  LifeData first(&log, "first");
  LifeData second(&log, "second");
  LifeData third(&log, "third");
  source->Open();
  log.clear();
  for (LifeData* v : {&first, &second, &third}) {
    v->ShareData(source.get());
    v->Active = true;  // a TData view is made active by its record cache
    // The addresses are compared: a view uses the field list of its source and not a copy.
    EXPECT_EQ(&v->Fields(), &source->Fields());
  }
  // The handler takes the place of the default step. It only writes to the log, so this view stays
  // attached.
  third.OnSourceClosed = TMethod<void()>::Bind<&LifeData::SourceClosed>(&third);
  EXPECT_EQ(source->ListenerCount(), 3);
  source->Close();
  // The views are told in the reverse order of their attachment, and the source closes its own
  // provider only after them. The third view has no "leave" entry because its handler ran instead.
  const std::vector<std::string> expected = {"third source closed", "second leave", "first leave", "source close"};
  EXPECT_EQ(log, expected);
  EXPECT_FALSE(first.HasSourceData());
  EXPECT_FALSE(second.HasSourceData());
  EXPECT_NE(&first.Fields(), &source->Fields());  // objects of its own again
  EXPECT_TRUE(third.HasSourceData());
  EXPECT_EQ(source->ListenerCount(), 1);
  // The source goes first: the view that stayed is detached, not left
  // pointing at freed objects.
  source.reset();
  EXPECT_FALSE(third.HasSourceData());
  EXPECT_EQ(third.Fields().Count(), 0);
}

TEST(DataLifecycle, ViewTakesSourceStateAndIgnoresFilterText) {
  LifeData source;
  source.Open();
  // Set before sharing, so the checks below show that ShareData takes over the state the source
  // has at that moment.
  source.RecordCount = 7;
  source.Bof = false;
  LifeData view;
  view.ShareData(&source);
  EXPECT_EQ(view.RecordCount, 7);
  EXPECT_FALSE(view.Bof);
  EXPECT_EQ(view.RecordSize, source.RecordSize);
  // On a view the text is dropped: neither the view nor its source gets a filter object.
  view.SetFilterText("ID > 1");
  EXPECT_EQ(view.Filter(), nullptr);
  EXPECT_EQ(source.Filter(), nullptr);
  // A later change of the count is passed on to the view by SyncListeners.
  source.RecordCount = 9;
  source.SyncListeners();
  EXPECT_EQ(view.RecordCount, 9);
  EXPECT_NE(source.LockListeners(), nullptr);
  source.LockListeners()->Leave();
  source.LockListeners()->Leave();  // recursive: both entries are left
  view.ShareData(nullptr);
  EXPECT_FALSE(view.HasSourceData());
  EXPECT_EQ(source.ListenerCount(), 0);
  // With no view attached there is no lock to take and the result is null, so a caller must test
  // it before calling Leave.
  EXPECT_EQ(source.LockListeners(), nullptr);
  EXPECT_THROW(source.ShareData(&source), Exception);
}

TEST(DataLifecycle, ClosingViewsWaitsForAHolderOfTheListenersLock) {
  LifeData source;
  source.Open();
  LifeData view;
  view.ShareData(&source);
  view.Active = true;
  std::atomic<bool> locked{false}, done{false}, sawDone{false};
  struct Probe {
    std::atomic<bool>* done;
    std::atomic<bool>* saw;
    // Records whether the fetch had finished at the moment the view was told of the close.
    void Closed() { saw->store(done->load()); }
  } probe{&done, &sawDone};
  view.OnSourceClosed = TMethod<void()>::Bind<&Probe::Closed>(&probe);
  std::thread fetcher([&] {
    TCriticalSection* lock = source.LockListeners();
    // Set only once the lock is held, so the main thread cannot reach Close before the fetcher
    // owns it.
    locked = true;
    // The pause gives Close time to run into the held lock. If it did not wait, the probe would
    // read done as false. For the same reason done is set before the lock is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = true;
    if (lock) lock->Leave();
  });
  while (!locked) std::this_thread::yield();
  source.Close();
  fetcher.join();
  EXPECT_TRUE(sawDone);  // the views were closed only after the fetch let go
  // The handler only records and does not detach the view, so the test does it.
  view.ShareData(nullptr);
}

TEST(DataLifecycle, SetCachedUpdatesOffCancelsFirst) {
  LifeData d;
  d.SetCachedUpdates(true);
  EXPECT_TRUE(d.CachedUpdates);
  // Cached updates alone make the data count as filtered, with no filter text set.
  EXPECT_TRUE(d.IsFiltered());
  EXPECT_EQ(d.cancelUpdates, 0);
  // Changed by hand so that the check below shows the mask being put back to unmodified, updated
  // and appended records.
  d.FilterItemTypes = AllItemTypes;
  d.SetCachedUpdates(false);
  EXPECT_EQ(d.cancelUpdates, 1);
  // The updates were cancelled while CachedUpdates was still on; the flag is cleared afterwards.
  EXPECT_TRUE(d.cachedAtCancel);
  EXPECT_FALSE(d.CachedUpdates);
  EXPECT_EQ(d.FilterItemTypes, ItemTypeBit(isUnmodified) | ItemTypeBit(isUpdated) | ItemTypeBit(isAppended));
  d.SetCachedUpdates(false);  // unchanged: nothing
  EXPECT_EQ(d.cancelUpdates, 1);
}

TEST(DataLifecycle, NavigationAndBookmarkDefaults) {
  LifeData d;
  d.SetToEnd();
  EXPECT_TRUE(d.Eof);
  EXPECT_FALSE(d.Bof);
  d.SetToBegin();
  EXPECT_TRUE(d.Bof);
  EXPECT_FALSE(d.Eof);
  TRecBookmark a, b;
  // With no current record the bookmark gets order -1, which BookmarkValid refuses just as it
  // refuses null.
  d.GetBookmark(&a);
  EXPECT_EQ(a.Order, -1);
  EXPECT_FALSE(d.BookmarkValid(&a));
  EXPECT_FALSE(d.BookmarkValid(nullptr));
  a.Order = 3;
  b.Order = 5;
  struct Case {
    const TRecBookmark* b1;
    const TRecBookmark* b2;
    int expected;
  };
  // A null bookmark sorts after a real one and two nulls are equal; otherwise the order numbers
  // decide, here 3 before 5.
  const Case cases[] = {{nullptr, nullptr, 0}, {nullptr, &a, 1}, {&a, nullptr, -1},
                        {&a, &b, -1},          {&b, &a, 1},      {&a, &a, 0}};
  for (const Case& c : cases) EXPECT_EQ(d.CompareBookmarks(c.b1, c.b2), c.expected);
}

TEST(DataLifecycle, EditingHooksAndAbstractRecords) {
  LifeData d;
  std::vector<std::string> seen;
  struct Rec {
    std::vector<std::string>* s;
    void Append() { s->push_back("append"); }
    void Del() { s->push_back("delete"); }
    void Upd() { s->push_back("update"); }
    // The action comes by reference, so what the handler sets is what the caller of ApplyRecord
    // gets back.
    void Apply(TUpdateRecKind k, TUpdateRecAction& a, bool last) {
      s->push_back("apply " + std::to_string(k) + (last ? " last" : ""));
      a = urApplied;
    }
  } r{&seen};
  d.OnAppend = TOnModifyRecord::Bind<&Rec::Append>(&r);
  d.OnDelete = TOnModifyRecord::Bind<&Rec::Del>(&r);
  d.OnUpdate = TOnModifyRecord::Bind<&Rec::Upd>(&r);
  d.OnApplyRecord = TOnApplyRecord::Bind<&Rec::Apply>(&r);
  d.InternalAppend();
  d.InternalDelete();
  d.InternalUpdate();
  // Starts as urFail, so that urApplied afterwards can only come from the handler.
  TUpdateRecAction action = urFail;
  d.ApplyRecord(ukDelete, action, true);
  EXPECT_EQ(action, urApplied);
  const std::vector<std::string> expected = {"append", "delete", "update", "apply 2 last"};
  EXPECT_EQ(seen, expected);

  // LifeData overrides none of the record methods called below, so each call ends in the abstract
  // error.
  uint8_t buf[16] = {};
  EXPECT_THROW(d.GetNextRecord(buf), EAbstractError);
  EXPECT_THROW(d.GetPriorRecord(buf), EAbstractError);
  EXPECT_THROW(d.AppendRecord(buf), EAbstractError);
  EXPECT_THROW(d.InsertRecord(buf), EAbstractError);
  EXPECT_THROW(d.DeleteRecord(), EAbstractError);
}

}  // namespace
}  // namespace tavrin
