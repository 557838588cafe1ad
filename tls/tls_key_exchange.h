// Key agreement of the TLS handshake for both ends: the ServerKeyExchange
// and ClientKeyExchange messages of SSL 3.0 to TLS 1.2 (RSA key transport,
// finite-field DHE, anonymous DH, ECDHE) with the premaster secrets they
// give, the TLS 1.3 key_share secret, and the table that tells a suite's
// kind of key exchange. The handshake layers own one TClientKeyExchange or
// TServerKeyExchange each and call it at the points of their flights.
// Invariants:
//  - a received DH value (g, Ys, Yc, a TLS 1.3 Y) lies in 2 .. p - 2 and p
//    is odd; a received curve point was decoded by its curve's engine (on
//    the curve, reduced coordinates) and is not the point at infinity; a
//    client takes only a group its ClientHello offered, a server only one
//    of the options' NamedGroups (the client's first such when it names
//    any of that family);
//  - private exponents enter only the constant-time ModPow of odd moduli
//    and always have the same bit length; curve scalars only the engines'
//    secret multiplication; the all-zero X25519 check reads every byte;
//  - the server's RSA premaster comes from one path whatever the
//    ciphertext holds: the random premaster is drawn first, the decryption
//    never raises for the block, and masks pick the result;
//  - premaster and shared secrets, private exponents and the drawn bytes
//    are wiped as soon as the next value is derived from them, by
//    ClearSecrets and by destruction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/rtl_types.h"
#include "crypto/bigint/big_integer.h"
#include "crypto/tls_types.h"
#include "pki/keys/kq_key.h"
#include "tls/tls_messages.h"
#include "tls/tls_settings.h"

namespace tavrin {

class THandshakeLayer;
class TTLSHelloExtensions;
class TTLSKeyShareExtension;
class TTLSSupportedGroupsExtension;

enum TKqKeyExchangeKind : uint8_t {
  kekAnonymousDH,  // unsigned DH parameters, no certificate
  kekRSA,          // RSA key transport, no ServerKeyExchange
  kekDHE,          // signed finite-field DH parameters
  kekECDHE,        // signed named-curve parameters
  kekKeyShare      // TLS 1.3: key_share
};

// The kind of a negotiated suite by the ranges of the suite enumeration;
// caNone (or a value outside it) raises EKqError seInvalidInputArgs.
TKqKeyExchangeKind KeyExchangeKindOf(TKqSSLCipherAlgorithm Suite);

// The groups a hello list's supported_groups names; empty without one.
TKqKExNamedGroupTypes OfferedGroups(const TTLSHelloExtensions* Extensions);

// A DH private exponent for the prime P: 64 random bytes below 2048 bits of
// P, else 128, whose first byte is kept in 0x40 .. 0x7F so that every
// exponent has the same bit length (8 × bytes − 1) and ModPow's time says
// nothing about it. The drawn bytes are wiped.
std::unique_ptr<TBigInteger> NewDHPrivateExponent(const TBigInteger& P);

// Whether 2 <= Value <= P - 2 (a DH public value or generator that does not
// confine the shared secret to {0, 1, p - 1}).
bool IsDHValueInRange(const TBigInteger& Value, const TBigInteger& P);

class TClientKeyExchange {
 public:
  explicit TClientKeyExchange(THandshakeLayer& Layer) : Layer(Layer) {}
  TClientKeyExchange(const TClientKeyExchange&) = delete;
  TClientKeyExchange& operator=(const TClientKeyExchange&) = delete;
  ~TClientKeyExchange() { ClearSecrets(); }

  // The ServerKeyExchange of the session's suite (the layer's
  // SessionInfo().CipherAlgorithm): its parameters are read and checked,
  // then, except for anonymous suites, the protocol service checks the
  // signature with the server certificate. Offered is the set of groups
  // the ClientHello's supported_groups named. Errors (no alert): 106 for a
  // suite that has no ServerKeyExchange, 109 without a server certificate,
  // 113 for a dh_p field shorter than MinDHEKeyLength / 8 bytes,
  // 105 for an even p, one above 10000 bits, or a g or Ys outside
  // 2 .. p - 2, 110 for a curve_type
  // other than named_curve, 101 for an unknown or unoffered group, 90 for a
  // point length other than the curve's or a cut message, the curve
  // engine's error for a point off the curve, 105 for the point at infinity.
  void ReadServerKeyExchange(THandshakeMessage& Message, const TKqKExNamedGroupTypes& Offered);

  // The body of the ClientKeyExchange (Message is initialised here) for the
  // session's suite; the premaster secret is kept for DeriveMasterSecret.
  // DHE and anonymous: Yc padded to the length of p, with a new exponent
  // drawn until Z is as long as p (a few tries at most; 105 when a server
  // value keeps Z short); ECDHE: the client's point (an X25519 result of
  // zeros: 105); RSA: 48 bytes led by the highest enabled version (at most
  // 3.3), encrypted under the server certificate (109 without one).
  void WriteClientKeyExchange(THandshakeMessage& Message);

  // The master secret from the premaster secret (the protocol service's
  // ComputeMasterSecret), which is wiped right after; EKqError
  // seInvalidInputArgs when there is none.
  void DeriveMasterSecret();
  // Drops the server's values, the ephemeral key pair and the premaster.
  void ClearSecrets() noexcept;

  const TBytes& PreMasterSecret() const noexcept { return PreMaster; }
  // The curve group of the last ECDHE ServerKeyExchange.
  TKqKExNamedGroupType GetGroup() const noexcept { return Group; }
  const TBigInteger* GetPrime() const noexcept { return DHPrime.get(); }

 private:
  void ReadDHParameters(THandshakeMessage& Message);
  void ReadECParameters(THandshakeMessage& Message, const TKqKExNamedGroupTypes& Offered);
  void WriteDH(THandshakeMessage& Message);
  void WriteEC(THandshakeMessage& Message);
  void WriteRSA(THandshakeMessage& Message);

  THandshakeLayer& Layer;
  std::unique_ptr<TBigInteger> DHPrime, DHGenerator, DHServerValue;
  std::unique_ptr<TKqKey> ECKey;
  std::unique_ptr<TKqCustomECPoint> ServerPoint;
  TKqKExNamedGroupType Group = kex_x25519;
  TBytes PreMaster;
};

class TServerKeyExchange {
 public:
  explicit TServerKeyExchange(THandshakeLayer& Layer) : Layer(Layer) {}
  TServerKeyExchange(const TServerKeyExchange&) = delete;
  TServerKeyExchange& operator=(const TServerKeyExchange&) = delete;
  ~TServerKeyExchange() { ClearSecrets(); }

  // The finite-field group for DHE: the first one of the client's
  // supported_groups that NamedGroups holds; when the client names no
  // finite-field group (or sends no supported_groups), ffdhe2048 if
  // NamedGroups holds it, else NamedGroups' first finite-field group.
  // False when none is acceptable (RFC 7919 4: no DHE suite then).
  static bool SelectDHEGroup(const TTLSSupportedGroupsExtension* ClientGroups, const TKqSecurityOptions& Options,
                             TKqFiniteFieldGroupType& Group);
  // The curve group for ECDHE by the same rule, x25519 taking ffdhe2048's
  // place; false when none is acceptable.
  static bool SelectECDHEGroup(const TTLSSupportedGroupsExtension* ClientGroups, const TKqSecurityOptions& Options,
                               TKqKExNamedGroupType& Group);

  // The server flight's key exchange for the session's suite. DHE and
  // ECDHE: Message becomes the ServerKeyExchange, signed with the first own
  // certificate by the protocol service; true. RSA: no message (false);
  // the first own certificate must hold an RSA private key, else alert
  // handshake_failure with 119. Without an acceptable group: alert
  // insufficient_security (DHE) or handshake_failure (ECDHE) with 111.
  // Anonymous suites are not served: alert handshake_failure with 111.
  bool WriteServerKeyExchange(THandshakeMessage& Message, const TTLSSupportedGroupsExtension* ClientGroups);

  // The ClientKeyExchange body for the session's suite. ClientVersion is
  // the version the ClientHello announced (client_version). DHE: Yc outside
  // 2 .. p - 2 gives alert illegal_parameter with 105; the premaster is Z
  // without its leading zero bytes (RFC 5246 8.1.2); the exponent is freed.
  // ECDHE: a point length past the body gives decode_error with 90, a point
  // off the curve or at infinity and an all-zero X25519 result illegal_parameter
  // (the engine's code, or 105). RSA: no own certificate gives
  // handshake_failure with 118; a block that does not decrypt, is not 48
  // bytes or does not start with ClientVersion leaves a random premaster,
  // with no alert and nothing that tells which. A body longer than its
  // fields gives decode_error with 90.
  void ReadClientKeyExchange(THandshakeMessage& Message, uint16_t ClientVersion);

  // As the client's.
  void DeriveMasterSecret();
  void ClearSecrets() noexcept;

  const TBytes& PreMasterSecret() const noexcept { return PreMaster; }
  TKqKExNamedGroupType GetGroup() const noexcept { return Group; }

 private:
  void WriteDH(THandshakeMessage& Message, const TTLSSupportedGroupsExtension* ClientGroups);
  void WriteEC(THandshakeMessage& Message, const TTLSSupportedGroupsExtension* ClientGroups);
  void ReadDH(THandshakeMessage& Message);
  void ReadEC(THandshakeMessage& Message);
  void ReadRSA(THandshakeMessage& Message, uint16_t ClientVersion);
  // The first own certificate's key when it is an RSA private key.
  TKqKey* OwnRSAPrivateKey() const;
  // The body must be used up.
  void CheckEnd(THandshakeMessage& Message);

  THandshakeLayer& Layer;
  std::unique_ptr<TBigInteger> DHPrime, DHGenerator, DHExponent;
  std::unique_ptr<TKqKey> ECKey;
  TKqKExNamedGroupType Group = kex_x25519;
  TBytes PreMaster;
};

// The TLS 1.3 (EC)DHE secret of the ClientHello's and the ServerHello's
// key_share (the entries' roles swap with the layer's end: the own entries
// hold key pairs or exponents, the peer's public values). Alerts
// illegal_parameter: 105 when either list is missing, the ServerHello's
// does not hold exactly one entry, the ClientHello has none for its group,
// the own key or the peer's value is missing, or an X25519 result is all
// zero; 122 for a finite-field Y outside 2 .. p - 2. The secret is the X
// coordinate padded to the curve's size, the X25519 value, or Y^x mod p
// padded to the length of p.
TBytes ComputeKeyShareSecret(THandshakeLayer& Layer, const TTLSKeyShareExtension* ClientShares,
                             const TTLSKeyShareExtension* ServerShare);
// ComputeKeyShareSecret into the TLS 1.3 service's DeriveHandshakeSecrets
// (EKqError seInvalidInputArgs when the layer's service is another), the
// secret wiped, then the handshake keys installed for both directions.
void DeriveKeyShareHandshakeSecrets(THandshakeLayer& Layer, const TTLSKeyShareExtension* ClientShares,
                                    const TTLSKeyShareExtension* ServerShare);

namespace key_exchange_testing {
// Test-only: while a trace is installed on a thread, the server's RSA
// premaster path on that thread appends the name of each step it takes,
// so that a test can compare the paths of different ciphertexts.
struct TRSAPremasterTrace {
  std::vector<std::string> Steps;
};
class TScopedRSAPremasterTrace {
 public:
  explicit TScopedRSAPremasterTrace(TRSAPremasterTrace& Trace) noexcept;
  ~TScopedRSAPremasterTrace();
  TScopedRSAPremasterTrace(const TScopedRSAPremasterTrace&) = delete;
  TScopedRSAPremasterTrace& operator=(const TScopedRSAPremasterTrace&) = delete;

 private:
  TRSAPremasterTrace* previous_;
};
}  // namespace key_exchange_testing

}  // namespace tavrin
