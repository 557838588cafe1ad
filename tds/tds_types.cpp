// The TDS type details tables, the collation code-page tables, the language
// codes, the variant-type map and the encoding cache (see tds_types.h).
#include "tds/tds_types.h"

#include <atomic>
#include <initializer_list>
#include <memory>

#include "base/byte_conv.h"
#include "base/cr_lists.h"

namespace tavrin {

namespace {

// Generated lists: code page with the LCIDs that map to it.
struct TLcidGroup { uint16_t CodePage; std::initializer_list<uint16_t> Lcids; };
// Neutral and region-specific LCIDs are both listed, so 0x0011 and 0x0411 each lead to 932. An
// LCID found in no group keeps code page 0: 0x0439, the LCID the language list below gives for
// "hi", is one of these.
const TLcidGroup kLcidGroups[] = {
    {874, {0x001E, 0x041E}},
    {932, {0x0011, 0x0411, 0x05FE}},
    {936, {0x0004, 0x0804, 0x1004, 0x7804}},
    {949, {0x0012, 0x0412}},
    {950, {0x0404, 0x0C04, 0x1404, 0x7C04}},
    {1250, {0x0005, 0x000E, 0x0015, 0x0018, 0x001A, 0x001B, 0x001C, 0x0024, 0x0042, 0x0405, 0x040E, 0x0415, 0x0418, 0x041A, 0x041B, 0x041C, 0x0424, 0x0442, 0x0501, 0x081A, 0x101A, 0x141A, 0x181A, 0x241A, 0x2C1A, 0x681A, 0x701A, 0x781A, 0x7C1A}},
    {1251, {0x0002, 0x0019, 0x0022, 0x0023, 0x0028, 0x002F, 0x0040, 0x0044, 0x0050, 0x006D, 0x0085, 0x0400, 0x0402, 0x0419, 0x0422, 0x0423, 0x0428, 0x042F, 0x0440, 0x0444, 0x0450, 0x046D, 0x0485, 0x0800, 0x082C, 0x0843, 0x0C00, 0x0C1A, 0x1C1A, 0x201A, 0x281A, 0x301A, 0x641A, 0x6C1A, 0x742C, 0x7843, 0x7850, 0x7C28}},
    {1252, {0x0003, 0x0006, 0x0007, 0x0009, 0x000A, 0x000B, 0x000C, 0x000F, 0x0010, 0x0013, 0x0014, 0x0016, 0x0017, 0x001D, 0x0021, 0x002D, 0x002E, 0x0032, 0x0034, 0x0035, 0x0036, 0x0038, 0x003B, 0x003C, 0x003E, 0x0041, 0x0052, 0x0056, 0x005D, 0x005F, 0x0062, 0x0064, 0x0068, 0x006A, 0x006B, 0x006C, 0x006E, 0x006F, 0x0070, 0x007A, 0x007C, 0x007E, 0x007F, 0x0082, 0x0083, 0x0084, 0x0086, 0x0087, 0x0088, 0x0091, 0x0403, 0x0406, 0x0407, 0x0409, 0x040A, 0x040B, 0x040C, 0x040F, 0x0410, 0x0413, 0x0414, 0x0416, 0x0417, 0x041D, 0x0421, 0x042D, 0x042E, 0x0432, 0x0434, 0x0435, 0x0436, 0x0438, 0x043B, 0x043E, 0x0441, 0x0452, 0x0456, 0x0462, 0x0464, 0x0468, 0x046A, 0x046B, 0x046C, 0x046E, 0x046F, 0x0470, 0x047A, 0x047C, 0x047E, 0x0482, 0x0483, 0x0484, 0x0486, 0x0487, 0x0488, 0x0491, 0x0807, 0x0809, 0x080A, 0x080C, 0x0810, 0x0813, 0x0814, 0x0816, 0x081D, 0x082E, 0x083B, 0x083C, 0x083E, 0x085D, 0x085F, 0x086B, 0x0C07, 0x0C09, 0x0C0A, 0x0C0C, 0x0C3B, 0x0C6B, 0x1007, 0x1009, 0x100A, 0x100C, 0x103B, 0x1407, 0x1409, 0x140A, 0x140C, 0x143B, 0x1809, 0x180A, 0x180C, 0x183B, 0x1C09, 0x1C0A, 0x1C3B, 0x2009, 0x200A, 0x203B, 0x2409, 0x240A, 0x243B, 0x2809, 0x280A, 0x2C09, 0x2C0A, 0x3009, 0x300A, 0x3409, 0x340A, 0x380A, 0x3C0A, 0x4009, 0x400A, 0x4409, 0x440A, 0x4809, 0x480A, 0x4C0A, 0x500A, 0x540A, 0x703B, 0x743B, 0x7814, 0x783B, 0x7C14, 0x7C2E, 0x7C3B, 0x7C5D, 0x7C5F, 0x7C68}},
    {1253, {0x0008, 0x0408}},
    {1254, {0x001F, 0x002C, 0x0043, 0x041F, 0x042C, 0x0443, 0x782C, 0x7C43}},
    {1255, {0x000D, 0x040D}},
    {1256, {0x0001, 0x0020, 0x0029, 0x0080, 0x008C, 0x0401, 0x0420, 0x0429, 0x0480, 0x048C, 0x0801, 0x09FF, 0x0C01, 0x1001, 0x1401, 0x1801, 0x1C01, 0x2001, 0x2401, 0x2801, 0x2C01, 0x3001, 0x3401, 0x3801, 0x3C01, 0x4001}},
    {1257, {0x0025, 0x0026, 0x0027, 0x0425, 0x0426, 0x0427}},
    {1258, {0x002A, 0x042A}},
};

// A two- or three-letter language code with a single LCID, so a language spoken in several regions
// gets one fixed region.
struct TLanguageCode { const char* Code; uint16_t Lcid; };
// Every LCID here lies in the 0x04xx block. "zh", for example, gives 0x0404, which the LCID groups
// above map to code page 950.
const TLanguageCode kLanguageCodes[] = {
    {"ar", 0x0401},
    {"bg", 0x0402},
    {"ca", 0x0403},
    {"zh", 0x0404},
    {"cs", 0x0405},
    {"da", 0x0406},
    {"de", 0x0407},
    {"el", 0x0408},
    {"en", 0x0409},
    {"es", 0x040A},
    {"fi", 0x040B},
    {"fr", 0x040C},
    {"he", 0x040D},
    {"hu", 0x040E},
    {"is", 0x040F},
    {"it", 0x0410},
    {"ja", 0x0411},
    {"ko", 0x0412},
    {"nl", 0x0413},
    {"nb", 0x0414},
    {"pl", 0x0415},
    {"pt", 0x0416},
    {"rm", 0x0417},
    {"ro", 0x0418},
    {"ru", 0x0419},
    {"hr", 0x041A},
    {"sk", 0x041B},
    {"sq", 0x041C},
    {"sv", 0x041D},
    {"th", 0x041E},
    {"tr", 0x041F},
    {"ur", 0x0420},
    {"id", 0x0421},
    {"uk", 0x0422},
    {"be", 0x0423},
    {"sl", 0x0424},
    {"et", 0x0425},
    {"lv", 0x0426},
    {"lt", 0x0427},
    {"tg", 0x0428},
    {"fa", 0x0429},
    {"vi", 0x042A},
    {"hy", 0x042B},
    {"az", 0x042C},
    {"eu", 0x042D},
    {"hsb", 0x042E},
    {"mk", 0x042F},
    {"tn", 0x0432},
    {"xh", 0x0434},
    {"zu", 0x0435},
    {"af", 0x0436},
    {"ka", 0x0437},
    {"fo", 0x0438},
    {"hi", 0x0439},
    {"mt", 0x043A},
    {"se", 0x043B},
    {"ms", 0x043E},
    {"kk", 0x043F},
    {"ky", 0x0440},
    {"sw", 0x0441},
    {"tk", 0x0442},
    {"uz", 0x0443},
    {"tt", 0x0444},
    {"bn", 0x0445},
    {"pa", 0x0446},
    {"gu", 0x0447},
    {"or", 0x0448},
    {"ta", 0x0449},
    {"te", 0x044A},
    {"kn", 0x044B},
    {"ml", 0x044C},
    {"as", 0x044D},
    {"mr", 0x044E},
    {"sa", 0x044F},
    {"mn", 0x0450},
    {"bo", 0x0451},
    {"cy", 0x0452},
    {"km", 0x0453},
    {"lo", 0x0454},
    {"gl", 0x0456},
    {"kok", 0x0457},
    {"syr", 0x045A},
    {"si", 0x045B},
    {"iu", 0x045D},
    {"am", 0x045E},
    {"ne", 0x0461},
    {"fy", 0x0462},
    {"ps", 0x0463},
    {"fil", 0x0464},
    {"dv", 0x0465},
    {"ha", 0x0468},
    {"yo", 0x046A},
    {"quz", 0x046B},
    {"nso", 0x046C},
    {"ba", 0x046D},
    {"lb", 0x046E},
    {"kl", 0x046F},
    {"ig", 0x0470},
    {"ii", 0x0478},
    {"arn", 0x047A},
    {"moh", 0x047C},
    {"br", 0x047E},
    {"ug", 0x0480},
    {"mi", 0x0481},
    {"oc", 0x0482},
    {"co", 0x0483},
    {"gsw", 0x0484},
    {"sah", 0x0485},
    {"qut", 0x0486},
    {"rw", 0x0487},
    {"wo", 0x0488},
    {"prs", 0x048C},
    {"gd", 0x0491}
};

// First and Last are both inclusive, so a single sort id is written with the two equal.
struct TSortIdRange { uint16_t CodePage; uint8_t First; uint8_t Last; };
// The ranges must not overlap, because the table is filled in this order and a later range would
// overwrite an earlier one. Neighbours can differ: 49 is code page 850, 50 to 54 are 1252, and 55
// to 61 are 850 again.
const TSortIdRange kSortIdRanges[] = {
    {437, 30, 34},
    {850, 40, 44},
    {850, 49, 49},
    {850, 55, 61},
    {874, 204, 206},
    {932, 192, 192},
    {932, 193, 193},
    {932, 200, 200},
    {936, 198, 198},
    {936, 199, 199},
    {936, 203, 203},
    {949, 194, 194},
    {949, 195, 195},
    {949, 201, 201},
    {950, 196, 196},
    {950, 197, 197},
    {950, 202, 202},
    {1250, 80, 98},
    {1251, 104, 108},
    {1252, 50, 54},
    {1252, 71, 75},
    {1252, 183, 186},
    {1252, 210, 217},
    {1253, 112, 114},
    {1253, 120, 122},
    {1253, 124, 124},
    {1254, 128, 130},
    {1255, 136, 138},
    {1256, 144, 146},
    {1257, 152, 160},
};

// Row properties as single bits, so a table row can join them with | in one argument. SetRow
// unpacks each bit into its own bool, so a new flag needs both a free bit here and a line there.
enum : uint32_t {
  fCollation = 1u << 0,
  fAnsi = 1u << 1,
  fWide = 1u << 2,
  fUDT = 1u << 3,
  fXML = 1u << 4,
  fPLP = 1u << 5,
  fTableName = 1u << 6,
  fTextPtr = 1u << 7,
  fPrecScale = 1u << 8,
  fSizedByLen = 1u << 9,
  fVarLen = 1u << 10,
  fFixedLen = 1u << 11,
  fSizeArg = 1u << 12,
};

// Writes every field of the row, so a second call for the same type byte replaces the earlier row
// completely. The token must not be empty, since IsKnown() takes an empty TokenName to mean an
// unknown byte. The strings are copied into the row and must not be null.
void SetRow(TTdsTypeToDetailsArray& t, uint8_t type, const char* token, const char* display, const char* decl,
            int32_t lengthClass, int32_t maxSize, int32_t prec, int32_t scale, uint8_t propBytes, uint32_t flags) {
  // The index is a uint8_t and the array has 256 rows, so no type byte can fall outside it.
  TTdsTypeDatails& r = t[type];
  r.TokenName = token;
  r.DisplayName = display;
  r.DeclarationFormat = decl;
  r.LengthClass = lengthClass;
  r.MaxSize = maxSize;
  r.Precision = prec;
  r.Scale = scale;
  r.VariantPropertyBytes = propBytes;
  // The masked value is the bit itself, not 1 (fSizeArg gives 4096); the conversion to bool turns
  // any nonzero result into true.
  r.HasCollation = flags & fCollation;
  r.IsAnsiText = flags & fAnsi;
  r.IsWideText = flags & fWide;
  r.IsUDT = flags & fUDT;
  r.IsXML = flags & fXML;
  r.CanBePLP = flags & fPLP;
  r.HasTableName = flags & fTableName;
  r.HasTextPointer = flags & fTextPtr;
  r.HasPrecisionScale = flags & fPrecScale;
  r.IsSizedByLength = flags & fSizedByLen;
  r.IsVariableLength = flags & fVarLen;
  r.IsFixedLength = flags & fFixedLen;
  r.HasSizeArgument = flags & fSizeArg;
}

// Short forms of the length classes for the sixth argument of SetRow in the tables below.
constexpr int32_t N = LENGTH_TYPE_NONE;
constexpr int32_t B = LENGTH_TYPE_BYTE;
constexpr int32_t U = LENGTH_TYPE_USHORT;
constexpr int32_t L = LENGTH_TYPE_LONG;
// The MaxSize shared by the IMAGE, TEXT and NTEXT rows.
constexpr int32_t kTextMax = 134217727;

// All 256 rows start out default-constructed, with an empty TokenName, so any byte not set below
// stays unknown to IsKnown().
std::unique_ptr<TTdsTypeToDetailsArray> BuildBaseTable() {
  auto p = std::make_unique<TTdsTypeToDetailsArray>();
  TTdsTypeToDetailsArray& t = *p;
  // Everything but the names is empty or zero, yet the nonempty token still makes this a known
  // type.
  SetRow(t, NULLTYPE, "NULLTYPE", "Null", "", N, 0, 0, 0, 0, 0);
  SetRow(t, IMAGETYPE, "IMAGETYPE", "Image", "IMAGE", L, kTextMax, 0, 0, 0, fTableName | fTextPtr);
  SetRow(t, TEXTTYPE, "TEXTTYPE", "Text", "TEXT", L, kTextMax, 0, 0, 0, fCollation | fAnsi | fTableName | fTextPtr);
  SetRow(t, VARBINARYTYPE, "VARBINARYTYPE", "VarBinary", "VARBINARY(%s)", B, 255, 0, 0, 2, fSizeArg);
  // Carries no size or precision of its own: the width comes with the length byte, and
  // FixedTdsTypeOfLength turns it into the fixed type whose row has the numbers.
  SetRow(t, INTNTYPE, "INTNTYPE", "", "INT", B, 0, 0, 0, 0, fSizedByLen);
  SetRow(t, VARCHARTYPE, "VARCHARTYPE", "VarChar", "VARCHAR(%s)", B, 255, 0, 0, 7,
         fCollation | fAnsi | fVarLen | fSizeArg);
  SetRow(t, BINARYTYPE, "BINARYTYPE", "Binary", "BINARY(%s)", U, 65536, 0, 0, 2, fFixedLen | fSizeArg);
  SetRow(t, CHARTYPE, "CHARTYPE", "Char", "CHAR(%s)", U, 0, 0, 0, 7, fCollation | fAnsi | fFixedLen | fSizeArg);
  // For the fixed-length rows MaxSize is the width of the value in bytes. The precision of an
  // integer row is its decimal digits: 255 has 3.
  SetRow(t, INT1TYPE, "INT1TYPE", "TinyInt", "TINYINT", N, 1, 3, 0, 0, 0);
  SetRow(t, BITTYPE, "BITTYPE", "Bit", "BIT", N, 1, 0, 0, 0, 0);
  SetRow(t, INT2TYPE, "INT2TYPE", "SmallInt", "SMALLINT", N, 2, 5, 0, 0, 0);
  SetRow(t, INT4TYPE, "INT4TYPE", "Int", "INT", N, 4, 10, 0, 0, 0);
  // Precision of a date or time row counts the characters of its text form: "yyyy-mm-dd hh:mm" has
  // 16, and DATETIME with ".fff" seconds has 23.
  SetRow(t, DATETIM4TYPE, "DATETIM4TYPE", "SmallDateTime", "SMALLDATETIME", N, 4, 16, 0, 0, 0);
  // Precision of the floating-point rows is in mantissa bits, 24 here and 53 for FLT8TYPE, not in
  // decimal digits.
  SetRow(t, FLT4TYPE, "FLT4TYPE", "Real", "REAL", N, 4, 24, 0, 0, 0);
  SetRow(t, MONEYTYPE, "MONEYTYPE", "Money", "MONEY", N, 8, 19, 4, 0, 0);
  SetRow(t, DATETIMETYPE, "DATETIMETYPE", "DateTime", "DATETIME", N, 8, 23, 3, 0, 0);
  SetRow(t, FLT8TYPE, "FLT8TYPE", "Float", "FLOAT", N, 8, 53, 0, 0, 0);
  SetRow(t, BITNTYPE, "BITNTYPE", "Bit", "BIT", B, 1, 1, 0, 0, fSizedByLen);
  // 17 bytes are one sign byte and a 16-byte magnitude, enough for 38 digits. The two variant
  // property bytes are precision and scale.
  SetRow(t, DECIMALNTYPE, "DECIMALNTYPE", "Decimal", "DECIMAL(%d,%d)", B, 17, 38, 38, 2, fPrecScale);
  SetRow(t, NUMERICNTYPE, "NUMERICNTYPE", "Numeric", "NUMERIC(%d,%d)", B, 17, 38, 38, 2, fPrecScale);
  SetRow(t, FLTNTYPE, "FLTNTYPE", "Float", "FLOAT", B, 0, 0, 0, 0, fSizedByLen);
  SetRow(t, MONEYNTYPE, "MONEYNTYPE", "Money", "MONEY", B, 8, 19, 4, 0, fSizedByLen);
  SetRow(t, DATETIMNTYPE, "DATETIMNTYPE", "DateTime", "DATETIME", B, 0, 0, 0, 0, fSizedByLen);
  SetRow(t, MONEY4TYPE, "MONEY4TYPE", "SmallMoney", "SMALLMONEY", N, 4, 10, 4, 0, 0);
  return p;
}

// Starts from a copy of the base table, which the call builds if it does not exist yet, then adds
// or replaces rows. Types not mentioned here, such as INT4TYPE, keep their base row.
std::unique_ptr<TTdsTypeToDetailsArray> BuildTds7Table() {
  auto p = std::make_unique<TTdsTypeToDetailsArray>(TdsBaseTypeDetails());
  TTdsTypeToDetailsArray& t = *p;
  // Changes one field in the copy only; the base table keeps its own limit.
  t[BINARYTYPE].MaxSize = 8000;
  SetRow(t, GUIDTYPE, "GUIDTYPE", "UniqueIdentifier", "UNIQUEIDENTIFIER", B, 16, 0, 0, 0, fFixedLen);
  SetRow(t, DATENTYPE, "DATENTYPE", "Date", "DATE", B, 3, 10, 0, 0, 0);
  // The precision is the length of "hh:mm:ss.nnnnnnn": 8 characters, a point and 7 digits make 16.
  // The one variant property byte is the scale.
  SetRow(t, TIMENTYPE, "TIMENTYPE", "Time", "TIME(%s)", B, 5, 16, 7, 1, fSizeArg);
  // A 3-byte date and a time of up to 5 bytes make 8. As text, 10 characters of date, a space and
  // 16 of time make 27.
  SetRow(t, DATETIME2NTYPE, "DATETIME2NTYPE", "DateTime2", "DATETIME2(%s)", B, 8, 27, 7, 1, fSizeArg);
  // Adds a 2-byte offset to DATETIME2, hence 10 bytes, and a space with "+hh:mm" to its text: 27 +
  // 7 = 34.
  SetRow(t, DATETIMEOFFSETNTYPE, "DATETIMEOFFSETNTYPE", "DateTimeOffset", "DATETIMEOFFSET(%s)", B, 10, 34, 7, 1,
         fSizeArg);
  SetRow(t, SSVARIANTTYPE, "SSVARIANTTYPE", "Sql_Variant", "SQL_VARIANT", L, 8016, 0, 0, 0, 0);
  SetRow(t, NTEXTTYPE, "NTEXTTYPE", "NText", "NTEXT", L, kTextMax, 0, 0, 7, fCollation | fWide | fTableName | fTextPtr);
  SetRow(t, INT8TYPE, "INT8TYPE", "BigInt", "BIGINT", N, 8, 19, 0, 0, 0);
  SetRow(t, BIGVARBINTYPE, "BIGVARBINTYPE", "VarBinary", "VARBINARY(%s)", U, 8000, 0, 0, 2, fPLP | fVarLen | fSizeArg);
  // The 7 variant property bytes of a character type are the 5-byte collation followed by a 2-byte
  // maximum length; binary types have only the latter 2.
  SetRow(t, BIGVARCHRTYPE, "BIGVARCHRTYPE", "VarChar", "VARCHAR(%s)", U, 8000, 0, 0, 7,
         fCollation | fAnsi | fPLP | fVarLen | fSizeArg);
  SetRow(t, BIGBINARYTYPE, "BIGBINARYTYPE", "Binary", "BINARY(%s)", U, 8000, 0, 0, 2, fFixedLen | fSizeArg);
  SetRow(t, BIGCHARTYPE, "BIGCHARTYPE", "Char", "CHAR(%s)", U, 8000, 0, 0, 7,
         fCollation | fAnsi | fFixedLen | fSizeArg);
  SetRow(t, NVARCHARTYPE, "NVARCHARTYPE", "NVarChar", "NVARCHAR(%s)", U, 4000, 0, 0, 7,
         fCollation | fWide | fPLP | fVarLen | fSizeArg);
  SetRow(t, NCHARTYPE, "NCHARTYPE", "NChar", "NCHAR(%s)", U, 8000, 0, 0, 7,
         fCollation | fWide | fFixedLen | fSizeArg);
  SetRow(t, UDTTYPE, "UDTTYPE", "CLR-UDT", "geometry", N, -1, 0, 0, 0, fUDT | fPLP);
  SetRow(t, XMLTYPE, "XMLTYPE", "XML", "", N, 8000, 0, 0, 0, fWide | fXML | fPLP);
  SetRow(t, TABLETYPE, "TABLETYPE", "TABLE", "", L, 8000, 0, 0, 0, 0);
  return p;
}

// Two tables indexed directly by sort id and by 16-bit LCID, where 0 means no code page. Both must
// start zeroed, since the constructor writes only the listed entries. The LCID table takes 128 KB
// and lives on the heap.
struct TCodePageTables {
  std::array<uint16_t, 256> BySortId{};
  std::unique_ptr<std::array<uint16_t, 65536>> ByLCID = std::make_unique<std::array<uint16_t, 65536>>();
  int32_t LCIDCount = 0;

  TCodePageTables() {
    // The counter is an int, so a range ending at 255 would still stop; a uint8_t counter would
    // wrap to 0 and loop forever.
    for (const TSortIdRange& r : kSortIdRanges)
      for (int id = r.First; id <= r.Last; ++id) BySortId[id] = r.CodePage;
    for (const TLcidGroup& g : kLcidGroups)
      for (uint16_t lcid : g.Lcids) {
        // Counts an LCID only when its slot is still empty, so one listed twice counts once, while
        // the assignment below lets the last group win.
        if ((*ByLCID)[lcid] == 0) ++LCIDCount;
        (*ByLCID)[lcid] = g.CodePage;
      }
  }
};

const TCodePageTables& CodePageTables() {
  static const TCodePageTables tables;
  return tables;
}

// Built on the first call from kLanguageCodes and then handed out as const, so callers can look
// codes up but not add any.
const TIntValueStringList& LanguageCodes() {
  static const std::unique_ptr<TIntValueStringList> list = [] {
    auto l = std::make_unique<TIntValueStringList>();
    for (const TLanguageCode& c : kLanguageCodes) l->Add(c.Code, c.Lcid);
    return l;
  }();
  return *list;
}

// Slots are keyed by code page: the encoding depends on nothing else.
std::array<std::atomic<Encoding*>, 65536>& EncodingCache() {
  // Starts with every pointer null, meaning not looked up yet. The slots do not own the encodings,
  // and nothing here deletes them. A uint16_t code page always fits the index.
  static std::array<std::atomic<Encoding*>, 65536> cache{};
  return cache;
}

}  // namespace

const TTdsTypeToDetailsArray& TdsBaseTypeDetails() {
  static const std::unique_ptr<TTdsTypeToDetailsArray> table = BuildBaseTable();
  return *table;
}

const TTdsTypeToDetailsArray& Tds7TypeDetails() {
  static const std::unique_ptr<TTdsTypeToDetailsArray> table = BuildTds7Table();
  return *table;
}

// Reads exactly 5 bytes, so the caller must have that many available. The bytes 09 04 D0 00 34
// give LCIDLow 0x0409, FlagsWord 0x00D0 and SortId 52, which is code page 1252.
TTDSCollation TTDSCollation::FromBytes(const uint8_t* b) noexcept {
  TTDSCollation c;
  c.LCIDLow = LoadLE<uint16_t>(b);
  c.FlagsWord = LoadLE<uint16_t>(b + 2);
  c.SortId = b[4];
  return c;
}

// The exact inverse of FromBytes: the flags word is kept whole, so bits this code does not
// interpret survive a round trip. The buffer must have room for 5 bytes.
void TTDSCollation::ToBytes(uint8_t* b) const noexcept {
  StoreLE<uint16_t>(b, LCIDLow);
  StoreLE<uint16_t>(b + 2, FlagsWord);
  b[4] = SortId;
}

uint16_t CodePageBySortId(uint8_t SortId) noexcept { return CodePageTables().BySortId[SortId]; }

// The mask keeps the index inside the table and drops the higher LCID bits, so 0x10411 is looked
// up as 0x0411 and gives 932.
uint16_t CodePageByLCID(uint32_t LCID) noexcept { return (*CodePageTables().ByLCID)[LCID & 0xFFFF]; }

int32_t LCIDTableEntryCount() noexcept { return CodePageTables().LCIDCount; }

// The sort id wins even if the LCID names another code page: sort id 52 with LCID 0x0419 gives
// 1252. With sort id 0, which is in no range, the same LCID gives 1251.
uint16_t CodePageByCollation(const TTDSCollation& Collation) noexcept {
  uint16_t cp = CodePageBySortId(Collation.SortId);
  if (cp == 0) cp = CodePageByLCID(Collation.LCIDLow);
  return cp;
}

// The first call for a code page asks GetEncoding and stores the result; later calls only read the
// slot. If GetEncoding throws, the slot stays null and the next call tries again.
Encoding& TdsEncodingByCollation(const TTDSCollation& Collation) {
  const uint16_t cp = CodePageByCollation(Collation);
  // Returns before the cache is touched, so slot 0 is never filled.
  if (cp == 0) return Encoding::Default();
  std::atomic<Encoding*>& slot = EncodingCache()[cp];
  // Acquire pairs with the release of the exchange below, so a thread that sees the pointer also
  // sees the finished object behind it.
  Encoding* e = slot.load(std::memory_order_acquire);
  if (!e) {
    // GetEncoding hands out one shared object per code page, so racing
    // fillers store the same pointer.
    Encoding* fresh = &Encoding::GetEncoding(cp);
    Encoding* expected = nullptr;
    // If another thread filled the slot first, the failed exchange puts that thread's pointer into
    // expected, so e is never null after this line.
    e = slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel) ? fresh : expected;
  }
  return *e;
}

int32_t LanguageCodeCount() { return LanguageCodes().GetCount(); }

// Only the first two characters count, so "en-US" is looked up as "en" and gives 0x0409. A shorter
// name is looked up as it stands; substr does not throw, because position 0 is valid for any
// string.
uint32_t LCIDByLanguageCode(const std::string& Name) {
  int32_t v = 0;
  if (!LanguageCodes().TryGetValue(Name.substr(0, 2), v)) return 0;
  return static_cast<uint32_t>(v);
}

const std::array<uint8_t, VariantTypeMapSize>& VariantTypeToTdsParamType() {
  static const std::array<uint8_t, VariantTypeMapSize> map = [] {
    // The braces zero the whole map, so a code without an assignment below reads as 0, meaning no
    // TDS type.
    std::array<uint8_t, VariantTypeMapSize> m{};
    m[2] = INT2TYPE;
    m[3] = INT4TYPE;
    m[4] = FLT4TYPE;
    m[5] = FLT8TYPE;
    // Code 6 shares FLT8TYPE with code 5, so the map cannot be reversed to find the variant code
    // of a TDS type.
    m[6] = FLT8TYPE;
    m[7] = DATETIMETYPE;
    m[8] = NVARCHARTYPE;
    m[11] = BITTYPE;
    m[16] = INT1TYPE;
    m[17] = INT1TYPE;
    m[18] = INT2TYPE;
    m[19] = INT4TYPE;
    m[20] = INT8TYPE;
    m[21] = INT8TYPE;
    // Code 256 is sent as single-byte-class text, unlike code 8, which goes out as NVARCHARTYPE.
    // The indexes between 21 and 256 stay 0.
    m[256] = BIGVARCHRTYPE;
    return m;
  }();
  return map;
}

uint8_t TdsParamTypeOfVariantType(int32_t VarType) noexcept {
  // Must come before the lookup, as the array access itself has no bounds check. A code of -1 or
  // 258 returns 0, and so does 257, which is in range but unassigned.
  if (VarType < 0 || VarType >= VariantTypeMapSize) return 0;
  return VariantTypeToTdsParamType()[VarType];
}

// Length is compared as a full int64_t, so an oversized value cannot be cut down to a matching
// one. A result of 0 means no fixed form and differs from NULLTYPE, which is 0x1F.
uint8_t FixedTdsTypeOfLength(uint8_t SizedType, int64_t Length) noexcept {
  switch (SizedType) {
    case INTNTYPE:
      // Only the four integer widths match; a length of 3, or of 0, gives 0.
      return Length == 1 ? INT1TYPE : Length == 2 ? INT2TYPE : Length == 4 ? INT4TYPE : Length == 8 ? INT8TYPE : 0;
    case BITNTYPE:
      // The one case where length 0 has a type of its own; the other sized types return 0 for it.
      return Length == 0 ? NULLTYPE : Length == 1 ? BITTYPE : 0;
    case FLTNTYPE:
      return Length == 4 ? FLT4TYPE : Length == 8 ? FLT8TYPE : 0;
    case MONEYNTYPE:
      return Length == 4 ? MONEY4TYPE : Length == 8 ? MONEYTYPE : 0;
    case DATETIMNTYPE:
      return Length == 4 ? DATETIM4TYPE : Length == 8 ? DATETIMETYPE : 0;
    // Types that carry a length but have no fixed counterpart, such as DECIMALNTYPE, end here, as
    // do types that are already fixed.
    default:
      return 0;
  }
}

}  // namespace tavrin
