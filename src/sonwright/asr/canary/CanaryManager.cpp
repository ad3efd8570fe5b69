/*
 * Turns 16 kHz mono samples into text through a fixed chain: samples to mel features, mel to
 * encoder frames, frames rearranged into decoder context, then a loop that asks the decoder and
 * projection for one token at a time. Audio longer than one window is cut into overlapping
 * windows, whose tokens are merged before a single conversion to text. The models, prompt and
 * sequence length are set at construction and only read afterwards; a mutex admits one
 * transcription at a time. Encoder and decoder outputs have their shapes checked before their
 * memory is read.
 */
#include "sonwright/asr/canary/CanaryManager.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/canary/CanaryConfig.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/asr/shared/FloatReader.hpp"
#include "sonwright/asr/shared/LogitsArgmax.hpp"
#include "sonwright/asr/shared/TokenStreamMerge.hpp"
#include "sonwright/shared/AudioConverter.hpp"
#include "sonwright/shared/SentencePieceWords.hpp"

namespace sonwright {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using ArrayPointer = std::shared_ptr<MLMultiArray>;

// The channel count must stay a multiple of the 32-channel block in makeDecoderContext, which has
// no handling for a remainder.
constexpr std::int64_t hiddenSize = CanaryConfig::encoderHidden;
constexpr std::int64_t contextFrames = CanaryConfig::encoderFrames;
// Seam merge of consecutive windows: tokens compared on each side, shortest run that counts.
constexpr std::size_t seamWindowTokens = 32;
constexpr std::size_t seamMinMatch = 4;

ArrayPointer makeArray(MLMultiArray::Shape shape, MLMultiArrayDataType type) {
    return MLMultiArray::make(std::move(shape), type);
}

std::string noOutput(std::string_view model, std::string_view output) {
    return "Canary " + std::string(model) + " produced no `" + std::string(output) + "`";
}

// Refuses an output with fewer than three axes, no elements, or an axis 1 or 2 shorter than
// the recogniser reads: "Canary encoder output `encoder` has shape [1, 1024, 100]; ...".
void requireExtents(const MLMultiArray& array, std::string_view model, std::string_view output,
                    std::int64_t minimumAxis1, std::int64_t minimumAxis2) {
    const auto& shape = array.shape();
    // Larger axes pass, because the readers follow the strides and take only the leading part. The
    // element count catches an empty first axis, such as [0, 1024, 188], which the two axis tests
    // alone would let through.
    if (shape.size() >= 3 && array.count() > 0 && shape[1] >= minimumAxis1 && shape[2] >= minimumAxis2) return;
    throw ASRError::processingFailed("Canary " + std::string(model) + " output `" + std::string(output) +
                                     "` has shape " + MLMultiArray::describeShape(shape) +
                                     "; the recogniser reads at least [1, " + std::to_string(minimumAxis1) + ", " +
                                     std::to_string(minimumAxis2) + "]");
}

// The first element of an output, when it has one.
std::optional<coreml::Number> firstElement(const ArrayPointer& array) {
    // A missing output and an empty one give the same nullopt, so callers need a single test
    // before using the value.
    if (!array || array->count() == 0) return std::nullopt;
    return array->value(0);
}

std::string_view trimmedHorizontally(std::string_view text) { return SentencePieceWords::trimmingWhiteSpace(text); }

// Matches "<|", any run of characters other than "|", then "|>": "<|en|>" and "<||>" match,
// "<|a|b|>" does not. The pattern is compiled on first use and shared; each caller makes its own
// matcher, which is where the matching state lives.
const icu::RegexPattern& specialTokenPattern() {
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexPattern> compiled(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8("<\\|[^|]*\\|>"), 0, status));
        if (U_FAILURE(status)) throw ASRError::processingFailed("Cannot compile the special-token pattern");
        return compiled;
    }();
    return *pattern;
}

}  // namespace

CanaryManager::CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt)
    : models_(std::move(models)), prompt_(std::move(prompt)), sequenceLength_(0) {
    // Checked up front so that a missing part is reported by name here instead of being
    // dereferenced during a transcription.
    const std::pair<const void*, std::string_view> parts[] = {{models_.preprocessor.get(), "preprocessor"},
                                                             {models_.encoder.get(), "encoder"},
                                                             {models_.decoder.get(), "decoder"},
                                                             {models_.projection.get(), "projection"},
                                                             {models_.tokenizer.get(), "tokenizer"}};
    for (const auto& [part, name] : parts) {
        if (part == nullptr) throw ASRError::processingFailed("Canary " + std::string(name) + " is not loaded");
    }
    if (prompt_.empty()) throw ASRError::processingFailed("Canary prompt is empty: it needs at least one token");
    // Read only after the null checks, since it dereferences the decoder; that is why the
    // initialiser list starts the length at 0.
    sequenceLength_ = decoderSequenceLength(*models_.decoder);
}

std::unique_ptr<CanaryManager> CanaryManager::load(CanaryPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
    auto models = CanaryModels::load(CanaryModels::download(precision, false, progressHandler), precision);
    const auto& prompt = CanaryConfig::promptEnTranscribePnc;
    return std::make_unique<CanaryManager>(std::move(models), std::vector<std::int32_t>(prompt.begin(), prompt.end()));
}

std::vector<std::pair<std::int64_t, std::int64_t>> CanaryManager::windows(std::int64_t sampleCount) {
    constexpr std::int64_t step = CanaryConfig::maxSamples - CanaryConfig::chunkOverlapSamples;
    std::vector<std::pair<std::int64_t, std::int64_t>> result;
    // With 500,000 samples the pairs are [0, 240000), [192000, 432000) and [384000, 500000). A
    // further window starts only when the previous one fell short of the end, so in a multi-window
    // cut the last one always holds more than the 48,000 overlapping samples. A count of 0 still
    // yields one pair, [0, 0).
    for (std::int64_t start = 0;; start += step) {
        result.emplace_back(start, std::min(start + CanaryConfig::maxSamples, sampleCount));
        if (start + CanaryConfig::maxSamples >= sampleCount) break;
    }
    return result;
}

std::int64_t CanaryManager::decoderSequenceLength(const coreml::MLModel& decoder) {
    const auto* input = decoder.modelDescription().input("input_ids");
    if (input == nullptr || !input->multiArrayConstraint || input->multiArrayConstraint->shape.empty()) {
        return CanaryConfig::maxDecoderSteps;
    }
    const std::int64_t declared = input->multiArrayConstraint->shape.back();
    // A last dimension of zero or less cannot size the arrays of greedyDecode, so it counts as
    // undeclared.
    return declared > 0 ? declared : CanaryConfig::maxDecoderSteps;
}

std::string CanaryManager::transcribe(std::span<const float> audio) {
    // Held across all windows. The mutex is not recursive, so nothing called from here may enter a
    // public transcribe again.
    const std::lock_guard lock(mutex_);
    const auto count = static_cast<std::int64_t>(audio.size());
    if (count <= CanaryConfig::maxSamples) return detokenize(transcribeWindow(audio));
    Tokens merged;
    for (const auto& [start, end] : windows(count)) {
        const auto window = audio.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
        // Windows must be merged in time order, because each merge compares the end of the text so
        // far with the start of the next window. Merging tokens, not strings, leaves detokenize to
        // run once over the whole result.
        merged = TokenStreamMerge::mergeTokenStreams(merged, transcribeWindow(window), seamWindowTokens, seamMinMatch);
    }
    return detokenize(merged);
}

std::string CanaryManager::transcribe(const std::filesystem::path& audioURL) {
    const AudioConverter converter(platform::AudioFormat::makeStandard(CanaryConfig::sampleRate, 1));
    const auto samples = converter.resampleAudioFile(audioURL);
    // The lock is taken inside this call, so the file conversion above runs without it; locking in
    // this overload as well would deadlock.
    return transcribe(std::span<const float>(samples));
}

// Runs one window of at most CanaryConfig::maxSamples samples through all the models. Tokens come
// back without the prompt and without the end token, so windows can be merged directly.
CanaryManager::Tokens CanaryManager::transcribeWindow(std::span<const float> audio) const {
    const auto [mel, melLength] = runPreprocessor(audio);
    const auto [encoder, encoderLength] = runEncoder(mel, *melLength);
    const auto [embeddings, encoderMask] = makeDecoderContext(*encoder, encoderLength);
    return greedyDecode(embeddings, encoderMask);
}

std::pair<ArrayPointer, ArrayPointer> CanaryManager::runPreprocessor(std::span<const float> audio) const {
    // "audio_signal" [1, 240000] float32: the window's samples, then zeros; "audio_length" [1]
    // int32: the real samples.
    auto signal = makeArray({1, CanaryConfig::maxSamples}, MLMultiArrayDataType::float32);
    // The array has a fixed size, so a longer span would write past its end; transcribe guarantees
    // the limit by cutting windows first.
    std::copy(audio.begin(), audio.end(), signal->dataAs<float>());
    auto length = makeArray({1}, MLMultiArrayDataType::int32);
    length->dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(audio.size());
    const auto outputs =
        models_.preprocessor->prediction(coreml::MLDictionaryFeatureProvider{{"audio_signal", signal}, {"audio_length", length}});
    auto mel = outputs->multiArray("processed");
    auto melLength = outputs->multiArray("processed_length");
    // The length is refused here when missing or empty, because runEncoder reads its element 0
    // without a check.
    if (!mel || !firstElement(melLength)) throw ASRError::processingFailed(noOutput("preprocessor", "processed"));
    return {std::move(mel), std::move(melLength)};
}

std::pair<ArrayPointer, std::int64_t> CanaryManager::runEncoder(const ArrayPointer& mel,
                                                                const MLMultiArray& melLength) const {
    // "features": the mel features as the preprocessor gave them; "features_length" [1] int32.
    auto featuresLength = makeArray({1}, MLMultiArrayDataType::int32);
    // The length is copied into a new one-element int32 array, so the encoder gets that type
    // whatever number type the preprocessor returned.
    featuresLength->dataAs<std::int32_t>()[0] = melLength.value(0).int32Value();
    const auto outputs =
        models_.encoder->prediction(coreml::MLDictionaryFeatureProvider{{"features", mel}, {"features_length", featuresLength}});
    auto encoder = outputs->multiArray("encoder");
    if (!encoder) throw ASRError::processingFailed(noOutput("encoder", "encoder"));
    const auto frames = firstElement(outputs->multiArray("encoder_length"));
    // Without a reported length every context frame counts as valid, so the mask hides nothing.
    return {std::move(encoder), frames ? frames->int64Value() : contextFrames};
}

std::pair<ArrayPointer, ArrayPointer> CanaryManager::makeDecoderContext(const MLMultiArray& encoder,
                                                                        std::int64_t encoderLength) {
    requireExtents(encoder, "encoder", "encoder", hiddenSize, contextFrames);
    auto embeddings = makeArray({1, contextFrames, hiddenSize}, MLMultiArrayDataType::float32);
    float* destination = embeddings->dataAs<float>();
    // Offsets use the strides of axes 1 and 2 only, so just the first entry of the batch axis is
    // read, and padded layouts work as well as packed ones.
    const std::int64_t channelStride = encoder.strides()[1];
    const std::int64_t timeStride = encoder.strides()[2];
    const FloatReader reader(encoder);
    // A transposition in blocks of channels: each block's rows are read whole into floats
    // (time consecutive), then written out frame by frame, so that neither side walks memory
    // with a large power-of-two stride.
    constexpr std::int64_t blockChannels = 32;
    std::vector<float> block(static_cast<std::size_t>(blockChannels * contextFrames));
    for (std::int64_t h0 = 0; h0 < hiddenSize; h0 += blockChannels) {
        for (std::int64_t k = 0; k < blockChannels; ++k) {
            // Row k of the block holds all frames of channel h0 + k. For h0 = 32, k = 1, t = 2 the
            // value of channel 33 lands in block[1 * 188 + 2] = block[190], and the loop below
            // writes it to destination[2 * 1024 + 32 + 1] = destination[2081].
            reader.readRun(channelStride * (h0 + k), timeStride, contextFrames, block.data() + k * contextFrames);
        }
        for (std::int64_t t = 0; t < contextFrames; ++t) {
            float* frame = destination + t * hiddenSize + h0;
            for (std::int64_t k = 0; k < blockChannels; ++k) frame[k] = block[static_cast<std::size_t>(k * contextFrames + t)];
        }
    }
    auto mask = makeArray({1, contextFrames}, MLMultiArrayDataType::float32);
    // A length of 0 gives 1 valid frame, 120 stays 120 and 250 becomes 188. The lower bound keeps
    // the mask from being all zeros, the upper one keeps the fill inside the array.
    const std::int64_t valid = std::min(std::max<std::int64_t>(encoderLength, 1), contextFrames);
    std::fill_n(mask->dataAs<float>(), valid, 1.0F);
    return {std::move(embeddings), std::move(mask)};
}

void CanaryManager::copyHiddenRow(const MLMultiArray& decoderOutput, std::int64_t position, MLMultiArray& hidden) {
    // The offset selects the row: in a packed [1, 256, 1024] output, position 9 starts at element
    // 9 * 1024 = 9216.
    FloatReader(decoderOutput)
        .readRun(decoderOutput.strides()[1] * position, decoderOutput.strides()[2], hiddenSize, hidden.dataAs<float>());
}

CanaryManager::Tokens CanaryManager::greedyDecode(const ArrayPointer& embeddings, const ArrayPointer& encoderMask) const {
    const std::int64_t length = sequenceLength_;
    const auto promptLength = static_cast<std::int64_t>(prompt_.size());
    // No free position is left to generate into, and copying a longer prompt would overrun the id
    // array.
    if (promptLength >= length) return {};
    // "input_ids" [1, L] int32 and "decoder_mask" [1, L] float32: the prompt, then zeros.
    auto inputIds = makeArray({1, length}, MLMultiArrayDataType::int32);
    auto decoderMask = makeArray({1, length}, MLMultiArrayDataType::float32);
    auto hidden = makeArray({1, hiddenSize}, MLMultiArrayDataType::float32);
    std::int32_t* ids = inputIds->dataAs<std::int32_t>();
    float* filled = decoderMask->dataAs<float>();
    std::copy(prompt_.begin(), prompt_.end(), ids);
    std::fill_n(filled, promptLength, 1.0F);

    // Built once, outside the loop: the providers refer to the same arrays that the loop changes
    // through ids, filled and hidden, so each prediction sees the tokens written before it.
    const coreml::MLDictionaryFeatureProvider decoderInputs{{"input_ids", inputIds},
                                                            {"decoder_mask", decoderMask},
                                                            {"encoder_embeddings", embeddings},
                                                            {"encoder_mask", encoderMask}};
    const coreml::MLDictionaryFeatureProvider projectionInputs{{"hidden", hidden}};
    Tokens tokens;
    // No key-value cache: the whole sequence runs again for every token.
    for (std::int64_t position = promptLength; position < length; ++position) {
        const auto decoded = models_.decoder->prediction(decoderInputs);
        const auto states = decoded->multiArray("decoder");
        if (!states) throw ASRError::processingFailed(noOutput("decoder", "decoder"));
        requireExtents(*states, "decoder", "decoder", length, hiddenSize);
        // The state at one position predicts the token for the next. With a prompt of 10 tokens,
        // the first pass reads row 9 and its token goes to ids[10]; the second pass reads row 10.
        copyHiddenRow(*states, position - 1, *hidden);

        const auto projected = models_.projection->prediction(projectionInputs);
        const auto logits = projected->multiArray("logits");
        if (!logits) throw ASRError::processingFailed(noOutput("projection", "logits"));
        const std::int64_t token = LogitsArgmax::argmax(*logits);
        // Tested before the token is stored, so the end token never reaches the result. Without
        // one, the loop stops after length - promptLength tokens.
        if (token == CanaryConfig::eosId) break;
        tokens.push_back(token);
        // The id and its mask entry must change together, or the next pass would run with the new
        // token masked out.
        ids[position] = static_cast<std::int32_t>(token);
        filled[position] = 1.0F;
    }
    return tokens;
}

std::string CanaryManager::detokenize(std::span<const std::int64_t> ids) const {
    // Tokenizer::decode joins the pieces, makes "▁" spaces and trims horizontal white space.
    const std::string text = models_.tokenizer->decode(ids);
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);  // the matcher refers to it
    std::unique_ptr<icu::RegexMatcher> matcher(specialTokenPattern().matcher(input, status));
    // If no matcher could be made, the replacement is skipped, and the check below reports either
    // failure.
    const icu::UnicodeString stripped = U_SUCCESS(status) ? matcher->replaceAll(icu::UnicodeString(), status)
                                                          : icu::UnicodeString();
    if (U_FAILURE(status)) throw ASRError::processingFailed("Cannot remove special tokens from the transcript");
    std::string result;
    stripped.toUTF8String(result);
    // Trimmed again because removing a token at either end can expose a space: "<|en|> hello"
    // becomes " hello", then "hello".
    return std::string(trimmedHorizontally(result));
}

}  // namespace sonwright
