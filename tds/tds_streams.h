// The request and response buffers of a TDS command context.
//
// TTDSWriteMemoryStream holds a request in one growable buffer (little-endian
// primitives and the length-prefixed TDS forms); the packet layer cuts it
// into packets in place, so the first 8 bytes are reserved for a header.
// TTDS7WriteMemoryStream adds the 8000-byte limits and the PLP form.
//
// TTDSReadMemoryStream holds a response in 64 KiB blocks (a 4-byte count of
// valid bytes and 65532 data bytes each) and refills itself packet by packet
// through its command context, so the token reader never sees a packet
// boundary. Invariants: data are appended only to the last block; a block's
// count only grows and is published under BlockLock after its bytes are
// written; the reader never looks past the count it last read under the
// lock; block 0 lives as long as the stream (one a held row's views point
// into at a Reset, until the hold ends); a released block leaves a null
// entry; blocks the cursor leaves (index 1 on) are released at once unless a
// peek is in progress or a view of the held row points into them. A row's
// cells may be views, only ever into the block under the cursor: from
// HoldRowBlocks until ReleaseRowBlocks (or the next hold) a block that got
// such a view is marked, and when the cursor leaves it (or a Reset drops
// it, block 0 included, which is then replaced rather than refilled) it
// moves to the held list instead of being released or reused, so no view
// outlives its bytes; unmarked blocks go at once, as without a hold, so a
// large gathered value does not keep the blocks it came in.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/rtl_types.h"

namespace tavrin {

class TBlob;
class TTDSCommandContext;
struct TTDSCellValue;

class TTDSMemoryStream {
 public:
  static constexpr int32_t InitialCapacity = 4096;

  TTDSMemoryStream();
  TTDSMemoryStream(const TTDSMemoryStream&) = delete;
  TTDSMemoryStream& operator=(const TTDSMemoryStream&) = delete;
  virtual ~TTDSMemoryStream() = default;

  int32_t GetSize() const noexcept { return Size; }
  int32_t GetCapacity() const noexcept { return static_cast<int32_t>(Buffer.size()); }
  uint8_t* GetBuffer() noexcept { return Buffer.data(); }
  const uint8_t* GetBuffer() const noexcept { return Buffer.data(); }

  // "Size %d exceeds limits" above 0x7FFFFFFF; doubles, or grows to Needed
  // when doubling is not enough.
  void EnsureCapacity(int64_t Needed);

 protected:
  TBytes Buffer;
  int32_t Size = 0;
};

class TTDSWriteMemoryStream : public TTDSMemoryStream {
 public:
  TTDSWriteMemoryStream() = default;

  void Clear() noexcept { Size = 0; }
  // Skips N bytes the capacity already covers (header areas after Clear).
  void Reserve(int32_t N);
  // N bytes at Position; Size unchanged.
  void WriteAt(const void* Source, int32_t N, int32_t Position);

  void WriteByte(uint8_t Value);
  void WriteWord(uint16_t Value);
  void WriteInt32(int32_t Value);
  void WriteInt64(int64_t Value);
  void WriteSingle(float Value);
  void WriteDouble(double Value);
  void WriteBytes(const void* P, int32_t N);
  void WriteWideChars(const WideString& S);
  void WriteAnsiChars(const std::string& S);
  void WriteBVarByte(const void* P, int32_t N);
  void WriteBlobData(const TBlob& Blob);
  void WriteLVarBlob(const TBlob* Blob);

  virtual void WriteUSVarByte(const void* P, int32_t N, bool IsPLP);
  virtual void WriteUSVarBlob(const TBlob* Blob, bool IsPLP);
  virtual void WriteUSVarChar(const void* P, int32_t N, bool IsPLP);
  virtual void WriteUSVarWideChar(const WideString& S, bool IsPLP);
  virtual void WriteLVarByte(const void* P, int32_t N);
  virtual void WriteLVarWideChar(const WideString& S);

  uint32_t GetNullLength() const noexcept { return NullLength; }

 protected:
  uint32_t NullLength = 0;
};

class TTDS7WriteMemoryStream : public TTDSWriteMemoryStream {
 public:
  static constexpr int32_t MaxShortBytes = 8000;
  static constexpr int32_t MaxShortChars = 4000;

  TTDS7WriteMemoryStream() { NullLength = 0xFFFFFFFFu; }

  void WriteUSVarByte(const void* P, int32_t N, bool IsPLP) override;
  void WriteUSVarBlob(const TBlob* Blob, bool IsPLP) override;
  void WriteUSVarChar(const void* P, int32_t N, bool IsPLP) override;
  void WriteUSVarWideChar(const WideString& S, bool IsPLP) override;

 private:
  void WritePLP(const void* P, int32_t N);
  void WritePLPNull();
  // Capacity for a PLP frame of N value bytes (lengths and terminator).
  void ReservePLP(int64_t N);
};

class TTDSReadMemoryStream {
 public:
  static constexpr int32_t BlockSize = 65536;
  static constexpr int32_t BlockDataSize = 65532;

  explicit TTDSReadMemoryStream(TTDSCommandContext* Context);
  TTDSReadMemoryStream(const TTDSReadMemoryStream&) = delete;
  TTDSReadMemoryStream& operator=(const TTDSReadMemoryStream&) = delete;
  ~TTDSReadMemoryStream();

  TTDSCommandContext* GetContext() const noexcept { return Context; }

  void ReadBytes(void* Dest, int32_t N);
  // N bytes appended to Dest straight from the packet blocks: Dest grows by
  // the bytes that arrived (never ahead of them) and is not zero-filled
  // first, so a buffer kept from row to row costs one copy per cell.
  void AppendBytes(TBytes& Dest, int32_t N);
  // N value bytes added to Cell: a view into the current block when the
  // cell is empty and the bytes lie there whole, else gathered into the
  // cell's own buffer (the view so far first).
  void ReadCellBytes(TTDSCellValue& Cell, int32_t N);
  // Keeps the blocks that the row read next makes views into until
  // ReleaseRowBlocks, so its cells stay valid while they are copied;
  // releases an earlier hold first.
  void HoldRowBlocks();
  void ReleaseRowBlocks();
  void Skip(int32_t N);
  uint8_t ReadByte() {
    if (BlockPos >= BlockEnd) FetchMore();
    return Current[BlockPos++];
  }
  uint16_t ReadWord();
  uint32_t ReadUInt32();
  int32_t ReadInt32() { return static_cast<int32_t>(ReadUInt32()); }
  int64_t ReadInt64();
  float ReadSingle();
  double ReadDouble();
  void ReadBVarByte(TBytes& Bytes);
  void ReadUSVarByte(TBytes& Bytes);
  void ReadBVarChar(std::string& S, bool IsAnsi);
  void ReadUSVarChar(std::string& S, bool IsAnsi);
  // Count bytes (IsAnsi) or Count UTF-16 characters made UTF-8; trailing
  // U+0000 characters are dropped, inner ones kept.
  void ReadString(std::string& S, int32_t Count, bool IsAnsi);

  // N bytes after SkipFirst, the cursor unchanged afterwards (also on
  // failure).
  void Peek(void* Dest, int32_t N, int32_t SkipFirst = 0);
  uint8_t PeekByte();

  int64_t GetPosition() const noexcept { return int64_t{BlockIndex} * BlockDataSize + BlockPos; }
  int64_t GetReceivedLength();
  bool HasMoreData();
  int32_t GetBlockCount();  // list length, released entries included
  // Blocks mapped, the list's and the held ones; from the parsing thread.
  int32_t GetLiveBlockCount();

  void SetSkipMark(int64_t Position) noexcept { SkipMark = Position; }
  void SkipToMark();

  void Reset();
  void BeginResponse();
  // Appends the next packet of the response; true at end of message (also
  // when the response was already complete).
  bool FillPacket();
  bool SkipPacket();
  void WaitForNextPacket();
  void ReadRemaining();
  void Discard();

 private:
  // Each block is a mapping of its own pages rather than heap memory: a
  // consumed block freed by the parsing thread goes back to the system at
  // once, so however far the read-ahead thread got in front of the parser,
  // the backlog does not stay resident (in the reader thread's heap) beside
  // the record cache and the caller's objects.
  struct TBlock {
    int32_t Count = 0;  // guarded by BlockLock
    uint8_t Data[BlockDataSize];
    static void* operator new(size_t Size);
    static void operator delete(void* P, size_t Size) noexcept;
  };
  static_assert(sizeof(TBlock) == BlockSize, "a block is 64 KiB");

  struct TCursor {
    uint8_t* Current;
    int32_t BlockEnd;
    int32_t BlockIndex;
    int32_t BlockPos;
  };

  // Called while BlockPos >= BlockEnd: makes bytes available or raises.
  void FetchMore();
  void EnsureData();
  TCursor SaveCursor() const noexcept { return {Current, BlockEnd, BlockIndex, BlockPos}; }
  void RestoreCursor(const TCursor& C) noexcept;
  // Runs a reader call, handing transport failures to the connection-error
  // callback before they pass on.
  template <class F>
  void CallReader(F&& Call);

  TTDSCommandContext* Context;  // not owned
  std::vector<std::unique_ptr<TBlock>> Blocks;  // guarded by BlockLock
  std::mutex BlockLock;
  TBytes Scratch;
  uint8_t* Current = nullptr;
  int32_t BlockEnd = 0;
  int32_t BlockIndex = 0;
  int32_t BlockPos = 0;
  int64_t SkipMark = -1;
  bool FreeConsumed = true;
  // Between HoldRowBlocks and ReleaseRowBlocks (or a Reset).
  bool RowHeld = false;
  // The block (index 1 on) under the cursor has a view of the held row when
  // this is its index; -1 when none has. Block 0 has its own mark, as the
  // cursor leaves it without releasing it.
  int32_t ViewedBlock = -1;
  bool FirstBlockViewed = false;
  // Blocks out of the list that a held row's views point into; freed with
  // the hold. Touched by the parsing thread only.
  std::vector<std::unique_ptr<TBlock>> Held;
};

}  // namespace tavrin
