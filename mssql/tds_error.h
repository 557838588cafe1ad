// ETDSError, the exception of SQL Server errors and transport failures of a
// TDS connection. ErrorCode (of ECRError) is the server's error number, 0 for
// transport failures; TDSErrorCode is the transport's code (-1 when the
// connector itself reports the failure). The fields of the first server
// message ride along so the Python layer can show them.
// ETDSCancelled is raised where a connection-error handler declared a
// failure handled: the operation did not complete, so the caller must see a
// failure, never a normal return.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/cr_errors.h"
#include "base/rtl_exception.h"

namespace tavrin {

struct TTDSServerErrorContext;

// Message of ETDSCancelled; %s is the message of the failure that was handled.
inline constexpr const char* STDSOperationCancelled = "Operation cancelled by the connection error handler: %s";

class ETDSError : public ECRError {
 public:
  ETDSError(int32_t ErrorCode, const std::string& Message) : ECRError(ErrorCode, Message) {}
  // From a server message: number, text, server, procedure, state, class, line.
  explicit ETDSError(const TTDSServerErrorContext& Message);
  ~ETDSError() override = default;
  TAVRIN_EXCEPTION_CLASS(ETDSError, ECRError)

  // Copies ErrorSource, ErrorCode, TDSErrorCode and the message only.
  virtual void Assign(const ETDSError& Source);
  // A copy of E for another thread: an ETDSError through Assign (so the
  // server-message fields stay empty) or a plain Exception with E's message.
  static std::unique_ptr<Exception> CreateError(const Exception& E);
  // Throws this object's dynamic type (copies E into the throw).
  [[noreturn]] virtual void Raise() const { throw *this; }

  int32_t TDSErrorCode = 0;
  int32_t ErrorSource = 1;
  std::string ServerName;
  std::string ProcName;
  uint8_t State = 0;
  uint8_t SeverityClass = 0;
  uint16_t LineNumber = 0;
};

class ETDSCancelled : public ETDSError {
 public:
  // Keeps the codes and server fields of Handled; the message says it was cancelled.
  explicit ETDSCancelled(const ETDSError& Handled);
  TAVRIN_EXCEPTION_CLASS(ETDSCancelled, ETDSError)
  [[noreturn]] void Raise() const override { throw *this; }
};

}  // namespace tavrin
