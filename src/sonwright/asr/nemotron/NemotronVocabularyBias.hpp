#pragma once
// The custom-vocabulary bias of the multilingual recogniser: a trie over the vocabulary's
// surfaces written as token pieces ("New York" → "▁new▁york"), followed piece by piece as the
// decoder emits tokens, offering per step the token ids that start or continue a term with
// the term's logit bonus.
//
//     auto bias = NemotronVocabularyBias::make(terms, pieces, NemotronVocabularyBias::defaultBoost);
//     for (const auto& candidate : bias->candidates()) … logits[candidate.tokenId] + candidate.boost …
//     bias->observe(emittedId);
//
// Pieces and surfaces are compared lower-cased and in NFC. A surface needs 3 characters
// besides white space (2 when it holds a CJK character); a word-start piece must cover two
// letters of a term before it may start one. Not thread safe: the recogniser's lock guards it.

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sonwright/asr/parakeet/vocabulary/CustomVocabularyTerm.hpp"

namespace sonwright {

class NemotronVocabularyBias {
public:
    // The bonus of a term without a usable weight, and the largest weight read as a bonus
    // (larger ones are rescoring weights of the CTC rescorer).
    static constexpr float defaultBoost = 4.5f;
    static constexpr float largestBoost = 6.0f;

    struct Candidate {
        std::int64_t tokenId = 0;
        float boost = 0;
        bool operator==(const Candidate&) const = default;
    };

    // The bias of `terms` over the vocabulary `pieces` (token id → raw piece; pieces in angle
    // brackets are left out), or null when no term has a usable surface.
    static std::unique_ptr<NemotronVocabularyBias> make(const std::vector<CustomVocabularyTerm>& terms,
                                                        const std::map<std::int64_t, std::string>& pieces,
                                                        float defaultBoost);
    ~NemotronVocabularyBias();

    // Follows one emitted token; ids without a piece change nothing.
    void observe(std::int64_t tokenId);
    // The tokens that start a term or continue the text followed so far, each with its
    // largest bonus; computed once per change of that text.
    const std::vector<Candidate>& candidates();
    // Forgets the text followed so far.
    void resetMatchState();

    // The token one decode step emits: `argmax` unless a candidate's score plus its bonus beats
    // the arg-max's raw score strictly (the first of equal winners stays). `score(id)` reads the
    // step's score of a token below `count`; candidates outside it are passed over, and an
    // arg-max outside it (a blank past the scores) is beaten by any finite boosted score.
    template <typename Score>
    std::int64_t choose(std::int64_t argmax, std::int64_t count, Score&& score) {
        const auto inside = [count](std::int64_t id) {
            return static_cast<std::uint64_t>(id) < static_cast<std::uint64_t>(count);  // a negative id wraps
        };
        std::int64_t chosen = argmax;
        float mark = inside(argmax) ? score(argmax) : -std::numeric_limits<float>::infinity();
        for (const Candidate& candidate : candidates()) {
            if (!inside(candidate.tokenId)) continue;
            const float value = score(candidate.tokenId) + candidate.boost;
            if (mark < value) {
                mark = value;
                chosen = candidate.tokenId;
            }
        }
        return chosen;
    }

    // A term's bonus: its weight when present and at most largestBoost, else `defaultBoost`.
    static float boost(const CustomVocabularyTerm& term, float defaultBoost);
    // The text and aliases of a term that are long enough, unchanged; none when the bonus is
    // not above 0.
    static std::vector<std::string> usableSurfaces(const CustomVocabularyTerm& term, float defaultBoost);
    // A surface as token pieces: normalised, white space dropped, "▁" before each word unless
    // the surface starts with a CJK character.
    static std::u32string pieceForm(std::string_view surface);

    // The normalised scalars followed so far (at most the longest piece form).
    const std::u32string& tail() const { return tail_; }

private:
    struct Entry {
        std::u32string pieceForm;
        float boost = 0;
    };
    struct TrieNode;

    NemotronVocabularyBias();
    void accumulate(const Entry& entry, std::size_t offset, std::unordered_map<std::int64_t, float>& into) const;

    std::vector<Entry> entries_;
    std::unique_ptr<TrieNode> trieRoot_;
    std::unordered_map<std::int64_t, float> freshStartCandidates_;
    std::unordered_map<std::u32string, std::vector<std::int64_t>> idsByPiece_;
    std::unordered_map<std::int64_t, std::u32string> pieceById_;
    std::u32string tail_;
    std::size_t tailCap_ = 0;
    std::optional<std::vector<Candidate>> cached_;
};

}  // namespace sonwright
