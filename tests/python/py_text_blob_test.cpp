// The text blob of long str parameters against the interpreter's own
// UTF-16LE encoder: sizes, reads at every offset (odd ones and inside
// surrogate pairs included) for each character width, the switch to an
// ordinary blob on a change, and the str reference given back.
#include <gtest/gtest.h>

#include <string>

#include "memdata/shared_object.h"
#include "python/py_converters.h"
#include "python/py_text_blob.h"
#include "tests/python/python_test_env.h"

namespace tavrin {
namespace {

using pytest::EvalPython;

struct TTextCase {
  const char* Label;
  const char* Expression;  // a str
};

void PrintTo(const TTextCase& c, std::ostream* os) { *os << c.Label; }

class TextBlobTest : public ::testing::TestWithParam<TTextCase> {};

// The reference result comes from the interpreter's own encoder. The size is taken from the bytes
// object, because UTF-16 of plain ASCII text has a zero in every second byte.
std::string Utf16Of(PyObject* text) {
  TPyRef encoded(PyUnicode_AsEncodedString(text, "utf-16-le", "strict"));
  EXPECT_TRUE(encoded);
  return std::string(PyBytes_AS_STRING(encoded.Get()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.Get())));
}

// A count of 0 reads from the position to the end, as the whole-text checks use it. The buffer has
// room for the full blob plus four bytes, and the result is cut to the number of bytes that Read
// reports.
std::string ReadAt(const TBlob& blob, int32_t position, int32_t count) {
  std::string out(static_cast<size_t>(blob.GetSize()) + 4, '\0');
  const int32_t got = blob.Read(position, count, out.data());
  out.resize(static_cast<size_t>(got));
  return out;
}

TEST_P(TextBlobTest, ReadsTheTextsUtf16) {
  TPyRef text(EvalPython(GetParam().Expression));
  ASSERT_TRUE(text);
  const std::string expected = Utf16Of(text.Get());
  const Py_ssize_t before = Py_REFCNT(text.Get());
  {
    TSharedRef<TBlob> blob = NewPythonTextBlob(text.Get());
    EXPECT_TRUE(blob->IsUnicode());
    EXPECT_FALSE(blob->IsNull());
    ASSERT_EQ(blob->GetSize(), static_cast<int32_t>(expected.size()));
    EXPECT_EQ(ReadAt(*blob, 0, 0), expected);
    // Counts up to 5 from each byte offset cover reads that start or stop inside a code unit or
    // between the halves of a surrogate pair. At pos == GetSize() substr is empty, so Read must
    // return 0 there.
    for (int32_t pos = 0; pos <= blob->GetSize(); ++pos)
      for (int32_t count = 1; count <= 5; ++count)
        ASSERT_EQ(ReadAt(*blob, pos, count), expected.substr(static_cast<size_t>(pos), static_cast<size_t>(count)))
            << "position " << pos << " count " << count;
    const WideString wide = blob->GetAsWideString();
    ASSERT_EQ(wide.size() * 2, expected.size());
    for (size_t i = 0; i < wide.size(); ++i)
      ASSERT_EQ(wide[i], static_cast<char16_t>(static_cast<uint8_t>(expected[2 * i]) |
                                                (static_cast<uint8_t>(expected[2 * i + 1]) << 8)));
    // The blob keeps exactly one reference to the str while it lives, and the check after the
    // block shows that its destruction gives it back.
    EXPECT_EQ(Py_REFCNT(text.Get()), before + 1);
  }
  EXPECT_EQ(Py_REFCNT(text.Get()), before);
}

TEST_P(TextBlobTest, AChangeKeepsTheRestOfTheText) {
  TPyRef text(EvalPython(GetParam().Expression));
  ASSERT_TRUE(text);
  std::string expected = Utf16Of(text.Get());
  const Py_ssize_t before = Py_REFCNT(text.Get());
  TSharedRef<TBlob> blob = NewPythonTextBlob(text.Get());
  // Replaces the second UTF-16 unit, bytes 2 and 3, with Z in little-endian order. In the Astral
  // case this overwrites the first half of a surrogate pair; the comparison is on bytes, so the
  // half left alone does no harm.
  blob->Write(2, 2, "Z\0");
  EXPECT_EQ(Py_REFCNT(text.Get()), before);  // an ordinary blob now
  expected.replace(2, 2, std::string("Z\0", 2));
  EXPECT_EQ(ReadAt(*blob, 0, 0), expected);
  blob->Clear();
  EXPECT_EQ(blob->GetSize(), 0);
}

// CPython stores a str with one, two or four bytes per character, depending on its widest one. The
// cases cover each layout; Astral has five characters but seven UTF-16 units, hence 14 bytes.
INSTANTIATE_TEST_SUITE_P(
    Widths, TextBlobTest,
    ::testing::Values(TTextCase{"Ascii", "'ab' * 5"}, TTextCase{"Latin1", "'\\xe9a\\xff' * 3"},
                      TTextCase{"Bmp", "'\\u20ac\\u4e2dx' * 3"},
                      TTextCase{"Astral", "'a\\U0001d11e\\u20ac\\U0010ffffb'"}),
    [](const auto& info) { return std::string(info.param.Label); });

TEST(TextBlobTest, ClearDropsTheTextWithoutCopyingIt) {
  TPyRef text(EvalPython("'x' * 1000"));
  ASSERT_TRUE(text);
  const Py_ssize_t before = Py_REFCNT(text.Get());
  TSharedRef<TBlob> blob = NewPythonTextBlob(text.Get());
  blob->Clear();
  EXPECT_EQ(Py_REFCNT(text.Get()), before);
  EXPECT_EQ(blob->GetSize(), 0);
  EXPECT_EQ(blob->GetFirstPiece(), nullptr);
}

}  // namespace
}  // namespace tavrin
