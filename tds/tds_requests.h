// The requests of a TDS 7 command context: SQL batches, sp_executesql, the
// prepared-statement RPCs, stored procedures by name, the server-cursor
// RPCs and the procedure-parameter catalog call, each starting with the
// 8 reserved header bytes and (from TDS 7.2) ALL_HEADERS.
// Invariants: nothing is sent when the text preparation or a parameter
// writer fails; the transaction descriptor in ALL_HEADERS is the one the
// protocol holds at the moment the request is built; ExpectHandle is true
// only while ExecutePrepared runs.
#pragma once

#include <cstdint>
#include <string>

#include "tds/tds_params.h"

namespace tavrin {

namespace tdsreqmsg {
inline constexpr const char* SCommandTextNotSet = "Command text was not set for the command object";
inline constexpr const char* SReservedStatementID = "ReservedParamName_StatementID";
}  // namespace tdsreqmsg

// System procedure numbers of RPC requests.
inline constexpr int32_t TDS_SP_CURSOR = 1;
inline constexpr int32_t TDS_SP_CURSOROPEN = 2;
inline constexpr int32_t TDS_SP_CURSORFETCH = 7;
inline constexpr int32_t TDS_SP_CURSOROPTION = 8;
inline constexpr int32_t TDS_SP_CURSORCLOSE = 9;
inline constexpr int32_t TDS_SP_EXECUTESQL = 10;
inline constexpr int32_t TDS_SP_PREPARE = 11;
inline constexpr int32_t TDS_SP_EXECUTE = 12;
inline constexpr int32_t TDS_SP_UNPREPARE = 15;

// The name of a system procedure (1 .. 15) sent before TDS 7.1; "" outside.
const char* TDSProcName(int32_t ProcID) noexcept;

class TTDS7RequestWriter : public TTDS7ParamWriter {
 public:
  explicit TTDS7RequestWriter(TTDSRequestContext& AContext) : TTDS7ParamWriter(AContext) {}

  void WriteAllHeaders();
  // The common start: clear, 8 header bytes, ALL_HEADERS.
  void BeginRequest();

  void ExecuteSQL(bool DescribeOnly);
  void ExecuteProc(const std::string& ProcName);
  void ExecutePrepared(int32_t ProcID, int32_t& Handle);
  // A server-cursor RPC of every parameter reference; from SplitIndex (> 0)
  // on the references go by name (the column values of sp_cursor). With
  // DeclareFrom >= 0 the references from there on are the statement's own
  // parameters: their declaration list goes before them (sp_cursoropen of a
  // parameterised statement).
  int32_t ExecuteCursorRPC(int32_t ProcID, uint16_t OptionFlags, int32_t SplitIndex, int32_t DeclareFrom = -1);
  void ExecuteProcParamsRPC(const std::string& Schema, const std::string& ProcName, int32_t GroupNumber);

  // The text rewriting with the writer's lexer class.
  std::string ConvertCallSyntax(const std::string& SQL) const;
  std::string ReplaceParamMarkers(const std::string& SQL);
  std::string AddTop0(const std::string& SQL) const;

 private:
  void WriteProcID(int32_t ProcID);
  void WriteProcName(const std::string& Name);
  void WriteStatementParam(const std::string& Statement);
};

}  // namespace tavrin
