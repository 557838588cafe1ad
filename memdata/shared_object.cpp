// Reference counting of shared objects and their passage through variants.
// A variant carries a shared object as a non-owning by-reference unknown;
// FromVariant accepts only objects that really are shared objects.
#include "memdata/shared_object.h"

namespace tavrin {

void TSharedObject::Free() {
  if (refCount_ < 1)
    throw EAssertionFailed(std::string(ClassName()) + ".Free RefCount = " + std::to_string(refCount_));
  if (refCount_ == 1) {
    delete this;
    return;
  }
  --refCount_;
}

void TSharedObject::ToVariant(Variant& Value) {
  Value.Clear();
  Value = Variant::FromUnknownRef(this);
}

TSharedObject* TSharedObject::FromVariant(const Variant& Value) {
  if (Value.IsEmpty() || Value.IsNull()) return nullptr;
  if (Value.VarType() != (varByRef | varUnknown))
    throw EAssertionFailed(Format("Assertion failure (shared_object.cpp, line %d)", __LINE__));
  TObject* obj = Value.VUnknownRef();
  if (!obj) return nullptr;
  if (auto* shared = dynamic_cast<TSharedObject*>(obj)) return shared;
  throw Exception("Invalid SharedObject");
}

void TSharedObject::CheckValid() const {
  if (refCount_ == 0) throw Exception("Invalid SharedObject");
}

void TCRSharedObject::SetAsString(const std::string&) { isNull_ = false; }

void TCRSharedObject::Assign(const TCRSharedObject* Source) {
  if (Source) isNull_ = Source->isNull_;
}

}  // namespace tavrin
