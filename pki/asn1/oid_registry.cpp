// The object identifier registry: display names for the OIDs that appear in
// names, extensions, key purposes, policies and algorithm identifiers, and
// the way back from a name to its OID.
// Invariants: the table is in ascending order of the OID text (character
// order, so "2.5.29.10" precedes "2.5.29.2") and holds each OID once; a name
// may belong to several OIDs, and the lookup by name takes the first row.
// OIDNames is built by the registry's unit start and read-only until its
// stop, so lookups take no lock.
#include "pki/asn1/oid_registry.h"

#include <iterator>

#include "base/cr_functions.h"
#include "base/kq_errors.h"

namespace tavrin {

namespace {

// Maps object identifiers to display names and back over one constant table. Each direction takes
// its own path: OIDToName searches the list that StartOIDRegistry builds from these rows, while
// NameToOID scans the rows themselves. Lookups by OID therefore work only between start and stop
// and throw outside that span, whereas OIDTable and NameToOID need no start. A new row must go to
// its place in character order, since the order decides which OID a shared name yields.
const TKqOIDName kOIDTable[] = {
    {"0.9.2342.19200300.100.1.1", "userID"},
    {"0.9.2342.19200300.100.1.25", "DC"},
    {"1.2.840.10040.4.1", "DSA"},
    {"1.2.840.10040.4.3", "sha1DSA"},
    {"1.2.840.10045.1.1", "prime-field"},
    {"1.2.840.10045.1.2", "characteristic-two-field"},
    {"1.2.840.10045.1.2.3.1", "onBasis"},
    {"1.2.840.10045.1.2.3.2", "tpBasis"},
    {"1.2.840.10045.1.2.3.3", "ppBasis"},
    {"1.2.840.10045.2.1", "ECC"},
    {"1.2.840.10045.3.1.1", "secp192r1"},
    {"1.2.840.10045.3.1.7", "ECDSA_P256"},
    {"1.2.840.10045.4.1", "sha1ECDSA"},
    {"1.2.840.10045.4.3.1", "sha224ECDSA"},
    {"1.2.840.10045.4.3.2", "sha256ECDSA"},
    {"1.2.840.10045.4.3.3", "sha384ECDSA"},
    {"1.2.840.10045.4.3.4", "sha512ECDSA"},
    {"1.2.840.10046.2.1", "DH"},
    {"1.2.840.113549.1.1.1", "RSA"},
    {"1.2.840.113549.1.1.10", "RSASSA-PSS"},
    {"1.2.840.113549.1.1.11", "sha256RSA"},
    {"1.2.840.113549.1.1.12", "sha384RSA"},
    {"1.2.840.113549.1.1.13", "sha512RSA"},
    {"1.2.840.113549.1.1.14", "sha224RSA"},
    {"1.2.840.113549.1.1.2", "md2RSA"},
    {"1.2.840.113549.1.1.4", "md5RSA"},
    {"1.2.840.113549.1.1.5", "sha1RSA"},
    {"1.2.840.113549.1.1.7", "RSAES-OAEP"},
    {"1.2.840.113549.1.1.8", "MGF1"},
    {"1.2.840.113549.1.1.9", "pSpecified"},
    {"1.2.840.113549.1.12.1.1", "pbeWithSHAAnd128BitRC4"},
    {"1.2.840.113549.1.12.1.2", "pbeWithSHAAnd40BitRC4"},
    {"1.2.840.113549.1.12.1.3", "pbeWithSHAAnd3-KeyTripleDES-CBC"},
    {"1.2.840.113549.1.12.1.4", "pbeWithSHAAnd2-KeyTripleDES-CBC"},
    {"1.2.840.113549.1.12.1.5", "pbeWithSHAAnd128BitRC2-CBC"},
    {"1.2.840.113549.1.12.1.6", "pbeWithSHAAnd40BitRC2-CBC"},
    {"1.2.840.113549.1.12.10.1.1", "keyBag"},
    {"1.2.840.113549.1.12.10.1.2", "pkcs8ShroudedKeyBag"},
    {"1.2.840.113549.1.12.10.1.3", "certBag"},
    {"1.2.840.113549.1.12.10.1.4", "crlBag"},
    {"1.2.840.113549.1.12.10.1.5", "secretBag"},
    {"1.2.840.113549.1.12.10.1.6", "safeContentsBag"},
    {"1.2.840.113549.1.3.1", "DH"},
    {"1.2.840.113549.1.5.10", "pbeWithSHA1AndDES-CBC"},
    {"1.2.840.113549.1.5.12", "PBKDF2"},
    {"1.2.840.113549.1.5.13", "PBES2"},
    {"1.2.840.113549.1.5.3", "pbeWithMD5AndDES-CBC"},
    {"1.2.840.113549.1.7.1", "PKCS 7 Data"},
    {"1.2.840.113549.1.7.2", "PKCS 7 Signed"},
    {"1.2.840.113549.1.7.3", "PKCS 7 Enveloped"},
    {"1.2.840.113549.1.7.4", "PKCS 7 Signed Enveloped"},
    {"1.2.840.113549.1.7.5", "PKCS 7 Digested"},
    {"1.2.840.113549.1.7.6", "PKCS 7 Encrypted"},
    {"1.2.840.113549.1.9.1", "E"},
    {"1.2.840.113549.1.9.14", "Certificate Extensions"},
    {"1.2.840.113549.1.9.15", "SMIME Capabilities"},
    {"1.2.840.113549.1.9.16.1.23", "Authenticated Enveloped Data"},
    {"1.2.840.113549.1.9.16.1.4", "Time Stamp Info"},
    {"1.2.840.113549.1.9.16.1.9", "Compressed Data"},
    {"1.2.840.113549.1.9.16.2.12", "Signing Certificate"},
    {"1.2.840.113549.1.9.16.2.14", "Time Stamp Token"},
    {"1.2.840.113549.1.9.16.2.47", "Signing Certificate V2"},
    {"1.2.840.113549.1.9.16.3.9", "PWRI-KEK"},
    {"1.2.840.113549.1.9.2", "Unstructured Name"},
    {"1.2.840.113549.1.9.20", "Friendly Name"},
    {"1.2.840.113549.1.9.21", "Local Key ID"},
    {"1.2.840.113549.1.9.22.1", "x509Certificate"},
    {"1.2.840.113549.1.9.22.2", "sdsiCertificate"},
    {"1.2.840.113549.1.9.23.1", "x509CRL"},
    {"1.2.840.113549.1.9.3", "Content Type"},
    {"1.2.840.113549.1.9.4", "Message Digest"},
    {"1.2.840.113549.1.9.5", "Signing Time"},
    {"1.2.840.113549.1.9.52", "CMS Algorithm Protection"},
    {"1.2.840.113549.1.9.6", "Counter Signature"},
    {"1.2.840.113549.1.9.7", "Challenge Password"},
    {"1.2.840.113549.1.9.8", "Unstructured Address"},
    {"1.2.840.113549.2.10", "hmacWithSHA384"},
    {"1.2.840.113549.2.11", "hmacWithSHA512"},
    {"1.2.840.113549.2.2", "md2"},
    {"1.2.840.113549.2.5", "md5"},
    {"1.2.840.113549.2.7", "hmacWithSHA1"},
    {"1.2.840.113549.2.8", "hmacWithSHA224"},
    {"1.2.840.113549.2.9", "hmacWithSHA256"},
    {"1.2.840.113549.3.2", "RC2"},
    {"1.2.840.113549.3.4", "RC4"},
    {"1.2.840.113549.3.7", "3DES"},
    {"1.3.101.110", "X25519"},
    {"1.3.101.111", "X448"},
    {"1.3.101.112", "Ed25519"},
    {"1.3.101.113", "Ed448"},
    {"1.3.132.0.10", "secp256k1"},
    {"1.3.132.0.33", "secp224r1"},
    {"1.3.132.0.34", "ECDSA_P384"},
    {"1.3.132.0.35", "ECDSA_P521"},
    {"1.3.132.1.11.1", "dhSinglePass-stdDH-sha256kdf-scheme"},
    {"1.3.132.1.11.2", "dhSinglePass-stdDH-sha384kdf-scheme"},
    {"1.3.132.1.11.3", "dhSinglePass-stdDH-sha512kdf-scheme"},
    {"1.3.132.1.12", "ECDH"},
    {"1.3.133.16.840.63.0.2", "dhSinglePass-stdDH-sha1kdf-scheme"},
    {"1.3.14.3.2.26", "sha1"},
    {"1.3.14.3.2.29", "sha1RSA"},
    {"1.3.14.3.2.7", "DES"},
    {"1.3.36.3.3.2.8.1.1.11", "brainpoolP384r1"},
    {"1.3.36.3.3.2.8.1.1.13", "brainpoolP512r1"},
    {"1.3.36.3.3.2.8.1.1.7", "brainpoolP256r1"},
    {"1.3.6.1.4.1.11129.2.4.2", "SCT List"},
    {"1.3.6.1.4.1.11129.2.4.3", "Precertificate Poison"},
    {"1.3.6.1.4.1.11129.2.4.4", "Certificate Transparency"},
    {"1.3.6.1.4.1.11129.2.4.5", "OCSP SCT List"},
    {"1.3.6.1.4.1.311.10.3.1", "Microsoft Trust List Signing"},
    {"1.3.6.1.4.1.311.10.3.12", "Document Signing"},
    {"1.3.6.1.4.1.311.10.3.3", "Microsoft Server Gated Crypto"},
    {"1.3.6.1.4.1.311.10.3.4", "Encrypting File System"},
    {"1.3.6.1.4.1.311.17.1", "Microsoft CSP Name"},
    {"1.3.6.1.4.1.311.20.2", "Certificate Template Name"},
    {"1.3.6.1.4.1.311.20.2.2", "Smart Card Logon"},
    {"1.3.6.1.4.1.311.20.2.3", "User Principal Name"},
    {"1.3.6.1.4.1.311.21.1", "CA Version"},
    {"1.3.6.1.4.1.311.21.2", "Previous CA Certificate Hash"},
    {"1.3.6.1.4.1.311.21.7", "Certificate Template Information"},
    {"1.3.6.1.4.1.311.60.2.1.1", "Jurisdiction Locality"},
    {"1.3.6.1.4.1.311.60.2.1.2", "Jurisdiction State"},
    {"1.3.6.1.4.1.311.60.2.1.3", "Jurisdiction Country"},
    {"1.3.6.1.5.5.7.1.1", "Authority Information Access"},
    {"1.3.6.1.5.5.7.1.11", "Subject Information Access"},
    {"1.3.6.1.5.5.7.1.24", "TLS Feature"},
    {"1.3.6.1.5.5.7.1.3", "Qualified Certificate Statements"},
    {"1.3.6.1.5.5.7.2.1", "CPS"},
    {"1.3.6.1.5.5.7.2.2", "User Notice"},
    {"1.3.6.1.5.5.7.3.1", "Server Authentication"},
    {"1.3.6.1.5.5.7.3.17", "IP security IKE intermediate"},
    {"1.3.6.1.5.5.7.3.2", "Client Authentication"},
    {"1.3.6.1.5.5.7.3.3", "Code Signing"},
    {"1.3.6.1.5.5.7.3.4", "Secure Email"},
    {"1.3.6.1.5.5.7.3.5", "IP security end system"},
    {"1.3.6.1.5.5.7.3.6", "IP security tunnel termination"},
    {"1.3.6.1.5.5.7.3.7", "IP security user"},
    {"1.3.6.1.5.5.7.3.8", "Time Stamping"},
    {"1.3.6.1.5.5.7.3.9", "OCSP Signing"},
    {"1.3.6.1.5.5.7.48.1", "On-line Certificate Status Protocol"},
    {"1.3.6.1.5.5.7.48.1.1", "Basic OCSP Response"},
    {"1.3.6.1.5.5.7.48.1.2", "OCSP Nonce"},
    {"1.3.6.1.5.5.7.48.1.5", "OCSP No Revocation Checking"},
    {"1.3.6.1.5.5.7.48.2", "Certification Authority Issuer"},
    {"1.3.6.1.5.5.7.48.5", "CA Repository"},
    {"2.16.840.1.101.3.4.1.1", "aes128-ECB"},
    {"2.16.840.1.101.3.4.1.2", "aes128"},
    {"2.16.840.1.101.3.4.1.22", "aes192"},
    {"2.16.840.1.101.3.4.1.25", "aes192wrap"},
    {"2.16.840.1.101.3.4.1.26", "aes192-GCM"},
    {"2.16.840.1.101.3.4.1.42", "aes256"},
    {"2.16.840.1.101.3.4.1.45", "aes256wrap"},
    {"2.16.840.1.101.3.4.1.46", "aes256-GCM"},
    {"2.16.840.1.101.3.4.1.5", "aes128wrap"},
    {"2.16.840.1.101.3.4.1.6", "aes128-GCM"},
    {"2.16.840.1.101.3.4.2.1", "sha256"},
    {"2.16.840.1.101.3.4.2.10", "sha3-512"},
    {"2.16.840.1.101.3.4.2.2", "sha384"},
    {"2.16.840.1.101.3.4.2.3", "sha512"},
    {"2.16.840.1.101.3.4.2.4", "sha224"},
    {"2.16.840.1.101.3.4.2.5", "sha512-224"},
    {"2.16.840.1.101.3.4.2.6", "sha512-256"},
    {"2.16.840.1.101.3.4.2.7", "sha3-224"},
    {"2.16.840.1.101.3.4.2.8", "sha3-256"},
    {"2.16.840.1.101.3.4.2.9", "sha3-384"},
    {"2.16.840.1.101.3.4.3.1", "sha224DSA"},
    {"2.16.840.1.101.3.4.3.2", "sha256DSA"},
    {"2.16.840.1.101.3.4.3.3", "sha384DSA"},
    {"2.16.840.1.101.3.4.3.4", "sha512DSA"},
    {"2.16.840.1.113730.1.1", "Netscape Cert Type"},
    {"2.16.840.1.113730.1.13", "Netscape Comment"},
    {"2.16.840.1.113730.4.1", "Netscape Server Gated Crypto"},
    {"2.23.140.1.1", "Extended Validation"},
    {"2.23.140.1.2.1", "Domain Validated"},
    {"2.23.140.1.2.2", "Organization Validated"},
    {"2.23.140.1.2.3", "Individual Validated"},
    {"2.5.29.14", "Subject Key Identifier"},
    {"2.5.29.15", "Key Usage"},
    {"2.5.29.16", "Private Key Usage Period"},
    {"2.5.29.17", "Subject Alternative Name"},
    {"2.5.29.18", "Issuer Alternative Name"},
    {"2.5.29.19", "Basic Constraints"},
    {"2.5.29.20", "CRL Number"},
    {"2.5.29.21", "CRL Reason Code"},
    {"2.5.29.23", "Hold Instruction Code"},
    {"2.5.29.24", "Invalidity Date"},
    {"2.5.29.27", "Delta CRL Indicator"},
    {"2.5.29.28", "Issuing Distribution Point"},
    {"2.5.29.29", "Certificate Issuer"},
    {"2.5.29.30", "Name Constraints"},
    {"2.5.29.31", "CRL Distribution Points"},
    {"2.5.29.32", "Certificate Policies"},
    {"2.5.29.32.0", "All Issuance Policies"},
    {"2.5.29.33", "Policy Mappings"},
    {"2.5.29.35", "Authority Key Identifier"},
    {"2.5.29.36", "Policy Constraints"},
    {"2.5.29.37", "Enhanced Key Usage"},
    {"2.5.29.37.0", "Any Purpose"},
    {"2.5.29.46", "Freshest CRL"},
    {"2.5.29.54", "Inhibit Any Policy"},
    {"2.5.29.9", "Subject Directory Attributes"},
    {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},
    {"2.5.4.12", "T"},
    {"2.5.4.13", "Description"},
    {"2.5.4.15", "Business Category"},
    {"2.5.4.16", "Postal Address"},
    {"2.5.4.17", "Postal Code"},
    {"2.5.4.18", "Post Office Box"},
    {"2.5.4.20", "Telephone Number"},
    {"2.5.4.3", "CN"},
    {"2.5.4.4", "SN"},
    {"2.5.4.41", "Name"},
    {"2.5.4.42", "G"},
    {"2.5.4.43", "I"},
    {"2.5.4.44", "Generation Qualifier"},
    {"2.5.4.45", "X500 Unique Identifier"},
    {"2.5.4.46", "dnQualifier"},
    {"2.5.4.5", "SERIALNUMBER"},
    {"2.5.4.6", "C"},
    {"2.5.4.65", "pseudonym"},
    {"2.5.4.7", "L"},
    {"2.5.4.8", "S"},
    {"2.5.4.9", "STREET"},
    {"2.5.4.97", "Organization Identifier"},
};

// Null before the start and after the stop, and this is the only record of whether the registry is
// running. It owns the list, and OIDNames hands out references into it, so replacing or resetting
// it ends the life of whatever callers still hold.
std::unique_ptr<TStrValueStringList> gOIDNames;

}  // namespace

// The span views the constant array directly, so it stays valid for the whole run of the program
// and does not depend on the registry being started. Code that searches it must compare OIDs as
// text and not arc by arc, because "1.2.840.113549.1.1.10" stands before "1.2.840.113549.1.1.2".
std::span<const TKqOIDName> OIDTable() noexcept { return kOIDTable; }

// Returns a reference to the shared list, not a copy. Callers must not keep it past
// StopOIDRegistry, which destroys the list.
const TStrValueStringList& OIDNames() {
  // A null pointer means the registry was not started or has been stopped already. Throwing here
  // keeps a wrong order of calls from ending in a null dereference below, and the message names
  // the object that was not ready.
  if (!gOIDNames)
    throw EKqError::CreateFmt(KqErrorMessage(seObjNotReady), {"The object identifier registry"}, seObjNotReady);
  return *gOIDNames;
}

std::string OIDToName(const std::string& OID) {
  std::string name;
  // The result of the call is not tested because name starts out empty, and a miss is reported as
  // that empty text.
  OIDNames().TryGetValue(OID, name);
  return name;
}

// A linear scan, since the rows are ordered by OID and not by name. "dh" yields
// "1.2.840.10046.2.1" although "1.2.840.113549.1.3.1" is called DH too, and "sha1RSA" yields
// "1.2.840.113549.1.1.5" and not "1.3.14.3.2.29". Going to a name and back can therefore change
// the OID, so code that must keep an identifier should store the OID itself.
std::string NameToOID(const std::string& Name) {
  // Reads the constant table and not gOIDNames, so this direction also works before the start and
  // after the stop. Returning at the first match is what gives the lowest OID in text order its
  // precedence.
  for (const TKqOIDName& row : kOIDTable)
    if (SameTextAscii(row.Name, Name)) return row.OID;
  // No registered OID is empty, so callers can take an empty result as "not found" without
  // confusing it with a row.
  return "";
}

// Must finish before other threads begin to look up OIDs, because neither the test nor the
// assignment of gOIDNames is guarded. It can be called again after a stop and then builds a fresh
// list.
void StartOIDRegistry() {
  // A repeated start keeps the existing list, so references already handed out by OIDNames stay
  // valid. Starts are not counted: one stop ends the registry however many starts came before.
  if (gOIDNames) return;
  // The list is built in a local owner first. If adding or sorting throws, the partial list is
  // freed, gOIDNames stays null and a later start can try again.
  auto names = std::make_unique<TStrValueStringList>();
  // The OID is the key and the name the value. Keys are unique because the table holds each OID
  // once, while values such as DH occur twice.
  for (const TKqOIDName& row : kOIDTable) names->Add(row.OID, row.Name);
  // Sorting comes after all rows are added and before the list is published, so lookups never see
  // it half filled or unsorted.
  names->Sort();
  // Publishing is the last step; from here on OIDNames stops throwing.
  gOIDNames = std::move(names);
}

// Frees the list and returns the registry to its state before the start, so OIDNames and OIDToName
// throw again. No lookup may be running and no reference from OIDNames may still be in use. A stop
// without a start, or a second one, does nothing.
void StopOIDRegistry() { gOIDNames.reset(); }

}  // namespace tavrin
