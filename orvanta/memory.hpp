#pragma once

#include <cstddef>

namespace orvanta {

// Asks for transparent huge pages for a large buffer not yet touched (8 MB
// and up), so its first touch costs a fault per 2 MB rather than per 4 KB.
// Only advice: where it is refused the pages are simply small.
void adviseHugePages(const void* data, std::size_t bytes);

}  // namespace orvanta
