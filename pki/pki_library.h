// The start and stop of the keys-and-certificates units, run after
// CryptoLibraryStart (the crypto units cannot name these, which sit above
// them) and stopped before CryptoLibraryStop. Idempotent, any thread.
#pragma once

namespace tavrin {

void PkiLibraryStart();
void PkiLibraryStop();
bool PkiLibraryStarted();

}  // namespace tavrin
