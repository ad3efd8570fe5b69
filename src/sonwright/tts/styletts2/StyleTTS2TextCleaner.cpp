/*
 * Builds the symbol list, derives the symbol-to-id map from it, and encodes text by looking up one
 * character at a time in that map.
 */
#include "sonwright/tts/styletts2/StyleTTS2TextCleaner.hpp"

#include "sonwright/shared/StringUtils.hpp"

namespace sonwright {

const std::vector<std::string>& StyleTTS2TextCleaner::symbols() {
    static const std::vector<std::string> table = [] {
        std::vector<std::string> built{std::string(padSymbol)};
        // The position in the list is the id, so reordering these parts would shift the ids the
        // models receive. After the pad at 0 and 16 punctuation marks, "A" gets 17 and "a" gets
        // 43.
        for (const auto part : {punctuation, letters, ipaLetters}) {
            for (auto& character : StringUtils::characters(part)) built.push_back(std::move(character));
        }
        return built;
    }();
    return table;
}

const std::unordered_map<std::string, std::int32_t>& StyleTTS2TextCleaner::dictionary() {
    static const std::unordered_map<std::string, std::int32_t> ids = [] {
        std::unordered_map<std::string, std::int32_t> built;
        const auto& table = symbols();
        // Filled in table order: a repeated symbol would keep its later id.
        for (std::size_t i = 0; i < table.size(); ++i) built[table[i]] = static_cast<std::int32_t>(i);
        return built;
    }();
    return ids;
}

std::size_t StyleTTS2TextCleaner::vocabularySize() { return symbols().size(); }

std::vector<std::int32_t> StyleTTS2TextCleaner::encode(std::string_view text, bool prependPad) {
    const auto& ids = dictionary();
    const auto characters = StringUtils::characters(text);
    std::vector<std::int32_t> encoded;
    encoded.reserve(characters.size() + (prependPad ? 1 : 0));
    // Id 0 is the index of padSymbol, so a "$" in the text encodes to the same value. Empty text
    // gives just this pad, or nothing when prependPad is false.
    if (prependPad) encoded.push_back(0);
    for (const auto& character : characters) {
        if (const auto found = ids.find(character); found != ids.end()) encoded.push_back(found->second);
    }
    return encoded;
}

}  // namespace sonwright
