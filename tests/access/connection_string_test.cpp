// Connection strings: parsing and applying through a small builder (one key
// per type, an enumeration with a prefix, secret keys) whose callbacks
// record what they are given; the error texts, restoring the previous
// values, masking of secrets, composing and the round trip.
#include "access/connection_string.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "access/cr_props.h"

namespace tavrin {
namespace {

// Checks the connection string builder from both directions against an in-memory options owner.
// TRecorder's getter and setter are bound into a builder: SetConnectionString parses text and
// pushes values through SetProp, where Values and Log show the result, and GetConnectionString
// reads Values back through GetProp. Compose tests therefore write into Values directly, while
// parse tests inspect it afterwards. The fixture calls InitValues first, so its tests start from
// an owner that holds the defaults.
constexpr int32_t prPooling = 5;
constexpr int32_t prEncrypt = prUseSSL;
constexpr int32_t prApiKey = 2000;
constexpr int32_t prAppName = 1024;
constexpr int32_t prWorkstation = 1030;

// An element's position is its ordinal, so tkLocal is 0 and tkUTC is 1. InitParams registers the
// prefix "tk" with it, which lets both "UTC" and "tkUTC" be read as 1.
const TEnumTypeInfo kTimeKind{"TTimeKind", {"tkLocal", "tkUTC"}};

// The owner of the options: keeps the values and logs every SetProp. A text
// value starting with "bad" is refused with a message that holds it.
class TRecorder {
 public:
  // An id is absent until SetProp accepts a value for it or a test stores one directly.
  std::map<int32_t, Variant> Values;
  // Holds accepted calls in order, as text. Values that a test stores directly do not appear here.
  std::vector<std::pair<int32_t, std::string>> Log;

  void GetProp(int32_t Prop, Variant& Value) {
    auto it = Values.find(Prop);
    Value = it == Values.end() ? Variant::Null() : it->second;
  }
  // The refusal comes before both stores, so a refused value leaves no trace. Its text is put into
  // the message on purpose: the masking tests need an inner error that would leak a secret if it
  // were passed on.
  void SetProp(int32_t Prop, const Variant& Value) {
    const std::string text = VarToStr(Value);
    if (text.rfind("bad", 0) == 0) throw Exception("SetProp refused " + text);
    Values[Prop] = Value;
    Log.emplace_back(Prop, text);
  }
  // "<unset>" keeps an id that was never delivered apart from one that was set to an empty text.
  std::string Text(int32_t Prop) const {
    auto it = Values.find(Prop);
    return it == Values.end() ? std::string("<unset>") : VarToStr(it->second);
  }
  // Both callbacks hold a pointer to this recorder, so it has to outlive the builder that is given
  // them.
  TGetPropMethod Getter() { return TGetPropMethod::Bind<&TRecorder::GetProp>(this); }
  TSetPropMethod Setter() { return TSetPropMethod::Bind<&TRecorder::SetProp>(this); }
};

// Registers keys of several types and groups and logs the CheckParamValue calls. The using
// declaration makes Params public, so that a test can compare its size with the list that includes
// the extension's keys.
class TTestBuilder : public TCRConnectionStringBuilder {
 public:
  TAVRIN_CLASS(TTestBuilder, TCRConnectionStringBuilder)

  std::vector<std::tuple<std::string, std::string, bool>> Checked;  // CheckParamValue calls

  using TConnectionStringBuilder::Params;

 protected:
  // The first argument is the group, and higher groups are applied and composed first. Within a
  // group the order of registration decides, so moving a line here changes the composed strings
  // that the tests expect.
  void InitParams() override {
    AddParam(1, "Server", {"Host", "Data Source"}, prServer, varString, Variant(""));
    // The list at the end adds 0 as a second value that counts as default: neither 1433 nor 0 is
    // written when composing.
    AddRangeParam(1, "Port", {}, prPort, varInteger, Variant(int32_t(1433)), {Variant(int32_t(0))});
    AddParam(1, "User ID", {"UID"}, prUsername, varString, Variant(""));
    AddParam(1, "Password", {"PWD"}, prPassword, varString, Variant(""));
    AddParam(1, "Initial Catalog", {"Database"}, prDatabase, varString, Variant(""));
    AddParam(1, "Encrypt", {"Use Encryption"}, prEncrypt, varBoolean, Variant(false));
    AddParam(4, "Pooling", {}, prPooling, varBoolean, Variant(true));
    AddParam(2, "Time Kind", {"TimeKind"}, prTimeKind, varEnum, Variant(int32_t(0)), &kTimeKind, "tk");
    AddParam(1, "Api Key", {}, prApiKey, varString, Variant(""));
    // This id is not secret by itself, unlike prPassword, so it needs the explicit mark.
    SetParamSecret(prApiKey);
    // With Null as default there is no value to compare with, so the key is composed once the
    // owner holds one. Group 0 puts it last.
    AddParam(0, "Application Name", {"App"}, prAppName, varString, Variant::Null());
    // A key with id -8 is accepted in a string, but its value is neither handed to the owner nor
    // composed from it.
    AddParam(1, "Skipped", {}, -8, varString, Variant(""));
  }
  void CheckParamValue(const std::string& Name, const std::string& Value, bool Quoted) override {
    Checked.emplace_back(Name, Value, Quoted);
  }
  // Only an empty DSN is let through: "DSN=" passes, while "DSN=x" is still reported as unknown.
  bool IgnoreUnknownParam(const std::string& Name, const std::string& Value) override {
    return Name == "DSN" && Value.empty();
  }
};

// Brings a single key of its own, so the combined key list is longer by exactly one.
class TExtBuilder : public TCRConnectionStringBuilder {
 public:
  TAVRIN_CLASS(TExtBuilder, TCRConnectionStringBuilder)

 protected:
  void InitParams() override {
    AddParam(1, "Workstation ID", {"WSID"}, prWorkstation, varString, Variant(""));
  }
};

// Attaches the extension during registration, so it already exists when Create returns.
class TBuilderWithExt : public TTestBuilder {
 public:
  TAVRIN_CLASS(TBuilderWithExt, TTestBuilder)

 protected:
  void InitParams() override {
    TTestBuilder::InitParams();
    SetExtBuilderClass(&TConnectionStringBuilderClass::Of<TExtBuilder>());
  }
};

class ConnectionString : public ::testing::Test {
 protected:
  // InitValues hands the defaults to the owner. Without it, Values would be empty and a fresh
  // builder would not compose to an empty string.
  void SetUp() override {
    builder = TConnectionStringBuilder::Create<TTestBuilder>(owner.Getter(), owner.Setter());
    builder->InitValues();
  }
  // Declared before the builder, so it is destroyed after it and the bound callbacks stay valid.
  TRecorder owner;
  std::unique_ptr<TTestBuilder> builder;
};

// ---------------------------------------------------------------------------
// Parsing and applying

struct TApplyCase {
  const char* Label;
  const char* Text;
  // Only the ids listed are checked; other keys may hold anything.
  std::vector<std::pair<int32_t, std::string>> Expected;
};

TEST_F(ConnectionString, ParseAndApplyTable) {
  // Different synonyms of one key may both appear and the later one wins, whereas repeating the
  // same name, even in another case, is an error (see the error table). Inside quotes a doubled
  // quote stands for one, so "a;b""c" is read as a;b"c.
  const std::vector<TApplyCase> cases = {
      {"blanks around names, = and values", "  Server =  srv1 ;  Port = 1500  ", {{prServer, "srv1"}, {prPort, "1500"}}},
      {"inner blanks kept", "Server=a  b", {{prServer, "a  b"}}},
      {"quoted ; and doubled quote", "Password=\"a;b\"\"c\"", {{prPassword, "a;b\"c"}}},
      {"quoted content verbatim", "User ID=\"  padded  \"", {{prUsername, "  padded  "}}},
      {"two synonyms, later wins", "Host=one;Data Source=two", {{prServer, "two"}}},
      {"empty segments skipped", ";;Server=s;;Port=2;", {{prServer, "s"}, {prPort, "2"}}},
      {"empty string", "", {{prServer, ""}, {prPort, "1433"}, {prPooling, "True"}}},
      {"only ;", ";", {{prServer, ""}, {prPort, "1433"}}},
      {"= inside a value", "Server=a=b", {{prServer, "a=b"}}},
      {"no comment syntax", "Initial Catalog=a/*b;User ID=u", {{prDatabase, "a/*b"}, {prUsername, "u"}}},
      {"no line comment", "Server=http://x//y", {{prServer, "http://x//y"}}},
      {"names case-insensitive", "SERVER=s;uid=me;pwd=pw", {{prServer, "s"}, {prUsername, "me"}, {prPassword, "pw"}}},
      {"boolean texts", "Encrypt=TRUE;Pooling=0", {{prEncrypt, "True"}, {prPooling, "False"}}},
      {"boolean number", "Use Encryption=1", {{prEncrypt, "True"}}},
      {"enumeration without prefix", "time kind=UTC", {{prTimeKind, "1"}}},
      {"enumeration with prefix", "TimeKind=tkUTC", {{prTimeKind, "1"}}},
      {"enumeration any case", "TimeKind=LOCAL", {{prTimeKind, "0"}}},
      {"skipped key consumed", "Skipped=zzz;Server=s", {{prServer, "s"}, {-8, "<unset>"}}},
      {"ignored unknown name", "DSN=;Server=s", {{prServer, "s"}}},
  };
  for (const TApplyCase& c : cases) {
    // Leaves values behind that the next string has to reset. The "empty string" row would see
    // "before" and 9 instead of "" and 1433 if keys not named in a string kept their old values.
    builder->SetConnectionString("Server=before;Port=9");
    builder->SetConnectionString(c.Text);
    for (const auto& [id, text] : c.Expected) EXPECT_EQ(owner.Text(id), text) << c.Label << ": id " << id;
  }
}

TEST_F(ConnectionString, HigherGroupsApplyFirst) {
  // Drops what InitValues logged in SetUp.
  owner.Log.clear();
  // The keys are written in the reverse of the expected order (groups 1, 2, 4), so the result
  // cannot come from the order in the text.
  builder->SetConnectionString("Port=1;Time Kind=UTC;Pooling=false");
  ASSERT_GE(owner.Log.size(), 3u);
  // The three pairs come after the defaults, group 4, then 2, then 1.
  const std::vector<std::pair<int32_t, std::string>> tail(owner.Log.end() - 3, owner.Log.end());
  EXPECT_EQ(tail, (std::vector<std::pair<int32_t, std::string>>{{prPooling, "False"}, {prTimeKind, "1"}, {prPort, "1"}}));
}

TEST_F(ConnectionString, CheckParamValueSeesNamesAsWrittenAndTheQuotedFlag) {
  // The names arrive as typed, "PWD" and "server" rather than "Password" and "Server", and in text
  // order although sorting by group happens later. The quotes are already removed from the value,
  // which is why the flag is passed along.
  builder->SetConnectionString("PWD=\"x y\";server = s");
  ASSERT_GE(builder->Checked.size(), 2u);
  const auto last = std::vector<std::tuple<std::string, std::string, bool>>(builder->Checked.end() - 2,
                                                                             builder->Checked.end());
  EXPECT_EQ(last, (std::vector<std::tuple<std::string, std::string, bool>>{{"PWD", "x y", true},
                                                                           {"server", "s", false}}));
}

struct TErrorCase {
  const char* Text;
  const char* Message;
};

// Every string fails, some while parsing and some after values have already been applied, and the
// owner must end up as before. The starting string is set just once, so a row that failed to
// restore would also disturb the rows after it.
TEST_F(ConnectionString, ErrorsKeepThePreviousValues) {
  const std::string previousText = "Server=prev;Port=1500;Password=pw1;Api Key=k1";
  // Messages name a key as registered, so "port=abc" is reported as Port=abc. Masking depends on
  // position: Foo after an unquoted password becomes ***, but Foo before it, or after a quoted
  // one, is shown.
  const std::vector<TErrorCase> cases = {
      {"=x", "Connection parameter name missing"},
      {" = x;Server=s", "Connection parameter name missing"},
      {"port=1;Port=2", "Connection parameter can't be added twice: Port"},
      {"Foo=1", "Connection parameter name is unknown: Foo"},
      {"Server=s;Foo=1;Bar=2", "Connection parameter name is unknown: Foo"},
      {"DSN=x", "Connection parameter name is unknown: DSN"},
      {"port=abc", "Invalid connection parameter or value:\r\n  Port=abc\r\n\"abc\" is an invalid integer"},
      {"Port=99999999999",
       "Invalid connection parameter or value:\r\n  Port=99999999999\r\n\"99999999999\" is an invalid integer"},
      {"Server=s;Encrypt=maybe",
       "Invalid connection parameter or value:\r\n  Encrypt=maybe\r\n\"maybe\" is not a valid boolean"},
      {"Time Kind=Mars", "Invalid connection parameter or value:\r\n  Time Kind=Mars\r\nUnknown enumeration element"},
      {"Server=bad-host", "Invalid connection parameter or value:\r\n  Server=bad-host\r\nSetProp refused bad-host"},
      // A segment without "=": named only when it is a key.
      {"Encrypt;Password=x", "Connection parameter value missing: Encrypt"},
      {"Server=s;Port", "Connection parameter value missing: Port"},
      {"hunter2;Password=x", "Connection parameter value missing: ***"},
      // Secrets never enter a message.
      {"Password=bad-secret", "Invalid connection parameter or value:\r\n  Password=***"},
      {"PWD=bad-secret;Server=s", "Invalid connection parameter or value:\r\n  Password=***"},
      {"Api Key=bad-secret", "Invalid connection parameter or value:\r\n  Api Key=***"},
      // An unquoted secret ends at its first ";": what follows may be the
      // rest of it, so no name after it is shown.
      {"Password=ab;cd=ef", "Connection parameter name is unknown: ***"},
      {"Api Key=k;Server=s;Foo=1", "Connection parameter name is unknown: ***"},
      {"Password=ab;Port;x=1", "Connection parameter value missing: ***"},
      {"Password=ab;Foo=1;Foo=2", "Connection parameter can't be added twice: ***"},
      {"Password=\"ab\";Foo=1", "Connection parameter name is unknown: Foo"},
      {"Foo=1;Password=ab", "Connection parameter name is unknown: Foo"},
  };
  builder->SetConnectionString(previousText);
  // The composed text covers the keys that are not checked one by one below.
  const std::string composed = builder->GetConnectionString();
  for (const TErrorCase& c : cases) {
    try {
      builder->SetConnectionString(c.Text);
      ADD_FAILURE() << "no error for " << c.Text;
    } catch (const EConnectionStringError& e) {
      EXPECT_EQ(e.Message(), c.Message) << c.Text;
      // These repeat the masking rule independently of the table, so a wrong expected message that
      // contains a secret still fails.
      EXPECT_EQ(e.Message().find("secret"), std::string::npos) << c.Text;
      EXPECT_EQ(e.Message().find("hunter2"), std::string::npos) << c.Text;
    }
    EXPECT_EQ(owner.Text(prServer), "prev") << c.Text;
    EXPECT_EQ(owner.Text(prPort), "1500") << c.Text;
    EXPECT_EQ(owner.Text(prPassword), "pw1") << c.Text;
    EXPECT_EQ(owner.Text(prApiKey), "k1") << c.Text;
    EXPECT_EQ(owner.Text(prEncrypt), "False") << c.Text;
    EXPECT_EQ(builder->GetConnectionString(), composed) << c.Text;
  }
}

TEST_F(ConnectionString, SyntaxErrorsSetNothing) {
  builder->SetConnectionString("Server=prev");
  // Covers a missing value, a missing name and a repeated name. Each has a valid Password=x beside
  // it, which would reach the log if applying began before the whole text was parsed.
  for (const char* text : {"Encrypt;Password=x", "Password=x;=y", "Password=x;password=y"}) {
    owner.Log.clear();
    try {
      builder->SetConnectionString(text);
      ADD_FAILURE() << text;
    } catch (const EConnectionStringError& e) {
      // The password is the single letter x, which occurs in none of the fixed message texts, so
      // finding it means the value leaked.
      EXPECT_EQ(e.Message().find('x'), std::string::npos) << e.Message();
    }
    EXPECT_TRUE(owner.Log.empty()) << text;
  }
}

TEST_F(ConnectionString, LexerErrorPropagatesUnchanged) {
  builder->SetConnectionString("Server=prev");
  try {
    // The control character is joined on separately because a hex escape takes every hex digit
    // that follows: "\x02b" would be the one character 0x2B.
    builder->SetConnectionString(std::string("Server=a") + '\x02' + "b");
    FAIL();
  } catch (const EConnectionStringError&) {
    // This handler stands before the general one, so a wrapped error fails here instead of being
    // compared as a lexer error.
    FAIL() << "wrapped";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), std::string("Parser: The unknown symbol $02  '") + '\x02' + "'");
  }
  EXPECT_EQ(owner.Text(prServer), "prev");
  // Inside quotes a control character is value text.
  builder->SetConnectionString(std::string("Server=\"a") + '\x02' + "b\"");
  EXPECT_EQ(owner.Text(prServer), std::string("a") + '\x02' + "b");
}

// ---------------------------------------------------------------------------
// Composing

TEST_F(ConnectionString, ComposeWritesOnlyChangedKeysInGroupOrder) {
  // The owner holds only defaults after SetUp, so there is nothing to write.
  EXPECT_EQ(builder->GetConnectionString(), "");
  EXPECT_EQ(builder->GetChangedParamNames(), "");

  owner.Values[prServer] = Variant("s");
  owner.Values[prPort] = Variant(int32_t(0));  // also a default
  owner.Values[prPooling] = Variant(false);
  // The ordinal is stored as a uint8_t although the default was registered as int32_t; composing
  // has to accept either integer width.
  owner.Values[prTimeKind] = Variant(uint8_t(1));
  owner.Values[-8] = Variant("never");
  // Pooling is in group 4, Time Kind in 2 and Server in 1. Port is left out because 0 is its extra
  // default, and the enumeration is written without its prefix.
  EXPECT_EQ(builder->GetConnectionString(), "Pooling=False;Time Kind=UTC;Server=s");
  EXPECT_EQ(builder->GetChangedParamNames(), "Pooling;Time Kind;Server");

  owner.Values[prPort] = Variant(int32_t(1500));
  owner.Values[prAppName] = Variant("app");  // no default: written when set
  EXPECT_EQ(builder->GetConnectionString(), "Pooling=False;Time Kind=UTC;Server=s;Port=1500;Application Name=app");
  // A string value is taken as it is; an empty one of a non-string key is
  // not written.
  owner.Values[prPort] = Variant("");
  owner.Values[prPooling] = Variant("no");
  EXPECT_EQ(builder->GetConnectionString(), "Pooling=no;Time Kind=UTC;Server=s;Application Name=app");
}

TEST_F(ConnectionString, ComposeFailures) {
  // A fraction cannot become an integer key's value, and the conversion error is carried in the
  // third line of the message.
  owner.Values[prPort] = Variant(1.5);
  try {
    builder->GetConnectionString();
    FAIL();
  } catch (const EConnectionStringError& e) {
    EXPECT_EQ(e.Message(), "Internal error\r\nConnection parameter: Port\r\nCould not convert into ordinal value");
  }
  // Each bad value goes back to its default before the next one is tried, or the earlier key would
  // raise the error and hide the case being tested.
  owner.Values[prPort] = Variant(int32_t(1433));
  // The integer 1 is refused for a boolean key here, although the text "1" is accepted when
  // parsing.
  owner.Values[prEncrypt] = Variant(int32_t(1));
  EXPECT_THROW(builder->GetConnectionString(), EConnectionStringError);
  owner.Values[prEncrypt] = Variant(false);
  // The enumeration has two elements, so 7 has no name to write.
  owner.Values[prTimeKind] = Variant(int32_t(7));
  try {
    builder->GetConnectionString();
    FAIL();
  } catch (const EConnectionStringError& e) {
    EXPECT_EQ(e.Message(), "Internal error\r\nConnection parameter: Time Kind\r\nCould not convert into enumeration");
  }
  owner.Values[prTimeKind] = Variant(int32_t(0));
  // A secret's failure carries no inner text.
  owner.Values[prPassword] = Variant();
  // An empty Variant, unlike Null or "", cannot be composed. The message stops after the key name,
  // one line shorter than for the keys that are not secret.
  try {
    builder->GetConnectionString();
    FAIL();
  } catch (const EConnectionStringError& e) {
    EXPECT_EQ(e.Message(), "Internal error\r\nConnection parameter: Password");
  }
}

TEST_F(ConnectionString, ComposeThenParseGivesTheSameValues) {
  // These are the texts that quoting could damage: separators, quotes at the edges or inside,
  // outer blanks, comment marks and control characters.
  const std::vector<std::string> values = {
      "plain", "a=b", "a;b", "say \"hi\"", "\"quoted\"", "\"", " lead", "trail ", " p;w ", "in ner",
      "x/*y", "tab\tin", std::string("ctl") + '\x01', "", "=", ";", "\"\"",
  };
  for (const std::string& v : values) {
    // A new recorder for each value ensures that what is read back came from the text and not from
    // an earlier round.
    TRecorder target;
    auto reader = TConnectionStringBuilder::Create<TTestBuilder>(target.Getter(), target.Setter());
    reader->InitValues();
    // The same value goes through a secret key and an ordinary one, since masking concerns
    // messages and must not change what is composed.
    owner.Values[prPassword] = Variant(v);
    owner.Values[prServer] = Variant(v);
    const std::string text = builder->GetConnectionString();
    EXPECT_NE(text.back(), ';') << text;
    reader->SetConnectionString(text);
    EXPECT_EQ(target.Text(prPassword), v) << "[" << v << "] via " << text;
    EXPECT_EQ(target.Text(prServer), v) << "[" << v << "] via " << text;
  }
  // Server returns to its default so that only Password is left in the exact texts below.
  owner.Values[prServer] = Variant("");
  owner.Values[prPassword] = Variant(" p;w ");
  EXPECT_EQ(builder->GetConnectionString(), "Password=\" p;w \"");
  owner.Values[prPassword] = Variant("say \"hi\"");
  // The value contains quotes, so each is doubled and the whole is enclosed: say "hi" becomes "say
  // ""hi""". Inner blanks alone, as in the next case, need no quotes.
  EXPECT_EQ(builder->GetConnectionString(), "Password=\"say \"\"hi\"\"\"");
  owner.Values[prPassword] = Variant("in ner");
  EXPECT_EQ(builder->GetConnectionString(), "Password=in ner");
}

TEST_F(ConnectionString, PasswordRoundTripsThroughSetAndGet) {
  builder->SetConnectionString("Password=\" p;w \"");
  EXPECT_EQ(owner.Text(prPassword), " p;w ");
  const std::string text = builder->GetConnectionString();
  EXPECT_EQ(text, "Password=\" p;w \"");
  // The same string again changes nothing.
  owner.Log.clear();
  // An empty log shows more than equal values at the end: the keys were not even reset to their
  // defaults and set again in between.
  builder->SetConnectionString(text);
  EXPECT_TRUE(owner.Log.empty());
}

// ---------------------------------------------------------------------------
// Quoting helpers and registration

TEST(ConnectionStringQuoting, UnquoteAndIsQuoted) {
  // A lone quote counts as unquoted because one character cannot both open and close. Text that is
  // not quoted comes back as it was, including an opening quote without a partner.
  struct {
    const char* In;
    const char* Out;
    bool Quoted;
  } cases[] = {{"\"a\"\"b\"", "a\"b", true}, {"\" x \"", " x ", true}, {"\"\"", "", true},
               {"\"", "\"", false},          {"abc", "abc", false},     {"\"a", "\"a", false}};
  for (const auto& c : cases) {
    std::string out;
    // Starts as the opposite of the expected flag, so a call that forgets to assign it is noticed.
    bool quoted = !c.Quoted;
    TConnectionStringBuilder::UnquoteValue(c.In, out, quoted);
    EXPECT_EQ(out, c.Out) << c.In;
    EXPECT_EQ(quoted, c.Quoted) << c.In;
    EXPECT_EQ(TConnectionStringBuilder::IsQuoted(c.In), c.Quoted) << c.In;
  }
  // A synonym matches in any case but only as a whole name; "Hos" does not find "Host".
  EXPECT_TRUE(TConnectionStringBuilder::IndexOfSynonym({"Host", "Server"}, "SERVER"));
  EXPECT_FALSE(TConnectionStringBuilder::IndexOfSynonym({"Host"}, "Hos"));
}

class TReplacingBuilder : public TConnectionStringBuilder {
 public:
  TAVRIN_CLASS(TReplacingBuilder, TConnectionStringBuilder)

 protected:
  // Exercises replacing and deleting by id. Id 1 is registered twice, so A2 takes A's place at
  // index 0, and deleting id 7 moves C from index 2 to 1.
  void InitParams() override {
    AddParam(1, "A", {}, 1, varString, Variant(""));
    AddParam(1, "B", {}, 7, varString, Variant(""));
    AddParam(1, "C", {}, 8, varString, Variant(""));
    AddParam(1, "A2", {"Alpha"}, 1, varInteger, Variant(int32_t(0)));  // replaces A in place
    DeleteParam(7);
    AddParam(3, "Secret", {}, 9, varString, Variant(""));
    SetParamSecret(9);
    AddParam(3, "Secret2", {}, 9, varString, Variant(""));  // keeps the mark
  }
};

TEST(ConnectionStringRegistration, ReplaceDeleteFindAndCreate) {
  TRecorder owner;
  auto builder = TConnectionStringBuilder::Create<TReplacingBuilder>(owner.Getter(), owner.Setter());
  // Six registrations leave three: two of them replace an earlier key with the same id, and one
  // key is deleted. Indexes follow registration, not group, so Secret2 of group 3 still comes
  // last.
  ASSERT_EQ(builder->GetParamCount(), 3);
  EXPECT_EQ(builder->GetParam(0)->Name, "A2");
  EXPECT_EQ(builder->GetParam(1)->Name, "C");
  EXPECT_EQ(builder->GetParam(2)->Name, "Secret2");
  EXPECT_TRUE(builder->GetParam(2)->Secret);
  EXPECT_TRUE(builder->GetParam(0)->Secret == false);
  EXPECT_EQ(builder->FindParam("alpha"), builder->GetParam(0));
  // Replacing a key drops its old name as well.
  EXPECT_EQ(builder->FindParam("A"), nullptr);
  EXPECT_EQ(builder->FindParamById(8), builder->GetParam(1));
  // Index 3 is one past the last key.
  EXPECT_THROW(builder->GetParam(3), EListError);

  // Ids of the passwords and tokens are secret by themselves.
  auto test = TConnectionStringBuilder::Create<TTestBuilder>(owner.Getter(), owner.Setter());
  EXPECT_TRUE(test->FindParam("Password")->Secret);
  EXPECT_TRUE(test->FindParam("Api Key")->Secret);
  EXPECT_FALSE(test->FindParam("Server")->Secret);

  // Both callbacks are required.
  EXPECT_THROW(TConnectionStringBuilder::Create<TTestBuilder>(owner.Getter(), TSetPropMethod()), EAssertionFailed);
  // Creation through a class reference.
  auto byClass = TConnectionStringBuilder::Create(TConnectionStringBuilderClass::Of<TTestBuilder>(), owner.Getter(),
                                                  owner.Setter());
  EXPECT_STREQ(byClass->ClassName(), "TTestBuilder");
  EXPECT_NE(byClass->FindParam("Host"), nullptr);
}

// ---------------------------------------------------------------------------
// Extension builder and hooks

TEST(ConnectionStringExtension, OneStringCarriesBothKeySets) {
  TRecorder owner;
  auto builder = TConnectionStringBuilder::Create<TBuilderWithExt>(owner.Getter(), owner.Setter());
  ASSERT_NE(builder->GetExtBuilder(), nullptr);
  // Params holds the builder's own keys, while GetAllParams adds the one from the extension. The
  // searches below cover both.
  EXPECT_EQ(builder->GetAllParams().size(), builder->Params.size() + 1);
  EXPECT_NE(builder->FindParam("wsid"), nullptr);
  EXPECT_EQ(builder->FindParamById(prWorkstation), builder->FindParam("Workstation ID"));

  builder->SetConnectionString("WSID=pc1;Server=s");
  EXPECT_EQ(owner.Text(prWorkstation), "pc1");
  EXPECT_EQ(owner.Text(prServer), "s");
  // Both keys are in group 1, and the builder's own keys come before the extension's whatever the
  // order in the parsed text.
  EXPECT_EQ(builder->GetConnectionString(), "Server=s;Workstation ID=pc1");
  EXPECT_EQ(builder->GetChangedParamNames(), "Server;Workstation ID");
  // A new string resets the extension's keys too.
  builder->SetConnectionString("Server=t");
  EXPECT_EQ(owner.Text(prWorkstation), "");
  // A name is unknown only when neither builder has it. The failed call leaves Server at "t".
  EXPECT_THROW(builder->SetConnectionString("Server=t;Nope=1"), EConnectionStringError);
  EXPECT_EQ(owner.Text(prServer), "t");

  // Passing null removes the extension, and its names are no longer found.
  builder->SetExtBuilderClass(nullptr);
  EXPECT_EQ(builder->GetExtBuilder(), nullptr);
  EXPECT_EQ(builder->FindParam("WSID"), nullptr);
}

// Supplies hooks that change values on their way in and out. ParseHook adds "srv-" and ComposeHook
// removes it again, for one key of the main builder and one of the extension, so the pair cancels
// out over a round trip.
class THookOwner : public TRecorder {
 public:
  void DefaultHook(int32_t Prop, Variant& Value) {
    if (Prop == prPort) Value = Variant(int32_t(2000));
  }
  void ParseHook(std::string& Out, int32_t Prop, const std::string& Text) {
    if (Prop == prServer || Prop == prWorkstation) Out = "srv-" + Text;
  }
  void ComposeHook(std::string& Out, int32_t Prop, const std::string& Text) {
    // Only text that carries the prefix is changed: "srv-a" becomes "a", 4 being the length of
    // "srv-".
    if ((Prop == prServer || Prop == prWorkstation) && Text.rfind("srv-", 0) == 0) Out = Text.substr(4);
  }
};

TEST(ConnectionStringExtension, HooksReachTheExtensionBuilder) {
  THookOwner owner;
  // The default hook is given at creation so that it is in place before InitValues asks for
  // defaults.
  auto builder = TConnectionStringBuilder::CreateWithHandlers<TBuilderWithExt>(
      owner.Getter(), owner.Setter(), TDefaultValueHook::Bind<&THookOwner::DefaultHook>(&owner));
  builder->InitValues();
  // The hook's 2000 replaces the registered 1433 and also becomes the value that composing
  // compares with, so the string stays empty.
  EXPECT_EQ(owner.Text(prPort), "2000");
  EXPECT_EQ(builder->GetConnectionString(), "");
  // The text hooks are set on the outer builder only; the extension's WSID shows that they are
  // passed on.
  builder->SetParseTextHook(TConnectionStringTextHook::Bind<&THookOwner::ParseHook>(&owner));
  builder->SetComposeTextHook(TConnectionStringTextHook::Bind<&THookOwner::ComposeHook>(&owner));
  builder->SetConnectionString("Server=a;WSID=b;Port=2000");
  EXPECT_EQ(owner.Text(prServer), "srv-a");
  EXPECT_EQ(owner.Text(prWorkstation), "srv-b");
  // Port=2000 equals the hooked default and is left out, and both names appear without "srv-"
  // although the owner stores them with it.
  EXPECT_EQ(builder->GetConnectionString(), "Server=a;Workstation ID=b");
}

}  // namespace
}  // namespace tavrin
