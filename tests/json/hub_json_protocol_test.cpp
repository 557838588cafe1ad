// The JSON hub protocol: the exact records written for each message class
// (member order, optional members, plain 64-bit numbers, escaping), the
// messages read back with their bound arguments, results and items, the
// binding failures that arrive as messages (objects made before a failure
// are freed: the sanitizer build shows no leak), the errors raised with
// their texts, and how records are taken from the input.
#include "json/hub_json_protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/clr_exceptions.h"
#include "base/rtl_streams.h"
#include "json/hub_json_test_client.h"
#include "json/json_library.h"
#include "json/json_properties.h"
#include "json/json_test_util.h"

namespace tavrin::json {
namespace {

// A client method's object parameter.
class TPoint : public TSerializedObject {
  TAVRIN_CLASS(TPoint, TSerializedObject)
  int32_t X = 0;
  std::string Name;
};
// The published names are the JSON member names of the records below, and one expected error text
// holds "TPoint.X", so renaming a field here breaks the writing and the reading tests.
TAVRIN_PUBLISHED(TPoint, X);
TAVRIN_PUBLISHED(TPoint, Name);

using testing::MessageOf;
using testing::TestBinder;
using testing::TypeOf;

const std::string RS = "\x1e";

// Makes a new protocol object for each message, so no test depends on what was written before it.
// The result includes the separator, which is why callers add RS to the text they expect.
std::string Written(const TKqHubMessage& M) {
  TKqJsonHubProtocol protocol;
  const TBytes bytes = protocol.GetMessageBytes(M);
  return std::string(bytes.begin(), bytes.end());
}

// The elements of an initializer list are const, so the values are copied in and cannot be moved.
// The object argument case therefore fills its array by hand.
TVariantArray Args(std::initializer_list<Variant> Values) {
  TVariantArray out;
  for (const Variant& v : Values) out.push_back(v);
  return out;
}

// varObjectRef alone would not tell the reader which class to create, so the class travels with
// it.
TExtTypeInfo PointType() { return TExtTypeInfo{varObjectRef, ObjectClassOf<TPoint>()}; }

TEST(HubJsonProtocol, NameVersionAndFormat) {
  TKqJsonHubProtocol protocol;
  EXPECT_EQ(protocol.Name(), "json");
  EXPECT_EQ(protocol.Version(), 1);
  EXPECT_EQ(protocol.TransferFormat(), tfText);
  // Version 1 is accepted and its neighbours on both sides are refused, which rules out a check
  // that only sets a lower or an upper bound.
  EXPECT_TRUE(protocol.IsVersionSupported(1));
  EXPECT_FALSE(protocol.IsVersionSupported(0));
  EXPECT_FALSE(protocol.IsVersionSupported(2));
}

// ---------------------------------------------------------------------------
// Writing

TEST(HubJsonWriting, PingAndCloseAreTenBytesAndTheSeparator) {
  JsonLibraryStart();
  const std::string ping = Written(*TKqPingMessage::Instance());
  EXPECT_EQ(ping, "{\"type\":6}" + RS);
  // Ten characters of JSON and one separator byte make 11.
  EXPECT_EQ(ping.size(), 11u);
  // An empty error text means no error: the member is left out, not written as "".
  EXPECT_EQ(Written(TKqCloseMessage("")), "{\"type\":7}" + RS);
  EXPECT_EQ(Written(TKqCloseMessage("bye")), "{\"type\":7,\"error\":\"bye\"}" + RS);
}

// Holds a factory instead of a message: a unique_ptr cannot be copied out of the initializer list
// that fills the vector, while a std::function can. Each message is then made only when its case
// runs.
struct WriteCase {
  const char* name;
  std::function<std::unique_ptr<TKqHubMessage>()> make;
  std::string expected;  // without the separator
};

TEST(HubJsonWriting, EachClassWritesItsMembersInOrder) {
  // The texts are compared byte for byte, so member order counts as well as content. The three
  // completion forms differ on purpose: an error, a result (null included) and neither of them.
  const std::vector<WriteCase> cases = {
      {"invocation",
       [] { return std::make_unique<TKqInvocationMessage>("1", "Add", Args({Variant(1), Variant("a")}), false, false); },
       R"({"type":1,"invocationId":"1","target":"Add","arguments":[1,"a"]})"},
      {"arguments as array",
       [] { return std::make_unique<TKqInvocationMessage>("1", "Add", Args({Variant(1), Variant("a")}), true, false); },
       R"({"type":1,"invocationId":"1","target":"Add","arguments":[[1,"a"]]})"},
      {"no id, stream ids",
       [] {
         // The empty invocation id drops its member, while the empty argument list is still
         // written as []. The reader requires 'arguments' in an invocation but not 'invocationId'.
         return std::make_unique<TKqInvocationMessage>("", "Up", TVariantArray{}, false, false,
                                                       std::vector<std::string>{"s1", "s2"});
       },
       R"({"type":1,"target":"Up","arguments":[],"streamIds":["s1","s2"]})"},
      {"stream invocation",
       [] { return std::make_unique<TKqStreamInvocationMessage>("2", "Counter", Args({Variant(3)}), false); },
       R"({"type":4,"invocationId":"2","target":"Counter","arguments":[3]})"},
      {"stream item", [] { return std::make_unique<TKqStreamItemMessage>("2", Variant(7)); },
       R"({"type":2,"invocationId":"2","item":7})"},
      {"completion with error", [] { return TKqCompletionMessage::WithError("3", "boom"); },
       R"({"type":3,"invocationId":"3","error":"boom"})"},
      {"completion with result", [] { return TKqCompletionMessage::WithResult("3", Variant(true)); },
       R"({"type":3,"invocationId":"3","result":true})"},
      {"completion with empty result", [] { return TKqCompletionMessage::WithResult("3", Variant()); },
       R"({"type":3,"invocationId":"3","result":null})"},
      {"empty completion", [] { return TKqCompletionMessage::Empty("3"); }, R"({"type":3,"invocationId":"3"})"},
      {"cancel", [] { return std::make_unique<TKqCancelInvocationMessage>("4"); },
       R"({"type":5,"invocationId":"4"})"},
      {"64-bit numbers plain",
       [] {
         // The two ends of the 64-bit ranges, -2^63 and 2^64 - 1, must come out digit for digit,
         // and a small 5 of either type gets no quotes or wrapper object. The result case below
         // uses 9007199254740993, which is 2^53 + 1, the first whole number a double cannot hold,
         // so a detour through floating point would show.
         return std::make_unique<TKqInvocationMessage>(
             "1", "Big",
             Args({Variant(5LL), Variant(std::numeric_limits<long long>::min()),
                   Variant(std::numeric_limits<unsigned long long>::max()), Variant(5ULL)}),
             false, false);
       },
       R"({"type":1,"invocationId":"1","target":"Big","arguments":[5,-9223372036854775808,18446744073709551615,5]})"},
      {"64-bit item", [] { return std::make_unique<TKqStreamItemMessage>("2", Variant(-5LL)); },
       R"({"type":2,"invocationId":"2","item":-5})"},
      {"64-bit result",
       [] { return TKqCompletionMessage::WithResult("3", Variant(9007199254740993ULL)); },
       R"({"type":3,"invocationId":"3","result":9007199254740993})"},
      {"separator byte escaped",
       [] {
         // The literal is split before the b because a \x escape takes every hex digit that
         // follows: "\x1eb" would be read as one escape, not as the separator and a letter. Id,
         // target and argument each carry the byte, since each is escaped on its own way into the
         // record.
         return std::make_unique<TKqInvocationMessage>("i\x1e", "T\x1e", Args({Variant("a\x1e" "b")}), false, false);
       },
       R"({"type":1,"invocationId":"i\u001e","target":"T\u001e","arguments":["a\u001eb"]})"},
      {"object argument",
       [] {
         auto point = std::make_unique<TPoint>();
         point->X = 4;
         point->Name = "p\"";
         TVariantArray args;
         // Ownership leaves point here, so its fields have to be set before this line and it must
         // not be used after it.
         args.push_back(VarFromObject(std::move(point)));
         return std::make_unique<TKqInvocationMessage>("1", "Place", std::move(args), false, true);
       },
       R"({"type":1,"invocationId":"1","target":"Place","arguments":[{"X":4,"Name":"p\""}]})"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary message lives until the whole expression ends, so the reference given to
    // Written stays valid during the call.
    EXPECT_EQ(Written(*c.make()), c.expected + RS);
  }
}

TEST(HubJsonWriting, HeadersAreAnObjectOfStringsAfterTheType) {
  TStrValueStringList headers;
  headers.Add("a", "1");
  // The name needs escaping as much as the value does: the quote would end the string early and
  // the raw separator would end the record.
  headers.Add("b\"\x1e", "x\ny");
  TKqInvocationMessage invocation("1", "Add", TVariantArray{}, false, false);
  // The list is a local object and is given to a second message below, so SetHeaders must not take
  // ownership of it.
  invocation.SetHeaders(&headers);
  EXPECT_EQ(Written(invocation),
            R"({"type":1,"headers":{"a":"1","b\"\u001e":"x\ny"},"invocationId":"1","target":"Add","arguments":[]})" +
                RS);
  // A class without target or arguments puts the headers in the same place, between the type and
  // the id.
  TKqCancelInvocationMessage cancel("4");
  cancel.SetHeaders(&headers);
  EXPECT_EQ(Written(cancel), R"({"type":5,"headers":{"a":"1","b\"\u001e":"x\ny"},"invocationId":"4"})" + RS);
  // An empty list writes no member.
  TStrValueStringList none;
  TKqStreamItemMessage item("2", Variant(1));
  item.SetHeaders(&none);
  EXPECT_EQ(Written(item), R"({"type":2,"invocationId":"2","item":1})" + RS);
}

TEST(HubJsonWriting, ACompletionWithAnErrorHasNoResult) {
  // Neither member order nor a constructor lets an error travel with a result.
  EXPECT_EQ(Written(*TKqCompletionMessage::WithError("3", "e")), R"({"type":3,"invocationId":"3","error":"e"})" + RS);
  // The error text "e" and the flag true, which says a result is present, contradict each other.
  // The constructor throws, so such a message never exists and the writer need not handle it.
  EXPECT_EQ(MessageOf([] { TKqCompletionMessage("3", "e", Variant(1), true); }),
            "ArgumentException: Expected either \"Error\" or \"Result\" to be provided, but not both");
}

TEST(HubJsonWriting, WriteMessageAppendsTheWholeRecordOrNothing) {
  TKqJsonHubProtocol protocol;
  TMemoryStream out;
  protocol.WriteMessage(TKqCloseMessage(""), out);
  protocol.WriteMessage(TKqCancelInvocationMessage("4"), out);
  // The bytes of the two whole records, 11 + 30 = 41, are the mark that the failed writes below
  // are measured against.
  const TBytes bytes = out.ToBytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "{\"type\":7}" + RS + "{\"type\":5,\"invocationId\":\"4\"}" + RS);

  // A value without JSON text fails after the members before it were made:
  // the output still holds only the whole records.
  TKqInvocationMessage bad("5", "Add", Args({Variant(1), Variant(std::nan(""))}), false, false);
  EXPECT_EQ(MessageOf([&] { protocol.WriteMessage(bad, out); }), "JSONException: Invalid value");
  // The number 1 could already be turned into text when NaN failed. An unchanged size shows that
  // this beginning of a record did not reach the stream, where the next record would have been
  // glued to it.
  EXPECT_EQ(out.Size(), static_cast<int64_t>(bytes.size()));

  // These three derive from TKqHubMessage, so the compiler lets them through and the refusal can
  // only come at run time. The handshake has a message class of its own, and the two failures are
  // what the reader returns when binding goes wrong.
  const TKqHandshakeRequestMessage request("json", 1);
  TKqInvocationBindingFailureMessage failure("1", "T", std::make_unique<Exception>("x"));
  TKqStreamBindingFailureMessage streamFailure("1", std::make_unique<Exception>("x"));
  const TKqHubMessage* unsupported[] = {&request, &failure, &streamFailure};
  for (const TKqHubMessage* m : unsupported) {
    EXPECT_EQ(MessageOf([&] { protocol.WriteMessage(*m, out); }),
              std::string("InvalidOperationException: Unsupported message type: ") + m->ClassName());
  }
  EXPECT_EQ(out.Size(), static_cast<int64_t>(bytes.size()));
}

// ---------------------------------------------------------------------------
// Reading

// The binder of the reading tests: Add(int, int), Sum(list of int) with its
// arguments as one array, Place(TPoint, int); results of "1" are integers,
// of "s" strings, of "p" points; items of "2" integers, of "p" points.
class HubJsonReading : public ::testing::Test {
 protected:
  HubJsonReading() : binder_(MakeIntf<TestBinder>()) {
    // The flag after the types says whether the arguments arrive as one array. When it is true the
    // single type listed is that of the elements, so "Sum" takes [[4,5,6]] as three integers.
    binder_->Methods["Add"] = {{TypeOf(varInteger), TypeOf(varInteger)}, false};
    binder_->Methods["Sum"] = {{TypeOf(varInteger)}, true};
    binder_->Methods["Place"] = {{PointType(), TypeOf(varInteger)}, false};
    // Completions and stream items name no type, only an invocation id, so the ids are the keys of
    // these maps. An id that is missing, such as "zz" in the tests below, makes the binder raise
    // an InvalidOperationException.
    binder_->ReturnTypes["1"] = TypeOf(varInteger);
    binder_->ReturnTypes["s"] = TypeOf(varString);
    binder_->ReturnTypes["p"] = PointType();
    binder_->ItemTypes["2"] = TypeOf(varInteger);
    binder_->ItemTypes["p"] = PointType();
  }

  // The message the first record of Bytes gives (null when none); the
  // unread bytes in rest_.
  std::unique_ptr<TKqHubMessage> Parse(const std::string& Bytes) {
    // Declared before the buffer built over it, so it is destroyed after the buffer.
    TKqBufferSegment segment;
    auto buffer = testing::OneSegment(segment, Bytes);
    std::unique_ptr<TKqHubMessage> message;
    struct TRest {
      std::string& rest;
      std::unique_ptr<TKqReadOnlySequence>& buffer;
      // Runs when Parse is left by a return or by an exception, so rest_ is also right after a
      // failing record. The struct holds references, so it sees the buffer as TryParseMessage left
      // it, and it is destroyed before the buffer because it is declared later.
      ~TRest() { rest = TJsonUtils::GetMessageContent(*buffer); }
    } keep{rest_, buffer};
    // The parser changes buffer to what it has not read. If it throws, neither this assignment nor
    // the check below takes place, and found_ keeps its earlier value.
    found_ = protocol_.TryParseMessage(buffer, binder_, message);
    EXPECT_EQ(found_, message != nullptr);
    return message;
  }

  // Adds the separator and expects a message of class T. On any other outcome it records a failure
  // and returns null, so callers use ASSERT_TRUE before they touch the result.
  template <class T>
  std::unique_ptr<T> ParseAs(const std::string& Record) {
    std::unique_ptr<TKqHubMessage> m = Parse(Record + RS);
    if (dynamic_cast<T*>(m.get()) == nullptr) {
      ADD_FAILURE() << Record << " gives " << (m ? m->ClassName() : "no message");
      return nullptr;
    }
    // Ownership is released only after the class has been checked, so on the failure path above m
    // still frees the message.
    return std::unique_ptr<T>(static_cast<T*>(m.release()));
  }

  // Gives "<class>: <message>" of the exception, or "no exception" when the record reads. A
  // binding failure counts as read, because it comes back as a message. rest_ is set in either
  // case.
  std::string ErrorOf(const std::string& Record) {
    return MessageOf([&] { Parse(Record + RS); });
  }

  TKqJsonHubProtocol protocol_;
  TIntfPtr<TestBinder> binder_;
  std::string rest_;
  bool found_ = false;
};

TEST_F(HubJsonReading, AnInvocationOfAnUnknownTargetHasNoArguments) {
  // "Nobody" is not among the binder's methods. There are no types to bind the three values to,
  // yet this is neither an error nor a binding failure: target and id still reach the caller.
  auto m = ParseAs<TKqInvocationMessage>(R"({"type":1,"invocationId":"1","target":"Nobody","arguments":[1,2,3]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Target(), "Nobody");
  EXPECT_EQ(m->InvocationId(), "1");
  EXPECT_TRUE(m->Arguments().empty());
}

TEST_F(HubJsonReading, ArgumentsAreBoundToTheParameterTypes) {
  // The arguments come before the target and the type. The reader cannot know their types yet, so
  // it has to keep them and bind them once the whole object has been read.
  auto add = ParseAs<TKqInvocationMessage>(R"({"arguments":[1,2],"target":"Add","type":1,"streamIds":["a","b"]})");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->InvocationId(), "");  // no reply wanted
  ASSERT_EQ(add->Arguments().size(), 2u);
  EXPECT_EQ(add->Arguments()[0].VarType(), varInteger);
  EXPECT_EQ(add->Arguments()[1].AsInteger(), 2);
  EXPECT_TRUE(add->OwnsArguments());
  EXPECT_EQ(add->StreamIds(), (std::vector<std::string>{"a", "b"}));

  // Arguments as one array, given as an array or as its text.
  for (const char* record : {R"({"type":1,"target":"Sum","arguments":[[4,5,6]]})",
                             R"({"type":1,"target":"Sum","arguments":["[4,5,6]"]})"}) {
    SCOPED_TRACE(record);
    auto sum = ParseAs<TKqInvocationMessage>(record);
    ASSERT_TRUE(sum);
    // The flag is kept in the message although the values are already spread out: the one outer
    // element has become three arguments.
    EXPECT_TRUE(sum->ArgumentsAsArray());
    ASSERT_EQ(sum->Arguments().size(), 3u);
    EXPECT_EQ(sum->Arguments()[2].AsInteger(), 6);
  }

  auto place = ParseAs<TKqStreamInvocationMessage>(
      R"({"type":4,"invocationId":"7","target":"Place","arguments":[{"X":3,"Name":"\u00e9"},2]})");
  ASSERT_TRUE(place);
  ASSERT_EQ(place->Arguments().size(), 2u);
  // The cast succeeds only if the reader created the very class that PointType() named.
  auto* point = dynamic_cast<TPoint*>(VariantObject(place->Arguments()[0]));
  ASSERT_NE(point, nullptr);
  EXPECT_EQ(point->X, 3);
  EXPECT_EQ(point->Name, "\xc3\xa9");
}

struct BindingCase {
  const char* record;
  std::string error;  // "<class>: <message>" of the binding error
};

TEST_F(HubJsonReading, ArgumentsThatDoNotBindGiveABindingFailureMessage) {
  // Values that do not fit their types share this one text, while a wrong count has a text with
  // both numbers. The count is taken from the outer array, so for "Sum" [[1],[2]] is 2 against 1,
  // and ["not a list"] has the right count but the wrong value.
  const std::string binding = std::string("InvalidDataException: ") + serrorbindingarguments;
  const std::vector<BindingCase> cases = {
      {R"({"type":1,"invocationId":"1","target":"Add","arguments":[1,2,3]})",
       "InvalidDataException: Invocation provides 3 argument(s) but target expects 2"},
      {R"({"type":4,"invocationId":"1","target":"Add","arguments":[1]})",
       "InvalidDataException: Invocation provides 1 argument(s) but target expects 2"},
      {R"({"type":1,"invocationId":"1","target":"Sum","arguments":[[1],[2]]})",
       "InvalidDataException: Invocation provides 2 argument(s) but target expects 1"},
      {R"({"type":1,"invocationId":"1","target":"Add","arguments":["x",1]})", binding},
      // The point is made before the second argument fails, then freed.
      {R"({"type":1,"invocationId":"1","target":"Place","arguments":[{"X":3,"Name":"n"},"no"]})", binding},
      {R"({"type":4,"invocationId":"1","target":"Place","arguments":[{"X":"three"},1]})", binding},
      {R"({"type":1,"invocationId":"1","target":"Sum","arguments":["not a list"]})", binding},
      {R"({"type":1,"invocationId":"1","target":"Sum","arguments":[[1,"b"]]})", binding},
  };
  for (const BindingCase& c : cases) {
    SCOPED_TRACE(c.record);
    // The + 1 skips the record's opening brace, since the prefix brings its own:
    // {"headers":{"h":"v"}, is followed by "type":1 and the rest. Each case thus also shows that
    // the headers survive a failed binding.
    std::unique_ptr<TKqHubMessage> m = Parse(std::string(R"({"headers":{"h":"v"},)") + (c.record + 1) + RS);
    // Invocations (type 1) and stream invocations (type 4) give the same failure class. It keeps
    // id and target, so the receiver can still tell which call went wrong.
    auto* failure = dynamic_cast<TKqInvocationBindingFailureMessage*>(m.get());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->InvocationId(), "1");
    EXPECT_NE(failure->Target(), "");
    ASSERT_NE(failure->BindingError(), nullptr);
    EXPECT_EQ(std::string(failure->BindingError()->ClassName()) + ": " + failure->BindingError()->Message(), c.error);
    ASSERT_NE(failure->Headers(), nullptr);
    EXPECT_EQ(failure->Headers()->GetValue("h"), "v");
  }
}

TEST_F(HubJsonReading, StreamItemsBindToTheInvocationsItemType) {
  auto item = ParseAs<TKqStreamItemMessage>(R"({"type":2,"invocationId":"2","item":41,"headers":{"h":"v"}})");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Item().AsInteger(), 41);
  EXPECT_EQ(item->Headers()->GetValue("h"), "v");
  // The item has no "Name", and it still binds: members of the object may be absent.
  auto point = ParseAs<TKqStreamItemMessage>(R"({"type":2,"invocationId":"p","item":{"X":9}})");
  ASSERT_TRUE(point);
  ASSERT_NE(dynamic_cast<TPoint*>(VariantObject(point->Item())), nullptr);

  // The class of the stored error depends on where binding stopped: a plain value of the wrong
  // kind, a member inside an object, or an id the binder does not know. The object's JSONException
  // is kept here as it is, whereas the same mismatch in a completion's result is raised as an
  // InvalidDataException.
  const std::vector<std::pair<const char*, std::string>> failures = {
      {R"({"type":2,"invocationId":"2","item":"x"})", "InvalidDataException"},
      {R"({"type":2,"invocationId":"p","item":{"X":"nine"}})", "JSONException"},
      {R"({"type":2,"invocationId":"zz","item":1})", "InvalidOperationException"},
  };
  for (const auto& [record, errorClass] : failures) {
    SCOPED_TRACE(record);
    auto failure = ParseAs<TKqStreamBindingFailureMessage>(record);
    ASSERT_TRUE(failure);
    ASSERT_NE(failure->BindingError(), nullptr);
    EXPECT_EQ(failure->BindingError()->ClassName(), errorClass);
    // The id is what ties the failure to its stream, so it must be there even when the binder did
    // not know it.
    EXPECT_FALSE(failure->InvocationId().empty());
  }
}

TEST_F(HubJsonReading, CompletionsCancelsPingsAndCloses) {
  auto result = ParseAs<TKqCompletionMessage>(R"({"type":3,"invocationId":"1","result":3})");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->HasResult());
  EXPECT_EQ(result->Result().AsInteger(), 3);
  // Text the hub escapes arrives decoded, a surrogate pair as one character.
  auto text = ParseAs<TKqCompletionMessage>(R"({"type":3,"invocationId":"s","result":"\u00e9\u4e2d\ud83d\ude00\u001e"})");
  ASSERT_TRUE(text);
  // The bytes are U+00E9 (C3 A9), U+4E2D (E4 B8 AD), U+1F600 (F0 9F 98 80) and 1E. The pair D83D
  // DE00 gives 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. The escaped separator does not end the
  // record, because the input holds its six characters and not the byte.
  EXPECT_EQ(text->Result().AsString(), "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\x1e");
  auto null = ParseAs<TKqCompletionMessage>(R"({"type":3,"invocationId":"1","result":null})");
  ASSERT_TRUE(null);
  // HasResult keeps a result of null apart from no result at all; the value alone could not show
  // the difference.
  EXPECT_TRUE(null->HasResult());
  EXPECT_TRUE(null->Result().IsNull());
  // A repeated member: the last one counts, the first tree is freed.
  auto twice = ParseAs<TKqCompletionMessage>(R"({"type":3,"invocationId":"p","result":{"X":1},"result":{"X":2}})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(dynamic_cast<TPoint*>(VariantObject(twice->Result()))->X, 2);
  auto error = ParseAs<TKqCompletionMessage>(R"({"type":3,"invocationId":"9","error":"b\u00f6om"})");
  ASSERT_TRUE(error);
  // The binder has no return type for id "9". A completion without a result does not need one, so
  // the unknown id raises nothing.
  EXPECT_FALSE(error->HasResult());
  EXPECT_EQ(error->Error(), "b\xc3\xb6om");

  auto cancel = ParseAs<TKqCancelInvocationMessage>(R"({"type":5,"invocationId":"4","headers":{"a":"1","a":"2"}})");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->InvocationId(), "4");
  EXPECT_EQ(cancel->Headers()->GetCount(), 1);  // a repeated name replaces
  EXPECT_EQ(cancel->Headers()->GetValue("a"), "2");

  // Unknown members are skipped whole, whatever they hold; names are exact.
  EXPECT_TRUE(ParseAs<TKqPingMessage>(R"({"x":{"type":7,"a":[1,{"b":[]}]},"type":6,"Type":7,"y":[7]})"));
  auto close = ParseAs<TKqCloseMessage>(R"({"type":7,"error":"gone","headers":{"a":"1"}})");
  ASSERT_TRUE(close);
  EXPECT_EQ(close->Error(), "gone");
}

TEST_F(HubJsonReading, MalformedRecordsRaiseTheirTexts) {
  // The texts built from this end with a space after the full stop, and the comparison includes
  // it. Type 1 has no case for 'invocationId', because an invocation without an id only means that
  // no reply is wanted.
  const std::string missing = "InvalidDataException: Missing required property ";
  // Errors of the JSON reader are wrapped: this prefix with its line break, then the inner text. A
  // record that ends inside the outer object after a complete member, or an empty one, is reported
  // by the protocol itself without the prefix.
  const std::string json = "InvalidDataException: Error reading JSON: \r\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"({"type":3,"invocationId":"1","error":"e","result":1})",
       "InvalidDataException: Expected either \"Error\" or \"Result\" to be provided, but not both"},
      {R"({"type":1,"headers":"h","target":"Add","arguments":[]})",
       "InvalidDataException: Expected 'headers' to be of type jtObject"},
      {R"({"type":6,"headers":{"a":1}})", "InvalidDataException: Expected header 'a' to be of type jtString"},
      {R"({"type":6,"headers":{"a":"b")", json + "Unexpected end when reading message headers"},
      {R"({"invocationId":"1"})", missing + "'type'. "},
      {R"({"Type":6})", missing + "'type'. "},
      {R"({"type":1,"arguments":[]})", missing + "'target'. "},
      {R"({"type":1,"target":"Add"})", missing + "'arguments'. "},
      {R"({"type":4,"target":"Add","arguments":[1,2]})", missing + "'invocationId'. "},
      {R"({"type":4,"invocationId":"1","arguments":[]})", missing + "'target'. "},
      {R"({"type":4,"invocationId":"1","target":"Add"})", missing + "'arguments'. "},
      {R"({"type":2})", missing + "'invocationId'. "},
      {R"({"type":2,"invocationId":"2"})", missing + "'item'. "},
      {R"({"type":3})", missing + "'invocationId'. "},
      {R"({"type":5})", missing + "'invocationId'. "},
      {R"({"type" 6})", json + "Invalid value separator"},
      {R"({"type":1,"target":"Add","arguments":[1,2)", json + "Invalid Array"},
      {R"([1])", "InvalidDataException: Unexpected JSON token type 'jtArray'. Expected a JSON Object"},
      {R"({"type":1,"target":"Add","arguments":5})", "InvalidDataException: Expected 'arguments' to be of type jtArray"},
      {R"({"type":1,"streamIds":"a"})", "InvalidDataException: Expected 'streamIds' to be of type jtArray"},
      {R"({"type":1,"streamIds":[{}]})", "InvalidDataException: Expected 'streamIds' to be of type jtArray"},
      {R"({"type":1,"streamIds":["a")", json + "Unexpected end when reading JSON"},
      {R"({"type":"1"})", "InvalidDataException: Expected 'type' to be of type jtNumber"},
      {R"({"type":6)", "InvalidDataException: Unexpected end when reading JSON"},
      {"", "InvalidDataException: Unexpected end when reading JSON"},
      // A result is not a binding failure: it is raised (a data mismatch as
      // a JSON error), as is the binder's refusal of an unknown id.
      {R"({"type":3,"invocationId":"1","result":"x"})",
       "InvalidDataException: Unexpected JSON token type 'TCRJSONWideString'. Expected a TCRJSONInt32 type"},
      {R"({"type":3,"invocationId":"p","result":{"X":"y"}})", json + "Data mismatch for property TPoint.X"},
      {R"({"type":3,"invocationId":"zz","result":1})", "InvalidOperationException: No invocation with the id 'zz'"},
  };
  for (const auto& [record, expected] : cases) {
    SCOPED_TRACE(record);
    EXPECT_EQ(ErrorOf(record), expected);
    EXPECT_EQ(rest_, "");  // the failing record is consumed
  }
  // A control byte outside strings is a syntax error of the lexer.
  EXPECT_EQ(ErrorOf("{\"type\":\x01 6}").rfind(json, 0), 0u);
}

TEST_F(HubJsonReading, EveryCutRecordGivesAMessageOrAnInvalidDataError) {
  // Peers send what they like: each prefix of these records, ended by the
  // separator, either reads or raises InvalidDataException (JSON errors
  // wrapped), never anything else, and always consumes its record.
  const char* records[] = {
      R"({"type":1,"headers":{"a":"\u00e9"},"invocationId":"1","target":"Place","arguments":[{"X":3,"Name":"n"},2],"streamIds":["s"]})",
      R"({"type":1,"target":"Sum","arguments":["[1,2]"]})",
      R"({"type":3,"invocationId":"p","result":{"X":1,"Name":"\ud83d\ude00"}})",
      R"({"type":2,"invocationId":"p","item":{"X":[1,{"y":null}]}})",
      R"({"type":5,"invocationId":"4","x":{"$numberLong":"5"},"y":[true,false]})",
  };
  for (const char* record : records) {
    const std::string text = record;
    // The limit is inclusive, so the lengths run from the empty record to the complete one.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      SCOPED_TRACE(text.substr(0, cut));
      const std::string error = ErrorOf(text.substr(0, cut));
      if (error != "no exception") {
        // rfind with position 0 can match only at the start, which makes this a test for the
        // prefix.
        EXPECT_EQ(error.rfind("InvalidDataException: ", 0), 0u) << error;
      }
      EXPECT_EQ(rest_, "");
    }
  }
}

TEST_F(HubJsonReading, RecordsAreTakenOneAtATimeAndUnknownTypesSkipped) {
  // A record of a type this protocol does not know is dropped and the next
  // one read.
  EXPECT_TRUE(dynamic_cast<TKqPingMessage*>(Parse("{\"type\":9}" + RS + "{\"type\":6}" + RS).get()));
  EXPECT_EQ(rest_, "");
  // Types 9 and 0 are both dropped. When the input runs out on the way the answer is no message,
  // not an error, and nothing is left to read.
  EXPECT_EQ(Parse("{\"type\":9}" + RS + "{\"type\":0}" + RS), nullptr);
  EXPECT_FALSE(found_);
  EXPECT_EQ(rest_, "");
  EXPECT_EQ(Parse("{\"type\":9}" + RS + "{\"type\":6}"), nullptr);
  // The second record has no separator yet, so it is incomplete and stays until more bytes arrive.
  // The skipped record before it is gone all the same.
  EXPECT_EQ(rest_, "{\"type\":6}");

  EXPECT_TRUE(dynamic_cast<TKqCloseMessage*>(Parse("{\"type\":7}" + RS + "{\"type\":6}" + RS + "{\"ty").get()));
  // One call takes one message. The whole ping and the beginning of a third record both stay,
  // unread.
  EXPECT_EQ(rest_, "{\"type\":6}" + RS + "{\"ty");
  EXPECT_EQ(Parse(""), nullptr);

  // A failing record is consumed; what follows it stays for the next call.
  EXPECT_EQ(ErrorOf("{}" + RS + "{\"type\":6}"), "InvalidDataException: Missing required property 'type'. ");
  // ErrorOf put the separator at the very end, so the ping left here is a complete record, ready
  // for the next call.
  EXPECT_EQ(rest_, "{\"type\":6}" + RS);

  // Parse always passes binder_, so the call without a binder is made directly.
  TKqBufferSegment segment;
  auto buffer = testing::OneSegment(segment, "{\"type\":6}" + RS);
  std::unique_ptr<TKqHubMessage> message;
  EXPECT_EQ(MessageOf([&] { protocol_.TryParseMessage(buffer, nullptr, message); }), "ArgumentException: Binder");
  // Still the ten characters and the separator: the missing binder is refused before any input is
  // consumed, so the same buffer can be parsed again.
  EXPECT_EQ(buffer->GetSequenceLength(), 11);
}

}  // namespace
}  // namespace tavrin::json
