// The channel components: opening an SSH channel over a client (or an
// attached connection), the bounded reads and checked writes, event
// delivery by EventsCallMode, and the direct, shell, subsystem and stream
// descendants.
//
// Invariants:
//  - The asynchronous delivery of a channel is one method, queued at most
//    once; the destructor takes it back (waiting for a running delivery)
//    before anything it uses goes away.
//  - The data-arrival and close callbacks run on the connection's
//    receiving thread and take no component lock.
//  - A send in progress holds the send lock; a disconnect closes the
//    channel first (which ends any wait for window) and then takes that
//    lock, so no send runs on a connection after its channel has left it.
#include "ssh/ssh_client_channels.h"

#include <algorithm>
#include <thread>

#include "base/rtl_exception.h"
#include "base/encoding.h"
#include "base/kq_errors.h"
#include "base/net_exceptions.h"
#include "base/rtl_sysutils.h"

namespace tavrin {

namespace {

// Every direct-tcpip open names this same host and port as the originator, whatever the real
// source of the traffic is.
constexpr const char* kOriginatorHost = "localhost";
constexpr int32_t kOriginatorPort = 4000;

// Order counts: "A=1", "B=2" against "B=2", "A=1" is a difference, so SetEnvironment would then
// demand a disconnected channel.
bool SameLines(const TStringList& A, const TStringList& B) {
  if (A.Count() != B.Count()) return false;
  for (int i = 0; i < A.Count(); ++i)
    if (A.Strings(i) != B.Strings(i)) return false;
  return true;
}

// To is cleared before From is read, so the two must be different lists. SetEnvironment guarantees
// this by returning early when the lines are equal.
void CopyLines(const TStringList& From, TStringList& To) {
  To.Clear();
  for (int i = 0; i < From.Count(); ++i) To.Add(From.Strings(i));
}

}  // namespace

// The component keeps its own copy, so the caller's request need not outlive the call. Open does
// not clear it, so it also steers later opens. A field added to TSshChannelRequest has to be
// copied here too, or Open works with its default.
void TKqSSHChannelUtils::SetChannelRequest(TKqSSHCustomChannel& C, const TSshChannelRequest& Request) {
  auto copy = std::make_unique<TSshChannelRequest>();
  copy->Kind = Request.Kind;
  copy->Host = Request.Host;
  copy->Port = Request.Port;
  copy->RemoteChannel = Request.RemoteChannel;
  copy->RemoteWindow = Request.RemoteWindow;
  copy->RemoteMaxPacket = Request.RemoteMaxPacket;
  C.request_ = std::move(copy);
}

// Exactly one receiver gets the error. With neither the hook nor OnError set, it is dropped.
void TKqSSHChannelUtils::DeliverChannelError(TKqSSHCustomChannel& C, const Exception& E) {
  if (C.onChannelError_) {
    C.onChannelError_(&C, C.channelInfo_.get(), E);
  } else if (auto* d = dynamic_cast<TKqSSHChannel*>(&C); d != nullptr && d->OnError) {
    d->OnError(&C, E);
  }
}

// A client wins even when it has no connection: the attached one is not a fallback then. The cast
// gives null for a null connection and for one that is not a TSsh2Connection, and Open turns that
// into seConnectionNotDefined.
TSsh2Connection* TKqSSHChannelUtils::ActiveConnection(TKqSSHCustomChannel& C) {
  TSshConnection* connection =
      C.client_ != nullptr ? static_cast<TSshConnection*>(TKqClientUtils::Connection(*C.client_)) : C.attachedConnection_;
  return dynamic_cast<TSsh2Connection*>(connection);
}

// The choice must stay the same as in ActiveConnection, or the record would describe a different
// connection from the one in use.
TKqSSHConnectionInfo* TKqSSHChannelUtils::ActiveInfo(TKqSSHCustomChannel& C) {
  return C.client_ != nullptr ? &C.client_->ConnectionInfo() : C.attachedInfo_;
}

// Only pointers are copied, so both components share a connection that neither frees. A client set
// on To still takes precedence over it.
void TKqSSHChannelUtils::CopyAttachment(const TKqSSHCustomChannel& From, TKqSSHCustomChannel& To) {
  To.attachedConnection_ = From.attachedConnection_;
  To.attachedInfo_ = From.attachedInfo_;
  To.onChannelError_ = From.onChannelError_;
}

// --- Life and settings ------------------------------------------------------------

TKqSSHCustomChannel::TKqSSHCustomChannel()
    : environment_(std::make_unique<TStringList>()), channelInfo_(std::make_unique<TKqSSHChannelInfo>()) {
  TKqSSHChannelInfoUtils::SetChannel(*channelInfo_, this);
}

TKqSSHCustomChannel::~TKqSSHCustomChannel() {
  try {
    // The qualified call names the base version because the descendants' parts are already
    // destroyed here.
    TKqSSHCustomChannel::DoDisconnect();
  } catch (const Exception&) {
    // Going away: a failed close changes nothing for the owner.
  }
  RemoveAsyncEvent(TThreadMethod::Bind<&TKqSSHCustomChannel::Deliver>(this));
  if (channel_) {
    // The callbacks are unhooked before the channel object is freed, so none can reach a
    // half-destroyed component. Detach is repeated because DoDisconnect skips it inside a
    // synchronous delivery, or may have left through an exception before reaching it.
    channel_->SetOnDataReceived(TNotifyEvent());
    channel_->OnClose = TNotifyEvent();
    channel_->Detach();
  }
  channel_.reset();
  if (client_ != nullptr) TKqClientUtils::UnregisterClient(*client_, this);
}

// Changing the client closes the channel opened over the old one. The new client is only
// registered with; DoConnect is what connects it.
void TKqSSHCustomChannel::SetClient(TKqSSHClient* Value) {
  if (Value == client_) return;
  if (client_ != nullptr) {
    TKqClientUtils::UnregisterClient(*client_, this);
    client_ = nullptr;
    DoDisconnect();
  }
  client_ = Value;
  if (client_ != nullptr)
    TKqClientUtils::RegisterClient(*client_, this,
                                   TKqClientChangeEvent::Bind<&TKqSSHCustomChannel::ClientChanged>(this));
}

// Only the loss of the connection matters: a client that connects does not open its channels.
void TKqSSHCustomChannel::ClientChanged(TObject*, bool Connected) {
  // The client is about to drop its connection: the channel goes first.
  if (!Connected) DoDisconnect();
}

int32_t TKqSSHCustomChannel::WaitLimit() const noexcept {
  // The comparison comes before the multiplication so that the product cannot overflow: 2147483
  // seconds gives 2147483000, while 2147484 already yields kMaxWait. The default of 30 gives
  // 30000.
  return timeout_ > kMaxWait / 1000 ? kMaxWait : timeout_ * 1000;
}

// Allowed while connected, unlike the mode and the environment: an open channel takes the new
// limit at once, and otherwise Open passes it on.
void TKqSSHCustomChannel::SetTimeout(int32_t Value) {
  timeout_ = Value;
  if (channel_) channel_->Timeout = WaitLimit();
}

// GetConnected is virtual, so each descendant decides what counts as active. The base version
// returns false and never blocks a change.
void TKqSSHCustomChannel::CheckInactive() {
  if (GetConnected()) throw EKqError(seClientOpened);
}

void TKqSSHCustomChannel::SetEventsCallMode(TKqEventCallMode Value) {
  if (Value == callMode_) return;
  // The switch in DataArrived has no default branch, so an unknown mode would silently stop all
  // deliveries. It is refused here instead.
  if (Value != ecAsynchronous && Value != ecSynchronous && Value != ecDirectly)
    throw EAssertionFailed(Format("Assertion failure (ssh_client_channels.cpp, line %d)", __LINE__));
  // The mode is fixed while connected because Open prepares the event processor only when it finds
  // ecAsynchronous.
  CheckInactive();
  callMode_ = Value;
}

// The lines are sent only during Open, so a change on a live channel would never reach the server.
void TKqSSHCustomChannel::SetEnvironment(const TStringList& Value) {
  if (SameLines(Value, *environment_)) return;
  CheckInactive();
  CopyLines(Value, *environment_);
}

// Going through the setters keeps Dest's own checks: a Dest that stays connected raises
// seClientOpened if its mode or environment differs, with client and timeout already assigned.
// Events, hooks and the attached connection are not copied; CopyAttachment carries the latter.
void TKqSSHCustomChannel::AssignTo(TKqSSHCustomChannel& Dest) const {
  if (&Dest == this) return;
  Dest.SetClient(client_);
  Dest.SetTimeout(timeout_);
  Dest.SetEventsCallMode(callMode_);
  Dest.SetUseUnicode(useUnicode_);
  Dest.SetEnvironment(*environment_);
}

// --- Connecting -----------------------------------------------------------------------

void TKqSSHCustomChannel::SetConnected(bool Value) {
  // Disconnecting does not ask GetConnected first, so a channel left over from a failed open is
  // closed as well.
  if (!Value) {
    DoDisconnect();
    return;
  }
  if (!GetConnected()) DoConnect();
}

// This only makes sure there is a connection; descendants call it first and then Open. OnConnect
// fires before anything is connected, so its handler can still set the client that is tested next.
// An attached connection is used as it stands.
void TKqSSHCustomChannel::DoConnect() {
  if (OnConnect) OnConnect(this);
  if (client_ != nullptr) {
    client_->Connect();
  } else if (attachedConnection_ == nullptr) {
    throw EKqError(seClientNotDefined);
  }
}

// A closed channel with unread data counts as not alive, yet it can still be read.
bool TKqSSHCustomChannel::ChannelAlive() { return channel_ != nullptr && !channel_->IsClosed(); }

void TKqSSHCustomChannel::Open(const std::string& Host, int32_t Port) {
  // The connection is looked up first, so a failure here leaves the previous channel untouched.
  TSsh2Connection* ssh2 = TKqSSHChannelUtils::ActiveConnection(*this);
  if (ssh2 == nullptr) throw EKqError(seConnectionNotDefined);
  DoDisconnect();
  // DoDisconnect leaves the channel attached when it runs inside a synchronous delivery, so it is
  // detached here before it is freed.
  if (channel_) channel_->Detach();
  channel_.reset();

  TKqSSHChannelInfoUtils::SetConnection(*channelInfo_, TKqSSHChannelUtils::ActiveInfo(*this));
  TKqSSHChannelInfoUtils::SetDestHost(*channelInfo_, Host);
  TKqSSHChannelInfoUtils::SetDestPort(*channelInfo_, Port);
  TKqSSHChannelInfoUtils::SetBeforeConnect(*channelInfo_, false);
  TKqSSHChannelInfoUtils::SetForwarded(*channelInfo_, request_ != nullptr && request_->Kind == ctForwardedRemoteToLocal);
  TKqSSHChannelInfoUtils::SetSession(
      *channelInfo_, (request_ != nullptr && request_->Kind == ctSession) || (Host.empty() && Port == -1));
  if (onBeforeConnect_) {
    bool flag = false;
    onBeforeConnect_(this, channelInfo_.get(), flag);
    TKqSSHChannelInfoUtils::SetBeforeConnect(*channelInfo_, flag);
  }
  // This has to precede hooking up DataArrived, which may post an event from the receiving thread
  // as soon as it is set.
  if (callMode_ == ecAsynchronous) InitAsyncEventProcessor();

  // A request of any kind but ctForwardedLocalToRemote means the peer opened the channel, so it is
  // accepted and Host and Port play no part. Otherwise a session needs both an empty host and port
  // -1: an empty host with port 22 still goes out as direct-tcpip.
  if (request_ != nullptr && request_->Kind != ctForwardedLocalToRemote)
    channel_ = ssh2->AcceptChannel(*request_);
  else if (!Host.empty() || Port != -1)
    channel_ = ssh2->OpenDirectTcpipChannel(Host, Port, kOriginatorHost, kOriginatorPort);
  else
    channel_ = ssh2->OpenSessionChannel();
  channel_->SetOnDataReceived(TNotifyEvent::Bind<&TKqSSHCustomChannel::DataArrived>(this));
  channel_->OnClose = TNotifyEvent::Bind<&TKqSSHCustomChannel::ChannelClosed>(this);
  channel_->Timeout = WaitLimit();

  // False means no answer within the limit. True only means the wait ended, so Opened then tells a
  // confirmation from a refusal. After either error channel_ stays set, which is why Write tests
  // Opened itself.
  if (!channel_->WaitOpened(WaitLimit())) throw EKqError(seConnectionTimeout);
  if (!channel_->Opened()) {
    const std::string text = channel_->OpenFailure();
    throw EKqError(text.empty() ? KqErrorMessage(seOpenChannelError) : text, seOpenChannelError);
  }
  // The variables go out before Open returns, because descendants start the shell, command or
  // subsystem right afterwards and it should find them set. A line splits at its first '=': "A =
  // b=c" gives name "A" and value "b=c". A line without '=' is a name with an empty value, and
  // "=x" is skipped.
  for (int i = 0; i < environment_->Count(); ++i) {
    const std::string& line = environment_->Strings(i);
    const size_t eq = line.find('=');
    const std::string name = Trim(line.substr(0, eq));
    const std::string value = eq == std::string::npos ? std::string() : Trim(line.substr(eq + 1));
    if (!name.empty()) channel_->SendEnvironment(name, value);
  }
}

// The channel object is kept, so data that arrived earlier can still be read. OnDisconnect is not
// raised here but through the channel's OnClose. Exceptions other than SocketException reach the
// caller.
void TKqSSHCustomChannel::DoDisconnect() {
  if (!channel_) return;
  try {
    // Close wakes a sender waiting for window; one still sending finishes
    // before the channel leaves a connection that may be freed next.
    channel_->Close();
    { std::lock_guard<TCriticalSection> guard(sendLock_); }
    // Inside a delivery through the main thread the receiving thread waits
    // for this very call while it dispatches: leaving the connection (which
    // waits for that dispatch) is left to the next open or the end.
    if (deliveringThread_.load() != std::this_thread::get_id()) channel_->Detach();
  } catch (const SocketException&) {
    // The transport is gone already: the channel is closed on this side.
  }
}

void TKqSSHCustomChannel::ChannelClosed(TObject*) { NotifyDisconnected(); }

// EventsCallMode does not apply here: handlers run on the thread that raised the close.
void TKqSSHCustomChannel::NotifyDisconnected() {
  if (OnDisconnect) OnDisconnect(this);
  if (onAfterDisconnect_) onAfterDisconnect_(this, channelInfo_.get());
}

// Unread data postpones the disconnect, so call this again after draining the buffer.
void TKqSSHCustomChannel::CheckClosed() {
  if (channel_ && channel_->IsClosed() && channel_->DataLength() == 0) DoDisconnect();
}

// --- Asynchronous receive ------------------------------------------------------------

void TKqSSHCustomChannel::DataArrived(TObject*) {
  // Without a handler nothing is signalled, but the data stays buffered for the read methods.
  if (!OnAsyncReceive) return;
  // Asynchronous delivery lets the receiving thread go on, while synchronous delivery holds it
  // until the main thread has run the handler. Direct delivery runs the handler on the receiving
  // thread itself, so the handler must not wait there for more data than has arrived.
  switch (callMode_) {
    case ecAsynchronous:
      PostAsyncEvent(TThreadMethod::Bind<&TKqSSHCustomChannel::Deliver>(this));
      break;
    case ecSynchronous:
      TThread::Synchronize([this] { Deliver(); });
      break;
    case ecDirectly:
      Deliver();
      break;
  }
}

void TKqSSHCustomChannel::Deliver() {
  // Tested again because the handler may have been removed between posting and running.
  if (!OnAsyncReceive) return;
  // Tells DoDisconnect that it is being called from inside a synchronous delivery and must not
  // detach. The destructor clears the mark even when an exception escapes, and it still holds
  // while OnAsyncError runs. A default id matches no running thread.
  struct TMark {
    std::atomic<std::thread::id>& Id;
    explicit TMark(std::atomic<std::thread::id>& A, bool On) : Id(A) {
      if (On) Id.store(std::this_thread::get_id());
    }
    ~TMark() { Id.store(std::thread::id()); }
  } mark(deliveringThread_, callMode_ == ecSynchronous);
  try {
    OnAsyncReceive(this);
  } catch (const EAbort&) {
    // A silent abort ends the delivery and nothing else.
  } catch (const Exception& e) {
    // Without OnAsyncError the exception ends here, so a failing handler does not break the thread
    // that delivers.
    if (OnAsyncError) OnAsyncError(this, e);
  }
}

// --- Reading and writing ---------------------------------------------------------------

int32_t TKqSSHCustomChannel::ReadWaiting(uint8_t* Buffer, int32_t Offset, int32_t Count, int32_t Need) {
  CheckRead();
  if (Buffer == nullptr) throw EKqError(seInvalidInputArgs);
  if (!channel_ || Count <= 0) return 0;
  // Need is what to wait for, Count the most to take. A timeout is no error: with Need and Count
  // at 100 and 40 bytes there when the limit passes, 40 are returned.
  channel_->WaitForData(Need, WaitLimit());
  if (channel_->DataLength() == 0) return 0;
  const int32_t n = channel_->Read(Buffer, Offset, Count);
  if (n > 0 && onReceivedData_) onReceivedData_(this, channelInfo_.get(), Buffer, Offset, n);
  return n;
}

int32_t TKqSSHCustomChannel::Read(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  return ReadWaiting(Buffer, Offset, Count, Count);
}

// This can still block for the whole wait limit when nothing has arrived. ReadString and InCount
// do not wait.
int32_t TKqSSHCustomChannel::ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  return ReadWaiting(Buffer, Offset, Count, 1);
}

int64_t TKqSSHCustomChannel::ReadToStream(TStream* Stream) {
  CheckRead();
  if (Stream == nullptr) throw EKqError(seInvalidInputArgs);
  if (!channel_) return 0;
  channel_->WaitForData(1, WaitLimit());
  // Taken before the copy moves it, since the hook receives the starting position as its offset.
  // The hook gets a null buffer here and must allow for that.
  const int64_t at = Stream->GetPosition();
  const int64_t n = channel_->ReadToStream(*Stream);
  if (n > 0 && onReceivedData_) onReceivedData_(this, channelInfo_.get(), nullptr, at, n);
  return n;
}

// The array is not shrunk: only the first n bytes are new, and the rest keeps its old content.
int32_t TKqSSHCustomChannel::ReadBytes(TBytes& Array) {
  CheckRead();
  if (!channel_ || Array.empty()) return 0;
  // Bounded like every other read: never the maximum wait.
  channel_->WaitForData(1, WaitLimit());
  const int32_t n = channel_->Read(Array.data(), 0, static_cast<int32_t>(Array.size()));
  if (n > 0 && onReceivedData_) onReceivedData_(this, channelInfo_.get(), Array.data(), 0, n);
  return n;
}

int32_t TKqSSHCustomChannel::Skip(int32_t Count) {
  CheckRead();
  if (!channel_ || Count <= 0) return 0;
  channel_->WaitForData(1, WaitLimit());
  // Sized by what is buffered, so a huge Count allocates no more than that. Skip(1000) with 300
  // bytes buffered skips 300 and returns 300. The received-data hook is not told of skipped bytes.
  TBytes scratch(static_cast<size_t>(std::min<int64_t>(Count, channel_->DataLength())));
  if (scratch.empty()) return 0;
  return channel_->Read(scratch.data(), 0, static_cast<int32_t>(scratch.size()));
}

std::string TKqSSHCustomChannel::Decode(const TBytes& Bytes) const {
  return useUnicode_ ? Encoding::UTF8().GetString(Bytes) : Encoding::Default().GetString(Bytes);
}

// Takes what is buffered now without waiting, so an empty string can simply mean that nothing has
// arrived yet.
std::string TKqSSHCustomChannel::ReadString() {
  CheckRead();
  if (!channel_) return std::string();
  const int64_t length = channel_->DataLength();
  if (length <= 0) return std::string();
  TBytes bytes(static_cast<size_t>(length));
  const int32_t n = channel_->Read(bytes.data(), 0, static_cast<int32_t>(bytes.size()));
  // A negative count must not reach the cast, where it would become an enormous size.
  bytes.resize(static_cast<size_t>(std::max(n, 0)));
  if (n > 0 && onReceivedData_) onReceivedData_(this, channelInfo_.get(), bytes.data(), 0, n);
  return Decode(bytes);
}

int32_t TKqSSHCustomChannel::Write(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  CheckWrite();
  if (Buffer == nullptr) throw EKqError(seInvalidInputArgs);
  if (Count <= 0) return 0;
  // Nothing open to take the bytes: the caller must know they went nowhere.
  if (!channel_ || channel_->IsClosed() || !channel_->Opened()) throw EKqError(seCannotSendData);
  // Called before the send and outside the lock, so the hook also sees data whose sending then
  // fails.
  if (onSendingData_) onSendingData_(this, channelInfo_.get(), Buffer, Offset, Count);
  const TBytes data(Buffer + Offset, Buffer + Offset + Count);
  int32_t sent;
  {
    // Keeps writers from interleaving and lets DoDisconnect wait for a running send by taking the
    // same lock.
    std::lock_guard<TCriticalSection> guard(sendLock_);
    sent = channel_->Send(data, 0, Count);
  }
  // Part of the data may already have gone out, so repeating the whole buffer after this error can
  // duplicate bytes.
  if (sent < Count) throw EKqError(seCannotSendData);
  return sent;
}

void TKqSSHCustomChannel::WriteString(const std::string& Text) {
  // Empty text returns before Write, so it raises nothing even on a closed channel.
  if (Text.empty()) return;
  const TBytes bytes = useUnicode_ ? Encoding::UTF8().GetBytes(Text) : Encoding::Default().GetBytes(Text);
  if (bytes.empty()) return;
  Write(bytes.data(), 0, static_cast<int32_t>(bytes.size()));
}

bool TKqSSHCustomChannel::WaitForData(int32_t Count, int32_t Milliseconds) {
  return channel_ ? channel_->WaitForData(Count, Milliseconds) : false;
}

int64_t TKqSSHCustomChannel::InCount() {
  CheckRead();
  return channel_ ? channel_->DataLength() : 0;
}

// Write returns only once the channel has taken every byte, so this component has no unsent data
// to count.
int64_t TKqSSHCustomChannel::OutCount() {
  CheckWrite();
  return 0;
}

int64_t TKqSSHCustomChannel::LocalWindowSize() { return channel_ ? channel_->LocalWindow() : 0; }

// Zero is also the answer without a channel, so it does not prove that a command ran.
int32_t TKqSSHCustomChannel::ExitStatus() { return channel_ ? channel_->ExitStatus() : 0; }

// --- Direct channel --------------------------------------------------------------------

void TKqSSHChannel::CheckDirect() const {
  // Reached through CheckRead and CheckWrite, so reads and writes raise on a channel that only
  // forwards.
  if (!direct_) throw EKqError(seNotDirectChannel);
}

void TKqSSHChannel::SetSourcePort(int32_t Value) { Change(sourcePort_, Value); }
void TKqSSHChannel::SetDestHost(const std::string& Value) { Change(destHost_, Value); }
void TKqSSHChannel::SetDestPort(int32_t Value) { Change(destPort_, Value); }
void TKqSSHChannel::SetGatewayPorts(bool Value) { Change(gatewayPorts_, Value); }
void TKqSSHChannel::SetRemote(bool Value) { Change(remote_, Value); }
void TKqSSHChannel::SetDirect(bool Value) { Change(direct_, Value); }
void TKqSSHChannel::SetDynamic(bool Value) { Change(dynamic_, Value); }
void TKqSSHChannel::SetIPVersion(TIPVersion Value) { Change(ipVersion_, Value); }

void TKqSSHChannel::AssignTo(TKqSSHCustomChannel& Dest) const {
  // The fields are written without CheckInactive, so the caller should disconnect Dest first. A
  // Dest of another class receives only the common settings.
  if (auto* d = dynamic_cast<TKqSSHChannel*>(&Dest); d != nullptr && d != this) {
    d->sourcePort_ = sourcePort_;
    d->destHost_ = destHost_;
    d->destPort_ = destPort_;
    d->remote_ = remote_;
    d->direct_ = direct_;
    d->dynamic_ = dynamic_;
    d->gatewayPorts_ = gatewayPorts_;
    d->ipVersion_ = ipVersion_;
  }
  TKqSSHCustomChannel::AssignTo(Dest);
}

// The stream belongs to the channel and points back at it, so the reference must not outlive the
// component. Direct mode is checked on each call, even after the stream has been made.
TKqSSHStream& TKqSSHChannel::Stream() {
  CheckDirect();
  if (!stream_) stream_ = std::make_unique<TKqSSHStream>(this);
  return *stream_;
}

// --- Shell -----------------------------------------------------------------------------

TKqSSHShell::TKqSSHShell() : terminal_(std::make_unique<TKqTerminalInfo>()) {}

bool TKqSSHShell::GetConnected() { return ChannelAlive(); }

// The terminal has to be requested before the shell starts in it; an empty TerminalType means
// none. A session runs one program only, so the shell is left out when ExecuteCommand is about to
// send its command.
void TKqSSHShell::DoConnect() {
  TKqSSHCustomChannel::DoConnect();
  Open(std::string(), -1);
  if (!terminal_->TerminalType.empty()) channel_->SendPseudoTerminal(*terminal_);
  if (!singleCommand_) channel_->SendShell();
}

void TKqSSHShell::SetTerminalInfo(const TKqTerminalInfo& Value) {
  terminal_->Assign(&Value);
  if (GetConnected()) channel_->SendPseudoTerminal(*terminal_);
}

void TKqSSHShell::Resize() {
  if (GetConnected()) channel_->SendWindowChange(*terminal_);
}

// Each command needs a fresh session, so an open one is closed first. The flag is reset on both
// paths, or a later Connect would open a session without a shell.
std::string TKqSSHShell::ExecuteCommand(const std::string& Command) {
  Disconnect();
  singleCommand_ = true;
  try {
    DoConnect();
  } catch (...) {
    singleCommand_ = false;
    throw;
  }
  singleCommand_ = false;
  channel_->SendExec(Command);
  if (nonBlocking_) return std::string();
  TBytes collected;
  TBytes piece(1024);
  // Reads until the channel is closed and its buffer is empty; the zero wait merely polls for
  // leftovers. 2500 buffered bytes arrive as 1024, 1024 and 452. A silent command yields empty
  // pieces and the loop goes on, so Timeout limits one pass and not the whole command.
  while (!channel_->IsClosed() || channel_->WaitForData(1, 0)) {
    const int32_t n = ReadBytes(piece);
    collected.insert(collected.end(), piece.begin(), piece.begin() + n);
  }
  // Decoded in one go, so a character split between two pieces stays intact.
  return Decode(collected);
}

// --- Subsystem ---------------------------------------------------------------------------

bool TKqSSHSubSystem::GetConnected() { return ChannelAlive(); }

void TKqSSHSubSystem::SetSubsystem(const std::string& Value) {
  if (Value == subsystem_) return;
  // The name is sent only while connecting, so it cannot change on an open session.
  CheckInactive();
  subsystem_ = Value;
}

void TKqSSHSubSystem::DoConnect() {
  TKqSSHCustomChannel::DoConnect();
  Open(std::string(), -1);
  channel_->SendSubsystem(subsystem_);
}

// --- Stream ----------------------------------------------------------------------------

TKqSSHStream::TKqSSHStream(TKqSSHChannel* Channel) : channel_(Channel) {
  if (channel_ == nullptr || !channel_->Direct()) throw EKqError(seNotDirectChannel);
}

int64_t TKqSSHStream::Read(void* Buffer, int64_t Count) {
  // The channel counts in 32 bits, so a Count of 3000000000 becomes 2147483647. Callers must go by
  // the returned count and loop for the rest; the same holds for Write.
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(Count, TKqSSHCustomChannel::kMaxWait));
  return channel_->Read(static_cast<uint8_t*>(Buffer), 0, n);
}

int64_t TKqSSHStream::Write(const void* Buffer, int64_t Count) {
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(Count, TKqSSHCustomChannel::kMaxWait));
  return channel_->Write(static_cast<const uint8_t*>(Buffer), 0, n);
}

// A channel is a one-way sequence of bytes in each direction, with no position to move to.
int64_t TKqSSHStream::Seek(int64_t, TSeekOrigin) { throw Exception("Seek not implemented"); }

void TKqSSHStream::SetSize(int64_t) { throw Exception("SetSize not implemented"); }

}  // namespace tavrin
