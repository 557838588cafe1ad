// The data flows of forwarded TCP connections: a TRWHandler says what one
// direction does (socket to channel, channel to socket, draining a channel,
// feeding a subsystem processor), a TRWThread runs one handler with a
// 4 MiB stack, and TListRWFlows keeps the running flows.
//
// Invariants:
//  - A forwarding flow is two threads: B (channel to socket) owns the
//    socket, the channel and thread A (socket to channel). Whichever side
//    ends first makes the other end: A disconnects the channel, B stops A
//    (closing the socket) and joins it. Freeing B frees everything.
//  - A thread is freed only after it has been joined.
//  - The list is changed by one thread at a time (its owner's listener, or
//    the connection's receiving thread and then the disconnect); its lock
//    only keeps reaping and clearing from seeing a half-added flow.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/rtl_exception.h"
#include "base/rtl_threads.h"
#include "base/rtl_types.h"
#include "ssh/ssh_client_channels.h"
#include "vio/vio_tcp.h"

namespace tavrin {

// What a subsystem flow runs over its channel; the channel stays the flow's.
class TKqSSHSubSystemProcessor {
 public:
  explicit TKqSSHSubSystemProcessor(TKqSSHCustomChannel* Channel) : channel_(Channel) {}
  TKqSSHSubSystemProcessor(const TKqSSHSubSystemProcessor&) = delete;
  TKqSSHSubSystemProcessor& operator=(const TKqSSHSubSystemProcessor&) = delete;
  virtual ~TKqSSHSubSystemProcessor() = default;

  virtual void HandleChannel() = 0;
  virtual void Start() = 0;
  virtual void End() = 0;

  TKqSSHCustomChannel* Channel() const noexcept { return channel_; }

 private:
  TKqSSHCustomChannel* channel_;
};

class TRWHandler {
 public:
  static constexpr int32_t kBufferSize = 32768;

  explicit TRWHandler(TKqSSHCustomChannel* Channel) : channel_(Channel) {}
  TRWHandler(const TRWHandler&) = delete;
  TRWHandler& operator=(const TRWHandler&) = delete;
  virtual ~TRWHandler() = default;

  virtual void Check();
  virtual void Prepare() { buffer_.assign(kBufferSize, 0); }
  virtual bool MayContinue() { return true; }
  virtual bool Wait() { return true; }
  virtual int32_t Read() = 0;
  virtual void Write(int32_t Count) = 0;
  // Through the channel's channel-error hook when set, else its OnError.
  virtual void Error(const Exception& E);
  virtual void AfterLoop() {}
  virtual void Stop() {}
  virtual void Finish() {}

  TKqSSHCustomChannel* Channel() const noexcept { return channel_; }

 protected:
  bool ChannelActiveOrBuffered();
  // Waits without limit for one byte; nothing buffered and the channel
  // closed disconnects it.
  int32_t ReadChannel();

  TKqSSHCustomChannel* channel_;
  TBytes buffer_;
};

// Socket to channel; owns nothing.
class TSocketToChannelTransfer final : public TRWHandler {
 public:
  TSocketToChannelTransfer(TKqSSHChannel* Channel, TCRVioTcp* Socket)
      : TRWHandler(Channel), flowChannel_(Channel), socket_(Socket) {}

  void Check() override;
  bool MayContinue() override;
  bool Wait() override;
  int32_t Read() override;
  void Write(int32_t Count) override;
  // A socket closed under the wait (EBADF, ENOTSOCK) is the partner's stop,
  // not a fault.
  void Error(const Exception& E) override;
  // Fires OnSocketDisconnect with the peer's address, then closes the socket.
  void Stop() override;
  void Finish() override;

 private:
  TKqSSHChannel* flowChannel_;
  TCRVioTcp* socket_;
  bool atEnd_ = false;
};

// Channel to socket; owns the channel and the socket.
class TChannelToSocketTransfer final : public TRWHandler {
 public:
  TChannelToSocketTransfer(std::unique_ptr<TKqSSHChannel> Channel, std::unique_ptr<TCRVioTcp> Socket);
  ~TChannelToSocketTransfer() override;

  void Check() override;
  bool MayContinue() override { return ChannelActiveOrBuffered(); }
  int32_t Read() override { return ReadChannel(); }
  void Write(int32_t Count) override;
  void Stop() override { channel_->Disconnect(); }

  TCRVioTcp* Socket() const noexcept { return socket_.get(); }

 private:
  std::unique_ptr<TKqSSHChannel> ownedChannel_;
  std::unique_ptr<TCRVioTcp> socket_;
};

// Drains a channel nobody reads; owns it.
class TReadChannelHandler final : public TRWHandler {
 public:
  explicit TReadChannelHandler(std::unique_ptr<TKqSSHCustomChannel> Channel)
      : TRWHandler(Channel.get()), ownedChannel_(std::move(Channel)) {}

  bool MayContinue() override { return ChannelActiveOrBuffered(); }
  int32_t Read() override;
  void Write(int32_t) override {}
  void Stop() override { channel_->Disconnect(); }

 private:
  std::unique_ptr<TKqSSHCustomChannel> ownedChannel_;
};

// Hands every arrival to a processor; owns the processor and the channel.
class TSubSystemHandler final : public TRWHandler {
 public:
  TSubSystemHandler(std::unique_ptr<TKqSSHCustomChannel> Channel, std::unique_ptr<TKqSSHSubSystemProcessor> Processor)
      : TRWHandler(Channel.get()), ownedChannel_(std::move(Channel)), processor_(std::move(Processor)) {}
  ~TSubSystemHandler() override;

  void Check() override;
  void Prepare() override { processor_->Start(); }
  bool MayContinue() override { return ChannelActiveOrBuffered(); }
  bool Wait() override;
  int32_t Read() override { return 0; }
  void Write(int32_t) override { processor_->HandleChannel(); }
  void Stop() override { channel_->Disconnect(); }
  void Finish() override { processor_->End(); }

 private:
  std::unique_ptr<TKqSSHCustomChannel> ownedChannel_;
  std::unique_ptr<TKqSSHSubSystemProcessor> processor_;
};

class TRWThread final : public TThread {
 public:
  // Starts at once.
  TRWThread(std::unique_ptr<TRWHandler> Handler, std::unique_ptr<TRWThread> Partner);
  // Joins the thread, then frees the partner and the handler.
  ~TRWThread() override;

  TRWHandler& Handler() noexcept { return *handler_; }
  // Terminates a running thread, stops its handler and joins it.
  void StopAndWait();

 protected:
  void Execute() override;

 private:
  std::unique_ptr<TRWHandler> handler_;
  std::unique_ptr<TRWThread> partner_;
};

class TListRWFlows {
 public:
  TListRWFlows() = default;
  TListRWFlows(const TListRWFlows&) = delete;
  TListRWFlows& operator=(const TListRWFlows&) = delete;
  ~TListRWFlows() { Clear(); }

  // Takes both over; on failure both are freed and the error propagates.
  void AddForwardingFlow(std::unique_ptr<TKqSSHChannel> Channel, std::unique_ptr<TCRVioTcp> Socket);
  void AddReaderFlow(std::unique_ptr<TKqSSHCustomChannel> Channel);
  void AddSubSystemFlow(std::unique_ptr<TKqSSHCustomChannel> Channel,
                        std::unique_ptr<TKqSSHSubSystemProcessor> Processor);
  // Frees the flows whose threads have ended.
  void Reap();
  // Stops every flow, the last first, and frees it.
  void Clear();
  // The flows whose threads still run (ended ones wait for the next reap).
  int32_t ForwardingCount();
  int32_t SingleCount();

 private:
  static void ReapList(std::vector<std::unique_ptr<TRWThread>>& List);
  static int32_t Running(const std::vector<std::unique_ptr<TRWThread>>& List);

  TCriticalSection lock_;
  std::vector<std::unique_ptr<TRWThread>> forwarding_;
  std::vector<std::unique_ptr<TRWThread>> single_;
};

}  // namespace tavrin
