// The TLS message buffers. Every index is checked in 64-bit arithmetic
// before it is used, so no sum of a hostile length and an offset can wrap.
#include "tls/tls_messages.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/byte_conv.h"
#include "base/kq_errors.h"

namespace tavrin {

namespace {

// Holds the buffers that handshake and record code write to and read from. A THandshakeMessage
// either owns a growing array, where writers append at BodyEnd, or refers to received bytes, where
// readers advance Position up to BodyEnd. Writing starts with Init, then the body, then
// WriteHeader, which needs the final length. Appends go through WriteAt and reads through ReadAt,
// so the bounds checks sit in few places. TRecordMessage tracks unread bytes between ReadPos and
// WritePos and reclaims consumed space in Compact.
constexpr int32_t kWriteFormSize = 18432;
constexpr int32_t kMinGrowth = 8192;
// The largest length a 3-byte field can carry.
constexpr uint32_t kMax24 = 0xFFFFFF;

[[noreturn]] void RaiseArgs() { throw EKqError(seInvalidInputArgs); }
// Raised only when a read asks for more than the body has left or for a negative count; the other
// checks here use RaiseArgs.
[[noreturn]] void RaiseMessage() { throw EKqError(seInvalidMessage); }

// Writes 5 bytes at p without knowing the room there, so callers check it first. Length is tested
// before the first store, leaving the buffer unchanged on failure.
void WriteRecordHeader(uint8_t* p, TKqContentType Type, const std::array<uint8_t, 2>& Version, uint32_t Length) {
  if (Length > 0xFFFF) RaiseArgs();
  p[0] = TKqLayersHelper::ContentTypeToByte(Type);
  p[1] = Version[0];
  p[2] = Version[1];
  StoreBE<uint16_t>(p + 3, static_cast<uint16_t>(Length));
}

}  // namespace

// ---------------------------------------------------------------------------
// THandshakeMessage

THandshakeMessage::THandshakeMessage() : Own(kWriteFormSize), Capacity(kWriteFormSize) {}

THandshakeMessage::THandshakeMessage(const TBytes& Data, int32_t Offset) : Bytes(&Data) {
  // The header must be there before its length is read.
  const int64_t size = static_cast<int64_t>(Data.size());
  if (Offset < 0 || static_cast<int64_t>(Offset) + 4 > size) RaiseArgs();
  const uint32_t length = LoadBE24(Data.data() + Offset + 1);
  // Bytes may follow the message in Data. With Offset 10 and length 5 the body spans 14 to 19, so
  // Data needs at least 19 bytes.
  if (static_cast<int64_t>(Offset) + 4 + length > size) RaiseArgs();
  MessageType = TKqLayersHelper::ByteToHandshakeType(Data[static_cast<size_t>(Offset)]);
  BodyStart = Position = Offset + 4;
  BodyEnd = BodyStart + static_cast<int32_t>(length);
  Capacity = static_cast<int32_t>(std::min<int64_t>(size, std::numeric_limits<int32_t>::max()));
}

void THandshakeMessage::Init(TKqHandshakeType Type) {
  if (!IsWriteForm()) RaiseArgs();
  MessageType = Type;
  // The body starts at index 4 to leave room for the header that WriteHeader fills in. Old bytes
  // stay in the array beyond BodyEnd.
  BodyStart = Position = BodyEnd = 4;
}

void THandshakeMessage::WriteHeader() {
  if (!IsWriteForm()) RaiseArgs();
  // Taken from the current BodyEnd, so call this after the body is complete; later writes are not
  // counted until it is called again. A 300-byte body is stored as 00 01 2C.
  const int32_t length = BodyLength();
  if (static_cast<uint32_t>(length) > kMax24) RaiseArgs();
  uint8_t* p = Own.data() + BodyStart - 4;
  p[0] = TKqLayersHelper::HandshakeTypeToByte(MessageType);
  StoreBE24(p + 1, static_cast<uint32_t>(length));
}

void THandshakeMessage::Grow(int32_t Count) {
  if (!IsWriteForm() || Count < 0) RaiseArgs();
  // How many bytes are missing; zero or less means the free space already suffices.
  const int64_t need = static_cast<int64_t>(Count) + BodyEnd - Capacity;
  if (need < 1) return;
  // Grows by at least kMinGrowth so that small writes don't each resize. From 18432, one missing
  // byte gives 26624 and 10000 missing bytes give 28432.
  const int64_t grown = static_cast<int64_t>(Capacity) + std::max<int64_t>(need, kMinGrowth);
  if (grown > std::numeric_limits<int32_t>::max()) RaiseArgs();
  Capacity = static_cast<int32_t>(grown);
  Own.resize(static_cast<size_t>(Capacity));
}

uint8_t* THandshakeMessage::WriteAt(int32_t Count) {
  // Must precede taking the pointer, because a resize can move the array. For the same reason the
  // returned pointer is good only until the next growth.
  Grow(Count);
  uint8_t* p = Own.data() + BodyEnd;
  BodyEnd += Count;
  return p;
}

void THandshakeMessage::WriteInt8(uint8_t Value) { *WriteAt(1) = Value; }

int32_t THandshakeMessage::WriteInt16(uint16_t Value) {
  // Saved before WriteAt advances BodyEnd; callers can hand it to SetInt16At to patch the value
  // later.
  const int32_t at = BodyEnd;
  StoreBE<uint16_t>(WriteAt(2), Value);
  return at;
}

void THandshakeMessage::WriteInt24(uint32_t Value) {
  if (Value > kMax24) RaiseArgs();
  StoreBE24(WriteAt(3), Value);
}

void THandshakeMessage::WriteInt32(uint32_t Value) { StoreBE<uint32_t>(WriteAt(4), Value); }

void THandshakeMessage::WriteInt64(uint64_t Value) { StoreBE<uint64_t>(WriteAt(8), Value); }

// Buffer must not point into this message's own array, which WriteAt may move before the copy.
void THandshakeMessage::WriteBytes(const uint8_t* Buffer, size_t Count) {
  if (Count > static_cast<size_t>(std::numeric_limits<int32_t>::max())) RaiseArgs();
  // An empty vector may have a null data pointer, which memcpy must not be given.
  if (Count == 0) return;
  std::memcpy(WriteAt(static_cast<int32_t>(Count)), Buffer, Count);
}

void THandshakeMessage::WriteBytes(const TBytes& Value) { WriteBytes(Value.data(), Value.size()); }

void THandshakeMessage::WriteBytes(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  // The sum is formed in 64 bits, so a large Offset plus Count cannot wrap to a small number and
  // pass.
  if (Offset < 0 || Count < 0 || static_cast<int64_t>(Offset) + Count > static_cast<int64_t>(Buffer.size()))
    RaiseArgs();
  WriteBytes(Buffer.data() + Offset, static_cast<size_t>(Count));
}

void THandshakeMessage::WriteBuf8(const TBytes& Value) {
  if (Value.size() > 0xFF) RaiseArgs();
  // Makes room for length and data together, so a failure to grow cannot leave a length byte
  // without its data.
  Grow(static_cast<int32_t>(Value.size()) + 1);
  WriteInt8(static_cast<uint8_t>(Value.size()));
  WriteBytes(Value);
}

void THandshakeMessage::WriteBuf16(const TBytes& Value) {
  if (Value.size() > 0xFFFF) RaiseArgs();
  // Room for both parts at once, as in WriteBuf8: a 32-byte value needs 34 bytes.
  Grow(static_cast<int32_t>(Value.size()) + 2);
  WriteInt16(static_cast<uint16_t>(Value.size()));
  WriteBytes(Value);
}

void THandshakeMessage::WriteBuf24(const TBytes& Value) {
  if (Value.size() > kMax24) RaiseArgs();
  Grow(static_cast<int32_t>(Value.size()) + 3);
  WriteInt24(static_cast<uint32_t>(Value.size()));
  WriteBytes(Value);
}

void THandshakeMessage::Reserve(int32_t Count) {
  // A reused array may hold an earlier message's bytes.
  uint8_t* p = WriteAt(Count);
  std::memset(p, 0, static_cast<size_t>(Count));
}

void THandshakeMessage::CheckPatch(int32_t Index, int32_t Width, uint32_t Value) const {
  // The lower bound is 0, not BodyStart, so the four header bytes can be patched too.
  if (!IsWriteForm() || Index < 0 || static_cast<int64_t>(Index) + Width > BodyEnd) RaiseArgs();
  // For width 2 the limit is 1 << 16 = 65536, so 65535 is the largest value accepted. Width 4 is
  // exempt because every uint32_t fits, and a shift by 32 would be undefined.
  if (Width < 4 && Value >= (1u << (8 * Width))) RaiseArgs();
}

void THandshakeMessage::SetInt8At(uint32_t Value, int32_t Index) {
  CheckPatch(Index, 1, Value);
  Own[static_cast<size_t>(Index)] = static_cast<uint8_t>(Value);
}

void THandshakeMessage::SetInt16At(uint32_t Value, int32_t Index) {
  CheckPatch(Index, 2, Value);
  StoreBE<uint16_t>(Own.data() + Index, static_cast<uint16_t>(Value));
}

void THandshakeMessage::SetInt24At(uint32_t Value, int32_t Index) {
  CheckPatch(Index, 3, Value);
  StoreBE24(Own.data() + Index, Value);
}

const uint8_t* THandshakeMessage::ReadAt(int32_t Count) {
  // Tested before Position moves, so a failed read consumes nothing and the caller's position is
  // intact.
  if (Count < 0 || Count > Remaining()) RaiseMessage();
  const uint8_t* p = Bytes->data() + Position;
  Position += Count;
  return p;
}

uint8_t THandshakeMessage::ReadInt8() { return *ReadAt(1); }

uint16_t THandshakeMessage::ReadInt16() { return LoadBE<uint16_t>(ReadAt(2)); }

uint32_t THandshakeMessage::ReadInt24() { return LoadBE24(ReadAt(3)); }

uint32_t THandshakeMessage::ReadInt32() { return LoadBE<uint32_t>(ReadAt(4)); }

uint64_t THandshakeMessage::ReadInt64() { return LoadBE<uint64_t>(ReadAt(8)); }

void THandshakeMessage::ReadBytes(TBytes& Value, int32_t Count) {
  const uint8_t* p = ReadAt(Count);
  // Replaces the previous contents of Value; a Count of 0 leaves it empty.
  Value.assign(p, p + Count);
}

void THandshakeMessage::ReadBytesInto(TBytes& Buffer, int32_t Offset, int32_t Count) {
  // Both checks precede ReadAt, so a Buffer that is too small does not consume the bytes either.
  if (Count < 0 || Count > Remaining()) RaiseMessage();
  if (Offset < 0 || static_cast<int64_t>(Offset) + Count > static_cast<int64_t>(Buffer.size())) RaiseArgs();
  const uint8_t* p = ReadAt(Count);
  if (Count > 0) std::memcpy(Buffer.data() + Offset, p, static_cast<size_t>(Count));
}

int32_t THandshakeMessage::Skip(int32_t Count) {
  ReadAt(Count);
  return Position;
}

void THandshakeMessage::SetBodyEnd(int32_t Value) {
  // The upper limit is the array's end rather than the current BodyEnd, otherwise a narrowed limit
  // could not be restored. To confine a reader to 10 bytes at Position 20, save GetBodyEnd, set
  // 30, and set the saved value afterwards.
  if (Value < Position || static_cast<int64_t>(Value) > static_cast<int64_t>(Bytes->size())) RaiseArgs();
  BodyEnd = Value;
}

// ---------------------------------------------------------------------------
// TRecordMessage

TRecordMessage::TRecordMessage() : Data(kInitialSize) {}

// Only makes room; WritePos is left for the code that appends. With WritePos 55000 and Count 1000,
// Data grows from 55296 to 56000 bytes. Growth can move the storage, so pointers into Data must be
// taken afterwards.
void TRecordMessage::EnsureFree(int32_t Count) {
  if (Count < 0) RaiseArgs();
  const int64_t need = static_cast<int64_t>(WritePos) + Count;
  if (need > std::numeric_limits<int32_t>::max()) RaiseArgs();
  if (static_cast<int64_t>(Data.size()) < need) Data.resize(static_cast<size_t>(need));
}

void TRecordMessage::Compact() {
  // With nothing unread, both positions return to 0 without copying, whatever the threshold.
  if (ReadPos == WritePos) {
    ReadPos = WritePos = 0;
  } else if (ReadPos >= kCompactThreshold) {
    // Source and target lie in the same array and overlap when more bytes are unread than
    // consumed, so the copy has to cope with overlap.
    Buffer::BlockCopyBytes(Data, ReadPos, Data, 0, WritePos - ReadPos);
    // Uses the old ReadPos, so it must come before the reset below. ReadPos 16384 and WritePos
    // 20000 become 0 and 3616.
    WritePos -= ReadPos;
    ReadPos = 0;
  }
}

void TRecordMessage::WriteHeaderAt(uint32_t Length) {
  // Measured against the size of Data, not WritePos, so the header may cover bytes not yet
  // received; neither position moves.
  if (ReadPos < 0 || static_cast<int64_t>(ReadPos) + 5 > static_cast<int64_t>(Data.size())) RaiseArgs();
  WriteRecordHeader(Data.data() + ReadPos, ContentType, Version, Length);
}

// ---------------------------------------------------------------------------
// TRecordMessageInfo

void TRecordMessageInfo::WriteHeader(uint8_t* Buffer, size_t BufferLength, uint32_t Length) const {
  if (Buffer == nullptr || BufferLength < kHeaderLength) RaiseArgs();
  WriteRecordHeader(Buffer, ContentType, Version, Length);
}

}  // namespace tavrin
