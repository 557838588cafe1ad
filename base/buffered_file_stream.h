// TBufferedFileStream, a file stream with one read/write window in memory,
// so that many small reads and writes do not each cost a system call.
// Invariants:
//  - The window holds the file's bytes (as this stream sees them, pending
//    writes included) from BufferStart to BufferEnd, and
//    0 <= BufferEnd - BufferStart <= BufferSize.
//  - Modified is set only while the window holds bytes not yet written.
//  - An emptied window sits at Position (BufferStart = BufferEnd =
//    Position), so no byte that the window never held is ever written back.
//  - Every read and write of the file is preceded by a seek: the file's own
//    position means nothing between calls.
// Reads, writes, seeks and resizes give the same bytes and positions as a
// plain TFileStream would; file errors pass unchanged (EStreamError).
#pragma once

#include <cstdint>
#include <string>

#include "base/rtl_streams.h"
#include "base/rtl_types.h"

namespace tavrin {

class TBufferedFileStream : public TFileStream {
 public:
  // Opens FileName like TFileStream (a created file gets Rights less the
  // umask), allocates a window of BufferSize bytes (EStreamError when
  // negative) and fills it from position 0.
  TBufferedFileStream(const std::string& FileName, uint16_t Mode, uint32_t Rights, int32_t BufferSize);
  // As above with the file stream's default Rights (0666): a created file
  // its owner can open again.
  TBufferedFileStream(const std::string& FileName, uint16_t Mode, int32_t BufferSize);
  // Writes pending bytes and closes the file. A failure there cannot be
  // raised from a destructor: call Flush first to see it.
  ~TBufferedFileStream() override;

  void SetSize(int64_t NewSize) override;
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  // The file's size with the window's pending bytes counted.
  int64_t GetSize() override;

  // Writes pending bytes and empties the window.
  void Flush();

  int64_t GetBufferStart() const noexcept { return BufferStart; }
  int64_t GetBufferEnd() const noexcept { return BufferEnd; }
  int32_t GetBufferSize() const noexcept { return BufferSize; }
  bool GetModified() const noexcept { return Modified; }
  bool GetBuffered() const noexcept { return Buffered; }

 private:
  // Writes pending bytes; with Reload fills the window from Position,
  // otherwise empties it at Position.
  void Sync(bool Reload);

  int64_t Position = 0;
  int64_t BufferStart = 0;
  int64_t BufferEnd = 0;
  TBytes BufferMemory;
  const int32_t BufferSize;
  bool Modified = false;
  bool Buffered = false;
  // A write-only file cannot fill the window; it only ever holds what this
  // stream wrote.
  const bool CanRead;
};

}  // namespace tavrin
