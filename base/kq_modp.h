// The standard MODP Diffie-Hellman group primes as hexadecimal text: the
// Second Oakley Group of RFC 2409 (1024 bits) and the RFC 3526 groups of
// 1536 to 8192 bits. The cryptographic layer builds its big-integer globals
// from these texts (radix 16) when it starts; the texts never change.
#pragma once

#include <string_view>

namespace tavrin {

extern const std::string_view ModpPrime1024Text;
extern const std::string_view ModpPrime1536Text;
extern const std::string_view ModpPrime2048Text;
extern const std::string_view ModpPrime3072Text;
extern const std::string_view ModpPrime4096Text;
extern const std::string_view ModpPrime6144Text;
extern const std::string_view ModpPrime8192Text;

// The text of the prime with the given bit size, or empty for another size.
std::string_view ModpPrimeText(int Bits) noexcept;

}  // namespace tavrin
