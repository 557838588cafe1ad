// The import of a key file whose format the caller does not name: the
// content is read once (capped at TKqKey::ImportSizeLimit), its first line
// picks the reader (a PuTTY header, a one-line public key, the exact BEGIN
// line of a PEM label), and anything else is tried as DER.
// Invariants:
//  - the key is emptied under its lock before anything is read, and every
//    failure, a reader that leaves it not Ready included, ends with the key
//    empty and not Ready; only a completed reader makes it Ready;
//  - the read bytes and every decoded body are wiped when released;
//  - of all the readers only the DER attempts are tried blindly, so only
//    their errors are dropped, and the key is emptied again after each.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/kq_errors.h"
#include "base/rtl_streams.h"
#include "base/secure_wipe.h"
#include "pki/keyfiles/kq_pem.h"
#include "pki/keys/kq_key.h"
#include "pki/storage/kq_storage.h"

namespace tavrin {

namespace {

enum class TLabelReader {
  RSAPrivate,
  RSAPublic,
  DSAPrivate,
  DSAPublic,
  ECPrivate,
  OpenSSHPrivate,
  ECParameters,
  AnyPublic,
  PKCS8,
  EncryptedPKCS8,
  IETFPrivate,
  IETFPublic,
};

struct TLabelRow {
  const char* Label;
  TLabelReader Reader;
};

constexpr TLabelRow kLabels[] = {
    {TKqPEM::RSAPrivateKey, TLabelReader::RSAPrivate},
    {TKqPEM::RSAPublicKey, TLabelReader::RSAPublic},
    {TKqPEM::DSAPrivateKey, TLabelReader::DSAPrivate},
    {TKqPEM::DSAPublicKey, TLabelReader::DSAPublic},
    {TKqPEM::ECPrivateKey, TLabelReader::ECPrivate},
    {TKqPEM::OpenSSHPrivateKey, TLabelReader::OpenSSHPrivate},
    {TKqPEM::ECParameters, TLabelReader::ECParameters},
    {TKqPEM::PublicKey, TLabelReader::AnyPublic},
    {TKqPEM::PrivateKey, TLabelReader::PKCS8},
    {TKqPEM::EncryptedPrivateKey, TLabelReader::EncryptedPKCS8},
    {TKqPEM::SSH2EncryptedPrivateKey, TLabelReader::IETFPrivate},
    {TKqPEM::SSH2PublicKey, TLabelReader::IETFPublic},
};

constexpr std::string_view kPuTTYHeaders[] = {"PuTTY-User-Key-File-3", "PuTTY-User-Key-File-2"};
constexpr std::string_view kOneLineKeyTypes[] = {"ssh-rsa", "ssh-dss", "ecdsa", "ssh-ed25519"};
constexpr std::string_view kPEMMarkers[] = {"-----BEGIN ", "---- BEGIN "};

template <size_t Count>
bool StartsWithAnyIgnoringCase(std::string_view Line, const std::string_view (&Prefixes)[Count]) {
  for (const std::string_view prefix : Prefixes)
    if (SameTextAscii(Line.substr(0, prefix.size()), prefix)) return true;
  return false;
}

const TLabelRow* LabelOfBeginLine(std::string_view Line) {
  for (const TLabelRow& row : kLabels)
    if (Line == TKqPEM::BeginLine(row.Label)) return &row;
  return nullptr;
}

// A blind attempt of the DER path: what it raises only means "not this
// format", and whatever it filled before is dropped.
template <class Attempt>
void TryDERReader(TKqKey& Key, Attempt&& Read) {
  try {
    Read();
  } catch (const Exception&) {
    Key.FreeData();
    Key.SetReady(false);
  }
}

void ImportDER(TKqKey& Key, const TBytes& Bytes) {
  TKqAsymmetricAlgorithm algorithm = aaRSA;
  bool isPublic = false;
  bool detected = false;
  TryDERReader(Key, [&] { detected = TKqKey::DetectDERKeyKind(Bytes, algorithm, isPublic); });
  if (detected) TryDERReader(Key, [&] { Key.ImportPKCS1(Bytes, algorithm, isPublic); });
  if (!Key.Ready()) TryDERReader(Key, [&] { Key.ImportPKCS8(Bytes); });
}

// The "PUBLIC KEY" block: the forms that carry no identifier of their own
// are tried after the SubjectPublicKeyInfo ones, each until one fits.
void ImportAnyPublicKey(TKqKey& Key, const TBytes& Data) {
  Key.ImportOpenSSLDER(Data, true);
  if (!Key.Ready()) Key.ImportPKCS1(Data, aaRSA, true);
  if (!Key.Ready()) Key.ImportPKCS1(Data, aaDSA, true);
  if (!Key.Ready()) Key.ImportPKCS1(Data, aaEC, true);
}

// An "EC PARAMETERS" block, then the "EC PRIVATE KEY" block that must come
// right after its END line.
void ImportECWithParameters(TKqKey& Key, TKqTextLines Lines, const std::string& Passphrase, std::string& Comment) {
  TBytes parameters;
  TKqKey::ReadPEMBody(parameters, Lines, TKqPEM::EndLine(TKqPEM::ECParameters), Comment);
  const std::string endLine = TKqPEM::EndLine(TKqPEM::ECParameters);
  const auto end = std::find_if(Lines.begin(), Lines.end(),
                                [&](std::string_view Line) { return SameTextAscii(Line, endLine); });
  const TKqTextLines rest = end == Lines.end() ? TKqTextLines() : Lines.subspan(static_cast<size_t>(end - Lines.begin()) + 1);
  if (rest.empty() || rest[0] != TKqPEM::BeginLine(TKqPEM::ECPrivateKey)) TKqKey::RaiseBrokenKey();
  TBytes data;
  TWipeBytesOnExit wipe(data);
  TKqKey::ReadEncryptedPEMBody(data, rest, Passphrase, TKqPEM::EndLine(TKqPEM::ECPrivateKey), Comment);
  Key.ImportECPrivateKey(data, parameters);
}

void ImportPEMBlock(TKqKey& Key, const TLabelRow& Row, TKqTextLines Lines, const std::string& Passphrase,
                    std::string& Comment) {
  if (Row.Reader == TLabelReader::ECParameters) {
    ImportECWithParameters(Key, Lines, Passphrase, Comment);
    return;
  }
  const std::string endLine = TKqPEM::EndLine(Row.Label);
  TBytes data;
  TWipeBytesOnExit wipe(data);
  switch (Row.Reader) {
    case TLabelReader::RSAPrivate:
    case TLabelReader::DSAPrivate:
    case TLabelReader::ECPrivate:
    case TLabelReader::OpenSSHPrivate:
      TKqKey::ReadEncryptedPEMBody(data, Lines, Passphrase, endLine, Comment);
      break;
    default:
      TKqKey::ReadPEMBody(data, Lines, endLine, Comment);
      break;
  }
  switch (Row.Reader) {
    case TLabelReader::RSAPrivate:
      Key.ImportPKCS1(data, aaRSA, false);
      break;
    case TLabelReader::RSAPublic:
      Key.ImportPKCS1(data, aaRSA, true);
      break;
    case TLabelReader::DSAPrivate:
      Key.ImportPKCS1(data, aaDSA, false);
      break;
    case TLabelReader::DSAPublic:
      Key.ImportPKCS1(data, aaDSA, true);
      break;
    case TLabelReader::ECPrivate:
      Key.ImportECPrivateKey(data, TBytes());
      break;
    case TLabelReader::OpenSSHPrivate:
      Key.ImportOpenSSHPrivateKey(data, Passphrase);
      break;
    case TLabelReader::ECParameters:
      break;
    case TLabelReader::AnyPublic:
      ImportAnyPublicKey(Key, data);
      break;
    case TLabelReader::PKCS8:
      Key.ImportPKCS8(data);
      break;
    case TLabelReader::EncryptedPKCS8:
      Key.ImportEncryptedPKCS8(data, Passphrase);
      break;
    case TLabelReader::IETFPrivate:
      Key.ImportIETFPrivateKey(data, Passphrase);
      break;
    case TLabelReader::IETFPublic:
      Key.ReadSSHPublicKeyBlob(data);
      break;
  }
}

// The whole detection, on the emptied key under its lock.
void ImportContent(TKqKey& Key, TStream& Stream, const std::string& Passphrase, std::string& Comment) {
  const int64_t position = Stream.GetPosition();
  const int64_t size = Stream.GetSize();
  if (position == size)
    throw EKqError(KqErrorMessage(seBrokenKey) + ": Stream.Position = Stream.Size", seBrokenKey);
  const int64_t count = std::clamp<int64_t>(size - position, 0, TKqKey::ImportSizeLimit);
  TBytes bytes(static_cast<size_t>(count));
  TWipeBytesOnExit wipe(bytes);
  if (count > 0) Stream.ReadBuffer(bytes.data(), count);

  // Text before a PEM block (bag attributes, notes) is not part of it.
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (const std::string_view marker : kPEMMarkers)
    if (const size_t at = text.find(marker); at != std::string_view::npos) {
      text.remove_prefix(at);
      break;
    }
  const std::string_view firstLine = text.substr(0, std::min(text.find_first_of("\r\n"), text.size()));

  if (StartsWithAnyIgnoringCase(firstLine, kPuTTYHeaders)) {
    const std::vector<std::string_view> lines = TKqPEM::SplitLines(text);
    Key.ImportPuTTYKey(lines, Passphrase, Comment);
    return;
  }
  if (StartsWithAnyIgnoringCase(firstLine, kOneLineKeyTypes)) {
    TBytes blob;
    TKqKey::ParseOpenSSHPublicKeyLine(blob, std::string(firstLine), Comment);
    Key.ReadSSHPublicKeyBlob(blob);
    return;
  }
  if (const TLabelRow* row = LabelOfBeginLine(firstLine)) {
    const std::vector<std::string_view> lines = TKqPEM::SplitLines(text);
    ImportPEMBlock(Key, *row, lines, Passphrase, Comment);
    return;
  }
  ImportDER(Key, bytes);
  // Last, a storage record ("KQ" header) of an unencrypted key. The storage
  // reader comes back here for anything else; the key's loading flag, set
  // by then, stops that nested read from reaching the reader again.
  if (!Key.Ready()) {
    Stream.SetPosition(position);
    TKqStorage::LoadItemFromStream(Stream, &Key, saTripleDES_cbc, std::string());
  }
}

}  // namespace

void TKqKey::Import(TStream& Stream, const std::string& Passphrase, std::string& Comment) {
  Comment.clear();
  std::string comment;
  FillEmptied([&] {
    ImportContent(*this, Stream, Passphrase, comment);
    CheckNotBroken();
  });
  SaveIfChanged();
  Comment = std::move(comment);
}

void TKqKey::Import(TStream& Stream, const std::string& Passphrase) {
  std::string comment;
  Import(Stream, Passphrase, comment);
}

void TKqKey::ImportFromFile(const std::string& FileName, const std::string& Passphrase, std::string& Comment) {
  TFileStream stream(FileName, fmOpenRead);
  Import(stream, Passphrase, Comment);
}

void TKqKey::ImportFromFile(const std::string& FileName, const std::string& Passphrase) {
  std::string comment;
  ImportFromFile(FileName, Passphrase, comment);
}

}  // namespace tavrin
