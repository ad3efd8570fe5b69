/*
 * Fills a buffer with Gaussian noise, in parallel when it is large, with the same values a serial
 * fill gives. Each block starts from a copy of the generator skipped ahead to its first value,
 * counting two outputs per Gaussian.
 */
#include "sonwright/tts/chatterbox/ChatterboxNoise.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "sonwright/tts/shared/SplitMix64.hpp"

namespace sonwright {

namespace {

// Below this many values a thread costs more than it saves.
constexpr std::size_t valuesPerBlock = 262144;
constexpr unsigned mostBlocks = 8;

void fillSerially(std::span<float> values, SplitMix64& rng) {
    for (auto& value : values) value = static_cast<float>(rng.nextGaussian());
}

}  // namespace

SplitMix64 ChatterboxNoise::advanced(const SplitMix64& rng, std::size_t outputs) {
    SplitMix64 result(rng.state);
    // One multiplication replaces stepping, as each output moves the state by a fixed increment.
    result.state += static_cast<std::uint64_t>(outputs) * SplitMix64::increment;  // wraps modulo 2^64
    return result;
}

void ChatterboxNoise::fillGaussian(std::span<float> values, SplitMix64& rng, unsigned blocks) {
    if (blocks == 0) {
        // hardware_concurrency() may return 0, hence the lower bound of 1.
        const auto byMachine = std::max(1U, std::min(std::thread::hardware_concurrency(), mostBlocks));
        // 1,000,000 values allow at most 3 blocks.
        blocks = static_cast<unsigned>(std::min<std::size_t>(byMachine, values.size() / valuesPerBlock));
    }
    if (blocks <= 1) {
        fillSerially(values, rng);
        return;
    }
    // Rounded up: 10 values in 4 blocks become 3, 3, 3 and 1.
    const std::size_t blockSize = (values.size() + blocks - 1) / blocks;
    {
        // The jthreads join when this scope closes, so all values are written before returning.
        std::vector<std::jthread> workers;
        for (std::size_t start = 0; start < values.size(); start += blockSize) {
            const auto part = values.subspan(start, std::min(blockSize, values.size() - start));
            workers.emplace_back([part, block = advanced(rng, 2 * start)]() mutable { fillSerially(part, block); });
        }
    }
    rng = advanced(rng, 2 * values.size());
}

}  // namespace sonwright
