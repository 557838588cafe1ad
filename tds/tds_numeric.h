// DECIMAL and NUMERIC values as the TDS wire carries them (DB_NUMERIC:
// precision, scale, sign byte, 16-byte little-endian magnitude) and their
// conversions to and from the run-time's packed decimal and to a float.
// The arithmetic is fixed 128-bit: a magnitude never exceeds 16 bytes, and a
// packed decimal whose digits need more fails with "Numeric overflow"
// without touching the output record.
#pragma once

#include <cstdint>

#include "base/rtl_bcd.h"

namespace tavrin {

struct DB_NUMERIC {
  uint8_t Precision = 0;
  uint8_t Scale = 0;
  uint8_t Sign = 1;  // 1 positive or zero, 0 negative
  uint8_t Val[16] = {};
};
using PDBNumeric = DB_NUMERIC*;

// Packed decimal of a numeric. A zero magnitude gives the zero decimal of
// precision 8 and scale 2. The precision is the numeric's, widened when its
// magnitude has more digits (so no digit is ever dropped).
void NumericToBcd(TBcd& Bcd, const DB_NUMERIC& Numeric);
// Float of a numeric: at most 16 leading digits as an integer, the next two
// as a fraction, the rest only through the exponent.
double NumericToDouble(const DB_NUMERIC& Numeric);
// True when the magnitude has at most Precision decimal digits.
bool NumericFitsPrecision(const DB_NUMERIC& Numeric);
// Numeric of a packed decimal; EConvertError "Numeric overflow" when its
// digits need more than 16 magnitude bytes.
void BcdToNumeric(DB_NUMERIC& Numeric, const TBcd& Bcd);

}  // namespace tavrin
