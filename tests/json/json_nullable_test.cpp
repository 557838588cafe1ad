// Nullable values, the serialised list's ownership, and the ISO-style
// date-time text against Python's datetime.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "base/rtl_exception.h"
#include "json/json_nullable.h"
#include "json/json_test_util.h"

namespace tavrin::json {
namespace {

// Counts Clear calls, to see which paths reset the value.
class CountingNullable : public TScalarNullable<int64_t> {
  TAVRIN_CLASS(CountingNullable, TNullable)
  int clears = 0;
  // Counts first and then calls the base, so the value is still reset and the test observes the
  // real behaviour.
  void Clear() override {
    ++clears;
    TScalarNullable::Clear();
  }
};

// The null flag and the value are stored separately. Turning null keeps the old value, and leaving
// null through the flag resets it.
TEST(Nullable, NullFlagAndStoredValue) {
  CountingNullable n;
  EXPECT_TRUE(n.IsNull());
  n.SetValue(5);
  EXPECT_FALSE(n.IsNull());
  EXPECT_EQ(n.Value(), 5);
  // SetValue on a null object clears once on the way out of null. The clearing has to come before
  // the new value is stored, or 5 would be wiped again.
  EXPECT_EQ(n.clears, 1);
  n.SetValue(5);  // already there: nothing happens
  EXPECT_EQ(n.clears, 1);
  n.SetIsNull(true);
  EXPECT_TRUE(n.IsNull());
  EXPECT_EQ(n.Value(), 5);  // kept
  n.SetIsNull(false);
  EXPECT_FALSE(n.IsNull());
  EXPECT_EQ(n.Value(), 0);  // reset
  // One call came from the first SetValue and one from SetIsNull(false). Setting the flag to true
  // added none.
  EXPECT_EQ(n.clears, 2);

  DoubleNullable d;
  d.SetValue(std::numeric_limits<double>::quiet_NaN());
  d.SetValue(std::numeric_limits<double>::quiet_NaN());  // a NaN never equals: set again
  EXPECT_TRUE(std::isnan(d.Value()));
  StringNullable s;
  s.SetValue("x");
  EXPECT_EQ(s.Value(), "x");
  s.SetIsNull(true);
  s.SetIsNull(false);
  // Same rule as for the integer: dropping the flag after a null gives the type's empty value and
  // not the old "x".
  EXPECT_EQ(s.Value(), "");

  // This class derives nullness from the array's length, so SetIsNull has no visible effect in
  // either direction.
  TIntArrNullable array;
  array.SetIsNull(false);
  EXPECT_TRUE(array.IsNull());  // empty means null, whatever the flag
  array.Value = {1, 2};
  EXPECT_FALSE(array.IsNull());
  array.SetIsNull(true);
  EXPECT_FALSE(array.IsNull());  // the array decides
}

TEST(Nullable, AssignCopiesFlagAndValueOrOnlyNullsWithoutSource) {
  IntegerNullable source, target;
  source.SetValue(7);
  target.Assign(&source);
  EXPECT_FALSE(target.IsNull());
  EXPECT_EQ(target.Value(), 7);
  target.Assign(nullptr);
  // Without a source, Assign sets the flag and leaves the stored 7 alone, just as SetIsNull(true)
  // does.
  EXPECT_TRUE(target.IsNull());
  EXPECT_EQ(target.Value(), 7);

  TIntArrNullable a, b;
  a.Value = {3};
  b.Assign(&a);
  EXPECT_EQ(b.Value, (TIntArr{3}));
  b.Assign(nullptr);
  // The array variant has no separate flag that counts, so assigning nothing leaves its contents,
  // and with them its state, as they were.
  EXPECT_EQ(b.Value, (TIntArr{3}));
}

class TItem : public TSerializedObject {
  TAVRIN_CLASS(TItem, TSerializedObject)
  int32_t Id = 0;
};

TEST(SerializedList, OwningListsFreeTheItemsTheyLose) {
  TSerializedList list(TSerializedObjectClass::Of<TItem>());
  EXPECT_TRUE(list.OwnsObjects);
  EXPECT_STREQ(list.ItemClass().ClassName(), "TItem");
  // Add takes a raw pointer and the list becomes the owner, so the unique_ptr must let go first or
  // the item would be deleted twice.
  list.Add(list.ItemClass().Create().release());
  list.Add(list.ItemClass().Create().release());
  list.Delete(0);  // freed (the sanitizer build reports a leak otherwise)
  EXPECT_EQ(list.Count(), 1);

  // This item lives on the stack, so a list that owned it would call delete on memory that did not
  // come from new. It is declared before the list and thus outlives it.
  TItem kept;
  TSerializedList borrowing(TSerializedObjectClass::Of<TItem>());
  // Must be switched off before anything is removed, because ownership is on by default.
  borrowing.OwnsObjects = false;
  borrowing.Add(&kept);
  borrowing.Clear();
  kept.Id = 1;  // still alive
  EXPECT_EQ(kept.Id, 1);
}

TEST(IsoDateTime, FixedPositionsAndWholeSeconds) {
  // The text ends in ".000" whatever the milliseconds were; the 456 is dropped, not rounded.
  EXPECT_EQ(FormatIsoDateTime(EncodeDateTime(2020, 1, 2, 10, 20, 30, 456)), "2020-01-02T10:20:30.000");
  // Only the first 19 characters count. The .999 is ignored, and the +02:00 does not shift the
  // hour.
  EXPECT_EQ(ParseIsoDateTime("2020-01-02T10:20:30.999+02:00"), EncodeDateTime(2020, 1, 2, 10, 20, 30, 0));
  EXPECT_EQ(ParseIsoDateTime(""), 0);
  // The day before the TDateTime zero date of 1899-12-30, so the day part is negative. Parser and
  // encoder must agree on how the 6:00 fraction joins it.
  EXPECT_EQ(ParseIsoDateTime("1899-12-29T06:00:00"), EncodeDateTime(1899, 12, 29, 6, 0, 0, 0));
  // A thirteenth month, a letter among the digits, a missing time part and an hour of 25. Unlike
  // the empty text, these raise an error instead of giving 0.
  for (const char* bad : {"2020-13-02T10:20:30", "20x0-01-02T10:20:30", "2020-01-02", "2020-01-02T25:00:00"})
    EXPECT_THROW(ParseIsoDateTime(bad), EConvertError) << bad;
}

// Both routines agree with Python's datetime over random date-times.
TEST(IsoDateTime, AgreesWithPythonDatetime) {
  // The fixed seed makes a failing run repeatable with the same standard library.
  std::mt19937 rng(20261227);
  std::string lines;
  std::vector<TDateTime> values;
  for (int i = 0; i < 300; ++i) {
    const int year = std::uniform_int_distribution<int>(1, 9999)(rng);
    const int month = std::uniform_int_distribution<int>(1, 12)(rng);
    // The upper bound depends on the year and month already drawn, so 29 February can come up in
    // leap years but an impossible date cannot.
    const int day = std::uniform_int_distribution<int>(1, DaysInAMonth(year, month))(rng);
    const int hour = std::uniform_int_distribution<int>(0, 23)(rng);
    const int minute = std::uniform_int_distribution<int>(0, 59)(rng);
    const int second = std::uniform_int_distribution<int>(0, 59)(rng);
    const int msec = std::uniform_int_distribution<int>(0, 999)(rng);
    const TDateTime value = EncodeDateTime(year, month, day, hour, minute, second, msec);
    const std::string text = FormatIsoDateTime(value);
    // Stored without milliseconds, because that is what the formatted text can give back.
    values.push_back(EncodeDateTime(year, month, day, hour, minute, second, 0));
    // The fields are separated by spaces and the ISO text contains none, so Python's split yields
    // exactly eight parts per line.
    lines += std::to_string(year) + " " + std::to_string(month) + " " + std::to_string(day) + " " +
             std::to_string(hour) + " " + std::to_string(minute) + " " + std::to_string(second) + " " +
             std::to_string(msec) + " " + text + "\n";
    // What Parse reads back, with a fraction and a zone after character 19.
    EXPECT_EQ(ParseIsoDateTime(text + "+05:30"), values.back()) << text;
  }
  testing::ScratchDir dir;
  const std::string file = dir.Write("dates.txt", lines);
  // A failed assertion ends the script before it prints "ok", and its message is the offending
  // line.
  const char* script = R"(
import datetime, sys
for line in open(sys.argv[1]):
    y, mo, d, h, mi, s, ms, text = line.split()
    dt = datetime.datetime(int(y), int(mo), int(d), int(h), int(mi), int(s), int(ms) * 1000)
    # isoformat pads the year to four digits where glibc's strftime %Y does not
    assert text == dt.isoformat(timespec='seconds') + '.000', line
    if int(y) >= 1000:
        assert text == dt.strftime('%Y-%m-%dT%H:%M:%S') + '.000', line
    back = datetime.datetime.fromisoformat(text[:19])
    assert back == dt.replace(microsecond=0), line
print('ok')
)";
  EXPECT_TRUE(testing::PythonSaysOk(script, file));
}

}  // namespace
}  // namespace tavrin::json
