// TCRWebHandler: the buffered, reference-counted connection base of the HTTP
// client. A subclass supplies the raw transfer (DoWrite, DoRead, GetConnected,
// RaiseReadError, CheckForData); this base coalesces small writes into
// 16384-byte blocks, keeps a growing read-ahead buffer and reads CR LF lines.
// Invariants: 0 <= ReadPos <= ReadEnd <= ReadBuffer.size(); the reference
// count is atomic (sharers may live on several threads) and the last Release
// deletes the object, so instances are always created with new (MakeWebHandler
// style owners hand them over with one reference); a raw write that does not
// take every byte raises, so no byte is dropped silently.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/cancellation_token.h"
#include "base/rtl_classes.h"
#include "base/rtl_stream.h"
#include "base/rtl_types.h"

namespace tavrin {

namespace crvio {
inline constexpr const char* SReadNoWaitInternalError = "ReadNoWait internal error";
inline constexpr const char* SStringIsTooLarge = "Read string is too large to process";
}  // namespace crvio

class TCRWebHandler : public TObject {
  TAVRIN_CLASS(TCRWebHandler, TObject)

 public:
  static constexpr int32_t WriteBufferSize = 16384;
  static constexpr int32_t DirectWriteThreshold = 14336;
  static constexpr int32_t ReadBufferStep = 32768;
  static constexpr int32_t MaxLineBuffer = 3276799;

  TCRWebHandler();
  TCRWebHandler(const TCRWebHandler&) = delete;
  TCRWebHandler& operator=(const TCRWebHandler&) = delete;
  ~TCRWebHandler() override;

  void AddRef() noexcept;
  // Raises EAssertionFailed "<class>.Free RefCount = <n>" below 1; the last
  // reference deletes the object.
  void Release();
  int32_t GetRefCount() const noexcept { return RefCount.load(std::memory_order_acquire); }

  void BeginWriteBuffering();
  void FlushWriteBuffer();
  int32_t WriteBuffered(const uint8_t* Buffer, int32_t Offset, int32_t Count);
  int32_t WriteBytes(const TBytes& Bytes);
  // Text is UTF-8; "\r\n" is appended.
  void WriteLine(const std::string& Text);
  bool GetWriteBuffering() const noexcept { return WriteBuffering; }
  int32_t GetWriteCount() const noexcept { return WriteCount; }

  void InitReadBuffer();
  int32_t FillReadBuffer(int32_t Count, int32_t Timeout);
  int32_t ReadFromBuffer(uint8_t* Buffer, int32_t Offset, int32_t Count);
  int32_t ReadFromBufferToStream(TStream& Stream, int32_t Count);
  int32_t Read(uint8_t* Buffer, int32_t Offset, int32_t Count);
  int32_t ReadToStream(TStream& Stream, int32_t Count);
  // The line up to CR LF (UTF-8, without the CR LF); empty when not connected.
  void ReadLine(std::string& Line, const TKqCancellationToken* CancellationToken = nullptr);
  int32_t BufferedCount() const noexcept { return ReadEnd - ReadPos; }

  virtual bool CheckForData(int32_t Timeout);

 protected:
  virtual int32_t DoWrite(const uint8_t* Buffer, int32_t Offset, int32_t Count) = 0;
  virtual bool GetConnected() = 0;
  [[noreturn]] virtual void RaiseReadError() = 0;
  virtual int32_t DoRead(uint8_t* Buffer, int32_t Offset, int32_t Count) = 0;

  std::atomic<int32_t> RefCount{1};

 private:
  // DoWrite, raising SocketException when it takes fewer than Count bytes.
  void WriteRaw(const uint8_t* Buffer, int32_t Offset, int32_t Count);
  void Compact() noexcept;

  TBytes ConvertBuffer;
  TBytes WriteBuffer;
  int32_t WriteCount = 0;
  bool WriteBuffering = false;
  TBytes ReadBuffer;
  int32_t ReadPos = 0;
  int32_t ReadEnd = 0;
};

}  // namespace tavrin
