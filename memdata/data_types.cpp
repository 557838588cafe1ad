// The message table of TConvertStatus. Texts are the system's own and are
// kept exactly; their order follows the enumeration.
#include "memdata/data_types.h"

namespace tavrin {

const char* const ConvertStatusMessages[ConvertStatusMessageCount] = {
    "Binary value is too long: %s",
    "String value is too long: %s",
    "Date or time value was truncated: %s",
    "Fractional part was truncated: %s",
    "Invalid binary value: %s",
    "Invalid blob value: %s",
    "Value can't be converted: %s",
    "%s has invalid scale",
    "Value is too long: %s",
    "Value is out of range: %s",
    "%s is an invalid boolean value",
    "%s is an invalid GUID value",
    "%s is an invalid Interval value",
    "%s is an invalid date or time value",
    "%s is an invalid SQLTimeStamp value",
    "%s is an invalid integer value",
    "%s is an invalid numeric value",
};

const char* ConvertStatusMessage(TConvertStatus status) noexcept {
  const int i = static_cast<int>(status);
  if (i < 1 || i > ConvertStatusMessageCount) return nullptr;
  return ConvertStatusMessages[i - 1];
}

}  // namespace tavrin
