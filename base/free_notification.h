// Free notification between objects that refer to one another without
// owning: an object holding a pointer to a notifier (a key storage named by
// a processor or a client) registers itself and is told, while the notifier
// is being destroyed, that its pointer is about to dangle.
// Invariants: each registered receiver is told at most once, outside the
// notifier's lock, so it may unregister itself from its handler; a receiver
// unregisters before it goes (its destructor calls RemoveFreeNotification);
// adding one receiver twice registers it once.
#pragma once

#include <mutex>
#include <vector>

namespace tavrin {

class TFreeNotifier;

class TFreeNotificationReceiver {
 public:
  // Sender is being destroyed: its derived parts are gone already, so the
  // receiver only forgets the pointer.
  virtual void FreeNotification(TFreeNotifier* Sender) noexcept = 0;

 protected:
  ~TFreeNotificationReceiver() = default;
};

class TFreeNotifier {
 public:
  TFreeNotifier() = default;
  TFreeNotifier(const TFreeNotifier&) = delete;
  TFreeNotifier& operator=(const TFreeNotifier&) = delete;

  void AddFreeNotification(TFreeNotificationReceiver* Receiver);
  void RemoveFreeNotification(TFreeNotificationReceiver* Receiver) noexcept;

 protected:
  // Tells every receiver and empties the list.
  ~TFreeNotifier();

 private:
  std::mutex Lock;
  std::vector<TFreeNotificationReceiver*> Receivers;
};

}  // namespace tavrin
