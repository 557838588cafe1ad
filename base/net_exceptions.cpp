// The transport and client exception classes are header-only; this unit
// keeps their class identities in one object file.
#include "base/net_exceptions.h"
