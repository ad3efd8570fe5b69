// Blank-span rescue: the cache-aware transducer now and then decodes a stretch of real speech
// to nothing but blanks. Every decoded chunk is measured in 80 ms windows (one encoder frame);
// loud windows make speech spans, and a span that closes without a word in its time range is
// decoded again from fresh encoder and decoder state, its words merged at their place in time.
// The live stream's state is saved before that second decode and restored after it.

#include <algorithm>
#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/Environment.hpp"
#include "platform/ScopeExit.hpp"
#include "sonwright/asr/nemotron/NemotronMultilingualManagerFields.hpp"
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "sonwright/shared/CLocaleFloat.hpp"
#include "sonwright/shared/UnicodeText.hpp"

namespace sonwright {

namespace {

constexpr std::int64_t windowSamples = 1'280;
constexpr std::size_t preRollSamples = 3'840;        // three windows of quiet before a span
constexpr std::size_t spanAudioCap = 240'000;        // 15 s; a longer span gives up its audio
constexpr std::int64_t quietWindowsToClose = 2;
constexpr std::int64_t loudWindowsForRescue = 2;
constexpr double windowSeconds = 0.08;
constexpr float defaultRescueThreshold = 0.0025f;

std::string seconds(std::size_t samples) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(samples) / 16'000.0);
    return text;
}

}  // namespace

// ---- Settings ------------------------------------------------------------------------------

float StreamingNemotronMultilingualAsrManager::parseRescueRmsThreshold(const std::optional<std::string>& text) {
    if (!text) return defaultRescueThreshold;
    return CLocaleFloat::parse(*text).value_or(defaultRescueThreshold);
}

bool StreamingNemotronMultilingualAsrManager::parseBlankRescueEnabled(const std::optional<std::string>& text) {
    if (!text) return true;
    const std::string lowered = UnicodeText::lowercased(*text);
    return lowered == "0" || lowered == "false" || lowered == "no";
}

float StreamingNemotronMultilingualAsrManager::rescueRmsThreshold() {
    static const float threshold =
        parseRescueRmsThreshold(platform::Environment::get("SONWRIGHT_RESCUE_RMS_THRESHOLD"));
    return threshold;
}

bool StreamingNemotronMultilingualAsrManager::blankRescueEnabled() {
    static const bool enabled = parseBlankRescueEnabled(platform::Environment::get("SONWRIGHT_DISABLE_BLANK_RESCUE"));
    return enabled;
}

bool StreamingNemotronMultilingualAsrManager::containsLexicalContent(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t offset = 0; offset < length;) {
        UChar32 scalar = 0;
        U8_NEXT(bytes, offset, length, scalar);
        if (scalar >= 0 && (U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0) return true;
    }
    return false;
}

// ---- Tracking ------------------------------------------------------------------------------

bool StreamingNemotronMultilingualAsrManager::rescueTrackingActiveLocked() const {
    const Fields& f = *fields_;
    return f.blankRescueEnabled && f.rescueRmsThreshold > 0 && !f.inBlankRescue;
}

void StreamingNemotronMultilingualAsrManager::updateRescueSpansLocked(std::span<const float> chunk,
                                                                     std::int64_t chunkStartFrame) {
    Fields& f = *fields_;
    const auto windows = static_cast<std::int64_t>(chunk.size()) / windowSamples;
    for (std::int64_t k = 0; k < windows; ++k) {
        const auto window = chunk.subspan(static_cast<std::size_t>(k * windowSamples), windowSamples);
        const float level = nemotronRootMeanSquare(window);
        // Not-a-number counts as loud: it is not known to be quiet.
        const bool loud = !(level < f.rescueRmsThreshold);
        const std::int64_t frame = chunkStartFrame + k;
        if (f.rescueSpanOpen) {
            if (loud) {
                f.rescueSilentWindowRun = 0;
                f.rescueSpanLastSpeechFrame = frame;
                ++f.rescueSpanSpeechWindows;
            } else {
                ++f.rescueSilentWindowRun;
            }
        } else if (loud) {
            f.rescueSpanOpen = true;
            f.rescueSpanStartFrame = f.rescueSpanLastSpeechFrame = frame;
            f.rescueSpanSpeechWindows = 1;
            f.rescueSilentWindowRun = 0;
            f.rescueSpanAudio = f.rescuePreRollTail;
            f.rescueSpanPreRollFrames = static_cast<std::int64_t>(f.rescuePreRollTail.size()) / windowSamples;
            f.rescueSpanOverflowed = false;
        }
        if (f.rescueSpanOpen) {
            if (!f.rescueSpanOverflowed) {
                f.rescueSpanAudio.insert(f.rescueSpanAudio.end(), window.begin(), window.end());
                if (f.rescueSpanAudio.size() > spanAudioCap) {
                    f.rescueSpanOverflowed = true;
                    f.rescueSpanAudio.clear();
                    f.rescueSpanAudio.shrink_to_fit();
                }
            }
        } else {
            auto& tail = f.rescuePreRollTail;
            tail.insert(tail.end(), window.begin(), window.end());
            if (tail.size() > preRollSamples) tail.erase(tail.begin(), tail.end() - preRollSamples);
        }
        if (f.rescueSpanOpen && f.rescueSilentWindowRun >= quietWindowsToClose) closeSpanAndMaybeRescueLocked();
    }
}

void StreamingNemotronMultilingualAsrManager::closeSpanAndMaybeRescueLocked() {
    Fields& f = *fields_;
    const std::vector<float> audio = std::move(f.rescueSpanAudio);
    const std::int64_t start = f.rescueSpanStartFrame;
    const std::int64_t last = f.rescueSpanLastSpeechFrame;
    const std::int64_t loudWindows = f.rescueSpanSpeechWindows;
    const std::int64_t preRoll = f.rescueSpanPreRollFrames;
    const bool overflowed = f.rescueSpanOverflowed;

    // The next span takes its pre-roll only from windows after this close.
    f.rescueSpanOpen = false;
    f.rescueSpanAudio.clear();
    f.rescuePreRollTail.clear();
    f.rescueSpanSpeechWindows = 0;
    f.rescueSilentWindowRun = 0;
    f.rescueSpanOverflowed = false;

    if (overflowed || loudWindows < loudWindowsForRescue) return;
    const double lo = static_cast<double>(start - 1) * windowSeconds;
    const double hi = static_cast<double>(last + 5) * windowSeconds;
    const bool producedText = std::ranges::any_of(f.accumulatedTokenTimings, [&](const TokenTiming& timing) {
        return timing.startTime >= lo && timing.startTime <= hi && containsLexicalContent(timing.token);
    });
    if (producedText) return;
    ++f.statistics.detectedBlankSpanCount;
    rescueDecodeLocked(audio, start - preRoll, last + 1);
}

// ---- The second decode ---------------------------------------------------------------------

// The stream reset without the rescue tracker's: the rescue runs inside it.
void StreamingNemotronMultilingualAsrManager::resetStatesForRescueLocked() {
    Fields& f = *fields_;
    f.stream = NemotronMultilingualStreamState::fresh(f.config, f.models.encoder.get(), f.stream.encoderState);
}

void StreamingNemotronMultilingualAsrManager::rescueDecodeLocked(std::span<const float> span,
                                                                std::int64_t spanStartFrame,
                                                                std::int64_t spanEndFrame) {
    Fields& f = *fields_;
    const std::int64_t chunkLength = f.config.chunkSamples();
    if (!f.models.encoder || chunkLength < 1 || !f.models.tokenizer) return;
    const auto tokenizer = f.models.tokenizer;

    // What the live stream goes on from: the stream state (caches, encoder state, mel cache,
    // decoder state, prepared next chunk), the clock and counters, and the callback, which
    // hears nothing of the second decode.
    const NemotronMultilingualStreamState savedStream = f.stream;
    const std::int64_t savedFrameBase = f.absoluteFrameBase;
    const std::int64_t savedChunkCount = f.statistics.chunkCount;
    const std::int64_t savedProcessedChunks = f.processedChunks;
    const std::int64_t savedLowChunks = f.vadConsecutiveLowChunks;
    PartialCallback callback = std::move(f.partialCallback);
    f.partialCallback = nullptr;
    f.inBlankRescue = true;
    const std::size_t idMark = f.accumulatedTokenIds.size();
    const std::size_t timingMark = f.accumulatedTokenTimings.size();
    bool completed = false;
    const platform::ScopeExit restore([&] {
        f.stream = savedStream;
        f.absoluteFrameBase = savedFrameBase;
        f.statistics.chunkCount = savedChunkCount;
        f.processedChunks = savedProcessedChunks;
        f.vadConsecutiveLowChunks = savedLowChunks;
        f.partialCallback = std::move(callback);
        f.inBlankRescue = false;
        if (!completed) {
            // A failed second decode leaves nothing of itself in the transcript.
            f.accumulatedTokenIds.resize(std::min(f.accumulatedTokenIds.size(), idMark));
            f.accumulatedTokenTimings.resize(std::min(f.accumulatedTokenTimings.size(), timingMark));
        }
    });

    resetStatesForRescueLocked();
    applyForcedPrefixLocked();
    f.absoluteFrameBase = std::max<std::int64_t>(spanStartFrame, 0);

    // The span, zeros to a whole number of chunks, then one chunk of zeros to flush the encoder.
    std::vector<float> padded(span.begin(), span.end());
    const auto length = static_cast<std::size_t>(chunkLength);
    padded.resize((padded.size() + length - 1) / length * length + length, 0.0f);
    for (std::size_t offset = 0; offset < padded.size(); offset += length) {
        const auto afterChunkError = processChunkLocked(std::span<const float>(padded).subspan(offset, length), std::nullopt);
        if (afterChunkError) std::rethrow_exception(afterChunkError);
    }

    std::vector<std::int64_t> newIds;
    for (auto id = f.accumulatedTokenIds.begin() + static_cast<std::ptrdiff_t>(idMark); id != f.accumulatedTokenIds.end();
         ++id) {
        if (!f.config.langTagTokenIds.contains(*id)) newIds.push_back(*id);
    }
    std::vector<TokenTiming> newTimings(f.accumulatedTokenTimings.begin() + static_cast<std::ptrdiff_t>(timingMark),
                                        f.accumulatedTokenTimings.end());
    // Tokens found in the padding after the span belong to its end.
    const double spanEnd = static_cast<double>(spanEndFrame) * windowSeconds;
    for (auto& timing : newTimings) {
        if (timing.startTime > spanEnd) {
            timing.startTime = spanEnd;
            timing.endTime = spanEnd + windowSeconds;
        }
    }
    f.accumulatedTokenIds.resize(idMark);
    f.accumulatedTokenTimings.resize(timingMark);
    completed = true;

    const bool lexical = std::ranges::any_of(
        newIds, [&](std::int64_t id) { return containsLexicalContent(tokenizer->rawToken(id).value_or("")); });
    if (!lexical) {
        logger_.info("Blank-span rescue found no lexical content in a " + seconds(span.size()) + "s span at frame " +
                     std::to_string(spanStartFrame));
        return;
    }

    const double anchor = newTimings.empty() ? static_cast<double>(std::max<std::int64_t>(spanStartFrame, 0)) * windowSeconds
                                             : newTimings.front().startTime;
    auto& timings = f.accumulatedTokenTimings;
    const auto later = std::ranges::find_if(timings, [&](const TokenTiming& timing) { return timing.startTime > anchor; });
    const auto j = static_cast<std::size_t>(later - timings.begin());
    // The id that timing j belongs to: timings exist only for ids that are not language tags,
    // and tags standing in front of that id stay in front of the merged ones.
    auto& ids = f.accumulatedTokenIds;
    std::size_t i = 0;
    std::size_t counted = 0;
    while (i < ids.size()) {
        const bool tag = f.config.langTagTokenIds.contains(ids[i]);
        if (!tag && counted == j) break;
        if (!tag) ++counted;
        ++i;
    }
    ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(i), newIds.begin(), newIds.end());
    timings.insert(timings.begin() + static_cast<std::ptrdiff_t>(j), newTimings.begin(), newTimings.end());
    ++f.statistics.blankRescueCount;
    logger_.info("Blank-span rescue recovered " + std::to_string(newIds.size()) + " token(s) from a " +
                 seconds(span.size()) + "s span at frame " + std::to_string(spanStartFrame));
    if (callback) callback(tokenizer->decode(ids).text);
}

}  // namespace sonwright
