// The secure library's start and stop lists, in one place (see
// py_library_units.h). Kept apart from the module code: the TLS settings
// header declares names that clash with the SQL Server layer's.
#include "python/py_library_units.h"

#include "crypto/crypto_library.h"
#include "pki/pki_library.h"
#include "tls/tls_settings.h"

namespace tavrin {

void StartLibraries() {
  CryptoLibraryStart();
  PkiLibraryStart();
  TlsLibraryStart();
}

void StopLibraries() {
  TlsLibraryStop();
  PkiLibraryStop();
  CryptoLibraryStop();
}

}  // namespace tavrin
