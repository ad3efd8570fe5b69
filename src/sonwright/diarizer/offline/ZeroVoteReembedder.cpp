/*
 * Finds stretches of frames with one expected speaker but no cluster activation, and picks the
 * centroid closest to an embedding. detectRuns scans the frames once, opening a run at the first
 * matching frame and closing it at the next one that does not match. assignment does not depend on
 * it and returns nothing as soon as one input cannot be compared.
 */
#include "sonwright/diarizer/offline/ZeroVoteReembedder.hpp"

#include <cmath>
#include <limits>

namespace sonwright {

std::vector<ZeroVoteReembedder::Run> ZeroVoteReembedder::detectRuns(std::span<const std::int64_t> speakerCountPerFrame,
                                                                    std::span<const double> activationSums,
                                                                    std::int64_t clusterCount, double frameDuration,
                                                                    double minDurationSeconds) {
    // The negated comparison also turns away a NaN duration.
    if (!(frameDuration > 0.0) || clusterCount < 0) return {};
    // With no clusters there is nothing to divide by; each row is then empty, so a speaker count
    // of 1 alone makes a frame match.
    const auto rows = clusterCount == 0 ? speakerCountPerFrame.size()
                                        : activationSums.size() / static_cast<std::size_t>(clusterCount);
    const auto n = static_cast<std::int64_t>(std::min(speakerCountPerFrame.size(), rows));
    const auto zeroVote = [&](std::int64_t t) {
        if (speakerCountPerFrame[static_cast<std::size_t>(t)] != 1) return false;
        const auto row = activationSums.subspan(static_cast<std::size_t>(t * clusterCount), static_cast<std::size_t>(clusterCount));
        for (double value : row) {
            if (!(value == 0.0)) return false;
        }
        return true;
    };
    std::vector<Run> runs;
    std::optional<std::int64_t> open;
    const auto close = [&](std::int64_t end) {
        // The end is exclusive: frames 10 to 14 close with end 15 and, at 0.5 s per frame, last
        // 2.5 s. A run that is too short is dropped, but the open mark is cleared either way.
        if (open && minDurationSeconds <= frameDuration * static_cast<double>(end - *open)) runs.push_back({*open, end});
        open.reset();
    };
    for (std::int64_t t = 0; t < n; ++t) {
        if (zeroVote(t)) {
            if (!open) open = t;
        } else {
            close(t);
        }
    }
    // A run that reaches the last frame has no later frame to close it.
    close(n);
    return runs;
}

std::optional<ZeroVoteReembedder::Assignment> ZeroVoteReembedder::assignment(
    std::span<const double> embedding, const std::vector<std::vector<double>>& centroids) {
    if (embedding.empty() || centroids.empty()) return std::nullopt;
    for (double value : embedding) {
        if (!std::isfinite(value)) return std::nullopt;
    }
    double selfDot = 0.0;
    for (double value : embedding) selfDot += value * value;
    Assignment result;
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < centroids.size(); ++j) {
        const auto& centroid = centroids[j];
        if (centroid.size() != embedding.size()) return std::nullopt;
        double dot = 0.0;
        double centroidDot = 0.0;
        for (std::size_t i = 0; i < centroid.size(); ++i) {
            dot += embedding[i] * centroid[i];
            centroidDot += centroid[i] * centroid[i];
        }
        // An all-zero embedding or centroid gives 0/0, which is NaN, and the check below then
        // rejects the whole call.
        const double cosine = dot / std::sqrt(selfDot * centroidDot);
        if (!std::isfinite(cosine)) return std::nullopt;
        result.similarities.push_back(cosine);
        if (cosine > best) {
            best = cosine;
            result.index = static_cast<std::int64_t>(j);
        }
    }
    return result;
}

}  // namespace sonwright
