// renegotiation_info, the signature scheme lists, supported_groups and
// pre_shared_key: their bytes both ways, the checks of received values, the
// list rules and copies. Bodies are read through the extension list, so the
// list's own check (a body consumed exactly) applies as in a handshake.
#include "tls/tls_negotiated_extensions.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "tls/tls_session.h"
#include "tls_test_util.h"

namespace tavrin {
namespace {

using tlstest::Bytes;
using tlstest::ExpectKqCode;
using tlstest::ExpectKqError;
using tlstest::ExpectListIndexError;
using tlstest::WriteBodyOf;

// Reads one extension of type Code with body Data as Entity reads it.
std::unique_ptr<TTLSHelloExtensions> ReadOne(uint16_t Code, const TBytes& Data, TKqSSLConnectionEnd Entity) {
  // Builds a whole handshake message around the body, as ReadExtensions expects. The block is the
  // body plus 4 bytes of type and length, and the message adds 2 for the block length. A one-byte
  // body gives block 5 and message length 7, after the type byte 1 of a ClientHello, which is used
  // for both values of Entity.
  const size_t block = Data.size() + 4;
  TBytes message = Bytes({1, 0, static_cast<int>((block + 2) >> 8), static_cast<int>((block + 2) & 0xFF),
                          static_cast<int>(block >> 8), static_cast<int>(block & 0xFF), Code >> 8, Code & 0xFF,
                          static_cast<int>(Data.size() >> 8), static_cast<int>(Data.size() & 0xFF)});
  message.insert(message.end(), Data.begin(), Data.end());
  THandshakeMessage m(message, 0);
  auto list = std::make_unique<TTLSHelloExtensions>();
  TTLSHelloExtensions::ReadExtensions(*list, m, Entity);
  // This does not stop the test on failure, and the caller still gets the list. Exceptions from
  // reading pass through to the caller, which is what the refusal tests rely on.
  EXPECT_EQ(list->Count(), 1);
  return list;
}

// Compares the exact class name before the unchecked cast, so a wrong entry in the kind table
// shows up as a failure. The reference points into the list: when the list is a temporary, as in a
// nested ReadOne call, it may be used only within that same statement.
template <class T>
T& Only(const std::unique_ptr<TTLSHelloExtensions>& List) {
  EXPECT_STREQ(List->Items(0)->ClassName(), T::StaticClassInfo().Name);
  return static_cast<T&>(*List->Items(0));
}

TBytes Concat(std::initializer_list<TBytes> Parts) {
  TBytes out;
  for (const TBytes& p : Parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Consecutive values make every position distinct, so a shifted or swapped range cannot compare
// equal. Filled(24, 0x40) gives 0x40 to 0x57.
TBytes Filled(size_t Count, uint8_t From) {
  TBytes out(Count);
  for (size_t i = 0; i < Count; ++i) out[i] = static_cast<uint8_t>(From + i);
  return out;
}

// ---------------------------------------------------------------------------
// The kind table.

TEST(NegotiatedExtensions, KindTableGivesTheirClasses) {
  const struct {
    uint16_t Code;
    const char* Class;
    TTLSExtensionType Kind;
  } cases[] = {{13, "TTLSSignatureAlgorithmsExtension", etSignatureAlgorithms},
               {50, "TTLSSignatureAlgorithmsCertExtension", etSignatureAlgorithmsCert},
               {10, "TTLSSupportedGroupsExtension", etSupportedGroups},
               {65281, "TTLSRenegotiationIndicationExtension", etRenegotiationIndication},
               {41, "TTLSPreSharedKeyExtension", etPreSharedKey},
               {51, "TTLSKeyShareExtension", etKeyShare}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    // Starts at a value that matches none of the kinds, so a lookup that leaves the output
    // argument untouched fails.
    int kind = -1;
    const TTLSHelloExtensionClass& cls = TTLSHelloExtensions::ClassByCode(c.Code, kind);
    EXPECT_STREQ(cls.ClassName(), c.Class);
    EXPECT_EQ(kind, c.Kind);
    // The class from the table must create an object that reports the very code it was looked up
    // by; a mismatch would write one extension under the number of another.
    EXPECT_EQ(cls.Create()->GetExtensionTypeCode(), c.Code);
  }
}

// ---------------------------------------------------------------------------
// signature_algorithms

TEST(SignatureAlgorithms, DefaultOfferHasNoSha1AndEd25519Last) {
  auto ext = TTLSSignatureAlgorithmsExtension::CreateDefault();
  EXPECT_EQ(ext->Count(), 13);
  // The leading 0x001A is the length in bytes, 13 schemes of 2 bytes each. The order matters
  // because it states the preference.
  const TBytes defaults = Bytes({0x00, 0x1A, 0x04, 0x01, 0x05, 0x01, 0x06, 0x01, 0x04, 0x03, 0x05, 0x03, 0x06, 0x03,
                                 0x08, 0x04, 0x08, 0x05, 0x08, 0x06, 0x08, 0x09, 0x08, 0x0A, 0x08, 0x0B, 0x08, 0x07});
  EXPECT_EQ(BytesToHex(WriteBodyOf(*ext, ceClient)), BytesToHex(defaults));

  // SHA-1 only as an explicit setting, appended after the default.
  ext->AddScheme(ssRSA_PKCS1_SHA1);
  ext->AddScheme(ssECDSA_SHA1);
  TBytes withSha1 = defaults;
  // Two more schemes raise the length from 26 to 30 bytes, 0x1E.
  withSha1[1] = 0x1E;
  withSha1.insert(withSha1.end(), {0x02, 0x01, 0x02, 0x03});
  EXPECT_EQ(BytesToHex(WriteBodyOf(*ext, ceClient)), BytesToHex(withSha1));

  auto cert = TTLSSignatureAlgorithmsCertExtension::CreateDefault();
  EXPECT_EQ(cert->GetExtensionTypeCode(), 50);
  // The cert variant differs in its type code, not in its body, and the body is the same when a
  // server writes it.
  EXPECT_EQ(WriteBodyOf(*cert, ceServer), defaults);
}

TEST(SignatureAlgorithms, AddByHashAndSignatureTakesTheFirstMatch) {
  // Several schemes can share a hash and a signature algorithm. SHA-256 with RSA also fits the PSS
  // schemes, yet the PKCS#1 one must be chosen. Ed25519 has no separate hash and is reached
  // through haNone.
  const struct {
    TKqHashAlgorithm Hash;
    TKqAsymmetricAlgorithm Signature;
    TKqSSLSignatureScheme Scheme;
  } cases[] = {{haSHA2_256, aaRSA, ssRSA_PKCS1_SHA256}, {haSHA2_512, aaRSA, ssRSA_PKCS1_SHA512},
               {haSHA2_384, aaEC, ssECDSA_SECP384r1_SHA384}, {haNone, aaEC, ssEd25519},
               {haSHA1, aaRSA, ssRSA_PKCS1_SHA1},          {haSHA1, aaEC, ssECDSA_SHA1}};
  TTLSSignatureAlgorithmsExtension ext;
  for (const auto& c : cases) ext.AddByHashAndSignature(c.Hash, c.Signature);
  ASSERT_EQ(ext.Count(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ext.GetScheme(i), cases[i].Scheme) << i;

  // No scheme exists for these pairs. The names are captured again by value because C++17 does not
  // let a lambda capture structured bindings directly.
  for (auto [hash, sig] : {std::pair{haMD5, aaRSA}, std::pair{haSHA2_224, aaEC}, std::pair{haSHA2_256, aaDSA}})
    ExpectKqError([&, hash = hash, sig = sig] { ext.AddByHashAndSignature(hash, sig); }, seInvalidSignatureSchemeAlgorithm,
                  "Invalid Signature Scheme algorithm");
  // The pair resolves to ssRSA_PKCS1_SHA256, which the loop above already added. Duplicate schemes
  // are reported with the same code and text as duplicate groups.
  ExpectKqError([&] { ext.AddByHashAndSignature(haSHA2_256, aaRSA); }, seDuplicateKExNamedGroup,
                "KEx named group is duplicated");
  // Neither the unknown pairs nor the duplicate left an entry behind.
  EXPECT_EQ(ext.Count(), 6);
}

TEST(SignatureAlgorithms, ListRulesAndCopies) {
  TTLSSignatureAlgorithmsExtension ext;
  ext.AddScheme(ssRSA_PSS_RSAE_SHA256);
  ext.AddScheme(ssEd25519);
  ext.AddScheme(ssECDSA_SECP256r1_SHA256);
  ExpectKqError([&] { ext.AddScheme(ssEd25519); }, seDuplicateKExNamedGroup, "KEx named group is duplicated");
  ExpectKqCode([&] { ext.AddScheme(kKqUnknownSignatureScheme); }, seInvalidInputArgs);
  // With three entries 0 to 2 are valid. The error carries the index that was asked for, and 3 and
  // -1 are the nearest values on each side.
  ExpectListIndexError([&] { ext.GetScheme(5); }, 5);
  ExpectListIndexError([&] { ext.GetScheme(3); }, 3);
  ExpectListIndexError([&] { ext.GetScheme(-1); }, -1);

  // Cloned before the clear, so the checks after it show that the copy has its own storage.
  std::unique_ptr<TTLSHelloExtension> copy = ext.Clone();
  auto& c = static_cast<TTLSSignatureAlgorithmsExtension&>(*copy);
  ext.Clear();
  EXPECT_EQ(ext.Count(), 0);
  ASSERT_EQ(c.Count(), 3);
  EXPECT_EQ(c.GetScheme(2), ssECDSA_SECP256r1_SHA256);

  // The cert list is a class of its own: it does not take the plain list.
  TTLSSignatureAlgorithmsCertExtension cert;
  // The argument holds valid schemes, so the refusal rests on its class and not on its content.
  EXPECT_THROW(cert.Assign(&c), Exception);
  auto certCopy = TTLSSignatureAlgorithmsCertExtension::CreateDefault()->Clone();
  // Clone has to keep the derived class; a plain list in its place would go out under code 13
  // instead of 50.
  EXPECT_STREQ(certCopy->ClassName(), "TTLSSignatureAlgorithmsCertExtension");
  EXPECT_EQ(static_cast<TTLSSignatureAlgorithmsCertExtension&>(*certCopy).Count(), 13);
}

TEST(SignatureAlgorithms, ReadingKeepsKnownCodesInOrder) {
  // An unknown code (ed448, 0x0808) and a GREASE value are passed over.
  auto list = ReadOne(13, Bytes({0, 8, 0x08, 0x07, 0x08, 0x08, 0x2A, 0x2A, 0x04, 0x01}), ceServer);
  auto& ext = Only<TTLSSignatureAlgorithmsExtension>(list);
  // Of the four codes only 0x0807 and 0x0401 are kept. Unknown ones leave no gap, so the second
  // known code gets index 1.
  ASSERT_EQ(ext.Count(), 2);
  EXPECT_EQ(ext.GetScheme(0), ssEd25519);
  EXPECT_EQ(ext.GetScheme(1), ssRSA_PKCS1_SHA256);

  // More codes than the enumeration has: the first 15 are kept.
  TBytes many = Bytes({0, 40});
  // The same code twenty times, 40 bytes in all. Reading does not apply the duplicate check of
  // AddScheme; it only stops storing at 15, and the codes after that are still consumed, or the
  // list's check for leftover bytes would fail.
  for (int i = 0; i < 20; ++i) many.insert(many.end(), {0x04, 0x03});
  EXPECT_EQ(Only<TTLSSignatureAlgorithmsExtension>(ReadOne(13, many, ceServer)).Count(), 15);

  EXPECT_EQ(Only<TTLSSignatureAlgorithmsCertExtension>(ReadOne(50, Bytes({0, 2, 0x08, 0x04}), ceClient)).GetScheme(0),
            ssRSA_PSS_RSAE_SHA256);
  // An empty body, without even the length field, is read as an empty list and not refused.
  EXPECT_EQ(Only<TTLSSignatureAlgorithmsExtension>(ReadOne(13, TBytes(), ceClient)).Count(), 0);

  // Three ways to be malformed. An odd length cannot hold two-byte codes; a length of 4 with 2
  // bytes present runs out of message data; a length of 2 with 4 bytes present leaves a rest that
  // the extension list refuses.
  ExpectKqCode([] { ReadOne(13, Bytes({0, 3, 0x04, 0x01, 0x05}), ceServer); }, seWrongExtensionData);
  ExpectKqCode([] { ReadOne(13, Bytes({0, 4, 0x04, 0x01}), ceServer); }, seInvalidMessage);
  ExpectKqCode([] { ReadOne(13, Bytes({0, 2, 0x04, 0x01, 0x05, 0x01}), ceServer); }, seWrongExtensionData);
}

// ---------------------------------------------------------------------------
// supported_groups

TEST(SupportedGroups, GreaseGoesFirstAndCountsInTheLength) {
  TTLSSupportedGroupsExtension ext;
  ext.AddGroup(kex_x25519);
  ext.AddGroup(secp256r1);
  ext.AddFiniteFieldGroup(ffDHE3072);
  // Three groups of 2 bytes give length 6, in the order they were added. The finite field group
  // joins the same list as the curves.
  EXPECT_EQ(WriteBodyOf(ext, ceClient), Bytes({0, 6, 0, 0x1D, 0, 0x17, 1, 1}));
  ext.Grease = gt3A3A;
  // The GREASE value is written ahead of the groups and raises the length to 8.
  EXPECT_EQ(WriteBodyOf(ext, ceClient), Bytes({0, 8, 0x3A, 0x3A, 0, 0x1D, 0, 0x17, 1, 1}));

  // The group was added above as secp256r1; both names end up as the same entry, so this is a
  // duplicate.
  ExpectKqError([&] { ext.AddGroup(kex_secp256r1); }, seDuplicateKExNamedGroup, "KEx named group is duplicated");
  ExpectKqError([&] { ext.AddFiniteFieldGroup(ffDHE3072); }, seDuplicateKExNamedGroup,
                "KEx named group is duplicated");
  // A number outside the enumeration has to be refused before it is converted to a named group.
  ExpectKqCode([&] { ext.AddFiniteFieldGroup(static_cast<TKqFiniteFieldGroupType>(5)); }, seInvalidInputArgs);
  ExpectListIndexError([&] { ext.GetGroup(3); }, 3);
  // The GREASE value takes no index: the third group added is still number 2.
  EXPECT_EQ(ext.GetGroup(2), kex_ffDHE3072);

  auto copy = ext.Clone();
  auto& c = static_cast<TTLSSupportedGroupsExtension&>(*copy);
  EXPECT_EQ(c.Grease, gt3A3A);
  EXPECT_EQ(c.Count(), 3);
  ext.Clear();
  EXPECT_EQ(ext.Count(), 0);
  // Clear resets the GREASE choice along with the groups, so a reused object does not send a stale
  // value.
  EXPECT_EQ(ext.Grease, gtNone);
  EXPECT_EQ(WriteBodyOf(c, ceClient), Bytes({0, 8, 0x3A, 0x3A, 0, 0x1D, 0, 0x17, 1, 1}));
}

TEST(SupportedGroups, ReadingPassesOverUnknownCodes) {
  auto list = ReadOne(10, Bytes({0, 10, 0x8A, 0x8A, 0, 0x1D, 0x11, 0xEC, 1, 0, 0, 0x18}), ceServer);
  auto& ext = Only<TTLSSupportedGroupsExtension>(list);
  // Five codes arrive and three are known. 0x8A8A and 0x11EC are dropped, and the order of the
  // others is kept.
  ASSERT_EQ(ext.Count(), 3);
  EXPECT_EQ(ext.GetGroup(0), kex_x25519);
  EXPECT_EQ(ext.GetGroup(1), kex_ffDHE2048);
  EXPECT_EQ(ext.GetGroup(2), kex_secp384r1);
  // A received GREASE value is discarded, not stored. Grease concerns only what this side writes,
  // so an extension that was read does not echo it.
  EXPECT_EQ(ext.Grease, gtNone);

  // Every group code reads back as its group.
  TTLSSupportedGroupsExtension all;
  // Goes through the enumeration by number, so a group without a code, or two groups sharing one,
  // breaks the comparison below.
  for (size_t g = 0; g < kKqKExNamedGroupCount; ++g) all.AddGroup(static_cast<TKqKExNamedGroupType>(g));
  auto back = ReadOne(10, WriteBodyOf(all, ceClient), ceServer);
  auto& b = Only<TTLSSupportedGroupsExtension>(back);
  ASSERT_EQ(b.Count(), 31);
  for (int i = 0; i < 31; ++i) EXPECT_EQ(b.GetGroup(i), static_cast<TKqKExNamedGroupType>(i));

  // An odd length is wrong by itself, while a length of 6 with one code present runs past the
  // body.
  ExpectKqCode([] { ReadOne(10, Bytes({0, 1, 0}), ceServer); }, seWrongExtensionData);
  ExpectKqCode([] { ReadOne(10, Bytes({0, 6, 0, 0x1D}), ceServer); }, seInvalidMessage);
}

// ---------------------------------------------------------------------------
// renegotiation_info

TEST(RenegotiationInfo, FirstHandshake) {
  // Not renegotiating: an empty renegotiated_connection.
  TTLSRenegotiationIndicationExtension local;
  // The single zero is the length byte of an empty value; the body itself is not empty.
  EXPECT_EQ(WriteBodyOf(local, ceClient), Bytes({0}));
  EXPECT_EQ(WriteBodyOf(local, ceServer), Bytes({0}));

  for (TKqSSLConnectionEnd reader : {ceServer, ceClient}) {
    SCOPED_TRACE(reader);
    TTLSRenegotiationIndicationExtension own;
    // A fresh object for each reader, so the flag below can only come from this check. An empty
    // value in a first handshake is how the peer shows that it supports the extension.
    own.CheckReceived(Only<TTLSRenegotiationIndicationExtension>(ReadOne(65281, Bytes({0}), reader)));
    EXPECT_TRUE(own.SecureRenegotiation);
  }

  // Something where the first handshake has nothing.
  TTLSRenegotiationIndicationExtension server;
  ExpectKqError(
      [&] { server.CheckReceived(Only<TTLSRenegotiationIndicationExtension>(ReadOne(65281, Bytes({1, 0xAA}), ceServer))); },
      seInvalidMessage, "Protocol error: message is invalid");
  // The refused value must not switch the flag on, as a later renegotiation relies on it.
  EXPECT_FALSE(server.SecureRenegotiation);
  // Two bytes split evenly, so reading succeeds and the refusal comes from CheckReceived, with a
  // different code than the odd length below, which fails while being read.
  TTLSRenegotiationIndicationExtension client;
  ExpectKqCode(
      [&] { client.CheckReceived(Only<TTLSRenegotiationIndicationExtension>(ReadOne(65281, Bytes({2, 0xAA, 0xBB}), ceClient))); },
      seInvalidMessage);
  // A client splits the value into two halves: an odd length cannot be.
  ExpectKqError([] { ReadOne(65281, Bytes({1, 0xAA}), ceClient); }, seInvalidRenegotiationInfo,
                "Invalid renegotiation info");
  // The value is missing as well, but the odd length is found first; otherwise this would be
  // seInvalidMessage.
  ExpectKqCode([] { ReadOne(65281, Bytes({25}), ceClient); }, seInvalidRenegotiationInfo);
  // A length past the body, or bytes after the value.
  ExpectKqCode([] { ReadOne(65281, Bytes({2, 0xAA}), ceServer); }, seInvalidMessage);
  // The value is complete after its zero length byte, and the extension list refuses the leftover
  // byte.
  ExpectKqCode([] { ReadOne(65281, Bytes({0, 0}), ceServer); }, seWrongExtensionData);
}

class RenegotiationTest : public ::testing::Test {
 protected:
  // Puts both ends in the state after a first handshake: each knows both verify data and that the
  // peer supports the extension. The setters take an offset and a count into Verify, so the client
  // gets bytes 0 to 11 and the server 12 to 23. StartRenegotiation comes last and makes the values
  // count in writing and checking.
  void SetUp() override {
    for (auto* side : {&Client, &Server}) {
      side->SecureRenegotiation = true;
      side->SetClientVerifyData(Verify, 0, 12);
      side->SetServerVerifyData(Verify, 12, 12);
      side->StartRenegotiation();
    }
  }

  // Verify data of the client (first 12) and the server (last 12).
  const TBytes Verify = Filled(24, 0x40);
  TTLSRenegotiationIndicationExtension Client;
  TTLSRenegotiationIndicationExtension Server;
};

TEST_F(RenegotiationTest, EachSideWritesWhatTheOtherChecks) {
  const TBytes hello = WriteBodyOf(Client, ceClient);
  // A client sends only its own verify data, 12 bytes after the length 0x0C.
  EXPECT_EQ(hello, Concat({Bytes({0x0C}), TBytes(Verify.begin(), Verify.begin() + 12)}));
  const TBytes answer = WriteBodyOf(Server, ceServer);
  // A server sends both, the client's first, so the length is 24, 0x18.
  EXPECT_EQ(answer, Concat({Bytes({0x18}), Verify}));

  Server.CheckReceived(Only<TTLSRenegotiationIndicationExtension>(ReadOne(65281, hello, ceServer)));
  Client.CheckReceived(Only<TTLSRenegotiationIndicationExtension>(ReadOne(65281, answer, ceClient)));
  // The client splits the 24 bytes in the middle and keeps the second half as the server's part.
  EXPECT_EQ(Client.ReceivedServerVerifyData, TBytes(Verify.begin() + 12, Verify.end()));

  // Any byte changed is refused, on either side.
  for (size_t i = 1; i < answer.size(); ++i) {
    SCOPED_TRACE(i);
    TBytes bad = answer;
    // The loop starts at 1 to spare the length byte. The value stays well formed, and only the
    // comparison with the stored verify data can refuse it. Going over all 24 bytes covers both
    // halves.
    bad[i] ^= 0x01;
    ExpectKqError([&] { Client.CheckReceived(Only<TTLSRenegotiationIndicationExtension>(ReadOne(65281, bad, ceClient))); },
                  seInvalidRenegotiationInfo, "Invalid renegotiation info");
    // The hello has 13 bytes and the answer 25, so the client value is tested only in the first
    // twelve rounds.
    if (i < hello.size()) {
      TBytes badHello = hello;
      badHello[i] ^= 0x80;
      ExpectKqCode([&] { Server.CheckReceived(Only<TTLSRenegotiationIndicationExtension>(ReadOne(65281, badHello, ceServer))); },
                   seInvalidRenegotiationInfo);
    }
  }
}

TEST_F(RenegotiationTest, WrongLengthsAndMissingValues) {
  // Reads and checks in one step, so an error from either stage reaches the caller. The result of
  // ReadOne lives until the statement ends, long enough for CheckReceived.
  const auto check = [](TTLSRenegotiationIndicationExtension& Own, const TBytes& Data, TKqSSLConnectionEnd Reader) {
    Own.CheckReceived(Only<TTLSRenegotiationIndicationExtension>(ReadOne(65281, Data, Reader)));
  };
  // Empty while renegotiating.
  ExpectKqCode([&] { check(Server, Bytes({0}), ceServer); }, seInvalidMessage);
  // An empty value is right in a first handshake and wrong here: accepting it would drop the tie
  // to the earlier connection.
  ExpectKqCode([&] { check(Client, Bytes({0}), ceClient); }, seInvalidMessage);
  // A client value one byte short; a server value of two 11-byte halves.
  ExpectKqCode([&] { check(Server, Concat({Bytes({11}), TBytes(Verify.begin(), Verify.begin() + 11)}), ceServer); },
               seInvalidRenegotiationInfo);
  // 22 is even, so it splits without complaint into two halves of 11; the check then finds that
  // they do not match the 12-byte values.
  ExpectKqCode([&] { check(Client, Concat({Bytes({22}), TBytes(Verify.begin(), Verify.begin() + 22)}), ceClient); },
               seInvalidRenegotiationInfo);

  // The first handshake had no renegotiation_info from the peer.
  TTLSRenegotiationIndicationExtension plain;
  plain.SetClientVerifyData(Verify, 0, 12);
  // SecureRenegotiation was never set on this object, unlike in SetUp. That alone refuses the
  // renegotiation, with a code of its own.
  plain.StartRenegotiation();
  ExpectKqError([&] { check(plain, Concat({Bytes({0x18}), Verify}), ceClient); }, seRenegotiationDenied,
                "Renegotiation is denied");
}

TEST_F(RenegotiationTest, VerifyDataSettersAndCopies) {
  // The range is checked against the source: 20 + 5 = 25 is past its 24 bytes, and a negative
  // offset is refused as well.
  ExpectKqCode([&] { Client.SetClientVerifyData(Verify, 20, 5); }, seInvalidInputArgs);
  ExpectKqCode([&] { Client.SetServerVerifyData(Verify, -1, 2); }, seInvalidInputArgs);
  // Different one-byte values, so a copy that swaps the two sides would be noticed.
  Client.ReceivedClientVerifyData = Bytes({1});
  Client.ReceivedServerVerifyData = Bytes({2});
  auto copy = Client.Clone();
  auto& c = static_cast<TTLSRenegotiationIndicationExtension&>(*copy);
  EXPECT_TRUE(c.Renegotiating);
  EXPECT_TRUE(c.SecureRenegotiation);
  EXPECT_EQ(c.ClientVerifyData, TBytes(Verify.begin(), Verify.begin() + 12));
  EXPECT_EQ(c.ServerVerifyData, TBytes(Verify.begin() + 12, Verify.end()));
  EXPECT_EQ(c.ReceivedClientVerifyData, Bytes({1}));
  EXPECT_EQ(c.ReceivedServerVerifyData, Bytes({2}));

  // A new verify datum forgets what was received for that side.
  Client.SetClientVerifyData(Verify, 0, 0);
  // A count of zero is valid and empties the client's value.
  EXPECT_TRUE(Client.ClientVerifyData.empty());
  EXPECT_TRUE(Client.ReceivedClientVerifyData.empty());
  // The server side is untouched; only ClearVerifyData below empties both.
  EXPECT_EQ(Client.ReceivedServerVerifyData, Bytes({2}));
  Client.ClearVerifyData();
  EXPECT_TRUE(Client.ServerVerifyData.empty());
  EXPECT_TRUE(Client.ReceivedServerVerifyData.empty());
}

// ---------------------------------------------------------------------------
// pre_shared_key

std::unique_ptr<TKqNewSessionTicket> Ticket(const TBytes& Opaque, uint32_t Age, uint32_t Lifetime, uint32_t AgeAdd) {
  auto t = std::make_unique<TKqNewSessionTicketExt>();
  t->Ticket = Opaque;
  // Age is in seconds and is turned into a receive time, since the ticket stores when it arrived
  // and the age is worked out on writing.
  t->ReceivedTime = TlsUnixTime() - Age;
  t->Lifetime = Lifetime;
  t->AgeAdd = AgeAdd;
  return t;
}

TEST(PreSharedKey, ClientPresentsObfuscatedAgesAndBinderPlaceholders) {
  TTLSPreSharedKeyExtension ext;
  // Two tickets with different lengths and ages. The second has the largest AgeAdd, so even a
  // small addition to its age would wrap around 32 bits.
  ext.AddTicket(*Ticket(Bytes({0xA1, 0xA2, 0xA3}), 100, 7200, 5));
  ext.AddTicket(*Ticket(Bytes({0xB1}), 0, 60, 0xFFFFFFFF));
  for (TKqHashAlgorithm hash : {haSHA2_256, haSHA2_384}) {
    SCOPED_TRACE(hash);
    ext.BinderHash = hash;
    // The binder is as long as the output of the hash: 32 bytes for SHA-256 and 48 for SHA-384.
    const uint8_t size = hash == haSHA2_256 ? 32 : 48;
    // The clock may tick between stamping and writing: retried until it
    // did not.
    TBytes body;
    for (int attempt = 0; attempt < 5; ++attempt) {
      // Both tickets are stamped again on each attempt, since the expected bytes assume ages of
      // exactly 100 and 0 seconds.
      ext.GetTicket(0)->ReceivedTime = TlsUnixTime() - 100;
      ext.GetTicket(1)->ReceivedTime = TlsUnixTime();
      const uint32_t before = TlsUnixTime();
      body = WriteBodyOf(ext, ceClient);
      // The same second before and after means that the clock did not tick during the write. If
      // all five attempts fail, the last body is compared anyway.
      if (TlsUnixTime() == before) break;
    }
    // 100 * 1000 + 5 = 100005 = 0x000186A5; 0 * 1000 + 0xFFFFFFFF.
    const TBytes identities = Bytes({0, 16, 0, 3, 0xA1, 0xA2, 0xA3, 0x00, 0x01, 0x86, 0xA5, 0, 1, 0xB1, 0xFF, 0xFF,
                                     0xFF, 0xFF});
    // Each binder has a length byte before it, so two take 2 * (size + 1) bytes: 66 for SHA-256
    // and 98 for SHA-384. That still fits the low byte of the length.
    TBytes binders = Bytes({0, 2 * (size + 1), size});
    // resize appends zeros, which is what the writer puts where the real binders go later.
    binders.resize(binders.size() + size);
    binders.push_back(size);
    binders.resize(binders.size() + size);
    EXPECT_EQ(BytesToHex(body), BytesToHex(Concat({identities, binders})));

    // A server reads it back: tickets with the obfuscated age and binders.
    auto list = ReadOne(41, body, ceServer);
    auto& read = Only<TTLSPreSharedKeyExtension>(list);
    ASSERT_EQ(read.TicketCount(), 2);
    EXPECT_STREQ(read.GetTicket(0)->ClassName(), "TKqNewSessionTicketExt");
    EXPECT_EQ(read.GetTicketBytes(0), Bytes({0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(read.GetTicket(0)->Lifetime, 100005u);
    EXPECT_EQ(read.GetTicket(1)->Lifetime, 0xFFFFFFFFu);
    // The placeholder comes back as a binder of zeros with the full hash length.
    EXPECT_EQ(read.GetTicket(1)->Binder, TBytes(size));
  }
}

TEST(PreSharedKey, ExpiredTicketAndSelectedIdentity) {
  TTLSPreSharedKeyExtension ext;
  // One second past its lifetime. The age is measured when the extension is written, so AddTicket
  // still accepts the ticket.
  ext.AddTicket(*Ticket(Bytes({1}), 3601, 3600, 0));
  ExpectKqError([&] { WriteBodyOf(ext, ceClient); }, seSesionTicketTimeExpired, "Sesion ticket time expired");
  // A ticket stamped after now (a clock set back) counts as just received.
  ext.GetTicket(0)->ReceivedTime = TlsUnixTime() + 1000;
  // The terms are the identities length, the ticket length, the one-byte ticket, its age, the
  // binders length, the binder's length byte and a 32-byte binder. The size shows that the ticket
  // was written; a plain unsigned subtraction would have made its age enormous and expired it.
  EXPECT_EQ(WriteBodyOf(ext, ceClient).size(), 2u + 2 + 1 + 4 + 2 + 1 + 32);

  ext.SelectedIdentity = 0x0102;
  // A server answers with just the two-byte index of the identity it chose; the tickets held by
  // the object are not written.
  EXPECT_EQ(WriteBodyOf(ext, ceServer), Bytes({1, 2}));
  EXPECT_EQ(Only<TTLSPreSharedKeyExtension>(ReadOne(41, Bytes({0, 3}), ceClient)).SelectedIdentity, 3);
  // One byte cannot hold the two-byte index.
  ExpectKqCode([] { ReadOne(41, Bytes({0}), ceClient); }, seInvalidMessage);
}

TEST(PreSharedKey, BindersMustMatchTheIdentities) {
  // One identity (ticket 0xC1, age 7) with zero, one, two binders.
  const TBytes identity = Bytes({0, 7, 0, 1, 0xC1, 0, 0, 0, 7});
  const TBytes binder = Concat({Bytes({32}), Filled(32, 1)});
  // The binders length is 33: one length byte and 32 bytes of binder. This is the valid form that
  // the cases below alter.
  const TBytes one = Concat({identity, Bytes({0, 33}), binder});
  auto list = ReadOne(41, one, ceServer);
  EXPECT_EQ(Only<TTLSPreSharedKeyExtension>(list).GetTicket(0)->Binder, Filled(32, 1));

  // The first two are well formed but have the wrong number of binders. In the third, a two-byte
  // ticket needs 2 + 2 + 4 = 8 bytes in a list of 7; in the fourth, the identity needs 7 in a list
  // of 6.
  const TBytes cases[] = {
      Concat({identity, Bytes({0, 66}), binder, binder}),  // 2 binders for 1 identity
      Concat({identity, Bytes({0, 0})}),                   // no binder
      Concat({Bytes({0, 7, 0, 2, 0xC1, 0, 0, 0, 7}), Bytes({0, 33}), binder}),  // identity leaves its list
      Concat({Bytes({0, 6, 0, 1, 0xC1, 0, 0, 0, 7}), Bytes({0, 33}), binder}),
      Concat({identity, Bytes({0, 34}), binder, Bytes({0})}),  // a binder cut short by the list
  };
  for (const TBytes& c : cases) {
    SCOPED_TRACE(BytesToHex(c));
    // Either of two codes will do, because it depends on the case whether a length check or the
    // end of the data stops the reader. Acceptance is recorded as a failure, and the loop goes on
    // to the next case.
    try {
      ReadOne(41, c, ceServer);
      ADD_FAILURE() << "accepted";
    } catch (const EKqError& e) {
      EXPECT_TRUE(e.ErrorCode == seWrongExtensionData || e.ErrorCode == seInvalidMessage) << e.Message();
    }
  }
  // When only the number of binders is wrong, the code is fixed: no data is missing, the two lists
  // just do not agree.
  ExpectKqCode([&] { ReadOne(41, cases[0], ceServer); }, seWrongExtensionData);
  ExpectKqCode([&] { ReadOne(41, cases[1], ceServer); }, seWrongExtensionData);
  // An identities length past the body.
  ExpectKqCode([] { ReadOne(41, Bytes({0, 9, 0, 1, 0xC1}), ceServer); }, seInvalidMessage);
}

TEST(PreSharedKey, TicketsAreCopiesOwnedOnce) {
  TKqNewSessionTicketExt original;
  original.Ticket = Bytes({9, 9});
  original.Extensions().Add(std::make_unique<TTLSEarlyDataExtension>());
  TTLSPreSharedKeyExtension ext;
  ext.AddTicket(original);
  ext.BinderHash = haSHA2_384;
  ext.SelectedIdentity = 4;
  // Changes the original after it was added; the held ticket must still read 9, 9.
  original.Ticket[0] = 1;
  ASSERT_EQ(ext.TicketCount(), 1);
  auto* held = static_cast<TKqNewSessionTicketExt*>(ext.GetTicket(0));
  // The copy must keep the derived class, or the ticket's extensions would be lost; it is also
  // what makes the cast above valid.
  EXPECT_STREQ(held->ClassName(), "TKqNewSessionTicketExt");
  EXPECT_EQ(held->Ticket, Bytes({9, 9}));
  // The nested extensions are copied with the ticket and not left behind in the original.
  EXPECT_NE(held->Extensions().Find<TTLSEarlyDataExtension>(), nullptr);
  ExpectListIndexError([&] { ext.GetTicket(1); }, 1);

  auto copy = ext.Clone();
  auto& c = static_cast<TTLSPreSharedKeyExtension&>(*copy);
  // The second call finds the list already empty and must do nothing, so no ticket is released
  // twice.
  ext.ClearTickets();
  ext.ClearTickets();
  EXPECT_EQ(ext.TicketCount(), 0);
  // The clone owns tickets of its own, which is why clearing the source leaves them readable.
  ASSERT_EQ(c.TicketCount(), 1);
  EXPECT_EQ(c.GetTicketBytes(0), Bytes({9, 9}));
  EXPECT_EQ(c.BinderHash, haSHA2_384);
  EXPECT_EQ(c.SelectedIdentity, 4);
}

}  // namespace
}  // namespace tavrin
