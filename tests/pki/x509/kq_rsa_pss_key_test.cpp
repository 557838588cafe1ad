// RSASSA-PSS public keys in certificates (RFC 4055), made by openssl: the
// key is built as an RSA key that makes PSS signatures only, within the
// restriction its parameters name, and certificates signed by such a key
// check against it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pki/asn1/asn1_test_util.h"
#include "pki/keys/kq_key.h"
#include "pki/x509/kq_certificate.h"
#include "pki/x509/kq_rsa_params.h"

namespace tavrin {
namespace {

using asn1test::ReadFileBytes;
using asn1test::RunCommand;
using asn1test::ScratchDir;

// A root with an unrestricted RSASSA-PSS key, a leaf whose key is
// restricted to SHA-256 with a salt of at least 32 bytes signed by it, an
// rsaEncryption certificate, and a message signed by each PSS key.
class PssFiles {
 public:
  static const PssFiles& Get() {
    static const PssFiles files;
    return files;
  }
  std::string Path(const std::string& Name) const { return Dir.File(Name); }

 private:
  PssFiles() {
    const std::string d = Dir.Path() + "/";
    auto run = [&](const std::string& command) { RunCommand("cd " + d + " && " + command + " 2>/dev/null"); };
    run("openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out root.key");
    run("openssl req -x509 -new -key root.key -subj '/CN=PSS Root' -days 30 -out root.pem");
    run("openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_pss_keygen_md:sha256 "
        "-pkeyopt rsa_pss_keygen_mgf1_md:sha256 -pkeyopt rsa_pss_keygen_saltlen:32 -out leaf.key");
    run("openssl req -new -key leaf.key -subj '/CN=PSS Leaf' -out leaf.csr");
    run("openssl x509 -req -in leaf.csr -CA root.pem -CAkey root.key -days 10 -set_serial 7 -out leaf.pem");
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -subj '/CN=RSA' -days 30 -out rsa.pem");
    run("printf 'signed by a PSS key' > message");
    run("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sign leaf.key "
        "-out leaf.sig message");
    run("openssl dgst -sha384 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:48 -sign root.key "
        "-out root.sig message");
  }
  ScratchDir Dir;
};

std::unique_ptr<TKqCertificate> Load(const std::string& Name) {
  auto certificate = std::make_unique<TKqCertificate>();
  certificate->ImportFromFile(PssFiles::Get().Path(Name));
  return certificate;
}

void Pss(TKqPSSParams& Params, TKqHashAlgorithm Hash, int32_t Salt) {
  Params.HashAlgorithm = Hash;
  Params.MaskGenHashAlgorithm = Hash;
  Params.SaltLength = Salt;
}

using RsaPssKeyTest = asn1test::PkiTest;

TEST_F(RsaPssKeyTest, KeysAreBuiltAndSignaturesOfOpenSslVerify) {
  auto root = Load("root.pem");
  auto leaf = Load("leaf.pem");
  for (TKqCertificate* c : {root.get(), leaf.get()}) {
    ASSERT_EQ(c->GetKey()->GetAlgorithm(), aaRSA);
    EXPECT_EQ(c->GetKey()->GetBitCount(), 2048);
    EXPECT_TRUE(c->GetKeyIsRSASSAPSS());
  }
  EXPECT_FALSE(Load("rsa.pem")->GetKeyIsRSASSAPSS());

  const TBytes message = ReadFileBytes(PssFiles::Get().Path("message"));
  TKqPSSParams pss;
  Pss(pss, haSHA2_256, 32);
  EXPECT_TRUE(leaf->GetKey()->Verify(message, ReadFileBytes(PssFiles::Get().Path("leaf.sig")), haSHA2_256, pmPSS, &pss));
  Pss(pss, haSHA2_384, 48);
  EXPECT_TRUE(root->GetKey()->Verify(message, ReadFileBytes(PssFiles::Get().Path("root.sig")), haSHA2_384, pmPSS, &pss));
  EXPECT_FALSE(root->GetKey()->Verify(message, ReadFileBytes(PssFiles::Get().Path("leaf.sig")), haSHA2_384, pmPSS, &pss));
}

TEST_F(RsaPssKeyTest, CertificatesSignedByAPssKeyCheckAgainstIt) {
  auto root = Load("root.pem");
  auto leaf = Load("leaf.pem");
  auto rsa = Load("rsa.pem");
  EXPECT_TRUE(root->GetIsSelfSigned());
  EXPECT_TRUE(leaf->VerifySignature(root.get()));
  EXPECT_FALSE(leaf->VerifySignature(rsa.get()));
  EXPECT_FALSE(rsa->VerifySignature(root.get()));
  // The signature algorithm of a PSS key's certificate is PSS.
  EXPECT_EQ(leaf->GetSignatureAlgorithm()->GetPaddingMode(), pmPSS);
}

TEST_F(RsaPssKeyTest, ParametersRestrictWhatTheKeyMaySign) {
  auto root = Load("root.pem");
  auto leaf = Load("leaf.pem");
  auto rsa = Load("rsa.pem");
  struct Case {
    const char* Name;
    TKqPaddingMode Padding;
    TKqHashAlgorithm Hash;
    int32_t Salt;
    bool Root, Leaf, Rsa;
  };
  const Case cases[] = {
      {"Sha256Salt32", pmPSS, haSHA2_256, 32, true, true, true},
      {"LongerSalt", pmPSS, haSHA2_256, 64, true, true, true},
      {"ShorterSalt", pmPSS, haSHA2_256, 20, true, false, true},
      {"OtherHash", pmPSS, haSHA2_384, 48, true, false, true},
      {"Pkcs1", pmPKCS1, haSHA2_256, 0, false, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    TKqPSSParams used;
    Pss(used, k.Hash, k.Salt);
    EXPECT_EQ(root->KeyAllowsSignature(k.Padding, &used), k.Root);
    EXPECT_EQ(leaf->KeyAllowsSignature(k.Padding, &used), k.Leaf);
    EXPECT_EQ(rsa->KeyAllowsSignature(k.Padding, &used), k.Rsa);
  }
  // Another mask function's hash is another restriction.
  TKqPSSParams used;
  Pss(used, haSHA2_256, 32);
  used.MaskGenHashAlgorithm = haSHA1;
  EXPECT_FALSE(leaf->KeyAllowsSignature(pmPSS, &used));
}

}  // namespace
}  // namespace tavrin
