// Enveloped-data messages: ours decrypted by openssl in every cipher and
// transfer form, openssl's decrypted here to bytes and in place, a
// key-agreement message read and kept as it was, the edge cases of sizes,
// recipients and writes, and the decryption failures that must all look
// alike (error 146).
#include "pki/cms/kq_cms_enveloped_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/kq_errors.h"
#include "base/rtl_streams.h"
#include "crypto/cipher_factory.h"
#include "cms_test_files.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/asn1/asn1_templates.h"
#include "pki/keys/kq_key.h"
#include "pki/x509/kq_certificate.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using asn1test::ReadFileBytes;
using asn1test::RunCommand;
using cmstest::TCMSTestFiles;
using CMSEnvelopedDataTest = asn1test::PkiTest;

// The two arrays run in parallel: one index picks our algorithm, openssl's name for it, the
// message file and the test name. An entry added to or moved in one array needs the same change in
// the other.
const TKqSymmetricAlgorithm kAlgorithms[] = {saAES256_cbc, saAES192_cbc, saAES128_cbc, saTripleDES_cbc};
const char* const kOpensslCipher[] = {"aes256", "aes192", "aes128", "des3"};

// What this file needs beside the shared files: contents, a 512-bit RSA
// certificate, a certificate with rsa's issuer and serial but another key,
// and openssl's messages for rsa in the four ciphers, with and without
// -keyid.
class EnvelopedFiles {
 public:
  // The files are made once, on the first call, and shared by the tests after that. A test that
  // changes a message must therefore work on its own copy.
  static const EnvelopedFiles& Get() {
    static const EnvelopedFiles files;
    return files;
  }
  std::string Path(const std::string& Name) const { return dir_.File(Name); }
  TBytes Bytes(const std::string& Name) const { return ReadFileBytes(Path(Name)); }
  // Message(0, true) gives "o_aes256_keyid.der". The constructor writes under these names and the
  // tests read through the same function, so the two cannot drift apart.
  static std::string Message(size_t Cipher, bool KeyId) {
    return std::string("o_") + kOpensslCipher[Cipher] + (KeyId ? "_keyid" : "") + ".der";
  }

 private:
  // Fetches the shared files first, because the root certificate and its key, the rsa certificate
  // and the message text used in the commands all come from there.
  EnvelopedFiles() {
    const TCMSTestFiles& shared = TCMSTestFiles::Get();
    const std::string d = dir_.Path() + "/";
    auto run = [&](const std::string& command) { RunCommand("cd " + d + " && " + command + " 2>&1"); };
    run("openssl rand -out mb 1048576");
    const std::string ca = " -CA " + shared.Path("root.pem") + " -CAkey " + shared.Path("root.key");
    run("openssl req -new -newkey rsa:512 -nodes -keyout rsa512.key -subj '/CN=CMS rsa512' -out rsa512.csr");
    run("openssl x509 -req -in rsa512.csr" + ca + " -set_serial 0x0512 -days 10 -out rsa512.pem");
    // The subject need not match: issuer and serial are what a recipient
    // info names.
    run("openssl req -new -newkey rsa:2048 -nodes -keyout other.key -subj '/CN=CMS other' -out other.csr");
    // Signed by the shared root under the serial number of rsa, so a recipient info made for rsa
    // by issuer and serial also matches this certificate, while the private key behind it differs.
    run("openssl x509 -req -in other.csr" + ca + " -set_serial 0x00A1B2 -days 10 -out other.pem");
    // Makes eight messages, four ciphers by two ways of naming the recipient. The -binary option
    // stops openssl from converting line ends, so decryption must give back the text byte for
    // byte.
    for (size_t i = 0; i < std::size(kOpensslCipher); ++i)
      for (bool keyid : {false, true})
        run("openssl cms -encrypt -in " + shared.Path("msg") + " -" + kOpensslCipher[i] + (keyid ? " -keyid" : "") +
            " -binary -recip " + shared.Path("rsa.pem") + " -outform DER -out " + Message(i, keyid));
  }
  asn1test::ScratchDir dir_;
};

// A certificate that holds its private key.
std::unique_ptr<TKqCertificate> WithKey(const std::string& Pem, const std::string& KeyFile) {
  // The PEM file brings only the certificate, so the key is read from its own file and assigned
  // afterwards. Without this step Decrypt has no private key to work with.
  auto certificate = std::make_unique<TKqCertificate>();
  certificate->ImportFromFile(Pem);
  TKqKey key;
  key.ImportFromFile(KeyFile, "");
  certificate->GetKey()->Assign(&key);
  return certificate;
}

std::unique_ptr<TKqCertificate> SharedWithKey(const std::string& Name) { return cmstest::LoadCertificateWithKey(Name); }

std::string Text(const TBytes& B) { return std::string(B.begin(), B.end()); }

// What openssl's cms -decrypt makes of our message for the named recipient.
TBytes OpensslDecrypt(const TBytes& Message, TKqCMSEncoding Encoding, const std::string& Recipient) {
  // Writes the message to a scratch directory, lets openssl decrypt it with the recipient's
  // certificate and key, and returns the plain bytes. The directory belongs to this call, so the
  // fixed names "in" and "out" do not clash between calls.
  const TCMSTestFiles& f = TCMSTestFiles::Get();
  asn1test::ScratchDir dir;
  TBytes input = Message;
  // Works on the local copy and gives the name for -inform. The file is written only afterwards,
  // so that openssl gets the copy as it stands after this call.
  const char* form = cmstest::OpensslInput(input, Encoding, "enveloped-data");
  dir.Write("in", input);
  RunCommand(std::string("openssl cms -decrypt -inform ") + form + " -in " + dir.File("in") + " -recip " +
             f.Path(Recipient + ".pem") + " -inkey " + f.Path(Recipient + ".key") + " -out " + dir.File("out"));
  return ReadFileBytes(dir.File("out"));
}

// --- Our messages, openssl's decryption ---------------------------------------

class OursForOpenssl : public CMSEnvelopedDataTest, public ::testing::WithParamInterface<size_t> {};

// Each cipher is run through three transfer forms and three contents. A null content pointer
// stands for the empty content, and the address of mb marks the case that goes in through the
// stream.
TEST_P(OursForOpenssl, DecryptsInEveryFormAndSize) {
  const TKqSymmetricAlgorithm algorithm = kAlgorithms[GetParam()];
  auto rsa = cmstest::LoadCertificate("rsa");
  const TBytes mb = EnvelopedFiles::Get().Bytes("mb");
  const TBytes sixteen(16, 0x5A);
  for (TKqCMSEncoding encoding : {ceDER, cePEM, ceSMIME}) {
    // 0 bytes, 16 bytes, and 1 MB from a stream.
    for (const TBytes* content : {static_cast<const TBytes*>(nullptr), &sixteen, &mb}) {
      SCOPED_TRACE(std::to_string(encoding) + "/" + std::to_string(content ? content->size() : 0));
      TKqCMSEnvelopedData m;
      m.TransferEncoding = encoding;
      // Opened outside the branch so that the stream is still open when EncodeToBytes runs, well
      // after Init.
      TFileStream stream(EnvelopedFiles::Get().Path("mb"), fmOpenRead);
      if (content == &mb) {
        m.Init(&stream, algorithm);
      } else {
        m.Init(content ? *content : TBytes(), algorithm);
      }
      TKqCMSRecipient recipient(rsa.get());
      m.AddRecipient(&recipient);
      const TBytes plain = OpensslDecrypt(m.EncodeToBytes(), encoding, "rsa");
      // Compares inside EXPECT_TRUE so that a failure prints a size and not a megabyte of bytes.
      EXPECT_TRUE(plain == (content ? *content : TBytes())) << plain.size() << " bytes";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ciphers, OursForOpenssl, ::testing::Range<size_t>(0, std::size(kAlgorithms)),
                         [](const auto& info) { return std::string(kOpensslCipher[info.param]); });

// The second AddRecipient must reuse the content key and IV that the first one settled, since both
// recipients read the same ciphertext. A changed IV would mean that a new key set had been made
// and the first recipient's info was stale.
TEST_F(CMSEnvelopedDataTest, TwoRecipientsShareTheContentKeyAndEachDecrypts) {
  auto rsa = SharedWithKey("rsa");
  auto sibling = SharedWithKey("sibling");
  TKqCMSEnvelopedData m;
  const std::string text = "for two readers";
  m.Init(TBytes(text.begin(), text.end()), saAES128_cbc);
  TKqCMSRecipient first(rsa.get()), second(sitSubjectKeyIdentifier, sibling.get());
  m.AddRecipient(&first);
  const TBytes iv = m.GetIV();
  m.AddRecipient(&second);
  EXPECT_EQ(m.GetIV(), iv);
  ASSERT_EQ(m.GetRecipientInfos().GetCount(), 2);
  // It is the same content key, but each info wraps it for its own RSA key, so the wrapped forms
  // must differ.
  EXPECT_NE(m.GetRecipientInfos().GetItem(0)->GetEncryptedKey(), m.GetRecipientInfos().GetItem(1)->GetEncryptedKey());
  const TBytes message = m.EncodeToBytes();
  // Writing the message drops the content key. Code that needs the key has to take it before
  // EncodeToBytes.
  EXPECT_TRUE(m.GetContentEncryptionKey().empty());
  for (const char* who : {"rsa", "sibling"}) EXPECT_EQ(Text(OpensslDecrypt(message, ceDER, who)), text) << who;

  TKqCMSEnvelopedData read;
  read.Decode(message);
  // One decoded message can be decrypted more than once, by different recipients; the first call
  // must not use up what the second needs.
  EXPECT_EQ(Text(read.Decrypt(rsa.get())), text);
  EXPECT_EQ(Text(read.Decrypt(sibling.get())), text);
  // The subject key identifier gives a version 2 info, and the message 2.
  TKqASN1Compiler c;
  ASSERT_TRUE(c.Parse(asn1_ENVELOPED_DATA_DESC, message));
  EXPECT_EQ(c.GetItem("Content")->FindLexem("Version")->GetAsInteger(), 2);
}

// --- openssl's messages, our decryption ------------------------------------------

class OpensslForOurs : public CMSEnvelopedDataTest, public ::testing::WithParamInterface<std::tuple<size_t, bool>> {};

// Reads each openssl message in two ways, from bytes and from a file stream. The second way ends
// with the plain text written over the message in the same file.
TEST_P(OpensslForOurs, DecryptsToBytesAndInPlace) {
  const auto [cipher, keyid] = GetParam();
  const EnvelopedFiles& files = EnvelopedFiles::Get();
  const std::string plain = TCMSTestFiles::Get().Text("msg");
  auto rsa = SharedWithKey("rsa");

  TKqCMSEnvelopedData fromBytes;
  fromBytes.Decode(files.Bytes(EnvelopedFiles::Message(cipher, keyid)));
  EXPECT_EQ(fromBytes.GetContentEncryptionAlgorithm(), kAlgorithms[cipher]);
  EXPECT_EQ(Text(fromBytes.Decrypt(rsa.get())), plain);

  // In place, in a file of its own: the file ends up holding the content.
  asn1test::ScratchDir dir;
  // Decryption overwrites its file, so the message is copied out of the shared directory, where
  // other tests still need it.
  const std::string copy = dir.Write("m.der", files.Bytes(EnvelopedFiles::Message(cipher, keyid)));
  {
    TFileStream stream(copy, fmOpenReadWrite);
    TKqCMSEnvelopedData fromStream;
    fromStream.Decode(&stream);
    // A message read from a stream keeps no content bytes of its own but goes back to the stream
    // for them. The stream therefore has to stay open and unchanged until decryption.
    EXPECT_TRUE(fromStream.GetContentInfo().GetContentBytes().empty());
    EXPECT_EQ(Text(fromStream.Decrypt(rsa.get())), plain);
    // Starting at 0 keeps the writes behind the reads, because the message's own headers come
    // before the ciphertext. The Decrypt call above wrote nothing to the stream, so the ciphertext
    // is still there to be read.
    stream.SetPosition(0);
    fromStream.DecryptToStream(rsa.get(), &stream);
  }
  // Read only after the inner block has closed the stream. The message was longer than its
  // content, so equality also shows that the rest of the file was cut off.
  EXPECT_EQ(Text(ReadFileBytes(copy)), plain);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, OpensslForOurs,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kAlgorithms)), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(kOpensslCipher[std::get<0>(info.param)]) +
                                  (std::get<1>(info.param) ? "_keyid" : "");
                         });

// Encrypts a megabyte from a stream, saves it to another, and decrypts that one onto itself. The
// result must have exactly the size of the content, with nothing left of the longer message.
TEST_F(CMSEnvelopedDataTest, LargeStreamDecryptsInPlaceToExactlyTheContent) {
  auto rsa = SharedWithKey("rsa");
  const TBytes mb = EnvelopedFiles::Get().Bytes("mb");
  TMemoryStream source;
  source.WriteBuffer(mb.data(), static_cast<int64_t>(mb.size()));
  // Writing left the position at the end. Content is taken from the current position onwards, so
  // without the rewind the message would be empty.
  source.SetPosition(0);
  TKqCMSEnvelopedData m;
  m.Init(&source, saAES256_cbc);
  TKqCMSRecipient recipient(rsa.get());
  m.AddRecipient(&recipient);
  // 1048576 is a multiple of the 16-byte block, so the padding is a whole extra block and the
  // ciphertext has 1048592 bytes.
  EXPECT_EQ(m.GetEncryptedSize(), static_cast<int64_t>(mb.size()) + 16);
  TMemoryStream message;
  m.SaveToStream(&message);

  message.SetPosition(0);
  TKqCMSEnvelopedData read;
  read.Decode(&message);
  // A target position inside the ciphertext would have the writes overtake
  // the reads.
  message.SetPosition(message.GetSize() - 100);
  ExpectKqError(seInvalidInputArgs, [&] { read.DecryptToStream(rsa.get(), &message); }, "inside the ciphertext");
  message.SetPosition(0);
  read.DecryptToStream(rsa.get(), &message);
  EXPECT_TRUE(message.ToBytes() == mb);
}

// --- Key agreement -------------------------------------------------------------

TEST_F(CMSEnvelopedDataTest, KeyAgreementMessageIsKeptAsReadButNotOpened) {
  // An info of a kind that is not opened must still be kept exactly. The checks compare its
  // encoding, the ciphertext and the algorithm parameters with what the ASN.1 compiler finds in
  // the same bytes.
  const TBytes source = TCMSTestFiles::Get().Bytes("env_ec.der");
  TKqCMSEnvelopedData m;
  m.Decode(source);
  ASSERT_EQ(m.GetRecipientInfos().GetCount(), 1);
  EXPECT_EQ(m.GetRecipientInfos().GetItem(0)->GetRecipientInfoType(), ritKeyAgreement);

  TKqASN1Compiler c;
  ASSERT_TRUE(c.Parse(asn1_ENVELOPED_DATA_DESC, source));
  EXPECT_EQ(m.GetRecipientInfos().GetItem(0)->Encode(),
            c.GetItem("RecipientInfos")->GetItem(0)->FindLexem("RecipientInfo")->GetActualLexem()->GetEncodedData());
  TKqLexemInfo* eci = c.GetItem("EncryptedContentInfo");
  EXPECT_EQ(m.GetContentInfo().GetContentBytes(), eci->FindLexem("EncryptedContent")->GetAsBytes());
  EXPECT_EQ(m.GetContentEncryptionAlgorithmIdentifier().GetParameters(),
            eci->FindLexem("ContentEncryptionAlgorithm")->FindLexem("Parameters")->GetEncodedData());

  auto ec = SharedWithKey("ec");
  // The certificate has the matching private key, yet the key agreement info is not considered, so
  // the answer is that no recipient was found rather than that decryption failed.
  ExpectKqError(seRecipientInfoNotFound, [&] { m.Decrypt(ec.get()); }, "EC recipient");
  // A read message holds no key: it is not written again, and recipients
  // added now would sit beside an info that wraps another key.
  ExpectKqError(seDataNotEncrypted, [&] { m.EncodeToBytes(); }, "writing a read message");
  auto rsa = SharedWithKey("rsa");
  TKqCMSRecipient recipient(rsa.get());
  ExpectKqError(seDataNotEncrypted, [&] { m.AddRecipient(&recipient); }, "recipient for a read message");
  EXPECT_EQ(m.GetRecipientInfos().GetCount(), 1);
}

// --- Edges -----------------------------------------------------------------------

TEST_F(CMSEnvelopedDataTest, SizesRecipientsAndWrites) {
  // Covers padding sizes, a recipient added twice, a second write, and the recipients that are
  // refused.
  auto rsa = SharedWithKey("rsa");
  TKqCMSRecipient recipient(rsa.get());
  // 0 bytes give one block of padding, 16 bytes two blocks.
  for (size_t size : {size_t{0}, size_t{16}}) {
    TKqCMSEnvelopedData m;
    m.Init(TBytes(size, 7), saAES128_cbc);
    EXPECT_EQ(m.GetEncryptedSize(), static_cast<int64_t>(size + 16));
    m.AddRecipient(&recipient);
    m.AddRecipient(&recipient);
    EXPECT_EQ(m.GetRecipientInfos().GetCount(), 1) << "the same recipient twice";
    const TBytes message = m.EncodeToBytes();
    // The first write dropped the content key, so there is nothing left to write the message with,
    // and the second call fails instead of giving a different message.
    ExpectKqError(seDataNotEncrypted, [&] { m.EncodeToBytes(); }, "second write");
    TKqCMSEnvelopedData read;
    read.Decode(message);
    // After reading, the content info holds the ciphertext and not the plain text: 16 bytes for an
    // empty content and 32 for one of 16 bytes.
    EXPECT_EQ(read.GetContentInfo().GetContentBytes().size(), size + 16);
    EXPECT_EQ(read.Decrypt(rsa.get()), TBytes(size, 7));
  }

  // One message serves several refusals in a row, so each must leave it as it was. The count
  // checked further down is zero only if neither the short key nor the EC certificate left a
  // half-made info behind.
  TKqCMSEnvelopedData m;
  m.Init(TBytes(5, 1), saAES256_cbc);
  auto small = std::make_unique<TKqCertificate>();
  small->ImportFromFile(EnvelopedFiles::Get().Path("rsa512.pem"));
  TKqCMSRecipient weak(small.get());
  ExpectKqError(seSmallCertificateKeyLength, [&] { m.AddRecipient(&weak); }, "512-bit RSA");
  auto ec = cmstest::LoadCertificate("ec");
  TKqCMSRecipient ecRecipient(ec.get());
  ExpectKqError(seECCannotEncrypt, [&] { m.AddRecipient(&ecRecipient); }, "EC recipient");
  EXPECT_EQ(m.GetRecipientInfos().GetCount(), 0) << "a refused recipient leaves no info";
  ExpectKqError(seInvalidInputArgs, [&] { m.AddRecipient(nullptr); }, "null recipient");
  TKqCMSRecipient none;
  ExpectKqError(seInvalidInputArgs, [&] { m.AddRecipient(&none); }, "recipient without certificate");
  // Without a recipient nobody could open the message, so writing it fails with the same code as
  // writing a message that was only read.
  ExpectKqError(seDataNotEncrypted, [&] {
    TKqCMSEnvelopedData fresh;
    fresh.Init(TBytes(5, 1), saAES256_cbc);
    fresh.EncodeToBytes();
  }, "write without recipients");
}

// Separates two kinds of wrong input: a signed message is proper CMS of another type and gives
// seNotEnvelopedData, while a certificate is proper DER but no content info and gives
// seWrongDataFormat.
TEST_F(CMSEnvelopedDataTest, ReadingRefusals) {
  TKqCMSEnvelopedData m;
  ExpectKqError(seNotEnvelopedData, [&] { m.Decode(TCMSTestFiles::Get().Bytes("sign.der")); }, "signed data");
  ExpectKqError(seInvalidInputArgs, [&] { m.Decode(TBytes()); }, "empty");
  ExpectKqError(seInvalidInputArgs, [&] { m.Decode(static_cast<TStream*>(nullptr)); }, "null stream");
  ExpectKqError(seWrongDataFormat, [&] { m.Decode(TCMSTestFiles::Get().Bytes("rsa.der")); }, "a certificate");
  // No message has been read successfully at this point, and the null certificate is still what
  // gets reported.
  ExpectKqError(seInvalidInputArgs, [&] { m.Decrypt(nullptr); }, "null certificate");
}

// Checks the default algorithm before any Init, the refusals, and the form of Init that takes an
// algorithm identifier. The casts on the null arguments pick the overload, since a bare null
// pointer would fit more than one.
TEST_F(CMSEnvelopedDataTest, InitFormsAndTheAlgorithmIdentifier) {
  TKqCMSEnvelopedData m;
  EXPECT_EQ(m.GetContentEncryptionAlgorithm(), saTripleDES_cbc);
  ExpectKqError(seInvalidInputArgs, [&] { m.Init(static_cast<TStream*>(nullptr), saAES128_cbc); }, "null stream");
  ExpectKqError(seInvalidInputArgs,
                [&] { m.Init(static_cast<const TKqCMSContentInfo*>(nullptr), saAES128_cbc); }, "null info");
  m.Init(TBytes(3, 3), saAES192_cbc);
  // Init has to check the algorithm before it stores anything: after the refusal both the
  // algorithm and the three content bytes of the call above must still be there.
  ExpectKqError(seCipherNotSupported, [&] { m.Init(TBytes(4, 4), saAES256_gcm); }, "GCM");
  EXPECT_EQ(m.GetContentEncryptionAlgorithm(), saAES192_cbc) << "a refused Init changes nothing";
  EXPECT_EQ(m.GetContentInfo().GetContentBytes(), TBytes(3, 3));

  // An OCTET STRING in the parameters is the IV the message uses.
  TKqASN1AlgorithmIdentifier identifier;
  identifier.SetAlgorithm(TKqOId(CipherFactory::SymmetricAlgorithmToOID(saAES128_cbc)));
  // The encoded parameters are tag 0x04, length 16 and the bytes 0 to 15. The IV check below
  // therefore skips the first two bytes.
  TBytes parameters{0x04, 16};
  for (uint8_t i = 0; i < 16; ++i) parameters.push_back(i);
  identifier.SetParameters(parameters);
  TKqCMSContentInfo info;
  info.SetContent(TBytes(40, 9));
  m.Init(&info, &identifier);
  auto rsa = SharedWithKey("rsa");
  TKqCMSRecipient recipient(rsa.get());
  m.AddRecipient(&recipient);
  EXPECT_EQ(m.GetIV(), TBytes(parameters.begin() + 2, parameters.end()));
  // Openssl takes the IV from the message, so the right plain text shows that the IV written there
  // is the one the content was encrypted with.
  EXPECT_EQ(Text(OpensslDecrypt(m.EncodeToBytes(), ceDER, "rsa")), Text(TBytes(40, 9)));
  // The identifier and the content are the message's, not to be changed.
  EXPECT_TRUE(m.GetContentInfo().GetReadOnly());
  EXPECT_TRUE(m.GetContentEncryptionAlgorithmIdentifier().GetReadOnly());
}

// Adds a carried certificate and an unprotected attribute before writing, then checks them twice:
// with an independent ASN.1 reader and with our own Decode. The certificate called sibling is only
// carried; the message is encrypted for rsa.
TEST_F(CMSEnvelopedDataTest, CarriedCertificatesAndUnprotectedAttributes) {
  auto rsa = SharedWithKey("rsa");
  auto carried = cmstest::LoadCertificate("sibling");
  TKqCMSEnvelopedData m;
  m.Init(TBytes(20, 2), saAES256_cbc);
  m.AddCertificate(carried.get());
  auto attribute = std::make_unique<TKqPKCS7Attribute>();
  attribute->SetOId(TKqOId("1.2.840.113549.1.9.2"));  // unstructuredName
  attribute->AddValueText("a note", dtUTF8String);
  m.GetUnprotectedAttributes().Add(std::move(attribute));
  TKqCMSRecipient recipient(rsa.get());
  m.AddRecipient(&recipient);
  const TBytes message = m.EncodeToBytes();
  EXPECT_EQ(Text(OpensslDecrypt(message, ceDER, "rsa")), Text(TBytes(20, 2)));

  asn1test::ScratchDir dir;
  const std::vector<std::string> read = cmstest::AsnOracle(
      "e = cms.ContentInfo.load(open(sys.argv[1], 'rb').read())['content']\n"
      "print(e['version'].native)\n"
      "print(len(e['originator_info']['certs']))\n"
      "print(e['unprotected_attrs'][0]['type'].dotted)\n",
      dir.Write("m.der", message));
  // Under the CMS standard either of the two additions raises the message version to 2, even with
  // a recipient named by issuer and serial.
  EXPECT_EQ(read, (std::vector<std::string>{"v2", "1", "1.2.840.113549.1.9.2"}));

  TKqCMSEnvelopedData back;
  back.Decode(message);
  ASSERT_EQ(back.GetCertificates()->GetCount(), 1);
  auto* certificate = static_cast<TKqCertificate*>(back.GetCertificates()->GetItem(0));
  EXPECT_EQ(certificate->GetRawData(), carried->GetRawData());
  // Decode adds the carried certificate as one of the reader's own, so it gets the reader's prefix
  // and the number of its place in the list.
  EXPECT_EQ(certificate->ItemName(), std::string(TKqCMSData::ReaderCertificatePrefix) + "1");
  ASSERT_EQ(back.GetUnprotectedAttributes().GetCount(), 1);
  EXPECT_EQ(back.GetUnprotectedAttributes().GetAttribute(0)->GetOId().GetValue(), "1.2.840.113549.1.9.2");
}

// --- Failures that look alike ----------------------------------------------------

// A message whose content key and IV are known: the ciphertext at its end
// can be replaced by one made here over any padding.
struct KnownKeyMessage {
  // The order matters: the content key is read after AddRecipient and before EncodeToBytes, which
  // drops it. With 32 bytes of content the ciphertext has 48, the last block being all padding.
  KnownKeyMessage(TKqCertificate* Certificate, TKqSymmetricAlgorithm Algorithm) {
    TKqCMSEnvelopedData m;
    m.Init(TBytes(32, 0x11), Algorithm);
    TKqCMSRecipient recipient(Certificate);
    m.AddRecipient(&recipient);
    Key = m.GetContentEncryptionKey();
    IV = m.GetIV();
    Size = static_cast<size_t>(m.GetEncryptedSize());
    Message = m.EncodeToBytes();
  }
  // The message with the encrypted form of Plain (Size bytes, unpadded).
  TBytes With(const TKqSymmetricAlgorithm Algorithm, TBytes Plain) const {
    // Encrypts Plain in place, block by block and with no padding added, so its length must be a
    // multiple of the block size. This is what lets a test choose the padding bytes itself.
    CipherFactory::CreateCipher(Algorithm, Key, IV)->Encrypt(Plain.data(), static_cast<int32_t>(Plain.size()));
    TBytes out = Message;
    // The ciphertext ends the message, as no attributes follow it. Plain must have exactly Size
    // bytes: then the old ciphertext is replaced in full and every length in front of it stays
    // right.
    std::copy(Plain.begin(), Plain.end(), out.end() - static_cast<std::ptrdiff_t>(Plain.size()));
    return out;
  }
  TBytes Key, IV, Message;
  size_t Size = 0;
};

// Damaged padding, a wrong private key and a key of the wrong length must all end in
// seIPCorruptData, so the error does not tell which step failed. Each padding case is run on bytes
// and on a stream.
TEST_F(CMSEnvelopedDataTest, BadPaddingWrongKeyAndWrongKeyLengthAllGive146) {
  auto rsa = SharedWithKey("rsa");
  const KnownKeyMessage known(rsa.get(), saAES128_cbc);
  ASSERT_EQ(known.Size, 48u);
  struct Case {
    const char* What;
    // Written over the end of a plain text of 0x22 bytes. Valid padding is a count from 1 to 16
    // repeated that many times, so {4, 4, 4, 4} leaves 44 bytes of content. The case {1, 4, 4, 4}
    // fails only if the check reaches the farthest of the four bytes.
    std::vector<uint8_t> Tail;  // the last bytes of the plain text
    bool Good;
  };
  const Case cases[] = {
      {"valid padding of 4", {4, 4, 4, 4}, true},
      {"last byte 0", {0}, false},
      {"one above the block size", {17}, false},
      {"4 over unequal bytes", {4, 3, 4, 4}, false},
      {"4 over unequal bytes at the far end", {1, 4, 4, 4}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TBytes plain(known.Size, 0x22);
    std::copy(c.Tail.begin(), c.Tail.end(), plain.end() - static_cast<std::ptrdiff_t>(c.Tail.size()));
    const TBytes message = known.With(saAES128_cbc, plain);
    TKqCMSEnvelopedData m;
    m.Decode(message);
    TMemoryStream stream;
    stream.WriteBuffer(message.data(), static_cast<int64_t>(message.size()));
    stream.SetPosition(0);
    TKqCMSEnvelopedData fromStream;
    fromStream.Decode(&stream);
    TMemoryStream target;
    if (c.Good) {
      EXPECT_EQ(m.Decrypt(rsa.get()), TBytes(plain.begin(), plain.end() - 4));
      fromStream.DecryptToStream(rsa.get(), &target);
      EXPECT_EQ(target.ToBytes(), TBytes(plain.begin(), plain.end() - 4));
    } else {
      ExpectKqError(seIPCorruptData, [&] { m.Decrypt(rsa.get()); }, "bytes");
      ExpectKqError(seIPCorruptData, [&] { fromStream.DecryptToStream(rsa.get(), &target); }, "stream");
    }
  }

  // The recipient's issuer and serial with another private key.
  const EnvelopedFiles& files = EnvelopedFiles::Get();
  // The recipient info is found by issuer and serial, so the failure comes later, when the wrapped
  // content key meets the wrong private key.
  auto other = WithKey(files.Path("other.pem"), files.Path("other.key"));
  TKqCMSEnvelopedData m;
  m.Decode(known.Message);
  ExpectKqError(seIPCorruptData, [&] { m.Decrypt(other.get()); }, "another private key");

  // A 16-byte key in a message that names AES-256: the identifier's last
  // arc changes from 2 to 42, which keeps every length.
  TBytes relabelled = known.Message;
  // The encoded body of the identifier for AES-128 in CBC mode, 2.16.840.1.101.3.4.1.2. Its last
  // byte, at index 8, is the arc that gets changed.
  const TBytes aes128{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02};
  auto at = std::search(relabelled.begin(), relabelled.end(), aes128.begin(), aes128.end());
  ASSERT_NE(at, relabelled.end());
  at[8] = 0x2A;
  m.Decode(relabelled);
  EXPECT_EQ(m.GetContentEncryptionAlgorithm(), saAES256_cbc);
  // The unwrapped key has 16 bytes while the relabelled message asks for a cipher that needs 32.
  // The mismatch must be reported like bad padding and not as an error about the key.
  ExpectKqError(seIPCorruptData, [&] { m.Decrypt(rsa.get()); }, "key of the wrong length");

  // Without the private key the certificate cannot decrypt at all.
  auto publicOnly = cmstest::LoadCertificate("rsa");
  // This has a code of its own because it depends only on the certificate passed in, not on what
  // the message holds.
  ExpectKqError(seCannotDecryptData, [&] { m.Decrypt(publicOnly.get()); }, "no private key");
}

}  // namespace
}  // namespace tavrin
