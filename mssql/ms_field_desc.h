// TMSFieldDesc, the field descriptor of the SQL Server record set: the
// provider field descriptor plus what a SQL Server column description adds
// (server-hidden and row-version flags, the base catalog, schema and table,
// the UDT names and the XML schema collection). The record set fills it when
// it describes the columns of a result; it owns nothing of its own.
#pragma once

#include <string>

#include "access/cr_field_desc.h"

namespace tavrin {

class TMSFieldDesc : public TCRFieldDesc {
 public:
  TAVRIN_CLASS(TMSFieldDesc, TCRFieldDesc)

  explicit TMSFieldDesc(TRecordSetClass RecordSetClass);
  ~TMSFieldDesc() override = default;

  static const TFieldDescClass& Class() { return TFieldDescClass::Of<TMSFieldDesc>(); }

  // Inherited copy, then the SQL Server slots when Source is a TMSFieldDesc.
  void Assign(const TFieldDesc& Source) override;

  bool IsServerHidden = false;  // hidden by the server (browse-mode key column)
  bool IsTimestamp = false;     // a rowversion column (user type 80)
  std::string BaseCatalogName;
  std::string BaseSchemaName;
  std::string BaseTableName;
  // A CLR user-defined type: its database, schema, type and assembly-qualified names.
  std::string UDTCatalogName;
  std::string UDTSchemaName;
  std::string UDTName;
  std::string AssemblyTypeName;
  // The schema collection of a typed XML column: database, owner, collection.
  std::string XMLSchemaCollectionCatalogName;
  std::string XMLSchemaCollectionSchemaName;
  std::string XMLSchemaCollectionName;
  // The select-list expression the field was matched to (empty for a plain column).
  std::string Expr;
};

}  // namespace tavrin
