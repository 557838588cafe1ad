// Connection-string keys of SQL Server connections. Each key is bound to a
// property id of TMSSQLConnection (ms_props.h) or of the base connection
// (access/cr_props.h); values are read and written through the owner's
// GetProp/SetProp callbacks.
//  - TCustomMSConnectionStringBuilder: "Data Source" and "Initial Catalog";
//  - TMSConnectionStringBuilder: the SQL Server keys, and the check that an
//    unquoted value holds only the characters a plain value may hold;
//  - TMSCompactConnectionStringBuilder: the keys of the compact edition,
//    with "ssce: mode" written and read as its texts ("Read Only", ...).
// Invariants: a refused character is reported without a secret key's value
// in the message (the character shows as "***" for secret keys); a string
// the SQL Server builder composes passes its own check (values holding a
// refused character are written quoted).
#pragma once

#include <string>

#include "access/connection_string.h"

namespace tavrin {

inline constexpr const char* SInvalidCharInNonQuotedValue =
    "Invalid character '%s' in non-quoted connection parameter value";

class TCustomMSConnectionStringBuilder : public TCRConnectionStringBuilder {
 public:
  TAVRIN_CLASS(TCustomMSConnectionStringBuilder, TCRConnectionStringBuilder)

 protected:
  void InitParams() override;
};

class TMSConnectionStringBuilder : public TCustomMSConnectionStringBuilder {
 public:
  TAVRIN_CLASS(TMSConnectionStringBuilder, TCustomMSConnectionStringBuilder)

  static const TConnectionStringBuilderClass& Class() {
    return TConnectionStringBuilderClass::Of<TMSConnectionStringBuilder>();
  }

  // The check of one parsed pair (Name as written, Value unquoted): nothing
  // for the names "Password" and "PWD" or a quoted value; otherwise the
  // first character outside the allowed set raises Exception
  // SInvalidCharInNonQuotedValue. Public so that a builder that holds this
  // one as its extension can apply it to the pairs it parses. Secret tells
  // that the value belongs to a secret key.
  static void CheckValueChars(const std::string& Name, const std::string& Value, bool Quoted, bool Secret);

  // The base quote characters and every character the check refuses, so
  // that a composed string reads back through the check.
  std::string GetQuoteChars() const override;
  static const std::string& QuoteChars();

 protected:
  void InitParams() override;
  void CheckParamValue(const std::string& Name, const std::string& Value, bool Quoted) override;
};

class TMSCompactConnectionStringBuilder : public TCustomMSConnectionStringBuilder {
 public:
  TAVRIN_CLASS(TMSCompactConnectionStringBuilder, TCustomMSConnectionStringBuilder)

  static const TConnectionStringBuilderClass& Class() {
    return TConnectionStringBuilderClass::Of<TMSCompactConnectionStringBuilder>();
  }

 protected:
  void InitParams() override;
  std::string GetParamTextValue(const TConnectionStringParam& Param, const Variant& Value) override;
  Variant SetParamTextValue(const TConnectionStringParam& Param, const std::string& Text) override;
};

}  // namespace tavrin
