// The exception classes of the transport (SocketException, HttpException) and
// of the WebSocket and SignalR clients (WebSocketException, HubException).
// They live here, below their users, so that the secure library's exception
// copy (CloneKqException) can recreate them without linking upward.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/http_status.h"
#include "base/kq_errors.h"
#include "base/rtl_exception.h"

namespace tavrin {

// A transport failure; ErrorCode is the system error number, 0 for protocol
// refusals and time-outs.
class SocketException : public Exception {
 public:
  explicit SocketException(std::string msg, int32_t code = 0) : Exception(std::move(msg)), ErrorCode(code) {}

  static SocketException Create(std::string msg) { return SocketException(std::move(msg), 0); }
  static SocketException CreateWithCode(std::string msg, int32_t code) {
    return SocketException(std::move(msg), code);
  }
  static SocketException CreateFmt(std::string_view fmt, std::initializer_list<TKqFormatArg> args, int32_t code) {
    return SocketException(KqFormat(fmt, args), code);
  }

  int32_t ErrorCode = 0;

  TAVRIN_EXCEPTION_CLASS(SocketException, Exception)
};

// An HTTP protocol or status failure: StatusCode is the HTTP status (0 when
// none), ServerMessage the error body the server sent (empty when none).
class HttpException : public Exception {
 public:
  explicit HttpException(std::string msg, int32_t status = 0, std::string server_message = std::string())
      : Exception(std::move(msg)), StatusCode(status), ServerMessage(std::move(server_message)) {}

  static HttpException Create(std::string msg) { return HttpException(std::move(msg)); }
  static HttpException CreateCode(int32_t status, std::string msg) { return HttpException(std::move(msg), status); }
  static HttpException CreateStatus(int32_t status, std::string msg, std::string server_message) {
    return HttpException(std::move(msg), status, std::move(server_message));
  }
  // Stores the numeric code of Code (0 for scUnknown).
  static HttpException CreateEnum(TKqHttpStatusCode Code, std::string msg) {
    return HttpException(std::move(msg), HttpStatusCodeValue(Code));
  }
  TKqHttpStatusCode GetStatusCode() const noexcept { return StatusCodeIndex(StatusCode); }

  int32_t StatusCode = 0;
  std::string ServerMessage;

  TAVRIN_EXCEPTION_CLASS(HttpException, Exception)
};

TAVRIN_DECLARE_EXCEPTION(WebSocketException, Exception)
TAVRIN_DECLARE_EXCEPTION(HubException, Exception)

}  // namespace tavrin
