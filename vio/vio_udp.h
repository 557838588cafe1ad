// TCRVioUdp: single datagrams to and from one target (Host, Port), used for
// the SQL Server Browser request. Read and Write carry whole datagrams; the
// raw stream operations and Connect are refused. ReceiveFrom reports a
// datagram as from the target only when both the sender's address and its
// port are the target's, so another process on that host cannot answer in
// the server's name.
// Invariants: ReplyAddress and TargetAddress are made on first use and
// released with the socket; the socket is opened only by CreateSocket.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "vio/vio_socket.h"

namespace tavrin {

namespace crvioudp {
inline constexpr const char* SUnknownHost = "Unknown host '%s'.\r\nSocket Error Code: %d($%X)";
inline constexpr const char* SCannotCreateSocket = "Cannot create UDP socket:\r\n%s.\r\nSocket Error Code: %d($%X)";
inline constexpr const char* SErrorOnDataReading =
    "Error on data reading from the connection:\r\n%s.\r\nSocket Error Code: %d($%X)";
inline constexpr const char* SErrorOnDataWriting =
    "Error on data writing to the connection:\r\n%s.\r\nSocket Error Code: %d($%X)";
inline constexpr const char* SConnectionless = "A datagram socket is a type of connectionless network socket";
}  // namespace crvioudp

class TCRVioUdp : public TCRVioSocket {
  TAVRIN_CLASS(TCRVioUdp, TCRVioSocket)

 public:
  TCRVioUdp(const std::string& Host, int32_t Port, TIPVersion IPVersion);
  ~TCRVioUdp() override;

  bool GetBroadcast() const noexcept { return Broadcast; }
  // Send to the broadcast address at Port instead of the target.
  void SetBroadcast(bool Value);

  // Opens the datagram socket; raises SocketException when it cannot.
  void CreateSocket();

  void Connect() override;
  int32_t ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t WriteNoWait(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  // One datagram: its size, 0 when the receive time-out ran out, -1 on failure.
  int32_t Read(uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  // One datagram: the bytes sent, or -1.
  int32_t Write(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  // Read, telling whether the datagram came from the target's address and port.
  int32_t ReceiveFrom(uint8_t* Buffer, int32_t Offset, int32_t Count, bool& FromTarget);
  void ReleaseHandle() override;

 protected:
  // The one send of a datagram (sendto); tests replace it to see what would go out.
  virtual ssize_t SendDatagram(const uint8_t* Data, size_t Count, const TResolvedAddress& To);
  // The reply or target record, made on first use; null with the error recorded.
  TResolvedAddress* LookupAddress(bool Reply);

  bool Broadcast = false;
  std::unique_ptr<TResolvedAddress> ReplyAddress;
  std::unique_ptr<TResolvedAddress> TargetAddress;
};

}  // namespace tavrin
