/// @file
/// The byte buffer file contents are returned in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace kestrune_dat {

/// Leaves new elements uninitialised when they are value-initialised without
/// arguments: buffers sized for a read or a decode are overwritten right away,
/// so zero-filling them first would be a wasted pass over every byte.
/// @tparam T the element type.
template <typename T>
class DefaultInitAllocator : public std::allocator<T> {
public:
    using value_type = T;  ///< The element type.
    /// The same allocator for another element type.
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;  ///< DefaultInitAllocator of U.
    };

    /// Stateless: every instance is equal.
    DefaultInitAllocator() noexcept = default;
    /// From the allocator of another element type (stateless: nothing to copy).
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    /// Default-initialises: a byte is left as it was.
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    /// Constructs from @p args, as std::allocator does.
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        std::construct_at(p, std::forward<Args>(args)...);
    }
};

/// Always true: memory from one instance may be freed by any other.
template <typename T, typename U>
bool operator==(const DefaultInitAllocator<T>&, const DefaultInitAllocator<U>&) noexcept {
    return true;
}

/// A file's bytes. Only resize() growth differs from std::vector<std::uint8_t>:
/// the new bytes are left for the caller to write. A std::span of const bytes
/// takes it as it is (LanguageString::parse(), for example).
using Bytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

/// Content comparison with plain byte vectors, so callers need not convert.
inline bool operator==(const Bytes& a, const std::vector<std::uint8_t>& b) noexcept { return std::ranges::equal(a, b); }

}  // namespace kestrune_dat
