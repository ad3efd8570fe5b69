#pragma once
// A Burkhard-Keller tree over custom vocabulary terms under edit distance: finds every term
// whose lower-cased text lies within a given number of character edits of a query without
// comparing the query against every term.
//
//     BKTree tree(vocabulary.terms);
//     for (const auto& hit : tree.search("thornbery", 2)) use(hit.term, hit.distance);
//
// The tree keys on each term's textLowercased (not on aliases, punctuation kept) and counts
// distances in user-perceived characters. Built once, never changed; searches may run on any
// number of threads at once. The order of search results is not specified.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sonwright/asr/parakeet/vocabulary/CustomVocabularyTerm.hpp"

namespace sonwright {

class BKTree {
public:
    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText;  // the text the term is indexed under
        std::int64_t distance = 0;   // edit distance to the lower-cased query
        std::int64_t index = 0;      // the term's position in the list the tree was built from
    };

    // Indexes each term under its textLowercased. Terms with equal keys are all kept (distance
    // 0 from each other).
    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);
    // Indexes terms[i] under keys[i] (lower-case texts, one per term).
    BKTree(const std::vector<CustomVocabularyTerm>& terms, const std::vector<std::string>& keys);

    // Every term within `maxDistance` edits of the lower-cased query; nothing for a negative
    // distance or an empty tree.
    std::vector<SearchResult> search(std::string_view query, std::int64_t maxDistance) const;

    // The same search giving (index, distance) pairs only, without copying terms.
    struct Hit {
        std::int64_t index = 0;
        std::int64_t distance = 0;
    };
    std::vector<Hit> searchIndices(std::string_view query, std::int64_t maxDistance) const;

    bool isEmpty() const { return root_ == nullptr; }
    // The number of terms the tree was built from, duplicates included.
    std::int64_t count() const { return termCount_; }

private:
    struct Node {
        CustomVocabularyTerm term;
        std::string normalizedText;
        std::int64_t index = 0;
        std::map<std::int64_t, std::unique_ptr<Node>> children;
    };

    template <typename Found>
    void visit(std::string_view query, std::int64_t maxDistance, Found&& found) const;

    // Shared so that copies of a tree (and of the rescorer holding it) stay cheap.
    std::shared_ptr<const Node> root_;
    std::int64_t termCount_ = 0;
};

}  // namespace sonwright
