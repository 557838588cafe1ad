// The SSH connection's transport socket: TPlainSocket writes finished
// packets to a TCRVio and reads it, synchronously (version exchange, first
// key exchange) or on the transport's receive thread, where it reassembles
// packets out of the byte stream and hands them to its TDataHandler. Also
// TIPEndPoint, an owned copy of a socket address.
//
// Invariants:
//  - One completion of the asynchronous read runs wholly under the socket's
//    lock, packet processing included; Close takes the lock only to test and
//    set the closed flag, and runs its steps once.
//  - The transport is not owned; the close notification it had before is
//    saved at creation and called after this socket's own close.
//  - An asynchronous failure is reported to the handler once (unless the
//    socket was already closed or it is a socket error) and then closes
//    the socket; nothing is retried.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/rtl_classes.h"
#include "base/rtl_threads.h"
#include "ssh/ssh_packet.h"
#include "vio/cr_vio.h"
#include "vio/vio_tcp.h"

namespace tavrin {

class TIPEndPoint {
 public:
  TIPEndPoint() = default;
  explicit TIPEndPoint(const TSockAddr& Address);

  bool HasAddress() const noexcept { return address_ != nullptr; }
  // The address as text (empty without one).
  std::string Address() const;
  // The port (0 without an address).
  int32_t Port() const;

 private:
  std::unique_ptr<TSockAddr> address_;
};

class TPlainSocket {
 public:
  TPlainSocket(TCRVio* Transport, TDataHandler* Handler);
  TPlainSocket(const TPlainSocket&) = delete;
  TPlainSocket& operator=(const TPlainSocket&) = delete;
  // Closes the socket and drops the handler.
  ~TPlainSocket();

  // Writes all of Buffer[Offset, Offset + Count); a short write raises the
  // transport's SocketException.
  void Write(const TBytes& Buffer, int32_t Offset, int32_t Count);
  // Count < 1: the buffer at once when it holds unread bytes, else one read
  // into all the free space (at least 4096 bytes). Count >= 1: reads until
  // Count more bytes have arrived. A read of nothing raises the transport's
  // SocketException, or EKqError seSocketClosed without an error code.
  TDataPacket& Receive(int32_t Count);
  // Starts the asynchronous reception (SplitPackets on each completion).
  void BeginReceive();
  bool IsClosed();
  void Close();

  TDataPacket& Buffer() noexcept { return *buffer_; }
  void SetHandler(TDataHandler* Handler) noexcept { handler_ = Handler; }

 private:
  [[noreturn]] void RaiseReadFailure();
  // Reads until Count more bytes are in the buffer.
  void ReadExactly(int32_t Count);
  void SplitPackets(TAsyncResult* Result);
  void TransportClosed(TObject* Sender);

  std::unique_ptr<TDataPacket> buffer_;
  TCriticalSection lock_;
  TCRVio* transport_;
  TNotifyEvent previousOnClose_;
  TDataHandler* handler_;
  std::atomic<bool> closed_{false};
};

}  // namespace tavrin
