// Comparison of column descriptions: two descriptions are the same column
// when every member the describer reads agrees; the cell value a
// description carries is not part of it.
#include <tuple>

#include "tds/tds_token.h"

namespace tavrin {
namespace {

auto DescriptionMembers(const TTDSFieldInfo& F) noexcept {
  return std::tie(F.Name, F.BaseColumnName, F.Size, F.Precision, F.Scale, F.Index, F.TableNum, F.Ordinal,
                  F.TableName, F.Kind, F.TdsFieldType, F.UserType, F.TypeDetails, F.Flags, F.IsHidden, F.IsKey,
                  F.IsExpression, F.IsTimestamp, F.InOrderBy, F.UDTInfo, F.XMLInfo, F.Collation, F.Reserved);
}

}  // namespace

bool SameColumnDescription(const TTDSFieldInfo& A, const TTDSFieldInfo& B) noexcept {
  return DescriptionMembers(A) == DescriptionMembers(B);
}

bool SameColumnDescriptions(const TTDSFieldInfos& A, const TTDSFieldInfos& B) noexcept {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (!SameColumnDescription(A[i], B[i])) return false;
  return true;
}

}  // namespace tavrin
