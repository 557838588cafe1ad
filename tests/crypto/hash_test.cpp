// Hash classes: known answers of the RFCs and FIPS 180-4, differential tests
// against independent oracles (python3 hashlib, openssl for MD4, pycryptodome
// and Perl for MD2) in three feeding patterns, the reuse rules, BLAKE2b's
// options, the SHA-extension path against the portable one, and a message
// beyond 2^32 bytes.
#include "crypto/hash/kq_hash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "base/kq_errors.h"
#include "crypto_test_util.h"

namespace tavrin {
namespace {

using testing::FromString;
using testing::ToHex;

using Factory = std::function<std::unique_ptr<THashAlgorithm>()>;

template <class T>
Factory Make() {
  return [] { return std::make_unique<T>(); };
}

// Restores the CPU-based SHA kernel choice after a test.
class ShaPathGuard {
 public:
  explicit ShaPathGuard(bool forcePortable) { hash_testing::ForcePortableSha(forcePortable); }
  ~ShaPathGuard() { hash_testing::ForcePortableSha(false); }
};

// ---------------------------------------------------------------------------
// Known answers.

struct KnownAnswer {
  const char* algo;
  std::string message;
  const char* digest;
};

std::unique_ptr<THashAlgorithm> ByName(const std::string& name) {
  static const std::map<std::string, Factory> kClasses = {
      {"md2", Make<THash_MD2>()},        {"md4", Make<THash_MD4>()},         {"md5", Make<THash_MD5>()},
      {"sha1", Make<THash_SHA1>()},      {"sha224", Make<THash_SHA2_224>()}, {"sha256", Make<THash_SHA2_256>()},
      {"sha384", Make<THash_SHA2_384>()}, {"sha512", Make<THash_SHA2_512>()}, {"blake2b", Make<THash_Blake2b>()},
      {"sha512_256", Make<THash_SHA2_512_256>()}};
  return kClasses.at(name)();
}

const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const std::string kDigits80 = [] {
  std::string s;
  for (int i = 0; i < 8; ++i) s += "1234567890";
  return s;
}();
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
const std::string kMillionA(1000000, 'a');

const KnownAnswer kKnownAnswers[] = {
    // RFC 1319
    {"md2", "", "8350e5a3e24c153df2275c9f80692773"},
    {"md2", "a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
    {"md2", "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
    {"md2", "message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
    {"md2", "abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
    {"md2", kAlnum, "da33def2a42df13975352846c30338cd"},
    {"md2", kDigits80, "d5976f79d83d3a0dc9806c3c66f3efd8"},
    // RFC 1320
    {"md4", "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {"md4", "a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {"md4", "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {"md4", "message digest", "d9130a8164549fe818874806e1c7014b"},
    {"md4", "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
    {"md4", kAlnum, "043f8582f241db351ce627e153e7f0e4"},
    {"md4", kDigits80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
    // RFC 1321
    {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"md5", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"md5", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"md5", kAlnum, "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"md5", kDigits80, "57edf4a22be3c955ac49da2e2107b67a"},
    // FIPS 180-4 examples
    {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha1", k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"sha1", kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"sha224", "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {"sha224", k448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {"sha224", kMillionA, "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
    {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha256", k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"sha256", kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    // FIPS 180-4 SHA-512/256 ("abc", as openssl dgst -sha512-256 gives it)
    {"sha512_256", "abc", "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
    {"sha384", "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"sha384", k896,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {"sha384", kMillionA,
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
    {"sha512", "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
    {"sha512", k896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
     "c7d329eeb6dd26545e96e55b874be909"},
    {"sha512", kMillionA,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31b"
     "eb009c5c2c49aa2e4eadb217ad8cc09b"},
    // RFC 7693, Appendix A
    {"blake2b", "abc",
     "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc95"
     "18d38aa8dbf1925ab92386edd4009923"},
};

TEST(HashTest, KnownAnswers) {
  for (bool portable : {false, true}) {
    ShaPathGuard guard(portable);
    for (const auto& k : kKnownAnswers) {
      SCOPED_TRACE(std::string(k.algo) + " of " + std::to_string(k.message.size()) + " bytes");
      auto h = ByName(k.algo);
      EXPECT_EQ(ToHex(h->ComputeHash(FromString(k.message))), k.digest);
    }
  }
}

TEST(HashTest, Blake2bParameterBlockKeyAndFinalBlock) {
  THash_Blake2b b;
  // Digest size 32 is part of the parameter block, not a truncation.
  b.SetDigestSize(32);
  EXPECT_EQ(b.HashSize(), 32);
  EXPECT_EQ(ToHex(b.ComputeHash(FromString("abc"))),
            "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
  b.SetDigestSize(64);
  // Keyed, empty message: the key block alone is the final block.
  TBytes key(64);
  for (int i = 0; i < 64; ++i) key[i] = static_cast<uint8_t>(i);
  b.SetKey(key);
  EXPECT_EQ(ToHex(b.ComputeHash({})),
            "10ebb67700b1868efb4417987acf4690ae9d972fb7a590c2f02871799aaa4786b5e996e8f0f4eb981fc214b005f42d2f"
            "f4233499391653df7aefcbc13fc51568");
  // ComputeHash dropped the key: the same call now gives the unkeyed digest.
  EXPECT_EQ(ToHex(b.ComputeHash({})),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b"
            "903a685b1448b755d56f701afe9be2ce");
  // Exactly 128 bytes: one block compressed with the final flag (an eager
  // compression without it would give another digest).
  TBytes m(128);
  for (int i = 0; i < 128; ++i) m[i] = static_cast<uint8_t>(i);
  const std::string d128 = ToHex(b.ComputeHash(m));
  THash_Blake2b manual;
  manual.Compress(m.data(), true);  // counter 0: shows the counter matters
  EXPECT_NE(ToHex(manual.HashFinal()), d128);
  for (size_t i = 0; i < m.size(); ++i) b.TransformBlock(m.data(), i, 1);
  b.TransformFinalBlock(nullptr, 0, 0);
  EXPECT_EQ(ToHex(b.HashValue()), d128);
}

TEST(HashTest, Blake2bRefusesBadKeysAndSizes) {
  THash_Blake2b b;
  const std::string plain = ToHex(THash_Blake2b().ComputeHash(FromString("abc")));
  for (size_t len : {size_t{65}, size_t{200}}) {
    try {
      b.SetKey(TBytes(len, 1));
      ADD_FAILURE() << "no exception";
    } catch (const EKqError& e) {
      EXPECT_EQ(e.ErrorCode, seInvalidInputArgs);
      EXPECT_EQ(e.Message(), "Invalid input arguments");
    }
  }
  b.SetKey({});  // an empty key does nothing
  EXPECT_EQ(ToHex(b.ComputeHash(FromString("abc"))), plain);  // unchanged
  b.TransformBlock(FromString("x"), 0, 1);
  EXPECT_THROW(b.SetKey(TBytes(16, 1)), EKqError);  // after data: refused
  b.Initialize();
  EXPECT_THROW(b.SetDigestSize(0), EKqError);
  EXPECT_THROW(b.SetDigestSize(65), EKqError);
  EXPECT_EQ(b.HashSize(), 64);
}

// ---------------------------------------------------------------------------
// Differential tests.

// 255..640: one, two, three and five 128-byte blocks in one call, where the
// SHA-512 kernel pairs blocks.
const size_t kSizes[] = {0,   1,   15,  16,  17,  55,  56,  63,  64,   65,     111, 112,
                         127, 128, 129, 255, 256, 257, 384, 640, 1000, 1 << 20};

std::vector<TBytes> RandomMessages() {
  std::vector<TBytes> out;
  for (size_t n : kSizes) out.push_back(testing::PseudoRandomBytes(n, 77 + n));
  return out;
}

enum class Feed { OneCall, ByteByByte, RandomSplits };

// Hashes msg in the given pattern; prepare runs before the message (keys).
std::string Digest(THashAlgorithm& h, const TBytes& msg, Feed feed,
                   const std::function<void(THashAlgorithm&)>& prepare = nullptr) {
  if (prepare) prepare(h);
  switch (feed) {
    case Feed::OneCall:
      return ToHex(h.ComputeHash(msg));
    case Feed::ByteByByte: {
      for (size_t i = 0; i < msg.size(); ++i) h.TransformBlock(msg.data(), i, 1);
      h.TransformFinalBlock(msg.data(), msg.size(), 0);
      std::string d = ToHex(h.HashValue());
      h.Initialize();
      return d;
    }
    case Feed::RandomSplits: {
      uint64_t x = msg.size() * 2654435761u + 1;
      size_t pos = 0;
      while (pos < msg.size()) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        size_t piece = (x >> 33) % 3 == 0 ? (x >> 40) % 600 : (x >> 40) % 130;  // some span blocks
        piece = std::min(piece, msg.size() - pos);
        h.TransformBlock(msg.data(), pos, static_cast<int64_t>(piece));
        pos += piece;
        if (pos + 200 > msg.size() && pos < msg.size() && (x & 1)) break;  // rest through ComputeHashRange
      }
      return ToHex(h.ComputeHashRange(msg, pos, static_cast<int64_t>(msg.size() - pos)));
    }
  }
  return "";
}

const Feed kFeeds[] = {Feed::OneCall, Feed::ByteByByte, Feed::RandomSplits};

void ExpectAllFeedsMatch(const Factory& make, const std::vector<TBytes>& messages,
                         const std::vector<std::string>& expect, const std::string& what) {
  ASSERT_EQ(expect.size(), messages.size()) << what;
  auto h = make();  // one object for everything: it must reset itself
  for (size_t i = 0; i < messages.size(); ++i) {
    for (Feed f : kFeeds) {
      EXPECT_EQ(Digest(*h, messages[i], f), expect[i])
          << what << ", " << messages[i].size() << " bytes, feed " << static_cast<int>(f);
    }
  }
}

std::string PathList(const std::vector<std::string>& paths) {
  std::string s;
  for (auto& p : paths) s += " " + p;
  return s;
}

TEST(HashTest, MatchesHashlib) {
  auto messages = RandomMessages();
  testing::ScratchDir dir;
  auto paths = testing::WriteMessages(dir, messages);
  const std::pair<const char*, Factory> algos[] = {
      {"md5", Make<THash_MD5>()},       {"sha1", Make<THash_SHA1>()},     {"sha224", Make<THash_SHA2_224>()},
      {"sha256", Make<THash_SHA2_256>()}, {"sha384", Make<THash_SHA2_384>()}, {"sha512", Make<THash_SHA2_512>()},
      {"sha512_256", Make<THash_SHA2_512_256>()}};
  std::string script = dir.Write("h.py",
                                 "import sys, hashlib\n"
                                 "for p in sys.argv[2:]:\n"
                                 "    print(hashlib.new(sys.argv[1], open(p, 'rb').read()).hexdigest())\n");
  for (const auto& [name, make] : algos) {
    auto expect = testing::Lines(testing::RunCommand("/usr/bin/python3 " + script + " " + name + PathList(paths)));
    for (bool portable : {false, true}) {
      ShaPathGuard guard(portable);
      ExpectAllFeedsMatch(make, messages, expect, std::string(name) + (portable ? " portable" : ""));
    }
  }
}

TEST(HashTest, Blake2bMatchesHashlibForEveryDigestSizeAndKeyLength) {
  auto messages = RandomMessages();
  testing::ScratchDir dir;
  auto paths = testing::WriteMessages(dir, messages);
  struct Combo {
    int size;
    size_t keyLen;
    size_t message;
  };
  std::vector<Combo> combos;
  for (int ds = 1; ds <= 64; ++ds) combos.push_back({ds, static_cast<size_t>(ds * 37 % 65), static_cast<size_t>(ds) % 16});
  for (size_t kl = 0; kl <= 64; ++kl) combos.push_back({static_cast<int>(kl * 13 % 64 + 1), kl, (kl + 5) % 16});
  // Every message size for the common forms, the 1 MiB one included.
  for (size_t m = 0; m < messages.size(); ++m) {
    combos.push_back({64, 0, m});
    combos.push_back({32, 0, m});
    combos.push_back({64, 64, m});
    combos.push_back({20, 7, m});
  }
  std::string cases_text;
  for (const auto& c : combos) {
    cases_text += std::to_string(c.size) + " " + std::to_string(c.keyLen) + " " + paths[c.message] + "\n";
  }
  std::string specPath = dir.Write("cases", cases_text);
  std::string script = dir.Write("b.py",
                                 "import sys, hashlib\n"
                                 "for line in open(sys.argv[1]):\n"
                                 "    ds, kl, p = line.split()\n"
                                 "    key = bytes(range(int(kl)))\n"
                                 "    print(hashlib.blake2b(open(p, 'rb').read(), digest_size=int(ds), key=key).hexdigest())\n");
  auto expect = testing::Lines(testing::RunCommand("/usr/bin/python3 " + script + " " + specPath));
  ASSERT_EQ(expect.size(), combos.size());
  THash_Blake2b b;
  for (size_t i = 0; i < combos.size(); ++i) {
    const auto& c = combos[i];
    TBytes key(c.keyLen);
    for (size_t j = 0; j < key.size(); ++j) key[j] = static_cast<uint8_t>(j);
    b.SetDigestSize(c.size);
    for (Feed f : kFeeds) {
      EXPECT_EQ(Digest(b, messages[c.message], f, [&](THashAlgorithm&) { b.SetKey(key); }), expect[i])
          << "size " << c.size << " key " << c.keyLen << " message " << messages[c.message].size() << " feed "
          << static_cast<int>(f);
    }
  }
}

TEST(HashTest, Md4MatchesOpenssl) {
  auto messages = RandomMessages();
  testing::ScratchDir dir;
  auto paths = testing::WriteMessages(dir, messages);
  auto lines =
      testing::Lines(testing::RunCommand("openssl dgst -provider legacy -provider default -md4 -r" + PathList(paths)));
  std::vector<std::string> expect;
  for (auto& l : lines) expect.push_back(l.substr(0, l.find(' ')));
  ExpectAllFeedsMatch(Make<THash_MD4>(), messages, expect, "md4");
}

TEST(HashTest, Md2MatchesPycryptodomeAndPerl) {
  auto messages = RandomMessages();
  testing::ScratchDir dir;
  auto paths = testing::WriteMessages(dir, messages);
  std::string py = dir.Write("md2.py",
                             "import sys\n"
                             "from Cryptodome.Hash import MD2\n"
                             "for p in sys.argv[1:]:\n"
                             "    print(MD2.new(open(p, 'rb').read()).hexdigest())\n");
  auto fromPython = testing::Lines(testing::RunCommand("/usr/bin/python3 " + py + PathList(paths)));
  auto fromPerl = testing::Lines(testing::RunCommand(
      "perl -MDigest::MD2 -e 'for (@ARGV) { open my $f, \"<:raw\", $_ or die; my $c = Digest::MD2->new; "
      "$c->addfile($f); print $c->hexdigest, \"\\n\" }'" + PathList(paths)));
  EXPECT_EQ(fromPython, fromPerl);
  ExpectAllFeedsMatch(Make<THash_MD2>(), messages, fromPython, "md2");
}

TEST(HashTest, ShaExtensionAndPortablePathsAgree) {
  if (!hash_testing::ShaExtensionsAvailable()) GTEST_SKIP() << "no SHA extensions on this CPU";
  EXPECT_TRUE(hash_testing::ShaExtensionsInUse());
  auto messages = RandomMessages();
  for (size_t n : {size_t{64 * 3}, size_t{64 * 17 + 9}, size_t{100003}}) messages.push_back(testing::PseudoRandomBytes(n, n));
  for (const Factory& make : {Make<THash_SHA1>(), Make<THash_SHA2_256>(), Make<THash_SHA2_224>()}) {
    for (const auto& m : messages) {
      for (Feed f : kFeeds) {
        std::string fast, slow;
        {
          ShaPathGuard g(false);
          fast = Digest(*make(), m, f);
        }
        {
          ShaPathGuard g(true);
          EXPECT_FALSE(hash_testing::ShaExtensionsInUse());
          slow = Digest(*make(), m, f);
        }
        EXPECT_EQ(fast, slow) << make()->ClassName() << " " << m.size();
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Class structure and reuse rules.

TEST(HashTest, ClassReferencesReportSizes) {
  struct Row {
    const THashAlgorithmClass& cls;
    const char* name;
    int hash, block;
  } rows[] = {
      {THash_MD2::StaticClassType(), "THash_MD2", 16, 16},
      {THash_MD4::StaticClassType(), "THash_MD4", 16, 64},
      {THash_MD5::StaticClassType(), "THash_MD5", 16, 64},
      {THash_SHA1::StaticClassType(), "THash_SHA1", 20, 64},
      {THash_SHA2_224::StaticClassType(), "THash_SHA2_224", 28, 64},
      {THash_SHA2_256::StaticClassType(), "THash_SHA2_256", 32, 64},
      {THash_SHA2_384::StaticClassType(), "THash_SHA2_384", 48, 128},
      {THash_SHA2_512::StaticClassType(), "THash_SHA2_512", 64, 128},
      {THash_Blake2b::StaticClassType(), "THash_Blake2b", 64, 128},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(r.cls.ClassName(), r.name);
    EXPECT_EQ(r.cls.GetHashSize(), r.hash);
    EXPECT_EQ(r.cls.GetBlockSize(), r.block);
    auto h = r.cls.Create();  // the virtual constructor
    EXPECT_STREQ(h->ClassName(), r.name);
    EXPECT_EQ(&h->ClassType(), &r.cls);
    EXPECT_EQ(h->HashSize(), r.hash);
    EXPECT_EQ(h->BlockSize(), r.block);
    EXPECT_TRUE(h->InheritsFrom(THashAlgorithm::StaticClassInfo()));
    EXPECT_EQ(h->ComputeHash({}).size(), static_cast<size_t>(r.hash));
  }
  EXPECT_EQ(THash_SHA2_224::GetHashSize(), 28);
  EXPECT_EQ(THash_SHA2_384::GetHashSize(), 48);
  EXPECT_EQ(THashAlgorithm::GetHashSize(), 0);
  EXPECT_TRUE(THash_SHA2_224().InheritsFrom(THash_SHA::StaticClassInfo()));
  EXPECT_TRUE(THash_MD5().InheritsFrom(THash_MD4::StaticClassInfo()));
}

TEST(HashTest, ReuseRules) {
  const TBytes a = testing::PseudoRandomBytes(100, 1), b = testing::PseudoRandomBytes(77, 2);
  TBytes ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  for (const auto* cls : {&THash_MD2::StaticClassType(), &THash_MD5::StaticClassType(),
                          &THash_SHA1::StaticClassType(), &THash_SHA2_256::StaticClassType(),
                          &THash_SHA2_512::StaticClassType(), &THash_Blake2b::StaticClassType()}) {
    SCOPED_TRACE(cls->ClassName());
    auto h = cls->Create();
    const TBytes hb = h->ComputeHash(b);
    EXPECT_EQ(h->ComputeHash(b), hb);  // twice: the same digest
    EXPECT_EQ(h->HashValue(), hb);
    const TBytes hab = h->ComputeHash(ab);
    h->TransformBlock(a, 0, static_cast<int64_t>(a.size()));
    EXPECT_EQ(h->ComputeHash(b), hab);  // earlier bytes belong to the message
    h->TransformFinalBlock(b, 0, static_cast<int64_t>(b.size()));
    EXPECT_EQ(h->HashValue(), hb);  // held after the final block
    h->Initialize();
    EXPECT_EQ(h->HashValue(), hb);  // until a new digest replaces it
    EXPECT_EQ(h->ComputeHash(a), cls->Create()->ComputeHash(a));
    // Ignored inputs: a missing buffer and counts of 0 or below.
    h->HashCore(nullptr, 0, 10);
    h->TransformBlock(a, 0, 0);
    h->TransformBlock(a, 0, -5);
    EXPECT_EQ(h->ComputeHash(b), hb);
    h->TransformFinalBytes(ab, static_cast<int64_t>(a.size()));
    EXPECT_EQ(h->HashValue(), cls->Create()->ComputeHash(a));
    h->Initialize();
    // TransformBlockCopy hashes and copies; in place it only hashes.
    TBytes out(a.size() + 3, 0);
    EXPECT_EQ(h->TransformBlockCopy(a, 0, static_cast<int64_t>(a.size()), out, 3), static_cast<int64_t>(a.size()));
    EXPECT_EQ(TBytes(out.begin() + 3, out.end()), a);
    TBytes same = b;
    h->TransformBlockCopy(same, 0, static_cast<int64_t>(same.size()), same, 0);
    EXPECT_EQ(same, b);
    EXPECT_EQ(h->ComputeHash({}), hab);
    // A range outside the array is refused, not read.
    EXPECT_THROW(h->TransformBlock(a, 90, 20), EKqError);
  }
}

// ---------------------------------------------------------------------------
// A message beyond 2^32 bytes: the 64-bit byte counter gives the standard
// digest (a 32-bit counter would put a wrong length into the padding).

TEST(HashTest, MessageOfFourGiBPlusFiveBytes) {
  constexpr size_t kPiece = 1 << 20;
  constexpr size_t kPieces = 4096;  // 2^32 bytes
  const TBytes piece = testing::PseudoRandomBytes(kPiece, 2024);
  testing::ScratchDir dir;
  std::string path = dir.Write("piece", piece);
  std::string script = dir.Write("big.py",
                                 "import sys, hashlib\n"
                                 "b = open(sys.argv[1], 'rb').read()\n"
                                 "m, s = hashlib.md5(), hashlib.sha256()\n"
                                 "for _ in range(4096):\n"
                                 "    m.update(b); s.update(b)\n"
                                 "m.update(b[:5]); s.update(b[:5])\n"
                                 "print(m.hexdigest()); print(s.hexdigest())\n");
  // The oracle runs while this process hashes.
  FILE* oracle = ::popen(("/usr/bin/python3 " + script + " " + path).c_str(), "r");
  ASSERT_NE(oracle, nullptr);
  auto start = std::chrono::steady_clock::now();
  THash_MD5 md5;
  THash_SHA2_256 sha;
  auto feed = [&](THashAlgorithm* h) {
    for (size_t i = 0; i < kPieces; ++i) h->TransformBlock(piece, 0, kPiece);
    h->TransformFinalBlock(piece, 0, 5);
  };
  std::thread md5Thread(feed, &md5);  // one object per thread
  feed(&sha);
  md5Thread.join();
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, oracle)) > 0) out.append(buf, n);
  ASSERT_EQ(::pclose(oracle), 0);
  auto lines = testing::Lines(out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(ToHex(md5.HashValue()), lines[0]);
  EXPECT_EQ(ToHex(sha.HashValue()), lines[1]);
  RecordProperty("hash_seconds", std::to_string(secs));
}

}  // namespace
}  // namespace tavrin
