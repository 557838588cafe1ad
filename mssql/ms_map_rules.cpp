// The SQL Server converter manager, its load-time registration and the
// SQL Server mapping rules. The fetch converters are registered in the
// order below because lookups of one (server type, data type) return the
// earliest registered converter whose ranges fit; the dtXML pairs reuse the
// procedures of base pairs, so they convert exactly like dtWideMemo.
// Invariant: the unit's state pointer is published only once the manager is
// complete; start and end steps are serialised by one mutex.
#include "mssql/ms_map_rules.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "base/rtl_exception.h"
#include "mssql/ms_types.h"

namespace tavrin {

namespace {

struct TypeName {
  uint16_t Code;
  const char* Name;
  bool LengthAllowed;
  bool ScaleAllowed;
};

// clang-format off
const TypeName kTypeNames[] = {
    {msBit, "Bit", false, false},
    {msTinyint, "Tinyint", false, false},
    {msSmallint, "Smallint", false, false},
    {msInt, "Int", false, false},
    {msBigint, "Bigint", false, false},
    {msDecimal, "Decimal", true, true},
    {msSmallmoney, "Smallmoney", false, false},
    {msMoney, "Money", false, false},
    {msFloat, "Float", false, false},
    {msReal, "Real", false, false},
    {msDatetime, "Datetime", false, false},
    {msSmalldatetime, "Smalldatetime", false, false},
    {msDate, "Date", false, false},
    {msTime, "Time", false, false},
    {msDatetime2, "Datetime2", false, false},
    {msDatetimeoffset, "Datetimeoffset", false, false},
    {msChar, "Char", true, false},
    {msVarchar, "Varchar", true, false},
    {msText, "Text", false, false},
    {msNChar, "NChar", true, false},
    {msNVarchar, "NVarchar", true, false},
    {msNText, "NText", false, false},
    {msBinary, "Binary", true, false},
    {msVarbinary, "Varbinary", true, false},
    {msImage, "Image", false, false},
    {msTimestamp, "Timestamp", false, false},
    {msUniqueIdentifier, "UniqueIdentifier", false, false},
    {msSqlVariant, "SqlVariant", false, false},
    {msXml, "Xml", false, false},
};

// The integer types a Decimal of scale 0 or a Tinyint may be asked for, in
// registration order.
const TDataType kIntegerTypes[] = {dtInt16, dtUInt16, dtInt32, dtUInt32, dtInt64, dtUInt64};

struct XmlPair {
  TDataType Source;
  TDataType Dest;
  TDataType BaseSource;  // the base pair whose procedures it uses
  TDataType BaseDest;
};

const XmlPair kXmlPairs[] = {
    {dtString, dtXML, dtString, dtWideMemo},
    {dtWideString, dtXML, dtWideString, dtWideMemo},
    {dtExtString, dtXML, dtExtString, dtWideMemo},
    {dtExtWideString, dtXML, dtExtWideString, dtWideMemo},
    {dtBytes, dtXML, dtBytes, dtBlob},
    {dtMemo, dtXML, dtMemo, dtWideMemo},
    {dtWideMemo, dtXML, dtMemo, dtWideMemo},
    {dtBlob, dtXML, dtMemo, dtWideMemo},
    {dtXML, dtString, dtWideMemo, dtString},
    {dtXML, dtWideString, dtWideMemo, dtWideString},
    {dtXML, dtExtString, dtWideMemo, dtExtString},
    {dtXML, dtExtWideString, dtWideMemo, dtExtWideString},
    {dtXML, dtBytes, dtWideMemo, dtBytes},
    {dtXML, dtMemo, dtMemo, dtWideMemo},
    {dtXML, dtWideMemo, dtMemo, dtWideMemo},
    {dtXML, dtBlob, dtMemo, dtWideMemo},
};
// clang-format on

struct UnitHolder {
  std::mutex lock;
  std::unique_ptr<TMSConverterManager> owner;
  std::atomic<TMSConverterManager*> manager{nullptr};
};

UnitHolder& Holder() {
  static UnitHolder holder;
  return holder;
}

// Runs the start step at load and the end step at unload.
struct UnitGuard {
  UnitGuard() { MSTypeMapInitialization(); }
  ~UnitGuard() { MSTypeMapFinalization(); }
};
const UnitGuard unitGuard;

}  // namespace

// ---------------------------------------------------------------------------
// TMSConverterManager

TMSConverterManager::TMSConverterManager() {
  AddFetchConverter(msDecimal, dtFloat);
  AddFetchConverterEx(msDecimal, dtBCD, dtFloat);
  AddFetchConverter(msDecimal, dtFMTBCD);
  for (TDataType t : kIntegerTypes) AddFetchConverterFull(msDecimal, -1, -1, 0, 0, t, dtFMTBCD);
  AddFetchConverterEx(msDecimal, dtString, dtFMTBCD);
  AddFetchConverterEx(msDecimal, dtWideString, dtFMTBCD);

  for (TDataType t : kIntegerTypes) AddFetchConverterEx(msTinyint, t, dtUInt8);
  AddFetchConverterEx(msTinyint, dtString, dtUInt8);
  AddFetchConverterEx(msTinyint, dtWideString, dtUInt8);

  // DATETIME, SMALLDATETIME and TIME arrive as time stamps as DATETIME2
  // does, and cast as it does.
  for (uint16_t DBType : {msDatetime2, msDatetime, msSmalldatetime, msTime}) {
    AddFetchConverter(DBType, dtSQLTimeStamp);
    AddFetchConverterEx(DBType, dtString, dtSQLTimeStamp);
    AddFetchConverterEx(DBType, dtWideString, dtSQLTimeStamp);
  }

  // The fixed-length character types also take the fixed forms 5 and 6;
  // the variable ones only the plain texts.
  auto addFixedText = [this](uint16_t DBType) {
    AddFetchConverter(DBType, dtString);
    AddFetchConverterEx(DBType, dtFixedString, dtString);
    AddFetchConverter(DBType, dtWideString);
    AddFetchConverterEx(DBType, dtFixedWideString, dtWideString);
  };
  auto addText = [this](uint16_t DBType) {
    AddFetchConverter(DBType, dtString);
    AddFetchConverter(DBType, dtWideString);
  };
  addFixedText(msChar);
  addText(msVarchar);
  addFixedText(msNChar);
  addText(msNVarchar);

  // The long texts: the memo forms as they are, the short texts fetched as
  // the memo of the column's width.
  const struct {
    uint16_t DBType;
    TDataType TextFetchType;
  } kLongTexts[] = {{msText, dtMemo}, {msNText, dtWideMemo}, {msXml, dtWideMemo}};
  for (const auto& l : kLongTexts) {
    AddFetchConverter(l.DBType, dtMemo);
    AddFetchConverter(l.DBType, dtWideMemo);
    AddFetchConverterEx(l.DBType, dtString, l.TextFetchType);
    AddFetchConverterEx(l.DBType, dtWideString, l.TextFetchType);
  }

  for (const XmlPair& p : kXmlPairs) {
    const TOnDemandConverter* base = FindOnDemandConverter(p.BaseSource, p.BaseDest);
    if (base == nullptr)
      throw EAssertionFailed(Format("Assertion failure (MSConverterManager): no base converter %d to %d",
                                    static_cast<int>(p.BaseSource), static_cast<int>(p.BaseDest)));
    AddOnDemandConverter(p.Source, p.Dest, base->Convert, base->BackConvert);
  }
}

std::string TMSConverterManager::GetDateFormat() const { return "yyyy-mm-dd"; }
std::string TMSConverterManager::GetTimeFormat() const { return "hh:mm:ss.zzz"; }
std::string TMSConverterManager::GetDateTimeFormat() const { return "yyyy-mm-dd hh:mm:ss.zzz"; }
int32_t TMSConverterManager::GetDBProvider() const { return msDBTypeBase; }

// ---------------------------------------------------------------------------
// TMSMapRules

TMSMapRules::TMSMapRules() : TMSMapRules(nullptr) {}

TMSMapRules::TMSMapRules(TPersistent* Owner)
    : TCRMapRules(TCollectionItemClass::Of<TCRMapRule>(), Owner) {
  // Rules check their server type against the names registered at start.
  MSTypeMapInitialization();
}

TConverterManager& TMSMapRules::GetConverterManager() const { return MSConverterManager(); }

// ---------------------------------------------------------------------------
// The unit's start and end

TMSConverterManager& MSConverterManager() {
  TMSConverterManager* m = Holder().manager.load(std::memory_order_acquire);
  if (m) return *m;
  MSTypeMapInitialization();
  return *Holder().manager.load(std::memory_order_acquire);
}

void MSTypeMapInitialization() {
  UnitHolder& h = Holder();
  if (h.manager.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> guard(h.lock);
  if (h.owner) return;
  TDBTypeInfos& infos = DBTypeInfos();
  for (const TypeName& t : kTypeNames) infos.AddTypeInfo(t.Code, t.Name, t.LengthAllowed, t.ScaleAllowed);
  h.owner = std::make_unique<TMSConverterManager>();
  h.manager.store(h.owner.get(), std::memory_order_release);
}

void MSTypeMapFinalization() {
  UnitHolder& h = Holder();
  std::lock_guard<std::mutex> guard(h.lock);
  h.manager.store(nullptr, std::memory_order_release);
  h.owner.reset();
}

}  // namespace tavrin
