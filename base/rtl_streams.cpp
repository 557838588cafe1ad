// File and memory streams. The file stream retries reads and writes
// interrupted by signals and reports every other failure with the file name.
#include "base/rtl_streams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin {

// ---------------------------------------------------------------------------
// TFileStream

TFileStream::TFileStream(const std::string& FileName, uint16_t Mode, uint32_t Rights)
    : fileName_(FileName) {
  int flags = O_CLOEXEC;
  // The high byte selects creation; the access bits in the low byte are looked at only when an
  // existing file is opened.
  bool create = (Mode & 0xFF00) == fmCreate;
  if (create) {
    flags |= O_RDWR | O_CREAT | O_TRUNC;
  } else {
    switch (Mode & 0x0003) {
      case fmOpenWrite: flags |= O_WRONLY; break;
      case fmOpenReadWrite: flags |= O_RDWR; break;
      default: flags |= O_RDONLY; break;
    }
  }
  do {
    fd_ = ::open(FileName.c_str(), flags, static_cast<mode_t>(Rights));
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    // errno is copied at once because building the message may call functions that overwrite it.
    int err = errno;
    throw EStreamError(Format(create ? "Cannot create file \"%s\". %s" : "Cannot open file \"%s\". %s",
                              FileName.c_str(), std::strerror(err)));
  }
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

void TFileStream::Fail(const char* what) const {
  // Callers must come here straight after the failed system call, while errno still holds its
  // reason.
  int err = errno;
  throw EStreamError(Format("%s \"%s\": %s", what, fileName_.c_str(), std::strerror(err)));
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  for (;;) {
    // The result may be shorter than count, and 0 means the end of the file; ReadBuffer loops over
    // short reads for callers that need every byte.
    ssize_t n = ::read(fd_, buffer, static_cast<size_t>(std::min<int64_t>(count, SSIZE_MAX)));
    if (n >= 0) return n;
    if (errno != EINTR) Fail("Cannot read file");
  }
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  for (;;) {
    ssize_t n = ::write(fd_, buffer, static_cast<size_t>(std::min<int64_t>(count, SSIZE_MAX)));
    if (n >= 0) return n;
    if (errno != EINTR) Fail("Cannot write file");
  }
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = origin == soCurrent ? SEEK_CUR : (origin == soEnd ? SEEK_END : SEEK_SET);
  off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (pos < 0) Fail("Cannot seek in file");
  return pos;
}

int64_t TFileStream::GetSize() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) Fail("Cannot get size of file");
  return st.st_size;
}

void TFileStream::SetSize(int64_t size) {
  if (size < 0) throw EStreamError("Invalid stream size");
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) Fail("Cannot set size of file");
  // ftruncate leaves the file offset alone, so a position beyond the new end is pulled back to it,
  // as TMemoryStream::SetSize does too.
  if (Seek(0, soCurrent) > size) Seek(size, soBeginning);
}

// ---------------------------------------------------------------------------
// TMemoryStream

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  int64_t size = Size();
  // Seek may have left the position past the end; without this test the remaining length would be
  // negative.
  if (count <= 0 || position_ >= size) return 0;
  int64_t n = std::min(count, size - position_);
  std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // Tested by subtraction before the addition, since position_ + count itself could overflow.
  if (position_ > std::numeric_limits<int64_t>::max() - count) throw EStreamError("Stream too large");
  int64_t end = position_ + count;
  // The buffer grows only when the write passes its end. With 4 bytes held and the position at 10,
  // writing 2 bytes makes the size 12 and leaves bytes 4 to 9 zero.
  if (end > Size()) {
    try {
      data_.resize(static_cast<size_t>(end));
    } catch (const std::bad_alloc&) {
      throw EOutOfMemory("Out of memory while expanding memory stream");
    } catch (const std::length_error&) {
      throw EOutOfMemory("Out of memory while expanding memory stream");
    }
  }
  // Reached only once the buffer is large enough, so a failed expansion leaves both position and
  // content as they were.
  std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == soCurrent ? position_ : (origin == soEnd ? Size() : 0);
  // base is never negative, so adding a negative offset cannot overflow; a positive offset is
  // checked against the maximum before it is added.
  if ((offset < 0 && base + offset < 0) ||
      (offset > 0 && base > std::numeric_limits<int64_t>::max() - offset))
    throw EStreamError("Invalid stream position");
  position_ = base + offset;
  return position_;
}

void TMemoryStream::SetSize(int64_t size) {
  if (size < 0) throw EStreamError("Invalid stream size");
  try {
    data_.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory("Out of memory while expanding memory stream");
  } catch (const std::length_error&) {
    throw EOutOfMemory("Out of memory while expanding memory stream");
  }
  if (position_ > size) position_ = size;
}

void TMemoryStream::Clear() noexcept {
  // Swapping with an empty temporary releases the memory, whereas clear() would keep the capacity.
  TBytes().swap(data_);
  position_ = 0;
}

void TMemoryStream::LoadFromStream(TStream& Stream) {
  Stream.SetPosition(0);
  int64_t size = Stream.GetSize();
  // The old content is given up before reading starts, so if ReadBuffer raises, the stream already
  // has the new size.
  SetSize(size);
  if (size > 0) Stream.ReadBuffer(data_.data(), size);
  position_ = 0;
}

void TMemoryStream::LoadFromFile(const std::string& FileName) {
  TFileStream f(FileName, fmOpenRead);
  LoadFromStream(f);
}

void TMemoryStream::SaveToStream(TStream& Stream) const {
  // The whole buffer is written at the target's current position; this stream's own position
  // neither matters nor moves.
  if (!data_.empty()) Stream.WriteBuffer(data_.data(), Size());
}

void TMemoryStream::SaveToFile(const std::string& FileName) const {
  TFileStream f(FileName, fmCreate);
  SaveToStream(f);
}

}  // namespace tavrin
