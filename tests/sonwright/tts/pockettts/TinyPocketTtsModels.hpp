/*
 * Replaces the four PocketTTS models with small functions whose results can be worked out by hand,
 * and wires them into a generator or a session setup. The step puts its call number into its
 * output, the flow decoder adds that to the noise and the Mimi decoder repeats the sum, so each
 * sample shows which step and which noise it came from. The step and flow functions keep a pointer
 * to the object that made them, for its counters and script. That object must outlive the models
 * and whatever runs them.
 */
#pragma once
// In-process stand-ins of the four PocketTTS models for the generation and session tests:
// scripted end-of-speech logits, deterministic outputs, counted calls.

#include <atomic>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "coreml/MLModelDescription.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/tts/pockettts/PocketTtsFrameStream.hpp"
#include "sonwright/tts/pockettts/PocketTtsSession.hpp"
#include "sonwright/tts/pockettts/PocketTtsStreamingGenerator.hpp"
#include "sonwright/tts/pockettts/PocketTtsSynthesizer.hpp"
#include "support/FunctionModel.hpp"
#include "support/SentencePieceModelWriter.hpp"

namespace sonwright::tinymodels {

using coreml::MLMultiArray;
using testsupport::arrayFeature;
using testsupport::arrayOf;
using Synth = PocketTtsSynthesizer;
using ModelKind = PocketTtsLayerKeys::ModelKind;

// The conditioner and the step both declare this shape for the cache they take and the cache they
// give, since the output of one call is the input of the next.
inline const MLMultiArray::Shape cacheShape = {2, 1, 512, 16, 64};
inline constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// What a frame stream gave: its frames, and the error that ended it.
struct Spoken {
    // The frames that came before an error are kept. The error is null when the stream ended
    // normally.
    std::vector<Synth::AudioFrame> frames;
    std::exception_ptr error;

    // A pointer to member picks the field, so one function serves each integer field of a frame.
    std::vector<int> field(int Synth::AudioFrame::*member) const {
        std::vector<int> values;
        for (const auto& frame : frames) values.push_back(frame.*member);
        return values;
    }
    std::vector<int> utterances() const {
        std::vector<int> values;
        // A frame without an utterance becomes -1, which keeps it apart from utterance 0 in a
        // plain list of integers.
        for (const auto& frame : frames) values.push_back(frame.utteranceIndex.value_or(-1));
        return values;
    }
    std::vector<float> samples() const {
        std::vector<float> all;
        for (const auto& frame : frames) all.insert(all.end(), frame.samples.begin(), frame.samples.end());
        return all;
    }
};

// Reads the stream to its end.
inline Spoken drain(PocketTtsFrameStream& stream) {
    // An empty result from the stream ends the loop. Whatever it throws is stored instead of
    // passed on, so a test can check both the frames and the failure.
    Spoken spoken;
    try {
        while (auto frame = stream.next()) spoken.frames.push_back(std::move(*frame));
    } catch (...) {
        spoken.error = std::current_exception();
    }
    return spoken;
}

// One-layer stand-ins of the four models. The conditioner and the step pass the cache through
// untouched and advance the position by one; the step's end-of-speech logit comes from
// `logit(call)`, its transformer output is the call number; the flow decoder adds the
// transformer output's first value to the noise it is given; the Mimi decoder repeats the
// latent sixty times.
struct TinyModels {
    // Called with the zero-based number of the step call. Replace it before the models run to
    // script where speech ends.
    std::function<float(int call)> logit = [](int) { return -10.0F; };
    // Compared with the zero-based call number, so 0 fails the first call and -1 matches none.
    int failAtStep = -1;  // the step call that throws, if any
    std::atomic<int> stepCalls = 0;
    std::atomic<int> flowCalls = 0;
    // Guards the noises below. The counters above are atomic and need no lock.
    std::mutex mutex;
    std::vector<std::vector<float>> noises;  // latent_init of every flow call

    // The output names are those described for both models that call this. A position of 5 comes
    // out as 6.
    static void passCache(const coreml::MLFeatureProvider& in, coreml::MLDictionaryFeatureProvider::Dictionary& out) {
        out.emplace("new_cache_1", in.multiArray("cache0"));
        out.emplace("pos_0", arrayOf({1}, {in.multiArray("position0")->value(0).doubleValue() + 1}));
    }

    std::shared_ptr<coreml::MLModel> conditioner() {
        // One conditioning row is taken per call and its values are ignored; only the cache and
        // the position matter.
        coreml::MLModelDescription d;
        d.inputs = {arrayFeature("conditioning", {1, 1, 1024}), arrayFeature("cache0", cacheShape),
                    arrayFeature("position0", {1})};
        d.outputs = {arrayFeature("new_cache_1", cacheShape), arrayFeature("pos_0", {1})};
        return testsupport::makeFunctionModel(d, [](const coreml::MLFeatureProvider& in, coreml::MLState*) {
            coreml::MLDictionaryFeatureProvider::Dictionary out;
            passCache(in, out);
            return out;
        });
    }

    std::shared_ptr<coreml::MLModel> step() {
        coreml::MLModelDescription d;
        d.inputs = {arrayFeature("sequence", {1, 1, 32}), arrayFeature("bos_emb", {32}), arrayFeature("cache0", cacheShape),
                    arrayFeature("position0", {1})};
        d.outputs = {arrayFeature("new_cache_1", cacheShape), arrayFeature("pos_0", {1}),
                     arrayFeature("hidden", {1, 1, 1024}), arrayFeature("eos", {1, 1, 1})};
        return testsupport::makeFunctionModel(d, [this](const coreml::MLFeatureProvider& in, coreml::MLState*) {
            // The counter is raised before the failure check, so a call that throws is counted as
            // well.
            const int call = stepCalls++;
            if (call == failAtStep) throw std::runtime_error("step model failed");
            coreml::MLDictionaryFeatureProvider::Dictionary out;
            passCache(in, out);
            // All 1024 values are the call number. The flow decoder reads just the first, so on
            // the third call, number 2, a noise of 0.5 becomes a latent of 2.5.
            out.emplace("hidden", arrayOf({1, 1, 1024}, std::vector<double>(1024, call)));
            out.emplace("eos", arrayOf({1, 1, 1}, {logit(call)}));
            return out;
        });
    }

    // The caller can choose the output's name. It is captured by value because the model outlives
    // this call.
    std::shared_ptr<coreml::MLModel> flowDecoder(std::string outputName = "latent_final") {
        coreml::MLModelDescription d;
        d.inputs = {arrayFeature("transformer_out", {1, 1024}), arrayFeature("latent_init", {1, 32})};
        return testsupport::makeFunctionModel(d, [this, outputName](const coreml::MLFeatureProvider& in, coreml::MLState*) {
            ++flowCalls;
            const float* noise = in.multiArray("latent_init")->dataAs<float>();
            const float first = in.multiArray("transformer_out")->dataAs<float>()[0];
            std::vector<double> latent;
            for (int i = 0; i < 32; ++i) latent.push_back(noise[i] + first);
            {
                // The lock covers only the append, so the arithmetic runs outside it.
                std::lock_guard lock(mutex);
                noises.emplace_back(noise, noise + 32);
            }
            coreml::MLDictionaryFeatureProvider::Dictionary out;
            out.emplace(outputName, arrayOf({1, 32}, latent));
            return out;
        });
    }

    // Static because it uses no counter or script. The index runs through the 32 latent values
    // again and again: 1920 / 32 = 60 times.
    static std::shared_ptr<coreml::MLModel> mimi() {
        coreml::MLModelDescription d;
        d.inputs = {arrayFeature("latent", {1, 32})};
        d.outputs = {arrayFeature("audio", {1, 1, 1920})};
        return testsupport::makeFunctionModel(d, [](const coreml::MLFeatureProvider& in, coreml::MLState*) {
            const float* latent = in.multiArray("latent")->dataAs<float>();
            std::vector<double> audio;
            for (int i = 0; i < 1920; ++i) audio.push_back(latent[i % 32]);
            coreml::MLDictionaryFeatureProvider::Dictionary out;
            out.emplace("audio", arrayOf({1, 1, 1920}, audio));
            return out;
        });
    }

    // A generator over these models speaking `texts`, one chunk each, with a voice whose
    // cache snapshot ends at `voicePosition`.
    PocketTtsStreamingGenerator generator(std::vector<std::string> texts, std::uint64_t seed = 7, int voicePosition = 1) {
        PocketTtsStreamingGenerator g;
        // The embedding values are constant, so the inputs are predictable. The second vector is
        // four rows of 1024, the width of one conditioning input, and the tokenizer's three pieces
        // have ids 0 to 2.
        auto constants = std::make_shared<PocketTtsConstantsBundle>(PocketTtsConstantsBundle{
            std::vector<float>(32, 0.25F), std::vector<float>(4 * 1024, 0.5F),
            SentencePieceTokenizer(testsupport::bytesOf(
                testsupport::SentencePieceModelWriter().piece("\u2581", -1).piece("a", -2).piece("b", -3).data())),
            std::nullopt});
        g.constants = constants;
        PocketTtsVoiceData voice;
        // 2048 is 2 x 16 x 64, the cache values of a single position. The position is set
        // separately, so a test can place the voice further along without supplying more data.
        voice.cacheSnapshot = PocketTtsVoiceCacheSnapshot{{{std::vector<float>(2048, 0.0F), voicePosition}}, 1};
        g.voiceData = std::make_shared<const PocketTtsVoiceData>(voice);
        for (auto& text : texts) g.chunks.push_back({std::move(text), false});
        g.condModel = conditioner();
        // One model plays both conditioning roles.
        g.condPrefillModel = g.condModel;
        g.stepModel = step();
        g.flowModel = flowDecoder();
        g.mimiModel = mimi();
        // The keys are read from the models' descriptions, so the models have to be set first. The
        // layer count of 1 matches the single cache and position they describe.
        g.condLayerKeys = PocketTtsLayerKeys::discover(g.condModel->modelDescription(), ModelKind::conditioner, 1, "c");
        g.flowlmLayerKeys = PocketTtsLayerKeys::discover(g.stepModel->modelDescription(), ModelKind::flowLM, 1, "s");
        g.mimiKeys = PocketTtsMimiKeys::discover(*g.mimiModel);
        g.bosEmb = Synth::createBosEmbedding(constants->bosEmbedding);
        g.rng = SeededRNG(seed);
        // Taken after the chunks are filled, or it would be 0.
        g.chunkCount = static_cast<int>(g.chunks.size());
        return g;
    }

    // A session setup over these models, its voice cache at `voicePosition`.
    PocketTtsSession::Setup session(std::uint64_t seed = 7, int voicePosition = 1) {
        // A generator without texts supplies the models, keys and constants. They are shared
        // pointers or copies, so they remain valid when it goes, and the models still report to
        // this object's counters.
        auto g = generator({}, seed, voicePosition);
        PocketTtsSession::Setup s;
        s.condModel = g.condModel;
        s.condPrefillModel = g.condModel;
        s.stepModel = g.stepModel;
        s.flowModel = g.flowModel;
        s.mimiModel = g.mimiModel;
        s.condLayerKeys = g.condLayerKeys;
        s.flowlmLayerKeys = g.flowlmLayerKeys;
        s.mimiKeys = g.mimiKeys;
        // The snapshot is expanded into a full cache here, while the generator carries the voice
        // data itself. The dereference relies on the generator having set a snapshot.
        s.voiceKVSnapshot = Synth::kvCacheStateFromSnapshot(*g.voiceData->cacheSnapshot, 1, false);
        s.constants = g.constants;
        s.bosEmb = g.bosEmb;
        // The voice already occupies part of the 512 cache positions, so the token limit depends
        // on where it ends.
        s.maxTokensPerChunk = Synth::effectiveMaxTokensPerChunk(512, voicePosition);
        s.voiceCachePosition = voicePosition;
        // Seeded afresh with the same number, so the session's random sequence starts where a
        // generator's with that seed does.
        s.rng = SeededRNG(seed);
        return s;
    }
};

}  // namespace sonwright::tinymodels
