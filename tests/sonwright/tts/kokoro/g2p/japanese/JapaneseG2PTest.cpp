/*
 * Exercises the Japanese front end as its callers see it: opened on a folder of dictionary files
 * and a word list, then asked for phonemes. The fixture writes a dictionary holding 本 and 屋 as
 * separate words, and the word list decides whether they are spoken as one. The tests rewrite or
 * remove files in that folder and open a new front end to see the effect, so the order of edits
 * within a test matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseG2P.hpp"
#include "support/MecabDictionaryWriter.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

class JapaneseG2PTest : public testing::Test {
protected:
    void SetUp() override {
        testsupport::MecabDictionaryWriter writer;
        // The compound 本屋 is left out of the dictionary on purpose of the word list: the tokenizer
        // returns two words, and the list joins them.
        writer.word("本", 1, 1, 100, "本", "ホン", "ホン").word("屋", 1, 1, 100, "屋", "ヤ", "ヤ");
        // The unknown-word entries have no reading, which is how an unlisted kanji ends up without
        // phonemes.
        writer.unknownWord({"HIRAGANA", 1, 1, 1000, "HIRAGANA", "", ""});
        writer.unknownWord({"KANJI", 1, 1, 1000, "KANJI", "", ""});
        writer.write(folder_.path());
        writeWordList("本屋\n");
    }

    // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
    // text is on disk before a front end reads it.
    void writeWordList(const std::string& text) { std::ofstream(folder_.path() / "ja_words.txt", std::ios::binary) << text; }

    testsupport::TemporaryDirectory folder_;
};

TEST_F(JapaneseG2PTest, PhonemizesWithTheWordList) {
    const JapaneseG2P frontEnd(folder_.path());
    EXPECT_EQ(frontEnd.phonemize("  本屋\n"), "hoɴja");
    // With an empty list the same text comes out as two words, hoɴ ja.
    writeWordList("");
    EXPECT_EQ(JapaneseG2P(folder_.path()).phonemize("本屋"), "hoɴ ja");  // an empty list opens
}

TEST_F(JapaneseG2PTest, RejectsEmptyTextAndTextWithoutPhonemes) {
    const JapaneseG2P frontEnd(folder_.path());
    // The ideographic space U+3000 counts as blank too.
    EXPECT_THAT([&] { frontEnd.phonemize(" \n\t\u3000"); },
                ThrowsKind<RozuriZivError>(RozuriZivError::Kind::inputProcessingFailed,
                                           WhatIs("RozuriZiv input processing failed: Japanese G2P received empty text.")));
    // 漢 is not in the dictionary and yields no phonemes. Unlike the English message, this one
    // quotes the text with its outer spaces and line break.
    EXPECT_THAT([&] { frontEnd.phonemize(" 漢 \n"); },
                ThrowsKind<RozuriZivError>(RozuriZivError::Kind::inputProcessingFailed,
                                           WhatIs("RozuriZiv input processing failed: Japanese G2P produced no "
                                                  "phonemes for ' 漢 \n'.")));
}

TEST_F(JapaneseG2PTest, ReadsTheWordListWhateverItsLineBreaks) {
    const auto clean = JapaneseG2P::wordsOf("本屋\n東京\n大阪");
    // Mixes CRLF, a lone CR, U+2028, vertical tab, form feed and U+0085 as breaks. Words are
    // trimmed and blank lines add no empty word, so the set equals the plain one.
    EXPECT_EQ(JapaneseG2P::wordsOf("\r\n 本屋 \r\n\r\n\t東京\u3000\r大阪\u2028\v\f\u0085"), clean);
    EXPECT_EQ(clean.size(), 3u);
    writeWordList("  本屋\r\n\r\n");
    EXPECT_EQ(JapaneseG2P(folder_.path()).dictionaryWords(), (std::unordered_set<std::string>{"本屋"}));
}

TEST_F(JapaneseG2PTest, OpeningFailsOnMissingOrDamagedAssets) {
    // These bytes are not valid UTF-8, and the list is refused as a file error instead of being
    // read in part.
    writeWordList("\xff\xfe");
    EXPECT_THROW(JapaneseG2P frontEnd(folder_.path()), fs::filesystem_error);
    fs::remove(folder_.path() / "ja_words.txt");
    EXPECT_THROW(JapaneseG2P frontEnd(folder_.path()), fs::filesystem_error);
    // The damage adds up from here: the word list is already gone, and now the matrix is too.
    fs::remove(folder_.path() / "matrix.bin");
    EXPECT_THROW(JapaneseG2P frontEnd(folder_.path()), std::system_error);
    // The short sys.dic is reported although two other files are missing, so it is checked before
    // them.
    std::ofstream(folder_.path() / "sys.dic") << "short";
    EXPECT_THAT([&] { JapaneseG2P frontEnd(folder_.path()); },
                ThrowsKind<RozuriZivError>(RozuriZivError::Kind::modelNotLoaded));
}

}  // namespace
}  // namespace sonwright
