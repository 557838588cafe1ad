// The run-time's default report of an exception that ended or interrupted a
// background thread (timer, worker, event delivery): no application handler
// is installed in this system, so the message goes to the process's console
// (standard error) when it has one and is dropped otherwise.
#pragma once

#include <exception>

namespace tavrin {

// Writes the exception's class (for the run-time's classes) and message.
// Never throws.
void ReportThreadException(const std::exception& E) noexcept;

}  // namespace tavrin
