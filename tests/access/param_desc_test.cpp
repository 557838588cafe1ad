// Parameter descriptions: single, batch and object values, per-item null
// state, blobs with their reference counts, the list and marker records.
#include "access/param_desc.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "access/cr_connection.h"
#include "access/cr_props.h"
#include "memdata/blob.h"

namespace tavrin {
namespace {

// Catches only the library's Exception; anything else goes on to the test framework. The fallback
// text makes a call that raises nothing show up as a mismatch in the comparison.
std::string MessageOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "<no exception>";
}

TEST(ParamDesc, BatchItemsAndTheSingleValueGuard) {
  TParamDesc p;
  p.SetDataType(dtInt32);
  p.SetArraySize(3);
  // An array size above 1 makes the value a batch at once, before any item is stored.
  EXPECT_TRUE(VarIsParamBatch(p.GetValue()));
  p.SetItemValue(2, Variant(int32_t{5}));
  EXPECT_EQ(p.GetItemValue(2).AsInteger(), 5);
  EXPECT_FALSE(p.GetItemNull(2));
  // Items that were never stored read as empty and count as null, so a batch may be filled in any
  // order and with gaps.
  for (int32_t i : {0, 1}) {
    EXPECT_TRUE(p.GetItemValue(i).IsEmpty());
    EXPECT_TRUE(p.GetItemNull(i));
  }
  // With three items the valid indexes are 0 to 2, so 3 is the first one beyond the end and -1 the
  // first one before the start.
  for (int32_t bad : {3, -1}) {
    EXPECT_THROW(p.SetItemValue(bad, Variant(1)), ERangeError);
    EXPECT_EQ(MessageOf([&] { p.GetItemValue(bad); }), "Array index out of range");
  }
  // A single value would have to replace the whole batch, so it is refused while the array size is
  // above 1. The refusal must come before anything is changed: item 2 still holds 5.
  EXPECT_EQ(MessageOf([&] { p.SetValue(Variant(7)); }),
            "Can not set a single value for the parameter of a DML array type");
  EXPECT_EQ(p.GetItemValue(2).AsInteger(), 5);  // nothing lost

  p.SetItemNull(2, true);
  EXPECT_TRUE(p.GetItemNull(2));
  // Changing the type keeps the count, with empty values.
  p.SetItemValue(1, Variant(int32_t{9}));
  p.SetDataType(dtString);
  EXPECT_EQ(p.GetArraySize(), 3);
  for (int32_t i = 0; i < 3; ++i) EXPECT_TRUE(p.GetItemValue(i).IsEmpty());

  // A batch value taken by another description is copied with its count.
  p.SetItemValue(0, Variant("a"));
  TParamDesc q;
  q.SetValue(p.GetValue());
  EXPECT_EQ(q.GetArraySize(), 3);
  EXPECT_EQ(q.GetItemValue(0).AsString(), "a");
  EXPECT_FALSE(q.GetNull());
  p.SetItemValue(0, Variant("b"));
  EXPECT_EQ(q.GetItemValue(0).AsString(), "a");  // no shared state
  // Going back to one item drops the batch and leaves an empty value, after which a single value
  // is accepted again.
  q.SetArraySize(1);
  EXPECT_TRUE(q.GetValue().IsEmpty());
  EXPECT_NO_THROW(q.SetValue(Variant(1)));
}

TEST(ParamDesc, SingleValueNullState) {
  TParamDesc p;
  EXPECT_TRUE(p.GetNull());
  EXPECT_TRUE(p.GetIsBound());
  EXPECT_EQ(p.GetArraySize(), 1);
  // With an array size of 1, item 0 is the single value itself, so the item calls and the plain
  // calls read and write the same state.
  p.SetItemValue(0, Variant(int32_t{4}));
  EXPECT_EQ(p.GetValue().AsInteger(), 4);
  EXPECT_FALSE(p.GetItemNull(0));
  p.SetItemValue(0, Variant::Null());
  EXPECT_TRUE(p.GetNull());
  // Clearing the null state does not bring back the earlier 4. It leaves an empty value that is
  // not null, unlike an empty batch item, which counts as null.
  p.SetNull(false);
  EXPECT_FALSE(p.GetNull());
  EXPECT_TRUE(p.GetValue().IsEmpty());
  p.SetNull(true);
  EXPECT_TRUE(p.GetValue().IsNull());
  p.SetValue(Variant("x"));
  EXPECT_FALSE(p.GetNull());
  EXPECT_THROW(p.GetItemValue(1), ERangeError);
}

TEST(ParamDesc, WideMemoBatchBlobs) {
  // Held by pointer so that the description can be destroyed inside the test, while it still owns
  // blobs.
  auto p = std::make_unique<TParamDesc>();
  p->SetDataType(dtWideMemo);
  p->SetArraySize(2);
  p->CreateBlobs();
  // GetItemObject lends the pointer without adding a reference, which is why the counts below are
  // 1.
  TSharedObject* a = p->GetItemObject(0);
  TSharedObject* b = p->GetItemObject(1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  for (TSharedObject* o : {a, b}) {
    ASSERT_TRUE(o->InheritsFrom(TBlob::StaticClassInfo()));
    EXPECT_TRUE(static_cast<TBlob*>(o)->IsUnicode());
    EXPECT_EQ(o->RefCount(), 1);  // the item's reference only
  }
  EXPECT_TRUE(p->GetItemNull(0));  // an empty blob is null
  // A caller keeps one blob alive across FreeBlobs.
  TSharedRef<TSharedObject> kept = TSharedRef<TSharedObject>::Share(a);
  // Blob a has two references here, the item's and the one in kept, so one remains. Blob b had
  // only the item's, so its pointer must not be used after this call.
  p->FreeBlobs();
  EXPECT_EQ(kept->RefCount(), 1);
  EXPECT_EQ(p->GetItemObject(0), nullptr);
  EXPECT_TRUE(p->GetItemValue(0).IsNull());
  EXPECT_TRUE(p->GetItemNull(1));
  // Blobs made again are freed with the description (leak check).
  p->CreateBlobs();
  p.reset();
}

TEST(ParamDesc, SingleBlobAndObjects) {
  TParamDesc p;
  p.SetDataType(dtBlob);
  p.CreateBlobs();
  TSharedObject* blob = p.GetParamObject();
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(p.GetObject(), blob);
  EXPECT_EQ(p.GetValue().VarType(), varSharedObjectRef);
  p.CreateBlobs();  // no second blob
  EXPECT_EQ(p.GetParamObject(), blob);

  TSharedRef<TBlob> mine = MakeShared<TBlob>(false);
  // The description takes its own reference beside the one in mine, which makes 2.
  p.SetObject(mine.get());
  EXPECT_EQ(p.GetObject(), mine.get());
  EXPECT_EQ(mine->RefCount(), 2);
  p.SetDataType(dtInt32);  // frees the blobs
  EXPECT_EQ(p.GetParamObject(), nullptr);
  p.SetValue(Variant(3));
  EXPECT_EQ(mine->RefCount(), 1);

  // Items of a non-blob batch may hold objects too; they are given back.
  p.SetArraySize(2);
  p.SetItemObject(1, mine.get());
  EXPECT_EQ(mine->RefCount(), 2);
  // Storing the object an item already holds must take and release one reference each; an
  // unbalanced store would show as 3 or 1.
  p.SetItemObject(1, mine.get());
  EXPECT_EQ(mine->RefCount(), 2);
  EXPECT_EQ(MessageOf([&] { p.SetObject(mine.get()); }),
            "Can not set a single value for the parameter of a DML array type");
  p.SetItemObject(1, nullptr);
  EXPECT_TRUE(p.GetItemNull(1));
  EXPECT_EQ(mine->RefCount(), 1);
  p.SetItemObject(0, mine.get());
  p.SetItemValue(0, p.GetItemValue(0));  // re-storing its own object
  EXPECT_EQ(mine->RefCount(), 2);
  EXPECT_EQ(p.GetItemObject(0), mine.get());
  // Shrinking to one item gives up the batch together with the reference item 0 held.
  p.SetArraySize(1);
  EXPECT_EQ(mine->RefCount(), 1);
}

// The prefix marks a value that went through the installed hook.
Variant FakeEncrypt(const TParamDesc& /*Param*/, const Variant& V) { return Variant("enc:" + VarToStr(V)); }

TEST(ParamDesc, EncryptorHooks) {
  // This key's Encrypt returns an empty value, so the text "enc:secret" below can come only from
  // FakeEncrypt.
  struct TKey {
    Variant Encrypt(const uint8_t*, uint16_t, uint32_t&) { return Variant(); }
  } key;
  TParamDesc p;
  p.SetDataType(dtString);
  p.SetEncryptor(TEncryptionMethod::Bind<&TKey::Encrypt>(&key));
  // Without an encryption unit the value is refused, never stored plain.
  SetParamEncryptionHooks(nullptr, nullptr);
  EXPECT_EQ(MessageOf([&] { p.SetValue(Variant("secret")); }), "Field value encryption is not available");
  EXPECT_TRUE(p.GetValue().IsEmpty());
  SetParamEncryptionHooks(&FakeEncrypt, nullptr);
  p.SetValue(Variant("secret"));
  EXPECT_EQ(p.GetValue().AsString(), "enc:secret");
  // The hooks are not tied to one description and would outlive this test, so they are taken out
  // again.
  SetParamEncryptionHooks(nullptr, nullptr);
}

TEST(ParamDesc, AssignAndList) {
  TParamDescs list;
  auto* a = new TParamDesc();
  list.Add(a);
  // The null entry between a and b makes the name lookups below pass over a gap in the list.
  list.Add(nullptr);
  auto* b = new TParamDesc();
  list.Add(b);
  a->SetName("ID");
  b->SetName("name");
  b->SetDataType(dtString);
  b->SetParamType(pdInputOutput);
  b->SetSize(20);
  b->SetFieldFlag74(true);
  b->SetIsBound(false);
  b->SetValue(Variant("v"));
  // Names match without regard to case but only as a whole: "NAME" finds b, "nam" finds nothing.
  // FindParam answers a missing name with null, ParamByName raises.
  EXPECT_EQ(list.IndexOfName("id"), 0);
  EXPECT_EQ(list.FindParam("NAME"), b);
  EXPECT_EQ(list.FindParam("nam"), nullptr);
  EXPECT_THROW(list.ParamByName("missing"), EAssertionFailed);

  TParamDesc c;
  // The null state is copied although the value is not, so c ends up not null and yet empty.
  c.Assign(*b);
  EXPECT_EQ(c.GetName(), "name");
  EXPECT_EQ(c.GetDataType(), dtString);
  EXPECT_EQ(c.GetParamType(), pdInputOutput);
  EXPECT_EQ(c.GetSize(), 20);
  EXPECT_TRUE(c.GetFieldFlag74());
  EXPECT_FALSE(c.GetIsBound());
  EXPECT_FALSE(c.GetNull());
  EXPECT_TRUE(c.GetValue().IsEmpty());  // the value is not copied

  TDAParamsInfo infos;
  auto* i0 = static_cast<TDAParamInfo*>(infos.Add());
  auto* i1 = static_cast<TDAParamInfo*>(infos.Add());
  i1->ParamName = "p";
  i1->ParamRef = b;
  i1->StartPosition = 8;
  i1->EndPosition = 9;
  // SetItem copies the fields into the item already at index 0 instead of putting i1 there, so i0
  // stays valid and shows the new name. ParamRef is copied as a pointer to the same description.
  infos.SetItem(0, i1);
  EXPECT_EQ(i0->ParamName, "p");
  EXPECT_EQ(infos.GetItem(0)->ParamRef, b);
  EXPECT_EQ(infos.GetItem(0)->StartPosition, 8);
  EXPECT_EQ(infos.GetItem(0)->EndPosition, 9);
}

TEST(ParamDesc, ConnectionValue26ReadsTheConnection) {
  // A provider that answers its own value for the identifier.
  class TValueConnection : public TCRConnection {
   public:
    bool GetProp(int32_t Prop, Variant& Value) override {
      if (Prop == prConnectionValue26) {
        Value = Variant(static_cast<int32_t>(7));
        return true;
      }
      return TCRConnection::GetProp(Prop, Value);
    }
  };
  TCRConnection base;
  TValueConnection provider;
  // A connection with no answer of its own and a null connection both give 0; a provider's answer
  // comes through unchanged.
  EXPECT_EQ(TParamDesc::ConnectionValue26(&base), 0);
  EXPECT_EQ(TParamDesc::ConnectionValue26(&provider), 7);
  EXPECT_EQ(TParamDesc::ConnectionValue26(nullptr), 0);
}

}  // namespace
}  // namespace tavrin
