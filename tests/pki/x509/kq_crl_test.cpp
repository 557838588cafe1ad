// Revocation lists against openssl and python3-cryptography: lists made by
// `openssl ca -gencrl` (with and without entries, PKCS#1 and PSS, forged by
// another key under the same name) load as DER and PEM with openssl's dates,
// export the PEM openssl writes, and verify against the right issuer only;
// an indirect list built with python3-cryptography answers revocation
// questions the same before and after its entries are decoded, reasons
// included; scope follows the issuing distribution point. Downloads run
// against python3 http.server on loopback (directly and through tinyproxy),
// and the distribution-point lookup keeps only lists the issuer signed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pki/asn1/asn1_test_util.h"
#include "base/kq_errors.h"
#include "base/rtl_streams.h"
#include "pki/keys/key_unit_env.h"
#include "pki/keys/kq_key_unit.h"
#include "pki/storage/kq_storage.h"
#include "pki/x509/kq_cert_extensions.h"
#include "pki/x509/kq_certificate.h"
#include "pki/x509/kq_crl.h"
#include "pki/x509/kq_crl_extensions.h"
#include "pki/x509/kq_general_name.h"
#include "source_dir.h"
#include "vio/tcp_test_util.h"
#include "vio/vio_options.h"

namespace tavrin {
namespace {

using asn1test::DateText;
using asn1test::ExpectKqError;
using asn1test::ReadFileBytes;
using asn1test::RunCommand;
using asn1test::ScratchDir;
using testing::SourceDir;

// No certificate or private key is named here; they are given on the command line, so that the CA
// and its namesake ca2 can share this configuration, index.txt and the CRL number. The key
// identifier in crl_ext comes from the signing CA, and it is what later tells old.der from
// forged.der in IsSameScope.
constexpr const char* kCAConfig = R"(
[ ca ]
default_ca = CA_default
[ CA_default ]
dir = .
database = $dir/index.txt
crlnumber = $dir/crlnumber
new_certs_dir = $dir
default_md = sha256
default_crl_days = 7
policy = policy_any
[ policy_any ]
commonName = supplied
[ crl_ext ]
authorityKeyIdentifier = keyid:always
)";

// Made once per test executable in a scratch directory:
//  ca.pem (RSA, keyCertSign and cRLSign) and leaf.pem (serial 0ABCDEF123);
//  empty.pem (no entries) and full.pem (leaf revoked, key compromise), both
//  version 2 with CRL number and authority key identifier, with .der forms;
//  pss.pem, full.pem's content signed with RSASSA-PSS;
//  old.der / new.der (genuine, 1 and 7 days) and forged.der (30 days, signed
//  by ca2.key under the same name);
//  ca2.pem (same name, other key), othername.pem (same key, other name),
//  nocrlsign.pem (same key and name, keyCertSign only);
//  the python3-cryptography files of crl_oracle.py.
class TestLists {
 public:
  // Three RSA keys and several lists are made on the first call and then shared by the tests in
  // this executable. Tests read these files only; whatever they serve or store goes into
  // directories or maps of their own.
  static const TestLists& Get() {
    static const TestLists files;
    return files;
  }
  std::string Path(const std::string& Name) const { return dir_.File(Name); }
  TBytes Bytes(const std::string& Name) const { return ReadFileBytes(Path(Name)); }
  std::string Text(const std::string& Name) const {
    const TBytes b = Bytes(Name);
    return std::string(b.begin(), b.end());
  }
  // Runs in the scratch directory, so file names in commands can be short. Error output is
  // dropped, which keeps openssl's messages out of the results: callers compare the returned text
  // with an exported PEM or parse it as dates.
  std::string Run(const std::string& Command) const {
    return RunCommand("cd " + dir_.Path() + " && " + Command + " 2>/dev/null");
  }

 private:
  // The steps depend on each other from top to bottom: keys, certificates, the empty list, the
  // revocation, then the lists that contain it. The shared CRL number rises with each list, from
  // 01 for empty.pem and 02 for full.pem up to 06 for forged.pem.
  TestLists() {
    dir_.Write("ca.cnf", std::string(kCAConfig));
    dir_.Write("index.txt", std::string());
    dir_.Write("crlnumber", std::string("01\n"));
    const std::string ca = "openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem ";
    for (const char* key : {"ca", "ca2", "leaf"})
      Run(std::string("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ") + key + ".key");
    Run("openssl req -x509 -new -key ca.key -subj '/O=Tavrin Test/CN=Test CA' -days 30 "
        "-addext keyUsage=critical,keyCertSign,cRLSign -out ca.pem");
    // The subject is the same as for ca.pem and only the key differs, so a check by name alone
    // would accept this certificate as the issuer. The next two certificates do the reverse: they
    // keep the key and change just the name or just the key usage.
    Run("openssl req -x509 -new -key ca2.key -subj '/O=Tavrin Test/CN=Test CA' -days 30 "
        "-addext keyUsage=critical,keyCertSign,cRLSign -out ca2.pem");
    Run("openssl req -x509 -new -key ca.key -subj '/O=Tavrin Test/CN=Other Name' -days 30 "
        "-addext keyUsage=critical,keyCertSign,cRLSign -out othername.pem");
    Run("openssl req -x509 -new -key ca.key -subj '/O=Tavrin Test/CN=Test CA' -days 30 "
        "-addext keyUsage=critical,keyCertSign -out nocrlsign.pem");
    Run("openssl req -new -key leaf.key -subj '/CN=Leaf' -out leaf.csr");
    // The serial number has ten hexadecimal digits, five octets, and begins with a zero digit. The
    // tests expect it back as "0ABCDEF123", zero included.
    Run("openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -days 10 -set_serial 0x0ABCDEF123 -out leaf.pem");
    // This has to come before the -revoke below, since -gencrl writes whatever index.txt lists at
    // that moment. Later lists all contain the leaf.
    Run(ca + "-gencrl -crlexts crl_ext -out empty.pem");
    Run(ca + "-revoke leaf.pem -crl_reason keyCompromise");
    Run(ca + "-gencrl -crlexts crl_ext -out full.pem");
    Run(ca + "-gencrl -crlexts crl_ext -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -out pss.pem");
    Run(ca + "-gencrl -crlexts crl_ext -crldays 1 -out old.pem");
    Run(ca + "-gencrl -crlexts crl_ext -crldays 7 -out new.pem");
    // The same index and the same issuer name, but signed with ca2.key, so it looks genuine until
    // the signature is checked. Its 30 days give it the latest next update of all, which a choice
    // by date alone would prefer.
    Run("openssl ca -config ca.cnf -keyfile ca2.key -cert ca2.pem -gencrl -crlexts crl_ext -crldays 30 "
        "-out forged.pem");
    for (const char* name : {"empty", "full", "old", "new", "forged"})
      Run(std::string("openssl crl -in ") + name + ".pem -outform DER -out " + name + ".der");
    Run("/usr/bin/python3 " + SourceDir() + "/tests/pki/x509/crl_oracle.py .");
  }
  ScratchDir dir_;
};

class CRLTest : public asn1test::PkiTest {
 protected:
  const TestLists& Files() { return TestLists::Get(); }
  // Takes .der and .pem names alike; the form is left to ImportFromFile to recognise. Each call
  // gives a fresh object that has decoded nothing for an earlier caller, which matters where the
  // order of decoding is under test.
  std::unique_ptr<TKqCRL> Load(const std::string& Name) {
    auto crl = std::make_unique<TKqCRL>();
    crl->ImportFromFile(Files().Path(Name));
    return crl;
  }
  std::unique_ptr<TKqCertificate> Certificate(const std::string& Name) {
    auto certificate = std::make_unique<TKqCertificate>();
    certificate->ImportFromFile(Files().Path(Name));
    return certificate;
  }
};

// "Dec 27 15:28:40 2026 GMT" of `openssl crl -noout -lastupdate` as
// "2026-12-27 15:28:40".
std::string OpensslDate(const std::string& Line) {
  // The line reads "lastUpdate=Dec 27 15:28:40 2026 GMT", and the part after "=" is handed to
  // python. Without a "=", find gives npos, npos + 1 wraps to 0, and the whole line is used. The
  // value stands in single quotes in the shell, so it must not contain one.
  const std::string value = Line.substr(Line.find('=') + 1);
  return RunCommand("/usr/bin/python3 -c 'import sys, datetime; print(datetime.datetime.strptime(sys.argv[1], "
                    "\"%b %d %H:%M:%S %Y GMT\").strftime(\"%Y-%m-%d %H:%M:%S\"), end=\"\")' '" +
                    value + "'");
}

TEST_F(CRLTest, OpensslListsLoadWithOpensslsDatesAndExportItsPEM) {
  for (const char* name : {"empty", "full"}) {
    for (const char* form : {".der", ".pem"}) {
      SCOPED_TRACE(std::string(name) + form);
      auto crl = Load(std::string(name) + form);
      // The raw data is the DER form whichever file was read, so for the .pem round this shows
      // that the label and the base64 were stripped without changing a byte.
      EXPECT_EQ(crl->GetRawData(), Files().Bytes(std::string(name) + ".der"));
      const std::string dates = Files().Run(std::string("openssl crl -in ") + name + ".pem -noout -lastupdate -nextupdate");
      const auto lines = asn1test::SplitLines(dates);
      ASSERT_EQ(lines.size(), 2u) << dates;
      EXPECT_EQ(DateText(crl->GetThisUpdate()), OpensslDate(lines[0]));
      EXPECT_EQ(DateText(crl->GetNextUpdate()), OpensslDate(lines[1]));
      EXPECT_EQ(crl->GetVersion(), 2);
      // The issuer's full name is O=Tavrin Test, CN=Test CA; GetIssuer gives only the common name.
      EXPECT_EQ(crl->GetIssuer(), "Test CA");
      EXPECT_EQ(crl->GetSignatureAlgorithm()->GetHashAlgorithm(), haSHA2_256);
      // Extensions follow an absent entry list: both decode.
      EXPECT_NE(crl->GetCrlExtensions()->Find<TKqCRLNumberExtension>(), nullptr);
      EXPECT_NE(crl->GetCrlExtensions()->Find<TKqCertAuthorityKeyIdExtension>(), nullptr);
      TKqRevokedCertificates* entries = crl->GetRevokedCertificates();
      if (std::string(name) == "empty") {
        EXPECT_EQ(entries->GetCount(), 0);
      } else {
        ASSERT_EQ(entries->GetCount(), 1);
        EXPECT_EQ(entries->GetRevokedCertificate(0)->SerialNumber, "0ABCDEF123");
        const auto* reason =
            entries->GetRevokedCertificate(0)->GetCrlEntryExtensions()->Find<TKqCRLReasonCodeExtension>();
        ASSERT_NE(reason, nullptr);
        EXPECT_EQ(reason->GetReason(), crKeyCompromise);
      }
      TMemoryStream pem;
      crl->ExportToStream(pem, cfPEM);
      const std::string ours(reinterpret_cast<const char*>(pem.Memory()), static_cast<size_t>(pem.GetSize()));
      // Compared as whole text, so the label, the line length of the base64 and the final line
      // break must all be openssl's.
      EXPECT_EQ(ours, Files().Run(std::string("openssl crl -in ") + name + ".der -inform DER -outform PEM"));
      TMemoryStream der;
      crl->ExportToStream(der, cfCER);
      EXPECT_EQ(TBytes(der.Memory(), der.Memory() + der.GetSize()), Files().Bytes(std::string(name) + ".der"));
    }
  }
}

TEST_F(CRLTest, StreamsOfSeveralListsAndBrokenInput) {
  const std::string both = Files().Text("empty.pem") + Files().Text("full.pem");
  TMemoryStream stream;
  stream.WriteBuffer(both.data(), static_cast<int64_t>(both.size()));
  // After writing, the position is at the end of the stream, and an import starts reading at the
  // current position.
  stream.SetPosition(0);
  TKqCRL first, second;
  // The first import must stop right after its own END line. If it read further ahead, the second
  // would start in the middle of the next list or find nothing.
  first.ImportFromStream(stream);
  second.ImportFromStream(stream);
  EXPECT_EQ(first.GetRawData(), Files().Bytes("empty.der"));
  EXPECT_EQ(second.GetRawData(), Files().Bytes("full.der"));

  // The short label loads too.
  std::string shortLabel = Files().Text("full.pem");
  for (const char* marker : {"BEGIN X509 CRL", "END X509 CRL"}) {
    const size_t at = shortLabel.find(marker);
    // The inner replace drops the five characters "X509 ", turning "BEGIN X509 CRL" into "BEGIN
    // CRL". The dashes around the marker stay, and the END line is changed in the second round.
    shortLabel.replace(at, std::string(marker).size(), std::string(marker).replace(std::string(marker).find("X509 "), 5, ""));
  }
  TMemoryStream shortStream;
  shortStream.WriteBuffer(shortLabel.data(), static_cast<int64_t>(shortLabel.size()));
  shortStream.SetPosition(0);
  TKqCRL shortOne;
  shortOne.ImportFromStream(shortStream);
  EXPECT_EQ(shortOne.GetRawData(), Files().Bytes("full.der"));

  // Gives each broken text a stream and a list of its own, so a failure cannot affect the next
  // case. The exception passes through to ExpectKqError.
  auto import = [](const std::string& Text) {
    TMemoryStream s;
    s.WriteBuffer(Text.data(), static_cast<int64_t>(Text.size()));
    s.SetPosition(0);
    TKqCRL crl;
    crl.ImportFromStream(s);
  };
  const std::string pem = Files().Text("full.pem");
  // A PEM text that breaks off before its END line has its own error. Half a DER, empty input and
  // a PEM with a certificate's label all count as "not a list" and raise seWrongCRLContext.
  ExpectKqError(seUnexpectedEndStorageContent, [&] { import(pem.substr(0, pem.find("-----END"))); }, "no END line");
  TBytes der = Files().Bytes("full.der");
  const std::string cut(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(der.size() / 2));
  ExpectKqError(seWrongCRLContext, [&] { import(cut); }, "half the DER");
  ExpectKqError(seWrongCRLContext, [&] { import(std::string()); }, "nothing");
  ExpectKqError(seWrongCRLContext, [&] { import(Files().Text("leaf.pem")); }, "a certificate");

  TKqCRL notReady;
  TMemoryStream out;
  ExpectKqError(seCRLNotReady, [&] { notReady.ExportToStream(out, cfPEM); }, "export before loading");
}

// The revocation answers of the indirect list, for each certificate of
// crl_oracle.py: listed or not, and why.
struct Answer {
  const char* Certificate;
  bool Listed;
  // For a certificate that is not listed this is crUnspecified, which IsRevoked must write itself;
  // see the starting value in the check below.
  TKqCRLReason Reason;
};
// In an indirect list the order of entries carries meaning: an entry's certificate issuer also
// holds for the entries after it until another is named. A search by serial number alone would
// wrongly report d.pem, and one that looked only at an entry's own extensions would miss e.pem.
const Answer kIndirectAnswers[] = {
    {"a.pem", true, crKeyCompromise},   // serial 00ABCDEF01: hexadecimal letters
    {"b.pem", true, crCACompromise},    // named by the entry's certificate issuer
    {"d.pem", false, crUnspecified},    // the same serial, but after Other CA was named
    {"e.pem", true, crSuperseded},      // Other CA's serial 0777, in the issuer's wake
    {"c.pem", false, crUnspecified},    // not listed
};

TEST_F(CRLTest, RevocationAnswersAreTheSameBeforeAndAfterTheEntriesAreRead) {
  auto check = [&](TKqCRL& crl, const char* when) {
    for (const Answer& answer : kIndirectAnswers) {
      SCOPED_TRACE(std::string(when) + " " + answer.Certificate);
      auto certificate = Certificate(answer.Certificate);
      // No row expects this value, so an IsRevoked that left the argument untouched would fail,
      // also for the certificates that are not listed.
      TKqCRLReason reason = crAACompromise;
      EXPECT_EQ(crl.IsRevoked(certificate.get(), reason), answer.Listed);
      EXPECT_EQ(reason, answer.Reason);
    }
  };
  // The list is asked once before anything has requested its entries and once after. The fresh
  // copy further down has its entries read before the first question. All orders must give the
  // same answers.
  auto crl = Load("indirect.der");
  check(*crl, "first");
  ASSERT_EQ(crl->GetRevokedCertificates()->GetCount(), 4);
  check(*crl, "after the entries");
  auto fresh = Load("indirect.der");
  ASSERT_EQ(fresh->GetRevokedCertificates()->GetCount(), 4);
  check(*fresh, "entries first");
  // A copy answers as the original.
  TKqCRL copy;
  // The source has had its entries read and has been asked already, so the copy is taken from a
  // list in its fully used state, not from one just loaded.
  copy.AssignItem(fresh.get());
  check(copy, "copy");
  EXPECT_TRUE(copy.Equals(fresh.get()));

  // The entry with serial 0102 carries a certificate issuer. Cloning it shows that an entry's
  // extensions are copied with it and not only its serial number.
  auto entry = fresh->GetRevokedCertificates()->GetRevokedCertificate(1)->Clone();
  auto* cloned = static_cast<TKqRevokedCertificate*>(entry.get());
  EXPECT_EQ(cloned->SerialNumber, "0102");
  EXPECT_NE(cloned->GetCrlEntryExtensions()->Find<TKqCRLCertificateIssuerExtension>(), nullptr);
  TKqCRLReason unused;
  ExpectKqError(seInvalidInputArgs, [&] { fresh->IsRevoked(nullptr, unused); }, "no certificate");
}

TEST_F(CRLTest, ScopeFollowsTheIssuingDistributionPoint) {
  // Builds a distribution point with one URL and, if Issuer is given, a CRL issuer. A null Issuer
  // leaves that list empty, which means that the certificate's own issuer should have signed the
  // list.
  auto point = [](const std::string& Url, const TKqDistinguishedName* Issuer) {
    auto dp = std::make_unique<TKqCRLDistributionPoint>();
    auto name = std::make_unique<TKqGeneralName>();
    name->NameType = "URL";
    name->Value = Url;
    dp->GetDistributionPointName().Add(std::move(name));
    if (Issuer) {
      auto issuer = std::make_unique<TKqGeneralName>();
      issuer->NameType = "DirectoryName";
      issuer->SetDirectoryName(Issuer);
      dp->GetCRLIssuer().Add(std::move(issuer));
    }
    return dp;
  };
  auto leaf = Certificate("c.pem");
  auto caLeaf = Certificate("ca_leaf.pem");
  auto elsewhere = Certificate("elsewhere.pem");
  auto otherIssued = Certificate("b.pem");
  // The same point is passed in every row of the table. So where same_idp.der accepts c.pem and
  // refuses elsewhere.pem, the difference comes from the certificates' own points and not from
  // this argument.
  auto dp = point("http://crl.example/indirect.crl", nullptr);
  struct Case {
    const char* List;
    TKqCertificate* Certificate;
    bool InScope;
  } cases[] = {
      {"plain.der", leaf.get(), true},             // no IDP: the issuer decides
      {"plain.der", otherIssued.get(), false},
      {"same_idp.der", leaf.get(), true},          // the certificate's point is named
      {"same_idp.der", elsewhere.get(), false},    // another point
      {"other_url.der", leaf.get(), false},
      {"ca_only.der", leaf.get(), false},          // end entity without basic constraints
      {"ca_only.der", caLeaf.get(), true},
      {"user_only.der", caLeaf.get(), false},
      {"user_only.der", leaf.get(), true},
      {"indirect.der", otherIssued.get(), false},  // Other CA is not the list's issuer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.List);
    EXPECT_EQ(Load(c.List)->IsCertificateInScope(c.Certificate, dp.get()), c.InScope);
  }
  // Through an indirect point the point's CRL issuer is compared.
  auto indirect = Load("indirect.der");
  // These two turn the plain rule around. c.pem comes from the list's own issuer, yet is out of
  // scope through a point naming Other CA. b.pem comes from Other CA, yet is in scope through a
  // point naming the list's issuer, while the same b.pem was refused in the table through a point
  // with no CRL issuer.
  auto viaOther = point("http://crl.example/indirect.crl", otherIssued->GetIssuerName());
  auto viaOwn = point("http://crl.example/indirect.crl", indirect->GetIssuerName());
  EXPECT_FALSE(indirect->IsCertificateInScope(leaf.get(), viaOther.get()));
  EXPECT_TRUE(indirect->IsCertificateInScope(otherIssued.get(), viaOwn.get()));
  ExpectKqError(seInvalidInputArgs, [&] { indirect->IsCertificateInScope(leaf.get(), nullptr); }, "no point");

  // Both sides are loaded separately, so the comparison must go by content and not by object. The
  // pairs differ in the issuing distribution point, in the key identifier, or in one side lacking
  // either of them, and any of these is enough to make the scopes differ.
  EXPECT_TRUE(Load("same_idp.der")->IsSameScope(Load("same_idp.der").get()));
  EXPECT_FALSE(Load("same_idp.der")->IsSameScope(Load("plain.der").get()));
  EXPECT_FALSE(Load("same_idp.der")->IsSameScope(Load("other_url.der").get()));
  EXPECT_FALSE(Load("ca_only.der")->IsSameScope(Load("user_only.der").get()));
  EXPECT_TRUE(Load("old.der")->IsSameScope(Load("new.der").get()));      // same key identifier
  EXPECT_FALSE(Load("old.der")->IsSameScope(Load("forged.der").get()));  // another key identifier
  EXPECT_FALSE(Load("old.der")->IsSameScope(Load("plain.der").get()));   // one without
}

TEST_F(CRLTest, VerifyWithIssuerAddsOnlyWhatIsWrong) {
  auto full = Load("full.pem");
  struct Case {
    const char* Issuer;
    // Each issuer departs from the right one in a single respect, so exactly one status is
    // expected. With othername.pem the key is right and only the name is wrong; the signature must
    // not be reported as well.
    TKqCertificateStatusSet Expected;
  } cases[] = {
      {"ca.pem", {}},
      {"ca2.pem", {csInvalidSignature}},
      {"othername.pem", {csIssuerNotEqualSubject}},
      {"nocrlsign.pem", {csInvalidKeyUsage}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Issuer);
    auto issuer = Certificate(c.Issuer);
    TKqCertificateStatusSet status;
    full->VerifyWithIssuer(issuer.get(), status);
    EXPECT_EQ(status.ToBits(), c.Expected.ToBits());
    // Bits are only added.
    TKqCertificateStatusSet kept{csExpired};
    full->VerifyWithIssuer(issuer.get(), kept);
    EXPECT_TRUE(kept.Contains(csExpired));
  }
  // PSS settings go with each check: the issuer's key keeps its own, and a
  // PKCS#1 list still verifies under it afterwards.
  auto ca = Certificate("ca.pem");
  auto pss = Load("pss.pem");
  EXPECT_EQ(pss->GetSignatureAlgorithm()->GetPaddingMode(), pmPSS);
  // PSS needs a hash and a salt length, here SHA-256 and 32 from the -sigopt options, while the
  // key object has settings of its own. They are noted first so that a check which borrowed the
  // key and left its settings changed would show.
  const TKqHashAlgorithm before = ca->GetKey()->PSSParams().HashAlgorithm;
  const int saltBefore = ca->GetKey()->PSSParams().SaltLength;
  EXPECT_TRUE(pss->VerifySignature(ca.get()));
  EXPECT_EQ(ca->GetKey()->PSSParams().HashAlgorithm, before);
  EXPECT_EQ(ca->GetKey()->PSSParams().SaltLength, saltBefore);
  EXPECT_TRUE(full->VerifySignature(ca.get()));
  EXPECT_FALSE(Load("forged.der")->VerifySignature(ca.get()));
  ExpectKqError(seInvalidInputArgs, [&] { full->VerifySignature(nullptr); }, "no issuer");
}

// ---------------------------------------------------------------------------
// Downloads

// A storage that keeps revocation lists as DER bytes by name.
class TListStorage : public TKqStorage {
 public:
  // The map is public so that tests can put bytes in behind the list's back and read what was
  // really saved. The key is the item's name, which for downloads is the SHA-1 of the URL.
  std::map<std::string, TBytes> Stored;

 protected:
  void InternalLoad(TKqStorageItem* Item) override {
    auto found = Stored.find(Item->ItemName());
    if (found == Stored.end()) throw EKqError(seObjectNotFound);
    // The loading flag surrounds SetRawData and is lowered on both ways out. If the bytes do not
    // parse, the exception goes on to the caller, but the item is not left marked as loading.
    Item->SetLoading(true);
    try {
      static_cast<TKqCRL*>(Item)->SetRawData(found->second);
    } catch (...) {
      Item->SetLoading(false);
      throw;
    }
    Item->SetLoading(false);
  }
  void InternalSave(TKqStorageItem* Item) override {
    Stored[Item->ItemName()] = static_cast<TKqCRL*>(Item)->GetRawData();
  }
  void InternalDelete(TKqStorageItem* Item) override { Stored.erase(Item->ItemName()); }
  void InternalDeleteStorage() override { Stored.clear(); }
  // The bytes are copied to the new name before the old entry is erased. The last argument is not
  // used: an entry already under NewName is simply replaced.
  void InternalRename(TKqStorageItem* Item, const std::string& NewName, bool) override {
    Stored[NewName] = Stored[Item->ItemName()];
    Stored.erase(Item->ItemName());
  }
  // The class argument is ignored because the map holds lists only. Names come out sorted, as
  // std::map keeps its keys in order.
  void InternalGetNames(const TKqStorageItemClass&, TStringList& Names) override {
    for (const auto& entry : Stored) Names.Add(entry.first);
  }
};

// python3 http.server on a free loopback port, serving a scratch directory
// through crl_server.py.
class CRLServer {
 public:
  // port_ and dir_ are used to start process_, and members are initialised in the order they are
  // declared, not in the order written here. The declarations below must keep process_ after both.
  // The reverse order on destruction ends process_ before dir_.
  CRLServer()
      : port_(tcp_test::FreePort()),
        process_({"/usr/bin/python3", SourceDir() + "/tests/pki/x509/crl_server.py", std::to_string(port_),
                  dir_.Path()},
                 dir_.File("server.log")) {
    // Waits until the port accepts connections, so that a test's first download does not race the
    // start of python. The result is kept for Started(), because a constructor cannot use ASSERT
    // to stop the test.
    started_ = process_.WaitListening(port_);
  }
  bool Started() const { return started_; }
  std::string Url(const std::string& Name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + Name;
  }
  // Files can be added while the server is running: the constructor has already started it when a
  // test calls this.
  void Serve(const std::string& Name, const TBytes& Bytes) { dir_.Write(Name, Bytes); }
  // The paths asked for, one a line; empty before the first request.
  std::string Requests() const {
    // A log that does not exist yet leaves the stream in a failed state, the iterators are equal
    // at once, and the result is the empty string. No check for the file is needed.
    std::ifstream log(dir_.File("requests.log"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
  }
  int Port() const { return port_; }

 private:
  ScratchDir dir_;
  int port_;
  tcp_test::Process process_;
  bool started_ = false;
};

// Computed by python so that the expected name does not come from the library under test. Text
// stands in single quotes in the shell and must not contain one.
std::string Sha1Hex(const std::string& Text) {
  return RunCommand("/usr/bin/python3 -c 'import hashlib, sys; print(hashlib.sha1(sys.argv[1].encode()).hexdigest(), "
                    "end=\"\")' '" + Text + "'");
}

TEST_F(CRLTest, DownloadsLoadDERAndPEMUnderTheURLsName) {
  CRLServer server;
  ASSERT_TRUE(server.Started());
  server.Serve("full.der", Files().Bytes("full.der"));
  server.Serve("full.pem", Files().Bytes("full.pem"));
  for (const char* name : {"full.der", "full.pem"}) {
    SCOPED_TRACE(name);
    const std::string url = server.Url(name);
    std::unique_ptr<TKqCRL> crl = TKqCRL::DownloadFromURL(url, nullptr);
    EXPECT_EQ(crl->GetRawData(), Files().Bytes("full.der"));
    // The name follows from the URL and not from the content: the two rounds deliver the same list
    // under two names. The result belongs to the caller and sits in no list, as the last check
    // shows.
    EXPECT_EQ(crl->ItemName(), Sha1Hex(url));
    EXPECT_EQ(TKqCRLList::NameFromURL(url), Sha1Hex(url));
    EXPECT_EQ(crl->GetCRLList(), nullptr);
  }
}

TEST_F(CRLTest, FailedDownloadsRaiseAndTheEventIsAskedThen) {
  CRLServer server;
  ASSERT_TRUE(server.Started());
  // The stalling server trickles a byte a second, so no single read times
  // out: only the bound on the whole exchange ends it.
  TKqCRLDownloadLimits quick;
  quick.TimeoutSeconds = 3;
  for (const char* name : {"missing.crl", "big.crl", "stall.crl"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(TKqCRL::DownloadFromURL(server.Url(name), nullptr, quick), Exception);
  }
  // The same through the distribution point, with the default bounds, into
  // an empty cache; the issuer would accept a genuine list, so only the
  // failure counts.
  auto ca = Certificate("ca.pem");
  TKqCRL given;
  given.SetRawData(Files().Bytes("full.der"));
  TListStorage cacheStorage;
  TKqCRLList cache(&cacheStorage);
  // The source captures the local cache by reference, so it has to be taken back at the end of the
  // test, before cache goes out of scope.
  SetCRLCacheSource([&cache] { return &cache; });
  for (const char* name : {"missing.crl", "big.crl", "stall.crl"}) {
    SCOPED_TRACE(name);
    TKqGeneralNames names;
    auto url = std::make_unique<TKqGeneralName>();
    // Only the text is set and NameType keeps its default. The request log at the end shows that
    // the URL is fetched all the same.
    url->Value = server.Url(name);
    names.Add(std::move(url));
    int asked = 0;
    TKqCRL* crl = &given;  // reset before the event sees it
    // The event may supply a list of its own. It is asked once, after the download has failed,
    // with the result already set back to null, and its answer is returned as the very same
    // object. The cache stays empty: neither the failure nor the event's list is put there.
    TKqCRLList::DownloadFromDistributionPoint(
        nullptr, nullptr, true, nullptr, &names, ca.get(),
        [&](TObject*, const TKqGeneralNames* Names, bool Update, TKqCRL*& CRL) {
          ++asked;
          EXPECT_EQ(Names, &names);
          EXPECT_TRUE(Update);
          EXPECT_EQ(CRL, nullptr);
          CRL = &given;
        },
        true, crl);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(crl, &given);
    EXPECT_EQ(cache.GetCount(), 0);
  }
  SetCRLCacheSource(nullptr);
  // Three requests from the direct calls and three through the distribution point, in that order.
  // One line for each attempt also shows that a failed download is not repeated.
  EXPECT_EQ(server.Requests(), "/missing.crl\n/big.crl\n/stall.crl\n/missing.crl\n/big.crl\n/stall.crl\n");
}

// Proxy options of tinyproxy on loopback, open or with Basic credentials.
TEST_F(CRLTest, DownloadsThroughTinyproxy) {
  TAVRIN_REQUIRE_PEER("tinyproxy");
  CRLServer server;
  ASSERT_TRUE(server.Started());
  server.Serve("full.der", Files().Bytes("full.der"));
  tcp_test::TempDir dir;
  const int port = tcp_test::FreePort();
  dir.Write("tinyproxy.conf", "User nobody\nGroup nogroup\nPort " + std::to_string(port) +
                                  "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 20\nAllow "
                                  "127.0.0.1\nBasicAuth tuser tpass\n");
  // The configuration has tinyproxy run as nobody; 0755 lets users other than the owner enter and
  // read the directory.
  chmod(dir.Path().c_str(), 0755);
  tcp_test::Process proxy({"tinyproxy", "-d", "-c", dir.File("tinyproxy.conf")}, dir.File("tp.log"));
  ASSERT_TRUE(proxy.WaitListening(port)) << dir.Read("tp.log");
  TProxyOptions options;
  options.Hostname = "127.0.0.1";
  options.Port = port;
  options.Username = "tuser";
  options.Password = "tpass";
  std::unique_ptr<TKqCRL> crl = TKqCRL::DownloadFromURL(server.Url("full.der"), &options);
  EXPECT_EQ(crl->GetRawData(), Files().Bytes("full.der"));
  // The proxy's log names the server's address and port, which proves the request went through it.
  // The right bytes alone could also have come over a direct connection.
  EXPECT_NE(dir.Read("tp.log").find("127.0.0.1:" + std::to_string(server.Port())), std::string::npos)
      << dir.Read("tp.log");
  // Refused credentials must end in an exception. A quiet fallback to a direct connection would
  // succeed here, since the server is reachable without the proxy.
  options.Password = "wrong";
  EXPECT_THROW(TKqCRL::DownloadFromURL(server.Url("full.der"), &options), Exception);
}

// ---------------------------------------------------------------------------
// Storages and the cache

// A storage with its CRL list, filled from named DER files.
struct ListPlace {
  // Declared before List, which holds a pointer to it: Storage is built first and destroyed last.
  TListStorage Storage;
  TKqCRLList List{&Storage};
  ListPlace(const std::string& Name, const TBytes& Der) {
    Storage.Stored[Name] = Der;
    // The bytes were put straight into the map, so the list does not know of them until it reads
    // the storage's names again.
    List.Refresh();
  }
  // The constructor above suppresses the implicit default one; tests use this for a place that
  // starts empty.
  ListPlace() = default;
};

class CRLCacheTest : public CRLTest {
 protected:
  void SetUp() override {
    CRLTest::SetUp();
    ASSERT_TRUE(server_.Started());
    // The three lists are available in each test, but only under the name in the URL. The server
    // belongs to the fixture object, so every test starts with an empty request log.
    for (const char* name : {"old.der", "new.der", "forged.der"}) server_.Serve(name, Files().Bytes(name));
    ca_ = Certificate("ca.pem");
  }
  // The source points to a ListPlace that lived in the test's body and is gone by now. Without
  // this a later lookup would follow a dangling pointer.
  void TearDown() override { SetCRLCacheSource(nullptr); }

  // Looks up Url's list with Storage and Cache (either may be null) and
  // returns what came back; Asked counts the event.
  TKqCRL* Obtain(const std::string& Url, TKqCRLList* Storage, TKqCRLList* Cache, bool AllowDownload, bool Update,
                 int& Asked, TKqCRL* FromEvent = nullptr, const std::string& Ldap = std::string()) {
    // Set anew on each call, so a null Cache really means "no cache" and not the one from an
    // earlier call.
    SetCRLCacheSource(Cache ? TKqCRLCacheSource([Cache] { return Cache; }) : TKqCRLCacheSource());
    TKqGeneralNames names;
    // The LDAP name, if given, comes first, so the lookup has to pass over it to reach the HTTP
    // one. Empty texts add no name at all.
    for (const std::string& text : {Ldap, Url}) {
      if (text.empty()) continue;
      auto name = std::make_unique<TKqGeneralName>();
      name->NameType = "URL";
      name->Value = text;
      names.Add(std::move(name));
    }
    TKqCRL* crl = nullptr;
    TKqCRLList::DownloadFromDistributionPoint(
        nullptr, Storage, AllowDownload, nullptr, &names, ca_.get(),
        [&](TObject*, const TKqGeneralNames*, bool, TKqCRL*& CRL) {
          ++Asked;
          CRL = FromEvent;
        },
        Update, crl);
    // The pointer belongs to the list it was found in or to whoever supplied it through the event.
    // The caller must not delete it, and it is valid only while that owner lives.
    return crl;
  }

  CRLServer server_;
  std::unique_ptr<TKqCertificate> ca_;
};

TEST_F(CRLCacheTest, AVerifiedDownloadReplacesTheCachedAndTheStoredCopy) {
  const std::string url = server_.Url("new.der");
  const std::string name = TKqCRLList::NameFromURL(url);
  // Both places hold the old list under the name of the URL that serves the new one, so the
  // download has something to replace in each.
  ListPlace stored(name, Files().Bytes("old.der")), cached(name, Files().Bytes("old.der"));
  int asked = 0;
  TKqCRL* crl = Obtain(url, &stored.List, &cached.List, true, true, asked);
  ASSERT_NE(crl, nullptr);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(crl->GetRawData(), Files().Bytes("new.der"));
  // With a cache and a storage both present, the copy handed out is the cache's. The counts of 1
  // below show that the old entries were replaced and not joined by a second one.
  EXPECT_EQ(crl->GetCRLList(), &cached.List);
  EXPECT_EQ(stored.Storage.Stored.at(name), Files().Bytes("new.der"));
  EXPECT_EQ(cached.Storage.Stored.at(name), Files().Bytes("new.der"));
  EXPECT_EQ(stored.List.GetCount(), 1);
  EXPECT_EQ(cached.List.GetCount(), 1);
  EXPECT_EQ(stored.List.FindCRL(name)->GetRawData(), Files().Bytes("new.der"));
}

TEST_F(CRLCacheTest, AForgedListIsKeptNowhere) {
  // The forger's list claims the genuine one's name and a later NextUpdate.
  const std::string url = server_.Url("forged.der");
  const std::string name = TKqCRLList::NameFromURL(url);
  ListPlace stored(name, Files().Bytes("new.der")), cached(name, Files().Bytes("new.der"));
  // Confirms the bait: by date alone the forged list would win. If the validity periods in
  // TestLists changed, the rest of the test would prove nothing.
  ASSERT_GT(Load("forged.der")->GetNextUpdate(), Load("new.der")->GetNextUpdate());
  int asked = 0;
  // With Update set, the result is null even though both places hold a genuine list: after the
  // rejected download the event is asked, and it supplies nothing. The stored copies stay
  // untouched.
  EXPECT_EQ(Obtain(url, &stored.List, &cached.List, true, true, asked), nullptr);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(stored.Storage.Stored.at(name), Files().Bytes("new.der"));
  EXPECT_EQ(cached.Storage.Stored.at(name), Files().Bytes("new.der"));
  // Without an issuer to check against, nothing downloaded is kept either.
  SetCRLCacheSource([&cached] { return &cached.List; });
  TKqGeneralNames names;
  auto text = std::make_unique<TKqGeneralName>();
  text->Value = server_.Url("new.der");
  names.Add(std::move(text));
  TKqCRL* crl = nullptr;
  // Neither an issuer nor an event is given. The URL differs from the one cached above, so a kept
  // download would raise the count to 2.
  TKqCRLList::DownloadFromDistributionPoint(nullptr, nullptr, true, nullptr, &names, nullptr, nullptr, true, crl);
  EXPECT_EQ(crl, nullptr);
  EXPECT_EQ(cached.List.GetCount(), 1);
}

TEST_F(CRLCacheTest, WithoutUpdateTheLaterNextUpdateWins) {
  const std::string url = server_.Url("new.der");
  const std::string name = TKqCRLList::NameFromURL(url);
  // Run both ways round, so that a fixed preference for the cache or for the storage fails in one
  // of the rounds. Downloads are allowed, yet the copies at hand suffice because Update is false.
  for (bool storedIsNewer : {false, true}) {
    SCOPED_TRACE(storedIsNewer ? "stored newer" : "cached newer");
    ListPlace stored(name, Files().Bytes(storedIsNewer ? "new.der" : "old.der"));
    ListPlace cached(name, Files().Bytes(storedIsNewer ? "old.der" : "new.der"));
    int asked = 0;
    TKqCRL* crl = Obtain(url, &stored.List, &cached.List, true, false, asked);
    ASSERT_NE(crl, nullptr);
    EXPECT_EQ(crl->GetCRLList(), storedIsNewer ? &stored.List : &cached.List);
    EXPECT_EQ(crl->GetRawData(), Files().Bytes("new.der"));
  }
  EXPECT_EQ(server_.Requests(), "");  // nothing was downloaded
}

TEST_F(CRLCacheTest, LdapAndHttpNamesUseTheHttpOne) {
  const std::string url = server_.Url("new.der");
  ListPlace cached;
  int asked = 0;
  // Update is false here too, but no copy exists anywhere, so the list is fetched. The log must
  // show one request, for the HTTP name, and the stored name must come from that URL and not from
  // the LDAP one.
  TKqCRL* crl = Obtain(url, nullptr, &cached.List, true, false, asked, nullptr,
                       "ldap://ldap.example/cn=Test%20CA?certificateRevocationList");
  ASSERT_NE(crl, nullptr);
  EXPECT_EQ(crl->ItemName(), TKqCRLList::NameFromURL(url));
  EXPECT_EQ(cached.Storage.Stored.count(TKqCRLList::NameFromURL(url)), 1u);
  EXPECT_EQ(server_.Requests(), "/new.der\n");
}

TEST_F(CRLCacheTest, WithoutDownloadsTheEventDecides) {
  const std::string url = server_.Url("new.der");
  ListPlace stored, cached;
  TKqCRL fromEvent;
  fromEvent.SetRawData(Files().Bytes("old.der"));
  int asked = 0;
  // Downloading is forbidden and both places are empty, which leaves only the event. Its list is
  // returned as it is, without a copy, and is kept in neither place. The second call supplies none
  // and gets null.
  EXPECT_EQ(Obtain(url, &stored.List, &cached.List, false, false, asked, &fromEvent), &fromEvent);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(Obtain(url, &stored.List, &cached.List, false, false, asked), nullptr);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(server_.Requests(), "");
  EXPECT_TRUE(stored.Storage.Stored.empty());
  EXPECT_TRUE(cached.Storage.Stored.empty());
}

// The key unit's cache: a file storage at $HOME/CRL. Without HOME there is
// none, so a download with no storage of the caller's is not even tried and
// nothing is written anywhere.
TEST_F(CRLCacheTest, TheLibrarysCacheIsUnderHomeAndAbsentWithoutIt) {
  keyunit_test::TSavedEnvironment restore;
  ScratchDir home, current;
  // A file written under a relative path would land in this empty directory, where the checks
  // below would find it.
  std::filesystem::current_path(current.Path());
  // An empty HOME followed by "/CRL" would give this path at the root. Its state is noted first
  // because the machine may already have such a directory.
  const bool rootCacheBefore = std::filesystem::exists("/CRL");
  const std::string url = server_.Url("new.der");
  // No storage is passed and no cache source is set, so the only place a download could be kept is
  // the cache the key unit itself provides.
  auto obtain = [&](int& Asked) {
    TKqGeneralNames names;
    auto name = std::make_unique<TKqGeneralName>();
    name->Value = url;
    names.Add(std::move(name));
    TKqCRL* crl = nullptr;
    TKqCRLList::DownloadFromDistributionPoint(
        nullptr, nullptr, true, nullptr, &names, ca_.get(),
        [&](TObject*, const TKqGeneralNames*, bool, TKqCRL*&) { ++Asked; }, true, crl);
    return crl;
  };

  keyunit_test::RestartKeyUnit(home.Path());
  int asked = 0;
  TKqCRL* crl = obtain(asked);
  ASSERT_NE(crl, nullptr);
  EXPECT_EQ(asked, 0);
  ASSERT_NE(CRLStorage(), nullptr);
  // Shows that the list came from the library's own cache; the next check shows that it also
  // reached the disk, as a file named after the URL's hash.
  EXPECT_EQ(crl->GetCRLList(), CRLStorage()->GetCRLs());
  EXPECT_EQ(ReadFileBytes(home.Path() + "/CRL/" + TKqCRLList::NameFromURL(url) + ".crl").empty(), false);

  // An unset HOME and an empty one are separate cases, as a check for a missing variable alone
  // would let the empty one through. The event is asked and the result stays null in both.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(value ? "HOME empty" : "HOME unset");
    keyunit_test::RestartKeyUnit(value);
    asked = 0;
    EXPECT_EQ(obtain(asked), nullptr);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(std::filesystem::is_empty(current.Path()));
    EXPECT_EQ(std::filesystem::exists("/CRL"), rootCacheBefore);
  }
  // Only the round with a HOME reached the server. In the other two the download was given up
  // before any request.
  EXPECT_EQ(server_.Requests(), "/new.der\n");
}

}  // namespace
}  // namespace tavrin
