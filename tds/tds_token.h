// The records of the TDS reply reader: token bytes, the column description
// (TTDSFieldInfo), a raw cell value (TTDSCellValue), a server message
// (TTDSServerErrorContext), the parameter reference of a request
// (TTDSParamRef), the parameter callbacks, and the slot through which the
// login code supplies the LOGINACK, ENVCHANGE and SSPI readers.
// Invariants: a cell's Bytes() are the value bytes exactly as sent (after any
// text pointer); a field's TdsFieldType is the concrete type once its length
// is known (INTN of size 4 becomes INT4 and so on).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "access/param_desc.h"
#include "base/rtl_classes.h"
#include "base/rtl_types.h"
#include "base/rtl_variant.h"
#include "memdata/field_desc.h"
#include "tds/tds_types.h"

namespace tavrin {

class TTDSProtocol;
class TTDSReadMemoryStream;
class TTDSWriteMemoryStream;
class TTDSCommandContext;
class TSharedObject;

// Token bytes.
inline constexpr uint8_t TDS_TOKEN_RETURNSTATUS = 0x79;
inline constexpr uint8_t TDS_TOKEN_COLMETADATA = 0x81;
inline constexpr uint8_t TDS_TOKEN_ALTMETADATA = 0x88;
inline constexpr uint8_t TDS_TOKEN_TABNAME = 0xA4;
inline constexpr uint8_t TDS_TOKEN_COLINFO = 0xA5;
inline constexpr uint8_t TDS_TOKEN_ORDER = 0xA9;
inline constexpr uint8_t TDS_TOKEN_ERROR = 0xAA;
inline constexpr uint8_t TDS_TOKEN_INFO = 0xAB;
inline constexpr uint8_t TDS_TOKEN_RETURNVALUE = 0xAC;
inline constexpr uint8_t TDS_TOKEN_LOGINACK = 0xAD;
inline constexpr uint8_t TDS_TOKEN_ROW = 0xD1;
inline constexpr uint8_t TDS_TOKEN_NBCROW = 0xD2;
inline constexpr uint8_t TDS_TOKEN_ALTROW = 0xD3;
inline constexpr uint8_t TDS_TOKEN_ENVCHANGE = 0xE3;
inline constexpr uint8_t TDS_TOKEN_SSPI = 0xED;
inline constexpr uint8_t TDS_TOKEN_DONE = 0xFD;
inline constexpr uint8_t TDS_TOKEN_DONEPROC = 0xFE;
inline constexpr uint8_t TDS_TOKEN_DONEINPROC = 0xFF;

// DONE status bits and the SELECT command.
inline constexpr uint16_t TDS_DONE_MORE = 0x01;
inline constexpr uint16_t TDS_DONE_ERROR = 0x02;
inline constexpr uint16_t TDS_DONE_COUNT = 0x10;
inline constexpr uint16_t TDS_DONE_ATTN = 0x20;
inline constexpr uint16_t TDS_CURCMD_SELECT = 0xC1;

struct TTDSServerErrorContext {
  int32_t Number = 0;
  int32_t LineNumber = 0;
  uint8_t State = 0;
  uint8_t Class = 0;
  std::string Message;
  std::string ServerName;
  std::string ProcName;
};
using TTDSServerErrorContextArray = std::vector<TTDSServerErrorContext>;

struct TUDTMetaData {
  std::string DatabaseName;
  std::string SchemaName;
  std::string TypeName;
  std::string AssemblyQualifiedName;
  bool operator==(const TUDTMetaData&) const = default;
};

struct TXMLMetaData {
  std::string DatabaseName;
  std::string OwningSchema;
  std::string SchemaCollection;
  bool operator==(const TXMLMetaData&) const = default;
};

// One value of a row. Its bytes are either a view into the read stream's
// packet block that holds them whole (no copy) or, for a value that
// straddles blocks or comes in PLP chunks, gathered into the cell's own
// buffer. A view stays valid while the stream holds the row's blocks (see
// TTDSReadMemoryStream::HoldRowBlocks) or, outside a row, until the stream
// is read again; a copied cell owns its bytes whatever the source was.
struct TTDSCellValue {
  bool IsNull = true;
  bool IsPLP = false;

  TTDSCellValue() = default;
  TTDSCellValue(const TTDSCellValue& Other) : IsNull(Other.IsNull), IsPLP(Other.IsPLP) { Assign(Other.Bytes()); }
  TTDSCellValue& operator=(const TTDSCellValue& Other) {
    if (this != &Other) {
      IsNull = Other.IsNull;
      IsPLP = Other.IsPLP;
      Assign(Other.Bytes());
    }
    return *this;
  }

  TTDSCellValue(TTDSCellValue&& Other) noexcept : IsNull(Other.IsNull), IsPLP(Other.IsPLP) { Take(Other); }
  TTDSCellValue& operator=(TTDSCellValue&& Other) noexcept {
    if (this != &Other) {
      IsNull = Other.IsNull;
      IsPLP = Other.IsPLP;
      Take(Other);
    }
    return *this;
  }

  std::span<const uint8_t> Bytes() const noexcept { return {Ptr, Length}; }
  bool IsView() const noexcept { return Length > 0 && Ptr != Own.data(); }
  TBytes CopyBytes() const { return TBytes(Ptr, Ptr + Length); }

  // No bytes; the own buffer keeps its capacity for the next row.
  void Clear() noexcept {
    Own.clear();
    Ptr = nullptr;
    Length = 0;
  }
  // The bytes at P, which the caller keeps alive as long as the cell is read.
  void SetView(const uint8_t* P, size_t N) noexcept {
    Ptr = N > 0 ? P : nullptr;
    Length = N;
  }
  // A copy of B in the cell's own buffer.
  void Assign(std::span<const uint8_t> B) {
    Own.assign(B.begin(), B.end());
    Ptr = Own.data();
    Length = Own.size();
  }
  // The own buffer, for appending gathered bytes: a view is copied into it
  // first. Call Gathered() once the appending is done.
  TBytes& Gather() {
    if (Ptr != Own.data() || Length != Own.size()) Own.assign(Ptr, Ptr + Length);
    return Own;
  }
  void Gathered() noexcept {
    Ptr = Own.empty() ? nullptr : Own.data();
    Length = Own.size();
  }

 private:
  void Take(TTDSCellValue& Other) noexcept {
    const bool view = Other.IsView();
    Own = std::move(Other.Own);
    Ptr = view ? Other.Ptr : (Other.Length > 0 ? Own.data() : nullptr);
    Length = Other.Length;
    Other.Own.clear();
    Other.Ptr = nullptr;
    Other.Length = 0;
  }

  const uint8_t* Ptr = nullptr;
  size_t Length = 0;
  TBytes Own;
};
using TTDSCellValues = std::vector<TTDSCellValue>;

struct TTDSFieldInfo {
  std::string Name;
  std::string BaseColumnName;
  uint32_t Size = 0;
  uint16_t Precision = 0;
  uint16_t Scale = 0;
  uint16_t Index = 0;
  uint8_t TableNum = 0;
  uint16_t Ordinal = 0;
  std::string TableName;
  TFieldDescKind Kind = fdkData;
  uint8_t TdsFieldType = 0;
  uint32_t UserType = 0;
  PTdsTypeDatails TypeDetails = nullptr;
  uint32_t Flags = 0;
  bool IsHidden = false;
  bool IsKey = false;
  bool IsExpression = false;
  bool IsTimestamp = false;
  bool InOrderBy = false;
  TUDTMetaData UDTInfo;
  TXMLMetaData XMLInfo;
  TTDSCollation Collation;
  uint32_t Reserved = 0;
  TTDSCellValue Value;
};
using TTDSFieldInfos = std::vector<TTDSFieldInfo>;

// Whether two column descriptions describe the same column (every member
// but the cell value): what decides that descriptors built from one serve
// the other.
bool SameColumnDescription(const TTDSFieldInfo& A, const TTDSFieldInfo& B) noexcept;
bool SameColumnDescriptions(const TTDSFieldInfos& A, const TTDSFieldInfos& B) noexcept;
using PTDSFieldInfo = TTDSFieldInfo*;

enum TTdsParamType : uint8_t { ptQuery, ptDefinition, ptValue };

using TTDSOnParamSetExtValue = TMethod<void(int32_t Idx, TTDSWriteMemoryStream& Ws)>;

struct TTDSParamRef {
  std::string Name;  // without "@"; empty for a positional parameter
  int32_t Idx = 0;
  int32_t ItemIdx = 0;
  TParamDirection Direction = pdUnknown;
  int32_t Size = 0;
  int32_t Scale = 0;
  bool IsBound = false;
  bool Omitted = false;
  uint8_t TdsType = 0;
  uint32_t UserType = 0;
  uint8_t Status = 0;
  TTdsParamType ParamType = ptValue;
  // A table-valued parameter's declaration: its table type as quoted
  // "[schema].[name]"; empty for every other parameter.
  std::string TableTypeDeclaration;
  TTDSOnParamSetExtValue OnSetExtValue;
};
using TTDSParamRefs = std::vector<TTDSParamRef>;
using PTDSParamRef = TTDSParamRef*;

// Output parameter callbacks (Idx, ItemIdx come from the TTDSParamRef).
using TTDSOnParamSetNull = TMethod<void(int32_t Idx, int32_t ItemIdx, bool Value)>;
using TTDSOnParamSetValue = TMethod<void(int32_t Idx, int32_t ItemIdx, const Variant& Value)>;
using TTDSOnParamGetValue = TMethod<Variant*(int32_t Idx, int32_t ItemIdx)>;
using TTDSOnParamFindIndex = TMethod<int32_t(const std::string& Name)>;
using TTDSOnParamGetObject = TMethod<TSharedObject*(int32_t Idx, int32_t ItemIdx)>;
using TTDSOnParamIsObject = TMethod<bool(int32_t Idx, int32_t ItemIdx)>;

// The readers of the login-side tokens. The dispatcher has consumed the
// token byte and its 2-byte length; whatever a reader leaves unread of the
// token is skipped afterwards, and a slot that is not filled skips the whole
// token. The readers are process-wide: the login code installs them once.
using TTDSTokenReaderProc = void (*)(TTDSProtocol& Protocol, TTDSReadMemoryStream& Stream);
struct TTDSLoginTokenReaders {
  TTDSTokenReaderProc ReadLoginAck = nullptr;
  TTDSTokenReaderProc ReadEnvChange = nullptr;
  TTDSTokenReaderProc ReadSSPI = nullptr;
};
// Thread-safe; the readers in force are those of the last call.
void SetTDSLoginTokenReaders(const TTDSLoginTokenReaders& Readers) noexcept;
TTDSLoginTokenReaders GetTDSLoginTokenReaders() noexcept;

// Display form of one table-name part (TABNAME): a name holding "[" or "]"
// goes in double quotes (inner '"' doubled), one holding ".", a blank, "-"
// or '"' in brackets ("]" doubled), any other unchanged. The SQL Server
// layer, which holds the dialect, may install its own rule.
using TTDSNameQuoter = std::string (*)(const std::string& Name);
std::string TDSQuoteTableNamePart(const std::string& Name);
void SetTDSTableNameQuoter(TTDSNameQuoter Quoter) noexcept;

}  // namespace tavrin
