// Base64 encoder and lenient decoder (see base64.h).
//
// DecodeStream keeps the characters of an unfinished group of four in a
// carry of at most three bytes instead of seeking the input back: the decoder
// always advances (a chunk with no complete group cannot make it spin), it
// works on inputs that cannot seek, and the output is the same.
#include "base/base64.h"

#include <cstring>

#include "base/kq_errors.h"

namespace tavrin {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int8_t kSkip = -1;
constexpr int8_t kPad = -2;

struct DecodeTable {
  int8_t v[256];
  constexpr DecodeTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = kSkip;
    for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    v[static_cast<uint8_t>('=')] = kPad;
  }
};
constexpr DecodeTable kDecode;

void CheckRange(const TBytes& bytes, size_t offset, size_t count) {
  if (offset > bytes.size() || bytes.size() - offset < count) throw EKqError(seInvalidInputArgs);
}

void CheckStreams(TStream* input, TStream* output) {
  if (input == nullptr || output == nullptr || input == output) throw EKqError(seInvalidInputArgs);
}

// Reads until count bytes or the end of the stream; returns the bytes read.
size_t ReadFull(TStream& s, uint8_t* buf, size_t count) {
  size_t got = 0;
  while (got < count) {
    int64_t n = s.Read(buf + got, static_cast<int64_t>(count - got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace

void TBase64::EncodeBlock(const uint8_t* source, size_t offset, size_t count, uint8_t* target,
                          size_t targetOffset, size_t& written) {
  const uint8_t* s = source + offset;
  uint8_t* t = target + targetOffset;
  size_t full = count / 3;
  for (size_t i = 0; i < full; ++i, s += 3, t += 4) {
    uint32_t v = (static_cast<uint32_t>(s[0]) << 16) | (static_cast<uint32_t>(s[1]) << 8) | s[2];
    t[0] = static_cast<uint8_t>(kAlphabet[v >> 18]);
    t[1] = static_cast<uint8_t>(kAlphabet[(v >> 12) & 63]);
    t[2] = static_cast<uint8_t>(kAlphabet[(v >> 6) & 63]);
    t[3] = static_cast<uint8_t>(kAlphabet[v & 63]);
  }
  size_t rest = count % 3;
  if (rest != 0) {
    uint32_t v = static_cast<uint32_t>(s[0]) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(s[1]) << 8;
    t[0] = static_cast<uint8_t>(kAlphabet[v >> 18]);
    t[1] = static_cast<uint8_t>(kAlphabet[(v >> 12) & 63]);
    t[2] = rest == 2 ? static_cast<uint8_t>(kAlphabet[(v >> 6) & 63]) : '=';
    t[3] = '=';
  }
  written = EncodedLength(count);
}

TBytes TBase64::EncodeRange(const TBytes& bytes, size_t offset, size_t count) {
  CheckRange(bytes, offset, count);
  TBytes out(EncodedLength(count));
  size_t written = 0;
  if (count != 0) EncodeBlock(bytes.data(), offset, count, out.data(), 0, written);
  return out;
}

TBytes TBase64::Encode(const TBytes& bytes) { return EncodeRange(bytes, 0, bytes.size()); }

std::string TBase64::EncodeText(const TBytes& bytes) {
  return EncodeText(std::string(bytes.begin(), bytes.end()));
}

std::string TBase64::EncodeText(const std::string& bytes) {
  std::string out(EncodedLength(bytes.size()), '\0');
  size_t written = 0;
  if (!bytes.empty())
    EncodeBlock(reinterpret_cast<const uint8_t*>(bytes.data()), 0, bytes.size(),
                reinterpret_cast<uint8_t*>(out.data()), 0, written);
  return out;
}

std::string TBase64::EncodeUrl(const TBytes& bytes) {
  std::string out = EncodeText(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

bool TBase64::IsAlphabet(uint8_t c) noexcept { return kDecode.v[c] >= 0; }

void TBase64::DecodeBlock(const uint8_t* source, size_t offset, size_t count, uint8_t* target,
                          size_t targetOffset, size_t& decoded, size_t& leftover, bool& finished) {
  const uint8_t* s = source + offset;
  uint8_t* t = target + targetOffset;
  uint32_t acc = 0;
  int bits = 0;
  int inGroup = 0;
  size_t out = 0;
  size_t outAtGroup = 0;  // bytes written when the last group of four closed
  size_t inAtGroup = 0;   // input consumed when the last group of four closed
  for (size_t i = 0; i < count; ++i) {
    int8_t v = kDecode.v[s[i]];
    if (v == kSkip) continue;
    if (v == kPad) {
      finished = true;
      break;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      t[out++] = static_cast<uint8_t>(acc >> bits);
    }
    if (++inGroup == 4) {
      inGroup = 0;
      outAtGroup = out;
      inAtGroup = i + 1;
    }
  }
  decoded = finished ? out : outAtGroup;
  leftover = count - inAtGroup;
}

namespace {

// Every whole and partial group of count characters, up to the first "=".
TBytes DecodeAll(const uint8_t* source, size_t count) {
  TBytes out(count * 3 / 4);
  if (count == 0) return out;
  size_t decoded = 0, leftover = 0;
  bool finished = true;
  TBase64::DecodeBlock(source, 0, count, out.data(), 0, decoded, leftover, finished);
  out.resize(decoded);
  return out;
}

}  // namespace

TBytes TBase64::DecodeRange(const TBytes& bytes, size_t offset, size_t count) {
  CheckRange(bytes, offset, count);
  return DecodeAll(bytes.data() + offset, count);
}

TBytes TBase64::Decode(const TBytes& bytes) { return DecodeRange(bytes, 0, bytes.size()); }

TBytes TBase64::DecodeText(const std::string& text) {
  return DecodeAll(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void TBase64::EncodeStream(TStream* input, TStream* output) {
  CheckStreams(input, output);
  TBytes in(StreamChunkSize);
  TBytes text(EncodedLength(StreamChunkSize));
  for (;;) {
    size_t n = ReadFull(*input, in.data(), in.size());
    if (n == 0) break;
    size_t written = 0;
    EncodeBlock(in.data(), 0, n, text.data(), 0, written);
    output->WriteBuffer(text.data(), static_cast<int64_t>(written));
    if (n < in.size()) break;
  }
}

void TBase64::DecodeStream(TStream* input, TStream* output) {
  CheckStreams(input, output);
  // carry (at most three alphabet characters of an open group) + one chunk.
  constexpr size_t kCarryMax = 3;
  TBytes buf(kCarryMax + StreamChunkSize);
  TBytes bytes(buf.size() * 3 / 4 + 1);
  size_t carry = 0;
  for (;;) {
    size_t n = ReadFull(*input, buf.data() + carry, StreamChunkSize);
    bool last = n < StreamChunkSize;
    size_t avail = carry + n;
    if (avail == 0) break;
    size_t decoded = 0, leftover = 0;
    bool finished = last;
    DecodeBlock(buf.data(), 0, avail, bytes.data(), 0, decoded, leftover, finished);
    if (decoded != 0) output->WriteBuffer(bytes.data(), static_cast<int64_t>(decoded));
    if (finished) break;
    // Keep only the alphabet characters of the open group; skipped bytes
    // carry no data. There are at most three of them.
    carry = 0;
    for (size_t i = avail - leftover; i < avail; ++i) {
      uint8_t c = buf[i];
      if (IsAlphabet(c)) buf[carry++] = c;
    }
  }
  output->SetSize(output->GetPosition());
}

}  // namespace tavrin
