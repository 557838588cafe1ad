// TBigInteger: the arbitrary-precision signed integer of the secure library
// (public-key arithmetic, key-material conversions, TDS decimals).
//
// Representation: DataLength used 32-bit words, least significant first,
// followed by the sign word (0 or FFFFFFFF); every word above the sign word
// repeats it, so the words read as an infinitely sign-extended two's
// complement number. The value is canonical after every operation:
//   - non-negative: the top used word is non-zero (zero is one word 0);
//   - negative: the top used word is non-zero, and an all-ones top word is
//     kept only when the word below it is 0 (or it is the only word). So -1 is
//     FFFFFFFF, -(2^32) is 0, FFFFFFFF and -(2^32 + 1) is FFFFFFFF, FFFFFFFE.
// Comparisons rely on it: among values of one sign, the number of used words
// orders them, then the highest differing word.
//
// Values are objects: every operation that yields a value returns a new
// object owned by the caller; operands are never changed except by the
// in-place operations, which say so. The words live in a buffer that is wiped
// on destruction and whenever it is regrown.
//
// Threads: only the Barrett cache of a modulus is shared state. It is built
// once under the object's Lock (PrepareBarrett) and then only read, so one
// modulus object may serve ModPow, MulMod and BarrettReduce in many threads
// at once; each reduction works in scratch of its own. A field polynomial's
// exponent list (the other use of the same Prepared cache) follows the same
// rule. In-place operations must not run while another thread uses the same
// object.
//
// Timing: ModPow against an odd modulus (Montgomery form, fixed window,
// masked table lookup) takes time and memory accesses that depend only on
// the lengths of its operands, so RSA, DSA and DH private exponents may pass
// through it; ModInverseConstTime inverts a secret modulo a prime the same
// way. ModPow against an even modulus (square-and-multiply with early stop)
// and ModInverse (extended Euclid) run in data-dependent time: public values
// only. ModPowPublic follows its exponent's bits (public exponents only) and,
// for an odd modulus, never the base's value.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/rtl_bcd.h"
#include "base/rtl_classes.h"
#include "base/rtl_threads.h"
#include "base/rtl_types.h"
#include "crypto/bigint/zeroing_words.h"

namespace tavrin {

class IKqRandom;

class TBigInteger : public TPersistent {
 public:
  TAVRIN_CLASS(TBigInteger, TPersistent)

  // Create: an empty object (DataLength 0), to be filled by an in-place
  // operation or used as an output holder. Reads as zero.
  TBigInteger();
  ~TBigInteger() override;
  TBigInteger(const TBigInteger&) = delete;
  TBigInteger& operator=(const TBigInteger&) = delete;

  // ---- Constructors (none prepares the cache).
  static std::unique_ptr<TBigInteger> Create();
  static std::unique_ptr<TBigInteger> CreateFromInt(int64_t Value);
  // With IsUnsigned the 64 bits of Value as a non-negative number, else the
  // signed value.
  static std::unique_ptr<TBigInteger> CreateFromInt64(int64_t Value, bool IsUnsigned);
  static std::unique_ptr<TBigInteger> CreateCopy(const TBigInteger& Source);
  // Text in a radix: blanks (characters below 33) trimmed at both ends, case
  // ignored, an optional leading "-". EKqError 2 for an empty text, a bad
  // digit or a digit not below Radix; 149 for "-" with a value that is not
  // negative ("-", "-0").
  static std::unique_ptr<TBigInteger> CreateFromString(std::string_view Text, int Radix);
  // Big-endian unsigned bytes.
  static std::unique_ptr<TBigInteger> CreateFromBytes(const TBytes& Bytes);
  static std::unique_ptr<TBigInteger> CreateFromBytes(const uint8_t* Bytes, size_t Count);
  // Count bytes from Offset, big-endian unsigned; EKqError 2 when the range
  // leaves the array.
  static std::unique_ptr<TBigInteger> CreateFromBytesRange(const TBytes& Bytes, int Offset, int Count);
  // Words most significant first; an empty array gives zero.
  static std::unique_ptr<TBigInteger> CreateFromWords(const std::vector<uint32_t>& Words);
  // The unsigned integer formed by the Precision digits of a packed decimal
  // (sign and places are the caller's). EKqError 2 for a precision above 64
  // or a digit nibble above 9.
  static std::unique_ptr<TBigInteger> CreateFromBCD(const TBcd& Bcd);
  // Reads DigitCount (at most 18) digits of Bcd from digit position
  // FirstDigit (even) into Value, with Power := 10^DigitCount.
  static void ReadBCDDigits(const TBcd& Bcd, int FirstDigit, int DigitCount, uint64_t& Value,
                            uint64_t& Power);

  // ---- Arithmetic: new objects.
  std::unique_ptr<TBigInteger> Add(const TBigInteger& Other) const;
  std::unique_ptr<TBigInteger> AddInt(int64_t Other) const;
  std::unique_ptr<TBigInteger> Subtract(const TBigInteger& Other) const;
  std::unique_ptr<TBigInteger> SubtractInt(int64_t Other) const;
  std::unique_ptr<TBigInteger> Multiply(const TBigInteger& Other) const;
  std::unique_ptr<TBigInteger> MultiplyInt(int64_t Other) const;
  // Quotient truncated toward zero. EDivByZero for a zero divisor.
  std::unique_ptr<TBigInteger> Divide(const TBigInteger& Divisor) const;
  // Remainder in [0, abs(Divisor)). EDivByZero for a zero divisor.
  std::unique_ptr<TBigInteger> Modulo(const TBigInteger& Divisor) const;
  std::unique_ptr<TBigInteger> ModuloInt(int64_t Divisor) const;
  std::unique_ptr<TBigInteger> Negate() const;
  std::unique_ptr<TBigInteger> Abs() const;
  std::unique_ptr<TBigInteger> Max(const TBigInteger& Other) const;
  std::unique_ptr<TBigInteger> Min(const TBigInteger& Other) const;
  // gcd of the absolute values; gcd(x, 0) = abs(x), gcd(0, 0) = 0.
  std::unique_ptr<TBigInteger> GCD(const TBigInteger& Other) const;
  // self^Exponent mod abs(M), in [0, abs(M)). For an odd M the time
  // depends only on the bit length of Exponent and the word lengths of self
  // and M (secret base and exponent allowed), except that a base with more
  // words than M's Montgomery form holds is first reduced by division; for
  // an even M it depends on the values (public values only). EKqError 154
  // for a negative base or exponent; EDivByZero for M = 0. Prepares M's
  // cache.
  std::unique_ptr<TBigInteger> ModPow(const TBigInteger& Exponent, const TBigInteger& M) const;
  // The same value for a public exponent (RSA's E, a signature check's
  // exponents): the sequence of operations follows the exponent's bits, so
  // it must not be secret, but for an odd M the time never depends on the
  // base, which may be. Much cheaper than ModPow for short exponents. The
  // same errors as ModPow.
  std::unique_ptr<TBigInteger> ModPowPublic(const TBigInteger& Exponent, const TBigInteger& M) const;
  // The inverse of self modulo the odd prime abs(P), as self^(P-2) mod P
  // through the constant-time path of ModPow: for secret values (signature
  // nonces). A negative self, or one longer than P's Montgomery form holds,
  // is reduced first by division (variable time), so pass values in
  // [0, P) or of P's length. EKqError 150
  // when self is 0 modulo P; EKqError 2 when abs(P) is even or 1. P is not
  // tested for primality (a composite gives a wrong value).
  std::unique_ptr<TBigInteger> ModInverseConstTime(const TBigInteger& P) const;
  // The inverse of self modulo M, in [0, M) (a negative self is reduced
  // first, a negative M taken by its absolute value). Variable time: public
  // values only. EKqError 150 when self and M are not coprime; EDivByZero for
  // M = 0.
  std::unique_ptr<TBigInteger> ModInverse(const TBigInteger& M) const;
  // (self · Other) mod M through M's Barrett cache, which the caller has
  // prepared (EKqError 2 otherwise).
  std::unique_ptr<TBigInteger> MulMod(const TBigInteger& Other, const TBigInteger& M) const;

  // ---- The Barrett cache, on the modulus object.
  // Builds floor(b^(2k) / abs(self)) once (b = 2^32, k = used words).
  // EDivByZero for zero. Safe to call from several threads.
  void PrepareBarrett() const;
  // Drops the cache (before an in-place change of the value).
  void ClearBarrett() const;
  bool Prepared() const noexcept { return prepared_.load(std::memory_order_acquire); }
  TCriticalSection& Lock() const noexcept { return lock_; }
  // self mod M by Barrett's method against a prepared M (EKqError 2 when M is
  // not prepared). A value outside [0, b^(2k)) is reduced by division instead,
  // with the same result.
  std::unique_ptr<TBigInteger> BarrettReduce(const TBigInteger& M) const;

  // ---- Division on absolute values into output holders (Knuth's
  // algorithm D for a divisor of two or more words). EDivByZero for zero.
  static void DivideSingleWord(const TBigInteger& A, const TBigInteger& B, TBigInteger& Quotient,
                               TBigInteger& Remainder);
  static void DivideMultiWord(const TBigInteger& A, const TBigInteger& B, TBigInteger& Quotient,
                              TBigInteger& Remainder);

  // ---- Comparisons and tests (an empty object reads as zero).
  bool IsNegative() const noexcept;
  bool IsNotPositive() const noexcept;
  bool IsZero() const noexcept;
  bool IsOdd() const noexcept;
  bool IsEqual(const TBigInteger* Other) const noexcept;  // false for null
  bool IsEqual(const TBigInteger& Other) const noexcept { return IsEqual(&Other); }
  bool NotEqual(const TBigInteger* Other) const noexcept { return !IsEqual(Other); }
  bool NotEqual(const TBigInteger& Other) const noexcept { return !IsEqual(&Other); }
  bool GreaterThan(const TBigInteger& Other) const noexcept { return Compare(Other) > 0; }
  bool LessThan(const TBigInteger& Other) const noexcept { return Compare(Other) < 0; }
  bool GreaterOrEqual(const TBigInteger& Other) const noexcept { return Compare(Other) >= 0; }
  bool LessOrEqual(const TBigInteger& Other) const noexcept { return Compare(Other) <= 0; }
  // -1, 0 or 1.
  int Compare(const TBigInteger& Other) const noexcept;

  // ---- Bits and shifts. Negative values behave as infinite two's
  // complement (ShiftRight floors). A negative bit index or shift count
  // raises EKqError 2.
  std::unique_ptr<TBigInteger> ShiftLeft(int Count) const;
  std::unique_ptr<TBigInteger> ShiftRight(int Count) const;
  // In place: self := floor(self / 2).
  void ShiftRightOne();
  // In place: self := self or 2^Index.
  void SetBit(int Index);
  bool TestBit(int Index) const;
  // In place: the value becomes zero.
  void SetZero();
  // Significant bits (0 for zero); EKqError 149 for a negative value.
  int BitCount() const;
  // In place: drops zero top words of a non-negative value.
  void Normalize();

  // ---- Conversions.
  // The value mod 2^64 (mod 2^32): the low bits as unsigned.
  uint64_t ToInt64() const noexcept;
  uint32_t ToInt32() const noexcept;
  // Big-endian magnitude of a non-negative value (EKqError 149 otherwise):
  // minimal length (one byte 0 for zero).
  TBytes GetBytes() const;
  // Length -1: minimal; a positive length: exactly that many bytes, padded
  // with leading zeros. EKqError 2 for another length or one below the
  // minimal.
  TBytes GetBytesFixed(int Length) const;
  // Minimal little-endian bytes (one byte 0 for zero).
  TBytes GetBytesLE() const;
  // Writes the minimal little-endian bytes at Offset; returns their count.
  // EKqError 2 when they do not fit.
  int GetBytesLEInto(TBytes& Dest, int Offset) const;
  int GetBytesLEInto(uint8_t* Dest, size_t DestSize, int Offset) const;
  // Count little-endian bytes from Offset as minimal big-endian bytes (high
  // zero bytes dropped, at least one kept). EKqError 2 when the range leaves
  // the array.
  static TBytes BytesLEToBE(const TBytes& Bytes, int Offset, int Count);
  static TBytes BytesLEToBEAll(const TBytes& Bytes);
  // The used words, least significant first.
  std::vector<uint32_t> GetWords() const;
  // Decimal text.
  virtual std::string ToString() const;
  // Upper-case digits, "-" for a negative value; EKqError 151 for a radix
  // outside 2..36.
  std::string ToStringRadix(int Radix) const;

  // ---- Bitwise (two's complement for negative values).
  std::unique_ptr<TBigInteger> BitwiseOr(const TBigInteger& Other) const;
  std::unique_ptr<TBigInteger> BitwiseAnd(const TBigInteger& Other) const;
  std::unique_ptr<TBigInteger> BitwiseXor(const TBigInteger& Other) const;
  // In place: self := self xor Other.
  void XorInPlace(const TBigInteger& Other);

  // Copies the value of another TBigInteger (drops this object's cache);
  // any other source is refused by the inherited assignment.
  void Assign(const TPersistent* Source) override;

  // ---- Random values and primality (big_integer_random.cpp).
  // In place: a random non-negative value of exactly Bits significant bits
  // (for a multiple of 32 the second-highest bit is set too). A null
  // Generator raises the plain exception "Internal Error"; Bits below 1
  // raises EKqError 2.
  void GenRandomBits(int Bits, IKqRandom* Generator);
  // A probable prime of exactly Bits bits (Bits >= 2), odd, with its top two
  // bits set when Bits is a multiple of 32.
  static std::unique_ptr<TBigInteger> GeneratePrime(int Bits, int Confidence, IKqRandom* Generator);
  // Trial division by the primes below 2000, then RabinMillerTest on
  // abs(self); with Confidence > 0 a strong Lucas test follows the rounds
  // (Baillie-PSW).
  bool IsProbablePrime(int Confidence) const;
  // Confidence Miller-Rabin rounds on abs(self) with witnesses drawn
  // uniformly from [2, n-2] by the system random source. Confidence <= 0
  // runs no round (true for odd n > 3).
  bool RabinMillerTest(int Confidence) const;

  // ---- Polynomials over GF(2) (polynomial.cpp): bit i is the coefficient
  // of x^i. The field polynomial (a trinomial or pentanomial) is prepared once
  // and then only read, so it may serve many threads.
  // Builds the exponent list (highest first) once; EKqError 2 (list left
  // empty, object unprepared) unless the polynomial has 3 or 5 terms.
  void PreparePolynomial() const;
  std::vector<int32_t> GetPolynomialExponents() const;
  // The operands are non-negative (EKqError 2 otherwise); the polynomial must
  // be prepared (EKqError 2 otherwise). Results are new, normalised objects.
  static std::unique_ptr<TBigInteger> PolyMultiply(const TBigInteger& A, const TBigInteger& B,
                                                   const TBigInteger& Poly);
  static std::unique_ptr<TBigInteger> PolySquare(const TBigInteger& A, const TBigInteger& Poly);
  static std::unique_ptr<TBigInteger> PolyReduce(const TBigInteger& A, const TBigInteger& Poly);
  // Binary extended Euclid: variable time, public values only. EKqError 2
  // when A has no inverse.
  static std::unique_ptr<TBigInteger> PolyModInverse(const TBigInteger& A, const TBigInteger& Poly);
  // A^(2^m - 2) on fixed-width words: time independent of A's value (for
  // secrets). The polynomial must be irreducible; EKqError 2 when A has no
  // inverse (A = 0 modulo the polynomial).
  static std::unique_ptr<TBigInteger> PolyModInverseConstTime(const TBigInteger& A, const TBigInteger& Poly);
  // A · B^-1 mod Poly (through PolyModInverse).
  static std::unique_ptr<TBigInteger> PolyDivideMod(const TBigInteger& A, const TBigInteger& B,
                                                    const TBigInteger& Poly);
  // Carry-less products: 32 x 32 -> 64 bits, and 64 x 64 -> 128 bits as four
  // words from the lowest.
  static void ClMul32(uint32_t A, uint32_t B, uint32_t& High, uint32_t& Low) noexcept;
  static void ClMul64(uint32_t A1, uint32_t A0, uint32_t B1, uint32_t B0, uint32_t Out[4]) noexcept;
  // The square of the low (high) 16 bits of W as a 32-bit polynomial.
  static uint32_t SpreadBitsLow(uint32_t W) noexcept;
  static uint32_t SpreadBitsHigh(uint32_t W) noexcept;
  // Significant bits of W (0 to 32).
  static int HighBitIndex(uint32_t W) noexcept;

  // ---- Raw view (tests, the later random and polynomial operations).
  int DataLength() const noexcept { return length_; }
  // The word array: DataLength used words, then the sign word and its
  // repeats up to DataCapacity().
  const uint32_t* Data() const noexcept { return data_.Words(); }
  size_t DataCapacity() const noexcept { return data_.Size(); }
  // The word at index DataLength (0 when the array has none).
  uint32_t SignWord() const noexcept;

 private:
  struct BarrettCache;
  friend struct ModPowAccess;

  // Sets the value from Count words (infinite two's complement, extended by
  // Negative's sign word) and brings it to canonical form.
  void SetWords(const uint32_t* Words, size_t Count, bool Negative);
  // Sets the value to (Negative ? -1 : 1) · magnitude.
  void SetMagnitude(const uint32_t* Mag, size_t Count, bool Negative);
  // abs(self) into Mag, normalised (no words for zero).
  void GetMagnitude(TZeroingWordBuffer& Mag) const;
  // Canonical form of the current words in place; fills the spare words
  // with the sign word.
  void Canonicalize(bool Negative);
  // Word i of the infinite two's complement form.
  uint32_t WordAt(size_t i) const noexcept;
  std::shared_ptr<const BarrettCache> BarrettSnapshot() const;
  enum class BitOp { Or, And, Xor };
  void BitwiseInto(const TBigInteger& A, const TBigInteger& B, BitOp Op);

 private:
  TZeroingWordBuffer data_;
  int length_ = 0;
  mutable TCriticalSection lock_;
  mutable std::atomic<bool> prepared_{false};
  mutable std::shared_ptr<const BarrettCache> barrett_;
  // Field-polynomial exponents (the other role of the Prepared cache):
  // written once under lock_, published by poly_ready_, then only read.
  mutable std::shared_ptr<const std::vector<int32_t>> poly_exponents_;
  mutable std::atomic<bool> poly_ready_{false};
  std::shared_ptr<const std::vector<int32_t>> PolySnapshot() const;
};

namespace bigint_testing {
struct TModPowCounts {
  uint64_t Products = 0;     // Montgomery products, squarings included
  uint64_t TableScans = 0;   // masked lookups in the window table
  uint64_t EntriesRead = 0;  // table entries those lookups read
};
// Test-only: ModPow through the odd-modulus path, adding its operations to
// Counts (the same code as ModPow, instantiated with a counter). EKqError 2
// for an even modulus.
std::unique_ptr<TBigInteger> ModPowCounted(const TBigInteger& Base, const TBigInteger& Exponent, const TBigInteger& M,
                                           TModPowCounts& Counts);
}  // namespace bigint_testing

// Parses a hexadecimal text that may hold blanks and line breaks between its
// digits (the published form of the MODP group primes) into a non-negative
// value. EKqError 2 for any other character or an empty text.
std::unique_ptr<TBigInteger> BigIntegerFromHexText(std::string_view Text);

}  // namespace tavrin
