/*
 * Drives both ends of a pipe and checks what each side sees. The writer asks for memory, fills it,
 * advances and then flushes, and the reader gets only committed bytes. Each successful read has to
 * be closed with AdvanceTo, which tells how much was consumed and how much was examined. Consumed
 * bytes are gone, while examined bytes decide whether the next read waits and whether a paused
 * writer resumes. Further tests cover time-outs, cancellation, completion with and without
 * exceptions, callbacks, reset, and one writer and one reader thread running against each other.
 */
#include "base/kq_pipes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/clr_exceptions.h"
#include "base/kq_errors.h"

namespace tavrin {
namespace {

// Returns the message of the E raised by f, or a marker if nothing is raised. Exceptions of
// unrelated types are not caught, so the wrong type fails the test.
template <class E, class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message();
  }
  return "<no exception>";
}

// Copies the bytes out, so the string stays valid after AdvanceTo. A null sequence, which a
// cancelled read can deliver, gives an empty string.
std::string Text(const TKqReadOnlySequence* s) {
  if (!s) return "";
  TBytes b = s->ToArray();
  return std::string(b.begin(), b.end());
}

// Writes without flushing: the reader does not see the bytes until the test calls Flush or
// Complete.
void Put(TKqPipeWriter& w, const std::string& s) {
  TKqMemoryRef m = w.GetMemory(static_cast<int32_t>(s.size()));
  std::memcpy(m.Ptr(), s.data(), s.size());
  w.Advance(static_cast<int32_t>(s.size()));
}

// Reads what is there, consumes and examines all of it.
std::string Drain(TKqPipeReader& r) {
  TKqReadResult res;
  // When there is nothing to read, no reading operation was started, so AdvanceTo must not be
  // called on this path.
  if (!r.TryRead(res)) return "<wait>";
  // The text has to be taken before AdvanceTo, which gives up the consumed bytes and the segments
  // under them.
  std::string s = Text(res.Buffer.get());
  r.AdvanceTo(res.Buffer ? res.Buffer->GetEnd() : TKqSequencePosition());
  return s;
}

// Records callback deliveries.
struct TProbe {
  // The counters are atomic because callbacks may be delivered from a different thread than the
  // one that checks them.
  std::atomic<int> reads{0};
  std::atomic<int> flushes{0};
  std::atomic<int> completions{0};
  // Tells "never called" apart from a call with a null exception, which is recorded as <null>.
  std::string lastMessage = "<none>";
  std::string lastClass;
  void OnRead() { ++reads; }
  void OnFlush() { ++flushes; }
  // Copies message and class name during the call and does not keep the pointer.
  void OnCompleted(const Exception* e) {
    ++completions;
    lastMessage = e ? e->Message() : "<null>";
    lastClass = e ? e->ClassName() : "";
  }
  // The callback holds a pointer to this probe, so the probe must stay in place for as long as it
  // can still be delivered.
  TThreadMethod ReadMethod() { return TThreadMethod::Bind<&TProbe::OnRead>(this); }
  TThreadMethod FlushMethod() { return TThreadMethod::Bind<&TProbe::OnFlush>(this); }
  TKqPipeCompletedEvent CompletedMethod() { return TKqPipeCompletedEvent::Bind<&TProbe::OnCompleted>(this); }
};

// Fills Count bytes through GetMemory/Advance without flushing.
void Fill(TKqPipeWriter& w, int64_t count) {
  // GetMemory(0) returns whatever room there is, so a large count takes several rounds: 262144
  // bytes at 4096 a segment need 64.
  while (count > 0) {
    TKqMemoryRef m = w.GetMemory(0);
    int32_t n = static_cast<int32_t>(std::min<int64_t>(count, m.Length));
    std::memset(m.Ptr(), 'x', static_cast<size_t>(n));
    w.Advance(n);
    count -= n;
  }
}

TEST(KqPipe, SegmentSizesFollowTheHint) {
  TKqPipe p;
  EXPECT_EQ(p.Writer().GetMemory(0).Length, 4096);
  // A second pipe is used because the first already holds a 4096-byte segment. The hint of 5000
  // does not fit the smallest pool class and gets the next one, 16384.
  TKqPipe q;
  EXPECT_EQ(q.Writer().GetMemory(5000).Length, 16384);
  EXPECT_EQ(MessageOf<ArgumentException>([&] { q.Writer().GetMemory(-1); }), "SizeHint");
}

TEST(KqPipe, AdvanceBeyondTheMemoryRaisesAndChangesNothing) {
  TKqPipe p;
  TKqMemoryRef m = p.Writer().GetMemory(0);
  std::memcpy(m.Ptr(), "abc", 3);
  // One byte more than was handed out is the smallest count refused. The advance by 3 further down
  // proves that the failed calls left the memory usable.
  EXPECT_EQ(MessageOf<ArgumentException>([&] { p.Writer().Advance(m.Length + 1); }), "Count");
  EXPECT_EQ(MessageOf<ArgumentException>([&] { p.Writer().Advance(-1); }), "Count");
  p.Writer().Advance(3);
  p.Writer().Flush();
  EXPECT_EQ(Drain(p.Reader()), "abc");
}

struct PauseCase {
  // Negative values differ in meaning: the cases below show -1 selecting a limit of 262144, while
  // -5 acts like 0 and never pauses.
  int64_t pauseThreshold;
  int64_t bytes;
  bool paused;
};

// GoogleTest finds this overload through the namespace of its argument and prints the values in
// place of raw bytes when a case fails.
void PrintTo(const PauseCase& c, std::ostream* os) {
  *os << "threshold " << c.pauseThreshold << ", " << c.bytes << " bytes";
}

// Each case fills the pipe with a number of bytes and checks whether the next flush waits. Nothing
// is ever read, so all the bytes count as unread.
class KqPipePause : public ::testing::TestWithParam<PauseCase> {};

TEST_P(KqPipePause, UnreadBytesPauseTheWriter) {
  const PauseCase c = GetParam();
  TKqPipeOptions o;
  o.PauseWriterThreshold = c.pauseThreshold;
  TKqPipe p(o);
  Fill(p.Writer(), c.bytes);
  if (c.paused) {
    // Nobody reads, so a paused flush can only end through its time-out. The writer stays in the
    // awaiting state afterwards.
    EXPECT_EQ(MessageOf<OperationCanceledException>([&] { p.Writer().Flush(20); }),
              "The writing timed out after 20 milliseconds");
    EXPECT_TRUE(p.WriterState().Contains(sAwaiting));
    // Retrying the flush after the time-out still waits.
    EXPECT_THROW(p.Writer().Flush(1), OperationCanceledException);
  } else {
    // Has the same time-out as the paused case, so a flush that wrongly waited would raise here.
    TKqFlushResult f = p.Writer().Flush(20);
    EXPECT_FALSE(f.IsCanceled);
    EXPECT_FALSE(p.WriterState().Contains(sAwaiting));
  }
}

// Reaching the threshold is enough to pause: 262143 bytes pass and 262144 do not, and likewise
// 1000 bytes pause at a threshold of 1000. With 0 and -5 even 1048576 bytes go through.
INSTANTIATE_TEST_SUITE_P(Thresholds, KqPipePause,
                         ::testing::Values(PauseCase{-1, 262143, false}, PauseCase{-1, 262144, true},
                                           PauseCase{0, 1 << 20, false}, PauseCase{-5, 1 << 20, false},
                                           PauseCase{1000, 1000, true}));

TEST(KqPipe, ExaminingBelowTheResumeThresholdResumesTheWriter) {
  TKqPipe p;
  TProbe probe;
  // Exactly the default pause threshold, so the flush below has to wait and times out.
  Fill(p.Writer(), 262144);
  EXPECT_THROW(p.Writer().Flush(10), OperationCanceledException);
  p.Writer().OnFlushCompleted(probe.FlushMethod());  // stored: the writer is paused
  EXPECT_EQ(probe.flushes, 0);

  // 65536 unread bytes left: still paused.
  TKqReadResult r;
  ASSERT_TRUE(p.Reader().TryRead(r));
  ASSERT_EQ(r.Buffer->GetSequenceLength(), 262144);
  // Consumes nothing and examines 196608 bytes. Unread means unexamined here, so 65536 are left,
  // which equals the resume threshold and is not yet below it.
  p.Reader().AdvanceTo(r.Buffer->GetStart(), r.Buffer->GetPosition(262144 - 65536));
  EXPECT_EQ(probe.flushes, 0);
  EXPECT_TRUE(p.WriterState().Contains(sAwaiting));

  // One more examined byte: 65535 < 65536 resumes the writer once.
  ASSERT_TRUE(p.Reader().TryRead(r));
  EXPECT_EQ(r.Buffer->GetSequenceLength(), 262144);  // nothing consumed yet
  p.Reader().AdvanceTo(r.Buffer->GetStart(), r.Buffer->GetPosition(262144 - 65535));
  // The stored callback fires from within AdvanceTo although no byte was consumed. A reader can
  // thus look at everything, keep it all, and still let the writer go on.
  EXPECT_EQ(probe.flushes, 1);
  EXPECT_FALSE(p.WriterState().Contains(sAwaiting));
  TKqFlushResult f = p.Writer().Flush(0);
  EXPECT_FALSE(f.IsCanceled);
  EXPECT_FALSE(f.IsCompleted);

  // Examining backwards is refused.
  ASSERT_TRUE(p.Reader().TryRead(r));
  // 196609 bytes were examined before, so position 10 would take that back.
  EXPECT_EQ(MessageOf<InvalidOperationException>(
                [&] { p.Reader().AdvanceTo(r.Buffer->GetStart(), r.Buffer->GetPosition(10)); }),
            "The examined position cannot be less than the previously examined position");
  // Position 10 breaks both rules at once. The message shows that consumed against examined is
  // compared first.
  EXPECT_EQ(MessageOf<InvalidOperationException>(
                [&] { p.Reader().AdvanceTo(r.Buffer->GetPosition(20), r.Buffer->GetPosition(10)); }),
            "The examined position must be greater than or equal to the consumed position");
  // The refused advances left the reading operation open, so this one is still accepted and closes
  // it.
  p.Reader().AdvanceTo(r.Buffer->GetEnd());
  EXPECT_EQ(Drain(p.Reader()), "<wait>");
}

TEST(KqPipe, ReadProtocolMisuse) {
  TKqPipe p;
  Put(p.Writer(), "hello");
  p.Writer().Flush();
  TKqReadResult r1, r2;
  ASSERT_TRUE(p.Reader().TryRead(r1));
  // A successful read must be closed by AdvanceTo before the next one starts. Read raises the same
  // error at once instead of waiting for its time-out.
  EXPECT_EQ(MessageOf<InvalidOperationException>([&] { p.Reader().TryRead(r2); }), "Reading is already in progress");
  EXPECT_EQ(MessageOf<InvalidOperationException>([&] { p.Reader().Read(0); }), "Reading is already in progress");
  // With one argument the same position serves as consumed and examined. Nothing is examined, so
  // the next read may return the same bytes without waiting.
  p.Reader().AdvanceTo(r1.Buffer->GetStart());  // consumed nothing, examined nothing
  EXPECT_EQ(MessageOf<InvalidOperationException>([&] { p.Reader().AdvanceTo(r1.Buffer->GetStart()); }),
            "No reading operation to complete");
  // The refused advance changed nothing: the bytes are still there.
  EXPECT_EQ(Drain(p.Reader()), "hello");
}

TEST(KqPipe, ExaminedEverythingWaitsForNewBytes) {
  TKqPipe p;
  Put(p.Writer(), "ab");
  p.Writer().Flush();
  TKqReadResult r;
  ASSERT_TRUE(p.Reader().TryRead(r));
  // Keeps both bytes but declares them seen. That is how a reader asks for more when a message is
  // still incomplete.
  p.Reader().AdvanceTo(r.Buffer->GetStart(), r.Buffer->GetEnd());
  EXPECT_FALSE(p.Reader().TryRead(r));
  Put(p.Writer(), "c");
  p.Writer().Flush();
  // The read returns the kept bytes together with the new one, not just what was added.
  EXPECT_EQ(Drain(p.Reader()), "abc");
  EXPECT_FALSE(p.Reader().TryRead(r));
  // Completion alone ends the waiting: the read succeeds although no new byte has arrived.
  p.Writer().Complete();
  ASSERT_TRUE(p.Reader().TryRead(r));
  EXPECT_TRUE(r.IsCompleted);
}

TEST(KqPipe, BytesCrossSegmentsAndPartialConsumption) {
  TKqPipe p;
  std::string big;
  for (int i = 0; i < 10000; ++i) big.push_back(static_cast<char>('a' + i % 26));
  // Write splits the data over as many segments as it needs and also commits it, as the read
  // without a Flush shows.
  p.Writer().Write(big.data(), static_cast<int32_t>(big.size()));
  TKqReadResult r;
  ASSERT_TRUE(p.Reader().TryRead(r));
  EXPECT_FALSE(r.Buffer->GetIsSingleSegment());
  EXPECT_EQ(Text(r.Buffer.get()), big);
  // Consumes 4101 bytes, which is more than a 4096-byte segment, so the remaining data starts
  // inside a later one. Everything is examined, so only the new byte makes the next read possible.
  p.Reader().AdvanceTo(r.Buffer->GetPosition(4096 + 5), r.Buffer->GetEnd());
  p.Writer().Write("!", 1);
  // 10000 - 4101 = 5899 old bytes remain, followed by the new one.
  EXPECT_EQ(Drain(p.Reader()), big.substr(4101) + "!");
  // Everything consumed while no write is in progress: the chain is empty,
  // and the next write starts afresh.
  EXPECT_EQ(Drain(p.Reader()), "<wait>");
  // A write into the emptied chain must not bring back anything of the old one.
  p.Writer().Write("xyz", 3);
  EXPECT_EQ(Drain(p.Reader()), "xyz");
}

TEST(KqPipe, AHeldSequenceStaysAsReadWhileTheWriterGoesOn) {
  TKqPipe p;
  Put(p.Writer(), "abc");
  p.Writer().Flush();
  TKqReadResult r;
  ASSERT_TRUE(p.Reader().TryRead(r));
  Put(p.Writer(), "de");  // into the segment the reader holds
  p.Writer().Flush();
  std::string more(5000, 'f');
  // With 5 of 4096 bytes used, 4091 are free, so 5000 cannot go into the current segment.
  Put(p.Writer(), more);  // does not fit: a new segment is chained
  p.Writer().Flush();
  // The end of the held sequence is fixed at the time of the read. Neither the growth of its
  // segment nor the new link may show through it.
  EXPECT_TRUE(r.Buffer->GetIsSingleSegment());
  EXPECT_EQ(Text(r.Buffer.get()), "abc");
  EXPECT_EQ(r.Buffer->GetFirst().Length, 3);
  p.Reader().AdvanceTo(r.Buffer->GetEnd());
  ASSERT_TRUE(p.Reader().TryRead(r));
  // The three bytes consumed are gone, which leaves 2 + 5000.
  EXPECT_EQ(r.Buffer->GetSequenceLength(), 5002);
  EXPECT_EQ(Text(r.Buffer.get()), "de" + more);
  // Drops only the "d". The rest is examined, so the next read waits until "g" is committed and
  // then starts at "e".
  p.Reader().AdvanceTo(r.Buffer->GetPosition(1), r.Buffer->GetEnd());
  EXPECT_EQ(Drain(p.Reader()), "<wait>");
  Put(p.Writer(), "g");
  p.Writer().Flush();
  EXPECT_EQ(Drain(p.Reader()), "e" + more + "g");
}

TEST(KqPipe, ConsumingAllDuringAWriteKeepsTheSegment) {
  TKqPipe p;
  Put(p.Writer(), "abc");
  p.Writer().Flush();
  TKqMemoryRef m = p.Writer().GetMemory(0);  // a write in progress, nothing advanced
  // Consumes every committed byte while the writer still holds m. If this released the segment,
  // the copy below would write into memory that is no longer the pipe's.
  EXPECT_EQ(Drain(p.Reader()), "abc");
  std::memcpy(m.Ptr(), "de", 2);
  p.Writer().Advance(2);
  p.Writer().Flush();
  EXPECT_EQ(Drain(p.Reader()), "de");
}

// The parameter tells whether a completion callback is registered. The writer's exception goes to
// the callback if there is one, and otherwise to the next read, but not to both.
class KqPipeWriterException : public ::testing::TestWithParam<bool> {};

TEST_P(KqPipeWriterException, ReachesTheNextReadOnceOrTheCallback) {
  const bool withCallback = GetParam();
  TKqPipe p;
  TProbe probe;
  // Registered before the writer completes, since a later registration is called without the
  // exception.
  if (withCallback) p.Reader().OnWriterCompleted(probe.CompletedMethod());
  Put(p.Writer(), "tail");
  // Commits the unflushed "tail" as well as passing on the exception, so the last bytes are not
  // lost.
  p.Writer().Complete(std::make_unique<InvalidDataException>("writer failed"));
  TKqReadResult r;
  if (withCallback) {
    EXPECT_EQ(probe.completions, 1);
    EXPECT_EQ(probe.lastMessage, "writer failed");
    EXPECT_EQ(probe.lastClass, "InvalidDataException");
  } else {
    EXPECT_EQ(probe.completions, 0);
    // The exception is raised once and starts no reading operation, so the next TryRead needs no
    // AdvanceTo before it.
    EXPECT_EQ(MessageOf<InvalidDataException>([&] { p.Reader().TryRead(r); }), "writer failed");
  }
  // Later reads report completion only, with the bytes committed by Complete.
  ASSERT_TRUE(p.Reader().TryRead(r));
  EXPECT_TRUE(r.IsCompleted);
  EXPECT_EQ(Text(r.Buffer.get()), "tail");
  p.Reader().AdvanceTo(r.Buffer->GetEnd());
  // Everything is consumed and examined, yet the read succeeds. After completion the reader is not
  // made to wait, so its loop has to stop on IsCompleted.
  ASSERT_TRUE(p.Reader().TryRead(r));
  EXPECT_TRUE(r.IsCompleted);
}

INSTANTIATE_TEST_SUITE_P(Both, KqPipeWriterException, ::testing::Bool());

TEST(KqPipe, ReaderExceptionReachesTheNextFlush) {
  TKqPipe p;
  p.Reader().Complete(std::make_unique<ArgumentException>("reader gone"));
  Put(p.Writer(), "x");
  // Flush is where the writer learns that the reader has failed, since Put before it went through.
  // The exception is used up here, and the next flush only reports IsCompleted.
  EXPECT_EQ(MessageOf<ArgumentException>([&] { p.Writer().Flush(); }), "reader gone");
  TKqFlushResult f = p.Writer().Flush();
  EXPECT_TRUE(f.IsCompleted);
  EXPECT_EQ(MessageOf<InvalidOperationException>([&] {
              TKqReadResult r;
              p.Reader().TryRead(r);
            }),
            "Reading is not allowed after reader was completed");
}

TEST(KqPipe, CompletionCallbacks) {
  TKqPipe p;
  TProbe probe;
  EXPECT_EQ(MessageOf<ArgumentException>([&] { p.Writer().OnReaderCompleted(nullptr); }), "Event");
  p.Writer().OnReaderCompleted(probe.CompletedMethod());
  // Completing without an exception still calls the callback, with null.
  p.Reader().Complete();
  EXPECT_EQ(probe.completions, 1);
  EXPECT_EQ(probe.lastMessage, "<null>");
  // Registering after the writer completed delivers at once, with null.
  TProbe late;
  // No callback is registered at this moment, so the exception is not kept for the late one.
  p.Writer().Complete(std::make_unique<Exception>("ignored"));
  p.Reader().OnWriterCompleted(late.CompletedMethod());
  EXPECT_EQ(late.completions, 1);
  EXPECT_EQ(late.lastMessage, "<null>");
}

TEST(KqPipe, ResetNeedsBothSidesCompleted) {
  TKqPipe p;
  const std::string msg = "Both reader and writer has to be completed to be able to reset the pipe";
  EXPECT_EQ(MessageOf<InvalidOperationException>([&] { p.Reset(); }), msg);
  Put(p.Writer(), "old");
  p.Writer().Complete();
  // One completed side is not enough, because the reader could still read the bytes committed by
  // Complete.
  EXPECT_EQ(MessageOf<InvalidOperationException>([&] { p.Reset(); }), msg);
  p.Reader().Complete();
  p.Reset();
  TKqReadResult r;
  // Shows two things: "old" was dropped and the writer's completion was cleared, since either of
  // them would let this read succeed.
  EXPECT_FALSE(p.Reader().TryRead(r));
  Put(p.Writer(), "new");
  p.Writer().Flush();
  EXPECT_EQ(Drain(p.Reader()), "new");
}

TEST(KqPipe, UseAfterCompletion) {
  TKqPipe p;
  p.Writer().Complete();
  const std::string w = "Writing is not allowed after writer was completed";
  EXPECT_EQ(MessageOf<InvalidOperationException>([&] { p.Writer().GetMemory(0); }), w);
  // Write goes through the same check as GetMemory and reports the same text.
  EXPECT_EQ(MessageOf<InvalidOperationException>([&] { p.Writer().Write("a", 1); }), w);
  p.Reader().Complete();
  EXPECT_EQ(MessageOf<InvalidOperationException>([&] { p.Reader().Read(0); }),
            "Reading is not allowed after reader was completed");
}

TEST(KqPipe, ReadTimesOutAndCanBeRetried) {
  TKqPipe p;
  // The time-out leaves no reading operation open, so the second Read below is legal without an
  // AdvanceTo.
  EXPECT_EQ(MessageOf<OperationCanceledException>([&] { p.Reader().Read(30); }),
            "The reading timed out after 30 milliseconds");
  Put(p.Writer(), "late");
  p.Writer().Flush();
  TKqReadResult r = p.Reader().Read(1000);
  EXPECT_EQ(Text(r.Buffer.get()), "late");
  p.Reader().AdvanceTo(r.Buffer->GetEnd());
}

TEST(KqPipe, CancelPendingReadWakesAWaitingRead) {
  TKqPipe p;
  // The delay lets Read start waiting first, so the cancellation has to wake a blocked thread.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    p.Reader().CancelPendingRead();
  });
  TKqReadResult r = p.Reader().Read(INFINITE);
  t.join();
  EXPECT_TRUE(r.IsCanceled);
  // Nothing was ever written, so there is no sequence, and the advance below has to use an empty
  // position.
  EXPECT_EQ(r.Buffer, nullptr);
  // A cancelled read also counts as a reading operation. Without this call the next TryRead would
  // raise instead of returning false.
  p.Reader().AdvanceTo(TKqSequencePosition());
  // The cancellation is used up: the next read waits again.
  EXPECT_FALSE(p.Reader().TryRead(r));
  EXPECT_THROW(p.Reader().Read(5), OperationCanceledException);
}

TEST(KqPipe, CancelledTokensEndWaits) {
  TKqPipe p;
  TKqCancellationToken token;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    token.Cancel();
  });
  // A cancelled token ends the wait with an exception, whereas CancelPendingRead lets Read return
  // normally with IsCanceled set.
  EXPECT_EQ(MessageOf<OperationCanceledException>([&] { p.Reader().Read(INFINITE, &token); }),
            "Operation canceled");
  t.join();
  // An already cancelled token is refused up front, on both sides.
  EXPECT_THROW(p.Reader().Read(INFINITE, &token), OperationCanceledException);
  // Nothing was written and the writer is not paused, so this flush would not have to wait. The
  // token is checked all the same.
  EXPECT_THROW(p.Writer().Flush(INFINITE, &token), OperationCanceledException);
}

TEST(KqPipe, CancelPendingFlushReleasesAPausedWriter) {
  TKqPipeOptions o;
  o.PauseWriterThreshold = 10;
  o.ResumeWriterThreshold = 5;
  TKqPipe p(o);
  // Ten bytes reach the pause threshold of 10, and no reader brings them below 5, so only the
  // cancellation can release the flush.
  Fill(p.Writer(), 10);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    p.Writer().CancelPendingFlush();
  });
  TKqFlushResult f = p.Writer().Flush(INFINITE);
  t.join();
  // The cancellation frees one flush and does not lift the pause itself.
  EXPECT_TRUE(f.IsCanceled);
  EXPECT_THROW(p.Writer().Flush(5), OperationCanceledException);  // still paused
}

TEST(KqPipe, ReadContinuationIsDeliveredOnceOnCommit) {
  TKqPipe p;
  TProbe probe;
  // Nothing to read yet, so the callback is stored until the next commit.
  p.Reader().OnReadCompleted(probe.ReadMethod());
  EXPECT_EQ(probe.reads, 0);
  Put(p.Writer(), "a");
  p.Writer().Flush();
  EXPECT_EQ(probe.reads, 1);
  Put(p.Writer(), "b");
  p.Writer().Flush();
  // Each registration is good for one delivery. A reader that wants to go on must register again,
  // as below.
  EXPECT_EQ(probe.reads, 1);
  p.Reader().OnReadCompleted(probe.ReadMethod());  // data is there: at once
  EXPECT_EQ(probe.reads, 2);
  // Fetches the data that the callback only announced. Nothing was consumed in between, so both
  // commits are in it.
  TKqReadResult r = p.Reader().GetReadResult();
  EXPECT_EQ(Text(r.Buffer.get()), "ab");
}

TEST(KqPipe, AsynchronousDeliveryRunsOnTheMainThreadPump) {
  TKqPipe p;
  // Must be set before the registrations and Complete below, so that their callbacks are queued
  // and not called directly.
  p.SetEventCallMode(ecAsynchronous);
  TProbe probe;
  p.Reader().OnReadCompleted(probe.ReadMethod());
  p.Reader().OnWriterCompleted(probe.CompletedMethod());
  p.Writer().Complete(std::make_unique<InvalidOperationException>("async end"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The queued callbacks run inside CheckSynchronize on this thread, so the loop has to keep
  // pumping. The deadline turns a lost delivery into a failed check instead of a hang.
  while ((probe.reads == 0 || probe.completions == 0) && std::chrono::steady_clock::now() < deadline)
    TThread::CheckSynchronize(5);
  EXPECT_EQ(probe.reads, 1);
  EXPECT_EQ(probe.completions, 1);
  EXPECT_EQ(probe.lastMessage, "async end");
  // The concrete exception type must survive the way through the queue, not just its message.
  EXPECT_EQ(probe.lastClass, "InvalidOperationException");
  FreeAsyncEventProcessor();
}

TEST(KqPipe, WriterStreamCopiesWithoutFlushing) {
  EXPECT_EQ(MessageOf<ArgumentException>([] { TKqPipeWriterStream s(nullptr); }), "PipeWriter");
  TKqPipe p;
  TKqPipeWriterStream s(&p.Writer());
  std::string big(9000, 'q');
  // 9000 bytes are more than one 4096-byte segment, and the stream still reports them as written
  // in full.
  EXPECT_EQ(s.Write(big.data(), static_cast<int64_t>(big.size())), 9000);
  // The stream keeps no size or position of its own: both calls give 0, even after 9000 bytes and
  // a seek to 5.
  EXPECT_EQ(s.GetSize(), 0);
  EXPECT_EQ(s.Seek(5, soBeginning), 0);
  char c;
  EXPECT_EQ(MessageOf<Exception>([&] { s.Read(&c, 1); }), "The stream is write-only");
  // The bytes are in the pipe but not committed. Whoever uses the stream has to flush the writer
  // itself.
  EXPECT_EQ(Drain(p.Reader()), "<wait>");
  p.Writer().Flush();
  EXPECT_EQ(Drain(p.Reader()), big);
}

TEST(KqPipe, DuplexPairCrossesBytes) {
  // Two pipes are crossed, so what one end writes to its output arrives at the input of the other,
  // and neither reads back its own bytes.
  auto [a, b] = TKqDuplexPipe::CreateDuplexPair();
  a->Output().Write("ping", 4);
  b->Output().Write("pong", 4);
  EXPECT_EQ(Drain(b->Input()), "ping");
  EXPECT_EQ(Drain(a->Input()), "pong");
  // Either end may go first: the other keeps both pipes alive.
  a.reset();
  // Goes into the pipe whose reading end belonged to a, which must still exist for this call. The
  // other direction stays empty and is not completed either, or Drain would return an empty
  // string.
  b->Output().Write("still", 5);
  EXPECT_EQ(Drain(b->Input()), "<wait>");
}

// The writer fills memory in small steps (many GetMemory calls on the
// lock-free path between flushes) while the reader advances concurrently,
// consuming part of each buffer.
void PassBetweenThreads(const TKqPipeOptions& options) {
  // Both sides compute the expected byte from the running offset alone, so no copy of the ten
  // million bytes has to be shared between the threads.
  constexpr int64_t kTotal = 10 * 1000 * 1000;
  TKqPipe p(options);
  std::thread writer([&] {
    int64_t sent = 0;
    uint32_t step = 1;
    while (sent < kTotal) {
      // A fixed start value gives the same sequence of sizes on every run. The unsigned arithmetic
      // wraps around, which is well defined.
      step = step * 1103515245u + 12345u;
      int32_t hint = static_cast<int32_t>((step >> 8) % 300);
      TKqMemoryRef m = p.Writer().GetMemory(hint);
      // Between 1 and 700 bytes, cut to the room available and to what is still to be sent, so the
      // total is met exactly.
      int32_t n = static_cast<int32_t>(std::min<int64_t>({kTotal - sent, m.Length, 1 + (step >> 16) % 700}));
      // The pattern repeats every 251 bytes, which does not divide the 4096 bytes of a segment, so
      // a lost or repeated segment shifts it and is noticed.
      for (int32_t i = 0; i < n; ++i) m.Ptr()[i] = static_cast<uint8_t>((sent + i) % 251);
      p.Writer().Advance(n);
      sent += n;
      // Roughly one step in five commits, so several GetMemory and Advance calls run between
      // flushes while the reader is advancing.
      if ((step >> 4) % 5 == 0) p.Writer().Flush(INFINITE);
    }
    // Commits what was written since the last flush. Without it the reader would miss the tail and
    // wait forever.
    p.Writer().Complete();
  });
  int64_t received = 0;
  bool inOrder = true;
  for (;;) {
    TKqReadResult r = p.Reader().Read(INFINITE);
    int64_t len = r.Buffer ? r.Buffer->GetSequenceLength() : 0;
    // Copies the bytes before AdvanceTo gives up their segments.
    TBytes bytes = r.Buffer ? r.Buffer->ToArray() : TBytes();
    // Consume about half; examine everything.
    int64_t take = r.IsCompleted ? len : (len + 1) / 2;
    // After the first mismatch the comparing stops but the reading goes on, so the writer is not
    // left waiting in a paused flush.
    for (int64_t i = 0; i < take && inOrder; ++i)
      if (bytes[static_cast<size_t>(i)] != static_cast<uint8_t>((received + i) % 251)) inOrder = false;
    // Bytes that were examined but not consumed come again in the next read, so only take is
    // added: of 5 bytes, (5 + 1) / 2 = 3 count now and 2 return later.
    received += take;
    if (r.Buffer)
      p.Reader().AdvanceTo(r.Buffer->GetPosition(take), r.Buffer->GetEnd());
    else
      p.Reader().AdvanceTo(TKqSequencePosition());
    // A completed read takes the whole buffer, so nothing is left behind when the loop ends.
    if (r.IsCompleted && take == len) break;
  }
  p.Reader().Complete();
  // The thread uses p and this function's locals by reference, so it must have ended before they
  // go out of scope.
  writer.join();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(received, kTotal);
}

// The default options pause at 262144 unread bytes, a small part of the total, so the writer can
// be stopped and resumed many times.
TEST(KqPipeThreads, TenMegabytesPassInOrderWithPausing) { PassBetweenThreads(TKqPipeOptions()); }

TEST(KqPipeThreads, TenMegabytesPassInOrderWithoutPausing) {
  TKqPipeOptions o;
  // With 0 the writer is never paused, so the flushes don't wait and the chain may grow as far as
  // the reader falls behind.
  o.PauseWriterThreshold = 0;
  o.ResumeWriterThreshold = 0;
  PassBetweenThreads(o);
}

}  // namespace
}  // namespace tavrin
