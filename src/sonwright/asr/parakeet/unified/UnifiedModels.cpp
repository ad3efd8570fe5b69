/*
 * Loads the models, vocabulary and mel front end an engine runs on, and takes an audio window
 * through the mel and the encoder. load has to succeed before encode is of use, and unload returns
 * the object to the state where encode throws. The frames and valid count from encode are in the
 * form the greedy decoder accepts. The free functions at the end serve the transcript: piece text,
 * token timings that do not overlap their successor, and vocabulary rescoring.
 */
#include "sonwright/asr/parakeet/unified/UnifiedModels.hpp"

#include <algorithm>
#include <exception>

#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/parakeet/streaming/ModelOutputArrays.hpp"
#include "sonwright/asr/parakeet/streaming/Tokenizer.hpp"
#include "sonwright/asr/parakeet/unified/UnifiedFeatureProviders.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyBoostingSession.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/SentencePieceWords.hpp"

namespace sonwright {

namespace {

using Names = ModelNames::ParakeetUnified;

constexpr const char* int8Advice =
    "int8 unified encoder failed to load. On some A-series chips (A16 verified) it cannot build an execution plan on "
    "any compute unit even from an intact download \u2014 retry with encoderPrecision: .fp16 (issue #828). "
    "Underlying error: ";

coreml::MLModelConfiguration withUnits(coreml::MLModelConfiguration configuration, coreml::MLComputeUnits units) {
    configuration.computeUnits = units;
    return configuration;
}

}  // namespace

void UnifiedModels::load(const std::filesystem::path& folder, const std::string& encoderFile,
                         UnifiedEncoderPrecision precision, const coreml::MLModelConfiguration& mlConfiguration,
                         const UnifiedConfig& config, std::int64_t windowSamples, const AppLogger& logger) {
    // Checked before any model is read, so a bad config throws with the members unchanged.
    config.validate();
    const coreml::MLModelConfiguration cpuOnly{.computeUnits = coreml::MLComputeUnits::cpuOnly};
    // The int8 encoder cannot run on the graphics processor.
    const bool int8OnAll =
        precision == UnifiedEncoderPrecision::int8 && mlConfiguration.computeUnits == coreml::MLComputeUnits::all;
    // Just the pairing of int8 with all units is narrowed; an int8 caller who names another set of
    // units, and an fp16 caller, keep what they asked for.
    const auto encoderConfiguration =
        int8OnAll ? withUnits(mlConfiguration, coreml::MLComputeUnits::cpuAndNeuralEngine) : mlConfiguration;
    try {
        encoder = coreml::MLModel::load(folder / encoderFile, encoderConfiguration);
    } catch (const std::exception& error) {
        // The advice goes to the log alone. The bare rethrow below hands the caller the original
        // exception with its type intact.
        if (precision == UnifiedEncoderPrecision::int8) logger.error(int8Advice + std::string(error.what()));
        throw;
    }
    decoder = coreml::MLModel::load(folder / Names::decoderFile, cpuOnly);
    jointDecision = coreml::MLModel::load(folder / Names::jointDecisionFile, cpuOnly);
    tokenizer = std::make_shared<const Tokenizer>(folder / Names::vocab);
    // Takes shared references to the two models loaded above, so they must be in place first. A
    // new decoder also starts from blank and zero states, dropping the context of an earlier load.
    rnntDecoder = std::make_unique<UnifiedRnntDecoder>(decoder, jointDecision, config);
    // Set last. encode needs this as well as the encoder, so on a fresh object a load that threw
    // midway still leaves encode reporting notInitialized.
    mel = std::make_unique<UnifiedMelExtractor>(UnifiedMelExtractor::make(config.melFeatures, windowSamples));
}

void UnifiedModels::unload() {
    encoder.reset();
    decoder.reset();
    jointDecision.reset();
    tokenizer.reset();
    // The greedy decoder holds its own references to the decoder and joint models, so resetting
    // the members above does not release them until this goes too.
    rnntDecoder.reset();
    mel.reset();
}

void UnifiedModels::loadFromHub(const std::optional<std::filesystem::path>& to, const std::string& encoderFile,
                                std::optional<std::string> variant, const DownloadProgressHandler& progressHandler,
                                const std::function<void(const std::filesystem::path& folder)>& load) {
    const std::filesystem::path base = to.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    // Lists the chosen encoder build alone, so the other precision is not demanded.
    const ModelNames::NameSet required{encoderFile, std::string(Names::decoderFile),
                                       std::string(Names::jointDecisionFile), std::string(Names::vocab)};
    // The lambda captures base and load by reference, so it must run before this function returns.
    // Because it can run a second time, load has to cope with members left by a failed first try;
    // UnifiedModels::load overwrites them.
    ModelHub::loadWithRecovery(Repo::parakeetUnified, base, required, std::move(variant), DownloadConfig::defaultConfig,
                               progressHandler, [&] { load(base / repoFolder); });
}

UnifiedModels::Encoded UnifiedModels::encode(std::span<const float> window, std::int64_t validCount) const {
    if (!encoder || !mel) throw ASRError::notInitialized();
    auto [features, length] = mel->features(window, validCount);
    const UnifiedEncoderFeatureProvider inputs(std::move(features), std::move(length));
    const auto outputs = encoder->prediction(inputs);
    const auto raw = outputs->multiArray("encoder");
    const auto encodedLength = outputs->multiArray("encoder_length");
    // The count is checked here because element 0 of the length is read below.
    if (!raw || !encodedLength || encodedLength->count() < 1) {
        throw ASRError::processingFailed("Unified encoder failed to produce output");
    }
    auto encoded = ModelOutputArrays::float32(raw, "encoder");
    if (encoded->rank() != 3 || encoded->shape()[0] < 1) {
        throw ASRError::processingFailed("\"encoder\" must be [1, hidden, T], not " + encoded->description());
    }
    const auto reported = static_cast<std::int64_t>(encodedLength->value(0).int64Value());
    // Clamping keeps the count within what UnifiedRnntDecoder::decode accepts, as it throws for a
    // range past T: with T = 74, a reported 75 becomes 74. T is read from raw because braced
    // initialisers run left to right, and encoded has already been moved from by then.
    return {std::move(encoded), std::clamp<std::int64_t>(reported, 0, raw->shape()[2])};
}

// The closure shares ownership of the session, keeping it alive as long as any copy of the
// function exists. The session must not be null, since each call dereferences it.
UnifiedVocabularyRescoring rescoringOf(std::shared_ptr<const VocabularyBoostingSession> session) {
    return [session = std::move(session)](std::string_view text, const std::vector<TokenTiming>& timings,
                                          const std::vector<float>& samples) -> std::optional<std::string> {
        auto output = session->rescore(text, timings, samples);
        if (!output) return std::nullopt;
        return std::move(output->text);
    };
}

std::string unifiedPieceText(std::string_view piece) { return SentencePieceWords::replacingWordBoundaries(piece, " "); }

void appendTokenTiming(std::vector<TokenTiming>& timings, TokenTiming timing) {
    // A previous timing of 1.00 to 1.20 followed by a start of 1.12 is cut to end at 1.12. If the
    // new start is 0.90, the end becomes 1.00, leaving a zero length rather than a negative one.
    if (!timings.empty() && timings.back().endTime > timing.startTime) {
        timings.back().endTime = std::max(timing.startTime, timings.back().startTime);
    }
    timings.push_back(std::move(timing));
}

}  // namespace sonwright
