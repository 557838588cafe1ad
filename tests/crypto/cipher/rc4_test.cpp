// RC4: RFC 6229 key streams, agreement with Cryptodome ARC4 (keys of 5 to
// 256 bytes) and openssl enc, stream continuation across calls, restart by
// ResetFeedback, and the key-size and empty-IV rules.
#include "crypto/cipher/rc4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/cipher/cipher_fixtures.h"
#include "crypto/cipher/cipher_texts.h"
#include "crypto/crypto_test_util.h"

namespace tavrin {
namespace {

using testing::ErrorOf;
using testing::PseudoRandomBytes;
using testing::ToHex;

// Checks TCipher_RC4 against outside implementations first and then against its own output. Rc4()
// returns a newly keyed cipher whose stream stands at byte 0, so a test that wants continuation
// keeps one object and a test that wants a restart asks for another. RC4 XORs its stream into the
// data, which is why buffers of zeros are encrypted where the bare key stream is wanted.
TIntfPtr<TCipher_RC4> Rc4(const TBytes& key) {
  auto c = MakeIntf<TCipher_RC4>();
  c->SetMode(cmECB);
  c->SetKey(key);
  return c;
}

// Byte i holds i + 1, so Seq(5) is 01 02 03 04 05. The cast would wrap at n = 256; the rows below
// stop at 16.
TBytes Seq(size_t n) {
  TBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
  return b;
}

// Key stream bytes at offset 0 and 16 of RFC 6229, for keys 01 02 03 ...
TEST(Rc4, Rfc6229KeyStreams) {
  struct Row {
    size_t keyLength;
    const char* stream;
  };
  const Row rows[] = {
      {5, "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"},
      {16, "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c"},
  };
  for (const Row& r : rows) {
    auto c = Rc4(Seq(r.keyLength));
    // Zeros XORed with the stream leave the stream itself, and 32 bytes span both the offset 0 and
    // the offset 16 entries.
    TBytes ks(32, 0);
    c->Encrypt(ks.data(), 32);
    EXPECT_EQ(ToHex(ks), r.stream) << r.keyLength;
  }
}

TEST(Rc4, AgreesWithCryptodomeAndOpenssl) {
  std::vector<size_t> lengths = {5, 6, 7, 8, 13, 16, 24, 32, 64, 100, 128, 255, 256};
  TBytes data = PseudoRandomBytes(1000, 42);
  testing::ScratchDir dir;
  std::string in = dir.Write("data.bin", data);
  std::string script = dir.Write("arc4.py",
      "import sys\n"
      "from Cryptodome.Cipher import ARC4\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "for k in sys.argv[2:]: print(ARC4.new(bytes.fromhex(k)).encrypt(d).hex())\n");
  std::string args;
  std::vector<TBytes> keys;
  for (size_t n : lengths) {
    keys.push_back(PseudoRandomBytes(n, 1000 + n));
    // The script prints one line per argument in argument order, so want[i] belongs to keys[i].
    args += " " + ToHex(keys.back());
  }
  auto want = testing::Lines(testing::RunCommand("/usr/bin/python3 " + script + " " + in + args));
  // Fatal, because the loop indexes want by the key count; a failed script would otherwise be read
  // past its end.
  ASSERT_EQ(want.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    TBytes out = data;
    Rc4(keys[i])->Encrypt(out.data(), static_cast<int32_t>(out.size()));
    EXPECT_EQ(ToHex(out), want[i]) << keys[i].size();
    // Decrypt is the same stream.
    Rc4(keys[i])->Decrypt(out.data(), static_cast<int32_t>(out.size()));
    EXPECT_EQ(out, data);
  }
  // openssl takes 16-byte keys (rc4) and 5-byte keys (rc4-40).
  for (const char* cipher : {"rc4", "rc4-40"}) {
    TBytes key = PseudoRandomBytes(std::string(cipher) == "rc4" ? 16 : 5, 7);
    // -K passes the raw key, so no password derivation takes part. od and tr reduce the output to
    // one run of lowercase hex, the form ToHex is compared in.
    std::string hex = testing::RunCommand("openssl enc -provider legacy -provider default -" +
                                          std::string(cipher) + " -nosalt -K " + ToHex(key) +
                                          " -in " + in + " | od -An -v -tx1 | tr -d ' \\n'");
    TBytes out = data;
    Rc4(key)->Encrypt(out.data(), static_cast<int32_t>(out.size()));
    EXPECT_EQ(ToHex(out), hex) << cipher;
  }
}

TEST(Rc4, StreamContinuesAndRestarts) {
  TBytes key = PseudoRandomBytes(16, 3);
  TBytes whole(40, 0);
  Rc4(key)->Encrypt(whole.data(), 40);

  auto c = Rc4(key);
  TBytes split(40, 0);
  c->Encrypt(split.data(), 10);
  c->Encrypt(split.data() + 10, 30);
  EXPECT_EQ(split, whole);

  // ResetFeedback (and EncryptInPlace, which ends in it) restart the stream.
  TBytes again(30, 0);
  // c has already used 40 stream bytes; without the reset this would return bytes 40 to 69.
  c->ResetFeedback();
  c->Encrypt(again.data(), 30);
  EXPECT_EQ(again, TBytes(whole.begin(), whole.begin() + 30));
  TBytes first(10, 0), second(10, 0);
  // The 30 bytes just taken must be undone by hand. The second EncryptInPlace needs no reset, as
  // the first ended in one.
  c->ResetFeedback();
  c->EncryptInPlace(first.data(), 10);
  c->EncryptInPlace(second.data(), 10);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, TBytes(whole.begin(), whole.begin() + 10));

  // An empty IV changes nothing: the stream goes on.
  auto d = Rc4(key);
  TBytes a(10, 0), b(30, 0);
  d->Encrypt(a.data(), 10);
  d->SetIV(TBytes{});
  d->SetIV(TBytes{}, 0, 0);
  d->Encrypt(b.data(), 30);
  EXPECT_EQ(b, TBytes(whole.begin() + 10, whole.end()));
}

TEST(Rc4, KeySizes) {
  auto c = MakeIntf<TCipher_RC4>();
  const std::string msg = "Exception: " + std::string(Format(SInvalidKeySize, "TCipher_RC4", 5, 256));
  // 0 is the empty key; 4 and 257 lie one step outside the 5..256 range.
  for (size_t n : {0, 4, 257}) EXPECT_EQ(ErrorOf([&] { c->SetKey(TBytes(n, 1)); }), msg) << n;
  EXPECT_FALSE(c->IsInitialized());
  for (size_t n : {5, 256}) EXPECT_EQ(ErrorOf([&] { c->SetKey(TBytes(n, 1)); }), "no error") << n;
  EXPECT_EQ(c->GetInputBlockSize(), 1);
}

}  // namespace
}  // namespace tavrin
