// Window-by-window transcription for callers that slide their own windows over audio, and the
// reconciliation of a window's first words with the words already committed.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "sonwright/asr/parakeet/tdt/AsrManager.hpp"
#include "sonwright/shared/ASRConstants.hpp"

namespace sonwright {

namespace {

constexpr std::string_view boundary = "\u2581";

bool beginsWord(const std::string& piece) { return piece.rfind(boundary, 0) == 0 || (!piece.empty() && piece[0] == ' '); }

bool isWhiteSpace(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }
bool isPunctuation(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0; }

icu::UnicodeString trimmed(const icu::UnicodeString& text, bool (*drop)(UChar32)) {
    std::int32_t begin = 0;
    std::int32_t end = text.length();
    while (begin < end && drop(text.char32At(begin))) begin = text.moveIndex32(begin, 1);
    while (end > begin) {
        const std::int32_t last = text.moveIndex32(end, -1);
        if (!drop(text.char32At(last))) break;
        end = last;
    }
    return icu::UnicodeString(text, begin, end - begin);
}

// One leading boundary mark removed, white space trimmed from both ends.
icu::UnicodeString strippedForm(const std::string& piece) {
    const std::string rest = piece.rfind(boundary, 0) == 0 ? piece.substr(boundary.size()) : piece;
    return trimmed(icu::UnicodeString::fromUTF8(rest), isWhiteSpace);
}

bool allPunctuation(const icu::UnicodeString& text) {
    for (std::int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        if (!isPunctuation(text.char32At(i))) return false;
    }
    return true;
}

// The stripped form is empty or holds a scalar that is not punctuation.
bool isWordMaterial(const std::string& piece) {
    const auto stripped = strippedForm(piece);
    return stripped.isEmpty() || !allPunctuation(stripped);
}

bool isWordJoiner(const std::string& text) { return text == "'" || text == "\u2019" || text == "-"; }

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::vector<std::string> piecesOf(const AsrVocabulary& vocabulary, std::span<const std::int64_t> ids) {
    std::vector<std::string> pieces;
    pieces.reserve(ids.size());
    for (const auto id : ids) {
        const std::string* piece = findPiece(vocabulary, id);
        pieces.push_back(piece ? *piece : std::string());
    }
    return pieces;
}

}  // namespace

std::string AsrManager::wordCore(std::span<const std::string> pieces) {
    std::string joined;
    for (const auto& piece : pieces) joined += piece;
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(joined);
    text.findAndReplace(icu::UnicodeString::fromUTF8(std::string(boundary)), " ");
    text.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x2019)), "'");
    text.toLower(icu::Locale::getRoot());
    return utf8(trimmed(text, [](UChar32 c) { return isWhiteSpace(c) || isPunctuation(c); }));
}

std::optional<std::int64_t> AsrManager::trailingWordStartIndex(const std::vector<std::string>& pieces) {
    for (auto i = static_cast<std::int64_t>(pieces.size()) - 1; i >= 0; --i) {
        if (beginsWord(pieces[static_cast<std::size_t>(i)])) {
            if (i >= 1) return i;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool AsrManager::isPunctuationPiece(const std::string& piece) {
    const auto stripped = strippedForm(piece);
    return !stripped.isEmpty() && allPunctuation(stripped);
}

bool AsrManager::startsWordPiece(const std::vector<std::string>& pieces, std::size_t index) {
    const std::string& piece = pieces[index];
    if (!beginsWord(piece)) return false;
    if (!isPunctuationPiece(piece)) return true;
    std::string bare = piece;
    for (std::size_t at; (at = bare.find(boundary)) != std::string::npos;) bare.erase(at, boundary.size());
    if (!isWordJoiner(utf8(trimmed(icu::UnicodeString::fromUTF8(bare), isWhiteSpace)))) return false;
    if (index + 1 >= pieces.size() || beginsWord(pieces[index + 1])) return false;
    return !isPunctuationPiece(pieces[index + 1]);
}

std::size_t AsrManager::wordExtent(const std::vector<std::string>& pieces, std::size_t from) {
    std::size_t k = from + 1;
    while (k < pieces.size()) {
        if (beginsWord(pieces[k])) break;
        if (isWordMaterial(pieces[k])) {
            ++k;
            continue;
        }
        if (isWordJoiner(pieces[k]) && k + 1 < pieces.size() && !beginsWord(pieces[k + 1]) &&
            isWordMaterial(pieces[k + 1])) {
            k += 2;
            continue;
        }
        break;
    }
    return k;
}

std::vector<AsrManager::WordRecord> AsrManager::words(const std::vector<std::string>& pieces,
                                                      const std::vector<std::int64_t>& timestamps, std::size_t upTo) {
    const std::size_t limit = std::min({upTo, pieces.size(), timestamps.size()});
    std::vector<WordRecord> result;
    std::size_t i = 0;
    while (i < limit) {
        if (startsWordPiece(pieces, i)) {
            const std::size_t end = std::min(wordExtent(pieces, i), limit);
            result.push_back({wordCore(std::span<const std::string>(pieces.data() + i, end - i)), timestamps[i]});
            i = end;
        } else {
            ++i;
        }
    }
    return result;
}

std::vector<std::string> AsrManager::firstWordPieces(const std::vector<std::string>& pieces) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (startsWordPiece(pieces, i)) {
            const std::size_t end = wordExtent(pieces, i);
            return {pieces.begin() + static_cast<std::ptrdiff_t>(i), pieces.begin() + static_cast<std::ptrdiff_t>(end)};
        }
    }
    return {};
}

AsrManager::SeamReconciliation AsrManager::reconcileFinalWindowSeam(
    const std::vector<std::int64_t>& previousTokens, const std::vector<std::int64_t>& previousTimestamps,
    std::int64_t trailingWordStart, const std::vector<std::int64_t>& currentTokens,
    const std::vector<std::int64_t>& currentTimestamps, const std::vector<std::string>& currentPieces,
    const std::vector<std::string>& previousPieces, const std::vector<std::string>& suppressedPieces,
    const std::vector<std::int64_t>& suppressedTimestamps, std::int64_t jitterFrames, std::int64_t frameTolerance) {
    const auto& P = previousTokens;
    const auto& PT = previousTimestamps;
    const auto& CT = currentTimestamps;
    const auto& CP = currentPieces;
    const auto& PP = previousPieces;
    const std::size_t n = CP.size();
    const std::int64_t T = trailingWordStart;
    if (T < 1 || T >= static_cast<std::int64_t>(P.size()) || PT.size() != P.size() || currentTokens.size() != n ||
        CT.size() != n || n == 0 || PP.size() != P.size()) {
        return {0, 0};
    }
    const auto t = static_cast<std::size_t>(T);
    const std::int64_t S = PT[t];
    const std::int64_t lastPrevious = PT.back();
    const auto within = [frameTolerance](std::int64_t a, std::int64_t b) { return std::abs(a - b) <= frameTolerance; };
    const auto skippablePunctuation = [&](std::size_t f) {
        return isPunctuationPiece(CP[f]) && !startsWordPiece(CP, f) && CT[f] <= S;
    };

    // Leading orphan pieces: the tail of a word whose start the decoder held back.
    std::size_t f = 0;
    while (f < n) {
        if (beginsWord(CP[f])) break;
        if (isWordMaterial(CP[f])) {
            ++f;
        } else if (isWordJoiner(CP[f]) && f + 1 < n && !beginsWord(CP[f + 1]) && isWordMaterial(CP[f + 1])) {
            f += 2;
        } else {
            break;
        }
    }
    const std::size_t orphans = f;

    // Repeats of earlier committed words.
    const auto committedWords = words(PP, PT, t);
    while (f < n) {
        if (skippablePunctuation(f)) {
            ++f;
            continue;
        }
        if (!startsWordPiece(CP, f)) break;
        const std::size_t e = wordExtent(CP, f);
        const std::string w = wordCore(std::span<const std::string>(CP.data() + f, e - f));
        if (CT[f] > S + jitterFrames || w.empty() || committedWords.empty()) break;
        const bool repeated = std::any_of(committedWords.begin(), committedWords.end(), [&](const WordRecord& word) {
            return word.core == w && within(word.frame, CT[f]);
        });
        if (!repeated) break;
        f = e;
    }

    const std::string trailingCore = wordCore(std::span<const std::string>(PP.data() + t, PP.size() - t));
    const std::vector<std::string> rest(CP.begin() + static_cast<std::ptrdiff_t>(f), CP.end());
    const std::string firstCore = wordCore(firstWordPieces(rest));
    std::optional<std::size_t> g;
    for (std::size_t k = f; k < n; ++k) {
        if (startsWordPiece(CP, k)) {
            g = k;
            break;
        }
    }

    bool dropTrailing = false;
    const bool reachesPast =
        std::any_of(CT.begin(), CT.end(), [&](std::int64_t frame) { return frame > lastPrevious + jitterFrames; });
    if (reachesPast && g) {
        const bool near = CT[*g] <= lastPrevious + jitterFrames;
        if (firstCore.empty() || trailingCore.empty() || firstCore == trailingCore) {
            dropTrailing = false;
        } else if (firstCore.rfind(trailingCore, 0) == 0 && near) {
            dropTrailing = true;
        } else if (orphans > 0 && CT[0] >= S) {
            dropTrailing = false;
        } else {
            dropTrailing = near;
        }
    }

    const std::size_t retainedCount = dropTrailing ? t : P.size();
    const std::int64_t lastRetained = retainedCount > 0 ? PT[retainedCount - 1] : -1;

    if (!dropTrailing) {
        bool suppressedHit = false;
        if (suppressedPieces.size() == suppressedTimestamps.size()) {
            for (const auto& word : words(suppressedPieces, suppressedTimestamps, suppressedPieces.size())) {
                if (word.core == trailingCore && within(word.frame, S)) suppressedHit = true;
            }
        }
        if (!suppressedHit && g && firstCore == trailingCore && within(CT[*g], S)) {
            f = wordExtent(CP, *g);
            if (isPunctuationPiece(PP.back())) {
                while (f < n && isPunctuationPiece(CP[f]) && !startsWordPiece(CP, f)) ++f;
            }
        }
    }

    // Words that the retained committed tokens already hold.
    while (f < n) {
        if (skippablePunctuation(f)) {
            ++f;
            continue;
        }
        if (CT[f] > lastRetained + jitterFrames) break;
        const std::size_t e = startsWordPiece(CP, f) ? wordExtent(CP, f) : f + 1;
        if (retainedCount == 0) break;
        bool held = true;
        for (std::size_t k = f; k < e && held; ++k) {
            bool found = false;
            for (std::size_t r = 0; r < retainedCount && !found; ++r) {
                found = P[r] == currentTokens[k] && within(PT[r], CT[k]);
            }
            held = found;
        }
        if (!held) break;
        f = e;
    }
    return {dropTrailing ? static_cast<std::int64_t>(P.size()) - T : 0, static_cast<std::int64_t>(f)};
}

AsrManager::ChunkTranscription AsrManager::transcribeChunk(std::span<const float> samples, TdtDecoderState& decoderState,
                                                           const std::vector<std::int64_t>& previousTokens,
                                                           const std::optional<std::vector<std::int64_t>>& previousTokenTimestamps,
                                                           std::int64_t globalFrameOffset, bool isLastChunk,
                                                           std::optional<Language> language, std::stop_token stop) {
    const auto vocabulary = this->vocabulary();
    FrameAlignedAudio aligned = FrameAlignedAudio::make(samples, previousTokens.empty());
    if (aligned.samples.size() < static_cast<std::size_t>(ASRConstants::maxModelSamples)) {
        aligned.samples.resize(static_cast<std::size_t>(ASRConstants::maxModelSamples), 0.0f);
    }

    // Committed frames given as an empty list carry no seam information: they count as not
    // given (there is no largest committed frame to take).
    const bool haveFrames = previousTokenTimestamps.has_value() && !previousTokenTimestamps->empty();
    const bool prepareSeam = !previousTokens.empty() && haveFrames;
    std::optional<std::size_t> trailingIndex;
    AsrManager::InferenceRequest request;
    request.originalLength = aligned.frameAlignedLength;
    request.isLastChunk = isLastChunk;
    request.language = language;
    if (prepareSeam) {
        const auto& frames = *previousTokenTimestamps;
        std::int64_t seamFrame = *std::max_element(frames.begin(), frames.end());
        if (frames.size() == previousTokens.size()) {
            if (const auto index = trailingWordStartIndex(piecesOf(*vocabulary, previousTokens))) {
                trailingIndex = static_cast<std::size_t>(*index);
                seamFrame = frames[*trailingIndex];
            }
        }
        decoderState = TdtDecoderState::make(decoderLayerCount());
        request.emitTokensAfterGlobalFrame = std::max<std::int64_t>(0, seamFrame - globalFrameOffset - 5);
        request.initialTimeIndexOverride = 0;
    }

    const InferenceResult decoded = executeMLInferenceWithTimings(aligned.samples, decoderState, request, stop);
    const TdtHypothesis& hypothesis = decoded.hypothesis;
    ChunkTranscription result;
    result.tokens = hypothesis.ySequence;
    result.timestamps = hypothesis.timestamps;
    result.confidences = hypothesis.tokenConfidences;
    result.encoderSequenceLength = decoded.encoderSequenceLength;

    std::vector<std::int64_t> contextTokens = previousTokens;
    std::optional<std::vector<std::int64_t>> contextFrames =
        haveFrames ? previousTokenTimestamps : std::optional<std::vector<std::int64_t>>();
    if (trailingIndex) {
        std::vector<std::int64_t> globalFrames;
        for (const auto frame : result.timestamps) globalFrames.push_back(frame + globalFrameOffset);
        std::vector<std::int64_t> suppressedFrames;
        for (const auto frame : hypothesis.suppressedTimestamps) suppressedFrames.push_back(frame + globalFrameOffset);
        const auto seam = reconcileFinalWindowSeam(
            previousTokens, *previousTokenTimestamps, static_cast<std::int64_t>(*trailingIndex), result.tokens,
            globalFrames, piecesOf(*vocabulary, result.tokens), piecesOf(*vocabulary, previousTokens),
            piecesOf(*vocabulary, hypothesis.suppressedTokens), suppressedFrames, 5, 10);
        if (seam.droppedCurrent > 0) {
            const auto drop = static_cast<std::ptrdiff_t>(seam.droppedCurrent);
            result.tokens.erase(result.tokens.begin(), result.tokens.begin() + std::min<std::ptrdiff_t>(drop, result.tokens.size()));
            result.timestamps.erase(result.timestamps.begin(),
                                    result.timestamps.begin() + std::min<std::ptrdiff_t>(drop, result.timestamps.size()));
            if (!result.confidences.empty()) {
                result.confidences.erase(result.confidences.begin(),
                                         result.confidences.begin() +
                                             std::min<std::ptrdiff_t>(drop, result.confidences.size()));
            }
        }
        result.droppedPreviousTokens = seam.droppedPrevious;
        contextTokens.assign(previousTokens.begin(), previousTokens.begin() + static_cast<std::ptrdiff_t>(*trailingIndex));
        contextFrames = std::vector<std::int64_t>(previousTokenTimestamps->begin(),
                                                  previousTokenTimestamps->begin() +
                                                      static_cast<std::ptrdiff_t>(*trailingIndex));
        if (seam.droppedPrevious > 0 || seam.droppedCurrent > 0) {
            logger_.debug("Window seam: dropped " + std::to_string(seam.droppedPrevious) +
                          " trailing previous token(s), " + std::to_string(seam.droppedCurrent) +
                          " leading current token(s)");
        }
    }

    if (!contextTokens.empty() && !result.tokens.empty()) {
        std::optional<std::vector<std::int64_t>> currentFrames;
        if (contextFrames) {
            std::vector<std::int64_t> shifted;
            for (const auto frame : result.timestamps) shifted.push_back(frame + globalFrameOffset);
            currentFrames = std::move(shifted);
        }
        const auto punctuation = snapshot().punctuationTokenIds;
        const auto deduplicated =
            removeDuplicateTokenSequence(contextTokens, result.tokens, 12, contextFrames, currentFrames,
                                         prepareSeam ? 10 : ASRConstants::duplicateFrameTolerance, *punctuation);
        result.tokens = deduplicated.deduped;
        if (deduplicated.removedCount >= 1) {
            const auto drop = static_cast<std::ptrdiff_t>(deduplicated.removedCount);
            result.timestamps.erase(result.timestamps.begin(),
                                    result.timestamps.begin() + std::min<std::ptrdiff_t>(drop, result.timestamps.size()));
            result.confidences.erase(result.confidences.begin(),
                                     result.confidences.begin() +
                                         std::min<std::ptrdiff_t>(drop, result.confidences.size()));
        }
    }
    return result;
}

}  // namespace sonwright
