// Shared objects and blobs: reference counts and variants, piece layout of
// writes, reads and sizes, cached mode (rollback), line-break conversions
// across pieces, text measured in the other form across piece boundaries,
// defragmentation, streams and files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/encoding.h"
#include "base/rtl_exception.h"
#include "base/rtl_streams.h"
#include "memdata/blob.h"
#include "memdata/shared_object.h"

namespace tavrin {
namespace {

// Pieces of a blob as (capacity, used) pairs.
std::vector<std::pair<int32_t, int32_t>> Pieces(const TBlob& b) {
  std::vector<std::pair<int32_t, int32_t>> r;
  for (PPieceHeader p = b.GetFirstPiece(); p; p = p->Next) r.emplace_back(p->Size, p->Used);
  return r;
}

// Builds the blob's content as one piece per part (full pieces of exactly
// the part's size), the way a reader fills fetched values.
void SetPieces(TBlob& b, const std::vector<std::string>& parts) {
  b.Clear();
  for (const std::string& s : parts) {
    PPieceHeader p = TBlob::AllocPiece(static_cast<int32_t>(s.size()));
    std::memcpy(TBlob::GetPieceData(p), s.data(), s.size());
    p->Used = static_cast<int32_t>(s.size());
    b.AppendPiece(p);
  }
  b.GetData()->IsNull = false;
}

std::string Utf16LE(const WideString& w) {
  std::string s;
  for (char16_t c : w) {
    s.push_back(static_cast<char>(c & 0xFF));
    s.push_back(static_cast<char>(c >> 8));
  }
  return s;
}

// Every CR LF made a single LF, in one pass from the left.
std::string SinglePairs(std::string s) {
  for (size_t i = 0; (i = s.find("\r\n", i)) != std::string::npos; ++i) s.erase(i, 1);
  return s;
}

// ---- shared objects ---------------------------------------------------------

class TCountedObject : public TSharedObject {
 public:
  explicit TCountedObject(int* live) : live_(live) { ++*live_; }

 protected:
  ~TCountedObject() override { --*live_; }

 private:
  int* live_;
};

TEST(SharedObjectTest, FreeDecrementsUntilTheLastReferenceDestroys) {
  int live = 0;
  auto* obj = new TCountedObject(&live);
  EXPECT_EQ(obj->RefCount(), 1);
  obj->AddRef();
  obj->Free();  // count 2: only decrements
  EXPECT_EQ(live, 1);
  EXPECT_EQ(obj->RefCount(), 1);
  EXPECT_EQ(obj->GetHandle(), obj);
  obj->Free();  // count 1: destroys
  EXPECT_EQ(live, 0);
  TSharedObject::Free(nullptr);  // nothing on null

  {
    TSharedRef<TCountedObject> a = MakeShared<TCountedObject>(&live);
    TSharedRef<TCountedObject> b = a;
    EXPECT_EQ(a->RefCount(), 2);
    a.Reset();
    EXPECT_EQ(live, 1);
  }
  EXPECT_EQ(live, 0);
}

TEST(SharedObjectTest, VariantPassage) {
  TSharedRef<TVariantObject> obj = MakeShared<TVariantObject>();
  obj->Value = Variant("x");
  Variant v;
  obj->ToVariant(v);
  EXPECT_EQ(v.VarType(), varByRef | varUnknown);
  EXPECT_EQ(TSharedObject::FromVariant(v), obj.get());
  EXPECT_EQ(obj->RefCount(), 1);  // the variant holds no reference

  EXPECT_EQ(TSharedObject::FromVariant(Variant()), nullptr);
  EXPECT_EQ(TSharedObject::FromVariant(Variant::Null()), nullptr);
  EXPECT_EQ(TSharedObject::FromVariant(Variant::FromUnknownRef(nullptr)), nullptr);
  EXPECT_THROW(TSharedObject::FromVariant(Variant(int32_t{3})), EAssertionFailed);

  TStringList notShared;
  try {
    TSharedObject::FromVariant(Variant::FromUnknownRef(&notShared));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Invalid SharedObject");
  }
}

class TNullableText : public TCRSharedObject {
 public:
  std::string GetAsString() const override { return "t"; }
};

TEST(SharedObjectTest, CRSharedObjectNullFlag) {
  TSharedRef<TNullableText> a = MakeShared<TNullableText>(), b = MakeShared<TNullableText>();
  EXPECT_TRUE(a->GetIsNull());
  a->SetAsString("v");
  EXPECT_FALSE(a->GetIsNull());
  b->Assign(a.get());
  EXPECT_FALSE(b->GetIsNull());
  b->SetIsNull(true);
  EXPECT_TRUE(b->GetIsNull());
}

// ---- pieces, reads and writes -------------------------------------------------

TEST(BlobTest, WritePieceLayout) {
  {
    TSharedRef<TBlob> b = MakeShared<TBlob>(false);
    EXPECT_TRUE(b->IsNull());
    const std::string ten = "0123456789";
    b->Write(0, 10, ten.data());
    EXPECT_EQ(Pieces(*b), (std::vector<std::pair<int32_t, int32_t>>{{10, 10}}));
    EXPECT_FALSE(b->IsNull());
    // A write past the end appends at the end.
    b->Write(1000, 3, "abc");
    EXPECT_EQ(b->GetAsString(), "0123456789abc");
  }
  {
    TSharedRef<TBlob> b = MakeShared<TBlob>(false);
    std::vector<uint8_t> big(2000000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    b->Write(0, static_cast<int32_t>(big.size()), big.data());
    EXPECT_EQ(Pieces(*b), (std::vector<std::pair<int32_t, int32_t>>{{1114078, 1114078}, {1114078, 885922}}));
    EXPECT_EQ(b->GetAsBytes(), big);
    // An overwrite across the piece boundary stays in place.
    const std::string x(10, 'x');
    b->Write(1114073, 10, x.data());
    std::memset(big.data() + 1114073, 'x', 10);
    EXPECT_EQ(b->GetAsBytes(), big);
    EXPECT_EQ(b->GetSize(), 2000000);
  }
}

TEST(BlobTest, ReadBoundsAndSizes) {
  TSharedRef<TBlob> b = MakeShared<TBlob>(false);
  SetPieces(*b, {"abc", "defg", "h"});
  char buf[16] = {};
  EXPECT_EQ(b->Read(8, 1, buf), 0);  // at the size
  EXPECT_EQ(b->Read(9, 1, buf), 0);  // past it
  EXPECT_EQ(b->Read(2, 0, buf), 6);  // Count 0: to the end
  EXPECT_EQ(std::string(buf, 6), "cdefgh");
  EXPECT_EQ(b->Read(6, 100, buf), 2);  // cut at the end
  EXPECT_EQ(std::string(buf, 2), "gh");

  // SetSize: larger appends zeros; smaller keeps the later pieces' memory.
  b->SetSize(10);
  EXPECT_EQ(b->GetAsBytes(), (TBytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0, 0}));
  b->SetSize(2);
  EXPECT_EQ(Pieces(*b), (std::vector<std::pair<int32_t, int32_t>>{{3, 2}, {4, 0}, {1, 0}, {2, 0}}));
  b->Write(2, 5, "CDEFG");  // reuses the capacity left behind
  EXPECT_EQ(b->GetAsString(), "abCDEFG");
  EXPECT_EQ(Pieces(*b).size(), 4u);
}

// A piece with free capacity in the middle of a value (a reader filled it
// part-way): an overwrite must not spill into that capacity, which would
// shift the bytes that follow and grow the value.
TEST(BlobTest, WriteNeverFillsCapacityBeforeLaterBytes) {
  TSharedRef<TBlob> b = MakeShared<TBlob>(false);
  b->Clear();
  PPieceHeader p1 = TBlob::AllocPiece(10);
  std::memcpy(TBlob::GetPieceData(p1), "abcde", 5);
  p1->Used = 5;
  b->AppendPiece(p1);
  PPieceHeader p2 = TBlob::AllocPiece(5);
  std::memcpy(TBlob::GetPieceData(p2), "fghij", 5);
  p2->Used = 5;
  b->AppendPiece(p2);
  b->Write(0, 8, "ABCDEFGH");
  EXPECT_EQ(b->GetAsString(), "ABCDEFGHij");
  b->Write(10, 3, "KLM");  // appending still uses free capacity at the end only
  EXPECT_EQ(b->GetAsString(), "ABCDEFGHijKLM");
}

// Random writes, truncations, size changes, compaction and defragmentation
// over small pieces agree with a plain string.
TEST(BlobTest, RandomOperationsMatchAStringModel) {
  std::mt19937 rng(3);
  for (int round = 0; round < 40; ++round) {
    TSharedRef<TBlob> b = MakeShared<TBlob>(false);
    b->SetPieceSize(1 + static_cast<int32_t>(rng() % 8));
    b->SetLargePieceSize(1 + static_cast<int32_t>(rng() % 8));
    std::string model;
    for (int step = 0; step < 60; ++step) {
      const int op = static_cast<int>(rng() % 10);
      if (op < 5) {
        const int32_t pos = static_cast<int32_t>(rng() % (model.size() + 3));
        std::string data(1 + rng() % 12, '\0');
        for (char& c : data) c = static_cast<char>('a' + rng() % 26);
        b->Write(pos, static_cast<int32_t>(data.size()), data.data());
        const size_t at = std::min<size_t>(static_cast<size_t>(pos), model.size());
        model.replace(at, std::min(data.size(), model.size() - at), data);
      } else if (op == 5) {
        const int32_t n = static_cast<int32_t>(rng() % (model.size() + 2));
        b->Truncate(n);
        if (static_cast<size_t>(n) < model.size()) model.resize(static_cast<size_t>(n));
      } else if (op == 6) {
        const int32_t n = static_cast<int32_t>(rng() % (model.size() + 5));
        b->SetSize(n);
        model.resize(static_cast<size_t>(n), '\0');
      } else if (op == 7) {
        b->Compress();
      } else if (op == 8) {
        b->Defrag(static_cast<int32_t>(rng() % 6));
      } else {
        const int32_t pos = static_cast<int32_t>(rng() % (model.size() + 2));
        const int32_t count = static_cast<int32_t>(rng() % 10);
        std::string got(model.size() + 1, '\0');
        const int32_t n = b->Read(pos, count, got.data());
        got.resize(static_cast<size_t>(n));
        const std::string want =
            static_cast<size_t>(pos) > model.size() ? std::string() : model.substr(static_cast<size_t>(pos), count ? count : std::string::npos);
        ASSERT_EQ(got, want) << round << "/" << step;
      }
      ASSERT_EQ(b->GetSize(), static_cast<int32_t>(model.size())) << round << "/" << step << " op " << op;
      ASSERT_EQ(b->GetAsString(), model) << round << "/" << step << " op " << op;
    }
  }
}

// ---- cached mode ---------------------------------------------------------------

TEST(BlobTest, CachedModeRollback) {
  TSharedRef<TBlob> b = MakeShared<TBlob>(false);
  b->SetAsString("old");
  try {
    b->EnableRollback();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Blob must be in cached mode");
  }
  b->SetRollbackEnabled();

  // Write then Cancel restores.
  b->Write(0, 3, "new");
  ASSERT_TRUE(b->CanRollback());
  TCRBlobData* copy = b->GetRollback();
  b->Write(3, 1, "!");  // a second write takes no new copy
  EXPECT_EQ(b->GetRollback(), copy);
  EXPECT_EQ(b->GetAsString(), "new!");
  b->SetUseRollback(true);  // the record cache's view of the old value
  EXPECT_EQ(b->GetAsString(), "old");
  b->SetUseRollback(false);
  b->Cancel();
  EXPECT_FALSE(b->CanRollback());
  EXPECT_EQ(b->GetAsString(), "old");

  // Write then Commit keeps and drops the copy.
  b->Write(0, 3, "NEW");
  EXPECT_TRUE(b->CanRollback());
  b->Commit();
  EXPECT_FALSE(b->CanRollback());
  EXPECT_EQ(b->GetAsString(), "NEW");

  // Each kind of first change takes the copy; Cancel undoes it.
  struct Change {
    const char* name;
    void (*apply)(TBlob&);
  };
  const Change changes[] = {
      {"Truncate", [](TBlob& x) { x.Truncate(1); }},
      {"Clear", [](TBlob& x) { x.Clear(); }},
      {"SetSize", [](TBlob& x) { x.SetSize(1); }},
      {"AddCR", [](TBlob& x) { x.AddCR(); }},
      {"RemoveCR", [](TBlob& x) { x.RemoveCR(); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    b->SetAsString("a\nb\r\nc");
    b->Commit();
    c.apply(*b);
    EXPECT_TRUE(b->CanRollback());
    b->Cancel();
    EXPECT_EQ(b->GetAsString(), "a\nb\r\nc");
  }

  // Clear on a null blob takes no copy.
  TSharedRef<TBlob> n = MakeShared<TBlob>(false);
  n->SetRollbackEnabled();
  n->Clear();
  EXPECT_FALSE(n->CanRollback());
  EXPECT_TRUE(n->IsNull());
}

TEST(BlobTest, CloneSharesDataAndRollback) {
  TSharedRef<TBlob> b = MakeShared<TBlob>(true);
  b->SetAsWideString(u"before");
  b->SetRollbackEnabled();
  b->SetAsWideString(u"after");

  TSharedRef<TBlob> cur = b->Clone(false, true);
  EXPECT_EQ(cur->GetData(), b->GetData());
  EXPECT_TRUE(cur->IsUnicode());
  EXPECT_EQ(cur->GetAsWideString(), u"after");
  TSharedRef<TBlob> old = b->Clone(true, false);
  EXPECT_EQ(old->GetAsWideString(), u"before");
  EXPECT_FALSE(b->GetUseRollback());
  TSharedRef<TBlob> empty = b->Clone(false, false);
  EXPECT_TRUE(empty->IsNull());

  // Assign from a blob that shares the data keeps the content.
  cur->Assign(*b);
  EXPECT_EQ(cur->GetAsWideString(), u"after");
  EXPECT_EQ(b->GetAsWideString(), u"after");
  // Assign converts nothing: the bytes and the flag are the source's.
  TSharedRef<TBlob> c = MakeShared<TBlob>(false);
  c->Assign(*old);
  EXPECT_TRUE(c->IsUnicode());
  EXPECT_EQ(c->GetAsWideString(), u"before");
}

// ---- line breaks -----------------------------------------------------------------

TEST(BlobTest, AddCRAndRemoveCRAcrossPieces) {
  struct Case {
    bool unicode;
    std::vector<std::string> parts;  // 8-bit text of each piece
    std::string added;
  };
  const Case cases[] = {
      {false, {"ab\r", "\ncd"}, "ab\r\ncd"},          // a pair split by a piece boundary
      {false, {"a\n", "b\n\n"}, "a\r\nb\r\n\r\n"},    // lone line feeds
      {false, {"\r", "x\r"}, "\rx\r"},                // lone carriage returns stay
      {true, {"ab\r", "\ncd"}, "ab\r\ncd"},
      {true, {"a\n\n", "\r\n"}, "a\r\n\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.added);
    TSharedRef<TBlob> b = MakeShared<TBlob>(c.unicode);
    std::vector<std::string> parts;
    std::string whole;
    for (const std::string& p : c.parts) {
      parts.push_back(c.unicode ? Utf16LE(Utf8DecodeToWide(p)) : p);
      whole += p;
    }
    SetPieces(*b, parts);
    b->AddCR();
    EXPECT_EQ(b->GetAsAnsiString(), c.added);
    b->RemoveCR();
    const std::string removed = SinglePairs(whole);
    EXPECT_EQ(b->GetAsAnsiString(), removed);
  }

  // A large text with pieces of a small size: the round trip is exact.
  TSharedRef<TBlob> b = MakeShared<TBlob>(false);
  b->SetPieceSize(7);
  std::string text;
  std::mt19937 rng(5);
  for (int i = 0; i < 5000; ++i) text.push_back("ab\n\r"[rng() % 4]);
  std::string noPairs = text;
  for (size_t i; (i = noPairs.find("\r\n")) != std::string::npos;) noPairs.erase(i, 1);
  b->SetAsString(noPairs);
  b->AddCR();
  std::string expect;
  for (size_t i = 0; i < noPairs.size(); ++i) {
    if (noPairs[i] == '\n' && (i == 0 || noPairs[i - 1] != '\r')) expect += '\r';
    expect += noPairs[i];
  }
  EXPECT_EQ(b->GetAsString(), expect);
  for (PPieceHeader p = b->GetFirstPiece(); p; p = p->Next) EXPECT_LE(p->Size, 14);
  b->RemoveCR();
  EXPECT_EQ(b->GetAsString(), SinglePairs(expect));
  EXPECT_EQ(b->GetAsString(), noPairs);
}

// ---- the other text form -----------------------------------------------------------

// "a€b😀c": € is three UTF-8 bytes, 😀 four (a surrogate pair in UTF-16).
const std::string kMixed = "a\xE2\x82\xAC" "b\xF0\x9F\x98\x80" "c";

TEST(BlobTest, SizesAcrossPieceBoundariesMatchTheWholeConversion) {
  const WideString wide = Utf8DecodeToWide(kMixed);
  ASSERT_EQ(wide.size(), 6u);
  // Every way of cutting the memo into three pieces.
  for (size_t i = 1; i < kMixed.size(); ++i)
    for (size_t j = i + 1; j < kMixed.size(); ++j) {
      SCOPED_TRACE(std::to_string(i) + "," + std::to_string(j));
      TSharedRef<TBlob> memo = MakeShared<TBlob>(false);
      SetPieces(*memo, {kMixed.substr(0, i), kMixed.substr(i, j - i), kMixed.substr(j)});
      EXPECT_EQ(memo->GetSizeUnicode(), 2 * static_cast<int32_t>(wide.size()));
      EXPECT_EQ(memo->GetAsWideString(), wide);
    }
  const std::string units = Utf16LE(wide);
  for (size_t i = 1; i < units.size(); ++i) {  // odd cuts split a unit
    SCOPED_TRACE(i);
    TSharedRef<TBlob> wmemo = MakeShared<TBlob>(true);
    SetPieces(*wmemo, {units.substr(0, i), units.substr(i)});
    EXPECT_EQ(wmemo->GetSizeAnsi(), static_cast<int32_t>(kMixed.size()));
    EXPECT_EQ(wmemo->GetAsAnsiString(), kMixed);
  }
}

TEST(BlobTest, PositionsTranslateAcrossPieceBoundaries) {
  // UTF-8 byte offsets of character boundaries and their UTF-16 offsets.
  const std::vector<std::pair<int32_t, int32_t>> bounds = {{0, 0}, {1, 2}, {4, 4}, {5, 6}, {9, 10}, {10, 12}};
  const std::string units = Utf16LE(Utf8DecodeToWide(kMixed));
  for (size_t cut = 1; cut < kMixed.size(); ++cut) {
    SCOPED_TRACE(cut);
    TSharedRef<TBlob> memo = MakeShared<TBlob>(false);
    SetPieces(*memo, {kMixed.substr(0, cut), kMixed.substr(cut)});
    TSharedRef<TBlob> wmemo = MakeShared<TBlob>(true);
    const size_t wcut = std::min(units.size() - 1, cut);
    SetPieces(*wmemo, {units.substr(0, wcut), units.substr(wcut)});
    for (auto [ansi, uni] : bounds) {
      EXPECT_EQ(memo->UnicodeToAnsiPos(uni), ansi);
      EXPECT_EQ(wmemo->AnsiToUnicodePos(ansi), uni);
    }
    // Inside a character, or past the end: no boundary.
    for (int32_t bad : {2, 3, 6, 11}) {
      try {
        wmemo->AnsiToUnicodePos(bad);
        ADD_FAILURE() << bad;
      } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Invalid BLOB position");
      }
    }
    for (int32_t bad : {1, 8, 14}) EXPECT_THROW(memo->UnicodeToAnsiPos(bad), Exception) << bad;
  }
}

// The piece-wise measure agrees with the converter on arbitrary bytes,
// malformed sequences included.
TEST(BlobTest, UnicodeSizeOfRandomBytesMatchesTheDecoder) {
  std::mt19937 rng(17);
  const uint8_t alphabet[] = {'a', 0x80, 0xBF, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0xF8, 0xFF, 0xED, 0xA0};
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(alphabet[rng() % sizeof(alphabet)]));
    std::vector<std::string> parts;
    for (size_t at = 0; at < s.size();) {
      const size_t len = 1 + rng() % 5;
      parts.push_back(s.substr(at, len));
      at += len;
    }
    TSharedRef<TBlob> memo = MakeShared<TBlob>(false);
    SetPieces(*memo, parts);
    const WideString w = Utf8DecodeToWide(s);
    ASSERT_EQ(memo->GetSizeUnicode(), 2 * static_cast<int32_t>(w.size())) << round;
    EXPECT_EQ(memo->UnicodeToAnsiPos(2 * static_cast<int32_t>(w.size())), static_cast<int32_t>(s.size()));
  }
}

TEST(BlobTest, SetIsUnicodeConvertsTheText) {
  TSharedRef<TBlob> b = MakeShared<TBlob>(false);
  b->SetAsString(kMixed);
  b->SetIsUnicode(true);
  EXPECT_EQ(b->GetSize(), 12);
  EXPECT_EQ(b->GetAsWideString(), Utf8DecodeToWide(kMixed));
  b->SetIsUnicode(false);
  EXPECT_EQ(b->GetAsString(), kMixed);
  TSharedRef<TBlob> e = MakeShared<TBlob>(false);
  e->SetIsUnicode(true);  // empty: only the flag
  EXPECT_TRUE(e->IsNull());
}

// ---- defragmentation, streams and files ----------------------------------------------

TEST(BlobTest, DefragRebuildsEqualPieces) {
  struct Case {
    std::vector<std::string> parts;
    int32_t size;
    std::vector<int32_t> used;
  };
  const Case cases[] = {
      {{"ab", "", "cdefg", "h", "ijkl"}, 4, {4, 4, 4}},
      {{"abcdefghij", "k", "l"}, 4, {10, 2}},  // a longer first piece is kept
      {{"a", "bcdefghijk"}, 4, {4, 7}},        // a longer source is filled in place
      {{"abc", "de"}, 0, {5}},
  };
  for (const Case& c : cases) {
    TSharedRef<TBlob> b = MakeShared<TBlob>(false);
    std::vector<std::string> parts;
    std::string whole;
    for (const std::string& p : c.parts) {
      if (!p.empty()) whole += p;
      parts.push_back(p.empty() ? std::string() : p);
    }
    // An empty part becomes a piece with capacity and no value bytes.
    b->Clear();
    for (const std::string& p : parts) {
      PPieceHeader piece = TBlob::AllocPiece(p.empty() ? 3 : static_cast<int32_t>(p.size()));
      std::memcpy(TBlob::GetPieceData(piece), p.data(), p.size());
      piece->Used = static_cast<int32_t>(p.size());
      b->AppendPiece(piece);
    }
    b->Defrag(c.size);
    std::vector<int32_t> used;
    for (PPieceHeader p = b->GetFirstPiece(); p; p = p->Next) used.push_back(p->Used);
    EXPECT_EQ(used, c.used) << whole;
    EXPECT_EQ(b->GetAsString(), whole);
  }
}

TEST(BlobTest, StreamsAndFiles) {
  TSharedRef<TBlob> b = MakeShared<TBlob>(false);
  b->SetPieceSize(1000);
  std::string content(4321, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('A' + i % 26);
  TMemoryStream in;
  in.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));  // position at the end
  b->LoadFromStream(in);
  EXPECT_EQ(b->GetAsString(), content);

  TMemoryStream out;
  out.WriteBuffer("stale bytes that must go", 24);
  b->SaveToStream(out);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Memory()), static_cast<size_t>(out.Size())), content);

  char path[] = "/tmp/tavrin_blob_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  b->SaveToFile(path);
  TSharedRef<TBlob> c = MakeShared<TBlob>(false);
  c->LoadFromFile(path);
  EXPECT_EQ(c->GetAsString(), content);
  std::remove(path);

  TMemoryStream empty;
  c->LoadFromStream(empty);
  EXPECT_TRUE(c->IsNull());
}

}  // namespace
}  // namespace tavrin
