// Byte, blob, GUID and variant primitives of the converters: byte copies into
// buffers, length-prefixed buffers and string-heap blocks, bytes as 8-bit and
// UTF-16 text, writes into and reads out of blobs, GUID text and bytes, and
// the raw data of a variant.
// Invariants: a copy never writes behind the room the caller gave nor reads
// an old heap block beyond its size; a blob is reached only through an
// assigned handle in its cell (else EAssertionFailed); GUID bytes follow the
// text order (first digit pair = first byte); a failing GUID decode never
// reports success.
#include <cstring>
#include <limits>

#include "base/byte_conv.h"
#include "base/cr_functions.h"
#include "base/encoding.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "base/rtl_variant.h"
#include "memdata/blob.h"
#include "memdata/dac_utils.h"
#include "memdata/string_heap.h"
#include "typemap/converter_primitives.h"

namespace tavrin {

namespace {

// Every offset in this file is a byte offset, and C++ allows no arithmetic on void pointers, so
// both overloads turn them into byte pointers, one of them keeping const.
const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }
uint8_t* Bytes(void* p) { return static_cast<uint8_t*>(p); }

// TextToGuid puts this in place of a text the parser refuses when errors are ignored. Two braces,
// 32 digits and 4 dashes make 38 characters, the same number it sets as DestLen.
const char kZeroGuid[] = "{00000000-0000-0000-0000-000000000000}";

// Steps 1-3 of the byte copies. Write false: nothing is to be written.
TConvertStatus PlanCopy(int32_t SourceOffset, int32_t& SourceLen, int32_t DestOffset, int32_t& DestLen, bool Ignore,
                        int32_t& Count, bool& Write) {
  // SourceLen leaves here as the number of bytes behind SourceOffset, even when fewer are copied,
  // so the caller can see how much there was. An offset beyond the source gives 0.
  SourceLen -= SourceOffset;
  if (SourceLen < 0) SourceLen = 0;
  const int32_t room = DestLen - DestOffset;
  // DestLen holds the bare room from here on. A caller that writes replaces it with DestOffset +
  // Count; one that is refused returns with the room in it. Example: DestLen 8 and DestOffset 3
  // leave room 5, and for 7 source bytes a refused copy returns DestLen 5, an ignored one writes 5
  // bytes and returns 8.
  DestLen = room;
  Write = true;
  // A negative room fails this test even for an empty source, so a DestOffset behind the end of
  // the destination is reported as truncated with Count 0.
  if (room >= SourceLen) {
    Count = SourceLen;
    return csSuccess;
  }
  Count = room < 0 ? 0 : room;
  Write = Ignore;
  return csBinaryTruncated;
}

// A new heap block of Prefix + Count + Extra bytes that starts with the first
// Prefix bytes behind Skip bytes of the old block (zeros where the old block
// is shorter or missing). The old block is left to the caller.
uint8_t* NewBlockWithPrefix(TStringHeap& Heap, void* Old, int32_t Skip, int32_t Prefix, int32_t Count,
                            int32_t Extra) {
  // Skip is not part of the requested size. A caller that passes Skip 2 must also pass an Extra of
  // at least 2, or its last bytes would land behind the block.
  uint8_t* block = Bytes(Heap.NewBuf(Prefix + Count + Extra));
  if (Prefix > 0) {
    // Only what the old block really has behind Skip is copied. With BufSize 5, Skip 2 and Prefix
    // 4, three bytes are copied and the fourth is zeroed. The Skip bytes themselves stay unset
    // here; the callers store the length word there.
    int32_t have = Old ? TStringHeap::BufSize(Old) - Skip : 0;
    if (have > Prefix) have = Prefix;
    if (have < 0) have = 0;
    if (have > 0) std::memcpy(block + Skip, Bytes(Old) + Skip, static_cast<size_t>(have));
    std::memset(block + Skip + have, 0, static_cast<size_t>(Prefix - have));
  }
  return block;
}

// The cell holds the blob's pointer, not its data. Load reads it by copying bytes, so the cell may
// be unaligned.
TBlob* BlobOf(const void* Cell) {
  TBlob* blob = Load<TBlob*>(Cell);
  if (!blob) throw EAssertionFailed("Blob is not assigned");
  return blob;
}

// A wrong mode raises whatever the caller's IgnoreErrors says, because reading 8-bit text as
// UTF-16 or the reverse would give no usable value to deliver.
void RequireMode(const TBlob* Blob, bool Unicode) {
  if (Blob->IsUnicode() != Unicode) throw EAssertionFailed("Blob is in the wrong text mode");
}

// Writing into a blob (sizes in units of UnitSize bytes).
TConvertStatus WriteBlob(TBlob* Blob, const uint8_t* Data, int32_t UnitSize, int32_t& SourceLen, int32_t DestOffset,
                         int32_t& DestLen, bool Ignore, TConvertStatus Truncated) {
  // SourceLen, DestOffset and DestLen count units; only the call of Write turns them into bytes.
  // With UnitSize 2, DestLen 10, DestOffset 4 and SourceLen 8, the limit is 6 units, so 12 bytes
  // go to byte 8 and DestLen ends as 10.
  if (SourceLen < 0) SourceLen = 0;
  int32_t count = SourceLen;
  TConvertStatus st = csSuccess;
  // A DestLen of 0 or less means no limit, unlike in the buffer copies, where it leaves no room.
  if (DestLen > 0) {
    int32_t limit = DestLen - DestOffset;
    if (limit < 0) limit = 0;
    if (limit < SourceLen) {
      st = Truncated;
      if (!Ignore) return st;
      count = limit;
    }
  }
  // Comes after the limit test, so a refused write leaves the blob untouched, and before Clear and
  // Write, the two calls that change its content.
  Blob->SetRollbackEnabled();
  // Offset 0 starts a new value, so nothing of a longer old one may remain behind the new end. Any
  // other offset continues the value and keeps what is there.
  if (DestOffset == 0) Blob->Clear();
  Blob->Write(DestOffset * UnitSize, count * UnitSize, Data);
  // The end position in units, not the number written by this call, so a caller can pass it on as
  // the next DestOffset.
  DestLen = DestOffset + count;
  return st;
}

// The rest of a blob after Offset units, cut to the text limit.
TConvertStatus PlanBlobText(int32_t Available, int32_t DestOffset, int32_t DestLen, int32_t& Count) {
  Count = Available < 0 ? 0 : Available;
  // A DestOffset exactly one above DestLen is the sign for "no limit", for example DestLen -1 with
  // DestOffset 0. Any other offset behind DestLen gives limit 0, so this test has to come before
  // the subtraction.
  if (DestOffset == DestLen + 1) return csSuccess;
  int32_t limit = DestLen - DestOffset;
  if (limit < 0) limit = 0;
  if (Count <= limit) return csSuccess;
  // The cut is planned whether or not errors are ignored, as no flag comes in here. The readers
  // return the shortened text with the status and leave the decision to their caller.
  Count = limit;
  return csStringTruncated;
}

// Strict hexadecimal digit; -1 otherwise.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Byte copies.

TConvertStatus TDataConverterPrimitives::CopyBytesToBuffer(const void* Source, int32_t SourceOffset,
                                                           int32_t& SourceLen, void* Dest, int32_t DestOffset,
                                                           int32_t& DestLen, bool IgnoreErrors) {
  // PlanCopy sets count and write on every path, so both may start unset.
  int32_t count;
  bool write;
  const TConvertStatus st = PlanCopy(SourceOffset, SourceLen, DestOffset, DestLen, IgnoreErrors, count, write);
  if (!write) return st;
  // With nothing to copy neither pointer is touched, so an empty value may come with a null
  // Source.
  if (count > 0) std::memcpy(Bytes(Dest) + DestOffset, Bytes(Source) + SourceOffset, static_cast<size_t>(count));
  DestLen = DestOffset + count;
  return st;
}

// The destination is a 16-bit length followed by the data. DestOffset and DestLen count data bytes
// only, so Dest needs two bytes more than DestLen.
TConvertStatus TDataConverterPrimitives::CopyBytesToVarBuffer(const void* Source, int32_t SourceOffset,
                                                              int32_t& SourceLen, void* Dest, int32_t DestOffset,
                                                              int32_t& DestLen, bool IgnoreErrors) {
  int32_t count;
  bool write;
  const TConvertStatus st = PlanCopy(SourceOffset, SourceLen, DestOffset, DestLen, IgnoreErrors, count, write);
  if (!write) return st;
  // The stored length covers the DestOffset bytes already in the buffer as well as the new ones.
  // Appending 3 bytes at offset 4 stores 7.
  Store<uint16_t>(Dest, static_cast<uint16_t>(DestOffset + count));
  if (count > 0)
    std::memcpy(Bytes(Dest) + 2 + DestOffset, Bytes(Source) + SourceOffset, static_cast<size_t>(count));
  DestLen = DestOffset + count;
  return st;
}

// A heap value is never changed in place. A new block gets the kept prefix and the new bytes, and
// the cell is switched to it at the end. The prefix is the DestOffset bytes in front of the new
// data, taken from the old block.
TConvertStatus TDataConverterPrimitives::CopyBytesToHeap(TStringHeap& Heap, const void* Source, int32_t SourceOffset,
                                                         int32_t& SourceLen, void* DestCell, int32_t DestOffset,
                                                         int32_t& DestLen, bool IgnoreErrors) {
  int32_t count;
  bool write;
  const TConvertStatus st = PlanCopy(SourceOffset, SourceLen, DestOffset, DestLen, IgnoreErrors, count, write);
  if (!write) return st;
  const int32_t prefix = DestOffset > 0 ? DestOffset : 0;
  void* old = Load<void*>(DestCell);
  uint8_t* block = NewBlockWithPrefix(Heap, old, 0, prefix, count, 1);
  if (count > 0) std::memcpy(block + prefix, Bytes(Source) + SourceOffset, static_cast<size_t>(count));
  // This is the extra byte asked for above. It ends the data with a zero, is not counted in
  // DestLen, and gives even an empty value a block of its own.
  block[prefix + count] = 0;
  // The old block may go only now: the prefix was copied out of it, and Source may point into it
  // too. Until the new block is complete the cell still refers to the old one.
  if (old) Heap.DisposeBuf(old);
  Store<void*>(DestCell, block);
  DestLen = DestOffset + count;
  return st;
}

// Works as CopyBytesToHeap does, but the block starts with a 16-bit length and has no zero behind
// the data. The Extra of 2 pays for the length word that Skip leaves free.
TConvertStatus TDataConverterPrimitives::CopyVarBytesToHeap(TStringHeap& Heap, const void* Source,
                                                            int32_t SourceOffset, int32_t& SourceLen, void* DestCell,
                                                            int32_t DestOffset, int32_t& DestLen, bool IgnoreErrors) {
  int32_t count;
  bool write;
  const TConvertStatus st = PlanCopy(SourceOffset, SourceLen, DestOffset, DestLen, IgnoreErrors, count, write);
  if (!write) return st;
  const int32_t prefix = DestOffset > 0 ? DestOffset : 0;
  void* old = Load<void*>(DestCell);
  uint8_t* block = NewBlockWithPrefix(Heap, old, 2, prefix, count, 2);
  // Has to be stored here, since NewBlockWithPrefix leaves the first two bytes unset. It counts
  // the kept prefix too.
  Store<uint16_t>(block, static_cast<uint16_t>(prefix + count));
  if (count > 0) std::memcpy(block + 2 + prefix, Bytes(Source) + SourceOffset, static_cast<size_t>(count));
  if (old) Heap.DisposeBuf(old);
  Store<void*>(DestCell, block);
  DestLen = DestOffset + count;
  return st;
}

TConvertStatus TDataConverterPrimitives::CopyBytesToBufferWhole(const void* Source, int32_t& SourceLen, void* Dest,
                                                                int32_t& DestLen, bool IgnoreErrors) {
  // With both offsets 0 the room equals DestLen, so a refused copy leaves DestLen as the caller
  // gave it, and a done one sets it to the bytes written. The same holds for the three whole-value
  // forms below.
  return CopyBytesToBuffer(Source, 0, SourceLen, Dest, 0, DestLen, IgnoreErrors);
}
TConvertStatus TDataConverterPrimitives::CopyBytesToVarBufferWhole(const void* Source, int32_t& SourceLen,
                                                                   void* Dest, int32_t& DestLen, bool IgnoreErrors) {
  return CopyBytesToVarBuffer(Source, 0, SourceLen, Dest, 0, DestLen, IgnoreErrors);
}
// PutBytes calls this for dtExtBytes with the DestLen of its ConvertInfo, which is how the written
// count gets back to the converter's caller.
TConvertStatus TDataConverterPrimitives::CopyBytesToHeapWhole(TStringHeap& Heap, const void* Source,
                                                              int32_t& SourceLen, void* DestCell, int32_t& DestLen,
                                                              bool IgnoreErrors) {
  return CopyBytesToHeap(Heap, Source, 0, SourceLen, DestCell, 0, DestLen, IgnoreErrors);
}
// PutBytes passes a copy of DestLen here, so for dtExtVarBytes the count set by this call does not
// reach its ConvertInfo.
TConvertStatus TDataConverterPrimitives::CopyVarBytesToHeapWhole(TStringHeap& Heap, const void* Source,
                                                                 int32_t& SourceLen, void* DestCell,
                                                                 int32_t& DestLen, bool IgnoreErrors) {
  return CopyVarBytesToHeap(Heap, Source, 0, SourceLen, DestCell, 0, DestLen, IgnoreErrors);
}

TConvertStatus TDataConverterPrimitives::CopyFixedBytes(const void* Source, int32_t SourceLen, void* Dest,
                                                        int32_t DestLen, bool IgnoreErrors) {
  // Only an exact length is a valid value here; a shorter source is as wrong as a longer one. When
  // ignored, a 10-byte source for a 16-byte destination fills the first 10 bytes, leaves the other
  // 6 as they were and still reports csInvalidBinaryValue.
  if (SourceLen == DestLen) {
    if (DestLen > 0) std::memcpy(Dest, Source, static_cast<size_t>(DestLen));
    return csSuccess;
  }
  if (IgnoreErrors) {
    const int32_t n = SourceLen < DestLen ? SourceLen : DestLen;
    if (n > 0) std::memcpy(Dest, Source, static_cast<size_t>(n));
  }
  return csInvalidBinaryValue;
}

TConvertStatus TDataConverterPrimitives::CopyVarBytesToFixed(const void* Source, void* Dest, int32_t DestLen,
                                                             bool IgnoreErrors) {
  // The length word of the source serves as SourceLen, and the data begins two bytes behind it.
  return CopyFixedBytes(Bytes(Source) + 2, Load<uint16_t>(Source), Dest, DestLen, IgnoreErrors);
}

// ---------------------------------------------------------------------------
// Bytes to text.

void TDataConverterPrimitives::BytesToAnsiText(const void* Bytes_, int32_t& Len, std::string& Text) {
  // The parameter has the name Bytes_ because one named Bytes would hide the helper called here.
  const uint8_t* b = Bytes(Bytes_);
  // Zeros at the end are treated as padding and dropped, while zeros inside the value stay. The
  // bytes 41 42 00 00 give "AB" and Len 2, and a value of zeros alone gives an empty text.
  int32_t n = Len < 0 ? 0 : Len;
  while (n > 0 && b[n - 1] == 0) --n;
  Text.assign(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
  Len = n;
}

// Reads the bytes as UTF-16 with the low byte first, whatever the machine's own order, and turns
// Len from bytes into characters.
void TDataConverterPrimitives::BytesToWideText(const void* Bytes_, int32_t& Len, WideString& Text) {
  const uint8_t* b = Bytes(Bytes_);
  const int32_t len = Len < 0 ? 0 : Len;
  int32_t chars;
  if (len == 0) {
    chars = 0;
  } else if ((len & 1) != 0 && b[len - 1] != 0) {
    // The last byte is half a character and not zero, so there is no padding to strip and it must
    // not be lost. The bytes 41 00 42 give (3 + 1) / 2 = 2 characters, the second with a high byte
    // of 0.
    chars = (len + 1) / 2;
  } else {
    // Padding is removed in whole pairs, because the single zero in 41 00 is the high byte of a
    // real character. For 41 00 00, n starts at 2, the pair 41 00 stops the loop and one character
    // remains.
    int32_t n = len & ~1;  // an odd trailing zero byte goes with the zeros
    while (n >= 2 && b[n - 1] == 0 && b[n - 2] == 0) n -= 2;
    chars = n / 2;
  }
  Text.assign(static_cast<size_t>(chars), u'\0');
  for (int32_t i = 0; i < chars; ++i) {
    const uint8_t lo = b[2 * i];
    // The test keeps the read inside the value when the last character has only its low byte.
    const uint8_t hi = 2 * i + 1 < len ? b[2 * i + 1] : 0;
    Text[static_cast<size_t>(i)] = static_cast<WideChar>(lo | (hi << 8));
  }
  Len = chars;
}

void TDataConverterPrimitives::VarBytesToAnsiText(const void* Source, int32_t& Len, std::string& Text) {
  // The stored length is exact, so trailing zeros belong to the value and are kept, unlike in
  // BytesToAnsiText.
  Len = Load<uint16_t>(Source);
  Text.assign(reinterpret_cast<const char*>(Bytes(Source) + 2), static_cast<size_t>(Len));
}

void TDataConverterPrimitives::VarBytesToWideText(const void* Source, int32_t& Len, WideString& Text) {
  const int32_t bytes = Load<uint16_t>(Source);
  const uint8_t* b = Bytes(Source) + 2;
  // Rounds up so that an odd last byte still becomes a character: 5 bytes give 3, the last with a
  // high byte of 0. Trailing zeros are kept.
  const int32_t chars = (bytes + 1) / 2;
  Text.assign(static_cast<size_t>(chars), u'\0');
  for (int32_t i = 0; i < chars; ++i) {
    const uint8_t hi = 2 * i + 1 < bytes ? b[2 * i + 1] : 0;
    Text[static_cast<size_t>(i)] = static_cast<WideChar>(b[2 * i] | (hi << 8));
  }
  Len = chars;
}

void TDataConverterPrimitives::MakeAnsiString(std::string& Text, const void* Bytes_, int32_t Count) {
  // Bytes_ is not looked at in this case, so it may be null. The FromCell forms rely on that by
  // passing Count 0 with a null pointer.
  if (Count <= 0) {
    Text.clear();
    return;
  }
  Text.assign(static_cast<const char*>(Bytes_), static_cast<size_t>(Count));
}

void TDataConverterPrimitives::MakeWideString(WideString& Text, const void* Bytes_, int32_t Count) {
  if (Count <= 0) {
    Text.clear();
    return;
  }
  // Count is in characters, so the copy takes twice as many bytes. Copying by memcpy lets the
  // source be unaligned.
  Text.resize(static_cast<size_t>(Count));
  std::memcpy(Text.data(), Bytes_, static_cast<size_t>(Count) * sizeof(WideChar));
}

void TDataConverterPrimitives::MakeAnsiStringFromCell(std::string& Text, const void* Cell, int32_t Count) {
  // The cell holds a pointer to the text. A null pointer stands for an empty text, whatever Count
  // says.
  const void* p = Load<const void*>(Cell);
  MakeAnsiString(Text, p, p ? Count : 0);
}

void TDataConverterPrimitives::MakeWideStringFromCell(WideString& Text, const void* Cell, int32_t Count) {
  const void* p = Load<const void*>(Cell);
  MakeWideString(Text, p, p ? Count : 0);
}

// ---------------------------------------------------------------------------
// Into a blob.

TConvertStatus TDataConverterPrimitives::CopyBytesToBlob(const void* Source, int32_t SourceOffset,
                                                         int32_t& SourceLen, void* BlobCell, int32_t DestOffset,
                                                         int32_t& DestLen, bool IgnoreErrors) {
  // From here on SourceLen is what remains behind SourceOffset. WriteBlob expects it already
  // reduced and a data pointer already moved on.
  SourceLen -= SourceOffset;
  if (SourceLen < 0) SourceLen = 0;
  // The limit test comes first: a refused write needs no blob.
  if (DestLen > 0 && DestLen - DestOffset < SourceLen && !IgnoreErrors) return csBinaryTruncated;
  TBlob* blob = BlobOf(BlobCell);
  // SourceOffset is added only when something is left to copy; an offset behind the end would
  // otherwise form a pointer outside the source. WriteBlob tests the limit again to find the cut
  // count when errors are ignored.
  return WriteBlob(blob, Bytes(Source) + (SourceLen > 0 ? SourceOffset : 0), 1, SourceLen, DestOffset, DestLen,
                   IgnoreErrors, csBinaryTruncated);
}

// PutBytes passes a copy of DestLen for dtBlob, so the end position set by WriteBlob does not
// change its ConvertInfo.
TConvertStatus TDataConverterPrimitives::CopyBytesToBlobWhole(const void* Source, int32_t& SourceLen, void* BlobCell,
                                                              int32_t& DestLen, bool IgnoreErrors) {
  return CopyBytesToBlob(Source, 0, SourceLen, BlobCell, 0, DestLen, IgnoreErrors);
}

TConvertStatus TDataConverterPrimitives::CopyAnsiToBlob(const std::string& Text, int32_t SourceOffset,
                                                        int32_t& SourceLen, void* BlobCell, int32_t DestOffset,
                                                        int32_t& DestLen, bool IgnoreErrors) {
  // SourceLen is only a result here; the length comes from Text, and any value passed in is
  // overwritten.
  SourceLen = static_cast<int32_t>(Text.size()) - SourceOffset;
  if (SourceLen < 0) SourceLen = 0;
  if (DestLen > 0 && DestLen - DestOffset < SourceLen && !IgnoreErrors) return csStringTruncated;
  TBlob* blob = BlobOf(BlobCell);
  // An empty blob takes on the mode of the text, while one with content must already have it. The
  // test comes before WriteBlob clears anything, so even a write at offset 0 that would replace
  // the whole content raises on a blob in the other mode.
  if (blob->IsEmpty())
    blob->SetIsUnicode(false);
  else
    RequireMode(blob, false);
  const uint8_t* data = reinterpret_cast<const uint8_t*>(Text.data()) + (SourceLen > 0 ? SourceOffset : 0);
  return WriteBlob(blob, data, 1, SourceLen, DestOffset, DestLen, IgnoreErrors, csStringTruncated);
}

TConvertStatus TDataConverterPrimitives::CopyWideToBlob(const WideString& Text, int32_t SourceOffset,
                                                        int32_t& SourceLen, void* BlobCell, int32_t DestOffset,
                                                        int32_t& DestLen, bool IgnoreErrors, bool RequireUnicode) {
  SourceLen = static_cast<int32_t>(Text.size()) - SourceOffset;
  if (SourceLen < 0) SourceLen = 0;
  if (DestLen > 0 && DestLen - DestOffset < SourceLen && !IgnoreErrors) return csStringTruncated;
  TBlob* blob = BlobOf(BlobCell);
  // Without RequireUnicode the UTF-16 units are written as they are, and the blob's mode is
  // neither tested nor set.
  if (RequireUnicode) {
    if (blob->IsEmpty())
      blob->SetIsUnicode(true);
    else
      RequireMode(blob, true);
  }
  // The offset is added before the cast, so it moves by characters and not by bytes. The unit size
  // 2 below does the same for DestOffset and DestLen.
  const uint8_t* data = reinterpret_cast<const uint8_t*>(Text.data() + (SourceLen > 0 ? SourceOffset : 0));
  return WriteBlob(blob, data, 2, SourceLen, DestOffset, DestLen, IgnoreErrors, csStringTruncated);
}

// ---------------------------------------------------------------------------
// Out of a blob.

TConvertStatus TDataConverterPrimitives::ReadBlobToFixedBytes(const void* BlobCell, void* Dest, int32_t Length,
                                                              bool IgnoreErrors) {
  TBlob* blob = BlobOf(BlobCell);
  const int32_t size = blob->GetSize();
  // An empty blob is a valid value that reads as all zeros. Any other size must match Length
  // exactly.
  if (size == 0) {
    if (Length > 0) std::memset(Dest, 0, static_cast<size_t>(Length));
    return csSuccess;
  }
  if (size == Length) {
    blob->Read(0, Length, Dest);
    return csSuccess;
  }
  // Copies the part both sizes share and still reports the failure. A 20-byte blob read into 16
  // bytes delivers its first 16; with a blob shorter than Length the rest of Dest is not written.
  if (IgnoreErrors) {
    const int32_t n = size < Length ? size : Length;
    if (n > 0) blob->Read(0, n, Dest);
  }
  return csInvalidBlobValue;
}

namespace {

// Steps of the blob-to-bytes readers shared by the four forms.
TConvertStatus PlanBlobRead(const TBlob* Blob, int32_t BlobOffset, int32_t& SourceLen, int32_t DestOffset,
                            int32_t DestLen, bool Ignore, int32_t& Count, bool& Read) {
  // The same arithmetic as PlanCopy, with the blob's size as the source length. DestLen comes in
  // by value, so a refused read leaves the caller's DestLen unchanged instead of turning it into
  // the room.
  SourceLen = Blob->GetSize() - BlobOffset;
  if (SourceLen < 0) SourceLen = 0;
  const int32_t room = DestLen - DestOffset;
  Read = true;
  if (room >= SourceLen) {
    Count = SourceLen;
    return csSuccess;
  }
  Count = room < 0 ? 0 : room;
  Read = Ignore;
  return csBinaryTruncated;
}

}  // namespace

TConvertStatus TDataConverterPrimitives::ReadBlobToBuffer(const void* BlobCell, int32_t BlobOffset,
                                                          int32_t& SourceLen, void* Dest, int32_t DestOffset,
                                                          int32_t& DestLen, bool IgnoreErrors) {
  TBlob* blob = BlobOf(BlobCell);
  int32_t count;
  bool read;
  const TConvertStatus st = PlanBlobRead(blob, BlobOffset, SourceLen, DestOffset, DestLen, IgnoreErrors, count, read);
  if (!read) return st;
  // The blob copies straight into the destination. BlobOffset is behind the end only when count is
  // 0, so Read is never asked for such a position.
  if (count > 0) blob->Read(BlobOffset, count, Bytes(Dest) + DestOffset);
  DestLen = DestOffset + count;
  return st;
}

// The layout is that of CopyBytesToVarBuffer: the data starts two bytes into Dest, and DestLen
// does not count the length word.
TConvertStatus TDataConverterPrimitives::ReadBlobToVarBuffer(const void* BlobCell, int32_t BlobOffset,
                                                             int32_t& SourceLen, void* Dest, int32_t DestOffset,
                                                             int32_t& DestLen, bool IgnoreErrors) {
  TBlob* blob = BlobOf(BlobCell);
  int32_t count;
  bool read;
  const TConvertStatus st = PlanBlobRead(blob, BlobOffset, SourceLen, DestOffset, DestLen, IgnoreErrors, count, read);
  if (!read) return st;
  Store<uint16_t>(Dest, static_cast<uint16_t>(DestOffset + count));
  if (count > 0) blob->Read(BlobOffset, count, Bytes(Dest) + 2 + DestOffset);
  DestLen = DestOffset + count;
  return st;
}

TConvertStatus TDataConverterPrimitives::ReadBlobToHeap(TStringHeap& Heap, const void* BlobCell, int32_t BlobOffset,
                                                        int32_t& SourceLen, void* DestCell, int32_t DestOffset,
                                                        int32_t& DestLen, bool IgnoreErrors) {
  TBlob* blob = BlobOf(BlobCell);
  int32_t count;
  bool read;
  const TConvertStatus st = PlanBlobRead(blob, BlobOffset, SourceLen, DestOffset, DestLen, IgnoreErrors, count, read);
  if (!read) return st;
  const int32_t prefix = DestOffset > 0 ? DestOffset : 0;
  void* old = Load<void*>(DestCell);
  // One spare byte keeps the block non-empty for an empty value.
  uint8_t* block = NewBlockWithPrefix(Heap, old, 0, prefix, count, 1);
  if (count > 0) blob->Read(BlobOffset, count, block + prefix);
  block[prefix + count] = 0;
  // Waits until the blob has been read and the prefix copied, so the cell keeps its old block if
  // the read raises.
  if (old) Heap.DisposeBuf(old);
  Store<void*>(DestCell, block);
  DestLen = DestOffset + count;
  return st;
}

// Builds the length-prefixed block of CopyVarBytesToHeap: Skip 2 and Extra 2 reserve the length
// word, which is stored right after the block is made.
TConvertStatus TDataConverterPrimitives::ReadBlobToHeapVar(TStringHeap& Heap, const void* BlobCell,
                                                           int32_t BlobOffset, int32_t& SourceLen, void* DestCell,
                                                           int32_t DestOffset, int32_t& DestLen, bool IgnoreErrors) {
  TBlob* blob = BlobOf(BlobCell);
  int32_t count;
  bool read;
  const TConvertStatus st = PlanBlobRead(blob, BlobOffset, SourceLen, DestOffset, DestLen, IgnoreErrors, count, read);
  if (!read) return st;
  const int32_t prefix = DestOffset > 0 ? DestOffset : 0;
  void* old = Load<void*>(DestCell);
  uint8_t* block = NewBlockWithPrefix(Heap, old, 2, prefix, count, 2);
  Store<uint16_t>(block, static_cast<uint16_t>(prefix + count));
  if (count > 0) blob->Read(BlobOffset, count, block + 2 + prefix);
  if (old) Heap.DisposeBuf(old);
  Store<void*>(DestCell, block);
  DestLen = DestOffset + count;
  return st;
}

TConvertStatus TDataConverterPrimitives::ReadBlobAsAnsiText(const void* BlobCell, int32_t& BlobOffset,
                                                            int32_t& SourceLen, int32_t DestOffset, int32_t DestLen,
                                                            std::string& Text) {
  TBlob* blob = BlobOf(BlobCell);
  RequireMode(blob, false);
  // Stays the full rest of the blob even when the text is cut, so the caller can see how much was
  // left behind.
  SourceLen = blob->GetSize() - BlobOffset;
  if (SourceLen < 0) SourceLen = 0;
  int32_t count;
  const TConvertStatus st = PlanBlobText(SourceLen, DestOffset, DestLen, count);
  Text.assign(static_cast<size_t>(count), '\0');
  if (count > 0) blob->Read(BlobOffset, count, Text.data());
  // Text already begins at the old offset. A caller that goes on to copy from Text with this
  // offset would otherwise skip the same characters twice.
  BlobOffset = 0;
  return st;
}

TConvertStatus TDataConverterPrimitives::ReadAnsiBlobAsWideText(const void* BlobCell, int32_t& BlobOffset,
                                                                int32_t& SourceLen, int32_t DestOffset,
                                                                int32_t DestLen, WideString& Text) {
  // A UTF-16 character takes up to three UTF-8 bytes.
  int32_t limitLen = DestLen;
  int32_t limitOffset = DestOffset;
  // The "no limit" pair must stay as it is. Tripling DestLen 10 with DestOffset 11 would turn it
  // into a real limit of 30 - 11 = 19 bytes.
  if (DestOffset != DestLen + 1) {
    // Computed in 64 bits, since a DestLen of 1000000000 gives 3000000000, which does not fit in
    // int32_t and is capped at 2147483647.
    const int64_t tripled = 3 * static_cast<int64_t>(DestLen);
    limitLen = tripled > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                              : static_cast<int32_t>(tripled);
  }
  std::string text;
  const TConvertStatus st = ReadBlobAsAnsiText(BlobCell, BlobOffset, SourceLen, limitOffset, limitLen, text);
  size_t keep = text.size();
  // Only a cut text can end in the middle of a character because of the limit, so only then is an
  // incomplete last sequence dropped before decoding.
  if (st != csSuccess)
    keep -= static_cast<size_t>(Utf8IncompleteTailLength(reinterpret_cast<const uint8_t*>(text.data()),
                                                         static_cast<int>(text.size())));
  Text = Utf8DecodeToWide(reinterpret_cast<const uint8_t*>(text.data()), keep);
  // Counts decoded characters instead of bytes. The byte limit is generous: for DestLen 10 and
  // offset 0, 30 ASCII bytes pass and give 30 characters, so a caller still has to apply its own
  // limit to Text.
  SourceLen = static_cast<int32_t>(Text.size());
  return st;
}

TConvertStatus TDataConverterPrimitives::ReadWideBlob(const void* BlobCell, int32_t& BlobOffset, int32_t& SourceLen,
                                                      int32_t DestOffset, int32_t DestLen, WideString& Text,
                                                      bool RequireUnicode) {
  TBlob* blob = BlobOf(BlobCell);
  if (RequireUnicode) RequireMode(blob, true);
  // The size is in bytes and BlobOffset in characters, hence the division. An odd last byte is not
  // half a character here; it is left out.
  SourceLen = blob->GetSize() / 2 - BlobOffset;
  if (SourceLen < 0) SourceLen = 0;
  int32_t count;
  const TConvertStatus st = PlanBlobText(SourceLen, DestOffset, DestLen, count);
  Text.assign(static_cast<size_t>(count), u'\0');
  if (count > 0) blob->Read(BlobOffset * 2, count * 2, Text.data());
  BlobOffset = 0;
  return st;
}

TConvertStatus TDataConverterPrimitives::ReadWideBlobAsWideText(const void* BlobCell, int32_t& BlobOffset,
                                                                int32_t& SourceLen, int32_t DestOffset,
                                                                int32_t DestLen, WideString& Text) {
  // Passes false for RequireUnicode, so a blob of any mode is read as UTF-16 units.
  const TConvertStatus st = ReadWideBlob(BlobCell, BlobOffset, SourceLen, DestOffset, DestLen, Text, false);
  // Replaces the full rest that ReadWideBlob reports by the number of characters really in Text,
  // which is smaller after a cut.
  SourceLen = static_cast<int32_t>(Text.size());
  return st;
}

// ---------------------------------------------------------------------------
// GUIDs.

TConvertStatus TDataConverterPrimitives::TextToGuid(const std::string& Text, int32_t& SourceLen, void* Dest,
                                                    int32_t& DestLen, bool IgnoreErrors) {
  std::string s = Trim(Text);
  // Missing braces are added on either side, so 36 bare characters become the 38 the parser is
  // given. The size test keeps front and back away from an empty text.
  if (s.size() > 1) {
    if (s.front() != '{') s.insert(s.begin(), '{');
    if (s.back() != '}') s.push_back('}');
  }
  TConvertStatus guidStatus = csSuccess;
  TGUID parsed;
  if (!TryStrToGUID(s, parsed)) {
    if (!IgnoreErrors) return csInvalidGUIDValue;
    s = kZeroGuid;
    guidStatus = csInvalidGUIDValue;
  }
  SourceLen = static_cast<int32_t>(s.size());
  // The DestLen passed in is not used, so Dest must have room for at least 38 characters.
  DestLen = 38;
  const TConvertStatus st = CopyAnsiToBuffer(s.c_str(), 0, SourceLen, Dest, 0, DestLen, IgnoreErrors);
  // The failed parse outranks the copy's own status; otherwise a zero GUID that was copied well
  // would be reported as success.
  return guidStatus != csSuccess ? guidStatus : st;
}

TConvertStatus TDataConverterPrimitives::GuidBytesToText(const void* Bytes_, int32_t SourceLen, void* Dest,
                                                         int32_t& DestLen, bool IgnoreErrors) {
  // TextToGuid needs somewhere to return its text length. It sets the variable without reading it
  // first, and the value is not used here.
  int32_t len;
  if (SourceLen != 16) {
    // The status is the same with and without the flag; IgnoreErrors only decides whether
    // TextToGuid gets to write something into Dest.
    if (IgnoreErrors) TextToGuid(std::string(), len, Dest, DestLen, true);
    return csInvalidGUIDValue;
  }
  char hex[32];
  BinToHexA(Bytes(Bytes_), hex, 16);
  std::string s = "{";
  // The groups of 8, 4, 4, 4 and 12 digits are cut from hex in plain order, with no byte swapping:
  // bytes 12 34 56 78 give 12345678. GuidTextToBytes reads them back the same way. BinToHexA's
  // output is used with explicit counts, so hex needs no terminator.
  s.append(hex, 8).push_back('-');
  s.append(hex + 8, 4).push_back('-');
  s.append(hex + 12, 4).push_back('-');
  s.append(hex + 16, 4).push_back('-');
  s.append(hex + 20, 12).push_back('}');
  return TextToGuid(s, len, Dest, DestLen, IgnoreErrors);
}

TConvertStatus TDataConverterPrimitives::GuidTextToBytes(const char* Text, int32_t TextLen, void* Dest,
                                                         int32_t DestLen, bool IgnoreErrors) {
  // A shortened GUID is useless, so even with errors ignored no part of it is delivered; the room
  // there is gets zeros.
  if (DestLen < 16) {
    if (IgnoreErrors && DestLen > 0) std::memset(Dest, 0, static_cast<size_t>(DestLen));
    return csBinaryTruncated;
  }
  // A null Text or a length of 0 or less becomes an empty string, which fails below for want of
  // digits.
  std::string s(Text ? Text : "", Text && TextLen > 0 ? static_cast<size_t>(TextLen) : 0);
  // Keeps the 36 characters behind the opening brace, which drops the closing brace and whatever
  // follows it.
  if (!s.empty() && s[0] == '{') s = s.substr(1, 36);
  std::string digits;
  for (char c : s)
    if (c != '-') digits.push_back(c);
  // Decoding goes into this local array, so Dest stays untouched until all 16 bytes are known to
  // be good.
  uint8_t out[16] = {};
  int decoded = 0;
  // Both digits of a pair must exist before they are read. With 31 digits the loop ends at 15
  // bytes, which counts as a failure. Digits behind the 32nd are not looked at.
  while (decoded < 16 && static_cast<size_t>(2 * decoded + 1) < digits.size()) {
    const int hi = HexValue(digits[2 * decoded]);
    const int lo = HexValue(digits[2 * decoded + 1]);
    if (hi < 0 || lo < 0) break;
    out[decoded++] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (decoded < 16) {
    // A partly decoded text is no GUID: nothing of it is kept.
    if (IgnoreErrors) std::memset(Dest, 0, 16);
    return csInvalidGUIDValue;
  }
  std::memcpy(Dest, out, 16);
  return csSuccess;
}

// ---------------------------------------------------------------------------
// Variants.

namespace {

// Per-thread copy of the scalar or text a VariantData call exposes.
struct TVariantScratch {
  // Eight bytes hold the widest scalar exposed below. A new case with a larger type would be
  // copied beyond the array.
  uint8_t scalar[8];
  std::string ansi;
  WideString wide;
};
// One scratch per thread lets threads call VariantData without locking. The next call on the same
// thread may overwrite what Data points to, so a caller that needs two variants at once must copy
// the first result.
thread_local TVariantScratch g_variantScratch;

}  // namespace

TConvertStatus TDataConverterPrimitives::VariantData(const Variant& Value, const void*& Data, int32_t& Size) {
  TVariantScratch& s = g_variantScratch;
  // Set before the switch, so an empty or null variant returns success with a null pointer and
  // size 0, and an unsupported type leaves no old pointer behind.
  Data = nullptr;
  Size = 0;
  // The C++ type of the argument decides how many bytes are exposed, which is why each case casts
  // to the exact width: a varSmallint gives Size 2, a varInteger 4.
  auto scalar = [&](auto v) {
    std::memcpy(s.scalar, &v, sizeof v);
    Data = s.scalar;
    Size = static_cast<int32_t>(sizeof v);
  };
  const TVarType vt = Value.VarType();
  switch (vt) {
    case varEmpty:
    case varNull:
      return csSuccess;
    case varSmallint: scalar(static_cast<int16_t>(Value.AsInt64())); return csSuccess;
    case varWord: scalar(static_cast<uint16_t>(Value.AsInt64())); return csSuccess;
    case varInteger: scalar(static_cast<int32_t>(Value.AsInt64())); return csSuccess;
    case varLongWord: scalar(static_cast<uint32_t>(Value.AsInt64())); return csSuccess;
    case varSingle: scalar(static_cast<float>(Value.AsDouble())); return csSuccess;
    case varDouble: scalar(Value.AsDouble()); return csSuccess;
    case varCurrency: scalar(Value.AsCurrency()); return csSuccess;
    case varDate: scalar(static_cast<double>(Value.AsDateTime())); return csSuccess;
    case varInt64: scalar(Value.AsInt64()); return csSuccess;
    // Read through AsUInt64 because the upper half of this type's range does not fit in a signed
    // 64-bit integer. For varLongWord the signed read is wide enough.
    case varUInt64: scalar(Value.AsUInt64()); return csSuccess;
    case varBoolean: scalar(static_cast<uint8_t>(Value.AsBoolean() ? 1 : 0)); return csSuccess;
    case varShortInt: scalar(static_cast<int8_t>(Value.AsInt64())); return csSuccess;
    case varByte: scalar(static_cast<uint8_t>(Value.AsInt64())); return csSuccess;
    case varOleStr:
    case varUString:
      s.wide = Value.AsWideString();
      Data = s.wide.c_str();
      // The size is in bytes and includes the two-byte terminator: "AB" gives 2 * 2 + 2 = 6.
      Size = static_cast<int32_t>(2 * s.wide.size() + 2);
      return csSuccess;
    case varString:
      s.ansi = Value.AsString();
      Data = s.ansi.c_str();
      // The terminating zero is counted here too, so "AB" gives 3. A caller that wants only the
      // characters must take it off.
      Size = static_cast<int32_t>(s.ansi.size() + 1);
      return csSuccess;
    default:
      break;
  }
  // Arrays: only byte arrays have raw data; the elements of other arrays
  // are variants, whose bytes are no value.
  if (Value.IsArray() && Value.ArrayElementType() == varByte) {
    // The array's bytes do not go through the scratch, so Data is good only as long as Value keeps
    // this array. No terminator is counted.
    const TBytes& b = Value.Bytes();
    Data = b.data();
    Size = static_cast<int32_t>(b.size());
    return csSuccess;
  }
  return csInvalidDataMapping;
}

// The three fixed-size copies move a cell bit for bit. They use memcpy because cells may be
// unaligned, and they look at neither the length fields nor IgnoreConvertErrors, since nothing can
// be lost.
TConvertStatus TDataConverterPrimitives::Copy1(TConvertInfo& ConvertInfo) {
  std::memcpy(ConvertInfo.Dest, ConvertInfo.Source, 1);
  return csSuccess;
}
TConvertStatus TDataConverterPrimitives::Copy2(TConvertInfo& ConvertInfo) {
  std::memcpy(ConvertInfo.Dest, ConvertInfo.Source, 2);
  return csSuccess;
}
TConvertStatus TDataConverterPrimitives::Copy4(TConvertInfo& ConvertInfo) {
  std::memcpy(ConvertInfo.Dest, ConvertInfo.Source, 4);
  return csSuccess;
}

}  // namespace tavrin
