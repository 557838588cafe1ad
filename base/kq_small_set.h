// TKqSmallSet: a set over an enumeration of at most eight members, held in
// one byte (bit i = member of ordinal i), for the library's small option and
// state sets.
// Invariant: one byte whatever the enumeration; a set built from members
// holds no bit outside them (FromBits takes the caller's byte as it is).
#pragma once

#include <cstdint>
#include <initializer_list>

namespace tavrin {

template <class E>
class TKqSmallSet {
 public:
  constexpr TKqSmallSet() noexcept = default;
  constexpr TKqSmallSet(std::initializer_list<E> items) noexcept {
    for (E e : items) bits_ |= Bit(e);
  }
  static constexpr TKqSmallSet FromBits(uint8_t bits) noexcept {
    TKqSmallSet s;
    s.bits_ = bits;
    return s;
  }
  constexpr bool Contains(E e) const noexcept { return (bits_ & Bit(e)) != 0; }
  constexpr void Include(E e) noexcept { bits_ |= Bit(e); }
  constexpr bool Empty() const noexcept { return bits_ == 0; }
  constexpr uint8_t Bits() const noexcept { return bits_; }
  static constexpr uint8_t Bit(E e) noexcept { return static_cast<uint8_t>(1u << static_cast<unsigned>(e)); }
  friend constexpr bool operator==(TKqSmallSet, TKqSmallSet) noexcept = default;

 private:
  uint8_t bits_ = 0;
};

}  // namespace tavrin
