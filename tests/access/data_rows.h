// Test support: every row of a TData as text, read through a TDataHelper
// from the first record (null fields as "<null>").
#pragma once

#include <string>
#include <vector>

#include "access/cr_metadata.h"

namespace tavrin::testrows {

inline std::vector<std::vector<std::string>> Rows(TData& Data) {
  std::vector<std::vector<std::string>> out;
  TDataHelper helper(&Data);
  helper.AllocBuffer();
  Data.SetToBegin();
  while (helper.NextRecord()) {
    std::vector<std::string> row;
    for (int f = 1; f <= Data.Fields().Count(); ++f) {
      const Variant v = helper.GetFieldValue(f);
      row.push_back(v.IsNull() ? "<null>" : v.AsString());
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace tavrin::testrows
