// Key exchange messages and shared secrets: the suite table, the DH and
// curve arithmetic of both ends, the RSA premaster on one path, and the
// TLS 1.3 key_share secret.
#include "tls/tls_key_exchange.h"

#include <algorithm>

#include "base/kq_errors.h"
#include "base/secure_wipe.h"
#include "crypto/cipher_suites.h"
#include "crypto/ec/ec_cryptography.h"
#include "crypto/ec/ec_x25519.h"
#include "crypto/kq_utils.h"
#include "crypto/random/kq_random.h"
#include "pki/x509/kq_certificate.h"
#include "pki/x509/kq_padding_mode.h"
#include "tls/tls13_protocol.h"
#include "tls/tls_handshake_layer.h"
#include "tls/tls_handshake_protocol.h"
#include "tls/tls_hello_extensions.h"
#include "tls/tls_key_share.h"
#include "tls/tls_negotiated_extensions.h"

namespace tavrin {

namespace {

using Int = std::unique_ptr<TBigInteger>;

constexpr size_t kPreMasterLength = 48;
// Tries of the client's exponent before a server value that keeps Z short
// counts as malformed; an honest group fails one try in 256.
constexpr int kMaxExponentDraws = 32;
// The longest server prime taken (OpenSSL's limit): a longer one would only
// make the exponentiations run for minutes.
constexpr int kMaxDHPrimeBits = 10000;

// Null by default, so production threads trace nothing. Being per thread, a trace installed by one
// test does not record handshakes that run on another thread.
constinit thread_local key_exchange_testing::TRSAPremasterTrace* tRSATrace = nullptr;

// The argument is copied into a string only when a trace is installed; otherwise the call is one
// pointer test.
void TraceStep(const char* Name) {
  if (key_exchange_testing::TRSAPremasterTrace* trace = tRSATrace) trace->Steps.emplace_back(Name);
}

// Rounds up to whole bytes without leading zeros: 2048 bits give 256, 2041 also give 256, 2040
// give 255, and zero gives 0.
int32_t ByteLength(const TBigInteger& Value) { return (Value.BitCount() + 7) / 8; }

// A 2-byte-length vector as a number.
Int ReadNumber16(THandshakeMessage& Message) {
  // The value is not checked here. Callers must test it against p before it enters an
  // exponentiation, as ReadDHParameters and ReadDH do.
  const uint16_t length = Message.ReadInt16();
  TBytes bytes;
  Message.ReadBytes(bytes, length);
  return TBigInteger::CreateFromBytes(bytes);
}

// p odd and above 3 (so that ModPow takes its constant-time path and the
// range 2 .. p - 2 is not empty).
bool IsUsablePrime(const TBigInteger& P) { return P.IsOdd() && P.Compare(*TBigInteger::CreateFromInt(3)) > 0; }

// Own · Peer on Own's curve into Secret: the X coordinate at the curve's
// size, or the X25519 value. False for the point at infinity or an
// all-zero X25519 value (the check reads all 32 bytes whatever they hold).
bool ECSharedSecret(const TKqKey& Own, const TKqCustomECPoint& Peer, TBytes& Secret) {
  // The engine belongs to Own, so Peer has to be a point of the same curve; callers get that by
  // decoding with DecodePeerPoint or by matching the key_share group. The result's dynamic type
  // then decides how the secret is taken out.
  const TKqECData& ec = Own.ECData();
  std::unique_ptr<TKqCustomECPoint> shared = ec.ECCryptography->MulPoint(&Peer, ec.PrivateKey.get());
  if (auto* u = dynamic_cast<TKqECPointX25519*>(shared.get())) {
    uint64_t any = 0;
    // OR-ing all bytes without an early exit keeps the time independent of where the first
    // non-zero byte lies. CtIsZeroMask64 gives a non-zero mask for zero input, so comparing it
    // with 0 yields true for a usable secret. Secret is filled even when the answer is false,
    // which is why callers wipe it on failure.
    for (uint8_t b : u->Value) any |= b;
    Secret.assign(u->Value.begin(), u->Value.end());
    SecureZero(u->Value.data(), u->Value.size());
    return CtIsZeroMask64(any) == 0;
  }
  auto* point = dynamic_cast<TKqECPointBI*>(shared.get());
  if (!point || point->IsInfinity() || !point->X) return false;
  // The coordinate keeps its leading zeros: on a 32-byte curve an X that fits in 31 bytes still
  // gives 32. This differs from the finite-field premaster of ReadDH, where leading zeros are
  // dropped.
  Secret = point->X->GetBytesFixed(ec.ECCryptography->Size);
  return true;
}

// A received point on Own's curve, decoded by its engine (which checks the
// curve equation); null for the point at infinity.
std::unique_ptr<TKqCustomECPoint> DecodePeerPoint(const TKqKey& Own, const TBytes& Data, int32_t Offset,
                                                  int32_t Count) {
  // Two kinds of refusal leave here: an engine error passes through as an exception, while
  // infinity comes back as null. Callers have to handle both.
  std::unique_ptr<TKqCustomECPoint> point = Own.ECData().ECCryptography->DecodePoint(Data, Offset, Count);
  if (auto* bi = dynamic_cast<TKqECPointBI*>(point.get()); bi && bi->IsInfinity()) return nullptr;
  return point;
}

// The encoded length of a point of the group: 32 for x25519, else the
// uncompressed form.
int32_t EncodedPointLength(TKqKExNamedGroupType Group) {
  // The uncompressed form is one format byte plus X and Y, so a curve of size 32 gives 2 * 32 + 1
  // = 65. The cast to TKqECName needs the curve groups to have the same numeric values in both
  // enumerations; NewEphemeralKey depends on this too.
  if (Group == kex_x25519) return 32;
  const TKqECParameters& row = KqECParameters(static_cast<TKqECName>(Group));
  return 2 * row.CryptographyClass->CreateWithParams(row)->Size + 1;
}

std::unique_ptr<TKqKey> NewEphemeralKey(TKqKExNamedGroupType Group) {
  auto key = std::make_unique<TKqKey>();
  key->GenerateEC(static_cast<TKqECName>(Group), nullptr);
  return key;
}

TBytes EncodedPublicPoint(const TKqKey& Key) {
  const TKqECData& ec = Key.ECData();
  TBytes point;
  ec.ECCryptography->EncodePoint(point, ec.PublicPoint.get());
  return point;
}

// The master secret from PreMaster, which is wiped whatever happens.
void DeriveFromPreMaster(THandshakeLayer& Layer, TBytes& PreMaster) {
  // An empty buffer means that no key exchange message has produced a premaster yet, so deriving
  // before WriteClientKeyExchange or ReadClientKeyExchange fails here. The wipe guard is set up
  // before the service call so that an exception from it also clears the bytes.
  if (PreMaster.empty()) throw EKqError(seInvalidInputArgs);
  TWipeBytesOnExit wipe(PreMaster);
  Layer.ProtocolService()->ComputeMasterSecret(PreMaster);
}

// The old contents are wiped first because a move assignment would release the old buffer with its
// bytes still in it.
void WipeInto(TBytes& Dest, TBytes&& Source) {
  WipeBytes(Dest);
  Dest = std::move(Source);
}

bool IsCurveGroup(TKqKExNamedGroupType Group) { return !IsFiniteFieldGroup(Group); }

// The first group of the client's list that Accept takes and the options
// hold; when the client names no group of that family, Fallback if the
// options hold it, else the options' first group of the family.
template <class Family>
bool SelectGroup(const TTLSSupportedGroupsExtension* ClientGroups, const TKqSecurityOptions& Options, Family InFamily,
                 TKqKExNamedGroupType Fallback, TKqKExNamedGroupType& Group) {
  // Records whether the client named a group of this family at all, even one the options lack.
  // That separates "no common group" from "no preference stated", and only the second may use the
  // fallback.
  bool clientNamedFamily = false;
  if (ClientGroups) {
    for (int i = 0; i < ClientGroups->Count(); ++i) {
      const TKqKExNamedGroupType g = ClientGroups->GetGroup(i);
      if (!InFamily(g)) continue;
      clientNamedFamily = true;
      if (Options.NamedGroups.Contains(g)) {
        Group = g;
        return true;
      }
    }
  }
  // Example: the client lists ffdhe3072 and x25519, the options hold ffdhe2048 and x25519. A DHE
  // search ends here with false, since the client named a finite-field group and ffdhe2048 was not
  // among its choices; an ECDHE search has already returned x25519.
  if (clientNamedFamily) return false;
  if (Options.NamedGroups.Contains(Fallback)) {
    Group = Fallback;
    return true;
  }
  // Here preference is simply the order of the enumeration, as neither the client nor the fallback
  // decided.
  for (size_t i = 0; i < kKqKExNamedGroupCount; ++i) {
    const auto g = static_cast<TKqKExNamedGroupType>(i);
    if (InFamily(g) && Options.NamedGroups.Contains(g)) {
      Group = g;
      return true;
    }
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared pieces

TKqKeyExchangeKind KeyExchangeKindOf(TKqSSLCipherAlgorithm Suite) {
  // Each test is an inclusive range, so the result depends on the order of the suite enumeration.
  // A suite added there must fall between the bounds of its own kind, or it is given another kind
  // or raises.
  if (Suite >= caAnon_RC4_128_MD5 && Suite <= caAnon_AES_256_CBC_SHA256) return kekAnonymousDH;
  if (Suite >= caRSA_RC4_128_MD5 && Suite <= caRSA_AES_256_GCM_SHA384) return kekRSA;
  if (Suite >= caDHE_RSA_DES_56_CBC_SHA && Suite <= caDHE_RSA_CHACHA20_POLY1305_SHA256) return kekDHE;
  if (Suite >= caECDHE_RSA_RC4_128_SHA && Suite <= caECDHE_ECDSA_CHACHA20_POLY1305_SHA256) return kekECDHE;
  if (Suite >= caAES_128_GCM_SHA256 && Suite <= caCHACHA20_POLY1305_SHA256) return kekKeyShare;
  throw EKqError(seInvalidInputArgs);
}

// A missing extension gives an empty set, and ReadECParameters then refuses every curve the server
// might name.
TKqKExNamedGroupTypes OfferedGroups(const TTLSHelloExtensions* Extensions) {
  TKqKExNamedGroupTypes groups;
  const auto* list = Extensions ? Extensions->Find<TTLSSupportedGroupsExtension>() : nullptr;
  if (list)
    for (int i = 0; i < list->Count(); ++i) groups.Include(list->GetGroup(i));
  return groups;
}

std::unique_ptr<TBigInteger> NewDHPrivateExponent(const TBigInteger& P) {
  // A 2048-bit p gets 128 bytes and so an exponent of 1023 bits; a 1024-bit p gets 64 bytes and
  // 511 bits.
  TBytes secret(P.BitCount() < 2048 ? 64 : 128);
  TWipeBytesOnExit wipe(secret);
  RequireRandomGenerator()->Random(secret.data(), static_cast<int>(secret.size()));
  // Top bit clear, the next one set: a fixed bit length.
  secret[0] = static_cast<uint8_t>((secret[0] & 0x7F) | 0x40);
  return TBigInteger::CreateFromBytes(secret);
}

// For p = 23 the accepted values are 2 to 21. 0, 1 and 22 are refused because their powers stay
// within 0, 1 and p - 1, whatever the exponent.
bool IsDHValueInRange(const TBigInteger& Value, const TBigInteger& P) {
  return Value.Compare(*TBigInteger::CreateFromInt(2)) >= 0 && Value.Compare(*P.SubtractInt(2)) <= 0;
}

// ---------------------------------------------------------------------------
// Client

void TClientKeyExchange::ClearSecrets() noexcept {
  DHPrime.reset();
  DHGenerator.reset();
  DHServerValue.reset();
  ECKey.reset();
  ServerPoint.reset();
  WipeBytes(PreMaster);
}

void TClientKeyExchange::ReadServerKeyExchange(THandshakeMessage& Message, const TKqKExNamedGroupTypes& Offered) {
  // The suite must already be in the session info. An anonymous suite skips the certificate test;
  // RSA and TLS 1.3 suites are refused because they have no such message.
  const TKqKeyExchangeKind kind = KeyExchangeKindOf(Layer.SessionInfo().CipherAlgorithm);
  if (kind != kekAnonymousDH) {
    if (kind != kekDHE && kind != kekECDHE) throw EKqError(seErrorServerKeyExchangeNonExportable);
    if (!Layer.GetRemoteCertificate()) throw EKqError(seServerCertificateNotReceived);
  }
  if (kind == kekECDHE)
    ReadECParameters(Message, Offered);
  else
    ReadDHParameters(Message);
  // Without a signature nothing may follow the parameters, so leftover bytes are an error. For
  // signed suites the rest of the message is left for VerifyServerKeyExchange, which must run
  // before the stored values are used.
  if (kind == kekAnonymousDH) {
    if (Message.Remaining() != 0) throw EKqError(seInvalidMessage);
    return;
  }
  Layer.ProtocolService()->VerifyServerKeyExchange(Message, Layer.GetRemoteCertificate());
}

void TClientKeyExchange::ReadDHParameters(THandshakeMessage& Message) {
  // Old values go first and new ones are stored only after all checks, so a refused message leaves
  // nothing for WriteDH to work with.
  DHPrime.reset();
  DHGenerator.reset();
  DHServerValue.reset();
  const int32_t minimum = static_cast<int32_t>(Layer.Options().MinDHEKeyLength / 8);
  const int32_t pStart = Message.GetPosition();
  Int p = ReadNumber16(Message);
  // The distance covers the 2-byte length and the field itself, hence the - 2. With a
  // MinDHEKeyLength of 1024 the minimum is 128 bytes; a 256-byte p moves the position by 258 and
  // counts as 256.
  if (Message.GetPosition() - pStart - 2 < minimum) throw EKqError(seErrorDiffieHelmanKeyLength);
  Int g = ReadNumber16(Message);
  // Ys is the minimal form of a number below p: one server value in 256 is
  // a byte shorter than p, so its range is checked, not its length.
  Int ys = ReadNumber16(Message);
  // The order matters: p must be known to be odd, above 3 and of bounded length before g and Ys
  // are compared with p - 2.
  if (!IsUsablePrime(*p) || p->BitCount() > kMaxDHPrimeBits || !IsDHValueInRange(*g, *p) ||
      !IsDHValueInRange(*ys, *p))
    throw EKqError(seIllegalKeyShareParameters);
  DHPrime = std::move(p);
  DHGenerator = std::move(g);
  DHServerValue = std::move(ys);
}

void TClientKeyExchange::ReadECParameters(THandshakeMessage& Message, const TKqKExNamedGroupTypes& Offered) {
  ECKey.reset();
  ServerPoint.reset();
  if (Message.ReadInt8() != KqECCurveTypeCodes[ecdtNamedCurve]) throw EKqError(seECurveDomainTypeNotSupported);
  TKqKExNamedGroupType group;
  // The server may answer only with a curve that this client offered; a finite-field group code is
  // refused here even if it was offered.
  if (!NamedGroupFromCode(Message.ReadInt16(), group) || !IsCurveGroup(group) || !Offered.Contains(group))
    throw EKqError(seInvalidEllipticCurveName);
  const int32_t length = Message.ReadInt8();
  if (length != EncodedPointLength(group) || length > Message.Remaining()) throw EKqError(seInvalidMessage);
  // The client's own key pair is made before the server's point is decoded, because its engine
  // does the decoding. WriteEC later uses the same key, so both points are on one curve.
  std::unique_ptr<TKqKey> key = NewEphemeralKey(group);
  const int32_t at = Message.GetPosition();
  Message.Skip(length);
  std::unique_ptr<TKqCustomECPoint> point = DecodePeerPoint(*key, Message.GetData(), at, length);
  if (!point) throw EKqError(seIllegalKeyShareParameters);
  // The members change together only after the point was accepted; a throw above leaves ECKey and
  // ServerPoint null.
  Group = group;
  ECKey = std::move(key);
  ServerPoint = std::move(point);
}

void TClientKeyExchange::WriteClientKeyExchange(THandshakeMessage& Message) {
  Message.Init(htClientKeyExchange);
  switch (KeyExchangeKindOf(Layer.SessionInfo().CipherAlgorithm)) {
    case kekAnonymousDH:
    case kekDHE:
      WriteDH(Message);
      break;
    case kekECDHE:
      WriteEC(Message);
      break;
    case kekRSA:
      WriteRSA(Message);
      break;
    case kekKeyShare:
      throw EKqError(seInvalidInputArgs);
  }
  // The header comes after the body, when the length of what was written is settled.
  Message.WriteHeader();
}

void TClientKeyExchange::WriteDH(THandshakeMessage& Message) {
  if (!DHPrime || !DHGenerator || !DHServerValue) throw EKqError(seInvalidInputArgs);
  const TBigInteger& p = *DHPrime;
  const int32_t k = ByteLength(p);
  // Each try draws a fresh x. With an honest server about one try in 256 gives a short Z, so 32
  // failures in a row have a chance near 2^-256; reaching the throw points to the server's value,
  // not to bad luck.
  for (int attempt = 0; attempt < kMaxExponentDraws; ++attempt) {
    Int x = NewDHPrivateExponent(p);
    Int z = DHServerValue->ModPow(*x, p);
    // The premaster keeps Z's leading zeros as RFC 5246 8.1.2 strips them,
    // so only a full-length Z gives both readings the same bytes.
    if (ByteLength(*z) != k) continue;
    // Yc is computed only for the accepted x, so the message holds exactly one value and it
    // belongs to the stored premaster.
    Message.WriteBuf16(DHGenerator->ModPow(*x, p)->GetBytesFixed(k));
    WipeInto(PreMaster, z->GetBytesFixed(k));
    return;
  }
  throw EKqError(seIllegalKeyShareParameters);
}

void TClientKeyExchange::WriteEC(THandshakeMessage& Message) {
  if (!ECKey || !ServerPoint) throw EKqError(seInvalidInputArgs);
  TBytes secret;
  const bool ok = ECSharedSecret(*ECKey, *ServerPoint, secret);
  if (!ok) {
    WipeBytes(secret);
    throw EKqError(seIllegalKeyShareParameters);
  }
  WipeInto(PreMaster, std::move(secret));
  Message.WriteBuf8(EncodedPublicPoint(*ECKey));
}

void TClientKeyExchange::WriteRSA(THandshakeMessage& Message) {
  TKqCertificate* certificate = Layer.GetRemoteCertificate();
  if (!certificate) throw EKqError(seServerCertificateNotReceived);
  TKqKey* key = certificate->GetKey();
  if (!key) throw EKqError(seServerCertificateNotReceived);
  TBytes secret(kPreMasterLength);
  RequireRandomGenerator()->Random(secret.data(), static_cast<int>(secret.size()));
  // The version is the highest one enabled, not the negotiated one. The server compares it with
  // the version from the ClientHello, which exposes a handshake that was pushed down to an older
  // protocol. TLS 1.2 gives 0x0303, so both leading bytes are 3.
  const uint16_t version =
      TKqSSLVersionHelper::ProtocolToVersion(TKqSSLVersionHelper::HighestProtocol(Layer.Options().Protocols));
  secret[0] = static_cast<uint8_t>(version >> 8);
  secret[1] = static_cast<uint8_t>(version);
  WipeInto(PreMaster, std::move(secret));
  TBytes cipher;
  key->Encrypt(cipher, PreMaster, pmPKCS2);
  // SSL 3.0 sends the ciphertext without a length field, later versions put two length bytes
  // before it. ReadRSA makes the same distinction.
  if (Layer.GetProtocol() == spSsl3)
    Message.WriteBytes(cipher);
  else
    Message.WriteBuf16(cipher);
}

void TClientKeyExchange::DeriveMasterSecret() { DeriveFromPreMaster(Layer, PreMaster); }

// ---------------------------------------------------------------------------
// Server

void TServerKeyExchange::ClearSecrets() noexcept {
  DHPrime.reset();
  DHGenerator.reset();
  DHExponent.reset();
  ECKey.reset();
  WipeBytes(PreMaster);
}

bool TServerKeyExchange::SelectDHEGroup(const TTLSSupportedGroupsExtension* ClientGroups,
                                        const TKqSecurityOptions& Options, TKqFiniteFieldGroupType& Group) {
  TKqKExNamedGroupType group;
  if (!SelectGroup(ClientGroups, Options, &IsFiniteFieldGroup, kex_ffDHE2048, group)) return false;
  Group = FiniteFieldGroupOf(group);
  return true;
}

bool TServerKeyExchange::SelectECDHEGroup(const TTLSSupportedGroupsExtension* ClientGroups,
                                          const TKqSecurityOptions& Options, TKqKExNamedGroupType& Group) {
  return SelectGroup(ClientGroups, Options, &IsCurveGroup, kex_x25519, Group);
}

TKqKey* TServerKeyExchange::OwnRSAPrivateKey() const {
  TKqCertificate* certificate = Layer.OwnCertificate();
  TKqKey* key = certificate ? certificate->GetKey() : nullptr;
  // Null covers every unusable case alike: no certificate, no key, another algorithm, or a public
  // key only.
  return key && key->GetAlgorithm() == aaRSA && key->GetIsPrivate() ? key : nullptr;
}

bool TServerKeyExchange::WriteServerKeyExchange(THandshakeMessage& Message,
                                                const TTLSSupportedGroupsExtension* ClientGroups) {
  switch (KeyExchangeKindOf(Layer.SessionInfo().CipherAlgorithm)) {
    case kekRSA:
      // RSA suites send nothing at this point, but the key is tested now so that the handshake
      // ends before the client encrypts a premaster that could not be read. Message stays
      // untouched when false is returned.
      if (!OwnRSAPrivateKey()) Layer.SendAlertAndRaise(adHandshakeFailure, seCertificateMustBePrivate);
      return false;
    case kekDHE:
      WriteDH(Message, ClientGroups);
      break;
    case kekECDHE:
      WriteEC(Message, ClientGroups);
      break;
    case kekAnonymousDH:
    case kekKeyShare:
      Layer.SendAlertAndRaise(adHandshakeFailure, seErrorHandshakeProcedure);
  }
  // Signing comes after the parameters are written and before the header, so that the header is
  // made for the finished message.
  Layer.ProtocolService()->SignServerKeyExchange(Message, Layer.OwnCertificate());
  Message.WriteHeader();
  return true;
}

void TServerKeyExchange::WriteDH(THandshakeMessage& Message, const TTLSSupportedGroupsExtension* ClientGroups) {
  TKqFiniteFieldGroupType group;
  if (!SelectDHEGroup(ClientGroups, Layer.Options(), group))
    Layer.SendAlertAndRaise(adInsufficientSecurity, seErrorHandshakeProcedure);
  Group = FiniteFieldNamedGroup(group);
  const TBigInteger& p = GetFFDHEPrime(group);
  // The group's prime is copied into a member because ReadDH needs it when the client's answer
  // arrives, in a later call.
  DHPrime = TBigInteger::CreateCopy(p);
  DHGenerator = TBigInteger::CreateCopy(GetFFDHEGenerator());
  DHExponent = NewDHPrivateExponent(p);
  Message.Init(htServerKeyExchange);
  Message.WriteBuf16(p.GetBytes());
  Message.WriteBuf16(DHGenerator->GetBytes());
  // Ys is written without padding, so it can be shorter than p; the client's reader therefore
  // tests the range and not the length.
  Message.WriteBuf16(DHGenerator->ModPow(*DHExponent, p)->GetBytes());
}

void TServerKeyExchange::WriteEC(THandshakeMessage& Message, const TTLSSupportedGroupsExtension* ClientGroups) {
  TKqKExNamedGroupType group;
  if (!SelectECDHEGroup(ClientGroups, Layer.Options(), group))
    Layer.SendAlertAndRaise(adHandshakeFailure, seErrorHandshakeProcedure);
  Group = group;
  // This key pair has to survive until ReadEC, which takes both the curve engine and the private
  // scalar from it.
  ECKey = NewEphemeralKey(group);
  Message.Init(htServerKeyExchange);
  Message.WriteInt8(KqECCurveTypeCodes[ecdtNamedCurve]);
  Message.WriteInt16(KqNamedGroupCodes[group]);
  Message.WriteBuf8(EncodedPublicPoint(*ECKey));
}

void TServerKeyExchange::CheckEnd(THandshakeMessage& Message) {
  if (Message.Remaining() != 0) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
}

void TServerKeyExchange::ReadClientKeyExchange(THandshakeMessage& Message, uint16_t ClientVersion) {
  try {
    switch (KeyExchangeKindOf(Layer.SessionInfo().CipherAlgorithm)) {
      case kekDHE:
        ReadDH(Message);
        return;
      case kekECDHE:
        ReadEC(Message);
        return;
      case kekRSA:
        ReadRSA(Message, ClientVersion);
        return;
      case kekAnonymousDH:
      case kekKeyShare:
        break;
    }
  } catch (const EKqAlertError&) {
    throw;
  } catch (const EKqError& e) {
    // A body cut short.
    if (e.ErrorCode == seInvalidMessage) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
    throw;
  }
  Layer.SendAlertAndRaise(adHandshakeFailure, seErrorHandshakeProcedure);
}

void TServerKeyExchange::ReadDH(THandshakeMessage& Message) {
  // WriteServerKeyExchange must have run for the same handshake, since p and the exponent come
  // from there.
  if (!DHPrime || !DHExponent) throw EKqError(seInvalidInputArgs);
  Int yc = ReadNumber16(Message);
  CheckEnd(Message);
  const TBigInteger& p = *DHPrime;
  if (!IsDHValueInRange(*yc, p)) Layer.SendAlertAndRaise(adIllegalParameter, seIllegalKeyShareParameters);
  Int z = yc->ModPow(*DHExponent, p);
  // The exponent serves one ClientKeyExchange only; a second call fails at the first test of this
  // method until WriteDH has drawn a new one.
  DHExponent.reset();
  // RFC 5246 8.1.2: Z without its leading zero bytes, as every client
  // computes it.
  WipeInto(PreMaster, z->GetBytes());
}

void TServerKeyExchange::ReadEC(THandshakeMessage& Message) {
  if (!ECKey) throw EKqError(seInvalidInputArgs);
  const int32_t length = Message.ReadInt8();
  // The length is tested before Skip, and CheckEnd runs before decoding, so framing errors give
  // decode_error and only a well-framed but bad point gives illegal_parameter.
  if (length > Message.Remaining()) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  const int32_t at = Message.GetPosition();
  Message.Skip(length);
  CheckEnd(Message);
  std::unique_ptr<TKqCustomECPoint> point;
  try {
    point = DecodePeerPoint(*ECKey, Message.GetData(), at, length);
  } catch (const EKqError& e) {
    // The engine's own error code is kept, but the peer sees the same alert as for infinity or an
    // all-zero result.
    Layer.SendAlertAndRaise(adIllegalParameter, e.ErrorCode);
  }
  TBytes secret;
  if (!point || !ECSharedSecret(*ECKey, *point, secret)) {
    WipeBytes(secret);
    Layer.SendAlertAndRaise(adIllegalParameter, seIllegalKeyShareParameters);
  }
  WipeInto(PreMaster, std::move(secret));
}

void TServerKeyExchange::ReadRSA(THandshakeMessage& Message, uint16_t ClientVersion) {
  if (!Layer.OwnCertificate()) Layer.SendAlertAndRaise(adHandshakeFailure, seServerCertificateNotSpecified);
  TKqKey* key = OwnRSAPrivateKey();
  if (!key) Layer.SendAlertAndRaise(adHandshakeFailure, seCertificateMustBePrivate);
  TBytes cipher;
  if (Layer.GetProtocol() == spSsl3) {
    Message.ReadBytes(cipher, Message.Remaining());
  } else {
    const uint16_t length = Message.ReadInt16();
    Message.ReadBytes(cipher, length);
    CheckEnd(Message);
  }
  // Every ciphertext takes the same steps from here: the stand-in first,
  // then a decryption that reports by mask, then masked selection.
  TraceStep("random premaster");
  // The random value is drawn for each message, not only after a failed decryption, since an extra
  // draw would show in the timing that the block was bad.
  TBytes fallback(kPreMasterLength);
  TWipeBytesOnExit wipeFallback(fallback);
  RequireRandomGenerator()->Random(fallback.data(), static_cast<int>(fallback.size()));
  TraceStep("decrypt");
  TBytes decrypted;
  TWipeBytesOnExit wipeDecrypted(decrypted);
  // The result is a mask, all ones for good and zero for bad, and not an exception. The lines
  // below read all 48 bytes in either case, so the call must size the buffer to kPreMasterLength
  // even when it reports failure.
  uint64_t good = key->DecryptPKCS2Fixed(decrypted, cipher, kPreMasterLength);
  TraceStep("version check");
  // Both comparisons always run and are joined with bitwise &, with no branch that depends on the
  // plaintext. For ClientVersion 0x0303, leading bytes 3 and 1 turn the mask to zero and the
  // random premaster wins.
  good &= CtEqMask64(decrypted[0], static_cast<uint8_t>(ClientVersion >> 8)) &
          CtEqMask64(decrypted[1], static_cast<uint8_t>(ClientVersion));
  TraceStep("select");
  TBytes secret(kPreMasterLength);
  // Every byte reads both sources, whichever is chosen. A refused block thus goes on with a secret
  // the client does not know, and the handshake fails later at the Finished check like any other
  // key mismatch.
  for (size_t i = 0; i < kPreMasterLength; ++i)
    secret[i] = static_cast<uint8_t>(CtSelect64(good, decrypted[i], fallback[i]));
  WipeInto(PreMaster, std::move(secret));
}

void TServerKeyExchange::DeriveMasterSecret() { DeriveFromPreMaster(Layer, PreMaster); }

// ---------------------------------------------------------------------------
// TLS 1.3 key_share

TBytes ComputeKeyShareSecret(THandshakeLayer& Layer, const TTLSKeyShareExtension* ClientShares,
                             const TTLSKeyShareExtension* ServerShare) {
  // Every refusal in this function uses the same alert and differs only in the error code. The
  // code after each call relies on the exception, as it goes on to use the pointers and indexes
  // just tested.
  auto refuse = [&Layer](TKqErrorCode Code) { Layer.SendAlertAndRaise(adIllegalParameter, Code); };
  if (!ClientShares || !ServerShare || ServerShare->Count() != 1) refuse(seIllegalKeyShareParameters);
  const TKqKExNamedGroupType group = ServerShare->GetGroup(0);
  // The ServerHello's single entry fixes the group; the matching ClientHello entry may stand at
  // any position, so its index is looked up.
  const int clientIndex = ClientShares->IndexOfGroup(group);
  if (clientIndex < 0) refuse(seIllegalKeyShareParameters);
  const bool server = Layer.Options().Entity == ceServer;
  // Example: the client sent shares for two groups and the server picked the second. On the server
  // own is ServerShare at 0 and peer is ClientShares at 1; on the client both the lists and the
  // indexes swap.
  const TTLSKeyShareExtension& own = server ? *ServerShare : *ClientShares;
  const TTLSKeyShareExtension& peer = server ? *ClientShares : *ServerShare;
  const int ownIndex = server ? 0 : clientIndex;
  const int peerIndex = server ? clientIndex : 0;

  TBytes secret;
  if (!IsFiniteFieldGroup(group)) {
    TKqKey* key = own.GetKey(ownIndex);
    TKqCustomECPoint* point = peer.GetPeerPoint(peerIndex);
    if (!key || !point) refuse(seIllegalKeyShareParameters);
    if (!ECSharedSecret(*key, *point, secret)) {
      WipeBytes(secret);
      refuse(seIllegalKeyShareParameters);
    }
    return secret;
  }
  TBigInteger* x = own.GetPrivateValue(ownIndex);
  TBigInteger* y = peer.GetPublicValue(peerIndex);
  if (!x || !y) refuse(seIllegalKeyShareParameters);
  const TBigInteger& p = GetFFDHEPrime(FiniteFieldGroupOf(group));
  // The peer's value is tested against the prime of the named group before the private exponent is
  // used on it.
  if (!IsDHValueInRange(*y, p)) refuse(seWrongExtensionData);
  // TLS 1.3 keeps leading zeros, so ffdhe2048 always gives 256 bytes. Hence no redraw is needed
  // here, unlike the client's WriteDH.
  return y->ModPow(*x, p)->GetBytesFixed(ByteLength(p));
}

void DeriveKeyShareHandshakeSecrets(THandshakeLayer& Layer, const TTLSKeyShareExtension* ClientShares,
                                    const TTLSKeyShareExtension* ServerShare) {
  // The service type is tested before any secret is computed, so a layer running another protocol
  // fails without leaving key material behind.
  auto* service = dynamic_cast<TTls13HandshakeProtocol*>(Layer.ProtocolService());
  if (!service) throw EKqError(seInvalidInputArgs);
  TBytes secret = ComputeKeyShareSecret(Layer, ClientShares, ServerShare);
  {
    // The inner block ends the guard's life right after the derivation, so the shared secret is
    // wiped before the keys are installed, and also when the derivation throws.
    TWipeBytesOnExit wipe(secret);
    service->DeriveHandshakeSecrets(secret);
  }
  Layer.InstallKeys(kdBoth);
}

// ---------------------------------------------------------------------------
// Test trace

namespace key_exchange_testing {

// Saving the previous pointer lets scopes nest; the innermost trace receives the steps. The trace
// object must outlive the scope, as only its address is kept.
TScopedRSAPremasterTrace::TScopedRSAPremasterTrace(TRSAPremasterTrace& Trace) noexcept : previous_(tRSATrace) {
  tRSATrace = &Trace;
}

// Restores the outer trace, or null. This is correct only when scopes end in reverse order and on
// the thread that created them.
TScopedRSAPremasterTrace::~TScopedRSAPremasterTrace() { tRSATrace = previous_; }

}  // namespace key_exchange_testing

}  // namespace tavrin
