// Clean-up of the seams between merged chunks: words decoded twice in two spellings, and words
// lost between two chunks.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "sonwright/asr/parakeet/tdt/AsrManager.hpp"
#include "sonwright/asr/parakeet/tdt/ChunkProcessor.hpp"
#include "sonwright/asr/parakeet/tdt/ChunkProcessorSupport.hpp"
#include "sonwright/shared/ASRConstants.hpp"
#include "sonwright/shared/Error.hpp"
#include "sonwright/shared/SentencePieceWords.hpp"

namespace sonwright {

namespace {

using namespace chunking;

constexpr std::int64_t samplesPerFrame = ChunkProcessor::frameSamples;

// Unknown ids give a reference to one shared empty string, so callers need no lookup check.
// Otherwise the reference points into `vocabulary` and lives no longer than that entry.
const std::string& pieceOf(const ChunkProcessor::Vocabulary& vocabulary, std::int64_t id) {
    static const std::string empty;
    const auto found = vocabulary.find(id);
    return found == vocabulary.end() ? empty : found->second;
}

// A word's text without leading and trailing white space and punctuation.
icu::UnicodeString trimmedCore(const std::string& text) {
    const std::string_view core = SentencePieceWords::trimmingWhiteSpaceAndPunctuation(text);
    return icu::UnicodeString::fromUTF8(core);
}

// The root locale keeps the result independent of the machine's language; Turkish rules, for one,
// would turn "I" into a dotless i.
icu::UnicodeString lowered(icu::UnicodeString text) { return text.toLower(icu::Locale::getRoot()); }

// Holds only when every code point of the piece is in a Unicode punctuation or symbol category.
// The SentencePiece boundary mark U+2581 is a symbol, so the mark followed by a comma still
// qualifies, while a single letter, digit or space disqualifies the piece. Unknown ids and empty
// pieces do not qualify.
bool isPunctuationLike(const ChunkProcessor::Vocabulary& vocabulary, std::int64_t id) {
    const auto found = vocabulary.find(id);
    if (found == vocabulary.end() || found->second.empty()) return false;
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(found->second);
    for (std::int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        if ((U_GET_GC_MASK(text.char32At(i)) & (U_GC_P_MASK | U_GC_S_MASK)) == 0) return false;
    }
    return true;
}

// Both tokens have the same id, or both pieces exist and are equal after lower-casing.
bool repeatsAnchor(const ChunkProcessor::Vocabulary& vocabulary, const ChunkToken& token, const ChunkToken& anchor) {
    if (token.token == anchor.token) return true;
    const auto a = vocabulary.find(token.token);
    const auto b = vocabulary.find(anchor.token);
    if (a == vocabulary.end() || b == vocabulary.end()) return false;
    return lowered(icu::UnicodeString::fromUTF8(a->second)) == lowered(icu::UnicodeString::fromUTF8(b->second));
}

// `samples` must point to at least samplesPerFrame readable values, as no length is passed.
float frameRms(const float* samples) {
    float sum = 0.0f;
    for (std::int64_t i = 0; i < samplesPerFrame; ++i) sum += samples[i] * samples[i];
    return std::sqrt(sum / static_cast<float>(samplesPerFrame));
}

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2fs", value);
    return text;
}

}  // namespace

// Groups the tokens into words, then compares each word with the last surviving one and drops one
// of a pair that differs in letter case only. Exact repeats such as "the the" stay, because the
// cores must differ. Without a vocabulary there are no word boundaries to find, so the tokens come
// back unchanged.
std::vector<ChunkToken> ChunkProcessor::collapseSeamWordDuplicates(const std::vector<ChunkToken>& tokens,
                                                                   const Vocabulary& vocabulary) const {
    if (vocabulary.empty() || tokens.size() < 2) return tokens;
    // Largest distance in frames between the starts of two copies: with frames of 0.08 s, an
    // overlap of 2 s gives 25.
    const auto maxGap = static_cast<std::int64_t>(std::round(overlapSeconds / ASRConstants::secondsPerEncoderFrame));

    struct Word {
        std::size_t first = 0;
        std::size_t end = 0;
        icu::UnicodeString core;
        std::int64_t startTimestamp = 0;
        bool endsSentence = false;
    };
    std::vector<Word> words;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // The first token opens a word even without a boundary mark, so words.back() below is
        // valid and the words cover the tokens without holes.
        if (i == 0 || SentencePieceWords::beginsWord(pieceOf(vocabulary, tokens[i].token))) {
            words.push_back({i, i + 1, {}, tokens[i].timestamp, false});
        } else {
            words.back().end = i + 1;
        }
    }
    for (Word& word : words) {
        std::string text;
        for (std::size_t i = word.first; i < word.end; ++i) {
            text += SentencePieceWords::withoutWordBoundary(pieceOf(vocabulary, tokens[i].token));
        }
        word.core = trimmedCore(text);
        // Tested on the untrimmed text, since the core has already lost its closing mark.
        word.endsSentence = !text.empty() && std::string(".?!:").find(text.back()) != std::string::npos;
    }

    std::vector<bool> kept(words.size(), true);
    std::size_t reference = 0;
    for (std::size_t current = 1; current < words.size(); ++current) {
        const Word& a = words[reference];
        const Word& b = words[current];
        // A sentence end between the two words speaks against a duplicate: in "stop. Stop" both
        // stay. With a maxGap of 25, starts at frames 100 and 125 still pair, 100 and 126 do not.
        const bool duplicate = !a.core.isEmpty() && !b.core.isEmpty() && a.core != b.core &&
                               lowered(a.core) == lowered(b.core) && u_isUAlphabetic(b.core.char32At(0)) &&
                               !a.endsSentence && b.startTimestamp - a.startTimestamp <= maxGap;
        if (!duplicate) {
            reference = current;
        } else if (lowered(b.core) != b.core) {
            // The later copy has a capital, so the earlier one wins: "hello Hello" keeps "hello".
            // The reference stays put, so a third copy is compared with the survivor.
            kept[current] = false;
        } else {
            // The later copy is all lower case and wins: "The the" keeps "the", which becomes the
            // reference for the next word.
            kept[reference] = false;
            reference = current;
        }
    }
    std::vector<ChunkToken> result;
    for (std::size_t w = 0; w < words.size(); ++w) {
        if (kept[w]) result.insert(result.end(), tokens.begin() + static_cast<std::ptrdiff_t>(words[w].first),
                                   tokens.begin() + static_cast<std::ptrdiff_t>(words[w].end));
    }
    return result;
}

// Derives the speech level from the recording itself: 0.3 times the 75th percentile of the frame
// RMS values, held between 0.0005 and 0.008. A trailing partial frame is not measured.
float ChunkProcessor::adaptiveSpeechRmsThreshold() const {
    std::vector<float> values;
    std::vector<float> buffer(static_cast<std::size_t>(samplesPerFrame));
    for (std::int64_t start = 0; start + samplesPerFrame <= totalSamples; start += samplesPerFrame) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        sampleSource->copySamples(buffer.data(), start, samplesPerFrame);
        float sum = 0.0f;
        for (const float sample : buffer) sum += sample * sample;
        // Frames of pure zeros are left out, so that long digital silence does not pull the
        // percentile down.
        if (sum > 0.0f) values.push_back(std::sqrt(sum / static_cast<float>(samplesPerFrame)));
    }
    if (values.empty()) return 0.008f;
    std::sort(values.begin(), values.end());
    const auto at = std::min(values.size() - 1,
                             static_cast<std::size_t>(static_cast<double>(values.size()) * 0.75));
    // A percentile of 0.02 gives 0.006; 0.05 would give 0.015 and is cut to 0.008.
    return std::clamp(values[at] * 0.3f, 0.0005f, 0.008f);
}

// Adds up the whole frames in [from, to) that are louder than `threshold`. They need not be
// adjacent, and a remainder shorter than a frame is ignored.
double ChunkProcessor::speechLikeSeconds(std::int64_t from, std::int64_t to, float threshold) const {
    std::vector<float> buffer(static_cast<std::size_t>(samplesPerFrame));
    std::int64_t frames = 0;
    for (std::int64_t start = from; start + samplesPerFrame <= to; start += samplesPerFrame) {
        // Clearing first means that samples the source leaves unwritten count as silence and not
        // as the previous frame's audio.
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        sampleSource->copySamples(buffer.data(), start, samplesPerFrame);
        if (frameRms(buffer.data()) > threshold) ++frames;
    }
    return static_cast<double>(frames) * ASRConstants::secondsPerEncoderFrame;
}

// Looks for long pauses between neighbouring tokens whose audio still sounds like speech, decodes
// a window around each and merges what it finds. A pass scans the whole list; the next one sees
// the recovered tokens, and the work ends with a pass that recovers nothing or at a limit. Audio
// before the first token and after the last is not examined.
std::vector<ChunkToken> ChunkProcessor::repairSeamGaps(const std::vector<ChunkToken>& tokens, AsrManager& engine,
                                                       std::int64_t decoderLayers, std::int64_t maxModelSamples,
                                                       double minGapSeconds, float speechRmsThreshold,
                                                       const std::optional<std::set<std::int64_t>>& safe,
                                                       const Vocabulary& vocabulary, std::optional<Language> language,
                                                       std::stop_token stop) const {
    constexpr int maxAttempts = 32;
    constexpr int maxPasses = 3;
    // Rounded down but at least 2: with frames of 0.08 s, a minimum of 1 s gives 12.
    const std::int64_t minGapFrames =
        std::max<std::int64_t>(2, static_cast<std::int64_t>(minGapSeconds / ASRConstants::secondsPerEncoderFrame));
    // Whole frames only, and at least one, so that window starts and ends can stay on the frame
    // grid.
    const std::int64_t window =
        std::max(samplesPerFrame, ((maxModelSamples - windowMarginSamples) / samplesPerFrame) * samplesPerFrame);
    const std::int64_t total = totalSamples;
    // Dereferences `safe`, so call it only after checking that the set is present.
    const auto isSafeId = [&](std::int64_t id) { return safe->count(id) != 0; };

    // The tokens a fresh decode of a window around the gap finds inside it, trimmed against
    // the words on either side.
    const auto repairGap = [&](const std::vector<ChunkToken>& list, std::size_t j, std::int64_t gapStart,
                               std::int64_t gapEnd, std::int64_t s0, std::int64_t s1) -> std::vector<ChunkToken> {
        // The first try starts the window at the gap, the second centres it on the gap's middle.
        // The second runs only if the first leaves no token after trimming.
        for (const std::int64_t candidate : {s0, (s0 + s1) / 2 - window / 2}) {
            // Pulled back so that the window fits before the end of the recording, never below 0,
            // then rounded down to a frame. Without that rounding globalFrameOffset would not
            // match the audio and the timestamps would shift.
            const std::int64_t start =
                (std::max<std::int64_t>(0, std::min(total - window, candidate)) / samplesPerFrame) * samplesPerFrame;
            const std::int64_t end = std::min(total, start + window);
            if (end <= start) continue;
            throwIfStopped(stop);
            // A fresh state for each try keeps the result independent of earlier decodes.
            TdtDecoderState state = TdtDecoderState::make(decoderLayers);
            const std::int64_t n = end - start;
            std::vector<float> samples(static_cast<std::size_t>(n), 0.0f);
            sampleSource->copySamples(samples.data(), start, n);
            samples = paddedToWindow(std::move(samples), maxModelSamples);
            AsrManager::InferenceRequest request;
            request.originalLength = n;
            request.actualAudioFrames = (n + samplesPerFrame - 1) / samplesPerFrame;
            request.isLastChunk = start + window >= total;
            request.globalFrameOffset = start / samplesPerFrame;
            request.language = language;
            // Misaligned output counts as no tokens here, so the next candidate gets its turn
            // instead of the whole repair failing.
            const std::vector<ChunkToken> decoded =
                tokensOf(engine.executeMLInferenceWithTimings(samples, state, request, stop), MisalignedOutput::dropped);

            // Punctuation is stepped over on both sides so that the anchors are spoken tokens,
            // unless the list ends first.
            std::size_t left = j;
            while (left > 0 && isPunctuationLike(vocabulary, list[left].token)) --left;
            std::size_t right = j + 1;
            while (right + 1 < list.size() && isPunctuationLike(vocabulary, list[right].token)) ++right;
            const ChunkToken& leftAnchor = list[left];
            const ChunkToken& rightAnchor = list[right];

            std::vector<ChunkToken> found;
            for (const ChunkToken& token : decoded) {
                // Keeps clear of both edges: for a gap from 100 to 110, frames 101 to 108 pass.
                if (gapStart < token.timestamp && token.timestamp < gapEnd - 1) found.push_back(token);
            }
            std::size_t front = 0;
            if (safe) {
                while (front < found.size() && !isSafeId(found[front].token)) ++front;
            }
            // The fresh decode may hear the neighbouring word again. A token that matches the
            // anchor within 6 frames is that word, not a lost one; the loop below does the same on
            // the right.
            while (front < found.size() && repeatsAnchor(vocabulary, found[front], leftAnchor) &&
                   std::abs(found[front].timestamp - leftAnchor.timestamp) <= 6) {
                ++front;
            }
            std::size_t back = found.size();
            while (back > front && repeatsAnchor(vocabulary, found[back - 1], rightAnchor) &&
                   std::abs(rightAnchor.timestamp - found[back - 1].timestamp) <= 6) {
                --back;
            }
            // Removing anchor repeats can expose an unsafe or punctuation token at the front, so
            // the start is checked once more.
            if (safe) {
                while (front < back) {
                    const ChunkToken& first = found[front];
                    if (!isSafeId(first.token) || isPunctuationLike(vocabulary, first.token)) ++front;
                    else break;
                }
            }
            if (front < back) {
                logger.info("Seam-gap repair: recovered " + std::to_string(back - front) + " tokens in " +
                            seconds(static_cast<double>(gapStart) * ASRConstants::secondsPerEncoderFrame) + "\u2013" +
                            seconds(static_cast<double>(gapEnd) * ASRConstants::secondsPerEncoderFrame) + " gap");
                return {found.begin() + static_cast<std::ptrdiff_t>(front),
                        found.begin() + static_cast<std::ptrdiff_t>(back)};
            }
        }
        return {};
    };

    std::vector<ChunkToken> list = tokens;
    // Keyed by gap start, which lets later passes skip gaps already decoded. The rest of a gap
    // behind recovered tokens has a new start and can be tried.
    std::set<std::int64_t> attempted;
    int attempts = 0;
    for (int pass = 0; pass < maxPasses; ++pass) {
        std::vector<ChunkToken> collected;
        for (std::size_t j = 0; j + 1 < list.size() && attempts < maxAttempts; ++j) {
            // A duration can be 0, so a token takes up at least one frame: timestamp 50, duration
            // 0 and a next token at 75 give the gap 51 to 75, 24 frames.
            const std::int64_t gapStart = list[j].timestamp + std::max<std::int64_t>(1, list[j].duration);
            const std::int64_t gapEnd = list[j + 1].timestamp;
            if (gapEnd - gapStart < minGapFrames || attempted.count(gapStart) != 0) continue;
            const std::int64_t s0 = gapStart * samplesPerFrame;
            const std::int64_t s1 = std::min(total, gapEnd * samplesPerFrame);
            // Timestamps at or past the end of the audio leave nothing to decode. Gaps with under
            // half a second of loud frames are taken for real pauses and use up no attempt.
            if (s0 >= s1 || speechLikeSeconds(s0, s1, speechRmsThreshold) < 0.5) continue;
            attempted.insert(gapStart);
            const auto recovered = repairGap(list, j, gapStart, gapEnd, s0, s1);
            // Collected apart from `list`, because inserting during the scan would shift the
            // positions that `j` relies on.
            collected.insert(collected.end(), recovered.begin(), recovered.end());
            ++attempts;
        }
        if (collected.empty()) break;
        list.insert(list.end(), collected.begin(), collected.end());
        // Restores the time order on which the gap computation depends. Being stable, it keeps
        // existing tokens ahead of recovered ones with the same timestamp.
        std::stable_sort(list.begin(), list.end(),
                         [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; });
    }
    return list;
}

}  // namespace sonwright
