// SPDX-License-Identifier: Apache-2.0
// ZOLEvents.h
//
// ZOLEvents(n, ...): the event mask (a std::bitset<64>) of the given event
// numbers, computed at compile time:
//
//   agent->subscribe(view, &View::onChange, ZOLEvents(Account::BalanceChanged, 3));
//   static constexpr std::bitset<64> kPriceEvents = ZOLEvents(1, 3);

#pragma once

#include <bitset>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

namespace zol_detail {

template <class E>
concept EventNumber = std::is_integral_v<E> || std::is_enum_v<E>;

// One event's bit; a number outside 0-63 makes the constant evaluation fail.
template <EventNumber E>
consteval std::uint64_t eventBit(E event) {
    long long n = 0;
    if constexpr (std::is_enum_v<E>) {
        n = static_cast<long long>(static_cast<std::underlying_type_t<E>>(event));
    } else {
        n = static_cast<long long>(event);
    }
    if (n < 0 || n > 63) throw std::out_of_range("event numbers are 0 to 63");
    return std::uint64_t{1} << n;
}

}  // namespace zol_detail

/// The mask with the bits of `events` set (integers or enumerators, 0 to 63);
/// repeated numbers count once, no argument gives the empty mask. Evaluated
/// at compile time: every number must be a constant, and one outside 0-63
/// does not compile. For numbers known only at run time build the bitset
/// itself (std::bitset<64>().set(n), which throws std::out_of_range).
template <zol_detail::EventNumber... E>
consteval std::bitset<64> ZOLEvents(E... events) {
    return std::bitset<64>((std::uint64_t{0} | ... | zol_detail::eventBit(events)));
}
