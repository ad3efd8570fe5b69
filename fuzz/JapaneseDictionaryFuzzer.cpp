// Opens Japanese dictionaries whose files are the writer's fixture files with fuzzed bytes
// patched in (or replaced whole), then looks words up and tokenizes a fixed text with the ones
// that open. The first input byte picks the file (sys.dic, unk.dic, char.bin, matrix.bin) and
// the form: patches of five bytes each (a 32-bit offset, wrapped to the file, and a byte) with
// the file cut to the length of the last four input bytes, or the rest of the input as the
// whole file.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/TemporaryFile.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseCutlet.hpp"
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseMecabDictionary.hpp"
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseTokenizer.hpp"
#include "support/MecabDictionaryWriter.hpp"

namespace {

namespace fs = std::filesystem;

struct Fixture {
    fs::path folder = platform::TemporaryFile::createPrivateDirectory();
    std::string files[4];
    Fixture() {
        testsupport::MecabDictionaryWriter writer;
        writer.word("東", 1, 1, 300, "東", "ヒガシ", "ヒガシ")
            .word("東京", 2, 2, 100, "東京", "トーキョー", "トウキョウ")
            .word("へ", 1, 3, 10, "へ", "エ", "ヘ")
            .word("行く", 3, 1, 50, "行く", "イク", "イク")
            .connection(1, 2, -7);
        files[0] = writer.systemLexicon();
        files[1] = writer.unknownLexicon();
        files[2] = writer.charBin();
        files[3] = writer.matrixBin();
    }
};

constexpr const char* names[] = {"sys.dic", "unk.dic", "char.bin", "matrix.bin"};

void writeFile(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Fixture fixture;
    if (size < 1) return 0;
    const auto which = data[0] % 4;
    std::string file = fixture.files[which];
    if ((data[0] & 4) != 0) {
        file.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    } else if (!file.empty()) {
        std::size_t at = 1;
        for (; at + 5 <= size; at += 5) {
            std::uint32_t offset = 0;
            std::memcpy(&offset, data + at, 4);
            file[offset % file.size()] = static_cast<char>(data[at + 4]);
        }
        if (size >= 5 && (data[0] & 8) != 0) {
            std::uint32_t length = 0;
            std::memcpy(&length, data + size - 4, 4);
            file.resize(std::min<std::size_t>(file.size(), length));
        }
    }
    for (int i = 0; i < 4; ++i) writeFile(fixture.folder / names[i], i == which ? file : fixture.files[i]);
    try {
        sonwright::JapaneseMecabDictionary::validateAsset(names[which], fixture.folder / names[which]);
    } catch (const sonwright::RozuriZivError&) {
    }
    try {
        auto dictionary = std::make_shared<const sonwright::JapaneseMecabDictionary>(fixture.folder);
        const std::string text = "東京へ行くカタカナ! 漢字ｶﾞ";
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        for (std::size_t from = 0; from <= text.size(); ++from) {
            for (const auto& entry : dictionary->system().entries(bytes, from)) dictionary->system().feature(entry.featureOffset);
            for (const auto& entry : dictionary->unknown().entries(bytes, from)) dictionary->unknown().feature(entry.featureOffset);
        }
        for (char32_t c : {U'\0', U'a', U'カ', U'\uFFFE', U'\U0001F600'}) dictionary->charInfo(c);
        dictionary->connectionCost(1, 2);
        const sonwright::JapaneseTokenizer tokenizer(dictionary);
        tokenizer.tokenize(text);
        sonwright::JapaneseCutlet::phonemize(text, tokenizer, {"東京へ"});
    } catch (const sonwright::RozuriZivError&) {
    } catch (const std::system_error&) {
    }
    return 0;
}
