#include "textnorm/SpokenToWritten.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <span>

#include "textnorm/CustomRules.hpp"
#include "textnorm/Pretoken.hpp"
#include "textnorm/SpanWalk.hpp"
#include "textnorm/Text.hpp"
#include "textnorm/itn/Address.hpp"
#include "textnorm/itn/Cardinal.hpp"
#include "textnorm/itn/Context.hpp"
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

namespace context = itn::context;

using ClassParser = std::optional<std::string> (*)(std::string_view);
// A parser that reads a span together with the words around it.
using SpanParser = std::optional<std::string> (*)(const SpanOffer&);

// When a row is asked.
enum class RowCondition {
    always,
    aviationOn,
    aviationOff,
    // Not asked about "second" alone while the lone-"second" guard is on.
    notLoneSecond,
    // In a sentence, the time rows: after words that name a time of day («at ten to five»),
    // where the words make a bare time plain («how about four thirty»), after a word that
    // announces a time («from five ten»), and elsewhere.
    afterTimeOfDayCue,
    whereTimeIsPlain,
    afterTimeCue,
    notAfterTimeCue,
    // After a word that announces a year («in twenty twenty»).
    afterYearCue,
    // After a word that names what a number identifies («room two oh four»).
    afterNumberNoun,
    // A number said in digit groups in a sentence about prices, where no time or year is
    // announced.
    inPriceTalk,
    // Spans of two words or more that open with a number word («one twenty three main
    // street»), or with a spelled letter («b twelve»).
    opensWithNumber,
    opensWithNumberOrLetter,
};

struct ChainRow {
    std::string_view name;
    ClassParser parse = nullptr;
    RowCondition condition = RowCondition::always;
    // Read instead of `parse` where set.
    SpanParser parseSpan = nullptr;
    // The parser reads numbers: the number reading ignores "and", so such a parser would drop
    // the word from «a cup and two liters» if asked about a span that begins with it; and it
    // is not asked about a span that ends on a number the next word multiplies («one hundred
    // two hundred» is 100 and 200, not 102 and 100) nor, in a sentence, about one that begins
    // with a scale word («a couple hundred dollars» names no 100).
    bool readsNumber = false;
    // The row writes spoken punctuation, which attaches to its neighbours as written marks do.
    bool writesMarks = false;
    // The row writes what no unit follows, clock times and years: «at five thirty dollars
    // each» is no 05:30.
    bool countsNothing = false;
    // The row writes a quantity with its unit: not about a span whose last number is counted
    // by the unit after it («five dollars and ten | dollars»).
    bool writesQuantity = false;
    // A lone number word may stay a word here («the one i wanted», «high five»).
    bool readsLoneNumberWords = false;
    // Ordinal words may stay words here (a lone «first» to «ninth», «a thirty second video»).
    bool readsOrdinalWords = false;
    // The answer keeps the span's words as they were said.
    bool keepsWords = false;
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

// Also «room four twelve», «boeing seven forty seven»: a number in digit groups.
std::optional<std::string> aviationOutsideDigitRuns(std::string_view text) {
    return outsideDigitRuns(text, itn::cardinal::words_to_number_aviation);
}

// An answer that keeps the span's words: the walk writes the span as it was said.
std::optional<std::string> keptAsSaid(std::string_view text) { return std::string(text); }

std::optional<std::string> timeAfterTimeOfDayCue(std::string_view text) {
    return itn::time::parse_after(text, itn::time::Cue::timeOfDay);
}

std::optional<std::string> timeAfterTimeCue(std::string_view text) {
    return itn::time::parse_after(text, itn::time::Cue::time);
}

// A punctuation word is a noun or a verb where it stands after a determiner («use the dot»).
std::optional<std::string> punctuationInSentence(const SpanOffer& offer) {
    auto mark = itn::punctuation::parse(offer.text);
    if (!mark || (offer.words == 1 && context::keepsPunctuationWord(offer.text, offer.before))) return std::nullopt;
    return mark;
}

std::optional<std::string> phraseInSentence(const SpanOffer& offer) {
    return itn::whitelist::parse_phrase(offer.text, offer.before, offer.after);
}

// «gate b twelve»; a letter after an apostrophe ends a contraction («it's ten», «don't»).
std::optional<std::string> spelledCodeInSentence(const SpanOffer& offer) {
    if (offer.before == "'" || offer.before == "\u2019") return std::nullopt;
    return itn::word::parse_spelled_code(offer.text);
}

// Whether nothing but a mark or the end of the text follows a span.
bool endsAClause(std::string_view after) {
    if (after.empty()) return true;
    const auto first = static_cast<unsigned char>(after.front());
    return (first < 0x80U && !std::isalnum(first)) || itn::punctuation::parse(after).has_value();
}

std::optional<std::string> addressInSentence(const SpanOffer& offer) {
    return itn::address::parse(offer.text, endsAClause(offer.after));
}

// Each chain is asked in table order: the first row that answers claims the span. After a
// word that announces one, a time comes before the date: «at eleven fifteen» is 11:15, not
// the year 1115; after words that name a time of day, before the aviation reading too («at
// five fifteen» is 05:15, while «climb to two ten» stays 210), and so does a time the words
// make plain («how about four thirty») and a price kept as said. A house number before its
// street and a number after the noun it identifies come before any time («at one twenty three
// main street», «room four thirty»).
constexpr std::array<ChainRow, 22> sentenceChain{{
    {.name = "custom rules", .parse = custom_rules::parse},
    {.name = "whitelist", .parseSpan = phraseInSentence},
    {.name = "punctuation words", .parseSpan = punctuationInSentence, .writesMarks = true},
    {.name = "money", .parse = itn::money::parse, .readsNumber = true, .writesQuantity = true},
    {.name = "measure", .parse = itn::measure::parse, .readsNumber = true, .writesQuantity = true},
    {.name = "address", .condition = RowCondition::opensWithNumber, .parseSpan = addressInSentence, .readsNumber = true},
    {.name = "number after its noun", .parse = aviationOutsideDigitRuns, .condition = RowCondition::afterNumberNoun, .readsNumber = true},
    {.name = "time", .parse = timeAfterTimeOfDayCue, .condition = RowCondition::afterTimeOfDayCue, .readsNumber = true, .countsNothing = true},
    {.name = "time", .parse = timeAfterTimeCue, .condition = RowCondition::whereTimeIsPlain, .readsNumber = true, .countsNothing = true},
    {.name = "price said in digit groups", .parse = keptAsSaid, .condition = RowCondition::inPriceTalk, .readsNumber = true,
     .keepsWords = true},
    {.name = "cardinal, aviation reading", .parse = aviationOutsideDigitRuns, .condition = RowCondition::aviationOn, .readsNumber = true,
     .readsLoneNumberWords = true},
    {.name = "time", .parse = timeAfterTimeCue, .condition = RowCondition::afterTimeCue, .readsNumber = true, .countsNothing = true},
    {.name = "year", .parse = itn::date::parse_announced_year, .condition = RowCondition::afterYearCue, .readsNumber = true,
     .countsNothing = true},
    {.name = "date", .parse = itn::date::parse, .readsNumber = true},
    {.name = "time", .parse = itn::time::parse_unannounced, .condition = RowCondition::notAfterTimeCue, .readsNumber = true,
     .countsNothing = true},
    {.name = "spoken digits", .parse = itn::telephone::parse_digit_run, .readsNumber = true},
    {.name = "spelled code", .condition = RowCondition::opensWithNumberOrLetter, .parseSpan = spelledCodeInSentence,
     .readsNumber = true},
    {.name = "electronic addresses", .parse = itn::electronic::parse},
    {.name = "decimal", .parse = itn::decimal::parse, .readsNumber = true},
    {.name = "fraction", .parse = itn::fraction::parse, .readsNumber = true},
    {.name = "ordinal", .parse = itn::ordinal::parse, .condition = RowCondition::notLoneSecond, .readsNumber = true,
     .readsOrdinalWords = true},
    {.name = "cardinal", .parse = cardinalOutsideDigitRuns, .condition = RowCondition::aviationOff, .readsNumber = true,
     .readsLoneNumberWords = true},
}};

constexpr std::array<ChainRow, 14> spanChain{{
    {.name = "custom rules", .parse = custom_rules::parse},
    {.name = "whitelist", .parse = itn::whitelist::parse},
    {.name = "punctuation words", .parse = itn::punctuation::parse},
    {.name = "spelled words", .parse = itn::word::parse},
    {.name = "time", .parse = itn::time::parse},
    {.name = "date", .parse = itn::date::parse},
    {.name = "money", .parse = itn::money::parse},
    {.name = "measure", .parse = itn::measure::parse},
    {.name = "decimal", .parse = itn::decimal::parse},
    {.name = "telephone", .parse = itn::telephone::parse},
    {.name = "electronic addresses", .parse = itn::electronic::parse},
    {.name = "fraction", .parse = itn::fraction::parse},
    {.name = "ordinal", .parse = itn::ordinal::parse, .condition = RowCondition::notLoneSecond},
    {.name = "cardinal", .parse = itn::cardinal::parse},
}};

struct ChainSettings {
    bool aviation = false;
    bool skipLoneSecond = false;
    // A span of a sentence, with words around it, rather than a whole text.
    bool inSentence = false;
};

struct ChainAnswer {
    std::string text;
    const ChainRow* row;
};

// What the sentence as a whole says, found once per sentence when a time row first asks.
struct SentenceFacts {
    std::optional<bool> occasionOfTheDay;
    std::optional<bool> temperature;
    std::optional<bool> price;

    bool mentionsAnOccasionOfTheDay(const SpanOffer& offer) {
        if (!occasionOfTheDay) occasionOfTheDay = context::mentionsAnOccasionOfTheDay(offer.sentence());
        return *occasionOfTheDay;
    }
    bool mentionsATemperature(const SpanOffer& offer) {
        if (!temperature) temperature = context::mentionsATemperature(offer.sentence());
        return *temperature;
    }
    bool mentionsAPrice(const SpanOffer& offer) {
        if (!price) price = context::mentionsAPrice(offer.sentence());
        return *price;
    }
};

// The cue before the spans at one position of a sentence, found once for all of them.
struct PositionCue {
    std::size_t position = 0;
    std::optional<itn::time::Cue> cue;

    itn::time::Cue at(std::span<const Pretoken> preceding) {
        if (!cue || position != preceding.size()) {
            position = preceding.size();
            cue = context::timeCueBefore(preceding);
        }
        return *cue;
    }
};

// The second word of a span text, or empty.
std::string_view secondWordOf(std::string_view text) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return {};
    return firstAsciiWord(text.substr(space + 1));
}

// A span as the chain sees it: what the words around it say is found when a row first asks.
struct ChainSpan {
    const SpanOffer& offer;
    PositionCue* positionCue = nullptr;
    SentenceFacts* facts = nullptr;
    std::optional<itn::time::Cue> cue = std::nullopt;
    std::optional<bool> timeShaped = std::nullopt;
    std::optional<bool> plainTime = std::nullopt;
    std::optional<bool> numberFirst = std::nullopt;

    // Whether the span opens with a number word a time or a digit run is said with; several
    // rows ask.
    bool opensWithNumberWord() {
        if (!numberFirst) numberFirst = context::isTimeOrDigitWord(firstAsciiWord(offer.text));
        return *numberFirst;
    }

    // Every spoken time begins with a number word, "quarter", "half" or «a quarter»; other
    // spans need no look at the words before them.
    bool mayBeTime() {
        if (!timeShaped) {
            const std::string_view first = firstAsciiWord(offer.text);
            timeShaped = opensWithNumberWord() || equalsIgnoringAsciiCase(first, "quarter") ||
                         equalsIgnoringAsciiCase(first, "half") || equalsIgnoringAsciiCase(first, "a");
        }
        return *timeShaped;
    }

    itn::time::Cue timeCue() {
        if (!cue) {
            cue = positionCue != nullptr ? positionCue->at(offer.preceding) : context::timeCueBefore(offer.preceding);
            if (*cue == itn::time::Cue::timeOfDay && !context::endsATimeOfDay(offer.after)) cue = itn::time::Cue::time;
        }
        return *cue;
    }

    // Whether the words make this bare hour and minutes a clock time though no cue stands
    // before it: a time of day, read before the aviation reading as one after «at» is.
    bool plainAsATime() {
        if (!plainTime) {
            plainTime = facts != nullptr && timeCue() != itn::time::Cue::timeOfDay && offer.words >= 2 &&
                        context::saysMinutes(secondWordOf(offer.text)) && !facts->mentionsATemperature(offer) &&
                        !context::namesANumberBefore(offer.preceding) &&
                        (context::suggestsATime(offer.preceding, offer.after) ||
                         (context::endsATimeOfDay(offer.after) && facts->mentionsAnOccasionOfTheDay(offer)));
        }
        return *plainTime;
    }
};

bool rowApplies(RowCondition condition, ChainSpan& chainSpan, const ChainSettings& settings) {
    const SpanOffer& span = chainSpan.offer;
    switch (condition) {
        case RowCondition::always:
            return true;
        case RowCondition::aviationOn:
            return settings.aviation;
        case RowCondition::aviationOff:
            return !settings.aviation;
        case RowCondition::notLoneSecond:
            return !(settings.skipLoneSecond && span.words == 1 && equalsIgnoringAsciiCase(span.text, "second"));
        case RowCondition::afterTimeOfDayCue:
            return chainSpan.mayBeTime() && chainSpan.timeCue() == itn::time::Cue::timeOfDay;
        case RowCondition::whereTimeIsPlain:
            return chainSpan.mayBeTime() && chainSpan.plainAsATime();
        case RowCondition::afterTimeCue:
            return chainSpan.mayBeTime() && chainSpan.timeCue() == itn::time::Cue::time;
        case RowCondition::notAfterTimeCue:
            return chainSpan.mayBeTime() && chainSpan.timeCue() == itn::time::Cue::none;
        case RowCondition::afterYearCue:
            return span.words >= 2 && chainSpan.opensWithNumberWord() &&
                   context::announcesAYear(span.preceding);
        case RowCondition::afterNumberNoun:
            if (!chainSpan.opensWithNumberWord()) return false;
            if (context::namesANumberBefore(span.preceding)) return true;
            if ((equalsIgnoringAsciiCase(span.before, "a") || equalsIgnoringAsciiCase(span.before, "an")) &&
                context::isModelNumberAfterArticle(span.text, span.before, endsAClause(span.after))) {
                return true;
            }
            // «bake at three seventy five», «one twenty over eighty».
            return span.words >= 2 && (equalsIgnoringAsciiCase(span.after, "over") ||
                    (chainSpan.facts != nullptr && chainSpan.facts->mentionsATemperature(span))) &&
                   context::isSaidInDigitGroups(span.text);
        case RowCondition::opensWithNumber:
            return span.words >= 2 && chainSpan.opensWithNumberWord();
        case RowCondition::opensWithNumberOrLetter:
            return span.words >= 2 && (firstAsciiWord(span.text).size() == 1 || chainSpan.opensWithNumberWord());
        case RowCondition::inPriceTalk:
            return span.words >= 2 && chainSpan.opensWithNumberWord() && chainSpan.facts != nullptr &&
                   chainSpan.facts->mentionsAPrice(span) && context::isSaidInDigitGroups(span.text) &&
                   chainSpan.timeCue() == itn::time::Cue::none &&
                   !context::announcesAYear(span.preceding);
    }
    return false;
}

// Whether the last word of `text` is a number word and `next` a scale word that would
// multiply it.
bool endsOnMultipliedNumber(std::string_view text, std::string_view next) {
    if (!context::isScaleWord(next)) return false;
    return context::isTimeOrDigitWord(lastAsciiWord(text));
}

// Whether a span of a sentence begins with a scale word: «a couple hundred», «a few thousand
// dollars» say no number of their own.
bool startsWithScaleWord(std::string_view text) {
    return context::isScaleWord(firstAsciiWord(text));
}

// Whether the last word of a span of several words is a number that the unit after the span
// counts: «five dollars and ten | dollars».
bool endsOnCountedNumber(const SpanOffer& span) {
    if (span.words < 2 || span.after.empty()) return false;
    return context::isTimeOrDigitWord(lastAsciiWord(span.text)) && context::namesACountedUnit(span.after);
}

// Whether a lone number word of a sentence stays a word: "one" away from other numbers,
// «high five», «a two way street», «a million» on its own, and an article before anything
// but a scale word.
bool loneNumberWordStays(const SpanOffer& span) {
    // The article is part of a number only before a scale word («a hundred and five»): the
    // aviation reading would drop it from «a nineteen sixty seven mustang».
    const std::string_view first = firstAsciiWord(span.text);
    if (span.words >= 2 && (equalsIgnoringAsciiCase(first, "a") || equalsIgnoringAsciiCase(first, "an"))) {
        const std::string_view second = secondWordOf(span.text);
        return span.words == 2 || !context::isScaleWord(second);
    }
    if (span.words != 1) return false;
    if (equalsIgnoringAsciiCase(span.text, "one") && !context::loneOneIsANumber(span.preceding, span.following)) return true;
    return context::keepsNumberWord(span.text, span.before, span.after);
}

// Whether the first word of `text` is "and" in any ASCII letter case.
bool startsWithWordAnd(std::string_view text) { return equalsIgnoringAsciiCase(firstAsciiWord(text), "and"); }

// The first answer of a chain: the first row that applies and returns something ends it.
// `calls` counts the parsers asked.
template <std::size_t N>
std::optional<ChainAnswer> askChain(const std::array<ChainRow, N>& chain, const SpanOffer& span,
                                    const ChainSettings& settings, std::size_t& calls,
                                    PositionCue* positionCue = nullptr, SentenceFacts* facts = nullptr) {
    const bool noNumber = startsWithWordAnd(span.text) || endsOnMultipliedNumber(span.text, span.after) ||
                          (settings.inSentence && startsWithScaleWord(span.text));
    ChainSpan chainSpan{span, positionCue, facts};
    for (const ChainRow& row : chain) {
        if (row.readsNumber && noNumber) continue;
        if (!rowApplies(row.condition, chainSpan, settings)) continue;
        ++calls;
        auto answer = row.parseSpan != nullptr ? row.parseSpan(span) : row.parse(span.text);
        // What the words around the span say is looked at only once a parser has answered.
        if (!answer || (row.countsNothing && context::namesACountedUnit(span.after))) continue;
        if (settings.inSentence &&
            ((row.writesQuantity && endsOnCountedNumber(span)) || (row.readsLoneNumberWords && loneNumberWordStays(span)) ||
             (row.readsOrdinalWords && context::keepsOrdinalWords(span.text, span.words, span.before)))) {
            continue;
        }
        return ChainAnswer{std::move(*answer), &row};
    }
    return std::nullopt;
}

// Spoken punctuation sits as written punctuation does: «hello, world.», «(so)» and «first_last».
Attachment attachmentOfMark(std::string_view mark) {
    if (mark == "(" || mark == "[" || mark == "{") return Attachment::toNext;
    if (mark == "_") return Attachment::toBoth;
    for (const std::string_view closing : {",", ".", "?", "!", ":", ";", ")", "]", "}", "..."}) {
        if (mark == closing) return Attachment::toPrevious;
    }
    return Attachment::spaced;
}

}  // namespace

std::string normalize_inner(std::string_view text, bool skip_lone_second) {
    const std::string_view trimmed = trim(text);
    // Only the ordinal row looks at the word count, and "second" is one word exactly when the
    // trimmed text is that word.
    const std::size_t words = equalsIgnoringAsciiCase(trimmed, "second") ? 1 : 0;
    std::size_t calls = 0;
    if (auto answer = askChain(spanChain, SpanOffer{trimmed, words, {}}, {.aviation = false, .skipLoneSecond = skip_lone_second}, calls)) {
        return std::move(answer->text);
    }
    return std::string(trimmed);
}

std::string normalize_sentence_inner(std::string_view text, std::size_t max_span_tokens, bool aviation,
                                     bool skip_lone_second, std::size_t* parser_calls) {
    const ChainSettings settings{.aviation = aviation, .skipLoneSecond = skip_lone_second, .inSentence = true};
    std::size_t calls = 0;
    PositionCue positionCue;
    SentenceFacts facts;
    std::string out = rewriteLongestSpans(trim(text), max_span_tokens, [&](const SpanOffer& offer) -> std::optional<SpanRewriteResult> {
        auto answer = askChain(sentenceChain, offer, settings, calls, &positionCue, &facts);
        if (!answer) return std::nullopt;
        const Attachment attachment = answer->row->writesMarks ? attachmentOfMark(answer->text) : Attachment::spaced;
        return SpanRewriteResult{std::move(answer->text), attachment, answer->row->keepsWords};
    });
    if (parser_calls != nullptr) *parser_calls += calls;
    return out;
}

}  // namespace textnorm
