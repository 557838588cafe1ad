// The unit list behind PkiLibraryStart / PkiLibraryStop. Units are added
// here in start order as the pki subsystems that own global state arrive.
#include "pki/pki_library.h"

#include <vector>

#include "base/library_units.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/asn1/oid_registry.h"
#include "pki/keys/kq_key_unit.h"

namespace tavrin {

namespace {

// In start order.
const std::vector<TLibraryUnit>& UnitTable() {
  static const std::vector<TLibraryUnit> units = {
      {"ASN1Templates", &StartASN1Templates, &StopASN1Templates},
      {"OIDRegistry", &StartOIDRegistry, &StopOIDRegistry},
      {"KeyUnit", &StartKeyUnit, &StopKeyUnit},
  };
  return units;
}

TLibraryUnitList& Units() {
  static TLibraryUnitList list(UnitTable().data(), UnitTable().size());
  return list;
}

}  // namespace

void PkiLibraryStart() { Units().Start(); }
void PkiLibraryStop() { Units().Stop(); }
bool PkiLibraryStarted() { return Units().Started(); }

}  // namespace tavrin
