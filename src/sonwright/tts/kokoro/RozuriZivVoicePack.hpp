#pragma once
// One Kokoro voice: a table of 510 style rows of 256 floats, row r being the style for an
// utterance of r + 1 phonemes (values 0…127 the timbre half, 128…255 the prosody half).
// Published in a binary form (the 130,560 floats as little-endian binary32, no header,
// 522,240 bytes) and a JSON form (an object of rows "1"…"510", each 256 numbers). An immutable
// value; any thread.
//
//     const auto pack = RozuriZivVoicePack::load(folder / "af_heart.bin");
//     const auto [styleS, styleTimbre] = pack.slice(RozuriZivVocab::phonemeLength(phonemes));

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sonwright {

class RozuriZivVoicePack {
public:
    static constexpr std::size_t elementCount = 510 * 256;        // 130,560
    static constexpr std::size_t binaryByteCount = elementCount * 4;  // 522,240

    // Throws RozuriZivError invalidVoicePack ("expected 130560 fp32 elements, got <count>")
    // unless `storage` holds exactly 130,560 values.
    explicit RozuriZivVoicePack(std::vector<float> storage);

    const std::vector<float>& storage() const noexcept { return storage_; }

    // The binary form. Throws RozuriZivError voicePackMissing when nothing is at `location`,
    // invalidVoicePack when its size is not a multiple of 4 or not 130,560 values, and
    // std::filesystem::filesystem_error when it cannot be read.
    static RozuriZivVoicePack load(const std::filesystem::path& location);
    // The JSON form, from its bytes. Throws RozuriZivError invalidVoicePack when the bytes are
    // not JSON, the top level is not an object, or a row "1"…"510" is missing or not 256 numbers.
    static RozuriZivVoicePack loadFromJSON(std::string_view bytes);

    // The binary form of storage(): 522,240 bytes, little-endian.
    std::string binaryData() const;

    struct Styles {
        std::vector<float> styleS;       // values 128…255 of the row
        std::vector<float> styleTimbre;  // values 0…127 of the row
    };
    // The two style vectors for an utterance of `phonemeCount` phonemes: row count − 1,
    // clamped to 0…509 (0 and 1 both use row 0).
    Styles slice(std::ptrdiff_t phonemeCount) const;

private:
    std::vector<float> storage_;
};

}  // namespace sonwright
