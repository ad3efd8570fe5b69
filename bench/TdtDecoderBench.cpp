// Overhead of the TDT decoder's model calls on the tiny compiled TDT bundles, against bare
// predictions of the same models measured in the same run.
//
//  BM_JointCall      one joint evaluation through TdtModelInference::runJointPrepared
//                    (frame copy, prefetch, output backings, decision checks) vs a bare
//                    MLModel::prediction on prepared inputs.
//  BM_DecoderCall    one prediction-network run as the decoder makes it (dictionary
//                    provider, h/c written in place through backings, state update) vs a bare
//                    prediction on prepared inputs.
//  BM_DecodeWindow   decodeWithTimings over a full 187-frame window holding 94 tokens; counts
//                    model calls per second against the same calls made bare.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "PairedTimes.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "sonwright/asr/parakeet/tdt/AsrModels.hpp"
#include "sonwright/asr/parakeet/tdt/decoder/TdtDecoderV3.hpp"
#include "sonwright/shared/ANEMemoryUtils.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyTdtBundles.hpp"
#include "support/TinyTdtModels.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonwright::ANEMemoryUtils;

// This length sizes the encoder array, wraps the frame index in the joint benchmark and sets the
// number of bare joint calls in the window benchmark, so the three stay in step.
constexpr std::int64_t kFrames = 187;

// Holds what the benchmarks share: the compiled bundles on disk, the models loaded from them and
// one encoder output. The directory is declared first and is therefore destroyed last, after the
// models that were loaded from it.
struct Fixture {
    testsupport::TemporaryDirectory directory;
    sonwright::AsrModels models;
    std::shared_ptr<MLMultiArray> encoder;

    Fixture() {
        // Bundles and vocabulary must both be written before loadLocal reads the directory.
        testsupport::TinyTdtBundles::write(directory / "models");
        directory.writeFile("models/parakeet_vocab.json", testsupport::TinyTdtBundles::vocabularyJson(8192));
        models = sonwright::AsrModels::loadLocal(directory / "models", sonwright::AsrModelVersion::v3);
        encoder = MLMultiArray::make({1, 1024, kFrames}, MLMultiArrayDataType::float32);
        // Only even frames are written, 0 to 186, which makes 94 frames and matches the 94 tokens
        // of the window. Frame f carries the codec value of 100 + f in all 1,024 channels, so the
        // values run from 100 to 286.
        for (std::int64_t f = 0; f < kFrames; f += 2) {
            for (std::int64_t h = 0; h < 1024; ++h) encoder->setValue({0, h, f}, testsupport::TinyTdtCodec::valueOf(100 + f));
        }
    }
};

// Built on the first call and then reused, so the bundles are written and loaded once per process.
// Each benchmark calls it ahead of its timed loop, which keeps that cost out of the figures.
Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// Expects both times in seconds per call and scales them to microseconds. The ratio is above 1
// when the decoder's path is slower than the bare prediction.
void report(benchmark::State& state, double measured, double baseline) {
    state.counters["usPerCall"] = measured * 1e6;
    state.counters["baselineUsPerCall"] = baseline * 1e6;
    state.counters["timeVsBaseline"] = measured / baseline;
}

void BM_JointCall(benchmark::State& state) {
    auto& f = fixture();
    const auto& joint = *f.models.joint;
    const sonwright::EncoderFrameView view(f.encoder, kFrames, 1024);
    // The input arrays are created once and reused by every call, as are the three result arrays
    // below, so the measured loop does not pay for allocating them.
    const sonwright::ReusableJointInputProvider input(
        ANEMemoryUtils::createAlignedArray({1, 1024, 1}, MLMultiArrayDataType::float32, true),
        ANEMemoryUtils::createAlignedArray({1, 640, 1}, MLMultiArrayDataType::float32, true));
    const auto id = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
    const auto probability = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::float32);
    const auto duration = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
    sonwright::TdtModelInference inference;
    // The bare inputs have the same shapes and types as the prepared ones, and no output arrays
    // are supplied for the bare call.
    const coreml::MLDictionaryFeatureProvider bare{{"encoder_step", MLMultiArray::make({1, 1024, 1}, MLMultiArrayDataType::float32)},
                                                   {"decoder_step", MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32)}};
    constexpr int calls = 2000;
    double measured = 0, baseline = 0;
    // Both times are overwritten in each iteration, so the counters show the last one and the
    // earlier iterations act as warm-up.
    for (auto _ : state) {
        baseline = benchsupport::secondsPer(calls, [&](int) { benchmark::DoNotOptimize(joint.prediction(bare)); });
        measured = benchsupport::secondsPer(calls, [&](int i) {
            // The 2,000 calls outnumber the 187 frames, so the remainder keeps the index within 0
            // to 186; the window is walked ten times and then 130 frames more.
            benchmark::DoNotOptimize(inference.runJointPrepared(view, i % kFrames, joint, input, id, probability, duration, false));
        });
    }
    report(state, measured, baseline);
}

void BM_DecoderCall(benchmark::State& state) {
    auto& f = fixture();
    const auto& decoder = *f.models.decoder;
    auto decoderState = sonwright::TdtDecoderState::make(2);
    const auto targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    const auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    // One target token is passed per call, matching the 1 × 1 targets array.
    length->setValue(0, 1);
    const coreml::MLDictionaryFeatureProvider bare{{"targets", targets}, {"target_length", length},
                                                   {"h_in", decoderState.hiddenState}, {"c_in", decoderState.cellState}};
    coreml::MLPredictionOptions options;
    constexpr int calls = 2000;
    double measured = 0, baseline = 0;
    for (auto _ : state) {
        baseline = benchsupport::secondsPer(calls, [&](int) { benchmark::DoNotOptimize(decoder.prediction(bare)); });
        measured = benchsupport::secondsPer(calls, [&](int i) {
            // A new token each call, as in real decoding. With 2,000 calls the ids stay between 0
            // and 1,999, well inside the 8,192-entry vocabulary.
            targets->setValue(0, i % 8000);
            // The provider is rebuilt inside the timed loop on purpose, since that is part of the
            // overhead being measured. It also picks up whichever state arrays decoderState holds
            // after the previous update.
            const coreml::MLDictionaryFeatureProvider inputs{{"targets", targets}, {"target_length", length},
                                                             {"h_in", decoderState.hiddenState},
                                                             {"c_in", decoderState.cellState}};
            // The output backings are the same arrays that serve as h_in and c_in, so the new
            // state is written over the old one.
            options.outputBackings = {{"h_out", decoderState.hiddenState}, {"c_out", decoderState.cellState}};
            const auto outputs = decoder.prediction(inputs, options);
            // The update must follow the prediction and precede the next call, which reads its
            // inputs from this state.
            decoderState.update(*outputs);
            benchmark::DoNotOptimize(outputs->multiArray("decoder"));
        });
    }
    report(state, measured, baseline);
}

void BM_DecodeWindow(benchmark::State& state) {
    auto& f = fixture();
    const auto& decoderModel = *f.models.decoder;
    const auto& jointModel = *f.models.joint;
    sonwright::TdtDecoderV3 decoder(sonwright::ASRConfig::defaultConfig());
    const coreml::MLDictionaryFeatureProvider bareJoint{
        {"encoder_step", MLMultiArray::make({1, 1024, 1}, MLMultiArrayDataType::float32)},
        {"decoder_step", MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32)}};
    auto bareState = sonwright::TdtDecoderState::make(2);
    const auto targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    const auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    const coreml::MLDictionaryFeatureProvider bareDecoder{{"targets", targets}, {"target_length", length},
                                                          {"h_in", bareState.hiddenState}, {"c_in", bareState.cellState}};
    double measured = 0, baseline = 0;
    std::size_t calls = 0;
    for (auto _ : state) {
        // A fresh state for every iteration makes each decode start from the same point. It is
        // made before the clock starts, so its allocation is not timed.
        auto decoderState = sonwright::TdtDecoderState::make(2);
        const auto start = Clock::now();
        const auto hypothesis = decoder.decodeWithTimings(f.encoder, kFrames, kFrames, decoderModel, jointModel,
                                                          decoderState, {});
        measured = std::chrono::duration<double>(Clock::now() - start).count();
        // With 94 tokens this gives 95 decoder calls, and with 187 joint calls a total of 282.
        const std::size_t decoderCalls = hypothesis.ySequence.size() + 1;  // priming plus one per token
        const std::size_t jointCalls = kFrames;                            // one per frame: every step advances one
        calls = decoderCalls + jointCalls;
        // The baseline runs after the decode because its call count comes from the hypothesis. The
        // whole set of calls is one unit, so the result is seconds per window, the same unit as
        // the measured time.
        baseline = benchsupport::secondsPer(1, [&](int) {
            for (std::size_t i = 0; i < decoderCalls; ++i) benchmark::DoNotOptimize(decoderModel.prediction(bareDecoder));
            for (std::size_t i = 0; i < jointCalls; ++i) benchmark::DoNotOptimize(jointModel.prediction(bareJoint));
        });
    }
    // Both rates divide the same call count by their own time, so timeVsBaseline is also the bare
    // rate divided by the decoder's rate.
    state.counters["callsPerSecond"] = static_cast<double>(calls) / measured;
    state.counters["baselineCallsPerSecond"] = static_cast<double>(calls) / baseline;
    state.counters["timeVsBaseline"] = measured / baseline;
}

}  // namespace

// The time column of the benchmark covers the baseline and measured blocks together; the counters
// are the figures that separate them.
BENCHMARK(BM_JointCall)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderCall)->Iterations(3)->Unit(benchmark::kMillisecond);
// Each iteration decodes just one window, against 2,000 calls per block above, hence more
// iterations; the counters still come from the last.
BENCHMARK(BM_DecodeWindow)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
