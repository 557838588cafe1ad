// The SSH data types of RFC 4251 section 5 (byte, boolean, uint32, uint64,
// string, mpint, name-list): TSSHDataReader / TSSH2DataReader read them from a
// received byte array, TSSHDataStream / TSSH2DataStream append them to a
// growable buffer. Every multi-byte integer is big-endian. SSH messages, the
// key-exchange hash input, signed data and the SSH key and signature blobs of
// the key formats are all built and parsed with these two classes.
//
// Invariants:
//  - Reader: 0 <= Position <= End <= the size of its data. Every read checks
//    its whole extent first; a shortfall (past End, a negative or oversize
//    length, a string longer than the caller's room) raises EKqError 35
//    "Unexpected end of data packet" and leaves the position where it was.
//  - Writer: Count <= Capacity == the buffer's size; bytes from Count on are
//    undefined. Capacity grows by at least 1024 bytes once above 1023, and
//    doubles below that.
//  - Both hold key material at times (private key blobs, the shared secret in
//    the exchange hash): each keeps a private copy of its bytes and wipes it
//    when it is freed, and the writer wipes the old buffer when it grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/rtl_types.h"

namespace tavrin {

class TBigInteger;

class TSSHDataReader {
 public:
  // A reader over the whole array: position 0, end = its size.
  explicit TSSHDataReader(const TBytes& Data);
  virtual ~TSSHDataReader();
  TSSHDataReader(const TSSHDataReader&) = delete;
  TSSHDataReader& operator=(const TSSHDataReader&) = delete;

  // Position := 0.
  virtual void Reset();

  uint8_t PeekByte() const;
  bool ReadBoolean();  // any non-zero byte is true
  uint8_t ReadByte();
  uint16_t ReadUInt16();
  uint32_t ReadUInt32();
  int32_t ReadInt32();  // the bits of a uint32 as a signed value
  int64_t ReadInt64();
  // Count bytes; a negative Count or one beyond the end raises 35.
  TBytes ReadBytes(int Count);
  // A uint32 length and that many bytes; a length of 2^31 or more raises 35.
  TBytes ReadString();
  // A string copied to Buffer[Offset ..]; returns its length. 35 when the
  // length exceeds MaxLength, is negative, or runs past the end. EKqError 2
  // when Offset and MaxLength do not lie inside Buffer.
  int ReadStringToBuffer(TBytes& Buffer, int Offset, int MaxLength);
  // An mpint read as a string whose bytes are a big-endian magnitude.
  std::unique_ptr<TBigInteger> ReadBigInteger();
  // A uint32 bit count b (2^31 or more raises 35), then (b + 7) div 8 bytes
  // as a big-endian magnitude.
  std::unique_ptr<TBigInteger> ReadBitCountBigInteger();
  // Every unread byte (empty when none); position := end.
  TBytes ReadRest();
  // End - position.
  int Rest() const noexcept { return end_ - position_; }
  int Position() const noexcept { return position_; }

 protected:
  TSSHDataReader(const TBytes& Data, int Length);

 private:
  // Raises 35 unless Count bytes remain (Count >= 0).
  void Require(int64_t Count) const;
  // The uint32 at the position, not consumed.
  uint32_t PeekUInt32() const;
  // Reads a string's length and checks the bytes are there; returns the
  // length without moving the position.
  int PeekStringLength() const;

  TBytes data_;
  int position_ = 0;
  int end_ = 0;
};

class TSSH2DataReader : public TSSHDataReader {
 public:
  explicit TSSH2DataReader(const TBytes& Data) : TSSHDataReader(Data) {}
  // A reader whose end is Length. A length beyond the array is cut to its
  // size and a negative one read as 0, so no read ever leaves the array.
  static std::unique_ptr<TSSH2DataReader> CreateWithLength(const TBytes& Data, int Length);

 private:
  TSSH2DataReader(const TBytes& Data, int Length) : TSSHDataReader(Data, Length) {}
};

class TSSHDataStream {
 public:
  virtual ~TSSHDataStream();
  TSSHDataStream(const TSSHDataStream&) = delete;
  TSSHDataStream& operator=(const TSSHDataStream&) = delete;

  // Count := 0; the capacity is kept (the old bytes are wiped).
  void Clear();
  // A new array holding the bytes written so far.
  TBytes ToBytes() const;
  int Count() const noexcept { return count_; }
  int Capacity() const noexcept { return capacity_; }

  void WriteByte(uint8_t Value);
  void WriteBoolean(bool Value);  // 1 or 0
  void WriteUInt16(uint16_t Value);
  void WriteUInt32(uint32_t Value);
  void WriteInt64(int64_t Value);
  // Raw bytes, no length. The range form raises EKqError 2 for a range that
  // leaves Bytes.
  void WriteBuf(const TBytes& Bytes);
  void WriteBuf(const TBytes& Bytes, int Offset, int Count);
  // A uint32 length, then the bytes.
  void WriteString(const TBytes& Bytes);
  void WriteString(const TBytes& Bytes, int Offset, int Count);
  // An 8-bit (UTF-8) text: its byte length, then its bytes.
  void WriteAString(const std::string& Text);
  // A wide text as UTF-8: the UTF-8 byte count, then those bytes.
  void WriteWString(const WideString& Text);
  // An mpint from big-endian magnitude bytes: a 0x00 byte in front (counted
  // in the length) when the first byte's top bit is set; uint32 0 alone for
  // no bytes. Leading zero bytes of the input are written as given.
  void WriteMPInt(const TBytes& Bytes);
  void WriteMPIntBuf(const TBytes& Bytes, int Offset, int Count);
  // The minimal mpint of a non-negative value (zero is uint32 0 alone);
  // EKqError 149 for a negative one.
  void WriteBigInteger(const TBigInteger& Value);
  // uint32 bit count, then the minimal magnitude bytes without a sign byte.
  void WriteBitCountBigInteger(const TBigInteger& Value);

 protected:
  explicit TSSHDataStream(int Capacity);

 private:
  // Room for N more bytes (see the growth rule in the file comment).
  void EnsureCapacity(size_t N);
  void Append(const uint8_t* Bytes, size_t N);
  void WriteMPIntRange(const uint8_t* Bytes, size_t N);

  TBytes buffer_;
  int count_ = 0;
  int capacity_ = 0;
};

class TSSH2DataStream : public TSSHDataStream {
 public:
  // An empty writer with 1024 bytes of room.
  TSSH2DataStream() : TSSHDataStream(1024) {}
  // An empty writer with N bytes of room; EKqError 2 for a negative N.
  static std::unique_ptr<TSSH2DataStream> CreateWithCapacity(int N);
  // The message number that opens every SSH message (the bytes of WriteByte).
  void WriteMessageType(uint8_t Value) { WriteByte(Value); }

 private:
  explicit TSSH2DataStream(int Capacity) : TSSHDataStream(Capacity) {}
};

}  // namespace tavrin
