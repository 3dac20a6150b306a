#pragma once

// The byte reader every fuzz target draws its choices from. Once the bytes
// run out every read answers 0 (the first choice, the default), so every
// input, the empty one included, is a valid case.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace orvanta::fuzz {

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    // 4 bytes little-endian.
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
        return v;
    }

    bool flag() { return (byte() & 1) != 0; }

    // [0, n), n >= 1: one byte for small n, four beyond.
    int below(int n) {
        if (n <= 1) return 0;
        if (n <= 256) return byte() % n;
        return static_cast<int>(u32() % static_cast<std::uint32_t>(n));
    }

    // [lo, hi] inclusive; taken in 64 bits so the whole int range works.
    int between(int lo, int hi) {
        if (hi <= lo) return lo;
        const std::uint64_t span = static_cast<std::uint64_t>(static_cast<std::int64_t>(hi) - lo) + 1;
        const std::uint64_t r = span <= 256 ? byte() % span : u32() % span;
        return static_cast<int>(static_cast<std::int64_t>(lo) + static_cast<std::int64_t>(r));
    }

    // Any double: mostly a pick from the values that break arithmetic, or
    // the raw bits of the next 8 bytes.
    double real() {
        const std::uint8_t pick = byte();
        switch (pick % 16) {
            case 0: return 0.0;
            case 1: return 1.0;
            case 2: return -1.0;
            case 3: return 0.5;
            case 4: return std::numeric_limits<double>::quiet_NaN();
            case 5: return std::numeric_limits<double>::infinity();
            case 6: return -std::numeric_limits<double>::infinity();
            case 7: return 1e300;
            case 8: return -1e300;
            case 9: return -0.0;
            case 10: return std::numeric_limits<double>::denorm_min();
            case 11: return std::numeric_limits<double>::max();
            case 12: return static_cast<double>(static_cast<std::int32_t>(u32()));
            case 13: return static_cast<double>(u32()) / 4294967296.0;
            default: {
                std::uint64_t bits = 0;
                for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(byte()) << (8 * i);
                double v;
                std::memcpy(&v, &bits, sizeof v);
                return v;
            }
        }
    }

    // A value for a parameter of range [lo, hi] with default def: mostly the
    // default, else a bound, one step outside, a fraction inside, a half-way
    // value (for integers and choices), or a value no range admits.
    double around(double lo, double hi, double def) {
        const std::uint8_t pick = byte();
        const bool finiteRange = std::isfinite(lo) && std::isfinite(hi) && lo <= hi;
        const double step = finiteRange && hi - lo >= 1.0 ? 1.0 : (finiteRange ? (hi - lo) * 0.1 : 1.0);
        switch (pick % 24) {
            case 1: return lo;
            case 2: return hi;
            case 3: return lo - step;
            case 4: return hi + step;
            case 5:
            case 6:
            case 7: {
                if (!finiteRange) return def;
                const double f = static_cast<double>(u32()) / 4294967296.0;
                return lo + (hi - lo) * f;
            }
            case 8: {
                // Half-way between two integers (choices and integer counts).
                if (!finiteRange) return def + 0.5;
                const double span = std::floor(hi - lo);
                const double k = span >= 1.0 ? std::floor(static_cast<double>(u32() % 65536u) /
                                                          65536.0 * span) : 0.0;
                return lo + k + 0.5;
            }
            case 9: return std::numeric_limits<double>::quiet_NaN();
            case 10: return std::numeric_limits<double>::infinity();
            case 11: return -std::numeric_limits<double>::infinity();
            case 12: return 1e300;
            case 13: return -1e300;
            case 14: return -0.0;
            case 15: return std::numeric_limits<double>::denorm_min();
            case 16: return std::nextafter(lo, -std::numeric_limits<double>::infinity());
            case 17: return std::nextafter(hi, std::numeric_limits<double>::infinity());
            case 18: return real();
            default: return def;
        }
    }

    // A pixel value: ordinary in [0, 1] mostly; sometimes NaN, ±inf, a
    // denormal, huge, negative or above one.
    float pixel() {
        const std::uint8_t pick = byte();
        if (pick < 224) return static_cast<float>(pick) / 223.0f;
        switch (pick - 224) {
            case 0: return std::numeric_limits<float>::quiet_NaN();
            case 1: return std::numeric_limits<float>::infinity();
            case 2: return -std::numeric_limits<float>::infinity();
            case 3: return std::numeric_limits<float>::denorm_min();
            case 4: return 1e30f;
            case 5: return -1e30f;
            case 6: return std::numeric_limits<float>::max();
            case 7: return -0.0f;
            case 8: return -0.5f;
            case 9: return 1.5f;
            case 10: return 4.0f;
            case 11: return 65504.0f;
            case 12: return -std::numeric_limits<float>::denorm_min();
            case 13: return std::numeric_limits<float>::min();
            default: return static_cast<float>(static_cast<std::int8_t>(byte())) / 16.0f;
        }
    }

    bool done() const { return pos_ >= size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace orvanta::fuzz
