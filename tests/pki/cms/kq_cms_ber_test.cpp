// Messages in BER as streaming writers make them: `openssl cms -sign
// -stream` (attached), `openssl smime -sign -stream` (detached, which
// openssl writes in DER: there is no content to stream),
// `openssl cms -encrypt -stream`, and openssl's DER messages rewritten by
// ber_oracle.py with indefinite SET OFs (digest algorithms, certificates,
// signer infos, recipient infos) followed by their siblings and a content
// of constructed OCTET STRINGs nested three deep. Each is read from bytes
// and from a stream, verified or decrypted to the bytes openssl signed or
// encrypted (openssl itself accepts each first); what we write after
// reading one is DER. And the S/MIME transfer form reads back what it
// writes, signed and enveloped.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/kq_errors.h"
#include "base/rtl_streams.h"
#include "cms_test_files.h"
#include "pki/cms/kq_cms_enveloped_data.h"
#include "pki/cms/kq_cms_signed_data.h"
#include "pki/x509/kq_certificate.h"
#include "source_dir.h"

namespace tavrin {
namespace {

using asn1test::ReadFileBytes;
using asn1test::RunCommand;
using cmstest::LoadCertificate;
using cmstest::LoadCertificateWithKey;
using cmstest::TCMSTestFiles;
using CMSBerTest = asn1test::PkiTest;

std::string Text(const TBytes& B) { return std::string(B.begin(), B.end()); }

class BerFiles {
 public:
  static const BerFiles& Get() {
    static const BerFiles files;
    return files;
  }
  std::string Path(const std::string& Name) const { return dir_.File(Name); }
  TBytes Bytes(const std::string& Name) const { return ReadFileBytes(Path(Name)); }

 private:
  BerFiles() {
    const TCMSTestFiles& shared = TCMSTestFiles::Get();
    auto run = [&](const std::string& Command) { RunCommand("cd " + dir_.Path() + " && " + Command + " 2>&1"); };
    const std::string in = " -binary -in " + shared.Path("msg") + " -outform DER";
    const std::string signer = " -signer " + shared.Path("rsa.pem") + " -inkey " + shared.Path("rsa.key");
    const std::string recipient = " " + shared.Path("rsa.pem");
    run("openssl cms -sign -stream -nodetach" + in + signer + " -out sign_stream_attached.der");
    run("openssl smime -sign -stream" + in + signer + " -out sign_stream_detached.der");
    run("openssl cms -encrypt -stream -aes256" + in + " -out env_stream.der" + recipient);
    run("openssl cms -sign -nodetach" + in + signer + " -out sign_der.der");
    run("openssl cms -encrypt -aes128" + in + " -out env_der.der" + recipient);
    const std::string oracle = "python3 " + testing::SourceDir() + "/tests/pki/cms/ber_oracle.py ";
    run(oracle + "sign_der.der sign_ber_attached.der");
    run(oracle + "env_der.der env_ber.der");
    run(oracle + "sign_stream_detached.der sign_ber_detached.der");
  }
  asn1test::ScratchDir dir_;
};

struct BerCase {
  const char* File;
  bool Enveloped;
  bool Detached;
  // openssl streams only what has content: its detached message is DER.
  bool Ber;
};

void PrintTo(const BerCase& c, std::ostream* os) { *os << c.File; }

const BerCase kBerCases[] = {
    {"sign_stream_attached", false, false, true}, {"sign_stream_detached", false, true, false},
    {"sign_ber_attached", false, false, true},    {"sign_ber_detached", false, true, true},
    {"env_stream", true, false, true},            {"env_ber", true, false, true},
};

class BerMessage : public CMSBerTest, public ::testing::WithParamInterface<BerCase> {};

TEST_P(BerMessage, ReadsAndVerifiesOrDecryptsToOpensslsContent) {
  const BerCase& c = GetParam();
  const BerFiles& files = BerFiles::Get();
  const std::string file = files.Path(std::string(c.File) + ".der");
  const std::string content = TCMSTestFiles::Get().Text("msg");
  const std::string shared = TCMSTestFiles::Get().Path("");
  // openssl takes the message as it stands.
  const std::string opensslRead =
      c.Enveloped ? RunCommand("openssl cms -decrypt -binary -inform DER -in " + file + " -recip " + shared +
                               "rsa.pem -inkey " + shared + "rsa.key")
                  : RunCommand("openssl cms -verify -binary -noverify -inform DER -in " + file +
                               (c.Detached ? " -content " + shared + "msg" : std::string()));
  EXPECT_EQ(opensslRead, content);
  // The writer's indefinite lengths are in it.
  EXPECT_EQ(files.Bytes(std::string(c.File) + ".der")[1] == 0x80, c.Ber);

  auto rsa = LoadCertificateWithKey("rsa");
  for (bool fromStream : {false, true}) {
    SCOPED_TRACE(fromStream ? "stream" : "bytes");
    TFileStream stream(file, fmOpenRead);
    if (c.Enveloped) {
      TKqCMSEnvelopedData m;
      if (fromStream)
        m.Decode(&stream);
      else
        m.Decode(files.Bytes(std::string(c.File) + ".der"));
      EXPECT_EQ(Text(m.Decrypt(rsa.get())), content);
      continue;
    }
    TKqCMSSignedData m;
    if (fromStream)
      m.Decode(&stream);
    else
      m.Decode(files.Bytes(std::string(c.File) + ".der"));
    ASSERT_EQ(m.GetSignatures().GetCount(), 1);
    EXPECT_EQ(m.GetCertificates()->GetCount(), 1);
    EXPECT_EQ(m.GetDigestAlgorithms().Count(), 1);
    auto signer = LoadCertificate("rsa");
    if (c.Detached) {
      EXPECT_TRUE(m.GetContentInfo().GetContent().empty());
      EXPECT_NO_THROW(m.Verify(signer.get(), TBytes(content.begin(), content.end())));
    } else {
      EXPECT_EQ(Text(m.GetContentInfo().GetContent()), content);
      EXPECT_NO_THROW(m.Verify(signer.get()));
      const std::string other = "not what was signed";
      asn1test::ExpectKqError(
          seInvalidMessageDigest, [&] { m.Verify(signer.get(), TBytes(other.begin(), other.end())); },
          "other content");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, BerMessage, ::testing::ValuesIn(kBerCases),
                         [](const ::testing::TestParamInfo<BerCase>& info) { return std::string(info.param.File); });

// Read from BER, written again: the signatures stay and the output is DER
// (asn1crypto's strict reading and its DER dump give the same bytes).
TEST_F(CMSBerTest, WhatIsWrittenAfterReadingBerIsDer) {
  const BerFiles& files = BerFiles::Get();
  TKqCMSSignedData m;
  m.Decode(files.Bytes("sign_ber_attached.der"));
  const TBytes written = m.EncodeToBytes(true);
  asn1test::ScratchDir dir;
  const std::string path = dir.Write("written.der", Text(written));
  const std::vector<std::string> view = cmstest::AsnOracle(
      "import sys\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "info = cms.ContentInfo.load(data, strict=True)\n"
      "print('der' if info.dump(force=True) == data else 'not der')\n"
      "print(len(info['content']['signer_infos']))\n",
      path);
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0], "der");
  EXPECT_EQ(view[1], "1");
  auto signer = LoadCertificate("rsa");
  TKqCMSSignedData again;
  again.Decode(written);
  EXPECT_NO_THROW(again.Verify(signer.get()));
  EXPECT_EQ(Text(again.GetContentInfo().GetContent()), TCMSTestFiles::Get().Text("msg"));
}

// The S/MIME form as written, read back: the same content, verified or
// decrypted; its headers are an application/pkcs7-mime entity's.
TEST_F(CMSBerTest, SMIMEFormReadsBackWhatItWrites) {
  const std::string text = "the same content after the round trip\n";
  const TBytes content(text.begin(), text.end());
  auto rsa = LoadCertificateWithKey("rsa");

  TKqCMSSignedData signedMessage;
  signedMessage.SetContent(content);
  TKqCMSSignerInfo info(sitIssuerAndSerialNumber, rsa.get());
  signedMessage.AddSignature(&info);
  signedMessage.TransferEncoding = ceSMIME;
  const TBytes signedText = signedMessage.EncodeToBytes(true);
  EXPECT_EQ(Text(signedText).rfind("MIME-Version: 1.0\n", 0), 0u);
  EXPECT_NE(Text(signedText).find("smime-type=signed-data"), std::string::npos);
  TKqCMSEncoding found = ceDER;
  TKqCMSSignedData signedRead;
  signedRead.Decode(TKqCMSData::DecodeBytes(signedText, found));
  EXPECT_EQ(found, ceSMIME);
  EXPECT_EQ(signedRead.GetContentInfo().GetContent(), content);
  EXPECT_NO_THROW(signedRead.Verify(rsa.get()));

  TKqCMSEnvelopedData enveloped;
  enveloped.Init(content, saAES256_cbc);
  TKqCMSRecipient recipient(rsa.get());
  enveloped.AddRecipient(&recipient);
  enveloped.TransferEncoding = ceSMIME;
  const TBytes envelopedText = enveloped.EncodeToBytes();
  EXPECT_NE(Text(envelopedText).find("smime-type=enveloped-data"), std::string::npos);
  TKqCMSEnvelopedData envelopedRead;
  envelopedRead.Decode(TKqCMSData::DecodeBytes(envelopedText, found));
  EXPECT_EQ(found, ceSMIME);
  EXPECT_EQ(envelopedRead.Decrypt(rsa.get()), content);
  // Through a stream as well.
  TMemoryStream source, target;
  source.WriteBuffer(envelopedText.data(), static_cast<int64_t>(envelopedText.size()));
  source.SetPosition(0);
  EXPECT_EQ(TKqCMSData::DecodeStream(&source, &target), ceSMIME);
  TKqCMSEnvelopedData fromStream;
  fromStream.Decode(target.ToBytes());
  EXPECT_EQ(fromStream.Decrypt(rsa.get()), content);
}

}  // namespace
}  // namespace tavrin
