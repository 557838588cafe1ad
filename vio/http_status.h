// The HTTP client's status type: re-exports the shared definition of base/
// (HttpException needs it there) so that vio code includes it from here.
#pragma once

#include "base/http_status.h"
