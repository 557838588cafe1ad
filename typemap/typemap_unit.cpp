// The data type mapping unit's load-time state. The state lives in one
// function-local object so that a provider registering its server types
// from another unit's initialiser finds it made, whatever the order of
// initialisation; the namespace-scope touch below makes it at load even when
// nobody asks early, and its destructor frees it at unload.
#include "typemap/typemap_unit.h"

#include "typemap/map_rules.h"

namespace tavrin {

namespace {

struct TypeMapUnit {
  TFormatSettings parseSettings;
  TDBTypeInfos typeInfos;

  TypeMapUnit() {
    const TFormatSettings& defaults = DefaultFormatSettings();
    parseSettings.ShortDateFormat = defaults.ShortDateFormat;
    parseSettings.LongTimeFormat = defaults.LongTimeFormat;
    parseSettings.DateSeparator = defaults.DateSeparator;
    parseSettings.TimeSeparator = defaults.TimeSeparator;
    parseSettings.DecimalSeparator = defaults.DecimalSeparator;
    parseSettings.TimeAMString = defaults.TimeAMString;
    parseSettings.TimePMString = defaults.TimePMString;
  }
};

TypeMapUnit& Unit() {
  static TypeMapUnit unit;
  return unit;
}

[[maybe_unused]] const bool unitLoaded = (Unit(), true);

}  // namespace

const TFormatSettings& ParseFormatSettings() { return Unit().parseSettings; }

TDBTypeInfos& DBTypeInfos() { return Unit().typeInfos; }

}  // namespace tavrin
