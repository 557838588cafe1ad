// The forwarding modes of TKqSSHChannel: local and dynamic forwarding (a
// local listener whose connections become flows over "direct-tcpip"
// channels) and remote forwarding (the server listens; the client runs
// what it sends back).
//
// Invariants:
//  - Without GatewayPorts every listener, local or on the server, is on
//    loopback only; with it, on every address ("0.0.0.0", "::" for IPv6).
//    The SOCKS side authenticates no one: GatewayPorts opens it to every
//    host that reaches this one.
//  - The listener's events run on its thread and never wait for the
//    client's lock (a disconnecting client holds it while it stops this
//    listener): the flow channels use the connection found at connect.
//  - The SOCKS request and the channel open run on the listener thread;
//    both are bounded by Timeout, so a silent SOCKS client holds further
//    accepts for at most that long.
//  - At most kMaxForwardingFlows flows run per listener; a connection over
//    the limit is closed at once.
#include <memory>

#include "base/kq_errors.h"
#include "base/net_exceptions.h"
#include "ssh/ssh_connection.h"
#include "ssh/ssh_forwarding.h"
#include "vio/kq_tcp_connection.h"

namespace tavrin {

namespace {

std::string AllAddresses(TIPVersion Version) { return Version == ivIPv6 ? "::" : "0.0.0.0"; }

}  // namespace

TKqSSHChannel::TKqSSHChannel() : flows_(std::make_unique<TListRWFlows>()) {}

TKqSSHChannel::~TKqSSHChannel() {
  try {
    StopListening();
    StopRemoteForwarding();
  } catch (const Exception&) {
    // Going away: a failed cancel changes nothing for the owner.
  }
  flows_.reset();
  stream_.reset();
}

void TKqSSHChannel::CheckModes() const {
  if (direct_ && remote_) throw EKqError(seRemoteAndDirectSet);
  if (direct_ && dynamic_) throw EKqError(seDynamicAndDirectSet);
  if (remote_ && dynamic_) throw EKqError(seRemoteAndDynamicSet);
}

void TKqSSHChannel::DoConnect() {
  CheckModes();
  if (direct_) {
    TKqSSHCustomChannel::DoConnect();
    Open(destHost_, destPort_);
  } else if (remote_) {
    StartRemoteForwarding();
  } else {
    StartListening();
  }
}

void TKqSSHChannel::DoDisconnect() {
  StopListening();
  StopRemoteForwarding();
  TKqSSHCustomChannel::DoDisconnect();
}

bool TKqSSHChannel::GetConnected() {
  if (remote_) return remoteActive_.load();
  if (!direct_) return listener_ != nullptr && !listener_->Finished() && !listener_->GetStopped();
  if (!ChannelAlive()) return false;
  if (!channel_->Opened()) channel_->WaitOpened(WaitLimit());
  return channel_->Opened() && !channel_->IsClosed();
}

int32_t TKqSSHChannel::ListeningPort() {
  if (listener_ == nullptr || listener_->GetListenVio() == nullptr) return -1;
  return listener_->GetListenVio()->GetLocalPort();
}

int32_t TKqSSHChannel::FlowCount() { return flows_->ForwardingCount(); }

bool TKqSSHChannel::ConnectionUp() { return listenConnection_ != nullptr && !listenConnection_->IsClosed(); }

// --- Local and dynamic forwarding ----------------------------------------------------------

void TKqSSHChannel::StartListening() {
  TKqSSHCustomChannel::DoConnect();
  TSsh2Connection* connection = TKqSSHChannelUtils::ActiveConnection(*this);
  if (connection == nullptr) throw EKqError(seConnectionNotDefined);
  StopListening();
  listenConnection_ = connection;
  listenInfo_ = TKqSSHChannelUtils::ActiveInfo(*this);
  TKqTCPServerThreadHandlers handlers;
  handlers.OnAccept = decltype(handlers.OnAccept)::Bind<&TKqSSHChannel::Accepted>(this);
  handlers.OnCheckStop = decltype(handlers.OnCheckStop)::Bind<&TKqSSHChannel::CheckStop>(this);
  handlers.OnThreadStop = TNotifyEvent::Bind<&TKqSSHChannel::ListenerEnded>(this);
  handlers.OnAcceptError = decltype(handlers.OnAcceptError)::Bind<&TKqSSHChannel::ListenerError>(this);
  const std::string host = gatewayPorts_ ? AllAddresses(ipVersion_) : std::string("localhost");
  TKqTCPServerThread::Create(listener_, handlers, host, sourcePort_, ipVersion_, Timeout(), true, 3, 0);
}

void TKqSSHChannel::StopListening() {
  if (listener_ == nullptr) return;
  // Terminates, closes the listening socket and joins; the end event has
  // cleared the flows by then (cleared again here for a listener that
  // never ran its loop).
  listener_.reset();
  flows_->Clear();
  listenConnection_ = nullptr;
  listenInfo_ = nullptr;
  NotifyDisconnected();
}

void TKqSSHChannel::Accepted(TObject*, std::unique_ptr<TCRVioTcp> Socket) {
  flows_->Reap();
  const TSockAddr peer = Socket->GetRemoteSockAddr();
  if (OnSocketConnect) OnSocketConnect(this, peer);
  if (flows_->ForwardingCount() >= kMaxForwardingFlows || !ConnectionUp()) {
    if (OnSocketDisconnect) OnSocketDisconnect(this, peer);
    Socket->Close();
    return;
  }
  std::unique_ptr<TKqSSHChannel> flow;
  try {
    std::string host = destHost_;
    int32_t port = destPort_;
    if (dynamic_) {
      Socket->SetReceiveTimeout(Timeout());
      Socket->ReadSocksRequest(host, port);
    }
    flow = Client() != nullptr ? Client()->CreateChannel() : std::make_unique<TKqSSHChannel>();
    flow->SetDirect(true);
    flow->SetDestHost(host);
    flow->SetDestPort(port);
    flow->SetIPVersion(ipVersion_);
    flow->SetTimeout(Timeout());
    TKqSSHChannelUtils::CopyAttachment(*this, *flow);
    TKqSSHChannelUtils::SetConnection(*flow, listenConnection_, listenInfo_);
    flow->Connect();
    flow->OnSocketDisconnect = OnSocketDisconnect;
    if (dynamic_) Socket->SendSocksReply(host, port);
    flows_->AddForwardingFlow(std::move(flow), std::move(Socket));
  } catch (const Exception&) {
    if (OnSocketDisconnect) OnSocketDisconnect(this, peer);
    if (Socket) Socket->Close();
    Socket.reset();
    flow.reset();
    throw;
  }
}

void TKqSSHChannel::CheckStop(TObject*, bool& Stop) { Stop = !ConnectionUp(); }

void TKqSSHChannel::ListenerEnded(TObject*) { flows_->Clear(); }

void TKqSSHChannel::ListenerError(TObject*, const std::exception& E) {
  if (const auto* e = dynamic_cast<const Exception*>(&E); e != nullptr) {
    TKqSSHChannelUtils::DeliverChannelError(*this, *e);
  } else {
    TKqSSHChannelUtils::DeliverChannelError(*this, Exception(E.what()));
  }
}

// --- Remote forwarding ---------------------------------------------------------------------

std::string TKqSSHChannel::RemoteBindAddress() const {
  return gatewayPorts_ ? AllAddresses(ipVersion_) : std::string("localhost");
}

void TKqSSHChannel::StartRemoteForwarding() {
  TKqSSHCustomChannel::DoConnect();
  TSsh2Connection* connection = TKqSSHChannelUtils::ActiveConnection(*this);
  if (connection == nullptr) throw EKqError(seConnectionNotDefined);
  StopRemoteForwarding();
  int32_t bound = sourcePort_;
  if (!connection->RequestRemoteForwarding(RemoteBindAddress(), sourcePort_, destHost_, destPort_, WaitLimit(),
                                           &bound))
    throw EKqError(seCannotListenPF);
  remoteBoundPort_ = bound;
  remoteActive_.store(true);
}

void TKqSSHChannel::StopRemoteForwarding() {
  if (!remoteActive_.exchange(false)) return;
  TSsh2Connection* connection = TKqSSHChannelUtils::ActiveConnection(*this);
  if (connection != nullptr && !connection->IsClosed()) {
    try {
      connection->CancelRemoteForwarding(RemoteBindAddress(), remoteBoundPort_);
    } catch (const SocketException&) {
      // The transport went down meanwhile: the server's listener went with it.
    }
  }
  NotifyDisconnected();
}

}  // namespace tavrin
