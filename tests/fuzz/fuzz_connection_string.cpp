// Fuzz target: the connection-string parser and builder: splitting into
// pairs (with and without duplicates allowed), unquoting, applying to a
// builder with one key of every data type and an extension builder, the
// restore of the previous string after a failure, composing and quoting,
// and the round trip of what was composed.
//
// Input: the connection string.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "access/connection_string.h"
#include "access/cr_props.h"
#include "base/rtl_exception.h"
#include "fuzz_support.h"

namespace tavrin::fuzz {
namespace {

const TEnumTypeInfo kTimeKind{"TTimeKind", {"tkLocal", "tkUTC"}};

// The owner of the options: keeps what it is given.
struct TOwner {
  std::map<int32_t, Variant> Values;
  void GetProp(int32_t Prop, Variant& Value) {
    auto it = Values.find(Prop);
    Value = it == Values.end() ? Variant::Null() : it->second;
  }
  void SetProp(int32_t Prop, const Variant& Value) { Values[Prop] = Value; }
};

class TExtBuilder : public TCRConnectionStringBuilder {
 public:
  TAVRIN_CLASS(TExtBuilder, TCRConnectionStringBuilder)

 protected:
  void InitParams() override { AddParam(1, "Workstation ID", {"WSID"}, 1030, varString, Variant("")); }
};

class TFuzzBuilder : public TCRConnectionStringBuilder {
 public:
  TAVRIN_CLASS(TFuzzBuilder, TCRConnectionStringBuilder)

 protected:
  void InitParams() override {
    AddParam(1, "Server", {"Host", "Data Source"}, prServer, varString, Variant(""));
    AddRangeParam(1, "Port", {}, prPort, varInteger, Variant(int32_t(1433)), {Variant(int32_t(0))});
    AddParam(1, "User ID", {"UID"}, prUsername, varString, Variant(""));
    AddParam(1, "Password", {"PWD"}, prPassword, varString, Variant(""));
    SetParamSecret(prPassword);
    AddParam(1, "Initial Catalog", {"Database"}, prDatabase, varString, Variant(""));
    AddParam(1, "Encrypt", {"Use Encryption"}, prUseSSL, varBoolean, Variant(false));
    AddParam(4, "Pooling", {}, 5, varBoolean, Variant(true));
    AddParam(2, "Time Kind", {"TimeKind"}, prTimeKind, varEnum, Variant(int32_t(0)), &kTimeKind, "tk");
    AddParam(0, "Application Name", {"App"}, 1024, varString, Variant::Null());
    AddParam(1, "Skipped", {}, -8, varString, Variant(""));
    SetExtBuilderClass(&TConnectionStringBuilderClass::Of<TExtBuilder>());
  }
};

}  // namespace
}  // namespace tavrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tavrin;
  using namespace tavrin::fuzz;
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  TOwner owner;
  auto builder = TConnectionStringBuilder::Create<TFuzzBuilder>(TGetPropMethod::Bind<&TOwner::GetProp>(&owner),
                                                                TSetPropMethod::Bind<&TOwner::SetProp>(&owner));
  builder->InitValues();
  try {
    (void)builder->ParseConnectionString(text, true);
  } catch (const Exception& e) {
    NoteRefusal("connection_string", e.Message());
  }
  builder->SetConnectionString("Server=s;Port=1500");
  try {
    builder->SetConnectionString(text);
  } catch (const Exception& e) {
    NoteRefusal("connection_string", e.Message());
  }
  try {
    // What is composed is applied again. It need not give the same text:
    // the quoting rule quotes only '"', ';' and '=', so a value holding a
    // control character or "/*" does not read back the same.
    const std::string composed = builder->GetConnectionString();
    (void)builder->GetChangedParamNames();
    builder->SetConnectionString("");
    builder->SetConnectionString(composed);
  } catch (const Exception& e) {
    NoteRefusal("connection_string", e.Message());
  }
  return 0;
}
