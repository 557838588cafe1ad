// The openssl script behind chain_certificates.h and the trust-folder scope.
#include "chain_certificates.h"

#include <mutex>

#include "crypto/crypto_library.h"
#include "pki/pki_library.h"
#include "scratch_dir.h"
#include "tls/system_trust_store.h"

namespace tavrin::chaincerts {

namespace {

// Builds a family of test certificates once per process and lets tests load them by name or make
// one of the generated folders the system trust store for a scope. Folder runs this script on
// first use, and Path, Load and Der all go through it, so no test has to prepare anything. The
// script receives the target folder as $1 and stops at the first failing command. The first
// argument of its sign function becomes the file name, so "good" here is what Load("good") reads.
constexpr const char* kMakeScript = R"SH(set -e
cd "$1"
cat > ext.cnf <<'CNF'
[req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ca_nokeyid]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = $ENV::SAN
[nodigital]
basicConstraints = CA:false
keyUsage = critical,nonRepudiation
subjectAltName = $ENV::SAN
[client]
basicConstraints = CA:false
extendedKeyUsage = clientAuth
subjectAltName = $ENV::SAN
[clientcritical]
basicConstraints = CA:false
extendedKeyUsage = critical,clientAuth
subjectAltName = $ENV::SAN
[nosan]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
[selfsigned]
basicConstraints = critical,CA:true
subjectAltName = $ENV::SAN
[ca_section]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
copy_extensions = none
unique_subject = no
[any]
commonName = supplied
CNF
export SAN=DNS:unused
ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
for k in rootA rootOld rootB inter interB internokeyid leaf; do ec $k; done
root() { openssl req -x509 -new -key "$1.key" -subj "$2" -days 3650 -config ext.cnf -extensions ca -out "$1.crt"; }
root rootA "/O=tavrin/CN=tavrin chain root A"
root rootOld "/O=tavrin/CN=tavrin chain root A"
root rootB "/O=tavrin/CN=tavrin chain root B"
n=100
sign() { # out issuer subject section [key]
  n=$((n+1))
  openssl req -new -key "${5:-leaf}.key" -subj "$3" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -set_serial $n -days 365 -extfile ext.cnf -extensions "$4" -out "$1.crt" 2>/dev/null
}
sign inter rootA "/O=tavrin/CN=tavrin chain intermediate" ca inter
sign interB rootB "/O=tavrin/CN=tavrin chain intermediate B" ca interB
sign internokeyid rootA "/O=tavrin/CN=tavrin chain intermediate without key id" ca_nokeyid internokeyid
SAN="DNS:a.example.test" sign goodnokeyid internokeyid "/CN=a.example.test" leaf
SAN="DNS:*.example.test,IP:127.0.0.1" sign good inter "/CN=cn.example.test" leaf
SAN="DNS:a.example.test" sign goodB interB "/CN=a.example.test" leaf
SAN="DNS:a.example.test" sign nodigital inter "/CN=a.example.test" nodigital
SAN="DNS:a.example.test" sign client inter "/CN=a.example.test" client
SAN="DNS:a.example.test" sign clientcritical inter "/CN=a.example.test" clientcritical
sign nocn inter "/O=tavrin no common name" nosan
sign cnonly inter "/CN=Cn.Example.Test" nosan
i=0
for p in '*.test' 'a*.example.test' '?.example.test' '[a].example.test' 'WWW.Example.TEST' 'a.*.example.test' '*'; do
  i=$((i+1)); SAN="DNS:$p" sign pattern$i inter "/CN=a.example.test" leaf
done
SAN="DNS:127.0.0.1" sign ipdns inter "/CN=127.0.0.1" leaf
# Lone self-signed certificates: valid, and expired (through openssl ca).
SAN="DNS:self.example.test" openssl req -x509 -new -key leaf.key -subj "/CN=self.example.test" -days 365 -config ext.cnf -extensions selfsigned -out self.crt
: > index.txt; echo 01 > serial
openssl req -new -key leaf.key -subj "/CN=self.example.test" -out expired.csr
SAN="DNS:self.example.test" openssl ca -batch -notext -config ext.cnf -name ca_section -selfsign -keyfile leaf.key -in expired.csr -out expired.crt -extensions selfsigned -startdate 20200101000000Z -enddate 20210101000000Z 2>/dev/null
# Keys the handshake refuses.
openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsa.param 2>/dev/null
openssl genpkey -paramfile dsa.param -out dsa.key 2>/dev/null
openssl req -x509 -new -key dsa.key -subj "/CN=a.example.test" -days 365 -config ext.cnf -out dsa.crt
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1000 -out rsa1000.key 2>/dev/null
openssl req -x509 -new -key rsa1000.key -subj "/CN=a.example.test" -days 365 -config ext.cnf -out rsa1000.crt
# The intermediate with the last byte of its signature flipped: its issuer
# is found by name and key identifier, yet the signature fails.
openssl x509 -in inter.crt -outform DER -out interbadsig.der
size=$(wc -c < interbadsig.der)
last=$(od -An -tu1 -j $((size - 1)) interbadsig.der | tr -d ' ')
printf "\\$(printf %03o $((last ^ 1)))" | dd of=interbadsig.der bs=1 seek=$((size - 1)) conv=notrunc 2>/dev/null
openssl x509 -inform DER -in interbadsig.der -out interbadsig.crt
# Trust folders: hash-named files, a renewed root beside its predecessor,
# the predecessor alone, and a bundle alone.
h=$(openssl x509 -hash -noout -in rootA.crt)
mkdir store renewed bundle oldonly
cp rootA.crt store/$h.0
cp rootOld.crt oldonly/$h.0
cp rootOld.crt renewed/$h.0; cp rootA.crt renewed/$h.1
cat rootB.crt rootA.crt > bundle/ca-certificates.crt
mkdir empty
)SH";

}  // namespace

// Creates the certificates on the first call and afterwards just returns the path. Both statics
// live until the process ends, so the returned reference stays valid for all tests.
const std::string& Folder() {
  static std::once_flag once;
  static testing::ScratchDir dir;
  // Threads that arrive together wait for the one doing the work. If the lambda throws, the flag
  // stays unset and the next call tries again.
  std::call_once(once, [] {
    // Started here because every load passes through Folder, which puts the libraries ahead of the
    // first certificate import.
    CryptoLibraryStart();
    PkiLibraryStart();
    const std::string script = dir.Write("make.sh", kMakeScript);
    // The single quotes keep a path with spaces as one argument to the shell.
    testing::RunCommand("sh '" + script + "' '" + dir.Path() + "'");
  });
  return dir.Path();
}

// The file need not exist, but asking for any path can set off the whole generation.
std::string Path(const std::string& Name) { return Folder() + "/" + Name; }

// Takes the name without its extension, so "inter" reads inter.crt, and hands ownership to the
// caller.
std::unique_ptr<TKqCertificate> Load(const std::string& Name) {
  auto certificate = std::make_unique<TKqCertificate>();
  certificate->ImportFromFile(Path(Name + ".crt"));
  return certificate;
}

// The certificate is a temporary that ends with this statement; the bytes are returned by value
// and outlive it.
TBytes Der(const std::string& Name) { return Load(Name)->GetRawData(); }

// Changes process-wide state, so tests that depend on different trust folders cannot overlap.
ScopedTrustFolder::ScopedTrustFolder(const std::string& Name) {
  // A leading slash marks a path of the caller's own, used as given; "store" becomes the generated
  // folder of that name. An empty name gives the generated folder itself.
  SetSystemTrustStoreFolder(!Name.empty() && Name[0] == '/' ? Name : Path(Name));
  // Comes after the folder is set, so that the certificates are taken from the new place.
  LoadSystemTrustStore();
}

// Returns to the system folder, not to the one in force before, so an inner scope would not
// restore an outer one.
ScopedTrustFolder::~ScopedTrustFolder() {
  // Drops the test roots, which would otherwise stay trusted in later tests.
  FreeSystemTrustStore();
  SetSystemTrustStoreFolder(kSystemCertificateFolder);
}

}  // namespace tavrin::chaincerts
