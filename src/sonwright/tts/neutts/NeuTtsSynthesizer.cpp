/*
 * Runs one request from text to samples: checks and prompt first, then one prefill pass, a
 * token-by-token decode loop and a single codec pass. The prefill's last scores give the first
 * token and its caches fill the decode state, so the loop starts right behind the prompt. From
 * then on each decode call extends that state and yields the scores for the next draw, which makes
 * the order of calls binding. State, generator and arrays are local to the call, and the three
 * stages are timed separately.
 */
#include "sonwright/tts/neutts/NeuTtsSynthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "coreml/MLState.hpp"
#include "sonwright/shared/Elapsed.hpp"
#include "sonwright/tts/neutts/NeuTtsBpeTokenizer.hpp"
#include "sonwright/tts/neutts/NeuTtsPrompt.hpp"
#include "sonwright/tts/shared/SplitMix64.hpp"
#include "sonwright/tts/shared/SynthesisArrays.hpp"

namespace sonwright {

using SynthesisError = NeuTtsSynthesizer::SynthesisError;

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

// A refused output or cache as the family reports it: a named cache or state buffer by its
// name, an element type as "unexpected dataType <code>".
void refuse(const ArrayRefusal& refusal) {
    // Every path throws, so control does not return to the helper that reported the refusal. A
    // named array takes precedence over the reason.
    if (!refusal.array.empty()) throw SynthesisError::missingOutput(refusal.array);
    if (refusal.reason == ArrayRefusal::Reason::dataType) {
        throw SynthesisError::missingOutput("unexpected dataType " + std::to_string(refusal.dataTypeCode));
    }
    throw SynthesisError::missingOutput(refusal.text);
}

// The values land in a vector of their own, so the scores stay usable after the model's output
// object is gone.
std::vector<float> floatBuffer(const MLMultiArray& array) { return SynthesisArrays::floatBuffer(array, refuse); }

std::shared_ptr<MLMultiArray> requiredArray(const coreml::MLFeatureProvider& outputs, const std::string& name) {
    auto array = outputs.multiArray(name);
    if (!array) throw SynthesisError::missingOutput(name);
    return array;
}

std::int32_t* int32s(const MLMultiArray& array) { return array.dataAs<std::int32_t>(); }

}  // namespace

SynthesisError SynthesisError::missingOutput(const std::string& name) {
    return SynthesisError(Kind::missingOutput, "Model output '" + name + "' missing or has unexpected type", name);
}

SynthesisError SynthesisError::noSpeechGenerated() {
    return SynthesisError(Kind::noSpeechGenerated, "The language model produced no speech tokens");
}

SynthesisError SynthesisError::noCandidate() {
    return SynthesisError(Kind::noCandidate, "No token could be drawn: every score is excluded or not a number");
}

SynthesisError SynthesisError::invalidTopK(std::int64_t k) {
    return SynthesisError(Kind::invalidTopK, "topK must be at least 1 (got " + std::to_string(k) + ")");
}

NeuTtsSynthesizer::NeuTtsSynthesizer(NeuTtsModels models, Dimensions dimensions)
    : models_(std::move(models)), dimensions_(dimensions) {}

NeuTtsSynthesizer::Result NeuTtsSynthesizer::synthesize(std::string_view text, std::string_view speaker,
                                                        std::string_view emotion, float temperature,
                                                        std::int64_t topK, std::uint64_t seed) const {
    if (topK < 1) throw SynthesisError::invalidTopK(topK);
    const auto& speakers = NeuTtsConstants::speakers;
    // The name becomes part of a file path below, so only listed speakers get that far.
    if (std::find(speakers.begin(), speakers.end(), speaker) == speakers.end()) {
        throw NeuTtsPrompt::PromptError::unknownSpeaker(std::string(speaker));
    }
    const auto& tokenizer = *models_.tokenizer;
    const auto reference =
        NeuTtsPrompt::SpeakerReference::load(models_.repoDir / "samples" / (std::string(speaker) + ".json"));
    const auto ids = NeuTtsPrompt::buildIds(tokenizer, text, reference, emotion);
    const auto promptLength = static_cast<std::int64_t>(ids.size());
    // Looked up before the prefill, so that a tokenizer without this token fails before any model
    // has run.
    const auto endId = NeuTtsPrompt::special(tokenizer, "<|SPEECH_GENERATION_END|>");

    Result result;
    const auto prefillStart = Clock::now();
    const auto inputIds = MLMultiArray::make({1, NeuTtsConstants::prefillLength}, MLMultiArrayDataType::int32);
    // The window has a fixed length, so the rest stays zero: a 543-id prompt leaves 225 zeros, and
    // `input_len` tells the model where the prompt ends.
    std::fill_n(int32s(*inputIds), NeuTtsConstants::prefillLength, 0);
    std::transform(ids.begin(), ids.end(), int32s(*inputIds), [](std::int64_t id) { return static_cast<std::int32_t>(id); });
    const auto inputLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    int32s(*inputLength)[0] = static_cast<std::int32_t>(promptLength);
    const auto prefillOutputs =
        models_.prefill->prediction(coreml::MLDictionaryFeatureProvider{{"input_ids", inputIds}, {"input_len", inputLength}});
    const auto logitsLast = prefillOutputs->multiArray("logits_last");
    const auto kvK = prefillOutputs->multiArray("kv_k");
    const auto kvV = prefillOutputs->multiArray("kv_v");
    if (!logitsLast || !kvK || !kvV) throw SynthesisError::missingOutput("logits_last/kv_k/kv_v");
    result.prefillSeconds = secondsSince(prefillStart);

    const auto state = models_.decode->makeState();
    // Must come before the first decode call, which continues from these caches instead of seeing
    // the prompt again.
    SynthesisArrays::seedState(*state, *kvK, *kvV,
                               {.layerCount = dimensions_.layerCount,
                                .layerElements = dimensions_.layerCacheValues,
                                .singlePrecisionCaches = true},
                               refuse);

    const auto decodeStart = Clock::now();
    SplitMix64 rng(seed);
    auto logits = floatBuffer(*logitsLast);
    // Two one-element inputs rewritten in place for every step.
    const auto token = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    const auto position = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    // A 543-id prompt leaves 2,048 - 1 - 543 = 1,504 draws. Since a prompt has at most 768 ids, at
    // least 1,279 remain.
    const auto budget = NeuTtsConstants::maxContext - 1 - promptLength;
    std::vector<std::int64_t> drawn;
    while (true) {
        // The size counts earlier draws only, because the new id is pushed after sampling.
        const auto excluding =
            static_cast<std::int64_t>(drawn.size()) < NeuTtsConstants::minNewTokens ? std::optional(endId) : std::nullopt;
        const auto id = sampleTopK(logits, topK, temperature, excluding, rng);
        drawn.push_back(id);
        // Tested after the push, so the last token is counted, but before the decode call, so it
        // is not fed to the model.
        if (id == endId || static_cast<std::int64_t>(drawn.size()) >= budget) break;
        int32s(*token)[0] = static_cast<std::int32_t>(id);
        // Positions count from zero. After a 543-id prompt (positions 0 to 542) the first drawn
        // token gets 543 + 1 - 1 = 543.
        int32s(*position)[0] = static_cast<std::int32_t>(promptLength + static_cast<std::int64_t>(drawn.size()) - 1);
        const auto outputs =
            models_.decode->prediction(coreml::MLDictionaryFeatureProvider{{"input_ids", token}, {"cur_len", position}}, *state);
        logits = floatBuffer(*requiredArray(*outputs, "logits"));
    }
    result.decodeSeconds = secondsSince(decodeStart);
    result.generatedTokenCount = static_cast<std::int64_t>(drawn.size());

    const auto codes = NeuTtsPrompt::extractCodes(tokenizer, drawn);
    if (codes.empty()) throw SynthesisError::noSpeechGenerated();
    result.codeCount = static_cast<std::int64_t>(codes.size());
    const auto codecStart = Clock::now();
    result.samples = decodeCodes(codes);
    result.codecSeconds = secondsSince(codecStart);
    return result;
}

// The input is as long as the codes, without padding. Beyond the cap the tail is dropped: of 2,500
// codes the first 2,000 are spoken.
std::vector<float> NeuTtsSynthesizer::decodeCodes(const std::vector<std::int64_t>& codes) const {
    const auto count = std::min<std::int64_t>(static_cast<std::int64_t>(codes.size()), NeuTtsConstants::maxCodecCodes);
    const auto input = MLMultiArray::make({1, count}, MLMultiArrayDataType::int32);
    std::transform(codes.begin(), codes.begin() + count, int32s(*input),
                   [](std::int64_t code) { return static_cast<std::int32_t>(code); });
    const auto outputs = models_.codec->prediction(coreml::MLDictionaryFeatureProvider{{"codes", input}});
    return floatBuffer(*requiredArray(*outputs, "audio"));
}

std::int64_t NeuTtsSynthesizer::sampleTopK(std::span<const float> logits, std::int64_t k, float temperature,
                                           std::optional<std::int64_t> excluding, SplitMix64& rng) {
    if (k < 1) throw SynthesisError::invalidTopK(k);
    const auto slotCount = static_cast<std::size_t>(std::min<std::int64_t>(k, static_cast<std::int64_t>(logits.size())));
    if (slotCount == 0) throw SynthesisError::noCandidate();

    constexpr float empty = -std::numeric_limits<float>::infinity();
    std::vector<float> scores(slotCount, empty);
    std::vector<std::int64_t> ids(slotCount, -1);
    // All slots start at -inf, so any of them could be the weakest; starting with slot 0 makes
    // them fill in order.
    std::size_t weakest = 0;
    for (std::size_t id = 0; id < logits.size(); ++id) {
        const float score = logits[id];
        if (excluding && static_cast<std::int64_t>(id) == *excluding) continue;
        // Negated on purpose: every comparison with NaN is false, so a NaN score is skipped here,
        // which `score <= scores[weakest]` would not do.
        if (!(score > scores[weakest])) continue;
        scores[weakest] = score;
        ids[weakest] = static_cast<std::int64_t>(id);
        weakest = 0;
        // Rescans only after an entry. With k = 2 and scores {1, 3, 2}, 1 takes slot 0, 3 takes
        // slot 1, then 2 replaces 1, leaving ids {2, 1}.
        for (std::size_t j = 1; j < slotCount; ++j) {
            if (scores[j] < scores[weakest]) weakest = j;
        }
    }
    // Slots fill from slot 0 upward, so the filled ones are a prefix.
    const auto filled = static_cast<std::size_t>(std::count_if(ids.begin(), ids.end(), [](auto id) { return id >= 0; }));
    if (filled == 0) throw SynthesisError::noCandidate();

    const float best = *std::max_element(scores.begin(), scores.end());
    const float inverseTemperature = 1.0f / std::max(temperature, 1e-6f);
    std::vector<float> weights(slotCount, 0.0f);
    float sum = 0.0f;
    for (std::size_t j = 0; j < filled; ++j) {
        // Subtracting the best score keeps finite exponents at or below 0, so exp cannot overflow
        // and the best weight is 1. Scores {2, 3} at temperature 1 give about {0.368, 1}.
        weights[j] = std::exp((scores[j] - best) * inverseTemperature);
        sum += weights[j];
    }
    // Finite scores always sum to at least 1 at an ordinary temperature. An infinite best score
    // gives inf - inf = NaN, and the negated test catches that as well.
    if (!(sum > 0.0f)) return ids[0];

    float u = static_cast<float>(rng.nextUniform());
    for (std::size_t j = 0; j < filled; ++j) {
        // With weights {0.368, 1} and u = 0.5, slot 0 leaves about 0.231 and slot 1 takes it below
        // zero, so slot 1 is drawn.
        u -= weights[j] / sum;
        if (u <= 0.0f) return ids[j];
    }
    // Rounding in the subtractions can leave u slightly above zero after the last slot.
    return ids[filled - 1];
}

}  // namespace sonwright
