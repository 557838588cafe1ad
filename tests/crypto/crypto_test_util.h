// Helpers of the crypto tests: deterministic pseudo-random bytes, hex, a
// scratch directory, and running an outside oracle (python3, openssl, perl)
// on files the test writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "base/rtl_stream.h"
#include "base/rtl_types.h"

namespace tavrin::testing {

// splitmix64 stream: the same bytes for the same seed on every run.
TBytes PseudoRandomBytes(size_t count, uint64_t seed);
std::string ToHex(const TBytes& b);
std::string ToHex(const uint8_t* p, size_t n);
TBytes FromString(const std::string& s);

// Splits text into lines without their line ends.
std::vector<std::string> Lines(const std::string& text);

// Writes each message to a file in dir and returns the file paths in order.
std::vector<std::string> WriteMessages(const ScratchDir& dir, const std::vector<TBytes>& messages);

// In-memory stream; with seekable false its Seek accepts only the queries
// (offset 0 from the current position) a forward-only pipe can answer, and
// GetSize/SetSize raise.
class TestStream : public TStream {
 public:
  explicit TestStream(TBytes data = {}, bool seekable = true, size_t maxRead = SIZE_MAX)
      : data_(std::move(data)), seekable_(seekable), max_read_(maxRead) {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t size) override;
  const TBytes& Data() const { return data_; }
  int64_t Position() const { return pos_; }

 private:
  TBytes data_;
  bool seekable_;
  size_t max_read_;
  int64_t pos_ = 0;
};

}  // namespace tavrin::testing
