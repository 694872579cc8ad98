// Buffers for plaintext and key material: zeroed before their memory is released, including
// the old block when a vector grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace vantrel {

inline void secure_zero(void* data, std::size_t size) noexcept {
    if (size == 0) return;
    // explicit_bzero is not removed by the optimiser.
    ::explicit_bzero(data, size);
}

template <class T>
struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() noexcept = default;
    template <class U>
    ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_zero(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const ZeroingAllocator<U>&) const noexcept {
        return true;
    }
};

using SecureBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;
using Bytes = std::vector<std::uint8_t>;

// Zeroes the whole allocation, then frees it.
inline void wipe_buffer(SecureBytes buffer) noexcept {
    secure_zero(buffer.data(), buffer.capacity());
}
inline void wipe_buffer(Bytes buffer) noexcept {
    secure_zero(buffer.data(), buffer.capacity());
}

}  // namespace vantrel
