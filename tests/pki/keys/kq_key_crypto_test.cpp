// TKqKey's signing, verifying, encrypting and decrypting: RSA interop both
// ways with python3-cryptography (PKCS#1 v1.5 and PSS signatures, PKCS#1
// v1.5 and OAEP ciphertexts, on 1024-, 2048- and 2049-bit keys); the
// Wycheproof RSA and DSA files; the errors and edge cases as a table; DSA's
// RFC 6979 signatures against pycryptodome; EC keys through their engines;
// the trace that shows RSA private operations blinded and every secret
// exponentiation constant-time; eight threads on one key.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "crypto/crypto_library.h"
#include "kq_key_support.h"
#include "pki/keys/kq_key.h"
#include "pki/keys/kq_key_crypto.h"
#include "pki/storage/storage_fakes.h"
#include "pki/x509/kq_padding_mode.h"
#include "scratch_dir.h"
#include "source_dir.h"
#include "vector_files.h"

namespace tavrin {
namespace {

using keytest::FillCurve25519;
using keytest::FillDSA;
using keytest::FillP256;
using keytest::FillRSA;
using keytest::Hex;
using keytest::Oracle;
using storage_test::KqFailureOf;

// Two spellings lead to the same algorithms, a plain lowercase one and the dashed one of the
// Wycheproof files; SHA-224 has just the dashed form. The map is a function-local static, so it is
// built on the first call and the returned reference stays valid.
const std::map<std::string, TKqHashAlgorithm>& HashNames() {
  static const std::map<std::string, TKqHashAlgorithm> names = {
      {"sha1", haSHA1},     {"sha256", haSHA2_256}, {"sha384", haSHA2_384}, {"sha512", haSHA2_512},
      {"SHA-1", haSHA1},    {"SHA-224", haSHA2_224}, {"SHA-256", haSHA2_256}, {"SHA-384", haSHA2_384},
      {"SHA-512", haSHA2_512}};
  return names;
}

// Lookup is exact, so "SHA256" or "Sha-256" would not be found.
TKqHashAlgorithm HashNamed(const std::string& Name) {
  auto found = HashNames().find(Name);
  if (found == HashNames().end()) {
    // ADD_FAILURE does not stop the test: the caller goes on with haNone, and the unknown name is
    // still reported even if the later steps happen to succeed.
    ADD_FAILURE() << "unknown hash " << Name;
    return haNone;
  }
  return found->second;
}

// An RSA key from hexadecimal numbers, private when D is given.
void FillRSAFrom(TKqKey& Key, const std::vector<std::string>& Hexes) {
  // The key leaves the ready state before its numbers are replaced, and MarkReady comes last, once
  // the whole set is in place.
  Key.SetReady(false);
  Key.SetAlgorithm(aaRSA);
  TKqRSAData& k = Key.RSAData();
  k.N = Hex(Hexes[0]);
  k.E = Hex(Hexes[1]);
  // The list is either N and E alone or all eight numbers in this order. Anything above two
  // entries is read up to index 7, so a partial private key must not be passed.
  if (Hexes.size() > 2) {
    k.D = Hex(Hexes[2]);
    k.P = Hex(Hexes[3]);
    k.Q = Hex(Hexes[4]);
    // The CRT coefficient (the inverse of Q modulo P) comes sixth, before the two CRT exponents.
    // SmallRSAKey's print order and the column order of the decryption test both follow this.
    k.U = Hex(Hexes[5]);
    k.DP = Hex(Hexes[6]);
    k.DQ = Hex(Hexes[7]);
  }
  Key.MarkReady();
}

// Only the mask hash and the salt length are set here; the message hash goes with each Sign or
// Verify call, which lets a test give the two different hashes, as the mgf1sha1 files need.
void SetPSS(TKqKey& Key, TKqHashAlgorithm MaskHash, int Salt) {
  TKqPSSParams params;
  params.SetDefaults();
  params.MaskGenHashAlgorithm = MaskHash;
  params.SaltLength = Salt;
  Key.SetPSSParams(&params);
}

void SetOAEP(TKqKey& Key, TKqHashAlgorithm Hash, TKqHashAlgorithm MaskHash) {
  TKqOAEPParams params;
  params.SetDefaults();
  params.SetHashAlgorithm(Hash);
  // Assigned after SetHashAlgorithm, so the mask hash given by the caller stands whatever that
  // setter does to the other fields.
  params.MaskGenHashAlgorithm = MaskHash;
  Key.SetOAEPParams(&params);
}

// Splits at runs of white space. An empty line gives an empty vector, and two spaces in a row give
// no empty word, so a field left blank would move the later ones one index down.
std::vector<std::string> Words(const std::string& Line) {
  std::istringstream in(Line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Padding and blinding draw from the library's generator.
class KqKeyCrypto : public ::testing::Test {
 protected:
  void SetUp() override { CryptoLibraryStart(); }
};

// A template because the file suites take different parameters: TSignatureFile where the padding
// varies, a plain file name where it does not.
template <class Param>
class KqKeyCryptoFile : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override { CryptoLibraryStart(); }
};

// Only the start of a command line: callers append " make" to get keys, signatures and
// ciphertexts, or " check " and a file path to have ours judged.
std::string OracleScript() { return "/usr/bin/python3 " + testing::SourceDir() + "/tests/pki/keys/key_crypto_oracle.py"; }

// ---------------------------------------------------------------------------
// Interop with python3-cryptography, keys handed over as numbers.

TEST_F(KqKeyCrypto, InteropWithPythonCryptographyBothWays) {
  // One pass over this output does both directions: each foreign signature or ciphertext is
  // checked with our code, then the same message is signed or encrypted by us and collected in
  // ours, which goes back to the script at the end.
  const std::string made = testing::RunCommand(OracleScript() + " make");
  std::map<std::string, std::unique_ptr<TKqKey>> keys;
  std::ostringstream ours;
  int signatures = 0, ciphertexts = 0;
  for (std::istringstream lines(made); !lines.eof();) {
    std::string line;
    std::getline(lines, line);
    const auto f = Words(line);
    // getline after the final newline yields one last empty line before eof is seen; it is skipped
    // here, as f[0] would not exist.
    if (f.empty()) continue;
    if (f[0] == "key") {
      auto key = std::make_unique<TKqKey>();
      // Word 0 is the tag and word 1 the bit size, so the key's numbers start at word 2.
      FillRSAFrom(*key, {f.begin() + 2, f.end()});
      EXPECT_EQ(key->GetBitCount(), std::stoi(f[1]));
      // The bit size as text is the lookup name that later lines carry in f[1].
      keys[f[1]] = std::move(key);
      // Key lines are copied unchanged, so the checking run works with the same keys that made our
      // signatures and ciphertexts.
      ours << line << "\n";
      continue;
    }
    // at() throws when no key line with that size came earlier, so the script has to print a key
    // before the lines that use it.
    TKqKey& key = *keys.at(f[1]);
    // The lines carry long hexadecimal fields; the first 40 characters are enough to tell the
    // case.
    SCOPED_TRACE(line.substr(0, 40));
    if (f[0] == "sig") {
      const TKqHashAlgorithm hash = HashNamed(f[3]);
      const TKqPaddingMode padding = f[2] == "pss" ? pmPSS : pmPKCS1;
      // The parameters stay on the key, so this one call serves both the Verify and the Sign
      // below. The salt word is turned into a number for PSS lines alone.
      if (padding == pmPSS) SetPSS(key, hash, std::stoi(f[4]));
      const TBytes message = HexToBytes(f[5]);
      EXPECT_TRUE(key.Verify(message, HexToBytes(f[6]), hash, padding));
      TBytes signature;
      key.Sign(signature, message, hash, padding);
      // A signature is padded to the full modulus length even when its number is short. For the
      // 2049-bit key that is 257 bytes, since 2049 bits do not fit in 256.
      EXPECT_EQ(signature.size(), static_cast<size_t>(key.GetKeySize()));
      // Same words as the incoming line with only the last one, the signature, replaced by ours.
      ours << "sig " << f[1] << " " << f[2] << " " << f[3] << " " << f[4] << " " << f[5] << " "
           << BytesToHex(signature) << "\n";
      ++signatures;
    } else {
      // Each line that is neither "key" nor "sig" is taken as a ciphertext: size, padding, hash,
      // message, ciphertext. pmPKCS2 is the v1.5 encryption padding, as against pmPKCS1 for
      // signatures.
      const TKqPaddingMode padding = f[2] == "oaep" ? pmOAEP : pmPKCS2;
      // One hash word serves as both the OAEP hash and the mask hash.
      if (padding == pmOAEP) SetOAEP(key, HashNamed(f[3]), HashNamed(f[3]));
      const TBytes message = HexToBytes(f[4]);
      TBytes plain, cipher;
      key.Decrypt(plain, HexToBytes(f[5]), padding);
      // Compared as text, so the message must be written in the same letter case that BytesToHex
      // produces.
      EXPECT_EQ(BytesToHex(plain), f[4]);
      key.Encrypt(cipher, message, padding);
      ours << "enc " << f[1] << " " << f[2] << " " << f[3] << " " << f[4] << " " << BytesToHex(cipher) << "\n";
      ++ciphertexts;
    }
  }
  // Fixed totals, because a script that failed or printed less would otherwise leave the loop with
  // few or no checks and the test would still pass.
  EXPECT_EQ(signatures, 48);
  EXPECT_EQ(ciphertexts, 9);
  testing::ScratchDir dir;
  const std::string file = dir.Write("ours.txt", ours.str());
  const auto answers = Words(testing::RunCommand(OracleScript() + " check " + file));
  // One answer for each signature and ciphertext and none for the key lines: 48 + 9 = 57.
  EXPECT_EQ(answers.size(), 57u);
  for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], "ok") << "case " << i;
}

// ---------------------------------------------------------------------------
// Wycheproof: valid cases pass; invalid ones give false (signatures) or
// EKqError 146 (ciphertexts), nothing else. "acceptable" may go either way.

struct TVerdicts {
  // Counted by the file's own label, not by the outcome: a valid vector that fails still adds one
  // here, while Tally's expectation reports the failure.
  int Valid = 0;
  int Invalid = 0;
  int Acceptable = 0;
};

// An acceptable vector is asserted against the policy the caller names:
// AcceptableTakes says whether this code takes it.
void Tally(TVerdicts& Counts, const std::string& Result, bool Passed, const std::string& Id,
           bool AcceptableTakes = false) {
  if (Result == "valid") {
    EXPECT_TRUE(Passed) << "tcId " << Id;
    ++Counts.Valid;
  } else if (Result == "invalid") {
    EXPECT_FALSE(Passed) << "tcId " << Id;
    ++Counts.Invalid;
  } else {
    // A label other than the three known ones fails here but is still counted, so the row total in
    // ReportCounts does not fail a second time.
    EXPECT_EQ(Result, "acceptable") << "tcId " << Id;
    // Equality in both directions: with the default of false, an acceptable vector that passes is
    // a failure, and with true, one that is refused is.
    EXPECT_EQ(Passed, AcceptableTakes) << "acceptable tcId " << Id;
    ++Counts.Acceptable;
  }
}

// Every row of the file asserted, and the count printed per file.
void ReportCounts(const std::string& File, const TVerdicts& Counts, size_t Rows, int Skipped = 0) {
  // Catches a row that left a test's loop without being tallied or counted as skipped.
  EXPECT_EQ(static_cast<size_t>(Counts.Valid + Counts.Invalid + Counts.Acceptable + Skipped), Rows);
  // A file that yields no rows would satisfy the sum above as 0 == 0; this makes it fail.
  EXPECT_GT(Counts.Valid + Counts.Acceptable, 0) << File;
  std::printf("%s: %d valid, %d invalid, %d acceptable vectors asserted", File.c_str(), Counts.Valid,
              Counts.Invalid, Counts.Acceptable);
  if (Skipped > 0) std::printf(", %d with a label not run (no label can be set)", Skipped);
  std::printf("\n");
}

// A vector file and the padding it is run with; the decryption suite uses it too. Name lacks the
// "_test.json" ending and also becomes the gtest case name, so it may hold just letters, digits
// and underscores and must be unique within its suite.
struct TSignatureFile {
  const char* Name;
  TKqPaddingMode Padding;
};

// gtest finds this by argument-dependent lookup and prints the file name for a failing parameter
// instead of the bytes of the struct.
void PrintTo(const TSignatureFile& c, std::ostream* os) { *os << c.Name; }

class KqKeyWycheproofRSASignatures : public KqKeyCryptoFile<TSignatureFile> {};

TEST_P(KqKeyWycheproofRSASignatures, File) {
  // In each row, 0 is the tcId and 1 the result label; the requested fields follow in order from
  // 2. So the modulus is row[2], the message row[7] and the signature row[8].
  const auto rows = testing::WycheproofTests(std::string(GetParam().Name) + "_test.json",
                                             {"group.publicKey.modulus", "group.publicKey.publicExponent", "group.sha",
                                              "group.mgfSha", "group.sLen", "msg", "sig"});
  TVerdicts counts;
  for (const auto& row : rows) {
    TKqKey key;
    FillRSAFrom(key, {row[2], row[3]});
    const TKqHashAlgorithm hash = HashNamed(row[4]);
    // The mask hash and salt columns are read for PSS alone: std::stoi throws on text that holds
    // no number, and HashNamed would report an unknown hash.
    if (GetParam().Padding == pmPSS) SetPSS(key, HashNamed(row[5]), std::stoi(row[6]));
    bool verified = false;
    // A bad signature has to come back as false, not as an exception, so the error code is
    // expected to be seSuccess for invalid vectors as well.
    const auto failure = KqFailureOf(
        [&] { verified = key.Verify(HexToBytes(row[7]), HexToBytes(row[8]), hash, GetParam().Padding); });
    EXPECT_EQ(failure.Code, seSuccess) << "tcId " << row[0];
    // Acceptable here is only a DigestInfo without its NULL parameters
    // ("MissingNull"): the encoding is compared whole, so it is refused.
    Tally(counts, row[1], verified, row[0]);
  }
  // Low floors that notice a file which loads but holds far fewer vectors than a real one.
  EXPECT_GT(counts.Valid, 5);
  // The misc files hold parameter cases, all of them valid.
  if (std::string(GetParam().Name).find("_misc") == std::string::npos) { EXPECT_GT(counts.Invalid, 40); }
  ReportCounts(GetParam().Name, counts, rows.size());
}

// The last argument names each case after its file, so one can be run alone, for example with the
// filter Files/KqKeyWycheproofRSASignatures.File/rsa_pss_misc.
INSTANTIATE_TEST_SUITE_P(
    Files, KqKeyWycheproofRSASignatures,
    ::testing::Values(
        TSignatureFile{"rsa_signature_2048_sha224", pmPKCS1}, TSignatureFile{"rsa_signature_2048_sha256", pmPKCS1},
        TSignatureFile{"rsa_signature_2048_sha384", pmPKCS1}, TSignatureFile{"rsa_signature_2048_sha512", pmPKCS1},
        TSignatureFile{"rsa_signature_3072_sha256", pmPKCS1}, TSignatureFile{"rsa_signature_3072_sha384", pmPKCS1},
        TSignatureFile{"rsa_signature_3072_sha512", pmPKCS1},
        TSignatureFile{"rsa_signature_4096_sha256", pmPKCS1}, TSignatureFile{"rsa_signature_4096_sha384", pmPKCS1},
        TSignatureFile{"rsa_signature_4096_sha512", pmPKCS1},
        TSignatureFile{"rsa_signature_8192_sha256", pmPKCS1}, TSignatureFile{"rsa_signature_8192_sha384", pmPKCS1},
        TSignatureFile{"rsa_signature_8192_sha512", pmPKCS1},
        TSignatureFile{"rsa_pss_2048_sha1_mgf1_20", pmPSS}, TSignatureFile{"rsa_pss_2048_sha1_mgf1_20_params", pmPSS},
        TSignatureFile{"rsa_pss_2048_sha256_mgf1_0", pmPSS},
        TSignatureFile{"rsa_pss_2048_sha256_mgf1_0_params", pmPSS},
        TSignatureFile{"rsa_pss_2048_sha256_mgf1_32", pmPSS},
        TSignatureFile{"rsa_pss_2048_sha256_mgf1_32_params", pmPSS},
        TSignatureFile{"rsa_pss_2048_sha256_mgf1sha1_20", pmPSS},
        TSignatureFile{"rsa_pss_2048_sha384_mgf1_48", pmPSS},
        TSignatureFile{"rsa_pss_2048_sha512_mgf1sha256_32_params", pmPSS},
        TSignatureFile{"rsa_pss_3072_sha256_mgf1_32", pmPSS},
        TSignatureFile{"rsa_pss_3072_sha256_mgf1_32_params", pmPSS},
        TSignatureFile{"rsa_pss_4096_sha256_mgf1_32", pmPSS}, TSignatureFile{"rsa_pss_4096_sha384_mgf1_48", pmPSS},
        TSignatureFile{"rsa_pss_4096_sha512_mgf1_32", pmPSS},
        TSignatureFile{"rsa_pss_4096_sha512_mgf1_32_params", pmPSS},
        TSignatureFile{"rsa_pss_4096_sha512_mgf1_64", pmPSS},
        TSignatureFile{"rsa_pss_4096_sha512_mgf1_64_params", pmPSS}, TSignatureFile{"rsa_pss_misc", pmPSS},
        TSignatureFile{"rsa_pss_misc_params", pmPSS}),
    [](const auto& info) { return std::string(info.param.Name); });

// The signature generation files: every signature is the key's own PKCS#1
// v1.5 signature, so each verifies; "acceptable" marks weak parameters only
// (a small modulus or public exponent, SHA-1), which this code takes.
class KqKeyWycheproofRSASignatureGeneration : public KqKeyCryptoFile<const char*> {};

TEST_P(KqKeyWycheproofRSASignatureGeneration, EverySignatureVerifies) {
  const auto rows = testing::WycheproofTests(std::string(GetParam()) + "_test.json",
                                             {"group.privateKey.modulus", "group.privateKey.publicExponent",
                                              "group.sha", "msg", "sig"});
  TVerdicts counts;
  for (const auto& row : rows) {
    TKqKey key;
    // Modulus and exponent alone make a public key: the test verifies the signatures in the file
    // and makes none itself.
    FillRSAFrom(key, {row[2], row[3]});
    bool verified = false;
    const auto failure = KqFailureOf(
        [&] { verified = key.Verify(HexToBytes(row[5]), HexToBytes(row[6]), HashNamed(row[4]), pmPKCS1); });
    EXPECT_EQ(failure.Code, seSuccess) << "tcId " << row[0];
    // The true sets the policy for acceptable vectors: here they must verify, the reverse of the
    // signature files above.
    Tally(counts, row[1], verified, row[0], true);
  }
  ReportCounts(GetParam(), counts, rows.size());
}

// With no name function given, gtest numbers these cases in list order, so 0 is
// rsa_pkcs1_1024_sig_gen.
INSTANTIATE_TEST_SUITE_P(Files, KqKeyWycheproofRSASignatureGeneration,
                         ::testing::Values("rsa_pkcs1_1024_sig_gen", "rsa_pkcs1_1536_sig_gen", "rsa_pkcs1_2048_sig_gen",
                                           "rsa_pkcs1_3072_sig_gen", "rsa_pkcs1_4096_sig_gen"));

class KqKeyWycheproofRSADecryption : public KqKeyCryptoFile<TSignatureFile> {};

// The label is always empty here, so cases with a label are left out.
TEST_P(KqKeyWycheproofRSADecryption, File) {
  // After tcId and result come the eight key numbers in rows 2 to 9, in FillRSAFrom's order, then
  // hash 10, mask hash 11, label 12, message 13 and ciphertext 14. Adding a field in the middle
  // shifts all later indices.
  const auto rows = testing::WycheproofTests(
      std::string(GetParam().Name) + "_test.json",
      {"group.privateKey.modulus", "group.privateKey.publicExponent", "group.privateKey.privateExponent",
       "group.privateKey.prime1", "group.privateKey.prime2", "group.privateKey.coefficient",
       "group.privateKey.exponent1", "group.privateKey.exponent2", "group.sha", "group.mgfSha", "label", "msg", "ct"});
  TVerdicts counts;
  int labelled = 0;
  for (const auto& row : rows) {
    if (!row[12].empty()) {
      ++labelled;
      continue;
    }
    TKqKey key;
    FillRSAFrom(key, {row[2], row[3], row[4], row[5], row[6], row[7], row[8], row[9]});
    // The hash columns are looked up for OAEP files alone, as HashNamed fails the test on a name
    // it does not know.
    if (GetParam().Padding == pmOAEP) SetOAEP(key, HashNamed(row[10]), HashNamed(row[11]));
    TBytes plain;
    const auto failure = KqFailureOf([&] { key.Decrypt(plain, HexToBytes(row[14]), GetParam().Padding); });
    // A ciphertext that is not one modulus long is refused before any
    // arithmetic with 205 "Invalid message length"; any other bad one is 146.
    const bool wrongLength = HexToBytes(row[14]).size() != static_cast<size_t>(key.GetKeySize());
    EXPECT_TRUE(failure.Code == seSuccess || failure.Code == seIPCorruptData ||
                (wrongLength && failure.Code == seErrorEncryptingData))
        << "tcId " << row[0] << ": " << failure.Message;
    // Passing takes both no error and exactly the message of the file, so a valid vector that
    // decrypts to other bytes is reported.
    const bool passed = failure.Code == seSuccess && BytesToHex(plain) == row[13];
    Tally(counts, row[1], passed, row[0]);
  }
  EXPECT_GT(counts.Valid, 5);
  if (std::string(GetParam().Name) != "rsa_oaep_misc") { EXPECT_GT(counts.Invalid, 10); }
  // Keeps skipping from hollowing out a file. The division rounds down: of 35 rows at most 16 may
  // carry a label, of 36 at most 17.
  EXPECT_LT(labelled, static_cast<int>(rows.size()) / 2);
  ReportCounts(GetParam().Name, counts, rows.size(), labelled);
}

// The rsa_pkcs1 files here hold ciphertexts and so run with pmPKCS2, unlike the rsa_signature
// files, which use pmPKCS1.
INSTANTIATE_TEST_SUITE_P(
    Files, KqKeyWycheproofRSADecryption,
    ::testing::Values(TSignatureFile{"rsa_oaep_2048_sha1_mgf1sha1", pmOAEP},
                      TSignatureFile{"rsa_oaep_2048_sha224_mgf1sha1", pmOAEP},
                      TSignatureFile{"rsa_oaep_2048_sha224_mgf1sha224", pmOAEP},
                      TSignatureFile{"rsa_oaep_2048_sha256_mgf1sha1", pmOAEP},
                      TSignatureFile{"rsa_oaep_2048_sha256_mgf1sha256", pmOAEP},
                      TSignatureFile{"rsa_oaep_2048_sha384_mgf1sha1", pmOAEP},
                      TSignatureFile{"rsa_oaep_2048_sha384_mgf1sha384", pmOAEP},
                      TSignatureFile{"rsa_oaep_2048_sha512_mgf1sha1", pmOAEP},
                      TSignatureFile{"rsa_oaep_2048_sha512_mgf1sha512", pmOAEP},
                      TSignatureFile{"rsa_oaep_3072_sha256_mgf1sha1", pmOAEP},
                      TSignatureFile{"rsa_oaep_3072_sha256_mgf1sha256", pmOAEP},
                      TSignatureFile{"rsa_oaep_3072_sha512_mgf1sha1", pmOAEP},
                      TSignatureFile{"rsa_oaep_3072_sha512_mgf1sha512", pmOAEP},
                      TSignatureFile{"rsa_oaep_4096_sha256_mgf1sha1", pmOAEP},
                      TSignatureFile{"rsa_oaep_4096_sha256_mgf1sha256", pmOAEP},
                      TSignatureFile{"rsa_oaep_4096_sha512_mgf1sha1", pmOAEP},
                      TSignatureFile{"rsa_oaep_4096_sha512_mgf1sha512", pmOAEP},
                      TSignatureFile{"rsa_oaep_misc", pmOAEP}, TSignatureFile{"rsa_pkcs1_2048", pmPKCS2},
                      TSignatureFile{"rsa_pkcs1_3072", pmPKCS2}, TSignatureFile{"rsa_pkcs1_4096", pmPKCS2}),
    [](const auto& info) { return std::string(info.param.Name); });

class KqKeyWycheproofDSA : public KqKeyCryptoFile<const char*> {};

// Only P, Q, G and Y are set, so these are public keys. The p1363 files give a signature as r and
// s side by side at fixed length, without DER around them.
TEST_P(KqKeyWycheproofDSA, File) {
  const auto rows = testing::WycheproofTests(std::string(GetParam()) + "_test.json",
                                             {"group.publicKey.p", "group.publicKey.q", "group.publicKey.g",
                                              "group.publicKey.y", "group.sha", "msg", "sig"});
  TVerdicts counts;
  for (const auto& row : rows) {
    TKqKey key;
    key.SetAlgorithm(aaDSA);
    TKqDSAData& k = key.DSAData();
    k.P = Hex(row[2]);
    k.Q = Hex(row[3]);
    k.G = Hex(row[4]);
    k.Y = Hex(row[5]);
    // Comes after all four numbers are in place, as in FillRSAFrom.
    key.MarkReady();
    bool verified = false;
    const auto failure =
        KqFailureOf([&] { verified = key.Verify(HexToBytes(row[7]), HexToBytes(row[8]), HashNamed(row[6]), pmNone); });
    EXPECT_EQ(failure.Code, seSuccess) << "tcId " << row[0];
    Tally(counts, row[1], verified, row[0]);
  }
  // Each of these files has plenty of both kinds, so both floors hold without an exception for any
  // name.
  EXPECT_GT(counts.Valid, 40);
  EXPECT_GT(counts.Invalid, 40);
  ReportCounts(GetParam(), counts, rows.size());
}

INSTANTIATE_TEST_SUITE_P(Files, KqKeyWycheproofDSA,
                         ::testing::Values("dsa_2048_224_sha224_p1363", "dsa_2048_224_sha256_p1363",
                                           "dsa_2048_256_sha256_p1363", "dsa_3072_256_sha256_p1363"));

// ---------------------------------------------------------------------------
// Errors and edges, as a table. Each case builds its key and runs one call.

struct TEdgeCase {
  // Shown through SCOPED_TRACE when the case fails.
  const char* Name;
  // Fills a fresh default-constructed key. The last case leaves it empty on purpose to reach the
  // storage error.
  std::function<void(TKqKey&)> Prepare;
  std::function<void(TKqKey&)> Run;
  // seSuccess means that Run must not raise an EKqError at all.
  TKqErrorCode Code;
  const char* Message;  // null: not checked
};

// The Python code prints the eight numbers in hexadecimal in the order FillRSAFrom reads: n, e, d,
// p, q, iqmp, dmp1, dmq1.
std::unique_ptr<TKqKey> SmallRSAKey(int Bits) {
  // A fresh key of Bits bits from the oracle's generator.
  const std::string out = testing::RunCommand(
      "/usr/bin/python3 -c \"from cryptography.hazmat.primitives.asymmetric import rsa\n"
      "n=rsa.generate_private_key(public_exponent=65537,key_size=" +
      std::to_string(Bits) +
      ").private_numbers()\n"
      "print(*(format(v,'x') for v in (n.public_numbers.n,n.public_numbers.e,n.d,n.p,n.q,n.iqmp,n.dmp1,n.dmq1)))\"");
  auto key = std::make_unique<TKqKey>();
  const auto f = Words(out);
  // If the script fails, the words are not eight and the key is returned unfilled, but the pointer
  // is never null, so callers may use it without a check.
  if (f.size() == 8) FillRSAFrom(*key, f);
  return key;
}

// The limits in the table follow from a 128-byte modulus. OAEP with SHA-1 takes 128 - 2*20 - 2 =
// 86 bytes, so 87 is refused. PKCS#1 v1.5 encryption takes 128 - 11 = 117 bytes, so 118 is
// refused.
TEST_F(KqKeyCrypto, ErrorsAndEdges) {
  // A 512-bit modulus has 64 bytes, while a SHA-512 PKCS#1 v1.5 signature needs 64 for the digest,
  // 19 for the DigestInfo prefix and 11 for padding, 94 in all. The key is made once here and must
  // outlive the table, whose lambda refers to it.
  const std::unique_ptr<TKqKey> rsa512 = SmallRSAKey(512);
  // Sized for SHA-512 and SHA-256; a digest whose length does not match its hash is an error of
  // its own in the table.
  const TBytes digest64(64, 0x5a), digest32(32, 0x5a);
  TBytes out;
  const std::vector<TEdgeCase> cases = {
      {"PKCS1 SHA-512 on 512 bits", [&](TKqKey& k) { k.Assign(rsa512.get()); },
       [&](TKqKey& k) { k.SignHash(out, digest64, haSHA2_512, pmPKCS1); }, seErrorEncryptingData,
       "An error occurred when encrypting data: Message too long"},
      {"PSS salt 70 on 1024 bits", [](TKqKey& k) {
         FillRSA(k, true);
         // PSS needs digest + salt + 2 bytes in the block. With SHA-512 on 128 bytes that leaves
         // at most 62 for the salt, so 70 is refused, while the next case's 20 needs only 86
         // bytes.
         SetPSS(k, haSHA1, 70);
       },
       [&](TKqKey& k) { k.SignHash(out, digest64, haSHA2_512, pmPSS); }, seErrorEncryptingData,
       "An error occurred when encrypting data: Invalid salt length"},
      {"PSS salt 20 SHA-512 on 1024 bits signs", [](TKqKey& k) { FillRSA(k, true); },
       [&](TKqKey& k) { k.SignHash(out, digest64, haSHA2_512, pmPSS); }, seSuccess, nullptr},
      {"OAEP SHA-1 on 1024 bits takes 86 bytes", [](TKqKey& k) { FillRSA(k, false); },
       [&](TKqKey& k) { k.Encrypt(out, TBytes(86, 1), pmOAEP); }, seSuccess, nullptr},
      {"OAEP SHA-1 on 1024 bits refuses 87 bytes", [](TKqKey& k) { FillRSA(k, false); },
       [&](TKqKey& k) { k.Encrypt(out, TBytes(87, 1), pmOAEP); }, seErrorEncryptingData,
       "An error occurred when encrypting data: Message too long"},
      {"PKCS2 of no bytes", [](TKqKey& k) { FillRSA(k, false); },
       [&](TKqKey& k) { k.Encrypt(out, TBytes(), pmPKCS2); }, seSuccess, nullptr},
      {"PKCS2 of k - 10 bytes", [](TKqKey& k) { FillRSA(k, false); },
       [&](TKqKey& k) { k.Encrypt(out, TBytes(118, 1), pmPKCS2); }, seErrorEncryptingData,
       "An error occurred when encrypting data: Message too long"},
      {"ciphertext one byte short", [](TKqKey& k) { FillRSA(k, true); },
       [&](TKqKey& k) { k.Decrypt(out, TBytes(127, 1), pmPKCS2); }, seErrorEncryptingData,
       "An error occurred when encrypting data: Invalid message length"},
      {"ciphertext not below N", [](TKqKey& k) { FillRSA(k, true); },
       [&](TKqKey& k) { k.Decrypt(out, TBytes(128, 0xFF), pmOAEP); }, seIPCorruptData,
       "Invalid PKCS1 padding, data is corrupt"},
      {"raw message not k bytes", [](TKqKey& k) { FillRSA(k, false); },
       [&](TKqKey& k) { k.Encrypt(out, TBytes(127, 1), pmNone); }, seErrorEncryptingData,
       "An error occurred when encrypting data: Invalid message length"},
      {"DSA key encrypts before the padding is read", [](TKqKey& k) { FillDSA(k, true); },
       [&](TKqKey& k) { k.Encrypt(out, TBytes(5, 1), pmPSS); }, seDSACannotEncrypt,
       "The data can not be encrypted by a DSA key"},
      {"EC key decrypts", [](TKqKey& k) { FillP256(k, 7, true); },
       [&](TKqKey& k) { k.Decrypt(out, TBytes(32, 1), pmPKCS2); }, seECCannotEncrypt,
       "The data can not be encrypted by a EC key"},
      {"public key signs", [](TKqKey& k) { FillRSA(k, false); },
       [&](TKqKey& k) { k.SignHash(out, digest32, haSHA2_256, pmPKCS1); }, seCannotSignData,
       "The data can not be signed by a non private key"},
      {"public key decrypts", [](TKqKey& k) { FillRSA(k, false); },
       [&](TKqKey& k) { k.Decrypt(out, TBytes(128, 1), pmPKCS2); }, seCannotDecryptData,
       "The data can not be decrypted by a non private key"},
      {"signing with an encryption padding", [](TKqKey& k) { FillRSA(k, true); },
       [&](TKqKey& k) { k.SignHash(out, digest32, haSHA2_256, pmOAEP); }, seImproperPaddingMode,
       "Padding mode is improper"},
      {"encrypting with a signature padding", [](TKqKey& k) { FillRSA(k, false); },
       [&](TKqKey& k) { k.Encrypt(out, TBytes(5, 1), pmPSS); }, seImproperPaddingMode, "Padding mode is improper"},
      {"a digest shorter than its hash", [](TKqKey& k) { FillRSA(k, true); },
       [&](TKqKey& k) { k.SignHash(out, TBytes(20, 1), haSHA2_256, pmPKCS1); }, seInvalidInputArgs, nullptr},
      {"PKCS1 with haNone signs a 36-byte digest", [](TKqKey& k) { FillRSA(k, true); },
       [&](TKqKey& k) { k.SignHash(out, TBytes(36, 3), haNone, pmPKCS1); }, seSuccess, nullptr},
      {"a faulty private operation is caught by its own check",
       [](TKqKey& k) {
         FillRSA(k, true);
         // Changed after FillRSA, so the rest of the key stays right: the half of the result
         // modulo P comes out wrong and the half modulo Q correct.
         k.RSAData().DP = k.RSAData().DP->AddInt(2);
       },
       [&](TKqKey& k) {
         out = {0xAA};
         k.SignHash(out, digest32, haSHA2_256, pmPKCS1);
         EXPECT_EQ(out, TBytes{0xAA});  // the faulty signature (it would factor N) is not given out
       },
       seErrorSigningData, "An error occurred when signing data: %s"},
      {"a key that is not Ready and has no storage", [](TKqKey&) {},
       [&](TKqKey& k) { k.SignHash(out, digest32, haSHA2_256, pmPKCS1); }, seStorageNoSet, nullptr},
  };
  for (const TEdgeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new key for each case, so a changed salt or a spoiled DP does not reach the next one.
    TKqKey key;
    // Outside KqFailureOf, so an error while the key is being prepared cannot be mistaken for the
    // one the case expects.
    c.Prepare(key);
    const auto failure = KqFailureOf([&] { c.Run(key); });
    EXPECT_EQ(failure.Code, c.Code) << failure.Message;
    if (c.Message) { EXPECT_EQ(failure.Message, c.Message); }
  }
}

TEST_F(KqKeyCrypto, SignaturesThatDoNotHoldAnswerFalse) {
  // Declared before the signers, which hold references to these keys.
  TKqKey rsa, dsa, p256, ed25519;
  FillRSA(rsa, true);
  FillDSA(dsa, true);
  FillP256(p256, 123456789, true);
  FillCurve25519(ed25519, 0x42, true);
  const TBytes data = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
  struct TSigner {
    const char* Name;
    TKqKey& Key;
    TKqHashAlgorithm Hash;
    TKqPaddingMode Padding;
  };
  // The DSA row passes pmPSS on purpose: the padding argument plays no part in whether a DSA
  // signature is made and verified.
  for (const TSigner& s : {TSigner{"RSA PKCS1", rsa, haSHA2_256, pmPKCS1}, TSigner{"RSA PSS", rsa, haSHA2_384, pmPSS},
                           TSigner{"DSA", dsa, haSHA1, pmPSS}, TSigner{"ECDSA", p256, haSHA2_256, pmNone},
                           TSigner{"Ed25519", ed25519, haNone, pmNone}}) {
    SCOPED_TRACE(s.Name);
    TBytes signature;
    s.Key.Sign(signature, data, s.Hash, s.Padding);
    // False, or for a DER signature that is no longer minimal, ECDSA's 167.
    auto verifies = [&](const TBytes& Data, const TBytes& Signature) {
      bool verified = true;
      const auto failure = KqFailureOf([&] { verified = s.Key.Verify(Data, Signature, s.Hash, s.Padding); });
      EXPECT_TRUE(failure.Code == seSuccess || failure.Code == seWrongDataFormat) << failure.Message;
      // An exception counts as a refusal too; because of the code test, the starting value true of
      // verified does not matter after one.
      return failure.Code == seSuccess && verified;
    };
    EXPECT_TRUE(verifies(data, signature));
    // The lowest bit of the first byte, one in the middle and the highest bit of the last byte.
    // For a 128-byte signature these are bits 0, 512 and 1023, in bytes 0, 64 and 127.
    for (size_t bit : {size_t{0}, signature.size() * 4, signature.size() * 8 - 1}) {
      TBytes flipped = signature;
      flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(verifies(data, flipped)) << "bit " << bit;
    }
    TBytes other = data;
    other.push_back('!');
    EXPECT_FALSE(verifies(other, signature));
    // The same signature without its last byte, so a wrong length has to be refused as well.
    EXPECT_FALSE(verifies(data, TBytes(signature.begin(), signature.end() - 1)));
  }
}

// A PKCS#1 v1.5 block with fewer than eight filler bytes, a zero filler
// byte early, or the wrong block type: the one failure, 146.
TEST_F(KqKeyCrypto, MalformedEncryptionBlocksTakeOneFailure) {
  TKqKey key;
  FillRSA(key, true);
  const size_t k = static_cast<size_t>(key.GetKeySize());
  // Builds 00, Type, filler, 00, message. Filler and message are both 0x11, which is not zero, so
  // the byte at Index is the first zero after the type and the filler is Index - 2 bytes long: 8
  // for index 10, 7 for index 9, 0 for index 2.
  auto blockWithSeparatorAt = [&](size_t Index, uint8_t Type) {
    TBytes em(k, 0x11);
    // The leading zero byte keeps the block's number below the modulus, which the raw encryption
    // needs.
    em[0] = 0x00;
    em[1] = Type;
    em[Index] = 0x00;
    return em;
  };
  struct TBlock {
    const char* Name;
    TBytes EM;
    TKqErrorCode Code;
  };
  const std::vector<TBlock> blocks = {
      {"eight filler bytes", blockWithSeparatorAt(10, 0x02), seSuccess},
      {"seven filler bytes", blockWithSeparatorAt(9, 0x02), seIPCorruptData},
      {"no filler", blockWithSeparatorAt(2, 0x02), seIPCorruptData},
      {"block type 1", blockWithSeparatorAt(10, 0x01), seIPCorruptData},
      {"no separator", TBytes(k, 0x02), seIPCorruptData},
  };
  for (const TBlock& b : blocks) {
    SCOPED_TRACE(b.Name);
    TBytes em = b.EM;
    // This block is all 0x02, so its type byte is already right; clearing the first byte brings it
    // below the modulus and leaves no zero after the type to act as separator.
    if (b.Name == std::string("no separator")) em[0] = 0x00;
    TBytes cipher, plain;
    // pmNone takes a message of exactly k bytes, which is why each block is built at full length.
    key.Encrypt(cipher, em, pmNone);  // raw: the block becomes the ciphertext's plaintext
    const auto failure = KqFailureOf([&] { key.Decrypt(plain, cipher, pmPKCS2); });
    EXPECT_EQ(failure.Code, b.Code) << failure.Message;
    // With the separator at index 10 the message starts at index 11, which leaves k - 11 bytes.
    if (b.Code == seSuccess) { EXPECT_EQ(plain.size(), k - 11); }
  }
}

// ---------------------------------------------------------------------------
// DSA: RFC 6979 nonces, so one digest signs alike twice, and the signature
// is pycryptodome's deterministic one byte for byte.

TEST_F(KqKeyCrypto, DSASignsDeterministicallyAsPycryptodome) {
  TKqKey key;
  FillDSA(key, true);
  const TBytes message = {'s', 'a', 'm', 'p', 'l', 'e'};
  TBytes first, second;
  // Both calls sign the same message; with a random nonce the two results would differ.
  key.Sign(first, message, haSHA1, pmNone);
  key.Sign(second, message, haSHA1, pmNone);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.size(), 40u);  // halves as long as the SHA-1 digest
  EXPECT_TRUE(key.Verify(message, first, haSHA1, pmNone));
  // DSA.construct takes its tuple as y, g, p, q, x, so the arguments are appended in that order.
  // The script prints one line for SHA-1 and one for SHA-256.
  const std::string cmd =
      "/usr/bin/python3 -c \"from Cryptodome.PublicKey import DSA\nfrom Cryptodome.Signature import DSS\n"
      "from Cryptodome.Hash import SHA1, SHA256\nimport sys\n"
      "k=DSA.construct(tuple(int(v,16) for v in sys.argv[1:6]))\n"
      "for h in (SHA1, SHA256): print(DSS.new(k,'deterministic-rfc6979').sign(h.new(b'sample')).hex())\" " +
      keytest::OracleMaterial().at("dsa.y") + " " + keytest::OracleMaterial().at("dsa.g") + " " +
      keytest::OracleMaterial().at("dsa.p") + " " + keytest::OracleMaterial().at("dsa.q") + " " +
      keytest::OracleMaterial().at("dsa.x");
  const auto theirs = Words(testing::RunCommand(cmd));
  // ASSERT, because both entries are indexed below and a failed script would leave fewer.
  ASSERT_EQ(theirs.size(), 2u);
  EXPECT_EQ(BytesToHex(first), theirs[0]);
  // SHA-256 on a 160-bit Q: the digest is cut to Q's length, and the halves
  // are as long as the digest.
  TBytes sha256;
  key.Sign(sha256, message, haSHA2_256, pmNone);
  ASSERT_EQ(sha256.size(), 64u);
  // Each half is 32 bytes and holds a 20-byte number at its right end: r lies at 12 to 32 and s at
  // 44 to 64. The Python side writes 20-byte halves, so the 12 leading bytes of each are dropped
  // before comparing.
  const std::string r = BytesToHex(TBytes(sha256.begin() + 12, sha256.begin() + 32));
  const std::string s = BytesToHex(TBytes(sha256.begin() + 44, sha256.end()));
  EXPECT_EQ(r + s, theirs[1]);
  EXPECT_TRUE(key.Verify(message, sha256, haSHA2_256, pmNone));
  // The 40-byte form, with halves as long as Q, has to verify too, although our own SHA-256
  // signature has 64 bytes.
  EXPECT_TRUE(key.Verify(message, HexToBytes(theirs[1]), haSHA2_256, pmNone));
}

// ---------------------------------------------------------------------------
// The trace: every RSA private operation exponentiates a blinded value
// (fresh each time), and every secret exponentiation runs the
// constant-time path with the same operations whatever the values.

TEST_F(KqKeyCrypto, PrivateOperationsAreBlindedAndConstantTime) {
  TKqKey key;
  FillRSA(key, true);
  const auto n = Oracle("rsa.n");
  std::vector<key_testing::TPrivateOpTrace> traces(3);
  // Two equal messages and a longer, different one, so the operation counts can be compared across
  // inputs that differ.
  const std::vector<TBytes> messages = {TBytes(5, 0x01), TBytes(5, 0x01), TBytes(40, 0xEE)};
  std::vector<TBytes> ciphers;
  for (size_t i = 0; i < messages.size(); ++i) {
    TBytes cipher, plain;
    key.Encrypt(cipher, messages[i], pmPKCS2);
    {
      // The inner block ends the trace right after the decryption; the encryption above is kept
      // out of it.
      key_testing::TScopedPrivateOpTrace scope(traces[i]);
      key.Decrypt(plain, cipher, pmPKCS2);
    }
    EXPECT_EQ(plain, messages[i]);
    ciphers.push_back(cipher);
  }
  for (size_t i = 0; i < traces.size(); ++i) {
    const auto& t = traces[i];
    // ASSERT here and on the next line, since the entries are indexed below.
    ASSERT_EQ(t.BlindedInputs.size(), 1u);
    ASSERT_EQ(t.Powers.size(), 2u);
    // One exponentiation for each CRT half, modulo P and modulo Q.
    EXPECT_EQ(t.Powers[0].Name, "RSA m1");
    EXPECT_EQ(t.Powers[1].Name, "RSA m2");
    // The value that was exponentiated must not be the ciphertext itself, which is public and may
    // be chosen by its sender.
    EXPECT_FALSE(t.BlindedInputs[0]->IsEqual(*TBigInteger::CreateFromBytes(ciphers[i])));
    EXPECT_TRUE(t.BlindedInputs[0]->LessThan(*n));
    for (size_t p = 0; p < 2; ++p) {
      // Both halves start from the same blinded value, so neither of them works on the raw
      // ciphertext.
      EXPECT_TRUE(t.Powers[p].Base->IsEqual(*t.BlindedInputs[0]));
      // Measured against the first trace: the base differs each time, yet the number of operations
      // may not. These are counts, not times, so the test does not depend on machine load.
      EXPECT_EQ(t.Powers[p].Counts.Products, traces[0].Powers[p].Counts.Products);
      EXPECT_EQ(t.Powers[p].Counts.TableScans, traces[0].Powers[p].Counts.TableScans);
      EXPECT_EQ(t.Powers[p].Counts.EntriesRead, traces[0].Powers[p].Counts.EntriesRead);
      // Equal counts would also hold if all were zero; this shows that the table scans really took
      // place.
      EXPECT_GT(t.Powers[p].Counts.TableScans, 0u);
    }
  }
  // One ciphertext decrypted twice: a fresh blinding factor each time.
  EXPECT_TRUE(ciphers[0] != ciphers[1]);
  key_testing::TPrivateOpTrace again;
  TBytes plain;
  {
    key_testing::TScopedPrivateOpTrace scope(again);
    key.Decrypt(plain, ciphers[0], pmPKCS2);
  }
  ASSERT_EQ(again.BlindedInputs.size(), 1u);
  // The same ciphertext was decrypted for traces[0], so only a new blinding factor can make the
  // two values differ.
  EXPECT_FALSE(again.BlindedInputs[0]->IsEqual(*traces[0].BlindedInputs[0]));

  // Signing: the private operation, then the public check (not traced).
  key_testing::TPrivateOpTrace signing;
  {
    key_testing::TScopedPrivateOpTrace scope(signing);
    key.SignHash(plain, TBytes(32, 9), haSHA2_256, pmPSS);
  }
  // The same shape as a decryption: one blinded input and two CRT powers.
  EXPECT_EQ(signing.BlindedInputs.size(), 1u);
  EXPECT_EQ(signing.Powers.size(), 2u);

  // DSA: G^k with an exponent of bitlen(Q) + 1 bits for every nonce.
  TKqKey dsa;
  FillDSA(dsa, true);
  // Q is 160 bits long here, so the exponent is expected to have 161 bits in each trace, whatever
  // the size of the nonce itself.
  const int qBits = Oracle("dsa.q")->BitCount();
  std::vector<key_testing::TPrivateOpTrace> dsaTraces(4);
  for (size_t i = 0; i < dsaTraces.size(); ++i) {
    key_testing::TScopedPrivateOpTrace scope(dsaTraces[i]);
    TBytes signature;
    // The digest changes with i, and an RFC 6979 nonce is derived from it, so the four signatures
    // use different nonces.
    dsa.SignHash(signature, TBytes(20, static_cast<uint8_t>(i)), haSHA1, pmNone);
  }
  for (const auto& t : dsaTraces) {
    ASSERT_EQ(t.Powers.size(), 1u);
    EXPECT_EQ(t.Powers[0].Name, "DSA G^k");
    EXPECT_EQ(t.Powers[0].ExponentBits, qBits + 1);
    // Different nonces, same work: a count that changed with the nonce would tell something about
    // it.
    EXPECT_EQ(t.Powers[0].Counts.Products, dsaTraces[0].Powers[0].Counts.Products);
    EXPECT_EQ(t.Powers[0].Counts.EntriesRead, dsaTraces[0].Powers[0].Counts.EntriesRead);
  }
}

// ---------------------------------------------------------------------------
// Eight threads sign and verify with one key (the item lock serialises the
// work on the material; run under TSan in CI's thread build).

TEST_F(KqKeyCrypto, EightThreadsShareOneKey) {
  TKqKey rsa, dsa, p256;
  FillRSA(rsa, true);
  FillDSA(dsa, true);
  FillP256(p256, 987654321, true);
  std::vector<std::thread> threads;
  // One int for each thread, each written by its own thread alone, so the counters need no lock.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while the threads run; the rest is captured by
    // reference and lives until after the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        // Lengths run from 10 to 22 bytes, short enough for the OAEP round trip below.
        const TBytes data(static_cast<size_t>(10 + t + i), static_cast<uint8_t>(t));
        // Threads 0, 3 and 6 share the RSA key, 1, 4 and 7 the DSA key, 2 and 5 the P-256 key, so
        // each key is used by at least two threads at once.
        TKqKey& key = t % 3 == 0 ? rsa : t % 3 == 1 ? dsa : p256;
        // Alternates between the two signature paddings, which matters for the RSA threads.
        const TKqPaddingMode padding = (t + i) % 2 ? pmPSS : pmPKCS1;
        TBytes signature;
        key.Sign(signature, data, haSHA2_256, padding);
        if (!key.Verify(data, signature, haSHA2_256, padding)) ++failures[static_cast<size_t>(t)];
        // Encryption is run for RSA alone, as DSA and EC keys refuse it.
        if (t % 3 == 0) {
          TBytes cipher, plain;
          rsa.Encrypt(cipher, data, pmOAEP);
          rsa.Decrypt(plain, cipher, pmOAEP);
          if (plain != data) ++failures[static_cast<size_t>(t)];
        }
      }
    });
  }
  // All threads are joined before the counters are read and before the keys they refer to are
  // destroyed.
  for (auto& thread : threads) thread.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace tavrin
