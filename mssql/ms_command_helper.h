// Routines the SQL Server command, record-set and parameter code share: the
// batch text of a DML statement for several rows, the mapping of the OLE DB
// type codes and parameter kinds that the catalog procedures report, GUID
// text, parameter names without "@", and errors raised with an owner name.
//
//  - GetBatchSQL builds text only from the statement it is given: markers
//    become "?" and the statement (or its VALUES group) is repeated; nothing
//    from the parameter values reaches the text.
#pragma once

#include <cstdint>
#include <string>

#include "access/cr_command.h"
#include "access/param_desc.h"
#include "base/cr_functions.h"
#include "mssql/ms_types.h"

namespace tavrin {

class TMSSQLCommandHelper {
 public:
  TMSSQLCommandHelper() = delete;

  // The statement for Iterations rows. ParamsInfo holds the markers of SQL
  // (1-based start, position after the end). An INSERT with markers repeats
  // its VALUES group, comma-separated, with every marker of it as "?" (an
  // INSERT without a VALUES group is joined like an UPDATE); an INSERT
  // without markers, UPDATE, DELETE and MERGE repeat the whole statement,
  // markers as "?", each ended by ";" unless it ends with one. Other kinds
  // (and Iterations < 1) give "".
  static std::string GetBatchSQL(const std::string& SQL, TParsedSQLType SQLType, const TDAParamsInfo& ParamsInfo,
                                 int32_t Iterations);
  // The data type of an OLE DB type code; false for a code it does not know
  // (DataType is then left alone).
  static bool OLEDBTypeToDataType(int32_t TypeCode, bool IsLong, bool IsFixed, bool UseBCD, bool UseFMTBCD,
                                  bool BCDForSmallNumbers, int32_t Precision, int32_t Scale, bool UseUnicode,
                                  bool UseWideMemos, TMSProvider Provider, TDataType& DataType);
  // 1 input, 2 input/output, 4 result; any other code raises Exception
  // "Invalid value %d".
  static TParamDirection ParamTypeToDirection(int32_t Code);
  // Name without a leading "@" (at most 1000 characters kept); other names
  // unchanged.
  static std::string ParamNameWithoutAt(const std::string& Name);
  // A GUID in text form, braces optional, blanks around it ignored; other
  // text raises EConvertError.
  static TGUID GuidFromText(const std::string& Text);
  // Raise Exception "<OwnerName>: <Message>", or Message alone when the
  // owner name is empty.
  [[noreturn]] static void RaiseErrorFor(const std::string& Message, const std::string& OwnerName = std::string());
  [[noreturn]] static void RaiseErrorForFmt(const std::string& OwnerName, const char* Fmt, ...)
      __attribute__((format(printf, 2, 3)));
};

}  // namespace tavrin
