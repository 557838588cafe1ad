// Placeholders for the converters that are not built yet. Each one reports
// csInvalidDataMapping and touches nothing, so a pair of the base table whose
// converter is missing fails as "cannot convert" instead of writing garbage.
// A real converter replaces its placeholder by defining the same
// TDataConverters member elsewhere and deleting its line here; every name of
// TAVRIN_DATA_CONVERTERS is defined exactly once (the linker checks it).
#include "typemap/data_converters.h"

namespace tavrin {

#define TAVRIN_CONVERTER_STUB(Name) \
  TConvertStatus TDataConverters::Name(TConvertInfo&) { return csInvalidDataMapping; }

// (Every converter of the catalogue is built; none is left here.)

#undef TAVRIN_CONVERTER_STUB

}  // namespace tavrin
