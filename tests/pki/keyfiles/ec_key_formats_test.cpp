// Elliptic-curve and curve25519 key files against OpenSSL and
// python3-cryptography: keys made at test time on prime and binary curves
// import in SEC 1, PKCS#8 and SubjectPublicKeyInfo, named and explicit, with
// the oracle's numbers; our writes equal OpenSSL's bytes where the form is
// fixed and pass its checks where it is not. curve25519 keys read and write
// RFC 8410's identifiers. Explicit parameters are taken only when they are a
// row of the curve table. Wycheproof's ECDH and X25519 files run their
// public keys through the reader and their shared secrets through the key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

#include "base/kq_errors.h"
#include "crypto/base64.h"
#include "crypto/bigint/big_integer.h"
#include "crypto/ec/ec_x25519.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/asn1/asn1_test_util.h"
#include "pki/keys/kq_key.h"
#include "pki/keys/kq_key_support.h"
#include "source_dir.h"
#include "vector_files.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using asn1test::HexBytes;
using asn1test::ReadFileBytes;
using keytest::HexOf;
using testing::RunCommand;
using testing::ScratchDir;

using Numbers = std::map<std::string, std::string>;

// Args goes onto the command line unchanged, so the caller supplies the script's subcommand and
// its path separated by a space.
std::string Oracle(const std::string& Args) {
  return RunCommand("/usr/bin/python3 " + testing::SourceDir() + "/tests/pki/keyfiles/ec_key_oracle.py " + Args);
}

// Each output line is cut at its first '=', so a value may itself contain one, and a line without
// '=' is dropped. A script that prints no pairs gives an empty map, which is why callers assert on
// the map or use at() before they rely on it.
Numbers OracleNumbers(const std::string& Path) {
  Numbers numbers;
  for (const std::string& line : asn1test::SplitLines(Oracle("numbers " + Path)))
    if (const size_t eq = line.find('='); eq != std::string::npos) numbers[line.substr(0, eq)] = line.substr(eq + 1);
  return numbers;
}

// Two lowercase digits per byte, leading zeros kept: the byte 0x0A becomes "0a". The results are
// compared as text with the oracle's output, so both case and width matter.
std::string Hex(const TBytes& Bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : Bytes) s += {kDigits[b >> 4], kDigits[b & 15]};
  return s;
}

// The cast is to a reference, so a key with another kind of engine, such as a curve25519 key,
// throws std::bad_cast here. The result refers into Key and must not outlive it.
const TKqECCryptographyBI& Engine(const TKqKey& Key) {
  return dynamic_cast<const TKqECCryptographyBI&>(*Key.ECData().ECCryptography);
}

const TKqECPointBI& Point(const TKqKey& Key) { return dynamic_cast<const TKqECPointBI&>(*Key.ECData().PublicPoint); }

// Our key's numbers under the oracle's names.
Numbers KeyNumbers(const TKqKey& Key) {
  Numbers n;
  // A key without a private part gives a null pointer here and so no "d" entry. That matches an
  // oracle map passed through WithoutCurve with PublicOnly set.
  if (const auto* d = dynamic_cast<const TBigInteger*>(Key.ECData().PrivateKey.get())) n["d"] = HexOf(*d);
  n["x"] = HexOf(*Point(Key).X);
  n["y"] = HexOf(*Point(Key).Y);
  return n;
}

// N is a copy, so the caller's map stays whole and can serve the next comparison. Erasing an
// absent entry does nothing, which lets this take KeyNumbers output, which has no "curve" entry,
// as well as the oracle's.
Numbers WithoutCurve(Numbers N, bool PublicOnly) {
  N.erase("curve");
  if (PublicOnly) N.erase("d");
  return N;
}

// kefDefault serves both SEC 1 and SubjectPublicKeyInfo, with IsPublic telling them apart; PKCS#8
// has its own format value. A refused import leaves as an exception, so a test that calls this
// expects the data to be good.
std::unique_ptr<TKqKey> Imported(const TBytes& Data, TKqKeyExFormat Format, bool IsPublic) {
  auto k = std::make_unique<TKqKey>();
  k->ImportByExFormat(Data, Format, aaEC, IsPublic);
  return k;
}

// ---------------------------------------------------------------------------
// Weierstrass curves, named and explicit

struct Curve {
  const char* OpenSSLName;
  TKqECName Name;
};

// googletest finds this by argument-dependent lookup. Without it a failing case would be shown as
// the raw bytes of the struct, pointers included.
void PrintTo(const Curve& c, std::ostream* os) { *os << c.OpenSSLName; }

// The first four curves are over prime fields and the last over a binary field, so both kinds of
// field arithmetic and field encoding are run. OpenSSL's name for secp256r1 is prime256v1, hence
// the two columns.
const Curve kCurves[] = {{"prime256v1", secp256r1},
                         {"secp384r1", secp384r1},
                         {"secp521r1", secp521r1},
                         {"secp256k1", secp256k1},
                         {"sect283k1", sect283k1}};

class ECKeyFiles : public asn1test::PkiTest, public ::testing::WithParamInterface<Curve> {
 protected:
  // The order matters: k.pem is generated first, kx.pem is the same key rewritten, and the DER
  // files come from those two. All of them therefore hold one key, and a single set of oracle
  // numbers is right for each.
  void SetUp() override {
    asn1test::PkiTest::SetUp();
    // openssl ec reports its progress on stderr, which would otherwise clutter the test log.
    const auto openssl = [](const std::string& Args) { RunCommand("openssl " + Args + " 2>/dev/null"); };
    openssl(std::string("ecparam -genkey -noout -name ") + GetParam().OpenSSLName + " -out " + F("k.pem"));
    // This replaces the curve's identifier with the written-out field, coefficients, base point
    // and order. The scalar and the public point stay the same.
    openssl("ec -in " + F("k.pem") + " -param_enc explicit -out " + F("kx.pem"));
    for (const char* v : {"k", "kx"}) {
      const std::string in = F(std::string(v) + ".pem");
      openssl("ec -in " + in + " -outform DER -out " + F(std::string(v) + ".sec1"));
      openssl("pkcs8 -topk8 -nocrypt -in " + in + " -outform DER -out " + F(std::string(v) + ".p8"));
      openssl("ec -in " + in + " -pubout -outform DER -out " + F(std::string(v) + ".spki"));
    }
  }
  std::string F(const std::string& Name) const { return dir_.File(Name); }
  TBytes Read(const std::string& Name) const { return ReadFileBytes(F(Name)); }

  // googletest builds a new fixture for each test, so every test works in its own directory on
  // keys that SetUp has just generated.
  ScratchDir dir_;
};

TEST_P(ECKeyFiles, ImportsEveryFormWithTheOraclesNumbers) {
  const Numbers oracle = OracleNumbers(F("k.p8"));
  ASSERT_FALSE(oracle.empty());
  // The oracle is first checked against itself: its reading of the public file must agree with its
  // reading of the private one once "d" is left out. A mismatch here points at the test files and
  // not at our reader.
  EXPECT_EQ(WithoutCurve(OracleNumbers(F("k.spki")), true), WithoutCurve(oracle, true));
  const struct {
    const char* File;
    TKqKeyExFormat Format;
    bool IsPublic;
    bool Named;
  } cases[] = {
      {"k.sec1", kefDefault, false, true},  {"k.p8", kefPKCS8, false, true},  {"k.spki", kefDefault, true, true},
      {"kx.sec1", kefDefault, false, false}, {"kx.p8", kefPKCS8, false, false}, {"kx.spki", kefDefault, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    const auto key = Imported(Read(c.File), c.Format, c.IsPublic);
    const TKqKey& k = *key;
    EXPECT_EQ(k.GetIsPrivate(), !c.IsPublic);
    EXPECT_EQ(k.ECData().ECName, GetParam().Name);
    // IsNamedCurve records which form the file used. It has to survive the import because the
    // writers choose between identifier and explicit parameters by it.
    EXPECT_EQ(k.ECData().ECCryptography->IsNamedCurve, c.Named);
    EXPECT_EQ(KeyNumbers(k), WithoutCurve(oracle, c.IsPublic));
    // Explicit parameters give the named curve's engine in all but the form.
    const TKqECParameters& row = KqECParameters(GetParam().Name);
    // This is expected for named and explicit files alike, so IsEqual must not take IsNamedCurve
    // into account.
    EXPECT_TRUE(row.CryptographyClass->CreateWithParams(row)->IsEqual(k.ECData().ECCryptography.get()));
  }
}

// Each key is read from PKCS#8 and written in three forms. Those are compared with OpenSSL's files
// for the named key, put through OpenSSL's commands for both keys, and finally read back.
TEST_P(ECKeyFiles, ExportsAsOpenSSLWritesAndItsChecksPass) {
  for (const char* v : {"k", "kx"}) {
    SCOPED_TRACE(v);
    const std::string key = v;
    const auto owner = Imported(Read(key + ".p8"), kefPKCS8, false);
    TKqKey& k = *owner;
    TBytes sec1, pkcs8, spki;
    k.ExportPKCS1(sec1, false, "");
    k.ExportPKCS8(pkcs8);
    k.ExportPKCS1(spki, true, "");
    if (key == "k") {
      // Named curves have one encoding, OpenSSL's.
      EXPECT_EQ(sec1, Read("k.sec1"));
      EXPECT_EQ(pkcs8, Read("k.p8"));
      EXPECT_EQ(spki, Read("k.spki"));
    }
    dir_.Write("our.sec1", sec1);
    dir_.Write("our.p8", pkcs8);
    dir_.Write("our.spki", spki);
    // The output is thrown away, so the verdict of the check lies in the command's exit status
    // alone.
    RunCommand("openssl pkey -inform DER -in " + F("our.p8") + " -check -noout > /dev/null");
    RunCommand("openssl ec -inform DER -in " + F("our.sec1") + " -check -noout > /dev/null 2>&1");
    // There is no private part to check here; printing the key forces OpenSSL to decode the whole
    // structure and the point.
    RunCommand("openssl pkey -pubin -inform DER -in " + F("our.spki") + " -text -noout > /dev/null");
    if (key == "k") {
      const Numbers oracle = OracleNumbers(F("k.p8"));
      EXPECT_EQ(OracleNumbers(F("our.p8")), oracle);
      EXPECT_EQ(OracleNumbers(F("our.sec1")), oracle);
    }
    // Each export reads back as the same key in the same form.
    for (const auto& [data, format, isPublic] : {std::tuple{sec1, kefDefault, false}, std::tuple{pkcs8, kefPKCS8, false},
                                                 std::tuple{spki, kefDefault, true}}) {
      const auto back = Imported(data, format, isPublic);
      EXPECT_EQ(back->ECData().ECCryptography->IsNamedCurve, key == "k");
      EXPECT_EQ(KeyNumbers(*back), WithoutCurve(KeyNumbers(k), isPublic));
    }
  }
}

// A googletest name may hold only letters, digits and underscores, which the OpenSSL curve names
// satisfy. A case then ends in, for instance, /prime256v1.
INSTANTIATE_TEST_SUITE_P(Curves, ECKeyFiles, ::testing::ValuesIn(kCurves),
                         [](const auto& Info) { return std::string(Info.param.OpenSSLName); });

// ---------------------------------------------------------------------------
// Explicit parameters and the domain forms

class ECDomain : public asn1test::PkiTest {
 protected:
  // A secp256r1 key with explicit parameters, as read from a file.
  static void ExplicitP256(TKqKey& Key, int64_t Scalar) {
    keytest::FillP256(Key, Scalar, true);
    // Clearing the flag is enough to make the writers emit the full parameters, taken from the
    // engine's own fields. A change to one of those fields therefore shows up in the exported
    // bytes, which the curve table test below depends on.
    Key.ECData().ECCryptography->IsNamedCurve = false;
  }
  static TBytes PublicOf(TKqKey& Key) {
    TBytes spki;
    Key.ExportPKCS1(spki, true, "");
    return spki;
  }
  // A refusal has two parts: the exact error code, and a key that is still not Ready afterwards,
  // so that a failed import cannot leave a half-filled key in use.
  static void ExpectRefused(const TBytes& Data, TKqErrorCode Code, const std::string& What, bool IsPublic = true) {
    TKqKey k;
    ExpectKqError(Code, [&] { k.ImportByExFormat(Data, kefDefault, aaEC, IsPublic); }, What);
    EXPECT_FALSE(k.Ready());
  }
};

// A sound explicit key is shown to pass first. Then one domain value at a time is altered, so each
// refusal can be put down to that value.
TEST_F(ECDomain, ExplicitParametersMustBeARowOfTheCurveTable) {
  TKqKey good;
  ExplicitP256(good, 12345);
  const TBytes spki = PublicOf(good);
  ScratchDir dir;
  dir.Write("x.spki", spki);
  const std::string text = RunCommand("openssl pkey -pubin -inform DER -in " + dir.File("x.spki") + " -text -noout");
  // OpenSSL prints the field type only for explicit parameters; for a named curve it prints the
  // identifier instead. Finding this text shows that the export really was explicit.
  EXPECT_NE(text.find("Field Type: prime-field"), std::string::npos) << text;
  const auto back = Imported(spki, kefDefault, true);
  EXPECT_FALSE(back->ECData().ECCryptography->IsNamedCurve);
  TKqKey goodPublic;
  goodPublic.ImportByExFormat(spki, kefDefault, aaEC, true);
  EXPECT_TRUE(back->Equals(&goodPublic));
  EXPECT_EQ(KeyNumbers(*back), WithoutCurve(KeyNumbers(good), true));

  // Every call starts from a new key, so changes do not add up. The public point is not
  // recomputed: with B changed it no longer lies on the written curve, yet the expected error is
  // the one for parameters, so the reader has to judge the domain before the point.
  const auto changed = [](auto Change) {
    TKqKey k;
    ExplicitP256(k, 12345);
    Change(const_cast<TKqECCryptographyBI&>(Engine(k)), k);
    return PublicOf(k);
  };
  ExpectRefused(changed([](TKqECCryptographyBI& E, TKqKey&) { E.B = E.B->AddInt(1); }), seUnknownECParametersFormat,
                "B changed");
  ExpectRefused(changed([](TKqECCryptographyBI& E, TKqKey&) {
                  // The order of G is an odd prime, so 2G generates the same group and the domain
                  // is mathematically sound. It is refused all the same, because acceptance means
                  // equality with a table row and not plausibility.
                  E.G = E.MulPointPublic(*E.G, *TBigInteger::CreateFromInt(2));
                }),
                seUnknownECParametersFormat, "another base point");
  ExpectRefused(changed([](TKqECCryptographyBI& E, TKqKey&) { E.N = E.N->AddInt(2); }), seUnknownECParametersFormat,
                "order changed");
  ExpectRefused(changed([](TKqECCryptographyBI& E, TKqKey&) { E.Cofactor = 2; }), seUnknownECParametersFormat,
                "cofactor changed");
  // The cofactor the table's curve has is accepted.
  EXPECT_TRUE(Imported(changed([](TKqECCryptographyBI& E, TKqKey&) { E.Cofactor = 1; }), kefDefault, true)->Ready());

  // ImplicitCA, a named OID outside the table, an unknown key identifier.
  const TBytes point = [&] {
    // The point is a correct one for secp256r1, so a refusal of the structures built from it comes
    // from their algorithm identifier.
    TBytes p;
    good.ECData().ECCryptography->EncodePoint(p, good.ECData().PublicPoint.get());
    return p;
  }();
  // Takes the algorithm identifier as DER and moves its two parts into the public key template.
  // The parameter is copied in encoded form, so a NULL or an identifier goes through alike, and an
  // absent one leaves the Parameters field unset.
  const auto spkiWith = [&](const std::string& AlgorithmHex) {
    TKqASN1Compiler c;
    c.Compile(asn1_EC_PUBLIC_KEY_DESC);
    TKqASN1Compiler alg;
    TKqASN1TemplateSlot t("SEQ {\"O\" OID, \"P\" OPTIONAL ANY}");
    const TBytes algorithm = HexBytes(AlgorithmHex);
    EXPECT_TRUE(alg.Parse(t, algorithm));
    c.GetItem("Algorithm")->FindLexem("Algorithm")->SetAsOID(alg.GetItem("O")->GetAsOID());
    if (!alg.GetItem("P")->GetIsNull()) c.GetItem("Parameters")->SetEncodedData(alg.GetItem("P")->GetEncodedData());
    c.GetItem("SubjectPublicKey")->SetAsBytes(point);
    return c.Build();
  };
  // The length bytes add up: the key identifier takes 2 + 7 = 9 bytes and the NULL 2 more, giving
  // 0x0B. The next case drops the NULL and has 0x09.
  ExpectRefused(spkiWith("300B 0607 2A8648CE3D0201 0500"), seUnknownECParametersFormat, "ImplicitCA");
  ExpectRefused(spkiWith("3009 0607 2A8648CE3D0201"), seUnknownECParametersFormat, "no parameters");
  // This form is understood and only the curve is not, so the error code differs from that of its
  // neighbours.
  ExpectRefused(spkiWith("3014 0607 2A8648CE3D0201 0609 2B2403030208010107"), seUnknownEllipticCurveId,
                "brainpoolP256r1");
  // The curve identifier here is the one secp256r1 is written with, so the altered key identifier
  // alone causes the refusal.
  ExpectRefused(spkiWith("3013 0607 2A8648CE3D0203 0608 2A8648CE3D030107"), seUnknownECParametersFormat,
                "unknown identifier");
  // A point the curve does not have is the engine's error.
  TBytes offCurve = spki;
  // The point comes last in the structure and Y last in the point, so this flips the lowest bit of
  // Y. All lengths and the domain stay correct, which takes the reader as far as the curve
  // equation.
  offCurve.back() ^= 1;
  ExpectRefused(offCurve, seWrongECPointFormat, "point off the curve");
}

// SEC 1 makes the parameters optional, since an enclosing PKCS#8 structure can supply them. The
// key is rebuilt here without them and read twice, first with no domain and then with one handed
// in.
TEST_F(ECDomain, PrivateKeyWithoutParametersNeedsThemFromOutside) {
  TKqKey p256;
  keytest::FillP256(p256, 987654321, true);
  TBytes sec1;
  p256.ExportPKCS1(sec1, false, "");
  TKqASN1Compiler in;
  ASSERT_TRUE(in.Parse(asn1_EC_PRIVATE_KEY_DESC, sec1));
  TKqASN1Compiler out;
  out.Compile(asn1_EC_PRIVATE_KEY_DESC);
  // SEC 1 fixes the version of this structure at 1.
  out.GetItem("Version")->SetAsInteger(1);
  out.GetItem("PrivateKey")->SetAsBytes(in.GetItem("PrivateKey")->GetAsBytes());
  // A public key that is not the private key's: the reader computes its own.
  TKqKey other;
  // Scalar 5 gives a point on the same curve, so it is well formed and wrong only in belonging to
  // another key.
  keytest::FillP256(other, 5, false);
  TBytes wrongPoint;
  other.ECData().ECCryptography->EncodePoint(wrongPoint, other.ECData().PublicPoint.get());
  out.GetItem("PublicKey")->SetAsBytes(wrongPoint);
  const TBytes bare = out.Build();

  ExpectRefused(bare, seUnknownECParametersFormat, "no domain", false);
  TBytes domain;
  // p256 is still a named curve, so its domain is just the curve identifier: tag 06, length 8,
  // eight bytes. ImportECPrivateKey takes the domain in this same encoding.
  p256.WriteECDomainParameters(domain);
  EXPECT_EQ(domain, HexBytes("0608 2A8648CE3D030107"));
  TKqKey k;
  k.ImportECPrivateKey(bare, domain);
  ASSERT_TRUE(k.Ready());
  EXPECT_TRUE(k.Equals(&p256));
}

TEST_F(ECDomain, FieldsAreWrittenInTheirMinimalAndOrderedForms) {
  // The prime of secp256r1 starts with FF: its INTEGER content has a zero in
  // front.
  TKqKey p256;
  ExplicitP256(p256, 7);
  TBytes domain;
  p256.WriteECDomainParameters(domain);
  TKqASN1Compiler c;
  ASSERT_TRUE(c.Parse(asn1_EC_DOMAIN_PARAMS_DESC, domain));
  const TBytes prime = c.GetItem("PrimeP")->GetAsBytes();
  // The prime has 256 bits, which is 32 bytes, plus the one zero byte. Without that byte the top
  // bit would make the DER INTEGER negative.
  ASSERT_EQ(prime.size(), 33u);
  EXPECT_EQ(prime[0], 0x00);
  EXPECT_EQ(prime[1], 0xFF);

  // sect283k1's pentanomial x^283 + x^12 + x^7 + x^5 + 1.
  ScratchDir dir;
  RunCommand("openssl ecparam -genkey -noout -name sect283k1 2>/dev/null | openssl pkcs8 -topk8 -nocrypt -outform DER"
             " -out " + dir.File("b.p8"));
  const auto binaryKey = Imported(ReadFileBytes(dir.File("b.p8")), kefPKCS8, false);
  TKqKey& binary = *binaryKey;
  // OpenSSL wrote this key with a named curve. The flag is turned off so that the domain, and the
  // PKCS#8 export further down, spell out the binary field.
  binary.ECData().ECCryptography->IsNamedCurve = false;
  binary.WriteECDomainParameters(domain);
  ASSERT_TRUE(c.Parse(asn1_EC_DOMAIN_PARAMS_DESC, domain));
  EXPECT_EQ(c.GetItem("M")->GetAsInteger(), 283);
  // The standard wants the middle exponents in ascending order, k1 < k2 < k3, which is the reverse
  // of how the polynomial is usually written.
  EXPECT_EQ(c.GetItem("k1")->GetAsInteger(), 5);
  EXPECT_EQ(c.GetItem("k2")->GetAsInteger(), 7);
  EXPECT_EQ(c.GetItem("k3")->GetAsInteger(), 12);
  TBytes p8;
  binary.ExportPKCS8(p8);
  dir.Write("ours.p8", p8);
  RunCommand("openssl pkey -inform DER -in " + dir.File("ours.p8") + " -check -noout > /dev/null");

  // curve25519 has no explicit form.
  TKqKey ed;
  // These keys have an identifier but no field, coefficients or base point to write, so asking for
  // the domain must fail with its own error code.
  keytest::FillCurve25519(ed, 3, false);
  ExpectKqError(seUnsupportedECParameters, [&] { ed.WriteECDomainParameters(domain); }, "curve25519 domain");
}

// ---------------------------------------------------------------------------
// curve25519

TEST_F(ECDomain, Curve25519KeysOfOpenSSLReadAndWriteRFC8410) {
  ScratchDir dir;
  // Both algorithms load under the same ECName, x25519, and the same engine class. Mode alone
  // tells them apart: phHash for Ed25519 and phPure for X25519.
  const struct {
    const char* Algorithm;
    TKqX25519PreHashType Mode;
    const char* OIDHex;
  } kinds[] = {{"ed25519", phHash, "06032B6570"}, {"x25519", phPure, "06032B656E"}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.Algorithm);
    const std::string name = kind.Algorithm;
    RunCommand("openssl genpkey -algorithm " + name + " -outform DER -out " + dir.File(name + ".p8"));
    RunCommand("openssl pkey -inform DER -in " + dir.File(name + ".p8") + " -pubout -outform DER -out " +
               dir.File(name + ".spki"));
    const Numbers oracle = OracleNumbers(dir.File(name + ".p8"));
    ASSERT_EQ(oracle.at("kind"), name);
    const TBytes p8 = ReadFileBytes(dir.File(name + ".p8"));
    const TBytes spki = ReadFileBytes(dir.File(name + ".spki"));

    const auto privKey = Imported(p8, kefPKCS8, false);
    const auto pubKey = Imported(spki, kefDefault, true);
    TKqKey& priv = *privKey;
    // OpenSSL's PKCS#8 file for these algorithms holds just the 32 private bytes. The point
    // checked on the private key is thus one the reader computed, while the other key's point was
    // read from its file.
    for (TKqKey* k : {privKey.get(), pubKey.get()}) {
      EXPECT_EQ(k->ECData().ECName, x25519);
      EXPECT_EQ(static_cast<const TKqECCryptographyX25519&>(*k->ECData().ECCryptography).Mode, kind.Mode);
      const auto& point = static_cast<const TKqECPointX25519&>(*k->ECData().PublicPoint);
      EXPECT_EQ(Hex(TBytes(point.Value.begin(), point.Value.end())), oracle.at("public"));
    }
    // The private key is compared as a byte string in file order, with no conversion to a number,
    // because curve25519 keys are defined as 32 bytes and not as big-endian integers.
    EXPECT_EQ(Hex(static_cast<const T32BytesField&>(*priv.ECData().PrivateKey).GetBytes()), oracle.at("private"));

    // Our writes are OpenSSL's bytes: the RFC 8410 identifier, no parameters.
    TBytes ourP8, ourSpki;
    priv.ExportPKCS8(ourP8);
    priv.ExportPKCS1(ourSpki, true, "");
    EXPECT_EQ(ourP8, p8);
    EXPECT_EQ(ourSpki, spki);
    const TBytes oid = HexBytes(kind.OIDHex);
    EXPECT_NE(std::search(ourSpki.begin(), ourSpki.end(), oid.begin(), oid.end()), ourSpki.end());
    dir.Write("ours.p8", ourP8);
    EXPECT_EQ(OracleNumbers(dir.File("ours.p8")), oracle);
    RunCommand("openssl pkey -inform DER -in " + dir.File("ours.p8") + " -noout");
  }
}

TEST_F(ECDomain, Curve25519ParameterSelectsTheMode) {
  TKqKey ed;
  keytest::FillCurve25519(ed, 9, false);
  const auto& point = static_cast<const TKqECPointX25519&>(*ed.ECData().PublicPoint);
  const std::string key = Hex(TBytes(point.Value.begin(), point.Value.end()));
  // Builds the DER by hand, innermost part first. For "64" with "0A0101" the algorithm content is
  // 5 + 3 = 8 bytes, so alg is 10 bytes; the body is 10 + 3 + 32 = 45, giving the outer header 30
  // 2D. The single length byte holds as long as the content stays below 128 bytes.
  const auto spki = [&](const char* OIDByte, const std::string& Parameter) {
    const std::string algorithm = "0603 2B65" + std::string(OIDByte) + Parameter;
    const size_t algLength = HexBytes(algorithm).size();
    const std::string alg = "30" + Hex({static_cast<uint8_t>(algLength)}) + algorithm;
    // A BIT STRING of 0x21 = 33 bytes: one byte saying that no bits are unused, then the 32 key
    // bytes.
    const std::string body = alg + "032100" + key;
    return HexBytes("30" + Hex({static_cast<uint8_t>(HexBytes(body).size())}) + body);
  };
  const struct {
    const char* What;
    TBytes Data;
    TKqX25519PreHashType Mode;
  } cases[] = {
      {"1.3.101.100, 1", spki("64", "0A0101"), phPure}, {"1.3.101.100, 2", spki("64", "0A0102"), phHash},
      {"1.3.101.110, 2", spki("6E", "0A0102"), phHash}, {"1.3.101.110 alone", spki("6E", ""), phPure},
      {"1.3.101.112 alone", spki("70", ""), phHash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const auto k = Imported(c.Data, kefDefault, true);
    EXPECT_EQ(static_cast<const TKqECCryptographyX25519&>(*k->ECData().ECCryptography).Mode, c.Mode);
    // The mode is written back as an ENUMERATED even when the key arrived without a parameter, so
    // the expected bytes follow from Mode and not from the input.
    TBytes parameters;
    k->GetCurve25519Parameters(parameters);
    EXPECT_EQ(parameters, HexBytes(c.Mode == phPure ? "0A0101" : "0A0102"));
  }
  // The two refusals differ in kind: here the type is right but the value is outside 1 and 2, and
  // in the next the type itself is wrong.
  ExpectRefused(spki("64", "0A0103"), seUnknownECParametersFormat, "ENUMERATED 3");
  ExpectRefused(spki("64", "0500"), seUnknownECParametersFormat, "NULL parameter");
  // A bare private key is exactly 32 bytes.
  TKqKey k;
  // An OCTET STRING with two content bytes, which is well-formed DER, so the refusal comes from
  // the key length.
  ExpectKqError(seBrokenKey, [&] { k.ImportByExFormat(HexBytes("04 02 0000"), kefDefault, aaEC, false); },
                "short private key");
}

// ---------------------------------------------------------------------------
// Wycheproof

const std::map<std::string, TKqECName> kWycheproofCurves = {
    {"secp224r1", secp224r1}, {"secp256r1", secp256r1}, {"secp256k1", secp256k1},
    {"secp384r1", secp384r1}, {"secp521r1", secp521r1}};

// Public is always a SubjectPublicKeyInfo, while the private side varies by file. Flags stays one
// text, as the tests only search it for a flag's name.
struct ECDHRow {
  std::string Id, Result, Flags;
  TBytes Public, Private, Shared;
  // Private is a PKCS#8 key rather than the bare scalar.
  bool PrivateIsPKCS8 = false;
};

// Brings two sources to one row type: PEM vectors go through the oracle script, which prints one
// line of six columns per vector, and the others are taken straight from the JSON.
std::vector<ECDHRow> ECDHRows(const std::string& File) {
  std::vector<ECDHRow> rows;
  // "-" stands for an empty field. In the column format an empty field would vanish under >> and
  // shift every later one to the left.
  const auto value = [](const std::string& Text) { return Text == "-" ? TBytes() : HexBytes(Text); };
  if (File.find("_pem_") != std::string::npos) {
    const std::string path = testing::VectorFile("wycheproof/" + File);
    for (const std::string& line : asn1test::SplitLines(Oracle("pem-rows " + path))) {
      std::istringstream in(line);
      ECDHRow r;
      std::string pub, priv, shared;
      in >> r.Id >> r.Result >> r.Flags >> pub >> priv >> shared;
      const auto body = [](const std::string& B64) {
        return B64 == "-" ? TBytes() : TBase64::Decode(TBytes(B64.begin(), B64.end()));
      };
      r.Public = body(pub);
      // The private column is either a hex scalar or base64. A character outside the lowercase hex
      // digits, such as the M that base64 of a DER SEQUENCE begins with, marks it as PKCS#8. A
      // lone "-" also lands there and decodes to empty.
      r.PrivateIsPKCS8 = priv.find_first_not_of("0123456789abcdef") != std::string::npos;
      r.Private = r.PrivateIsPKCS8 ? body(priv) : value(priv);
      r.Shared = value(shared);
      rows.push_back(std::move(r));
    }
  } else {
    // Each result starts with the vector's id and verdict, so the requested fields begin at t[2].
    // The private value in these files is the bare scalar, hence the false at the end.
    for (const auto& t : testing::WycheproofTests(File, {"flags", "public", "private", "shared"}))
      rows.push_back({t[0], t[1], t[2], value(t[3]), value(t[4]), value(t[5]), false});
  }
  return rows;
}

// The point's octet string inside a SubjectPublicKeyInfo, empty when it does
// not parse.
TBytes SPKIPoint(const TBytes& Data) {
  TKqASN1Compiler c;
  try {
    // Parse can report bad data by returning false or by throwing; both end in the empty result,
    // so callers need no handler of their own.
    if (c.Parse(asn1_EC_PUBLIC_KEY_DESC, Data)) return c.GetItem("SubjectPublicKey")->GetAsBytes();
  } catch (const EKqError&) {
  }
  return {};
}

class ECWycheproof : public asn1test::PkiTest {};

// One case per file, so each runs (and is timed) on its own.
struct ECDHFile {
  const char* Curve;
  const char* File;
};

void PrintTo(const ECDHFile& f, std::ostream* os) { *os << f.File; }

// Curve must be a name in kWycheproofCurves, because the test looks it up with at(), which throws
// for an unknown one.
const ECDHFile kECDHFiles[] = {
    {"secp224r1", "ecdh_secp224r1_test.json"}, {"secp224r1", "ecdh_secp224r1_pem_test.json"},
    {"secp256r1", "ecdh_secp256r1_test.json"}, {"secp256r1", "ecdh_secp256r1_pem_test.json"},
    {"secp256k1", "ecdh_secp256k1_test.json"}, {"secp384r1", "ecdh_secp384r1_test.json"},
    {"secp384r1", "ecdh_secp384r1_pem_test.json"}, {"secp521r1", "ecdh_secp521r1_test.json"},
    {"secp521r1", "ecdh_secp521r1_pem_test.json"},
};

class ECDHWycheproof : public asn1test::PkiTest, public ::testing::WithParamInterface<ECDHFile> {};

TEST_P(ECDHWycheproof, PublicKeysAndSharedSecrets) {
  const std::string curve = GetParam().Curve;
  const std::string file = GetParam().File;
  const std::vector<ECDHRow> rows = ECDHRows(file);
  ASSERT_GT(rows.size(), 100u);
  const TKqECParameters& row = KqECParameters(kWycheproofCurves.at(curve));
  const auto expected = row.CryptographyClass->CreateWithParams(row);
  int valid = 0, invalid = 0, acceptable = 0;
  for (const ECDHRow& r : rows) {
    SCOPED_TRACE("tcId " + r.Id);
    TKqKey k;
    // Zero means the import succeeded. An exception other than EKqError is not caught and fails
    // the test.
    int code = 0;
    try {
      k.ImportByExFormat(r.Public, kefDefault, aaEC, true);
    } catch (const EKqError& e) {
      code = e.ErrorCode;
    }
    // The point is taken from the bytes and not from k, so its form is known even when the import
    // was refused. A first byte of 2 or 3 marks a compressed point in SEC 1; 4 marks an
    // uncompressed one.
    const TBytes point = SPKIPoint(r.Public);
    const bool compressed = !point.empty() && (point[0] == 2 || point[0] == 3);
    // Compressed points are not read: the policy is 226 for each.
    if (compressed) {
      EXPECT_EQ(code, seWrongECPointFormat);
    }
    // The code is tested first, so the engine is touched only after a successful import. A key
    // that reads well but lies on another curve counts as not taken.
    const bool sameCurve = code == 0 && k.ECData().ECCryptography->IsEqual(expected.get());
    // Each vector on its own: a valid key is taken; an invalid one is
    // refused, except explicit secp* parameters without their cofactor
    // (flag NoCofactor), which the table's row supplies, so the secret
    // below is the original one; an acceptable one may go either way, and
    // when taken it must give the expected secret below.
    if (r.Result == "valid") {
      ASSERT_TRUE(sameCurve) << "refused with " << code;
      ++valid;
    } else if (r.Result == "invalid") {
      if (sameCurve) {
        EXPECT_NE(r.Flags.find("NoCofactor"), std::string::npos) << "invalid key taken: " << r.Flags;
      }
      ++invalid;
    } else {
      EXPECT_EQ(r.Result, "acceptable");
      ++acceptable;
    }
    // A refused key, or one on another curve, gives no secret to compare. The row has already been
    // counted, so the total after the loop still holds.
    if (!sameCurve) continue;
    const auto& engine = Engine(k);
    std::unique_ptr<TBigInteger> d;
    if (r.PrivateIsPKCS8) {
      const auto mine = Imported(r.Private, kefPKCS8, false);
      // The scalar is copied because mine, which owns the original, is destroyed at the end of
      // this block.
      d = TBigInteger::CreateCopy(dynamic_cast<const TBigInteger&>(*mine->ECData().PrivateKey));
    } else {
      d = TBigInteger::CreateFromBytes(r.Private);
    }
    const auto shared = engine.MulPoint(k.ECData().PublicPoint.get(), d.get());
    TBytes x;
    // ECDH output is X padded to the field size, for example 66 bytes for the 521-bit curve. A
    // minimal encoding would come out short whenever X starts with a zero byte and would not match
    // the vector.
    engine.IntToFixedBytes(*static_cast<const TKqECPointBI&>(*shared).X, x);
    EXPECT_EQ(Hex(x), Hex(r.Shared));
  }
  // Guards against a loop that passes because it hardly tested anything, as when the file yields
  // few valid rows.
  EXPECT_GT(valid, 100);
  EXPECT_EQ(static_cast<size_t>(valid + invalid + acceptable), rows.size());
  std::printf("%s: %d valid, %d invalid, %d acceptable vectors asserted\n", file.c_str(), valid, invalid, acceptable);
}

INSTANTIATE_TEST_SUITE_P(Files, ECDHWycheproof, ::testing::ValuesIn(kECDHFiles),
                         [](const ::testing::TestParamInfo<ECDHFile>& i) {
                           // The dot is not allowed in a googletest name, so
                           // "ecdh_secp224r1_test.json" becomes "ecdh_secp224r1_test".
                           std::string n = i.param.File;
                           return n.substr(0, n.find(".json"));
                         });

TEST_F(ECWycheproof, X25519KeysAndSharedSecrets) {
  for (const std::string file : {"x25519_asn_test.json", "x25519_pem_test.json"}) {
    SCOPED_TRACE(file);
    std::vector<ECDHRow> rows;
    if (file.find("_pem_") != std::string::npos) {
      rows = ECDHRows(file);
    } else {
      const auto value = [](const std::string& Text) { return Text == "-" ? TBytes() : HexBytes(Text); };
      // Flags are not requested here, so the public key is at t[2], one place earlier than in
      // ECDHRows. The private keys are PKCS#8 in both files, and the loop below imports them as
      // such.
      for (const auto& t : testing::WycheproofTests(file, {"public", "private", "shared"}))
        rows.push_back({t[0], t[1], "", value(t[2]), value(t[3]), value(t[4]), true});
    }
    ASSERT_GT(rows.size(), 100u);
    int read = 0, refused = 0;
    for (const ECDHRow& r : rows) {
      SCOPED_TRACE("tcId " + r.Id);
      TKqKey pub, priv;
      bool ok = true;
      try {
        pub.ImportByExFormat(r.Public, kefDefault, aaEC, true);
        priv.ImportByExFormat(r.Private, kefPKCS8, aaEC, false);
      } catch (const EKqError& e) {
        // A thrown error is acceptable for an invalid vector only. If the public key fails, the
        // private one is not read, and ok keeps the later checks away from the empty keys.
        ok = false;
        if (r.Result != "invalid") ADD_FAILURE() << e.what();
      }
      // Keys of other curves read, but not as X25519 keys.
      const auto isX25519 = [](const TKqKey& K) {
        // The cast gives null for a Weierstrass engine. The mode test then rules out Ed25519 keys,
        // which share this engine class.
        const auto* engine = dynamic_cast<const TKqECCryptographyX25519*>(K.ECData().ECCryptography.get());
        return engine && engine->Mode == phPure;
      };
      ok = ok && isX25519(pub) && isX25519(priv);
      if (r.Result == "invalid") {
        EXPECT_FALSE(ok);
        ++refused;
        continue;
      }
      ASSERT_TRUE(ok);
      ++read;
      // The peer's public point is multiplied by our private key through the engine's general
      // interface. The result is compared as its 32 raw bytes, since X25519 has no separate X
      // coordinate to extract.
      const auto shared = priv.ECData().ECCryptography->MulPoint(pub.ECData().PublicPoint.get(),
                                                                 priv.ECData().PrivateKey.get());
      const auto& value = static_cast<const TKqECPointX25519&>(*shared).Value;
      EXPECT_EQ(Hex(TBytes(value.begin(), value.end())), Hex(r.Shared));
    }
    EXPECT_GT(read, 100);
    std::printf("%s: %d valid or acceptable and %d invalid vectors asserted\n", file.c_str(), read, refused);
  }
}

}  // namespace
}  // namespace tavrin
