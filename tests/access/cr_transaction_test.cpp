// The base transaction: its list of connections, properties 22 and 23, the
// active-state checks and the operations it leaves to a provider or refuses.
#include "access/cr_transaction.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "access/cr_props.h"

namespace tavrin {
namespace {

// Returns a fixed text when nothing was thrown, so a missing error shows up as a readable
// mismatch. Only Exception is caught.
std::string MessageOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "<no exception>";
}

// The list only keeps references; the objects are never touched.
TCRConnection* FakeConnection(int& Slot) { return reinterpret_cast<TCRConnection*>(&Slot); }

TEST(CRTransaction, ConnectionListKeepsEachConnectionOnce) {
  TCRTransaction t;
  // The addresses of these two variables serve as distinct connection identities.
  int a = 0, b = 0;
  EXPECT_TRUE(t.AddConnection(FakeConnection(a)));
  // Adding a known connection returns false and leaves the list as it is.
  EXPECT_FALSE(t.AddConnection(FakeConnection(a)));
  EXPECT_EQ(t.GetConnections().Count(), 1);
  EXPECT_TRUE(t.AddConnection(FakeConnection(b)));
  // Items keep the order in which they were added, so b stands at index 1 until a is removed.
  EXPECT_EQ(t.GetConnections().GetItem(1), FakeConnection(b));
  EXPECT_FALSE(t.RemoveConnection(nullptr));
  EXPECT_TRUE(t.RemoveConnection(FakeConnection(a)));
  EXPECT_FALSE(t.RemoveConnection(FakeConnection(a)));
  EXPECT_EQ(t.GetConnections().Count(), 1);
}

TEST(CRTransaction, BaseRefusesProviderOperations) {
  TCRTransaction t;
  const std::string unsupported = "Operation is not supported by the database";
  // There are two kinds of refusal. Start, commit and rollback report that a provider must
  // override them; retaining and savepoint calls report that the database does not support them.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { t.StartTransaction(); }, "The TCRTransaction.StartTransaction procedure must be overriden"},
      {[&] { t.Commit(); }, "The TCRTransaction.Commit procedure must be overriden"},
      {[&] { t.Rollback(); }, "The TCRTransaction.Rollback procedure must be overriden"},
      {[&] { t.CommitRetaining(); }, unsupported},
      {[&] { t.RollbackRetaining(); }, unsupported},
      {[&] { t.Savepoint("s"); }, unsupported},
      {[&] { t.ReleaseSavepoint("s"); }, unsupported},
      {[&] { t.RollbackToSavepoint("s"); }, unsupported},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageOf(c.first), c.second);
  // The refused StartTransaction must not leave the transaction marked as active.
  EXPECT_FALSE(t.GetInTransaction());
}

TEST(CRTransaction, Properties) {
  TCRTransaction t;
  Variant v;
  ASSERT_TRUE(t.GetProp(prIsolationLevel, v));
  EXPECT_EQ(v.AsInteger(), ilReadCommitted);
  ASSERT_TRUE(t.SetProp(prIsolationLevel, Variant(int32_t{ilSnapshot})));
  // The property and the getter share one value, so a change made through SetProp is visible in
  // both.
  EXPECT_EQ(t.GetIsolationLevel(), ilSnapshot);
  ASSERT_TRUE(t.GetProp(prTransactionFlag23, v));
  EXPECT_FALSE(v.AsBoolean());
  t.SetProp(prTransactionFlag23, Variant(true));
  t.GetProp(prTransactionFlag23, v);
  EXPECT_TRUE(v.AsBoolean());
  EXPECT_EQ(MessageOf([&] { t.SetProp(24, Variant(1)); }),
            "Internal error in TCRTransaction.SetProp.\r\nInvalid Prop: 24");
  EXPECT_EQ(MessageOf([&] { t.GetProp(1, v); }), "Internal error in TCRTransaction.GetProp.\r\nInvalid Prop: 1");
  // A text that is not a boolean is refused, and the flag keeps the true stored before.
  EXPECT_THROW(t.SetProp(prTransactionFlag23, Variant("maybe")), Exception);
  EXPECT_TRUE(t.GetTransactionFlag23());
}

// A provider's transaction as the contract describes it.
class TFakeTransaction : public TCRTransaction {
 public:
  void StartTransaction() override {
    InTransaction = true;
    OwnsTransaction = true;
  }
  // Clears only the active mark and leaves OwnsTransaction set.
  void Commit() override { InTransaction = false; }
};

TEST(CRTransaction, ActiveStateAndAssignConnect) {
  TFakeTransaction t;
  EXPECT_NO_THROW(t.CheckInactive());
  EXPECT_EQ(MessageOf([&] { t.CheckActive(); }), "Can't perform operation on inactive transaction");
  t.StartTransaction();
  EXPECT_EQ(MessageOf([&] { t.CheckInactive(); }), "Can't perform operation on active transaction");

  TCRTransaction other;
  TCRTransaction idle;
  other.AssignConnect(&idle);  // inactive source: ownership unchanged
  EXPECT_FALSE(other.GetInTransaction());
  // A new transaction owns its state by default, and the idle source did not change that.
  EXPECT_TRUE(other.GetOwnsTransaction());
  // From an active source the active state is taken over but not the ownership, since the
  // transaction was started by t.
  other.AssignConnect(&t);
  EXPECT_TRUE(other.GetInTransaction());
  EXPECT_FALSE(other.GetOwnsTransaction());
  // Ends the borrowed state in this object; t is committed separately afterwards.
  other.Reset();
  EXPECT_FALSE(other.GetInTransaction());
  t.Commit();
  EXPECT_NO_THROW(t.CheckInactive());

  t.Lock();  // recursive: a batch inside an active transaction may nest
  t.Lock();
  // Each Lock needs its own Unlock, so two calls follow the two locks.
  t.Unlock();
  t.Unlock();
}

}  // namespace
}  // namespace tavrin
