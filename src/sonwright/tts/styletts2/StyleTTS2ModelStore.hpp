#pragma once
// Owns every StyleTTS2 stage model: the eight default stages, loaded together (after the
// downloader made sure they are cached), and the larger BERT and diffusion-sampler variants
// for 64, 128 and 256 tokens, fetched and loaded one at a time on first need.
//
//     auto store = std::make_shared<StyleTTS2ModelStore>(std::nullopt, coreml::MLComputeUnits::all);
//     store->loadIfNeeded();
//     auto bert = store->bertModel(100);     // the 128-token bucket, fetched on first need
//
// Each default stage runs on the processors that suit it whatever the caller asked for
// (text encoder, duration predictor, F0 stage and decoder upsampler on the CPU, reference
// encoder on CPU and GPU, first decoder half on CPU and Neural Engine, BERT, sampler and
// bucket models on all units); only a CPU-only store overrides that.
//
// Thread-safe: one lock serialises loading and hand-out, so a bucket asked for twice at once
// is fetched and loaded once. Models are shared and stay usable by whoever holds them after
// unload().

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "coreml/MLComputeUnits.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace coreml {
class MLModel;
struct MLModelConfiguration;
}  // namespace coreml

namespace sonwright {

class StyleTTS2ModelStore {
public:
    using Model = std::shared_ptr<coreml::MLModel>;
    // Loads one compiled bundle; the default is coreml::MLModel::load.
    using Loader = std::function<Model(const std::filesystem::path& bundle, const coreml::MLModelConfiguration&)>;

    // No I/O; `directory` none selects the default synthesis models root.
    StyleTTS2ModelStore(std::optional<std::filesystem::path> directory, coreml::MLComputeUnits computeUnits,
                        Loader loader = {});

    // Ensures the default bundles (StyleTTS2ResourceDownloader) and loads the eight stages in
    // order; returns at once once the text encoder is loaded, without looking at the disk.
    // Throws the downloader's errors, modelFileNotFound (bare file name), corruptedModel. The
    // stages loaded before a failure stay loaded.
    void loadIfNeeded();

    // The loaded stage model; notInitialized before loading or after unload().
    Model textEncoder() const;
    Model bert() const;
    Model refEncoder() const;
    Model fusedDiffusionSampler() const;
    Model durationPredictor() const;
    Model fusedF0nHarSource() const;
    Model decoderPre() const;
    Model decoderUpsample() const;

    // The model whose token axis fits `tokenCount`: the default one up to 57 tokens, else the
    // bucket's, fetched and loaded on first need. Throws noBucketAvailable above 256 tokens,
    // notInitialized before loading, the downloader's errors, modelFileNotFound and
    // corruptedModel (nothing is kept then).
    Model bertModel(int tokenCount);
    Model samplerModel(int tokenCount);

    // The smallest of 64, 128 and 256 that holds `tokenCount`; noBucketAvailable above 256.
    static int resolveBucket(int tokenCount);

    // The repository folder; notInitialized before loadIfNeeded() found it.
    std::filesystem::path repoDir() const;

    // Drops every model; the repository folder stays known.
    void unload();

    // The units a default stage (by file name) or a bucket model is loaded with.
    coreml::MLComputeUnits stageComputeUnits(const std::string& fileName) const;

private:
    Model stage(std::string_view file) const;
    Model load(const std::filesystem::path& repo, const std::string& fileName) const;
    Model bucketModel(int tokenCount, bool bert);

    AppLogger logger_{"StyleTTS2ModelStore"};
    std::optional<std::filesystem::path> directory_;
    coreml::MLComputeUnits computeUnits_;
    Loader loader_;

    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::map<std::string, Model> defaultModels_;  // by file name
    std::map<int, Model> bucketBertModels_;
    std::map<int, Model> bucketSamplerModels_;
};

}  // namespace sonwright
