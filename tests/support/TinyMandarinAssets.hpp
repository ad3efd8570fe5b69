#pragma once
// Tiny Mandarin front-end assets in the real file formats: the two pinyin dictionaries (a few
// dozen characters and phrases, 你 好 中 行 一 不 了 and number words among them, polyphones
// with their default reading first) and segmentation tables whose emission image is made by the tables' own
// encoder.
//
//     TemporaryDirectory dir;
//     TinyMandarinAssets::write(dir.path());   // pinyin_single.bin, pinyin_phrases.bin, jieba_hmm_*.bin
//
// The record writers build crafted or broken files byte by byte:
//
//     std::string image = MandarinDictRecords::single(U'中', {"zhōng", "zhòng"});
//     image += MandarinDictRecords::phrase("你好", {"nǐ", "hǎo"});

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sonwright/tts/kokoro/g2p/mandarin/MandarinJiebaHmmTables.hpp"

namespace testsupport {

struct MandarinDictRecords {
    // One record of "pinyin_single.bin": u32 code point, u8 count, each reading as u8 length
    // and its bytes. Lengths are written as given (a reading over 255 bytes is cut short).
    static std::string single(std::uint32_t codePoint, const std::vector<std::string>& readings);
    // One record of "pinyin_phrases.bin": u16 key length, the key, then the readings as above.
    static std::string phrase(std::string_view key, const std::vector<std::string>& readings);
};

struct TinyMandarinAssets {
    // The "pinyin_single.bin" and "pinyin_phrases.bin" images.
    static std::string singlesImage();
    static std::string phrasesImage();
    // Tables that cut known two-character words (今天, 天气, 朋友, 学习) as words and score
    // everything else as single characters.
    static sonwright::MandarinJiebaHmmTables hmmTables();
    // Writes the five asset files into `directory` (which must exist).
    static void write(const std::filesystem::path& directory);
};

// `value` as `width` little-endian bytes (the integers of both file formats).
std::string littleEndianBytes(std::uint32_t value, std::size_t width);

// The bytes of a string, as the parsers take them.
inline std::span<const std::byte> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

}  // namespace testsupport
