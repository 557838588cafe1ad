// TSecretString: the string type of passwords, key passwords and tokens,
// and TWipeOnExit for the plain strings a secret passes through.
// Its characters are wiped whenever they are replaced or the string dies,
// including the small in-object buffer; every heap buffer it grows out of is
// wiped as it is given back (the allocator wipes on deallocation). There is
// no implicit conversion to std::string, so an unwiped copy must be asked
// for by name (str()).
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "base/secure_wipe.h"

namespace tavrin {

template <class T>
struct TWipingAllocator {
  using value_type = T;
  TWipingAllocator() noexcept = default;
  template <class U>
  TWipingAllocator(const TWipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept {
    SecureZero(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const TWipingAllocator<U>&) const noexcept {
    return true;
  }
};

class TSecretString {
 public:
  using Storage = std::basic_string<char, std::char_traits<char>, TWipingAllocator<char>>;

  TSecretString() = default;
  TSecretString(std::string_view Text) : s_(Text.data(), Text.size()) {}  // NOLINT: implicit by design
  TSecretString(const char* Text) : TSecretString(std::string_view(Text)) {}
  TSecretString(const TSecretString&) = default;
  TSecretString(TSecretString&& Other) noexcept : s_(std::move(Other.s_)) { Other.Wipe(); }
  ~TSecretString() { Wipe(); }

  TSecretString& operator=(const TSecretString& Other) {
    if (this != &Other) Assign(Other.View());
    return *this;
  }
  TSecretString& operator=(TSecretString&& Other) noexcept {
    if (this != &Other) {
      Wipe();
      s_ = std::move(Other.s_);
      Other.Wipe();
    }
    return *this;
  }
  TSecretString& operator=(std::string_view Text) {
    Assign(Text);
    return *this;
  }
  TSecretString& operator=(const char* Text) { return *this = std::string_view(Text); }

  // The old characters are wiped before the new ones are written. A text
  // that is part of this one (a secret assigned to itself) is moved into
  // place first and only the characters left behind are wiped.
  void Assign(std::string_view Text) {
    const std::less_equal<const char*> le;
    if (le(s_.data(), Text.data()) && le(Text.data(), s_.data() + s_.size())) {
      const size_t n = Text.size();
      s_.assign(Text.data(), n);
      s_.resize(s_.capacity());
      SecureZero(s_.data() + n, s_.size() - n);
      s_.resize(n);
      return;
    }
    Wipe();
    s_.assign(Text.data(), Text.size());
  }
  // Growing moves the text through buffers the allocator wipes as they go.
  void Append(std::string_view Text) { s_.append(Text.data(), Text.size()); }
  void Wipe() noexcept {
    s_.resize(s_.capacity());
    SecureZero(s_.data(), s_.size());
    s_.clear();
  }

  std::string_view View() const noexcept { return std::string_view(s_.data(), s_.size()); }
  operator std::string_view() const noexcept { return View(); }  // NOLINT: implicit by design
  const char* c_str() const noexcept { return s_.c_str(); }
  const char* data() const noexcept { return s_.data(); }
  size_t size() const noexcept { return s_.size(); }
  bool empty() const noexcept { return s_.empty(); }
  // An ordinary (unwiped) copy, for an interface that takes std::string only.
  std::string str() const { return std::string(s_.data(), s_.size()); }

  // One comparison for every right-hand side (another secret, a string, a
  // literal): all of them become a string_view.
  friend bool operator==(const TSecretString& A, std::string_view B) noexcept { return A.View() == B; }
  // Two secrets: an exact match of its own (a template, so a literal or a
  // string still takes the string_view form above), or the reversed form of
  // that one would match as well as the plain one.
  template <class T>
    requires std::same_as<T, TSecretString>
  friend bool operator==(const TSecretString& A, const T& B) noexcept {
    return A.View() == B.View();
  }

 private:
  Storage s_;
};

// The wipe and wiping assignment of base/secure_wipe.h, for a field that is
// already a secret string.
inline void WipeString(TSecretString& Secret) noexcept { Secret.Wipe(); }
inline void AssignSecret(TSecretString& Dest, std::string_view Source) { Dest.Assign(Source); }

// Wipes the strings it watches when the scope ends, however it ends.
class TWipeOnExit {
 public:
  explicit TWipeOnExit(std::string& A) noexcept : a_(&A) {}
  TWipeOnExit(std::string& A, std::string& B) noexcept : a_(&A), b_(&B) {}
  ~TWipeOnExit() {
    WipeString(*a_);
    if (b_ != nullptr) WipeString(*b_);
  }
  TWipeOnExit(const TWipeOnExit&) = delete;
  TWipeOnExit& operator=(const TWipeOnExit&) = delete;

 private:
  std::string* a_;
  std::string* b_ = nullptr;
};

}  // namespace tavrin
