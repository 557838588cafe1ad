// Connection strings: "name=value" pairs separated by ";", turned into option
// values of an owner (through its GetProp/SetProp callbacks, by property id)
// and back.
//
//  - A builder holds its registered keys (TConnectionStringParam) and may
//    own an extension builder whose keys are accepted in the same string;
//    both share the callbacks and hooks.
//  - Grammar: blanks around names, "=" and values are ignored; a value in
//    double quotes is taken verbatim (a doubled quote is one quote) and may
//    hold ";" and "="; there is no comment syntax; a segment without "=" is
//    an error. Keys are applied from group 4 down to group 0.
//  - SetConnectionString checks the whole text before it changes anything;
//    when applying fails, the previous string's values are restored before
//    the error propagates.
//  - Composing writes only keys whose values differ from their defaults and
//    quotes every value that would not read back unchanged, so parsing a
//    composed string gives the same values.
//  - Secrets (the password and token ids, and keys a builder marks secret)
//    never enter a message: their values show as "***" and no inner message
//    that could hold the value is appended. The composed string keeps them
//    (owners compare it); it is the owner's to keep out of displays.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/cr_parser.h"
#include "base/rtl_classes.h"
#include "base/rtl_exception.h"
#include "base/rtl_variant.h"

namespace tavrin {

TAVRIN_DECLARE_EXCEPTION(EConnectionStringError, Exception)

// Message texts.
inline constexpr const char* SConnectParamNameMissing = "Connection parameter name missing";
inline constexpr const char* SConnectParamValueMissing = "Connection parameter value missing: %s";
inline constexpr const char* SConnectParamAddedTwice = "Connection parameter can't be added twice: %s";
inline constexpr const char* SConnectParamNameUnknown = "Connection parameter name is unknown: %s";
inline constexpr const char* SInvalidConnectParamValue = "Invalid connection parameter or value:\r\n  %s=%s";
inline constexpr const char* SConnectParamInternalError = "Internal error\r\nConnection parameter: %s";

// Data types of keys (variant type codes; 511 is the enumeration).
inline constexpr uint16_t varEnum = 0x01FF;

// An enumeration: element names in ordinal order (ordinal = index).
struct TEnumTypeInfo {
  std::string Name;
  std::vector<std::string> Names;
};

// One registered key.
class TConnectionStringParam : public TObject {
 public:
  TAVRIN_CLASS(TConnectionStringParam, TObject)

  int32_t Group = 0;  // 0 .. 4: applied and composed from 4 down to 0
  std::string Name;
  std::string NameUpper;
  std::vector<std::string> Synonyms;
  std::vector<std::string> SynonymsUpper;
  int32_t Code = 0;  // property id
  uint16_t DataType = 0;
  Variant DefaultValue;   // Null: no default
  Variant OtherDefaults;  // Null, a value or an array of values
  const TEnumTypeInfo* EnumTypeInfo = nullptr;
  std::string EnumPrefix;
  bool Secret = false;  // the value never enters a message

  // True when Text is the name or a synonym (ASCII case-insensitive).
  bool HasName(const std::string& Text) const;
  // The text as a value of the key's type; raises on a text that does not
  // convert (an unknown enumeration element included).
  Variant TextToValue(const std::string& Text) const;
  // The value as text for composing; raises on a value that has none.
  std::string ConvertValue(const Variant& Value) const;
};

// The lexer that splits a connection string: no keywords, the base symbols,
// only the double quote as string quote, and no comments.
class TConnectionStringParser : public TParser {
 public:
  TAVRIN_CLASS(TConnectionStringParser, TParser)

  explicit TConnectionStringParser(const std::string& Text);
  // The text may hold secrets: it is wiped.
  ~TConnectionStringParser() override;

 protected:
  void InitParser() override;
  bool IsStringQuote(char Ch) const override;
};

// A name as written and its value text (unquoted).
struct TConnectionStringPair {
  std::string Name;
  std::string Value;
  // A secret with an unquoted value came before: this pair may be the rest
  // of it (a password holding ";"), so its name is never shown.
  bool AfterBareSecret = false;
};

// The pairs of one string; the value texts are wiped when the list goes.
class TConnectionStringPairs {
 public:
  TConnectionStringPairs() = default;
  TConnectionStringPairs(TConnectionStringPairs&&) = default;
  TConnectionStringPairs& operator=(TConnectionStringPairs&&) = default;
  ~TConnectionStringPairs();

  std::vector<TConnectionStringPair> Items;
};

using TGetPropMethod = TMethod<void(int32_t Prop, Variant& Value)>;
using TSetPropMethod = TMethod<void(int32_t Prop, const Variant& Value)>;
using TDefaultValueHook = TMethod<void(int32_t Prop, Variant& Value)>;
// Rewrites a value text: (out text, property id, text).
using TConnectionStringTextHook = TMethod<void(std::string& Out, int32_t Prop, const std::string& Text)>;

class TConnectionStringBuilder;
using TConnectionStringBuilderClass = TClassRef<TConnectionStringBuilder>;

class TConnectionStringBuilder : public TObject {
 public:
  TAVRIN_CLASS(TConnectionStringBuilder, TObject)

  // Builders are made by Create / CreateWithHandlers, which register the
  // keys; a builder constructed directly has none until then.
  TConnectionStringBuilder() = default;
  ~TConnectionStringBuilder() override;
  TConnectionStringBuilder(const TConnectionStringBuilder&) = delete;
  TConnectionStringBuilder& operator=(const TConnectionStringBuilder&) = delete;

  static std::unique_ptr<TConnectionStringBuilder> Create(const TConnectionStringBuilderClass& Class,
                                                          const TGetPropMethod& GetProp,
                                                          const TSetPropMethod& SetProp);
  static std::unique_ptr<TConnectionStringBuilder> CreateWithHandlers(const TConnectionStringBuilderClass& Class,
                                                                      const TGetPropMethod& GetProp,
                                                                      const TSetPropMethod& SetProp,
                                                                      const TDefaultValueHook& DefaultValueHook);
  template <class T>
  static std::unique_ptr<T> Create(const TGetPropMethod& GetProp, const TSetPropMethod& SetProp) {
    auto builder = std::make_unique<T>();
    static_cast<TConnectionStringBuilder*>(builder.get())->Initialize(GetProp, SetProp, TDefaultValueHook());
    return builder;
  }
  template <class T>
  static std::unique_ptr<T> CreateWithHandlers(const TGetPropMethod& GetProp, const TSetPropMethod& SetProp,
                                               const TDefaultValueHook& DefaultValueHook) {
    auto builder = std::make_unique<T>();
    static_cast<TConnectionStringBuilder*>(builder.get())->Initialize(GetProp, SetProp, DefaultValueHook);
    return builder;
  }

  // ---- the string ----
  // Applies Text unless it equals the composed current string: every key
  // back to its default, then the pairs of Text. On failure the previous
  // values are restored and the error propagates.
  void SetConnectionString(const std::string& Text);
  // "name=value" for every key whose value differs from its default (the
  // builder's keys, then the extension builder's), joined by ";".
  std::string GetConnectionString();
  // The names of those keys, joined by ";".
  std::string GetChangedParamNames();
  // Every key (not skipped, with a default) of the extension builder, then
  // of this builder, set to its default.
  virtual void InitValues();
  // Splits Text into pairs (names as written, values unquoted).
  TConnectionStringPairs ParseConnectionString(const std::string& Text, bool AllowDuplicates);

  // ---- keys ----
  TConnectionStringParam* FindParam(const std::string& Name) const;
  TConnectionStringParam* FindParamById(int32_t Code) const;
  // The keys of this builder, then those of the extension builder.
  std::vector<TConnectionStringParam*> GetAllParams() const;
  TConnectionStringParam* GetParam(int Index) const;
  int GetParamCount() const noexcept { return static_cast<int>(Params.size()); }
  static bool IndexOfSynonym(const std::vector<std::string>& Names, const std::string& Name);

  // ---- extension builder and hooks ----
  // Replaces the extension builder by one of Class (nullptr: none).
  void SetExtBuilderClass(const TConnectionStringBuilderClass* Class);
  TConnectionStringBuilder* GetExtBuilder() const noexcept { return ExtBuilder.get(); }
  void SetParseTextHook(const TConnectionStringTextHook& Hook);
  void SetComposeTextHook(const TConnectionStringTextHook& Hook);

  // ---- quoting ----
  // At least two characters, first and last a double quote.
  static bool IsQuoted(const std::string& Text) noexcept;
  // Characters that make a value quoted: the double quote, ";" and "=".
  static constexpr const char* kQuoteChars = "\";=";
  virtual std::string GetQuoteChars() const;
  // Text as written in a composed string: in double quotes (inner quotes
  // doubled) when it holds a quote character, a control character, or a
  // blank at either end; otherwise as it is.
  std::string QuoteValue(const std::string& Text) const;
  // The same with the given quote characters.
  static std::string QuoteText(const std::string& Text, const std::string& QuoteChars);
  // Removes the quotes of a quoted value (the content is kept verbatim, a
  // doubled quote becomes one); Quoted tells whether it was quoted.
  static void UnquoteValue(const std::string& Text, std::string& Unquoted, bool& Quoted);

 protected:
  // Registers the keys (called once, by Create).
  virtual void InitParams() = 0;
  virtual bool IsParamSkipped(int32_t Code);
  virtual Variant GetParamValue(const TConnectionStringParam& Param);
  virtual void SetParamValue(const TConnectionStringParam& Param, const Variant& Value);
  // ConvertValue, then the compose hook.
  virtual std::string GetParamTextValue(const TConnectionStringParam& Param, const Variant& Value);
  // The parse hook, then TextToValue.
  virtual Variant SetParamTextValue(const TConnectionStringParam& Param, const std::string& Text);
  // Called for every pair parsed, with the name as written.
  virtual void CheckParamValue(const std::string& Name, const std::string& Value, bool Quoted);
  virtual void ApplyConnectionString(const std::string& Text);
  // The key's default, adjusted by the default-value hook.
  virtual Variant GetDefaultValue(const TConnectionStringParam& Param);
  virtual std::unique_ptr<TConnectionStringBuilder> CreateExtBuilder(const TConnectionStringBuilderClass& Class);
  virtual void FreeExtBuilder();
  // Converts and sets one value; every failure is an EConnectionStringError.
  void SetParamValueChecked(const TConnectionStringParam& Param, const std::string& Text);
  // Whether a name that no key took is dropped silently.
  virtual bool IgnoreUnknownParam(const std::string& Name, const std::string& Value);
  virtual void RemoveIgnoredParams(TConnectionStringPairs& Pairs);
  virtual void ComposeParam(std::string& Text, const TConnectionStringParam& Param, bool WithValues);
  // Called after the keys have been composed.
  virtual void AfterComposeParams(std::string& Text, bool WithValues);

  // Registration (from InitParams).
  void AddParam(int32_t Group, const std::string& Name, const std::vector<std::string>& Synonyms, int32_t Code,
                uint16_t DataType, const Variant& DefaultValue, const TEnumTypeInfo* EnumTypeInfo = nullptr,
                const std::string& EnumPrefix = std::string());
  // As AddParam; Values also count as defaults when composing.
  void AddRangeParam(int32_t Group, const std::string& Name, const std::vector<std::string>& Synonyms,
                     int32_t Code, uint16_t DataType, const Variant& DefaultValue,
                     const std::vector<Variant>& Values, const TEnumTypeInfo* EnumTypeInfo = nullptr,
                     const std::string& EnumPrefix = std::string());
  void DeleteParam(int32_t Code);
  // Marks the key with Code as secret (or not).
  void SetParamSecret(int32_t Code, bool Secret = true);

  void ApplyParams(TConnectionStringPairs& Pairs);
  void ComposeParams(std::string& Text, bool WithValues);

  std::vector<std::unique_ptr<TConnectionStringParam>> Params;
  TGetPropMethod GetProp;
  TSetPropMethod SetProp;
  TDefaultValueHook DefaultValueHook;
  TConnectionStringTextHook ParseTextHook;
  TConnectionStringTextHook ComposeTextHook;
  const TConnectionStringBuilderClass* ExtBuilderClass = nullptr;
  std::unique_ptr<TConnectionStringBuilder> ExtBuilder;

 private:
  void Initialize(const TGetPropMethod& GetPropMethod, const TSetPropMethod& SetPropMethod,
                  const TDefaultValueHook& DefaultHook);
  TConnectionStringParam* FindOwnParam(const std::string& Name) const;
  void ComposeAll(std::string& Text, bool WithValues);
  void AfterComposeAll(std::string& Text, bool WithValues);
  void RemoveAllIgnored(TConnectionStringPairs& Pairs);
};

// The data-access flavour: registers no key; the property id -8 is skipped
// (consumed from a string, never set, initialised or composed).
class TCRConnectionStringBuilder : public TConnectionStringBuilder {
 public:
  TAVRIN_CLASS(TCRConnectionStringBuilder, TConnectionStringBuilder)

 protected:
  void InitParams() override {}
  bool IsParamSkipped(int32_t Code) override { return Code == -8; }
};

}  // namespace tavrin
