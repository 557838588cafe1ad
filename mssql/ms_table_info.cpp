// The table-info item of the SQL Server record sets (ms_table_info.h).
#include "mssql/ms_table_info.h"

namespace tavrin {

const TCRTableInfoClass& TSqlTableInfo::Class() { return TCRTableInfoClass::Of<TSqlTableInfo>(); }

}  // namespace tavrin
