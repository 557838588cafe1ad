// The table of published properties, keyed by class identity, and the type
// descriptions that C++ types cannot give by themselves.
#include "json/json_properties.h"

#include <map>
#include <mutex>

#include "base/cr_functions.h"

namespace tavrin::json {

namespace {

// Each TPropInfo sits behind its own unique_ptr, so the pointers GetPropList hands out stay valid
// when a later registration makes the vector grow.
struct PropertyTable {
  std::mutex lock;
  // Own properties of each class, in registration (declaration) order.
  std::map<const TClassInfo*, std::vector<std::unique_ptr<TPropInfo>>> byClass;
};

// Built on first use, so registrations that run as static initializers of other source files find
// the table ready in whatever order they run.
PropertyTable& Table() {
  static PropertyTable table;
  return table;
}

}  // namespace

namespace properties_detail {

const char* OrdinalName(size_t Size, bool Signed) noexcept {
  switch (Size) {
    case 1: return Signed ? "ShortInt" : "Byte";
    case 2: return Signed ? "SmallInt" : "Word";
    default: return Signed ? "Integer" : "Cardinal";
  }
}

}  // namespace properties_detail

void RegisterProperty(const TClassInfo& Class, TPropInfo Info) {
  PropertyTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  table.byClass[&Class].push_back(std::make_unique<TPropInfo>(std::move(Info)));
}

std::vector<const TPropInfo*> GetPropList(const TClassInfo& Class) {
  std::vector<const TClassInfo*> chain;
  // Inserting at the front turns the child-to-parent walk around: for C derived from B derived
  // from A, the chain grows as C, then B C, then A B C.
  for (const TClassInfo* c = &Class; c != nullptr; c = c->Parent) chain.insert(chain.begin(), c);
  PropertyTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  std::vector<const TPropInfo*> list;
  for (const TClassInfo* c : chain) {
    const auto found = table.byClass.find(c);
    // A class that published nothing has no entry; find, unlike operator[], does not add an empty
    // one.
    if (found == table.byClass.end()) continue;
    for (const auto& info : found->second) list.push_back(info.get());
  }
  return list;
}

// Inherited properties are listed first, so an ancestor's property wins over a descendant's whose
// name differs only in case.
const TPropInfo* GetPropInfo(const TClassInfo& Class, const std::string& Name) {
  for (const TPropInfo* info : GetPropList(Class))
    if (SameTextAscii(info->Name, Name)) return info;
  return nullptr;
}

const TPropTypeInfo& DateTimeTypeInfo() {
  static const TPropTypeInfo info = [] {
    TPropTypeInfo t = TypeInfoOf<double>();
    t.Name = "TDateTime";
    return t;
  }();
  return info;
}

const TPropTypeInfo& DateTimeArrayTypeInfo() {
  static const TPropTypeInfo info = [] {
    TPropTypeInfo t = TypeInfoOf<std::vector<double>>();
    // Only the element description and the name change; Length, Resize and ElementAt remain those
    // of std::vector<double>.
    t.Element = &DateTimeTypeInfo();
    t.Name = "array of TDateTime";
    return t;
  }();
  return info;
}

}  // namespace tavrin::json
