// The converters between the five date and time types (dtDate, dtTime,
// dtDateTime, dtSQLTimeStamp, dtSQLTimeStampOffset), and from them to the
// byte forms, blobs and variants. The text and memo destinations are in
// converters_datetime_text.cpp.
// Write rule of the date-to-date conversions: a status and a (repaired)
// value are worked out first; the value is written when the status is
// csSuccess or errors are ignored, the status returned either way. The
// conversion exceptions of the date routines (a day number <= 0 where a
// TDateTime is made, fields that do not encode) pass to the caller. Offsets
// written are the local ones in force at the value converted.
#include "base/rtl_datetime.h"
#include "memdata/sql_timestamp.h"
#include "typemap/numeric_converter_steps.h"

namespace tavrin {

namespace {

using Prim = TDataConverterPrimitives;

bool Writes(TConvertStatus st, const TConvertInfo& c) { return st == csSuccess || c.IgnoreConvertErrors; }

constexpr int32_t kLastDayNumber = 3652059;  // 9999-12-31

// A1 / A2: the pair of a dtDate / dtTime source, repaired to (693594, 0).
// A day beyond 9999-12-31 has no calendar date either.
TConvertStatus DateSource(const TConvertInfo& c, TTimeStamp& ts) {
  const int32_t d = Load<int32_t>(c.Source);
  if (d > 0 && d <= kLastDayNumber) {
    ts = TTimeStamp{0, d};
    return csSuccess;
  }
  ts = TTimeStamp{0, DateDelta};
  return csInvalidDateTimeValue;
}

TConvertStatus TimeSource(const TConvertInfo& c, TTimeStamp& ts) {
  const int32_t t = Load<int32_t>(c.Source);
  if (t >= 0) {
    ts = TTimeStamp{t, DateDelta};
    return csSuccess;
  }
  ts = TTimeStamp{0, DateDelta};
  return csInvalidDateTimeValue;
}

// A3 step 1-2.
TConvertStatus DateTimeSource(const TConvertInfo& c, TTimeStamp& ts) {
  return Prim::DateTimeValueToTimeStamp(Load<double>(c.Source), ts);
}

// A4 steps 1-2 / A5 steps 1-5.
TConvertStatus StampSource(const TConvertInfo& c, TTimeStamp& ts) {
  return Prim::SQLTimeStampToTimeStamp(Load<TSQLTimeStamp>(c.Source), ts);
}

TConvertStatus OffsetStampSource(const TConvertInfo& c, TTimeStamp& ts) {
  return Prim::SQLTimeStampOffsetToTimeStamp(Load<TSQLTimeStampOffset>(c.Source), ts);
}

using SourceFn = TConvertStatus (*)(const TConvertInfo&, TTimeStamp&);

template <SourceFn Source>
TConvertStatus ToDate(TConvertInfo& c) {
  TTimeStamp ts;
  TConvertStatus st = Source(c, ts);
  if (st == csSuccess && ts.Time != 0) st = csDataTruncated;
  if (Writes(st, c)) Store<int32_t>(c.Dest, ts.Date);
  return st;
}

template <SourceFn Source>
TConvertStatus ToTime(TConvertInfo& c) {
  TTimeStamp ts;
  TConvertStatus st = Source(c, ts);
  if (st == csSuccess && ts.Date != 0 && ts.Date != DateDelta) st = csDataTruncated;
  if (Writes(st, c)) Store<int32_t>(c.Dest, ts.Time);
  return st;
}

template <SourceFn Source>
TConvertStatus ToDateTime(TConvertInfo& c) {
  TTimeStamp ts;
  const TConvertStatus st = Source(c, ts);
  if (Writes(st, c)) Store<double>(c.Dest, TimeStampToMSecs(ts));
  return st;
}

template <SourceFn Source>
TConvertStatus ToSQLTimeStamp(TConvertInfo& c) {
  TTimeStamp ts;
  const TConvertStatus st = Source(c, ts);
  if (!Writes(st, c)) return st;
  TSQLTimeStamp out;
  Prim::TimeStampToSQLTimeStamp(ts, out);  // a day number of 0 raises
  Store(c.Dest, out);
  return st;
}

template <SourceFn Source>
TConvertStatus ToSQLTimeStampOffset(TConvertInfo& c) {
  TTimeStamp ts;
  const TConvertStatus st = Source(c, ts);
  if (!Writes(st, c)) return st;
  TSQLTimeStampOffset out;
  Prim::TimeStampToSQLTimeStampOffset(ts, out);
  Store(c.Dest, out);
  return st;
}

template <int N, TDataType D>
TConvertStatus ToBytes(TConvertInfo& c) {
  return numconv::PutBytes<D>(c, c.Source, N);
}

}  // namespace

// ---- dtDate (A1) ----------------------------------------------------------------
TConvertStatus TDataConverters::DateToDateTime(TConvertInfo& c) { return ToDateTime<DateSource>(c); }
TConvertStatus TDataConverters::DateToSQLTimeStamp(TConvertInfo& c) { return ToSQLTimeStamp<DateSource>(c); }
TConvertStatus TDataConverters::DateToSQLTimeStampOffset(TConvertInfo& c) {
  return ToSQLTimeStampOffset<DateSource>(c);
}

// ---- dtTime (A2) ----------------------------------------------------------------
TConvertStatus TDataConverters::TimeToDateTime(TConvertInfo& c) { return ToDateTime<TimeSource>(c); }
TConvertStatus TDataConverters::TimeToSQLTimeStamp(TConvertInfo& c) { return ToSQLTimeStamp<TimeSource>(c); }
TConvertStatus TDataConverters::TimeToSQLTimeStampOffset(TConvertInfo& c) {
  return ToSQLTimeStampOffset<TimeSource>(c);
}

// ---- dtDateTime (A3) ------------------------------------------------------------
TConvertStatus TDataConverters::DateTimeToDate(TConvertInfo& c) { return ToDate<DateTimeSource>(c); }
TConvertStatus TDataConverters::DateTimeToTime(TConvertInfo& c) { return ToTime<DateTimeSource>(c); }
TConvertStatus TDataConverters::DateTimeToSQLTimeStamp(TConvertInfo& c) { return ToSQLTimeStamp<DateTimeSource>(c); }
TConvertStatus TDataConverters::DateTimeToSQLTimeStampOffset(TConvertInfo& c) {
  return ToSQLTimeStampOffset<DateTimeSource>(c);
}

// ---- dtSQLTimeStamp (A4) --------------------------------------------------------
TConvertStatus TDataConverters::SQLTimeStampToDate(TConvertInfo& c) { return ToDate<StampSource>(c); }
TConvertStatus TDataConverters::SQLTimeStampToTime(TConvertInfo& c) { return ToTime<StampSource>(c); }
TConvertStatus TDataConverters::SQLTimeStampToDateTime(TConvertInfo& c) { return ToDateTime<StampSource>(c); }

// The validated (or replaced) stamp itself, with the local offset at it.
TConvertStatus TDataConverters::SQLTimeStampToSQLTimeStampOffset(TConvertInfo& c) {
  TSQLTimeStamp copy;
  const TConvertStatus st = CopyCheckedSQLTimeStamp(Load<TSQLTimeStamp>(c.Source), copy);
  if (!Writes(st, c)) return st;
  TSQLTimeStampOffset out;
  AddLocalOffset(copy, out);
  Store(c.Dest, out);
  return st;
}

// ---- dtSQLTimeStampOffset (A5) ---------------------------------------------------
TConvertStatus TDataConverters::SQLTimeStampOffsetToDate(TConvertInfo& c) { return ToDate<OffsetStampSource>(c); }
TConvertStatus TDataConverters::SQLTimeStampOffsetToTime(TConvertInfo& c) { return ToTime<OffsetStampSource>(c); }
TConvertStatus TDataConverters::SQLTimeStampOffsetToDateTime(TConvertInfo& c) {
  return ToDateTime<OffsetStampSource>(c);
}

// Checked first (stamp, then TimeZoneMinute), then shifted to local time
// with its own, possibly corrected, offset.
TConvertStatus TDataConverters::SQLTimeStampOffsetToSQLTimeStamp(TConvertInfo& c) {
  TSQLTimeStampOffset copy;
  TConvertStatus st = CopyCheckedSQLTimeStampOffset(Load<TSQLTimeStampOffset>(c.Source), copy);
  if (!Writes(st, c)) return st;
  TSQLTimeStamp out;
  st = MaxStatus(st, SQLTimeStampOffsetToLocal(copy, out));
  if (!Writes(st, c)) return st;
  Store(c.Dest, out);
  return st;
}

// ---- raw bytes (A7) ----------------------------------------------------------------
#define TAVRIN_DATETIME_TO_BYTES(Name, N)                                                                         \
  TConvertStatus TDataConverters::Name##ToBytes(TConvertInfo& c) { return ToBytes<N, dtBytes>(c); }             \
  TConvertStatus TDataConverters::Name##ToVarBytes(TConvertInfo& c) { return ToBytes<N, dtVarBytes>(c); }       \
  TConvertStatus TDataConverters::Name##ToExtBytes(TConvertInfo& c) { return ToBytes<N, dtExtBytes>(c); }       \
  TConvertStatus TDataConverters::Name##ToExtVarBytes(TConvertInfo& c) { return ToBytes<N, dtExtVarBytes>(c); } \
  TConvertStatus TDataConverters::Name##ToBlob(TConvertInfo& c) { return ToBytes<N, dtBlob>(c); }

TAVRIN_DATETIME_TO_BYTES(Date, 4)
TAVRIN_DATETIME_TO_BYTES(Time, 4)
TAVRIN_DATETIME_TO_BYTES(DateTime, 8)
TAVRIN_DATETIME_TO_BYTES(SQLTimeStamp, 16)
TAVRIN_DATETIME_TO_BYTES(SQLTimeStampOffset, 20)

#undef TAVRIN_DATETIME_TO_BYTES

// ---- variants (A8) ----------------------------------------------------------------
// dtDate and dtTime are not validated first: a day number <= 0 or negative
// milliseconds raise the timestamp conversion error.
TConvertStatus TDataConverters::DateToVariant(TConvertInfo& c) {
  const TDateTime v = TimeStampToDateTime(TTimeStamp{0, Load<int32_t>(c.Source)});
  return numconv::PutVariant(c, Variant::FromDate(v));
}

TConvertStatus TDataConverters::TimeToVariant(TConvertInfo& c) {
  const TDateTime v = TimeStampToDateTime(TTimeStamp{Load<int32_t>(c.Source), DateDelta});
  return numconv::PutVariant(c, Variant::FromDate(v));
}

TConvertStatus TDataConverters::DateTimeToVariant(TConvertInfo& c) {
  TTimeStamp ts;
  const TConvertStatus st = DateTimeValueToTimeStamp(Load<double>(c.Source), ts);
  if (!Writes(st, c)) return st;
  numconv::PutVariant(c, Variant::FromDate(TimeStampToDateTime(ts)));  // a day number of 0 raises
  return st;
}

}  // namespace tavrin
