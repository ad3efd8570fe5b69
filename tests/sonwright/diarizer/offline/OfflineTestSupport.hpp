#pragma once
// Audio sources and in-process models for the offline pipeline's tests. Speakers are
// amplitude levels as in the tiny bundles (support/TinyOfflineDiarizerBundles.hpp): a
// stretch of level L is a square wave of ±L.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "../DiarizerTestSupport.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/diarizer/offline/PLDATransform.hpp"
#include "sonwright/shared/AudioSampleSource.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizerModels.hpp"
#include "support/FunctionModel.hpp"
#include "support/TinyOfflineDiarizerBundles.hpp"

namespace sonwright::offlinetest {

// An in-memory source that counts the samples it copies and the calls that copied them.
class CountingSource final : public AudioSampleSource {
public:
    explicit CountingSource(std::vector<float> samples) : source_(std::move(samples)) {}
    std::int64_t sampleCount() const override { return source_.sampleCount(); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        const auto range = clampedRange(source_.sampleCount(), offset, count);
        copied_ += range.length;
        ++calls_;
        source_.copySamples(destination, offset, count);
    }
    std::int64_t copied() const { return copied_; }
    std::int64_t calls() const { return calls_; }
    const std::vector<float>& samples() const { return source_.samples; }

private:
    ArrayAudioSampleSource source_;
    mutable std::atomic<std::int64_t> copied_{0};
    mutable std::atomic<std::int64_t> calls_{0};
};

// Distinct, non-zero samples: sample i is 1 + (i mod 9973) / 10000.
inline std::vector<float> rampAudio(std::int64_t length) {
    std::vector<float> samples(static_cast<std::size_t>(length));
    for (std::int64_t i = 0; i < length; ++i) samples[static_cast<std::size_t>(i)] = 1.0f + static_cast<float>(i % 9973) / 10000.0f;
    return samples;
}

using ModelFunction = testsupport::FunctionBackend::Function;
using Outputs = coreml::MLDictionaryFeatureProvider::Dictionary;

inline std::shared_ptr<coreml::MLModel> functionModel(std::vector<coreml::MLFeatureDescription> inputs,
                                                      std::vector<coreml::MLFeatureDescription> outputs,
                                                      ModelFunction function) {
    coreml::MLModelDescription description;
    description.inputs = std::move(inputs);
    description.outputs = std::move(outputs);
    return testsupport::makeFunctionModel(description, std::move(function));
}

// A PLDA transform whose model answers nothing, for the stages that read only its psi or
// never project.
inline PLDATransform projectionWithPsi(std::vector<double> psi = {}) {
    return PLDATransform(functionModel({testsupport::arrayFeature("embedding", {1, 256})},
                                       {testsupport::arrayFeature("rho", {1, 128})},
                                       [](const coreml::MLFeatureProvider&, coreml::MLState*) { return Outputs{}; }),
                         std::move(psi));
}

// "audio" [n, 1, 160000] for n = 1 … 32.
inline coreml::MLFeatureDescription batchedAudioFeature(std::int64_t window = 160'000) {
    coreml::MLMultiArrayShapeConstraint ranges{.type = coreml::MLMultiArrayShapeConstraint::Type::range,
                                               .sizeRangeForDimension = {{1, 32}, {1, 1}, {window, window}}};
    return testsupport::arrayFeature("audio", {1, 1, window}, coreml::MLMultiArrayDataType::float32, ranges);
}

// Records the first dimension of every input array a model was given.
class BatchLog {
public:
    void record(std::int64_t rows) {
        std::lock_guard lock(mutex_);
        rows_.push_back(rows);
    }
    std::vector<std::int64_t> rows() const {
        std::lock_guard lock(mutex_);
        return rows_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::int64_t> rows_;
};

// The tiny bundles written into `folder` and loaded from there (no hub), psi of 128 ones.
inline OfflineDiarizerModels tinyModels(const std::filesystem::path& folder) {
    using Bundles = testsupport::TinyOfflineDiarizerBundles;
    OfflineDiarizerModels models;
    models.segmentationModel = coreml::MLModel::load(Bundles::writeSegmentation(folder));
    models.fbankModel = coreml::MLModel::load(Bundles::writeFBank(folder));
    models.embeddingModel = coreml::MLModel::load(Bundles::writeEmbedding(folder));
    models.pldaRhoModel = coreml::MLModel::load(Bundles::writePldaRho(folder));
    models.pldaPsi.assign(128, 1.0);
    return models;
}

// One speaker turn as the coded audio holds it, seconds.
struct CodedTurn {
    double start;
    double end;
    float level;
};

// Three speakers (levels 0.2, 0.4, 0.6) taking turns of `turnSeconds` in that order, round
// after round, over `seconds`.
inline std::vector<CodedTurn> rotatingTurns(double seconds, double turnSeconds) {
    const float levels[] = {0.2f, 0.4f, 0.6f};
    std::vector<CodedTurn> turns;
    for (int i = 0; turnSeconds * i < seconds; ++i) {
        turns.push_back({turnSeconds * i, std::min(seconds, turnSeconds * (i + 1)), levels[i % 3]});
    }
    return turns;
}

inline std::vector<float> codedAudio(double seconds, const std::vector<CodedTurn>& turns) {
    std::vector<diarizertest::Stretch> stretches;
    for (const auto& t : turns) {
        stretches.push_back({static_cast<std::int64_t>(t.start * 16'000), static_cast<std::int64_t>(t.end * 16'000), t.level});
    }
    return diarizertest::speakerAudio(static_cast<std::int64_t>(seconds * 16'000), stretches);
}

}  // namespace sonwright::offlinetest
