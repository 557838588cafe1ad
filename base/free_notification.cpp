// Free notification: the receiver list and the call made from the
// notifier's destructor.
#include "base/free_notification.h"

#include <algorithm>

namespace tavrin {

// Keeps a duplicate-free list of non-owned receivers under a mutex; the destructor detaches the
// list and then calls each receiver with that mutex released.
void TFreeNotifier::AddFreeNotification(TFreeNotificationReceiver* Receiver) {
  if (Receiver == nullptr) return;
  std::lock_guard<std::mutex> guard(Lock);
  if (std::find(Receivers.begin(), Receivers.end(), Receiver) == Receivers.end()) Receivers.push_back(Receiver);
}

void TFreeNotifier::RemoveFreeNotification(TFreeNotificationReceiver* Receiver) noexcept {
  std::lock_guard<std::mutex> guard(Lock);
  Receivers.erase(std::remove(Receivers.begin(), Receivers.end(), Receiver), Receivers.end());
}

TFreeNotifier::~TFreeNotifier() {
  std::vector<TFreeNotificationReceiver*> told;
  {
    // std::mutex is not recursive, so a handler calling RemoveFreeNotification under this lock
    // would deadlock; after the swap it merely searches an empty list.
    std::lock_guard<std::mutex> guard(Lock);
    told.swap(Receivers);
  }
  for (TFreeNotificationReceiver* receiver : told) receiver->FreeNotification(this);
}

}  // namespace tavrin
