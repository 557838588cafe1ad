// Piece chains, blob reads and writes, rollback copies, line-break
// conversions and the measures of a text in its other form.
// Pieces are raw allocations (header + data) owned by the chain that holds
// them; a chain frees its pieces when it is cleared or destroyed. Text in the
// other form is measured through the same rules as the run-time's UTF-8 <->
// UTF-16 converters (encoding.cpp), piece by piece with the unfinished
// character of a piece carried into the next, so sizes and positions agree
// with the text converted whole.
#include "memdata/blob.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "base/cr_functions.h"
#include "base/encoding.h"
#include "base/rtl_streams.h"

namespace tavrin {

namespace {

[[noreturn]] void BlobAssert(int line) {
  throw EAssertionFailed(Format("Assertion failure (blob.cpp, line %d)", line));
}
#define BLOB_CHECK(cond) \
  do {                   \
    if (!(cond)) BlobAssert(__LINE__); \
  } while (0)

[[noreturn]] void InvalidPosition() { throw Exception("Invalid BLOB position"); }

constexpr int32_t kAssignChunk = 65536;

inline bool IsHighSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLowSurrogate(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The chunk size of stream copies: PieceSize, or the default when unusable.
int32_t ChunkSize(int32_t pieceSize) { return pieceSize > 0 ? pieceSize : DefaultPieceSize; }

// Bytes at the end of a chunk that the decoder may join with what follows:
// an unfinished sequence, or a lead of five or more bytes with the
// continuation bytes after it (the decoder takes every one that follows).
size_t Utf8CarryLength(const uint8_t* data, size_t n) {
  size_t tail = static_cast<size_t>(Utf8IncompleteTailLength(data, static_cast<int>(n)));
  size_t i = n;
  while (i > 0 && (data[i - 1] & 0xC0) == 0x80) --i;
  if (i > 0 && data[i - 1] >= 0xF8) tail = std::max(tail, n - i + 1);
  return tail;
}

// Hands the 8-bit content to f in chunks that end on whole UTF-8 sequences:
// the unfinished sequence at the end of a piece goes in front of the next.
template <class F>
void ForEachUtf8Chunk(const TCRBlobData& d, F f) {
  std::vector<uint8_t> buf;
  size_t carry = 0;
  for (PPieceHeader p = d.FirstPiece; p; p = p->Next) {
    if (p->Used <= 0) continue;
    const uint8_t* data = TCRBlobData::PieceData(p);
    size_t n = static_cast<size_t>(p->Used);
    if (carry) {
      buf.resize(carry);
      buf.insert(buf.end(), data, data + n);
      data = buf.data();
      n = buf.size();
    }
    const size_t tail = Utf8CarryLength(data, n);
    f(data, n - tail);
    // Keep the tail at the front of buf (it may overlap buf itself).
    std::vector<uint8_t> t(data + n - tail, data + n);
    buf.assign(t.begin(), t.end());
    carry = tail;
  }
  if (carry) f(buf.data(), carry);
}

// Hands the UTF-16LE content to f as units, in chunks that never end
// between the two halves of a surrogate pair or inside a unit. A last odd
// byte counts as a unit of its own (high byte 0), as GetAsWideString reads it.
template <class F>
void ForEachUtf16Chunk(const TCRBlobData& d, F f) {
  std::vector<uint8_t> pending;  // bytes carried into the next piece
  WideString units;
  for (PPieceHeader p = d.FirstPiece; p; p = p->Next) {
    if (p->Used <= 0) continue;
    const uint8_t* data = TCRBlobData::PieceData(p);
    pending.insert(pending.end(), data, data + p->Used);
    const size_t whole = pending.size() / 2;
    units.resize(whole);
    for (size_t i = 0; i < whole; ++i)
      units[i] = static_cast<char16_t>(pending[2 * i] | (pending[2 * i + 1] << 8));
    size_t keepUnits = 0;
    if (whole > 0 && IsHighSurrogate(units[whole - 1])) keepUnits = 1;
    units.resize(whole - keepUnits);
    f(units);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(2 * (whole - keepUnits)));
  }
  if (!pending.empty()) {
    units.clear();
    for (size_t i = 0; i < pending.size(); i += 2)
      units.push_back(static_cast<char16_t>(pending[i] | (i + 1 < pending.size() ? pending[i + 1] << 8 : 0)));
    f(units);
  }
}

// One UTF-8 sequence as the run-time's decoder reads it (Utf8DecodeToWide):
// the bytes it takes from s[i..n) and the UTF-16 units it gives.
void Utf8Sequence(const uint8_t* s, size_t n, size_t i, size_t& bytes, int& units) {
  const TUtf8Char c = ReadUtf8Char(s + i, n - i, TUtfBadInput::Question);
  bytes = c.Length;
  units = c.Valid && c.CodePoint >= 0x10000 ? 2 : 1;
}

// UTF-8 bytes the run-time's encoder (Utf8EncodeWide) writes for the code
// point at w[i], and the units it takes (an unpaired surrogate is dropped).
int Utf16Sequence(const WideString& w, size_t i, int& units) {
  const uint32_t c = w[i];
  units = 1;
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (IsHighSurrogate(c) && i + 1 < w.size() && IsLowSurrogate(w[i + 1])) {
    units = 2;
    return 4;
  }
  if (c >= 0xD800 && c <= 0xDFFF) return 0;
  return 3;
}

}  // namespace

// ---------------------------------------------------------------------------
// TCRBlobData: pieces.

TCRBlobData::~TCRBlobData() { Clear(); }

PPieceHeader TCRBlobData::AllocPiece(int32_t Size) {
  BLOB_CHECK(Size >= 1);
  void* mem = std::malloc(sizeof(TPieceHeader) + static_cast<size_t>(Size));
  if (!mem) throw EOutOfMemory("Out of memory");
  auto* p = static_cast<PPieceHeader>(mem);
  p->Blob = nullptr;
  p->Size = Size;
  p->Used = 0;
  p->Prev = nullptr;
  p->Next = nullptr;
  return p;
}

void TCRBlobData::ReallocPiece(PPieceHeader& Piece, int32_t NewSize) {
  if (!Piece) return;
  if (NewSize <= 0) {
    FreePiece(Piece);
    Piece = nullptr;
    return;
  }
  if (NewSize == Piece->Size) return;
  void* mem = std::realloc(Piece, sizeof(TPieceHeader) + static_cast<size_t>(NewSize));
  if (!mem) throw EOutOfMemory("Out of memory");
  auto* p = static_cast<PPieceHeader>(mem);
  p->Size = NewSize;
  if (p->Used > NewSize) p->Used = NewSize;
  if (p->Prev)
    p->Prev->Next = p;
  else if (p->Blob)
    p->Blob->FirstPiece = p;
  if (p->Next) p->Next->Prev = p;
  Piece = p;
}

void TCRBlobData::FreePiece(PPieceHeader Piece) {
  if (!Piece) return;
  if (Piece->Blob) Piece->Blob->DeletePiece(Piece);
  std::free(Piece);
}

void TCRBlobData::AppendPiece(PPieceHeader Piece) {
  BLOB_CHECK(Piece && !Piece->Blob);
  Piece->Blob = this;
  Piece->Next = nullptr;
  if (!FirstPiece) {
    Piece->Prev = nullptr;
    FirstPiece = Piece;
    return;
  }
  PPieceHeader last = FirstPiece;
  while (last->Next) last = last->Next;
  last->Next = Piece;
  Piece->Prev = last;
}

void TCRBlobData::DeletePiece(PPieceHeader Piece) {
  BLOB_CHECK(Piece && Piece->Blob == this);
  if (Piece->Prev)
    Piece->Prev->Next = Piece->Next;
  else
    FirstPiece = Piece->Next;
  if (Piece->Next) Piece->Next->Prev = Piece->Prev;
  Piece->Prev = Piece->Next = nullptr;
  Piece->Blob = nullptr;
}

void TCRBlobData::CompressPiece(PPieceHeader& Piece) {
  if (Piece && Piece->Used < Piece->Size) ReallocPiece(Piece, Piece->Used);
}

void TCRBlobData::Compress() {
  PPieceHeader p = FirstPiece;
  while (p) {
    PPieceHeader next = p->Next;
    CompressPiece(p);
    p = next;
  }
}

// ---------------------------------------------------------------------------
// TCRBlobData: value.

int32_t TCRBlobData::GetSize() const {
  int64_t size = 0;
  for (PPieceHeader p = FirstPiece; p; p = p->Next) size += p->Used;
  return static_cast<int32_t>(size);
}

void TCRBlobData::SetSize(int32_t NewSize) {
  const int32_t size = GetSize();
  if (NewSize < size) {
    Truncate(NewSize < 0 ? 0 : NewSize);
  } else if (NewSize > size) {
    PPieceHeader p = AllocPiece(NewSize - size);
    std::memset(PieceData(p), 0, static_cast<size_t>(p->Size));
    p->Used = p->Size;
    AppendPiece(p);
  }
}

void TCRBlobData::Clear() {
  Truncate(0);
  IsNull = true;
}

void TCRBlobData::Truncate(int32_t NewSize) {
  if (NewSize <= 0) {
    while (FirstPiece) FreePiece(FirstPiece);
    return;
  }
  int64_t total = 0;
  for (PPieceHeader p = FirstPiece; p; p = p->Next) {
    if (total + p->Used > NewSize) p->Used = static_cast<int32_t>(std::max<int64_t>(NewSize - total, 0));
    total += p->Used;
  }
}

int32_t TCRBlobData::Read(int32_t Position, int32_t Count, void* Dest) const {
  if (!FirstPiece || Position < 0 || Count < 0) return 0;
  const int32_t size = GetSize();
  if (size < Position) return 0;
  if (Count == 0 || Count > size - Position) Count = size - Position;
  if (Count == 0) return 0;
  auto* out = static_cast<uint8_t*>(Dest);
  const int64_t end = int64_t{Position} + Count;
  int64_t total = 0;
  int32_t copied = 0;
  for (PPieceHeader p = FirstPiece; p && total < end; p = p->Next) {
    const int64_t pEnd = total + p->Used;
    if (pEnd > Position) {
      const int64_t from = std::max<int64_t>(Position, total);
      const int64_t to = std::min<int64_t>(end, pEnd);
      std::memcpy(out + copied, PieceData(p) + (from - total), static_cast<size_t>(to - from));
      copied += static_cast<int32_t>(to - from);
    }
    total = pEnd;
  }
  return copied;
}

void TCRBlobData::Write(int32_t Position, int32_t Count, const void* Source) {
  BLOB_CHECK(Count >= 0);
  IsNull = false;
  if (Count == 0) return;
  int32_t size = GetSize();
  if (Position < 0 || Position > size) Position = size;
  if (int64_t{Position} + Count > std::numeric_limits<int32_t>::max()) throw EOutOfMemory("Out of memory");

  const auto* src = static_cast<const uint8_t*>(Source);
  const int32_t largest = std::max(std::max(PieceSize, LargePieceSize), 1);
  int32_t pos = Position, remain = Count, done = 0;
  int64_t total = 0;  // value bytes in the pieces before p
  PPieceHeader p = FirstPiece;
  while (remain > 0) {
    if (!p) {
      p = AllocPiece(std::min(Count, largest));
      AppendPiece(p);
    }
    // Free capacity of a piece is usable only when no value bytes follow it.
    const bool atEnd = total + p->Used == size;
    const int64_t limit = atEnd ? p->Size : p->Used;
    if (total + limit > pos) {
      const int64_t o = pos - total;
      BLOB_CHECK(o >= 0 && o <= p->Used);
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(remain, limit - o));
      std::memcpy(PieceData(p) + o, src + done, static_cast<size_t>(n));
      if (o + n > p->Used) {
        size += static_cast<int32_t>(o + n - p->Used);
        p->Used = static_cast<int32_t>(o + n);
      }
      pos += n;
      done += n;
      remain -= n;
    }
    total += p->Used;
    p = p->Next;
  }
}

void TCRBlobData::Defrag(int32_t NewPieceSize) {
  if (!FirstPiece) return;
  const int32_t size = GetSize();
  if (NewPieceSize <= 0 || NewPieceSize > size) NewPieceSize = size;
  if (NewPieceSize <= 0) {  // nothing but empty pieces
    Truncate(0);
    return;
  }
  // Find the first piece short of NewPieceSize that does not hold all the rest.
  int64_t rest = size;
  PPieceHeader start = FirstPiece;
  while (start) {
    PPieceHeader next = start->Next;
    if (start->Used == 0) {
      FreePiece(start);
    } else {
      if (start->Used < NewPieceSize && start->Used < rest) break;
      rest -= start->Used;
    }
    start = next;
  }
  if (!start) return;

  // Refill from start on: the target takes bytes from the sources after it.
  ReallocPiece(start, NewPieceSize);
  PPieceHeader tgt = start;
  int32_t tgtUsed = tgt->Used;
  PPieceHeader src = tgt->Next;
  int32_t srcOff = 0;
  int32_t srcUsed = src ? src->Used : 0;
  while (src) {
    if (srcOff >= srcUsed) {
      src = src->Next;
      srcOff = 0;
      srcUsed = src ? src->Used : 0;
      continue;
    }
    if (tgtUsed >= tgt->Size) {
      tgt->Used = tgtUsed;
      BLOB_CHECK(tgt->Next);
      PPieceHeader next = tgt->Next;
      const bool isSrc = next == src;
      if (next->Size < NewPieceSize) ReallocPiece(next, NewPieceSize);
      if (isSrc) src = next;
      tgt = next;
      tgtUsed = 0;
      continue;
    }
    const int32_t n = std::min(srcUsed - srcOff, tgt->Size - tgtUsed);
    std::memmove(PieceData(tgt) + tgtUsed, PieceData(src) + srcOff, static_cast<size_t>(n));
    tgtUsed += n;
    srcOff += n;
  }
  tgt->Used = tgtUsed;
  while (tgt->Next) FreePiece(tgt->Next);
}

void TCRBlobData::SaveToRollback(TCRBlobData& Target) {
  Target.Truncate(0);
  Target.IsNull = IsNull;
  if (!FirstPiece) return;
  const int32_t size = GetSize();
  PPieceHeader copy = nullptr;
  if (size > 0) {
    copy = AllocPiece(size);
    copy->Used = Read(0, size, PieceData(copy));
  }
  Target.FirstPiece = FirstPiece;
  for (PPieceHeader p = FirstPiece; p; p = p->Next) p->Blob = &Target;
  FirstPiece = nullptr;
  if (copy) AppendPiece(copy);
}

// ---------------------------------------------------------------------------
// Line breaks.

void TCRBlobData::ConvertLineBreaks(bool Unicode, bool Add) {
  const int cs = Unicode ? 2 : 1;
  const int32_t minPiece = 2 * cs;
  const int32_t pieceSize = std::max(PieceSize, minPiece);
  int64_t remaining = GetSize();

  std::vector<PPieceHeader> out;
  PPieceHeader cur = nullptr;
  int32_t curUsed = 0;
  auto flush = [&] {
    if (cur) {
      cur->Used = curUsed;
      out.push_back(cur);
      cur = nullptr;
    }
  };
  auto freeOut = [&] {
    for (PPieceHeader p : out) std::free(p);
    if (cur) std::free(cur);
  };
  // Writes n bytes (one or two characters, or an odd last byte).
  auto put = [&](const uint8_t* b, int n) {
    if (!cur || cur->Size - curUsed < minPiece) {
      flush();
      int64_t want;
      if (Add)
        want = remaining < pieceSize / 2 ? 2 * remaining : pieceSize;
      else
        want = std::min<int64_t>(remaining, pieceSize);
      cur = AllocPiece(static_cast<int32_t>(std::max<int64_t>(want, minPiece)));
      curUsed = 0;
    }
    std::memcpy(PieceData(cur) + curUsed, b, static_cast<size_t>(n));
    curUsed += n;
  };
  auto putChar = [&](uint32_t c) {
    uint8_t b[2] = {static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)};
    put(b, cs);
  };
  auto putPair = [&] {
    uint8_t b[4];
    if (Unicode) {
      b[0] = 13; b[1] = 0; b[2] = 10; b[3] = 0;
    } else {
      b[0] = 13; b[1] = 10;
    }
    put(b, 2 * cs);
  };

  // Reads the chain from the head, freeing each piece once it is consumed.
  PPieceHeader p = FirstPiece;
  int32_t off = 0;
  auto nextByte = [&](uint8_t& b) -> bool {
    while (p && off >= p->Used) {
      PPieceHeader next = p->Next;
      FreePiece(p);
      p = next;
      off = 0;
    }
    if (!p) return false;
    b = PieceData(p)[off++];
    --remaining;
    return true;
  };

  try {
    uint32_t prev = 0;
    bool pendingCR = false;  // RemoveCR: a CR waiting to see whether LF follows
    for (;;) {
      uint8_t lo, hi = 0;
      if (!nextByte(lo)) break;
      if (Unicode && !nextByte(hi)) {  // odd last byte: kept as it is
        if (pendingCR) putChar(13);
        pendingCR = false;
        put(&lo, 1);
        break;
      }
      const uint32_t c = lo | (uint32_t{hi} << 8);
      if (Add) {
        if (c == 10 && prev != 13)
          putPair();
        else
          putChar(c);
      } else {
        if (pendingCR) {
          pendingCR = false;
          if (c == 10) {
            putChar(10);
            prev = c;
            continue;
          }
          putChar(13);
        }
        if (c == 13)
          pendingCR = true;
        else
          putChar(c);
      }
      prev = c;
    }
    if (pendingCR) putChar(13);
    while (p) {  // nothing left to read; free what remains
      PPieceHeader next = p->Next;
      FreePiece(p);
      p = next;
    }
    flush();
  } catch (...) {
    freeOut();
    throw;
  }
  for (PPieceHeader q : out) AppendPiece(q);
}

void TCRBlobData::AddCRAnsi() { ConvertLineBreaks(false, true); }
void TCRBlobData::AddCRUnicode() { ConvertLineBreaks(true, true); }
void TCRBlobData::RemoveCRAnsi() { ConvertLineBreaks(false, false); }
void TCRBlobData::RemoveCRUnicode() { ConvertLineBreaks(true, false); }

// ---------------------------------------------------------------------------
// The other text form. The default encoding is UTF-8, a multi-byte one, so
// sizes and positions are always measured by conversion.

int32_t TCRBlobData::GetSizeAnsi() const {
  int64_t size = 0;
  ForEachUtf16Chunk(*this, [&](const WideString& units) { size += Utf8EncodeWide(units).size(); });
  return static_cast<int32_t>(size);
}

int32_t TCRBlobData::GetSizeUnicode() const {
  int64_t size = 0;
  ForEachUtf8Chunk(*this, [&](const uint8_t* s, size_t n) { size += 2 * Utf8DecodeToWide(s, n).size(); });
  return static_cast<int32_t>(size);
}

int32_t TCRBlobData::AnsiToUnicodePos(int32_t Position) const {
  if (Position == 0) return 0;
  int64_t ansi = 0, uni = 0;
  bool found = false;
  ForEachUtf16Chunk(*this, [&](const WideString& w) {
    for (size_t i = 0; i < w.size() && !found;) {
      if (ansi == Position) {
        found = true;
        break;
      }
      if (ansi > Position) InvalidPosition();
      int units;
      ansi += Utf16Sequence(w, i, units);
      uni += 2 * units;
      i += static_cast<size_t>(units);
    }
  });
  if (!found && ansi != Position) InvalidPosition();
  return static_cast<int32_t>(uni);
}

int32_t TCRBlobData::UnicodeToAnsiPos(int32_t Position) const {
  if (Position == 0) return 0;
  int64_t ansi = 0, uni = 0;
  bool found = false;
  ForEachUtf8Chunk(*this, [&](const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n && !found;) {
      if (uni == Position) {
        found = true;
        break;
      }
      if (uni > Position) InvalidPosition();
      size_t bytes;
      int units;
      Utf8Sequence(s, n, i, bytes, units);
      ansi += static_cast<int64_t>(bytes);
      uni += 2 * units;
      i += bytes;
    }
  });
  if (!found && uni != Position) InvalidPosition();
  return static_cast<int32_t>(ansi);
}

// ---------------------------------------------------------------------------
// TBlob.

TBlob::TBlob(bool IsUnicode) : isUnicode_(IsUnicode), marker_(kValidMarker) {
  data_ = CreateBlobData().Detach();
}

TBlob::~TBlob() {
  marker_ = 0;
  if (savedData_) {  // UseRollback still on: data_ shows rollback_
    data_ = savedData_;
    savedData_ = nullptr;
  }
  for (TCRBlobData* d : {data_, rollback_}) {
    try {
      TSharedObject::Free(d);
    } catch (...) {
      // A corrupt count of shared data: leave that data alone.
    }
  }
}

void TBlob::CheckValid() const {
  if (marker_ != kValidMarker) throw Exception("Invalid BLOB");
}

TSharedRef<TBlob> TBlob::CreateNew() const { return MakeShared<TBlob>(isUnicode_); }

TSharedRef<TCRBlobData> TBlob::CreateBlobData() const { return MakeShared<TCRBlobData>(); }

void TBlob::CheckCached() const {
  if (!rollbackEnabled_) throw Exception("Blob must be in cached mode");
}

void TBlob::EnableRollback() {
  CheckCached();
  TSharedRef<TCRBlobData> rb = CreateBlobData();
  data_->SaveToRollback(*rb);
  TSharedObject::Free(rollback_);
  rollback_ = rb.Detach();
}

int32_t TBlob::GetSize() const { return data_->GetSize(); }

void TBlob::SetSize(int32_t NewSize) {
  // A change of size is a change: in cached mode it is undone by Cancel.
  if (NewSize != data_->GetSize()) PrepareChange();
  data_->SetSize(NewSize);
}

void TBlob::SetIsUnicode(bool Value) {
  if (Value == isUnicode_) return;
  if (IsEmpty()) {
    isUnicode_ = Value;
    return;
  }
  const std::string text = GetAsAnsiString();
  isUnicode_ = Value;
  SetAsAnsiString(text);
}

int32_t TBlob::GetSizeAnsi() const {
  BLOB_CHECK(isUnicode_);
  CheckValue();
  return data_->GetSizeAnsi();
}

int32_t TBlob::GetSizeUnicode() const {
  BLOB_CHECK(!isUnicode_);
  CheckValue();
  return data_->GetSizeUnicode();
}

int32_t TBlob::AnsiToUnicodePos(int32_t Position) const {
  BLOB_CHECK(isUnicode_);
  return data_->AnsiToUnicodePos(Position);
}

int32_t TBlob::UnicodeToAnsiPos(int32_t Position) const {
  BLOB_CHECK(!isUnicode_);
  return data_->UnicodeToAnsiPos(Position);
}

int32_t TBlob::Read(int32_t Position, int32_t Count, void* Dest) const {
  CheckValid();
  CheckValue();
  return data_->Read(Position, Count, Dest);
}

void TBlob::Write(int32_t Position, int32_t Count, const void* Source) {
  CheckValid();
  PrepareChange();
  data_->Write(Position, Count, Source);
}

void TBlob::Clear() {
  if (IsNull()) {
    if (data_->FirstPiece) data_->Clear();
    return;
  }
  PrepareChange();
  data_->Clear();
}

void TBlob::Truncate(int32_t NewSize) {
  PrepareChange();
  data_->Truncate(NewSize);
}

void TBlob::Defrag(int32_t NewPieceSize) { data_->Defrag(NewPieceSize); }

bool TBlob::IsEmpty() const {
  CheckValue();
  return data_->IsEmpty();
}

bool TBlob::IsNull() const {
  CheckValue();
  return data_->IsNullValue();
}

void TBlob::Commit() {
  SetUseRollback(false);
  TSharedObject::Free(std::exchange(rollback_, nullptr));
}

void TBlob::Cancel() {
  SetUseRollback(false);
  if (!rollback_) return;
  TCRBlobData* old = std::exchange(data_, std::exchange(rollback_, nullptr));
  TSharedObject::Free(old);
}

void TBlob::SetUseRollback(bool Value) {
  if (Value) {
    if (!savedData_ && rollback_) {
      savedData_ = data_;
      data_ = rollback_;
    }
  } else if (savedData_) {
    data_ = std::exchange(savedData_, nullptr);
  }
}

void TBlob::SetData(TCRBlobData* NewData) {
  if (NewData == data_) return;
  BLOB_CHECK(!savedData_ && NewData);
  NewData->AddRef();
  TCRBlobData* old = std::exchange(data_, NewData);
  TSharedObject::Free(old);
}

TSharedRef<TBlob> TBlob::Clone(bool FromRollback, bool CloneData) {
  TSharedRef<TBlob> blob = CreateNew();
  if (FromRollback) {
    const bool was = GetUseRollback();
    SetUseRollback(true);
    try {
      blob->SetData(data_);
    } catch (...) {
      SetUseRollback(was);
      throw;
    }
    SetUseRollback(was);
  } else if (CloneData) {
    blob->SetData(data_);
  }
  return blob;
}

// ---- text and bytes --------------------------------------------------------

std::string TBlob::GetAsAnsiString() const {
  if (isUnicode_) return Utf8EncodeWide(GetAsWideString());
  std::string s(static_cast<size_t>(GetSize()), '\0');
  if (!s.empty()) s.resize(static_cast<size_t>(Read(0, static_cast<int32_t>(s.size()), s.data())));
  return s;
}

void TBlob::SetAsAnsiString(const std::string& Value) {
  if (isUnicode_) {
    SetAsWideString(Utf8DecodeToWide(Value));
    return;
  }
  if (Value.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) throw EOutOfMemory("Out of memory");
  Clear();
  Write(0, static_cast<int32_t>(Value.size()), Value.data());
}

WideString TBlob::GetAsWideString() const {
  if (!isUnicode_) return Utf8DecodeToWide(GetAsAnsiString());
  const int32_t size = GetSize();
  std::vector<uint8_t> bytes(static_cast<size_t>(size) + 1, 0);
  const int32_t got = Read(0, 0, bytes.data());
  WideString w(static_cast<size_t>(got + 1) / 2, u'\0');
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return w;
}

void TBlob::SetAsWideString(const WideString& Value) {
  if (!isUnicode_) {
    const std::string s = Utf8EncodeWide(Value);
    SetAsBytes(TBytes(s.begin(), s.end()));
    return;
  }
  if (Value.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) throw EOutOfMemory("Out of memory");
  TBytes bytes(2 * Value.size());
  for (size_t i = 0; i < Value.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(Value[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(Value[i] >> 8);
  }
  Clear();
  Write(0, static_cast<int32_t>(bytes.size()), bytes.data());
}

TBytes TBlob::GetAsBytes() const {
  TBytes b(static_cast<size_t>(GetSize()));
  if (!b.empty()) b.resize(static_cast<size_t>(Read(0, static_cast<int32_t>(b.size()), b.data())));
  return b;
}

void TBlob::SetAsBytes(const TBytes& Value) {
  if (Value.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) throw EOutOfMemory("Out of memory");
  Clear();
  Write(0, static_cast<int32_t>(Value.size()), Value.data());
}

// ---- streams and files -----------------------------------------------------

void TBlob::LoadFromStream(TStream& Stream) {
  Clear();
  if (Stream.GetSize() == 0) return;
  Stream.Seek(0, soBeginning);
  const int32_t chunk = ChunkSize(GetPieceSize());
  std::vector<uint8_t> buf(static_cast<size_t>(chunk));
  int32_t pos = 0;
  for (;;) {
    const int64_t n = Stream.Read(buf.data(), chunk);
    if (n <= 0) break;
    Write(pos, static_cast<int32_t>(n), buf.data());
    pos += static_cast<int32_t>(n);
  }
}

void TBlob::SaveToStream(TStream& Stream) const {
  Stream.SetSize(0);
  Stream.Seek(0, soBeginning);
  const int32_t chunk = ChunkSize(GetPieceSize());
  std::vector<uint8_t> buf(static_cast<size_t>(chunk));
  int32_t pos = 0;
  for (;;) {
    const int32_t n = Read(pos, chunk, buf.data());
    if (n <= 0) break;
    Stream.WriteBuffer(buf.data(), n);
    pos += n;
  }
}

void TBlob::LoadFromFile(const std::string& FileName) {
  TFileStream f(FileName, fmOpenRead);
  LoadFromStream(f);
}

void TBlob::SaveToFile(const std::string& FileName) const {
  TFileStream f(FileName, fmCreate);
  SaveToStream(f);
}

void TBlob::Assign(const TBlob& Source) {
  if (&Source == this) return;
  if (Source.GetData() == data_) {
    // Shared data: the content is already the source's; clearing it first
    // would empty the source too.
    isUnicode_ = Source.isUnicode_;
    return;
  }
  Clear();
  SetIsUnicode(Source.isUnicode_);
  std::vector<uint8_t> buf(kAssignChunk);
  int32_t pos = 0;
  for (;;) {
    const int32_t n = Source.Read(pos, kAssignChunk, buf.data());
    if (n <= 0) break;
    Write(pos, n, buf.data());
    pos += n;
  }
}

void TBlob::AddCR() {
  CheckValid();
  CheckValue();
  PrepareChange();
  if (isUnicode_)
    data_->AddCRUnicode();
  else
    data_->AddCRAnsi();
}

void TBlob::RemoveCR() {
  CheckValid();
  CheckValue();
  PrepareChange();
  if (isUnicode_)
    data_->RemoveCRUnicode();
  else
    data_->RemoveCRAnsi();
}

}  // namespace tavrin
