// TDS write streams and the block-based, self-refilling read stream (see
// tds_streams.h for the invariants).
#include "tds/tds_streams.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "base/byte_conv.h"
#include "base/encoding.h"
#include "base/net_exceptions.h"
#include "base/rtl_exception.h"
#include "memdata/blob.h"
#include "tds/tds_command_context.h"
#include "tds/tds_messages.h"
#include "tds/tds_protocol.h"
#include "tds/tds_reader.h"
#include "tds/tds_token.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature. The latter needs an
// #if of its own, since a preprocessor without __has_feature cannot parse the call even behind a
// defined() test.
#define TAVRIN_TDS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIN_TDS_ASAN 1
#endif
#endif
#ifdef TAVRIN_TDS_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tavrin {

// ---------------------------------------------------------------------------
// Write streams

TTDSMemoryStream::TTDSMemoryStream() : Buffer(InitialCapacity) {}

void TTDSMemoryStream::EnsureCapacity(int64_t Needed) {
  // Sizes and positions are int32_t throughout, so the buffer may not pass 2^31 - 1 bytes. Callers
  // add in 64 bits, so a sum too large arrives here intact instead of wrapping.
  if (Needed > 0x7FFFFFFF)
    throw Exception(Format(tdsmsg::SSizeExceedsLimits, static_cast<long long>(Needed)));
  const int64_t cap = static_cast<int64_t>(Buffer.size());
  if (cap >= Needed) return;
  // Doubling keeps repeated small writes cheap: a capacity of 1000 asked for 1001 becomes 2000,
  // asked for 5000 becomes 5000. The resize can move the buffer, so pointers into it must be taken
  // afterwards.
  int64_t grown = cap * 2;
  if (grown < Needed) grown = Needed;
  if (grown > 0x7FFFFFFF) grown = 0x7FFFFFFF;
  Buffer.resize(static_cast<size_t>(grown));
}

void TTDSWriteMemoryStream::Reserve(int32_t N) {
  // Reserve does not grow the buffer: the capacity has to be there already. The reserved bytes
  // hold whatever was in the buffer until WriteAt fills them.
  if (N < 0 || int64_t{Size} + N > GetCapacity()) throw EAssertionFailed("Reserve exceeds the stream capacity");
  Size += N;
}

void TTDSWriteMemoryStream::WriteAt(const void* Source, int32_t N, int32_t Position) {
  // The bound is the capacity, not Size, and Size stays as it is. This fills in bytes at a known
  // position, such as a reserved field.
  if (Position < 0 || N < 0 || int64_t{Position} + N > GetCapacity())
    throw EAssertionFailed("WriteAt outside the stream buffer");
  if (N > 0) std::memcpy(Buffer.data() + Position, Source, static_cast<size_t>(N));
}

void TTDSWriteMemoryStream::WriteBytes(const void* P, int32_t N) {
  // An empty write returns before P is looked at, so P may be null then. Otherwise P must not
  // point into this stream's own buffer, which growing may move.
  if (N <= 0) return;
  EnsureCapacity(int64_t{Size} + N);
  std::memcpy(Buffer.data() + Size, P, static_cast<size_t>(N));
  Size += N;
}

void TTDSWriteMemoryStream::WriteByte(uint8_t Value) {
  EnsureCapacity(int64_t{Size} + 1);
  Buffer[static_cast<size_t>(Size++)] = Value;
}

void TTDSWriteMemoryStream::WriteWord(uint16_t Value) {
  uint8_t b[2];
  // Multi-byte values are stored low byte first whatever the host's order; the wider writes do the
  // same.
  StoreLE<uint16_t>(b, Value);
  WriteBytes(b, 2);
}

void TTDSWriteMemoryStream::WriteInt32(int32_t Value) {
  uint8_t b[4];
  StoreLE<uint32_t>(b, static_cast<uint32_t>(Value));
  WriteBytes(b, 4);
}

void TTDSWriteMemoryStream::WriteInt64(int64_t Value) {
  uint8_t b[8];
  StoreLE<uint64_t>(b, static_cast<uint64_t>(Value));
  WriteBytes(b, 8);
}

void TTDSWriteMemoryStream::WriteSingle(float Value) {
  uint32_t bits;
  // The bit pattern is copied, not converted: 1.0 goes out as 0x3F800000. Copying with memcpy
  // avoids reading a float through an integer pointer.
  std::memcpy(&bits, &Value, 4);
  WriteInt32(static_cast<int32_t>(bits));
}

void TTDSWriteMemoryStream::WriteDouble(double Value) {
  uint64_t bits;
  std::memcpy(&bits, &Value, 8);
  WriteInt64(static_cast<int64_t>(bits));
}

void TTDSWriteMemoryStream::WriteWideChars(const WideString& S) {
  const int64_t n = static_cast<int64_t>(S.size()) * 2;
  EnsureCapacity(Size + n);
  // Taken after EnsureCapacity, which may have moved the buffer. Each UTF-16 unit is then written
  // low byte first; a surrogate pair is simply two units.
  uint8_t* p = Buffer.data() + Size;
  for (char16_t c : S) {
    *p++ = static_cast<uint8_t>(c);
    *p++ = static_cast<uint8_t>(c >> 8);
  }
  Size += static_cast<int32_t>(n);
}

void TTDSWriteMemoryStream::WriteAnsiChars(const std::string& S) {
  // Checked before the cast, which would turn a larger size into a wrong or negative count.
  if (S.size() > 0x7FFFFFFF) throw Exception(Format(tdsmsg::SSizeExceedsLimits, static_cast<long long>(S.size())));
  WriteBytes(S.data(), static_cast<int32_t>(S.size()));
}

void TTDSWriteMemoryStream::WriteBVarByte(const void* P, int32_t N) {
  // A longer value would not match its one-byte length and break the frame.
  if (N < 0 || N > 255) throw EAssertionFailed("B_VARBYTE value longer than 255 bytes");
  WriteByte(static_cast<uint8_t>(N));
  WriteBytes(P, N);
}

void TTDSWriteMemoryStream::WriteBlobData(const TBlob& Blob) {
  const int32_t n = Blob.GetSize();
  if (n <= 0) return;
  // Room is made first so that the blob can copy straight into the buffer without a temporary.
  EnsureCapacity(int64_t{Size} + n);
  const int32_t got = Blob.Read(0, n, Buffer.data() + Size);
  Size += got;
}

void TTDSWriteMemoryStream::WriteLVarBlob(const TBlob* Blob) {
  const int32_t n = Blob ? Blob->GetSize() : 0;
  // A missing blob and an empty one both go out as the NULL length; the reader cannot tell them
  // apart in this form.
  if (n <= 0) {
    WriteInt32(static_cast<int32_t>(NullLength));
    return;
  }
  WriteInt32(n);
  WriteBlobData(*Blob);
}

void TTDSWriteMemoryStream::WriteUSVarByte(const void* P, int32_t N, bool) {
  // Checked before anything is written, so a refused value leaves no partial field in the stream.
  // The unnamed flag has no effect in this base version: it writes the two-byte length form only.
  if (N > 65535) throw Exception(Format(tdsmsg::SUSVarByteTooLarge, N, 65535));
  if (N <= 0) {
    // The low 16 bits of NullLength serve as NULL in the two-byte form. Zero length counts as NULL
    // here, unlike in WriteUSVarChar.
    WriteWord(static_cast<uint16_t>(NullLength));
    return;
  }
  WriteWord(static_cast<uint16_t>(N));
  WriteBytes(P, N);
}

void TTDSWriteMemoryStream::WriteUSVarBlob(const TBlob* Blob, bool IsPLP) {
  const int32_t n = Blob ? Blob->GetSize() : 0;
  if (n > 65535) throw Exception(Format(tdsmsg::SUSVarByteTooLarge, n, 65535));
  if (n <= 0) {
    WriteUSVarByte(nullptr, 0, IsPLP);
    return;
  }
  WriteWord(static_cast<uint16_t>(n));
  WriteBlobData(*Blob);
}

void TTDSWriteMemoryStream::WriteUSVarChar(const void* P, int32_t N, bool) {
  if (N > 65535) throw Exception(Format(tdsmsg::SUSVarByteTooLarge, N, 65535));
  // A zero or negative N gives length 0, an empty string and not NULL.
  if (N < 0) N = 0;
  WriteWord(static_cast<uint16_t>(N));
  WriteBytes(P, N);
}

void TTDSWriteMemoryStream::WriteUSVarWideChar(const WideString& S, bool) {
  const int64_t bytes = static_cast<int64_t>(S.size()) * 2;
  // The length is in bytes and each character takes two, so 65534 (32767 characters) is the
  // largest even count a 16-bit length can hold.
  if (bytes > 65534) throw Exception(Format(tdsmsg::SUSVarByteTooLarge, static_cast<int>(bytes), 65535));
  WriteWord(static_cast<uint16_t>(bytes));
  WriteWideChars(S);
}

void TTDSWriteMemoryStream::WriteLVarByte(const void* P, int32_t N) {
  // Length 0 is written as 0 here, while WriteLVarBlob writes NULL for it.
  if (N < 0) N = 0;
  WriteInt32(N);
  WriteBytes(P, N);
}

void TTDSWriteMemoryStream::WriteLVarWideChar(const WideString& S) {
  const int64_t bytes = static_cast<int64_t>(S.size()) * 2;
  // Refused before the length goes out; a value of 2^30 characters would already need 2^31 bytes.
  if (bytes > 0x7FFFFFFF) throw Exception(Format(tdsmsg::SSizeExceedsLimits, static_cast<long long>(S.size()) * 2));
  WriteInt32(static_cast<int32_t>(bytes));
  WriteWideChars(S);
}

// All 64 bits set in the place of the total length mean NULL; no chunk and no terminator follow.
void TTDS7WriteMemoryStream::WritePLPNull() { WriteInt64(-1); }

void TTDS7WriteMemoryStream::ReservePLP(int64_t N) {
  // The whole frame at once: growing by doubling for the terminator after a
  // large value would touch twice the value's size.
  EnsureCapacity(int64_t{Size} + 8 + 4 + N + 4);
}

// The frame is an 8-byte total, a 4-byte chunk length, the data and a 4-byte zero: 3 bytes of data
// take 8 + 4 + 3 + 4 = 19. An empty value is the first two fields alone, 12 bytes.
void TTDS7WriteMemoryStream::WritePLP(const void* P, int32_t N) {
  if (N < 0) N = 0;
  ReservePLP(N);
  WriteInt64(N);
  WriteInt32(N);  // one chunk holds everything; an empty value's 0 ends it
  if (N == 0) return;
  WriteBytes(P, N);
  WriteInt32(0);
}

void TTDS7WriteMemoryStream::WriteUSVarByte(const void* P, int32_t N, bool IsPLP) {
  if (IsPLP) {
    // In the PLP form the pointer decides on NULL: a null P is NULL, while any other P with N 0 is
    // an empty value. In the short form both become NULL.
    if (!P)
      WritePLPNull();
    else
      WritePLP(P, N);
    return;
  }
  // The tighter limit of the short form is tested here, before the base class applies its own of
  // 65535.
  if (N > MaxShortBytes) throw Exception(Format(tdsmsg::SUSVarByteTooLarge, N, MaxShortBytes));
  TTDSWriteMemoryStream::WriteUSVarByte(P, N, false);
}

void TTDS7WriteMemoryStream::WriteUSVarBlob(const TBlob* Blob, bool IsPLP) {
  const int32_t n = Blob ? Blob->GetSize() : 0;
  if (IsPLP) {
    // With PLP a missing blob is NULL and an existing empty blob an empty value, a difference the
    // short form below does not keep.
    if (!Blob) {
      WritePLPNull();
      return;
    }
    // The frame is written out here, as WritePLP does it, because the bytes come from the blob
    // directly and no single pointer to them is at hand.
    ReservePLP(n);
    WriteInt64(n);
    WriteInt32(n);
    if (n <= 0) return;
    WriteBlobData(*Blob);
    WriteInt32(0);
    return;
  }
  if (n > MaxShortBytes) throw Exception(Format(tdsmsg::SUSVarByteTooLarge, n, MaxShortBytes));
  TTDSWriteMemoryStream::WriteUSVarBlob(Blob, false);
}

void TTDS7WriteMemoryStream::WriteUSVarChar(const void* P, int32_t N, bool IsPLP) {
  // This PLP path has no NULL: N alone counts, and 0 gives an empty value.
  if (IsPLP) {
    WritePLP(P, N);
    return;
  }
  if (N > MaxShortBytes) throw Exception(Format(tdsmsg::SUSVarByteTooLarge, N, MaxShortBytes));
  TTDSWriteMemoryStream::WriteUSVarChar(P, N, false);
}

void TTDS7WriteMemoryStream::WriteUSVarWideChar(const WideString& S, bool IsPLP) {
  const int64_t chars = static_cast<int64_t>(S.size());
  if (IsPLP) {
    // The doubled size is tested in 64 bits before it is narrowed for the chunk length.
    if (chars * 2 > 0x7FFFFFFF) throw Exception(Format(tdsmsg::SSizeExceedsLimits, static_cast<long long>(S.size()) * 2));
    const int32_t bytes = static_cast<int32_t>(chars * 2);
    ReservePLP(bytes);
    WriteInt64(bytes);
    WriteInt32(bytes);
    if (bytes == 0) return;
    WriteWideChars(S);
    WriteInt32(0);
    return;
  }
  // This limit is counted in characters, the ones before it in bytes.
  if (chars > MaxShortChars)
    throw Exception(Format(tdsmsg::SUSVarByteTooLarge, static_cast<int>(chars), MaxShortChars));
  TTDSWriteMemoryStream::WriteUSVarWideChar(S, false);
}

// ---------------------------------------------------------------------------
// Read stream

namespace {
// A few freed blocks are kept for the next ones. Every command context has
// a stream with a block of its own (a connect makes four, each statement
// one), and a fresh mapping costs its page faults and an unmap for a reply
// of a few hundred bytes; the blocks of a long reply cycle through here as
// the parser frees them and the read-ahead thread takes new ones. Only a
// few: the rest of a backlog still goes back to the system at once. In
// AddressSanitizer builds a kept block is poisoned, so a view left into a
// freed block is still caught.
class TSpareBlocks {
 public:
  static constexpr size_t kMax = 8;
  void* Take(size_t Size) noexcept {
    std::lock_guard<std::mutex> g(Lock);
    // Only full-size blocks are kept, so only that size can be served. Null tells operator new to
    // map a fresh block.
    if (Count == 0 || Size != static_cast<size_t>(TTDSReadMemoryStream::BlockSize)) return nullptr;
    // The last block kept is the first to go out again, as its pages are the most likely to be
    // still in the cache.
    void* p = Kept[--Count];
#ifdef TAVRIN_TDS_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, Size);
#endif
    return p;
  }
  // False means the list is full or the size is wrong: the block still belongs to the caller, who
  // has to unmap it.
  bool Keep(void* P, size_t Size) noexcept {
    std::lock_guard<std::mutex> g(Lock);
    if (Count == kMax || Size != static_cast<size_t>(TTDSReadMemoryStream::BlockSize)) return false;
#ifdef TAVRIN_TDS_ASAN
    ASAN_POISON_MEMORY_REGION(P, Size);
#endif
    Kept[Count++] = P;
    return true;
  }

 private:
  std::mutex Lock;
  void* Kept[kMax] = {};
  size_t Count = 0;
};

// Never destroyed: a stream may go after static destruction has begun.
TSpareBlocks& SpareBlocks() {
  // The language makes this first call thread-safe, so a parser and a read-ahead thread cannot
  // create two lists.
  static TSpareBlocks* spares = new TSpareBlocks;
  return *spares;
}
}  // namespace

void* TTDSReadMemoryStream::TBlock::operator new(size_t Size) {
  // A kept block is not cleared: it has the bytes of an earlier reply, and only Count says how
  // much of it is valid.
  if (void* kept = SpareBlocks().Take(Size)) return kept;
  void* p = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure with MAP_FAILED, not null, so a null test would miss it.
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void TTDSReadMemoryStream::TBlock::operator delete(void* P, size_t Size) noexcept {
  // The sized form of delete is needed because munmap must be told the length. Keep is asked
  // first; the block is unmapped only when it declines.
  if (P && !SpareBlocks().Keep(P, Size)) munmap(P, Size);
}

// Blocks are made with `new TBlock` (default-initialised: only the count is
// set), never make_unique<TBlock>(), which value-initialises: a fresh
// mapping reads as zero already, and clearing it would fault in all of its
// pages for a reply that fills a few hundred bytes.
TTDSReadMemoryStream::TTDSReadMemoryStream(TTDSCommandContext* AContext) : Context(AContext) {
  // The list is never empty after this: block 0 stays for the life of the stream, and Reset reuses
  // or replaces it.
  Blocks.push_back(std::unique_ptr<TBlock>(new TBlock));
  Current = Blocks[0]->Data;
}

TTDSReadMemoryStream::~TTDSReadMemoryStream() {
  // A read-ahead thread must never keep filling a stream that is gone.
  if (Context && Context->Protocol)
    if (TTDSReader* r = Context->Protocol->GetReader()) r->ForgetStream(*this);
}

// Works only while the saved block is still alive; Peek secures that by turning FreeConsumed off
// for its duration.
void TTDSReadMemoryStream::RestoreCursor(const TCursor& C) noexcept {
  Current = C.Current;
  BlockEnd = C.BlockEnd;
  BlockIndex = C.BlockIndex;
  BlockPos = C.BlockPos;
}

// Takes one step towards more bytes and may return without any, for instance after a packet with
// an empty body. FetchMore repeats it until the cursor has something to read.
void TTDSReadMemoryStream::EnsureData() {
  int32_t count;
  size_t blocks;
  {
    // A filling thread may append blocks and raise Count meanwhile. BlockEnd is the cursor's own
    // copy of Count, so bytes below it are read without the lock.
    std::lock_guard<std::mutex> g(BlockLock);
    count = Blocks[static_cast<size_t>(BlockIndex)]->Count;
    blocks = Blocks.size();
  }
  // The block under the cursor has received more since BlockEnd was taken: no wait is needed.
  if (count > BlockEnd) {
    BlockEnd = count;
    return;
  }
  // A block that is not full is the last one, and the next bytes will land in it. The lock is free
  // during the wait, because FillPacket needs it to publish them.
  if (count < BlockDataSize) {
    WaitForNextPacket();
    std::lock_guard<std::mutex> g(BlockLock);
    BlockEnd = Blocks[static_cast<size_t>(BlockIndex)]->Count;
    return;
  }
  // The block is full and used up, so reading goes on in the next one, which may have to arrive
  // first.
  if (static_cast<size_t>(BlockIndex) + 1 >= blocks) WaitForNextPacket();
  std::lock_guard<std::mutex> g(BlockLock);
  // The wait may have brought no new block; the cursor stays and the caller tries again.
  if (static_cast<size_t>(BlockIndex) + 1 >= Blocks.size()) return;
  // Freeing leaves an empty slot, so block indexes and positions stay valid. Block 0 is spared for
  // the next response, and the block being filled is never hit, since a later one exists here.
  if (FreeConsumed && BlockIndex >= 1) {
    std::unique_ptr<TBlock>& left = Blocks[static_cast<size_t>(BlockIndex)];
    // A cell of the held row points into this block, so it moves to Held instead of being freed
    // and lives until ReleaseRowBlocks.
    if (BlockIndex == ViewedBlock) {
      Held.push_back(std::move(left));
      ViewedBlock = -1;
    } else {
      left.reset();
    }
  }
  ++BlockIndex;
  BlockPos = 0;
  TBlock& b = *Blocks[static_cast<size_t>(BlockIndex)];
  Current = b.Data;
  BlockEnd = b.Count;
}

void TTDSReadMemoryStream::FetchMore() {
  while (BlockPos >= BlockEnd) EnsureData();
}

void TTDSReadMemoryStream::ReadBytes(void* Dest, int32_t N) {
  uint8_t* d = static_cast<uint8_t*>(Dest);
  // The common case, a value wholly inside the known part of the block, takes no lock and no loop.
  // The cases with constant sizes let the compiler turn memcpy into a single load and store.
  if (N > 0 && BlockEnd - BlockPos >= N) {
    switch (N) {
      case 1: *d = Current[BlockPos]; break;
      case 2: std::memcpy(d, Current + BlockPos, 2); break;
      case 4: std::memcpy(d, Current + BlockPos, 4); break;
      case 8: std::memcpy(d, Current + BlockPos, 8); break;
      default: std::memcpy(d, Current + BlockPos, static_cast<size_t>(N)); break;
    }
    BlockPos += N;
    return;
  }
  // A value may lie across blocks or not have arrived yet: with 3 bytes left, an 8-byte read takes
  // 3 here and 5 from the next block.
  while (N > 0) {
    FetchMore();
    const int32_t n = std::min(N, BlockEnd - BlockPos);
    std::memcpy(d, Current + BlockPos, static_cast<size_t>(n));
    BlockPos += n;
    d += n;
    N -= n;
  }
}

void TTDSReadMemoryStream::AppendBytes(TBytes& Dest, int32_t N) {
  while (N > 0) {
    if (BlockPos >= BlockEnd) FetchMore();
    const int32_t n = std::min(N, BlockEnd - BlockPos);
    // Dest grows by what has arrived, so a large announced N does not allocate its full size in
    // advance.
    Dest.insert(Dest.end(), Current + BlockPos, Current + BlockPos + n);
    BlockPos += n;
    N -= n;
  }
}

void TTDSReadMemoryStream::ReadCellBytes(TTDSCellValue& Cell, int32_t N) {
  if (N <= 0) return;
  // A value in one piece is not copied: the cell points into the block. That needs a cell still
  // empty and all N bytes behind the cursor already; otherwise they are gathered into the cell's
  // own storage below.
  if (Cell.Bytes().empty() && BlockEnd - BlockPos >= N) {
    Cell.SetView(Current + BlockPos, static_cast<size_t>(N));
    BlockPos += N;
    // Without a hold the view lasts no longer than the cursor stays in the block. With one, the
    // block is marked so that EnsureData or Reset keeps it.
    if (RowHeld) {
      // Block 0 has its own mark because it is not freed when the cursor leaves, only refilled by
      // Reset. For the others one index is enough: the cursor moves forward, and leaving a marked
      // block puts it in Held.
      if (BlockIndex == 0)
        FirstBlockViewed = true;
      else
        ViewedBlock = BlockIndex;
    }
    return;
  }
  AppendBytes(Cell.Gather(), N);
  Cell.Gathered();
}

void TTDSReadMemoryStream::HoldRowBlocks() {
  // The hold covers one row: starting the next ends the last one, and views into blocks that had
  // moved to Held are gone from here on.
  ReleaseRowBlocks();
  RowHeld = true;
}

void TTDSReadMemoryStream::ReleaseRowBlocks() {
  // Marked blocks still in the list (block 0, the one under the cursor) stay
  // there, as they would without a hold.
  RowHeld = false;
  ViewedBlock = -1;
  FirstBlockViewed = false;
  // The held blocks are freed when this local goes out of scope, to the spare list or back to the
  // system.
  std::vector<std::unique_ptr<TBlock>> freed = std::move(Held);
  Held.clear();
}

void TTDSReadMemoryStream::Skip(int32_t N) {
  while (N > 0) {
    if (BlockPos >= BlockEnd) FetchMore();
    const int32_t n = std::min(N, BlockEnd - BlockPos);
    // Skipped bytes still pass through the blocks, so used blocks are freed on the way as in a
    // normal read.
    BlockPos += n;
    N -= n;
  }
}

uint16_t TTDSReadMemoryStream::ReadWord() {
  uint8_t b[2];
  ReadBytes(b, 2);
  return LoadLE<uint16_t>(b);
}

uint32_t TTDSReadMemoryStream::ReadUInt32() {
  uint8_t b[4];
  ReadBytes(b, 4);
  return LoadLE<uint32_t>(b);
}

int64_t TTDSReadMemoryStream::ReadInt64() {
  uint8_t b[8];
  ReadBytes(b, 8);
  return static_cast<int64_t>(LoadLE<uint64_t>(b));
}

float TTDSReadMemoryStream::ReadSingle() {
  const uint32_t bits = ReadUInt32();
  float f;
  // The reverse of WriteSingle: the four bytes are the bit pattern itself, not a number to
  // convert.
  std::memcpy(&f, &bits, 4);
  return f;
}

double TTDSReadMemoryStream::ReadDouble() {
  const uint64_t bits = static_cast<uint64_t>(ReadInt64());
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

void TTDSReadMemoryStream::ReadBVarByte(TBytes& Bytes) {
  // The length is one byte, so Bytes never grows past 255; old content is replaced.
  const int32_t n = ReadByte();
  Bytes.resize(static_cast<size_t>(n));
  if (n > 0) ReadBytes(Bytes.data(), n);
}

void TTDSReadMemoryStream::ReadUSVarByte(TBytes& Bytes) {
  const int32_t n = ReadWord();
  Bytes.resize(static_cast<size_t>(n));
  if (n > 0) ReadBytes(Bytes.data(), n);
}

// The prefix counts characters, not bytes: a length of 5 is followed by 10 bytes unless IsAnsi is
// set.
void TTDSReadMemoryStream::ReadBVarChar(std::string& S, bool IsAnsi) { ReadString(S, ReadByte(), IsAnsi); }

void TTDSReadMemoryStream::ReadUSVarChar(std::string& S, bool IsAnsi) { ReadString(S, ReadWord(), IsAnsi); }

void TTDSReadMemoryStream::ReadString(std::string& S, int32_t Count, bool IsAnsi) {
  if (Count <= 0) {
    S.clear();
    return;
  }
  if (IsAnsi) {
    // Read into a local first, so S keeps its old value if the connection fails midway.
    std::string r(static_cast<size_t>(Count), '\0');
    ReadBytes(r.data(), Count);
    S = std::move(r);
    return;
  }
  // Two bytes for each character, low byte first, joined by hand below so that the host's byte
  // order does not matter. The result is UTF-8, while the ANSI branch returns its bytes
  // unconverted.
  TBytes raw(static_cast<size_t>(Count) * 2);
  ReadBytes(raw.data(), static_cast<int32_t>(raw.size()));
  WideString w(static_cast<size_t>(Count), u'\0');
  for (int32_t i = 0; i < Count; ++i)
    w[static_cast<size_t>(i)] = static_cast<char16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
  // Only the NUL padding at the end goes; an inner U+0000 is data.
  size_t len = w.size();
  while (len > 0 && w[len - 1] == u'\0') --len;
  w.resize(len);
  S = Utf8EncodeWide(w);
}

void TTDSReadMemoryStream::Peek(void* Dest, int32_t N, int32_t SkipFirst) {
  const TCursor saved = SaveCursor();
  // The read ahead may cross into later blocks. Freeing has to stop meanwhile, or the block the
  // cursor returns to would be gone.
  FreeConsumed = false;
  try {
    Skip(SkipFirst);
    ReadBytes(Dest, N);
  } catch (...) {
    // The cursor must go back on failure too, and freeing must resume, or later reads would keep
    // every block of the response.
    RestoreCursor(saved);
    FreeConsumed = true;
    throw;
  }
  // BlockEnd also returns to its older value; bytes that arrived since are picked up again by
  // EnsureData from Count.
  RestoreCursor(saved);
  FreeConsumed = true;
}

uint8_t TTDSReadMemoryStream::PeekByte() {
  // A byte already known is returned without moving anything; only at the end of the block is the
  // full Peek needed, which may wait.
  if (BlockPos < BlockEnd) return Current[BlockPos];
  uint8_t b;
  Peek(&b, 1, 0);
  return b;
}

int64_t TTDSReadMemoryStream::GetReceivedLength() {
  std::lock_guard<std::mutex> g(BlockLock);
  // Every block but the last is full, and freed ones keep their slot, so the count of slots gives
  // the total: with 3 slots it is two full blocks plus the Count of the third.
  return static_cast<int64_t>(Blocks.size() - 1) * BlockDataSize + Blocks.back()->Count;
}

// Never waits: false means that nothing unread has arrived so far, not that the response is over.
bool TTDSReadMemoryStream::HasMoreData() {
  if (BlockPos < BlockEnd) return true;
  std::lock_guard<std::mutex> g(BlockLock);
  if (static_cast<size_t>(BlockIndex) + 1 < Blocks.size()) return true;
  // Count may have grown past BlockEnd since the cursor last looked.
  return Blocks[static_cast<size_t>(BlockIndex)]->Count > BlockPos;
}

int32_t TTDSReadMemoryStream::GetBlockCount() {
  std::lock_guard<std::mutex> g(BlockLock);
  return static_cast<int32_t>(Blocks.size());
}

int32_t TTDSReadMemoryStream::GetLiveBlockCount() {
  std::lock_guard<std::mutex> g(BlockLock);
  // Freed blocks are empty slots and not counted; blocks kept for a held row have left the list
  // and are added.
  const auto listed = std::count_if(Blocks.begin(), Blocks.end(), [](const auto& B) { return B != nullptr; });
  return static_cast<int32_t>(listed + static_cast<std::ptrdiff_t>(Held.size()));
}

void TTDSReadMemoryStream::SkipToMark() {
  if (SkipMark < 0) return;
  const int64_t mark = SkipMark;
  // Cleared before skipping, so a read error does not leave an old mark for a later call.
  SkipMark = -1;
  // A mark at or behind the cursor does nothing: the stream does not go back.
  const int64_t delta = mark - GetPosition();
  if (delta > 0) {
    int64_t left = delta;
    while (left > 0) {
      // Skip takes an int32_t, so a longer distance goes in steps of at most 1 GiB.
      const int32_t step = static_cast<int32_t>(std::min<int64_t>(left, 0x40000000));
      Skip(step);
      left -= step;
    }
  }
}

// Must not run while another thread fills the stream, because FillPacket keeps a pointer to the
// last block outside the lock; BeginResponse stops the read-ahead first.
void TTDSReadMemoryStream::Reset() {
  std::lock_guard<std::mutex> g(BlockLock);
  SkipMark = -1;
  // A held row still points into the marked blocks: they wait for the
  // hold's release, and a marked block 0 is replaced rather than refilled
  // under the views.
  if (ViewedBlock >= 1 && static_cast<size_t>(ViewedBlock) < Blocks.size() && Blocks[static_cast<size_t>(ViewedBlock)])
    Held.push_back(std::move(Blocks[static_cast<size_t>(ViewedBlock)]));
  // Held blocks are moved out before the resize below, which would otherwise free them with the
  // rest.
  if (FirstBlockViewed) {
    Held.push_back(std::move(Blocks[0]));
    Blocks[0] = std::unique_ptr<TBlock>(new TBlock);
  }
  RowHeld = false;
  ViewedBlock = -1;
  FirstBlockViewed = false;
  Blocks.resize(1);
  // The old bytes stay in the block; a Count of 0 is what makes it empty.
  Blocks[0]->Count = 0;
  Current = Blocks[0]->Data;
  BlockIndex = 0;
  BlockPos = 0;
  BlockEnd = 0;
  FreeConsumed = true;
}

void TTDSReadMemoryStream::BeginResponse() {
  if (Context && Context->Protocol)
    if (TTDSReader* r = Context->Protocol->GetReader()) r->StopReadAhead();
  // The order matters: a read-ahead still running could add bytes of the old response after the
  // reset.
  Reset();
}

bool TTDSReadMemoryStream::FillPacket() {
  // Nothing is read once the last packet of the response is in: a further header read would wait
  // for a packet that does not belong to it.
  if (Context->GetResponseComplete()) return true;
  int32_t body = 0;
  bool eom = false;
  Context->ReadPacketHeader(body, eom);
  int32_t remaining = body;
  TBlock* last;
  int32_t count;
  {
    // The lock covers only this look at the list. The pointer stays good afterwards, since
    // EnsureData never frees the last block. One thread at a time may fill.
    std::lock_guard<std::mutex> g(BlockLock);
    last = Blocks.back().get();
    count = last->Count;
  }
  while (remaining > 0) {
    // A packet may end one block and begin another: with 100 bytes of room and a body of 300, 100
    // go here and 200 into a new block.
    const int32_t room = BlockDataSize - count;
    if (room > 0) {
      const int32_t n = std::min(remaining, room);
      // The last argument is true only for the final piece of the final packet. The bytes land
      // beyond Count, where the parser does not look, so no lock is held during the transfer.
      Context->ReadPacketData(last->Data + count, n, eom && n == remaining);
      count += n;
      remaining -= n;
      std::lock_guard<std::mutex> g(BlockLock);
      // Count is raised after the bytes are in place: that is the moment the parser may read them.
      last->Count = count;
    } else {
      // Filled before it joins the list, so the parser never steps into a block without data, and
      // a failed read leaves the list as it was.
      auto block = std::unique_ptr<TBlock>(new TBlock);
      const int32_t n = std::min(remaining, BlockDataSize);
      Context->ReadPacketData(block->Data, n, eom && n == remaining);
      remaining -= n;
      count = n;
      last = block.get();
      std::lock_guard<std::mutex> g(BlockLock);
      block->Count = n;
      Blocks.push_back(std::move(block));
    }
  }
  // Set after every byte was published, so completion is never seen before the data.
  Context->SetResponseComplete(eom);
  return eom;
}

bool TTDSReadMemoryStream::SkipPacket() {
  if (Context->GetResponseComplete()) return true;
  int32_t body = 0;
  bool eom = false;
  Context->ReadPacketHeader(body, eom);
  // The body still has to be taken off the connection, or its bytes would be read as the next
  // header. It goes to Scratch, and the blocks stay untouched.
  if (body > 0) {
    if (static_cast<int32_t>(Scratch.size()) < body) {
      const int32_t packet = Context->Protocol ? Context->Protocol->GetPacketSize() : 0;
      // Sized to at least the negotiated packet size, so that the following packets fit without
      // growing it again.
      Scratch.resize(static_cast<size_t>(std::max(packet, body)));
    }
    Context->ReadPacketData(Scratch.data(), body, eom);
  }
  Context->SetResponseComplete(eom);
  return eom;
}

// Gives the three reader calls below one way to treat errors: a SocketException is reported to the
// connection and then thrown on; any other exception passes through unreported.
template <class F>
void TTDSReadMemoryStream::CallReader(F&& Call) {
  TTDSProtocol* protocol = Context->Protocol;
  // A stream may exist without a connection, but it cannot fetch then, so a read beyond what is
  // already in its blocks ends here.
  if (!protocol || !protocol->GetReader()) throw EAssertionFailed("The read stream has no connection");
  try {
    Call(*protocol->GetReader());
  } catch (const SocketException& e) {
    // The connection learns of the failure; the failure itself still passes
    // on, so no read ever reports success after the transport broke.
    protocol->NotifyConnectionError(e.ErrorCode, e.Message(), Context->Component);
    throw;
  }
}

void TTDSReadMemoryStream::WaitForNextPacket() {
  // Called without BlockLock held: that mutex is not recursive, and FillPacket takes it to publish
  // what was awaited.
  CallReader([this](TTDSReader& r) { r.WaitForPacket(*this); });
}

void TTDSReadMemoryStream::ReadRemaining() {
  CallReader([this](TTDSReader& r) { r.ReadRemaining(*this); });
}

void TTDSReadMemoryStream::Discard() {
  CallReader([this](TTDSReader& r) { r.DiscardPackets(*this); });
}

}  // namespace tavrin
