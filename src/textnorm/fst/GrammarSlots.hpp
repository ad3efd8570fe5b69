#pragma once
// The sixteen members in the order the build embeds them (cmake/TextnormGrammars.cmake keeps
// the same list): the file name in each member's gzip header.

#include <array>
#include <cstddef>
#include <string_view>

namespace textnorm::fst {

inline constexpr std::array<std::string_view, 16> grammarFileNames{
    "de_classify.fst", "de_verbalize.fst", "en_classify.fst", "en_verbalize.fst", "en_postprocess.fst",
    "es_classify.fst", "es_verbalize.fst", "fr_classify.fst", "fr_verbalize.fst", "hi_classify.fst",
    "hi_verbalize.fst", "hi_postprocess.fst", "ja_classify.fst", "ja_verbalize.fst", "zh_classify.fst",
    "zh_verbalize.fst",
};

constexpr std::size_t grammarSlot(std::string_view fileName) {
    for (std::size_t slot = 0; slot < grammarFileNames.size(); ++slot) {
        if (grammarFileNames[slot] == fileName) return slot;
    }
    throw "no grammar slot has this file name";  // a compile-time error in a constant expression
}

}  // namespace textnorm::fst
