// The one-line public key of OpenSSH's .pub and authorized-keys files: the
// key type name, one space, the Base64 SSH public key blob, one space and a
// free comment, then LF.
// Invariants: the comment is carried byte for byte both ways, inner and
// trailing spaces included, so a line written back equals the one read; the
// writer never emits more than one line, so no comment can add a key line
// of its own to an authorized-keys file.
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/kq_errors.h"
#include "crypto/cipher_factory.h"
#include "pki/keys/kq_key.h"

namespace tavrin {

void TKqKey::ParseOpenSSHPublicKeyLine(TBytes& Blob, const std::string& Line, std::string& Comment) {
  std::string blobText;
  std::string comment;
  // The type name is not checked against the blob here: the blob names its
  // own type, and the caller reads it.
  const size_t typeEnd = Line.find(' ');
  if (typeEnd != std::string::npos) {
    const size_t blobEnd = Line.find(' ', typeEnd + 1);
    if (blobEnd == std::string::npos) {
      blobText = Line.substr(typeEnd + 1);
    } else {
      blobText = Line.substr(typeEnd + 1, blobEnd - typeEnd - 1);
      comment = Line.substr(blobEnd + 1);
    }
  }
  Blob = TBase64::DecodeText(blobText);
  Comment = std::move(comment);
}

void TKqKey::WriteOpenSSHPublicKeyLine(TStream& Stream, const TBytes& Blob, const std::string& Comment) const {
  if (Blob.empty() || Comment.find_first_of("\r\n") != std::string::npos) throw EKqError(seInvalidInputArgs);
  std::string line = CipherFactory::GetSSHKeyAlgorithmName(algorithm_, ec_.ECName);
  line += ' ';
  line += TBase64::EncodeText(Blob);
  line += ' ';
  line += Comment;
  line += '\n';
  Stream.WriteBuffer(line.data(), static_cast<int64_t>(line.size()));
}

}  // namespace tavrin
