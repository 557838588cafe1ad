// The SQL worker-thread wrapper: the owner's routine runs on the worker
// thread, and an exception raised there reaches the owner's thread as the
// copy the connector of the owner's connection makes (a plain copy when
// there is no connector).
#include "mssql/sql_thread_wrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "access/cr_connection.h"
#include "base/cr_errors.h"
#include "param_names.h"

namespace tavrin {
namespace {

// A provider error with more than a message, as a server error has.
class ETestServerError : public ECRError {
 public:
  ETestServerError(int32_t Code, const std::string& Msg, std::string Source)
      : ECRError(Code, Msg), ErrorSource(std::move(Source)) {}
  TAVRIN_EXCEPTION_CLASS(ETestServerError, ECRError)
  std::string ErrorSource;
};

class TTestConnector : public TCRConnector {
 public:
  using TCRConnector::TCRConnector;
  std::unique_ptr<Exception> CreateError(const Exception& E) override {
    if (E.InheritsFrom(ETestServerError::StaticClassInfo())) {
      const auto& S = static_cast<const ETestServerError&>(E);
      return std::make_unique<ETestServerError>(S.ErrorCode(), S.Message(), S.ErrorSource);
    }
    return TCRConnector::CreateError(E);
  }
};

class TTestConnection : public TCRConnection {
 public:
  explicit TTestConnection(bool WithConnector) {
    if (WithConnector) connector_ = std::make_unique<TTestConnector>(this);
  }
  TCRConnector* GetConnector() override { return connector_.get(); }

 private:
  std::unique_ptr<TTestConnector> connector_;
};

// The owner side: the routine the worker runs and the hooks.
struct TOwner : TObject {
  enum TKind { kServerError, kPlainError, kNothing };
  TKind Kind = kNothing;
  std::atomic<std::thread::id> WorkThread{};
  std::mutex Lock;
  std::string HookClass, HookMessage;
  std::atomic<int> Terminated{0};

  void Work() {
    WorkThread = std::this_thread::get_id();
    if (Kind == kServerError) throw ETestServerError(2627, "Violation of PRIMARY KEY", "srv1");
    if (Kind == kPlainError) throw EConvertError("bad value");
  }
  void OnException(TObject*, Exception* E, bool& Fail) {
    std::lock_guard<std::mutex> guard(Lock);
    HookClass = E->ClassName();
    HookMessage = E->Message();
    Fail = false;
  }
  void OnTerminate(TObject*) { ++Terminated; }
};

struct TCopyCase {
  const char* Title;
  TOwner::TKind Kind;
  int Owner;  // 0 none, 1 command without connection, 2 connection without connector, 3 with connector
  const char* ExpectedClass;  // "" when no exception is expected
  const char* ExpectedMessage;
};

void PrintTo(const TCopyCase& c, std::ostream* os) { *os << c.Title; }

class MSSqlThreadWrapper : public ::testing::TestWithParam<TCopyCase> {};

TEST_P(MSSqlThreadWrapper, ExceptionReachesTheCaller) {
  const TCopyCase& c = GetParam();
  TOwner owner;
  owner.Kind = c.Kind;
  TTestConnection connection(c.Owner == 3);
  TCRCommand command;
  if (c.Owner >= 2) command.SetConnection(&connection);

  auto wrapper = std::make_unique<TSqlThreadWrapper>(c.Owner == 0 ? nullptr : &command,
                                                     TSqlWorkMethod::Bind<&TOwner::Work>(&owner));
  wrapper->OnException = TCRExceptionMethod::Bind<&TOwner::OnException>(&owner);
  wrapper->OnTerminate = TNotifyEvent::Bind<&TOwner::OnTerminate>(&owner);
  wrapper->Start();
  while (wrapper->State() != 3) std::this_thread::yield();  // the work has ended
  wrapper->Destroy();                                       // joins the worker
  EXPECT_EQ(owner.Terminated.load(), 1);
  EXPECT_NE(owner.WorkThread.load(), std::this_thread::get_id());

  std::unique_ptr<Exception> E = wrapper->TakeException();
  if (*c.ExpectedClass == 0) {
    EXPECT_EQ(E, nullptr);
    EXPECT_EQ(owner.HookClass, "");
    return;
  }
  ASSERT_NE(E, nullptr);
  EXPECT_EQ(E->ClassName(), c.ExpectedClass);
  EXPECT_EQ(E->Message(), c.ExpectedMessage);
  EXPECT_EQ(owner.HookClass, c.ExpectedClass);
  EXPECT_EQ(owner.HookMessage, c.ExpectedMessage);
  if (E->InheritsFrom(ETestServerError::StaticClassInfo())) {
    const auto& S = static_cast<const ETestServerError&>(*E);
    EXPECT_EQ(S.ErrorCode(), 2627);
    EXPECT_EQ(S.ErrorSource, "srv1");
  }
  EXPECT_EQ(wrapper->TakeException(), nullptr);  // taken once

  // The caller's thread raises it again.
  try {
    throw *E;
  } catch (const Exception& Raised) {
    EXPECT_EQ(Raised.Message(), c.ExpectedMessage);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Owners, MSSqlThreadWrapper,
    ::testing::Values(
        TCopyCase{"ConnectorCopy", TOwner::kServerError, 3, "ETestServerError", "Violation of PRIMARY KEY"},
        TCopyCase{"ConnectorPlainCopy", TOwner::kPlainError, 3, "Exception", "bad value"},
        TCopyCase{"NoConnector", TOwner::kServerError, 2, "Exception", "Violation of PRIMARY KEY"},
        TCopyCase{"NoConnection", TOwner::kServerError, 1, "Exception", "Violation of PRIMARY KEY"},
        TCopyCase{"NoOwner", TOwner::kPlainError, 0, "Exception", "bad value"},
        TCopyCase{"NoError", TOwner::kNothing, 3, "", ""}),
    tavrin::testing::NameFromLabel<&TCopyCase::Title>());

TEST(MSSqlThreadWrapperLife, UnassignedWorkAndEarlyDestroy) {
  TOwner owner;
  {
    TSqlThreadWrapper idle(nullptr, TSqlWorkMethod());
    idle.OnTerminate = TNotifyEvent::Bind<&TOwner::OnTerminate>(&owner);
    idle.Start();
    while (idle.State() != 3) std::this_thread::yield();
    idle.Destroy();
    EXPECT_EQ(idle.TakeException(), nullptr);
  }
  {
    // Never started: freed without running the work.
    TSqlThreadWrapper unstarted(nullptr, TSqlWorkMethod::Bind<&TOwner::Work>(&owner));
    unstarted.OnTerminate = TNotifyEvent::Bind<&TOwner::OnTerminate>(&owner);
  }
  EXPECT_EQ(owner.Terminated.load(), 2);
  EXPECT_EQ(owner.WorkThread.load(), std::thread::id());
}

// Work that runs until asked to stop: the destructor stops and joins it.
struct TLooper : TObject {
  TSqlThreadWrapper* Wrapper = nullptr;
  std::atomic<int> Rounds{0};
  void Work() {
    while (!Wrapper->IsTerminated()) {
      ++Rounds;
      std::this_thread::yield();
    }
  }
};

TEST(MSSqlThreadWrapperLife, DestroyStopsRunningWork) {
  TLooper looper;
  auto wrapper = std::make_unique<TSqlThreadWrapper>(nullptr, TSqlWorkMethod::Bind<&TLooper::Work>(&looper));
  looper.Wrapper = wrapper.get();
  wrapper->Start();
  while (looper.Rounds.load() == 0) std::this_thread::yield();
  wrapper.reset();
  EXPECT_GT(looper.Rounds.load(), 0);
}

}  // namespace
}  // namespace tavrin
