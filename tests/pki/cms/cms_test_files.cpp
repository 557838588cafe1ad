// The message-syntax test files (see cms_test_files.h).
#include "cms_test_files.h"

#include <gtest/gtest.h>

#include "base/ascii.h"
#include "pki/keys/kq_key.h"

namespace tavrin::cmstest {

// Has openssl make a fixed set of keys, certificates and messages in one scratch directory, and
// gives tests loaders and parsed views over the results. The first call of Get(), direct or
// through a loader or a parsed message, runs the whole generation; later calls only read the
// files. Generation goes from roots to leaves to messages, since each stage names files the one
// before it wrote.
const char* const kCertificateNames[6] = {"rsa", "sibling", "twin", "ec", "noski", "k0a0b"};

const TCMSTestFiles& TCMSTestFiles::Get() {
  static const TCMSTestFiles files;
  return files;
}

std::string TCMSTestFiles::Text(const std::string& Name) const {
  const TBytes b = Bytes(Name);
  return std::string(b.begin(), b.end());
}

// Each command first changes into the scratch directory, so the file names below are relative to
// it. The extension files and msg are written before any command that reads them.
TCMSTestFiles::TCMSTestFiles() {
  const std::string d = dir_.Path() + "/";
  auto run = [&](const std::string& command) { asn1test::RunCommand("cd " + d + " && " + command + " 2>&1"); };
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
  dir_.Write("ski.ext", "subjectKeyIdentifier=hash\n");
  dir_.Write("k0a0b.ext", "subjectKeyIdentifier=0A0B\n");
  dir_.Write("msg", "Message for the identifier tests.\n");
  for (const char* root : {"root", "other"})
    run(std::string("openssl req -x509 -new -newkey rsa:2048 -nodes -keyout ") + root + ".key -days 30 -subj '/O=Tavrin Test/CN=" +
        (root == std::string("root") ? "CMS Root" : "Other Root") + "' -out " + root + ".pem");
  // name, key options, issuer, serial, extension file ("" for none), key file to reuse
  struct Leaf {
    // Key holds openssl options and is ignored when ReuseKey is set, which is why k0a0b leaves it
    // empty.
    const char *Name, *Key, *Issuer, *Serial, *Ext, *ReuseKey;
  };
  const Leaf leaves[] = {
      {"rsa", "-newkey rsa:2048", "root", "0x00A1B2", "ski.ext", nullptr},
      {"sibling", "-newkey rsa:2048", "root", "0x00A1B3", "ski.ext", nullptr},
      {"twin", "-newkey rsa:2048", "other", "0x00A1B2", "ski.ext", nullptr},
      {"ec", ec.c_str(), "root", "0x7F01", "ski.ext", nullptr},
      {"noski", ec.c_str(), "root", "0x05", "", nullptr},
      {"k0a0b", "", "root", "0x06", "k0a0b.ext", "noski.key"},
  };
  // Order matters: k0a0b requests its certificate with "-key noski.key", so noski must come
  // earlier in the table. That branch writes no new key file.
  for (const Leaf& l : leaves) {
    const std::string n = l.Name;
    const std::string key = l.ReuseKey ? std::string("-key ") + l.ReuseKey : std::string(l.Key) + " -nodes -keyout " + n + ".key";
    run("openssl req -new " + key + " -subj '/O=Tavrin Test/CN=CMS " + n + "' -out " + n + ".csr");
    run("openssl x509 -req -in " + n + ".csr -CA " + l.Issuer + ".pem -CAkey " + l.Issuer + ".key -set_serial " +
        l.Serial + " -days 10" + (*l.Ext ? std::string(" -extfile ") + l.Ext : std::string()) + " -out " + n + ".pem");
  }
  // Gives k0a0b a key under its own name, which the sign_0a0b command and LoadCertificateWithKey
  // expect.
  run("cp noski.key k0a0b.key");
  for (const char* name : kCertificateNames)
    run(std::string("openssl x509 -in ") + name + ".pem -outform DER -out " + name + ".der");
  // Without -binary openssl turns line ends into CRLF, so the content carried is one byte longer
  // than msg, which has a single newline.
  const std::string sign = "openssl cms -sign -in msg -nodetach -outform DER";
  run(sign + " -signer rsa.pem -inkey rsa.key -out sign.der");
  // With -keyid the signer is named by subject key identifier, so its certificate must have that
  // extension.
  run(sign + " -signer rsa.pem -inkey rsa.key -keyid -out sign_keyid.der");
  run(sign + " -signer k0a0b.pem -inkey k0a0b.key -keyid -out sign_0a0b.der");
  const std::string encrypt = "openssl cms -encrypt -in msg -aes256 -outform DER";
  run(encrypt + " -recip rsa.pem -out env.der");
  run(encrypt + " -recip rsa.pem -keyid -out env_keyid.der");
  run(encrypt + " -recip ec.pem -out env_ec.der");
  run(encrypt + " -recip ec.pem -keyid -out env_ec_keyid.der");
  run("openssl cms -cmsout -print -inform DER -in sign.der -out sign.print");
}

std::unique_ptr<TKqCertificate> LoadCertificate(const std::string& Name) {
  auto certificate = std::make_unique<TKqCertificate>();
  certificate->ImportFromFile(TCMSTestFiles::Get().Path(Name + ".pem"));
  return certificate;
}

// The empty password fits because the keys are written with -nodes, unencrypted.
std::unique_ptr<TKqCertificate> LoadCertificateWithKey(const std::string& Name) {
  auto certificate = LoadCertificate(Name);
  certificate->GetKey()->ImportFromFile(TCMSTestFiles::Get().Path(Name + ".key"), "");
  return certificate;
}

// Script follows the import lines directly, so its top-level statements must start in column one.
// Args joins the command line unquoted.
std::vector<std::string> AsnOracle(const std::string& Script, const std::string& Args) {
  asn1test::ScratchDir dir;
  const std::string path = dir.Write(
      "oracle.py", "import sys\nfrom datetime import datetime, timezone\nfrom asn1crypto import cms, core, x509\n" + Script);
  return asn1test::SplitLines(asn1test::RunCommand("/usr/bin/python3 " + path + " " + Args));
}

const char* OpensslInput(TBytes& /*Message*/, TKqCMSEncoding Encoding, const std::string& /*SMIMEType*/) {
  if (Encoding == cePEM) return "PEM";
  return Encoding == ceSMIME ? "SMIME" : "DER";
}

// Name chooses the template even when Bytes is given, and then no file is read. A failed parse is
// recorded without ending the test.
TParsedMessage::TParsedMessage(const std::string& Name, const TBytes* Bytes) : signed_(Name.rfind("sign", 0) == 0) {
  const TBytes data = Bytes ? *Bytes : TCMSTestFiles::Get().Bytes(Name + ".der");
  if (!compiler_->Parse(signed_ ? asn1_SIGNED_DATA_DESC : asn1_ENVELOPED_DATA_DESC, data))
    ADD_FAILURE() << Name << " does not fit its template";
}

TKqLexemInfo* TParsedMessage::SignerInfo() const { return compiler_->GetItem("SignerInfos")->GetItem(0); }

TKqLexemInfo* TParsedMessage::RecipientInfo() const {
  return compiler_->GetItem("RecipientInfos")->GetItem(0)->FindLexem("RecipientInfo")->GetActualLexem();
}

// For env this is the ktri's own identifier; for env_ec it lies one level deeper, in the first
// encrypted key.
TKqLexemInfo* TParsedMessage::IdentifierChoice() const {
  if (signed_) return SignerInfo()->FindLexem("Sid");
  TKqLexemInfo* info = RecipientInfo();
  if (SameTextAscii(info->Name, "ktri")) return info->FindLexem("RecipientIdentifier");
  return info->FindLexem("RecipientEncryptedKeys")->GetItem(0)->FindLexem("Rid");
}

}  // namespace tavrin::cmstest
