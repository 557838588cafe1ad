// The legacy 64-bit block ciphers: Blowfish in both word orders, DES, triple
// DES and RC2. Known answers from the published vectors, a differential run
// against pycryptodome (every key length, ECB and CBC, data of 0 to 64 KiB)
// and openssl enc (the key lengths it can take), and the edge cases of the
// key schedules and of the bcrypt expansions (against a Python model).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/rtl_exception.h"
#include "crypto/cipher/blowfish.h"
#include "crypto/cipher/cast128.h"
#include "crypto/cipher/des.h"
#include "crypto/cipher/rc2.h"
#include "param_names.h"
#include "tests/crypto/cipher/cipher_fixtures.h"
#include "tests/crypto/crypto_test_util.h"

namespace tavrin {
namespace {

using testing::ErrorOf;
using testing::ToHex;

// Reads two digits at a time, so "133457" gives 0x13, 0x34, 0x57. A last odd digit is dropped by
// the i + 1 bound, an empty string gives an empty array, and a pair that does not start as a
// number makes std::stoul throw.
TBytes Hex(const std::string& s) {
  TBytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Builds a fresh keyed object from a class reference. Mode, key and IV are set in that order, and
// an ECB caller may leave the IV empty. CBC tests call this again before decrypting, because the
// chaining value lives in the object and moves on with the data.
TIntfPtr<TSymmetricAlgorithm> Make(const TSymmetricAlgorithmClass& cls, const TBytes& key,
                                   TCipherMode mode, const TBytes& iv = {}) {
  TIntfPtr<TSymmetricAlgorithm> c = cls.Create();
  c->SetMode(mode);
  c->SetKey(key);
  c->SetIV(iv);
  return c;
}

// The data comes in by value and is transformed in place, so the caller's array stays as the
// plaintext to compare with. The cipher comes in by reference: in CBC its feedback has advanced on
// return, and a second call would continue the chain, not restart it.
TBytes Crypt(TSymmetricAlgorithm& c, TBytes data, bool encrypt) {
  if (encrypt)
    c.Encrypt(data.data(), static_cast<int32_t>(data.size()));
  else
    c.Decrypt(data.data(), static_cast<int32_t>(data.size()));
  return data;
}

// Sixteen bytes 00 to 0f, the same key as bytes(range(16)) in the Python one-liner of the RC2
// effective-bits test; the two must stay equal for that comparison to hold.
const TBytes kFoxKey = Hex("000102030405060708090a0b0c0d0e0f");
const TBytes kFoxIV = Hex("0001020304050607");
const std::string kFox = "The quick brown fox jumps over the lazy dog";

// --- Known answers ----------------------------------------------------------

struct Kat {
  const char* name;
  const TSymmetricAlgorithmClass* cls;
  const char* key;
  // A non-zero value makes the test cast the object to TCipher_RC2 unchecked, so rows of other
  // ciphers must keep 0.
  int effectiveBits;  // RC2 only; 0 = from the key length
  const char* plain;
  // Lower-case hex, since it is compared as text with the output of ToHex.
  const char* cipher;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's label; without
// it a failing parameter would be shown as the raw bytes of the struct.
void PrintTo(const Kat& c, std::ostream* os) { *os << c.name; }

class KnownAnswer : public ::testing::TestWithParam<Kat> {};

// Runs one published row in both directions on a single object. That works without a reset or an
// IV because ECB carries nothing from one block to the next.
TEST_P(KnownAnswer, EcbBothWays) {
  const Kat& k = GetParam();
  TIntfPtr<TSymmetricAlgorithm> c = k.cls->Create();
  // The bits have to be in place before SetKey, which builds the schedule from them. Row rc2_4
  // shows the difference: its key is one byte, so the length alone would give 8 effective bits,
  // while the published answer needs 64.
  if (k.effectiveBits != 0) static_cast<TCipher_RC2&>(*c).SetEffectiveKeyBits(k.effectiveBits);
  c->SetMode(cmECB);
  c->SetKey(Hex(k.key));
  EXPECT_EQ(ToHex(Crypt(*c, Hex(k.plain), true)), k.cipher);
  EXPECT_EQ(ToHex(Crypt(*c, Hex(k.cipher), false)), k.plain);
}

// These pointers let the tables name a cipher class as plain data; Create() on one makes a new
// object of that class. They are used by the case tables, the family list and the edge-case tests
// below.
const TSymmetricAlgorithmClass* kBF = &TCipher_Blowfish::StaticClassType();
const TSymmetricAlgorithmClass* kDES = &TCipher_1DES::StaticClassType();
const TSymmetricAlgorithmClass* k3DES = &TCipher_3DES::StaticClassType();
const TSymmetricAlgorithmClass* kRC2 = &TCipher_RC2::StaticClassType();
const TSymmetricAlgorithmClass* kCAST = &TCipher_Cast128::StaticClassType();

// The labels become test names, so they must be unique and hold just letters, digits and
// underscores. The RC2 rows cover effective bits below the key length (63 of 64), above it (64
// from a 7-byte key) and not a multiple of eight (129 from 33 bytes). The CAST rows cover both
// round counts: 16 for the 128-bit key, 12 for the 80- and 40-bit keys.
INSTANTIATE_TEST_SUITE_P(
    Published, KnownAnswer,
    ::testing::Values(
        // DES: FIPS 46-3 worked example, the classic "Now is t" block and
        // the variable-plaintext / variable-key tests of SP 800-17.
        Kat{"des_fips", kDES, "133457799bbcdff1", 0, "0123456789abcdef", "85e813540f0ab405"},
        Kat{"des_nowist", kDES, "0123456789abcdef", 0, "4e6f772069732074", "3fa40e8a984d4815"},
        Kat{"des_vp1", kDES, "0101010101010101", 0, "8000000000000000", "95f8a5e5dd31d900"},
        Kat{"des_vp2", kDES, "0101010101010101", 0, "4000000000000000", "dd7f121ca5015619"},
        Kat{"des_vk1", kDES, "8001010101010101", 0, "0000000000000000", "95a8d72813daa94d"},
        // Triple DES: SP 800-67 example (three keys), first block.
        Kat{"tdes_sp80067", k3DES, "0123456789abcdef23456789abcdef01456789abcdef0123", 0,
            "5468652071756663", "a826fd8ce53b855f"},
        // Blowfish: the published ECB vectors.
        Kat{"bf_zero", kBF, "0000000000000000", 0, "0000000000000000", "4ef997456198dd78"},
        Kat{"bf_ones", kBF, "ffffffffffffffff", 0, "ffffffffffffffff", "51866fd5b85ecb8a"},
        Kat{"bf_3000", kBF, "3000000000000000", 0, "1000000000000001", "7d856f9a613063f2"},
        Kat{"bf_1111", kBF, "1111111111111111", 0, "1111111111111111", "2466dd878b963c9d"},
        Kat{"bf_0123", kBF, "0123456789abcdef", 0, "1111111111111111", "61f9c3802281b096"},
        Kat{"bf_fedc", kBF, "fedcba9876543210", 0, "0123456789abcdef", "0aceab0fc6a0a28d"},
        // CAST-128: RFC 2144 B.1 with 128-, 80- and 40-bit keys.
        Kat{"cast_128", kCAST, "0123456712345678234567893456789a", 0, "0123456789abcdef",
            "238b4fe5847e44b2"},
        Kat{"cast_80", kCAST, "01234567123456782345", 0, "0123456789abcdef", "eb6a711a2c02271b"},
        Kat{"cast_40", kCAST, "0123456712", 0, "0123456789abcdef", "7ac816d16e9b302e"},
        // RC2: RFC 2268 section 5, effective bits that differ from the key.
        Kat{"rc2_1", kRC2, "0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
        Kat{"rc2_2", kRC2, "ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
        Kat{"rc2_3", kRC2, "3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
        Kat{"rc2_4", kRC2, "88", 64, "0000000000000000", "61a8a244adacccf0"},
        Kat{"rc2_5", kRC2, "88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
        Kat{"rc2_6", kRC2, "88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000",
            "1a807d272bbe5db1"},
        Kat{"rc2_7", kRC2, "88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000",
            "2269552ab0f85ca6"},
        Kat{"rc2_8", kRC2,
            "88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129,
            "0000000000000000", "5b78d3a43dfff1f1"}),
    tavrin::testing::NameFromLabel<&Kat::name>());

// Ties the CBC path of four ciphers to fixed values that need no external program at run time. DES
// takes the first 8 bytes of the shared key, the one length it accepts.
TEST(LegacyCiphers, QuickFoxCbcValues) {
  // Key 00..0f, IV 00..07, first 16 bytes of the CBC ciphertext, as openssl
  // and pycryptodome give them.
  struct {
    const TSymmetricAlgorithmClass* cls;
    TBytes key;
    const char* first16;
  } cases[] = {
      {kDES, TBytes(kFoxKey.begin(), kFoxKey.begin() + 8), "3b10eeb358e96bec"},
      {kBF, kFoxKey, "1cb833c48da7201a"},
      {kRC2, kFoxKey, "51df6d8de1cdba0b"},
      {kCAST, kFoxKey, "f28739faf83df70e"},
  };
  for (auto& tc : cases) {
    auto c = Make(*tc.cls, tc.key, cmCBC, kFoxIV);
    TBytes data(kFox.begin(), kFox.end());
    // The sentence has 43 characters, so this cuts the final "dog" and leaves five blocks of 8.
    // With a partial block the framework's own tail rule would come into play.
    data.resize(40);  // whole blocks
    // Sixteen hex digits are one 8-byte block, so the value depends on the key, the IV and the
    // first plaintext block; chaining into later blocks is covered by the differential tests.
    EXPECT_EQ(ToHex(Crypt(*c, data, true)).substr(0, 16), tc.first16) << tc.cls->ClassName();
  }
}

// --- Edge cases of the key schedules -----------------------------------------

TEST(LegacyCiphers, TripleDesTwoKeyEqualsK1K2K1) {
  // The 16 bytes are K1 and K2. Appending the first 8 again spells out K1, K2, K1 in 24 bytes,
  // which is what the two-key form has to mean internally.
  TBytes k16 = testing::PseudoRandomBytes(16, 7);
  TBytes k24 = k16;
  k24.insert(k24.end(), k16.begin(), k16.begin() + 8);
  TBytes data = testing::PseudoRandomBytes(64, 8);
  for (TCipherMode mode : {cmECB, cmCBC}) {
    auto a = Make(*k3DES, k16, mode, kFoxIV);
    auto b = Make(*k3DES, k24, mode, kFoxIV);
    TBytes ca = Crypt(*a, data, true);
    EXPECT_EQ(ToHex(ca), ToHex(Crypt(*b, data, true)));
    // A third object does the decryption, because in CBC the feedback of b now holds the last
    // ciphertext block, not the IV.
    auto d = Make(*k3DES, k24, mode, kFoxIV);
    EXPECT_EQ(ToHex(Crypt(*d, ca, false)), ToHex(data));
  }
}

// Triple DES encrypts, decrypts and encrypts again. With K1 = K2 = K3 the first two steps cancel,
// leaving one DES encryption, so a wrong direction or key order in the middle step shows. The
// pycryptodome run cannot cover this, as that library refuses triple DES keys that reduce to
// single DES.
TEST(LegacyCiphers, TripleDesWithEqualKeysIsDes) {
  TBytes k = testing::PseudoRandomBytes(8, 3);
  TBytes k24 = k;
  // The bytes are copied from k, not from k24 itself, since inserting a vector's own range into it
  // is not allowed.
  k24.insert(k24.end(), k.begin(), k.end());
  k24.insert(k24.end(), k.begin(), k.end());
  TBytes data = testing::PseudoRandomBytes(32, 4);
  auto a = Make(*kDES, k, cmCBC, kFoxIV);
  auto b = Make(*k3DES, k24, cmCBC, kFoxIV);
  EXPECT_EQ(ToHex(Crypt(*a, data, true)), ToHex(Crypt(*b, data, true)));
}

TEST(LegacyCiphers, DesIgnoresParityBits) {
  TBytes k = Hex("133457799bbcdff1");
  TBytes flipped = k;
  // The lowest bit of each DES key byte is parity and takes no part in the schedule: 0x13 becomes
  // 0x12 and 0xf1 becomes 0xf0, yet the 56 key bits are unchanged.
  for (auto& b : flipped) b ^= 1;
  TBytes data = Hex("0123456789abcdef");
  auto a = Make(*kDES, k, cmECB);
  auto b = Make(*kDES, flipped, cmECB);
  EXPECT_EQ(ToHex(Crypt(*a, data, true)), ToHex(Crypt(*b, data, true)));
}

// The first key fixes the effective bits at 8 times its length, and later keys of another length
// do not change them. Code that reuses an RC2 object has to know this, as the same 16 bytes then
// encrypt differently than in a new object.
TEST(LegacyCiphers, Rc2KeepsEffectiveBitsOfFirstKeyUnlessSet) {
  // Expected values from pycryptodome with effective_keylen 40 and 128.
  TBytes k16 = kFoxKey;
  TBytes block = Hex("0000000000000000");
  std::vector<std::string> expected = testing::Lines(testing::RunCommand(
      "/usr/bin/python3 -c \"from Cryptodome.Cipher import ARC2;k=bytes(range(16));"
      "[print(ARC2.new(k,ARC2.MODE_ECB,effective_keylen=b).encrypt(bytes(8)).hex()) for b in (40,128)]\""));
  // Stops before the indexing below when Python or its library fails to give both lines.
  ASSERT_EQ(expected.size(), 2u);
  const std::string e40 = expected[0], e128 = expected[1];
  // If the two answers were equal, the checks below could not tell 40 effective bits from 128.
  ASSERT_NE(e40, e128);

  // One object: 5 bytes, then 16 bytes -> still 40 effective bits.
  auto reused = MakeIntf<TCipher_RC2>();
  reused->SetMode(cmECB);
  reused->SetKey(Hex("0102030405"));
  EXPECT_EQ(reused->GetEffectiveKeyBits(), 40);
  reused->SetKey(k16);
  EXPECT_EQ(reused->GetEffectiveKeyBits(), 40);
  EXPECT_EQ(ToHex(Crypt(*reused, block, true)), e40);

  // The two ways callers get the bits of the new key: the setter, or one
  // object per key.
  reused->SetEffectiveKeyBits(128);
  // The key is set again after the setter, the same order as in the known-answer test, so that the
  // schedule is built with 128 bits.
  reused->SetKey(k16);
  EXPECT_EQ(ToHex(Crypt(*reused, block, true)), e128);
  auto fresh = Make(*kRC2, k16, cmECB);
  EXPECT_EQ(ToHex(Crypt(*fresh, block, true)), e128);

  // 1025 is one more than the 1024 bits of the longest RC2 key, 128 bytes. Just the refusal is
  // checked here, not its text.
  EXPECT_NE(ErrorOf([&] { reused->SetEffectiveKeyBits(1025); }), "no error");
  EXPECT_NE(ErrorOf([&] { reused->SetEffectiveKeyBits(-1); }), "no error");
}

// The message carries the class name and its smallest and largest key size, so callers matching on
// the text depend on both. The bad lengths sit next to the limits, except 20 for triple DES: it
// lies inside the printed range 16-24 but is refused, because the sizes go in steps of 8.
TEST(LegacyCiphers, BadKeyLengthNamesClassAndRange) {
  struct {
    const TSymmetricAlgorithmClass* cls;
    size_t bad;
    const char* range;
  } cases[] = {
      {kBF, 3, "TCipher_Blowfish must be 4-56 bytes"},
      {kBF, 57, "TCipher_Blowfish must be 4-56 bytes"},
      {&TCipher_BlowfishLE::StaticClassType(), 2, "TCipher_BlowfishLE must be 4-56 bytes"},
      {kDES, 7, "TCipher_1DES must be 8-8 bytes"},
      {kDES, 16, "TCipher_1DES must be 8-8 bytes"},
      {k3DES, 8, "TCipher_3DES must be 16-24 bytes"},
      {k3DES, 20, "TCipher_3DES must be 16-24 bytes"},
      {kRC2, 0, "TCipher_RC2 must be 1-128 bytes"},
      {kRC2, 129, "TCipher_RC2 must be 1-128 bytes"},
      {kCAST, 4, "TCipher_Cast128 must be 5-16 bytes"},
      {kCAST, 17, "TCipher_Cast128 must be 5-16 bytes"},
  };
  for (auto& tc : cases) {
    auto c = tc.cls->Create();
    std::string err = ErrorOf([&] { c->SetKey(TBytes(tc.bad, 0x11)); });
    EXPECT_EQ(err, std::string("Exception: Length from Encryption key is invalid.\r\nKeysize for ") +
                       tc.range)
        << tc.cls->ClassName() << " " << tc.bad;
    // A refused key must leave the object unkeyed, not half set up.
    EXPECT_FALSE(c->IsInitialized());
  }
}

// Before any SetKey the key length reports the largest size the class takes. Triple DES derives
// from single DES but must report its own 24, not the inherited 8.
TEST(LegacyCiphers, DefaultKeyLengthIsMaximum) {
  EXPECT_EQ(kBF->Create()->GetKeyLength(), 56);
  EXPECT_EQ(kDES->Create()->GetKeyLength(), 8);
  EXPECT_EQ(k3DES->Create()->GetKeyLength(), 24);
  EXPECT_EQ(kRC2->Create()->GetKeyLength(), 128);
  EXPECT_EQ(kCAST->Create()->GetKeyLength(), 16);
  EXPECT_TRUE(k3DES->InheritsFrom(TCipher_1DES::StaticClassInfo()));
}

// The rounds follow the key length: 12 up to 80 bits, 16 above. A 10-byte
// key is not the 11-byte key with a zero byte appended (same padded key,
// other round count), while 5..10 bytes with trailing zeros are one key.
TEST(LegacyCiphers, Cast128RoundsFollowKeyLength) {
  TBytes block = Hex("0123456789abcdef");
  TBytes k10 = Hex("01234567123456782345"), k11 = k10;
  k11.push_back(0);
  auto c10 = Make(*kCAST, k10, cmECB);
  auto c11 = Make(*kCAST, k11, cmECB);
  EXPECT_EQ(static_cast<TCipher_Cast128&>(*c10).GetRounds(), 12);
  EXPECT_EQ(static_cast<TCipher_Cast128&>(*c11).GetRounds(), 16);
  EXPECT_NE(Crypt(*c10, block, true), Crypt(*c11, block, true));
  TBytes k5 = Hex("0123456712"), k9 = k5;
  // Both keys are at most 10 bytes, so both run 12 rounds, and zero padding makes them the same
  // 16-byte key. Equal ciphertext is therefore expected, unlike the 10- and 11-byte pair above.
  k9.resize(9, 0);
  EXPECT_EQ(Crypt(*Make(*kCAST, k5, cmECB), block, true), Crypt(*Make(*kCAST, k9, cmECB), block, true));
}

// --- Blowfish word orders and the bcrypt expansions ----------------------------

using TBfBE = testing::TExposed<TCipher_Blowfish>;
using TBfLE = testing::TExposed<TCipher_BlowfishLE>;

// Reverses the bytes of each 32-bit word: 01 02 03 04 becomes 04 03 02 01. Applying it twice
// restores the input, and bytes after the last whole word stay as they are.
TBytes SwapHalves(TBytes b) {
  for (size_t i = 0; i + 4 <= b.size(); i += 4) std::swap(b[i], b[i + 3]), std::swap(b[i + 1], b[i + 2]);
  return b;
}

// The two classes differ in how they load and store data words, not in how they read the key. So
// the schedules match byte for byte, and LE(swap(x)) equals swap(BE(x)). Key lengths 4 and 56 are
// the limits of the accepted range.
TEST(Blowfish, WordOrdersShareScheduleAndMirrorCiphertext) {
  for (size_t len : {4u, 16u, 56u}) {
    TBytes key = testing::PseudoRandomBytes(len, len);
    auto be = MakeIntf<TBfBE>();
    auto le = MakeIntf<TBfLE>();
    be->SetMode(cmECB);
    le->SetMode(cmECB);
    be->SetKey(key);
    le->SetKey(key);
    EXPECT_EQ(be->KeyScheduleBytes(), le->KeyScheduleBytes());
    TBytes data = testing::PseudoRandomBytes(64, 99);
    TBytes cbe = Crypt(*be, data, true);
    TBytes cle = Crypt(*le, SwapHalves(data), true);
    EXPECT_EQ(ToHex(SwapHalves(cle)), ToHex(cbe));
    EXPECT_EQ(ToHex(Crypt(*le, cle, false)), ToHex(SwapHalves(data)));
  }
}

TEST(Blowfish, ExpandKeyWithSaltRejectsBadSalt) {
  auto le = MakeIntf<TBfLE>();
  // The same object serves every length, which works because each refusal must leave it unkeyed,
  // as the last check in the loop confirms.
  for (size_t n : {0u, 6u, 3u}) {
    EXPECT_EQ(ErrorOf([&] { le->ExpandKeyWithSalt(Hex("01020304"), TBytes(n, 1)); }),
              "Exception: Invalid Initialization Vector")
        << n;
    EXPECT_FALSE(le->IsInitialized());
  }
}

// A Python model of Blowfish's tables (pi computed there) with bcrypt's two
// expansion steps: prints the schedule (S-boxes then P, big-endian words) of
// "expandstate(salt, key)" then "expand0state(key)" from fresh tables.
constexpr const char* kBcryptModel = R"PY(
import sys
def atan_inv(x, one):
    s = t = one // x; x2 = x * x; n = 1; sg = -1
    while t:
        t //= x2; n += 2; s += sg * (t // n); sg = -sg
    return s
NW = 1042; bits = NW * 32 + 64; one = 1 << (bits + 32)
pi = 4 * (4 * atan_inv(5, one) - atan_inv(239, one)) - (3 << (bits + 32))
pi >>= 96
W = [(pi >> (32 * (NW - 1 - i))) & 0xffffffff for i in range(NW)]
P = W[:18]; S = [W[18 + 256 * b: 18 + 256 * (b + 1)] for b in range(4)]
M = 0xffffffff
def F(x):
    return ((((S[0][x >> 24] + S[1][(x >> 16) & 255]) & M) ^ S[2][(x >> 8) & 255]) + S[3][x & 255]) & M
def enc(l, r):
    for i in range(16):
        l ^= P[i]; r ^= F(l); l, r = r, l
    l, r = r, l
    r ^= P[16]; l ^= P[17]
    return l, r
def words(d):
    j = 0
    while True:
        w = 0
        for _ in range(4):
            w = (w << 8) | d[j % len(d)]; j += 1
        yield w
def expand(key, salt):
    kw = words(key)
    for i in range(18): P[i] ^= next(kw)
    sw = words(salt) if salt else None
    l = r = 0
    slots = [(P, i) for i in range(18)] + [(S[b], i) for b in range(4) for i in range(256)]
    for k in range(0, len(slots), 2):
        if sw: l ^= next(sw); r ^= next(sw)
        l, r = enc(l, r)
        slots[k][0][slots[k][1]] = l; slots[k + 1][0][slots[k + 1][1]] = r
key = bytes.fromhex(sys.argv[1]); salt = bytes.fromhex(sys.argv[2])
expand(key, salt)
print("".join("%08x" % w for b in S for w in b) + "".join("%08x" % w for w in P))
expand(key, b"")
print("".join("%08x" % w for b in S for w in b) + "".join("%08x" % w for w in P))
)PY";

// Turns the stored schedule into the text form the Python model prints, so the two compare as
// strings. The size must be a multiple of 4, since each step copies a whole word; memcpy avoids
// alignment trouble. A word 0x12 prints as "00000012", and buf holds those 8 digits plus the
// terminator. The comparison also relies on the S-boxes being stored ahead of P.
std::string ScheduleHexBE(const TBytes& schedule) {
  // Host-order words of the schedule, printed as big-endian hex.
  std::string out;
  for (size_t i = 0; i < schedule.size(); i += 4) {
    uint32_t w;
    std::memcpy(&w, schedule.data() + i, 4);
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", w);
    out += buf;
  }
  return out;
}

TEST(Blowfish, ExpandKeyWithSaltMatchesModelAndMarksKeyed) {
  testing::ScratchDir dir;
  std::string script = dir.Write("bcrypt_model.py", std::string(kBcryptModel));
  // 21 bytes is not a multiple of 4, so the cyclic key reading wraps inside a word: the sixth word
  // is "y" followed by "cor". A schedule that restarted the key at word boundaries would fail
  // here.
  TBytes key = testing::FromString("correct horse battery");
  TBytes salt = testing::PseudoRandomBytes(16, 5);
  std::vector<std::string> model = testing::Lines(testing::RunCommand(
      "/usr/bin/python3 " + script + " " + ToHex(key) + " " + ToHex(salt)));
  // One line per expansion step; model[0] is the state after the salted step, model[1] after the
  // plain one on top of it.
  ASSERT_EQ(model.size(), 2u);

  auto le = MakeIntf<TBfLE>();
  EXPECT_FALSE(le->IsInitialized());
  le->ExpandKeyWithSalt(key, salt);
  EXPECT_TRUE(le->IsInitialized());
  EXPECT_EQ(ScheduleHexBE(le->KeyScheduleBytes()), model[0]);
  // The IV became the encryption of the zero IV under the new tables.
  TBytes zero(8, 0);
  // Encrypts the zero block in place with the tables just built, giving the value the IV is
  // expected to hold.
  le->EncryptBlock(zero.data(), 0, 0);
  EXPECT_EQ(ToHex(le->IVBytes()), ToHex(zero));
  // Must follow the salted step on the same object, because the model's second line continues from
  // the tables of its first.
  le->ExpandKey(key);
  EXPECT_EQ(ScheduleHexBE(le->KeyScheduleBytes()), model[1]);

  // A keyed cipher keeps its tables and IV: the salt step stirs on.
  auto keyed = MakeIntf<TBfLE>();
  // SetKey comes first here, so the salted step finds a keyed object: it goes on from the present
  // tables and leaves the IV set below alone, while the unkeyed object above had its IV replaced.
  keyed->SetKey(key);
  TBytes before = keyed->KeyScheduleBytes();
  keyed->SetIV(Hex("0102030405060708"));
  keyed->ExpandKeyWithSalt(key, salt);
  EXPECT_NE(keyed->KeyScheduleBytes(), before);
  EXPECT_EQ(ToHex(keyed->IVBytes()), "0102030405060708");
}

// --- Differential run -------------------------------------------------------------

// Reads "name mode key iv length" lines and data.bin; prints the expected
// ciphertext of each case in hex ("-" for empty, "refused" for an ECB
// partial block, which the framework refuses). Whole blocks come from
// pycryptodome's ECB/CBC; a CBC tail follows the framework's rule (XOR with
// E(Feedback)). RC2 keys
// under 5 bytes, which pycryptodome refuses, go through an RFC 2268 model
// that is checked against pycryptodome on every other length first.
constexpr const char* kOracle = R"PY(
import sys, warnings
warnings.simplefilter("ignore")
from Cryptodome.Cipher import DES, DES3, Blowfish, ARC2, CAST
def rc2_model_blocks(key, bits, data):
    T = len(key); T8 = (bits + 7) // 8; TM = 0xff >> (8 * T8 - bits)
    L = list(key) + [0] * (128 - T)
    for i in range(T, 128): L[i] = PI[(L[i - 1] + L[i - T]) & 255]
    L[128 - T8] = PI[L[128 - T8] & TM]
    for i in range(127 - T8, -1, -1): L[i] = PI[L[i + 1] ^ L[i + T8]]
    K = [L[2 * i] | (L[2 * i + 1] << 8) for i in range(64)]
    out = b""
    for o in range(0, len(data), 8):
        R = [data[o + 2 * i] | (data[o + 2 * i + 1] << 8) for i in range(4)]
        j = 0
        for rnd in range(16):
            for i, s in enumerate((1, 2, 3, 5)):
                R[i] = (R[i] + K[j] + (R[i - 1] & R[i - 2]) + (~R[i - 1] & R[i - 3])) & 0xffff
                R[i] = ((R[i] << s) | (R[i] >> (16 - s))) & 0xffff
                j += 1
            if rnd in (4, 10):
                for i in range(4): R[i] = (R[i] + K[R[i - 1] & 63]) & 0xffff
        out += b"".join(bytes((w & 255, w >> 8)) for w in R)
    return out
PI = bytes.fromhex(sys.argv[3])
class Model:
    def __init__(self, key): self.key = key
    def encrypt(self, d): return rc2_model_blocks(self.key, len(self.key) * 8, d)
def ecb(name, key):
    if name == "des": return DES.new(key, DES.MODE_ECB)
    if name == "3des": return DES3.new(key, DES3.MODE_ECB)
    if name == "bf": return Blowfish.new(key, Blowfish.MODE_ECB)
    if name == "cast": return CAST.new(key, CAST.MODE_ECB)
    if name == "rc2":
        if len(key) < 5: return Model(key)
        return ARC2.new(key, ARC2.MODE_ECB, effective_keylen=len(key) * 8)
def cbc(name, key, iv, E, p):
    if name == "des": return DES.new(key, DES.MODE_CBC, iv).encrypt(p)
    if name == "3des": return DES3.new(key, DES3.MODE_CBC, iv).encrypt(p)
    if name == "bf": return Blowfish.new(key, Blowfish.MODE_CBC, iv).encrypt(p)
    if name == "cast": return CAST.new(key, CAST.MODE_CBC, iv).encrypt(p)
    if len(key) >= 5: return ARC2.new(key, ARC2.MODE_CBC, iv, effective_keylen=len(key) * 8).encrypt(p)
    c = b""; fb = iv
    for o in range(0, len(p), 8):
        fb = E.encrypt(xor(p[o:o + 8], fb)); c += fb
    return c
def xor(a, b): return bytes(x ^ y for x, y in zip(a, b))
# Check the model where pycryptodome can speak.
for n in (5, 8, 16, 33, 128):
    k = bytes((i * 37 + n) & 255 for i in range(n)); d = bytes(range(64))
    assert Model(k).encrypt(d) == ARC2.new(k, ARC2.MODE_ECB, effective_keylen=n * 8).encrypt(d), n
data = open(sys.argv[2], "rb").read()
out = []
for line in open(sys.argv[1]):
    name, mode, key, iv, n = line.split(); key = bytes.fromhex(key); iv = bytes.fromhex(iv); n = int(n)
    p = data[:n]; whole = n - n % 8; E = ecb(name, key)
    if mode == "ecb" and n != whole:
        out.append("refused"); continue
    if mode == "cbc":
        c = cbc(name, key, iv, E, p[:whole]) if whole else b""
        fb = c[-8:] if whole else iv
        if n > whole: c += xor(p[whole:], E.encrypt(fb))
    else:
        c = E.encrypt(p) if n else b""
    out.append(c.hex() or "-")
print("\n".join(out))
)PY";

// One line of the oracle's case file and, at the same index, one line of its answer. The name is
// the short form the script switches on, and length is how long a prefix of the shared data to
// encrypt.
struct DiffCase {
  std::string name;
  const TSymmetricAlgorithmClass* cls;
  TCipherMode mode;
  TBytes key;
  TBytes iv;
  size_t length;
};

// Crosses 196 key lengths (1 DES, 2 triple DES, 53 Blowfish, 128 RC2, 12 CAST) with two modes and
// seven data lengths, 2744 cases in all. The lengths 0, 1, 7, 8 and 9 surround the block edge.
std::vector<DiffCase> AllCases() {
  struct Family {
    const char* name;
    const TSymmetricAlgorithmClass* cls;
    std::vector<size_t> keyLengths;
  };
  std::vector<Family> families = {{"des", kDES, {8}}, {"3des", k3DES, {16, 24}}, {"bf", kBF, {}},
                                  {"rc2", kRC2, {}}, {"cast", kCAST, {}}};
  // The ranges are filled in by position, so 2, 3 and 4 must keep pointing at bf, rc2 and cast if
  // the family list changes.
  for (size_t n = 4; n <= 56; ++n) families[2].keyLengths.push_back(n);
  for (size_t n = 1; n <= 128; ++n) families[3].keyLengths.push_back(n);
  for (size_t n = 5; n <= 16; ++n) families[4].keyLengths.push_back(n);
  std::vector<DiffCase> cases;
  // Each case uses two seeds: the first has key seed 1000 and IV seed 1001. Braced initialisers
  // are evaluated left to right, so this assignment is the same with every compiler.
  uint64_t seed = 1000;
  for (const Family& f : families)
    for (size_t kl : f.keyLengths)
      for (TCipherMode mode : {cmECB, cmCBC})
        for (size_t len : {0u, 1u, 7u, 8u, 9u, 64u, 65536u})
          cases.push_back({f.name, f.cls, mode, testing::PseudoRandomBytes(kl, seed++),
                           testing::PseudoRandomBytes(8, seed++), len});
  return cases;
}

// Eight rows of 64 digits make 256 bytes, one for each index the model can form after masking with
// 255. The string goes to the script as its third argument.
std::string PiTableHex() {
  // PITABLE of RFC 2268 section 2, for the Python model.
  return "d978f9c419ddb5ed28e9fd794aa0d89dc67e37832b76538e624c6488448bfba2"
         "179a59f587b34f1361456d8d09817d32bd8f40eb86b77b0bf09521225c6b4e82"
         "54d66593ce60b21c7356c014a78cf1dc1275ca1f3bbee4d1423dd430a33cb626"
         "6fbf0eda4669075727f21d9bbc944303f811c7f690ef3ee706c3d52fc8661ed7"
         "08e8eade8052eef784aa72ac354d6a2a961ad2715a1549744b9fd05e0418a4ec"
         "c2e0416e0f51cbcc2491af50a1f47039997c3a8523b8b47afc02365b25559731"
         "2d5dfa98e38a92ae05df2910676cbac9d300e6cfe19ea82c6316013f58e289a9"
         "0d38341bab33ffb0bb480c5fb9b1cd2ec5f3db47e5a59c770aa62068fe7fc1ad";
}

// Python computes all the expected results in one run, and the loop then compares them by index,
// so the script must print exactly one line per case in input order. In CBC a 9-byte input is one
// chained block plus one byte XORed with the encryption of that ciphertext block; a 7-byte input
// has no whole block and is XORed with the encrypted IV.
TEST(LegacyCiphers, DifferentialAgainstPycryptodome) {
  std::vector<DiffCase> cases = AllCases();
  TBytes data = testing::PseudoRandomBytes(65536, 42);
  testing::ScratchDir dir;
  std::ostringstream cases_text;
  for (const DiffCase& c : cases)
    cases_text << c.name << ' ' << (c.mode == cmECB ? "ecb" : "cbc") << ' ' << ToHex(c.key) << ' '
         << ToHex(c.iv) << ' ' << c.length << '\n';
  std::string pi = PiTableHex();
  std::string out = testing::RunCommand("/usr/bin/python3 " + dir.Write("oracle.py", std::string(kOracle)) +
                                        " " + dir.Write("cases", cases_text.str()) + " " +
                                        dir.Write("data.bin", data) + " " + pi);
  std::vector<std::string> expected = testing::Lines(out);
  // Also catches a script that stopped early, for instance when its own RC2 model disagreed with
  // pycryptodome, before a short list is indexed.
  ASSERT_EQ(expected.size(), cases.size());
  int failures = 0;
  // Stops after ten failures, as one broken cipher could otherwise report hundreds.
  for (size_t i = 0; i < cases.size() && failures < 10; ++i) {
    const DiffCase& c = cases[i];
    TBytes plain(data.begin(), data.begin() + c.length);
    auto enc = Make(*c.cls, c.key, c.mode, c.iv);
    bool ok;
    // These are the ECB cases of 1, 7 and 9 bytes. The data is compared after both refusals, so
    // neither direction may have touched it.
    if (expected[i] == "refused") {
      // A partial ECB block is refused in both directions, nothing changed.
      TBytes d = plain;
      ok = ErrorOf([&] { enc->Encrypt(d.data(), static_cast<int32_t>(d.size())); }) ==
               "Exception: Invalid message length" &&
           ErrorOf([&] { enc->Decrypt(d.data(), static_cast<int32_t>(d.size())); }) ==
               "Exception: Invalid message length" &&
           d == plain;
    } else {
      TBytes ct = Crypt(*enc, plain, true);
      // The oracle writes "-" for empty ciphertext so that the case still has a visible line of
      // its own.
      ok = (ct.empty() ? "-" : ToHex(ct)) == expected[i];
      // Decryption needs a new object with the original IV, since encrypting moved the feedback of
      // enc.
      auto dec = Make(*c.cls, c.key, c.mode, c.iv);
      ok = ok && Crypt(*dec, ct, false) == plain;
    }
    if (!ok) {
      ++failures;
      ADD_FAILURE() << c.name << " " << (c.mode == cmECB ? "ecb" : "cbc") << " key "
                    << c.key.size() << " bytes, data " << c.length;
    }
  }
}

// openssl enc takes each cipher's own key length only (a shorter -K is
// zero-padded), so it checks those: 64 KiB of whole blocks, whose prefixes
// are the 8- and 64-byte cases. rc2-40 and rc2-64 exist there in CBC only.
TEST(LegacyCiphers, DifferentialAgainstOpenssl) {
  struct {
    const char* cipher;  // without the mode suffix
    const TSymmetricAlgorithmClass* cls;
    size_t keyLength;
    // True for ciphers that OpenSSL 3 keeps in its legacy provider. The command then names the
    // default provider too, because loading one explicitly stops the default from being loaded by
    // itself.
    bool legacy;
  } cases[] = {{"des", kDES, 8, true},     {"des-ede", k3DES, 16, false},
               {"des-ede3", k3DES, 24, false}, {"bf", kBF, 16, true},
               {"rc2", kRC2, 16, true},    {"rc2-40", kRC2, 5, true},
               {"rc2-64", kRC2, 8, true},  {"cast5", kCAST, 16, true}};
  testing::ScratchDir dir;
  TBytes data = testing::PseudoRandomBytes(65536, 77);
  std::string in = dir.Write("in.bin", data);
  uint64_t seed = 500;
  for (auto& tc : cases)
    for (TCipherMode mode : {cmECB, cmCBC}) {
      // Skips before any seed is drawn, so a skipped combination uses up no key or IV seed.
      if (mode == cmECB && tc.cls == kRC2 && tc.keyLength != 16) continue;
      TBytes key = testing::PseudoRandomBytes(tc.keyLength, seed++);
      TBytes iv = testing::PseudoRandomBytes(8, seed++);
      std::string name = std::string(tc.cipher) + (mode == cmECB ? "-ecb" : "-cbc");
      // For two- and three-key triple DES, the ECB form goes by the bare name, without a mode
      // suffix.
      if (name == "des-ede3-ecb") name = "des-ede3";
      if (name == "des-ede-ecb") name = "des-ede";
      // With -nopad the output is as long as the input, 65536 bytes, and matches a cipher that
      // adds no padding. The -v of od matters: without it repeated lines collapse to "*". The tr
      // step removes spaces and newlines, leaving one string of 131072 digits.
      std::string cmd = "openssl enc " +
                        std::string(tc.legacy ? "-provider legacy -provider default " : "") +
                        "-" + name + " -nopad -K " + ToHex(key) +
                        (mode == cmCBC ? " -iv " + ToHex(iv) : std::string()) + " -in " + in +
                        " | od -An -v -tx1 | tr -d ' \\n'";
      std::string expected = testing::RunCommand(cmd);
      auto c = Make(*tc.cls, key, mode, iv);
      TBytes ct = Crypt(*c, data, true);
      // Comparing inside EXPECT_TRUE makes a mismatch print the cipher name, not two strings of
      // 131072 digits.
      EXPECT_TRUE(ToHex(ct) == expected) << name;
      auto d = Make(*tc.cls, key, mode, iv);
      EXPECT_TRUE(Crypt(*d, ct, false) == data) << name;
    }
}

}  // namespace
}  // namespace tavrin
