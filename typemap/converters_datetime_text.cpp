// The text forms of the five date and time types: the 30 converters into
// the four string types and the two memos. Each builds the text of its
// source with the format fitted to the destination, then copies it. An
// invalid source gives the empty text and its own status (which wins over
// the copier's). Only dtSQLTimeStamp text uses the record's FormatSettings;
// the others, offset stamps included, the process default settings.
// A string destination too short for the text is csValueOverflow, a memo
// csStringTruncated; a memo without a positive DestLen has no limit, so its
// format is not fitted.
#include "memdata/sql_timestamp.h"
#include "typemap/numeric_converter_steps.h"

namespace tavrin {

namespace {

using Prim = TDataConverterPrimitives;

template <TDataType D>
inline constexpr bool kIsMemo = D == dtMemo || D == dtWideMemo;

template <TDataType D>
std::string FittedFormat(const TConvertInfo& c) {
  if (kIsMemo<D> && c.DestLen <= 0) return c.Format;
  return Prim::CheckAMPMFormat(c.Format, c.DestLen);
}

template <TDataType D>
TConvertStatus Put(TConvertInfo& c, TConvertStatus own, const std::string& text) {
  TConvertStatus st;
  if constexpr (kIsMemo<D>)
    st = numconv::PutMemo<D, false>(c, text);
  else
    st = numconv::PutPlainText<D>(c, text);
  return numconv::FirstFailure(own, st);
}

template <TDataType D>
TConvertStatus DateText(TConvertInfo& c) {
  std::string text;
  const TConvertStatus own = Prim::DateToText(Load<int32_t>(c.Source), FittedFormat<D>(c), text);
  return Put<D>(c, own, text);
}

template <TDataType D>
TConvertStatus TimeText(TConvertInfo& c) {
  std::string text;
  const TConvertStatus own = Prim::TimeToText(Load<int32_t>(c.Source), FittedFormat<D>(c), text);
  return Put<D>(c, own, text);
}

template <TDataType D>
TConvertStatus DateTimeText(TConvertInfo& c) {
  std::string text;
  const TConvertStatus own = Prim::DateTimeToText(Load<double>(c.Source), FittedFormat<D>(c), text);
  return Put<D>(c, own, text);
}

// Not validated; fields the formatter cannot show raise as it does.
template <TDataType D>
TConvertStatus StampText(TConvertInfo& c) {
  std::string text;
  const TFormatSettings& fs = c.FormatSettings ? *c.FormatSettings : DefaultFormatSettings();
  Prim::SQLTimeStampToText(Load<TSQLTimeStamp>(c.Source), c.SourceScale, text, FittedFormat<D>(c), fs);
  return Put<D>(c, csSuccess, text);
}

// The fields as stored (no shift to local time), then the offset.
template <TDataType D>
TConvertStatus OffsetStampText(TConvertInfo& c) {
  std::string text;
  Prim::SQLTimeStampOffsetToText(Load<TSQLTimeStampOffset>(c.Source), c.SourceScale, text, FittedFormat<D>(c));
  return Put<D>(c, csSuccess, text);
}

}  // namespace

#define TAVRIN_DATETIME_TEXT(Name, Builder)                                                                       \
  TConvertStatus TDataConverters::Name##ToString(TConvertInfo& c) { return Builder<dtString>(c); }               \
  TConvertStatus TDataConverters::Name##ToExtString(TConvertInfo& c) { return Builder<dtExtString>(c); }         \
  TConvertStatus TDataConverters::Name##ToWideString(TConvertInfo& c) { return Builder<dtWideString>(c); }       \
  TConvertStatus TDataConverters::Name##ToExtWideString(TConvertInfo& c) { return Builder<dtExtWideString>(c); } \
  TConvertStatus TDataConverters::Name##ToMemo(TConvertInfo& c) { return Builder<dtMemo>(c); }                   \
  TConvertStatus TDataConverters::Name##ToWideMemo(TConvertInfo& c) { return Builder<dtWideMemo>(c); }

TAVRIN_DATETIME_TEXT(Date, DateText)
TAVRIN_DATETIME_TEXT(Time, TimeText)
TAVRIN_DATETIME_TEXT(DateTime, DateTimeText)
TAVRIN_DATETIME_TEXT(SQLTimeStamp, StampText)
TAVRIN_DATETIME_TEXT(SQLTimeStampOffset, OffsetStampText)

#undef TAVRIN_DATETIME_TEXT

}  // namespace tavrin
