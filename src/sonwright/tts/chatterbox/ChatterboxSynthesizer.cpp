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
#include "sonwright/tts/chatterbox/ChatterboxConstants.hpp"
#include "sonwright/tts/chatterbox/ChatterboxError.hpp"
#include "sonwright/tts/chatterbox/ChatterboxMLSupport.hpp"
#include "sonwright/tts/chatterbox/ChatterboxNoise.hpp"
#include "sonwright/tts/chatterbox/ChatterboxTokenizer.hpp"
#include "sonwright/tts/shared/SplitMix64.hpp"

namespace sonwright {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;
using C = ChatterboxConstants;

constexpr std::int64_t logitsPerRow = C::outputVocabSize;
constexpr std::int64_t alignmentHeads = 3;
constexpr std::int64_t melBins = 80;
constexpr std::int64_t speakerEmbeddingSize = 192;
// Single precision just below the float nearest π, as the vocoder's phases and fade use it.
constexpr float pi = 3.1415925F;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::span<float> floats(const MLMultiArray& array) {
    return {array.dataAs<float>(), static_cast<std::size_t>(array.count())};
}

std::span<std::int32_t> int32s(const MLMultiArray& array) {
    return {array.dataAs<std::int32_t>(), static_cast<std::size_t>(array.count())};
}

std::shared_ptr<MLMultiArray> int32Scalar(std::int64_t value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    int32s(*array)[0] = static_cast<std::int32_t>(value);
    return array;
}

// `destination` = a + b over their common width (b may be empty: a alone).
void writeSum(std::span<float> destination, std::span<const float> a, std::span<const float> b) {
    const auto width = std::min({destination.size(), a.size(), b.size()});
    for (std::size_t i = 0; i < width; ++i) destination[i] = a[i] + b[i];
}

void writeCopy(std::span<float> destination, std::span<const float> source) {
    std::copy_n(source.begin(), std::min(destination.size(), source.size()), destination.begin());
}

std::span<const float> tableRow(const ChatterboxTables::Table& table, std::int64_t index, const char* what) {
    if (index < 0 || index >= table.rows) {
        throw ChatterboxError::processingFailed(std::string(what) + " " + std::to_string(index) + " has no embedding row");
    }
    return table.row(index);
}

std::shared_ptr<MLMultiArray> requiredArray(const coreml::MLFeatureProvider& outputs, const std::string& name,
                                            const char* missing) {
    auto array = outputs.multiArray(name);
    if (!array) throw ChatterboxError::processingFailed(missing);
    return array;
}

void requireCount(const std::vector<float>& values, std::int64_t least, const std::string& what) {
    if (static_cast<std::int64_t>(values.size()) < least) {
        throw ChatterboxError::processingFailed(what + " holds " + std::to_string(values.size()) + " values, expected " +
                                                std::to_string(least));
    }
}

// Row r of h values: the mean of the three heads, each head `headStride` values apart.
std::vector<float> meanOfHeads(const std::vector<float>& a, std::int64_t offset, std::int64_t headStride,
                               std::int64_t length) {
    std::vector<float> row(static_cast<std::size_t>(length));
    for (std::int64_t i = 0; i < length; ++i) {
        const auto k = static_cast<std::size_t>(offset + i);
        const auto stride = static_cast<std::size_t>(headStride);
        row[static_cast<std::size_t>(i)] = (a[k] + a[k + stride] + a[k + 2 * stride]) / 3.0F;
    }
    return row;
}

}  // namespace

ChatterboxSynthesizer::ChatterboxSynthesizer(ChatterboxModels models, Dimensions dimensions)
    : models_(std::move(models)), dimensions_(std::move(dimensions)) {}

std::shared_ptr<MLMultiArray> ChatterboxSynthesizer::buildPrefillEmbeds(const std::vector<std::int64_t>& textIds) const {
    const auto hidden = dimensions_.hiddenSize();
    const auto& tables = *models_.tables;
    const auto& cond = models_.voice->condEmb;
    auto embeds = MLMultiArray::make({2, dimensions_.prefillLength(), hidden}, MLMultiArrayDataType::float32);
    const auto all = floats(*embeds);
    const auto position = [&](std::int64_t batch, std::int64_t index) {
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
        startOfSpeech(position(batch, conditioning + n));
        startOfSpeech(position(batch, conditioning + n + 1));
    }
    return embeds;
}

ChatterboxSynthesizer::Result ChatterboxSynthesizer::synthesize(std::string_view text, std::string_view language,
                                                                float cfgWeight, float temperature,
                                                                float repetitionPenalty, float minP, float topP,
                                                                std::uint64_t seed) const {
    const auto code = UnicodeText::lowercased(language);
    if (!C::supportedLanguages().contains(code)) throw ChatterboxError::unsupportedLanguage(code);

    auto textIds = models_.tokenizer->encode(ChatterboxTokenizer::puncNorm(text), code);
    textIds.insert(textIds.begin(), C::startTextToken);
    textIds.push_back(C::stopTextToken);
    const auto conditioning = models_.voice->condEmb.rows;
    const auto n = static_cast<std::int64_t>(textIds.size());
    const auto h = conditioning + n + 2;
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
    ChatterboxMLSupport::seedState(*state, *kvK, *kvV, static_cast<int>(dimensions_.layerCount),
                                   dimensions_.layerStateElements);
    const auto decodeStart = Clock::now();

    ChatterboxAlignmentAnalyzer analyzer(conditioning, conditioning + n, C::stopSpeechToken);
    SplitMix64 rng(seed);
    std::vector<std::int64_t> generated{C::startSpeechToken};
    std::vector<std::int64_t> speech;
    const auto budget = std::min<std::int64_t>(context - 1 - h, C::maxNewTokens);

    auto logits = ChatterboxMLSupport::floatBuffer(*prefillLogits);
    requireCount(logits, 2 * logitsPerRow, "prefill logits");
    const auto align = ChatterboxMLSupport::floatBuffer(*prefillAlign);
    requireCount(align, 5 * context + h, "prefill alignment attention");
    std::vector<std::vector<float>> rows{meanOfHeads(align, 0, 2 * context, h), meanOfHeads(align, context, 2 * context, h)};

    const auto hidden = dimensions_.hiddenSize();
    const auto& tables = *models_.tables;
    const auto stepEmbeds = MLMultiArray::make({2, 1, hidden}, MLMultiArrayDataType::float32);
    const auto currentLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    const coreml::MLDictionaryFeatureProvider stepInputs{{"inputs_embeds", stepEmbeds}, {"cur_len", currentLength}};
    std::vector<float> guided(static_cast<std::size_t>(logitsPerRow));

    for (std::int64_t s = 0;; ++s) {
        for (std::size_t i = 0; i < guided.size(); ++i) {
            const float conditioned = logits[i];
            guided[i] = conditioned + cfgWeight * (conditioned - logits[i + guided.size()]);
        }
        analyzer.step(guided, rows, generated.back());
        const auto token = sample(guided, generated, temperature, repetitionPenalty, minP, topP, rng);
        generated.push_back(token);
        if (token == C::stopSpeechToken) {
            result.decodeSteps = s + 1;
            break;
        }
        if (token < C::speechVocabSize) speech.push_back(token);

        const auto embedding = tableRow(tables.speechEmb, token, "speech token");
        const auto position = tableRow(tables.speechPos, s + 1, "speech position");
        const auto step = floats(*stepEmbeds);
        writeSum(step.first(static_cast<std::size_t>(hidden)), embedding, position);
        writeSum(step.subspan(static_cast<std::size_t>(hidden)), embedding, position);
        int32s(*currentLength)[0] = static_cast<std::int32_t>(h + s);

        const auto outputs = models_.decode->prediction(stepInputs, *state);
        const auto stepLogits = outputs->multiArray("logits");
        const auto stepAlign = outputs->multiArray("align_attn");
        if (!stepLogits || !stepAlign) throw ChatterboxError::processingFailed("decode outputs missing");
        logits = ChatterboxMLSupport::floatBuffer(*stepLogits);
        requireCount(logits, 2 * logitsPerRow, "decode logits");
        const auto stepAttention = ChatterboxMLSupport::floatBuffer(*stepAlign);
        const auto contextLength = h + s + 1;
        requireCount(stepAttention, 2 * context + contextLength, "decode alignment attention");
        rows = {meanOfHeads(stepAttention, 0, context, contextLength)};
        if (s + 1 == budget) {
            result.decodeSteps = budget;
            break;
        }
    }
    result.decodeSeconds = secondsSince(decodeStart);

    if (speech.empty()) throw ChatterboxError::processingFailed("no speech tokens generated");
    const auto promptTokens = static_cast<std::int64_t>(models_.voice->promptTokens.size());
    const auto speechCount = static_cast<std::int64_t>(speech.size());
    if (promptTokens + speechCount > dimensions_.flowTokenBucket) {
        throw ChatterboxError::generationTooLong(speechCount, dimensions_.flowTokenBucket - promptTokens);
    }

    const auto flowStart = Clock::now();
    const auto mel = runFlow(speech, rng);
    result.flowSeconds = secondsSince(flowStart);
    const auto vocoderStart = Clock::now();
    result.samples = runVocoder(*mel, 2 * speechCount, rng);
    result.vocoderSeconds = secondsSince(vocoderStart);
    result.tokenCount = speechCount;
    return result;
}

std::shared_ptr<MLMultiArray> ChatterboxSynthesizer::runFlow(const std::vector<std::int64_t>& speechTokens,
                                                             SplitMix64& rng) const {
    const auto& voice = *models_.voice;
    const auto promptTokens = static_cast<std::int64_t>(voice.promptTokens.size());
    const auto length = promptTokens + static_cast<std::int64_t>(speechTokens.size());
    const auto bucket = dimensions_.flowTokenBucket;
    const auto frames = dimensions_.melFrames();
    if (length > bucket || 2 * length > frames) {
        throw ChatterboxError::processingFailed("flow input of " + std::to_string(length) + " tokens exceeds " +
                                                std::to_string(std::min(bucket, frames / 2)));
    }

    auto tokens = MLMultiArray::make({1, bucket}, MLMultiArrayDataType::int32);
    auto tokenValues = int32s(*tokens);
    std::copy(voice.promptTokens.begin(), voice.promptTokens.end(), tokenValues.begin());
    for (std::size_t i = 0; i < speechTokens.size(); ++i) {
        tokenValues[static_cast<std::size_t>(promptTokens) + i] = static_cast<std::int32_t>(speechTokens[i]);
    }
    auto promptFeat = MLMultiArray::make({1, frames, melBins}, MLMultiArrayDataType::float32);
    writeCopy(floats(*promptFeat), voice.promptFeat.values);
    auto embedding = MLMultiArray::make({1, speakerEmbeddingSize}, MLMultiArrayDataType::float32);
    writeCopy(floats(*embedding), voice.embedding);

    auto z = MLMultiArray::make({1, melBins, frames}, MLMultiArrayDataType::float32);
    const auto noise = floats(*z);
    for (std::int64_t channel = 0; channel < melBins; ++channel) {
        ChatterboxNoise::fillGaussian(noise.subspan(static_cast<std::size_t>(channel * frames), static_cast<std::size_t>(2 * length)),
                                      rng, 1);
    }

    const coreml::MLDictionaryFeatureProvider inputs{{"tokens", tokens},
                                                     {"token_len", int32Scalar(length)},
                                                     {"prompt_len", int32Scalar(promptTokens)},
                                                     {"prompt_feat", promptFeat},
                                                     {"embedding", embedding},
                                                     {"z", z}};
    const auto outputs = models_.flow->prediction(inputs);
    return requiredArray(*outputs, "mel", "flow output missing");
}

std::vector<float> ChatterboxSynthesizer::runVocoder(const MLMultiArray& mel, std::int64_t melFrames,
                                                     SplitMix64& rng) const {
    const auto frames = dimensions_.melFrames();
    const auto promptFrames = 2 * static_cast<std::int64_t>(models_.voice->promptTokens.size());
    const auto m = ChatterboxMLSupport::floatBuffer(mel);
    requireCount(m, melBins * frames, "flow mel");
    if (melFrames < 0 || promptFrames + melFrames > frames) {
        throw ChatterboxError::processingFailed("vocoder input of " + std::to_string(melFrames) + " frames exceeds " +
                                                std::to_string(frames - promptFrames));
    }

    auto vocoderMel = MLMultiArray::make({1, melBins, frames}, MLMultiArrayDataType::float32);
    const auto input = floats(*vocoderMel);
    for (std::int64_t channel = 0; channel < melBins; ++channel) {
        const auto from = m.begin() + channel * frames + promptFrames;
        std::copy(from, from + melFrames, input.begin() + channel * frames);
    }

    auto phases = MLMultiArray::make({1, C::hiftHarmonics, 1}, MLMultiArrayDataType::float32);
    const auto phaseValues = floats(*phases);
    for (std::size_t harmonic = 1; harmonic < phaseValues.size(); ++harmonic) {
        const auto u = static_cast<float>(rng.nextUniform());
        phaseValues[harmonic] = (u + u) * pi - pi;
    }
    auto noise = MLMultiArray::make({1, C::hiftHarmonics, frames * C::samplesPerMelFrame}, MLMultiArrayDataType::float32);
    ChatterboxNoise::fillGaussian(floats(*noise), rng);

    const coreml::MLDictionaryFeatureProvider inputs{{"mel", vocoderMel}, {"phase_vec", phases}, {"noise", noise}};
    const auto outputs = models_.vocoder->prediction(inputs);
    auto samples = ChatterboxMLSupport::floatBuffer(*requiredArray(*outputs, "audio", "vocoder output missing"));

    const auto hop = static_cast<std::size_t>(C::samplesPerMelFrame);
    samples.resize(std::min(samples.size(), static_cast<std::size_t>(melFrames) * hop));
    std::fill_n(samples.begin(), std::min(hop, samples.size()), 0.0F);
    for (std::size_t i = 0; i < hop && hop + i < samples.size(); ++i) {
        const float w = std::cos(static_cast<float>(i) * pi / -479.0F + pi);
        samples[hop + i] = ((w + 1.0F) * 0.5F) * samples[hop + i];
    }
    return samples;
}

}  // namespace sonwright
