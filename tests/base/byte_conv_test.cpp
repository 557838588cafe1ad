// Marshal, Buffer and BitConverter: machine byte order, unaligned access,
// explicit little- and big-endian access, overlap-safe moves and the no-op cases of non-positive counts.
#include "base/byte_conv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace tavrin {
namespace {

// Compares byte-level helpers with results worked out independently: literal byte lists, shifts
// written out by hand, or memmove on a copy. The tests build their own local buffers, so they can
// run in any order. Where a write must stay inside its field, the bytes around it hold a known
// filler, and a write that runs too wide fails just as a wrong value does. The literal byte lists
// for machine-order calls hold only on a little-endian machine, while the shift-based checks hold
// on any.
TEST(BitConverterTest, MachineOrderLeastSignificantFirst) {
  const TBytes b = BitConverter::GetBytes(int32_t{0x01020304});
  EXPECT_EQ(b, (TBytes{0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(BitConverter::ToInt32(b, 0), 0x01020304);
  EXPECT_EQ(BitConverter::ToUInt32(b, 0), 0x01020304u);
  EXPECT_TRUE(BitConverter::IsLittleEndian);

  // The same two bytes give -1 through the signed read and 65535 through the unsigned one, so a
  // mix-up of sign extension between the two shows here.
  const TBytes ff{0xFF, 0xFF};
  EXPECT_EQ(BitConverter::ToInt16(ff, 0), -1);
  EXPECT_EQ(BitConverter::ToUInt16(ff, 0), 65535);

  EXPECT_EQ(BitConverter::GetBytes(int16_t{-2}), (TBytes{0xFE, 0xFF}));
  EXPECT_EQ(BitConverter::GetBytes(int64_t{0x0102030405060708}),
            (TBytes{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
  // 1.0f has the bit pattern 0x3F800000, and with the low byte first that becomes 00 00 80 3F. The
  // double on the next line works the same way from 0x3FF0000000000000.
  EXPECT_EQ(BitConverter::GetBytes(1.0f), (TBytes{0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(BitConverter::GetBytes(1.0), (TBytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  // These two calls carry the bits over unchanged and do not convert the number: 1.0 becomes
  // 0x3FF0000000000000, not 1.
  EXPECT_EQ(BitConverter::DoubleToInt64Bits(1.0), 0x3FF0000000000000);
  EXPECT_EQ(BitConverter::Int64BitsToDouble(0x3FF0000000000000), 1.0);
}

TEST(BitConverterTest, ReadsAtUnalignedIndexFromArraysAndPointers) {
  // One filler byte pushes the values to odd offsets: the double takes 1 to 8, the int64 9 to 16
  // and the float 17 to 20. The read at 17 therefore ends exactly at the end of the vector.
  TBytes b(1);
  const TBytes d = BitConverter::GetBytes(-12.5);
  const TBytes i = BitConverter::GetBytes(int64_t{-3});
  const TBytes f = BitConverter::GetBytes(0.25f);
  b.insert(b.end(), d.begin(), d.end());  // at 1
  b.insert(b.end(), i.begin(), i.end());  // at 9
  b.insert(b.end(), f.begin(), f.end());  // at 17
  EXPECT_EQ(BitConverter::ToDouble(b, 1), -12.5);
  EXPECT_EQ(BitConverter::ToDouble(b.data(), 1), -12.5);
  EXPECT_EQ(BitConverter::ToInt64(b, 9), -3);
  EXPECT_EQ(BitConverter::ToInt64(b.data(), 9), -3);
  EXPECT_EQ(BitConverter::ToSingle(b, 17), 0.25f);
  // The int64 -3 is stored as FD followed by seven FF bytes, so its low four bytes alone still
  // read as -3 and its low two as 0xFFFD.
  EXPECT_EQ(BitConverter::ToInt32(b.data(), 9), -3);
  EXPECT_EQ(BitConverter::ToUInt16(b.data(), 9), 0xFFFD);
}

// Every form of the block move, over one buffer where source and destination
// overlap in both directions, against memmove on a copy.
// Explicit byte order at every offset of a buffer, for each width.
TEST(ByteOrderTest, LittleAndBigEndianAtUnalignedOffsets) {
  uint8_t buf[16];
  // Eight consecutive offsets pass through every alignment modulo 8, wherever buf happens to lie.
  // At the last one the 8-byte access covers bytes 7 to 14, still inside the 16.
  for (size_t off = 0; off < 8; ++off) {
    // The bytes 1 to 16 all differ, so any swapped or shifted byte changes the result. At offset 0
    // the 16-bit reads give 0x0201 for little-endian and 0x0102 for big-endian.
    std::iota(buf, buf + 16, uint8_t{1});
    const uint8_t* p = buf + off;
    // Widening to uint64_t first keeps the shifts unsigned; a plain uint8_t would be promoted to
    // int before shifting.
    const uint64_t b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
    EXPECT_EQ(LoadLE<uint16_t>(p), b0 | b1 << 8);
    EXPECT_EQ(LoadBE<uint16_t>(p), b0 << 8 | b1);
    EXPECT_EQ(LoadLE<uint32_t>(p), b0 | b1 << 8 | b2 << 16 | b3 << 24);
    EXPECT_EQ(LoadBE<uint32_t>(p), b0 << 24 | b1 << 16 | b2 << 8 | b3);
    // le puts byte i at bit 8 * i, while be pushes the earlier bytes up so that the first one ends
    // on top. At offset 0 they become 0x0807060504030201 and 0x0102030405060708.
    uint64_t le = 0, be = 0;
    for (int i = 0; i < 8; ++i) {
      le |= uint64_t{p[i]} << (8 * i);
      be = be << 8 | p[i];
    }
    EXPECT_EQ(LoadLE<uint64_t>(p), le);
    EXPECT_EQ(LoadBE<uint64_t>(p), be);
    uint8_t out[16] = {};
    // Storing the big-endian value in big-endian order must give back the bytes it was built from.
    StoreBE<uint64_t>(out + off, be);
    EXPECT_EQ(std::memcmp(out + off, p, 8), 0);
    // This store and the next overwrite the start of the previous one, so each check looks only at
    // the bytes just written.
    StoreLE<uint32_t>(out + off, 0xA1B2C3D4u);
    EXPECT_EQ((TBytes(out + off, out + off + 4)), (TBytes{0xD4, 0xC3, 0xB2, 0xA1}));
    StoreBE<uint16_t>(out + off, 0xA1B2);
    EXPECT_EQ((TBytes(out + off, out + off + 2)), (TBytes{0xA1, 0xB2}));
    // Comparing with == works because the bytes 1 to 16 never form a NaN, which would differ even
    // from itself.
    EXPECT_EQ(Load<double>(p), BitConverter::ToDouble(buf, static_cast<int32_t>(off)));
  }
}

// The odd widths of wire formats: 24-bit big-endian lengths and fields of
// any count of bytes, which stop at the count and never touch the byte after.
TEST(ByteOrderTest, OddWidthsStopAtTheirCount) {
  const uint8_t in[10] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
  EXPECT_EQ(LoadBE24(in + 1), 0x020304u);
  // The field takes bytes 1 to 3, which leaves one filler byte before it and two after it to
  // expose a write that is too wide.
  uint8_t out[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  StoreBE24(out + 1, 0xFFA1B2C3u);  // the high byte is not part of the field
  EXPECT_EQ((TBytes(out, out + 6)), (TBytes{0xEE, 0xA1, 0xB2, 0xC3, 0xEE, 0xEE}));

  struct Case {
    int32_t count;
    uint64_t le;  // LoadLEBytes(in, count)
  } cases[] = {
      {-1, 0}, {0, 0}, {1, 0x01}, {3, 0x030201}, {5, 0x0504030201}, {8, 0x0807060504030201},
      {10, 0x0807060504030201},  // past 8 bytes, the low 8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoadLEBytes(in, c.count), c.le) << c.count;
    // Twelve bytes are two more than the largest count, so even the count of 10 has filler after
    // it that must survive.
    uint8_t le[12], be[12];
    std::memset(le, 0xEE, sizeof le);
    std::memset(be, 0xEE, sizeof be);
    StoreLEBytes(le, 0x1122334455667788u, c.count);
    StoreBEBytes(be, 0x1122334455667788u, c.count);
    // A negative count acts as zero: n becomes 0 and all twelve bytes are expected to keep 0xEE.
    const int32_t n = c.count > 0 ? c.count : 0;
    for (int32_t i = 0; i < 12; ++i) {
      // Bytes from the ninth on have no counterpart in a 64-bit value and must be 0. The marker 64
      // keeps the expression below from shifting by 64 or more, which C++ leaves undefined. For
      // count 3 the expected bytes are 88 77 66.
      const int shift = i < 8 ? 8 * i : 64;
      const uint8_t leByte = i >= n ? 0xEE : shift < 64 ? static_cast<uint8_t>(0x1122334455667788u >> shift) : 0;
      // The low byte goes last, at i = n - 1. Count 3 gives shifts of 16, 8 and 0, so 66 77 88;
      // count 10 gives 72 and 64 for the first two bytes, which are therefore 0, with the value in
      // bytes 2 to 9. For i >= n the shift would be negative, so that test has to come first.
      const int fromEnd = 8 * (n - 1 - i);
      const uint8_t beByte =
          i >= n ? 0xEE : fromEnd < 64 ? static_cast<uint8_t>(0x1122334455667788u >> fromEnd) : 0;
      EXPECT_EQ(le[i], leByte) << "LE count " << c.count << " byte " << i;
      EXPECT_EQ(be[i], beByte) << "BE count " << c.count << " byte " << i;
    }
  }
}

TEST(BufferTest, BlockCopiesMoveLikeMemmove) {
  struct Case {
    int32_t src, dst, count;
  };
  // In order: overlap moving up, overlap moving down, a move onto itself, one byte without
  // overlap, and two counts that must change nothing. All ranges stay within the 12-byte buffer
  // used below.
  const Case cases[] = {{0, 2, 8}, {2, 0, 8}, {3, 3, 5}, {0, 6, 1}, {1, 4, 0}, {1, 4, -5}};
  using Form = void (*)(TBytes&, const Case&);
  // Lambdas without captures convert to plain function pointers, so calls with different parameter
  // types fit one table. The form number in a failure message is the position in this list,
  // counted from 0.
  const Form forms[] = {
      [](TBytes& b, const Case& c) { Buffer::BlockCopyPtr(b.data(), c.src, b.data(), c.dst, c.count); },
      [](TBytes& b, const Case& c) { Buffer::BlockCopy(b, c.src, b, c.dst, c.count); },
      [](TBytes& b, const Case& c) { Buffer::BlockCopyArrayToBytes(b, c.src, b, c.dst, c.count); },
      [](TBytes& b, const Case& c) { Buffer::BlockCopyArrayToPtr(b, c.src, b.data(), c.dst, c.count); },
      [](TBytes& b, const Case& c) { Buffer::BlockCopyBytes(b, c.src, b, c.dst, c.count); },
      [](TBytes& b, const Case& c) { Buffer::BlockCopyBytesToPtr(b, c.src, b.data(), c.dst, c.count); },
      [](TBytes& b, const Case& c) { Buffer::BlockCopyPtrToArray(b.data(), c.src, b, c.dst, c.count); },
      [](TBytes& b, const Case& c) { Buffer::BlockCopyPtrToBytes(b.data(), c.src, b, c.dst, c.count); },
  };
  for (size_t f = 0; f < std::size(forms); ++f) {
    for (const auto& c : cases) {
      TBytes buf(12);
      std::iota(buf.begin(), buf.end(), uint8_t{1});
      TBytes expected = buf;
      // The guard is needed for the reference itself: memmove takes an unsigned size, and -5 would
      // turn into a huge length.
      if (c.count > 0) std::memmove(expected.data() + c.dst, expected.data() + c.src, c.count);
      forms[f](buf, c);
      EXPECT_EQ(buf, expected) << "form " << f << " src " << c.src << " dst " << c.dst << " count " << c.count;
    }
  }
  // Destination two bytes after the source: the bytes move as through a copy.
  uint8_t raw[6] = {1, 2, 3, 4, 5, 6};
  // A simple loop from the first byte up would read bytes 2 and 3 after overwriting them and give
  // 1 2 1 2 1 2.
  Buffer::BlockCopyPtr(raw, 0, raw, 2, 4);
  EXPECT_EQ(TBytes(raw, raw + 6), (TBytes{1, 2, 1, 2, 3, 4}));

  TBytes g{9, 8, 7};
  Buffer::SetByte(g, 1, 42);
  EXPECT_EQ(Buffer::GetByte(g, 1), 42);
}

TEST(MarshalTest, BlocksAllocateResizeAndFree) {
  // A request for zero bytes must still return a real pointer, which is freed like any other.
  void* zero = Marshal::AllocHGlobal(0);
  ASSERT_NE(zero, nullptr);
  Marshal::FreeHGlobal(zero);
  Marshal::FreeHGlobal(nullptr);

  auto* p = static_cast<uint8_t*>(Marshal::AllocHGlobal(4));
  std::memcpy(p, "\x01\x02\x03\x04", 4);
  // The block may move when it is resized, so the result replaces p and the old pointer must not
  // be used again. Only the four bytes written before are checked, as nothing is expected of the
  // added ones.
  p = static_cast<uint8_t*>(Marshal::ReAllocHGlobal(p, 4096));
  EXPECT_EQ(TBytes(p, p + 4), (TBytes{1, 2, 3, 4}));
  p = static_cast<uint8_t*>(Marshal::ReAllocHGlobal(p, 2));
  EXPECT_EQ(TBytes(p, p + 2), (TBytes{1, 2}));
  p = static_cast<uint8_t*>(Marshal::ReAllocHGlobal(p, 0));  // still a block
  Marshal::FreeHGlobal(p);
}

TEST(MarshalTest, ReadsAndWritesEachWidthAtUnalignedOffsets) {
  // The fixed alignment makes mem + 1 truly odd on each run. An offset k from base is therefore
  // mem[k + 1], which the direct checks on mem below rely on.
  alignas(8) uint8_t mem[32] = {};
  void* base = mem + 1;  // deliberately unaligned

  Marshal::WriteByte(base, 0xFF);
  EXPECT_EQ(Marshal::ReadSByte(base), -1);
  EXPECT_EQ(Marshal::ReadByte(base), 255);
  Marshal::WriteSByte(base, 1, int8_t{-2});
  EXPECT_EQ(Marshal::ReadByte(base, 1), 0xFE);

  Marshal::WriteInt16(base, 2, int16_t{-2});
  EXPECT_EQ(Marshal::ReadInt16(base, 2), -2);
  EXPECT_EQ(Marshal::ReadUInt16(base, 2), 0xFFFE);
  Marshal::WriteUInt16(base, 2, uint16_t{0x1234});
  // Offset 2 from base is mem[3], and the low byte 0x34 comes first.
  EXPECT_EQ(mem[3], 0x34);
  EXPECT_EQ(mem[4], 0x12);

  Marshal::WriteInt32(base, 4, int32_t{0x01020304});
  EXPECT_EQ(TBytes(mem + 5, mem + 9), (TBytes{4, 3, 2, 1}));
  EXPECT_EQ(Marshal::ReadInt32(base, 4), 0x01020304);
  Marshal::WriteUInt32(base, 4, 0xFFFFFFFFu);
  EXPECT_EQ(Marshal::ReadInt32(base, 4), -1);
  EXPECT_EQ(Marshal::ReadUInt32(base, 4), 0xFFFFFFFFu);

  Marshal::WriteInt64(base, 8, int64_t{-5});
  EXPECT_EQ(Marshal::ReadInt64(base, 8), -5);
  EXPECT_EQ(Marshal::ReadUInt64(base, 8), 0xFFFFFFFFFFFFFFFBull);
  Marshal::WriteUInt64(base, 8, 7u);
  EXPECT_EQ(Marshal::ReadInt64(base, 8), 7);

  Marshal::WriteDouble(base, 16, 3.5);
  EXPECT_EQ(Marshal::ReadDouble(base, 16), 3.5);
  // The write adds the offset through PtrOffset and the read passes it as an argument. Both must
  // reach mem[17], where the pointer replaces the double.
  Marshal::WriteIntPtr(PtrOffset(base, 16), &mem[7]);
  EXPECT_EQ(Marshal::ReadIntPtr(base, 16), &mem[7]);

  Marshal::WriteInt32(base, int32_t{9});
  EXPECT_EQ(Marshal::ReadInt32(base), 9);
}

TEST(MarshalTest, CopiesBetweenArraysAndMemory) {
  const TBytes src{1, 2, 3, 4, 5};
  uint8_t mem[5] = {};
  // The index applies to the array, not to the memory: three elements from index 1 are 2, 3 and 4,
  // and the last two bytes of mem stay 0.
  Marshal::CopyToPtr(src, 1, mem, 3);
  EXPECT_EQ(TBytes(mem, mem + 5), (TBytes{2, 3, 4, 0, 0}));

  TBytes dst{9, 9, 9, 9};
  // Neither a zero nor a negative length may write, so the four nines must survive both
  // directions.
  for (int32_t len : {0, -5}) {
    Marshal::CopyFromPtr(mem, dst, 0, len);
    EXPECT_EQ(dst, (TBytes{9, 9, 9, 9})) << len;
    Marshal::CopyToPtr(src, 0, dst.data(), len);
    EXPECT_EQ(dst, (TBytes{9, 9, 9, 9})) << len;
  }
  // Here the index is in the destination array, so the first two bytes of mem land at positions 2
  // and 3.
  Marshal::CopyFromPtr(mem, dst, 2, 2);
  EXPECT_EQ(dst, (TBytes{9, 9, 2, 3}));
}

TEST(MarshalTest, StringsFromAndToMemory) {
  // The array has no terminator at its end. The call without a length is fine only because of the
  // zero at index 1, where it stops; the call with length 3 goes past that zero and keeps it.
  const char abc[] = {'a', 0, 'b'};
  const std::string s = Marshal::PtrToStringAnsi(abc, 3);
  EXPECT_EQ(s, std::string("a\0b", 3));
  EXPECT_EQ(Marshal::PtrToStringAnsi(abc), "a");
  EXPECT_EQ(Marshal::PtrToStringAnsi(nullptr), "");
  EXPECT_EQ(Marshal::PtrToStringAnsi(abc, 0), "");

  const char16_t wide[] = {u'x', u'y', 0, u'z'};
  EXPECT_EQ(Marshal::PtrToStringUni(wide), u"xy");
  EXPECT_EQ(Marshal::PtrToStringUni(wide, 4), WideString(wide, 4));
  EXPECT_EQ(Marshal::PtrToStringUni(nullptr), u"");

  const std::string text = "hello";
  // The returned pointer is the string's own buffer, so it is valid only while text lives and is
  // not changed.
  EXPECT_EQ(Marshal::StringToHGlobalAnsi(text), text.c_str());  // no copy
  const WideString wtext = u"hi";
  EXPECT_EQ(Marshal::StringToHGlobalUni(wtext), wtext.c_str());
  // Two separate empty strings must give the same pointer, and reading 16 bits there must give 0,
  // so the block also works as an empty wide string.
  const std::string e1, e2;
  const void* empty = Marshal::StringToHGlobalAnsi(e1);
  EXPECT_EQ(empty, Marshal::StringToHGlobalAnsi(e2));
  EXPECT_EQ(Marshal::ReadUInt16(empty), 0);
  EXPECT_EQ(Marshal::ReadUInt16(Marshal::StringToHGlobalUni(WideString())), 0);
  Marshal::ReleaseNoOp(empty);
}

TEST(MarshalTest, PtrOffsetWidensNegativeOffsets) {
  uint8_t mem[4] = {};
  // A 32-bit -1 must be sign-extended before it is added. Widened as unsigned on a 64-bit machine,
  // it would move the pointer about 4 GB forward.
  EXPECT_EQ(PtrOffset(&mem[2], -1), &mem[1]);
  EXPECT_EQ(PtrOffset(&mem[0], 3), &mem[3]);
  const uint8_t* cp = mem;
  EXPECT_EQ(PtrOffset(cp + 3, -3), cp);
}

TEST(MarshalTest, CountsReferencesThroughTheInterface) {
  // The struct has no base class, so the helpers must find AddRef and Release by name alone. The
  // count starts at 1 for the owner.
  struct Counted {
    int n = 1;
    int AddRef() { return ++n; }
    int Release() { return --n; }
  } obj;
  // The same pointer comes back, but with a reference added: the count goes 1 to 2 here, then to 3
  // with AddRef and back to 2 with Release.
  EXPECT_EQ(Marshal::GetIUnknownForObject(&obj), &obj);
  EXPECT_EQ(obj.n, 2);
  EXPECT_EQ(Marshal::AddRef(&obj), 3);
  EXPECT_EQ(Marshal::Release(&obj), 2);
}

}  // namespace
}  // namespace tavrin
