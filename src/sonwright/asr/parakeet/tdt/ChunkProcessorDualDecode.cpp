// The sequential long-audio road that probes three chunk plans before committing to one.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "sonwright/asr/parakeet/tdt/AsrManager.hpp"
#include "sonwright/asr/parakeet/tdt/ChunkProcessor.hpp"
#include "sonwright/asr/parakeet/tdt/ChunkProcessorSupport.hpp"
#include "sonwright/asr/parakeet/tdt/DualDecodeArbitration.hpp"
#include "sonwright/shared/Error.hpp"

namespace sonwright {

namespace {

using namespace chunking;

// Sample offsets divided by this value become the frame numbers that token timestamps and requests
// use.
constexpr std::int64_t frame = ChunkProcessor::frameSamples;
constexpr std::int64_t probeChunkSamples = 239360;
// Upper limit on the audio read ahead of a plan B chunk. A chunk starting at sample 5000 gets
// 5000, not 8960, so the read cannot begin before sample 0.
constexpr std::int64_t warmupCap = 8960;

// Without a format argument to_chars writes the fewest digits that read back as the same float,
// which fits easily in 32 characters. Exponent forms such as 1e+20 and nan contain an e or an n,
// so no decimal is added to them.
std::string shortest(float value) {
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    std::string result(text, end);
    // Whole numbers keep one decimal, as the platform prints them (1.0, not 1).
    if (result.find_first_of(".en") == std::string::npos) result += ".0";
    return result;
}

}  // namespace

// The order of the tests decides the outcome: C is tried first, then B must pass every remaining
// test, and A is the default. When A has no tokens, measure sets ratioB to 1.0, so the result is A
// even if B found some.
DualDecodeArbitration::Plan DualDecodeArbitration::decide(const Measures& m) {
    const bool haveTokens = m.countA >= 1;
    // C wins only if it finds at least 15% more tokens, repeats three quarters of A's and stays
    // within 0.03 of A's confidence. With A at 100 tokens and 0.90, C at 120 tokens and 0.91 with
    // agreement 0.8 is chosen.
    if (haveTokens && m.ratioC >= 1.15f && m.agreement >= 0.75f && m.confA - 0.03f <= m.confC &&
        m.confC <= m.confA + 0.03f) {
        return Plan::c;
    }
    if (haveTokens && m.ratioB < 0.6f) return Plan::a;
    // B can win only with 60% to 90% of A's token count. At 80 tokens against 100 the confidences
    // decide, while at 95 A is kept however confident B is.
    if (m.ratioB > 0.9f) return Plan::a;
    if (m.confB > m.confA + 0.001f) return Plan::b;
    return Plan::a;
}

// Entry j of each argument must hold the same probe position, because agreement compares A and C
// list by list. Counts and confidences are pooled over all lists, so a chunk with many tokens
// weighs more than a sparse one.
DualDecodeArbitration::Measures DualDecodeArbitration::measure(const std::vector<std::vector<ChunkToken>>& probeA,
                                                               const std::vector<std::vector<ChunkToken>>& probeB,
                                                               const std::vector<std::vector<ChunkToken>>& probeC,
                                                               double overlapSeconds) {
    Measures m;
    float sumA = 0.0f;
    float sumB = 0.0f;
    float sumC = 0.0f;
    const auto tally = [](const std::vector<std::vector<ChunkToken>>& lists, std::int64_t& count, float& sum) {
        for (const auto& list : lists) {
            count += static_cast<std::int64_t>(list.size());
            for (const ChunkToken& token : list) sum += token.confidence;
        }
    };
    tally(probeA, m.countA, sumA);
    tally(probeB, m.countB, sumB);
    tally(probeC, m.countC, sumC);
    // A plan without tokens gets minus infinity instead of a division by zero, so it can never
    // beat a plan that has a real mean confidence.
    constexpr float none = -std::numeric_limits<float>::infinity();
    m.confA = m.countA >= 1 ? sumA / static_cast<float>(m.countA) : none;
    m.confB = m.countB >= 1 ? sumB / static_cast<float>(m.countB) : none;
    m.confC = m.countC >= 1 ? sumC / static_cast<float>(m.countC) : none;
    // With no A tokens to compare against, both ratios fall back to a neutral 1.0.
    m.ratioB = m.countA >= 1 ? static_cast<float>(m.countB) / static_cast<float>(m.countA) : 1.0f;
    m.ratioC = m.countA >= 1 ? static_cast<float>(m.countC) / static_cast<float>(m.countA) : 1.0f;
    // Half the overlap, counted in 0.08 s frames with both divisions rounding down. An overlap of
    // 2.0 s is 25 frames and gives a tolerance of 12.
    const std::int64_t tolerance = static_cast<std::int64_t>(overlapSeconds / 0.08) / 2;
    std::int64_t agreeing = 0;
    for (std::size_t j = 0; j < probeA.size() && j < probeC.size(); ++j) {
        for (const ChunkToken& a : probeA[j]) {
            // A token of A is confirmed by the same id in C within the tolerance. Matches are not
            // used up, so one C token may confirm several A tokens, and the share cannot exceed 1
            // because each A token counts once.
            const bool confirmed = std::any_of(probeC[j].begin(), probeC[j].end(), [&](const ChunkToken& c) {
                return c.token == a.token && std::abs(c.timestamp - a.timestamp) <= tolerance;
            });
            agreeing += confirmed ? 1 : 0;
        }
    }
    m.agreement = m.countA >= 1 ? static_cast<float>(agreeing) / static_cast<float>(m.countA) : 1.0f;
    return m;
}

// Takes the plan already chosen by decide and does not work it out again, so the line shows the
// decision together with the numbers behind it.
std::string DualDecodeArbitration::logLine(const Measures& m, Plan plan) {
    const char letter = plan == Plan::a ? 'A' : plan == Plan::b ? 'B' : 'C';
    return "[dual-decode probe] A=(n=" + std::to_string(m.countA) + ", conf=" + shortest(m.confA) +
           ") B=(n=" + std::to_string(m.countB) + ", conf=" + shortest(m.confB) + ") C=(n=" +
           std::to_string(m.countC) + ", conf=" + shortest(m.confC) + ") B/A=" + shortest(m.ratioB) +
           " C/A=" + shortest(m.ratioC) + " C-agree=" + shortest(m.agreement) + " -> " + letter;
}

// Reads the audio from chunkStart minus the warm-up to the end of the chunk and decodes it from a
// fresh decoder state, so calls do not depend on each other. The warm-up must not exceed
// chunkStart, or the read would begin before the recording. A chunk with nothing left to read
// returns no tokens.
std::vector<ChunkToken> ChunkProcessor::decodeOneChunk(std::int64_t chunkStart, std::int64_t chunkSamples,
                                                       std::int64_t warmupSamples, std::int64_t speechEnd,
                                                       AsrManager& engine, std::int64_t decoderLayers,
                                                       std::int64_t maxModelSamples,
                                                       const std::optional<Language>& language,
                                                       const std::stop_token& stop) const {
    const std::int64_t total = totalSamples;
    const std::int64_t p = chunkStart;
    std::int64_t w = warmupSamples;
    const std::int64_t m = std::min(total, speechEnd);
    // The warm-up is paid for out of the chunk's own length, so a longer lead-in means less new
    // audio, but at least one frame remains.
    std::int64_t span = std::max(chunkSamples - w, frame);
    // A final chunk with little audio left fills its spare room with earlier audio. If the chunk
    // is 10 frames and 4 remain, the slack is 6 frames; with at least 6 frames before p, w grows
    // to 6 and span shrinks to 4.
    if (p + span >= total && p >= 1 && m - p >= 1) {
        const std::int64_t slack = ((chunkSamples - (m - p)) / frame) * frame;
        if (slack >= 1) {
            // Capping by the whole frames before p keeps the enlarged warm-up inside the
            // recording.
            w = std::max(w, std::min(slack, (p / frame) * frame));
            span = std::max(chunkSamples - w, frame);
        }
    }
    const std::int64_t end = p + span;
    if (p >= std::min(end, total)) return {};
    // A chunk ending inside the recording reads its full span. One that reaches the end of the
    // recording stops at the end of speech instead, leaving out what follows it.
    const std::int64_t readEnd = end < total ? end : std::min(speechEnd, total);
    if (p >= readEnd) return {};
    const std::int64_t readStart = p - w;
    const std::int64_t count = readEnd - readStart;
    std::vector<float> samples(static_cast<std::size_t>(count), 0.0f);
    sampleSource->copySamples(samples.data(), readStart, count);
    TdtDecoderState state = TdtDecoderState::make(decoderLayers);
    samples = paddedToWindow(std::move(samples), maxModelSamples);
    AsrManager::InferenceRequest request;
    // This is the length before padding, so the request still tells real audio from the zeros
    // added behind it.
    request.originalLength = count;
    request.actualAudioFrames =
        static_cast<std::int64_t>(std::ceil(static_cast<double>(count) / static_cast<double>(frame)));
    // Reaching the speech end makes a chunk the last one too (see chunkWindow).
    request.isLastChunk = end >= total || end >= std::min(speechEnd, total);
    // The offset belongs to the first sample read, warm-up included, not to the start of the
    // chunk. The chunk's own first frame is passed separately below as the emission limit.
    request.globalFrameOffset = readStart / frame;
    request.language = language;
    if (w > 0) {
        request.emitTokensAfterGlobalFrame = p / frame;
        request.initialTimeIndexOverride = 0;
    }
    return tokensOf(engine.executeMLInferenceWithTimings(samples, state, request, stop), MisalignedOutput::fails);
}

// Chunk 0 is decoded once and kept whichever plan wins. Up to three further chunks are decoded
// under each plan, and the winner's probe lists are reused, so only the chunks after them still
// need decoding. Everything runs in turn on one engine, the first worker if there is one.
ASRResult ChunkProcessor::processWithDualDecodeArbitration(AsrManager& engine, const std::vector<AsrManager*>& workers,
                                                           std::int64_t decoderLayers, std::int64_t maxModelSamples,
                                                           std::optional<AsrModelVersion> /*modelVersion*/,
                                                           std::chrono::steady_clock::time_point startTime,
                                                           const ProgressHandler& progress,
                                                           std::optional<Language> language,
                                                           std::stop_token stop) const {
    using Plan = DualDecodeArbitration::Plan;
    const AppLogger roadLogger("ChunkProcessor");
    const std::int64_t stride = strideSamples(probeChunkSamples);
    const std::int64_t speechEnd = speechEndSamples();
    const auto planA = silenceAlignedChunkStarts(probeChunkSamples, stride, false);
    const auto planB = silenceAlignedChunkStarts(probeChunkSamples, stride, true);
    const auto planC = regularChunkStarts(stride);
    // Plan A's size sets the number of probes and the scale of progress, although the other plans
    // may be longer or shorter.
    const auto n = static_cast<std::int64_t>(planA.size());
    AsrManager& main = workers.empty() ? engine : *workers.front();

    const auto decode = [&](std::int64_t start, std::int64_t warmup) {
        return decodeOneChunk(start, probeChunkSamples, warmup, speechEnd, main, decoderLayers, maxModelSamples,
                              language, stop);
    };
    const auto report = [&](double fraction) {
        // A chosen plan longer than A would pass 1.0: with n at 5, the sixth chunk gives 1.2 and
        // is reported as 1.0.
        if (progress) progress(std::min(fraction, 1.0));
    };
    const auto warmupOf = [](const ChunkStartDecision& decision) {
        return decision.useWarmupPrefix ? std::min(decision.start, warmupCap) : 0;
    };

    std::vector<std::vector<ChunkToken>> chunks;
    chunks.reserve(static_cast<std::size_t>(n));
    // This must come before the first decode, which takes the front of plan A.
    if (n == 0) return assembleResult(engine, {}, totalSamples, startTime);

    chunks.push_back(decode(planA.front().start, 0));
    report(1.0 / static_cast<double>(n));

    // Chunk 0 is not probed, so a plan of ten chunks gives 3 probes and a plan of one gives none.
    // With none, the measures are empty and decide returns A.
    const std::int64_t k = std::min<std::int64_t>(3, n - 1);
    std::vector<std::vector<ChunkToken>> probeA;
    std::vector<std::vector<ChunkToken>> probeB;
    std::vector<std::vector<ChunkToken>> probeC;
    if (k > 0) throwIfStopped(stop);
    for (std::int64_t i = 1; i <= k; ++i) {
        const auto at = static_cast<std::size_t>(i);
        std::vector<ChunkToken> listA = decode(planA[at].start, 0);
        // B and C start as copies of A's result and are decoded only where their start or warm-up
        // differs. This saves repeated inference and also covers a plan that has no chunk at this
        // index.
        std::vector<ChunkToken> listB = listA;
        if (at < planB.size()) {
            const std::int64_t warmup = warmupOf(planB[at]);
            if (warmup != 0 || planB[at].start != planA[at].start) listB = decode(planB[at].start, warmup);
        }
        std::vector<ChunkToken> listC = listA;
        if (at < planC.size() && planC[at].start != planA[at].start) listC = decode(planC[at].start, 0);
        probeA.push_back(std::move(listA));
        probeB.push_back(std::move(listB));
        probeC.push_back(std::move(listC));
        if (i < k) throwIfStopped(stop);
    }

    const auto measures = DualDecodeArbitration::measure(probeA, probeB, probeC, overlapSeconds);
    const Plan chosen = DualDecodeArbitration::decide(measures);
    roadLogger.debug(DualDecodeArbitration::logLine(measures, chosen));

    const auto& chosenProbe = chosen == Plan::a ? probeA : chosen == Plan::b ? probeB : probeC;
    // The lists must stay in time order, chunk 0 first and then the probes, because the merge
    // below joins each list to the ones before it.
    chunks.insert(chunks.end(), chosenProbe.begin(), chosenProbe.end());
    if (k >= 1) report(static_cast<double>(k + 1) / static_cast<double>(n));

    const auto& chosenPlan = chosen == Plan::a ? planA : chosen == Plan::b ? planB : planC;
    // Decoding resumes right after the probed chunks. Only plan B passes a warm-up, as it did
    // during the probes.
    for (std::int64_t idx = k + 1; idx < static_cast<std::int64_t>(chosenPlan.size()); ++idx) {
        throwIfStopped(stop);
        const ChunkStartDecision& decision = chosenPlan[static_cast<std::size_t>(idx)];
        chunks.push_back(decode(decision.start, chosen == Plan::b ? warmupOf(decision) : 0));
        report(static_cast<double>(idx + 1) / static_cast<double>(n));
    }

    const auto byTimestamp = [](std::vector<ChunkToken>& list) {
        if (list.size() >= 2) {
            // A stable sort keeps tokens that share a timestamp in the order they were merged,
            // which preserves the order of pieces within a word.
            std::stable_sort(list.begin(), list.end(),
                             [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; });
        }
    };
    std::vector<ChunkToken> combined;
    if (chunks.size() == 1) {
        combined = std::move(chunks.front());
        byTimestamp(combined);
    } else if (chunks.size() > 1) {
        const Vocabulary vocabulary = orderedVocabulary(engine);
        const auto safe = spliceSafeTokenIds(vocabulary);
        const auto variants = caseVariantCanonicalIds(vocabulary);
        combined = std::move(chunks.front());
        // Each chunk is merged into the growing result, so the left side is everything joined so
        // far and the right side is one chunk.
        for (std::size_t i = 1; i < chunks.size(); ++i) combined = mergeChunks(combined, chunks[i], safe, variants);
        byTimestamp(combined);
        combined = collapseSeamWordDuplicates(combined, vocabulary);
    }
    return assembleResult(engine, combined, totalSamples, startTime);
}

}  // namespace sonwright
