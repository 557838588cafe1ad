// TKqKey's key generation: the argument errors (and that they leave a key
// untouched); RSA keys of 1024 and 2048 bits and a DSA key of 1024 bits
// checked for their structure and handed to python3-cryptography, with
// signatures crossing both ways and openssl judging the DSA primes; key pairs
// on five curves checked by python3-cryptography and ECDH with it; X25519
// against python3-nacl; replacement of a Ready key with one save per
// generation; a missing random source; four threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "crypto/crypto_library.h"
#include "crypto/ec/ec_x25519.h"
#include "crypto/random/kq_random.h"
#include "kq_key_support.h"
#include "pki/keys/kq_key.h"
#include "pki/storage/kq_storage.h"
#include "pki/storage/storage_fakes.h"
#include "pki/x509/kq_padding_mode.h"
#include "scratch_dir.h"
#include "source_dir.h"

namespace tavrin {
namespace {

using keytest::FillRSA;
using keytest::HexOf;
using storage_test::KqFailureOf;

// Generated keys are judged by outside tools as well as by their own fields. The RSA, DSA and
// curve tests write each key, and any signatures made with it, as lines of text; AskOracle hands
// these to a Python script, consumes its verdicts and returns the remaining lines, which carry the
// script's own signatures or ECDH results for our keys to confirm. Keys that must answer such
// lines stay alive in a map under the name the script repeats. The later tests put keys in a list
// over TSaveLog, whose record shows when a generation reached the storage. The fixture starts the
// library before each test, because a null random source means the library's generator.
class KqKeyGeneration : public ::testing::Test {
 protected:
  void SetUp() override { CryptoLibraryStart(); }
};

// Splits at any run of white space, so a blank line gives an empty vector, which AskOracle skips.
std::vector<std::string> Words(const std::string& Line) {
  std::istringstream in(Line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The oracle's answer to Lines, as lines of words; every "check" line must
// say ok (Checks counts them).
std::vector<std::vector<std::string>> AskOracle(const std::string& Lines, int& Checks) {
  testing::ScratchDir dir;
  const std::string file = dir.Write("generated.txt", Lines);
  const std::string out = testing::RunCommand("/usr/bin/python3 " + testing::SourceDir() +
                                              "/tests/pki/keys/key_generation_oracle.py check " + file);
  std::vector<std::vector<std::string>> answers;
  // Reset here so that the count covers this call alone. A script that prints nothing yields zero
  // checks and no answers, which is why callers compare both counts with fixed numbers: their
  // loops over the answers would pass without running once.
  Checks = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto f = Words(line);
    if (f.empty()) continue;
    if (f[0] == "check") {
      // The third word is the verdict. A shorter line compares as an empty string and fails
      // instead of being read past its end. The line is counted even when it fails, so Checks is
      // the number of verdicts, not of successes.
      EXPECT_EQ(f.size() > 2 ? f[2] : "", "ok") << line;
      ++Checks;
      continue;
    }
    answers.push_back(std::move(f));
  }
  return answers;
}

TKqHashAlgorithm HashNamed(const std::string& Name) {
  static const std::map<std::string, TKqHashAlgorithm> names = {
      {"sha1", haSHA1}, {"sha256", haSHA2_256}, {"sha384", haSHA2_384}, {"sha512", haSHA2_512}};
  // An unknown name throws std::out_of_range, so a new hash in the script's lines needs an entry
  // in the table first.
  return names.at(Name);
}

// PSS with MGF1 over the message hash and the salt of a signature line.
void UsePSS(TKqKey& Key, const std::string& Hash, const std::string& Salt) {
  TKqPSSParams params;
  params.SetDefaults();
  // Only the MGF1 hash and the salt length are set over the defaults; the message hash itself
  // travels as an argument of Sign and Verify.
  params.MaskGenHashAlgorithm = HashNamed(Hash);
  // std::stoi throws on the "-" that stands for no salt, so callers come here only for PSS lines.
  params.SaltLength = std::stoi(Salt);
  Key.SetPSSParams(&params);
}

TBytes RandomMessage(size_t Length) {
  TBytes message(Length);
  RequireRandomGenerator()->Random(message.data(), static_cast<int>(Length));
  return message;
}

// ---------------------------------------------------------------------------
// Arguments

TEST_F(KqKeyGeneration, BadArgumentsRaiseAndLeaveTheKeyAsItWas) {
  // 1000 leaves 104 when divided by 128. Zero and -1024 are multiples of 128 and are still refused
  // with the same message, so the rule also demands a positive size. For aaEC the algorithm is
  // judged before the size: 1000 gives the GenerateEC error, not the divisibility one.
  const struct {
    TKqAsymmetricAlgorithm Algorithm;
    int BitCount;
    int Code;
    const char* Message;
  } cases[] = {
      {aaRSA, 1000, seBitCountMultiple, "BitCount must be divisible 128"},
      {aaRSA, 0, seBitCountMultiple, "BitCount must be divisible 128"},
      {aaRSA, -1024, seBitCountMultiple, "BitCount must be divisible 128"},
      {aaDSA, 1000, seBitCountMultiple, "BitCount must be divisible 128"},
      {aaEC, 256, seUseGenerateECMethod, "Use the GenerateEC method to generate ECC key"},
      {aaEC, 1000, seUseGenerateECMethod, "Use the GenerateEC method to generate ECC key"},
      // A 128-bit P cannot be 1 modulo twice a 160-bit Q.
      {aaDSA, 128, seInvalidInputArgs, "Invalid input arguments"},
  };
  // Filled from the same oracle values as each key under test. Both are private, so Equals also
  // compares the private parts and would notice a partly replaced key.
  TKqKey reference;
  FillRSA(reference, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Algorithm) + " " + std::to_string(c.BitCount));
    TKqKey key;
    FillRSA(key, true);
    const auto failure = KqFailureOf([&] { key.Generate(c.Algorithm, c.BitCount, nullptr); });
    EXPECT_EQ(failure.Code, c.Code);
    EXPECT_EQ(failure.Message, c.Message);
    EXPECT_TRUE(key.Ready());
    EXPECT_TRUE(key.Equals(&reference));
  }
  TKqKey key;
  FillRSA(key, true);
  EXPECT_EQ(KqFailureOf([&] { key.GenerateEC(static_cast<TKqECName>(200), nullptr); }).Code,
            seUnknownEllipticCurveId);
  // Unlike the argument errors of Generate above, an unknown curve costs the caller the old key:
  // it ends not Ready and its RSA numbers are gone.
  EXPECT_FALSE(key.Ready());
  EXPECT_EQ(key.RSAData().N, nullptr);
}

// ---------------------------------------------------------------------------
// RSA and DSA, with python3-cryptography

TEST_F(KqKeyGeneration, RSAKeysHaveTheirSizeAndInteroperateWithPythonCryptography) {
  // Keyed by the bit count as text, the form in which the script's answer lines name the key.
  std::map<std::string, std::unique_ptr<TKqKey>> keys;
  std::ostringstream lines;
  int ourSignatures = 0;
  for (int bits : {1024, 2048}) {
    auto key = std::make_unique<TKqKey>();
    key->Generate(aaRSA, bits, nullptr);
    // Fatal, because the lines below dereference the key's numbers.
    ASSERT_TRUE(key->Ready());
    ASSERT_EQ(key->GetAlgorithm(), aaRSA);
    const TKqRSAData& k = key->RSAData();
    // The size of N does not follow from the sizes of the primes: the product of two 512-bit
    // numbers can have 1023 bits, so the generator has to choose primes whose product fills all
    // 1024.
    EXPECT_EQ(k.N->BitCount(), bits);
    EXPECT_EQ(key->GetBitCount(), bits);
    EXPECT_EQ(k.P->BitCount(), bits / 2);
    EXPECT_EQ(k.Q->BitCount(), bits / 2);
    EXPECT_EQ(HexOf(*k.E), "10001");
    EXPECT_TRUE(key->GetIsPrivate());
    lines << "rsa " << bits;
    // The script takes the numbers by position, so this order is part of the line format and can
    // change only together with the script.
    for (const TBigInteger* v : {k.N.get(), k.E.get(), k.D.get(), k.P.get(), k.Q.get(), k.U.get(), k.DP.get(),
                                 k.DQ.get()})
      lines << " " << HexOf(*v);
    lines << "\n";
    for (const char* hash : {"sha1", "sha256", "sha512"}) {
      // A "-" means PKCS #1 v1.5 without a salt, the numbers are PSS salt lengths. Three hashes by
      // three entries make nine signatures for each key, 18 in all.
      for (const char* salt : {"-", "20", "32"}) {
        const bool pss = salt[0] != '-';
        // The parameters stay on the key, so from the second hash on the PKCS #1 signature is made
        // with the previous PSS settings still in place; the padding argument of Sign alone
        // selects the scheme.
        if (pss) UsePSS(*key, hash, salt);
        const TBytes message = RandomMessage(29);
        TBytes signature;
        key->Sign(signature, message, HashNamed(hash), pss ? pmPSS : pmPKCS1);
        lines << "rsasig " << bits << (pss ? " pss " : " pkcs1 ") << hash << " " << salt << " "
              << BytesToHex(message) << " " << BytesToHex(signature) << "\n";
        ++ourSignatures;
      }
    }
    keys[std::to_string(bits)] = std::move(key);
  }
  int checks = 0;
  int theirSignatures = 0;
  for (const auto& f : AskOracle(lines.str(), checks)) {
    // The words of an answer are the kind, key size, padding, hash, salt, message and signature,
    // in the order of the lines written above.
    ASSERT_EQ(f[0], "rsasig");
    SCOPED_TRACE(f[1] + " " + f[2] + " " + f[3] + " " + f[4]);
    TKqKey& key = *keys.at(f[1]);
    const bool pss = f[2] == "pss";
    // Set anew for each PSS line, because the key still holds the hash and salt of whichever
    // signature came before.
    if (pss) UsePSS(key, f[3], f[4]);
    EXPECT_TRUE(key.Verify(HexToBytes(f[5]), HexToBytes(f[6]), HashNamed(f[3]), pss ? pmPSS : pmPKCS1));
    ++theirSignatures;
  }
  EXPECT_EQ(checks, 2 + ourSignatures);  // both keys accepted, every signature verified
  // Guards against an oracle that stops early, since the loop only judges the lines it receives.
  EXPECT_EQ(theirSignatures, 18);
}

TEST_F(KqKeyGeneration, DSAKeyHasItsStructureAndInteroperates) {
  TKqKey key;
  key.Generate(aaDSA, 1024, nullptr);
  ASSERT_TRUE(key.Ready());
  ASSERT_EQ(key.GetAlgorithm(), aaDSA);
  const TKqDSAData& k = key.DSAData();
  EXPECT_EQ(k.P->BitCount(), 1024);
  EXPECT_EQ(key.GetBitCount(), 1024);
  EXPECT_EQ(k.Q->BitCount(), 160);
  // Q must divide P - 1, or there would be no subgroup of order Q for G to generate.
  EXPECT_TRUE(k.P->SubtractInt(1)->Modulo(*k.Q)->IsZero());
  EXPECT_TRUE(k.G->GreaterThan(*TBigInteger::CreateFromInt(1)));
  // Together with G > 1 this fixes the order of G: it divides the prime Q and is not 1, so it is Q
  // itself.
  EXPECT_EQ(HexOf(*k.G->ModPow(*k.Q, *k.P)), "1");
  EXPECT_TRUE(k.X->GreaterThan(*TBigInteger::CreateFromInt(1)));
  // With the check above this keeps X from 2 to Q - 2. For a Q of 11 the allowed values would be 2
  // to 9.
  EXPECT_TRUE(k.X->LessThan(*k.Q->SubtractInt(1)));
  EXPECT_TRUE(k.Y->IsEqual(*k.G->ModPow(*k.X, *k.P)));
  for (const TBigInteger* prime : {k.P.get(), k.Q.get()}) {
    const std::string hex = HexOf(*prime);
    const std::string verdict = testing::RunCommand("openssl prime -hex " + hex);
    // For a composite number openssl prints "is not prime", which does not contain the text
    // searched for.
    EXPECT_NE(verdict.find(" is prime"), std::string::npos) << verdict;
  }

  std::ostringstream lines;
  lines << "dsa 1024";
  for (const TBigInteger* v : {k.P.get(), k.Q.get(), k.G.get(), k.Y.get(), k.X.get()}) lines << " " << HexOf(*v);
  lines << "\n";
  // A SHA-256 digest is longer than the 160-bit Q, so both sides have to shorten it to its
  // leftmost 160 bits in the same way; SHA-1 fits exactly.
  for (const char* hash : {"sha1", "sha256"}) {
    const TBytes message = RandomMessage(31);
    TBytes signature;
    key.Sign(signature, message, HashNamed(hash), pmPKCS1);
    lines << "dsasig 1024 " << hash << " " << BytesToHex(message) << " " << BytesToHex(signature) << "\n";
  }
  int checks = 0;
  int theirSignatures = 0;
  for (const auto& f : AskOracle(lines.str(), checks)) {
    ASSERT_EQ(f[0], "dsasig");
    EXPECT_TRUE(key.Verify(HexToBytes(f[3]), HexToBytes(f[4]), HashNamed(f[2]), pmPKCS1)) << f[2];
    ++theirSignatures;
  }
  // One verdict for the key and one for each of the two signatures.
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(theirSignatures, 2);
}

// ---------------------------------------------------------------------------
// Elliptic curves

TEST_F(KqKeyGeneration, CurveKeyPairsAreOnTheirCurvesAndAgreeWithPythonCryptography) {
  // KeySize is the field size in whole bytes, rounded up: 521 bits need 66 bytes and 283 bits need
  // 36. The last curve is over a binary field, the others are over prime fields.
  const struct {
    TKqECName Name;
    const char* Text;
    int KeySize;
  } curves[] = {{secp256r1, "secp256r1", 32},
                {secp384r1, "secp384r1", 48},
                {secp521r1, "secp521r1", 66},
                {secp256k1, "secp256k1", 32},
                {sect283k1, "sect283k1", 36}};
  std::map<std::string, std::unique_ptr<TKqKey>> keys;
  std::ostringstream lines;
  for (const auto& c : curves) {
    SCOPED_TRACE(c.Text);
    auto key = std::make_unique<TKqKey>();
    key->GenerateEC(c.Name, nullptr);
    ASSERT_TRUE(key->Ready());
    EXPECT_EQ(key->GetAlgorithm(), aaEC);
    EXPECT_EQ(key->GetKeySize(), c.KeySize);
    EXPECT_TRUE(key->GetIsPrivate());
    const TKqECData& k = key->ECData();
    EXPECT_EQ(k.ECName, c.Name);
    EXPECT_TRUE(k.ECCryptography->IsNamedCurve);
    TBytes point;
    k.ECCryptography->EncodePoint(point, k.PublicPoint.get());
    // Decoding checks the point against the curve equation (226 otherwise).
    EXPECT_NO_THROW(k.ECCryptography->DecodePoint(point, 0, static_cast<int>(point.size())));
    // The private key is held through a general field type and is a TBigInteger on these curves.
    // The cast is unchecked and would be wrong for an X25519 key, whose private part is a
    // T32BytesField.
    lines << "ec " << c.Text << " " << HexOf(static_cast<const TBigInteger&>(*k.PrivateKey)) << " "
          << BytesToHex(point) << "\n";
    keys[c.Text] = std::move(key);
  }
  int checks = 0;
  int agreements = 0;
  for (const auto& f : AskOracle(lines.str(), checks)) {
    ASSERT_EQ(f[0], "ecdh");
    SCOPED_TRACE(f[1]);
    const TKqECData& k = keys.at(f[1])->ECData();
    const TBytes peerBytes = HexToBytes(f[2]);
    // The second word of the answer is the peer's public point, and the third after the kind is
    // the X coordinate the script computed from its own private key and our public point.
    auto peer = k.ECCryptography->DecodePoint(peerBytes, 0, static_cast<int>(peerBytes.size()));
    auto shared = k.ECCryptography->MulPoint(peer.get(), k.PrivateKey.get());
    TBytes encoded;
    k.ECCryptography->EncodePoint(encoded, shared.get());
    // The encoding starts with one byte for the point's form, then X in Size bytes. On secp256r1
    // that takes bytes 1 to 32. X keeps its leading zeros, so the texts compare at a fixed width.
    const TBytes x(encoded.begin() + 1, encoded.begin() + 1 + k.ECCryptography->Size);
    EXPECT_EQ(BytesToHex(x), f[3]);
    ++agreements;
  }
  EXPECT_EQ(checks, 5);
  EXPECT_EQ(agreements, 5);
}

TEST_F(KqKeyGeneration, X25519KeyMatchesNacl) {
  std::ostringstream lines;
  for (int i = 0; i < 4; ++i) {
    TKqKey key;
    key.GenerateEC(x25519, nullptr);
    ASSERT_TRUE(key.Ready());
    EXPECT_EQ(key.GetKeySize(), 32);
    const TKqECData& k = key.ECData();
    EXPECT_EQ(k.ECName, x25519);
    // Ed25519 and X25519 keys share the x25519 curve name; the engine's Mode tells them apart, and
    // phPure is the X25519 one.
    EXPECT_EQ(static_cast<const TKqECCryptographyX25519&>(*k.ECCryptography).Mode, phPure);
    const TBytes priv = static_cast<const T32BytesField&>(*k.PrivateKey).GetBytes();
    EXPECT_EQ(priv.size(), 32u);
    TBytes pub;
    k.ECCryptography->EncodePoint(pub, k.PublicPoint.get());
    lines << "x25519 " << BytesToHex(priv) << " " << BytesToHex(pub) << "\n";
  }
  int checks = 0;
  // The script only judges these keys and sends nothing back, so an answer line would itself be a
  // mistake.
  EXPECT_TRUE(AskOracle(lines.str(), checks).empty());
  EXPECT_EQ(checks, 4);
}

// ---------------------------------------------------------------------------
// Replacement, saving, the random source

// Records each save with the algorithm and size of the key saved.
class TSaveLog : public TKqStorage {
 public:
  std::vector<std::string> Saves;

 protected:
  void InternalLoad(TKqStorageItem*) override {}
  void InternalSave(TKqStorageItem* Item) override {
    // The cast holds because the lists in these tests contain only TKqKey items. Algorithm and
    // size are read during the save, so the new key must be complete by then.
    const auto* key = static_cast<TKqKey*>(Item);
    Saves.push_back(Item->ItemName() + " " + std::to_string(key->GetAlgorithm()) + " " +
                    std::to_string(key->GetBitCount()));
  }
  void InternalDelete(TKqStorageItem*) override {}
  void InternalRename(TKqStorageItem*, const std::string&, bool) override {}
  void InternalGetNames(const TKqStorageItemClass&, TStringList&) override {}
  void InternalDeleteStorage() override {}
};

// Has to build the same text as InternalSave, field for field, because the tests compare the two
// as strings.
std::string Saved(const char* Name, TKqAsymmetricAlgorithm Algorithm, int Bits) {
  return std::string(Name) + " " + std::to_string(Algorithm) + " " + std::to_string(Bits);
}

TEST_F(KqKeyGeneration, GeneratingReplacesAReadyKeyAndSavesItOnce) {
  TSaveLog storage;
  TKqKeyList list(&storage);
  auto* key = new TKqKey(&list);  // owned by the list
  // The storage knows the key by this name. Naming the still empty key records no save, as the
  // single entry expected after the first Generate shows.
  key->SetItemName("k");

  key->Generate(aaRSA, 1024, nullptr);
  EXPECT_EQ(storage.Saves, std::vector<std::string>{Saved("k", aaRSA, 1024)});
  key->GenerateEC(secp256r1, nullptr);
  EXPECT_EQ(key->GetAlgorithm(), aaEC);
  EXPECT_EQ(key->GetKeySize(), 32);
  EXPECT_EQ(key->RSAData().N, nullptr);  // the RSA material is gone
  EXPECT_EQ(key->RSAData().D, nullptr);
  // From one curve to another the algorithm stays aaEC, so only ECName shows that the engine and
  // the key pair were replaced.
  key->GenerateEC(x25519, nullptr);
  EXPECT_EQ(key->ECData().ECName, x25519);
  key->Generate(aaDSA, 1024, nullptr);
  EXPECT_EQ(key->ECData().ECCryptography, nullptr);
  EXPECT_EQ(key->ECData().PrivateKey, nullptr);
  // The two aaEC entries are equal because secp256r1 and x25519 both report 256 bits. Four
  // generations give four entries, so none of them saved twice.
  EXPECT_EQ(storage.Saves, (std::vector<std::string>{Saved("k", aaRSA, 1024), Saved("k", aaEC, 256),
                                                     Saved("k", aaEC, 256), Saved("k", aaDSA, 1024)}));

  // A failed generation is neither Ready nor saved.
  EXPECT_EQ(KqFailureOf([&] { key->GenerateEC(static_cast<TKqECName>(99), nullptr); }).Code,
            seUnknownEllipticCurveId);
  EXPECT_FALSE(key->Ready());
  // The previous DSA key is gone as well: a failed GenerateEC does not put the old material back.
  EXPECT_EQ(key->DSAData().X, nullptr);
  EXPECT_EQ(storage.Saves.size(), 4u);
}

TEST_F(KqKeyGeneration, WithoutARandomSourceTheKeyIsLeftNotReady) {
  StopRandomGenerator();
  // Restarts the generator however the test ends, even by an exception, because it is shared by
  // the whole process.
  struct TRestart {
    ~TRestart() { StartRandomGenerator(); }
  } restart;
  const std::function<void(TKqKey&)> generators[] = {
      [](TKqKey& Key) { Key.Generate(aaRSA, 1024, nullptr); },
      [](TKqKey& Key) { Key.Generate(aaDSA, 1024, nullptr); },
      [](TKqKey& Key) { Key.GenerateEC(secp256r1, nullptr); },
      [](TKqKey& Key) { Key.GenerateEC(x25519, nullptr); },
  };
  for (size_t i = 0; i < std::size(generators); ++i) {
    SCOPED_TRACE(i);
    TKqKey key;
    FillRSA(key, true);
    // Stays in place if nothing is thrown, so a generation that wrongly succeeds fails the
    // comparison below.
    std::string message = "<no exception>";
    bool kqError = false;
    try {
      generators[i](key);
    } catch (const EKqError& e) {
      kqError = true;
      message = e.Message();
    } catch (const Exception& e) {
      message = e.Message();
    }
    EXPECT_EQ(message, "Internal Error");
    EXPECT_FALSE(kqError);  // the plain exception
    // The missing source is not treated like a bad argument: the RSA key filled in above has
    // already been given up.
    EXPECT_FALSE(key.Ready());
    EXPECT_EQ(key.RSAData().N, nullptr);
  }
  // A source of the caller's own needs no library generator.
  const TIntfPtr<IKqRandom> own(MakeIntf<TKqRandomLFSR>());
  // The library generator is still stopped here, as restart acts only at the end of the test, so
  // these two calls succeed on the given source alone.
  TKqKey key;
  key.GenerateEC(secp256r1, own.get());
  EXPECT_TRUE(key.Ready());
  key.Generate(aaRSA, 512, own.get());
  EXPECT_EQ(key.GetBitCount(), 512);
}

// ---------------------------------------------------------------------------
// Threads

TEST_F(KqKeyGeneration, FourThreadsGenerateIntoFourKeysOfOneList) {
  TSaveLog storage;
  TKqKeyList list(&storage);
  TKqKey* keys[4];
  // All keys join the list before a thread starts, so the threads never change the list's
  // membership, only their own key.
  for (int i = 0; i < 4; ++i) {
    keys[i] = new TKqKey(&list);  // owned by the list
    keys[i]->SetItemName("k" + std::to_string(i));
  }
  const TKqECName curves[4] = {secp256r1, x25519, sect283k1, secp384r1};
  std::atomic<int> verified{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value; by reference the threads would read the loop counter while
    // it changes and after it is gone.
    threads.emplace_back([&, i] {
      TKqKey& key = *keys[i];
      for (int round = 0; round < 2; ++round) {
        // The null source makes the four threads draw from the one library generator at the same
        // time.
        key.Generate(aaRSA, 512, nullptr);
        const TBytes message(16, static_cast<uint8_t>(i));
        TBytes signature;
        key.Sign(signature, message, haSHA2_256, pmPKCS1);
        if (key.Verify(message, signature, haSHA2_256, pmPKCS1)) ++verified;
        key.GenerateEC(curves[i], nullptr);
        if (key.GetAlgorithm() == aaEC && key.ECData().ECName == curves[i]) ++verified;
      }
    });
  }
  // Joining comes before the counts are read and before the list destroys the keys the threads
  // work on.
  for (auto& t : threads) t.join();
  // Four threads, two rounds and two checks in each round make 16. The saves come to the same
  // number because each round generates two keys.
  EXPECT_EQ(verified.load(), 16);
  EXPECT_EQ(storage.Saves.size(), 16u);
}

}  // namespace
}  // namespace tavrin
