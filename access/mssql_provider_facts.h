// TMSSQLProviderFacts: what the SQL Server record set tells the SQL Server
// SQL generator about its server, its row-version column and the base
// tables of its fields. A small interface of its own so that the record set
// implements it without taking in the generator.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin {

class TCRFieldDesc;

// What the SQL Server record set tells the generator about its server, its
// row-version column and the base tables of its fields.
class TMSSQLProviderFacts {
 public:
  virtual ~TMSSQLProviderFacts() = default;
  virtual int32_t GetServerMajorVersion() const = 0;
  // The row-version column of the updating table, or null.
  virtual TCRFieldDesc* GetTimestampField() const = 0;
  // The highest row-version value read so far.
  virtual int64_t GetMaxTimestamp() const = 0;
  // The field's base catalog, schema and table as the server gave them.
  virtual void GetFieldBaseNames(const TCRFieldDesc& Field, std::string& Catalog, std::string& Schema,
                                 std::string& Table) const = 0;
  // The table name built from its parts (quoted; the catalog only when it
  // differs from DefaultCatalog).
  virtual std::string ParseTableName(const std::string& Catalog, const std::string& Schema,
                                     const std::string& Table, const std::string& DefaultCatalog) const = 0;
};

}  // namespace tavrin
