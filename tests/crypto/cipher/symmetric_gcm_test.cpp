// The authenticated mode over the instrumented TToyAead: the order of hooks,
// counter steps and block calls; the tag check (length, every byte, zeroed
// buffer on failure); the refusal of a second Encrypt on one IV; AAD and
// ComputeAuthTag; the mode's preconditions; on the two real AEAD ciphers, the
// refusal of an empty or bad nonce and of any Encrypt until a good one.
#include <gtest/gtest.h>

#include <functional>

#include "crypto/cipher/chacha20_poly1305.h"
#include "crypto/cipher/cipher_fixtures.h"
#include "crypto/cipher/rijndael.h"
#include "crypto/crypto_test_util.h"

namespace tavrin::testing {
namespace {

using Strings = std::vector<std::string>;

// Drives GCM through a toy cipher that logs its hooks, then repeats the nonce rules on the real
// AEAD ciphers. The key, nonce and AAD here are shared: Aead() loads them into a new cipher and
// Seal() encrypts with one, so a tag from Seal() opens on another cipher from Aead(). Tests read
// the log to check the order of steps and the error text to check refusals.
const TBytes kKey = PseudoRandomBytes(16, 100);
const TBytes kNonce = PseudoRandomBytes(12, 101);
const TBytes kAad = PseudoRandomBytes(13, 102);

// Returns a cipher ready for one operation. The log is cleared last, which drops the set-up
// entries such as InitAuthTable and leaves tests with the operation's own steps.
TIntfPtr<TToyAeadX> Aead() {
  auto c = MakeIntf<TToyAeadX>();
  c->SetMode(cmGCM);
  c->SetKey(kKey);
  c->SetIV(kNonce);
  c->SetAuthData(kAad);
  c->Log.clear();
  return c;
}

struct Sealed {
  TBytes plain, cipher, tag;
};

// The plaintext seed depends on n alone, so Seal(37) gives the same plaintext, ciphertext and tag
// on each call. Another test rebuilds that plaintext from seed 103 + 37.
Sealed Seal(size_t n) {
  Sealed s;
  s.plain = PseudoRandomBytes(n, 103 + n);
  s.cipher = s.plain;
  auto c = Aead();
  c->Encrypt(s.cipher.data(), static_cast<int32_t>(n));
  c->GetTag(s.tag);
  return s;
}

// from + n must not exceed the size of b; nothing here checks it.
TBytes Slice(const TBytes& b, size_t from, size_t n) {
  return TBytes(b.begin() + static_cast<ptrdiff_t>(from),
                b.begin() + static_cast<ptrdiff_t>(from + n));
}

bool AllZero(const TBytes& b) {
  for (uint8_t x : b)
    if (x != 0) return false;
  return true;
}

TEST(CipherGcm, HooksRunInOrderAndDecryptAuthenticatesFirst) {
  auto c = Aead();
  TBytes data = PseudoRandomBytes(20, 104);
  const TBytes plain = data;
  c->Encrypt(data.data(), 20);
  // 20 bytes make one full block and a tail of 4. Encrypt steps the counter, makes the key stream
  // block and then authenticates the resulting ciphertext.
  EXPECT_EQ(c->Log, (Strings{"StartAuth", "IncrementCounter", "EncryptBlock", "UpdateAuth 16",
                             "IncrementCounter", "EncryptBlock", "UpdateAuth 4", "FinishAuth 20"}));
  EXPECT_EQ(c->Authenticated, data);  // the ciphertext is what gets authenticated
  TBytes tag;
  c->GetTag(tag);
  ASSERT_EQ(tag.size(), 16u);

  auto d = Aead();
  d->SetExpectedTag(tag, 0, 16);
  const TBytes cipher = data;
  d->Decrypt(data.data(), 20);
  // The same steps with UpdateAuth moved ahead of the counter: Decrypt works in place, so the
  // ciphertext has to be authenticated before it is overwritten.
  EXPECT_EQ(d->Log, (Strings{"StartAuth", "UpdateAuth 16", "IncrementCounter", "EncryptBlock",
                             "UpdateAuth 4", "IncrementCounter", "EncryptBlock", "FinishAuth 20"}));
  EXPECT_EQ(d->Authenticated, cipher);  // each block authenticated before it is decrypted
  EXPECT_EQ(data, plain);

  // The key schedule in cmGCM, and cmGCM set on a keyed cipher, build the
  // authentication table; setting the current mode again does nothing.
  auto e = MakeIntf<TToyAeadX>();
  e->SetKey(kKey);
  e->SetMode(cmGCM);
  e->SetMode(cmGCM);
  e->SetKey(kKey);
  // Traced: the first SetKey logs nothing outside GCM, the first SetMode builds the table, the
  // second is a no-op, and the last SetKey builds it again for the new schedule. That makes two
  // entries.
  EXPECT_EQ(e->Log, (Strings{"InitAuthTable", "InitAuthTable"}));
}

TEST(CipherGcm, FailedTagCheckZeroesTheBuffer) {
  // 37 bytes are two blocks and a tail of 5, so the altered byte 36 below lies in the partial
  // block.
  const Sealed s = Seal(37);
  // Holds the right 16 bytes and one more. A comparison limited to the first 16 would accept it,
  // just as one limited to the shorter length would accept the 15-byte prefix.
  TBytes tag17 = s.tag;
  tag17.push_back(0);
  TBytes lastByte = s.tag, firstByte = s.tag;
  lastByte[15] ^= 0x01;
  firstByte[0] ^= 0x80;
  struct Case {
    const char* name;
    TBytes expected;
    TBytes cipher;
    TBytes aad;
  };
  TBytes flipped = s.cipher;
  flipped[36] ^= 0x04;
  TBytes otherAad = kAad;
  otherAad[0] ^= 1;
  const std::vector<Case> cases = {
      {"no expected tag", {}, s.cipher, kAad},
      {"15-byte prefix of the right tag", TBytes(s.tag.begin(), s.tag.begin() + 15), s.cipher,
       kAad},
      {"17 bytes (right tag and one more)", tag17, s.cipher, kAad},
      {"last tag byte differs", lastByte, s.cipher, kAad},
      {"first tag byte differs", firstByte, s.cipher, kAad},
      {"ciphertext changed", s.tag, flipped, kAad},
      {"AAD changed", s.tag, s.cipher, otherAad},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto d = Aead();
    d->SetAuthData(tc.aad);
    // A tag of the wrong length, or none, is taken without complaint here; the refusal comes from
    // Decrypt.
    d->SetExpectedTag(tc.expected, 0, static_cast<int32_t>(tc.expected.size()));
    TBytes data = tc.cipher;
    EXPECT_EQ(ErrorOf([&] { d->Decrypt(data.data(), 37); }),
              "Exception: Encrypted data is corrupt");
    EXPECT_TRUE(AllZero(data));
    // The computed tag is cleared too, so the value that would have matched the altered data does
    // not remain in the object.
    EXPECT_TRUE(AllZero(d->TagBytes()));
  }
  // The right tag still opens it.
  auto d = Aead();
  d->SetExpectedTag(s.tag, 0, 16);
  TBytes data = s.cipher;
  d->Decrypt(data.data(), 37);
  EXPECT_EQ(data, s.plain);
}

TEST(CipherGcm, SecondEncryptWithoutNewIVIsRefused) {
  const TBytes plain = PseudoRandomBytes(24, 105);
  struct Renewal {
    const char* name;
    // Applied between two Encrypts on one cipher; allowed says whether it counts as supplying a
    // new nonce. Moving the counter, clearing the IV or leaving GCM and returning does not.
    std::function<void(TToyAeadX&)> renew;
    bool allowed;
  };
  const std::vector<Renewal> table = {
      {"nothing", [](TToyAeadX&) {}, false},
      {"ClearIV", [](TToyAeadX& c) { c.ClearIV(); }, false},
      {"IncrementCounter", [](TToyAeadX& c) { c.IncrementCounter(); }, false},
      {"SetMode away and back",
       [](TToyAeadX& c) {
         c.SetMode(cmCTR);
         c.SetMode(cmGCM);
       },
       false},
      {"SetIV", [](TToyAeadX& c) { c.SetIV(PseudoRandomBytes(12, 106)); }, true},
      {"SetIVRange",
       [](TToyAeadX& c) {
         TBytes n = PseudoRandomBytes(12, 107);
         c.SetIVRange(n.data(), 0, 12);
       },
       true},
      {"interface SetIV",
       [](TToyAeadX& c) { c.CreateEncryptor()->SetIV(PseudoRandomBytes(20, 108), 4, 12); }, true},
      {"IncrementInvocationCounter", [](TToyAeadX& c) { c.IncrementInvocationCounter(); }, true},
      {"new key", [](TToyAeadX& c) { c.SetKey(kKey); }, true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    auto c = Aead();
    TBytes first = plain;
    c->Encrypt(first.data(), 24);
    row.renew(*c);
    TBytes second = plain;
    std::string err = ErrorOf([&] { c->Encrypt(second.data(), 24); });
    if (row.allowed) {
      EXPECT_EQ(err, "no error");
      // Applies to the "new key" row as well, which sets the same key bytes again: the second
      // ciphertext must still differ from the first.
      EXPECT_NE(second, first);
    } else {
      EXPECT_EQ(err, "Exception: Invalid Initialization Vector");
      // The refusal has to come before the first byte is transformed.
      EXPECT_EQ(second, plain);  // untouched
    }
  }

  // An empty Encrypt is an operation too; Decrypt may repeat on one IV.
  auto c = Aead();
  c->Encrypt(nullptr, 0);
  EXPECT_EQ(ErrorOf([&] { c->Encrypt(nullptr, 0); }), "Exception: Invalid Initialization Vector");
  const Sealed s = Seal(20);
  auto d = Aead();
  for (int i = 0; i < 2; ++i) {
    // The same nonce again, which is fine here: the limit of one operation per nonce applies to
    // Encrypt.
    d->SetIV(kNonce);
    d->SetExpectedTag(s.tag, 0, 16);
    TBytes data = s.cipher;
    d->Decrypt(data.data(), 20);
    EXPECT_EQ(data, s.plain);
  }
}

TEST(CipherGcm, AuthDataIsCopiedAndUsedByEveryOperation) {
  TBytes aad = kAad;
  auto c = MakeIntf<TToyAeadX>();
  c->SetMode(cmGCM);
  c->SetKey(kKey);
  c->SetIV(kNonce);
  c->SetAuthData(aad);
  aad.assign(aad.size(), 0);  // the caller's array changes afterwards
  TBytes data = PseudoRandomBytes(37, 103 + 37), tag;
  c->Encrypt(data.data(), 37);
  c->GetTag(tag);
  // Seal(37) uses the same plaintext with the untouched AAD. If the cipher had kept a reference to
  // aad, the zeros written above would have changed the tag.
  EXPECT_EQ(tag, Seal(37).tag);

  // The range form copies too; Count 0 empties the AAD.
  TBytes buf = PseudoRandomBytes(30, 109);
  c->SetAuthDataRange(buf, 5, 20);
  buf.assign(buf.size(), 0);
  // buf was zeroed after the call, so the expected bytes are taken from a newly generated copy.
  EXPECT_EQ(c->AuthDataBytes(), Slice(PseudoRandomBytes(30, 109), 5, 20));
  c->SetAuthDataRange(buf, 0, 0);
  EXPECT_TRUE(c->AuthDataBytes().empty());
  // 25 + 6 = 31 runs one byte past the 30-byte array.
  EXPECT_EQ(ErrorOf([&] { c->SetAuthDataRange(buf, 25, 6); }),
            "Exception: Invalid input arguments");
}

TEST(CipherGcm, ComputeAuthTagAuthenticatesWithoutTransforming) {
  // Aead() has already keyed the cipher in GCM; the CTR pass shows that the result does not depend
  // on the current mode.
  for (TCipherMode mode : {cmGCM, cmCTR}) {
    SCOPED_TRACE(int(mode));
    auto c = Aead();
    c->SetMode(mode);
    c->Log.clear();
    const TBytes data = PseudoRandomBytes(20, 110);
    TBytes copy = data, tag;
    c->ComputeAuthTag(tag, copy, 0, 20);
    EXPECT_EQ(copy, data);
    EXPECT_EQ(tag.size(), 16u);
    EXPECT_EQ(tag, c->TagBytes());
    // The counter moves once, before the data, as it would for the first block of an Encrypt. No
    // EncryptBlock appears, since nothing is transformed.
    EXPECT_EQ(c->Log, (Strings{"StartAuth", "IncrementCounter", "UpdateAuth 16", "UpdateAuth 4",
                               "FinishAuth 20"}));
    EXPECT_EQ(c->Authenticated, data);
  }
  auto k = MakeIntf<TToyAeadX>();
  TBytes tag;
  EXPECT_EQ(ErrorOf([&] { k->ComputeAuthTag(tag, TBytes(4), 0, 4); }),
            "Exception: TToyAead is not initialized. Set Key first");
}

TEST(CipherGcm, ModePreconditions) {
  auto small = MakeIntf<TToy8>();
  EXPECT_EQ(ErrorOf([&] { small->SetMode(cmGCM); }),
            "Exception: GCM supports only symmetric block ciphers whose block size is 128 bits");
  // The refused SetMode leaves the previous mode in place. With or without a key, the block size
  // decides.
  EXPECT_EQ(small->GetMode(), cmCBC);
  small->SetKey(kKey);
  EXPECT_EQ(ErrorOf([&] { small->SetMode(cmGCM); }),
            "Exception: GCM supports only symmetric block ciphers whose block size is 128 bits");

  // A 16-byte block cipher takes cmGCM before or after its key.
  auto before = MakeIntf<TToy16>();
  EXPECT_EQ(ErrorOf([&] { before->SetMode(cmGCM); }), "no error");
  auto after = MakeIntf<TToy16>();
  after->SetKey(kKey);
  EXPECT_EQ(ErrorOf([&] { after->SetMode(cmGCM); }), "no error");

  TBytes tag;
  for (TCipherMode mode : {cmECB, cmCBC, cmCTR}) {
    auto c = Aead();
    c->SetMode(mode);
    EXPECT_EQ(ErrorOf([&] { c->GetTag(tag); }), "Exception: GCM mode must be used");
  }
  EXPECT_EQ(ErrorOf([&] { after->SetMode(static_cast<TCipherMode>(4)); }),
            "Exception: Invalid input arguments");
  // An unknown mode value is refused without disturbing the mode already set.
  EXPECT_EQ(after->GetMode(), cmGCM);
}

// An AEAD cipher given no usable nonce must not fall back on the one it had:
// each refused form raises, and the next Encrypt is refused (the data stays
// as it was) until a nonce is accepted.
TEST(CipherGcm, RefusedNonceLeavesNoNonceOnTheAeadCiphers) {
  // Inside this test the name hides the Aead() helper. make builds a new cipher for each
  // combination, so no nonce carries over from the previous pass.
  struct Aead {
    const char* name;
    std::function<TIntfPtr<TSymmetricAlgorithm>()> make;
    size_t keySize;
  };
  const std::vector<Aead> ciphers = {
      {"AES-GCM", [] { return TIntfPtr<TSymmetricAlgorithm>(MakeIntf<TExposed<TCipher_Rijndael>>()); }, 16},
      {"ChaCha20-Poly1305",
       [] { return TIntfPtr<TSymmetricAlgorithm>(MakeIntf<TExposed<TCipher_Chacha20Poly1305>>()); }, 32},
  };
  struct Refusal {
    const char* name;
    std::function<void(TSymmetricAlgorithm&)> set;
  };
  const std::vector<Refusal> refusals = {
      {"empty array", [](TSymmetricAlgorithm& c) { c.SetIV(TBytes()); }},
      {"empty range", [](TSymmetricAlgorithm& c) { c.SetIV(kNonce, 0, 0); }},
      {"range past the end", [](TSymmetricAlgorithm& c) { c.SetIV(kNonce, 4, 12); }},
  };
  const TBytes plain = PseudoRandomBytes(40, 120);
  for (const Aead& cipher : ciphers) {
    for (const Refusal& refusal : refusals) {
      // Covers both states: a nonce that is set but unused, which a refused SetIV must take away,
      // and one already spent by an Encrypt.
      for (bool usedBefore : {false, true}) {
        SCOPED_TRACE(std::string(cipher.name) + ", " + refusal.name + (usedBefore ? ", after an Encrypt" : ""));
        TIntfPtr<TSymmetricAlgorithm> c = cipher.make();
        c->SetMode(cmGCM);
        c->SetKey(PseudoRandomBytes(cipher.keySize, 121));
        c->SetIV(kNonce);
        TBytes data = plain;
        if (usedBefore) c->Encrypt(data.data(), static_cast<int32_t>(data.size()));
        // Only the fact of an error is checked, not its text, as the refused forms need not share
        // one message.
        EXPECT_NE(ErrorOf([&] { refusal.set(*c); }), "no error");
        data = plain;
        EXPECT_EQ(ErrorOf([&] { c->Encrypt(data.data(), static_cast<int32_t>(data.size())); }),
                  "Exception: Invalid Initialization Vector");
        EXPECT_EQ(data, plain);
        // Recovery: one accepted nonce is enough, and neither the key nor the mode has to be set
        // again.
        c->SetIV(PseudoRandomBytes(12, 122));
        EXPECT_EQ(ErrorOf([&] { c->Encrypt(data.data(), static_cast<int32_t>(data.size())); }), "no error");
        EXPECT_NE(data, plain);
      }
    }
  }
  // A cipher without a nonce still takes an empty IV as "no change".
  auto plainMode = MakeIntf<TExposed<TCipher_Rijndael>>();
  plainMode->SetMode(cmCBC);
  plainMode->SetKey(kKey);
  EXPECT_EQ(ErrorOf([&] { plainMode->SetIV(TBytes()); }), "no error");
}

}  // namespace
}  // namespace tavrin::testing
