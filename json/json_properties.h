// Published properties of classes, the run-time type information that the
// mapping between JSON and objects reads, which C++ does not have.
//
// A class lists its published data members once, in a source file, in
// declaration order:
//
//   TAVRIN_PUBLISHED(TSample, Count);
//   TAVRIN_PUBLISHED_DATETIME(TSample, Born);   // a TDateTime (double) member
//
// Properties are keyed by the class identity of TAVRIN_CLASS; a class's list
// is its parents' properties (root first) followed by its own. Every
// property is a data member reached through its field: integers of 8, 16
// and 32 bits (signed or not), enumerations, bool, int64_t, double (and
// TDateTime), std::string, WideString, std::vector of those (not of bool,
// which has no addressable elements) or of std::unique_ptr<T>, and
// std::unique_ptr<T> of a TObject class, which the instance owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/rtl_classes.h"
#include "base/rtl_types.h"

namespace tavrin::json {

enum TTypeKind : uint8_t {
  tkInteger,
  tkEnumeration,
  tkBoolean,
  tkFloat,
  tkLString,
  tkWString,
  tkInt64,
  tkDynArray,
  tkClass,
};

// A class reference that creates plain TObject instances.
using TObjectClass = TClassRef<TObject>;

struct TPropTypeInfo {
  TTypeKind Kind = tkInteger;
  std::string Name;      // "Integer", "Byte", "Double", "TDateTime", "string", a class name, ...
  uint8_t Size = 0;      // bytes of an ordinal or float
  bool Signed = true;    // ordinals
  // tkClass: the declared class, how to create it (nullptr when it has no
  // usable constructor), and the owning field's access.
  const TClassInfo* Class = nullptr;
  const TObjectClass* ClassRef = nullptr;
  TObject* (*GetObject)(void* Field) = nullptr;
  void (*SetObject)(void* Field, std::unique_ptr<TObject> Value) = nullptr;
  // tkDynArray: the element type, and resizing and element access.
  const TPropTypeInfo* Element = nullptr;
  size_t (*Length)(void* Field) = nullptr;
  void (*Resize)(void* Field, size_t Count) = nullptr;
  void* (*ElementAt)(void* Field, size_t Index) = nullptr;
};

struct TPropInfo {
  std::string Name;
  const TPropTypeInfo* Type = nullptr;
  const TClassInfo* DeclaringClass = nullptr;
  void* (*Field)(TObject* Instance) = nullptr;
};

// Adds a property to Class (kept for the process's lifetime).
void RegisterProperty(const TClassInfo& Class, TPropInfo Info);
// Class's properties: inherited ones first, each class in declaration order.
std::vector<const TPropInfo*> GetPropList(const TClassInfo& Class);
// The property called Name, ignoring ASCII case (the first in list order);
// nullptr when there is none.
const TPropInfo* GetPropInfo(const TClassInfo& Class, const std::string& Name);

// The reference that creates T: with its default constructor, or outside any
// collection for a collection item. nullptr when T has neither.
template <class T>
const TObjectClass* ObjectClassOf();

template <class T>
const TPropTypeInfo& TypeInfoOf();
const TPropTypeInfo& DateTimeTypeInfo();
const TPropTypeInfo& DateTimeArrayTypeInfo();

// ---------------------------------------------------------------------------
// Template parts.

namespace properties_detail {

template <class T>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {
  using Element = E;
};
template <class T>
struct IsUniquePtr : std::false_type {};
template <class U>
struct IsUniquePtr<std::unique_ptr<U>> : std::true_type {
  using Pointee = U;
};

template <class T>
std::unique_ptr<TObject> Construct() {
  if constexpr (std::is_base_of_v<TCollectionItem, T>)
    return std::make_unique<T>(nullptr);
  else
    return std::make_unique<T>();
}

const char* OrdinalName(size_t Size, bool Signed) noexcept;

template <class V>
void FillArray(TPropTypeInfo& Info) {
  Info.Length = [](void* f) { return static_cast<V*>(f)->size(); };
  Info.Resize = [](void* f, size_t n) { static_cast<V*>(f)->resize(n); };
  Info.ElementAt = [](void* f, size_t i) -> void* { return &(*static_cast<V*>(f))[i]; };
}

template <class T>
TPropTypeInfo MakeTypeInfo() {
  TPropTypeInfo info;
  if constexpr (std::is_same_v<T, bool>) {
    info.Kind = tkBoolean;
    info.Name = "Boolean";
    info.Size = 1;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    info.Kind = tkInt64;
    info.Name = "Int64";
    info.Size = 8;
  } else if constexpr (std::is_integral_v<T> && sizeof(T) <= 4) {
    info.Kind = tkInteger;
    info.Size = sizeof(T);
    info.Signed = std::is_signed_v<T>;
    info.Name = OrdinalName(sizeof(T), std::is_signed_v<T>);
  } else if constexpr (std::is_enum_v<T> && sizeof(T) <= 4) {
    info.Kind = tkEnumeration;
    info.Name = "enumeration";
    info.Size = sizeof(T);
    info.Signed = std::is_signed_v<std::underlying_type_t<T>>;
  } else if constexpr (std::is_same_v<T, double>) {
    info.Kind = tkFloat;
    info.Name = "Double";
    info.Size = 8;
  } else if constexpr (std::is_same_v<T, std::string>) {
    info.Kind = tkLString;
    info.Name = "string";
  } else if constexpr (std::is_same_v<T, WideString>) {
    info.Kind = tkWString;
    info.Name = "WideString";
  } else if constexpr (IsVector<T>::value) {
    using E = typename IsVector<T>::Element;
    static_assert(!std::is_same_v<E, bool>, "std::vector<bool> has no addressable elements");
    info.Kind = tkDynArray;
    info.Name = "array of " + TypeInfoOf<E>().Name;
    info.Element = &TypeInfoOf<E>();
    FillArray<T>(info);
  } else if constexpr (IsUniquePtr<T>::value) {
    using U = typename IsUniquePtr<T>::Pointee;
    static_assert(std::is_base_of_v<TObject, U>, "class properties hold TObject classes");
    info.Kind = tkClass;
    info.Name = U::StaticClassInfo().Name;
    info.Class = &U::StaticClassInfo();
    info.ClassRef = ObjectClassOf<U>();
    info.GetObject = [](void* f) -> TObject* { return static_cast<T*>(f)->get(); };
    info.SetObject = [](void* f, std::unique_ptr<TObject> v) {
      // Values come from the declared class or a descendant of it.
      *static_cast<T*>(f) = std::unique_ptr<U>(static_cast<U*>(v.release()));
    };
  } else {
    static_assert(sizeof(T) == 0, "no published property of this type");
  }
  return info;
}

template <class C, class F, F C::*Member>
void* FieldOf(TObject* Instance) {
  return &(static_cast<C*>(Instance)->*Member);
}

template <class C, class F, F C::*Member>
bool Publish(const char* Name, const TPropTypeInfo& Type) {
  RegisterProperty(C::StaticClassInfo(), TPropInfo{Name, &Type, &C::StaticClassInfo(), &FieldOf<C, F, Member>});
  return true;
}

}  // namespace properties_detail

template <class T>
const TObjectClass* ObjectClassOf() {
  if constexpr (std::is_abstract_v<T>) {
    return nullptr;
  } else if constexpr (std::is_base_of_v<TCollectionItem, T> ? std::is_constructible_v<T, TCollection*>
                                                                : std::is_default_constructible_v<T>) {
    static const TObjectClass ref{T::StaticClassInfo(), &properties_detail::Construct<T>};
    return &ref;
  } else {
    return nullptr;
  }
}

template <class T>
const TPropTypeInfo& TypeInfoOf() {
  static const TPropTypeInfo info = properties_detail::MakeTypeInfo<T>();
  return info;
}

#define TAVRIN_PROPERTY_JOIN2(a, b) a##b
#define TAVRIN_PROPERTY_JOIN(a, b) TAVRIN_PROPERTY_JOIN2(a, b)

// Publishes Class::Field, typed by its C++ type.
#define TAVRIN_PUBLISHED(Class, Field)                                                          \
  [[maybe_unused]] static const bool TAVRIN_PROPERTY_JOIN(tavrin_published_, __COUNTER__) =   \
      ::tavrin::json::properties_detail::Publish<Class, decltype(Class::Field), &Class::Field>( \
          #Field, ::tavrin::json::TypeInfoOf<decltype(Class::Field)>())

// Publishes a TDateTime member (or a std::vector<TDateTime> member), which
// C++ cannot tell from a double by its type.
#define TAVRIN_PUBLISHED_DATETIME(Class, Field)                                                  \
  [[maybe_unused]] static const bool TAVRIN_PROPERTY_JOIN(tavrin_published_, __COUNTER__) =    \
      ::tavrin::json::properties_detail::Publish<Class, decltype(Class::Field), &Class::Field>(  \
          #Field, std::is_same_v<decltype(Class::Field), double> ? ::tavrin::json::DateTimeTypeInfo() \
                                                                 : ::tavrin::json::DateTimeArrayTypeInfo())

}  // namespace tavrin::json
