// The SSH transport socket and the socket address copy.
#include "ssh/ssh_socket.h"

#include <mutex>

#include "base/kq_errors.h"
#include "base/net_exceptions.h"

namespace tavrin {

namespace {
// Buffers incoming transport bytes for a packet handler and passes outgoing ones straight through.
// Receive and the chain started by BeginReceive fill the same buffer by advancing its WritePos, so
// only one of them may be reading at a time. In the chain, SplitPackets lets the handler consume
// data, reads what it still lacks and starts the next read. Close, a closing transport and a
// failed asynchronous read share one shutdown path.
constexpr int32_t kMinFreeForRead = 4096;
}  // namespace

TIPEndPoint::TIPEndPoint(const TSockAddr& Address) : address_(std::make_unique<TSockAddr>(Address)) {}

std::string TIPEndPoint::Address() const {
  return address_ ? TCRVioTcp::SockAddrToHost(*address_) : std::string();
}

int32_t TIPEndPoint::Port() const { return address_ ? TCRVioTcp::SockAddrToPort(*address_) : 0; }

TPlainSocket::TPlainSocket(TCRVio* Transport, TDataHandler* Handler)
    : buffer_(std::make_unique<TDataPacket>()), transport_(Transport), handler_(Handler) {
  if (transport_ == nullptr) throw EKqError(seInvalidInputArgs);
  previousOnClose_ = transport_->GetOnClose();
  transport_->SetOnClose(TNotifyEvent::Bind<&TPlainSocket::TransportClosed>(this));
}

TPlainSocket::~TPlainSocket() {
  try {
    Close();
  } catch (...) {
    // The transport's close failing cannot stop the socket going away.
  }
  // Close returns at once if another thread got there first, so this wait keeps the buffer and
  // lock alive until the receive thread has finished with them.
  transport_->WaitForReceiveThreadDone();
  handler_ = nullptr;
}

void TPlainSocket::Write(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  // Widening before the addition keeps a large Offset plus Count from overflowing int32_t. With a
  // 10-byte buffer and Offset 6, Count 4 passes and 5 is refused.
  if (Offset < 0 || Count < 0 || static_cast<size_t>(Offset) + static_cast<size_t>(Count) > Buffer.size())
    throw EKqError(seInvalidInputArgs);
  if (transport_->Write(Buffer.data(), Offset, Count) < Count)
    throw SocketException::CreateWithCode(transport_->GetLastError(), transport_->GetLastErrorCode());
}

void TPlainSocket::RaiseReadFailure() {
  // The exception type matters to SplitPackets: a SocketException closes quietly, while the other
  // one goes to the handler first.
  if (transport_->GetLastErrorCode() != 0)
    throw SocketException::CreateWithCode(transport_->GetLastError(), transport_->GetLastErrorCode());
  throw EKqError(seSocketClosed);
}

void TPlainSocket::ReadExactly(int32_t Count) {
  buffer_->EnsureFree(Count);
  for (int32_t got = 0; got < Count;) {
    // A read may bring less than asked: for Count 10, a first read of 4 leaves 6 for the next,
    // placed right behind it.
    const int32_t n = transport_->ReadNoWait(buffer_->Buffer.data(), buffer_->WritePos, Count - got);
    if (n <= 0) RaiseReadFailure();
    buffer_->WritePos += n;
    got += n;
  }
}

TDataPacket& TPlainSocket::Receive(int32_t Count) {
  if (Count >= 1) {
    ReadExactly(Count);
    return *buffer_;
  }
  if (buffer_->HasData()) return *buffer_;
  buffer_->EnsureFree(kMinFreeForRead);
  const int32_t n = transport_->ReadNoWait(buffer_->Buffer.data(), buffer_->WritePos, buffer_->Free());
  if (n <= 0) RaiseReadFailure();
  buffer_->WritePos += n;
  return *buffer_;
}

void TPlainSocket::BeginReceive() {
  buffer_->EnsureFree(kMinFreeForRead);
  transport_->BeginRead(buffer_->Buffer, buffer_->WritePos, buffer_->Free(), nullptr,
                        TAsyncCallback::Bind<&TPlainSocket::SplitPackets>(this));
}

void TPlainSocket::SplitPackets(TAsyncResult* Result) {
  bool closeNow = false;
  {
    std::unique_lock<TCriticalSection> guard(lock_);
    try {
      const int32_t n = transport_->EndRead(Result);
      if (n < 1 || handler_ == nullptr) {
        closeNow = true;
      } else {
        buffer_->WritePos += n;
        int32_t needed = 0;
        handler_->ProcessData(*buffer_, needed);
        // The handler sets needed to the bytes it still lacks; 12 means 12 more are read here
        // before it is called again. The value is not reset between calls, so the handler must
        // bring it to zero to end the loop. It may also close the socket while processing, hence
        // the flag test.
        while (needed > 0 && !closed_.load()) {
          ReadExactly(needed);
          handler_->ProcessData(*buffer_, needed);
        }
        if (closed_.load() || !transport_->GetConnected()) {
          closeNow = true;
        } else {
          BeginReceive();
        }
      }
    } catch (const SocketException&) {
      closeNow = true;
    } catch (const Exception& e) {
      if (!closed_.load() && handler_ != nullptr) handler_->HandleError(e);
      closeNow = true;
    }
  }
  // Closing waits until the guard is released, so HandleClose and the transport's close run
  // without this method holding the lock.
  if (closeNow) {
    try {
      Close();
    } catch (...) {
      // Reception ends here; the close has nowhere to report to.
    }
  }
}

bool TPlainSocket::IsClosed() { return !transport_->GetConnected(); }

void TPlainSocket::TransportClosed(TObject* /*Sender*/) { Close(); }

void TPlainSocket::Close() {
  {
    std::lock_guard<TCriticalSection> guard(lock_);
    // The first caller does the shutdown; a later one returns at once, perhaps before it is
    // complete.
    if (closed_.exchange(true)) return;
  }
  // Detached first, so that the transport's own close does not come back.
  transport_->SetOnClose(previousOnClose_);
  if (handler_ != nullptr) {
    try {
      handler_->HandleClose();
    } catch (...) {
      // The handler's trouble with the close must not keep the transport open.
    }
  }
  transport_->Close();
}

}  // namespace tavrin
