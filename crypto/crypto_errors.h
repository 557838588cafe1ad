// The few failures the primitives raise, as EKqError, in one place so that
// every primitive uses the same class and message-table code: "Invalid input
// arguments" for a bad argument and "Internal Error" when a needed resource
// (such as the operating system's random source) fails.
#pragma once

namespace tavrin {

[[noreturn]] void RaiseInvalidInputArgs();
[[noreturn]] void RaiseInternalError();

}  // namespace tavrin
