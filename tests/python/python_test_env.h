// The embedded interpreter of the Python-layer tests: it is started once for
// the whole executable with the `tavrin` module and a probe module
// (`tavrin_probe`) that exposes the framework's native operations to Python
// code, and finalised at the end. Tests run Python snippets with RunPython.
#pragma once

#include "python/py_object.h"

#include <string>

namespace tavrin::pytest {

// Runs `code` as a module body in fresh globals that already hold `tavrin`,
// `tavrin_probe`, `array` and `datetime`. Returns "" on success, else
// "<exception type>: <message>".
std::string RunPython(const std::string& code);

// Evaluates `expression` in the same kind of globals; a new reference, or
// null with the Python error cleared (ADD_FAILURE reports it).
PyObject* EvalPython(const std::string& expression);

}  // namespace tavrin::pytest
