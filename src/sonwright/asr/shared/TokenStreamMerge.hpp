#pragma once
// Joins the token streams of two overlapping audio windows: the run of tokens that both heard
// in the overlap is kept once.
//
//     merged = TokenStreamMerge::mergeTokenStreams(merged, windowTokens, 32, 4);
//
// Pure function; any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sonwright {

struct TokenStreamMerge {
    TokenStreamMerge() = delete;

    // The prefix followed by the suffix, less the suffix's tokens up to the end of the longest
    // run of tokens common to the prefix's last `windowTokens` tokens and the suffix's first
    // `windowTokens` (the earliest such run among equally long ones, scanning the prefix's tail
    // in the outer loop). A longest run shorter than `minMatch` keeps the suffix whole. The
    // prefix is never shortened; an empty side gives the other one.
    static std::vector<std::int64_t> mergeTokenStreams(std::span<const std::int64_t> prefix,
                                                       std::span<const std::int64_t> suffix, std::size_t windowTokens,
                                                       std::size_t minMatch);
};

}  // namespace sonwright
