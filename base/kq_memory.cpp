// Pipe memory: pool, segments, spare stack, sequences and the read-only
// stream. Buffers are plain heap arrays (new[]/delete[]); whoever holds one
// (the pool's slots, a segment, or a caller between Rent and ReturnBuffer)
// owns it. Walks along a chain are bounded by the window's end position and
// by the chain itself: running off either raises ArgumentException.
#include "base/kq_memory.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/clr_exceptions.h"
#include "base/kq_errors.h"

namespace tavrin {

namespace {

// Code here moves received bytes through pooled heap buffers without copying them until a reader
// asks. A segment takes over a buffer, exposes the filled part through SetEnd, and SetNext links
// it and gives its followers their absolute start positions. Sequences are windows over such a
// chain, and slicing one only makes new start and end positions on the same segments. The stream
// walks a sequence with a cursor and copies bytes out. The pool is the state shared by all
// segments, guarded by its lock, while segments and sequences have no locking of their own.
const char* const SEndNotReached = "End position was not reached during enumeration";
const char* const SPositionOutOfRange = "Position out of range";

uint8_t* AllocateBuffer(int32_t Size) {
  // The bytes are left uninitialized, so a holder must write before it reads.
  return std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(Size)).release();
}

// The unique_ptr releases with delete[], matching AllocateBuffer, and accepts null. Pooled and
// unpooled buffers come from the same allocator, which is why either can be freed here.
void FreeBuffer(uint8_t* Buffer) noexcept { std::unique_ptr<uint8_t[]> owner(Buffer); }

// The process-wide pool. The pointer is trivially destructible, so a segment
// freed during teardown after the unit has stopped still reads null safely.
std::atomic<TKqMemoryPool*> g_pool{nullptr};

// Publishes the pool only once it is built and withdraws it before it dies: the destructor body
// stores null first, and only afterwards is the member owned destroyed.
struct PoolUnit {
  std::unique_ptr<TKqMemoryPool> owned = std::make_unique<TKqMemoryPool>();
  PoolUnit() { g_pool.store(owned.get(), std::memory_order_release); }
  ~PoolUnit() { g_pool.store(nullptr, std::memory_order_release); }
};
PoolUnit g_poolUnit;

}  // namespace

// ---------------------------------------------------------------------------
// TKqMemoryRefHelper

int32_t TKqMemoryRefHelper::IndexOf(const TKqMemoryRef& Memory, uint8_t Value) noexcept {
  // The result counts from the start of the memory's window, not from Data, so callers add their
  // own start index to it.
  return IndexOfRange(Memory.Data, Memory.Offset, 0, Memory.Length, Value);
}

// Returns the hit relative to Offset + Start, or -1 for null data, an empty range or no match.
// With Offset 4 and Start 2, a match at Data[9] gives 3. The range is not checked against the
// buffer, so the caller must keep it inside.
int32_t TKqMemoryRefHelper::IndexOfRange(const uint8_t* Data, int32_t Offset, int32_t Start, int32_t Count,
                                         uint8_t Value) noexcept {
  if (Data == nullptr || Count <= 0) return -1;
  const uint8_t* from = Data + Offset + Start;
  const void* hit = std::memchr(from, Value, static_cast<size_t>(Count));
  return hit ? static_cast<int32_t>(static_cast<const uint8_t*>(hit) - from) : -1;
}

TKqMemoryRef TKqMemoryRefHelper::SliceMemory(const TKqMemoryRef& Memory, int32_t Start, int32_t Count) {
  // Comparing Count with Length - Start avoids the overflow that Start + Count could have. For
  // Length 10 and Start 4, a Count of 6 passes and 7 raises. Start equal to Length is allowed with
  // Count 0.
  if (Start < 0 || Count < 0 || Start > Memory.Length || Count > Memory.Length - Start)
    throw ArgumentException("Offset");
  return {Memory.Data, Memory.Offset + Start, Count};
}

TKqMemoryRef TKqMemoryRefHelper::SliceMemoryFrom(const TKqMemoryRef& Memory, int32_t Start) {
  // Start equal to Length passes and gives an empty window at the end.
  if (Start < 0 || Start > Memory.Length) throw ArgumentException("Offset");
  return {Memory.Data, Memory.Offset + Start, Memory.Length - Start};
}

void TKqMemoryRefHelper::CopyMemory(const TKqMemoryRef& Source, const TKqMemoryRef& Destination) {
  // Null data is refused even when there is nothing to copy.
  if (Source.Data == nullptr || Destination.Data == nullptr) throw ArgumentException("Memory");
  if (Destination.Length < Source.Length) throw ArgumentException("Destination too short");
  // memmove rather than memcpy, because two windows may overlap within one buffer.
  if (Source.Length > 0) std::memmove(Destination.Ptr(), Source.Ptr(), static_cast<size_t>(Source.Length));
}

void TKqMemoryRefHelper::CopyFromBuffer(const void* Buffer, int32_t Count, const TKqMemoryRef& Destination) {
  if (Buffer == nullptr || Destination.Data == nullptr) throw ArgumentException("Memory");
  // A negative Count would pass the length test below and has to be refused separately.
  if (Count < 0) throw ArgumentException("Count");
  if (Destination.Length < Count) throw ArgumentException("Destination too short");
  if (Count > 0) std::memmove(Destination.Ptr(), Buffer, static_cast<size_t>(Count));
}

void TKqMemoryRefHelper::CopyToBuffer(const TKqMemoryRef& Source, int32_t Start, void* Buffer, int32_t Count) {
  if (Source.Data == nullptr || Buffer == nullptr) throw ArgumentException("Memory");
  // The source's bounds are known, so a window past them is refused here.
  const TKqMemoryRef part = SliceMemory(Source, Start, Count);
  if (Count > 0) std::memmove(Buffer, part.Ptr(), static_cast<size_t>(Count));
}

// ---------------------------------------------------------------------------
// TKqMemoryPool

TKqMemoryPool::~TKqMemoryPool() {
  // Only the slots below counts_ hold buffers; rented ones belong to their callers and are not
  // freed here.
  for (int c = 0; c < ClassCount; ++c)
    for (int i = 0; i < counts_[c]; ++i) FreeBuffer(slots_[c][i].Buffer);
}

// The first class large enough wins, so the tightest fit depends on ClassSizes being in ascending
// order. The result is -1 when Size exceeds them all.
int TKqMemoryPool::ClassOf(int32_t Size) noexcept {
  for (int c = 0; c < ClassCount; ++c)
    if (Size <= ClassSizes[c]) return c;
  return -1;
}

// RealSize receives the true capacity, which for a pooled class is the class size and not the
// request. The caller must hand that value back to ReturnBuffer, or the buffer will not be
// recognized as belonging to a class.
uint8_t* TKqMemoryPool::Rent(int32_t Size, int32_t& RealSize) {
  if (Size < 0) throw ArgumentException("Size");
  const int c = ClassOf(Size);
  // Sizes above the largest class bypass the cache and are allocated exactly; ReturnBuffer later
  // frees them for the same reason.
  if (c < 0) {
    uint8_t* buffer = AllocateBuffer(Size);
    RealSize = Size;
    return buffer;
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (counts_[c] > 0) {
      // Takes the most recently returned buffer. Clearing the slot leaves no second pointer to
      // memory the caller now owns.
      TKqMemoryPiece& piece = slots_[c][--counts_[c]];
      uint8_t* buffer = piece.Buffer;
      piece = TKqMemoryPiece{};
      RealSize = ClassSizes[c];
      return buffer;
    }
  }
  // The lock is already released here, so a cache miss does not make other threads wait for the
  // heap.
  uint8_t* buffer = AllocateBuffer(ClassSizes[c]);
  RealSize = ClassSizes[c];
  return buffer;
}

// Takes ownership in every case: the buffer is either cached or freed. Only an exact class size is
// cached, since Rent promises the full class size to whoever gets the buffer next.
void TKqMemoryPool::ReturnBuffer(uint8_t* Buffer, int32_t Size) {
  if (Buffer == nullptr) return;
  for (int c = 0; c < ClassCount; ++c) {
    if (Size != ClassSizes[c]) continue;
    std::lock_guard<std::mutex> lock(lock_);
    if (counts_[c] < SlotsPerClass) {
      slots_[c][counts_[c]++] = TKqMemoryPiece{Buffer, Size};
      return;
    }
    // The class is full. Leaving the loop also releases the lock, so the buffer is freed outside
    // it.
    break;
  }
  FreeBuffer(Buffer);
}

// ClassSize must match a class exactly, otherwise the result is 0. The count may be outdated once
// the lock is released.
int TKqMemoryPool::CachedCount(int32_t ClassSize) const {
  for (int c = 0; c < ClassCount; ++c) {
    if (ClassSize != ClassSizes[c]) continue;
    std::lock_guard<std::mutex> lock(lock_);
    return counts_[c];
  }
  return 0;
}

// The acquire load pairs with the release store in PoolUnit, so a non-null result points to a
// fully built pool. Null means the pool is not yet started or already stopped, and callers must
// handle it.
TKqMemoryPool* KqMemoryPool() noexcept { return g_pool.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------
// TKqBufferSegment

TKqBufferSegment::~TKqBufferSegment() { ResetMemory(); }

// The segment becomes the buffer's owner and starts with an empty readable window; bytes become
// visible through SetEnd. Replacing a different held buffer goes through ResetMemory, which also
// unlinks the segment and zeroes its running index. Passing the same buffer again only resets the
// window.
void TKqBufferSegment::SetOwnedMemory(uint8_t* Buffer, int32_t Size) {
  if (buffer_ != nullptr && buffer_ != Buffer) ResetMemory();  // never drop a held buffer
  buffer_ = Buffer;
  bufferSize_ = Size;
  availableMemory_ = TKqMemoryRef{Buffer, 0, Size};
  end_ = 0;
  memory_ = TKqMemoryRef{Buffer, 0, 0};
}

// Gives the buffer back and clears the links, so anyone walking a chain must read the next segment
// before calling this. A second call does nothing, because buffer_ is then null.
void TKqBufferSegment::ResetMemory() {
  if (buffer_ != nullptr) {
    if (TKqMemoryPool* pool = KqMemoryPool())
      pool->ReturnBuffer(buffer_, bufferSize_);
    else
      FreeBuffer(buffer_);
  }
  buffer_ = nullptr;
  bufferSize_ = 0;
  next_ = nullptr;
  runningIndex_ = 0;
  end_ = 0;
  memory_ = TKqMemoryRef{};
  availableMemory_ = TKqMemoryRef{};
}

// Value is the filled length from the start of the available memory. Running indexes of later
// segments are not updated here; SetNext derives them from end_, so the end should be set before
// linking.
void TKqBufferSegment::SetEnd(int32_t Value) {
  if (Value < 0 || Value > availableMemory_.Length) throw ArgumentException();
  end_ = Value;
  memory_ = TKqMemoryRef{availableMemory_.Data, availableMemory_.Offset, Value};
}

void TKqBufferSegment::SetNext(TKqBufferSegment* Segment) {
  next_ = Segment;
  // Renumbers the whole tail, since each running index is the sum of the lengths before it. A
  // segment at 100 with end 40 puts its follower at 140. The walk stops at null or on coming back
  // to this segment, so a ring through it does not loop forever.
  for (TKqBufferSegment* prev = this; prev->next_ != nullptr && prev->next_ != this; prev = prev->next_)
    prev->next_->runningIndex_ = prev->runningIndex_ + prev->end_;
}

int64_t TKqBufferSegment::SegmentsLength(const TKqBufferSegment* StartSegment, int32_t StartIndex,
                                         const TKqBufferSegment* EndSegment, int32_t EndIndex) noexcept {
  // Running indexes make this a subtraction instead of a walk. From index 3 in a segment at 0 to
  // index 5 in a segment at 10 gives 10 + 5 - 0 - 3 = 12. Reversed positions give a negative
  // result.
  return EndSegment->runningIndex_ + EndIndex - StartSegment->runningIndex_ - StartIndex;
}

int64_t TKqBufferSegment::SegmentsLength(int64_t StartPosition, const TKqBufferSegment* EndSegment,
                                         int32_t EndIndex) noexcept {
  return EndSegment->runningIndex_ + EndIndex - StartPosition;
}

// ---------------------------------------------------------------------------
// TKqBufferSegmentStack

TKqBufferSegmentStack::TKqBufferSegmentStack(int32_t Capacity) {
  items_.reserve(static_cast<size_t>(std::max<int32_t>(Capacity, 4)));
}

bool TKqBufferSegmentStack::TryPop(std::unique_ptr<TKqBufferSegment>& Segment) {
  if (items_.empty()) {
    // Any segment the caller still held is destroyed, so false always comes with a null Segment.
    Segment.reset();
    return false;
  }
  Segment = std::move(items_.back());
  items_.pop_back();
  return true;
}

void TKqBufferSegmentStack::Push(std::unique_ptr<TKqBufferSegment> Segment) {
  if (items_.size() == items_.capacity()) items_.reserve(items_.capacity() * 2);
  items_.push_back(std::move(Segment));
}

// ---------------------------------------------------------------------------
// TKqReadOnlySequence

TKqReadOnlySequence::TKqReadOnlySequence(TKqBufferSegment* StartSegment, int32_t StartIndex,
                                         TKqBufferSegment* EndSegment, int32_t EndIndex)
    : startSegment_(StartSegment), startIndex_(StartIndex), endSegment_(EndSegment), endIndex_(EndIndex) {
  // Only nulls and negative indexes are refused. The caller must make sure that the end is
  // reachable from the start; walks raise if it is not.
  if (StartSegment == nullptr || EndSegment == nullptr || StartIndex < 0 || EndIndex < 0)
    throw ArgumentException();
}

int64_t TKqReadOnlySequence::Abs(const TKqSequencePosition& P) noexcept {
  return P.Segment->RunningIndex() + P.Index;
}

int64_t TKqReadOnlySequence::AbsStart() const noexcept { return startSegment_->RunningIndex() + startIndex_; }

int64_t TKqReadOnlySequence::AbsEnd() const noexcept { return endSegment_->RunningIndex() + endIndex_; }

int64_t TKqReadOnlySequence::GetSequenceLength() const noexcept {
  if (GetIsSingleSegment()) return int64_t{endIndex_} - startIndex_;
  return TKqBufferSegment::SegmentsLength(startSegment_, startIndex_, endSegment_, endIndex_);
}

bool TKqReadOnlySequence::Inside(const TKqSequencePosition& P) const noexcept {
  if (P.Segment == nullptr) return false;
  // Both ends count as inside. Across several segments only absolute positions are compared, so P
  // must come from this chain with its running indexes up to date.
  if (GetIsSingleSegment()) return P.Segment == startSegment_ && P.Index >= startIndex_ && P.Index <= endIndex_;
  const int64_t a = Abs(P);
  return a >= AbsStart() && a <= AbsEnd();
}

TKqMemoryRef TKqReadOnlySequence::GetFirst() const {
  const TKqMemoryRef& mem = startSegment_->Memory();
  if (GetIsSingleSegment()) return TKqMemoryRefHelper::SliceMemory(mem, startIndex_, endIndex_ - startIndex_);
  return TKqMemoryRefHelper::SliceMemoryFrom(mem, startIndex_);
}

// Moves Count bytes on from the given position. EndRule decides where a landing exactly on a
// segment boundary goes: with segments of 10 and 20 bytes, 10 steps from the start give index 0 of
// the second segment when false, and index 10 of the first when true. Starts use false and slice
// ends use true.
TKqSequencePosition TKqReadOnlySequence::Walk(TKqBufferSegment* Segment, int32_t Index, int64_t Count,
                                              bool EndRule) const {
  if (Segment->Memory().Length - Index < 0) throw ArgumentException(SPositionOutOfRange);
  for (;;) {
    // The end segment is limited by endIndex_, not by its filled length, so bytes past the window
    // are not reached.
    if (Segment == endSegment_) {
      if (Count > int64_t{endIndex_} - Index) throw ArgumentException();
      return {Segment, static_cast<int32_t>(Index + Count)};
    }
    const int64_t left = int64_t{Segment->Memory().Length} - Index;
    if (EndRule ? Count <= left : Count < left) return {Segment, static_cast<int32_t>(Index + Count)};
    Count -= left;
    Segment = Segment->NextSegment();
    Index = 0;
    if (Segment == nullptr) throw ArgumentException();
  }
}

TKqSequencePosition TKqReadOnlySequence::GetPosition(int64_t Offset) const {
  if (Offset < 0) throw ArgumentException("Offset");
  return Walk(startSegment_, startIndex_, Offset, false);
}

TKqSequencePosition TKqReadOnlySequence::GetPosition(int64_t Offset, const TKqSequencePosition& Origin) const {
  if (Offset < 0) throw ArgumentException("Offset");
  // An origin without a segment stands for the start of the sequence.
  if (Origin.Segment == nullptr) return GetPosition(Offset);
  if (Origin.Index < 0) throw ArgumentException(SPositionOutOfRange);
  if (Origin.Segment == endSegment_) {
    if (int64_t{endIndex_} - Origin.Index < Offset) throw ArgumentException("Offset");
    return {endSegment_, static_cast<int32_t>(Origin.Index + Offset)};
  }
  return Walk(Origin.Segment, Origin.Index, Offset, false);
}

// Searches the first piece, the whole middle segments, then the last one up to endIndex_. An empty
// position means the value was not found.
TKqSequencePosition TKqReadOnlySequence::PositionOf(uint8_t Value) const {
  TKqBufferSegment* seg = startSegment_;
  if (GetIsSingleSegment()) {
    const int32_t i = TKqMemoryRefHelper::IndexOf(GetFirst(), Value);
    return i < 0 ? TKqSequencePosition{} : TKqSequencePosition{seg, startIndex_ + i};
  }
  int32_t i = TKqMemoryRefHelper::IndexOf(GetFirst(), Value);
  if (i >= 0) return {seg, startIndex_ + i};
  for (seg = seg->NextSegment(); seg != endSegment_; seg = seg->NextSegment()) {
    if (seg == nullptr) throw InvalidOperationException(SEndNotReached);
    i = TKqMemoryRefHelper::IndexOf(seg->Memory(), Value);
    if (i >= 0) return {seg, i};
  }
  i = TKqMemoryRefHelper::IndexOf(TKqMemoryRefHelper::SliceMemory(seg->Memory(), 0, endIndex_), Value);
  return i < 0 ? TKqSequencePosition{} : TKqSequencePosition{seg, i};
}

// Hands out the piece at Position and advances Position to the next one. The end segment yields
// its piece with true and empties Position, so the following call returns false. Even an empty
// sequence gives one piece, of length 0.
bool TKqReadOnlySequence::TryGet(TKqSequencePosition& Position, TKqMemoryRef& Memory) const {
  TKqBufferSegment* seg = Position.Segment;
  if (seg == nullptr) {
    Memory = TKqMemoryRef{};
    return false;
  }
  if (seg == endSegment_) {
    Memory = TKqMemoryRefHelper::SliceMemory(seg->Memory(), Position.Index, endIndex_ - Position.Index);
    Position = TKqSequencePosition{};
    return true;
  }
  const TKqMemoryRef piece = TKqMemoryRefHelper::SliceMemoryFrom(seg->Memory(), Position.Index);
  // Checked before the outputs are written, so a broken chain leaves Position and Memory
  // unchanged.
  if (seg->NextSegment() == nullptr) throw InvalidOperationException(SEndNotReached);
  Memory = piece;
  Position = TKqSequencePosition{seg->NextSegment(), 0};
  return true;
}

TKqReadOnlySequence TKqReadOnlySequence::Slice(int64_t Start, int64_t Count) const {
  if (Start < 0 || Count < 0) throw ArgumentException("Start, Count");
  if (GetIsSingleSegment()) {
    const int64_t len = GetSequenceLength();
    if (Start > len) throw ArgumentException("Start");
    if (Count > len - Start) throw ArgumentException("Count");
    const int32_t from = static_cast<int32_t>(startIndex_ + Start);
    return {startSegment_, from, startSegment_, static_cast<int32_t>(from + Count)};
  }
  const TKqSequencePosition s = Walk(startSegment_, startIndex_, Start, false);
  // Once the start lies in the end segment, the count is checked directly against the window's
  // end.
  if (s.Segment == endSegment_) {
    if (int64_t{endIndex_} - s.Index < Count) throw ArgumentException("Count");
    return {s.Segment, s.Index, s.Segment, static_cast<int32_t>(s.Index + Count)};
  }
  // The end stays on the earlier segment at a boundary. With segments of 10 and 20 bytes, Slice(4,
  // 6) ends at index 10 of the first and does not involve the second.
  const TKqSequencePosition e = Walk(s.Segment, s.Index, Count, true);
  return {s.Segment, s.Index, e.Segment, e.Index};
}

TKqReadOnlySequence TKqReadOnlySequence::SliceToPosition(int64_t Start, const TKqSequencePosition& EndPos) const {
  if (Start < 0) throw ArgumentException("Start");
  if (EndPos.Index < 0) throw ArgumentException("EndPos");
  // A missing end position means the start of the sequence, so only Start 0 then succeeds and
  // gives an empty slice.
  const TKqSequencePosition e = EndPos.Segment != nullptr ? EndPos : GetStart();
  if (!Inside(e)) throw ArgumentException(SPositionOutOfRange);
  const int64_t distance = GetIsSingleSegment() ? int64_t{e.Index} - startIndex_ : Abs(e) - AbsStart();
  if (distance < Start) throw ArgumentException("Start");
  // A start walk would move past a segment's end and could land behind e.
  if (distance == Start) return {e.Segment, e.Index, e.Segment, e.Index};
  if (GetIsSingleSegment()) return {startSegment_, static_cast<int32_t>(startIndex_ + Start), e.Segment, e.Index};
  const TKqSequencePosition s = Walk(startSegment_, startIndex_, Start, false);
  return {s.Segment, s.Index, e.Segment, e.Index};
}

TKqReadOnlySequence TKqReadOnlySequence::SliceFromPositionCount(const TKqSequencePosition& StartPos,
                                                                int64_t Count) const {
  if (Count < 0) throw ArgumentException("Count");
  if (StartPos.Index < 0) throw ArgumentException("Start");
  const TKqSequencePosition s = StartPos.Segment != nullptr ? StartPos : GetStart();
  if (!Inside(s)) throw ArgumentException(SPositionOutOfRange);
  // Measured before walking, so a Count that is too large is refused whichever segment the
  // position is in.
  const int64_t remaining = GetIsSingleSegment() ? int64_t{endIndex_} - s.Index : AbsEnd() - Abs(s);
  if (remaining < Count) throw ArgumentException("Count");
  if (s.Segment == endSegment_) return {s.Segment, s.Index, s.Segment, static_cast<int32_t>(s.Index + Count)};
  const TKqSequencePosition e = Walk(s.Segment, s.Index, Count, true);
  return {s.Segment, s.Index, e.Segment, e.Index};
}

TKqReadOnlySequence TKqReadOnlySequence::SliceBetween(const TKqSequencePosition& StartPos,
                                                      const TKqSequencePosition& EndPos) const {
  // Unlike the other slices, a position without a segment is refused here, because Inside rejects
  // it.
  if (!Inside(StartPos) || !Inside(EndPos)) throw ArgumentException(SPositionOutOfRange);
  if (GetIsSingleSegment()) {
    if (StartPos.Index > EndPos.Index) throw ArgumentException(SPositionOutOfRange);
    return {StartPos.Segment, StartPos.Index, EndPos.Segment, EndPos.Index};
  }
  const int64_t a = Abs(StartPos);
  const int64_t b = Abs(EndPos);
  if (a > b) throw ArgumentException(SPositionOutOfRange);
  // Two positions on different segments can be equal: the end of one and index 0 of the next.
  // Using the start twice prevents an empty slice whose start segment comes after its end segment,
  // which a walk would never finish.
  if (a == b) return {StartPos.Segment, StartPos.Index, StartPos.Segment, StartPos.Index};
  return {StartPos.Segment, StartPos.Index, EndPos.Segment, EndPos.Index};
}

TKqReadOnlySequence TKqReadOnlySequence::SliceFromPosition(const TKqSequencePosition& StartPos) const {
  if (StartPos.Segment == nullptr) return *this;
  if (!Inside(StartPos)) throw ArgumentException(SPositionOutOfRange);
  return {StartPos.Segment, StartPos.Index, endSegment_, endIndex_};
}

TKqReadOnlySequence TKqReadOnlySequence::SliceFromOffset(int64_t Start) const {
  if (Start < 0) throw ArgumentException("Start");
  // Returning early keeps the start where it is; a walk of 0 bytes would step over an empty first
  // segment.
  if (Start == 0) return *this;
  const TKqSequencePosition s = GetPosition(Start);
  return {s.Segment, s.Index, endSegment_, endIndex_};
}

TBytes TKqReadOnlySequence::ToArray() const {
  TBytes out;
  out.reserve(static_cast<size_t>(std::max<int64_t>(GetSequenceLength(), 0)));
  TKqSequencePosition pos = GetStart();
  TKqMemoryRef piece;
  while (TryGet(pos, piece))
    if (piece.Length > 0) out.insert(out.end(), piece.Ptr(), piece.Ptr() + piece.Length);
  return out;
}

// ---------------------------------------------------------------------------
// TKqReadOnlyStream

TKqReadOnlyStream::TKqReadOnlyStream(const TKqReadOnlySequence* Sequence) : sequence_(Sequence) {
  // The stream keeps this pointer and reads the window's end through it on every call, so the
  // sequence and its segments must outlive the stream.
  if (Sequence == nullptr) throw ArgumentException("ReadOnlySequence");
  segment_ = Sequence->StartSegment();
  index_ = Sequence->StartIndex();
  absStart_ = segment_->RunningIndex() + index_;
}

int64_t TKqReadOnlyStream::CurrentPosition() const noexcept { return segment_->RunningIndex() + index_ - absStart_; }

// Returns fewer bytes than Count when the sequence ends first, and 0 at the end.
int64_t TKqReadOnlyStream::Read(void* Buffer, int64_t Count) {
  auto* out = static_cast<uint8_t*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    const bool last = segment_ == sequence_->EndSegment();
    const int64_t limit = last ? sequence_->EndIndex() : segment_->Memory().Length;
    const int64_t avail = limit - index_;
    // The current segment is used up or empty. Moving on happens only when more bytes are wanted,
    // and empty segments are skipped by repeating the loop.
    if (avail <= 0) {
      if (last) break;
      TKqBufferSegment* next = segment_->NextSegment();
      if (next == nullptr) throw InvalidOperationException(SEndNotReached);
      segment_ = next;
      index_ = 0;
      continue;
    }
    const int32_t n = static_cast<int32_t>(std::min(avail, Count - done));
    TKqMemoryRefHelper::CopyToBuffer(segment_->Memory(), index_, out + done, n);
    index_ += n;
    done += n;
  }
  return done;
}

int64_t TKqReadOnlyStream::Write(const void*, int64_t) { throw Exception("The stream is read-only"); }

void TKqReadOnlyStream::SetSize(int64_t) { throw Exception("The stream is read-only"); }

int64_t TKqReadOnlyStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  // Negative offsets are refused for every origin, so going back requires soBeginning, and from
  // soEnd only offset 0 can succeed.
  if (Offset < 0) throw ArgumentException("Offset");
  const int64_t size = GetSize();
  const int64_t position = CurrentPosition();
  int64_t target;
  switch (Origin) {
    case soBeginning: target = Offset; break;
    case soEnd: target = Offset + size; break;
    default: target = Offset + position; break;
  }
  // The end itself (target == size) is a valid position; only beyond it fails.
  if (target > size) throw EKqError(sePositionMoreSize);
  if (target == position) return target;
  // GetPosition counts from the sequence start, as target does, so the walk begins there for
  // backward and forward moves alike.
  const TKqSequencePosition p = sequence_->GetPosition(target);
  segment_ = p.Segment;
  index_ = p.Index;
  return target;
}

}  // namespace tavrin
