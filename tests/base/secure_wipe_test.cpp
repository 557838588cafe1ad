// Wiping secrets: the whole buffer goes, not only the current text, so the
// longer value a shorter one replaced is gone as well; TSecretString wipes
// on every replacement and at its end.
#include "base/secure_wipe.h"

#include <gtest/gtest.h>

#include <string>

#include "base/secret_string.h"

namespace tavrin {
namespace {

bool AllZero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(SecureWipe, WipesTheWholeCapacityOfStringsAndArrays) {
  std::string s(40, 'S');
  s = "short";  // the buffer still holds the longer text past the new end
  const char* p = s.data();
  const size_t capacity = s.capacity();
  WipeString(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.data(), p);  // the buffer is kept, so it can be inspected
  EXPECT_TRUE(AllZero(p, capacity));

  TBytes b(64, 0x5A);
  b.resize(3);
  const uint8_t* q = b.data();
  WipeBytes(b);
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(AllZero(reinterpret_cast<const char*>(q), 64));

  std::string d(30, 'D');
  AssignSecret(d, "new");
  EXPECT_EQ(d, "new");
  EXPECT_TRUE(AllZero(d.data() + 4, d.capacity() - 4));
  AssignSecret(d, d);  // the same string: nothing is lost
  EXPECT_EQ(d, "new");
}

TEST(SecretString, ReplacesAndMovesWithoutLeavingTheOldText) {
  TSecretString a(std::string(50, 'A'));
  const char* p = a.data();
  a = "b";
  // A shorter value lands in the same buffer; past it all is zero.
  ASSERT_EQ(a.data(), p);
  EXPECT_TRUE(AllZero(p + 2, 48));
  EXPECT_EQ(a.View(), "b");

  TSecretString moved(std::move(a));
  EXPECT_EQ(moved.View(), "b");
  EXPECT_TRUE(a.empty());  // NOLINT: the moved-from string is defined as empty

  TSecretString copy = moved;
  EXPECT_TRUE(copy == moved);
  EXPECT_TRUE(copy == std::string_view("b"));
  copy.Wipe();
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(moved.str(), "b");
}

TEST(SecretString, TakesItsOwnTextOrAPartOfIt) {
  TSecretString a(std::string(40, 'x') + "tail");
  a.Assign(a.View());
  EXPECT_EQ(a.View(), std::string(40, 'x') + "tail");
  a.Assign(a.View().substr(40));
  ASSERT_EQ(a.View(), "tail");
  EXPECT_TRUE(AllZero(a.data() + 5, 39));
  const TSecretString& same = a;
  a = same;  // self-assignment through another name
  EXPECT_EQ(a.View(), "tail");
}

}  // namespace
}  // namespace tavrin
