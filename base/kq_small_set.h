// TKqSmallSet: a set over a small enumeration, held as bits of one unsigned
// word (member of ordinal i in bit i): one byte by default, a wider word for
// an enumeration of more than eight members.
// Invariant: a set built from members holds no bit outside them (FromBits
// takes the caller's word as it is).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <type_traits>

namespace tavrin {

template <class E, class TWord = uint8_t>
class TKqSmallSet {
  static_assert(std::is_unsigned_v<TWord>, "the set's word is an unsigned integer");

 public:
  constexpr TKqSmallSet() noexcept = default;
  constexpr TKqSmallSet(std::initializer_list<E> items) noexcept {
    for (E e : items) Include(e);
  }
  static constexpr TKqSmallSet FromBits(TWord bits) noexcept {
    TKqSmallSet s;
    s.bits_ = bits;
    return s;
  }
  constexpr bool Contains(E e) const noexcept { return (bits_ & Bit(e)) != 0; }
  constexpr void Include(E e) noexcept { bits_ = static_cast<TWord>(bits_ | Bit(e)); }
  constexpr void Exclude(E e) noexcept { bits_ = static_cast<TWord>(bits_ & ~Bit(e)); }
  constexpr bool Empty() const noexcept { return bits_ == 0; }
  constexpr TWord ToBits() const noexcept { return bits_; }
  static constexpr TWord Bit(E e) noexcept { return static_cast<TWord>(TWord{1} << static_cast<unsigned>(e)); }
  friend constexpr bool operator==(TKqSmallSet, TKqSmallSet) noexcept = default;

 private:
  TWord bits_ = 0;
};

}  // namespace tavrin
