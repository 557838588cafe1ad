// The run-time's exception base: a message and a class identity that can be
// tested by name along the parent chain. Every error class of the system
// derives from Exception and declares itself with TAVRIN_EXCEPTION_CLASS.
#pragma once

#include <cstdarg>
#include <memory>
#include <stdexcept>
#include <string>

namespace tavrin {

// The plain exception's text for a stored value outside its range: the
// routine, the field and the value.
inline constexpr const char* SInternalErrorInvalidValue = "Internal error in %s.\r\nInvalid %s: %s";

// Static description of a class: its name and its parent's description.
struct TClassInfo {
  const char* Name;
  const TClassInfo* Parent;

  bool InheritsFrom(const TClassInfo& other) const noexcept;
  // True when this class or one of its parents is called `name`.
  bool InheritsFromName(const std::string& name) const noexcept;
};

class Exception : public std::exception {
 public:
  Exception() = default;
  explicit Exception(std::string msg) : message_(std::move(msg)) {}
  ~Exception() override = default;

  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string msg) { message_ = std::move(msg); }
  const char* what() const noexcept override { return message_.c_str(); }

  static const TClassInfo& StaticClassInfo() noexcept;
  virtual const TClassInfo& ClassInfo() const noexcept { return StaticClassInfo(); }
  std::string ClassName() const { return ClassInfo().Name; }
  bool InheritsFrom(const TClassInfo& cls) const noexcept { return ClassInfo().InheritsFrom(cls); }

 private:
  std::string message_;
};

// Declares the class identity of an exception class inside its body.
#define TAVRIN_EXCEPTION_CLASS(Name, ParentClass)                              \
 public:                                                                       \
  static const ::tavrin::TClassInfo& StaticClassInfo() noexcept {              \
    static const ::tavrin::TClassInfo info{#Name, &ParentClass::StaticClassInfo()}; \
    return info;                                                               \
  }                                                                            \
  const ::tavrin::TClassInfo& ClassInfo() const noexcept override { return StaticClassInfo(); }

// Declares a complete exception class that only adds its identity.
#define TAVRIN_DECLARE_EXCEPTION(Name, ParentClass)                            \
  class Name : public ParentClass {                                            \
   public:                                                                     \
    using ParentClass::ParentClass;                                            \
    TAVRIN_EXCEPTION_CLASS(Name, ParentClass)                                  \
  };

// The run-time's common error classes.
TAVRIN_DECLARE_EXCEPTION(EConvertError, Exception)
TAVRIN_DECLARE_EXCEPTION(EVariantError, Exception)
TAVRIN_DECLARE_EXCEPTION(EAssertionFailed, Exception)  // internal consistency check
TAVRIN_DECLARE_EXCEPTION(EListError, Exception)        // list index / duplicate errors
TAVRIN_DECLARE_EXCEPTION(EAbort, Exception)            // silent abort
TAVRIN_DECLARE_EXCEPTION(EDivByZero, Exception)        // integer division by zero
TAVRIN_DECLARE_EXCEPTION(EStreamError, Exception)
TAVRIN_DECLARE_EXCEPTION(EOutOfMemory, Exception)

// printf-style formatting into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* fmt, va_list args);

}  // namespace tavrin
