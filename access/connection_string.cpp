// Connection-string builders and their lexer (connection_string.h).
// Copies of value texts that may be secrets (pair values, composed pieces,
// the previous string kept for restoring) are wiped before they are freed;
// the owner's own copies are the owner's.
#include "access/connection_string.h"

#include <utility>

#include "access/cr_props.h"
#include "base/cr_functions.h"
#include "base/rtl_sysutils.h"
#include "base/secret_string.h"
#include "base/secure_wipe.h"

namespace tavrin {

namespace {

// Reports a wrong call or registration by the program itself, with a type apart from
// EConnectionStringError, which tells of a bad string or value.
[[noreturn]] void BuilderAssert(const char* what) {
  throw EAssertionFailed(Format("Assertion failure (CRConnectionString): %s", what));
}

// The connection-string lexer's keyword table: empty, so no identifier is a
// keyword.
const TLexemList& EmptyKeywordList() {
  // A function-local static is built on the first call, so the list exists even when another
  // static initialiser asks first. Parsers keep its address, so it has to outlive them.
  static const TLexemList list;
  return list;
}
// The comma operator calls the function for its effect and yields true, so the list is built
// during static initialisation and not inside the first parse.
[[maybe_unused]] const bool kBuiltAtLoad = (EmptyKeywordList(), true);

// ParseConnectionString compares the result of GetNext with these two codes, so they must agree
// with the numbers TParser gives to ";" and "=".
constexpr int32_t kSemicolon = 17;
constexpr int32_t kEquals = 19;

}  // namespace

// ---------------------------------------------------------------------------
// TConnectionStringParam

bool TConnectionStringParam::HasName(const std::string& Text) const {
  // The comparison ignores case on both sides, so Text may be passed as written.
  if (SameTextAscii(NameUpper, Text)) return true;
  for (const std::string& s : SynonymsUpper)
    if (SameTextAscii(s, Text)) return true;
  return false;
}

// Conversion failures leave here as ordinary exceptions, some with the text in their message.
// SetParamValueChecked turns them into EConnectionStringError and hides the text of a secret.
Variant TConnectionStringParam::TextToValue(const std::string& Text) const {
  switch (DataType) {
    case varInteger:
      return Variant(StrToInt(Text));
    case varBoolean:
      return Variant(StrToBool(Text));
    case varString:
      return Variant(Text);
    case varEnum: {
      if (EnumTypeInfo == nullptr) throw Exception("Unknown parameter type");
      const std::vector<std::string>& names = EnumTypeInfo->Names;
      // The full element names are tried before the prefixed ones. With names "prLow" and "prHigh"
      // and the prefix "pr", the text "High" fails in this pass, becomes "prHigh" in the next one
      // and gives ordinal 1.
      for (size_t i = 0; i < names.size(); ++i)
        if (SameTextAscii(names[i], Text)) return Variant(static_cast<int32_t>(i));
      if (!EnumPrefix.empty()) {
        const std::string prefixed = EnumPrefix + Text;
        for (size_t i = 0; i < names.size(); ++i)
          if (SameTextAscii(names[i], prefixed)) return Variant(static_cast<int32_t>(i));
      }
      // An unknown element is an error, not the default.
      throw EConvertError("Unknown enumeration element");
    }
    default:
      throw Exception("Unknown parameter type");
  }
}

// The way back from TextToValue, used for composing and for comparing with defaults. A string
// variant is returned unchanged before the type switch, so it is not checked against DataType.
std::string TConnectionStringParam::ConvertValue(const Variant& Value) const {
  if (Value.IsEmpty()) throw Exception("Value can't be Empty");
  if (Value.IsNull()) throw Exception("Value can't be Null");
  if ((Value.VarType() & varTypeMask) == varUnknown) throw Exception("Value can't be Unknown");
  if (VarIsStr(Value)) return VarToStr(Value);
  switch (DataType) {
    case varInteger:
      if (!VarIsOrdinal(Value)) throw Exception("Could not convert into ordinal value");
      // A value above the signed 64-bit maximum has no int64_t form, so the unsigned type is
      // written by its own branch.
      if (Value.VarType() == varUInt64) return std::to_string(Value.AsUInt64());
      return std::to_string(Value.AsInt64());
    case varBoolean:
      if (Value.VarType() != varBoolean) throw Exception("Could not convert into boolean value");
      return BoolToStr(Value.AsBoolean());
    case varString:
      return VarToStr(Value);
    case varEnum: {
      if (EnumTypeInfo == nullptr || !VarIsOrdinal(Value) || Value.VarType() == varUInt64)
        throw Exception("Could not convert into enumeration");
      const int64_t ordinal = Value.AsInt64();
      // The ordinal indexes Names directly, so it is checked first: with three names, 0 to 2 pass,
      // while -1 and 3 raise.
      if (ordinal < 0 || ordinal >= static_cast<int64_t>(EnumTypeInfo->Names.size()))
        throw Exception("Could not convert into enumeration");
      const std::string& name = EnumTypeInfo->Names[static_cast<size_t>(ordinal)];
      // The prefix is dropped here and put back by TextToValue: "prHigh" is written as "High". A
      // name shorter than the prefix compares unequal, so substr never starts past its end.
      if (!EnumPrefix.empty() && name.compare(0, EnumPrefix.size(), EnumPrefix) == 0)
        return name.substr(EnumPrefix.size());
      return name;
    }
    default:
      throw Exception("Unknown parameter type");
  }
}

// ---------------------------------------------------------------------------
// TConnectionStringParser

TConnectionStringParser::TConnectionStringParser(const std::string& Text) : TParser(Text) {
  // While the base constructor runs, virtual calls reach the base versions only. The settings of
  // this class therefore have to be made here, once the base part is complete.
  TConnectionStringParser::InitParser();
}

TConnectionStringParser::~TConnectionStringParser() { WipeString(this->Text); }

void TConnectionStringParser::InitParser() {
  // The base version goes first so that the assignments below have the last word.
  TParser::InitParser();
  KeywordList = &EmptyKeywordList();
  // No comment syntax: "/*" and "//" are value text (passwords, URLs).
  BlockCommentBegin.clear();
  BlockCommentEnd.clear();
  OmitInlineComment = true;
}

bool TConnectionStringParser::IsStringQuote(char Ch) const { return Ch == '"'; }

TConnectionStringPairs::~TConnectionStringPairs() {
  // Moving the list leaves the source vector empty, so handing the pairs from one function to
  // another wipes nothing early; the final holder does it.
  for (TConnectionStringPair& pair : Items) WipeString(pair.Value);
}

// ---------------------------------------------------------------------------
// TConnectionStringBuilder: creation

TConnectionStringBuilder::~TConnectionStringBuilder() = default;

std::unique_ptr<TConnectionStringBuilder> TConnectionStringBuilder::Create(const TConnectionStringBuilderClass& Class,
                                                                           const TGetPropMethod& GetPropMethod,
                                                                           const TSetPropMethod& SetPropMethod) {
  // With an empty hook, GetDefaultValue returns the registered defaults unchanged.
  return CreateWithHandlers(Class, GetPropMethod, SetPropMethod, TDefaultValueHook());
}

std::unique_ptr<TConnectionStringBuilder> TConnectionStringBuilder::CreateWithHandlers(
    const TConnectionStringBuilderClass& Class, const TGetPropMethod& GetPropMethod,
    const TSetPropMethod& SetPropMethod, const TDefaultValueHook& DefaultHook) {
  // Creation takes two steps because InitParams is virtual: called from the base constructor it
  // could not reach the derived class that registers the keys.
  std::unique_ptr<TConnectionStringBuilder> builder = Class.Create();
  builder->Initialize(GetPropMethod, SetPropMethod, DefaultHook);
  return builder;
}

void TConnectionStringBuilder::Initialize(const TGetPropMethod& GetPropMethod, const TSetPropMethod& SetPropMethod,
                                          const TDefaultValueHook& DefaultHook) {
  // GetParamValue and SetParamValue call these without testing them, so they are checked once
  // here. The default-value hook may be empty, and GetDefaultValue tests for that.
  if (!GetPropMethod || !SetPropMethod) BuilderAssert("GetProp and SetProp are required");
  // The callbacks are in place before the keys are registered, so that an
  // extension builder installed while registering shares them.
  DefaultValueHook = DefaultHook;
  GetProp = GetPropMethod;
  SetProp = SetPropMethod;
  Params.clear();
  InitParams();
}

// ---------------------------------------------------------------------------
// Registration

void TConnectionStringBuilder::AddParam(int32_t Group, const std::string& Name,
                                        const std::vector<std::string>& Synonyms, int32_t Code, uint16_t DataType,
                                        const Variant& DefaultValue, const TEnumTypeInfo* EnumTypeInfo,
                                        const std::string& EnumPrefix) {
  // ApplyParams and ComposeParams walk groups 4 to 0. A key outside that range would be found by
  // name but never applied or composed.
  if (Group < 0 || Group > 4) BuilderAssert("key group outside 0 .. 4");
  if (Name.empty()) BuilderAssert("key without a name");
  auto param = std::make_unique<TConnectionStringParam>();
  param->Group = Group;
  param->Name = Name;
  param->NameUpper = UpperCaseAscii(Name);
  param->Synonyms = Synonyms;
  for (const std::string& s : Synonyms) param->SynonymsUpper.push_back(UpperCaseAscii(s));
  param->Code = Code;
  param->DataType = DataType;
  param->DefaultValue = DefaultValue;
  // Null means no further defaults. AddRangeParam fills this in after the key is registered, so
  // registering the same code again through AddParam drops an earlier range.
  param->OtherDefaults = Variant::Null();
  // The pointer is stored, not the data, so the enumeration description must outlive the builder.
  param->EnumTypeInfo = EnumTypeInfo;
  param->EnumPrefix = EnumPrefix;
  param->Secret = IsSecretProp(Code);
  // A code is registered once per builder. Registering it again replaces the key in its old
  // position, which keeps the composing order, and a secret mark survives the replacement. The old
  // key object is destroyed, so pointers to it obtained from FindParam or GetParam become invalid.
  for (size_t i = Params.size(); i-- > 0;) {
    if (Params[i]->Code == Code) {
      param->Secret = param->Secret || Params[i]->Secret;
      Params[i] = std::move(param);
      return;
    }
  }
  Params.push_back(std::move(param));
}

void TConnectionStringBuilder::AddRangeParam(int32_t Group, const std::string& Name,
                                             const std::vector<std::string>& Synonyms, int32_t Code,
                                             uint16_t DataType, const Variant& DefaultValue,
                                             const std::vector<Variant>& Values, const TEnumTypeInfo* EnumTypeInfo,
                                             const std::string& EnumPrefix) {
  AddParam(Group, Name, Synonyms, Code, DataType, DefaultValue, EnumTypeInfo, EnumPrefix);
  // AddParam has just stored this code, and FindParamById looks at the builder's own keys first,
  // so the result is the new key and not null.
  FindParamById(Code)->OtherDefaults = VarArrayOf(Values);
}

// Affects this builder's keys and not those of the extension builder. An unregistered code is
// ignored. The key object is freed and later keys move down one index.
void TConnectionStringBuilder::DeleteParam(int32_t Code) {
  for (size_t i = 0; i < Params.size(); ++i) {
    if (Params[i]->Code == Code) {
      Params.erase(Params.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

// Has an effect only on a key already registered here, so it must follow AddParam. It can also
// clear a mark that AddParam set through IsSecretProp.
void TConnectionStringBuilder::SetParamSecret(int32_t Code, bool Secret) {
  for (auto& param : Params)
    if (param->Code == Code) param->Secret = Secret;
}

// ---------------------------------------------------------------------------
// Keys

TConnectionStringParam* TConnectionStringBuilder::FindOwnParam(const std::string& Name) const {
  // Keys are tried in registration order, so if two share a name or synonym, the one registered
  // first wins.
  for (const auto& param : Params)
    if (param->HasName(Name)) return param.get();
  return nullptr;
}

// Own keys take precedence over those of the extension builder, which repeats the search down its
// own chain. The pointer is borrowed: it ends when the key is replaced or deleted, or when its
// builder is freed.
TConnectionStringParam* TConnectionStringBuilder::FindParam(const std::string& Name) const {
  if (TConnectionStringParam* param = FindOwnParam(Name)) return param;
  return ExtBuilder ? ExtBuilder->FindParam(Name) : nullptr;
}

TConnectionStringParam* TConnectionStringBuilder::FindParamById(int32_t Code) const {
  for (const auto& param : Params)
    if (param->Code == Code) return param.get();
  return ExtBuilder ? ExtBuilder->FindParamById(Code) : nullptr;
}

// The lists are joined without removing duplicates, so a property id registered in both builders
// appears twice.
std::vector<TConnectionStringParam*> TConnectionStringBuilder::GetAllParams() const {
  std::vector<TConnectionStringParam*> all;
  for (const auto& param : Params) all.push_back(param.get());
  if (ExtBuilder) {
    std::vector<TConnectionStringParam*> ext = ExtBuilder->GetAllParams();
    all.insert(all.end(), ext.begin(), ext.end());
  }
  return all;
}

// The index counts this builder's own keys, as GetParamCount does; keys of the extension builder
// are not reachable this way.
TConnectionStringParam* TConnectionStringBuilder::GetParam(int Index) const {
  if (Index < 0 || Index >= GetParamCount()) ListIndexError(Index);
  return Params[static_cast<size_t>(Index)].get();
}

bool TConnectionStringBuilder::IndexOfSynonym(const std::vector<std::string>& Names, const std::string& Name) {
  for (const std::string& n : Names)
    if (SameTextAscii(n, Name)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Extension builder and hooks

void TConnectionStringBuilder::SetExtBuilderClass(const TConnectionStringBuilderClass* Class) {
  // The classes are compared, not just the pointers, so passing another reference object for the
  // same class keeps the present extension builder. The pointer itself is stored and read at the
  // next call, so the object behind it must stay alive.
  const bool same = (Class == nullptr && ExtBuilderClass == nullptr) ||
                    (Class != nullptr && ExtBuilderClass != nullptr && *Class == *ExtBuilderClass);
  if (same) return;
  // FreeExtBuilder also clears ExtBuilderClass, so the new class is stored after it.
  FreeExtBuilder();
  ExtBuilderClass = Class;
  if (Class != nullptr) ExtBuilder = CreateExtBuilder(*Class);
}

std::unique_ptr<TConnectionStringBuilder> TConnectionStringBuilder::CreateExtBuilder(
    const TConnectionStringBuilderClass& Class) {
  // The new builder calls the same owner through the same callbacks, so its keys need property ids
  // that this owner understands. The text hooks are passed on as they stand now; the two setters
  // below forward later changes.
  std::unique_ptr<TConnectionStringBuilder> builder = CreateWithHandlers(Class, GetProp, SetProp, DefaultValueHook);
  builder->SetParseTextHook(ParseTextHook);
  builder->SetComposeTextHook(ComposeTextHook);
  return builder;
}

void TConnectionStringBuilder::FreeExtBuilder() {
  ExtBuilder.reset();
  ExtBuilderClass = nullptr;
}

void TConnectionStringBuilder::SetParseTextHook(const TConnectionStringTextHook& Hook) {
  ParseTextHook = Hook;
  // The call repeats down the chain, so values of extension keys are rewritten like those of own
  // keys.
  if (ExtBuilder) ExtBuilder->SetParseTextHook(Hook);
}

void TConnectionStringBuilder::SetComposeTextHook(const TConnectionStringTextHook& Hook) {
  ComposeTextHook = Hook;
  if (ExtBuilder) ExtBuilder->SetComposeTextHook(Hook);
}

// ---------------------------------------------------------------------------
// Values

bool TConnectionStringBuilder::IsParamSkipped(int32_t /*Code*/) { return false; }

// The owner holds the values; the builder keeps no copy and asks again on each use. A Null answer
// makes ComposeParam leave the key out.
Variant TConnectionStringBuilder::GetParamValue(const TConnectionStringParam& Param) {
  Variant value;
  GetProp(Param.Code, value);
  return value;
}

void TConnectionStringBuilder::SetParamValue(const TConnectionStringParam& Param, const Variant& Value) {
  SetProp(Param.Code, Value);
}

std::string TConnectionStringBuilder::GetParamTextValue(const TConnectionStringParam& Param, const Variant& Value) {
  std::string text = Param.ConvertValue(Value);
  if (ComposeTextHook) {
    // The output starts as the plain text, so a hook that writes nothing leaves the value
    // unchanged. ComposeParam passes defaults through here too, so both sides of its comparison
    // have been rewritten alike.
    std::string out = text;
    ComposeTextHook(out, Param.Code, text);
    WipeString(text);
    return out;
  }
  return text;
}

Variant TConnectionStringBuilder::SetParamTextValue(const TConnectionStringParam& Param, const std::string& Text) {
  if (ParseTextHook) {
    std::string out = Text;
    TWipeOnExit guard(out);
    // The hook sees the unquoted text before conversion, so it may turn a form that TextToValue
    // would refuse into one it accepts.
    ParseTextHook(out, Param.Code, Text);
    return Param.TextToValue(out);
  }
  return Param.TextToValue(Text);
}

void TConnectionStringBuilder::CheckParamValue(const std::string& /*Name*/, const std::string& /*Value*/,
                                               bool /*Quoted*/) {}

Variant TConnectionStringBuilder::GetDefaultValue(const TConnectionStringParam& Param) {
  Variant value = Param.DefaultValue;
  // The hook works on a copy of the registered default. If it sets Null, InitValues leaves the
  // property alone and ComposeParam has no default to compare with, so it writes the key even at
  // its usual value.
  if (DefaultValueHook) DefaultValueHook(Param.Code, value);
  return value;
}

void TConnectionStringBuilder::InitValues() {
  // The extension builder goes first, so where both builders register the same property id, this
  // builder's default is the one that remains.
  if (ExtBuilder) ExtBuilder->InitValues();
  for (const auto& param : Params) {
    if (IsParamSkipped(param->Code)) continue;
    const Variant value = GetDefaultValue(*param);
    // Null stands for no default, so such a property keeps its present value even when
    // SetConnectionString resets the others.
    if (!value.IsNull()) SetParamValue(*param, value);
  }
}

void TConnectionStringBuilder::SetParamValueChecked(const TConnectionStringParam& Param, const std::string& Text) {
  try {
    // Conversion happens inside the try block, so a malformed text and a setter that refuses the
    // value are reported in the same form.
    Variant value = SetParamTextValue(Param, Text);
    // A secret's value text is wiped however the setter ends.
    struct TWipeValue {
      Variant& V;
      bool Secret;
      ~TWipeValue() {
        if (Secret) V.WipeAndClear();
      }
    } wipe{value, Param.Secret};
    SetParamValue(Param, value);
  } catch (const EConnectionStringError&) {
    // For other keys the error already has the right type and its own message, so it passes
    // unchanged.
    if (!Param.Secret) throw;
    // Its text may hold the value.
    throw EConnectionStringError(Format(SInvalidConnectParamValue, Param.Name.c_str(), "***"));
  } catch (const Exception& e) {
    if (Param.Secret) throw EConnectionStringError(Format(SInvalidConnectParamValue, Param.Name.c_str(), "***"));
    // For a key named Port and the text "abc" the message ends in "Port=abc", followed on a new
    // line by the reason. The name shown is the registered one, even if the string used a synonym.
    throw EConnectionStringError(Format(SInvalidConnectParamValue, Param.Name.c_str(), Text.c_str()) + "\r\n" +
                                 e.Message());
  }
}

// ---------------------------------------------------------------------------
// Parsing and applying

void TConnectionStringBuilder::UnquoteValue(const std::string& Text, std::string& Unquoted, bool& Quoted) {
  // Expects text that is already trimmed, since a blank outside the quotes would make it count as
  // unquoted. A lone double quote is not a quoted value and is kept as it is.
  Quoted = IsQuoted(Text);
  if (!Quoted) {
    Unquoted = Text;
    return;
  }
  // The content stays as written; only doubled quotes are undone.
  Unquoted.clear();
  // IsQuoted has ensured at least two characters, so the unsigned subtraction cannot wrap. For two
  // quotes with nothing between them it gives 0 and the result is empty.
  Unquoted.reserve(Text.size() - 2);
  const size_t end = Text.size() - 1;
  for (size_t i = 1; i < end; ++i) {
    Unquoted.push_back(Text[i]);
    // The second quote of a pair is skipped after the first is copied: "a""b" gives a"b. The bound
    // stops an inner quote from being paired with the closing one.
    if (Text[i] == '"' && i + 1 < end && Text[i + 1] == '"') ++i;
  }
}

// Reads the string as alternating names and values and sets nothing in the owner. A name that no
// key matches is accepted here; ApplyConnectionString decides about it, after IgnoreUnknownParam
// has been asked.
TConnectionStringPairs TConnectionStringBuilder::ParseConnectionString(const std::string& Text,
                                                                       bool AllowDuplicates) {
  TConnectionStringPairs pairs;
  std::string source = Trim(Text);
  TWipeOnExit sourceGuard(source);
  TConnectionStringParser parser(source);
  parser.OmitInlineComment = true;
  // Blanks must arrive as tokens, because names and values are rebuilt by joining tokens.
  // Otherwise "User Name" would become "UserName". Trim removes the outer ones later.
  parser.OmitBlank = false;
  // The tokens have to keep their quotes, because UnquoteValue recognises a quoted value by them.
  parser.QuotedString = true;
  std::string lexem;
  bool afterBareSecret = false;
  for (;;) {
    // The name: everything up to "=", ";" or the end.
    std::string name;
    int32_t code = parser.GetNext(lexem);
    // Reached for an empty string and after a final ";". If blanks come before the end, the
    // empty-name test below ends the loop instead.
    if (code == lcEnd) break;
    while (code != lcEnd && code != kSemicolon && code != kEquals) {
      name += lexem;
      code = parser.GetNext(lexem);
    }
    const bool hasValue = code == kEquals;
    // A name that is not a key may be a misplaced value (a piece of a
    // password): only a registered name is shown.
    name = Trim(name);
    if (hasValue && name.empty()) throw EConnectionStringError(SConnectParamNameMissing);
    if (!hasValue) {
      if (name.empty()) {  // ";;" or a trailing ";"
        if (code == lcEnd) break;
        continue;
      }
      // For "Password=ab;cd" with a secret Password key, the piece "cd" arrives here with
      // afterBareSecret set. It is shown as "***" even if it happens to equal a registered name.
      const bool known = !afterBareSecret && FindParam(name) != nullptr;
      // Both strings may hold part of a secret at this point, and no guard covers them yet, so
      // they are wiped by hand before the error is raised.
      WipeString(lexem);
      std::string shown = known ? name : std::string("***");
      WipeString(name);
      throw EConnectionStringError(Format(SConnectParamValueMissing, shown.c_str()));
    }
    // The value: everything up to ";" or the end ("=" included).
    std::string raw;
    TWipeOnExit rawGuard(raw, lexem);
    code = parser.GetNext(lexem);
    // "=" does not end a value, so "a=b=c" gives the name "a" and the value "b=c".
    while (code != lcEnd && code != kSemicolon) {
      raw += lexem;
      code = parser.GetNext(lexem);
    }
    std::string trimmed = Trim(raw);
    TWipeOnExit trimmedGuard(trimmed);
    TConnectionStringPair pair;
    bool quoted = false;
    UnquoteValue(trimmed, pair.Value, quoted);
    pair.Name = name;
    // Copied before the flag may be raised further down, so the secret key itself keeps its name
    // in messages. Once raised, the flag stays set for the rest of the string.
    pair.AfterBareSecret = afterBareSecret;
    const TConnectionStringParam* param = FindParam(name);
    try {
      CheckParamValue(pair.Name, pair.Value, quoted);
      if (!AllowDuplicates)
        for (const TConnectionStringPair& p : pairs.Items)
          if (SameTextAscii(p.Name, name))
            throw EConnectionStringError(
                Format(SConnectParamAddedTwice, param == nullptr && afterBareSecret ? "***" : name.c_str()));
    } catch (...) {
      // The pair is not in the list yet, so the list's destructor would not reach its value.
      WipeString(pair.Value);
      throw;
    }
    // An unquoted secret ends at the first ";", which may have been meant
    // as part of it: what follows could be the rest of the secret.
    if (param != nullptr && param->Secret && !quoted) afterBareSecret = true;
    pairs.Items.push_back(std::move(pair));
    if (code == lcEnd) break;
  }
  return pairs;
}

// Groups form the outer loop, so a group 4 key is set before a group 3 key wherever they stand in
// the string; within a group the written order holds. Pairs that match no key stay in the list for
// the extension builder and then for the caller.
void TConnectionStringBuilder::ApplyParams(TConnectionStringPairs& Pairs) {
  std::vector<TConnectionStringPair>& items = Pairs.Items;
  for (int32_t group = 4; group >= 0; --group) {
    for (size_t i = 0; i < items.size();) {
      const TConnectionStringParam* param = nullptr;
      for (const auto& p : Params)
        if (p->Group == group && p->HasName(items[i].Name)) {
          param = p.get();
          break;
        }
      if (param == nullptr) {
        ++i;
        continue;
      }
      // Consumed, even when the key is skipped.
      TConnectionStringPair pair = std::move(items[i]);
      // The next pair moves into position i, so i is not advanced after a removal.
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
      TWipeOnExit guard(pair.Value);
      if (!IsParamSkipped(param->Code)) SetParamValueChecked(*param, pair.Value);
    }
  }
  // Comes after all groups of this builder, so a name known to both is taken here and the
  // extension builder no longer sees it.
  if (ExtBuilder) ExtBuilder->ApplyParams(Pairs);
}

bool TConnectionStringBuilder::IgnoreUnknownParam(const std::string& /*Name*/, const std::string& /*Value*/) {
  return false;
}

void TConnectionStringBuilder::RemoveIgnoredParams(TConnectionStringPairs& Pairs) {
  std::vector<TConnectionStringPair>& items = Pairs.Items;
  for (size_t i = 0; i < items.size();) {
    if (IgnoreUnknownParam(items[i].Name, items[i].Value)) {
      WipeString(items[i].Value);
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

void TConnectionStringBuilder::RemoveAllIgnored(TConnectionStringPairs& Pairs) {
  RemoveIgnoredParams(Pairs);
  // Each builder in the chain may drop names, so a pair remains only if none of them ignores it.
  if (ExtBuilder) ExtBuilder->RemoveAllIgnored(Pairs);
}

void TConnectionStringBuilder::ApplyConnectionString(const std::string& Text) {
  TConnectionStringPairs pairs = ParseConnectionString(Text, false);
  ApplyParams(pairs);
  // Runs after the keys have taken their pairs, so IgnoreUnknownParam is asked only about names
  // that no key matched.
  RemoveAllIgnored(pairs);
  // By now the known keys have been set. This function does not undo them when it raises;
  // SetConnectionString does that for its callers.
  if (!pairs.Items.empty()) {
    const TConnectionStringPair& first = pairs.Items.front();
    throw EConnectionStringError(Format(SConnectParamNameUnknown, first.AfterBareSecret ? "***" : first.Name.c_str()));
  }
}

void TConnectionStringBuilder::SetConnectionString(const std::string& Text) {
  // Composed before anything is touched, so an error while reading the present values leaves them
  // as they are.
  std::string previous = GetConnectionString();
  TWipeOnExit guard(previous);
  // An identical string causes no setter calls at all.
  if (Text == previous) return;
  // Syntax errors are found before any value changes.
  ParseConnectionString(Text, false);
  try {
    // Keys missing from Text must end at their defaults, not keep values from the previous string.
    InitValues();
    ApplyConnectionString(Text);
  } catch (...) {
    // Back to the previous values; the first error is the one reported (the
    // previous string was composed here, so it applies).
    try {
      // The previous string leaves out keys that were at their defaults, so these have to be reset
      // before it is applied.
      InitValues();
      ApplyConnectionString(previous);
    } catch (...) {
    }
    // The inner handler has ended, so this rethrows the error caught by the outer one.
    throw;
  }
}

// ---------------------------------------------------------------------------
// Composing

bool TConnectionStringBuilder::IsQuoted(const std::string& Text) noexcept {
  // The length test keeps a single quote character from counting as both the opening and the
  // closing one.
  return Text.size() >= 2 && Text.front() == '"' && Text.back() == '"';
}

std::string TConnectionStringBuilder::GetQuoteChars() const { return kQuoteChars; }

std::string TConnectionStringBuilder::QuoteValue(const std::string& Text) const {
  return QuoteText(Text, GetQuoteChars());
}

std::string TConnectionStringBuilder::QuoteText(const std::string& Text, const std::string& quoteChars) {
  // Parsing trims blanks around a value and stops at ";"; a quote inside
  // would be taken as quoting, a control character refused: such values
  // are written quoted so that they read back unchanged.
  bool quote = !Text.empty() && (static_cast<unsigned char>(Text.front()) <= 32 ||
                                 static_cast<unsigned char>(Text.back()) <= 32);
  for (size_t i = 0; !quote && i < Text.size(); ++i)
    quote = quoteChars.find(Text[i]) != std::string::npos || static_cast<unsigned char>(Text[i]) < 32;
  if (!quote) return Text;
  std::string out;
  out.reserve(Text.size() + 2);
  out.push_back('"');
  // The reverse of UnquoteValue: a;b"c is written as "a;b""c". A blank inside a value, as in a b,
  // needs no quotes.
  for (char c : Text) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
  return out;
}

// Appends one key to Text, or nothing when its value is Null or equals a default. Text is changed
// only in the last step, so an error adds no partial piece.
void TConnectionStringBuilder::ComposeParam(std::string& Text, const TConnectionStringParam& Param,
                                            bool WithValues) {
  std::string text, piece;
  TWipeOnExit guard(text, piece);
  try {
    const Variant value = GetParamValue(Param);
    if (value.IsNull()) return;
    // For a key that is not a string, an empty text stands for no value. ConvertValue would pass
    // it through and the key would be written without a usable value.
    if (Param.DataType != varString && VarIsStr(value) && VarToStr(value).empty()) return;
    text = GetParamTextValue(Param, value);
    const Variant def = GetDefaultValue(Param);
    if (!def.IsNull()) {
      // Values are compared as composed text, so an integer 5 from the owner equals a default
      // given as the string "5".
      if (text == GetParamTextValue(Param, def)) return;
      // Further defaults count only when there is a main default. With default 0 and range values
      // 1 and 2, a current value of 0, 1 or 2 is left out and 3 is written.
      const Variant& others = Param.OtherDefaults;
      if (others.IsArray()) {
        for (int32_t i = others.ArrayLowBound(); i <= others.ArrayHighBound(); ++i)
          if (text == GetParamTextValue(Param, others.GetElement(i))) return;
      } else if (!others.IsNull() && !others.IsEmpty()) {
        if (text == GetParamTextValue(Param, others)) return;
      }
    }
    piece = WithValues ? Param.Name + "=" + QuoteValue(text) : Param.Name;
  } catch (const EConnectionStringError&) {
    if (!Param.Secret) throw;
    throw EConnectionStringError(Format(SConnectParamInternalError, Param.Name.c_str()));
  } catch (const Exception& e) {
    std::string message = Format(SConnectParamInternalError, Param.Name.c_str());
    // The inner message may quote the value, so it is added only for keys that are not secret.
    if (!Param.Secret) message += "\r\n" + e.Message();
    throw EConnectionStringError(message);
  }
  if (piece.empty()) return;
  if (!Text.empty()) Text += ";";
  Text += piece;
}

void TConnectionStringBuilder::AfterComposeParams(std::string& /*Text*/, bool /*WithValues*/) {}

// Within a group, keys follow their registration order, so equal values give the same string each
// time. SetConnectionString relies on this when it compares Text with the composed string.
void TConnectionStringBuilder::ComposeParams(std::string& Text, bool WithValues) {
  for (int32_t group = 4; group >= 0; --group)
    for (const auto& param : Params)
      if (param->Group == group && !IsParamSkipped(param->Code)) ComposeParam(Text, *param, WithValues);
}

void TConnectionStringBuilder::ComposeAll(std::string& Text, bool WithValues) {
  ComposeParams(Text, WithValues);
  if (ExtBuilder) ExtBuilder->ComposeAll(Text, WithValues);
}

// Runs as a second pass, so AfterComposeParams of each builder sees the joined string of the whole
// chain and not just its own part.
void TConnectionStringBuilder::AfterComposeAll(std::string& Text, bool WithValues) {
  AfterComposeParams(Text, WithValues);
  if (ExtBuilder) ExtBuilder->AfterComposeAll(Text, WithValues);
}

std::string TConnectionStringBuilder::GetConnectionString() {
  std::string text;
  ComposeAll(text, true);
  AfterComposeAll(text, true);
  return text;
}

std::string TConnectionStringBuilder::GetChangedParamNames() {
  std::string text;
  // Values are still read, converted and compared with the defaults, so one that cannot be
  // converted raises here as it does in GetConnectionString.
  ComposeAll(text, false);
  AfterComposeAll(text, false);
  return text;
}

}  // namespace tavrin
