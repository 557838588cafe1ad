// Coded error classes: message handling, class identity along the parent
// chain, and the variant-array status check.
#include "base/cr_errors.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// Stands in for a server error deriving from ECRError.
TAVRIN_DECLARE_EXCEPTION(ETestServerError, ECRError)

TEST(CRErrorTest, KeepsMessageAndCodeAsGiven) {
  // An empty message stays empty in this class; ESafeArrayError below puts a default text in its
  // place.
  ECRError empty(0, "");
  EXPECT_EQ(empty.Message(), "");
  EXPECT_EQ(empty.ErrorCode(), 0);

  // If the text went through a formatter, %s and %d would ask for arguments that were never given.
  ECRError e(-17, "disk %s full %d");  // no formatting applied
  EXPECT_EQ(e.Message(), "disk %s full %d");
  EXPECT_EQ(e.ErrorCode(), -17);
  e.SetErrorCode(4);
  EXPECT_EQ(e.ErrorCode(), 4);
}

TEST(CRErrorTest, DerivedErrorIsAnECRError) {
  try {
    // The error is caught by reference to its parent, so the object is not sliced and still
    // reports its own class name.
    throw ETestServerError(208, "Invalid object name");
  } catch (const ECRError& e) {
    EXPECT_EQ(e.ErrorCode(), 208);
    EXPECT_EQ(e.ClassName(), "ETestServerError");
    EXPECT_TRUE(e.InheritsFrom(ECRError::StaticClassInfo()));
    EXPECT_TRUE(e.ClassInfo().InheritsFromName("ECRError"));
    EXPECT_TRUE(e.InheritsFrom(Exception::StaticClassInfo()));
    return;
  }
  FAIL() << "not caught as ECRError";
}

struct SafeArrayTextCase {
  // Unsigned, so that codes with the top bit set can be written as plain hex; they are cast to
  // int32_t where the constructor needs it.
  uint32_t code;
  const char* msg;
  const char* expected;
};

TEST(SafeArrayErrorTest, DefaultTextShowsCodeAsEightHexDigits) {
  const SafeArrayTextCase cases[] = {
      {0x8002000BU, "", "Unexpected variant or safe array error: 8002000B"},
      {0, "", "Unexpected variant or safe array error: 00000000"},
      {0xABCU, "", "Unexpected variant or safe array error: 00000ABC"},
      {0xFFFFFFFFU, "", "Unexpected variant or safe array error: FFFFFFFF"},
      {0x8002000BU, "custom text", "custom text"},
  };
  for (const auto& c : cases) {
    ESafeArrayError e(static_cast<int32_t>(c.code), c.msg);
    // Short codes are padded on the left, so 0xABC prints as 00000ABC, and a message that was
    // given replaces the default text completely.
    EXPECT_EQ(e.Message(), c.expected) << std::hex << c.code;
    EXPECT_EQ(static_cast<uint32_t>(e.ErrorCode()), c.code);
    EXPECT_EQ(e.ClassName(), "ESafeArrayError");
  }
  // -2147352565 is 0x8002000B: written without a minus sign.
  EXPECT_EQ(ESafeArrayError(-2147352565, "").Message(), "Unexpected variant or safe array error: 8002000B");
}

TEST(SafeArrayErrorTest, ChildrenShareTheConstructor) {
  // With an empty message even the bounds class shows the general text with the code. The text
  // "Variant array bounds error" appears only when SafeArrayCheck raises it.
  ESafeArrayBoundsError b(VAR_ARRAY_BOUNDS_STATUS, "");
  EXPECT_EQ(b.Message(), "Unexpected variant or safe array error: 8002000B");
  EXPECT_TRUE(b.InheritsFrom(ESafeArrayError::StaticClassInfo()));
  ESafeArrayCreateError c(1, "x");
  EXPECT_EQ(c.ClassName(), "ESafeArrayCreateError");
  EXPECT_TRUE(c.InheritsFrom(ESafeArrayError::StaticClassInfo()));
}

struct StatusCase {
  uint32_t status;
  const char* className;
  const char* message;
};

TEST(SafeArrayErrorTest, StatusCheckRaisesTheMatchingClass) {
  // Two statuses have a class and text of their own, and the others fall back to the base class
  // with the code in the text. 0x8002000C lies between the two special ones, so matching by range
  // instead of by exact value would fail here.
  const StatusCase cases[] = {
      {0x8002000BU, "ESafeArrayBoundsError", "Variant array bounds error"},
      {0x8002000DU, "ESafeArrayLockedError", "Variant array locked"},
      {0x80004005U, "ESafeArrayError", "Unexpected variant or safe array error: 80004005"},
      {0x8002000CU, "ESafeArrayError", "Unexpected variant or safe array error: 8002000C"},
  };
  for (const auto& c : cases) {
    const int32_t status = static_cast<int32_t>(c.status);
    try {
      SafeArrayCheck(status);
      // ADD_FAILURE records the miss and goes on, so the remaining statuses are still checked.
      ADD_FAILURE() << "no error for " << std::hex << c.status;
    } catch (const ESafeArrayError& e) {
      EXPECT_EQ(e.ClassName(), c.className);
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_EQ(e.ErrorCode(), status);
    }
  }
  // The loop above catches the parent class and compares names; these two lines check that the C++
  // type thrown is really the derived one, so a handler for it works.
  EXPECT_THROW(SafeArrayCheck(VAR_ARRAY_BOUNDS_STATUS), ESafeArrayBoundsError);
  EXPECT_THROW(SafeArrayCheck(VAR_ARRAY_LOCKED_STATUS), ESafeArrayLockedError);
  // Succeeded statuses pass through.
  EXPECT_EQ(SafeArrayCheck(0), 0);
  // 1 is not zero and yet is no failure, so testing the status for nonzero would be wrong. The
  // value comes back unchanged for the caller to use.
  EXPECT_EQ(SafeArrayCheck(1), 1);
}

}  // namespace
}  // namespace tavrin
