/*
 * Passes the kernel a huge-page hint for the whole 2 MB pages inside a large buffer, and does
 * nothing on other platforms.
 */
#include "orvanta/memory.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace orvanta {

namespace {

constexpr std::size_t kHugePageBytes = std::size_t{1} << 21;
constexpr std::size_t kHugeBufferBytes = std::size_t{8} << 20;

}  // namespace

void adviseHugePages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes < kHugeBufferBytes) return;
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data);
    // Start rounds up, end rounds down, so neighbouring memory is left out: 8 MB starting at 3 MB
    // advises 4 to 10 MB.
    const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHugePageBytes - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace orvanta
