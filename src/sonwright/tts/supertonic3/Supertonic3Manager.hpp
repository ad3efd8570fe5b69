#pragma once
// The front door of Supertonic-3 speech synthesis: 31 languages, ten voice styles, mono
// float audio at 44.1 kHz. Initialize once (downloads the repository on first use and loads
// the models), then synthesize text with a voice style fetched through
// Supertonic3ResourceDownloader::loadVoiceStyle.
//
//     auto manager = Supertonic3Manager::downloadAndCreate();
//     auto style = Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::f2);
//     auto [samples, seconds] = manager->synthesize("Hej då!", "sv", style);
//
// Long text is cut into chunks (57 characters for Korean and Japanese, 70 otherwise; any
// chunk whose processed text would overflow the model's 128-scalar input is split further),
// each chunk is spoken in turn and the chunks are joined with a short silence.
// Thread-safe: one lock serialises initialize, synthesize and cleanup.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "coreml/MLComputeUnits.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Config.hpp"
#include "sonwright/tts/supertonic3/Supertonic3LatentSampler.hpp"

namespace sonwright {

class Supertonic3ModelStore;
class Supertonic3Synthesizer;

class Supertonic3Manager {
public:
    struct Result {
        std::vector<float> samples;
        float duration = 0.0F;  // seconds: the chunks' durations plus one silence per gap
    };

    // `uniformSource` draws the starting noise of each chunk; by default the system random
    // source.
    explicit Supertonic3Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                                coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
                                Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultEstimator,
                                Supertonic3LatentSampler::UniformSource uniformSource = {});
    ~Supertonic3Manager();
    Supertonic3Manager(const Supertonic3Manager&) = delete;
    Supertonic3Manager& operator=(const Supertonic3Manager&) = delete;

    // A manager over `cacheDirectory`, initialized; initialize()'s errors pass through.
    static std::unique_ptr<Supertonic3Manager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
        Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultEstimator);

    // Loads everything once; does nothing when ready. Throws the store's errors and
    // unicodeIndexerLoadFailed, leaving the manager uninitialized.
    void initialize();

    bool isAvailable() const;

    // Throws notInitialized, emptyText, unsupportedLanguage, inferenceFailed (also for a
    // non-finite silence), and the synthesizer's other errors; no partial audio.
    Result synthesize(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                      int totalSteps = Supertonic3Constants::defaultTotalSteps,
                      float speed = Supertonic3Constants::defaultSpeed,
                      float silenceDuration = Supertonic3Constants::defaultSilenceDuration);

    // Unloads the models; initialize() may follow.
    void cleanup();

private:
    AppLogger logger_{"Supertonic3Manager"};
    std::optional<std::filesystem::path> directory_;
    coreml::MLComputeUnits computeUnits_;
    Supertonic3VectorEstimator vectorEstimatorOption_;
    Supertonic3LatentSampler::UniformSource uniformSource_;

    mutable std::mutex mutex_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    std::unique_ptr<Supertonic3Synthesizer> synthesizer_;
};

}  // namespace sonwright
