// Opening channels and the requests that concern the whole connection: the
// client's "direct-tcpip" and "session" opens, the server's
// "forwarded-tcpip" opens for ports this side asked it to forward (anything
// else is refused), "tcpip-forward" and "cancel-tcpip-forward", and the
// answers to the server's global requests.
//
// Invariants:
//  - A "forwarded-tcpip" open is accepted only for a port registered by a
//    granted "tcpip-forward" (the port the server chose, for port 0), and
//    only while that forward is not cancelled.
//  - Every want-reply global request of the server gets exactly one answer,
//    also when a hook raises.
#include <algorithm>

#include "base/kq_errors.h"
#include "base/net_exceptions.h"
#include "ssh/ssh_channel.h"
#include "ssh/ssh_connection.h"
#include "ssh/ssh_session_info.h"

namespace tavrin {

namespace {

// Opens channels in both directions and manages remote port forwarding for the connection.
// Outgoing opens create the channel, send its number and return at once; the peer's answer reaches
// the channel later. Incoming opens are parsed into a request and offered to a hook, which accepts
// through AcceptChannel or raises to refuse. RequestRemoteForwarding records granted ports in
// forwardedPorts_, CancelRemoteForwarding disables them, and HandleChannelOpen looks them up to
// find the destination; forwardLock_ guards that list.
std::string Text(const TBytes& B) { return std::string(B.begin(), B.end()); }

// Builds the string and 32-bit port pair that the forwarding messages share. "db" with port 22
// takes 10 bytes: a 4-byte length, 2 characters and the 4-byte port.
TBytes AddressAndPort(const std::string& Address, int32_t Port) {
  TSSH2DataStream s;
  s.WriteAString(Address);
  s.WriteUInt32(static_cast<uint32_t>(Port));
  return s.ToBytes();
}

}  // namespace

// The channel must exist first, because the message carries its local number. It is returned
// before the peer has answered, so the caller has to wait for the confirmation before sending. If
// the send raises, the unique_ptr destroys the channel.
std::unique_ptr<TSsh2Channel> TSsh2Connection::OpenChannel(TKqChannelType Kind, const std::string& Type,
                                                           const TBytes& Extra) {
  auto channel = std::make_unique<TSsh2Channel>(this, Kind, -1, 0, 0);
  if (channel->LocalNumber() == 0) throw EKqError(seConnectionClosed);
  TSSH2DataStream s;
  s.WriteMessageType(SSH_MSG_CHANNEL_OPEN);
  s.WriteAString(Type);
  s.WriteUInt32(static_cast<uint32_t>(channel->LocalNumber()));
  // The same parameter that set the channel's local window, so both sides start from one count.
  s.WriteUInt32(static_cast<uint32_t>(parameters_->InitialWindowSize));
  s.WriteUInt32(static_cast<uint32_t>(parameters_->MaxPacketSize));
  s.WriteBuf(Extra);
  SendPayload(s.ToBytes());
  return channel;
}

std::unique_ptr<TSsh2Channel> TSsh2Connection::OpenDirectTcpipChannel(const std::string& Host, int32_t Port,
                                                                      const std::string& OriginatorHost,
                                                                      int32_t OriginatorPort) {
  if (Host.empty()) throw EKqError(seWrongHostname);
  TSSH2DataStream s;
  // The destination goes before the originator: both pairs have the same layout, so swapping them
  // would still parse but connect to the wrong place.
  s.WriteBuf(AddressAndPort(Host, Port));
  s.WriteBuf(AddressAndPort(OriginatorHost, OriginatorPort));
  return OpenChannel(ctForwardedLocalToRemote, "direct-tcpip", s.ToBytes());
}

std::unique_ptr<TSsh2Channel> TSsh2Connection::OpenSessionChannel() {
  return OpenChannel(ctSession, "session", TBytes());
}

// Meant to be called from the hooks that HandleChannelOpen runs. The peer's window and packet
// limit come from its open message, so the channel can send as soon as this returns.
std::unique_ptr<TSsh2Channel> TSsh2Connection::AcceptChannel(const TSshChannelRequest& Request) {
  auto channel = std::make_unique<TSsh2Channel>(this, Request.Kind, static_cast<int32_t>(Request.RemoteChannel),
                                                Request.RemoteWindow, Request.RemoteMaxPacket);
  if (channel->LocalNumber() == 0) throw EKqError(seConnectionClosed);
  TSSH2DataStream s;
  s.WriteMessageType(SSH_MSG_CHANNEL_OPEN_CONFIRMATION);
  s.WriteUInt32(Request.RemoteChannel);
  s.WriteUInt32(static_cast<uint32_t>(channel->LocalNumber()));
  s.WriteUInt32(static_cast<uint32_t>(parameters_->InitialWindowSize));
  s.WriteUInt32(static_cast<uint32_t>(parameters_->MaxPacketSize));
  SendPayload(s.ToBytes());
  // No reply follows a confirmation, so the channel is marked open here. Otherwise HandleMessage
  // would take the peer's first message for an open reply and fail the channel.
  channel->SetOpened();
  return channel;
}

// --- Remote forwarding -----------------------------------------------------------

bool TSsh2Connection::RequestRemoteForwarding(const std::string& BindAddress, int32_t BindPort,
                                              const std::string& DestHost, int32_t DestPort, int32_t Timeout,
                                              int32_t* AllocatedPort) {
  if (BindAddress.empty()) throw EKqError(seWrongHostname);
  // Shared ownership lets the queued slot outlive this call when the wait times out.
  auto slot = std::make_shared<TGlobalRequestSlot>();
  slot->Kind = TGlobalRequestSlot::rkForwarding;
  slot->BindAddress = BindAddress;
  slot->BindPort = static_cast<uint32_t>(BindPort);
  SendGlobalRequest("tcpip-forward", AddressAndPort(BindAddress, BindPort), slot);
  // Here 0 gives up at once and a negative value waits without limit, unlike the channel's
  // Timeout, where 0 also means no limit.
  const uint32_t wait = Timeout < 0 ? INFINITE : static_cast<uint32_t>(Timeout);
  if (slot->Done.WaitFor(wait) != TWaitResult::wrSignaled) {
    // Decides the race between the timeout and a late reply. If the exchange fails, the state has
    // already left pending, and the result is used as though the wait had succeeded.
    int expected = TGlobalRequestSlot::rsPending;
    // The slot stays queued: its reply, when it comes, is still its own.
    if (slot->State.compare_exchange_strong(expected, TGlobalRequestSlot::rsAbandoned)) return false;
  }
  if (!slot->Result) return false;
  // For port 0 the server's choice counts: if it allocates 40001, bound is 40001. A requested 8022
  // stays 8022 whatever the slot holds.
  const int32_t bound = BindPort != 0 ? BindPort : static_cast<int32_t>(slot->AllocatedPort);
  // Entries must be positive, since -1 marks a cancelled forward.
  if (bound <= 0) return false;
  {
    std::lock_guard<TCriticalSection> guard(forwardLock_);
    forwardedPorts_.push_back(TForwardedPort{bound, DestHost, DestPort});
  }
  if (AllocatedPort != nullptr) *AllocatedPort = bound;
  return true;
}

// For a forward requested with port 0, pass the port it was given, because that is what the list
// holds.
void TSsh2Connection::CancelRemoteForwarding(const std::string& BindAddress, int32_t BindPort) {
  if (BindAddress.empty()) throw EKqError(seWrongHostname);
  {
    std::lock_guard<TCriticalSection> guard(forwardLock_);
    // Disabled before the request goes out, so opens that arrive in the meantime are refused. The
    // address is not compared: every entry with this port is disabled.
    for (TForwardedPort& p : forwardedPorts_)
      if (p.BoundPort == BindPort) p.BoundPort = -1;
  }
  SendGlobalRequest("cancel-tcpip-forward", AddressAndPort(BindAddress, BindPort), false);
}

// Ignores the address and takes the first entry with the port. Disabled entries cannot match, as
// Port must be positive. Host and DestPort are left untouched when nothing is found.
bool TSsh2Connection::FindForwardedPort(bool IsForwarded, const std::string&, int32_t Port, std::string& Host,
                                        int32_t& DestPort) {
  if (!IsForwarded || Port <= 0) return false;
  std::lock_guard<TCriticalSection> guard(forwardLock_);
  for (const TForwardedPort& p : forwardedPorts_)
    if (p.BoundPort == Port) {
      Host = p.Host;
      DestPort = p.Port;
      return true;
    }
  return false;
}

// --- The server's opens and requests ---------------------------------------------------

void TSsh2Connection::SendOpenFailure(uint32_t Sender, uint32_t Reason) {
  TSSH2DataStream s;
  s.WriteMessageType(SSH_MSG_CHANNEL_OPEN_FAILURE);
  s.WriteUInt32(Sender);
  s.WriteUInt32(Reason);
  s.WriteAString("");
  s.WriteAString("");
  SendPayload(s.ToBytes());
}

void TSsh2Connection::HandleChannelOpen(TSSHDataReader& Reader) {
  const std::string type = Text(Reader.ReadString());
  TSshChannelRequest request;
  request.RemoteChannel = Reader.ReadUInt32();
  request.RemoteWindow = Reader.ReadUInt32();
  request.RemoteMaxPacket = Reader.ReadUInt32();
  // The hook accepts (AcceptChannel) or raises: a failed connect gives
  // reason 2, anything else reason 1.
  auto offer = [&](const TSshChannelRequestEvent& Hook) {
    // The narrower SocketException has to be caught first, since the first matching handler wins.
    // A hook that raises must not have accepted already, or the peer would get two answers.
    try {
      Hook(&request);
    } catch (const SocketException&) {
      SendOpenFailure(request.RemoteChannel, SSH_OPEN_CONNECT_FAILED);
    } catch (const Exception&) {
      SendOpenFailure(request.RemoteChannel, SSH_OPEN_ADMINISTRATIVELY_PROHIBITED);
    }
  };
  if (type == "forwarded-tcpip" || type == "direct-tcpip") {
    const std::string address = Text(Reader.ReadString());
    const int32_t port = static_cast<int32_t>(Reader.ReadUInt32());
    // The originator's address and port are read past and not passed on to the hook.
    Reader.ReadString();
    Reader.ReadUInt32();
    request.Kind = ctForwardedRemoteToLocal;
    // The lookup fills the request before the hook sees it: with 40001 forwarded to "db" port
    // 5432, an open for 40001 arrives there with that host and port. A "direct-tcpip" open has the
    // same layout but fails the lookup, so it is refused as prohibited, not as unknown.
    if (parameters_->OnChannelForwarded &&
        FindForwardedPort(type == "forwarded-tcpip", address, port, request.Host, request.Port))
      offer(parameters_->OnChannelForwarded);
    else
      SendOpenFailure(request.RemoteChannel, SSH_OPEN_ADMINISTRATIVELY_PROHIBITED);
    return;
  }
  if (type == "session") {
    request.Kind = ctSession;
    if (AllowSessionChannel() && parameters_->OnEstablishSession)
      offer(parameters_->OnEstablishSession);
    else
      SendOpenFailure(request.RemoteChannel, SSH_OPEN_ADMINISTRATIVELY_PROHIBITED);
    return;
  }
  SendOpenFailure(request.RemoteChannel, SSH_OPEN_UNKNOWN_CHANNEL_TYPE);
}

// Handles the server's forwarding requests; any other name leaves success false and is answered
// with a failure if a reply is wanted. Errors are held back until that answer has gone out.
void TSsh2Connection::HandleGlobalRequest(TSSHDataReader& Reader) {
  const std::string name = Text(Reader.ReadString());
  const bool wantReply = Reader.ReadBoolean();
  bool success = false;
  std::unique_ptr<Exception> failure;
  try {
    const bool establish = name == "tcpip-forward";
    if (establish || name == "cancel-tcpip-forward") {
      const std::string address = Text(Reader.ReadString());
      const int32_t port = static_cast<int32_t>(Reader.ReadUInt32());
      TKqSSHConnectionInfo* info = parameters_->ConnectionInfo;
      // Starts from the permission, false without connection info, and is handed to the request
      // hook before it is tested. For a cancel the hook does not receive it, so the permission
      // alone decides.
      bool allow = info != nullptr && info->ChannelPermissions().Contains(cpAllowRemoteForwarding);
      if (establish && parameters_->OnRemotePortForwardingRequest && parameters_->OnEstablishPortForwarding) {
        parameters_->OnRemotePortForwardingRequest(this, info, address, port, allow);
        if (allow) {
          parameters_->OnEstablishPortForwarding(address, port);
          success = true;
        }
      } else if (!establish && parameters_->OnCancelRemotePortForwardingRequest &&
                 parameters_->OnCancelPortForwarding) {
        // This hook hears of the cancel even when the permission is missing;
        // OnCancelPortForwarding then does not run.
        parameters_->OnCancelRemotePortForwardingRequest(this, info, address, port);
        if (allow) {
          parameters_->OnCancelPortForwarding(address, port);
          success = true;
        }
      }
    }
  } catch (const Exception& e) {
    failure = CloneKqException(&e);
  }
  // Global replies carry no identifier and are matched by order, so one left out would shift all
  // later answers. That is why the raise comes after it.
  if (wantReply) SendPayload(TBytes{success ? SSH_MSG_REQUEST_SUCCESS : SSH_MSG_REQUEST_FAILURE});
  if (failure) RaiseKqException(*failure);
}

}  // namespace tavrin
