// The numeric codes and texts of TKqHttpStatusCode, in declaration order.
#include "base/http_status.h"

namespace tavrin {

namespace {

// Maps statuses between enumerator, number and text through two tables indexed by the enumerator's
// value. Reordering or inserting an enumerator means changing both tables at the same position,
// since a short initializer list still compiles. This table has no slot for scUnknown.
constexpr int16_t kCodes[HttpStatusCodeCount - 1] = {
    202, 208, 502, 400, 409, 100, 201, 103, 417, 424, 403, 302, 504, 410, 505, 226, 507, 500, 411, 423, 508, 405,
    421, 301, 300, 207, 511, 204, 203, 406, 510, 404, 501, 304, 200, 206, 402, 308, 412, 428, 102, 407, 302, 307,
    303, 416, 413, 431, 408, 414, 205, 303, 503, 101, 307, 429, 401, 451, 422, 415, 306, 426, 305, 506};

// An alias (scRedirect, scRedirectKeepVerb, scRedirectMethod) has the
// standard phrase of its code.
constexpr const char* kTexts[HttpStatusCodeCount] = {
    "Accepted", "Already Reported", "Bad Gateway", "Bad Request", "Conflict", "Continue", "Created", "Early Hints",
    "Expectation Failed", "Failed Dependency", "Forbidden", "Found", "Gateway Timeout", "Gone",
    "HTTP Version Not Supported", "IM Used", "Insufficient Storage", "Internal Server Error", "Length Required",
    "Locked", "Loop Detected", "Method Not Allowed", "Misdirected Request", "Moved Permanently", "Multiple Choices",
    "Multi-Status", "Network Authentication Required", "No Content", "Non-Authoritative Information",
    "Not Acceptable", "Not Extended", "Not Found", "Not Implemented", "Not Modified", "OK", "Partial Content",
    "Payment Required", "Permanent Redirect", "Precondition Failed", "Precondition Required", "Processing",
    "Proxy Authentication Required", "Found", "Temporary Redirect", "See Other",
    "Requested Range Not Satisfiable", "Request Entity Too Large", "Request Header Fields Too Large",
    "Request Timeout", "Request-URI Too Long", "Reset Content", "See Other", "Service Unavailable",
    "Switching Protocols", "Temporary Redirect", "Too Many Requests", "Unauthorized",
    "Unavailable For Legal Reasons", "Unprocessable Entity", "Unsupported Media Type", "Unused", "Upgrade Required",
    "Use Proxy", "Variant Also Negotiates", "Unknown Response Code"};

}  // namespace

const char* HttpStatusText(TKqHttpStatusCode Code) noexcept {
  int i = static_cast<int>(Code);
  // Negative and too large values take the last text slot, so the index below stays in bounds.
  if (i < 0 || i >= HttpStatusCodeCount) i = static_cast<int>(scUnknown);
  return kTexts[i];
}

// 404 is found at index 31 and gives "Not Found"; an unlisted 299 becomes scUnknown and gives the
// fallback text.
const char* HttpStatusCodeText(int32_t Code) noexcept { return HttpStatusText(StatusCodeIndex(Code)); }

int32_t HttpStatusCodeValue(TKqHttpStatusCode Code) noexcept {
  int i = static_cast<int>(Code);
  // The bound is one lower than in HttpStatusText because scUnknown would index past the end of
  // kCodes.
  if (i < 0 || i >= HttpStatusCodeCount - 1) return 0;
  return kCodes[i];
}

TKqHttpStatusCode StatusCodeIndex(int32_t Code) noexcept {
  // Table order decides between duplicates: 307 stops at index 43, scRedirectKeepVerb, before
  // scTemporaryRedirect at 54. Converting an enumerator to its number and back can therefore yield
  // a different enumerator, so compare numbers where aliases matter.
  for (int i = 0; i < HttpStatusCodeCount - 1; ++i)
    if (kCodes[i] == Code) return static_cast<TKqHttpStatusCode>(i);
  return scUnknown;
}

}  // namespace tavrin
