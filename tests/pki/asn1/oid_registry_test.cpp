// The object identifier registry: the names that shape distinguished-name
// text and extension output, the table's order, the lookups both ways, and
// the OIDs checked against python3-cryptography's constants.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>

#include "asn1_test_util.h"
#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "pki/asn1/oid_registry.h"
#include "pki/pki_library.h"

namespace tavrin {
namespace {

using OIDRegistryTest = asn1test::PkiTest;

// Checks the registry in both directions, from OID to name and from name to OID, against fixed
// rows, its own table and the constants of python3-cryptography. The table tests establish text
// order, unique OIDs and the rule for names that several OIDs share. The last test stops and
// restarts the pki library to show which lookup depends on it. All tests use the fixture that
// starts the library beforehand.
struct Row {
  const char* OID;
  const char* Name;
};

// Rows whose names other code and other programs' output depend on.
const Row kFixedRows[] = {
    {"2.5.4.3", "CN"},
    {"2.5.4.4", "SN"},
    {"2.5.4.5", "SERIALNUMBER"},
    {"2.5.4.6", "C"},
    {"2.5.4.7", "L"},
    {"2.5.4.8", "S"},
    {"2.5.4.9", "STREET"},
    {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},
    {"2.5.4.12", "T"},
    {"2.5.4.42", "G"},
    {"2.5.4.43", "I"},
    {"2.5.4.44", "Generation Qualifier"},
    {"2.5.4.46", "dnQualifier"},
    {"2.5.4.65", "pseudonym"},
    {"1.2.840.113549.1.9.1", "E"},
    {"0.9.2342.19200300.100.1.25", "DC"},
    {"0.9.2342.19200300.100.1.1", "userID"},
    {"2.5.29.15", "Key Usage"},
    {"2.5.29.17", "Subject Alternative Name"},
    {"2.5.29.19", "Basic Constraints"},
    {"2.5.29.37", "Enhanced Key Usage"},
    {"1.3.6.1.5.5.7.3.1", "Server Authentication"},
    {"1.3.6.1.5.5.7.3.2", "Client Authentication"},
    {"1.3.6.1.5.5.7.3.3", "Code Signing"},
    {"1.3.6.1.5.5.7.3.4", "Secure Email"},
    {"1.3.6.1.5.5.7.3.8", "Time Stamping"},
    {"1.3.6.1.5.5.7.3.9", "OCSP Signing"},
};

// The way back from name to OID works for these rows only as long as no lower OID in the table
// takes the same name, so a newly added row can break this test.
TEST_F(OIDRegistryTest, FixedRowsBothWays) {
  for (const Row& r : kFixedRows) {
    EXPECT_EQ(OIDToName(r.OID), r.Name) << r.OID;
    EXPECT_EQ(NameToOID(r.Name), r.OID) << r.Name;
  }
}

// A failed lookup gives an empty string in both directions and does not throw.
TEST_F(OIDRegistryTest, LookupEdges) {
  EXPECT_EQ(OIDToName("1.2.3.4"), "");
  EXPECT_EQ(OIDToName(""), "");
  EXPECT_EQ(OIDToName("2.5.4"), "");    // a prefix of registered OIDs
  // An OID has to match as a whole: one arc more than a registered OID finds nothing, just as one
  // arc less does.
  EXPECT_EQ(OIDToName("2.5.4.3.0"), "");
  // Names are found whatever their letter case, although the registry spells this one "CN".
  EXPECT_EQ(NameToOID("cn"), "2.5.4.3");
  EXPECT_EQ(NameToOID("key usage"), "2.5.29.15");
  EXPECT_EQ(NameToOID("No Such Name"), "");
  EXPECT_EQ(NameToOID(""), "");
}

TEST_F(OIDRegistryTest, TableIsInOIDTextOrderWithEachOIDOnce) {
  auto table = OIDTable();
  // Without this an empty table would pass, as neither loop below would check anything.
  ASSERT_GT(table.size(), 100u);
  // Each neighbour must be strictly smaller, which proves the order and also rules out the same
  // OID appearing twice.
  for (size_t i = 1; i < table.size(); ++i)
    EXPECT_LT(std::strcmp(table[i - 1].OID, table[i].OID), 0) << table[i - 1].OID << " / " << table[i].OID;
  for (const TKqOIDName& row : table) {
    EXPECT_GT(std::strlen(row.Name), 0u) << row.OID;
    EXPECT_LE(std::strlen(row.Name), 54u) << row.OID;
    for (const char* p = row.OID; *p; ++p) EXPECT_TRUE((*p >= '0' && *p <= '9') || *p == '.') << row.OID;
    // Only this direction holds for every row. A shared name leads back to just one of its OIDs,
    // which the next test covers.
    EXPECT_EQ(OIDToName(row.OID), row.Name);
  }
  // The list behind the lookup must hold as many entries as the constant table, so no row was lost
  // or added when it was filled, and it must report itself as sorted.
  EXPECT_EQ(OIDNames().GetCount(), static_cast<int>(table.size()));
  EXPECT_TRUE(OIDNames().Sorted());
}

// Works out the expected answer for each shared name from the table itself, then compares it with
// NameToOID. Lowest means first in strcmp order, as in the table.
TEST_F(OIDRegistryTest, ANameOfSeveralOIDsGivesTheLowest) {
  std::map<std::string, std::string> lowest;  // upper-cased name -> lowest OID
  std::map<std::string, int> count;
  for (const TKqOIDName& row : OIDTable()) {
    std::string key;
    // Lookup ignores letter case, so names that differ only in case have to be counted as one name
    // here.
    for (const char* p = row.Name; *p; ++p) key += UpperAscii(*p);
    // The count test must come first: it short-circuits for a new name, before lowest[key] would
    // insert an empty string that no OID could be lower than. The comparison keeps the result
    // right without relying on the table's order.
    if (!lowest.count(key) || std::strcmp(row.OID, lowest[key].c_str()) < 0) lowest[key] = row.OID;
    ++count[key];
  }
  int shared = 0;
  for (const auto& [name, n] : count) {
    // A name with a single OID has no tie to decide.
    if (n < 2) continue;
    ++shared;
    // The key is the upper-cased name, so this also exercises the lookup that ignores case.
    EXPECT_EQ(NameToOID(name), lowest[name]) << name;
  }
  EXPECT_GE(shared, 2);  // sha1RSA and DH at least
  EXPECT_EQ(NameToOID("sha1RSA"), "1.2.840.113549.1.1.5");
}

// Our name -> the python3-cryptography constant for the same identifier.
const std::pair<const char*, const char*> kCryptographyNames[] = {
    {"CN", "NameOID.COMMON_NAME"},
    {"SN", "NameOID.SURNAME"},
    {"SERIALNUMBER", "NameOID.SERIAL_NUMBER"},
    {"C", "NameOID.COUNTRY_NAME"},
    {"L", "NameOID.LOCALITY_NAME"},
    {"S", "NameOID.STATE_OR_PROVINCE_NAME"},
    {"STREET", "NameOID.STREET_ADDRESS"},
    {"O", "NameOID.ORGANIZATION_NAME"},
    {"OU", "NameOID.ORGANIZATIONAL_UNIT_NAME"},
    {"T", "NameOID.TITLE"},
    {"G", "NameOID.GIVEN_NAME"},
    {"Generation Qualifier", "NameOID.GENERATION_QUALIFIER"},
    {"dnQualifier", "NameOID.DN_QUALIFIER"},
    {"pseudonym", "NameOID.PSEUDONYM"},
    {"E", "NameOID.EMAIL_ADDRESS"},
    {"DC", "NameOID.DOMAIN_COMPONENT"},
    {"userID", "NameOID.USER_ID"},
    {"Business Category", "NameOID.BUSINESS_CATEGORY"},
    {"Postal Address", "NameOID.POSTAL_ADDRESS"},
    {"Postal Code", "NameOID.POSTAL_CODE"},
    {"X500 Unique Identifier", "NameOID.X500_UNIQUE_IDENTIFIER"},
    {"Jurisdiction Country", "NameOID.JURISDICTION_COUNTRY_NAME"},
    {"Jurisdiction Locality", "NameOID.JURISDICTION_LOCALITY_NAME"},
    {"Jurisdiction State", "NameOID.JURISDICTION_STATE_OR_PROVINCE_NAME"},
    {"Unstructured Name", "NameOID.UNSTRUCTURED_NAME"},
    {"Challenge Password", "AttributeOID.CHALLENGE_PASSWORD"},
    {"Subject Directory Attributes", "ExtensionOID.SUBJECT_DIRECTORY_ATTRIBUTES"},
    {"Subject Key Identifier", "ExtensionOID.SUBJECT_KEY_IDENTIFIER"},
    {"Key Usage", "ExtensionOID.KEY_USAGE"},
    {"Subject Alternative Name", "ExtensionOID.SUBJECT_ALTERNATIVE_NAME"},
    {"Issuer Alternative Name", "ExtensionOID.ISSUER_ALTERNATIVE_NAME"},
    {"Basic Constraints", "ExtensionOID.BASIC_CONSTRAINTS"},
    {"CRL Number", "ExtensionOID.CRL_NUMBER"},
    {"CRL Reason Code", "CRLEntryExtensionOID.CRL_REASON"},
    {"Invalidity Date", "CRLEntryExtensionOID.INVALIDITY_DATE"},
    {"Certificate Issuer", "CRLEntryExtensionOID.CERTIFICATE_ISSUER"},
    {"Delta CRL Indicator", "ExtensionOID.DELTA_CRL_INDICATOR"},
    {"Issuing Distribution Point", "ExtensionOID.ISSUING_DISTRIBUTION_POINT"},
    {"Name Constraints", "ExtensionOID.NAME_CONSTRAINTS"},
    {"CRL Distribution Points", "ExtensionOID.CRL_DISTRIBUTION_POINTS"},
    {"Certificate Policies", "ExtensionOID.CERTIFICATE_POLICIES"},
    {"All Issuance Policies", "CertificatePoliciesOID.ANY_POLICY"},
    {"Policy Mappings", "ExtensionOID.POLICY_MAPPINGS"},
    {"Authority Key Identifier", "ExtensionOID.AUTHORITY_KEY_IDENTIFIER"},
    {"Policy Constraints", "ExtensionOID.POLICY_CONSTRAINTS"},
    {"Enhanced Key Usage", "ExtensionOID.EXTENDED_KEY_USAGE"},
    {"Any Purpose", "ExtendedKeyUsageOID.ANY_EXTENDED_KEY_USAGE"},
    {"Freshest CRL", "ExtensionOID.FRESHEST_CRL"},
    {"Inhibit Any Policy", "ExtensionOID.INHIBIT_ANY_POLICY"},
    {"Authority Information Access", "ExtensionOID.AUTHORITY_INFORMATION_ACCESS"},
    {"Subject Information Access", "ExtensionOID.SUBJECT_INFORMATION_ACCESS"},
    {"TLS Feature", "ExtensionOID.TLS_FEATURE"},
    {"OCSP No Revocation Checking", "ExtensionOID.OCSP_NO_CHECK"},
    {"SCT List", "ExtensionOID.PRECERT_SIGNED_CERTIFICATE_TIMESTAMPS"},
    {"Precertificate Poison", "ExtensionOID.PRECERT_POISON"},
    {"OCSP SCT List", "ExtensionOID.SIGNED_CERTIFICATE_TIMESTAMPS"},
    {"OCSP Nonce", "OCSPExtensionOID.NONCE"},
    {"CPS", "CertificatePoliciesOID.CPS_QUALIFIER"},
    {"User Notice", "CertificatePoliciesOID.CPS_USER_NOTICE"},
    {"Server Authentication", "ExtendedKeyUsageOID.SERVER_AUTH"},
    {"Client Authentication", "ExtendedKeyUsageOID.CLIENT_AUTH"},
    {"Code Signing", "ExtendedKeyUsageOID.CODE_SIGNING"},
    {"Secure Email", "ExtendedKeyUsageOID.EMAIL_PROTECTION"},
    {"Time Stamping", "ExtendedKeyUsageOID.TIME_STAMPING"},
    {"OCSP Signing", "ExtendedKeyUsageOID.OCSP_SIGNING"},
    {"IP security IKE intermediate", "ExtendedKeyUsageOID.IPSEC_IKE"},
    {"Certificate Transparency", "ExtendedKeyUsageOID.CERTIFICATE_TRANSPARENCY"},
    {"Smart Card Logon", "ExtendedKeyUsageOID.SMARTCARD_LOGON"},
    {"On-line Certificate Status Protocol", "AuthorityInformationAccessOID.OCSP"},
    {"Certification Authority Issuer", "AuthorityInformationAccessOID.CA_ISSUERS"},
    {"CA Repository", "SubjectInformationAccessOID.CA_REPOSITORY"},
    {"md5RSA", "SignatureAlgorithmOID.RSA_WITH_MD5"},
    {"sha1RSA", "SignatureAlgorithmOID.RSA_WITH_SHA1"},
    {"sha224RSA", "SignatureAlgorithmOID.RSA_WITH_SHA224"},
    {"sha256RSA", "SignatureAlgorithmOID.RSA_WITH_SHA256"},
    {"sha384RSA", "SignatureAlgorithmOID.RSA_WITH_SHA384"},
    {"sha512RSA", "SignatureAlgorithmOID.RSA_WITH_SHA512"},
    {"RSASSA-PSS", "SignatureAlgorithmOID.RSASSA_PSS"},
    {"sha1ECDSA", "SignatureAlgorithmOID.ECDSA_WITH_SHA1"},
    {"sha224ECDSA", "SignatureAlgorithmOID.ECDSA_WITH_SHA224"},
    {"sha256ECDSA", "SignatureAlgorithmOID.ECDSA_WITH_SHA256"},
    {"sha384ECDSA", "SignatureAlgorithmOID.ECDSA_WITH_SHA384"},
    {"sha512ECDSA", "SignatureAlgorithmOID.ECDSA_WITH_SHA512"},
    {"sha1DSA", "SignatureAlgorithmOID.DSA_WITH_SHA1"},
    {"sha224DSA", "SignatureAlgorithmOID.DSA_WITH_SHA224"},
    {"sha256DSA", "SignatureAlgorithmOID.DSA_WITH_SHA256"},
    {"sha384DSA", "SignatureAlgorithmOID.DSA_WITH_SHA384"},
    {"sha512DSA", "SignatureAlgorithmOID.DSA_WITH_SHA512"},
    {"Ed25519", "SignatureAlgorithmOID.ED25519"},
    {"Ed448", "SignatureAlgorithmOID.ED448"},
    {"RSA", "PublicKeyAlgorithmOID.RSAES_PKCS1_v1_5"},
    {"DSA", "PublicKeyAlgorithmOID.DSA"},
    {"ECC", "PublicKeyAlgorithmOID.EC_PUBLIC_KEY"},
    {"X25519", "PublicKeyAlgorithmOID.X25519"},
    {"X448", "PublicKeyAlgorithmOID.X448"},
};

// Has Python print the dotted form of each listed constant, then checks our table against it in
// both directions. It needs /usr/bin/python3 with the cryptography module.
TEST_F(OIDRegistryTest, OIDsMatchPythonCryptography) {
  std::string script = "from cryptography.x509.oid import *\nfor n in [";
  // Builds a Python list of quoted names; the comma after the last one is valid there. Only single
  // quotes may appear in the script, because the shell command wraps it in double quotes.
  for (const auto& [ours, theirs] : kCryptographyNames) script += "'" + std::string(theirs) + "',";
  // Splits "NameOID.COMMON_NAME" into class and attribute. If either is unknown to the installed
  // module, getattr falls back to None and a "-" is printed, so one missing constant does not end
  // the script.
  script += "]:\n  c, a = n.split('.')\n  o = getattr(globals().get(c), a, None)\n"
            "  print(n, o.dotted_string if o is not None else '-')\n";
  std::string out = asn1test::RunCommand("/usr/bin/python3 -c \"" + script + "\"");
  std::map<std::string, std::string> dotted;
  std::istringstream lines(out);
  // Each output line has exactly two words without inner spaces, the constant and its OID or "-",
  // so reading by whitespace keeps the pairs aligned.
  std::string constant, oid;
  while (lines >> constant >> oid) dotted[constant] = oid;
  int compared = 0;
  for (const auto& [ours, theirs] : kCryptographyNames) {
    auto it = dotted.find(theirs);
    // The script prints a line even for an unknown constant, so a missing one means that the
    // script itself did not run to the end. Stopping here also protects the use of the iterator
    // below.
    ASSERT_NE(it, dotted.end()) << "no output for " << theirs;
    if (it->second == "-") continue;  // not in this version of the module
    ++compared;
    // For a name shared by several OIDs this holds only if the module's constant is the lowest of
    // them, as with sha1RSA.
    EXPECT_EQ(NameToOID(ours), it->second) << ours << " vs " << theirs;
    EXPECT_EQ(OIDToName(it->second), ours) << theirs;
  }
  // Skipped constants do not fail by themselves, so this lower limit keeps the test from passing
  // when hardly anything was compared.
  EXPECT_GE(compared, 80);
}

// OIDToName depends on the started library, while NameToOID still answers after a stop.
TEST_F(OIDRegistryTest, RegistryFollowsTheLibrary) {
  // The checks up to the restart do not end the test when they fail, so the library is started
  // again even then.
  PkiLibraryStop();
  EXPECT_THROW(OIDToName("2.5.4.3"), EKqError);
  EXPECT_EQ(NameToOID("CN"), "2.5.4.3");  // the constant table needs no start
  PkiLibraryStart();
  // Shows that the OID lookup is usable again after a stop and a second start.
  EXPECT_EQ(OIDToName("2.5.4.3"), "CN");
}

}  // namespace
}  // namespace tavrin
