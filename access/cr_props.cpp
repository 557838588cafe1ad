// Property value conversions and the unknown-identifier error (cr_props.h).
// The conversions are the run-time's variant casts; the ordinal cut to 8 bits
// is the only change they make to a value.
#include "access/cr_props.h"

#include <string>

#include "base/rtl_exception.h"
#include "base/secure_wipe.h"

namespace tavrin {

std::string PropToText(const Variant& Value) { return Value.AsString(); }

bool PropToBool(const Variant& Value) { return Value.AsBoolean(); }

int32_t PropToInt(const Variant& Value) { return Value.AsInteger(); }

uint8_t PropToOrdinal(const Variant& Value) { return static_cast<uint8_t>(Value.AsInt64() & 0xFF); }

void RaiseInvalidProp(const std::string& Where, int32_t Prop) {
  throw Exception(Format(SInternalErrorInvalidValue, Where.c_str(), "Prop", std::to_string(Prop).c_str()));
}

bool IsSecretProp(int32_t Prop) noexcept {
  switch (Prop) {
    case prPassword:
    case prHttpPassword:
    case prHttpToken:
    case prProxyPassword:
    case prSSLKeyPassword:
    case prSSHPassword:
    case prSSHClientKeyPassword:
      return true;
    default:
      return false;
  }
}

std::string PropValueText(int32_t Prop, const Variant& Value) {
  std::string text;
  try {
    text = VarToStr(Value);
  } catch (const Exception&) {
    text = "?";  // a kind without a text form
  }
  if (IsSecretProp(Prop) && !text.empty()) {
    WipeString(text);  // the copy is wiped before it is freed
    return "***";
  }
  return text;
}

}  // namespace tavrin
