// Session multiplexing: the SMP header, one session's state machine and flow
// control, and the multiplexer over the protocol's transport (tds_smp.h).
#include "tds/tds_smp.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/byte_conv.h"

namespace tavrin {

// A DATA payload is one TDS packet, at most 32,767 bytes; a peer's length
// far above that would only make this side allocate what it says.
static constexpr uint32_t SMP_MAX_DATA_LENGTH = SMP_HEADER_SIZE + 32768;

// Fields go out one by one at fixed little-endian offsets, so neither struct padding nor the
// host's byte order reaches the wire. P needs room for SMP_HEADER_SIZE bytes.
void TSMPHeader::Store(uint8_t* P) const noexcept {
  P[0] = SMID;
  P[1] = Flags;
  StoreLE<uint16_t>(P + 2, SID);
  StoreLE<uint32_t>(P + 4, Length);
  StoreLE<uint32_t>(P + 8, SeqNum);
  StoreLE<uint32_t>(P + 12, Wndw);
}

// Nothing is checked here: the values are taken as they came, and ProcessPacket and CheckControl
// decide whether they are acceptable.
TSMPHeader TSMPHeader::Load(const uint8_t* P) noexcept {
  TSMPHeader h;
  h.SMID = P[0];
  h.Flags = P[1];
  h.SID = LoadLE<uint16_t>(P + 2);
  h.Length = LoadLE<uint32_t>(P + 4);
  h.SeqNum = LoadLE<uint32_t>(P + 8);
  h.Wndw = LoadLE<uint32_t>(P + 12);
  return h;
}

// ---------------------------------------------------------------------------
// TSMPSession

TSMPHeader TSMPSession::BuildHeader(uint8_t Flags, int32_t PayloadLength) {
  // Only DATA takes a new sequence number. An ACK or FIN repeats the number of the last DATA sent:
  // after the first DATA (1) an ACK carries 1 as well, which is what CheckControl expects of the
  // peer.
  if (Flags == SMP_DATA) ++SeqNum;
  TSMPHeader h;
  h.Flags = Flags;
  h.SID = SID;
  // Length counts the header too: 100 payload bytes give 116, a control packet gives 16.
  h.Length = static_cast<uint32_t>(PayloadLength) + SMP_HEADER_SIZE;
  h.SeqNum = SeqNum;
  h.Wndw = ReceiveWindow;
  // Every outgoing packet announces the current window, so SendAck measures from here and a recent
  // DATA packet can make a separate ACK unnecessary.
  LastWindowSent = ReceiveWindow;
  return h;
}

void TSMPSession::SendPacket(const TSMPHeader& Header, const uint8_t* Packet) {
  // Public calls that already hold this lock come through here and take it again, so it has to
  // admit its own holder.
  std::lock_guard<TCriticalSection> guard(Protocol.GetSessionLock());
  // Only DATA is held back by the peer's window. With the initial window of 4, packets 1 to 4
  // leave at once and packet 5 waits until some packet from the peer carries a Wndw of 5 or more.
  if (Header.Flags == SMP_DATA) {
    // Packets met while waiting may belong to any session: they are queued
    // there, and this session's own window update arrives among them.
    while (Header.SeqNum > HighWaterForSend) {
      Protocol.ReadPacket();
      // A FIN met during the wait closes this session, and Close empties SendBuffer, where the
      // waiting packet lies. The state must therefore be tested before the packet is written.
      if (State != ssEstablished) throw ESMPError(smpmsg::SSessionNotEstablished);
    }
  }
  Protocol.WriteBytes(Packet, static_cast<int32_t>(Header.Length));
}

void TSMPSession::SendControl(uint8_t Flags) {
  // A control packet is a bare header built on the stack; SendBuffer is left to DATA.
  uint8_t p[SMP_HEADER_SIZE];
  const TSMPHeader h = BuildHeader(Flags, 0);
  h.Store(p);
  SendPacket(h, p);
}

void TSMPSession::Open() {
  std::lock_guard<TCriticalSection> guard(Protocol.GetSessionLock());
  if (State != ssClosed) throw ESMPError(smpmsg::SSessionEstablished);
  SendControl(SMP_SYN);
  // The state changes only after the SYN was written, so a failed write leaves the session closed.
  // No answer is awaited: data may follow at once.
  State = ssEstablished;
}

void TSMPSession::Close() {
  std::lock_guard<TCriticalSection> guard(Protocol.GetSessionLock());
  if (State != ssEstablished && State != ssFinReceived) throw ESMPError(smpmsg::SSessionNotEstablished);
  SendControl(SMP_FIN);
  // If the peer's FIN came first, this FIN is the answer and the session is over. Otherwise it
  // stays in ssFinSent, still taking the peer's packets, until ProcessPacket sees the peer's FIN.
  State = State == ssFinReceived ? ssClosed : ssFinSent;
  SendBuffer.clear();
}

void TSMPSession::SendAck() {
  std::lock_guard<TCriticalSection> guard(Protocol.GetSessionLock());
  // An ACK goes out once the window has moved two steps past the last announced one: with 4
  // announced, a window of 5 stays quiet and 6 is sent.
  if (State == ssEstablished && ReceiveWindow - LastWindowSent >= 2) SendControl(SMP_ACK);
}

void TSMPSession::SendData(const uint8_t* Data, int32_t Offset, int32_t Count) {
  std::lock_guard<TCriticalSection> guard(Protocol.GetSessionLock());
  // Tested before Count, so even an empty write to an ended session throws.
  if (State != ssEstablished) throw ESMPError(smpmsg::SSessionNotEstablished);
  if (Count < 1) return;
  const size_t total = static_cast<size_t>(Count) + SMP_HEADER_SIZE;
  // The buffer grows to the largest packet so far and is reused. Header and payload lie together
  // in it, so one transport write carries both; Count is never split over several packets.
  if (SendBuffer.size() < total) SendBuffer.resize(total);
  const TSMPHeader h = BuildHeader(SMP_DATA, Count);
  h.Store(SendBuffer.data());
  std::memcpy(SendBuffer.data() + SMP_HEADER_SIZE, Data + Offset, static_cast<size_t>(Count));
  SendPacket(h, SendBuffer.data());
}

int32_t TSMPSession::ReadData(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (Count < 1) return 0;
  std::lock_guard<TCriticalSection> guard(Protocol.GetSessionLock());
  int32_t result = 0;
  // Queued bytes are older than anything still on the wire, so direct delivery is set up only when
  // the queue is empty; otherwise bytes would arrive out of order.
  if (Queue.empty()) {
    Target = Buffer + Offset;
    TargetSize = Count;
    Delivered = 0;
    // Packets read here may be for other sessions or carry an empty payload; both leave Delivered
    // at 0 and the wait goes on. A FIN ends it through State.
    try {
      while (State == ssEstablished && Delivered == 0) Protocol.ReadPacket();
    } catch (...) {
      // The caller's buffer may be gone after the exception, so a later packet must not find it
      // still registered as the target.
      Target = nullptr;
      TargetSize = 0;
      throw;
    }
    result = Delivered;
    Target = nullptr;
    TargetSize = 0;
  } else {
    TDataPacket& p = Queue.front();
    const size_t left = p.Data.size() - p.Position;
    // One call takes from one queued packet at most. A packet of 100 bytes read with Count 60
    // gives 60, then 40, and leaves the queue with the second read.
    const size_t n = std::min(left, static_cast<size_t>(Count));
    std::memcpy(Buffer + Offset, p.Data.data() + p.Position, n);
    p.Position += n;
    if (p.Position == p.Data.size()) Queue.pop_front();
    result = static_cast<int32_t>(n);
  }
  if (result > 0) {
    ++ReceiveWindow;
    SendAck();
  }
  return result;
}

void TSMPSession::CheckControl(const TSMPHeader& Header) const {
  // An ACK or FIN has no payload and must name the last DATA packet received, since its sender
  // does not advance the number for it.
  if (Header.Length != static_cast<uint32_t>(SMP_HEADER_SIZE)) throw ESMPError(smpmsg::SInvalidLength);
  if (Header.SeqNum != ReceivedSeqNum) throw ESMPError(smpmsg::SInvalidSeqNum);
}

void TSMPSession::ProcessPacket(const TSMPHeader& Header) {
  std::lock_guard<TCriticalSection> guard(Protocol.GetSessionLock());
  // ssFinSent passes: the peer may still have DATA under way before its own FIN.
  if (State == ssFinReceived || State == ssClosed) throw ESMPError(smpmsg::SSessionNotEstablished);
  if (Header.SMID != SMP_SMID) throw ESMPError(smpmsg::SInvalidSMID);
  if (Header.SID != SID) throw ESMPError(smpmsg::SInvalidSID);
  // The peer's window may stay or grow but never shrink, or packets already sent under the old one
  // would be outside it. It is taken from every packet type, DATA included.
  if (Header.Wndw < HighWaterForSend) throw ESMPError(smpmsg::SInvalidHighWater);
  HighWaterForSend = Header.Wndw;
  switch (Header.Flags) {
    case SMP_ACK:
      CheckControl(Header);
      return;
    case SMP_FIN:
      CheckControl(Header);
      if (State == ssFinSent) {
        State = ssClosed;
      } else {
        // ssFinReceived must be set before Close, which picks ssClosed as the end state by it
        // after sending the answering FIN.
        State = ssFinReceived;
        Close();
      }
      return;
    case SMP_DATA: {
      // Both bounds are checked before the subtraction below: a Length under 16 would give a
      // negative payload.
      if (Header.Length < static_cast<uint32_t>(SMP_HEADER_SIZE) || Header.Length > SMP_MAX_DATA_LENGTH)
        throw ESMPError(smpmsg::SInvalidLength);
      // DATA must come without gaps or repeats and inside the window granted: with ReceiveWindow
      // still at 4, packet 5 is refused.
      if (Header.SeqNum != ReceivedSeqNum + 1 || Header.SeqNum > ReceiveWindow)
        throw ESMPError(smpmsg::SInvalidSeqNum);
      ++ReceivedSeqNum;
      int32_t payload = static_cast<int32_t>(Header.Length) - SMP_HEADER_SIZE;
      // A waiting ReadData gets its bytes straight from the transport. With 60 bytes wanted and a
      // payload of 100, 60 go to Target and the other 40 are queued below.
      if (TargetSize > 0 && payload > 0) {
        const int32_t n = std::min(payload, TargetSize);
        Protocol.ReadBytes(Target, n);
        Delivered = n;
        payload -= n;
      }
      if (payload > 0) {
        TDataPacket p;
        p.Data.resize(static_cast<size_t>(payload));
        Protocol.ReadBytes(p.Data.data(), payload);
        Queue.push_back(std::move(p));
      }
      return;
    }
    // A SYN from the peer ends here too: sessions are opened from this side only.
    default:
      throw ESMPError(smpmsg::SInvalidFlag);
  }
}

// ---------------------------------------------------------------------------
// TSMPProtocol

TSMPProtocol::TSMPProtocol(TSMPSendEvent AOnSendData, TSMPReceiveEvent AOnReceiveData)
    : OnSendData(std::move(AOnSendData)), OnReceiveData(std::move(AOnReceiveData)) {
  // Checked once here, so the transfer routines call both callbacks without testing them.
  if (!OnSendData || !OnReceiveData) throw ESMPError(smpmsg::SInvalidCallbacks);
}

// Destruction sends no FIN; a connection that wants to end its sessions properly calls CloseAll
// first.
TSMPProtocol::~TSMPProtocol() = default;

uint16_t TSMPProtocol::CreateSession() {
  std::lock_guard<TCriticalSection> guard(SessionLock);
  if (Sessions.size() >= SMP_MAX_SESSIONS) throw ESMPError(smpmsg::STooManySessions);
  // SIDs are sorted and distinct, so SID == index holds up to the first gap
  // and nowhere after it.
  size_t i = 0, hi = Sessions.size();
  // With SIDs 0, 1, 3 the search tries index 1 (SID 1, go right), then index 2 (SID 3, go left)
  // and ends at 2, the lowest free SID and also its place in the sorted list.
  while (i < hi) {
    const size_t mid = i + (hi - i) / 2;
    if (Sessions[mid]->GetSID() == mid) i = mid + 1;
    else hi = mid;
  }
  auto s = std::make_unique<TSMPSession>(*this, static_cast<uint16_t>(i));
  // Opened before it is listed, so a failed SYN leaves no dead session behind.
  s->Open();
  Sessions.insert(Sessions.begin() + static_cast<std::ptrdiff_t>(i), std::move(s));
  return static_cast<uint16_t>(i);
}

// The caller holds SessionLock. The search relies on the list being sorted by SID.
TSMPSession* TSMPProtocol::FindLocked(uint16_t SID) noexcept {
  auto it = std::lower_bound(Sessions.begin(), Sessions.end(), SID,
                             [](const std::unique_ptr<TSMPSession>& s, uint16_t v) { return s->GetSID() < v; });
  return it != Sessions.end() && (*it)->GetSID() == SID ? it->get() : nullptr;
}

// The reference outlives insertions of other sessions, since the list holds pointers, but not the
// session's removal by Read or CloseAll.
TSMPSession& TSMPProtocol::FindSession(uint16_t SID) {
  std::lock_guard<TCriticalSection> guard(SessionLock);
  TSMPSession* s = FindLocked(SID);
  if (!s) throw ESMPError(smpmsg::SSessionNotFound);
  return *s;
}

void TSMPProtocol::Write(uint16_t SID, const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  std::lock_guard<TCriticalSection> guard(SessionLock);
  FindSession(SID).SendData(Buffer, Offset, Count);
}

int32_t TSMPProtocol::Read(uint16_t SID, uint8_t* Buffer, int32_t Offset, int32_t Count) {
  std::lock_guard<TCriticalSection> guard(SessionLock);
  TSMPSession& s = FindSession(SID);
  const int32_t n = s.ReadData(Buffer, Offset, Count);
  // An ended session leaves the list here, which frees its SID. The reference dies with the erase,
  // so the byte count was taken before.
  if (s.GetState() == ssClosed) {
    auto it = std::find_if(Sessions.begin(), Sessions.end(),
                           [&](const std::unique_ptr<TSMPSession>& p) { return p.get() == &s; });
    if (it != Sessions.end()) Sessions.erase(it);
  }
  return n;
}

void TSMPProtocol::ReadPacket() {
  // Held over header and payload together: between the two, another thread would take payload
  // bytes for a header.
  std::lock_guard<TCriticalSection> guard(SessionLock);
  uint8_t h[SMP_HEADER_SIZE];
  ReadBytes(h, SMP_HEADER_SIZE);
  const TSMPHeader header = TSMPHeader::Load(h);
  FindSession(header.SID).ProcessPacket(header);
}

void TSMPProtocol::ReadBytes(uint8_t* Buffer, int32_t Count) {
  std::lock_guard<TCriticalSection> guard(SessionLock);
  int32_t got = 0;
  while (got < Count) {
    const int32_t n = OnReceiveData(Buffer, got, Count - got);
    // The transport may give fewer bytes than asked, hence the loop; zero or a negative count
    // means no more will come.
    if (n < 1) throw ESMPError(smpmsg::SReadError);
    got += n;
  }
}

void TSMPProtocol::WriteBytes(const uint8_t* Buffer, int32_t Count) {
  std::lock_guard<TCriticalSection> guard(SessionLock);
  // A short write is an error, not continued: the peer could not find the next header after a
  // partial packet.
  if (OnSendData(Buffer, 0, Count) != Count) throw ESMPError(smpmsg::SWriteError);
}

void TSMPProtocol::CloseAll() noexcept {
  std::lock_guard<TCriticalSection> guard(SessionLock);
  // The try surrounds the whole loop, so the first failed FIN also ends the attempts for the
  // sessions after it.
  try {
    for (auto& s : Sessions)
      if (s->GetState() == ssEstablished || s->GetState() == ssFinReceived) s->Close();
  } catch (...) {
    // The connection is going: a session that cannot say goodbye ends too.
  }
  Sessions.clear();
}

bool TSMPProtocol::IsEstablished(uint16_t SID) {
  std::lock_guard<TCriticalSection> guard(SessionLock);
  // An unknown SID is a plain false here, where FindSession would throw.
  const TSMPSession* s = FindLocked(SID);
  return s && s->GetState() == ssEstablished;
}

size_t TSMPProtocol::SessionCount() {
  std::lock_guard<TCriticalSection> guard(SessionLock);
  return Sessions.size();
}

std::vector<uint16_t> TSMPProtocol::SessionIDs() {
  std::lock_guard<TCriticalSection> guard(SessionLock);
  std::vector<uint16_t> ids;
  for (auto& s : Sessions) ids.push_back(s->GetSID());
  return ids;
}

}  // namespace tavrin
