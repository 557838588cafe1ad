// The secure library's start and stop lists, in one place (see
// py_library_units.h). Free of Python code: the TDS and SQL Server tests
// start the library and its TLS engine through it as the module does.
#include "python/py_library_units.h"

#include "crypto/crypto_library.h"
#include "pki/keys/kq_key_unit.h"
#include "pki/pki_library.h"
#include "python/py_tls_engine.h"
#include "tls/system_trust_store.h"
#include "tls/tls_settings.h"

namespace tavrin {

void StartLibraries() {
  // The key unit loads the TLS layer's trust store as it starts and
  // releases it as it stops.
  SetSystemTrustStoreHooks(&LoadSystemTrustStore, &FreeSystemTrustStore);
  CryptoLibraryStart();
  PkiLibraryStart();
  TlsLibraryStart();
  // Database connections get TLS only once everything under it runs.
  InstallTLSEngine();
}

void StopLibraries() {
  UninstallTLSEngine();
  TlsLibraryStop();
  PkiLibraryStop();
  CryptoLibraryStop();
}

}  // namespace tavrin
