// Session multiplexing for MARS connections. Every TDS packet of a session
// travels as the payload of one 16-byte-headed DATA packet tagged with the
// session's SID; each session counts its own sequence numbers and announces
// a receive window, and a sender past the peer's window reads and dispatches
// incoming packets itself until the window opens.
// Invariants: SessionLock is held for every read of transport bytes and for
// the whole handling of one incoming packet (its header and payload are
// read by one thread, and a payload lands in its session while no other
// thread looks at that session); all session state and every write go
// under it too, so two threads that share one connection never see a
// half-applied packet. Sessions stay sorted by SID; a session that ended is
// removed after the read that saw it end.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "base/rtl_exception.h"
#include "base/rtl_threads.h"

namespace tavrin {

TAVRIN_DECLARE_EXCEPTION(ESMPError, Exception)

namespace smpmsg {
inline constexpr const char* SInvalidCallbacks = "Invalid data callback methods";
inline constexpr const char* STooManySessions = "The number of open sessions for the connection is exceeded";
inline constexpr const char* SSessionNotFound = "Session ID is not found";
inline constexpr const char* SSessionEstablished = "Session is established";
inline constexpr const char* SSessionNotEstablished = "Session is not established";
inline constexpr const char* SInvalidSMID = "SMID is not valid";
inline constexpr const char* SInvalidSID = "SID is not valid";
inline constexpr const char* SInvalidHighWater = "HighWaterForSend is not valid";
inline constexpr const char* SInvalidLength = "Length is not valid";
inline constexpr const char* SInvalidSeqNum = "Sequence number is not valid";
inline constexpr const char* SInvalidFlag = "Flag is not valid";
inline constexpr const char* SReadError = "Read error";
inline constexpr const char* SWriteError = "Write error";
}  // namespace smpmsg

inline constexpr uint8_t SMP_SMID = 0x53;
inline constexpr uint8_t SMP_SYN = 0x01;
inline constexpr uint8_t SMP_ACK = 0x02;
inline constexpr uint8_t SMP_FIN = 0x04;
inline constexpr uint8_t SMP_DATA = 0x08;
inline constexpr int32_t SMP_HEADER_SIZE = 16;
inline constexpr uint32_t SMP_INITIAL_WINDOW = 4;
// Sessions a connection may hold at once (SIDs 0 to 0xFFFE).
inline constexpr size_t SMP_MAX_SESSIONS = 0xFFFF;

struct TSMPHeader {
  uint8_t SMID = SMP_SMID;
  uint8_t Flags = 0;
  uint16_t SID = 0;
  uint32_t Length = SMP_HEADER_SIZE;
  uint32_t SeqNum = 0;
  uint32_t Wndw = 0;

  void Store(uint8_t* P) const noexcept;
  static TSMPHeader Load(const uint8_t* P) noexcept;
};

enum TSMPSessionState : uint8_t { ssEstablished, ssFinReceived, ssFinSent, ssClosed };

// Received payload bytes not consumed yet.
struct TDataPacket {
  std::vector<uint8_t> Data;
  size_t Position = 0;
};

class TSMPProtocol;

class TSMPSession {
 public:
  TSMPSession(TSMPProtocol& AProtocol, uint16_t ASID) : Protocol(AProtocol), SID(ASID) {}
  TSMPSession(const TSMPSession&) = delete;
  TSMPSession& operator=(const TSMPSession&) = delete;

  void Open();
  void Close();
  void SendAck();
  void SendData(const uint8_t* Data, int32_t Offset, int32_t Count);
  // Blocks until at least one byte of this session arrived, or the session
  // ended (0).
  int32_t ReadData(uint8_t* Buffer, int32_t Offset, int32_t Count);
  // Checks and applies one incoming packet whose header was read; reads
  // its payload. Runs under the protocol's SessionLock.
  void ProcessPacket(const TSMPHeader& Header);

  uint16_t GetSID() const noexcept { return SID; }
  TSMPSessionState GetState() const noexcept { return State; }
  uint32_t GetSeqNum() const noexcept { return SeqNum; }
  uint32_t GetHighWaterForSend() const noexcept { return HighWaterForSend; }
  uint32_t GetReceivedSeqNum() const noexcept { return ReceivedSeqNum; }
  uint32_t GetReceiveWindow() const noexcept { return ReceiveWindow; }
  uint32_t GetLastWindowSent() const noexcept { return LastWindowSent; }
  size_t GetQueuedPackets() const noexcept { return Queue.size(); }

 private:
  TSMPHeader BuildHeader(uint8_t Flags, int32_t PayloadLength);
  void SendPacket(const TSMPHeader& Header, const uint8_t* Packet);
  void SendControl(uint8_t Flags);
  void CheckControl(const TSMPHeader& Header) const;

  TSMPProtocol& Protocol;
  const uint16_t SID;
  uint32_t SeqNum = 0;
  uint32_t HighWaterForSend = SMP_INITIAL_WINDOW;
  uint32_t ReceivedSeqNum = 0;
  uint32_t ReceiveWindow = SMP_INITIAL_WINDOW;
  uint32_t LastWindowSent = SMP_INITIAL_WINDOW;
  TSMPSessionState State = ssClosed;
  std::vector<uint8_t> SendBuffer;
  std::deque<TDataPacket> Queue;  // oldest first
  // Direct delivery into the buffer of a read waiting on this session.
  uint8_t* Target = nullptr;
  int32_t TargetSize = 0;
  int32_t Delivered = 0;
};

class TSMPProtocol {
 public:
  // Bytes written / read by one call of the transport below.
  using TSMPSendEvent = std::function<int32_t(const uint8_t* Buffer, int32_t Offset, int32_t Count)>;
  using TSMPReceiveEvent = std::function<int32_t(uint8_t* Buffer, int32_t Offset, int32_t Count)>;

  TSMPProtocol(TSMPSendEvent AOnSendData, TSMPReceiveEvent AOnReceiveData);
  TSMPProtocol(const TSMPProtocol&) = delete;
  TSMPProtocol& operator=(const TSMPProtocol&) = delete;
  ~TSMPProtocol();

  // Opens a session on the lowest free SID.
  uint16_t CreateSession();
  TSMPSession& FindSession(uint16_t SID);
  void Write(uint16_t SID, const uint8_t* Buffer, int32_t Offset, int32_t Count);
  int32_t Read(uint16_t SID, uint8_t* Buffer, int32_t Offset, int32_t Count);
  // Reads one packet and hands it to its session.
  void ReadPacket();
  void ReadBytes(uint8_t* Buffer, int32_t Count);
  void WriteBytes(const uint8_t* Buffer, int32_t Count);
  // FIN on every session (a failure ends the closing quietly), then none.
  void CloseAll() noexcept;

  // The session exists and is established (can carry a request).
  bool IsEstablished(uint16_t SID);
  size_t SessionCount();
  std::vector<uint16_t> SessionIDs();
  TCriticalSection& GetSessionLock() noexcept { return SessionLock; }

 private:
  TSMPSession* FindLocked(uint16_t SID) noexcept;

  TSMPSendEvent OnSendData;
  TSMPReceiveEvent OnReceiveData;
  TCriticalSection SessionLock;
  std::vector<std::unique_ptr<TSMPSession>> Sessions;  // sorted by SID
};

}  // namespace tavrin
