// The conversion half of the QuorTts G2P: normalized text to one phoneme string.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <utility>

#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/shared/UnicodeCharacter.hpp"
#include "sonwright/tts/quortts/g2p/QuorTtsEnglishNormalizer.hpp"
#include "sonwright/tts/quortts/g2p/QuorTtsG2p.hpp"

namespace sonwright {
namespace {

// Each element is one character as firstPhone returns it, so a diphthong or long vowel matches by
// its first character: "oʊ" by "o", "ɜː" by "ɜ".
constexpr std::array<std::string_view, 19> kVowels{"a", "e", "i", "o", "u", "æ", "ɑ", "ɐ", "ɔ", "ə",
                                                   "ɛ", "ɜ", "ɪ", "ʊ", "ʌ", "ʉ", "ɒ", "ɚ", "ᵻ"};
// Marks that can close a clause. Dashes are turned into ";" before this list is searched, and the
// ellipsis is listed although it is never written itself.
constexpr std::array<std::string_view, 7> kClausePunct{",", ".", "!", "?", ";", ":", "\u2026"};
// These do not close a clause; they only put a break before the next word. An apostrophe that
// follows a letter is already part of its word by then, so only one standing elsewhere is compared
// here.
constexpr std::array<char32_t, 8> kBreakScalars{U'"', U'\'', U'(', U')', U'[', U']', U'\u00AB', U'\u00BB'};
constexpr std::string_view kDotLiteral = "dˈɑːt";
constexpr std::string_view kExclamationLiteral = "ˈɛkskləmˌeɪʃən";
constexpr std::string_view kPrimary = "ˈ";
constexpr char32_t kPrimaryScalar = U'\u02C8';
constexpr char32_t kSecondaryScalar = U'\u02CC';

// No phone counts as no vowel, so the last unit of a clause, or one before an empty reading, does
// not take a form meant for a following vowel.
bool isVowel(const std::optional<std::string>& phone) {
    return phone && std::find(kVowels.begin(), kVowels.end(), *phone) != kVowels.end();
}

bool isAsciiLetter(char32_t scalar) { return (scalar >= U'a' && scalar <= U'z') || (scalar >= U'A' && scalar <= U'Z'); }

// The scalar at `offset` (U+FFFD for an invalid sequence), moving `offset` past it.
char32_t nextScalar(std::string_view text, std::size_t& offset) {
    // U8_NEXT counts in int32_t, so the text has to stay below 2 GiB. The caller must make sure
    // that `offset` is inside the text; an ill-formed sequence gives a negative scalar, which
    // becomes U+FFFD, and the offset still advances, so scanning loops end.
    UChar32 scalar = 0;
    auto at = static_cast<std::int32_t>(offset);
    U8_NEXT(text.data(), at, static_cast<std::int32_t>(text.size()), scalar);
    offset = static_cast<std::size_t>(at);
    return scalar < 0 ? U'\uFFFD' : static_cast<char32_t>(scalar);
}

char32_t firstScalar(std::string_view text) {
    std::size_t offset = 0;
    // Zero for empty text is neither a letter nor a digit, so the token tests below answer false
    // for it.
    return text.empty() ? 0 : nextScalar(text, offset);
}

bool beginsWithLetter(std::string_view token) {
    const char32_t scalar = firstScalar(token);
    return isAsciiLetter(scalar) || (scalar > 0x7F && UnicodeCharacter::isLetter(scalar));
}

bool isDigitOrLetterToken(std::string_view token) {
    return beginsWithLetter(token) || UnicodeCharacter::isDecimalDigit(firstScalar(token));
}

std::string droppingLastCharacter(std::string_view text) {
    return std::string(text.substr(0, text.size() - StringUtils::lastCharacter(text).size()));
}

// Two letters or more, every one a capital.
bool isAllCapitals(std::string_view word) {
    const bool ascii = std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        // A single capital does not qualify, so "I" and "A" are read as ordinary words. An
        // apostrophe or a digit disqualifies the word too: "DON'T" is not all capitals.
        return word.size() > 1 && std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    }
    const auto characters = StringUtils::characterViews(word);
    return characters.size() > 1 &&
           std::all_of(characters.begin(), characters.end(),
                       [](std::string_view character) { return UnicodeCharacter::isLetter(character); }) &&
           UnicodeCharacter::uppercased(word) == word;
}

bool isObjectPronoun(std::string_view word) { return word == "me" || word == "him" || word == "us" || word == "them"; }

// A token as it stands in the text: its bytes and its range in scalars.
struct TokenView {
    // A view into the scanned text, which must outlive the token. Two tokens touch exactly when
    // the end of one equals the start of the next; the hyphen chains and the glued marks both rest
    // on that test.
    std::string_view text;
    std::size_t start = 0;
    std::size_t end = 0;
};

// Offsets into the bytes and indexes in scalars advance together. "it's 42%" gives "it's" at 0 to
// 4, "42" at 5 to 7 and "%" at 7 to 8; the space yields no token but still counts in the index.
std::vector<TokenView> scanTokens(std::string_view text) {
    std::vector<TokenView> tokens;
    std::size_t offset = 0;
    std::size_t index = 0;
    while (offset < text.size()) {
        const std::size_t tokenOffset = offset;
        const std::size_t tokenStart = index;
        const char32_t scalar = nextScalar(text, offset);
        ++index;
        const bool space = scalar < 0x80 ? (scalar == U' ' || (scalar >= U'\t' && scalar <= U'\r'))
                                         : UnicodeCharacter::isWhitespace(scalar);
        if (space) continue;
        const auto extend = [&](auto continues) {
            while (offset < text.size()) {
                // The scalar is read through a copy of the offset, so the one that ends the run is
                // left for the next token.
                std::size_t after = offset;
                if (!continues(nextScalar(text, after))) break;
                offset = after;
                ++index;
            }
        };
        if (isAsciiLetter(scalar) || (scalar > 0x7F && UnicodeCharacter::isLetter(scalar))) {
            // Accented and other letters stay in their word ("café", "naïve" written with a
            // combining mark).
            extend([](char32_t next) {
                // A digit ends a word, so "mp3" becomes the two touching tokens "mp" and "3".
                return isAsciiLetter(next) || next == U'\'' || (next > 0x7F && UnicodeCharacter::isLetterOrMark(next));
            });
        } else if (scalar > 0x7F ? UnicodeCharacter::isDecimalDigit(scalar) : scalar >= U'0' && scalar <= U'9') {
            extend([](char32_t next) {
                return next > 0x7F ? UnicodeCharacter::isDecimalDigit(next) : next >= U'0' && next <= U'9';
            });
        }
        tokens.push_back({text.substr(tokenOffset, offset - tokenOffset), tokenStart, index});
    }
    return tokens;
}

// One entry of the clause walk: an item, or a punctuation mark or symbol.
struct WalkEntry {
    // Set for a word, number or compound; when it is empty, `punct` holds the mark or symbol.
    std::optional<QuorTtsG2p::Item> item;
    std::string_view punct;
    std::size_t start = 0;
    std::size_t end = 0;
};

// The entry that begins at token `a`; `a` moves past it.
WalkEntry readEntry(const std::vector<TokenView>& tokens, std::size_t& a) {
    const TokenView& token = tokens[a];
    if (beginsWithLetter(token.text)) {
        // A chain word "-" word "-" word ..., every piece touching the one before.
        std::size_t last = a;
        // "well-known" is three touching tokens and becomes one compound of two parts. "well -
        // known" does not chain because of the gaps, nor does "covid-19", since the piece after a
        // hyphen must begin with a letter; that hyphen then comes out as a symbol of its own.
        while (last + 2 < tokens.size() && tokens[last + 1].text == "-" && tokens[last + 1].start == tokens[last].end &&
               tokens[last + 2].start == tokens[last + 1].end && beginsWithLetter(tokens[last + 2].text)) {
            last += 2;
        }
        if (last > a) {
            std::vector<std::string> parts;
            for (std::size_t k = a; k <= last; k += 2) parts.emplace_back(tokens[k].text);
            WalkEntry entry{QuorTtsG2p::Item::hyph(std::move(parts)), {}, token.start, tokens[last].end};
            a = last + 1;
            return entry;
        }
    }
    ++a;
    if (isDigitOrLetterToken(token.text)) return {QuorTtsG2p::Item::word(std::string(token.text)), {}, token.start, token.end};
    return {std::nullopt, token.text, token.start, token.end};
}

// `start` and `length` count items of the clause, not tokens. `phrase` points into the converter's
// phrase table, which does not change once built, so the pointer stays good for the whole call.
struct Unit {
    enum class Kind { phrase, word, hyph, literal };
    Kind kind = Kind::word;
    const QuorTtsG2p::PhraseEntry* phrase = nullptr;
    std::size_t start = 0;
    std::size_t length = 1;
};

}  // namespace

std::string QuorTtsG2p::lowercased(std::string_view word) {
    const bool ascii = std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) return UnicodeCharacter::lowercased(word);
    std::string lowered(word);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

// The order of the tests settles the cases where several countdowns run at once. A verb cue does
// not clear the past countdown, for instance, so the verb test has to come first for the newer cue
// to win.
std::optional<std::string> QuorTtsG2p::Counters::homographKey(std::string_view token) const {
    if (verbCountdown > 0) return "verb";
    if (verbSCountdown > 0) return lowercased(token).ends_with('s') ? "verb" : "past";
    if (subjectCountdown > 0) return clausePast ? "past" : "verb";
    if (pastCountdown > 0) return "past";
    if (nounCountdown > 0) return "noun";
    return std::nullopt;
}

std::string QuorTtsG2p::phonemize(std::string_view text) const {
    return phonemizeNormalized(QuorTtsEnglishNormalizer::normalize(text));
}

std::vector<QuorTtsG2p::RawToken> QuorTtsG2p::rawTokens(std::string_view text) {
    std::vector<RawToken> tokens;
    for (const TokenView& token : scanTokens(text)) tokens.push_back({std::string(token.text), token.start, token.end});
    return tokens;
}

// Walks the entries once, gathering items until a mark closes the clause, and then appends the
// clause's readings to the output. Nothing is put between a closed clause and the next one except
// what the mark itself writes, so the spacing depends on the mark.
std::string QuorTtsG2p::phonemizeNormalized(std::string_view text) const {
    const std::vector<TokenView> tokens = scanTokens(text);
    std::string output;
    std::vector<Item> items;
    std::vector<bool> breakBefore;
    bool pendingBreak = false;
    const auto closeClause = [&] {
        // With no items nothing is written, so leading or repeated marks can call this freely.
        if (items.empty()) return;
        std::string clause;
        for (const std::string& reading : phonemizeClause(items, true, breakBefore)) {
            if (reading.empty()) continue;
            if (!clause.empty()) clause += ' ';
            clause += reading;
        }
        output += clause;
        items.clear();
        breakBefore.clear();
    };
    const auto append = [&](Item item) {
        items.push_back(std::move(item));
        breakBefore.push_back(false);
    };

    std::optional<std::size_t> previousItemEnd;  // where the last word or number ended
    std::optional<std::size_t> markRunEnd;       // where the last mark that closed a clause ended
    // An ellipsis between two words is a pause: written as a comma once the next word comes, so
    // that one at the end or before another mark adds nothing.
    bool ellipsisPending = false;
    for (std::size_t next = 0; next < tokens.size();) {
        WalkEntry entry = readEntry(tokens, next);
        // Taking the value and clearing it at every entry means `itemBefore` is set only when the
        // entry directly before was a word, number or compound. A quote or bracket in between
        // therefore prevents a mark from counting as glued.
        const std::optional<std::size_t> itemBefore = std::exchange(previousItemEnd, std::nullopt);
        if (entry.item) {
            // "Wait… what" closes the clause at the ellipsis and gets ", " only here, when "what"
            // arrives. In "Wait…!" the exclamation mark clears the flag first, so no comma appears
            // before it.
            if (std::exchange(ellipsisPending, false) && items.empty() && !output.empty() &&
                std::string_view(".!?,;: ").find(output.back()) == std::string_view::npos) {
                output += ", ";
            }
            previousItemEnd = entry.end;
            items.push_back(std::move(*entry.item));
            breakBefore.push_back(pendingBreak);
            pendingBreak = false;
            continue;
        }
        // A long dash acts as a semicolon: it closes the clause and is written as "; ".
        const std::string_view mark = entry.punct == "\u2014" || entry.punct == "\u2013" ? ";" : entry.punct;
        if (std::find(kClausePunct.begin(), kClausePunct.end(), mark) != kClausePunct.end()) {
            // A mark right after one that closed the clause belongs to it: "Wow!!!", "Why?!".
            if (markRunEnd == entry.start) {
                // The end of the run moves along, so each further touching mark is swallowed as
                // well. In "Why?!" the "?" ends at 4 and the "!" starts at 4, so only "?" is
                // written.
                markRunEnd = entry.end;
                continue;
            }
            // Glued: a word or number touches it on both sides ("a.b", "wow!great"). The next
            // entry begins where the next token does.
            const bool glued = itemBefore == entry.start && next < tokens.size() &&
                               tokens[next].start == entry.end && isDigitOrLetterToken(tokens[next].text);
            // In "a.b" the item ends at 1, the dot spans 1 to 2 and "b" starts at 2, so the dot is
            // spoken as a word and the clause goes on. With a space after the dot the last
            // comparison fails and the dot closes the clause.
            if (glued && mark == ".") {
                append(Item::literal(std::string(kDotLiteral)));
            } else if (glued && mark == "!") {
                append(Item::literal(std::string(kExclamationLiteral)));
            } else if (glued && mark == ",") {
                // a comma between two words read as one stretch
            } else if (glued && mark == "?" && !items.empty()) {
                closeClause();
                pendingBreak = false;
            } else {
                // A mark with only brackets or quotes since the last one adds nothing: "(so.)."
                const bool repeated = items.empty() && output.find_last_not_of(' ') != std::string::npos &&
                                      std::string_view(".!?,;:").find(output[output.find_last_not_of(' ')]) !=
                                          std::string_view::npos;
                // `repeated` has to be worked out before this call, since closing empties the
                // items and extends the output.
                closeClause();
                ellipsisPending = mark == "\u2026";
                // In "(so.)." the bracket separates the two dots, so the run test above misses the
                // second one; it is dropped here because the output already ends in a mark. The
                // search skips spaces since ", " leaves one behind.
                if (repeated) continue;
                if (mark != "\u2026") {
                    output += mark;
                    if (mark == "," || mark == ";" || mark == ":") output += ' ';
                }
                pendingBreak = false;
                // An ellipsis is not recorded as the end of a run, because it has written nothing
                // yet: in "Wait…?" the question mark must still reach the output.
                if (mark != "\u2026") markRunEnd = entry.end;
            }
        } else if (std::find(kBreakScalars.begin(), kBreakScalars.end(), firstScalar(mark)) != kBreakScalars.end()) {
            // An opening quote or bracket before the first word of a clause has nothing to
            // separate, so it sets no break. Symbols in neither list, such as a lone hyphen, are
            // passed over without effect.
            if (!items.empty()) pendingBreak = true;
        }
    }
    closeClause();

    // The search resumes at the same position after each erasure, so a run of three or more spaces
    // also shrinks to one. The trim below then removes the space left by a final comma, semicolon
    // or colon.
    for (std::size_t at = output.find("  "); at != std::string::npos; at = output.find("  ", at)) output.erase(at, 1);
    const std::size_t first = output.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return output.substr(first, output.find_last_not_of(" \t") - first + 1);
}

// Works in three passes: items are grouped into units, a left-to-right pass collects what earlier
// words say about later ones, and a right-to-left pass picks the readings, because each depends on
// the sound that follows it. The order cannot be swapped: the last pass needs the flags and pauses
// of the second.
std::vector<std::string> QuorTtsG2p::phonemizeClause(const std::vector<Item>& items, bool clauseInitial,
                                                     const std::vector<bool>& breakBefore) const {
    const std::size_t n = items.size();
    // A list shorter than the items is allowed; missing flags mean no break.
    const auto carriesBreak = [&](std::size_t index) { return index < breakBefore.size() && breakBefore[index]; };

    // Units: phrases longest first, else one item each.
    std::vector<Unit> units;
    for (std::size_t i = 0; i < n;) {
        if (items[i].kind != Item::Kind::word) {
            units.push_back({items[i].kind == Item::Kind::hyph ? Unit::Kind::hyph : Unit::Kind::literal, nullptr, i, 1});
            ++i;
            continue;
        }
        Unit unit{Unit::Kind::word, nullptr, i, 1};
        const std::size_t maxLength = std::min(n - i, maxPhraseLength_);
        // Longest first, so a three-word phrase wins over a two-word one with the same beginning.
        // With a maximum length of 1 the loop does not run and each word stands alone.
        for (std::size_t length = maxLength; length >= 2; --length) {
            std::string key = lowercased(items[i].text);
            bool fits = true;
            for (std::size_t k = i + 1; k < i + length && fits; ++k) {
                // A phrase may not run over a compound, a literal or a quote or bracket. Only the
                // inner items are checked, so a break before the first word is fine.
                fits = items[k].kind == Item::Kind::word && !carriesBreak(k);
                key += ' ';
                key += lowercased(items[k].text);
            }
            if (!fits) continue;
            const auto found = phrases_.find(key);
            if (found == phrases_.end()) continue;
            const PhraseEntry& entry = found->second;
            const bool endsClause = i + length == n;
            // An entry counts only if it has a reading usable at this place; otherwise shorter
            // phrases are tried. One with just `final` is taken only at the clause end, and one
            // with just `start` only at the beginning, where `atEndOnly` further demands that the
            // phrase fill the whole clause.
            const bool accepted = entry.mid || entry.midcap || entry.vowel || entry.rvar || (endsClause && entry.final) ||
                                  (clauseInitial && i == 0 && (entry.start || entry.startcap) &&
                                   (!entry.atEndOnly || endsClause));
            if (accepted) {
                unit = {Unit::Kind::phrase, &entry, i, length};
                break;
            }
        }
        units.push_back(unit);
        i += unit.length;
    }

    // What the whole clause says: a word that puts it in the past, capitals throughout.
    Counters counters;
    bool shouting = false;
    for (const Item& item : items) {
        if (item.kind != Item::Kind::word) continue;
        counters.clausePast = counters.clausePast || pastCues_.contains(lowercased(item.text));
        // One word is enough to set this for the entire clause: four characters or more, all
        // capitals, in the lexicon and not a listed abbreviation. Abbreviations are left out so
        // that they do not change how the rest is read.
        shouting = shouting || (StringUtils::characterCount(item.text, 4) >= 4 && isAllCapitals(item.text) &&
                                !abbrevWords_.contains(lowercased(item.text)) && lookup(item.text));
    }

    // The word that follows unit `u` in the same stretch of the clause, if a word follows.
    const auto nextWordOf = [&](std::size_t u) -> const std::string* {
        // If the next unit is a phrase, its first word is returned. The pointer refers to `items`
        // and is valid as long as they are.
        if (u + 1 >= units.size()) return nullptr;
        const std::size_t next = units[u + 1].start;
        if (items[next].kind != Item::Kind::word || carriesBreak(next)) return nullptr;
        return &items[next].text;
    };

    // Context pass: homograph keys, pauses and the countdowns left by function words.
    std::vector<std::optional<std::string>> flags(units.size());
    std::vector<bool> pauseBefore(units.size(), false);
    std::size_t wordCount = 0;
    for (std::size_t u = 0; u < units.size(); ++u) {
        const Unit& unit = units[u];
        // The count is of words since the last break or pause, so a quote or bracket starts it
        // anew.
        if (carriesBreak(unit.start)) wordCount = 0;
        if (unit.kind == Unit::Kind::word) {
            const std::string& word = items[unit.start].text;
            // Read before the word updates the counters below, so a word is governed only by those
            // before it, not by its own cue.
            flags[u] = counters.homographKey(word);
            // A homograph opening the clause before "the", "a", "it"... is a command: "Close
            // the door", "Wind it up".
            if (!flags[u] && clauseInitial && u == 0 && n > 1 && items[1].kind == Item::Kind::word &&
                imperativeCues_.contains(lowercased(items[1].text))) {
                flags[u] = "verb";
            }
            flags[u] = homographContext(word, flags[u], counters, nextWordOf(u), clauseInitial && u == 0);
            // A pause goes before a listed word only after at least two words without one, and not
            // when it is the last item. The preceding unit then sees a break after it and can take
            // its pause reading.
            if (wordCount >= 2 && unit.start + 1 != n && pauseWords_.contains(lowercased(word))) {
                pauseBefore[u] = true;
                wordCount = 0;
            }
        }
        // The words of a phrase also update the counters, although the phrase itself gets no
        // homograph flag.
        for (std::size_t k = unit.start; k < unit.start + unit.length; ++k) {
            if (items[k].kind == Item::Kind::word) {
                const std::string& word = items[k].text;
                const std::string w = StringUtils::replacingAll(lowercased(word), "\u2019", "'");
                std::optional<std::string> base;
                // A lower-case "i" is not taken as the pronoun: it sets no cue and merely uses up
                // the countdowns like another word.
                if (w != "i" || word == "I") {
                    // The irregular forms must come before the general "n't" rule, which would cut
                    // "won't" to "wo" and "can't" to "ca". "don't" and "isn't" go through it and
                    // give "do" and "is".
                    if (w == "won't") {
                        base = "will";
                    } else if (w == "can't") {
                        base = "can";
                    } else if (w == "shan't") {
                        base = "shall";
                    } else if (w == "let's") {
                        base = "let";  // "let us", not "let is"
                    } else if (w.ends_with("n't")) {
                        base = w.substr(0, w.size() - 3);
                    } else if (w.ends_with("'ll")) {
                        base = "will";
                    } else if (w.ends_with("'ve")) {
                        base = "have";
                    } else if (w.ends_with("'s")) {
                        base = "is";
                    } else {
                        base = w;
                    }
                    // The sets are tried in this order, so a word in several acts by the first.
                    // The decrement below also applies to the cue word itself: a countdown of 2 is
                    // down to 1 for the next word and then spent, while 3 covers the next two
                    // words.
                    if (pastf_.contains(*base)) {
                        counters.pastCountdown = 3;
                        counters.verbCountdown = 0;
                        counters.nounCountdown = 0;
                        counters.subjectCountdown = 0;
                    } else if (verbf_.contains(*base)) {
                        counters.verbCountdown = 2;
                        counters.nounCountdown = 0;
                        counters.verbSCountdown = 0;
                        counters.subjectCountdown = 0;
                    } else if (verbsf_.contains(*base)) {
                        counters.restart();
                        counters.verbSCountdown = 2;
                    } else if (subjectWords_.contains(*base)) {
                        counters.restart();
                        counters.subjectCountdown = 2;
                    } else if (nounf_.contains(*base)) {
                        counters.restart();
                        counters.nounCountdown = 2;
                    }
                }
                // An object between a verb cue and its verb keeps the cue: "let them live".
                const bool objectOfCue = base && counters.verbCountdown > 0 && isObjectPronoun(*base);
                // Words that leave the countdowns untouched let a cue reach further. In "let them
                // live", if "let" is a verb cue, its countdown is 1 after "let", still 1 after
                // "them", and "live" is read as a verb.
                if (!objectOfCue && (!base || !verbextend_.contains(*base))) {
                    for (int* countdown : {&counters.verbCountdown, &counters.verbSCountdown, &counters.nounCountdown,
                                           &counters.pastCountdown, &counters.subjectCountdown}) {
                        *countdown = std::max(0, *countdown - 1);
                    }
                }
            }
            // Counts items, so a three-word phrase adds three. A word with a pause before it is
            // not counted; the next pause needs two more words after it.
            if (!pauseBefore[u]) ++wordCount;
        }
    }

    // Reading pass, right to left: each reading sees the unit after it.
    std::vector<std::string> readings(units.size());
    // Carries what lies to the right from one unit to the one before it. The flag and the start
    // and end marks are set afresh for each unit; the rest is inherited.
    Context next;
    next.shouting = shouting;
    for (std::size_t u = units.size(); u-- > 0;) {
        const Unit& unit = units[u];
        Context context = next;
        context.flag = flags[u];
        context.atEnd = unit.start + unit.length == n;
        context.atStart = clauseInitial && unit.start == 0;
        switch (unit.kind) {
            case Unit::Kind::literal: readings[u] = items[unit.start].text; break;
            case Unit::Kind::hyph: readings[u] = selectHyph(items[unit.start].parts, context); break;
            case Unit::Kind::word: readings[u] = selectWord(items[unit.start].text, context); break;
            case Unit::Kind::phrase: {
                std::vector<std::string> words;
                for (std::size_t k = unit.start; k < unit.start + unit.length; ++k) words.push_back(items[k].text);
                readings[u] = readPhrase(*unit.phrase, words, context);
                break;
            }
        }
        // An empty reading leaves no phone here, so the unit before it is read as if no sound
        // followed.
        next.nextFirstPhone = firstPhone(readings[u]);
        // A break before this unit is a break after the one read next, hence the shift by one.
        next.nextIsBreak = pauseBefore[u] || carriesBreak(unit.start);
        // Once set it stays set for all units further left, since it asks about any later stress
        // in the clause, not just the neighbour's.
        next.stressedAfter = next.stressedAfter || readings[u].find(kPrimary) != std::string::npos;
    }
    return readings;
}

std::string QuorTtsG2p::selectWord(std::string_view word, const Context& context) const {
    return readWord(word, context, false);
}

std::optional<std::string> QuorTtsG2p::homographContext(std::string_view word, std::optional<std::string> flag,
                                                        const Counters& counters, const std::string* nextWord,
                                                        bool opensClause) const {
    const auto readings = homographs_.find(lowercased(word));
    if (readings == homographs_.end()) return flag;
    const auto has = [&](const std::string& key) { return readings->second.contains(key); };
    // A reading tied to the word after it: "lead pipe".
    if (nextWord) {
        // Checked first and returned whatever the flag says, so a reading tied to the next word
        // overrides the countdowns.
        std::string key = "next:" + lowercased(*nextWord);
        if (has(key)) return key;
    }
    // After a subject other than "he", "she" or "it", a verb that is only ever past there: "I
    // wound the clock".
    if (flag == "verb" && counters.subjectCountdown > 0 && counters.verbCountdown == 0 && has("subject")) {
        // With a verb countdown running the flag came from a verb cue and not from the subject, so
        // that case keeps "verb".
        return "subject";
    }
    // Before a word that no verb of it takes after it, the adjective: "live music" but "live in";
    // opening the clause before one that a verb does take, a command: "Live in peace."
    if (!flag && nextWord && has("adj")) {
        const bool afterVerb = afterVerbWords_.contains(lowercased(*nextWord));
        // Only reached without a flag, so any cue from earlier words beats the adjective.
        if (!afterVerb) return "adj";
        if (opensClause) return "verb";
    }
    return flag;
}

std::string QuorTtsG2p::selectHyph(const std::vector<std::string>& parts, const Context& context) const {
    if (parts.empty()) return {};
    std::string joined;
    for (const std::string& part : parts) {
        if (!joined.empty()) joined += '-';
        joined += part;
    }
    // A compound with its own lexicon entry is read as one word, with all rules for its place in
    // the clause, before any splitting.
    if (lookup(joined)) return selectWord(joined, context);
    // A single letter in front is its name and carries the stress: "A-list", "T-bone".
    const std::string* leadLetter = nullptr;
    if (StringUtils::characterCount(parts.front(), 2) == 1 && UnicodeCharacter::isLetter(parts.front())) {
        leadLetter = letterName(parts.front());
    }
    std::string reading;
    for (std::size_t index = leadLetter ? 1 : 0; index + 1 < parts.size(); ++index) {
        // A part before another qualifies it: a homograph takes its adjective reading ("live-streamed").
        if (const auto readings = homographs_.find(lowercased(parts[index])); readings != homographs_.end()) {
            if (const auto adjective = readings->second.find("adj"); adjective != readings->second.end()) {
                // The parts are joined without spaces, so the compound stays one unit in the
                // output.
                reading += adjective->second;
                continue;
            }
        }
        const auto row = lookup(parts[index]);
        reading += row ? row->mid : oovPron(parts[index]);
    }
    // Only the last part sees the context, because only it touches the next unit; the parts before
    // use their default readings.
    reading += readWord(parts.back(), context, true);
    if (!leadLetter) return reading;
    // The other primary stresses drop to secondary so that the compound keeps just one. With a
    // letter name "tiː", "T-bone" becomes "tˈiː" plus "bˌoʊn".
    return letterNameWithStress(*leadLetter, kPrimary) + StringUtils::replacingAll(reading, std::string(kPrimary), "ˌ");
}

bool QuorTtsG2p::spellsCapitals(std::string_view word, bool shouting) const {
    if (!isAllCapitals(word)) return false;
    const std::string lowered = lowercased(word);
    // Tested before the list of capital words, so a word in both counts as an abbreviation.
    if (abbrevWords_.contains(lowered)) return !shouting;
    if (allcapsWords_.contains(lowered)) return false;
    // Outside a shouting clause "HELLO" is read as a word if the lexicon has it, while "THE" is
    // spelled out unless listed above, having only three letters. A word unknown to the lexicon is
    // spelled either way.
    return !(lookup(word) && (shouting || StringUtils::characterCount(word, 4) >= 4));
}

std::string QuorTtsG2p::readWord(std::string_view word, const Context& context, bool compoundLastPart) const {
    // Comes before the homograph and lexicon lookups, so spelling wins over any flag.
    if (spellsCapitals(word, context.shouting)) return spellLetters(word);
    if (!compoundLastPart && context.flag) {
        // A flag for which the word has no reading is not an error; the word falls through to its
        // lexicon row.
        if (const auto readings = homographs_.find(lowercased(word)); readings != homographs_.end()) {
            if (const auto reading = readings->second.find(*context.flag); reading != readings->second.end()) {
                return reading->second;
            }
        }
    }
    const auto row = lookup(word);
    if (!row) return oovPron(word);
    // Tested before the unstressed form, so the last word of a clause is not reduced.
    if (context.atEnd) return row->final.value_or(row->mid);
    // The unstressed form is used when nothing later in the clause has primary stress and no break
    // follows.
    if (row->unstr && !context.stressedAfter && !context.nextIsBreak) {
        const std::string& mid = row->mid;
        const std::string& unstr = *row->unstr;
        if (!row->vowel || !isVowel(context.nextFirstPhone) || mid.empty()) return unstr;
        const std::string_view last = StringUtils::lastCharacter(mid);
        if (!unstr.ends_with(last)) return unstr;
        if (*row->vowel == mid + "ɹ") return unstr + "ɹ";
        // The row has no unstressed form for a following vowel, so the change from `mid` to
        // `vowel` is carried over to it. With mid "æt", vowel "æɾ" and unstr "ət", the last
        // character "t" is shared and becomes "ɾ", giving "əɾ". When the endings differ, the plain
        // unstressed form stands.
        if (*row->vowel == droppingLastCharacter(mid) + "ɾ") return droppingLastCharacter(unstr) + "ɾ";
        return unstr;
    }
    // Must precede the two rules below: across a break the word does not link to the next sound.
    if (context.nextIsBreak) return row->pause.value_or(row->mid);
    if (context.nextFirstPhone == "ɹ" && row->rvar) return *row->rvar;
    if (isVowel(context.nextFirstPhone) && row->vowel) return *row->vowel;
    if (!compoundLastPart && context.atStart && row->start) return *row->start;
    return row->mid;
}

std::string QuorTtsG2p::readPhrase(const PhraseEntry& entry, const std::vector<std::string>& words,
                                   const Context& context) const {
    const std::string_view firstCharacter =
        words.empty() ? std::string_view() : StringUtils::characterViews(words.front()).front();
    const bool firstUpper = !firstCharacter.empty() && UnicodeCharacter::isUppercase(firstCharacter);
    // The start forms come before the final one, so a phrase that fills the whole clause is read
    // by its start form if it has one.
    if (context.atStart && firstUpper && entry.startcap) return *entry.startcap;
    if (context.atStart && entry.start) return *entry.start;
    if (context.atEnd && entry.final) return *entry.final;
    if (context.nextFirstPhone && !context.atEnd && !context.nextIsBreak) {
        if (context.nextFirstPhone == "ɹ" && entry.rvar) return *entry.rvar;
        if (isVowel(context.nextFirstPhone) && entry.vowel) return *entry.vowel;
    }
    // The default readings are skipped at the clause end, so that a phrase without a `final` is
    // put together below and its last word can take its own final reading.
    if (!context.atEnd && firstUpper && (entry.midcap || entry.mid)) return entry.midcap ? *entry.midcap : *entry.mid;
    if (!context.atEnd && !firstUpper && entry.mid) return *entry.mid;
    // Word by word, with default readings, whenever no form of the entry fits the place; words the
    // lexicon lacks are handled by oovPron.
    std::string reading;
    for (std::size_t index = 0; index < words.size(); ++index) {
        if (index > 0) reading += ' ';
        const auto row = lookup(words[index]);
        if (!row) {
            reading += oovPron(words[index]);
        } else {
            reading += context.atEnd && index + 1 == words.size() ? row->final.value_or(row->mid) : row->mid;
        }
    }
    return reading;
}

std::optional<std::string> QuorTtsG2p::firstPhone(std::string_view phonemes) {
    std::size_t offset = 0;
    while (offset < phonemes.size()) {
        const std::size_t start = offset;
        const char32_t scalar = nextScalar(phonemes, offset);
        if (scalar == kPrimaryScalar || scalar == kSecondaryScalar) continue;
        // The character runs on over the marks that extend it.
        while (offset < phonemes.size()) {
            std::size_t after = offset;
            const auto kind = u_getIntPropertyValue(static_cast<UChar32>(nextScalar(phonemes, after)),
                                                    UCHAR_GRAPHEME_CLUSTER_BREAK);
            // Combining marks stay with their base character. The length mark "ː" is not among
            // these classes, so "ɜː" yields "ɜ", which is the form the vowel list holds.
            if (kind != U_GCB_EXTEND && kind != U_GCB_ZWJ && kind != U_GCB_SPACING_MARK) break;
            offset = after;
        }
        return std::string(phonemes.substr(start, offset - start));
    }
    // Reached for an empty string or one made only of stress marks.
    return std::nullopt;
}

}  // namespace sonwright
