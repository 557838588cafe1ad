// The storage component and the memory storage: certificate bundles made by
// openssl at test time (and the system's CA bundle, checked against
// python3-cryptography) imported into a storage, the read-only rules against
// a storage that keeps certificates by name, the memory storage's loads,
// deletion and lists, and eight threads sharing one memory storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pki/asn1/asn1_test_util.h"
#include "base/kq_errors.h"
#include "base/rtl_streams.h"
#include "pki/keys/kq_key.h"
#include "pki/storage/kq_memory_storage.h"
#include "pki/storage/kq_storage.h"
#include "pki/storage/storage_fakes.h"
#include "pki/x509/kq_certificate.h"
#include "source_dir.h"

namespace tavrin {
namespace {

using asn1test::PkiTest;
using asn1test::ReadFileBytes;
using asn1test::RunCommand;
using asn1test::ScratchDir;
using asn1test::SplitLines;
using storage_test::KqFailureOf;

// The bytes are copied by iterator pair, so a zero byte in the file does not end the string and
// the size of the text is the size of the file.
std::string ReadText(const std::string& Path) {
  const TBytes bytes = ReadFileBytes(Path);
  return std::string(bytes.begin(), bytes.end());
}

// Two lower-case digits for each byte, the high four bits first: 0xA7 gives "a7". The case
// matters, because the system bundle test compares this text with the lines printed by the Python
// script.
std::string Hex(const TBytes& Bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : Bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Names come back in list order. The import tests compare them as a vector, so an item in the
// wrong place fails just as a wrong name does.
std::vector<std::string> Names(TKqStorageList& List) {
  TStringList names;
  List.GetItemNames(names);
  std::vector<std::string> out;
  for (int i = 0; i < names.Count(); ++i) out.push_back(names.Strings(i));
  return out;
}

// The certificate belongs to no list yet, and the caller owns it until it is moved into Add. Der
// must hold a whole certificate, since it is handed over as the raw data.
std::unique_ptr<TKqCertificate> CertificateOf(const TBytes& Der, const std::string& Name) {
  auto certificate = std::make_unique<TKqCertificate>();
  certificate->SetItemName(Name);
  certificate->SetRawData(nullptr, {}, Der);
  return certificate;
}

// Three self-signed certificates from `openssl req -x509`, as PEM files
// (each ending in LF) and as DER.
struct Certificates {
  // Holds the key, PEM and DER files openssl writes, and lives as long as the texts and bytes read
  // from them. Pem[i] and Der[i] are the same certificate, which lets a test import the one and
  // compare with the other.
  ScratchDir Dir;
  std::vector<std::string> Pem;  // the files' texts
  std::vector<TBytes> Der;

  Certificates() {
    // Three kinds of key, so the three certificates differ in length and content and a swapped
    // pair cannot compare equal.
    const char* keys[] = {"-newkey ec -pkeyopt ec_paramgen_curve:P-256", "-newkey ed25519",
                          "-newkey rsa:1024"};
    for (int i = 0; i < 3; ++i) {
      const std::string n = Dir.File("c" + std::to_string(i));
      // -nodes leaves the private key unencrypted; without it openssl would ask for a pass phrase
      // and the test run would wait.
      RunCommand("openssl req -x509 " + std::string(keys[i]) + " -nodes -keyout " + n + ".key -subj '/CN=Bundle " +
                 std::to_string(i) + "' -days 3 -out " + n + ".pem 2>/dev/null");
      // The DER comes from openssl and not from the code under test, so it serves as the reference
      // for what an import must yield. It is converted from the PEM file just written, which is
      // why this command comes second.
      RunCommand("openssl x509 -in " + n + ".pem -outform DER -out " + n + ".der");
      Pem.push_back(ReadText(n + ".pem"));
      Der.push_back(ReadFileBytes(n + ".der"));
    }
  }
};

class StorageTest : public PkiTest {
 protected:
  // Runs once before the first test of the suite, so the openssl commands and their key generation
  // are paid for once. The tests share the result and get it as const.
  static void SetUpTestSuite() { certificates_ = std::make_unique<Certificates>(); }
  // Frees the certificates while the test program is still running normally, instead of leaving
  // them to the destruction of statics at exit.
  static void TearDownTestSuite() { certificates_.reset(); }

  static const Certificates& Made() { return *certificates_; }
  // Writes Text as Name in a fresh directory and returns its path.
  std::string BundleFile(const std::string& Name, const std::string& Text) { return dir_.Write(Name, Text); }

  static inline std::unique_ptr<Certificates> certificates_;
  // The test framework builds a new fixture object for each test, so files written here by one
  // test are not seen by another. Within a test, the cases write the same file name again.
  ScratchDir dir_;
};

// ---------------------------------------------------------------------------
// Certificate bundles

std::string WithCRLF(const std::string& Text) {
  std::string out;
  for (char c : Text) {
    // Puts a CR before each LF, so "a\nb" becomes "a\r\nb". Text that already has CRLF would get a
    // second CR, so only LF text such as openssl's output belongs here.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST_F(StorageTest, BundlesImportEveryCertificateInFileOrderWhateverWhiteSpaceFollows) {
  const std::vector<std::string>& pem = Made().Pem;
  struct Case {
    const char* Label;
    std::string Text;
  };
  // The cases vary only what stands between and after the blocks: nothing extra, then CRLF with
  // empty lines and a line of space and tab, then a last END line without its LF, cut off by the
  // substr. Each must give the same three items.
  const Case cases[] = {
      {"cat a b c (trailing LF)", pem[0] + pem[1] + pem[2]},
      {"CRLF and blank lines", WithCRLF(pem[0]) + "\r\n\r\n" + WithCRLF(pem[1]) + "\r\n \t\r\n" + WithCRLF(pem[2]) +
                                   "\r\n\r\n"},
      {"no line end after the last block", pem[0] + pem[1] + pem[2].substr(0, pem[2].size() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    TKqMemoryStorage storage;
    storage.ImportCertificatesFromFile(BundleFile("ca-bundle.pem", c.Text));
    TKqCertificateList* list = storage.GetCertificates();
    // The prefix comes from the file name without its directory and extension, followed by an
    // underscore, and the number counts from 0. That is why the cases all use the name
    // ca-bundle.pem.
    EXPECT_EQ(Names(*list), (std::vector<std::string>{"ca-bundle_0", "ca-bundle_1", "ca-bundle_2"}));
    // The expectation above does not stop the test, so the bound of 3 keeps Der from being indexed
    // past its end if an import yields more items than were made.
    for (int i = 0; i < list->GetCount() && i < 3; ++i)
      EXPECT_EQ(list->GetCertificate(i)->GetRawData(), Made().Der[static_cast<size_t>(i)]) << i;
  }
}

TEST_F(StorageTest, AGivenPrefixNamesTheItemsAndAStreamImportStartsAtItsPosition) {
  TKqMemoryStorage storage;
  const std::string junk = "ignored";
  TMemoryStream stream;
  const std::string text = junk + Made().Pem[1] + Made().Pem[0];
  stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  // Writing leaves the position at the end of the stream. Setting it to 7, the length of
  // "ignored", puts it on the first BEGIN line, and the import must start there and not rewind.
  stream.SetPosition(static_cast<int64_t>(junk.size()));
  storage.ImportCertificatesFromStream(stream, "p");
  TKqCertificateList* list = storage.GetCertificates();
  // A prefix given by the caller is used as it stands, so "p" gives p0 and p1 without the
  // underscore that a file import has. An assertion is used because the lookups below need both
  // names.
  ASSERT_EQ(Names(*list), (std::vector<std::string>{"p0", "p1"}));
  // The text holds certificate 1 before certificate 0, so the numbers in the names follow the
  // order in the stream.
  EXPECT_EQ(list->CertificateByName("p0")->GetRawData(), Made().Der[1]);
  EXPECT_EQ(list->CertificateByName("p1")->GetRawData(), Made().Der[0]);

  // A second import under the same names is refused as a duplicate, and
  // what was there stays.
  stream.SetPosition(static_cast<int64_t>(junk.size()));
  // The stream is put back to the same place, so the second run meets the same blocks and fails at
  // p0, a name that is already taken.
  EXPECT_EQ(KqFailureOf([&] { storage.ImportCertificatesFromStream(stream, "p"); }).Code, seDuplicateObjName);
  EXPECT_EQ(list->GetCount(), 2);
}

TEST_F(StorageTest, TheSystemCABundleImportsAsPythonCryptographyReadsIt) {
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  const std::string text = ReadText(bundle);
  int begins = 0;
  // Searching backwards from position 0 can only match at the start of the line, so this counts
  // lines that begin with the marker. The comparison gives 0 or 1, which is added to the count.
  for (const std::string& line : SplitLines(text)) begins += line.rfind("-----BEGIN CERTIFICATE-----", 0) == 0;
  // An empty or unreadable bundle would make the comparisons below pass over nothing, so the test
  // needs at least one block. It also needs a system that keeps its bundle at this path.
  ASSERT_GT(begins, 0) << bundle;
  const std::vector<std::string> oracle = SplitLines(
      RunCommand("/usr/bin/python3 " + testing::SourceDir() + "/tests/pki/storage/bundle_oracle.py " + bundle));
  // The script must print one line for each block, in file order, because the loop below pairs
  // line i with item i.
  ASSERT_EQ(static_cast<int>(oracle.size()), begins);

  TKqMemoryStorage storage;
  storage.ImportCertificatesFromFile(bundle);
  TKqCertificateList* list = storage.GetCertificates();
  ASSERT_EQ(list->GetCount(), begins);
  for (int i = 0; i < begins; ++i) {
    TKqCertificate* certificate = list->GetCertificate(i);
    EXPECT_EQ(certificate->ItemName(), "ca-certificates_" + std::to_string(i));
    EXPECT_EQ(Hex(certificate->GetRawData()), oracle[static_cast<size_t>(i)]) << i;
  }
}

TEST_F(StorageTest, ABrokenThirdBlockKeepsTheFirstTwoAndRaisesThatCertificatesError) {
  const std::string& third = Made().Pem[2];
  // Index of the first Base64 character, just after the LF that ends the BEGIN line.
  const size_t body = third.find('\n') + 1;
  // Valid Base64 of a truncated certificate; and characters that are no
  // Base64 at all.
  std::string truncated = Made().Pem[0];
  // Removes the first Base64 line, 64 characters and its LF. As 64 is a multiple of 4, what
  // remains still decodes, but the DER has lost its first 48 bytes and with them its outer header.
  truncated.replace(truncated.find('\n') + 1, 64 + 1, "");
  std::string badBase64 = third;
  // Eight characters replace eight, so the line keeps its length and only the alphabet is wrong.
  badBase64.replace(body, 8, "!!**??##");
  for (const std::string& broken : {truncated, badBase64}) {
    TKqCertificate alone;
    TMemoryStream stream;
    stream.WriteBuffer(broken.data(), static_cast<int64_t>(broken.size()));
    stream.SetPosition(0);
    // The same broken block is first imported into a lone certificate, and the error it raises
    // becomes the expected one. The test so ties the bundle import to the single import without
    // fixing a code or message here.
    const storage_test::KqFailure expected = KqFailureOf([&] { alone.ImportFromStream(stream); });
    // Without this, two imports that both succeeded would compare as equal failures.
    ASSERT_NE(expected.Code, 0);

    TKqMemoryStorage storage;
    const storage_test::KqFailure failure = KqFailureOf([&] {
      storage.ImportCertificatesFromFile(BundleFile("ca-bundle.pem", Made().Pem[0] + Made().Pem[1] + broken));
    });
    EXPECT_EQ(failure.Code, expected.Code);
    EXPECT_EQ(failure.Message, expected.Message);
    TKqCertificateList* list = storage.GetCertificates();
    // The import is not undone on failure: blocks read before the broken one stay in the list, and
    // no third item is left behind half filled.
    EXPECT_EQ(Names(*list), (std::vector<std::string>{"ca-bundle_0", "ca-bundle_1"}));
    EXPECT_EQ(list->GetCertificate(1)->GetRawData(), Made().Der[1]);
  }
}

TEST_F(StorageTest, AMissingFileRaisesTheStreamError) {
  TKqMemoryStorage storage;
  // The failure to open the file comes through as the stream's own exception type and not as an
  // error with a storage code, so it is checked by type.
  EXPECT_THROW(storage.ImportCertificatesFromFile(dir_.File("absent.pem")), EStreamError);
  EXPECT_EQ(storage.GetCertificates()->GetCount(), 0);
}

// ---------------------------------------------------------------------------
// Read-only rules

// Keeps the DER of certificates by name, as a file storage keeps files.
class TDerStorage : public TKqStorage {
 public:
  std::map<std::string, TBytes> Stored;

 protected:
  void InternalLoad(TKqStorageItem* Item) override {
    auto found = Stored.find(Item->ItemName());
    // The call has to leave by an exception, since the lines after it use the iterator as a valid
    // entry.
    if (found == Stored.end()) RaiseItemNotFound(*Item);
    // The loading flag is up while the stored bytes are put into the item and comes down
    // afterwards. These bytes come from the storage, unlike an edit by the user, which for a Ready
    // named item is written back.
    Item->SetLoading(true);
    static_cast<TKqCertificate*>(Item)->SetRawData(nullptr, {}, found->second);
    Item->SetLoading(false);
  }
  void InternalSave(TKqStorageItem* Item) override {
    // Adds a new entry or replaces the one of the same name, so adding an item and changing it
    // take the same path.
    Stored[Item->ItemName()] = static_cast<TKqCertificate*>(Item)->GetRawData();
  }
  void InternalDelete(TKqStorageItem* Item) override { Stored.erase(Item->ItemName()); }
  // An item that was not stored has nothing to rename, and the call returns quietly.
  void InternalRename(TKqStorageItem* Item, const std::string& NewName, bool) override {
    auto found = Stored.find(Item->ItemName());
    if (found == Stored.end()) return;
    // The bytes are copied before the erase, which invalidates the iterator. Erasing before
    // storing also means that renaming to the same name leaves the entry in place.
    TBytes der = found->second;
    Stored.erase(found);
    Stored[NewName] = der;
  }
  void InternalGetNames(const TKqStorageItemClass& ItemClass, TStringList& Names) override {
    // Other item classes get no names, so their lists start empty. The map hands out names in
    // sorted order, and the read-only test relies on that when it expects a before b.
    if (ItemClass == TKqCertificate::Class())
      for (const auto& [name, der] : Stored) Names.Add(name);
  }
  void InternalDeleteStorage() override { Stored.clear(); }
};

TEST_F(StorageTest, SettingReadOnlyToItsValueKeepsTheListsAndChangingItFreesThem) {
  TKqMemoryStorage storage;
  TKqCertificateList* certificates = storage.GetCertificates();
  // Add takes ownership and returns the listed object. The pointer is kept to show below that the
  // list still holds that very object.
  TKqCertificate* a = static_cast<TKqCertificate*>(certificates->Add(CertificateOf(Made().Der[0], "a"), true));
  auto key = std::make_unique<TKqKey>();
  key->SetItemName("k");
  key->GenerateEC(x25519, nullptr);
  TKqKey* k = static_cast<TKqKey*>(storage.GetKeys()->Add(std::move(key), true));

  storage.SetReadOnly(false);
  EXPECT_EQ(storage.GetCertificates(), certificates);
  EXPECT_EQ(certificates->FindCertificate("a"), a);
  EXPECT_EQ(storage.GetKeys()->FindKey("k"), k);

  // A memory storage's items are its objects: freeing the lists loses them.
  storage.SetReadOnly(true);
  EXPECT_TRUE(storage.ReadOnly());
  EXPECT_EQ(storage.GetCertificates()->GetCount(), 0);
  EXPECT_EQ(storage.GetKeys()->GetCount(), 0);

  // A storage that keeps its data reads it again, into new objects.
  TDerStorage kept;
  kept.Stored["a"] = Made().Der[0];
  TKqCertificate* before = kept.GetCertificates()->CertificateByName("a");
  EXPECT_EQ(before->GetRawData(), Made().Der[0]);
  // The first call changes the value and frees the lists, and with them the object before points
  // to, which is why its data was checked earlier. The second call sets the value the storage
  // already has.
  kept.SetReadOnly(true);
  kept.SetReadOnly(true);
  TKqCertificate* after = kept.GetCertificates()->CertificateByName("a");
  EXPECT_EQ(after->GetRawData(), Made().Der[0]);
  kept.SetReadOnly(false);
  EXPECT_EQ(kept.GetCertificates()->GetCount(), 1);
}

TEST_F(StorageTest, AReadOnlyStorageRefusesEveryChangeWith215AndChangesNothing) {
  struct Case {
    const char* Label;
    std::function<void(TDerStorage&, TKqCertificateList&)> Change;
  };
  const TBytes& third = Made().Der[2];
  // Each case reaches the storage by another route: through a list, through an item or directly.
  // In the last one the unnamed certificate is a temporary that lives until SetCertificate has
  // returned or thrown.
  const Case cases[] = {
      {"save (add)", [&](TDerStorage&, TKqCertificateList& l) { l.Add(CertificateOf(third, "c"), true); }},
      {"delete (remove)", [](TDerStorage&, TKqCertificateList& l) { (void)l.Remove(l.CertificateByName("a")); }},
      {"rename", [](TDerStorage&, TKqCertificateList& l) { l.CertificateByName("a")->SetItemName("z"); }},
      {"delete storage", [](TDerStorage& s, TKqCertificateList&) { s.DeleteStorage(); }},
      // The change of a Ready, named item writes it back: the refusal
      // comes from the change itself.
      {"change of a Ready item",
       [&](TDerStorage&, TKqCertificateList& l) {
         TMemoryStream stream;
         stream.WriteBuffer(third.data(), static_cast<int64_t>(third.size()));
         stream.SetPosition(0);
         l.CertificateByName("a")->ImportFromStream(stream);
       }},
      {"assignment to an item", [&](TDerStorage&, TKqCertificateList& l) { l.SetCertificate(0, CertificateOf(third, "").get()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    TDerStorage storage;
    // The map is filled directly, before the storage becomes read-only, so the setup itself does
    // not pass through the check being tested.
    storage.Stored = {{"a", Made().Der[0]}, {"b", Made().Der[1]}};
    const std::map<std::string, TBytes> original = storage.Stored;
    storage.SetReadOnly(true);
    // The list is taken after the switch to read-only, because that switch frees lists made
    // earlier.
    TKqCertificateList* list = storage.GetCertificates();
    const storage_test::KqFailure failure = KqFailureOf([&] { c.Change(storage, *list); });
    EXPECT_EQ(failure.Code, seChangingReadOnlyStorage);
    EXPECT_EQ(failure.Message, "Cannot change read-only storage");
    // Comparing the whole map covers names and bytes at once: a rename that got through would show
    // as a z, and a write-back as other bytes under a.
    EXPECT_EQ(storage.Stored, original);
    EXPECT_EQ(Names(*list), (std::vector<std::string>{"a", "b"}));
  }

  // Reading stays allowed, and the lists' own check is the storage's.
  TDerStorage storage;
  storage.Stored = {{"a", Made().Der[0]}};
  storage.SetReadOnly(true);
  EXPECT_EQ(storage.GetCertificates()->CertificateByName("a")->GetRawData(), Made().Der[0]);
  EXPECT_EQ(KqFailureOf([&] { storage.GetCertificates()->CheckReadOnly(); }).Code, seChangingReadOnlyStorage);
}

// ---------------------------------------------------------------------------
// The memory storage

TEST_F(StorageTest, AMemoryStorageLoadsNothing) {
  TKqMemoryStorage storage;
  TKqKey detached;
  detached.SetItemName("x");
  // The key is in no list, so the load depends on its class and name alone. The class supplies the
  // word Key in the message and the name the quoted part.
  storage_test::KqFailure failure = KqFailureOf([&] { storage.LoadItem(&detached); });
  EXPECT_EQ(failure.Code, seObjectNotFound);
  EXPECT_EQ(failure.Message, "Key \"x\" not found");

  // A listed item made not Ready cannot be read back.
  auto key = std::make_unique<TKqKey>();
  key->SetItemName("x");
  key->GenerateEC(x25519, nullptr);
  TKqStorageItem* listed = storage.GetKeys()->Add(std::move(key), true);
  // The object still holds its key, but without the Ready mark CheckReady turns to the storage for
  // the data, and a memory storage has none to give.
  listed->SetReady(false);
  failure = KqFailureOf([&] { listed->CheckReady(); });
  EXPECT_EQ(failure.Code, seObjectNotFound);
  EXPECT_EQ(failure.Message, "Key \"x\" not found");
  EXPECT_EQ(KqFailureOf([&] { storage.GetCertificates()->CertificateByName("y"); }).Message,
            "Certificate \"y\" not found");
}

TEST_F(StorageTest, DeletingAMemoryStorageLeavesFourEmptyLists) {
  TKqMemoryStorage storage;
  auto key = std::make_unique<TKqKey>();
  key->SetItemName("k");
  key->GenerateEC(x25519, nullptr);
  TKqKeyList* keys = storage.GetKeys();
  keys->Add(std::move(key), true);
  TKqCertificateList* certificates = storage.GetCertificates();
  certificates->Add(CertificateOf(Made().Der[0], "c"), true);
  // Stand-in users and revocation lists, through lists of their own class.
  auto* users = storage.GetUsers<storage_test::TUserList>();
  auto* crls = storage.GetCRLs<storage_test::TCRLList>();
  for (TKqStorageList* list : {static_cast<TKqStorageList*>(users), static_cast<TKqStorageList*>(crls)}) {
    // The item is created through the list's own class, so one loop can fill both lists with items
    // each of them accepts. The base class pointer is what allows the loop.
    std::unique_ptr<TKqStorageItem> item = list->GetItemClassType().Create(nullptr);
    item->SetItemName("i");
    static_cast<storage_test::TTextItem*>(item.get())->SetData("data");
    list->Add(std::move(item), true);
  }

  storage.DeleteStorage();
  // The same lists, emptied.
  EXPECT_EQ(storage.GetKeys(), keys);
  EXPECT_EQ(storage.GetCertificates(), certificates);
  EXPECT_EQ(storage.GetUsers<storage_test::TUserList>(), users);
  EXPECT_EQ(storage.GetCRLs<storage_test::TCRLList>(), crls);
  EXPECT_EQ(keys->GetCount(), 0);
  EXPECT_EQ(users->GetCount(), 0);
  EXPECT_EQ(certificates->GetCount(), 0);
  EXPECT_EQ(crls->GetCount(), 0);

  // A list already made as one class is not handed out as another.
  EXPECT_EQ(KqFailureOf([&] { storage.GetKeys<storage_test::TKeyList>(); }).Code, seInvalidObjectClass);
}

TEST_F(StorageTest, AMemoryStoragesListsAreNeverRefreshed) {
  TKqMemoryStorage storage;
  TKqCertificateList* list = storage.GetCertificates();
  TKqStorageItem* a = list->Add(CertificateOf(Made().Der[0], "a"), true);
  TKqStorageItem* b = list->Add(CertificateOf(Made().Der[1], "b"), true);
  // A refresh that went by the storage's names would find none and drop both items. Comparing the
  // pointers shows that the objects were kept and not replaced.
  list->Refresh();
  EXPECT_EQ(Names(*list), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list->GetCertificate(0), a);
  EXPECT_EQ(list->GetCertificate(1), b);
  TStringList names;
  names.Add("stale");
  // The names passed in are cleared even though none are added, so the caller does not go on with
  // "stale".
  storage.GetNames(TKqCertificate::Class(), names);
  EXPECT_EQ(names.Count(), 0);
  // Nothing is stored beyond the objects: invalidated lists come back empty.
  storage.Invalidate();
  EXPECT_EQ(storage.GetCertificates()->GetCount(), 0);
}

// ---------------------------------------------------------------------------
// Threads

TEST_F(StorageTest, EightThreadsAddReadAndRemoveCertificatesInOneMemoryStorage) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 30;
  TKqMemoryStorage storage;
  const TBytes& der = Made().Der[0];
  // One vector for each thread, written by that thread alone and read after the joins, so the
  // notes need no lock of their own.
  std::vector<std::string> problems[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable is captured by value, as it changes while the threads start. The rest is
    // captured by reference and outlives the threads, which are joined in this function.
    threads.emplace_back([&, t] {
      auto note = [&](const std::string& what) { problems[t].push_back(what); };
      // An exception that left the thread function would end the whole program, so it is turned
      // into a note and reported after the joins.
      try {
        TKqCertificateList* list = storage.GetCertificates();
        for (int n = 0; n < kRounds; ++n) {
          const std::string name = "t" + std::to_string(t) + "-" + std::to_string(n);
          list->Add(CertificateOf(der, name), true);
          // The pointer may be used without the list lock because only this thread removes names
          // that begin with its number, and it does so later in the round.
          TKqCertificate* mine = list->FindCertificate(name);
          if (!mine || mine->GetRawData() != der) note("lost " + name);
          // Every entry, seen under the list lock, is a distinct Ready
          // certificate with the name of its entry.
          {
            // The lock is held over both walks. Otherwise another thread could remove an item
            // between the count and the access, or between collecting the names and comparing
            // them.
            std::lock_guard guard(list->ListLock());
            std::set<std::string> seen;
            for (int i = 0; i < list->GetCount(); ++i) {
              TKqCertificate* c = list->GetCertificate(i);
              if (!c->Ready() || !seen.insert(c->ItemName()).second) note("bad entry " + c->ItemName());
            }
            TStringList entryNames;
            list->GetItemNames(entryNames);
            for (int i = 0; i < entryNames.Count(); ++i)
              if (!seen.count(entryNames.Strings(i))) note("unnamed entry " + entryNames.Strings(i));
          }
          // Every odd round removes the round before.
          if (n % 2 == 1) {
            const std::string previous = "t" + std::to_string(t) + "-" + std::to_string(n - 1);
            // Remove hands ownership back, so the certificate is freed at the end of this block.
            // Round 1 removes the item of round 0, round 3 that of round 2, and so on.
            std::unique_ptr<TKqStorageItem> removed = list->Remove(list->FindCertificate(previous));
            if (!removed || removed->ItemName() != previous) note("not removed " + previous);
          }
        }
      } catch (const std::exception& e) {
        note(e.what());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty vector.
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(problems[t].empty()) << t << ": " << problems[t].front();

  // The odd rounds 1, 3, ... 29 survive, 15 for each thread and 120 in all.
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int n = 1; n < kRounds; n += 2) expected.push_back("t" + std::to_string(t) + "-" + std::to_string(n));
  std::vector<std::string> names = Names(*storage.GetCertificates());
  // The order in the list depends on how the threads were scheduled, so both sides are sorted. The
  // order is textual, which puts t0-11 before t0-3, but it is the same for both.
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

// A memory storage empties its lists in the lock order of every list
// operation, so deleting it while others add and read cannot deadlock.
TEST_F(StorageTest, DeletingAMemoryStorageWhileThreadsAddKeepsItConsistent) {
  TKqMemoryStorage storage;
  TKqCertificateList* list = storage.GetCertificates();
  const TBytes& der = Made().Der[1];
  // Slots 0 to 3 belong to the adding threads and slot 4 to the one that deletes.
  std::vector<std::string> problems[5];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int n = 0; n < 25; ++n) {
          // The returned pointer is not kept, because a deletion in another thread may free the
          // item as soon as Add has returned.
          list->Add(CertificateOf(der, "t" + std::to_string(t) + "-" + std::to_string(n)), true);
          // Keeps the deleting thread from emptying the list between the count and the reads, so
          // each certificate stays alive while its bytes are compared.
          std::lock_guard guard(list->ListLock());
          for (int i = 0; i < list->GetCount(); ++i)
            if (list->GetCertificate(i)->GetRawData() != der) problems[t].push_back("bad entry");
        }
      } catch (const std::exception& e) {
        problems[t].push_back(e.what());
      }
    });
  }
  threads.emplace_back([&] {
    try {
      for (int n = 0; n < 10; ++n) storage.DeleteStorage();
    } catch (const std::exception& e) {
      problems[4].push_back(e.what());
    }
  });
  for (std::thread& thread : threads) thread.join();
  for (const std::vector<std::string>& p : problems) EXPECT_TRUE(p.empty()) << p.front();
  // How many items outlived the ten deletions depends on timing. One more, after all threads have
  // ended, gives a count that can be checked.
  storage.DeleteStorage();
  EXPECT_EQ(list->GetCount(), 0);
}

}  // namespace
}  // namespace tavrin
