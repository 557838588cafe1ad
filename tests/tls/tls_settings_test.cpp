// Wire-value helpers, RFC 7919 primes, the cipher-suite list and the default
// connection settings.
#include "tls/tls_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>

#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "crypto/cipher_suites.h"
#include "tls/tls_session.h"
#include "tls_test_util.h"

namespace tavrin {
namespace {

using tlstest::ExpectKqError;

// ---------------------------------------------------------------------------
// Versions.

struct NegotiateCase {
  // Offered is the upper limit for the negotiation and Enabled is the set it may choose from, so a
  // row agrees only if Enabled has something at or below Offered.
  TKqSSLProtocol Offered;
  TKqSSLProtocols Enabled;
  bool Agrees;
  // Read only when Agrees is true. The failing rows carry spSsl3 as filler, and it is not compared
  // with anything.
  TKqSSLProtocol Expected;
};

// The first row shows that the offer is a ceiling and not an exact match: spTls13 against
// {spTls11} settles on spTls11. In the second row the one enabled version lies above spTls1, so
// there is nothing to fall back to and negotiation fails.
TEST(TKqSSLVersionHelperTest, NegotiatePicksHighestEnabledNotAboveOffered) {
  const NegotiateCase cases[] = {
      {spTls13, {spTls11}, true, spTls11},
      {spTls1, {spTls12}, false, spSsl3},
      {spSsl3, {spSsl3, spTls1}, true, spSsl3},
      {spTls12, {spTls1, spTls11, spTls12, spTls13}, true, spTls12},
      {spTls13, {spTls12, spTls13}, true, spTls13},
      {spTls11, {}, false, spSsl3},
      // Outside the enumeration: taken as SSL 3.0.
      {static_cast<TKqSSLProtocol>(9), {spSsl3, spTls12}, true, spSsl3},
      {static_cast<TKqSSLProtocol>(9), {spTls12}, false, spSsl3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offered " << int(c.Offered) << " enabled " << int(c.Enabled.ToBits()));
    TKqSSLProtocol got = spTls13;
    EXPECT_EQ(TKqSSLVersionHelper::TryNegotiateProtocol(c.Offered, c.Enabled, got), c.Agrees);
    if (c.Agrees) {
      EXPECT_EQ(got, c.Expected);
      // The two entry points must decide alike. TryNegotiateProtocol reports failure through its
      // result, while NegotiateProtocol returns the version directly and raises
      // seNotAgreeOnProtocol when there is none.
      EXPECT_EQ(TKqSSLVersionHelper::NegotiateProtocol(c.Offered, c.Enabled), c.Expected);
    } else {
      ExpectKqError([&] { TKqSSLVersionHelper::NegotiateProtocol(c.Offered, c.Enabled); }, seNotAgreeOnProtocol,
                    "The client and server could not agree on the protocol version to use");
    }
  }
}

// Reading and writing are not inverses at the top. 0x0304 reads as spTls12 and spTls13 writes
// 0x0303, because TLS 1.3 keeps the old version field at the TLS 1.2 value and negotiates the real
// version in an extension. The table also shows values beyond the known range being clamped:
// 0x0200 reads as spSsl3 and 0x0400 as spTls12.
TEST(TKqSSLVersionHelperTest, VersionBytesBothWays) {
  const std::pair<uint16_t, TKqSSLProtocol> reads[] = {
      {0x0304, spTls12}, {0x0303, spTls12}, {0x0302, spTls11}, {0x0301, spTls1},
      {0x0300, spSsl3},  {0x0200, spSsl3},  {0x0400, spTls12}, {0x0000, spSsl3}};
  for (auto [version, protocol] : reads) EXPECT_EQ(TKqSSLVersionHelper::VersionToProtocol(version), protocol) << version;

  const std::pair<TKqSSLProtocol, uint16_t> writes[] = {
      {spSsl3, 0x0300}, {spTls1, 0x0301}, {spTls11, 0x0302}, {spTls12, 0x0303}, {spTls13, 0x0303}};
  for (auto [protocol, version] : writes) {
    uint8_t major = 0, minor = 0;
    TKqSSLVersionHelper::ProtocolToVersion(protocol, major, minor);
    // Puts the two bytes back in wire order, major first: 3 * 256 + 3 = 771 = 0x0303.
    EXPECT_EQ(major * 256 + minor, version);
  }
}

// An empty set gives spSsl3 from both functions, the same answer as a set holding just spSsl3. A
// caller that needs to tell the two apart has to test the set for emptiness itself.
TEST(TKqSSLVersionHelperTest, LowestAndHighest) {
  EXPECT_EQ(TKqSSLVersionHelper::LowestProtocol({}), spSsl3);
  EXPECT_EQ(TKqSSLVersionHelper::HighestProtocol({}), spSsl3);
  EXPECT_EQ(TKqSSLVersionHelper::LowestProtocol({spTls13, spTls11}), spTls11);
  EXPECT_EQ(TKqSSLVersionHelper::HighestProtocol({spTls1, spTls12}), spTls12);
}

// ---------------------------------------------------------------------------
// Compression, content and handshake types.

TEST(TKqCompressionHelperTest, MethodsAndBytes) {
  // One array serves all three calls, so the checks also prove that the output is replaced. If the
  // second call appended, the result would be {0, 0, 1} instead of {0, 1}.
  TBytes methods;
  TKqCompressionHelper::CompressionToMethods(csNone, methods);
  EXPECT_EQ(methods, TBytes({0}));
  TKqCompressionHelper::CompressionToMethods(csAllowed, methods);
  EXPECT_EQ(methods, TBytes({0, 1}));
  TKqCompressionHelper::CompressionToMethods(csRequired, methods);
  EXPECT_EQ(methods, TBytes({0, 1}));

  EXPECT_EQ(TKqCompressionHelper::MethodToCompression(0), csNone);
  // The way back loses information: csAllowed and csRequired both write {0, 1}, but a single
  // method byte 1 reads as csRequired and never as csAllowed.
  EXPECT_EQ(TKqCompressionHelper::MethodToCompression(1), csRequired);
  for (int bad : {2, 64, 255})
    ExpectKqError([&] { TKqCompressionHelper::MethodToCompression(static_cast<uint8_t>(bad)); },
                  seInvalidCompressionAlgorithm, "Invalid compression algorithm");
}

TEST(TKqLayersHelperTest, ContentTypes) {
  // Walks the whole byte range. The cast below ties the enumeration's order to the wire codes: 20
  // must be ordinal 0 and 24 ordinal 4, so reordering TKqContentType breaks this test.
  for (int b = 0; b < 256; ++b) {
    const TKqContentType t = TKqLayersHelper::ByteToContentType(static_cast<uint8_t>(b));
    if (b >= 20 && b <= 24) {
      EXPECT_EQ(t, static_cast<TKqContentType>(b - 20));
      EXPECT_EQ(TKqLayersHelper::ContentTypeToByte(t), b);
    } else {
      EXPECT_EQ(t, ctUnknown) << b;
    }
  }
}

TEST(TKqLayersHelperTest, HandshakeTypesEveryByte) {
  const std::pair<int, TKqHandshakeType> known[] = {
      {0, htHelloRequest},         {1, htClientHello},          {2, htServerHello},
      {4, htNewSessionTicket},     {5, htEndOfEarlyData},       {8, htEncryptedExtensions},
      {11, htCertificate},         {12, htServerKeyExchange},   {13, htCertificateRequest},
      {14, htServerHelloDone},     {15, htCertificateVerify},   {16, htClientKeyExchange},
      {20, htFinished},            {24, htKeyUpdate},           {254, htMessageHash},
      {201, htShuttdownSent},      {202, htShuttdownRecv},      {203, htShuttedDown},
      {204, htChangeCipherSpec}};
  // Each byte starts from htNothing and takes a type only if the table lists its code, so gaps
  // such as 3 or 6 are tested as unknown too. A newly supported code needs a row above, or its
  // byte fails here.
  for (int b = 0; b < 256; ++b) {
    TKqHandshakeType expected = htNothing;
    for (auto [code, type] : known)
      if (code == b) expected = type;
    const TKqHandshakeType got = TKqLayersHelper::ByteToHandshakeType(static_cast<uint8_t>(b));
    EXPECT_EQ(got, expected) << b;
    // The reverse mapping is checked for known types only. Many bytes read as htNothing, so there
    // is no single byte it could be expected to give back.
    if (got != htNothing) {
      EXPECT_EQ(TKqLayersHelper::HandshakeTypeToByte(got), b);
    }
  }
}

// ---------------------------------------------------------------------------
// FFDHE primes, against OpenSSL's built-in groups.

std::string OpenSslGroupPrime(int Bits) {
  // genpkey writes the group parameters and asn1parse lists their elements one per line, with an
  // integer's value in hex at the end of its line.
  const std::string out = tlstest::RunOracle("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe" +
                                             std::to_string(Bits) + " 2>/dev/null | openssl asn1parse");
  // The first INTEGER of the DH parameters is the prime.
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("INTEGER") == std::string::npos) continue;
    // The offset and type columns of the line contain colons as well, so the value has to be taken
    // from after the last one.
    std::string hex = line.substr(line.rfind(':') + 1);
    // Leading zeros are padding that a plain radix conversion of the number does not print, so
    // they would make equal primes compare as different.
    hex.erase(0, hex.find_first_not_of('0'));
    // The parameter is unsigned char because std::toupper is undefined for negative values, which
    // a plain char can hold.
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
    return hex;
  }
  // Reached when no line holds an INTEGER. The empty string returned next then fails the caller's
  // comparison as well.
  ADD_FAILURE() << "no prime for ffdhe" << Bits;
  return {};
}

TEST(FFDHETest, PrimesEqualOpenSslGroups) {
  const std::pair<TKqFiniteFieldGroupType, int> groups[] = {
      {ffDHE2048, 2048}, {ffDHE3072, 3072}, {ffDHE4096, 4096}, {ffDHE6144, 6144}, {ffDHE8192, 8192}};
  for (auto [group, bits] : groups) {
    // Bound as a reference, not copied: the last check in the loop compares addresses, and a copy
    // would have an address of its own.
    const TBigInteger& p = GetFFDHEPrime(group);
    EXPECT_EQ(p.BitCount(), bits);
    std::string ours = p.ToStringRadix(16);
    // Both sides are brought to upper case, so the letter case chosen by ToStringRadix does not
    // matter.
    std::transform(ours.begin(), ours.end(), ours.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(ours, OpenSslGroupPrime(bits)) << bits;
    // Built once: the same object on every call.
    EXPECT_EQ(&GetFFDHEPrime(group), &p);
  }
  EXPECT_EQ(GetFFDHEGenerator().ToString(), "2");
}

// An unknown group has to raise an Exception that is not an EKqError, so the failure carries no
// TLS error code. The message ends with the numeric value of the group, for example 5.
TEST(FFDHETest, UnknownGroupNamesItself) {
  for (int bad : {5, 7, 255}) {
    try {
      GetFFDHEPrime(static_cast<TKqFiniteFieldGroupType>(bad));
      ADD_FAILURE() << "no error for " << bad;
    } catch (const EKqError&) {
      // Handlers are tried in order, so this one has to come first. The Exception handler after it
      // then sees only errors that are not EKqError.
      ADD_FAILURE() << "a plain exception was expected";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Internal error in FFDHE_PRIME.\r\nInvalid FFGType: " + std::to_string(bad));
    }
  }
}

// The prime is saved as text, so the comparison does not depend on the prime object outliving
// TlsLibraryStop. The second lookup follows without another TlsLibraryStart, so a lookup after the
// stop has to work by itself.
TEST(FFDHETest, StopFreesAndUseRebuilds) {
  TlsLibraryStart();
  const std::string before = GetFFDHEPrime(ffDHE3072).ToStringRadix(16);
  TlsLibraryStop();
  EXPECT_EQ(GetFFDHEPrime(ffDHE3072).ToStringRadix(16), before);
}

// ---------------------------------------------------------------------------
// Cipher-suite items and the list.

TEST(TKqSSLCipherSuiteItemTest, OpenSslNamesOfOurSuitesRead) {
  // Columns: code, "-", standard name, "-", OpenSSL name, ...
  const std::string out = tlstest::RunOracle("openssl ciphers -V -stdname 'ALL:@SECLEVEL=0'");
  TKqSSLCipherSuites suites;
  // A single item is reused for each suite, which is why it is reset before each name is read.
  TKqSSLCipherSuiteItem* item = suites.Add(caNone);
  int matched = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string code, dash, standard;
    if (!(fields >> code >> dash >> standard)) continue;
    // The code column has the form 0xC0,0x2F, so the hex digits sit at positions 2 and 7. That
    // example gives 192 * 256 + 47 = 49199.
    const uint16_t value = static_cast<uint16_t>(std::stoul(code.substr(2, 2), nullptr, 16) * 256 +
                                                 std::stoul(code.substr(7, 2), nullptr, 16));
    const TKqSSLCipherAlgorithm suite = TCipherSuites::CodeToCipherAlgorithm(value);
    // OpenSSL lists suites that this library does not implement. They are passed over and do not
    // count as matched.
    if (suite == caNone) continue;
    ++matched;
    SCOPED_TRACE(standard);
    // Clears the result of the previous line, so a SetText that did nothing could not pass with an
    // old value.
    item->CipherAlgorithm = caNone;
    // The added blanks check that surrounding spaces are ignored.
    item->SetText("  " + standard + " ");
    EXPECT_EQ(item->CipherAlgorithm, suite);
    // The short name reads back into the same suite.
    const std::string shortName = item->GetText();
    item->SetText(shortName);
    EXPECT_EQ(item->CipherAlgorithm, suite);
  }
  // Without a minimum, empty or differently formatted output would match nothing and the test
  // would still pass. It is a lower bound because the listed suites depend on the OpenSSL build.
  EXPECT_GE(matched, 25);
}

TEST(TKqSSLCipherSuiteItemTest, EveryShortNameAndUnknownNames) {
  TKqSSLCipherSuites suites;
  TKqSSLCipherSuiteItem* item = suites.Add(caNone);
  // Suites are visited by ordinal from 1 up to the count. If two suites shared a short name,
  // reading it could give only one of them and the other ordinal would fail.
  for (size_t i = 1; i < kKqSSLCipherAlgorithmCount; ++i) {
    const auto suite = static_cast<TKqSSLCipherAlgorithm>(i);
    item->SetText(TCipherSuites::CipherAlgorithmToName(suite));
    EXPECT_EQ(item->CipherAlgorithm, suite) << i;
  }
  // A known value is set first so the loop can prove that a rejected name leaves the item
  // unchanged. The bad names cover empty and blank text, a near miss in the key size and a bare
  // prefix.
  item->CipherAlgorithm = caRSA_AES_128_CBC_SHA;
  for (const char* bad : {"", "   ", "TLS_RSA_WITH_AES_129_CBC_SHA", "DH_ANON_", "NOT A SUITE"}) {
    ExpectKqError([&] { item->SetText(bad); }, seInvalidCipherAlgorithm, "Invalid cipher algorithm");
    EXPECT_EQ(item->CipherAlgorithm, caRSA_AES_128_CBC_SHA) << bad;
  }
}

TEST(TKqSSLCipherSuitesTest, DefaultOfferIsModern) {
  TKqSSLCipherSuites suites;
  TKqSSLCipherSuites::FillDefault(suites);
  TKqSSLCipherAlgorithmArray list;
  TKqSSLCipherSuites::ToArray(suites, list);
  // Stops the test on a wrong size, since the fixed indexes 0 to 8 below would otherwise read past
  // the end of a short list.
  ASSERT_EQ(list.size(), 29u);
  // TLS 1.3 first, then ECDHE AEAD.
  EXPECT_EQ(list[0], caAES_256_GCM_SHA384);
  EXPECT_EQ(list[1], caAES_128_GCM_SHA256);
  EXPECT_EQ(list[2], caCHACHA20_POLY1305_SHA256);
  for (size_t i = 3; i < 9; ++i) {
    const std::string name = TCipherSuites::CipherAlgorithmToName(list[i]);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(name.rfind("ECDHE_", 0), 0u) << name;
    EXPECT_TRUE(name.find("GCM") != std::string::npos || name.find("CHACHA20") != std::string::npos) << name;
  }
  for (TKqSSLCipherAlgorithm a : list) {
    const std::string name = TCipherSuites::CipherAlgorithmToName(a);
    for (const char* weak : {"RC4", "3DES", "DES_", "ANON", "EXPORT", "NONE"})
      EXPECT_EQ(name.find(weak), std::string::npos) << name;
    // Counting each entry in the whole list shows that no suite is offered twice.
    EXPECT_EQ(std::count(list.begin(), list.end(), a), 1) << name;
  }
}

TEST(TKqSSLCipherSuitesTest, IsDefaultComparesContentAndOrder) {
  TKqSSLCipherSuites suites;
  EXPECT_FALSE(TKqSSLCipherSuites::IsDefault(suites));
  TKqSSLCipherSuites::FillDefault(suites);
  EXPECT_TRUE(TKqSSLCipherSuites::IsDefault(suites));

  // Only the values inside the items change places. The same suites in another order are not the
  // default, and swapping back restores equality.
  std::swap(suites.Items(0)->CipherAlgorithm, suites.Items(1)->CipherAlgorithm);
  EXPECT_FALSE(TKqSSLCipherSuites::IsDefault(suites));
  std::swap(suites.Items(0)->CipherAlgorithm, suites.Items(1)->CipherAlgorithm);
  EXPECT_TRUE(TKqSSLCipherSuites::IsDefault(suites));

  suites.Add(caRSA_3DES_168_CBC_SHA);
  EXPECT_FALSE(TKqSSLCipherSuites::IsDefault(suites));
  // The appended suite goes first, which returns the list to its 29 defaults. Deleting entry 0
  // then leaves 28, so the last check is about a missing suite and not an extra one.
  suites.Delete(suites.Count() - 1);
  suites.Delete(0);
  EXPECT_FALSE(TKqSSLCipherSuites::IsDefault(suites));

  // A copy through Assign keeps order and content.
  TKqSSLCipherSuites copy;
  TKqSSLCipherSuites::FillDefault(suites);
  copy.Assign(&suites);
  TKqSSLCipherAlgorithmArray a, b;
  TKqSSLCipherSuites::ToArray(suites, a);
  TKqSSLCipherSuites::ToArray(copy, b);
  EXPECT_EQ(a, b);
}

// The short and the standard name of the 3DES suite both resolve to the same value. The list keeps
// both entries in the order added, so adding does not remove duplicates.
TEST(TKqSSLCipherSuitesTest, LegacySuitesStaySelectable) {
  TKqSSLCipherSuites suites;
  for (const char* name : {"RSA_3DES_168_CBC_SHA", "TLS_RSA_WITH_3DES_EDE_CBC_SHA", "RSA_RC4_128_SHA"})
    suites.Add(caNone)->SetText(name);
  TKqSSLCipherAlgorithmArray list;
  TKqSSLCipherSuites::ToArray(suites, list);
  EXPECT_EQ(list, (TKqSSLCipherAlgorithmArray{caRSA_3DES_168_CBC_SHA, caRSA_3DES_168_CBC_SHA, caRSA_RC4_128_SHA}));
}

// ---------------------------------------------------------------------------
// Connection settings.

TEST(TKqSecurityOptionsTest, Defaults) {
  TKqSecurityOptions o;
  EXPECT_EQ(o.MinDHEKeyLength, 2048u);
  EXPECT_EQ(o.SessionTicketLifetime, 600u);
  EXPECT_EQ(o.ExtendedMasterSecretMode, emsmAllow);
  EXPECT_EQ(o.NamedGroups, (TKqKExNamedGroupTypes{kex_x25519, kex_secp256r1, kex_secp384r1}));
  EXPECT_EQ(o.Entity, ceClient);
  EXPECT_EQ(o.Compression, csNone);
  // Empty means that no version is chosen yet. Negotiation with an empty set fails, as the {} row
  // of the negotiation test shows, so a caller has to fill this in.
  EXPECT_TRUE(o.Protocols.Empty());
  EXPECT_FALSE(o.Protocols.Contains(spSsl3));
  EXPECT_TRUE(o.CipherAlgorithms.empty());
  EXPECT_EQ(o.Timeout, 0u);
  EXPECT_EQ(o.RecordSizeLimit, 0u);
  EXPECT_EQ(o.SessionTicketCount, 0u);
  const bool flags[] = {o.IgnoreServerCertificateConstraints, o.IgnoreServerCertificateInsecurity,
                        o.IgnoreServerCertificateValidity,    o.TrustSelfSignedCertificate,
                        o.TrustServerCertificate,             o.SortCertificateChain,
                        o.DisableInsertEmptyFragment,         o.DisableCloseSocketOnShutdownAlert,
                        o.SkipCloseOnDestroy,                 o.WaitForReceivedData,
                        o.StartBackgroundReceive,             o.UseClientInitiatedRenegotiation,
                        o.AcceptClientRenegotiation,          o.RequestClientCertificate};
  for (bool f : flags) EXPECT_FALSE(f);
  EXPECT_EQ(o.SessionInfo, nullptr);
  EXPECT_EQ(o.ClientHelloExtensions, nullptr);
}

// Zero and the tested values 0x7FFFFFFF and 0xFFFFFFFF all come out as INFINITE, while ordinary
// values such as 15000 pass through unchanged.
TEST(TKqSecurityOptionsTest, TimeoutZeroMeansNoLimit) {
  TKqSecurityOptions o;
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, INFINITE}, {0x7FFFFFFF, INFINITE}, {0xFFFFFFFF, INFINITE}, {1, 1}, {15000, 15000}};
  for (auto [timeout, effective] : cases) {
    o.Timeout = timeout;
    EXPECT_EQ(o.EffectiveTimeout(), effective) << timeout;
  }
}

TEST(TKqSecurityOptionsTest, AssignCopiesValuesAndSharesReferences) {
  TKqSecurityOptions a;
  TKqSSLCipherAlgorithmArray algorithms{caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256};
  a.SetCipherAlgorithms(algorithms);
  // Grows the source array after it was handed over. The options must still hold two suites, which
  // the comparison on b confirms.
  algorithms.push_back(caRSA_AES_128_CBC_SHA);
  a.Protocols = {spTls12, spTls13};
  a.ServerHostName = "db.example";
  a.Timeout = 30000;
  a.TrustSelfSignedCertificate = true;
  a.NamedGroups = {kex_x25519};
  TKqSSLSessionInfo session;
  a.SessionInfo = &session;
  int calls = 0;
  // The handler captures calls by reference, so a copy of it held by b still counts in the same
  // variable.
  a.OnNeedVerifyCertificate = [&](bool& NeedVerify) {
    ++calls;
    NeedVerify = false;
  };

  TKqSecurityOptions b;
  // Values such as the lists, host name and flags become b's own. SessionInfo is copied as a
  // pointer, so both options refer to one session, which has to outlive their use of it.
  b.Assign(&a);
  EXPECT_EQ(b.CipherAlgorithms, (TKqSSLCipherAlgorithmArray{caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256}));
  EXPECT_EQ(b.Protocols, a.Protocols);
  EXPECT_EQ(b.ServerHostName, "db.example");
  EXPECT_EQ(b.Timeout, 30000u);
  EXPECT_TRUE(b.TrustSelfSignedCertificate);
  EXPECT_EQ(b.NamedGroups, a.NamedGroups);
  EXPECT_EQ(b.SessionInfo, &session);
  // Starts as true, so the false expected below can come only from the handler.
  bool need = true;
  b.OnNeedVerifyCertificate(need);
  EXPECT_FALSE(need);
  EXPECT_EQ(calls, 1);
  // The copy's cipher list is its own.
  a.CipherAlgorithms.clear();
  EXPECT_EQ(b.CipherAlgorithms.size(), 2u);
}

}  // namespace
}  // namespace tavrin
