/*
 * Builds a tree in which each child hangs under its edit distance to its parent, then uses those
 * distances to skip branches during a search. The constructors and the search share one distance
 * function, since the pruning holds only if stored and queried distances are measured alike. Both
 * public searches run the same walk and differ only in what they record for a hit. The nodes are
 * not changed after construction.
 */
#include "sonwright/asr/parakeet/vocabulary/BKTree.hpp"

#include <algorithm>
#include <utility>

#include "sonwright/asr/parakeet/vocabulary/AsciiEditDistance.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyText.hpp"
#include "sonwright/shared/StringUtils.hpp"

namespace sonwright {

namespace {

struct Item {
    const CustomVocabularyTerm* term;
    std::string text;
};

// The ASCII test must pass for both texts, because the fast path counts bytes as characters; a
// single accented letter or a CR on either side sends the pair to the general function.
std::int64_t distance(std::string_view a, std::string_view b) {
    if (asciiedit::isPlainAscii(a) && asciiedit::isPlainAscii(b)) {
        return static_cast<std::int64_t>(asciiedit::foldedDistance(a, b));
    }
    return static_cast<std::int64_t>(StringUtils::levenshteinDistance(a, b));
}

}  // namespace

namespace {

std::vector<std::string> lowercasedTexts(const std::vector<CustomVocabularyTerm>& terms) {
    std::vector<std::string> keys;
    keys.reserve(terms.size());
    for (const auto& term : terms) keys.push_back(term.textLowercased());
    return keys;
}

}  // namespace

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : BKTree(terms, lowercasedTexts(terms)) {}

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms, const std::vector<std::string>& keys)
    : termCount_(static_cast<std::int64_t>(terms.size())) {
    // Without this check keys[i] could run past its end; a key list of another length leaves the
    // tree empty, so searches find nothing.
    if (terms.empty() || keys.size() != terms.size()) return;
    // Built by insertion in list order, which gives the same tree as splitting the list into
    // distance buckets recursively, without recursion: a long chain of near-equal terms must not
    // exhaust the stack.
    auto root = std::make_unique<Node>(Node{terms.front(), keys.front(), 0, {}});
    for (std::size_t i = 1; i < terms.size(); ++i) {
        const std::string& text = keys[i];
        Node* node = root.get();
        // Walks down until the distance to the current node has no child yet. With "cat" as root
        // and "bat" under 1, "cart" is also 1 from "cat", so it moves on to "bat" and is stored
        // there under 2. An equal key goes under 0.
        for (;;) {
            const std::int64_t d = distance(text, node->normalizedText);
            auto found = node->children.find(d);
            if (found == node->children.end()) {
                node->children.emplace(d, std::make_unique<Node>(Node{terms[i], text, static_cast<std::int64_t>(i), {}}));
                break;
            }
            node = found->second.get();
        }
    }
    root_ = std::move(root);
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, std::int64_t maxDistance) const {
    std::vector<SearchResult> results;
    visit(query, maxDistance, [&](const Node& node, std::int64_t d) {
        results.push_back({node.term, node.normalizedText, d, node.index});
    });
    return results;
}

std::vector<BKTree::Hit> BKTree::searchIndices(std::string_view query, std::int64_t maxDistance) const {
    std::vector<Hit> hits;
    visit(query, maxDistance, [&](const Node& node, std::int64_t d) { hits.push_back({node.index, d}); });
    return hits;
}

// Only the query is lower-cased here; the keys are compared as they were given to the constructor.
template <typename Found>
void BKTree::visit(std::string_view query, std::int64_t maxDistance, Found&& found) const {
    if (!root_ || maxDistance < 0) return;
    const bool ascii = std::all_of(query.begin(), query.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string lowered;
    if (ascii) {
        lowered.assign(query);
        for (char& c : lowered) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
    } else {
        lowered = VocabularyText::lowercased(query);
    }
    std::vector<const Node*> stack{root_.get()};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        const std::int64_t d = distance(lowered, node->normalizedText);
        if (d <= maxDistance) found(*node, d);
        // By the triangle inequality, a key within maxDistance of the query can sit only under a
        // child distance from d - maxDistance to d + maxDistance. The range applies even if the
        // node itself is no hit: for "car" with limit 1, "bat" is 2 away, yet its child "cart"
        // under 2 lies in 1 to 3 and matches.
        const std::int64_t low = std::max<std::int64_t>(0, d - maxDistance);
        const std::int64_t high = d + maxDistance;
        for (auto child = node->children.lower_bound(low); child != node->children.end() && child->first <= high; ++child) {
            stack.push_back(child->second.get());
        }
    }
}

}  // namespace sonwright
