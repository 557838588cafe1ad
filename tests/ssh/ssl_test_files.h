// Certificates, keys and wallets for the TLS handler and wallet storage
// tests, made once per test executable by openssl in a private scratch
// directory: a test CA, a server certificate for localhost (and 127.0.0.1),
// a client certificate, a CA and server pair signed with SHA-1, and auto-
// login wallets over `openssl pkcs12 -export` (modern and -legacy) holding
// the client's key, its certificate and the CA.
#pragma once

#include <string>

#include "scratch_dir.h"
#include "source_dir.h"

namespace tavrin::ssltest {

inline constexpr const char* kWalletPassword = "wallet-password-1";

class TSslTestFiles {
 public:
  static const TSslTestFiles& Get() {
    static const TSslTestFiles files;
    return files;
  }
  const std::string& Dir() const { return dir_.Path(); }
  std::string Path(const std::string& Name) const { return dir_.File(Name); }

  // A wallet file (header and PKCS#12) at Target, from openssl pkcs12
  // -export with the extra Options ("" or "-legacy").
  void MakeWallet(const std::string& Target, const std::string& Options) const {
    const std::string p12 = Target + ".p12";
    testing::RunCommand("cd " + Dir() + " && openssl pkcs12 -export " + Options +
                        " -inkey client.key -in client.pem -certfile ca.pem -name client -passout pass:" +
                        kWalletPassword + " -out " + p12 + " 2>/dev/null && /usr/bin/python3 " +
                        testing::SourceDir() + "/tests/ssh/wallet_maker.py " + p12 + " " + Target + " " +
                        kWalletPassword);
  }

  // A certificate with Subject (openssl -subj form) signed by the test CA.
  std::string IssueCertificate(const std::string& Name, const std::string& Subject) const {
    testing::RunCommand("cd " + Dir() + " && openssl req -newkey rsa:2048 -nodes -keyout " + Name +
                        ".key -out " + Name + ".csr -subj '" + Subject +
                        "' 2>/dev/null && openssl x509 -req -in " + Name +
                        ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -out " + Name +
                        ".pem 2>/dev/null");
    return Path(Name + ".pem");
  }

 private:
  TSslTestFiles() {
    const std::string cd = "cd " + Dir() + " && ";
    testing::RunCommand(cd +
                        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30"
                        " -subj '/CN=Handler Test CA' -addext basicConstraints=critical,CA:TRUE"
                        " -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null");
    testing::RunCommand(cd +
                        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n"
                        "extendedKeyUsage=serverAuth\\n' > server.ext && "
                        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr"
                        " -subj '/CN=localhost/O=Org/ST=Bay' 2>/dev/null && "
                        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30"
                        " -extfile server.ext -out server.pem 2>/dev/null");
    testing::RunCommand(cd +
                        "printf 'extendedKeyUsage=clientAuth\\n' > client.ext && "
                        "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr"
                        " -subj '/CN=client' 2>/dev/null && "
                        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30"
                        " -extfile client.ext -out client.pem 2>/dev/null");
    // The same shape signed with SHA-1 throughout.
    testing::RunCommand(cd +
                        "openssl req -x509 -sha1 -newkey rsa:2048 -nodes -keyout sha1ca.key -out sha1ca.pem"
                        " -days 30 -subj '/CN=SHA1 Test CA' -addext basicConstraints=critical,CA:TRUE"
                        " -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null && "
                        "openssl req -newkey rsa:2048 -nodes -keyout sha1server.key -out sha1server.csr"
                        " -subj '/CN=localhost' 2>/dev/null && "
                        "openssl x509 -req -sha1 -in sha1server.csr -CA sha1ca.pem -CAkey sha1ca.key"
                        " -CAcreateserial -days 30 -extfile server.ext -out sha1server.pem 2>/dev/null");
    MakeWallet(Path("modern.sso"), "");
    MakeWallet(Path("legacy.sso"), "-legacy");
  }
  testing::ScratchDir dir_;
};

}  // namespace tavrin::ssltest
