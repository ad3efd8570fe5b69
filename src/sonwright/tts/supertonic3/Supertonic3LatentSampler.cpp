/*
 * Draws the Gaussian noise a synthesis starts from, together with the mask of its valid frames.
 * The longest duration sets the width of the batch; shorter items are padded with zeros in the
 * noise and in the mask. Uniform numbers come from a callable passed in, so a repeatable source
 * gives repeatable noise, while systemUniformSource supplies kernel randomness.
 */
#include "sonwright/tts/supertonic3/Supertonic3LatentSampler.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <memory>
#include <system_error>

namespace sonwright {

namespace {

// Latent frames for an audio length of `samples` at `chunk` samples per frame.
std::int64_t framesFor(float duration, std::int64_t sampleRate, std::int64_t chunk) {
    // The sample count is truncated, then the frame count rounded up: one second at 44,100 Hz with
    // 3,072 samples per frame gives 15 frames.
    const auto samples = static_cast<std::int64_t>(duration * static_cast<float>(sampleRate));
    if (samples <= 0 || chunk <= 0) return 0;
    return (samples + chunk - 1) / chunk;
}

}  // namespace

Supertonic3LatentSampler::UniformSource Supertonic3LatentSampler::systemUniformSource() {
    // One system call per 1,024 values: a chunk draws hundreds of thousands.
    struct Block {
        std::array<std::uint32_t, 1024> words{};
        // Starts at the end so that the first call fills the block.
        std::size_t next = 1024;
    };
    // Copies of the lambda share this block and so never hand out the same word twice. It has no
    // lock, so calls must not overlap.
    auto block = std::make_shared<Block>();
    return [block]() -> float {
        if (block->next == block->words.size()) {
            auto* bytes = reinterpret_cast<char*>(block->words.data());
            std::size_t filled = 0;
            const std::size_t wanted = sizeof(block->words);
            while (filled < wanted) {
                // getrandom may deliver fewer bytes than asked, hence the loop.
                const auto got = getrandom(bytes + filled, wanted - filled, 0);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    throw std::system_error(errno, std::generic_category(), "getrandom");
                }
                filled += static_cast<std::size_t>(got);
            }
            // Reset only after a complete fill; if the call throws, the next one tries again.
            block->next = 0;
        }
        // The remaining 24 bits fit a float exactly, so the result lies in [0, 1) and cannot round
        // up to 1.
        return static_cast<float>(block->words[block->next++] >> 8) * 0x1.0p-24F;
    };
}

Supertonic3LatentSampler::NoisyLatent Supertonic3LatentSampler::sampleNoisyLatent(
    const std::vector<float>& durations, std::int64_t sampleRate, std::int64_t baseChunkSize,
    std::int64_t chunkCompress, std::int64_t latentDim, const UniformSource& rng) {
    const auto bsz = static_cast<std::int64_t>(durations.size());
    const float maxDuration = durations.empty() ? 0.0F : *std::max_element(durations.begin(), durations.end());
    const std::int64_t chunk = baseChunkSize * chunkCompress;
    const std::int64_t length = framesFor(maxDuration, sampleRate, chunk);
    const std::int64_t channels = chunkCompress * latentDim;

    NoisyLatent result;
    result.dims = {bsz, channels, length};
    result.noisyLatent.resize(static_cast<std::size_t>(std::max<std::int64_t>(bsz * channels * length, 0)));
    for (auto& value : result.noisyLatent) {
        // Box–Muller, using two draws per value, u1 first.
        float u1 = rng();
        const float u2 = rng();
        // Keeps log away from zero and limits the magnitude to about 4.29.
        if (u1 <= 0.0001F) u1 = 0.0001F;
        value = std::cos(6.283185F * u2) * std::sqrt(-2.0F * std::log(u1));
    }

    std::vector<std::int64_t> lengths;
    lengths.reserve(durations.size());
    for (const float duration : durations) lengths.push_back(framesFor(duration, sampleRate, chunk));
    result.latentMask = mask(lengths, length);
    for (std::int64_t b = 0; b < bsz; ++b) {
        // With lengths 15 and 10, the second item's rows are cleared from frame 10 to 14.
        const auto own = std::min(lengths[static_cast<std::size_t>(b)], length);
        for (std::int64_t c = 0; c < channels; ++c) {
            auto* row = result.noisyLatent.data() + b * channels * length + c * length;
            std::fill(row + own, row + length, 0.0F);
        }
    }
    return result;
}

// Lengths {2, 3} with maxLen 3 give 1, 1, 0, 1, 1, 1.
std::vector<float> Supertonic3LatentSampler::mask(const std::vector<std::int64_t>& lengths, std::int64_t maxLen) {
    const auto width = std::max<std::int64_t>(maxLen, 0);
    std::vector<float> values(lengths.size() * static_cast<std::size_t>(width), 0.0F);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const auto ones = std::clamp<std::int64_t>(lengths[i], 0, width);
        std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(i * static_cast<std::size_t>(width)), ones, 1.0F);
    }
    return values;
}

}  // namespace sonwright
