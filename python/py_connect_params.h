// Connection strings of Python connections: the builder that adds the
// Python keys (pooling choice, pool id, autocommit, time kind) in front of
// the SQL Server keys, the text of connect's keyword parameters, and the
// masking of secret values for display.
//
// Invariants: every key's value is read and written through the owner's
// GetProp/SetProp callbacks; a masked text never holds the value of a key
// the builder marks secret (a text that cannot be parsed is masked whole).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "access/connection_string.h"

namespace tavrin {

// Property ids handled by the Python connection itself.
inline constexpr int32_t prAutocommit = 50002;
inline constexpr int32_t prDisablePooling = 50003;
inline constexpr int32_t prPoolId = 50004;

class TPythonConnectionStringBuilder : public TCRConnectionStringBuilder {
 public:
  TAVRIN_CLASS(TPythonConnectionStringBuilder, TCRConnectionStringBuilder)

  // True when the value is empty and the name (upper case) is DSN, HOST,
  // PORT, USER, PASSWORD or DATABASE.
  static bool AllowUnknownParam(const std::string& Name, const std::string& Value);

  // Text for display: every secret key's value replaced by "***".
  std::string MaskSecrets(const std::string& Text);

 protected:
  void InitParams() override;
  bool IgnoreUnknownParam(const std::string& Name, const std::string& Value) override;
  void CheckParamValue(const std::string& Name, const std::string& Value, bool Quoted) override;
};

// The Python keys plus the SQL Server keys as the extension builder.
class TPythonTavrinConnectionStringBuilder : public TPythonConnectionStringBuilder {
 public:
  TAVRIN_CLASS(TPythonTavrinConnectionStringBuilder, TPythonConnectionStringBuilder)

 protected:
  void InitParams() override;
};

// "key=value;key=value" from a keyword dictionary, in its order; values are
// str(value), quoted (unless already quoted) when the SQL Server builder
// would not read them back unchanged: '"', ';', '=', blanks at either end,
// control and non-ASCII characters, and the others its unquoted form
// refuses. Raises EPythonError when a value cannot be turned into text.
std::string DictToConnectString(PyObject* kwds);

// Quoting of one keyword value (exposed for the C++ tests).
std::string QuoteKeywordValue(const std::string& Value);

}  // namespace tavrin
