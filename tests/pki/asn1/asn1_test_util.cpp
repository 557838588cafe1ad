// Helpers of the ASN.1 tests (see asn1_test_util.h).
#include "asn1_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "crypto/crypto_library.h"
#include "pki/pki_library.h"

namespace tavrin::asn1test {

// Starts the libraries for the fixture and supplies the tests with input: bytes from files or hex
// text, lines of text, formatted dates, and keys, certificates and a CRL made by the openssl
// command line. The crypto library is started before the pki library, which builds on it.
PkiTest::PkiTest() {
  CryptoLibraryStart();
  PkiLibraryStart();
}

// GoogleTest calls this after the constructor, so the start functions run twice for each test and
// must accept being called when already started.
void PkiTest::SetUp() {
  CryptoLibraryStart();
  PkiLibraryStart();
}

TBytes ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened fails the test without stopping it, and the caller gets an empty
  // array.
  if (!f) ADD_FAILURE() << "cannot read " << path;
  return TBytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Pairs up hex digits, high half first, and skips every other character, even inside a pair: "3 0"
// gives 0x30. A last digit without a partner adds nothing.
TBytes HexBytes(const std::string& hex) {
  TBytes out;
  int hi = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    // Steps over the newline. Text that ends in one therefore gives no empty last line, while
    // empty lines in between are kept: "a\n\nb\n" gives "a", "" and "b".
    start = end + 1;
  }
  return out;
}

TestPkiFiles::TestPkiFiles() {
  const std::string d = dir.Path();
  dir.Write("ca.cnf",
            "[ca]\ndefault_ca = CA_default\n[CA_default]\ndir = " + d +
                "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir\ncertificate = $dir/rsa.pem\n"
                "private_key = $dir/rsa.key\ndefault_md = sha256\ndefault_crl_days = 30\n"
                "crlnumber = $dir/crlnumber\n[req]\ndistinguished_name = dn\n[dn]\n[crl_ext]\n"
                "authorityKeyIdentifier = keyid:always\n");
  // The openssl ca commands below need the database and the CRL number file to exist; an empty
  // database means that nothing has been issued or revoked yet.
  dir.Write("index.txt", "");
  dir.Write("crlnumber", "1000\n");
  const std::string q = " -config " + d + "/ca.cnf";
  // The order matters: the CA key and certificate come first because the ca commands load them,
  // and both revocations must be in the database before the CRL is generated. The && chain stops
  // at the first command that fails.
  RunCommand("cd " + d + " && openssl req" + q +
            " -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.pem -days 40"
            " -subj '/C=DE/O=Tavrin Test/OU=ASN.1/CN=Test CA' -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=keyCertSign,cRLSign 2>&1 && "
            "openssl req" + q + " -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key"
            " -out ec.pem -days 400 -set_serial 0x00F1E2D3C4B5A697 -subj '/CN=ec.example/O=Tavrin'"
            " -addext subjectAltName=DNS:ec.example,IP:127.0.0.1 -addext extendedKeyUsage=serverAuth,clientAuth"
            " 2>&1 && "
            "openssl req" + q + " -x509 -newkey ed25519 -nodes -keyout ed.key -out ed.pem -days 9000"
            " -set_serial 0x80 -subj '/CN=ed25519.example/emailAddress=a@b.example' 2>&1 && "
            "openssl ca" + q + " -batch -revoke ec.pem 2>&1 && "
            "openssl ca" + q + " -batch -revoke ed.pem -crl_reason keyCompromise 2>&1 && "
            "openssl ca" + q + " -batch -gencrl -crlexts crl_ext -out crl.pem 2>&1 && "
            "for f in rsa ec ed; do openssl x509 -in $f.pem -outform DER -out $f.der; done && "
            "openssl crl -in crl.pem -outform DER -out crl.der");
}

std::string DateText(TDateTime t) {
  uint16_t y, mo, d, h, mi, s, ms;
  DecodeDateTime(t, y, mo, d, h, mi, s, ms);
  // Six 16-bit fields of at most 5 digits, 5 separators and the terminator need 36 bytes at most,
  // so the text cannot be cut off. Milliseconds are decoded but not printed.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", y, mo, d, h, mi, s);
  return buf;
}

}  // namespace tavrin::asn1test
