// The cipher-suite, named-group, curve-type and signature-scheme tables and
// the lookups over them. Suite codes, IANA names and parameters are checked
// against the OpenSSL command line for every suite it knows and against the
// IANA registry names below for the rest; the cipher parameters are read
// from the IANA name's words; group and signature codes come from the IANA
// registries (RFC 8422, RFC 7919, RFC 8446).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/kq_errors.h"
#include "crypto/cipher/chacha20_poly1305.h"
#include "crypto/cipher/des.h"
#include "crypto/cipher/rc4.h"
#include "crypto/cipher/rijndael.h"
#include "crypto/cipher_suites.h"
#include "crypto/ec/ec_curve_table.h"
#include "crypto_test_util.h"

namespace tavrin {
namespace {

// One line of `openssl ciphers -V -stdname`.
struct OpenSSLSuite {
  std::string Name;     // the IANA name
  std::string Version;  // the lowest version: SSLv3, TLSv1, TLSv1.2, TLSv1.3
  std::string Enc;      // e.g. AESGCM(128), CHACHA20/POLY1305(256)
  std::string Mac;      // SHA1, SHA256, SHA384 or AEAD
};

// By code. A missing openssl fails the test through RunCommand.
const std::map<uint16_t, OpenSSLSuite>& OpenSSLSuites() {
  // The lambda runs on the first call only, so openssl is started once and the tests in this file
  // share the parsed map.
  static const std::map<uint16_t, OpenSSLSuite> suites = [] {
    std::map<uint16_t, OpenSSLSuite> m;
    // ALL leaves out the suites without encryption, COMPLEMENTOFALL adds them back, and security
    // level 0 keeps the weak ones listed. Error output is merged in; lines of it that are no suite
    // rows are dropped by the two checks in the loop.
    const std::string out =
        testing::RunCommand("openssl ciphers -V -stdname 'ALL:COMPLEMENTOFALL:@SECLEVEL=0' 2>&1");
    for (const std::string& line : testing::Lines(out)) {
      std::istringstream in(line);
      std::string code, dash1, name, dash2, shortName, version, kx, au, enc, mac;
      // A suite row has at least ten blank-separated fields, such as "0xC0,0x30 -
      // TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 - ECDHE-RSA-AES256-GCM-SHA384 TLSv1.2 Kx=ECDH Au=RSA
      // Enc=AESGCM(256) Mac=AEAD". A line with fewer is skipped.
      if (!(in >> code >> dash1 >> name >> dash2 >> shortName >> version >> kx >> au >> enc >> mac)) continue;
      if (code.size() != 9 || code.compare(0, 2, "0x") != 0 || code.compare(4, 3, ",0x") != 0) continue;
      // For "0xC0,0x30" the digits at 2 and 7 join to "C030", which reads as 0xC030. The shape
      // check above makes both offsets valid.
      const uint16_t c = static_cast<uint16_t>(std::stoul(code.substr(2, 2) + code.substr(7, 2), nullptr, 16));
      // The four characters cut off are the column labels "Enc=" and "Mac=".
      m[c] = {name, version, enc.substr(4), mac.substr(4)};
    }
    return m;
  }();
  return suites;
}

// IANA TLS Cipher Suites registry names of the suites this OpenSSL build
// leaves out (NULL, RC4, DES, 3DES, anonymous RC4/3DES).
const std::map<uint16_t, std::string> kRegistryOnly = {
    {0x0000, "TLS_NULL_WITH_NULL_NULL"},
    {0x0004, "TLS_RSA_WITH_RC4_128_MD5"},
    {0x0005, "TLS_RSA_WITH_RC4_128_SHA"},
    {0x0009, "TLS_RSA_WITH_DES_CBC_SHA"},
    {0x000A, "TLS_RSA_WITH_3DES_EDE_CBC_SHA"},
    {0x0015, "TLS_DHE_RSA_WITH_DES_CBC_SHA"},
    {0x0016, "TLS_DHE_RSA_WITH_3DES_EDE_CBC_SHA"},
    {0x0018, "TLS_DH_anon_WITH_RC4_128_MD5"},
    {0x001B, "TLS_DH_anon_WITH_3DES_EDE_CBC_SHA"},
    {0xC007, "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA"},
    {0xC008, "TLS_ECDHE_ECDSA_WITH_3DES_EDE_CBC_SHA"},
    {0xC011, "TLS_ECDHE_RSA_WITH_RC4_128_SHA"},
    {0xC012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"},
};

// OpenSSL's list is asked first and the registry list second. A code in neither gives an empty
// string, which the codes test asserts against.
std::string IanaName(uint16_t Code) {
  const auto o = OpenSSLSuites().find(Code);
  if (o != OpenSSLSuites().end()) return o->second.Name;
  const auto r = kRegistryOnly.find(Code);
  return r != kRegistryOnly.end() ? r->second : std::string();
}

std::string Hex4(uint16_t Code) {
  char b[8];
  // Six characters and the terminator take 7 of the 8 bytes; 0x000A keeps its leading zeros.
  std::snprintf(b, sizeof b, "0x%04X", Code);
  return b;
}

// What the words of an IANA name say about the record cipher.
struct CipherWords {
  // The underscores on both sides keep entries apart: "_DES_CBC_" does not occur in a name with
  // "_3DES_EDE_CBC_". "_NULL_NULL" has no closing underscore because it ends its name.
  const char* Words;
  // Null for the NULL suite, which has no cipher to create.
  const TSymmetricAlgorithmClass* Class;
  TCipherMode Mode;
  // In bytes, so 3DES has 24 and the OpenSSL comparison multiplies by 8.
  int32_t KeySize;
  int32_t IVSize;  // for TLS 1.2 AES-GCM; TLS 1.3 takes 12
};

// The first entry whose words occur in the name wins. ChaCha20-Poly1305 stands under cmGCM, so
// that mode marks the AEAD suites in these tests, and RC4 stands under cmECB with no IV, which
// marks the stream cipher.
const std::vector<CipherWords>& CipherWordTable() {
  static const std::vector<CipherWords> t = {
      {"_AES_128_GCM_", &TCipher_Rijndael::StaticClassType(), cmGCM, 16, 4},
      {"_AES_256_GCM_", &TCipher_Rijndael::StaticClassType(), cmGCM, 32, 4},
      {"_AES_128_CBC_", &TCipher_Rijndael::StaticClassType(), cmCBC, 16, 16},
      {"_AES_256_CBC_", &TCipher_Rijndael::StaticClassType(), cmCBC, 32, 16},
      {"_CHACHA20_POLY1305_", &TCipher_Chacha20Poly1305::StaticClassType(), cmGCM, 32, 12},
      {"_RC4_128_", &TCipher_RC4::StaticClassType(), cmECB, 16, 0},
      {"_3DES_EDE_CBC_", &TCipher_3DES::StaticClassType(), cmCBC, 24, 8},
      {"_DES_CBC_", &TCipher_1DES::StaticClassType(), cmCBC, 8, 8},
      {"_NULL_NULL", nullptr, cmCBC, 0, 0},
  };
  return t;
}

// The last word of an IANA name, or OpenSSL's Mac column ("SHA1").
TKqHashAlgorithm HashOfName(const std::string& Name) {
  // "TLS_AES_128_GCM_SHA256" gives "SHA256". Without an underscore rfind returns npos, npos + 1
  // wraps to 0, and the whole string is taken.
  const std::string last = Name.substr(Name.rfind('_') + 1);
  if (last == "MD5") return haMD5;
  // The bare "SHA" of IANA names means SHA-1. "NULL" is the last word of the NULL suite, whose
  // table row is expected to carry haSHA1 as well.
  if (last == "SHA" || last == "SHA1" || last == "NULL") return haSHA1;
  if (last == "SHA256") return haSHA2_256;
  if (last == "SHA384") return haSHA2_384;
  // The failure is recorded but does not stop the test; haNone then goes into the caller's
  // comparison.
  ADD_FAILURE() << "no hash word in " << Name;
  return haNone;
}

TKqSSLProtocol ProtocolOfOpenSSL(const std::string& Version) {
  if (Version == "SSLv3") return spSsl3;
  if (Version == "TLSv1") return spTls1;
  if (Version == "TLSv1.2") return spTls12;
  // A version string not handled above records a failure here, and the function still returns
  // spTls13 so that the caller can go on.
  EXPECT_EQ(Version, "TLSv1.3");
  return spTls13;
}

TKqSSLProtocol Lowest(TKqSSLProtocols P) {
  // The list runs from oldest to newest, so the first protocol found in the set is the lowest one.
  for (TKqSSLProtocol p : {spSsl3, spTls1, spTls11, spTls12, spTls13})
    if (P.Contains(p)) return p;
  // An empty set ends here. 255 is none of the protocols listed above, so a comparison with a real
  // protocol fails instead of matching by chance.
  return static_cast<TKqSSLProtocol>(255);
}

// Puts a returned value and a raised error into one string, so a table of cases can hold either as
// its expected text, for example "EKqError 12 Invalid cipher algorithm". Exceptions other than
// EKqError pass through to the test.
std::string Outcome(const std::function<std::string()>& Run) {
  try {
    return Run();
  } catch (const EKqError& e) {
    return "EKqError " + std::to_string(e.ErrorCode) + " " + e.Message();
  }
}

TEST(CipherSuiteTable, CodesAndNamesAgreeWithOpenSSLAndTheRegistry) {
  // The tests below skip rows that OpenSSL does not list. If its output no longer parsed, they
  // would compare almost nothing and still pass, so a short list is stopped here.
  ASSERT_GT(OpenSSLSuites().size(), 100u) << "openssl listed too few suites";
  const auto& table = KqCipherSuiteTable();
  std::set<uint16_t> codes;
  for (size_t i = 0; i < table.size(); ++i) {
    const TKqCipherSuiteRow& row = table[i];
    SCOPED_TRACE(std::string(row.Name) + " " + Hex4(row.Code));
    // insert reports false in second when the code is already in the set, which is how a repeated
    // code shows up.
    EXPECT_TRUE(codes.insert(row.Code).second) << "code twice";
    const std::string iana = IanaName(row.Code);
    // An assertion, not an expectation: the first unknown code ends the test, and the rows after
    // it are not looked at.
    ASSERT_FALSE(iana.empty()) << "neither OpenSSL nor the registry knows the code";
    // A registry entry is only for what OpenSSL lacks; where both know the
    // code, they give the same name.
    const auto o = OpenSSLSuites().find(row.Code);
    const auto r = kRegistryOnly.find(row.Code);
    if (o != OpenSSLSuites().end() && r != kRegistryOnly.end()) {
      EXPECT_EQ(o->second.Name, r->second);
    }
    // A row's index is its enumeration value, so inserting or moving a row without the same change
    // to TKqSSLCipherAlgorithm fails here.
    EXPECT_EQ(TCipherSuites::CodeToCipherAlgorithm(row.Code), static_cast<TKqSSLCipherAlgorithm>(i));
  }
  // With 47 rows the valid values are 0 to 46. The edge cases below use 47 as the first value
  // outside the enumeration, so a new row means changing both numbers.
  EXPECT_EQ(table.size(), 47u);
}

TEST(CipherSuiteTable, DefinitionsFollowTheIANANameAndOpenSSL) {
  const auto& table = KqCipherSuiteTable();
  for (size_t i = 0; i < table.size(); ++i) {
    const TKqCipherSuiteRow& row = table[i];
    const TCipherDefinition& d = row.Definition;
    const std::string iana = IanaName(row.Code);
    SCOPED_TRACE(iana);
    // TLS 1.3 names carry no key exchange and so no "_WITH_": TLS_AES_128_GCM_SHA256 against
    // TLS_RSA_WITH_AES_128_GCM_SHA256.
    const bool tls13 = iana.find("_WITH_") == std::string::npos && row.Code != 0x0000;
    const auto words = std::find_if(CipherWordTable().begin(), CipherWordTable().end(),
                                    [&](const CipherWords& w) { return iana.find(w.Words) != std::string::npos; });
    // Must stop the test, because words is dereferenced in the next lines.
    ASSERT_NE(words, CipherWordTable().end());
    EXPECT_EQ(d.CipherClass, words->Class);
    EXPECT_EQ(d.CipherMode, words->Mode);
    EXPECT_EQ(d.KeySize, words->KeySize);
    // In TLS 1.2 AES-GCM only 4 bytes of the nonce come from the key material and 8 travel with
    // the record; TLS 1.3 derives all 12. ChaCha20-Poly1305 has 12 in both.
    EXPECT_EQ(d.IVSize, tls13 ? 12 : words->IVSize);
    EXPECT_EQ(d.HashAlgorithm, HashOfName(iana));
    const auto o = OpenSSLSuites().find(row.Code);
    // Rows known only from the registry list end here, checked against the words of their name
    // alone.
    if (o == OpenSSLSuites().end()) continue;
    const OpenSSLSuite& s = o->second;
    // A 16-byte key gives "(128)", as in AESGCM(128). The parentheses tie the match to the key
    // size column text.
    EXPECT_NE(s.Enc.find("(" + std::to_string(d.KeySize * 8) + ")"), std::string::npos) << s.Enc;
    // Comparing two truth values tests both directions: an AEAD suite must have cmGCM, and any
    // other suite must not.
    EXPECT_EQ(s.Enc.find("GCM") != std::string::npos || s.Enc.find("POLY1305") != std::string::npos,
              d.CipherMode == cmGCM)
        << s.Enc;
    // For AEAD suites the column names no hash, so theirs is checked through the IANA name above
    // only.
    if (s.Mac != "AEAD") {
      EXPECT_EQ(HashOfName("_" + s.Mac), d.HashAlgorithm) << s.Mac;
    }
  }
}

// The ECDHE CBC suites with SHA-1 that the table also allows with SSL 3.0,
// where OpenSSL starts them at TLS 1.0.
const std::set<uint16_t> kECDHEWithSsl3 = {0xC009, 0xC00A, 0xC013, 0xC014};

TEST(CipherSuiteTable, ProtocolsStartWhereOpenSSLStartsThem) {
  for (const TKqCipherSuiteRow& row : KqCipherSuiteTable()) {
    const auto o = OpenSSLSuites().find(row.Code);
    if (o == OpenSSLSuites().end()) continue;
    SCOPED_TRACE(o->second.Name);
    // The four listed suites are expected at SSL 3.0; the others must start at the version OpenSSL
    // prints.
    const TKqSSLProtocol expected = kECDHEWithSsl3.count(row.Code) ? spSsl3 : ProtocolOfOpenSSL(o->second.Version);
    EXPECT_EQ(Lowest(row.Definition.Protocols), expected);
    // A TLS 1.3 suite must allow that protocol and nothing else, and the older suites must not
    // reach into TLS 1.3, since the two kinds of suite are not interchangeable.
    if (expected == spTls13) {
      EXPECT_EQ(row.Definition.Protocols, TKqSSLProtocols{spTls13});
    }
    else EXPECT_FALSE(row.Definition.Protocols.Contains(spTls13));
  }
}

TEST(CipherSuiteTable, SHA2CBCAndAEADSuitesAreTls12Only) {
  // RFC 5246 and RFC 5289 define these for TLS 1.2 alone.
  const std::set<uint16_t> sha2Cbc = {0x003C, 0x003D, 0x0067, 0x006B, 0x006C,
                                      0x006D, 0xC023, 0xC024, 0xC027, 0xC028};
  for (const TKqCipherSuiteRow& row : KqCipherSuiteTable()) {
    SCOPED_TRACE(row.Name);
    const TCipherDefinition& d = row.Definition;
    const bool sha2 = d.HashAlgorithm == haSHA2_256 || d.HashAlgorithm == haSHA2_384;
    // Holds both ways: a listed code must be a CBC suite with SHA-2, and such a suite must be
    // listed. A new one therefore needs its code added to the set.
    EXPECT_EQ(d.CipherMode == cmCBC && sha2, sha2Cbc.count(row.Code) == 1);
    // This also covers the GCM and ChaCha20 suites, because their names end in SHA256 or SHA384
    // too.
    if (sha2 && !d.Protocols.Contains(spTls13)) {
      EXPECT_EQ(d.Protocols, TKqSSLProtocols{spTls12});
    }
  }
}

TEST(CipherSuiteTable, EachCipherClassTakesItsModeAndKeySize) {
  for (const TKqCipherSuiteRow& row : KqCipherSuiteTable()) {
    SCOPED_TRACE(row.Name);
    const TCipherDefinition& d = row.Definition;
    // The NULL suite has no class to create, and its empty protocol set means that no protocol
    // version allows it.
    if (row.Code == 0x0000) {
      EXPECT_EQ(d.CipherClass, nullptr);
      EXPECT_TRUE(d.Protocols.Empty());
      continue;
    }
    ASSERT_NE(d.CipherClass, nullptr);
    TSymmetricAlgorithmPtr c = d.CipherClass->Create();
    c->SetMode(d.CipherMode);
    // The suite code is the seed, so each row gets a repeatable key of exactly the length its
    // definition states.
    c->SetKey(testing::PseudoRandomBytes(static_cast<size_t>(d.KeySize), row.Code));
    EXPECT_EQ(c->GetMode(), d.CipherMode);
    EXPECT_EQ(c->GetKeyLength(), d.KeySize);
    if (d.CipherMode == cmCBC) {
      // CBC takes an IV of one block: 16 bytes for AES, 8 for DES and 3DES.
      EXPECT_EQ(c->GetBlockSize(), d.IVSize);
    }
    if (d.CipherMode == cmECB) {  // a stream cipher
      EXPECT_EQ(c->GetInputBlockSize(), 1);
    }
  }
}

// IANA names whose other words differ from the short name: 3DES_EDE where
// the table says 3DES_168, DES_CBC for DES_56_CBC, DH_anon for ANON, the
// NULL suite, and 0xC011, whose short name has a CBC.
const std::set<uint16_t> kIanaNameDoesNotReduce = {0x0000, 0x0018, 0x001B, 0x0034, 0x003A, 0x006C, 0x006D,
                                                   0x0009, 0x000A, 0x0015, 0x0016, 0xC011, 0xC012, 0xC008};

std::string Lower(std::string S) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : S) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return S;
}

std::string Hyphens(std::string S) {
  std::replace(S.begin(), S.end(), '_', '-');
  return S;
}

// Gives the enumeration value in decimal, or the error text, so hits and refusals compare against
// the same kind of string.
std::string LookUp(const std::string& Name) {
  return Outcome([&] { return std::to_string(TCipherSuites::NameToCipherAlgorithm(Name)); });
}

TEST(CipherSuiteNames, IanaAndShortNamesInAnyCaseAndWithHyphens) {
  const auto& table = KqCipherSuiteTable();
  const std::string invalid = "EKqError 12 Invalid cipher algorithm";
  for (size_t i = 0; i < table.size(); ++i) {
    const std::string iana = IanaName(table[i].Code);
    const std::string shortName = table[i].Name;
    const std::string member = std::to_string(i);
    SCOPED_TRACE(iana);
    EXPECT_EQ(TCipherSuites::CipherAlgorithmToName(static_cast<TKqSSLCipherAlgorithm>(i)), shortName);
    // Most IANA names become the short name once TLS_ and WITH_ are dropped:
    // TLS_RSA_WITH_AES_128_CBC_SHA turns into RSA_AES_128_CBC_SHA. Names in the exception set do
    // not, and must be refused rather than matched loosely.
    const std::string expected = kIanaNameDoesNotReduce.count(table[i].Code) ? invalid : member;
    for (const std::string& form : {iana, Lower(iana), Hyphens(iana), Hyphens(Lower(iana))})
      EXPECT_EQ(LookUp(form), expected) << form;
    for (const std::string& form : {shortName, Lower(shortName), Hyphens(Lower(shortName)), "TLS_" + shortName})
      EXPECT_EQ(LookUp(form), member) << form;
  }
  // Only the first WITH_ goes, and TLS_ only in front; nothing is trimmed.
  for (const char* bad : {"", "TLS_", "WITH_", "NONE ", "TLS_RSA_WITH_WITH_AES_128_CBC_SHA",
                          "RSA_AES_128_CBC_SHA_TLS_", "SSL_RSA_WITH_RC4_128_MD5", "ECDHE_RSA_RC4_128_SHA"})
    EXPECT_EQ(LookUp(bad), invalid) << bad;
  // Accepted because WITH_ goes first, which leaves TLS_ at the front to be dropped next. In the
  // opposite order TLS_ would remain and the name would be unknown.
  EXPECT_EQ(LookUp("WITH_TLS_RSA_AES_128_CBC_SHA"), std::to_string(caRSA_AES_128_CBC_SHA));
}

// Run yields its result as text and may raise; Outcome turns either into the string compared with
// Expected, and What labels a failure.
struct EdgeCase {
  const char* What;
  std::function<std::string()> Run;
  std::string Expected;
};

// Enumeration values convert to int here, so they can stand beside error messages as text.
std::string N(int V) { return std::to_string(V); }

TEST(CipherSuiteLookups, EdgeCases) {
  const std::vector<EdgeCase> cases = {
      {"code 0xC030", [] { return N(TCipherSuites::CodeToCipherAlgorithm(0xC030)); },
       N(caECDHE_RSA_AES_256_GCM_SHA384)},
      {"code 0x1303", [] { return N(TCipherSuites::CodeToCipherAlgorithm(0x1303)); }, N(caCHACHA20_POLY1305_SHA256)},
      {"code 0x00FF", [] { return N(TCipherSuites::CodeToCipherAlgorithm(0x00FF)); }, N(caNone)},
      {"code 0xFFFF", [] { return N(TCipherSuites::CodeToCipherAlgorithm(0xFFFF)); }, N(caNone)},
      {"write at 3 of 5",
       [] {
         // The 0xEE filler shows which bytes are written: code 0x009C goes high byte first into
         // positions 3 and 4, and the first three stay as they were.
         TBytes b(5, 0xEE);
         TCipherSuites::WriteCipherCode(caRSA_AES_128_GCM_SHA256, b, 3);
         return testing::ToHex(b);
       },
       "eeeeee009c"},
      {"write at 4 of 5",
       [] {
         // The code needs two bytes, and from position 4 of 5 only one is left.
         TBytes b(5, 0xEE);
         TCipherSuites::WriteCipherCode(caRSA_AES_128_GCM_SHA256, b, 4);
         return testing::ToHex(b);
       },
       "EKqError 2 Invalid input arguments"},
      {"write at -1",
       [] {
         TBytes b(5, 0xEE);
         TCipherSuites::WriteCipherCode(caRSA_AES_128_GCM_SHA256, b, -1);
         return testing::ToHex(b);
       },
       "EKqError 2 Invalid input arguments"},
      {"write a value outside the enumeration",
       [] {
         // The buffer has room for a code, so the expected error can only come from the value.
         TBytes b(2);
         TCipherSuites::WriteCipherCode(static_cast<TKqSSLCipherAlgorithm>(47), b, 0);
         return testing::ToHex(b);
       },
       "EKqError 12 Invalid cipher algorithm"},
      {"name of a value outside the enumeration",
       [] { return TCipherSuites::CipherAlgorithmToName(static_cast<TKqSSLCipherAlgorithm>(200)); },
       "EKqError 12 Invalid cipher algorithm"},
      {"name NONE", [] { return N(TCipherSuites::NameToCipherAlgorithm("NONE")); }, N(caNone)},
      {"group 0x0100", [] { return N(TCipherSuites::CodeToECName(0x0100)); },
       "EKqError 101 Invalid Elliptic Curve name"},
      {"SSH name NISTP256", [] { return N(TCipherSuites::SSHNameToECName("NISTP256")); }, N(secp256r1)},
      {"SSH name 1.3.132.0.10", [] { return N(TCipherSuites::SSHNameToECName("1.3.132.0.10")); }, N(secp256k1)},
      {"SSH name of an OID with an SSH name", [] { return N(TCipherSuites::SSHNameToECName("1.2.840.10045.3.1.7")); },
       "EKqError 224 Unknown Elliptic Curve identifier"},
      {"unknown OID", [] { return N(TCipherSuites::OIDToECName("1.3.132.0.99")); },
       "EKqError 224 Unknown Elliptic Curve identifier"},
      {"OID with a blank", [] { return N(TCipherSuites::OIDToECName("1.3.132.0.10 ")); },
       "EKqError 224 Unknown Elliptic Curve identifier"},
      {"OID given an SSH name", [] { return N(TCipherSuites::OIDToECName("nistp256")); },
       "EKqError 224 Unknown Elliptic Curve identifier"},
      {"OID of a value outside the curves", [] { return TCipherSuites::ECNameToOID(static_cast<TKqECName>(26)); },
       "EKqError 224 Unknown Elliptic Curve identifier"},
      {"x25519 SSH name", [] { return TCipherSuites::ECNameToSSHName(x25519); }, "ssh-ed25519"},
      {"scheme 0x0807", [] { return N(TCipherSuites::CodeToSignatureScheme(0x0807)); }, N(ssEd25519)},
      {"scheme 0x0808", [] { return N(TCipherSuites::CodeToSignatureScheme(0x0808)); }, "255"},
  };
  for (const EdgeCase& c : cases) EXPECT_EQ(Outcome(c.Run), c.Expected) << c.What;
}

// IANA TLS Supported Groups with the curve's object identifier (SEC 2,
// RFC 8410).
struct GroupRow {
  uint16_t Code;
  const char* OID;
};
// Ordered by code, not by curve value, so the test searches it by identifier. Codes 26 to 28 are
// left out, which gives 25 + 1 = 26 entries, one for each curve of the table.
const std::vector<GroupRow> kCurveGroups = {
    {1, "1.3.132.0.1"},          {2, "1.3.132.0.2"},   {3, "1.3.132.0.15"},         {4, "1.3.132.0.24"},
    {5, "1.3.132.0.25"},         {6, "1.3.132.0.26"},  {7, "1.3.132.0.27"},         {8, "1.3.132.0.3"},
    {9, "1.3.132.0.16"},         {10, "1.3.132.0.17"}, {11, "1.3.132.0.36"},        {12, "1.3.132.0.37"},
    {13, "1.3.132.0.38"},        {14, "1.3.132.0.39"}, {15, "1.3.132.0.9"},         {16, "1.3.132.0.8"},
    {17, "1.3.132.0.30"},        {18, "1.3.132.0.31"}, {19, "1.2.840.10045.3.1.1"}, {20, "1.3.132.0.32"},
    {21, "1.3.132.0.33"},        {22, "1.3.132.0.10"}, {23, "1.2.840.10045.3.1.7"}, {24, "1.3.132.0.34"},
    {25, "1.3.132.0.35"},        {29, "1.3.101.110"},
};

TEST(NamedGroups, CurveGroupsFollowTheCurveTableAndFFDHEComeLast) {
  ASSERT_EQ(kCurveGroups.size(), kKqECNameCount);
  for (size_t i = 0; i < kKqECNameCount; ++i) {
    const TKqECName curve = static_cast<TKqECName>(i);
    // Held as a std::string so that the search below compares characters and not the addresses of
    // two literals.
    const std::string oid = KqECParameters(curve).OId;
    SCOPED_TRACE(oid);
    const auto g = std::find_if(kCurveGroups.begin(), kCurveGroups.end(),
                                [&](const GroupRow& r) { return oid == r.OID; });
    ASSERT_NE(g, kCurveGroups.end());
    // The first kKqECNameCount entries of KqNamedGroupCodes are indexed by curve value, so
    // reordering the curves means reordering the codes.
    EXPECT_EQ(KqNamedGroupCodes[i], g->Code);
    EXPECT_EQ(TCipherSuites::CodeToECName(g->Code), curve);
    EXPECT_EQ(TCipherSuites::OIDToECName(oid), curve);
    EXPECT_EQ(TCipherSuites::ECNameToOID(curve), oid);
    const std::string ssh = TCipherSuites::ECNameToSSHName(curve);
    EXPECT_EQ(TCipherSuites::SSHNameToECName(ssh), curve);
    // SSH names are matched without regard to case. Curves whose SSH name is a dotted identifier
    // have no letters, so for them this repeats the check above.
    std::string upper = ssh;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(TCipherSuites::SSHNameToECName(upper), curve) << upper;
  }
  // ffdhe2048 ... ffdhe8192 (RFC 7919).
  const std::vector<uint16_t> ffdhe(KqNamedGroupCodes.begin() + kKqECNameCount, KqNamedGroupCodes.end());
  EXPECT_EQ(ffdhe, (std::vector<uint16_t>{256, 257, 258, 259, 260}));
  // The enumerator indexes the same array, which ties the start of the finite-field groups to the
  // place right after the curves.
  EXPECT_EQ(KqNamedGroupCodes[kex_ffDHE2048], 256);
  // Every code that is no curve group, the finite-field groups included.
  for (uint16_t code : {0, 26, 27, 28, 30, 256, 257, 258, 259, 260, 0x0200, 0xFF01, 0xFFFF}) {
    // An unknown group code raises an error, unlike an unknown suite code, which gives caNone, or
    // an unknown signature scheme, which gives 255.
    const std::string got = Outcome([&] { return N(TCipherSuites::CodeToECName(code)); });
    EXPECT_EQ(got, "EKqError 101 Invalid Elliptic Curve name") << code;
  }
}

TEST(CurveTypes, CodesOfTheDomainTypes) {
  // The arrays are indexed by the enumerators, and the values are the ECCurveType bytes of the TLS
  // key exchange message.
  EXPECT_EQ(KqECCurveTypeCodes[ecdtExplicitPrime], 1);
  EXPECT_EQ(KqECCurveTypeCodes[ecdtExplicitChar2], 2);
  EXPECT_EQ(KqECCurveTypeCodes[ecdtNamedCurve], 3);
}

TEST(SignatureSchemes, CodesInMemberOrderAndUnknownCodes) {
  // RFC 8446 SignatureScheme names and values.
  struct Row {
    TKqSSLSignatureScheme Scheme;
    uint16_t Code;
    const char* Name;
  };
  const std::vector<Row> rows = {
      {ssRSA_PKCS1_SHA256, 0x0401, "rsa_pkcs1_sha256"},
      {ssRSA_PKCS1_SHA384, 0x0501, "rsa_pkcs1_sha384"},
      {ssRSA_PKCS1_SHA512, 0x0601, "rsa_pkcs1_sha512"},
      {ssECDSA_SECP256r1_SHA256, 0x0403, "ecdsa_secp256r1_sha256"},
      {ssECDSA_SECP384r1_SHA384, 0x0503, "ecdsa_secp384r1_sha384"},
      {ssECDSA_SECP521r1_SHA512, 0x0603, "ecdsa_secp521r1_sha512"},
      {ssRSA_PSS_RSAE_SHA256, 0x0804, "rsa_pss_rsae_sha256"},
      {ssRSA_PSS_RSAE_SHA384, 0x0805, "rsa_pss_rsae_sha384"},
      {ssRSA_PSS_RSAE_SHA512, 0x0806, "rsa_pss_rsae_sha512"},
      {ssRSA_PSS_PSS_SHA256, 0x0809, "rsa_pss_pss_sha256"},
      {ssRSA_PSS_PSS_SHA384, 0x080A, "rsa_pss_pss_sha384"},
      {ssRSA_PSS_PSS_SHA512, 0x080B, "rsa_pss_pss_sha512"},
      {ssEd25519, 0x0807, "ed25519"},
      {ssRSA_PKCS1_SHA1, 0x0201, "rsa_pkcs1_sha1"},
      {ssECDSA_SHA1, 0x0203, "ecdsa_sha1"},
  };
  ASSERT_EQ(rows.size(), kKqSSLSignatureSchemeCount);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].Name);
    // The rows must stand in enumeration order, because i also serves as the index into
    // KqSignatureSchemeCodes below.
    EXPECT_EQ(static_cast<size_t>(rows[i].Scheme), i);
    EXPECT_EQ(KqSignatureSchemeCodes[i], rows[i].Code);
    EXPECT_EQ(TCipherSuites::CodeToSignatureScheme(rows[i].Code), rows[i].Scheme);
  }
  // ed448, dsa_sha1, the TLS 1.2 pair md5/rsa, none, a pair no scheme has.
  for (uint16_t code : {0x0808, 0x0202, 0x0101, 0x0000, 0x0402, 0xFFFF})
    EXPECT_EQ(TCipherSuites::CodeToSignatureScheme(code), kKqUnknownSignatureScheme) << code;
  // The edge case for scheme 0x0808 expects this value as the text "255".
  EXPECT_EQ(static_cast<int>(kKqUnknownSignatureScheme), 255);
}

}  // namespace
}  // namespace tavrin
