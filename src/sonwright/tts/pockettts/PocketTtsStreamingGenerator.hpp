#pragma once
// Everything one PocketTTS synthesis needs to speak its chunks, and the chunk and frame
// loops. Streaming synthesis assembles it from the model store; tests may assemble it from
// any models.
//
//     auto frames = PocketTtsSynthesizer::makeStream(std::move(generator));
//
// Per chunk: normalize, tokenize and embed the text, prefill a fresh key-value cache with the
// voice and the text, then step the flow language model one frame at a time (flow decoder,
// Mimi decoder) until end of speech and its padding, the frame estimate or the cache's room
// runs out. The Mimi state and the noise generator carry across chunks. A value; one
// generation at a time.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "sonwright/tts/pockettts/PocketTtsConstantsBundle.hpp"
#include "sonwright/tts/pockettts/PocketTtsLanguage.hpp"
#include "sonwright/tts/pockettts/PocketTtsLayerKeys.hpp"
#include "sonwright/tts/pockettts/PocketTtsMimiKeys.hpp"
#include "sonwright/tts/pockettts/PocketTtsSynthesizer.hpp"
#include "sonwright/tts/pockettts/PocketTtsVoiceData.hpp"
#include "sonwright/tts/pockettts/SeededRNG.hpp"
#include "platform/Channel.hpp"

namespace sonwright {

class AppLogger;

// The frame loop of one chunk whose text is conditioned into `cache`, shared by the generator
// and sessions: budget min(room, estimate), flow steps until end of speech (a logit strictly
// above −4.0) and framesAfterEos + 2 more steps, the flow decoder and the Mimi decoder per
// frame, `emit(step, samples)` for each. The Mimi state and the noise generator advance in
// place (the generator only when a flow decoder call succeeds). Returns early once `stop` is
// requested, without the exhaustion check; throws the stages' errors and the exhaustion
// failure when the cache set the budget and the end of speech with its padding did not fit.
struct PocketTtsFrameLoop {
    const coreml::MLModel& stepModel;
    const coreml::MLModel& flowModel;
    const coreml::MLModel& mimiModel;
    const PocketTtsLayerKeys& flowlmLayerKeys;
    const PocketTtsMimiKeys& mimiKeys;
    const std::shared_ptr<coreml::MLMultiArray>& bosEmb;  // float32 [32]
    const std::vector<float>& bosEmbedding;               // the first input of split-cache step models
    float temperature;

    // The frames a chunk may take when its conditioning ends at `position`:
    // min(max(0, 512 − position), estimate).
    static int frameBudget(int position, int estimate);
    // After a chunk's loop: when the cache's room set the budget and the end of speech with
    // its padding (`stopOffset` steps) did not fit, processingFailed "PocketTTS generation
    // exhausted the KV cache before completing the text: conditioning ended at position P,
    // capacity 512".
    static void checkExhaustion(int position, int budget, std::optional<int> eosStep, int stopOffset);

    // `eosLabel` starts the end-of-speech log line ("<label> EOS at step <n>").
    void run(PocketTtsSynthesizer::KVCacheState& cache, int estimate, int framesAfterEos, std::string_view eosLabel,
             const AppLogger& logger, PocketTtsSynthesizer::MimiState& mimiState, SeededRNG& rng,
             std::stop_token stop, const std::function<void(int step, std::vector<float> samples)>& emit) const;
};

struct PocketTtsStreamingGenerator {
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    std::shared_ptr<const PocketTtsVoiceData> voiceData;  // prefills every chunk
    std::vector<PocketTtsSynthesizer::TextChunk> chunks;  // in speaking order
    std::shared_ptr<coreml::MLModel> condModel;           // cond_step
    std::shared_ptr<coreml::MLModel> condPrefillModel;    // cond_prefill, or condModel
    bool useCondPrefill = false;
    std::shared_ptr<coreml::MLModel> stepModel;           // flowlm_step
    std::shared_ptr<coreml::MLModel> flowModel;           // the fused flow decoder
    std::shared_ptr<coreml::MLModel> mimiModel;           // the Mimi decoder
    PocketTtsLayerKeys condLayerKeys;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
    PocketTtsLayerKeys flowlmLayerKeys;
    PocketTtsMimiKeys mimiKeys;
    PocketTtsSynthesizer::MimiState mimiState;
    std::shared_ptr<coreml::MLMultiArray> bosEmb;         // float32 [32]
    SeededRNG rng{0};
    int chunkCount = 0;
    float temperature = 0.7F;
    PocketTtsLanguage language = PocketTtsLanguage::english;

    // Sends every frame into `frames` and ends it: normally after the last chunk or once
    // `stop` is requested (checked before each flow step and between chunks), with the first
    // error otherwise. A chunk whose budget the cache set fails unless its end of speech and
    // padding fitted: PocketTTSError processingFailed "PocketTTS generation exhausted the KV
    // cache before completing the text: conditioning ended at position P, capacity 512".
    void generate(platform::Channel<PocketTtsSynthesizer::AudioFrame>& frames, std::stop_token stop);
};

}  // namespace sonwright
