// The reply reader once lived on a subclass of the TDS 7 command context;
// it is part of TTDS7CommandContext now, and this name stays for the code
// that still spells it.
#pragma once

#include "tds/tds_command_context.h"

namespace tavrin {

using TTDS7TokenContext = TTDS7CommandContext;

}  // namespace tavrin
