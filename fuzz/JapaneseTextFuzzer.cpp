// Runs arbitrary text through the Japanese tokenizer and romanisation over a small dictionary
// made by the writer of the test fixtures: half-width folding, clean-up with number reading,
// segmentation and phonemization, plus the number reader on the raw input.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/TemporaryFile.hpp"
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseCutlet.hpp"
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseNumberReader.hpp"
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseTokenizer.hpp"
#include "support/MecabDictionaryWriter.hpp"

namespace {

std::shared_ptr<const sonwright::JapaneseMecabDictionary> fixtureDictionary() {
    const auto folder = platform::TemporaryFile::createPrivateDirectory();
    testsupport::MecabDictionaryWriter writer;
    writer.word("東京", 1, 1, 100, "東京", "トーキョー", "トウキョウ")
        .word("へ", 1, 2, 10, "へ", "エ", "ヘ")
        .word("行く", 2, 1, 50, "行く", "イク", "イク")
        .word("本", 1, 1, 100, "本", "ホン", "ホン")
        .word("。", 1, 1, 0, "。", "", "")
        .word("「", 1, 1, 0, "「", "", "")
        .connection(1, 2, 40);
    writer.write(folder);
    return std::make_shared<const sonwright::JapaneseMecabDictionary>(folder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const sonwright::JapaneseTokenizer tokenizer(fixtureDictionary());
    static const sonwright::JapaneseCutlet::WordList words{"東京へ", "本本"};
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto folded = sonwright::JapaneseCutlet::foldingHalfWidthForms(text);
    sonwright::JapaneseCutlet::phonemize(folded, tokenizer, words);
    sonwright::JapaneseCutlet::removingSpacesAroundGlottalStop(text);
    sonwright::JapaneseNumberReader::hiragana(text.substr(0, 12));
    return 0;
}
