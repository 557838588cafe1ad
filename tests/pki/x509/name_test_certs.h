// Certificates made by `openssl req -x509` for the name tests, once per test
// executable, and python3-cryptography's view of their names: the issuer
// and subject of each (public bytes and every attribute) and the subject
// alternative names.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pki/asn1/asn1_test_util.h"

namespace tavrin::nametest {

// One line of the oracle's view, split at its tabs.
using TViewLine = std::vector<std::string>;

class TNameCertificates {
 public:
  // host: C=US/O=Org/CN=Host issued by C=DE/O=Tavrin Test/CN=Name CA;
  // multi: the self-signed CN=a+OU=b (one RDN); printable and utf8: CN=Host
  // as a PrintableString and as a UTF8String; san: CN=san with DNS, two IP,
  // URI, email, RID, dirName (C=DE/O=Dir Org/CN=Dir Name) and otherName
  // alternative names, in that order.
  static const TNameCertificates& Get();

  // The certificate's DER.
  TBytes Der(const std::string& Name) const;
  // The oracle's lines for the certificate: "name" <which> <DER hex>,
  // "attr" <which> <RDN index> <OID> <UTF-8 hex> <tag> (the attributes of
  // one RDN in no particular order), "san" <kind> <text hex>.
  std::vector<TViewLine> View(const std::string& Name) const;

 private:
  TNameCertificates();
  asn1test::ScratchDir dir_;
};

// Text of the hex of its bytes.
std::string FromHex(const std::string& Hex);

}  // namespace tavrin::nametest
