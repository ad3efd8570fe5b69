#pragma once
// A multilingual recogniser that decodes a script: a tiny model folder in the real layout
// (default chunk of 17,920 samples, 14 encoder frames per chunk, vocabulary "▁w0" … "▁w3", ","
// at 4, tags <de> 5, <fr> 6, <en-US> 7, blank 8) with the rule-following step bundles of
// TinyNemotronStepModels (bare decoder and joint, B2 and the batched joint are loaded; the
// speculative path is the default), loaded for real; its encoder is then replaced by an
// in-process cache-aware counter:
//
//   stream frame s = cache_len − 1 + t of the chunk's frame t carries the word script[s] (a
//   silent frame where the script has none, and for every s once cache_len − 1 has reached
//   `silentFrom`, until `silentUntil`), in "encoded" [1, 16, T] and "encoder_proj" [1, T, 640];
//   "cache_len_out" = cache_len + T. Cache-tensor form: the channel and time caches come back
//   plus 1; stateful form: they are states and the channel state grows by 1 per run.
//
// The encoder counts its calls and can be made to fail on a given call; StepCalls does the same
// for the step bundles.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ostream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include <fstream>

#include "MultilingualManagerInspection.hpp"
#include "support/FunctionModel.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyNemotronMultilingualBundles.hpp"
#include "support/TinyNemotronStepModels.hpp"

namespace sonwright::testing_scripted {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Dictionary = coreml::MLDictionaryFeatureProvider::Dictionary;
using Manager = StreamingNemotronMultilingualAsrManager;

inline constexpr std::int64_t blank = 8;
inline constexpr std::int64_t logitsWidth = 9;
inline constexpr std::int64_t encoderDim = 16;
inline constexpr std::int64_t projection = 640;
inline constexpr std::int64_t chunk = 17'920;
inline constexpr std::int64_t framesPerChunk = 14;

enum class EncodedOutput { frames, missing, rank2 };

struct EncoderScript {
    std::map<std::int64_t, std::int64_t> tokens;  // stream frame → token
    std::int64_t silentFrom = 1 << 30;             // cache_len − 1 from which frames are blank …
    std::int64_t silentUntil = 1 << 30;            // … until this frame
    std::int64_t frames = framesPerChunk;          // T of every run
    bool stateful = false;
    bool projected = true;
    EncodedOutput encodedOutput = EncodedOutput::frames;
};

// Calls of one in-process model, and the call (1-based, counted from the model's making) on
// which it throws.
struct CallLog {
    std::atomic<int> calls{0};
    std::atomic<int> offThreadCalls{0};  // calls on another thread than the one that made it
    std::atomic<int> failOnCall{0};      // 0: never
    std::thread::id owner = std::this_thread::get_id();
    std::function<void(int call)> hook;  // set before the model is used

    void enter() {
        const int call = ++calls;
        if (hook) hook(call);
        if (std::this_thread::get_id() != owner) ++offThreadCalls;
        if (call == failOnCall.load()) throw std::runtime_error("scripted failure on call " + std::to_string(call));
    }
};

using Steps = testsupport::TinyNemotronStepModels;

inline testsupport::TinyNemotronStepOptions stepOptions() {
    testsupport::TinyNemotronStepOptions options;
    options.encoderDim = encoderDim;
    return options;
}

inline std::int64_t firstInt(const coreml::MLFeatureProvider& inputs, const std::string& name) {
    return static_cast<std::int64_t>(testsupport::valuesOf(*inputs.multiArray(name)).at(0));
}

inline std::shared_ptr<MLMultiArray> plusOne(const MLMultiArray& array) {
    auto values = testsupport::valuesOf(array);
    for (auto& value : values) value += 1;
    return testsupport::arrayOf(array.shape(), values, array.dataType());
}

inline std::shared_ptr<coreml::MLModel> makeScriptedEncoder(const EncoderScript& script, std::shared_ptr<CallLog> log,
                                                            const NemotronMultilingualStreamingConfig& config) {
    using testsupport::arrayFeature;
    coreml::MLModelDescription description;
    const std::int64_t frames = script.frames;
    description.outputs = {arrayFeature("encoded", {1, encoderDim, frames}),
                           arrayFeature("cache_len_out", {1}, MLMultiArrayDataType::int32)};
    if (script.projected) description.outputs.push_back(arrayFeature("encoder_proj", {1, frames, projection}));
    if (script.stateful) {
        description.states = {testsupport::stateFeature("cache_channel", config.cacheChannelShape, MLMultiArrayDataType::float32),
                              testsupport::stateFeature("cache_time", config.cacheTimeShape, MLMultiArrayDataType::float32)};
    } else {
        description.outputs.push_back(arrayFeature("cache_channel_out", config.cacheChannelShape));
        description.outputs.push_back(arrayFeature("cache_time_out", config.cacheTimeShape));
    }
    return testsupport::makeFunctionModel(description, [script, log](const coreml::MLFeatureProvider& in,
                                                                     coreml::MLState* state) {
        log->enter();
        const std::int64_t cacheLength = firstInt(in, "cache_len");
        const std::int64_t t = script.frames;
        std::vector<testsupport::TinyNemotronStepModels::Frame> frameScores;
        for (std::int64_t k = 0; k < t; ++k) {
            const std::int64_t s = cacheLength - 1 + k;
            const bool silent = cacheLength - 1 >= script.silentFrom && s < script.silentUntil;
            const auto token = script.tokens.find(s);
            frameScores.push_back(!silent && token != script.tokens.end() ? Steps::word(token->second, stepOptions())
                                                                          : Steps::silence(stepOptions()));
        }
        Dictionary out;
        auto encoded = Steps::encoded(frameScores, MLMultiArrayDataType::float32, stepOptions());
        if (script.encodedOutput == EncodedOutput::frames) {
            out["encoded"] = encoded;
        } else if (script.encodedOutput == EncodedOutput::rank2) {
            out["encoded"] = testsupport::arrayOf({encoderDim, t}, testsupport::valuesOf(*encoded));
        }
        if (script.projected) out["encoder_proj"] = Steps::projection(frameScores, MLMultiArrayDataType::float32);
        out["cache_len_out"] =
            testsupport::arrayOf({1}, {static_cast<double>(cacheLength + t)}, MLMultiArrayDataType::int32);
        if (state != nullptr) {
            auto channel = state->multiArray("cache_channel");
            for (std::int64_t i = 0; i < channel->count(); ++i) channel->dataAs<float>()[i] += 1;
        } else {
            out["cache_channel_out"] = plusOne(*in.multiArray("cache_channel"));
            out["cache_time_out"] = plusOne(*in.multiArray("cache_time"));
        }
        return out;
    });
}

// Counts the predictions of the loaded step bundles (every model read from a bundle) and can
// fail one of them or call a hook; the observer is the process's for the scope.
struct StepCalls {
    CallLog log;
    coreml::MLModel::PredictionObserver previous;

    StepCalls() {
        previous = coreml::MLModel::exchangePredictionObserver(
            [this](const coreml::MLModel& model, const coreml::MLFeatureProvider&, const coreml::MLPredictionOptions&) {
                if (!model.bundleName().empty()) log.enter();
            });
    }
    ~StepCalls() { coreml::MLModel::exchangePredictionObserver(previous); }
    StepCalls(const StepCalls&) = delete;
    StepCalls& operator=(const StepCalls&) = delete;
};

// A loaded recogniser running the script; the folder is written once per directory.
struct ScriptedRecogniser {
    std::unique_ptr<Manager> manager = std::make_unique<Manager>();
    std::shared_ptr<CallLog> encoderCalls = std::make_shared<CallLog>();

    ScriptedRecogniser(const std::filesystem::path& folder, const EncoderScript& script) {
        if (!std::filesystem::exists(folder / "metadata.json")) writeFolder(folder);
        manager->loadModels(folder);
        auto& f = fields();
        f.vadRmsThreshold = 0;
        f.vadHangoverChunks = 2;
        f.rescueRmsThreshold = 0.0025f;
        f.blankRescueEnabled = true;
        auto& m = f.models;
        m.encoder = makeScriptedEncoder(script, encoderCalls, f.config);
        m.encoderPredictionOptions = Manager::makePredictionOptions(m.encoder.get());
        manager->resetStates();  // a state for a stateful encoder
    }

    Manager::Fields& fields() { return testing_inspection::fieldsOf(*manager); }

    static void writeFolder(const std::filesystem::path& folder) {
        testsupport::TinyNemotronMultilingualOptions options;
        options.stepModels = {};
        options.chunkMelFrames = 112;
        options.chunkMs = 1'120;
        options.preEncodeCache = 9;
        options.totalMelFrames = 121;
        options.encoderDim = encoderDim;
        options.framesPerChunk = framesPerChunk;
        testsupport::TinyNemotronMultilingualBundles::write(folder, options);
        Steps::write(folder, stepOptions());
        // A comma among the words, for what has no lexical content.
        const nlohmann::ordered_json vocabulary{{"0", "\u2581w0"}, {"1", "\u2581w1"}, {"2", "\u2581w2"},
                                                {"3", "\u2581w3"}, {"4", ","},        {"5", "<de>"},
                                                {"6", "<fr>"},     {"7", "<en-US>"}};
        std::ofstream(folder / "tokenizer.json", std::ios::binary) << vocabulary.dump();
    }
};

// A token's id and start time (rounded to the 10 ms that tell frames apart); every timing
// spans one 80 ms frame.
struct Timed {
    std::int64_t id;
    double start;
    bool operator==(const Timed&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Timed& t) { return out << t.id << "@" << t.start; }
};

inline std::vector<Timed> timed(const std::vector<TokenTiming>& timings) {
    std::vector<Timed> result;
    for (const auto& timing : timings) {
        EXPECT_NEAR(timing.endTime - timing.startTime, 0.08, 1e-9);
        result.push_back({timing.tokenId, std::round(timing.startTime * 100) / 100});
    }
    return result;
}

// Audio of `chunks` chunks whose 80 ms windows are loud (a 0.1 square wave) where `loud` says,
// quiet (zeros) elsewhere.
inline std::vector<float> windows(const std::vector<bool>& loud) {
    std::vector<float> samples;
    for (const bool isLoud : loud) {
        for (int i = 0; i < 1'280; ++i) samples.push_back(isLoud ? (i % 2 == 0 ? 0.1f : -0.1f) : 0.0f);
    }
    return samples;
}

inline std::vector<float> loudChunks(std::int64_t count) {
    return windows(std::vector<bool>(static_cast<std::size_t>(count * framesPerChunk), true));
}

}  // namespace sonwright::testing_scripted
