// The record set's updating table, key, identity and data fields: how they
// are resolved from KeyFields, UpdatingTable, the tables of the query and
// the owner's key-name handler, and the caches the SQL generator reads.
// Invariants: the caches hold descriptors of the current field list; they
// are emptied whenever KeyFields or UpdatingTable is set (the same text set
// again also empties them, so a provider that re-describes its fields can
// start over); UpdatingTableIndex is -1 or a valid index of TablesInfo.
#include <algorithm>

#include "access/cr_record_set.h"
#include "access/sql_info.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "base/cr_functions.h"

namespace tavrin {

namespace {

// "Wrong UpdatingTable value - table %s is unknown"
constexpr const char* SBadUpdatingTable = "Wrong UpdatingTable value - table %s is unknown";
// Data type of table-valued data: a data field even when not updatable.
constexpr TDataType dtTableData = 38;


// Null covers both a missing descriptor and one of another class, so the loops over Fields() skip
// such entries with a single test.
TCRFieldDesc* AsCRField(TFieldDesc* Field) {
  if (Field == nullptr || !Field->InheritsFrom(TCRFieldDesc::StaticClassInfo())) return nullptr;
  return static_cast<TCRFieldDesc*>(Field);
}

}  // namespace

TSQLInfo& TCRRecordSet::KeysSQLInfo() const {
  if (command_) return command_->GetSQLInfo();
  return DefaultSQLInfo();
}

// Null means that no updating table is resolved. The index is checked against the current count as
// well as against -1, so callers need only the null test.
TCRTableInfo* TCRRecordSet::GetUpdatingTableInfo() const {
  if (tablesInfo_ == nullptr || tablesInfo_->Count() == 0 || UpdatingTableIndex < 0 ||
      UpdatingTableIndex >= tablesInfo_->Count())
    return nullptr;
  return tablesInfo_->GetItem(UpdatingTableIndex);
}

// ---- resetting ----

void TCRRecordSet::ResetKeyFieldsCache() noexcept {
  for (int i = 0; i < 2; ++i) {
    keyFieldsCache_[i].clear();
    // The flag is kept apart from the list because an empty list is a valid cached answer, for
    // example when there is no updating table.
    keyFieldsCached_[i] = false;
  }
}

// The data-field cache goes too, because its filter depends on the updating table and on
// IdentityField. Clearing UpdatingTablePrepared makes the next PrepareUpdate do its whole work
// again.
void TCRRecordSet::ResetUpdatingTable() noexcept {
  UpdatingTablePrepared = false;
  ResetKeyFieldsCache();
  for (int i = 0; i < 2; ++i) {
    dataFieldsCache_[i].clear();
    dataFieldsCached_[i] = false;
  }
  UpdatingTableIndex = -1;
  IdentityField = nullptr;
}

// Example: KeyFields goes from ID to CODE while UpdatingTable stays the same, so only the key
// cache is emptied, and the resolved table, identity field and data-field cache survive. If both
// texts differ, the full reset runs.
void TCRRecordSet::KeyFieldsChanged() {
  // SetProp calls this for both texts: what differs from the last reset
  // tells which one was set; the same text set again counts as a new
  // updating table (a superset of the key-field reset).
  const bool keysChanged = KeyFields != keysSeenKeyFields_;
  const bool tableChanged = UpdatingTable != keysSeenUpdatingTable_;
  // The seen texts are stored before PrepareUpdatingTable can throw, so after a wrong table name
  // the next call compares with the texts that are really set.
  keysSeenKeyFields_ = KeyFields;
  keysSeenUpdatingTable_ = UpdatingTable;
  if (keysChanged && !tableChanged) {
    ResetKeyFieldsCache();
    return;
  }
  ResetUpdatingTable();
  // An open record set resolves the new table at once, so a wrong name raises here. A closed one
  // stays at index -1 until something prepares the table.
  if (Active) {
    PrepareUpdatingTable();
    DetectIdentityField();
  }
}

// ---- the updating table ----

void TCRRecordSet::PrepareUpdatingTable() {
  const std::string name = KeysSQLInfo().NormalizeName(UpdatingTable);
  TablesFromUpdatingTable = false;
  TCRTablesInfo* tables = tablesInfo_;
  const bool haveTables = tables != nullptr && tables->Count() > 0;
  if (haveTables && !name.empty()) {
    // The name is tried as a table name, then as an alias, and then through FindTableIndex; the
    // first index found wins. A table whose name equals another table's alias is therefore
    // preferred.
    int32_t index = tables->IndexByName(name);
    if (index < 0) index = tables->IndexByAlias(name);
    if (index < 0) index = FindTableIndex(name);
    if (index < 0 || index >= tables->Count()) {
      // The index and the identity field are cleared before the throw, so a caller that catches
      // the exception finds no updating table rather than the previous one.
      UpdatingTableIndex = -1;
      IdentityField = nullptr;
      throw Exception(Format(SBadUpdatingTable, name.c_str()));
    }
    UpdatingTableIndex = index;
  } else if (haveTables) {
    // Without a name the first table of the query is the updating table.
    UpdatingTableIndex = 0;
  } else if (!name.empty() && tables != nullptr) {
    // The query gave no tables, so the list gets one entry made from the name, which takes index
    // 0. The flag tells AnalyseFieldTables to use that entry as the default table even for a
    // qualified first column.
    tables->Add()->SetTableName(name);
    UpdatingTableIndex = 0;
    TablesFromUpdatingTable = true;
  } else {
    UpdatingTableIndex = -1;
  }
}

// The order matters: the analysis reads TablesFromUpdatingTable and fills each field's TableInfo,
// and DetectIdentityField compares that TableInfo with the chosen table. The flag is set last, so
// a step that throws is tried again by the next call.
void TCRRecordSet::PrepareUpdate() {
  if (UpdatingTablePrepared) return;
  PrepareUpdatingTable();
  AnalyseFieldTables(TAnalyseTablesProc::Bind<&TCRRecordSet::EmptyAnalysis>(this));
  DetectIdentityField();
  UpdatingTablePrepared = true;
}

// Takes the first auto-increment data field whose TableInfo is the updating table itself, compared
// by pointer. An auto-increment field of a joined table does not count, nor does a field that has
// no table yet.
void TCRRecordSet::DetectIdentityField() {
  IdentityField = nullptr;
  const TCRTableInfo* table = GetUpdatingTableInfo();
  if (table == nullptr) return;
  for (int i = 0; i < Fields().Count(); ++i) {
    TCRFieldDesc* field = AsCRField(Fields().Items(i));
    if (field != nullptr && field->FieldDescKind == fdkData && field->IsAutoIncrement && field->TableInfo == table) {
      IdentityField = field;
      return;
    }
  }
}

// Looks at the first item of KeyFields alone. An unknown name gives null here, while
// GetKeyFieldDescs raises for it.
void TCRRecordSet::DetectKeyField() {
  FirstKeyField = nullptr;
  if (KeyFields.empty()) return;
  // List positions count from 1, which is also why ParseFieldNames runs while pos is not above the
  // text's length.
  int32_t pos = 1;
  const std::string first = KeysSQLInfo().NormalizeName(ExtractListItem(KeyFields, pos), false, true);
  FirstKeyField = first.empty() ? nullptr : AsCRField(FindField(first));
}

void TCRRecordSet::ApplyReadOnlyByTable() {
  const TCRTableInfo* table = HasSourceData() ? nullptr : GetUpdatingTableInfo();
  for (int i = 0; i < Fields().Count(); ++i)
    if (TCRFieldDesc* field = AsCRField(Fields().Items(i))) field->SetReadOnlyByTable(RecordSetFlag85, table);
}

// ---- key fields ----

void TCRRecordSet::ParseFieldNames(TCRFieldDescList& Fields, const std::string& Names, bool RaiseIfNotFound) {
  Fields.clear();
  TSQLInfo& info = KeysSQLInfo();
  int32_t pos = 1;
  while (pos <= static_cast<int32_t>(Names.size())) {
    // Field names are held unquoted: a quoted item names the field inside.
    const std::string name = info.NormalizeName(ExtractListItem(Names, pos), false, true);
    // Empty items are skipped, and an empty text gives an empty list. A name listed twice gives
    // its field twice.
    if (name.empty()) continue;
    TCRFieldDesc* field = AsCRField(FindField(name));
    if (field != nullptr) {
      Fields.push_back(field);
    } else if (RaiseIfNotFound) {
      throw Exception(Format(SFieldNotFound, name.c_str()));
    }
  }
}

// Sources in order of preference: the KeyFields text, the identity field, then the names from the
// owner's handler. If a source throws, nothing is cached and the next call starts again.
void TCRRecordSet::GetKeyFieldDescs(TCRFieldDescList& Fields, bool Alternate) {
  const int slot = (Alternate && UseAlternateKeyFields()) ? 1 : 0;
  if (keyFieldsCached_[slot]) {
    Fields = keyFieldsCache_[slot];
    return;
  }
  if (!KeyFields.empty()) {
    ParseFieldNames(Fields, KeyFields, true);
  } else if (IdentityField == nullptr) {
    DetectKeyFieldDescs(Fields, slot == 1);
  } else {
    Fields.assign(1, IdentityField);
  }
  // The cache holds plain descriptor pointers, so it must be reset whenever the field list is
  // rebuilt, as CheckFieldDescs does after InitFields.
  keyFieldsCache_[slot] = Fields;
  keyFieldsCached_[slot] = true;
}

// Names that the record set has no field for are dropped without an error, so a key column missing
// from the select list makes the result shorter or empty. Without an updating table the handler is
// not needed and the list is empty.
void TCRRecordSet::DetectKeyFieldDescs(TCRFieldDescList& Fields, bool /*Alternate*/) {
  Fields.clear();
  const TCRTableInfo* table = GetUpdatingTableInfo();
  if (table == nullptr) return;
  if (!OnGetKeyFieldNames)
    throw EAssertionFailed("Assertion failure (CRAccess): no handler gives the key field names");
  std::string names;
  OnGetKeyFieldNames(names, table->GetTableName(), false);
  ParseFieldNames(Fields, names, false);
}

// ---- data fields ----

void TCRRecordSet::GetDataFieldDescs(TCRFieldDescList& Fields, bool AllTables, bool IncludeAll) {
  const int slot = AllTables ? 1 : 0;
  if (dataFieldsCached_[slot]) {
    Fields = dataFieldsCache_[slot];
    return;
  }
  DetectDataFieldDescs(Fields, AllTables, IncludeAll);
  dataFieldsCache_[slot] = Fields;
  dataFieldsCached_[slot] = true;
}

void TCRRecordSet::DetectDataFieldDescs(TCRFieldDescList& Fields, bool AllTables, bool IncludeAll) {
  // The data model keeps no parent links, so every field is top-level.
  Fields.clear();
  const TCRTableInfo* table = GetUpdatingTableInfo();
  for (int i = 0; i < this->Fields().Count(); ++i) {
    TCRFieldDesc* field = AsCRField(this->Fields().Items(i));
    if (field == nullptr) continue;
    if (!field->Updateable && field->GetDataType() != dtTableData) continue;
    if (field->FieldDescKind != fdkData) continue;
    // The null test matters when no updating table is resolved: without it, fields with no table
    // would equal the null table and all be taken.
    if (!AllTables && (field->TableInfo == nullptr || field->TableInfo != table)) continue;
    if (!IncludeAll) {
      if (field == IdentityField && !IncludeIdentityInDataFields()) continue;
      if (field->ReadOnly) continue;
    }
    Fields.push_back(field);
  }
}

void TCRRecordSet::GetKeyAndDataFieldDescs(std::array<TCRFieldDescList, 2>& Pair, bool AllTables, bool IncludeAll) {
  GetKeyFieldDescs(Pair[0], false);
  GetDataFieldDescs(Pair[1], AllTables, IncludeAll);
}

// ---- select-list analysis ----

void TCRRecordSet::AnalyseFieldTables(const TAnalyseTablesProc& Callback) {
  if (SkipFieldTableAnalysis() || tablesInfo_ == nullptr || tablesInfo_->Count() == 0) return;
  TSQLInfo& info = KeysSQLInfo();
  std::vector<TSQLObjectInfo> tables(static_cast<size_t>(tablesInfo_->Count()));
  for (int32_t i = 0; i < tablesInfo_->Count(); ++i) {
    TSQLObjectInfo& parts = tables[static_cast<size_t>(i)];
    info.SplitObjectName(tablesInfo_->GetItem(i)->GetTableName(), parts);
    parts.Name = info.NormalizeName(parts.Name);
    parts.Schema = info.NormalizeName(parts.Schema);
    parts.Catalog = info.NormalizeName(parts.Catalog);
  }
  TCRColumnsInfo columns;
  info.ParseColumnsInfo(command_ ? command_->GetFinalSQLText() : std::string(), columns);

  bool simple = true;
  bool firstCounted = false;
  std::string firstTable;
  int32_t defaultIndex = 0;
  int32_t counted = 0;
  for (int i = 0; i < columns.Count(); ++i) {
    TCRColumnInfo* column = columns.GetItem(i);
    // The qualifier is compared with the alias when the table has one, otherwise with the table
    // name. For "Orders o", the column "o.ID" finds its table but "Orders.ID" does not.
    if (!column->Table.empty()) {
      for (int32_t t = 0; t < tablesInfo_->Count(); ++t) {
        const TCRTableInfo* ti = tablesInfo_->GetItem(t);
        const std::string& key = ti->GetTableAlias().empty() ? ti->GetTableName() : ti->GetTableAlias();
        if (SameTextAscii(key, column->Table)) {
          column->TableIndex = t;
          break;
        }
      }
    }
    // A star may get a table index but does not count as a column, so "SELECT *" leaves simple
    // true and the default index at 0.
    if (column->Name == "*") continue;
    ++counted;
    if (!firstCounted) {
      firstCounted = true;
      firstTable = column->Table;
      defaultIndex = (column->Table.empty() || TablesFromUpdatingTable) ? 0 : column->TableIndex;
    } else if (column->Table.empty() || !SameTextAscii(column->Table, firstTable)) {
      simple = false;
    }
    if (column->Table.empty()) simple = false;
  }
  // The list is simple when every counted column has the same non-empty qualifier: "a.X, a.Y" is
  // simple, while "a.X, b.Y" and "X, Y" are not. A list that is not simple is still handled as
  // single-table unless one of the two settings is on.
  const bool multiTable = !simple && (RecordSetFlag37 || RecordSetValue39 != 0);
  if ((multiTable || RecordSetFlag38) && Callback) Callback(tables, columns);
  AssignFieldsToTables(columns, multiTable, defaultIndex, counted);
}

void TCRRecordSet::AssignFieldsToTables(TCRColumnsInfo& Columns, bool MultiTable, int32_t DefaultTableIndex,
                                        int32_t /*ColumnCount*/) {
  const bool ignoreCase = KeysSQLInfo().IdentCase() == icMixed;
  // Each column serves one field. With "a.ID, b.ID" and two fields named ID, the first field takes
  // a.ID and the second goes on to b.ID.
  std::vector<bool> used(static_cast<size_t>(Columns.Count()), false);
  auto tableAt = [&](int32_t index) -> TCRTableInfo* {
    return (index >= 0 && index < tablesInfo_->Count()) ? tablesInfo_->GetItem(index) : nullptr;
  };
  for (int f = 0; f < Fields().Count(); ++f) {
    TCRFieldDesc* field = AsCRField(Fields().Items(f));
    if (field == nullptr || field->FieldDescKind != fdkData) continue;
    bool matched = false;
    for (int c = 0; c < Columns.Count(); ++c) {
      if (used[static_cast<size_t>(c)]) continue;
      TCRColumnInfo* column = Columns.GetItem(c);
      const std::string& alias = column->Alias.empty() ? column->Name : column->Alias;
      const bool same = ignoreCase ? SameTextAscii(field->ActualName, alias) : field->ActualName == alias;
      if (!same) continue;
      // Matched: an expression column (no name) leaves the field without
      // a table, so it never becomes a data field of the default table.
      matched = true;
      if ((MultiTable && column->TableIndex < 0) || column->Name.empty()) break;
      used[static_cast<size_t>(c)] = true;
      if (column->TableIndex >= 0) {
        field->TableInfo = tableAt(column->TableIndex);
      } else if (!MultiTable && column->Table.empty() && field->TableInfo == nullptr) {
        field->TableInfo = tableAt(0);
      }
      // The match was made by alias, but from here on the field carries the column's own name: for
      // "CUST_ID AS ID", ActualName turns from ID into CUST_ID.
      if (!column->Alias.empty()) field->ActualName = column->Name;
      field->BaseColumnName = column->Expr;
      break;
    }
    // Fields without a matching column, such as those that come from a star, get the default
    // table, unless several tables are in play or the field already has one.
    if (!matched && !MultiTable && DefaultTableIndex != -1 && field->TableInfo == nullptr)
      field->TableInfo = tableAt(DefaultTableIndex);
  }
}

}  // namespace tavrin
