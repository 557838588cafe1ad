// The cursor's set-up of its record set: the record-set option the cursor
// switches on reaches the record set and, through it, its command.
#include <gtest/gtest.h>

#include <memory>

#include "access/cr_props.h"
#include "mssql/tds7_record_set.h"
#include "python/py_cursor.h"

namespace tavrin {
namespace {

// A cursor that can be given a record set without a connection.
class SetupProbeCursor : public TPythonTavrinCursor {
 public:
  void Attach(std::unique_ptr<TCRRecordSet> rs) { recordSet_ = std::move(rs); }
  std::unique_ptr<TCRRecordSet> Detach() { return std::move(recordSet_); }
};

TEST(PythonCursorSetup, RecordSetOptionReachesTheCommand) {
  SetupProbeCursor cursor;
  cursor.Attach(std::make_unique<TTDS7RecordSet>());
  cursor.SetupRecordSet();
  std::unique_ptr<TCRRecordSet> rs = cursor.Detach();
  EXPECT_TRUE(rs->GetBooleanOption());
  ASSERT_NE(rs->GetCommand(), nullptr);
  EXPECT_TRUE(rs->GetCommand()->RecordSetOption);
  Variant fetchAll;
  rs->GetProp(prFetchAll, fetchAll);
  EXPECT_TRUE(PropToBool(fetchAll));
}

}  // namespace
}  // namespace tavrin
