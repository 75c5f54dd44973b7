// The light-effect patterns and their positions, which live as long as the
// program: neither start, stop, a change of pattern nor of mode resets them.
#pragma once

#include <cstdint>
#include <span>

extern const int32_t ChaserPattern[6]; // three adjacent channels, moving down
extern const int32_t FlashPattern[2];  // odd channels, then even channels
extern int32_t ChaserIndex;
extern int32_t FlashIndex;

namespace effects {

// The byte at index, then index moves on and wraps past the table's end.
int32_t StepPattern(std::span<const int32_t> pattern, int32_t& index);

} // namespace effects
