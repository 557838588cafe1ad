// SSH public key blobs against ssh-keygen: keys of every kind made at test
// time import from their .pub line, write back byte for byte, and give the
// MD5 and SHA-256 fingerprints ssh-keygen prints. Then the blobs the reader
// refuses, the names it reads but never writes, and the X25519 key that has
// no blob.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/kq_errors.h"
#include "crypto/base64.h"
#include "crypto/ec/ec_x25519.h"
#include "crypto/ssh_data_stream.h"
#include "param_names.h"
#include "pki/keyfiles/kq_ssh_key_blob.h"
#include "pki/keys/kq_key.h"
#include "pki/keys/kq_key_support.h"
#include "pki/storage/storage_fakes.h"
#include "scratch_dir.h"

namespace tavrin {
namespace {

using storage_test::KqFailureOf;

TBytes BytesOf(const std::string& Text) { return TBytes(Text.begin(), Text.end()); }

// Splits at whitespace and drops runs of it, so no field is ever empty. A quoted key comment such
// as 'tavrin test' comes out as two fields, which does no harm because the tests read only fields
// 0 and 1.
std::vector<std::string> Fields(const std::string& Line) {
  std::istringstream in(Line);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

struct KeyKind {
  const char* Name;
  const char* KeygenArgs;
  TKqAsymmetricAlgorithm Algorithm;
  // Compared with two sources: the imported key's own bit count and the first field that
  // ssh-keygen -l prints.
  int Bits;
};

void PrintTo(const KeyKind& c, std::ostream* os) { *os << c.Name; }

// Name serves as the key's file name in the scratch directory and as the test's label, so it must
// be unique and valid as both.
const KeyKind kKinds[] = {
    {"rsa", "-t rsa -b 2048", aaRSA, 2048},         {"dsa", "-t dsa", aaDSA, 1024},
    {"ecdsa256", "-t ecdsa -b 256", aaEC, 256},     {"ecdsa384", "-t ecdsa -b 384", aaEC, 384},
    {"ecdsa521", "-t ecdsa -b 521", aaEC, 521},     {"ed25519", "-t ed25519", aaEC, 256},
};

// One directory of keys for the whole suite: ssh-keygen runs once per kind.
class SSHKeygenBlob : public ::testing::TestWithParam<KeyKind> {
 protected:
  // The empty -N passphrase and the redirected stdin keep ssh-keygen from waiting at a prompt.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<tavrin::testing::ScratchDir>();
    for (const KeyKind& kind : kKinds)
      tavrin::testing::RunCommand("ssh-keygen -q " + std::string(kind.KeygenArgs) + " -N '' -C 'tavrin test' -f " +
                                  dir_->File(kind.Name) + " < /dev/null");
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static std::string PubFile(const KeyKind& Kind) { return dir_->File(std::string(Kind.Name) + ".pub"); }

  // Static because gtest builds a new fixture object for each parameter, while the keys must
  // outlive them all until TearDownTestSuite.
  static std::unique_ptr<tavrin::testing::ScratchDir> dir_;
};

std::unique_ptr<tavrin::testing::ScratchDir> SSHKeygenBlob::dir_;

TEST_P(SSHKeygenBlob, ImportsWritesBackAndFingerprintsAsSSHKeygen) {
  const KeyKind& kind = GetParam();
  const std::vector<std::string> line = Fields(tavrin::testing::RunCommand("cat " + PubFile(kind)));
  ASSERT_GE(line.size(), 2u);
  // A .pub line is the type name, the base64 blob and the comment, so field 1 is the blob.
  const TBytes blob = TBase64::Decode(BytesOf(line[1]));

  TKqKey key;
  key.ImportSSHPublicKey(blob);
  EXPECT_TRUE(key.Ready());
  EXPECT_EQ(key.GetAlgorithm(), kind.Algorithm);
  EXPECT_EQ(key.GetBitCount(), kind.Bits);
  EXPECT_FALSE(key.GetIsPrivate());
  TBytes written;
  key.ExportSSHPublicKey(written);
  EXPECT_EQ(written, blob);

  // ssh-keygen -l prints the bit count, then the hash with its "MD5:" or "SHA256:" prefix; our
  // text has no prefix, so the comparisons below add it.
  const std::vector<std::string> md5 = Fields(tavrin::testing::RunCommand("ssh-keygen -l -E md5 -f " + PubFile(kind)));
  const std::vector<std::string> sha256 =
      Fields(tavrin::testing::RunCommand("ssh-keygen -l -E sha256 -f " + PubFile(kind)));
  ASSERT_GE(md5.size(), 2u);
  ASSERT_GE(sha256.size(), 2u);
  EXPECT_EQ(md5[0], std::to_string(kind.Bits));
  std::string text;
  key.GetFingerprintText(haMD5, text);
  // 16 digest bytes give 32 hex digits, and 15 colons between them make 47.
  EXPECT_EQ(text.size(), 47u);
  EXPECT_EQ("MD5:" + text, md5[1]);
  TBytes digest;
  key.GetFingerprint(haSHA2_256, digest);
  const TBytes base64 = TBase64::Encode(digest);
  std::string unpadded(base64.begin(), base64.end());
  // ssh-keygen prints the hash without base64 padding: 32 bytes encode to 44 characters ending in
  // one '=', which leaves 43 to compare.
  unpadded.erase(unpadded.find_last_not_of('=') + 1);
  EXPECT_EQ("SHA256:" + unpadded, sha256[1]);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SSHKeygenBlob, ::testing::ValuesIn(kKinds),
                         tavrin::testing::NameFromLabel<&KeyKind::Name>());

// ---------------------------------------------------------------------------
// Blobs built here.

TBytes Point(TKqECName Curve, int64_t Scalar) {
  TKqKey key;
  keytest::FillP256(key, Scalar, false);
  TBytes point;
  key.ECData().ECCryptography->EncodePoint(point, key.ECData().PublicPoint.get());
  // Scalar matters only for secp256r1; any other curve returns its generator whatever Scalar is.
  if (Curve == secp256r1) return point;
  // A point of another curve: its generator.
  const TKqECParameters& row = KqECParameters(Curve);
  auto engine = row.CryptographyClass->CreateWithParams(row);
  // The cast is unchecked, so Curve must be one whose engine derives from TKqECCryptographyBI; the
  // other curve used here is secp384r1.
  engine->EncodePoint(point, static_cast<TKqECCryptographyBI&>(*engine).G.get());
  return point;
}

// Name is written as given, so a test can put any type name before a valid RSA body. The exponent
// goes before the modulus, as the ssh-rsa format orders them.
TBytes RSABlob(const std::string& Name) {
  TKqKey key;
  keytest::FillRSA(key, false);
  TSSH2DataStream out;
  out.WriteAString(Name);
  out.WriteBigInteger(*key.RSAData().E);
  out.WriteBigInteger(*key.RSAData().N);
  return out.ToBytes();
}

// Name and Curve are separate fields and are not checked against each other, which lets tests
// build blobs where the two disagree.
TBytes ECBlob(const std::string& Name, const std::string& Curve, const TBytes& PointBytes) {
  TSSH2DataStream out;
  out.WriteAString(Name);
  out.WriteAString(Curve);
  out.WriteString(PointBytes);
  return out.ToBytes();
}

TEST(SSHKeyBlob, RefusedBlobsLeaveTheKeyEmpty) {
  TBytes rsa = RSABlob("ssh-rsa");
  // The modulus is the last field, so its length prefix now promises one byte more than the blob
  // holds.
  TBytes shortBlob(rsa.begin(), rsa.end() - 1);
  TBytes trailing = rsa;
  // Here every field is complete and one byte is left over, hence seBrokenKey and not the
  // seUnexpectedEOP of a short blob.
  trailing.push_back(0);
  TSSH2DataStream ed;
  ed.WriteAString("ssh-ed25519");
  ed.WriteString(TBytes(32, 5));
  const TBytes edBlob = ed.ToBytes();
  // The off-curve row's 65 bytes of 4 have the uncompressed tag 0x04 and the right length for
  // P-256 (1 + 32 + 32), so neither of those explains the refusal; the coordinates do.
  struct Row {
    const char* What;
    TBytes Blob;
    int Code;
  } rows[] = {
      {"unknown type name", RSABlob("ssh-foo"), seInvalidPublicKeyAlgorithm},
      {"unknown curve", ECBlob("ecdsa-sha2-nistp999", "nistp999", Point(secp256r1, 5)), seUnknownEllipticCurveId},
      {"curve25519 as ecdsa curve", ECBlob("ecdsa-sha2-nistp256", "ssh-ed25519", TBytes(32, 5)),
       seUnknownEllipticCurveId},
      {"short blob", shortBlob, seUnexpectedEOP},
      {"empty blob", TBytes{}, seUnexpectedEOP},
      {"short ed25519 key", TBytes(edBlob.begin(), edBlob.end() - 1), seUnexpectedEOP},
      {"one trailing byte", trailing, seBrokenKey},
      {"point off the curve", ECBlob("ecdsa-sha2-nistp256", "nistp256", TBytes(65, 4)), seWrongECPointFormat},
  };
  for (const Row& r : rows) {
    TKqKey key;
    // The key starts out full, so the checks after the failed import show that the old DSA
    // material is gone too, not merely that nothing new was stored.
    keytest::FillDSA(key, true);
    EXPECT_EQ(KqFailureOf([&] { key.ImportSSHPublicKey(r.Blob); }).Code, r.Code) << r.What;
    EXPECT_FALSE(key.Ready()) << r.What;
    EXPECT_EQ(key.DSAData().P, nullptr) << r.What;
    EXPECT_EQ(key.GetKeySize(), 0) << r.What;
  }
}

TEST(SSHKeyBlob, NamesReadButNotWritten) {
  for (const char* name : {"rsa-sha2-256", "rsa-sha2-512", "SSH-RSA"}) {
    TKqKey key;
    key.ImportSSHPublicKey(RSABlob(name));
    EXPECT_EQ(key.GetAlgorithm(), aaRSA) << name;
    TBytes written;
    key.ExportSSHPublicKey(written);
    // Holds only because FillRSA gives the same numbers on each call: the two blobs come from
    // separate keys.
    EXPECT_EQ(written, RSABlob("ssh-rsa")) << name;
  }
  // The curve field decides, not the type name.
  TKqKey p384;
  const TBytes generator = Point(secp384r1, 1);
  // The type name says nistp256 but the curve field and the point are P-384. The import follows
  // the curve, and the export below builds the type name anew from it, so the written blob differs
  // from the one read.
  p384.ImportSSHPublicKey(ECBlob("ecdsa-sha2-nistp256", "nistp384", generator));
  EXPECT_EQ(p384.ECData().ECName, secp384r1);
  EXPECT_EQ(p384.GetBitCount(), 384);
  TBytes written;
  p384.ExportSSHPublicKey(written);
  EXPECT_EQ(written, ECBlob("ecdsa-sha2-nistp384", "nistp384", generator));
}

// The plain reader replaces every record, so a key it is given full keeps
// nothing of its former material.
TEST(SSHKeyBlob, ReadingReplacesEarlierMaterial) {
  TKqKey dsa;
  keytest::FillDSA(dsa, false);
  TBytes blob;
  dsa.ExportSSHPublicKey(blob);
  TKqKey key;
  keytest::FillRSA(key, true);
  key.ReadSSHPublicKeyBlob(blob);
  EXPECT_EQ(key.GetAlgorithm(), aaDSA);
  // D was never in the DSA blob's reach: a reader that only filled in the new key's fields would
  // leave the RSA private exponent behind.
  EXPECT_EQ(key.RSAData().D, nullptr);
  EXPECT_EQ(key.RSAData().N, nullptr);
  EXPECT_TRUE(key.Equals(&dsa));
}

TEST(SSHKeyBlob, Curve25519KeysWriteOnlyInEd25519Mode) {
  TKqKey ed, x;
  keytest::FillCurve25519(ed, 3, true);
  // Same scalar as ed; only the last argument differs, and it makes the key one that has no SSH
  // blob.
  keytest::FillCurve25519(x, 3, true, true);
  TBytes blob;
  ed.ExportSSHPublicKey(blob);
  TKqKey back;
  back.ImportSSHPublicKey(blob);
  // The engine class alone does not tell the two uses of the curve apart, so Mode is checked as
  // well: phHash is what an ssh-ed25519 blob must give.
  const auto* engine = dynamic_cast<const TKqECCryptographyX25519*>(back.ECData().ECCryptography.get());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->Mode, phHash);
  EXPECT_TRUE(back.Equals(&ed));

  EXPECT_EQ(KqFailureOf([&] {
              TBytes none;
              x.ExportSSHPublicKey(none);
            }).Code,
            seNotCompatibleFormatWithECKey);
  std::string text;
  // The fingerprint is refused with the same code as the export, so a caller can't get a hash for
  // a key that has no blob.
  EXPECT_EQ(KqFailureOf([&] { x.GetFingerprintText(haSHA2_256, text); }).Code, seNotCompatibleFormatWithECKey);
}

TEST(SSHKeyBlob, MissingPublicValuesAreNotWritten) {
  TKqKey key;
  keytest::FillRSA(key, false);
  // The key keeps its algorithm and exponent but lacks the modulus, so the writer must check each
  // value it needs and not just the key type.
  key.RSAData().N.reset();
  TBytes blob;
  EXPECT_EQ(KqFailureOf([&] { TKqSSHKeyBlob::Write(key, blob); }).Code, seKeyNotReady);
  // A key that was never filled fails with a different code, seStorageNoSet, from one that has a
  // type but lacks a value.
  TKqKey detached;
  EXPECT_EQ(KqFailureOf([&] { detached.ExportSSHPublicKey(blob); }).Code, seStorageNoSet);
}

}  // namespace
}  // namespace tavrin
