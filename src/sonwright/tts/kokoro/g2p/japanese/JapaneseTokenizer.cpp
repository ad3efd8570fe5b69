/*
 * Splits text into words by finding the cheapest path through a lattice of dictionary and
 * unknown-word candidates. Going left to right by byte offset, tokenize gathers the candidates at
 * each reachable offset and links each to its cheapest predecessor; it then picks the best node at
 * the end of the text and follows the links back. Nodes refer to one another by index into one
 * vector, with node 0 as the start of the text.
 */
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseTokenizer.hpp"

#include <limits>
#include <set>

#include <unicode/uchar.h>

#include "sonwright/shared/UnicodeText.hpp"
#include "sonwright/tts/kokoro/RozuriZivScalars.hpp"

namespace sonwright {
namespace {

using Dictionary = JapaneseMecabDictionary;

using Scalar = RozuriZivScalar;

// A possible word at the current offset, before a predecessor is chosen. isUnknown also tells
// which lexicon featureOffset belongs to.
struct Candidate {
    std::size_t byteLength = 0;
    std::uint16_t leftID = 0;
    std::uint16_t rightID = 0;
    std::int64_t cost = 0;
    std::uint32_t featureOffset = 0;
    bool isUnknown = false;
};

// A candidate placed in the lattice. `cost` is the total of the cheapest path up to and including
// this word, and `previous` the node before it on that path. The defaults describe the start node,
// with context id 0 and no predecessor.
struct Node {
    std::size_t start = 0;
    std::size_t end = 0;
    std::int64_t cost = 0;
    std::uint16_t rightID = 0;
    std::int64_t featureOffset = -1;
    bool isUnknown = false;
    int charType = 0;
    std::int32_t previous = -1;
};

// The unknown-word lengths in bytes for the run starting at scalar `index`, ascending.
std::set<std::size_t> unknownLengths(const Dictionary& dictionary, const std::vector<Scalar>& scalars,
                                     std::size_t index, const Dictionary::CharInfo& info) {
    // Only the default category of the first character decides how far the word may run. The range
    // test avoids a shift by 32 or more, which is undefined.
    const std::uint32_t mask = (info.defaultType < 32 ? 1u << info.defaultType : 0u) & 0x3FFFFu;
    const auto ofCategory = [&](std::size_t k) { return (dictionary.charInfo(scalars[k].value).type & mask) != 0; };
    std::set<std::size_t> lengths;
    // With group set, the whole run of matching characters is one candidate. For three matching
    // 3-byte characters and length 2, this adds 9 and the loop below 3 and 6; the set drops
    // duplicates.
    if (info.group) {
        std::size_t sum = 0;
        for (auto k = index; k < scalars.size() && ofCategory(k); ++k) sum += scalars[k].length;
        if (sum > 0) lengths.insert(sum);
    }
    std::size_t prefix = 0;
    for (std::size_t k = 1; k <= info.length && index + k - 1 < scalars.size(); ++k) {
        if (!ofCategory(index + k - 1)) break;
        prefix += scalars[index + k - 1].length;
        lengths.insert(prefix);
    }
    // Neither rule may apply, for instance without group and with length 0. A single character
    // then still gives the lattice a way forward.
    if (lengths.empty()) lengths.insert(scalars[index].length);
    return lengths;
}

}  // namespace

JapaneseTokenizer::JapaneseTokenizer(std::shared_ptr<const JapaneseMecabDictionary> dictionary)
    : dictionary_(std::move(dictionary)) {}

std::vector<JapaneseTokenizer::Word> JapaneseTokenizer::tokenize(std::string_view text) const {
    if (text.empty()) return {};
    const auto& dictionary = *dictionary_;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const auto scalars = rozuriZivScalars(text);
    std::vector<Node> nodes{Node{}};
    std::vector<std::vector<std::int32_t>> endingAt(text.size() + 1);  // the end table, by byte offset
    endingAt[0].push_back(0);
    std::vector<Candidate> candidates;

    for (std::size_t index = 0; index < scalars.size(); ++index) {
        const auto& scalar = scalars[index];
        const auto start = scalar.start;
        // No word ends at this offset, so nothing starting here could be joined to the beginning.
        if (endingAt[start].empty()) continue;
        // White space makes no node. The nodes that end before it are carried to the offset after
        // it, so the next word connects to the previous one as if they were adjacent.
        if (u_hasBinaryProperty(static_cast<UChar32>(scalar.value), UCHAR_WHITE_SPACE)) {
            auto& next = endingAt[start + scalar.length];
            next.insert(next.end(), endingAt[start].begin(), endingAt[start].end());
            continue;
        }
        candidates.clear();
        for (const auto& entry : dictionary.system().entries(bytes, start)) {
            candidates.push_back({entry.byteLength, entry.leftID, entry.rightID, entry.cost, entry.featureOffset, false});
        }
        const auto info = dictionary.charInfo(scalar.value);
        // Unknown words are tried when the system lexicon has nothing here, or beside its entries
        // when the character's invoke flag asks for it.
        if (candidates.empty() || info.invoke) {
            const auto& names = dictionary.categoryNames();
            const std::string category = info.defaultType < names.size() ? names[info.defaultType] : "DEFAULT";
            const auto entries = dictionary.unknown().entriesForExactKey(category);
            if (!entries.empty()) {
                for (const auto length : unknownLengths(dictionary, scalars, index, info)) {
                    for (const auto& entry : entries) {
                        candidates.push_back({length, entry.leftID, entry.rightID, entry.cost, entry.featureOffset, true});
                    }
                }
            }
        }
        // Keeps just the cheapest way into each candidate. If predecessors cost 100 and 120, their
        // connections 50 and 10 and the word 30, the totals are 180 and 160 and the second is
        // linked. On a tie the earlier one stays.
        for (const auto& candidate : candidates) {
            std::int64_t best = std::numeric_limits<std::int64_t>::max();
            std::int32_t chosen = -1;
            for (const auto previous : endingAt[start]) {
                const auto& node = nodes[static_cast<std::size_t>(previous)];
                const auto total = node.cost + candidate.cost + dictionary.connectionCost(node.rightID, candidate.leftID);
                if (chosen < 0 || total < best) {
                    best = total;
                    chosen = previous;
                }
            }
            const auto end = start + candidate.byteLength;
            // This may reallocate the vector, so links are kept as indices, not pointers.
            nodes.push_back({start, end, best, candidate.rightID, candidate.featureOffset, candidate.isUnknown,
                             info.defaultType, chosen});
            endingAt[end].push_back(static_cast<std::int32_t>(nodes.size() - 1));
        }
    }

    std::int32_t last = -1;
    std::int64_t best = 0;
    for (const auto index : endingAt[text.size()]) {
        // The start node gets here only through text made up of white space, which has no words.
        if (index == 0) continue;
        const auto& node = nodes[static_cast<std::size_t>(index)];
        // The end of the text counts as a word with left context 0.
        const auto total = node.cost + dictionary.connectionCost(node.rightID, 0);
        if (last < 0 || total < best) {
            best = total;
            last = index;
        }
    }
    // No chain of candidates reached the end of the text.
    if (last < 0) return {};

    // Pointers are fine from here on, as no more nodes are added.
    std::vector<const Node*> path;
    // Runs from the last word to the first and stops at node 0, which is no word; the loop below
    // reverses the order.
    for (auto index = last; index >= 1; index = nodes[static_cast<std::size_t>(index)].previous) {
        path.push_back(&nodes[static_cast<std::size_t>(index)]);
    }
    std::vector<Word> words;
    words.reserve(path.size());
    for (auto node = path.rbegin(); node != path.rend(); ++node) {
        const auto& n = **node;
        Word word;
        word.surface = UnicodeText::decodingLossy(text.substr(n.start, n.end - n.start));
        // An unknown word's offset points into the other lexicon and must not be looked up in this
        // one. Its pron and kana stay empty.
        if (!n.isUnknown) {
            auto feature = dictionary.system().feature(static_cast<std::uint32_t>(n.featureOffset));
            word.pron = std::move(feature.pron);
            word.kana = std::move(feature.kana);
        }
        word.charType = n.charType;
        word.isUnknown = n.isUnknown;
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace sonwright
