// The unit list behind CryptoLibraryStart / CryptoLibraryStop.
#include "crypto/crypto_library.h"

#include <iterator>

#include "base/library_units.h"
#include "crypto/random/kq_random.h"

namespace tavrin {

namespace {

// In start order.
const TLibraryUnit kUnits[] = {
    {"KqRNG", &StartRandomGenerator, &StopRandomGenerator},
};

TLibraryUnitList& Units() {
  static TLibraryUnitList list(kUnits, std::size(kUnits));
  return list;
}

}  // namespace

void CryptoLibraryStart() { Units().Start(); }
void CryptoLibraryStop() { Units().Stop(); }
bool CryptoLibraryStarted() { return Units().Started(); }

}  // namespace tavrin
