// Helpers of the crypto tests (see crypto_test_util.h).
#include "crypto_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

namespace tavrin::testing {

// Each step gives 8 bytes, lowest byte first. A count of 10 takes 8 bytes from the first word and
// 2 from the second, so a shorter result is a prefix of a longer one with the same seed.
TBytes PseudoRandomBytes(size_t count, uint64_t seed) {
  TBytes out(count);
  uint64_t x = seed;
  for (size_t i = 0; i < count; i += 8) {
    x += 0x9e3779b97f4a7c15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    for (size_t j = 0; j < 8 && i + j < count; ++j) out[i + j] = static_cast<uint8_t>(z >> (8 * j));
  }
  return out;
}

std::string ToHex(const uint8_t* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // The high half comes first: 0x9C gives '9', then 'c'.
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

std::string ToHex(const TBytes& b) { return ToHex(b.data(), b.size()); }

TBytes FromString(const std::string& s) { return TBytes(s.begin(), s.end()); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Blank lines inside the text are kept, but a final line end adds no empty entry: "a\r\n\nb\n"
  // gives "a", "" and "b".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

std::vector<std::string> WriteMessages(const ScratchDir& dir, const std::vector<TBytes>& messages) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < messages.size(); ++i) paths.push_back(dir.Write("m" + std::to_string(i), messages[i]));
  return paths;
}

int64_t TestStream::Read(void* buffer, int64_t count) {
  // Seek may leave the position past the end; returning here keeps the remaining length below
  // positive.
  if (count <= 0 || pos_ >= static_cast<int64_t>(data_.size())) return 0;
  // max_read_ forces short reads. It is capped before the cast because SIZE_MAX would turn into
  // -1.
  int64_t n = std::min<int64_t>({count, static_cast<int64_t>(data_.size()) - pos_,
                                 static_cast<int64_t>(std::min<size_t>(max_read_, INT64_MAX))});
  std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

int64_t TestStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  size_t end = static_cast<size_t>(pos_) + static_cast<size_t>(count);
  // Writing past the end fills the gap with zeros: 3 bytes of data, position 5 and count 2 give 7
  // bytes.
  if (end > data_.size()) data_.resize(end);
  std::memcpy(data_.data() + pos_, buffer, static_cast<size_t>(count));
  pos_ += count;
  return count;
}

int64_t TestStream::Seek(int64_t offset, TSeekOrigin origin) {
  if (!seekable_) {
    if (origin == soCurrent && offset == 0) return pos_;
    throw EStreamError("stream cannot seek");
  }
  int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? pos_ : static_cast<int64_t>(data_.size());
  // Checked before pos_ changes, so a refused seek leaves the position as it was.
  if (base + offset < 0) throw EStreamError("negative position");
  pos_ = base + offset;
  return pos_;
}

int64_t TestStream::GetSize() {
  if (!seekable_) throw EStreamError("stream has no size");
  return static_cast<int64_t>(data_.size());
}

void TestStream::SetSize(int64_t size) {
  if (!seekable_) throw EStreamError("stream has no size");
  data_.resize(static_cast<size_t>(size));
  // Shrinking pulls the position back to the new end.
  if (pos_ > size) pos_ = size;
}

}  // namespace tavrin::testing
