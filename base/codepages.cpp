// Code-page converters over glibc iconv, the table of code page numbers to
// iconv names, and the ANSI code page derived from LANG.
//
// Each converter keeps one iconv descriptor per direction, each behind a
// mutex; a thread that finds it busy opens a descriptor of its own for that
// call, so conversions never wait on each other. Descriptors are reset
// before every conversion. Output is UTF-16LE, the machine order of char16_t.
#include "base/codepages.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/ascii.h"

namespace tavrin {

namespace {

struct CodePageName {
  int32_t codePage;
  const char* name;
};

// Sorted by code page number (binary search).
constexpr CodePageName kCodePageNames[] = {
    {37, "IBM037"},           {437, "IBM437"},          {500, "IBM500"},
    {737, "CP737"},           {775, "CP775"},           {850, "CP850"},
    {852, "CP852"},           {855, "CP855"},           {857, "CP857"},
    {858, "CP858"},           {860, "CP860"},           {861, "CP861"},
    {862, "CP862"},           {863, "CP863"},           {864, "CP864"},
    {865, "CP865"},           {866, "CP866"},           {869, "CP869"},
    {870, "IBM870"},          {874, "CP874"},           {875, "IBM875"},
    {932, "CP932"},           {936, "CP936"},           {949, "CP949"},
    {950, "CP950"},           {1026, "IBM1026"},        {1047, "IBM1047"},
    {1140, "IBM1140"},        {1141, "IBM1141"},        {1142, "IBM1142"},
    {1143, "IBM1143"},        {1144, "IBM1144"},        {1145, "IBM1145"},
    {1146, "IBM1146"},        {1147, "IBM1147"},        {1148, "IBM1148"},
    {1149, "IBM1149"},        {1200, "UTF-16LE"},       {1201, "UTF-16BE"},
    {1250, "CP1250"},         {1251, "CP1251"},         {1252, "CP1252"},
    {1253, "CP1253"},         {1254, "CP1254"},         {1255, "CP1255"},
    {1256, "CP1256"},         {1257, "CP1257"},         {1258, "CP1258"},
    {1361, "JOHAB"},          {10000, "MACINTOSH"},     {10007, "MAC-CYRILLIC"},
    {10029, "MAC-CENTRALEUROPE"}, {10079, "MAC-IS"},    {12000, "UTF-32LE"},
    {12001, "UTF-32BE"},      {20127, "ANSI_X3.4-1968"}, {20273, "IBM273"},
    {20277, "IBM277"},        {20278, "IBM278"},        {20280, "IBM280"},
    {20284, "IBM284"},        {20285, "IBM285"},        {20290, "IBM290"},
    {20297, "IBM297"},        {20420, "IBM420"},        {20423, "IBM423"},
    {20424, "IBM424"},        {20866, "KOI8-R"},        {20871, "IBM871"},
    {20880, "IBM880"},        {20905, "IBM905"},        {20932, "EUC-JP"},
    {20936, "GB2312"},        {21025, "IBM1025"},       {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},    {28592, "ISO-8859-2"},    {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},    {28595, "ISO-8859-5"},    {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},    {28598, "ISO-8859-8"},    {28599, "ISO-8859-9"},
    {28603, "ISO-8859-13"},   {28605, "ISO-8859-15"},   {38598, "ISO-8859-8"},
    {50220, "ISO-2022-JP"},   {50221, "ISO-2022-JP"},   {50222, "ISO-2022-JP"},
    {50225, "ISO-2022-KR"},   {50227, "ISO-2022-CN"},   {51932, "EUC-JP"},
    {51936, "EUC-CN"},        {51949, "EUC-KR"},        {54936, "GB18030"},
    {65000, "UTF-7"},         {65001, "UTF-8"},
};

// The byte order is named because plain "UTF-16" would make iconv write a byte-order mark in front
// of the output.
constexpr const char* kUtf16 = "UTF-16LE";
// The value iconv_open returns on failure. It also marks a slot that has no descriptor, so it must
// never reach iconv or iconv_close.
const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);

inline bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// One iconv descriptor with the lock that serialises its use.
struct IconvSlot {
  std::mutex mu;
  iconv_t cd = kNoIconv;
  // Kept after opening so that a lease can open a second descriptor for the same direction. They
  // are read without the lock, so they must not change once the converter is built.
  std::string to, from;
};

// Use of a slot for one conversion: its own descriptor when free, otherwise
// a private one opened for this call.
class IconvLease {
 public:
  // try_lock never blocks, and slot.cd is read only when the lock is held, because a descriptor
  // carries conversion state that two threads must not share.
  explicit IconvLease(IconvSlot& slot) : slot_(slot), locked_(slot.mu.try_lock()) {
    cd_ = locked_ ? slot.cd : iconv_open(slot.to.c_str(), slot.from.c_str());
    if (cd_ == kNoIconv) {  // no private descriptor to be had: wait for the shared one
      slot.mu.lock();
      locked_ = true;
      cd_ = slot.cd;
    }
    // A call with all null arguments puts the descriptor back in its initial state, dropping a
    // shift state or partial input left by the previous conversion.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  }
  ~IconvLease() {
    // locked_ also tells who owns the descriptor: with the lock held it is the slot's and stays
    // open, otherwise it was opened for this lease and is closed here.
    if (locked_)
      slot_.mu.unlock();
    else
      iconv_close(cd_);
  }
  IconvLease(const IconvLease&) = delete;
  IconvLease& operator=(const IconvLease&) = delete;
  iconv_t cd() const { return cd_; }

 private:
  IconvSlot& slot_;
  bool locked_;
  iconv_t cd_;
};

// Output bytes with an optional ceiling; grows on demand below it.
struct ByteSink {
  TBytes buf;
  size_t used = 0;
  size_t limit;

  // Doubles the buffer, to at least 16 bytes and at most limit; false means the ceiling is
  // reached. With 10 bytes and a limit of 25 the sizes go 10, 20, 25, then false. Growing may move
  // the buffer, so callers must work out their output pointer again after each call.
  bool Grow() {
    if (buf.size() >= limit) return false;
    size_t next = std::max<size_t>(buf.size() * 2, 16);
    buf.resize(std::min(next, limit));
    return true;
  }
};

// UTF-16 -> code page through cd; stops early only at the sink's ceiling.
void IconvEncode(iconv_t cd, const char16_t* text, size_t count, ByteSink& sink) {
  // iconv takes a non-const pointer but does not write to the input. It advances in and lowers
  // inLeft past what it converted, so a later call resumes where the last one stopped.
  char* in = const_cast<char*>(reinterpret_cast<const char*>(text));
  size_t inLeft = count * 2;
  static const char16_t kQuestion[1] = {u'?'};

  // Converts "?" through the same descriptor so that shift states stay right.
  auto putReplacement = [&]() -> bool {
    for (;;) {
      char* q = const_cast<char*>(reinterpret_cast<const char*>(kQuestion));
      size_t qLeft = 2;
      char* out = reinterpret_cast<char*>(sink.buf.data()) + sink.used;
      size_t outLeft = sink.buf.size() - sink.used;
      size_t r = iconv(cd, &q, &qLeft, &out, &outLeft);
      // Updated before the result is tested, because iconv may have written output even when it
      // reports an error.
      sink.used = sink.buf.size() - outLeft;
      if (r != static_cast<size_t>(-1)) return true;
      if (errno == E2BIG) {
        if (!sink.Grow()) return false;
        continue;
      }
      // The code page has no "?" of its own, so the raw ASCII byte is stored. Without this
      // fallback the loop could not get past the bad character.
      if (sink.used == sink.buf.size() && !sink.Grow()) return false;
      sink.buf[sink.used++] = '?';
      return true;
    }
  };

  while (inLeft > 0) {
    char* out = reinterpret_cast<char*>(sink.buf.data()) + sink.used;
    size_t outLeft = sink.buf.size() - sink.used;
    size_t r = iconv(cd, &in, &inLeft, &out, &outLeft);
    sink.used = sink.buf.size() - outLeft;
    // Any result but -1 means that all the input was consumed; the value itself only counts
    // inexact conversions.
    if (r != static_cast<size_t>(-1)) break;
    // errno is saved at once because putReplacement calls iconv again and may overwrite it.
    int err = errno;
    if (err == E2BIG) {
      if (!sink.Grow()) return;
      continue;
    }
    // EILSEQ: an unmappable character or a lone surrogate; EINVAL: a high
    // surrogate cut off at the end.
    if (!putReplacement()) return;
    // Only the cut-off high surrogate is left at this point, and its "?" has been written. Calling
    // iconv again would report the same error without end.
    if (err == EINVAL) {
      inLeft = 0;
      break;
    }
    // A valid surrogate pair is one character, so it is skipped whole and gives one "?": D83D DE00
    // skips 4 bytes. A lone surrogate skips 2, and the unit after it is converted normally.
    size_t skip = 2;
    if (inLeft >= 4) {
      char16_t u0, u1;
      std::memcpy(&u0, in, 2);
      std::memcpy(&u1, in + 2, 2);
      if (IsHighSurrogate(u0) && IsLowSurrogate(u1)) skip = 4;
    }
    in += skip;
    inLeft -= skip;
  }
  // Return a stateful encoding to its initial shift state.
  for (;;) {
    char* out = reinterpret_cast<char*>(sink.buf.data()) + sink.used;
    size_t outLeft = sink.buf.size() - sink.used;
    size_t r = iconv(cd, nullptr, nullptr, &out, &outLeft);
    sink.used = sink.buf.size() - outLeft;
    // Repeats only while the buffer is too small and can still grow. Encodings without shift
    // states write nothing here.
    if (r != static_cast<size_t>(-1) || errno != E2BIG || !sink.Grow()) return;
  }
}

// Code page -> UTF-16 through cd; an invalid unit of unitSize bytes is
// skipped after its "?".
WideString IconvDecode(iconv_t cd, const uint8_t* bytes, size_t count, size_t unitSize) {
  // A first guess of one code unit per input byte plus some slack; grow covers the decoders that
  // need more.
  WideString outStr(count + 8, u'\0');
  size_t used = 0;  // in code units
  char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes));
  size_t inLeft = count;

  // Runs one iconv call and brings used up to date. The output pointer is computed on each call
  // because grow may move the string. With null arguments the same call flushes the decoder.
  auto step = [&](char** ip, size_t* il) -> size_t {
    char* out = reinterpret_cast<char*>(outStr.data() + used);
    size_t outLeft = (outStr.size() - used) * 2;
    size_t r = iconv(cd, ip, il, &out, &outLeft);
    used = outStr.size() - outLeft / 2;
    return r;
  };
  auto grow = [&]() { outStr.resize(outStr.size() * 2 + 8); };
  // Emits what a combining decoder still holds and resets the state.
  auto flush = [&]() {
    while (step(nullptr, nullptr) == static_cast<size_t>(-1) && errno == E2BIG) grow();
  };
  auto putQuestion = [&]() {
    if (used == outStr.size()) grow();
    outStr[used++] = u'?';
  };

  while (inLeft > 0) {
    if (step(&in, &inLeft) != static_cast<size_t>(-1)) break;
    int err = errno;
    if (err == E2BIG) {
      grow();
      continue;
    }
    // Comes before the "?" so that a character the decoder was still holding lands ahead of the
    // replacement, in input order.
    flush();
    putQuestion();
    // The input ends inside a character. The whole tail gives a single "?": the UTF-8 bytes E2 82
    // at the end decode to one "?", not two.
    if (err == EINVAL) {
      inLeft = 0;
      break;
    }
    // Skipping a full unit keeps UTF-16 and UTF-32 input aligned; one byte would shift everything
    // after it. The minimum stops inLeft from wrapping below zero.
    const size_t skip = std::min(unitSize, inLeft);  // EILSEQ: skip the offending unit
    in += skip;
    inLeft -= skip;
  }
  flush();
  outStr.resize(used);
  return outStr;
}

// ORs all units together, so one value of 0x80 or more leaves a high bit set: 0x41 | 0x42 is 0x43
// and passes, 0x41 | 0xE9 is 0xE9 and fails. Empty text passes.
bool AllAscii(const char16_t* text, size_t count) {
  char16_t acc = 0;
  for (size_t i = 0; i < count; ++i) acc |= text[i];
  return acc < 0x80;
}

bool AllAscii(const uint8_t* bytes, size_t count) {
  uint8_t acc = 0;
  for (size_t i = 0; i < count; ++i) acc |= bytes[i];
  return acc < 0x80;
}

}  // namespace

struct TCodePageConverter::Impl {
  IconvSlot enc;  // UTF-16LE -> code page
  IconvSlot dec;  // code page -> UTF-16LE
  // ASCII text converts to and from itself unchanged: pure-ASCII input
  // may skip iconv.
  bool asciiTransparent = false;
  // Bytes per code unit of the code page (UTF-16 and UTF-32 pages).
  size_t unitSize = 1;

  // Each descriptor is tested on its own because the constructor may give up with only one of them
  // open.
  ~Impl() {
    if (enc.cd != kNoIconv) iconv_close(enc.cd);
    if (dec.cd != kNoIconv) iconv_close(dec.cd);
  }
};

// lower_bound finds the first entry not below codePage, which may be a different page: 859 lands
// on 860, so the equality test turns it into null.
const char* CodePageToCharsetName(int32_t codePage) noexcept {
  const auto* end = std::end(kCodePageNames);
  const auto* it = std::lower_bound(std::begin(kCodePageNames), end, codePage,
                                    [](const CodePageName& e, int32_t cp) { return e.codePage < cp; });
  return (it != end && it->codePage == codePage) ? it->name : nullptr;
}

// Never reports an unknown page or a failed iconv_open: impl_ stays null, and the conversions then
// map bytes to U+0000-U+00FF directly. isSingleByte_ is false for the four listed pages only, so a
// double-byte page such as 932 has it true.
TCodePageConverter::TCodePageConverter(int32_t codePage)
    : codePage_(codePage),
      isSingleByte_(!(codePage == 1200 || codePage == 1201 || codePage == 65000 || codePage == 65001)) {
  const char* name = CodePageToCharsetName(codePage);
  if (!name) return;
  auto impl = std::make_unique<Impl>();
  impl->enc.to = name;
  impl->enc.from = kUtf16;
  impl->dec.to = kUtf16;
  impl->dec.from = name;
  impl->enc.cd = iconv_open(impl->enc.to.c_str(), impl->enc.from.c_str());
  impl->dec.cd = iconv_open(impl->dec.to.c_str(), impl->dec.from.c_str());
  if (impl->enc.cd == kNoIconv || impl->dec.cd == kNoIconv) return;  // fallback mapping
  impl->unitSize = (codePage == 1200 || codePage == 1201) ? 2 : (codePage == 12000 || codePage == 12001) ? 4 : 1;

  // Tries the 128 ASCII values one at a time in both directions and stops at the first mismatch.
  // Page 1200 fails at 0, since a single byte is half a unit and decodes to "?". The descriptors
  // are used without a lease because no other thread can see them yet, so each is reset by hand.
  bool transparent = true;
  for (int c = 0; c < 0x80 && transparent; ++c) {
    const uint8_t b = static_cast<uint8_t>(c);
    const char16_t u = static_cast<char16_t>(c);
    iconv(impl->dec.cd, nullptr, nullptr, nullptr, nullptr);
    WideString w = IconvDecode(impl->dec.cd, &b, 1, 1);
    iconv(impl->enc.cd, nullptr, nullptr, nullptr, nullptr);
    ByteSink sink{TBytes(16), 0, SIZE_MAX};
    IconvEncode(impl->enc.cd, &u, 1, sink);
    transparent = w.size() == 1 && w[0] == u && sink.used == 1 && sink.buf[0] == b;
  }
  impl->asciiTransparent = transparent;
  // Set last, so a non-null impl_ means that both descriptors are open and the ASCII test is done.
  impl_ = std::move(impl);
}

TCodePageConverter::~TCodePageConverter() = default;

// Returns the bytes written, at most destLen; text that does not fit is dropped without an error.
// iconv writes whole characters, so "é€" into 3 bytes of UTF-8 returns 2.
size_t TCodePageConverter::EncodeInto(const char16_t* text, size_t count, uint8_t* dest,
                                      size_t destLen) const {
  if (count == 0 || destLen == 0) return 0;
  // Both cases share the byte loop. On the ASCII path every unit is below 0x80, so the "?" branch
  // is reached only when there is no iconv converter.
  if (!impl_ || (impl_->asciiTransparent && AllAscii(text, count))) {
    // One byte per character: bytes U+0000-U+00FF as themselves, others "?".
    size_t o = 0;
    for (size_t i = 0; i < count && o < destLen; ++i) {
      char16_t c = text[i];
      if (c <= 0xFF) {
        dest[o++] = static_cast<uint8_t>(c);
      } else {
        // Steps over the low half so that a surrogate pair gives one "?", as it does in
        // IconvEncode.
        if (IsHighSurrogate(c) && i + 1 < count && IsLowSurrogate(text[i + 1])) ++i;
        dest[o++] = '?';
      }
    }
    return o;
  }
  // destLen is the sink's ceiling, so used cannot exceed it and the copy below fits dest.
  ByteSink sink{TBytes(std::min(destLen, count * 2 + 8)), 0, destLen};
  {
    IconvLease lease(impl_->enc);
    IconvEncode(lease.cd(), text, count, sink);
  }
  std::memcpy(dest, sink.buf.data(), sink.used);
  return sink.used;
}

TBytes TCodePageConverter::Encode(const char16_t* text, size_t count) const {
  if (count == 0) return TBytes();
  if (!impl_ || (impl_->asciiTransparent && AllAscii(text, count))) {
    // This path writes at most one byte per code unit, so count bytes are enough. The resize trims
    // the rest when pairs collapse: "a" plus one pair is 3 units but 2 bytes.
    TBytes out(count);
    out.resize(EncodeInto(text, count, out.data(), out.size()));
    return out;
  }
  ByteSink sink{TBytes(count * 2 + 8), 0, SIZE_MAX};
  {
    IconvLease lease(impl_->enc);
    IconvEncode(lease.cd(), text, count, sink);
  }
  sink.buf.resize(sink.used);
  // A member is not moved implicitly on return; without std::move the whole buffer would be
  // copied.
  return std::move(sink.buf);
}

WideString TCodePageConverter::Decode(const uint8_t* bytes, size_t count) const {
  if (count == 0) return WideString();
  // Each byte is widened to one code unit of the same value, so without a converter 0xE9 becomes
  // U+00E9.
  if (!impl_ || (impl_->asciiTransparent && AllAscii(bytes, count))) return WideString(bytes, bytes + count);
  IconvLease lease(impl_->dec);
  return IconvDecode(lease.cd(), bytes, count, impl_->unitSize);
}

// charIndex counts from 1 and byteIndex from 0. The return value is the number of bytes written,
// which may cover only part of the text when the space after byteIndex runs out.
int32_t TCodePageConverter::EncodeRange(const WideString& text, int32_t charIndex, int32_t charCount,
                                        TBytes& bytes, int32_t byteIndex) const {
  if (bytes.empty() && charCount > 0) throw EEncodingError("invalid destination array");
  if (byteIndex < 0 || static_cast<size_t>(byteIndex) > bytes.size())
    throw EEncodingError(Format("invalid destination index [%d]", byteIndex));
  // The sum is done in 64 bits so that large arguments cannot overflow. With 5 characters, index 4
  // and count 2 end at 5 and pass; count 3 ends at 6 and throws.
  if (charCount < 0 || static_cast<int64_t>(charIndex) + charCount - 1 > static_cast<int64_t>(text.size()))
    throw EEncodingError(Format("invalid count [%d]", charCount));
  if (charIndex < 1) throw EEncodingError(Format("character index out of bounds [%d]", charIndex));
  size_t written = EncodeInto(text.data() + (charIndex - 1), static_cast<size_t>(charCount),
                              bytes.data() + byteIndex, bytes.size() - static_cast<size_t>(byteIndex));
  return static_cast<int32_t>(written);
}

WideString TCodePageConverter::DecodeRange(const TBytes& bytes, int32_t index, int32_t count) const {
  // Tested before the index, so an empty request succeeds whatever index it carries.
  if (count <= 0) return WideString();
  if (index < 0 || static_cast<size_t>(index) > bytes.size())
    throw EEncodingError(Format("invalid destination index [%d]", index));
  // The index check above guarantees that this unsigned subtraction does not wrap.
  if (static_cast<size_t>(count) > bytes.size() - static_cast<size_t>(index))
    throw EEncodingError(Format("invalid count [%d]", count));
  return Decode(bytes.data() + index, static_cast<size_t>(count));
}

namespace {

struct LangCodePage {
  const char* key;
  int32_t codePage;
};

// Keys are lower case and hold the part of the name before "_". The table is scanned in order, so
// it need not be sorted; a language missing from it gets 1252.
constexpr LangCodePage kLanguageTable[] = {
    {"th", 874},      {"ja", 932},      {"ko", 949},      {"cs", 1250},      {"hr", 1250},
    {"hu", 1250},     {"pl", 1250},     {"ro", 1250},     {"sk", 1250},      {"sl", 1250},
    {"sq", 1250},     {"sr-latn", 1250}, {"az-cyrl", 1251}, {"be", 1251},    {"bg", 1251},
    {"kk", 1251},     {"mk", 1251},     {"ru", 1251},     {"sr-cyrl", 1251}, {"uk", 1251},
    {"uz-cyrl", 1251}, {"el", 1253},    {"az-latn", 1254}, {"tr", 1254},     {"uz-latn", 1254},
    {"he", 1255},     {"ar", 1256},     {"fa", 1256},     {"pa-arab", 1256}, {"ur", 1256},
    {"uz-arab", 1256}, {"et", 1257},    {"lt", 1257},     {"lv", 1257},      {"vi", 1258},
};

// Chinese keys keep the region because it decides between 936 and 950: "zh_TW" gives 950, "zh_SG"
// gives 936.
constexpr LangCodePage kChineseTable[] = {
    {"zh_cn", 936}, {"zh_hk", 950}, {"zh-hans_hk", 936}, {"zh_mo", 950},
    {"zh-hans_mo", 936}, {"zh_sg", 936}, {"zh_tw", 950},
};

std::string CutBefore(const std::string& s, char c) {
  size_t p = s.find(c);
  return p == std::string::npos ? s : s.substr(0, p);
}

}  // namespace

// Null counts as "en_US", which gives 1252 because "en" is in no table. "tr_TR" is cut to "tr" and
// gives 1254.
int32_t AnsiCodePageFromLang(const char* lang) {
  std::string name = lang ? lang : "en_US";
  size_t dot = name.find('.');
  if (dot != std::string::npos) name = name.substr(0, dot) + ".utf8";

  const std::string key = CutBefore(LowerCaseAscii(name), '_');
  // The empty test must come first, as key[0] is read right after it.
  if (key.empty() || key[0] < 'a' || key[0] > 'z') return 1252;
  if (key[0] != 'z') {
    for (const auto& e : kLanguageTable)
      if (key == e.key) return e.codePage;
    return 1252;
  }
  const std::string zh = CutBefore(LowerCaseAscii(name), '@');
  for (const auto& e : kChineseTable)
    if (zh == e.key) return e.codePage;
  // A "zh" name without a table match gets 936, while other languages in z, such as "zu_ZA", get
  // 1252. The size test keeps a bare "z" from being read past its end.
  return (zh.size() >= 2 && zh[1] == 'h') ? 936 : 1252;
}

}  // namespace tavrin
