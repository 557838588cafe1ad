// Word-array kernels behind TBigInteger: unsigned magnitudes, least
// significant word first. Lengths are word counts; a normalised magnitude
// has no zero top word (zero has length 0). Callers size every output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/bigint/zeroing_words.h"

namespace tavrin::bigint {

using Word = uint32_t;
using DWord = uint64_t;

// Length without zero top words.
inline size_t NormLen(const Word* a, size_t n) noexcept {
  while (n > 0 && a[n - 1] == 0) --n;
  return n;
}

// -1, 0, 1 for normalised magnitudes.
int Cmp(const Word* a, size_t an, const Word* b, size_t bn) noexcept;

// r[0..an) := a + b for an >= bn; returns the carry out of word an - 1.
// r may be a.
Word Add(Word* r, const Word* a, size_t an, const Word* b, size_t bn) noexcept;
// r[0..an) := a - b with a >= b as numbers (an >= bn); returns the borrow.
// r may be a.
Word Sub(Word* r, const Word* a, size_t an, const Word* b, size_t bn) noexcept;
// r[0..an+bn) := a · b (schoolbook on 64-bit limbs, zero limbs of a
// skipped). r must not overlap a or b.
void Mul(Word* r, const Word* a, size_t an, const Word* b, size_t bn);
// r[0..count) := (a · b) mod 2^(32·count), forming only the words below
// count. r must not overlap a or b.
void MulLow(Word* r, const Word* a, size_t an, const Word* b, size_t bn, size_t count);
// q[0..n) := a / d (d != 0); returns a mod d. q may be a.
Word DivRemWord(Word* q, const Word* a, size_t n, Word d) noexcept;
// Knuth's algorithm D: q[0..m-n+1) := u / v, r[0..n) := u mod v, for
// m >= n >= 2 and v[n-1] != 0. Work holds m + n + 1 words.
void DivRem(Word* q, Word* r, const Word* u, size_t m, const Word* v, size_t n, Word* work) noexcept;
// *q := a / b and *r := a mod b for normalised magnitudes with b non-zero;
// either output may be null and neither may be an input. The outputs come
// back normalised (Size() = used words, 0 for zero).
void DivMod(const Word* a, size_t an, const Word* b, size_t bn, TZeroingWordBuffer* q,
            TZeroingWordBuffer* r);

}  // namespace tavrin::bigint
