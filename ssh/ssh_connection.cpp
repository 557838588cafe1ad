// The SSH connection core: channel registry, send path, synchronous reads,
// the dispatcher, key installation, re-keying by volume, IGNORE traffic and
// keep-alive. See ssh_connection.h for the invariants it keeps.
#include "ssh/ssh_connection.h"

#include <algorithm>

#include "base/kq_errors.h"
#include "crypto/kq_utils.h"
#include "ssh/ssh_key_exchange.h"

namespace tavrin {

namespace {

// Any answer will do: CompleteGlobalRequest clears the keep-alive counter on success and failure
// alike, so the server need not know this name.
constexpr const char* kKeepAliveRequest = "keepalive@com";
constexpr uint32_t kDisconnectByApplication = 11;

// Transport-layer generic messages and key-exchange messages: what may go
// out between our KEXINIT and our NEWKEYS (RFC 4253 section 7.1).
bool IsTransportMessage(uint8_t Type) { return Type >= 1 && Type <= 49; }

}  // namespace

// ---------------------------------------------------------------------------
// Channel.

TSshChannel::TSshChannel(TSshConnection* Connection, TKqChannelType Kind)
    : kind_(Kind), connection_(Connection), receiveBuffer_(std::make_unique<TReceiveBuffer>(65536)) {
  if (Connection == nullptr) throw EKqError(seInternalError);
  localNumber_ = Connection->AddChannel(this);
  // Number 0 means the connection was closed and registered nothing. With connection_ null,
  // IsClosed gives true, and Detach and the destructor return at once.
  if (localNumber_ == 0) connection_ = nullptr;
}

// A channel freed while still registered leaves the registry here (its
// Release hook belongs to the derived class, which is gone already).
TSshChannel::~TSshChannel() {
  // Shared ownership keeps the guard alive for the wait below even if the connection goes away
  // meanwhile.
  std::shared_ptr<IKqSemaphore> dispatch;
  {
    std::lock_guard<TCriticalSection> guard(lock_);
    if (connection_ == nullptr) return;
    dispatch = connection_->RemoveChannel(this);
    connection_ = nullptr;
  }
  dispatch->WaitFor();
}

TSshConnection* TSshChannel::Connection() {
  std::lock_guard<TCriticalSection> guard(lock_);
  return connection_;
}

void TSshChannel::Detach() {
  std::shared_ptr<IKqSemaphore> dispatch;
  {
    std::lock_guard<TCriticalSection> guard(lock_);
    if (connection_ == nullptr) return;
    try {
      Release();
    } catch (const Exception&) {
      // The detach goes on: the channel leaves its connection regardless.
    }
    // Lock order is the channel's lock_, then the connection's, which RemoveChannel takes. Code
    // that holds the connection's lock must not call Detach.
    dispatch = connection_->RemoveChannel(this);
    connection_ = nullptr;
  }
  // The wait runs with lock_ released: a thread still dispatching to this channel may need that
  // lock in Connection or IsClosed before it can give up the guard.
  if (dispatch) dispatch->WaitFor();
}

void TSshChannel::SetEndOfData() {
  endOfData_ = true;
  receiveBuffer_->SetClosed();
}

void TSshChannel::SetOpened() {
  openFailure_.clear();
  opened_ = true;
  openEvent_.SetEvent();
}

// Signals the same event as SetOpened, after the result is stored, so a woken waiter finds opened_
// and openFailure_ already set.
void TSshChannel::SetOpenFailed(const std::string& Text) {
  openFailure_ = Text;
  opened_ = false;
  openEvent_.SetEvent();
}

// True means an answer came, not that the channel is open; the caller still has to look at Opened.
// A negative Timeout waits without limit.
bool TSshChannel::WaitOpened(int32_t Timeout) {
  return openEvent_.WaitFor(Timeout < 0 ? INFINITE : static_cast<uint32_t>(Timeout)) == TWaitResult::wrSignaled;
}

bool TSshChannel::IsClosed() {
  // Held so that Detach cannot clear connection_ between the null test and the call through it.
  std::lock_guard<TCriticalSection> guard(lock_);
  return closed_ || connection_ == nullptr || connection_->IsClosed();
}

// ---------------------------------------------------------------------------
// Connection registry.

TSshConnection::TSshConnection(const TSshConnectionParameters& Parameters)
    : guard_(std::make_shared<TKqSemaphore>()), parameters_(std::make_unique<TSshConnectionParameters>()) {
  parameters_->Assign(&Parameters);
}

TSshConnection::~TSshConnection() { TSshConnection::Close(); }

int32_t TSshConnection::AddChannel(TSshChannel* Channel) {
  std::lock_guard<TCriticalSection> guard(lock_);
  // Tested under lock_: a channel that gets in just before closing is in the list before
  // CloseAllChannels can find it empty, so the loop there still closes it.
  if (closed_) return 0;
  channels_.push_back(Channel);
  // Removal does not lower the counter: after channels 1 and 2, with 2 removed, the next is 3, so
  // a late message for 2 finds nobody.
  return ++lastChannel_;
}

std::shared_ptr<IKqSemaphore> TSshConnection::RemoveChannel(TSshChannel* Channel) {
  std::lock_guard<TCriticalSection> guard(lock_);
  channels_.erase(std::remove(channels_.begin(), channels_.end(), Channel), channels_.end());
  return guard_;
}

TSshChannel* TSshConnection::FindChannel(int32_t Number) {
  std::lock_guard<TCriticalSection> guard(lock_);
  if (closed_) return nullptr;
  for (TSshChannel* c : channels_)
    if (c->LocalNumber() == Number) {
      // Acquired while lock_ is still held. Otherwise the channel could be removed, and its wait
      // on the guard finished, between the lookup and this hold, and the dispatcher would use a
      // freed channel. Each non-null result needs one ReleaseChannel.
      guard_->Acquire();
      return c;
    }
  return nullptr;
}

void TSshConnection::ReleaseChannel() { guard_->Release(); }

void TSshConnection::CloseAllChannels() {
  if (!guard_) return;
  // The hold covers the raw pointers used in the loop: another thread that detaches a channel
  // meanwhile waits on this guard before it can go on to free it.
  guard_->Acquire();
  for (;;) {
    TSshChannel* channel = nullptr;
    {
      std::lock_guard<TCriticalSection> guard(lock_);
      if (channels_.empty()) break;
      // The front is taken afresh each round because Detach erases from channels_, which would
      // invalidate an iterator. lock_ is dropped before Close and Detach, as they take the
      // channel's own lock first.
      channel = channels_.front();
    }
    try {
      channel->Close();
    } catch (const Exception&) {
      // One channel that fails to close must not keep the others open.
    }
    channel->Detach();
    // Without this the same channel would be at the front again and the loop would not end.
    std::lock_guard<TCriticalSection> guard(lock_);
    // A channel whose Detach did nothing is taken out here.
    channels_.erase(std::remove(channels_.begin(), channels_.end(), channel), channels_.end());
  }
  guard_->Release();
}

void TSshConnection::NotifyChannels() {
  // Keeps channels from leaving the list during the walk. AdjustWindow therefore runs with the
  // registry locked and must not wait for a thread that needs it.
  std::lock_guard<TCriticalSection> guard(lock_);
  if (closed_) return;
  for (TSshChannel* c : channels_) c->AdjustWindow();
}

int32_t TSshConnection::ChannelCount() {
  std::lock_guard<TCriticalSection> guard(lock_);
  return static_cast<int32_t>(channels_.size());
}

bool TSshConnection::IsClosed() { return socket_ == nullptr || closed_ || socket_->IsClosed(); }

void TSshConnection::Close() {
  if (!guard_) return;
  closed_ = true;
  CloseAllChannels();
}

// ---------------------------------------------------------------------------
// Packet handler.

void TCallbackSsh2PacketHandler::HandleError(const Exception& E) {
  if (connection_ == nullptr) throw EKqError(seInternalError);
  connection_->HandleError(E);
}

void TCallbackSsh2PacketHandler::HandleClose() {
  // With no connection there is nobody to tell, and a close is no error then; a packet or an error
  // in that state raises seInternalError.
  if (connection_ != nullptr) connection_->HandleTransportClose();
}

void TCallbackSsh2PacketHandler::HandlePacket(TSsh2Packet& Packet) {
  if (connection_ == nullptr) throw EKqError(seInternalError);
  connection_->HandlePacket(Packet);
}

// ---------------------------------------------------------------------------
// SSH-2 connection.

TSsh2Connection::TSsh2Connection(const TSshConnectionParameters& Parameters, TCRVio* Transport)
    : TSshConnection(Parameters),
      sendPacket_(std::make_unique<TSsh2Packet>()),
      handler_(std::make_unique<TCallbackSsh2PacketHandler>(this)) {
  if (Transport == nullptr) throw EKqError(seInternalError);
  // The socket gets a bare pointer to handler_, so the handler must outlive it; Close frees the
  // socket before the members are destroyed.
  socket_ = std::make_unique<TPlainSocket>(Transport, handler_.get());
  // closed_ starts out true, so until this point AddChannel refuses channels.
  closed_ = false;
}

TSsh2Connection::~TSsh2Connection() { TSsh2Connection::Close(); }

void TSsh2Connection::Close() {
  // The order matters: the timer stops first so that no new tick uses a connection being taken
  // down, the channels close while the socket still exists, and the socket goes last. A second
  // call finds null pointers and an empty registry.
  keepAliveTimer_.reset();
  MarkClosed();
  // The socket calls the handler while it closes: it goes first.
  if (socket_) {
    try {
      socket_->Close();
    } catch (const Exception&) {
      // Closing a broken transport: nothing is left to save.
    }
  }
  socket_.reset();
  TSshConnection::Close();
}

void TSsh2Connection::RunKeyExchange() {
  // A local exchanger, since this exchange reads its packets synchronously; exchanger_ stays null.
  // It has to finish before StartSession starts the asynchronous reception on the same socket.
  TKeyExchanger exchanger(this, sessionId_);
  // Keeps StartReKey out: once the send keys are installed, AfterSent begins counting and could
  // otherwise start a second exchange inside this one.
  exchanging_ = true;
  try {
    exchanger.Run();
  } catch (...) {
    exchanging_ = false;
    throw;
  }
  exchanging_ = false;
}

void TSsh2Connection::StartSession() {
  // Set before reception starts, because HandleTransportClose raises OnDisconnect only if it finds
  // this flag true.
  connected_ = true;
  if (parameters_->KeepAliveInterval > 0) {
    keepAliveTimer_ = std::make_unique<TKqIntervalProcessor>();
    keepAliveTimer_->SetOnTimer(TNotifyEvent::Bind<&TSsh2Connection::KeepAliveTick>(this));
    // Seconds to milliseconds: 30 becomes 30000.
    keepAliveTimer_->SetInterval(static_cast<uint32_t>(parameters_->KeepAliveInterval) * 1000u);
    keepAliveTimer_->SetEnabled(true);
  }
  socket_->BeginReceive();
}

void TSsh2Connection::Disconnect(const std::string& Message) {
  if (!IsClosed()) {
    TSSH2DataStream s;
    s.WriteMessageType(SSH_MSG_DISCONNECT);
    s.WriteUInt32(kDisconnectByApplication);
    s.WriteAString(Message);
    s.WriteAString("");
    const TBytes payload = s.ToBytes();
    try {
      // SendPayload could put an IGNORE packet after the DISCONNECT; SendPacketNow sends this
      // message alone.
      SendPacketNow(payload, 0, static_cast<int32_t>(payload.size()));
    } catch (const Exception&) {
      // The peer may be gone already; the connection closes either way.
    }
  }
  MarkClosed();
  // The socket is closed but not freed: Disconnect also runs from the dispatcher and from the
  // timer's tick. Close does the freeing.
  if (socket_) socket_->Close();
}

// --- Sending -----------------------------------------------------------------

void TSsh2Connection::SendLocked(const TBytes& Payload, int32_t Offset, int32_t Count) {
  // Needs sendLock_ held by the caller. The test looks at the socket, not at closed_, so channels
  // can still send their last messages while MarkClosed closes them.
  if (socket_ == nullptr || socket_->IsClosed()) throw EKqError(seSocketClosed);
  // sendPacket_ is shared by all senders: without the lock a second Build could overwrite the
  // packet before WriteTo has written it.
  sendPacket_->Build(Payload, Offset, Count, *parameters_->Random);
  sendPacket_->WriteTo(*socket_);
}

void TSsh2Connection::SendPacketNow(const TBytes& Payload, int32_t Offset, int32_t Count) {
  {
    std::lock_guard<TCriticalSection> guard(sendLock_);
    SendLocked(Payload, Offset, Count);
  }
  AfterSent(Count);
}

void TSsh2Connection::SendPayload(const TBytes& Payload, int32_t Offset, int32_t Count) {
  {
    std::lock_guard<TCriticalSection> guard(sendLock_);
    // Tested under the lock SendNewKeys holds while it clears the flag and empties the queue, so a
    // payload is either queued before that or sent after it. CHANNEL_DATA (94) waits here, KEXINIT
    // (20) passes.
    if (kexSending_ && Count > 0 && !IsTransportMessage(Payload[static_cast<size_t>(Offset)])) {
      // Queuing needs no socket, so without this test a payload for a closed connection would be
      // accepted and never sent.
      if (socket_ == nullptr || socket_->IsClosed()) throw EKqError(seSocketClosed);
      delayed_.emplace_back(Payload.begin() + Offset, Payload.begin() + Offset + Count);
      return;
    }
    SendLocked(Payload, Offset, Count);
    const int32_t rate = parameters_->IgnoreMessageRate;
    if (rate > 0 && keysInUse_) {
      uint8_t r = 0;
      parameters_->Random->Random(&r, 1);
      // The remainder runs from 0 to 100, so a rate of 100 or more adds an IGNORE to each payload.
      // A rate of 10 matches remainders 0 to 10, which 33 of the 256 byte values give, about 13
      // percent.
      if (rate >= r % 101) {
        TSSH2DataStream s;
        s.WriteMessageType(SSH_MSG_IGNORE);
        s.WriteString(Payload, Offset, Count);
        const TBytes ignore = s.ToBytes();
        SendLocked(ignore, 0, static_cast<int32_t>(ignore.size()));
      }
    }
  }
  AfterSent(Count);
}

void TSsh2Connection::SendIgnore(const std::string& Text) {
  TSSH2DataStream s;
  s.WriteMessageType(SSH_MSG_IGNORE);
  s.WriteAString(Text);
  const TBytes payload = s.ToBytes();
  SendPacketNow(payload, 0, static_cast<int32_t>(payload.size()));
}

void TSsh2Connection::SendGlobalRequest(const std::string& Name, const TBytes& Data, bool IsKeepAlive) {
  auto slot = std::make_shared<TGlobalRequestSlot>();
  slot->Kind = IsKeepAlive ? TGlobalRequestSlot::rkKeepAlive : TGlobalRequestSlot::rkOther;
  SendGlobalRequest(Name, Data, std::move(slot));
}

void TSsh2Connection::SendGlobalRequest(const std::string& Name, const TBytes& Data,
                                        std::shared_ptr<TGlobalRequestSlot> Slot) {
  TSSH2DataStream s;
  s.WriteMessageType(SSH_MSG_GLOBAL_REQUEST);
  s.WriteAString(Name);
  s.WriteBoolean(true);
  s.WriteBuf(Data);
  const TBytes payload = s.ToBytes();
  // Read now, because the move into the queue below leaves Slot empty.
  const bool keepAlive = Slot->Kind == TGlobalRequestSlot::rkKeepAlive;
  // Held over both the queuing and the sending; otherwise two threads could queue in one order and
  // send in the other, and replies would go to the wrong slots. The send functions take the same
  // lock again, so it has to be re-entrant.
  std::lock_guard<TCriticalSection> guard(sendLock_);
  // The slot is taken in the order the request goes out (or is queued).
  pendingRequests_.push_back(std::move(Slot));
  try {
    if (keepAlive)
      SendPacketNow(payload, 0, static_cast<int32_t>(payload.size()));
    else
      SendPayload(payload);
  } catch (...) {
    // The last slot is still this request's own, as nobody else can add one while sendLock_ is
    // held. Left in place, it would take the reply meant for the next request.
    pendingRequests_.pop_back();
    throw;
  }
}

int32_t TSsh2Connection::PendingRequests() {
  std::lock_guard<TCriticalSection> guard(sendLock_);
  return static_cast<int32_t>(pendingRequests_.size());
}

void TSsh2Connection::AfterSent(int64_t Count) {
  const int64_t limit = parameters_->RekeyLimit;
  if (limit < 1 || !keysInUse_) return;
  // fetch_add returns the old total, so Count is added again to get the new one. With a limit of
  // 1000 and 900 sent, a payload of 100 reaches 1000 and starts the re-key. A limit below 1 turns
  // this off.
  if (bytesSent_.fetch_add(Count) + Count < limit) return;
  StartReKey();
}

void TSsh2Connection::StartReKey() {
  // Never waits for the exchange lock: the thread holding it may be waiting
  // for the send lock this thread holds. The count stays over the limit, so
  // the next payload tries again.
  std::unique_lock<TCriticalSection> guard(kexLock_, std::try_to_lock);
  if (!guard.owns_lock()) return;
  bytesSent_ = 0;
  // exchanger_ covers a re-key under way, exchanging_ also the first exchange, which runs on a
  // local exchanger.
  if (exchanger_ || exchanging_ || IsClosed()) return;
  exchanger_ = std::make_unique<TKeyExchanger>(this, sessionId_);
  exchanging_ = true;
  try {
    // Only begins the exchange. The server's answers arrive through Dispatch, which drives
    // exchanger_ on and clears both members through FinishExchange.
    exchanger_->StartReKey();
  } catch (const Exception& e) {
    exchanger_.reset();
    exchanging_ = false;
    HandleError(e);
    Disconnect(e.Message());
  }
}

// --- Keys ----------------------------------------------------------------------

void TSsh2Connection::BeginKeyExchangeSend() { kexSending_ = true; }

void TSsh2Connection::SetSendKeys(const TBytes& SessionId, TSshDirectionKeys Keys) {
  std::lock_guard<TCriticalSection> guard(sendLock_);
  sessionId_ = SessionId;
  sendPacket_->SetCiphers(std::move(Keys.Cipher), std::move(Keys.SecondCipher), std::move(Keys.Mac),
                          Keys.LengthInClear);
  // Has to follow our NEWKEYS, which still goes out under the old numbering.
  if (strictKex_) sendPacket_->ResetSequenceNumber();
  keysInUse_ = true;
}

void TSsh2Connection::SendNewKeys(const TBytes& SessionId, TSshDirectionKeys Keys) {
  std::deque<TBytes> waiting;
  {
    std::lock_guard<TCriticalSection> guard(sendLock_);
    const TBytes newKeys{SSH_MSG_NEWKEYS};
    // NEWKEYS itself is still sent under the old keys; the new ones apply from the next packet on.
    SendLocked(newKeys, 0, 1);
    SetSendKeys(SessionId, std::move(Keys));
    // Cleared before the queue is sent, or SendPayload would put each waiting payload back into
    // delayed_.
    kexSending_ = false;
    waiting.swap(delayed_);
    // What waited goes out now, before any payload another thread gives
    // after this point.
    for (const TBytes& p : waiting) SendPayload(p);
  }
}

void TSsh2Connection::SetReceiveKeys(TSshDirectionKeys Keys) {
  handler_->SetCiphers(std::move(Keys.Cipher), std::move(Keys.SecondCipher), std::move(Keys.Mac),
                       Keys.LengthInClear);
  if (strictKex_) handler_->ResetSequenceNumber();
}

// --- Receiving -------------------------------------------------------------------

TDataPacket& TSsh2Connection::ReceivePacket(int32_t Count) {
  try {
    return socket_->Receive(Count);
  } catch (const SocketException& e) {
    // Callers of the setup phase thus see a lost transport as the same seSocketClosed that sending
    // raises.
    throw EKqError(e.Message(), seSocketClosed);
  }
}

TSsh2Packet& TSsh2Connection::ReceivePacketSync(bool Strict) {
  for (;;) {
    int32_t needed = 0;
    TSsh2Packet* packet = nullptr;
    for (;;) {
      TDataPacket& data = ReceivePacket(needed);
      packet = handler_->TryGetPacket(data, needed);
      if (packet != nullptr) break;
      if (needed <= 0 && !data.HasData()) {
        // One more read; nothing at all raises the socket's error.
        continue;
      }
      // Data is there, yet it yields no packet and asks for no more bytes: reading on would make
      // no progress. A positive needed goes round again and reads that many.
      if (needed <= 0) throw EKqError(seNoPacketReceived);
    }
    auto r = CreateFromPacket(*packet);
    const uint8_t type = r->ReadByte();
    if (type == SSH_MSG_IGNORE || type == SSH_MSG_DEBUG) {
      // Each such packet advances the sequence number, which a strict first exchange does not
      // allow for.
      if (Strict) throw EKqError(seUnexpectedPacketType);
      continue;
    }
    if (type == SSH_MSG_DISCONNECT) {
      // Steps over the reason code to reach the description.
      r->ReadUInt32();
      const TBytes text = r->ReadString();
      throw EKqError::CreateFmt(KqErrorMessage(seConnectionClosedWithMessage),
                                {std::string(text.begin(), text.end())}, seConnectionClosedWithMessage);
    }
    return *packet;
  }
}

void TSsh2Connection::HandlePacket(TSsh2Packet& Packet) {
  try {
    Dispatch(Packet);
  } catch (const Exception& e) {
    // Once the connection is closed, errors are a consequence of closing and go unreported. Before
    // that, a bad packet is reported without ending the connection; only a failed key exchange
    // ends it, in Dispatch.
    if (!IsClosed()) HandleError(e);
  }
}

void TSsh2Connection::HandleError(const Exception& E) {
  if (parameters_->OnError) parameters_->OnError(this, E, parameters_.get());
}

void TSsh2Connection::HandleTransportClose() {
  // The exchange lets one caller alone see true, so OnDisconnect is raised once however often the
  // close is reported, and not at all before StartSession.
  const bool wasConnected = connected_.exchange(false);
  MarkClosed();
  if (wasConnected && parameters_->OnDisconnect) parameters_->OnDisconnect(this, parameters_.get());
}

void TSsh2Connection::MarkClosed() {
  // A second thread waits here until the channels are closed. The same thread, coming back through
  // a channel's Close, passes the re-entrant lock and returns on closed_.
  std::lock_guard<TCriticalSection> guard(closeLock_);
  if (closed_) return;
  if (keepAliveTimer_) keepAliveTimer_->SetEnabled(false);
  // Closed first: the channels see it while they close, and no message
  // reaches them meanwhile.
  closed_ = true;
  CloseAllChannels();
}

void TSsh2Connection::FinishExchange() {
  // Runs under kexLock_, held by Dispatch. The exchange state is cleared before the channels are
  // notified, so what AdjustWindow does no longer falls into an exchange.
  exchanger_.reset();
  exchanging_ = false;
  rekeyCount_++;
  NotifyChannels();
}

void TSsh2Connection::Dispatch(TSsh2Packet& Packet) {
  auto r = CreateFromPacket(Packet);
  const uint8_t type = r->ReadByte();
  if (type == SSH_MSG_DISCONNECT) {
    r->ReadUInt32();
    MarkClosed();
    return;
  }
  if (type == SSH_MSG_REQUEST_SUCCESS || type == SSH_MSG_REQUEST_FAILURE) {
    CompleteGlobalRequest(type, *r);
    return;
  }
  if (type >= SSH_MSG_CHANNEL_OPEN_CONFIRMATION && type <= SSH_MSG_CHANNEL_FAILURE) {
    const int32_t number = r->ReadInt32();
    TSshChannel* channel = FindChannel(number);
    // The channel may have been detached while the message was on its way. FindChannel holds
    // nothing then, so there is nothing to release.
    if (channel == nullptr) return;
    try {
      channel->HandleMessage(type, *r);
    } catch (...) {
      // A hold left behind by an exception would keep later Detach calls waiting.
      ReleaseChannel();
      throw;
    }
    ReleaseChannel();
    return;
  }
  if (type == SSH_MSG_GLOBAL_REQUEST) {
    HandleGlobalRequest(*r);
    return;
  }
  if (type == SSH_MSG_CHANNEL_OPEN) {
    HandleChannelOpen(*r);
    return;
  }
  if (type == SSH_MSG_IGNORE) {
    if (r->Rest() > 0) r->ReadString();
    return;
  }
  // Only key-exchange messages reach the exchanger; DEBUG, UNIMPLEMENTED or
  // EXT_INFO during a re-key are no reason to end the connection.
  if (type < SSH_MSG_KEXINIT || type > 49) return;
  // Held while ProcessMessage runs, which may send: the order is kexLock_, then sendLock_.
  // StartReKey can come with sendLock_ held, hence its mere try.
  std::lock_guard<TCriticalSection> guard(kexLock_);
  if (exchanger_ || type == SSH_MSG_KEXINIT) {
    // No exchanger means that the server starts this re-key. If ours is already under way, the
    // server's KEXINIT goes to it and is not counted as a server re-key.
    if (!exchanger_) {
      if (type != SSH_MSG_KEXINIT) return;
      exchanger_ = std::make_unique<TKeyExchanger>(this, sessionId_);
      exchanging_ = true;
      serverRekeyCount_++;
    }
    try {
      exchanger_->ProcessMessage(Packet);
    } catch (const Exception& e) {
      // The keys would be undefined: the connection ends.
      exchanger_.reset();
      exchanging_ = false;
      HandleError(e);
      Disconnect(e.Message());
      return;
    }
    if (exchanger_->Status() == sFINISHED) FinishExchange();
  }
}

// The oldest slot takes the reply, whatever its kind: replies come in
// request order (RFC 4254 section 4).
void TSsh2Connection::CompleteGlobalRequest(uint8_t Type, TSSHDataReader& Reader) {
  std::shared_ptr<TGlobalRequestSlot> slot;
  {
    // Covers only the queue. The rest runs without sendLock_, so completing a slot does not hold
    // up senders.
    std::lock_guard<TCriticalSection> guard(sendLock_);
    if (!pendingRequests_.empty()) {
      slot = std::move(pendingRequests_.front());
      pendingRequests_.pop_front();
    }
  }
  // Any reply shows the peer is alive.
  keepAliveCounter_ = 0;
  if (!slot) return;
  // Result and the port are stored before State changes and Done is set, so a requester that wakes
  // up reads finished values.
  slot->Result = Type == SSH_MSG_REQUEST_SUCCESS;
  if (slot->Result && slot->Kind == TGlobalRequestSlot::rkForwarding && Reader.Rest() >= 4)
    slot->AllocatedPort = Reader.ReadUInt32();
  int expected = TGlobalRequestSlot::rsPending;
  // The swap fails only if the requester has already moved State away from rsPending by giving up.
  // The cancel below then names the port asked for, or the allocated one: BindPort 8080 cancels
  // 8080, BindPort 0 with 40123 allocated cancels 40123.
  const bool abandoned = !slot->State.compare_exchange_strong(expected, TGlobalRequestSlot::rsCompleted);
  slot->Done.SetEvent();
  // A forward granted after its requester gave up is one nobody serves.
  if (abandoned && slot->Result && slot->Kind == TGlobalRequestSlot::rkForwarding)
    CancelRemoteForwarding(slot->BindAddress,
                           static_cast<int32_t>(slot->BindPort != 0 ? slot->BindPort : slot->AllocatedPort));
}

void TSsh2Connection::KeepAliveTick(TObject*) {
  // Counted before sending and cleared by any reply. With KeepAliveCountMax 3, ticks 1 to 3 send a
  // request and the fourth without a reply in between ends the connection.
  const int32_t count = ++keepAliveCounter_;
  if (count <= parameters_->KeepAliveCountMax) {
    try {
      SendGlobalRequest(kKeepAliveRequest, TBytes(), true);
    } catch (const Exception& e) {
      HandleError(e);
    }
    return;
  }
  keepAliveCounter_ = 0;
  const std::string message = "Timeout expired, session has not responded";
  // Reported before Disconnect, so OnError gives the reason ahead of the close.
  HandleError(EKqError(message, seConnectionTimeout));
  Disconnect(message);
}

}  // namespace tavrin
