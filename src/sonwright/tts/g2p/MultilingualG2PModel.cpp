/*
 * Turns one word into phoneme symbols by running the encoder once and the decoder step by step.
 * phonemize takes the lock, loads the models when needed, lets generateBytes spell the answer to
 * the tagged word, and splits those bytes into characters. The encoder's output and the attention
 * mask stay fixed through the decoder loop, while the token row grows by one each step.
 * loadIfNeeded and generateBytes do not lock: they rely on the caller holding the mutex, and
 * generateBytes also on both models being loaded.
 */
#include "sonwright/tts/g2p/MultilingualG2PModel.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/shared/UnicodeText.hpp"
#include "sonwright/tts/g2p/NeuralG2PSupport.hpp"

namespace sonwright {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

const AppLogger& multilingualG2PModelLogger() {
    static const AppLogger instance("com.sonwright.tts", "MultilingualG2PModel");
    return instance;
}

// Whether every code point of `character` is a space separator or a tab.
bool isBlank(std::string_view character) {
    const auto length = static_cast<std::int32_t>(character.size());
    // U8_NEXT moves i past each code point by itself, so the loop header has no step.
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(character.data(), i, length, c);
        // The tab is tested separately because Unicode classes it as a control character, not as a
        // space separator; the no-break space does belong to the separators.
        if (c != U'\t' && u_charType(c) != U_SPACE_SEPARATOR) return false;
    }
    return true;
}

}  // namespace

MultilingualG2PModel& MultilingualG2PModel::shared() {
    static MultilingualG2PModel instance;
    return instance;
}

MultilingualG2PModel::MultilingualG2PModel() = default;
MultilingualG2PModel::~MultilingualG2PModel() = default;

void MultilingualG2PModel::ensureModelsAvailable() {
    const std::lock_guard lock(mutex_);
    loadIfNeeded();
}

void MultilingualG2PModel::resetForTesting() {
    MultilingualG2PModel& model = shared();
    // Waits for a running call to finish, since that call uses the models through the pointers
    // dropped here.
    const std::lock_guard lock(model.mutex_);
    model.encoder_.reset();
    model.decoder_.reset();
}

// Must not take mutex_ itself: std::mutex is not recursive and the callers already hold it.
void MultilingualG2PModel::loadIfNeeded() {
    if (encoder_ && decoder_) return;
    const std::filesystem::path folder = NeuralG2PSupport::modelFolder();
    // Both bundles are looked for before either is loaded, so a missing decoder is reported
    // without first spending time on the encoder.
    for (const auto file : {ModelNames::MultilingualG2P::encoderFile, ModelNames::MultilingualG2P::decoderFile}) {
        if (auto missing = NeuralG2PSupport::missingBundleMessage(folder, file)) {
            throw MultilingualG2PError::modelLoadFailed(std::move(*missing));
        }
    }
    encoder_ = NeuralG2PSupport::loadOnCpu(folder / ModelNames::MultilingualG2P::encoderFile);
    decoder_ = NeuralG2PSupport::loadOnCpu(folder / ModelNames::MultilingualG2P::decoderFile);
    multilingualG2PModelLogger().info("Loaded multilingual G2P CoreML models from " + folder.string());
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(std::string_view word,
                                                                        MultilingualG2PLanguage language) {
    const std::lock_guard lock(mutex_);
    try {
        loadIfNeeded();
    } catch (const std::exception&) {
        // The bare throw passes the exception on with its own type, so filesystem and runtime
        // errors reach the caller as they are.
        if (!NeuralG2PSupport::isContinuousIntegration()) throw;
        multilingualG2PModelLogger().warning("Multilingual G2P unavailable in CI, returning nil for word: " +
                                             std::string(word));
        return std::nullopt;
    }

    const std::string bytes = generateBytes(prefix(language) + std::string(word));
    // The check covers the whole answer: if the step limit cuts a multi-byte character in half,
    // the word gives nullopt rather than its valid beginning.
    if (bytes.empty() || !UnicodeText::isValidUTF8(bytes)) return std::nullopt;

    std::vector<std::string> symbols;
    for (const auto character : StringUtils::characterViews(bytes)) {
        if (!isBlank(character)) symbols.emplace_back(character);
    }
    return symbols;
}

// The bytes the decoder spells for `text`: every produced token that stands for a byte.
std::string MultilingualG2PModel::generateBytes(std::string_view text) {
    const auto length = static_cast<std::int64_t>(text.size());
    auto inputIds = MLMultiArray::make({1, length}, MLMultiArrayDataType::int32);
    auto attentionMask = MLMultiArray::make({1, length}, MLMultiArrayDataType::int32);
    auto* ids = inputIds->dataAs<std::int32_t>();
    auto* mask = attentionMask->dataAs<std::int32_t>();
    for (std::int64_t i = 0; i < length; ++i) {
        // The cast to unsigned char matters where char is signed: byte 0xC3 must become 195 + 3 =
        // 198, but would otherwise give -61 + 3 = -58.
        ids[i] = static_cast<std::int32_t>(static_cast<unsigned char>(text[static_cast<std::size_t>(i)])) + byteOffset;
        mask[i] = 1;
    }

    const auto hidden = NeuralG2PSupport::predictArray(
        *encoder_, coreml::MLDictionaryFeatureProvider{{"input_ids", inputIds}, {"attention_mask", attentionMask}},
        "last_hidden_state", MultilingualG2PError::encoderPredictionFailed);

    // One place more than the step limit, for the leading pad token; without it the append of the
    // 128th produced token would throw.
    TokenRow tokens(maxDecodeSteps + 1);
    tokens.append(padTokenId);
    for (int step = 0; step < maxDecodeSteps; ++step) {
        const std::int64_t n = tokens.count();
        // The decoder gets the whole row again at each step, so the array is taken anew with its
        // current length n.
        const coreml::MLDictionaryFeatureProvider inputs{
            {"decoder_input_ids", tokens.array()},
            {"encoder_hidden_states", hidden},
            {"encoder_attention_mask", attentionMask},
        };
        const auto logits =
            NeuralG2PSupport::predictArray(*decoder_, inputs, "logits", MultilingualG2PError::decoderPredictionFailed);
        const std::int32_t next = NeuralG2PSupport::nextToken(*logits, n, MultilingualG2PError::decoderPredictionFailed);
        // Leaving before the append keeps the end token out of the row.
        if (next == eosTokenId) break;
        tokens.append(next);
    }

    std::string bytes;
    // Starts behind the pad token. Token 198 gives byte 195, while token 2 gives -1 and token 300
    // gives 297, and both are skipped.
    for (std::int64_t i = 1; i < tokens.count(); ++i) {
        const std::int32_t byte = tokens[i] - byteOffset;
        if (byte >= 0 && byte <= 255) bytes.push_back(static_cast<char>(byte));
    }
    return bytes;
}

}  // namespace sonwright
