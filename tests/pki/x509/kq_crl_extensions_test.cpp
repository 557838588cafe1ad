// Revocation extensions against the oracle: a CRL and a delta CRL made by
// `openssl ca -gencrl` (CRL number, authority key identifier, issuing
// distribution point; entries revoked for key compromise, certificate hold,
// remove-from-CRL and with an invalidity date) and a certificate with CRL
// distribution points and a freshest CRL from `openssl req -x509 -addext`,
// field by field as python3-cryptography decodes them; then the hand-built
// edge values, the texts, the values that do not decode, and the items.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/cr_functions.h"
#include "general_name_view.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/asn1/asn1_test_util.h"
#include "pki/x509/kq_cert_extensions.h"
#include "pki/x509/kq_crl_extensions.h"
#include "pki/x509/kq_extensions.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using asn1test::HexBytes;

// The fixture adds nothing to PkiTest. The openssl files are not made in a SetUp but by the first
// call of TRevocationFiles::Get(), so the tests built from hexadecimal text alone never ask for
// them.
class CRLExtensionTest : public asn1test::PkiTest {};

// The paths are relative ("dir = ."), so openssl has to run inside the scratch directory. crl_ext
// and delta_ext are picked with -crlexts; uri_dp, full_dp and rel_dp are named by the
// certificate's -addext. The delta indicator is raw DER: 02:01:01 is an INTEGER of one octet, 1,
// and comes back as "delta 01". The reasons keyCompromise and CACompromise in idp come back as the
// flags 1100000000. A change here has to be followed in the lines and texts that the tests spell
// out.
constexpr const char* kConfig = R"CNF([ca]
default_ca = CA_default
[CA_default]
dir = .
database = $dir/index.txt
new_certs_dir = $dir
certificate = $dir/ca.pem
private_key = $dir/ca.key
default_md = sha256
default_crl_days = 30
crlnumber = $dir/crlnumber
[req]
distinguished_name = dn
[dn]
[crl_ext]
authorityKeyIdentifier = keyid:always
issuingDistributionPoint = critical,@idp
[idp]
fullname = URI:http://crl.example/ca.crl
onlyuser = TRUE
onlysomereasons = keyCompromise, CACompromise
[delta_ext]
authorityKeyIdentifier = keyid:always
issuingDistributionPoint = critical,@delta_idp
2.5.29.27 = critical,DER:02:01:01
[delta_idp]
fullname = URI:http://crl.example/delta.crl
indirectCRL = TRUE
[uri_dp]
fullname = URI:http://crl.example/x.crl
[full_dp]
fullname = URI:http://crl.example/a.crl
reasons = keyCompromise, AACompromise
CRLissuer = dirName:issuer_dn
[issuer_dn]
C = DE
CN = CRL Issuer
[rel_dp]
relativename = rel_rdn
[rel_rdn]
CN = Relative CRL
)CNF";

// Lines of tab-separated fields: "ext <oid> <critical> <value hex>" per
// extension, then by kind "dp <reasons>" with "name"/"issuer" lines
// (general names as the name tests render them; a relative name as its
// RFC 4514 text), "number <hex>", "delta <hex>", "idp <user> <ca>
// <indirect> <attribute> <reasons>" with "name" lines, "aki <key id>",
// "reason <member>", "invalidity <date>". Reasons are ten 0/1 flags in
// member order. A CRL's entries follow as "entry <serial hex>".
constexpr const char* kViewScript = R"PY(
from cryptography.x509 import ReasonFlags as RF
ORDER = [RF.key_compromise, RF.ca_compromise, RF.affiliation_changed, RF.superseded, RF.cessation_of_operation,
         RF.certificate_hold, RF.privilege_withdrawn, RF.aa_compromise, RF.remove_from_crl, RF.unspecified]
def out(*a): print(*a, sep='\t')
def reasons(s): return ''.join('1' if r in (s or ()) else '0' for r in ORDER)
def general(tag, g):
    kind, text = name_text(g)
    out(tag, kind, hx(text))
def point_names(full, rel):
    for g in full or []: general('name', g)
    if rel is not None: out('name', 'Relative Name', hx(rel.rfc4514_string()))
def number(n): return n.to_bytes((n.bit_length() + 8) // 8, 'big').hex().upper()
def fields(v):
    if isinstance(v, (x509.CRLDistributionPoints, x509.FreshestCRL)):
        for p in v:
            out('dp', reasons(p.reasons))
            point_names(p.full_name, p.relative_name)
            for g in p.crl_issuer or []: general('issuer', g)
    elif isinstance(v, x509.CRLNumber): out('number', number(v.crl_number))
    elif isinstance(v, x509.DeltaCRLIndicator): out('delta', number(v.crl_number))
    elif isinstance(v, x509.IssuingDistributionPoint):
        out('idp', int(v.only_contains_user_certs), int(v.only_contains_ca_certs), int(v.indirect_crl),
            int(v.only_contains_attribute_certs), reasons(v.only_some_reasons))
        point_names(v.full_name, v.relative_name)
    elif isinstance(v, x509.AuthorityKeyIdentifier): out('aki', v.key_identifier.hex())
    elif isinstance(v, x509.CRLReason): out('reason', ORDER.index(v.reason))
    elif isinstance(v, x509.InvalidityDate): out('invalidity', v.invalidity_date.strftime('%Y-%m-%d %H:%M:%S'))
    elif isinstance(v, x509.CertificateIssuer):
        for g in v: general('issuer', g)
def extensions(exts):
    for e in exts:
        out('ext', e.oid.dotted_string, int(e.critical), e.value.public_bytes().hex())
        fields(e.value)
data = open(sys.argv[2], 'rb').read()
if sys.argv[1] == '-crl':
    crl = x509.load_der_x509_crl(data)
    extensions(crl.extensions)
    for r in crl:
        out('entry', number(r.serial_number))
        extensions(r.extensions)
else:
    extensions(x509.load_der_x509_certificate(data).extensions)
)PY";

// The oracle's files, made once per executable.
class TRevocationFiles {
 public:
  // The static object is built on the first call and lives until the process ends, so both oracle
  // tests share one set of keys and lists, whichever runs first. The tests get it as const and
  // must leave its files as they are.
  static const TRevocationFiles& Get() {
    static const TRevocationFiles files;
    return files;
  }
  TBytes Der(const std::string& Name) const { return asn1test::ReadFileBytes(dir_.File(Name + ".der")); }
  // Starts python anew on each call and splits its output into one element per line, the same
  // shape Describe builds, so the two vectors compare with ==. The script takes "-crl" for a
  // revocation list and any other mode for a certificate.
  std::vector<std::string> View(const std::string& Mode, const std::string& Name) const {
    return asn1test::SplitLines(asn1test::RunCommand("/usr/bin/python3 " + dir_.File("view.py") + " " + Mode + " " +
                                                     dir_.File(Name + ".der")));
  }

 private:
  // The small input files must exist before the shell command runs: openssl ca reads its database
  // and its CRL number from them, and View later runs view.py from the same directory.
  TRevocationFiles() {
    dir_.Write("ca.cnf", kConfig);
    dir_.Write("index.txt", "");
    // The number is hexadecimal, and openssl ca raises it with each -gencrl. The first list
    // therefore carries 1000 and the delta list, made second, 1001. The first test looks for both,
    // so swapping the two -gencrl calls would break it.
    dir_.Write("crlnumber", "1000\n");
    // The order of the two parts matters: kViewScript uses name_text, hx, x509 and sys without
    // defining or importing them, so they have to come from the text put in front of it.
    dir_.Write("view.py", std::string(nametest::kGeneralNameViewPy) + kViewScript);
    // The leading space lets this string follow "&&" and "do" directly. With -x509 each request
    // gives a self-signed certificate at once, so the four leaves are not issued by the CA;
    // openssl ca -revoke records them in index.txt all the same.
    const std::string req = " openssl req -config ca.cnf -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                            " -days 30";
    const std::string revoke = " openssl ca -config ca.cnf -batch -revoke";
    // One chain joined by "&&", so the first failing step stops all later ones; the loop needs its
    // own "exit 1", because its status would otherwise be that of the last round only. The serials
    // are i + 16, that is 17 to 20, or 11 to 14 in hexadecimal. Revocations come before both
    // -gencrl calls, since a list holds what index.txt says at that moment. The CA gets a subject
    // key identifier because "keyid:always" fails without one. -crl_compromise sets both the
    // reason and the invalidity date.
    asn1test::RunCommand(
        "cd " + dir_.Path() + " &&" + req + " -keyout ca.key -out ca.pem -subj /CN=CA"
        " -addext subjectKeyIdentifier=hash 2>&1 &&"
        " for i in 1 2 3 4; do" + req + " -keyout l$i.key -out l$i.pem -subj /CN=l$i -set_serial $((i + 16))"
        " 2>&1 || exit 1; done &&" +
        revoke + " l1.pem -crl_reason keyCompromise 2>&1 &&" + revoke + " l2.pem -crl_reason certificateHold 2>&1 &&" +
        revoke + " l3.pem -crl_reason removeFromCRL 2>&1 &&" + revoke + " l4.pem -crl_compromise 20250102030405Z 2>&1 &&"
        " openssl ca -config ca.cnf -batch -gencrl -crlexts crl_ext -out crl.pem 2>&1 &&"
        " openssl ca -config ca.cnf -batch -gencrl -crlexts delta_ext -out delta.pem 2>&1 &&"
        " openssl crl -in crl.pem -outform DER -out crl.der && openssl crl -in delta.pem -outform DER -out delta.der &&" +
        req + " -keyout dp.key -out dp.pem -subj /CN=dp -addext crlDistributionPoints=uri_dp,full_dp,rel_dp"
        " -addext freshestCRL=URI:http://crl.example/delta.crl 2>&1 &&"
        " openssl x509 -in dp.pem -outform DER -out dp.der");
  }
  asn1test::ScratchDir dir_;
};

// Names go into the lines as hexadecimal so that a tab, a line break or a non-ASCII letter in a
// name cannot disturb the tab-separated format. The text "AB" becomes 4142.
std::string Hex(const std::string& Text) { return BytesToHex(reinterpret_cast<const uint8_t*>(Text.data()), Text.size()); }

// Walks the enum by its numbers, so the place of each flag rests on the declaration order of
// TKqCRLReason. That order has to match ORDER in kViewScript. The set of key compromise and CA
// compromise gives "1100000000", and the empty set ten zeros.
std::string ReasonFlags(TKqCRLReasons Reasons) {
  std::string flags;
  for (int r = crKeyCompromise; r <= crUnspecified; ++r) flags += Reasons.Contains(static_cast<TKqCRLReason>(r)) ? '1' : '0';
  return flags;
}

void DescribeNames(const std::string& Tag, const TKqGeneralNames& Names, std::vector<std::string>& Out) {
  for (int i = 0; i < Names.GetCount(); ++i) {
    const TKqGeneralName& g = *Names.GetName(i);
    // A directory name is compared by its DER encoding, so that differences in how the two sides
    // print a name do not count. Other kinds use Value, including "Relative Name", for which the
    // script prints the RFC 4514 text under the same kind.
    const std::string text = g.NameType == "DirectoryName" ? BytesToHex(g.GetDirectoryName().Encode()) : g.Value;
    Out.push_back(Tag + "\t" + g.NameType + "\t" + Hex(text));
  }
}

// The oracle's view (kViewScript) of a decoded list.
void Describe(const TKqExtensions& List, std::vector<std::string>& Out) {
  // Keeps the order of the list, because the vectors are compared element by element. An extension
  // that none of the casts below matches still leaves its "ext" line, so its OID, critical flag
  // and value are compared even when its fields are not.
  for (int i = 0; i < List.GetCount(); ++i) {
    const TKqCertificateExtension* e = List.GetExtension(i);
    Out.push_back("ext\t" + e->GetOId().GetValue() + "\t" + (e->GetCritical() ? "1" : "0") + "\t" +
                  BytesToHex(e->GetValue()));
    // There is no branch for TKqCertFreshestCRLExtension, while the script prints "dp" lines for a
    // freshest CRL too. The two views therefore agree only as long as this cast accepts that class
    // as well.
    if (auto* dps = dynamic_cast<const TKqCertCRLDistributionPointsExtension*>(e)) {
      for (int p = 0; p < dps->GetDistributionPoints().GetCount(); ++p) {
        const TKqCRLDistributionPoint& point = *dps->GetDistributionPoints().GetDistributionPoint(p);
        Out.push_back("dp\t" + ReasonFlags(point.Reasons));
        DescribeNames("name", point.GetDistributionPointName(), Out);
        DescribeNames("issuer", point.GetCRLIssuer(), Out);
      }
    } else if (auto* n = dynamic_cast<const TKqCRLNumberExtension*>(e)) {
      // The number is the hexadecimal text of the INTEGER's content octets, with a leading zero
      // octet kept. The script's number() leaves room for the sign bit in the same way: 255 has 8
      // bits, (8 + 8) // 8 = 2 octets, so it prints 00FF.
      Out.push_back("number\t" + n->GetCRLNumber());
    } else if (auto* d = dynamic_cast<const TKqCRLDeltaIndicatorExtension*>(e)) {
      Out.push_back("delta\t" + d->GetBaseCRLNumber());
    } else if (auto* idp = dynamic_cast<const TKqCRLIssuingDistributionPointExtension*>(e)) {
      // The four flags stand in the script's order: user, CA, indirect, attribute. The reasons
      // come last, although the encoding puts them before the indirect flag. An absent flag is
      // written as 0, like one that is FALSE.
      Out.push_back(std::string("idp\t") + (idp->GetOnlyContainsUserCerts() ? "1" : "0") + "\t" +
                    (idp->GetOnlyContainsCACerts() ? "1" : "0") + "\t" + (idp->GetIndirectCRL() ? "1" : "0") + "\t" +
                    (idp->GetOnlyContainsAttributeCerts() ? "1" : "0") + "\t" + ReasonFlags(idp->GetOnlySomeReasons()));
      DescribeNames("name", idp->GetDistributionPointName(), Out);
    } else if (auto* aki = dynamic_cast<const TKqCertAuthorityKeyIdExtension*>(e)) {
      Out.push_back("aki\t" + aki->GetKeyIdentifier());
    } else if (auto* r = dynamic_cast<const TKqCRLReasonCodeExtension*>(e)) {
      // This is the enum member's position, not the code in the encoding. Key compromise has code
      // 1 and gives "reason 0"; certificate hold has code 6 and gives "reason 5".
      Out.push_back("reason\t" + std::to_string(r->GetReason()));
    } else if (auto* date = dynamic_cast<const TKqCRLInvalidityDateExtension*>(e)) {
      Out.push_back("invalidity\t" + asn1test::DateText(date->GetInvalidityDate()));
    } else if (auto* issuer = dynamic_cast<const TKqCRLCertificateIssuerExtension*>(e)) {
      DescribeNames("issuer", issuer->GetCertificateIssuer(), Out);
    }
  }
}

// The CRL's extensions, then each entry's serial and extensions.
std::vector<std::string> DescribeCRL(const TBytes& Der) {
  std::vector<std::string> out;
  TKqASN1Compiler c;
  // EXPECT and not ASSERT, because googletest's ASSERT macros return without a value and so do not
  // compile in a function that returns a vector. A failed parse is reported and the function goes
  // on.
  EXPECT_TRUE(c.Parse(asn1_CERTIFICATE_LIST_DESC, Der));
  TKqExtensions list;
  list.ReadFromElement(c.GetItem("CrlExtensions"));
  Describe(list, out);
  TKqLexemInfo* entries = c.GetItem("RevokedCertificates");
  for (int i = 0; i < entries->GetItemCount(); ++i) {
    TKqLexemInfo* entry = entries->GetItem(i);
    out.push_back("entry\t" + entry->GetLexem("UserCertificate")->GetAsString());
    TKqLexemInfo* extensions = entry->GetLexem("CrlEntryExtensions");
    // An entry without extensions leaves only its "entry" line. The script does the same, as its
    // loop over an empty extension list prints nothing.
    if (extensions->GetIsNull()) continue;
    // The entry's extensions are taken as encoded bytes and parsed again under
    // asn1_EXTENSIONS_DESC, so that ReadFromElement gets the root of a tree of its own. The
    // compiler is local to the round and holds nothing from the entry before.
    TKqASN1Compiler ec;
    EXPECT_TRUE(ec.Parse(asn1_EXTENSIONS_DESC, extensions->GetEncodedData()));
    TKqExtensions entryList;
    entryList.ReadFromElement(ec.GetRoot());
    Describe(entryList, out);
  }
  return out;
}

TEST_F(CRLExtensionTest, OpensslRevocationListsAgreeWithTheOracle) {
  const TRevocationFiles& files = TRevocationFiles::Get();
  for (const char* name : {"crl", "delta"}) {
    const std::vector<std::string> mine = DescribeCRL(files.Der(name));
    EXPECT_EQ(mine, files.View("-crl", name)) << name;
  }
  // What the oracle is known to hold, so that agreement is not agreement
  // on nothing.
  const std::vector<std::string> view = files.View("-crl", "crl");
  // The values follow from the set-up: 1000 from the crlnumber file, the first idp flag from
  // "onlyuser", the two leading ones from "onlysomereasons", and reasons 0, 5 and 8 from the
  // revocations for key compromise, hold and removal. Lines are searched for anywhere, since full
  // equality, order included, is settled above.
  for (const char* line : {"number\t1000", "idp\t1\t0\t0\t0\t1100000000", "reason\t0", "reason\t5", "reason\t8",
                           "invalidity\t2025-01-02 03:04:05"})
    EXPECT_NE(std::find(view.begin(), view.end(), line), view.end()) << line;
  const std::vector<std::string> delta = files.View("-crl", "delta");
  for (const char* line : {"delta\t01", "idp\t0\t0\t1\t0\t0000000000", "number\t1001"})
    EXPECT_NE(std::find(delta.begin(), delta.end(), line), delta.end()) << line;
}

TEST_F(CRLExtensionTest, OpensslDistributionPointsAgreeWithTheOracle) {
  const TRevocationFiles& files = TRevocationFiles::Get();
  TKqASN1Compiler c;
  ASSERT_TRUE(c.Parse(asn1_CERTIFICATE_DESC, files.Der("dp")));
  TKqExtensions list;
  list.ReadFromElement(c.GetItem("Extensions"));
  std::vector<std::string> mine;
  Describe(list, mine);
  EXPECT_EQ(mine, files.View("-cert", "dp"));

  const auto* dps = list.Find<TKqCertCRLDistributionPointsExtension>();
  ASSERT_NE(dps, nullptr);
  // The text numbers the points from 1 and puts "; \r\n" both between the parts of a point and
  // between points, with nothing after the last. Point 2 has all three parts, name, reasons and
  // issuer, so it fixes their order; point 3 shows a relative name in place of a URL.
  EXPECT_EQ(dps->ToString(),
            "[1]CRL Distribution Point \r\nDistribution Point Name: \r\nURL=http://crl.example/x.crl; \r\n"
            "[2]CRL Distribution Point \r\nDistribution Point Name: \r\nURL=http://crl.example/a.crl; \r\n"
            "CRL Reasons=Key Compromise, AA Compromise; \r\n"
            "CRL Issuer: \r\nDirectory Address: C=DE; CN=CRL Issuer; \r\n"
            "[3]CRL Distribution Point \r\nDistribution Point Name: \r\nRelative Name: CN=Relative CRL");
  const auto* freshest = list.Find<TKqCertFreshestCRLExtension>();
  ASSERT_NE(freshest, nullptr);
  EXPECT_EQ(freshest->ToString(),
            "[1]CRL Distribution Point \r\nDistribution Point Name: \r\nURL=http://crl.example/delta.crl");
}

// Goes the way a parsed certificate's extension would: the OID picks the class, and the class
// decodes the value while the object is being made. A value that does not decode therefore throws
// from here, which ValuesThatDoNotDecodeChangeNothing relies on. The critical flag is false
// throughout.
std::unique_ptr<TKqCertificateExtension> Make(const std::string& OId, const std::string& Hex) {
  return TKqExtensions::ClassForOId(OId).Create(OId, false, HexBytes(Hex));
}

TEST_F(CRLExtensionTest, ClassesAndTexts) {
  struct Case {
    const char* OId;
    const char* Der;
    const char* Class;
    const char* Text;
  } cases[] = {
      // A name relative to the CRL issuer: one name of kind "Relative Name".
      {"2.5.29.31", "30 13 30 11 A0 0F A1 0D 30 0B 06 03 55 04 03 0C 04 52 65 6C 31",
       "TKqCertCRLDistributionPointsExtension",
       "[1]CRL Distribution Point \r\nDistribution Point Name: \r\nRelative Name: CN=Rel1"},
      // Reasons that are only the unused bit 0: the empty set, no reasons part.
      {"2.5.29.31", "30 06 30 04 81 02 07 80", "TKqCertCRLDistributionPointsExtension",
       "[1]CRL Distribution Point \r\n"},
      {"2.5.29.31", "30 07 30 05 81 03 07 40 80", "TKqCertCRLDistributionPointsExtension",
       "[1]CRL Distribution Point \r\n; \r\nCRL Reasons=Key Compromise, AA Compromise"},
      {"2.5.29.31", "30 00", "TKqCertCRLDistributionPointsExtension", ""},
      {"2.5.29.46", "30 0B 30 09 A0 07 A0 05 86 03 68 3A 2F", "TKqCertFreshestCRLExtension",
       "[1]CRL Distribution Point \r\nDistribution Point Name: \r\nURL=h:/"},
      {"2.5.29.20", "02 03 00 FF 0A", "TKqCRLNumberExtension", "CRL Number: 00FF0A"},
      {"2.5.29.27", "02 01 7F", "TKqCRLDeltaIndicatorExtension", "Base CRL Number: 7F"},
      // Every flag absent: each Boolean "False", no "Only Some Reasons=".
      {"2.5.29.28", "30 00", "TKqCRLIssuingDistributionPointExtension",
       "Issuing CRL Distribution Point \r\nOnly Contains User Certs=False; \r\nOnly Contains CA Certs=False; \r\n"
       "Indirect CRL=False; \r\nOnly Contains Attribute Certs=False"},
      {"2.5.29.28", "30 16 A0 07 A0 05 86 03 68 3A 2F 82 01 FF 83 02 06 40 84 01 FF 85 01 FF",
       "TKqCRLIssuingDistributionPointExtension",
       "Issuing CRL Distribution Point \r\nDistribution Point Name: \r\nURL=h:/\r\n"
       "Only Contains User Certs=False; \r\nOnly Contains CA Certs=True; \r\nOnly Some Reasons=Key Compromise; \r\n"
       "Indirect CRL=True; \r\nOnly Contains Attribute Certs=True"},
      {"2.5.29.21", "0A 01 01", "TKqCRLReasonCodeExtension", "CRL Reason: Key Compromise"},
      {"2.5.29.24", "18 0F 32 30 32 35 30 31 30 32 30 33 30 34 30 35 5A", "TKqCRLInvalidityDateExtension",
       "Invalidity Date: 2025-01-02 03:04:05"},
      {"2.5.29.29", "30 0F A4 0D 30 0B 31 09 30 07 06 03 55 04 03 0C 00", "TKqCRLCertificateIssuerExtension",
       "Certificate Issuer: \r\nDirectory Address: CN="},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.OId) + " " + k.Der);
    std::unique_ptr<TKqCertificateExtension> e = Make(k.OId, k.Der);
    EXPECT_EQ(e->ClassName(), std::string(k.Class));
    EXPECT_EQ(e->ToString(), k.Text);
    // Clone returns the base type TKqPersistent. The class name shows that the copy kept its own
    // class, and that check comes before the downcast, whose result must print the same text as
    // the original.
    std::unique_ptr<TKqPersistent> clone = e->Clone();
    EXPECT_EQ(clone->ClassName(), std::string(k.Class));
    EXPECT_EQ(static_cast<TKqCertificateExtension*>(clone.get())->ToString(), k.Text);
  }
}

TEST_F(CRLExtensionTest, EdgeValues) {
  // The relative name's kind and text.
  auto rel = Make("2.5.29.31", "30 13 30 11 A0 0F A1 0D 30 0B 06 03 55 04 03 0C 04 52 65 6C 31");
  // The reference points into the object held by rel, so rel has to outlive it. In the bytes, A0
  // wraps the point's name, and A1 marks the relative form and stands in place of the SET tag of
  // an RDN. Its one attribute is 55 04 03, the common name, with the UTF-8 value 52 65 6C 31,
  // "Rel1".
  const TKqGeneralNames& relNames = static_cast<TKqCertCRLDistributionPointsExtension&>(*rel)
                                        .GetDistributionPoints()
                                        .GetDistributionPoint(0)
                                        ->GetDistributionPointName();
  ASSERT_EQ(relNames.GetCount(), 1);
  EXPECT_EQ(relNames.GetName(0)->NameType, "Relative Name");
  EXPECT_EQ(relNames.GetName(0)->Value, "CN=Rel1");

  // Bits holds a context-tagged bit string: tag 81, length, count of unused bits, then the bits
  // from the highest down. In 81 03 07 40 80, 40 is bit 1 (key compromise) and the 80 of the next
  // octet is bit 8 (AA compromise). Bit 0 and the bits past 8 give no member: FF FF FF sets 24
  // bits and yields eight reasons.
  struct Reasons {
    const char* Bits;
    TKqCRLReasons Expected;
  } reasons[] = {
      {"81 02 07 80", {}},
      {"81 03 07 40 80", {crKeyCompromise, crAACompromise}},
      {"81 01 00", {}},
      {"81 02 00 7F", {crKeyCompromise, crCACompromise, crAffiliationChanged, crSuperseded, crCessationOfOperation,
                       crCertificateHold, crPrivilegeWithdrawn}},
      {"81 04 00 FF FF FF", {crKeyCompromise, crCACompromise, crAffiliationChanged, crSuperseded,
                             crCessationOfOperation, crCertificateHold, crPrivilegeWithdrawn, crAACompromise}},
  };
  for (const Reasons& k : reasons) {
    const TBytes bits = HexBytes(k.Bits);
    // The frame is the outer SEQUENCE of points and one point inside it, with both lengths patched
    // in below. For the five octets 81 03 07 40 80 the result is 30 07 30 05 81 03 07 40 80. One
    // octet per length works only while the content stays below 128 octets.
    TBytes der = HexBytes("30 00 30 00");
    der[1] = static_cast<uint8_t>(bits.size() + 2);
    der[3] = static_cast<uint8_t>(bits.size());
    der.insert(der.end(), bits.begin(), bits.end());
    TKqCertCRLDistributionPointsExtension e("2.5.29.31", false, der);
    EXPECT_EQ(e.GetDistributionPoints().GetDistributionPoint(0)->Reasons, k.Expected) << k.Bits;
  }

  // Codes without a reason of their own, 7, 11 and -1 (0A 01 FF), become crUnspecified instead of
  // raising an error. A leading zero octet does no harm: 0A 02 00 09 is still 9. The nine-octet
  // value is 2^64 + 1; cut to 64 bits it would be 1 and pass for a key compromise, so it has to
  // come out as unspecified.
  struct Code {
    const char* Der;
    TKqCRLReason Reason;
  } codes[] = {
      {"0A 01 00", crUnspecified},        {"0A 01 01", crKeyCompromise},   {"0A 01 02", crCACompromise},
      {"0A 01 03", crAffiliationChanged}, {"0A 01 04", crSuperseded},      {"0A 01 05", crCessationOfOperation},
      {"0A 01 06", crCertificateHold},    {"0A 01 07", crUnspecified},     {"0A 01 08", crRemoveFromCRL},
      {"0A 01 09", crPrivilegeWithdrawn}, {"0A 01 0A", crAACompromise},    {"0A 01 0B", crUnspecified},
      {"0A 01 FF", crUnspecified},        {"0A 02 00 09", crPrivilegeWithdrawn},
      {"0A 09 01 00 00 00 00 00 00 00 01", crUnspecified},
  };
  for (const Code& k : codes) {
    TKqCRLReasonCodeExtension e("2.5.29.21", false, HexBytes(k.Der));
    EXPECT_EQ(e.GetReason(), k.Reason) << k.Der;
  }
  // The argument is the code from the encoding, not the enum's number: 9 is privilege withdrawn,
  // which stands at position 6 in the script's member order.
  EXPECT_EQ(CRLReasonFromCode(9), crPrivilegeWithdrawn);
  EXPECT_EQ(CRLReasonFromCode(-1), crUnspecified);

  TKqCRLIssuingDistributionPointExtension idp("2.5.29.28", false, HexBytes("30 00"));
  EXPECT_FALSE(idp.GetIndirectCRL() || idp.GetOnlyContainsUserCerts() || idp.GetOnlyContainsCACerts() ||
               idp.GetOnlyContainsAttributeCerts());
  EXPECT_TRUE(idp.GetOnlySomeReasons().Empty());
  EXPECT_EQ(idp.GetDistributionPointName().GetCount(), 0);

  // The date as written, UTCTime and GeneralizedTime alike.
  TKqCRLInvalidityDateExtension utc("2.5.29.24", false, HexBytes("17 0D 34 39 31 32 33 31 32 33 35 39 35 39 5A"));
  // A UTCTime has two digits for the year; in X.509, 00 to 49 mean 2000 to 2049 and 50 to 99 mean
  // 1950 to 1999. The value used here is the last second that still falls in the 2000s.
  EXPECT_EQ(asn1test::DateText(utc.GetInvalidityDate()), "2049-12-31 23:59:59");
}

TEST_F(CRLExtensionTest, ValuesThatDoNotDecodeChangeNothing) {
  // Each value is well-formed DER of a wrong type or form, so the refusal has to come from the
  // extension's own decoding. The first time value is 202501020304Z, 13 characters without
  // seconds; the second has its full 15 characters but ends in "+". What is the label shown when a
  // case fails.
  struct Case {
    const char* OId;
    const char* Der;
    const char* What;
  } cases[] = {
      {"2.5.29.31", "31 00", "distribution points in a SET"},
      {"2.5.29.31", "30 03 02 01 00", "an INTEGER as a point"},
      {"2.5.29.46", "04 00", "an OCTET STRING for the freshest CRL"},
      {"2.5.29.20", "04 01 05", "a CRL number as an OCTET STRING"},
      {"2.5.29.27", "30 00", "a base CRL number as a SEQUENCE"},
      {"2.5.29.28", "02 01 00", "an issuing distribution point as an INTEGER"},
      {"2.5.29.21", "02 01 01", "a reason as an INTEGER"},
      {"2.5.29.24", "18 0D 32 30 32 35 30 31 30 32 30 33 30 34 5A", "a GeneralizedTime of the wrong length"},
      {"2.5.29.24", "18 0F 32 30 32 35 30 31 30 32 30 33 30 34 30 35 2B", "a time without its Z"},
      {"2.5.29.29", "30 03 02 01 00", "an INTEGER as a certificate issuer"},
  };
  for (const Case& k : cases) ExpectKqError(seWrongExtensionData, [&] { Make(k.OId, k.Der); }, k.What);

  // Assign of a value this class cannot read keeps the old fields.
  TKqCRLNumberExtension number("2.5.29.20", false, HexBytes("02 01 05"));
  // The base class takes 04 00 without complaint, so the error can only arise when number tries to
  // read it. It is marked critical on purpose: number is not, and the last check shows that the
  // flag was not taken over before the failure.
  TKqCertificateExtension bad("2.5.29.20", true, HexBytes("04 00"));
  ExpectKqError(seWrongExtensionData, [&] { number.Assign(&bad); }, "assign");
  EXPECT_EQ(number.ToString(), "CRL Number: 05");
  EXPECT_FALSE(number.GetCritical());
}

TEST_F(CRLExtensionTest, ItemsCopyDeeplyAndListsRefuseNil) {
  TKqCRLDistributionPoint point;
  auto name = std::make_unique<TKqGeneralName>();
  name->NameType = "URL";
  name->Value = "http://a/";
  point.GetDistributionPointName().Add(std::move(name));
  auto issuer = std::make_unique<TKqGeneralName>();
  issuer->NameType = "DNSName";
  issuer->Value = "i.example";
  point.GetCRLIssuer().Add(std::move(issuer));
  point.Reasons = {crSuperseded};
  auto copy = point.Clone();
  // The three parts of the original are changed in three ways: a name's text in place, a list by
  // clearing it, and the reasons by assignment. A copy that shared a name object or a list with
  // the original would show at least one of them.
  point.GetDistributionPointName().GetName(0)->Value = "changed";
  point.GetCRLIssuer().Clear();
  point.Reasons = {};
  const auto& c = static_cast<const TKqCRLDistributionPoint&>(*copy);
  EXPECT_EQ(c.GetDistributionPointName().ToString(), "URL=http://a/");
  EXPECT_EQ(c.GetCRLIssuer().ToString(), "DNSName=i.example");
  EXPECT_EQ(c.Reasons, TKqCRLReasons{crSuperseded});

  // An OId is a TKqPersistent of an unrelated class. It serves twice: as a source that Assign must
  // refuse, and as an element that the list must refuse.
  TKqOId oid("1.2.3");
  ExpectKqError(seAssignError, [&] { point.Assign(nullptr); }, "from nil");
  ExpectKqError(seAssignError, [&] { point.Assign(&oid); }, "from an OId");

  TKqCRLDistributionPointList list;
  // The list takes over what it is given, so it gets a clone and copy stays usable.
  list.Add(copy->Clone());
  // A nil point and an object of the wrong class raise different errors, seInvalidInputArgs and
  // seInvalidObjectClass. Both must leave the list as it was, with its one point in place.
  ExpectKqError(seInvalidInputArgs, [&] { list.SetDistributionPoint(0, nullptr); }, "nil point");
  EXPECT_EQ(list.GetDistributionPoint(0)->Reasons, TKqCRLReasons{crSuperseded});
  ExpectKqError(seInvalidObjectClass, [&] { list.Add(oid.Clone()); }, "an OId among points");
  EXPECT_EQ(list.GetCount(), 1);
}

}  // namespace
}  // namespace tavrin
