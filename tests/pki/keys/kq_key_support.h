// Helpers of the key tests: key material from python3-cryptography (fresh
// for each test executable run), keys filled from it the way a key-file
// reader fills them, and integers from hexadecimal text.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "crypto/bigint/big_integer.h"
#include "pki/keys/kq_key.h"

namespace tavrin::keytest {

// "rsa.n", "rsa.d", ..., "dsa.x", ... to lower-case hexadecimal
// (tests/pki/keys/key_material_oracle.py, run once per process).
const std::map<std::string, std::string>& OracleMaterial();

std::unique_ptr<TBigInteger> Hex(const std::string& Text);
// The oracle value of Name as an integer.
std::unique_ptr<TBigInteger> Oracle(const std::string& Name);
// Lower-case hexadecimal of Value.
std::string HexOf(const TBigInteger& Value);

// The oracle's RSA / DSA key, with or without its private part, Ready.
void FillRSA(TKqKey& Key, bool Private);
void FillDSA(TKqKey& Key, bool Private);
// An Ed25519 key from a fixed seed; an X25519-mode key when X25519.
void FillCurve25519(TKqKey& Key, uint8_t SeedByte, bool Private, bool X25519 = false);
// A secp256r1 key with the private scalar Scalar (public Scalar·G).
void FillP256(TKqKey& Key, int64_t Scalar, bool Private);

}  // namespace tavrin::keytest
