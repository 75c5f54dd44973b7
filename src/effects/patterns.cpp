/*
 * Holds the pattern tables and steps through them, keeping the position in the caller's index.
 */
#include "patterns.h"

const int32_t ChaserPattern[6] = {0xE0, 0x70, 0x38, 0x1C, 0x0E, 0x07};
const int32_t FlashPattern[2] = {0x55, 0xAA};
int32_t ChaserIndex = 0;
int32_t FlashIndex = 0;

namespace effects {

int32_t StepPattern(std::span<const int32_t> pattern, int32_t& index) {
    const int32_t i = index;
    index = i + 1;
    // With six entries, index 5 returns the last one and leaves 0.
    if (index > static_cast<int32_t>(pattern.size()) - 1) {
        index = 0;
    }
    return pattern[static_cast<size_t>(i)];
}

} // namespace effects
