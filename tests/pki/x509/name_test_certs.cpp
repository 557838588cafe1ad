// Certificates and their oracle view for the name tests (see
// name_test_certs.h).
#include "name_test_certs.h"

#include "general_name_view.h"

namespace tavrin::nametest {

namespace {

// Makes a CA and five test certificates with the openssl command in a scratch folder, and has
// python3-cryptography describe their names as an independent reference. The constructor does all
// the openssl work; Der and View then look files up by certificate name, and View starts a new
// Python process on each call. The script prints tab-separated fields that SplitTabs takes apart,
// with text sent as hex so that a tab or newline inside a name cannot split a line.
constexpr const char* kViewScript = R"PY(
cert = x509.load_der_x509_certificate(open(sys.argv[1], 'rb').read())
for which, name in (('issuer', cert.issuer), ('subject', cert.subject)):
    print('name', which, name.public_bytes().hex(), sep='\t')
    for i, rdn in enumerate(name.rdns):
        for a in rdn:
            print('attr', which, i, a.oid.dotted_string, hx(a.value), a._type.value, sep='\t')
try:
    san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
except x509.ExtensionNotFound:
    san = []
for g in san:
    kind, text = name_text(g)
    print('san', kind, hx(text), sep='\t')
)PY";

// Empty fields are kept: "san\tx\t" gives three, the last one empty. At the last field tab is
// npos, and substr clips the oversized count to the rest of the line.
std::vector<std::string> SplitTabs(const std::string& Line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t tab = Line.find('\t', start);
    out.push_back(Line.substr(start, tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

}  // namespace

const TNameCertificates& TNameCertificates::Get() {
  static const TNameCertificates certificates;
  return certificates;
}

TNameCertificates::TNameCertificates() {
  // The string mask decides how "Host" is encoded: PrintableString by default, UTF8String with
  // utf8only. dir_sect supplies the dirName alternative name.
  for (const char* mask : {"default", "utf8only"})
    dir_.Write(std::string(mask) + ".cnf", std::string("[req]\ndistinguished_name = dn\nstring_mask = ") + mask +
                                               "\n[dn]\n[dir_sect]\nC = DE\nO = Dir Org\nCN = Dir Name\n");
  // The shared helpers come first because the script uses their names, such as name_text.
  dir_.Write("view.py", std::string(kGeneralNameViewPy) + kViewScript);
  const auto req = [](const char* Config) {
    return std::string(" openssl req -config ") + Config +
           ".cnf -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30";
  };
  const std::string plain = req("default");
  // The CA must come first, since host is signed with ca.pem and ca.key. It gets no DER file, so
  // "ca" is not a valid name for Der or View.
  asn1test::RunCommand(
      "cd " + dir_.Path() + " &&" + plain + " -keyout ca.key -out ca.pem -subj '/C=DE/O=Tavrin Test/CN=Name CA' 2>&1 &&" +
      plain + " -keyout host.key -out host.pem -subj '/C=US/O=Org/CN=Host' -CA ca.pem -CAkey ca.key 2>&1 &&" + plain +
      " -keyout multi.key -out multi.pem -multivalue-rdn -subj '/CN=a+OU=b' 2>&1 &&" + plain +
      " -keyout printable.key -out printable.pem -subj '/CN=Host' 2>&1 &&" + req("utf8only") +
      " -keyout utf8.key -out utf8.pem -utf8 -subj '/CN=Host' 2>&1 &&" + plain +
      " -keyout san.key -out san.pem -subj '/CN=san' -addext 'subjectAltName=DNS:h.example,IP:127.0.0.1,IP:::1,"
      "URI:http://h/x,email:a@h,RID:1.2.3.4,dirName:dir_sect,otherName:1.2.3;UTF8:v' 2>&1 &&"
      " for f in host multi printable utf8 san; do openssl x509 -in $f.pem -outform DER -out $f.der; done");
}

TBytes TNameCertificates::Der(const std::string& Name) const { return asn1test::ReadFileBytes(dir_.File(Name + ".der")); }

std::vector<TViewLine> TNameCertificates::View(const std::string& Name) const {
  std::vector<TViewLine> out;
  for (const std::string& line :
       asn1test::SplitLines(asn1test::RunCommand("/usr/bin/python3 " + dir_.File("view.py") + " " + dir_.File(Name + ".der"))))
    out.push_back(SplitTabs(line));
  return out;
}

// Built from a byte range, so zero bytes are kept.
std::string FromHex(const std::string& Hex) {
  const TBytes b = asn1test::HexBytes(Hex);
  return std::string(b.begin(), b.end());
}

}  // namespace tavrin::nametest
