// The byte buffers that carry TLS data between the transport, the record
// layer and the handshake code: THandshakeMessage (one handshake message,
// parsed out of received bytes or built for sending, with the big-endian
// integer and vector encodings of the TLS presentation language),
// TRecordMessage (the receive buffer of one connection) and
// TRecordMessageInfo (the header of the record being sent).
// Invariants: BodyStart <= Position <= BodyEnd <= the length of the bytes a
// message reads; every read is checked against BodyEnd and every write
// against the length a vector or field can hold, so nothing is read past the
// message or written with a cut length. A read-form message refers to its
// owner's byte array (not to its storage), is never written and must not be
// kept across the owner's Compact. None of these classes takes a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/byte_conv.h"
#include "base/rtl_types.h"
#include "tls/tls_settings.h"

namespace tavrin {

class THandshakeMessage {
 public:
  // The write form: an owned array of 18432 bytes, empty body at index 4.
  THandshakeMessage();
  // The read form over the message whose header is at Data[Offset]. The
  // header and the body its length announces must lie inside Data, else
  // EKqError seInvalidInputArgs. Data must outlive the message.
  THandshakeMessage(const TBytes& Data, int32_t Offset);
  THandshakeMessage(const THandshakeMessage&) = delete;
  THandshakeMessage& operator=(const THandshakeMessage&) = delete;

  bool IsWriteForm() const noexcept { return Bytes == &Own; }
  TKqHandshakeType GetMessageType() const noexcept { return MessageType; }
  const TBytes& GetData() const noexcept { return *Bytes; }
  int32_t GetBodyStart() const noexcept { return BodyStart; }
  int32_t GetPosition() const noexcept { return Position; }
  int32_t GetBodyEnd() const noexcept { return BodyEnd; }
  int32_t GetCapacity() const noexcept { return Capacity; }
  int32_t BodyLength() const noexcept { return BodyEnd - BodyStart; }
  // The whole message, header first: GetData() from BodyStart - 4.
  int32_t MessageLength() const noexcept { return BodyEnd - BodyStart + 4; }

  // --- write form (EKqError seInvalidInputArgs on a read-form message)
  // Restarts the message for a new one of that type; the array is kept.
  void Init(TKqHandshakeType Type);
  // Type and body length in front of the body; a body above 2^24 - 1 bytes
  // cannot be announced and raises seInvalidInputArgs.
  void WriteHeader();
  void WriteInt8(uint8_t Value);
  // Returns the index it wrote at.
  int32_t WriteInt16(uint16_t Value);
  // Values above 2^24 - 1 raise seInvalidInputArgs.
  void WriteInt24(uint32_t Value);
  void WriteInt32(uint32_t Value);
  void WriteInt64(uint64_t Value);
  void WriteBytes(const TBytes& Value);
  // Count bytes of Buffer from Offset; a range outside Buffer raises
  // seInvalidInputArgs.
  void WriteBytes(const TBytes& Buffer, int32_t Offset, int32_t Count);
  void WriteBytes(const uint8_t* Buffer, size_t Count);
  // Vectors: the length in 1, 2 or 3 bytes, then the bytes. A vector longer
  // than its length field holds raises seInvalidInputArgs and writes nothing.
  void WriteBuf8(const TBytes& Value);
  void WriteBuf16(const TBytes& Value);
  void WriteBuf24(const TBytes& Value);
  // Advances BodyEnd by Count without writing (the bytes read as zero), for
  // a length that is patched later.
  void Reserve(int32_t Count);
  // Overwrite bytes already written; the field must lie inside the written
  // bytes and the value fit it, else seInvalidInputArgs.
  void SetInt8At(uint32_t Value, int32_t Index);
  void SetInt16At(uint32_t Value, int32_t Index);
  void SetInt24At(uint32_t Value, int32_t Index);

  // --- readers, consuming at Position; a read past BodyEnd or a negative
  // count raises EKqError seInvalidMessage and consumes nothing.
  uint8_t ReadInt8();
  uint16_t ReadInt16();
  uint32_t ReadInt24();
  uint32_t ReadInt32();
  uint64_t ReadInt64();
  void ReadBytes(TBytes& Value, int32_t Count);
  // Count bytes into Buffer from Offset; Buffer must already hold them
  // (seInvalidInputArgs otherwise).
  void ReadBytesInto(TBytes& Buffer, int32_t Offset, int32_t Count);
  // Returns the new Position.
  int32_t Skip(int32_t Count);
  int32_t Remaining() const noexcept { return BodyEnd - Position; }

  // Moves the read limit; used to confine a reader to one field and to
  // restore the limit afterwards. The limit must stay between Position and
  // the end of the bytes (seInvalidInputArgs).
  void SetBodyEnd(int32_t Value);

 private:
  // Room for Count more bytes at BodyEnd (write form only).
  void Grow(int32_t Count);
  uint8_t* WriteAt(int32_t Count);
  const uint8_t* ReadAt(int32_t Count);
  void CheckPatch(int32_t Index, int32_t Width, uint32_t Value) const;

  TKqHandshakeType MessageType = htNothing;
  TBytes Own;
  const TBytes* Bytes = &Own;
  int32_t BodyStart = 4;
  int32_t Position = 4;
  int32_t BodyEnd = 4;
  int32_t Capacity = 0;
};

// The receive buffer: the transport appends at WritePos, the record layer
// cuts records from ReadPos.
class TRecordMessage {
 public:
  static constexpr int32_t kInitialSize = 55296;
  // Compact moves unread bytes only once this many are consumed.
  static constexpr int32_t kCompactThreshold = 16384;

  TRecordMessage();
  TRecordMessage(const TRecordMessage&) = delete;
  TRecordMessage& operator=(const TRecordMessage&) = delete;

  // Grows Data to exactly WritePos + Count when it is shorter.
  void EnsureFree(int32_t Count);
  void Compact();
  // A record header (ContentType, Version, Length) at ReadPos; the header
  // must fit in Data and Length in 16 bits (seInvalidInputArgs).
  void WriteHeaderAt(uint32_t Length);

  // The plaintext of the current record: Data itself, or the separate array
  // a transform left there.
  TBytes& Payload() noexcept { return SeparatePayload ? *SeparatePayload : Data; }
  void SetSeparatePayload(std::unique_ptr<TBytes> Value) noexcept { SeparatePayload = std::move(Value); }

  TKqContentType ContentType = ctUnknown;
  std::array<uint8_t, 2> Version{};
  TBytes Data;
  int32_t ReadPos = 0;
  int32_t WritePos = 0;
  int32_t FragmentLength = 0;
  int32_t PayloadLength = 0;

 private:
  std::unique_ptr<TBytes> SeparatePayload;
};

// The header of an outgoing record.
class TRecordMessageInfo {
 public:
  static constexpr size_t kHeaderLength = 5;

  // The 5-byte header at the start of Buffer; a buffer shorter than that or
  // a length above 16 bits raises seInvalidInputArgs.
  void WriteHeader(uint8_t* Buffer, size_t BufferLength, uint32_t Length) const;
  void WriteHeader(TBytes& Buffer, uint32_t Length) const { WriteHeader(Buffer.data(), Buffer.size(), Length); }

  TKqContentType ContentType = ctUnknown;
  std::array<uint8_t, 2> Version{};
  int32_t TotalLength = 0;
  int32_t FragmentLength = 0;
};

}  // namespace tavrin
