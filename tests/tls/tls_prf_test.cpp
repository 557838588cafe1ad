// The TLS 1.0 to 1.2 PRFs against `openssl kdf TLS1-PRF`, the key block and
// the record keys built from it, and the Finished checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/cr_functions.h"
#include "crypto/cipher_factory.h"
#include "crypto/cipher_suites.h"
#include "crypto/hash/kq_hash.h"
#include "crypto/hash/hmac.h"
#include "handshake_stub.h"
#include "tls/tls_protocols.h"
#include "tls_test_util.h"

namespace tavrin {
namespace {

using tlsstub::StubChannel;
using tlstest::Pattern;

// openssl's TLS1-PRF: the seed it is given is label + seed.
TBytes OpenSslPrf(const std::string& Digest, const TBytes& Secret, const std::string& Label, const TBytes& Seed,
                  size_t Length) {
  // The TLS PRF runs its hash expansion over label and seed joined together. openssl's command
  // takes them as one seed, so both are turned into hex and written one after the other.
  const TBytes labelBytes(Label.begin(), Label.end());
  std::string out = tlstest::RunOracle("openssl kdf -keylen " + std::to_string(Length) + " -kdfopt digest:" + Digest +
                                       " -kdfopt hexsecret:" + BytesToHex(Secret) + " -kdfopt hexseed:" +
                                       BytesToHex(labelBytes) + BytesToHex(Seed) + " TLS1-PRF");
  // openssl prints the bytes as hex pairs with colons between them and a line end: "AB:CD" and a
  // newline become "ABCD".
  out.erase(std::remove_if(out.begin(), out.end(), [](char c) { return c == ':' || c == '\n'; }), out.end());
  return HexToBytes(out);
}

struct PrfCase {
  // The name openssl knows the PRF by. Hash below is the suite's hash as given to our class, and
  // the two may differ, as in the row that pairs SHA256 with haSHA1.
  const char* Digest;
  TPseudoRandomDeriveBytesClass Class;
  TKqHashAlgorithm Hash;
};

TEST(TlsPrf, EqualsOpenSslForEachDigestAndBothSecretParities) {
  const PrfCase cases[] = {
      {"MD5-SHA1", &CreatePseudoRandomDeriveBytes<TPseudoRandomDeriveBytes1>, haSHA1},
      {"SHA256", &CreatePseudoRandomDeriveBytes<TPseudoRandomDeriveBytes12>, haSHA2_256},
      // A suite hash of SHA-1 (or MD5) still takes P_SHA256 in TLS 1.2.
      {"SHA256", &CreatePseudoRandomDeriveBytes<TPseudoRandomDeriveBytes12>, haSHA1},
      {"SHA384", &CreatePseudoRandomDeriveBytes<TPseudoRandomDeriveBytes12>, haSHA2_384},
  };
  const TBytes seed = Pattern(64, 0x10);
  for (const PrfCase& c : cases) {
    // The TLS 1.0 PRF splits the secret into two halves, one for MD5 and one for SHA-1. With 48
    // bytes they are 24 each and separate; with 47 they are also 24 each and share the middle
    // byte.
    for (size_t secretLength : {47u, 48u}) {
      SCOPED_TRACE(std::string(c.Digest) + " secret " + std::to_string(secretLength));
      const TBytes secret = Pattern(secretLength, 0x80);
      // 200 bytes take several rounds of each hash and end inside a block for SHA-256 (6 x 32 + 8)
      // and SHA-384 (4 x 48 + 8), so the cut of the last block is covered too.
      const TBytes expected = OpenSslPrf(c.Digest, secret, "master secret", seed, 200);
      ASSERT_EQ(expected.size(), 200u);
      EXPECT_EQ(c.Class(secret, "master secret", seed, c.Hash)->GetBytes(200), expected);
      // Reads of any sizes continue the one stream.
      auto prf = c.Class(secret, "master secret", seed, c.Hash);
      TBytes pieces = prf->GetBytes(13);
      // With the 13 bytes above, the reads add up to 200. They stop inside hash blocks, and the
      // read of 0 must return nothing and leave the stream where it is.
      for (int32_t n : {35, 0, 1, 64, 87}) {
        const TBytes more = prf->GetBytes(n);
        pieces.insert(pieces.end(), more.begin(), more.end());
      }
      EXPECT_EQ(pieces, expected);
    }
  }
}

TEST(TlsPrf, BadArgumentsAreRefused) {
  // Each call breaks one argument and keeps the others valid: no hash class, an empty third
  // argument, a negative count, and further down an empty label.
  tlstest::ExpectKqCode([] { TExpansionDeriveBytes(nullptr, TBytes(4, 1), TBytes(4, 2)); }, seInvalidInputArgs);
  tlstest::ExpectKqCode([] { TExpansionDeriveBytes(&THash_SHA2_256::StaticClassType(), TBytes(4, 1), TBytes()); },
                        seInvalidInputArgs);
  TExpansionDeriveBytes stream(&THash_SHA2_256::StaticClassType(), TBytes(4, 1), TBytes(4, 2));
  tlstest::ExpectKqCode([&] { stream.GetBytes(-1); }, seInvalidInputArgs);
  tlstest::ExpectKqCode([] { TPseudoRandomDeriveBytes12(TBytes(4, 1), "", TBytes(4, 2), haSHA2_256); },
                        seInvalidInputArgs);
}

// ---------------------------------------------------------------------------
// Key block

struct KeyBlockCase {
  const char* Name;
  TKqSSLProtocol Protocol;
  TKqSSLCipherAlgorithm Suite;
  const char* Digest;
  // The whole block: twice the sum of MAC key, cipher key and IV. AES128-SHA needs 2 x (20 + 16 +
  // 16) = 104, AES-128-GCM has no MAC key and a 4-byte IV, 2 x (16 + 4) = 40, ChaCha20 takes 2 x
  // (32 + 12) = 88, and RC4 has no IV, 2 x (20 + 16) = 72.
  size_t Length;
};

TEST(TlsKeyBlock, LengthsAndBytesFollowThePrfAndEachEndWritesWithItsOwnKeys) {
  const KeyBlockCase cases[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256 (1.2)", spTls12, caECDHE_RSA_AES_128_GCM_SHA256, "SHA256", 40},
      {"AES128-SHA (1.2)", spTls12, caRSA_AES_128_CBC_SHA, "SHA256", 104},
      {"AES128-SHA (1.0)", spTls1, caRSA_AES_128_CBC_SHA, "MD5-SHA1", 104},
      {"AES256-GCM-SHA384 (1.2)", spTls12, caRSA_AES_256_GCM_SHA384, "SHA384", 72},
      {"ECDHE-RSA-CHACHA20-POLY1305 (1.2)", spTls12, caECDHE_RSA_CHACHA20_POLY1305_SHA256, "SHA256", 88},
      {"RC4-SHA (1.0)", spTls1, caRSA_RC4_128_SHA, "MD5-SHA1", 72},
  };
  for (const KeyBlockCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Both ends must derive the same block; what differs is which half they write with and which
    // they read with.
    for (TKqSSLConnectionEnd end : {ceClient, ceServer}) {
      std::unique_ptr<TTlsCustomHandshakeProtocol> owner;
      StubChannel channel({c.Protocol}, end);
      if (c.Protocol == spTls12)
        owner = std::make_unique<TTls12HandshakeProtocol>(channel.Layer(), end);
      else
        owner = std::make_unique<TTls10HandshakeProtocol>(channel.Layer(), end);
      TTlsCustomHandshakeProtocol& svc = *owner;
      const TBytes r = Pattern(64, 0x21);
      std::copy(r.begin(), r.end(), channel.Layer().Randoms().begin());
      // The suite is set before anything is derived, since the PRF's hash depends on it in TLS
      // 1.2: AES256-GCM-SHA384 uses SHA-384, the other 1.2 rows SHA-256.
      channel.Layer().SessionInfo().CipherAlgorithm = c.Suite;
      svc.SetMasterSecret(Pattern(48, 0x55));

      const TCipherDefinition& def = KqCipherSuite(c.Suite).Definition;
      TTlsKeyBlock block;
      svc.ComputeKeyBlock(def, block);
      ASSERT_EQ(block.Length(), c.Length);
      // Key expansion takes the server random before the client random, the reverse of the order
      // used for the master secret. The 64 bytes hold the client's 32 first, so the halves are
      // swapped for openssl.
      TBytes serverFirst;
      serverFirst.reserve(r.size());
      serverFirst.assign(r.begin() + 32, r.end());
      serverFirst.insert(serverFirst.end(), r.begin(), r.begin() + 32);
      const TBytes expected = OpenSslPrf(c.Digest, Pattern(48, 0x55), "key expansion", serverFirst, c.Length);
      TBytes ours;
      // Joined in the order in which TLS cuts the block: MAC keys, cipher keys, IVs, the client's
      // before the server's each time. Swapped or shifted parts would therefore fail the
      // comparison; parts a suite does not use are empty and add nothing.
      for (const TBytes* part : {&block.ClientMACKey, &block.ServerMACKey, &block.ClientKey, &block.ServerKey,
                                 &block.ClientIV, &block.ServerIV})
        ours.insert(ours.end(), part->begin(), part->end());
      EXPECT_EQ(ours, expected);

      const std::unique_ptr<TCipherSuite> suite = svc.CreateCipherSuite(def, kdWrite);
      ASSERT_TRUE(suite->WriteCipher && suite->ReadCipher);
      const bool client = end == ceClient;
      // The client writes with the client IV and reads with the server IV; for the server it is
      // the other way round.
      EXPECT_EQ(suite->WriteIV, client ? block.ClientIV : block.ServerIV);
      EXPECT_EQ(suite->ReadIV, client ? block.ServerIV : block.ClientIV);
      // Decided by the cipher mode of the definition, not by the suite's name. Such suites
      // authenticate within the cipher, so no separate MAC may exist and the rest of the loop body
      // does not apply.
      const bool aead = def.CipherMode == cmGCM;
      EXPECT_EQ(suite->WriteMAC == nullptr, aead);
      if (aead) continue;
      // The MACs are keyed as the key block says: compare with HMACs keyed
      // by the block's bytes.
      const TBytes data = Pattern(33, 3);
      const THashAlgorithmClass& hash = *CipherFactory::GetHashClass(def.HashAlgorithm);
      THMAC own(&hash, client ? block.ClientMACKey : block.ServerMACKey);
      THMAC peer(&hash, client ? block.ServerMACKey : block.ClientMACKey);
      EXPECT_EQ(suite->WriteMAC->ComputeHash(data), own.ComputeHash(data));
      EXPECT_EQ(suite->ReadMAC->ComputeHash(data), peer.ComputeHash(data));
      // The RC4 row ends here; the check below is for CBC only.
      if (def.CipherMode != cmCBC) continue;
      // The write cipher encrypts as AES-CBC with the own key and IV does in
      // python3-cryptography.
      TBytes text = Pattern(32, 9);
      // Encrypts in place, which is why the plain text is made again with Pattern(32, 9) for the
      // Python command. 32 bytes are two whole AES blocks: no padding is needed, and the second
      // block shows the chaining.
      suite->WriteCipher->Encrypt(text.data(), static_cast<int32_t>(text.size()));
      std::string hex = tlstest::RunOracle(
          "/usr/bin/python3 -c 'import sys; from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, "
          "modes; k, iv, p = (bytes.fromhex(a) for a in sys.argv[1:]); "
          "e = Cipher(algorithms.AES(k), modes.CBC(iv)).encryptor(); print((e.update(p) + e.finalize()).hex())' " +
          BytesToHex(client ? block.ClientKey : block.ServerKey) + " " +
          BytesToHex(client ? block.ClientIV : block.ServerIV) + " " + BytesToHex(Pattern(32, 9)));
      hex.erase(std::remove(hex.begin(), hex.end(), '\n'), hex.end());
      EXPECT_EQ(BytesToHex(text), hex);
    }
  }
}

// ---------------------------------------------------------------------------
// Finished

TEST(TlsFinished, ThePeerVerifiesOursAndWrongLengthsOrBytesAreAlerts) {
  for (TKqSSLProtocol protocol : {spTls1, spTls12}) {
    SCOPED_TRACE(static_cast<int>(protocol));
    // Gives both ends the same suite, master secret and transcript, the three inputs of the
    // Finished value, so that any difference can come only from the end's role.
    auto make = [&](StubChannel& c, TKqSSLConnectionEnd end) -> std::unique_ptr<TTlsCustomHandshakeProtocol> {
      std::unique_ptr<TTlsCustomHandshakeProtocol> s;
      if (protocol == spTls12)
        s = std::make_unique<TTls12HandshakeProtocol>(c.Layer(), end);
      else
        s = std::make_unique<TTls10HandshakeProtocol>(c.Layer(), end);
      c.Layer().SessionInfo().CipherAlgorithm = caECDHE_RSA_AES_128_CBC_SHA;
      s->SetMasterSecret(Pattern(48, 0x55));
      const TBytes transcript = Pattern(500, 1);
      s->AppendTranscript(transcript, 0, static_cast<int32_t>(transcript.size()));
      return s;
    };
    // Declared before the two services, which work on the channels' layers, so the channels are
    // destroyed after them.
    StubChannel serverChannel({protocol}, ceServer), clientChannel({protocol}, ceClient);
    auto server = make(serverChannel, ceServer);
    auto client = make(clientChannel, ceClient);
    THandshakeMessage out;
    out.Init(htFinished);
    server->WriteFinished(out);
    out.WriteHeader();
    const TBytes& d = out.GetData();
    // The buffer may be longer than the message, so it is cut at the end of the body: 4 header
    // bytes and 12 bytes of verify data, 16 in all.
    const TBytes message(d.begin(), d.begin() + out.GetBodyEnd());
    ASSERT_EQ(message.size(), 16u);
    THandshakeMessage good(message, 0);
    EXPECT_NO_THROW(client->VerifyFinished(good));
    // True asks for an end's own value and false for the one it expects from its peer. The two
    // ends' own values differ because the label names the sender; without that a Finished could be
    // sent back to its author.
    EXPECT_NE(client->VerifyData(true), server->VerifyData(true));
    EXPECT_EQ(client->VerifyData(false), server->VerifyData(true));

    // One byte short, one too long and empty. The body of 13 keeps the 12 right bytes and adds a
    // zero, so only its length can be the reason for the refusal. Each gives a fatal alert (2)
    // decode_error (50).
    for (size_t length : {11u, 13u, 0u}) {
      TBytes body(message.begin() + 4, message.end());
      body.resize(length, 0);
      const TBytes wire = tlsstub::HandshakeMessageBytes(htFinished, body);
      THandshakeMessage m(wire, 0);
      tlstest::ExpectAlertRecord([&] { client->VerifyFinished(m); }, [&] { return clientChannel.Drain(); }, 2, 50,
                                 seInvalidMessage);
    }
    // Starts after the 4-byte header and changes one bit in each of the 12 bytes in turn, which
    // shows that the whole value is compared. The length is right here, so the alert is
    // decrypt_error (51).
    for (size_t i = 4; i < message.size(); ++i) {
      TBytes wrong = message;
      wrong[i] ^= 0x20;
      THandshakeMessage m(wrong, 0);
      tlstest::ExpectAlertRecord([&] { client->VerifyFinished(m); }, [&] { return clientChannel.Drain(); }, 2, 51,
                                 seHashVerificationNotCorrespond);
    }
  }
}

TEST(TlsProtocols, TranscriptHashPrfAndVersionFollowTheSuite) {
  struct Case {
    TKqSSLProtocol Protocol;
    TKqSSLCipherAlgorithm Suite;
    // In bytes. Before TLS 1.2 the transcript is hashed with MD5 and SHA-1 side by side, 16 + 20 =
    // 36. In 1.2 a SHA-1 suite still gets SHA-256, 32, and only the SHA-384 suite gets 48.
    int HashSize;
  };
  for (const Case& c : {Case{spTls1, caRSA_AES_128_CBC_SHA, 36}, Case{spTls11, caRSA_AES_128_CBC_SHA, 36},
                        Case{spTls12, caRSA_AES_128_CBC_SHA, 32}, Case{spTls12, caRSA_AES_256_GCM_SHA384, 48}}) {
    StubChannel channel({c.Protocol}, ceClient);
    channel.Layer().SessionInfo().CipherAlgorithm = c.Suite;
    std::unique_ptr<THandshakeProtocolService> svc = CreateTlsHandshakeProtocol(channel.Layer(), c.Protocol, nullptr);
    ASSERT_NE(svc, nullptr);
    EXPECT_EQ(svc->GetProtocol(), c.Protocol);
    EXPECT_EQ(svc->CreateTranscriptHash()->HashSize(), c.HashSize);
    EXPECT_EQ(svc->GetEntity(), ceClient);
  }
  StubChannel channel({spTls12}, ceClient);
  // The protocol argument decides which service is made, not the channel's version, which stays
  // 1.2 here. A protocol without a service, such as SSL 3, gives null and no exception.
  EXPECT_EQ(CreateTlsHandshakeProtocol(channel.Layer(), spTls13, nullptr)->GetProtocol(), spTls13);
  EXPECT_EQ(CreateTlsHandshakeProtocol(channel.Layer(), spSsl3, nullptr), nullptr);
}

}  // namespace
}  // namespace tavrin
