// The managed-style exception classes: the aggregate's message and the copy
// by exact class name.
#include "base/clr_exceptions.h"

#include <cstring>

namespace tavrin {

// Each message is read before its entry is moved out of inner, and the CR LF test looks at inner_,
// not the loop position. So {null, "a", "b"} gives "a", CR LF, "b" with no leading break.
AggregateException::AggregateException(std::vector<std::unique_ptr<Exception>> inner) {
  std::string msg;
  for (std::unique_ptr<Exception>& e : inner) {
    if (!e) continue;
    if (!inner_.empty()) msg += "\r\n";
    msg += e->Message();
    inner_.push_back(std::shared_ptr<const Exception>(std::move(e)));
  }
  SetMessage(std::move(msg));
}

// The copy carries only the message. NotSupportedException and AggregateException are not in the
// list, so they come back as plain Exception, an aggregate without its inner list.
std::unique_ptr<Exception> CloneException(const Exception* E) {
  if (!E) return nullptr;
  const char* name = E->ClassInfo().Name;
  const std::string& msg = E->Message();
  if (std::strcmp(name, "ArgumentException") == 0) return std::make_unique<ArgumentException>(msg);
  if (std::strcmp(name, "InvalidDataException") == 0) return std::make_unique<InvalidDataException>(msg);
  if (std::strcmp(name, "InvalidOperationException") == 0) return std::make_unique<InvalidOperationException>(msg);
  if (std::strcmp(name, "JSONException") == 0) return std::make_unique<JSONException>(msg);
  if (std::strcmp(name, "OperationCanceledException") == 0)
    return std::make_unique<OperationCanceledException>(msg);
  return std::make_unique<Exception>(msg);
}

}  // namespace tavrin
