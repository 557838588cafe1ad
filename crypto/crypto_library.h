// The secure library's start and stop: one explicit, ordered list of the
// units that own global state (no static initialisers). Start runs the
// units' starts in list order, Stop their stops in reverse order; both are
// idempotent and may be called from any thread. The host (the Python
// module's init and unload) calls them once each.
#pragma once

namespace tavrin {

void CryptoLibraryStart();
void CryptoLibraryStop();
bool CryptoLibraryStarted();

}  // namespace tavrin
