// Certificates made by `openssl req -x509 -addext` for the extension tests,
// once per test executable, and the oracle's view of extensions:
// python3-cryptography's decoded fields (asn1crypto for the raw values, the
// policy mappings and key usage bits that cryptography does not report).
// The view is lines of tab-separated fields, one group per extension:
//   ext <oid> <critical 0/1> <value hex>, then by kind
//   bc <ca 0/1> <path length|None>; ku <nine 0/1 flags in flag order>;
//   eku <oid>; ski <hex>; aki <key id hex> <serial upper hex>;
//   policy <oid> followed by qualifier <id> <CPS hex> <org hex> <text hex>;
//   mapping <issuer oid> <subject oid>; access <method oid> <name>;
//   name <kind> <text hex> (general names: alternative names, AKI issuer).
// Texts go as hex of their UTF-8 bytes; a directory name's text is its DER
// in hex. A bundle view starts each certificate with "cert <index>".
#pragma once

#include <string>
#include <vector>

#include "pki/asn1/asn1_test_util.h"

namespace tavrin::exttest {

class TExtensionCertificates {
 public:
  // full: a self-signed CA with every extension openssl writes here
  // (critical basic constraints CA pathlen 0, critical key usage, EKU with
  // an unregistered purpose, key identifiers, AKI with issuer and serial,
  // policies with CPS and user notices, policy mappings, subject and
  // issuer alternative names, authority and subject information access);
  // leaf: an end entity with the other key usage bits (decipherOnly in
  // the second octet), an AKI with key id only, directory, URI and RID
  // alternative names and a bare policy.
  static const TExtensionCertificates& Get();

  TBytes Der(const std::string& Name) const;
  std::vector<std::string> View(const std::string& Name) const;
  // The view of every certificate of a PEM bundle, in file order.
  std::vector<std::string> BundleView(const std::string& Path) const;

 private:
  TExtensionCertificates();
  asn1test::ScratchDir dir_;
};

}  // namespace tavrin::exttest
