// Sorting of the record cache by IndexFieldNames: modifiers, refused
// texts, null order, the in-place list sort against std::stable_sort on
// random data, single-row moves after edits, and the way back to the load
// order when the sort is dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "memdata/filter.h"
#include "tests/memdata/filter_test_support.h"

namespace tavrin {
namespace {

using testing_support::Table;
using Rows = std::vector<std::string>;

// Sorts tables through SetIndexFieldNames and compares the resulting row order with lists worked
// out by hand or with std::sort. The fixture loads five rows whose ties, mixed case and one null
// make each modifier visible; its tests then sort, filter, edit and drop the sort on that one
// table. The large test builds its own random tables and walks the item list directly, so it also
// checks the links between items.
std::vector<testing_support::ColumnSpec> Columns() {
  return {{"ID", dtInt32, 0}, {"A", dtInt32, 0}, {"B", dtString, 10}, {"DATE", dtInt32, 0},
          {"Long Name", dtInt32, 0}};
}

class SortTest : public ::testing::Test {
 protected:
  // A holds the ties 2, 2 and 1, 1 plus a null, so a second key has something to decide. B mixes
  // cases, which separates CIS from BIN.
  SortTest() : data(Columns()) {
    data.Open();
    // ID, A, B, DATE, Long Name
    data.Append({1, 2, "b", 30, 3});
    data.Append({2, 1, "c", 10, 1});
    data.Append({3, 2, "a", 20, 2});
    data.Append({4, Variant(), "B", 40, 4});
    data.Append({5, 1, "A", 50, 5});
  }
  Rows Sorted(const std::string& names) {
    data.SetIndexFieldNames(names);
    return data.Shown("ID");
  }
  Table data;
};

TEST_F(SortTest, IndexFieldNamesOrderTheRows) {
  struct Case {
    const char* names;
    Rows ids;
  };
  // In the first case A DESC puts rows 1 and 3 (A = 2) first and B orders them "a", "b", giving 3,
  // 1. Rows 5 and 2 (A = 1) follow as "A", "c". With BIN the capitals come before the small
  // letters, so 5 and 4 lead.
  const std::vector<Case> cases = {
      {"A DESC; B", {"3", "1", "5", "2", "4"}},  // nulls last when descending
      {"a desc, b", {"3", "1", "5", "2", "4"}},
      {"A;B", {"4", "5", "2", "3", "1"}},        // nulls first ascending
      {"A ASC CS; B DESC", {"4", "2", "5", "1", "3"}},
      {"B CIS; ID DESC", {"5", "3", "4", "1", "2"}},
      {"B BIN", {"5", "4", "3", "1", "2"}},
      {"[DATE]", {"2", "3", "1", "4", "5"}},
      {"'DATE' DESC", {"5", "4", "1", "3", "2"}},
      {"[Long Name] DESC", {"5", "4", "1", "3", "2"}},
      {";; ID ;", {"1", "2", "3", "4", "5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    EXPECT_EQ(Sorted(c.names), c.ids);
    EXPECT_EQ(data.RecordCount, 5);
  }
}

TEST_F(SortTest, RefusedIndexFieldNames) {
  struct Case {
    const char* names;
    const char* message;
  };
  // DATE is refused bare although the column exists; the sort cases above reach it in brackets or
  // quotes. Nope is well formed, so it gets as far as the field lookup and fails with a different
  // message.
  const Case cases[] = {
      {"A DESC ASC", "Invalid IndexFieldNames format!"},
      {"A CIS BIN", "Invalid IndexFieldNames format!"},
      {"A DOWN", "Invalid IndexFieldNames format!"},
      {"A 1", "Invalid IndexFieldNames format!"},
      {"DATE", "Invalid IndexFieldNames format!"},
      {"A = B", "Invalid IndexFieldNames format!"},
      {"Nope", "Field Nope not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    try {
      data.SetIndexFieldNames(c.names);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    // Clearing the text lets each case start without a sort.
    data.SetIndexFieldNames("");
  }
}

TEST_F(SortTest, DroppingTheSortRestoresTheLoadOrder) {
  data.SetFilterText("ID <> 3");  // a row hidden at the capture comes back too
  data.RefreshFilter();
  EXPECT_EQ(Sorted("A DESC; B"), (Rows{"1", "5", "2", "4"}));
  data.Append({6, 9, "z", 60, 6});
  data.Append({7, 0, "y", 70, 7});
  // The new rows go to their sorted places: A = 9 leads, and A = 0 comes last but for the null.
  EXPECT_EQ(data.Shown("ID"), (Rows{"6", "1", "5", "2", "7", "4"}));
  data.SetIndexFieldNames("");
  // Listed includes the hidden row 3, unlike Shown.
  const Rows listed = data.Listed("ID");
  EXPECT_EQ(Rows(listed.begin(), listed.begin() + 5), (Rows{"1", "2", "3", "4", "5"}));
  Rows later(listed.begin() + 5, listed.end());
  // The order of rows added while sorted is left open, so they are sorted before comparing.
  std::sort(later.begin(), later.end());
  EXPECT_EQ(later, (Rows{"6", "7"}));
  // Seven rows less the hidden one.
  EXPECT_EQ(data.RecordCount, 6);
}

TEST_F(SortTest, EditsMoveTheRowToItsPlace) {
  EXPECT_EQ(Sorted("ID"), (Rows{"1", "2", "3", "4", "5"}));
  ASSERT_TRUE(data.GotoValue("ID", "2"));
  data.Update("ID", 9);
  EXPECT_EQ(data.Shown("ID"), (Rows{"1", "3", "4", "5", "9"}));
  ASSERT_TRUE(data.GotoValue("ID", "5"));
  data.Update("ID", 0);
  EXPECT_EQ(data.Shown("ID"), (Rows{"0", "1", "3", "4", "9"}));
  // The current row is moved to the middle first, to show that the sort and not the cursor decides
  // where the appended row lands.
  data.SetRecordNo(3);
  data.Append({2, 0, "n", 0, 0});
  EXPECT_EQ(data.Shown("ID"), (Rows{"0", "1", "2", "3", "4", "9"}));
}

TEST(SortLarge, QuickSortOrdersRandomRows) {
  // A fixed seed gives the same rows on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int n : {2, 3, 17, 256, 3000}) {
    for (int keys : {3, 1000000}) {  // many ties, and nearly distinct keys
      SCOPED_TRACE(std::to_string(n) + " rows, " + std::to_string(keys) + " keys");
      Table data(Columns());
      data.Open();
      std::vector<std::pair<int32_t, int32_t>> rows;
      for (int i = 0; i < n; ++i) {
        const int32_t key = static_cast<int32_t>(rng() % static_cast<unsigned>(keys));
        rows.emplace_back(key, i);
        data.Append({i, key});
      }
      data.SetIndexFieldNames("A");
      std::vector<int32_t> got;
      for (PItemHeader it = data.GetFirstItem(); it; it = ItemHeader::Next(it))
        got.push_back(data.Value(it, "A").AsInteger());
      ASSERT_EQ(got.size(), rows.size());
      // Only the keys are compared, so the order among equal keys is not checked here.
      std::vector<int32_t> expected;
      for (const auto& r : rows) expected.push_back(r.first);
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(got, expected);
      // Back links and ends agree with the forward walk.
      PItemHeader last = nullptr;
      for (PItemHeader it = data.GetFirstItem(); it; it = ItemHeader::Next(it)) {
        EXPECT_EQ(ItemHeader::Prev(it), last);
        last = it;
      }
      EXPECT_EQ(last, data.GetLastItem());
      data.SetIndexFieldNames("");
      std::vector<int32_t> ids;
      for (PItemHeader it = data.GetFirstItem(); it; it = ItemHeader::Next(it))
        ids.push_back(data.Value(it, "ID").AsInteger());
      // IDs were given out in load order, so row i must hold i again. ASSERT stops at the first
      // mismatch instead of reporting up to 3000.
      for (int i = 0; i < n; ++i) ASSERT_EQ(ids[static_cast<size_t>(i)], i);
    }
  }
}

}  // namespace
}  // namespace tavrin
