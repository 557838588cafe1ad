// The asynchronous byte pipe: segment chain management, commit, the reader's
// advance, waiting, cancellation, completion and callback delivery.
// Every exception that a caller must see is raised only after the lock has
// been released or through lock_guard unwinding, and callbacks run with no
// pipe lock held, so a callback may call back into the pipe.
#include "base/kq_pipes.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "base/clr_exceptions.h"
#include "base/kq_errors.h"

namespace tavrin {

namespace {

constexpr const char* kWritingAfterComplete = "Writing is not allowed after writer was completed";
constexpr const char* kReadingAfterComplete = "Reading is not allowed after reader was completed";
constexpr const char* kAdvancedPast = "The PipeReader has already advanced past the provided position";
constexpr const char* kNotCompleted = "Can not GetResult unless awaiter is completed";

}  // namespace

// ---------------------------------------------------------------------------
// Reader and writer: thin forwarders.

bool TKqPipeReader::TryRead(TKqReadResult& Result) { return pipe_->TryRead(Result); }
// Blocks the calling thread for up to TimeoutMs when no data is ready. The outcome comes back as
// the return value or as an exception raised after the pipe's lock is released.
TKqReadResult TKqPipeReader::Read(uint32_t TimeoutMs, TKqCancellationToken* Token) {
  return pipe_->Read(TimeoutMs, Token);
}
TKqReadResult TKqPipeReader::GetReadResult() { return pipe_->GetReadResult(); }
// Passing Consumed twice says that nothing beyond it was looked at. With 100 readable bytes and
// Consumed at 40, the next read returns at once with the other 60.
void TKqPipeReader::AdvanceTo(const TKqSequencePosition& Consumed) { pipe_->AdvanceTo(Consumed, Consumed); }
// Examined may lie past Consumed. With 100 readable bytes, Consumed at 40 and Examined at 100, the
// 60 bytes stay in the pipe, but the next read waits until the writer commits more, completes, or
// the read is cancelled.
void TKqPipeReader::AdvanceTo(const TKqSequencePosition& Consumed, const TKqSequencePosition& Examined) {
  pipe_->AdvanceTo(Consumed, Examined);
}
void TKqPipeReader::CancelPendingRead() { pipe_->CancelPendingRead(); }
void TKqPipeReader::Complete(std::unique_ptr<Exception> E) { pipe_->CompleteReader(std::move(E)); }
void TKqPipeReader::OnReadCompleted(const TThreadMethod& Method) { pipe_->OnReadCompleted(Method); }
void TKqPipeReader::OnWriterCompleted(const TKqPipeCompletedEvent& Method) { pipe_->OnWriterCompleted(Method); }

TKqMemoryRef TKqPipeWriter::GetMemory(int32_t SizeHint) { return pipe_->GetMemory(SizeHint); }
void TKqPipeWriter::Advance(int32_t Count) { pipe_->Advance(Count); }
TKqFlushResult TKqPipeWriter::Flush(uint32_t TimeoutMs, TKqCancellationToken* Token) {
  return pipe_->Flush(TimeoutMs, Token);
}
TKqFlushResult TKqPipeWriter::Write(const void* Buffer, int32_t Count, uint32_t TimeoutMs,
                                    TKqCancellationToken* Token) {
  return pipe_->Write(Buffer, Count, TimeoutMs, Token);
}
TKqFlushResult TKqPipeWriter::GetFlushResult() { return pipe_->GetFlushResult(); }
void TKqPipeWriter::CancelPendingFlush() { pipe_->CancelPendingFlush(); }
void TKqPipeWriter::Complete(std::unique_ptr<Exception> E) { pipe_->CompleteWriter(std::move(E)); }
void TKqPipeWriter::OnFlushCompleted(const TThreadMethod& Method) { pipe_->OnFlushCompleted(Method); }
void TKqPipeWriter::OnReaderCompleted(const TKqPipeCompletedEvent& Method) { pipe_->OnReaderCompleted(Method); }

// ---------------------------------------------------------------------------
// Life cycle.

TKqPipe::TKqPipe(const TKqPipeOptions& Options)
    : minimumSegmentSize_(Options.MinimumSegmentSize),
      pauseWriterThreshold_(Options.PauseWriterThreshold == -1 ? int64_t{64} * Options.MinimumSegmentSize
                                                               : Options.PauseWriterThreshold),
      resumeWriterThreshold_(Options.ResumeWriterThreshold == -1 ? int64_t{16} * Options.MinimumSegmentSize
                                                                 : Options.ResumeWriterThreshold),
      readerSide_(Bit(sAwaiting), false),
      reader_(this),
      writer_(this) {}

TKqPipe::~TKqPipe() {
  {
    TLock guard(lock_);
    // Registered callbacks carry this pipe's address, so they are removed before the object goes
    // away.
    ForgetTokens();
    CompletePipe();
  }
  readerSide_.Event.SetEvent();
  writerSide_.Event.SetEvent();
}

// Makes a finished pipe usable again. CompletePipe sets disposed_ once both sides are complete and
// has by then freed the chain, so only flags, counters and indexes need starting values here.
void TKqPipe::Reset() {
  TLock guard(lock_);
  if (!disposed_)
    throw InvalidOperationException("Both reader and writer has to be completed to be able to reset the pipe");
  disposed_ = false;
  readerSide_.Error.reset();
  writerSide_.Error.reset();
  ForgetTokens();
  // A fresh reader has nothing to read and must wait, while a fresh writer may go ahead. The
  // events are derived from these states, so the states are stored first.
  readerSide_.State.store(Bit(sAwaiting));
  writerSide_.State.store(0);
  UpdateReaderEvent();
  UpdateWriterEvent();
  readerSide_.Continuation = TThreadMethod();
  writerSide_.Continuation = TThreadMethod();
  operations_.store(0);
  unconsumedBytes_ = 0;
  unflushedBytes_ = 0;
  lastExaminedIndex_ = -1;
  readHeadIndex_ = 0;
  readTailIndex_ = 0;
  writingHeadMemory_ = TKqMemoryRef();
  writingHeadBytesBuffered_ = 0;
}

// Frees the whole chain and its rented memory. Callers already hold lock_, so the lock must allow
// re-entry by the same thread. disposed_ makes a second call return without touching anything.
void TKqPipe::CompletePipe() {
  TLock guard(lock_);
  if (disposed_) return;
  disposed_ = true;
  heldTail_ = nullptr;
  heldTailEnd_ = -1;
  TKqBufferSegment* s = readHead_ ? readHead_ : (readTail_ ? readTail_ : writingHead_);
  while (s) {
    // The successor is read first because owned destroys the segment at the end of each pass.
    TKqBufferSegment* next = s->NextSegment();
    std::unique_ptr<TKqBufferSegment> owned(s);
    owned->ResetMemory();
    s = next;
  }
  readHead_ = readTail_ = writingHead_ = nullptr;
  readHeadIndex_ = readTailIndex_ = 0;
  writingHeadMemory_ = TKqMemoryRef();
  writingHeadBytesBuffered_ = 0;
  lastExaminedIndex_ = -1;
}

// Clears both token slots. Unregister is given the same method and object that AwaitSide
// registered through CancelCallback, so the two must stay in step.
void TKqPipe::ForgetTokens() {
  if (readerSide_.Token) readerSide_.Token->Unregister(KqMethodCallback<&TKqPipe::CancelPendingRead>(this));
  if (writerSide_.Token) writerSide_.Token->Unregister(KqMethodCallback<&TKqPipe::CancelPendingFlush>(this));
  readerSide_.Token = nullptr;
  writerSide_.Token = nullptr;
}

// ---------------------------------------------------------------------------
// Helpers under the lock.

bool TKqPipe::ReaderMustWait() const noexcept {
  // The state is loaded once, so both bits are tested on the same snapshot. A cancellation
  // overrides waiting: with sAwaiting and sCanceled both set the reader may go on, and it learns
  // of the cancellation from its result.
  uint8_t s = readerSide_.State.load();
  return (s & Bit(sAwaiting)) && !(s & Bit(sCanceled));
}

bool TKqPipe::WriterMustWait() const noexcept {
  uint8_t s = writerSide_.State.load();
  return (s & Bit(sAwaiting)) && !(s & Bit(sCanceled));
}

// The event mirrors ReaderMustWait, so this has to follow a change of the reader's sAwaiting or
// sCanceled bit. Without it a blocked reader would sleep on, or a later one would not block.
void TKqPipe::UpdateReaderEvent() {
  if (ReaderMustWait())
    readerSide_.Event.ResetEvent();
  else
    readerSide_.Event.SetEvent();
}

void TKqPipe::UpdateWriterEvent() {
  if (WriterMustWait())
    writerSide_.Event.ResetEvent();
  else
    writerSide_.Event.SetEvent();
}

// Walks the links and compares pointers without dereferencing Target. A null Start gives false,
// which AdvanceTo relies on when the chain is empty.
bool TKqPipe::InChain(const TKqBufferSegment* Start, const TKqBufferSegment* Target) noexcept {
  for (const TKqBufferSegment* s = Start; s; s = s->NextSegment())
    if (s == Target) return true;
  return false;
}

// Rents the larger of the two sizes: with a minimum of 4096, a hint of 10000 asks for 10000 and a
// hint of 0 asks for 4096. As a side effect writingHeadMemory_ already points into the new
// segment, so the caller must link it as the writing head straight away.
TKqBufferSegment* TKqPipe::AllocateSegment(int32_t SizeHint) {
  TKqMemoryPool* pool = KqMemoryPool();
  if (!pool) throw InvalidOperationException("Internal Error");
  std::unique_ptr<TKqBufferSegment> segment;
  // A spare segment object is reused when there is one. The unique_ptr frees it if Rent throws.
  if (!spareSegments_.TryPop(segment)) segment = std::make_unique<TKqBufferSegment>();
  int32_t realSize = 0;
  uint8_t* buffer = pool->Rent(std::max(minimumSegmentSize_, SizeHint), realSize);
  segment->SetOwnedMemory(buffer, realSize);
  writingHeadMemory_ = segment->AvailableMemory();
  return segment.release();  // owned by the chain from here on
}

// Gives up the segment's memory first, so spares hold no rented buffer. Once SpareSegmentsMax
// spares are kept, the segment object is destroyed when owned goes out of scope.
void TKqPipe::ReleaseSegment(TKqBufferSegment* Segment) {
  std::unique_ptr<TKqBufferSegment> owned(Segment);
  owned->ResetMemory();
  if (spareSegments_.Count() < SpareSegmentsMax) spareSegments_.Push(std::move(owned));
}

// Guarantees a writing head with room for SizeHint bytes. With 10 bytes left, a hint of 0 keeps
// the current segment, while a hint of 20 closes it and chains a new one, leaving those 10 bytes
// unused.
void TKqPipe::EnsureWritingHead(int32_t SizeHint) {
  if (!writingHead_) {
    TKqBufferSegment* segment = AllocateSegment(SizeHint);
    readHead_ = readTail_ = writingHead_ = segment;
    readHeadIndex_ = readTailIndex_ = 0;
    // A new chain counts positions from 0, so the examined mark starts there too. A value of -1
    // means there is no mark, and AdvanceTo then skips the accounting.
    lastExaminedIndex_ = 0;
  } else if (writingHeadMemory_.Length == 0 || writingHeadMemory_.Length < SizeHint) {
    ChainWritingHead(AllocateSegment(SizeHint));
  }
}

// The end as the writer sees it. For the segment a reader currently holds, End() may lag behind
// the value kept in heldTailEnd_, so writer code has to ask here.
int32_t TKqPipe::SegmentEnd(const TKqBufferSegment* Segment) const {
  return (Segment == heldTail_ && heldTailEnd_ >= 0) ? heldTailEnd_ : Segment->End();
}

// Moves a segment's end, except that the end of the reader's last segment is parked in
// heldTailEnd_ until ApplyHeldEnd. If a reader holds 100 bytes and 50 more are committed to that
// segment, End() stays 100 and heldTailEnd_ becomes 150.
void TKqPipe::SetSegmentEnd(TKqBufferSegment* Segment, int32_t Value) {
  if (Segment != heldTail_) {
    Segment->SetEnd(Value);
    return;
  }
  if (Value < 0 || Value > Segment->AvailableMemory().Length) throw ArgumentException();
  heldTailEnd_ = Value;  // the reader reads this segment's fields right now
}

// Closes the current head by counting its buffered bytes into its end, then links the new segment
// behind it. The end must be set first because the new running index is built from it.
void TKqPipe::ChainWritingHead(TKqBufferSegment* Segment) {
  SetSegmentEnd(writingHead_, SegmentEnd(writingHead_) + writingHeadBytesBuffered_);
  writingHeadBytesBuffered_ = 0;
  writingHead_->SetNext(Segment);
  // SetNext counted with the segment's own end, which may be kept back.
  Segment->SetRunningIndex(writingHead_->RunningIndex() + SegmentEnd(writingHead_));
  writingHead_ = Segment;
}

// Publishes a parked end to the segment itself. It belongs to moments when the reader is not
// walking the segment: the start of a read, an advance, or the reader's completion. -1 marks that
// nothing is parked.
void TKqPipe::ApplyHeldEnd() {
  if (heldTail_ && heldTailEnd_ >= 0) heldTail_->SetEnd(heldTailEnd_);
  heldTailEnd_ = -1;
}

// Makes the bytes written since the last commit readable and ends the write in progress. Returns
// false when there were none; the reader's state is then unchanged and its continuation stays
// where it is.
bool TKqPipe::Commit() {
  Exclude(operations_, Bit(soWriting));
  if (unflushedBytes_ == 0) return false;
  SetSegmentEnd(writingHead_, SegmentEnd(writingHead_) + writingHeadBytesBuffered_);
  // The readable range now ends at the writer's position. Segments chained since the last commit
  // become reachable by this move.
  readTail_ = writingHead_;
  readTailIndex_ = SegmentEnd(writingHead_);
  int64_t old = unconsumedBytes_;
  unconsumedBytes_ += unflushedBytes_;
  // The writer is paused only when this commit crosses the threshold. With a default built from
  // segments of 4096 bytes the limit is 262144, so going from 260000 to 263000 pauses it. A
  // completed reader would never advance and lift the pause, so then none is set.
  if (pauseWriterThreshold_ > 0 && old < pauseWriterThreshold_ && unconsumedBytes_ >= pauseWriterThreshold_ &&
      !Has(readerSide_.State, Bit(sComplited))) {
    Include(writerSide_.State, Bit(sAwaiting));
    UpdateWriterEvent();
  }
  unflushedBytes_ = 0;
  writingHeadBytesBuffered_ = 0;
  // New bytes end the reader's wait. The stored continuation is left for the caller to take and
  // run after unlocking.
  Exclude(readerSide_.State, Bit(sAwaiting));
  UpdateReaderEvent();
  return true;
}

// Taking empties the slot, so one registration runs at most once.
TThreadMethod TKqPipe::TakeReadContinuation() { return std::exchange(readerSide_.Continuation, TThreadMethod()); }
TThreadMethod TKqPipe::TakeFlushContinuation() { return std::exchange(writerSide_.Continuation, TThreadMethod()); }

// Fills the result under the lock, but hands a writer's error back in Pending so that the caller
// raises it after unlocking. That path returns before a reading flag is set, so no AdvanceTo is
// owed for it.
void TKqPipe::BuildReadResult(TKqReadResult& Result, std::unique_ptr<Exception>& Pending) {
  // Checked before anything changes, so a refused read loses no cancellation.
  if (Has(operations_, Bit(soReading))) throw InvalidOperationException("Reading is already in progress");
  bool canceled = Has(readerSide_.State, Bit(sCanceled));
  Result.IsCanceled = canceled;
  Exclude(readerSide_.State, Bit(sCanceled));
  // With the cancellation used up, sAwaiting counts again. If it is still set, the event is reset
  // and the next read blocks.
  UpdateReaderEvent();
  Result.IsCompleted = Has(writerSide_.State, Bit(sComplited));
  if (writerSide_.Error) {
    Pending = std::move(writerSide_.Error);  // raised once, by this read
    return;
  }
  ApplyHeldEnd();
  Result.Buffer = readHead_
                      ? std::make_unique<TKqReadOnlySequence>(readHead_, readHeadIndex_, readTail_, readTailIndex_)
                      : nullptr;
  // From here until the advance, commits into this segment park its new end instead of changing
  // what the reader is walking through.
  heldTail_ = readHead_ ? readTail_ : nullptr;
  // soReading blocks a further read until the advance. A cancelled read sets soTryReading instead,
  // which AdvanceTo also accepts but which does not block another read, so the reader may simply
  // read again.
  Include(operations_, Bit(canceled ? soTryReading : soReading));
}

// Mirrors BuildReadResult for the writer: the cancellation is reported once, and the reader's
// error is moved out so that one call raises it.
void TKqPipe::BuildFlushResult(TKqFlushResult& Result, std::unique_ptr<Exception>& Pending) {
  Result.IsCanceled = Has(writerSide_.State, Bit(sCanceled));
  Exclude(writerSide_.State, Bit(sCanceled));
  UpdateWriterEvent();
  Result.IsCompleted = Has(readerSide_.State, Bit(sComplited));
  if (readerSide_.Error) Pending = std::move(readerSide_.Error);
}

// ---------------------------------------------------------------------------
// Delivery (no lock held).

void TKqPipe::Deliver(const TThreadMethod& Method) {
  if (!Method) return;
  // The mode is loaded once so that the test and the Notify call agree even if another thread
  // changes it meanwhile.
  TKqEventCallMode mode = eventCallMode_.load();
  if (mode == ecDirectly) {
    Method();
    return;
  }
  if (mode == ecAsynchronous) InitAsyncEventProcessor();
  TKqAsyncEvent::Notify(std::make_unique<TKqExecMethodAsyncEvent>(this, Method), mode);
}

void TKqPipe::DeliverCompleted(const TKqPipeCompletedEvent& Method, const Exception* E) {
  if (!Method) return;
  TKqEventCallMode mode = eventCallMode_.load();
  if (mode == ecDirectly) {
    Method(E);
    return;
  }
  if (mode == ecAsynchronous) InitAsyncEventProcessor();
  // The event gets its own clone because CompleteSide frees the original soon after this returns,
  // possibly before a queued event has run.
  TKqAsyncEvent::Notify(std::make_unique<TKqExecWithExceptionAsyncEvent>(this, Method, CloneKqException(E)), mode);
}

void TKqExecMethodAsyncEvent::DoHandler() {
  if (method_) method_();
}

void TKqExecWithExceptionAsyncEvent::DoHandler() {
  if (method_) method_(exception_.get());
}

// ---------------------------------------------------------------------------
// The mirrored halves.

void TKqPipe::UpdateEvent(TSide& Side) {
  if (&Side == &readerSide_)
    UpdateReaderEvent();
  else
    UpdateWriterEvent();
}

// Both completions share this path. PrepareUnderLock does the side's own closing work: the writer
// commits its last bytes, the reader ends its read. It must run before the completed bit is set
// and before CompletePipe can free the chain.
template <class Prepare>
void TKqPipe::CompleteSide(TSide& Self, TSide& Other, std::unique_ptr<Exception> E, Prepare&& PrepareUnderLock) {
  TKqPipeCompletedEvent callback;
  std::unique_ptr<Exception> taken;
  TThreadMethod continuation;
  {
    TLock guard(lock_);
    PrepareUnderLock();
    Self.Error = std::move(E);
    Include(Self.State, Bit(sComplited));
    // A completed side will not wake the other one later, so the other side's wait ends now.
    Exclude(Other.State, Bit(sAwaiting));
    UpdateEvent(Other);
    if (Has(Other.State, Bit(sComplited))) CompletePipe();
    callback = Self.OnCompleted;
    if (callback) taken = std::move(Self.Error);  // the callback gets it instead of the other side's next call
    // Taken under the lock, so a registration in WhenReady is either seen here or finds the new
    // state.
    continuation = std::exchange(Other.Continuation, TThreadMethod());
  }
  std::exception_ptr failure;
  try {
    DeliverCompleted(callback, taken.get());
  } catch (...) {
    // The other side's continuation must still run when the completion callback throws, so the
    // exception is kept and raised again at the end.
    failure = std::current_exception();
  }
  taken.reset();
  Deliver(continuation);
  if (failure) std::rethrow_exception(failure);
}

TKqCallback TKqPipe::CancelCallback(TSide& Side) {
  return &Side == &readerSide_ ? KqMethodCallback<&TKqPipe::CancelPendingRead>(this)
                               : KqMethodCallback<&TKqPipe::CancelPendingFlush>(this);
}

// Blocks with no pipe lock held, since the thread that ends the wait needs that lock. The caller
// has already stored Token in Side.Token. When the event is signalled, the token stays registered
// until the matching Get...Result call drops it.
void TKqPipe::AwaitSide(TSide& Side, uint32_t TimeoutMs, TKqCancellationToken* Token, const char* Action) {
  if (Token) Token->Register(CancelCallback(Side));
  if (Side.Event.WaitFor(TimeoutMs) != TWaitResult::wrTimeout) return;
  {
    TLock guard(lock_);
    // The slot is compared again under the lock because another thread may have emptied it after
    // the timeout. Committed bytes and the waiting state are untouched, so a later call can still
    // get the data.
    if (Token && Side.Token == Token) {
      Token->Unregister(CancelCallback(Side));
      Side.Token = nullptr;
    }
  }
  throw OperationCanceledException(Format("The %s timed out after %u milliseconds", Action, TimeoutMs));
}

// Empties the slot before the token can throw, so a cancelled token is not left behind. Callers
// run this before building a result, so the exception takes no data from the pipe.
void TKqPipe::DropToken(TSide& Side) {
  if (TKqCancellationToken* token = std::exchange(Side.Token, nullptr)) {
    token->Unregister(CancelCallback(Side));
    token->ThrowIfCancellationRequested();
  }
}

// Ends a current wait, or if there is none, makes the next read or flush return with IsCanceled
// set. No exception is raised by the flag itself.
void TKqPipe::CancelPending(TSide& Side) {
  TThreadMethod continuation;
  {
    TLock guard(lock_);
    Include(Side.State, Bit(sCanceled));
    UpdateEvent(Side);
    continuation = std::exchange(Side.Continuation, TThreadMethod());
  }
  Deliver(continuation);
}

// Stores Method if the side has to wait, otherwise delivers it at once. Test and store share one
// lock with Commit and AdvanceTo, so a wake-up cannot slip in between. There is one slot, so a
// later registration replaces an earlier one.
void TKqPipe::WhenReady(TSide& Side, const TThreadMethod& Method) {
  {
    TLock guard(lock_);
    if (&Side == &readerSide_ ? ReaderMustWait() : WriterMustWait()) {
      Side.Continuation = Method;
      return;
    }
  }
  Deliver(Method);
}

// A callback registered after the side has completed runs at once and gets a null exception. An
// error still held in Side.Error stays there for the other side's next call.
void TKqPipe::WhenCompleted(TSide& Side, const TKqPipeCompletedEvent& Method) {
  if (!Method) throw ArgumentException("Event");
  {
    TLock guard(lock_);
    if (!Has(Side.State, Bit(sComplited))) {
      Side.OnCompleted = Method;
      return;
    }
  }
  DeliverCompleted(Method, nullptr);
}

// ---------------------------------------------------------------------------
// Writer side.

TKqMemoryRef TKqPipe::GetMemory(int32_t SizeHint) {
  if (Has(writerSide_.State, Bit(sComplited))) throw InvalidOperationException(kWritingAfterComplete);
  if (SizeHint < 0) throw ArgumentException("SizeHint");
  // Without the lock: while a write is in progress only this (the writer's)
  // thread changes the writing head and its memory, and the flag is atomic.
  if (Has(operations_, Bit(soWriting))) {
    TKqMemoryRef memory = writingHeadMemory_;
    if (memory.Length > 0 && memory.Length >= SizeHint) return memory;
  }
  TLock guard(lock_);
  if (Has(writerSide_.State, Bit(sComplited))) throw InvalidOperationException(kWritingAfterComplete);
  // While this flag is set, AdvanceTo keeps the writing head even when the reader has consumed all
  // of it. Clearing it is Commit's job.
  Include(operations_, Bit(soWriting));
  EnsureWritingHead(SizeHint);
  return writingHeadMemory_;
}

// Counts bytes already placed in the memory from GetMemory. They stay invisible to the reader
// until a commit. Count may be 0 but not more than what is left, and slicing makes the next
// GetMemory continue behind them.
void TKqPipe::Advance(int32_t Count) {
  TLock guard(lock_);
  if (Has(writerSide_.State, Bit(sComplited))) throw InvalidOperationException(kWritingAfterComplete);
  if (Count < 0 || Count > writingHeadMemory_.Length) throw ArgumentException("Count");
  unflushedBytes_ += Count;
  writingHeadBytesBuffered_ += Count;
  writingHeadMemory_ = TKqMemoryRefHelper::SliceMemoryFrom(writingHeadMemory_, Count);
}

// The lock is a unique_lock because FinishFlush has to release it before it runs callbacks or
// waits.
TKqFlushResult TKqPipe::Flush(uint32_t TimeoutMs, TKqCancellationToken* Token) {
  std::unique_lock<TCriticalSection> lock(lock_);
  bool committed = Commit();
  return FinishFlush(lock, committed, TimeoutMs, Token);
}

TKqFlushResult TKqPipe::Write(const void* Buffer, int32_t Count, uint32_t TimeoutMs, TKqCancellationToken* Token) {
  if (Has(writerSide_.State, Bit(sComplited))) throw InvalidOperationException(kWritingAfterComplete);
  if (Count < 0 || (Count > 0 && !Buffer)) throw ArgumentException("Count");
  std::unique_lock<TCriticalSection> lock(lock_);
  if (Has(writerSide_.State, Bit(sComplited))) throw InvalidOperationException(kWritingAfterComplete);
  Include(operations_, Bit(soWriting));
  // A hint of 0 still replaces a full head, so the loop below starts with room to copy into.
  EnsureWritingHead(0);
  const uint8_t* source = static_cast<const uint8_t*>(Buffer);
  int32_t left = Count;
  // Fills the head and chains a new segment while bytes are left. With segments of 4096 bytes,
  // 5000 bytes go in as 4096 and 904. The break avoids chaining an empty segment after the last
  // piece.
  while (left > 0) {
    int32_t n = std::min(left, writingHeadMemory_.Length);
    std::memcpy(writingHeadMemory_.Ptr(), source, static_cast<size_t>(n));
    unflushedBytes_ += n;
    writingHeadBytesBuffered_ += n;
    writingHeadMemory_ = TKqMemoryRefHelper::SliceMemoryFrom(writingHeadMemory_, n);
    source += n;
    left -= n;
    if (left == 0) break;
    ChainWritingHead(AllocateSegment(0));
  }
  bool committed = Commit();
  return FinishFlush(lock, committed, TimeoutMs, Token);
}

// Shared tail of Flush and Write. Entered with the lock held, it decides under it whether the
// writer must pause, releases it, wakes the reader, and only then throws, returns or waits.
TKqFlushResult TKqPipe::FinishFlush(std::unique_lock<TCriticalSection>& Lock, bool Committed, uint32_t TimeoutMs,
                                    TKqCancellationToken* Token) {
  TKqFlushResult result;
  std::unique_ptr<Exception> pending;
  bool canceled = Token && Token->IsCancellationRequested();
  bool mustWait = false;
  if (!canceled) {
    mustWait = WriterMustWait();
    if (!mustWait)
      BuildFlushResult(result, pending);
    else if (Token)
      writerSide_.Token = Token;
  }
  TThreadMethod continuation = Committed ? TakeReadContinuation() : TThreadMethod();
  // The reader needs the lock to consume bytes and lift the pause, so holding it during the wait
  // would block both sides.
  Lock.unlock();
  // The committed bytes reach the reader even when this flush then fails.
  Deliver(continuation);
  if (canceled) Token->ThrowIfCancellationRequested();
  if (pending) RaiseKqException(*pending);
  if (!mustWait) return result;

  AwaitSide(writerSide_, TimeoutMs, Token, "writing");
  return GetFlushResult();
}

// Finishes a flush that had to wait, and can also be called from a flush continuation. It refuses
// while the writer is still paused.
TKqFlushResult TKqPipe::GetFlushResult() {
  TKqFlushResult result;
  std::unique_ptr<Exception> pending;
  {
    TLock guard(lock_);
    if (WriterMustWait()) throw InvalidOperationException(kNotCompleted);
    DropToken(writerSide_);
    BuildFlushResult(result, pending);
  }
  if (pending) RaiseKqException(*pending);
  return result;
}

void TKqPipe::CancelPendingFlush() { CancelPending(writerSide_); }

void TKqPipe::OnFlushCompleted(const TThreadMethod& Method) { WhenReady(writerSide_, Method); }

void TKqPipe::OnReaderCompleted(const TKqPipeCompletedEvent& Method) { WhenCompleted(readerSide_, Method); }

void TKqPipe::CompleteWriter(std::unique_ptr<Exception> E) {
  // Bytes advanced but not flushed are committed first, so the reader still gets them after
  // completion.
  CompleteSide(writerSide_, readerSide_, std::move(E), [this] { Commit(); });
}

// ---------------------------------------------------------------------------
// Reader side.

bool TKqPipe::TryRead(TKqReadResult& Result) {
  // The first test avoids taking the lock. It is repeated under the lock because the reader may be
  // completed by another thread in between.
  if (Has(readerSide_.State, Bit(sComplited))) throw InvalidOperationException(kReadingAfterComplete);
  std::unique_ptr<Exception> pending;
  {
    TLock guard(lock_);
    if (Has(readerSide_.State, Bit(sComplited))) throw InvalidOperationException(kReadingAfterComplete);
    // Returns false without touching Result, so no AdvanceTo is owed.
    if (ReaderMustWait()) return false;
    Result = TKqReadResult();
    BuildReadResult(Result, pending);
  }
  if (pending) RaiseKqException(*pending);
  return true;
}

// Returns at once when data, completion or a cancellation is already there; otherwise it waits and
// lets GetReadResult build the result. A token cancelled beforehand throws before any pipe state
// changes.
TKqReadResult TKqPipe::Read(uint32_t TimeoutMs, TKqCancellationToken* Token) {
  if (Has(readerSide_.State, Bit(sComplited))) throw InvalidOperationException(kReadingAfterComplete);
  if (Token) Token->ThrowIfCancellationRequested();
  TKqReadResult result;
  std::unique_ptr<Exception> pending;
  bool mustWait;
  {
    TLock guard(lock_);
    if (Has(readerSide_.State, Bit(sComplited))) throw InvalidOperationException(kReadingAfterComplete);
    mustWait = ReaderMustWait();
    if (!mustWait)
      BuildReadResult(result, pending);
    else if (Token)
      readerSide_.Token = Token;
  }
  if (!mustWait) {
    if (pending) RaiseKqException(*pending);
    return result;
  }
  AwaitSide(readerSide_, TimeoutMs, Token, "reading");
  return GetReadResult();
}

TKqReadResult TKqPipe::GetReadResult() {
  TKqReadResult result;
  std::unique_ptr<Exception> pending;
  {
    TLock guard(lock_);
    if (Has(readerSide_.State, Bit(sComplited))) throw InvalidOperationException(kReadingAfterComplete);
    if (ReaderMustWait()) throw InvalidOperationException(kNotCompleted);
    DropToken(readerSide_);
    BuildReadResult(result, pending);
  }
  if (pending) RaiseKqException(*pending);
  return result;
}

// Ends a read: Consumed gives up memory, Examined drives the flow control and decides whether the
// next read waits. The work runs in a fixed order of checks, byte accounting, then releasing
// segments, since the accounting still needs the positions' segments.
void TKqPipe::AdvanceTo(const TKqSequencePosition& Consumed, const TKqSequencePosition& ExaminedIn) {
  if (Has(readerSide_.State, Bit(sComplited))) throw InvalidOperationException(kReadingAfterComplete);
  // An advance that names no examined position examined what it consumed.
  const TKqSequencePosition Examined = ExaminedIn.IsEmpty() ? Consumed : ExaminedIn;

  bool resumeWriter = false;
  TThreadMethod continuation;
  {
    TLock guard(lock_);
    if (Has(readerSide_.State, Bit(sComplited))) throw InvalidOperationException(kReadingAfterComplete);
    // The real end is needed below. If 100 bytes were read and 50 more were committed meanwhile,
    // the end becomes 150, so Consumed at 100 keeps the segment instead of releasing it with
    // unread bytes.
    ApplyHeldEnd();  // this thread is the one reading the held segment
    // Every check comes before the first change: a refused advance leaves
    // the pipe as it was.
    if (!Has(operations_, Bit(soReading)) && !Has(operations_, Bit(soTryReading)))
      throw InvalidOperationException("No reading operation to complete");
    if (!Consumed.IsEmpty()) {
      // Consumed must lie in the live chain, not before the current start and not past its
      // segment's end.
      if (!readHead_ || !InChain(readHead_, Consumed.Segment) ||
          (Consumed.Segment == readHead_ && Consumed.Index < readHeadIndex_) ||
          Consumed.Index > Consumed.Segment->End())
        throw InvalidOperationException(kAdvancedPast);
    }
    // Positions are compared only once both are known to lie in the chain.
    if (!Examined.IsEmpty() && !InChain(readHead_, Examined.Segment))
      throw InvalidOperationException("The examined position cannot be less than the previously examined position");
    if (!Consumed.IsEmpty() && !Examined.IsEmpty() &&
        TKqBufferSegment::SegmentsLength(Consumed.Segment, Consumed.Index, Examined.Segment, Examined.Index) < 0)
      throw InvalidOperationException("The examined position must be greater than or equal to the consumed position");
    int64_t examinedAbs = 0;
    const bool countExamined = !Examined.IsEmpty() && lastExaminedIndex_ >= 0;
    if (countExamined) {
      // Positions become absolute through the running index: a segment starting at 4096 with index
      // 100 gives 4196. With the last mark at 4000, that is 196 newly examined bytes.
      examinedAbs = Examined.Segment->RunningIndex() + Examined.Index;
      int64_t examinedBytes = examinedAbs - lastExaminedIndex_;
      if (examinedBytes < 0 || examinedBytes > unconsumedBytes_)
        throw InvalidOperationException("The examined position cannot be less than the previously examined position");
    }

    // Worked out before the release step, which may move readTail_.
    const bool examinedEverything = Examined.Segment == readTail_ && Examined.Index == readTailIndex_;
    if (countExamined) {
      int64_t old = unconsumedBytes_;
      // The count falls by examined bytes, not consumed ones. With 1000 bytes pending, examining
      // all and consuming none brings it to 0, so a reader that needs more data than the pause
      // limit can still let the writer continue.
      unconsumedBytes_ -= examinedAbs - lastExaminedIndex_;
      lastExaminedIndex_ = examinedAbs;
      // The writer resumes when the count drops across the threshold: with 65536, going from 70000
      // to 60000 lifts the pause.
      if (old >= resumeWriterThreshold_ && unconsumedBytes_ < resumeWriterThreshold_) {
        Exclude(writerSide_.State, Bit(sAwaiting));
        UpdateWriterEvent();
        resumeWriter = true;
      }
    }

    if (!Consumed.IsEmpty()) {
      TKqBufferSegment* const first = readHead_;
      TKqBufferSegment* const segment = Consumed.Segment;
      bool releaseConsumed = false;
      if (Consumed.Index == segment->End()) {
        // The writer has moved on, so a next segment exists and this one can go. If the tail was
        // here too, it follows to index 0 of the next segment, which leaves an empty readable
        // range.
        if (segment != writingHead_) {
          readHead_ = segment->NextSegment();
          readHeadIndex_ = 0;
          if (readTail_ == segment) {
            readTail_ = segment->NextSegment();
            readTailIndex_ = 0;
          }
          releaseConsumed = true;
        } else if (writingHeadBytesBuffered_ > 0) {
          // Bytes have been advanced here but not committed, so the segment stays and the reader
          // starts right behind what it consumed.
          readHead_ = segment;
          readHeadIndex_ = Consumed.Index;
        } else if (Has(operations_, Bit(soWriting))) {
          // The writer still fills this segment: restart the running count.
          lastExaminedIndex_ = readTailIndex_;
          segment->SetRunningIndex(0);
          readHead_ = segment;
          readHeadIndex_ = Consumed.Index;
        } else {
          // Nobody writes here and nothing is left to read, so the chain becomes empty. The next
          // GetMemory or Write starts a new one through EnsureWritingHead.
          writingHead_ = nullptr;
          writingHeadMemory_ = TKqMemoryRef();
          readHead_ = segment->NextSegment();
          readHeadIndex_ = 0;
          if (readTail_ == segment) {
            readTail_ = segment->NextSegment();
            readTailIndex_ = 0;
          }
          releaseConsumed = true;
        }
      } else {
        readHead_ = segment;
        readHeadIndex_ = Consumed.Index;
      }
      // Releases the segments in front of the consumed one. The link is read before
      // ReleaseSegment, which may destroy the segment.
      for (TKqBufferSegment* s = first; s != segment;) {
        TKqBufferSegment* next = s->NextSegment();
        ReleaseSegment(s);
        s = next;
      }
      if (releaseConsumed) ReleaseSegment(segment);
    }

    // With everything examined, the next read has to wait for a commit. After the writer's
    // completion no commit will come, so the reader is not made to wait.
    if (examinedEverything && !Has(writerSide_.State, Bit(sComplited))) {
      Include(readerSide_.State, Bit(sAwaiting));
      UpdateReaderEvent();
    }
    Exclude(operations_, static_cast<uint8_t>(Bit(soReading) | Bit(soTryReading)));
    heldTail_ = nullptr;
    if (resumeWriter) continuation = TakeFlushContinuation();
  }
  Deliver(continuation);
}

void TKqPipe::CancelPendingRead() { CancelPending(readerSide_); }

void TKqPipe::OnReadCompleted(const TThreadMethod& Method) { WhenReady(readerSide_, Method); }

void TKqPipe::OnWriterCompleted(const TKqPipeCompletedEvent& Method) { WhenCompleted(writerSide_, Method); }

void TKqPipe::CompleteReader(std::unique_ptr<Exception> E) {
  // An open read ends with the reader, so a parked end is written back and no segment counts as
  // held any more.
  CompleteSide(readerSide_, writerSide_, std::move(E), [this] {
    Exclude(operations_, static_cast<uint8_t>(Bit(soReading) | Bit(soTryReading)));
    ApplyHeldEnd();
    heldTail_ = nullptr;
  });
}

// ---------------------------------------------------------------------------
// Writer stream and duplex pipe.

TKqPipeWriterStream::TKqPipeWriterStream(TKqPipeWriter* Writer) : writer_(Writer) {
  if (!Writer) throw ArgumentException("PipeWriter");
}

int64_t TKqPipeWriterStream::Read(void* /*Buffer*/, int64_t /*Count*/) {
  throw Exception("The stream is write-only");
}

// Copies through GetMemory and Advance without flushing, so the reader sees the bytes only after
// the writer flushes or completes. A Count of 0 or less writes nothing and returns 0.
int64_t TKqPipeWriterStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  const uint8_t* source = static_cast<const uint8_t*>(Buffer);
  int64_t left = Count;
  while (left > 0) {
    TKqMemoryRef memory = writer_->GetMemory(0);
    // The minimum is taken in 64 bits and is bounded by the 32-bit memory length, so the cast
    // loses nothing even for a very large Count.
    int32_t n = static_cast<int32_t>(std::min<int64_t>(left, memory.Length));
    std::memcpy(memory.Ptr(), source, static_cast<size_t>(n));
    writer_->Advance(n);
    source += n;
    left -= n;
  }
  return Count;
}

void TKqPipeWriterStream::SetSize(int64_t /*Size*/) { throw EKqError(seSizeCanNotBeChanged); }

TKqDuplexPipe::TKqDuplexPipe(std::shared_ptr<TKqPipe> InputPipe, std::shared_ptr<TKqPipe> OutputPipe)
    : inputPipe_(std::move(InputPipe)), outputPipe_(std::move(OutputPipe)) {
  if (!inputPipe_ || !outputPipe_) throw ArgumentException("Pipe");
}

// The two ends are crossed: what one writes into a, the other reads from a, and b runs the
// opposite way. Both ends share ownership, so each pipe lives until neither end refers to it.
std::pair<std::unique_ptr<TKqDuplexPipe>, std::unique_ptr<TKqDuplexPipe>> TKqDuplexPipe::CreateDuplexPair(
    const TKqPipeOptions& Options) {
  auto a = std::make_shared<TKqPipe>(Options);
  auto b = std::make_shared<TKqPipe>(Options);
  return {std::make_unique<TKqDuplexPipe>(a, b), std::make_unique<TKqDuplexPipe>(b, a)};
}

}  // namespace tavrin
