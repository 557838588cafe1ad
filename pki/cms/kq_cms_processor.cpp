// The message processor (see kq_cms_processor.h): the settings, the
// certificate lookup, the transfer-form conversions and the one-call
// message operations on bytes, streams and files.
//
// A file an operation writes is made beside its name with an unpredictable
// name and mode 0600, written, flushed and renamed over the name only when
// the operation has succeeded. So a failure leaves nothing behind, a file
// being replaced stays whole until then, and a target named like its
// source is not truncated before the source is read.
#include "pki/cms/kq_cms_processor.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/kq_errors.h"
#include "base/replace_file.h"
#include "base/rtl_streams.h"
#include "crypto/cipher_factory.h"
#include "pki/cms/kq_cms_content_info.h"
#include "pki/cms/kq_cms_data.h"
#include "pki/cms/kq_cms_enveloped_data.h"
#include "pki/cms/kq_cms_recipient_info.h"
#include "pki/cms/kq_cms_signed_data.h"
#include "pki/cms/kq_cms_signer_info.h"
#include "pki/storage/kq_storage.h"
#include "pki/x509/kq_certificate.h"
#include "pki/x509/kq_oid.h"

namespace tavrin {

namespace {

constexpr mode_t kPrivateFileMode = 0600;

// Copies Source from its position to its end onto Target, in pieces.
void CopyRest(TStream* Source, TStream* Target) {
  // One buffer serves all rounds. A short read is not taken as the end: only the n bytes received
  // are written, and the loop goes on until Read gives zero or less.
  TBytes piece(TKqCMSProcessor::CopyPieceSize);
  for (;;) {
    const int64_t n = Source->Read(piece.data(), static_cast<int64_t>(piece.size()));
    if (n <= 0) break;
    Target->WriteBuffer(piece.data(), n);
  }
}

// A stream the operation writes: the caller's, or a temporary memory
// stream when the caller gives none.
class TWorkStream {
 public:
  // stream_ is the pointer in use either way, while own_ is set only for the temporary stream. The
  // caller's stream is therefore never freed here, and the temporary one goes with this object.
  explicit TWorkStream(TStream* Given) : stream_(Given) {
    if (!stream_) {
      own_ = std::make_unique<TMemoryStream>();
      stream_ = own_.get();
    }
  }
  TStream* Get() const noexcept { return stream_; }

 private:
  std::unique_ptr<TMemoryStream> own_;
  TStream* stream_;
};

// A source file, open for reading (POSIX has no share modes to deny
// writers with).
class TSourceFile {
 public:
  explicit TSourceFile(const std::string& Name) : stream_(Name, fmOpenRead) {}
  TStream* Get() noexcept { return &stream_; }

 private:
  TFileStream stream_;
};

// A file the operation creates: written under a new owner-only name beside
// Name, renamed over Name by Commit, removed when it goes uncommitted. An
// empty Name makes no file (Get gives null).
class TOutputFile {
 public:
  explicit TOutputFile(const std::string& Name) : name_(Name) {
    // With no name temp_ stays empty, and the destructor and Commit both take an empty temp_ to
    // mean that there is nothing to remove or rename.
    if (name_.empty()) return;
    // Creates the file with no content. It is then opened by its new name for reading as well as
    // writing, because operations such as DecryptInto read back what they wrote.
    temp_ = WriteFileBeside(name_, nullptr, 0, kPrivateFileMode);
    // When a constructor throws, the destructor does not run, so the file just made has to be
    // removed here.
    try {
      stream_ = std::make_unique<TFileStream>(temp_, fmOpenReadWrite);
    } catch (...) {
      ::unlink(temp_.c_str());
      throw;
    }
  }
  // Reached with temp_ still set when an exception skipped Commit or came out of it. The stream is
  // closed first, then the file is removed.
  ~TOutputFile() {
    if (temp_.empty()) return;
    stream_.reset();
    ::unlink(temp_.c_str());
  }
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;

  TStream* Get() const noexcept { return stream_.get(); }
  // Flushed to disk, closed and renamed over the name.
  void Commit() {
    if (temp_.empty()) return;
    // The data must reach the disk before the rename. Otherwise a crash could leave the final name
    // on a file whose content was never written. A failure throws with temp_ still set, so the
    // destructor removes the file.
    if (::fsync(stream_->Handle()) != 0)
      throw EStreamError(Format("Cannot write file \"%s\". %s", name_.c_str(), std::strerror(errno)));
    stream_.reset();
    RenameFileOver(temp_, name_);
    // Cleared only after the rename has succeeded: from here on the destructor must not unlink,
    // and if RenameFileOver throws, it still will.
    temp_.clear();
  }

 private:
  std::string name_;
  std::string temp_;
  std::unique_ptr<TFileStream> stream_;
};

// Commits every file of an operation once it has succeeded.
template <class... TFiles>
void CommitAll(TFiles&... Files) {
  (Files.Commit(), ...);
}

}  // namespace

// The message objects are made once and reused by every operation, which is why the operations
// below clear certificates and set content anew before they add a recipient or a signer.
TKqCMSProcessor::TKqCMSProcessor()
    : SignedContentType(std::make_unique<TKqOId>()),
      EnvelopedData(std::make_unique<TKqCMSEnvelopedData>()),
      Recipient(std::make_unique<TKqCMSRecipient>()),
      SignedData(std::make_unique<TKqCMSSignedData>()),
      SignerInfo(std::make_unique<TKqCMSSignerInfo>()) {}

TKqCMSProcessor::~TKqCMSProcessor() {
  // Takes this processor off the storage's notification list, so the storage does not later call
  // an object that is gone.
  SetStorage(nullptr);
  DropMessages();
}

// ---------------------------------------------------------------------------
// Settings

void TKqCMSProcessor::SetStorage(TKqStorage* Value) {
  if (Value == Storage) return;
  // Registering with the new storage comes first: if that throws, the old storage is still set and
  // still registered.
  if (Value) Value->AddFreeNotification(this);
  if (Storage) Storage->RemoveFreeNotification(this);
  Storage = Value;
}

// A certificate is chosen either by name or by pointer, and setting one drops the other. Setting
// the name it already has changes nothing, so with an empty name and a certificate set,
// SetCertificateName("") keeps the certificate.
void TKqCMSProcessor::SetCertificateName(const std::string& Value) {
  if (Value == CertificateName) return;
  CertificateName = Value;
  Certificate = nullptr;
}

// The pointer is kept but not owned, so the certificate must outlive its use here. Passing null
// when none is set returns early and leaves CertificateName in place.
void TKqCMSProcessor::SetCertificate(TKqCertificate* Value) noexcept {
  if (Value == Certificate) return;
  Certificate = Value;
  CertificateName.clear();
}

void TKqCMSProcessor::SetDigestAlgorithm(TKqHashAlgorithm Value) {
  // The OID is not used. The call comes before the assignment so that an exception for an
  // algorithm without one leaves the old setting.
  CipherFactory::HashAlgorithmToOID(Value);
  DigestAlgorithm = Value;
}

void TKqCMSProcessor::SetEncryptionAlgorithm(TKqSymmetricAlgorithm Value) {
  CipherFactory::SymmetricAlgorithmToOID(Value);
  EncryptionAlgorithm = Value;
}

void TKqCMSProcessor::Notification(TObject* Component, TOperation Operation) noexcept {
  if (Operation == opRemove && Component && Component == Storage) SetStorage(nullptr);
}

void TKqCMSProcessor::FreeNotification(TFreeNotifier* Sender) noexcept {
  // The sender is going away, so the pointer is simply dropped. SetStorage would call
  // RemoveFreeNotification on the storage in the middle of its destruction.
  if (Storage && static_cast<TFreeNotifier*>(Storage) == Sender) Storage = nullptr;
}

void TKqCMSProcessor::AssignTo(TPersistent& Dest) const {
  if (!Dest.InheritsFrom(TKqCMSProcessor::StaticClassInfo())) {
    TPersistent::AssignTo(Dest);
    return;
  }
  auto& to = static_cast<TKqCMSProcessor&>(Dest);
  // The storage goes through its setter because Dest needs its own registration for notifications.
  // The remaining settings are plain values or borrowed pointers and are copied directly. The
  // message objects are not copied.
  to.SetStorage(Storage);
  to.CertificateName = CertificateName;
  to.Certificate = Certificate;
  to.DigestAlgorithm = DigestAlgorithm;
  to.EncryptionAlgorithm = EncryptionAlgorithm;
}

// A certificate set directly wins over the name. A lookup by name is repeated at each call and its
// result is not stored, so a change in the storage shows at the next operation.
TKqCertificate* TKqCMSProcessor::GetCertificate() const {
  if (Certificate) return Certificate;
  if (!Storage) throw EKqError(seStorageNoSet);
  TKqCertificate* found = Storage->GetCertificates()->FindCertificate(CertificateName);
  if (!found) throw EKqError(seCertificateNotDefined);
  return found;
}

// ---------------------------------------------------------------------------
// Transfer forms

TBytes TKqCMSProcessor::EncodeBytes(const TBytes& Data, TKqCMSEncoding Encoding) {
  // DER is the binary message itself, so it gets no header, footer or line structure.
  if (Encoding == ceDER) return Data;
  TKqCMSData codec;
  codec.TransferEncoding = Encoding;
  TBytes result = codec.GetHeader();
  const TBytes body = codec.EncodeBytes(Data, 0, Data.size());
  const TBytes footer = codec.GetFooter();
  result.insert(result.end(), body.begin(), body.end());
  result.insert(result.end(), footer.begin(), footer.end());
  return result;
}

void TKqCMSProcessor::EncodeStream(TStream* Source, TStream* Target, TKqCMSEncoding Encoding) {
  // One stream cannot serve as both, because reading and writing would move the same position.
  if (!Source || !Target || Source == Target) throw EKqError(seInvalidInputArgs);
  TKqCMSData codec;
  codec.TransferEncoding = Encoding;
  codec.WriteHeader(Target);
  // Whole pieces are whole lines, so no piece leaves bytes unencoded.
  TBytes piece(EncodePieceSize);
  for (;;) {
    int64_t n = 0;
    // Read may give fewer bytes than asked for before the source ends, so the piece is filled in
    // several calls. Without this, a short read would be taken for the last piece.
    while (n < static_cast<int64_t>(piece.size())) {
      const int64_t got = Source->Read(piece.data() + n, static_cast<int64_t>(piece.size()) - n);
      if (got <= 0) break;
      n += got;
    }
    // A source of exactly EncodePieceSize bytes takes two rounds: the first is full and not last,
    // the second reads 0 bytes and passes an empty block with last set, which ends the encoding.
    const bool last = n < static_cast<int64_t>(piece.size());
    codec.EncodeStreamBlock(piece.data(), 0, static_cast<size_t>(n), Target, last);
    if (last) break;
  }
  codec.WriteFooter(Target);
}

TBytes TKqCMSProcessor::DecodeBytes(const TBytes& Data) { return TKqCMSData::DecodeBytes(Data); }

void TKqCMSProcessor::DecodeStream(TStream* Source, TStream* Target) {
  // The result ceDER means that the message was binary and nothing was decoded onto Target, so the
  // bytes are still to be copied from Source.
  if (TKqCMSData::DecodeStream(Source, Target) == ceDER) CopyRest(Source, Target);
}

// ---------------------------------------------------------------------------
// Messages

void TKqCMSProcessor::DropMessages() noexcept {
  try {
    // Replaces the content of the last operation with nothing. The algorithm named here does not
    // matter later, because EncryptContent calls Init again with the one that is set.
    EnvelopedData->Init(TBytes(), saTripleDES_cbc);
    EnvelopedData->ClearCertificates();
    SignedData->SetContent(TBytes());
    SignedData->ClearCertificates();
  } catch (...) {
    // Resetting to empty content cannot fail; should it, the next call
    // re-initialises the messages anyway.
  }
}


void TKqCMSProcessor::EncryptContent(const TKqCMSContentInfo& Content, TStream* Target, TKqCMSEncoding Encoding) {
  EnvelopedData->ClearCertificates();
  EnvelopedData->Init(&Content, EncryptionAlgorithm);
  // A missing storage or certificate throws here, before SaveToStream, so Target has received
  // nothing by then.
  Recipient->SetCertificate(GetCertificate());
  EnvelopedData->AddRecipient(Recipient.get());
  EnvelopedData->TransferEncoding = Encoding;
  EnvelopedData->SaveToStream(Target);
}

TBytes TKqCMSProcessor::Encrypt(const TBytes& Data, TKqCMSEncoding Encoding) {
  TMemoryStream out;
  TKqCMSContentInfo content;
  content.SetContent(Data);
  Run([&] { EncryptContent(content, &out, Encoding); });
  return out.ToBytes();
}

void TKqCMSProcessor::EncryptStream(TStream* Source, TStream* Target, TKqCMSEncoding Encoding) {
  if (!Source) throw EKqError(seInvalidInputArgs);
  TKqCMSContentInfo content;
  content.SetContent(Source);
  Run([&] { EncryptContent(content, Target, Encoding); });
}

void TKqCMSProcessor::EncryptFile(const std::string& SourceName, const std::string& TargetName,
                                  TKqCMSEncoding Encoding) {
  // The source is opened first, so a name that cannot be opened fails before a temporary file is
  // made. The commit is reached only when no exception came out of the operation.
  TSourceFile source(SourceName);
  TOutputFile target(TargetName);
  EncryptStream(source.Get(), target.Get(), Encoding);
  CommitAll(target);
}

TBytes TKqCMSProcessor::Decrypt(const TBytes& Data) {
  TBytes result;
  Run([&] {
    // DecodeBytes turns a text form into DER first, so the caller need not say which form Data
    // has.
    EnvelopedData->Decode(DecodeBytes(Data));
    result = EnvelopedData->Decrypt(GetCertificate());
  });
  return result;
}

void TKqCMSProcessor::DecryptInto(TStream* Source, TStream* Target) {
  if (!Source || !Target) throw EKqError(seInvalidInputArgs);
  // Target need not be at 0. With Target at 10, a text message is decoded from 10 on, read back
  // from 10, and the plain content is then written from 10.
  const int64_t start = Target->GetPosition();
  // A text message is decoded into Target and decrypted in place there.
  TStream* message = Source;
  if (TKqCMSData::DecodeStream(Source, Target) != ceDER) {
    Target->SetPosition(start);
    message = Target;
  }
  EnvelopedData->Decode(message);
  Target->SetPosition(start);
  EnvelopedData->DecryptToStream(GetCertificate(), Target);
  // Target is left at the start of the plain content, ready for reading. DecryptAndVerifyStream
  // goes on from that point.
  Target->SetPosition(start);
}

void TKqCMSProcessor::DecryptStream(TStream* Source, TStream* Target) {
  Run([&] { DecryptInto(Source, Target); });
}

void TKqCMSProcessor::DecryptFile(const std::string& SourceName, const std::string& TargetName) {
  TSourceFile source(SourceName);
  TOutputFile target(TargetName);
  DecryptStream(source.Get(), target.Get());
  CommitAll(target);
}

void TKqCMSProcessor::AddSigner() {
  // The signer gets its certificate and digest before it is handed to SignedData. SignerInfo is
  // reused, so both are set each time and follow the current settings.
  SignerInfo->SetCertificate(GetCertificate());
  SignerInfo->SetHashAlgorithm(DigestAlgorithm);
  SignedData->AddSignature(SignerInfo.get());
}

TBytes TKqCMSProcessor::Sign(const TBytes& Data, bool IncludeContent, TKqCMSEncoding Encoding) {
  TBytes result;
  Run([&] {
    SignedData->ClearCertificates();
    SignedData->SetContent(Data);
    AddSigner();
    SignedData->TransferEncoding = Encoding;
    // Without the content the result is a detached signature, which has to be checked with the
    // Verify overload that takes the content separately.
    result = SignedData->EncodeToBytes(IncludeContent);
  });
  return result;
}

void TKqCMSProcessor::SignStream(TStream* Source, TStream* Target, bool IncludeContent, TKqCMSEncoding Encoding) {
  Run([&] {
    SignedData->ClearCertificates();
    SignedData->SetContent(Source);
    AddSigner();
    SignedData->TransferEncoding = Encoding;
    SignedData->SaveToStream(Target, IncludeContent);
  });
}

void TKqCMSProcessor::SignFile(const std::string& SourceName, const std::string& TargetName, bool IncludeContent,
                               TKqCMSEncoding Encoding) {
  TSourceFile source(SourceName);
  TOutputFile target(TargetName);
  SignStream(source.Get(), target.Get(), IncludeContent, Encoding);
  CommitAll(target);
}

void TKqCMSProcessor::DecodeAndVerify(TStream* Source, TStream* Work, TStream* Content) {
  if (!Source) throw EKqError(seInvalidInputArgs);
  TWorkStream work(Work);
  const int64_t start = work.Get()->GetPosition();
  // A binary message is decoded straight from Source and Work stays unused. A text message goes
  // through Work, which is set back to where the decoded bytes begin.
  if (TKqCMSData::DecodeStream(Source, work.Get()) == ceDER) {
    SignedData->Decode(Source);
  } else {
    work.Get()->SetPosition(start);
    SignedData->Decode(work.Get());
  }
  TKqCertificate* certificate = GetCertificate();
  if (!Content) {
    SignedData->Verify(certificate);
    return;
  }
  // Detached content runs from the stream's current position to its end: at position 100 of a
  // 1000-byte stream, 900 bytes from offset 100 are verified.
  const int64_t at = Content->GetPosition();
  SignedData->Verify(certificate, Content, at, Content->GetSize() - at);
}

void TKqCMSProcessor::Verify(const TBytes& Data) {
  Run([&] {
    SignedData->Decode(DecodeBytes(Data));
    SignedData->Verify(GetCertificate());
  });
}

void TKqCMSProcessor::Verify(const TBytes& Data, const TBytes& Content) {
  Run([&] {
    SignedData->Decode(DecodeBytes(Data));
    SignedData->Verify(GetCertificate(), Content);
  });
}

void TKqCMSProcessor::VerifyStream(TStream* Source, TStream* Work, TStream* Content) {
  Run([&] { DecodeAndVerify(Source, Work, Content); });
}

void TKqCMSProcessor::VerifyFile(const std::string& SourceName, const std::string& WorkName,
                                 const std::string& ContentName) {
  TSourceFile source(SourceName);
  std::unique_ptr<TSourceFile> content;
  // An empty ContentName means that the message carries its own content. The file is opened before
  // the work file is created, so a missing one fails early.
  if (!ContentName.empty()) content = std::make_unique<TSourceFile>(ContentName);
  TOutputFile work(WorkName);
  VerifyStream(source.Get(), work.Get(), content ? content->Get() : nullptr);
  CommitAll(work);
}

TBytes TKqCMSProcessor::SignAndEncrypt(const TBytes& Data, TKqCMSEncoding Encoding) {
  TMemoryStream out;
  Run([&] {
    // The inner message must include its content, as the receiver gets nothing else. It stays DER,
    // since the requested transfer form applies only to the outer message.
    const TBytes inner = Sign(Data, true, ceDER);
    // Marks the encrypted content as a signed message. CheckSignedContent demands this type on the
    // receiving side.
    SignedContentType->SetValue(cmsoid::kSignedData);
    TKqCMSContentInfo content;
    content.SetContent(SignedContentType.get(), inner);
    EncryptContent(content, &out, Encoding);
  });
  return out.ToBytes();
}

void TKqCMSProcessor::SignAndEncryptStream(TStream* Source, TStream* Target, TStream* Work,
                                           TKqCMSEncoding Encoding) {
  TWorkStream work(Work);
  Run([&] {
    const int64_t start = work.Get()->GetPosition();
    SignStream(Source, work.Get(), true, ceDER);
    // Signing left the position behind the signed message, so it is moved back to where that
    // message begins before the stream becomes the content to encrypt.
    work.Get()->SetPosition(start);
    SignedContentType->SetValue(cmsoid::kSignedData);
    TKqCMSContentInfo content;
    content.SetContent(SignedContentType.get(), work.Get());
    EncryptContent(content, Target, Encoding);
  });
}

void TKqCMSProcessor::SignAndEncryptFile(const std::string& SourceName, const std::string& TargetName,
                                         const std::string& WorkName, TKqCMSEncoding Encoding) {
  TSourceFile source(SourceName);
  TOutputFile target(TargetName);
  TOutputFile work(WorkName);
  SignAndEncryptStream(source.Get(), target.Get(), work.Get(), Encoding);
  // The files are committed from left to right, the target before the work file. A work file
  // without a name was never made and its Commit does nothing.
  CommitAll(target, work);
}

void TKqCMSProcessor::CheckSignedContent() const {
  // The type is compared after decryption and before the content goes to SignedData, so an
  // envelope around plain data is refused and not parsed as a signed message.
  if (EnvelopedData->GetContentInfo().GetContentType().GetValue() != cmsoid::kSignedData)
    throw EKqError(seWrongDataFormat);
}

TBytes TKqCMSProcessor::DecryptAndVerify(const TBytes& Data) {
  TBytes result;
  Run([&] {
    EnvelopedData->Decode(DecodeBytes(Data));
    const TBytes inner = EnvelopedData->Decrypt(GetCertificate());
    CheckSignedContent();
    SignedData->Decode(inner);
    SignedData->Verify(GetCertificate());
    // Taken only after Verify has returned. A failed check throws, and the caller gets no content.
    result = SignedData->GetContentInfo().GetContent();
  });
  return result;
}

void TKqCMSProcessor::DecryptAndVerifyStream(TStream* Source, TStream* Target, TStream* Work) {
  if (!Target) throw EKqError(seInvalidInputArgs);
  TWorkStream work(Work);
  Run([&] {
    const int64_t start = work.Get()->GetPosition();
    // The decrypted message goes to Work and not to Target, because its signature has not been
    // checked yet. Target is first written to after Verify.
    DecryptInto(Source, work.Get());
    CheckSignedContent();
    work.Get()->SetPosition(start);
    SignedData->Decode(work.Get());
    SignedData->Verify(GetCertificate());
    const TKqCMSContentInfo& info = SignedData->GetContentInfo();
    const TKqStreamInfo& range = info.GetContentStream();
    // The content is held either as bytes in memory or as a range of a stream. Without a stream
    // the bytes are written in one call.
    if (!range.Stream()) {
      const TBytes& bytes = info.GetContentBytes();
      Target->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    } else {
      range.Stream()->SetPosition(range.Position());
      TBytes piece(CopyPieceSize);
      // Exactly Count bytes are copied, since the stream may go on behind the content. With pieces
      // of P bytes and a count of 2P + 1, the rounds copy P, P and 1.
      for (int64_t left = range.Count(); left > 0;) {
        const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(piece.size()));
        range.Stream()->ReadBuffer(piece.data(), n);
        Target->WriteBuffer(piece.data(), n);
        left -= n;
      }
    }
  });
}

void TKqCMSProcessor::DecryptAndVerifyFile(const std::string& SourceName, const std::string& TargetName,
                                           const std::string& WorkName) {
  TSourceFile source(SourceName);
  TOutputFile target(TargetName);
  // With an empty WorkName the decrypted signed message is held in a memory stream. With a name it
  // is kept as a file once the whole operation succeeds.
  TOutputFile work(WorkName);
  DecryptAndVerifyStream(source.Get(), target.Get(), work.Get());
  CommitAll(target, work);
}

}  // namespace tavrin
