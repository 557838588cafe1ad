// The key-file readers and writers that the key's DER, PKCS#8, OpenSSL and
// CryptoAPI entries dispatch to. Their formats are not part of this build
// yet: each entry refuses with an error that names it, so a caller learns
// that the format is missing rather than getting an empty or partial key.
// The formats' own sources replace these definitions when they arrive.
#include <string>

#include "base/kq_errors.h"
#include "pki/keys/kq_key.h"

namespace tavrin {

namespace {

[[noreturn]] void RaiseFormatNotAvailable(const char* Routine) {
  throw EKqError::CreateMsg(std::string("Key format not available: ") + Routine);
}

}  // namespace

void TKqKey::ImportPKCS1(const TBytes&, TKqAsymmetricAlgorithm, bool) { RaiseFormatNotAvailable("TKqKey.ImportPKCS1"); }

void TKqKey::ImportPKCS8(const TBytes&) { RaiseFormatNotAvailable("TKqKey.ImportPKCS8"); }

void TKqKey::ImportOpenSSLDER(const TBytes&, bool) { RaiseFormatNotAvailable("TKqKey.ImportOpenSSLDER"); }

void TKqKey::ImportCSPBlob(const TBytes&) { RaiseFormatNotAvailable("TKqKey.ImportCSPBlob"); }

void TKqKey::ExportPKCS1(TBytes&, bool, const std::string&) { RaiseFormatNotAvailable("TKqKey.ExportPKCS1"); }

}  // namespace tavrin
