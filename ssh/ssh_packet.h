// The SSH-2 binary packet protocol (RFC 4253 section 6): TSsh2Packet frames,
// pads, encrypts and authenticates one direction's packets and takes them
// apart again, for the classic encrypt-and-MAC scheme, the encrypt-then-MAC
// MACs, AES-GCM (RFC 5647 as SSH uses it) and the two-key ChaCha20-Poly1305
// packet cipher. TDataPacket is the receive buffer the socket fills;
// TDataHandler / TSsh2DataHandler receive what arrives.
//
// Invariants:
//  - The receive buffer keeps at least 4 bytes before its read position:
//    the MAC check writes the sequence number there.
//  - A received packet announces 1 to 133 120 bytes; anything else is
//    refused as soon as its length is known, however the bytes arrive.
//  - With encrypt-then-MAC, AES-GCM and ChaCha20-Poly1305 the MAC or tag is
//    checked before any of the packet is decrypted; in every scheme a
//    packet whose MAC fails never yields a payload. Comparisons are
//    constant-time.
//  - Sequence numbers start at 0, advance by one per packet modulo 2^32 and
//    run on across new keys; only ResetSequenceNumber (strict key exchange)
//    sets one back.
//  - Buffers only grow; decrypted bytes left in the receive buffer are wiped
//    once the payload is copied out, and every buffer is wiped when freed.
#pragma once

#include <cstdint>
#include <memory>

#include "base/kq_base_utils.h"
#include "base/rtl_exception.h"
#include "base/rtl_intf.h"
#include "base/rtl_types.h"
#include "crypto/cipher/crypto_transform.h"
#include "crypto/hash/hash_algorithm.h"
#include "crypto/random/kq_random.h"
#include "crypto/ssh_data_stream.h"

namespace tavrin {

// Largest packet length accepted from a peer.
inline constexpr int32_t kSshMaxPacketLength = 133120;

class TPlainSocket;

class TDataPacket {
 public:
  static constexpr int32_t InitialSize = 0x40800;
  // Bytes kept in front of the data for the sequence number.
  static constexpr int32_t Reserve = 4;

  TDataPacket() : Buffer(InitialSize) {}
  TDataPacket(const TDataPacket&) = delete;
  TDataPacket& operator=(const TDataPacket&) = delete;
  ~TDataPacket();

  // Grows the buffer so that N bytes follow the write position.
  void EnsureFree(int32_t N);
  // Moves the unread bytes to the front when that is worth it (both back
  // to Reserve when nothing is unread).
  void Compact();
  bool HasData() const noexcept { return ReadPos < WritePos; }
  int32_t Unread() const noexcept { return WritePos - ReadPos; }
  int32_t Free() const noexcept { return static_cast<int32_t>(Buffer.size()) - WritePos; }
  // Appends Count bytes (growing the buffer).
  void Append(const uint8_t* Bytes, int32_t Count);

  TBytes Buffer;
  int32_t ReadPos = Reserve;
  int32_t WritePos = Reserve;
};

class TSsh2Packet {
 public:
  TSsh2Packet() = default;
  TSsh2Packet(const TSsh2Packet&) = delete;
  TSsh2Packet& operator=(const TSsh2Packet&) = delete;
  ~TSsh2Packet();

  // Cipher encrypts the packet length (and, without SecondCipher, the rest);
  // a SecondCipher makes it the two-key ChaCha20-Poly1305 construction. The
  // sequence number is kept. Ciphers come from CreateSshCipher /
  // CreateSshChaCha20Poly1305.
  void SetCiphers(TIntfPtr<ICryptoTransform> Cipher, TIntfPtr<ICryptoTransform> SecondCipher,
                  TIntfPtr<IHashTransform> Mac, bool LengthInClear);

  // Sending: builds the next packet around Payload[Offset, Offset + Count).
  void Build(const TBytes& Payload, int32_t Offset, int32_t Count, IKqRandom& Random);
  // The packet just built, as it goes on the wire.
  const uint8_t* WireData() const noexcept { return buffer_.data() + 4; }
  int32_t WireLength() const noexcept { return totalLength_ - 4; }
  void WriteTo(TPlainSocket& Socket) const;

  // Receiving: true when a whole packet was decoded from the unread bytes of
  // Data (its payload is then Payload()[0, Length()) and Data's read
  // position is past it); else false with Needed the bytes still missing
  // (0 when nothing is buffered). Raises EKqError seInvalidPacketSize,
  // seInvalidPaddingSize or seHashVerificationNotCorrespond.
  bool TryExtract(TDataPacket& Data, int32_t& Needed);

  // Send side: packet length; receive side: payload length of the last
  // packet.
  int32_t Length() const noexcept { return length_; }
  const TBytes& Payload() const noexcept { return buffer_; }
  uint32_t SequenceNumber() const noexcept { return sequence_; }
  // Strict key exchange only: the next packet is number 0.
  void ResetSequenceNumber() noexcept { sequence_ = 0; }
  int32_t MacLength() const;

 private:
  int32_t BlockSize() const;
  bool IsGcm() const;
  void SetChaChaNonce();
  void ComputeMac(uint8_t* Out, int32_t Start, int32_t Count);
  void VerifyMac(TBytes& Data, int32_t Pos, int32_t L);
  void Decode(TBytes& Data, int32_t Pos, int32_t L);

  int32_t totalLength_ = 0;
  int32_t length_ = 0;
  TBytes buffer_;
  bool firstBlockDone_ = false;
  uint32_t sequence_ = 0;
  bool twoKeyAead_ = false;
  TBytes nonce_ = TBytes(12);
  uint8_t savedLength_[4] = {};
  TIntfPtr<ICryptoTransform> headerCipher_;
  TIntfPtr<ICryptoTransform> mainCipher_;
  TIntfPtr<IHashTransform> mac_;
  bool lengthInClear_ = false;
};

// A reader over a received packet's payload. The payload length must lie
// inside the packet's buffer (EKqError seUnexpectedEOP otherwise).
std::unique_ptr<TSSH2DataReader> CreateFromPacket(const TSsh2Packet& Packet);

// A cipher of Algorithm for one direction, keyed and ready for the packet
// layer (encryptor or decryptor). ChaCha20-Poly1305 takes the two-cipher
// form below instead (EKqError seInvalidCipherAlgorithm here).
TIntfPtr<ICryptoTransform> CreateSshCipher(TKqSymmetricAlgorithm Algorithm, const TBytes& Key, const TBytes& IV,
                                           bool Encrypt);
// The two ChaCha20 ciphers of a 64-byte key: Main from bytes 0..31 (packet
// and Poly1305 key), Header from bytes 32..63 (the length field).
void CreateSshChaCha20Poly1305(const TBytes& Key, TIntfPtr<ICryptoTransform>& Header,
                               TIntfPtr<ICryptoTransform>& Main);

// Receiver of a socket's data.
class TDataHandler {
 public:
  virtual ~TDataHandler() = default;
  virtual void ProcessData(TDataPacket& Data, int32_t& Needed) = 0;
  // Nothing more is read from the stream after it: the implementation ends
  // the connection.
  virtual void HandleError(const Exception& E) = 0;
  virtual void HandleClose() = 0;
};

class TSsh2DataHandler : public TDataHandler {
 public:
  TSsh2DataHandler() : receive_(std::make_unique<TSsh2Packet>()) {}

  void SetCiphers(TIntfPtr<ICryptoTransform> Cipher, TIntfPtr<ICryptoTransform> SecondCipher,
                  TIntfPtr<IHashTransform> Mac, bool LengthInClear) {
    receive_->SetCiphers(std::move(Cipher), std::move(SecondCipher), std::move(Mac), LengthInClear);
  }
  void ResetSequenceNumber() noexcept { receive_->ResetSequenceNumber(); }
  TSsh2Packet& ReceivePacket() noexcept { return *receive_; }

  // One packet for the synchronous receive, or none with Needed.
  TSsh2Packet* TryGetPacket(TDataPacket& Data, int32_t& Needed);
  // HandlePacket for each whole packet, then compaction. An EKqError goes
  // to HandleError, and every later call does nothing; other exceptions
  // propagate.
  void ProcessData(TDataPacket& Data, int32_t& Needed) override;
  virtual void HandlePacket(TSsh2Packet& Packet) = 0;

 private:
  std::unique_ptr<TSsh2Packet> receive_;
  bool failed_ = false;
};

}  // namespace tavrin
