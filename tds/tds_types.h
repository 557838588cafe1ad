// The process-wide TDS type knowledge: one details row per type byte (the
// TDS 7 table is what everything consults), the 5-byte SQL collation record,
// the sort-id and LCID code-page tables, the language-code list, the map from
// variant type codes to the TDS type a variant parameter is sent as, and the
// cache of encoding objects by code page.
// Invariants: every table is built once on first use (function-local statics,
// so their construction is thread-safe) and never changes afterwards; the
// encoding cache only goes from empty to filled, slot by slot, and a filled
// slot always holds the shared encoding object of its code page.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/encoding.h"

namespace tavrin {

inline constexpr int32_t LENGTH_TYPE_NONE = 0;
inline constexpr int32_t LENGTH_TYPE_BYTE = 1;
inline constexpr int32_t LENGTH_TYPE_USHORT = 2;
inline constexpr int32_t LENGTH_TYPE_LONG = 3;

// TDS type bytes.
inline constexpr uint8_t NULLTYPE = 0x1F;
inline constexpr uint8_t IMAGETYPE = 0x22;
inline constexpr uint8_t TEXTTYPE = 0x23;
inline constexpr uint8_t GUIDTYPE = 0x24;
inline constexpr uint8_t VARBINARYTYPE = 0x25;
inline constexpr uint8_t INTNTYPE = 0x26;
inline constexpr uint8_t VARCHARTYPE = 0x27;
inline constexpr uint8_t DATENTYPE = 0x28;
inline constexpr uint8_t TIMENTYPE = 0x29;
inline constexpr uint8_t DATETIME2NTYPE = 0x2A;
inline constexpr uint8_t DATETIMEOFFSETNTYPE = 0x2B;
inline constexpr uint8_t BINARYTYPE = 0x2D;
inline constexpr uint8_t CHARTYPE = 0x2F;
inline constexpr uint8_t INT1TYPE = 0x30;
inline constexpr uint8_t BITTYPE = 0x32;
inline constexpr uint8_t INT2TYPE = 0x34;
inline constexpr uint8_t INT4TYPE = 0x38;
inline constexpr uint8_t DATETIM4TYPE = 0x3A;
inline constexpr uint8_t FLT4TYPE = 0x3B;
inline constexpr uint8_t MONEYTYPE = 0x3C;
inline constexpr uint8_t DATETIMETYPE = 0x3D;
inline constexpr uint8_t FLT8TYPE = 0x3E;
inline constexpr uint8_t SSVARIANTTYPE = 0x62;
inline constexpr uint8_t NTEXTTYPE = 0x63;
inline constexpr uint8_t BITNTYPE = 0x68;
inline constexpr uint8_t DECIMALNTYPE = 0x6A;
inline constexpr uint8_t NUMERICNTYPE = 0x6C;
inline constexpr uint8_t FLTNTYPE = 0x6D;
inline constexpr uint8_t MONEYNTYPE = 0x6E;
inline constexpr uint8_t DATETIMNTYPE = 0x6F;
inline constexpr uint8_t MONEY4TYPE = 0x7A;
inline constexpr uint8_t INT8TYPE = 0x7F;
inline constexpr uint8_t BIGVARBINTYPE = 0xA5;
inline constexpr uint8_t BIGVARCHRTYPE = 0xA7;
inline constexpr uint8_t BIGBINARYTYPE = 0xAD;
inline constexpr uint8_t BIGCHARTYPE = 0xAF;
inline constexpr uint8_t NVARCHARTYPE = 0xE7;
inline constexpr uint8_t NCHARTYPE = 0xEF;
inline constexpr uint8_t UDTTYPE = 0xF0;
inline constexpr uint8_t XMLTYPE = 0xF1;
inline constexpr uint8_t TABLETYPE = 0xF3;

struct TTdsTypeDatails {
  std::string TokenName;  // empty: the byte names no known type
  std::string DisplayName;
  std::string DeclarationFormat;
  int32_t LengthClass = LENGTH_TYPE_NONE;
  int32_t MaxSize = 0;
  int32_t Precision = 0;
  int32_t Scale = 0;
  bool HasCollation = false;
  bool IsAnsiText = false;
  bool IsWideText = false;
  bool IsUDT = false;
  bool IsXML = false;
  bool CanBePLP = false;
  bool HasTableName = false;
  bool HasTextPointer = false;
  bool HasPrecisionScale = false;
  bool IsSizedByLength = false;
  bool IsVariableLength = false;
  bool IsFixedLength = false;
  bool HasSizeArgument = false;
  uint8_t VariantPropertyBytes = 0;

  bool IsKnown() const noexcept { return !TokenName.empty(); }
};
using PTdsTypeDatails = const TTdsTypeDatails*;

using TTdsTypeToDetailsArray = std::array<TTdsTypeDatails, 256>;

// The table of the older TDS versions (BINARYTYPE MaxSize 65536) and the
// TDS 7 table built from it; only the latter is consulted by the client.
const TTdsTypeToDetailsArray& TdsBaseTypeDetails();
const TTdsTypeToDetailsArray& Tds7TypeDetails();

// The fixed type a type sized by its length byte stands for at that length
// (INTN 1/2/4/8, BITN 0/1 (0 = NULLTYPE), FLTN 4/8, MONEYN 4/8, DATETIMN
// 4/8); 0 when the type has no fixed form of that length.
uint8_t FixedTdsTypeOfLength(uint8_t SizedType, int64_t Length) noexcept;

// SQL collation as it travels: LCID low bits, flags word (bits 0-3 the high
// LCID bits, 4-11 comparison flags, 12-15 version), sort id.
struct TTDSCollation {
  uint16_t LCIDLow = 0;
  uint16_t FlagsWord = 0;
  uint8_t SortId = 0;

  uint32_t LCID() const noexcept { return LCIDLow | (static_cast<uint32_t>(FlagsWord & 0x0F) << 16); }
  // The 5 wire bytes (little-endian words).
  static TTDSCollation FromBytes(const uint8_t* Bytes) noexcept;
  void ToBytes(uint8_t* Bytes) const noexcept;
  bool operator==(const TTDSCollation&) const = default;
};

// Code page of a sort id (0 when it names none) and of the low 16 bits of an
// LCID (0 when the LCID is not in the table).
uint16_t CodePageBySortId(uint8_t SortId) noexcept;
uint16_t CodePageByLCID(uint32_t LCID) noexcept;
// Number of LCIDs the LCID table maps (for self-checks).
int32_t LCIDTableEntryCount() noexcept;

// The code page of a collation: the sort id's when it has one, else the
// LCID's; 0 when neither names one.
uint16_t CodePageByCollation(const TTDSCollation& Collation) noexcept;
// The encoding of values stored under a collation: Encoding::Default() when
// no code page is known, otherwise the cached encoding of that code page.
// Safe to call from any thread.
Encoding& TdsEncodingByCollation(const TTDSCollation& Collation);

// Language codes: the number of entries, and the LCID of a character-set or
// language name by its first two characters (0 when not listed).
int32_t LanguageCodeCount();
uint32_t LCIDByLanguageCode(const std::string& Name);

// The TDS type of a variant parameter by variant type code (0-257); 0 when
// there is none or the code is out of range.
inline constexpr int32_t VariantTypeMapSize = 258;
const std::array<uint8_t, VariantTypeMapSize>& VariantTypeToTdsParamType();
uint8_t TdsParamTypeOfVariantType(int32_t VarType) noexcept;

}  // namespace tavrin
