// The PKCS#12 reader and the storage import, against files that openssl
// pkcs12 -export and python3-cryptography make at test time: every file
// must give the key and certificates that python3-cryptography's loader
// finds in it. Signed and enveloped safes are built with the library's own
// CMS messages, wallet headers by hand (their DES blocks by pycryptodome).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "base/rtl_streams.h"
#include "pki/asn1/asn1_test_util.h"
#include "pki/cms/kq_cms_enveloped_data.h"
#include "pki/cms/kq_cms_recipient_info.h"
#include "pki/cms/kq_cms_signed_data.h"
#include "pki/cms/kq_cms_signer_info.h"
#include "pki/keys/key_derivation.h"
#include "pki/keys/kq_key.h"
#include "pki/pkcs12/kq_pkcs12.h"
#include "pki/storage/kq_file_storage.h"
#include "pki/storage/kq_memory_storage.h"
#include "pki/x509/kq_certificate.h"
#include "pki/x509/kq_crl.h"
#include "source_dir.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using asn1test::HexBytes;
using asn1test::ReadFileBytes;
using asn1test::RunCommand;
using asn1test::ScratchDir;
using asn1test::SplitLines;

// Passwords travel to the oracle as hex, so that quotes, blanks and UTF-8 bytes do not meet the
// shell.
std::string TextHex(const std::string& Text) { return BytesToHex(TBytes(Text.begin(), Text.end())); }

// Runs the oracle script and returns what it prints, line by line. Args is pasted into the command
// as it stands, so the caller quotes whatever may be empty or hold a blank.
std::vector<std::string> Oracle(const std::string& Args) {
  return SplitLines(
      RunCommand("/usr/bin/python3 " + testing::SourceDir() + "/tests/pki/pkcs12/pkcs12_oracle.py " + Args));
}

// A CA and a leaf it issued (RSA), made once per test executable.
class TPKCS12Files {
 public:
  // The static local runs openssl on first use only; later tests share the same directory. Exports
  // that must live side by side therefore need different names, since a second export under one
  // name replaces the first.
  static const TPKCS12Files& Get() {
    static const TPKCS12Files files;
    return files;
  }
  std::string Path(const std::string& Name) const { return dir_.File(Name); }
  // openssl pkcs12 -export of the leaf with Options into Name.
  std::string Export(const std::string& Name, const std::string& Options) const {
    // Options reaches the shell unescaped, so names with blanks carry their own quotes. Name is
    // relative to the scratch directory because of the cd, while the caller gets the full path
    // back.
    RunCommand("cd " + dir_.Path() + " && openssl pkcs12 -export -inkey leaf.key -in leaf.pem " + Options +
               " -out " + Name + " 2>/dev/null");
    return Path(Name);
  }

 private:
  TPKCS12Files() {
    // The steps are chained with &&, as each needs the files of the one before: the self-signed
    // CA, the leaf's request, then the leaf signed with the CA's key. -nodes leaves both private
    // keys unencrypted, which is why the tests import them with an empty password.
    RunCommand("cd " + dir_.Path() +
               " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30"
               " -subj '/CN=P12 Root' 2>/dev/null"
               " && openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=leaf 2>/dev/null"
               " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30"
               " -out leaf.pem 2>/dev/null");
  }
  ScratchDir dir_;
};

// What python3-cryptography finds in a file.
struct TOracleView {
  TBytes Key;  // PKCS#8, empty for none
  TBytes Certificate;
  std::vector<TBytes> Others;
  std::string Name;
};

TOracleView OracleLoad(const std::string& File, const std::string& Password) {
  TOracleView view;
  // The quotes keep an empty password as an argument of its own. Each line is a tag, a blank and a
  // value, with "-" for an absent item; CA lines may repeat, so they are collected rather than
  // assigned.
  for (const std::string& line : Oracle("load " + File + " '" + TextHex(Password) + "'")) {
    const std::string tag = line.substr(0, line.find(' '));
    const std::string value = line.substr(line.find(' ') + 1);
    if (tag == "KEY" && value != "-") view.Key = HexBytes(value);
    if (tag == "CERT" && value != "-") view.Certificate = HexBytes(value);
    if (tag == "CA") view.Others.push_back(HexBytes(value));
    if (tag == "NAME" && value != "-") {
      // The name comes as hex too and is turned back into its bytes here, so a UTF-8 name can be
      // compared with ItemName directly.
      const TBytes name = HexBytes(value);
      view.Name.assign(name.begin(), name.end());
    }
  }
  return view;
}

class PKCS12Test : public asn1test::PkiTest {
 protected:
  // The storage holds exactly the oracle's key and certificates, and the
  // key reached the oracle's certificate alone.
  static void ExpectSameAsOracle(TKqStorage& Storage, const TOracleView& View, const std::string& What) {
    // The ASSERTs below leave only this helper; the calling test goes on with its next case. What
    // names the case in each message.
    TKqKeyList* keys = Storage.GetKeys();
    ASSERT_EQ(keys->GetCount(), 1) << What;
    TKqKey expected;
    expected.ImportByExFormat(View.Key, kefPKCS8, aaRSA, false);
    EXPECT_TRUE(keys->GetItem(0)->Equals(&expected)) << What;

    TKqCertificateList* certificates = Storage.GetCertificates();
    // The leaf plus the others: a chain file gives 1 + 1 = 2. Together with found == 1 and the
    // membership check, this count leaves no room for a missing or doubled certificate when there
    // is one CA, as in these files.
    ASSERT_EQ(certificates->GetCount(), static_cast<int>(1 + View.Others.size())) << What;
    int found = 0;
    for (int i = 0; i < certificates->GetCount(); ++i) {
      auto* certificate = static_cast<TKqCertificate*>(certificates->GetItem(i));
      const TBytes der = certificate->GetRawData();
      // Certificates are matched by their DER bytes, so neither their order in the storage nor
      // their names matter.
      if (der == View.Certificate) {
        ++found;
        EXPECT_TRUE(certificate->GetKey()->GetIsPrivate()) << What;
        EXPECT_TRUE(certificate->GetKey()->Equals(&expected)) << What;
        // Without a friendly name in the file the storage makes up a name, such as crt1, which the
        // oracle cannot know; the comparison is then left out.
        if (!View.Name.empty()) {
          EXPECT_EQ(certificate->ItemName(), View.Name) << What;
        }
        continue;
      }
      bool other = false;
      for (const TBytes& o : View.Others) other = other || o == der;
      EXPECT_TRUE(other) << What << ": a certificate the oracle does not know";
      EXPECT_FALSE(certificate->GetKey()->GetIsPrivate()) << What << ": the key reached a CA certificate";
    }
    EXPECT_EQ(found, 1) << What;
  }
};

TEST_F(PKCS12Test, OpenSSLFilesImportAsTheOracleReadsThem) {
  const auto& files = TPKCS12Files::Get();
  // Options is what openssl is given, Password what the import and the oracle are given, so the
  // two must agree in every row. The \x escapes spell UTF-8 bytes; in "p\xc3\xa4ss" the escape
  // ends before the "s" because that is no hex digit.
  struct Case {
    const char* Name;
    const char* Options;
    const char* Password;
  } cases[] = {
      {"default", "-passout pass:pw", "pw"},
      {"legacy", "-legacy -passout pass:pw", "pw"},
      {"iter", "-iter 1000 -passout pass:pw", "pw"},
      {"macsha1", "-macalg sha1 -passout pass:pw", "pw"},
      {"aes128", "-keypbe AES-128-CBC -certpbe NONE -passout pass:pw", "pw"},
      {"nomac", "-nomac -passout pass:pw", "pw"},
      {"chain", "-certfile ca.pem -passout pass:pw", "pw"},
      {"chain_legacy", "-legacy -certfile ca.pem -passout pass:pw", "pw"},
      {"named", "-name 'my leaf' -certfile ca.pem -passout pass:pw", "pw"},
      {"unicode", "-name 'cl\xc3\xa9' -passout pass:p\xc3\xa4ss", "p\xc3\xa4ss"},
      {"empty", "-passout pass:", ""},
      {"empty_legacy", "-legacy -certfile ca.pem -passout pass:", ""},
  };
  for (const Case& c : cases) {
    const std::string file = files.Export(std::string(c.Name) + ".p12", c.Options);
    // python3-cryptography (OpenSSL's PKCS12_parse) refuses a file without
    // MAC under a password: its view is that of the same export with one.
    const bool macless = std::string(c.Options).find("-nomac") != std::string::npos;
    // The twin has neither -name nor -certfile, like the one row without a MAC. A further such row
    // with either option would need a twin made with the same options, or the comparison would
    // fail.
    const TOracleView view = macless ? OracleLoad(files.Export("mac_twin.p12", "-passout pass:pw"), c.Password)
                                     : OracleLoad(file, c.Password);
    // Stops before an empty view is used as the expected key, which would blame the import for a
    // file the oracle could not read.
    ASSERT_FALSE(view.Key.empty()) << c.Name;
    TKqMemoryStorage storage;
    storage.ImportFromPKCS12File(file, c.Password);
    ExpectSameAsOracle(storage, view, c.Name);
  }
}

TEST_F(PKCS12Test, CryptographyFilesImport) {
  const auto& files = TPKCS12Files::Get();
  for (const char* password : {"pw", ""}) {
    // *password is false for the empty string, so the two rounds write py_pw.p12 and py_none.p12.
    const std::string file = files.Path(std::string("py_") + (*password ? "pw" : "none") + ".p12");
    Oracle("serialize " + files.Path("") + " " + file + " 'py name' '" + TextHex(password) + "'");
    TKqMemoryStorage storage;
    storage.ImportFromPKCS12File(file, password);
    // The expected view is read back from the written file, so both readers work on the same
    // bytes.
    ExpectSameAsOracle(storage, OracleLoad(file, password), file);
  }
}

// Without local key ids the key goes to the certificate whose public key it
// holds, never to the CA beside it (which would raise 212).
TEST_F(PKCS12Test, FileWithoutLocalKeyIdsPairsByPublicKey) {
  const auto& files = TPKCS12Files::Get();
  // NONE for both encryptions leaves the bags in the clear while the file keeps its MAC. The
  // oracle needs the password for the strip step because removing attributes changes the bytes the
  // MAC covers.
  const std::string plain = files.Export("ids.p12", "-certfile ca.pem -keypbe NONE -certpbe NONE -passout pass:pw");
  const std::string stripped = files.Path("noids.p12");
  Oracle("strip " + plain + " " + stripped + " " + TextHex("pw"));
  RunCommand("openssl pkcs12 -in " + stripped + " -passin pass:pw -noout");  // the MAC holds

  // The file is first read into a processor to prove that the ids are really gone; with ids left
  // in, the pairing by public key would not be what the test exercises.
  TKqPKCS12Processor processor;
  processor.ImportFromFile(stripped, "pw");
  ASSERT_EQ(processor.KeyBags.size(), 1u);
  ASSERT_EQ(processor.CertificateBags.size(), 2u);
  for (const auto& bag : processor.CertificateBags) EXPECT_TRUE(bag->LocalKeyId.empty());
  TKqMemoryStorage storage;
  // Takes the bags already read, so the storage works on exactly what was checked above.
  storage.ImportFromPKCS12(processor);
  ExpectSameAsOracle(storage, OracleLoad(stripped, "pw"), "no ids");
}

TEST_F(PKCS12Test, BagAttributesAndProcessorLifecycle) {
  const auto& files = TPKCS12Files::Get();
  const std::string file = files.Export("attrs.p12", "-name 'my leaf' -certfile ca.pem -passout pass:pw");
  TKqPKCS12Processor processor;
  processor.ImportFromFile(file, "pw");
  ASSERT_EQ(processor.KeyBags.size(), 1u);
  ASSERT_EQ(processor.CertificateBags.size(), 2u);
  EXPECT_EQ(processor.KeyBags[0]->FriendlyName, "my leaf");
  EXPECT_FALSE(processor.KeyBags[0]->LocalKeyId.empty());
  // -name applies to the key and the leaf, not to the CA from -certfile. Exactly one of the two
  // certificate bags may therefore carry the name, and its local key id must be the key's.
  int named = 0;
  for (const auto& bag : processor.CertificateBags)
    if (bag->FriendlyName == "my leaf") {
      ++named;
      EXPECT_EQ(bag->LocalKeyId, processor.KeyBags[0]->LocalKeyId);
    }
  EXPECT_EQ(named, 1);
  EXPECT_TRUE(processor.CRLBags.empty());
  EXPECT_TRUE(processor.SecretBags.empty());

  // A second import starts from nothing; the same stream read again from
  // its end starts over at its start.
  TMemoryStream stream;
  stream.LoadFromFile(file);
  stream.SetPosition(stream.GetSize());
  // The counts stay at 1 and 2; an import that added to the old bags would give 2 and 4.
  processor.ImportFromStream(stream, "pw");
  EXPECT_EQ(processor.KeyBags.size(), 1u);
  EXPECT_EQ(processor.CertificateBags.size(), 2u);
  processor.Clear();
  EXPECT_TRUE(processor.KeyBags.empty() && processor.CertificateBags.empty());
}

TEST_F(PKCS12Test, RefusedFiles) {
  const auto& files = TPKCS12Files::Get();
  const std::string file = files.Export("refused.p12", "-certfile ca.pem -passout pass:pw");
  const TBytes good = ReadFileBytes(file);

  // A wrong password fails at the MAC, before any bag is read.
  TKqPKCS12Processor processor;
  // A good import fills the bags first, so that finding them empty after the failure shows that
  // the failed import cleared them.
  processor.ImportFromFile(file, "pw");
  ExpectKqError(sePKCS12DataBroken, [&] { processor.ImportFromFile(file, "wrong"); }, "wrong password");
  EXPECT_TRUE(processor.KeyBags.empty() && processor.CertificateBags.empty());
  // An empty password is one more wrong password, not a request to skip the MAC.
  ExpectKqError(sePKCS12DataBroken, [&] { processor.ImportFromFile(file, ""); }, "empty instead of a password");

  // Version 2 (the INTEGER after the outer header), garbage, a truncation.
  TBytes version2 = good;
  // Finds the first byte inside the outer SEQUENCE. A long-form length such as 82 xx xx has its
  // high bit set and names two more bytes, so at is 2 + 2 = 4; a short length gives 2. The INTEGER
  // 02 01 03 then has its value at at + 2.
  const size_t at = (version2[1] & 0x80) ? 2 + (version2[1] & 0x7f) : 2;
  ASSERT_EQ(version2[at], 0x02);
  ASSERT_EQ(version2[at + 2], 0x03);
  // Changes one byte in place, so all lengths still fit and only the version can be the reason for
  // the refusal.
  version2[at + 2] = 0x02;
  // The outer header survives the cut and declares more bytes than are left.
  TBytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  for (const TBytes& bad : {version2, HexBytes("01 02 03 04"), truncated}) {
    TMemoryStream stream;
    stream.Write(bad.data(), static_cast<int64_t>(bad.size()));
    stream.SetPosition(0);
    ExpectKqError(seWrongPKCS12Context, [&] { processor.ImportFromStream(stream, "pw"); }, "bad PFX");
  }

  // Without a MAC a wrong password meets the encrypted safe's padding (or
  // the key bag's), and fails.
  const std::string nomac = files.Export("refused_nomac.p12", "-legacy -nomac -passout pass:pw");
  try {
    processor.ImportFromFile(nomac, "wrong");
    ADD_FAILURE() << "a wrong password without a MAC was accepted";
  } catch (const EKqError& e) {
    // Each export draws new salts, so the bytes a wrong key produces differ from run to run and so
    // may the point where they fail. Either code is accepted for that reason.
    EXPECT_TRUE(e.ErrorCode == sePKCS12DataBroken || e.ErrorCode == seBrokenKey) << e.what();
  }
}

// DER helpers for the hand-built files.
TBytes Der(uint8_t Tag, const TBytes& Content) {
  // Writes tag, length and content. Lengths below 128, zero included, take one byte; 300 (0x12C)
  // becomes 82 01 2C, where 0x80 | 2 announces two length bytes.
  TBytes out{Tag};
  const size_t n = Content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    TBytes length;
    // Takes the low byte first and inserts at the front, which puts the most significant byte
    // first without leading zeros: 2C, then 01 before it.
    for (size_t v = n; v; v >>= 8) length.insert(length.begin(), static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(0x80 | length.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), Content.begin(), Content.end());
  return out;
}
// Joins encoded elements with no tag of its own; the caller wraps the result in Der.
TBytes Cat(std::initializer_list<TBytes> Parts) {
  TBytes out;
  for (const TBytes& p : Parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Tag and length are already in these bytes, so the value goes into Cat directly and not through
// Der.
const TBytes kDataOID = HexBytes("06 09 2A 86 48 86 F7 0D 01 07 01");
// A PFX without MAC around the AuthSafe ContentInfo.
TBytes Pfx(const TBytes& AuthSafe) { return Der(0x30, Cat({HexBytes("02 01 03"), AuthSafe})); }
// A ContentInfo of the plain data type: the content sits in an OCTET STRING inside an explicit
// [0].
TBytes DataInfo(const TBytes& Content) { return Der(0x30, Cat({kDataOID, Der(0xA0, Der(0x04, Content))})); }

// The certificate file brings only the public key; the second import puts the private key into the
// same object. Signing and opening enveloped data need that half. The caller owns the result.
std::unique_ptr<TKqCertificate> LeafWithKey() {
  const auto& files = TPKCS12Files::Get();
  auto certificate = std::make_unique<TKqCertificate>();
  certificate->ImportFromFile(files.Path("leaf.pem"));
  certificate->GetKey()->ImportFromFile(files.Path("leaf.key"), "");
  return certificate;
}

// Returns the decoded safes in the order the oracle prints them and hands the AuthSafe out through
// the parameter. Without such a line AuthSafe stays as it was, so a caller that needs it checks
// that it is not empty.
std::vector<TBytes> PlainSafes(const std::string& File, TBytes& AuthSafe) {
  std::vector<TBytes> safes;
  for (const std::string& line : Oracle("safes " + File)) {
    // rfind with position 0 matches at the start of the line only, so "SAFE " does not also match
    // an AUTHSAFE line. 9 and 5 are the lengths of the two prefixes.
    if (line.rfind("AUTHSAFE ", 0) == 0) AuthSafe = HexBytes(line.substr(9));
    if (line.rfind("SAFE ", 0) == 0) safes.push_back(HexBytes(line.substr(5)));
  }
  return safes;
}

// Puts bytes built in memory through the same stream import that files take.
void ImportBytes(TKqPKCS12Processor& Processor, const TBytes& File, const std::string& Password) {
  TMemoryStream stream;
  stream.Write(File.data(), static_cast<int64_t>(File.size()));
  stream.SetPosition(0);
  Processor.ImportFromStream(stream, Password);
}

// The iteration counts a file declares are held to the limit before they
// are run, the MAC's first: under a limit below openssl's default 2048 its
// file is refused naming the count, and it imports again once the limit
// is back.
TEST_F(PKCS12Test, IterationCountsAboveTheLimitAreRefused) {
  const std::string file = TPKCS12Files::Get().Export("limits.p12", "-passout pass:pw");
  // The limits belong to the process, not to the processor, so they are saved here and put back
  // before the test ends; otherwise later tests would have openssl's default files refused too.
  const TKqKeyFileWorkLimits saved = KeyFileWorkLimits();
  TKqKeyFileWorkLimits tight = saved;
  tight.MaxIterations = 1000;
  SetKeyFileWorkLimits(tight);
  TKqPKCS12Processor processor;
  try {
    processor.ImportFromFile(file, "pw");
    ADD_FAILURE() << "imported";
  } catch (const EKqError& e) {
    EXPECT_EQ(e.ErrorCode, seUnsupportedKeyEncryption);
    EXPECT_NE(std::string(e.what()).find("PKCS#12 MAC iteration count 2048 is above the limit of 1000"),
              std::string::npos)
        << e.what();
  }
  // Without a MAC, the shrouded key bag's PBKDF2 count is the one refused.
  const std::string nomac = TPKCS12Files::Get().Export("limits_nomac.p12", "-nomac -passout pass:pw");
  // The limit of 1000 still holds here; only the file differs.
  try {
    processor.ImportFromFile(nomac, "pw");
    ADD_FAILURE() << "imported";
  } catch (const EKqError& e) {
    EXPECT_EQ(e.ErrorCode, seUnsupportedKeyEncryption);
    EXPECT_NE(std::string(e.what()).find("PBKDF2 iteration count 2048"), std::string::npos) << e.what();
  }
  // Both files import once the old limits are back, which shows that the count was the reason for
  // the refusals and not the files.
  SetKeyFileWorkLimits(saved);
  processor.ImportFromFile(file, "pw");
  EXPECT_FALSE(processor.KeyBags.empty());
  processor.ImportFromFile(nomac, "pw");
  EXPECT_FALSE(processor.KeyBags.empty());
}

TEST_F(PKCS12Test, SignedAuthenticatedSafeNeedsCertificateSign) {
  // With no encryption and no MAC, nothing in this file depends on the password; what decides the
  // imports below is the signature alone.
  const std::string file =
      TPKCS12Files::Get().Export("tosign.p12", "-certfile ca.pem -keypbe NONE -certpbe NONE -nomac -passout pass:pw");
  TBytes authSafe;
  PlainSafes(file, authSafe);
  ASSERT_FALSE(authSafe.empty());
  auto signer = LeafWithKey();
  TKqCMSSignedData message;
  // The signature covers the AuthSafe bytes, and the resulting CMS message takes the place of the
  // plain data ContentInfo in the PFX.
  message.SetContent(authSafe);
  TKqCMSSignerInfo info(signer.get());
  message.AddSignature(&info);
  const TBytes pfx = Pfx(message.EncodeToBytes(true));

  TKqPKCS12Processor processor;
  ExpectKqError(seCertificateSignNotSet, [&] { ImportBytes(processor, pfx, "pw"); }, "no CertificateSign");
  // Loaded without the private key: the public key in the certificate is enough to verify.
  auto verifier = std::make_unique<TKqCertificate>();
  verifier->ImportFromFile(TPKCS12Files::Get().Path("leaf.pem"));
  // CertificateSign is given a plain pointer from a unique_ptr that stays with the test, so the
  // certificate must live until the import is done.
  processor.CertificateSign = verifier.get();
  ImportBytes(processor, pfx, "pw");
  EXPECT_EQ(processor.KeyBags.size(), 1u);
  EXPECT_EQ(processor.CertificateBags.size(), 2u);

  // Another certificate does not verify it.
  auto other = std::make_unique<TKqCertificate>();
  // The CA issued the leaf but did not sign this message, so its key must not pass. Only the
  // exception type is checked here, not the code.
  other->ImportFromFile(TPKCS12Files::Get().Path("ca.pem"));
  processor.CertificateSign = other.get();
  EXPECT_THROW(ImportBytes(processor, pfx, "pw"), EKqError);
}

TEST_F(PKCS12Test, EnvelopedSafesNeedCertificateEnc) {
  const std::string file =
      TPKCS12Files::Get().Export("toseal.p12", "-certfile ca.pem -keypbe NONE -certpbe NONE -nomac -passout pass:pw");
  TBytes authSafe;
  const std::vector<TBytes> safes = PlainSafes(file, authSafe);
  // openssl puts the certificates and the key into separate safes. Each one gets its own enveloped
  // message below, so the import has to open two.
  ASSERT_EQ(safes.size(), 2u);
  auto recipient = LeafWithKey();
  TBytes infos;
  for (const TBytes& safe : safes) {
    TKqCMSEnvelopedData message;
    // Every message encrypts one SafeContents under AES-256 and is addressed to the leaf.
    message.Init(safe, saAES256_cbc);
    TKqCMSRecipient to(recipient.get());
    message.AddRecipient(&to);
    const TBytes encoded = message.EncodeToBytes();
    // The encoded messages are laid end to end and become the elements of one SEQUENCE below,
    // which is the form of an authenticated safe with several parts.
    infos.insert(infos.end(), encoded.begin(), encoded.end());
  }
  const TBytes pfx = Pfx(DataInfo(Der(0x30, infos)));

  TKqPKCS12Processor processor;
  ExpectKqError(seCertificateEncNotSet, [&] { ImportBytes(processor, pfx, "pw"); }, "no CertificateEnc");
  // This certificate carries its private key, from LeafWithKey; the public half alone could not
  // open the messages.
  processor.CertificateEnc = recipient.get();
  ImportBytes(processor, pfx, "pw");
  TKqMemoryStorage storage;
  storage.ImportFromPKCS12(processor);
  // The expected view comes from an ordinary password export of the same key and certificates.
  ExpectSameAsOracle(storage, OracleLoad(TPKCS12Files::Get().Export("sealed_twin.p12", "-certfile ca.pem -passout pass:pw"), "pw"),
                     "enveloped");
}

// Bags of every kind, nested safe contents bags, unknown bags and a bag
// without attributes, in one SafeContents read directly.
TEST_F(PKCS12Test, SafeContentsBagsOfEveryKind) {
  const auto& files = TPKCS12Files::Get();
  // Gives the CA as DER and the leaf's key as unencrypted PKCS#8, the forms in which the bags
  // below hold them.
  RunCommand("cd " + files.Path("") +
             " && openssl x509 -in ca.pem -outform DER -out ca.der"
             " && openssl pkcs8 -topk8 -nocrypt -in leaf.key -outform DER -out leaf.p8");
  const TBytes caDer = ReadFileBytes(files.Path("ca.der"));
  const TBytes keyDer = ReadFileBytes(files.Path("leaf.p8"));
  // openssl ca wants a database and a configuration even for a list without entries, so an empty
  // index.txt and a minimal crl.cnf are made first. The doubled backslashes leave \n for printf to
  // turn into line ends.
  RunCommand("cd " + files.Path("") +
             " && touch index.txt && printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\n"
             "default_md=sha256\\ndefault_crl_days=30\\n' > crl.cnf"
             " && openssl ca -gencrl -keyfile ca.key -cert ca.pem -out crl.pem -config crl.cnf 2>/dev/null"
             " && openssl crl -in crl.pem -outform DER -out crl.der");
  const TBytes crlDer = ReadFileBytes(files.Path("crl.der"));
  ASSERT_FALSE(crlDer.empty());

  // The bag types share these ten bytes and differ in the last one, which bagId appends: 1 key, 3
  // certificate, 4 CRL, 5 secret, 6 nested safe contents.
  const TBytes oidPrefix = HexBytes("2A 86 48 86 F7 0D 01 0C 0A 01");
  auto bagId = [&](uint8_t n) { return Der(0x06, Cat({oidPrefix, TBytes{n}})); };
  auto friendly = [&](const std::string& name) {
    TBytes bmp;
    // A BMPString has two bytes per character, high byte first, so "k" becomes 00 6B. The zero
    // high byte limits this helper to ASCII names.
    for (char ch : name) bmp.insert(bmp.end(), {0, static_cast<uint8_t>(ch)});
    return Der(0x31, Der(0x30, Cat({HexBytes("06 09 2A 86 48 86 F7 0D 01 09 14"), Der(0x31, Der(0x1E, bmp))})));
  };
  // Certificate, CRL and secret bags share this inner shape: a type identifier, then the value in
  // an explicit [0].
  auto typed = [&](const TBytes& type, const TBytes& value) {
    return Der(0x30, Cat({type, Der(0xA0, value)}));
  };
  const TBytes x509Cert = HexBytes("06 0A 2A 86 48 86 F7 0D 01 09 16 01");
  const TBytes sdsiCert = HexBytes("06 0A 2A 86 48 86 F7 0D 01 09 16 02");
  const TBytes x509Crl = HexBytes("06 0A 2A 86 48 86 F7 0D 01 09 17 01");
  const std::string caBase64 = TBase64::EncodeText(caDer);
  // This certificate type holds Base64 text in an IA5String, where the X.509 type holds the DER in
  // an OCTET STRING. Both must lead to the same certificate.
  const TBytes sdsiValue = Der(0x16, TBytes(caBase64.begin(), caBase64.end()));

  // The PKCS#8 structure sits in the bag unencrypted, so the empty password given below plays no
  // part.
  const TBytes keyBag = Der(0x30, Cat({bagId(1), Der(0xA0, keyDer), friendly("k")}));
  const TBytes crlBag = Der(0x30, Cat({bagId(4), Der(0xA0, typed(x509Crl, Der(0x04, crlDer)))}));
  const TBytes secretBag =
      Der(0x30, Cat({bagId(5), Der(0xA0, typed(HexBytes("06 03 2A 03 04"), Der(0x04, HexBytes("53 45 43")))),
                     friendly("s")}));
  // An identifier that matches no bag type, with a NULL as its value. It must be passed over
  // without an error, and the bags after it must still be read.
  const TBytes unknownBag = Der(0x30, Cat({HexBytes("06 03 2A 03 05"), Der(0xA0, HexBytes("05 00"))}));
  const TBytes sdsiBag = Der(0x30, Cat({bagId(3), Der(0xA0, typed(sdsiCert, sdsiValue))}));
  // A certificate bag three safe contents bags down.
  TBytes nested = Der(0x30, Der(0x30, Cat({bagId(3), Der(0xA0, typed(x509Cert, Der(0x04, caDer))), friendly("deep")})));
  // Each round wraps the previous SafeContents in a bag of type 6 and that bag in a new
  // SafeContents.
  for (int depth = 0; depth < 3; ++depth) nested = Der(0x30, Der(0x30, Cat({bagId(6), Der(0xA0, nested)})));
  const TBytes safe = Der(0x30, Cat({keyBag, crlBag, secretBag, unknownBag, sdsiBag}));

  TKqPKCS12Processor processor;
  // ImportSafeContents adds to the lists and does not clear them. The Base64 certificate is
  // therefore at index 0 and the nested one from the next call at index 1, as the checks below
  // expect.
  processor.ImportSafeContents(safe, "");
  processor.ImportSafeContents(Der(0x04, nested), "");  // inside an OCTET STRING
  ASSERT_EQ(processor.KeyBags.size(), 1u);
  EXPECT_EQ(processor.KeyBags[0]->FriendlyName, "k");
  ASSERT_EQ(processor.CRLBags.size(), 1u);
  EXPECT_EQ(static_cast<TKqCRL*>(processor.CRLBags[0]->Item.get())->GetRawData(), crlDer);
  ASSERT_EQ(processor.SecretBags.size(), 1u);
  EXPECT_EQ(processor.SecretBags[0]->SecretTypeId, "1.2.3.4");
  EXPECT_EQ(processor.SecretBags[0]->SecretValue, HexBytes("53 45 43"));
  // A secret has no object of its own; its type and value are all there is.
  EXPECT_EQ(processor.SecretBags[0]->Item, nullptr);
  ASSERT_EQ(processor.CertificateBags.size(), 2u);
  EXPECT_EQ(static_cast<TKqCertificate*>(processor.CertificateBags[0]->Item.get())->GetRawData(), caDer);
  EXPECT_EQ(processor.CertificateBags[1]->FriendlyName, "deep");
  EXPECT_EQ(static_cast<TKqCertificate*>(processor.CertificateBags[1]->Item.get())->GetRawData(), caDer);

  // A CRL bag of another type, a certificate bag of another type, a key bag
  // that holds no key; nesting without end.
  const TBytes badCrl = Der(0x30, Der(0x30, Cat({bagId(4), Der(0xA0, typed(x509Cert, Der(0x04, crlDer)))})));
  // The content is a valid certificate under the CRL type, so only the identifier can cause the
  // refusal; badCrl is built the same way round the other side.
  const TBytes badCert = Der(0x30, Der(0x30, Cat({bagId(3), Der(0xA0, typed(x509Crl, Der(0x04, caDer)))})));
  // Well-formed DER, a SEQUENCE with just the INTEGER 0, so the error must come from reading it as
  // a key and has a different code.
  const TBytes badKey = Der(0x30, Der(0x30, Cat({bagId(1), Der(0xA0, HexBytes("30 03 02 01 00"))})));
  ExpectKqError(seWrongPKCS12Context, [&] { processor.ImportSafeContents(badCrl, ""); }, "CRL bag type");
  ExpectKqError(seWrongPKCS12Context, [&] { processor.ImportSafeContents(badCert, ""); }, "certificate bag type");
  ExpectKqError(seBrokenKey, [&] { processor.ImportSafeContents(badKey, ""); }, "key bag");
  TBytes deep = Der(0x30, TBytes());
  // Counting from 0 through MaxSafeContentsDepth + 1 makes MaxSafeContentsDepth + 2 layers, one
  // more than is needed to pass the limit. The innermost contents are empty, so nothing but the
  // depth can be refused.
  for (int depth = 0; depth <= TKqPKCS12Processor::MaxSafeContentsDepth + 1; ++depth)
    deep = Der(0x30, Der(0x30, Cat({bagId(6), Der(0xA0, deep)})));
  ExpectKqError(seWrongPKCS12Context, [&] { processor.ImportSafeContents(deep, ""); }, "nesting");
  // Bags read before a failure stay.
  EXPECT_EQ(processor.CertificateBags.size(), 2u);
}

// The wallet header: 13 fixed bytes, the DES key and the encrypted
// password as hex text.
TBytes WalletHeader(char Version, const std::string& Marker, const std::string& Rest) {
  // 3 bytes, the version character, 7 filler bytes and the two-byte marker make the 13; Rest
  // follows with no length before it.
  TBytes h = HexBytes("A1 F8 4E");
  h.push_back(static_cast<uint8_t>(Version));
  const TBytes filler = HexBytes("00 00 00 06 00 00 00");
  h.insert(h.end(), filler.begin(), filler.end());
  h.insert(h.end(), Marker.begin(), Marker.end());
  h.insert(h.end(), Rest.begin(), Rest.end());
  return h;
}

std::string DESWalletText(const std::string& PlainHex) {
  const std::string key = "0123456789abcdef";
  // The key is 8 bytes written as 16 hex digits and stands in front of its own ciphertext. at(0)
  // throws when the oracle printed nothing, instead of building a header without a password.
  return key + Oracle("des " + key + " " + PlainHex).at(0);
}

TEST_F(PKCS12Test, WalletHeaders) {
  const std::string file = TPKCS12Files::Get().Export("wallet.p12", "-passout pass:wallet-password-1");
  const TBytes p12 = ReadFileBytes(file);
  // "wallet-password-1" is 17 bytes: 7 bytes of padding make 24.
  const std::string padded = TextHex("wallet-password-1") + "07070707070707";
  // The PKCS#12 file follows the header unchanged.
  const TBytes wallet = Cat({WalletHeader('7', "A5", DESWalletText(padded)), p12});

  TMemoryStream stream;
  stream.Write(wallet.data(), static_cast<int64_t>(wallet.size()));
  stream.SetPosition(0);
  TSecretString password;
  TKqPKCS12Processor::ReadWalletHeader(password, stream);
  EXPECT_EQ(password, "wallet-password-1");
  // 13 header bytes, 16 digits of key and 48 digits for the 24 encrypted bytes make 77. The stream
  // now stands at the first byte of the PKCS#12 file, where the storage import goes on.
  EXPECT_EQ(stream.GetPosition(), 77);
  TKqMemoryStorage storage;
  storage.ImportFromPKCS12Stream(stream, password.str());
  ExpectSameAsOracle(storage, OracleLoad(file, "wallet-password-1"), "wallet");

  // With the "x" before them these make 64 characters, the right length, so only the character
  // that is not hex can be at fault.
  const std::string zeros(63, '0');
  // The padding rows all decrypt to 24 bytes. 21 bytes of text and 00 00 00 end in a count of 0;
  // 15 bytes and nine 09 are consistent but longer than the 8-byte block; 21 bytes and 01 02 03
  // end in 3 while the bytes before it differ.
  struct Case {
    const char* What;
    // The cuts at 45 and 60 fall inside the 64 hex characters that end at 77. The cut at 77 leaves
    // a complete header with no file behind it, which is refused as well.
    TBytes File;
    TKqErrorCode Code;
  } cases[] = {
      {"padding 0", Cat({WalletHeader('7', "A5", DESWalletText(TextHex("wallet-password-12345") + "000000")), p12}),
       sePKCS12DataBroken},
      {"padding 9", Cat({WalletHeader('7', "A5", DESWalletText(TextHex("wallet-password") + "090909090909090909")), p12}),
       sePKCS12DataBroken},
      {"uneven padding", Cat({WalletHeader('6', "A5", DESWalletText(TextHex("wallet-password-12345") + "010203")), p12}),
       sePKCS12DataBroken},
      {"45 bytes", TBytes(wallet.begin(), wallet.begin() + 45), sePKCS12DataBroken},
      {"header alone", TBytes(wallet.begin(), wallet.begin() + 77), sePKCS12DataBroken},
      {"short DES text", TBytes(wallet.begin(), wallet.begin() + 60), sePKCS12DataBroken},
      {"not hex", Cat({WalletHeader('7', "A5", "x" + zeros), p12}), sePKCS12DataBroken},
      {"version 9", Cat({WalletHeader('9', "A5", DESWalletText(padded)), p12}), sePKCS12DataBroken},
      {"other marker", Cat({WalletHeader('8', "B5", DESWalletText(padded)), p12}), sePKCS12DataBroken},
      {"AES marker", Cat({WalletHeader('8', std::string("!\x06", 2), std::string(32, 'k')), p12}),
       seUnsupportedKeyEncryption},
  };
  for (const Case& c : cases) {
    TMemoryStream s;
    s.Write(c.File.data(), static_cast<int64_t>(c.File.size()));
    s.SetPosition(0);
    // The preset value shows that the password is written only when the whole header has been
    // accepted.
    TSecretString out = "untouched";
    ExpectKqError(c.Code, [&] { TKqPKCS12Processor::ReadWalletHeader(out, s); }, c.What);
    EXPECT_EQ(out, "untouched") << c.What;
  }
}

TEST_F(PKCS12Test, StorageImportNamesAndSkipsEqualItems) {
  const auto& files = TPKCS12Files::Get();
  const std::string named = files.Export("store_named.p12", "-name 'my leaf' -certfile ca.pem -passout pass:pw");
  const std::string unnamed = files.Export("store_unnamed.p12", "-certfile ca.pem -passout pass:pw");
  TKqMemoryStorage storage;
  // A key of that friendly name already there.
  auto first = std::make_unique<TKqKey>();
  // The CA's key differs from the leaf's, so the import meets a taken name and not an equal key.
  first->ImportFromFile(files.Path("ca.key"), "");
  first->SetItemName("my leaf");
  storage.GetKeys()->Add(std::move(first), true);

  storage.ImportFromPKCS12File(named, "pw");
  // The CA key put there above and the imported leaf key. As "my leaf" is taken, the imported key
  // gets a generated name and the existing one is not replaced.
  EXPECT_EQ(storage.GetKeys()->GetCount(), 2);
  EXPECT_NE(storage.GetKeys()->FindItem("key1"), nullptr);
  // Keys and certificates have separate names: "my leaf" is still free here although a key holds
  // it. The CA has no friendly name and gets a generated one.
  EXPECT_NE(storage.GetCertificates()->FindItem("my leaf"), nullptr);
  EXPECT_NE(storage.GetCertificates()->FindItem("crt0"), nullptr);

  // The same file twice, and the same items in another file, add nothing.
  storage.ImportFromPKCS12File(named, "pw");
  // This file gives the same key and certificates without the name, so equality must rest on their
  // contents; a comparison by name would add them again.
  storage.ImportFromPKCS12File(unnamed, "pw");
  EXPECT_EQ(storage.GetKeys()->GetCount(), 2);
  EXPECT_EQ(storage.GetCertificates()->GetCount(), 2);
}

TEST_F(PKCS12Test, FileStorageKeepsPathFriendlyNamesOut) {
  const auto& files = TPKCS12Files::Get();
  const std::string file = files.Export("dotdot.p12", "-name '../x' -passout pass:pw");
  ScratchDir dir;
  // The store lies one level below a fresh scratch directory, so a file written under the name
  // ../x would land in dir, where the listing below would show it.
  const std::string store = dir.File("store");
  TKqFileStorage storage;
  storage.SetPath(store);
  // The storage's own password, separate from the "pw" that opens the PKCS#12 file.
  storage.SetPassword("storage password");
  storage.ImportFromPKCS12File(file, "pw");
  EXPECT_NE(storage.GetKeys()->FindItem("key1"), nullptr);
  EXPECT_NE(storage.GetCertificates()->FindItem("crt1"), nullptr);
  std::vector<std::string> outside, inside;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    outside.push_back(entry.path().filename().string());
  for (const auto& entry : std::filesystem::directory_iterator(store))
    inside.push_back(entry.path().filename().string());
  // Anything beside the store would be a second entry and fail this comparison.
  EXPECT_EQ(outside, std::vector<std::string>{"store"});
  // directory_iterator gives entries in no fixed order, so the two names are sorted before they
  // are compared.
  std::sort(inside.begin(), inside.end());
  EXPECT_EQ(inside, (std::vector<std::string>{"crt1.crt", "key1.key"}));

  // Read back from the files: the same key.
  TKqFileStorage again;
  // A second storage object on the same path has none of the first one's items in memory, so what
  // it returns has to come from the files. It needs the same password.
  again.SetPath(store);
  again.SetPassword("storage password");
  ASSERT_EQ(again.GetKeys()->GetCount(), 1);
  TKqKey expected;
  expected.ImportFromFile(files.Path("leaf.key"), "");
  EXPECT_TRUE(again.GetKeys()->GetItem(0)->Equals(&expected));
}

}  // namespace
}  // namespace tavrin
