#include "kelvra/cpu.hpp"

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace kelvra {

namespace {

// Asked of cpuid and xgetbv directly: __builtin_cpu_supports needs a
// runtime symbol not every toolchain links.
int detectVectorLevel() {
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return 0;
    if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return 0;
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0u));
    const std::uint64_t xcr0 = (static_cast<std::uint64_t>(hi) << 32) | lo;
    if ((xcr0 & 0x6u) != 0x6u || __get_cpuid_max(0, nullptr) < 7) return 0;  // SSE and AVX state
    __cpuid_count(7, 0, a, b, c, d);
    const bool avx512 = (b & bit_AVX512F) != 0 && (b & bit_AVX512VL) != 0 && (xcr0 & 0xe6u) == 0xe6u;
    if (avx512) return 2;
    return (b & bit_AVX2) != 0 ? 1 : 0;
#else
    return 0;
#endif
}

}  // namespace

int vectorLevel() {
    static const int level = detectVectorLevel();
    return level;
}

}  // namespace kelvra
