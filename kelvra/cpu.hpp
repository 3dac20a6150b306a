#pragma once

namespace kelvra {

// The widest vector instructions this processor runs and its system saves
// the registers of: 0 SSE2 (every x86-64, and any other processor), 1 AVX2,
// 2 AVX-512 (F and VL). Asked once.
int vectorLevel();

}  // namespace kelvra
