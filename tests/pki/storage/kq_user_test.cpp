// SSH users: the user record against hand-built records of each version,
// the key blob inside it, the password and key checks with what they hand to
// the client's record, and users kept in a file storage - the digest it
// stores (against sha1sum), the record on disk (against the independent
// record script) and the storage's checks with their handler.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/kq_errors.h"
#include "base/rtl_streams.h"
#include "pki/asn1/asn1_test_util.h"
#include "pki/keys/kq_key.h"
#include "pki/storage/kq_file_storage.h"
#include "pki/storage/kq_user.h"
#include "scratch_dir.h"
#include "source_dir.h"

namespace tavrin {
namespace {

using asn1test::ReadFileBytes;
using asn1test::SplitLines;
using testing::RunCommand;
using testing::ScratchDir;
using testing::SourceDir;

// The empty set, which a mask of 0 must give. A record without the section gives all permissions
// instead, so the two cases must not be mixed up.
const TKqSSHChannelPermissions kNoPermissions;

// Expects Action to raise EKqError Code (with Message, when one is given).
template <class F>
void ExpectKqError(F&& Action, int Code, const std::string& Message = std::string()) {
  // Only EKqError is caught. An exception of another type passes through and fails the test in the
  // framework. A wrong code or message is reported without stopping the test.
  try {
    Action();
    ADD_FAILURE() << "no EKqError " << Code;
  } catch (const EKqError& e) {
    EXPECT_EQ(e.ErrorCode, Code) << e.what();
    if (!Message.empty()) {
      EXPECT_EQ(e.Message(), Message);
    }
  }
}

// A client's record as the SSH layer's would be.
struct TClientRecord : TKqSSHUserInfo {
  // Only the user name is set, so what a check writes into the other fields can be seen
  // afterwards.
  explicit TClientRecord(const std::string& User = "alice") { TKqSSHUserInfoUtils::SetUser(*this, User); }
};

std::string Sha1Oracle(const std::string& Password) {
  // printf %s adds no line end, so the digest covers the password alone, and the first 40
  // characters of the output are its hex digits. Password stands in single quotes in the shell and
  // must not contain one.
  return RunCommand("printf %s '" + Password + "' | sha1sum").substr(0, 40);
}

std::string Hex(const TBytes& Bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : Bytes) s += {kDigits[b >> 4], kDigits[b & 15]};
  return s;
}

// A user record written field by field, as the format lays it out.
struct TRecord {
  // The bytes collected so far. Each writer appends to them and returns the record itself, so a
  // whole record can be written as one chain in field order.
  TBytes Bytes;
  TRecord& Byte(uint8_t Value) {
    Bytes.push_back(Value);
    return *this;
  }
  TRecord& U32(uint32_t Value) {
    // The highest byte goes first: 5 is written as 00 00 00 05.
    for (int shift = 24; shift >= 0; shift -= 8) Bytes.push_back(static_cast<uint8_t>(Value >> shift));
    return *this;
  }
  TRecord& Str(const std::string& Text) {
    // A string is its length in four bytes and then its characters, with no terminator: "pw"
    // becomes 00 00 00 02 70 77. An empty string is four zero bytes.
    U32(static_cast<uint32_t>(Text.size()));
    Bytes.insert(Bytes.end(), Text.begin(), Text.end());
    return *this;
  }
  TRecord& Blob(const TBytes& Data) {
    U32(static_cast<uint32_t>(Data.size()));
    Bytes.insert(Bytes.end(), Data.begin(), Data.end());
    return *this;
  }
  // Version, name and the three authentication flags.
  static TRecord Head(uint8_t Version, const std::string& Name, bool PublicKey, bool Password, bool OS) {
    TRecord r;
    // The flags become bytes of 0 or 1. For version 4, alice and password only, this gives 04, the
    // length 5, the five letters and 00 01 00, which is 13 bytes.
    r.Byte(Version).Str(Name).Byte(PublicKey).Byte(Password).Byte(OS);
    return r;
  }
};

// The version 4 record of a user with a digest, no key and both sections.
TRecord CurrentRecord(const std::string& Name, const std::string& Digest, uint32_t Mask, const std::string& Ext) {
  TRecord r = TRecord::Head(4, Name, false, true, false);
  // The order is fixed: domain, home path, an empty string, the digest, then the byte that says
  // whether a key blob follows. The sections come last, each with its tag as a string before its
  // value.
  r.Str("CORP").Str("/home/alice").Str("").Str(Digest).Byte(0).Str("SSHPERMS").U32(Mask).Str("EXTDATA").Str(Ext);
  return r;
}

// The name must be set before ReadData, which compares it with the name in the record and refuses
// a record of another user.
std::unique_ptr<TKqUser> NamedUser(const std::string& Name) {
  auto user = std::make_unique<TKqUser>();
  user->SetItemName(Name);
  return user;
}

class UserTest : public asn1test::PkiTest {};

// ---------------------------------------------------------------------------
// The user record

TEST_F(UserTest, RecordsOfEachVersionRead) {
  const std::string digest = Sha1Oracle("pw");
  struct Case {
    const char* Label;
    TRecord Record;
    std::string Password, Domain, Home;
  };
  // The versions differ in their strings: version 2 has a domain and a digest where version 1 has
  // a password, and version 3 adds the home path. All three end with the key byte 0 and have no
  // sections.
  const std::vector<Case> cases = {
      // Version 1 kept the password itself: its digest is computed.
      {"v1", TRecord::Head(1, "alice", false, true, false).Str("pw").Byte(0), "pw", "", ""},
      {"v2", TRecord::Head(2, "alice", false, true, false).Str("CORP").Str("").Str(digest).Byte(0), "", "CORP", ""},
      {"v3", TRecord::Head(3, "alice", false, true, false).Str("CORP").Str("/h").Str("").Str(digest).Byte(0), "",
       "CORP", "/h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    auto user = NamedUser("alice");
    user->ReadData(c.Record.Bytes);
    EXPECT_TRUE(user->Ready());
    // The password text is known only after reading version 1. The later records hold just the
    // digest, yet the check with "pw" below has to succeed for all three.
    EXPECT_EQ(user->Password(), c.Password);
    EXPECT_EQ(user->HashPassword(), digest);
    EXPECT_EQ(user->Domain(), c.Domain);
    EXPECT_EQ(user->HomePath(), c.Home);
    EXPECT_EQ(user->Authentications(), TKqUserAuthentications{uaPassword});
    // These versions have no section for permissions, and a user read from them gets all of them.
    EXPECT_EQ(user->SSHChannelPermissions(), AllSSHChannelPermissions);
    EXPECT_EQ(user->ExtData(), "");
    TClientRecord client;
    bool accept = true;
    user->CheckUserPass(&client, "pw", accept);
    EXPECT_TRUE(accept);
  }
}

TEST_F(UserTest, RecordsThatAreNotThisUsersAreRefused) {
  TRecord cut = CurrentRecord("alice", Sha1Oracle("pw"), 1, "x");
  // The head takes 13 bytes and the length of "CORP" four more, so 20 bytes end after "COR". The
  // length promises four characters and three are there, which must raise an error and not give a
  // shortened domain.
  cut.Bytes.resize(20);
  TRecord badBlob = TRecord::Head(4, "alice", true, false, false).Str("").Str("").Str("").Str("").Byte(1);
  // The first byte of a key blob is its version. The blob is complete by its length, so the
  // refusal comes from the 2 and not from a lack of bytes.
  badBlob.Blob({2, 0, 1, 2, 3});
  TRecord v5 = CurrentRecord("alice", "", 1, "");
  // The version is the first byte of the record. The rest stays a valid version 4 body, so nothing
  // but the number can cause the refusal.
  v5.Bytes[0] = 5;
  struct Case {
    const char* Label;
    TBytes Bytes;
    int Code;
  } cases[] = {
      {"version 0", TRecord::Head(0, "alice", false, true, false).Str("").Byte(0).Bytes, seWrongDataFormat},
      {"version 5", v5.Bytes, seWrongDataFormat},
      {"another user", CurrentRecord("bob", "", 1, "").Bytes, seWrongDataFormat},
      {"another case", CurrentRecord("Alice", "", 1, "").Bytes, seWrongDataFormat},
      {"cut short", cut.Bytes, seUnexpectedEOP},
      {"empty", TBytes(), seUnexpectedEOP},
      {"key blob version 2", badBlob.Bytes, seWrongDataFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    auto user = NamedUser("alice");
    ExpectKqError([&] { user->ReadData(c.Bytes); }, c.Code);
    // A record refused halfway must not leave a user that counts as loaded.
    EXPECT_FALSE(user->Ready());
  }
}

TEST_F(UserTest, SectionsDefaultLowerCaseTagsAndStrayBytes) {
  const std::string digest = Sha1Oracle("pw");
  TRecord bare = TRecord::Head(4, "alice", false, true, false).Str("").Str("").Str("").Str(digest).Byte(0);
  TRecord lower = bare;
  // 0x5 has bits 0 and 2 set and reads as local forwarding and shell. The tag in lower case must
  // be recognised like the one in capitals.
  lower.Str("sshperms").U32(0x5).Str("EXTDATA").Str("extra");
  struct Case {
    std::string Label;
    TBytes Bytes;
    TKqSSHChannelPermissions Permissions;
    std::string Ext;
  };
  std::vector<Case> cases = {
      {"no sections", bare.Bytes, AllSSHChannelPermissions, ""},
      {"lower-case tag", lower.Bytes, {cpAllowLocalForwarding, cpAllowShell}, "extra"},
      {"mask 0", CurrentRecord("alice", digest, 0, "").Bytes, kNoPermissions, ""},
  };
  // One to three bytes are too few for the four-byte length of a next tag, so they must be ignored
  // and not raise the error for a record cut short.
  for (int stray = 1; stray <= 3; ++stray) {
    Case c{"stray bytes " + std::to_string(stray), lower.Bytes, {cpAllowLocalForwarding, cpAllowShell}, "extra"};
    c.Bytes.insert(c.Bytes.end(), static_cast<size_t>(stray), 0x7F);
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    auto user = NamedUser("alice");
    // The user starts with other values than the expected ones. A reader that leaves them alone
    // when a section is absent would fail the first case.
    user->SetExtData("before");
    user->SetSSHChannelPermissions({cpAllowSFTP});
    user->ReadData(c.Bytes);
    EXPECT_TRUE(user->Ready());
    EXPECT_EQ(user->SSHChannelPermissions(), c.Permissions);
    EXPECT_EQ(user->ExtData(), c.Ext);
    EXPECT_EQ(user->HashPassword(), digest);
  }
}

TEST_F(UserTest, TheWrittenRecordIsVersion4WithTheDigestOnly) {
  auto user = NamedUser("alice");
  user->SetAuthentications({uaPassword});
  user->SetPassword("pw");
  user->SetDomain("CORP");
  user->SetHomePath("/home/alice");
  user->SetSSHChannelPermissions({cpAllowRemoteForwarding, cpAllowSFTP});
  user->SetExtData("x y");
  TBytes body;
  user->WriteData(body);
  // 0xA has bits 1 and 3 set, for remote forwarding and SFTP. Comparing hex text lets a failure
  // show both records in readable form.
  EXPECT_EQ(Hex(body), Hex(CurrentRecord("alice", Sha1Oracle("pw"), 0xA, "x y").Bytes));

  auto reread = NamedUser("alice");
  reread->ReadData(body);
  // The password text does not survive the round trip. Only its digest does, and the checks after
  // a reload work with that.
  EXPECT_EQ(reread->Password(), "");
  EXPECT_EQ(reread->HashPassword(), user->HashPassword());
  EXPECT_EQ(reread->Domain(), "CORP");
  EXPECT_EQ(reread->HomePath(), "/home/alice");
  EXPECT_EQ(reread->SSHChannelPermissions(), (TKqSSHChannelPermissions{cpAllowRemoteForwarding, cpAllowSFTP}));
  EXPECT_EQ(reread->ExtData(), "x y");
  EXPECT_EQ(reread->Authentications(), TKqUserAuthentications{uaPassword});
}

// ---------------------------------------------------------------------------
// The key

TEST_F(UserTest, KeysGoInBlobsOfVersion1Or11) {
  TKqKey ec;
  ec.GenerateEC(secp256r1, nullptr);
  TKqKey rsa;
  rsa.Generate(aaRSA, 1024, nullptr);
  TBytes rsaBlob;
  rsa.ExportSSHPublicKey(rsaBlob);
  TKqKey rsaPublic;
  // The public half of the RSA key above, so the same pair is tested with and without its private
  // part.
  rsaPublic.ImportSSHPublicKey(rsaBlob);
  TBytes ecDer;
  ec.ExportPKCS8(ecDer);
  struct Case {
    const char* Label;
    TKqKey* Key;
    uint8_t Version, Private;
    TBytes Data;  // empty: not checked
  } cases[] = {
      {"EC private", &ec, 11, 1, ecDer},
      {"RSA private", &rsa, 1, 1, {}},
      {"RSA public", &rsaPublic, 1, 0, rsaBlob},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    auto user = NamedUser("alice");
    user->SetAuthentications({uaPublicKey});
    user->SetKey(c.Key);
    // The blob is a version byte, a byte that is 1 for a private key, and the key data from the
    // third byte on. For the EC key that data is its PKCS8 export, for the public RSA key its SSH
    // export.
    const TBytes blob = user->WriteKeyBlob();
    // Stops the test before the bytes are indexed if the blob is too short to have both.
    ASSERT_GE(blob.size(), 2u);
    EXPECT_EQ(blob[0], c.Version);
    EXPECT_EQ(blob[1], c.Private);
    if (!c.Data.empty()) {
      EXPECT_EQ(Hex(TBytes(blob.begin() + 2, blob.end())), Hex(c.Data));
    }

    TBytes body;
    user->WriteData(body);
    auto reread = NamedUser("alice");
    reread->ReadData(body);
    ASSERT_NE(reread->Key(), nullptr);
    EXPECT_TRUE(reread->Key()->Ready());
    EXPECT_EQ(reread->Key()->GetIsPrivate(), c.Private == 1);
    EXPECT_TRUE(reread->Key()->Equals(c.Key));
    TClientRecord client;
    bool accept = true;
    reread->CheckUserKey(&client, &rsaPublic, accept);
    // The public RSA key is offered each time. It matches the stored public key and also the
    // stored private key it belongs to, since only the public parts have to agree, and it is
    // refused by the user with the EC key.
    EXPECT_EQ(accept, c.Key != &ec);
  }
}

TEST_F(UserTest, TheKeyExistsExactlyWhilePublicKeysAreAllowed) {
  auto user = NamedUser("alice");
  TKqKey key;
  key.GenerateEC(secp256r1, nullptr);
  EXPECT_EQ(user->Key(), nullptr);
  ExpectKqError([&] { user->SetKey(&key); }, seKeyAuthNotSupported,
                "Public key authentication is not permitted for this user");

  user->SetAuthentications({uaPublicKey});
  // Allowing public keys creates a key object that is still empty. It exists but is not Ready, so
  // callers have to check both the pointer and the state.
  ASSERT_NE(user->Key(), nullptr);
  EXPECT_FALSE(user->Key()->Ready());
  // Asking for the blob directly is an error while the key is empty, but writing the whole record
  // is not: it puts 0 in the key byte and leaves the blob out.
  ExpectKqError([&] { user->WriteKeyBlob(); }, seKeyNotReady);
  // A user whose key is not Ready writes no key.
  TBytes body;
  user->WriteData(body);
  TRecord keyless = TRecord::Head(4, "alice", true, false, false).Str("").Str("").Str("").Str("").Byte(0);
  // 0xF, all four permission bits, is what a user has when no permissions were set.
  keyless.Str("SSHPERMS").U32(0xF).Str("EXTDATA").Str("");
  EXPECT_EQ(Hex(body), Hex(keyless.Bytes));

  user->SetKey(&key);
  EXPECT_TRUE(user->Key()->Equals(&key));
  user->SetKey(user->Key());  // its own key: nothing
  EXPECT_TRUE(user->Key()->Ready());

  // Taking the permission away drops the key for good. Allowing it again gives a new empty key and
  // not the earlier one, so pointers from Key() must not be kept across this call.
  user->SetAuthentications({uaPassword});
  EXPECT_EQ(user->Key(), nullptr);
  user->SetAuthentications({uaPassword, uaPublicKey});
  ASSERT_NE(user->Key(), nullptr);
  EXPECT_FALSE(user->Key()->Ready());
}

// ---------------------------------------------------------------------------
// Checks, copies

TEST_F(UserTest, PasswordChecksFillTheClientsRecord) {
  auto user = NamedUser("alice");
  user->SetAuthentications({uaPassword, uaOSAuthentication});
  user->SetPassword("pw");
  user->SetDomain("CORP");
  user->SetHomePath("/home/alice");
  user->SetSSHChannelPermissions({cpAllowShell});
  user->SetExtData("x");
  struct Case {
    const char* Password;
    bool Accepted;
  } cases[] = {{"pw", true}, {"pW", false}, {"pw ", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Password);
    TClientRecord client;
    // The flag goes in and out: it starts as true and a check can turn it to false, so it is set
    // again for each case.
    bool accept = true;
    user->CheckUserPass(&client, c.Password, accept);
    EXPECT_EQ(accept, c.Accepted);
    // The record is filled for a refused password as well. Callers must therefore decide by the
    // flag and never by whether the record has data in it.
    EXPECT_EQ(client.Domain(), "CORP");
    EXPECT_TRUE(client.OSAuthentication());
    EXPECT_EQ(client.HomePath(), "/home/alice");
    EXPECT_EQ(client.ChannelPermissions(), TKqSSHChannelPermissions{cpAllowShell});
    EXPECT_EQ(client.ExtData(), "x");
  }
  // The key check hands over neither the domain nor the OS flag.
  TClientRecord client;
  bool accept = true;
  // This user does not allow public keys and no key is offered, so the check refuses, yet the home
  // path and the extra data are still handed over.
  user->CheckUserKey(&client, nullptr, accept);
  EXPECT_FALSE(accept);
  EXPECT_EQ(client.Domain(), "");
  EXPECT_FALSE(client.OSAuthentication());
  EXPECT_EQ(client.HomePath(), "/home/alice");
  EXPECT_EQ(client.ExtData(), "x");

  // Neither a password nor a digest: nothing is accepted, the empty
  // password least of all.
  auto bare = NamedUser("bob");
  bare->SetAuthentications({uaPassword});
  for (const char* password : {"", "pw"}) {
    accept = true;
    bare->CheckUserPass(&client, password, accept);
    EXPECT_FALSE(accept) << password;
  }
}

TEST_F(UserTest, CopiesAndComparisons) {
  auto source = NamedUser("alice");
  source->SetAuthentications({uaPassword, uaPublicKey});
  source->SetPassword("pw");
  source->SetHomePath("/h");
  TKqKey key;
  key.GenerateEC(secp256r1, nullptr);
  source->SetKey(&key);

  std::unique_ptr<TKqStorageItem> copy = source->Clone();
  // Clone returns the base class, so the cast also proves that the copy is a real user object.
  auto* user = dynamic_cast<TKqUser*>(copy.get());
  ASSERT_NE(user, nullptr);
  EXPECT_TRUE(user->Ready());
  EXPECT_EQ(user->ItemName(), "alice");
  EXPECT_EQ(user->Password(), "pw");
  EXPECT_EQ(user->HashPassword(), Sha1Oracle("pw"));
  EXPECT_EQ(user->HomePath(), "/h");
  ASSERT_NE(user->Key(), nullptr);
  // The copy has a key object of its own with equal content, so changing or freeing one user
  // leaves the other's key alone.
  EXPECT_NE(user->Key(), source->Key());
  EXPECT_TRUE(user->Key()->Equals(&key));
  EXPECT_TRUE(user->Equals(source.get()));
  EXPECT_FALSE(NamedUser("Alice")->Equals(source.get()));
  // Comparing with an item of another class simply gives false, while assigning from one raises an
  // error, as checked below.
  EXPECT_FALSE(source->Equals(&key));

  ExpectKqError([&] { user->AssignItem(&key); }, seInvalidObjectClass,
                "Invalid object class: TKqUser expected instead of TKqKey");
}

// ---------------------------------------------------------------------------
// Users in a file storage

// Counts the storage's reads of names and items.
class TCountingStorage : public TKqFileStorage {
 public:
  int Reads = 0;

 protected:
  void InternalLoad(TKqStorageItem* Item) override {
    // Both overrides count first and then pass the call on, so the storage behaves as a plain file
    // storage and failed reads are counted too.
    ++Reads;
    TKqFileStorage::InternalLoad(Item);
  }
  void InternalGetNames(const TKqStorageItemClass& ItemClass, TStringList& Names) override {
    ++Reads;
    TKqFileStorage::InternalGetNames(ItemClass, Names);
  }
};

// The handler of the storage's checks: answers Verdict and keeps what it saw.
class THandler : public TObject {
 public:
  // What the handler will answer. Calls counts both kinds of check together, and Seen keeps the
  // flag of the latest one.
  bool Verdict = false;
  int Calls = 0;
  bool Seen = false;
  void Pass(TObject*, TKqSSHUserInfo*, const TSecretString&, bool& Accept) {
    ++Calls;
    // The incoming flag has to be saved before it is overwritten, as it is the only trace of what
    // the storage decided before it asked the handler.
    Seen = Accept;
    Accept = Verdict;
  }
  void Key(TObject*, TKqSSHUserInfo*, TKqKey*, bool& Accept) {
    ++Calls;
    Seen = Accept;
    Accept = Verdict;
  }
};

class UserStorageTest : public UserTest {
 protected:
  void Configure(TKqFileStorage& Storage, const std::string& Password = std::string()) {
    // The path and password are set before the tests ask for the users, because reading the
    // records depends on both.
    Storage.SetPath(Scratch.Path());
    Storage.SetPassword(Password);
  }
  // Adds a password user named alice to a storage at the scratch directory.
  void SaveUser(const std::string& StoragePassword) {
    // The storage lives only inside this function, so a test that opens its own must get the user
    // from the file and cannot see objects left in memory.
    TKqFileStorage storage;
    Configure(storage, StoragePassword);
    auto user = NamedUser("alice");
    user->SetAuthentications({uaPassword});
    user->SetPassword("s3cret pw");
    user->SetDomain("CORP");
    storage.GetUsers()->Add(std::move(user), true);
  }
  bool Check(TKqStorage& Storage, const std::string& Name, const std::string& Password, bool Accept = true) {
    // A new client record for each call, so nothing carries over from an earlier check. The
    // parameter Accept is the flag on entry, and the local copy, changed by the check, is the
    // result.
    TClientRecord client(Name);
    Storage.CheckUserPass(&client, TSecretString(Password), Accept);
    return Accept;
  }

  ScratchDir Scratch;
};

TEST_F(UserStorageTest, AReloadedUserChecksTheStoredDigest) {
  SaveUser("");
  TKqFileStorage storage;
  Configure(storage);
  TKqUser* user = storage.GetUsers()->FindUser("alice");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->Password(), "");
  // The digest comes from sha1sum and not from the class itself, so a storage that wrote and read
  // the same wrong digest would still fail.
  EXPECT_EQ(user->HashPassword(), Sha1Oracle("s3cret pw"));
  EXPECT_TRUE(Check(storage, "alice", "s3cret pw"));
  for (const char* other : {"s3cret", "s3cret pw ", "S3CRET PW", ""}) EXPECT_FALSE(Check(storage, "alice", other));
  EXPECT_FALSE(Check(storage, "carol", "s3cret pw"));

  // Without password authentication nothing is accepted, after a reload too.
  user->SetAuthentications({});
  EXPECT_FALSE(Check(storage, "alice", "s3cret pw"));
  TKqFileStorage fresh;
  Configure(fresh);
  EXPECT_FALSE(Check(fresh, "alice", "s3cret pw"));
  EXPECT_EQ(fresh.GetUsers()->FindUser("alice")->HashPassword(), Sha1Oracle("s3cret pw"));
}

TEST_F(UserStorageTest, RecordsOnDisk) {
  const std::string file = Scratch.File("alice.usr");
  const std::string script = SourceDir() + "/tests/pki/storage/kq_record_oracle.py";
  for (const std::string password : {"", "st\xc3\xb6re"}) {
    SCOPED_TRACE(password.empty() ? "no password" : "password");
    // The second pass must add alice to an empty directory and not beside the record of the first
    // pass. Removing a file that does not exist is no error, so the first pass is fine too.
    std::filesystem::remove(file);
    SaveUser(password);
    const TBytes bytes = ReadFileBytes(file);
    const std::string text(bytes.begin(), bytes.end());
    // The first four characters tell the two forms apart: KQP2 without a storage password and KQE2
    // with one.
    EXPECT_EQ(text.substr(0, 4), password.empty() ? "KQP2" : "KQE2");
    const std::vector<std::string> lines = SplitLines(text);
    ASSERT_GE(lines.size(), 2u);
    // Lines are 64 characters long except the last, which may be shorter. The four characters of
    // the signature count toward the first line.
    for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
    EXPECT_LE(lines.back().size(), 64u);
    EXPECT_EQ(text.back(), '\n');

    // The independent script reads the same body the user writes.
    TKqFileStorage storage;
    Configure(storage, password);
    TKqUser* user = storage.GetUsers()->FindUser("alice");
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->Domain(), "CORP");
    TBytes body;
    user->WriteData(body);
    // The quotes around the password keep an empty one as an argument of its own; without them the
    // shell would drop it.
    EXPECT_EQ(RunCommand("/usr/bin/python3 '" + script + "' --decode '" + file + "' '" + password + "'"),
              "body=" + Hex(body) + "\n");

    // A record written without a password has no wrong password to try, so the rest is for the
    // encrypted one.
    if (password.empty()) continue;
    for (const std::string wrong : {"other", ""}) {
      SCOPED_TRACE("read with '" + wrong + "'");
      TKqFileStorage reader;
      Configure(reader, wrong);
      // The user is in no list and is loaded by its name alone, which brings the error of the load
      // itself to the test.
      auto probe = std::make_unique<TKqUser>();
      probe->SetItemName("alice");
      // A wrong password and an empty one end in the same error, the one for damaged data, so a
      // caller cannot tell the two situations apart by the code.
      ExpectKqError([&] { reader.LoadItem(probe.get()); }, seWrongDataFormat);
    }
  }
}

TEST_F(UserStorageTest, TheHandlerHasTheLastWord) {
  SaveUser("");
  TCountingStorage storage;
  Configure(storage);
  // Refused on entry: no user is looked up, and without a handler it stays
  // refused.
  EXPECT_FALSE(Check(storage, "alice", "s3cret pw", false));
  // The user list has not been touched either: no names were listed and no item was loaded.
  EXPECT_EQ(storage.Reads, 0);

  THandler handler;
  // The binding holds the address of the handler, which therefore has to live as long as checks
  // are made on this storage.
  storage.OnCheckUserPass = TKqCheckUserPass::Bind<&THandler::Pass>(&handler);
  storage.OnCheckUserKey = TKqCheckUserKey::Bind<&THandler::Key>(&handler);
  handler.Verdict = true;
  // The handler is called even for a check refused on entry, and its answer replaces the flag. It
  // can turn a refusal into an acceptance, here still without a read.
  EXPECT_TRUE(Check(storage, "alice", "wrong", false));
  EXPECT_EQ(storage.Reads, 0);
  EXPECT_FALSE(handler.Seen);
  EXPECT_TRUE(Check(storage, "alice", "wrong"));
  EXPECT_FALSE(handler.Seen);  // the user refused first
  EXPECT_GT(storage.Reads, 0);
  handler.Verdict = false;
  EXPECT_FALSE(Check(storage, "alice", "s3cret pw"));
  EXPECT_TRUE(handler.Seen);  // the user accepted first

  TClientRecord client;
  bool accept = true;
  handler.Verdict = true;
  storage.CheckUserKey(&client, nullptr, accept);
  EXPECT_TRUE(accept);
  EXPECT_FALSE(handler.Seen);  // alice has no public-key authentication
  // Two password checks answered with true, one with false, and the key check. The first check of
  // this test ran before the handler was bound and does not count.
  EXPECT_EQ(handler.Calls, 4);
}

TEST_F(UserStorageTest, AnAcceptedCheckFillsTheClientsRecord) {
  {
    // The inner block ends the life of the writing storage, so the one opened below has to take
    // the user from its file.
    TKqFileStorage storage;
    Configure(storage);
    auto user = NamedUser("alice");
    user->SetAuthentications({uaPassword, uaPublicKey});
    user->SetPassword("s3cret pw");
    user->SetDomain("CORP");
    user->SetHomePath("/home/alice");
    user->SetSSHChannelPermissions({cpAllowShell, cpAllowSFTP});
    user->SetExtData("quota=5");
    TKqKey key;
    key.GenerateEC(secp384r1, nullptr);
    TBytes blob;
    // The key is exported and imported again as an SSH public key, so the user is stored with the
    // public half only.
    key.ExportSSHPublicKey(blob);
    TKqKey accepted;
    accepted.ImportSSHPublicKey(blob);
    user->SetKey(&accepted);
    storage.GetUsers()->Add(std::move(user), true);
  }
  TKqFileStorage storage;
  Configure(storage);
  TClientRecord client;
  bool accept = true;
  storage.CheckUserPass(&client, "s3cret pw", accept);
  EXPECT_TRUE(accept);
  EXPECT_EQ(client.Domain(), "CORP");
  // The user allows passwords and public keys but not OS authentication, so the flag stays false
  // although the check accepts.
  EXPECT_FALSE(client.OSAuthentication());
  EXPECT_EQ(client.HomePath(), "/home/alice");
  EXPECT_EQ(client.ChannelPermissions(), (TKqSSHChannelPermissions{cpAllowShell, cpAllowSFTP}));
  EXPECT_EQ(client.ExtData(), "quota=5");

  // The stored public key is the one accepted; another is not.
  TKqUser* user = storage.GetUsers()->FindUser("alice");
  ASSERT_NE(user->Key(), nullptr);
  TKqKey other;
  other.GenerateEC(secp384r1, nullptr);
  // The stored key is offered first and then another key of the same curve, so the refusal rests
  // on the key itself and not on its type.
  for (TKqKey* key : {user->Key(), &other}) {
    TClientRecord keyClient;
    accept = true;
    storage.CheckUserKey(&keyClient, key, accept);
    EXPECT_EQ(accept, key != &other);
    // The home path arrives for the refused key too, as it does with passwords: a filled record is
    // no sign of acceptance.
    EXPECT_EQ(keyClient.HomePath(), "/home/alice");
  }
}

}  // namespace
}  // namespace tavrin
