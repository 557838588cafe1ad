// The stand-in filter: only a blank expression is accepted (see the header).
#include "memdata/filter_stub.h"

#include "base/rtl_exception.h"

namespace tavrin {

void TFilter::CreateExpression() {
  FreeExpression();
  if (text_.find_first_not_of(" \t\r\n") == std::string::npos) return;
  throw Exception("Illegal filter expression");
}

bool TFilter::Evaluate() const { return true; }

}  // namespace tavrin
