// TTDS7RecordSet: creation with its TTDS7Command, its switches and the
// describer options it gives.
#include "mssql/tds7_record_set.h"

#include "access/cr_props.h"
#include "mssql/ms_connection.h"
#include "mssql/ms_props.h"

namespace tavrin {

TTDS7RecordSet::TTDS7RecordSet() { CreateCommand(); }

TTDS7RecordSet::~TTDS7RecordSet() { StopFetchThread(); }

const TSqlRecordSetClass& TTDS7RecordSet::Class() {
  static const TSqlRecordSetClass c{StaticClassInfo(), &TDataClass::Construct<TTDS7RecordSet>};
  return c;
}

bool TTDS7RecordSet::SetProp(int32_t Prop, const Variant& Value) {
  switch (Prop) {
    case prWideStrings:
      WideStrings = PropToBool(Value);
      return true;
    case prWideMemos:
      WideMemos = PropToBool(Value);
      return true;
    default:
      return TTDSRecordSet::SetProp(Prop, Value);
  }
}

bool TTDS7RecordSet::GetProp(int32_t Prop, Variant& Value) {
  switch (Prop) {
    case prWideStrings:
      Value = Variant(WideStrings);
      return true;
    case prWideMemos:
      Value = Variant(WideMemos);
      return true;
    default:
      return TTDSRecordSet::GetProp(Prop, Value);
  }
}

TTDSFieldOptions TTDS7RecordSet::GetFieldOptions() const {
  TTDSFieldOptions o = TTDSRecordSet::GetFieldOptions();
  o.WideStrings = WideStrings;
  o.WideMemos = WideMemos;
  o.InlineStrings = StringsInRecord;
  o.ExactNumerics = ExactNumerics;
  if (auto* c = dynamic_cast<TMSSQLConnection*>(GetConnection())) {
    o.WideMemos = c->WideMemos;
    o.Database = c->GetDatabase();
  }
  if (TCRCommand* cmd = GetCommand()) {
    o.CommandEnableBCD = cmd->GetNumericAsBCD();
    o.CommandEnableFMTBCD = cmd->GetNumericAsFMTBCD();
  }
  return o;
}

}  // namespace tavrin
