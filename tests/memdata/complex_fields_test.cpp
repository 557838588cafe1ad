// Complex fields: creating, sharing, copying and releasing the references a
// record holds (the four ownership rules), the objects of large-object
// fields, and the editing steps post, cancel and revert against a one-row
// store. Every test discards its records by the rules, so a leaked or doubly
// released value shows under ASan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/byte_conv.h"
#include "memdata/blob.h"
#include "memdata/data.h"
#include "memdata/shared_object.h"
#include "tests/memdata/field_test_support.h"

namespace tavrin {
namespace {

using testing_support::RecordFixture;

class ComplexFieldsTest : public RecordFixture {
 protected:
  void SetUp() override {
    str = Add(dtExtString, 20, 0, "S");
    wide = Add(dtExtWideString, 20, 0, "W");
    bytes = Add(dtExtVarBytes, 20, 0, "B");
    memo = Add(dtMemo, 0, 0, "M");
    wmemo = Add(dtWideMemo, 0, 0, "WM");
    var = Add(dtVariant, 0, 0, "V");
    plain = Add(dtString, 8, 0, "P");
    Layout();
  }
  void PutText(void* rec, const std::string& s) { data.PutField(*str, rec, s.data(), static_cast<uint16_t>(s.size())); }
  std::string ReadText(void* rec) {
    char out[32];
    uint16_t len;
    bool blank;
    data.GetField(*str, rec, out, len, true, blank);
    return blank ? "<null>" : std::string(out, len);
  }
  Variant ReadVar(TFieldDesc* fd, void* rec) {
    Variant v;
    data.GetFieldAsVariant(*fd, rec, v);
    return v;
  }
  uint16_t RefWord(TFieldDesc* fd, void* rec) { return TStringHeap::BufRefWord(CellPtr(fd, rec)); }

  TFieldDesc *str, *wide, *bytes, *memo, *wmemo, *var, *plain;
};

TEST_F(ComplexFieldsTest, NewRecordsGetEmptyObjectsOwnedOnce) {
  void* rec = NewRecord();
  EXPECT_EQ(CellPtr(str, rec), nullptr);
  EXPECT_EQ(CellPtr(bytes, rec), nullptr);
  TBlob* m = data.GetBlob(*memo, rec);
  TBlob* wm = data.GetBlob(*wmemo, rec);
  EXPECT_EQ(m->RefCount(), 1);
  EXPECT_FALSE(m->IsUnicode());
  EXPECT_TRUE(wm->IsUnicode());
  EXPECT_TRUE(m->RollbackEnabled());
  EXPECT_TRUE(m->IsNull());
  auto* vo = static_cast<TVariantObject*>(data.GetFieldObject(*var, rec));
  ASSERT_NE(vo, nullptr);
  EXPECT_EQ(vo->RefCount(), 1);
  EXPECT_TRUE(vo->Value.IsEmpty());
  EXPECT_EQ(data.GetFieldObject(*memo, rec), m);
}

TEST_F(ComplexFieldsTest, WithoutBlobsOnlyHeapAndVariantCellsAreTouched) {
  void* rec = NewRecord(false);
  Marshal::WriteIntPtr(rec, str->DataOffset, reinterpret_cast<void*>(uintptr_t{0x10}));
  Marshal::WriteIntPtr(rec, memo->DataOffset, reinterpret_cast<void*>(uintptr_t{0x20}));
  data.CreateComplexFields(rec, false);
  EXPECT_EQ(CellPtr(str, rec), nullptr);
  EXPECT_EQ(CellPtr(memo, rec), reinterpret_cast<void*>(uintptr_t{0x20}));  // left as it was
  EXPECT_NE(CellPtr(var, rec), nullptr);
  Marshal::WriteIntPtr(rec, memo->DataOffset, nullptr);
  Marshal::WriteIntPtr(rec, wmemo->DataOffset, nullptr);
}

// Rule 2: a heap-held put gives the old buffer back and takes a new one; a
// blob or variant put changes the shared object in place.
TEST_F(ComplexFieldsTest, PutsReplaceHeapBuffersAndChangeObjectsInPlace) {
  void* a = NewRecord();
  PutText(a, "first");
  void* first = CellPtr(str, a);
  data.StringHeap().AddRefStr(first);  // someone else still holds it
  PutText(a, "second");
  EXPECT_NE(CellPtr(str, a), first);
  EXPECT_EQ(TStringHeap::BufRefWord(first), StrHeapRefFree + 1);  // our reference was given back
  data.StringHeap().DisposeBuf(first);

  void* b = ByteCopy(a);
  data.AddRefComplexFields(b);
  data.PutFieldAsVariant(*memo, a, Variant("shared memo"));
  data.PutFieldAsVariant(*var, a, Variant(int32_t{5}));
  EXPECT_EQ(ReadVar(memo, b).AsString(), "shared memo");  // content makes b's blob not null
  EXPECT_EQ(static_cast<TVariantObject*>(data.GetFieldObject(*var, b))->Value.AsInteger(), 5);
}

// Rule 3, sharing: a byte copy plus AddRefComplexFields holds one more
// reference on everything; each record's release gives back only its own.
TEST_F(ComplexFieldsTest, SharedHeapStringIsFreedWithTheSecondRecord) {
  void* a = NewRecord();
  PutText(a, "abc");
  data.PutFieldAsVariant(*var, a, Variant("v"));
  void* b = ByteCopy(a);
  data.AddRefComplexFields(b);
  void* buf = CellPtr(str, a);
  EXPECT_EQ(TStringHeap::BufRefWord(buf), StrHeapRefFree + 2);
  EXPECT_EQ(data.GetBlob(*memo, a)->RefCount(), 2);
  EXPECT_EQ(data.GetFieldObject(*var, a)->RefCount(), 2);

  data.FreeComplexField(a, *str);
  EXPECT_EQ(CellPtr(str, a), buf);  // shared: the address stays
  EXPECT_EQ(TStringHeap::BufRefWord(buf), StrHeapRefFree + 1);
  EXPECT_EQ(ReadText(b), "abc");
  data.FreeComplexField(b, *str);
  EXPECT_EQ(CellPtr(str, b), nullptr);  // the last reference: freed and cleared
  EXPECT_EQ(TStringHeap::BufRefWord(buf), StrHeapRefFree);  // back in its free list
  Marshal::WriteIntPtr(a, str->DataOffset, nullptr);
  // The rest goes with Discard at tear-down (objects: two references, two releases).
}

TEST_F(ComplexFieldsTest, AddRefCreatesMissingObjectsOnRequest) {
  void* rec = NewRecord(false);
  data.AddRefComplexFields(rec, false);
  EXPECT_EQ(CellPtr(memo, rec), nullptr);
  data.AddRefComplexFields(rec, true);
  ASSERT_NE(CellPtr(memo, rec), nullptr);
  EXPECT_EQ(data.GetBlob(*memo, rec)->RefCount(), 1);
  EXPECT_NE(CellPtr(var, rec), nullptr);
}

// Rule 3, own values: a byte copy plus CreateComplexFields and
// CopyComplexFields gets heap strings and variants of its own; blobs stay
// shared (the copy took no reference of its own on them).
TEST_F(ComplexFieldsTest, CopiesGetValuesOfTheirOwnExceptBlobs) {
  void* a = NewRecord();
  PutText(a, "abc");
  const std::u16string w = u"wide";
  data.PutField(*wide, a, w.data(), 4);
  const uint8_t vb[] = {2, 0, 0xAA, 0xBB};
  data.PutField(*bytes, a, vb, 0);
  data.PutFieldAsVariant(*var, a, Variant("orig"));
  data.PutFieldAsVariant(*memo, a, Variant("memo"));

  void* b = ByteCopy(a);
  data.CreateComplexFields(b, false);
  data.CopyComplexFields(a, b, false);
  // The blobs are shared: the copy takes its own reference on them.
  data.GetBlob(*memo, b)->AddRef();
  data.GetBlob(*wmemo, b)->AddRef();

  ASSERT_NE(CellPtr(str, b), CellPtr(str, a));
  EXPECT_GE(TStringHeap::BufSize(CellPtr(str, b)), 4);
  EXPECT_EQ(std::memcmp(CellPtr(str, b), "abc", 4), 0);  // the characters and a zero byte
  EXPECT_EQ(LengthWord(str, b), 3);
  EXPECT_EQ(std::memcmp(CellPtr(wide, b), u"wide", 10), 0);
  EXPECT_EQ(std::memcmp(CellPtr(bytes, b), vb + 2, 2), 0);
  EXPECT_NE(data.GetFieldObject(*var, b), data.GetFieldObject(*var, a));
  EXPECT_EQ(data.GetFieldObject(*memo, b), data.GetFieldObject(*memo, a));

  PutText(a, "changed");
  data.PutFieldAsVariant(*var, a, Variant("changed"));
  EXPECT_EQ(ReadText(b), "abc");
  EXPECT_EQ(ReadVar(var, b).AsString(), "orig");
}

TEST_F(ComplexFieldsTest, CopyOfEmptyHeapValues) {
  void* a = NewRecord();
  data.PutField(*bytes, a, "\0\0", 0);  // zero bytes: no buffer
  EXPECT_FALSE(data.GetNull(*bytes, a));
  EXPECT_EQ(CellPtr(bytes, a), nullptr);
  void* b = NewRecord();
  PutText(b, "old");
  void* old = CellPtr(str, b);
  Marshal::WriteUInt16(b, bytes->Offset, 9);
  data.CopyComplexField(a, b, *bytes);
  EXPECT_EQ(CellPtr(bytes, b), nullptr);
  EXPECT_EQ(LengthWord(bytes, b), 0);
  data.CopyComplexField(a, b, *str);  // no source buffer: length 0, address null
  EXPECT_EQ(CellPtr(str, b), nullptr);
  data.StringHeap().DisposeBuf(old);
}

TEST_F(ComplexFieldsTest, HeapClearMakesHeapCellsStale) {
  void* rec = NewRecord();
  PutText(rec, "gone with the heap");
  data.StringHeap().Clear();
  data.FreeComplexField(rec, *str);  // nothing: the heap gave everything back
  data.AddRefComplexFields(rec);     // heap cells not touched either
  data.FreeComplexFields(rec, true);  // undo the AddRef of the objects
  Marshal::WriteIntPtr(rec, str->DataOffset, nullptr);
  EXPECT_EQ(data.GetBlob(*memo, rec)->RefCount(), 1);
}

TEST_F(ComplexFieldsTest, ViewsLeaveValuesToTheirSource) {
  void* rec = NewRecord();
  TData source;
  data.SourceData = &source;
  data.CreateComplexFields(rec, true);
  data.AddRefComplexFields(rec, true);
  data.FreeComplexFields(rec, true);
  EXPECT_EQ(data.GetBlob(*memo, rec)->RefCount(), 1);
  data.SourceData = nullptr;
}

// ---- objects of large-object fields ----------------------------------------------

TEST_F(ComplexFieldsTest, BlobAccessRefusesOtherFields) {
  void* rec = NewRecord();
  const auto expectNotBlob = [](auto&& f) {
    try {
      f();
      ADD_FAILURE();
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Field is not BLOB");
    }
  };
  expectNotBlob([&] { data.GetBlob(*plain, rec); });
  expectNotBlob([&] { data.GetBlob(*var, rec); });
  expectNotBlob([&] { data.SetObject(*plain, rec, nullptr); });

  // SetObject neither adds a reference nor releases the old blob.
  TBlob* old = data.GetBlob(*memo, rec);
  data.SetObject(*memo, rec, nullptr);
  try {
    data.GetBlob(*memo, rec);
    ADD_FAILURE();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message(), "Object for field M (3) = nil");
  }
  EXPECT_EQ(data.GetBlobSize(*memo, rec), 0);  // null field: 0, no blob needed
  data.SetObject(*memo, rec, old);
  EXPECT_EQ(old->RefCount(), 1);
}

TEST_F(ComplexFieldsTest, BlobSizesInTheFormAskedFor) {
  void* rec = NewRecord();
  data.PutFieldAsVariant(*memo, rec, Variant("h\xC3\xA9"));  // 3 UTF-8 bytes, 2 characters
  data.PutFieldAsVariant(*wmemo, rec, Variant("h\xC3\xA9"));
  EXPECT_EQ(data.GetBlobSize(*memo, rec), 3);
  EXPECT_EQ(data.GetBlobSize(*memo, rec, false, true), 4);
  EXPECT_EQ(data.GetBlobSize(*wmemo, rec, false, true), 4);
  EXPECT_EQ(data.GetBlobSize(*wmemo, rec, false, false), 3);
  // A null memo measures 0 even with a blob holding an object.
  data.SetNull(*memo, rec, true);
  EXPECT_EQ(data.GetBlobSize(*memo, rec), 0);
}

// ---- editing steps -----------------------------------------------------------

class EditingTest : public ComplexFieldsTest {
 protected:
  void SetUp() override {
    ComplexFieldsTest::SetUp();
    stored = NewRecord();
    PutText(stored, "stored");
    data.PutFieldAsVariant(*var, stored, Variant("stored"));
    data.PutFieldAsVariant(*memo, stored, Variant("stored memo"));
    data.GetBlob(*memo, stored)->Commit();
    data.stored = stored;
  }
  // An edit buffer as the record cache makes it: a byte copy holding its own
  // heap and variant values, sharing the blobs.
  void* Edit() {
    void* edit = ByteCopy(stored);
    data.AddRefComplexFields(edit);
    return edit;
  }
  // After a post or cancel the edit buffer holds only its blob references.
  void ReleaseEdit(void* edit) {
    data.GetBlob(*memo, edit)->Free();
    data.GetBlob(*wmemo, edit)->Free();
    records.erase(std::find(records.begin(), records.end(), edit));
    data.FreeRecBuf(edit);
  }
  void* stored = nullptr;
};

TEST_F(EditingTest, PostCommitsBlobEditsAndReleasesThePreviousValues) {
  void* edit = Edit();
  PutText(edit, "edited");
  data.PutFieldAsVariant(*var, edit, Variant("edited"));
  data.PutFieldAsVariant(*memo, edit, Variant("edited memo"));
  TBlob* blob = data.GetBlob(*memo, edit);
  ASSERT_TRUE(blob->CanRollback());

  data.PostRecord(edit);
  EXPECT_TRUE(data.updateSawRollbackFlag);
  EXPECT_FALSE(data.UseBlobRollback);
  EXPECT_FALSE(blob->CanRollback());  // committed
  EXPECT_EQ(ReadText(stored), "edited");
  EXPECT_EQ(ReadVar(var, stored).AsString(), "edited");
  EXPECT_EQ(ReadVar(memo, stored).AsString(), "edited memo");
  // The stored record now holds the edit's heap and variant references and
  // the previous ones were given back (ASan would see a leak otherwise).
  ReleaseEdit(edit);
}

TEST_F(EditingTest, FailedPostClearsTheFlagAndKeepsTheRecord) {
  void* edit = Edit();
  PutText(edit, "edited");
  data.failUpdate = true;
  EXPECT_THROW(data.PostRecord(edit), Exception);
  EXPECT_FALSE(data.UseBlobRollback);
  EXPECT_EQ(ReadText(stored), "stored");
}

TEST_F(EditingTest, CancelRestoresBlobsAndReleasesTheEdit) {
  void* edit = Edit();
  PutText(edit, "edited");
  data.PutFieldAsVariant(*memo, edit, Variant("edited memo"));
  EXPECT_EQ(ReadVar(memo, stored).AsString(), "edited memo");  // shared blob
  data.CancelRecord(edit);
  EXPECT_EQ(ReadVar(memo, stored).AsString(), "stored memo");
  EXPECT_EQ(ReadText(stored), "stored");
  // The edit's heap and variant values are gone; its blob references are left.
  ReleaseEdit(edit);
}

TEST_F(EditingTest, RevertGivesTheStoredRecordCopiesOfTheEdit) {
  void* edit = Edit();
  PutText(edit, "reverted");
  data.PutFieldAsVariant(*var, edit, Variant("reverted"));
  data.PutField(*plain, edit, "plain", 5);
  data.RevertComplexFields(edit);
  EXPECT_EQ(ReadText(stored), "reverted");
  EXPECT_EQ(ReadVar(var, stored).AsString(), "reverted");
  EXPECT_NE(CellPtr(str, stored), CellPtr(str, edit));
  EXPECT_NE(data.GetFieldObject(*var, stored), data.GetFieldObject(*var, edit));
  EXPECT_TRUE(data.GetNull(*plain, stored));  // other fields keep their stored values
}

TEST(AbstractRecordTest, PlainDataLeavesRecordsToDescendants) {
  TData data;
  EXPECT_THROW(data.GetRecord(nullptr), EAbstractError);
  EXPECT_THROW(data.PutRecord(nullptr), EAbstractError);
  EXPECT_THROW(data.UpdateRecord(nullptr), EAbstractError);
}

}  // namespace
}  // namespace tavrin
