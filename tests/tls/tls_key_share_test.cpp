// key_share: entries and their keys, both body forms, the checks on received
// shares (groups, lengths, finite-field ranges, curve points), the lifetime
// of the key objects, and key agreement against python3-cryptography and
// libsodium (tests/tls/key_share_oracle.py).
#include "tls/tls_key_share.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "crypto/cipher_suites.h"
#include "crypto/crypto_library.h"
#include "crypto/ec/ec_x25519.h"
#include "crypto/random/kq_random.h"
#include "scratch_dir.h"
#include "source_dir.h"
#include "tls_test_util.h"

namespace tavrin {
namespace {

using tlstest::Bytes;
using tlstest::ExpectKqCode;
using tlstest::ExpectKqError;
using tlstest::ExpectListIndexError;
using tlstest::WriteBodyOf;

// Builds key_share extensions in memory, writes them to bytes, reads bytes back through the same
// class in the other role, and compares entries, errors and derived secrets. Share and
// ClientShares assemble bodies by hand, so the reader can be given input the writer would not
// produce, and ReadInto wraps a body in a handshake message for ReadBody. OwnPublic and
// SharedSecret take values out of entries that hold private keys. The last test sends our public
// values to an external script and compares the secrets of both ends. The tests depend on the
// crypto library and its random generator running, which the fixture starts.
class KeyShare : public ::testing::Test {
 protected:
  // gtest calls this before each test, so the library start runs many times in one process.
  void SetUp() override { CryptoLibraryStart(); }
};

// Reads Data into Ext as Entity would; the whole body must be consumed.
void ReadInto(TTLSKeyShareExtension& Ext, const TBytes& Data, TKqSSLConnectionEnd Entity) {
  // A four-byte handshake header: the type 2, then a three-byte length whose top byte stays 0, so
  // Data must be under 65536 bytes. A body of 610 bytes gives 02 00 02 62.
  TBytes message = Bytes({2, 0, static_cast<int>(Data.size() >> 8), static_cast<int>(Data.size() & 0xFF)});
  message.insert(message.end(), Data.begin(), Data.end());
  THandshakeMessage m(message, 0);
  // Entity is the side that reads, not the one that sent: ceServer parses a client's list,
  // ceClient a server's single share. It has to be set before ReadBody, which picks the body form
  // by it.
  Ext.Entity = Entity;
  Ext.ReadBody(m);
  EXPECT_EQ(m.Remaining(), 0);
}

// One entry on the wire: two bytes of group code, two of length, then the value. An x25519 share,
// Share(29, 32 bytes), begins 00 1D 00 20 and is 36 bytes long. Nothing is checked here, so wrong
// codes and lengths pass through to the reader.
TBytes Share(uint16_t Code, const TBytes& Value) {
  TBytes out = Bytes({Code >> 8, Code & 0xFF, static_cast<int>(Value.size() >> 8), static_cast<int>(Value.size() & 0xFF)});
  out.insert(out.end(), Value.begin(), Value.end());
  return out;
}

// A client's key_share body: the client_shares vector of the entries.
TBytes ClientShares(std::initializer_list<TBytes> Entries) {
  // The entries are joined first because their total length goes in front. A single 36-byte x25519
  // entry gives 00 24 and then the entry.
  TBytes inner;
  for (const TBytes& e : Entries) inner.insert(inner.end(), e.begin(), e.end());
  TBytes out = Bytes({static_cast<int>(inner.size() >> 8), static_cast<int>(inner.size() & 0xFF)});
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

const TBigInteger& Ffdhe2048() { return GetFFDHEPrime(ffDHE2048); }

// The public value of entry Index as our writer encodes it.
TBytes OwnPublic(TTLSKeyShareExtension& Ext, int Index) {
  // 256 bytes is the size of ffdhe2048, so this helper suits no larger finite-field group. The
  // fixed width keeps leading zero bytes. For the curves the entry must hold our key: an entry
  // read from a peer has no key object to take the point from.
  if (IsFiniteFieldGroup(Ext.GetGroup(Index))) return Ext.GetPublicValue(Index)->GetBytesFixed(256);
  const TKqECData& ec = Ext.GetKey(Index)->ECData();
  TBytes point;
  ec.ECCryptography->EncodePoint(point, ec.PublicPoint.get());
  return point;
}

// The shared secret of Own's entry for a group with the peer's entry Peer
// of the same group, as TLS 1.3 takes it.
TBytes SharedSecret(TTLSKeyShareExtension& Own, int OwnIndex, TTLSKeyShareExtension& Peer, int PeerIndex) {
  const TKqKExNamedGroupType group = Own.GetGroup(OwnIndex);
  EXPECT_EQ(Peer.GetGroup(PeerIndex), group);
  // The peer's public value to the power of our private one, modulo the group's prime. It is
  // padded to the full 256 bytes, since TLS 1.3 keeps leading zeros of the secret; dropping them
  // would break about one comparison in 256.
  if (IsFiniteFieldGroup(group))
    return Peer.GetPublicValue(PeerIndex)
        ->ModPow(*Own.GetPrivateValue(OwnIndex), GetFFDHEPrime(FiniteFieldGroupOf(group)))
        ->GetBytesFixed(256);
  const TKqECData& ec = Own.GetKey(OwnIndex)->ECData();
  // Own supplies the private scalar and the curve engine, Peer only the point it decoded.
  auto shared = ec.ECCryptography->MulPoint(Peer.GetPeerPoint(PeerIndex), ec.PrivateKey.get());
  // The x25519 result is already a byte string and is used as it stands. The other curves give a
  // point of which only the X coordinate counts, padded to the curve's size.
  if (auto* u = dynamic_cast<TKqECPointX25519*>(shared.get())) return TBytes(u->Value.begin(), u->Value.end());
  return static_cast<TKqECPointBI&>(*shared).X->GetBytesFixed(ec.ECCryptography->Size);
}

// ---------------------------------------------------------------------------
// Entries

TEST_F(KeyShare, EntriesHoldTheKeysOfTheirGroup) {
  TTLSKeyShareExtension ext;
  // The finite-field group lands at index 3, between the curve entries, which is why the loop
  // below skips 3. AddGroup makes the keys at once; nothing has been written yet when they are
  // checked.
  for (TKqKExNamedGroupType g : {kex_x25519, kex_secp256r1, kex_secp384r1, kex_ffDHE2048}) ext.AddGroup(g);
  ext.AddKey(kex_sect283k1);
  ASSERT_EQ(ext.Count(), 5);
  for (int i : {0, 1, 2, 4}) {
    ASSERT_NE(ext.GetKey(i), nullptr);
    EXPECT_TRUE(ext.GetKey(i)->GetIsPrivate());
    // The cast holds only while the curve names and the named groups share their numbering for
    // these groups.
    EXPECT_EQ(ext.GetKey(i)->ECData().ECName, static_cast<TKqECName>(ext.GetGroup(i)));
    EXPECT_EQ(ext.GetPrivateValue(i), nullptr);
  }
  EXPECT_EQ(ext.GetKey(3), nullptr);
  ASSERT_NE(ext.GetPrivateValue(3), nullptr);
  // (2048 / 16) random bytes.
  EXPECT_LE(ext.GetPrivateValue(3)->BitCount(), 1024);
  // 128 random bytes rarely start with many zero bits: 1000 bits or fewer needs the top 24 to be
  // zero, a chance of about 1 in 16 million.
  EXPECT_GT(ext.GetPrivateValue(3)->BitCount(), 1000);
  EXPECT_EQ(ext.GetPublicValue(3)->Compare(Ffdhe2048()), -1);
  EXPECT_EQ(ext.IndexOfGroup(kex_ffDHE2048), 3);
  EXPECT_EQ(ext.IndexOfGroup(kex_secp521r1), -1);

  ExpectKqError([&] { ext.AddKey(kex_x25519); }, seDuplicateKExNamedGroup, "KEx named group is duplicated");
  ExpectKqError([&] { ext.AddFiniteFieldKey(ffDHE2048); }, seDuplicateKExNamedGroup, "KEx named group is duplicated");
  // AddKey takes curve groups only; finite-field groups have their own method.
  ExpectKqCode([&] { ext.AddKey(kex_ffDHE3072); }, seInvalidInputArgs);
  ExpectKqCode([&] { ext.AddFiniteFieldKey(static_cast<TKqFiniteFieldGroupType>(7)); }, seInvalidInputArgs);
  // None of the four refused calls left an entry behind.
  EXPECT_EQ(ext.Count(), 5);
  // With five entries, 5 is the first index past the end; each getter has to check its own index.
  ExpectListIndexError([&] { ext.GetGroup(5); }, 5);
  ExpectListIndexError([&] { ext.GetKey(7); }, 7);
  ExpectListIndexError([&] { ext.GetPeerPoint(-1); }, -1);
  ExpectListIndexError([&] { ext.GetPrivateValue(5); }, 5);
  ExpectListIndexError([&] { ext.GetPublicValue(31); }, 31);
}

TEST_F(KeyShare, ClientBodyListsEveryEntryAfterGrease) {
  TTLSKeyShareExtension ext;
  const TKqKExNamedGroupType groups[] = {kex_x25519, kex_secp256r1, kex_secp384r1, kex_secp521r1, kex_ffDHE2048};
  for (TKqKExNamedGroupType g : groups) ext.AddGroup(g);
  ext.Grease = gt2A2A;
  const TBytes body = WriteBodyOf(ext, ceClient);
  const size_t sizes[] = {32, 65, 97, 133, 256};
  // The GREASE entry: two bytes of code, two of length and one byte of value.
  size_t total = 5;
  for (size_t s : sizes) total += s + 4;
  // The values add up to 583 bytes, the five entry headers to 20 and GREASE to 5, so total is 608
  // and the body 610 with its own length field. It therefore begins 02 60.
  ASSERT_EQ(body.size(), total + 2);
  EXPECT_EQ(TBytes(body.begin(), body.begin() + 7), Bytes({static_cast<int>(total >> 8), static_cast<int>(total & 0xFF),
                                                           0x2A, 0x2A, 0, 1, 0}));
  // These seven bytes were compared just above, so they can be taken from the body itself.
  TBytes expected(body.begin(), body.begin() + 7);
  for (int i = 0; i < 5; ++i) {
    const TBytes share = Share(KqNamedGroupCodes[groups[i]], OwnPublic(ext, i));
    expected.insert(expected.end(), share.begin(), share.end());
  }
  EXPECT_EQ(BytesToHex(body), BytesToHex(expected));

  // A server reads it: GREASE passed over, every share decoded.
  TTLSKeyShareExtension server;
  ReadInto(server, body, ceServer);
  // Five and not six: the GREASE entry leaves no trace in the list.
  ASSERT_EQ(server.Count(), 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(server.GetGroup(i), groups[i]);
    // Reading stores only the peer's public half and makes no key of our own.
    EXPECT_EQ(server.GetKey(i), nullptr);
  }
  EXPECT_TRUE(server.GetPeerPoint(1)->IsEqual(ext.GetKey(1)->ECData().PublicPoint.get()));
  EXPECT_TRUE(server.GetPublicValue(4)->IsEqual(*ext.GetPublicValue(4)));
}

TEST_F(KeyShare, ServerBodyAndCopies) {
  TTLSKeyShareExtension ext;
  ext.AddGroup(kex_secp384r1);
  ext.AddGroup(kex_x25519);
  const TBytes body = WriteBodyOf(ext, ceServer);
  // The first entry only, without an outer length.
  EXPECT_EQ(BytesToHex(body), BytesToHex(Share(24, OwnPublic(ext, 0))));
  TTLSKeyShareExtension client;
  ReadInto(client, body, ceClient);
  ASSERT_EQ(client.Count(), 1);
  EXPECT_TRUE(client.GetPeerPoint(0)->IsEqual(ext.GetKey(0)->ECData().PublicPoint.get()));

  ext.HelloRetryRequest = true;
  // In a HelloRetryRequest the body is the bare group code, with neither length nor share.
  EXPECT_EQ(WriteBodyOf(ext, ceServer), Bytes({0, 24}));
  TTLSKeyShareExtension empty;
  // A server has to name one group, so an empty list cannot be written.
  ExpectKqCode([&] { WriteBodyOf(empty, ceServer); }, seInvalidInputArgs);

  // A copy takes the groups, never the keys: it makes its own when written.
  ext.Grease = gt9A9A;
  auto copy = ext.Clone();
  auto& c = static_cast<TTLSKeyShareExtension&>(*copy);
  ASSERT_EQ(c.Count(), 2);
  EXPECT_EQ(c.GetGroup(1), kex_x25519);
  EXPECT_EQ(c.GetKey(0), nullptr);
  EXPECT_EQ(c.Grease, gt9A9A);
  EXPECT_TRUE(c.HelloRetryRequest);
  // The retry flag came along with the copy and is turned off before the copy writes its full
  // client list.
  c.HelloRetryRequest = false;
  const TBytes again = WriteBodyOf(c, ceClient);
  ASSERT_NE(c.GetKey(0), nullptr);
  ASSERT_NE(c.GetKey(1), nullptr);
  // Both objects now hold an x25519 key, and differing points prove that the copy made its own.
  EXPECT_FALSE(c.GetKey(1)->ECData().PublicPoint->IsEqual(ext.GetKey(1)->ECData().PublicPoint.get()));
  // The outer length, GREASE, then P-384 with 97 bytes and x25519 with 32, each after a four-byte
  // header: 144 bytes.
  EXPECT_EQ(again.size(), 2u + 5 + 4 + 97 + 4 + 32);
  // Finite-field entries made on writing too.
  TTLSKeyShareExtension ff;
  ff.AddFiniteFieldKey(ffDHE3072);
  auto ffCopy = ff.Clone();
  auto& fc = static_cast<TTLSKeyShareExtension&>(*ffCopy);
  EXPECT_EQ(fc.GetPrivateValue(0), nullptr);
  // A single server share: four bytes of header and 3072 / 8 = 384 of value.
  EXPECT_EQ(WriteBodyOf(fc, ceServer).size(), 4u + 384);
  ASSERT_NE(fc.GetPrivateValue(0), nullptr);
  EXPECT_FALSE(fc.GetPublicValue(0)->IsEqual(*ff.GetPublicValue(0)));
}

TEST_F(KeyShare, WritingNeedsTheRandomGenerator) {
  TTLSKeyShareExtension ext;
  ext.AddGroup(kex_x25519);
  // The key was already made by AddGroup, so the failure below comes from the writing itself.
  StopRandomGenerator();
  // The generator is shared by the whole process. The destructor starts it again however the test
  // leaves, so that later tests can make keys.
  struct Restart {
    ~Restart() { StartRandomGenerator(); }
  } restart;
  try {
    WriteBodyOf(ext, ceClient);
    ADD_FAILURE() << "written without a random generator";
  } catch (const EKqError& e) {
    // An EKqError counts as a failure here; only an Exception of another kind, with the message
    // below, passes.
    ADD_FAILURE() << "EKqError " << e.Message();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Internal Error");
  }
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(KeyShare, ServerPassesOverGroupsItDoesNotKnow) {
  TTLSKeyShareExtension peer;
  peer.AddGroup(kex_x25519);
  const TBytes x = OwnPublic(peer, 0);
  TTLSKeyShareExtension ext;
  // 0x3A3A is a GREASE code and 0x1234 a group the reader does not know. It has to step over both
  // by their lengths to reach the x25519 share.
  ReadInto(ext, ClientShares({Share(0x3A3A, Bytes({0})), Share(0x1234, Bytes({1, 2, 3})), Share(29, x)}), ceServer);
  ASSERT_EQ(ext.Count(), 1);
  EXPECT_EQ(ext.GetGroup(0), kex_x25519);
  EXPECT_TRUE(ext.GetPeerPoint(0)->IsEqual(peer.GetKey(0)->ECData().PublicPoint.get()));

  ExpectKqError([&] { ReadInto(ext, ClientShares({Share(29, x), Share(29, x)}), ceServer); }, seDuplicateKExNamedGroup,
                "KEx named group is duplicated");
  // A share that leaves the list, a list past the body or short of it.
  TBytes cut = ClientShares({Share(29, x)});
  // Bytes 0 and 1 are the list length, 2 and 3 the group, 4 and 5 the share length. Raising 32 to
  // 33 makes the share end one byte past its list.
  cut[5] = 33;
  ExpectKqCode([&] { ReadInto(ext, cut, ceServer); }, seWrongExtensionData);
  TBytes longer = ClientShares({Share(29, x)});
  // The list now claims 37 bytes where 36 follow, which runs past the message itself and so gives
  // a different error code.
  longer[1] += 1;
  ExpectKqCode([&] { ReadInto(ext, longer, ceServer); }, seInvalidMessage);
  TBytes shorter = ClientShares({Share(29, x)});
  // One byte remains after a list that is complete in itself.
  shorter.push_back(0);
  ExpectKqCode([&] { ReadInto(ext, shorter, ceServer); }, seWrongExtensionData);
  TBytes unknownCut = ClientShares({Share(0x1234, Bytes({1, 2}))});
  // The length of a skipped share is checked too: it claims 9 bytes where 2 are left.
  unknownCut[5] = 9;
  ExpectKqCode([&] { ReadInto(ext, unknownCut, ceServer); }, seWrongExtensionData);
}

TEST_F(KeyShare, ClientTakesExactlyOneKnownShare) {
  TTLSKeyShareExtension peer;
  peer.AddGroup(kex_x25519);
  peer.AddGroup(kex_secp256r1);
  const TBytes x = OwnPublic(peer, 0);
  TBytes two = Share(29, x);
  const TBytes second = Share(23, OwnPublic(peer, 1));
  two.insert(two.end(), second.begin(), second.end());
  TTLSKeyShareExtension ext;
  // An unknown group, a GREASE code and two valid shares in a row: what a server passes over is an
  // error for a client.
  for (const TBytes& body : {Share(0x1234, x), Share(0x0A0A, x), two}) {
    SCOPED_TRACE(BytesToHex(body));
    ExpectKqError([&] { ReadInto(ext, body, ceClient); }, seInvalidEllipticCurveName, "Invalid Elliptic Curve name");
  }
  // The group-only form of a HelloRetryRequest.
  ReadInto(ext, Bytes({0, 24}), ceClient);
  ASSERT_EQ(ext.Count(), 1);
  EXPECT_EQ(ext.GetGroup(0), kex_secp384r1);
  EXPECT_EQ(ext.GetPeerPoint(0), nullptr);
  EXPECT_EQ(ext.GetPublicValue(0), nullptr);
  // An empty body is accepted and removes the entry left by the previous read.
  ReadInto(ext, TBytes(), ceClient);
  EXPECT_EQ(ext.Count(), 0);
  // The share claims 40 bytes and brings one.
  ExpectKqCode([&] { ReadInto(ext, Bytes({0, 29, 0, 40, 1}), ceClient); }, seWrongExtensionData);
}

TEST_F(KeyShare, FiniteFieldValuesMustLieBetweenTwoAndPMinusTwo) {
  const TBigInteger& p = Ffdhe2048();
  // The 255-byte value is small enough to lie in range, so only the length check can refuse it. 0,
  // 1 and p - 1 are refused because their powers are just 0, 1 or p - 1, whatever the private
  // value. The accepted 2 and p - 2 mark both ends of the range.
  const struct {
    const char* Name;
    TBytes Value;
    bool Accepted;
  } cases[] = {
      {"255 bytes", TBytes(255, 0x55), false},
      {"257 bytes", TBytes(257, 0x01), false},
      {"0", TBigInteger::CreateFromInt(0)->GetBytesFixed(256), false},
      {"1", TBigInteger::CreateFromInt(1)->GetBytesFixed(256), false},
      {"2", TBigInteger::CreateFromInt(2)->GetBytesFixed(256), true},
      {"p - 2", p.SubtractInt(2)->GetBytesFixed(256), true},
      {"p - 1", p.SubtractInt(1)->GetBytesFixed(256), false},
      {"p", p.GetBytesFixed(256), false},
      {"2^2048 - 1", TBytes(256, 0xFF), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    for (TKqSSLConnectionEnd reader : {ceServer, ceClient}) {
      TTLSKeyShareExtension ext;
      const TBytes share = Share(256, c.Value);
      // 256 is the code of ffdhe2048. Both roles must apply the same range, though the server
      // reads a list and the client a bare share.
      const TBytes body = reader == ceServer ? ClientShares({share}) : share;
      if (c.Accepted) {
        ReadInto(ext, body, reader);
        ASSERT_EQ(ext.Count(), 1);
        EXPECT_EQ(ext.GetPublicValue(0)->GetBytesFixed(256), c.Value);
      } else {
        ExpectKqError([&] { ReadInto(ext, body, reader); }, seWrongExtensionData, "Wrong extension data");
      }
    }
  }
}

TEST_F(KeyShare, PeerPointsAreCheckedByTheirCurve) {
  TTLSKeyShareExtension own;
  own.AddGroup(kex_secp256r1);
  const TKqECData& ec = own.GetKey(0)->ECData();
  const auto& engine = static_cast<const TKqECCryptographyBI&>(*ec.ECCryptography);
  const TBytes good = OwnPublic(own, 0);

  // (0, sqrt(b)) lies on P-256 (p = 3 mod 4): the engine takes it, the
  // key share does not.
  auto y = engine.B->ModPow(*engine.P->AddInt(1)->ShiftRight(2), *engine.P);
  TBytes zeroX = TBytes(33, 0);
  zeroX[0] = 0x04;
  const TBytes yBytes = y->GetBytesFixed(32);
  zeroX.insert(zeroX.end(), yBytes.begin(), yBytes.end());
  // This shows that the refusal of x = 0 below comes from the key share's own check and not from
  // the decoder.
  EXPECT_NO_THROW(engine.DecodePoint(zeroX, 0, 65));

  TBytes offCurve = good;
  // Byte 64 is the last of y, after the form byte and 32 bytes each of x and y; x stays as it was.
  offCurve[64] ^= 0x01;
  TBytes compressed(good.begin(), good.begin() + 33);
  // 02 stands for an even y and 03 for an odd one, so this is a correct encoding of a valid point,
  // refused for its form alone.
  compressed[0] = 0x02 | (good[64] & 1);
  // x = p is 0 modulo p but not a reduced coordinate.
  TBytes xAboveP = Bytes({0x04});
  const TBytes pBytes = engine.P->GetBytesFixed(32);
  xAboveP.insert(xAboveP.end(), pBytes.begin(), pBytes.end());
  xAboveP.insert(xAboveP.end(), good.begin() + 33, good.end());
  const struct {
    const char* Name;
    uint16_t Group;
    TBytes Point;
  } cases[] = {{"off the curve", 23, offCurve},
               {"x = 0", 23, zeroX},
               {"infinity", 23, Bytes({0})},
               {"compressed", 23, compressed},
               {"x = p", 23, xAboveP},
               {"P-256 point as P-384", 24, good},
               {"x25519 u = 0", 29, TBytes(32, 0)},
               {"x25519 31 bytes", 29, TBytes(31, 9)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTLSKeyShareExtension ext;
    ExpectKqError([&] { ReadInto(ext, ClientShares({Share(c.Group, c.Point)}), ceServer); }, seWrongECPointFormat,
                  "Wrong Elliptic Curve point format");
    ExpectKqCode([&] { ReadInto(ext, Share(c.Group, c.Point), ceClient); }, seWrongECPointFormat);
  }
}

TEST_F(KeyShare, KeyObjectsAreFreedOnce) {
  TTLSKeyShareExtension ext;
  for (TKqKExNamedGroupType g : {kex_x25519, kex_secp256r1, kex_ffDHE2048}) ext.AddGroup(g);
  ext.Grease = gt0A0A;
  ext.Clear();
  // The second call finds an empty list and must not free anything again.
  ext.Clear();
  EXPECT_EQ(ext.Count(), 0);
  EXPECT_EQ(ext.Grease, gtNone);
  ExpectListIndexError([&] { ext.GetKey(0); }, 0);

  // Reading into an extension that holds keys frees them first; a read
  // that fails half-way leaves what it read, freed with the extension.
  TTLSKeyShareExtension peer;
  for (TKqKExNamedGroupType g : {kex_x25519, kex_secp256r1}) peer.AddGroup(g);
  const TBytes body = WriteBodyOf(peer, ceClient);
  // Each round ends by destroying a reader whose last read failed, so a key freed twice would show
  // there or in the next round.
  for (int round = 0; round < 2; ++round) {
    auto reader = std::make_unique<TTLSKeyShareExtension>();
    // The old entries hold a curve key at 0 and a finite-field private value at 1; the null checks
    // after the read show that neither survived under the new entries.
    reader->AddGroup(kex_secp384r1);
    reader->AddGroup(kex_ffDHE2048);
    ReadInto(*reader, body, ceServer);
    ASSERT_EQ(reader->Count(), 2);
    EXPECT_EQ(reader->GetKey(0), nullptr);
    EXPECT_EQ(reader->GetPrivateValue(1), nullptr);
    TBytes bad = body;
    bad.back() ^= 0x01;  // the P-256 point leaves its curve
    ExpectKqCode([&] { ReadInto(*reader, bad, ceServer); }, seWrongECPointFormat);
    // The P-256 entry was added before its point was decoded, so it stays in the list without a
    // point.
    EXPECT_EQ(reader->Count(), 2);
    EXPECT_EQ(reader->GetPeerPoint(1), nullptr);
  }
}

// ---------------------------------------------------------------------------
// Key agreement against the oracle.

TEST_F(KeyShare, SharedSecretsMatchCryptographyAndLibsodium) {
  // The map also fixes the order: entries are added in its key order, and later the oracle's lines
  // are matched to them by index.
  const std::map<TKqKExNamedGroupType, std::string> names{{kex_x25519, "x25519"},
                                                          {kex_secp256r1, "secp256r1"},
                                                          {kex_secp384r1, "secp384r1"},
                                                          {kex_secp521r1, "secp521r1"},
                                                          {kex_ffDHE2048, "ffdhe2048"}};
  TTLSKeyShareExtension ours;
  for (const auto& [group, name] : names) ours.AddGroup(group);
  // Our values as the written ClientHello carries them.
  TTLSKeyShareExtension written;
  ReadInto(written, WriteBodyOf(ours, ceClient), ceServer);
  ASSERT_EQ(written.Count(), ours.Count());

  std::ostringstream lines;
  for (int i = 0; i < ours.Count(); ++i) {
    // The finite-field value comes from the body we wrote and read back, the points from our key
    // objects. 256 bytes are enough because ffdhe2048 is the only finite-field group in the map.
    const TBytes value = IsFiniteFieldGroup(written.GetGroup(i)) ? written.GetPublicValue(i)->GetBytesFixed(256)
                                                                 : OwnPublic(ours, i);
    lines << names.at(ours.GetGroup(i)) << ' ' << BytesToHex(value) << '\n';
  }
  testing::ScratchDir dir;
  const std::string input = dir.Write("shares.txt", lines.str());
  std::istringstream out(tlstest::RunOracle("/usr/bin/python3 '" + testing::SourceDir() +
                                            "/tests/tls/key_share_oracle.py' < '" + input + "'"));

  // The oracle's shares, each read by our key_share reader, against our
  // private keys; its secrets against our public values.
  std::vector<TBytes> shares;
  std::vector<TBytes> secrets;
  std::vector<std::string> groups;
  // Each output line holds a group name, the oracle's public value and its secret, the last two in
  // hex. The loop ends at the first incomplete triple.
  for (std::string group, pub, secret; out >> group >> pub >> secret;) {
    groups.push_back(group);
    shares.push_back(HexToBytes(pub));
    secrets.push_back(HexToBytes(secret));
  }
  // This stops the test before the indexing below if the oracle failed or printed too little.
  ASSERT_EQ(shares.size(), 5u);
  TBytes clientShares;
  for (size_t i = 0; i < shares.size(); ++i) {
    EXPECT_EQ(groups[i], names.at(ours.GetGroup(static_cast<int>(i))));
    const TBytes s = Share(KqNamedGroupCodes[ours.GetGroup(static_cast<int>(i))], shares[i]);
    clientShares.insert(clientShares.end(), s.begin(), s.end());
  }
  TTLSKeyShareExtension theirs;
  // The entries are already joined, and passing them as one item gives the same list as passing
  // five.
  ReadInto(theirs, ClientShares({clientShares}), ceServer);
  ASSERT_EQ(theirs.Count(), 5);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(groups[static_cast<size_t>(i)]);
    // Our private key with the oracle's share must give the secret the oracle got from its private
    // key and our share.
    EXPECT_EQ(BytesToHex(SharedSecret(ours, i, theirs, i)), BytesToHex(secrets[static_cast<size_t>(i)]));
  }
}

}  // namespace
}  // namespace tavrin
