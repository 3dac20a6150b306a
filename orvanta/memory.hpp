#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace orvanta {

// Asks for transparent huge pages for a large buffer not yet touched (8 MB
// and up), so its first touch costs a fault per 2 MB rather than per 4 KB.
// Only advice: where it is refused the pages are simply small.
void adviseHugePages(const void* data, std::size_t bytes);

// std::allocator, except that an element made without a value is
// default-initialised: for a trivial type, resize() writes nothing, so a
// large buffer's first touch can be the parallel pass that fills it.
// Elements made from a value (copies, fills) are constructed as usual.
template <class T>
struct DefaultInitAllocator {
    using value_type = T;

    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T, class U>
bool operator==(const DefaultInitAllocator<T>&, const DefaultInitAllocator<U>&) noexcept {
    return true;
}
template <class T, class U>
bool operator!=(const DefaultInitAllocator<T>&, const DefaultInitAllocator<U>&) noexcept {
    return false;
}

}  // namespace orvanta
