// The WebSocket client against the scripted raw server
// (websocket_raw_server.py): the upgrade request and the answers it refuses,
// frames it refuses and the close codes it answers with, the frames it
// writes, and the Receive forms.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include "base/rtl_streams.h"
#include "pki/pki_library.h"
#include "ssh/ssl_io_registration.h"
#include "websocket_test_util.h"

namespace tavrin::json::testing {
namespace {

using namespace kqwebsocketclient;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of live heap bytes (malloc's own figures do
// not see its allocator).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Returns the number of heap bytes in use now. Only the difference between two calls made by the
// same build is meaningful, since the two branches count differently.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  // Very large blocks are mapped outside the ordinary heap and appear only in hblkhd, so uordblks
  // alone would miss the kind of allocation the length test looks for.
  return m.uordblks + m.hblkhd;
#endif
}

// Errors OnAsyncError received.
struct ErrorLog {
  // Guards Messages, which the client's receive thread appends to while the test thread may be
  // reading.
  std::mutex Lock;
  std::vector<std::string> Messages;
  // The handler keeps a pointer to this log, so the log must not be moved while the client can
  // still report errors.
  void Attach(TKqWebSocketClient& C) {
    C.SetOnAsyncError([this](TKqWebSocketClient*, const Exception& E) {
      std::lock_guard<std::mutex> g(Lock);
      Messages.push_back(E.Message());
    });
  }
  // Returns a copy made under the lock, so the caller can compare it while further errors arrive.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> g(Lock);
    return Messages;
  }
};

// The call mode is set here, before any Connect, because an open client refuses to change it.
std::unique_ptr<TKqWebSocketClient> Client(const Peer& Server) {
  auto c = std::make_unique<TKqWebSocketClient>(Server.Url("/chat"));
  c->SetEventsCallMode(ecDirectly);
  return c;
}

// Turns the outcome of a call into text, so that a refusal can be compared with its expected
// message in one line. A call that succeeds gives "(no exception)", which matches none of the
// messages. Exceptions not derived from Exception pass through and fail the test.
template <class F>
std::string Failure(F&& Call) {
  try {
    Call();
  } catch (const Exception& E) {
    return E.Message();
  }
  return "(no exception)";
}

TEST_F(WebSocketTest, Tables) {
  const struct {
    TKqWebSocketFrameType Type;
    uint8_t Opcode;
  } types[] = {{ftContinue, 0}, {ftText, 1}, {ftBinary, 2}, {ftClose, 8}, {ftPing, 9}, {ftPong, 10}};
  for (const auto& t : types) {
    EXPECT_EQ(WebSocketOpcode(t.Type), t.Opcode);
    EXPECT_EQ(WebSocketFrameType(t.Opcode), t.Type);
  }
  // These are the first and last unassigned opcodes on each side: 3 and 7 after the data frames,
  // 11 and 15 after the control frames.
  for (uint8_t bad : {3, 7, 11, 15}) EXPECT_EQ(Failure([&] { WebSocketFrameType(bad); }), SInvalidFrameType);
  EXPECT_EQ(WebSocketCloseCode(csMessageTooBig), 1009);
  // Code 1015 has a status of its own but, as the last line of this test shows, may not be sent in
  // a close frame. With 4000 it is the other way round: it may be sent but has no status.
  EXPECT_EQ(WebSocketCloseStatus(1015), csTLSHandshakeError);
  EXPECT_EQ(WebSocketCloseStatus(4000), csUnknown);
  // 3000 and 4999 are the ends of the range for libraries and applications, and 2999 and 5000 in
  // the next line are just outside it.
  for (int code : {1000, 1001, 1002, 1003, 1007, 1011, 3000, 4999}) EXPECT_TRUE(WebSocketCloseCodeSendable(code)) << code;
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 2999, 5000}) EXPECT_FALSE(WebSocketCloseCodeSendable(code)) << code;
}

TEST_F(WebSocketTest, OptionsAndArgumentRefusals) {
  TKqWebSocketClient c;
  TKqWebSocketClientOptions& o = c.Options();
  EXPECT_EQ(o.GetTimeoutMs(), 30000);
  // The option is in seconds and GetTimeoutMs in milliseconds: 3000000 s would be 3000000000 ms,
  // which does not fit an int32_t, so the result stops at 2147483647.
  o.SetReadWriteTimeout(3000000);
  EXPECT_EQ(o.GetTimeoutMs(), 2147483647);
  // Any negative timeout is expected as -1, the value the client also takes for waiting without
  // limit.
  o.SetReadWriteTimeout(-5);
  EXPECT_EQ(o.GetTimeoutMs(), -1);
  // Headers the client writes itself, and line breaks, stay out.
  for (const char* name : {"Host", "upgrade", "Connection", "Sec-WebSocket-Key", "sec-websocket-protocol"})
    EXPECT_EQ(Failure([&] { o.RequestHeaders().Add(name, "x"); }), Format(SReservedHeader, name)) << name;
  // A line break inside the value would start a header line of its own in the request. The test
  // asks only that the call fails, not for a particular message.
  EXPECT_NE(Failure([&] { o.RequestHeaders().Add("X-Trace", "a\r\nHost: evil"); }), "(no exception)");
  o.RequestHeaders().Add("X-Trace", "1");
  // A count of 1 shows that none of the refused headers above was stored before its exception.
  EXPECT_EQ(o.RequestHeaders().GetCount(), 1);
  // The stream form reads back as it was written, through the same check.
  o.RequestHeaders().Add("X-Other", "a b");
  TKqWebSocketClientOptions copy;
  copy.SetRequestHeadersText(o.GetRequestHeadersText());
  EXPECT_EQ(copy.GetRequestHeadersText(), o.GetRequestHeadersText());
  EXPECT_EQ(copy.RequestHeaders().GetValue("X-Other"), "a b");
  EXPECT_EQ(Failure([&] { copy.SetRequestHeadersText("Upgrade=h2c"); }), Format(SReservedHeader, "Upgrade"));
  // The refused text leaves the two headers set earlier in place instead of clearing the list
  // first.
  EXPECT_EQ(copy.RequestHeaders().GetCount(), 2);
  EXPECT_FALSE(c.HeartBeatOptions().GetEnabled());
  EXPECT_EQ(c.HeartBeatOptions().GetInterval(), 15);
  EXPECT_EQ(c.HeartBeatOptions().GetTimeout(), 120);
  EXPECT_FALSE(c.WatchDogOptions().GetEnabled());
  EXPECT_EQ(c.WatchDogOptions().GetAttempts(), 0);
  EXPECT_EQ(c.WatchDogOptions().GetInterval(), -1);

  // From here on the client has never been connected, so these calls must fail by their own
  // checks, without any network use.
  EXPECT_EQ(Failure([&] { c.Connect(); }), SEmptyRequestUri);
  EXPECT_EQ(Failure([&] { c.Send("x"); }), SClientClosed);
  EXPECT_EQ(Failure([&] { c.Close(); }), SClientClosed);
  TBytes data(4);
  TKqWebSocketMessageType type;
  TBytes received;
  EXPECT_EQ(Failure([&] { c.Receive(received, 100, type); }), SClientClosed);
  // The client is closed here as well, yet the argument errors are reported and not SClientClosed:
  // Send checks its arguments before the state.
  EXPECT_EQ(Failure([&] { c.Send(data, 4, mtClose); }), SUseCloseMethod);
  EXPECT_EQ(Failure([&] { c.Send(data, 4, static_cast<TKqWebSocketMessageType>(7)); }), std::string("Invalid input argument: MessageType"));
  EXPECT_EQ(Failure([&] { c.Send(data, 5, mtBinary); }), std::string("Invalid input argument: Count"));
  EXPECT_EQ(Failure([&] { c.Send(data, -1, 2, mtBinary); }), std::string("Invalid input argument: Offset"));
  // Offset and count are each within the four bytes, but 3 + 2 = 5 passes the end, so the sum has
  // to be checked too.
  EXPECT_EQ(Failure([&] { c.Send(data, 3, 2, mtBinary); }), std::string("Invalid input argument: Count"));
  for (TKqWebSocketCloseStatus s : {csAbnormalClosure, csTLSHandshakeError, csUnknown})
    EXPECT_EQ(Failure([&] { c.Close(s); }), std::string("Invalid input argument: Status"));
  // In a close frame the reason follows the two-byte code, so a close without a code has no place
  // for a description.
  EXPECT_EQ(Failure([&] { c.Close(csEmpty, "why"); }), std::string("Invalid input argument: Description"));

  // Constructing a client needs the crypto library. It must be started again before the test ends,
  // because the library state belongs to the process and later tests create clients too.
  CryptoLibraryStop();
  EXPECT_EQ(Failure([] { TKqWebSocketClient none; }), "Internal Error");
  CryptoLibraryStart();
}

TEST_F(WebSocketTest, UpgradeRequestAndAFreshKeyPerConnect) {
  auto server = RawServer("ok");
  ASSERT_TRUE(server->Started()) << server->Log();
  auto c = Client(*server);
  c->Options().SetOrigin("http://origin.test");
  c->Options().SetSubProtocols("chat, superchat");
  c->Options().RequestHeaders().Add("X-Trace", "1");
  std::mutex lock;
  std::vector<std::string> events;
  // Records an event name under the lock, since the handlers may run on different threads.
  auto note = [&](const char* What) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(What);
  };
  // The handlers also check the state at the moment of the event. A wrong state records "?", so
  // the one comparison of the event list covers order and states together.
  c->SetBeforeConnect([&](TKqWebSocketClient* S) { note(S->GetState() == sConnecting ? "before" : "?"); });
  c->SetAfterConnect([&](TKqWebSocketClient* S) { note(S->GetState() == sOpen ? "after" : "?"); });
  c->SetAfterDisconnect([&](TKqWebSocketClient*) { note("disconnect"); });
  // The second round reuses the same client object, which shows that a closed client can connect
  // again and that its events repeat.
  for (int round = 0; round < 2; ++round) {
    c->Connect();
    EXPECT_EQ(c->GetState(), sOpen);
    EXPECT_EQ(c->GetSubProtocol(), "");  // none chosen: accepted
    EXPECT_FALSE(c->ResponseHeaders().GetValue("Sec-WebSocket-Accept").empty());
    // Open: only what may change while open changes.
    c->SetRequestUri(c->GetRequestUri());
    c->Options().SetReadWriteTimeout(20);
    const std::string opened = SChangingOptionClientOpened;
    EXPECT_EQ(Failure([&] { c->SetRequestUri("ws://127.0.0.1:1/"); }), opened);
    EXPECT_EQ(Failure([&] { c->Options().SetOrigin("http://other.test"); }), opened);
    EXPECT_EQ(Failure([&] { c->HeartBeatOptions().SetInterval(20); }), opened);
    EXPECT_EQ(Failure([&] { c->SetEventsCallMode(ecSynchronous); }), opened);
    EXPECT_EQ(Failure([&] { c->Connect(); }), SClientOpened);
    // Close returns only when the closing handshake is over, so the state can be checked at once
    // without waiting.
    c->Close(csNormalClosure, "done");
    EXPECT_EQ(c->GetState(), sClosed);
    EXPECT_EQ(c->GetCloseStatus(), csNormalClosure);
  }
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(events, (std::vector<std::string>{"before", "after", "disconnect", "before", "after", "disconnect"}));
  // The server writes its log on its own, so the test waits until both requests have appeared
  // before it reads the lines.
  ASSERT_TRUE(server->WaitForLine("request ", 2));
  std::vector<std::string> keys;
  for (const std::string& line : server->Lines()) {
    if (line.rfind("request ", 0) != 0) continue;
    SCOPED_TRACE(line);
    EXPECT_EQ(line.rfind("request GET /chat HTTP/1.1|", 0), 0u);
    EXPECT_NE(line.find("|Upgrade: websocket|"), std::string::npos);
    EXPECT_NE(line.find("|Connection: Upgrade"), std::string::npos);
    EXPECT_NE(line.find("|Host: 127.0.0.1:"), std::string::npos);
    // The user's headers, then the client's in their fixed order.
    const char* order[] = {"|X-Trace: 1|", "|Origin: http://origin.test|", "|Sec-WebSocket-Key: ",
                           "|Sec-WebSocket-Protocol: chat, superchat|", "|Sec-WebSocket-Version: 13"};
    size_t last = 0;
    for (const char* h : order) {
      size_t at = line.find(h);
      ASSERT_NE(at, std::string::npos) << h;
      // Each header must start after the previous one, so the loop checks the order as well as the
      // presence.
      EXPECT_GT(at, last) << h;
      last = at;
    }
    // 20 is the length of "|Sec-WebSocket-Key: ", so k points at the first character of the key,
    // which runs to the next bar.
    size_t k = line.find("|Sec-WebSocket-Key: ") + 20;
    keys.push_back(line.substr(k, line.find('|', k) - k));
  }
  ASSERT_EQ(keys.size(), 2u);
  // The key is 16 bytes in base64, which takes 24 characters including the padding.
  EXPECT_EQ(keys[0].size(), 24u);
  EXPECT_NE(keys[0], keys[1]);
  // The client's close frames carried 1000 and the reason.
  std::vector<LoggedFrame> frames = LoggedFrames(*server);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Opcode, 8);
  // The payload is the code in network byte order, 1000 = 0x03e8, followed by the bytes of the
  // reason.
  EXPECT_EQ(frames[0].Payload, "03e8" + Hex("done"));
}

TEST_F(WebSocketTest, RefusedUpgradeAnswers) {
  const struct {
    const char* Scenario;
    std::string Message;
  } cases[] = {
      {"bad-accept", "\"Sec-WebSocket-Accept\" header field is incorrect"},
      {"no-upgrade", "\"Upgrade\" header field is not found"},
      {"subprotocol", "\"Sec-WebSocket-Protocol\" header field is incorrect"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Scenario);
    auto server = RawServer(k.Scenario);
    ASSERT_TRUE(server->Started()) << server->Log();
    auto c = Client(*server);
    try {
      c->Connect();
      ADD_FAILURE() << "connected";
    } catch (const WebSocketException& E) {
      EXPECT_EQ(E.Message(), k.Message);
    }
    // A failed upgrade leaves the client in sAborted, not sClosed, and sending is refused as for a
    // closed client.
    EXPECT_EQ(c->GetState(), sAborted);
    EXPECT_EQ(Failure([&] { c->Send("x"); }), SClientClosed);
  }
  auto server = RawServer("status403");
  ASSERT_TRUE(server->Started()) << server->Log();
  auto c = Client(*server);
  try {
    c->Connect();
    ADD_FAILURE() << "connected";
  } catch (const HttpException& E) {
    // An HTTP error status is reported as HttpException with the code, while a wrong header in an
    // accepted upgrade gives WebSocketException.
    EXPECT_EQ(E.StatusCode, 403);
  }
  EXPECT_EQ(c->GetState(), sAborted);
}

// Frames RFC 6455 forbids end the connection: OnAsyncError gets the reason,
// the server gets 1002 or 1009 (never 1005, 1006 or 0).
TEST_F(WebSocketTest, RefusedFramesEndTheConnection) {
  const struct {
    const char* Scenario;
    const char* Message;
    // The close payload the server must receive, in hex: 03ea is 1002 for a protocol error and
    // 03f1 is 1009 for a message that is too big.
    const char* Code;
  } cases[] = {
      {"masked", SMaskedFrameFromServer, "03ea"},       {"opcode3", SInvalidFrameType, "03ea"},
      {"rsv1", SReservedBitsSet, "03ea"},               {"ping126", SInvalidControlFrame, "03ea"},
      {"fragmented-ping", SInvalidControlFrame, "03ea"}, {"len2^32", SMessageTooBig, "03f1"},
      {"continuation", SUnexpectedContinuation, "03ea"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Scenario);
    auto server = RawServer(k.Scenario);
    ASSERT_TRUE(server->Started()) << server->Log();
    auto c = Client(*server);
    ErrorLog errors;
    errors.Attach(*c);
    c->Connect();
    // The bad frame is handled on the receive thread, so the outcome has to be awaited instead of
    // being expected when Connect returns.
    ASSERT_TRUE(WaitForState(*c, {sAborted})) << c->GetState();
    EXPECT_EQ(errors.Get(), std::vector<std::string>{k.Message});
    // The client's own status is the abnormal closure, although the frame it sent carries 1002 or
    // 1009: no close came from the server.
    EXPECT_EQ(c->GetCloseStatus(), csAbnormalClosure);
    // At eof the server has read all that the client sent, so the frame count below is final.
    ASSERT_TRUE(server->WaitForLine("eof"));
    std::vector<LoggedFrame> frames = LoggedFrames(*server);
    ASSERT_EQ(frames.size(), 1u) << server->Log();
    EXPECT_EQ(frames[0].Opcode, 8);
    EXPECT_EQ(frames[0].Masked, 1);
    EXPECT_EQ(frames[0].Payload, k.Code);
  }
}

// The answer to each close a server may send; the stored code stays the
// server's.
TEST_F(WebSocketTest, ServerCloseIsAnswered) {
  const struct {
    const char* Scenario;
    // The payload the client must answer with, in hex. A close without a code gets an empty
    // answer, a valid one is echoed with its reason, and a code that must not appear on the wire,
    // such as 999 or 1005, is answered with 1002.
    std::string Reply;
    // The code kept by the client. For a close without a code it is 1005, which stands for "no
    // code received" and is never sent.
    int32_t Code;
    TKqWebSocketCloseStatus Status;
    const char* Description;
  } cases[] = {
      {"close-nocode", "", 1005, csEmpty, ""},
      {"close-unknown", "03ea", 999, csUnknown, ""},
      {"close-1005", "03ea", 1005, csEmpty, ""},
      {"close-reason", "03e8" + Hex("bye"), 1000, csNormalClosure, "bye"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Scenario);
    auto server = RawServer(k.Scenario);
    ASSERT_TRUE(server->Started()) << server->Log();
    auto c = Client(*server);
    c->Connect();
    ASSERT_TRUE(WaitForState(*c, {sClosed})) << c->GetState();
    EXPECT_EQ(c->GetCloseCode(), k.Code);
    EXPECT_EQ(c->GetCloseStatus(), k.Status);
    EXPECT_EQ(c->GetCloseStatusDescription(), k.Description);
    // The close is a message of its own, its data the raw payload.
    TBytes data;
    // Starts with a different value, so the check below proves that Receive set it.
    TKqWebSocketMessageType type = mtBinary;
    // The close message stays in the queue after the client has reached sClosed, and Receive can
    // still take it out.
    c->Receive(data, 1000, type);
    EXPECT_EQ(type, mtClose);
    ASSERT_TRUE(server->WaitForLine("eof"));
    std::vector<LoggedFrame> frames = LoggedFrames(*server);
    ASSERT_EQ(frames.size(), 1u) << server->Log();
    EXPECT_EQ(frames[0].Opcode, 8);
    EXPECT_EQ(frames[0].Payload, k.Reply);
  }
}

TEST_F(WebSocketTest, DeclaredLengthAllocatesOnlyWhatArrives) {
  auto server = RawServer("len2^31-1");
  ASSERT_TRUE(server->Started()) << server->Log();
  auto c = Client(*server);
  std::mutex lock;
  std::vector<std::string> errors;
  size_t heapAtError = 0;
  // On the receive thread, while the partial frame is still buffered.
  c->SetOnAsyncError([&](TKqWebSocketClient*, const Exception& E) {
    std::lock_guard<std::mutex> g(lock);
    // The measurement must be made inside the handler; once the state is sAborted the buffer may
    // already have been freed.
    heapAtError = HeapInUse();
    errors.push_back(E.Message());
  });
  // The baseline is taken before Connect, so the growth includes the connection's own buffers.
  const size_t before = HeapInUse();
  c->Connect();
  ASSERT_TRUE(WaitForState(*c, {sAborted}));
  std::lock_guard<std::mutex> g(lock);
  ASSERT_EQ(errors.size(), 1u);  // the server ended the stream mid-frame
  // The limit of 64 MiB leaves ample room for those buffers and still lies far below the declared
  // 2147483647 bytes.
  EXPECT_LT(heapAtError, before + (size_t{64} << 20)) << "the declared 2 GiB were allocated";
}

TEST_F(WebSocketTest, FramesSplitOverReadsAndJoinedFragments) {
  auto split = RawServer("split");
  ASSERT_TRUE(split->Started()) << split->Log();
  auto c = Client(*split);
  c->Connect();
  TBytes data;
  TKqWebSocketMessageType type = mtBinary;
  c->Receive(data, 10000, type);
  EXPECT_EQ(AsText(data), "hello");
  EXPECT_EQ(type, mtText);
  // The second message must come out by itself, which shows that the bytes read past the end of
  // the first frame were neither lost nor joined to it.
  c->Receive(data, 10000, type);
  EXPECT_EQ(AsText(data), "ab");
  c->Close();

  // Receive into an array waits for the last fragment and joins them.
  auto fragments = RawServer("two-fragments");
  ASSERT_TRUE(fragments->Started()) << fragments->Log();
  auto d = Client(*fragments);
  d->Connect();
  d->Receive(data, 10000, type);
  EXPECT_EQ(AsText(data), "abcdef");
  EXPECT_EQ(type, mtText);
  d->Close();
}

TEST_F(WebSocketTest, FramesOnTheWire) {
  auto server = RawServer("ok");
  ASSERT_TRUE(server->Started()) << server->Log();
  auto c = Client(*server);
  c->Connect();
  TBytes ten = Bytes("0123456789");
  // Ten bytes with a limit of 4 go out as frames of 4, 4 and 2. Only the first has the binary
  // opcode, the others are continuations with opcode 0, and only the last has FIN set.
  c->Options().SetMaxFragmentSize(4);
  c->Send(ten, 10, mtBinary);
  // Zero switches the splitting off; without this the large messages below would be cut into
  // pieces of 4 bytes.
  c->Options().SetMaxFragmentSize(0);
  // A message in progress keeps its type; a pong between changes nothing.
  c->Send(Bytes("ab"), 2, mtBinary, false);
  c->Pong();
  // The refused call must write nothing: the frame list expects "cd" directly after the pong.
  EXPECT_EQ(Failure([&] { c->Send(Bytes("x"), 1, mtText); }), SMessageTypeNotEqualPrev);
  c->Send(Bytes("cd"), 2, mtBinary, true);
  // A control frame carries at most 125 bytes and cannot be fragmented, so 126 is the first size
  // to refuse.
  EXPECT_EQ(Failure([&] { c->Ping(TBytes(126, 'p')); }), std::string("Invalid input argument: Data"));
  const struct {
    // The sizes lie on both sides of each change in the length field. 125 fits the 7-bit field
    // (0x80 + 125 = fd), 126 and 65535 need the marker fe and two bytes, and 65536 needs the
    // marker ff and eight bytes.
    int32_t Size;
    const char* Header;
  } sizes[] = {{125, "82fd"}, {126, "82fe007e"}, {65535, "82feffff"}, {65536, "82ff0000000000010000"}};
  TBytes big(65536);
  // Since 7 is odd, the pattern repeats only after 256 bytes, so an error in applying the
  // four-byte mask or a shifted position changes the logged text.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  for (const auto& s : sizes) c->Send(big, s.Size, mtBinary);
  c->Close();

  std::vector<LoggedFrame> f = LoggedFrames(*server);
  // Three fragments, the two halves with the pong between them, the four sizes and the close
  // frame.
  ASSERT_EQ(f.size(), 3u + 3u + 4u + 1u) << server->Log();
  const struct {
    int Opcode, Fin;
    long long Length;
    std::string Payload;
  } want[] = {{2, 0, 4, Hex("0123")}, {0, 0, 4, Hex("4567")}, {0, 1, 2, Hex("89")},
              {2, 0, 2, Hex("ab")},   {10, 1, 0, ""},         {0, 1, 2, Hex("cd")}};
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f[i].Opcode, want[i].Opcode);
    EXPECT_EQ(f[i].Fin, want[i].Fin);
    EXPECT_EQ(f[i].Length, want[i].Length);
    EXPECT_EQ(f[i].Payload, want[i].Payload);
  }
  // The comparison covers at most the first 256 payload bytes, which take 512 hex digits; for the
  // size 125 it covers 250 digits.
  const std::string head = Hex(std::string(big.begin(), big.begin() + 256));
  for (size_t i = 0; i < std::size(sizes); ++i) {
    // The first six frames are those in want, so the size frames begin at index 6.
    const LoggedFrame& x = f[6 + i];
    SCOPED_TRACE(sizes[i].Size);
    // The logged header has the client's MASK bit; the length bytes follow.
    EXPECT_EQ(x.Header, sizes[i].Header);
    EXPECT_EQ(x.Length, sizes[i].Size);
    EXPECT_EQ(x.Payload, head.substr(0, static_cast<size_t>(std::min(sizes[i].Size, 256)) * 2));
  }
  for (const LoggedFrame& x : f) {
    EXPECT_EQ(x.Masked, 1);
    EXPECT_EQ(x.Rsv, 0);
  }
}

TEST_F(WebSocketTest, ReceiveForms) {
  auto server = RawServer("five");
  ASSERT_TRUE(server->Started()) << server->Log();
  auto c = Client(*server);
  c->Connect();
  TBytes buffer(10);
  TKqWebSocketMessageType type = mtText;
  // type and end start with the opposite of what the first call must store, so an output left
  // unset would show.
  bool end = true;
  // Three of the five bytes fit, so end is false and the rest of the message stays for the next
  // call.
  EXPECT_EQ(c->Receive(buffer, 0, 3, type, end), 3);
  EXPECT_EQ(type, mtBinary);
  EXPECT_FALSE(end);
  EXPECT_EQ(AsText(TBytes(buffer.begin(), buffer.begin() + 3)), "abc");
  // The data goes to offset 5, and the return value is the 2 bytes left over, not the 5 that were
  // asked for.
  EXPECT_EQ(c->Receive(buffer, 5, 5, type, end), 2);
  EXPECT_TRUE(end);
  EXPECT_EQ(AsText(TBytes(buffer.begin() + 5, buffer.begin() + 7)), "de");
  // 8 + 3 = 11 passes the end of the ten-byte buffer, so the call is refused before it waits for
  // data.
  EXPECT_EQ(Failure([&] { c->Receive(buffer, 8, 3, type, end); }), std::string("Invalid input argument: Count"));

  // An empty queue.
  TBytes data;
  EXPECT_EQ(Failure([&] { c->Receive(data, 200, type); }), SNotEnoughData);
  TMemoryStream stream;
  EXPECT_EQ(Failure([&] { c->Receive(stream, 200, type); }), SNotEnoughData);

  // Messages go either to the handler or to Receive, so while a handler is set all three forms of
  // Receive are refused.
  c->SetOnMessage([](TKqWebSocketClient*, const TBytes&, TKqWebSocketMessageType, bool) {});
  EXPECT_EQ(Failure([&] { c->Receive(buffer, 0, 3, type, end); }), SCallingReceiveProhibited);
  EXPECT_EQ(Failure([&] { c->Receive(data, 200, type); }), SCallingReceiveProhibited);
  EXPECT_EQ(Failure([&] { c->Receive(stream, 200, type); }), SCallingReceiveProhibited);
  // Removing the handler allows Receive again; otherwise the waiting call below would fail at once
  // and not test Abort.
  c->SetOnMessage(nullptr);

  // Abort releases a waiting Receive at once.
  std::string waited;
  // A timeout of -1 waits without limit, so only the Abort below can end this call.
  std::thread waiter([&] { waited = Failure([&] { c->Receive(data, -1, type); }); });
  // Gives the thread time to enter Receive, so that Abort meets a call that is already waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  c->Abort();
  // The join must come before waited is read, since the thread writes it without a lock.
  waiter.join();
  EXPECT_EQ(waited, SNotEnoughData);
  EXPECT_EQ(c->GetState(), sAborted);
  EXPECT_EQ(Failure([&] { c->Send("x"); }), SClientClosed);
}

// wss runs TLS through the process's TLS transport handler and never falls
// back to plain text: against a server that speaks no TLS the connect fails,
// and the server never sees the upgrade request.
TEST_F(WebSocketTest, SecureAddressNeverFallsBackToPlainText) {
  PkiLibraryStart();
  // The handler is registered for the whole process and has to be there before Connect, which
  // takes it for wss addresses.
  RegisterSSLIOHandler();
  auto server = RawServer("ok");
  ASSERT_TRUE(server->Started()) << server->Log();
  TKqWebSocketClient c("wss://127.0.0.1:" + std::to_string(server->Port()) + "/");
  // Two seconds limit the wait for a TLS answer that this server never gives.
  c.Options().SetReadWriteTimeout(2);
  EXPECT_NE(Failure([&] { c.Connect(); }), "(no exception)");
  EXPECT_EQ(c.GetState(), sAborted);
  EXPECT_FALSE(c.GetIsSecure());
  for (const std::string& line : server->Lines()) EXPECT_NE(line.rfind("request ", 0), 0u) << line;
}

TEST_F(WebSocketTest, PingsBothWays) {
  // A server that never answers: Ping runs out of time.
  auto silent = RawServer("ok");
  ASSERT_TRUE(silent->Started()) << silent->Log();
  auto c = Client(*silent);
  // One second keeps the test short, since Ping waits the full timeout for a pong that does not
  // come.
  c->Options().SetReadWriteTimeout(1);
  c->Connect();
  EXPECT_EQ(Failure([&] { c->Ping(Bytes("abc")); }), STimeoutExpired);
  // An expired ping leaves the connection open: Close would fail on a client that had already been
  // closed.
  c->Close();
  std::vector<LoggedFrame> f = LoggedFrames(*silent);
  ASSERT_GE(f.size(), 1u);
  EXPECT_EQ(f[0].Opcode, 9);
  EXPECT_EQ(f[0].Payload, Hex("abc"));

  // A server ping is answered with its payload and reported.
  auto pinging = RawServer("ping3");
  ASSERT_TRUE(pinging->Started()) << pinging->Log();
  auto d = Client(*pinging);
  std::mutex lock;
  std::vector<TKqWebSocketControlMessageType> seen;
  // The handler is set before Connect because the server's ping may arrive as soon as the
  // connection is open.
  d->SetOnControlMessage([&](TKqWebSocketClient*, TKqWebSocketControlMessageType t) {
    std::lock_guard<std::mutex> g(lock);
    seen.push_back(t);
  });
  d->Connect();
  // Waits for the pong to be logged; closing earlier could put the close frame first in the log.
  ASSERT_TRUE(pinging->WaitForLine("frame "));
  d->Close();
  f = LoggedFrames(*pinging);
  ASSERT_GE(f.size(), 1u);
  EXPECT_EQ(f[0].Opcode, 10);
  EXPECT_EQ(f[0].Masked, 1);
  EXPECT_EQ(f[0].Payload, Hex("xyz"));
  std::lock_guard<std::mutex> g(lock);
  // Just one event is expected, for the ping received; the pong sent in reply is not reported.
  EXPECT_EQ(seen, std::vector<TKqWebSocketControlMessageType>{cmtPing});
}

}  // namespace
}  // namespace tavrin::json::testing
