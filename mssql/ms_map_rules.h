// SQL Server type mapping: the mapping-rules class of SQL Server
// connections, commands and record sets, and the process-wide converter
// manager it uses. The manager holds the base on-demand converters, the
// SQL Server fetch converters (which internal data types a column of each
// SQL Server type may be fetched as) and the on-demand converters of dtXML.
// Invariants:
//  - the 29 SQL Server type names (codes 301-329, ms_types.h) are in the
//    process-wide server type list before the manager exists, so a rule
//    naming one of them passes the server type check;
//  - there is one manager per process; it is built completely before it is
//    published and only read afterwards (no locks on lookups).
#pragma once

#include <string>

#include "typemap/converter_manager.h"
#include "typemap/map_rules.h"

namespace tavrin {

class TMSConverterManager : public TConverterManager {
 public:
  TAVRIN_CLASS(TMSConverterManager, TConverterManager)

  // The base registry, then the SQL Server fetch converters and the dtXML
  // on-demand converters.
  TMSConverterManager();

  // "yyyy-mm-dd", "hh:mm:ss.zzz", "yyyy-mm-dd hh:mm:ss.zzz".
  std::string GetDateFormat() const override;
  std::string GetTimeFormat() const override;
  std::string GetDateTimeFormat() const override;
  // 300: the SQL Server database type codes lie above it.
  int32_t GetDBProvider() const override;
};

class TMSMapRules : public TCRMapRules {
 public:
  TAVRIN_CLASS(TMSMapRules, TCRMapRules)

  TMSMapRules();
  explicit TMSMapRules(TPersistent* Owner);

  // The process-wide TMSConverterManager.
  TConverterManager& GetConverterManager() const override;
};

// The process-wide SQL Server converter manager (made on first use when
// asked for before the load-time start step ran).
TMSConverterManager& MSConverterManager();

// Registers the SQL Server type names (codes already listed are kept), then
// creates the manager. Runs once at load; a second call while the unit is
// up does nothing.
void MSTypeMapInitialization();
// Frees the manager. Asked for afterwards, it is made afresh.
void MSTypeMapFinalization();

}  // namespace tavrin
