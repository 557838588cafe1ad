// The datagram transport. The reply record is the storage for each sender's
// address and, in broadcast mode, the destination; the target record is the
// destination of Write and the reference of the sender check.
#include "vio/vio_udp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace tavrin {

// Sends and receives single datagrams over a socket that CreateSocket must open first. Both
// directions rely on address records that LookupAddress makes on demand and keeps until
// ReleaseHandle: Write takes its destination from one, Read stores the sender in the other, and
// ReceiveFrom compares the two. Read and Write record a failure as the last error and return -1,
// while CreateSocket throws.
TCRVioUdp::TCRVioUdp(const std::string& AHost, int32_t APort, TIPVersion AIPVersion)
    : TCRVioSocket(AHost, APort, AIPVersion, vfDatabase) {}

TCRVioUdp::~TCRVioUdp() { CloseOnDestroy(); }

void TCRVioUdp::SetBroadcast(bool Value) {
  Broadcast = Value;
  // An open socket gets the option at once; otherwise CreateSocket applies the stored flag later.
  if (GetSocket() != -1) SetSocketBroadcast(GetSocket(), Value);
}

TResolvedAddress* TCRVioUdp::LookupAddress(bool Reply) {
  std::unique_ptr<TResolvedAddress>& rec = Reply ? ReplyAddress : TargetAddress;
  // A kept record is returned as it is, so a changed Host has no effect until ReleaseHandle drops
  // the record.
  if (rec) return rec.get();
  if (Reply) {
    // The reply record only needs the socket's family; a hosts file without
    // an IPv6 "localhost" must not make IPv6 reads fail.
    if (ResolveHost("localhost", IPVersion, rec) != 0) {
      // Only ivIPv6 gives an AF_INET6 record here; the other versions give AF_INET.
      rec = std::make_unique<TResolvedAddress>();
      const int family = IPVersion == ivIPv6 ? AF_INET6 : AF_INET;
      rec->Family = family;
      rec->SocketType = SOCK_STREAM;
      rec->Protocol = IPPROTO_TCP;
      rec->AddressLength = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      rec->Address.ss_family = static_cast<sa_family_t>(family);
    }
    return rec.get();
  }
  if (ResolveHost(Host, IPVersion, rec) != 0) {
    const int32_t code = SocketErrorCode();
    SetLastError(KqFormat(crvioudp::SUnknownHost, {Host, code, code}), code);
    // Without the reset, the next call would return the failed record as a kept one instead of
    // resolving again.
    rec.reset();
    return nullptr;
  }
  return rec.get();
}

void TCRVioUdp::CreateSocket() {
  ClearLastError();
  TResolvedAddress* rec = LookupAddress(Host.empty());
  // An unresolved Host does not stop the socket from opening: the family then follows IPVersion,
  // and Write repeats the lookup.
  const int family = rec ? rec->Family : (IPVersion == ivIPv6 ? AF_INET6 : AF_INET);
  int64_t h = CreateSocketHandle(family, SOCK_DGRAM, 0);
  if (h == -1) {
    const int32_t code = SocketErrorCode();
    std::string msg = KqFormat(crvioudp::SCannotCreateSocket, {SocketErrorMessage(code), code, code});
    SetLastError(msg, code);
    throw SocketException(msg);
  }
  {
    std::lock_guard<TCriticalSection> guard(SocketLock);
    // The swap closes the handle of an earlier call, so opening twice does not leak it.
    int64_t old = SocketHandle.exchange(h);
    if (old != -1) CloseSocketHandle(old);
    Aborted.store(false);
  }
  if (Broadcast) SetSocketBroadcast(h, true);
}

void TCRVioUdp::Connect() { throw SocketException(crvioudp::SConnectionless); }

int32_t TCRVioUdp::ReadNoWait(uint8_t*, int32_t, int32_t) {
  throw Exception(Format(crvio::SFunctionMustBeOverriden, "TCRVioUdp.ReadNoWait"));
}

int32_t TCRVioUdp::WriteNoWait(const uint8_t*, int32_t, int32_t) {
  throw Exception(Format(crvio::SFunctionMustBeOverriden, "TCRVioUdp.WriteNoWait"));
}

int32_t TCRVioUdp::Read(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  ClearLastError();
  const int64_t h = GetSocket();
  if (h == -1) {
    SetLastError(Messages().SSocketNotConnected, 0);
    return -1;
  }
  int64_t waitMs = static_cast<int64_t>(ReceiveTimeout) * 1000;
  // The product is 64-bit so that it can be clamped: 30 gives 30000, 3000000 gives 3000000000 and
  // is cut to 2147483647, and a negative time-out becomes -1.
  waitMs = std::clamp<int64_t>(waitMs, -1, INT32_MAX);
  int32_t code = 0;
  bool readable = WaitSocketReadable(h, static_cast<int32_t>(waitMs), code);
  SetLastErrorCode(code);
  if (!readable) return 0;
  TResolvedAddress* reply = LookupAddress(true);
  if (!reply) return -1;
  std::memset(&reply->Address, 0, sizeof reply->Address);
  socklen_t len = sizeof reply->Address;
  // A datagram longer than Count is cut, and its rest is lost rather than kept for the next call.
  ssize_t n = recvfrom(static_cast<int>(h), Buffer + Offset, Count > 0 ? static_cast<size_t>(Count) : 0, 0,
                       reply->SockAddr(), &len);
  if (n < 0) {
    const int32_t err = SocketErrorCode();
    SetLastError(KqFormat(crvioudp::SErrorOnDataReading, {SocketErrorMessage(err), err, err}), err);
    return -1;
  }
  reply->AddressLength = static_cast<int32_t>(len);
  return static_cast<int32_t>(n);
}

int32_t TCRVioUdp::ReceiveFrom(uint8_t* Buffer, int32_t Offset, int32_t Count, bool& FromTarget) {
  FromTarget = false;
  int32_t n = Read(Buffer, Offset, Count);
  // A failure, a time-out or an empty datagram leaves FromTarget false. The bytes of a stranger's
  // datagram are still returned, so the caller must test the flag.
  if (n > 0 && !Host.empty()) {
    TResolvedAddress* target = LookupAddress(false);
    const TResolvedAddress* sender = ReplyAddress.get();
    if (target && sender && sender->Address.ss_family == target->Address.ss_family) {
      const int32_t len = target->AddressBytesLength();
      FromTarget = std::memcmp(sender->AddressBytes(), target->AddressBytes(), len) == 0 &&
                   sender->GetPort() == static_cast<uint16_t>(Port);
    }
  }
  return n;
}

ssize_t TCRVioUdp::SendDatagram(const uint8_t* Data, size_t Count, const TResolvedAddress& To) {
  return sendto(static_cast<int>(GetSocket()), Data, Count, MSG_NOSIGNAL, To.SockAddr(),
                static_cast<socklen_t>(To.AddressLength));
}

int32_t TCRVioUdp::Write(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  ClearLastError();
  // Broadcast borrows the reply record, which keeps the target record intact for the check in
  // ReceiveFrom.
  TResolvedAddress* to = LookupAddress(Broadcast);
  if (!to) return -1;
  if (Broadcast) std::memset(to->AddressBytes(), 0xFF, to->AddressBytesLength());
  // Length and port are set on each send because a Read in between leaves the last sender's values
  // in the reply record.
  to->AddressLength = to->Address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  to->SetPort(static_cast<uint16_t>(Port));
  ssize_t n = SendDatagram(Buffer + Offset, Count > 0 ? static_cast<size_t>(Count) : 0, *to);
  if (n < 0) {
    const int32_t err = SocketErrorCode();
    SetLastError(KqFormat(crvioudp::SErrorOnDataWriting, {SocketErrorMessage(err), err, err}), err);
    return -1;
  }
  return static_cast<int32_t>(n);
}

void TCRVioUdp::ReleaseHandle() {
  FreeAddressRecord(ReplyAddress);
  FreeAddressRecord(TargetAddress);
  TCRVioSocket::ReleaseHandle();
}

}  // namespace tavrin
