// Pipe memory: the process-wide buffer pool, buffer segments chained into a
// singly linked list, the spare-segment stack, read-only sequences (windows
// over a chain from one position to a later one) and a read-only stream over
// a sequence.
// Invariants: a segment's Memory is always the first End bytes of its
// AvailableMemory; a byte's absolute position is its segment's RunningIndex
// plus its index. Sequences and streams own no segments and copy no bytes
// (only ToArray and Read copy); every access they make stays inside a
// segment's written Memory, so a malformed window raises instead of reading
// past a buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/rtl_classes.h"
#include "base/rtl_stream.h"
#include "base/rtl_types.h"

namespace tavrin {

class TKqBufferSegment;

// Bytes Data + Offset .. Data + Offset + Length - 1; owns nothing.
struct TKqMemoryRef {
  uint8_t* Data = nullptr;
  int32_t Offset = 0;
  int32_t Length = 0;

  uint8_t* Ptr() const noexcept { return Data + Offset; }
  friend bool operator==(const TKqMemoryRef&, const TKqMemoryRef&) = default;
};

// One cached buffer of the pool.
struct TKqMemoryPiece {
  uint8_t* Buffer = nullptr;
  int32_t Size = 0;
};

// A byte offset inside a segment's buffer; the empty position is (null, 0).
struct TKqSequencePosition {
  TKqBufferSegment* Segment = nullptr;
  int32_t Index = 0;

  bool IsEmpty() const noexcept { return Segment == nullptr; }
  friend bool operator==(const TKqSequencePosition&, const TKqSequencePosition&) = default;
};

class TKqMemoryRefHelper {
 public:
  TKqMemoryRefHelper() = delete;

  // First index (from the reference's start) of Value, or -1 (also for null Data).
  static int32_t IndexOf(const TKqMemoryRef& Memory, uint8_t Value) noexcept;
  // The same over Count bytes from Data + Offset + Start; relative to Start.
  static int32_t IndexOfRange(const uint8_t* Data, int32_t Offset, int32_t Start, int32_t Count,
                              uint8_t Value) noexcept;
  // ArgumentException "Offset" unless 0 <= Start <= Length and
  // 0 <= Count <= Length - Start.
  static TKqMemoryRef SliceMemory(const TKqMemoryRef& Memory, int32_t Start, int32_t Count);
  static TKqMemoryRef SliceMemoryFrom(const TKqMemoryRef& Memory, int32_t Start);
  // Null Data: ArgumentException "Memory"; a short destination:
  // "Destination too short".
  static void CopyMemory(const TKqMemoryRef& Source, const TKqMemoryRef& Destination);
  static void CopyFromBuffer(const void* Buffer, int32_t Count, const TKqMemoryRef& Destination);
  // Count bytes from Start bytes into Source; they must lie inside Source
  // ("Offset"). Buffer must hold Count bytes.
  static void CopyToBuffer(const TKqMemoryRef& Source, int32_t Start, void* Buffer, int32_t Count);
};

// Buffers of 4096, 16384, 32768 and 65536 bytes kept for reuse, at most 64
// per class, last in first out. Larger requests get a buffer of their own
// size, freed when returned. Thread-safe.
class TKqMemoryPool {
 public:
  static constexpr int ClassCount = 4;
  static constexpr int32_t ClassSizes[ClassCount] = {4096, 16384, 32768, 65536};
  static constexpr int SlotsPerClass = 64;

  TKqMemoryPool() = default;
  TKqMemoryPool(const TKqMemoryPool&) = delete;
  TKqMemoryPool& operator=(const TKqMemoryPool&) = delete;
  ~TKqMemoryPool();

  // A buffer of at least Size bytes (Size rounded up to its class); its real
  // size in RealSize. A negative Size raises ArgumentException "Size".
  uint8_t* Rent(int32_t Size, int32_t& RealSize);
  // Takes a buffer of Rent back; null is ignored.
  void ReturnBuffer(uint8_t* Buffer, int32_t Size);
  // The number of buffers cached for a class size (0 for other sizes).
  int CachedCount(int32_t ClassSize) const;

 private:
  static int ClassOf(int32_t Size) noexcept;  // -1 when none holds it

  mutable std::mutex lock_;
  TKqMemoryPiece slots_[ClassCount][SlotsPerClass] = {};
  int counts_[ClassCount] = {};
};

// The process-wide pool; null once the unit has stopped (at unload).
TKqMemoryPool* KqMemoryPool() noexcept;

class TKqBufferSegment : public TObject {
  TAVRIN_CLASS(TKqBufferSegment, TObject)

 public:
  TKqBufferSegment() = default;
  TKqBufferSegment(const TKqBufferSegment&) = delete;
  TKqBufferSegment& operator=(const TKqBufferSegment&) = delete;
  // Gives a still held buffer back to the pool.
  ~TKqBufferSegment() override;

  // Takes a rented buffer; AvailableMemory becomes all of it, End 0.
  void SetOwnedMemory(uint8_t* Buffer, int32_t Size);
  // Returns the buffer to the pool (frees it without one) and clears the segment.
  void ResetMemory();
  // ArgumentException when Value is outside 0 .. AvailableMemory.Length.
  void SetEnd(int32_t Value);
  int32_t WritableBytes() const noexcept { return availableMemory_.Length - end_; }
  // Chains Segment after this one and renumbers the RunningIndex of every
  // segment after this one.
  void SetNext(TKqBufferSegment* Segment);
  void SetRunningIndex(int64_t Value) noexcept { runningIndex_ = Value; }

  uint8_t* Buffer() const noexcept { return buffer_; }
  int32_t BufferSize() const noexcept { return bufferSize_; }
  const TKqMemoryRef& AvailableMemory() const noexcept { return availableMemory_; }
  const TKqMemoryRef& Memory() const noexcept { return memory_; }
  int32_t End() const noexcept { return end_; }
  TKqBufferSegment* NextSegment() const noexcept { return next_; }
  int64_t RunningIndex() const noexcept { return runningIndex_; }

  static int64_t SegmentsLength(const TKqBufferSegment* StartSegment, int32_t StartIndex,
                                const TKqBufferSegment* EndSegment, int32_t EndIndex) noexcept;
  static int64_t SegmentsLength(int64_t StartPosition, const TKqBufferSegment* EndSegment,
                                int32_t EndIndex) noexcept;

 private:
  uint8_t* buffer_ = nullptr;
  int32_t bufferSize_ = 0;
  TKqMemoryRef availableMemory_;
  TKqMemoryRef memory_;
  int32_t end_ = 0;
  TKqBufferSegment* next_ = nullptr;  // not owned
  int64_t runningIndex_ = 0;
};

// Spare segments, last pushed first popped; owns what it holds.
class TKqBufferSegmentStack {
 public:
  explicit TKqBufferSegmentStack(int32_t Capacity);

  bool TryPop(std::unique_ptr<TKqBufferSegment>& Segment);
  void Push(std::unique_ptr<TKqBufferSegment> Segment);
  int32_t Count() const noexcept { return static_cast<int32_t>(items_.size()); }

 private:
  std::vector<std::unique_ptr<TKqBufferSegment>> items_;
};

// The bytes from (StartSegment, StartIndex) up to but not including
// (EndSegment, EndIndex) along the chain. Must not outlive the chain.
class TKqReadOnlySequence {
 public:
  // A null segment or a negative index raises ArgumentException.
  TKqReadOnlySequence(TKqBufferSegment* StartSegment, int32_t StartIndex, TKqBufferSegment* EndSegment,
                      int32_t EndIndex);

  TKqBufferSegment* StartSegment() const noexcept { return startSegment_; }
  int32_t StartIndex() const noexcept { return startIndex_; }
  TKqBufferSegment* EndSegment() const noexcept { return endSegment_; }
  int32_t EndIndex() const noexcept { return endIndex_; }

  TKqSequencePosition GetStart() const noexcept { return {startSegment_, startIndex_}; }
  TKqSequencePosition GetEnd() const noexcept { return {endSegment_, endIndex_}; }
  int64_t GetSequenceLength() const noexcept;
  bool GetIsEmpty() const noexcept { return GetSequenceLength() == 0; }
  bool GetIsSingleSegment() const noexcept { return startSegment_ == endSegment_; }
  TKqMemoryRef GetFirst() const;

  // Offset bytes after the start (or after Origin; a null Origin means the
  // start). A position at a segment's end is the next segment's start.
  TKqSequencePosition GetPosition(int64_t Offset) const;
  TKqSequencePosition GetPosition(int64_t Offset, const TKqSequencePosition& Origin) const;
  // The first byte equal to Value, or the empty position.
  TKqSequencePosition PositionOf(uint8_t Value) const;
  // One step over the segments: starting from GetStart(), each call gives
  // the next piece; false once Position is empty.
  bool TryGet(TKqSequencePosition& Position, TKqMemoryRef& Memory) const;

  TKqReadOnlySequence Slice(int64_t Start, int64_t Count) const;
  TKqReadOnlySequence SliceToPosition(int64_t Start, const TKqSequencePosition& EndPos) const;
  TKqReadOnlySequence SliceFromPositionCount(const TKqSequencePosition& StartPos, int64_t Count) const;
  TKqReadOnlySequence SliceBetween(const TKqSequencePosition& StartPos, const TKqSequencePosition& EndPos) const;
  TKqReadOnlySequence SliceFromPosition(const TKqSequencePosition& StartPos) const;
  TKqReadOnlySequence SliceFromOffset(int64_t Start) const;

  TBytes ToArray() const;

 private:
  int64_t AbsStart() const noexcept;
  int64_t AbsEnd() const noexcept;
  static int64_t Abs(const TKqSequencePosition& P) noexcept;
  // Whether P lies within the window (same segment for a single segment).
  bool Inside(const TKqSequencePosition& P) const noexcept;
  // Count bytes on from (Segment, Index), bounded by the end position. An
  // end walk (EndRule) stays at a segment's end; a start walk moves on to
  // the next segment.
  TKqSequencePosition Walk(TKqBufferSegment* Segment, int32_t Index, int64_t Count, bool EndRule) const;

  TKqBufferSegment* startSegment_;
  int32_t startIndex_;
  TKqBufferSegment* endSegment_;
  int32_t endIndex_;
};

// Reads a sequence; positions 0 .. Size are reachable, writing is refused.
class TKqReadOnlyStream : public TStream {
 public:
  // Null raises ArgumentException "ReadOnlySequence". Sequence must outlive
  // the stream.
  explicit TKqReadOnlyStream(const TKqReadOnlySequence* Sequence);

  int64_t Read(void* Buffer, int64_t Count) override;
  // Raises Exception "The stream is read-only".
  int64_t Write(const void* Buffer, int64_t Count) override;
  // Offset must not be negative ("Offset"); a target beyond Size raises
  // EKqError sePositionMoreSize.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t GetSize() override { return sequence_->GetSequenceLength(); }
  // Raises Exception "The stream is read-only".
  void SetSize(int64_t Size) override;

 private:
  int64_t CurrentPosition() const noexcept;

  const TKqReadOnlySequence* sequence_;
  TKqBufferSegment* segment_;
  int32_t index_;
  int64_t absStart_;
};

}  // namespace tavrin
