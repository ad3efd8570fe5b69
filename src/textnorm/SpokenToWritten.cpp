#include "textnorm/SpokenToWritten.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <span>

#include "textnorm/CustomRules.hpp"
#include "textnorm/Pretoken.hpp"
#include "textnorm/SpanWalk.hpp"
#include "textnorm/Text.hpp"
#include "textnorm/WordTable.hpp"
#include "textnorm/itn/Cardinal.hpp"
#include "textnorm/itn/Date.hpp"
#include "textnorm/itn/Decimal.hpp"
#include "textnorm/itn/Electronic.hpp"
#include "textnorm/itn/Fraction.hpp"
#include "textnorm/itn/Measure.hpp"
#include "textnorm/itn/Money.hpp"
#include "textnorm/itn/Ordinal.hpp"
#include "textnorm/itn/Punctuation.hpp"
#include "textnorm/itn/Telephone.hpp"
#include "textnorm/itn/Time.hpp"
#include "textnorm/itn/Whitelist.hpp"
#include "textnorm/itn/Word.hpp"

namespace textnorm {

namespace {

using ClassParser = std::optional<std::string> (*)(std::string_view);

// When a row is asked.
enum class RowCondition {
    always,
    aviationOn,
    // Not asked about a span that is just "second" while the lone-"second" guard is on, nor in
    // a sentence after a word that makes it the unit of time («a second», «per second»).
    notLoneSecond,
    aviationOff,
    // In a sentence, the time rows: after words that name a time of day («at ten to five»),
    // after a word that announces a time («from five ten»), and elsewhere.
    afterTimeOfDayCue,
    afterTimeCue,
    notAfterTimeCue,
};

struct ChainRow {
    std::string_view name;
    ClassParser parse;
    RowCondition condition;
    // The parser reads numbers: the number reading ignores "and", so such a parser would drop
    // the word from «a cup and two liters» if asked about a span that begins with it; and it
    // is not asked about a span that ends on a number the next word multiplies («one hundred
    // two hundred» is 100 and 200, not 102 and 100).
    bool readsNumber = false;
    // The row writes spoken punctuation, which attaches to its neighbours as written marks do.
    bool writesMarks = false;
    // The row writes clock times, which no unit follows: «at five thirty dollars each» is no
    // 05:30.
    bool writesTimes = false;
};

// In a sentence a run of digit words belongs to the digit row alone: the cardinal readings
// would drop its leading zeros («zero zero seven» as 7) or an "oh" said before it.
std::optional<std::string> outsideDigitRuns(std::string_view text, itn::cardinal::Reading reading) {
    auto written = itn::cardinal::parse_with_reading(text, reading);
    if (!written) return written;
    const std::string lower = lowercase(text);
    const auto words = splitWhitespace(lower);
    if (words.size() > 1 && std::all_of(words.begin(), words.end(), [](std::string_view word) {
            return itn::cardinal::single_digit_char(word).has_value();
        })) {
        return std::nullopt;
    }
    return written;
}

std::optional<std::string> cardinalOutsideDigitRuns(std::string_view text) {
    return outsideDigitRuns(text, itn::cardinal::words_to_number);
}

std::optional<std::string> aviationOutsideDigitRuns(std::string_view text) {
    return outsideDigitRuns(text, itn::cardinal::words_to_number_aviation);
}

std::optional<std::string> timeAfterTimeOfDayCue(std::string_view text) {
    return itn::time::parse_after(text, itn::time::Cue::timeOfDay);
}

std::optional<std::string> timeAfterTimeCue(std::string_view text) {
    return itn::time::parse_after(text, itn::time::Cue::time);
}

// Each chain is asked in table order: the first row that answers claims the span. After a
// word that announces one, a time comes before the date: «at eleven fifteen» is 11:15, not
// the year 1115; after words that name a time of day, before the aviation reading too («at
// five fifteen» is 05:15, while «climb to two ten» stays 210).
constexpr std::array<ChainRow, 16> sentenceChain{{
    {"custom rules", custom_rules::parse, RowCondition::always},
    {"whitelist", itn::whitelist::parse, RowCondition::always},
    {"punctuation words", itn::punctuation::parse, RowCondition::always, false, true},
    {"money", itn::money::parse, RowCondition::always, true},
    {"measure", itn::measure::parse, RowCondition::always, true},
    {"time", timeAfterTimeOfDayCue, RowCondition::afterTimeOfDayCue, true, false, true},
    {"cardinal, aviation reading", aviationOutsideDigitRuns, RowCondition::aviationOn, true},
    {"time", timeAfterTimeCue, RowCondition::afterTimeCue, true, false, true},
    {"date", itn::date::parse, RowCondition::always, true},
    {"time", itn::time::parse_unannounced, RowCondition::notAfterTimeCue, true, false, true},
    {"spoken digits", itn::telephone::parse_digit_run, RowCondition::always, true},
    {"electronic addresses", itn::electronic::parse, RowCondition::always},
    {"decimal", itn::decimal::parse, RowCondition::always, true},
    {"fraction", itn::fraction::parse, RowCondition::always, true},
    {"ordinal", itn::ordinal::parse, RowCondition::notLoneSecond, true},
    {"cardinal", cardinalOutsideDigitRuns, RowCondition::aviationOff, true},
}};

constexpr std::array<ChainRow, 14> spanChain{{
    {"custom rules", custom_rules::parse, RowCondition::always},
    {"whitelist", itn::whitelist::parse, RowCondition::always},
    {"punctuation words", itn::punctuation::parse, RowCondition::always},
    {"spelled words", itn::word::parse, RowCondition::always},
    {"time", itn::time::parse, RowCondition::always},
    {"date", itn::date::parse, RowCondition::always},
    {"money", itn::money::parse, RowCondition::always},
    {"measure", itn::measure::parse, RowCondition::always},
    {"decimal", itn::decimal::parse, RowCondition::always},
    {"telephone", itn::telephone::parse, RowCondition::always},
    {"electronic addresses", itn::electronic::parse, RowCondition::always},
    {"fraction", itn::fraction::parse, RowCondition::always},
    {"ordinal", itn::ordinal::parse, RowCondition::notLoneSecond},
    {"cardinal", itn::cardinal::parse, RowCondition::always},
}};

struct ChainSettings {
    bool aviation = false;
    bool skipLoneSecond = false;
};

struct ChainAnswer {
    std::string text;
    const ChainRow* row;
};

// Whether `word` is one of the lowercase `words`, in any ASCII letter case.
bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return equalsIgnoringAsciiCase(word, w); });
}

// Words after which "second" is the unit of time: «in a second», «one second», «per second»,
// «half a second», «a split second», «at the last second», «every second counts».
bool makesSecondAUnit(std::string_view before) {
    return isOneOf(before, {"a", "one", "per", "split", "last", "every", "each"});
}

// `word` in ASCII lower case in `buffer`, or nothing when it is longer or not ASCII: no word
// of these tables is.
template <std::size_t N>
std::optional<std::string_view> shortAsciiLowercase(std::string_view word, std::array<char, N>& buffer) {
    if (word.size() > N) return std::nullopt;
    for (std::size_t k = 0; k < word.size(); ++k) {
        const auto c = static_cast<unsigned char>(word[k]);
        if (c >= 0x80U) return std::nullopt;
        buffer[k] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return std::string_view(buffer.data(), word.size());
}

// A number word a clock time or a digit run is said with: "one" to "nineteen", "twenty" to
// "ninety", "o", "oh", in any ASCII letter case.
bool isTimeOrDigitWord(std::string_view word) {
    std::array<char, 9> buffer{};  // "seventeen"
    const auto lower = shortAsciiLowercase(word, buffer);
    return lower && (itn::cardinal::ONES().contains(*lower) || itn::cardinal::TENS().contains(*lower) ||
                     *lower == "o" || *lower == "oh");
}

// The words the cue before a time is made of.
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
    };
    std::array<char, 13> buffer{};  // "approximately"
    const auto lower = shortAsciiLowercase(word, buffer);
    // «it’s», with a typographic apostrophe, is one word.
    if (!lower) return equalsIgnoringAsciiCase(word, "it\u2019s") ? std::optional(CueWord::timeOfDay) : std::nullopt;
    return words.find(*lower);
}

std::string_view tokenText(std::span<const Pretoken> tokens, std::size_t index) { return tokens[index].text; }

bool isCueWord(std::span<const Pretoken> tokens, std::size_t index, CueWord kind) {
    return cueWordOf(tokenText(tokens, index)) == kind;
}

// The cue that ends just before token `end` of `tokens`: "at", "until", "it's", "it is", ….
std::optional<itn::time::Cue> cueEndingAt(std::span<const Pretoken> tokens, std::size_t end) {
    using itn::time::Cue;
    if (end == 0) return std::nullopt;
    const std::string_view last = tokenText(tokens, end - 1);
    // «it's» is three tokens, "it", "'" and "s" (with a typographic apostrophe it is one word).
    if ((end >= 3 && equalsIgnoringAsciiCase(last, "s") && tokenText(tokens, end - 2) == "'" &&
         equalsIgnoringAsciiCase(tokenText(tokens, end - 3), "it")) ||
        (end >= 2 && equalsIgnoringAsciiCase(last, "is") && equalsIgnoringAsciiCase(tokenText(tokens, end - 2), "it"))) {
        return Cue::timeOfDay;
    }
    const auto word = cueWordOf(last);
    if (word == CueWord::timeOfDay) return Cue::timeOfDay;
    if (word == CueWord::range) return Cue::time;
    return std::nullopt;
}

// Where the hedges before token `end` begin: «at about» is a cue as «at» is.
std::size_t withoutHedges(std::span<const Pretoken> tokens, std::size_t end) {
    for (std::size_t hedges = 0; end > 0 && hedges < 2 && isCueWord(tokens, end - 1, CueWord::hedge); ++hedges) --end;
    return end;
}

// What the words before a span announce: a cue word, perhaps with a hedge after it («at about
// five fifteen»), or a time said after such a cue and joined to this one by "and" or "or"
// («between five thirty and six thirty», «at one thirty or two thirty»).
itn::time::Cue cueBefore(std::span<const Pretoken> preceding) {
    std::size_t end = withoutHedges(preceding, preceding.size());
    if (const auto cue = cueEndingAt(preceding, end)) return *cue;
    if (end == 0 || !isCueWord(preceding, end - 1, CueWord::joiner)) return itn::time::Cue::none;
    --end;
    constexpr std::size_t longestTime = 4;  // «five forty five p», without its last word
    std::size_t numberWords = 0;
    while (end > 0 && numberWords < longestTime && isTimeOrDigitWord(tokenText(preceding, end - 1))) {
        --end;
        ++numberWords;
    }
    if (numberWords == 0) return itn::time::Cue::none;
    return cueEndingAt(preceding, withoutHedges(preceding, end)).value_or(itn::time::Cue::none);
}

// Words after «ten to five» that let it be a time of day: the end of the sentence, a mark, or
// a word that counts nothing («at ten to five tomorrow»). «around five to ten people», «by
// five to ten percent» are ranges.
bool endsATimeOfDay(std::string_view after) {
    if (after.empty()) return true;
    const auto first = static_cast<unsigned char>(after.front());
    if (!std::isalnum(first) && first < 0x80U) return true;
    return isOneOf(after, {"a", "am", "p", "pm", "in", "on", "at", "and", "or", "but", "so", "then", "today",
                           "tonight", "tomorrow", "yesterday", "this", "next", "sharp", "exactly", "please", "i",
                           "we", "you", "he", "she", "they", "it", "the", "my", "our", "your", "for", "when",
                           "if", "is", "was", "will", "would", "comma", "period", "full", "question",
                           "exclamation", "colon", "semicolon", "dash"});
}

// The cue before the spans at one position of a sentence, found once for all of them.
struct PositionCue {
    std::size_t position = 0;
    std::optional<itn::time::Cue> cue;

    itn::time::Cue at(std::span<const Pretoken> preceding) {
        if (!cue || position != preceding.size()) {
            position = preceding.size();
            cue = cueBefore(preceding);
        }
        return *cue;
    }
};

// A span as the chain sees it: the cue before it is found when a time row first asks.
struct ChainSpan {
    const SpanOffer& offer;
    PositionCue* positionCue = nullptr;
    std::optional<itn::time::Cue> cue = std::nullopt;
    std::optional<bool> timeShaped = std::nullopt;

    // Every spoken time begins with a number word, "quarter", "half" or «a quarter»; other
    // spans need no look at the words before them.
    bool mayBeTime() {
        if (!timeShaped) {
            const std::string_view text = offer.text;
            const std::string_view first = text.substr(0, text.find_first_of(" \t"));
            timeShaped = isTimeOrDigitWord(first) || equalsIgnoringAsciiCase(first, "quarter") ||
                         equalsIgnoringAsciiCase(first, "half") || equalsIgnoringAsciiCase(first, "a");
        }
        return *timeShaped;
    }

    itn::time::Cue timeCue() {
        if (!cue) {
            cue = positionCue != nullptr ? positionCue->at(offer.preceding) : cueBefore(offer.preceding);
            if (*cue == itn::time::Cue::timeOfDay && !endsATimeOfDay(offer.after)) cue = itn::time::Cue::time;
        }
        return *cue;
    }
};

bool rowApplies(RowCondition condition, ChainSpan& chainSpan, const ChainSettings& settings) {
    const SpanOffer& span = chainSpan.offer;
    switch (condition) {
        case RowCondition::always:
            return true;
        case RowCondition::aviationOn:
            return settings.aviation;
        case RowCondition::notLoneSecond:
            return !(span.words == 1 && equalsIgnoringAsciiCase(span.text, "second") &&
                     (settings.skipLoneSecond || makesSecondAUnit(span.before)));
        case RowCondition::aviationOff:
            return !settings.aviation;
        case RowCondition::afterTimeOfDayCue:
            return chainSpan.mayBeTime() && chainSpan.timeCue() == itn::time::Cue::timeOfDay;
        case RowCondition::afterTimeCue:
            return chainSpan.mayBeTime() && chainSpan.timeCue() == itn::time::Cue::time;
        case RowCondition::notAfterTimeCue:
            return chainSpan.mayBeTime() && chainSpan.timeCue() == itn::time::Cue::none;
    }
    return false;
}

// Whether the last word of `text` is a number word and `next` a scale word that would
// multiply it.
bool endsOnMultipliedNumber(std::string_view text, std::string_view next) {
    if (next.size() < 4) return false;  // "lakh" is the shortest scale word
    std::array<char, 11> buffer{};  // "quadrillion"
    const auto lowerNext = shortAsciiLowercase(next, buffer);
    if (!lowerNext || !itn::cardinal::SCALES().contains(*lowerNext)) return false;
    const std::size_t space = text.find_last_of(" \t");
    return isTimeOrDigitWord(space == std::string_view::npos ? text : text.substr(space + 1));
}

// Whether `word` is a unit of measure, of time or a currency: a number before it is an amount.
bool namesAUnit(std::string_view word) {
    if (word.empty() || static_cast<unsigned char>(word.front()) < 'A') return false;
    if (isOneOf(word, {"minute", "minutes", "hour", "hours", "day", "days", "week", "weeks", "month", "months", "year",
                       "years", "times"})) {
        return true;
    }
    std::string amount = "two ";
    amount += word;
    return itn::measure::parse(amount).has_value() || itn::money::parse(amount).has_value();
}

// Whether the first word of `text` is "and" in any ASCII letter case.
bool startsWithWordAnd(std::string_view text) {
    const std::size_t end = text.find_first_of(" \t");
    return equalsIgnoringAsciiCase(text.substr(0, end), "and");
}

// The first answer of a chain: the first row that applies and returns something ends it.
// `calls` counts the parsers asked.
template <std::size_t N>
std::optional<ChainAnswer> askChain(const std::array<ChainRow, N>& chain, const SpanOffer& span,
                                    const ChainSettings& settings, std::size_t& calls,
                                    PositionCue* positionCue = nullptr) {
    const bool leadingAnd = startsWithWordAnd(span.text);
    const bool multipliedNext = endsOnMultipliedNumber(span.text, span.after);
    ChainSpan chainSpan{span, positionCue};
    for (const ChainRow& row : chain) {
        if (row.readsNumber && (leadingAnd || multipliedNext)) continue;
        if (!rowApplies(row.condition, chainSpan, settings)) continue;
        ++calls;
        auto answer = row.parse(span.text);
        if (!answer || (row.writesTimes && namesAUnit(span.after))) continue;
        return ChainAnswer{std::move(*answer), &row};
    }
    return std::nullopt;
}

// Spoken punctuation sits as written punctuation does: «hello, world.» and «(so)».
Attachment attachmentOfMark(std::string_view mark) {
    if (mark == "(" || mark == "[" || mark == "{") return Attachment::toNext;
    if (isOneOf(mark, {",", ".", "?", "!", ":", ";", ")", "]", "}", "..."})) return Attachment::toPrevious;
    return Attachment::spaced;
}

}  // namespace

std::string normalize_inner(std::string_view text, bool skip_lone_second) {
    const std::string_view trimmed = trim(text);
    // Only the lone-"second" row looks at the word count, and "second" is one word exactly
    // when the trimmed text is that word.
    const std::size_t words = equalsIgnoringAsciiCase(trimmed, "second") ? 1 : 0;
    std::size_t calls = 0;
    if (auto answer = askChain(spanChain, SpanOffer{trimmed, words, {}}, {.aviation = false, .skipLoneSecond = skip_lone_second}, calls)) {
        return std::move(answer->text);
    }
    return std::string(trimmed);
}

std::string normalize_sentence_inner(std::string_view text, std::size_t max_span_tokens, bool aviation,
                                     bool skip_lone_second, std::size_t* parser_calls) {
    const ChainSettings settings{.aviation = aviation, .skipLoneSecond = skip_lone_second};
    std::size_t calls = 0;
    PositionCue positionCue;
    std::string out = rewriteLongestSpans(trim(text), max_span_tokens, [&](const SpanOffer& offer) -> std::optional<SpanRewriteResult> {
        auto answer = askChain(sentenceChain, offer, settings, calls, &positionCue);
        if (!answer) return std::nullopt;
        const Attachment attachment = answer->row->writesMarks ? attachmentOfMark(answer->text) : Attachment::spaced;
        return SpanRewriteResult{std::move(answer->text), attachment};
    });
    if (parser_calls != nullptr) *parser_calls += calls;
    return out;
}

}  // namespace textnorm
