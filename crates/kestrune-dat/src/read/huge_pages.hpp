// Large tables filled once at opening: asking for huge pages before they are
// first touched turns thousands of page faults into a few (an open of 200,000
// entries spent a third of its time faulting in 4 KiB pages).
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace kestrune_dat::detail {

// Asks for huge pages over the 2 MiB-aligned part of [p, p + bytes); a hint
// the kernel may ignore, so its result does not matter.
inline void advise_huge_pages(const void* p, std::size_t bytes) noexcept {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto from = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
#ifdef MADV_HUGEPAGE
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)from;
    (void)to;
#endif
}

// Room for extra more elements, growing by doubling as push_back does, with
// the new storage advised before the elements move into it.
template <typename T>
void reserve_huge(std::vector<T>& v, std::size_t extra) {
    if (v.capacity() - v.size() >= extra) return;
    const std::size_t want = std::max(2 * v.capacity(), v.size() + extra);
    std::vector<T> bigger;
    bigger.reserve(want);
    advise_huge_pages(bigger.data(), want * sizeof(T));
    bigger.insert(bigger.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    v.swap(bigger);
}

// n copies of value in storage advised before it is written.
template <typename T>
std::vector<T> filled_huge(std::size_t n, const T& value) {
    std::vector<T> v;
    v.reserve(n);
    advise_huge_pages(v.data(), n * sizeof(T));
    v.assign(n, value);
    return v;
}

}  // namespace kestrune_dat::detail
