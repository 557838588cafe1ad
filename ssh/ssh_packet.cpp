// SSH-2 packet framing, protection and reassembly.
#include "ssh/ssh_packet.h"

#include <algorithm>
#include <cstring>

#include "base/kq_errors.h"
#include "base/secure_wipe.h"
#include "crypto/cipher/chacha20_poly1305.h"
#include "crypto/cipher_factory.h"
#include "crypto/kq_utils.h"
#include "ssh/ssh_socket.h"

namespace tavrin {

namespace {

constexpr int32_t kAeadTagLength = 16;

[[noreturn]] void RaisePacketSize(int64_t Size) {
  throw EKqError::CreateFmt(KqErrorMessage(seInvalidPacketSize), {Size}, seInvalidPacketSize);
}

// The old block is wiped before it is freed, because letting the vector resize itself would leave
// a copy of the packet data on the heap. Pointers taken into Buffer earlier are invalid after a
// growth.
void GrowTo(TBytes& Buffer, size_t Size) {
  if (Buffer.size() >= Size) return;
  TBytes grown(Size);
  if (!Buffer.empty()) {
    std::memcpy(grown.data(), Buffer.data(), Buffer.size());
    SecureZero(Buffer.data(), Buffer.size());
  }
  Buffer.swap(grown);
}

}  // namespace

// ---------------------------------------------------------------------------
// Receive buffer.

TDataPacket::~TDataPacket() { SecureZero(Buffer.data(), Buffer.size()); }

void TDataPacket::EnsureFree(int32_t N) {
  if (N > Free()) GrowTo(Buffer, static_cast<size_t>(WritePos) + static_cast<size_t>(N));
}

void TDataPacket::Compact() {
  if (ReadPos == WritePos) {
    ReadPos = WritePos = Reserve;
    return;
  }
  const int32_t unread = Unread();
  // Small remainders near the front stay where they are, which saves a move per packet. With 3000
  // bytes read and 100 unread, the 100 bytes move to offset 4. A first block that TryExtract
  // already decrypted moves along, and firstBlockDone_ stays right since positions are taken from
  // ReadPos.
  if (unread <= 2048 && ReadPos <= 2048) return;
  std::memmove(Buffer.data() + Reserve, Buffer.data() + ReadPos, static_cast<size_t>(unread));
  ReadPos = Reserve;
  WritePos = Reserve + unread;
}

void TDataPacket::Append(const uint8_t* Bytes, int32_t Count) {
  if (Count <= 0) return;
  // Must come before Buffer.data() is taken, since growing replaces the storage.
  EnsureFree(Count);
  std::memcpy(Buffer.data() + WritePos, Bytes, static_cast<size_t>(Count));
  WritePos += Count;
}

// ---------------------------------------------------------------------------
// Packets.

TSsh2Packet::~TSsh2Packet() {
  SecureZero(buffer_.data(), buffer_.size());
  SecureZero(savedLength_, sizeof savedLength_);
}

// Call this between packets only: clearing firstBlockDone_ makes the next bytes count as the start
// of a packet under the new keys. AES-GCM and ChaCha20-Poly1305 need LengthInClear true, because
// Build and Decode handle their tags only on that path. Without SecondCipher both members share
// one transform, so its state runs on from the first block to the rest.
void TSsh2Packet::SetCiphers(TIntfPtr<ICryptoTransform> Cipher, TIntfPtr<ICryptoTransform> SecondCipher,
                             TIntfPtr<IHashTransform> Mac, bool LengthInClear) {
  headerCipher_ = std::move(Cipher);
  twoKeyAead_ = static_cast<bool>(SecondCipher);
  mainCipher_ = twoKeyAead_ ? std::move(SecondCipher) : headerCipher_;
  mac_ = std::move(Mac);
  lengthInClear_ = LengthInClear;
  firstBlockDone_ = false;
}

bool TSsh2Packet::IsGcm() const { return mainCipher_ && !twoKeyAead_ && mainCipher_->GetMode() == cmGCM; }

// A separate MAC takes precedence over an AEAD tag; with neither, as before the first keys,
// nothing follows the padding.
int32_t TSsh2Packet::MacLength() const {
  if (mac_) return mac_->HashSize();
  return (twoKeyAead_ || IsGcm()) ? kAeadTagLength : 0;
}

int32_t TSsh2Packet::BlockSize() const {
  // ChaCha20-Poly1305 pads to 8 bytes as its OpenSSH definition does, not to
  // the 64-byte key-stream block.
  if (!headerCipher_ || twoKeyAead_) return 8;
  return headerCipher_->GetInputBlockSize();
}

// The nonce is the packet's sequence number in its last four bytes; the first eight are never
// written. Both peers must therefore count packets alike, or the length already decrypts wrongly.
void TSsh2Packet::SetChaChaNonce() { PutUInt32BE(sequence_, nonce_.data(), 8); }

void TSsh2Packet::ComputeMac(uint8_t* Out, int32_t Start, int32_t Count) {
  const TBytes mac = mac_->ComputeHashRange(buffer_.data(), static_cast<size_t>(Start), Count);
  std::memcpy(Out, mac.data(), mac.size());
}

void TSsh2Packet::Build(const TBytes& Payload, int32_t Offset, int32_t Count, IKqRandom& Random) {
  if (Offset < 0 || Count < 0 || static_cast<size_t>(Offset) + static_cast<size_t>(Count) > Payload.size())
    throw EKqError(seInvalidInputArgs);
  // The smallest padding of at least 4 bytes that makes the encrypted part
  // (with the length field unless it travels in the clear) a multiple of b.
  const int32_t b = BlockSize();
  // Example with b = 16 and Count = 10: an encrypted length gives 15 % 16, so p = 1, raised to 17;
  // packetLength is 28 and 4 + 28 = 32 bytes are encrypted. With the length in clear, 11 % 16
  // gives p = 5 and 16 encrypted bytes. A remainder of 0 yields a whole block, not 0.
  int32_t p = b - static_cast<int32_t>((static_cast<int64_t>(Count) + (lengthInClear_ ? 1 : 5)) % b);
  if (p < 4) p += b;
  const int32_t packetLength = p + Count + 1;
  const int32_t macLength = MacLength();
  // buffer_ holds the sequence number at 0, the length at 4, the padding length at 8, then
  // payload, padding and MAC. The sequence number is there for the MAC and is not sent: the wire
  // data starts at offset 4.
  totalLength_ = packetLength + macLength + 8;
  length_ = packetLength;
  GrowTo(buffer_, static_cast<size_t>(totalLength_));
  uint8_t* buf = buffer_.data();
  PutUInt32BE(static_cast<uint32_t>(packetLength), buf, 4);
  buf[8] = static_cast<uint8_t>(p);
  if (Count > 0) std::memcpy(buf + 9, Payload.data() + Offset, static_cast<size_t>(Count));
  Random.RandomRange(buffer_, 9 + Count, p);

  const int32_t end = 8 + packetLength;
  if (lengthInClear_) {
    if (twoKeyAead_) {
      SetChaChaNonce();
      headerCipher_->SetIV(nonce_, 0, 12);
      headerCipher_->TransformBlock(buffer_, 4, 4);
      mainCipher_->SetIV(nonce_, 0, 12);
      // Key-stream block 0 is reserved for the Poly1305 key, so the packet data starts at block 1.
      mainCipher_->IncrementCounter();
    } else if (IsGcm()) {
      // GCM authenticates the clear length as associated data, which has to be set before the data
      // is processed.
      mainCipher_->SetAuthDataRange(buffer_, 4, 4);
    }
    if (mainCipher_) {
      mainCipher_->TransformBlock(buffer_, 8, packetLength);
      // Moves the GCM nonce on by one packet, as Decode does on the receiving side; a step missed
      // on either side makes the next tag fail.
      if (IsGcm()) mainCipher_->IncrementInvocationCounter();
    }
    if (mac_) {
      // Encrypt-then-MAC: the MAC covers the sequence number, the clear length and the data
      // already encrypted above.
      PutUInt32BE(sequence_, buf, 0);
      ComputeMac(buf + end, 0, end);
    } else if (twoKeyAead_) {
      TBytes tag;
      mainCipher_->ComputeAuthTag(tag, buffer_, 4, 4 + packetLength);
      std::memcpy(buf + end, tag.data(), kAeadTagLength);
    } else if (IsGcm()) {
      TBytes tag;
      mainCipher_->GetTag(tag);
      std::memcpy(buf + end, tag.data(), kAeadTagLength);
    }
  } else {
    if (mac_) {
      // Encrypt-and-MAC: the MAC must be taken first, since the encryption below overwrites the
      // plaintext in place. The MAC itself is sent unencrypted.
      PutUInt32BE(sequence_, buf, 0);
      ComputeMac(buf + end, 0, end);
    }
    if (headerCipher_) headerCipher_->TransformBlock(buffer_, 4, 4 + packetLength);
  }
  ++sequence_;
}

void TSsh2Packet::WriteTo(TPlainSocket& Socket) const { Socket.Write(buffer_, 4, totalLength_ - 4); }

void TSsh2Packet::VerifyMac(TBytes& Data, int32_t Pos, int32_t L) {
  const int32_t macLength = MacLength();
  const uint8_t* received = Data.data() + Pos + 4 + L;
  TBytes computed;
  if (mac_) {
    if (Pos < TDataPacket::Reserve) throw EKqError(seInternalError);
    // Overwrites the four bytes before the packet, which are the reserve or belong to a packet
    // already consumed, so that number and packet form one contiguous MAC input.
    PutUInt32BE(sequence_, Data.data(), static_cast<size_t>(Pos - 4));
    computed = mac_->ComputeHashRange(Data.data(), static_cast<size_t>(Pos - 4), 8 + L);
  } else if (twoKeyAead_) {
    mainCipher_->SetIV(nonce_, 0, 12);
    // The tag covers the encrypted length, but TryExtract decrypted it in place, so the received
    // bytes are put back. The length is known from L by now and is not read from Data again.
    std::memcpy(Data.data() + Pos, savedLength_, 4);
    mainCipher_->ComputeAuthTag(computed, Data, Pos, 4 + L);
  } else if (IsGcm()) {
    // The tag is checked before anything is decrypted, so a forged packet
    // is refused the same way under every scheme.
    mainCipher_->SetAuthDataRange(Data, Pos, 4);
    mainCipher_->ComputeAuthTag(computed, Data, Pos + 4, L);
  } else {
    return;
  }
  // The size test keeps the comparison from reading past a computed value shorter than macLength.
  const bool same = static_cast<int32_t>(computed.size()) >= macLength &&
                    SecureCompare(computed.data(), received, static_cast<size_t>(macLength)) == 0;
  SecureZero(computed.data(), computed.size());
  if (!same) throw EKqError(seHashVerificationNotCorrespond);
}

void TSsh2Packet::Decode(TBytes& Data, int32_t Pos, int32_t L) {
  // With the length in clear the MAC covers ciphertext, so it is checked before the decryption
  // below destroys that input. Otherwise it covers plaintext and has to wait until the end.
  if (lengthInClear_) VerifyMac(Data, Pos, L);
  if (mainCipher_) {
    if (lengthInClear_) {
      if (IsGcm()) {
        mainCipher_->SetAuthDataRange(Data, Pos, 4);
        mainCipher_->SetExpectedTag(Data, Pos + 4 + L, kAeadTagLength);
      }
      mainCipher_->TransformBlock(Data, Pos + 4, L);
      if (IsGcm()) mainCipher_->IncrementInvocationCounter();
    } else {
      const int32_t b = BlockSize();
      // TryExtract has already decrypted the first block. For L = 28 and b = 16, the 16 bytes from
      // Pos + 16 remain; a packet of one block leaves nothing to do.
      if (L + 4 > b) headerCipher_->TransformBlock(Data, Pos + b, L + 4 - b);
    }
  }
  const int32_t padding = Data[static_cast<size_t>(Pos) + 4];
  // For L = 28 and 17 bytes of padding the payload is 10 bytes. A padding length that leaves no
  // payload byte is refused, which also keeps the copy size positive.
  const int32_t payload = L - padding - 1;
  if (padding < 4 || payload < 1) throw EKqError(seInvalidPaddingSize);
  GrowTo(buffer_, static_cast<size_t>(payload));
  std::memcpy(buffer_.data(), Data.data() + Pos + 5, static_cast<size_t>(payload));
  length_ = payload;
  if (!lengthInClear_) VerifyMac(Data, Pos, L);
  ++sequence_;
}

bool TSsh2Packet::TryExtract(TDataPacket& Data, int32_t& Needed) {
  Needed = 0;
  const int32_t unread = Data.Unread();
  if (unread <= 0) return false;
  const int32_t pos = Data.ReadPos;
  // Here the length can be read without changing Data, so repeated calls need no firstBlockDone_.
  if (lengthInClear_ && !twoKeyAead_) {
    if (unread < 4) {
      Needed = 4 - unread;
      return false;
    }
  } else if (!firstBlockDone_) {
    // The length sits inside the first cipher block, so a whole block must arrive before it can be
    // read; ChaCha20 and plaintext need just its four bytes.
    const int32_t first = (!headerCipher_ || twoKeyAead_) ? 4 : BlockSize();
    if (unread < first) {
      Needed = first - unread;
      return false;
    }
    if (twoKeyAead_) {
      SetChaChaNonce();
      headerCipher_->SetIV(nonce_, 0, 12);
      std::memcpy(savedLength_, Data.Buffer.data() + pos, 4);
      headerCipher_->TransformBlock(Data.Buffer, pos, 4);
    } else if (headerCipher_) {
      headerCipher_->TransformBlock(Data.Buffer, pos, first);
    }
    // The decryption happened in place and advanced the cipher, so a later call for the same
    // packet must not repeat it.
    firstBlockDone_ = true;
  }
  const uint32_t announced = GetUInt32BE(Data.Buffer.data(), static_cast<size_t>(pos));
  // Judged on the announced length alone, so that a packet is accepted or
  // refused the same way whichever way its bytes are split.
  if (announced < 1 || announced > static_cast<uint32_t>(kSshMaxPacketLength)) RaisePacketSize(announced);
  const int32_t L = static_cast<int32_t>(announced);
  // For L = 28 and a 32-byte MAC, whole is 64; with 16 bytes unread, Needed becomes 48.
  const int32_t whole = L + 4 + MacLength();
  if (whole > unread) {
    Needed = whole - unread;
    return false;
  }
  Decode(Data.Buffer, pos, L);
  // The decrypted packet is not needed any more.
  SecureZero(Data.Buffer.data() + pos, static_cast<size_t>(whole));
  Data.ReadPos += whole;
  firstBlockDone_ = false;
  return true;
}

std::unique_ptr<TSSH2DataReader> CreateFromPacket(const TSsh2Packet& Packet) {
  // Payload() is the whole buffer, which may still hold the tail of a longer earlier packet, so
  // the reader is limited to Length().
  if (Packet.Length() < 0 || static_cast<size_t>(Packet.Length()) > Packet.Payload().size())
    throw EKqError(seUnexpectedEOP);
  return TSSH2DataReader::CreateWithLength(Packet.Payload(), Packet.Length());
}

TIntfPtr<ICryptoTransform> CreateSshCipher(TKqSymmetricAlgorithm Algorithm, const TBytes& Key, const TBytes& IV,
                                           bool Encrypt) {
  if (Algorithm == saChacha20Poly1305) throw EKqError(seInvalidCipherAlgorithm);
  TSymmetricAlgorithmPtr cipher = CipherFactory::CreateCipher(Algorithm, Key, IV);
  return Encrypt ? cipher->CreateEncryptor() : cipher->CreateDecryptor();
}

void CreateSshChaCha20Poly1305(const TBytes& Key, TIntfPtr<ICryptoTransform>& Header,
                               TIntfPtr<ICryptoTransform>& Main) {
  if (Key.size() != 64) throw EKqError(seInvalidInputArgs);
  // Only a placeholder for creation: the packet code calls SetIV with the sequence nonce before
  // using either cipher.
  const TBytes zeroNonce(12);
  TBytes k2(Key.begin(), Key.begin() + 32), k1(Key.begin() + 32, Key.end());
  TSymmetricAlgorithmPtr main = CipherFactory::CreateCipher(saChacha20Poly1305, k2, zeroNonce);
  TSymmetricAlgorithmPtr header = CipherFactory::CreateCipher(saChacha20Poly1305, k1, zeroNonce);
  SecureZero(k1.data(), k1.size());
  SecureZero(k2.data(), k2.size());
  auto* chacha = dynamic_cast<TCipher_Chacha20Poly1305*>(main.get());
  if (chacha == nullptr) throw EKqError(seInvalidCipherAlgorithm);
  // SSH runs Poly1305 over the encrypted length and data alone, without the padding and length
  // block of RFC 8439. Only Main computes tags, so Header does not need the setting.
  chacha->RawPoly1305Padding = true;
  // ChaCha20 is its own inverse: one transform serves both directions.
  Main = main->CreateEncryptor();
  Header = header->CreateEncryptor();
}

// ---------------------------------------------------------------------------
// Handlers.

TSsh2Packet* TSsh2DataHandler::TryGetPacket(TDataPacket& Data, int32_t& Needed) {
  // Errors propagate to the caller here and leave failed_ unset. The returned packet belongs to
  // the handler and is overwritten by the next extraction; compaction does not touch it, as its
  // payload was copied out.
  if (!receive_->TryExtract(Data, Needed)) return nullptr;
  Data.Compact();
  return receive_.get();
}

void TSsh2DataHandler::ProcessData(TDataPacket& Data, int32_t& Needed) {
  Needed = 0;
  // After a refused packet the stream has no trustworthy boundary left.
  if (failed_) return;
  // HandlePacket may install new ciphers: the following packet has not been touched yet, so it is
  // read with the new keys. An EKqError thrown by HandlePacket ends up in the same catch as a
  // refused packet.
  try {
    while (receive_->TryExtract(Data, Needed)) HandlePacket(*receive_);
    Data.Compact();
  } catch (const EKqError& e) {
    Needed = 0;
    // Set before HandleError, so a nested ProcessData call from there returns at once.
    failed_ = true;
    HandleError(e);
  }
}

}  // namespace tavrin
