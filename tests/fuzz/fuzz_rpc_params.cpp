// Fuzz target: parameter values bound to a stored-procedure call. The input
// picks the TDS version, the packet size and up to eight parameters (type,
// NULL or a value of input-chosen size and content); the request goes out
// through the memory transport, and what was sent is taken apart again by an
// independent reader of the RPC layout (packet headers, ALL_HEADERS, the
// procedure name, then each parameter's name, status, TYPE_INFO and value).
// Every value must come back as it was bound: a length written modulo its
// width, a PLP chunk miscounted, a digit lost or a byte of text replaced is
// a finding, and so is a request that does not end where its last value
// does. A refusal of the writer (an exception of the system's own tree) is
// an accepted end, but only where the value cannot be sent: a value that a
// version can carry must not be refused.
//
// Input: byte 0 bits 0-2 the TDS version, byte 1 the packet size class, byte
// 2 the parameter count (1-8), then per parameter one kind byte (bit 7:
// NULL) and the value bytes the kind reads.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/rtl_bcd.h"
#include "base/rtl_exception.h"
#include "fuzz_support.h"
#include "memdata/sql_timestamp.h"
#include "tds/tds_params.h"
#include "tds/tds_requests.h"

namespace tavrin::fuzz {
namespace {

enum TKind : uint8_t {
  kTinyInt,
  kSmallInt,
  kInt,
  kBigInt,
  kBit,
  kFloat,
  kReal,
  kNVarChar,
  kVarChar,
  kVarBinary,
  kDecimal,
  kDate,
  kGuid,
  kKindCount
};

// What was bound, in the reader's terms.
struct TBound {
  TKind Kind = kInt;
  bool IsNull = false;
  int64_t Int = 0;
  double Float = 0;
  Bytes Data;             // text as UTF-16LE or code-page bytes, binary as is, GUID wire bytes
  std::string Number;     // decimal: normalised text
  int32_t Days = 0;       // date: days since 0001-01-01
};

[[noreturn]] void Finding(const char* What, size_t Param) {
  std::fprintf(stderr, "rpc_params: parameter %zu: %s\n", Param, What);
  std::abort();
}

// Days from 0001-01-01 of a proleptic Gregorian date.
int32_t DaysFromCivil(int32_t Y, int32_t M, int32_t D) {
  Y -= M <= 2;
  const int32_t era = Y / 400;
  const int32_t yoe = Y - era * 400;
  const int32_t doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const int32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 306;  // 306: from 0000-03-01 to 0001-01-01
}

// "-0012.3400" -> "-12.34"; "0.0" and "-0" -> "0".
std::string NormaliseNumber(std::string S) {
  bool negative = false;
  if (!S.empty() && S[0] == '-') {
    negative = true;
    S.erase(0, 1);
  }
  std::string ip = S, fp;
  const size_t dot = S.find('.');
  if (dot != std::string::npos) {
    ip = S.substr(0, dot);
    fp = S.substr(dot + 1);
  }
  while (ip.size() > 1 && ip[0] == '0') ip.erase(0, 1);
  if (ip.empty()) ip = "0";
  while (!fp.empty() && fp.back() == '0') fp.pop_back();
  std::string out = ip;
  if (!fp.empty()) out += "." + fp;
  if (out == "0") negative = false;
  return negative ? "-" + out : out;
}

// The magnitude of a DECIMALN value (little-endian, 4 to 16 bytes) as text
// with Scale fraction digits.
std::string DecimalText(bool Positive, const uint8_t* P, size_t N, int32_t Scale) {
  unsigned __int128 m = 0;
  for (size_t i = N; i-- > 0;) m = (m << 8) | P[i];
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  while (static_cast<int32_t>(digits.size()) <= Scale) digits.insert(digits.begin(), '0');
  if (Scale > 0) digits.insert(digits.end() - Scale, '.');
  return NormaliseNumber((Positive ? "" : "-") + digits);
}

// A bounded reader over the reassembled request body.
class TWire {
 public:
  TWire(const Bytes& Body, size_t AParam) : Param(AParam), B(Body) {}
  const uint8_t* Take(size_t N) {
    if (B.size() - Pos < N) Finding("request ends inside a value", Param);
    const uint8_t* p = B.data() + Pos;
    Pos += N;
    return p;
  }
  uint64_t Le(size_t N) {
    const uint8_t* p = Take(N);
    uint64_t v = 0;
    for (size_t i = N; i-- > 0;) v = (v << 8) | p[i];
    return v;
  }
  bool AtEnd() const { return Pos == B.size(); }
  size_t Param;

 private:
  const Bytes& B;
  size_t Pos = 0;
};

// Reads a USHORTLEN or PLP value (after its TYPE_INFO); false for NULL.
bool ReadLongValue(TWire& W, bool PLP, Bytes& Out) {
  Out.clear();
  if (!PLP) {
    const uint64_t n = W.Le(2);
    if (n == 0xFFFF) return false;
    const uint8_t* p = W.Take(n);
    Out.assign(p, p + n);
    return true;
  }
  const uint64_t total = W.Le(8);
  if (total == ~uint64_t{0}) return false;
  for (;;) {
    const uint64_t n = W.Le(4);
    if (n == 0) break;
    const uint8_t* p = W.Take(n);
    Out.insert(Out.end(), p, p + n);
  }
  if (total != ~uint64_t{0} - 1 && total != Out.size()) Finding("PLP total length differs from its chunks", W.Param);
  return true;
}

void Expect(bool Ok, const char* What, size_t Param) {
  if (!Ok) Finding(What, Param);
}

// Reads one parameter and compares it with what was bound.
void CheckParam(TWire& W, const TBound& P, uint32_t Version) {
  const size_t i = W.Param;
  const uint64_t nameLen = W.Le(1);
  W.Take(nameLen * 2);
  const uint8_t status = *W.Take(1);
  Expect((status & ~0x01) == 0, "unexpected status flags", i);
  const uint8_t type = *W.Take(1);
  const bool collation = Version >= TDS_VERSION_71;
  switch (P.Kind) {
    case kTinyInt:
    case kSmallInt:
    case kInt:
    case kBigInt: {
      static const uint8_t widths[] = {1, 2, 4, 8};
      const uint8_t width = widths[P.Kind - kTinyInt];
      Expect(type == INTNTYPE && W.Le(1) == width, "integer TYPE_INFO", i);
      const uint64_t len = W.Le(1);
      if (P.IsNull) return Expect(len == 0, "NULL integer has a value", i);
      Expect(len == width, "integer length", i);
      uint64_t raw = W.Le(width);
      int64_t v = static_cast<int64_t>(raw);
      if (width < 8 && P.Kind != kTinyInt && (raw >> (width * 8 - 1)) != 0) v = static_cast<int64_t>(raw) - (int64_t{1} << (width * 8));
      return Expect(v == P.Int, "integer value changed", i);
    }
    case kBit: {
      Expect(type == BITNTYPE && W.Le(1) == 1, "bit TYPE_INFO", i);
      const uint64_t len = W.Le(1);
      if (P.IsNull) return Expect(len == 0, "NULL bit has a value", i);
      Expect(len == 1, "bit length", i);
      return Expect(W.Le(1) == static_cast<uint64_t>(P.Int), "bit value changed", i);
    }
    case kFloat:
    case kReal: {
      const uint8_t width = P.Kind == kFloat ? 8 : 4;
      Expect(type == FLTNTYPE && W.Le(1) == width, "float TYPE_INFO", i);
      const uint64_t len = W.Le(1);
      if (P.IsNull) return Expect(len == 0, "NULL float has a value", i);
      Expect(len == width, "float length", i);
      const uint64_t raw = W.Le(width);
      double v;
      if (width == 8) {
        std::memcpy(&v, &raw, 8);
      } else {
        const uint32_t r32 = static_cast<uint32_t>(raw);
        float f;
        std::memcpy(&f, &r32, 4);
        v = f;
      }
      return Expect(std::memcmp(&v, &P.Float, 8) == 0, "float value changed", i);
    }
    case kNVarChar:
    case kVarChar:
    case kVarBinary: {
      const uint8_t want = P.Kind == kNVarChar ? NVARCHARTYPE : P.Kind == kVarChar ? BIGVARCHRTYPE : BIGVARBINTYPE;
      Expect(type == want, "variable-length type", i);
      const uint64_t maxLen = W.Le(2);
      if (P.Kind != kVarBinary && collation) W.Take(5);
      Bytes got;
      const bool present = ReadLongValue(W, maxLen == 0xFFFF, got);
      if (P.IsNull) return Expect(!present, "NULL value was sent as a value", i);
      Expect(present, "value was sent as NULL", i);
      if (maxLen != 0xFFFF) Expect(got.size() <= maxLen, "value longer than its declared maximum", i);
      return Expect(got == P.Data, "bytes of the value changed", i);
    }
    case kDecimal: {
      Expect(type == DECIMALNTYPE || type == NUMERICNTYPE, "decimal type", i);
      const uint64_t maxLen = W.Le(1);
      const uint64_t precision = W.Le(1);
      const int32_t scale = static_cast<int32_t>(W.Le(1));
      Expect(precision >= 1 && precision <= 38 && scale <= static_cast<int32_t>(precision), "decimal precision", i);
      const uint64_t len = W.Le(1);
      Expect(len <= maxLen, "decimal longer than its maximum", i);
      if (P.IsNull) return Expect(len == 0, "NULL decimal has a value", i);
      Expect(len == 5 || len == 9 || len == 13 || len == 17, "decimal length", i);
      const bool positive = W.Le(1) == 1;
      const uint8_t* m = W.Take(len - 1);
      return Expect(DecimalText(positive, m, len - 1, scale) == P.Number, "decimal value changed", i);
    }
    case kDate: {
      Expect(type == DATENTYPE, "date type", i);
      const uint64_t len = W.Le(1);
      if (P.IsNull) return Expect(len == 0, "NULL date has a value", i);
      Expect(len == 3, "date length", i);
      return Expect(static_cast<int32_t>(W.Le(3)) == P.Days, "date value changed", i);
    }
    case kGuid: {
      Expect(type == GUIDTYPE && W.Le(1) == 16, "GUID TYPE_INFO", i);
      const uint64_t len = W.Le(1);
      if (P.IsNull) return Expect(len == 0, "NULL GUID has a value", i);
      Expect(len == 16, "GUID length", i);
      const uint8_t* g = W.Take(16);
      return Expect(Bytes(g, g + 16) == P.Data, "GUID bytes changed", i);
    }
    default:
      Finding("kind", i);
  }
}

// Draws one parameter from the input: its reference, its value and what the
// reader must find.
void DrawParam(TInput& In, uint32_t Version, TTDSParamRef& Ref, Variant& Value, TBound& B) {
  const uint8_t k = In.Byte();
  B.Kind = static_cast<TKind>((k & 0x7F) % kKindCount);
  if (B.Kind == kDate && Version < TDS_VERSION_73) B.Kind = kInt;
  B.IsNull = (k & 0x80) != 0;
  Ref.Direction = pdInput;
  Ref.IsBound = true;
  Ref.UserType = 0;
  auto Int = [&](size_t Width) {
    uint64_t v = 0;
    for (size_t j = 0; j < Width; ++j) v |= static_cast<uint64_t>(In.Byte()) << (8 * j);
    return v;
  };
  switch (B.Kind) {
    case kTinyInt:
      Ref.TdsType = INTNTYPE;
      Ref.UserType = TDS_UT_TINYINT;
      B.Int = static_cast<int64_t>(Int(1));
      Value = Variant(static_cast<int32_t>(B.Int));
      break;
    case kSmallInt:
      Ref.TdsType = INTNTYPE;
      Ref.UserType = TDS_UT_SMALLINT;
      B.Int = static_cast<int16_t>(Int(2));
      Value = Variant(static_cast<int32_t>(B.Int));
      break;
    case kInt:
      Ref.TdsType = INTNTYPE;
      Ref.UserType = TDS_UT_INT;
      B.Int = static_cast<int32_t>(Int(4));
      Value = Variant(static_cast<int32_t>(B.Int));
      break;
    case kBigInt:
      Ref.TdsType = INTNTYPE;
      Ref.UserType = TDS_UT_BIGINT;
      B.Int = static_cast<int64_t>(Int(8));
      Value = Variant(static_cast<long long>(B.Int));
      break;
    case kBit:
      Ref.TdsType = BITNTYPE;
      B.Int = In.Byte() & 1;
      Value = Variant(B.Int != 0);
      break;
    case kFloat:
    case kReal: {
      Ref.TdsType = FLTNTYPE;
      if (B.Kind == kReal) {
        Ref.UserType = TDS_UT_REAL;
        const uint32_t r = static_cast<uint32_t>(Int(4));
        float f;
        std::memcpy(&f, &r, 4);
        B.Float = std::isnan(f) ? 0.0 : static_cast<double>(f);
      } else {
        const uint64_t r = Int(8);
        std::memcpy(&B.Float, &r, 8);
        if (std::isnan(B.Float)) B.Float = 0.0;
      }
      Value = Variant(B.Float);
      break;
    }
    case kNVarChar: {
      Ref.TdsType = NVARCHARTYPE;
      const size_t n = In.Word() % 4600;
      WideString w;
      for (size_t j = 0; j < n && In.Left() > 0; ++j) w.push_back(static_cast<WideChar>(In.Word()));
      for (WideChar c : w) {
        B.Data.push_back(static_cast<uint8_t>(c));
        B.Data.push_back(static_cast<uint8_t>(c >> 8));
      }
      Value = Variant(w);
      break;
    }
    case kVarChar: {
      // Plain ASCII, which every code page holds unchanged.
      Ref.TdsType = BIGVARCHRTYPE;
      const size_t n = In.Word() % 9000;
      std::string s;
      for (size_t j = 0; j < n && In.Left() > 0; ++j) s.push_back(static_cast<char>(0x20 + In.Byte() % 0x5F));
      B.Data.assign(s.begin(), s.end());
      Value = Variant(s);
      break;
    }
    case kVarBinary: {
      Ref.TdsType = BIGVARBINTYPE;
      B.Data = In.Take(In.Word() % 9000);
      Value = Variant::FromBytes(B.Data);
      break;
    }
    case kDecimal: {
      Ref.TdsType = DECIMALNTYPE;
      const uint8_t shape = In.Byte();
      const int32_t digits = 1 + shape % 38;
      const int32_t scale = (shape >> 6) == 0 ? 0 : In.Byte() % (digits + 1);
      std::string s = (In.Byte() & 1) ? "-" : "";
      for (int32_t j = 0; j < digits; ++j) {
        if (j == digits - scale) s += j == 0 ? "0." : ".";
        s.push_back(static_cast<char>('0' + In.Byte() % 10));
      }
      B.Number = NormaliseNumber(s);
      Value = Variant(StrToBcd(s));
      break;
    }
    case kDate: {
      Ref.TdsType = DATENTYPE;
      TSQLTimeStamp ts;
      ts.Year = static_cast<uint16_t>(1 + In.Word() % 9999);
      ts.Month = static_cast<uint16_t>(1 + In.Byte() % 12);
      ts.Day = static_cast<uint16_t>(1 + In.Byte() % 28);
      B.Days = DaysFromCivil(ts.Year, ts.Month, ts.Day);
      Value = VarSQLTimeStampCreate(ts);
      break;
    }
    case kGuid: {
      Ref.TdsType = GUIDTYPE;
      Bytes g = In.Take(16);
      g.resize(16, 0);
      // The text form puts the first three groups in big-endian order; the
      // wire keeps them little-endian.
      B.Data = g;
      Value = Variant(TDSGuidToStr(g.data(), false));
      break;
    }
    default:
      break;
  }
  if (B.IsNull) Value = Variant::Null();
}

struct TValues {
  std::vector<Variant> Items;
  Variant* Get(int32_t Idx, int32_t) { return &Items.at(static_cast<size_t>(Idx)); }
};

// The bodies of the sent packets, checked as RPC packets with one end of
// message on the last.
Bytes RequestBody(const Bytes& Sent) {
  Bytes body;
  size_t off = 0;
  bool ended = false;
  while (off < Sent.size()) {
    if (ended) Finding("bytes after the end of message", 0);
    if (Sent.size() - off < 8) Finding("cut packet header", 0);
    const uint8_t* h = Sent.data() + off;
    const size_t len = (static_cast<size_t>(h[2]) << 8) | h[3];
    if (h[0] != TDS_PKT_RPC || len < 8 || Sent.size() - off < len) Finding("packet header", 0);
    ended = (h[1] & 1) != 0;
    body.insert(body.end(), h + 8, h + len);
    off += len;
  }
  if (!ended) Finding("no end of message", 0);
  return body;
}

}  // namespace
}  // namespace tavrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tavrin;
  using namespace tavrin::fuzz;
  TInput in(Data, Size);
  const uint32_t version = PickVersion(in.Byte());
  static const int32_t packetSizes[] = {512, 4096, 8000, 32767};
  const int32_t packetSize = packetSizes[in.Byte() & 3];
  const size_t count = 1 + in.Byte() % 8;

  TMemoryProtocol protocol(1);
  protocol.SetTDSVersion(version);
  protocol.SetPacketSize(packetSize);
  protocol.LoginAcknowledged = true;
  protocol.SetCodePage(1252);
  static const uint8_t kLatin1[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};
  protocol.DefaultCollation = TTDSCollation::FromBytes(kLatin1);
  // The reply: one DONE, so the call completes.
  Bytes done = {0xFD, 0, 0, 0, 0, 0, 0, 0, 0};
  if (version >= TDS_VERSION_72) done.insert(done.end(), 4, 0);
  TSplitter split(7);
  protocol.Load(FrameReply(done, split, 4088));
  protocol.Transport().Capture = true;

  TValues values;
  std::vector<TBound> bound(count);
  auto ctx = std::make_unique<TTDS7CommandContext>(&protocol);
  ctx->NoReadAhead = true;
  ctx->OnParamGetValue = TTDSOnParamGetValue::Bind<&TValues::Get>(&values);
  for (size_t i = 0; i < count; ++i) {
    TTDSParamRef r;
    r.Idx = static_cast<int32_t>(i);
    Variant v;
    DrawParam(in, version, r, v, bound[i]);
    values.Items.push_back(std::move(v));
    ctx->ParamRefs.push_back(r);
  }
  TTDS7RequestWriter writer(*ctx);
  try {
    writer.ExecuteProc("p");
  } catch (const Exception& e) {
    // Only what this version cannot carry may be refused: long values
    // before PLP existed.
    NoteRefusal("rpc_params", e.Message());
    bool longValue = false;
    for (const TBound& b : bound)
      longValue |= !b.IsNull && (b.Kind == kNVarChar || b.Kind == kVarChar || b.Kind == kVarBinary) && b.Data.size() > 8000;
    if (version >= TDS_VERSION_72 || !longValue) {
      std::fprintf(stderr, "rpc_params: refused a value it can send: %s\n", e.Message().c_str());
      std::abort();
    }
    return 0;
  }

  const Bytes body = RequestBody(protocol.Transport().Written);
  TWire w(body, 0);
  if (version >= TDS_VERSION_72) {
    const uint64_t total = w.Le(4);
    if (total < 4) Finding("ALL_HEADERS length", 0);
    w.Take(total - 4);
  }
  if (w.Le(2) != 1 || w.Le(2) != 'p') Finding("procedure name", 0);
  w.Le(2);  // option flags
  for (size_t i = 0; i < count; ++i) {
    w.Param = i;
    CheckParam(w, bound[i], version);
  }
  if (!w.AtEnd()) Finding("bytes after the last parameter", count);
  return 0;
}
