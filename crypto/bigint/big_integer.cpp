// TBigInteger: representation, constructors, additive and multiplicative
// arithmetic, division, comparisons, bits and conversions. The modular
// operations (Barrett cache, ModPow, ModInverse, GCD) are in
// big_integer_modular.cpp.
//
// Every result is built through SetWords/SetMagnitude, which end in
// Canonicalize: that is the one place where the canonical form (see the
// header) is established, and it also refills the spare words with the sign
// word. Additions, subtractions, shifts and bitwise operations work on the
// infinitely sign-extended words directly; multiplication and division work
// on magnitudes.
#include "crypto/bigint/big_integer.h"

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "crypto/bigint/bigint_kernels.h"

namespace tavrin {

using bigint::DWord;
using bigint::Word;

namespace {

// This is the sign word of a negative value. The radix loops also use it as the largest value that
// fits in one word.
constexpr Word kOnes = 0xFFFFFFFFu;

[[noreturn]] void RaiseKq(TKqErrorCode code) { throw EKqError(code); }

[[noreturn]] void RaiseDivByZero() { throw EDivByZero("Division by zero"); }

// Lower-case letters give -1, so callers pass the character through UpperAscii first. Letters run
// up to Z = 35, and comparing the result with the radix is left to the caller.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

}  // namespace

// ---------------------------------------------------------------------------
// Representation.

TBigInteger::TBigInteger() = default;

TBigInteger::~TBigInteger() = default;  // data_ wipes itself

// The sign sits in the word at index length_, not in the top bit of the number: one word 80000000
// is 2^31 when the next word is 0 and -2^31 when it is FFFFFFFF. Code that changes length_ must
// therefore leave a correct word at the new index. A buffer too short to hold a sign word reads as
// non-negative.
uint32_t TBigInteger::SignWord() const noexcept {
  return data_.Size() > static_cast<size_t>(length_) ? data_[length_] : 0;
}

// Indexes past the used words yield the sign word, so operands of different lengths can be walked
// with one loop counter and no explicit padding.
uint32_t TBigInteger::WordAt(size_t i) const noexcept {
  return i < static_cast<size_t>(length_) ? data_[i] : SignWord();
}

// Negative says how to read the words already in data_; it cannot be deduced from them. For
// example, {5, FFFFFFFF} read as negative shrinks to {5}, while {0, FFFFFFFF} (-2^32) keeps both
// words because the word below the top is 0. The work is done in place and relies on Resize
// keeping the existing words.
void TBigInteger::Canonicalize(bool Negative) {
  if (!Negative) {
    while (length_ > 1 && data_[length_ - 1] == 0) --length_;
    if (length_ == 0) {
      if (data_.Size() < 1) data_.Resize(1);
      data_[0] = 0;
      length_ = 1;
    }
  } else {
    if (length_ == 0) {  // no words and a negative sign: -1
      if (data_.Size() < 1) data_.Resize(1);
      data_[0] = kOnes;
      length_ = 1;
    }
    // An all-ones top word adds nothing when the word below is non-zero.
    while (length_ > 1 && data_[length_ - 1] == kOnes && data_[length_ - 2] != 0) --length_;
    // A zero top word needs one more word of ones above it.
    if (data_[length_ - 1] == 0) {
      // The appended word changes the form but not the value: {5, 0} under a negative sign becomes
      // {5, 0, FFFFFFFF}, still 5 - 2^64.
      if (data_.Size() < static_cast<size_t>(length_) + 1) data_.Resize(length_ + 1);
      data_[length_] = kOnes;
      ++length_;
    }
  }
  // SignWord reads data_[length_], so at least one word must exist above the used ones.
  if (data_.Size() < static_cast<size_t>(length_) + 1) data_.Resize(length_ + 1);
  const Word sign = Negative ? kOnes : 0;
  // The fill runs to the end of the buffer, not just one word up, because a longer earlier value
  // may have left words there. SetBit raises length_ over these spare words and counts on them
  // holding the sign.
  for (size_t i = length_; i < data_.Size(); ++i) data_[i] = sign;
}

// Words must not point into this object's own buffer: Resize may move it, and memcpy does not
// allow overlap. The two extra words leave room for the word Canonicalize may append and for the
// sign word. Words may be null when Count is 0. The Barrett cache is not touched here, so in-place
// operations drop it before calling.
void TBigInteger::SetWords(const uint32_t* Words, size_t Count, bool Negative) {
  if (Count + 2 > data_.Size()) data_.Resize(Count + 2);
  if (Count > 0) std::memcpy(data_.Words(), Words, Count * sizeof(Word));
  length_ = static_cast<int>(Count);
  Canonicalize(Negative);
}

void TBigInteger::SetMagnitude(const uint32_t* Mag, size_t Count, bool Negative) {
  Count = bigint::NormLen(Mag, Count);
  // A zero magnitude loses its sign here. Multiply, Divide and Negate can thus pass whatever sign
  // they computed without ever producing a negative zero.
  if (Count == 0 || !Negative) {
    SetWords(Mag, Count, false);
    return;
  }
  // 2^(32·Count) - M in Count words, read with an all-ones sign word.
  if (Count + 2 > data_.Size()) data_.Resize(Count + 2);
  DWord carry = 1;
  for (size_t i = 0; i < Count; ++i) {
    // Two's complement is invert and add one, with the one fed in as the first carry. Magnitude 5
    // gives FFFFFFFB; magnitude 2^32, words {0, 1}, gives {0, FFFFFFFF}. A carry out of the last
    // word would need all words to be zero, which the early return has excluded.
    carry += static_cast<Word>(~Mag[i]);
    data_[i] = static_cast<Word>(carry);
    carry >>= 32;
  }
  length_ = static_cast<int>(Count);
  Canonicalize(true);
}

// This is the inverse of SetMagnitude: {0, FFFFFFFF} with a negative sign inverts to {FFFFFFFF, 0}
// and, after adding one, gives {0, 1}, which is 2^32. Mag receives a copy, so callers may
// overwrite it freely, as ToStringRadix does.
void TBigInteger::GetMagnitude(TZeroingWordBuffer& Mag) const {
  const size_t n = static_cast<size_t>(length_);
  if (!IsNegative()) {
    const size_t used = bigint::NormLen(data_.Words(), n);
    Mag.Resize(used);
    if (used > 0) std::memcpy(Mag.Words(), data_.Words(), used * sizeof(Word));
    return;
  }
  // -(L - 2^(32n)) = 2^(32n) - L: invert, add one; the carry may reach word n.
  Mag.Resize(n + 1);
  DWord carry = 1;
  for (size_t i = 0; i < n; ++i) {
    carry += static_cast<Word>(~data_[i]);
    Mag[i] = static_cast<Word>(carry);
    carry >>= 32;
  }
  Mag[n] = static_cast<Word>(carry);
  Mag.Resize(bigint::NormLen(Mag.Words(), n + 1));
}

// ---------------------------------------------------------------------------
// Constructors.

std::unique_ptr<TBigInteger> TBigInteger::Create() { return std::make_unique<TBigInteger>(); }

// The 64 bits are stored as they stand, with no negation, so the smallest int64_t needs no special
// case. For -5 the words are {FFFFFFFB, FFFFFFFF}, and Canonicalize drops the upper one.
std::unique_ptr<TBigInteger> TBigInteger::CreateFromInt(int64_t Value) {
  auto r = Create();
  const uint64_t bits = static_cast<uint64_t>(Value);
  const Word w[2] = {static_cast<Word>(bits), static_cast<Word>(bits >> 32)};
  r->SetWords(w, 2, Value < 0);
  return r;
}

// The unsigned reading differs from CreateFromInt just in the sign passed on: the bits of -1
// become 2^64 - 1 here.
std::unique_ptr<TBigInteger> TBigInteger::CreateFromInt64(int64_t Value, bool IsUnsigned) {
  if (!IsUnsigned) return CreateFromInt(Value);
  auto r = Create();
  const uint64_t bits = static_cast<uint64_t>(Value);
  const Word w[2] = {static_cast<Word>(bits), static_cast<Word>(bits >> 32)};
  r->SetWords(w, 2, false);
  return r;
}

// The copy takes the value and not the Barrett cache, so a copied modulus must be prepared again.
// Copying an empty object yields a one-word zero.
std::unique_ptr<TBigInteger> TBigInteger::CreateCopy(const TBigInteger& Source) {
  auto r = Create();
  r->SetWords(Source.data_.Words(), static_cast<size_t>(Source.length_), Source.IsNegative());
  return r;
}

std::unique_ptr<TBigInteger> TBigInteger::CreateFromString(std::string_view Text, int Radix) {
  size_t begin = 0;
  size_t end = Text.size();
  while (begin < end && static_cast<unsigned char>(Text[begin]) < 33) ++begin;
  while (end > begin && static_cast<unsigned char>(Text[end - 1]) < 33) --end;
  if (begin == end) RaiseKq(seInvalidInputArgs);
  const bool negative = Text[begin] == '-';
  if (negative) ++begin;
  while (begin < end && Text[begin] == '0') ++begin;

  // Horner's rule in chunks: as many digits as keep chunkMul below 2^32
  // are gathered in one word, then mag := mag · chunkMul + chunk.
  TZeroingWordBuffer mag;
  // Counts the live words of mag; the buffer itself grows eight words at a time and may be larger.
  size_t used = 0;
  // The carry cannot overflow: a word times a word plus a one-word carry is at most (2^32 - 1)^2 +
  // (2^32 - 1), which is below 2^64. With no live words the loop is skipped and a non-zero Add
  // becomes the first word.
  auto mulAdd = [&](Word mul, Word add) {
    DWord carry = add;
    for (size_t i = 0; i < used; ++i) {
      carry += static_cast<DWord>(mag[i]) * mul;
      mag[i] = static_cast<Word>(carry);
      carry >>= 32;
    }
    if (carry != 0) {
      if (used == mag.Size()) mag.Resize(used + 8);
      mag[used++] = static_cast<Word>(carry);
    }
  };
  DWord chunk = 0;
  DWord chunkMul = 1;
  for (size_t i = begin; i < end; ++i) {
    const char c = UpperAscii(Text[i]);
    const int d = DigitValue(c);
    if (d < 0 || d >= Radix) RaiseKq(seInvalidInputArgs);
    chunk = chunk * static_cast<DWord>(Radix) + static_cast<DWord>(d);
    chunkMul *= static_cast<DWord>(Radix);
    // The chunk is flushed when one more digit could push the multiplier past one word. In radix
    // 10 that happens after 9 digits (10^9), in radix 16 after 7 digits, because 16^8 is exactly
    // 2^32.
    if (chunkMul * static_cast<DWord>(Radix) > kOnes) {
      mulAdd(static_cast<Word>(chunkMul), static_cast<Word>(chunk));
      chunk = 0;
      chunkMul = 1;
    }
  }
  // The last chunk is usually shorter, so it must be scaled by its own multiplier. "1234567890123"
  // gives 123456789 first, then 0123 with multiplier 10^4: 123456789 · 10^4 + 123. A multiplier of
  // 1 means no digits are pending.
  if (chunkMul > 1) mulAdd(static_cast<Word>(chunkMul), static_cast<Word>(chunk));

  auto r = Create();
  r->SetMagnitude(mag.Words(), used, negative);
  // "-" must denote a negative number: "-", "-0" and "-000" are refused.
  if (negative && !r->IsNegative()) RaiseKq(seNegativeUnderflow);
  return r;
}

std::unique_ptr<TBigInteger> TBigInteger::CreateFromBytes(const uint8_t* Bytes, size_t Count) {
  TZeroingWordBuffer w((Count + 3) / 4);
  for (size_t i = 0; i < Count; ++i) {
    const size_t le = Count - 1 - i;  // position from the least significant byte
    // Bytes are ORed in, which needs the buffer to start out zeroed. For 01 02 03 04 05 the first
    // byte has le = 4 and lands in w[1], and the other four form w[0] = 02030405.
    w[le / 4] |= static_cast<Word>(Bytes[i]) << (8 * (le % 4));
  }
  auto r = Create();
  r->SetWords(w.Words(), w.Size(), false);
  return r;
}

std::unique_ptr<TBigInteger> TBigInteger::CreateFromBytes(const TBytes& Bytes) {
  return CreateFromBytes(Bytes.data(), Bytes.size());
}

std::unique_ptr<TBigInteger> TBigInteger::CreateFromBytesRange(const TBytes& Bytes, int Offset, int Count) {
  // The two ints are widened before they are added so that their sum cannot overflow; the negative
  // tests come first because a negative value would turn into a huge size_t.
  if (Offset < 0 || Count < 0 || static_cast<size_t>(Offset) + static_cast<size_t>(Count) > Bytes.size())
    RaiseKq(seInvalidInputArgs);
  return CreateFromBytes(Bytes.data() + Offset, static_cast<size_t>(Count));
}

std::unique_ptr<TBigInteger> TBigInteger::CreateFromWords(const std::vector<uint32_t>& Words) {
  TZeroingWordBuffer w(Words.size());
  for (size_t i = 0; i < Words.size(); ++i) w[i] = Words[Words.size() - 1 - i];
  auto r = Create();
  r->SetWords(w.Words(), w.Size(), false);
  return r;
}

void TBigInteger::ReadBCDDigits(const TBcd& Bcd, int FirstDigit, int DigitCount, uint64_t& Value,
                                uint64_t& Power) {
  // FirstDigit must be even because the loop starts on a whole byte, two digits to a byte.
  // Eighteen digits keep both Value and Power, at most 10^18, within 64 bits.
  if (FirstDigit < 0 || (FirstDigit & 1) != 0 || DigitCount < 0 || DigitCount > 18 ||
      FirstDigit + DigitCount > 2 * static_cast<int>(sizeof Bcd.Fraction))
    RaiseKq(seInvalidInputArgs);
  Value = 0;
  Power = 1;
  int pos = FirstDigit;
  for (int left = DigitCount; left > 0; left -= 2, pos += 2) {
    const uint8_t b = Bcd.Fraction[pos / 2];
    const uint8_t high = b >> 4;
    const uint8_t low = b & 0x0F;
    if (high > 9) RaiseKq(seInvalidInputArgs);
    // An odd count ends in the middle of a byte. Digits 1, 2, 3 are stored as 12 and 3x: Value
    // goes 12, then 123, and Power goes 100, then 1000, while x is ignored without a check.
    if (left == 1) {  // the final half byte: its low nibble is not a digit
      Value = Value * 10 + high;
      Power *= 10;
    } else {
      if (low > 9) RaiseKq(seInvalidInputArgs);
      Value = Value * 100 + high * 10 + low;
      Power *= 100;
    }
  }
}

// Digits are taken in blocks of 18, an even number, so that each block begins on a byte boundary
// as ReadBCDDigits demands. Twenty digits become an 18-digit value, which is then multiplied by
// 100 and has the last two digits added. A precision of 0 gives zero.
std::unique_ptr<TBigInteger> TBigInteger::CreateFromBCD(const TBcd& Bcd) {
  const int digits = Bcd.Precision;
  if (digits > MaxFMTBcdDigits) RaiseKq(seInvalidInputArgs);
  auto result = CreateFromInt(0);
  for (int first = 0; first < digits; first += 18) {
    uint64_t value = 0;
    uint64_t power = 1;
    ReadBCDDigits(Bcd, first, std::min(18, digits - first), value, power);
    auto v = CreateFromInt64(static_cast<int64_t>(value), true);
    if (first == 0) {
      result = std::move(v);
    } else {
      auto scaled = result->Multiply(*CreateFromInt64(static_cast<int64_t>(power), true));
      result = scaled->Add(*v);
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Addition, subtraction, multiplication, division.

std::unique_ptr<TBigInteger> TBigInteger::Add(const TBigInteger& Other) const {
  // Sign-extended to n + 2 words the sum cannot overflow, and its top word
  // is pure sign.
  const size_t n = std::max<size_t>(std::max(length_, Other.length_), 1);
  TZeroingWordBuffer r(n + 2);
  DWord carry = 0;
  for (size_t i = 0; i < n + 2; ++i) {
    carry += static_cast<DWord>(WordAt(i)) + Other.WordAt(i);
    r[i] = static_cast<Word>(carry);
    carry >>= 32;
  }
  auto result = Create();
  // The carry out of the top word is dropped on purpose: -1 + 1 leaves zero words and a carry,
  // which is the correct sum. The top word is then either 0 or FFFFFFFF, so testing it for
  // non-zero gives the sign.
  result->SetWords(r.Words(), n + 2, r[n + 1] != 0);
  return result;
}

std::unique_ptr<TBigInteger> TBigInteger::Subtract(const TBigInteger& Other) const {
  const size_t n = std::max<size_t>(std::max(length_, Other.length_), 1);
  TZeroingWordBuffer r(n + 2);
  Word borrow = 0;
  for (size_t i = 0; i < n + 2; ++i) {
    // When the difference is negative the 64-bit result wraps and bit 63 is set; otherwise it
    // stays below 2^32. That makes bit 63 the borrow for the next word. For 0 - 1 every word
    // becomes FFFFFFFF, which is reduced to -1.
    const DWord d = static_cast<DWord>(WordAt(i)) - Other.WordAt(i) - borrow;
    r[i] = static_cast<Word>(d);
    borrow = static_cast<Word>(d >> 63);
  }
  auto result = Create();
  result->SetWords(r.Words(), n + 2, r[n + 1] != 0);
  return result;
}

std::unique_ptr<TBigInteger> TBigInteger::AddInt(int64_t Other) const { return Add(*CreateFromInt(Other)); }

std::unique_ptr<TBigInteger> TBigInteger::SubtractInt(int64_t Other) const {
  return Subtract(*CreateFromInt(Other));
}

std::unique_ptr<TBigInteger> TBigInteger::Multiply(const TBigInteger& Other) const {
  TZeroingWordBuffer a, b;
  GetMagnitude(a);
  Other.GetMagnitude(b);
  TZeroingWordBuffer p(a.Size() + b.Size());
  bigint::Mul(p.Words(), a.Words(), a.Size(), b.Words(), b.Size());
  auto result = Create();
  // The sign is negative when exactly one operand is negative.
  result->SetMagnitude(p.Words(), p.Size(), IsNegative() != Other.IsNegative());
  return result;
}

std::unique_ptr<TBigInteger> TBigInteger::MultiplyInt(int64_t Other) const {
  return Multiply(*CreateFromInt(Other));
}

// Dividing magnitudes and attaching the sign afterwards is what truncates toward zero: -7 / 2
// gives 3, then -3, where ShiftRight(1) on -7 would give -4.
std::unique_ptr<TBigInteger> TBigInteger::Divide(const TBigInteger& Divisor) const {
  if (Divisor.IsZero()) RaiseDivByZero();
  TZeroingWordBuffer a, b, q;
  GetMagnitude(a);
  Divisor.GetMagnitude(b);
  bigint::DivMod(a.Words(), a.Size(), b.Words(), b.Size(), &q, nullptr);
  auto result = Create();
  result->SetMagnitude(q.Words(), q.Size(), IsNegative() != Divisor.IsNegative());
  return result;
}

// The result is never negative, so it does not pair with Divide for a negative dividend: -7 by 3
// gives quotient -2 but modulo 2, not -1. The divisor's sign has no effect; -7 modulo -3 is also
// 2.
std::unique_ptr<TBigInteger> TBigInteger::Modulo(const TBigInteger& Divisor) const {
  if (Divisor.IsZero()) RaiseDivByZero();
  TZeroingWordBuffer a, b, r;
  GetMagnitude(a);
  Divisor.GetMagnitude(b);
  bigint::DivMod(a.Words(), a.Size(), b.Words(), b.Size(), nullptr, &r);
  auto result = Create();
  // A zero remainder must skip this branch, or the result would be abs(b) itself, outside the
  // range. The test relies on DivMod leaving r without words in that case.
  if (IsNegative() && r.Size() > 0) {
    // abs(b) - r, which lies in (0, abs(b)).
    TZeroingWordBuffer d(b.Size());
    bigint::Sub(d.Words(), b.Words(), b.Size(), r.Words(), r.Size());
    result->SetMagnitude(d.Words(), d.Size(), false);
  } else {
    result->SetMagnitude(r.Words(), r.Size(), false);
  }
  return result;
}

std::unique_ptr<TBigInteger> TBigInteger::ModuloInt(int64_t Divisor) const {
  if (Divisor == 0) RaiseDivByZero();
  return Modulo(*CreateFromInt(Divisor));
}

std::unique_ptr<TBigInteger> TBigInteger::Negate() const {
  TZeroingWordBuffer m;
  GetMagnitude(m);
  auto result = Create();
  result->SetMagnitude(m.Words(), m.Size(), !IsNegative());
  return result;
}

std::unique_ptr<TBigInteger> TBigInteger::Abs() const {
  TZeroingWordBuffer m;
  GetMagnitude(m);
  auto result = Create();
  result->SetMagnitude(m.Words(), m.Size(), false);
  return result;
}

// The chosen operand is copied even when it is this object, so the caller always owns a separate
// result. Min works the same way.
std::unique_ptr<TBigInteger> TBigInteger::Max(const TBigInteger& Other) const {
  return CreateCopy(Compare(Other) >= 0 ? *this : Other);
}

std::unique_ptr<TBigInteger> TBigInteger::Min(const TBigInteger& Other) const {
  return CreateCopy(Compare(Other) <= 0 ? *this : Other);
}

namespace {

// Both signs are removed first, so here A = Quotient · B + Remainder does hold, for the absolute
// values. The outputs are written after both results have been computed, so an output may be the
// same object as A or B.
void DivideInto(const TBigInteger& A, const TBigInteger& B, TBigInteger& Quotient, TBigInteger& Remainder) {
  if (B.IsZero()) RaiseDivByZero();
  auto a = A.Abs();
  auto b = B.Abs();
  auto q = a->Divide(*b);
  auto r = a->Modulo(*b);
  Quotient.Assign(q.get());
  Remainder.Assign(r.get());
}

}  // namespace

// The divisor is not required to have one word: this and DivideMultiWord share the same path,
// which accepts any non-zero length.
void TBigInteger::DivideSingleWord(const TBigInteger& A, const TBigInteger& B, TBigInteger& Quotient,
                                   TBigInteger& Remainder) {
  DivideInto(A, B, Quotient, Remainder);
}

void TBigInteger::DivideMultiWord(const TBigInteger& A, const TBigInteger& B, TBigInteger& Quotient,
                                  TBigInteger& Remainder) {
  DivideInto(A, B, Quotient, Remainder);
}

// ---------------------------------------------------------------------------
// Comparisons and tests.

bool TBigInteger::IsNegative() const noexcept { return length_ > 0 && SignWord() == kOnes; }

bool TBigInteger::IsZero() const noexcept {
  return !IsNegative() && bigint::NormLen(data_.Words(), static_cast<size_t>(length_)) == 0;
}

bool TBigInteger::IsNotPositive() const noexcept { return IsNegative() || IsZero(); }

// The lowest bit gives the parity of negative values too: -3 is FFFFFFFD.
bool TBigInteger::IsOdd() const noexcept { return length_ > 0 && (data_[0] & 1) != 0; }

int TBigInteger::Compare(const TBigInteger& Other) const noexcept {
  const bool na = IsNegative();
  const bool nb = Other.IsNegative();
  if (na != nb) return na ? -1 : 1;
  // Canonical forms: the length orders values of one sign (an empty object
  // reads as the one-word zero).
  const int la = std::max(length_, 1);
  const int lb = std::max(Other.length_, 1);
  // For negative values the order by length is reversed: -(2^32) has two words and is less than
  // -1, which has one.
  if (la != lb) return ((la > lb) != na) ? 1 : -1;
  // With equal signs and lengths, an unsigned comparison of the words is right for negatives as
  // well: -1 is FFFFFFFF and exceeds -2, FFFFFFFE. The loop stops at the first difference, so its
  // time depends on the values.
  for (size_t i = static_cast<size_t>(la); i-- > 0;) {
    const Word x = WordAt(i);
    const Word y = Other.WordAt(i);
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

bool TBigInteger::IsEqual(const TBigInteger* Other) const noexcept {
  return Other != nullptr && Compare(*Other) == 0;
}

// ---------------------------------------------------------------------------
// Bits and shifts.

std::unique_ptr<TBigInteger> TBigInteger::ShiftLeft(int Count) const {
  if (Count < 0) RaiseKq(seInvalidInputArgs);
  const size_t ws = static_cast<size_t>(Count) / 32;
  const unsigned bs = static_cast<unsigned>(Count) % 32;
  const size_t n = static_cast<size_t>(std::max(length_, 1));
  const size_t total = n + ws + 1;  // one word takes the bits pushed into the sign
  // The lowest ws words are not written by the loop and must already be zero.
  TZeroingWordBuffer r(total);
  for (size_t i = ws; i < total; ++i) {
    const size_t j = i - ws;
    // Each output word is the upper half of a shifted two-word pair, which avoids a shift by 32
    // when bs is 0. Shifting 80000001 left by one gives word 0 = 2 and word 1 = 1, the bit that
    // crossed over.
    const DWord pair = (static_cast<DWord>(WordAt(j)) << 32) | (j > 0 ? WordAt(j - 1) : 0);
    r[i] = static_cast<Word>((pair << bs) >> 32);
  }
  auto result = Create();
  result->SetWords(r.Words(), total, IsNegative());
  return result;
}

std::unique_ptr<TBigInteger> TBigInteger::ShiftRight(int Count) const {
  if (Count < 0) RaiseKq(seInvalidInputArgs);
  const size_t ws = static_cast<size_t>(Count) / 32;
  const unsigned bs = static_cast<unsigned>(Count) % 32;
  const size_t n = static_cast<size_t>(std::max(length_, 1));
  auto result = Create();
  if (ws >= n) {
    // Every used bit is shifted out: floor gives 0 or -1.
    result->SetWords(nullptr, 0, IsNegative());
    return result;
  }
  const size_t total = n - ws;
  TZeroingWordBuffer r(total);
  for (size_t i = 0; i < total; ++i) {
    // The word above the last used one is the sign word, so ones flow in from the top of a
    // negative value. That is what makes the shift round down: -3, FFFFFFFD, shifted by one gives
    // FFFFFFFE, which is -2.
    const DWord pair = (static_cast<DWord>(WordAt(i + ws + 1)) << 32) | WordAt(i + ws);
    r[i] = static_cast<Word>(pair >> bs);
  }
  result->SetWords(r.Words(), total, IsNegative());
  return result;
}

// The shift goes through a temporary object because SetWords cannot read from its own buffer. The
// cache is dropped because it was derived from the old value.
void TBigInteger::ShiftRightOne() {
  auto shifted = ShiftRight(1);
  ClearBarrett();
  SetWords(shifted->data_.Words(), static_cast<size_t>(shifted->length_), shifted->IsNegative());
}

void TBigInteger::SetBit(int Index) {
  if (Index < 0) RaiseKq(seInvalidInputArgs);
  ClearBarrett();
  const size_t wi = static_cast<size_t>(Index) / 32;
  const Word bit = Word{1} << (Index % 32);
  const bool negative = IsNegative();
  if (negative) {
    if (wi >= static_cast<size_t>(length_)) return;  // sign bits are already ones
    data_[wi] |= bit;
    // Setting a bit can shorten a negative value: bit 0 of {0, FFFFFFFF} gives {1, FFFFFFFF},
    // whose top word is now redundant.
    Canonicalize(true);
    return;
  }
  // An empty object has no words at all, so it is first turned into a regular zero.
  if (length_ == 0) SetWords(nullptr, 0, false);
  if (data_.Size() < wi + 2) data_.Resize(wi + 2);  // new words are zero: the sign
  // Raising length_ takes in words that were spare. They are zero, either new from Resize or
  // filled with the sign word by Canonicalize, so the value does not change until the bit is set.
  if (static_cast<size_t>(length_) < wi + 1) length_ = static_cast<int>(wi + 1);
  data_[wi] |= bit;
  Canonicalize(false);
}

bool TBigInteger::TestBit(int Index) const {
  if (Index < 0) RaiseKq(seInvalidInputArgs);
  // A bit beyond the used words comes from the sign word: it is 0 for a non-negative value and 1
  // for a negative one.
  return ((WordAt(static_cast<size_t>(Index) / 32) >> (Index % 32)) & 1) != 0;
}

// The whole buffer is cleared, not just the first word, so no part of the old value stays behind
// in the spare words. Two words are the minimum: one used zero and its sign word.
void TBigInteger::SetZero() {
  ClearBarrett();
  if (data_.Size() < 2) data_.Resize(2);
  for (size_t i = 0; i < data_.Size(); ++i) data_[i] = 0;
  length_ = 1;
}

int TBigInteger::BitCount() const {
  if (IsNegative()) RaiseKq(seNegativeUnderflow);
  const size_t n = bigint::NormLen(data_.Words(), static_cast<size_t>(length_));
  if (n == 0) return 0;
  // __builtin_clz is undefined for 0; NormLen ensures a non-zero top word, and n = 0 has already
  // returned. For 2^32, n is 2 and the top word 1 has 31 leading zeros, giving 32 + 1 = 33.
  return static_cast<int>((n - 1) * 32 + (32 - __builtin_clz(data_[n - 1])));
}

// No refill is needed afterwards, because the words dropped are zero and match the sign word of a
// non-negative value.
void TBigInteger::Normalize() {
  if (IsNegative()) return;
  while (length_ > 1 && data_[length_ - 1] == 0) --length_;
}

// ---------------------------------------------------------------------------
// Conversions.

uint64_t TBigInteger::ToInt64() const noexcept {
  if (length_ == 0) return 0;
  // WordAt(1) supplies the sign word for a one-word value, so -1 comes out as 2^64 - 1 and casts
  // back to -1 as int64_t.
  return (static_cast<uint64_t>(WordAt(1)) << 32) | WordAt(0);
}

uint32_t TBigInteger::ToInt32() const noexcept { return length_ == 0 ? 0 : WordAt(0); }

TBytes TBigInteger::GetBytesFixed(int Length) const {
  // BitCount raises for a negative value, which is how this method and the little-endian
  // conversions refuse one. For zero this is 0, and the byte written comes from the zero-filled
  // output.
  const size_t significant = (static_cast<size_t>(BitCount()) + 7) / 8;
  size_t len;
  if (Length == -1) {
    len = std::max<size_t>(significant, 1);
  } else {
    // A Length of 0 is refused even when the value is zero. For 102 hexadecimal, Length 4 gives 00
    // 00 01 02 and Length 1 raises.
    if (Length <= 0 || static_cast<size_t>(Length) < significant) RaiseKq(seInvalidInputArgs);
    len = static_cast<size_t>(Length);
  }
  TBytes out(len, 0);
  for (size_t i = 0; i < significant; ++i)
    out[len - 1 - i] = static_cast<uint8_t>(data_[i / 4] >> (8 * (i % 4)));
  return out;
}

TBytes TBigInteger::GetBytes() const { return GetBytesFixed(-1); }

TBytes TBigInteger::GetBytesLE() const {
  const size_t significant = (static_cast<size_t>(BitCount()) + 7) / 8;
  TBytes out(std::max<size_t>(significant, 1), 0);
  for (size_t i = 0; i < significant; ++i) out[i] = static_cast<uint8_t>(data_[i / 4] >> (8 * (i % 4)));
  return out;
}

int TBigInteger::GetBytesLEInto(uint8_t* Dest, size_t DestSize, int Offset) const {
  const size_t significant = (static_cast<size_t>(BitCount()) + 7) / 8;
  const size_t count = std::max<size_t>(significant, 1);
  // Offset is compared with DestSize before the subtraction, which would otherwise wrap around to
  // a large size_t and let the test pass.
  if (Offset < 0 || static_cast<size_t>(Offset) > DestSize || DestSize - static_cast<size_t>(Offset) < count)
    RaiseKq(seInvalidInputArgs);
  uint8_t* p = Dest + Offset;
  // This stands as the result for zero, where the loop does not run; otherwise the loop overwrites
  // it. Bytes of Dest after the returned count are left alone.
  p[0] = 0;
  for (size_t i = 0; i < significant; ++i) p[i] = static_cast<uint8_t>(data_[i / 4] >> (8 * (i % 4)));
  return static_cast<int>(count);
}

int TBigInteger::GetBytesLEInto(TBytes& Dest, int Offset) const {
  return GetBytesLEInto(Dest.data(), Dest.size(), Offset);
}

// The high zero bytes are at the end of the input, so they are cut there before reversing: 00 01
// 00 00 becomes 01 00. A Count of 0 returns an empty array, unlike an all-zero range, which
// returns one zero byte.
TBytes TBigInteger::BytesLEToBE(const TBytes& Bytes, int Offset, int Count) {
  if (Offset < 0 || Count < 0 || static_cast<size_t>(Offset) + static_cast<size_t>(Count) > Bytes.size())
    RaiseKq(seInvalidInputArgs);
  if (Count == 0) return {};
  size_t n = static_cast<size_t>(Count);
  while (n > 1 && Bytes[Offset + n - 1] == 0) --n;
  TBytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = Bytes[Offset + n - 1 - i];
  return out;
}

TBytes TBigInteger::BytesLEToBEAll(const TBytes& Bytes) {
  return BytesLEToBE(Bytes, 0, static_cast<int>(Bytes.size()));
}

// The sign is not part of the result: -1 and 2^32 - 1 both give the single word FFFFFFFF, so
// callers that need it must ask IsNegative. An empty object gives an empty vector.
std::vector<uint32_t> TBigInteger::GetWords() const {
  return std::vector<uint32_t>(data_.Words(), data_.Words() + length_);
}

std::string TBigInteger::ToString() const { return ToStringRadix(10); }

std::string TBigInteger::ToStringRadix(int Radix) const {
  if (Radix < 2 || Radix > 36) RaiseKq(seInvalidBigIntegerRadix);
  TZeroingWordBuffer mag;
  GetMagnitude(mag);
  if (mag.Size() == 0) return "0";
  // Divide by the largest power of the radix that fits a word; each
  // remainder gives `perChunk` digits, least significant first.
  Word chunkDiv = static_cast<Word>(Radix);
  int perChunk = 1;
  // Radix 10 stops at 10^9 with 9 digits per chunk, radix 16 at 16^7 with 7.
  while (static_cast<DWord>(chunkDiv) * static_cast<DWord>(Radix) <= kOnes) {
    chunkDiv *= static_cast<Word>(Radix);
    ++perChunk;
  }
  std::string reversed;
  size_t n = mag.Size();
  while (n > 0) {
    // The quotient overwrites the local magnitude, so each pass leaves a smaller number for the
    // next one and the object itself stays unchanged.
    Word rem = bigint::DivRemWord(mag.Words(), mag.Words(), n, chunkDiv);
    n = bigint::NormLen(mag.Words(), n);
    for (int i = 0; i < perChunk; ++i) {
      // Zeros inside the number must still be written. For 1000000005 the first remainder is 5
      // with a quotient left, giving nine digits 000000005; the second is 1 with nothing left,
      // giving the single digit 1.
      if (n == 0 && rem == 0) break;  // no leading zeros in the top chunk
      reversed.push_back(kDigits[rem % static_cast<Word>(Radix)]);
      rem /= static_cast<Word>(Radix);
    }
  }
  if (IsNegative()) reversed.push_back('-');
  return std::string(reversed.rbegin(), reversed.rend());
}

// ---------------------------------------------------------------------------
// Bitwise operations.

void TBigInteger::BitwiseInto(const TBigInteger& A, const TBigInteger& B, BitOp Op) {
  const size_t n = static_cast<size_t>(std::max(std::max(A.length_, B.length_), 1));
  auto apply = [Op](Word x, Word y) -> Word {
    switch (Op) {
      case BitOp::Or: return x | y;
      case BitOp::And: return x & y;
      case BitOp::Xor: return x ^ y;
    }
    return 0;
  };
  TZeroingWordBuffer r(n);
  for (size_t i = 0; i < n; ++i) r[i] = apply(A.WordAt(i), B.WordAt(i));
  // The operation is applied to the sign words as well, which settles the sign of the result: -1
  // xor -2 combines two words of ones into 0, so the result is the non-negative 1.
  const bool negative = apply(A.SignWord(), B.SignWord()) != 0;
  SetWords(r.Words(), n, negative);
}

std::unique_ptr<TBigInteger> TBigInteger::BitwiseOr(const TBigInteger& Other) const {
  auto r = Create();
  r->BitwiseInto(*this, Other, BitOp::Or);
  return r;
}

std::unique_ptr<TBigInteger> TBigInteger::BitwiseAnd(const TBigInteger& Other) const {
  auto r = Create();
  r->BitwiseInto(*this, Other, BitOp::And);
  return r;
}

std::unique_ptr<TBigInteger> TBigInteger::BitwiseXor(const TBigInteger& Other) const {
  auto r = Create();
  r->BitwiseInto(*this, Other, BitOp::Xor);
  return r;
}

// The result is complete before this object changes, so Other may be the object itself, which then
// becomes zero.
void TBigInteger::XorInPlace(const TBigInteger& Other) {
  auto r = BitwiseXor(Other);
  ClearBarrett();
  SetWords(r->data_.Words(), static_cast<size_t>(r->length_), r->IsNegative());
}

void TBigInteger::Assign(const TPersistent* Source) {
  if (Source != nullptr && Source->InheritsFrom(TBigInteger::StaticClassInfo())) {
    const auto* src = static_cast<const TBigInteger*>(Source);
    // Assigning an object to itself must stop here: SetWords would copy a buffer onto itself, and
    // the cache, still valid, would be dropped for nothing.
    if (src == this) return;
    ClearBarrett();
    SetWords(src->data_.Words(), static_cast<size_t>(src->length_), src->IsNegative());
    return;
  }
  TPersistent::Assign(Source);
}

// Blanks are removed here because CreateFromString trims them at the ends but rejects them between
// digits. A "-" is not a digit and is refused, so the result cannot be negative; a text of blanks
// alone reaches CreateFromString empty and raises there.
std::unique_ptr<TBigInteger> BigIntegerFromHexText(std::string_view Text) {
  std::string digits;
  digits.reserve(Text.size());
  for (char c : Text) {
    if (static_cast<unsigned char>(c) < 33) continue;
    const char u = UpperAscii(c);
    const int d = DigitValue(u);
    if (d < 0 || d >= 16) throw EKqError(seInvalidInputArgs);
    digits.push_back(u);
  }
  return TBigInteger::CreateFromString(digits, 16);
}

}  // namespace tavrin
