#pragma once
// Replaces transcript words by custom vocabulary terms wherever a constrained CTC comparison
// says the audio fits the term better than the words that were written.
//
//     auto rescorer = VocabularyRescorer::create(spotter, vocabulary, VocabularyRescorer::Config::defaultConfig());
//     auto output = rescorer.ctcTokenRescore(text, tokenTimings, logProbs, frameDuration,
//                                            /*cbw*/ 4.5F, /*marginSeconds*/ 0.5, /*minSimilarity*/ 0.52F);
//
// A pass groups the token timings into words, lets a generator propose candidate spans
// (term-centric by default, word-centric with the BK-tree when asked), judges each candidate by
// the CTC score of the term's tokens against that of the written words over the same frames
// (plus a context-biasing boost), settles overlaps and rebuilds the text. Passes never fail:
// missing inputs return the transcript unchanged and candidates that cannot be compared are
// not applied.
//
// A rescorer is an immutable value; copies share the tokenizer and the tree, and any number of
// passes may run at once on different threads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sonwright/asr/parakeet/TokenTiming.hpp"
#include "sonwright/asr/parakeet/ctc/CtcKeywordSpotter.hpp"
#include "sonwright/asr/parakeet/vocabulary/BKTree.hpp"
#include "sonwright/asr/parakeet/vocabulary/CtcTokenizer.hpp"
#include "sonwright/asr/parakeet/vocabulary/CustomVocabularyContext.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

class VocabularyRescorer {
public:
    using LogProbs = std::vector<std::vector<float>>;

    struct Config {
        bool useAdaptiveThresholds = ContextBiasingConstants::defaultUseAdaptiveThresholds;
        std::int64_t referenceTokenCount = ContextBiasingConstants::defaultReferenceTokenCount;
        std::int64_t shortTermCbwTaperPivot = 1;
        float shortTermCbwTaperExponent = 2.0F;
        float spotterRescueMinSimilarity = 0.0F;
        float spotterRescueMultiWordMinSimilarity = 0.0F;
        bool spotterRescueEnabled = true;

        bool operator==(const Config&) const = default;

        // The defaults with the "QUIRN_CBW_TAPER_PIVOT", "QUIRN_CBW_TAPER_EXP",
        // "QUIRN_SPOTTER_MIN_SIM", "QUIRN_SPOTTER_MIN_SIM_MULTI" and "QUIRN_SPOTTER_RESCUE"
        // overrides as the environment holds them now.
        static Config fromEnvironment();
        // fromEnvironment as it was at the first call in the process; safe against concurrent
        // first use.
        static const Config& defaultConfig();

        // The boost for a term of `tokenCount` tokens: tapered below a pivot of 2 or more, grown
        // by 0.3 x log2(tokenCount / referenceTokenCount) above the reference count.
        float adaptiveCbw(float baseCbw, std::int64_t tokenCount) const;
    };

    // Half-open range of indices (tokens, words or UTF-8 bytes).
    struct IndexRange {
        std::int64_t lowerBound = 0;
        std::int64_t upperBound = 0;
        bool isEmpty() const { return lowerBound >= upperBound; }
        bool operator==(const IndexRange&) const = default;
    };

    struct RescoringResult {
        std::string originalWord;  // the replaced words joined by single spaces
        float originalScore = 0.0F;
        std::optional<std::string> replacementWord;
        std::optional<float> replacementScore;  // the term's CTC score plus its boost
        bool shouldReplace = false;
        std::string reason;
        bool operator==(const RescoringResult&) const = default;
    };

    struct RescoreOutput {
        std::string text;
        std::vector<RescoringResult> replacements;  // in arbitration order
        bool wasModified = false;                   // replacements is not empty
        std::vector<std::string> detectedTerms;     // filled by the boosting session
        bool operator==(const RescoreOutput&) const = default;
    };

    enum class CandidateOrigin { wordCentric, termCentricSingleWord, termCentricMultiWord, spotterRescue };
    enum class LegacyApplicationOutcome { applied, rejectedByComparison, unavailableEvidence, supersededByOverlap };

    // One transcript word; tokenRange is absent when the word's tokens were not contiguous.
    struct WordTiming {
        std::string word;
        double startTime = 0.0;
        double endTime = 0.0;
        std::optional<IndexRange> tokenRange;
        bool operator==(const WordTiming&) const = default;
    };

    struct CTCMatchCandidate {
        CandidateOrigin origin = CandidateOrigin::wordCentric;
        std::string originalPhrase;
        std::string vocabTerm;
        std::optional<std::string> matchedAlias;
        std::vector<std::int64_t> vocabTokens;
        float similarity = 0.0F;
        std::int64_t spanLength = 0;
        std::vector<std::int64_t> spanIndices;  // ascending word indices
        std::optional<IndexRange> tokenRange;
        double spanStartTime = 0.0;
        double spanEndTime = 0.0;
    };

    struct CTCMatchResult {
        bool shouldReplace = false;
        bool comparisonWasPerformed = false;
        float originalScore = 0.0F;
        float boostedVocabScore = 0.0F;
        std::optional<float> rawVocabularyCTCScore;
        std::optional<float> rawOriginalCTCScore;
        std::optional<float> effectiveBoost;
        std::string replacement;
        std::string reason;
    };

    struct PendingReplacement {
        std::optional<std::int64_t> candidateID;
        CTCMatchCandidate candidate;
        CTCMatchResult result;
        float similarity = 0.0F;
    };

    struct PendingReplacementArbitration {
        std::vector<PendingReplacement> accepted;
        std::set<std::int64_t> superseded;
    };

    struct CandidateEvidence {
        std::int64_t candidateID = 0;
        CandidateOrigin origin = CandidateOrigin::wordCentric;
        std::string basePhrase;
        std::string canonicalTerm;
        std::optional<std::string> matchedAlias;
        float similarity = 0.0F;
        std::optional<float> rawVocabularyCTCScore;
        std::optional<float> rawOriginalCTCScore;
        std::optional<float> effectiveBoost;
        IndexRange wordRange;
        std::optional<IndexRange> tokenRange;
        std::optional<IndexRange> baseTextUTF8Range;
        std::optional<double> startTime;
        std::optional<double> endTime;
        bool comparisonPassed = false;
        LegacyApplicationOutcome legacyOutcome = LegacyApplicationOutcome::unavailableEvidence;
        std::string reason;
        bool operator==(const CandidateEvidence&) const = default;
    };

    struct CandidateEvidenceOutput {
        std::string baseText;
        std::vector<std::string> baseWords;
        std::vector<CandidateEvidence> candidates;
        bool operator==(const CandidateEvidenceOutput&) const = default;
    };

    // Collects one record per compared candidate during an evaluation pass.
    struct CandidateEvidenceCollector {
        std::string baseText;
        std::vector<std::string> baseWords;
        std::vector<std::optional<IndexRange>> baseWordUTF8Ranges;
        std::vector<CandidateEvidence> candidates;
    };

    struct NormalizedForm {
        std::string normalized;
        std::int64_t wordCount = 0;
        std::optional<std::string> matchedAlias;  // absent for the canonical text
        bool operator==(const NormalizedForm&) const = default;
    };

    struct CandidateMatch {
        CustomVocabularyTerm term;
        float similarity = 0.0F;
        std::int64_t spanLength = 1;
    };

    // One entry of the word list being rewritten.
    struct ModifiedWord {
        std::string text;
        double startTime = 0.0;
        double endTime = 0.0;
    };

    struct StopwordDecision {
        bool shouldSkip = false;
        float adjustedMinSimilarity = 0.0F;
    };

    // What a rescorer made by `create` leaves off.
    struct Options {
        bool useBKTree = ContextBiasingConstants::useBkTree;
        std::int64_t bkTreeMaxDistance = ContextBiasingConstants::bkTreeMaxDistance;
        bool debugMode = false;
    };

    // A rescorer over `vocabulary`; the BK-tree is built when options.useBKTree is true.
    // Without a tokenizer no candidate can be compared, so nothing is ever replaced.
    VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config, Options options);
    // Term-centric, without diagnostics.
    VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config);

    // Loads the CTC tokenizer from `ctcModelDirectory` (default: CtcTokenizer::getCtcModelDirectory())
    // and builds a term-centric rescorer without diagnostics. Throws CtcTokenizer::Error.
    static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                     const std::optional<std::filesystem::path>& ctcModelDirectory = std::nullopt);

    // The rescoring pass. `logProbs` are frames x CTC vocabulary of the same audio,
    // `frameDuration` > 0 seconds per frame, `cbw` the base context-biasing weight,
    // `marginSeconds` the frames searched around each span, `minSimilarity` the global text
    // similarity a candidate needs (clamped to [0, 1]; not a number reads as the default 0.52).
    RescoreOutput ctcTokenRescore(std::string_view transcript, const std::vector<TokenTiming>& tokenTimings,
                                  const LogProbs& logProbs, double frameDuration, float cbw, double marginSeconds,
                                  float minSimilarity) const;
    // The same pass, returning one record per compared candidate instead of the text.
    CandidateEvidenceOutput ctcTokenEvaluateCandidates(std::string_view transcript,
                                                       const std::vector<TokenTiming>& tokenTimings,
                                                       const LogProbs& logProbs, double frameDuration, float cbw,
                                                       double marginSeconds, float minSimilarity) const;

    // The passes over a word list built already; `candidateEvidence` may be null.
    RescoreOutput rescoreWithConstrainedCTCTermCentric(std::string_view transcript, const std::vector<WordTiming>& wordTimings,
                                                       const LogProbs& logProbs, double frameDuration, float cbw,
                                                       double marginSeconds, float minSimilarity,
                                                       CandidateEvidenceCollector* candidateEvidence) const;
    RescoreOutput rescoreWithConstrainedCTCWordCentric(std::string_view transcript, const std::vector<WordTiming>& wordTimings,
                                                       const LogProbs& logProbs, double frameDuration, float cbw,
                                                       double marginSeconds, float minSimilarity,
                                                       CandidateEvidenceCollector* candidateEvidence) const;

    // --- Word list, arbitration and output ---

    // Groups tokens into words: a token starting with "▁" or a space starts a word; empty,
    // "<blank>" and "<pad>" tokens are skipped (and break the word's token range).
    static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);
    // The union of the words' token ranges when the words are consecutive and their ranges
    // adjoin; absent otherwise.
    static std::optional<IndexRange> tokenRange(const std::vector<std::int64_t>& wordIndices,
                                                const std::vector<WordTiming>& words);
    // Sorts by similarity bucket (0.05 wide, descending), then fewer words first, then
    // similarity; accepts each replacement whose words are all still free.
    static PendingReplacementArbitration arbitratePendingReplacements(const std::vector<PendingReplacement>& pending,
                                                                     const std::set<std::int64_t>& occupiedIndices);
    RescoreOutput finalizeReplacements(const std::vector<PendingReplacement>& pendingReplacements,
                                       std::vector<ModifiedWord>& modifiedWords, std::set<std::int64_t>& replacedIndices,
                                       std::vector<RescoringResult>& replacements,
                                       CandidateEvidenceCollector* candidateEvidence) const;

    // --- Spotter-anchored rescue ---

    // The first contiguous run of words overlapping start ... end seconds; when none overlaps,
    // the word whose midpoint is nearest the detection's centre if within fallbackRadius.
    std::vector<std::int64_t> wordIndices(const std::vector<WordTiming>& words, double start, double end,
                                          double fallbackRadius) const;
    // (index, distance in seconds) of the word whose midpoint is nearest `center`, first on ties.
    static std::optional<std::pair<std::int64_t, double>> nearestWord(const std::vector<WordTiming>& words, double center);

    // --- Evidence ---

    static std::optional<std::int64_t> recordCandidateEvidence(const CTCMatchCandidate& candidate,
                                                               const CTCMatchResult& result,
                                                               CandidateEvidenceCollector* candidateEvidence);
    static void reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                        const std::set<std::int64_t>& appliedCandidateIDs);

    // --- Text utilities ---

    // Lower-cased letters, marks, digits, apostrophes and hyphens; runs of spaces, tabs and
    // line feeds become one space; everything else is dropped.
    static std::string normalizeForSimilarity(std::string_view text);
    // 1 - edit distance / longer length of the lower-cased texts, in characters; 1 for two empty texts.
    static float stringSimilarity(std::string_view a, std::string_view b);
    // The number of user-perceived characters of `text`.
    static std::int64_t characterCount(std::string_view text);
    // `replacement` with its first letter upper-cased when `original` starts with a capital.
    static std::string preserveCapitalization(std::string_view original, std::string_view replacement);
    static std::vector<NormalizedForm> normalizedForms(std::string_view canonicalTerm, const std::vector<std::string>& aliases);
    // The term's canonical form and the aliases of every entry with the same lower-cased text.
    std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;
    // Every normalised term text and alias of the vocabulary.
    std::unordered_set<std::string> buildVocabularyNormalizedSet() const;
    // The characters between two UTF-8 offsets; absent when a bound is out of range or inside a character.
    static std::optional<std::string> substring(std::string_view text, IndexRange utf8Range);
    // Each word's UTF-8 byte range in `baseText` (wrapping quotes and closing punctuation
    // trimmed) when the words sit in the text in exactly one way; all absent otherwise.
    static std::vector<std::optional<IndexRange>> alignBaseWordsToUTF8Ranges(std::string_view baseText,
                                                                             const std::vector<std::string>& baseWords);

    // --- Candidate search ---

    // Terms the normalised word (alone, glued to the next one or two words, or joined with the
    // next one to three words for multi-word terms) may stand for, best first. `searchFloor`
    // only widens the BK-tree radius.
    std::vector<CandidateMatch> findCandidateTermsForWord(std::string_view normalizedWord,
                                                          const std::vector<std::string>& adjacentNormalized,
                                                          float minSimilarity, std::optional<float> searchFloor) const;

    // --- CTC comparison ---

    CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const LogProbs& logProbs, double frameDuration,
                                    float cbw, double marginSeconds) const;
    StopwordDecision checkStopwordRules(std::string_view normalizedWord, std::int64_t spanLength,
                                        const std::vector<std::string>& spanWords, std::string_view vocabTerm,
                                        float currentSimilarity) const;
    float checkLengthRatioRules(std::string_view normalizedWord, std::string_view vocabTerm, float currentSimilarity,
                                float minSimilarity) const;
    // A reason that shows a numeric comparison, reworded when its scores were not finite.
    static std::string nonNumericComparisonReason(std::string_view legacyReason, bool comparisonWasPerformed,
                                                  bool comparisonPassed);
    static const std::unordered_set<std::string>& stopwords();
    static const std::unordered_set<std::string>& multiWordStopwords();

    const CtcKeywordSpotter& spotter() const { return spotter_; }
    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
    const std::shared_ptr<const CtcTokenizer>& ctcTokenizer() const { return ctcTokenizer_; }
    bool debugMode() const { return debugMode_; }
    bool useBKTree() const { return useBKTree_; }
    // The index of the single-word terms (the multi-word ones have a tree of their own).
    const std::optional<BKTree>& bkTree() const { return bkTree_; }
    std::int64_t bkTreeMaxDistance() const { return bkTreeMaxDistance_; }
    const Config& config() const { return config_; }

private:
    // Everything a generator needs during one pass.
    struct PassState {
        const std::vector<WordTiming>& words;
        std::vector<std::string> normalizedWords;
        const LogProbs& logProbs;
        double frameDuration;
        float cbw;
        double marginSeconds;
        float minSimilarity;
        std::unordered_set<std::string> vocabularyNormalizedSet;
        std::vector<PendingReplacement> pendingReplacements;
        CandidateEvidenceCollector* candidateEvidence;
    };

    RescoreOutput runPass(std::string_view transcript, const std::vector<WordTiming>& wordTimings, const LogProbs& logProbs,
                          double frameDuration, float cbw, double marginSeconds, float minSimilarity,
                          CandidateEvidenceCollector* candidateEvidence, bool wordCentric) const;
    void generateTermCentricCandidates(PassState& pass) const;
    void generateWordCentricCandidates(PassState& pass) const;
    void collectSpotterAnchoredCandidates(PassState& pass) const;
    // Compares the candidate, records its evidence and keeps it when it passes.
    void compareAndRecord(const CTCMatchCandidate& candidate, float similarity, PassState& pass) const;
    std::string phraseOf(const std::vector<WordTiming>& words, std::int64_t first, std::int64_t count) const;
    std::vector<CandidateMatch> linearCandidates(std::string_view word, const std::vector<std::string>& adjacent,
                                                 float minSimilarity) const;
    std::vector<CandidateMatch> treeCandidates(std::string_view word, const std::vector<std::string>& adjacent,
                                               float minSimilarity, float radiusSimilarity) const;
    void debugLog(const std::string& message) const;

    AppLogger logger_{"VocabularyRescorer"};
    CtcKeywordSpotter spotter_;
    CustomVocabularyContext vocabulary_;
    std::shared_ptr<const CtcTokenizer> ctcTokenizer_;
    bool debugMode_ = false;
    bool useBKTree_ = false;
    std::optional<BKTree> bkTree_;
    std::int64_t bkTreeMaxDistance_ = ContextBiasingConstants::bkTreeMaxDistance;
    Config config_;

    // Each term's text as the candidate search compares it, computed once.
    struct TermKey {
        std::string normalized;
        std::int64_t wordCount = 0;
    };
    std::vector<TermKey> termKeys_;
    // Multi-word terms are only ever compared with joined phrases, single-word terms with words
    // and glued compounds, so each kind has its own tree; the maps give vocabulary positions.
    std::optional<BKTree> multiWordTree_;
    std::vector<std::size_t> singleWordPositions_;
    std::vector<std::size_t> multiWordPositions_;
    // The lowest per-term minSimilarity, 1 when no term sets one.
    float lowestTermMinSimilarity_ = 1.0F;
};

std::string_view rawValue(VocabularyRescorer::CandidateOrigin origin);
std::optional<VocabularyRescorer::CandidateOrigin> candidateOriginFromRawValue(std::string_view text);
std::string_view rawValue(VocabularyRescorer::LegacyApplicationOutcome outcome);
std::optional<VocabularyRescorer::LegacyApplicationOutcome> legacyApplicationOutcomeFromRawValue(std::string_view text);

// Whether a subword piece starts a word ("▁" or a space in front).
bool isWordBoundary(std::string_view piece);
// The piece without its word-start mark.
std::string stripWordBoundaryPrefix(std::string_view piece);

}  // namespace sonwright
