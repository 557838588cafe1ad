// The record layer: record framing, the AEAD record kinds and the receive
// loop. Records are built and protected in pipe memory and unprotected in
// the receive buffer's own bytes; nothing is copied on the way except the
// plaintext of an outgoing record into its place.
#include "tls/tls_record_layer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/byte_conv.h"
#include "base/kq_errors.h"
#include "base/secure_wipe.h"
#include "crypto/cipher/rijndael.h"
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

}  // namespace

void TRecordLayer::TDirection::Clear() noexcept {
  Cipher.reset();
  MAC.reset();
  WipeBytes(IV);
  WipeBytes(AAD);
  WipeBytes(Nonce);
  Sequence = 0;
  ExplicitNonce = false;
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
  // Block and stream records are not built here.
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
    if (Count > 0) std::memcpy(fragment, Data, static_cast<size_t>(Count));
    TBytes& aad = Write.AAD;
    if (IsTls13()) {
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
    cipher.Encrypt(fragment, length);
    TBytes tag;
    cipher.GetTag(tag);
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

// ---------------------------------------------------------------------------
// Handshake entry points

void TRecordLayer::StartHandshake() {
  TLock writing(WriteLock);
  Handshake->StartHandshake();
}

void TRecordLayer::Renegotiate() {
  TLock writing(WriteLock);
  Handshake->RequestRekey();
}

void TRecordLayer::Shutdown() {
  TLock writing(WriteLock);
  Handshake->SendCloseNotify();
}

}  // namespace tavrin
