#pragma once
// The phoneme vocabulary of the Kokoro models: one phoneme symbol (a single character) to the
// model's input id, read from "vocab.json". Encoding frames the ids with the boundary id 0.
// An immutable value once built; any thread.
//
//     const auto vocab = RozuriZivVocab::load(folder / "vocab.json");
//     const auto ids = vocab.encode(phonemes);   // [0, …, 0], at most 512 ids

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonwright {

class RozuriZivVocab {
public:
    using Map = std::unordered_map<std::string, std::int32_t>;

    RozuriZivVocab() = default;
    explicit RozuriZivVocab(Map map);

    const Map& map() const noexcept { return map_; }

    // Reads "vocab.json": an object of symbol → id. A member counts only when its key is one
    // user-perceived character and its value a number with an integral value in the signed
    // 32-bit range; others are skipped without notice. Throws RozuriZivError vocabMissing
    // when nothing is at `location`, vocabParseFailed when the file is not JSON or its top
    // level is not an object, std::filesystem::filesystem_error when it cannot be read.
    static RozuriZivVocab load(const std::filesystem::path& location);

    // The number of Unicode scalars of `phonemes` (invalid UTF-8 bytes count one each).
    static std::size_t phonemeLength(std::string_view phonemes);

    // 0, the id of each scalar found in the map (others are skipped), 0. Throws RozuriZivError
    // phonemeSequenceTooLong when `phonemes` has more than 510 scalars. A key of several
    // scalars (one grapheme) is kept in map() but never matched: encoding looks up scalars.
    std::vector<std::int32_t> encode(std::string_view phonemes) const;

private:
    Map map_;
    std::unordered_map<char32_t, std::int32_t> scalarIds_;  // the single-scalar keys of map_
};

}  // namespace sonwright
