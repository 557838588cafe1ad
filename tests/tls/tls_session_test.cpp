// Session records, ticket lists and asynchronous results.
#include "tls/tls_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include "base/kq_errors.h"
#include "tls/tls_hello_extensions.h"

namespace tavrin {
namespace {

// Checks that session records wipe and deep-copy what they own, that ticket lists keep their
// bounds, and that an asynchronous result completes once. MakeTicket builds a ticket of either
// class with fields derived from Seed, so two tickets in a list can be told apart, and Fill puts
// one of each class into a session. The session tests share a static wipe hook, which looks at the
// secret's buffer at the moment it is wiped. The asynchronous tests need no fixture and
// synchronise through the result's event, its lock and thread joins.
std::unique_ptr<TKqNewSessionTicket> MakeTicket(bool WithExtensions, uint8_t Seed) {
  std::unique_ptr<TKqNewSessionTicket> t;
  if (WithExtensions) {
    auto ext = std::make_unique<TKqNewSessionTicketExt>();
    ext->Extensions().FindOrAdd<TTLSEarlyDataExtension>()->MaxEarlyDataSize = 0x1000u + Seed;
    t = std::move(ext);
  } else {
    t = std::make_unique<TKqNewSessionTicket>();
  }
  t->ReceivedTime = 0x80000000u + Seed;  // past 2038: unsigned
  t->Lifetime = 600;
  t->AgeAdd = 0xDEADBEEF;
  t->Nonce = {Seed};
  t->Ticket = {Seed, 2, 3};
  t->Binder = {9, Seed};
  return t;
}

// What the wipe hook saw: whether every byte was zero when it ran.
struct WipeRecord {
  // Static because the hook is a plain function pointer and carries no state of its own; SetUp has
  // to empty it between tests.
  static inline std::vector<size_t> Sizes;
  static inline bool AllZero = true;
  static void Hook(const uint8_t* Bytes, size_t Count) {
    Sizes.push_back(Count);
    // One non-zero byte in any call keeps this false until the next SetUp.
    for (size_t i = 0; i < Count; ++i) AllZero = AllZero && Bytes[i] == 0;
  }
};

class SessionInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WipeRecord::Sizes.clear();
    WipeRecord::AllZero = true;
    TKqSSLSessionInfo::OnMasterSecretWiped = &WipeRecord::Hook;
  }
  // Sessions local to a test body are destroyed before this runs, so their final wipes are still
  // recorded.
  void TearDown() override { TKqSSLSessionInfo::OnMasterSecretWiped = nullptr; }

  static void Fill(TKqSSLSessionInfo& s) {
    s.SetValid(true);
    s.CipherAlgorithm = caAES_128_GCM_SHA256;
    s.Protocol = spTls13;
    s.Compression = csNone;
    s.SessionId = {1, 2, 3, 4};
    // The bytes are non-zero, so the hook's check cannot pass unless the buffer was really
    // overwritten.
    s.SetMasterSecret(TBytes(48, 0xA5));
    s.ExtendedMasterSecret = 1;
    s.TicketNonce = TBytes(8, 7);
    s.TicketNonceCounter = 5;
    s.Tickets().Add(MakeTicket(false, 1));
    s.Tickets().Add(MakeTicket(true, 2));
  }
};

TEST_F(SessionInfoTest, InvalidatingZeroesSecretAndDropsTickets) {
  TKqSSLSessionInfo s;
  Fill(s);
  s.SetValid(false);
  EXPECT_FALSE(s.GetValid());
  // Exactly one entry: setting the first secret in Fill reports nothing, and invalidating reports
  // the 48 bytes once.
  ASSERT_EQ(WipeRecord::Sizes, std::vector<size_t>{48});
  EXPECT_TRUE(WipeRecord::AllZero);
  EXPECT_TRUE(s.GetMasterSecret().empty());
  EXPECT_EQ(s.ExtendedMasterSecret, 0u);
  EXPECT_EQ(s.Tickets().Count(), 0);
  // What is not secret stays.
  EXPECT_EQ(s.SessionId, TBytes({1, 2, 3, 4}));
}

TEST_F(SessionInfoTest, ReplacingAndFreeingWipeTheSecret) {
  {
    TKqSSLSessionInfo s;
    s.SetMasterSecret(TBytes(32, 0x11));
    s.SetMasterSecret(TBytes(48, 0x22));
    EXPECT_EQ(s.GetMasterSecret(), TBytes(48, 0x22));
  }
  // 32 comes from the replacement, 48 from the destructor at the end of the scope.
  EXPECT_EQ(WipeRecord::Sizes, (std::vector<size_t>{32, 48}));
  EXPECT_TRUE(WipeRecord::AllZero);
}

TEST_F(SessionInfoTest, AssignCopiesEveryFieldAndClonesTicketsOfBothClasses) {
  TKqSSLSessionInfo a;
  Fill(a);
  TKqSSLSessionInfo b;
  // b starts with a ticket of its own, so a count of 2 after Assign shows that the list is
  // replaced; appending would give 3.
  b.Tickets().Add(MakeTicket(false, 9));
  b.Assign(&a);
  EXPECT_TRUE(b.GetValid());
  EXPECT_EQ(b.CipherAlgorithm, caAES_128_GCM_SHA256);
  EXPECT_EQ(b.Protocol, spTls13);
  EXPECT_EQ(b.SessionId, a.SessionId);
  EXPECT_EQ(b.GetMasterSecret(), TBytes(48, 0xA5));
  // The buffers must differ, or wiping a's secret would also zero b's.
  EXPECT_NE(b.GetMasterSecret().data(), a.GetMasterSecret().data());
  EXPECT_EQ(b.ExtendedMasterSecret, 1u);
  EXPECT_EQ(b.TicketNonce, TBytes(8, 7));
  EXPECT_EQ(b.TicketNonceCounter, 5u);
  ASSERT_EQ(b.Tickets().Count(), 2);
  for (int i = 0; i < 2; ++i) {
    const TKqNewSessionTicket* src = a.Tickets().GetItem(i);
    const TKqNewSessionTicket* dst = b.Tickets().GetItem(i);
    EXPECT_NE(src, dst);
    // Compares class identity, so an extended ticket copied as the base class fails even when the
    // common fields match.
    EXPECT_EQ(&dst->ClassInfo(), &src->ClassInfo()) << i;
    EXPECT_EQ(dst->ReceivedTime, src->ReceivedTime);
    EXPECT_EQ(dst->Lifetime, src->Lifetime);
    EXPECT_EQ(dst->AgeAdd, src->AgeAdd);
    EXPECT_EQ(dst->Nonce, src->Nonce);
    EXPECT_EQ(dst->Ticket, src->Ticket);
    EXPECT_EQ(dst->Binder, src->Binder);
  }
  // The extensions are cloned with the ticket.
  const auto* srcExt = dynamic_cast<const TKqNewSessionTicketExt*>(a.Tickets().GetItem(1));
  const auto* dstExt = dynamic_cast<const TKqNewSessionTicketExt*>(b.Tickets().GetItem(1));
  ASSERT_NE(srcExt, nullptr);
  ASSERT_NE(dstExt, nullptr);
  const auto* srcData = srcExt->Extensions().Find<TTLSEarlyDataExtension>();
  const auto* dstData = dstExt->Extensions().Find<TTLSEarlyDataExtension>();
  ASSERT_NE(dstData, nullptr);
  EXPECT_NE(dstData, srcData);
  EXPECT_EQ(dstData->MaxEarlyDataSize, srcData->MaxEarlyDataSize);
  // Independent copies: invalidating one leaves the other.
  a.SetValid(false);
  EXPECT_EQ(b.Tickets().Count(), 2);
  EXPECT_EQ(b.GetMasterSecret(), TBytes(48, 0xA5));
}

TEST(TKqNewSessionTicketListTest, ReplaceAndIndexErrors) {
  TKqNewSessionTicketList list;
  list.Add(MakeTicket(false, 1));
  list.SetItem(0, MakeTicket(true, 3));
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.GetItem(0)->Nonce, TBytes({3}));
  EXPECT_THROW(list.GetItem(1), Exception);
  EXPECT_THROW(list.SetItem(2, MakeTicket(false, 4)), Exception);
  EXPECT_EQ(list.Count(), 1);
  // Self-assignment must not empty the list before copying from it.
  list.Assign(list);
  EXPECT_EQ(list.Count(), 1);
}

TEST(TlsUnixTimeTest, IsUtcNotLocal) {
  // The two readings bracket the call, so a second ticking over in between does no harm.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const int64_t now = TlsUnixTime();
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

// ---------------------------------------------------------------------------
// Asynchronous results.

TEST(TKqAsyncResultTest, CompletesOnceInsideTheLockAndWakesWaiters) {
  std::recursive_mutex lock;
  std::atomic<int> calls{0};
  std::atomic<bool> heldLock{false};
  int state = 42;
  TIntfPtr<IKqAsyncResult> seen;
  auto* raw = new TKqAsyncResult(
      [&](const TIntfPtr<IKqAsyncResult>& r) {
        ++calls;
        // Another thread cannot take the lock while the callback runs.
        std::thread probe([&] {
          // The mutex is recursive: on the callback's own thread try_lock would succeed even while
          // held, so a second thread has to try.
          const bool free = lock.try_lock();
          if (free) lock.unlock();
          heldLock = !free;
        });
        // Joining here makes the probe finish before the callback returns and the lock can be
        // released.
        probe.join();
        seen = r;
      },
      &state, &lock);
  TIntfPtr<TKqAsyncResult> result(raw);
  EXPECT_EQ(result->AsyncState(), &state);

  // Asked for before completion, so the event starts unset and Complete has to signal it.
  TEvent& event = result->AsyncWaitHandle();
  EXPECT_FALSE(event.IsSet());
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (event.WaitFor() == TWaitResult::wrSignaled && result->IsCompleted()) ++woken;
    });
  std::vector<std::thread> completers;
  // Four threads race to complete; one may run the callback, the others must have no effect.
  for (int i = 0; i < 4; ++i) completers.emplace_back([&] { result->Complete(nullptr); });
  for (auto& t : completers) t.join();
  for (auto& t : waiters) t.join();

  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(heldLock);
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(result->IsCompleted());
  EXPECT_EQ(seen.get(), static_cast<IKqAsyncResult*>(raw));
  // A wait handle asked for after completion starts signalled.
  EXPECT_TRUE(result->AsyncWaitHandle().IsSet());
}

TEST(TKqAsyncResultTest, StoredErrorRaisedOnceWithItsClass) {
  TIntfPtr<TKqAsyncResult> result(new TKqAsyncResult(nullptr, nullptr, nullptr));
  result->SetError(std::make_unique<EKqError>(seNotAgreeOnProtocol));
  result->CompleteWithStoredError();
  EXPECT_TRUE(result->IsCompleted());
  try {
    result->RaiseStoredError();
    ADD_FAILURE() << "no error raised";
  } catch (const EKqError& e) {
    // Catching the derived class shows that the stored error keeps its dynamic type and its code.
    EXPECT_EQ(e.ErrorCode, seNotAgreeOnProtocol);
  }
  EXPECT_NO_THROW(result->RaiseStoredError());
  // Completed already: a later error is not taken.
  result->Complete(std::make_unique<Exception>("late"));
  EXPECT_NO_THROW(result->RaiseStoredError());
}

TEST(TKqAsyncResultTest, CallbackMayDropTheLastReference) {
  bool called = false;
  TIntfPtr<IKqAsyncResult> holder;
  auto* raw = new TKqAsyncResult([&](const TIntfPtr<IKqAsyncResult>&) {
    called = true;
    // Drops the only counted reference while Complete is still running, so Complete has to hold
    // one of its own until it is done.
    holder.reset();
  }, nullptr, nullptr);
  holder = TIntfPtr<IKqAsyncResult>(static_cast<IKqAsyncResult*>(raw));
  raw->AsyncWaitHandle();
  // raw does not own the object, which may be gone after this call; only the local flag is
  // checked.
  raw->Complete(nullptr);
  EXPECT_TRUE(called);
}

}  // namespace
}  // namespace tavrin
