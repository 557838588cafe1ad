// The SSL 3.0 derivation stream, record MAC, handshake MAC and protocol
// service.
#include "tls/ssl3_protocol.h"

#include <algorithm>
#include <cstring>

#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "base/secure_wipe.h"
#include "crypto/cipher_factory.h"
#include "crypto/cipher_suites.h"
#include "crypto/hash/kq_hash.h"
#include "tls/tls_handshake_layer.h"

namespace tavrin {

namespace {

constexpr size_t kMasterSecretLength = 48;
constexpr size_t kRandomLength = 32;
// The length of an MD5 digest, and so of each block of the derivation stream.
constexpr size_t kBlockLength = 16;

void Feed(THashAlgorithm& Hash, const TBytes& Bytes) {
  Hash.HashCore(Bytes.data(), 0, static_cast<int64_t>(Bytes.size()));
}

// The pad length of a keyed SSL 3.0 hash, after the checks its Create
// makes: MD5 48, SHA-1 40.
size_t PadLengthOf(TKqHashAlgorithm HashAlgorithm, const TBytes& Secret, const char* Routine) {
  size_t pad = 0;
  if (HashAlgorithm == haMD5)
    pad = 48;
  else if (HashAlgorithm == haSHA1)
    pad = 40;
  else
    throw Exception(KqFormat(SInternalErrorInvalidValue,
                             {Routine, "HashAlg", std::to_string(static_cast<unsigned>(HashAlgorithm))}));
  // Tested after the algorithm: an unsupported hash with an empty secret raises the plain
  // exception, not this one.
  if (Secret.empty()) throw EKqError(seInvalidInputArgs);
  return pad;
}

// Whatever is not MD5 becomes SHA-1, so the caller must have had PadLengthOf reject other
// algorithms first.
std::unique_ptr<THashAlgorithm> NewHash(TKqHashAlgorithm HashAlgorithm) {
  if (HashAlgorithm == haMD5) return std::make_unique<THash_MD5>();
  return std::make_unique<THash_SHA1>();
}

}  // namespace

// ---------------------------------------------------------------------------
// TSsl3DeriveBytes

TSsl3DeriveBytes::TSsl3DeriveBytes(const TBytes& Value, const TBytes& Randoms, int Order)
    : Md5(std::make_unique<THash_MD5>()), Sha1(std::make_unique<THash_SHA1>()) {
  // Checked before the iterators are formed: the server random is taken from bytes 32 to 63, which
  // a shorter input would not have.
  if (Randoms.size() != 2 * kRandomLength) throw EKqError(seInvalidInputArgs);
  Secret = Value;
  const auto client = Randoms.begin();
  const auto server = Randoms.begin() + kRandomLength;
  if (Order == 0) {
    Seed.assign(server, Randoms.end());
    Seed.insert(Seed.end(), client, server);
  } else {
    Seed = Randoms;
  }
}

TSsl3DeriveBytes::~TSsl3DeriveBytes() {
  WipeBytes(Secret);
  WipeBytes(Seed);
  WipeBytes(Block);
}

void TSsl3DeriveBytes::NextBlock() {
  if (Counter >= kMaxBlocks) throw EKqError(seSsl3PseudoRandomError);
  ++Counter;
  // Block 1 is salted with one byte 0x41, block 3 with three bytes 0x43, and block 26, the last,
  // with 26 bytes 0x5A. Further blocks are refused, which gives the limit of 26 times 16, or 416
  // bytes.
  const TBytes salt(static_cast<size_t>(Counter), static_cast<uint8_t>(0x40 + Counter));
  Sha1->Initialize();
  Feed(*Sha1, salt);
  Feed(*Sha1, Secret);
  Feed(*Sha1, Seed);
  TBytes inner = Sha1->HashFinal();
  TWipeBytesOnExit wipeInner(inner);
  Md5->Initialize();
  Feed(*Md5, Secret);
  Feed(*Md5, inner);
  // Wiped before the assignment, which could otherwise release the old buffer with key material
  // still in it.
  WipeBytes(Block);
  Block = Md5->HashFinal();
  Position = 0;
}

TBytes TSsl3DeriveBytes::GetBytes(int32_t Count) {
  if (Count < 0) throw EKqError(seInvalidInputArgs);
  TBytes out(static_cast<size_t>(Count));
  TWipeBytesOnExit wipeOnError(out);
  size_t done = 0;
  while (done < out.size()) {
    // Unused bytes of a block carry over to the next call. Two calls for 20 bytes each: the first
    // takes block 1 and 4 bytes of block 2, the second the other 12 and then 8 of block 3. A count
    // of 0 makes no block.
    if (Block.empty() || Position >= kBlockLength) NextBlock();
    const size_t n = std::min(out.size() - done, kBlockLength - Position);
    std::memcpy(out.data() + done, Block.data() + Position, n);
    Position += n;
    done += n;
  }
  TBytes result;
  // The swap leaves the guarded buffer empty, so the guard does not wipe the result on return. If
  // NextBlock raises, the guard still wipes the bytes gathered so far.
  result.swap(out);
  return result;
}

// ---------------------------------------------------------------------------
// TSsl3RecordMAC

TSsl3RecordMAC::TSsl3RecordMAC() { throw EKqError(seInvalidInputArgs); }

TSsl3RecordMAC::TSsl3RecordMAC(TKqHashAlgorithm HashAlgorithm, const TBytes& Secret) {
  const size_t pad = PadLengthOf(HashAlgorithm, Secret, "TSsl3RecordMAC.Create");
  Key = Secret;
  Inner = NewHash(HashAlgorithm);
  Pad1.assign(pad, 0x36);
  Pad2.assign(pad, 0x5C);
}

TSsl3RecordMAC::~TSsl3RecordMAC() = default;

// Feeds the secret and first pad once per MAC, ahead of the data. HashFinal calls it too, so a MAC
// over no data has the same prefix.
void TSsl3RecordMAC::Start() {
  if (Started) return;
  Feed(*Inner, Key);
  Feed(*Inner, Pad1);
  Started = true;
}

void TSsl3RecordMAC::HashCore(const uint8_t* buffer, size_t offset, int64_t count) {
  Start();
  Inner->HashCore(buffer, offset, count);
}

TBytes TSsl3RecordMAC::HashFinal() {
  Start();
  TBytes inner = Inner->HashFinal();
  TWipeBytesOnExit wipeInner(inner);
  // One hash object serves both passes: the inner digest is saved above, then the object is
  // restarted for the outer pass.
  Inner->Initialize();
  Feed(*Inner, Key);
  Feed(*Inner, Pad2);
  Feed(*Inner, inner);
  TBytes out = Inner->HashFinal();
  // Also clears Started; otherwise the next record's MAC would begin without the secret and first
  // pad.
  Initialize();
  return out;
}

int TSsl3RecordMAC::HashSize() const { return Inner->HashSize(); }

void TSsl3RecordMAC::Initialize() {
  Inner->Initialize();
  Started = false;
}

// ---------------------------------------------------------------------------
// TSsl3HandshakeMac

TSsl3HandshakeMac::TSsl3HandshakeMac() { throw EKqError(seInvalidInputArgs); }

TSsl3HandshakeMac::TSsl3HandshakeMac(TKqHashAlgorithm HashAlgorithm, THashAlgorithm& Hash, const TBytes& MasterSecret)
    : Inner(&Hash), PadLength(PadLengthOf(HashAlgorithm, MasterSecret, "TSsl3HandshakeMac.Create")) {
  Key = MasterSecret;
}

void TSsl3HandshakeMac::HashCore(const uint8_t* buffer, size_t offset, int64_t count) {
  Inner->HashCore(buffer, offset, count);
}

TBytes TSsl3HandshakeMac::HashFinal() {
  // Here the secret and first pad follow the messages, unlike in the record MAC, so messages can
  // be hashed before the master secret is known.
  Feed(*Inner, Key);
  Feed(*Inner, TBytes(PadLength, 0x36));
  TBytes inner = Inner->HashFinal();
  TWipeBytesOnExit wipeInner(inner);
  Inner->Initialize();
  Feed(*Inner, Key);
  Feed(*Inner, TBytes(PadLength, 0x5C));
  Feed(*Inner, inner);
  TBytes out = Inner->HashFinal();
  // The messages fed so far are used up: another MAC needs them fed again.
  Inner->Initialize();
  return out;
}

int TSsl3HandshakeMac::HashSize() const { return Inner->HashSize(); }

// This resets the owner's running hash, so messages the owner fed into it are lost as well.
void TSsl3HandshakeMac::Initialize() { Inner->Initialize(); }

// ---------------------------------------------------------------------------
// TSsl3HandshakeProtocol

void TSsl3HandshakeProtocol::DeriveMasterSecret(const TBytes& PreMaster, const TBytes&, const std::string&) {
  TSsl3DeriveBytes stream(PreMaster, Layer.Randoms(), 1);
  // 48 bytes are exactly the first three blocks of the stream.
  TBytes secret = stream.GetBytes(static_cast<int32_t>(kMasterSecretLength));
  TWipeBytesOnExit wipe(secret);
  SetMasterSecret(secret);
}

std::unique_ptr<TCipherSuite> TSsl3HandshakeProtocol::CreateCipherSuite(const TCipherDefinition& Suite,
                                                                        TKqKeyDirection) {
  // SSL 3.0 records know MAC-then-encrypt only.
  if (!Suite.CipherClass || (Suite.CipherMode != cmCBC && Suite.CipherMode != cmECB))
    throw EKqError(seInvalidCipherAlgorithm);
  // The order of the reads below fixes which bytes become which key, and both ends must follow it:
  // MAC secrets, keys, then IVs, client before server in each pair. With sizes of 20, 16 and 16
  // they take 104 bytes, so seven blocks are made.
  TSsl3DeriveBytes stream(MasterSecret, Layer.Randoms(), 0);
  const int32_t mac = CipherFactory::GetHashSize(Suite.HashAlgorithm);
  // In ECB mode the IVs are empty: reading 0 bytes does not move the stream, and the cipher below
  // is given no IV.
  const int32_t iv = Suite.CipherMode == cmCBC ? Suite.IVSize : 0;
  TBytes clientMac = stream.GetBytes(mac), serverMac = stream.GetBytes(mac);
  TBytes clientKey = stream.GetBytes(Suite.KeySize), serverKey = stream.GetBytes(Suite.KeySize);
  TBytes clientIV = stream.GetBytes(iv), serverIV = stream.GetBytes(iv);
  TWipeBytesOnExit w1(clientMac), w2(serverMac), w3(clientKey), w4(serverKey), w5(clientIV), w6(serverIV);

  auto cipher = [&](const TBytes& Key, const TBytes& IV) {
    TSymmetricAlgorithmPtr c = Suite.CipherClass->Create();
    c->SetMode(Suite.CipherMode);
    c->SetKey(Key);
    if (!IV.empty()) c->SetIV(IV);
    return c;
  };
  const bool client = Entity == ceClient;
  auto suite = std::make_unique<TCipherSuite>();
  suite->WriteCipher = cipher(client ? clientKey : serverKey, client ? clientIV : serverIV);
  suite->ReadCipher = cipher(client ? serverKey : clientKey, client ? serverIV : clientIV);
  suite->WriteIV = client ? clientIV : serverIV;
  suite->ReadIV = client ? serverIV : clientIV;
  // The record MAC accepts MD5 and SHA-1 only, so a suite with another hash fails here with its
  // plain exception.
  suite->WriteMAC = std::make_unique<TSsl3RecordMAC>(Suite.HashAlgorithm, client ? clientMac : serverMac);
  suite->ReadMAC = std::make_unique<TSsl3RecordMAC>(Suite.HashAlgorithm, client ? serverMac : clientMac);
  return suite;
}

TBytes TSsl3HandshakeProtocol::FinishedHash(bool Own) {
  // True for the client's own Finished and for a server checking its peer's; in both cases the
  // client is the sender.
  const bool client = (Entity == ceClient) == Own;
  const char* sender = client ? kSsl3ClientSender : kSsl3ServerSender;
  TMD5SHA1CryptoServiceProvider hash;
  hash.TlsMode = false;
  hash.SetSecret(MasterSecret);
  // Only the first TranscriptLength bytes count, not the whole buffer. The sender must follow the
  // messages, and its 4 bytes leave out the terminating zero.
  hash.HashCore(Transcript.data(), 0, TranscriptLength);
  hash.HashCore(reinterpret_cast<const uint8_t*>(sender), 0, 4);
  return hash.HashFinal();
}

void TSsl3HandshakeProtocol::WriteFinished(THandshakeMessage& Message) {
  TBytes data = FinishedHash(true);
  TWipeBytesOnExit wipe(data);
  Message.WriteBytes(data);
}

void TSsl3HandshakeProtocol::VerifyFinished(THandshakeMessage& Message) {
  // Computed with the peer's sender, so an end's own Finished sent back to it does not match.
  TBytes expected = FinishedHash(false);
  CheckFinished(Message, expected);
}

std::unique_ptr<THashAlgorithm> TSsl3HandshakeProtocol::CreateTranscriptHash() {
  auto hash = std::make_unique<TMD5SHA1CryptoServiceProvider>();
  hash->TlsMode = false;
  hash->SetSecret(MasterSecret);
  return hash;
}

}  // namespace tavrin
