/*
 * Checks the buffer pool, the linked segments, the sequences laid over them, the memory helpers
 * and the read-only stream. Pool tests mostly use a pool of their own so that cached counts start
 * at zero, while segments give their buffers back to the process-wide pool. The other tests build
 * a chain whose bytes count upwards, lay a sequence between two positions in it, and compare
 * slices, searches and reads with the expected values. A position is a segment plus an index into
 * that segment's buffer, so the same byte offset can be written in two ways where segments meet.
 * Sequences point into the chain and do not own it.
 */
#include "base/kq_memory.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "base/clr_exceptions.h"
#include "base/kq_errors.h"

namespace tavrin {
namespace {

// A chain of segments with the given written sizes; byte i of the chain
// holds the value i (mod 256) unless the test overwrites it.
class Chain {
 public:
  // Rents one pooled buffer per size, even for size 0, and hands it to a segment that then owns
  // it. Numbering runs on across segments, so {10, 5} gives bytes 0..9 in the first and 10..14 in
  // the second.
  explicit Chain(std::vector<int32_t> sizes) {
    int32_t value = 0;
    for (int32_t size : sizes) {
      auto seg = std::make_unique<TKqBufferSegment>();
      int32_t real = 0;
      uint8_t* buf = KqMemoryPool()->Rent(size, real);
      seg->SetOwnedMemory(buf, real);
      for (int32_t i = 0; i < size; ++i) buf[i] = static_cast<uint8_t>(value++);
      seg->SetEnd(size);
      // The previous segment's end is already set here, and the new segment's running index
      // depends on it: after a first segment of 10 bytes the second starts at 10.
      if (!segs_.empty()) segs_.back()->SetNext(seg.get());
      segs_.push_back(std::move(seg));
    }
  }
  TKqBufferSegment* operator[](size_t i) const { return segs_[i].get(); }

 private:
  // Segments link to each other by raw pointer. Holding them through unique_ptr keeps their
  // addresses fixed when the vector grows, and the chain has to outlive every sequence built on
  // it.
  std::vector<std::unique_ptr<TKqBufferSegment>> segs_;
};

// Runs f and returns the message of the E it raises. An exception of an unrelated type passes
// through and fails the test, and the marker text keeps "nothing was raised" apart from an
// exception whose message is empty, which several cases expect.
template <class E, class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message();
  }
  return "<no exception>";
}

// ---------------------------------------------------------------------------
// Pool

TEST(KqMemoryPool, RentRoundsUpToItsClassAndKeepsLargeSizesExact) {
  // A private pool starts with nothing cached, so the counts below do not depend on other tests.
  TKqMemoryPool pool;
  const struct {
    int32_t asked, real;
  } cases[] = {{0, 4096}, {1, 4096}, {4096, 4096}, {4097, 16384}, {16385, 32768},
               {32769, 65536}, {65536, 65536}, {65537, 65537}, {200000, 200000}};
  // Each buffer goes back before the next rent. Class 4096 is rented three times yet ends with one
  // cached buffer, because each later rent takes the cached one out again.
  for (const auto& c : cases) {
    int32_t real = -1;
    uint8_t* buf = pool.Rent(c.asked, real);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(real, c.real) << c.asked;
    buf[real - 1] = 0xAB;  // the whole real size is usable (ASan checks)
    // The size passed back must be the real one, not the one asked for, since it decides which
    // class the buffer joins: 4097 asked is returned as 16384.
    pool.ReturnBuffer(buf, real);
  }
  // Only the class sizes were cached; 65537 and 200000 were freed on return.
  for (int32_t size : TKqMemoryPool::ClassSizes) EXPECT_EQ(pool.CachedCount(size), 1);
  EXPECT_EQ(pool.CachedCount(65537), 0);
  EXPECT_EQ(pool.CachedCount(200000), 0);
  int32_t real = 0;
  // A negative size is refused before anything is rented, whereas 0 is valid and gets the smallest
  // class.
  EXPECT_EQ(MessageOf<ArgumentException>([&] { pool.Rent(-1, real); }), "Size");
  pool.ReturnBuffer(nullptr, 4096);  // ignored
  EXPECT_EQ(pool.CachedCount(4096), 1);
}

TEST(KqMemoryPool, ReusesLastInFirstOutAndFreesThe65thBuffer) {
  TKqMemoryPool pool;
  std::vector<uint8_t*> bufs;
  int32_t real = 0;
  // Nothing is returned during this loop, so all 65 buffers are distinct and can be told apart by
  // address.
  for (int i = 0; i < 65; ++i) bufs.push_back(pool.Rent(16384, real));
  for (uint8_t* b : bufs) pool.ReturnBuffer(b, 16384);
  EXPECT_EQ(pool.CachedCount(16384), 64);  // the 65th went back to the heap (else ASan reports a leak)

  // Last in, first out: buffers 63, 62, ... come back in that order.
  for (int i = 63; i >= 60; --i) EXPECT_EQ(pool.Rent(16000, real), bufs[i]) << i;
  EXPECT_EQ(real, 16384);
  EXPECT_EQ(pool.CachedCount(16384), 60);
  // The four buffers taken out above go back to the pool, which otherwise would no longer own
  // them.
  for (int i = 60; i < 64; ++i) pool.ReturnBuffer(bufs[i], 16384);
  // A buffer of a size that is no class is freed, not cached in a class.
  uint8_t* odd = pool.Rent(70000, real);
  // 70000 lies above the largest class, so real is exactly 70000 and must not land in the 65536
  // class, where it would later be handed out as a smaller buffer.
  pool.ReturnBuffer(odd, real);
  EXPECT_EQ(pool.CachedCount(65536), 0);
}

// Other tests share the process pool and may have left buffers in it, so this one compares counts
// relative to what it finds instead of expecting fixed numbers.
TEST(KqMemoryPool, SegmentsGiveTheirBufferBackToTheProcessPool) {
  TKqMemoryPool* pool = KqMemoryPool();
  ASSERT_NE(pool, nullptr);
  int32_t real = 0;
  uint8_t* buf = pool->Rent(32768, real);
  // Counted after the rent, so the buffer in use is not included and its return should raise the
  // count by one, up to the limit of 64.
  const int before = pool->CachedCount(32768);
  {
    // The inner scope ends the segment's life, and its destructor is what gives the buffer back.
    // No explicit return may follow, or the buffer would be cached twice.
    TKqBufferSegment seg;
    seg.SetOwnedMemory(buf, real);
  }
  EXPECT_EQ(pool->CachedCount(32768), std::min(before + 1, 64));
  EXPECT_EQ(pool->Rent(32768, real), buf);  // LIFO: the same buffer again
  pool->ReturnBuffer(buf, real);
}

// ---------------------------------------------------------------------------
// Segments and the spare stack

TEST(KqBufferSegment, EndRunningIndexAndReset) {
  // Running indexes are the sums of the ends before each segment: 0, then 10, then 10 + 5 = 15.
  Chain c({10, 5, 7});
  EXPECT_EQ(c[0]->RunningIndex(), 0);
  EXPECT_EQ(c[1]->RunningIndex(), 10);
  EXPECT_EQ(c[2]->RunningIndex(), 15);
  EXPECT_EQ(c[0]->BufferSize(), 4096);
  // Room left is buffer size minus end, 4096 - 10 = 4086. Memory covers only the written part,
  // AvailableMemory the whole buffer.
  EXPECT_EQ(c[0]->WritableBytes(), 4086);
  EXPECT_EQ(c[0]->Memory().Length, 10);
  EXPECT_EQ(c[0]->AvailableMemory().Length, 4096);
  // The length is the difference of two absolute indexes: (15 + 4) - (0 + 3) = 16. The overload
  // below takes the absolute start index directly.
  EXPECT_EQ(TKqBufferSegment::SegmentsLength(c[0], 3, c[2], 4), 16);
  EXPECT_EQ(TKqBufferSegment::SegmentsLength(int64_t{3}, c[2], 4), 16);

  // Growing the first segment renumbers the ones after it.
  c[0]->SetEnd(12);
  // Linking the same successor again after the end has moved brings the whole chain up to date: 0
  // + 12 = 12 for the second segment and 12 + 5 = 17 for the third.
  c[0]->SetNext(c[1]);
  EXPECT_EQ(c[1]->RunningIndex(), 12);
  EXPECT_EQ(c[2]->RunningIndex(), 17);

  // The end may reach the buffer size of 4096 but not pass it, so 4097 is the first value refused.
  // Both failures carry an empty message.
  EXPECT_EQ(MessageOf<ArgumentException>([&] { c[1]->SetEnd(4097); }), "");
  EXPECT_EQ(MessageOf<ArgumentException>([&] { c[1]->SetEnd(-1); }), "");
  EXPECT_EQ(c[1]->End(), 5);  // unchanged by the failed calls

  // A reset segment has no buffer any more, so when the chain destroys it later there is nothing
  // left to return.
  c[2]->ResetMemory();
  EXPECT_EQ(c[2]->Buffer(), nullptr);
  EXPECT_EQ(c[2]->End(), 0);
  EXPECT_EQ(c[2]->RunningIndex(), 0);
  EXPECT_EQ(c[2]->Memory(), TKqMemoryRef{});
}

TEST(KqBufferSegmentStack, PopsLastPushedGrowsAndFreesWhatItHolds) {
  TKqBufferSegmentStack stack(1);
  std::unique_ptr<TKqBufferSegment> seg = std::make_unique<TKqBufferSegment>();
  // A failed pop also clears the output: the segment passed in is destroyed and seg becomes null,
  // so a caller can't mistake its old segment for a popped one.
  EXPECT_FALSE(stack.TryPop(seg));
  EXPECT_EQ(seg, nullptr);

  std::vector<TKqBufferSegment*> pushed;
  for (int i = 0; i < 9; ++i) {
    auto s = std::make_unique<TKqBufferSegment>();
    int32_t real = 0;
    s->SetOwnedMemory(KqMemoryPool()->Rent(100, real), real);  // held buffers are returned on free
    // The raw pointer is noted before the move, because Push takes over the ownership and s is
    // null afterwards.
    pushed.push_back(s.get());
    stack.Push(std::move(s));
  }
  EXPECT_EQ(stack.Count(), 9);
  ASSERT_TRUE(stack.TryPop(seg));
  EXPECT_EQ(seg.get(), pushed.back());
  // The new segment replaces the one from the first pop, which is destroyed here. From now on
  // pushed.back() points to freed memory and must not be dereferenced.
  ASSERT_TRUE(stack.TryPop(seg));
  EXPECT_EQ(seg.get(), pushed[7]);
  EXPECT_EQ(stack.Count(), 7);
  // The seven left are freed with the stack (ASan reports them otherwise).
}

// ---------------------------------------------------------------------------
// Sequences

TEST(KqReadOnlySequence, PositionsAtASegmentBoundary) {
  Chain c({10, 5});
  TKqReadOnlySequence seq(c[0], 0, c[1], 5);
  // The length follows from the running indexes: (10 + 5) - 0 = 15.
  EXPECT_EQ(seq.GetSequenceLength(), 15);
  EXPECT_FALSE(seq.GetIsSingleSegment());

  // A start position at a segment's end is the next segment's start...
  EXPECT_EQ(seq.GetPosition(10), (TKqSequencePosition{c[1], 0}));
  // Offset 9 is still inside the first segment. Only offset 10, one step further, has two possible
  // spellings, {c[0], 10} and {c[1], 0}.
  EXPECT_EQ(seq.GetPosition(9), (TKqSequencePosition{c[0], 9}));
  // The end of the whole sequence has no next segment to move to, so it stays at index 5 of the
  // last one.
  EXPECT_EQ(seq.GetPosition(15), (TKqSequencePosition{c[1], 5}));
  // One byte is left in c[0] after index 9, so one of the two steps is spent there and the other
  // leads to index 1 of c[1].
  EXPECT_EQ(seq.GetPosition(2, {c[0], 9}), (TKqSequencePosition{c[1], 1}));
  EXPECT_EQ(seq.GetPosition(3, {c[1], 2}), (TKqSequencePosition{c[1], 5}));
  EXPECT_THROW(seq.GetPosition(16), ArgumentException);
  // From {c[1], 2} only 5 - 2 = 3 bytes remain, so an offset of 4 runs past the end.
  EXPECT_EQ(MessageOf<ArgumentException>([&] { seq.GetPosition(4, {c[1], 2}); }), "Offset");
  EXPECT_EQ(MessageOf<ArgumentException>([&] { seq.GetPosition(-1); }), "Offset");

  // ...while an end position there stays in its segment.
  TKqReadOnlySequence head = seq.Slice(0, 10);
  EXPECT_EQ(head.GetStart(), (TKqSequencePosition{c[0], 0}));
  // Were this end written as {c[1], 0}, the slice would touch two segments and the single-segment
  // check below would fail.
  EXPECT_EQ(head.GetEnd(), (TKqSequencePosition{c[0], 10}));
  EXPECT_TRUE(head.GetIsSingleSegment());
  TKqReadOnlySequence tail = seq.Slice(10, 5);
  EXPECT_EQ(tail.GetStart(), (TKqSequencePosition{c[1], 0}));
  EXPECT_EQ(tail.GetEnd(), (TKqSequencePosition{c[1], 5}));
  // Offset 8 lies in c[0], and 8 + 4 = 12 lies at index 12 - 10 = 2 of c[1], so this slice spans
  // the boundary.
  TKqReadOnlySequence mid = seq.Slice(8, 4);
  EXPECT_EQ(mid.GetStart(), (TKqSequencePosition{c[0], 8}));
  EXPECT_EQ(mid.GetEnd(), (TKqSequencePosition{c[1], 2}));
  EXPECT_EQ(mid.ToArray(), (TBytes{8, 9, 10, 11}));
}

TEST(KqReadOnlySequence, ContentEnumerationAndSearch) {
  Chain c({4, 0, 6, 8});  // an empty segment in the middle is passed over
  // The segments hold 0..3, nothing, 4..9 and 10..17. From index 1 of the first to index 3 of the
  // last gives 3 + 0 + 6 + 3 = 12 bytes with the values 1..12.
  TKqReadOnlySequence seq(c[0], 1, c[3], 3);
  TBytes expected(12);
  std::iota(expected.begin(), expected.end(), uint8_t{1});
  EXPECT_EQ(seq.ToArray(), expected);
  EXPECT_EQ(seq.SliceFromOffset(0).ToArray(), expected);
  EXPECT_EQ(seq.SliceFromOffset(5).ToArray(), TBytes(expected.begin() + 5, expected.end()));
  EXPECT_EQ(seq.GetFirst().Length, 3);

  std::vector<int32_t> pieces;
  TKqSequencePosition pos = seq.GetStart();
  TKqMemoryRef mem;
  while (seq.TryGet(pos, mem)) pieces.push_back(mem.Length);
  // The empty segment shows up as a piece of length 0, so a caller must loop on the result of
  // TryGet and not stop at an empty piece. The call that ends the loop leaves both pos and mem
  // empty.
  EXPECT_EQ(pieces, (std::vector<int32_t>{3, 0, 6, 3}));
  EXPECT_TRUE(pos.IsEmpty());
  EXPECT_EQ(mem, TKqMemoryRef{});

  EXPECT_EQ(seq.PositionOf(1), (TKqSequencePosition{c[0], 1}));
  // The index found counts from the start of the segment's buffer, not from the start of the
  // sequence: c[2] begins with 4, so 7 is at index 3.
  EXPECT_EQ(seq.PositionOf(7), (TKqSequencePosition{c[2], 3}));
  EXPECT_EQ(seq.PositionOf(12), (TKqSequencePosition{c[3], 2}));
  EXPECT_TRUE(seq.PositionOf(0).IsEmpty());   // before StartIndex
  EXPECT_TRUE(seq.PositionOf(13).IsEmpty());  // only beyond EndIndex
  // The window holds 11, 12 and 13. The value 14 sits at index 4, exactly at the exclusive end,
  // and must not be found.
  TKqReadOnlySequence single(c[3], 1, c[3], 4);
  EXPECT_EQ(single.PositionOf(12), (TKqSequencePosition{c[3], 2}));
  EXPECT_TRUE(single.PositionOf(14).IsEmpty());

  // A chain that ends before EndSegment is reported, not run off.
  Chain other({3});
  // The end lies in a different chain, so walking on from c[2] passes c[3] and then finds no next
  // segment.
  TKqReadOnlySequence broken(c[2], 0, other[0], 1);
  EXPECT_EQ(MessageOf<InvalidOperationException>([&] { broken.ToArray(); }),
            "End position was not reached during enumeration");
  EXPECT_THROW(broken.GetPosition(50), ArgumentException);
}

TEST(KqReadOnlySequence, SlicesByPosition) {
  Chain c({10, 5, 5});
  // The end is 15 + 3 = 18 and the start is 2, which leaves 18 - 2 = 16 bytes.
  TKqReadOnlySequence seq(c[0], 2, c[2], 3);  // 16 bytes: 2..17
  auto bytes = [](const TKqReadOnlySequence& s) { return s.ToArray(); };
  // Builds the expected bytes for a half-open range, so from == to gives an empty array.
  auto range = [](int from, int to) {
    TBytes b;
    for (int i = from; i < to; ++i) b.push_back(static_cast<uint8_t>(i));
    return b;
  };
  // The start is an offset into the sequence while the end is a position in the chain: offset 3 is
  // byte 2 + 3 = 5, and {c[1], 2} is byte 12, which is excluded.
  EXPECT_EQ(bytes(seq.SliceToPosition(3, {c[1], 2})), range(5, 12));
  // Offset 8 is byte 10, the same place as the given end. Moving the start on to {c[1], 0} must
  // not make it count as lying behind that end.
  EXPECT_EQ(bytes(seq.SliceToPosition(8, {c[0], 10})), range(10, 10));  // empty at the end position
  // The start is the end of c[0], so all five bytes come from c[1]. The resulting end stays at
  // {c[1], 5} and does not move on to {c[2], 0}.
  EXPECT_EQ(bytes(seq.SliceFromPositionCount({c[0], 10}, 5)), range(10, 15));
  EXPECT_EQ(seq.SliceFromPositionCount({c[0], 10}, 5).GetEnd(), (TKqSequencePosition{c[1], 5}));
  // An empty position stands for the sequence's own start, byte 2, and not for the start of the
  // chain.
  EXPECT_EQ(bytes(seq.SliceFromPositionCount({}, 3)), range(2, 5));
  EXPECT_EQ(bytes(seq.SliceBetween({c[0], 5}, {c[2], 1})), range(5, 16));
  EXPECT_EQ(bytes(seq.SliceFromPosition({c[1], 4})), range(14, 18));
  EXPECT_EQ(bytes(seq.SliceFromPosition({})), range(2, 18));
}

TEST(KqReadOnlySequence, BadArgumentsRaiseAndLeaveTheSequenceAlone) {
  Chain c({10, 5});
  TKqReadOnlySequence seq(c[0], 0, c[1], 5);
  // Six bytes within one segment, indexes 2 to 8. It has the same first segment as seq, so the
  // table can compare the single-segment and the multi-segment checks.
  TKqReadOnlySequence single(c[0], 2, c[0], 8);
  const struct {
    const char* what;
    // The calls capture by reference and run only in the loop after the table, so c, seq and
    // single must still be alive there.
    std::function<void()> call;
    // The exact text matters, since it shows which check refused the call. Slice(12, 4) and
    // Slice(2, 14) both ask for byte 16 of 15, yet the first reports Count and the second an empty
    // message.
    const char* message;
  } cases[] = {
      {"Slice negative", [&] { seq.Slice(-1, 0); }, "Start, Count"},
      {"Slice negative count", [&] { seq.Slice(0, -1); }, "Start, Count"},
      {"Slice single start", [&] { single.Slice(7, 0); }, "Start"},
      {"Slice single count", [&] { single.Slice(2, 5); }, "Count"},
      {"Slice multi count", [&] { seq.Slice(12, 4); }, "Count"},
      {"Slice multi end", [&] { seq.Slice(2, 14); }, ""},
      {"Slice multi start", [&] { seq.Slice(16, 0); }, ""},
      {"SliceToPosition start", [&] { seq.SliceToPosition(-1, {c[1], 0}); }, "Start"},
      {"SliceToPosition endpos", [&] { seq.SliceToPosition(0, {c[1], -1}); }, "EndPos"},
      {"SliceToPosition outside", [&] { seq.SliceToPosition(0, {c[1], 6}); }, "Position out of range"},
      {"SliceToPosition too far", [&] { seq.SliceToPosition(12, {c[1], 1}); }, "Start"},
      {"SliceToPosition other segment", [&] { single.SliceToPosition(0, {c[1], 3}); }, "Position out of range"},
      {"SliceFromPositionCount count", [&] { seq.SliceFromPositionCount({c[0], 1}, -1); }, "Count"},
      {"SliceFromPositionCount index", [&] { seq.SliceFromPositionCount({c[0], -1}, 1); }, "Start"},
      {"SliceFromPositionCount outside", [&] { single.SliceFromPositionCount({c[0], 9}, 0); }, "Position out of range"},
      {"SliceFromPositionCount short", [&] { seq.SliceFromPositionCount({c[1], 1}, 5); }, "Count"},
      {"SliceBetween reversed", [&] { seq.SliceBetween({c[1], 1}, {c[0], 3}); }, "Position out of range"},
      {"SliceBetween single reversed", [&] { single.SliceBetween({c[0], 5}, {c[0], 4}); }, "Position out of range"},
      {"SliceBetween empty", [&] { seq.SliceBetween({}, {c[0], 3}); }, "Position out of range"},
      {"SliceFromPosition outside", [&] { single.SliceFromPosition({c[0], 1}); }, "Position out of range"},
      {"SliceFromOffset negative", [&] { seq.SliceFromOffset(-1); }, "Start"},
      {"GetPosition past the segment", [&] { seq.GetPosition(1, {c[0], 11}); }, "Position out of range"},
      {"GetFirst of a reversed window", [&] { TKqReadOnlySequence(c[0], 5, c[0], 3).GetFirst(); }, "Offset"},
      {"Create null", [&] { TKqReadOnlySequence(nullptr, 0, c[0], 0); }, ""},
      {"Create negative", [&] { TKqReadOnlySequence(c[0], 0, c[0], -1); }, ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(MessageOf<ArgumentException>(tc.call), tc.message) << tc.what;
  // The failed calls above must not have moved either end of seq.
  EXPECT_EQ(seq.GetStart(), (TKqSequencePosition{c[0], 0}));
  EXPECT_EQ(seq.GetEnd(), (TKqSequencePosition{c[1], 5}));
  EXPECT_EQ(seq.GetSequenceLength(), 15);
}

TEST(KqMemoryRefHelper, SearchSliceAndCopyStayInBounds) {
  uint8_t data[8] = {1, 2, 3, 4, 5, 3, 7, 8};
  const TKqMemoryRef ref{data, 1, 6};  // 2 3 4 5 3 7
  // The result is relative to the window, not to the array: the first 3 is at data[2], which is
  // index 1 of a window starting at 1.
  EXPECT_EQ(TKqMemoryRefHelper::IndexOf(ref, 3), 1);
  EXPECT_EQ(TKqMemoryRefHelper::IndexOf(ref, 8), -1);  // outside the window
  EXPECT_EQ(TKqMemoryRefHelper::IndexOf(TKqMemoryRef{}, 0), -1);
  EXPECT_EQ(TKqMemoryRefHelper::IndexOfRange(data, 1, 2, 4, 3), 2);

  // Starts add up, 1 + 2 = 3, and 2 + 4 = 6 uses the window to its last byte. Slicing from 6 is
  // still allowed and gives an empty window.
  EXPECT_EQ(TKqMemoryRefHelper::SliceMemory(ref, 2, 4), (TKqMemoryRef{data, 3, 4}));
  EXPECT_EQ(TKqMemoryRefHelper::SliceMemoryFrom(ref, 6), (TKqMemoryRef{data, 7, 0}));
  // The window has 6 bytes: start 7 is past it, 2 + 5 = 7 overruns it, and negative values are
  // refused. The init captures are needed because C++17 lambdas can't capture structured bindings
  // directly.
  for (auto [start, count] : {std::pair{7, 0}, {2, 5}, {-1, 1}, {1, -1}})
    EXPECT_EQ(MessageOf<ArgumentException>([&, start = start, count = count] {
                TKqMemoryRefHelper::SliceMemory(ref, start, count);
              }),
              "Offset");
  EXPECT_EQ(MessageOf<ArgumentException>([&] { TKqMemoryRefHelper::SliceMemoryFrom(ref, 7); }), "Offset");

  uint8_t out[4] = {};
  // Copies 5, 3, 7 to out[1..3] and must leave out[0] at 0.
  TKqMemoryRefHelper::CopyMemory(TKqMemoryRef{data, 4, 3}, TKqMemoryRef{out, 1, 3});
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0, 5, 3, 7}));
  EXPECT_EQ(MessageOf<ArgumentException>([&] { TKqMemoryRefHelper::CopyMemory(ref, TKqMemoryRef{out, 0, 4}); }),
            "Destination too short");
  // A source without memory is an error here, not a copy of zero bytes.
  EXPECT_EQ(MessageOf<ArgumentException>([&] { TKqMemoryRefHelper::CopyMemory(TKqMemoryRef{}, ref); }), "Memory");
  EXPECT_EQ(MessageOf<ArgumentException>([&] { TKqMemoryRefHelper::CopyFromBuffer(data, 5, TKqMemoryRef{out, 0, 4}); }),
            "Destination too short");
  // Puts data[0] and data[1] into out[2] and out[3], so the last byte becomes 2.
  TKqMemoryRefHelper::CopyFromBuffer(data, 2, TKqMemoryRef{out, 2, 2});
  EXPECT_EQ(out[3], 2);
  // Offset 4 counts within the window and reaches its last two bytes, 3 and 7. Offset 5 below
  // would need 5 + 2 = 7 of 6 bytes.
  TKqMemoryRefHelper::CopyToBuffer(ref, 4, out, 2);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 7);
  EXPECT_EQ(MessageOf<ArgumentException>([&] { TKqMemoryRefHelper::CopyToBuffer(ref, 5, out, 2); }), "Offset");
  EXPECT_EQ(MessageOf<ArgumentException>([&] { TKqMemoryRefHelper::CopyToBuffer(TKqMemoryRef{}, 0, out, 1); }),
            "Memory");
}

// ---------------------------------------------------------------------------
// Read-only stream

TEST(KqReadOnlyStream, SeeksUpToAndIncludingTheEnd) {
  Chain c({6, 6});
  TKqReadOnlySequence seq(c[0], 4, c[0], 6);
  TKqReadOnlySequence three(c[0], 4, c[1], 1);  // bytes 4, 5, 6 across a boundary, inside a longer chain
  TKqReadOnlyStream s(&three);
  // Two bytes from c[0] and one from c[1]. The five further bytes of c[1] belong to the chain but
  // not to the sequence, and must not be readable.
  EXPECT_EQ(s.GetSize(), 3);
  EXPECT_EQ(s.Seek(2, soBeginning), 2);
  uint8_t b[10] = {};
  // Ten bytes are asked for but one is left, so the read is short rather than an error.
  EXPECT_EQ(s.Read(b, 10), 1);
  EXPECT_EQ(b[0], 6);
  EXPECT_EQ(s.Seek(3, soBeginning), 3);  // the end itself is a position
  EXPECT_EQ(s.GetPosition(), 3);
  EXPECT_EQ(s.Read(b, 10), 0);
  EXPECT_EQ(s.Seek(0, soEnd), 3);

  // Written out instead of using MessageOf because the error code is checked as well as the
  // message.
  try {
    s.Seek(4, soBeginning);
    ADD_FAILURE() << "seek beyond Size";
  } catch (const EKqError& e) {
    EXPECT_EQ(e.ErrorCode, sePositionMoreSize);
    EXPECT_EQ(e.Message(), "Position can not be more than Size");
  }
  EXPECT_THROW(s.Seek(1, soEnd), EKqError);
  // Negative offsets are refused even where the target would be valid, as 3 - 1 = 2 is here, so
  // moving back needs soBeginning.
  EXPECT_EQ(MessageOf<ArgumentException>([&] { s.Seek(-1, soEnd); }), "Offset");
  EXPECT_EQ(MessageOf<ArgumentException>([&] { s.Seek(-1, soCurrent); }), "Offset");
  EXPECT_EQ(s.GetPosition(), 3);  // failed seeks moved nothing

  EXPECT_EQ(s.Seek(0, soBeginning), 0);
  EXPECT_EQ(s.Read(b, 10), 3);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 3), (std::vector<uint8_t>{4, 5, 6}));
  EXPECT_EQ(s.Read(b, 10), 0);
  EXPECT_EQ(s.Seek(1, soBeginning), 1);
  EXPECT_EQ(s.Seek(1, soCurrent), 2);

  EXPECT_EQ(MessageOf<Exception>([&] { s.Write(b, 1); }), "The stream is read-only");
  EXPECT_EQ(MessageOf<Exception>([&] { s.SetSize(1); }), "The stream is read-only");

  TKqReadOnlyStream single(&seq);
  EXPECT_EQ(single.GetSize(), 2);
  EXPECT_EQ(single.Seek(2, soBeginning), 2);
  // Start and end coincide, so the size is 0 and the only valid position is both beginning and
  // end.
  TKqReadOnlySequence empty(c[1], 3, c[1], 3);
  TKqReadOnlyStream none(&empty);
  EXPECT_EQ(none.Seek(0, soEnd), 0);
  EXPECT_EQ(none.Read(b, 1), 0);

  EXPECT_EQ(MessageOf<ArgumentException>([] { TKqReadOnlyStream bad(nullptr); }), "ReadOnlySequence");
}

TEST(KqReadOnlyStream, ReadsAcrossManySegments) {
  Chain c({3, 1, 0, 4, 9});
  // The segments hold 0..2, 3, nothing, 4..7 and 8..16, so the sequence has 2 + 1 + 0 + 4 + 2 = 9
  // bytes.
  TKqReadOnlySequence seq(c[0], 1, c[4], 2);  // 1 .. 9
  TKqReadOnlyStream s(&seq);
  TBytes all;
  uint8_t b[2];
  // Appends only the n bytes that were delivered, since a read may be shorter than the buffer. A
  // result of 0 is the end of the data.
  for (int64_t n; (n = s.Read(b, 2)) > 0;) all.insert(all.end(), b, b + n);
  EXPECT_EQ(all, seq.ToArray());
  EXPECT_EQ(all.size(), 9u);
  EXPECT_EQ(s.GetPosition(), 9);
  // Goes back to an earlier segment after the end was reached. Offset 4 is byte 1 + 4 = 5, beyond
  // the empty segment.
  EXPECT_EQ(s.Seek(4, soBeginning), 4);
  ASSERT_EQ(s.Read(b, 1), 1);
  EXPECT_EQ(b[0], 5);
}

}  // namespace
}  // namespace tavrin
