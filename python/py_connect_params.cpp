// Python connection-string keys, connect's keyword text and secret masking.
#include "python/py_connect_params.h"

#include <algorithm>
#include <cctype>

#include "access/cr_connection.h"
#include "access/cr_props.h"
#include "base/ascii.h"
#include "base/secret_string.h"
#include "mssql/ms_connection_string.h"
#include "python/py_object.h"

namespace tavrin {

namespace {

const TEnumTypeInfo kTimeKind{"TTimeKind", {"tkLocal", "tkUTC"}};

}  // namespace

bool TPythonConnectionStringBuilder::AllowUnknownParam(const std::string& Name, const std::string& Value) {
  if (!Value.empty()) return false;
  static const char* const kNames[] = {"DSN", "HOST", "PORT", "USER", "PASSWORD", "DATABASE"};
  const std::string upper = UpperCaseAscii(Name);
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return upper == n; });
}

void TPythonConnectionStringBuilder::InitParams() {
  TCRConnectionStringBuilder::InitParams();
  AddParam(1, "DisablePooling", {"disable_pooling"}, prDisablePooling, varBoolean, Variant(false));
  AddParam(1, "PoolId", {"pool_id"}, prPoolId, varInteger, Variant(int32_t(0)));
  AddParam(2, "Autocommit", {}, prAutocommit, varBoolean, Variant(true));
  AddParam(2, "TimeKind", {}, prTimeKind, varEnum, Variant(int32_t(tkLocal)), &kTimeKind, "tk");
}

bool TPythonConnectionStringBuilder::IgnoreUnknownParam(const std::string& Name, const std::string& Value) {
  // Only names no key takes are dropped.
  if (FindParam(Name) != nullptr) return false;
  return AllowUnknownParam(Name, Value);
}

void TPythonConnectionStringBuilder::CheckParamValue(const std::string& Name, const std::string& Value,
                                                     bool Quoted) {
  // The parser calls this on the parsing builder only: apply the SQL Server
  // check of unquoted values here when its keys are in the string.
  if (GetExtBuilder() == nullptr) return;
  TConnectionStringParam* param = FindParam(Name);
  TMSConnectionStringBuilder::CheckValueChars(Name, Value, Quoted, param != nullptr && param->Secret);
}

std::string TPythonConnectionStringBuilder::MaskSecrets(const std::string& Text) {
  if (Text.empty()) return Text;
  try {
    TConnectionStringPairs pairs = ParseConnectionString(Text, true);
    std::string out;
    for (const TConnectionStringPair& pair : pairs.Items) {
      TConnectionStringParam* param = FindParam(pair.Name);
      // An unknown name after an unquoted secret may be the secret's rest
      // (a ";" in it): it goes under the secret's mask, name and all.
      if (param == nullptr && pair.AfterBareSecret) continue;
      if (!out.empty()) out += ';';
      out += pair.Name;
      out += '=';
      // An unknown name may be a mistyped secret key: its value is hidden too.
      if (param == nullptr || param->Secret)
        out += "***";
      else
        out += QuoteValue(pair.Value);
    }
    return out;
  } catch (const std::exception&) {
    return "***";
  }
}

void TPythonTavrinConnectionStringBuilder::InitParams() {
  TPythonConnectionStringBuilder::InitParams();
  SetExtBuilderClass(&TMSConnectionStringBuilder::Class());
}

// Quoted as the SQL Server builder composes, so that the parser gives the
// value back unchanged: blanks at its ends, non-ASCII text and the
// characters the unquoted form refuses included.
std::string QuoteKeywordValue(const std::string& Value) {
  if (TConnectionStringBuilder::IsQuoted(Value)) return Value;
  return TConnectionStringBuilder::QuoteText(Value, TMSConnectionStringBuilder::QuoteChars());
}

// The values may be secrets: the text grows in a wiping buffer and every
// piece of it is wiped; only the result is an ordinary string.
std::string DictToConnectString(PyObject* kwds) {
  if (kwds == nullptr) return std::string();
  TSecretString text;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwds, &pos, &key, &value)) {
    TPyRef keyText(PyObject_Str(key));
    if (!keyText) throw EPythonError("keyword name");
    TPyRef valueText(PyObject_Str(value));
    if (!valueText) throw EPythonError("keyword value");
    const char* k = PyUnicode_AsUTF8(keyText.Get());
    if (k == nullptr) throw EPythonError("keyword name");
    Py_ssize_t length = 0;
    const char* v = PyUnicode_AsUTF8AndSize(valueText.Get(), &length);
    if (v == nullptr) throw EPythonError("keyword value");
    if (!text.empty()) text.Append(";");
    text.Append(k);
    text.Append("=");
    std::string value(v, static_cast<size_t>(length)), quoted;
    TWipeOnExit wipe(value, quoted);
    quoted = QuoteKeywordValue(value);
    text.Append(quoted);
  }
  return text.str();
}

}  // namespace tavrin
