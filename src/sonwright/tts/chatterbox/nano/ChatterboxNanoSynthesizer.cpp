/*
 * Turns a text into samples in one pass: token ids, a prefill over voice, text and start rows, a
 * sampling loop on the stateful decoder, then flow and vocoder. The prefill hands its logits to
 * the first draw and its key and value caches to the decoder's state, so the loop continues where
 * the prefix ended. One random generator is passed through the loop and both later stages, which
 * makes the order of draws part of the result. Everything a request changes is local to
 * synthesize.
 */
#include "sonwright/tts/chatterbox/nano/ChatterboxNanoSynthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_set>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/tts/chatterbox/ChatterboxArrays.hpp"
#include "sonwright/tts/chatterbox/ChatterboxError.hpp"
#include "sonwright/tts/chatterbox/ChatterboxNanoConstants.hpp"
#include "sonwright/tts/chatterbox/ChatterboxStages.hpp"
#include "sonwright/tts/chatterbox/nano/ChatterboxNanoTokenizer.hpp"
#include "sonwright/tts/shared/SplitMix64.hpp"

namespace sonwright {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using C = ChatterboxNanoConstants;
using namespace chatterbox;  // the family's array helpers

constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

// exp(s − max) for every score above −∞ (NaN gives 0), and their sum.
std::vector<float> weightsOf(const std::vector<float>& scores, float& total) {
    // Subtracting the largest score makes the top exponent 0, so finite scores cannot overflow
    // exp: 1000 and 999 give 1 and about 0.37. When no score is above −∞, the weights and the
    // total are all 0.
    float largest = minusInfinity;
    for (const float score : scores) {
        if (score > largest) largest = score;  // NaN never wins
    }
    std::vector<float> weights(scores.size(), 0.0F);
    total = 0.0F;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        if (scores[i] > minusInfinity) {
            weights[i] = std::exp(scores[i] - largest);
            total += weights[i];
        }
    }
    return weights;
}

// A descending order in which NaN counts as the least value, so sorting stays well defined.
float orderKey(float value) { return std::isnan(value) ? minusInfinity : value; }

// Needs 1 ≤ topK ≤ size, which the caller checks. The partial sort works on a copy because
// positions in scores are token ids. With scores 5, 3, 3, 1 and topK 2 the threshold is 3 and
// three scores stay. A NaN fails the comparison and remains, but weightsOf later gives it no
// weight.
void keepTopK(std::vector<float>& scores, std::int64_t topK) {
    std::vector<float> sorted(scores.size());
    std::transform(scores.begin(), scores.end(), sorted.begin(), orderKey);
    const auto kth = sorted.begin() + (topK - 1);
    std::nth_element(sorted.begin(), kth, sorted.end(), std::greater<>());
    const float threshold = *kth;
    for (auto& score : scores) {
        if (score < threshold) score = minusInfinity;
    }
}

void keepTopP(std::vector<float>& scores, float topP) {
    float total = 0.0F;
    const auto weights = weightsOf(scores, total);
    // Only positive weights can reach the threshold; every other index sorts after them, so
    // a cut removes it too. Sorting the few survivors of top-k instead of every score keeps
    // the order (and the result) of a full stable sort.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (weights[i] > 0.0F) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
    float running = 0.0F;
    for (std::size_t position = 0; position < order.size(); ++position) {
        // The score that crosses topP is kept, so at least one survives. Weights 1, 0.6 and 0.4
        // have shares 0.5, 0.3 and 0.2; with topP 0.7 the running sum goes 0.5, 0.8, and the third
        // is cut. If rounding keeps the sum below topP to the end, nothing is cut.
        running += weights[order[position]] / total;
        if (running >= topP) {
            std::vector<bool> kept(scores.size(), false);
            for (std::size_t k = 0; k <= position; ++k) kept[order[k]] = true;
            for (std::size_t i = 0; i < scores.size(); ++i) {
                if (!kept[i]) scores[i] = minusInfinity;
            }
            return;
        }
    }
}

void penalise(std::vector<float>& scores, const std::vector<std::int64_t>& history, float penalty) {
    // A set, so that a token sampled many times is penalised once per step and not once per
    // occurrence.
    const std::unordered_set<std::int64_t> distinct(history.begin(), history.end());
    for (const auto id : distinct) {
        if (id < 0 || id >= static_cast<std::int64_t>(scores.size())) continue;
        auto& score = scores[static_cast<std::size_t>(id)];
        if (!std::isfinite(score)) continue;
        // Dividing a negative score would raise it, so the sign picks the operation. With a
        // penalty of 1.2, 2.4 becomes 2 and −1 becomes −1.2; both get less likely.
        score = score < 0.0F ? score * penalty : score / penalty;
    }
}

}  // namespace

std::int64_t ChatterboxNanoSynthesizer::sample(std::vector<float>& scores, const std::vector<std::int64_t>& history,
                                               float temperature, std::int64_t topK, float topP,
                                               float repetitionPenalty, SplitMix64& rng) {
    const auto count = static_cast<std::int64_t>(scores.size());
    // A temperature of 0 or below leaves the scores unscaled; it does not select the highest
    // score.
    if (temperature > 0.0F && temperature != 1.0F) {
        const float scale = 1.0F / temperature;
        for (auto& score : scores) score *= scale;
    }
    if (topK >= 1 && topK < count) keepTopK(scores, topK);
    if (topP < 1.0F) keepTopP(scores, topP);
    // The penalty comes after both cuts, so it shifts weight among the survivors without changing
    // which tokens survive. Moving it up would change the chosen set and so the output for a given
    // seed.
    if (repetitionPenalty != 1.0F) penalise(scores, history, repetitionPenalty);

    float total = 0.0F;
    const auto weights = weightsOf(scores, total);
    // One number is drawn per call, even when no weight is positive. For weights 1, 0.5 and 0.5
    // and a draw of 0.6, r starts at 1.2, falls to 0.2, then to −0.3, and index 1 is returned.
    float r = total * static_cast<float>(rng.nextUniform());
    std::int64_t lastPositive = -1;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        // Skipping zero weights before testing r matters when the draw is exactly 0: otherwise
        // index 0 would be returned even if it had been cut.
        if (!(weights[i] > 0.0F)) continue;
        lastPositive = static_cast<std::int64_t>(i);
        r -= weights[i];
        if (r <= 0.0F) return lastPositive;
    }
    // Rounding can leave r slightly above 0 after the last weight; the last token with a weight is
    // then taken. With no positive weight at all the result is 0.
    return std::max<std::int64_t>(lastPositive, 0);
}

ChatterboxNanoSynthesizer::ChatterboxNanoSynthesizer(ChatterboxNanoModels models, Dimensions dimensions)
    : models_(std::move(models)), dimensions_(std::move(dimensions)) {}

// Lays out the prefix as conditioning rows, text rows and one start row, in that order. The caller
// must have checked that they fit into prefillLength. Later positions are not written here;
// input_len tells the model how many are in use.
std::shared_ptr<MLMultiArray> ChatterboxNanoSynthesizer::buildPrefillEmbeds(const std::vector<std::int64_t>& textIds) const {
    const auto hidden = dimensions_.tables.hiddenSize;
    auto embeds = MLMultiArray::make({1, dimensions_.prefillLength, hidden}, MLMultiArrayDataType::float32);
    const auto all = floats(*embeds);
    const auto position = [&](std::int64_t index) {
        return all.subspan(static_cast<std::size_t>(index * hidden), static_cast<std::size_t>(hidden));
    };
    const auto& cond = models_.voice->condEmb;
    std::int64_t next = 0;
    for (std::int64_t r = 0; r < cond.rows; ++r) writeCopy(position(next++), cond.row(r));
    for (const auto id : textIds) writeCopy(position(next++), tableRow(models_.tables->textEmb, id, "text id"));
    writeCopy(position(next), tableRow(models_.tables->speechEmb, C::startSpeechToken, "speech token"));
    return embeds;
}

ChatterboxNanoSynthesizer::Result ChatterboxNanoSynthesizer::synthesize(std::string_view text, float temperature,
                                                                        std::int64_t topK, float topP,
                                                                        float repetitionPenalty,
                                                                        std::uint64_t seed) const {
    const auto ids = models_.tokenizer->encode(ChatterboxNanoTokenizer::puncNorm(text));
    const auto conditioning = models_.voice->condEmb.rows;
    const auto idCount = static_cast<std::int64_t>(ids.size());
    // The 1 is the start row. With 512 positions and 100 conditioning rows, 411 ids just fit, and
    // that is the limit the error reports.
    const auto prefixLength = conditioning + idCount + 1;
    if (prefixLength > dimensions_.prefillLength) {
        throw ChatterboxError::textTooLong(idCount, dimensions_.prefillLength - 1 - conditioning);
    }

    Result result;
    const coreml::MLDictionaryFeatureProvider prefillInputs{{"inputs_embeds", buildPrefillEmbeds(ids)},
                                                            {"input_len", int32Scalar(prefixLength)}};
    const auto prefillStart = Clock::now();
    const auto prefillOutputs = models_.prefill->prediction(prefillInputs);
    const auto logits = prefillOutputs->multiArray("logits");
    const auto kvK = prefillOutputs->multiArray("kv_k");
    const auto kvV = prefillOutputs->multiArray("kv_v");
    if (!logits || !kvK || !kvV) throw ChatterboxError::processingFailed("prefill outputs missing");
    auto scores = floatBuffer(*logits);
    result.prefillSeconds = secondsSince(prefillStart);

    auto state = models_.decode->makeState();
    // The decoder never sees the prefix itself; it knows the voice and text only through these
    // caches, so the state must be seeded before the first decode step.
    seedState(*state, *kvK, *kvV, dimensions_.layerCount, dimensions_.layerStateElements);
    const auto decodeStart = Clock::now();
    requireCount(scores, C::outputVocabSize, "prefill logits");

    SplitMix64 rng(seed);
    // Keeps the step positions inside the context. With a context of 1000 and a prefix of 200 at
    // most 799 steps run, and the last one has cur_len 998, unless maxNewTokens is lower.
    const auto maxSteps = std::min<std::int64_t>(dimensions_.maxContext - 1 - prefixLength, C::maxNewTokens);
    const auto promptTokens = static_cast<std::int64_t>(models_.voice->promptTokens.size());
    const auto budget = generationBudget(models_.capacity, promptTokens);
    std::vector<std::int64_t> sampled;
    std::vector<std::int64_t> speech;

    const auto hidden = dimensions_.tables.hiddenSize;
    const auto stepEmbeds = MLMultiArray::make({1, 1, hidden}, MLMultiArrayDataType::float32);
    const auto currentLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    // The provider is built once around these two arrays; each step overwrites their contents in
    // place instead of making new inputs.
    const coreml::MLDictionaryFeatureProvider stepInputs{{"inputs_embeds", stepEmbeds}, {"cur_len", currentLength}};
    const std::vector<std::int64_t> startHistory{C::startSpeechToken};

    for (std::int64_t s = 0;; ++s) {
        // On the first draw the penalty sees the start token; from then on it sees the sampled
        // tokens alone.
        const auto token = sample(scores, sampled.empty() ? startHistory : sampled, temperature, topK, topP,
                                  repetitionPenalty, rng);
        sampled.push_back(token);
        if (token == C::stopSpeechToken) {
            result.decodeSteps = s + 1;
            break;
        }
        // A token outside the speech vocabulary is not spoken, yet it stays in the penalty history
        // and is fed back to the decoder like the others.
        if (token < C::speechVocabSize) speech.push_back(token);
        const auto spoken = static_cast<std::int64_t>(speech.size());
        if (spoken > budget) throw ChatterboxError::generationTooLong(spoken, budget);

        writeCopy(floats(*stepEmbeds), tableRow(models_.tables->speechEmb, token, "speech token"));
        // Counts the positions already in the cache: the first sampled token goes in right after
        // the prefix, at prefixLength.
        int32s(*currentLength)[0] = static_cast<std::int32_t>(prefixLength + s);
        const auto outputs = models_.decode->prediction(stepInputs, *state);
        const auto stepLogits = outputs->multiArray("logits");
        if (!stepLogits) throw ChatterboxError::processingFailed("decode outputs missing");
        scores = floatBuffer(*stepLogits);
        requireCount(scores, C::outputVocabSize, "decode logits");
        // Reaching the step limit without a stop token is no error; the speech gathered so far is
        // still rendered.
        if (s + 1 == maxSteps) {
            result.decodeSteps = maxSteps;
            break;
        }
    }
    result.decodeSeconds = secondsSince(decodeStart);
    if (speech.empty()) throw ChatterboxError::processingFailed("no speech tokens generated");

    // Added after the emptiness check, so silence alone cannot pass for speech. The count taken
    // next includes it.
    speech.insert(speech.end(), C::silenceTokenCount, C::silenceToken);
    result.tokenCount = static_cast<std::int64_t>(speech.size());
    const ChatterboxStages stages{*models_.flow, *models_.vocoder, *models_.voice, flowTokenBucket(models_.capacity),
                                  melFrameBucket(models_.capacity)};
    const auto flowStart = Clock::now();
    // Flow has to run before the vocoder for the random numbers too: both draw from the generator
    // the loop has already advanced.
    const auto mel = stages.runFlow(speech, rng);
    result.flowSeconds = secondsSince(flowStart);
    const auto vocoderStart = Clock::now();
    // Two mel frames are asked for per token, silence included: 50 spoken tokens and 3 of silence
    // make 106 frames.
    result.samples = stages.runVocoder(*mel, 2 * result.tokenCount, rng);
    result.vocoderSeconds = secondsSince(vocoderStart);
    return result;
}

}  // namespace sonwright
