// TKqKey: a new key, sizes, the invalid-algorithm message, comparison,
// RSA completion and the DSA public value against python3-cryptography,
// copies (curve engines keep their kind, parameters stay), the entries that
// refuse, wiping on FreeData (seen at the heap), and the storage side: saving,
// loading, dependents and moving between lists.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/kq_errors.h"
#include "crypto/ec/ec_x25519.h"
#include "kq_key_support.h"
#include "pki/keys/kq_key.h"
#include "pki/storage/kq_storage.h"
#include "pki/storage/storage_fakes.h"
#include "released_arrays.h"

namespace tavrin {
namespace {

using keytest::FillCurve25519;
using keytest::FillDSA;
using keytest::FillP256;
using keytest::FillRSA;
using keytest::HexOf;
using keytest::Oracle;
using storage_test::KqFailureOf;

// Checks TKqKey in two settings. Most tests here fill keys that belong to no list, change single
// fields and look at the result of comparing, completing, copying or freeing them. The storage
// tests create keys inside a TKqKeyList over TBlobStorage, whose Log shows when a key was loaded
// or saved. TKqUser and TKqCertificate count what a key tells its dependents after a change.
TEST(KqKey, NewKeyIsEmptyRSAWithDefaultParameters) {
  TKqKey key;
  EXPECT_FALSE(key.Ready());
  EXPECT_EQ(key.GetKeySize(), 0);
  EXPECT_EQ(key.GetBitCount(), 0);
  EXPECT_FALSE(key.GetIsPrivate());
  EXPECT_EQ(key.GetAlgorithm(), aaRSA);
  EXPECT_EQ(key.PSSParams().MaskGenHashAlgorithm, haSHA1);
  EXPECT_EQ(key.PSSParams().SaltLength, 20);
  EXPECT_EQ(key.OAEPParams().GetHashAlgorithm(), haSHA1);
  EXPECT_EQ(key.OAEPParams().MaskGenHashAlgorithm, haSHA1);
}

TEST(KqKey, SizesOfReadyKeys) {
  TKqKey rsa, dsa, ed, p256;
  FillRSA(rsa, true);
  FillDSA(dsa, false);
  FillCurve25519(ed, 7, true);
  FillP256(p256, 12345, false);
  // The byte size follows the modulus for RSA and P for DSA, 1024 / 8 = 128, and the field for
  // curves, 256 / 8 = 32. Whether a key is private depends on its private field alone, not on its
  // algorithm.
  struct Row {
    TKqKey* Key;
    int Size, Bits;
    bool Private;
  } rows[] = {{&rsa, 128, 1024, true}, {&dsa, 128, 1024, false}, {&ed, 32, 256, true}, {&p256, 32, 256, false}};
  for (const Row& r : rows) {
    EXPECT_EQ(r.Key->GetKeySize(), r.Size);
    EXPECT_EQ(r.Key->GetBitCount(), r.Bits);
    EXPECT_EQ(r.Key->GetIsPrivate(), r.Private);
  }
}

TEST(KqKey, InvalidAlgorithmNamesTheRoutine) {
  TKqKey key;
  // A value outside the named algorithms, which each query must report together with its own
  // routine name.
  key.SetAlgorithm(static_cast<TKqAsymmetricAlgorithm>(3));
  key.MarkReady();
  const std::map<std::string, int (*)(const TKqKey&)> queries = {
      {"TKqKey.GetKeySize", [](const TKqKey& k) { return k.GetKeySize(); }},
      {"TKqKey.GetBitCount", [](const TKqKey& k) { return k.GetBitCount(); }},
      {"TKqKey.GetIsPrivate", [](const TKqKey& k) { return static_cast<int>(k.GetIsPrivate()); }},
  };
  for (const auto& [routine, query] : queries) {
    try {
      query(key);
      ADD_FAILURE() << routine << " raised nothing";
    } catch (const EKqError& e) {
      ADD_FAILURE() << routine << " raised an EKqError: " << e.Message();
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Internal error in " + routine + ".\r\nInvalid FAlgorithm: 3");
    }
  }
}

TEST(KqKey, EqualityComparesPublicPartsUnlessBothArePrivate) {
  TKqKey rsaPrivate, rsaPublic, rsaOtherD, dsaPrivate, dsaPublic, dsaOtherX;
  FillRSA(rsaPrivate, true);
  FillRSA(rsaPublic, false);
  FillRSA(rsaOtherD, true);
  // Only the private part changes; N and E still match the other RSA keys. This separates a
  // comparison that includes D from one that does not.
  rsaOtherD.RSAData().D = rsaOtherD.RSAData().D->AddInt(2);
  FillDSA(dsaPrivate, true);
  FillDSA(dsaPublic, false);
  FillDSA(dsaOtherX, true);
  dsaOtherX.DSAData().X = dsaOtherX.DSAData().X->AddInt(1);
  TKqKey edPrivate, edPublic, edOther, p256Private, p256Public, p256Other;
  FillCurve25519(edPrivate, 1, true);
  FillCurve25519(edPublic, 1, false);
  FillCurve25519(edOther, 2, false);
  FillP256(p256Private, 777, true);
  FillP256(p256Public, 777, false);
  FillP256(p256Other, 778, false);

  EXPECT_TRUE(rsaPrivate.Equals(&rsaPublic));
  EXPECT_TRUE(rsaPublic.Equals(&rsaPrivate));
  EXPECT_FALSE(rsaPrivate.Equals(&rsaOtherD));
  // The same altered key is equal here, because one side is public and only N and E are compared.
  EXPECT_TRUE(rsaPublic.Equals(&rsaOtherD));
  EXPECT_TRUE(dsaPrivate.Equals(&dsaPublic));
  EXPECT_FALSE(dsaPrivate.Equals(&dsaOtherX));
  EXPECT_FALSE(dsaPublic.Equals(&rsaPublic));
  EXPECT_FALSE(rsaPrivate.Equals(&dsaPrivate));
  EXPECT_TRUE(edPrivate.Equals(&edPublic));
  EXPECT_FALSE(edPublic.Equals(&edOther));
  EXPECT_TRUE(p256Private.Equals(&p256Public));
  EXPECT_FALSE(p256Public.Equals(&p256Other));
  // Both keys are aaEC, so it is the curve that makes them differ.
  EXPECT_FALSE(p256Public.Equals(&edPublic));
  EXPECT_TRUE(rsaPrivate.Equals(&rsaPrivate));
  storage_test::TTextItem notAKey;
  // An item of another class is simply unequal, whereas AssignItem raises an error for one.
  EXPECT_FALSE(rsaPrivate.Equals(&notAKey));
}

TEST(KqKey, EqualsNeedsBothKeysReady) {
  TKqKey ready, detached;
  FillRSA(ready, false);
  // A key outside any list has no storage to load itself from, which gives this code. A listed key
  // that its storage cannot supply gives seObjNotReady instead.
  EXPECT_EQ(KqFailureOf([&] { ready.Equals(&detached); }).Code, seStorageNoSet);
  EXPECT_EQ(KqFailureOf([&] { detached.Equals(&ready); }).Code, seStorageNoSet);
}

// The RSA coefficient in either convention; DP and DQ always recomputed.
TEST(KqKey, CompleteRSAPrivateKey) {
  const std::string p = HexOf(*Oracle("rsa.p"));
  const std::string q = HexOf(*Oracle("rsa.q"));
  struct Row {
    const char* Coefficient;  // the oracle value stored as U
    bool Swapped;
  } rows[] = {{"rsa.u", false}, {"rsa.pinv", true}};
  // The key's rule is that U is the inverse of Q modulo P. With P = 11 and Q = 7 that is 8, since
  // 7 * 8 = 56 = 5 * 11 + 1. A U of 2 is instead the inverse of 11 modulo 7, so P and Q change
  // places and the rule holds again with U unchanged.
  for (const Row& r : rows) {
    TKqKey key;
    FillRSA(key, true);
    TKqRSAData& k = key.RSAData();
    k.U = Oracle(r.Coefficient);
    // One exponent is wrong and the other is absent, to show that neither is trusted or required
    // on entry.
    k.DP = TBigInteger::CreateFromInt(1);
    k.DQ.reset();
    key.CompleteRSAPrivateKey();
    EXPECT_EQ(HexOf(*k.P), r.Swapped ? q : p) << r.Coefficient;
    EXPECT_EQ(HexOf(*k.Q), r.Swapped ? p : q) << r.Coefficient;
    EXPECT_EQ(HexOf(*k.U), HexOf(*k.Q->ModInverse(*k.P))) << r.Coefficient;
    // DP belongs to whichever prime is now P, so after a swap it equals the oracle's value for Q.
    EXPECT_EQ(HexOf(*k.DP), HexOf(*Oracle(r.Swapped ? "rsa.dq" : "rsa.dp"))) << r.Coefficient;
    EXPECT_EQ(HexOf(*k.DQ), HexOf(*Oracle(r.Swapped ? "rsa.dp" : "rsa.dq"))) << r.Coefficient;
  }
  TKqKey neither;
  FillRSA(neither, true);
  // Fits neither convention, so swapping the primes cannot help and the key is reported broken.
  neither.RSAData().U = TBigInteger::CreateFromInt(2);
  EXPECT_EQ(KqFailureOf([&] { neither.CompleteRSAPrivateKey(); }).Code, seBrokenKey);
  TKqKey missing;
  FillRSA(missing, true);
  // A missing U is not computed from the primes, unlike the missing DQ above.
  missing.RSAData().U.reset();
  EXPECT_EQ(KqFailureOf([&] { missing.CompleteRSAPrivateKey(); }).Code, seBrokenKey);
}

TEST(KqKey, ComputeDSAPublicKey) {
  TKqKey key;
  FillDSA(key, true);
  // Y can be rebuilt from G, X and P; without X, further down, there is nothing to compute it
  // from.
  key.DSAData().Y.reset();
  key.ComputeDSAPublicKey();
  EXPECT_EQ(HexOf(*key.DSAData().Y), HexOf(*Oracle("dsa.y")));
  key.DSAData().X.reset();
  EXPECT_EQ(KqFailureOf([&] { key.ComputeDSAPublicKey(); }).Code, seBrokenKey);
}

TEST(KqKey, CopiesKeepTheEngineKindAndLeaveTheParameters) {
  TKqKey ed, p256, rsa, dsa, notReady;
  FillCurve25519(ed, 9, true);
  FillP256(p256, 4242, true);
  FillRSA(rsa, true);
  FillDSA(dsa, true);
  TKqPSSParams pss;
  // Set away from the defaults on purpose: the copies below must show SHA-1 and a salt of 20,
  // which proves that parameters are not carried over with the key.
  pss.HashAlgorithm = haSHA2_256;
  pss.SaltLength = 32;
  rsa.SetPSSParams(&pss);
  TKqOAEPParams oaep;
  oaep.SetHashAlgorithm(haSHA2_512);
  rsa.SetOAEPParams(&oaep);
  EXPECT_EQ(rsa.PSSParams().SaltLength, 32);

  for (TKqKey* source : {&ed, &p256, &rsa, &dsa, &notReady}) {
    std::unique_ptr<TKqStorageItem> item = source->Clone();
    auto& copy = static_cast<TKqKey&>(*item);
    EXPECT_EQ(copy.Ready(), source->Ready());
    EXPECT_EQ(copy.GetAlgorithm(), source->GetAlgorithm());
    EXPECT_EQ(copy.GetIsPrivate(), source->GetIsPrivate());
    EXPECT_EQ(copy.PSSParams().SaltLength, 20);
    EXPECT_EQ(copy.PSSParams().HashAlgorithm, haSHA1);
    EXPECT_EQ(copy.OAEPParams().GetHashAlgorithm(), haSHA1);
    // The key that was never filled is cloned too, but Equals raises an error for keys that are
    // not Ready.
    if (source->Ready()) {
      EXPECT_TRUE(copy.Equals(source));
      EXPECT_TRUE(source->Equals(&copy));
    }
  }
  auto edCopy = ed.Clone();
  // A copy made with the wrong engine class gives null here instead of passing unnoticed.
  const auto* engine =
      dynamic_cast<const TKqECCryptographyX25519*>(static_cast<TKqKey&>(*edCopy).ECData().ECCryptography.get());
  ASSERT_NE(engine, nullptr);
  // phHash marks the Ed25519 use; a copy that fell back to phPure would have turned into an X25519
  // key.
  EXPECT_EQ(engine->Mode, phHash);
  auto p256Copy = p256.Clone();
  const TKqECData& ec = static_cast<TKqKey&>(*p256Copy).ECData();
  EXPECT_EQ(ec.ECName, secp256r1);
  EXPECT_TRUE(ec.ECCryptography->IsNamedCurve);
  // The copy owns a scalar of its own, so freeing or wiping one key leaves the other intact.
  EXPECT_NE(ec.PrivateKey.get(), p256.ECData().PrivateKey.get());

  // Assign through the storage item: the old material goes first.
  TKqKey target;
  FillDSA(target, true);
  target.Assign(&rsa);
  EXPECT_EQ(target.GetAlgorithm(), aaRSA);
  EXPECT_EQ(target.DSAData().X, nullptr);
  EXPECT_TRUE(target.Equals(&rsa));

  storage_test::TTextItem text;
  const auto failure = KqFailureOf([&] { target.AssignItem(&text); });
  EXPECT_EQ(failure.Code, seInvalidObjectClass);
  EXPECT_EQ(failure.Message, "Invalid object class: TKqKey expected instead of TTextItem");
  EXPECT_EQ(KqFailureOf([&] { target.SetPSSParams(nullptr); }).Code, seInvalidInputArgs);
  EXPECT_EQ(KqFailureOf([&] { target.SetOAEPParams(nullptr); }).Code, seInvalidInputArgs);
}

TEST(KqKey, FreeDataWipesEveryIntegerBeforeItsWordsAreReleased) {
  // The watch itself sees a block released with its contents.
  auto* probe = new uint32_t[4]{1, 2, 3, 4};
  heaptest::WatchArray(probe, sizeof(uint32_t) * 4);
  delete[] probe;
  EXPECT_EQ(heaptest::WatchedArraysReleased(), 1u);
  EXPECT_EQ(heaptest::WatchedArraysReleasedDirty(), 1u);
  // Ends the trial so that the probe is not counted again below, where the number of released
  // blocks must equal watched exactly.
  heaptest::StopWatchingArrays();

  TKqKey rsa, dsa, p256;
  FillRSA(rsa, true);
  FillDSA(dsa, true);
  FillP256(p256, 99991, true);
  size_t watched = 0;
  auto watch = [&watched](const std::unique_ptr<TBigInteger>& v) {
    ASSERT_NE(v, nullptr);
    // Watches the whole capacity, not just the words in use, because words beyond the current
    // length can still hold parts of earlier values.
    heaptest::WatchArray(v->Data(), v->DataCapacity() * sizeof(uint32_t));
    ++watched;
  };
  const TKqRSAData& r = rsa.RSAData();
  // Eight RSA numbers, five DSA numbers and the curve scalar make 14 watched blocks. The pointers
  // are taken before FreeData, since the fields are null afterwards.
  for (const auto* v : {&r.D, &r.P, &r.Q, &r.U, &r.DP, &r.DQ, &r.E, &r.N}) watch(*v);
  const TKqDSAData& d = dsa.DSAData();
  for (const auto* v : {&d.X, &d.P, &d.Q, &d.G, &d.Y}) watch(*v);
  auto* scalar = static_cast<TBigInteger*>(p256.ECData().PrivateKey.get());
  heaptest::WatchArray(scalar->Data(), scalar->DataCapacity() * sizeof(uint32_t));
  ++watched;

  rsa.FreeData();
  dsa.FreeData();
  p256.FreeData();
  // Both counts are needed: a block that was never released would not show up as dirty either.
  EXPECT_EQ(heaptest::WatchedArraysReleased(), watched);
  EXPECT_EQ(heaptest::WatchedArraysReleasedDirty(), 0u);
  heaptest::StopWatchingArrays();
  EXPECT_EQ(rsa.RSAData().D, nullptr);
  EXPECT_EQ(p256.ECData().ECCryptography, nullptr);
  // FreeData removes the material but keeps the curve name and the algorithm, so these say nothing
  // about whether a key is present.
  EXPECT_EQ(p256.ECData().ECName, secp256r1);
  EXPECT_EQ(rsa.GetAlgorithm(), aaRSA);
}

TEST(KqKey, EntriesThatRefuse) {
  TKqKey key;
  EXPECT_EQ(KqFailureOf([&] {
              TBytes der;
              key.ExportToDER(der);
            }).Code,
            seKeyNotReady);
  EXPECT_EQ(KqFailureOf([&] { key.CheckNotBroken(); }).Code, seBrokenKey);
  FillRSA(key, true);
  // Must return without an exception, as any error thrown here would fail the test.
  key.CheckNotBroken();
  EXPECT_EQ(KqFailureOf([&] { key.ImportByExFormat(TBytes{1}, static_cast<TKqKeyExFormat>(4), aaRSA, false); }).Code,
            seWrongDataFormat);
  // An import gives up the old key even when the format itself is refused, so a caller cannot fall
  // back on the previous contents.
  EXPECT_FALSE(key.Ready());
  EXPECT_EQ(key.RSAData().N, nullptr);
  // The entries reach the formats (tests/pki/keyfiles cover them whole).
  FillRSA(key, true);
  EXPECT_EQ(KqFailureOf([&] { key.ImportFromCSPBlob(TBytes{1}); }).Code, seBrokenKey);
  EXPECT_FALSE(key.Ready());
}

// ---------------------------------------------------------------------------
// Keys in storages.

// Keeps each key as its SSH public key blob and records what it is asked.
class TBlobStorage : public TKqStorage {
 public:
  std::map<std::string, TBytes> Stored;
  std::vector<std::string> Log;

 protected:
  void InternalLoad(TKqStorageItem* Item) override {
    Log.push_back("load " + Item->ItemName());
    auto found = Stored.find(Item->ItemName());
    // Returning without touching the key leaves it not Ready, and whoever asked for it then
    // reports seObjNotReady.
    if (found == Stored.end()) return;
    // The blob is read through the same key class that saves itself after an import. The flag
    // brackets the reading, and the tests expect "load k" with no save following it.
    Item->SetLoading(true);
    static_cast<TKqKey*>(Item)->ReadSSHPublicKeyBlob(found->second);
    Item->SetLoading(false);
  }
  void InternalSave(TKqStorageItem* Item) override {
    Log.push_back("save " + Item->ItemName());
    // The map entry is created on the first save and overwritten by later ones.
    static_cast<TKqKey*>(Item)->WriteSSHPublicKeyBlob(Stored[Item->ItemName()]);
  }
  void InternalDelete(TKqStorageItem* Item) override { Stored.erase(Item->ItemName()); }
  void InternalRename(TKqStorageItem*, const std::string&, bool) override {}
  void InternalGetNames(const TKqStorageItemClass&, TStringList&) override {}
  void InternalDeleteStorage() override {}
};

// Stand-ins named as the two kinds of dependents.
class TKqUser : public TKqStorageItem {
 public:
  TAVRIN_STORAGE_ITEM_CLASS(TKqUser, TKqStorageItem)
  using TKqStorageItem::TKqStorageItem;
  // Counts the requests instead of saving, so a test can tell how often the key called on this
  // dependent.
  void SaveIfChanged() override { ++Saves; }
  int Saves = 0;
};

class TKqCertificate : public TKqStorageItem, public IKqKeyDependent {
 public:
  TAVRIN_STORAGE_ITEM_CLASS(TKqCertificate, TKqStorageItem)
  using TKqStorageItem::TKqStorageItem;
  // Reached through IKqKeyDependent, whereas a user is told through SaveIfChanged of the storage
  // item.
  void KeyChanged() override { ++Changes; }
  int Changes = 0;
};

TEST(KqKeyStorage, ExportToDERDoesNotLoadButEqualsAndFingerprintsDo) {
  TBlobStorage storage;
  TKqKeyList list(&storage);
  TKqKey source;
  FillRSA(source, false);
  // Written straight into the map, past InternalSave, so the Log stays empty until the key itself
  // turns to the storage.
  source.WriteSSHPublicKeyBlob(storage.Stored["k"]);
  auto* key = new TKqKey(&list);  // owned by the list
  key->SetItemName("k");
  EXPECT_EQ(KqFailureOf([&] {
              TBytes der;
              key->ExportToDER(der);
            }).Code,
            seKeyNotReady);
  // The refused export did not even ask the storage. Equals below loads the key on demand and
  // leaves the single "load k".
  EXPECT_TRUE(storage.Log.empty());
  EXPECT_TRUE(key->Equals(&source));
  EXPECT_EQ(storage.Log, std::vector<std::string>{"load k"});
  EXPECT_EQ(list.GetKey(0), key);

  auto* unknown = new TKqKey(&list);
  // The storage has nothing under this name, so the load is tried and the key stays not Ready.
  unknown->SetItemName("missing");
  const auto failure = KqFailureOf([&] { source.Equals(unknown); });
  EXPECT_EQ(failure.Code, seObjNotReady);
  EXPECT_EQ(failure.Message, "TKqKey is not ready");
  std::string text;
  EXPECT_EQ(KqFailureOf([&] { unknown->GetFingerprintText(haMD5, text); }).Code, seObjNotReady);
}

TEST(KqKeyStorage, ImportSavesAndTellsDependents) {
  TBlobStorage storage;
  TKqKeyList list(&storage);
  auto* key = new TKqKey(&list);
  key->SetItemName("k");
  TKqUser user;
  TKqCertificate certificate;
  // Neither a user nor a certificate: the key has to pass over a dependent it has no message for.
  TObject bystander;
  key->AddDependent(&user);
  key->AddDependent(&certificate);
  key->AddDependent(&bystander);

  TKqKey source;
  // Filled without X because the SSH blob carries only the public part.
  FillDSA(source, false);
  TBytes blob;
  source.ExportSSHPublicKey(blob);
  key->ImportSSHPublicKey(blob);
  EXPECT_EQ(storage.Log, std::vector<std::string>{"save k"});
  // The key that was read writes the same bytes again, so nothing is lost on the way through the
  // import.
  EXPECT_EQ(storage.Stored["k"], blob);
  EXPECT_EQ(user.Saves, 1);
  EXPECT_EQ(certificate.Changes, 1);

  key->RemoveDependent(&user);
  // Assign tells dependents just as an import does; the user, no longer registered, keeps its
  // count of one.
  key->Assign(&source);
  EXPECT_EQ(user.Saves, 1);
  EXPECT_EQ(certificate.Changes, 2);
  key->RemoveDependent(&certificate);
}

TEST(KqKeyStorage, AKeyACertificateDependsOnStaysInItsList) {
  TBlobStorage first, second;
  TKqKeyList from(&first), to(&second);
  auto* key = new TKqKey(&from);
  key->SetItemName("k");
  TKqKey source;
  FillRSA(source, false);
  TBytes blob;
  source.ExportSSHPublicKey(blob);
  key->ImportSSHPublicKey(blob);
  EXPECT_EQ(key->GetKeyList(), &from);

  TKqCertificate certificate;
  key->AddDependent(&certificate);
  EXPECT_EQ(KqFailureOf([&] { (void)key->SetKeyList(&to); }).Code, seCertStorageCannotBeChanged);
  // The refusal comes before anything moves: the key is still in the first list and the second is
  // empty.
  EXPECT_EQ(key->GetKeyList(), &from);
  EXPECT_EQ(to.GetCount(), 0);
  // Staying in its own list is no move.
  EXPECT_EQ(key->SetKeyList(&from), nullptr);

  key->RemoveDependent(&certificate);
  TKqUser user;
  key->AddDependent(&user);
  // A user does not hold the key in place as a certificate does.
  EXPECT_EQ(key->SetKeyList(&to), nullptr);
  EXPECT_EQ(key->GetKeyList(), &to);
  // The move also saved the key into the storage of its new list.
  EXPECT_EQ(second.Stored["k"], blob);
  key->RemoveDependent(&user);
}

}  // namespace
}  // namespace tavrin
