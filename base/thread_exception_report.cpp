// Default report of background-thread exceptions: one line on stderr.
#include "base/thread_exception_report.h"

#include <fcntl.h>

#include <cstdio>
#include <string>

#include "base/rtl_exception.h"

namespace tavrin {

void ReportThreadException(const std::exception& E) noexcept {
  try {
    if (fcntl(2, F_GETFL) == -1) return;  // no console: dropped
    std::string line;
    if (const auto* e = dynamic_cast<const Exception*>(&E))
      line = "Exception " + e->ClassName() + ": " + e->Message();
    else
      line = std::string("Exception: ") + E.what();
    line += '\n';
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  } catch (...) {
  }
}

}  // namespace tavrin
