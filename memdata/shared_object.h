// Reference-counted value objects of the data model. A TSharedObject starts
// with one reference; AddRef takes another, Free (or Release) gives one back
// and destroys the object with the last. Record buffers keep an object's
// handle (the object itself) and one reference per buffer.
//  - TSharedRef<T> holds one reference for C++ owners (the RAII form of
//    AddRef/Free), so nothing created here is left without an owner;
//  - TVariantObject holds one variant value (dtVariant fields);
//  - TCRSharedObject adds the null flag the data-access layer's value
//    objects share.
// Objects live on the heap only (the destructor is protected: Free decides).
// Counts are plain integers: one thread uses an object at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/rtl_classes.h"
#include "base/rtl_exception.h"
#include "base/rtl_variant.h"

namespace tavrin {

class TSharedObject : public TObject {
 public:
  TAVRIN_CLASS(TSharedObject, TObject)

  TSharedObject() = default;
  TSharedObject(const TSharedObject&) = delete;
  TSharedObject& operator=(const TSharedObject&) = delete;

  int32_t RefCount() const noexcept { return refCount_; }
  void AddRef() noexcept { ++refCount_; }
  // Gives one reference back; the last one destroys the object. A count
  // below 1 raises EAssertionFailed "<class>.Free RefCount = <n>".
  void Free();
  void Release() { Free(); }
  // Null-tolerant Free.
  static void Free(TSharedObject* Obj) {
    if (Obj) Obj->Free();
  }

  // The handle record buffers store: the object itself, set on first request.
  TSharedObject* GetHandle() noexcept {
    if (!handle_) handle_ = this;
    return handle_;
  }
  // Hook of the data-access layer's objects; nothing here.
  virtual void* GetInstance() { return nullptr; }

  // The object as a by-reference unknown variant (0x400D); no reference is
  // added (the variant does not own it).
  void ToVariant(Variant& Value);
  // Empty or null variant, or a null reference: nullptr. A kind other than
  // 0x400D fails an assertion; an object that is no shared object raises
  // Exception "Invalid SharedObject".
  static TSharedObject* FromVariant(const Variant& Value);
  // Raises "Invalid SharedObject" when no reference is left.
  void CheckValid() const;

 protected:
  // Only Free destroys. Destruction leaves the count at 0.
  ~TSharedObject() override { refCount_ = 0; }

 private:
  int32_t refCount_ = 1;
  TSharedObject* handle_ = nullptr;
};

// One counted reference to a shared object. Adopt takes over a reference
// the caller has (a new object's first one); the copy constructor adds one;
// destruction and Reset give it back; Detach hands it to the caller.
template <class T>
class TSharedRef {
 public:
  TSharedRef() noexcept = default;
  TSharedRef(std::nullptr_t) noexcept {}  // NOLINT
  static TSharedRef Adopt(T* obj) noexcept {
    TSharedRef r;
    r.p_ = obj;
    return r;
  }
  // Adds a reference to obj.
  static TSharedRef Share(T* obj) noexcept {
    if (obj) obj->AddRef();
    return Adopt(obj);
  }
  // A new T with its first reference held here.
  template <class... Args>
  static TSharedRef Create(Args&&... args) {
    return Adopt(new T(std::forward<Args>(args)...));
  }
  TSharedRef(const TSharedRef& o) noexcept : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  TSharedRef(TSharedRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  TSharedRef(TSharedRef<U>&& o) noexcept : p_(o.Detach()) {}  // NOLINT
  TSharedRef& operator=(TSharedRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~TSharedRef() { Reset(); }

  void Reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) {
      try {
        p->Free();
      } catch (...) {
        // A corrupt count cannot be mended here; the object is left alone.
      }
    }
  }
  [[nodiscard]] T* Detach() noexcept { return std::exchange(p_, nullptr); }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

template <class T, class... Args>
TSharedRef<T> MakeShared(Args&&... args) {
  return TSharedRef<T>::Create(std::forward<Args>(args)...);
}

// One variant value of a dtVariant field.
class TVariantObject : public TSharedObject {
 public:
  TAVRIN_CLASS(TVariantObject, TSharedObject)
  TVariantObject() = default;

  Variant Value;

 protected:
  ~TVariantObject() override = default;
};

// Base of the data-access layer's value objects (vectors and the like): a
// shared object with a null flag, true after construction.
class TCRSharedObject : public TSharedObject {
 public:
  TAVRIN_CLASS(TCRSharedObject, TSharedObject)
  TCRSharedObject() = default;

  // The data-access layer's shared objects answer themselves.
  void* GetInstance() override { return this; }
  virtual bool GetIsNull() const { return isNull_; }
  virtual void SetIsNull(bool Value) { isNull_ = Value; }
  virtual std::string GetAsString() const = 0;
  // Clears the null flag; descendants store the text.
  virtual void SetAsString(const std::string& Value);
  // Copies the source's null flag.
  virtual void Assign(const TCRSharedObject* Source);

 protected:
  ~TCRSharedObject() override = default;

 private:
  bool isNull_ = true;
};

}  // namespace tavrin
