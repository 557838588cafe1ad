// Managed-style exceptions: class identities, the aggregate's message and
// ownership, and CloneException by exact class name.
#include "base/clr_exceptions.h"

#include <gtest/gtest.h>

#include "base/kq_errors.h"

namespace tavrin {
namespace {

// Checks exceptions through what a handler can see of them: message, class name and parent chain.
// The aggregate test hands over a list of owned exceptions, then follows one of them with a weak
// pointer through a throw and a move to see when it is freed. The clone test runs a table of
// sources and compares class name and text of each copy; the class declared here gives it a
// subclass of a class that is cloned by name.
class DerivedOperation : public InvalidOperationException {
 public:
  using InvalidOperationException::InvalidOperationException;
  TAVRIN_EXCEPTION_CLASS(DerivedOperation, InvalidOperationException)
};

TEST(KqClrExceptionsTest, ConstructorsAndIdentity) {
  EXPECT_EQ("", ArgumentException::Create().Message());
  EXPECT_EQ("bad", ArgumentException::CreateMsg("bad").Message());
  EXPECT_EQ("", NotSupportedException().Message());
  EXPECT_EQ("ns", NotSupportedException("ns").Message());
  EXPECT_TRUE(JSONException("j").InheritsFrom(Exception::StaticClassInfo()));
  EXPECT_EQ("OperationCanceledException", OperationCanceledException("c").ClassName());
  EXPECT_FALSE(ArgumentException().InheritsFrom(InvalidOperationException::StaticClassInfo()));
}

TEST(KqClrExceptionsTest, AggregateJoinsAndOwns) {
  std::vector<std::unique_ptr<Exception>> inner;
  inner.push_back(std::make_unique<ArgumentException>("first"));
  inner.push_back(nullptr);  // dropped
  inner.push_back(std::make_unique<EKqError>(EKqError::Create(seConnectionClosed)));
  // An empty message still counts as an entry. It adds no text but does add a separator, which is
  // why the joined message ends in a line break, while the null entry leaves no trace.
  inner.push_back(std::make_unique<Exception>(""));
  AggregateException agg = AggregateException::Create(std::move(inner));
  EXPECT_EQ("first\r\nConnection is closed\r\n", agg.Message());  // no separator before the first
  ASSERT_EQ(3u, agg.InnerExceptions().size());
  EXPECT_EQ("ArgumentException", agg.InnerExceptions()[0]->ClassName());
  // The null entry is gone, so the coded error sits at index 1. The cast to a reference throws if
  // the object had been reduced to a plain Exception, so this also shows that its own fields
  // survived.
  EXPECT_EQ(seConnectionClosed, dynamic_cast<const EKqError&>(*agg.InnerExceptions()[1]).ErrorCode);

  // Thrown and caught by copy, the inner exceptions stay alive and shared.
  std::weak_ptr<const Exception> watch = agg.InnerExceptions()[0];
  try {
    throw agg;
  } catch (const AggregateException& caught) {
    EXPECT_EQ(agg.InnerExceptions()[0].get(), caught.InnerExceptions()[0].get());
  }
  // The weak pointer keeps nothing alive, so this shows that agg still owns the exception after
  // the thrown copy has ended.
  EXPECT_FALSE(watch.expired());
  { AggregateException moved = std::move(agg); }
  // The move must leave agg without a share in the list; otherwise the pointer would still be
  // alive after moved ended at its brace.
  EXPECT_TRUE(watch.expired());  // freed with the last aggregate

  EXPECT_EQ("", AggregateException({}).Message());
}

TEST(KqClrExceptionsTest, CloneExceptionByExactClass) {
  EXPECT_EQ(nullptr, CloneException(nullptr));
  const struct {
    std::shared_ptr<Exception> source;
    const char* cls;
  } cases[] = {
      {std::make_shared<ArgumentException>("m"), "ArgumentException"},
      {std::make_shared<InvalidDataException>("d"), "InvalidDataException"},
      {std::make_shared<InvalidOperationException>("o"), "InvalidOperationException"},
      {std::make_shared<JSONException>("j"), "JSONException"},
      {std::make_shared<OperationCanceledException>("c"), "OperationCanceledException"},
      {std::make_shared<DerivedOperation>("sub"), "Exception"},  // a subclass gives the base class
      {std::make_shared<NotSupportedException>("ns"), "Exception"},
      {std::make_shared<EKqError>(EKqError::Create(seBrokenKey)), "Exception"},  // not in this list
      {std::make_shared<EListError>("l"), "Exception"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Exception> copy = CloneException(c.source.get());
    // The copy is dereferenced on the next lines, so a null result has to stop the test here.
    ASSERT_TRUE(copy);
    // An unlisted class loses its own type and becomes a plain Exception, but its message is kept
    // in each case.
    EXPECT_EQ(c.cls, copy->ClassName()) << c.source->ClassName();
    EXPECT_EQ(c.source->Message(), copy->Message());
  }
}

}  // namespace
}  // namespace tavrin
