// TCRAlerter: construction and the two property entries of the base.
#include "access/cr_alerter.h"

#include "access/cr_command.h"
#include "access/cr_props.h"
#include "base/rtl_exception.h"

namespace tavrin {

TCRAlerter::TCRAlerter() : EventNames(std::make_unique<TStringList>()) {}

TCRAlerter::~TCRAlerter() = default;

bool TCRAlerter::SetProp(int32_t Prop, const Variant& /*Value*/) {
  if (Prop == prAlerterValue5) return true;
  RaiseInvalidProp("TCRAlerter.SetProp", Prop);
}

bool TCRAlerter::GetProp(int32_t /*Prop*/, Variant& /*Value*/) {
  throw Exception(Format(SFunctionMustBeOverriden, "TCRAlerter.GetProp"));
}

}  // namespace tavrin
