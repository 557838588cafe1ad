// The key-algorithm identifiers the key files read and write, in one place
// for the RSA/DSA and the elliptic-curve encodings.
#pragma once

namespace tavrin::keyoid {

inline constexpr const char* kRSA = "1.2.840.113549.1.1.1";
// id-RSASSA-PSS: the same RSA key, kept for PSS signatures (RFC 4055).
inline constexpr const char* kRSASSAPSS = "1.2.840.113549.1.1.10";
inline constexpr const char* kDSA = "1.2.840.10040.4.1";
inline constexpr const char* kECPublicKey = "1.2.840.10045.2.1";
inline constexpr const char* kECRestricted = "1.2.840.10045.2.2";
// The older curve25519 identifier with an ENUMERATED mode parameter (read only).
inline constexpr const char* kCurve25519 = "1.3.101.100";
inline constexpr const char* kX25519 = "1.3.101.110";
inline constexpr const char* kEd25519 = "1.3.101.112";

}  // namespace tavrin::keyoid
