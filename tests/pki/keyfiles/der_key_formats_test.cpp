// RSA and DSA key files against OpenSSL and python3-cryptography: keys made
// at test time import in every DER form with the numbers the oracle reads
// from the same file; our PKCS#1 and PKCS#8 writes equal OpenSSL's bytes and
// load in both oracles; encrypted PKCS#8 goes both ways for every cipher,
// key lengths on a block boundary included; CryptoAPI blobs from OpenSSL and
// from a Python fixture import, and bad blobs give their codes. Then the
// kind detection order, the swapped coefficient, the DSA Y rule, and the
// block padding over Wycheproof's AES-CBC-PKCS5 vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "crypto/bigint/big_integer.h"
#include "crypto/cipher_factory.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/asn1/asn1_test_util.h"
#include "pki/keyfiles/kq_block_padding.h"
#include "pki/keys/kq_key.h"
#include "pki/keys/kq_key_support.h"
#include "source_dir.h"
#include "vector_files.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using asn1test::ReadFileBytes;
using keytest::HexOf;
using testing::RunCommand;
using testing::ScratchDir;

using Numbers = std::map<std::string, std::string>;

// The \xa9 escape ends at y because y is not a hex digit. The blank would split the password into
// two shell words, so command lines take it through Quoted.
const std::string kPassword = "k\xc3\xa9y pass";  // UTF-8, a blank

// Text goes between the quotes unescaped, so it must not hold a single quote itself.
std::string Quoted(const std::string& Text) { return "'" + Text + "'"; }

// Args starts with the oracle's subcommand and is pasted in as it stands; the caller quotes
// whatever may hold a blank. The return value is what RunCommand gives back, which OracleNumbers
// then parses.
std::string Oracle(const std::string& Args) {
  return RunCommand("/usr/bin/python3 " + testing::SourceDir() + "/tests/pki/keyfiles/der_key_oracle.py " + Args);
}

// The oracle's numbers of a DER file.
Numbers OracleNumbers(const std::string& Path, const std::string& Password = "") {
  // Each line is cut at its first '=', so "e=10001" becomes numbers["e"] = "10001", and lines
  // without '=' are skipped. The values stay text and are compared as strings with HexOf, so both
  // sides must spell hex alike.
  Numbers numbers;
  const std::string out = Oracle("numbers " + Path + (Password.empty() ? "" : " " + Quoted(Password)));
  for (const std::string& line : asn1test::SplitLines(out))
    if (const size_t eq = line.find('='); eq != std::string::npos) numbers[line.substr(0, eq)] = line.substr(eq + 1);
  return numbers;
}

// A null number leaves its name out of the map instead of storing an empty string. A public key
// therefore yields a map that can equal the result of PublicOnly.
void Put(Numbers& Out, const char* Name, const std::unique_ptr<TBigInteger>& Value) {
  if (Value) Out[Name] = HexOf(*Value);
}

// Our key's numbers under the oracle's names (U is Q^-1 mod P, its iqmp).
Numbers KeyNumbers(const TKqKey& Key) {
  Numbers n;
  if (Key.GetAlgorithm() == aaRSA) {
    const TKqRSAData& r = Key.RSAData();
    // The names p and q are used for RSA primes here and for DSA domain parameters below, so a map
    // is only comparable with one of the same algorithm.
    Put(n, "n", r.N), Put(n, "e", r.E), Put(n, "d", r.D), Put(n, "p", r.P), Put(n, "q", r.Q), Put(n, "u", r.U);
  } else {
    const TKqDSAData& d = Key.DSAData();
    Put(n, "p", d.P), Put(n, "q", d.Q), Put(n, "g", d.G), Put(n, "y", d.Y), Put(n, "x", d.X);
  }
  return n;
}

// One set of keys for the whole suite.
class DERKeyFiles : public asn1test::PkiTest {
 protected:
  // googletest runs this once per suite, and EncryptedPKCS8 inherits it, so that suite gets its
  // own directory and fresh keys. The order matters: parameters come before keys, PEM keys before
  // the DER forms, and the .p8 files before the oracle calls that read them.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<ScratchDir>();
    const auto openssl = [](const std::string& Args) { RunCommand("openssl " + Args + " 2>/dev/null"); };
    openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + F("rsa.pem"));
    openssl("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out " + F("dsaparam.pem"));
    openssl("genpkey -paramfile " + F("dsaparam.pem") + " -out " + F("dsa.pem"));
    // CryptoAPI's DSS blobs hold a 160-bit Q.
    openssl("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt dsa_paramgen_q_bits:160"
            " -out " + F("dss.param"));
    openssl("genpkey -paramfile " + F("dss.param") + " -out " + F("dss.pem"));
    openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + F("ec.pem"));
    // Each key gets four DER files told apart by extension: .p1 is the traditional form, .p8
    // unencrypted PKCS#8, .spki the public key, and .info what the oracle derives from .p8. Tests
    // build file names from this scheme.
    for (const char* k : {"rsa", "dsa", "dss"}) {
      const std::string in = F(std::string(k) + ".pem");
      openssl("pkey -in " + in + " -traditional -outform DER -out " + F(std::string(k) + ".p1"));
      openssl("pkcs8 -topk8 -nocrypt -in " + in + " -outform DER -out " + F(std::string(k) + ".p8"));
      openssl("pkey -in " + in + " -pubout -outform DER -out " + F(std::string(k) + ".spki"));
      Oracle("key-info " + F(std::string(k) + ".p8") + " " + F(std::string(k) + ".info"));
    }
    openssl("rsa -in " + F("rsa.pem") + " -RSAPublicKey_out -outform DER -out " + F("rsa.p1pub"));
    openssl("rsa -in " + F("rsa.pem") + " -outform MSBLOB -out " + F("rsa.blob"));
    openssl("rsa -in " + F("rsa.pem") + " -pubout -outform MSBLOB -out " + F("rsa.pubblob"));
    // Both DSS blobs come from the same .p8 that PrivateNumbers reads, so the expected numbers and
    // the blobs belong to one key.
    Oracle("dss-blob " + F("dss.p8") + " " + F("dss.blob") + " private");
    Oracle("dss-blob " + F("dss.p8") + " " + F("dss.pubblob") + " public");
    openssl("ec -in " + F("ec.pem") + " -outform DER -out " + F("ec.p1"));
    openssl("pkey -in " + F("ec.pem") + " -pubout -outform DER -out " + F("ec.spki"));
    openssl("genpkey -algorithm ed25519 -outform DER -out " + F("ed.p8"));
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static std::string F(const std::string& Name) { return dir_->File(Name); }
  static TBytes Read(const std::string& Name) { return ReadFileBytes(F(Name)); }

  // The private numbers of a key file, as the oracle reads its PKCS#8 form.
  static Numbers PrivateNumbers(const std::string& Key) { return OracleNumbers(F(Key + ".p8")); }
  // An "n" marks an RSA key, whose p and q are secret. In a DSA map p and q are public parameters
  // and must stay, so only x is removed there.
  static Numbers PublicOnly(Numbers N) {
    if (N.count("n") != 0) {
      for (const char* name : {"d", "p", "q", "u"}) N.erase(name);
    }
    N.erase("x");
    return N;
  }

  static std::unique_ptr<ScratchDir> dir_;
};

std::unique_ptr<ScratchDir> DERKeyFiles::dir_;

// ---------------------------------------------------------------------------
// Reading

TEST_F(DERKeyFiles, ImportsEveryFormWithTheOraclesNumbers) {
  const struct {
    const char* File;
    TKqKeyExFormat Format;
    TKqAsymmetricAlgorithm Algorithm;
    bool IsPublic;
  } cases[] = {
      {"rsa.p1", kefDefault, aaRSA, false},     {"rsa.p1pub", kefDefault, aaRSA, true},
      {"rsa.p8", kefPKCS8, aaRSA, false},       {"rsa.spki", kefOpenSSL, aaRSA, true},
      {"rsa.info", kefOpenSSL, aaRSA, false},   {"dsa.p1", kefDefault, aaDSA, false},
      {"dsa.p8", kefPKCS8, aaDSA, false},       {"dsa.spki", kefOpenSSL, aaDSA, true},
      {"dsa.info", kefOpenSSL, aaDSA, false},   {"rsa.blob", kefPVK, aaRSA, false},
      {"rsa.pubblob", kefPVK, aaRSA, true},     {"dss.blob", kefPVK, aaDSA, false},
      {"dss.pubblob", kefPVK, aaDSA, true},
  };
  // Expected numbers come from the key's .p8 file whatever form is being imported, which ties the
  // different encodings of one key to a single set of values.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    // The first three letters of a file name select the key: "rsa.p1pub" gives "rsa", whose
    // numbers are read from rsa.p8. A new row needs a file name that keeps to this.
    const std::string key = std::string(c.File).substr(0, 3);
    const Numbers expected = c.IsPublic ? PublicOnly(PrivateNumbers(key)) : PrivateNumbers(key);
    // The oracle reads the file itself where it knows the form.
    const std::string file = c.File;
    if (file.find("blob") == std::string::npos && file.find("info") == std::string::npos) {
      EXPECT_EQ(OracleNumbers(F(file)), expected);
    }
    TKqKey k;
    k.ImportByExFormat(Read(c.File), c.Format, c.Algorithm, c.IsPublic);
    EXPECT_EQ(k.GetAlgorithm(), c.Algorithm);
    EXPECT_EQ(k.GetIsPrivate(), !c.IsPublic);
    // The whole maps are compared, so a private number left in a public import fails just as a
    // missing one does.
    EXPECT_EQ(KeyNumbers(k), expected);
  }
}

TEST_F(DERKeyFiles, DetectsKindsLargestStructureFirst) {
  const struct {
    const char* File;
    TKqAsymmetricAlgorithm Algorithm;
    bool IsPublic;
  } cases[] = {
      // Nine integers also fill the six of a DSA private key...
      {"rsa.p1", aaRSA, false},
      {"dsa.p1", aaDSA, false},
      {"rsa.p1pub", aaRSA, true},
      {"ec.p1", aaEC, false},
      {"ec.spki", aaEC, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    // The outputs start with values that a detection must overwrite: isPublic is the opposite of
    // the expected answer in every row, and aaEC is wrong for the RSA and DSA rows.
    TKqAsymmetricAlgorithm algorithm = aaEC;
    bool isPublic = !c.IsPublic;
    ASSERT_TRUE(TKqKey::DetectDERKeyKind(Read(c.File), algorithm, isPublic));
    EXPECT_EQ(algorithm, c.Algorithm);
    EXPECT_EQ(isPublic, c.IsPublic);
  }
  // ...and four integers fill the two of an RSA public key.
  TKqKey dsa;
  dsa.ImportByExFormat(Read("dsa.p1"), kefDefault, aaDSA, false);
  TBytes dsaPublic;
  dsa.ExportPKCS1(dsaPublic, true, "");
  // Both starting values are wrong answers for a DSA public key, so the checks below show that
  // detection wrote them.
  TKqAsymmetricAlgorithm algorithm = aaRSA;
  bool isPublic = false;
  ASSERT_TRUE(TKqKey::DetectDERKeyKind(dsaPublic, algorithm, isPublic));
  EXPECT_EQ(algorithm, aaDSA);
  EXPECT_TRUE(isPublic);

  // This is a well-formed SEQUENCE holding the single INTEGER 1. It fits no known key structure,
  // so detection returns false rather than throwing.
  EXPECT_FALSE(TKqKey::DetectDERKeyKind(asn1test::HexBytes("3003 020101"), algorithm, isPublic));
  // The length byte 82 announces two more length bytes and only one follows. That is not DER at
  // all, so it raises an error instead of returning false.
  const TBytes malformed = asn1test::HexBytes("30 82 01");
  ExpectKqError(seWrongDataFormat, [&] { TKqKey::DetectDERKeyKind(malformed, algorithm, isPublic); }, "malformed DER");
}

TEST_F(DERKeyFiles, CoefficientOfTheOtherOrderSwapsThePrimes) {
  Oracle("swapped-pkcs1 " + F("rsa.p1") + " " + F("rsa.swapped"));
  TKqKey k;
  k.ImportByExFormat(Read("rsa.swapped"), kefDefault, aaRSA, false);
  // The match includes p, q and u, so the import must end with the primes in the order for which U
  // is Q^-1 mod P.
  EXPECT_EQ(KeyNumbers(k), PrivateNumbers("rsa"));
  TBytes out;
  k.ExportPKCS1(out, false, "");
  // PKCS#1 also stores d mod (p-1) and d mod (q-1). Byte equality shows that these two follow the
  // primes when they change places.
  EXPECT_EQ(out, Read("rsa.p1"));

  // A coefficient of neither order is a broken key.
  k.RSAData().U = k.RSAData().U->AddInt(1);
  // The export writes the altered coefficient without complaint, so the error expected below has
  // to come from the import.
  TBytes broken;
  k.ExportPKCS1(broken, false, "");
  TKqKey again;
  ExpectKqError(seBrokenKey, [&] { again.ImportByExFormat(broken, kefDefault, aaRSA, false); }, "bad coefficient");
  // A failed import must not leave the key usable.
  EXPECT_FALSE(again.Ready());
}

TEST_F(DERKeyFiles, DSAKeepsYOfPKCS1AndRecomputesItElsewhere) {
  TKqKey k;
  k.ImportByExFormat(Read("dss.p1"), kefDefault, aaDSA, false);
  const std::string y = HexOf(*k.DSAData().Y);
  // Y is now inconsistent with X, and y keeps the right value. The two exports that follow differ
  // in whether they carry Y, which makes the wrong value a tracer for where an import takes Y
  // from.
  k.DSAData().Y = k.DSAData().Y->AddInt(1);
  const std::string otherY = HexOf(*k.DSAData().Y);
  TBytes pkcs1, pkcs8;
  k.ExportPKCS1(pkcs1, false, "");
  k.ExportPKCS8(pkcs8);

  TKqKey fromPKCS1;
  fromPKCS1.ImportByExFormat(pkcs1, kefDefault, aaDSA, false);
  // PKCS#1 stores Y as a field of its own, and the import takes it as read, even though it is not
  // G^X mod P.
  EXPECT_EQ(HexOf(*fromPKCS1.DSAData().Y), otherY);
  TKqKey fromPKCS8;
  fromPKCS8.ImportByExFormat(pkcs8, kefPKCS8, aaDSA, false);
  // A PKCS#8 DSA key holds the parameters and X but no Y, so the import computes G^X mod P and
  // arrives at the original value, not the altered one.
  EXPECT_EQ(HexOf(*fromPKCS8.DSAData().Y), y);
}

TEST_F(DERKeyFiles, StructuresThatDoNotFitAreNotRecognised) {
  // 1.3.101.100 names curve25519 only in public keys.
  TBytes ed = Read("ed.p8");
  // Tag 06, length 3, then 2B for 1.3, 65 for 101 and 70 for 112: the ed25519 identifier.
  const TBytes edOID = asn1test::HexBytes("06 03 2B 65 70");
  auto at = std::search(ed.begin(), ed.end(), edOID.begin(), edOID.end());
  ASSERT_NE(at, ed.end());
  // Index 4 is the last byte of the identifier. Changing 112 to 100 keeps its length, so the
  // lengths of the enclosing DER stay right and only the algorithm differs.
  at[4] = 0x64;
  TBytes unknown = ed;
  // The iterator belongs to ed, so it is turned into an offset before it is applied to the copy.
  unknown[static_cast<size_t>(at - ed.begin()) + 4] = 0x01;  // 1.3.101.1

  const struct {
    const char* What;
    TBytes Data;
    TKqKeyExFormat Format;
    TKqAsymmetricAlgorithm Algorithm;
    bool IsPublic;
  } cases[] = {
      {"PKCS#8 with 1.3.101.100", ed, kefPKCS8, aaRSA, false},
      {"PKCS#8 with another OID", unknown, kefPKCS8, aaRSA, false},
      {"PKCS#8 given a PKCS#1 key", Read("rsa.p1"), kefPKCS8, aaRSA, false},
      {"RSA PKCS#1 given a DSA key", Read("dsa.spki"), kefDefault, aaRSA, false},
      {"OpenSSL private given a public key", Read("rsa.spki"), kefOpenSSL, aaRSA, false},
      {"OpenSSL public given a private key", Read("rsa.p1"), kefOpenSSL, aaRSA, true},
  };
  // These inputs parse as DER but do not match the requested structure, which gives seBrokenKey.
  // The truncated input after the loop does not parse, which gives seWrongDataFormat.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TKqKey k;
    ExpectKqError(seBrokenKey, [&] { k.ImportByExFormat(c.Data, c.Format, c.Algorithm, c.IsPublic); }, c.What);
    EXPECT_FALSE(k.Ready());
  }
  TKqKey k;
  const TBytes malformed = asn1test::HexBytes("30 82 01");
  ExpectKqError(seWrongDataFormat, [&] { k.ImportByExFormat(malformed, kefPKCS8, aaRSA, false); }, "malformed DER");
}

TEST_F(DERKeyFiles, DSACertificateKey) {
  TKqASN1TemplateSlot spki("SEQ {SEQ {OID, \"Params\" ANY}, \"Key\" BIT}");
  TKqASN1Compiler c;
  ASSERT_TRUE(c.Parse(spki, Read("dsa.spki")));
  // The parameters are passed on as a complete encoding, tag and length included, while the key is
  // passed as the contents of its BIT STRING, which for DSA is itself a DER INTEGER holding Y.
  const TBytes params = c.GetItem("Params")->GetEncodedData();
  const TBytes bits = c.GetItem("Key")->GetAsBytes();
  TKqKey k;
  k.ImportDSACertificateKey(bits, params);
  EXPECT_TRUE(k.Ready());
  EXPECT_EQ(KeyNumbers(k), PublicOnly(PrivateNumbers("dsa")));

  // A well-formed OCTET STRING of one byte where the INTEGER Y is due.
  const TBytes notAnInteger = asn1test::HexBytes("04 01 00");
  ExpectKqError(seBrokenKey, [&] { TKqKey().ImportDSACertificateKey(notAnInteger, params); }, "key bits");
  // The key bits encode an INTEGER, but the parameters must be a SEQUENCE of P, Q and G.
  ExpectKqError(seBrokenKey, [&] { TKqKey().ImportDSACertificateKey(bits, bits); }, "parameters");
}

// ---------------------------------------------------------------------------
// Writing

TEST_F(DERKeyFiles, ExportsEqualOpenSSLsAndLoadInTheOracles) {
  for (const char* name : {"rsa", "dsa"}) {
    SCOPED_TRACE(name);
    const std::string key = name;
    TKqKey k;
    // aaRSA is passed for the DSA file too. PKCS#8 names its own algorithm, and the checks below
    // need that one to win over the argument.
    k.ImportByExFormat(Read(key + ".p8"), kefPKCS8, aaRSA, false);
    TBytes pkcs1, pkcs8, pub;
    k.ExportPKCS1(pkcs1, false, "");
    k.ExportPKCS8(pkcs8);
    k.ExportPKCS1(pub, true, "");
    EXPECT_EQ(pkcs1, Read(key + ".p1"));
    EXPECT_EQ(pkcs8, Read(key + ".p8"));
    dir_->Write(key + ".our8", pkcs8);
    dir_->Write(key + ".our1", pkcs1);
    RunCommand("openssl pkey -inform DER -in " + F(key + ".our8") + " -check -noout > /dev/null");
    // The key name doubles as the OpenSSL subcommand, "rsa" or "dsa", so a new name in the loop
    // must be one as well.
    RunCommand("openssl " + key + " -inform DER -in " + F(key + ".our1") + " -noout -text > /dev/null 2>&1");
    EXPECT_EQ(OracleNumbers(F(key + ".our8")), PrivateNumbers(key));
    EXPECT_EQ(OracleNumbers(F(key + ".our1")), PrivateNumbers(key));

    TKqKey back;
    back.ImportByExFormat(pub, kefDefault, k.GetAlgorithm(), true);
    EXPECT_EQ(KeyNumbers(back), PublicOnly(PrivateNumbers(key)));
    // OpenSSL gives a PKCS#1 public file for RSA only, so the DSA public form is checked through
    // our own import above.
    if (key == "rsa") {
      EXPECT_EQ(pub, Read("rsa.p1pub"));
      dir_->Write("rsa.ourpub", pub);
      RunCommand("openssl rsa -RSAPublicKey_in -inform DER -in " + F("rsa.ourpub") + " -noout -text > /dev/null");
      EXPECT_EQ(OracleNumbers(F("rsa.ourpub")), PublicOnly(PrivateNumbers(key)));
    }
    // PrivateKeyInfo has no public form.
    ExpectKqError(seNotCompatibleFormatWithPublicKeyOnly, [&] { TBytes d; back.ExportPKCS8(d); }, "public PKCS#8");
  }
  TKqKey empty;
  ExpectKqError(seKeyNotReady, [&] { TBytes d; empty.ExportPKCS1(d, false, ""); }, "not ready");
  ExpectKqError(seKeyNotReady, [&] { TBytes d; empty.ExportPKCS8(d); }, "not ready");

  // The key's own DER entry is its PKCS#1 form.
  TKqKey rsa;
  rsa.ImportByExFormat(Read("rsa.p1"), kefDefault, aaRSA, false);
  TBytes der;
  rsa.ExportToDER(der);
  EXPECT_EQ(der, Read("rsa.p1"));
}

// Integers with the top bit set get a 00 in front; zero is one 00 byte.
TEST_F(DERKeyFiles, IntegersAreWrittenMinimal) {
  TKqKey k;
  k.SetAlgorithm(aaRSA);
  k.RSAData().N = keytest::Hex("80ff");
  k.RSAData().E = keytest::Hex("0");
  // The numbers are set by hand rather than imported, and an export of a key that is not ready
  // fails with seKeyNotReady.
  k.MarkReady();
  TBytes out;
  k.ExportPKCS1(out, true, "");
  // 80ff has its top bit set and would read as negative, so it takes three bytes with the leading
  // 00. With headers the integers take 5 and 3 bytes, hence the sequence length 08.
  EXPECT_EQ(out, asn1test::HexBytes("30 08 02 03 00 80 ff 02 01 00"));
}

// ---------------------------------------------------------------------------
// Encrypted PKCS#8

class EncryptedPKCS8 : public DERKeyFiles {
 protected:
  // A PKCS#8 file that OpenSSL encrypts with Options.
  static std::string OpenSSLEncrypted(const std::string& Key, const std::string& Options, const std::string& Out) {
    // RC4 and single DES live in OpenSSL's legacy provider. Naming a provider turns off the
    // implicit loading of the default one, so that has to be named too.
    RunCommand("openssl pkcs8 -topk8 -provider legacy -provider default -inform DER -in " + F(Key) + " " + Options +
               " -passout " +
               Quoted("pass:" + kPassword) + " -outform DER -out " + F(Out));
    return F(Out);
  }

  // Decrypts ours both with OpenSSL and python3-cryptography.
  static void ExpectOraclesOpen(const TBytes& Encrypted, const std::string& Key) {
    // The file stays behind after the check, and OursOpenInTheOracles reads ours.enc again with
    // asn1parse.
    dir_->Write("ours.enc", Encrypted);
    // With -nocrypt, -topk8 writes the decrypted key as plain PKCS#8, so the output can be
    // compared byte for byte with the file the key came from.
    RunCommand("openssl pkcs8 -topk8 -nocrypt -inform DER -in " + F("ours.enc") + " -passin " +
               Quoted("pass:" + kPassword) + " -outform DER -out " + F("ours.dec"));
    EXPECT_EQ(ReadFileBytes(F("ours.dec")), Read(Key));
    EXPECT_EQ(OracleNumbers(F("ours.enc"), kPassword), OracleNumbers(F(Key)));
  }

  // An RSA key whose PKCS#8 DER length is a multiple of 16 (and so of 8).
  static const std::string& AlignedKey() {
    static std::string name;
    if (!name.empty()) return name;
    // Up to 64 sizes are tried, 1024 to 1528 bits. Each step adds a byte to the modulus, which
    // shifts the total length against the block size until a file fits.
    for (int bits = 1024; bits < 1024 + 8 * 64 && name.empty(); bits += 8) {
      const std::string file = "aligned" + std::to_string(bits) + ".p8";
      RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) +
                 " 2>/dev/null | openssl pkcs8 -topk8 -nocrypt -outform DER -out " + F(file));
      if (Read(file).size() % 16 == 0) name = file;
    }
    EXPECT_FALSE(name.empty()) << "no key of a whole number of blocks";
    return name;
  }
};

TEST_F(EncryptedPKCS8, OpensOpenSSLFiles) {
  for (const std::string& key : {std::string("rsa.p8"), std::string("dsa.p8"), AlignedKey()}) {
    // PBES1 and PKCS#12 schemes too: RC4 is a stream cipher, with no padding.
    for (const char* options : {"-v2 aes-128-cbc", "-v2 aes-256-cbc -v2prf hmacWithSHA1", "-v2 des3",
                                "-v1 PBE-SHA1-3DES", "-v1 PBE-SHA1-RC4-128", "-v1 PBE-MD5-DES"}) {
      SCOPED_TRACE(key + " " + options);
      // The same output name is overwritten on each round, so the bytes are read at once.
      const TBytes enc = ReadFileBytes(OpenSSLEncrypted(key, options, "theirs.enc"));
      TKqKey k;
      k.ImportEncryptedPKCS8(enc, kPassword);
      ASSERT_TRUE(k.Ready());
      EXPECT_EQ(KeyNumbers(k), OracleNumbers(F(key)));
      // A wrong passphrase leaves the key not recognised (or, rarely, gives
      // bytes that are not DER at all).
      TKqKey wrong;
      // By chance, wrongly decrypted data can end in acceptable padding, and RC4 has no padding to
      // check, so garbage can get as far as the DER parser. Returning normally and throwing are
      // both accepted here, but the key must not be ready either way.
      try {
        wrong.ImportEncryptedPKCS8(enc, "wrong");
      } catch (const EKqError& e) {
        EXPECT_EQ(e.ErrorCode, seWrongDataFormat);
      }
      EXPECT_FALSE(wrong.Ready());
    }
  }
}

TEST_F(EncryptedPKCS8, OursOpenInTheOracles) {
  for (const std::string& key : {std::string("rsa.p8"), std::string("dsa.p8"), AlignedKey()}) {
    TKqKey k;
    k.ImportByExFormat(Read(key), kefPKCS8, aaRSA, false);
    TBytes plain;
    // The plain export supplies the length for the size check at the end of the loop.
    k.ExportPKCS8(plain);
    for (const TKqSymmetricAlgorithm cipher : {saAES128_cbc, saAES192_cbc, saAES256_cbc, saTripleDES_cbc}) {
      SCOPED_TRACE(key + " " + CipherFactory::SymmetricAlgorithmToSSHName(cipher));
      TBytes enc;
      k.ExportEncryptedPKCS8(enc, kPassword, cipher);
      ExpectOraclesOpen(enc, key);

      TKqKey back;
      back.ImportEncryptedPKCS8(enc, kPassword);
      EXPECT_EQ(KeyNumbers(back), KeyNumbers(k));

      // The PRF is named, and the padding is always there: a whole block
      // when the key ends on a block boundary.
      const std::string parsed = RunCommand("openssl asn1parse -inform DER -in " + F("ours.enc"));
      // PBKDF2 defaults to HMAC-SHA1 when no PRF is given, so a reader could not derive our key
      // unless the file names SHA-256.
      EXPECT_NE(parsed.find("hmacWithSHA256"), std::string::npos);
      TKqASN1Compiler c;
      ASSERT_TRUE(c.Parse(asn1_PRIVATE_KEY_PKCS8ENC_DESC, enc));
      const size_t block = static_cast<size_t>(CipherFactory::GetBlockSize(cipher));
      // With 16-byte blocks, 1216 bytes give (76 + 1) * 16 = 1232, a full extra block, and 1218
      // bytes also give 1232. With 8-byte blocks, 1216 bytes give 1224.
      EXPECT_EQ(c.GetItem("EncryptedData")->GetAsBytes().size(), (plain.size() / block + 1) * block);
    }
  }
}

TEST_F(EncryptedPKCS8, RefusesCiphersWithoutAScheme) {
  TKqKey k;
  k.ImportByExFormat(Read("rsa.p8"), kefPKCS8, aaRSA, false);
  for (const TKqSymmetricAlgorithm cipher : {saAES128_ctr, saAES256_gcm, saBlowfish_cbc}) {
    // The output starts filled so that the last check can show a refused export leaves the
    // caller's buffer alone.
    TBytes out = {1, 2, 3};
    ExpectKqError(seCipherNotSupported, [&] { k.ExportEncryptedPKCS8(out, kPassword, cipher); },
                  CipherFactory::SymmetricAlgorithmToSSHName(cipher));
    EXPECT_EQ(out, (TBytes{1, 2, 3}));
  }
}

// ---------------------------------------------------------------------------
// CryptoAPI blobs

TEST_F(DERKeyFiles, CSPBlobRefusals) {
  const TBytes rsa = Read("rsa.blob");
  // Overwrites bytes in a copy of the good blob without growing it, so Offset plus the count must
  // stay inside. The type is at offset 0, the algorithm at 4, the magic at 8 and the bit length at
  // 12, with numbers in little-endian order: {0x00, 0x22} is 0x2200.
  const auto with = [&](size_t Offset, std::initializer_list<uint8_t> Bytes) {
    TBytes b = rsa;
    std::copy(Bytes.begin(), Bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(Offset));
    return b;
  };
  // Three groups of codes: a short header or parts that contradict each other give seBrokenKey, an
  // unknown type or algorithm seWrongDataFormat, and a number reaching past the end
  // seInvalidInputArgs. For 0xffffffff bits, (bits + 7) / 8 in 32-bit arithmetic would wrap to 0,
  // so that row also guards the length calculation.
  const struct {
    const char* What;
    TBytes Blob;
    TKqErrorCode Code;
  } cases[] = {
      {"under 16 bytes", TBytes(rsa.begin(), rsa.begin() + 15), seBrokenKey},
      {"type 7 with RSA1", with(8, {'R', 'S', 'A', '1'}), seBrokenKey},
      {"type 6 with RSA2", with(0, {6}), seBrokenKey},
      {"DSS id with RSA2", with(4, {0x00, 0x22}), seBrokenKey},
      {"algorithm 0x6610", with(4, {0x10, 0x66}), seWrongDataFormat},
      {"type 5", with(0, {5}), seWrongDataFormat},
      {"a field past the end", TBytes(rsa.begin(), rsa.end() - 1), seInvalidInputArgs},
      {"bit length past the end", with(12, {0xff, 0xff, 0xff, 0xff}), seInvalidInputArgs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TKqKey k;
    ExpectKqError(c.Code, [&] { k.ImportFromCSPBlob(c.Blob); }, c.What);
    EXPECT_FALSE(k.Ready());
    // Cutting the last byte damages only the final field, with the modulus still intact. N must be
    // null even then, so a refused blob leaves no partial key.
    EXPECT_EQ(k.RSAData().N, nullptr);
  }
}

// ---------------------------------------------------------------------------
// Block padding

TEST(BlockPadding, WycheproofAESCBCPKCS5) {
  int run = 0;
  // Index 0 is the test id and 1 the result; the requested fields follow from index 2 in the order
  // given, so changing the list moves the indexes below.
  for (const auto& row : testing::WycheproofTests("aes_cbc_pkcs5_test.json", {"key", "iv", "msg", "ct"})) {
    SCOPED_TRACE("tcId " + row[0]);
    const TBytes key = HexToBytes(row[2]);
    const TKqSymmetricAlgorithm algorithm =
        key.size() == 16 ? saAES128_cbc : key.size() == 24 ? saAES192_cbc : saAES256_cbc;
    const TBytes msg = HexToBytes(row[4]);
    TBytes data = HexToBytes(row[5]);
    // Data that is empty or not a whole number of blocks skips decryption and reaches Unpad
    // unchanged, which must refuse it on its length.
    if (data.size() % 16 == 0 && !data.empty())
      CipherFactory::CreateCipher(algorithm, key, HexToBytes(row[3]))
          ->Decrypt(data.data(), static_cast<int32_t>(data.size()));
    const bool opened = TKqBlockPadding::Unpad(data, 16);
    if (row[1] == "valid") {
      ASSERT_TRUE(opened);
      EXPECT_EQ(data, msg);
      TBytes padded = msg;
      TKqBlockPadding::Pad(padded, 16);
      // A new cipher starts again from the IV, since CBC carries the previous block along and the
      // one used for decryption has moved on.
      CipherFactory::CreateCipher(algorithm, key, HexToBytes(row[3]))
          ->Encrypt(padded.data(), static_cast<int32_t>(padded.size()));
      EXPECT_EQ(padded, HexToBytes(row[5]));
    } else {
      EXPECT_FALSE(opened);
    }
    ++run;
  }
  // Guards against a vector file that yields few or no rows, with which the loop would pass
  // without testing much.
  EXPECT_GT(run, 100);
}

TEST(BlockPadding, BoundsAndShapes) {
  // The last byte gives the count, so ...01 leaves 7 of 8 bytes and ...0202 leaves 6. In ...0102
  // the count is 2 but the byte before it is 1. Counts of 0 and 9 are out of range for 8-byte
  // blocks, even when all eight bytes are 09.
  const struct {
    const char* Hex;
    int BlockSize;
    bool Valid;
    size_t Left;
  } cases[] = {
      {"0808080808080808", 8, true, 0},      {"4141414141414101", 8, true, 7},
      {"4141414141410202", 8, true, 6},      {"4141414141410102", 8, false, 0},
      {"4141414141414100", 8, false, 0},     {"4141414141414109", 8, false, 0},
      {"41414141414141", 8, false, 0},       {"", 8, false, 0},
      {"0909090909090909", 8, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Hex);
    TBytes data = HexToBytes(c.Hex);
    const TBytes before = data;
    EXPECT_EQ(TKqBlockPadding::Unpad(data, c.BlockSize), c.Valid);
    // A refusal must leave the length as it was, not strip the data first.
    EXPECT_EQ(data.size(), c.Valid ? c.Left : before.size());
  }
  // Padding is added even to a whole block, since otherwise Unpad could not tell data from
  // padding: 16 bytes become 32, ending in sixteen bytes of value 16.
  TBytes aligned(16, 0x41);
  TKqBlockPadding::Pad(aligned, 16);
  EXPECT_EQ(aligned.size(), 32u);
  EXPECT_EQ(aligned.back(), 16);
  ExpectKqError(seInvalidInputArgs, [&] { TKqBlockPadding::Pad(aligned, 0); }, "block size 0");
  // The count is stored in one byte, so a block size of 256 could not be expressed.
  ExpectKqError(seInvalidInputArgs, [&] { TKqBlockPadding::Unpad(aligned, 256); }, "block size 256");
}

}  // namespace
}  // namespace tavrin
