// The frame layer and data path of the WebSocket client: the opcode and
// close-code tables, the frame writer, the incremental frame reader and the
// receive loop on the connection's receive thread, the processing of data,
// close and control frames, and Send, Ping, Pong and the Receive forms.
// Invariants:
//  - ReadPos <= FillEnd <= ReceiveBuffer.size(); the buffer grows only while
//    bytes are arriving, by at most half its size (2048 at least) a step, so
//    a declared length never allocates more than about 1.5 times the bytes
//    received.
//  - A frame is taken only once its last byte has arrived; until then the
//    read position stays at its first byte.
//  - Refused frames raise WebSocketFrameError with the code the client
//    closes with (1002 protocol, 1007 text or close reason not UTF-8, 1009
//    size). Text is checked as it arrives, so a message is refused at the
//    fragment that breaks it; the fragments before it are already queued.
//  - The data-available event is set and reset under the queue lock, so it
//    is set exactly when the queue holds a frame.
#include <algorithm>
#include <cstring>

#include "base/byte_conv.h"
#include "base/kq_errors.h"
#include "json/websocket_client.h"
#include "json/json_text.h"
#include "json/websocket_interval_thread.h"

namespace tavrin {

using namespace kqwebsocketclient;

namespace {

// One opcode pairing, searched in both directions: by Type when a frame is written, by Opcode when
// one is read.
struct TFrameTypeInfo {
  TKqWebSocketFrameType Type;
  uint8_t Opcode;
};
// The values 3 to 7 and 11 to 15 are absent, so ValidOpcode refuses them on the wire.
constexpr TFrameTypeInfo kFrameTypes[] = {{ftContinue, 0}, {ftText, 1}, {ftBinary, 2},
                                          {ftClose, 8},    {ftPing, 9}, {ftPong, 10}};

// Indexed directly by TKqWebSocketCloseStatus, so the order must match the enum. The closing 0 is
// the entry for csUnknown, which the reverse lookup leaves out.
constexpr uint16_t kCloseCodes[] = {1000, 1001, 1002, 1003, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1015, 0};

// Largest value of an int32_t, the type in which payload counts are handled. ReadFrame applies it
// to a single frame and also to the sum of a message's fragments.
constexpr int64_t kMaxLength = 0x7FFFFFFF;

bool IsControl(TKqWebSocketFrameType Type) noexcept { return Type == ftClose || Type == ftPing || Type == ftPong; }

bool ValidOpcode(uint8_t Opcode) noexcept {
  for (const TFrameTypeInfo& i : kFrameTypes)
    if (i.Opcode == Opcode) return true;
  return false;
}

// Any negative timeout means waiting without limit; 0 stays 0 and only polls.
uint32_t WaitMs(int32_t Timeout) noexcept { return Timeout < 0 ? INFINITE : static_cast<uint32_t>(Timeout); }

}  // namespace

// Builds the exception without throwing it, so callers write the throw themselves and the compiler
// sees that the path ends there.
WebSocketException InvalidArgument(const char* Name) {
  return WebSocketException(Format(KqErrorMessage(seInvalidInputArg).c_str(), Name));
}

// A type missing from the table yields 0, which is also the continuation opcode, so callers must
// pass only types listed there.
uint8_t WebSocketOpcode(TKqWebSocketFrameType Type) noexcept {
  for (const TFrameTypeInfo& i : kFrameTypes)
    if (i.Type == Type) return i.Opcode;
  return 0;
}

// Unlike the opposite lookup this one throws on an unknown value. ReadFrame tests ValidOpcode
// first, so that a bad opcode from the server raises a frame error carrying close code 1002
// instead of this plain exception.
TKqWebSocketFrameType WebSocketFrameType(uint8_t Opcode) {
  for (const TFrameTypeInfo& i : kFrameTypes)
    if (i.Opcode == Opcode) return i.Type;
  throw WebSocketException(SInvalidFrameType);
}

// Gives 0 for a status outside the enum range as well as for csUnknown, so the table is never
// indexed out of bounds.
uint16_t WebSocketCloseCode(TKqWebSocketCloseStatus Status) noexcept {
  if (Status < csNormalClosure || Status > csUnknown) return 0;
  return kCloseCodes[Status];
}

// A linear search that stops before csUnknown; a code not in the table, such as 3000, therefore
// maps to csUnknown.
TKqWebSocketCloseStatus WebSocketCloseStatus(int32_t Code) noexcept {
  for (int i = csNormalClosure; i < csUnknown; ++i)
    if (kCloseCodes[i] == Code) return static_cast<TKqWebSocketCloseStatus>(i);
  return csUnknown;
}

// Codes allowed in a close frame on the wire. 1005, 1006 and 1015 fall in the gaps because they
// only describe a close locally, even though the status table knows them.
bool WebSocketCloseCodeSendable(int32_t Code) noexcept {
  return (Code >= 1000 && Code <= 1003) || (Code >= 1007 && Code <= 1014) || (Code >= 3000 && Code <= 4999);
}

// Builds a complete masked client frame at the start of Buffer and returns its length. Buffer only
// grows and is reused, so it may be longer than the frame and callers must go by the result, not
// by its size. Payload may be null when Count is 0, since the loop then never reads it.
int32_t WriteWebSocketFrame(TBytes& Buffer, const uint8_t* Payload, int32_t Count, TKqWebSocketFrameType Type,
                            bool Fin, const uint8_t Mask[4]) {
  // The length field takes the shortest form: 125 bytes need a 2-byte header and make a 131-byte
  // frame with the mask, 126 bytes need 4 and make 134, and 65536 bytes need 10 and make 65550.
  const int32_t header = Count < 126 ? 2 : Count < 65536 ? 4 : 10;
  const size_t need = static_cast<size_t>(Count) + static_cast<size_t>(header) + 4;
  if (Buffer.size() < need) Buffer.resize(need);
  uint8_t* p = Buffer.data();
  p[0] = static_cast<uint8_t>(WebSocketOpcode(Type) | (Fin ? 0x80 : 0));
  if (Count < 126) {
    // The high bit marks the frame as masked, which the protocol demands of every client frame;
    // the low seven bits hold the length itself, or 126 or 127 to announce a longer field.
    p[1] = static_cast<uint8_t>(0x80 | Count);
  } else if (Count < 65536) {
    p[1] = 0x80 | 126;
    StoreBE<uint16_t>(p + 2, static_cast<uint16_t>(Count));
  } else {
    p[1] = 0x80 | 127;
    // The 64-bit length is written as two big-endian halves; Count is an int32_t, so the upper
    // half is always zero.
    StoreBE<uint32_t>(p + 2, 0);
    StoreBE<uint32_t>(p + 6, static_cast<uint32_t>(Count));
  }
  std::memcpy(p + header, Mask, 4);
  uint8_t* out = p + header + 4;
  // The mask repeats every four bytes and restarts at its first byte with each frame, so payload
  // byte 5 is combined with Mask[1].
  for (int32_t i = 0; i < Count; ++i) out[i] = Payload[i] ^ Mask[i & 3];
  return header + 4 + Count;
}

// ---- sending ----

void TKqWebSocketClient::CheckRange(const TBytes& Data, int32_t Offset, int32_t Count) {
  // Offset is checked first so that the subtraction in the Count test cannot wrap around. An
  // Offset equal to the size passes, with 0 as the only valid Count.
  if (Offset < 0 || static_cast<size_t>(Offset) > Data.size()) throw InvalidArgument("Offset");
  if (Count < 0 || static_cast<size_t>(Count) > Data.size() - static_cast<size_t>(Offset))
    throw InvalidArgument("Count");
}

// Must run under SendLock, because SendBuffer is shared by all senders. Each frame, fragments
// included, draws a fresh mask.
void TKqWebSocketClient::WriteOneFrame(TKqSecureConnection& Connection, const uint8_t* Data, int32_t Count,
                                       TKqWebSocketFrameType Type, bool Fin) {
  uint8_t mask[4];
  Random->Random(mask, 4);
  const int32_t n = WriteWebSocketFrame(SendBuffer, Data, Count, Type, Fin, mask);
  Connection.WriteBuffered(SendBuffer.data(), 0, n);
}

// The common path of data, ping and pong frames. SendLock is held until the last fragment is
// written, so fragments of two messages cannot mix and a concurrent ping waits for the whole call.
// Sending is still possible in sCloseReceived, when the server has closed but this side has not
// yet answered.
void TKqWebSocketClient::SendFrame(const uint8_t* Data, int32_t Count, TKqWebSocketFrameType Type, bool EndOfMessage) {
  std::lock_guard<std::mutex> g(SendLock);
  TKqWebSocketState s = FState.load();
  TKqSecureConnection* c = CurrentConnection();
  if ((s != sOpen && s != sCloseReceived) || !c) throw WebSocketException(SClientClosed);
  if (Count < 0) throw InvalidArgument("Count");
  if (!Data && Count > 0) throw InvalidArgument("Data");
  // Control frames leave before the message state is touched, so a ping between two parts of an
  // unfinished message does not disturb LastMessageComplete or SendMessageType.
  if (IsControl(Type)) {
    // RFC 6455 5.5: a control frame carries at most 125 bytes, unfragmented.
    if (Count > MaxControlPayload) throw InvalidArgument("Data");
    WriteOneFrame(*c, Data, Count, Type, true);
    return;
  }
  if (Type != ftText && Type != ftBinary) throw InvalidArgument("FrameType");
  TKqWebSocketFrameType first = Type;
  // When the previous call left its message open, this one continues it: the type must be the
  // same, and even the first frame goes out as a continuation.
  if (LastMessageComplete) {
    SendMessageType = Type;
  } else {
    if (Type != SendMessageType) throw WebSocketException(SMessageTypeNotEqualPrev);
    first = ftContinue;
  }
  LastMessageComplete = EndOfMessage;
  const uint32_t maxFragment = FOptions->GetMaxFragmentSize();
  int32_t pos = 0;
  int32_t remaining = Count;
  // With a maximum of 1000, a Count of 2500 gives frames of 1000, 1000 and 500 bytes; the first
  // has the message type, the others are continuations, and only the last can carry the caller's
  // EndOfMessage. The test sits at the end of the loop so that an empty message still produces one
  // frame.
  do {
    // A maximum of 0 turns splitting off. A remainder exactly equal to the maximum is not cut, so
    // no empty frame trails behind it.
    const bool cut = maxFragment != 0 && maxFragment < static_cast<uint32_t>(remaining);
    const int32_t n = cut ? static_cast<int32_t>(maxFragment) : remaining;
    WriteOneFrame(*c, Data ? Data + pos : nullptr, n, first, cut ? false : EndOfMessage);
    first = ftContinue;
    pos += n;
    remaining -= n;
  } while (remaining > 0);
}

void TKqWebSocketClient::Send(const std::string& Text) {
  SendFrame(reinterpret_cast<const uint8_t*>(Text.data()), static_cast<int32_t>(Text.size()), ftText, true);
}

void TKqWebSocketClient::Send(const TBytes& Data, int32_t Count, TKqWebSocketMessageType MessageType,
                              bool EndOfMessage) {
  Send(Data, 0, Count, MessageType, EndOfMessage);
}

// Chooses the frame type and checks the range before any pointer is formed from Offset. Close
// messages are refused because closing also involves state and a close code, which SendFrame does
// not handle.
void TKqWebSocketClient::Send(const TBytes& Data, int32_t Offset, int32_t Count, TKqWebSocketMessageType MessageType,
                              bool EndOfMessage) {
  TKqWebSocketFrameType type;
  switch (MessageType) {
    case mtText:
      type = ftText;
      break;
    case mtBinary:
      type = ftBinary;
      break;
    case mtClose:
      throw WebSocketException(SUseCloseMethod);
    default:
      throw InvalidArgument("MessageType");
  }
  CheckRange(Data, Offset, Count);
  SendFrame(Data.data() + Offset, Count, type, EndOfMessage);
}

void TKqWebSocketClient::Ping() { Ping(TBytes()); }

void TKqWebSocketClient::Ping(const TBytes& Data) {
  // Reset before sending: a pong that arrives right after the write would otherwise have its
  // signal wiped out, and the wait would run to its timeout.
  PongReceived.ResetEvent();
  SendFrame(Data.data(), static_cast<int32_t>(Data.size()), ftPing, true);
  const bool answered = PongReceived.WaitForServing(WaitMs(FOptions->GetTimeoutMs())) == TWaitResult::wrSignaled;
  // ReleaseWaiters sets the same event when receiving ends, so a signal alone does not prove that
  // a pong came; the state tells the two apart.
  TKqWebSocketState s = FState.load();
  if (!answered || s == sClosed || s == sAborted) throw WebSocketException(STimeoutExpired);
}

void TKqWebSocketClient::Pong() { Pong(TBytes()); }

void TKqWebSocketClient::Pong(const TBytes& Data) {
  SendFrame(Data.data(), static_cast<int32_t>(Data.size()), ftPong, true);
}

// ---- receiving: the frame reader ----

bool TKqWebSocketClient::EnsureBytes(TKqSecureConnection& Connection, int64_t Count) {
  // Count is measured from ReadPos and includes bytes already buffered; asking for 4 after 2 are
  // present waits for just 2 more. On false nothing is lost: what has arrived stays buffered and
  // the next call goes on from FillEnd.
  const int64_t want = ReadPos + Count;
  while (FillEnd < want) {
    if (!Connection.CheckForData(0)) return false;
    if (static_cast<int64_t>(ReceiveBuffer.size()) <= FillEnd) {
      // Grow with the bytes that arrive, never to a length the peer only
      // declared.
      const int64_t size = static_cast<int64_t>(ReceiveBuffer.size());
      // From 2048 bytes the buffer grows to 4096, and from 8192 to 12288, unless the wanted size
      // is smaller. The loop comes back here only after the added room has been filled.
      ReceiveBuffer.resize(static_cast<size_t>(std::min(want, size + std::max<int64_t>(InitialReceiveBufferSize, size / 2))));
    }
    // The read may take all free room, beyond the bytes wanted, so the start of following frames
    // can already be in the buffer when this returns.
    const int32_t room =
        static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(ReceiveBuffer.size()) - FillEnd, kMaxLength));
    uint8_t* target = ReceiveBuffer.data() + FillEnd;
    int32_t n;
    // Bytes the connection already holds come before anything still in the transport, so they have
    // to be drained first to keep the stream in order.
    if (Connection.BufferedCount() > 0) {
      n = Connection.ReadFromBuffer(target, 0, room);
    } else {
      TCRVio* vio = Connection.GetTransport();
      n = vio ? vio->ReadNoWait(target, 0, room) : 0;
    }
    if (n <= 0) Connection.RaiseReadError();
    FillEnd += n;
  }
  return true;
}

// Takes one whole frame, or returns false if it has not fully arrived. The header is then parsed
// again from its first byte on the next call, which works because ReadPos, MessageLength and
// MessageInProgress change only after the last byte is in. Header rules are checked before the
// payload is awaited, so a bad frame is refused early.
bool TKqWebSocketClient::ReadFrame(TKqSecureConnection& Connection, TBytes& Payload, TKqWebSocketFrameType& Type,
                                   bool& Fin) {
  const int64_t start = ReadPos;
  if (!EnsureBytes(Connection, 2)) return false;
  const uint8_t b0 = ReceiveBuffer[static_cast<size_t>(start)];
  const uint8_t b1 = ReceiveBuffer[static_cast<size_t>(start) + 1];
  Fin = (b0 & 0x80) != 0;
  if (!ValidOpcode(b0 & 0x0F)) throw WebSocketFrameError(SInvalidFrameType, 1002);
  Type = WebSocketFrameType(b0 & 0x0F);
  // The three reserved bits have a meaning only under a negotiated extension.
  if ((b0 & 0x70) != 0 && !ExtensionsNegotiated) throw WebSocketFrameError(SReservedBitsSet, 1002);
  if ((b1 & 0x80) != 0) throw WebSocketFrameError(SMaskedFrameFromServer, 1002);
  int64_t length = b1 & 0x7F;
  int64_t header = 2;
  if (length == 126) {
    if (!EnsureBytes(Connection, 4)) return false;
    // Read through ReceiveBuffer.data() afresh after each EnsureBytes, which may have resized the
    // buffer and moved it; a pointer kept from before would dangle.
    length = LoadBE<uint16_t>(ReceiveBuffer.data() + start + 2);
    header = 4;
  } else if (length == 127) {
    if (!EnsureBytes(Connection, 10)) return false;
    const uint32_t upper = LoadBE<uint32_t>(ReceiveBuffer.data() + start + 2);
    const uint32_t lower = LoadBE<uint32_t>(ReceiveBuffer.data() + start + 6);
    // Also keeps length within int32_t range, so the sums below cannot overflow their 64-bit type.
    if (upper != 0 || lower > kMaxLength) throw WebSocketFrameError(SMessageTooBig, 1009);
    length = lower;
    header = 10;
  }
  // Control frames may arrive between the fragments of a message, so they are tested apart from
  // the sequence rules. Otherwise a continuation needs an open message, and a text or binary frame
  // needs that there be none.
  if (IsControl(Type)) {
    if (!Fin || length > MaxControlPayload) throw WebSocketFrameError(SInvalidControlFrame, 1002);
  } else if (Type == ftContinue) {
    if (!MessageInProgress) throw WebSocketFrameError(SUnexpectedContinuation, 1002);
    // Catches a message that grows too long through many small fragments, each of which would pass
    // on its own.
    if (MessageLength + length > kMaxLength) throw WebSocketFrameError(SMessageTooBig, 1009);
  } else if (MessageInProgress) {
    throw WebSocketFrameError(SUnfinishedMessage, 1002);
  }
  if (!EnsureBytes(Connection, header + length)) return false;
  const uint8_t* p = ReceiveBuffer.data() + start + header;
  Payload.assign(p, p + length);
  ReadPos = start + header + length;
  if (!IsControl(Type)) {
    MessageLength = Type == ftContinue ? MessageLength + length : length;
    MessageInProgress = !Fin;
  }
  // An emptied buffer restarts at 0 without copying. Otherwise leftovers move to the front only
  // once 2048 or more bytes have been consumed: with ReadPos 3000 and FillEnd 3500, 500 bytes move
  // and FillEnd becomes 500. This saves a move after every small frame while keeping the consumed
  // part from piling up.
  if (ReadPos == FillEnd) {
    ReadPos = FillEnd = 0;
  } else if (ReadPos > InitialReceiveBufferSize - 1) {
    std::memmove(ReceiveBuffer.data(), ReceiveBuffer.data() + ReadPos, static_cast<size_t>(FillEnd - ReadPos));
    FillEnd -= ReadPos;
    ReadPos = 0;
  }
  return true;
}

// ---- receiving: the loop and frame processing ----

void TKqWebSocketClient::OnConnectionReceive(TObject* /*Sender*/) {
  if (TKqSecureConnection* c = CurrentConnection()) ReceiveLoop(*c);
}

// Handles frames until no complete one is left, then returns to wait for the next receive
// notification. Failures of reading, processing and directly called handlers all end in
// EndAfterError.
void TKqWebSocketClient::ReceiveLoop(TKqSecureConnection& Connection) {
  try {
    for (;;) {
      // Checked anew for each frame, because processing the previous one may have closed the
      // connection.
      TKqWebSocketState s = FState.load();
      if (s == sClosed || s == sAborted) return;
      TBytes payload;
      TKqWebSocketFrameType type;
      bool fin;
      if (!ReadFrame(Connection, payload, type, fin)) return;
      if (type == ftPing || type == ftPong)
        ProcessControlMessage(payload, type);
      else
        ProcessDataFrame(Connection, std::move(payload), type, fin);
      // Leftover bytes in the buffer keep the loop going even if the connection has nothing new,
      // since they may already hold a complete frame.
      if (FillEnd <= ReadPos && !Connection.CheckForData(0)) return;
    }
  } catch (const WebSocketFrameError& E) {
    EndAfterError(Connection, E, E.CloseCode);
  } catch (const Exception& E) {
    EndAfterError(Connection, E, 1011);
  } catch (const std::exception& E) {
    EndAfterError(Connection, Exception(E.what()), 1011);
  }
}

void TKqWebSocketClient::EndAfterError(TKqSecureConnection& Connection, const Exception& E, uint16_t Code) {
  DeliverAsyncError(E);
  // Set before the close frame goes out, so that ProcessClose sees the close as this side's own
  // and leaves the interval thread alone.
  SelfClosing.store(true);
  // The connection ends here whatever the close frame meets: a failed write
  // only repeats the failure that OnAsyncError has just been given.
  try {
    SendCloseFrame(Code, std::string());
  } catch (const Exception&) {
  }
  try {
    CloseConnection(Connection);
  } catch (const Exception&) {
  }
}

// Checks a message's text fragment by fragment, although a character may be split between two. If
// one fragment ends in C3 and the next begins with A9, the C3 is kept in TextCarry and the pair is
// checked together as one character.
void TKqWebSocketClient::CheckIncomingText(const TBytes& Payload, bool First, bool Fin) {
  if (First) TextCarry.clear();
  TBytes joined;
  const TBytes* text = &Payload;
  // The carry is joined in a separate buffer because TextCarry is reassigned from the checked text
  // at the end; the payload handed to the reader stays as it arrived.
  if (!TextCarry.empty()) {
    joined.reserve(TextCarry.size() + Payload.size());
    joined.insert(joined.end(), TextCarry.begin(), TextCarry.end());
    joined.insert(joined.end(), Payload.begin(), Payload.end());
    text = &joined;
  }
  const size_t valid = json::WellFormedUtf8Prefix(text->data(), text->size());
  const size_t rest = text->size() - valid;
  // Fewer than four bytes after the last whole character may be the start
  // of one the next fragment completes; the next check sees them again.
  if (rest != 0 && (Fin || rest >= 4)) throw WebSocketFrameError(SInvalidUtf8Text, 1007);
  TextCarry.assign(text->begin() + static_cast<std::ptrdiff_t>(valid), text->end());
}

// Validates the payload, updates the message type or close state, then passes the frame either to
// OnMessage or to the queue, never both. A close frame goes the same way as a message before it is
// answered, so the reader learns of it ahead of the connection's end.
void TKqWebSocketClient::ProcessDataFrame(TKqSecureConnection& Connection, TBytes Payload, TKqWebSocketFrameType Type,
                                          bool Fin) {
  // A continuation frame does not name its kind; ReceiveMessageType still holds that of the
  // message's first frame.
  if (Type == ftText || (Type == ftContinue && ReceiveMessageType == mtText))
    CheckIncomingText(Payload, Type == ftText, Fin);
  else if (Type == ftClose && Payload.size() > 2 && !json::IsWellFormedUtf8(Payload.data() + 2, Payload.size() - 2))
    throw WebSocketFrameError(SInvalidUtf8CloseReason, 1007);
  if (Type == ftText) {
    ReceiveMessageType = mtText;
  } else if (Type == ftBinary) {
    ReceiveMessageType = mtBinary;
  } else if (Type == ftClose) {
    ReceiveMessageType = mtClose;
    ProcessClose(Payload);
  }
  // Both values are taken before the payload is moved away and before a delivered call can run
  // later, when the members may already describe another frame.
  const TKqWebSocketMessageType messageType = ReceiveMessageType;
  const bool closeWithCode = Payload.size() >= 2;
  if (Handler(FOnMessage)) {
    // The payload is shared with the callback so that it outlives this method if delivery is
    // deferred. The handler is looked up again inside, as it may have been removed by then.
    auto data = std::make_shared<TBytes>(std::move(Payload));
    Deliver([this, data, messageType, Fin] {
      if (TKqOnWebSocketMessageEvent h = Handler(FOnMessage)) h(this, *data, messageType, Fin);
    });
  } else {
    auto frame = std::make_unique<TKqWebSocketDataFrame>();
    frame->Data = std::move(Payload);
    frame->MessageType = messageType;
    frame->EndOfMessage = Fin;
    // The push and the event change happen under one lock, so a reader emptying the queue cannot
    // reset the event just after this frame was added.
    std::lock_guard<std::mutex> g(QueueLock);
    Queue.push_back(std::move(frame));
    DataAvailable.SetEvent();
    FrameQueued.notify_all();
  }
  if (Type == ftClose) {
    int32_t code;
    std::string description;
    {
      // Copied out so that StateLock is not held while the close frame is being written.
      std::lock_guard<TCriticalSection> g(StateLock);
      code = CloseCode;
      description = CloseDescription;
    }
    // A close without code is answered with an empty close, an unsendable
    // code with 1002 (SendCloseFrame); the stored code stays the server's.
    try {
      // The flag separates a close that carried no code, stored as 1005, from one whose payload
      // really contained a code.
      SendCloseFrame(code, description, closeWithCode);
    } catch (...) {
      // The connection is closed even if the answer fails; the rethrown exception then reaches
      // ReceiveLoop, which reports it.
      CloseConnection(Connection);
      throw;
    }
    CloseConnection(Connection);
  }
}

// Records the server's close and advances the state: after a close of our own both sides are done
// and it becomes sClosed, otherwise sCloseReceived until the answer is sent.
void TKqWebSocketClient::ProcessClose(const TBytes& Payload) {
  std::lock_guard<TCriticalSection> g(StateLock);
  if (!SelfClosing.load()) StopIntervalThread();
  // The code is the first two bytes, big-endian: 03 E8 gives 1000. With fewer than two bytes 1005
  // is stored, meaning that no code was received.
  CloseCode = Payload.size() < 2 ? 1005 : LoadBE<uint16_t>(Payload.data());
  CloseDescription = Payload.size() >= 3 ? std::string(Payload.begin() + 2, Payload.end()) : std::string();
  TKqWebSocketState s = FState.load();
  if (s == sCloseSent)
    FState.store(sClosed);
  else if (s != sClosed)
    FState.store(sCloseReceived);
  ClosedEvent.SetEvent();
}

void TKqWebSocketClient::ProcessControlMessage(const TBytes& Payload, TKqWebSocketFrameType Type) {
  TKqWebSocketControlMessageType control;
  if (Type == ftPing) {
    control = cmtPing;
  } else if (Type == ftPong) {
    control = cmtPong;
    // The time is stored before the event is set, so a thread woken in Ping already finds the new
    // value.
    LastPongTime.store(FClock->NowMs());
    PongReceived.SetEvent();
  } else {
    throw Exception(Format(SInternalErrorInvalidValue, "TKqWebSocketClient.ProcessControlMessage", "FrameType",
                           std::to_string(static_cast<int>(Type)).c_str()));
  }
  TKqOnWebSocketControlMessageEvent handler = Handler(FOnControlMessage);
  // In direct mode the handler runs here on the receive thread, before a ping is answered, so a
  // slow handler delays the pong.
  if (handler && FEventsCallMode == ecDirectly) {
    handler(this, control);
  } else if (handler) {
    // Kept only for a handler: without one nothing would ever take them.
    {
      std::lock_guard<std::mutex> g(QueueLock);
      PendingControl.push_back(control);
    }
    Deliver([this] { DispatchControlMessages(); });
  }
  // After a close of its own the client sends nothing more.
  if (Type == ftPing && FState.load() == sOpen) SendFrame(Payload.data(), static_cast<int32_t>(Payload.size()), ftPong, true);
}

// Takes the whole list at once, so when two messages are pending the first delivered call may
// handle both and the second finds nothing to do.
void TKqWebSocketClient::DispatchControlMessages() {
  TKqOnWebSocketControlMessageEvent handler = Handler(FOnControlMessage);
  if (!handler) return;
  std::vector<TKqWebSocketControlMessageType> pending;
  {
    std::lock_guard<std::mutex> g(QueueLock);
    // Swapped out under the lock and handled after it is released, so a handler may call Receive,
    // which takes QueueLock itself.
    pending.swap(PendingControl);
  }
  for (TKqWebSocketControlMessageType t : pending) handler(this, t);
}

// Wakes every kind of waiter when receiving ends. A woken Receive finds the queue empty and
// throws, and Ping looks at the state.
void TKqWebSocketClient::ReleaseWaiters() {
  {
    std::lock_guard<std::mutex> g(QueueLock);
    // Set under QueueLock, so a thread in WaitForMoreFrames cannot test the flag and then miss the
    // notification before it starts to wait.
    ReceiveEnded = true;
    DataAvailable.SetEvent();
    FrameQueued.notify_all();
  }
  PongReceived.SetEvent();
  ClosedEvent.SetEvent();
}

// ---- Receive ----

void TKqWebSocketClient::CheckConnection() {
  if (!CurrentConnection()) throw WebSocketException(SClientClosed);
}

// Receive is refused while OnMessage is assigned: frames then go to the handler and bypass the
// queue, so a reader could wait in vain.
void TKqWebSocketClient::CheckReceiveAllowed() {
  CheckConnection();
  if (Handler(FOnMessage)) throw WebSocketException(SCallingReceiveProhibited);
}

bool TKqWebSocketClient::WaitForData(int32_t Timeout) {
  return DataAvailable.WaitForServing(WaitMs(Timeout)) == TWaitResult::wrSignaled;
}

// Waits until the queue holds more than Count frames, the number the caller has already examined.
// Guard must be locked on entry and is locked again on return. True can also mean that receiving
// has ended, so callers must check the queue once more.
bool TKqWebSocketClient::WaitForMoreFrames(std::unique_lock<std::mutex>& Guard, size_t Count, int32_t Timeout) {
  auto ready = [this, Count] { return Queue.size() > Count || ReceiveEnded; };
  if (!TThread::IsMainThread()) {
    if (Timeout < 0) {
      FrameQueued.wait(Guard, ready);
      return true;
    }
    return FrameQueued.wait_for(Guard, std::chrono::milliseconds(Timeout), ready);
  }
  // The main thread serves the synchronise queue meanwhile: the receive
  // thread may be waiting there with the next frame.
  Guard.unlock();
  // The callback locks QueueLock itself, which is why Guard had to be released first; holding it
  // would also stop the receive thread from queueing the awaited frame.
  const bool done = TThread::WaitServingSynchronize(WaitMs(Timeout), [&](uint32_t SliceMs) {
    std::unique_lock<std::mutex> g(QueueLock);
    return FrameQueued.wait_for(g, std::chrono::milliseconds(SliceMs == INFINITE ? 1000 : SliceMs), ready);
  });
  Guard.lock();
  // Tested again under the lock, since a frame may have arrived between the timeout and relocking.
  return done || ready();
}

// Copies up to Count bytes of one message, across several queued frames if need be, and stops at
// the message's end so that two messages never mix. A timeout gives 0 with EndOfMessage false.
// Once the state is no longer sOpen it does not wait, but frames already queued can still be read.
int32_t TKqWebSocketClient::Receive(TBytes& Buffer, int32_t Offset, int32_t Count, TKqWebSocketMessageType& MessageType,
                                    bool& EndOfMessage) {
  CheckReceiveAllowed();
  CheckRange(Buffer, Offset, Count);
  EndOfMessage = false;
  if (FState.load() == sOpen && !WaitForData(FOptions->GetTimeoutMs())) return 0;
  std::lock_guard<std::mutex> g(QueueLock);
  if (Queue.empty()) throw WebSocketException(SNotEnoughData);
  // A zero Count only peeks: it reports the type of the next message and leaves the queue as it
  // is.
  if (Count == 0) {
    MessageType = Queue.front()->MessageType;
    return 0;
  }
  int32_t copied = 0;
  bool ended = false;
  while (Count > 0 && !Queue.empty() && !ended) {
    TKqWebSocketDataFrame& f = *Queue.front();
    MessageType = f.MessageType;
    const int32_t unread = static_cast<int32_t>(f.Data.size()) - f.Position;
    // With queued frames of 10 and 5 bytes, the second final, a Count of 12 copies 10 and 2 and
    // leaves Position at 2 with EndOfMessage false; the next call returns the other 3 with true. A
    // frame that fits exactly takes the other branch, so its end is reported at once.
    if (unread > Count) {
      std::memcpy(Buffer.data() + Offset + copied, f.Data.data() + f.Position, static_cast<size_t>(Count));
      f.Position += Count;
      copied += Count;
      Count = 0;
      EndOfMessage = false;
    } else {
      if (unread > 0) std::memcpy(Buffer.data() + Offset + copied, f.Data.data() + f.Position, static_cast<size_t>(unread));
      copied += unread;
      Count -= unread;
      EndOfMessage = f.EndOfMessage;
      ended = f.EndOfMessage;
      Queue.erase(Queue.begin());
      if (Queue.empty()) DataAvailable.ResetEvent();
    }
  }
  return copied;
}

void TKqWebSocketClient::Receive(TStream& Stream, TKqWebSocketMessageType& MessageType) {
  Receive(Stream, FOptions->GetTimeoutMs(), MessageType);
}

// Writes one message to the stream, frame by frame as they arrive. Frames leave the queue before
// they are written, so if a later fragment fails to come, the earlier ones are already in the
// stream and not in the queue. Timeout applies to each wait, not to the whole message.
void TKqWebSocketClient::Receive(TStream& Stream, int32_t Timeout, TKqWebSocketMessageType& MessageType) {
  CheckReceiveAllowed();
  if (FState.load() == sOpen && !WaitForData(Timeout)) throw WebSocketException(SNotEnoughData);
  std::unique_lock<std::mutex> g(QueueLock);
  if (Queue.empty()) throw WebSocketException(SNotEnoughData);
  for (;;) {
    if (Queue.empty()) {
      if (!WaitForMoreFrames(g, 0, Timeout) || Queue.empty()) throw WebSocketException(SNotEnoughData);
    }
    std::unique_ptr<TKqWebSocketDataFrame> f = std::move(Queue.front());
    Queue.erase(Queue.begin());
    if (Queue.empty()) DataAvailable.ResetEvent();
    MessageType = f->MessageType;
    const int64_t unread = static_cast<int64_t>(f->Data.size()) - f->Position;
    if (unread > 0) Stream.WriteBuffer(f->Data.data() + f->Position, unread);
    if (f->EndOfMessage) return;
  }
}

void TKqWebSocketClient::Receive(TBytes& Data, TKqWebSocketMessageType& MessageType) {
  Receive(Data, FOptions->GetTimeoutMs(), MessageType);
}

// Collects a whole message into Data. In contrast to the stream form it removes nothing until the
// final fragment is queued, so after a timeout the fragments remain available for another call and
// Data is left empty.
void TKqWebSocketClient::Receive(TBytes& Data, int32_t Timeout, TKqWebSocketMessageType& MessageType) {
  Data.clear();
  CheckReceiveAllowed();
  if (FState.load() == sOpen && !WaitForData(Timeout)) throw WebSocketException(SNotEnoughData);
  std::unique_lock<std::mutex> g(QueueLock);
  if (Queue.empty()) throw WebSocketException(SNotEnoughData);
  size_t scanned = 0;
  size_t total = 0;
  for (;;) {
    bool found = false;
    while (scanned < Queue.size() && !found) {
      const TKqWebSocketDataFrame& f = *Queue[scanned];
      // Position is not zero if the buffer form has already read part of this frame; only the
      // unread rest counts.
      total += f.Data.size() - static_cast<size_t>(f.Position);
      found = f.EndOfMessage;
      ++scanned;
    }
    if (found) break;
    // Passing scanned asks for a frame beyond those already counted, so the scan resumes there
    // without adding any twice.
    if (!WaitForMoreFrames(g, scanned, Timeout) || Queue.size() <= scanned) throw WebSocketException(SNotEnoughData);
  }
  // The lock has been held since the last scan step, so the sizes still fit: fragments of 4, 4 and
  // 2 bytes give 10, copied in one pass into a single allocation.
  Data.resize(total);
  size_t at = 0;
  for (size_t i = 0; i < scanned; ++i) {
    const TKqWebSocketDataFrame& f = *Queue[i];
    const size_t unread = f.Data.size() - static_cast<size_t>(f.Position);
    if (unread > 0) std::memcpy(Data.data() + at, f.Data.data() + f.Position, unread);
    at += unread;
    MessageType = f.MessageType;
  }
  // Removes just the frames of this message; the event stays set if frames of the next one are
  // already queued.
  Queue.erase(Queue.begin(), Queue.begin() + static_cast<std::ptrdiff_t>(scanned));
  if (Queue.empty()) DataAvailable.ResetEvent();
}

}  // namespace tavrin
