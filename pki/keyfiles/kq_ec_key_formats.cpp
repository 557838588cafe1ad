// The elliptic-curve branches of the DER key entries (SEC 1, the EC and
// curve25519 SubjectPublicKeyInfo and PKCS#8 forms). They are not part of
// this build yet: each refuses with an error that names it, so a caller
// learns that the form is missing rather than getting an empty or partial
// key. The EC encodings replace these definitions when they arrive.
#include <string>

#include "base/kq_errors.h"
#include "pki/keys/kq_key.h"

namespace tavrin {

namespace {

[[noreturn]] void RaiseFormatNotAvailable(const char* Routine) {
  throw EKqError::CreateMsg(std::string("Key format not available: ") + Routine);
}

}  // namespace

void TKqKey::ImportECPKCS1(const TBytes&, bool) { RaiseFormatNotAvailable("TKqKey.ImportECPKCS1"); }

void TKqKey::ImportECPKCS8(const std::string&, const TBytes&, const TBytes&) {
  RaiseFormatNotAvailable("TKqKey.ImportECPKCS8");
}

void TKqKey::ExportECPKCS1(TBytes&, bool, const std::string&) { RaiseFormatNotAvailable("TKqKey.ExportECPKCS1"); }

void TKqKey::ExportECPKCS8(TBytes&) { RaiseFormatNotAvailable("TKqKey.ExportECPKCS8"); }

}  // namespace tavrin
