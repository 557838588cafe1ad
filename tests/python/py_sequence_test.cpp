// TPythonSequence: reading containers and single values, building tuples,
// lists and dicts, and the failures of both (through the probe module).
#include <gtest/gtest.h>

#include "tests/python/python_test_env.h"

namespace tavrin::pytest {
namespace {

// One row of the reading table. Expression, Items and Held are Python source pasted into a script,
// so quotes inside them must be valid Python, and Kind is the name of a constant in tavrin_probe.
struct TReadCase {
  const char* Label;
  const char* Expression;
  const char* Kind;
  int Count;
  const char* Items;  // [(name, item), ...]
  // Containers that can be indexed stay as they are, so identity is checked. Arrays and iterators
  // are first turned into a list, and then the wrapper holds that list: iter(range(3)) leaves [0,
  // 1, 2].
  const char* Held;   // what the wrapper holds afterwards ("value": the object itself)
};

void PrintTo(const TReadCase& c, std::ostream* os) { *os << c.Label; }

class SequenceReadTest : public ::testing::TestWithParam<TReadCase> {};

// The script calls read_seq once, since a generator can be consumed only once, and checks its four
// results one after another. With "value" the held object is compared by identity, otherwise by
// exact list type and content.
TEST_P(SequenceReadTest, KindCountItemsAndHeldObject) {
  const TReadCase& c = GetParam();
  std::string code = std::string("def gen():\n    yield 'g1'\n    yield 'g2'\n"
                                 "value = ") +
                     c.Expression +
                     "\nkind, count, held, items = tavrin_probe.read_seq(value)\n"
                     "assert kind == tavrin_probe." +
                     c.Kind + ", tavrin_probe.kind_name(kind)\nassert count == " + std::to_string(c.Count) +
                     ", count\nassert items == " + c.Items + ", items\n" +
                     (std::string(c.Held) == "value" ? "assert held is value, held\n"
                                                     : std::string("assert type(held) is list and held == ") +
                                                           c.Held + ", held\n");
  EXPECT_EQ(RunPython(code), "");
}

// A value that is no container reads as one unnamed item, None included, whereas an empty tuple
// and an object of unknown kind have count 0. Only dict items carry a name, in insertion order.
INSTANTIATE_TEST_SUITE_P(
    Table, SequenceReadTest,
    ::testing::Values(
        TReadCase{"SingleInt", "5", "ptLong", 1, "[('', 5)]", "value"},
        TReadCase{"SingleStr", "'ab'", "ptUnicode", 1, "[('', 'ab')]", "value"},
        TReadCase{"NoneIsOneNone", "None", "ptNone", 1, "[('', None)]", "value"},
        TReadCase{"Tuple", "(1, 'a')", "ptTuple", 2, "[('', 1), ('', 'a')]", "value"},
        TReadCase{"List", "[None, 2.5]", "ptList", 2, "[('', None), ('', 2.5)]", "value"},
        TReadCase{"DictInOrder", "{'b': 1, 'a': 2}", "ptDict", 2, "[('b', 1), ('a', 2)]", "value"},
        TReadCase{"ArrayThroughTolist", "array.array('h', [3, -4])", "ptArray", 2, "[('', 3), ('', -4)]",
                  "[3, -4]"},
        TReadCase{"IteratorCollected", "iter(range(3))", "ptIterator", 3, "[('', 0), ('', 1), ('', 2)]",
                  "[0, 1, 2]"},
        TReadCase{"Generator", "gen()", "ptIterator", 2, "[('', 'g1'), ('', 'g2')]", "['g1', 'g2']"},
        TReadCase{"EmptyTuple", "()", "ptTuple", 0, "[]", "value"},
        TReadCase{"UnknownIsEmpty", "object()", "ptUnknown", 0, "[]", "value"}),
    [](const auto& info) { return std::string(info.param.Label); });

// An iterator that raises ends the read with its error, never a short list.
TEST(SequenceReadErrorsTest, FailingIteratorAndArrayRaise) {
  // broken() yields one good item before it raises, so the error arrives in the middle of the
  // collection. BadArray fails in tolist, the call through which arrays are read. Both exceptions
  // must reach the caller with their own type and text.
  EXPECT_EQ(RunPython(R"(
def broken():
    yield 1
    raise KeyError('stop here')
try:
    tavrin_probe.read_seq(broken())
    raise AssertionError('returned normally')
except KeyError as e:
    assert e.args == ('stop here',)

class BadArray(array.array):
    def tolist(self):
        raise RuntimeError('no list')
try:
    tavrin_probe.read_seq(BadArray('i', [1]))
    raise AssertionError('returned normally')
except RuntimeError as e:
    assert str(e) == 'no list'
)"),
            "");
}

struct TBuildCase {
  const char* Label;
  const char* Kind;
  int Count;
  const char* Mode;
  const char* Values;
  const char* Expected;  // the object built, or "Class: message"
  // Compared only when building succeeds; rows that expect an error leave it at 0. It follows
  // positional items: two values put into a tuple of three end at position 2, while named dict
  // items leave it at 0.
  int Position;
};

void PrintTo(const TBuildCase& c, std::ostream* os) { *os << c.Label; }

class SequenceBuildTest : public ::testing::TestWithParam<TBuildCase> {};

TEST_P(SequenceBuildTest, BuildsOrFails) {
  const TBuildCase& c = GetParam();
  std::string call = std::string("tavrin_probe.build_seq(tavrin_probe.") + c.Kind + ", " +
                     std::to_string(c.Count) + ", '" + c.Mode + "', " + c.Values + ")";
  std::string expected(c.Expected);
  std::string code;
  // rfind with start 0 is a prefix test. A row whose expected text begins with "tavrin." describes
  // an exception, so no successful result may be written in that form.
  if (expected.rfind("tavrin.", 0) == 0) {  // "Class: message"
    // The text is cut at the first ": ", and the 2 added for the message skips that separator.
    // "tavrin.OperationalError: cannot add an item to the list" gives the class for the except
    // clause and the message to compare.
    std::string cls = expected.substr(0, expected.find(": "));
    std::string message = expected.substr(expected.find(": ") + 2);
    code = "try:\n    " + call + "\n    raise AssertionError('returned normally')\nexcept " + cls +
           " as e:\n    assert str(e) == '" + message + "', str(e)\n";
  } else {
    code = "built, position = " + call + "\nassert built == " + expected + " and type(built) is type(" +
           expected + "), built\nassert position == " + std::to_string(c.Position) + ", position\n";
  }
  EXPECT_EQ(RunPython(code), "");
}

// Count has a different effect per kind. A tuple of count 0 still gets one None and a tuple never
// grows, so a second append to count 1 fails. A list starts with count Nones and append extends
// it: count 1 and the value 5 give [None, 5].
INSTANTIATE_TEST_SUITE_P(
    Table, SequenceBuildTest,
    ::testing::Values(
        TBuildCase{"TupleCountZeroIsOneNone", "ptTuple", 0, "append", "[]", "(None,)", 0},
        TBuildCase{"TupleAppend", "ptTuple", 2, "append", "[1, 'x']", "(1, 'x')", 2},
        TBuildCase{"TupleSetItem", "ptTuple", 3, "set", "[1, 2]", "(1, 2, None)", 2},
        TBuildCase{"TupleFull", "ptTuple", 1, "append", "[1, 2]",
                   "tavrin.OperationalError: cannot add an item to the tuple", 0},
        TBuildCase{"ListAppendExtends", "ptList", 1, "append", "[5]", "[None, 5]", 1},
        TBuildCase{"ListSetItem", "ptList", 2, "set", "[7, 8]", "[7, 8]", 2},
        TBuildCase{"ListSetOutOfRange", "ptList", 1, "set", "[7, 8]",
                   "tavrin.OperationalError: cannot add an item to the list", 0},
        TBuildCase{"DictNamed", "ptDict", 0, "named", "[('a', 1), ('', 2), ('a', 3)]", "{'a': 3, '': 2}", 0},
        TBuildCase{"DictIgnoresPositional", "ptDict", 0, "append", "[1]", "{}", 0},
        TBuildCase{"TupleIgnoresNamed", "ptTuple", 1, "named", "[('a', 1)]", "(None,)", 0},
        TBuildCase{"UnsupportedKind", "ptLong", 1, "append", "[]",
                   "tavrin.OperationalError: unsupported seqence type", 0}),
    [](const auto& info) { return std::string(info.param.Label); });

}  // namespace
}  // namespace tavrin::pytest
