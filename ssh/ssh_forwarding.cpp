// The flow handlers, the flow thread and the flow list.
//
// Invariants:
//  - Thread B always stops its partner A once it ends, so every forwarding
//    flow fires OnSocketDisconnect once and closes its socket once.
//  - Stopping A shuts the socket down before closing it: a close alone
//    does not wake a thread blocked in poll on it.
#include "ssh/ssh_forwarding.h"

#include <cerrno>

#include "base/kq_errors.h"
#include "base/net_exceptions.h"
#include "base/rtl_sysutils.h"

namespace tavrin {

namespace {

[[noreturn]] void Unassigned(int Line) {
  throw EAssertionFailed(Format("Assertion failure (ssh_forwarding.cpp, line %d)", Line));
}

}  // namespace

// --- Handlers -----------------------------------------------------------------------------

void TRWHandler::Check() {
  if (channel_ == nullptr) Unassigned(__LINE__);
}

void TRWHandler::Error(const Exception& E) { TKqSSHChannelUtils::DeliverChannelError(*channel_, E); }

// Buffered bytes keep the loop going after the channel has closed, so data that arrived before the
// close is still delivered.
bool TRWHandler::ChannelActiveOrBuffered() { return channel_->GetConnected() || channel_->InCount() > 0; }

// One call takes at most a buffer's worth: with 50000 bytes waiting, the first returns 32768 and
// the next 17232.
int32_t TRWHandler::ReadChannel() {
  channel_->WaitForData(1, -1);
  const int32_t n =
      channel_->InCount() > 0 ? channel_->ReadNoWait(buffer_.data(), 0, static_cast<int32_t>(buffer_.size())) : 0;
  if (n == 0) channel_->CheckClosed();
  return n;
}

void TSocketToChannelTransfer::Check() {
  TRWHandler::Check();
  if (socket_ == nullptr) Unassigned(__LINE__);
}

bool TSocketToChannelTransfer::MayContinue() { return !atEnd_ && socket_->GetConnected(); }

bool TSocketToChannelTransfer::Wait() { return socket_->WaitForData(-1); }

// Zero or less ends the flow: atEnd_ is set before the possible throw. An orderly end has error
// code 0 and returns 0, which Write ignores, and MayContinue then stops the loop.
int32_t TSocketToChannelTransfer::Read() {
  const int32_t n = socket_->ReadNoWait(buffer_.data(), 0, static_cast<int32_t>(buffer_.size()));
  if (n <= 0) {
    atEnd_ = true;
    const int32_t code = socket_->GetLastErrorCode();
    if (code != 0) throw SocketException(socket_->GetLastError(), code);
    return 0;
  }
  return n;
}

void TSocketToChannelTransfer::Write(int32_t Count) {
  if (Count <= 0) return;
  // A short write counts as failure, since the rest of the buffer would be overwritten by the next
  // read.
  if (channel_->Write(buffer_.data(), 0, Count) < Count) throw EKqError(seCannotSendData);
}

// Silence covers socket errors alone; a channel failure is still reported even when the socket is
// already closed.
void TSocketToChannelTransfer::Error(const Exception& E) {
  if (const auto* s = dynamic_cast<const SocketException*>(&E); s != nullptr) {
    if (s->ErrorCode == EBADF || s->ErrorCode == ENOTSOCK || socket_->GetSocket() == -1) return;
  }
  TRWHandler::Error(E);
}

void TSocketToChannelTransfer::Stop() {
  // The hook comes first because the peer's address is asked of a socket that is still open; -1
  // means it is already closed.
  if (flowChannel_->OnSocketDisconnect && socket_->GetSocket() != -1)
    flowChannel_->OnSocketDisconnect(flowChannel_, socket_->GetRemoteSockAddr());
  socket_->ShutdownIO();
  socket_->Close();
}

// B waits on the channel without limit, so this disconnect is what lets it end once the socket
// side is done.
void TSocketToChannelTransfer::Finish() { channel_->Disconnect(); }

// The base is initialised before the members, so Channel.get() is read before the pointer is moved
// into ownedChannel_.
TChannelToSocketTransfer::TChannelToSocketTransfer(std::unique_ptr<TKqSSHChannel> Channel,
                                                   std::unique_ptr<TCRVioTcp> Socket)
    : TRWHandler(Channel.get()), ownedChannel_(std::move(Channel)), socket_(std::move(Socket)) {}

// The channel goes before the socket: nothing of it refers to the socket.
TChannelToSocketTransfer::~TChannelToSocketTransfer() { ownedChannel_.reset(); }

void TChannelToSocketTransfer::Check() {
  TRWHandler::Check();
  if (socket_ == nullptr) Unassigned(__LINE__);
}

void TChannelToSocketTransfer::Write(int32_t Count) {
  if (Count <= 0) return;
  if (socket_->Write(buffer_.data(), 0, Count) < Count) {
    const int32_t code = socket_->GetLastErrorCode();
    throw SocketException(socket_->GetLastError(), code);
  }
}

int32_t TReadChannelHandler::Read() {
  return channel_->InCount() > 0 ? channel_->ReadNoWait(buffer_.data(), 0, static_cast<int32_t>(buffer_.size()))
                                 : 0;
}

// The processor keeps a plain pointer to the channel, so it is freed while the channel still
// exists.
TSubSystemHandler::~TSubSystemHandler() { processor_.reset(); }

void TSubSystemHandler::Check() {
  TRWHandler::Check();
  if (processor_ == nullptr) Unassigned(__LINE__);
}

// False means that the wait ended with nothing buffered; Execute then skips HandleChannel and asks
// MayContinue again. Read and the count play no part in this handler.
bool TSubSystemHandler::Wait() {
  channel_->WaitForData(1, -1);
  return channel_->InCount() > 0;
}

// --- Flow thread --------------------------------------------------------------------------

TRWThread::TRWThread(std::unique_ptr<TRWHandler> Handler, std::unique_ptr<TRWThread> Partner)
    : TThread(DefaultStackSize), handler_(std::move(Handler)), partner_(std::move(Partner)) {
  // Starting comes last because Execute uses handler_ and partner_ from the new thread.
  Start();
}

// Nothing here calls the handler's Stop, so a flow that may still be waiting needs StopAndWait
// first, or the join lasts until its wait ends by itself.
TRWThread::~TRWThread() {
  Terminate();
  WaitFor();
  // The partner's handler uses the channel and socket that this handler owns, so the partner must
  // go first.
  partner_.reset();
  handler_.reset();
}

void TRWThread::StopAndWait() {
  // A flow that ended by itself has already marked itself terminated in Execute, so it is joined
  // without another Stop.
  if (!Terminated()) {
    Terminate();
    handler_->Stop();
  }
  WaitFor();
}

namespace {

// A hook that raises while a flow reports has nowhere further to report
// to; the flow must still end and stop its partner.
void Report(TRWHandler& Handler, const Exception& E) noexcept {
  try {
    Handler.Error(E);
  } catch (...) {
  }
}

}  // namespace

// Runs the handler's steps in order: Check, Prepare, the loop, AfterLoop, Finish. Finish has its
// own try block, so it runs even after the loop has failed with an Exception.
void TRWThread::Execute() {
  try {
    handler_->Check();
    handler_->Prepare();
    while (!Terminated()) {
      if (!handler_->MayContinue()) break;
      // The flag is tested again because a stop may arrive during the wait; data that came with it
      // is then left unread.
      if (handler_->Wait() && !Terminated()) handler_->Write(handler_->Read());
    }
    handler_->AfterLoop();
  } catch (const Exception& e) {
    Report(*handler_, e);
  }
  Terminate();
  try {
    handler_->Finish();
  } catch (const Exception& e) {
    Report(*handler_, e);
  }
  if (partner_) {
    // The flag is set before Stop wakes the partner, so the partner finds it on leaving its wait
    // and does not read again.
    partner_->Terminate();
    try {
      partner_->Handler().Stop();
    } catch (const Exception& e) {
      Report(partner_->Handler(), e);
    }
    // The join stands outside the try block, so it also happens when Stop raises an Exception.
    partner_->WaitFor();
  }
}

// --- Flow list ----------------------------------------------------------------------------

void TListRWFlows::AddForwardingFlow(std::unique_ptr<TKqSSHChannel> Channel, std::unique_ptr<TCRVioTcp> Socket) {
  // The plain pointers are taken before the moves below empty the owners; A's handler works
  // through them.
  TKqSSHChannel* channel = Channel.get();
  TCRVioTcp* socket = Socket.get();
  // B's handler owns the pair from here on; A starts first and is B's.
  auto b = std::make_unique<TChannelToSocketTransfer>(std::move(Channel), std::move(Socket));
  auto a = std::make_unique<TRWThread>(std::make_unique<TSocketToChannelTransfer>(channel, socket), nullptr);
  auto thread = std::make_unique<TRWThread>(std::move(b), std::move(a));
  {
    std::lock_guard<TCriticalSection> guard(lock_);
    forwarding_.push_back(std::move(thread));
  }
  // The guard's scope has closed by now, as Reap takes the same lock itself.
  Reap();
}

void TListRWFlows::AddReaderFlow(std::unique_ptr<TKqSSHCustomChannel> Channel) {
  auto thread = std::make_unique<TRWThread>(std::make_unique<TReadChannelHandler>(std::move(Channel)), nullptr);
  std::lock_guard<TCriticalSection> guard(lock_);
  single_.push_back(std::move(thread));
}

void TListRWFlows::AddSubSystemFlow(std::unique_ptr<TKqSSHCustomChannel> Channel,
                                    std::unique_ptr<TKqSSHSubSystemProcessor> Processor) {
  auto thread = std::make_unique<TRWThread>(
      std::make_unique<TSubSystemHandler>(std::move(Channel), std::move(Processor)), nullptr);
  std::lock_guard<TCriticalSection> guard(lock_);
  single_.push_back(std::move(thread));
}

// Erasing destroys the thread object, whose destructor joins it; that is brief because Finished is
// already true. The caller holds the lock.
void TListRWFlows::ReapList(std::vector<std::unique_ptr<TRWThread>>& List) {
  for (auto it = List.begin(); it != List.end();) {
    if ((*it)->Finished()) {
      it = List.erase(it);
    } else {
      ++it;
    }
  }
}

void TListRWFlows::Reap() {
  std::lock_guard<TCriticalSection> guard(lock_);
  ReapList(forwarding_);
  ReapList(single_);
}

// Each flow is unlinked under the lock but stopped outside it, so the lock is not held during the
// join. With two single flows and one forwarding flow, the order is single 1, single 0, forwarding
// 0.
void TListRWFlows::Clear() {
  for (;;) {
    std::unique_ptr<TRWThread> thread;
    {
      std::lock_guard<TCriticalSection> guard(lock_);
      auto& list = !single_.empty() ? single_ : forwarding_;
      if (list.empty()) return;
      thread = std::move(list.back());
      list.pop_back();
    }
    thread->StopAndWait();
  }
}

// Counts without removing, so a list of three flows with one finished gives 2. The caller holds
// the lock.
int32_t TListRWFlows::Running(const std::vector<std::unique_ptr<TRWThread>>& List) {
  int32_t n = 0;
  for (const auto& t : List)
    if (!t->Finished()) ++n;
  return n;
}

int32_t TListRWFlows::ForwardingCount() {
  std::lock_guard<TCriticalSection> guard(lock_);
  return Running(forwarding_);
}

int32_t TListRWFlows::SingleCount() {
  std::lock_guard<TCriticalSection> guard(lock_);
  return Running(single_);
}

}  // namespace tavrin
