/*
 * Turns the decoder's token ids into text, per-token times in seconds and one overall confidence,
 * and removes tokens that a new chunk repeats from the previous one. The operations are
 * independent and keep no results between calls; each works on the spans it is given. Timings
 * depend on an emission delay read from the environment at every call. Deduplication pairs ids
 * with frame timestamps where it can and falls back to comparing ids alone.
 */
#include "sonwright/asr/parakeet/tdt/AsrTokenProcessing.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <string_view>

#include "platform/Environment.hpp"
#include "sonwright/asr/parakeet/dedup/SequenceMatcher.hpp"
#include "sonwright/shared/ASRConstants.hpp"
#include "sonwright/shared/SentencePieceWords.hpp"

namespace sonwright {

namespace {

constexpr double kSecondsPerFrame = ASRConstants::secondsPerEncoderFrame;
constexpr float kMinConfidence = ASRConstants::minConfidence;
constexpr float kMaxConfidence = ASRConstants::maxConfidence;

// Copied into a set once, on first use, for callers that bring no punctuation set of their own.
const std::set<std::int64_t>& defaultPunctuation() {
    static const std::set<std::int64_t> ids(ASRConstants::punctuationTokens().begin(),
                                            ASRConstants::punctuationTokens().end());
    return ids;
}

// Accepts one optional sign followed by digits to the end of the text. Empty text, a lone sign,
// spaces and values beyond 64 bits all give nullopt. The plus sign has to be stripped because
// from_chars rejects it.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Parse with the sign attached so that the most negative value stays in range.
    std::string signedText = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    if (error != std::errc{} || end != signedText.data() + signedText.size()) return std::nullopt;
    return value;
}

// t − D without leaving the 64-bit range, then floored at 0.
double delayedFrameSeconds(std::int64_t frame, std::int64_t delay) {
    std::int64_t shifted = 0;
    if (__builtin_sub_overflow(frame, delay, &shifted)) {
        // On overflow the result sticks at the end of the range it ran past. A positive delay
        // gives the minimum, which the floor below turns into 0 seconds. In the normal case, frame
        // 10 with delay 1 counts as 9 frames, and frame 0 stays at 0.
        shifted = delay > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<double>(std::max<std::int64_t>(shifted, 0)) * kSecondsPerFrame;
}

// A timestamp of -1 means unknown; the matcher then goes by the id alone.
struct TimedToken {
    std::int64_t id;
    std::int64_t timestamp;
};

std::vector<TimedToken> pairWithTimestamps(std::span<const std::int64_t> ids,
                                           const std::vector<std::int64_t>* timestamps) {
    std::vector<TimedToken> out;
    out.reserve(ids.size());
    // All or nothing: if the counts differ, no timestamp can be tied to its token with certainty,
    // so every token is marked unknown.
    const bool paired = timestamps != nullptr && timestamps->size() == ids.size();
    for (std::size_t i = 0; i < ids.size(); ++i) out.push_back({ids[i], paired ? (*timestamps)[i] : -1});
    return out;
}

}  // namespace

// Pieces are joined before word boundaries are replaced, so a word split over several pieces comes
// out whole. Ids without a piece are left out. Only spaces and tabs are trimmed at the ends.
std::string AsrTokenProcessing::convertTokensToText(std::span<const std::int64_t> ids, const AsrVocabulary& vocabulary) {
    if (ids.empty()) return {};
    std::string joined;
    for (const auto id : ids) {
        const std::string* piece = findPiece(vocabulary, id);
        if (piece == nullptr || piece->empty()) continue;
        joined += *piece;
    }
    std::string text = SentencePieceWords::replacingWordBoundaries(joined, " ");
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// An unset or malformed variable gives 1. Zero and negative numbers are accepted, and a negative
// delay moves the times later.
std::int64_t AsrTokenProcessing::emissionDelayFrames() {
    const auto value = platform::Environment::get("TDT_EMISSION_DELAY_FRAMES");
    if (!value) return 1;
    return parseSignedDecimal(*value).value_or(1);
}

std::vector<TokenTiming> AsrTokenProcessing::createTokenTimings(std::span<const std::int64_t> tokenIds,
                                                                std::span<const std::int64_t> timestamps,
                                                                std::span<const float> confidences,
                                                                std::span<const std::int64_t> tokenDurations,
                                                                const AsrVocabulary& vocabulary) {
    const std::size_t n = tokenIds.size();
    // Without one timestamp and one confidence per token there is nothing to align, so the result
    // is empty.
    if (n == 0 || timestamps.size() != n || confidences.size() != n) return {};
    const bool durationsGiven = !tokenDurations.empty();

    struct Record {
        std::int64_t tokenId;
        std::int64_t timestamp;
        float confidence;
        std::int64_t duration;
    };
    // A short duration list cuts the output: 5 tokens with 3 durations give 3 timings. Surplus
    // durations are ignored.
    const std::size_t m = durationsGiven ? std::min(n, tokenDurations.size()) : n;
    std::vector<Record> records;
    records.reserve(m);
    for (std::size_t i = 0; i < m; ++i) {
        records.push_back({tokenIds[i], timestamps[i], confidences[i], durationsGiven ? tokenDurations[i] : 0});
    }
    // An end time may come from the next record, so time order is needed first. The stable sort
    // keeps tokens of the same frame in their decoded order.
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.timestamp < b.timestamp; });

    const std::int64_t delay = emissionDelayFrames();
    std::vector<TokenTiming> timings;
    timings.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record& record = records[i];
        const double start = delayedFrameSeconds(record.timestamp, delay);
        double end = 0;
        if (durationsGiven && record.duration > 0) {
            end = start + static_cast<double>(record.duration) * kSecondsPerFrame;
        } else if (i + 1 < records.size()) {
            // Without a usable duration the token lasts until the next one starts, but at least
            // one frame. With delay 1, timestamps 5 and 9 give spans of frames 4 to 8 and 8 to 9;
            // two tokens at 5 both span 4 to 5.
            end = std::max(delayedFrameSeconds(records[i + 1].timestamp, delay), start + kSecondsPerFrame);
        } else {
            end = start + kSecondsPerFrame;
        }
        // Keeps the end at least a millisecond after the start, whichever branch set it.
        end = std::max(end, start + 0.001);

        std::string text;
        if (const std::string* piece = findPiece(vocabulary, record.tokenId)) {
            // Not trimmed, unlike the full text, so a space standing for a word boundary stays in
            // the token. An unknown id gets a placeholder below, which keeps one timing per
            // record.
            text = SentencePieceWords::replacingWordBoundaries(*piece, " ");
        } else {
            text = "token_" + std::to_string(record.tokenId);
        }
        timings.push_back({std::move(text), record.tokenId, start, end, record.confidence});
    }
    return timings;
}

float AsrTokenProcessing::calculateConfidence(std::int64_t tokenCount, bool isEmpty,
                                              std::span<const float> tokenConfidences, const AppLogger& logger) {
    if (isEmpty) return kMinConfidence;
    // A count that differs from tokenCount is treated like missing confidences and yields the
    // neutral 0.5.
    if (tokenConfidences.empty() || static_cast<std::int64_t>(tokenConfidences.size()) != tokenCount) {
        logger.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    float sum = 0;
    for (const float confidence : tokenConfidences) sum += confidence;
    const float mean = sum / static_cast<float>(tokenConfidences.size());
    // NaN would pass through the min and max below unchanged, because its comparisons are false,
    // so it is settled here.
    if (std::isnan(mean)) return kMaxConfidence;
    return std::max(std::min(mean, kMaxConfidence), kMinConfidence);
}

// Tries three steps in order: drop one repeated punctuation token, look for an overlap at the
// chunk edge, then search near the edge. The first overlap found decides. The returned count
// includes the dropped punctuation token.
AsrTokenProcessing::DeduplicationResult AsrTokenProcessing::removeDuplicateTokenSequence(
    std::span<const std::int64_t> previous, std::span<const std::int64_t> current, std::int64_t maxOverlap,
    const std::optional<std::vector<std::int64_t>>& previousTimestamps,
    const std::optional<std::vector<std::int64_t>>& currentTimestamps, std::int64_t frameTolerance,
    const std::optional<std::set<std::int64_t>>& punctuationTokens, std::int64_t boundarySearchFrames,
    const AppLogger& logger) {
    const std::set<std::int64_t>& punctuation = punctuationTokens ? *punctuationTokens : defaultPunctuation();

    std::span<const std::int64_t> trimmed = current;
    std::optional<std::vector<std::int64_t>> trimmedTimestamps = currentTimestamps;
    std::int64_t dropped = 0;
    // Applies when the previous chunk ends with the very punctuation token that starts this one.
    // An empty set passed by the caller turns this step off.
    if (!previous.empty() && !current.empty() && previous.back() == current.front() &&
        punctuation.contains(current.front())) {
        trimmed = current.subspan(1);
        // The timestamps must lose the same first entry; otherwise the counts would differ and
        // pairing would discard them all.
        if (trimmedTimestamps && !trimmedTimestamps->empty()) trimmedTimestamps->erase(trimmedTimestamps->begin());
        dropped = 1;
    }

    const auto previousTokens = pairWithTimestamps(previous, previousTimestamps ? &*previousTimestamps : nullptr);
    const auto currentTokens = pairWithTimestamps(trimmed, trimmedTimestamps ? &*trimmedTimestamps : nullptr);
    const auto matches = [frameTolerance](const TimedToken& a, const TimedToken& b) {
        if (a.id != b.id) return false;
        // Equal ids with known times must also lie within frameTolerance, inclusive: with a
        // tolerance of 2, frames 10 and 12 match but 10 and 13 do not.
        if (a.timestamp >= 0 && b.timestamp >= 0) return std::llabs(a.timestamp - b.timestamp) <= frameTolerance;
        return true;
    };
    // Counts from the start of `trimmed`, not `current`, and copies, so the result does not depend
    // on the caller's buffer. `removed` must not exceed the trimmed length.
    const auto remaining = [&](std::int64_t removed) {
        return std::vector<std::int64_t>(trimmed.begin() + removed, trimmed.end());
    };

    const std::span<const TimedToken> previousSpan(previousTokens);
    const std::span<const TimedToken> currentSpan(currentTokens);
    if (const auto exact = SequenceMatcher::findSuffixPrefixMatch(previousSpan, currentSpan, maxOverlap, matches)) {
        logger.debug("Found exact suffix-prefix overlap of length " + std::to_string(exact->length));
        return {remaining(exact->length), exact->length + dropped};
    }

    // At most 15 tokens of the previous chunk are searched, or fewer if it is shorter.
    const std::int64_t window = std::min<std::int64_t>(static_cast<std::int64_t>(previous.size()), 15);
    if (const auto bounded = SequenceMatcher::findBoundedSubstringMatch(previousSpan, currentSpan, window,
                                                                        boundarySearchFrames, matches)) {
        logger.debug("Found duplicate sequence length=" + std::to_string(bounded->length) +
                     " at currStart=" + std::to_string(bounded->rightStartIndex) +
                     " (boundarySearch=" + std::to_string(boundarySearchFrames) + ")");
        // Everything up to the end of the match goes, including unmatched tokens before it. A
        // match of length 3 at index 2 removes 5 tokens, reported as 6 if a punctuation token was
        // dropped earlier.
        const std::int64_t removed = bounded->rightStartIndex + bounded->length;
        return {remaining(removed), removed + dropped};
    }
    // No overlap was found, yet the count can still be 1 from the punctuation step.
    return {remaining(0), dropped};
}

}  // namespace sonwright
