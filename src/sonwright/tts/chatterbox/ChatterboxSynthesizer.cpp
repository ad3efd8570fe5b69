/*
 * Turns text into speech samples: token ids become embeddings, a prefill run reads them all, and a
 * decode loop then samples one speech token at a time until the stop token or the budget. Every
 * model run of the loop carries two rows, one conditioned on the text and one without it, whose
 * logits are blended before sampling. The collected tokens pass through the flow and vocoder
 * stages. The decode state, the alignment analyzer and the generator are local to a call; the
 * single generator serves the sampling, then the flow, then the vocoder, and that order fixes what
 * a seed produces.
 */
#include "sonwright/tts/chatterbox/ChatterboxSynthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/shared/UnicodeText.hpp"
#include "sonwright/tts/chatterbox/ChatterboxAlignmentAnalyzer.hpp"
#include "sonwright/tts/chatterbox/ChatterboxArrays.hpp"
#include "sonwright/tts/chatterbox/ChatterboxConstants.hpp"
#include "sonwright/tts/chatterbox/ChatterboxError.hpp"
#include "sonwright/tts/chatterbox/ChatterboxStages.hpp"
#include "sonwright/tts/chatterbox/ChatterboxTokenizer.hpp"
#include "sonwright/tts/shared/SplitMix64.hpp"

namespace sonwright {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using C = ChatterboxConstants;
using namespace chatterbox;  // the family's array helpers

constexpr std::int64_t logitsPerRow = C::outputVocabSize;

// `destination` = a + b over their common width (b may be empty: a alone).
void writeSum(std::span<float> destination, std::span<const float> a, std::span<const float> b) {
    const auto width = std::min({destination.size(), a.size(), b.size()});
    for (std::size_t i = 0; i < width; ++i) destination[i] = a[i] + b[i];
}

// Row r of h values: the mean of the three heads, each head `headStride` values apart.
std::vector<float> meanOfHeads(const std::vector<float>& a, std::int64_t offset, std::int64_t headStride,
                               std::int64_t length) {
    std::vector<float> row(static_cast<std::size_t>(length));
    for (std::int64_t i = 0; i < length; ++i) {
        // The same position in the three heads: offset 10, stride 100 and i = 3 read 13, 113 and
        // 213. The array must hold offset + 2 × stride + length values, which the callers check
        // beforehand.
        const auto k = static_cast<std::size_t>(offset + i);
        const auto stride = static_cast<std::size_t>(headStride);
        row[static_cast<std::size_t>(i)] = (a[k] + a[k + stride] + a[k + 2 * stride]) / 3.0F;
    }
    return row;
}

}  // namespace

ChatterboxSynthesizer::ChatterboxSynthesizer(ChatterboxModels models, Dimensions dimensions)
    : models_(std::move(models)), dimensions_(std::move(dimensions)) {}

// Lays out both rows as voice conditioning, text, then two start-of-speech entries. Positions
// after these are not written here; "input_len" tells the model where the input ends. The caller
// must have checked that everything fits the prefill length.
std::shared_ptr<MLMultiArray> ChatterboxSynthesizer::buildPrefillEmbeds(const std::vector<std::int64_t>& textIds) const {
    const auto hidden = dimensions_.hiddenSize();
    const auto& tables = *models_.tables;
    const auto& cond = models_.voice->condEmb;
    auto embeds = MLMultiArray::make({2, dimensions_.prefillLength(), hidden}, MLMultiArrayDataType::float32);
    const auto all = floats(*embeds);
    const auto position = [&](std::int64_t batch, std::int64_t index) {
        // Batch first, then position: with a prefill length of 10 and a hidden size of 4, batch 1
        // at index 2 starts at (10 + 2) × 4 = 48.
        return all.subspan(static_cast<std::size_t>((batch * dimensions_.prefillLength() + index) * hidden),
                           static_cast<std::size_t>(hidden));
    };
    const auto startOfSpeech = [&](std::span<float> destination) {
        writeSum(destination, tableRow(tables.speechEmb, C::startSpeechToken, "speech token"),
                 tableRow(tables.speechPos, 0, "speech position"));
    };
    const auto conditioning = cond.rows;
    const auto n = static_cast<std::int64_t>(textIds.size());
    for (std::int64_t batch = 0; batch < 2; ++batch) {
        for (std::int64_t r = 0; r < conditioning; ++r) writeCopy(position(batch, r), cond.row(r));
        for (std::int64_t j = 0; j < n; ++j) {
            const auto pos = tableRow(tables.textPos, j, "text position");
            if (batch == 0) {
                writeSum(position(batch, conditioning + j), tableRow(tables.textEmb, textIds[static_cast<std::size_t>(j)], "text id"),
                         pos);
            } else {
                writeCopy(position(batch, conditioning + j), pos);  // the unconditioned row leaves the text out
            }
        }
        // Two identical entries, both at speech position 0. They are the 2 in the caller's length
        // `h`, so the two places must change together.
        startOfSpeech(position(batch, conditioning + n));
        startOfSpeech(position(batch, conditioning + n + 1));
    }
    return embeds;
}

ChatterboxSynthesizer::Result ChatterboxSynthesizer::synthesize(std::string_view text, std::string_view language,
                                                                float cfgWeight, float temperature,
                                                                float repetitionPenalty, float minP, float topP,
                                                                std::uint64_t seed) const {
    // Lower-cased first, so "EN" and "en" are the same language; the error names the lower-cased
    // code.
    const auto code = UnicodeText::lowercased(language);
    if (!C::supportedLanguages().contains(code)) throw ChatterboxError::unsupportedLanguage(code);

    auto textIds = models_.tokenizer->encode(ChatterboxTokenizer::puncNorm(text), code);
    // The start and stop marks count towards `n`, and so towards the text limit and the size
    // reported when it is exceeded.
    textIds.insert(textIds.begin(), C::startTextToken);
    textIds.push_back(C::stopTextToken);
    const auto conditioning = models_.voice->condEmb.rows;
    const auto n = static_cast<std::int64_t>(textIds.size());
    const auto h = conditioning + n + 2;
    // Must precede `buildPrefillEmbeds`, which writes without a check of its own. With a prefill
    // length of 256 and 34 conditioning rows, 220 ids fit, marks included.
    if (h > dimensions_.prefillLength()) {
        throw ChatterboxError::textTooLong(n, dimensions_.prefillLength() - 2 - conditioning);
    }

    Result result;
    const coreml::MLDictionaryFeatureProvider prefillInputs{{"inputs_embeds", buildPrefillEmbeds(textIds)},
                                                            {"input_len", int32Scalar(h)}};
    const auto prefillStart = Clock::now();
    const auto prefillOutputs = models_.prefill->prediction(prefillInputs);
    const auto prefillLogits = prefillOutputs->multiArray("logits");
    const auto prefillAlign = prefillOutputs->multiArray("align_attn");
    const auto kvK = prefillOutputs->multiArray("kv_k");
    const auto kvV = prefillOutputs->multiArray("kv_v");
    if (!prefillLogits || !prefillAlign || !kvK || !kvV) throw ChatterboxError::processingFailed("prefill outputs missing");
    result.prefillSeconds = secondsSince(prefillStart);

    const auto context = dimensions_.maxContext();
    auto state = models_.decode->makeState();
    // The decode model continues from the prefill's keys and values, so they have to be in the
    // state before the first step. A new state per call keeps syntheses apart.
    seedState(*state, *kvK, *kvV, dimensions_.layerCount, dimensions_.layerStateElements);
    const auto decodeStart = Clock::now();

    // The two bounds are the columns of the text ids in the attention rows: the first id, and one
    // past the last.
    ChatterboxAlignmentAnalyzer analyzer(conditioning, conditioning + n, C::stopSpeechToken);
    SplitMix64 rng(seed);
    // Starting with the start token gives the first step a previous token for the analyzer; it
    // also falls under the repetition penalty.
    std::vector<std::int64_t> generated{C::startSpeechToken};
    std::vector<std::int64_t> speech;
    // Keeps the decode positions inside the context: with a context of 1000 and h = 100 at most
    // 899 steps run, and the last is given length 998.
    const auto budget = std::min<std::int64_t>(context - 1 - h, C::maxNewTokens);

    auto logits = floatBuffer(*prefillLogits);
    requireCount(logits, 2 * logitsPerRow, "prefill logits");
    const auto align = floatBuffer(*prefillAlign);
    // The last value read is in the third head's second row, which starts at 5 × context; the
    // first `h` columns of that row are needed.
    requireCount(align, 5 * context + h, "prefill alignment attention");
    // The prefill yields two attention rows, one for each start-of-speech entry; they lie one
    // context apart within a head, and the heads two contexts apart.
    std::vector<std::vector<float>> rows{meanOfHeads(align, 0, 2 * context, h), meanOfHeads(align, context, 2 * context, h)};

    const auto hidden = dimensions_.hiddenSize();
    const auto& tables = *models_.tables;
    const auto stepEmbeds = MLMultiArray::make({2, 1, hidden}, MLMultiArrayDataType::float32);
    const auto currentLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    // Built once: the loop overwrites `stepEmbeds` and `currentLength` in place and relies on the
    // provider reading those same arrays.
    const coreml::MLDictionaryFeatureProvider stepInputs{{"inputs_embeds", stepEmbeds}, {"cur_len", currentLength}};
    std::vector<float> guided(static_cast<std::size_t>(logitsPerRow));

    for (std::int64_t s = 0;; ++s) {
        for (std::size_t i = 0; i < guided.size(); ++i) {
            const float conditioned = logits[i];
            // The second row of logits is the one without text. Guidance pushes away from it: 2.0
            // against 1.0 at weight 0.5 gives 2.5, and weight 0 leaves the conditioned value.
            guided[i] = conditioned + cfgWeight * (conditioned - logits[i + guided.size()]);
        }
        // The analyzer sees the guided logits before `sample`, which alters them in place. That
        // does no harm to the next step, as `guided` is refilled in full.
        analyzer.step(guided, rows, generated.back());
        const auto token = sample(guided, generated, temperature, repetitionPenalty, minP, topP, rng);
        generated.push_back(token);
        // The stop token ends the loop before it is collected or decoded, yet its sampling counts
        // as a step.
        if (token == C::stopSpeechToken) {
            result.decodeSteps = s + 1;
            break;
        }
        // Ids from speechVocabSize upwards are left out of the audio but still fed back below, so
        // the model's context matches what was sampled.
        if (token < C::speechVocabSize) speech.push_back(token);

        const auto embedding = tableRow(tables.speechEmb, token, "speech token");
        // Position 0 belongs to the start token, so the token sampled in step s takes s + 1.
        const auto position = tableRow(tables.speechPos, s + 1, "speech position");
        const auto step = floats(*stepEmbeds);
        writeSum(step.first(static_cast<std::size_t>(hidden)), embedding, position);
        // Both rows continue with the same token; what sets them apart is the past they carry from
        // the prefill.
        writeSum(step.subspan(static_cast<std::size_t>(hidden)), embedding, position);
        // Counts the positions filled before this token; its attention row then covers one more, h
        // + s + 1.
        int32s(*currentLength)[0] = static_cast<std::int32_t>(h + s);

        const auto outputs = models_.decode->prediction(stepInputs, *state);
        const auto stepLogits = outputs->multiArray("logits");
        const auto stepAlign = outputs->multiArray("align_attn");
        if (!stepLogits || !stepAlign) throw ChatterboxError::processingFailed("decode outputs missing");
        logits = floatBuffer(*stepLogits);
        requireCount(logits, 2 * logitsPerRow, "decode logits");
        const auto stepAttention = floatBuffer(*stepAlign);
        const auto contextLength = h + s + 1;
        requireCount(stepAttention, 2 * context + contextLength, "decode alignment attention");
        rows = {meanOfHeads(stepAttention, 0, context, contextLength)};
        // Reaching the budget is no error: the speech collected so far is still rendered.
        if (s + 1 == budget) {
            result.decodeSteps = budget;
            break;
        }
    }
    result.decodeSeconds = secondsSince(decodeStart);

    // Happens, for example, when the very first token is the stop token.
    if (speech.empty()) throw ChatterboxError::processingFailed("no speech tokens generated");
    const auto promptTokens = static_cast<std::int64_t>(models_.voice->promptTokens.size());
    const auto speechCount = static_cast<std::int64_t>(speech.size());
    // The prompt shares the flow's token width: with a bucket of 1000 and 250 prompt tokens, 750
    // are left for speech.
    if (promptTokens + speechCount > dimensions_.flowTokenBucket) {
        throw ChatterboxError::generationTooLong(speechCount, dimensions_.flowTokenBucket - promptTokens);
    }

    const auto flowStart = Clock::now();
    const auto mel = runFlow(speech, rng);
    result.flowSeconds = secondsSince(flowStart);
    const auto vocoderStart = Clock::now();
    // Two mel frames per token: 100 tokens give 200 frames, at most 96000 samples, or four seconds
    // at 24 kHz.
    result.samples = runVocoder(*mel, 2 * speechCount, rng);
    result.vocoderSeconds = secondsSince(vocoderStart);
    result.tokenCount = speechCount;
    return result;
}

// The result only refers to the models and voice held by this object, so it must not outlive it;
// the callers below use it within one expression.
ChatterboxStages ChatterboxSynthesizer::stages() const {
    return {*models_.flow, *models_.vocoder, *models_.voice, dimensions_.flowTokenBucket, dimensions_.melFrames()};
}

std::shared_ptr<MLMultiArray> ChatterboxSynthesizer::runFlow(const std::vector<std::int64_t>& speechTokens,
                                                             SplitMix64& rng) const {
    return stages().runFlow(speechTokens, rng);
}

std::vector<float> ChatterboxSynthesizer::runVocoder(const MLMultiArray& mel, std::int64_t melFrames,
                                                     SplitMix64& rng) const {
    return stages().runVocoder(mel, melFrames, rng);
}

}  // namespace sonwright
