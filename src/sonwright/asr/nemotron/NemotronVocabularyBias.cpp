/*
 * Boosts the tokens that spell custom vocabulary while text is being decoded. make turns each
 * usable surface into a string of pieces, files it in a trie by prefix and works out once which
 * tokens may begin a term. observe appends each emitted piece to a bounded tail, and candidates
 * looks for suffixes of that tail in the trie, then offers the tokens that carry the matched terms
 * on, next to the starting ones. The list is cached until the tail changes, so the tail and the
 * cache must be changed together.
 */
#include "sonwright/asr/nemotron/NemotronVocabularyBias.hpp"

#include <algorithm>

#include "sonwright/asr/parakeet/vocabulary/VocabularyText.hpp"
#include "sonwright/shared/StringUtils.hpp"

namespace sonwright {

namespace {

constexpr char32_t wordMark = U'\u2581';

// Covers kana, the unified ideographs with Extension A, Hangul syllables and the compatibility
// ideographs.
bool isCjk(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
}

// Surfaces and pieces must both pass through here, because the trie and idsByPiece_ compare single
// code points and a difference in case or composition would hide a match.
std::string normalised(std::string_view text) { return VocabularyText::nfc(VocabularyText::lowercased(text)); }

}  // namespace

struct NemotronVocabularyBias::TrieNode {
    std::map<char32_t, std::unique_ptr<TrieNode>> children;
    // Indices into entries_ of every entry whose form runs through this node, not just those that
    // end here, so a partial match finds its terms at once.
    std::vector<std::size_t> entryIndices;
};

NemotronVocabularyBias::NemotronVocabularyBias() : trieRoot_(std::make_unique<TrieNode>()) {}
NemotronVocabularyBias::~NemotronVocabularyBias() = default;

float NemotronVocabularyBias::boost(const CustomVocabularyTerm& term, float defaultBoost) {
    const auto& weight = term.weight();
    // NaN fails the comparison and takes the default too.
    return weight && *weight <= largestBoost ? *weight : defaultBoost;
}

std::vector<std::string> NemotronVocabularyBias::usableSurfaces(const CustomVocabularyTerm& term, float defaultBoost) {
    // Written as a negation so that a NaN default also yields nothing. A weight of 0 or below
    // passes through boost unchanged and switches the term off here.
    if (!(boost(term, defaultBoost) > 0.0f)) return {};
    std::vector<std::string> surfaces{term.text()};
    if (term.aliases()) surfaces.insert(surfaces.end(), term.aliases()->begin(), term.aliases()->end());
    std::erase_if(surfaces, [](const std::string& surface) {
        std::size_t characters = 0;
        for (const auto character : StringUtils::characterViews(surface)) {
            if (!StringUtils::isWhitespaceCharacter(character)) ++characters;
        }
        const auto scalars = VocabularyText::codePoints(surface);
        const bool cjk = std::ranges::any_of(scalars, isCjk);
        // "AI" has 2 characters and is dropped, while "東京" also has 2 and stays. One CJK character
        // anywhere in the surface lowers the limit.
        return characters < (cjk ? 2u : 3u);
    });
    return surfaces;
}

std::u32string NemotronVocabularyBias::pieceForm(std::string_view surface) {
    const std::string text = normalised(surface);
    const auto all = VocabularyText::codePoints(text);
    // The first character decides for the whole surface: "東京 Tower" becomes "東京tower", with no
    // mark before the second word either.
    const bool cjkStart = !all.empty() && isCjk(all.front());
    std::u32string form;
    bool wordStart = true;
    for (const auto character : StringUtils::characterViews(text)) {
        if (StringUtils::isWhitespaceCharacter(character)) {
            wordStart = true;
            continue;
        }
        if (wordStart && !cjkStart) form.push_back(wordMark);
        wordStart = false;
        for (const char32_t c : VocabularyText::codePoints(character)) form.push_back(c);
    }
    return form;
}

std::unique_ptr<NemotronVocabularyBias> NemotronVocabularyBias::make(const std::vector<CustomVocabularyTerm>& terms,
                                                                     const std::map<std::int64_t, std::string>& pieces,
                                                                     float defaultBoost) {
    std::unique_ptr<NemotronVocabularyBias> bias(new NemotronVocabularyBias());
    for (const auto& term : terms) {
        const float bonus = boost(term, defaultBoost);
        for (const auto& surface : usableSurfaces(term, defaultBoost)) {
            bias->entries_.push_back({pieceForm(surface), bonus});
            // No entry is longer than tailCap_, so a tail of that length can hold any match.
            bias->tailCap_ = std::max(bias->tailCap_, bias->entries_.back().pieceForm.size());
        }
    }
    if (bias->entries_.empty()) return nullptr;

    for (const auto& [id, piece] : pieces) {
        // Special and language-tag tokens never take part.
        if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') continue;
        const auto scalars = VocabularyText::codePoints(normalised(piece));
        const std::u32string key(scalars.begin(), scalars.end());
        // Pieces that differ only in case share a key, so "▁New" and "▁new" both get the bonus.
        bias->idsByPiece_[key].push_back(id);
        bias->pieceById_[id] = key;
    }
    for (std::size_t i = 0; i < bias->entries_.size(); ++i) {
        TrieNode* node = bias->trieRoot_.get();
        for (const char32_t c : bias->entries_[i].pieceForm) {
            auto& child = node->children[c];
            if (!child) child = std::make_unique<TrieNode>();
            node = child.get();
            // The root gets no index, so an empty match yields nothing; starting tokens come from
            // freshStartCandidates_ instead.
            node->entryIndices.push_back(i);
        }
    }
    for (const auto& entry : bias->entries_) bias->accumulate(entry, 0, bias->freshStartCandidates_);
    return bias;
}

// Grows a piece from offset one code point at a time and adds every vocabulary token that spells
// such a stretch. For "▁new▁york" at offset 4 it tries "▁y", "▁yo", "▁yor" and "▁york". An offset
// at the end of the form adds nothing, so a finished term offers no continuation.
void NemotronVocabularyBias::accumulate(const Entry& entry, std::size_t offset,
                                        std::unordered_map<std::int64_t, float>& into) const {
    const auto& form = entry.pieceForm;
    const bool wordStartFloor = offset == 0 && !form.empty() && form.front() == wordMark;
    std::u32string piece;
    std::size_t letters = 0;
    for (std::size_t k = offset; k < form.size(); ++k) {
        piece.push_back(form[k]);
        if (form[k] != wordMark) ++letters;
        // The bare mark is not offered by itself, even when the vocabulary has it as a token.
        if (piece.size() == 1 && piece.front() == wordMark) continue;
        const auto found = idsByPiece_.find(piece);
        if (found == idsByPiece_.end()) continue;
        // A word-start piece must cover two letters: "▁a" never starts "apple".
        if (wordStartFloor && letters < 2) continue;
        for (const std::int64_t id : found->second) {
            // Terms can share a token; the largest bonus wins and bonuses are not summed.
            auto [slot, inserted] = into.try_emplace(id, entry.boost);
            if (!inserted && slot->second < entry.boost) slot->second = entry.boost;
        }
    }
}

void NemotronVocabularyBias::observe(std::int64_t tokenId) {
    const auto found = pieceById_.find(tokenId);
    if (found == pieceById_.end()) return;
    tail_ += found->second;
    // Drops the oldest code points, which are too far back to belong to a match.
    if (tail_.size() > tailCap_) tail_.erase(0, tail_.size() - tailCap_);
    cached_.reset();
}

// The returned reference holds until the next observe or resetMatchState, which both destroy the
// cached list.
const std::vector<NemotronVocabularyBias::Candidate>& NemotronVocabularyBias::candidates() {
    if (cached_) return *cached_;
    auto bonuses = freshStartCandidates_;
    const std::size_t n = tail_.size();
    // Longest suffix of the followed text first.
    for (std::size_t i = n - std::min(tailCap_, n); i < n; ++i) {
        const TrieNode* node = trieRoot_.get();
        for (std::size_t k = i; k < n && node != nullptr; ++k) {
            const auto child = node->children.find(tail_[k]);
            node = child == node->children.end() ? nullptr : child->second.get();
        }
        if (node == nullptr) continue;
        // n - i is the length already matched. With the tail "▁new", the entry "▁new▁york" matches
        // 4 code points and goes on at its second mark.
        for (const std::size_t index : node->entryIndices) accumulate(entries_[index], n - i, bonuses);
    }
    std::vector<Candidate> list;
    list.reserve(bonuses.size());
    for (const auto& [id, bonus] : bonuses) list.push_back({id, bonus});
    // A fixed order, so that equal boosted scores always resolve the same way.
    std::ranges::sort(list, {}, &Candidate::tokenId);
    cached_ = std::move(list);
    return *cached_;
}

void NemotronVocabularyBias::resetMatchState() {
    tail_.clear();
    cached_.reset();
}

}  // namespace sonwright
