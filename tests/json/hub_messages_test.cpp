// The hub messages: their text forms, the constructor checks, what each
// message frees (ASan sees a double free or a leak), the shared ping message
// across threads (TSan sees a race) and the invocation caller's events.
#include "json/hub_messages.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clr_exceptions.h"
#include "json/json_library.h"
#include "json/json_object_mapper.h"
#include "json/json_test_util.h"

namespace tavrin::json {
namespace {

using testing::MessageOf;

// Counts the live instances, so a test sees what a message freed.
class TTracked : public TObject {
  TAVRIN_CLASS(TTracked, TObject)

  TTracked() { ++Live; }
  // Overriding the virtual destructor lets the count go down also when a message deletes the
  // object through a TObject pointer.
  ~TTracked() override { --Live; }
  // One count serves every test in the program and the checks compare absolute values, so a test
  // has to bring it back to zero before it ends. It is a plain int: create and free instances on
  // one thread only.
  static inline int Live = 0;
};

// The expected texts pin the quoting: id and target stand in quotes, while arguments and stream
// ids do not, so the string argument a shows as a bare a. An empty list leaves two spaces between
// its brackets.
TEST(HubMessages, InvocationTextsShowIdTargetArgumentsAndStreamIds) {
  TKqInvocationMessage plain("1", "Send", {Variant(int32_t{1}), Variant("a")}, false, false);
  EXPECT_EQ(plain.ToText(),
            "InvocationMessage { InvocationId: \"1\", Target: \"Send\", Arguments: [ 1, a ], StreamIds: [  ] }");

  // An unassigned variant and a null variant both show as <null>, so the text alone cannot tell
  // them apart.
  TKqStreamInvocationMessage stream("2", "Counter", {Variant(), Variant::Null(), Variant(2.5)}, false,
                                    {"s1", "s2"});
  EXPECT_FALSE(stream.ArgumentsAsArray());
  EXPECT_EQ(stream.ToText(),
            "StreamInvocation { InvocationId: \"2\", Target: \"Counter\", Arguments: [ <null>, <null>, 2.5 ], "
            "StreamIds: [ s1, s2 ] }");

  // The shorter form leaves the id and the stream ids empty.
  TKqHubMethodInvocationMessage bare("Echo", {}, true, false);
  // No id was passed to this constructor, and the getter gives an empty string for it.
  EXPECT_EQ(bare.InvocationId(), "");
  EXPECT_TRUE(bare.StreamIds().empty());
  EXPECT_TRUE(bare.ArgumentsAsArray());
}

TEST(HubMessages, CompletionAndStreamItemTexts) {
  // A result that is unassigned or null is still a result: the text keeps its Result part. Only
  // the Empty and WithError forms below drop that part.
  EXPECT_EQ(TKqCompletionMessage::WithResult("7", Variant())->ToText(),
            "Completion { InvocationId: \"7\", Error: <null>, Result: <null> }");
  EXPECT_EQ(TKqCompletionMessage::WithResult("7", Variant::Null())->ToText(),
            "Completion { InvocationId: \"7\", Error: <null>, Result: <null> }");
  EXPECT_EQ(TKqCompletionMessage::WithResult("7", Variant(int32_t{42}))->ToText(),
            "Completion { InvocationId: \"7\", Error: <null>, Result: 42 }");
  EXPECT_EQ(TKqCompletionMessage::Empty("7")->ToText(), "Completion { InvocationId: \"7\", Error: <null> }");
  auto failed = TKqCompletionMessage::WithError("7", "boom");
  EXPECT_EQ(failed->ToText(), "Completion { InvocationId: \"7\", Error: \"boom\" }");
  // The missing Result part of the text and HasResult have to agree for an error completion.
  EXPECT_FALSE(failed->HasResult());

  EXPECT_EQ(TKqStreamItemMessage("3", Variant("x")).ToText(), "StreamItem { InvocationId: \"3\", Item: x }");
  EXPECT_EQ(TKqStreamItemMessage("3", Variant()).ToText(), "StreamItem { InvocationId: \"3\", Item: <null> }");
}

// A constructor that raises must leave its object arguments to the code that called it, even when
// the call asked the message to own them. Were they freed before the exception, the deletes at the
// end of this test would free them twice.
TEST(HubMessages, ConstructorChecksRaiseArgumentExceptionAndTakeNothing) {
  TTracked* arg = new TTracked;
  // The last argument asks for ownership, which makes this the case where a refused message could
  // wrongly free the object. The empty target is what gets it refused.
  EXPECT_EQ(MessageOf([&] { TKqInvocationMessage("1", "", {Variant::FromUnknownRef(arg)}, false, true); }),
            "ArgumentException: Target");
  EXPECT_EQ(MessageOf([] { TKqStreamInvocationMessage("1", "", {}, false); }), "ArgumentException: Target");
  EXPECT_EQ(MessageOf([] { TKqHubMethodInvocationMessage("", {}, false, false); }), "ArgumentException: Target");
  EXPECT_EQ(TTracked::Live, 1);  // the refused message did not free it

  // Here the error text comes together with a result marked as present, a pair the constructor
  // refuses.
  TTracked* result = new TTracked;
  EXPECT_EQ(MessageOf([&] { TKqCompletionMessage("1", "boom", Variant::FromUnknownRef(result), true); }),
            "ArgumentException: Expected either \"Error\" or \"Result\" to be provided, but not both");
  // Two are alive, arg from the first part and result from this one, so neither refusal freed
  // anything and both are still the test's to delete.
  EXPECT_EQ(TTracked::Live, 2);
  delete arg;
  delete result;
  EXPECT_EQ(TTracked::Live, 0);
}

TEST(HubMessages, MessagesFreeWhatTheyOwnAndOnlyThat) {
  TTracked a, b;  // on the stack: freeing them would be an ASan error
  { TKqInvocationMessage m("1", "T", {Variant::FromUnknownRef(&a), Variant::FromUnknownRef(&b)}, false, false); }
  // The ownership flag was false, so the end of the message left both stack objects alive.
  EXPECT_EQ(TTracked::Live, 2);

  { TKqInvocationMessage m("1", "T", {Variant::FromUnknownRef(new TTracked), Variant("text")}, false, true); }
  { TKqStreamInvocationMessage m("1", "T", {Variant::FromUnknownRef(new TTracked)}, true); }
  { auto m = TKqCompletionMessage::WithResult("1", Variant::FromUnknownRef(new TTracked)); }
  { TKqStreamItemMessage m("1", Variant::FromUnknownRef(new TTracked)); }
  // Each of the four messages above held a new object and freed it at its closing brace. What
  // remains is a and b. The completion and the stream item do so without being given a flag.
  EXPECT_EQ(TTracked::Live, 2);

  // The object mapper's owned kind frees its object with the variant, with
  // or without OwnsArguments; objects show as their class name.
  TVariantArray args;
  // The owned kind stands next to a plain reference to a, so one message shows both behaviours
  // although its flag is false.
  args.push_back(VarFromObject(std::make_unique<TTracked>()));
  args.push_back(Variant::FromUnknownRef(&a));
  {
    // Moving the array hands the owned variant to the message, so the object's life ends with m
    // and not with args at the end of the test.
    TKqInvocationMessage m("1", "T", std::move(args), false, false);
    // The three are a, b and the object inside the owned variant.
    EXPECT_EQ(TTracked::Live, 3);
    EXPECT_EQ(m.ToText(),
              "InvocationMessage { InvocationId: \"1\", Target: \"T\", Arguments: [ TTracked, TTracked ], "
              "StreamIds: [  ] }");
  }
  EXPECT_EQ(TTracked::Live, 2);
  { auto m = TKqCompletionMessage::WithResult("1", VarFromObject(std::make_unique<TTracked>())); }
  EXPECT_EQ(TTracked::Live, 2);

  // The message takes the exception over through the unique_ptr, and BindingError only lends a
  // pointer that must not be deleted or used after the message is gone.
  TKqInvocationBindingFailureMessage bound("1", "T", std::make_unique<InvalidDataException>("bad"));
  ASSERT_NE(bound.BindingError(), nullptr);
  EXPECT_EQ(bound.BindingError()->Message(), "bad");
  TKqStreamBindingFailureMessage streamBound("9", std::make_unique<InvalidDataException>("worse"));
  EXPECT_EQ(streamBound.InvocationId(), "9");
  EXPECT_EQ(streamBound.BindingError()->Message(), "worse");
}

TEST(HubMessages, SetHeadersCopiesThePairsAndNullFreesThem) {
  TKqCancelInvocationMessage m("4");
  EXPECT_EQ(m.Headers(), nullptr);
  TStrValueStringList list;
  list.Add("k1", "v1");
  list.Add("k2", "v2");
  m.SetHeaders(&list);
  // Changing the source list after the call shows that the message holds its own pairs: k1 must
  // still read v1 below.
  list.SetValue("k1", "changed");
  ASSERT_NE(m.Headers(), nullptr);
  EXPECT_EQ(m.Headers()->GetCount(), 2);
  EXPECT_EQ(m.Headers()->GetValue("k1"), "v1");
  TStrValueStringList other;
  other.Add("k3", "v3");
  m.SetHeaders(&other);  // replaces, does not append
  EXPECT_EQ(m.Headers()->GetCount(), 1);
  EXPECT_EQ(m.Headers()->GetValue("k3"), "v3");
  m.SetHeaders(nullptr);
  EXPECT_EQ(m.Headers(), nullptr);
}

// The library is stopped first because the shared ping message belongs to its running time, and
// asking for it outside that time raises.
TEST(HubMessages, PingInstanceIsOneObjectAcrossThreadsAndNeedsTheLibrary) {
  JsonLibraryStop();
  EXPECT_EQ(MessageOf([] { TKqPingMessage::Instance(); }), "InvalidOperationException: The JSON library is not started");
  JsonLibraryStart();
  // Each thread writes a slot of its own, so a race reported here comes from Instance and not from
  // the test. The slots are read only after both joins.
  TKqPingMessage* seen[2] = {nullptr, nullptr};
  std::thread t1([&] { seen[0] = TKqPingMessage::Instance(); });
  std::thread t2([&] { seen[1] = TKqPingMessage::Instance(); });
  t1.join();
  t2.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(TKqPingMessage::Instance(), seen[0]);
  JsonLibraryStop();  // frees it; a later start makes a new one on demand
  JsonLibraryStart();
  // Only non-null is checked: the new object may get the address of the freed one, so comparing it
  // with seen[0] would prove nothing. The library stays started for the tests that follow.
  EXPECT_NE(TKqPingMessage::Instance(), nullptr);
}

// Records what the caller's events receive; Fail raises to show that the
// caller keeps the handler's exception to itself.
class TListener {
 public:
  // Appending with a semicolon makes both the number and the order of the calls visible in one
  // string.
  void Item(TObject* Sender, const Variant& V) {
    sender = Sender;
    items += V.AsString() + ";";
  }
  // The value is stored before the throw, so the test can tell a handler that ran and failed from
  // one that was not called.
  void Complete(TObject* Sender, const Variant& V) {
    sender = Sender;
    completed = V.AsString();
    throw InvalidOperationException("handler failed");
  }
  // This one throws a standard library exception, where Complete throws one of the project's own,
  // so the caller has to hold back both kinds.
  void Fail(TObject* Sender, const Exception* E) {
    sender = Sender;
    failure = E ? E->Message() : "<none>";
    throw std::runtime_error("handler failed");
  }
  TObject* sender = nullptr;
  std::string items, completed, failure;
};

TEST(HubMessages, InvocationCallerCallsItsEventsAndKeepsHandlerFailures) {
  TListener l;
  TKqInvocationCaller caller;
  caller.DoWriteItem(Variant("ignored"));  // nothing assigned: nothing happens
  caller.OnWriteItem = TKqOnWriteItem::Bind<&TListener::Item>(&l);
  caller.OnComplete = TKqOnComplete::Bind<&TListener::Complete>(&l);
  caller.OnFail = TKqOnFail::Bind<&TListener::Fail>(&l);

  TKqInvocationCaller copy;
  // Assign takes over the event bindings but not the identity: events raised through the copy name
  // the copy as their sender, as the next checks show.
  copy.Assign(&caller);
  copy.DoWriteItem(Variant("a"));
  EXPECT_EQ(l.sender, &copy);
  caller.DoWriteItem(Variant("b"));
  EXPECT_EQ(l.sender, &caller);
  // The first item, sent before a handler was set, left no trace here.
  EXPECT_EQ(l.items, "a;b;");
  EXPECT_NO_THROW(copy.DoComplete(Variant("done")));
  EXPECT_EQ(l.completed, "done");
  InvalidDataException e("broken");
  EXPECT_NO_THROW(copy.DoFail(&e));
  EXPECT_EQ(l.failure, "broken");

  // A plain TPersistent has no events to take over, so assigning a caller to it raises instead of
  // doing nothing silently.
  TPersistent notACaller;
  EXPECT_THROW(notACaller.Assign(&caller), EConvertError);
}

}  // namespace
}  // namespace tavrin::json
