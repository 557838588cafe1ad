// ECDSA, key pairs and the secret-scalar ladder of the Weierstrass engines:
// RFC 6979's nonces and signatures (vectors from pycryptodome), signatures
// exchanged both ways with python3-cryptography or `openssl pkeyutl`
// (make_ecdsa_vectors.py, and the oracle run again on our signatures), the
// Wycheproof ECDSA files, the strict signature encodings, and the ladder
// against the NAF with its operation sequence traced.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "base/rtl_classes.h"
#include "source_dir.h"
#include "vector_files.h"
#include "crypto/crypto_library.h"
#include "crypto/crypto_test_util.h"
#include "crypto/kq_error_code.h"
#include "crypto/ec/ec_cryptography.h"
#include "crypto/ec/ec_curve_table.h"
#include "crypto/hash/kq_hash.h"
#include "crypto/random/kq_random.h"
#include "crypto/ssh_data_stream.h"

namespace tavrin {
namespace {

using testing::ToHex;
using Int = std::unique_ptr<TBigInteger>;
using Point = std::unique_ptr<TKqECPointBI>;

using testing::SourceDir;

Int FromHex(const std::string& hex) { return TBigInteger::CreateFromString(hex, 16); }

const char* const kCurveNames[] = {
    "x25519",    "secp160r1", "secp160r2", "secp160k1", "secp192r1", "secp192k1", "secp224r1",
    "secp224k1", "secp256r1", "secp256k1", "secp384r1", "secp521r1", "sect163r1", "sect163r2",
    "sect163k1", "sect193r1", "sect193r2", "sect233r1", "sect233k1", "sect239k1", "sect283r1",
    "sect283k1", "sect409r1", "sect409k1", "sect571r1", "sect571k1"};
static_assert(sizeof(kCurveNames) / sizeof(kCurveNames[0]) == kKqECNameCount);

TKqECName CurveByName(const std::string& name) {
  for (size_t i = 0; i < kKqECNameCount; ++i)
    if (name == kCurveNames[i]) return static_cast<TKqECName>(i);
  ADD_FAILURE() << "unknown curve " << name;
  return secp256r1;
}

std::unique_ptr<TKqECCryptographyBI> Engine(TKqECName name) {
  const TKqECParameters& row = KqECParameters(name);
  std::unique_ptr<TKqCustomECCryptography> e = row.CryptographyClass->CreateWithParams(row);
  return std::unique_ptr<TKqECCryptographyBI>(static_cast<TKqECCryptographyBI*>(e.release()));
}

std::vector<TKqECName> WeierstrassNames() {
  std::vector<TKqECName> v;
  for (size_t i = 1; i < kKqECNameCount; ++i) v.push_back(static_cast<TKqECName>(i));
  return v;
}

using testing::KqCode;

Point AsBI(std::unique_ptr<TKqCustomECPoint> p) {
  return Point(static_cast<TKqECPointBI*>(p.release()));
}

Point Decode(const TKqECCryptographyBI& e, const TBytes& bytes) {
  return AsBI(e.DecodePoint(bytes, 0, static_cast<int>(bytes.size())));
}

// The DER and SSH forms of r and s, written here independently of the
// engine's encoders (short and 0x81 lengths cover every curve of the table).
TBytes DerOf(const TBigInteger& r, const TBigInteger& s) {
  auto integer = [](const TBigInteger& v) {
    TBytes c = v.GetBytes();
    if (c[0] & 0x80) c.insert(c.begin(), 0);
    TBytes out{0x02};
    if (c.size() >= 0x80) out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(c.size()));
    out.insert(out.end(), c.begin(), c.end());
    return out;
  };
  const TBytes a = integer(r), b = integer(s);
  TBytes out{0x30};
  if (a.size() + b.size() >= 0x80) out.push_back(0x81);
  out.push_back(static_cast<uint8_t>(a.size() + b.size()));
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TBytes SshOf(const TBigInteger& r, const TBigInteger& s) {
  TSSH2DataStream out;
  out.WriteBigInteger(r);
  out.WriteBigInteger(s);
  return out.ToBytes();
}

// ---------------------------------------------------------------------------
// Vectors

struct VectorLine {
  std::vector<std::string> f;
};

const std::vector<VectorLine>& Vectors(const std::string& kind) {
  static const std::vector<VectorLine> all = [] {
    std::vector<VectorLine> out;
    const std::string path = SourceDir() + "/tests/crypto/ec/ecdsa_vectors.txt";
    std::ifstream in(path);
    EXPECT_TRUE(in) << "missing " << path;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      VectorLine v;
      for (std::string w; words >> w;) v.f.push_back(w);
      if (!v.f.empty()) out.push_back(v);
    }
    return out;
  }();
  static std::map<std::string, std::vector<VectorLine>> byKind;
  auto& list = byKind[kind];
  if (list.empty())
    for (const VectorLine& v : all)
      if (v.f[0] == kind) list.push_back(v);
  return list;
}

// RFC 6979 A.2.5-A.2.7: the nonce and the signature are reproduced exactly.
TEST(EcdsaRfc6979, NoncesAndSignatures) {
  const auto& rows = Vectors("rfc6979");
  ASSERT_EQ(rows.size(), 30u);
  for (const VectorLine& v : rows) {
    // rfc6979 curve hash message d digest k r s
    SCOPED_TRACE(v.f[1] + " " + v.f[2] + " " + v.f[3]);
    const auto e = Engine(CurveByName(v.f[1]));
    const Int d = FromHex(v.f[4]);
    const TBytes digest = HexToBytes(v.f[5]);
    EXPECT_EQ(ToHex(e->DeterministicNonce(*d, digest, 0)->GetBytes()), ToHex(FromHex(v.f[6])->GetBytes()));
    const Int r = FromHex(v.f[7]), s = FromHex(v.f[8]);
    TBytes sig;
    e->Sign(sig, digest, d.get(), nullptr);
    EXPECT_EQ(ToHex(sig), ToHex(DerOf(*r, *s)));
    e->Sign(sig, digest, d.get(), nullptr, esfSSH);
    EXPECT_EQ(ToHex(sig), ToHex(SshOf(*r, *s)));
  }
}

// Their signatures verify here; ours, for the same key and digest, verify
// there (one oracle run for all curves at the end).
TEST(EcdsaOracle, SignaturesCrossBothWays) {
  const auto& rows = Vectors("oracle");
  ASSERT_EQ(rows.size(), 2 * (kKqECNameCount - 1));
  testing::ScratchDir dir;
  std::string ours;
  std::set<size_t> sizes;
  for (const VectorLine& v : rows) {
    // oracle curve tool d spki digest signature
    SCOPED_TRACE(v.f[1] + " " + v.f[2]);
    const auto e = Engine(CurveByName(v.f[1]));
    const TBytes spki = HexToBytes(v.f[4]), digest = HexToBytes(v.f[5]), theirs = HexToBytes(v.f[6]);
    sizes.insert(digest.size());
    const TBytes pointBytes(spki.end() - (2 * e->Size + 1), spki.end());
    const Point q = Decode(*e, pointBytes);
    EXPECT_TRUE(e->Verify(digest, theirs, q.get()));
    TBytes other = digest;
    other.front() ^= 1;  // the leading bits count, the tail may be cut off
    EXPECT_FALSE(e->Verify(other, theirs, q.get()));

    const Int d = FromHex(v.f[3]);
    TBytes sig;
    e->Sign(sig, digest, d.get(), nullptr);
    EXPECT_TRUE(e->Verify(digest, sig, q.get()));
    ours += v.f[2] + " " + v.f[4] + " " + v.f[5] + " " + ToHex(sig) + "\n";
  }
  EXPECT_EQ(sizes, (std::set<size_t>{20, 28, 32, 48, 64}));
  const std::string input = dir.Write("ours.txt", ours);
  const std::string script = dir.Write("verify.py",
      "import subprocess,sys,tempfile,os\n"
      "from cryptography.hazmat.primitives import hashes, serialization\n"
      "from cryptography.hazmat.primitives.asymmetric import ec, utils\n"
      "H={20:hashes.SHA1(),28:hashes.SHA224(),32:hashes.SHA256(),48:hashes.SHA384(),64:hashes.SHA512()}\n"
      "tmp=tempfile.mkdtemp()\n"
      "for line in open(sys.argv[1]):\n"
      "  tool,spki,dg,sig=line.split(); spki,dg,sig=(bytes.fromhex(x) for x in (spki,dg,sig))\n"
      "  if tool=='cryptography':\n"
      "    try:\n"
      "      serialization.load_der_public_key(spki).verify(sig,dg,ec.ECDSA(utils.Prehashed(H[len(dg)])));print('ok')\n"
      "    except Exception as e: print('bad',e)\n"
      "  else:\n"
      "    for n,b in (('k',spki),('d',dg),('s',sig)): open(os.path.join(tmp,n),'wb').write(b)\n"
      "    r=subprocess.run(['openssl','pkeyutl','-verify','-pubin','-keyform','DER','-inkey',os.path.join(tmp,'k'),\n"
      "      '-in',os.path.join(tmp,'d'),'-sigfile',os.path.join(tmp,'s')],capture_output=True)\n"
      "    print('ok' if r.returncode==0 else 'bad')\n");
  const auto answers = testing::Lines(testing::RunCommand("/usr/bin/python3 " + script + " " + input));
  ASSERT_EQ(answers.size(), rows.size());
  for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], "ok") << rows[i].f[1];
}

// ---------------------------------------------------------------------------
// Wycheproof: every valid signature verifies, every invalid one is refused
// (false, or 167 for a DER that is not minimal); "acceptable" may go either
// way.

class EcdsaWycheproof : public ::testing::TestWithParam<std::string> {};

// The digest of a Wycheproof group's "sha" over msg.
TBytes WycheproofDigest(const std::string& sha, const TBytes& msg) {
  std::unique_ptr<THashAlgorithm> h;
  if (sha == "SHA-224") h = std::make_unique<THash_SHA2_224>();
  else if (sha == "SHA-256") h = std::make_unique<THash_SHA2_256>();
  else if (sha == "SHA-384") h = std::make_unique<THash_SHA2_384>();
  else if (sha == "SHA-512") h = std::make_unique<THash_SHA2_512>();
  if (!h) {
    ADD_FAILURE() << "unexpected hash " << sha;
    return {};
  }
  return h->ComputeHash(msg);
}

TEST_P(EcdsaWycheproof, File) {
  const std::string param = GetParam();
  const auto rows =
      testing::WycheproofTests("ecdsa_" + param + "_test.json", {"group.publicKeyDer", "group.sha", "msg", "sig"});
  ASSERT_GT(rows.size(), 100u) << param;
  const TKqECName curve = CurveByName(param.substr(0, param.find('_')));
  const auto e = Engine(curve);
  // The public key is the uncompressed point that ends the DER key.
  const size_t pointSize = 1 + 2 * static_cast<size_t>(KqECParameters(curve).Size);
  std::string keyDer;
  Point q;
  int valid = 0, invalid = 0;
  for (const auto& row : rows) {
    const std::string &id = row[0], &result = row[1], &der = row[2], &sha = row[3];
    SCOPED_TRACE("tcId " + id);
    if (der != keyDer) {
      const TBytes key = HexToBytes(der);
      ASSERT_GE(key.size(), pointSize);
      q = Decode(*e, TBytes(key.end() - static_cast<ptrdiff_t>(pointSize), key.end()));
      keyDer = der;
    }
    const TBytes digest = WycheproofDigest(sha, HexToBytes(row[4])), sig = HexToBytes(row[5]);
    bool verified = false;
    const TKqErrorCode code = KqCode([&] { verified = e->Verify(digest, sig, q.get()); });
    EXPECT_TRUE(code == seSuccess || code == seWrongDataFormat) << code;
    if (result == "valid") {
      EXPECT_TRUE(verified);
      ++valid;
    } else if (result == "invalid") {
      EXPECT_FALSE(verified);
      ++invalid;
    }
  }
  EXPECT_GT(valid, 5);
  EXPECT_GT(invalid, 100);
}

INSTANTIATE_TEST_SUITE_P(Files, EcdsaWycheproof,
                         ::testing::Values("secp192r1_sha256", "secp192k1_sha256", "secp224r1_sha224",
                                           "secp224r1_sha256", "secp224r1_sha512", "secp224k1_sha224",
                                           "secp224k1_sha256", "secp256r1_sha256", "secp256r1_sha512",
                                           "secp256k1_sha256", "secp256k1_sha512", "secp384r1_sha256",
                                           "secp384r1_sha384", "secp384r1_sha512", "secp521r1_sha512"),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------
// Verify's edges and the encodings.

struct KeyFixture {
  std::unique_ptr<TKqECCryptographyBI> e = Engine(secp256r1);
  Int d = FromHex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
  Point q = AsBI(e->MulPoint(e->G.get(), d.get()));
  TBytes digest = testing::PseudoRandomBytes(32, 7);
};

TEST(EcdsaVerify, OutOfRangeValuesAnswerFalse) {
  KeyFixture k;
  TBytes sig;
  k.e->Sign(sig, k.digest, k.d.get(), nullptr, esfSSH);
  TSSH2DataReader reader(sig);
  const Int r = reader.ReadBigInteger(), s = reader.ReadBigInteger();
  const Int zero = TBigInteger::CreateFromInt(0);
  const Int& n = k.e->N;
  const std::pair<const char*, std::pair<const TBigInteger*, const TBigInteger*>> kCases[] = {
      {"r = 0", {zero.get(), s.get()}}, {"s = 0", {r.get(), zero.get()}},
      {"r = N", {n.get(), s.get()}},    {"s = N", {r.get(), n.get()}},
  };
  for (const auto& [what, rs] : kCases) {
    EXPECT_FALSE(k.e->Verify(k.digest, DerOf(*rs.first, *rs.second), k.q.get(), esfDER)) << what;
    EXPECT_FALSE(k.e->Verify(k.digest, SshOf(*rs.first, *rs.second), k.q.get(), esfSSH)) << what;
  }
  EXPECT_TRUE(k.e->Verify(k.digest, DerOf(*r, *s), k.q.get(), esfDER));
  // r + N and s + N are the same residues, but out of range.
  EXPECT_FALSE(k.e->Verify(k.digest, DerOf(*r->Add(*n), *s), k.q.get(), esfDER));
  // A public point at infinity verifies nothing.
  TKqECPointBI infinity;
  TKqECCryptographyBI::SetInfinity(infinity);
  EXPECT_FALSE(k.e->Verify(k.digest, DerOf(*r, *s), &infinity, esfDER));
}

// A digest that is 0 modulo N (all zeros, or N itself) makes u1 zero: the
// check runs on u2·Q alone and gives the right answer both ways.
TEST(EcdsaVerify, DigestZeroModuloN) {
  KeyFixture k;
  const TBytes digests[] = {TBytes(32, 0), k.e->N->GetBytesFixed(32), TBytes(20, 0)};
  const Point other = AsBI(k.e->MulPoint(k.e->G.get(), TBigInteger::CreateFromInt(12345).get()));
  for (const TBytes& digest : digests) {
    SCOPED_TRACE(ToHex(digest));
    TBytes sig;
    k.e->Sign(sig, digest, k.d.get(), nullptr);
    EXPECT_TRUE(k.e->Verify(digest, sig, k.q.get()));
    EXPECT_FALSE(k.e->Verify(digest, sig, other.get()));
    TBytes notZero = digest;
    notZero.back() ^= 1;
    EXPECT_FALSE(k.e->Verify(notZero, sig, k.q.get()));
  }
}

TEST(EcdsaVerify, EncodingsAreStrictAndExclusive) {
  KeyFixture k;
  TBytes der, ssh;
  k.e->Sign(der, k.digest, k.d.get(), nullptr, esfDER);
  k.e->Sign(ssh, k.digest, k.d.get(), nullptr, esfSSH);
  // Each reader refuses the other's bytes.
  EXPECT_EQ(KqCode([&] { k.e->Verify(k.digest, der, k.q.get(), esfSSH); }), seUnexpectedEOP);
  EXPECT_EQ(KqCode([&] { k.e->Verify(k.digest, ssh, k.q.get(), esfDER); }), seWrongDataFormat);

  TSSH2DataReader reader(ssh);
  const Int r = reader.ReadBigInteger(), s = reader.ReadBigInteger();
  const TBytes rb = r->GetBytes(), sb = s->GetBytes();
  auto tlv = [](uint8_t tag, const TBytes& body, bool longForm = false) {
    TBytes out;
    out.reserve(3 + body.size());
    out.push_back(tag);
    if (longForm) out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  auto cat = [](TBytes a, const TBytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto body = [](TBytes c) {
    if (c[0] & 0x80) c.insert(c.begin(), 0);
    return c;
  };
  auto derInt = [&](const TBytes& c) { return tlv(0x02, body(c)); };
  TBytes padded = rb;
  padded.insert(padded.begin(), {0x00, 0x00});
  if (!(rb[0] & 0x80)) padded.erase(padded.begin());  // one zero too many either way
  TBytes trailing = der;
  trailing.push_back(0);
  const std::pair<const char*, TBytes> kMalformed[] = {
      {"INTEGER with a needless zero", tlv(0x30, cat(tlv(0x02, padded), derInt(sb)))},
      {"long-form short length", tlv(0x30, cat(derInt(rb), derInt(sb)), true)},
      {"long-form INTEGER length", tlv(0x30, cat(tlv(0x02, body(rb), true), derInt(sb)))},
      {"byte after the SEQUENCE", trailing},
      {"byte inside the SEQUENCE", tlv(0x30, cat(cat(derInt(rb), derInt(sb)), TBytes{0x05, 0x00}))},
      {"one INTEGER", tlv(0x30, derInt(rb))},
      {"empty INTEGER", tlv(0x30, cat(tlv(0x02, {}), derInt(sb)))},
      {"SET instead of SEQUENCE", tlv(0x31, cat(derInt(rb), derInt(sb)))},
      {"indefinite length", cat(cat(TBytes{0x30, 0x80}, cat(derInt(rb), derInt(sb))), TBytes{0, 0})},
      {"empty", TBytes{}},
  };
  for (const auto& [what, bytes] : kMalformed)
    EXPECT_EQ(KqCode([&, &bytes = bytes] { k.e->Verify(k.digest, bytes, k.q.get(), esfDER); }), seWrongDataFormat)
        << what;

  // Negative values: DER INTEGERs and mpints with the top bit set and no
  // zero in front read as negative, which verifies nothing.
  TBytes negR = rb, negS = sb;
  negR[0] |= 0x80;
  negS[0] |= 0x80;
  TSSH2DataStream negative;
  negative.WriteString(negR);
  negative.WriteString(sb);
  EXPECT_FALSE(k.e->Verify(k.digest, negative.ToBytes(), k.q.get(), esfSSH));
  EXPECT_FALSE(k.e->Verify(k.digest, tlv(0x30, cat(tlv(0x02, negR), derInt(sb))), k.q.get(), esfDER));
  // An r whose top bit is set, written without its zero byte, is the same
  // magnitude as a valid signature's r: still refused.
  if (rb[0] & 0x80) {
    TSSH2DataStream unsignedR;
    unsignedR.WriteString(rb);
    unsignedR.WriteBigInteger(*s);
    EXPECT_FALSE(k.e->Verify(k.digest, unsignedR.ToBytes(), k.q.get(), esfSSH));
  }
  TBytes sshTrailing = ssh;
  sshTrailing.push_back(0);
  EXPECT_FALSE(k.e->Verify(k.digest, sshTrailing, k.q.get(), esfSSH));
  EXPECT_EQ(KqCode([&] { k.e->Verify(k.digest, TBytes(ssh.begin(), ssh.end() - 1), k.q.get(), esfSSH); }),
            seUnexpectedEOP);
  EXPECT_TRUE(k.e->Verify(k.digest, ssh, k.q.get(), esfSSH));
}

// The flag is only the plain form's default; the per-call form ignores it.
TEST(EcdsaVerify, FormatPerCallAndDefault) {
  KeyFixture k;
  TBytes der, ssh, plain;
  k.e->SSHSignatureFormat = true;
  k.e->Sign(der, k.digest, k.d.get(), nullptr, esfDER);
  k.e->Sign(plain, k.digest, k.d.get(), nullptr);
  k.e->SSHSignatureFormat = false;
  k.e->Sign(ssh, k.digest, k.d.get(), nullptr, esfSSH);
  EXPECT_EQ(der[0], 0x30);
  EXPECT_EQ(plain, ssh);
  EXPECT_TRUE(k.e->Verify(k.digest, der, k.q.get()));
  EXPECT_TRUE(k.e->Verify(k.digest, ssh, k.q.get(), esfSSH));
  k.e->SSHSignatureFormat = true;
  EXPECT_TRUE(k.e->Verify(k.digest, plain, k.q.get()));
  EXPECT_TRUE(k.e->Verify(k.digest, der, k.q.get(), esfDER));
  // Through the abstract engine too.
  TKqCustomECCryptography& base = *k.e;
  EXPECT_TRUE(base.Verify(k.digest, der, k.q.get(), esfDER));

  TStringList notAKey;
  EXPECT_EQ(KqCode([&] { k.e->Sign(der, k.digest, &notAKey, nullptr); }), seInvalidInputArgs);
  EXPECT_EQ(KqCode([&] { k.e->Sign(der, k.digest, k.e->N.get(), nullptr); }), seInvalidInputArgs);
  EXPECT_EQ(KqCode([&] { k.e->Sign(der, k.digest, TBigInteger::CreateFromInt(0).get(), nullptr); }),
            seInvalidInputArgs);
  EXPECT_EQ(KqCode([&] { k.e->Verify(k.digest, der, nullptr); }), seInvalidInputArgs);
}

// The digest enters as its leftmost bitlen(N) bits: on secp224k1 (N of 225
// bits, 28-byte coordinates) and sect163k1 (N of 163 bits, 21 bytes) that is
// not a whole number of bytes.
TEST(EcdsaDigest, LeftmostBitsOfTheOrder) {
  const TBytes digest = testing::PseudoRandomBytes(64, 3);
  const Int whole = TBigInteger::CreateFromBytes(digest);
  const std::pair<TKqECName, int> kCases[] = {{secp224k1, 225}, {sect163k1, 163}, {secp521r1, 521}, {secp256r1, 256}};
  for (const auto& [name, bits] : kCases) {
    const auto e = Engine(name);
    EXPECT_EQ(e->N->BitCount(), bits);
    const Int expected = bits >= 512 ? TBigInteger::CreateCopy(*whole) : whole->ShiftRight(512 - bits);
    EXPECT_TRUE(e->HashToInteger(digest)->IsEqual(*expected)) << kCurveNames[name];
  }
  const TBytes shortDigest = testing::PseudoRandomBytes(20, 4);
  EXPECT_TRUE(Engine(secp224k1)->HashToInteger(shortDigest)->IsEqual(*TBigInteger::CreateFromBytes(shortDigest)));
}

// ---------------------------------------------------------------------------
// Scalars and key pairs.

// A generator that plays back fixed blocks, then repeats the last.
class TPlayback : public TInterfacedObject, public IKqRandom {
 public:
  explicit TPlayback(std::vector<TBytes> blocks) : blocks_(std::move(blocks)) {}
  void Seed(const TBytes&) override {}
  void RandomRange(TBytes& Buffer, int Offset, int Count) override {
    const TBytes& b = blocks_[std::min(next_++, blocks_.size() - 1)];
    for (int i = 0; i < Count; ++i) Buffer[Offset + i] = b[i % b.size()];
  }
  void Random(void* Buffer, int Count) override {
    TBytes t(Count);
    RandomRange(t, 0, Count);
    std::copy(t.begin(), t.end(), static_cast<uint8_t*>(Buffer));
  }
  size_t Draws() const { return next_; }

 private:
  std::vector<TBytes> blocks_;
  size_t next_ = 0;
};

TEST(EcScalar, GenerateScalarRedrawsOutsideTheRange) {
  // secp160r1: N has 161 bits, so 21 bytes with the top seven bits cleared.
  const auto e = Engine(secp160r1);
  const TBytes nBytes = e->N->GetBytes();
  TBytes nMinusOne = e->N->SubtractInt(1)->GetBytes();
  TPlayback source({TBytes(21, 0x00), TBytes(21, 0xFF), nBytes, nMinusOne});
  Int v = e->GenerateScalar(&source);
  EXPECT_EQ(source.Draws(), 4u);  // zero, 2^161 - 1 and N are drawn again
  EXPECT_TRUE(v->IsEqual(*e->N->SubtractInt(1)));
  TPlayback one({TBytes{0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}});
  EXPECT_TRUE(e->GenerateScalar(&one)->IsEqual(*TBigInteger::CreateFromInt(1)));  // high bits cleared

  // From the library's generator: always in 1 .. N-1, and values of 160
  // bits (half of them) come up.
  CryptoLibraryStart();
  bool topBit = false;
  for (int i = 0; i < 64; ++i) {
    Int s = e->GenerateScalar(nullptr);
    ASSERT_TRUE(s->GreaterThan(*TBigInteger::CreateFromInt(0)) && s->LessThan(*e->N));
    topBit |= s->BitCount() == 160;
  }
  EXPECT_TRUE(topBit);
}

TEST(EcScalar, GenerateKeyPairOnEachEngineKind) {
  CryptoLibraryStart();
  for (TKqECName name : {secp256r1, secp256k1, sect163k1, sect163r1}) {
    SCOPED_TRACE(kCurveNames[name]);
    const auto e = Engine(name);
    TKqECData data;
    e->GenerateKeyPair(data, nullptr);
    const auto* d = dynamic_cast<const TBigInteger*>(data.PrivateKey.get());
    const auto* q = dynamic_cast<const TKqECPointBI*>(data.PublicPoint.get());
    ASSERT_TRUE(d && q);
    EXPECT_TRUE(e->MulPointPublic(*e->G, *d)->IsEqual(q));
    const TBytes digest = testing::PseudoRandomBytes(48, name);
    TBytes sig;
    e->Sign(sig, digest, d, q);
    EXPECT_TRUE(e->Verify(digest, sig, q));
  }
}

// ---------------------------------------------------------------------------
// The ladder.

class LadderRow : public ::testing::TestWithParam<TKqECName> {};

// Random full-length scalars, small ones and ones beyond N give the NAF's
// result, on the base point and on another point of the group.
TEST_P(LadderRow, EqualsTheNAF) {
  const auto e = Engine(GetParam());
  const Point other = e->MulPointPublic(*e->G, *TBigInteger::CreateFromInt(0x1234567));
  const size_t bytes = e->N->GetBytes().size();
  std::vector<Int> scalars;
  scalars.push_back(TBigInteger::CreateFromBytes(testing::PseudoRandomBytes(bytes, GetParam()))->Modulo(*e->N));
  scalars.push_back(TBigInteger::CreateFromInt(3));
  scalars.push_back(e->N->ShiftLeft(3)->AddInt(5));  // beyond the group's order
  for (const Int& k : scalars) {
    for (const TKqECPointBI* base : {e->G.get(), other.get()}) {
      SCOPED_TRACE(k->ToStringRadix(16));
      const Point ladder = AsBI(e->MulPoint(base, k.get()));
      EXPECT_TRUE(ladder->IsEqual(e->MulPointPublic(*base, *k).get()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Weierstrass, LadderRow, ::testing::ValuesIn(WeierstrassNames()),
                         [](const auto& info) { return std::string(kCurveNames[info.param]); });

std::string Trace(const std::function<void()>& f) {
  ec_testing::TECOpTrace trace;
  ec_testing::TScopedOpTrace scope(trace);
  f();
  return trace.Ops;
}

// The ladder's field operations and swaps form one sequence for scalars of
// every Hamming weight; the NAF's sequence, traced the same way, differs.
// Scalars within a short distance of 0 or N are left out: for k = ±m with a
// small m, a prefix of the blinded scalar in the last steps can be 0 or -1
// modulo N, so that a ladder point is at infinity and the Jacobian formulas
// take their special cases (with a chance of about 1/m).
// secp256r1, secp384r1 and secp521r1 take the fixed-window path instead
// (ec_fixed_curve_test.cpp), so a prime row outside them stands for the
// prime-field ladder here.
TEST(EcLadder, OneOperationSequenceForAnyScalar) {
  for (TKqECName name : {secp256k1, sect163k1, sect163r1}) {
    SCOPED_TRACE(kCurveNames[name]);
    const auto e = Engine(name);
    const int bits = e->N->BitCount();
    // One untraced product first: what a process builds once on its first
    // multiplication is not part of any scalar's sequence.
    e->MulPoint(e->G.get(), TBigInteger::CreateFromInt(3).get());
    std::vector<Int> scalars;
    scalars.push_back(TBigInteger::CreateFromInt(1)->ShiftLeft(100));
    scalars.push_back(TBigInteger::CreateFromInt(1)->ShiftLeft(bits - 2));
    scalars.push_back(TBigInteger::CreateFromInt(1)->ShiftLeft(bits - 2)->SubtractInt(1));
    scalars.push_back(e->N->Subtract(*TBigInteger::CreateFromInt(1)->ShiftLeft(100))->SubtractInt(1));
    scalars.push_back(TBigInteger::CreateFromBytes(testing::PseudoRandomBytes(8, name)));
    std::vector<std::string> ladder, naf;
    for (const Int& k : scalars) {
      ladder.push_back(Trace([&] { e->MulPoint(e->G.get(), k.get()); }));
      naf.push_back(Trace([&] { e->MulPointPublic(*e->G, *k); }));
    }
    // One swap per ladder step: bitlen(N·h) + 64 of them.
    const size_t swaps = std::count(ladder[0].begin(), ladder[0].end(), 'X');
    EXPECT_GE(swaps, static_cast<size_t>(bits + 64));
    EXPECT_LE(swaps, static_cast<size_t>(bits + 66));
    for (size_t i = 1; i < ladder.size(); ++i) {
      const auto diff = std::mismatch(ladder[i].begin(), ladder[i].end(), ladder[0].begin(), ladder[0].end());
      EXPECT_TRUE(ladder[i] == ladder[0]) << "scalar " << i << " differs at " << (diff.first - ladder[i].begin())
                                          << " of " << ladder[0].size();
    }
    EXPECT_NE(naf[0], naf[2]);
  }
}

}  // namespace
}  // namespace tavrin
