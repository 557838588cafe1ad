// The unit list behind JsonLibraryStart / JsonLibraryStop.
#include "json/json_library.h"

#include <iterator>

#include "base/library_units.h"
#include "json/hub_messages.h"

namespace tavrin::json {

namespace {

// In start order.
const TLibraryUnit kUnits[] = {
    {"KqHubMessages", &StartHubMessages, &StopHubMessages},
};

TLibraryUnitList& Units() {
  static TLibraryUnitList list(kUnits, std::size(kUnits));
  return list;
}

}  // namespace

void JsonLibraryStart() { Units().Start(); }
void JsonLibraryStop() { Units().Stop(); }
bool JsonLibraryStarted() { return Units().Started(); }

}  // namespace tavrin::json
