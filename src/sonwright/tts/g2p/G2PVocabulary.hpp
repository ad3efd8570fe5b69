#pragma once
// The vocabulary of the English neural G2P model, read from "g2p_vocab.json": one JSON object
// with "grapheme_to_id" (character → integer id; only keys of exactly one character count),
// "id_to_phoneme" (decimal id, optionally signed → phoneme string; other keys are skipped)
// and the optional integral "bos_token_id", "eos_token_id" and "unk_token_id" (1, 2 and 3
// when absent). Other keys are ignored. Immutable once read; any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

namespace sonwright {

struct G2PVocabulary {
    // Each key one user-perceived character, in Normalization Form C.
    std::unordered_map<std::string, std::int32_t> graphemeToId;
    std::unordered_map<std::int64_t, std::string> idToPhoneme;
    std::int32_t bosTokenId = 1;
    std::int32_t eosTokenId = 2;
    std::int32_t unkTokenId = 3;

    // Reads `file`. Throws G2PModel::G2PModelError vocabLoadFailed with "g2p_vocab.json not
    // found at " and the path when nothing is there; naming the file and the reason when it
    // cannot be read or is not JSON; with "invalid JSON structure" when the top level is not a
    // non-empty object, or either map is missing, is not an object, or holds a value of the
    // wrong type (a grapheme id that is not an integer fitting 32 bits, a phoneme that is not
    // a string).
    static G2PVocabulary read(const std::filesystem::path& file);
};

}  // namespace sonwright
