#pragma once

// Rows of a picture shared out between threads, for the per-pixel copies,
// conversions and compression around the file writers.

#include <functional>

namespace vespira_render {

// How many bands forRowBands makes of `rows` rows for `threads` threads.
int rowBandCount(int rows, int threads);

// body(band, first, end) for each of the rowBandCount consecutive bands of
// [0, rows), on up to `threads` threads (the caller's among them).
// Rethrows the first exception a band threw, after every band has ended.
void forRowBands(int rows, int threads, const std::function<void(int band, int first, int end)>& body);

}  // namespace vespira_render
