/*
 * Joins recogniser tokens into timed words in one pass, and converts those words to and from JSON.
 * A builder gathers the current word's text, start and end; a word-start token or the end of the
 * list flushes it into the result. Tokens must arrive in spoken order, since their times are
 * copied and never compared.
 */
#include "sonwright/asr/parakeet/WordTiming.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

#include "sonwright/shared/JsonNumbers.hpp"
#include "sonwright/shared/SentencePieceWords.hpp"

namespace sonwright {

namespace {

struct WordBuilder {
    std::string text;
    double start = 0;
    double end = 0;
};

// Trimming changes the text but not the times. Blank text, and so an untouched builder, adds no
// word.
void flush(WordBuilder& current, std::vector<WordTiming>& words) {
    const auto first = current.text.find_first_not_of(" \t");
    if (first != std::string::npos) {
        const auto last = current.text.find_last_not_of(" \t");
        words.push_back({current.text.substr(first, last - first + 1), current.start, current.end});
    }
    current = WordBuilder{};
}

}  // namespace

std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokens) {
    std::vector<WordTiming> words;
    WordBuilder current;
    for (const auto& token : tokens) {
        const std::string_view text = token.token;
        if (text.empty() || text == "<blank>" || text == "<pad>") continue;
        if (SentencePieceWords::beginsWord(text)) {
            if (!current.text.empty()) flush(current, words);
            current = WordBuilder{std::string(SentencePieceWords::withoutWordBoundary(text)), token.startTime,
                                  token.endTime};
        } else if (!current.text.empty()) {
            current.text += text;
            // Only the end moves: "▁hel" at 0.0-0.2 s and "lo" at 0.2-0.4 s give "hello" at
            // 0.0-0.4 s.
            current.end = token.endTime;
        } else {
            // Also reached after a bare marker, whose text is empty: "▁" at 0.5 s, then "hi" at
            // 0.7 s, gives a word starting at 0.7 s.
            current = WordBuilder{std::string(text), token.startTime, token.endTime};
        }
    }
    // No later token closes the last word, so it is flushed here.
    flush(current, words);
    return words;
}

void to_json(nlohmann::ordered_json& json, const WordTiming& timing) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["word"] = timing.word;
    JsonNumbers::write(object, "startTime", timing.startTime);
    JsonNumbers::write(object, "endTime", timing.endTime);
    json = std::move(object);
}

void from_json(const nlohmann::ordered_json& json, WordTiming& timing) {
    WordTiming decoded;
    decoded.word = json.at("word").get<std::string>();
    decoded.startTime = JsonNumbers::readDouble(json, "startTime");
    decoded.endTime = JsonNumbers::readDouble(json, "endTime");
    timing = std::move(decoded);
}

}  // namespace sonwright
