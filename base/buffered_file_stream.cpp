// The buffered file stream. Small reads and writes go through the window;
// reads and writes of at least a window's size, seeks from the end and
// shrinking resizes write the pending bytes first and then go to the file.
#include "base/buffered_file_stream.h"

#include <algorithm>
#include <cstring>

namespace tavrin {

namespace {

// Checked before the file is opened: fmCreate would already truncate it.
const std::string& CheckedFileName(const std::string& FileName, int32_t BufferSize) {
  if (BufferSize < 0) throw EStreamError("Invalid buffer size");
  return FileName;
}

bool ModeCanRead(uint16_t Mode) { return (Mode & 0xFF00) == fmCreate || (Mode & 0x0003) != fmOpenWrite; }

}  // namespace

TBufferedFileStream::TBufferedFileStream(const std::string& FileName, uint16_t Mode, uint32_t Rights,
                                         int32_t ABufferSize)
    : TFileStream(CheckedFileName(FileName, ABufferSize), Mode, Rights),
      BufferMemory(static_cast<size_t>(ABufferSize)),
      BufferSize(ABufferSize),
      CanRead(ModeCanRead(Mode)) {
  Buffered = true;
  Sync(true);
}

TBufferedFileStream::TBufferedFileStream(const std::string& FileName, uint16_t Mode, int32_t ABufferSize)
    : TBufferedFileStream(FileName, Mode, 0666, ABufferSize) {}

TBufferedFileStream::~TBufferedFileStream() {
  try {
    Sync(false);
  } catch (...) {
    // Nothing can be raised from here; callers who must know call Flush.
  }
}

void TBufferedFileStream::Flush() { Sync(false); }

void TBufferedFileStream::Sync(bool Reload) {
  if (Modified) {
    TFileStream::Seek(BufferStart, soBeginning);
    const uint8_t* p = BufferMemory.data();
    int64_t left = BufferEnd - BufferStart;
    while (left > 0) {
      int64_t n = TFileStream::Write(p, left);
      if (n <= 0) throw EStreamError("Stream write error");
      p += n;
      left -= n;
    }
    Modified = false;
  }
  // Emptied first, so that a failing seek or read leaves no stale window.
  BufferStart = BufferEnd = TFileStream::Seek(Position, soBeginning);
  if (!Reload || !CanRead) return;
  while (BufferEnd - BufferStart < BufferSize) {
    int64_t n = TFileStream::Read(BufferMemory.data() + (BufferEnd - BufferStart), BufferSize - (BufferEnd - BufferStart));
    if (n <= 0) break;
    BufferEnd += n;
  }
}

int64_t TBufferedFileStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  // A write-only file: the file's own read gives its own error.
  if (!CanRead) return TFileStream::Read(Buffer, Count);
  if (Count >= BufferSize) {
    Sync(false);
    int64_t n = TFileStream::Read(Buffer, Count);
    Position += n;
    return n;
  }
  if (Position < BufferStart || Position + Count > BufferEnd) Sync(true);
  Count = std::max<int64_t>(0, std::min(Count, BufferEnd - Position));
  if (Count > 0) std::memcpy(Buffer, BufferMemory.data() + (Position - BufferStart), static_cast<size_t>(Count));
  Position += Count;
  return Count;
}

int64_t TBufferedFileStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  if (Count >= BufferSize) {
    Sync(false);
    int64_t n = TFileStream::Write(Buffer, Count);
    Position += n;
    return n;
  }
  // Past BufferEnd the window holds no file bytes between the two: start
  // it afresh rather than write back bytes it never read.
  if (Position < BufferStart || Position > BufferEnd || Position + Count > BufferStart + BufferSize) Sync(true);
  std::memcpy(BufferMemory.data() + (Position - BufferStart), Buffer, static_cast<size_t>(Count));
  Modified = true;
  Position += Count;
  if (BufferEnd < Position) BufferEnd = Position;
  return Count;
}

int64_t TBufferedFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  if (!Buffered) {
    Position = TFileStream::Seek(Offset, Origin);
    return Position;
  }
  if (Origin == soEnd) {
    Sync(false);
    Position = TFileStream::Seek(Offset, soEnd);
    BufferStart = BufferEnd = Position;
    return Position;
  }
  int64_t target = Offset;
  if (Origin == soCurrent && __builtin_add_overflow(Position, Offset, &target))
    throw EStreamError("Invalid stream position");
  if (target < BufferStart || target > BufferEnd) {
    // The file judges the new position (a negative one raises) before the
    // stream takes it.
    const int64_t old = Position;
    Position = target;
    try {
      Sync(false);
    } catch (...) {
      Position = old;
      throw;
    }
  }
  Position = target;
  return Position;
}

void TBufferedFileStream::SetSize(int64_t NewSize) {
  if (NewSize < BufferEnd) Sync(false);
  // The resize's own seeks go to the file; the stream then keeps its
  // position, cut back to the new end, as the file stream does.
  const int64_t keep = Position;
  Buffered = false;
  try {
    TFileStream::SetSize(NewSize);
  } catch (...) {
    Buffered = true;
    Position = keep;
    throw;
  }
  Buffered = true;
  Position = std::min(keep, NewSize);
}

int64_t TBufferedFileStream::GetSize() {
  const int64_t size = TFileStream::GetSize();
  return Modified ? std::max(size, BufferEnd) : size;
}

}  // namespace tavrin
