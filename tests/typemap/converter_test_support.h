// The converter tests run every conversion through the registry, never by
// member name: one manager, and the procedure the registry answers for a
// pair.
#pragma once

#include "typemap/converter_manager.h"

namespace tavrin {
namespace convtest {

inline const TConverterManager& Manager() {
  static const TConverterManager manager;
  return manager;
}

// The registry's procedure for (s, d): the Convert of the pair, or, for the
// destinations that exist only as back converters (memos, dtExtBytes,
// dtBlob), the BackConvert of (d, s).
inline TConvertProcedure Procedure(TDataType s, TDataType d) {
  if (const TOnDemandConverter* c = Manager().FindOnDemandConverter(s, d)) return c->Convert;
  if (const TOnDemandConverter* c = Manager().FindOnDemandConverter(d, s)) return c->BackConvert;
  return nullptr;
}

}  // namespace convtest
}  // namespace tavrin
