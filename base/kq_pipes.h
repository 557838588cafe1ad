// Asynchronous byte pipes: one writer and one reader, possibly on two
// threads. The writer asks for memory at the tail, fills it, advances and
// flushes; the reader gets the flushed bytes as a read-only sequence over the
// pipe's segments (no copy) and then tells the pipe how far it consumed and
// examined. Too many unread bytes pause the writer until the reader catches
// up. Either side completes, optionally with an exception that the other side
// sees once.
// Invariants: the segments form one chain ReadHead .. ReadTail .. WritingHead,
// all owned by the pipe; every change of pipe state happens under the pipe's
// re-entrant lock. The reader reads its sequence without the lock, so the
// writer never changes a segment the reader holds: when the writing head is
// the end segment of an outstanding read result, its new end is kept in the
// pipe and set on the segment by the reader's next advance or read. The two state sets and the operation set are atomics so
// that the writer's lock-free GetMemory path and the completion checks read
// them while the other thread changes them under the lock; the writing head's
// free memory is changed by the other thread only while no write is in
// progress, so the fast path (which requires one) never races with it.
// Waiting happens on the two manual-reset events outside the lock; callbacks
// and continuations are delivered after the lock has been released.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <utility>

#include "base/cancellation_token.h"
#include "base/cr_functions.h"
#include "base/kq_async_events.h"
#include "base/kq_memory.h"
#include "base/kq_small_set.h"
#include "base/rtl_exception.h"
#include "base/rtl_stream.h"
#include "base/rtl_threads.h"

namespace tavrin {

struct TKqPipeOptions {
  int32_t MinimumSegmentSize = 4096;
  // -1: 64 x MinimumSegmentSize; 0 or less (other than -1) never pauses.
  int64_t PauseWriterThreshold = -1;
  // -1: 16 x MinimumSegmentSize.
  int64_t ResumeWriterThreshold = -1;
};

enum TKqPipeState : uint8_t { sAwaiting = 0, sCanceled = 1, sComplited = 2 };
enum TKqPipeStateOperation : uint8_t { soReading = 0, soTryReading = 1, soWriting = 2 };

using TKqPipeStates = TKqSmallSet<TKqPipeState>;
using TKqPipeStateOperations = TKqSmallSet<TKqPipeStateOperation>;

struct TKqReadResult {
  bool IsCanceled = false;
  bool IsCompleted = false;  // the writer has completed
  // The readable bytes; null when the pipe holds no segment. Valid until the
  // reader advances.
  std::unique_ptr<TKqReadOnlySequence> Buffer;
};

struct TKqFlushResult {
  bool IsCanceled = false;
  bool IsCompleted = false;  // the reader has completed
};

class TKqPipe;

// A completion callback receives the other side's exception or null.
using TKqPipeCompletedEvent = TMethod<void(const Exception* E)>;

class TKqPipeReader {
 public:
  TKqPipeReader(const TKqPipeReader&) = delete;
  TKqPipeReader& operator=(const TKqPipeReader&) = delete;

  // True with a result when data, completion or cancellation is there now;
  // false when a read would have to wait.
  bool TryRead(TKqReadResult& Result);
  // Waits up to TimeoutMs (INFINITE: no limit) for a result; on time-out
  // raises OperationCanceledException and the pipe stays as it was.
  TKqReadResult Read(uint32_t TimeoutMs = INFINITE, TKqCancellationToken* Token = nullptr);
  // The result of a read whose wait has ended (after OnReadCompleted).
  TKqReadResult GetReadResult();
  // Ends the current read: Consumed bytes are released, Examined bytes were
  // looked at (the next read waits for more when everything was examined).
  void AdvanceTo(const TKqSequencePosition& Consumed);
  void AdvanceTo(const TKqSequencePosition& Consumed, const TKqSequencePosition& Examined);
  void CancelPendingRead();
  void Complete(std::unique_ptr<Exception> E = nullptr);
  // Called once when a read that must wait can go on (at once when it need
  // not wait).
  void OnReadCompleted(const TThreadMethod& Method);
  // Called once when the writer completes (at once with null when it has).
  void OnWriterCompleted(const TKqPipeCompletedEvent& Method);

  TKqPipe* Pipe() const noexcept { return pipe_; }

 private:
  friend class TKqPipe;
  explicit TKqPipeReader(TKqPipe* Pipe) : pipe_(Pipe) {}
  TKqPipe* pipe_;
};

class TKqPipeWriter {
 public:
  TKqPipeWriter(const TKqPipeWriter&) = delete;
  TKqPipeWriter& operator=(const TKqPipeWriter&) = delete;

  // Writable memory at the tail: at least SizeHint bytes when SizeHint > 0.
  TKqMemoryRef GetMemory(int32_t SizeHint = 0);
  // Declares Count bytes of that memory written.
  void Advance(int32_t Count);
  // Makes the advanced bytes readable; waits up to TimeoutMs while the pipe
  // is paused (time-out: OperationCanceledException, the flush may be retried).
  TKqFlushResult Flush(uint32_t TimeoutMs = INFINITE, TKqCancellationToken* Token = nullptr);
  // Copies Count bytes into the pipe, then flushes.
  TKqFlushResult Write(const void* Buffer, int32_t Count, uint32_t TimeoutMs = INFINITE,
                       TKqCancellationToken* Token = nullptr);
  TKqFlushResult Write(const TKqMemoryRef& Memory, uint32_t TimeoutMs = INFINITE,
                       TKqCancellationToken* Token = nullptr) {
    return Write(Memory.Data ? Memory.Ptr() : nullptr, Memory.Length, TimeoutMs, Token);
  }
  // The result of a flush whose wait has ended (after OnFlushCompleted).
  TKqFlushResult GetFlushResult();
  void CancelPendingFlush();
  void Complete(std::unique_ptr<Exception> E = nullptr);
  void OnFlushCompleted(const TThreadMethod& Method);
  void OnReaderCompleted(const TKqPipeCompletedEvent& Method);

  TKqPipe* Pipe() const noexcept { return pipe_; }

 private:
  friend class TKqPipe;
  explicit TKqPipeWriter(TKqPipe* Pipe) : pipe_(Pipe) {}
  TKqPipe* pipe_;
};

class TKqPipe {
 public:
  static constexpr int32_t SpareSegmentsInitial = 16;
  static constexpr int32_t SpareSegmentsMax = 256;

  explicit TKqPipe(const TKqPipeOptions& Options = TKqPipeOptions());
  TKqPipe(const TKqPipe&) = delete;
  TKqPipe& operator=(const TKqPipe&) = delete;
  // Completes the pipe (releasing its segments) and wakes both sides.
  ~TKqPipe();

  TKqPipeReader& Reader() noexcept { return reader_; }
  TKqPipeWriter& Writer() noexcept { return writer_; }

  // Makes a pipe whose two sides have completed usable again.
  void Reset();

  // How callbacks are delivered; ecDirectly after creation.
  TKqEventCallMode EventCallMode() const noexcept { return eventCallMode_.load(); }
  void SetEventCallMode(TKqEventCallMode Mode) noexcept { eventCallMode_.store(Mode); }

  int32_t MinimumSegmentSize() const noexcept { return minimumSegmentSize_; }
  int64_t PauseWriterThreshold() const noexcept { return pauseWriterThreshold_; }
  int64_t ResumeWriterThreshold() const noexcept { return resumeWriterThreshold_; }
  TKqPipeStates ReaderState() const noexcept { return TKqPipeStates::FromBits(readerSide_.State.load()); }
  TKqPipeStates WriterState() const noexcept { return TKqPipeStates::FromBits(writerSide_.State.load()); }

 private:
  friend class TKqPipeReader;
  friend class TKqPipeWriter;

  using TLock = std::lock_guard<TCriticalSection>;

  // What the reader and the writer each have, the one mirroring the other:
  // its state bits, the event its waits are on (signalled exactly when it
  // need not wait), the token of its pending wait, the continuation it
  // registered, the callback that hears of its completion and the exception
  // it completed with.
  struct TSide {
    TSide(uint8_t InitialState, bool Signalled) : State(InitialState), Event(Signalled) {}
    std::atomic<uint8_t> State;
    TEvent Event;
    TKqCancellationToken* Token = nullptr;  // not owned
    TThreadMethod Continuation;
    TKqPipeCompletedEvent OnCompleted;
    std::unique_ptr<Exception> Error;
  };

  // Reader side.
  bool TryRead(TKqReadResult& Result);
  TKqReadResult Read(uint32_t TimeoutMs, TKqCancellationToken* Token);
  TKqReadResult GetReadResult();
  void AdvanceTo(const TKqSequencePosition& Consumed, const TKqSequencePosition& Examined);
  void CancelPendingRead();
  void CompleteReader(std::unique_ptr<Exception> E);
  void OnReadCompleted(const TThreadMethod& Method);
  void OnWriterCompleted(const TKqPipeCompletedEvent& Method);

  // Writer side.
  TKqMemoryRef GetMemory(int32_t SizeHint);
  void Advance(int32_t Count);
  TKqFlushResult Flush(uint32_t TimeoutMs, TKqCancellationToken* Token);
  TKqFlushResult Write(const void* Buffer, int32_t Count, uint32_t TimeoutMs, TKqCancellationToken* Token);
  TKqFlushResult GetFlushResult();
  void CancelPendingFlush();
  void CompleteWriter(std::unique_ptr<Exception> E);
  void OnFlushCompleted(const TThreadMethod& Method);
  void OnReaderCompleted(const TKqPipeCompletedEvent& Method);

  // All of these run under the lock.
  bool ReaderMustWait() const noexcept;
  bool WriterMustWait() const noexcept;
  void EnsureWritingHead(int32_t SizeHint);
  // The end of a segment as the pipe knows it, and setting it (kept back
  // while the reader holds the segment as the end of its sequence).
  int32_t SegmentEnd(const TKqBufferSegment* Segment) const;
  void SetSegmentEnd(TKqBufferSegment* Segment, int32_t Value);
  // Folds the buffered bytes into the writing head and chains Segment after it.
  void ChainWritingHead(TKqBufferSegment* Segment);
  // Reader side: sets the kept-back end on the held segment.
  void ApplyHeldEnd();
  TKqBufferSegment* AllocateSegment(int32_t SizeHint);
  void ReleaseSegment(TKqBufferSegment* Segment);
  bool Commit();
  // Fills Result; the writer's completion exception (given up) goes to Pending.
  void BuildReadResult(TKqReadResult& Result, std::unique_ptr<Exception>& Pending);
  void BuildFlushResult(TKqFlushResult& Result, std::unique_ptr<Exception>& Pending);
  // The part of a flush after its commit; releases the lock.
  TKqFlushResult FinishFlush(std::unique_lock<TCriticalSection>& Lock, bool Committed, uint32_t TimeoutMs,
                             TKqCancellationToken* Token);
  // Each event is signalled exactly when its side need not wait.
  void UpdateReaderEvent();
  void UpdateWriterEvent();
  // Whether Target is Start or a segment after it in the chain.
  static bool InChain(const TKqBufferSegment* Start, const TKqBufferSegment* Target) noexcept;
  TThreadMethod TakeReadContinuation();
  TThreadMethod TakeFlushContinuation();
  void ForgetTokens();
  void CompletePipe();
  // The mirrored halves of the two sides. UpdateEvent is UpdateReaderEvent
  // or UpdateWriterEvent for Side. CompleteSide completes Self (Prepare runs
  // first, under the lock) and wakes Other; CancelPending cancels Side's
  // pending wait; WhenCompleted calls Method once Side has completed.
  void UpdateEvent(TSide& Side);
  template <class Prepare>
  void CompleteSide(TSide& Self, TSide& Other, std::unique_ptr<Exception> E, Prepare&& PrepareUnderLock);
  void CancelPending(TSide& Side);
  // The callback Side's pending wait registers with its token.
  TKqCallback CancelCallback(TSide& Side);
  // Outside the lock: waits until Side need not wait; on a timeout the token
  // is dropped and "The <Action> timed out after N milliseconds" raised.
  void AwaitSide(TSide& Side, uint32_t TimeoutMs, TKqCancellationToken* Token, const char* Action);
  // Under the lock: drops the token of Side's finished wait, raising its
  // cancellation.
  void DropToken(TSide& Side);
  void WhenCompleted(TSide& Side, const TKqPipeCompletedEvent& Method);
  // Method runs once Side need not wait (at once when it need not now).
  void WhenReady(TSide& Side, const TThreadMethod& Method);

  // Outside the lock.
  void Deliver(const TThreadMethod& Method);
  void DeliverCompleted(const TKqPipeCompletedEvent& Method, const Exception* E);

  static void Include(std::atomic<uint8_t>& Set, uint8_t Bit) noexcept { Set.fetch_or(Bit); }
  static void Exclude(std::atomic<uint8_t>& Set, uint8_t Bit) noexcept {
    Set.fetch_and(static_cast<uint8_t>(~Bit));
  }
  static bool Has(const std::atomic<uint8_t>& Set, uint8_t Bit) noexcept { return (Set.load() & Bit) != 0; }
  static constexpr uint8_t Bit(TKqPipeState S) noexcept { return TKqPipeStates::Bit(S); }
  static constexpr uint8_t Bit(TKqPipeStateOperation O) noexcept { return TKqPipeStateOperations::Bit(O); }

  bool disposed_ = false;
  std::atomic<TKqEventCallMode> eventCallMode_{ecDirectly};
  mutable TCriticalSection lock_;
  int32_t minimumSegmentSize_;
  int64_t pauseWriterThreshold_;
  int64_t resumeWriterThreshold_;
  TSide readerSide_;
  TSide writerSide_{0, true};
  std::atomic<uint8_t> operations_{0};
  TKqPipeReader reader_;
  TKqPipeWriter writer_;
  int64_t unconsumedBytes_ = 0;
  int64_t unflushedBytes_ = 0;
  int64_t lastExaminedIndex_ = -1;
  TKqBufferSegmentStack spareSegments_{SpareSegmentsInitial};
  TKqBufferSegment* readHead_ = nullptr;  // the chain: owned, freed by ReleaseSegment
  int32_t readHeadIndex_ = 0;
  TKqBufferSegment* readTail_ = nullptr;
  int32_t readTailIndex_ = 0;
  TKqBufferSegment* writingHead_ = nullptr;
  TKqMemoryRef writingHeadMemory_;
  int32_t writingHeadBytesBuffered_ = 0;
  TKqBufferSegment* heldTail_ = nullptr;  // end segment of the reader's outstanding sequence
  int32_t heldTailEnd_ = -1;              // its end not yet set on it, or -1
};

// A write-only stream that copies into a pipe writer's memory (not flushing).
class TKqPipeWriterStream : public TStream {
 public:
  // Null raises ArgumentException "PipeWriter". Writer must outlive the stream.
  explicit TKqPipeWriterStream(TKqPipeWriter* Writer);

  // Raises Exception "The stream is write-only".
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t /*Offset*/, TSeekOrigin /*Origin*/) override { return 0; }
  int64_t GetSize() override { return 0; }
  // Raises EKqError seSizeCanNotBeChanged.
  void SetSize(int64_t Size) override;

 private:
  TKqPipeWriter* writer_;
};

// One end of a two-way connection: reads Input, writes Output. The two pipes
// are shared by both ends of a pair, so either end may be destroyed first.
class TKqDuplexPipe {
 public:
  TKqDuplexPipe(std::shared_ptr<TKqPipe> InputPipe, std::shared_ptr<TKqPipe> OutputPipe);
  TKqDuplexPipe(const TKqDuplexPipe&) = delete;
  TKqDuplexPipe& operator=(const TKqDuplexPipe&) = delete;

  // Two connected ends: bytes written to the first's Output are read from
  // the second's Input, and the other way round.
  static std::pair<std::unique_ptr<TKqDuplexPipe>, std::unique_ptr<TKqDuplexPipe>> CreateDuplexPair(
      const TKqPipeOptions& Options = TKqPipeOptions());

  TKqPipe& Pipe() const noexcept { return *inputPipe_; }
  TKqPipeReader& Input() const noexcept { return inputPipe_->Reader(); }
  TKqPipeWriter& Output() const noexcept { return outputPipe_->Writer(); }

 private:
  std::shared_ptr<TKqPipe> inputPipe_;
  std::shared_ptr<TKqPipe> outputPipe_;
};

// Delivers a pipe callback through the asynchronous event machinery.
class TKqExecMethodAsyncEvent final : public TKqAsyncEvent {
  TAVRIN_CLASS(TKqExecMethodAsyncEvent, TKqAsyncEvent)

 public:
  TKqExecMethodAsyncEvent(TKqPipe* Pipe, const TThreadMethod& Method) : pipe_(Pipe), method_(Method) {}
  TKqPipe* Pipe() const noexcept { return pipe_; }

 protected:
  void DoHandler() override;

 private:
  TKqPipe* pipe_;  // the pipe that raised the event (not used by the handler)
  TThreadMethod method_;
};

// The same for a completion callback, with its own copy of the exception.
class TKqExecWithExceptionAsyncEvent final : public TKqAsyncEvent {
  TAVRIN_CLASS(TKqExecWithExceptionAsyncEvent, TKqAsyncEvent)

 public:
  TKqExecWithExceptionAsyncEvent(TKqPipe* Pipe, const TKqPipeCompletedEvent& Method,
                                 std::unique_ptr<Exception> E)
      : pipe_(Pipe), method_(Method), exception_(std::move(E)) {}
  TKqPipe* Pipe() const noexcept { return pipe_; }

 protected:
  void DoHandler() override;

 private:
  TKqPipe* pipe_;
  TKqPipeCompletedEvent method_;
  std::unique_ptr<Exception> exception_;
};

}  // namespace tavrin
