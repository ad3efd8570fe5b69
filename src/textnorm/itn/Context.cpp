#include "textnorm/itn/Context.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <optional>

#include "textnorm/Text.hpp"
#include "textnorm/WordTable.hpp"
#include "textnorm/itn/Cardinal.hpp"
#include "textnorm/itn/Measure.hpp"
#include "textnorm/itn/Money.hpp"

namespace textnorm::itn::context {

namespace {

// Whether `word` is one of the lowercase `words`, in any ASCII letter case.
bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return equalsIgnoringAsciiCase(word, w); });
}

std::string_view textAt(Tokens tokens, std::size_t index) { return tokens[index].text; }

// The text of the token `back` places before the end of `tokens`, or empty.
std::string_view fromEnd(Tokens tokens, std::size_t back) {
    return back < tokens.size() ? tokens[tokens.size() - 1 - back].text : std::string_view();
}

// The text of token `index` of `tokens`, or empty past the end.
std::string_view fromStart(Tokens tokens, std::size_t index) {
    return index < tokens.size() ? tokens[index].text : std::string_view();
}

// The words a cue before a time is made of.
enum class CueWord {
    hedge,      // may stand between a cue and its time: «at about five fifteen»
    timeOfDay,  // names a time of day: «at», «until»
    range,      // opens or closes a range: «from nine to five» is a range of hours, not 04:51
    joiner,     // joins two times: «between five thirty and six thirty»
};

std::optional<CueWord> cueWordOf(std::string_view word) {
    static const WordTable<CueWord> words{
        {"about", CueWord::hedge},     {"approximately", CueWord::hedge}, {"roughly", CueWord::hedge},
        {"exactly", CueWord::hedge},   {"precisely", CueWord::hedge},     {"just", CueWord::hedge},
        {"nearly", CueWord::hedge},    {"almost", CueWord::hedge},        {"maybe", CueWord::hedge},
        {"probably", CueWord::hedge},  {"like", CueWord::hedge},          {"now", CueWord::hedge},
        {"only", CueWord::hedge},      {"at", CueWord::timeOfDay},        {"by", CueWord::timeOfDay},
        {"until", CueWord::timeOfDay}, {"till", CueWord::timeOfDay},      {"til", CueWord::timeOfDay},
        {"before", CueWord::timeOfDay}, {"after", CueWord::timeOfDay},    {"around", CueWord::timeOfDay},
        {"since", CueWord::timeOfDay}, {"from", CueWord::range},          {"to", CueWord::range},
        {"between", CueWord::range},   {"and", CueWord::joiner},          {"or", CueWord::joiner},
        {"not", CueWord::joiner},
    };
    std::array<char, 13> buffer{};  // "approximately"
    const auto lower = asciiLowercaseInto(word, buffer);
    // «it’s», with a typographic apostrophe, is one word.
    if (!lower) return equalsIgnoringAsciiCase(word, "it\u2019s") ? std::optional(CueWord::timeOfDay) : std::nullopt;
    return words.find(*lower);
}

bool isCueWord(Tokens tokens, std::size_t index, CueWord kind) { return cueWordOf(textAt(tokens, index)) == kind; }

// Whether the tokens before `end` say «it's» or «it is»: «it's» is three tokens, "it", "'"
// and "s" (with a typographic apostrophe it is one word).
bool endsWithItIs(Tokens tokens, std::size_t end) {
    if (end == 0) return false;
    const std::string_view last = textAt(tokens, end - 1);
    return (end >= 3 && equalsIgnoringAsciiCase(last, "s") && textAt(tokens, end - 2) == "'" &&
            equalsIgnoringAsciiCase(textAt(tokens, end - 3), "it")) ||
           (end >= 2 && equalsIgnoringAsciiCase(last, "is") && equalsIgnoringAsciiCase(textAt(tokens, end - 2), "it"));
}

// The cue that ends just before token `end` of `tokens`: "at", "until", "it's", "it is", ….
std::optional<time::Cue> cueEndingAt(Tokens tokens, std::size_t end) {
    if (end == 0) return std::nullopt;
    if (endsWithItIs(tokens, end)) return time::Cue::timeOfDay;
    const auto word = cueWordOf(textAt(tokens, end - 1));
    if (word == CueWord::timeOfDay) return time::Cue::timeOfDay;
    if (word == CueWord::range) return time::Cue::time;
    return std::nullopt;
}

// Where the hedges before token `end` begin: «at about» is a cue as «at» is.
std::size_t withoutHedges(Tokens tokens, std::size_t end) {
    for (std::size_t hedges = 0; end > 0 && hedges < 2 && isCueWord(tokens, end - 1, CueWord::hedge); ++hedges) --end;
    return end;
}

// Where a run of at most `longest` number words that ends before token `end` begins.
std::size_t withoutNumberWords(Tokens tokens, std::size_t end, std::size_t longest) {
    for (std::size_t count = 0; end > 0 && count < longest && isTimeOrDigitWord(textAt(tokens, end - 1)); ++count) --end;
    return end;
}

// Words that name an occasion of the day: a bare «four thirty» near them is a clock time.
bool namesAnOccasionOfTheDay(std::string_view word) {
    static const WordTable<bool> words{
        {"alarm", true},       {"time", true},      {"meeting", true},   {"call", true},      {"lunch", true},
        {"dinner", true},      {"breakfast", true}, {"brunch", true},    {"appointment", true},
        {"reservation", true}, {"booking", true},   {"tonight", true},   {"tomorrow", true},  {"today", true},
        {"morning", true},     {"afternoon", true}, {"evening", true},   {"monday", true},    {"tuesday", true},
        {"wednesday", true},   {"thursday", true},  {"friday", true},    {"saturday", true},  {"sunday", true},
        {"weekend", true},     {"shift", true},     {"pickup", true},    {"interview", true}, {"session", true},
        {"train", true},       {"coffee", true},    {"drinks", true},    {"wake", true},      {"reminder", true},
    };
    std::array<char, 11> buffer{};  // "appointment", "reservation"
    const auto lower = asciiLowercaseInto(word, buffer);
    return lower && words.contains(*lower);
}

// Words of a sentence about a temperature, where «three fifty» is no clock time.
bool namesAThingWithATemperature(std::string_view word) {
    static const WordTable<bool> words{
        {"oven", true},      {"thermostat", true}, {"temperature", true}, {"preheat", true}, {"degrees", true},
        {"heat", true},      {"fahrenheit", true}, {"celsius", true},     {"bake", true},    {"roast", true},
    };
    std::array<char, 11> buffer{};  // "temperature"
    const auto lower = asciiLowercaseInto(word, buffer);
    return lower && words.contains(*lower);
}

// A suggestion of a time: «how about», «what about», «let's say», «can we do», «let's make it».
bool endsWithSuggestion(Tokens preceding) {
    const std::string_view last = fromEnd(preceding, 0);
    const std::string_view before = fromEnd(preceding, 1);
    if (equalsIgnoringAsciiCase(last, "about")) return isOneOf(before, {"how", "what"});
    // «let's» is three tokens, "let", "'" and "s".
    const bool afterLets = equalsIgnoringAsciiCase(before, "s") && fromEnd(preceding, 2) == "'" &&
                           equalsIgnoringAsciiCase(fromEnd(preceding, 3), "let");
    if (isOneOf(last, {"say", "do"})) return afterLets || isOneOf(before, {"we", "you", "i", "us"});
    if (equalsIgnoringAsciiCase(last, "it")) return equalsIgnoringAsciiCase(before, "make");
    return false;
}

// Words after a time that accept it: «is five fifteen okay», «four thirty works for me».
bool acceptsATime(std::string_view after) {
    return isOneOf(after, {"okay", "ok", "good", "fine", "alright", "work", "works", "instead"});
}

bool isYearCueWord(std::string_view word) {
    return isOneOf(word, {"in", "since", "from", "until", "till", "through", "by", "before", "after", "during",
                          "circa", "year", "between"});
}

// Words before "of" that make it announce a year: «class of», «summer of», «march of».
bool takesAYearAfterOf(std::string_view word) {
    static const WordTable<bool> words{
        {"class", true},   {"summer", true},  {"spring", true},    {"fall", true},     {"autumn", true},
        {"winter", true},  {"end", true},     {"start", true},     {"beginning", true}, {"middle", true},
        {"january", true}, {"february", true}, {"march", true},    {"april", true},    {"may", true},
        {"june", true},    {"july", true},    {"august", true},    {"september", true}, {"october", true},
        {"november", true}, {"december", true},
    };
    std::array<char, 9> buffer{};  // "beginning", "september"
    const auto lower = asciiLowercaseInto(word, buffer);
    return lower && words.contains(*lower);
}

bool isJoiner(std::string_view word) {
    return isOneOf(word, {"to", "and", "or", "through", "until", "till", "plus", "minus", "times", "comma", ",", "-",
                          "colon", ":"});
}

// Tokens around a number in brackets or parentheses: «see note [one]».
bool enclosesANumber(std::string_view word) {
    return isOneOf(word, {"(", ")", "[", "]", "bracket", "parenthesis", "open", "close"});
}

}  // namespace

bool isTimeOrDigitWord(std::string_view word) {
    // Every such word begins with one of these letters; most words of a sentence do not, and
    // need no lookup.
    if (word.empty()) return false;
    switch (word.front() | 0x20) {
        case 'e': case 'f': case 'n': case 'o': case 's': case 't': case 'z':
            break;
        default:
            return false;
    }
    std::array<char, 9> buffer{};  // "seventeen"
    const auto lower = asciiLowercaseInto(word, buffer);
    return lower && (cardinal::ONES().contains(*lower) || cardinal::TENS().contains(*lower) || *lower == "o" ||
                     *lower == "oh");
}

bool isScaleWord(std::string_view word) {
    // Every scale word is four letters or more and begins with one of these; most words do not.
    if (word.size() < 4) return false;
    switch (word.front() | 0x20) {
        case 'b': case 'c': case 'h': case 'l': case 'm': case 'q': case 's': case 't':
            break;
        default:
            return false;
    }
    std::array<char, 11> buffer{};  // "quadrillion"
    const auto lower = asciiLowercaseInto(word, buffer);
    return lower && cardinal::SCALES().contains(*lower);
}

bool isNumberWord(std::string_view word) { return isTimeOrDigitWord(word) || isScaleWord(word); }

time::Cue timeCueBefore(Tokens preceding) {
    std::size_t end = withoutHedges(preceding, preceding.size());
    if (const auto cue = cueEndingAt(preceding, end)) return *cue;
    if (end == 0 || !isCueWord(preceding, end - 1, CueWord::joiner)) return time::Cue::none;
    constexpr std::size_t longestTime = 4;  // «five forty five p», without its last word
    std::size_t joiner = end - 1;
    // «at one thirty, not two thirty»: a pause may stand before the joining word.
    if (joiner > 0 && isOneOf(textAt(preceding, joiner - 1), {",", "comma"})) --joiner;
    const std::size_t timeStart = withoutNumberWords(preceding, joiner, longestTime);
    if (timeStart == joiner) return time::Cue::none;
    return cueEndingAt(preceding, withoutHedges(preceding, timeStart)).value_or(time::Cue::none);
}

bool endsATimeOfDay(std::string_view after) {
    if (after.empty()) return true;
    const auto first = static_cast<unsigned char>(after.front());
    if (!std::isalnum(first) && first < 0x80U) return true;
    return isOneOf(after, {"a", "am", "p", "pm", "in", "on", "at", "and", "or", "but", "so", "then", "today",
                           "tonight", "tomorrow", "yesterday", "this", "next", "sharp", "exactly", "please", "i",
                           "we", "you", "he", "she", "they", "it", "the", "my", "our", "your", "for", "when",
                           "if", "is", "was", "will", "would", "comma", "period", "full", "question",
                           "exclamation", "colon", "semicolon", "dash", "not", "every", "instead", "local",
                           "pacific", "eastern", "central", "mountain", "with", "under", "okay", "ok", "works",
                           "work", "sharp", "ish"});
}

bool suggestsATime(Tokens preceding, std::string_view after) {
    if (acceptsATime(after)) return true;
    // Hedges may follow the suggestion, and «how about» ends in a word that is one too: «how
    // about maybe four thirty».
    for (std::size_t end = preceding.size(), hedges = 0;; --end, ++hedges) {
        if (endsWithSuggestion(preceding.first(end))) return true;
        if (end == 0 || hedges == 2 || !isCueWord(preceding, end - 1, CueWord::hedge)) return false;
    }
}

bool saysMinutes(std::string_view word) {
    std::array<char, 9> buffer{};  // "seventeen"
    const auto lower = asciiLowercaseInto(word, buffer);
    if (!lower) return false;
    if (*lower == "oh" || *lower == "o") return true;
    const auto ones = cardinal::ONES().find(*lower);
    return (ones && *ones >= 10) || cardinal::TENS().contains(*lower);
}

bool mentionsAnOccasionOfTheDay(Tokens sentence) {
    return std::any_of(sentence.begin(), sentence.end(),
                       [](const Pretoken& token) { return namesAnOccasionOfTheDay(token.text); });
}

bool mentionsATemperature(Tokens sentence) {
    return std::any_of(sentence.begin(), sentence.end(),
                       [](const Pretoken& token) { return namesAThingWithATemperature(token.text); });
}

bool mentionsAPrice(Tokens sentence) {
    static const WordTable<bool> words{
        {"cost", true},    {"costs", true},   {"costing", true},  {"price", true},   {"prices", true},
        {"priced", true},  {"shipping", true}, {"fee", true},     {"fees", true},    {"subscription", true},
        {"charge", true},  {"charges", true}, {"charged", true},  {"pay", true},     {"pays", true},
        {"paid", true},    {"paying", true},  {"bill", true},     {"total", true},   {"spent", true},
        {"spend", true},   {"sale", true},    {"rent", true},     {"fare", true},    {"tip", true},
        {"payment", true}, {"payments", true}, {"mortgage", true}, {"loan", true},   {"salary", true},
    };
    return std::any_of(sentence.begin(), sentence.end(), [](const Pretoken& token) {
        std::array<char, 12> buffer{};  // "subscription"
        const auto lower = asciiLowercaseInto(token.text, buffer);
        return lower && words.contains(*lower);
    });
}

bool isSaidInDigitGroups(std::string_view text) {
    const auto words = splitWhitespace(text);
    if (words.size() < 2 || words.size() > 3) return false;
    std::array<char, 9> buffer{};  // "seventeen"
    const auto first = asciiLowercaseInto(words[0], buffer);
    const auto leading = first ? cardinal::ONES().find(*first) : std::nullopt;
    if (!leading || *leading < 1) return false;
    const auto tens = asciiLowercaseInto(words[1], buffer);
    if (!tens || !cardinal::TENS().contains(*tens)) return false;
    if (words.size() == 2) return true;
    const auto unit = asciiLowercaseInto(words[2], buffer);
    const auto unitValue = unit ? cardinal::ONES().find(*unit) : std::nullopt;
    return unitValue && *unitValue >= 1 && *unitValue <= 9;
}

bool announcesAYear(Tokens preceding) {
    std::size_t end = preceding.size();
    if (end == 0) return false;
    const std::string_view last = textAt(preceding, end - 1);
    if (equalsIgnoringAsciiCase(last, "of")) return end >= 2 && takesAYearAfterOf(textAt(preceding, end - 2));
    if (isOneOf(last, {"to", "and", "or"})) {
        // «from twenty twenty to twenty twenty two», «between twenty ten and twenty twenty».
        constexpr std::size_t longestYear = 4;  // «nineteen ninety nine», «two thousand and five»
        const std::size_t yearStart = withoutNumberWords(preceding, end - 1, longestYear);
        if (yearStart == end - 1 || yearStart == 0) return false;
        return isYearCueWord(textAt(preceding, yearStart - 1));
    }
    return isYearCueWord(last);
}

bool namesANumberBefore(Tokens preceding) {
    static const WordTable<bool> nouns{
        {"boeing", true},  {"airbus", true},   {"flight", true},  {"room", true},     {"gate", true},
        {"bus", true},     {"route", true},    {"highway", true}, {"interstate", true}, {"exit", true},
        {"model", true},   {"apartment", true}, {"suite", true},  {"unit", true},     {"extension", true},
        {"platform", true}, {"channel", true}, {"locker", true},  {"number", true},   {"building", true},
    };
    const std::string_view last = fromEnd(preceding, 0);
    std::array<char, 10> buffer{};  // "interstate", "extension"
    if (const auto lower = asciiLowercaseInto(last, buffer); lower && nouns.contains(*lower)) return true;
    // «our room number is four twelve».
    if (isOneOf(last, {"is", "was"}) && equalsIgnoringAsciiCase(fromEnd(preceding, 1), "number")) return true;
    return equalsIgnoringAsciiCase(last, "to") && namesAThingWithATemperature(fromEnd(preceding, 1));
}

bool keepsOrdinalWords(std::string_view text, std::size_t words, std::string_view before) {
    if (words == 1) {
        std::array<char, 7> buffer{};  // "seventh"
        const auto lower = asciiLowercaseInto(text, buffer);
        return lower &&
               isOneOf(*lower, {"first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth", "ninth"});
    }
    const std::size_t space = text.find_last_of(" \t");
    return equalsIgnoringAsciiCase(text.substr(space + 1), "second") && isOneOf(before, {"a", "an", "per", "every", "each"});
}

bool loneOneIsANumber(Tokens preceding, Tokens following) {
    const auto isNumber = [](std::string_view word) {
        return isNumberWord(word) || (!word.empty() && word.front() >= '0' && word.front() <= '9');
    };
    const auto numberAt = [&](std::string_view first, std::string_view second) {
        if (isNumber(first)) return true;
        const bool numberBeyond = isNumber(second);
        // «sixteen by twenty five by one» measures; «one by one» is an idiom.
        if (equalsIgnoringAsciiCase(first, "by")) return numberBeyond && !equalsIgnoringAsciiCase(second, "one");
        return isJoiner(first) && numberBeyond;
    };
    return numberAt(fromEnd(preceding, 0), fromEnd(preceding, 1)) ||
           numberAt(fromStart(following, 0), fromStart(following, 1)) ||
           (enclosesANumber(fromEnd(preceding, 0)) && enclosesANumber(fromStart(following, 0)));
}

bool keepsArticleAndScale(std::string_view text) {
    const auto words = splitWhitespace(text);
    return words.size() == 2 && isOneOf(words[0], {"a", "an"}) && isScaleWord(words[1]);
}

bool keepsNumberWord(std::string_view word, std::string_view before, std::string_view after) {
    if (equalsIgnoringAsciiCase(word, "five") && equalsIgnoringAsciiCase(before, "high")) return true;
    if (equalsIgnoringAsciiCase(word, "nine") && equalsIgnoringAsciiCase(before, "cloud")) return true;
    return isOneOf(after, {"way", "somethings"});
}

bool keepsPunctuationWord(std::string_view word, std::string_view before) {
    static const WordTable<bool> determiners{
        {"the", true},  {"a", true},     {"an", true},    {"this", true}, {"that", true}, {"my", true},
        {"your", true}, {"his", true},   {"her", true},   {"our", true},  {"their", true}, {"its", true},
        {"every", true}, {"each", true}, {"any", true},   {"some", true}, {"same", true},
    };
    std::array<char, 5> buffer{};  // "their", "every"
    const auto lower = asciiLowercaseInto(before, buffer);
    if (!lower) return false;
    if (determiners.contains(*lower)) return true;
    return *lower == "to" && isOneOf(word, {"dash", "slash", "hash", "dot"});
}

bool isModelNumberAfterArticle(std::string_view text, std::string_view before, bool endsAClause) {
    if (!endsAClause || !isOneOf(before, {"a", "an"})) return false;
    const auto words = splitWhitespace(text);
    if (words.size() != 3) return false;
    std::array<char, 9> buffer{};
    const auto hundreds = asciiLowercaseInto(words[0], buffer);
    if (!hundreds || !cardinal::ONES().contains(*hundreds)) return false;
    const auto tens = asciiLowercaseInto(words[1], buffer);
    if (!tens || !cardinal::TENS().contains(*tens)) return false;
    const auto unit = asciiLowercaseInto(words[2], buffer);
    return unit && cardinal::single_digit_char(*unit).has_value() && *unit != "o" && *unit != "oh" && *unit != "zero";
}

bool namesACountedUnit(std::string_view word) {
    if (word.empty() || static_cast<unsigned char>(word.front()) < 'A') return false;
    if (isOneOf(word, {"minute", "minutes", "hour", "hours", "day", "days", "week", "weeks", "month", "months", "year",
                       "years", "times", "bucks"})) {
        return true;
    }
    std::string amount = "two ";
    amount += word;
    return measure::parse(amount).has_value() || money::parse(amount).has_value();
}

}  // namespace textnorm::itn::context
