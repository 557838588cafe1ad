// The text layer of PEM key files: the labels of the blocks the key import
// reads and the key export writes, their BEGIN and END lines, the cipher
// names of traditional PEM encryption ("DEK-Info: "), and the split of a
// file's text into lines.
// Invariants: a BEGIN line is recognised only by exact equality with one of
// these framings; the two SSH2 labels are framed by "---- " and " ----",
// every other label by five hyphens. The cipher table is the one mapping
// both ways, and only its CBC rows carry block padding. Lines are views
// into the caller's text, so splitting copies no key material.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/kq_base_utils.h"

namespace tavrin {

class TKqPEM {
 public:
  TKqPEM() = delete;

  static constexpr const char* RSAPrivateKey = "RSA PRIVATE KEY";
  static constexpr const char* RSAPublicKey = "RSA PUBLIC KEY";
  static constexpr const char* DSAPrivateKey = "DSA PRIVATE KEY";
  static constexpr const char* DSAPublicKey = "DSA PUBLIC KEY";
  static constexpr const char* ECPrivateKey = "EC PRIVATE KEY";
  static constexpr const char* OpenSSHPrivateKey = "OPENSSH PRIVATE KEY";
  static constexpr const char* ECParameters = "EC PARAMETERS";
  static constexpr const char* PublicKey = "PUBLIC KEY";
  static constexpr const char* PrivateKey = "PRIVATE KEY";
  static constexpr const char* EncryptedPrivateKey = "ENCRYPTED PRIVATE KEY";
  static constexpr const char* SSH2EncryptedPrivateKey = "SSH2 ENCRYPTED PRIVATE KEY";
  static constexpr const char* SSH2PublicKey = "SSH2 PUBLIC KEY";

  static std::string BeginLine(std::string_view Label);
  static std::string EndLine(std::string_view Label);
  // Characters per Base64 and header line: 70 in an SSH2 private key file,
  // 64 in every other block.
  static int LineLength(std::string_view Label);

  // The "DEK-Info: " name of Cipher, empty for a cipher outside the table.
  static std::string_view CipherName(TKqSymmetricAlgorithm Cipher);
  // The cipher of an exact name; false for a name outside the table.
  static bool CipherByName(std::string_view Name, TKqSymmetricAlgorithm& Cipher);
  // True for the CBC rows, whose data is padded to whole blocks.
  static bool CipherIsPadded(TKqSymmetricAlgorithm Cipher);

  // The lines of Text as a string list splits them: LF, CR LF and CR end a
  // line and are not part of it; text after the last line end is a line of
  // its own. The views point into Text.
  static std::vector<std::string_view> SplitLines(std::string_view Text);
};

}  // namespace tavrin
