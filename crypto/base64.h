// The primitives' Base64 is the one codec of base/ (TBase64); this header
// keeps the crypto-side include path working for code written against it.
#pragma once

#include "base/base64.h"
