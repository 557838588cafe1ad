// SSH wire reader and writer (see ssh_data_stream.h for the invariants).
// Every length is checked in 64-bit arithmetic before it is used, so a length
// field near 2^32 can neither wrap an index nor make the reader allocate.
#include "crypto/ssh_data_stream.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/encoding.h"
#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "crypto/bigint/big_integer.h"
#include "crypto/kq_utils.h"

namespace tavrin {

namespace {

// Turns byte arrays into SSH values and back. Reads pass through Require, which compares the
// wanted extent with the bytes left before position_ moves; reads with a length prefix check
// prefix and body together, so a short packet never leaves the reader between the two. Each write
// ends in Append, which asks EnsureCapacity for room, copies the bytes and only then advances
// count_. Both classes own their buffer, and their destructors wipe it.
[[noreturn]] void RaiseEndOfPacket() { throw EKqError(seUnexpectedEOP); }

// Negative values are rejected before the casts to size_t, and the count is compared with what is
// left after offset, so no sum can overflow. With size 10 and offset 8, a count of 3 fails because
// 3 > 2; offset 10 with count 0 passes.
bool RangeInside(size_t size, int offset, int count) {
  return offset >= 0 && count >= 0 && static_cast<size_t>(offset) <= size &&
         static_cast<size_t>(count) <= size - static_cast<size_t>(offset);
}

}  // namespace

// ---------------------------------------------------------------------------
// Reader

TSSHDataReader::TSSHDataReader(const TBytes& Data) : TSSHDataReader(Data, static_cast<int>(Data.size())) {}

TSSHDataReader::TSSHDataReader(const TBytes& Data, int Length) : data_(Data) {
  // The public constructor has already narrowed the size to int, but Length is not used until this
  // test has passed, so a wrapped value never reaches end_.
  if (data_.size() > static_cast<size_t>(INT_MAX)) throw EKqError(seInvalidInputArgs);
  end_ = std::clamp(Length, 0, static_cast<int>(data_.size()));
}

TSSHDataReader::~TSSHDataReader() {
  // Covers the full array, including bytes past end_ that a shorter Length kept out of reach.
  if (!data_.empty()) SecureZero(data_.data(), data_.size());
}

void TSSHDataReader::Reset() { position_ = 0; }

// Count is 64-bit so that callers can add the 4 prefix bytes to a length near INT_MAX without
// overflow.
void TSSHDataReader::Require(int64_t Count) const {
  if (Count < 0 || Count > static_cast<int64_t>(end_ - position_)) RaiseEndOfPacket();
}

uint8_t TSSHDataReader::PeekByte() const {
  Require(1);
  return data_[position_];
}

bool TSSHDataReader::ReadBoolean() { return ReadByte() != 0; }

uint8_t TSSHDataReader::ReadByte() {
  const uint8_t b = PeekByte();
  ++position_;
  return b;
}

uint16_t TSSHDataReader::ReadUInt16() {
  Require(2);
  const uint16_t v = LoadBE<uint16_t>(data_.data() + position_);
  position_ += 2;
  return v;
}

uint32_t TSSHDataReader::PeekUInt32() const {
  // Tests against end_, which may be lower than the array size that GetUInt32BE asserts.
  Require(4);
  return GetUInt32BE(data_, static_cast<size_t>(position_));
}

uint32_t TSSHDataReader::ReadUInt32() {
  const uint32_t v = PeekUInt32();
  position_ += 4;
  return v;
}

int32_t TSSHDataReader::ReadInt32() { return static_cast<int32_t>(ReadUInt32()); }

int64_t TSSHDataReader::ReadInt64() {
  Require(8);
  const uint64_t v = GetUInt64BE(data_, static_cast<size_t>(position_));
  position_ += 8;
  return static_cast<int64_t>(v);
}

TBytes TSSHDataReader::ReadBytes(int Count) {
  // Must come before the iterators are formed: it also rejects a negative Count. A Count of 0
  // passes and gives an empty array.
  Require(Count);
  TBytes out(data_.begin() + position_, data_.begin() + position_ + Count);
  position_ += Count;
  return out;
}

int TSSHDataReader::PeekStringLength() const {
  const uint32_t length = PeekUInt32();
  // Tested before the cast below, which would otherwise turn 2^31 into a negative length.
  if (length > static_cast<uint32_t>(INT_MAX)) RaiseEndOfPacket();
  // With 20 bytes left, a length of 16 passes (4 + 16 = 20) and 17 raises.
  Require(4 + static_cast<int64_t>(length));
  return static_cast<int>(length);
}

TBytes TSSHDataReader::ReadString() {
  const int length = PeekStringLength();
  // The peek has already checked prefix and body, so the check inside ReadBytes cannot fail after
  // this move.
  position_ += 4;
  return ReadBytes(length);
}

int TSSHDataReader::ReadStringToBuffer(TBytes& Buffer, int Offset, int MaxLength) {
  // Checks the whole room offered, not the length received, so a wrong range is reported before
  // the packet is looked at.
  if (!RangeInside(Buffer.size(), Offset, MaxLength)) throw EKqError(seInvalidInputArgs);
  const int length = PeekStringLength();
  if (length > MaxLength) RaiseEndOfPacket();
  // The guard keeps memcpy away from the possibly null data() of an empty Buffer.
  if (length > 0) std::memcpy(Buffer.data() + Offset, data_.data() + position_ + 4, static_cast<size_t>(length));
  position_ += 4 + length;
  return length;
}

std::unique_ptr<TBigInteger> TSSHDataReader::ReadBigInteger() {
  const TBytes magnitude = ReadString();
  return TBigInteger::CreateFromBytes(magnitude);
}

std::unique_ptr<TBigInteger> TSSHDataReader::ReadBitCountBigInteger() {
  const uint32_t bits = PeekUInt32();
  if (bits > static_cast<uint32_t>(INT_MAX)) RaiseEndOfPacket();
  // Rounds up to whole bytes: 9 bits take (9 + 7) / 8 = 2 bytes, 0 bits take none. The 64-bit sum
  // cannot overflow near INT_MAX.
  const int64_t bytes = (static_cast<int64_t>(bits) + 7) / 8;
  Require(4 + bytes);
  auto value = TBigInteger::CreateFromBytes(data_.data() + position_ + 4, static_cast<size_t>(bytes));
  position_ += 4 + static_cast<int>(bytes);
  return value;
}

TBytes TSSHDataReader::ReadRest() { return ReadBytes(Rest()); }

std::unique_ptr<TSSH2DataReader> TSSH2DataReader::CreateWithLength(const TBytes& Data, int Length) {
  // Plain new, because std::make_unique cannot reach the private constructor.
  return std::unique_ptr<TSSH2DataReader>(new TSSH2DataReader(Data, Length));
}

// ---------------------------------------------------------------------------
// Writer

TSSHDataStream::TSSHDataStream(int Capacity) {
  if (Capacity < 0) throw EKqError(seInvalidInputArgs);
  buffer_.resize(static_cast<size_t>(Capacity));
  capacity_ = Capacity;
}

TSSHDataStream::~TSSHDataStream() {
  if (!buffer_.empty()) SecureZero(buffer_.data(), buffer_.size());
}

std::unique_ptr<TSSH2DataStream> TSSH2DataStream::CreateWithCapacity(int N) {
  return std::unique_ptr<TSSH2DataStream>(new TSSH2DataStream(N));
}

void TSSHDataStream::Clear() {
  // Wiping count_ bytes is enough: those beyond are still zero from allocation or an earlier
  // Clear. It must run before count_ is reset.
  if (count_ > 0) SecureZero(buffer_.data(), static_cast<size_t>(count_));
  count_ = 0;
}

TBytes TSSHDataStream::ToBytes() const { return TBytes(buffer_.begin(), buffer_.begin() + count_); }

void TSSHDataStream::EnsureCapacity(size_t N) {
  const int64_t missing = static_cast<int64_t>(count_) + static_cast<int64_t>(N) - capacity_;
  if (missing < 1) return;
  // Capacity 1024, count 1020 and N 10 give missing 6, step 1024 and a new capacity of 2048.
  // Capacity 16, full, with N 40 gives step 40 and 56. Capacity 0 grows by exactly what is
  // missing.
  const int64_t step = std::max<int64_t>(missing, capacity_ > 1023 ? 1024 : capacity_);
  const int64_t grown = static_cast<int64_t>(capacity_) + step;
  // The count is a 32-bit value: a buffer beyond it is out of memory.
  if (grown > INT_MAX) throw EOutOfMemory("Out of memory");
  // Allocated before the old buffer is touched, so a failed allocation leaves the contents intact.
  TBytes bigger(static_cast<size_t>(grown));
  if (count_ > 0) std::memcpy(bigger.data(), buffer_.data(), static_cast<size_t>(count_));
  // Must precede the swap, after which the old storage belongs to the local and is freed on
  // return.
  if (!buffer_.empty()) SecureZero(buffer_.data(), buffer_.size());
  buffer_.swap(bigger);
  capacity_ = static_cast<int>(grown);
}

// Bytes must not point into buffer_: growth wipes and releases the old storage before the copy.
void TSSHDataStream::Append(const uint8_t* Bytes, size_t N) {
  EnsureCapacity(N);
  if (N > 0) std::memcpy(buffer_.data() + count_, Bytes, N);
  count_ += static_cast<int>(N);
}

void TSSHDataStream::WriteByte(uint8_t Value) { Append(&Value, 1); }

void TSSHDataStream::WriteBoolean(bool Value) { WriteByte(Value ? 1 : 0); }

void TSSHDataStream::WriteUInt16(uint16_t Value) {
  const uint8_t b[2] = {static_cast<uint8_t>(Value >> 8), static_cast<uint8_t>(Value)};
  Append(b, 2);
}

void TSSHDataStream::WriteUInt32(uint32_t Value) {
  uint8_t b[4];
  PutUInt32BE(Value, b, 0);
  Append(b, 4);
}

void TSSHDataStream::WriteInt64(int64_t Value) {
  uint8_t b[8];
  PutUInt64BE(static_cast<uint64_t>(Value), b, 0);
  Append(b, 8);
}

void TSSHDataStream::WriteBuf(const TBytes& Bytes) { Append(Bytes.data(), Bytes.size()); }

void TSSHDataStream::WriteBuf(const TBytes& Bytes, int Offset, int Count) {
  if (!RangeInside(Bytes.size(), Offset, Count)) throw EKqError(seInvalidInputArgs);
  Append(Bytes.data() + Offset, static_cast<size_t>(Count));
}

void TSSHDataStream::WriteString(const TBytes& Bytes) { WriteString(Bytes, 0, static_cast<int>(Bytes.size())); }

void TSSHDataStream::WriteString(const TBytes& Bytes, int Offset, int Count) {
  // Checked before the length goes out, so a bad range writes nothing.
  if (!RangeInside(Bytes.size(), Offset, Count)) throw EKqError(seInvalidInputArgs);
  WriteUInt32(static_cast<uint32_t>(Count));
  Append(Bytes.data() + Offset, static_cast<size_t>(Count));
}

void TSSHDataStream::WriteAString(const std::string& Text) {
  WriteUInt32(static_cast<uint32_t>(Text.size()));
  Append(reinterpret_cast<const uint8_t*>(Text.data()), Text.size());
}

// Encodes first, since the length prefix counts UTF-8 bytes, not wide characters.
void TSSHDataStream::WriteWString(const WideString& Text) { WriteAString(Utf8EncodeWide(Text)); }

void TSSHDataStream::WriteMPIntRange(const uint8_t* Bytes, size_t N) {
  // Handled first because the sign test below reads Bytes[0].
  if (N == 0) {
    WriteUInt32(0);
    return;
  }
  // Without the extra zero the value would read as negative. The single byte 80 becomes 00 00 00
  // 02 00 80, while 7F becomes 00 00 00 01 7F.
  const bool signByte = (Bytes[0] & 0x80) != 0;
  WriteUInt32(static_cast<uint32_t>(N + (signByte ? 1 : 0)));
  if (signByte) WriteByte(0);
  Append(Bytes, N);
}

void TSSHDataStream::WriteMPInt(const TBytes& Bytes) { WriteMPIntRange(Bytes.data(), Bytes.size()); }

void TSSHDataStream::WriteMPIntBuf(const TBytes& Bytes, int Offset, int Count) {
  if (!RangeInside(Bytes.size(), Offset, Count)) throw EKqError(seInvalidInputArgs);
  WriteMPIntRange(Bytes.data() + Offset, static_cast<size_t>(Count));
}

void TSSHDataStream::WriteBigInteger(const TBigInteger& Value) {
  TBytes magnitude = Value.GetBytes();  // raises 149 for a negative value
  // GetBytes gives a lone 0 byte for zero, which WriteMPInt would send as length 1.
  if (Value.IsZero())
    WriteUInt32(0);
  else
    WriteMPInt(magnitude);
  SecureZero(magnitude.data(), magnitude.size());
}

// Zero has no magnitude bytes: its count of 0 makes the reader take none, so
// the lone byte 0 of GetBytes would be left behind in the stream.
void TSSHDataStream::WriteBitCountBigInteger(const TBigInteger& Value) {
  TBytes magnitude = Value.GetBytes();
  // The reader derives the byte count from this number: 0x0101 has 9 bits, so it takes 2 bytes,
  // matching the magnitude written next.
  WriteUInt32(static_cast<uint32_t>(Value.BitCount()));
  if (!Value.IsZero()) WriteBuf(magnitude);
  SecureZero(magnitude.data(), magnitude.size());
}

}  // namespace tavrin
