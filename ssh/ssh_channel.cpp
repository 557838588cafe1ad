// The SSH-2 channel: data within the windows, requests and replies, end of
// file, close and exit status. See ssh_channel.h for the invariants.
#include "ssh/ssh_channel.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/kq_errors.h"

namespace tavrin {

namespace {

// Runs one SSH-2 channel from its open reply to its close. HandleMessage takes whatever arrives
// before the confirmation as the open reply and afterwards dispatches data, window adjusts,
// requests and close. Send spends remoteWindow_ under remoteWindowLock_ and sleeps on windowEvent_
// until an adjust or Close wakes it; ReceiveData spends localWindow_ under localWindowLock_ and
// AdjustWindow tops it up. Close sets closeSent_, which the waiting and refilling loops check in
// order to stop. Outgoing messages are built in a stream and leave through SendMessage.
constexpr const char* kKeepAliveRequest = "keepalive@com";
constexpr const char* kPuttyKeepAlive = "winadj@putty.projects.tartarus.org";

std::string Text(const TBytes& B) { return std::string(B.begin(), B.end()); }

// The peer's own description wins; the reason code matters only when that is empty. Reason 4, for
// example, has no case here and gives the text with "error code 4".
std::string OpenFailureText(uint32_t Reason, const std::string& Description) {
  if (!Description.empty()) return Description;
  switch (Reason) {
    case SSH_OPEN_ADMINISTRATIVELY_PROHIBITED: return "Opening channel is administratively prohibited";
    case SSH_OPEN_CONNECT_FAILED: return "Opening channel failed - connection failed";
    case SSH_OPEN_UNKNOWN_CHANNEL_TYPE: return "Opening channel failed - unknown channel type";
    default: return KqFormat("Opening channel failed with error code %d", {Reason});
  }
}

}  // namespace

// Connection must not be null, as its parameters are read here. initialLocalWindow_ has to stay
// declared before localWindow_, because members are initialised in declaration order. Its value is
// also the amount each later adjust grants.
TSsh2Channel::TSsh2Channel(TSsh2Connection* Connection, TKqChannelType Kind, int32_t RemoteNumber,
                           uint32_t RemoteWindow, uint32_t RemoteMaxPacket)
    : TSshChannel(Connection, Kind),
      initialLocalWindow_(Connection->Parameters().InitialWindowSize),
      localWindow_(initialLocalWindow_),
      remoteWindow_(RemoteWindow),
      remoteMaxPacket_(RemoteMaxPacket),
      terminal_(std::make_unique<TKqTerminalInfo>()) {
  remoteNumber_ = RemoteNumber;
}

// Detach also runs when the peer's CLOSE arrives, so it has to tolerate a second call.
TSsh2Channel::~TSsh2Channel() { Detach(); }

// The constructor takes a TSsh2Connection, which is what the downcast relies on. The result can be
// null, and callers test for it.
TSsh2Connection* TSsh2Channel::Connection2() { return static_cast<TSsh2Connection*>(Connection()); }

void TSsh2Channel::SendMessage(const TBytes& Payload) {
  // The pointer is taken under the channel lock; the send itself runs
  // outside it, so the receive thread is never held up behind a socket
  // write (the connection outlives its channels).
  TSsh2Connection* connection = Connection2();
  // Close and the end-of-file branch of HandleMessage catch this, so a channel without its
  // connection can still finish closing.
  if (connection == nullptr) throw EKqError(seConnectionNotDefined);
  connection->SendPayload(Payload);
}

// Writes the fields common to channel requests and returns the same stream, so callers append the
// request's own fields. The fields are positional: nothing may be written to S beforehand.
TSSH2DataStream& TSsh2Channel::StartRequest(TSSH2DataStream& S, const std::string& Name, bool WantReply) {
  S.WriteMessageType(SSH_MSG_CHANNEL_REQUEST);
  S.WriteUInt32(static_cast<uint32_t>(remoteNumber_));
  S.WriteAString(Name);
  S.WriteBoolean(WantReply);
  return S;
}

int64_t TSsh2Channel::LocalWindow() {
  std::lock_guard<TCriticalSection> guard(localWindowLock_);
  return localWindow_;
}

uint64_t TSsh2Channel::RemoteWindow() {
  std::lock_guard<TCriticalSection> guard(remoteWindowLock_);
  return remoteWindow_;
}

// --- Sending -------------------------------------------------------------------

int32_t TSsh2Channel::Send(const TBytes& Data, int32_t Offset, int32_t Count) {
  if (closed_ || closeSent_ || Count <= 0) {
    // Closed with its connection: the bytes cannot go anywhere.
    if (connectionLost_ && Count > 0) throw EKqError(seSocketClosed);
    return 0;
  }
  if (Offset < 0 || static_cast<size_t>(Offset) + static_cast<size_t>(Count) > Data.size())
    throw EKqError(seInvalidInputArgs);
  int32_t sent = 0;
  while (sent < Count) {
    uint64_t window;
    for (;;) {
      {
        std::lock_guard<TCriticalSection> guard(remoteWindowLock_);
        window = remoteWindow_;
        if (window > 0 || closeSent_) {
          if (window == 0) return sent;
          break;
        }
        // Reset under the lock that guards the window. Adjusts and Close change their state under
        // this lock and signal afterwards, so a change made after this check sets the event again
        // and no wake-up is lost.
        windowEvent_.ResetEvent();
      }
      const uint32_t wait = Timeout > 0 ? static_cast<uint32_t>(Timeout) : INFINITE;
      if (windowEvent_.WaitFor(wait) != TWaitResult::wrSignaled) throw EKqError(seTimeoutSession);
    }
    const uint64_t piece64 = std::min<uint64_t>({remoteMaxPacket_, window, static_cast<uint64_t>(Count - sent)});
    if (piece64 == 0) return sent;  // a peer that allows no packet at all
    // Fits in 32 bits because the piece is bounded by Count - sent.
    const int32_t piece = static_cast<int32_t>(piece64);
    TSSH2DataStream s;
    s.WriteMessageType(SSH_MSG_CHANNEL_DATA);
    s.WriteUInt32(static_cast<uint32_t>(remoteNumber_));
    s.WriteString(Data, Offset + sent, piece);
    SendMessage(s.ToBytes());
    sent += piece;
    std::lock_guard<TCriticalSection> guard(remoteWindowLock_);
    // Charged after the send has returned, so a send that raises costs no window. The subtraction
    // works on the field, not on the local copy, because an adjust may have raised it meanwhile.
    remoteWindow_ -= static_cast<uint64_t>(piece);
  }
  return sent;
}

// ReceiveData calls this while holding localWindowLock_, so the lock order is local, then remote.
// Code that holds remoteWindowLock_ must not take the local lock.
void TSsh2Channel::Close() {
  {
    TSsh2Connection* connection = Connection2();
    // Recorded before the early return below: a repeated Close after the connection is lost still
    // makes Send raise instead of returning 0.
    if (connection == nullptr || connection->IsClosed()) connectionLost_ = true;
    std::lock_guard<TCriticalSection> guard(remoteWindowLock_);
    if (closeSent_) return;
    if (!closed_ && Opened()) {
      TSSH2DataStream s;
      s.WriteMessageType(SSH_MSG_CHANNEL_CLOSE);
      s.WriteUInt32(static_cast<uint32_t>(remoteNumber_));
      try {
        SendMessage(s.ToBytes());
      } catch (const Exception&) {
        // The connection is gone: the channel closes on this side anyway.
      }
    }
    // Set even when the message could not be sent or was not due, so a later call returns early
    // and a waiting sender finds the reason to stop.
    closeSent_ = true;
  }
  SetEndOfData();
  windowEvent_.SetEvent();
}

// Ends this side's data while receiving goes on. Nothing here records it, so the caller must not
// send data afterwards.
void TSsh2Channel::SendEof() {
  if (closed_ || closeSent_) return;
  TSSH2DataStream s;
  s.WriteMessageType(SSH_MSG_CHANNEL_EOF);
  s.WriteUInt32(static_cast<uint32_t>(remoteNumber_));
  SendMessage(s.ToBytes());
}

// ReceiveData calls this with localWindowLock_ already held, so the lock must allow re-entry by
// the same thread. During a key exchange nothing is sent, as SSH allows no channel messages then;
// the refill waits for the next call.
void TSsh2Channel::AdjustWindow() {
  TSsh2Connection* connection = Connection2();
  if (connection == nullptr || connection->IsKeyExchangeInProgress()) return;
  std::lock_guard<TCriticalSection> guard(localWindowLock_);
  // Adds whole initial windows until the threshold is reached. From 16000 with an initial 65536,
  // one adjust gives 81536; from 0 with an initial 8192 it takes three, because 16384 is still
  // below 16385.
  while (localWindow_ < kAdjustThreshold && !closeSent_) {
    TSSH2DataStream s;
    s.WriteMessageType(SSH_MSG_CHANNEL_WINDOW_ADJUST);
    s.WriteUInt32(static_cast<uint32_t>(remoteNumber_));
    s.WriteUInt32(static_cast<uint32_t>(initialLocalWindow_));
    SendMessage(s.ToBytes());
    localWindow_ += initialLocalWindow_;
    adjustsSent_++;
  }
}

// The hook is cleared before it is called, so it runs at most once, even if it calls Release
// again. No member is touched after the call, which lets the hook destroy the channel.
void TSsh2Channel::Release() {
  TNotifyEvent hook = OnClose;
  OnClose = TNotifyEvent();
  if (hook) hook(this);
}

void TSsh2Channel::SendEnvironment(const std::string& Name, const std::string& Value) {
  TSSH2DataStream s;
  StartRequest(s, "env", false).WriteAString(Name);
  s.WriteAString(Value);
  SendMessage(s.ToBytes());
}

void TSsh2Channel::SendBreak(uint32_t Milliseconds) {
  TSSH2DataStream s;
  StartRequest(s, "break", true).WriteUInt32(Milliseconds);
  SendMessage(s.ToBytes());
}

void TSsh2Channel::SendKeepAlive() {
  TSSH2DataStream s;
  SendMessage(StartRequest(s, kKeepAliveRequest, true).ToBytes());
}

// The peer reads these fields by position: type, columns, rows, then width and height in pixels.
// The closing string is the place for encoded terminal modes.
void TSsh2Channel::SendPseudoTerminal(const TKqTerminalInfo& Terminal) {
  TSSH2DataStream s;
  StartRequest(s, "pty-req", false).WriteAString(Terminal.TerminalType);
  s.WriteUInt32(static_cast<uint32_t>(Terminal.Cols));
  s.WriteUInt32(static_cast<uint32_t>(Terminal.Rows));
  s.WriteUInt32(static_cast<uint32_t>(Terminal.Width));
  s.WriteUInt32(static_cast<uint32_t>(Terminal.Height));
  s.WriteAString("");
  SendMessage(s.ToBytes());
}

void TSsh2Channel::SendWindowChange(const TKqTerminalInfo& Terminal) {
  TSSH2DataStream s;
  StartRequest(s, "window-change", false).WriteUInt32(static_cast<uint32_t>(Terminal.Cols));
  s.WriteUInt32(static_cast<uint32_t>(Terminal.Rows));
  s.WriteUInt32(static_cast<uint32_t>(Terminal.Width));
  s.WriteUInt32(static_cast<uint32_t>(Terminal.Height));
  SendMessage(s.ToBytes());
}

// RFC 4254 lets only one of shell, exec and subsystem succeed per channel, so a second program
// needs another session channel.
void TSsh2Channel::SendShell() {
  TSSH2DataStream s;
  SendMessage(StartRequest(s, "shell", false).ToBytes());
}

void TSsh2Channel::SendExec(const std::string& Command) {
  TSSH2DataStream s;
  StartRequest(s, "exec", false).WriteAString(Command);
  SendMessage(s.ToBytes());
}

// Asks for a reply because the peer may lack the subsystem; its CHANNEL_FAILURE makes
// HandleMessage close a session channel.
void TSsh2Channel::SendSubsystem(const std::string& Name) {
  TSSH2DataStream s;
  StartRequest(s, "subsystem", true).WriteAString(Name);
  SendMessage(s.ToBytes());
}

void TSsh2Channel::SendExitStatus(int32_t Value) {
  TSSH2DataStream s;
  StartRequest(s, "exit-status", false).WriteUInt32(static_cast<uint32_t>(Value));
  SendMessage(s.ToBytes());
  // Keeps a status already recorded: if the peer reported 2 and this side then sends 0, ExitStatus
  // stays 2.
  if (exitStatus_ == 0) exitStatus_ = Value;
}

// Replies carry no request identifier. The peer matches them by order, so requests must be
// answered in the order they came.
void TSsh2Channel::SendReply(bool Success) {
  TSSH2DataStream s;
  s.WriteMessageType(Success ? SSH_MSG_CHANNEL_SUCCESS : SSH_MSG_CHANNEL_FAILURE);
  s.WriteUInt32(static_cast<uint32_t>(remoteNumber_));
  SendMessage(s.ToBytes());
}

// --- Receiving -----------------------------------------------------------------

void TSsh2Channel::HandleOpenReply(uint8_t MessageType, TSSHDataReader& Reader) {
  if (MessageType == SSH_MSG_CHANNEL_OPEN_CONFIRMATION) {
    remoteNumber_ = Reader.ReadInt32();
    const uint32_t window = Reader.ReadUInt32();
    const uint32_t packet = Reader.ReadUInt32();
    {
      std::lock_guard<TCriticalSection> guard(remoteWindowLock_);
      remoteWindow_ = window;
      remoteMaxPacket_ = packet;
    }
    // The window and packet limit are stored first, because a thread that sees the channel opened
    // may send at once. The event then wakes a sender already waiting.
    SetOpened();
    windowEvent_.SetEvent();
    return;
  }
  if (MessageType == SSH_MSG_CHANNEL_OPEN_FAILURE) {
    const uint32_t reason = Reader.ReadUInt32();
    SetOpenFailed(OpenFailureText(reason, Text(Reader.ReadString())));
  } else {
    SetOpenFailed(KqFormat("Opening channel failed; packet type = %d", {MessageType}));
  }
  // The channel was not confirmed, so this sends no CLOSE; it wakes senders and ends the data for
  // readers.
  Close();
}

void TSsh2Channel::ReceiveData(TSSHDataReader& Reader, bool Extended) {
  std::lock_guard<TCriticalSection> guard(localWindowLock_);
  if (Extended) Reader.ReadUInt32();  // data type code (1: standard error)
  const TBytes data = Reader.ReadString();
  const int64_t length = static_cast<int64_t>(data.size());
  TSsh2Connection* connection = Connection2();
  // Without a connection the limit is 0, so any message carrying data is refused.
  const int64_t maxPacket = connection ? connection->Parameters().MaxPacketSize : 0;
  if (length > localWindow_ || length > maxPacket) {
    // A peer that ignores the limits it was given: nothing more is taken.
    errorText_ = KqFormat("Channel data of %d bytes exceeds the window or the packet size", {length});
    // With the window at 0 further data is refused too, and Close sets closeSent_, which keeps
    // AdjustWindow from refilling it.
    localWindow_ = 0;
    Close();
    throw EKqError(errorText_, seInvalidMessageLength);
  }
  if (Extended)
    extendedReceived_ += length;
  else
    ReceiveBuffer().Write(data.data(), 0, static_cast<int32_t>(length));
  // From a window of 20000, a message of 4000 bytes leaves 16000, which is below 16385 and asks
  // for a refill.
  localWindow_ -= length;
  if (localWindow_ < kAdjustThreshold) AdjustWindow();
}

void TSsh2Channel::HandleMessage(uint8_t MessageType, TSSHDataReader& Reader) {
  if (!Opened()) {
    HandleOpenReply(MessageType, Reader);
    return;
  }
  switch (MessageType) {
    case SSH_MSG_CHANNEL_WINDOW_ADJUST: {
      const uint32_t add = Reader.ReadUInt32();
      {
        std::lock_guard<TCriticalSection> guard(remoteWindowLock_);
        // The sum is formed in 64 bits before it is capped: 4294967040 + 512 gives 4294967552,
        // which is stored as 4294967295.
        remoteWindow_ = std::min<uint64_t>(remoteWindow_ + add, kMaxWindow);
      }
      windowEvent_.SetEvent();
      return;
    }
    case SSH_MSG_CHANNEL_DATA:
      ReceiveData(Reader, false);
      return;
    case SSH_MSG_CHANNEL_EXTENDED_DATA:
      ReceiveData(Reader, true);
      return;
    case SSH_MSG_CHANNEL_EOF:
      // A session reports its exit status before closing, since nothing may follow CHANNEL_CLOSE.
      // Without a hook the status is 0.
      if (Kind() == ctSession) {
        int32_t status = 0;
        if (OnGetExitStatus) OnGetExitStatus(status);
        try {
          SendExitStatus(status);
        } catch (const Exception&) {
          // The close below still ends the channel.
        }
      }
      Close();
      return;
    case SSH_MSG_CHANNEL_CLOSE:
      // Answers the peer's CLOSE with one from this side unless it was already sent. SSH frees a
      // channel number only once both have passed, so this comes before Detach.
      Close();
      Detach();
      return;
    case SSH_MSG_CHANNEL_REQUEST:
      HandleRequest(Reader);
      return;
    case SSH_MSG_CHANNEL_FAILURE:
      if (Kind() == ctSession) Close();
      return;
    default:
      return;
  }
}

// Refuses by raising. A connection that takes no session requests leaves CloseAfter false, so the
// channel survives; a missing shell permission sets it. The flag is set before the throw because
// HandleRequest reads it after catching the error.
void TSsh2Channel::CheckSessionRequest(const std::string& Name, bool& CloseAfter) {
  TSsh2Connection* connection = Connection2();
  if (connection == nullptr || !connection->Parameters().SessionRequestsAllowed)
    throw EKqError::CreateFmt(KqErrorMessage(seUnsupportedRequestType), {Name}, seUnsupportedRequestType);
  TKqSSHConnectionInfo* info = connection->Parameters().ConnectionInfo;
  if (info == nullptr || !info->ChannelPermissions().Contains(cpAllowShell)) {
    CloseAfter = true;
    throw EKqError(seChannelFailedAdministrativelyProhibited);
  }
}

// Collects the outcome in success, closeAfter and failure and acts on it after the try block, so
// each path shares one reply, one close and one raise.
void TSsh2Channel::HandleRequest(TSSHDataReader& Reader) {
  std::string name = LowerCaseAscii(Text(Reader.ReadString()));
  const bool wantReply = Reader.ReadBoolean();
  bool success = false;
  bool closeAfter = false;
  std::unique_ptr<Exception> failure;
  try {
    if (name == "env") {
      // Passing the check still leaves success false: the variable is not read, and a peer that
      // wants a reply gets CHANNEL_FAILURE.
      CheckSessionRequest(name, closeAfter);
    } else if (name == "pty-req") {
      CheckSessionRequest(name, closeAfter);
      terminal_->TerminalType = Text(Reader.ReadString());
      terminal_->Cols = Reader.ReadInt32();
      terminal_->Rows = Reader.ReadInt32();
      terminal_->Width = Reader.ReadInt32();
      terminal_->Height = Reader.ReadInt32();
      success = true;
    } else if (name == "exit-status") {
      exitStatus_ = Reader.ReadInt32();
      exitStatusReceived_ = true;
    } else if (name.compare(0, 10, "keepalive@") == 0 || name == kPuttyKeepAlive) {
      // The prefix matches any domain after the "@". Success is all a keepalive needs, as it only
      // asks for a sign of life.
      success = true;
    } else if (Kind() == ctSession) {
      std::string command;
      if (name == "shell") {
        CheckSessionRequest(name, closeAfter);
      } else if (name == "exec") {
        CheckSessionRequest(name, closeAfter);
        command = Text(Reader.ReadString());
      } else if (name == "subsystem") {
        const std::string subsystem = Text(Reader.ReadString());
        if (subsystem != "sftp")
          throw EKqError::CreateFmt(KqErrorMessage(seUnsupportedSessionType), {name + " : " + subsystem},
                                    seUnsupportedSessionType);
        TSsh2Connection* connection = Connection2();
        TKqSSHConnectionInfo* info = connection ? connection->Parameters().ConnectionInfo : nullptr;
        if (info == nullptr || !info->ChannelPermissions().Contains(cpAllowSFTP)) {
          closeAfter = true;
          throw EKqError(seChannelFailedAdministrativelyProhibited);
        }
        // The hook is told "sftp" as the session type, not "subsystem".
        name = "sftp";
      } else {
        throw EKqError::CreateFmt(KqErrorMessage(seUnsupportedSessionType), {name}, seUnsupportedSessionType);
      }
      TSsh2Connection* connection = Connection2();
      if (connection != nullptr) {
        try {
          auto& hook = connection->Parameters().OnSessionRequest;
          // Caught just below, so a missing hook closes the channel exactly as a failing one does.
          if (!hook) throw EKqError(seUnexpectedPacketType);
          hook(this, terminal_.get(), name, command);
          success = true;
        } catch (const Exception&) {
          // The hook's failure ends the channel; it is not the peer's error.
          closeAfter = true;
        }
      }
    }
  } catch (const Exception& e) {
    // The caught object ends with this block, but the peer must be answered before the error goes
    // on, hence the copy.
    failure = CloneKqException(&e);
  }
  // The reply has to precede Close, because nothing may be sent on a channel after CHANNEL_CLOSE.
  // The raise comes last so that it cannot skip either.
  if (wantReply) SendReply(success);
  if (closeAfter) Close();
  if (failure) RaiseKqException(*failure);
}

}  // namespace tavrin
