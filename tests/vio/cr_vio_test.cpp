// The transport interface against a fake transport (read-ahead, write
// retries, close notification of both families) and the asynchronous forms
// over a loopback socket.
#include "vio/cr_vio.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numeric>
#include <pthread.h>
#include <vector>

#include <gtest/gtest.h>

#include "vio_test_util.h"

namespace tavrin {
namespace {

using vio_test::TTestSocketVio;
using vio_test::WaitUntil;

// A transport whose raw reads hand out what the "peer" queued and whose raw
// writes follow a script of accepted counts; every call is counted.
class TFakeVio : public TCRVio {
 public:
  explicit TFakeVio(TVioFamily Family = vfDatabase) : TCRVio(Family) { TryConnect(); }
  ~TFakeVio() override { CloseOnDestroy(); }

  void PeerSend(size_t n) {
    std::lock_guard<std::mutex> g(m);
    for (size_t i = 0; i < n; ++i) incoming.push_back(static_cast<uint8_t>(next++));
    cv.notify_all();
  }

  void Connect() override { TryConnect(); }
  int32_t ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    std::lock_guard<std::mutex> g(m);
    ++readCalls;
    lastReadCount = Count;
    if (readError != 0) {
      SetLastError("read failed", readError);
      return 0;
    }
    int32_t n = std::min<int32_t>(Count, static_cast<int32_t>(incoming.size()));
    for (int32_t i = 0; i < n; ++i) {
      Buffer[Offset + i] = incoming.front();
      incoming.pop_front();
    }
    return n;
  }
  int32_t WriteNoWait(const uint8_t*, int32_t, int32_t Count) override {
    ++writeCalls;
    int32_t n = writeScript.empty() ? 0 : writeScript.front();
    if (!writeScript.empty()) writeScript.pop_front();
    if (writeError != 0) SetLastError("write failed", writeError);
    return std::min(n, Count);
  }
  bool WaitForData(int32_t) override {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return !incoming.empty() || shut; });
    return !incoming.empty();
  }
  void ShutdownIO() override {
    ++shutdowns;
    std::lock_guard<std::mutex> g(m);
    shut = true;
    cv.notify_all();
  }
  void ReleaseHandle() override { ++releases; }

  bool LockHeldElsewhere() {
    bool free = false;
    std::thread t([&] {
      free = Lock.TryEnter();
      if (free) Lock.Leave();
    });
    t.join();
    return !free;
  }

  std::mutex m;
  std::condition_variable cv;
  std::deque<uint8_t> incoming;
  uint32_t next = 0;
  bool shut = false;
  int readCalls = 0;
  int32_t lastReadCount = 0;
  int32_t readError = 0;
  std::deque<int32_t> writeScript;
  int writeCalls = 0;
  int32_t writeError = 0;
  std::atomic<int> shutdowns{0};
  std::atomic<int> releases{0};
};

bool IsSequence(const std::vector<uint8_t>& v, uint32_t first) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] != static_cast<uint8_t>(first + i)) return false;
  return true;
}

TEST(TCRVioRead, SmallReadsGoThroughTheReadAheadBuffer) {
  TFakeVio vio;
  vio.PeerSend(100);
  std::vector<uint8_t> buf(100);
  EXPECT_EQ(vio.Read(buf.data(), 0, 0), 0);
  EXPECT_EQ(vio.readCalls, 0);

  ASSERT_EQ(vio.Read(buf.data(), 0, 10), 10);
  EXPECT_EQ(vio.readCalls, 1);
  EXPECT_EQ(vio.lastReadCount, TCRVio::ReadBufferSize);
  ASSERT_EQ(vio.Read(buf.data(), 10, 90), 90);
  EXPECT_EQ(vio.readCalls, 1) << "the 90 bytes must come from the buffer";
  EXPECT_TRUE(IsSequence(buf, 0));
}

TEST(TCRVioRead, LargeReadBypassesTheBufferAfterDrainingIt) {
  TFakeVio vio;
  vio.PeerSend(100);
  std::vector<uint8_t> buf(8192);
  ASSERT_EQ(vio.Read(buf.data(), 0, 10), 10);
  vio.PeerSend(10000);
  // 90 buffered bytes first, then one raw read straight into the caller's buffer.
  ASSERT_EQ(vio.Read(buf.data(), 10, 4096), 4096);
  EXPECT_EQ(vio.readCalls, 2);
  EXPECT_EQ(vio.lastReadCount, 4096 - 90);
  buf.resize(4106);
  EXPECT_TRUE(IsSequence(buf, 0));

  // Nothing was left in the read-ahead buffer: the next read is a raw one.
  std::vector<uint8_t> direct(4096);
  ASSERT_EQ(vio.Read(direct.data(), 0, 4096), 4096);
  EXPECT_EQ(vio.readCalls, 3);
  EXPECT_EQ(vio.lastReadCount, 4096);
  EXPECT_TRUE(IsSequence(direct, 4106));
}

TEST(TCRVioRead, FailedReadAheadReturnsWhatWasBuffered) {
  TFakeVio vio;
  vio.readError = 104;
  std::vector<uint8_t> buf(10);
  EXPECT_EQ(vio.Read(buf.data(), 0, 10), 0);
  EXPECT_EQ(vio.readCalls, 1) << "a recorded error ends the read at once";
  EXPECT_EQ(vio.GetLastErrorCode(), 104);
}

TEST(TCRVioWrite, StopsAfterThreeEmptyAttemptsAndRestartsCountOnProgress) {
  struct Case {
    std::deque<int32_t> script;
    int32_t count;
    int32_t error;
    int32_t written;
    int calls;
  };
  const Case cases[] = {
      {{}, 10, 0, 0, 3},                       // nothing accepted: 3 attempts
      {{}, 10, 32, 0, 1},                      // an error ends at the first attempt
      {{0, 0, 4, 0, 0, 3, 0, 0, 0}, 10, 0, 7, 9},  // progress resets the count
      {{3, 3, 4}, 10, 0, 10, 3},
  };
  for (const Case& c : cases) {
    TFakeVio vio;
    vio.writeScript = c.script;
    vio.writeError = c.error;
    std::vector<uint8_t> data(static_cast<size_t>(c.count));
    EXPECT_EQ(vio.Write(data.data(), 0, c.count), c.written);
    EXPECT_EQ(vio.writeCalls, c.calls);
  }
}

TEST(TCRVio, BaseWaitForDataMustBeOverridden) {
  class TBare : public TCRVio {
   public:
    void Connect() override {}
    int32_t ReadNoWait(uint8_t*, int32_t, int32_t) override { return 0; }
    int32_t WriteNoWait(const uint8_t*, int32_t, int32_t) override { return 0; }
  } vio;
  try {
    vio.WaitForData(0);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "The TCRVio.WaitForData function must be overriden");
  }
  EXPECT_EQ(vio.GetTimeout(), 0);
}

// ---------------------------------------------------------------------------
// Close and OnClose, in both families.

class TCloseProbe : public TObject {
 public:
  explicit TCloseProbe(TFakeVio* v) : vio(v) {}
  void Closed(TObject* sender) {
    ++calls;
    senderOk = sender == vio;
    lockHeld = vio->LockHeldElsewhere();
    if (raise) throw Exception("handler failure");
  }
  TFakeVio* vio;
  int calls = 0;
  bool senderOk = false;
  bool lockHeld = false;
  bool raise = false;
};

class TCRVioCloseTest : public ::testing::TestWithParam<TVioFamily> {};

TEST_P(TCRVioCloseTest, CloseTwiceFiresOnCloseOnceUnderOrAfterTheLock) {
  for (bool raise : {false, true}) {
    TFakeVio vio(GetParam());
    TCloseProbe probe(&vio);
    probe.raise = raise;
    vio.SetOnClose(TNotifyEvent::Bind<&TCloseProbe::Closed>(&probe));
    EXPECT_TRUE(vio.GetConnected());
    vio.Close();
    vio.Close();
    EXPECT_EQ(probe.calls, 1);
    EXPECT_TRUE(probe.senderOk);
    // Database family: under the Vio's lock; secure library: after it.
    EXPECT_EQ(probe.lockHeld, GetParam() == vfDatabase);
    EXPECT_TRUE(vio.GetClosed());
    EXPECT_FALSE(vio.GetConnected());
    EXPECT_EQ(vio.shutdowns.load(), 1);
    EXPECT_EQ(vio.releases.load(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, TCRVioCloseTest, ::testing::Values(vfDatabase, vfSecure),
                         [](const auto& info) { return info.param == vfDatabase ? "Database" : "Secure"; });

// ---------------------------------------------------------------------------
// Asynchronous reads over a loopback socket.

class TAsyncProbe : public TObject {
 public:
  TTestSocketVio* vio = nullptr;
  TBytes buffer = TBytes(64);
  std::atomic<int> callbacks{0};
  std::atomic<int> closes{0};
  std::atomic<int32_t> got{-1};
  std::atomic<bool> returned{false};
  std::atomic<size_t> stack{0};
  bool closeInCallback = true;

  void OnRead(TAsyncResult* r) {
    ++callbacks;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      size_t size = 0;
      pthread_attr_getstacksize(&attr, &size);
      stack = size;
      pthread_attr_destroy(&attr);
    }
    got = vio->EndRead(r);
    if (closeInCallback) vio->Close();
    returned = true;
  }
  void OnClosed(TObject*) { ++closes; }
};

class TCRVioAsyncTest : public ::testing::TestWithParam<TVioFamily> {};

TEST_P(TCRVioAsyncTest, CloseInsideTheCallbackReturnsAndTheVioEndsClosed) {
  auto [client, server] = vio_test::LoopbackPair();
  ASSERT_GE(client, 0);
  {
    TTestSocketVio vio(GetParam());
    vio.Adopt(client);
    TAsyncProbe probe;
    probe.vio = &vio;
    vio.SetOnClose(TNotifyEvent::Bind<&TAsyncProbe::OnClosed>(&probe));
    EXPECT_EQ(vio.BeginRead(probe.buffer, 0, 64, nullptr, TAsyncCallback::Bind<&TAsyncProbe::OnRead>(&probe)),
              nullptr);
    ASSERT_EQ(send(server, "hello", 5, 0), 5);
    ASSERT_TRUE(WaitUntil([&] { return probe.returned.load(); })) << "callback deadlocked";
    vio.WaitForReceiveThreadDone();
    EXPECT_EQ(probe.got.load(), 5);
    EXPECT_EQ(std::string(probe.buffer.begin(), probe.buffer.begin() + 5), "hello");
    EXPECT_EQ(probe.callbacks.load(), 1);
    EXPECT_GE(probe.stack.load(), size_t{4} << 20) << "receive threads run on 4 MiB stacks";
    EXPECT_EQ(probe.closes.load(), 1);
    EXPECT_TRUE(vio.GetClosed());
    EXPECT_EQ(vio.GetSocket(), -1) << "the receive thread releases the socket";
  }
  // The peer sees the connection end.
  char c;
  EXPECT_EQ(recv(server, &c, 1, 0), 0);
  close(server);
}

TEST_P(TCRVioAsyncTest, SecondBeginReadAndStrayEndReadRaiseIOError) {
  auto [client, server] = vio_test::LoopbackPair();
  ASSERT_GE(client, 0);
  TTestSocketVio vio(GetParam());
  vio.Adopt(client);
  TAsyncProbe probe;
  probe.vio = &vio;
  auto expectIOError = [](const std::function<void()>& f) {
    try {
      f();
      ADD_FAILURE() << "no exception";
    } catch (const SocketException&) {
      ADD_FAILURE() << "wrong class";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Input/Output error");
    }
  };
  expectIOError([&] { vio.EndRead(nullptr); });
  auto cb = TAsyncCallback::Bind<&TAsyncProbe::OnRead>(&probe);
  vio.BeginRead(probe.buffer, 0, 64, nullptr, cb);
  expectIOError([&] { vio.BeginRead(probe.buffer, 0, 64, nullptr, cb); });
  expectIOError([&] { vio.BeginRead(probe.buffer, 60, 10, nullptr, cb); });  // outside the array
  vio.Close();
  EXPECT_EQ(probe.callbacks.load(), 0);
  close(server);
}

// Re-arming from inside the callback carries a whole stream; the peer's close
// ends it with EndRead 0 and no exception.
class TStreamReader : public TObject {
 public:
  TTestSocketVio* vio = nullptr;
  TBytes chunk = TBytes(1000);
  std::vector<uint8_t> received;
  std::atomic<bool> ended{false};
  std::atomic<bool> raised{false};

  void OnRead(TAsyncResult* r) {
    int32_t n;
    try {
      n = vio->EndRead(r);
    } catch (...) {
      raised = true;
      ended = true;
      return;
    }
    if (n == 0) {
      ended = true;
      return;
    }
    received.insert(received.end(), chunk.begin(), chunk.begin() + n);
    vio->BeginRead(chunk, 0, static_cast<int32_t>(chunk.size()), nullptr,
                   TAsyncCallback::Bind<&TStreamReader::OnRead>(this));
  }
};

TEST_P(TCRVioAsyncTest, ReArmedReadsCarryAStreamAndEndAtPeerClose) {
  auto [client, server] = vio_test::LoopbackPair();
  ASSERT_GE(client, 0);
  TTestSocketVio vio(GetParam());
  vio.Adopt(client);
  TStreamReader reader;
  reader.vio = &vio;
  vio.BeginRead(reader.chunk, 0, 1000, nullptr, TAsyncCallback::Bind<&TStreamReader::OnRead>(&reader));
  std::vector<uint8_t> sent(300000);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
  size_t off = 0;
  while (off < sent.size()) {
    ssize_t n = send(server, sent.data() + off, std::min<size_t>(7000, sent.size() - off), 0);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
  close(server);
  ASSERT_TRUE(WaitUntil([&] { return reader.ended.load(); }));
  vio.WaitForReceiveThreadDone();
  EXPECT_FALSE(reader.raised.load());
  EXPECT_EQ(reader.received, sent);
  EXPECT_TRUE(vio.GetClosed()) << "the thread closes the Vio at end of data";
}

class TContinuousProbe : public TObject {
 public:
  TTestSocketVio* vio = nullptr;
  std::mutex m;
  std::string data;
  void OnReceive(TObject*) {
    uint8_t buf[256];
    int32_t n = vio->ReadNoWait(buf, 0, sizeof buf);
    std::lock_guard<std::mutex> g(m);
    data.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n > 0 ? n : 0));
  }
  std::string Data() {
    std::lock_guard<std::mutex> g(m);
    return data;
  }
};

TEST_P(TCRVioAsyncTest, ContinuousReceiveCallsBackWhileDataArrive) {
  auto [client, server] = vio_test::LoopbackPair();
  ASSERT_GE(client, 0);
  TTestSocketVio vio(GetParam());
  vio.Adopt(client);
  TContinuousProbe probe;
  probe.vio = &vio;
  vio.SetOnAsyncReceive(TNotifyEvent::Bind<&TContinuousProbe::OnReceive>(&probe));
  vio.SetAsyncReceiveActive(true);
  EXPECT_TRUE(vio.GetAsyncReceiveActive());
  ASSERT_EQ(send(server, "abc", 3, 0), 3);
  ASSERT_TRUE(WaitUntil([&] { return probe.Data() == "abc"; }));
  ASSERT_EQ(send(server, "def", 3, 0), 3);
  ASSERT_TRUE(WaitUntil([&] { return probe.Data() == "abcdef"; }));
  vio.SetAsyncReceiveActive(false);
  vio.Close();
  EXPECT_EQ(vio.GetSocket(), -1);
  close(server);
}

TEST_P(TCRVioAsyncTest, TerminatedReceiveThreadReleasesTheSocketAndClosesTheVio) {
  auto [client, server] = vio_test::LoopbackPair();
  ASSERT_GE(client, 0);
  TTestSocketVio vio(GetParam());
  vio.Adopt(client);
  TAsyncProbe closes;
  vio.SetOnClose(TNotifyEvent::Bind<&TAsyncProbe::OnClosed>(&closes));
  TContinuousProbe probe;
  probe.vio = &vio;
  vio.SetOnAsyncReceive(TNotifyEvent::Bind<&TContinuousProbe::OnReceive>(&probe));
  vio.SetAsyncReceiveActive(true);
  vio.TerminateAsyncReceive();
  // The thread may sit in its wait for data; a byte from the peer wakes it.
  ASSERT_EQ(send(server, "z", 1, 0), 1);
  ASSERT_TRUE(WaitUntil([&] { return vio.GetClosed(); }));
  vio.WaitForReceiveThreadDone();
  EXPECT_EQ(vio.GetSocket(), -1);
  EXPECT_EQ(closes.closes.load(), 1);
  close(server);
}

INSTANTIATE_TEST_SUITE_P(Families, TCRVioAsyncTest, ::testing::Values(vfDatabase, vfSecure),
                         [](const auto& info) { return info.param == vfDatabase ? "Database" : "Secure"; });

}  // namespace
}  // namespace tavrin
