#pragma once
// Writes a small Japanese dictionary in MeCab's compiled formats (version 102): "sys.dic" and
// "unk.dic" with a real double array over the keys' UTF-8 bytes, token runs and feature texts;
// "char.bin" with the eleven usual character categories in their usual order (DEFAULT, SPACE,
// KANJI, SYMBOL, NUMERIC, ALPHA, HIRAGANA, KATAKANA, KANJINUMERIC, GREEK, CYRILLIC) and their
// usual invoke, group and length settings; "matrix.bin" with a square cost matrix.
//
//     MecabDictionaryWriter writer;
//     writer.word("東京", 1, 1, 100, "東京", "トーキョー", "トウキョウ");
//     writer.write(folder);

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class MecabDictionaryWriter {
public:
    struct Word {
        std::string surface;  // the key; for unknown words a category name
        std::uint16_t leftID = 0;
        std::uint16_t rightID = 0;
        std::int16_t cost = 0;
        std::string head;
        std::string pron;
        std::string kana;
    };

    static constexpr std::uint16_t defaultContexts = 4;
    static const std::vector<std::string>& categoryNames();

    // `contexts` left and right context ids (the matrix is contexts × contexts).
    explicit MecabDictionaryWriter(std::uint16_t contexts = defaultContexts);

    MecabDictionaryWriter& word(Word word);
    MecabDictionaryWriter& word(std::string surface, std::uint16_t leftID, std::uint16_t rightID, std::int16_t cost,
                                std::string head, std::string pron, std::string kana);
    // Replaces the unknown-word entries (by default one per category, ids 0, cost 1000).
    MecabDictionaryWriter& unknownWord(Word word);
    // The cost of a word with right context `rightID` followed by one with left context `leftID`.
    MecabDictionaryWriter& connection(std::uint16_t rightID, std::uint16_t leftID, std::int16_t cost);

    // The four files' bytes.
    std::string systemLexicon() const;
    std::string unknownLexicon() const;
    std::string charBin() const;
    std::string matrixBin() const;
    // A lexicon of `words` with the given context counts.
    static std::string lexicon(const std::vector<Word>& words, std::uint32_t leftSize, std::uint32_t rightSize);

    // sys.dic, unk.dic, char.bin and matrix.bin in `folder` (created when missing).
    void write(const std::filesystem::path& folder) const;

private:
    std::uint16_t contexts_;
    std::vector<Word> words_;
    std::vector<Word> unknownWords_;
    bool unknownWordsReplaced_ = false;
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::int16_t> connections_;
};

}  // namespace testsupport
