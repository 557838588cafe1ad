// Key generation: RSA and DSA keys of a requested size and elliptic-curve key
// pairs on any curve of the curve table.
//
// Invariants:
//  - the key is emptied and filled under its item lock, in one FillEmptied
//    call, and saved only after the lock: a failed generation leaves it not
//    Ready and empty, a finished one Ready with complete material;
//  - RSA primes have half the requested bits each with their top two bits
//    set, so N has exactly the requested bits; E is 65537;
//  - DSA keys have a 160-bit Q dividing P - 1 and G of order Q.
// Timing: every value that depends on the private primes or exponents is
// computed with constant-time exponentiation (ModPow against an odd modulus,
// ModInverseConstTime) or with divisions whose time follows the lengths
// only; the variable-time ModInverse and GCD never see them.
#include <cstdint>
#include <memory>
#include <vector>

#include "base/kq_errors.h"
#include "crypto/bigint/prime_sieve.h"
#include "crypto/ec/ec_curve_table.h"
#include "crypto/ec/ec_x25519.h"
#include "crypto/random/kq_random.h"
#include "pki/keys/kq_key.h"

namespace tavrin {

namespace {

using Int = std::unique_ptr<TBigInteger>;

constexpr uint32_t kRSAPublicExponent = 65537;
constexpr int kRSAPrimeConfidence = 64;
constexpr int kDSAPrimeConfidence = 50;
constexpr int kDSAQBits = 160;
constexpr int kDSASieveLimit = 16000;
constexpr uint32_t kDSACandidatesPerStart = 1u << 24;
// Extra random bits drawn for the DSA private value, so that reducing them
// modulo Q - 3 leaves no bias worth the name (FIPS 186-4 B.1.1).
constexpr int kDSAExtraBits = 64;

// Random, or the library's generator when none is given (Shared keeps it
// alive for the call); the plain exception "Internal Error" when neither
// exists.
IKqRandom& RandomOrLibrary(IKqRandom* Random, TIntfPtr<IKqRandom>& Shared) {
  if (Random) return *Random;
  Shared = RequireRandomGenerator();
  return *Shared;
}

// The primes 2, 3, 5, ..., 15,937 of the DSA sieve, made once.
const std::vector<uint32_t>& DSASmallPrimes() {
  static const std::vector<uint32_t> primes = [] {
    const TPrimeSieve sieve(kDSASieveLimit);
    std::vector<uint32_t> list;
    list.reserve(static_cast<size_t>(sieve.GetCount() - 1));
    for (int p = 2; p != 0; p = sieve.NextPrime(p)) list.push_back(static_cast<uint32_t>(p));
    return list;
  }();
  return primes;
}

uint32_t Residue(const TBigInteger& Value, uint32_t Divisor) { return Value.ModuloInt(Divisor)->ToInt32(); }

// Base^(Modulus - 2) mod Modulus for a prime word-sized Modulus: the inverse
// of a secret residue, by a square-and-multiply whose steps follow the public
// exponent only.
uint32_t InverseModPrimeWord(uint32_t Base, uint32_t Modulus) {
  uint64_t result = 1;
  uint64_t power = Base % Modulus;
  for (uint32_t e = Modulus - 2; e != 0; e >>= 1) {
    if (e & 1u) result = result * power % Modulus;
    power = power * power % Modulus;
  }
  return static_cast<uint32_t>(result);
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points

void TKqKey::Generate(TKqAsymmetricAlgorithm Algorithm, int BitCount, IKqRandom* Random) {
  if (Algorithm == aaEC) throw EKqError(seUseGenerateECMethod);
  if (BitCount < 1 || BitCount % 128 != 0) throw EKqError(seBitCountMultiple);
  // P must exceed 2Q for a P - 1 that Q divides: 128 bits cannot hold it,
  // and the search would never end.
  if (Algorithm == aaDSA && BitCount <= kDSAQBits + 1) throw EKqError(seInvalidInputArgs);
  FillEmptied([&] {
    // Emptying frees a Ready key only; a key filled but never made Ready
    // lets go of its material here.
    ReleaseMaterial();
    TIntfPtr<IKqRandom> shared;
    IKqRandom& random = RandomOrLibrary(Random, shared);
    if (Algorithm == aaDSA)
      GenerateDSA(BitCount, random);
    else
      GenerateRSA(BitCount, random);
  });
  SaveIfChanged();
}

void TKqKey::GenerateEC(TKqECName ECName, IKqRandom* Random) {
  FillEmptied([&] {
    ReleaseMaterial();  // no engine of an earlier key survives, as in Generate
    TIntfPtr<IKqRandom> shared;
    IKqRandom& random = RandomOrLibrary(Random, shared);
    const TKqECParameters& row = KqECParameters(ECName);
    ec_.ECName = ECName;
    ec_.ECCryptography = row.CryptographyClass->CreateWithParams(row);
    // Ed25519 keys come only from key files; a generated curve25519 key is
    // always for key agreement.
    if (auto* curve25519 = dynamic_cast<TKqECCryptographyX25519*>(ec_.ECCryptography.get()))
      curve25519->Mode = phPure;
    ec_.ECCryptography->GenerateKeyPair(ec_, &random);
    algorithm_ = aaEC;
    MarkReady();
  });
  SaveIfChanged();
}

// ---------------------------------------------------------------------------
// RSA

void TKqKey::GenerateRSA(int BitCount, IKqRandom& Random) {
  const int primeBits = BitCount / 2;
  Int p, q, phi;
  uint32_t phiResidue = 0;
  for (;;) {
    p = TBigInteger::GeneratePrime(primeBits, kRSAPrimeConfidence, &Random);
    q = TBigInteger::GeneratePrime(primeBits, kRSAPrimeConfidence, &Random);
    // Distinct primes are coprime, and e (a prime) is coprime to
    // (p - 1)(q - 1) exactly when it divides neither factor.
    if (p->IsEqual(*q)) continue;
    const uint64_t a = Residue(*p->SubtractInt(1), kRSAPublicExponent);
    const uint64_t b = Residue(*q->SubtractInt(1), kRSAPublicExponent);
    phiResidue = static_cast<uint32_t>(a * b % kRSAPublicExponent);
    if (phiResidue == 0) continue;
    phi = p->SubtractInt(1)->Multiply(*q->SubtractInt(1));
    break;
  }
  // D = e^-1 mod phi as (1 + k·phi) / e with k·phi = -1 (mod e): the only
  // inverse taken is of a residue modulo the prime e.
  const uint32_t k = kRSAPublicExponent - InverseModPrimeWord(phiResidue, kRSAPublicExponent);
  Int d = phi->MultiplyInt(k)->AddInt(1)->Divide(*TBigInteger::CreateFromInt(kRSAPublicExponent));

  TKqRSAData& key = rsa_;
  key.E = TBigInteger::CreateFromInt(kRSAPublicExponent);
  key.N = p->Multiply(*q);
  key.U = q->ModInverseConstTime(*p);
  key.DP = d->Modulo(*p->SubtractInt(1));
  key.DQ = d->Modulo(*q->SubtractInt(1));
  key.D = std::move(d);
  key.P = std::move(p);
  key.Q = std::move(q);
  algorithm_ = aaRSA;
  MarkReady();
}

// ---------------------------------------------------------------------------
// DSA

void TKqKey::GenerateDSA(int BitCount, IKqRandom& Random) {
  Int p, q;
  GenerateDSAPrimes(BitCount, kDSAQBits, Random, p, q);
  Int g = GenerateDSAGenerator(*q, *p, Random);
  if (g->IsZero()) RaiseBrokenKey();
  // X uniform in 2 .. Q - 2 (so 1 < X < Q - 1): 64 more random bits than Q
  // has, reduced.
  Int wide = TBigInteger::Create();
  wide->GenRandomBits(q->BitCount() + kDSAExtraBits, &Random);
  Int x = wide->Modulo(*q->SubtractInt(3))->AddInt(2);
  wide.reset();

  TKqDSAData& key = dsa_;
  key.Y = g->ModPow(*x, *p);
  key.X = std::move(x);
  key.G = std::move(g);
  key.P = std::move(p);
  key.Q = std::move(q);
  algorithm_ = aaDSA;
  MarkReady();
}

void TKqKey::GenerateDSAPrimes(int PBits, int QBits, IKqRandom& Random, Int& P, Int& Q) {
  const std::vector<uint32_t>& primes = DSASmallPrimes();
  Q = TBigInteger::GeneratePrime(QBits, kDSAPrimeConfidence, &Random);
  const Int twoQ = Q->ShiftLeft(1);
  // The residue of 2Q modulo each small prime: adding it moves a candidate's
  // residue to the next candidate's. Residues are kept below 2·p and brought
  // below p when read.
  std::vector<uint32_t> step(primes.size()), residue(primes.size());
  for (size_t j = 0; j < primes.size(); ++j) step[j] = Residue(*twoQ, primes[j]);
  for (;;) {
    Int x = TBigInteger::Create();
    x->GenRandomBits(PBits, &Random);
    x = x->Subtract(*x->Modulo(*twoQ))->AddInt(1);  // x = 1 (mod 2Q)
    if (x->BitCount() < PBits) continue;
    for (size_t j = 0; j < primes.size(); ++j) residue[j] = Residue(*x, primes[j]);
    for (uint32_t i = 0; i < kDSACandidatesPerStart; ++i) {
      bool divisible = false;
      // The candidates are odd: 2 (index 0) never divides them.
      for (size_t j = 1; j < primes.size(); ++j) {
        uint32_t r = residue[j];
        if (r >= primes[j]) r -= primes[j];
        divisible |= (r == 0);
        residue[j] = r + step[j];
      }
      if (divisible) continue;
      Int candidate = x->Add(*twoQ->MultiplyInt(i));
      // Later candidates are larger still: draw a new start.
      if (candidate->BitCount() > PBits) break;
      if (candidate->IsProbablePrime(kDSAPrimeConfidence)) {
        P = std::move(candidate);
        return;
      }
    }
  }
}

Int TKqKey::GenerateDSAGenerator(const TBigInteger& Q, const TBigInteger& P, IKqRandom& Random) {
  const Int pMinusOne = P.SubtractInt(1);
  if (!pMinusOne->Modulo(Q)->IsZero()) return TBigInteger::CreateFromInt(0);
  const Int e = pMinusOne->Divide(Q);
  const Int one = TBigInteger::CreateFromInt(1);
  Int g;
  do {
    Int h = TBigInteger::Create();
    h->GenRandomBits(P.BitCount(), &Random);
    g = h->Modulo(P)->ModPow(*e, P);
  } while (!g->GreaterThan(*one));
  if (!g->ModPow(Q, P)->IsEqual(*one)) return TBigInteger::CreateFromInt(0);
  return g;
}

}  // namespace tavrin
