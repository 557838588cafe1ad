// TCipher_Rijndael: published known answers (FIPS 197, SP 800-38A, the GCM
// cases of SP 800-38D), the Wycheproof GCM and CBC files, and a differential
// run against python3-cryptography, each on the AES-NI engine (when the CPU
// has it) and on the portable constant-time engine.
#include "crypto/cipher/rijndael.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/cipher/cipher_fixtures.h"
#include "crypto/cipher/cipher_texts.h"
#include "crypto/crypto_test_util.h"
#include "vector_files.h"

namespace tavrin {
namespace {

using testing::ErrorOf;
using testing::ToHex;
using TAes = testing::TExposed<TCipher_Rijndael>;

// Runs the AES cipher over fixed vectors, vector files and generated cases, then checks its class
// rules. The AesEngine fixture selects an engine in SetUp before a key is scheduled, and Make
// hands out keyed ciphers after confirming that engine is in use. GcmSeal yields ciphertext
// followed by a 16-byte tag, so callers split its result at end() - 16. Vectors travel as hex
// text: Hex reads two digits per byte and drops an odd last digit.
TBytes Hex(const std::string& s) {
  TBytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

enum class Engine { AesNi, Portable };

// googletest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of Engine.
void PrintTo(Engine e, std::ostream* os) { *os << (e == Engine::AesNi ? "AesNi" : "Portable"); }

// The result becomes the test name's suffix, which googletest requires to be unique and free of
// punctuation.
std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::AesNi ? "AesNi" : "Portable";
}

// Schedules keys on the engine of the test's parameter.
class AesEngine : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the engine switch below is not touched and the test body
    // does not run. TearDown still does.
    if (GetParam() == Engine::AesNi && !aes_testing::AesNiAvailable()) GTEST_SKIP() << "no AES-NI";
    aes_testing::ForcePortableAes(GetParam() == Engine::Portable);
  }
  // The switch lives outside the fixture and would outlast the test. Clearing it here keeps a
  // portable run from deciding the engine of later tests.
  void TearDown() override { aes_testing::ForcePortableAes(false); }

  // Sets the mode before the key and leaves the IV to the caller. Tests that need the other order,
  // or a cipher without a key, create the object themselves.
  TIntfPtr<TAes> Make(const TBytes& key, TCipherMode mode) {
    TIntfPtr<TAes> c = MakeIntf<TAes>();
    c->SetMode(mode);
    c->SetKey(key);
    // Without this check a run could pass on the wrong engine and the two parameters would test
    // the same code.
    EXPECT_EQ(c->UsesAesNi(), GetParam() == Engine::AesNi);
    return c;
  }

  // GCM encrypt: returns ciphertext || tag.
  TBytes GcmSeal(const TBytes& key, const TBytes& nonce, const TBytes& aad, TBytes msg) {
    auto c = Make(key, cmGCM);
    // The nonce has to be in place before Encrypt, and GetTag is meaningful only after it. msg
    // came by value, so encrypting in place leaves the caller's copy alone.
    c->SetIV(nonce, 0, static_cast<int32_t>(nonce.size()));
    c->SetAuthData(aad);
    c->Encrypt(msg.data(), static_cast<int32_t>(msg.size()));
    TBytes tag;
    c->GetTag(tag);
    msg.insert(msg.end(), tag.begin(), tag.end());
    return msg;
  }
};

// Runs each TEST_P of this fixture once per engine, under names such as
// Engines/AesEngine.WycheproofGcm/Portable.
INSTANTIATE_TEST_SUITE_P(Engines, AesEngine, ::testing::Values(Engine::AesNi, Engine::Portable), EngineName);

// --- known answers -------------------------------------------------------------

struct BlockCase {
  TCipherMode mode;
  const char* key;
  const char* iv;
  const char* plain;
  const char* cipher;
};

// Four blocks (64 bytes), so the CBC and CTR rows also exercise the chain value and the counter
// step between blocks.
const char* const kSp38aPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710";

const BlockCase kBlockCases[] = {
    // FIPS 197 Appendix C.
    {cmECB, "000102030405060708090a0b0c0d0e0f", "", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {cmECB, "000102030405060708090a0b0c0d0e0f1011121314151617", "", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {cmECB, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    // SP 800-38A F.1, F.2, F.5.
    {cmECB, "2b7e151628aed2a6abf7158809cf4f3c", "", kSp38aPlain,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed030688"
     "7b0c785e27e8ad3f8223207104725dd4"},
    {cmECB, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "", kSp38aPlain,
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eefef7afd2270e2e60adce0ba2face6444e"
     "9a4b41ba738d6c72fb16691603c18e0e"},
    {cmECB, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "", kSp38aPlain,
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870b6ed21b99ca6f4f9f153e7b1beafed1d"
     "23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {cmCBC, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f", kSp38aPlain,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e22229516"
     "3ff1caa1681fac09120eca307586e1a7"},
    {cmCTR, "2b7e151628aed2a6abf7158809cf4f3c", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", kSp38aPlain,
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab"
     "1e031dda2fbe03d1792170a0f3009cee"},
};

TEST_P(AesEngine, KnownAnswersOfFips197AndSp800_38A) {
  for (const BlockCase& k : kBlockCases) {
    SCOPED_TRACE(std::string(k.key) + " mode " + std::to_string(k.mode));
    auto c = Make(Hex(k.key), k.mode);
    TBytes data = Hex(k.plain);
    // The IV is set only when the row supplies one.
    if (*k.iv) c->SetIV(Hex(k.iv));
    c->Encrypt(data.data(), static_cast<int32_t>(data.size()));
    EXPECT_EQ(ToHex(data), k.cipher);
    // Encrypt has moved the chain value or the counter on. Decrypt has to start from the row's IV
    // again, or the first CBC block and the whole CTR output would come out wrong.
    c->ClearIV();
    if (*k.iv) c->SetIV(Hex(k.iv));
    c->Decrypt(data.data(), static_cast<int32_t>(data.size()));
    EXPECT_EQ(ToHex(data), k.plain);
  }
}

struct GcmCase {
  const char* key;
  const char* nonce;
  const char* aad;
  const char* plain;
  const char* sealed;  // ciphertext || tag
};

const char* const kGcmKey = "feffe9928665731c6d6a8f9467308308";
const char* const kGcmPlain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
    "b16aedf5aa0de657ba637b391aafd255";
// The first 60 bytes of kGcmPlain: three whole blocks and a tail of 12, which makes the cipher
// handle a partial last block.
const char* const kGcmPlain60 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
    "b16aedf5aa0de657ba637b39";
// 20 bytes, one block and 4 more, so the authentication has to zero-pad the AAD separately from
// the ciphertext.
const char* const kGcmAad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";

const GcmCase kGcmCases[] = {
    {"00000000000000000000000000000000", "000000000000000000000000", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
    {"00000000000000000000000000000000", "000000000000000000000000", "", "00000000000000000000000000000000",
     "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
    {kGcmKey, "cafebabefacedbaddecaf888", "", kGcmPlain,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa05"
     "1ba30b396a0aac973d58e091473f59854d5c2af327cd64a62cf35abd2ba6fab4"},
    {kGcmKey, "cafebabefacedbaddecaf888", kGcmAad, kGcmPlain60,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa05"
     "1ba30b396a0aac973d58e0915bc94fbc3221a5db94fae95ae7121a47"},
    // 8-byte IV.
    {kGcmKey, "cafebabefacedbad", kGcmAad, kGcmPlain60,
     "61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c742373806900e49f24b22b097544d4896b42"
     "4989b5e1ebac0f07c23f45983612d2e79e3b0785561be14aaca2fccb"},
    // 60-byte IV: longer than the 16 bytes this class takes, so it is
    // refused (see WycheproofGcm); the case stays here as the refusal.
    {kGcmKey,
     "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728c3c0c95156809539fcf0e2429a6b525416aedbf5"
     "a0de6a57a637b39b",
     kGcmAad, kGcmPlain60,
     "8ce24998625615b603a033aca13fb894be9112a5c3a211a8ba262a3cca7e2ca701e4a9a4fba43c90ccdcb281d48c7c6fd628"
     "75d2aca417034c34aee5619cc5aefffe0bfa462af43c1699d050"},
};

TEST_P(AesEngine, KnownAnswersOfSp800_38D) {
  for (const GcmCase& k : kGcmCases) {
    SCOPED_TRACE(k.nonce);
    TBytes nonce = Hex(k.nonce);
    // For this row only the refusal is checked; its sealed text is not compared.
    if (nonce.size() > 16) {
      auto c = Make(Hex(k.key), cmGCM);
      EXPECT_EQ(ErrorOf([&] { c->SetIV(nonce); }), std::string("Exception: ") + SInvalidIV);
      continue;
    }
    TBytes sealed = GcmSeal(Hex(k.key), nonce, Hex(k.aad), Hex(k.plain));
    EXPECT_EQ(ToHex(sealed), k.sealed);
    // And back, with the tag checked.
    auto c = Make(Hex(k.key), cmGCM);
    c->SetIV(nonce);
    c->SetAuthData(Hex(k.aad));
    TBytes data(sealed.begin(), sealed.end() - 16);
    // The expected tag goes in before Decrypt, which does the comparison itself and raises on a
    // mismatch.
    c->SetExpectedTag(TBytes(sealed.end() - 16, sealed.end()), 0, 16);
    c->Decrypt(data.data(), static_cast<int32_t>(data.size()));
    EXPECT_EQ(ToHex(data), k.plain);
  }
}

// --- Wycheproof ----------------------------------------------------------------

// Each test of a Wycheproof file as "tcId result key iv aad msg ct tag".
std::vector<std::vector<std::string>> WycheproofRows(const std::string& file) {
  // The order of these names fixes the columns used below: f[0] is tcId and f[1] the result, then
  // f[2] key, f[3] iv, f[4] aad, f[5] msg, f[6] ct and f[7] tag. Reordering the list silently
  // shifts each index.
  return testing::WycheproofTests(file, {"key", "iv", "aad", "msg", "ct", "tag"});
}

TEST_P(AesEngine, WycheproofGcm) {
  auto rows = WycheproofRows("aes_gcm_test.json");
  ASSERT_FALSE(rows.empty());
  int valid = 0, invalid = 0, refused = 0;
  for (const auto& f : rows) {
    SCOPED_TRACE("tcId " + f[0]);
    TBytes key = Hex(f[2]), nonce = Hex(f[3]), aad = Hex(f[4]), msg = Hex(f[5]), ct = Hex(f[6]), tag = Hex(f[7]);
    auto c = Make(key, cmGCM);
    // These nonce lengths are legal in GCM but outside the 1..16 bytes this class takes, so the
    // row's own verdict is ignored and a refusal is expected even for a valid vector.
    if (nonce.empty() || nonce.size() > 16) {
      EXPECT_EQ(ErrorOf([&] { c->SetIV(nonce, 0, static_cast<int32_t>(nonce.size())); }),
                std::string("Exception: ") + SInvalidIV);
      ++refused;
      continue;
    }
    c->SetIV(nonce, 0, static_cast<int32_t>(nonce.size()));
    c->SetAuthData(aad);
    c->SetExpectedTag(tag, 0, static_cast<int32_t>(tag.size()));
    TBytes data = ct;
    // "acceptable" rows are held to the same standard as valid ones: they must decrypt, and
    // sealing the message must reproduce the file's ciphertext and tag.
    if (f[1] == "valid" || f[1] == "acceptable") {
      ASSERT_EQ(ErrorOf([&] { c->Decrypt(data.data(), static_cast<int32_t>(data.size())); }), "no error");
      EXPECT_EQ(ToHex(data), ToHex(msg));
      EXPECT_EQ(ToHex(GcmSeal(key, nonce, aad, msg)), ToHex(ct) + ToHex(tag));
      ++valid;
    } else {
      EXPECT_EQ(ErrorOf([&] { c->Decrypt(data.data(), static_cast<int32_t>(data.size())); }),
                std::string("Exception: ") + SInvalidEncData);
      // data held the ciphertext before the call, so zeros here show that a failed check wipes the
      // buffer instead of leaving ciphertext or unauthenticated plaintext in it.
      EXPECT_EQ(data, TBytes(ct.size(), 0));
      ++invalid;
    }
  }
  // The lower bounds catch a reader that loses rows or misreads the result column, since a loop
  // over few rows would pass without testing much.
  EXPECT_GT(valid, 150);
  EXPECT_GT(invalid, 40);
  EXPECT_GT(refused, 20);
}

TEST_P(AesEngine, WycheproofCbcValidVectorsDecryptToMessageAndPadding) {
  auto rows = WycheproofRows("aes_cbc_pkcs5_test.json");
  ASSERT_FALSE(rows.empty());
  int valid = 0;
  for (const auto& f : rows) {
    if (f[1] != "valid") continue;  // bad padding is the padding callers' concern
    SCOPED_TRACE("tcId " + f[0]);
    TBytes msg = Hex(f[5]), ct = Hex(f[6]);
    auto c = Make(Hex(f[2]), cmCBC);
    c->SetIV(Hex(f[3]));
    // PKCS padding, rebuilt by hand because the class returns it as part of the plaintext. A
    // 20-byte message gets 16 - 4 = 12 bytes of value 12; a length divisible by 16 gets a full
    // block of 16s.
    size_t pad = 16 - msg.size() % 16;
    msg.insert(msg.end(), pad, static_cast<uint8_t>(pad));
    // The ciphertext covers message and padding, so the decrypted buffer is compared with both and
    // no unpadding takes place.
    c->Decrypt(ct.data(), static_cast<int32_t>(ct.size()));
    EXPECT_EQ(ToHex(ct), ToHex(msg));
    ++valid;
  }
  // An exact count, so a changed vector file or a dropped row shows up here.
  EXPECT_EQ(valid, 72);
}

// --- differential against python3-cryptography --------------------------------

const char* const kOracle = R"PY(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
def ecb_block(key, b):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(b) + e.finalize()
for line in open(sys.argv[1]):
    mode, key, iv, aad, path = line.split()
    key = bytes.fromhex(key); iv = bytes.fromhex(iv); aad = bytes.fromhex(aad) if aad != '-' else b''
    msg = open(path, 'rb').read()
    if mode == 'ECB':
        e = Cipher(algorithms.AES(key), modes.ECB()).encryptor(); out = e.update(msg) + e.finalize()
    elif mode == 'CBC':
        whole = len(msg) // 16 * 16
        e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor(); out = e.update(msg[:whole]) + e.finalize()
        if whole != len(msg):
            fb = out[-16:] if whole else iv
            ks = ecb_block(key, fb)
            out += bytes(a ^ b for a, b in zip(msg[whole:], ks))
    elif mode == 'CTR':
        e = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor(); out = e.update(msg) + e.finalize()
    else:
        out = AESGCM(key).encrypt(iv, msg, aad)
    open(path + '.out', 'wb').write(out)
)PY";

// One request to the Python oracle. The first four values go on a line of the case list as text;
// msg goes into a file of its own, named at the end of that line.
struct DiffCase {
  std::string mode;
  TBytes key, iv, aad, msg;
};

// A file that cannot be opened reads as empty, so a missing oracle output for a non-empty message
// appears as a mismatch in the comparison.
TBytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST_P(AesEngine, DifferentialAgainstPythonCryptography) {
  // Lengths on both sides of one block, an empty message, a long partial one (255 = 15 blocks and
  // 15 bytes), and two long runs of whole blocks, the larger being 1 MiB.
  const size_t sizes[] = {0, 1, 15, 16, 17, 255, 4096, 1u << 20};
  std::vector<DiffCase> cases;
  // Advanced before each use, so keys, IVs, AAD and messages differ from one another while each
  // run of the test generates the same cases.
  uint64_t seed = 1;
  for (size_t keyLen : {16u, 24u, 32u})
    for (const char* mode : {"ECB", "CBC", "CTR", "GCM"})
      for (size_t size : sizes) {
        // CBC keeps the odd lengths. A short tail is XORed with the encryption of the last
        // ciphertext block, or of the IV when there is no whole block, as the oracle script spells
        // out. For 17 bytes, block 0 is ordinary CBC and byte 16 is XORed with the first byte of
        // that block encrypted once more.
        if (std::string(mode) == "ECB" && size % 16 != 0) continue;  // whole blocks only
        DiffCase d;
        d.mode = mode;
        d.key = testing::PseudoRandomBytes(keyLen, ++seed);
        size_t ivLen = 16;
        // Cycles through three nonce lengths by the running seed: 6 gives 16 bytes, 7 gives 12, 8
        // gives 8. A 12-byte nonce is used directly in the start counter J0, while the other
        // lengths are hashed into it.
        if (d.mode == "GCM") ivLen = (seed % 3 == 0) ? 16 : (seed % 3 == 1 ? 12 : 8);
        d.iv = testing::PseudoRandomBytes(ivLen, ++seed);
        // The longest message is 65536 blocks, so adding them to the counter can raise byte 1 from
        // 0 to 1 at most and the carry ends there.
        if (d.mode == "CTR") d.iv[1] = 0;  // keep the carry out of byte 0, which the library fixes
        if (d.mode == "GCM") {
          // Ranges over 0 to 64 bytes; a seed of 10, for instance, gives 70 % 65 = 5.
          size_t aadLen = (seed * 7) % 65;
          d.aad = testing::PseudoRandomBytes(aadLen, ++seed);
        }
        d.msg = testing::PseudoRandomBytes(size, ++seed);
        cases.push_back(std::move(d));
      }
  // Every AAD length that matters for GCM, on small messages.
  for (size_t aadLen : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 63u, 64u}) {
    DiffCase d;
    d.mode = "GCM";
    d.key = testing::PseudoRandomBytes(16, ++seed);
    d.iv = testing::PseudoRandomBytes(12, ++seed);
    d.aad = testing::PseudoRandomBytes(aadLen, ++seed);
    // These lengths all end in a partial block: AAD of 0 gives 5 bytes, 16 gives 53 and 64 gives
    // 197. Padding of the AAD and of the ciphertext is thus tested together.
    d.msg = testing::PseudoRandomBytes(aadLen * 3 + 5, ++seed);
    cases.push_back(std::move(d));
  }

  testing::ScratchDir dir;
  std::string cases_text;
  for (size_t i = 0; i < cases.size(); ++i) {
    const DiffCase& d = cases[i];
    // The index in the name ties a case to its answer: the script writes the result for m7 to
    // m7.out.
    std::string path = dir.Write("m" + std::to_string(i), d.msg);
    // The script splits each line on whitespace and unpacks five fields. An absent AAD needs the
    // "-" as placeholder, as an empty field would vanish and break the unpacking.
    cases_text += d.mode + " " + ToHex(d.key) + " " + ToHex(d.iv) + " " + (d.aad.empty() ? "-" : ToHex(d.aad)) + " " +
            path + "\n";
  }
  std::string script = dir.Write("oracle.py", std::string(kOracle));
  // A single Python run answers all the cases; the case list is written while the command line is
  // being built, so it exists before the script starts.
  testing::RunCommand("/usr/bin/python3 " + script + " " + dir.Write("cases", cases_text));

  for (size_t i = 0; i < cases.size(); ++i) {
    const DiffCase& d = cases[i];
    SCOPED_TRACE(d.mode + " key " + std::to_string(d.key.size()) + " size " + std::to_string(d.msg.size()) +
                 " aad " + std::to_string(d.aad.size()));
    const TBytes expect = ReadFile(dir.Path() + "/m" + std::to_string(i) + ".out");
    const TCipherMode mode = d.mode == "ECB" ? cmECB : d.mode == "CBC" ? cmCBC : d.mode == "CTR" ? cmCTR : cmGCM;
    const int32_t n = static_cast<int32_t>(d.msg.size());
    if (mode == cmGCM) {
      // AESGCM appends its 16-byte tag to the ciphertext, the same layout GcmSeal returns. Being
      // fatal, the check also ensures that expect holds at least 16 bytes before end() - 16 is
      // formed below.
      ASSERT_EQ(GcmSeal(d.key, d.iv, d.aad, d.msg), expect);
      auto c = Make(d.key, cmGCM);
      c->SetIV(d.iv);
      c->SetAuthData(d.aad);
      c->SetExpectedTag(TBytes(expect.end() - 16, expect.end()), 0, 16);
      TBytes data(expect.begin(), expect.end() - 16);
      c->Decrypt(data.data(), n);
      ASSERT_EQ(data, d.msg);
      // Out of place (the streaming path reads one buffer, writes the other).
      const TBytes sealed(expect.begin(), expect.end() - 16);
      // One byte longer than the message and filled with 0xEE: the last byte must survive, which
      // shows that the call writes no more than n bytes.
      TBytes out(d.msg.size() + 1, 0xEE), tag;
      c->SetIV(d.iv);
      c->EncryptBuffer(d.msg.data(), out.data(), n);
      c->GetTag(tag);
      ASSERT_EQ(TBytes(out.begin(), out.end() - 1), sealed);
      ASSERT_EQ(out.back(), 0xEE);
      ASSERT_EQ(tag, TBytes(expect.end() - 16, expect.end()));
      // Neither the nonce nor the expected tag is set again. The tag given before the first
      // Decrypt must still stand, and the counter must return to its start for this nonce after
      // the Encrypt.
      c->DecryptBuffer(sealed.data(), out.data(), n);
      ASSERT_EQ(TBytes(out.begin(), out.end() - 1), d.msg);
      continue;
    }
    // Whole, then split at a block boundary so the chain / counter carries on.
    const int32_t split = n / 32 * 16;
    for (bool whole : {true, false}) {
      SCOPED_TRACE(whole ? "whole" : "split");
      auto c = Make(d.key, mode);
      if (mode != cmECB) c->SetIV(d.iv);
      TBytes data = d.msg;
      if (whole) {
        // data starts as a copy of the message only to have the right size here; the split branch
        // encrypts that copy in place.
        c->EncryptBuffer(d.msg.data(), data.data(), n);  // out of place
      } else {
        c->Encrypt(data.data(), split);
        c->Encrypt(data.data() + split, n - split);
      }
      ASSERT_EQ(data, expect);
      // A separate cipher, so decryption depends on the key and IV alone and not on state left by
      // the encryption.
      auto dc = Make(d.key, mode);
      if (mode != cmECB) dc->SetIV(d.iv);
      if (whole) {
        TBytes plain(d.msg.size());
        dc->DecryptBuffer(data.data(), plain.data(), n);
        data = plain;
      } else {
        dc->Decrypt(data.data(), split);
        dc->Decrypt(data.data() + split, n - split);
      }
      ASSERT_EQ(data, d.msg);
    }
  }
}

// --- class behaviour -----------------------------------------------------------

// EncryptBuffer / DecryptBuffer: a forged tag leaves zeros in the output and
// the input as it was; overlapping ranges give the in-place result.
TEST_P(AesEngine, GcmBufferCallsOutOfPlaceAndOverlapping) {
  const TBytes key = testing::PseudoRandomBytes(16, 41), nonce = testing::PseudoRandomBytes(12, 42);
  const TBytes msg = testing::PseudoRandomBytes(300, 43);
  const int32_t n = static_cast<int32_t>(msg.size());
  TBytes sealed = msg, tag;
  // One object serves the whole test and gets no AAD, so the tag covers the ciphertext only.
  auto c = Make(key, cmGCM);
  c->SetIV(nonce);
  c->Encrypt(sealed.data(), n);
  c->GetTag(tag);

  TBytes forged = tag;
  forged[0] ^= 1;
  c->SetIV(nonce);
  c->SetExpectedTag(forged, 0, 16);
  // The 0xEE fill separates an output that was zeroed from one that was left unwritten.
  TBytes out(msg.size(), 0xEE);
  const TBytes source = sealed;
  EXPECT_EQ(ErrorOf([&] { c->DecryptBuffer(sealed.data(), out.data(), n); }),
            std::string("Exception: ") + SInvalidEncData);
  EXPECT_EQ(out, TBytes(msg.size(), 0));
  EXPECT_EQ(sealed, source);

  // Negative shifts put the output before the input, positive ones after it, and 0 is in place.
  // -17 and 16 move by at least a block, -3 and 5 by part of one. Either direction can overwrite
  // input that has yet to be read unless the call allows for the overlap.
  for (int shift : {-17, -3, 0, 5, 16}) {
    SCOPED_TRACE(shift);
    // With src at offset 20, the 300-byte output starts at 3 for shift -17 and ends at 336 for
    // shift 16, inside the 340 bytes.
    TBytes buf(msg.size() + 40, 0);
    uint8_t* src = buf.data() + 20;
    std::copy(msg.begin(), msg.end(), src);
    // Needed on each pass, since GCM refuses a second Encrypt on the same IV. The nonce is the
    // same one, so the result must equal sealed each time.
    c->SetIV(nonce);
    c->EncryptBuffer(src, src + shift, n);
    EXPECT_EQ(TBytes(src + shift, src + shift + n), sealed);
    c->SetExpectedTag(tag, 0, 16);
    // The encryption has overwritten some or all of the plaintext at src, so this has to rebuild
    // it from the shifted ciphertext.
    c->DecryptBuffer(src + shift, src, n);
    EXPECT_EQ(TBytes(src, src + n), msg);
  }
}

TEST_P(AesEngine, KeySizesAndRounds) {
  for (auto [len, rounds] : {std::pair{16, 10}, {24, 12}, {32, 14}}) {
    auto c = Make(testing::PseudoRandomBytes(len, len), cmCBC);
    EXPECT_EQ(c->GetRounds(), rounds);
    EXPECT_EQ(c->GetKeyLength(), len);
  }
  auto c = MakeIntf<TAes>();
  // Before a key is set, the length reported is the largest one.
  EXPECT_EQ(c->GetKeyLength(), 32);
  // 17, 20 and 31 fall inside the 16-32 range named in the message and are still refused: only 16,
  // 24 and 32 are key sizes.
  for (int bad : {0, 8, 15, 17, 20, 31, 33, 64}) {
    std::string err = ErrorOf([&] { c->SetKey(TBytes(static_cast<size_t>(bad), 1)); });
    EXPECT_EQ(err, "Exception: Length from Encryption key is invalid.\r\nKeysize for TCipher_Rijndael must be 16-32 bytes")
        << bad;
    EXPECT_FALSE(c->IsInitialized());
  }
}

TEST_P(AesEngine, GcmModeBeforeOrAfterTheKeyGivesTheSameTags) {
  TBytes key = testing::PseudoRandomBytes(32, 5), aad = testing::PseudoRandomBytes(20, 6);
  // 12 bytes take the direct route to J0. 16 and 7 are hashed with the subkey that depends on the
  // key, so they would differ if one of the two orders failed to build it.
  for (size_t nonceLen : {12u, 16u, 7u}) {
    TBytes nonce = testing::PseudoRandomBytes(nonceLen, 7), msg = testing::PseudoRandomBytes(100, 8);
    TBytes tags[2], outs[2];
    for (int order = 0; order < 2; ++order) {
      auto c = MakeIntf<TAes>();
      // Order 0 lets SetKey do the GCM set-up, order 1 lets SetMode do it on a cipher that already
      // has its key.
      if (order == 0) c->SetMode(cmGCM);
      c->SetKey(key);
      if (order == 1) c->SetMode(cmGCM);
      c->SetIV(nonce);
      c->SetAuthData(aad);
      outs[order] = msg;
      c->Encrypt(outs[order].data(), 100);
      c->GetTag(tags[order]);
    }
    EXPECT_EQ(tags[0], tags[1]) << nonceLen;
    EXPECT_EQ(outs[0], outs[1]) << nonceLen;
  }
}

TEST_P(AesEngine, DerivedJ0IsRestoredForEveryOperationOnItsNonce) {
  // 13 bytes, not 12, so J0 comes from the hash and cannot be rebuilt by just copying the nonce.
  TBytes key = testing::PseudoRandomBytes(16, 9), nonce = testing::PseudoRandomBytes(13, 10);
  TBytes msg = testing::PseudoRandomBytes(40, 11);
  TBytes sealed = GcmSeal(key, nonce, {}, msg);
  auto c = Make(key, cmGCM);
  c->SetIV(nonce);
  TBytes tag(sealed.end() - 16, sealed.end());
  c->SetExpectedTag(tag, 0, 16);
  for (int round = 0; round < 2; ++round) {  // the second Decrypt starts from the same J0
    TBytes data(sealed.begin(), sealed.end() - 16);
    c->Decrypt(data.data(), 40);
    EXPECT_EQ(data, msg);
  }
  TBytes ctTag;
  // Takes the ciphertext, because that is what GCM authenticates; it has to reach the same tag
  // without decrypting, after two Decrypts on this nonce.
  c->ComputeAuthTag(ctTag, TBytes(sealed.begin(), sealed.end() - 16), 0, 40);
  EXPECT_EQ(ctTag, tag);
  // A new invocation counter is a new 12-byte-style nonce, not the old J0.
  c->IncrementInvocationCounter();
  TBytes again = msg;
  // Encrypt is accepted because the counter step made a new nonce, and the different ciphertext
  // shows that the stream changed with it.
  c->Encrypt(again.data(), 40);
  EXPECT_NE(again, TBytes(sealed.begin(), sealed.end() - 16));
}

TEST_P(AesEngine, ComputeAuthTagOutsideGcmNeedsNoGcmSetUp) {
  TBytes key = testing::PseudoRandomBytes(24, 12), nonce = testing::PseudoRandomBytes(12, 13);
  TBytes msg = testing::PseudoRandomBytes(77, 14);
  TBytes sealed = GcmSeal(key, nonce, {}, msg);
  // Keyed in CBC, so no GCM mode was active when the key or the nonce was set. ComputeAuthTag has
  // to prepare what it needs itself and still match the tag from GcmSeal.
  auto c = Make(key, cmCBC);
  c->SetIV(nonce);
  TBytes tag;
  c->ComputeAuthTag(tag, TBytes(sealed.begin(), sealed.end() - 16), 0, 77);
  EXPECT_EQ(tag, TBytes(sealed.end() - 16, sealed.end()));
}

TEST_P(AesEngine, NonceLengthLimits) {
  auto c = Make(testing::PseudoRandomBytes(16, 15), cmGCM);
  TBytes buf(20, 3);
  // The range form is used so the length is what varies: 0 and 17 are the nearest values outside
  // 1..16, and 20 is the whole buffer.
  for (int32_t n : {0, 17, 20})
    EXPECT_EQ(ErrorOf([&] { c->SetIV(buf, 0, n); }), std::string("Exception: ") + SInvalidIV) << n;
  for (int32_t n : {1, 11, 12, 13, 16}) EXPECT_EQ(ErrorOf([&] { c->SetIV(buf, 0, n); }), "no error") << n;
  // Outside GCM the same 1..16 rule holds.
  auto cbc = Make(testing::PseudoRandomBytes(16, 16), cmCBC);
  EXPECT_EQ(ErrorOf([&] { cbc->SetIV(buf, 0, 17); }), std::string("Exception: ") + SInvalidIV);
  // A derived J0 needs the hash subkey, hence a key.
  auto unkeyed = MakeIntf<TAes>();
  unkeyed->SetMode(cmGCM);
  // 8 bytes rather than 12, because only a nonce of another length has to be hashed at SetIV time.
  EXPECT_EQ(ErrorOf([&] { unkeyed->SetIV(buf, 0, 8); }),
            "Exception: TCipher_Rijndael is not initialized. Set Key first");
  EXPECT_EQ(ErrorOf([&] { unkeyed->InitAuthTable(); }),
            "Exception: TCipher_Rijndael is not initialized. Set Key first");
}

TEST_P(AesEngine, KeyScheduleHoldsEncryptionThenEquivalentInverseKeys) {
  // FIPS 197 A.1 key: w[40..43] is the last round key; the first decryption
  // round key of the equivalent inverse cipher is that same key.
  auto c = Make(Hex("2b7e151628aed2a6abf7158809cf4f3c"), cmECB);
  const TBytes& ks = c->KeyScheduleBytes();
  // Two halves of 240 bytes. 240 is 15 round keys of 16 bytes, the need of a 32-byte key with 14
  // rounds. The 16-byte key here fills 11 of them (176 bytes) in each half, so its last round key
  // sits at 10 * 16 = 160.
  ASSERT_EQ(ks.size(), 480u);
  EXPECT_EQ(ToHex(ks.data(), 16), "2b7e151628aed2a6abf7158809cf4f3c");
  EXPECT_EQ(ToHex(ks.data() + 160, 16), "d014f9a8c9ee2589e13f0cc8b6630ca6");
  // The equivalent inverse cipher applies InvMixColumns to the inner round keys only. The first
  // and last decryption keys are therefore plain copies, in reverse order, and can be compared
  // directly.
  EXPECT_EQ(ToHex(ks.data() + 240, 16), "d014f9a8c9ee2589e13f0cc8b6630ca6");
  EXPECT_EQ(ToHex(ks.data() + 240 + 160, 16), "2b7e151628aed2a6abf7158809cf4f3c");
}

}  // namespace
}  // namespace tavrin
