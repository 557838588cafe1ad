// ChaCha20-Poly1305: RFC 8439 known answers, the AEAD against python3
// cryptography on the vector and the portable paths, Wycheproof, the SSH
// construction (ComputeAuthTag with raw Poly1305 padding, then the payload
// pass in CTR mode) and the nonce, counter and key-size rules.
#include "crypto/cipher/chacha20_poly1305.h"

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
#include "crypto/kq_utils.h"

namespace tavrin {
namespace {

using testing::ErrorOf;
using testing::PseudoRandomBytes;
using testing::ToHex;

class TChachaX : public testing::TExposed<TCipher_Chacha20Poly1305> {
 public:
  // Poly1305 of Data under a given one-time key, through the cipher's own
  // authenticator (raw padding, no length block).
  TBytes Poly1305(const TBytes& Key, const TBytes& Data) {
    RawPoly1305Padding = true;
    PolyInit(Key.data());
    for (size_t pos = 0; pos < Data.size(); pos += 64)
      UpdateAuth(Data.data() + pos, static_cast<int32_t>(std::min<size_t>(64, Data.size() - pos)));
    FinishAuth(static_cast<int32_t>(Data.size()));
    return Tag;
  }
  void SetCounter(uint32_t c) { PutUInt32LE(c, IV.data(), 48); }
  uint32_t Counter() const { return GetUInt32LE(IV.data(), 48); }
};

TBytes Hex(const std::string& s) {
  TBytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

TBytes Seq(uint8_t from, size_t n) {
  TBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

const char* kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

TIntfPtr<TChachaX> Cipher(const TBytes& key, TCipherMode mode) {
  auto c = MakeIntf<TChachaX>();
  c->SetMode(mode);
  c->SetKey(key);
  return c;
}

// Restores the vector path after a test that forces the portable one.
class VectorPath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !TCipher_Chacha20Poly1305::VectorCodeAvailable()) GTEST_SKIP() << "no AVX2";
    TCipher_Chacha20Poly1305::SetVectorCodeAllowed(GetParam());
  }
  void TearDown() override { TCipher_Chacha20Poly1305::SetVectorCodeAllowed(true); }
};

std::string Field(const TBytes& b) { return b.empty() ? "-" : ToHex(b); }

// --- Known answers ---------------------------------------------------------------

TEST(Chacha20Poly1305, Rfc8439KnownAnswers) {
  // 2.3.2: the block function at counter 1.
  {
    auto c = Cipher(Seq(0, 32), cmCTR);
    c->SetIV(Hex("000000090000004a00000000"));
    c->IncrementCounter();
    TBytes ks(64, 0);
    c->Encrypt(ks.data(), 64);
    EXPECT_EQ(ToHex(ks),
              "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
              "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
    EXPECT_EQ(c->Counter(), 2u);
  }
  // 2.4.2: encryption from counter 1.
  {
    auto c = Cipher(Seq(0, 32), cmCTR);
    c->SetIV(Hex("000000000000004a00000000"));
    c->IncrementCounter();
    TBytes data = testing::FromString(kSunscreen);
    c->Encrypt(data.data(), static_cast<int32_t>(data.size()));
    EXPECT_EQ(ToHex(data),
              "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
              "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
              "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
              "5af90bbf74a35be6b40b8eedf2785e42874d");
  }
  // 2.5.2 and A.3 #1: Poly1305 on its own.
  {
    auto c = Cipher(Seq(0, 32), cmCTR);
    EXPECT_EQ(ToHex(c->Poly1305(Hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b"),
                                testing::FromString("Cryptographic Forum Research Group"))),
              "a8061dc1305136c6c22b8baf0c0127a9");
    EXPECT_EQ(ToHex(c->Poly1305(TBytes(32, 0), TBytes(64, 0))), std::string(32, '0'));
  }
  // 2.8.2: the AEAD.
  {
    auto c = Cipher(Seq(0x80, 32), cmGCM);
    c->SetIV(Hex("070000004041424344454647"));
    c->SetAuthData(Hex("50515253c0c1c2c3c4c5c6c7"));
    TBytes data = testing::FromString(kSunscreen);
    c->Encrypt(data.data(), static_cast<int32_t>(data.size()));
    EXPECT_EQ(ToHex(data),
              "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
              "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
              "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
              "3ff4def08e4b7a9de576d26586cec64b6116");
    TBytes tag;
    c->GetTag(tag);
    EXPECT_EQ(ToHex(tag), "1ae10b594f09e26a7e902ecbd0600691");
  }
  // A.1 #1 and #2: zero key and nonce, counters 0 and 1.
  {
    auto c = Cipher(TBytes(32, 0), cmCTR);
    c->SetIV(TBytes(12, 0));
    TBytes ks(128, 0);
    c->Encrypt(ks.data(), 128);
    EXPECT_EQ(ToHex(ks),
              "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
              "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"
              "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
              "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f");
  }
  // A.4 #2: the one-time Poly1305 key is block 0 (ComputeAuthTag over
  // nothing with raw padding is h = 0, so the tag is s).
  {
    TBytes key(32, 0);
    key[31] = 1;
    auto c = Cipher(key, cmCTR);
    c->SetIV(Hex("000000000000000000000002"));
    c->RawPoly1305Padding = true;
    TBytes tag;
    c->ComputeAuthTag(tag, TBytes{}, 0, 0);
    EXPECT_EQ(ToHex(tag), "06cb33066c447b87bc2666dde3fbb739");
  }
}

// --- The AEAD against the oracle --------------------------------------------------

struct Case {
  TBytes key, nonce, aad, plain;
};

// ChaCha20Poly1305(key).encrypt(nonce, plain, aad) of each case, hex.
std::vector<std::string> OracleSeal(const std::vector<Case>& cases) {
  testing::ScratchDir dir;
  std::ostringstream in;
  for (const Case& k : cases)
    in << Field(k.key) << ' ' << Field(k.nonce) << ' ' << Field(k.aad) << ' ' << Field(k.plain) << '\n';
  std::string data = dir.Write("cases.txt", in.str());
  std::string script = dir.Write("seal.py",
      "import sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305\n"
      "h=lambda s: b'' if s=='-' else bytes.fromhex(s)\n"
      "for line in open(sys.argv[1]):\n"
      "  k,n,a,p=line.split()\n"
      "  print(ChaCha20Poly1305(h(k)).encrypt(h(n),h(p),h(a) or None).hex() or '-')\n");
  return testing::Lines(testing::RunCommand("/usr/bin/python3 " + script + " " + data));
}

TEST_P(VectorPath, AeadAgreesWithCryptography) {
  std::vector<Case> cases;
  uint64_t seed = 1;
  for (size_t aad : {0, 1, 12, 13, 15, 16, 17, 20, 64})
    for (size_t n : {0, 1, 63, 64, 65, 4096})
      cases.push_back({PseudoRandomBytes(32, seed++), PseudoRandomBytes(12, seed++),
                       PseudoRandomBytes(aad, seed++), PseudoRandomBytes(n, seed++)});
  for (size_t aad : {0, 13})
    cases.push_back({PseudoRandomBytes(32, seed++), PseudoRandomBytes(12, seed++),
                     PseudoRandomBytes(aad, seed++), PseudoRandomBytes(1 << 20, seed++)});
  std::vector<std::string> want = OracleSeal(cases);
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE("aad " + std::to_string(k.aad.size()) + " data " + std::to_string(k.plain.size()));
    auto c = Cipher(k.key, cmGCM);
    c->SetIV(k.nonce);
    c->SetAuthData(k.aad);
    TBytes data = k.plain;
    c->Encrypt(data.data(), static_cast<int32_t>(data.size()));
    TBytes tag;
    c->GetTag(tag);
    ASSERT_EQ(ToHex(data) + ToHex(tag), want[i]);

    // Open with the expected tag; a changed tag leaves zeros.
    auto d = Cipher(k.key, cmGCM);
    d->SetIV(k.nonce);
    d->SetAuthData(k.aad);
    TBytes open = data;
    d->SetExpectedTag(tag, 0, 16);
    d->Decrypt(open.data(), static_cast<int32_t>(open.size()));
    ASSERT_EQ(open, k.plain);
    TBytes bad = tag;
    bad[i % 16] ^= 0x20;
    d->SetIV(k.nonce);
    d->SetExpectedTag(bad, 0, 16);
    open = data;
    EXPECT_EQ(ErrorOf([&] { d->Decrypt(open.data(), static_cast<int32_t>(open.size())); }),
              std::string("Exception: ") + SInvalidEncData);
    EXPECT_EQ(open, TBytes(open.size(), 0));
  }
}

// Data split across calls of the counter mode gives the one-shot stream,
// also where a vector run meets the portable tail.
TEST_P(VectorPath, CtrSplitsMatchOneShot) {
  TBytes key = PseudoRandomBytes(32, 77), nonce = PseudoRandomBytes(12, 78);
  TBytes whole(64 * 37, 0);
  auto c = Cipher(key, cmCTR);
  c->SetIV(nonce);
  c->Encrypt(whole.data(), static_cast<int32_t>(whole.size()));
  for (int first : {64, 64 * 7, 64 * 9, 64 * 8}) {
    TBytes parts(whole.size(), 0);
    auto p = Cipher(key, cmCTR);
    p->SetIV(nonce);
    p->Encrypt(parts.data(), first);
    p->Encrypt(parts.data() + first, static_cast<int32_t>(parts.size()) - first);
    EXPECT_EQ(parts, whole) << first;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, VectorPath, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Avx2" : "Portable"; });

// --- Wycheproof ----------------------------------------------------------------

TEST(Chacha20Poly1305, Wycheproof) {
  const char* src = std::getenv("TAVRIN_SOURCE_DIR");
  std::string path = std::string(src ? src : ".") + "/../shared/vectors/wycheproof/chacha20_poly1305_test.json";
  if (!std::ifstream(path)) GTEST_SKIP() << "no " << path;
  testing::ScratchDir dir;
  std::string script = dir.Write("wp.py",
      "import json,sys\n"
      "d=json.load(open(sys.argv[1]))\n"
      "for g in d['testGroups']:\n"
      "  for t in g['tests']:\n"
      "    print(' '.join([str(t['tcId']),t['result']]+[t[k] or '-' for k in ('key','iv','aad','msg','ct','tag')]))\n");
  auto rows = testing::Lines(testing::RunCommand("/usr/bin/python3 " + script + " " + path));
  ASSERT_GT(rows.size(), 300u);
  int valid = 0, invalid = 0;
  for (const std::string& line : rows) {
    std::istringstream in(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    ASSERT_EQ(f.size(), 8u);
    for (auto& s : f)
      if (s == "-") s.clear();
    SCOPED_TRACE("tcId " + f[0]);
    TBytes key = Hex(f[2]), iv = Hex(f[3]), aad = Hex(f[4]), msg = Hex(f[5]), ct = Hex(f[6]), tag = Hex(f[7]);
    bool accepted = false;
    TBytes out = ct;
    try {
      auto c = Cipher(key, cmGCM);
      c->SetIV(iv);
      c->SetAuthData(aad);
      c->SetExpectedTag(tag, 0, static_cast<int32_t>(tag.size()));
      c->Decrypt(out.data(), static_cast<int32_t>(out.size()));
      accepted = true;
    } catch (const Exception&) {
    }
    if (f[1] == "valid") {
      ++valid;
      EXPECT_TRUE(accepted);
      EXPECT_EQ(out, msg);
      auto e = Cipher(key, cmGCM);
      e->SetIV(iv);
      e->SetAuthData(aad);
      TBytes sealed = msg, t;
      e->Encrypt(sealed.data(), static_cast<int32_t>(sealed.size()));
      e->GetTag(t);
      EXPECT_EQ(sealed, ct);
      EXPECT_EQ(t, tag);
    } else {
      ++invalid;
      EXPECT_FALSE(accepted);
    }
  }
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

// --- The SSH construction ----------------------------------------------------------

TEST(Chacha20Poly1305, SshConstruction) {
  TBytes key = PseudoRandomBytes(32, 5), nonce = PseudoRandomBytes(12, 6);
  testing::ScratchDir dir;
  std::string script = dir.Write("ssh.py",
      "import sys,warnings\n"
      "warnings.simplefilter('ignore')\n"
      "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms\n"
      "from cryptography.hazmat.primitives.poly1305 import Poly1305\n"
      "k,n=bytes.fromhex(sys.argv[1]),bytes.fromhex(sys.argv[2])\n"
      "def ks(ctr,m): return Cipher(algorithms.ChaCha20(k,ctr.to_bytes(4,'little')+n),None).encryptor().update(m)\n"
      "otk=ks(0,bytes(32))\n"
      "for a in sys.argv[3:]:\n"
      "  m=bytes.fromhex(a) if a!='-' else b''\n"
      "  print(Poly1305.generate_tag(otk,m).hex(), ks(1,m).hex() or '-')\n");
  std::vector<TBytes> messages;
  std::string args;
  for (size_t n : {0, 1, 15, 16, 17, 60, 64, 65, 200, 1000}) {
    messages.push_back(PseudoRandomBytes(4 + n, 100 + n));
    args += " " + ToHex(messages.back());
  }
  auto lines = testing::Lines(testing::RunCommand("/usr/bin/python3 " + script + " " + ToHex(key) + " " + ToHex(nonce) + args));
  ASSERT_EQ(lines.size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(messages[i].size());
    auto c = Cipher(key, cmCTR);
    c->RawPoly1305Padding = true;
    c->SetIV(nonce);
    TBytes tag;
    c->ComputeAuthTag(tag, messages[i], 0, static_cast<int32_t>(messages[i].size()));
    EXPECT_EQ(c->Counter(), 1u);
    TBytes payload = messages[i];
    c->Encrypt(payload.data(), static_cast<int32_t>(payload.size()));
    EXPECT_EQ(ToHex(tag) + " " + ToHex(payload), lines[i]);
  }
}

// Without AAD the AEAD padding still feeds the length block (the oracle and
// Wycheproof tests check its value); raw padding never does.
TEST(Chacha20Poly1305, LengthBlockOnlyInAead) {
  TBytes key = PseudoRandomBytes(32, 9), nonce = PseudoRandomBytes(12, 10), m = PseudoRandomBytes(32, 11);
  TBytes aead, raw;
  auto a = Cipher(key, cmCTR);
  a->SetIV(nonce);
  a->ComputeAuthTag(aead, m, 0, 32);
  auto r = Cipher(key, cmCTR);
  r->RawPoly1305Padding = true;
  r->SetIV(nonce);
  r->ComputeAuthTag(raw, m, 0, 32);
  EXPECT_NE(aead, raw);
}

// --- Errors and limits ---------------------------------------------------------------

TEST(Chacha20Poly1305, NonceCounterAndKeyRules) {
  TBytes key = PseudoRandomBytes(32, 1);
  auto c = Cipher(key, cmCTR);
  EXPECT_EQ(ErrorOf([&] { c->SetIV(TBytes(11, 1)); }), std::string("Exception: ") + SInvalidIV);

  TBytes nonce16 = PseudoRandomBytes(16, 2);
  TBytes a(100, 0), b(100, 0);
  c->SetIV(nonce16);
  c->Encrypt(a.data(), 100);
  c->SetIV(TBytes(nonce16.begin(), nonce16.begin() + 12));
  c->Encrypt(b.data(), 100);
  EXPECT_EQ(a, b);

  // Counter 0xffffffff, then 0: the nonce words do not change.
  c->SetIV(nonce16);
  TBytes zero(64, 0);
  c->Encrypt(zero.data(), 64);  // block at counter 0
  c->SetCounter(0xffffffffu);
  TBytes wrap(128, 0);
  c->Encrypt(wrap.data(), 128);
  EXPECT_EQ(c->Counter(), 1u);
  EXPECT_EQ(TBytes(wrap.begin() + 64, wrap.end()), zero);
  c->SetCounter(0xffffffffu);
  c->IncrementCounter();
  EXPECT_EQ(c->Counter(), 0u);

  auto k = MakeIntf<TChachaX>();
  EXPECT_EQ(ErrorOf([&] { k->SetKey(TBytes(31, 0)); }),
            "Exception: " + std::string(Format(SInvalidKeySize, "TCipher_Chacha20Poly1305", 32, 32)));
  EXPECT_FALSE(k->IsInitialized());
}

// The counter wraps the same way in a vector run that crosses 2^32.
TEST_P(VectorPath, CounterWrapInBulkRun) {
  TBytes key = PseudoRandomBytes(32, 3), nonce = PseudoRandomBytes(12, 4);
  auto c = Cipher(key, cmCTR);
  c->SetIV(nonce);
  c->SetCounter(0xfffffffdu);
  TBytes bulk(64 * 16, 0);
  c->Encrypt(bulk.data(), static_cast<int32_t>(bulk.size()));
  EXPECT_EQ(c->Counter(), 13u);
  auto s = Cipher(key, cmCTR);
  s->SetIV(nonce);
  s->SetCounter(0xfffffffdu);
  TBytes single(bulk.size(), 0);
  for (size_t i = 0; i < 16; ++i) s->Encrypt(single.data() + 64 * i, 64);
  EXPECT_EQ(single, bulk);
}

}  // namespace
}  // namespace tavrin
