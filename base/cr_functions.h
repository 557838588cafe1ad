// The shared function library: packed-decimal helpers for the converters,
// 8-bit text routines (positions count from 1), hexadecimal and GUID text,
// the class-membership test that works across copies of a class, variant
// arrays from bounds, the argument exceptions and small thread routines.
// Tick counts, time-zone offsets and HTTP dates are in cr_functions_time.h.
// Every routine is a pure function of its arguments (the class-test hook is
// fixed before any code runs) and may be called from any thread.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/rtl_bcd.h"
#include "base/rtl_classes.h"
#include "base/rtl_exception.h"
#include "base/rtl_threads.h"
#include "base/rtl_types.h"
#include "base/rtl_variant.h"

namespace tavrin {

// ---------------------------------------------------------------------------
// Exceptions.

TAVRIN_DECLARE_EXCEPTION(EArgumentException, Exception)
TAVRIN_DECLARE_EXCEPTION(EArgumentOutOfRangeException, EArgumentException)

// ---------------------------------------------------------------------------
// Threads and events.

// A method run through the main-thread synchronisation.
using TThreadMethod = TMethod<void()>;

// A new manual-reset event in the given state.
std::unique_ptr<TEvent> CreateEvent(bool InitialState);
// True on the thread that loaded the library.

bool IsMainThread() noexcept;
bool IsCurrentThread(std::thread::id ThreadId) noexcept;
// Runs Method on the main thread: at once there; elsewhere the caller blocks
// until the main thread has run it while pumping (TThread::CheckSynchronize).
// An exception from Method is raised again in the caller.
void SynchronizeMethod(const TThreadMethod& Method);
// SameMethod (same code, same object) is declared with TMethod in rtl_classes.h.

// ---------------------------------------------------------------------------
// Class test.
//
// IsClass is the process-wide test the library uses in place of the
// language's type test. It compares class names along the parent chain
// (IsClassByName), so an object made from another copy of a class with the
// same name counts as an instance. A missing object is never an instance.

// The hook's form: the object's class (null for a missing object) and the class.
using TIsClassFunction = bool (*)(const TClassInfo* ObjClass, const TClassInfo& Class);

bool IsClass(const TObject* Obj, const TClassInfo& Class) noexcept;
bool IsClass(const Exception* Obj, const TClassInfo& Class) noexcept;
// Identity of the class descriptions along the parent chain.
bool IsClassByType(const TObject* Obj, const TClassInfo& Class) noexcept;
bool IsClassByType(const Exception* Obj, const TClassInfo& Class) noexcept;
// InheritsFromName (Obj, Class.Name).
bool IsClassByName(const TObject* Obj, const TClassInfo& Class) noexcept;
bool IsClassByName(const Exception* Obj, const TClassInfo& Class) noexcept;
// True when Obj's class or one of its parents is called ClassName (exact case).
bool InheritsFromName(const TObject* Obj, const std::string& ClassName) noexcept;
bool InheritsFromName(const Exception* Obj, const std::string& ClassName) noexcept;

// ---------------------------------------------------------------------------
// Numbers.

// 10^N (exact from the table for N <= 18).
double Power10(uint32_t N) noexcept;

// Digit positions from the first to the last non-zero digit (1000 gives 1,
// 10.50 gives 3); 0 for zero or a precision of 0.
int BcdPrecision(const TBcd& Value) noexcept;
// Decimal places up to the last non-zero decimal digit (12.340 gives 2); 0
// when the decimals are all zero or Places exceeds Precision.
int BcdScale(const TBcd& Value) noexcept;
// True when every decimal digit is zero.
bool IsBcdInteger(const TBcd& Value) noexcept;
// Copies Source into Dest with the given precision and places, keeping the
// decimal point in place: integer digits that do not fit on the left and
// decimals that do not fit on the right are cut (never rounded). Returns
// false when a dropped digit was not zero. A precision outside 1..64 or
// places above the precision return false and leave Dest untouched. A result
// whose digits are all zero carries no sign.
bool NormalizeBcd(const TBcd& Source, TBcd& Dest, int Precision, int Places) noexcept;
// The value of a variant as a decimal: integers exactly, single and double
// through the float's text, currency exactly, strings parsed with the default
// settings, decimals as they are. Other kinds raise EConvertError "Cannot
// convert type"; text that is no number raises the parser's EConvertError.
TBcd VarToBcd(const Variant& Value);
// The largest product of Value's prime factors 7, 5, 3, 2 (taken greedily, in
// that order) that stays below Limit; Limit itself as soon as a product hits it.
int32_t GreatestFactorNotAbove(int32_t Value, int32_t Limit) noexcept;

// ---------------------------------------------------------------------------
// Text (8-bit; positions from 1).

using TSysCharSet = std::bitset<256>;

std::string LeftStr(const std::string& S, int N);
// Position of SubStr in S at Offset or later; 0 when absent, when SubStr is
// empty or when Offset is below 1.
int PosEx(const std::string& SubStr, const std::string& S, int Offset = 1) noexcept;
// The quoted text at the start of S (doubled quotes made single) when S is a
// quoted text; S itself when it is not quoted at both ends.
std::string UnquoteStr(const std::string& S, char Quote);
std::string FillString(char C, int N);
WideString FillWideString(WideChar C, int N);
bool IsCharInSet(uint8_t C, const TSysCharSet& Set) noexcept;
// The parts of S between any bytes of Delimiters, empty parts included; an
// empty S gives no parts.
std::vector<std::string> SplitString(const std::string& S, const std::string& Delimiters);
// The text before the first Delimiter; S keeps the text after it. Without
// Delimiter in S (an empty Delimiter never occurs): all of S, and S empties.
std::string SplitFirst(std::string& S, const std::string& Delimiter);
std::string TextBefore(const std::string& S, const std::string& Delimiter);
// The byte at Index with CharLength 1; raises EArgumentOutOfRangeException
// "String index out of range (%d).  Must be >= %d and <= %d".
int GetCharAt(const std::string& S, int Index, int& CharLength);
// Index + 1; an Index outside 1..length fails an assertion (EAssertionFailed).
int NextCharIndex(const std::string& S, int Index);
// The number of bytes of a UTF-8 sequence cut off at the end of the buffer
// (0 when the buffer ends on a whole character).
int Utf8IncompleteTailLength(const uint8_t* Buffer, int Length) noexcept;

// ---------------------------------------------------------------------------
// Hexadecimal and GUID text.

// Two lower-case hex digits per byte.
std::string BytesToHex(const TBytes& Bytes);
std::string BytesToHex(const uint8_t* Bytes, size_t Count);
// Pairs joined by Separator[0]; an empty Separator raises Exception
// "Invalid input arguments".
std::string BytesToHexSep(const TBytes& Bytes, const std::string& Separator);
// Hex text to bytes, either case. An odd length makes the first character a
// byte of its own. The first pair with a character outside "0".."f" ends the
// conversion; the bytes after it stay 0.
TBytes HexToBytes(const std::string& Text);

struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};

  // The 16 bytes of the GUID record in memory: D1, D2, D3 little-endian, then D4.
  static TGUID FromBytes(const uint8_t* Bytes) noexcept;
  void ToBytes(uint8_t* Bytes) const noexcept;
  friend bool operator==(const TGUID& a, const TGUID& b) noexcept;
};

// 36 upper-case characters 8-4-4-4-12, or 38 with braces.
std::string GUIDToStr(const TGUID& GUID, bool WithBraces);
// The run-time's GUID text: "{" 8-4-4-4-12 upper-case hex digits "}".
std::string GUIDToString(const TGUID& GUID);
// Parses the braced 38-character text (hex digits of either case); raises
// EConvertError "'%s' is not a valid GUID value".
TGUID StringToGUID(const std::string& S);
// The same; false instead of an exception, GUID untouched on failure.
bool TryStrToGUID(const std::string& S, TGUID& GUID) noexcept;

// ---------------------------------------------------------------------------
// Variants.

// A variant array from Bounds (the low and the high bound of each dimension
// in turn) of element kind VarType. The run-time's arrays have one
// dimension; other bound counts raise EVariantError.
Variant VarArrayCreateInt(const std::vector<int32_t>& Bounds, TVarType VarType);

}  // namespace tavrin
