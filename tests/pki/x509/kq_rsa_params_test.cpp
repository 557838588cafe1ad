// RSASSA-PSS and RSAES-OAEP parameters against python3-asn1crypto: every
// oracle encoding decodes to its fields (hash identifiers with and without
// NULL parameters), Encode gives the oracle's encoding of the non-default
// fields, and bad encodings are refused without changing the object.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/cr_functions.h"
#include "pki/asn1/asn1_test_util.h"
#include "pki/x509/kq_rsa_params.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using asn1test::HexBytes;

// One line per case: kind, hash, mask generation hash, salt, trailer, the
// encoding with every field and NULL hash parameters, the encoding of the
// non-default fields only with absent hash parameters. Then the lines
// "bad <what> <hex>" and "label <hash> <hex>".
constexpr const char* kOracle = R"PY(
import hashlib
from asn1crypto import algos, core
def alg(n, nul):
    return {'algorithm': n, 'parameters': core.Null() if nul else None}
def params(cls, h, m, s, t, canon):
    nul = not canon
    v = {}
    if not canon or h != 'sha1': v['hash_algorithm'] = alg(h, nul)
    if not canon or m != 'sha1': v['mask_gen_algorithm'] = {'algorithm': 'mgf1', 'parameters': alg(m, nul)}
    if s is not None and (not canon or s != 20): v['salt_length'] = s
    if t: v['trailer_field'] = t
    if cls is algos.RSAESOAEPParams and not canon:
        v['p_source_algorithm'] = {'algorithm': 'p_specified', 'parameters': b''}
    return cls(v).dump().hex()
pss = [('sha256', 'sha256', 32, 0), ('sha384', 'sha1', 20, 0), ('sha1', 'sha512', 0, 2),
       ('sha224', 'sha224', 64, 0), ('sha512', 'sha384', 20, 0), ('sha1', 'sha1', 1000000, 0)]
for h, m, s, t in pss:
    print('pss', h, m, s, t, params(algos.RSASSAPSSParams, h, m, s, t, False),
          params(algos.RSASSAPSSParams, h, m, s, t, True))
for h, m in [('sha256', 'sha256'), ('sha1', 'sha384'), ('sha512', 'sha1'), ('sha224', 'sha256')]:
    print('oaep', h, m, 20, 0, params(algos.RSAESOAEPParams, h, m, None, 0, False),
          params(algos.RSAESOAEPParams, h, m, None, 0, True))
print('bad-hash', params(algos.RSASSAPSSParams, 'sha3_256', 'sha256', 32, 0, True))
print('bad-mgfhash', params(algos.RSASSAPSSParams, 'sha256', 'sha3_256', 32, 0, True))
print('label', 'sha1', hashlib.sha1(b'').hexdigest())
print('label', 'sha256', hashlib.sha256(b'').hexdigest())
)PY";

// A name missing from the map records a test failure and yields haNone, so the end iterator is
// never dereferenced.
TKqHashAlgorithm HashByName(const std::string& name) {
  static const std::map<std::string, TKqHashAlgorithm> names = {
      {"sha1", haSHA1}, {"sha224", haSHA2_224}, {"sha256", haSHA2_256}, {"sha384", haSHA2_384}, {"sha512", haSHA2_512}};
  auto it = names.find(name);
  EXPECT_NE(it, names.end()) << name;
  return it == names.end() ? haNone : it->second;
}

// Full and Canonical encode the same parameters. Trailer 0 means that the field is absent from
// both. For "oaep" cases Salt and Trailer are fillers that keep the columns aligned, and no test
// compares them.
struct OracleCase {
  std::string Kind;
  TKqHashAlgorithm Hash, MaskGenHash;
  int32_t Salt, Trailer;
  TBytes Full, Canonical;
};

// The oracle runs once, on the first test that needs it, so that a missing
// oracle fails that test.
class RsaParamsTest : public asn1test::PkiTest {
 protected:
  void SetUp() override {
    asn1test::PkiTest::SetUp();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may rely on cases_
    // holding something.
    if (cases_.empty()) RunOracle();
    ASSERT_FALSE(cases_.empty()) << "no output from the asn1crypto oracle";
  }
  static void RunOracle() {
    asn1test::ScratchDir dir;
    const std::string script = dir.Write("oracle.py", kOracle);
    for (const std::string& line : asn1test::SplitLines(asn1test::RunCommand("/usr/bin/python3 " + script))) {
      std::istringstream in(line);
      std::string kind, a, b, c, d, e, f;
      in >> kind >> a >> b >> c >> d >> e >> f;
      if (kind == "pss" || kind == "oaep") {
        // The braces follow the member order of OracleCase, which is also the column order the
        // script prints.
        cases_.push_back({kind, HashByName(a), HashByName(b), std::stoi(c), std::stoi(d), HexBytes(e), HexBytes(f)});
      } else {
        // The line "label sha1 <hex>" is stored under "label sha1" with the hex from b, while
        // "bad-hash <hex>" is stored under "bad-hash" with the hex from a.
        extra_[kind + (kind == "label" ? " " + a : "")] = kind == "label" ? b : a;
      }
    }
  }
  // Gives the first case in the order the script prints, which is SHA-256 for both hashes with
  // either kind. Tests that name SHA-256 or a salt of 32 depend on that order.
  static const OracleCase& FirstOf(const std::string& Kind) {
    for (const OracleCase& k : cases_)
      if (k.Kind == Kind) return k;
    throw std::runtime_error("no oracle case of kind " + Kind);
  }
  // Static because gtest builds a new fixture object for each test, and the oracle's output has to
  // outlive them.
  static std::vector<OracleCase> cases_;
  static std::map<std::string, std::string> extra_;
};

std::vector<OracleCase> RsaParamsTest::cases_;
std::map<std::string, std::string> RsaParamsTest::extra_;

TEST_F(RsaParamsTest, PSSDecodesAndEncodesAsTheOracle) {
  int seen = 0;
  for (const OracleCase& k : cases_) {
    if (k.Kind != "pss") continue;
    ++seen;
    // Both forms must decode to the same fields and encode back to the short one. For SHA-384 with
    // a SHA-1 mask and salt 20, Full spells out the mask and the salt, but Canonical holds the
    // hash alone.
    for (const TBytes* der : {&k.Full, &k.Canonical}) {
      TKqPSSParams p;
      p.Decode(*der);
      EXPECT_EQ(p.HashAlgorithm, k.Hash) << BytesToHex(*der);
      EXPECT_EQ(p.MaskGenAlgorithm, KqMGF1OID);
      EXPECT_EQ(p.MaskGenHashAlgorithm, k.MaskGenHash) << BytesToHex(*der);
      EXPECT_EQ(p.SaltLength, k.Salt) << BytesToHex(*der);
      EXPECT_EQ(p.TrailerField, k.Trailer) << BytesToHex(*der);
      EXPECT_EQ(BytesToHex(p.Encode()), BytesToHex(k.Canonical));
    }
  }
  // The count keeps the loop from passing without a match. It equals the number of tuples in the
  // script's pss list and changes with it.
  EXPECT_EQ(seen, 6);
}

TEST_F(RsaParamsTest, OAEPDecodesAndEncodesAsTheOracle) {
  int seen = 0;
  for (const OracleCase& k : cases_) {
    if (k.Kind != "oaep") continue;
    ++seen;
    // Full also carries a label source with an empty label, which Encode has to leave out again.
    for (const TBytes* der : {&k.Full, &k.Canonical}) {
      TKqOAEPParams p;
      p.Decode(*der);
      EXPECT_EQ(p.GetHashAlgorithm(), k.Hash) << BytesToHex(*der);
      EXPECT_EQ(p.MaskGenHashAlgorithm, k.MaskGenHash) << BytesToHex(*der);
      EXPECT_EQ(BytesToHex(p.Encode()), BytesToHex(k.Canonical));
    }
  }
  EXPECT_EQ(seen, 4);
}

TEST_F(RsaParamsTest, DefaultsEncodeToNothingAndDecodeFromAnEmptySequence) {
  TKqPSSParams pss;
  // Defaults encode to no bytes at all, not to "30 00". Decode refuses empty input, so a caller
  // must treat an empty encoding as absent parameters and not pass it back.
  EXPECT_TRUE(pss.Encode().empty());
  // Sets the salt to 32 (0x20) first, so that the empty sequence on the next line has to bring it
  // back to 20.
  pss.Decode(HexBytes("30 05 A2 03 02 01 20"));
  pss.Decode(HexBytes("30 00"));
  EXPECT_EQ(pss.HashAlgorithm, haSHA1);
  EXPECT_EQ(pss.SaltLength, 20);
  EXPECT_TRUE(pss.Encode().empty());
  pss.HashAlgorithm = haSHA2_512;
  pss.TrailerField = 1;
  pss.SetDefaults();
  EXPECT_TRUE(pss.Encode().empty());
  // A negative salt can be assigned, as the range is checked when encoding.
  pss.SaltLength = -1;
  ExpectKqError(seInvalidInputArgs, [&] { pss.Encode(); }, "negative salt length");

  TKqOAEPParams oaep;
  EXPECT_TRUE(oaep.Encode().empty());
  oaep.SetHashAlgorithm(haSHA2_384);
  oaep.Decode(HexBytes("30 00"));
  EXPECT_EQ(oaep.GetHashAlgorithm(), haSHA1);
  EXPECT_TRUE(oaep.Encode().empty());
}

TEST_F(RsaParamsTest, BadEncodingsAreRefusedAndChangeNothing) {
  const std::string sha256Salt32 = BytesToHex(FirstOf("pss").Canonical);
  // The replacement identifier has the same length as that of MGF1, so the enclosing DER lengths
  // stay right and the mask function is the one thing wrong.
  std::string otherMgf = sha256Salt32;
  const std::string mgf1 = "2a864886f70d010108";
  otherMgf.replace(otherMgf.find(mgf1), mgf1.size(), "2a864886f70d010109");
  struct Case {
    const char* What;
    std::string Hex;
    TKqErrorCode Code;
  };
  // The salt cases step through the range: FF is -1, 01 00 00 00 00 is 4294967296, one more than
  // 32 bits can hold, and the nine-byte value is 2 to the 64th, too large even for a 64-bit
  // integer. A missing oracle line makes at() throw here.
  const Case cases[] = {
      {"empty", "", seInvalidInputArgs},
      {"mask function other than MGF1", otherMgf, seUnknownMGFId},
      {"unknown hash", extra_.at("bad-hash"), seUnknownHashAlgorithm},
      {"unknown mask generation hash", extra_.at("bad-mgfhash"), seUnknownHashAlgorithm},
      {"NULL", "05 00", seWrongDataFormat},
      {"an INTEGER", "02 01 05", seWrongDataFormat},
      {"cut short", "30 05 A2 03 02 01", seWrongDataFormat},
      {"salt as OCTET STRING", "30 05 A2 03 04 01 20", seWrongDataFormat},
      {"negative salt", "30 05 A2 03 02 01 FF", seWrongDataFormat},
      {"salt beyond 32 bits", "30 09 A2 07 02 05 01 00 00 00 00", seWrongDataFormat},
      {"salt of nine bytes", "30 0D A2 0B 02 09 01 00 00 00 00 00 00 00 00", seWrongDataFormat},
  };
  for (const Case& k : cases) {
    TKqPSSParams p;
    // Starts from salt 64 and trailer 1, where the defaults are 20 and 0, so a Decode that reset
    // the object before failing would show. SHA-1 catches the opposite slip: the bad mask hash
    // case names a valid SHA-256 first, which must not be stored.
    p.Decode(HexBytes("30 0A A2 03 02 01 40 A3 03 02 01 01"));
    ExpectKqError(k.Code, [&] { p.Decode(HexBytes(k.Hex)); }, k.What);
    EXPECT_EQ(p.SaltLength, 64) << k.What;
    EXPECT_EQ(p.TrailerField, 1) << k.What;
    EXPECT_EQ(p.HashAlgorithm, haSHA1) << k.What;
  }
  TKqOAEPParams oaep;
  oaep.SetHashAlgorithm(haSHA2_256);
  ExpectKqError(seInvalidInputArgs, [&] { oaep.Decode({}); }, "OAEP empty");
  // PSS bytes serve here because both structures begin with the hash and the mask generation
  // function, and the refusal comes from the second.
  ExpectKqError(seUnknownMGFId, [&] { oaep.Decode(HexBytes(otherMgf)); }, "OAEP mask function");
  EXPECT_EQ(oaep.GetHashAlgorithm(), haSHA2_256);
}

TEST_F(RsaParamsTest, AssignCopiesEveryField) {
  TKqPSSParams pss, pssCopy;
  // The index counts printed lines, and the pss list is printed first, so 2 is its third tuple.
  pss.Decode(cases_.at(2).Full);  // SHA-1, MGF1 with SHA-512, salt 0, trailer 2
  pssCopy.Assign(&pss);
  EXPECT_EQ(pssCopy.Encode(), pss.Encode());
  EXPECT_EQ(pssCopy.TrailerField, 2);
  ExpectKqError(seInvalidInputArgs, [&] { pssCopy.Assign(nullptr); }, "PSS nil");

  TKqOAEPParams oaep, oaepCopy;
  oaep.SetHashAlgorithm(haSHA2_512);
  oaep.MaskGenHashAlgorithm = haSHA2_224;
  oaepCopy.GetLabelHash();  // cached for SHA-1, must not survive the copy
  oaepCopy.Assign(&oaep);
  EXPECT_EQ(oaepCopy.Encode(), oaep.Encode());
  // A SHA-512 digest has 64 bytes, while a leftover SHA-1 digest would have 20.
  EXPECT_EQ(oaepCopy.GetLabelHash().size(), 64u);
  ExpectKqError(seInvalidInputArgs, [&] { oaepCopy.Assign(nullptr); }, "OAEP nil");
}

TEST_F(RsaParamsTest, LabelHashIsTheDigestOfTheEmptyLabel) {
  TKqOAEPParams p;
  EXPECT_EQ(BytesToHex(p.GetLabelHash()), extra_.at("label sha1"));
  // The call above has cached the SHA-1 digest, so the setter must drop it for the next check to
  // hold.
  p.SetHashAlgorithm(haSHA2_256);
  EXPECT_EQ(BytesToHex(p.GetLabelHash()), extra_.at("label sha256"));
  // Decoding another hash drops the cached digest too.
  p.SetHashAlgorithm(haSHA1);
  p.GetLabelHash();
  p.Decode(FirstOf("oaep").Canonical);  // SHA-256
  EXPECT_EQ(BytesToHex(p.GetLabelHash()), extra_.at("label sha256"));
  // An empty sequence means SHA-1 by default, so the hash changes although no field names one, and
  // the cached SHA-256 digest has to go.
  p.Decode(HexBytes("30 00"));
  EXPECT_EQ(BytesToHex(p.GetLabelHash()), extra_.at("label sha1"));
}

}  // namespace
}  // namespace tavrin
