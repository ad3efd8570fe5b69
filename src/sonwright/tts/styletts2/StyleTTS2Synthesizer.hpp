#pragma once
// Speaks one chunk of StyleTTS2 symbol ids in the voice of a reference mel: the eight stage
// models in order (text encoder, BERT, reference encoder, fused diffusion sampler, duration
// predictor, F0 and harmonic source, the two decoder halves) with the host arithmetic
// between them (style blend, durations, expansion of the token features to the frames of
// the hard alignment with a one-frame shift), and the waveform's last 50 samples cut off.
//
//     StyleTTS2Synthesizer synthesizer(store);
//     auto samples = synthesizer.synthesize(ids, mel.mel, mel.frames, 0.3F, 0.7F, 42);
//
// Up to 57 tokens run on the default BERT and sampler; longer chunks on the 64-, 128- or
// 256-token bucket models, fetched by the store on first need. The noise is reproducible from
// the seed (0 selects the fixed default seed). Holds no state between calls, so calls from
// several threads may overlap; the models belong to the store.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sonwright/shared/AppLogger.hpp"

namespace coreml {
class MLFeatureProvider;
class MLFeatureValue;
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace sonwright {

class StyleTTS2ModelStore;

class StyleTTS2Synthesizer {
public:
    using Inputs = std::map<std::string, coreml::MLFeatureValue, std::less<>>;

    struct BertOutputs {
        std::vector<float> bertDur;  // T × Cb hidden states, as the model gave them
        std::vector<float> dEn;      // Cd × N: the first N columns of the [1, Cd, T] output
        std::int64_t dEnChannels = 0;
    };
    struct DurationOutputs {
        std::vector<float> d;  // N × Cp, token-major
        std::shared_ptr<coreml::MLMultiArray> logits;  // [1, N, K]
    };
    struct HarmonicOutputs {
        std::vector<float> f0;
        std::vector<float> n;
        std::vector<float> har;
    };

    explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

    // 24 kHz samples of `tokenIds` (used as given, no pad added). `referenceMel` holds
    // 80 × `referenceMelFrames` values, band-major. Throws StyleTTS2Error: invalidTensorShape
    // for no ids, a mel of another size or no frames (before any model runs), and for a style
    // vector, BERT output or decoder output of the wrong size; noBucketAvailable above 256
    // ids (before any model runs); inferenceFailed naming the stage for a failed prediction or
    // a missing output; and the store's errors. Nothing is returned from a failed call.
    std::vector<float> synthesize(const std::vector<std::int32_t>& tokenIds, const std::vector<float>& referenceMel,
                                  std::int64_t referenceMelFrames, float alpha, float beta,
                                  std::uint64_t noiseSeed) const;

    // The stages one by one, each fetching its model from the store.
    std::vector<float> runTextEncoder(const std::vector<std::int32_t>& tokenIds, std::int64_t realN) const;
    BertOutputs runBert(const std::vector<std::int32_t>& tokenIds, std::int64_t realN, std::int64_t paddedT) const;
    std::vector<float> runRefEncoder(const std::vector<float>& mel, std::int64_t frames) const;
    // noise_init (256 draws) and noises_aux (1,024 more) from one noise stream.
    std::vector<float> runFusedSampler(const std::vector<float>& bertDur, std::int64_t bertDurChannels,
                                       std::int64_t paddedT, const std::vector<float>& refS, std::uint64_t noiseSeed,
                                       std::int64_t tokenCount) const;
    DurationOutputs runDurationPredictor(const std::vector<float>& dEn, std::int64_t dEnChannels, std::int64_t realN,
                                         const std::vector<float>& s) const;
    HarmonicOutputs runFusedF0nHarSource(const std::vector<float>& en, std::int64_t enChannels,
                                         std::int64_t totalFrames, const std::vector<float>& s) const;
    std::vector<float> runDecoderPre(const std::vector<float>& asr, std::int64_t asrChannels, std::int64_t totalFrames,
                                     const std::vector<float>& f0Pred, const std::vector<float>& nPred,
                                     const std::vector<float>& ref) const;
    std::vector<float> runDecoderUpsample(const std::vector<float>& xPre, std::int64_t xPreChannels,
                                          std::int64_t xPreFrames, const std::vector<float>& ref,
                                          const std::vector<float>& harSource) const;

    // One prediction; any failure becomes inferenceFailed(stage, its description).
    static std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLModel& model, const Inputs& inputs,
                                                              const std::string& stage);
    // The model's output names, sorted ascending.
    static std::vector<std::string> orderedOutputs(const coreml::MLModel& model);

private:
    AppLogger logger_{"StyleTTS2Synthesizer"};
    std::shared_ptr<StyleTTS2ModelStore> store_;
};

}  // namespace sonwright
