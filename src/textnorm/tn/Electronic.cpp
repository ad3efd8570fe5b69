/*
 * Turns e-mail addresses, web addresses, IPv4 addresses and slash-joined words into speech. parse
 * tries the forms in a fixed order and the first that fits decides the reading. Below it the
 * renderers nest: render_domain_path splits the host at its dots and gives the path to
 * render_remainder, both hand their pieces to render_label, and that hands letter runs to
 * case_word, which picks the letter case from the word sets. The flag `full` is passed down
 * unchanged, while `top` is set only for the last label of a host.
 */
#include "textnorm/tn/Electronic.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "textnorm/Text.hpp"
#include "textnorm/Utf8.hpp"
#include "textnorm/tn/Digits.hpp"
#include "textnorm/tn/NumberWords.hpp"

namespace textnorm::tn::electronic {

// The static is built on the first call, and C++ runs that initialization once even when threads
// race for it. The code only tests whether a key is present. Both points hold for the other word
// sets below too.
const WordTable<bool>& PROTOCOL_UPPER() {
    static const WordTable<bool> words{{"http", true}, {"https", true}, {"www", true}, {"ftp", true}};
    return words;
}

// case_word asks this set only to tell a known ending from an unknown one: in a full reading "com"
// stays lower case where "xyz" becomes "XYZ".
const WordTable<bool>& GTLD() {
    static const WordTable<bool> words{
        {"com", true}, {"org", true}, {"net", true}, {"edu", true},  {"gov", true},
        {"mil", true}, {"int", true}, {"info", true}, {"biz", true}, {"io", true},
    };
    return words;
}

const WordTable<bool>& CCTLD() {
    static const WordTable<bool> words{
        {"de", true}, {"fr", true}, {"it", true}, {"sm", true}, {"uk", true}, {"us", true}, {"ca", true},
        {"au", true}, {"jp", true}, {"cn", true}, {"ru", true}, {"es", true}, {"nl", true}, {"se", true},
        {"no", true}, {"fi", true}, {"dk", true}, {"pl", true}, {"br", true}, {"in", true}, {"mx", true},
        {"kr", true}, {"ch", true}, {"at", true}, {"be", true}, {"pt", true}, {"gr", true}, {"ie", true},
        {"cz", true}, {"hu", true}, {"ro", true}, {"tr", true}, {"za", true}, {"nz", true}, {"sg", true},
        {"hk", true},
    };
    return words;
}

// splitKnownWords finds its pieces in WORDS and only then looks here, so an entry missing from
// WORDS would get its capitals as a whole label but not as a piece of a longer one.
const WordTable<bool>& BRAND() {
    static const WordTable<bool> words{{"nvidia", true}, {"cuda", true}, {"dgx", true}, {"rtx", true}, {"basepod", true}};
    return words;
}

const WordTable<bool>& EXT_UPPER() {
    static const WordTable<bool> words{
        {"html", true}, {"htm", true}, {"xml", true}, {"css", true},
        {"json", true}, {"php", true}, {"asp", true}, {"sql", true},
    };
    return words;
}

// A new entry can change how existing labels split, since the cut is greedy: a longer word may
// take letters that two shorter ones shared before.
const WordTable<bool>& WORDS() {
    static const WordTable<bool> words{
        {"drive", true},     {"sim", true},        {"early", true},    {"access", true}, {"program", true},
        {"rtx", true},       {"developer", true},  {"basepod", true},  {"cuda", true},   {"cv", true},
        {"enterprise", true}, {"services", true},  {"nvidia", true},   {"dgx", true},    {"pro", true},
        {"help", true},
    };
    return words;
}

namespace {

constexpr std::array<std::string_view, 10> DIGIT_WORDS{"zero", "one", "two", "three", "four",
                                                       "five", "six", "seven", "eight", "nine"};

// The character must be '0' to '9', as another one would index outside the array; render_label
// tests this first.
std::string_view digit_word(char digit) { return DIGIT_WORDS[static_cast<std::size_t>(digit - '0')]; }

std::optional<std::string_view> labelSymbolWord(char c) {
    switch (c) {
        case '&': return "ampersand";
        case '+': return "plus";
        case '-': return "dash";
        case '_': return "underscore";
        case '~': return "tilde";
        default: return std::nullopt;
    }
}

// The words joined by single spaces; empty words (an empty label) add nothing.
std::string joinNonEmpty(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) {
        if (word.empty()) continue;
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

// «earlyaccess» «early access»: the label cut greedily into known words, longest first; nothing
// unless two or more words cover all of it.
std::optional<std::string> splitKnownWords(std::string_view lower) {
    std::vector<std::string> pieces;
    std::size_t begin = 0;
    while (begin < lower.size()) {
        // For "earlyaccess" the length shrinks from 11 to 5, where "early" matches, and the next
        // round finds "access" at once. The cut never backs up to try a shorter piece.
        std::size_t length = lower.size() - begin;
        while (length > 0 && !WORDS().contains(lower.substr(begin, length))) --length;
        if (length == 0) return std::nullopt;
        const std::string_view piece = lower.substr(begin, length);
        pieces.push_back(BRAND().contains(piece) ? asciiUppercase(piece) : std::string(piece));
        begin += length;
    }
    // A single piece is the label itself; giving nothing lets case_word go on with its other
    // rules.
    if (pieces.size() < 2) return std::nullopt;
    return joinNonEmpty(pieces);
}

bool isAsciiAlphanumeric(char c) { return isAsciiLetter(c) || isAsciiDigit(c); }

// «Yes/No» «yes slash no»: two or more parts of letters only.
std::optional<std::string> parse_slash_words(std::string_view text) {
    // A "." or "@" marks an address, so "example.com/docs" is left to the later forms. No later
    // form takes "and/or", so parse gives nothing for it.
    if (text.find('/') == std::string_view::npos || text.find_first_of(".@") != std::string_view::npos ||
        equalsIgnoringAsciiCase(text, "and/or")) {
        return std::nullopt;
    }
    std::vector<std::string> parts;
    for (const std::string_view part : splitAt(text, '/')) {
        const std::string_view trimmed = trim(part);
        if (!isLetterRun(trimmed)) return std::nullopt;
        parts.push_back(asciiLowercase(trimmed));
    }
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += " slash ";
        out += part;
    }
    return out;
}

// «192.168.0.1»: four parts of one to three digits, each read digit by digit.
std::optional<std::string> parse_ipv4(std::string_view text) {
    const std::vector<std::string_view> parts = splitAt(text, '.');
    if (parts.size() != 4) return std::nullopt;
    std::string out;
    for (const std::string_view part : parts) {
        // Only the length is bounded, and the digits are spoken as written, so "010" keeps both
        // its zeros.
        if (part.size() > 3 || !isDigitRun(part)) return std::nullopt;
        if (!out.empty()) out += " dot ";
        out += spell_digits(part);
    }
    return out;
}

// The prefix ends with the colon and leaves the slashes out, because parse resumes at the colon
// and render_remainder speaks «colon slash slash» from the text itself.
struct Scheme {
    std::string_view prefix;  // lower case, with its ":"
    std::string_view word;
};

constexpr std::array<Scheme, 4> SCHEMES{{{"https:", "HTTPS"}, {"http:", "HTTP"}, {"ftp:", "FTP"}, {"file:", "file"}}};

}  // namespace

std::string case_word(std::string_view word, bool full, bool top) {
    const std::string lower = asciiLowercase(word);
    // The last label of a host is not split, as the rules below judge it as an ending.
    if (full && !top) {
        if (auto split = splitKnownWords(lower)) return std::move(*split);
    }
    if (lower == "jpg") return "jpeg";
    if (PROTOCOL_UPPER().contains(lower)) return asciiUppercase(lower);
    if (full && BRAND().contains(lower)) return asciiUppercase(lower);
    // As the last label "uk" becomes "UK" in either reading. In another place it does so only in a
    // full reading, which also raises entries that are everyday words, such as "in" or "no".
    if (CCTLD().contains(lower)) return full || top ? asciiUppercase(lower) : lower;
    // Country endings have returned by now, so this is an ending in neither set. A bare
    // "example.xyz" keeps it in lower case because `full` is false.
    if (top && !GTLD().contains(lower) && full) return asciiUppercase(lower);
    return lower;
}

std::string render_label(std::string_view text, bool full, bool top) {
    if (text.empty()) return {};
    if (isLetterRun(text)) return case_word(text, full, top);
    std::vector<std::string> words;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const char c = text[offset];
        if (isAsciiLetter(c)) {
            std::size_t end = offset;
            while (end < text.size() && isAsciiLetter(text[end])) ++end;
            // A letter run inside a mixed label such as "uk2" is never an ending, so `top` is not
            // passed on.
            words.push_back(case_word(text.substr(offset, end - offset), full, false));
            offset = end;
            continue;
        }
        if (isAsciiDigit(c)) {
            words.emplace_back(digit_word(c));
        } else if (const auto symbol = labelSymbolWord(c)) {
            words.emplace_back(*symbol);
        }
        // Steps over one whole character, so the later bytes of a multi-byte one are not examined
        // singly. The loop relies on a length of at least 1 to come to its end.
        offset += utf8::sequenceLength(static_cast<unsigned char>(c));
    }
    return joinNonEmpty(words);
}

std::string render_remainder(std::string_view text, bool full) {
    std::vector<std::string> words;
    std::size_t runBegin = 0;
    const auto endRun = [&](std::size_t end) {
        // Separators side by side leave an empty run, which is skipped, so "://" gives three names
        // in a row.
        if (end > runBegin) words.push_back(render_label(text.substr(runBegin, end - runBegin), full, false));
    };
    // Stepping by bytes is sound in UTF-8, where the bytes of a multi-byte character are 0x80 or
    // above and cannot equal ".", "/" or ":".
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        const std::string_view name = c == '.' ? "dot" : c == '/' ? "slash" : c == ':' ? "colon" : "";
        if (name.empty()) continue;
        endRun(k);
        words.emplace_back(name);
        runBegin = k + 1;
    }
    endRun(text.size());
    // For "index.html" the last words are "dot" and "html", which becomes "HTML". With a slash
    // after it the last word is "slash" and the extension stays in lower case.
    if (words.size() >= 2 && words[words.size() - 2] == "dot" && EXT_UPPER().contains(asciiLowercase(words.back()))) {
        words.back() = asciiUppercase(words.back());
    }
    return joinNonEmpty(words);
}

std::string render_domain_path(std::string_view text, bool full) {
    const std::size_t slash = text.find('/');
    // Without a slash the position is npos, and substr then takes the whole text as host.
    const std::string_view host = text.substr(0, slash);
    const std::vector<std::string_view> labels = splitAt(host, '.');
    std::vector<std::string> words;
    for (std::size_t k = 0; k < labels.size(); ++k) {
        if (k > 0) words.emplace_back("dot");
        words.push_back(render_label(labels[k], full, k + 1 == labels.size()));
    }
    std::string out = joinNonEmpty(words);
    if (slash == std::string_view::npos) return out;
    return out + " slash " + render_remainder(text.substr(slash + 1), full);
}

bool is_bare_domain(std::string_view text) {
    const std::vector<std::string_view> labels = splitAt(text.substr(0, text.find('/')), '.');
    if (labels.size() < 2) return false;
    if (std::any_of(labels.begin(), labels.end(), [](std::string_view label) { return label.empty(); })) return false;
    const std::string_view last = labels.back();
    // "3.14" stops here, its last label being digits. The ending need not be in a word set, so
    // "readme.txt" passes as well.
    if (last.size() < 2 || last.size() > 4 || !isLetterRun(last)) return false;
    // The last label is left out of this search, so "3.com" is no domain while "a3.com" is one.
    return std::any_of(labels.begin(), labels.end() - 1, [](std::string_view label) {
        return std::any_of(label.begin(), label.end(), isAsciiLetter);
    });
}

std::optional<std::string> parse_email(std::string_view text) {
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view local = text.substr(0, at);
    const std::string_view domain = text.substr(at + 1);
    if (local.empty() || domain.empty() || domain.find('@') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> words;
    for (const std::string_view piece : splitAt(local, '.')) {
        // An empty piece is pushed too, so this is false only for the first piece and each later
        // one gets its "dot"; joinNonEmpty drops the empty ones.
        if (!words.empty()) words.emplace_back("dot");
        words.push_back(render_label(piece, true, false));
    }
    return joinNonEmpty(words) + " at " + render_domain_path(domain, true);
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return std::nullopt;
    if (!isAsciiAlphanumeric(trimmed.front())) return std::nullopt;
    // A closing "/" may end a path, but a span such as «example.com.» with its full stop is turned
    // away.
    if (!isAsciiAlphanumeric(trimmed.back()) && trimmed.back() != '/') return std::nullopt;
    // Has to come before the white-space test, since «yes / no» is read with its parts trimmed,
    // while the address forms below allow no space.
    if (auto words = parse_slash_words(trimmed)) return words;
    if (hasWhiteSpace(trimmed)) return std::nullopt;
    if (auto ip = parse_ipv4(trimmed)) return ip;
    // Text with an "@" ends here even when parse_email gives nothing; it is not tried as a web
    // address.
    if (trimmed.find('@') != std::string_view::npos) return parse_email(trimmed);
    // The copy serves only the prefix tests. Lowering ASCII letters moves no byte, so an offset
    // found with it also fits the original text.
    const std::string lower = asciiLowercase(trimmed);
    for (const Scheme& scheme : SCHEMES) {
        if (!lower.starts_with(scheme.prefix)) continue;
        // "https:" has six characters, so this is 5 and the remainder starts at "://".
        const std::size_t colon = scheme.prefix.size() - 1;
        return std::string(scheme.word) + " " + render_remainder(trimmed.substr(colon), true);
    }
    if (lower.starts_with("www.")) return render_remainder(trimmed, true);
    if (is_bare_domain(trimmed)) return render_domain_path(trimmed, false);
    return std::nullopt;
}

}  // namespace textnorm::tn::electronic
