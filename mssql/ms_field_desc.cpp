// SQL Server field descriptor (ms_field_desc.h).
#include "mssql/ms_field_desc.h"

namespace tavrin {

// Builds the SQL Server field descriptor on its base class and copies the added column details
// between descriptors.
TMSFieldDesc::TMSFieldDesc(TRecordSetClass RecordSetClass) : TCRFieldDesc(RecordSetClass) {}

void TMSFieldDesc::Assign(const TFieldDesc& Source) {
  if (&Source == this) return;
  TCRFieldDesc::Assign(Source);
  // From a source of another class just the inherited part is copied, and the fields below keep
  // their present values. The test also makes the static_cast valid.
  if (!Source.InheritsFrom(TMSFieldDesc::StaticClassInfo())) return;
  const auto& src = static_cast<const TMSFieldDesc&>(Source);
  IsServerHidden = src.IsServerHidden;
  IsTimestamp = src.IsTimestamp;
  BaseCatalogName = src.BaseCatalogName;
  BaseSchemaName = src.BaseSchemaName;
  BaseTableName = src.BaseTableName;
  UDTCatalogName = src.UDTCatalogName;
  UDTSchemaName = src.UDTSchemaName;
  UDTName = src.UDTName;
  AssemblyTypeName = src.AssemblyTypeName;
  XMLSchemaCollectionCatalogName = src.XMLSchemaCollectionCatalogName;
  XMLSchemaCollectionSchemaName = src.XMLSchemaCollectionSchemaName;
  XMLSchemaCollectionName = src.XMLSchemaCollectionName;
  Expr = src.Expr;
}

}  // namespace tavrin
