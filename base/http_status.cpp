// The numeric codes of TKqHttpStatusCode, in declaration order.
#include "base/http_status.h"

namespace tavrin {

namespace {

constexpr int16_t kCodes[HttpStatusCodeCount - 1] = {
    202, 208, 502, 400, 409, 100, 201, 103, 417, 424, 403, 302, 504, 410, 505, 226, 507, 500, 411, 423, 508, 405,
    421, 301, 300, 207, 511, 204, 203, 406, 510, 404, 501, 304, 200, 206, 402, 308, 412, 428, 102, 407, 302, 307,
    303, 416, 413, 431, 408, 414, 205, 303, 503, 101, 307, 429, 401, 451, 422, 415, 306, 426, 305, 506};

}  // namespace

int32_t HttpStatusCodeValue(TKqHttpStatusCode Code) noexcept {
  int i = static_cast<int>(Code);
  if (i < 0 || i >= HttpStatusCodeCount - 1) return 0;
  return kCodes[i];
}

TKqHttpStatusCode StatusCodeIndex(int32_t Code) noexcept {
  for (int i = 0; i < HttpStatusCodeCount - 1; ++i)
    if (kCodes[i] == Code) return static_cast<TKqHttpStatusCode>(i);
  return scUnknown;
}

}  // namespace tavrin
