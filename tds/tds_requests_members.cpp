// The request operations of TTDS7CommandContext, which hand each request to
// a request writer over the context (tds_requests.h).
#include "tds/tds_command_context.h"

#include "tds/tds_requests.h"

namespace tavrin {

// The writer lives for one call; parameters, handle and return status stay in this context.
// ParserClass is set before the request because the writer's lexer drives the text rewriting.
void TTDS7CommandContext::ExecuteSQL(bool DescribeOnly) {
  TTDS7RequestWriter w(*this);
  w.ParserClass = ParserClass;
  w.ExecuteSQL(DescribeOnly);
}

void TTDS7CommandContext::ExecuteProc(const std::string& ProcName) {
  TTDS7RequestWriter w(*this);
  w.ParserClass = ParserClass;
  w.ExecuteProc(ProcName);
}

// Handle is passed through by reference, so the caller sees -1 after a failed sp_prepare.
void TTDS7CommandContext::ExecutePrepared(int32_t ProcID, int32_t& Handle) {
  TTDS7RequestWriter w(*this);
  w.ParserClass = ParserClass;
  w.ExecutePrepared(ProcID, Handle);
}

// DeclareFrom keeps its default of -1, so SplitIndex alone decides how the references are written.
int32_t TTDS7CommandContext::ExecuteCursorRPC(int32_t ProcID, uint16_t OptionFlags, int32_t SplitIndex) {
  TTDS7RequestWriter w(*this);
  w.ParserClass = ParserClass;
  return w.ExecuteCursorRPC(ProcID, OptionFlags, SplitIndex);
}

void TTDS7CommandContext::ExecuteProcParamsRPC(const std::string& Schema, const std::string& ProcName,
                                               int32_t GroupNumber) {
  TTDS7RequestWriter w(*this);
  w.ParserClass = ParserClass;
  w.ExecuteProcParamsRPC(Schema, ProcName, GroupNumber);
}

}  // namespace tavrin

