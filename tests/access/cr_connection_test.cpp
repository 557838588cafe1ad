// TCRConnection: internal command and record-set caches, ExecSQL, the
// fail-over loop, the pool hand-back, Assign and the property table, through
// the fake provider.
#include "access/cr_connection.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "access/cr_record_set.h"
#include "fake_provider.h"
#include "memdata/data.h"

namespace tavrin {
namespace {

using fake::TFakeCommand;
using fake::TFakeConnection;

// ---------------------------------------------------------------------------
// Internal commands.

TEST(CRConnectionCache, TwoAcquiresGiveTwoCommandsAndOneStaysCached) {
  // The counter is static and shared, so the test measures growth from this starting value instead
  // of expecting absolute numbers.
  const int before = TFakeCommand::LiveCount;
  {
    TFakeConnection connection;
    connection.Component = &connection;
    std::unique_ptr<TCRCommand> a = connection.AcquireInternalCommand();
    std::unique_ptr<TCRCommand> b = connection.AcquireInternalCommand();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->GetConnection(), &connection);
    EXPECT_EQ(a->Component, &connection);
    EXPECT_EQ(TFakeCommand::LiveCount, before + 2);

    TCRCommand* first = a.get();
    // Release takes the unique_ptr by reference and leaves it null. a arrives first and fills the
    // empty slot; b finds the slot taken and is destroyed, which brings the count from before + 2
    // down to before + 1.
    connection.ReleaseInternalCommand(a);
    connection.ReleaseInternalCommand(b);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_TRUE(connection.HasCachedCommand());
    EXPECT_EQ(TFakeCommand::LiveCount, before + 1);  // the second was freed

    // The cached one comes out again, and the slot is empty meanwhile.
    std::unique_ptr<TCRCommand> c = connection.AcquireInternalCommand();
    EXPECT_EQ(c.get(), first);
    EXPECT_FALSE(connection.HasCachedCommand());
    // Fills the slot again, so that the release of a null pointer that follows can be shown to
    // leave a cached command in place.
    connection.ReleaseInternalCommand(c);

    std::unique_ptr<TCRCommand> none;
    connection.ReleaseInternalCommand(none);  // ignored
    EXPECT_TRUE(connection.HasCachedCommand());
  }
  EXPECT_EQ(TFakeCommand::LiveCount, before);
}

// Four threads each make 200 rounds of two acquires, 1600 in all, against one slot. Two commands
// held at once by a thread must differ; a slot read and emptied in separate unguarded steps could
// hand one command to two owners and end in a double free.
TEST(CRConnectionCache, ConcurrentAcquireAndRelease) {
  const int before = TFakeCommand::LiveCount;
  {
    TFakeConnection connection;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&connection] {
        for (int i = 0; i < 200; ++i) {
          std::unique_ptr<TCRCommand> a = connection.AcquireInternalCommand();
          std::unique_ptr<TCRCommand> b = connection.AcquireInternalCommand();
          EXPECT_NE(a.get(), b.get());
          connection.ReleaseInternalCommand(b);
          connection.ReleaseInternalCommand(a);
        }
      });
    }
    // The threads use the connection by reference, so they must all be joined before the checks
    // read it and before the scope destroys it.
    for (std::thread& t : threads) t.join();
    // Whatever the interleaving, only the slot's command is left.
    EXPECT_TRUE(connection.HasCachedCommand());
    // Every round ends with both commands released, so the slot is full at the end and the surplus
    // commands have been freed: 1600 acquires leave one live command.
    EXPECT_EQ(TFakeCommand::LiveCount, before + 1);
  }
  EXPECT_EQ(TFakeCommand::LiveCount, before);
}

TEST(CRConnectionCache, RefusedCommandIsReplaced) {
  // The override of CanReuseCommand turns down whatever sits in the slot, and Inits counts how
  // often an acquired command is set up.
  class TNoReuseConnection : public TFakeConnection {
   public:
    int Inits = 0;
    bool CanReuseCommand(TCRCommand* /*Command*/) override { return false; }
    void InitInternalCommand(TCRCommand* /*Command*/) override { ++Inits; }
  };
  const int before = TFakeCommand::LiveCount;
  TNoReuseConnection connection;
  std::unique_ptr<TCRCommand> a = connection.AcquireInternalCommand();
  // Marks the first command (the new one may reuse its address).
  static_cast<TFakeCommand*>(a.get())->Executions = 99;
  connection.ReleaseInternalCommand(a);
  std::unique_ptr<TCRCommand> b = connection.AcquireInternalCommand();
  // A fresh fake command counts from 0, so a reading of 99 here would mean the refused command
  // came back.
  EXPECT_EQ(static_cast<TFakeCommand*>(b.get())->Executions, 0);
  EXPECT_FALSE(connection.HasCachedCommand());
  // The refused command is freed during the acquire rather than returned to the slot, so b is the
  // one live command.
  EXPECT_EQ(TFakeCommand::LiveCount, before + 1);
  EXPECT_EQ(connection.Inits, 2);
  connection.ReleaseInternalCommand(b);
}

// ExecSQL borrows the internal command for one statement. The test runs a good statement, a
// failing one and another good one, and expects a single command to serve all three, which fails
// if the error path skips the release.
TEST(CRConnectionCache, ExecSQLReleasesItsCommandOnEveryPath) {
  const int before = TFakeCommand::LiveCount;
  {
    TFakeConnection connection;
    connection.ExecSQL("SET NOCOUNT ON");
    // Set after the first statement, so that one succeeds; the next contains this text and is made
    // to fail.
    connection.FailExecuteOn = "bad";
    try {
      connection.ExecSQL("bad statement");
      FAIL() << "no exception";
    } catch (const ECRError& e) {
      EXPECT_EQ(e.ErrorCode(), fake::FakeErrorCode);
    }
    EXPECT_EQ(connection.Log, (std::vector<std::string>{"execute SET NOCOUNT ON", "execute bad statement"}));
    EXPECT_TRUE(connection.HasCachedCommand());
    // Had the exception dropped the command instead of handing it back, the slot would be empty;
    // had it leaked, the count would grow with the next statement.
    EXPECT_EQ(TFakeCommand::LiveCount, before + 1);
    // The same command serves the next statement.
    connection.ExecSQL("SELECT 1");
    EXPECT_EQ(TFakeCommand::LiveCount, before + 1);
  }
  EXPECT_EQ(TFakeCommand::LiveCount, before);
}

// A provider record set that reads nothing.
class TTestRecordSet : public TCRRecordSet {
 public:
  // The constructor calls a virtual method, which C++ resolves to the override of the class being
  // constructed. It therefore reaches CreateCommand below, and would not reach an override in a
  // class derived from this one.
  TAVRIN_CLASS(TTestRecordSet, TCRRecordSet)
  TTestRecordSet() { CreateCommand(); }
  static const TCRRecordSetClass& Class() {
    static const TCRRecordSetClass c{StaticClassInfo(), &TDataClass::Construct<TTestRecordSet>};
    return c;
  }
  const TDataClass& ClassType() const override { return Class(); }

  // When set, Close throws before the base class closes anything, which imitates a provider that
  // fails while a record set is being released.
  bool FailClose = false;
  void Close() override {
    if (FailClose) throw ECRError(fake::FakeErrorCode, "close failed");
    TCRRecordSet::Close();
  }

 protected:
  // Each test record set owns a TFakeCommand, so TFakeCommand::LiveCount also shows whether a
  // record set has been freed.
  void CreateCommand() override { SetCommand(std::make_unique<TFakeCommand>()); }
};

TEST(CRConnectionCache, RecordSetsAreSetUpAndCached) {
  TFakeConnection connection;
  connection.RecordSetClass = &TTestRecordSet::Class();
  std::unique_ptr<TCRRecordSet> a = connection.AcquireInternalRecordSet();
  std::unique_ptr<TCRRecordSet> b = connection.AcquireInternalRecordSet();
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->GetConnection(), &connection);
  EXPECT_FALSE(a->StringsInRecord);
  EXPECT_TRUE(a->RecordSetFlag14);
  EXPECT_TRUE(a->FetchAll);
  TCRRecordSet* first = a.get();
  connection.ReleaseInternalRecordSet(a);
  connection.ReleaseInternalRecordSet(b);
  EXPECT_TRUE(connection.HasCachedRecordSet());
  std::unique_ptr<TCRRecordSet> c = connection.AcquireInternalRecordSet();
  EXPECT_EQ(c.get(), first);
  connection.ReleaseInternalRecordSet(c);
}

TEST(CRConnectionCache, RecordSetThatCannotCloseIsFreed) {
  TFakeConnection connection;
  connection.RecordSetClass = &TTestRecordSet::Class();
  const int before = TFakeCommand::LiveCount;
  std::unique_ptr<TCRRecordSet> a = connection.AcquireInternalRecordSet();
  EXPECT_EQ(TFakeCommand::LiveCount, before + 1);  // its command
  static_cast<TTestRecordSet*>(a.get())->FailClose = true;
  // Release closes the record set before caching it. The close error reaches the caller, yet a is
  // already emptied and the record set destroyed, so one that failed to close does not enter the
  // slot.
  EXPECT_THROW(connection.ReleaseInternalRecordSet(a), ECRError);
  EXPECT_EQ(a, nullptr);
  EXPECT_FALSE(connection.HasCachedRecordSet());
  // The record set's command is gone while the connection is still alive, so it was freed by the
  // release and not by the connection's destructor.
  EXPECT_EQ(TFakeCommand::LiveCount, before);
}

// A plain TCRConnection has no provider behind it, so the requests here that need one raise
// EAbstractError, while the parts the base supplies itself, the internal transaction and the map
// rules, still work.
TEST(CRConnectionCache, BaseHasNoCompanionClasses) {
  TCRConnection connection;
  EXPECT_THROW(connection.AcquireInternalCommand(), EAbstractError);
  EXPECT_THROW(connection.GetSQLInfo(), EAbstractError);
  EXPECT_THROW(connection.GetLoaderClass(), EAbstractError);
  EXPECT_THROW(connection.GetMetaDataClass(), EAbstractError);
  EXPECT_THROW(connection.CheckIsValid(), EAbstractError);
  EXPECT_FALSE(connection.HasCachedCommand());
  // The base's own companions.
  EXPECT_EQ(connection.GetInternalTransaction()->GetConnections().Count(), 1);
  // The internal transaction already lists the connection that created it, as its single member.
  EXPECT_EQ(connection.GetInternalTransaction()->GetConnections().GetItem(0), &connection);
  EXPECT_STREQ(connection.GetMapRules().ClassName(), "TCRMapRules");
}

TEST(CRConnectionCache, ProviderCompanions) {
  TFakeConnection connection;
  TCRTransaction* tr = connection.GetInternalTransaction();
  EXPECT_TRUE(tr->InheritsFrom(fake::TFakeTransaction::StaticClassInfo()));
  EXPECT_EQ(tr->GetConnections().Count(), 1);
  EXPECT_EQ(tr->GetConnections().GetItem(0), &connection);
  // The SQL information comes from the command class, once.
  TSQLInfo& info = connection.GetSQLInfo();
  EXPECT_EQ(&info, &connection.GetSQLInfo());
  EXPECT_EQ(info.ParserClass, &TSQLParser::Class());
  std::unique_ptr<TCRCommand> command = connection.AcquireInternalCommand();
  EXPECT_EQ(&command->GetSQLInfo(), &info);
  connection.ReleaseInternalCommand(command);
}

// ---------------------------------------------------------------------------
// Fail-over.

struct HandlerStep {
  bool Reconnect;
  // Asks for EFailOver once the connection is back, so that the caller repeats its work.
  bool Reexecute;
  TConnLostCause Cause;
};

// Answers the loop's questions from a script (the last step repeats) and
// records the attempt numbers it was asked with.
struct ScriptedHandler {
  // Must hold at least one step when OnError is bound, because the index below is computed from
  // its size. The table row without steps does not bind the handler.
  std::vector<HandlerStep> Steps;
  std::vector<int32_t> Attempts;
  std::vector<bool> ReconnectIn;
  TFakeConnection* Connection = nullptr;
  int ReconnectErrors = 0;
  int ReconnectSuccesses = 0;
  bool ConnectedDuringError = false;

  void OnError(Exception& /*E*/, bool& /*Fail*/, bool& Reconnect, bool& Reexecute, int32_t Attempt,
               TConnLostCause& Cause) {
    ReconnectIn.push_back(Reconnect);
    Attempts.push_back(Attempt);
    // A nested failure while the handler runs returns at once.
    Exception nested("nested");
    bool fail = true;
    // If the guard against nested handling were missing, this call would run OnError again and add
    // entries to Attempts without end.
    Connection->ReconnectOnError(nested, fail);
    // Attempts has just grown, so its size is at least 1. With two steps, call 1 picks index 0,
    // call 2 index 1, and call 3 min(3, 2) - 1 = 1 again.
    const HandlerStep& s = Steps[std::min(Attempts.size(), Steps.size()) - 1];
    Reconnect = s.Reconnect;
    Reexecute = s.Reexecute;
    Cause = s.Cause;
  }
  void OnReconnectError() {
    ++ReconnectErrors;
    // Samples both flags during the callback. The row that gives up expects GetConnected to read
    // true here even though the connect has just failed, with error handling still in progress.
    ConnectedDuringError = Connection->GetConnected() && Connection->GetInErrorHandling();
  }
  void OnReconnectSuccess() { ++ReconnectSuccesses; }
};

// One scenario: what the handler answers, how many connects the fake fails first, and what must be
// seen afterwards in the handler and in the connection's log. ExpectCause is compared when
// EFailOver is raised.
struct FailOverRow {
  std::string Name;
  bool WithHandler;
  std::vector<HandlerStep> Steps;
  int32_t ConnectFailures;
  bool ExpectFailOver;
  TConnLostCause ExpectCause;
  std::vector<int32_t> Attempts;
  std::vector<std::string> Log;
  int ReconnectErrors;
  int ReconnectSuccesses;
};

TEST(CRConnectionFailOver, ScriptTable) {
  // The loop drops the time-out to 1 while it closes the broken connection, then connects with the
  // usual 15.
  const std::string disconnect1 = "disconnect timeout=1";
  const std::string connect = "connect timeout=15";
  // In "retries until connected" two connects fail: the handler is asked with attempts 0, 1 and 2,
  // and each answer leads to one connect, the third succeeding. The old link is closed once, ahead
  // of the first connect. In "gives up" the first connect fails, attempt 1 declines, and
  // OnReconnectError fires once although five failures were available.
  const std::vector<FailOverRow> rows = {
      {"no handler", false, {}, 0, false, clUnknown, {}, {}, 0, 0},
      {"handler declines", true, {{false, false, clUnknown}}, 0, false, clUnknown, {0}, {}, 0, 0},
      {"reconnect", true, {{true, false, clExecute}}, 0, false, clUnknown, {0}, {disconnect1, connect}, 0, 1},
      {"reconnect and reexecute", true, {{true, true, clOpen}}, 0, true, clOpen, {0}, {disconnect1, connect}, 0, 1},
      {"retries until connected", true, {{true, false, clUnknown}}, 2, false, clUnknown, {0, 1, 2},
       {disconnect1, connect, connect, connect}, 0, 1},
      {"retry, then reexecute", true, {{true, true, clApply}}, 1, true, clApply, {0, 1}, {disconnect1, connect, connect},
       0, 1},
      {"gives up after a failed reconnect", true, {{true, false, clUnknown}, {false, false, clUnknown}}, 5, false,
       clUnknown, {0, 1}, {disconnect1, connect}, 1, 0},
  };
  for (const FailOverRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TFakeConnection connection;
    connection.Connect("");
    connection.Log.clear();
    // Set after the opening Connect, which would otherwise use up one of the failures; the log is
    // cleared for a similar reason, so it holds the loop's own steps.
    connection.ConnectFailures = row.ConnectFailures;
    ScriptedHandler handler;
    handler.Steps = row.Steps;
    handler.Connection = &connection;
    if (row.WithHandler) connection.OnError = TErrorProc::Bind<&ScriptedHandler::OnError>(&handler);
    connection.OnReconnectError = TReconnectProc::Bind<&ScriptedHandler::OnReconnectError>(&handler);
    connection.OnReconnectSuccess = TReconnectProc::Bind<&ScriptedHandler::OnReconnectSuccess>(&handler);

    ECRError error(1, "link broken");
    bool fail = true;
    bool raised = false;
    try {
      connection.ReconnectOnError(error, fail);
    } catch (const EFailOver& e) {
      raised = true;
      EXPECT_EQ(e.ConnLostCause, row.ExpectCause);
      EXPECT_EQ(e.Message(), "");
    }
    EXPECT_EQ(raised, row.ExpectFailOver);
    EXPECT_EQ(handler.Attempts, row.Attempts);
    EXPECT_EQ(connection.Log, row.Log);
    EXPECT_EQ(handler.ReconnectErrors, row.ReconnectErrors);
    EXPECT_EQ(handler.ReconnectSuccesses, row.ReconnectSuccesses);
    if (row.ReconnectErrors > 0) {
      EXPECT_TRUE(handler.ConnectedDuringError);
    }
    // The first pass is asked with Reconnect false, later ones with true.
    for (size_t i = 0; i < handler.ReconnectIn.size(); ++i) EXPECT_EQ(handler.ReconnectIn[i], i > 0);
    // The time-out is back, and the loop is over.
    EXPECT_EQ(connection.ConnectionTimeout, 15);
    // Left set, the flag would make the next failure return at once without any reconnect.
    EXPECT_FALSE(connection.GetInErrorHandling());
  }
}

TEST(CRConnectionFailOver, ErrorsOfTheSteps) {
  struct Thrower {
    void OnError(Exception& /*E*/, bool& /*F*/, bool& /*R*/, bool& /*X*/, int32_t /*A*/, TConnLostCause& /*C*/) {
      throw ECRError(7, "handler failed");
    }
    void Reconnect(Exception& /*E*/, bool& /*F*/, bool& R, bool& /*X*/, int32_t /*A*/, TConnLostCause& /*C*/) {
      R = true;
    }
  } thrower;
  TFakeConnection connection;
  ECRError error(1, "link broken");
  bool fail = true;
  // The handler's own error passes on and ends the handling.
  connection.OnError = TErrorProc::Bind<&Thrower::OnError>(&thrower);
  EXPECT_THROW(connection.ReconnectOnError(error, fail), ECRError);
  // The flag must be cleared on the exception path too, otherwise the second ReconnectOnError
  // below would return at once and not connect.
  EXPECT_FALSE(connection.GetInErrorHandling());
  // A failing disconnect is swallowed and the time-out restored.
  connection.OnError = TErrorProc::Bind<&Thrower::Reconnect>(&thrower);
  connection.FailDisconnect = true;
  EXPECT_NO_THROW(connection.ReconnectOnError(error, fail));
  // The connection was never opened before this point, so a true value can come from nothing but
  // the reconnect that followed the failed disconnect.
  EXPECT_TRUE(connection.GetConnected());
  EXPECT_TRUE(connection.GetReconnected());
  EXPECT_EQ(connection.ConnectionTimeout, 15);
}

// ---------------------------------------------------------------------------
// Connecting, pool, Assign.

TEST(CRConnectionState, ConnectStampsAndValidates) {
  TFakeConnection connection;
  // Starts from the opposite value, so the check below shows that connecting sets IsValid.
  connection.IsValid = false;
  connection.SetConnected(true);
  EXPECT_TRUE(connection.GetConnected());
  EXPECT_TRUE(connection.IsValid);
  EXPECT_NE(connection.ConnectionTime, 0u);
  connection.Valid = false;
  EXPECT_FALSE(connection.CheckIsValid());
  connection.SetConnected(false);
  EXPECT_FALSE(connection.GetConnected());
  // An ordinary disconnect keeps the full time-out of 15, unlike the one made by the fail-over
  // loop.
  EXPECT_EQ(connection.Log, (std::vector<std::string>{"connect timeout=15", "disconnect timeout=15"}));
}

TEST(CRConnectionState, ReturnToPoolWithoutPool) {
  TFakeConnection connection;
  EXPECT_THROW(connection.ReturnToPool(), EAssertionFailed);
}

TEST(CRConnectionState, AssignCopiesSettingsNotState) {
  TFakeConnection source;
  source.SetProp(prServer, Variant(std::string("db1")));
  source.SetProp(prUsername, Variant(std::string("sa")));
  source.SetProp(prPassword, Variant(std::string("pw")));
  source.SetProp(prNumericAsBCD, Variant(true));
  source.SetProp(prGuidWithBraces, Variant(false));
  source.SetProp(prTimeKind, Variant(static_cast<uint8_t>(tkUTC)));
  source.SetProp(prProxyHostname, Variant(std::string("proxy")));
  source.SetProp(prUseSSL, Variant(true));
  source.SetProp(prSSHPort, Variant(static_cast<int32_t>(2222)));
  source.SetProp(prHttpUrl, Variant(std::string("https://h/t")));
  source.SetProp(prDisconnectedMode, Variant(true));
  source.Connect("");

  TFakeConnection dest;
  dest.Assign(source);
  EXPECT_EQ(dest.GetServer(), "db1");
  EXPECT_EQ(dest.GetUsername(), "sa");
  EXPECT_EQ(dest.GetPassword(), "pw");
  EXPECT_TRUE(dest.GetNumericAsBCD());
  EXPECT_FALSE(dest.GetGuidWithBraces());
  EXPECT_EQ(dest.GetTimeKind(), tkUTC);
  EXPECT_EQ(dest.GetProxyOptions().Hostname, "proxy");
  EXPECT_TRUE(dest.GetSSLOptions().Enabled);
  EXPECT_EQ(dest.GetSSHOptions().Port, 2222);
  EXPECT_EQ(dest.GetHttpOptions().Url, "https://h/t");
  EXPECT_FALSE(dest.GetConnected());
  EXPECT_FALSE(dest.GetDisconnectedMode());
  // Each connection keeps its own option objects. Sharing one would let a later change to source
  // alter dest.
  EXPECT_NE(&dest.GetProxyOptions(), &source.GetProxyOptions());

  // Copying onto itself, or a password onto itself, keeps the secret.
  dest.Assign(dest);
  // The argument may refer to the very string being replaced, so a setter that wipes the old
  // password before copying would lose it.
  dest.SetPassword(dest.GetPassword());
  EXPECT_EQ(dest.GetPassword(), "pw");
  EXPECT_EQ(dest.GetServer(), "db1");
}

// ---------------------------------------------------------------------------
// Properties.

TEST(CRConnectionProps, BaseTable) {
  struct Row {
    int32_t Prop;
    Variant Set;   // empty: SetProp raises
    bool HasGet;
    Variant Get;
  };
  const Variant none;
  // Reading and writing are supported independently: prDatabase can be set but not read,
  // prLastInsertId read but not set, and 6, 46, 83 and 100 do neither. A read may also differ from
  // the write: the isolation level goes in as int32 and comes back as uint8, and the base reports
  // a time-out of 0 after 30 was set.
  const std::vector<Row> rows = {
      {prUsername, Variant(std::string("u")), true, Variant(std::string("u"))},
      {prPassword, Variant(std::string("p")), true, Variant(std::string("p"))},
      {prServer, Variant(std::string("s")), true, Variant(std::string("s"))},
      {prConnectionTimeout, Variant(static_cast<int32_t>(30)), true, Variant(static_cast<int32_t>(0))},
      {prConnectionFlag5, Variant(true), true, Variant(true)},
      {prConnectionFlag16, Variant(true), false, none},
      {prDisconnectedMode, Variant(true), false, none},
      {prIsolationLevel, Variant(static_cast<int32_t>(ilSnapshot)), true, Variant(static_cast<uint8_t>(ilSnapshot))},
      {prDatabase, Variant(std::string("db")), false, none},
      {prPort, Variant(static_cast<int32_t>(1433)), false, none},
      {prConnectionValue26, none, true, Variant(static_cast<int32_t>(0))},
      {prNumericAsBCD, Variant(true), false, none},
      {prNumericAsFMTBCD, Variant(true), false, none},
      {prRecordFlag34, Variant(static_cast<int32_t>(300)), false, none},
      {prLastInsertId, none, true, Variant(static_cast<int32_t>(0))},
      {prGuidWithBraces, Variant(false), true, Variant(false)},
      {prTimeKind, Variant(static_cast<int32_t>(tkUTC)), true, Variant(static_cast<uint8_t>(tkUTC))},
      {6, none, false, none},
      {46, none, false, none},
      {83, none, false, none},
      {100, none, false, none},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Prop);
    TCRConnection connection;
    if (row.Set.IsEmpty()) {
      try {
        connection.SetProp(row.Prop, Variant(true));
        ADD_FAILURE() << "no exception";
      } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Internal error in TCRConnection.SetProp.\r\nInvalid Prop: " + std::to_string(row.Prop));
      }
    } else {
      EXPECT_TRUE(connection.SetProp(row.Prop, row.Set));
    }
    Variant got;
    if (row.HasGet) {
      EXPECT_TRUE(connection.GetProp(row.Prop, got));
      // VarToStr gives the same digits for an int32 and a uint8, so the type is compared
      // separately.
      EXPECT_EQ(got.VarType(), row.Get.VarType());
      EXPECT_EQ(VarToStr(got), VarToStr(row.Get));
    } else {
      try {
        connection.GetProp(row.Prop, got);
        ADD_FAILURE() << "no exception";
      } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Internal error in TCRConnection.GetProp.\r\nInvalid Prop: " + std::to_string(row.Prop));
      }
    }
  }
}

// GetProp refuses these properties, so the typed getters are the way to see that SetProp stored
// them.
TEST(CRConnectionProps, StoredOnlyValuesReachTheFields) {
  TCRConnection connection;
  connection.SetProp(prConnectionFlag16, Variant(true));
  connection.SetProp(prDisconnectedMode, Variant(true));
  connection.SetProp(prNumericAsFMTBCD, Variant(true));
  connection.SetProp(prRecordFlag34, Variant(static_cast<int32_t>(300)));
  EXPECT_TRUE(connection.GetConnectionFlag16());
  EXPECT_TRUE(connection.GetDisconnectedMode());
  EXPECT_TRUE(connection.GetNumericAsFMTBCD());
  // The conversion wraps rather than raising: 300 - 256 = 44.
  EXPECT_EQ(connection.GetRecordFlag34(), 44);  // the low 8 bits of 300
  // A value of the wrong kind raises before anything is stored.
  EXPECT_ANY_THROW(connection.SetProp(prGuidWithBraces, Variant(std::string("perhaps"))));
  EXPECT_TRUE(connection.GetGuidWithBraces());
}

TEST(CRConnectionProps, OptionObjectTable) {
  struct Row {
    int32_t Prop;
    Variant Value;
  };
  // Every row is written and read back with the same Variant type, which is why the enumerations
  // are wrapped in uint8 and the ports in int32.
  const std::vector<Row> rows = {
      {prUseHttp, Variant(true)},
      {prHttpUrl, Variant(std::string("https://host/tunnel"))},
      {prHttpUsername, Variant(std::string("hu"))},
      {prHttpPassword, Variant(std::string("hp"))},
      {prHttpToken, Variant(std::string("tok"))},
      {prHttpAuthenticationType, Variant(static_cast<uint8_t>(atBearerToken))},
      {prHttpTrustServerCertificate, Variant(true)},
      {prProxyHostname, Variant(std::string("proxy"))},
      {prProxyPort, Variant(static_cast<int32_t>(3128))},
      {prProxyUsername, Variant(std::string("pu"))},
      {prProxyPassword, Variant(std::string("pp"))},
      {prProxySocksVersion, Variant(static_cast<uint8_t>(svSocks5))},
      {prProxyResolveDNS, Variant(false)},
      {prProxyUseSystemSettings, Variant(true)},
      {prUseSSL, Variant(true)},
      {prSSLCA, Variant(std::string("ca.pem"))},
      {prSSLCert, Variant(std::string("c.pem"))},
      {prSSLKey, Variant(std::string("k.pem"))},
      {prSSLCipher, Variant(std::string("AES"))},
      {prSSLIgnoreServerCertificateValidity, Variant(true)},
      {prSSLIgnoreServerCertificateConstraints, Variant(true)},
      {prSSLTrustServerCertificate, Variant(true)},
      {prSSLIgnoreServerCertificateInsecurity, Variant(true)},
      {prSSLKeyPassword, Variant(std::string("kp"))},
      {prUseSSH, Variant(true)},
      {prSSHHostname, Variant(std::string("jump"))},
      {prSSHPort, Variant(static_cast<int32_t>(2222))},
      {prSSHUsername, Variant(std::string("su"))},
      {prSSHPassword, Variant(std::string("sp"))},
      {prSSHClientKey, Variant(std::string("id"))},
      {prSSHServerKey, Variant(std::string("host"))},
      {prSSHStoragePath, Variant(std::string("/keys"))},
      {prSSHClientKeyPassword, Variant(std::string("ckp"))},
  };
  // One connection takes all rows, unlike the base table test, so the checks after the loop can
  // find the values together in the option objects.
  TCRConnection connection;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Prop);
    EXPECT_TRUE(connection.SetProp(row.Prop, row.Value));
    Variant got;
    EXPECT_TRUE(connection.GetProp(row.Prop, got));
    EXPECT_EQ(got.VarType(), row.Value.VarType());
    EXPECT_EQ(VarToStr(got), VarToStr(row.Value));
  }
  // The values land in the objects the connector is given.
  EXPECT_EQ(connection.GetHttpOptions().Token, "tok");
  EXPECT_EQ(connection.GetHttpOptions().AuthenticationType, atBearerToken);
  EXPECT_EQ(connection.GetProxyOptions().Port, 3128);
  EXPECT_EQ(connection.GetProxyOptions().SocksVersion, svSocks5);
  EXPECT_FALSE(connection.GetProxyOptions().ResolveDNS);
  EXPECT_TRUE(connection.GetSSLOptions().IgnoreServerCertificateInsecurity);
  EXPECT_EQ(connection.GetSSLOptions().KeyPassword, "kp");
  EXPECT_EQ(connection.GetSSHOptions().Path, "/keys");
  EXPECT_EQ(connection.GetSSHOptions().ClientKeyPassword, "ckp");
}

TEST(CRConnectionProps, ConnectorGetsTheOptionObjects) {
  class TTestConnector : public TCRConnector {
   public:
    using TCRConnector::TCRConnector;
    const TSSLOptions* SSL() const { return SSLOptions; }
    const TSSHOptions* SSH() const { return SSHOptions; }
  };
  TCRConnection connection;
  TTestConnector connector(&connection);
  connector.SetOptions(&connection.GetHttpOptions(), &connection.GetProxyOptions(), &connection.GetSSLOptions(),
                       &connection.GetSSHOptions());
  // Equal addresses mean the connector refers to the connection's own option objects instead of
  // copying them, so those objects have to outlive it.
  EXPECT_EQ(connector.SSL(), &connection.GetSSLOptions());
  EXPECT_EQ(connector.SSH(), &connection.GetSSHOptions());
  EXPECT_EQ(connector.GetConnection(), &connection);
  EXPECT_EQ(connector.CreateError(ECRError(3, "server said no"))->Message(), "server said no");
  EXPECT_THROW(connector.Connect(), EAbstractError);
}

}  // namespace
}  // namespace tavrin
