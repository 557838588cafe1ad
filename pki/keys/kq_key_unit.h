// What the key unit sets up when the library starts and tears down when it
// stops: StartupDirectory (the anchor of storage paths that start with "."),
// CRLStorage (the process's cache of downloaded revocation lists, a file
// storage at $HOME/CRL) and the TLS layer's system trust store, whose load
// and release are hooks installed for the TLS layer (no-ops until then).
// Invariants:
//  - start runs, in order: hold the random generator, record the current
//    directory, make CRLStorage, load the trust store; stop runs: free
//    CRLStorage (its files stay), release the trust store, let go of the
//    random generator, clear StartupDirectory. A start that fails undoes the
//    steps it made;
//  - with HOME unset or empty there is no CRLStorage: downloaded lists are
//    cached nowhere and no directory is created.
#pragma once

#include <functional>

#include "pki/storage/kq_file_storage.h"

namespace tavrin {

// The cache of downloaded revocation lists; null before the start, after the
// stop, and when HOME is unset or empty. Shared by every connection of the
// process; its storage lock serialises its use.
TKqFileStorage* CRLStorage();

// The system trust store's load and release: the TLS layer's
// LoadSystemTrustStore and FreeSystemTrustStore, which this layer cannot
// name, installed by whoever starts the libraries (before the start). An
// empty hook does nothing; setting the hooks replaces the previous ones.
using TKqTrustStoreHook = std::function<void()>;
void SetSystemTrustStoreHooks(TKqTrustStoreHook Load, TKqTrustStoreHook Free);

// The unit's start and stop, run by the library's start and stop lists.
void StartKeyUnit();
void StopKeyUnit();

}  // namespace tavrin
