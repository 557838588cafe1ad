// Storage lists over a storage that records every call: lazy loading, names
// without letter case, adding and moving items between storages, detaching,
// clearing, renaming, the typed lists, the rebuild from stored names, and
// one entry loaded once by many threads.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/kq_errors.h"
#include "storage_fakes.h"

namespace tavrin::storage_test {
namespace {

// The names are copied into a vector so that one comparison covers both content and order. Asking
// for them loads no item, so a test may call this without adding loads to the log.
std::vector<std::string> NamesOf(const TKqStorageList& List) {
  TStringList names;
  List.GetItemNames(names);
  std::vector<std::string> out;
  for (int i = 0; i < names.Count(); ++i) out.push_back(names.Strings(i));
  return out;
}

// A key list over a storage holding "alpha" and "Beta" (listed in that
// storage's order: "Beta", "alpha"); the log starts empty.
class StorageListTest : public ::testing::Test {
 protected:
  // Stored must be filled before Refresh, which makes the entries from the names found at that
  // moment. The log is cleared because Refresh itself adds "names" to it.
  StorageListTest() {
    storage_.Stored = {{"alpha", "A"}, {"Beta", "B"}};
    keys_.Refresh();
    storage_.Log.clear();
  }

  // The storage is declared before the list that holds its address, so it is built first and
  // destroyed last.
  TRecordingStorage storage_;
  TKeyList keys_{&storage_};
};

TEST_F(StorageListTest, EntriesComeFromStoredNamesAndLoadOnFirstUse) {
  keys_.Refresh();
  // Refresh asks for the names and reads no data; the items are loaded when they are first used.
  EXPECT_EQ(storage_.Log, std::vector<std::string>{"names"});
  EXPECT_EQ(NamesOf(keys_), (std::vector<std::string>{"Beta", "alpha"}));

  TKqKey* alpha = keys_.FindKey("alpha");
  ASSERT_NE(alpha, nullptr);
  EXPECT_TRUE(alpha->Ready());
  EXPECT_EQ(alpha->Data(), "A");
  EXPECT_EQ(alpha->OwnerList(), &keys_);
  EXPECT_EQ(keys_.GetKey(keys_.IndexOfItem(alpha)), alpha);
  EXPECT_EQ(keys_.KeyByName("alpha"), alpha);
  // The lookups by name and by index above all reach the same object, so the data was read once,
  // and "Beta" was not read at all.
  EXPECT_EQ(storage_.Log, (std::vector<std::string>{"names", "load alpha"}));
}

TEST_F(StorageListTest, NamesAreComparedWithoutLetterCase) {
  struct Case {
    const char* Asked;
    const char* Found;  // nullptr: absent
  };
  // Letter case is ignored, but the whole name has to match: a shorter name or one with a trailing
  // blank finds nothing. The item keeps the spelling it was stored under.
  const Case cases[] = {{"alpha", "alpha"}, {"ALPHA", "alpha"}, {"aLpHa", "alpha"}, {"beta", "Beta"},
                        {"BETA", "Beta"},   {"gamma", nullptr}, {"alph", nullptr},   {"alpha ", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Asked);
    TKqKey* key = keys_.FindKey(c.Asked);
    if (!c.Found) {
      EXPECT_EQ(key, nullptr);
      // CheckKeyName raises for a name already taken, so a free one must pass without an error.
      EXPECT_NO_THROW(keys_.CheckKeyName(c.Asked));
      continue;
    }
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->ItemName(), c.Found);
    KqFailure failure = KqFailureOf([&] { keys_.CheckKeyName(c.Asked); });
    EXPECT_EQ(failure.Code, seDuplicateObjName);
    EXPECT_EQ(failure.Message, "Object name is duplicated");
    // With false as second argument the name is not checked for duplicates, so the same taken name
    // passes.
    EXPECT_NO_THROW(keys_.CheckItemName(c.Asked, false));
  }
}

TEST(StorageListNames, AnEmptyNameIsMissingOnlyInAListWithAStorage) {
  TRecordingStorage storage;
  TKeyList stored(&storage);
  TKeyList objectsOnly(nullptr);
  // An empty name is refused whether or not uniqueness is asked for, because a storage needs a
  // name to write under. A list without a storage accepts it in both cases.
  for (bool unique : {false, true}) {
    KqFailure failure = KqFailureOf([&] { stored.CheckItemName("", unique); });
    EXPECT_EQ(failure.Code, seObjNameMissing);
    EXPECT_EQ(failure.Message, "Object name missing");
    EXPECT_NO_THROW(objectsOnly.CheckItemName("", unique));
  }
}

TEST_F(StorageListTest, AFailedLoadLeavesTheItemToBeReadAgain) {
  // The data goes after the entry was made, so the name is still found and the load fails.
  storage_.Stored.erase("alpha");
  KqFailure failure = KqFailureOf([&] { keys_.FindKey("alpha"); });
  EXPECT_EQ(failure.Code, seObjectNotFound);
  EXPECT_EQ(failure.Message, "Key \"alpha\" not found");
  EXPECT_EQ(keys_.GetCount(), 2);

  // The entry keeps the item; its next use (as every data access does)
  // reads it again.
  TKqKey* alpha = keys_.FindKey("alpha");
  ASSERT_NE(alpha, nullptr);
  // This second lookup returned the item without another load, which would have raised again
  // because the data is still gone.
  EXPECT_FALSE(alpha->Ready());
  storage_.Stored["alpha"] = "A2";
  alpha->CheckReady();
  EXPECT_TRUE(alpha->Ready());
  EXPECT_EQ(alpha->Data(), "A2");
  // The two loads are the failed one in the first FindKey and the one in CheckReady.
  EXPECT_EQ(storage_.Count("load alpha"), 2);
}

TEST_F(StorageListTest, AddTakesADetachedItemAndSavesItOnce) {
  auto item = std::make_unique<TKqKey>();
  item->SetItemName("gamma");
  item->SetData("G");
  EXPECT_TRUE(storage_.Log.empty());  // a detached item is saved nowhere

  // On success the list owns the object and the caller's pointer is empty. The raw pointer
  // returned stays valid while the list holds the item.
  TKqStorageItem* added = keys_.Add(std::move(item), true);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(added->OwnerList(), &keys_);
  EXPECT_EQ(storage_.Log, std::vector<std::string>{"save gamma=G"});
  EXPECT_EQ(keys_.FindKey("GAMMA"), added);
  // The lookup gives back the object that was added, so nothing had to be read from the storage.
  EXPECT_EQ(storage_.Count("load"), 0);
}

TEST_F(StorageListTest, ARefusedAddLeavesTheItemWithTheCaller) {
  struct Case {
    const char* Label;
    std::function<std::unique_ptr<TKqStorageItem>()> Make;
    int Code;
    const char* Message;
  };
  auto key = [](const std::string& name, const char* data) {
    auto item = std::make_unique<TKqKey>();
    item->SetItemName(name);
    // Without data the key stays not ready. Being in no list, it has no storage to be read from,
    // so Add cannot get the data it should save.
    if (data) item->SetData(data);
    return item;
  };
  const Case cases[] = {
      {"another class",
       [] {
         auto user = std::make_unique<TKqUser>();
         user->SetItemName("u");
         user->SetData("U");
         return user;
       },
       seInvalidObjectClass, "Invalid object class: TKqKey expected instead of TKqUser"},
      {"name taken in another case", [&] { return key("ALPHA", "X"); }, seDuplicateObjName,
       "Object name is duplicated"},
      {"no name", [&] { return key("", "X"); }, seObjNameMissing, "Object name missing"},
      {"not ready and nowhere to load from", [&] { return key("new", nullptr); }, seStorageNoSet,
       "Storage is no set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    std::unique_ptr<TKqStorageItem> item = c.Make();
    // std::move only casts; the pointer is emptied when Add takes the object. All checks therefore
    // have to come before that, so that the caller still owns a refused item and the list and
    // storage are unchanged.
    KqFailure failure = KqFailureOf([&] { keys_.Add(std::move(item), true); });
    EXPECT_EQ(failure.Code, c.Code);
    EXPECT_EQ(failure.Message, c.Message);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->OwnerList(), nullptr);
    EXPECT_EQ(keys_.GetCount(), 2);
    EXPECT_EQ(storage_.Count("save"), 0);
  }
}

TEST_F(StorageListTest, AnItemOfAnotherStorageMovesAndLeavesAnEqualCopy) {
  // Both ways must behave alike. SetStorageList returns null here because the new list, not the
  // caller, becomes the owner.
  const std::pair<const char*, std::function<void(TKqKey*, TKeyList&)>> ways[] = {
      {"Add", [](TKqKey* item, TKeyList& list) { list.Add(item, true); }},
      {"SetStorageList", [](TKqKey* item, TKeyList& list) { EXPECT_EQ(item->SetStorageList(&list), nullptr); }},
  };
  for (const auto& [label, move] : ways) {
    SCOPED_TRACE(label);
    TRecordingStorage other;
    TKeyList otherKeys(&other);
    // In the second round this is the copy that the first move left behind. FindKey also makes
    // sure the item is loaded before the log is cleared.
    TKqKey* item = keys_.FindKey("alpha");
    storage_.Log.clear();

    move(item, otherKeys);

    EXPECT_EQ(item->OwnerList(), &otherKeys);
    EXPECT_EQ(otherKeys.FindKey("alpha"), item);
    EXPECT_EQ(other.Log, std::vector<std::string>{"save alpha=A"});
    EXPECT_EQ(other.Stored.at("alpha"), "A");

    TKqKey* copy = keys_.FindKey("alpha");
    ASSERT_NE(copy, nullptr);
    // The former list keeps its entry under the same name, but with another object that holds the
    // same data.
    EXPECT_NE(copy, item);
    EXPECT_EQ(copy->OwnerList(), &keys_);
    EXPECT_TRUE(copy->Ready());
    EXPECT_TRUE(copy->Equals(item));
    EXPECT_TRUE(storage_.Log.empty());  // nothing read, written or deleted in the former storage
    EXPECT_EQ(storage_.Stored.at("alpha"), "A");
  }
}

TEST_F(StorageListTest, APointerToADetachedItemIsNotTakenOver) {
  // This key lives on the stack and belongs to the test. A list that took it over would later free
  // memory it does not own, so both calls must refuse a raw pointer to an item that is in no list.
  TKqKey detached;
  detached.SetItemName("gamma");
  detached.SetData("G");
  // Wrapping both lambdas in std::function gives the braced list a single element type.
  for (auto add : {std::function<void()>([&] { keys_.Add(&detached, true); }),
                   std::function<void()>([&] { (void)detached.SetStorageList(&keys_); })}) {
    EXPECT_EQ(KqFailureOf(add).Code, seInvalidInputArgs);
    EXPECT_EQ(detached.OwnerList(), nullptr);
    EXPECT_EQ(keys_.GetCount(), 2);
    EXPECT_TRUE(storage_.Log.empty());
  }
}

TEST_F(StorageListTest, DetachingKeepsTheNameAndTheNextUseLoadsANewObject) {
  TKqKey* item = keys_.FindKey("alpha");
  // The index is taken while the item is still in the list; after detaching, IndexOfItem gives -1
  // for it.
  const int index = keys_.IndexOfItem(item);

  // With a null list the item leaves its owner and the caller gets it. The returned pointer has to
  // be kept, or the object would be freed at once.
  std::unique_ptr<TKqStorageItem> detached = item->SetStorageList(nullptr);
  EXPECT_EQ(detached.get(), item);
  EXPECT_EQ(item->OwnerList(), nullptr);
  EXPECT_EQ(keys_.IndexOfItem(item), -1);
  EXPECT_EQ(NamesOf(keys_), (std::vector<std::string>{"Beta", "alpha"}));
  EXPECT_EQ(storage_.Count("delete"), 0);

  // The entry is still at this index but has no object, so the list makes a new one and reads it.
  // That is the second load of "alpha"; the first came from FindKey.
  TKqKey* again = keys_.GetKey(index);
  EXPECT_NE(again, item);
  EXPECT_TRUE(again->Ready());
  EXPECT_EQ(again->Data(), "A");
  EXPECT_EQ(storage_.Count("load alpha"), 2);
}

TEST_F(StorageListTest, ClearReadsAndDeletesEveryItem) {
  // This makes "alpha" ready, so that Clear meets one loaded and one unread item.
  keys_.FindKey("alpha");
  storage_.Log.clear();
  keys_.Clear();
  // Last entry first; "Beta" was not read yet.
  EXPECT_EQ(storage_.Log, (std::vector<std::string>{"delete alpha", "load Beta", "delete Beta"}));
  EXPECT_EQ(keys_.GetCount(), 0);
  EXPECT_TRUE(storage_.Stored.empty());
}

TEST_F(StorageListTest, ReleaseItemsTouchesNoStoredData) {
  keys_.FindKey("alpha");
  storage_.Log.clear();
  // Unlike Clear, this empties the list alone: nothing is read or deleted, and both stored entries
  // remain.
  keys_.ReleaseItems();
  EXPECT_TRUE(storage_.Log.empty());
  EXPECT_EQ(keys_.GetCount(), 0);
  EXPECT_EQ(storage_.Stored.size(), 2u);
}

TEST_F(StorageListTest, ARenameMovesTheStoredDataThatMustExistWhenReady) {
  for (bool ready : {true, false}) {
    SCOPED_TRACE(ready ? "ready" : "not ready");
    TKqKey* item = keys_.FindKey("alpha");
    // Dropping the data leaves the item in the list under its name, but it no longer proves that
    // anything is stored for it.
    if (!ready) item->SetReady(false);
    storage_.Log.clear();

    item->SetItemName("delta");

    // A ready item has data that must be in the storage, so the rename insists on finding it. For
    // an item that is not ready the storage is not told so.
    EXPECT_EQ(storage_.Log, std::vector<std::string>{ready ? "rename alpha>delta must" : "rename alpha>delta"});
    EXPECT_EQ(item->ItemName(), "delta");
    // The list finds the same object under the new name, again without regard to letter case.
    EXPECT_EQ(keys_.FindKey("DELTA"), item);
    EXPECT_EQ(storage_.Stored.count("alpha"), 0u);
    EXPECT_EQ(storage_.Stored.count("delta"), 1u);
    item->SetItemName("alpha");  // back for the next round
  }
}

TEST_F(StorageListTest, ARefusedRenameChangesNothing) {
  TKqKey* alpha = keys_.FindKey("alpha");
  TKqKey detached;
  struct Case {
    const char* Label;
    std::function<void()> Rename;
    int Code;
  };
  const Case cases[] = {
      {"no item", [&] { keys_.ChangeItemName(nullptr, "x"); }, seInvalidInputArgs},
      {"item of no list", [&] { keys_.ChangeItemName(&detached, "x"); }, seInvalidInputArgs},
      {"name taken", [&] { alpha->SetItemName("BETA"); }, seDuplicateObjName},
      {"empty name", [&] { alpha->SetItemName(""); }, seObjNameMissing},
      {"stored data gone", [&] {
         // The item is ready, so its rename demands stored data. With the data erased the storage
         // raises, and neither the item nor the list may have taken the new name by then.
         storage_.Stored.erase("alpha");
         alpha->SetItemName("delta");
       },
       seObjectNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    EXPECT_EQ(KqFailureOf(c.Rename).Code, c.Code);
    // All cases share this item and this list, so each refusal has to leave both names as they
    // were.
    EXPECT_EQ(alpha->ItemName(), "alpha");
    EXPECT_EQ(NamesOf(keys_), (std::vector<std::string>{"Beta", "alpha"}));
  }
}

TEST_F(StorageListTest, AnUnnamedItemIsWrittenUnderItsFirstName) {
  // Made with its list, the item belongs to the list from the start.
  auto* item = new TKqKey(&keys_);
  EXPECT_EQ(keys_.IndexOfItem(item), 2);
  item->SetData("Z");
  EXPECT_TRUE(storage_.Log.empty());  // no name, nothing to write under

  // Nothing is stored under an empty name, so the first name leads to a save and not to a rename.
  item->SetItemName("zeta");
  EXPECT_EQ(storage_.Log, std::vector<std::string>{"save zeta=Z"});
  EXPECT_EQ(NamesOf(keys_).back(), "zeta");

  auto* refused = new TKqKey(&keys_);
  refused->SetData("E");
  storage_.SetReadOnly(true);
  KqFailure failure = KqFailureOf([&] { refused->SetItemName("eta"); });
  EXPECT_EQ(failure.Code, seChangingReadOnlyStorage);
  EXPECT_EQ(failure.Message, "Cannot change read-only storage");
  // The save fails after the name was asked for, so the item and its entry in the list must both
  // still have the empty name.
  EXPECT_EQ(refused->ItemName(), "");
  EXPECT_EQ(NamesOf(keys_).back(), "");
  EXPECT_EQ(storage_.Stored.count("eta"), 0u);
}

TEST_F(StorageListTest, SetItemCopiesIntoTheListedItem) {
  const int index = keys_.IndexOfItem(keys_.FindKey("alpha"));
  TKqUser user;
  user.SetData("U");
  KqFailure failure = KqFailureOf([&] { keys_.SetItem(index, &user); });
  EXPECT_EQ(failure.Code, seInvalidObjectClass);
  EXPECT_EQ(failure.Message, "Invalid object class: TKqKey expected instead of TKqUser");

  TKqKey source;
  source.SetData("X");
  storage_.Log.clear();
  // The data is copied into the object already in the list. That object keeps its own name, as the
  // save under "alpha" shows, although the source has no name.
  keys_.SetKey(index, &source);
  EXPECT_EQ(keys_.GetKey(index)->Data(), "X");
  EXPECT_EQ(storage_.Log, std::vector<std::string>{"save alpha=X"});

  // An item given itself keeps its data.
  keys_.SetItem(index, keys_.GetItem(index));
  EXPECT_EQ(keys_.GetKey(index)->Data(), "X");
  EXPECT_TRUE(keys_.GetKey(index)->Ready());
}

TEST_F(StorageListTest, RemoveDeletesTheDataAndHandsTheObjectBack) {
  TKqKey* alpha = keys_.FindKey("alpha");
  storage_.Log.clear();
  // The stored data is deleted and the entry goes with it, while the object itself passes to the
  // caller.
  std::unique_ptr<TKqStorageItem> removed = keys_.Remove(alpha);
  EXPECT_EQ(removed.get(), alpha);
  EXPECT_EQ(alpha->OwnerList(), nullptr);
  EXPECT_EQ(storage_.Log, std::vector<std::string>{"delete alpha"});
  EXPECT_EQ(NamesOf(keys_), std::vector<std::string>{"Beta"});

  TKqKey* beta = keys_.FindKey("Beta");
  storage_.SetReadOnly(true);
  // The storage refuses the delete, so the item has to stay in the list, at its place and with its
  // data still stored.
  EXPECT_EQ(KqFailureOf([&] { keys_.Remove(beta); }).Code, seChangingReadOnlyStorage);
  EXPECT_EQ(beta->OwnerList(), &keys_);
  EXPECT_EQ(keys_.IndexOfItem(beta), 0);
  EXPECT_EQ(storage_.Stored.count("Beta"), 1u);
  storage_.SetReadOnly(false);

  // An item of another list is left where it is.
  TKeyList others(nullptr);
  auto* other = new TKqKey(&others);
  // An item of another list and a null pointer both give a null result instead of an error.
  EXPECT_EQ(keys_.Remove(other), nullptr);
  EXPECT_EQ(other->OwnerList(), &others);
  EXPECT_EQ(others.IndexOfItem(other), 0);
  EXPECT_EQ(keys_.Remove(nullptr), nullptr);
}

TEST_F(StorageListTest, ContainsEqualReadsItemsUpToTheFirstEqualOne) {
  struct Case {
    const char* Data;
    bool Found;
    std::vector<std::string> Loads;
  };
  // The entries are visited in list order, "Beta" before "alpha". A match on "B" stops before
  // "alpha" is read; "A" and "C" make the search read both.
  const Case cases[] = {
      {"B", true, {"load Beta"}},
      {"A", true, {"load Beta", "load alpha"}},
      {"C", false, {"load Beta", "load alpha"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Data);
    // Refresh replaces the loaded objects with unread entries, so each round counts its loads from
    // the start.
    keys_.Refresh();
    storage_.Log.clear();
    // The probe has no name and still matches, so equality rests on the class and the data.
    TKqKey probe;
    probe.SetData(c.Data);
    EXPECT_EQ(keys_.ContainsEqual(&probe), c.Found);
    EXPECT_EQ(storage_.Log, c.Loads);
  }
  TKqUser user;
  user.SetData("B");
  // The data equals that of "Beta", but a user is not equal to a key.
  EXPECT_FALSE(keys_.ContainsEqual(&user));
}

TEST(TypedStorageLists, EachNamesItsItemClassPrefixAndMissingItems) {
  struct Case {
    // Make and ByName of one case belong together: ByName casts the list to the very class that
    // Make built.
    std::function<std::unique_ptr<TKqStorageList>(TKqStorage*)> Make;
    std::function<void(TKqStorageList&)> ByName;  // the typed lookup of "x"
    const char* ItemClass;
    const char* Prefix;
    const char* Missing;
  };
  const Case cases[] = {
      {[](TKqStorage* s) { return std::make_unique<TKeyList>(s); },
       [](TKqStorageList& l) { static_cast<TKeyList&>(l).KeyByName("x"); }, "TKqKey", "key", "Key \"x\" not found"},
      {[](TKqStorage* s) { return std::make_unique<TUserList>(s); },
       [](TKqStorageList& l) { static_cast<TUserList&>(l).UserByName("x"); }, "TKqUser", "usr",
       "User \"x\" not found"},
      {[](TKqStorage* s) { return std::make_unique<TCertificateList>(s); },
       [](TKqStorageList& l) { static_cast<TCertificateList&>(l).CertificateByName("x"); }, "TKqCertificate", "crt",
       "Certificate \"x\" not found"},
      {[](TKqStorage* s) { return std::make_unique<TCRLList>(s); },
       [](TKqStorageList& l) { static_cast<TCRLList&>(l).CRLByName("x"); }, "TKqCRL", "crl", "CRL \"x\" not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Prefix);
    TRecordingStorage storage;
    // The stored name differs from the "x" that is looked up, so the lookup fails while the list
    // still has an entry to make an item from.
    storage.Stored = {{"y", "Y"}};
    std::unique_ptr<TKqStorageList> list = c.Make(&storage);
    list->Refresh();
    EXPECT_STREQ(list->GetItemClassType().ClassName(), c.ItemClass);
    EXPECT_EQ(list->GetItemNamePrefix(), c.Prefix);
    KqFailure failure = KqFailureOf([&] { c.ByName(*list); });
    EXPECT_EQ(failure.Code, seObjectNotFound);
    EXPECT_EQ(failure.Message, c.Missing);
    // Items made from stored names are of the list's class.
    EXPECT_STREQ(list->GetItem(0)->ClassName(), c.ItemClass);
  }
}

TEST(StorageListRefresh, AMemoryStorageKeepsItsObjects) {
  TRecordingStorage storage;
  storage.Memory = true;
  storage.Stored = {{"stored", "S"}};
  TKeyList keys(&storage);
  auto item = std::make_unique<TKqKey>();
  item->SetItemName("held");
  item->SetData("H");
  // The raw pointer is kept to show later that Refresh left the same object in place.
  TKqStorageItem* held = keys.Add(std::move(item), true);
  keys.Refresh();
  // For a memory storage Refresh does not ask for the names, so "stored" gets no entry and the
  // object that was added remains.
  EXPECT_EQ(storage.Count("names"), 0);
  EXPECT_EQ(keys.FindKey("held"), held);
  EXPECT_EQ(keys.FindKey("stored"), nullptr);
}

TEST(StorageListRefresh, ObjectsTheStorageAttachesBecomeTheEntries) {
  TRecordingStorage storage;
  storage.Stored = {{"a", "A"}, {"b", "B"}};
  auto attached = std::make_unique<TKqKey>();
  attached->SetData("attached");
  // The pointer is taken before the object moves into the storage, to compare identity after
  // Refresh.
  TKqKey* object = attached.get();
  storage.Attach["a"] = std::move(attached);
  TKeyList keys(&storage);
  keys.Refresh();
  // The attached object was given no name here; it is found under the name it was attached to.
  EXPECT_EQ(keys.FindKey("a"), object);
  EXPECT_EQ(object->OwnerList(), &keys);
  EXPECT_EQ(keys.FindKey("b")->Data(), "B");
  // Only "b" is loaded: the object for "a" came with its data and was ready at once.
  EXPECT_EQ(storage.Log, (std::vector<std::string>{"names", "load b"}));

  // An object of another class is refused, and every attached object is
  // freed with the failed rebuild (the sanitizers see a leak otherwise).
  storage.Attach["a"] = std::make_unique<TKqUser>();
  storage.Attach["b"] = std::make_unique<TKqKey>();
  EXPECT_EQ(KqFailureOf([&] { keys.Refresh(); }).Code, seInvalidObjectClass);
  // A failed rebuild leaves an empty list, not some of the new entries or the old ones.
  EXPECT_EQ(keys.GetCount(), 0);
}

TEST(StorageListThreads, EightThreadsLoadOneEntryOnce) {
  TRecordingStorage storage;
  storage.Stored = {{"shared", "S"}};
  TKeyList keys(&storage);
  keys.Refresh();

  constexpr int kThreads = 8;
  // The latch holds the threads until all eight have arrived, so that they reach the unread entry
  // at about the same time.
  std::latch start(kThreads);
  std::vector<TKqKey*> seen(kThreads, nullptr);
  // Each thread writes its own element. With vector<bool> neighbouring elements would share a
  // byte, and these writes would race.
  std::vector<int> ready(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      TKqKey* key = keys.GetKey(0);
      seen[t] = key;
      ready[t] = key->Ready() && key->Data() == "S";
    });
  }
  for (std::thread& thread : threads) thread.join();

  // One load and one object for all threads: the others wait for the first and then use its
  // result.
  EXPECT_EQ(storage.Count("load"), 1);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(ready[t], 1);
  }

  // The same for an object that exists but is not Ready: its own lock
  // lets one thread read it.
  TKqKey* key = seen[0];
  key->SetReady(false);
  // A latch cannot be reset, so the second round needs a new one.
  std::latch again(kThreads);
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      again.arrive_and_wait();
      key->CheckReady();
      // The value 2 differs from the 1 left by the first round, so an element that was not written
      // again would be noticed.
      ready[t] = key->Data() == "S" ? 2 : 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(storage.Count("load"), 2);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ready[t], 2);
}

// Moving items into another list and detaching them, while another thread
// reads both lists: every path takes a list's lock before an item's (the
// thread sanitizer reports any two locks ever taken in both orders).
TEST(StorageListThreads, MovingDetachingAndReadingKeepOneLockOrder) {
  constexpr int kItems = 40;
  auto name = [](int i) { return "k" + std::to_string(i); };
  TRecordingStorage first, second;
  for (int i = 0; i < kItems; ++i) first.Stored[name(i)] = "D" + std::to_string(i);
  TKeyList from(&first);
  TKeyList to(&second);
  from.Refresh();

  std::latch start(2);
  std::vector<std::unique_ptr<TKqStorageItem>> detached;
  std::thread mover([&] {
    start.arrive_and_wait();
    // Each Add moves an object out of the first list, which keeps an equal copy, and saves the
    // data in the second storage. Both lists are involved in one call while the reader may be in
    // either of them.
    for (int i = 0; i < kItems; ++i) to.Add(from.FindKey(name(i)), true);
    // Detaching leaves the names in the second list, so the reader may load new objects for them
    // in the meantime. The vector is used by this thread alone until the join.
    for (int i = 0; i < kItems; ++i) detached.push_back(to.FindKey(name(i))->SetStorageList(nullptr));
  });
  std::thread reader([&] {
    start.arrive_and_wait();
    TKqKey probe;
    // No stored data equals "none", so each search runs through the whole list and touches every
    // item in it.
    probe.SetData("none");
    for (int round = 0; round < 20; ++round) {
      EXPECT_FALSE(from.ContainsEqual(&probe));
      EXPECT_FALSE(to.ContainsEqual(&probe));
    }
  });
  mover.join();
  reader.join();

  ASSERT_EQ(detached.size(), static_cast<size_t>(kItems));
  EXPECT_EQ(from.GetCount(), kItems);
  EXPECT_EQ(to.GetCount(), kItems);
  // Moving wrote all the data to the second storage and took nothing from the first, and detaching
  // deleted nothing.
  EXPECT_EQ(second.Stored, first.Stored);
  for (int i = 0; i < kItems; ++i) {
    SCOPED_TRACE(name(i));
    ASSERT_NE(detached[i], nullptr);
    EXPECT_EQ(detached[i]->OwnerList(), nullptr);
    // The first list holds the copies left by the moves; the second makes its objects anew from
    // its storage where the reader has not done so. Both must equal the detached originals.
    EXPECT_TRUE(from.FindKey(name(i))->Equals(detached[i].get()));
    EXPECT_TRUE(to.FindKey(name(i))->Equals(detached[i].get()));
  }
}

}  // namespace
}  // namespace tavrin::storage_test
