// What the record set's own sources share and nobody else sees: the
// working state of smart fetch inside TCRRecordSet, and the clean-up helper.
// Invariants: a share entry in use counts 101 .. 255 (100 + its holders)
// and owns one reference on every complex value of the records that hold
// it; an entry is never counted past 255: a further copy takes an entry of
// its own. AddedParams lists exactly the command parameters the last
// by-key statement added and that are still in the command's list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/sql_generator.h"
#include "base/quietly.h"
#include "memdata/block_manager.h"
#include "memdata/field_desc.h"

namespace tavrin {

// Share-entry bytes: in use, and 100 + the number of holders.
inline constexpr uint8_t ShareEntryInUse = 1;
inline constexpr int32_t ShareCountBase = 100;
inline constexpr int32_t ShareCountMax = 255;
inline constexpr int32_t ShareTableGrowth = 64;

struct TSmartFetchRuntime {
  // Scratch list the key-only and by-key results are described into.
  std::unique_ptr<TFieldDescs> SmartFetchFields = std::make_unique<TFieldDescs>();
  std::string SavedSQL;
  bool SQLSaved = false;
  int32_t SavedParamCount = 0;
  bool SmartFieldsChecked = false;
  std::unique_ptr<TSmartFetchInfo> Info;
  std::vector<TParamDesc*> AddedParams;
  bool FetchingValues = false;
  // Stand-alone block the by-key rows are read into; never in the cache.
  PBlockHeader SmartBlock = nullptr;
  std::vector<uint8_t> ShareTable;  // two bytes per entry
  int32_t NextFreeShare = 0;
  PItemHeader LiveItem = nullptr;
  // The record layout carries the smart-fetch tail.
  bool TailInLayout = false;
  // Per FieldNo: bit 0 read with the keys, bit 1 prefetched.
  std::vector<uint8_t> FieldMarks;
};

}  // namespace tavrin
