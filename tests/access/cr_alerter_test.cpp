// The alerter base: its property entries and its initial state.
#include "access/cr_alerter.h"

#include <gtest/gtest.h>

#include "access/cr_props.h"
#include "access/cr_cursor.h"

namespace tavrin {
namespace {

// Exercises the alerter and cursor base classes through small subclasses whose overrides have
// empty bodies. The alerter must start inactive with no event names, accept one property
// identifier and refuse identifier 6 with an exact message; reading through the base must raise as
// well.
class TestAlerter : public TCRAlerter {
 public:
  void SendEvent(const std::string&, const std::string&) override {}
  void Start() override {}
  void Stop() override {}
};

TEST(CRAlerter, PropertiesAndState) {
  TestAlerter a;
  EXPECT_FALSE(a.GetActive());
  EXPECT_EQ(a.GetEventNames().Count(), 0);
  EXPECT_TRUE(a.SetProp(prAlerterValue5, Variant(int32_t{1})));
  try {
    a.SetProp(6, Variant(int32_t{1}));
    FAIL() << "id 6 accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Internal error in TCRAlerter.SetProp.\r\nInvalid Prop: 6");
  }
  Variant v;
  try {
    a.GetProp(prAlerterValue5, v);
    FAIL() << "base GetProp answered";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "The TCRAlerter.GetProp function must be overriden");
  }
}

class TestCursor : public TCRCursor {
 public:
  void Disconnect() override {}
};

TEST(CRCursor, SharedAndAnswersItself) {
  auto* c = new TestCursor;  // reference-counted: the last Free deletes it
  // The creator holds the first reference, so the single Free below balances the new, and c must
  // not be used after it.
  EXPECT_EQ(c->RefCount(), 1);
  EXPECT_EQ(c->GetInstance(), c);
  c->Free();
}

}  // namespace
}  // namespace tavrin
