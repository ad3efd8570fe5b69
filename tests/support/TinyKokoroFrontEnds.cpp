/*
 * Writes miniature data files for the language front ends: lexicons, a Japanese dictionary,
 * polyphone model files and grapheme-to-phoneme bundles. Each helper fills one folder, and
 * writeHubFiles places them all below a repository root. The contents depend on each other, since
 * table sizes follow the vocabulary and label lists, and the scripted tokens follow the byte
 * encoding.
 */
#include "support/TinyKokoroFrontEnds.hpp"

#include <fstream>
#include <vector>

#include "support/MecabDictionaryWriter.hpp"
#include "support/TinyKokoroRepository.hpp"
#include "support/TinyG2PBundles.hpp"
#include "support/TinyG2pwModel.hpp"
#include "support/TinyMandarinAssets.hpp"

namespace fs = std::filesystem;

namespace testsupport {
namespace {

void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The multilingual model's byte tokens: byte b is token b + 3, 1 ends.
constexpr std::int64_t byteModelTokens = 260;
// Bytes 0 to 255 become ids 3 to 258, so with the three ids below them the encoder needs 259 rows.
constexpr std::int64_t byteModelInputIds = 259;
constexpr std::int64_t endToken = 1;
constexpr std::int64_t padToken = 0;
// The cast keeps bytes from 0x80 up positive where char is signed. 'a' (97) becomes 100 and 'b'
// (98) becomes 101.
std::int64_t byteToken(char byte) { return static_cast<unsigned char>(byte) + 3; }

}  // namespace

std::string TinyKokoroFrontEnds::englishLexiconJSON() {
    return R"({"lower": {"abba": ["a", "b", "b", "a"], "bab": ["b", "a", "b"], "ashes": ["a", "ʃ", "ə", "z"]},
               "caseSensitive": {"Bab": ["b", "a", "b"]}})";
}

std::string TinyKokoroFrontEnds::frenchLexiconJSON() {
    return R"({"lower": {"chat": ["ʃ", "a"], "abat": ["a", "b", "a"]}, "hAspire": ["haricot"]})";
}

std::string TinyKokoroFrontEnds::spanishLexiconJSON() { return R"({"lower": {"casa": ["k", "ˈ", "a", "s", "a"]}})"; }

// The listed words share one cost and the same context ids, and unknown words cost ten times as
// much, so a listed word is preferred over an unknown one of the same span. 本屋 appears only in the
// word list, while the dictionary holds 本 and 屋 separately, which lets a test tell the two sources
// apart.
void TinyKokoroFrontEnds::writeJapaneseDictionary(const fs::path& folder) {
    MecabDictionaryWriter writer;
    writer.word("本", 1, 1, 100, "本", "ホン", "ホン")
        .word("屋", 1, 1, 100, "屋", "ヤ", "ヤ")
        .word("時", 1, 1, 100, "時", "ジ", "ジ")
        .word("十", 1, 1, 100, "十", "ジュウ", "ジュウ")
        .word("二", 1, 1, 100, "二", "ニ", "ニ")
        .word("ホン", 1, 1, 100, "ホン", "ホン", "ホン");
    writer.unknownWord({"DEFAULT", 1, 1, 1000, "DEFAULT", "", ""});
    writer.unknownWord({"SYMBOL", 1, 1, 1000, "SYMBOL", "", ""});
    writer.unknownWord({"HIRAGANA", 1, 1, 1000, "HIRAGANA", "", ""});
    writer.unknownWord({"KANJI", 1, 1, 1000, "KANJI", "", ""});
    writer.write(folder);
    writeText(folder / "ja_words.txt", "本屋\n");
}

void TinyKokoroFrontEnds::writeG2pwFiles(const fs::path& folder) {
    // ids: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, 行 4, 了 5, 好 6; every score equal, so each
    // polyphone takes its first listed reading.
    writeText(folder / "vocab.txt", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n行\n了\n好\n");
    writeText(folder / "POLYPHONIC_CHARS.txt", "行 ㄒㄧㄥˊ\n行 ㄏㄤˊ\n了 ㄌㄜ˙\n了 ㄌㄧㄠˇ\n");
    // Seven rows match the seven vocabulary lines, whose positions are the ids, and four columns
    // match the four character and reading pairs. Adding a line to either file means resizing this
    // table.
    TinyG2pwModel::writeBundle(folder, std::vector<std::vector<float>>(7, std::vector<float>(4, 0.0f)));
}

void TinyKokoroFrontEnds::writeMultilingualBundles(const fs::path& folder) {
    // Answers "ba" whatever the word.
    TinyG2PModel model(byteModelTokens, byteModelInputIds, endToken);
    // The script is a chain: 0 leads to 101 ('b'), 101 to 100 ('a'), and 100 to the end token 1.
    // No echo is set, so the encoder rows stay zero and the input cannot alter the answer.
    model.after(padToken, byteToken('b')).after(byteToken('b'), byteToken('a')).after(byteToken('a'), endToken);
    TinyG2PBundles::writeMultilingual(folder, model);
    // An existing weight file is kept because writeText truncates, which would wipe the stored
    // tables.
    for (const auto* bundle : {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}) {
        // The runtime needs neither, but a published bundle has both.
        if (!fs::exists(folder / bundle / "weights" / "weight.bin")) writeText(folder / bundle / "weights" / "weight.bin", "");
        writeText(folder / bundle / "analytics" / "coremldata.bin", "analytics");
    }
}

// Run this after TinyKokoroRepository::writeHubTree on the same root. That call writes a stub at
// ANE-zh/g2pw/g2pw.mlmodelc, the path writeG2pwFiles uses for the model with the real features, so
// in the reverse order the stub would be written last.
void TinyKokoroFrontEnds::writeHubFiles(const fs::path& root) {
    fs::create_directories(root / "ANE-zh" / "assets");
    TinyMandarinAssets::write(root / "ANE-zh" / "assets");
    writeG2pwFiles(root / "ANE-zh" / "g2pw");
    writeJapaneseDictionary(root / "ANE-ja" / "assets");
    writeText(root / "us_lexicon_cache.json", englishLexiconJSON());
    writeText(root / "fr_lexicon_cache.json", frenchLexiconJSON());
    writeText(root / "es_lexicon_cache.json", spanishLexiconJSON());
    TinyG2PBundles::writeEnglishFolder(root);
    writeMultilingualBundles(root);
    // The default voices of Spanish and French, beside the English ones.
    for (const auto* voice : {"ef_dora.bin", "ff_siwis.bin"}) writeText(root / "ANE" / voice, TinyKokoroRepository::voicePackBinary());
}

}  // namespace testsupport
