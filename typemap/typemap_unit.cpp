// The data type mapping unit's load-time state. It lives in one object
// made by CRDataTypeMapInitialization and freed by CRDataTypeMapFinalization;
// a namespace-scope guard runs both at library load and unload. A provider
// registering its server types from another unit's initialiser before the
// guard ran finds the state made on first use, whatever the order of
// initialisation.
// Invariants: the state pointer is published only once the object is
// complete; the per-thread working records are copies and never alias the
// shared one.
#include "typemap/typemap_unit.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "typemap/map_rules.h"

namespace tavrin {

namespace {

struct TypeMapUnit {
  TFormatSettings parseSettings;
  TDBTypeInfos typeInfos;

  TypeMapUnit() {
    const TFormatSettings& defaults = DefaultFormatSettings();
    parseSettings.ShortDateFormat = defaults.ShortDateFormat;
    parseSettings.LongTimeFormat = defaults.LongTimeFormat;
    parseSettings.DateSeparator = defaults.DateSeparator;
    parseSettings.TimeSeparator = defaults.TimeSeparator;
    parseSettings.DecimalSeparator = defaults.DecimalSeparator;
    parseSettings.TimeAMString = defaults.TimeAMString;
    parseSettings.TimePMString = defaults.TimePMString;
  }
};

struct UnitHolder {
  std::mutex lock;
  std::unique_ptr<TypeMapUnit> owner;
  std::atomic<TypeMapUnit*> unit{nullptr};
};

UnitHolder& Holder() {
  static UnitHolder holder;
  return holder;
}

TypeMapUnit& Unit() {
  TypeMapUnit* u = Holder().unit.load(std::memory_order_acquire);
  if (u) return *u;
  CRDataTypeMapInitialization();
  return *Holder().unit.load(std::memory_order_acquire);
}

// Runs the start step at load and the end step at unload.
struct UnitGuard {
  UnitGuard() { CRDataTypeMapInitialization(); }
  ~UnitGuard() { CRDataTypeMapFinalization(); }
};
const UnitGuard unitGuard;

}  // namespace

void CRDataTypeMapInitialization() {
  UnitHolder& h = Holder();
  std::lock_guard<std::mutex> guard(h.lock);
  if (h.owner) return;
  h.owner = std::make_unique<TypeMapUnit>();
  h.unit.store(h.owner.get(), std::memory_order_release);
}

void CRDataTypeMapFinalization() {
  UnitHolder& h = Holder();
  std::lock_guard<std::mutex> guard(h.lock);
  h.unit.store(nullptr, std::memory_order_release);
  h.owner.reset();
}

const TFormatSettings& ParseFormatSettings() { return Unit().parseSettings; }

TDBTypeInfos& DBTypeInfos() { return Unit().typeInfos; }

TFormatSettings& InternalFormatSettings() {
  thread_local TFormatSettings working = ParseFormatSettings();
  return working;
}

const char* ConvertStatusMessageText(TConvertStatus Status) noexcept {
  const char* text = ConvertStatusMessage(Status);
  return text ? text : "";
}

}  // namespace tavrin
