// The multilingual recogniser's side of the custom vocabulary: storing the terms, rebuilding
// the bias, loading a logits-producing step for it, and choosing a step's token.

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "coreml/MLMultiArray.hpp"
#include "platform/Environment.hpp"
#include "sonwright/asr/nemotron/NemotronMultilingualManagerFields.hpp"
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "sonwright/asr/shared/FloatReader.hpp"
#include "sonwright/asr/shared/LogitsArgmax.hpp"
#include "sonwright/shared/PathExists.hpp"

namespace sonwright {

namespace fs = std::filesystem;

namespace {

// The shortest decimal that reads back to the same float.
std::string shortest(float value) {
    // 32 characters are ample for a shortest-form float, sign and exponent included; the "?" only
    // covers an error return.
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : std::string("?");
}

}  // namespace

// Logging is off for unset or empty text, "0", and "false" in any case. Everything else turns it
// on, even "no" or "off".
bool StreamingNemotronMultilingualAsrManager::parseBiasLog(const std::optional<std::string>& text) {
    if (!text || text->empty() || *text == "0") return false;
    std::string lower = *text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower != "false";
}

bool StreamingNemotronMultilingualAsrManager::nemotronBiasLogEnabled() {
    // Evaluated once per process, on the first call.
    static const bool enabled = parseBiasLog(platform::Environment::get("SONWRIGHT_BIAS_LOG"));
    return enabled;
}

void StreamingNemotronMultilingualAsrManager::setCustomVocabulary(std::vector<CustomVocabularyTerm> terms) {
    const auto held = lock("setCustomVocabulary");
    // The terms are stored even if no bias can be built from them now, so a later rebuild can
    // still use them.
    fields_->vocabularyTerms = std::move(terms);
    rebuildVocabularyBiasLocked();
}

bool StreamingNemotronMultilingualAsrManager::vocabularyBiasPrefersLogits() const {
    const auto held = lock("vocabularyBiasPrefersLogits");
    return vocabularyBiasPrefersLogitsLocked();
}

// The Locked methods take no lock themselves; the caller must already hold it, as the public
// wrappers do.
bool StreamingNemotronMultilingualAsrManager::vocabularyBiasPrefersLogitsLocked() const {
    const auto& m = fields_->models;
    // Biasing needs scores to change, so there must be a bias and also a step that yields logits:
    // the joined decoder, or the separate decoder and joint as a pair.
    return fields_->vocabularyBias && (m.decoderJoint || (m.decoder && m.joint));
}

void StreamingNemotronMultilingualAsrManager::rebuildVocabularyBiasLocked() {
    Fields& f = *fields_;
    auto& m = f.models;
    // Pieces come from the tokenizer, so without one there is nothing to match terms against. The
    // old bias is dropped, which also is how an empty term list switches biasing off.
    if (f.vocabularyTerms.empty() || !m.tokenizer) {
        f.vocabularyBias.reset();
        return;
    }
    // True only when the fused arg-max step is the sole one loaded. It gives a token but no
    // scores, so a step with logits has to be fetched before a bias makes sense.
    if (!m.decoderJointNoEncProj && m.decoderJointArgmax && !m.decoderJoint && !(m.decoder && m.joint)) {
        loadLogitsStepDecoderForVocabularyLocked();
        // The loader reports failure by leaving decoderJoint empty, hence the second look.
        // Dropping the bias lets recognition carry on without the vocabulary.
        if (!m.decoderJoint) {
            f.vocabularyBias.reset();
            logger_.error(
                "Custom vocabulary requires a logits-producing step decoder, but only the fused-argmax "
                "(decoder_joint_argmax) asset is loaded. Vocabulary biasing is DISABLED. Ship the "
                "decoder_joint_noencproj or decoder_joint asset to enable it.");
            return;
        }
    }
    // The count serves the warning only; the terms go to make() unchanged. A term without a weight
    // is not counted.
    const auto heavy = std::ranges::count_if(f.vocabularyTerms, [](const CustomVocabularyTerm& term) {
        return term.weight() && *term.weight() > NemotronVocabularyBias::largestBoost;
    });
    if (heavy > 0) {
        logger_.warning("Custom vocabulary: " + std::to_string(heavy) +
                        " term(s) with weight > 6.0 use the 4.5 default instead (a weight that large is a CTC "
                        "rescoring value, not a per-token logit bonus)");
    }
    std::map<std::int64_t, std::string> pieces;
    // Covers ids 0 to vocabSize - 1, so a blank id equal to vocabSize stays out. Ids without a
    // piece leave gaps in the map.
    for (std::int64_t id = 0; id < f.config.vocabSize; ++id) {
        if (auto piece = m.tokenizer->rawToken(id)) pieces.emplace(id, std::move(*piece));
    }
    f.vocabularyBias = NemotronVocabularyBias::make(f.vocabularyTerms, pieces, NemotronVocabularyBias::defaultBoost);
    // An empty result means plain arg-max decoding: selectTokenLocked then returns its arg-max
    // untouched.
    if (!f.vocabularyBias) {
        logger_.warning("Custom vocabulary: no usable terms after length/weight guards");
    } else if (!m.decoderJointNoEncProj && m.decoderJointArgmax) {
        logger_.info(
            "Custom vocabulary active: preferring the logits-producing step decoder over the fused-argmax "
            "(decoder_joint_argmax) asset so emissions can be biased");
    }
}

void StreamingNemotronMultilingualAsrManager::loadLogitsStepDecoderForVocabularyLocked() {
    auto& m = fields_->models;
    // Returns quietly when the step is already there or no model folder is known; the caller
    // judges by decoderJoint alone.
    if (m.decoderJoint || !m.modelDirectory) return;
    const fs::path& folder = *m.modelDirectory;
    // A folder without either form of the model is an expected case and raises no warning here;
    // the caller logs the outcome.
    if (!pathExists(folder / "decoder_joint.mlmodelc") && !pathExists(folder / "decoder_joint.mlpackage")) return;
    // A failed load must not escape from setting the vocabulary. If load throws, the assignment
    // does not happen and decoderJoint stays empty, which is what the caller tests.
    try {
        const fs::path bundle = locateLocked(folder, "decoder_joint.mlmodelc", "decoder_joint.mlpackage");
        m.decoderJoint = coreml::MLModel::load(bundle, fields_->mlConfiguration);
    } catch (const std::exception& error) {
        logger_.warning("Custom vocabulary: failed to load decoder_joint from " + folder.string() + ": " +
                        error.what());
        return;
    }
    // The options are made from the model just loaded, so this has to follow the load.
    m.decoderJointPredictionOptions = makePredictionOptions(m.decoderJoint.get());
    logger_.info(
        "Loaded decoder_joint for custom vocabulary \u2014 the fused-argmax (B2) path exposes no logits, so biased "
        "decoding uses B1");
}

std::int64_t StreamingNemotronMultilingualAsrManager::selectToken(const coreml::MLMultiArray& logits) {
    const auto held = lock("selectToken");
    return selectTokenLocked(logits);
}

std::int64_t StreamingNemotronMultilingualAsrManager::selectTokenLocked(const coreml::MLMultiArray& logits) {
    Fields& f = *fields_;
    // Packed 32-bit logits, as the step models give them, are read in place by the vectorised
    // arg-max; anything else through its strides and element type.
    const bool packed = logits.dataType() == coreml::MLMultiArrayDataType::float32 && logits.isContiguous();
    // Null when the logits are not packed; the lambdas below use it only in the packed case.
    const float* values = packed ? logits.dataAs<float>() : nullptr;
    // The clamp turns a negative result of the packed arg-max into 0, so an id is returned in any
    // case.
    const std::int64_t argmax =
        packed ? std::max<std::int64_t>(LogitsArgmax::argmax(values, logits.count()), 0) : LogitsArgmax::argmax(logits);
    // Without a bias, or with no scores to weigh, the arg-max stands.
    if (!f.vocabularyBias || logits.count() == 0) return argmax;
    const FloatReader read(logits);
    const auto count = logits.count();
    // The bias gets a function from id to score instead of an array, so one choose() serves both
    // layouts without copying the logits.
    const auto chosen =
        packed ? f.vocabularyBias->choose(argmax, count, [values](std::int64_t id) { return values[id]; })
               : f.vocabularyBias->choose(argmax, count,
                                          [&](std::int64_t id) { return read(logits.storageOffset(id)); });
    if (chosen != argmax) {
        // Reads the logits again, so the log shows the model's own scores without any bonus.
        const auto at = [&](std::int64_t id) { return packed ? values[id] : read(logits.storageOffset(id)); };
        writeBiasFlipLocked(argmax, at(argmax), chosen, at(chosen));
    }
    // The bias is not told of the choice here; it learns of a token through
    // appendTokenTimingLocked, once that is recorded.
    return chosen;
}

void StreamingNemotronMultilingualAsrManager::writeBiasFlipLocked(std::int64_t argmax, float argmaxScore,
                                                                  std::int64_t chosen, float chosenScore) const {
    const Fields& f = *fields_;
    // Checked before any string is built, so a disabled log costs next to nothing per token.
    if (!f.biasLogEnabled) return;
    const auto piece = [&](std::int64_t id) -> std::string {
        if (!f.models.tokenizer) return "?";
        return f.models.tokenizer->rawToken(id).value_or("?");
    };
    // The blank gets a fixed label instead of a vocabulary look-up; other ids without a piece show
    // as "?".
    const std::string from = argmax == f.config.blankIdx ? std::string("<blank>") : piece(argmax);
    const std::string line = "bias-flip: '" + from + "'(" + shortest(argmaxScore) + ") -> '" + piece(chosen) + "'(" +
                             shortest(chosenScore) + ")\n";
    // One write, so that lines of concurrent recognisers do not interleave.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

// ---- Emitted tokens ------------------------------------------------------------------------

void StreamingNemotronMultilingualAsrManager::appendTokenTiming(std::int64_t tokenId, std::int64_t frameInChunk,
                                                                const NemotronMultilingualTokenizer& tokenizer) {
    const auto held = lock("appendTokenTiming");
    appendTokenTimingLocked(tokenId, frameInChunk, tokenizer);
}

void StreamingNemotronMultilingualAsrManager::appendTokenTimingLocked(std::int64_t tokenId, std::int64_t frameInChunk,
                                                                      const NemotronMultilingualTokenizer& tokenizer) {
    Fields& f = *fields_;
    // This comes before the tag test, so the bias sees language tags too. Moved below the return,
    // it would miss them.
    if (f.vocabularyBias) f.vocabularyBias->observe(tokenId);
    // Tags are no spoken text and get no timing.
    if (f.config.langTagTokenIds.contains(tokenId)) return;
    constexpr double frameSeconds = 0.08;
    // Frames count from the start of the stream: with a base of 28 and frame 5, the token starts
    // at 33 * 0.08 = 2.64 s and ends at 2.72 s.
    const double start = static_cast<double>(f.absoluteFrameBase + frameInChunk) * frameSeconds;
    // A token without a piece is still recorded, with empty text, so the timings keep one entry
    // per token that is not a tag.
    f.accumulatedTokenTimings.push_back(
        TokenTiming{tokenizer.rawToken(tokenId).value_or(""), tokenId, start, start + frameSeconds, 1.0f});
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::tokenizerPiece(
    std::int64_t tokenId, const NemotronMultilingualTokenizer& tokenizer) {
    const std::int64_t ids[] = {tokenId};
    auto decoded = tokenizer.decode(ids);
    // decode() strips a tag from the text and removes its brackets, so they are put back here to
    // give "<de>" again.
    if (decoded.detectedLanguage) return "<" + *decoded.detectedLanguage + ">";
    // A tag without a piece, or a token that decodes to no text, ends as nothing instead of an
    // empty string.
    if (!decoded.text.empty()) return std::move(decoded.text);
    return std::nullopt;
}

}  // namespace sonwright
