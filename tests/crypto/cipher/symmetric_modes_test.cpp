// ECB, CBC and CTR over the toy ciphers: the exact bytes of each mode's rule
// (computed here from the raw block transform), tails, chaining across calls,
// EncryptInPlace, the buffer forms, and that a cipher pipelining whole-block
// runs through the bulk hook gives the same bytes, counter and chain.
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "crypto/cipher/cipher_fixtures.h"
#include "crypto/crypto_test_util.h"

namespace tavrin::testing {
namespace {

TBytes Xor(const TBytes& a, const uint8_t* b, size_t n) {
  TBytes r(a.begin(), a.begin() + static_cast<ptrdiff_t>(n));
  for (size_t i = 0; i < n; ++i) r[i] ^= b[i];
  return r;
}

TBytes Slice(const TBytes& b, size_t from, size_t n) {
  return TBytes(b.begin() + static_cast<ptrdiff_t>(from),
                b.begin() + static_cast<ptrdiff_t>(from + n));
}

TBytes Concat(const TBytes& a, const TBytes& b) {
  TBytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

TIntfPtr<TToy16> Keyed(TCipherMode mode, const TBytes& iv) {
  auto c = MakeIntf<TToy16>();
  c->SetMode(mode);
  c->SetKey(PseudoRandomBytes(16, 7));
  c->SetIV(iv);
  return c;
}

TEST(CipherModes, CbcTwentyBytesTailIsKeyStreamOfFeedback) {
  const TBytes iv = PseudoRandomBytes(16, 1), plain = PseudoRandomBytes(20, 2);
  auto c = Keyed(cmCBC, iv);

  // Expected by the rule: c0 = E(p0 ^ IV); ks = E(c0); tail = p ^ ks;
  // Feedback = c0 ^ ks.
  TBytes c0 = Xor(Slice(plain, 0, 16), iv.data(), 16);
  c->RawEncrypt(c0.data());
  TBytes ks = c0;
  c->RawEncrypt(ks.data());
  TBytes want = Concat(c0, Xor(Slice(plain, 16, 4), ks.data(), 4));
  TBytes wantFeedback = Xor(c0, ks.data(), 16);

  TBytes data = plain;
  c->Encrypt(data.data(), 20);
  EXPECT_EQ(ToHex(data), ToHex(want));
  EXPECT_EQ(ToHex(c->FeedbackBytes()), ToHex(wantFeedback));
  EXPECT_EQ(c->IVBytes(), iv);  // CBC never changes the IV

  auto d = Keyed(cmCBC, iv);
  d->Decrypt(data.data(), 20);
  EXPECT_EQ(data, plain);
  EXPECT_EQ(ToHex(d->FeedbackBytes()), ToHex(wantFeedback));
}

TEST(CipherModes, CbcChainContinuesAcrossCallsAndEncryptInPlaceRestarts) {
  const TBytes iv = PseudoRandomBytes(16, 3), plain = PseudoRandomBytes(84, 4);
  TBytes whole = plain;
  Keyed(cmCBC, iv)->Encrypt(whole.data(), 84);

  // Splits at block boundaries give the one-shot result; the tail only at
  // the end.
  for (int split : {0, 16, 32, 48, 64, 80}) {
    SCOPED_TRACE(split);
    auto c = Keyed(cmCBC, iv);
    TBytes data = plain;
    c->Encrypt(data.data(), split);
    c->Encrypt(data.data() + split, 84 - split);
    EXPECT_EQ(data, whole);
    auto d = Keyed(cmCBC, iv);
    d->Decrypt(data.data(), split);
    d->Decrypt(data.data() + split, 84 - split);
    EXPECT_EQ(data, plain);
  }

  // Two tailed calls chain through the tail's Feedback; decrypting with the
  // same call pattern restores both.
  {
    auto c = Keyed(cmCBC, iv);
    TBytes data = plain;
    c->Encrypt(data.data(), 20);
    c->Encrypt(data.data() + 20, 20);
    TBytes fresh = plain;
    Keyed(cmCBC, iv)->Encrypt(fresh.data() + 20, 20);
    EXPECT_NE(Slice(data, 20, 20), Slice(fresh, 20, 20));  // chained, not restarted
    c->ResetFeedback();
    c->Decrypt(data.data(), 20);
    c->Decrypt(data.data() + 20, 20);
    EXPECT_EQ(data, plain);
  }

  // EncryptInPlace starts from the IV every time.
  auto c = Keyed(cmCBC, iv);
  TBytes a = plain, b = plain;
  c->EncryptInPlace(a.data(), 36);
  c->EncryptInPlace(b.data(), 36);
  EXPECT_EQ(a, b);
  EXPECT_EQ(Slice(a, 0, 32), Slice(whole, 0, 32));
  EXPECT_EQ(c->FeedbackBytes(), iv);
}

TEST(CipherModes, CtrTwentyThenTwelveUsesThreeCounterBlocks) {
  TBytes iv = PseudoRandomBytes(16, 5);
  iv[15] = 0xFE;  // the second step carries into byte 14
  const TBytes plain = PseudoRandomBytes(32, 6);
  auto c = Keyed(cmCTR, iv);

  TBytes counters[4];
  counters[0] = iv;
  for (int i = 1; i < 4; ++i) {
    counters[i] = counters[i - 1];
    for (int j = 15; j >= 1; --j)
      if (++counters[i][j] != 0) break;
  }
  TBytes stream;
  for (int i = 0; i < 3; ++i) {
    TBytes ks = counters[i];
    c->RawEncrypt(ks.data());
    stream = Concat(stream, ks);
  }
  // First call: block 0 and 4 bytes of block 1; second call: 12 bytes of
  // block 2 (the rest of block 1 is dropped).
  TBytes want = Concat(Xor(Slice(plain, 0, 20), stream.data(), 20),
                       Xor(Slice(plain, 20, 12), stream.data() + 32, 12));

  TBytes data = plain;
  c->Encrypt(data.data(), 20);
  EXPECT_EQ(c->IVBytes(), counters[2]);
  c->Encrypt(data.data() + 20, 12);
  EXPECT_EQ(ToHex(data), ToHex(want));
  EXPECT_EQ(c->IVBytes(), counters[3]);

  auto d = Keyed(cmCTR, iv);
  d->Decrypt(data.data(), 20);
  d->Decrypt(data.data() + 20, 12);
  EXPECT_EQ(data, plain);
}

TEST(CipherModes, EcbWholeBlocksAndThePartialTail) {
  const TBytes plain = PseudoRandomBytes(48, 8);
  auto c = Keyed(cmECB, TBytes{});
  TBytes data = plain;
  c->Encrypt(data.data(), 48);
  for (size_t k = 0; k < 3; ++k) {
    TBytes block = Slice(plain, 16 * k, 16);
    c->RawEncrypt(block.data());
    EXPECT_EQ(Slice(data, 16 * k, 16), block);
  }
  c->Decrypt(data.data(), 48);
  EXPECT_EQ(data, plain);

  // A block cipher's partial tail could never be decrypted: refused before
  // any byte changes, in both directions.
  for (int n : {5, 20, 47}) {
    SCOPED_TRACE(n);
    TBytes d = plain;
    EXPECT_EQ(ErrorOf([&] { c->Encrypt(d.data(), n); }), "Exception: Invalid message length");
    EXPECT_EQ(ErrorOf([&] { c->Decrypt(d.data(), n); }), "Exception: Invalid message length");
    EXPECT_EQ(d, plain);
  }
}

TEST(CipherModes, EcbStreamCipherTakesAnyLengthAndContinuesTheStream) {
  const TBytes plain = PseudoRandomBytes(40, 9);
  auto whole = MakeIntf<TToyStreamX>();
  whole->SetMode(cmECB);
  whole->SetKey(PseudoRandomBytes(7, 10));
  TBytes w = plain;
  whole->Encrypt(w.data(), 40);

  auto split = MakeIntf<TToyStreamX>();
  split->SetMode(cmECB);
  split->SetKey(PseudoRandomBytes(7, 10));
  TBytes s = plain;
  split->Encrypt(s.data(), 10);  // 1 block + 2-byte tail
  split->Encrypt(s.data() + 10, 30);
  EXPECT_EQ(s, w);

  // ResetFeedback restarts the stream, and EncryptInPlace does after each call.
  split->ResetFeedback();
  TBytes a = plain, b = plain;
  split->EncryptInPlace(a.data(), 13);
  split->EncryptInPlace(b.data(), 13);
  EXPECT_EQ(a, b);
  EXPECT_EQ(Slice(a, 0, 13), Slice(w, 0, 13));
}

TEST(CipherModes, BufferFormsCopyThenTransform) {
  const TBytes iv = PseudoRandomBytes(16, 11), plain = PseudoRandomBytes(37, 12);
  TBytes want = plain;
  Keyed(cmCTR, iv)->Encrypt(want.data(), 37);

  auto c = Keyed(cmCTR, iv);
  TBytes out(37);
  c->EncryptBuffer(plain.data(), out.data(), 37);
  EXPECT_EQ(out, want);
  c->SetIV(iv);
  TBytes back(37);
  c->DecryptBuffer(out.data(), back.data(), 37);
  EXPECT_EQ(back, plain);

  // Offsets on both sides; the source is left alone.
  c->SetIV(iv);
  TBytes src = Concat(TBytes(3, 0xEE), plain), dst(45, 0xCC);
  c->EncryptBlocks(src.data(), 3, 37, dst.data(), 5);
  EXPECT_EQ(Slice(src, 3, 37), plain);
  EXPECT_EQ(Slice(dst, 5, 37), want);
  EXPECT_EQ(Slice(dst, 0, 5), TBytes(5, 0xCC));
  EXPECT_EQ(Slice(dst, 42, 3), TBytes(3, 0xCC));

  TBytes x = plain;
  EXPECT_EQ(ErrorOf([&] { c->Encrypt(x.data(), -1); }), "Exception: Invalid input arguments");
  EXPECT_EQ(ErrorOf([&] { c->EncryptBlocks(x.data(), -1, 4, x.data(), 0); }),
            "Exception: Invalid input arguments");
  EXPECT_EQ(x, plain);
}

// The pipelined fixture must leave exactly what the per-block rule leaves.
struct RunState {
  TBytes data, iv, feedback, tag;
};

template <class Cipher>
RunState RunMode(TCipherMode mode, bool decrypt, const std::vector<int>& calls, uint64_t seed,
                 int* runBlocks = nullptr) {
  const TBytes key = PseudoRandomBytes(32, seed), aad = PseudoRandomBytes(19, seed + 2);
  auto c = MakeIntf<Cipher>();
  c->SetMode(mode);
  c->SetKey(key);
  c->SetIV(PseudoRandomBytes(16, seed + 1));
  c->SetAuthData(aad);
  int total = 0;
  for (int n : calls) total += n;
  RunState st;
  st.data = PseudoRandomBytes(static_cast<size_t>(total), seed + 3);
  int pos = 0;
  for (int n : calls) {
    uint8_t* chunk = st.data.data() + pos;
    if (mode == cmGCM) {
      const TBytes nonce = PseudoRandomBytes(12, seed + 5 + static_cast<uint64_t>(pos));
      c->SetIV(nonce);
      if (decrypt) {
        // Ciphertext and tag from the per-block reference; the cipher under
        // test must accept the tag and give the plaintext back.
        auto ref = MakeIntf<TToyAeadX>();
        ref->SetMode(cmGCM);
        ref->SetKey(key);
        ref->SetIV(nonce);
        ref->SetAuthData(aad);
        const TBytes plain(chunk, chunk + n);
        ref->Encrypt(chunk, n);
        TBytes tag;
        ref->GetTag(tag);
        c->SetExpectedTag(tag, 0, 16);
        EXPECT_EQ(ErrorOf([&] { c->Decrypt(chunk, n); }), "no error");
        EXPECT_EQ(TBytes(chunk, chunk + n), plain);
      } else {
        c->Encrypt(chunk, n);
      }
    } else if (decrypt) {
      c->Decrypt(chunk, n);
    } else {
      c->Encrypt(chunk, n);
    }
    pos += n;
  }
  st.iv = c->IVBytes();
  st.feedback = c->FeedbackBytes();
  st.tag = c->TagBytes();
  if constexpr (std::is_same_v<Cipher, TToyAeadPipelinedX>)
    if (runBlocks) *runBlocks = c->RunBlocks;
  return st;
}

TEST(CipherModes, BulkHookPipeliningMatchesThePerBlockRule) {
  const std::vector<std::vector<int>> patterns = {
      {0}, {15}, {16}, {17}, {64}, {100}, {16, 16}, {20, 12}, {33, 0, 47}, {128, 5, 64}};
  for (TCipherMode mode : {cmECB, cmCBC, cmCTR, cmGCM}) {
    for (bool decrypt : {false, true}) {
      for (const auto& calls : patterns) {
        bool partial = false;
        int blocks = 0;
        for (int n : calls) partial |= n % 16 != 0, blocks += n / 16;
        if (mode == cmECB && partial) continue;
        SCOPED_TRACE(::testing::Message() << "mode " << int(mode) << " decrypt " << decrypt
                                        << " first call " << calls[0]);
        int runBlocks = 0;
        RunState a = RunMode<TToyAeadX>(mode, decrypt, calls, 40);
        RunState b = RunMode<TToyAeadPipelinedX>(mode, decrypt, calls, 40, &runBlocks);
        EXPECT_EQ(ToHex(a.data), ToHex(b.data));
        EXPECT_EQ(ToHex(a.iv), ToHex(b.iv));
        EXPECT_EQ(ToHex(a.feedback), ToHex(b.feedback));
        EXPECT_EQ(ToHex(a.tag), ToHex(b.tag));
        EXPECT_EQ(runBlocks, blocks);  // whole blocks only; tails stay in the base
      }
    }
  }
}

}  // namespace
}  // namespace tavrin::testing
