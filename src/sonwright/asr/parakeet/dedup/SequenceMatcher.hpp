#pragma once
// Matchers over two token sequences whose elements are compared by a caller-given predicate.
//
// The longest-common-subsequence matcher serves the chunk merge; the suffix/prefix and the
// bounded substring matchers serve the overlap de-duplication of consecutive windows. Pure
// functions; any thread may call them. The inputs are tens of tokens, so the searches are
// exhaustive within their bounds.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonwright {

struct SequenceMatch {
    std::int64_t leftStartIndex = 0;
    std::int64_t rightStartIndex = 0;
    std::int64_t length = 0;

    bool operator==(const SequenceMatch&) const = default;
};

struct SequenceMatcher {
    // One match of length 1 per pair of a longest common subsequence, in increasing order. The
    // backtrack steps back in `right` when both table neighbours are equal.
    template <typename Left, typename Right, typename Matcher>
    static std::vector<SequenceMatch> findLongestCommonSubsequence(std::span<const Left> left,
                                                                   std::span<const Right> right, Matcher matcher) {
        const std::size_t m = left.size();
        const std::size_t n = right.size();
        std::vector<std::int64_t> table((m + 1) * (n + 1), 0);
        const auto at = [&](std::size_t i, std::size_t j) -> std::int64_t& { return table[i * (n + 1) + j]; };
        for (std::size_t i = 1; i <= m; ++i) {
            for (std::size_t j = 1; j <= n; ++j) {
                at(i, j) = matcher(left[i - 1], right[j - 1]) ? at(i - 1, j - 1) + 1 : std::max(at(i - 1, j), at(i, j - 1));
            }
        }
        std::vector<SequenceMatch> matches;
        std::size_t i = m;
        std::size_t j = n;
        while (i > 0 && j > 0) {
            if (matcher(left[i - 1], right[j - 1])) {
                matches.push_back({static_cast<std::int64_t>(i - 1), static_cast<std::int64_t>(j - 1), 1});
                --i;
                --j;
            } else if (at(i - 1, j) > at(i, j - 1)) {
                --i;
            } else {
                --j;
            }
        }
        std::reverse(matches.begin(), matches.end());
        return matches;
    }

    // The longest run (2 to maxOverlap) that ends `previous` and begins `current`.
    template <typename Element, typename Matcher>
    static std::optional<SequenceMatch> findSuffixPrefixMatch(std::span<const Element> previous,
                                                              std::span<const Element> current,
                                                              std::int64_t maxOverlap, Matcher matcher) {
        const auto p = static_cast<std::int64_t>(previous.size());
        const auto c = static_cast<std::int64_t>(current.size());
        if (std::min(p, maxOverlap) < 2 || std::min(c, maxOverlap) < 2) return std::nullopt;
        for (std::int64_t length = std::min({p, c, maxOverlap}); length >= 2; --length) {
            if (runsMatch(previous, p - length, current, 0, length, matcher)) return SequenceMatch{p - length, 0, length};
        }
        return std::nullopt;
    }

    // The longest run (2 to maxSearchLength) found in the last maxSearchLength elements of
    // `previous` and starting in `current` before index boundarySearchFrames; ties go to the
    // earliest start in `previous`, then in `current`.
    template <typename Element, typename Matcher>
    static std::optional<SequenceMatch> findBoundedSubstringMatch(std::span<const Element> previous,
                                                                  std::span<const Element> current,
                                                                  std::int64_t maxSearchLength,
                                                                  std::int64_t boundarySearchFrames, Matcher matcher) {
        const auto p = static_cast<std::int64_t>(previous.size());
        const auto c = static_cast<std::int64_t>(current.size());
        if (p < 2 || c < 2) return std::nullopt;
        const std::int64_t searchStart = std::max<std::int64_t>(0, p - maxSearchLength);
        for (std::int64_t length = std::min(c, maxSearchLength); length >= 2; --length) {
            const std::int64_t lastCurrentStart = std::min(c - length + 1, boundarySearchFrames);
            for (std::int64_t j = searchStart; j <= p - length; ++j) {
                for (std::int64_t k = 0; k < lastCurrentStart; ++k) {
                    if (runsMatch(previous, j, current, k, length, matcher)) return SequenceMatch{j, k, length};
                }
            }
        }
        return std::nullopt;
    }

private:
    template <typename Element, typename Matcher>
    static bool runsMatch(std::span<const Element> left, std::int64_t leftStart, std::span<const Element> right,
                          std::int64_t rightStart, std::int64_t length, Matcher& matcher) {
        for (std::int64_t i = 0; i < length; ++i) {
            if (!matcher(left[static_cast<std::size_t>(leftStart + i)], right[static_cast<std::size_t>(rightStart + i)]))
                return false;
        }
        return true;
    }
};

}  // namespace sonwright
