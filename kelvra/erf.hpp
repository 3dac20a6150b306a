#pragma once

// The error function in double, of our own: within 1 ulp of the true erf
// for every argument, and the same bits on every machine, compiler and C
// library, since it calls no maths library and no fused multiply-add.
// erf(+-0) = +-0, erf(+-inf) = +-1, a NaN comes back quiet, and from the
// point where erf rounds to 1 the result is exactly +-1.

#include <cstddef>

namespace kelvra {

double erf(double x);

// out[k] = erf(x[k]) for k < n, several at a time where the processor
// allows: the same operations per value as erf() in the same order, so the
// same bits. out may be x.
void erfLanes(const double* x, double* out, std::size_t n);

namespace erf_detail {

// erfLanes' lane path: 0 SSE2 (two at a time), 1 AVX2 (four at a time).
int supportedErfLevel();

// Picks the lane path, lowered to what the processor has; returns the
// previous level. For tests, which cover every path the machine has.
int setErfLevel(int level);

}  // namespace erf_detail

}  // namespace kelvra
