// Curve25519 arithmetic without classes: X25519 key agreement (RFC 7748) and
// Ed25519 signatures (RFC 8032, PureEdDSA), over the field of 2^255 - 19, the
// edwards25519 group and the scalars modulo its order L.
//
// Invariants:
//  - Every operation on secret values (the X25519 ladder, the fixed-base
//    multiplication of signing and key derivation, the scalar arithmetic)
//    follows one instruction sequence and one memory pattern whatever the
//    secrets: masked swaps and moves, never a branch or an index on a secret
//    bit. Copies of secret scalars and hashes are overwritten before return.
//  - Verification handles public data only and runs in variable time.
//  - The only state is the constant tables, built once on first use under the
//    language's guard for function statics; any thread may call at any time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::curve25519 {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

// out := X25519(k, u): k is clamped on a copy, bit 255 of u is ignored. The
// result is not checked; a small-order u gives 32 zero bytes.
void X25519(uint8_t out[32], const uint8_t k[32], const uint8_t u[32]);

// The encoded Ed25519 public key of a 32-byte seed.
void Ed25519PublicKey(uint8_t publicKey[32], const uint8_t seed[32]);

// Signs message with seed. The public key that enters the hash must be the
// seed's own: it is derived again and compared in constant time, and on a
// mismatch nothing is written and the answer is false (two signatures under
// different public parts would share r and give the scalar away).
bool Ed25519Sign(uint8_t signature[64], const uint8_t* message, size_t messageLength, const uint8_t seed[32],
                 const uint8_t publicKey[32]);

// True when signature (signatureLength bytes) is a valid Ed25519 signature of
// message under publicKey. Refused: a length other than 64, S >= L, an A or R
// whose y is not below p, an A with x = 0 and the sign bit set, an A that is
// not a curve point. The cofactorless equation [S]B = R + [k]A is checked.
bool Ed25519Verify(const uint8_t* message, size_t messageLength, const uint8_t* signature,
                   size_t signatureLength, const uint8_t publicKey[32]);

}  // namespace tavrin::curve25519
