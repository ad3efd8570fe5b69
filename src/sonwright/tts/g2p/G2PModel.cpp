/*
 * Turns a word into phonemes with an encoder and a decoder that share one vocabulary. phonemize
 * loads what is needed, maps the word's characters to ids between a start and an end id, passes
 * them to decode and translates the chosen tokens back. decode runs the encoder once, then the
 * decoder on a growing prefix whose position ids and masks come from tables shared by the whole
 * process. phonemize and ensureModelsAvailable take the mutex; loadIfNeeded and decode rely on
 * their caller holding it.
 */
#include "sonwright/tts/g2p/G2PModel.hpp"

#include <exception>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/tts/g2p/G2PVocabulary.hpp"
#include "sonwright/tts/g2p/NeuralG2PSupport.hpp"

namespace sonwright {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

const AppLogger& g2pModelLogger() {
    static const AppLogger instance("com.sonwright.tts", "G2PModel");
    return instance;
}

// The decoder's position ids (token i sits at position i + 2) and causal masks (−10000 above
// the diagonal), laid out once for every prefix length. The masks lie one after another, each
// contiguous, so the runtime copies each in one move instead of element by element.
struct DecoderConstants {
    static constexpr std::int64_t capacity = G2PModel::maxDecodeSteps;  // the longest prefix the decoder reads
    std::shared_ptr<MLMultiArray> positions = MLMultiArray::make({1, capacity}, MLMultiArrayDataType::int32);
    std::shared_ptr<MLMultiArray> masks;
    std::vector<std::shared_ptr<MLMultiArray>> positionViews;  // by prefix length, null for 0
    std::vector<std::shared_ptr<MLMultiArray>> maskViews;

    DecoderConstants() {
        auto* position = positions->dataAs<std::int32_t>();
        for (std::int64_t i = 0; i < capacity; ++i) position[i] = static_cast<std::int32_t>(i + 2);
        std::int64_t total = 0;
        // The masks take 1, 4, 9 and so on up to 4096 floats, 89440 in total, so one allocation
        // holds them all.
        for (std::int64_t n = 1; n <= capacity; ++n) total += n * n;
        masks = MLMultiArray::make({total}, MLMultiArrayDataType::float32);
        // Index 0 is filled with null so that a prefix length can index both lists directly,
        // without subtracting one.
        positionViews.push_back(nullptr);
        maskViews.push_back(nullptr);
        std::int64_t offset = 0;
        for (std::int64_t n = 1; n <= capacity; ++n) {
            float* mask = masks->dataAs<float>() + offset;
            for (std::int64_t r = 0; r < n; ++r) {
                // Row r leaves columns 0 to r open. For n = 3, row 1 becomes 0, 0, -10000.
                for (std::int64_t c = 0; c < n; ++c) mask[r * n + c] = c > r ? -10000.0f : 0.0f;
            }
            // The ids do not depend on the prefix length, so every view starts at offset 0. A
            // mask's rows are n wide, so each length needs its own block: n = 1 at offset 0, n = 2
            // at 1, n = 3 at 5.
            positionViews.push_back(MLMultiArray::view(*positions, 0, {1, n}, {n, 1}));
            maskViews.push_back(MLMultiArray::view(*masks, offset, {1, n, n}, {n * n, n, 1}));
            offset += n * n;
        }
    }

    // The [1, n] position ids and the [1, n, n] mask of an n-token prefix, 1 ≤ n ≤ capacity.
    const std::shared_ptr<MLMultiArray>& positionIds(std::int64_t n) const { return positionViews[static_cast<std::size_t>(n)]; }
    const std::shared_ptr<MLMultiArray>& causalMask(std::int64_t n) const { return maskViews[static_cast<std::size_t>(n)]; }

    // Built once, on the first decode, even when separate G2PModel instances decode at the same
    // time. It is const afterwards, so their differing mutexes do not matter here.
    static const DecoderConstants& shared() {
        static const DecoderConstants instance;
        return instance;
    }
};

}  // namespace

G2PModel::G2PModelError G2PModel::G2PModelError::vocabLoadFailed(std::string message) {
    std::string description = "Failed to load G2P " + std::string(ModelNames::G2P::vocabularyFile) + ": " + message;
    return G2PModelError(Kind::vocabLoadFailed, std::move(message), std::move(description));
}

G2PModel::G2PModelError G2PModel::G2PModelError::modelLoadFailed(std::string message) {
    std::string description = "Failed to load G2P CoreML model: " + message;
    return G2PModelError(Kind::modelLoadFailed, std::move(message), std::move(description));
}

G2PModel::G2PModelError G2PModel::G2PModelError::encoderPredictionFailed(std::string cause) {
    return G2PModelError(Kind::encoderPredictionFailed, std::move(cause), "G2P encoder prediction failed.");
}

G2PModel::G2PModelError G2PModel::G2PModelError::decoderPredictionFailed(std::string cause) {
    return G2PModelError(Kind::decoderPredictionFailed, std::move(cause), "G2P decoder prediction failed.");
}

G2PModel& G2PModel::shared() {
    static G2PModel instance;
    return instance;
}

G2PModel::G2PModel() = default;
G2PModel::~G2PModel() = default;

void G2PModel::ensureModelsAvailable() {
    const std::lock_guard lock(mutex_);
    loadIfNeeded();
}

// The caller holds mutex_, which is not recursive, so this must not lock it again. decoder_ is
// assigned last; a throw before that on a first load leaves it null, and the next call retries.
void G2PModel::loadIfNeeded() {
    if (vocabulary_ && encoder_ && decoder_) return;
    const std::filesystem::path folder = NeuralG2PSupport::modelFolder();

    vocabulary_ = std::make_shared<const G2PVocabulary>(G2PVocabulary::read(folder / ModelNames::G2P::vocabularyFile));
    g2pModelLogger().info("Loaded G2P vocab (" + std::to_string(vocabulary_->graphemeToId.size()) + " graphemes, " +
                          std::to_string(vocabulary_->idToPhoneme.size()) + " phonemes)");

    // Both bundles are looked for before either is loaded, so a missing decoder is reported
    // without first spending time on loading the encoder.
    for (const auto file : {ModelNames::G2P::encoderFile, ModelNames::G2P::decoderFile}) {
        if (auto missing = NeuralG2PSupport::missingBundleMessage(folder, file)) {
            throw G2PModelError::modelLoadFailed(std::move(*missing));
        }
    }
    encoder_ = NeuralG2PSupport::loadOnCpu(folder / ModelNames::G2P::encoderFile);
    decoder_ = NeuralG2PSupport::loadOnCpu(folder / ModelNames::G2P::decoderFile);
    g2pModelLogger().info("Loaded G2P CoreML models");
}

std::optional<std::vector<std::string>> G2PModel::phonemize(std::string_view word) {
    const std::lock_guard lock(mutex_);
    try {
        loadIfNeeded();
    } catch (const std::exception&) {
        // Only load failures are softened in CI. The encoder and decoder runs lie outside this
        // try, so their errors reach the caller there as well.
        if (!NeuralG2PSupport::isContinuousIntegration()) throw;
        g2pModelLogger().warning("G2P unavailable in CI, returning nil for word: " + std::string(word));
        return std::nullopt;
    }

    const G2PVocabulary& vocabulary = *vocabulary_;
    // A word of three characters gives five ids: start, one per character, end. Even an empty word
    // gives two, so the encoder's input is never empty.
    std::vector<std::int32_t> inputIds{vocabulary.bosTokenId};
    for (const auto& character : StringUtils::characters(word)) {
        const auto found = vocabulary.graphemeToId.find(character);
        inputIds.push_back(found != vocabulary.graphemeToId.end() ? found->second : vocabulary.unkTokenId);
    }
    inputIds.push_back(vocabulary.eosTokenId);

    std::vector<std::string> phonemes;
    for (const std::int32_t token : decode(inputIds)) {
        // The list from decode begins with its start token, which is dropped here. The other
        // special ids are dropped before the lookup, so they give no phoneme even if the
        // vocabulary has a string for them.
        if (token == 0 || token == vocabulary.bosTokenId || token == vocabulary.eosTokenId || token == vocabulary.unkTokenId) {
            continue;
        }
        if (const auto found = vocabulary.idToPhoneme.find(token); found != vocabulary.idToPhoneme.end()) {
            phonemes.push_back(found->second);
        }
    }
    if (phonemes.empty()) return std::nullopt;
    return phonemes;
}

// The token list the decoder builds for `inputIds`: the start token, then every chosen token
// up to (not including) the end token, at most maxDecodeSteps of them.
std::vector<std::int32_t> G2PModel::decode(const std::vector<std::int32_t>& inputIds) {
    const G2PVocabulary& vocabulary = *vocabulary_;
    const auto length = static_cast<std::int64_t>(inputIds.size());
    auto input = MLMultiArray::make({1, length}, MLMultiArrayDataType::int32);
    std::copy(inputIds.begin(), inputIds.end(), input->dataAs<std::int32_t>());

    const auto hidden = NeuralG2PSupport::predictArray(*encoder_, coreml::MLDictionaryFeatureProvider{{"input_ids", input}},
                                                       "encoder_hidden_states", G2PModelError::encoderPredictionFailed);

    const DecoderConstants& constants = DecoderConstants::shared();
    // Room for the start token and 64 choices. Step 0 reads a prefix of 1 and step 63 one of 64,
    // exactly DecoderConstants::capacity; a 65th token may be appended but is not fed back.
    TokenRow tokens(maxDecodeSteps + 1);
    tokens.append(vocabulary.bosTokenId);
    for (int step = 0; step < maxDecodeSteps; ++step) {
        const std::int64_t n = tokens.count();
        const coreml::MLDictionaryFeatureProvider inputs{
            {"decoder_input_ids", tokens.array()},
            {"encoder_hidden_states", hidden},
            {"position_ids", constants.positionIds(n)},
            {"causal_mask", constants.causalMask(n)},
        };
        const auto logits =
            NeuralG2PSupport::predictArray(*decoder_, inputs, "logits", G2PModelError::decoderPredictionFailed);
        const std::int32_t next = NeuralG2PSupport::nextToken(*logits, n, G2PModelError::decoderPredictionFailed);
        // Leaving before the append keeps the end token out of the result. If it never comes, the
        // loop ends after 64 steps without an error.
        if (next == vocabulary.eosTokenId) break;
        tokens.append(next);
    }
    std::vector<std::int32_t> result;
    result.reserve(static_cast<std::size_t>(tokens.count()));
    for (std::int64_t i = 0; i < tokens.count(); ++i) result.push_back(tokens[i]);
    return result;
}

}  // namespace sonwright
