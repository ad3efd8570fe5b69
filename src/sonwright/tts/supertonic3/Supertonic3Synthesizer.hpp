#pragma once
// Speaks one Supertonic-3 text chunk: the processor's ids and mask, the duration predictor
// and text encoder once, a noise latent refined by the vector estimator for a number of
// steps (padded to the estimator's bucket and cropped back), then the vocoder; the audio is
// cut to the predicted duration.
//
//     Supertonic3Synthesizer synthesizer(store, Supertonic3UnicodeProcessor(indexer));
//     auto [samples, duration] = synthesizer.infer("Hello.", "en", style, 8, 1.05F);
//
// Holds no state between calls; the models and configuration belong to the store. One
// synthesizer serves one thread at a time (its uniform source is not shared-safe).

#include <memory>
#include <string>
#include <functional>
#include <map>
#include <vector>

#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/supertonic3/Supertonic3LatentSampler.hpp"
#include "sonwright/tts/supertonic3/Supertonic3UnicodeProcessor.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
class MLFeatureProvider;
class MLFeatureValue;
}  // namespace coreml

namespace sonwright {

class Supertonic3ModelStore;
struct Supertonic3VoiceStyle;

class Supertonic3Synthesizer {
public:
    using Inputs = std::map<std::string, coreml::MLFeatureValue, std::less<>>;
    struct Result {
        std::vector<float> samples;
        float duration = 0.0F;  // seconds
    };

    // `uniformSource` draws the starting noise; by default the system random source.
    Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store, Supertonic3UnicodeProcessor processor,
                           Supertonic3LatentSampler::UniformSource uniformSource = {});

    // Throws Supertonic3Error: the processor's unsupportedLanguage, the store's
    // notInitialized and estimator errors, invalidTensorShape for a style whose values do not
    // fill its shape (before any model runs), inferenceFailed for a model failure or missing
    // output, a negative step count or an infinite predicted duration.
    Result infer(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                 int totalSteps, float speed) const;

    // Runs `model` on `inputs`; failures become inferenceFailed of `stage`.
    static std::shared_ptr<coreml::MLFeatureProvider> predict(
        const std::string& stage, const coreml::MLModel& model,
        const Inputs& inputs);
    // Supertonic3MultiArray's makers with their failure as invalidTensorShape stage "tensor".
    static std::shared_ptr<coreml::MLMultiArray> makeInt32(const std::vector<std::int32_t>& values,
                                                           const std::vector<std::int64_t>& shape);
    static std::shared_ptr<coreml::MLMultiArray> makeFloat32(const std::vector<float>& values,
                                                             const std::vector<std::int64_t>& shape);
    // A float32 array of `shape` with the same values in the same order; the array itself when
    // it already is one. invalidTensorShape stage "vector_estimator" for another count.
    static std::shared_ptr<coreml::MLMultiArray> reshape(const std::shared_ptr<coreml::MLMultiArray>& array,
                                                         const std::vector<std::int64_t>& shape);

private:
    AppLogger logger_{"Supertonic3Synthesizer"};
    std::shared_ptr<Supertonic3ModelStore> store_;
    Supertonic3UnicodeProcessor processor_;
    Supertonic3LatentSampler::UniformSource uniformSource_;
};

}  // namespace sonwright
