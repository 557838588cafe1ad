// The record layer: record framing, the AEAD and MAC-then-encrypt record
// kinds and the receive loop. Records are built and protected in pipe memory
// and unprotected in the receive buffer's own bytes; nothing is copied on the
// way except the plaintext of an outgoing record into its place.
//
// A received CBC record is checked without a branch or an address that
// depends on its padding, its MAC or its plaintext length: see
// CheckCbcRecord and TCbcRecordMac. Stream records have public lengths and
// are MACed directly.
#include "tls/tls_record_layer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/byte_conv.h"
#include "base/kq_errors.h"
#include "base/secure_wipe.h"
#include "crypto/cipher/rijndael.h"
#include "crypto/hash/hmac.h"
#include "crypto/hash/kq_hash.h"
#include "crypto/kq_utils.h"
#include "vio/receive_buffer.h"

namespace tavrin {

namespace {

constexpr int32_t kHeaderLength = static_cast<int32_t>(TRecordMessageInfo::kHeaderLength);
constexpr int32_t kAeadNonceLength = 12;
constexpr int32_t kExplicitNonceLength = 8;
// Room for what protection adds to a fragment in pipe memory.
constexpr int32_t kProtectionRoom = 2048;
constexpr int32_t kMinRecordSizeLimit = 64;

using TLock = std::lock_guard<TCriticalSection>;
// The TLS padding is at most 255 bytes plus its length byte.
constexpr int32_t kMaxPadding = 256;
// Sequence, type, version and length: what the TLS MAC covers before the
// plaintext; SSL 3.0 leaves the version out.
constexpr int32_t kTlsMacPrefixLength = 13;
constexpr int32_t kSsl30MacPrefixLength = 11;

thread_local record_layer_testing::TCheckCounts CheckCountsOfThread;

// The bytes that the record MAC covers before the plaintext.
int32_t MacPrefix(uint8_t* Prefix, uint64_t Sequence, uint8_t Type, const uint8_t* Version, uint16_t Length,
                  bool Ssl30) {
  StoreBE<uint64_t>(Prefix, Sequence);
  Prefix[8] = Type;
  if (Ssl30) {
    StoreBE<uint16_t>(Prefix + 9, Length);
    return kSsl30MacPrefixLength;
  }
  Prefix[9] = Version[0];
  Prefix[10] = Version[1];
  StoreBE<uint16_t>(Prefix + 11, Length);
  return kTlsMacPrefixLength;
}

}  // namespace

namespace record_layer_testing {
TCheckCounts& CheckCounts() noexcept { return CheckCountsOfThread; }
}  // namespace record_layer_testing

// HMAC over a plaintext whose length is secret, with work fixed by the
// longest length it may have: every block up to that one is built with
// masks (message byte, the 0x80 end marker, zeros, the bit length in the
// block where the real message ends) and compressed, and the chaining state
// after the real last block is kept with a mask. Only the MD family (MD5,
// SHA-1, SHA-2/256) and the SHA-2/512 family are driven this way; the
// caller computes other MACs directly.
class TCbcRecordMac {
 public:
  static bool Supported(TKeyedHashAlgorithm& Mac) {
    THMAC* hmac = dynamic_cast<THMAC*>(&Mac);
    if (hmac == nullptr) return false;
    THashAlgorithm& inner = *hmac->inner_hash_;
    return dynamic_cast<THash_MD4*>(&inner) != nullptr || dynamic_cast<THash_SHA2_512*>(&inner) != nullptr;
  }

  // Out := HMAC (Prefix || Data[0, Length)); Data holds at least MaxLength
  // readable bytes and Length <= MaxLength. Out has the digest size.
  static void Compute(TKeyedHashAlgorithm& Mac, const uint8_t* Prefix, size_t PrefixLength, const uint8_t* Data,
                      size_t MaxLength, size_t Length, uint8_t* Out) {
    THMAC& hmac = static_cast<THMAC&>(Mac);
    THashAlgorithm& inner = *hmac.inner_hash_;
    const size_t digest = static_cast<size_t>(inner.HashSize());
    if (auto* sha512 = dynamic_cast<THash_SHA2_512*>(&inner)) {
      Run<THash_SHA2_512, uint64_t, 128, 16>(*sha512, hmac, true, digest, Prefix, PrefixLength, Data, MaxLength,
                                             Length, Out);
    } else {
      auto& md = dynamic_cast<THash_MD4&>(inner);
      const bool bigEndian = dynamic_cast<THash_SHA*>(&inner) != nullptr;
      Run<THash_MD4, uint32_t, 64, 8>(md, hmac, bigEndian, digest, Prefix, PrefixLength, Data, MaxLength, Length,
                                      Out);
    }
    // The inner hash object is the HMAC's own: leave it ready for the next
    // message.
    hmac.Initialize();
  }

 private:
  template <class THash>
  static void Compress(THash& Hash, const uint8_t* Block) {
    Hash.TransformBlocks(Block, 1);
    ++CheckCountsOfThread.Compressions;
  }

  template <class TWord>
  static void StateBytes(const TWord* State, bool BigEndian, size_t Count, uint8_t* Out) {
    for (size_t i = 0; i < Count; ++i) {
      const TWord word = State[i / sizeof(TWord)];
      const size_t byte = i % sizeof(TWord);
      const size_t shift = 8 * (BigEndian ? sizeof(TWord) - 1 - byte : byte);
      Out[i] = static_cast<uint8_t>(word >> shift);
    }
  }

  // The bit length of a message of Bytes bytes in the last LengthBytes of
  // Block.
  template <size_t kBlock, size_t kLengthBytes>
  static uint8_t LengthByte(uint64_t Bits, bool BigEndian, size_t Index) {
    const size_t fromLow = BigEndian ? kLengthBytes - 1 - Index : Index;
    return fromLow < 8 ? static_cast<uint8_t>(Bits >> (8 * fromLow)) : 0;
  }

  template <class THash, class TWord, size_t kBlock, size_t kLengthBytes>
  static void Run(THash& Hash, THMAC& Hmac, bool BigEndian, size_t Digest, const uint8_t* Prefix, size_t PrefixLength,
                  const uint8_t* Data, size_t MaxLength, size_t Length, uint8_t* Out) {
    constexpr size_t kWords = 8;
    const uint64_t message = PrefixLength + Length;
    const uint64_t maxMessage = PrefixLength + MaxLength;
    // The block holding the bit length: where the marker and the length
    // first fit.
    const uint64_t lastBlock = (message + kLengthBytes) / kBlock;
    const uint64_t blocks = (maxMessage + kLengthBytes) / kBlock + 1;
    const uint64_t bits = (kBlock + message) * 8;
    uint8_t block[kBlock];
    TWord kept[kWords] = {};
    Hash.Initialize();
    Compress(Hash, Hmac.inner_pad_.data());
    for (uint64_t i = 0; i < blocks; ++i) {
      const uint64_t inLastBlock = CtEqMask64(i, lastBlock);
      for (size_t j = 0; j < kBlock; ++j) {
        const uint64_t position = i * kBlock + j;
        uint64_t byte = 0;
        // Which buffer a position falls in is public; whether it belongs to
        // the message is not.
        if (position < PrefixLength)
          byte = Prefix[position];
        else if (position - PrefixLength < MaxLength)
          byte = Data[position - PrefixLength];
        byte = (byte & CtLtMask64(position, message)) | (0x80 & CtEqMask64(position, message));
        if (j >= kBlock - kLengthBytes)
          byte = CtSelect64(inLastBlock, LengthByte<kBlock, kLengthBytes>(bits, BigEndian, j - (kBlock - kLengthBytes)),
                            byte);
        block[j] = static_cast<uint8_t>(byte);
      }
      Compress(Hash, block);
      for (size_t w = 0; w < kWords; ++w)
        kept[w] = static_cast<TWord>(kept[w] | (Hash.state_[w] & static_cast<TWord>(inLastBlock)));
    }
    // The outer hash covers the pad and the inner digest: public lengths,
    // one block each.
    uint8_t innerDigest[64];
    StateBytes(kept, BigEndian, Digest, innerDigest);
    Hash.Initialize();
    Compress(Hash, Hmac.outer_pad_.data());
    std::memset(block, 0, kBlock);
    std::memcpy(block, innerDigest, Digest);
    block[Digest] = 0x80;
    const uint64_t outerBits = (kBlock + Digest) * 8;
    for (size_t k = 0; k < kLengthBytes; ++k)
      block[kBlock - kLengthBytes + k] = LengthByte<kBlock, kLengthBytes>(outerBits, BigEndian, k);
    Compress(Hash, block);
    StateBytes(Hash.state_, BigEndian, Digest, Out);
    SecureZero(block, sizeof block);
    SecureZero(innerDigest, sizeof innerDigest);
    SecureZero(kept, sizeof kept);
  }
};

void TRecordLayer::TDirection::Clear() noexcept {
  Cipher.reset();
  MAC.reset();
  WipeBytes(IV);
  WipeBytes(AAD);
  WipeBytes(Nonce);
  WipeBytes(ReceivedMAC);
  WipeBytes(ComputedMAC);
  Sequence = 0;
  ExplicitNonce = false;
  Protection = TProtection::Aead;
  BlockSize = 0;
}

TRecordLayer::TRecordLayer(TKqSecurityOptions& Options, THandshakeLayerClass HandshakeLayerClass)
    : Settings(Options),
      Random(RequireRandomGenerator()),
      RecordPipe(std::make_unique<TKqPipe>(TKqPipeOptions{kPipeSegmentSize, 0, 0})),
      HandshakeClass(HandshakeLayerClass) {
  if (HandshakeClass == nullptr) throw EKqError(seInvalidInputArgs);
  Handshake = HandshakeClass(*this, Settings);
  if (!Handshake) throw EKqError(seInvalidInputArgs);
}

TRecordLayer::~TRecordLayer() {
  // The handshake layer refers to this object: it goes first.
  Handshake.reset();
  Write.Clear();
  Read.Clear();
}

void TRecordLayer::ResetLimits() noexcept {
  MaxExpansion = kMaxExpansionPlain;
  MaxSendFragmentLength = kMaxPlaintext;
  MaxReceiveFragmentLength = kMaxPlaintext;
}

void TRecordLayer::Reset() {
  TLock writing(WriteLock);
  TLock flushing(FlushLock);
  Handshake.reset();
  Write.Clear();
  Read.Clear();
  // The limits were negotiated by the handshake that is being replaced.
  ResetLimits();
  HandshakeDoneEvent.ResetEvent();
  Handshake = HandshakeClass(*this, Settings);
  if (!Handshake) throw EKqError(seInvalidInputArgs);
}

// ---------------------------------------------------------------------------
// Keys

void TRecordLayer::InstallCipher(TDirection& Direction, TSymmetricAlgorithmPtr Cipher, const TBytes& IV,
                                 std::unique_ptr<TKeyedHashAlgorithm> MAC, bool Writing) {
  if (!Cipher) throw EKqError(seInvalidInputArgs);
  // No compressor is built: keys for a session that requires compression
  // are refused rather than records passed on uncompressed.
  if (Handshake->SessionInfo().Compression == csRequired) throw EKqError(seCompressionNotSupported);
  const bool stream = Cipher->GetInputBlockSize() == 1;
  if (stream || Cipher->GetMode() == cmCBC) {
    const int32_t block = Cipher->GetInputBlockSize();
    // MAC-then-encrypt without a MAC would be no protection at all: not a
    // kind of record this layer builds.
    if (!MAC || MAC->HashSize() <= 0) throw EKqError(seInvalidCipherAlgorithm);
    if (!stream && !IV.empty() && IV.size() != static_cast<size_t>(block)) throw EKqError(seInvalidInputArgs);
    Direction.Clear();
    Direction.Cipher = std::move(Cipher);
    Direction.MAC = std::move(MAC);
    Direction.Protection = stream ? TProtection::Stream : TProtection::Cbc;
    Direction.BlockSize = block;
    if (!stream) {
      Direction.IV.assign(static_cast<size_t>(block), 0);
      // SSL 3.0 and TLS 1.0 chain on from the key block's IV.
      if (!IV.empty()) Direction.Cipher->SetIV(IV);
    }
    const size_t macLength = static_cast<size_t>(Direction.MAC->HashSize());
    Direction.ReceivedMAC.assign(macLength, 0);
    Direction.ComputedMAC.assign(macLength, 0);
    return;
  }
  if (Cipher->GetMode() != cmGCM) throw EKqError(seInvalidCipherAlgorithm);
  if (IV.size() < 4 || IV.size() > static_cast<size_t>(kAeadNonceLength)) Alert(adDecodeError, seInvalidInputArgs);
  const bool tls13 = IsTls13();
  Direction.Clear();
  Direction.Cipher = std::move(Cipher);
  Direction.MAC = std::move(MAC);
  Direction.IV.assign(static_cast<size_t>(kAeadNonceLength), 0);
  std::memcpy(Direction.IV.data(), IV.data(), IV.size());
  // The write side's explicit nonce starts at a random value; the read side
  // takes the peer's from each record.
  if (Writing && IV.size() < static_cast<size_t>(kAeadNonceLength))
    Random->Random(Direction.IV.data() + IV.size(), kAeadNonceLength - static_cast<int>(IV.size()));
  Direction.AAD.assign(tls13 ? 5 : 13, 0);
  Direction.Nonce.assign(static_cast<size_t>(kAeadNonceLength), 0);
  Direction.ExplicitNonce =
      !tls13 && Direction.Cipher->ClassType().InheritsFrom(TCipher_Rijndael::StaticClassInfo());
}

void TRecordLayer::SetWriteCipher(TSymmetricAlgorithmPtr Cipher, const TBytes& IV,
                                  std::unique_ptr<TKeyedHashAlgorithm> MAC) {
  // A writer on another thread must not meet half-installed keys.
  TLock writing(WriteLock);
  InstallCipher(Write, std::move(Cipher), IV, std::move(MAC), true);
}

void TRecordLayer::SetReadCipher(TSymmetricAlgorithmPtr Cipher, const TBytes& IV,
                                 std::unique_ptr<TKeyedHashAlgorithm> MAC) {
  InstallCipher(Read, std::move(Cipher), IV, std::move(MAC), false);
  if (IsTls13())
    MaxExpansion = kMaxExpansionTls13;
  else
    MaxExpansion = kMaxExpansionTls12;
}

bool TRecordLayer::PlainChangeCipherSpec(TKqContentType Type) const {
  return Type == ctChangeCipherSpec && Handshake->GetHandshaking() && IsTls13();
}

void TRecordLayer::SequenceNonce(TDirection& Direction) {
  std::memcpy(Direction.Nonce.data(), Direction.IV.data(), static_cast<size_t>(kAeadNonceLength));
  const uint64_t sequence = static_cast<uint64_t>(Direction.Sequence);
  for (int i = 0; i < 8; ++i) Direction.Nonce[static_cast<size_t>(11 - i)] ^= static_cast<uint8_t>(sequence >> (8 * i));
}

void TRecordLayer::IncrementExplicitNonce(TBytes& IV) noexcept {
  for (size_t i = 11; i >= 4; --i)
    if (++IV[i] != 0) break;
}

// ---------------------------------------------------------------------------
// Limits

void TRecordLayer::SetMaxFragmentLength(int32_t Length) {
  if (Length < 1 || Length > kMaxPlaintext) throw EKqError(seInvalidInputArgs);
  MaxSendFragmentLength = MaxReceiveFragmentLength = Length;
}

namespace {

int32_t RecordSizeLimitToPlaintext(int32_t Limit, bool Tls13) {
  if (Limit < kMinRecordSizeLimit) throw EKqError(seInvalidInputArgs);
  return std::min(Tls13 ? Limit - 1 : Limit, TRecordLayer::kMaxPlaintext);
}

}  // namespace

void TRecordLayer::SetPeerRecordSizeLimit(int32_t Limit) {
  MaxSendFragmentLength = RecordSizeLimitToPlaintext(Limit, IsTls13());
}

void TRecordLayer::SetOwnRecordSizeLimit(int32_t Limit) {
  MaxReceiveFragmentLength = RecordSizeLimitToPlaintext(Limit, IsTls13());
}

void TRecordLayer::Alert(TKqAlertDescription Description, TKqErrorCode Code) {
  Handshake->SendAlertAndRaise(Description, Code);
  throw EKqAlertError(Code);
}

bool TRecordLayer::RekeyAllowed() const noexcept {
  return Settings.Entity == ceServer || Settings.UseClientInitiatedRenegotiation;
}

// ---------------------------------------------------------------------------
// Sending

void TRecordLayer::WriteRecords(const uint8_t* Data, int32_t Count, TKqContentType ContentType) {
  if (Count < 0 || (Count > 0 && Data == nullptr)) throw EKqError(seInvalidInputArgs);
  TLock writing(WriteLock);
  TKqSSLVersionHelper::ProtocolToVersion(Handshake->GetProtocol(), RecordInfo.Version[0], RecordInfo.Version[1]);
  int32_t done = 0;
  do {
    // Protecting a TLS 1.3 record replaces the type in RecordInfo by the
    // outer one: each record starts again from the caller's.
    RecordInfo.ContentType = ContentType;
    const int32_t chunk = std::min(MaxSendFragmentLength, Count - done);
    ProtectRecord(Data + done, chunk);
    done += chunk;
  } while (done < Count);
  if (Write.Sequence > kRekeySequence && RekeyAllowed()) Handshake->RequestRekey();
}

void TRecordLayer::SendHandshakeMessage(const THandshakeMessage& Message) {
  WriteRecords(Message.GetData().data() + Message.GetBodyStart() - 4, Message.MessageLength(), ctHandshake);
}

void TRecordLayer::ProtectRecord(const uint8_t* Data, int32_t Count) {
  TKqPipeWriter& writer = RecordPipe->Writer();
  const TKqMemoryRef memory = writer.GetMemory(Count + kProtectionRoom);
  if (memory.Length < Count + kProtectionRoom) throw EKqError(seInternalError);
  uint8_t* record = memory.Ptr();
  uint8_t* body = record + kHeaderLength;
  int32_t total = 0;
  if (!Write.Cipher || PlainChangeCipherSpec(RecordInfo.ContentType)) {
    if (Count > 0) std::memcpy(body, Data, static_cast<size_t>(Count));
    total = Count;
  } else if (Write.Protection != TProtection::Aead) {
    total = ProtectMacThenEncrypt(body, Data, Count);
  } else {
    TSymmetricAlgorithm& cipher = *Write.Cipher;
    const uint64_t sequence = static_cast<uint64_t>(Write.Sequence);
    int32_t explicitLength = 0;
    if (Write.ExplicitNonce) {
      cipher.SetIV(Write.IV);
      std::memcpy(body, Write.IV.data() + 4, kExplicitNonceLength);
      explicitLength = kExplicitNonceLength;
      IncrementExplicitNonce(Write.IV);
    } else {
      SequenceNonce(Write);
      cipher.SetIV(Write.Nonce);
    }
    uint8_t* fragment = body + explicitLength;
    int32_t length = Count;
    const bool tls13 = IsTls13();
    // TLS 1.3 appends the inner type to the plaintext, which must lie in one
    // piece for the cipher: copied into place first. Below 1.3 the cipher
    // reads the caller's bytes and writes the record in one pass.
    if (Count > 0 && tls13) std::memcpy(fragment, Data, static_cast<size_t>(Count));
    TBytes& aad = Write.AAD;
    if (tls13) {
      fragment[length++] = TKqLayersHelper::ContentTypeToByte(RecordInfo.ContentType);
      RecordInfo.ContentType = ctApplicationData;
      aad[0] = TKqLayersHelper::ContentTypeToByte(ctApplicationData);
      aad[1] = RecordInfo.Version[0];
      aad[2] = RecordInfo.Version[1];
      StoreBE<uint16_t>(aad.data() + 3, static_cast<uint16_t>(length + kAeadTagLength));
    } else {
      PutUInt64BE(sequence, aad, 0);
      aad[8] = TKqLayersHelper::ContentTypeToByte(RecordInfo.ContentType);
      aad[9] = RecordInfo.Version[0];
      aad[10] = RecordInfo.Version[1];
      StoreBE<uint16_t>(aad.data() + 11, static_cast<uint16_t>(length));
    }
    // The nonce is spent from here on, whatever happens to this record.
    Write.Sequence = static_cast<int64_t>(sequence + 1);
    cipher.SetAuthData(aad);
    if (tls13 || length == 0)
      cipher.Encrypt(fragment, length);
    else
      cipher.EncryptBuffer(Data, fragment, length);
    TBytes& tag = Write.Tag;
    cipher.GetTag(tag);
    if (tag.size() != static_cast<size_t>(kAeadTagLength)) throw EKqError(seInternalError);
    std::memcpy(fragment + length, tag.data(), static_cast<size_t>(kAeadTagLength));
    total = explicitLength + length + kAeadTagLength;
  }
  RecordInfo.WriteHeader(record, static_cast<size_t>(memory.Length), static_cast<uint32_t>(total));
  writer.Advance(kHeaderLength + total);
  const TKqFlushResult flushed = writer.Flush(INFINITE);
  // A pipe nobody reads any more cannot carry an alert either: the error is
  // raised without one.
  if (flushed.IsCanceled || flushed.IsCompleted) throw EKqError(seErrorHandshakeProcedure);
}

bool TRecordLayer::ExplicitCbcIV() const {
  const TKqSSLProtocol protocol = Handshake->GetProtocol();
  return protocol == spTls11 || protocol == spTls12;
}

void TRecordLayer::RecordMac(TDirection& Direction, TKqContentType Type, const uint8_t* Version, const uint8_t* Text,
                             int32_t Length) {
  uint8_t prefix[kTlsMacPrefixLength];
  const int32_t prefixLength =
      MacPrefix(prefix, static_cast<uint64_t>(Direction.Sequence), TKqLayersHelper::ContentTypeToByte(Type), Version,
                static_cast<uint16_t>(Length), IsSsl30());
  TKeyedHashAlgorithm& mac = *Direction.MAC;
  mac.Initialize();
  mac.HashCore(prefix, 0, prefixLength);
  mac.HashCore(Text, 0, Length);
  TBytes digest = mac.HashFinal();
  if (digest.size() != Direction.ComputedMAC.size()) throw EKqError(seInternalError);
  std::memcpy(Direction.ComputedMAC.data(), digest.data(), digest.size());
  WipeBytes(digest);
}

int32_t TRecordLayer::ProtectMacThenEncrypt(uint8_t* Body, const uint8_t* Data, int32_t Count) {
  TSymmetricAlgorithm& cipher = *Write.Cipher;
  int32_t explicitLength = 0;
  if (Write.Protection == TProtection::Cbc && ExplicitCbcIV()) {
    // A fresh unpredictable IV for every record (RFC 4346 6.2.3.2).
    Random->Random(Write.IV.data(), Write.BlockSize);
    cipher.SetIV(Write.IV);
    std::memcpy(Body, Write.IV.data(), static_cast<size_t>(Write.BlockSize));
    explicitLength = Write.BlockSize;
  }
  uint8_t* fragment = Body + explicitLength;
  if (Count > 0) std::memcpy(fragment, Data, static_cast<size_t>(Count));
  RecordMac(Write, RecordInfo.ContentType, RecordInfo.Version.data(), fragment, Count);
  const int32_t macLength = static_cast<int32_t>(Write.ComputedMAC.size());
  std::memcpy(fragment + Count, Write.ComputedMAC.data(), static_cast<size_t>(macLength));
  int32_t length = Count + macLength;
  if (Write.Protection == TProtection::Cbc) {
    const int32_t block = Write.BlockSize;
    const int32_t padding = (block - (length + 1) % block) % block;
    uint8_t* pad = fragment + length;
    if (IsSsl30())
      Random->Random(pad, padding);
    else
      std::memset(pad, padding, static_cast<size_t>(padding));
    pad[padding] = static_cast<uint8_t>(padding);
    length += padding + 1;
  }
  Write.Sequence += 1;
  cipher.Encrypt(fragment, length);
  return explicitLength + length;
}

// ---------------------------------------------------------------------------
// Receiving

bool TRecordLayer::CheckRecord(TRecordMessage& RecordMessage, int32_t& Needed) {
  if (RecordMessage.ReadPos < 0 || RecordMessage.ReadPos > RecordMessage.WritePos ||
      static_cast<size_t>(RecordMessage.WritePos) > RecordMessage.Data.size())
    throw EKqError(seInvalidInputArgs);
  const int32_t available = RecordMessage.WritePos - RecordMessage.ReadPos;
  if (available < kHeaderLength) {
    RecordMessage.FragmentLength = 0;
    Needed = available == 0 ? 0 : kHeaderLength - available;
    return false;
  }
  const uint8_t* header = RecordMessage.Data.data() + RecordMessage.ReadPos;
  RecordMessage.FragmentLength = LoadBE<uint16_t>(header + 3);
  if (RecordMessage.FragmentLength > MaxReceiveFragmentLength + MaxExpansion)
    Alert(adRecordOverflow, seInvalidMessageLength);
  Needed = RecordMessage.FragmentLength + kHeaderLength - available;
  return Needed <= 0;
}

TKqSSLStatus TRecordLayer::ProcessRecords(TRecordMessage& RecordMessage, TReceiveBuffer& ReceiveBuffer,
                                          int32_t& Needed) {
  TKqSSLStatus status = ssMessageIncomplete;
  bool complete = CheckRecord(RecordMessage, Needed);
  while (complete) {
    const int32_t start = RecordMessage.ReadPos;
    const int32_t length = RecordMessage.FragmentLength;
    const uint8_t* header = RecordMessage.Data.data() + start;
    RecordMessage.ContentType = TKqLayersHelper::ByteToContentType(header[0]);
    RecordMessage.Version = {header[1], header[2]};
    UnprotectRecord(RecordMessage);
    if (RecordMessage.PayloadLength > MaxReceiveFragmentLength) Alert(adRecordOverflow, seInvalidMessageLength);
    DispatchRecord(RecordMessage, ReceiveBuffer, status);
    RecordMessage.ReadPos = start + kHeaderLength + length;
    if (status == ssShuttedDown) break;
    complete = CheckRecord(RecordMessage, Needed);
  }
  RecordMessage.Compact();
  if (Handshake->GetRekeyPending() && Read.Sequence > kRekeyOverdueSequence) {
    Alert(adUnexpectedMessage, seErrorHandshakeProcedure);
  } else if (Read.Sequence > kRekeySequence && RekeyAllowed()) {
    TLock writing(WriteLock);
    Handshake->RequestRekey();
  }
  return status;
}

void TRecordLayer::DispatchRecord(TRecordMessage& RecordMessage, TReceiveBuffer& ReceiveBuffer,
                                  TKqSSLStatus& Status) {
  switch (RecordMessage.ContentType) {
    case ctApplicationData:
      if (Handshake->GetHandshaking()) Alert(adUnexpectedMessage, seErrorHandshakeProcedure);
      if (RecordMessage.PayloadLength > 0)
        ReceiveBuffer.Write(RecordMessage.Payload().data(), RecordMessage.ReadPos, RecordMessage.PayloadLength);
      Status = ssOK;
      return;
    case ctChangeCipherSpec:
    case ctHandshake:
    case ctAlert:
      // None of these may be empty (RFC 5246 6.2.1, RFC 8446 5.1).
      if (RecordMessage.PayloadLength == 0) Alert(adDecodeError, seInvalidMessage);
      if (RecordMessage.ContentType == ctChangeCipherSpec)
        Status = Handshake->ProcessChangeCipherSpec(RecordMessage);
      else if (RecordMessage.ContentType == ctHandshake)
        Status = Handshake->ProcessHandshake(RecordMessage);
      else
        Status = Handshake->ProcessAlert(RecordMessage);
      return;
    default:
      Alert(adUnexpectedMessage, seUnknownMessageType);
  }
}

void TRecordLayer::UnprotectRecord(TRecordMessage& RecordMessage) {
  const int32_t start = RecordMessage.ReadPos;
  const int32_t fragmentLength = RecordMessage.FragmentLength;
  if (!Read.Cipher || PlainChangeCipherSpec(RecordMessage.ContentType)) {
    RecordMessage.PayloadLength = fragmentLength;
    RecordMessage.ReadPos = start + kHeaderLength;
    return;
  }
  if (Read.Protection != TProtection::Aead) {
    int32_t offset = 0;
    int32_t length = 0;
    if (!UnprotectMacThenEncrypt(RecordMessage, offset, length)) Alert(adBadRecordMac, seCorruptMessage);
    RecordMessage.ReadPos = start + kHeaderLength + offset;
    RecordMessage.PayloadLength = length;
    Read.Sequence += 1;
    return;
  }
  const int32_t explicitLength = Read.ExplicitNonce ? kExplicitNonceLength : 0;
  if (fragmentLength < explicitLength + kAeadTagLength) Alert(adBadRecordMac, seInvalidMessageLength);
  uint8_t* header = RecordMessage.Data.data() + start;
  uint8_t* body = header + kHeaderLength;
  TSymmetricAlgorithm& cipher = *Read.Cipher;
  const uint64_t sequence = static_cast<uint64_t>(Read.Sequence);
  if (Read.ExplicitNonce) {
    std::memcpy(Read.IV.data() + 4, body, kExplicitNonceLength);
    cipher.SetIV(Read.IV);
  } else {
    SequenceNonce(Read);
    cipher.SetIV(Read.Nonce);
  }
  uint8_t* text = body + explicitLength;
  int32_t length = fragmentLength - explicitLength - kAeadTagLength;
  TBytes& aad = Read.AAD;
  const bool tls13 = IsTls13();
  if (tls13) {
    std::memcpy(aad.data(), header, static_cast<size_t>(kHeaderLength));
  } else {
    PutUInt64BE(sequence, aad, 0);
    aad[8] = header[0];
    aad[9] = header[1];
    aad[10] = header[2];
    StoreBE<uint16_t>(aad.data() + 11, static_cast<uint16_t>(length));
  }
  cipher.SetAuthData(aad);
  cipher.SetExpectedTag(text + length, 0, kAeadTagLength);
  try {
    cipher.Decrypt(text, length);
  } catch (const Exception&) {
    // The cipher has wiped the forged plaintext; the peer hears why.
    Alert(adBadRecordMac, seCorruptMessage);
  }
  if (tls13) {
    // The inner type is the last non-zero byte; zeros after it are padding.
    int32_t end = length;
    while (end > 0 && text[end - 1] == 0) --end;
    if (end == 0) Alert(adBadRecordMac, seCorruptMessage);
    const TKqContentType inner = TKqLayersHelper::ByteToContentType(text[end - 1]);
    if (inner == ctChangeCipherSpec) Alert(adBadRecordMac, seCorruptMessage);
    RecordMessage.ContentType = inner;
    length = end - 1;
  }
  RecordMessage.ReadPos = start + kHeaderLength + explicitLength;
  RecordMessage.PayloadLength = length;
  Read.Sequence = static_cast<int64_t>(sequence + 1);
}

bool TRecordLayer::UnprotectMacThenEncrypt(TRecordMessage& RecordMessage, int32_t& Offset, int32_t& Length) {
  const int32_t fragmentLength = RecordMessage.FragmentLength;
  const int32_t macLength = static_cast<int32_t>(Read.ReceivedMAC.size());
  // A stream record of an empty plaintext is its MAC alone; a CBC record
  // holds at least the padding length byte besides.
  const bool stream = Read.Protection == TProtection::Stream;
  if (fragmentLength < macLength + (stream ? 0 : 1)) Alert(adBadRecordMac, seInvalidMessageLength);
  uint8_t* header = RecordMessage.Data.data() + RecordMessage.ReadPos;
  uint8_t* body = header + kHeaderLength;
  const uint8_t version[2] = {header[1], header[2]};
  TSymmetricAlgorithm& cipher = *Read.Cipher;
  if (stream) {
    if (fragmentLength > 0) cipher.Decrypt(body, fragmentLength);
    Offset = 0;
    Length = fragmentLength - macLength;
    RecordMac(Read, RecordMessage.ContentType, version, body, Length);
    return SecureCompare(Read.ComputedMAC.data(), body + Length, static_cast<size_t>(macLength)) == 0;
  }
  const int32_t block = Read.BlockSize;
  if (fragmentLength % block != 0) Alert(adBadRecordMac, seInvalidMessageLength);
  Offset = 0;
  if (ExplicitCbcIV()) {
    cipher.SetIVRange(body, 0, block);
    Offset = block;
  }
  uint8_t* text = body + Offset;
  const int32_t textLength = fragmentLength - Offset;
  if (textLength <= 0) Alert(adBadRecordMac, seInvalidMessageLength);
  cipher.Decrypt(text, textLength);
  return CheckCbcRecord(RecordMessage.ContentType, version, text, textLength, Length);
}

// Judges a decrypted CBC record (Length bytes: plaintext, MAC, padding) in
// time that depends on Length and the MAC only. PayloadLength gets the
// plaintext length, or for a record too short for its padding the longest
// it may be (never negative), and the MAC is computed either way.
bool TRecordLayer::CheckCbcRecord(TKqContentType Type, const uint8_t* Version, const uint8_t* Text, int32_t Length,
                                  int32_t& PayloadLength) {
  auto& counts = CheckCountsOfThread;
  const uint64_t length = static_cast<uint64_t>(Length);
  const uint64_t macLength = Read.ReceivedMAC.size();
  const uint64_t padding = Text[Length - 1];
  // All ones while the record holds its MAC, its padding and the length
  // byte.
  const uint64_t fits = CtGeMask64(length, macLength + padding + 1);
  uint64_t bad = ~fits;
  // TLS: every padding byte holds the padding length. SSL 3.0 padding is
  // arbitrary and stays unchecked (RFC 6101 5.2.3.2).
  if (!IsSsl30()) {
    const uint64_t checked = std::min<uint64_t>(kMaxPadding, length);
    for (uint64_t i = 0; i < checked; ++i) {
      const uint64_t inPadding = CtLtMask64(i, padding + 1);
      bad |= inPadding & (Text[length - 1 - i] ^ padding);
      ++counts.MaskedReads;
    }
  }
  // The longest plaintext the record can hold: what a bad record is MACed
  // over.
  const uint64_t longest = length > macLength ? length - macLength - 1 : 0;
  const uint64_t payload = CtSelect64(fits, length - macLength - padding - 1, longest);
  bad = CtValueBarrier64(bad);

  // The received MAC sits at payload; every place it may start is read.
  uint8_t* received = Read.ReceivedMAC.data();
  std::memset(received, 0, static_cast<size_t>(macLength));
  if (length > macLength) {
    const uint64_t first = longest >= kMaxPadding - 1 ? longest - (kMaxPadding - 1) : 0;
    for (uint64_t start = first; start <= longest; ++start) {
      const uint8_t here = static_cast<uint8_t>(CtEqMask64(start, payload));
      for (uint64_t j = 0; j < macLength; ++j) received[j] |= static_cast<uint8_t>(Text[start + j] & here);
      counts.MaskedReads += macLength;
    }
  }

  PayloadLength = static_cast<int32_t>(payload);
  uint8_t prefix[kTlsMacPrefixLength];
  const int32_t prefixLength = MacPrefix(prefix, static_cast<uint64_t>(Read.Sequence),
                                         TKqLayersHelper::ContentTypeToByte(Type), Version,
                                         static_cast<uint16_t>(payload), IsSsl30());
  if (TCbcRecordMac::Supported(*Read.MAC)) {
    TCbcRecordMac::Compute(*Read.MAC, prefix, static_cast<size_t>(prefixLength), Text, static_cast<size_t>(longest),
                           static_cast<size_t>(payload), Read.ComputedMAC.data());
  } else {
    // The SSL 3.0 record MAC, and hashes outside the MD and SHA-2 families:
    // computed over the plaintext as found.
    RecordMac(Read, Type, Version, Text, PayloadLength);
  }
  bad |= static_cast<uint64_t>(SecureCompare(Read.ComputedMAC.data(), received, static_cast<size_t>(macLength)));
  return CtIsZeroMask64(bad) != 0;
}

// ---------------------------------------------------------------------------
// Handshake entry points

void TRecordLayer::StartHandshake() {
  TLock writing(WriteLock);
  Handshake->StartHandshake();
}

void TRecordLayer::Renegotiate() {
  TLock writing(WriteLock);
  Handshake->RequestRenegotiation();
}

void TRecordLayer::Shutdown() {
  TLock writing(WriteLock);
  Handshake->SendCloseNotify();
}

}  // namespace tavrin
