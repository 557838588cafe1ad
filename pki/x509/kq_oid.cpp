// TKqOId and TKqOIds (see kq_oid.h).
#include "pki/x509/kq_oid.h"

#include "base/kq_errors.h"
#include "pki/asn1/oid_registry.h"

namespace tavrin {

void TKqOId::CheckReadOnly() const {
  if (ReadOnly) throw EKqError(seChangingReadOnlyObject);
}

void TKqOId::Changing() {
  if (OnChanging) OnChanging(this);
}

void TKqOId::ChangedNotify() {
  if (OnChanged) OnChanged(this);
}

void TKqOId::SetValue(const std::string& Text) {
  CheckReadOnly();
  if (Text == Value) return;
  // The name is looked up before anything changes, so a registry that
  // cannot answer leaves the identifier as it was.
  std::string name = Text.empty() ? std::string() : OIDToName(Text);
  Changing();
  Value = Text;
  Name = std::move(name);
  ChangedNotify();
}

void TKqOId::SetName(const std::string& Text) {
  CheckReadOnly();
  if (Text == Name) return;
  std::string oid = NameToOID(Text);
  Changing();
  Name = Text;
  if (!oid.empty()) Value = std::move(oid);
  ChangedNotify();
}

std::unique_ptr<TKqPersistent> TKqOId::Clone() const {
  auto copy = std::make_unique<TKqOId>();
  copy->Assign(this);
  return copy;
}

void TKqOId::Assign(const TKqPersistent* Source) {
  CheckReadOnly();
  if (Source == this) return;
  if (!Source || !Source->InheritsFrom(TKqOId::StaticClassInfo())) RaiseAssignError(this, Source);
  const auto* src = static_cast<const TKqOId*>(Source);
  Changing();
  Value = src->Value;
  Name = src->Name;
  ChangedNotify();
}

}  // namespace tavrin
