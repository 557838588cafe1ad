// EC engines and the curve table: every Weierstrass row checked against the
// OpenSSL command line's parameters and against the group law (G on the
// curve, N·G at infinity, (N-1)·G = -G); ECDH on every row against vectors
// from python3-cryptography or `openssl pkeyutl -derive`
// (make_ecdh_vectors.py); the Wycheproof ECDH point-encoding files; the NAF
// recoding, point octet strings, scalar edge cases, and IsEqual/Assign.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "crypto/ec/ec_cryptography.h"
#include "crypto/ec/ec_curve_table.h"
#include "crypto/ec/ec_x25519.h"
#include "crypto/crypto_test_util.h"
#include "crypto/kq_error_code.h"
#include "source_dir.h"
#include "vector_files.h"

namespace tavrin {
namespace {

using testing::ToHex;
using Int = std::unique_ptr<TBigInteger>;

using testing::SourceDir;

Int FromHex(const std::string& hex) { return TBigInteger::CreateFromString(hex, 16); }

std::unique_ptr<TKqECCryptographyBI> Engine(TKqECName name) {
  const TKqECParameters& row = KqECParameters(name);
  std::unique_ptr<TKqCustomECCryptography> e = row.CryptographyClass->CreateWithParams(row);
  return std::unique_ptr<TKqECCryptographyBI>(static_cast<TKqECCryptographyBI*>(e.release()));
}

std::unique_ptr<TKqECPointBI> AsBI(std::unique_ptr<TKqCustomECPoint> p) {
  auto* bi = dynamic_cast<TKqECPointBI*>(p.get());
  EXPECT_NE(bi, nullptr);
  p.release();
  return std::unique_ptr<TKqECPointBI>(bi);
}

std::unique_ptr<TKqECPointBI> Mul(const TKqECCryptographyBI& e, const TKqECPointBI& pt, const TBigInteger& k) {
  return AsBI(e.MulPoint(&pt, &k));
}

using testing::KqCode;

const std::vector<TKqECName>& WeierstrassNames() {
  static const std::vector<TKqECName> names = [] {
    std::vector<TKqECName> v;
    for (size_t i = 0; i < kKqECNameCount; ++i)
      if (static_cast<TKqECName>(i) != x25519) v.push_back(static_cast<TKqECName>(i));
    return v;
  }();
  return names;
}

std::string CurveName(TKqECName name) {
  static const char* const kNames[] = {
      "x25519",    "secp160r1", "secp160r2", "secp160k1", "secp192r1", "secp192k1", "secp224r1",
      "secp224k1", "secp256r1", "secp256k1", "secp384r1", "secp521r1", "sect163r1", "sect163r2",
      "sect163k1", "sect193r1", "sect193r2", "sect233r1", "sect233k1", "sect239k1", "sect283r1",
      "sect283k1", "sect409r1", "sect409k1", "sect571r1", "sect571k1"};
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == kKqECNameCount);
  return kNames[name];
}

// Domain parameters as the OpenSSL command line prints them, hex per curve:
// P, A, B, Gx, Gy, N. One Python run reads all curves.
const std::map<std::string, std::vector<std::string>>& OpenSSLParameters() {
  static const std::map<std::string, std::vector<std::string>> params = [] {
    std::string names;
    for (TKqECName n : WeierstrassNames()) names += " " + CurveName(n);
    testing::ScratchDir dir;
    const std::string script = dir.Write("params.py",
        "import re,subprocess,sys\n"
        "alias={'secp192r1':'prime192v1','secp256r1':'prime256v1'}\n"
        "for name in sys.argv[1:]:\n"
        "  t=subprocess.run(['openssl','ecparam','-name',alias.get(name,name),'-param_enc','explicit',\n"
        "                    '-text','-noout'],check=True,capture_output=True,text=True).stdout\n"
        "  v,cur={},None\n"
        "  for l in t.splitlines():\n"
        "    m=re.match(r'^([A-Za-z][A-Za-z ()]*):\\s*(.*)$',l)\n"
        "    if m:\n"
        "      cur=m.group(1).strip(); v[cur]=m.group(2).split()[0] if m.group(2).strip() else ''\n"
        "      if v[cur] and cur in ('A','B'): v[cur]='%x'%int(v[cur]); cur=None\n"
        "    elif cur and re.match(r'^\\s+[0-9a-f:]+$',l): v[cur]+=l.strip().replace(':','')\n"
        "  g=v['Generator (uncompressed)'][2:]; h=len(g)//2\n"
        "  print(name,v.get('Prime') or v['Polynomial'],v['A'],v['B'],g[:h],g[h:],v['Order'])\n");
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string& line : testing::Lines(testing::RunCommand("/usr/bin/python3 " + script + names))) {
      std::istringstream in(line);
      std::string name;
      std::vector<std::string> f(6);
      in >> name >> f[0] >> f[1] >> f[2] >> f[3] >> f[4] >> f[5];
      out[name] = f;
    }
    return out;
  }();
  return params;
}

struct EcdhVector {
  std::string oracle;
  std::string scalar, publicPoint, peerPoint, secret;
};

// ecdh_vectors.txt by curve name.
const std::map<std::string, std::vector<EcdhVector>>& EcdhVectors() {
  static const std::map<std::string, std::vector<EcdhVector>> vectors = [] {
    std::map<std::string, std::vector<EcdhVector>> out;
    const std::string path = SourceDir() + "/tests/crypto/ec/ecdh_vectors.txt";
    std::ifstream in(path);
    EXPECT_TRUE(in) << "missing " << path;
    std::string name;
    EcdhVector v;
    while (in >> name >> v.oracle >> v.scalar >> v.publicPoint >> v.peerPoint >> v.secret) out[name].push_back(v);
    return out;
  }();
  return vectors;
}

// ---------------------------------------------------------------------------
// The table and each Weierstrass row.

TEST(CurveTable, IndexingFindsEachRowAndItsEngine) {
  for (size_t i = 0; i < kKqECNameCount; ++i) {
    const auto name = static_cast<TKqECName>(i);
    const TKqECParameters& row = KqECParameters(name);
    SCOPED_TRACE(CurveName(name));
    EXPECT_EQ(row.ECName, name);
    const std::string curve = CurveName(name);
    if (name == x25519)
      EXPECT_EQ(row.CryptographyClass, &TKqECCryptographyX25519::Class());
    else if (curve.rfind("secp", 0) == 0)
      EXPECT_EQ(row.CryptographyClass, &TKqECCryptographyFp::Class());
    else
      EXPECT_EQ(row.CryptographyClass, &TKqECCryptographyF2m::Class());
    // Three binary curves have a coefficient a other than 0 and 1 and so
    // compute affinely; the others use López–Dahab coordinates.
    if (curve.rfind("sect", 0) == 0) {
      const auto engine = Engine(name);
      const bool affine = name == sect163r1 || name == sect193r1 || name == sect193r2;
      EXPECT_EQ(static_cast<const TKqECCryptographyF2m&>(*engine).ABitCount > 1, affine);
    }
  }
  EXPECT_EQ(KqECParameters(secp521r1).Size, 66);
  EXPECT_EQ(KqECParameters(sect571k1).Size, 72);
  EXPECT_STREQ(KqECParameters(secp256r1).OId, "1.2.840.10045.3.1.7");
  EXPECT_STREQ(KqECParameters(secp256r1).SSHName, "nistp256");
  EXPECT_STREQ(KqECParameters(secp256k1).SSHName, "1.3.132.0.10");
  EXPECT_EQ(KqCode([] { KqECParameters(static_cast<TKqECName>(kKqECNameCount)); }), seUnknownEllipticCurveId);
}

class CurveRow : public ::testing::TestWithParam<TKqECName> {};

TEST_P(CurveRow, ParametersEqualOpenSSL) {
  const auto e = Engine(GetParam());
  const auto it = OpenSSLParameters().find(CurveName(GetParam()));
  ASSERT_NE(it, OpenSSLParameters().end());
  const std::vector<std::string>& f = it->second;
  EXPECT_TRUE(e->P->IsEqual(*FromHex(f[0])));
  EXPECT_TRUE(e->A->IsEqual(*FromHex(f[1])));
  EXPECT_TRUE(e->B->IsEqual(*FromHex(f[2])));
  EXPECT_TRUE(e->G->X->IsEqual(*FromHex(f[3])));
  EXPECT_TRUE(e->G->Y->IsEqual(*FromHex(f[4])));
  EXPECT_TRUE(e->N->IsEqual(*FromHex(f[5])));
  // Size is the byte length of a field element: of p, or of 2^m for GF(2^m).
  const int fieldBits = e->GetBitCount() - (e->IsBinaryField() ? 1 : 0);
  EXPECT_EQ(e->Size, (fieldBits + 7) / 8);
  EXPECT_TRUE(e->IsNamedCurve);
}

TEST_P(CurveRow, GroupLawOnTheBasePoint) {
  const auto e = Engine(GetParam());
  EXPECT_TRUE(e->IsOnCurve(*e->G));
  // N·G is the point at infinity, which MulPoint refuses.
  EXPECT_EQ(KqCode([&] { Mul(*e, *e->G, *e->N); }), sePointInfinitive);
  // (N-1)·G = -G: same x, y negated.
  auto minus = Mul(*e, *e->G, *e->N->SubtractInt(1));
  TKqECPointBI negG;
  negG.Assign(e->G.get());
  e->NegatePoint(negG);
  EXPECT_TRUE(minus->IsEqual(&negG));
  EXPECT_FALSE(minus->IsEqual(e->G.get()));
  EXPECT_TRUE(e->IsOnCurve(*minus));
  // (N+1)·G wraps to G; 1·G is an equal, separate copy.
  EXPECT_TRUE(Mul(*e, *e->G, *e->N->AddInt(1))->IsEqual(e->G.get()));
  auto one = Mul(*e, *e->G, *TBigInteger::CreateFromInt(1));
  EXPECT_TRUE(one->IsEqual(e->G.get()));
  EXPECT_NE(one->X.get(), e->G->X.get());
}

// d·G equals the oracle's public key, and x(d·peer) padded to Size its shared
// secret.
TEST_P(CurveRow, EcdhAgreesWithTheOracle) {
  const auto e = Engine(GetParam());
  const auto it = EcdhVectors().find(CurveName(GetParam()));
  ASSERT_NE(it, EcdhVectors().end());
  ASSERT_GE(it->second.size(), 8u);
  bool paddedSecret = false;
  for (const EcdhVector& v : it->second) {
    SCOPED_TRACE(v.oracle + " d=" + v.scalar);
    Int d = FromHex(v.scalar);
    TBytes encoded;
    e->EncodePoint(encoded, Mul(*e, *e->G, *d).get());
    EXPECT_EQ(ToHex(encoded), v.publicPoint);
    const TBytes peerBytes = HexToBytes(v.peerPoint);
    auto peer = AsBI(e->DecodePoint(peerBytes, 0, static_cast<int>(peerBytes.size())));
    TBytes secret;
    e->IntToFixedBytes(*Mul(*e, *peer, *d)->X, secret);
    EXPECT_EQ(ToHex(secret), v.secret);
    paddedSecret |= secret[0] == 0;
  }
  if (it->second.front().oracle == "cryptography") {
    EXPECT_TRUE(paddedSecret);
  }
}

INSTANTIATE_TEST_SUITE_P(Weierstrass, CurveRow, ::testing::ValuesIn(WeierstrassNames()),
                         [](const auto& info) { return CurveName(info.param); });

// ---------------------------------------------------------------------------
// Wycheproof: valid cases give the shared secret; invalid points, points off
// the curve and (by policy) compressed points, which Wycheproof calls
// acceptable, are refused by DecodePoint with 226.

class EcWycheproof : public ::testing::TestWithParam<TKqECName> {};

TEST_P(EcWycheproof, EcpointFile) {
  const std::string curve = CurveName(GetParam());
  const auto rows = testing::WycheproofTests("ecdh_" + curve + "_ecpoint_test.json", {"private", "public", "shared"});
  ASSERT_GT(rows.size(), 100u) << curve;
  const auto e = Engine(GetParam());
  int valid = 0, refused = 0, acceptable = 0;
  for (const auto& row : rows) {
    const std::string &id = row[0], &result = row[1], &priv = row[2], &pub = row[3], &shared = row[4];
    SCOPED_TRACE("tcId " + id);
    const TBytes pubBytes = HexToBytes(pub);
    if (result == "valid") {
      auto peer = AsBI(e->DecodePoint(pubBytes, 0, static_cast<int>(pubBytes.size())));
      TBytes secret;
      e->IntToFixedBytes(*Mul(*e, *peer, *FromHex(priv))->X, secret);
      EXPECT_EQ(ToHex(secret), shared);
      ++valid;
    } else {
      EXPECT_EQ(KqCode([&] { e->DecodePoint(pubBytes, 0, static_cast<int>(pubBytes.size())); }),
                seWrongECPointFormat);
      ++refused;
      acceptable += result == "acceptable";
    }
  }
  EXPECT_GT(valid, 100);
  EXPECT_GT(refused, 10);
  EXPECT_GE(acceptable, 1);
}

INSTANTIATE_TEST_SUITE_P(Files, EcWycheproof, ::testing::Values(secp224r1, secp256r1, secp384r1, secp521r1),
                         [](const auto& info) { return CurveName(info.param); });

// ---------------------------------------------------------------------------
// NAF recoding.

TEST(EcWNAF, KnownRecodings) {
  const auto e = Engine(secp256r1);
  const std::pair<int64_t, std::vector<int>> kCases[] = {
      {17, {1, 0, 0, 0, 1}},
      {31, {15, 0, 0, 0, 1}},  // no bits above the window: the top digit stays positive
      {63, {-1, 0, 0, 0, 0, 0, 1}},
      {0, {}},
      {1, {1}},
      {16, {0, 0, 0, 0, 1}},
  };
  for (const auto& [k, digits] : kCases)
    EXPECT_EQ(e->ComputeWNAF(*TBigInteger::CreateFromInt(k)), digits) << k;
  EXPECT_EQ(KqCode([&] { e->ComputeWNAF(*TBigInteger::CreateFromInt(-5)); }), seNegativeUnderflow);
}

// For scalars of many lengths the digits add back up to the scalar, are odd
// or zero within -15..15, and any five consecutive digits below the top one
// hold at most one non-zero one (the top digit, kept positive, may follow its
// neighbour after three zeros, as 17 shows).
TEST(EcWNAF, DigitsReconstructTheScalar) {
  const auto e = Engine(secp256r1);
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    const TBytes bytes = testing::PseudoRandomBytes(1 + seed % 70, seed);
    Int k = TBigInteger::CreateFromBytes(bytes);
    const std::vector<int> d = e->ComputeWNAF(*k);
    ASSERT_LE(d.size(), static_cast<size_t>(k->BitCount()) + 1);
    Int sum = TBigInteger::CreateFromInt(0);
    for (size_t i = d.size(); i-- > 0;) {
      ASSERT_TRUE(d[i] == 0 || ((d[i] & 1) && d[i] >= -15 && d[i] <= 15)) << d[i];
      sum = sum->ShiftLeft(1)->AddInt(d[i]);
    }
    EXPECT_TRUE(sum->IsEqual(*k)) << ToHex(bytes);
    for (size_t i = 0; i + 6 <= d.size(); ++i) {
      int nonzero = 0;
      for (size_t j = i; j < i + 5; ++j) nonzero += d[j] != 0;
      EXPECT_LE(nonzero, 1) << "window at " << i;
    }
  }
}

// ---------------------------------------------------------------------------
// Point octet strings and scalar edge cases, on a prime curve, a López–Dahab
// binary curve and an affine binary curve.

class EngineKinds : public ::testing::TestWithParam<TKqECName> {};

TEST_P(EngineKinds, PointOctetStrings) {
  const auto e = Engine(GetParam());
  const int size = e->Size;
  TBytes g;
  e->EncodePoint(g, e->G.get());
  ASSERT_EQ(g.size(), static_cast<size_t>(2 * size + 1));
  EXPECT_EQ(g[0], 0x04);
  EXPECT_TRUE(AsBI(e->DecodePoint(g, 0, static_cast<int>(g.size())))->IsEqual(e->G.get()));

  // 0x00 is the point at infinity both ways.
  auto inf = AsBI(e->DecodePoint(TBytes{0x00}, 0, 1));
  EXPECT_TRUE(inf->IsInfinity());
  TBytes infBytes;
  e->EncodePoint(infBytes, inf.get());
  EXPECT_EQ(infBytes, TBytes{0x00});

  // An octet string inside a larger buffer.
  TBytes framed;
  framed.reserve(2 + g.size() + 1);
  framed.assign({0xAA, 0xBB});
  framed.insert(framed.end(), g.begin(), g.end());
  framed.push_back(0xCC);
  EXPECT_TRUE(AsBI(e->DecodePoint(framed, 2, static_cast<int>(g.size())))->IsEqual(e->G.get()));

  TBytes compressed(g.begin(), g.begin() + 1 + size);
  compressed[0] = 0x02 | (g.back() & 1);
  TBytes longer = g;
  longer.push_back(0);
  TBytes shorter(g.begin(), g.end() - 1);
  TBytes hybrid = g;
  hybrid[0] = 0x06;
  TBytes offCurve = g;
  offCurve.back() ^= 1;
  TBytes zeros(g.size(), 0);
  zeros[0] = 0x04;
  TBytes one{0x04};
  const std::pair<const char*, TBytes> kRefused[] = {
      {"compressed", compressed}, {"one byte too long", longer}, {"one byte short", shorter},
      {"hybrid prefix", hybrid},  {"off the curve", offCurve},   {"all-zero coordinates", zeros},
      {"lone 0x04", one},         {"empty", TBytes{}},
  };
  for (const auto& [what, bytes] : kRefused)
    EXPECT_EQ(KqCode([&, &bytes = bytes] { e->DecodePoint(bytes, 0, static_cast<int>(bytes.size())); }),
              seWrongECPointFormat)
        << what;
  // A range outside the buffer is an argument error, not a format one.
  EXPECT_EQ(KqCode([&] { e->DecodePoint(g, 1, static_cast<int>(g.size())); }), seInvalidInputArgs);
  EXPECT_EQ(KqCode([&] { e->DecodePoint(g, -1, 1); }), seInvalidInputArgs);
}

TEST_P(EngineKinds, ScalarEdgeCases) {
  const auto e = Engine(GetParam());
  EXPECT_EQ(KqCode([&] { Mul(*e, *e->G, *TBigInteger::CreateFromInt(0)); }), sePointInfinitive);
  EXPECT_EQ(KqCode([&] { Mul(*e, *e->G, *e->N); }), sePointInfinitive);
  EXPECT_EQ(KqCode([&] { Mul(*e, *e->G, *TBigInteger::CreateFromInt(-3)); }), seNegativeUnderflow);
  // 2·G by the multiplication and by the doubling agree; 3·G = G + 2·G.
  auto two = Mul(*e, *e->G, *TBigInteger::CreateFromInt(2));
  TKqECPointBI doubled;
  e->DoublePoint(*e->G, doubled);
  const auto* binary = dynamic_cast<const TKqECCryptographyF2m*>(e.get());
  if (binary && binary->ABitCount <= 1) {
    // The López–Dahab addition takes an affine second operand only.
    TKqECPointBI out;
    EXPECT_EQ(KqCode([&] { e->AddPoints(*e->G, doubled, out); }), seInvalidInputArgs);
  }
  e->ToAffine(doubled);
  EXPECT_TRUE(two->IsEqual(&doubled));
  TKqECPointBI sum;
  e->AddPoints(*e->G, *two, sum);
  e->ToAffine(sum);
  EXPECT_TRUE(Mul(*e, *e->G, *TBigInteger::CreateFromInt(3))->IsEqual(&sum));
  // k·(m·G) = (k·m)·G for scalars that exercise long NAF runs.
  Int k = FromHex("F0F0F0F0F0F0F0F1"), m = FromHex("123456789ABCDEF0123456789");
  EXPECT_TRUE(Mul(*e, *Mul(*e, *e->G, *m), *k)->IsEqual(Mul(*e, *e->G, *k->Multiply(*m)).get()));
  // P + (-P) is the point at infinity.
  TKqECPointBI neg, none;
  neg.Assign(two.get());
  e->NegatePoint(neg);
  e->AddPoints(*two, neg, none);
  EXPECT_TRUE(none.IsInfinity());

  // Argument checks.
  const Int one = TBigInteger::CreateFromInt(1);
  TKqECPointBI projective;
  projective.Assign(e->G.get());
  projective.Z = TBigInteger::CreateFromInt(2);
  TStringList notAScalar;
  auto infinity = AsBI(e->DecodePoint(TBytes{0x00}, 0, 1));
  EXPECT_EQ(KqCode([&] { e->MulPoint(&projective, one.get()); }), seInvalidInputArgs);
  EXPECT_EQ(KqCode([&] { e->MulPoint(infinity.get(), one.get()); }), seInvalidInputArgs);
  EXPECT_EQ(KqCode([&] { e->MulPoint(e->G.get(), &notAScalar); }), seInvalidInputArgs);
  EXPECT_EQ(KqCode([&] { e->MulPoint(nullptr, one.get()); }), seInvalidInputArgs);
  EXPECT_EQ(KqCode([&] { e->MulPoint(e->G.get(), nullptr); }), seInvalidInputArgs);
  TBytes out;
  EXPECT_EQ(KqCode([&] { e->EncodePoint(out, nullptr); }), seInvalidInputArgs);
  TKqECPointBI bare;
  EXPECT_EQ(KqCode([&] { e->ToAffine(bare); }), sePointInfinitive);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EngineKinds, ::testing::Values(secp256k1, sect163k1, sect163r1),
                         [](const auto& info) { return CurveName(info.param); });

// A coordinate at or above the field size is a second encoding of a point
// that the curve equation (taken modulo p) would accept: it is refused. On
// secp256k1, x + p still fits 32 bytes for a small x.
TEST(EcDecodePoint, RefusesUnreducedCoordinates) {
  const auto e = Engine(secp256k1);
  const TBigInteger& p = *e->P;
  Int exponent = p.AddInt(1)->ShiftRight(2);  // p = 3 mod 4: sqrt(v) = v^((p+1)/4)
  for (int64_t x = 1;; ++x) {
    Int vx = TBigInteger::CreateFromInt(x);
    Int rhs = vx->Multiply(*vx)->Multiply(*vx)->AddInt(7)->Modulo(p);
    Int y = rhs->ModPow(*exponent, p);
    if (!y->Multiply(*y)->Modulo(p)->IsEqual(*rhs)) continue;
    auto encode = [&](const TBigInteger& xx) {
      TBytes b{0x04};
      const TBytes xb = xx.GetBytesFixed(32), yb = y->GetBytesFixed(32);
      b.insert(b.end(), xb.begin(), xb.end());
      b.insert(b.end(), yb.begin(), yb.end());
      return b;
    };
    const TBytes good = encode(*vx), unreduced = encode(*vx->Add(p));
    EXPECT_TRUE(AsBI(e->DecodePoint(good, 0, 65))->X->IsEqual(*vx));
    EXPECT_EQ(KqCode([&] { e->DecodePoint(unreduced, 0, 65); }), seWrongECPointFormat);
    break;
  }
  // On a binary field a coordinate of degree m or more is refused the same way.
  const auto b = Engine(sect163k1);
  TBytes g;
  b->EncodePoint(g, b->G.get());
  g[1] |= 0x08;  // x^163
  EXPECT_EQ(KqCode([&] { b->DecodePoint(g, 0, static_cast<int>(g.size())); }), seWrongECPointFormat);
}

TEST(EcEngine, BitCountAndFixedBytes) {
  EXPECT_EQ(Engine(sect163k1)->GetBitCount(), 164);
  EXPECT_EQ(Engine(secp521r1)->GetBitCount(), 521);
  EXPECT_EQ(TKqECCryptographyFp::Class().Create()->GetBitCount(), 0);
  const auto e = Engine(secp160r1);
  TBytes out;
  e->IntToFixedBytes(*FromHex("ABC"), out);
  EXPECT_EQ(ToHex(out), std::string(36, '0') + "0abc");
  e->IntToFixedBytes(*e->N, out);  // 21 bytes: longer than Size, returned whole
  EXPECT_EQ(ToHex(out), "0100000000000000000001f4c8f927aed3ca752257");
  EXPECT_EQ(KqCode([&] { e->IntToFixedBytes(*TBigInteger::CreateFromInt(-1), out); }), seNegativeUnderflow);
}

// A point class of another engine family, for the assignment errors.
class TForeignPoint : public TKqCustomECPoint {
 public:
  TAVRIN_CLASS(TForeignPoint, TKqCustomECPoint)
  void Assign(const TKqCustomECPoint*) override {}
  bool IsEqual(const TKqCustomECPoint*) const override { return false; }
};

TEST(EcEngine, IsEqualAndAssign) {
  const auto a = Engine(secp256r1), b = Engine(secp256r1);
  EXPECT_TRUE(a->IsEqual(b.get()));
  EXPECT_FALSE(a->IsEqual(Engine(secp256k1).get()));
  EXPECT_FALSE(Engine(sect163k1)->IsEqual(Engine(sect163r2).get()));
  EXPECT_FALSE(a->IsEqual(nullptr));

  // An engine made with Create and never filled equals nothing, itself included.
  const auto empty = TKqECCryptographyFp::Class().Create();
  EXPECT_FALSE(empty->IsNamedCurve);
  EXPECT_EQ(empty->Size, 0);
  EXPECT_FALSE(empty->IsEqual(a.get()));
  EXPECT_FALSE(a->IsEqual(empty.get()));
  EXPECT_FALSE(empty->IsEqual(empty.get()));
  EXPECT_FALSE(empty->IsEqual(TKqECCryptographyFp::Class().Create().get()));

  // Assign copies the curve values (not the signature format) into objects of
  // the copy's own, keeps Seed and Cofactor, and leaves a working engine.
  a->Seed = {1, 2, 3};
  a->Cofactor = 1;
  a->SSHSignatureFormat = true;
  auto copy = TKqECCryptographyFp::Class().Create();
  copy->Assign(a.get());
  auto& c = static_cast<TKqECCryptographyBI&>(*copy);
  EXPECT_TRUE(c.IsEqual(a.get()));
  EXPECT_TRUE(c.IsNamedCurve);
  EXPECT_EQ(c.Seed, a->Seed);
  EXPECT_EQ(c.Cofactor, 1);
  EXPECT_FALSE(c.SSHSignatureFormat);
  EXPECT_NE(c.P.get(), a->P.get());
  EXPECT_NE(c.G.get(), a->G.get());
  const Int k = FromHex("DEADBEEF");
  EXPECT_TRUE(Mul(c, *c.G, *k)->IsEqual(Mul(*a, *a->G, *k).get()));
  copy->Assign(nullptr);
  EXPECT_TRUE(c.IsEqual(a.get()));
  copy->Assign(copy.get());
  EXPECT_TRUE(c.IsEqual(a.get()));

  // Another engine class is refused; an unfilled source lacks the field.
  try {
    copy->Assign(Engine(sect163k1).get());
    ADD_FAILURE() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TKqECCryptographyF2m to a TKqECCryptographyFp");
  }
  EXPECT_EQ(KqCode([&] { copy->Assign(empty.get()); }), seECCryptographyNotInitialized);
  EXPECT_EQ(KqCode([] { TKqECCryptographyF2m::Class().Create()->Assign(
                            TKqECCryptographyF2m::Class().Create().get()); }),
            seECCryptographyNotInitialized);

  EXPECT_EQ(&a->GetPointClass(), &TKqECPointClass::Of<TKqECPointBI>());
  EXPECT_TRUE(a->GetPrivateKeyClass().Create()->InheritsFrom(TBigInteger::StaticClassInfo()));
}

TEST(EcPoint, AssignAndIsEqual) {
  TKqECPointBI p;
  p.X = TBigInteger::CreateFromInt(5);
  p.Z = TBigInteger::CreateFromInt(1);
  TKqECPointBI q;
  q.Assign(&p);
  EXPECT_TRUE(q.X && q.X->IsEqual(*p.X));
  EXPECT_EQ(q.Y, nullptr);  // a missing coordinate stays missing
  EXPECT_NE(q.X.get(), p.X.get());
  EXPECT_TRUE(q.IsEqual(&p));
  q.Assign(nullptr);
  EXPECT_TRUE(q.IsEqual(&p));

  // Only the coordinates present in the receiver are compared.
  q.Y = TBigInteger::CreateFromInt(7);
  EXPECT_TRUE(p.IsEqual(&q));
  EXPECT_FALSE(q.IsEqual(&p));
  q.Y.reset();
  q.X = TBigInteger::CreateFromInt(6);
  EXPECT_FALSE(q.IsEqual(&p));

  TForeignPoint foreign;
  EXPECT_FALSE(p.IsEqual(&foreign));
  EXPECT_FALSE(p.IsEqual(nullptr));
  try {
    p.Assign(&foreign);
    ADD_FAILURE() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TForeignPoint to a TKqECPointBI");
  }
  EXPECT_TRUE(p.X->IsEqual(*TBigInteger::CreateFromInt(5)));
}

}  // namespace
}  // namespace tavrin
