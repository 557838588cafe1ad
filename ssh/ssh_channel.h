// TSsh2Channel: one SSH-2 channel of a connection (RFC 4254). It sends data
// within the peer's window and packet limits, keeps the local window
// filled, turns incoming channel messages into buffered data, flags and
// replies, and builds the channel requests.
//
// Invariants:
//  - Every byte the peer sends, CHANNEL_DATA and CHANNEL_EXTENDED_DATA
//    alike, is counted against the local window; a message beyond the window
//    or beyond the packet size this side announced closes the channel with
//    an error.
//  - The remote window is held in 64 bits and never exceeds 2^32 - 1, so a
//    peer's adjusts can neither wrap it nor grant more than RFC 4254 allows.
//  - Send raises what the socket raises: bytes that went nowhere are never
//    reported sent, and a channel closed with its connection raises
//    seSocketClosed rather than reporting 0 bytes.
//  - Close sends CHANNEL_CLOSE at most once, and only for a confirmed
//    channel; afterwards senders wake and readers see the end of data.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/rtl_threads.h"
#include "ssh/ssh_connection.h"
#include "ssh/ssh_session_info.h"

namespace tavrin {

using TSshExitStatusSource = TMethod<void(int32_t& Status)>;

class TSsh2Channel : public TSshChannel {
  TAVRIN_CLASS(TSsh2Channel, TSshChannel)

 public:
  static constexpr uint64_t kMaxWindow = 0xFFFFFFFFu;
  // The local window is refilled when it drops below this.
  static constexpr int64_t kAdjustThreshold = 16385;

  // RemoteNumber is -1 (and the window and packet 0) until the open is
  // confirmed when this side opens.
  TSsh2Channel(TSsh2Connection* Connection, TKqChannelType Kind, int32_t RemoteNumber, uint32_t RemoteWindow,
               uint32_t RemoteMaxPacket);
  ~TSsh2Channel() override;

  // Waits for window at most Timeout ms each time (0 or less: no limit;
  // seTimeoutSession when it passes).
  int32_t Send(const TBytes& Data, int32_t Offset, int32_t Count) override;
  void Close() override;
  void AdjustWindow() override;
  void Release() override;
  void HandleMessage(uint8_t MessageType, TSSHDataReader& Reader) override;

  // Requests and notices of this side.
  void SendEof();
  void SendEnvironment(const std::string& Name, const std::string& Value);
  void SendBreak(uint32_t Milliseconds);
  void SendKeepAlive();
  void SendPseudoTerminal(const TKqTerminalInfo& Terminal);
  void SendWindowChange(const TKqTerminalInfo& Terminal);
  void SendShell();
  void SendExec(const std::string& Command);
  void SendSubsystem(const std::string& Name);
  void SendExitStatus(int32_t Value);
  void SendReply(bool Success);

  int64_t LocalWindow();
  uint64_t RemoteWindow();
  uint32_t RemoteMaxPacket() const noexcept { return remoteMaxPacket_; }
  int32_t ExitStatus() const noexcept { return exitStatus_; }
  // An "exit-status" arrived from the peer.
  bool ExitStatusReceived() const noexcept { return exitStatusReceived_; }
  // Bytes of CHANNEL_EXTENDED_DATA (standard error) received; they are
  // counted against the window and dropped.
  int64_t ExtendedDataReceived() const noexcept { return extendedReceived_; }
  // WINDOW_ADJUST messages sent.
  int32_t AdjustsSent() const noexcept { return adjustsSent_; }
  // The error that closed the channel from this side (a peer breaking the
  // window or packet limits); empty otherwise.
  const std::string& ErrorText() const noexcept { return errorText_; }
  TKqTerminalInfo& TerminalInfo() noexcept { return *terminal_; }

  TNotifyEvent OnClose;
  TSshExitStatusSource OnGetExitStatus;

 private:
  void SendMessage(const TBytes& Payload);
  TSSH2DataStream& StartRequest(TSSH2DataStream& S, const std::string& Name, bool WantReply);
  void HandleOpenReply(uint8_t MessageType, TSSHDataReader& Reader);
  void ReceiveData(TSSHDataReader& Reader, bool Extended);
  void HandleRequest(TSSHDataReader& Reader);
  void CheckSessionRequest(const std::string& Name, bool& CloseAfter);
  TSsh2Connection* Connection2();

  const int64_t initialLocalWindow_;
  int64_t localWindow_;
  uint64_t remoteWindow_;
  uint32_t remoteMaxPacket_;
  TEvent windowEvent_;
  TCriticalSection remoteWindowLock_;
  TCriticalSection localWindowLock_;
  std::unique_ptr<TKqTerminalInfo> terminal_;
  std::atomic<int32_t> exitStatus_{0};
  std::atomic<bool> exitStatusReceived_{false};
  std::atomic<int64_t> extendedReceived_{0};
  std::atomic<int32_t> adjustsSent_{0};
  std::atomic<bool> closeSent_{false};
  std::atomic<bool> connectionLost_{false};
  std::string errorText_;
};

}  // namespace tavrin
