// ETDSError construction and copying across threads.
#include "mssql/tds_error.h"

#include "base/rtl_exception.h"
#include "tds/tds_token.h"

namespace tavrin {

// Builds errors from server messages and copies them for other threads. A line number keeps its
// low 16 bits, so 70000 is stored as 4464. CreateError copies through Assign, which carries codes
// and text, while ETDSCancelled starts from the handled error and repeats its server fields too.
ETDSError::ETDSError(const TTDSServerErrorContext& Message)
    : ECRError(Message.Number, Message.Message),
      ServerName(Message.ServerName),
      ProcName(Message.ProcName),
      State(Message.State),
      SeverityClass(Message.Class),
      LineNumber(static_cast<uint16_t>(Message.LineNumber & 0xFFFF)) {}

void ETDSError::Assign(const ETDSError& Source) {
  if (&Source == this) return;
  ErrorSource = Source.ErrorSource;
  SetErrorCode(Source.ErrorCode());
  TDSErrorCode = Source.TDSErrorCode;
  SetMessage(Source.Message());
}

std::unique_ptr<Exception> ETDSError::CreateError(const Exception& E) {
  if (E.InheritsFrom(ETDSError::StaticClassInfo())) {
    const auto* tds = static_cast<const ETDSError*>(&E);
    auto copy = std::make_unique<ETDSError>(0, std::string());
    copy->Assign(*tds);
    return copy;
  }
  // The class of a foreign exception is lost here, so a handler for that class will not catch the
  // copy.
  return std::make_unique<Exception>(E.Message());
}

ETDSCancelled::ETDSCancelled(const ETDSError& Handled)
    : ETDSError(Handled.ErrorCode(), Format(STDSOperationCancelled, Handled.Message().c_str())) {
  TDSErrorCode = Handled.TDSErrorCode;
  ErrorSource = Handled.ErrorSource;
  ServerName = Handled.ServerName;
  ProcName = Handled.ProcName;
  State = Handled.State;
  SeverityClass = Handled.SeverityClass;
  LineNumber = Handled.LineNumber;
}

}  // namespace tavrin
