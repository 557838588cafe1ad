// Reference-counted interfaces. An interface is an abstract class that
// derives virtually from IInterface; TInterfacedObject implements the count
// (starting at 0) and deletes itself when the last reference is released.
// TIntfPtr<I> holds one counted reference, so an object lives as long as any
// TIntfPtr to one of its interfaces does.
//
//   struct IGreeter : virtual IInterface { virtual std::string Hello() = 0; };
//   class TGreeter : public TInterfacedObject, public IGreeter { ... };
//   TIntfPtr<IGreeter> g = MakeIntf<TGreeter>();
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "base/rtl_classes.h"

namespace tavrin {

class IInterface {
 public:
  // Both return the new count.
  virtual int AddRef() noexcept = 0;
  virtual int Release() noexcept = 0;

 protected:
  virtual ~IInterface() = default;
};

class TInterfacedObject : public TObject, public virtual IInterface {
 public:
  TAVRIN_CLASS(TInterfacedObject, TObject)

  TInterfacedObject() = default;
  TInterfacedObject(const TInterfacedObject&) = delete;
  TInterfacedObject& operator=(const TInterfacedObject&) = delete;

  int AddRef() noexcept override { return refCount_.fetch_add(1, std::memory_order_relaxed) + 1; }
  int Release() noexcept override {
    int n = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
  }
  int RefCount() const noexcept { return refCount_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int> refCount_{0};
};

// One counted reference to an interface (or to a TInterfacedObject).
template <class I>
class TIntfPtr {
 public:
  TIntfPtr() noexcept = default;
  TIntfPtr(std::nullptr_t) noexcept {}  // NOLINT
  explicit TIntfPtr(I* p) noexcept : p_(p) {
    if (p_) p_->AddRef();
  }
  TIntfPtr(const TIntfPtr& o) noexcept : TIntfPtr(o.p_) {}
  TIntfPtr(TIntfPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
    requires std::is_convertible_v<U*, I*>
  TIntfPtr(const TIntfPtr<U>& o) noexcept : TIntfPtr(static_cast<I*>(o.get())) {}  // NOLINT
  ~TIntfPtr() { reset(); }

  TIntfPtr& operator=(TIntfPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  void reset() noexcept {
    if (I* p = std::exchange(p_, nullptr)) p->Release();
  }
  I* get() const noexcept { return p_; }
  I* operator->() const noexcept { return p_; }
  I& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  friend bool operator==(const TIntfPtr& a, const TIntfPtr& b) noexcept { return a.p_ == b.p_; }

 private:
  I* p_ = nullptr;
};

// Creates a T and returns the first counted reference to it.
template <class T, class... Args>
TIntfPtr<T> MakeIntf(Args&&... args) {
  return TIntfPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace tavrin
