// The multilingual Nemotron recogniser's chunk pipeline on in-process models of fixed latency
// (an encoder of 8 ms a chunk, a fused step of 0.5 ms, 14 steps a chunk), with the real chunk of
// 17,920 samples and 128 mel bands.
//
//  BM_ChunkLatency/1  steady streaming with the next chunk prepared while one decodes:
//                     `vsSlowerStage` is the time per chunk against the larger of the encoder's
//                     and the decoding's time, both measured bare in the same run (aim: at most
//                     1.15).
//  BM_ChunkLatency/0  the same with the preparation switched off: `vsBothStages` against their
//                     sum (aim: about 1).
//  BM_RescueShare     a stream of 9 chunks (10 s) holding one span of 1 s of speech that decodes
//                     to nothing, so that every 10 s one span is decoded again:
//                     `timeVsBaseline` against the same stream with the rescue off, and
//                     `rescueShareOfStream`, the extra time as a share of the audio's duration.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "PairedTimes.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "platform/Environment.hpp"
#include "sonwright/asr/nemotron/NemotronMultilingualManagerFields.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Dictionary = coreml::MLDictionaryFeatureProvider::Dictionary;
using sonwright::StreamingNemotronMultilingualAsrManager;
using Manager = StreamingNemotronMultilingualAsrManager;

constexpr auto encoderLatency = std::chrono::microseconds(8'000);
constexpr auto stepLatency = std::chrono::microseconds(500);
constexpr std::int64_t frames = 14;
constexpr std::int64_t blank = 8;
constexpr std::int64_t chunkSamples = 17'920;

std::shared_ptr<MLMultiArray> filled(const MLMultiArray::Shape& shape, float value,
                                     MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    auto array = MLMultiArray::make(shape, type);
    for (std::int64_t i = 0; i < array->count(); ++i) {
        if (type == MLMultiArrayDataType::int32) {
            array->dataAs<std::int32_t>()[i] = static_cast<std::int32_t>(value);
        } else {
            array->dataAs<float>()[i] = value;
        }
    }
    return array;
}

// A model that waits `latency` and answers with prepared arrays (the blank everywhere).
class FixedLatencyModel final : public coreml::ModelBackend {
public:
    FixedLatencyModel(std::chrono::microseconds latency, Dictionary outputs) : latency_(latency), outputs_(std::move(outputs)) {}
    const coreml::MLModelDescription& description() const override { return description_; }
    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider&, const coreml::MLPredictionOptions&,
                                                          coreml::MLState*) const override {
        std::this_thread::sleep_for(latency_);
        return std::make_shared<coreml::MLDictionaryFeatureProvider>(outputs_);
    }

private:
    std::chrono::microseconds latency_;
    Dictionary outputs_;
    coreml::MLModelDescription description_;
};

struct Pipeline {
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("nemotron-chunk-bench-" + std::to_string(::getpid()));
    Manager manager;
    std::shared_ptr<const coreml::MLModel> encoder, step;
    Dictionary encoderInputs, stepInputs;

    Pipeline() {
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "tokenizer.json") << R"({"0": "\u2581w0", "1": "\u2581w1"})";
        auto& f = sonwright::NemotronMultilingualManagerAccess::fields(manager);
        f.config.vocabSize = blank;
        f.config.blankIdx = blank;
        f.config.encoderDim = 6;
        f.config.decoderHidden = 4;
        f.config.cacheChannelShape = {1, 2, 3, 4};
        f.config.cacheTimeShape = {1, 2, 4, 3};
        f.vadRmsThreshold = 0;
        std::vector<float> blanks(6 * frames, static_cast<float>(blank));
        encoder = std::make_shared<const coreml::MLModel>(std::make_shared<FixedLatencyModel>(
            encoderLatency, Dictionary{{"encoded", filled({1, 6, frames}, blank)},
                                       {"cache_channel_out", filled({1, 2, 3, 4}, 0)},
                                       {"cache_time_out", filled({1, 2, 4, 3}, 0)},
                                       {"cache_len_out", filled({1}, 1, MLMultiArrayDataType::int32)}}));
        std::vector<float> logits(blank + 1, -1.0f);
        step = std::make_shared<const coreml::MLModel>(std::make_shared<FixedLatencyModel>(
            stepLatency, Dictionary{{"logits", [] {
                                         auto array = filled({1, 1, 1, blank + 1}, -1.0f);
                                         array->dataAs<float>()[blank] = 5.0f;
                                         return array;
                                     }()},
                                    {"h_out", filled({2, 1, 4}, 0)},
                                    {"c_out", filled({2, 1, 4}, 0)}}));
        auto& m = f.models;
        m.melExtractor = sonwright::NemotronMelExtractor::make(f.config.melFeatures);
        m.prefetchMelExtractor = sonwright::NemotronMelExtractor::make(f.config.melFeatures);
        m.encoder = encoder;
        m.decoderJoint = step;
        m.tokenizer = std::make_shared<const sonwright::NemotronMultilingualTokenizer>(folder / "tokenizer.json",
                                                                                      std::set<std::int64_t>{});
        manager.resetStates();
    }
    ~Pipeline() { std::filesystem::remove_all(folder); }

    double encoderAlone() {
        return benchsupport::secondsPer(1, [&](int) { (void)encoder->prediction(coreml::MLDictionaryFeatureProvider(Dictionary{})); });
    }
    double decodingAlone() {
        return benchsupport::secondsPer(1, [&](int) {
            for (std::int64_t t = 0; t < frames; ++t) (void)step->prediction(coreml::MLDictionaryFeatureProvider(Dictionary{}));
        });
    }
};

// The process environment, with `name` set or not for the scope.
struct ScopedVariable {
    platform::Environment::Reader previous;
    ScopedVariable(std::string name, bool set) {
        previous = platform::Environment::exchangeReader([name, set](std::string_view asked) -> std::optional<std::string> {
            if (asked == name) return set ? std::optional<std::string>("1") : std::nullopt;
            return platform::Environment::readProcessEnvironment(asked);
        });
    }
    ~ScopedVariable() { platform::Environment::exchangeReader(previous); }
};

void BM_ChunkLatency(benchmark::State& state) {
    const bool prepared = state.range(0) == 1;
    const ScopedVariable tripleStage("SONWRIGHT_DISABLE_TRIPLE_STAGE", !prepared);
    Pipeline pipeline;
    pipeline.manager.setAppendTerminalPunctuation(false);
    auto& f = sonwright::NemotronMultilingualManagerAccess::fields(pipeline.manager);
    f.blankRescueEnabled = false;
    constexpr int chunksPerCall = 30;
    const std::vector<float> audio(chunksPerCall * chunkSamples, 0.01f);
    for (auto _ : state) {
        double measured = 0, encoder = 0, decoding = 0;
        constexpr int blocks = 3;
        for (int block = 0; block < blocks; ++block) {
            encoder += pipeline.encoderAlone() / blocks;
            decoding += pipeline.decodingAlone() / blocks;
            // The first chunk of a call has nothing prepared; the other 29 stream steadily.
            measured += benchsupport::secondsPer(1, [&](int) { pipeline.manager.process(audio); }) / chunksPerCall / blocks;
        }
        state.counters["msPerChunk"] = 1e3 * measured;
        const auto stats = pipeline.manager.statistics();
        const double chunks = static_cast<double>(stats.chunkCount);
        state.counters["prepMsPerChunk"] = static_cast<double>(stats.prepNanos) / 1e6 / chunks;
        state.counters["encMsPerChunk"] = static_cast<double>(stats.encNanos) / 1e6 / chunks;
        state.counters["decMsPerChunk"] = static_cast<double>(stats.decNanos) / 1e6 / chunks;
        state.counters[prepared ? "vsSlowerStage" : "vsBothStages"] =
            measured / (prepared ? std::max(encoder, decoding) : encoder + decoding);
    }
}

void BM_RescueShare(benchmark::State& state) {
    const ScopedVariable tripleStage("SONWRIGHT_DISABLE_TRIPLE_STAGE", false);
    Pipeline pipeline;
    auto& f = sonwright::NemotronMultilingualManagerAccess::fields(pipeline.manager);
    f.rescueRmsThreshold = 0.0025f;
    // 10 s: quiet, then 1 s of speech in the third chunk, then quiet again.
    std::vector<float> stream(9 * chunkSamples, 0.0f);
    for (std::size_t i = 2 * chunkSamples; i < 2 * chunkSamples + 16'000; ++i) stream[i] = i % 2 == 0 ? 0.1f : -0.1f;
    const double audioSeconds = static_cast<double>(stream.size()) / 16'000.0;
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            4, 1,
            [&](int) {
                f.blankRescueEnabled = true;
                pipeline.manager.process(stream);
            },
            [&](int) {
                f.blankRescueEnabled = false;
                pipeline.manager.process(stream);
            });
        times.report(state);
        state.counters["rescueShareOfStream"] = (times.measured - times.baseline) / audioSeconds;
        state.counters["rescues"] = static_cast<double>(pipeline.manager.statistics().detectedBlankSpanCount);
    }
}

}  // namespace

BENCHMARK(BM_ChunkLatency)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RescueShare)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
