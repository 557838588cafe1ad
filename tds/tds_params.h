// The RPC parameter writers of a TDS 7 request: parameter references, the
// declaration list that sp_executesql and sp_prepare need, and the name,
// status, TYPE_INFO and value of each parameter for every TDS type the
// client sends (sql_variant values and table-valued column descriptions in
// tds_variant_params.cpp).
// Invariants: 8-bit text always carries the collation whose code page
// produced its bytes; a text longer than the 8000-byte / 4000-character
// forms is declared MAX from TDS 7.2 (and refused by the stream before);
// every failure raises before the request is sent, leaving the half-built
// request in the write stream for the next request's Clear.
#pragma once

#include <cstdint>
#include <string>

#include "base/cr_parser.h"
#include "base/rtl_variant.h"
#include "tds/tds_protocol.h"
#include "tds/tds_streams.h"
#include "tds/tds_token.h"
#include "tds/tds_command_context.h"
#include "tds/tds_types.h"

namespace tavrin {

class TBlob;
class TTDS7Protocol;

// The context the writers fill; the reply side and the request state live
// on it.
using TTDSRequestContext = TTDS7CommandContext;

namespace tdsparammsg {
inline constexpr const char* SUnknownDeclUserType = "GetParamDeclaration: Unknown UserType %d";
inline constexpr const char* SVarlenWrongUserType = "GetVarlenSize wrong UserType %d";
inline constexpr const char* SVarlenUnknownType = "GetVarlenSize unknown param type %X";
inline constexpr const char* SUnknownUserType = "Unknown UserType %d";
inline constexpr const char* SUnknownLengthType = "Unknown lengthType %d";
inline constexpr const char* SByteNotImplemented = "LENGTH_TYPE_BYTE: TdsFieldType %d not implemented yet";
inline constexpr const char* SUShortNotImplemented = "LENGTH_TYPE_USHORT: TdsFieldType %d not implemented yet";
inline constexpr const char* SLongNotImplemented = "LENGTH_TYPE_LONG: TdsFieldType %d not implemented yet";
inline constexpr const char* SNotArrayOrBlob = "Not an array or Blob";
inline constexpr const char* SVariantTypeOutOfRange = "Variant type %d out of VariantTypeToTdsParamType size";
inline constexpr const char* SUnknownVariantType = "Unknown VariantTypeToTdsParamType %d";
inline constexpr const char* SVariantNotImplemented = "AddVariantParam %.2X not implemented yet";
inline constexpr const char* SDecimalDoesNotFit = "The value %s does not fit DECIMAL(%d,%d)";
}  // namespace tdsparammsg

// User types the writers recognise.
inline constexpr uint32_t TDS_UT_TINYINT = 5;
inline constexpr uint32_t TDS_UT_SMALLINT = 6;
inline constexpr uint32_t TDS_UT_INT = 7;
inline constexpr uint32_t TDS_UT_BIGINT = 42;
inline constexpr uint32_t TDS_UT_USMALLINT = 44;
inline constexpr uint32_t TDS_UT_UINT = 53;
inline constexpr uint32_t TDS_UT_UBIGINT = 46;
inline constexpr uint32_t TDS_UT_SMALLDATETIME = 22;
inline constexpr uint32_t TDS_UT_REAL = 23;
inline constexpr uint32_t TDS_UT_BCDFLOAT = 26;
inline constexpr uint8_t TDS_PARAM_BYREF = 0x01;
inline constexpr uint8_t TDS_PARAM_DEFAULT = 0x02;

class TTDS7ParamWriter {
 public:
  explicit TTDS7ParamWriter(TTDSRequestContext& AContext);
  virtual ~TTDS7ParamWriter() = default;
  TTDS7ParamWriter(const TTDS7ParamWriter&) = delete;
  TTDS7ParamWriter& operator=(const TTDS7ParamWriter&) = delete;

  static void InitParamRef(TTDSParamRef& Ref, TTdsParamType ParamType, uint8_t TdsType, uint32_t UserType,
                           uint8_t Status);

  std::string GetParamDeclaration(const TTDSParamRef& Ref, const Variant& Value);
  // The declaration list (an NTEXT definition parameter) of the references
  // First..Last (all of them by default).
  void BuildParamDeclarations(int32_t First = 0, int32_t Last = -1);
  void WriteParamValues(bool UseNames, int32_t First, int32_t Last);
  void WriteParam(const TTDSParamRef& Ref, const Variant& Value);
  int32_t GetVarlenSize(const TTDSParamRef& Ref) const;
  int32_t GetParamLength(const TTDSParamRef& Ref, const Variant& Value);

  void WriteByteLenValue(uint8_t TdsType, uint32_t UserType, int32_t Scale, const Variant& Value);
  // A byte-length value as a row carries it: its length byte and its bytes,
  // nothing of its type description. A decimal is written at the column's
  // precision and scale; one that does not fit is refused, never cut.
  void WriteByteLenRowValue(uint8_t TdsType, uint32_t UserType, int32_t Precision, int32_t Scale,
                            const Variant& Value);
  void WriteUShortLenValue(uint8_t TdsType, bool IsPLP, const Variant& Value);
  void WriteLongLenValue(uint8_t TdsType, bool WriteLength, const Variant& Value);
  void WriteUShortTextValue(const Variant& Value, bool IsWide, bool IsPLP);
  void WriteLongTextValue(const Variant& Value, bool IsWide);
  void WriteCollation(TTDSWriteMemoryStream& Stream, bool IsAnsiText);

  // sql_variant and table-valued column descriptions (tds_variant_params.cpp).
  void AddVariantParam(bool WriteLength, const Variant& Value);
  void WriteTVPColumnMetaData(bool IsTimestamp, uint16_t Flags, int32_t DataType, uint8_t TdsType,
                              const TTdsTypeDatails& TypeDetails, const TTDSCollation& Collation,
                              const std::string& Name, uint16_t Size, uint16_t Scale, uint8_t LengthByte);

  // The 8-bit bytes a value goes out as, and the collation that names their
  // code page.
  TBytes AnsiTextBytes(const std::string& Utf8);
  TTDSCollation AnsiTextCollation();

  // The lexer class of the text rewriting (the provider sets the T-SQL one).
  const TParserClass* ParserClass = nullptr;

 protected:
  uint32_t TDSVersion() const;
  bool IsTDS71() const { return TDSVersion() >= TDS_VERSION_71; }
  bool IsTDS72() const { return TDSVersion() >= TDS_VERSION_72; }
  TTDS7Protocol* Protocol7() const;
  TTDSWriteMemoryStream& Ws() { return Ctx.GetWriteStream(); }
  const TTdsTypeDatails& Details(uint8_t TdsType) const { return (*Ctx.TypeTable)[TdsType]; }
  const TParserClass& Lexer() const;
  Variant GetValue(const TTDSParamRef& Ref);
  // The character count (wide) or byte count (8-bit) a text value goes out
  // with; -1 when the value is no text.
  int64_t TextValueLength(const Variant& Value, bool IsWide);
  void WriteName(const std::string& Name);

  TTDSRequestContext& Ctx;
  // The encoding and collation of the last AnsiTextCollation choice.
  Encoding* AnsiEncoding = nullptr;
};

// A blob held by a variant (object reference), or nullptr.
TBlob* VariantBlob(const Variant& Value) noexcept;

}  // namespace tavrin
