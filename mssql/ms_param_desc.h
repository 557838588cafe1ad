// Parameter descriptions of SQL Server commands. TMSParamDesc adjusts a
// value when it is set, so the request writers get the kind of value the
// parameter's data type expects (whole days for dtDate, big-endian bytes
// for integers into binary, UTF-8 bytes for text into binary, text for the
// text and large-object types), and gives large-object values back as the
// blob's text. TTDS7ParamDesc adds what a describe request found and the
// bulk loader's mark that the parameter is left out.
// Invariants: a value that cannot be adjusted raises and leaves the stored
// value as it was; batch values (and empty or null values) are stored as
// given.
#pragma once

#include <cstdint>
#include <string>

#include "access/param_desc.h"

namespace tavrin {

class TMSParamDesc : public TParamDesc {
 public:
  TAVRIN_CLASS(TMSParamDesc, TParamDesc)

  TMSParamDesc() = default;

  Variant GetValue() const override;
  void SetValue(const Variant& Value) override;
  bool GetNull() const override;
  void SetNull(bool Flag) override;

  // SQL name of the table type of a table-valued parameter (dtTable).
  std::string TableTypeName;
};

class TTDS7ParamDesc : public TMSParamDesc {
 public:
  TAVRIN_CLASS(TTDS7ParamDesc, TMSParamDesc)

  TTDS7ParamDesc() = default;

  bool Omit = false;               // left out of requests (bulk loader)
  uint32_t DescribedUserType = 0;  // user type a describe request found
  bool HasDescribedType = false;   // DescribedDataType holds a value
  uint16_t DescribedDataType = 0;  // data type a describe request found
};

}  // namespace tavrin
