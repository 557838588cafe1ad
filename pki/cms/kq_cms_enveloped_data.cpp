// Enveloped data (see kq_cms_enveloped_data.h): making a message, its
// recipients, the streamed encryption into the message output, reading,
// and decryption to bytes or into a stream.
//
// The IV travels as the algorithm's parameters, a DER OCTET STRING. The
// content is padded as PKCS #7 wants (1 to block-size bytes, each holding
// the count) and encrypted in one CBC chain carried across the pieces.
#include "pki/cms/kq_cms_enveloped_data.h"

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "base/kq_errors.h"
#include "base/rtl_streams.h"
#include "base/secure_wipe.h"
#include "crypto/cipher_factory.h"
#include "crypto/random/kq_random.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/asn1/asn1_lexems.h"
#include "pki/asn1/asn1_templates.h"
#include "pki/cms/kq_cms_types.h"
#include "pki/keyfiles/kq_block_padding.h"
#include "pki/keys/kq_key.h"
#include "pki/x509/kq_certificate.h"

namespace tavrin {

namespace {

constexpr uint8_t kOctetStringTag = 0x04;

// Despite the name, AddRecipient applies this floor to every key that is not an EC key, so DSA
// keys are measured against it too.
constexpr int kMinimumRSABits = 1024;

// The one error of a decryption that went wrong anywhere the key or the
// padding could be told apart.
[[noreturn]] void RaiseCorruptData() { throw EKqError(seIPCorruptData); }

// The octets of parameters that are a short-form DER OCTET STRING, else
// empty.
TBytes IVOfParameters(const TBytes& Parameters) {
  // Three bytes are the least that can hold tag, length and one octet, so a two-byte DER NULL or
  // an empty OCTET STRING counts as "no IV". PrepareKey then makes a random one, while
  // PrepareDecryption falls back to zeros.
  if (Parameters.size() < 3 || Parameters[0] != kOctetStringTag) return {};
  const size_t n = Parameters[1];
  // A length byte of 0x80 or more is the long form, which is not read here. The second test keeps
  // the copy inside the array: for 04 08 and eight octets, n is 8 and Parameters.size() - 2 is 8,
  // so the eight octets are returned. Bytes behind the string are ignored.
  if (n >= 0x80 || n > Parameters.size() - 2) return {};
  return TBytes(Parameters.begin() + 2, Parameters.begin() + 2 + static_cast<std::ptrdiff_t>(n));
}

// Decrypts Count bytes in place, in pieces the cipher takes in one call;
// the CBC chain runs on from piece to piece.
void DecryptRun(TSymmetricAlgorithm& Cipher, uint8_t* Data, size_t Count) {
  // The piece size is a multiple of the 8- and 16-byte blocks, so no block is split between calls.
  // With Count 150,000 the calls take 65,536, 65,536 and 18,928 bytes. Callers must pass a Count
  // that is itself a multiple of the block, which PrepareDecryption checks.
  for (size_t done = 0; done < Count;) {
    const size_t n = std::min(Count - done, TKqCMSEnvelopedData::DecryptPieceSize);
    Cipher.Decrypt(Data + done, static_cast<int32_t>(n));
    done += n;
  }
}

// The recipient info class of a "RecipientInfo" alternative.
std::unique_ptr<TKqCMSRecipientInfo> RecipientInfoFor(const std::string& Choice) {
  if (SameTextAscii(Choice, "ktri")) return std::make_unique<TKqCMSKeyTransRecipientInfo>();
  if (SameTextAscii(Choice, "kari")) return std::make_unique<TKqCMSKeyAgreeRecipientInfo>();
  if (SameTextAscii(Choice, "kekri")) return std::make_unique<TKqCMSKEKRecipientInfo>();
  if (SameTextAscii(Choice, "pwri")) return std::make_unique<TKqCMSPasswordRecipientInfo>();
  // Any other alternative has no class here and ends the read, so a message is never held with one
  // of its recipients silently dropped.
  throw EKqError(seInvalidRecipientInfo);
}

}  // namespace

TKqCMSEnvelopedData::TKqCMSEnvelopedData() {
  // The default goes in before the lock is set on the next line; later changes go through
  // TKqCMSUnlocked.
  ContentEncryptionAlgorithm->SetAlgorithm(TKqOId(cmsoid::kDefaultContentEncryption));
  SetReadOnly(true);
}

// Freeing the vector alone would leave the key's octets in released memory, so they are
// overwritten first.
TKqCMSEnvelopedData::~TKqCMSEnvelopedData() { ClearKeys(); }

void TKqCMSEnvelopedData::SetReadOnly(bool Value) noexcept {
  // Both objects must change together: TKqCMSUnlocked reads the old state from ContentInfo alone
  // and restores it to both. RecipientInfos and UnprotectedAttributes are not covered, which is
  // why AddRecipient can add an info without unlocking.
  ContentEncryptionAlgorithm->SetReadOnly(Value);
  ContentInfo->SetReadOnly(Value);
}

void TKqCMSEnvelopedData::ClearKeys() noexcept {
  WipeBytes(ContentEncryptionKey);
  // The IV is written openly in the message, so it is dropped without being overwritten.
  IV.clear();
}

void TKqCMSEnvelopedData::Reset() {
  // The guard nests. Called from Init, it finds the message already unlocked and leaves it
  // unlocked on return, so Init can go on to assign; called alone, it locks the message again.
  TKqCMSUnlocked unlocked(*this);
  ClearKeys();
  ContentEncryptionAlgorithm->Clear();
  RecipientInfos->Clear();
}

void TKqCMSEnvelopedData::Init(const TKqCMSContentInfo* Info, const TKqASN1AlgorithmIdentifier* AlgorithmIdentifier) {
  if (!Info || !AlgorithmIdentifier) throw EKqError(seInvalidInputArgs);
  TKqCMSUnlocked unlocked(*this);
  // Infos of the previous message wrap its old key, so they must go with it. If they stayed,
  // PrepareKey would refuse the first AddRecipient of the new message.
  Reset();
  ContentInfo->Assign(Info);
  ContentEncryptionAlgorithm->Assign(AlgorithmIdentifier);
}

void TKqCMSEnvelopedData::Init(const TKqCMSContentInfo* Info, TKqSymmetricAlgorithm Algorithm) {
  if (!Info) throw EKqError(seInvalidInputArgs);
  TKqASN1AlgorithmIdentifier identifier;
  // The OID is looked up before the other Init touches anything, which is what keeps the message
  // unchanged when the algorithm is refused.
  identifier.SetAlgorithm(TKqOId(CipherFactory::SymmetricAlgorithmToOID(Algorithm)));
  Init(Info, &identifier);
}

void TKqCMSEnvelopedData::Init(const TBytes& Bytes, TKqSymmetricAlgorithm Algorithm) {
  TKqCMSContentInfo info;
  info.SetContent(Bytes);
  Init(&info, Algorithm);
}

void TKqCMSEnvelopedData::Init(TStream* Stream, TKqSymmetricAlgorithm Algorithm) {
  if (!Stream) throw EKqError(seInvalidInputArgs);
  TKqCMSContentInfo info;
  info.SetContent(Stream);
  Init(&info, Algorithm);
}

TKqSymmetricAlgorithm TKqCMSEnvelopedData::GetContentEncryptionAlgorithm() const {
  return CipherFactory::OIDToSymmetricAlgorithm(ContentEncryptionAlgorithm->GetAlgorithm().GetValue());
}

int64_t TKqCMSEnvelopedData::ContentLength() const noexcept {
  const TKqStreamInfo& stream = ContentInfo->GetContentStream();
  // A stream takes precedence over bytes. After Init this is the length of the plain content,
  // after Decode that of the encrypted content, since ContentInfo holds whichever the message was
  // given.
  return stream.Stream() ? stream.Count() : static_cast<int64_t>(ContentInfo->GetContentBytes().size());
}

int64_t TKqCMSEnvelopedData::GetEncryptedSize() const {
  const int64_t block = CipherFactory::GetBlockSize(GetContentEncryptionAlgorithm());
  // Padding is added even to content that fills its last block. With 16-byte blocks, 0 bytes give
  // 16, 20 give 32 and 32 give 48. SaveToStream declares this length before anything is encrypted,
  // so it must equal exactly what EncryptContent writes.
  return block * (ContentLength() / block + 1);
}

// ---------------------------------------------------------------------------
// Recipients

void TKqCMSEnvelopedData::PrepareKey() {
  // Later recipients come through here and get the key the first one made; a second key would
  // leave the earlier infos wrapping the wrong one.
  if (!ContentEncryptionKey.empty()) return;
  // The infos held wrap a key that is gone (the message was written or
  // read); a new key would leave them unable to open the content.
  if (RecipientInfos->GetCount() > 0) throw EKqError(seDataNotEncrypted);
  TIntfPtr<IKqRandom> random = RequireRandomGenerator();
  const TKqSymmetricAlgorithm algorithm = GetContentEncryptionAlgorithm();
  TBytes key(static_cast<size_t>(CipherFactory::GetKeySize(algorithm)));
  TWipeBytesOnExit wipeKey(key);
  random->RandomRange(key, 0, static_cast<int>(key.size()));
  // An IV that Init received in the algorithm's parameters is kept; one is drawn only when there
  // is none.
  TBytes iv = IVOfParameters(ContentEncryptionAlgorithm->GetParameters());
  if (iv.empty()) {
    const int32_t block = CipherFactory::GetBlockSize(algorithm);
    iv.resize(static_cast<size_t>(block));
    random->RandomRange(iv, 0, block);
    // Tag, length and IV, sized once (growing a two-byte vector trips a
    // false bounds warning of GCC 12 at -O2).
    TBytes parameters(2 + iv.size());
    parameters[0] = kOctetStringTag;
    // The block size is 8 or 16, so the length fits the short form: for AES the parameters are 04
    // 10 and sixteen octets, 18 bytes in all.
    parameters[1] = static_cast<uint8_t>(block);
    std::copy(iv.begin(), iv.end(), parameters.begin() + 2);
    TKqCMSUnlocked unlocked(*this);
    ContentEncryptionAlgorithm->SetParameters(parameters);
  }
  // Key and IV are stored last, when nothing before them can fail any more, so the message never
  // holds one without the other. The swap leaves the local vector empty; had something thrown
  // earlier, wipeKey would have wiped the new key.
  ContentEncryptionKey.swap(key);
  IV = std::move(iv);
}

void TKqCMSEnvelopedData::AddRecipient(const TKqCMSRecipient* Recipient) {
  if (!RandomGenerator()) RaiseMissingRandomGenerator();
  if (!Recipient || !Recipient->GetCertificate()) throw EKqError(seInvalidInputArgs);
  TKqCertificate* certificate = Recipient->GetCertificate();
  TKqKey* key = certificate->GetKey();
  // EC keys are exempt because their bit counts are far smaller at comparable strength; they are
  // left to the key's own refusal in Encrypt.
  if (key->GetAlgorithm() != aaEC && key->GetBitCount() < kMinimumRSABits)
    throw EKqError(seSmallCertificateKeyLength);

  const TKqCMSSubjectIdentifierType type = Recipient->GetIdentifierType();
  // The identifier type is part of the match, so one certificate may be listed twice, once under
  // each type. An info found without an encrypted key is not a duplicate: it is filled in below.
  TKqCMSKeyTransRecipientInfo* found = FindKeyTransport(certificate, &type);
  if (found && !found->GetEncryptedKey().empty()) return;

  // The info is made before the key is encrypted (a missing key identifier
  // refuses here) and joins the list only with its encrypted key, so a
  // refused recipient leaves no info behind.
  std::unique_ptr<TKqCMSKeyTransRecipientInfo> made;
  if (!found) {
    made = std::make_unique<TKqCMSKeyTransRecipientInfo>();
    made->Init(Recipient);
  }
  PrepareKey();
  TBytes wrapped;
  certificate->Encrypt(wrapped, ContentEncryptionKey);
  if (found) {
    found->SetEncryptedKey(wrapped);
  } else {
    made->SetEncryptedKey(wrapped);
    RecipientInfos->Add(std::move(made));
  }
}

TKqCMSKeyTransRecipientInfo* TKqCMSEnvelopedData::FindRecipientInfo(TKqCertificate* Certificate) const {
  if (!Certificate) throw EKqError(seInvalidInputArgs);
  // With no type given, the first info that matches in list order wins. The pointer belongs to
  // RecipientInfos and is void once Reset, Init or Decode clears the list.
  if (TKqCMSKeyTransRecipientInfo* found = FindKeyTransport(Certificate, nullptr)) return found;
  throw EKqError(seRecipientInfoNotFound);
}

TKqCMSKeyTransRecipientInfo* TKqCMSEnvelopedData::FindKeyTransport(TKqCertificate* Certificate,
                                                                   const TKqCMSSubjectIdentifierType* Type) const {
  for (int i = 0; i < RecipientInfos->GetCount(); ++i) {
    TKqCMSRecipientInfo* info = RecipientInfos->GetItem(i);
    // Only key-transport infos pass, which is what permits the unchecked cast on the next line.
    if (info->GetRecipientInfoType() != ritKeyTransport) continue;
    auto* transport = static_cast<TKqCMSKeyTransRecipientInfo*>(info);
    const TKqCMSSubjectIdentifier& id = transport->GetRecipientIdentifier();
    if ((!Type || id.GetSubjectIdentifierType() == *Type) && id.CheckCertificateMatching(Certificate))
      return transport;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Writing

void TKqCMSEnvelopedData::EncryptContent(TSymmetricAlgorithm& Cipher, TKqCMSStreamedOutput& Output) const {
  const int32_t block = Cipher.GetBlockSize();
  const TKqStreamInfo& stream = ContentInfo->GetContentStream();
  const TBytes& bytes = ContentInfo->GetContentBytes();
  TStream* source = stream.Stream();
  size_t left = static_cast<size_t>(ContentLength());
  size_t at = 0;
  // The stream is the caller's and may have been moved since Init, so reading starts again at the
  // recorded position.
  if (source) source->SetPosition(stream.Position());
  // Reads the next Count bytes from whichever source the content has and moves both counters. The
  // test for zero keeps memcpy away from the possibly null pointer of an empty array.
  auto read = [&](uint8_t* To, size_t Count) {
    if (source) {
      source->ReadBuffer(To, static_cast<int64_t>(Count));
    } else if (Count) {
      std::memcpy(To, bytes.data() + at, Count);
    }
    at += Count;
    left -= Count;
  };
  // Whole pieces are a multiple of every block size, so only the last one
  // is padded.
  TBytes piece(std::min(left, ContentPieceSize));
  // Content that is an exact multiple of the piece leaves nothing for the last piece, which then
  // becomes pure padding. 64,512 bytes with 16-byte blocks give one whole piece and a 16-byte one,
  // 64,528 in all, as GetEncryptedSize computes.
  while (left >= ContentPieceSize) {
    read(piece.data(), ContentPieceSize);
    Cipher.Encrypt(piece.data(), static_cast<int32_t>(ContentPieceSize));
    Output.Write(piece.data(), ContentPieceSize);
  }
  piece.resize(left);
  read(piece.data(), piece.size());
  TKqBlockPadding::Pad(piece, block);
  Cipher.Encrypt(piece.data(), static_cast<int32_t>(piece.size()));
  Output.Write(piece);
}

void TKqCMSEnvelopedData::SaveToStream(TStream* Stream) {
  if (!Stream) throw EKqError(seInvalidInputArgs);
  // The key exists only once AddRecipient has succeeded in making it, so this also stops a second
  // write without new recipients.
  if (ContentEncryptionKey.empty()) throw EKqError(seDataNotEncrypted);
  // The cipher first: a refused algorithm or IV writes nothing.
  const TSymmetricAlgorithmPtr cipher = CipherFactory::CreateCipher(GetContentEncryptionAlgorithm(), ContentEncryptionKey, IV);

  TKqASN1Compiler c;
  c.Compile(asn1_ENVELOPED_DATA_DESC);
  TKqLexemInfo& root = *c.GetRoot();
  root.FindLexem("ContentType")->SetAsOID(cmsoid::kEnvelopedData);
  TKqLexemInfo& content = *root.FindLexem("Content");
  int version = 0;
  if (GetCertificates()->GetCount() > 0)
    WriteCertificates(*content.FindLexem("OriginatorInfo")->FindLexem("Certificates"));

  TKqLexemInfo& infos = *content.FindLexem("RecipientInfos");
  // The items must exist before the loop below can fill them by index.
  infos.SetItemCount(RecipientInfos->GetCount());
  for (int i = 0; i < RecipientInfos->GetCount(); ++i) {
    const TKqCMSRecipientInfo* info = RecipientInfos->GetItem(i);
    infos.GetItem(i)->SetEncodedData(info->Encode());
    const TKqCMSRecipientInfoType type = info->GetRecipientInfoType();
    // The version follows the most demanding recipient. A password or unknown kind sets 3, and
    // nothing later lowers it, because the other branch acts only on 0. Key-transport infos of
    // version 0 leave 0; one of another version raises it to 2.
    if (type == ritPassword || type == ritUnknown) {
      version = 3;
    } else if (version == 0 && info->GetVersion() != 0) {
      version = 2;
    }
  }

  TKqLexemInfo& encrypted = *content.FindLexem("EncryptedContentInfo");
  encrypted.FindLexem("ContentType")->SetAsOID(ContentInfo->GetContentType().GetValue());
  TKqLexemInfo& body = *encrypted.FindLexem("EncryptedContent");
  // Only the length is declared, so Build can compute the enclosing lengths while the octets are
  // still to be encrypted.
  body.SetPreDefinedLength(GetEncryptedSize());
  ContentEncryptionAlgorithm->WriteToLexem(*encrypted.FindLexem("ContentEncryptionAlgorithm"));

  if (UnprotectedAttributes->GetCount() > 0)
    content.FindLexem("UnprotectedAttributes")->SetEncodedData(UnprotectedAttributes->Encode());
  // Certificates or unprotected attributes raise the version only when the recipients left it at
  // 0; a 2 or 3 already stands.
  if (version == 0 && (GetCertificates()->GetCount() > 0 || UnprotectedAttributes->GetCount() > 0)) version = 2;
  content.FindLexem("Version")->SetAsInteger(version);

  TBytes der = c.Build();
  // The body's offset is read after Build, which lays out the DER. The output writes the part
  // before that offset at once, then takes the encrypted pieces, and Finish adds the rest.
  TKqCMSStreamedOutput output(*this, Stream, der, static_cast<size_t>(body.GetOffset()));
  EncryptContent(*cipher, output);
  output.Finish();
  // The recipient infos stay but their key is gone, so a further AddRecipient for a new recipient
  // is refused until Init starts a new message.
  ClearKeys();
}

TBytes TKqCMSEnvelopedData::EncodeToBytes() {
  TMemoryStream stream;
  SaveToStream(&stream);
  return stream.ToBytes();
}

// ---------------------------------------------------------------------------
// Reading

void TKqCMSEnvelopedData::Decode(const TBytes& Bytes) {
  TKqASN1Compiler c;
  // Parsing comes before ReadMessage clears anything, so input refused here leaves the present
  // message as it was.
  ParseMessage(c, asn1_ENVELOPED_DATA_DESC, Bytes, cmsoid::kEnvelopedData, seNotEnvelopedData);
  ReadMessage(c, false);
}

void TKqCMSEnvelopedData::Decode(TStream* Stream) {
  TKqASN1Compiler c;
  ParseMessage(c, asn1_ENVELOPED_DATA_DESC, Stream, cmsoid::kEnvelopedData, seNotEnvelopedData);
  ReadMessage(c, true);
}

void TKqCMSEnvelopedData::ReadMessage(TKqASN1Compiler& Compiler, bool FromStream) {
  TKqCMSUnlocked unlocked(*this);
  ClearKeys();
  ClearCertificates();
  ContentEncryptionAlgorithm->Clear();
  ContentInfo->Clear();
  RecipientInfos->Clear();
  UnprotectedAttributes->Clear();

  TKqLexemInfo& root = *Compiler.GetRoot();
  // ParseMessage names another content type only for input that does not fit the template; a
  // message that fits it but carries another type is caught here.
  if (root.FindLexem("ContentType")->GetAsOID() != cmsoid::kEnvelopedData) throw EKqError(seNotEnvelopedData);
  TKqLexemInfo& content = *root.FindLexem("Content");
  TKqLexemInfo& originator = *content.FindLexem("OriginatorInfo");
  if (!originator.GetIsNull()) {
    TKqLexemInfo& certificates = *originator.FindLexem("Certificates");
    if (!certificates.GetIsNull()) ReadCertificates(certificates);
  }

  TKqLexemInfo& infos = *content.FindLexem("RecipientInfos");
  for (int i = 0; i < infos.GetItemCount(); ++i) {
    TKqLexemInfo* item = infos.GetItem(i);
    std::unique_ptr<TKqCMSRecipientInfo> made =
        RecipientInfoFor(item->FindLexem("RecipientInfo")->GetActualLexem()->Name);
    // Ownership moves to the list on the next line, so the plain pointer is taken first and stays
    // valid while the list holds the info.
    TKqCMSRecipientInfo* info = made.get();
    RecipientInfos->Add(std::move(made));
    info->ReadFromLexem(item);
  }

  TKqLexemInfo& encrypted = *content.FindLexem("EncryptedContentInfo");
  ContentEncryptionAlgorithm->ReadFromLexem(*encrypted.FindLexem("ContentEncryptionAlgorithm"));
  const TKqOId type(encrypted.FindLexem("ContentType")->GetAsOID());
  TKqLexemInfo& body = *encrypted.FindLexem("EncryptedContent");
  if (body.GetIsNull()) {
    // The encrypted content is optional in the format. Without it the content type is still kept,
    // but a later decryption fails on the zero length.
    ContentInfo->SetContent(&type, TBytes());
  } else if (FromStream && !body.IsConstructedString) {
    // A string in one run can stay a range of the stream, which must then outlive its use here. A
    // constructed string is split into segments with their own headers, so it has no single range
    // and is collected into memory in the other branch.
    const TKqLexemInfo::TValuePosition at = body.GetValuePosition();
    ContentInfo->SetContent(&type, at.Stream, at.Offset, at.Length);
  } else {
    ContentInfo->SetContent(&type, body.GetAsBytes());
  }

  TKqLexemInfo& attributes = *content.FindLexem("UnprotectedAttributes");
  if (!attributes.GetIsNull()) UnprotectedAttributes->ReadFromLexem(attributes);
}

// ---------------------------------------------------------------------------
// Decryption

TSymmetricAlgorithmPtr TKqCMSEnvelopedData::PrepareDecryption(TKqCertificate* Certificate) {
  if (!Certificate) throw EKqError(seInvalidInputArgs);
  const TKqCMSKeyTransRecipientInfo* info = FindRecipientInfo(Certificate);
  const TKqSymmetricAlgorithm algorithm = GetContentEncryptionAlgorithm();
  const int32_t block = CipherFactory::GetBlockSize(algorithm);
  TBytes iv = IVOfParameters(ContentEncryptionAlgorithm->GetParameters());
  // Without a usable IV, zeros are taken. In CBC the IV enters only the first block, so the later
  // blocks do not depend on this choice.
  if (iv.empty()) iv.assign(static_cast<size_t>(block), 0);
  if (iv.size() != static_cast<size_t>(block)) throw EKqError(seWrongDataFormat);
  const int64_t length = ContentLength();
  // CBC output with padding is at least one block and a whole number of blocks: 40 bytes with
  // 16-byte blocks leave 8 over and are refused. This happens before the private key is used.
  if (length == 0 || length % block != 0) RaiseCorruptData();

  TBytes key;
  // Set up before the key is filled in, so the key is also wiped when a later step throws.
  TWipeBytesOnExit wipeKey(key);
  // The key's constant-time PKCS #1 decoding raises 146 itself; a key of
  // another length fails the same way.
  Certificate->Decrypt(key, info->GetEncryptedKey());
  if (key.size() != static_cast<size_t>(CipherFactory::GetKeySize(algorithm))) RaiseCorruptData();
  return CipherFactory::CreateCipher(algorithm, key, iv);
}

TBytes TKqCMSEnvelopedData::Decrypt(TKqCertificate* Certificate) {
  const TSymmetricAlgorithmPtr cipher = PrepareDecryption(Certificate);
  // The whole content is brought into memory here and decrypted in place; DecryptToStream works
  // through a stream in pieces instead.
  TBytes data = ContentInfo->GetContent();
  DecryptRun(*cipher, data.data(), data.size());
  if (!TKqBlockPadding::Unpad(data, cipher->GetBlockSize())) RaiseCorruptData();
  return data;
}

void TKqCMSEnvelopedData::DecryptToStream(TKqCertificate* Certificate, TStream* Stream) {
  if (!Certificate || !Stream) throw EKqError(seInvalidInputArgs);
  const TKqStreamInfo& range = ContentInfo->GetContentStream();
  TStream* source = range.Stream();
  // Taken before anything is read, because source and target may be one stream and reading would
  // move its position.
  int64_t writeAt = Stream->GetPosition();
  // For encrypted content at 200 with 1,000 bytes, positions 201 to 1,199 are refused. From 200 or
  // before, the writes stay behind the reads; from 1,200 on, they land after the last byte to be
  // read.
  if (source == Stream && writeAt > range.Position() && writeAt < range.Position() + range.Count())
    throw EKqError(seInvalidInputArgs);
  const TSymmetricAlgorithmPtr cipher = PrepareDecryption(Certificate);
  const int32_t block = cipher->GetBlockSize();

  if (!source) {
    // A copy is decrypted, so the message keeps its encrypted content and can be decrypted again.
    // The padding is checked before anything is written.
    TBytes data = ContentInfo->GetContentBytes();
    DecryptRun(*cipher, data.data(), data.size());
    if (!TKqBlockPadding::Unpad(data, block)) RaiseCorruptData();
    Stream->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
    Stream->SetSize(Stream->GetPosition());
    return;
  }
  // Reads and writes each keep their own place, so the target may be the
  // source: the writes never pass the reads.
  int64_t readAt = range.Position();
  int64_t left = range.Count();
  TBytes piece;
  // PrepareDecryption has refused empty content, so this runs at least once and the padding check
  // is always reached.
  while (left > 0) {
    const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(DecryptPieceSize));
    piece.resize(static_cast<size_t>(n));
    // The position is set in every round, since the write of the previous round moves it when both
    // are the same stream.
    source->SetPosition(readAt);
    source->ReadBuffer(piece.data(), n);
    readAt += n;
    left -= n;
    cipher->Decrypt(piece.data(), static_cast<int32_t>(n));
    // Only the last piece carries padding, and it holds at least one whole block, so padding never
    // straddles two pieces. With 65,552 bytes the second piece is 16 bytes; if all of them are
    // padding, it shrinks to nothing and an empty write follows.
    if (left == 0 && !TKqBlockPadding::Unpad(piece, block)) RaiseCorruptData();
    Stream->SetPosition(writeAt);
    Stream->WriteBuffer(piece.data(), static_cast<int64_t>(piece.size()));
    writeAt += static_cast<int64_t>(piece.size());
  }
  // The cut waits until everything is read, because in the in-place case it also removes what is
  // left of the message behind the plain content.
  Stream->SetSize(writeAt);
}

}  // namespace tavrin
