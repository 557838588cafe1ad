// File and memory streams of the run-time, both TStream.
// TFileStream owns one POSIX descriptor (closed on destruction, never
// inherited by child processes); I/O failures raise EStreamError with the
// file name and the system's reason. TMemoryStream keeps its bytes in one
// contiguous buffer; its size never exceeds the buffer and bytes between the
// old end and a write past it read as zero.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/rtl_stream.h"
#include "base/rtl_types.h"

namespace tavrin {

// Open modes of TFileStream.
enum : uint16_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmCreate = 0xFF00,  // create or truncate, read and write
};

class TFileStream : public TStream {
 public:
  // Opens FileName in Mode; a created file gets Rights (less the umask).
  // Raises EStreamError "Cannot open file "<name>". <reason>" or
  // "Cannot create file "<name>". <reason>".
  TFileStream(const std::string& FileName, uint16_t Mode, uint32_t Rights = 0666);
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;
  ~TFileStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t size) override;

  const std::string& FileName() const noexcept { return fileName_; }
  int Handle() const noexcept { return fd_; }

 private:
  [[noreturn]] void Fail(const char* what) const;

  std::string fileName_;
  int fd_ = -1;
};

class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  TMemoryStream(const TMemoryStream&) = delete;
  TMemoryStream& operator=(const TMemoryStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  // Any position >= 0 is allowed (past the end too); a negative one raises.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return static_cast<int64_t>(data_.size()); }
  // Grows with zeros or shrinks; the position stays unless past the new end.
  void SetSize(int64_t size) override;

  uint8_t* Memory() noexcept { return data_.data(); }
  const uint8_t* Memory() const noexcept { return data_.data(); }
  int64_t Size() const noexcept { return static_cast<int64_t>(data_.size()); }
  TBytes ToBytes() const { return data_; }
  void Clear() noexcept;

  // Replaces the content with the whole of Stream (from its start) / a file.
  void LoadFromStream(TStream& Stream);
  void LoadFromFile(const std::string& FileName);
  void SaveToStream(TStream& Stream) const;
  void SaveToFile(const std::string& FileName) const;

 private:
  TBytes data_;
  int64_t position_ = 0;
};

}  // namespace tavrin
