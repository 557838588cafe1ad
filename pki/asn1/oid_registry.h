// The object identifier registry: OID text to display name and back.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/cr_lists.h"

namespace tavrin {

struct TKqOIDName {
  const char* OID;
  const char* Name;
};

// The registry's rows, in ascending order of the OID text.
std::span<const TKqOIDName> OIDTable() noexcept;
// The rows as (key = OID, value = name), sorted by key. EKqError 142 when the
// pki library is not started.
const TStrValueStringList& OIDNames();
// The name registered for OID, "" when there is none.
std::string OIDToName(const std::string& OID);
// The OID of the first row whose name equals Name ignoring ASCII case (the
// lowest such OID in text order), "" when none does.
std::string NameToOID(const std::string& Name);

// Unit of the pki library.
void StartOIDRegistry();
void StopOIDRegistry();

}  // namespace tavrin
