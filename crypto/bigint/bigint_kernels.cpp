// Word-array kernels of TBigInteger (see bigint_kernels.h). Values are
// 32-bit words, as the representation prescribes; products are formed on
// pairs of words (64-bit limbs with 128-bit intermediates), which gives the
// same words with a quarter of the multiplications. Product scratch is
// wiped before it is released.
#include "crypto/bigint/bigint_kernels.h"

#include <algorithm>
#include <memory>

#include "crypto/kq_utils.h"

namespace tavrin::bigint {

int Cmp(const Word* a, size_t an, const Word* b, size_t bn) noexcept {
  if (an != bn) return an < bn ? -1 : 1;
  for (size_t i = an; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

Word Add(Word* r, const Word* a, size_t an, const Word* b, size_t bn) noexcept {
  DWord carry = 0;
  size_t i = 0;
  for (; i < bn; ++i) {
    carry += static_cast<DWord>(a[i]) + b[i];
    r[i] = static_cast<Word>(carry);
    carry >>= 32;
  }
  for (; i < an; ++i) {
    carry += a[i];
    r[i] = static_cast<Word>(carry);
    carry >>= 32;
  }
  return static_cast<Word>(carry);
}

Word Sub(Word* r, const Word* a, size_t an, const Word* b, size_t bn) noexcept {
  Word borrow = 0;
  size_t i = 0;
  for (; i < bn; ++i) {
    DWord d = static_cast<DWord>(a[i]) - b[i] - borrow;
    r[i] = static_cast<Word>(d);
    borrow = static_cast<Word>(d >> 63);
  }
  for (; i < an; ++i) {
    DWord d = static_cast<DWord>(a[i]) - borrow;
    r[i] = static_cast<Word>(d);
    borrow = static_cast<Word>(d >> 63);
  }
  return borrow;
}

namespace {

__extension__ typedef unsigned __int128 QWord;

// Pairs of words as 64-bit limbs (an odd count gets a zero high half).
void ToLimbs(uint64_t* out, const Word* a, size_t n) noexcept {
  for (size_t i = 0; 2 * i < n; ++i)
    out[i] = a[2 * i] | (2 * i + 1 < n ? static_cast<uint64_t>(a[2 * i + 1]) << 32 : 0);
}

constexpr size_t kStackLimbs = 72;  // operands up to 4608 bits stay on the stack

}  // namespace

void MulLow(Word* r, const Word* a, size_t an, const Word* b, size_t bn, size_t count) {
  // The product is formed on 64-bit limbs (a quarter of the word
  // multiplications); the words are the same.
  const size_t al = (an + 1) / 2;
  const size_t bl = (bn + 1) / 2;
  const size_t rl = std::min(al + bl, (count + 1) / 2);  // limbs kept
  uint64_t stackBuf[4 * kStackLimbs];
  std::unique_ptr<uint64_t[]> heapBuf;
  const size_t need = al + bl + rl;
  uint64_t* buf = stackBuf;
  if (need > sizeof stackBuf / sizeof stackBuf[0]) {
    heapBuf.reset(new uint64_t[need]);
    buf = heapBuf.get();
  }
  uint64_t* a64 = buf;
  uint64_t* b64 = buf + al;
  uint64_t* r64 = buf + al + bl;
  ToLimbs(a64, a, an);
  ToLimbs(b64, b, bn);
  for (size_t i = 0; i < rl; ++i) r64[i] = 0;
  for (size_t i = 0; i < al && i < rl; ++i) {
    const uint64_t ai = a64[i];
    if (ai == 0) continue;
    const size_t jEnd = std::min(bl, rl - i);
    QWord carry = 0;
    for (size_t j = 0; j < jEnd; ++j) {
      carry += static_cast<QWord>(ai) * b64[j] + r64[i + j];
      r64[i + j] = static_cast<uint64_t>(carry);
      carry >>= 64;
    }
    if (i + jEnd < rl) r64[i + jEnd] = static_cast<uint64_t>(carry);
  }
  for (size_t i = 0; i < count; ++i) r[i] = i / 2 < rl ? static_cast<Word>(r64[i / 2] >> (32 * (i % 2))) : 0;
  SecureZero(buf, need * sizeof(uint64_t));
}

void Mul(Word* r, const Word* a, size_t an, const Word* b, size_t bn) {
  MulLow(r, a, an, b, bn, an + bn);
}

Word DivRemWord(Word* q, const Word* a, size_t n, Word d) noexcept {
  DWord rem = 0;
  for (size_t i = n; i-- > 0;) {
    DWord cur = (rem << 32) | a[i];
    q[i] = static_cast<Word>(cur / d);
    rem = cur % d;
  }
  return static_cast<Word>(rem);
}

void DivRem(Word* q, Word* r, const Word* u, size_t m, const Word* v, size_t n, Word* work) noexcept {
  // Normalise so that the divisor's top bit is set: vn = v << s, un = u << s
  // (one word longer). Shifts go through 64 bits so s = 0 needs no branch.
  const int s = __builtin_clz(v[n - 1]);
  Word* vn = work;
  Word* un = work + n;
  for (size_t i = n - 1; i > 0; --i)
    vn[i] = static_cast<Word>((static_cast<DWord>(v[i]) << s) | (static_cast<DWord>(v[i - 1]) >> (32 - s)));
  vn[0] = static_cast<Word>(static_cast<DWord>(v[0]) << s);
  un[m] = static_cast<Word>(static_cast<DWord>(u[m - 1]) >> (32 - s));
  for (size_t i = m - 1; i > 0; --i)
    un[i] = static_cast<Word>((static_cast<DWord>(u[i]) << s) | (static_cast<DWord>(u[i - 1]) >> (32 - s)));
  un[0] = static_cast<Word>(static_cast<DWord>(u[0]) << s);

  const DWord base = DWord{1} << 32;
  const DWord vTop = vn[n - 1];
  const DWord vNext = vn[n - 2];
  for (size_t j = m - n + 1; j-- > 0;) {
    // Estimate from the top two words, corrected with the third.
    const DWord num = (static_cast<DWord>(un[j + n]) << 32) | un[j + n - 1];
    DWord qhat = num / vTop;
    DWord rhat = num % vTop;
    while (qhat >= base || qhat * vNext > ((rhat << 32) | un[j + n - 2])) {
      --qhat;
      rhat += vTop;
      if (rhat >= base) break;
    }
    // un[j..j+n] -= qhat · vn.
    DWord mulCarry = 0;
    Word borrow = 0;
    for (size_t i = 0; i < n; ++i) {
      const DWord p = qhat * vn[i] + mulCarry;
      mulCarry = p >> 32;
      const DWord d = static_cast<DWord>(un[i + j]) - static_cast<Word>(p) - borrow;
      un[i + j] = static_cast<Word>(d);
      borrow = static_cast<Word>(d >> 63);
    }
    const DWord top = static_cast<DWord>(un[j + n]) - mulCarry - borrow;
    un[j + n] = static_cast<Word>(top);
    if (top >> 63) {
      // The estimate was one too large: add the divisor back once.
      --qhat;
      DWord carry = 0;
      for (size_t i = 0; i < n; ++i) {
        carry += static_cast<DWord>(un[i + j]) + vn[i];
        un[i + j] = static_cast<Word>(carry);
        carry >>= 32;
      }
      un[j + n] = static_cast<Word>(un[j + n] + carry);
    }
    q[j] = static_cast<Word>(qhat);
  }
  // Remainder: un >> s.
  for (size_t i = 0; i < n; ++i)
    r[i] = static_cast<Word>((static_cast<DWord>(un[i]) >> s) | (static_cast<DWord>(un[i + 1]) << (32 - s)));
}

void DivMod(const Word* a, size_t an, const Word* b, size_t bn, TZeroingWordBuffer* q,
            TZeroingWordBuffer* r) {
  if (Cmp(a, an, b, bn) < 0) {
    if (q) q->Resize(0);
    if (r) {
      r->Resize(an);
      for (size_t i = 0; i < an; ++i) (*r)[i] = a[i];
    }
    return;
  }
  TZeroingWordBuffer quot(an - bn + 1);
  if (bn == 1) {
    const Word rem = DivRemWord(quot.Words(), a, an, b[0]);
    if (r) {
      r->Resize(1);
      (*r)[0] = rem;
      r->Resize(NormLen(r->Words(), 1));
    }
  } else {
    TZeroingWordBuffer rem(bn);
    TZeroingWordBuffer work(an + bn + 1);
    DivRem(quot.Words(), rem.Words(), a, an, b, bn, work.Words());
    if (r) {
      rem.Resize(NormLen(rem.Words(), bn));
      r->Swap(rem);
    }
  }
  if (q) {
    quot.Resize(NormLen(quot.Words(), quot.Size()));
    q->Swap(quot);
  }
}

}  // namespace tavrin::bigint
