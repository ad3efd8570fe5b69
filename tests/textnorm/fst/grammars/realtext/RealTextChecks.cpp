#include "tests/textnorm/fst/grammars/realtext/RealTextChecks.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <map>
#include <set>

#include "textnorm/Utf8.hpp"

namespace realtext {

namespace utf8 = textnorm::utf8;

namespace {

std::u32string toChars(std::string_view text) {
    std::u32string out;
    for (std::size_t at = 0; at < text.size();) out.push_back(utf8::decode(text, at));
    return out;
}

std::string toText(std::u32string_view chars) {
    std::string out;
    for (const char32_t c : chars) utf8::append(out, c);
    return out;
}

bool space(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == 0xA0 || c == 0x202F || c == 0x2009 || c == 0x3000; }
bool digit(char32_t c) { return u_isdigit(static_cast<UChar32>(c)) != 0; }
bool letter(char32_t c) {
    return u_isalpha(static_cast<UChar32>(c)) != 0 || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DIACRITIC) != 0 ||
           (c >= 0x0900 && c <= 0x097F && c != U'।' && c != U'॥' && !digit(c));
}

std::u32string trimmedChars(std::u32string_view chars) {
    std::size_t first = 0;
    while (first < chars.size() && space(chars[first])) ++first;
    std::size_t last = chars.size();
    while (last > first && space(chars[last - 1])) --last;
    return std::u32string(chars.substr(first, last - first));
}

// The marks around words that every reading keeps.
bool keptMark(char32_t c) {
    static const std::u32string marks = U".,;:!?()[]\"“”„«»‹›。、，；：！？（）「」『』।";
    return marks.find(c) != std::u32string::npos;
}

bool endMark(char32_t c) {
    static const std::u32string marks = U".!?。！？।…:;";
    return marks.find(c) != std::u32string::npos;
}

bool closer(char32_t c) {
    static const std::u32string marks = U")]\"'”’»«」』）";
    return marks.find(c) != std::u32string::npos;
}

bool dash(char32_t c) { return c == U'-' || c == U'–' || c == U'—'; }

// Signs a reading says: none may be left where a number was.
bool sign(char32_t c) {
    static const std::u32string signs = U"+−±%‰$€£¥₹#~=-–°＋％－＄＃～";
    return signs.find(c) != std::u32string::npos;
}

// A few characters of `chars` around `at`, for a report.
std::string around(std::u32string_view chars, std::size_t at) {
    const std::size_t from = at > 12 ? at - 12 : 0;
    return "«" + toText(chars.substr(from, std::min<std::size_t>(24, chars.size() - from))) + "»";
}

// The nearest character before `at` (after) that is not white space, skipping at most one.
char32_t before(std::u32string_view chars, std::size_t at) {
    if (at == 0) return 0;
    if (space(chars[at - 1])) return at >= 2 && !space(chars[at - 2]) ? chars[at - 2] : 0;
    return chars[at - 1];
}
char32_t after(std::u32string_view chars, std::size_t at) {
    if (at + 1 >= chars.size()) return 0;
    if (space(chars[at + 1])) return at + 2 < chars.size() && !space(chars[at + 2]) ? chars[at + 2] : 0;
    return chars[at + 1];
}

// ---- words ----

struct Token {
    std::u32string raw;
    std::u32string core;  // without the marks around it
};

// Words apart at white space and at dashes («operations—that»).
bool wordBreak(char32_t c) { return space(c) || c == U'—' || c == U'–'; }

std::vector<Token> tokensOf(std::u32string_view chars) {
    std::vector<Token> tokens;
    std::size_t at = 0;
    while (at < chars.size()) {
        while (at < chars.size() && wordBreak(chars[at])) ++at;
        const std::size_t start = at;
        while (at < chars.size() && !wordBreak(chars[at])) ++at;
        if (at == start) break;
        Token token{std::u32string(chars.substr(start, at - start)), {}};
        std::size_t first = 0;
        std::size_t last = token.raw.size();
        while (first < last && !letter(token.raw[first]) && !digit(token.raw[first])) ++first;
        while (last > first && !letter(token.raw[last - 1]) && !digit(token.raw[last - 1])) --last;
        token.core = token.raw.substr(first, last - first);
        tokens.push_back(std::move(token));
    }
    return tokens;
}

bool hasDigit(std::u32string_view text) { return std::any_of(text.begin(), text.end(), digit); }
bool hasLetter(std::u32string_view text) { return std::any_of(text.begin(), text.end(), letter); }

bool romanNumeral(std::u32string_view word) {
    return !word.empty() && word.size() <= 7 && word.find_first_not_of(U"IVXLCDM") == std::u32string_view::npos;
}

// The words of a spaced sentence that a right reading keeps, in order.
std::vector<std::u32string> keptWords(std::u32string_view chars) {
    const std::vector<Token> tokens = tokensOf(chars);
    std::vector<std::u32string> words;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& token = tokens[i];
        if (token.core.empty() || hasDigit(token.raw) || !hasLetter(token.core)) continue;
        const bool afterNumber = i > 0 && hasDigit(tokens[i - 1].raw);
        const bool beforeNumber = i + 1 < tokens.size() && hasDigit(tokens[i + 1].raw);
        const std::size_t coreEnd = token.raw.find(token.core) + token.core.size();
        const bool abbreviation = token.core.find(U'.') != std::u32string::npos ||
                                  (coreEnd < token.raw.size() && token.raw[coreEnd] == U'.' && token.core.size() <= 4) ||
                                  (i + 1 < tokens.size() && token.raw.back() == U'.' && beforeNumber);
        const bool address = token.raw.find(U'@') != std::u32string::npos || token.raw.find(U"://") != std::u32string::npos ||
                             token.raw.rfind(U"www.", 0) == 0;
        const bool symbol = std::any_of(token.raw.begin(), token.raw.end(), [](char32_t c) { return sign(c) || c == U'&'; });
        const bool article = beforeNumber && (token.core == U"a" || token.core == U"A" || token.core == U"an" || token.core == U"An");
        if (afterNumber || abbreviation || address || symbol || article || romanNumeral(token.core)) continue;
        words.push_back(token.core);
    }
    return words;
}

// The letters of an unspaced sentence that a right reading keeps, in runs: a letter next to a
// digit may be a counter or unit that the number's reading takes in.
std::vector<std::u32string> keptRuns(std::u32string_view chars) {
    std::vector<std::u32string> runs;
    std::size_t at = 0;
    while (at < chars.size()) {
        if (!letter(chars[at])) {
            ++at;
            continue;
        }
        std::size_t start = at;
        while (at < chars.size() && letter(chars[at])) ++at;
        std::size_t end = at;
        const char32_t previous = before(chars, start);
        const char32_t next = end < chars.size() ? after(chars, end - 1) : 0;
        const bool afterNumber = previous != 0 && (digit(previous) || sign(previous));
        const bool beforeNumber = next != 0 && (digit(next) || sign(next));
        // Latin letters against a number are a unit or a suffix («kB», «pm»), which the
        // reading may say in the script.
        if ((afterNumber || beforeNumber) && chars[start] < 0x250) continue;
        // A counter of up to two characters («時間», «か月»).
        if (afterNumber) start = std::min(end, start + 2);
        if (beforeNumber && end > start) --end;
        if (end > start) runs.emplace_back(chars.substr(start, end - start));
    }
    return runs;
}

}  // namespace

// How often `word` stands in `text` as a word of its own.
std::size_t wordCount(std::u32string_view text, std::u32string_view word) {
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::u32string_view::npos; at = text.find(word, at + 1)) {
        const bool startsWord = at == 0 || !letter(text[at - 1]);
        const bool endsWord = at + word.size() == text.size() || !letter(text[at + word.size()]);
        if (startsWord && endsWord) ++count;
    }
    return count;
}

// The word a language says for a minus sign, where the check of signs said knows it.
std::u32string minusWord(std::string_view language) {
    if (language == "de") return U"minus";
    if (language == "es") return U"menos";
    if (language == "fr") return U"moins";
    return {};
}

// The word for a hyphen said before an option («-1» Strich eins).
std::u32string dashWord(std::string_view language) {
    if (language == "de") return U"Strich";
    if (language == "es") return U"guion";
    if (language == "fr") return U"tiret";
    return {};
}

std::vector<Finding> checkReading(std::string_view written, std::string_view spoken, Script script, std::string_view language) {
    std::vector<Finding> findings;
    const std::u32string in = trimmedChars(toChars(written));
    const std::u32string out = trimmedChars(toChars(spoken));

    // No digit left.
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (digit(out[i])) {
            findings.push_back({"digit left", around(out, i)});
            break;
        }
    }

    // The sentence's end: its last sentence mark and the closing marks after it.
    {
        std::size_t end = in.size();
        while (end > 0 && closer(in[end - 1])) --end;
        if (end > 0 && endMark(in[end - 1])) {
            std::size_t start = end - 1;
            while (start > 0 && endMark(in[start - 1])) --start;
            const std::u32string tail = in.substr(start);
            if (out.size() < tail.size() || out.compare(out.size() - tail.size(), tail.size(), tail) != 0) {
                findings.push_back({"sentence end lost", around(out, out.size() > 0 ? out.size() - 1 : 0)});
            }
        }
    }

    // The words without digits, in order.
    {
        const std::vector<std::u32string> words = script == Script::unspaced ? keptRuns(in) : keptWords(in);
        std::size_t from = 0;
        for (const std::u32string& word : words) {
            const std::size_t found = out.find(word, from);
            if (found == std::u32string::npos) {
                findings.push_back({"word lost", "«" + toText(word) + "»"});
                break;
            }
            from = found + word.size();
        }
    }

    // The marks, in order, spaced as written; those of an address are read with it.
    {
        std::vector<bool> inAddress(in.size(), false);
        for (std::size_t start = 0; start < in.size();) {
            std::size_t end = start;
            while (end < in.size() && !space(in[end])) ++end;
            const std::u32string_view word = std::u32string_view(in).substr(start, end - start);
            // A host name with its port counts too («whizbang.com:555»).
            const std::size_t colon = word.find(U':');
            const bool port = colon != std::u32string_view::npos && colon > 0 && colon + 1 < word.size() &&
                              letter(word[colon - 1]) && digit(word[colon + 1]) &&
                              word.substr(0, colon).find(U'.') != std::u32string_view::npos;
            if (word.find(U"://") != std::u32string_view::npos || word.find(U'@') != std::u32string_view::npos ||
                word.find(U"www.") != std::u32string_view::npos || port) {
                std::fill(inAddress.begin() + static_cast<std::ptrdiff_t>(start),
                          inAddress.begin() + static_cast<std::ptrdiff_t>(end), true);
            }
            start = end + 1;
        }
        std::size_t from = 0;
        std::size_t end = in.size();
        while (end > 0 && (closer(in[end - 1]) || endMark(in[end - 1]))) --end;
        for (std::size_t i = 0; i < in.size(); ++i) {
            const char32_t c = in[i];
            if (inAddress[i]) continue;
            const char32_t previous = before(in, i);
            const char32_t next = after(in, i);
            // A dash that stands apart from numbers («--», « – », «a—b»), but not a hyphen in a word.
            const bool apartDash = dash(c) && !(i > 0 && digit(in[i - 1])) && !(i + 1 < in.size() && digit(in[i + 1])) &&
                                   !(c == U'-' && i > 0 && i + 1 < in.size() && letter(in[i - 1]) && letter(in[i + 1]));
            if (!keptMark(c) && !apartDash) continue;
            // Inside a number («3.5», «1,000», «10:30», «3 : 2»), after an abbreviation or an
            // ordinal («z. B.», «3. Mai»): the reading may take it.
            if (previous != 0 && next != 0 && digit(previous) && digit(next)) continue;
            if (c == U'.' && i < end && i > 0 && (letter(in[i - 1]) || digit(in[i - 1]) || in[i - 1] == U'.')) continue;
            if (c == U'.' && i + 1 < in.size() && digit(in[i + 1])) continue;  // «.5»
            std::size_t found = out.find(c, from);
            while (apartDash && c == U'-' && found != std::u32string::npos && found > 0 && found + 1 < out.size() &&
                   letter(out[found - 1]) && letter(out[found + 1])) {
                found = out.find(c, found + 1);
            }
            if (found == std::u32string::npos) {
                findings.push_back({"mark lost", "«" + toText(std::u32string(1, c)) + "» " + around(in, i)});
                break;
            }
            const bool spaceBeforeIn = i > 0 && space(in[i - 1]);
            const bool spaceBeforeOut = found > 0 && space(out[found - 1]);
            const bool spaceAfterIn = i + 1 < in.size() && space(in[i + 1]);
            const bool spaceAfterOut = found + 1 < out.size() && space(out[found + 1]);
            const bool edgeBefore = i == 0 || found == 0;
            const bool edgeAfter = i + 1 == in.size() || found + 1 == out.size();
            if ((!edgeBefore && spaceBeforeIn != spaceBeforeOut) || (!edgeAfter && spaceAfterIn != spaceAfterOut)) {
                findings.push_back({"mark spacing", around(out, found)});
                break;
            }
            from = found + 1;
        }
    }

    // No mark glued between two words but where the text has it against a word: a number's
    // point or slash left between the words that read it («four.five», «三.一»).
    {
        // A comma or semicolon between words is a pause, whatever stands beside it.
        const auto gluedMark = [](char32_t c) { return c == U'.' || c == U':' || c == U'/'; };
        std::map<char32_t, int> writtenGlued;
        for (std::size_t i = 1; i + 1 < in.size(); ++i) {
            const char32_t l = in[i - 1];
            const char32_t r = in[i + 1];
            const bool againstWord = (letter(l) || digit(l)) && (letter(r) || digit(r)) && !(digit(l) && digit(r));
            if (gluedMark(in[i]) && againstWord) ++writtenGlued[in[i]];
        }
        std::map<char32_t, int> spokenGlued;
        for (std::size_t i = 1; i + 1 < out.size(); ++i) {
            if (gluedMark(out[i]) && letter(out[i - 1]) && letter(out[i + 1])) ++spokenGlued[out[i]];
        }
        for (const auto& [c, count] : spokenGlued) {
            const auto found = writtenGlued.find(c);
            if (count > (found == writtenGlued.end() ? 0 : found->second)) {
                findings.push_back({"mark glued", "«" + toText(std::u32string(1, c)) + "» " + around(out, out.find(c))});
                break;
            }
        }
    }

    // No bare sign: no more signs outside words than the text has apart from its numbers.
    {
        std::map<char32_t, int> apart;
        std::map<char32_t, int> said;
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (!sign(in[i])) continue;
            // A dash touches its number; other signs may stand a space apart («20 °C»).
            const bool touching = in[i] == U'-' || in[i] == U'–';
            const char32_t previous = touching ? (i > 0 ? in[i - 1] : 0) : before(in, i);
            const char32_t next = touching ? (i + 1 < in.size() ? in[i + 1] : 0) : after(in, i);
            if ((previous != 0 && digit(previous)) || (next != 0 && digit(next))) continue;
            if (i > 0 && i + 1 < in.size() && letter(in[i - 1]) && letter(in[i + 1])) continue;
            ++apart[in[i]];
        }
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (!sign(out[i])) continue;
            if (i > 0 && i + 1 < out.size() && letter(out[i - 1]) && letter(out[i + 1])) continue;
            if (++said[out[i]] > apart[out[i]]) {
                findings.push_back({"bare sign", around(out, i)});
                break;
            }
        }
    }

    // A minus sign before a number is said: after white space, a bracket, a quotation mark or
    // another mark that a number follows, or before an exponent («6.5E-5»), not a hyphen
    // between words and numbers («COVID-19»); before an option as a hyphen («-1» Strich eins).
    if (const std::u32string minus = minusWord(language); !minus.empty()) {
        static const std::u32string before = U"([«„\"'=,;:…/";
        std::size_t signs = 0;
        for (std::size_t i = 0; i + 1 < in.size(); ++i) {
            if ((in[i] != U'-' && in[i] != U'−') || !digit(in[i + 1])) continue;
            const bool apart = i == 0 || space(in[i - 1]) || before.find(in[i - 1]) != std::u32string::npos;
            const bool exponent = i >= 2 && (in[i - 1] == U'e' || in[i - 1] == U'E') && digit(in[i - 2]);
            if (apart || exponent) ++signs;
        }
        const std::u32string dash = dashWord(language);
        if (wordCount(out, minus) + wordCount(out, dash) < wordCount(in, minus) + wordCount(in, dash) + signs) {
            findings.push_back({"sign lost", "«" + toText(minus) + "»"});
        }
    }

    // No word said twice where it was written once.
    if (script != Script::unspaced) {
        // Two words in a row with no mark between them.
        const auto pairs = [](const std::vector<Token>& tokens) {
            std::map<std::u32string, int> count;
            for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
                const Token& first = tokens[i];
                const Token& second = tokens[i + 1];
                if (first.core.empty() || first.core != second.core || hasDigit(first.core)) continue;
                if (first.raw.back() != first.core.back() || second.raw.front() != second.core.front()) continue;
                ++count[first.core];
            }
            return count;
        };
        // The text's words with numbers apart from the letters they touch («octeon2» octeon two).
        std::u32string apart;
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (i > 0 && ((letter(in[i - 1]) && digit(in[i])) || (digit(in[i - 1]) && letter(in[i])))) apart += U' ';
            apart += in[i];
        }
        const std::vector<Token> inTokens = tokensOf(apart);
        std::set<std::u32string> inWords;
        for (const Token& token : inTokens) {
            if (!hasDigit(token.raw)) inWords.insert(token.core);
        }
        const auto writtenPairs = pairs(inTokens);
        for (const auto& [word, count] : pairs(tokensOf(out))) {
            const auto found = writtenPairs.find(word);
            if (inWords.count(word) > 0 && count > (found == writtenPairs.end() ? 0 : found->second)) {
                findings.push_back({"word doubled", "«" + toText(word) + " " + toText(word) + "»"});
                break;
            }
        }
    } else {
        // A counter or unit after a number, said twice («3つ» みっつつ).
        for (std::size_t i = 1; i < in.size(); ++i) {
            if (!digit(in[i - 1]) || digit(in[i]) || !letter(in[i])) continue;
            const std::u32string twice(2, in[i]);
            std::size_t inCount = 0;
            std::size_t outCount = 0;
            for (std::size_t at = in.find(twice); at != std::u32string::npos; at = in.find(twice, at + 1)) ++inCount;
            for (std::size_t at = out.find(twice); at != std::u32string::npos; at = out.find(twice, at + 1)) ++outCount;
            if (outCount > inCount) {
                findings.push_back({"word doubled", "«" + toText(twice) + "»"});
                break;
            }
        }
    }
    return findings;
}

}  // namespace realtext
