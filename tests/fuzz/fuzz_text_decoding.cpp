// Fuzz target: text decoding and encoding: UTF-8 to UTF-16 and back,
// UTF-16 (both byte orders) to UTF-8, the code-page encodings the
// collations of a server select, conversions between encodings, and the
// range operations that check their arguments.
//
// Input: byte 0 mode (0 UTF-8, 1 UTF-16, 2 a code page, 3 conversion between
// two code pages, 4 range operations), byte 1 the code page choice (an
// index into the table below; mode 3 uses its two halves), then the bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/encoding.h"
#include "base/rtl_exception.h"
#include "fuzz_support.h"

namespace tavrin::fuzz {
namespace {

const int32_t kCodePages[16] = {1252, 1250, 1251, 1253, 1254, 1255, 1256, 1257,
                                1258, 874,  932,  936,  949,  950,  1200, 1201};

Encoding& Pick(uint8_t I) {
  switch (I & 0x13) {
    case 0x10: return Encoding::UTF8();
    case 0x11: return Encoding::ASCII();
    case 0x12: return Encoding::ANSI();
    default: return Encoding::GetEncoding(kCodePages[I & 0x0F]);
  }
}

}  // namespace
}  // namespace tavrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tavrin;
  using namespace tavrin::fuzz;
  TInput in(Data, Size);
  const uint8_t mode = in.Byte() % 5;
  const uint8_t page = in.Byte();
  const Bytes bytes = in.TakeRest();
  const std::string text(bytes.begin(), bytes.end());
  try {
    switch (mode) {
      case 0: {
        const WideString w = Utf8DecodeToWide(bytes.data(), bytes.size());
        const std::string back = Utf8EncodeWide(w);
        // Well-formed UTF-8 survives the round trip unchanged.
        if (Utf8EncodeWide(Utf8DecodeToWide(back)) != back) __builtin_trap();
        (void)Encoding::UTF8().GetWideString(bytes);
        (void)Pick(page).GetBytes(text);
        break;
      }
      case 1: {
        WideString w(bytes.size() / 2, u'\0');
        for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        (void)Utf8EncodeWide(w);
        (void)Encoding::Unicode().GetString(bytes);
        (void)Encoding::BigEndianUnicode().GetWideString(bytes);
        (void)Encoding::UTF8().GetBytesWide(w);
        (void)Pick(page).GetBytesWide(w);
        break;
      }
      case 2: {
        Encoding& e = Pick(page);
        const WideString w = e.GetWideString(bytes);
        (void)e.GetString(bytes);
        (void)e.GetBytesWide(w);
        break;
      }
      case 3:
        (void)Encoding::Convert(Pick(page), Pick(static_cast<uint8_t>(page >> 4)), bytes);
        break;
      case 4: {
        // Arguments from the input; the checking operations refuse what is
        // out of range, the others are called within the text.
        TInput args(bytes.data(), bytes.size());
        const int32_t charIndex = static_cast<int16_t>(args.Word());
        const int32_t charCount = static_cast<int16_t>(args.Word());
        const int32_t byteIndex = static_cast<int16_t>(args.Word());
        const Bytes restBytes = args.TakeRest();
        const std::string rest(restBytes.begin(), restBytes.end());
        TBytes dest(static_cast<size_t>(page), 0);
        Encoding& e = Pick(page & 0x0F);
        if (&e != &Encoding::Unicode() && &e != &Encoding::BigEndianUnicode()) {
          try {
            (void)e.GetBytesRange(rest, charIndex, charCount, dest, byteIndex);
          } catch (const Exception& ex) {
            NoteRefusal("text_decoding", ex.Message());
          }
          try {
            (void)e.GetBytesWideRange(Utf8DecodeToWide(rest), charIndex, charCount, dest, byteIndex);
          } catch (const Exception& ex) {
            NoteRefusal("text_decoding", ex.Message());
          }
        }
        try {
          (void)Encoding::UTF8().GetBytesWideRange(Utf8DecodeToWide(rest), charIndex, charCount, dest, byteIndex);
        } catch (const Exception& ex) {
          NoteRefusal("text_decoding", ex.Message());
        }
        if (!restBytes.empty()) {
          const int32_t index = static_cast<int32_t>(static_cast<uint32_t>(charIndex) % restBytes.size());
          const int32_t count = static_cast<int32_t>(static_cast<uint32_t>(charCount) % (restBytes.size() - index + 1));
          (void)e.GetStringRange(restBytes, index, count);
          (void)e.GetWideStringRange(restBytes, index, count);
          (void)Encoding::ConvertRange(e, Encoding::UTF8(), restBytes, index, count);
        }
        break;
      }
    }
  } catch (const Exception& e) {
    NoteRefusal("text_decoding", e.Message());
  }
  return 0;
}
