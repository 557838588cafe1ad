// The process-wide trust store: the root certificates of the system's
// certificate folder, read once into a memory storage when the library
// starts and consulted by every certificate chain check.
// The folder's hash-named files ("1a2b3c4d.0", "1a2b3c4d.1" for a second
// certificate of the same subject hash) are read; a folder without any gives
// its bundle file instead ("ca-bundle.trust.crt", else Debian's
// "ca-certificates.crt"). Nothing is ever written: a store on disk that
// someone else can write to could plant a root.
// Invariants: the store is replaced or dropped only by LoadSystemTrustStore
// and FreeSystemTrustStore; a holder of the pointer SystemTrustStore gave
// keeps its store alive, so a check that runs while the store is replaced
// finishes with the store it started with. A store that could not be read
// is an empty store, never a missing one, once loaded.
#pragma once

#include <memory>
#include <string>

#include "pki/storage/kq_memory_storage.h"

namespace tavrin {

// The folder the next LoadSystemTrustStore reads; "/etc/ssl/certs" until
// set. Tests point it at a folder of their own.
inline constexpr const char* kSystemCertificateFolder = "/etc/ssl/certs";
void SetSystemTrustStoreFolder(const std::string& Folder);
std::string GetSystemTrustStoreFolder();

// Reads the folder into a new store that replaces the current one. A file
// that does not hold certificates is passed over, so one broken file does
// not take the other roots with it; a folder that cannot be read leaves the
// store empty. Any thread; the key unit's start calls it.
void LoadSystemTrustStore();
// Drops the store (SystemTrustStore gives null afterwards, until the next
// load). The key unit's stop calls it.
void FreeSystemTrustStore();
// The current store, or null before the first load and after a free.
std::shared_ptr<TKqMemoryStorage> SystemTrustStore();

}  // namespace tavrin
