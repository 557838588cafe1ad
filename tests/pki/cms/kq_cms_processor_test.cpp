// The message processor: every operation pair (encrypt/decrypt, sign and
// verify attached and detached, sign-then-encrypt/decrypt-then-verify) round
// trips over bytes, streams and files in PEM, S/MIME body and DER, and every
// output is accepted by `openssl cms`; messages openssl made are decrypted
// and verified; the settings and their refusals; the transfer-form
// conversions; and the files an operation writes (owner-only, none left
// behind by a failure).
#include "pki/cms/kq_cms_processor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>

#include "base/kq_errors.h"
#include "base/rtl_streams.h"
#include "cms_test_files.h"
#include "pki/cms/kq_cms_data.h"
#include "pki/storage/kq_memory_storage.h"
#include "pki/x509/kq_certificate.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using asn1test::ReadFileBytes;
using asn1test::RunCommand;
using asn1test::ScratchDir;
using cmstest::LoadCertificate;
using cmstest::LoadCertificateWithKey;
using cmstest::TCMSTestFiles;
using CMSProcessorTest = asn1test::PkiTest;

// The characters only, without a terminating zero.
TBytes Bytes(const std::string& Text) { return TBytes(Text.begin(), Text.end()); }

// Content that crosses the stream pieces (64,512 and 65,536 bytes) and
// ends in a partial line and a partial block.
TBytes Content() {
  // 150,001 is 2 * 64,512 + 20,977 and 2 * 65,536 + 18,929, so both piece sizes are crossed twice
  // with a remainder. It is also 48 * 3,125 + 1 and 16 * 9,375 + 1, which leaves one byte over for
  // the last base64 line and the last AES block.
  TBytes data(150001);
  // The product alone repeats every 256 bytes. The shifted index changes that: byte 0 is 0 and
  // byte 256 is 2, so neighbouring 256-byte blocks differ and a repeated or misplaced one would be
  // noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 131) ^ (i >> 7));
  return data;
}

TBytes StreamBytes(TMemoryStream& Stream) { return Stream.ToBytes(); }

// A memory stream holding a few bytes of another kind and then Data, its
// position at Data: the operations read from the position on.
std::unique_ptr<TMemoryStream> SourceAt(const TBytes& Data) {
  auto stream = std::make_unique<TMemoryStream>();
  const TBytes before = Bytes("junk!");
  stream->WriteBuffer(before.data(), static_cast<int64_t>(before.size()));
  stream->WriteBuffer(Data.data(), static_cast<int64_t>(Data.size()));
  // An operation that rewound its source to zero would take the five leading bytes as input, and
  // the comparison with the expected result would fail.
  stream->SetPosition(static_cast<int64_t>(before.size()));
  return stream;
}

// Built on the first call, not at program start, so the test files are requested only when a test
// needs them. The leading space lets callers append the text directly to a command.
const std::string& RecipientOptions() {
  static const std::string options =
      " -recip " + TCMSTestFiles::Get().Path("rsa.pem") + " -inkey " + TCMSTestFiles::Get().Path("rsa.key");
  return options;
}

// The root certificate openssl needs to build the chain when it verifies a signature.
const std::string& TrustOptions() {
  static const std::string options = " -CAfile " + TCMSTestFiles::Get().Path("root.pem");
  return options;
}

// The operation pairs under test. A value selects the producing call, the matching consuming call
// and the openssl command that checks the output.
enum class TOperation { Encrypt, SignAttached, SignDetached, SignAndEncrypt };
// How the data reaches the processor. Each value stands for a separate family of methods, so all
// three are run for every operation.
enum class TVia { Bytes, Stream, File };

// The result becomes part of a GoogleTest name, so it may hold only letters, digits and
// underscores.
const char* Name(TOperation Operation) {
  switch (Operation) {
    case TOperation::Encrypt:
      return "Encrypt";
    case TOperation::SignAttached:
      return "SignAttached";
    case TOperation::SignDetached:
      return "SignDetached";
    case TOperation::SignAndEncrypt:
      return "SignAndEncrypt";
  }
  return "";
}
const char* Name(TVia Via) { return Via == TVia::Bytes ? "Bytes" : Via == TVia::Stream ? "Stream" : "File"; }
const char* Name(TKqCMSEncoding Encoding) { return Encoding == cePEM ? "PEM" : Encoding == ceSMIME ? "SMIME" : "DER"; }

// What openssl makes of our message: the content it decrypts or verifies.
TBytes OpensslReading(TOperation Operation, TBytes Message, TKqCMSEncoding Encoding, const TBytes& Data) {
  ScratchDir dir;
  const bool enveloped = Operation == TOperation::Encrypt || Operation == TOperation::SignAndEncrypt;
  // The type named here is that of the outermost layer. A signed and then encrypted message
  // therefore counts as enveloped data.
  const char* form = cmstest::OpensslInput(Message, Encoding, enveloped ? "enveloped-data" : "signed-data");
  const std::string in = std::string(" -inform ") + form + " -in " + dir.Write("in", Message);
  const std::string out = " -out " + dir.File("out");
  switch (Operation) {
    case TOperation::Encrypt:
      // Here and below, -binary keeps openssl from translating line ends, which would alter the
      // arbitrary bytes of the content.
      RunCommand("openssl cms -decrypt -binary" + in + RecipientOptions() + out + " 2>&1");
      break;
    case TOperation::SignAttached:
      RunCommand("openssl cms -verify -binary" + in + TrustOptions() + out + " 2>&1");
      break;
    case TOperation::SignDetached:
      // A detached signature carries no content, so the original data is written to a file and
      // handed over with -content.
      RunCommand("openssl cms -verify -binary" + in + TrustOptions() + " -content " + dir.Write("content", Data) + out +
                 " 2>&1");
      break;
    case TOperation::SignAndEncrypt:
      // Two steps joined by a pipe: the first removes the encryption, the second verifies what was
      // inside. The inner message is DER whatever the outer encoding is, hence the fixed -inform
      // DER.
      RunCommand("openssl cms -decrypt -binary" + in + RecipientOptions() +
                 " | openssl cms -verify -binary -inform DER" + TrustOptions() + out + " 2>&1");
      break;
  }
  return ReadFileBytes(dir.File("out"));
}

// Produce creates a message and Consume opens it again, both through the same processor. The
// parameters pick the operation, the kind of input and output, and the transfer form.
class TRoundTrip : public asn1test::PkiTest,
                   public ::testing::WithParamInterface<std::tuple<TOperation, TVia, TKqCMSEncoding>> {
 protected:
  void SetUp() override {
    asn1test::PkiTest::SetUp();
    // Loaded together with its private key, because signing and decrypting need it.
    certificate_ = LoadCertificateWithKey("rsa");
    processor_.SetCertificate(certificate_.get());
  }

  // Calls the processor method for the given operation and route and returns the finished message
  // as bytes, so the test body can treat all routes alike.
  TBytes Produce(TOperation Operation, TVia Via, TKqCMSEncoding Encoding, const TBytes& Data) {
    // Only a detached signature leaves the content out; the encrypting operations ignore this
    // value.
    const bool include = Operation != TOperation::SignDetached;
    switch (Via) {
      case TVia::Bytes:
        if (Operation == TOperation::Encrypt) return processor_.Encrypt(Data, Encoding);
        if (Operation == TOperation::SignAndEncrypt) return processor_.SignAndEncrypt(Data, Encoding);
        return processor_.Sign(Data, include, Encoding);
      case TVia::Stream: {
        auto source = SourceAt(Data);
        TMemoryStream target;
        if (Operation == TOperation::Encrypt) {
          processor_.EncryptStream(source.get(), &target, Encoding);
        } else if (Operation == TOperation::SignAndEncrypt) {
          // No third stream is given here, whereas the file route below passes a work file, so the
          // two routes cover both ways of calling.
          processor_.SignAndEncryptStream(source.get(), &target, nullptr, Encoding);
        } else {
          processor_.SignStream(source.get(), &target, include, Encoding);
        }
        return StreamBytes(target);
      }
      case TVia::File: {
        const std::string source = dir_.Write("plain", Data);
        const std::string target = dir_.File("message");
        if (Operation == TOperation::Encrypt) {
          processor_.EncryptFile(source, target, Encoding);
        } else if (Operation == TOperation::SignAndEncrypt) {
          processor_.SignAndEncryptFile(source, target, dir_.File("work"), Encoding);
          // A successful call leaves the work file in place, so its rights matter: readable and
          // writable by the owner alone. The line break belongs to the output of stat.
          EXPECT_EQ(RunCommand("stat -c %a " + dir_.File("work")), "600\n");
        } else {
          processor_.SignFile(source, target, include, Encoding);
        }
        // Checked for every operation that writes a file, detached signatures included.
        EXPECT_EQ(RunCommand("stat -c %a " + target), "600\n");
        return ReadFileBytes(target);
      }
    }
    return {};
  }

  // The content our reading of Message gives (Data itself for a
  // verification, which gives nothing back).
  TBytes Consume(TOperation Operation, TVia Via, const TBytes& Message, const TBytes& Data) {
    // Opens Message through the route given by Via. Decrypting operations return what they
    // recovered, so the caller can compare one value in all cases.
    const bool detached = Operation == TOperation::SignDetached;
    const bool verify = Operation == TOperation::SignAttached || detached;
    switch (Via) {
      case TVia::Bytes:
        if (Operation == TOperation::Encrypt) return processor_.Decrypt(Message);
        if (Operation == TOperation::SignAndEncrypt) return processor_.DecryptAndVerify(Message);
        // Both overloads report failure by throwing, so reaching the next line means the signature
        // held and Data may stand for the result.
        detached ? processor_.Verify(Message, Data) : processor_.Verify(Message);
        return Data;
      case TVia::Stream: {
        auto source = SourceAt(Message);
        TMemoryStream target;
        if (verify) {
          auto content = SourceAt(Data);
          // The content stream is passed only for a detached signature; null tells the call that
          // the message carries its own content.
          processor_.VerifyStream(source.get(), nullptr, detached ? content.get() : nullptr);
          return Data;
        }
        if (Operation == TOperation::Encrypt) {
          processor_.DecryptStream(source.get(), &target);
        } else {
          processor_.DecryptAndVerifyStream(source.get(), &target, nullptr);
        }
        return StreamBytes(target);
      }
      case TVia::File: {
        // The names differ from those used by Produce, so a file left over from producing the
        // message cannot pass for the opened result.
        const std::string source = dir_.Write("received", Message);
        const std::string target = dir_.File("opened");
        if (verify) {
          // An empty path plays the part that null plays for streams: there is no separate content
          // file.
          processor_.VerifyFile(source, dir_.File("verify-work"), detached ? dir_.Write("content", Data) : "");
          return Data;
        }
        if (Operation == TOperation::Encrypt) {
          processor_.DecryptFile(source, target);
        } else {
          processor_.DecryptAndVerifyFile(source, target, dir_.File("open-work"));
        }
        EXPECT_EQ(RunCommand("stat -c %a " + target), "600\n");
        return ReadFileBytes(target);
      }
    }
    return {};
  }

  ScratchDir dir_;
  // Declared before processor_, which keeps only a raw pointer to it. Members are destroyed in
  // reverse order, so the certificate outlives the processor.
  std::unique_ptr<TKqCertificate> certificate_;
  TKqCMSProcessor processor_;
};

TEST_P(TRoundTrip, OursReadsBackAndOpensslAccepts) {
  const auto [operation, via, encoding] = GetParam();
  const TBytes data = Content();
  const TBytes message = Produce(operation, via, encoding, data);
  ASSERT_FALSE(message.empty());
  if (encoding == cePEM) {
    // 19 is the length of the PEM header line without its line break.
    EXPECT_EQ(std::string(message.begin(), message.begin() + 19), "-----BEGIN CMS-----");
  }
  // Compared inside EXPECT_TRUE so that a failure does not print 150,001 bytes of data.
  EXPECT_TRUE(OpensslReading(operation, message, encoding, data) == data);
  // The S/MIME form carries its MIME headers: it is read as written.
  const TBytes received = message;
  if (operation == TOperation::SignDetached) {
    // The content has 150,001 bytes, so a message below 10,000 cannot contain it.
    EXPECT_LT(message.size(), 10000u) << "a detached message carries no content";
    // Without its content a detached signature must be refused with an error that says so, not
    // accepted or reported as a bad digest.
    ExpectKqError(seContentDataNotFound, [&] { processor_.Verify(received); }, "detached without its content");
  }
  EXPECT_TRUE(Consume(operation, via, received, data) == data);
}

// Four operations, three routes and three forms give 36 tests, with names such as
// SignDetached_File_PEM.
INSTANTIATE_TEST_SUITE_P(
    AllForms, TRoundTrip,
    ::testing::Combine(::testing::Values(TOperation::Encrypt, TOperation::SignAttached, TOperation::SignDetached,
                                         TOperation::SignAndEncrypt),
                       ::testing::Values(TVia::Bytes, TVia::Stream, TVia::File),
                       ::testing::Values(cePEM, ceSMIME, ceDER)),
    [](const auto& Info) {
      return std::string(Name(std::get<0>(Info.param))) + "_" + Name(std::get<1>(Info.param)) + "_" +
             Name(std::get<2>(Info.param));
    });

// Messages openssl made, in its three output forms, read by every entry.
TEST_F(CMSProcessorTest, OpensslMessagesAreDecryptedAndVerified) {
  ScratchDir dir;
  const TBytes data = Content();
  const std::string plain = dir.Write("plain", data);
  const TCMSTestFiles& files = TCMSTestFiles::Get();
  const std::string signer = " -signer " + files.Path("rsa.pem") + " -inkey " + files.Path("rsa.key");
  auto certificate = LoadCertificateWithKey("rsa");
  TKqCMSProcessor processor;
  processor.SetCertificate(certificate.get());

  for (const char* form : {"DER", "PEM", "SMIME"}) {
    SCOPED_TRACE(form);
    const std::string f = std::string(" -outform ") + form;
    RunCommand("openssl cms -encrypt -aes192 -binary -in " + plain + " -recip " + files.Path("rsa.pem") + f +
               " -out " + dir.File("env"));
    // openssl signs detached unless -nodetach is given, so the option is needed to get the content
    // into the message.
    RunCommand("openssl cms -sign -nodetach -binary -in " + plain + signer + f + " -out " + dir.File("attached"));
    const TBytes enveloped = ReadFileBytes(dir.File("env"));
    EXPECT_TRUE(processor.Decrypt(enveloped) == data);
    auto source = SourceAt(enveloped);
    TMemoryStream target;
    processor.DecryptStream(source.get(), &target);
    EXPECT_TRUE(target.ToBytes() == data);
    processor.DecryptFile(dir.File("env"), dir.File("opened"));
    EXPECT_TRUE(ReadFileBytes(dir.File("opened")) == data);

    processor.Verify(ReadFileBytes(dir.File("attached")));
    processor.VerifyFile(dir.File("attached"));
  }

  // Without -nodetach the content stays outside the message, which makes this the detached case.
  RunCommand("openssl cms -sign -binary -in " + plain + signer + " -outform DER -out " + dir.File("detached"));
  const TBytes detached = ReadFileBytes(dir.File("detached"));
  processor.Verify(detached, data);
  auto content = SourceAt(data);
  auto source = SourceAt(detached);
  processor.VerifyStream(source.get(), nullptr, content.get());
  // The empty second argument is the unused work file; the content path comes third.
  processor.VerifyFile(dir.File("detached"), "", plain);
  ExpectKqError(seContentDataNotFound, [&] { processor.Verify(detached); }, "detached, no content");
  TBytes other = data;
  // One flipped bit in one byte. The signature itself is intact, so the failure has to be found by
  // comparing digests.
  other[100] ^= 1;
  ExpectKqError(seInvalidMessageDigest, [&] { processor.Verify(detached, other); }, "other content");
}

TEST_F(CMSProcessorTest, SettingsDefaultsAndRefusals) {
  TKqCMSProcessor processor;
  EXPECT_EQ(processor.GetEncryptionAlgorithm(), saAES192_cbc);
  EXPECT_EQ(processor.GetDigestAlgorithm(), haSHA2_256);
  EXPECT_EQ(processor.GetStorage(), nullptr);

  // A refused setting must throw and leave the previous value in force, which the getter confirms
  // after each refusal.
  ExpectKqError(seCipherNotSupported, [&] { processor.SetEncryptionAlgorithm(saAES256_gcm); }, "GCM");
  EXPECT_EQ(processor.GetEncryptionAlgorithm(), saAES192_cbc);
  ExpectKqError(seUnknownHashAlgorithm, [&] { processor.SetDigestAlgorithm(haNone); }, "no digest");
  EXPECT_EQ(processor.GetDigestAlgorithm(), haSHA2_256);
  // The default comes last in the list, so the processor ends up with saAES192_cbc again, the
  // value expected of the copy further down.
  for (TKqSymmetricAlgorithm accepted : {saAES256_cbc, saAES128_cbc, saTripleDES_cbc, saAES192_cbc}) {
    processor.SetEncryptionAlgorithm(accepted);
    EXPECT_EQ(processor.GetEncryptionAlgorithm(), accepted);
  }

  // The certificate given and the certificate named clear each other.
  auto certificate = LoadCertificateWithKey("rsa");
  // Each setter is called while the other value is present, so the clearing is seen in both
  // directions.
  processor.SetCertificateName("signer");
  processor.SetCertificate(certificate.get());
  EXPECT_EQ(processor.GetCertificateName(), "");
  EXPECT_EQ(processor.GetCertificate(), certificate.get());
  processor.SetCertificateName("signer");
  EXPECT_EQ(processor.GetCertificateProperty(), nullptr);

  // With only a name set, the certificate has to be looked up when the operation runs. No storage
  // gives seStorageNoSet; a storage without that name gives seCertificateNotDefined.
  ExpectKqError(seStorageNoSet, [&] { processor.Encrypt(Bytes("x"), ceDER); }, "no storage");
  TKqMemoryStorage storage;
  processor.SetStorage(&storage);
  ExpectKqError(seCertificateNotDefined, [&] { processor.Sign(Bytes("x"), true, ceDER); }, "unknown name");

  auto stored = LoadCertificateWithKey("rsa");
  // The item name is what the lookup compares. It is set before Add because the certificate is
  // moved into the storage there and the local pointer is empty afterwards.
  stored->SetItemName("signer");
  storage.GetCertificates()->Add(std::move(stored), true);
  // The name was set before the certificate was stored, yet it is found now: nothing from the
  // failed lookup is remembered.
  const TBytes message = processor.SignAndEncrypt(Bytes("by name"), cePEM);
  EXPECT_TRUE(processor.DecryptAndVerify(message) == Bytes("by name"));

  TKqCMSProcessor copy;
  // Moved off the default so that the copy can only show this digest if Assign really transferred
  // it.
  processor.SetDigestAlgorithm(haSHA2_512);
  copy.Assign(&processor);
  EXPECT_EQ(copy.GetStorage(), &storage);
  EXPECT_EQ(copy.GetCertificateName(), "signer");
  EXPECT_EQ(copy.GetDigestAlgorithm(), haSHA2_512);
  EXPECT_EQ(copy.GetEncryptionAlgorithm(), saAES192_cbc);

  // The storage's owner reports its end; the processor forgets it.
  copy.Notification(&storage, TKqCMSProcessor::opRemove);
  EXPECT_EQ(copy.GetStorage(), nullptr);
  // The copy still has its certificate name, so the missing storage is what stops it.
  ExpectKqError(seStorageNoSet, [&] { copy.Sign(Bytes("x"), true, ceDER); }, "storage gone");
}

// A destroyed storage leaves every processor naming it (a copy too) without
// one; a processor freed first leaves nothing behind in the storage (ASan
// sees a use after free otherwise).
TEST_F(CMSProcessorTest, DestroyedStorageIsForgotten) {
  // Held by pointer so that it can be destroyed in the middle of the block, while the storage it
  // names is still alive.
  auto early = std::make_unique<TKqCMSProcessor>();
  // Declared outside the block so that they outlive both storages and can be examined after those
  // are gone.
  TKqCMSProcessor processor, copy, moved;
  {
    TKqMemoryStorage storage, other;
    processor.SetStorage(&storage);
    early->SetStorage(&storage);
    copy.Assign(&processor);
    moved.SetStorage(&storage);
    // Switching storages must also end the tie to the first one. At the end of the block other is
    // destroyed before storage, and moved has to lose its reference through other alone.
    moved.SetStorage(&other);
    early.reset();
    EXPECT_EQ(copy.GetStorage(), &storage);
    EXPECT_EQ(moved.GetStorage(), &other);
  }
  EXPECT_EQ(processor.GetStorage(), nullptr);
  EXPECT_EQ(copy.GetStorage(), nullptr);
  EXPECT_EQ(moved.GetStorage(), nullptr);
  ExpectKqError(seStorageNoSet, [&] { processor.Sign(Bytes("x"), true, ceDER); }, "storage destroyed");

  TKqMemoryStorage later;
  processor.SetStorage(&later);
  // Sent by hand while the storage is still alive. The storage is destroyed before the processor
  // at the end of the test, when the processor no longer names it.
  processor.Notification(&later, TKqCMSProcessor::opRemove);
  EXPECT_EQ(processor.GetStorage(), nullptr);
}

TEST_F(CMSProcessorTest, NestingIsChecked) {
  auto certificate = LoadCertificateWithKey("rsa");
  TKqCMSProcessor processor;
  processor.SetCertificate(certificate.get());
  // A valid encrypted message whose content is plain text. Decryption succeeds, and the error has
  // to come from reading the result as a signed message.
  const TBytes enveloped = processor.Encrypt(Bytes("plain, not signed"), ceDER);
  ExpectKqError(seWrongDataFormat, [&] { processor.DecryptAndVerify(enveloped); }, "bytes");
  TMemoryStream source, target;
  source.WriteBuffer(enveloped.data(), static_cast<int64_t>(enveloped.size()));
  // Writing leaves the position at the end, and the operations read from the current position on.
  source.SetPosition(0);
  ExpectKqError(seWrongDataFormat, [&] { processor.DecryptAndVerifyStream(&source, &target); }, "stream");

  // Signed by one certificate, verified with another: no signature of it.
  auto sibling = LoadCertificate("sibling");
  const TBytes signature = processor.Sign(Bytes("signed"), true, ceDER);
  processor.SetCertificate(sibling.get());
  ExpectKqError(seRecipientInfoNotFound, [&] { processor.Verify(signature); }, "other signer");
}

TEST_F(CMSProcessorTest, DecryptStreamIntoEmptyStreamLeavesTheContent) {
  auto certificate = LoadCertificateWithKey("rsa");
  TKqCMSProcessor processor;
  processor.SetCertificate(certificate.get());
  // Five bytes fit into a single piece; the long content crosses several.
  for (const TBytes& data : {Bytes("short"), Content()}) {
    const TBytes message = processor.Encrypt(data, cePEM);
    TMemoryStream source, target;
    source.WriteBuffer(message.data(), static_cast<int64_t>(message.size()));
    source.SetPosition(0);
    processor.DecryptStream(&source, &target);
    // The target is left at its start, so a caller can read the content without seeking first.
    EXPECT_EQ(target.GetPosition(), 0);
    EXPECT_TRUE(target.ToBytes() == data);
  }
}

TEST_F(CMSProcessorTest, TransferForms) {
  const TBytes data = Content();
  // DER is the form without a wrapper, so encoding returns the bytes unchanged, even when they are
  // no message at all.
  EXPECT_TRUE(TKqCMSProcessor::EncodeBytes(data, ceDER) == data);
  for (TKqCMSEncoding encoding : {cePEM, ceSMIME, ceDER}) {
    SCOPED_TRACE(Name(encoding));
    // Around the whole pieces of the stream encoder, and an empty source.
    for (size_t size : {size_t{0}, size_t{64512}, size_t{64512 * 2}, data.size()}) {
      const TBytes part(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
      const TBytes encoded = TKqCMSProcessor::EncodeBytes(part, encoding);
      auto source = SourceAt(part);
      TMemoryStream target;
      TKqCMSProcessor::EncodeStream(source.get(), &target, encoding);
      // The stream encoder works in pieces and the byte encoder on the whole; their outputs must
      // be identical.
      EXPECT_TRUE(target.ToBytes() == encoded) << size;
    }
    // A message in each form decodes to its DER, from bytes and streams.
    auto certificate = LoadCertificateWithKey("rsa");
    TKqCMSProcessor processor;
    processor.SetCertificate(certificate.get());
    const TBytes der = processor.Sign(data, true, ceDER);
    const TBytes encoded = TKqCMSProcessor::EncodeBytes(der, encoding);
    // DecodeBytes is not told the form. It has to recognise it from the data, and plain DER must
    // pass through unchanged.
    EXPECT_TRUE(TKqCMSProcessor::DecodeBytes(encoded) == der);
    auto source = SourceAt(encoded);
    TMemoryStream target;
    TKqCMSProcessor::DecodeStream(source.get(), &target);
    EXPECT_TRUE(target.ToBytes() == der);
  }
  // Three bytes AB AB AB split into the six-bit values 42, 58, 46 and 43, which are "q6ur". 48
  // bytes make 16 such groups, or 64 characters: exactly one full line, with no empty line after
  // it.
  const TBytes pem = TKqCMSProcessor::EncodeBytes(TBytes(48, 0xAB), cePEM);
  std::string line;
  for (int i = 0; i < 16; ++i) line += "q6ur";
  EXPECT_EQ(std::string(pem.begin(), pem.end()), "-----BEGIN CMS-----\n" + line + "\n-----END CMS-----\n");
}

// Files the operations write: owner-only, and nothing left by a failure,
// even where a file of the target's name was there before.
TEST_F(CMSProcessorTest, FailedFileOperationsLeaveNothing) {
  ScratchDir dir;
  auto certificate = LoadCertificateWithKey("rsa");
  // Loaded with its key, so that the later failures come from the message not being addressed to
  // this certificate rather than from a missing key.
  auto sibling = LoadCertificateWithKey("sibling");
  TKqCMSProcessor processor;
  processor.SetCertificate(certificate.get());
  const std::string plain = dir.Write("plain", Bytes("secret content\n"));
  processor.EncryptFile(plain, dir.File("message"), cePEM);
  ::chmod(dir.File("message").c_str(), 0644);
  processor.DecryptFile(dir.File("message"), dir.File("opened"));
  // The message file was opened to other readers beforehand, so this also shows that the output
  // does not take over the rights of its source.
  EXPECT_EQ(RunCommand("stat -c %a " + dir.File("opened")), "600\n");
  EXPECT_TRUE(ReadFileBytes(dir.File("opened")) == Bytes("secret content\n"));

  // A target that existed with wider rights is replaced by an owner-only
  // file.
  ::chmod(dir.File("opened").c_str(), 0644);
  processor.DecryptFile(dir.File("message"), dir.File("opened"));
  EXPECT_EQ(RunCommand("stat -c %a " + dir.File("opened")), "600\n");

  // The source may be the target: it is read before it is replaced.
  dir.Write("inplace", ReadFileBytes(dir.File("message")));
  processor.DecryptFile(dir.File("inplace"), dir.File("inplace"));
  EXPECT_TRUE(ReadFileBytes(dir.File("inplace")) == Bytes("secret content\n"));

  processor.SetCertificate(sibling.get());
  // Counts whatever lies in the directory, so a leftover temporary file is noticed without knowing
  // its name.
  const auto entries = [&] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path())) ++n;
    return n;
  };
  // Taken after the successful operations, whose files are meant to stay. From here on each call
  // fails, so the count may not change.
  const size_t before = entries();
  ExpectKqError(seRecipientInfoNotFound, [&] { processor.DecryptFile(dir.File("message"), dir.File("wrong")); },
                "wrong certificate");
  EXPECT_FALSE(std::filesystem::exists(dir.File("wrong")));
  ExpectKqError(seRecipientInfoNotFound,
                [&] { processor.DecryptAndVerifyFile(dir.File("message"), dir.File("wrong"), dir.File("work")); },
                "wrong certificate, with a work file");
  // A successful call keeps its work file; a failed one must not leave it there.
  EXPECT_FALSE(std::filesystem::exists(dir.File("work")));
  // A failure keeps the file it would have replaced.
  ExpectKqError(seRecipientInfoNotFound, [&] { processor.DecryptFile(dir.File("message"), dir.File("opened")); },
                "wrong certificate over an existing target");
  EXPECT_TRUE(ReadFileBytes(dir.File("opened")) == Bytes("secret content\n"));
  // Covers all three failures together, including temporary files that the checks by name would
  // miss.
  EXPECT_EQ(entries(), before);
}

}  // namespace
}  // namespace tavrin
