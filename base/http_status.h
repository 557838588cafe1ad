// TKqHttpStatusCode: the named HTTP statuses in alphabetical order, then
// scUnknown, with their numeric codes and reason texts. It sits in base/ so that HttpException (base) and the HTTP
// client (vio) share one definition.
// Invariants: StatusCodeIndex scans the named entries in declaration order
// and takes the first match, so aliases (302, 303, 307) resolve to the first
// name; scUnknown stands for 0.
#pragma once

#include <bitset>
#include <initializer_list>
#include <cstdint>

namespace tavrin {

enum TKqHttpStatusCode : int {
  scAccepted, scAlreadyReported, scBadGateway, scBadRequest, scConflict, scContinue, scCreated,
  scEarlyHints, scExpectationFailed, scFailedDependency, scForbidden, scFound, scGatewayTimeout, scGone,
  scHttpVersionNotSupported, scIMUsed, scInsufficientStorage, scInternalServerError, scLengthRequired,
  scLocked, scLoopDetected, scMethodNotAllowed, scMisdirectedRequest, scMovedPermanently,
  scMultipleChoices, scMultiStatus, scNetworkAuthenticationRequired, scNoContent,
  scNonAuthoritativeInformation, scNotAcceptable, scNotExtended, scNotFound, scNotImplemented,
  scNotModified, scOK, scPartialContent, scPaymentRequired, scPermanentRedirect, scPreconditionFailed,
  scPreconditionRequired, scProcessing, scProxyAuthenticationRequired, scRedirect, scRedirectKeepVerb,
  scRedirectMethod, scRequestedRangeNotSatisfiable, scRequestEntityTooLarge,
  scRequestHeaderFieldsTooLarge, scRequestTimeout, scRequestUriTooLong, scResetContent, scSeeOther,
  scServiceUnavailable, scSwitchingProtocols, scTemporaryRedirect, scTooManyRequests, scUnauthorized,
  scUnavailableForLegalReasons, scUnprocessableEntity, scUnsupportedMediaType, scUnused,
  scUpgradeRequired, scUseProxy, scVariantAlsoNegotiates, scUnknown
};

inline constexpr int HttpStatusCodeCount = static_cast<int>(scUnknown) + 1;

// A set of statuses (TKqHttpStatusCodes).
class TKqHttpStatusCodes {
 public:
  TKqHttpStatusCodes() = default;
  TKqHttpStatusCodes(std::initializer_list<TKqHttpStatusCode> Codes) {
    for (auto c : Codes) Include(c);
  }
  void Include(TKqHttpStatusCode Code) { Bits.set(static_cast<size_t>(Code)); }
  void Exclude(TKqHttpStatusCode Code) { Bits.reset(static_cast<size_t>(Code)); }
  bool Contains(TKqHttpStatusCode Code) const { return Bits.test(static_cast<size_t>(Code)); }
  bool Empty() const { return Bits.none(); }
  bool operator==(const TKqHttpStatusCodes& Other) const { return Bits == Other.Bits; }

 private:
  std::bitset<HttpStatusCodeCount> Bits;
};

// The numeric code of a named status; 0 for scUnknown.
int32_t HttpStatusCodeValue(TKqHttpStatusCode Code) noexcept;
// The first named status with this numeric code, else scUnknown.
TKqHttpStatusCode StatusCodeIndex(int32_t Code) noexcept;
// The reason text of a named status; "Unknown Response Code" for scUnknown
// (and anything out of range).
const char* HttpStatusText(TKqHttpStatusCode Code) noexcept;
// The text of the first named status with this numeric code, else
// "Unknown Response Code".
const char* HttpStatusCodeText(int32_t Code) noexcept;

}  // namespace tavrin
