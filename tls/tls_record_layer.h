// TRecordLayer: turns plaintext into TLS records and received records back
// into plaintext, for one connection. Outgoing records are built, protected
// in place and committed into an in-memory pipe that the connection drains
// to its transport; received bytes arrive in a TRecordMessage, whose records
// are checked, unprotected in place and handed on: application data to the
// receive buffer, the other types to the handshake layer, which this object
// owns. Protection here: none (before keys); MAC-then-encrypt with a stream
// cipher or CBC (implicit IV for SSL 3.0 and TLS 1.0, a fresh random explicit
// IV per record from TLS 1.1); and the AEAD kinds, AES-GCM with an explicit
// nonce below TLS 1.3 and the sequence-XOR nonce for ChaCha20-Poly1305 and
// every TLS 1.3 suite, with the TLS 1.3 inner content type.
// Invariants:
//  - every length is checked before it is used: the header, then the
//    explicit nonce and the tag, before anything is read or decrypted;
//  - a record that fails its check sends its alert and raises; its bytes
//    never reach the receive buffer;
//  - every complete header is dispatched, an empty record included, so no
//    record can stall the connection;
//  - an AEAD nonce is never used twice under one key: the explicit nonce
//    counts up from a random start, the implicit one follows the sequence
//    number, and installing a key restarts both;
//  - a received CBC record is judged in time that depends on its length
//    only: the padding is tested with masks over the last min(256, length)
//    bytes, the MAC is computed with a number of compressions fixed by the
//    length (for HMAC over the MD and SHA families) and the received MAC is
//    read with masks; padding and MAC failures give one verdict,
//    bad_record_mac with seCorruptMessage;
//  - sequence numbers count protected records only, one per direction, and
//    restart at 0 with each key;
//  - the send limit (max_fragment_length, or the peer's record_size_limit)
//    and the receive limit (16384, max_fragment_length, or the limit this
//    side advertised) are kept apart;
//  - WriteLock serialises everything that produces records, FlushLock the
//    draining of the pipe; ProcessRecords has one caller at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "base/kq_pipes.h"
#include "base/rtl_intf.h"
#include "base/rtl_threads.h"
#include "base/rtl_types.h"
#include "crypto/cipher/symmetric_algorithm.h"
#include "crypto/hash/hmac.h"
#include "crypto/random/kq_random.h"
#include "tls/tls_handshake_layer.h"
#include "tls/tls_messages.h"
#include "tls/tls_settings.h"

namespace tavrin {

class TReceiveBuffer;

class TRecordLayer {
 public:
  // The largest plaintext of a record (2^14).
  static constexpr int32_t kMaxPlaintext = 16384;
  static constexpr int32_t kPipeSegmentSize = 4096;
  static constexpr int32_t kAeadTagLength = 16;
  // Before any read key and with a decompressor.
  static constexpr int32_t kMaxExpansionPlain = 2048;
  static constexpr int32_t kMaxExpansionTls12 = 1024;
  static constexpr int32_t kMaxExpansionTls13 = 256;
  // The sequence numbers at which a rekey is asked for, and beyond which a
  // pending one is overdue.
  static constexpr int64_t kRekeySequence = int64_t{1} << 24;
  static constexpr int64_t kRekeyOverdueSequence = kRekeySequence + 20;

  // "Internal Error" without the process-wide random generator. Options
  // must outlive the layer.
  TRecordLayer(TKqSecurityOptions& Options, THandshakeLayerClass HandshakeLayerClass);
  TRecordLayer(const TRecordLayer&) = delete;
  TRecordLayer& operator=(const TRecordLayer&) = delete;
  ~TRecordLayer();

  // Back to the state after creation, with a new handshake layer of the
  // same class: no keys, sequence numbers 0, limits 16384.
  void Reset();

  // Install a direction's keys; the layer takes the cipher and the MAC. A
  // null cipher raises EKqError seInvalidInputArgs; a cipher in a mode this
  // layer does not protect records with raises seInvalidCipherAlgorithm; a
  // session that requires compression raises seCompressionNotSupported. An
  // AEAD IV outside 4..12 bytes sends decode_error with seInvalidInputArgs.
  // A stream or CBC cipher needs a MAC (else seInvalidCipherAlgorithm); a CBC IV
  // of the block size is the implicit IV that the chain starts from, an
  // empty one leaves the cipher's own (TLS 1.1 and later send one with each
  // record), any other length raises seInvalidInputArgs.
  void SetWriteCipher(TSymmetricAlgorithmPtr Cipher, const TBytes& IV, std::unique_ptr<TKeyedHashAlgorithm> MAC);
  void SetReadCipher(TSymmetricAlgorithmPtr Cipher, const TBytes& IV, std::unique_ptr<TKeyedHashAlgorithm> MAC);

  // Count bytes as records of one type, each at most the send limit; Count
  // 0 sends one empty record.
  void WriteRecords(const uint8_t* Data, int32_t Count, TKqContentType ContentType);
  void WriteRecords(const TBytes& Data, TKqContentType ContentType) {
    WriteRecords(Data.data(), static_cast<int32_t>(Data.size()), ContentType);
  }
  // A finished write-form message, header included, as handshake records.
  void SendHandshakeMessage(const THandshakeMessage& Message);

  // Handles every complete record of RecordMessage from ReadPos. Needed is
  // how many more bytes complete the next record (0 or less: nothing
  // specific).
  TKqSSLStatus ProcessRecords(TRecordMessage& RecordMessage, TReceiveBuffer& ReceiveBuffer, int32_t& Needed);

  void StartHandshake();
  void Renegotiate();
  void Shutdown();

  void EnterWriteLock() { WriteLock.Enter(); }
  void LeaveWriteLock() { WriteLock.Leave(); }
  TCriticalSection& WriteLockObject() noexcept { return WriteLock; }
  void EnterFlushLock() { FlushLock.Enter(); }
  bool TryEnterFlushLock() { return FlushLock.TryEnter(); }
  void LeaveFlushLock() { FlushLock.Leave(); }

  bool IsHandshaking() const noexcept { return Handshake->GetHandshaking(); }
  void SetHandshaking(bool Value) { Handshake->SetHandshaking(Value); }
  // Signalled exactly while the handshake layer is not handshaking.
  TEvent& HandshakeDone() noexcept { return HandshakeDoneEvent; }

  THandshakeLayer& HandshakeLayer() noexcept { return *Handshake; }
  TKqSecurityOptions& Options() noexcept { return Settings; }
  // The outgoing records.
  TKqPipe& Pipe() noexcept { return *RecordPipe; }
  TKqPipeReader& PipeReader() noexcept { return RecordPipe->Reader(); }

  // max_fragment_length (RFC 6066) limits both directions.
  void SetMaxFragmentLength(int32_t Length);
  // record_size_limit (RFC 8449): the peer's caps what this side sends, the
  // one this side advertised what it accepts. Under TLS 1.3 the limit
  // counts the inner content type, so the plaintext is one byte less.
  // Limits below 64 raise seInvalidInputArgs; above the protocol's maximum
  // they mean the maximum.
  void SetPeerRecordSizeLimit(int32_t Limit);
  void SetOwnRecordSizeLimit(int32_t Limit);
  int32_t GetMaxSendFragmentLength() const noexcept { return MaxSendFragmentLength; }
  int32_t GetMaxReceiveFragmentLength() const noexcept { return MaxReceiveFragmentLength; }
  int32_t GetMaxExpansion() const noexcept { return MaxExpansion; }

  int64_t GetReadSequence() const noexcept { return Read.Sequence; }
  int64_t GetWriteSequence() const noexcept { return Write.Sequence; }

 private:
  enum class TProtection : uint8_t { Aead, Stream, Cbc };

  // One direction's keys and the state that goes with them.
  struct TDirection {
    TSymmetricAlgorithmPtr Cipher;
    std::unique_ptr<TKeyedHashAlgorithm> MAC;
    TBytes IV;
    TBytes AAD;
    // The nonce of the record at hand.
    TBytes Nonce;
    // The MAC found in a received record, and the one computed for it.
    TBytes ReceivedMAC;
    TBytes ComputedMAC;
    // The tag of the record being sealed: kept, so that a record costs no
    // allocation.
    TBytes Tag;
    int64_t Sequence = 0;
    bool ExplicitNonce = false;
    TProtection Protection = TProtection::Aead;
    int32_t BlockSize = 0;

    // Wipes the IVs and drops the objects.
    void Clear() noexcept;
  };

  void InstallCipher(TDirection& Direction, TSymmetricAlgorithmPtr Cipher, const TBytes& IV,
                     std::unique_ptr<TKeyedHashAlgorithm> MAC, bool Writing);
  bool IsTls13() const { return Handshake->GetProtocol() == spTls13; }
  // Whether a record of this type goes or comes unprotected although keys
  // are installed: a TLS 1.3 ChangeCipherSpec during the handshake.
  bool PlainChangeCipherSpec(TKqContentType Type) const;
  // Direction.Nonce := IV with bytes 4..11 XORed with the sequence number.
  static void SequenceNonce(TDirection& Direction);
  // IV bytes 11 down to 4 plus one, the carry stopping at byte 4.
  static void IncrementExplicitNonce(TBytes& IV) noexcept;

  void ProtectRecord(const uint8_t* Data, int32_t Count);
  // The MAC-then-encrypt body of an outgoing record after the header; its
  // length.
  int32_t ProtectMacThenEncrypt(uint8_t* Body, const uint8_t* Data, int32_t Count);
  // The record MAC of Direction over sequence, type, version, length and
  // Length plaintext bytes, into Direction.ComputedMAC (variable time: for
  // lengths that are public).
  void RecordMac(TDirection& Direction, TKqContentType Type, const uint8_t* Version, const uint8_t* Text,
                 int32_t Length);
  // Decrypts and checks a stream or CBC record; false when it is bad.
  bool UnprotectMacThenEncrypt(TRecordMessage& RecordMessage, int32_t& Offset, int32_t& Length);
  bool CheckCbcRecord(TKqContentType Type, const uint8_t* Version, const uint8_t* Text, int32_t Length,
                      int32_t& PayloadLength);
  bool IsSsl30() const { return Handshake->GetProtocol() == spSsl3; }
  bool ExplicitCbcIV() const;
  // Finds the record at ReadPos: FragmentLength, and whether it is all
  // there (Needed <= 0 with a complete header).
  bool CheckRecord(TRecordMessage& RecordMessage, int32_t& Needed);
  void UnprotectRecord(TRecordMessage& RecordMessage);
  void DispatchRecord(TRecordMessage& RecordMessage, TReceiveBuffer& ReceiveBuffer, TKqSSLStatus& Status);
  // The handshake layer's SendAlertAndRaise; raises EKqAlertError even
  // where an override returns.
  [[noreturn]] void Alert(TKqAlertDescription Description, TKqErrorCode Code);
  void ResetLimits() noexcept;
  bool RekeyAllowed() const noexcept;

  TKqSecurityOptions& Settings;
  TIntfPtr<IKqRandom> Random;
  std::unique_ptr<TKqPipe> RecordPipe;
  THandshakeLayerClass HandshakeClass;
  std::unique_ptr<THandshakeLayer> Handshake;
  TRecordMessageInfo RecordInfo;
  TCriticalSection WriteLock;
  TCriticalSection FlushLock;
  TEvent HandshakeDoneEvent{false};
  TDirection Write;
  TDirection Read;
  int32_t MaxExpansion = kMaxExpansionPlain;
  int32_t MaxSendFragmentLength = kMaxPlaintext;
  int32_t MaxReceiveFragmentLength = kMaxPlaintext;
};

namespace record_layer_testing {
// What the constant-time CBC check of this thread has done: hash
// compressions and masked byte reads (padding and received MAC). Equal
// counts for records of one length show the work does not depend on their
// contents.
struct TCheckCounts {
  uint64_t Compressions = 0;
  uint64_t MaskedReads = 0;
};
TCheckCounts& CheckCounts() noexcept;
}  // namespace record_layer_testing

}  // namespace tavrin
