// Running a clean-up step whose own failure must not escape: a step that
// runs while another error is already on its way out, in a destructor, or
// in a report of a failure that itself fails. The first error is the one
// reported; this one is dropped.
#pragma once

namespace tavrin {

template <class F>
void Quietly(F&& Call) noexcept {
  try {
    Call();
  } catch (...) {
  }
}

}  // namespace tavrin
