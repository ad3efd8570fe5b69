/*
 * Turns audio samples into text, tags and a language. Both transcribe overloads end in
 * transcribeDetailed, which runs the preprocessor, the encoder, the CTC decoding and the tag
 * splitting in that order, each on the result of the one before. The encoder step returns the
 * count of valid positions along with its scores, so that decoding can leave out the padding.
 * Models, language and text normalization are set at construction and only read afterwards.
 */
#include "sonwright/asr/sensevoice/SenseVoiceManager.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/asr/shared/BucketedInput.hpp"
#include "sonwright/asr/shared/CtcGreedyDecoder.hpp"
#include "sonwright/asr/shared/LogitsArgmax.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/AudioConverter.hpp"
#include "sonwright/shared/SentencePieceWords.hpp"

namespace sonwright {

namespace {

using coreml::MLMultiArray;
using ArrayPointer = std::shared_ptr<MLMultiArray>;

const AppLogger& senseVoiceManagerLogger() {
    static const AppLogger instance("SenseVoiceManager");
    return instance;
}

// Tags that count as a language wherever they stand in the output. "nospeech" is among them, so it
// can be reported as the language.
constexpr std::array<std::string_view, 6> knownLanguages = {"zh", "en", "yue", "ja", "ko", "nospeech"};

ASRError noOutput(std::string_view model, std::string_view output) {
    return ASRError::processingFailed("SenseVoice " + std::string(model) + " produced no `" + std::string(output) + "`");
}

std::unique_ptr<icu::RegexPattern> compile(const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
    if (U_FAILURE(status)) throw ASRError::processingFailed("SenseVoice tag pattern failed to compile");
    return compiled;
}

}  // namespace

SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm)
    : models_(std::move(models)), language_(language), textNorm_(textNorm) {
    // The models have already been moved out of the parameter, so the members are tested. Later
    // calls use both pointers without testing them again.
    if (!models_.preprocessor) throw ASRError::processingFailed("SenseVoice preprocessor is not loaded");
    if (!models_.encoder) throw ASRError::processingFailed("SenseVoice encoder is not loaded");
}

std::unique_ptr<SenseVoiceManager> SenseVoiceManager::load(SenseVoiceEncoderPrecision precision,
                                                           const DownloadProgressHandler& progressHandler) {
    return std::make_unique<SenseVoiceManager>(SenseVoiceModels::downloadAndLoad(precision, progressHandler),
                                               SenseVoiceConfig::defaultLanguage, SenseVoiceConfig::defaultTextNorm);
}

std::string SenseVoiceManager::transcribe(std::span<const float> audio) { return transcribeDetailed(audio).text; }

std::string SenseVoiceManager::transcribe(const std::filesystem::path& audioURL) {
    // The file is brought to 16 kHz mono here because the overload for samples does no conversion.
    // This happens before the lock is taken, so another transcription can run meanwhile.
    const AudioConverter converter(platform::AudioFormat::makeStandard(SenseVoiceConfig::sampleRate, 1));
    const auto samples = converter.resampleAudioFile(audioURL);
    return transcribe(std::span<const float>(samples));
}

SenseVoiceTranscription SenseVoiceManager::transcribeDetailed(std::span<const float> audio) {
    // Held from the preprocessor to the split tags. The transcribe overloads must not lock as
    // well: the mutex is not recursive.
    const std::lock_guard lock(mutex_);
    const auto features = runPreprocessor(audio);
    const auto [logits, validFrames] = runEncoder(*features);
    return splitTags(decodeRaw(*logits, validFrames));
}

ArrayPointer SenseVoiceManager::runPreprocessor(std::span<const float> audio) const {
    const auto outputs = models_.preprocessor->prediction(coreml::MLDictionaryFeatureProvider{
        {"waveform", BucketedInput::scaledWaveform(audio, SenseVoiceConfig::waveformScale)}});
    auto features = outputs->multiArray("features");
    if (!features) throw noOutput("preprocessor", "features");
    return features;
}

std::pair<ArrayPointer, std::int64_t> SenseVoiceManager::runEncoder(const MLMultiArray& features) const {
    // Frames are on the second axis; with fewer than two axes there is none to read, and the count
    // is 0.
    std::int64_t frames = features.rank() >= 2 ? features.shape()[1] : 0;
    if (frames > SenseVoiceConfig::maxFrames) {
        senseVoiceManagerLogger().warning("Audio exceeds max length; truncating " + std::to_string(frames) +
                                          " \u2192 " + std::to_string(SenseVoiceConfig::maxFrames) + " frames");
        frames = SenseVoiceConfig::maxFrames;
    }
    // The cut above must come first, since the largest bucket is 1800. For 300 frames the bucket
    // is 512, but speech_lengths still says 300, so the encoder can tell frames from padding.
    const auto bucket = SenseVoiceConfig::pickBucket(frames);
    const auto speech =
        BucketedInput::paddedFeatures(features, frames, bucket, SenseVoiceConfig::featureDim, "SenseVoice");
    const auto outputs = models_.encoder->prediction(coreml::MLDictionaryFeatureProvider{
        {"speech", speech},
        {"speech_lengths", BucketedInput::int32Value(static_cast<std::int32_t>(frames))},
        {"language", BucketedInput::int32Value(language_)},
        {"textnorm", BucketedInput::int32Value(textNorm_)}});
    auto logits = outputs->multiArray("ctc_logits");
    if (!logits) throw noOutput("encoder", "ctc_logits");
    // The encoder's extra positions count as valid output: 300 frames give 304.
    return {std::move(logits), frames + SenseVoiceConfig::numQueryTokens};
}

std::string SenseVoiceManager::decodeRaw(const MLMultiArray& logits, std::int64_t validFrames) const {
    // The frame axis is read below, so the rank has to be checked first.
    if (logits.rank() < 3) {
        throw ASRError::processingFailed("SenseVoice encoder output `ctc_logits` has shape " +
                                         MLMultiArray::describeShape(logits.shape()) +
                                         "; the recogniser reads [1, frames, vocabulary]");
    }
    // Of the output for a padded input only the valid positions are read, such as 304 for 300
    // frames. The minimum also keeps the read inside the array if the encoder returns fewer.
    const auto frames = std::min(logits.shape()[1], validFrames);
    const auto ids = LogitsArgmax::argmaxPerFrame(logits, frames);
    // Collapsing merges repeated ids and drops blanks, so 7 7 0 7 becomes 7 7: a blank between
    // them keeps two equal tokens apart.
    return CtcGreedyDecoder::decodeCtcTokenIds(CtcGreedyDecoder::collapse(ids, SenseVoiceConfig::blankId),
                                               models_.vocabulary);
}

SenseVoiceTranscription SenseVoiceManager::splitTags(const std::string& raw) {
    // Compiled on the first call and shared, while the matcher, which holds a position, is made
    // per call. The inner text may not contain a bar, so "<|ja|><|NEUTRAL|>" gives two matches
    // rather than one long one.
    static const auto pattern = compile("<\\|([^|]*)\\|>");
    // The matcher refers to this string without copying it, so it must outlive the matcher.
    const auto text = icu::UnicodeString::fromUTF8(raw);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_FAILURE(status)) throw ASRError::processingFailed("SenseVoice tag pattern failed to run");

    SenseVoiceTranscription result;
    while (matcher->find(status) && U_SUCCESS(status)) {
        std::string tag;
        matcher->group(1, status).toUTF8String(tag);
        result.tags.push_back(std::move(tag));
    }
    status = U_ZERO_ERROR;
    std::string stripped;
    // Replacing starts again from the beginning of the text, so the position left by the loop
    // above does not matter.
    matcher->replaceAll(icu::UnicodeString(), status).toUTF8String(stripped);
    if (U_FAILURE(status)) throw ASRError::processingFailed("SenseVoice tag pattern failed to run");
    // Trimmed only after the tags are gone, as a space that followed a tag now stands at the
    // front.
    result.text = std::string(SentencePieceWords::trimmingWhiteSpace(stripped));

    // The tags "NEUTRAL", "en" give "en"; "NEUTRAL" alone gives "NEUTRAL"; without tags the
    // language stays unset.
    const auto known = std::find_if(result.tags.begin(), result.tags.end(), [](const std::string& tag) {
        return std::find(knownLanguages.begin(), knownLanguages.end(), tag) != knownLanguages.end();
    });
    if (known != result.tags.end()) {
        result.language = *known;
    } else if (!result.tags.empty()) {
        result.language = result.tags.front();
    }
    return result;
}

}  // namespace sonwright
