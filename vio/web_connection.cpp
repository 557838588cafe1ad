// TCRWebHandler (see web_connection.h).
#include "vio/web_connection.h"

#include <algorithm>
#include <cstring>

#include "base/net_exceptions.h"
#include "base/rtl_exception.h"

namespace tavrin {

// Buffers both directions of a connection on top of the subclass's DoWrite and DoRead. Writes pass
// straight through until BeginWriteBuffering; after that, FlushWriteBuffer must be called to send
// the tail, and it also ends buffering. The read methods share one read-ahead buffer, so bytes
// that ReadLine received beyond its line are the first that the next Read returns. Only the
// reference count is atomic; the buffers and their positions have no lock.
TCRWebHandler::TCRWebHandler() : ConvertBuffer(32768), ReadBuffer(ReadBufferStep) {}

TCRWebHandler::~TCRWebHandler() = default;

void TCRWebHandler::AddRef() noexcept { RefCount.fetch_add(1, std::memory_order_relaxed); }

void TCRWebHandler::Release() {
  int32_t c = RefCount.load(std::memory_order_relaxed);
  for (;;) {
    if (c < 1) throw EAssertionFailed(Format("%s.Free RefCount = %d", ClassName(), c));
    // A compare-and-swap loop lets the check above run again on a fresh count, so a count below 1
    // is never lowered further. Release ordering makes each sharer's writes visible to the thread
    // that deletes.
    if (RefCount.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) break;
  }
  // c is the count before the decrement, so 1 means that this was the last reference.
  if (c == 1) delete this;
}

void TCRWebHandler::WriteRaw(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (Count <= 0) return;
  int32_t n = DoWrite(Buffer, Offset, Count);
  if (n != Count)
    throw SocketException(Format("Error on data writing to the connection:\r\n%d of %d bytes written.\r\nSocket Error "
                                 "Code: 0($0)",
                                 n < 0 ? 0 : n, Count),
                          0);
}

void TCRWebHandler::BeginWriteBuffering() {
  if (WriteBuffer.empty()) WriteBuffer.resize(WriteBufferSize);
  WriteBuffering = true;
}

void TCRWebHandler::FlushWriteBuffer() {
  WriteBuffering = false;
  if (WriteCount > 0) {
    int32_t n = WriteCount;
    // Cleared before the write, so that a write that raises does not leave the same bytes to be
    // sent again by a later flush.
    WriteCount = 0;
    WriteRaw(WriteBuffer.data(), 0, n);
  }
}

int32_t TCRWebHandler::WriteBuffered(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (Count <= 0) return 0;
  if (!WriteBuffering) {
    WriteRaw(Buffer, Offset, Count);
    return Count;
  }
  const int32_t result = Count;
  // With nothing pending, a large block can skip the copy without overtaking earlier bytes.
  if (WriteCount == 0 && Count >= WriteBufferSize) {
    WriteRaw(Buffer, Offset, Count);
    return result;
  }
  // Tops the block up first. With 10000 bytes pending and Count 20000, 6384 are copied, the full
  // 16384 go out, and the remaining 13616 are below DirectWriteThreshold and become the new
  // pending bytes. With Count 21000 the remainder is 14616 and is written directly.
  int32_t n = WriteCount + Count <= WriteBufferSize ? Count : WriteBufferSize - WriteCount;
  std::memcpy(WriteBuffer.data() + WriteCount, Buffer + Offset, static_cast<size_t>(n));
  WriteCount += n;
  Offset += n;
  Count -= n;
  if (WriteCount == WriteBufferSize) {
    WriteCount = 0;
    WriteRaw(WriteBuffer.data(), 0, WriteBufferSize);
    if (Count >= DirectWriteThreshold) {
      WriteRaw(Buffer, Offset, Count);
    } else if (Count > 0) {
      std::memcpy(WriteBuffer.data(), Buffer + Offset, static_cast<size_t>(Count));
      WriteCount = Count;
    }
  }
  return result;
}

int32_t TCRWebHandler::WriteBytes(const TBytes& Bytes) {
  return WriteBuffered(Bytes.data(), 0, static_cast<int32_t>(Bytes.size()));
}

void TCRWebHandler::WriteLine(const std::string& Text) {
  size_t need = (Text.size() + 2) * 4;
  if (ConvertBuffer.size() < need) ConvertBuffer.resize(need);
  std::memcpy(ConvertBuffer.data(), Text.data(), Text.size());
  ConvertBuffer[Text.size()] = '\r';
  ConvertBuffer[Text.size() + 1] = '\n';
  WriteBuffered(ConvertBuffer.data(), 0, static_cast<int32_t>(Text.size() + 2));
}

void TCRWebHandler::InitReadBuffer() {
  // Drops unread bytes and brings a grown buffer back to one step.
  ReadBuffer.assign(ReadBufferStep, 0);
  ReadPos = ReadEnd = 0;
}

void TCRWebHandler::Compact() noexcept {
  if (ReadPos == ReadEnd) {
    ReadPos = ReadEnd = 0;
  } else if (ReadPos >= ReadBufferStep) {
    std::memmove(ReadBuffer.data(), ReadBuffer.data() + ReadPos, static_cast<size_t>(ReadEnd - ReadPos));
    ReadEnd -= ReadPos;
    ReadPos = 0;
  }
}

// The base sees only buffered bytes and ignores the time-out, so FillReadBuffer with a time-out of
// 0 or more reads nothing into an empty buffer unless a subclass overrides this.
bool TCRWebHandler::CheckForData(int32_t) { return ReadEnd > ReadPos; }

int32_t TCRWebHandler::FillReadBuffer(int32_t Count, int32_t Timeout) {
  if (ReadEnd - ReadPos < Count && (Timeout < 0 || CheckForData(Timeout))) {
    // Grows by at most one step, and one DoRead follows, so the result can be below Count and a
    // large Count may take several calls.
    if (static_cast<int64_t>(ReadBuffer.size()) < static_cast<int64_t>(ReadEnd) + Count)
      ReadBuffer.resize(ReadBuffer.size() + ReadBufferStep);
    int32_t room = static_cast<int32_t>(ReadBuffer.size()) - ReadEnd;
    if (room > 0) {
      int32_t n = DoRead(ReadBuffer.data(), ReadEnd, room);
      if (n > 0) ReadEnd += n;
    }
  }
  return ReadEnd - ReadPos;
}

int32_t TCRWebHandler::ReadFromBuffer(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  int32_t have = ReadEnd - ReadPos;
  if (Count < 1 || have <= 0) return 0;
  int32_t n = std::min(Count, have);
  // A null Buffer skips the bytes: they are consumed but not copied.
  if (Buffer) std::memcpy(Buffer + Offset, ReadBuffer.data() + ReadPos, static_cast<size_t>(n));
  ReadPos += n;
  Compact();
  return n;
}

int32_t TCRWebHandler::ReadFromBufferToStream(TStream& Stream, int32_t Count) {
  int32_t have = ReadEnd - ReadPos;
  if (Count < 1 || have <= 0) return 0;
  int32_t n = std::min(Count, have);
  // ReadPos moves only after the stream has taken the bytes, so they stay buffered if it raises.
  Stream.WriteBuffer(ReadBuffer.data() + ReadPos, n);
  ReadPos += n;
  Compact();
  return n;
}

int32_t TCRWebHandler::Read(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  int32_t r = ReadFromBuffer(Buffer, Offset, Count);
  if (r >= Count) return r;
  // Compact sets both positions to 0 once the buffer is drained. The read below starts at index 0
  // and would overwrite unread bytes otherwise.
  if (ReadPos != 0 || ReadEnd != 0) throw Exception(crvio::SReadNoWaitInternalError);
  int32_t want = Count - r;
  // Requests of 2048 bytes or more skip the read-ahead buffer. For a smaller one, say 100 bytes
  // when DoRead delivers 3000, the other 2900 stay buffered.
  if (Buffer && want > 2047) {
    int32_t n = DoRead(Buffer, Offset + r, want);
    return n > 0 ? r + n : r;
  }
  int32_t n = DoRead(ReadBuffer.data(), 0, static_cast<int32_t>(ReadBuffer.size()));
  if (n <= 0) return r;
  ReadEnd = n;
  return r + ReadFromBuffer(Buffer, Offset + r, want);
}

int32_t TCRWebHandler::ReadToStream(TStream& Stream, int32_t Count) {
  int32_t r = ReadFromBufferToStream(Stream, Count);
  if (r >= Count) return r;
  if (ReadPos != 0 || ReadEnd != 0) throw Exception(crvio::SReadNoWaitInternalError);
  // One receive at most, so the caller must loop for a Count beyond what is returned.
  int32_t n = DoRead(ReadBuffer.data(), 0, static_cast<int32_t>(ReadBuffer.size()));
  if (n <= 0) return r;
  ReadEnd = n;
  return r + ReadFromBufferToStream(Stream, Count - r);
}

void TCRWebHandler::ReadLine(std::string& Line, const TKqCancellationToken* CancellationToken) {
  Line.clear();
  if (!GetConnected()) return;
  int32_t scan = ReadPos;
  // last and scan survive each refill, so a CR that ends one receive still pairs with an LF that
  // starts the next. A lone CR or LF stays part of the line.
  uint8_t last = 0;
  int32_t found = -1;  // index of the LF
  for (;;) {
    while (scan < ReadEnd) {
      uint8_t b = ReadBuffer[static_cast<size_t>(scan)];
      if (b == '\n' && last == '\r') {
        found = scan;
        break;
      }
      last = b;
      ++scan;
    }
    if (found >= 0) break;
    // The buffer grows in steps of 32768, so this raises once 100 full steps (3276800 bytes) hold
    // no line end.
    if (ReadEnd > MaxLineBuffer) throw Exception(crvio::SStringIsTooLarge);
    if (ReadEnd == static_cast<int32_t>(ReadBuffer.size())) ReadBuffer.resize(ReadBuffer.size() + ReadBufferStep);
    int32_t n = DoRead(ReadBuffer.data(), ReadEnd, static_cast<int32_t>(ReadBuffer.size()) - ReadEnd);
    if (n <= 0) RaiseReadError();
    ReadEnd += n;
    // Tested after the new bytes are counted, so a cancelled call leaves them buffered.
    if (CancellationToken) CancellationToken->ThrowIfCancellationRequested();
  }
  // For "OK" with CR LF at ReadPos 0, found is 3, the length is 2 and ReadPos becomes 4.
  Line.assign(reinterpret_cast<const char*>(ReadBuffer.data() + ReadPos), static_cast<size_t>(found - 1 - ReadPos));
  ReadPos = found + 1;
  Compact();
}

}  // namespace tavrin
