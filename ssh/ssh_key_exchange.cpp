// The client's SSH-2 key exchange: negotiation, the eleven methods, host-key
// verification, key derivation and NEWKEYS. See ssh_key_exchange.h for the
// invariants it keeps.
#include "ssh/ssh_key_exchange.h"

#include <algorithm>

#include "base/rtl_sysutils.h"
#include "base/secure_wipe.h"
#include "crypto/bigint/modp_primes.h"
#include "crypto/cipher_factory.h"
#include "crypto/ec/ec_x25519.h"
#include "crypto/kq_utils.h"
#include "pki/keys/kq_key.h"
#include "pki/x509/kq_padding_mode.h"
#include "base/ascii.h"
#include "ssh/ssh_algorithms.h"
#include "ssh/ssh_session_info.h"

namespace tavrin {

namespace {

using Info = TKqSSHConnectionInfoUtils;


std::vector<std::string> SplitNames(const std::string& List) { return TSshUtils::SplitNameList(List); }

// Compares whole names, ignoring ASCII case, so "ext-info-c" is not found inside a longer name
// that merely contains it. An empty List holds nothing that this exchange looks for.
bool ListHolds(const std::string& List, const std::string& Name) {
  for (const std::string& n : SplitNames(List))
    if (SameTextAscii(n, Name)) return true;
  return false;
}

std::string Text(const TBytes& Bytes) { return std::string(Bytes.begin(), Bytes.end()); }

// Every message ends at its last field.
void CheckEnd(const TSSHDataReader& Reader) {
  if (Reader.Rest() != 0) throw EKqError(seInvalidMessage);
}

// Gives the SSH mpint form, length prefix included: the value 0x80 becomes 00 00 00 02 00 80, the
// extra zero keeping it positive. The exchange hash and DeriveKey both need the shared secret in
// exactly these bytes, so it is encoded once and reused.
TBytes MpintOf(const TBigInteger& Value) {
  TSSH2DataStream s;
  s.WriteBigInteger(Value);
  return s.ToBytes();
}

}  // namespace

// An empty SessionId marks the connection's first exchange. It decides whether strict key exchange
// is offered and negotiated, and VerifyHostKey then fills it with the first exchange hash. A null
// Connection is refused here, so the other methods use connection_ without testing it.
TKeyExchanger::TKeyExchanger(TSsh2Connection* Connection, const TBytes& SessionId)
    : connection_(Connection), sessionId_(SessionId) {
  if (connection_ == nullptr) throw EKqError(seInternalError);
  // 1024-bit groups are too weak; they are asked for only when the caller
  // wants legacy algorithms.
  if (connection_->Parameters().LegacyAlgorithms) gexMin_ = 1024;
}

// The shared secret and the exchange hash have to live this long because the keys of the two
// directions are derived from them at different moments: sending keys in SendNewKeys, receiving
// keys in ProcessNewKeys.
TKeyExchanger::~TKeyExchanger() {
  WipeBytes(kMpint_);
  WipeBytes(h_);
}

// The client's order decides: for the client list "aes256-ctr,aes128-ctr" and the server list
// "aes128-ctr,aes256-ctr" the answer is aes256-ctr. The name comes back in the client's spelling.
// With no common name it throws Code, with both lists in the message to show why the peers could
// not agree.
std::string TKeyExchanger::NegotiateAlgorithms(const std::string& ClientList, const std::string& ServerList,
                                               TKqErrorCode Code) {
  const std::vector<std::string> server = SplitNames(ServerList);
  for (const std::string& c : SplitNames(ClientList))
    for (const std::string& s : server)
      if (SameTextAscii(c, s)) return c;
  throw EKqError(KqErrorMessage(Code) + " (" + ClientList + " <-> " + ServerList + ")", Code);
}

// Derives one key as HASH(K, H, Letter, session id), then lengthens it with HASH(K, H, all key
// bytes so far). Letter is what makes the keys of one exchange differ. H belongs to this exchange,
// while SessionId stays that of the first one, so the two arguments are equal only in the first
// exchange.
TBytes TKeyExchanger::DeriveKey(TKqHashAlgorithm Hash, const TBytes& KMpint, const TBytes& H, char Letter,
                                const TBytes& SessionId, int32_t Length) {
  auto hash = CipherFactory::CreateHash(Hash);
  TBytes input;
  input.insert(input.end(), KMpint.begin(), KMpint.end());
  input.insert(input.end(), H.begin(), H.end());
  input.push_back(static_cast<uint8_t>(Letter));
  input.insert(input.end(), SessionId.begin(), SessionId.end());
  TBytes key = hash->ComputeHash(input);
  // The input begins with the shared secret, so it is wiped as soon as it has been hashed; the
  // same holds for each lengthening round below.
  WipeBytes(input);
  // Each round adds one digest. For 64 bytes with SHA-256 the first hash gives 32 and one round
  // gives 64; for 32 bytes with SHA-1 the sizes run 20, then 40, and the surplus 8 are cut off
  // below.
  while (static_cast<int32_t>(key.size()) < Length) {
    TBytes more;
    more.insert(more.end(), KMpint.begin(), KMpint.end());
    more.insert(more.end(), H.begin(), H.end());
    more.insert(more.end(), key.begin(), key.end());
    TBytes next = hash->ComputeHash(more);
    WipeBytes(more);
    key.insert(key.end(), next.begin(), next.end());
    WipeBytes(next);
  }
  if (static_cast<int32_t>(key.size()) > Length) {
    // Zeroed before the resize, because shrinking a vector leaves the dropped bytes in its buffer.
    SecureZero(key.data() + Length, key.size() - static_cast<size_t>(Length));
    key.resize(static_cast<size_t>(Length));
  }
  return key;
}

// ---------------------------------------------------------------------------
// KEXINIT.

void TKeyExchanger::SendClientKexInit() {
  TSshConnectionParameters& params = connection_->Parameters();
  TKqSSHConnectionInfo* info = params.ConnectionInfo;
  // Only Info and Random are tested here; ProcessServerKexInit later dereferences ConnectionInfo
  // without a test and relies on this method having run first.
  if (info == nullptr || !params.Random) throw EKqError(seInternalError);
  TSSH2DataStream s;
  s.WriteMessageType(SSH_MSG_KEXINIT);
  TBytes cookie(16);
  params.Random->Random(cookie.data(), 16);
  s.WriteBuf(cookie);
  if (params.KeyExchangeAlgorithms.empty()) throw EKqError(seVerifyKeyExAlgFailed);
  // The marker is added to the parameters themselves, so a later exchange finds it there and does
  // not add it twice. The strict marker below goes into a local copy instead, since it must not be
  // repeated in later exchanges.
  if (!ListHolds(params.KeyExchangeAlgorithms, "ext-info-c")) params.KeyExchangeAlgorithms += ",ext-info-c";
  std::string kex = params.KeyExchangeAlgorithms;
  // Strict key exchange is offered in the first exchange only (it binds the
  // whole connection).
  if (sessionId_.empty()) kex += std::string(",") + kStrictKexClient;
  s.WriteAString(kex);
  if (params.HostKeyAlgorithms.empty()) throw EKqError(seVerifyHostKeyFailed);
  // The lists must be written in the order KEXINIT fixes: key exchange, host key, then cipher, MAC
  // and compression, each client-to-server first. An empty list throws before anything is sent, as
  // no agreement could come of it.
  s.WriteAString(params.HostKeyAlgorithms);
  const std::string c2s = GetSSHNameList(*info->CiphersClient());
  const std::string s2c = GetSSHNameList(*info->CiphersServer());
  if (c2s.empty() || s2c.empty()) throw EKqError(seVerifyEncAlgFailed);
  s.WriteAString(c2s);
  s.WriteAString(s2c);
  const std::string macs = GetSSHNameList(*info->HMACAlgorithms());
  if (macs.empty()) throw EKqError(seVerifyMacAlgFailed);
  // One MAC list serves both directions, so it is written twice; ProcessServerKexInit negotiates
  // each direction against the same list.
  s.WriteAString(macs);
  s.WriteAString(macs);
  if (params.CompressionClientToServer.empty() || params.CompressionServerToClient.empty())
    throw EKqError(seVerifyCompressAlgFailed);
  s.WriteAString(params.CompressionClientToServer);
  s.WriteAString(params.CompressionServerToClient);
  // The two language lists stay empty, no guessed key exchange packet follows, and the last field
  // is reserved and must be zero.
  s.WriteAString("");
  s.WriteAString("");
  s.WriteBoolean(false);
  s.WriteUInt32(0);
  // The exact bytes sent are kept, random cookie included, because WriteCommonHashStart hashes
  // them. Building the message a second time would give another cookie and so a hash the server
  // does not share.
  clientKexInit_ = s.ToBytes();
  status_ = sWAIT_INIT;
  connection_->BeginKeyExchangeSend();
  connection_->SendPayload(clientKexInit_);
}

void TKeyExchanger::ProcessServerKexInit(TSsh2Packet& Packet) {
  auto r = CreateFromPacket(Packet);
  // The whole payload, from the message type on, is kept for the exchange hash; the reader then
  // goes back to the start to parse the same bytes.
  serverKexInit_ = r->ReadRest();
  r->Reset();
  if (r->ReadByte() != SSH_MSG_KEXINIT) throw EKqError(seUnexpectedPacketType);
  r->ReadBytes(16);
  TSshConnectionParameters& params = connection_->Parameters();
  TKqSSHConnectionInfo& info = *params.ConnectionInfo;
  const std::string kexList = Text(r->ReadString());
  const std::string hostKeyList = Text(r->ReadString());
  const std::string encC2S = Text(r->ReadString());
  const std::string encS2C = Text(r->ReadString());
  const std::string macC2S = Text(r->ReadString());
  const std::string macS2C = Text(r->ReadString());
  const std::string compC2S = Text(r->ReadString());
  const std::string compS2C = Text(r->ReadString());
  // The server's language lists are read only to move past them; their content has no effect.
  r->ReadString();
  r->ReadString();
  const bool follows = r->ReadBoolean();
  r->ReadUInt32();
  CheckEnd(*r);
  // A server that announces a guessed key exchange packet is refused, so the next packet received
  // can be taken as the answer to our own first method message.
  if (follows) throw EKqError(seInvalidMessage);

  // Strictness is settled while there is no session id yet; a KEXINIT in a later exchange neither
  // turns it on nor off.
  if (sessionId_.empty()) {
    strict_ = ListHolds(kexList, kStrictKexServer);
    connection_->SetStrictKex(strict_);
    // The server's KEXINIT must be the first packet it sent.
    if (strict_ && Packet.SequenceNumber() != 1) throw EKqError(seUnexpectedPacketType);
  }

  // "ext-info-c" is a marker and not a method. Left in our list, it could be agreed on with a
  // server that names it too, and there would be no exchange to run.
  std::vector<std::string> ourKex;
  for (const std::string& n : SplitNames(params.KeyExchangeAlgorithms))
    if (!SameTextAscii(n, "ext-info-c")) ourKex.push_back(n);
  std::string ourKexList;
  for (const std::string& n : ourKex) ourKexList += (ourKexList.empty() ? "" : ",") + n;
  const std::string kexName = NegotiateAlgorithms(ourKexList, kexList, seInvalidKeyExchangeAlgorithm);
  // The name is kept as text beside the algorithm because several names can share one key type:
  // "ssh-rsa", "rsa-sha2-256" and "rsa-sha2-512" all use an RSA key and differ in the signature
  // hash. VerifyHostKey compares against this text.
  hostKeyName_ = NegotiateAlgorithms(params.HostKeyAlgorithms, hostKeyList, seVerifyHostKeyFailed);
  const std::string cC2S = NegotiateAlgorithms(GetSSHNameList(*info.CiphersClient()), encC2S, seVerifyEncAlgFailed);
  const std::string cS2C = NegotiateAlgorithms(GetSSHNameList(*info.CiphersServer()), encS2C, seVerifyEncAlgFailed);
  const std::string macs = GetSSHNameList(*info.HMACAlgorithms());
  const std::string mC2S = NegotiateAlgorithms(macs, macC2S, seVerifyMacAlgFailed);
  const std::string mS2C = NegotiateAlgorithms(macs, macS2C, seVerifyMacAlgFailed);
  const std::string zC2S = NegotiateAlgorithms(params.CompressionClientToServer, compC2S, seVerifyCompressAlgFailed);
  const std::string zS2C = NegotiateAlgorithms(params.CompressionServerToClient, compS2C, seVerifyCompressAlgFailed);

  method_ = CipherFactory::SSHNameToKeyExchangeAlgorithm(kexName);
  hostKeyAlgorithm_ = CipherFactory::SSHNameToAsymmetricAlgorithm(hostKeyName_);
  signatureHash_ = CipherFactory::SSHSignatureNameToHashAlgorithm(hostKeyName_);
  cipherC2S_ = CipherFactory::SSHNameToSymmetricAlgorithm(cC2S);
  cipherS2C_ = CipherFactory::SSHNameToSymmetricAlgorithm(cS2C);
  macC2S_ = CipherFactory::SSHNameToHMACAlgorithm(mC2S);
  macS2C_ = CipherFactory::SSHNameToHMACAlgorithm(mS2C);
  Info::SetKeyExchangeAlgorithm(info, method_);
  Info::SetHostKeyAlgorithm(info, hostKeyAlgorithm_);
  Info::SetHostKeyAlgorithmName(info, hostKeyName_);
  Info::SetCipherClient(info, cipherC2S_);
  Info::SetCipherServer(info, cipherS2C_);
  Info::SetHMACClient(info, macC2S_);
  Info::SetHMACServer(info, macS2C_);
  Info::SetCompressionClient(info, CipherFactory::SSHNameToCompressionAlgorithm(zC2S));
  Info::SetCompressionServer(info, CipherFactory::SSHNameToCompressionAlgorithm(zS2C));

  // Prepares what SendFirstMethodMessage needs: a curve for the ECDH methods, a prime for the
  // fixed groups. The two group exchange methods set neither, as the server sends their prime and
  // generator, which ProcessGexGroup reads.
  switch (method_) {
    case keCurve25519Sha256: curve_ = x25519; break;
    case keECDHSha2Nistp521: curve_ = secp521r1; break;
    case keECDHSha2Nistp384: curve_ = secp384r1; break;
    case keECDHSha2Nistp256: curve_ = secp256r1; break;
    case keDHGroup1Sha1: p_ = TBigInteger::CreateCopy(ModpPrime1024()); break;
    case keDHGroup14Sha1:
    case keDHGroup14Sha256: p_ = TBigInteger::CreateCopy(ModpPrime2048()); break;
    case keDHGroup16Sha512: p_ = TBigInteger::CreateCopy(ModpPrime4096()); break;
    case keDHGroup18Sha512: p_ = TBigInteger::CreateCopy(ModpPrime8192()); break;
    case keDHExchSha256:
    case keDHExchSha1: break;
  }
  // Each of the fixed groups above uses the generator 2.
  if (p_) g_ = TBigInteger::CreateFromInt(2);
}

// ---------------------------------------------------------------------------
// Methods.

TKqHashAlgorithm TKeyExchanger::ExchangeHashAlgorithm() const {
  // This hash makes the exchange hash and also drives DeriveKey in CreateCiphers. It follows the
  // key exchange method alone; the hash of the host key's signature is chosen separately, in
  // signatureHash_.
  switch (method_) {
    case keCurve25519Sha256:
    case keECDHSha2Nistp256:
    case keDHExchSha256:
    case keDHGroup14Sha256: return haSHA2_256;
    case keECDHSha2Nistp384: return haSHA2_384;
    case keECDHSha2Nistp521:
    case keDHGroup16Sha512:
    case keDHGroup18Sha512: return haSHA2_512;
    case keDHGroup14Sha1:
    case keDHGroup1Sha1:
    case keDHExchSha1: return haSHA1;
  }
  return haSHA2_256;
}

TBytes TKeyExchanger::HashOf(const TBytes& Data) const {
  return CipherFactory::CreateHash(ExchangeHashAlgorithm())->ComputeHash(Data);
}

void TKeyExchanger::SendFirstMethodMessage() {
  TSSH2DataStream s;
  if (IsEcdh()) {
    ephemeral_ = std::make_unique<TKqKey>();
    // A fresh key pair for this exchange. Its private half stays in ephemeral_ until
    // ProcessEcdhReply multiplies it with the server's point, and the encoded public point is kept
    // because the exchange hash covers it.
    ephemeral_->GenerateEC(curve_, connection_->Parameters().Random.get());
    const TKqECData& ec = ephemeral_->ECData();
    ec.ECCryptography->EncodePoint(clientPoint_, ec.PublicPoint.get());
    // The ECDH init message has the same number as the DH one, and ProcessEcdhReply relies on the
    // same sharing for the reply.
    s.WriteMessageType(SSH_MSG_KEXDH_INIT);
    s.WriteString(clientPoint_);
    status_ = sWAIT_ECDH_REPLY;
    connection_->SendPayload(s.ToBytes());
  } else if (IsGroupExchange()) {
    // The three sizes sent here go into the exchange hash again in ProcessDHReply and must not
    // change in between, or the server's signature will not verify.
    s.WriteMessageType(SSH_MSG_KEX_DH_GEX_REQUEST);
    s.WriteUInt32(static_cast<uint32_t>(gexMin_));
    s.WriteUInt32(static_cast<uint32_t>(gexPreferred_));
    s.WriteUInt32(static_cast<uint32_t>(gexMax_));
    status_ = sWAIT_DHE_GROUP;
    connection_->SendPayload(s.ToBytes());
  } else {
    SendDHInit(SSH_MSG_KEXDH_INIT, 64);
    status_ = sWAIT_DH_REPLY;
  }
}

// Sends e = g^x mod p for a random x of SecretBytes bytes, so 64 gives an exponent of up to 512
// bits. Both p_ and g_ must be set already, by the fixed group or by ProcessGexGroup. x_ and e_
// are kept for the reply: x_ to compute the secret, e_ for the hash.
void TKeyExchanger::SendDHInit(uint8_t MessageType, int32_t SecretBytes) {
  TBytes secret(static_cast<size_t>(SecretBytes));
  connection_->Parameters().Random->Random(secret.data(), SecretBytes);
  x_ = TBigInteger::CreateFromBytes(secret);
  SecureZero(secret.data(), secret.size());
  e_ = g_->ModPow(*x_, *p_);
  TSSH2DataStream s;
  s.WriteMessageType(MessageType);
  s.WriteBigInteger(*e_);
  connection_->SendPayload(s.ToBytes());
}

// Both bounds are exclusive: with p = 23, an f from 2 to 21 passes, while 1 and 22 throw.
void TKeyExchanger::CheckF(const TBigInteger& P) const {
  // 1 < f < p - 1: 0, 1 and p - 1 would fix the shared secret.
  auto one = TBigInteger::CreateFromInt(1);
  auto pMinus1 = P.SubtractInt(1);
  if (!f_->GreaterThan(*one) || !f_->LessThan(*pMinus1)) throw EKqError(seServerF_OutOfRange);
}

// Writes the fields that every method hashes first: both version strings, both KEXINIT payloads
// and the server's host key blob. The order is part of the protocol, since the server signs a hash
// over the same sequence.
void TKeyExchanger::WriteCommonHashStart(TSSH2DataStream& S, const TBytes& KS) const {
  const TSshConnectionParameters& params = connection_->Parameters();
  S.WriteAString(params.ClientVersion);
  S.WriteAString(params.ServerVersion);
  S.WriteString(clientKexInit_);
  S.WriteString(serverKexInit_);
  S.WriteString(KS);
}

// Handles the reply of the fixed groups and of group exchange, which differ in the message number
// and in the extra fields hashed. It computes K = f^x mod p, builds the exchange hash and leaves
// the verdict to VerifyHostKey, so a normal return means the server has proved its key and the key
// was accepted.
void TKeyExchanger::ProcessDHReply(TSsh2Packet& Packet) {
  auto r = CreateFromPacket(Packet);
  const uint8_t type = r->ReadByte();
  if (type != (IsGroupExchange() ? SSH_MSG_KEX_DH_GEX_REPLY : SSH_MSG_KEXDH_REPLY))
    throw EKqError(seUnexpectedPacketType);
  const TBytes ks = r->ReadString();
  f_ = r->ReadBigInteger();
  const TBytes signature = r->ReadString();
  CheckEnd(*r);
  // Has to come before the secret is computed, so that an out-of-range f never reaches ModPow.
  CheckF(*p_);
  auto k = f_->ModPow(*x_, *p_);
  kMpint_ = MpintOf(*k);
  TSSH2DataStream s;
  WriteCommonHashStart(s, ks);
  // Group exchange also binds the requested sizes and the server's group into the hash, between
  // the host key and e, so a group altered on the way shows up as a signature that fails.
  if (IsGroupExchange()) {
    s.WriteUInt32(static_cast<uint32_t>(gexMin_));
    s.WriteUInt32(static_cast<uint32_t>(gexPreferred_));
    s.WriteUInt32(static_cast<uint32_t>(gexMax_));
    s.WriteBigInteger(*p_);
    s.WriteBigInteger(*g_);
  }
  s.WriteBigInteger(*e_);
  s.WriteBigInteger(*f_);
  // kMpint_ already carries its length prefix, so it is written raw; WriteString would add a
  // second prefix and change the hash.
  s.WriteBuf(kMpint_);
  TBytes input = s.ToBytes();
  h_ = HashOf(input);
  WipeBytes(input);
  VerifyHostKey(ks, signature);
}

void TKeyExchanger::ProcessGexGroup(TSsh2Packet& Packet) {
  auto r = CreateFromPacket(Packet);
  if (r->ReadByte() != SSH_MSG_KEX_DH_GEX_GROUP) throw EKqError(seUnexpectedPacketType);
  p_ = r->ReadBigInteger();
  g_ = r->ReadBigInteger();
  CheckEnd(*r);
  // The group comes from the server, so its size must lie within the limits we asked for, ends
  // included, and g must lie between 2 and p - 2. Otherwise the exchange stops before a secret is
  // made.
  const int bits = p_->BitCount();
  auto two = TBigInteger::CreateFromInt(2);
  auto pMinus2 = p_->SubtractInt(2);
  if (bits < gexMin_ || bits > gexMax_ || g_->LessThan(*two) || g_->GreaterThan(*pMinus2))
    throw EKqError(seInvalidMessage);
  // The secret grows with the group: a 1024-bit prime gets 64 random bytes, one of 2048 bits or
  // more gets 128.
  SendDHInit(SSH_MSG_KEX_DH_GEX_INIT, bits < 2048 ? 64 : 128);
  status_ = sWAIT_DHE_REPLY;
}

void TKeyExchanger::ProcessEcdhReply(TSsh2Packet& Packet) {
  auto r = CreateFromPacket(Packet);
  if (r->ReadByte() != SSH_MSG_KEXDH_REPLY) throw EKqError(seUnexpectedPacketType);
  const TBytes ks = r->ReadString();
  serverPoint_ = r->ReadString();
  const TBytes signature = r->ReadString();
  CheckEnd(*r);
  const TKqECData& ec = ephemeral_->ECData();
  std::unique_ptr<TKqCustomECPoint> peer =
      ec.ECCryptography->DecodePoint(serverPoint_, 0, static_cast<int>(serverPoint_.size()));
  std::unique_ptr<TKqCustomECPoint> shared = ec.ECCryptography->MulPoint(peer.get(), ec.PrivateKey.get());
  std::unique_ptr<TBigInteger> k;
  // The shared secret is the X coordinate alone, and the type of the result tells how to read it.
  // An X25519 result of all zero bytes means the server's point forced the secret, so it is
  // refused. The bytes are ORed together rather than compared one by one, so the loop does not
  // stop early.
  if (auto* x = dynamic_cast<TKqECPointX25519*>(shared.get())) {
    uint8_t any = 0;
    for (uint8_t b : x->Value) any |= b;
    if (any == 0) throw EKqError(seIllegalKeyShareParameters);
    k = TBigInteger::CreateFromBytes(x->Value.data(), x->Value.size());
    SecureZero(x->Value.data(), x->Value.size());
  } else if (auto* p = dynamic_cast<TKqECPointBI*>(shared.get()); p != nullptr && p->X) {
    // The other curves give a point with big-integer coordinates; a result without an X is refused
    // below.
    k = TBigInteger::CreateCopy(*p->X);
  } else {
    throw EKqError(seIllegalKeyShareParameters);
  }
  kMpint_ = MpintOf(*k);
  TSSH2DataStream s;
  WriteCommonHashStart(s, ks);
  // The points are hashed as the encoded strings that crossed the wire, the client's first.
  s.WriteString(clientPoint_);
  s.WriteString(serverPoint_);
  s.WriteBuf(kMpint_);
  TBytes input = s.ToBytes();
  h_ = HashOf(input);
  WipeBytes(input);
  VerifyHostKey(ks, signature);
}

// ---------------------------------------------------------------------------
// Host key.

void TKeyExchanger::VerifyHostKey(const TBytes& KS, const TBytes& SignatureBlob) {
  // Runs in a fixed order: key type, signature format, signature over h_, then acceptance of the
  // key. Each failure throws, so the callers go on to SendNewKeys only for a server that passed
  // them all.
  TSshConnectionParameters& params = connection_->Parameters();
  TSSH2DataReader keyReader(KS);
  const std::string keyType = Text(keyReader.ReadString());
  // The key must be of the negotiated type; only an RSA key serves the RSA
  // signature names.
  const bool rsaName = SameTextAscii(hostKeyName_, "ssh-rsa") || SameTextAscii(hostKeyName_, "rsa-sha2-256") ||
                       SameTextAscii(hostKeyName_, "rsa-sha2-512");
  if (!(SameTextAscii(keyType, hostKeyName_) || (rsaName && SameTextAscii(keyType, "ssh-rsa"))))
    throw EKqError(seVerifyHostKeyFailed);

  TSSH2DataReader sigReader(SignatureBlob);
  const std::string format = Text(sigReader.ReadString());
  TBytes signature = sigReader.ReadString();
  CheckEnd(sigReader);
  if (!SameTextAscii(format, hostKeyName_)) {
    // A server may sign a negotiated "ssh-rsa" with SHA-2 (RFC 8332); any
    // other change, SHA-1 for a SHA-2 agreement above all, is refused.
    const bool sha2 = SameTextAscii(format, "rsa-sha2-256") || SameTextAscii(format, "rsa-sha2-512");
    if (!SameTextAscii(hostKeyName_, "ssh-rsa") || !sha2) throw EKqError(seVerifyHostKeyFailed);
    // The format the server used must also be in our own offered list, or this throws. With
    // "ssh-rsa" agreed and a signature marked "rsa-sha2-512", the name, the hash and the
    // connection info all move to "rsa-sha2-512".
    hostKeyName_ = NegotiateAlgorithms(format, params.HostKeyAlgorithms, seVerifyHostKeyFailed);
    signatureHash_ = CipherFactory::SSHSignatureNameToHashAlgorithm(hostKeyName_);
    Info::SetHostKeyAlgorithmName(*params.ConnectionInfo, hostKeyName_);
  }

  auto key = std::make_unique<TKqKey>();
  key->ImportSSHPublicKey(KS);
  // The type name in the blob was checked above; this checks the key that was really imported from
  // it.
  if (key->GetAlgorithm() != hostKeyAlgorithm_) throw EKqError(seVerifyHostKeyFailed);
  TKqPaddingMode padding = pmNone;
  if (key->GetAlgorithm() == aaEC) {
    key->ECData().ECCryptography->SSHSignatureFormat = true;
  } else if (key->GetAlgorithm() == aaRSA) {
    padding = pmPKCS1;
  }
  TKqHashAlgorithm hash = signatureHash_;
  // When the signature name gave no hash, it is taken from the key's algorithm and curve. An EC
  // key on x25519 keeps haNone, which is passed to Verify as it is.
  if (hash == haNone && !(key->GetAlgorithm() == aaEC && key->ECData().ECName == x25519))
    hash = CipherFactory::GetSSHSignatureHash(key->GetAlgorithm(), key->ECData().ECName);
  // The signature is checked before anyone is asked about the key. A validation handler may store
  // a key it sees for the first time, so it must only be shown keys whose private half the server
  // has proved to hold.
  if (!key->Verify(h_, signature, hash, padding)) throw EKqError(seHostKeyNotVerifed);

  // Refusal is the default: with neither a pinned key nor a handler, the exchange fails. A pinned
  // key decides alone, the handler is not asked then, and an exception while comparing counts as a
  // mismatch.
  bool accept = false;
  if (params.HostKey != nullptr) {
    try {
      accept = params.HostKey->Equals(key.get());
    } catch (const Exception&) {
      accept = false;
    }
  } else if (params.OnServerKeyValidation) {
    params.OnServerKeyValidation(nullptr, key.get(), accept);
  }
  if (!accept) throw EKqError(seHostKeyNotVerifed);
  // Set once, after the key was accepted, and left alone by later exchanges: h_ changes each time,
  // but DeriveKey must keep using the first one as session id.
  if (sessionId_.empty()) sessionId_ = h_;
}

// ---------------------------------------------------------------------------
// Keys.

TSshDirectionKeys TKeyExchanger::CreateCiphers(TKqSymmetricAlgorithm Cipher, TKqHMACAlgorithm Mac, char IV,
                                               char Key, char MacKey, bool Encrypt) {
  // Builds the keys of one direction from kMpint_, h_ and sessionId_, so it may run only after
  // VerifyHostKey has succeeded. The three letters pick the IV, the cipher key and the MAC key.
  const TKqHashAlgorithm hash = ExchangeHashAlgorithm();
  TSshDirectionKeys keys;
  if (Cipher == saChacha20Poly1305) {
    // This cipher takes 64 bytes of key material for its two cipher objects. It needs no derived
    // IV and no separate MAC, so the IV and MacKey letters go unused and keys.Mac stays empty.
    TBytes key = DeriveKey(hash, kMpint_, h_, Key, sessionId_, 64);
    CreateSshChaCha20Poly1305(key, keys.Cipher, keys.SecondCipher);
    WipeBytes(key);
    keys.LengthInClear = true;
    return keys;
  }
  TBytes iv = DeriveKey(hash, kMpint_, h_, IV, sessionId_, CipherFactory::GetIVSize(Cipher));
  TBytes key = DeriveKey(hash, kMpint_, h_, Key, sessionId_, CipherFactory::GetKeySize(Cipher));
  keys.Cipher = CreateSshCipher(Cipher, key, iv, Encrypt);
  WipeBytes(key);
  WipeBytes(iv);
  // GCM authenticates the packet itself, so no MAC key is derived, and the packet length travels
  // unencrypted.
  if (Cipher == saAES256_gcm || Cipher == saAES128_gcm) {
    keys.LengthInClear = true;
    return keys;
  }
  TBytes macKey = DeriveKey(hash, kMpint_, h_, MacKey, sessionId_, CipherFactory::GetHMACSize(Mac));
  keys.Mac = CipherFactory::CreateHMAC(Mac, macKey);
  WipeBytes(macKey);
  // The encrypt-then-MAC variants compute the MAC over the encrypted packet and leave its length
  // field readable; with the other MACs the length is encrypted too.
  keys.LengthInClear = Mac == hmacSHA2_256_etm || Mac == hmacSHA2_512_etm || Mac == hmacSHA2_224_etm ||
                       Mac == hmacSHA2_384_etm || Mac == hmacSHA1_etm;
  return keys;
}

// The letters are fixed by the protocol: A, C and E for client to server, B, D and F for the other
// way. Swapping any of them gives keys the server does not have.
TSshDirectionKeys TKeyExchanger::CreateClientToServerCiphers() {
  return CreateCiphers(cipherC2S_, macC2S_, 'A', 'C', 'E', true);
}

TSshDirectionKeys TKeyExchanger::CreateServerToClientCiphers() {
  return CreateCiphers(cipherS2C_, macS2C_, 'B', 'D', 'F', false);
}

void TKeyExchanger::SendNewKeys() {
  status_ = sWAIT_NEWKEYS;
  connection_->SendNewKeys(sessionId_, CreateClientToServerCiphers());
}

// NEWKEYS is a single byte, and the length is tested first so that the byte can be read. This
// packet still arrived under the old keys; the receiving keys change only now, for the packets
// after it.
void TKeyExchanger::ProcessNewKeys(TSsh2Packet& Packet) {
  if (Packet.Length() != 1 || Packet.Payload()[0] != SSH_MSG_NEWKEYS) throw EKqError(seUnexpectedPacketType);
  connection_->SetReceiveKeys(CreateServerToClientCiphers());
  status_ = sFINISHED;
}

// ---------------------------------------------------------------------------
// Driving.

void TKeyExchanger::Run() {
  // Drives a whole exchange in one blocking call, each step leaving in status_ what the next
  // packet must be.
  SendClientKexInit();
  // Before the server's KEXINIT we cannot know whether it is strict; an
  // IGNORE in front of it is caught by the sequence-number check.
  ProcessServerKexInit(connection_->ReceivePacketSync(false));
  SendFirstMethodMessage();
  // Group exchange takes one more round trip. ProcessGexGroup moves the status to sWAIT_DHE_REPLY,
  // so the test below then leads to ProcessDHReply.
  if (status_ == sWAIT_DHE_GROUP) ProcessGexGroup(connection_->ReceivePacketSync(strict_));
  if (status_ == sWAIT_ECDH_REPLY)
    ProcessEcdhReply(connection_->ReceivePacketSync(strict_));
  else
    ProcessDHReply(connection_->ReceivePacketSync(strict_));
  SendNewKeys();
  ProcessNewKeys(connection_->ReceivePacketSync(strict_));
}

// Sends only our KEXINIT and returns in sWAIT_INIT; the server's answers are then fed one at a
// time to ProcessMessage.
void TKeyExchanger::StartReKey() { SendClientKexInit(); }

// Does the same steps as Run without waiting: each call takes one packet and moves the exchange on
// by one state.
void TKeyExchanger::ProcessMessage(TSsh2Packet& Packet) {
  switch (status_) {
    case sINITIAL:
      // The server opened this exchange, so our own KEXINIT goes out before its one is processed;
      // the negotiation and the hash need both.
      SendClientKexInit();
      ProcessServerKexInit(Packet);
      SendFirstMethodMessage();
      break;
    case sWAIT_INIT:
      ProcessServerKexInit(Packet);
      SendFirstMethodMessage();
      break;
    case sWAIT_DH_REPLY:
    case sWAIT_DHE_REPLY:
      ProcessDHReply(Packet);
      SendNewKeys();
      break;
    case sWAIT_DHE_GROUP:
      ProcessGexGroup(Packet);
      break;
    case sWAIT_ECDH_REPLY:
      ProcessEcdhReply(Packet);
      SendNewKeys();
      break;
    case sWAIT_NEWKEYS:
      ProcessNewKeys(Packet);
      break;
    // A packet handed in after the exchange has finished is ignored and changes nothing.
    case sFINISHED:
      break;
  }
}

}  // namespace tavrin
