#pragma once
// A byte vector whose resize leaves the new bytes as they are instead of
// zeroing them: for output buffers that are sized for the worst case and then
// written only as far as the data goes. Large blocks come from mappings of
// their own, so the pages never written are never made resident.

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace Tavro {

template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() noexcept = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    // Default-initialises (for bytes: leaves untouched) instead of
    // value-initialising.
    template <typename U>
    void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

using OutputBytes = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

}  // namespace Tavro
