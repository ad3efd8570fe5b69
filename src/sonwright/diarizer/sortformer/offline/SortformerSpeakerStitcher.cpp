/*
 * Finds the slot assignment with the highest agreement between two blocks of probabilities.
 * alignment sums, for each pair of global slot j and window slot k, the products of their
 * probabilities over the frames, and search then scores the permutations against that table, 24 of
 * them for four slots. search keeps window slots indexed by global slot, so alignment inverts the
 * winner before returning it.
 */
#include "sonwright/diarizer/sortformer/offline/SortformerSpeakerStitcher.hpp"
#include "sonwright/shared/IntegerCasts.hpp"

#include <limits>
#include <numeric>
#include <utility>

namespace sonwright {

namespace {

// Depth-first over the assignments by swapping: keep p[depth], then swap it with each later
// entry in turn. Replaces the best only on a strictly greater score.
void search(std::vector<std::int64_t>& p, std::int64_t depth, const std::vector<float>& similarity, std::int64_t n,
            float& bestScore, std::vector<std::int64_t>& best) {
    if (depth == n) {
        float score = 0.0f;
        // p[j] is the window slot tried for global slot j.
        for (std::int64_t j = 0; j < n; ++j) score += similarity[at(j * n + p[at(j)])];
        if (score > bestScore) {
            bestScore = score;
            best = p;
        }
        return;
    }
    search(p, depth + 1, similarity, n, bestScore, best);
    for (std::int64_t i = 1; i < n - depth; ++i) {
        std::swap(p[at(depth)], p[at(depth + i)]);
        search(p, depth + 1, similarity, n, bestScore, best);
        // Undoes the swap so that the next i starts from the same order; otherwise the walk could
        // repeat some assignments and miss others.
        std::swap(p[at(depth)], p[at(depth + i)]);
    }
}

}  // namespace

std::vector<std::int64_t> SortformerSpeakerStitcher::alignment(std::span<const float> global,
                                                               std::span<const float> window, std::int64_t frames,
                                                               std::int64_t numSpeakers) {
    const std::int64_t n = std::max<std::int64_t>(numSpeakers, 0);
    std::vector<std::int64_t> identity(at(n));
    std::iota(identity.begin(), identity.end(), 0);
    if (frames <= 0 || n == 0 || static_cast<std::int64_t>(global.size()) < frames * n ||
        static_cast<std::int64_t>(window.size()) < frames * n) {
        return identity;
    }
    std::vector<float> similarity(at(n * n), 0.0f);
    for (std::int64_t t = 0; t < frames; ++t) {
        for (std::int64_t j = 0; j < n; ++j) {
            const float g = global[at(t * n + j)];
            if (g == 0.0f) continue;  // a zero never lets a non-finite window value into the sums
            for (std::int64_t k = 0; k < n; ++k) similarity[at(j * n + k)] += g * window[at(t * n + k)];
        }
    }
    auto p = identity;
    auto best = identity;
    float bestScore = -std::numeric_limits<float>::max();
    search(p, 0, similarity, n, bestScore, best);
    std::vector<std::int64_t> result(at(n));
    // Turns global-to-window into window-to-global: a best of {2, 0, 1} gives {1, 2, 0}, so window
    // slot 2 goes to global slot 0.
    for (std::int64_t j = 0; j < n; ++j) result[at(best[at(j)])] = j;
    return result;
}

}  // namespace sonwright
