// The curve25519 engine: X25519 and Ed25519 against the known answers of
// RFC 7748 and RFC 8032, against libsodium and OpenSSL (x25519_vectors.txt,
// written by make_25519_vectors.py), against the Wycheproof x25519 and
// ed25519 files; the refusals of non-canonical and malleable encodings and of
// a public key that does not belong to its seed; the engine's slots and
// errors; and a single-stepped instruction trace showing that the ladder and
// the fixed-base multiplication take the same path for every secret.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "crypto/crypto_test_util.h"
#include "crypto/kq_error_code.h"
#include "source_dir.h"
#include "vector_files.h"
#include "crypto/ec/curve25519.h"
#include "crypto/ec/ec_curve_table.h"
#include "crypto/ec/ec_x25519.h"
#include "crypto/random/kq_random.h"

namespace tavrin {
namespace {

using testing::ToHex;

using testing::SourceDir;

using testing::KqCode;

std::unique_ptr<TKqECCryptographyX25519> Engine(TKqX25519PreHashType mode = phPure) {
  const TKqECParameters& row = KqECParameters(x25519);
  std::unique_ptr<TKqCustomECCryptography> e = row.CryptographyClass->CreateWithParams(row);
  auto* engine = dynamic_cast<TKqECCryptographyX25519*>(e.get());
  EXPECT_NE(engine, nullptr);
  e.release();
  engine->Mode = mode;
  return std::unique_ptr<TKqECCryptographyX25519>(engine);
}

std::unique_ptr<TKqECPointX25519> Point(const std::string& hex) {
  auto p = std::make_unique<TKqECPointX25519>();
  const TBytes b = HexToBytes(hex);
  EXPECT_EQ(b.size(), 32u) << hex;
  std::memcpy(p->Value.data(), b.data(), std::min<size_t>(b.size(), 32));
  return p;
}

std::unique_ptr<T32BytesField> Private(const std::string& hex) { return T32BytesField::CreateFromBytes(HexToBytes(hex)); }

std::string X25519Hex(const std::string& k, const std::string& u) {
  const auto e = Engine();
  const auto key = Private(k);
  const auto pu = Point(u);
  TBytes out;
  e->EncodePoint(out, e->MulPoint(pu.get(), key.get()).get());
  return ToHex(out);
}

std::string PublicHex(TKqX25519PreHashType mode, const std::string& priv) {
  return ToHex(Engine(mode)->ComputePublicKey(*Private(priv))->Value.data(), 32);
}

// L, the order of the Ed25519 base point, little-endian.
TBytes OrderL() { return HexToBytes("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"); }

TBytes MessageBytes(const std::string& hex) { return hex == "-" ? TBytes{} : HexToBytes(hex); }

std::string SignHex(const std::string& seed, const std::string& pub, const TBytes& message) {
  TBytes sig;
  Engine(phHash)->Sign(sig, message, Private(seed).get(), Point(pub).get());
  return ToHex(sig);
}

bool VerifyHex(const std::string& pub, const TBytes& message, const TBytes& sig) {
  return Engine(phHash)->Verify(message, sig, Point(pub).get());
}

// ---------------------------------------------------------------------------
// Known answers.

TEST(X25519Known, Rfc7748Section5_2) {
  EXPECT_EQ(X25519Hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
                      "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  EXPECT_EQ(X25519Hex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
                      "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"),
            "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
}

// k := X25519(k, u), u := old k, from k = u = 9: after 1 and 1000 rounds.
TEST(X25519Known, Rfc7748IterationLoop) {
  uint8_t k[32] = {9}, u[32] = {9}, next[32];
  for (int i = 1; i <= 1000; ++i) {
    curve25519::X25519(next, k, u);
    std::memcpy(u, k, 32);
    std::memcpy(k, next, 32);
    if (i == 1) {
      EXPECT_EQ(ToHex(k, 32), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(ToHex(k, 32), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519Known, Rfc7748Section6_1DiffieHellman) {
  const std::string alice = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
  const std::string bob = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
  const std::string alicePub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  const std::string bobPub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(PublicHex(phPure, alice), alicePub);
  EXPECT_EQ(PublicHex(phPure, bob), bobPub);
  EXPECT_EQ(X25519Hex(alice, bobPub), shared);
  EXPECT_EQ(X25519Hex(bob, alicePub), shared);
}

struct Ed25519Case {
  const char* name;
  const char* seed;
  const char* pub;
  const char* message;
  const char* signature;
};

void PrintTo(const Ed25519Case& c, std::ostream* os) { *os << c.name; }

// RFC 8032 section 7.1: TEST 1, 2, 3 and SHA(abc), whose message is the
// SHA-512 digest of "abc".
const Ed25519Case kRfc8032[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "-",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"sha_abc", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

class Ed25519Known : public ::testing::TestWithParam<Ed25519Case> {};

TEST_P(Ed25519Known, PublicKeySignatureAndVerification) {
  const Ed25519Case& c = GetParam();
  const TBytes message = MessageBytes(c.message);
  EXPECT_EQ(PublicHex(phHash, c.seed), c.pub);
  EXPECT_EQ(SignHex(c.seed, c.pub, message), c.signature);
  const TBytes sig = HexToBytes(c.signature);
  EXPECT_TRUE(VerifyHex(c.pub, message, sig));
  // One bit of the message, of R or of S changed: no longer valid.
  TBytes changed = message;
  if (changed.empty())
    changed.push_back(0);
  else
    changed[changed.size() / 2] ^= 0x01;
  EXPECT_FALSE(VerifyHex(c.pub, changed, sig));
  for (size_t byte : {size_t{0}, size_t{40}}) {
    TBytes bad = sig;
    bad[byte] ^= 0x01;
    EXPECT_FALSE(VerifyHex(c.pub, message, bad)) << byte;
  }
}

INSTANTIATE_TEST_SUITE_P(Rfc8032, Ed25519Known, ::testing::ValuesIn(kRfc8032),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Both oracles, through the vector file.

TEST(Curve25519Oracles, VectorFileMatchesLibsodiumAndOpenSSL) {
  const std::string path = SourceDir() + "/tests/crypto/ec/x25519_vectors.txt";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "missing " << path;
  std::string line;
  int x25519Cases = 0, highBitCases = 0;
  std::vector<size_t> lengths;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string kind;
    f >> kind;
    SCOPED_TRACE(line.substr(0, 120));
    if (kind == "x25519") {
      std::string k, u, out;
      f >> k >> u >> out;
      EXPECT_EQ(X25519Hex(k, u), out);
      ++x25519Cases;
      highBitCases += HexToBytes(u)[31] >= 0x80;
    } else {
      ASSERT_EQ(kind, "ed25519");
      std::string seed, pub, msg, sig;
      f >> seed >> pub >> msg >> sig;
      const TBytes message = MessageBytes(msg);
      EXPECT_EQ(PublicHex(phHash, seed), pub);
      EXPECT_EQ(SignHex(seed, pub, message), sig);
      EXPECT_TRUE(VerifyHex(pub, message, HexToBytes(sig)));
      lengths.push_back(message.size());
    }
  }
  EXPECT_GE(x25519Cases, 16);
  EXPECT_GE(highBitCases, 2);
  for (size_t n : {0, 1, 63, 64, 65, 1000})
    EXPECT_GE(std::count(lengths.begin(), lengths.end(), n), 3) << "message length " << n;
}

// ---------------------------------------------------------------------------
// Wycheproof.

// Valid and acceptable cases alike give the listed value; an all-zero shared
// secret (a small-order u) is returned as is, for the TLS and SSH layers to
// refuse.
TEST(Curve25519Wycheproof, X25519) {
  const auto rows = testing::WycheproofTests("x25519_test.json", {"private", "public", "shared"});
  ASSERT_GT(rows.size(), 500u);
  int zeroSecrets = 0, acceptable = 0;
  for (const auto& row : rows) {
    const std::string &id = row[0], &result = row[1], &priv = row[2], &pub = row[3], &shared = row[4];
    SCOPED_TRACE("tcId " + id);
    ASSERT_TRUE(result == "valid" || result == "acceptable") << result;
    EXPECT_EQ(X25519Hex(priv, pub), shared);
    zeroSecrets += shared == std::string(64, '0');
    acceptable += result == "acceptable";
  }
  EXPECT_GT(zeroSecrets, 0);
  EXPECT_GT(acceptable, 100);
}

// S of a 64-byte Ed25519 signature (little-endian, its second half) is at
// least L: the malleability cases.
bool SAtLeastL(const TBytes& sig) {
  if (sig.size() != 64) return false;
  const TBytes l = OrderL();
  for (size_t i = 32; i-- > 0;)
    if (sig[32 + i] != l[i]) return sig[32 + i] > l[i];
  return true;
}

// Every valid case verifies and every invalid one does not, the S >= L
// malleability cases and the non-canonical encodings included. The public
// key is the raw 32 bytes that end the group's DER key.
TEST(Curve25519Wycheproof, Ed25519) {
  const auto rows = testing::WycheproofTests("ed25519_test.json", {"group.publicKeyDer", "msg", "sig"});
  ASSERT_GT(rows.size(), 140u);
  int valid = 0, invalid = 0, malleable = 0;
  for (const auto& row : rows) {
    const std::string &id = row[0], &result = row[1], &der = row[2];
    SCOPED_TRACE("tcId " + id);
    ASSERT_TRUE(result == "valid" || result == "invalid") << result;
    ASSERT_GE(der.size(), 64u);
    const TBytes sig = HexToBytes(row[4]);
    const bool ok = VerifyHex(der.substr(der.size() - 64), HexToBytes(row[3]), sig);
    EXPECT_EQ(ok, result == "valid");
    valid += result == "valid";
    invalid += result == "invalid";
    malleable += result == "invalid" && SAtLeastL(sig);
  }
  EXPECT_GT(valid, 50);
  EXPECT_GT(invalid, 50);
  EXPECT_GT(malleable, 0);
}

// ---------------------------------------------------------------------------
// Encodings Ed25519 verification refuses.

// a + L for a 32-byte little-endian a.
TBytes AddL(const TBytes& s) {
  const TBytes l = OrderL();
  TBytes r(32);
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    const unsigned t = s[i] + l[i] + carry;
    r[i] = static_cast<uint8_t>(t);
    carry = t >> 8;
  }
  return r;
}

TBytes Concat(const TBytes& a, const TBytes& b) {
  TBytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

// With the neutral point as public key, [S]B = R holds for R = B and S = 1,
// and for R = the neutral point and S = 0, whatever the message: valid
// signatures whose A or R can also be written non-canonically.
TEST(Ed25519Refusals, NonCanonicalPointsAreRefusedWhereTheCanonicalOnesVerify) {
  const std::string neutral = "0100000000000000000000000000000000000000000000000000000000000000";
  const std::string neutralYPlusP = "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
  const std::string neutralSignedX = "0100000000000000000000000000000000000000000000000000000000000080";
  const TBytes base = HexToBytes("5866666666666666666666666666666666666666666666666666666666666666");
  const TBytes one = HexToBytes("0100000000000000000000000000000000000000000000000000000000000000");
  const TBytes zero(32, 0);
  const TBytes message = testing::FromString("any message");
  const TBytes sigBaseOne = Concat(base, one);
  EXPECT_TRUE(VerifyHex(neutral, message, sigBaseOne));
  EXPECT_FALSE(VerifyHex(neutralYPlusP, message, sigBaseOne)) << "A with y >= p";
  EXPECT_FALSE(VerifyHex(neutralSignedX, message, sigBaseOne)) << "A with x = 0 and the sign bit set";
  EXPECT_TRUE(VerifyHex(neutral, message, Concat(HexToBytes(neutral), zero)));
  EXPECT_FALSE(VerifyHex(neutral, message, Concat(HexToBytes(neutralYPlusP), zero))) << "R with y >= p";
  EXPECT_FALSE(VerifyHex(neutral, message, Concat(HexToBytes(neutralSignedX), zero))) << "R with -0";
}

// S + L satisfies the same equation as S; it must not verify. Each RFC case
// whose S + L still has its top three bits clear shows it past the
// byte-63 check.
TEST(Ed25519Refusals, SPlusLIsRefused) {
  int past = 0;
  for (const Ed25519Case& c : kRfc8032) {
    const TBytes sig = HexToBytes(c.signature);
    const TBytes s(sig.begin() + 32, sig.end());
    const TBytes moved = Concat(TBytes(sig.begin(), sig.begin() + 32), AddL(s));
    past += moved[63] < 32;
    EXPECT_FALSE(VerifyHex(c.pub, MessageBytes(c.message), moved)) << c.name;
  }
  EXPECT_GT(past, 0);
}

TEST(Ed25519Refusals, MalformedSignaturesAndKeysGiveFalse) {
  const Ed25519Case& c = kRfc8032[1];
  const TBytes message = MessageBytes(c.message);
  const TBytes sig = HexToBytes(c.signature);
  EXPECT_FALSE(VerifyHex(c.pub, message, TBytes(sig.begin(), sig.end() - 1)));
  EXPECT_FALSE(VerifyHex(c.pub, message, Concat(sig, {0})));
  EXPECT_FALSE(VerifyHex(c.pub, message, {}));
  for (uint8_t top : {0x20, 0x40, 0x80, 0xff}) {
    TBytes bad = sig;
    bad[63] |= top;
    EXPECT_FALSE(VerifyHex(c.pub, message, bad)) << int(top);
  }
  // A public key with y = 2 is no curve point (x^2 has no root there);
  // y = 2^255 - 1 is not below p.
  EXPECT_FALSE(VerifyHex("0200000000000000000000000000000000000000000000000000000000000000", message, sig));
  EXPECT_FALSE(VerifyHex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", message, sig));
}

// ---------------------------------------------------------------------------
// X25519 edge cases.

TEST(X25519Edges, Bit255OfUIsIgnoredAndZeroGivesZeros) {
  const std::string k = "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4";
  const std::string u = "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c";
  std::string uHigh = u;
  uHigh.replace(62, 2, "cc");  // 0x4c | 0x80
  EXPECT_EQ(X25519Hex(k, uHigh), X25519Hex(k, u));
  EXPECT_EQ(X25519Hex(k, std::string(64, '0')), std::string(64, '0'));
  // u = p (not reduced) is u = 0 as well.
  EXPECT_EQ(X25519Hex(k, "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), std::string(64, '0'));
}

// ---------------------------------------------------------------------------
// The engine's slots.

TEST(X25519Engine, ShapeOfTheEngine) {
  const auto e = Engine();
  EXPECT_EQ(e->Size, 32);
  EXPECT_EQ(e->GetBitCount(), 256);
  EXPECT_FALSE(e->IsNamedCurve);
  EXPECT_EQ(e->Mode, phPure);
  EXPECT_TRUE(e->GetPointClass() == TKqECPointClass::Of<TKqECPointX25519>());
  EXPECT_TRUE(e->GetPrivateKeyClass() == TClassRef<TPersistent>::Of<T32BytesField>());
  const auto created = TKqECCryptographyX25519::Class().Create();
  EXPECT_TRUE(e->IsEqual(created.get()));
  EXPECT_FALSE(e->IsEqual(nullptr));
  const TKqECParameters& p256 = KqECParameters(secp256r1);
  EXPECT_FALSE(e->IsEqual(p256.CryptographyClass->CreateWithParams(p256).get()));
}

TEST(X25519Engine, DecodePointTakesExactly32Bytes) {
  const auto e = Engine();
  const TBytes data = testing::PseudoRandomBytes(40, 7);
  for (int count : {0, 31, 33}) EXPECT_EQ(KqCode([&] { e->DecodePoint(data, 0, count); }), seWrongECPointFormat) << count;
  auto p = e->DecodePoint(data, 3, 32);
  TBytes back;
  e->EncodePoint(back, p.get());
  EXPECT_EQ(back, TBytes(data.begin() + 3, data.begin() + 35));
  EXPECT_EQ(KqCode([&] { e->DecodePoint(data, 9, 32); }), seInvalidInputArgs);
}

TEST(X25519Engine, AssignKeepsTheModeAndChecksTheClass) {
  const auto ed = Engine(phHash);
  auto copy = TKqECCryptographyX25519::Class().Create();
  copy->Assign(ed.get());
  EXPECT_EQ(static_cast<TKqECCryptographyX25519&>(*copy).Mode, phHash);
  copy->Assign(nullptr);
  EXPECT_EQ(static_cast<TKqECCryptographyX25519&>(*copy).Mode, phHash);
  const TKqECParameters& p256 = KqECParameters(secp256r1);
  EXPECT_THROW(copy->Assign(p256.CryptographyClass->CreateWithParams(p256).get()), EConvertError);

  TKqECPointX25519 a, b;
  a.Value[5] = 7;
  b.Assign(&a);
  EXPECT_TRUE(b.IsEqual(&a));
  b.Assign(nullptr);
  EXPECT_TRUE(b.IsEqual(&a));
  TKqECPointBI bi;
  EXPECT_THROW(b.Assign(&bi), EConvertError);
  EXPECT_FALSE(b.IsEqual(&bi));
}

TEST(X25519Engine, PrivateValue) {
  const TBytes bytes = testing::PseudoRandomBytes(40, 3);
  const auto f = T32BytesField::CreateFromBytes(bytes);
  EXPECT_EQ(f->GetBytes(), TBytes(bytes.begin(), bytes.begin() + 32));
  EXPECT_EQ(T32BytesField::CreateFromBytes(TBytes(31, 0xAA))->GetBytes(), TBytes(32, 0));
  T32BytesField g;
  g.Assign(f.get());
  EXPECT_TRUE(g.IsEqual(*f));
  g.Value[31] ^= 1;
  EXPECT_FALSE(g.IsEqual(*f));
  EXPECT_THROW(g.Assign(TBigInteger::CreateFromInt(1).get()), EConvertError);
  EXPECT_THROW(g.Assign(nullptr), EConvertError);
}

TEST(X25519Engine, WrongArgumentClassesGive2) {
  const auto e = Engine(phHash);
  const auto key = Private(kRfc8032[0].seed);
  const auto pub = Point(kRfc8032[0].pub);
  TKqECPointBI bi;
  const auto bigint = TBigInteger::CreateFromInt(5);
  TBytes out;
  const std::vector<std::function<void()>> calls = {
      [&] { e->MulPoint(&bi, key.get()); },
      [&] { e->MulPoint(pub.get(), bigint.get()); },
      [&] { e->MulPoint(nullptr, key.get()); },
      [&] { e->EncodePoint(out, &bi); },
      [&] { e->Sign(out, {}, bigint.get(), pub.get()); },
      [&] { e->Sign(out, {}, key.get(), &bi); },
      [&] { e->Verify({}, TBytes(64), &bi); },
  };
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(KqCode(calls[i]), seInvalidInputArgs) << i;
}

// A public part that is not the seed's own would make two signatures share
// r; signing refuses it with 144 and leaves the output alone.
TEST(X25519Engine, SigningWithAnotherPublicKeyGives144) {
  const auto e = Engine(phHash);
  const auto key = Private(kRfc8032[0].seed);
  TBytes sig = {1, 2, 3};
  for (const char* other : {kRfc8032[1].pub, "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511b"}) {
    try {
      e->Sign(sig, {}, key.get(), Point(other).get());
      ADD_FAILURE() << "signed under " << other;
    } catch (const EKqError& err) {
      EXPECT_EQ(err.ErrorCode, seBrokenKey);
      EXPECT_STREQ(err.what(), "Key is broken");
    }
    EXPECT_EQ(sig, (TBytes{1, 2, 3}));
  }
}

TEST(X25519Engine, PublicKeysByMode) {
  const std::string seed = kRfc8032[0].seed;
  EXPECT_EQ(PublicHex(phHash, seed), kRfc8032[0].pub);
  EXPECT_EQ(PublicHex(phPure, seed), X25519Hex(seed, "09" + std::string(62, '0')));
  EXPECT_EQ(KqCode([&] { Engine(phCtx)->ComputePublicKey(*Private(seed)); }), sePreHashTypeNotSupported);
  EXPECT_EQ(KqCode([&] { Engine(static_cast<TKqX25519PreHashType>(7))->ComputePublicKey(*Private(seed)); }),
            sePreHashTypeNotSupported);
}

// Generated pairs belong together: X25519 pairs agree on a shared secret,
// Ed25519 pairs sign and verify; the random source is the one given.
TEST(X25519Engine, GenerateKeyPair) {
  StartRandomGenerator();
  auto e = Engine();
  TKqECData a, b;
  e->GenerateKeyPair(a, nullptr);
  e->GenerateKeyPair(b, RandomGenerator().get());
  ASSERT_TRUE(a.PrivateKey && a.PublicPoint && b.PrivateKey && b.PublicPoint);
  EXPECT_FALSE(static_cast<T32BytesField&>(*a.PrivateKey).IsEqual(static_cast<T32BytesField&>(*b.PrivateKey)));
  EXPECT_TRUE(e->MulPoint(b.PublicPoint.get(), a.PrivateKey.get())
                  ->IsEqual(e->MulPoint(a.PublicPoint.get(), b.PrivateKey.get()).get()));
  auto ed = Engine(phHash);
  TKqECData c;
  ed->GenerateKeyPair(c, nullptr);
  TBytes sig;
  const TBytes message = testing::FromString("generated");
  ed->Sign(sig, message, c.PrivateKey.get(), c.PublicPoint.get());
  EXPECT_TRUE(ed->Verify(message, sig, c.PublicPoint.get()));
}

// ---------------------------------------------------------------------------
// Constant time: the child runs the operation under ptrace, stopping after
// every taken branch (PTRACE_SINGLEBLOCK; every instruction where the CPU
// lacks branch stepping), and the parent folds each stop address into a hash.
// Equal hashes and counts for very different secrets mean no branch and no
// loop bound depends on them. All inputs are made before the first fork and the parent does not
// allocate between forks, so every child starts from the same heap.

struct TraceResult {
  uint64_t steps = 0;
  uint64_t hash = 0;
  bool ok = false;
};

using TracedCall = void (*)(const uint8_t* secret);

TraceResult TraceInstructions(TracedCall call, const uint8_t* secret) {
  TraceResult r;
  const pid_t pid = fork();
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    call(secret);
    raise(SIGSTOP);
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return r;
  uint64_t h = 1469598103934665603ull;
  constexpr auto kSingleBlock = static_cast<__ptrace_request>(33);  // PTRACE_SINGLEBLOCK on x86
  __ptrace_request step = kSingleBlock;
  for (;;) {
    if (ptrace(step, pid, nullptr, nullptr) != 0) {
      if (step != kSingleBlock || r.steps != 0) break;
      step = PTRACE_SINGLESTEP;
      continue;
    }
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) break;
    if (WSTOPSIG(status) == SIGSTOP) {
      r.ok = true;
      break;
    }
    user_regs_struct regs;
    ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
    h = (h ^ regs.rip) * 1099511628211ull;
    ++r.steps;
  }
  r.hash = h;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return r;
}

// One tracer process per secret, run side by side (ptrace is slow); each
// sends its result back through a pipe.
void TraceInParallel(TracedCall call, const uint8_t (*secrets)[32], TraceResult results[3]) {
  int fds[3][2];
  pid_t helpers[3];
  for (int s = 0; s < 3; ++s) {
    if (pipe(fds[s]) != 0) return;
    helpers[s] = fork();
    if (helpers[s] == 0) {
      const TraceResult r = TraceInstructions(call, secrets[s]);
      const ssize_t n = write(fds[s][1], &r, sizeof r);
      _exit(n == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    close(fds[s][1]);
  }
  for (int s = 0; s < 3; ++s) {
    if (read(fds[s][0], &results[s], sizeof results[s]) != static_cast<ssize_t>(sizeof results[s]))
      results[s].ok = false;
    close(fds[s][0]);
    int status = 0;
    if (helpers[s] > 0) waitpid(helpers[s], &status, 0);
  }
}

void TracedX25519(const uint8_t* secret) {
  static const uint8_t u[32] = {9};
  uint8_t out[32];
  curve25519::X25519(out, secret, u);
}

void TracedEd25519PublicKey(const uint8_t* secret) {
  uint8_t out[32];
  curve25519::Ed25519PublicKey(out, secret);
}

TEST(Curve25519ConstantTime, SecretsDoNotChangeTheInstructionTrace) {
  uint8_t secrets[3][32];
  std::memset(secrets[0], 0x00, 32);
  std::memset(secrets[1], 0xFF, 32);
  const TBytes random = testing::PseudoRandomBytes(32, 99);
  std::memcpy(secrets[2], random.data(), 32);
  // Warm the constant tables and the hash's CPU dispatch before forking.
  TracedX25519(secrets[2]);
  TracedEd25519PublicKey(secrets[2]);
  const TracedCall calls[2] = {&TracedX25519, &TracedEd25519PublicKey};
  TraceResult results[2][3];
  for (int c = 0; c < 2; ++c) TraceInParallel(calls[c], secrets, results[c]);
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c == 0 ? "X25519 ladder" : "Ed25519 fixed-base multiplication");
    for (int s = 0; s < 3; ++s) {
      ASSERT_TRUE(results[c][s].ok) << "trace " << s << " did not complete";
      EXPECT_GT(results[c][s].steps, 10000u);
      EXPECT_EQ(results[c][s].steps, results[c][0].steps) << s;
      EXPECT_EQ(results[c][s].hash, results[c][0].hash) << s;
    }
  }
}

}  // namespace
}  // namespace tavrin
