// HMAC: RFC 2202 and RFC 4231 known answers, Wycheproof MAC vectors, and a
// differential run against Python (hmac/hashlib for MD5..SHA-512 and
// BLAKE2b, pycryptodome for MD2 and MD4) over keys and messages around the
// block size, fed in one piece and in random pieces.
#include "crypto/hash/hmac.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "base/rtl_exception.h"
#include "crypto/hash/kq_hash.h"
#include "crypto/kq_utils.h"
#include "crypto_test_util.h"
#include "vector_files.h"

namespace tavrin {
namespace {

using testing::FromString;
using testing::PseudoRandomBytes;
using testing::ToHex;

// BLAKE2b with a 32-byte digest: its block stays 128 bytes.
class THash_Blake2b256 : public THash_Blake2b {
 public:
  TAVRIN_HASH_CLASS(THash_Blake2b256, THash_Blake2b)
  THash_Blake2b256() { SetDigestSize(32); }
  static int GetHashSize() { return 32; }
  static int GetBlockSize() { return 128; }
};

// Turns the algorithm names used in the test tables into class references. The map is built once,
// on the first call, and at() throws std::out_of_range for a name that is not listed, so a
// misspelt table entry fails the test instead of passing a null class on. The differential test
// also sends these names to Python, so a new entry there must be a name hashlib knows or get its
// own branch in the script.
const THashAlgorithmClass* ClassByName(const std::string& name) {
  static const std::map<std::string, const THashAlgorithmClass*> kClasses = {
      {"md2", &THash_MD2::StaticClassType()},          {"md4", &THash_MD4::StaticClassType()},
      {"md5", &THash_MD5::StaticClassType()},          {"sha1", &THash_SHA1::StaticClassType()},
      {"sha224", &THash_SHA2_224::StaticClassType()},  {"sha256", &THash_SHA2_256::StaticClassType()},
      {"sha384", &THash_SHA2_384::StaticClassType()},  {"sha512", &THash_SHA2_512::StaticClassType()},
      {"blake2b", &THash_Blake2b::StaticClassType()},  {"blake2b256", &THash_Blake2b256::StaticClassType()}};
  return kClasses.at(name);
}

// Reads two hex digits per output byte, so "0b0c" gives the bytes 11 and 12. The size is halved
// rounding down, which means input should have an even number of digits. An empty string gives an
// empty vector.
TBytes Hex(const std::string& hex) {
  TBytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// One-shot MAC on a new object for each call, so no state carries over between vectors. The
// temporary returned by Create lives until the end of the full expression, which covers the
// ComputeHash call.
TBytes Mac(const std::string& algo, const TBytes& key, const TBytes& msg) {
  return THMAC::Create(ClassByName(algo), key)->ComputeHash(msg);
}

// ---------------------------------------------------------------------------
// Known answers.

struct KnownMac {
  // Must be one of the names ClassByName knows.
  const char* algo;
  TBytes key;
  std::string message;
  const char* mac;  // a prefix of the MAC for the truncation cases
};

// These strings and k25 are initialized at run time, in order of definition within this file. They
// have to stay above kKnownMacs, which copies them while it is being built.
const std::string kLargeKeyFirst = "Test Using Larger Than Block-Size Key - Hash Key First";
const std::string kLargeKeyData2202 = "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";
// At 152 bytes this message is longer than the 128-byte block of SHA-384 and SHA-512 as well as
// the 64-byte block of SHA-224 and SHA-256. The RFC 2202 string above has 73 bytes, enough to pass
// the 64-byte block of MD5 and SHA-1.
const std::string kLargeKeyData4231 =
    "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
    "hashed before being used by the HMAC algorithm.";
// The 25-byte key 0x01, 0x02, up to 0x19 that both RFCs use for their fourth test case.
const TBytes k25 = [] {
  TBytes k;
  for (int i = 1; i <= 25; ++i) k.push_back(static_cast<uint8_t>(i));
  return k;
}();

// Key lengths fall on both sides of the block size. The 80-byte keys exceed the 64-byte block of
// MD5 and SHA-1, and the 131-byte keys exceed even the 128-byte block of SHA-384 and SHA-512, so
// those rows take the path where the key is hashed first. The truncation rows hold 12 bytes for
// MD5 and SHA-1 and 16 bytes for the SHA-2 family.
const KnownMac kKnownMacs[] = {
    // RFC 2202
    {"md5", TBytes(16, 0x0b), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
    {"md5", FromString("Jefe"), "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
    {"md5", TBytes(16, 0xaa), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
    {"md5", k25, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
    {"md5", TBytes(16, 0x0c), "Test With Truncation", "56461ef2342edc00f9bab995"},
    {"md5", TBytes(80, 0xaa), kLargeKeyFirst, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {"md5", TBytes(80, 0xaa), kLargeKeyData2202, "6f630fad67cda0ee1fb1f562db3aa53e"},
    {"sha1", TBytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"sha1", FromString("Jefe"), "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {"sha1", TBytes(20, 0xaa), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {"sha1", k25, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {"sha1", TBytes(20, 0x0c), "Test With Truncation", "4c1a03424b55e07fe7f27be1"},
    {"sha1", TBytes(80, 0xaa), kLargeKeyFirst, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {"sha1", TBytes(80, 0xaa), kLargeKeyData2202, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    // RFC 4231
    {"sha224", TBytes(20, 0x0b), "Hi There", "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
    {"sha256", TBytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"sha384", TBytes(20, 0x0b), "Hi There",
     "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
    {"sha512", TBytes(20, 0x0b), "Hi There",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e"
     "696c203a126854"},
    {"sha224", FromString("Jefe"), "what do ya want for nothing?", "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
    {"sha256", FromString("Jefe"), "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"sha384", FromString("Jefe"), "what do ya want for nothing?",
     "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
    {"sha512", FromString("Jefe"), "what do ya want for nothing?",
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e"
     "070a38bce737"},
    {"sha224", TBytes(20, 0xaa), std::string(50, '\xdd'), "7fb3cb3588c6c1f6ffa9694d7d6ad2649365b0c1f65d69d1ec8333ea"},
    {"sha256", TBytes(20, 0xaa), std::string(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"sha384", TBytes(20, 0xaa), std::string(50, '\xdd'),
     "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27"},
    {"sha512", TBytes(20, 0xaa), std::string(50, '\xdd'),
     "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee89426742788"
     "59e13292fb"},
    {"sha224", k25, std::string(50, '\xcd'), "6c11506874013cac6a2abc1bb382627cec6a90d86efc012de7afec5a"},
    {"sha256", k25, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {"sha384", k25, std::string(50, '\xcd'),
     "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb"},
    {"sha512", k25, std::string(50, '\xcd'),
     "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2ad"
     "ebeb10a298dd"},
    {"sha224", TBytes(20, 0x0c), "Test With Truncation", "0e2aea68a90c8d37c988bcdb9fca6fa8"},
    {"sha256", TBytes(20, 0x0c), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
    {"sha384", TBytes(20, 0x0c), "Test With Truncation", "3abf34c3503b2a23a46efc619baef897"},
    {"sha512", TBytes(20, 0x0c), "Test With Truncation", "415fad6271580a531d4179bc891d87a6"},
    {"sha224", TBytes(131, 0xaa), kLargeKeyFirst, "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e"},
    {"sha256", TBytes(131, 0xaa), kLargeKeyFirst, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"sha384", TBytes(131, 0xaa), kLargeKeyFirst,
     "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
    {"sha512", TBytes(131, 0xaa), kLargeKeyFirst,
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b91"
     "5a985d786598"},
    {"sha224", TBytes(131, 0xaa), kLargeKeyData4231, "3a854166ac5d9f023f54d517d0b39dbd946770db9c2b95c9f6f565d1"},
    {"sha256", TBytes(131, 0xaa), kLargeKeyData4231, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    {"sha384", TBytes(131, 0xaa), kLargeKeyData4231,
     "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e"},
    {"sha512", TBytes(131, 0xaa), kLargeKeyData4231,
     "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c9"
     "7440fa8c6a58"},
};

TEST(HmacKnownAnswers, Rfc2202AndRfc4231) {
  for (const auto& c : kKnownMacs) {
    auto hmac = THMAC::Create(ClassByName(c.algo), c.key);
    const std::string got = ToHex(hmac->ComputeHash(FromString(c.message)));
    // Compares only as many hex digits as the table holds. A truncated entry of 24 digits checks
    // the first 12 bytes of the MAC, and a full entry checks all of it. ToHex has to produce lower
    // case to match the table.
    EXPECT_EQ(got.substr(0, std::string(c.mac).size()), c.mac) << c.algo << " key " << c.key.size();
    // The same object under the same key serves the next message.
    EXPECT_EQ(ToHex(hmac->ComputeHash(FromString(c.message))), got);
    // An HMAC is the output of the outer hash, so it is as long as the digest of the hash beneath
    // it.
    EXPECT_EQ(hmac->HashSize(), hmac->InnerHash().HashSize());
  }
}

// HMAC pads or hashes its key to exactly one block of the underlying hash, so a wrong block size
// would change the MAC. It does not follow from the digest size: sha384 and blake2b256 have
// digests of 48 and 32 bytes, yet both use 128-byte blocks.
TEST(HmacKnownAnswers, PadLengthIsTheHashBlock) {
  const std::pair<const char*, int> kBlocks[] = {{"md2", 16},     {"md4", 64},     {"md5", 64},
                                                 {"sha1", 64},    {"sha224", 64},  {"sha256", 64},
                                                 {"sha384", 128}, {"sha512", 128}, {"blake2b", 128},
                                                 {"blake2b256", 128}};
  // The block size depends on the hash class alone, so an empty key is enough here.
  for (const auto& [algo, block] : kBlocks) EXPECT_EQ(THMAC::Create(ClassByName(algo), {})->BlockSize(), block) << algo;
}

TEST(HmacKnownAnswers, EmptyMessageFeedsTheInnerPad) {
  // Through ComputeHash, through TransformFinalBlock alone, and through an
  // empty TransformBlock: all give H(opad || H(ipad)).
  const char* kEmptySha256 = "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad";  // key ""
  auto hmac = THMAC::Create(&THash_SHA2_256::StaticClassType(), {});
  EXPECT_EQ(ToHex(hmac->ComputeHash({})), kEmptySha256);
  // There is no Initialize call before this. ComputeHash must have left the object ready for a new
  // message, and the final call must itself feed the inner pad when no TransformBlock came first.
  hmac->TransformFinalBlock(nullptr, 0, 0);
  EXPECT_EQ(ToHex(hmac->HashValue()), kEmptySha256);
  // Drops the finished computation, so Started must report false until the next data call.
  hmac->Initialize();
  EXPECT_FALSE(hmac->Started());
  // A call with zero bytes still counts as the start of a message. The inner pad must go in
  // exactly once: the final call below must not add it again, or the MAC would differ from the one
  // above.
  hmac->TransformBlock(nullptr, 0, 0);
  EXPECT_TRUE(hmac->Started());
  hmac->TransformFinalBlock(nullptr, 0, 0);
  EXPECT_EQ(ToHex(hmac->HashValue()), kEmptySha256);
}

// A try block is used for the null class because the message text is checked as well as the
// exception type.
TEST(HmacKnownAnswers, MissingHashClassIsRefused) {
  try {
    THMAC hmac(nullptr, FromString("key"));
    // Reached only if the constructor accepts the null class. FAIL records the failure and returns
    // from the test.
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.Message().c_str(), "Invalid input arguments");
  }
  // THMAC's own class reference has no hash to build on.
  EXPECT_THROW(THMAC::StaticClassType().Create(), Exception);
}

// ---------------------------------------------------------------------------
// Wycheproof: a tag is valid when it has the group's tag size and equals the
// MAC's prefix of that length, compared in constant time.

bool VerifyTag(const std::string& algo, const TBytes& key, const TBytes& msg, const TBytes& tag, size_t tagBytes) {
  // Computes the full-length MAC; a shorter tag is then compared with its leading bytes.
  const TBytes mac = Mac(algo, key, msg);
  // The lengths are checked before the comparison because SecureCompare is given tag.size() as the
  // count for both buffers. A tag longer than the MAC would make it read past the end of mac. With
  // a 16-byte tag size and sha256, a 16-byte tag is compared with the first 16 of 32 bytes.
  if (tag.size() != tagBytes || tag.size() > mac.size()) return false;
  // A result of zero means the bytes are equal.
  return SecureCompare(mac.data(), tag.data(), tag.size()) == 0;
}

TEST(HmacWycheproof, EveryVectorFile) {
  for (const char* algo : {"sha1", "sha224", "sha256", "sha384", "sha512"}) {
    int valid = 0, invalid = 0;
    const std::string file = std::string("hmac_") + algo + "_test.json";
    // Each row starts with the test id and the expected result, followed by the requested fields
    // in the order given here. The tag size is therefore row[2], and key, message and tag are rows
    // 3 to 5. Changing the field list shifts these indexes.
    for (const auto& row : testing::WycheproofTests(file, {"group.tagSize", "key", "msg", "tag"})) {
      const std::string& id = row[0];
      // The files give the tag size in bits, while VerifyTag takes bytes: 128 becomes 16.
      const size_t tagBits = std::stoul(row[2]);
      auto bytes = [](const std::string& h) { return h.empty() ? TBytes{} : Hex(h); };
      const bool ok = VerifyTag(algo, bytes(row[3]), bytes(row[4]), bytes(row[5]), tagBits / 8);
      // Any result other than "valid" is expected to be rejected.
      if (row[1] == "valid") {
        EXPECT_TRUE(ok) << algo << " tcId " << id;
        ++valid;
      } else {
        EXPECT_FALSE(ok) << algo << " tcId " << id;
        ++invalid;
      }
    }
    // Guards against a file that yields no rows, where the loop would pass without testing
    // anything. Both kinds are required, since a verifier that gave the same answer every time
    // would satisfy one kind alone.
    EXPECT_GT(valid, 0) << algo;
    EXPECT_GT(invalid, 0) << algo;
  }
}

// ---------------------------------------------------------------------------
// Differential against Python.

struct DiffCase {
  // Used twice: as the key for ClassByName and as the first field of the line sent to Python.
  std::string algo;
  TBytes key;
  TBytes msg;
};

TEST(HmacDifferential, AgreesWithPythonAroundTheBlockSize) {
  const std::pair<const char*, size_t> kAlgos[] = {{"md2", 16},     {"md4", 64},     {"md5", 64},
                                                   {"sha1", 64},    {"sha224", 64},  {"sha256", 64},
                                                   {"sha384", 128}, {"sha512", 128}, {"blake2b", 128},
                                                   {"blake2b256", 128}};
  std::vector<DiffCase> cases;
  // Each key and each message takes the next seed, so the inputs are the same on every run. Braced
  // initializers are evaluated left to right, which gives the key its seed before the message.
  uint64_t seed = 1;
  for (const auto& [algo, b] : kAlgos) {
    // For a 64-byte block this gives 0, 1, 63, 64, 65 and 200. A key of b bytes is still used as
    // it is, and b + 1 is the shortest that gets hashed first. Pairing each key length with each
    // message length makes 36 cases per algorithm.
    const size_t kLengths[] = {0, 1, b - 1, b, b + 1, 200};
    for (size_t kl : kLengths)
      for (size_t ml : kLengths) cases.push_back({algo, PseudoRandomBytes(kl, seed++), PseudoRandomBytes(ml, seed++)});
    // One case per algorithm with a hashed key and a 1 MiB message, long enough for the large
    // random pieces used below.
    cases.push_back({algo, PseudoRandomBytes(b + 7, seed++), PseudoRandomBytes(1 << 20, seed++)});
  }
  testing::ScratchDir dir;
  std::string cases_text;
  // One case per line as algorithm, key and message. Empty values are written as "-" because
  // Python's split() drops empty fields, and unpacking the line into three names would then fail.
  for (const auto& c : cases) cases_text += c.algo + " " + (c.key.empty() ? "-" : ToHex(c.key)) + " " +
                                      (c.msg.empty() ? "-" : ToHex(c.msg)) + "\n";
  const std::string specPath = dir.Write("cases.txt", cases_text);
  // Prints one hex MAC per input line, in input order, which is what lets the results be matched
  // by index. The lambda for blake2b256 takes any arguments because Python's hmac calls the
  // constructor both with and without initial data.
  const std::string script =
      "import sys,hmac,hashlib\n"
      "from Cryptodome.Hash import HMAC as CH, MD2, MD4\n"
      "def h(x): return b'' if x=='-' else bytes.fromhex(x)\n"
      "for line in open(sys.argv[1]):\n"
      "  a,k,m=line.split()\n"
      "  k,m=h(k),h(m)\n"
      "  if a in ('md2','md4'): print(CH.new(k,m,digestmod={'md2':MD2,'md4':MD4}[a]).hexdigest())\n"
      "  elif a=='blake2b256': print(hmac.new(k,m,lambda *x: hashlib.blake2b(*x,digest_size=32)).hexdigest())\n"
      "  else: print(hmac.new(k,m,a).hexdigest())\n";
  const std::string py = dir.Write("oracle.py", script);
  const auto expect = testing::Lines(testing::RunCommand("/usr/bin/python3 " + py + " " + specPath));
  // Stops the test here if the script ended early, as the loop below indexes expect by case
  // number.
  ASSERT_EQ(expect.size(), cases.size());

  uint64_t rng = 0x9e3779b97f4a7c15ull;
  // Small xorshift generator with a fixed start value, so the same split points come up on every
  // run. It returns 0 to bound - 1. The state must not be zero, since shifts and XORs would keep
  // it there, and bound must not be zero because of the modulo.
  auto next = [&rng](uint64_t bound) {
    rng ^= rng << 13, rng ^= rng >> 7, rng ^= rng << 17;
    return rng % bound;
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto hmac = THMAC::Create(ClassByName(c.algo), c.key);
    EXPECT_EQ(ToHex(hmac->ComputeHash(c.msg)), expect[i]) << c.algo << " key " << c.key.size() << " msg " << c.msg.size();
    // Random pieces through TransformBlock, the rest through
    // TransformFinalBlock, on the object ComputeHash has just reset.
    size_t pos = 0;
    // Each round has a one in four chance of stopping, so about three pieces go in before the
    // final call if the message lasts that long. An empty message skips the loop and goes straight
    // to the final call.
    while (pos < c.msg.size() && next(4) != 0) {
      // A piece may be empty, as next can return 0, and is capped at what is left. A 200-byte
      // message can go in whole, since pieces reach 299 bytes, while the 1 MiB message gets pieces
      // of up to 69999 bytes that span many blocks.
      const size_t n = std::min<size_t>(c.msg.size() - pos, next(c.msg.size() > 1000 ? 70000 : 300));
      hmac->TransformBlock(c.msg, pos, static_cast<int64_t>(n));
      pos += n;
    }
    // The remainder may be zero bytes when the loop has used up the message. The final call is
    // still needed to complete the MAC that HashValue returns.
    hmac->TransformFinalBlock(c.msg, pos, static_cast<int64_t>(c.msg.size() - pos));
    EXPECT_EQ(ToHex(hmac->HashValue()), expect[i]) << c.algo << " pieces, msg " << c.msg.size();
  }
}

}  // namespace
}  // namespace tavrin
