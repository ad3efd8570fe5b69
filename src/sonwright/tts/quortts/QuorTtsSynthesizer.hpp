#pragma once
// The inference core of QuorTts: speaks the text's token ids in the voice of a short 24 kHz
// prompt. The prompt's features are laid at the start of a 1,024-frame canvas, the text
// encoder's per-token embeddings are spread over the frames, four flow-matching decoder steps
// fill the canvas from seeded noise, and a vocoder renders the new frames at 48 kHz.
//
//     QuorTtsSynthesizer synthesizer(store);   // a loaded QuorTtsModelStore
//     auto result = synthesizer.synthesize(promptIds, textIds, prompt24k, 1.0F, 42);
//
// Holds no state between calls: each call allocates its own arrays and shares only the loaded
// models, so overlapping calls from several threads are safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sonwright/shared/AppLogger.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace sonwright {

class QuorTtsModelStore;

struct QuorTtsSynthesisResult {
    std::vector<float> samples;  // mono
    std::int64_t sampleRate = 48'000;
    std::int64_t promptFrames = 0;     // P
    std::int64_t generatedFrames = 0;  // G
    std::int64_t featuresLength = 0;   // F = P + G
};

class QuorTtsSynthesizer {
public:
    using Model = std::shared_ptr<const coreml::MLModel>;

    // Where the three models come from. Each getter throws when its model is not available
    // (the store's notInitialized, modelFileNotFound or corruptedModel).
    struct Models {
        std::function<Model()> textEncoder;
        std::function<Model()> fmDecoder;
        std::function<Model(std::int64_t bucket)> vocoder;
    };

    explicit QuorTtsSynthesizer(std::shared_ptr<QuorTtsModelStore> store);
    explicit QuorTtsSynthesizer(Models models);

    // 48 kHz speech of `textTokenIds` in the voice of `promptAudio24k` (whose transcript is
    // `promptTokenIds`). Only the first 5 s of the prompt are used. Seed 0 stands for a fixed
    // seed; equal seeds and inputs give equal samples. Throws QuorTtsError: tokenizerFailed
    // (no prompt or text ids, too few frames, an id outside the 32-bit range),
    // invalidPromptAudio (no samples, a speed not above 0, a silent prompt, no prompt frame),
    // inputTooLong (more than 255 ids, more than 1,024 frames or 555 new frames),
    // degenerateDuration (fewer frames than ids), notInitialized, inferenceFailed (a failed
    // prediction, a missing output or an output laid out other than as contiguous Float32
    // rows), and the vocoder's load errors.
    QuorTtsSynthesisResult synthesize(std::span<const std::int64_t> promptTokenIds,
                                      std::span<const std::int64_t> textTokenIds, std::span<const float> promptAudio24k,
                                      float speed, std::uint64_t seed) const;

    // Copies `rowCount` rows of `rowLength` values from `array` into `destination` (row r at
    // r × rowLength), reading row r at r × the next-to-last stride with the leading indices at
    // 0. Refuses with inferenceFailed of `stage` any array that is not Float32, has fewer than
    // two dimensions, a last stride other than 1 or too few rows or columns.
    static void copyRows(const coreml::MLMultiArray& array, float* destination, std::int64_t rowCount,
                         std::int64_t rowLength, const std::string& stage);

private:
    AppLogger logger_{"QuorTtsSynthesizer"};
    Models models_;
};

}  // namespace sonwright
