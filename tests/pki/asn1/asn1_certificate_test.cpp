// Real structures through the decoder: certificates and a revocation list
// made by openssl at test time, and the system's CA bundle. Every decoded
// element's position is checked against `openssl asn1parse`, and the values
// (serials, OIDs, names, times, extensions) against python3-cryptography.
// Names with each string type come from python3-asn1crypto. A seeded
// mutation loop feeds broken copies of the same files to the decoder.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "asn1_test_util.h"
#include "base/cr_functions.h"
#include "base/encoding.h"
#include "base/kq_errors.h"
#include "base/rtl_sysutils.h"
#include "pki/asn1/asn1_compiler.h"

namespace tavrin {
namespace {

using ASN1CertificateTest = asn1test::PkiTest;
using asn1test::HexBytes;
using asn1test::RunCommand;
using asn1test::ScratchDir;
using asn1test::SplitLines;

// The quoted names are the keys that CertificateView looks up, so a renamed field has to change
// there too. Critical is OPTIONAL, so an absent flag decodes as null rather than false. ExtnValue
// stops at the OCTSTR and its contents stay undecoded.
constexpr const char* kCertificateText =
    "SEQ {\"TBSCertificate\" SEQ {\"Version\" OPTIONAL [0] INT,\"SerialNumber\" INT,\"Signature\" SEQ "
    "{\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},\"Issuer\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ "
    "{\"AttrType\" OID, \"AttrValue\" ANY}}},\"Validity\" SEQ {\"NotBefore\" CHOICE {UTCTIME, GENTIME}, "
    "\"NotAfter\" CHOICE {UTCTIME, GENTIME}},\"Subject\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, "
    "\"AttrValue\" ANY}}},\"SubjectPublicKeyInfo\" SEQ {\"Algorithm\" SEQ {\"Algorithm\" OID, \"Parameters\" "
    "OPTIONAL ANY}, \"SubjectPublicKey\" BIT},\"IssuerUniqueID\" OPTIONAL [1] IMPLICIT BIT,\"SubjectUniqueID\" "
    "OPTIONAL [2] IMPLICIT BIT,\"Extensions\" OPTIONAL [3] SEQ[] {SEQ {\"ExtnID\" OID, \"Critical\" OPTIONAL "
    "BOOL, \"ExtnValue\" OCTSTR}}},\"SignatureAlgorithm\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL "
    "ANY},\"SignatureValue\" BIT}";

// Version is a plain optional INT here, without the [0] wrapper the certificate has.
// CrlEntryExtensions is ANY, so whatever an entry carries there stays one undecoded lexem, and
// PositionCheck accepts the elements inside it as covered.
constexpr const char* kCertificateListText =
    "SEQ {\"TBSCertList\" SEQ {\"Version\" OPTIONAL INT,\"Signature\" SEQ {\"Algorithm\" OID, \"Parameters\" "
    "OPTIONAL ANY},\"Issuer\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" "
    "ANY}}},\"ThisUpdate\" CHOICE {UTCTIME, GENTIME},\"NextUpdate\" OPTIONAL CHOICE {UTCTIME, "
    "GENTIME},\"RevokedCertificates\" OPTIONAL SEQ[] {SEQ {\"UserCertificate\" INT,\"RevocationDate\" CHOICE "
    "{UTCTIME, GENTIME},\"CrlEntryExtensions\" OPTIONAL ANY}},\"CrlExtensions\" OPTIONAL [0] SEQ[] {SEQ "
    "{\"ExtnID\" OID, \"Critical\" OPTIONAL BOOL, \"ExtnValue\" OCTSTR}}},\"SignatureAlgorithm\" SEQ "
    "{\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},\"SignatureValue\" BIT}";

constexpr const char* kNamesText = "\"Names\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}}";

// The slot is a function-local static: it is built from the text on first use and the same object
// then serves every later call, including the thousands of parses in the mutation loop.
TKqASN1TemplateSlot& CertificateSlot() {
  static TKqASN1TemplateSlot slot(kCertificateText);
  return slot;
}
TKqASN1TemplateSlot& CertificateListSlot() {
  static TKqASN1TemplateSlot slot(kCertificateListText);
  return slot;
}

// The python3-cryptography view of certificates and revocation lists, one
// record per object: BEGIN <kind> <der hex>, tab-separated lines, END.
constexpr const char* kViewScript = R"PY(
import sys, re, base64
from cryptography import x509
def serial(n):
    h = '%X' % n
    return '0' + h if len(h) % 2 else h
def when(d): return d.strftime('%Y-%m-%d %H:%M:%S')
def names(tag, n):
    for rdn in n.rdns:
        for a in rdn:
            v = '-' if a._type.value == 20 else a.value
            print(tag, a.oid.dotted_string, v, sep='\t')
for arg in sys.argv[1:]:
    kind, path = arg.split(':', 1)
    data = open(path, 'rb').read()
    if kind == 'bundle':
        ders = [base64.b64decode(m.group(1)) for m in
                re.finditer(rb'-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----', data, re.S)]
        kind = 'cert'
    else:
        ders = [data]
    for der in ders:
        print('BEGIN', kind, der.hex())
        if kind == 'cert':
            c = x509.load_der_x509_certificate(der)
            print('SERIAL', serial(c.serial_number), sep='\t')
            print('SIGALG', c.signature_algorithm_oid.dotted_string, sep='\t')
            names('ISSUER', c.issuer)
            names('SUBJECT', c.subject)
            print('NOTBEFORE', when(c.not_valid_before), sep='\t')
            print('NOTAFTER', when(c.not_valid_after), sep='\t')
            for e in c.extensions:
                print('EXT', e.oid.dotted_string, e.critical, sep='\t')
        else:
            l = x509.load_der_x509_crl(der)
            print('SIGALG', l.signature_algorithm_oid.dotted_string, sep='\t')
            names('ISSUER', l.issuer)
            print('THISUPDATE', when(l.last_update), sep='\t')
            if l.next_update: print('NEXTUPDATE', when(l.next_update), sep='\t')
            for r in l:
                print('REVOKED', serial(r.serial_number), when(r.revocation_date), sep='\t')
            for e in l.extensions:
                print('EXT', e.oid.dotted_string, e.critical, sep='\t')
        print('END')
)PY";

// The result has to match serial() in the Python script: uppercase hex with an even number of
// digits. For serial 128 that is "80", so the big integer bytes must come without the leading zero
// octet that DER puts in front of a set top bit.
std::string Serial(TKqLexemInfo* n) {
  std::string h = BytesToHex(n->GetAsBigInteger());
  for (char& c : h) c = UpperAscii(c);
  return h;
}

// A name is a sequence of sets, so two loops are needed: one set may hold several attributes, and
// each gives its own line. The order is kept as encoded, because the lines are later compared
// position by position.
void AddNames(std::vector<std::string>& out, const char* tag, TKqLexemInfo* name) {
  for (int i = 0; i < name->GetItemCount(); ++i) {
    TKqLexemInfo* rdn = name->GetItem(i)->GetLexem("Attrs");
    for (int j = 0; j < rdn->GetItemCount(); ++j) {
      TKqLexemInfo* attr = rdn->GetItem(j);
      TKqLexemInfo* value = attr->GetLexem("AttrValue");
      // TeletexString is universal type 20, for which the script prints "-" as well. The text of
      // such a value is therefore not compared, only its presence and its OID.
      out.push_back(std::string(tag) + "\t" + attr->GetLexem("AttrType")->GetAsOID() + "\t" +
                    (value->DataType == dtTeletexString ? "-" : value->GetAsString()));
    }
  }
}

void AddExtensions(std::vector<std::string>& out, TKqLexemInfo* list) {
  for (int i = 0; i < list->GetItemCount(); ++i) {
    TKqLexemInfo* ext = list->GetItem(i);
    TKqLexemInfo* critical = ext->GetLexem("Critical");
    // The null test comes first, so GetAsBoolean is called only on a flag that is present; an
    // absent one counts as "False", the ASN.1 default. The words are spelled the way Python prints
    // a bool.
    out.push_back("EXT\t" + ext->GetLexem("ExtnID")->GetAsOID() + "\t" +
                  (!critical->GetIsNull() && critical->GetAsBoolean() ? "True" : "False"));
  }
}

// Lines must be pushed in the order in which the script prints them, since the whole vectors are
// compared. "Algorithm" occurs at several places in the template, so it is reached through
// SignatureAlgorithm instead of being asked for by its bare name.
std::vector<std::string> CertificateView(TKqASN1Compiler& c) {
  std::vector<std::string> v;
  v.push_back("SERIAL\t" + Serial(c.GetItem("SerialNumber")));
  v.push_back("SIGALG\t" + c.GetItem("SignatureAlgorithm")->GetLexem("Algorithm")->GetAsOID());
  AddNames(v, "ISSUER", c.GetItem("Issuer"));
  AddNames(v, "SUBJECT", c.GetItem("Subject"));
  v.push_back("NOTBEFORE\t" + asn1test::DateText(c.GetItem("NotBefore")->GetAsDateTime()));
  v.push_back("NOTAFTER\t" + asn1test::DateText(c.GetItem("NotAfter")->GetAsDateTime()));
  AddExtensions(v, c.GetItem("Extensions"));
  return v;
}

std::vector<std::string> CertificateListView(TKqASN1Compiler& c) {
  std::vector<std::string> v;
  v.push_back("SIGALG\t" + c.GetItem("SignatureAlgorithm")->GetLexem("Algorithm")->GetAsOID());
  AddNames(v, "ISSUER", c.GetItem("Issuer"));
  v.push_back("THISUPDATE\t" + asn1test::DateText(c.GetItem("ThisUpdate")->GetAsDateTime()));
  // The script prints no NEXTUPDATE line when the field is absent, so a null value must add none
  // here either.
  if (!c.GetItem("NextUpdate")->GetIsNull())
    v.push_back("NEXTUPDATE\t" + asn1test::DateText(c.GetItem("NextUpdate")->GetAsDateTime()));
  TKqLexemInfo* revoked = c.GetItem("RevokedCertificates");
  for (int i = 0; i < revoked->GetItemCount(); ++i) {
    TKqLexemInfo* entry = revoked->GetItem(i);
    v.push_back("REVOKED\t" + Serial(entry->GetLexem("UserCertificate")) + "\t" +
                asn1test::DateText(entry->GetLexem("RevocationDate")->GetAsDateTime()));
  }
  AddExtensions(v, c.GetItem("CrlExtensions"));
  return v;
}

// One object as the Python script saw it. Kind is "cert" or "crl" (members of a bundle arrive as
// "cert"), and Der holds the very bytes the script decoded, so both sides work on the same input.
struct Record {
  std::string Kind;
  TBytes Der;
  std::vector<std::string> Lines;
};

// Output ahead of the first BEGIN is dropped, and a script that fails early simply gives fewer
// records. Callers therefore have to check the number of records before they rely on it.
std::vector<Record> OracleView(const ScratchDir& dir, const std::string& args) {
  const std::string script = dir.Write("view.py", kViewScript);
  std::vector<Record> out;
  for (const std::string& line : SplitLines(RunCommand("/usr/bin/python3 " + script + " " + args))) {
    if (line.rfind("BEGIN ", 0) == 0) {
      // The search starts behind "BEGIN ", which is 6 characters. For "BEGIN cert 3082..." the
      // space is found at 10, so the kind is the 4 characters from 6 and the hex starts at 11.
      const size_t sp = line.find(' ', 6);
      out.push_back({line.substr(6, sp - 6), HexBytes(line.substr(sp + 1)), {}});
    } else if (line != "END" && !out.empty()) {
      out.back().Lines.push_back(line);
    }
  }
  return out;
}

struct ParsedEntry {
  int64_t HeaderLength;
  int64_t Length;
};

// Maps the offset of each element to its sizes. Offsets are unique keys because every element
// starts with its own header. The file name is the same on every call, so only the latest object
// is on disk.
std::map<int64_t, ParsedEntry> AsnParse(const ScratchDir& dir, const TBytes& der) {
  const std::string path = dir.Write("object.der", std::string(der.begin(), der.end()));
  std::map<int64_t, ParsedEntry> out;
  // "  123:d=2  hl=2 l=  13 cons: ..."
  for (const std::string& l : SplitLines(RunCommand("openssl asn1parse -inform DER -i -in " + path))) {
    // The space in " l=" keeps the search from stopping at "hl=". The sample line above gives key
    // 123, header length 2 and content length 13; std::stoll skips the padding before the numbers.
    // Lines lacking one of the three marks are passed over.
    const size_t colon = l.find(":d="), hl = l.find("hl="), len = l.find(" l=");
    if (colon == std::string::npos || hl == std::string::npos || len == std::string::npos) continue;
    out[std::stoll(l.substr(0, colon))] = {std::stoll(l.substr(hl + 3)), std::stoll(l.substr(len + 3))};
  }
  return out;
}

// The top two bits of a tag give its class, and zero means universal: 0x30 & 0xC0 is 0, while 0xA0
// & 0xC0 is 0x80. ANY is ruled out first because its tag value is a marker, not a tag to be read
// from the data.
bool IsExplicit(const TKqLexemInfo& n) {
  return n.Tag != KqASN1AnyTag && (n.Tag & 0xC0) != 0 && !n.Status.Contains(lsIsImplicit);
}

// Checks every decoded element against asn1parse, and that every element
// asn1parse lists is a node, the inner header of an explicit node, or lies
// inside an element the template leaves undecoded.
class PositionCheck {
 public:
  explicit PositionCheck(std::map<int64_t, ParsedEntry> entries) : entries_(std::move(entries)) {}

  // Visits the tree depth first, checks each present node and records what it covers. It has to
  // finish before ExpectAllCovered runs, which reads covered_ and leaves_.
  void Walk(const TKqLexemInfo& n, bool isItem = false) {
    auto* complex = dynamic_cast<const TKqComplexLexemInfo*>(&n);
    // An absent optional field has no bytes to look up, and the root without a Parent is not
    // compared. Their children are still visited below.
    if (!n.GetIsNull() && n.Parent) {
      auto it = entries_.find(n.Offset);
      if (it == entries_.end()) {
        ADD_FAILURE() << "no element at " << n.Offset << " for " << n.Name;
      } else if (isItem) {
        // For an array item, Length spans the whole element, header included: an entry with header
        // 2 and content 13 must give 15. For other nodes Length is the content alone.
        EXPECT_EQ(n.Length, it->second.HeaderLength + it->second.Length) << "item at " << n.Offset;
      } else if (IsExplicit(n)) {
        // Offset points at the outer tag, and the node stands for both headers. With A0 03 02 01
        // 02 at offset 8, asn1parse lists 8 and 10; the node must have HeaderLength 2 + 2 = 4 and
        // Length 1. Offset 10 is marked here because the node reports only 8.
        covered_.insert(n.Offset + it->second.HeaderLength);
        auto inner = entries_.find(n.Offset + it->second.HeaderLength);
        // A missing inner element must stop this call, as the next lines dereference the iterator.
        // The return leaves only this node and its children; the caller goes on with the siblings.
        ASSERT_NE(inner, entries_.end()) << n.Name;
        EXPECT_EQ(n.HeaderLength, it->second.HeaderLength + inner->second.HeaderLength) << n.Name;
        EXPECT_EQ(n.Length, inner->second.Length) << n.Name;
      } else {
        EXPECT_EQ(n.HeaderLength, it->second.HeaderLength) << n.Name << " at " << n.Offset;
        EXPECT_EQ(n.Length, it->second.Length) << n.Name << " at " << n.Offset;
      }
      covered_.insert(n.Offset);
      // A leaf is a node below which the template decodes nothing. Bit and octet strings count as
      // leaves even if they are complex lexems, since their contents may be DER that the template
      // does not describe.
      bool leaf = !complex || (complex->Lexems.empty() && n.GetItemCount() == 0) ||
                  (n.DataType == dtBit || n.DataType == dtOctetString);
      // The range is half open and covers the content only: offset 123 with header 2 and length 13
      // gives 125 up to, not including, 138. Items are left out because their Length already
      // contains the header, so the range would end too late.
      if (leaf && !isItem) leaves_.push_back({n.Offset + n.HeaderLength, n.Offset + n.HeaderLength + n.Length});
    }
    if (complex) {
      auto* array = dynamic_cast<const TKqArrayLexemInfo*>(complex);
      // Decoded items are walked in place of the array's own Lexems, with isItem set so that the
      // whole-element length rule applies to them. The flag is not passed further down.
      if (array && !array->Items.empty()) {
        for (const auto& item : array->Items) Walk(*item, true);
      } else {
        for (const auto& child : complex->Lexems) Walk(*child);
      }
    }
  }

  // This is the opposite direction to Walk: it starts from asn1parse's list and finds elements the
  // decoder skipped, which no node could reveal.
  void ExpectAllCovered() const {
    for (const auto& [offset, e] : entries_) {
      if (covered_.count(offset)) continue;
      bool inside = false;
      for (const auto& [from, to] : leaves_) inside = inside || (offset >= from && offset < to);
      EXPECT_TRUE(inside) << "element at " << offset << " not decoded";
    }
  }

 private:
  std::map<int64_t, ParsedEntry> entries_;
  // Offsets at which a node, or the inner header of an explicit node, was found.
  std::set<int64_t> covered_;
  // Content ranges, start included and end excluded, in which undecoded elements are allowed.
  std::vector<std::pair<int64_t, int64_t>> leaves_;
};

// An ASSERT here returns from this function only, so a caller that wants to stop has to ask for
// the failure itself.
void CheckRecord(const ScratchDir& dir, const Record& r) {
  TKqASN1Compiler c;
  const bool isCert = r.Kind == "cert";
  ASSERT_TRUE(c.Parse(isCert ? CertificateSlot() : CertificateListSlot(), r.Der));
  EXPECT_EQ(isCert ? CertificateView(c) : CertificateListView(c), r.Lines);
  PositionCheck check(AsnParse(dir, r.Der));
  check.Walk(*c.Tree);
  check.ExpectAllCovered();
}

TEST_F(ASN1CertificateTest, OpenSSLCertificatesAndCRL) {
  asn1test::TestPkiFiles files;
  const std::string d = files.dir.Path();
  std::vector<Record> records =
      OracleView(files.dir, "cert:" + d + "/rsa.der cert:" + d + "/ec.der cert:" + d + "/ed.der crl:" + d + "/crl.der");
  // Stops before records[3] is indexed below; the order follows the arguments, so the revocation
  // list is last.
  ASSERT_EQ(records.size(), 4u);
  for (const Record& r : records) {
    SCOPED_TRACE(r.Kind + " of " + std::to_string(r.Der.size()) + " bytes");
    CheckRecord(files.dir, r);
  }
  // The CRL carries both revoked certificates (openssl lists them by serial),
  // the one revoked with a reason with its entry extensions.
  TKqASN1Compiler crl;
  ASSERT_TRUE(crl.Parse(CertificateListSlot(), records[3].Der));
  TKqLexemInfo* revoked = crl.GetItem("RevokedCertificates");
  ASSERT_EQ(revoked->GetItemCount(), 2);
  // GetAsString shows the content octets, including the zero that keeps 128 positive. The second
  // serial also has its top bit set, but goes through Serial and comes out without that zero.
  EXPECT_EQ(revoked->GetItem(0)->GetLexem("UserCertificate")->GetAsString(), "0080");
  EXPECT_FALSE(revoked->GetItem(0)->GetLexem("CrlEntryExtensions")->GetIsNull());
  EXPECT_EQ(Serial(revoked->GetItem(1)->GetLexem("UserCertificate")), "F1E2D3C4B5A697");
  EXPECT_TRUE(revoked->GetItem(1)->GetLexem("CrlEntryExtensions")->GetIsNull());
}

TEST_F(ASN1CertificateTest, SystemTrustBundle) {
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  ScratchDir dir;
  std::vector<Record> records = OracleView(dir, "bundle:" + bundle);
  // Without a minimum count, an empty bundle would let the loop below pass without checking
  // anything.
  ASSERT_GT(records.size(), 50u) << "Debian's ca-certificates bundle is missing or empty";
  for (const Record& r : records) {
    SCOPED_TRACE(r.Lines.empty() ? std::string("?") : r.Lines[0]);
    CheckRecord(dir, r);
    if (::testing::Test::HasFailure()) break;  // one broken certificate is enough to show
  }
}

TEST_F(ASN1CertificateTest, NamesOfEveryStringType) {
  ScratchDir dir;
  const std::string script = dir.Write("names.py", R"PY(
from asn1crypto import core
class ATV(core.Sequence): _fields = [('type', core.ObjectIdentifier), ('value', core.Any)]
class RDN(core.SetOf): _child_spec = ATV
class Name(core.SequenceOf): _child_spec = RDN
vals = [('2.5.4.3', core.UTF8String('Zo\u00eb \u20ac \U0001F600')), ('2.5.4.6', core.PrintableString('DE')),
        ('1.2.840.113549.1.9.1', core.IA5String('a@b.example')), ('2.5.4.10', core.BMPString('\u00dcn\u00efcode \u20ac')),
        ('2.5.4.11', core.UniversalString('\U0001D11E clef \u00e9'))]
print(Name([RDN([ATV({'type': o, 'value': v})]) for o, v in vals]).dump().hex())
for o, v in vals: print(o, v.native.encode('utf-8').hex())
)PY");
  std::vector<std::string> lines = SplitLines(RunCommand("/usr/bin/python3 " + script));
  // The first line is the encoded name, followed by one line for each of the five attributes. The
  // values travel as hex of their UTF-8 form, so non-ASCII text does not depend on how the output
  // is encoded.
  ASSERT_EQ(lines.size(), 6u);
  TKqASN1TemplateSlot slot(kNamesText);
  TKqASN1Compiler c;
  ASSERT_TRUE(c.Parse(slot, HexBytes(lines[0])));
  TKqLexemInfo* names = c.GetItem("Names");
  ASSERT_EQ(names->GetItemCount(), 5);
  // Same order as vals in the script, since index i selects both the expected type and the
  // expected line.
  const TKqASN1DataType types[] = {dtUTF8String, dtPrintableString, dtIA5String, dtBMPString, dtUniversalString};
  for (int i = 0; i < 5; ++i) {
    const std::string& want = lines[static_cast<size_t>(i) + 1];
    TKqLexemInfo* value = names->GetItem(i)->GetLexem("AttrValue");
    EXPECT_EQ(value->DataType, types[i]);
    EXPECT_EQ(names->GetItem(i)->GetLexem("AttrType")->GetAsOID(), want.substr(0, want.find(' ')));
    const TBytes text = HexBytes(want.substr(want.find(' ') + 1));
    EXPECT_EQ(value->GetAsString(), std::string(text.begin(), text.end())) << i;
    // The wide form is checked separately by turning it back into UTF-8. The samples include
    // U+1F600 and U+1D11E, which do not fit in 16 bits.
    EXPECT_EQ(Utf8EncodeWide(value->GetAsWideString()), std::string(text.begin(), text.end())) << i;
  }
}

TEST_F(ASN1CertificateTest, MutatedCertificatesNeverBreakTheDecoder) {
  asn1test::TestPkiFiles files;
  std::vector<TBytes> seeds;
  for (const char* f : {"rsa.der", "ec.der", "ed.der", "crl.der"})
    seeds.push_back(asn1test::ReadFileBytes(files.dir.File(f)));
  // A fixed seed gives the same random numbers in every run, though the bytes they hit depend on
  // the files made for that run.
  std::mt19937_64 rng(20261227);
  int parsed = 0, refused = 0, raised = 0;
  for (int round = 0; round < 3000; ++round) {
    // The four seeds take turns, 750 rounds each. Index 3 is the revocation list, which is why the
    // template and the view below are chosen by which == 3.
    const size_t which = round % seeds.size();
    TBytes der = seeds[which];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The modulus is never zero: cutting keeps at least the byte at position 0, and the other
      // edits do not shorten the data.
      const size_t at = rng() % der.size();
      switch (rng() % 5) {
        case 0: der[at] = static_cast<uint8_t>(rng()); break;         // a random byte
        case 1: der[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;  // one bit
        // Gives 0x80 to 0x89: the indefinite form, or a claim that 1 to 9 length octets follow.
        // Placed on a length byte, it makes the decoder read following data as a size.
        case 2: der[at] = static_cast<uint8_t>(0x80 | (rng() % 10)); break;  // a length form
        case 3: der.resize(at + 1); break;                           // cut off
        default: der.insert(der.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
      }
    }
    TKqASN1Compiler c;
    try {
      // Parse may answer broken input in two ways, by returning false or by raising EKqError, and
      // both are accepted.
      if (!c.Parse(which == 3 ? CertificateListSlot() : CertificateSlot(), der)) {
        ++refused;
        continue;
      }
      ++parsed;
      // Whatever decoded must also read without crashing.
      try {
        // The view is built only for its reads and then dropped. The inner try keeps a failed
        // conversion from reaching the outer handler, which accepts a single error code.
        std::vector<std::string> view = which == 3 ? CertificateListView(c) : CertificateView(c);
      } catch (const Exception&) {
        // A mutated value may not convert (a bad time or OID): that is an
        // answer, not a fault; crashes and sanitizer reports are the faults.
      }
    } catch (const EKqError& e) {
      EXPECT_EQ(e.ErrorCode, seWrongDataFormat);
      ++raised;
    }
  }
  // Both outcomes must occur, or the loop would have tested only one side. Refusals and exceptions
  // are summed because the split between them is not part of the expectation.
  EXPECT_GT(parsed, 0);
  EXPECT_GT(refused + raised, 0);
}

}  // namespace
}  // namespace tavrin
