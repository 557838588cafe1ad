// Content info: the four SetContent forms, the stream range read again from
// its saved start on every GetContent, Assign, Clear, the read-only lock
// (shared with the content type) that keeps the content, and nil arguments.
#include <gtest/gtest.h>

#include <string>

#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "base/rtl_streams.h"
#include "pki/asn1/asn1_test_util.h"
#include "pki/cms/kq_cms_content_info.h"
#include "pki/cms/kq_cms_types.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;

class CMSContentInfoTest : public asn1test::PkiTest {};

TBytes Text(const std::string& S) { return TBytes(S.begin(), S.end()); }

void WriteText(TMemoryStream& Stream, const std::string& S) {
  Stream.WriteBuffer(S.data(), static_cast<int64_t>(S.size()));
}

TEST_F(CMSContentInfoTest, BytesAndTypes) {
  TKqCMSContentInfo info;
  EXPECT_EQ(info.GetContentType().GetValue(), cmsoid::kData);
  EXPECT_TRUE(info.GetContent().empty());

  info.SetContent(Text("plain"));
  EXPECT_EQ(info.GetContent(), Text("plain"));
  EXPECT_EQ(info.GetContentType().GetValue(), cmsoid::kData);

  const TKqOId signedData(cmsoid::kSignedData);
  info.SetContent(&signedData, Text("inner"));
  EXPECT_EQ(info.GetContentType().GetValue(), cmsoid::kSignedData);
  EXPECT_EQ(info.GetContent(), Text("inner"));

  // The type is copied, not shared.
  TKqOId enveloped(cmsoid::kEnvelopedData);
  info.SetContent(&enveloped, Text("x"));
  enveloped.SetValue(cmsoid::kData);
  EXPECT_EQ(info.GetContentType().GetValue(), cmsoid::kEnvelopedData);

  info.Clear();
  EXPECT_EQ(info.GetContentType().GetValue(), cmsoid::kData);
  EXPECT_TRUE(info.GetContent().empty());
}

TEST_F(CMSContentInfoTest, StreamRangeIsReadFromItsSavedStartOnEveryCall) {
  TMemoryStream stream;
  WriteText(stream, "head:the body");
  stream.SetPosition(5);
  TKqCMSContentInfo info;
  const TKqOId signedData(cmsoid::kSignedData);
  info.SetContent(&signedData, &stream);
  EXPECT_EQ(info.GetContentStream().Stream(), &stream);
  EXPECT_EQ(info.GetContentStream().Position(), 5);
  EXPECT_EQ(info.GetContentStream().Count(), 8);
  EXPECT_TRUE(info.GetContentBytes().empty());
  EXPECT_EQ(info.GetContentType().GetValue(), cmsoid::kSignedData);

  for (int64_t elsewhere : {0, 13, 2}) {
    stream.SetPosition(elsewhere);
    EXPECT_EQ(info.GetContent(), Text("the body")) << elsewhere;
    EXPECT_EQ(stream.GetPosition(), 13);
  }
  // The stream is read, not copied: a change shows in the next read.
  stream.SetPosition(5);
  WriteText(stream, "THE");
  EXPECT_EQ(info.GetContent(), Text("THE body"));

  // A copy refers to the same range.
  TKqCMSContentInfo copy;
  copy.SetContent(Text("old"));
  copy.Assign(&info);
  EXPECT_TRUE(copy.GetContentBytes().empty());
  EXPECT_EQ(copy.GetContent(), Text("THE body"));
  EXPECT_EQ(copy.GetContentType().GetValue(), cmsoid::kSignedData);

  // Bytes replace the stream; the stream form replaces the bytes.
  copy.SetContent(Text("bytes"));
  EXPECT_EQ(copy.GetContentStream().Stream(), nullptr);
  EXPECT_EQ(copy.GetContent(), Text("bytes"));
  stream.SetPosition(0);
  copy.SetContent(&stream);
  EXPECT_EQ(copy.GetContentType().GetValue(), cmsoid::kData);
  EXPECT_TRUE(copy.GetContentBytes().empty());
  EXPECT_EQ(copy.GetContent(), Text("head:THE body"));

  // A stream that lost the range fails the read as the stream fails.
  stream.SetSize(9);
  EXPECT_THROW(info.GetContent(), EStreamError);
  // A stream positioned past its end holds no content.
  stream.SetPosition(20);
  copy.SetContent(&stream);
  EXPECT_EQ(copy.GetContentStream().Count(), 0);
  EXPECT_TRUE(copy.GetContent().empty());
}

TEST_F(CMSContentInfoTest, ReadOnlyRefusesEveryChangeAndKeepsTheContent) {
  TMemoryStream stream;
  WriteText(stream, "stream content");
  stream.SetPosition(0);
  TKqCMSContentInfo source;
  source.SetContent(Text("other"));
  const TKqOId signedData(cmsoid::kSignedData);

  // Once with id-data (which Clear would write anyway), once with another type.
  for (const char* type : {cmsoid::kData, cmsoid::kEnvelopedData}) {
    SCOPED_TRACE(type);
    TKqCMSContentInfo info;
    const TKqOId oid(type);
    info.SetContent(&oid, Text("kept"));
    info.SetReadOnly(true);
    EXPECT_TRUE(info.GetContentType().GetReadOnly());
    ExpectKqError(seChangingReadOnlyObject, [&] { info.SetContent(Text("x")); }, "SetContent(bytes)");
    ExpectKqError(seChangingReadOnlyObject, [&] { info.SetContent(&signedData, Text("x")); }, "SetContent(oid, bytes)");
    ExpectKqError(seChangingReadOnlyObject, [&] { info.SetContent(&stream); }, "SetContent(stream)");
    ExpectKqError(seChangingReadOnlyObject, [&] { info.SetContent(&signedData, &stream); }, "SetContent(oid, stream)");
    ExpectKqError(seChangingReadOnlyObject, [&] { info.Assign(&source); }, "Assign");
    ExpectKqError(seChangingReadOnlyObject, [&] { info.Clear(); }, "Clear");
    ExpectKqError(seChangingReadOnlyObject, [&] { info.CheckReadOnly(); }, "CheckReadOnly");
    EXPECT_EQ(info.GetContent(), Text("kept"));
    EXPECT_EQ(info.GetContentType().GetValue(), type);
    EXPECT_EQ(info.GetContentStream().Stream(), nullptr);

    info.SetReadOnly(false);
    EXPECT_FALSE(info.GetContentType().GetReadOnly());
    info.Clear();
    EXPECT_TRUE(info.GetContent().empty());
  }
}

TEST_F(CMSContentInfoTest, NilArguments) {
  TKqCMSContentInfo info;
  info.SetContent(Text("kept"));
  TMemoryStream stream;
  const TKqOId data(cmsoid::kData);
  ExpectKqError(seInvalidInputArgs, [&] { info.SetContent(nullptr, Text("x")); }, "nil OID, bytes");
  ExpectKqError(seInvalidInputArgs, [&] { info.SetContent(nullptr, &stream); }, "nil OID, stream");
  ExpectKqError(seInvalidInputArgs, [&] { info.SetContent(&data, static_cast<TStream*>(nullptr)); }, "nil stream");
  ExpectKqError(seInvalidInputArgs, [&] { info.SetContent(static_cast<TStream*>(nullptr)); }, "nil stream, id-data");
  ExpectKqError(seInvalidInputArgs, [&] { info.Assign(nullptr); }, "nil source");
  EXPECT_EQ(info.GetContent(), Text("kept"));
}

}  // namespace
}  // namespace tavrin
