/*
 * Builds a repeatable sample of real sentences that hold numbers, taken from the manual pages,
 * help pages and message catalogues that installed dpkg packages list. selectSentences drives the
 * work: it collects the packages' file paths, hands a file's content to the troff, HTML or
 * catalogue reader according to its path, cuts the paragraphs into sentences, and keeps those that
 * pass the prose filter. Text that a troff or HTML reader cannot resolve is marked with one
 * control byte, and the paragraph holding it is dropped, so no sentence with a silent gap gets
 * through. Sentences are stored under a hash of their own text, which removes duplicates and makes
 * the choice independent of file order.
 */
#include "tests/textnorm/fst/grammars/realtext/RealTextSources.hpp"

#include <unicode/uchar.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "textnorm/Utf8.hpp"

namespace realtext {

namespace utf8 = textnorm::utf8;

namespace {

// A text shorter than the prefix gives a shorter substr, so the comparison fails without a length
// test.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
    // The length test must come first: the sizes are unsigned, and a longer suffix would make the
    // difference wrap to a huge position.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::u32string decoded(std::string_view text) {
    std::u32string out;
    // decode moves `at` past the character it read, so the loop header has no step of its own.
    for (std::size_t at = 0; at < text.size();) out.push_back(utf8::decode(text, at));
    return out;
}

std::string encoded(std::u32string_view text) {
    std::string out;
    for (const char32_t c : text) utf8::append(out, c);
    return out;
}

// The no-break, narrow no-break and ideographic spaces count here, while collapsed folds ASCII
// white space alone. A no-break space inside a text therefore survives, but one at its edge is
// trimmed.
bool isSpace(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == 0xA0 || c == 0x202F || c == 0x3000; }

std::string trimmed(std::string_view text) {
    // Trimming works on characters because the wider spaces take several bytes in UTF-8. A text of
    // nothing but spaces leaves first equal to last and gives an empty string.
    std::u32string chars = decoded(text);
    std::size_t first = 0;
    while (first < chars.size() && isSpace(chars[first])) ++first;
    std::size_t last = chars.size();
    while (last > first && isSpace(chars[last - 1])) --last;
    return encoded(std::u32string_view(chars).substr(first, last - first));
}

// Runs of white space made one space.
std::string collapsed(std::string_view text) {
    std::string out;
    // A run of white space is only remembered here and written when the next character arrives. A
    // leading run is dropped because `out` is still empty, and a trailing run because nothing
    // follows it.
    bool space = false;
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = utf8::decode(text, at);
        if (c == U' ' || c == U'\t' || c == U'\n' || c == U'\r') {
            space = true;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        utf8::append(out, c);
    }
    return out;
}

// ---- troff ----

// Marks an escape this reader does not resolve; a paragraph holding it is left out.
constexpr char unresolved = '\x01';

const std::map<std::string, std::string>& specialCharacters() {
    static const std::map<std::string, std::string> names = {
        {"em", "—"}, {"en", "–"}, {"lq", "“"}, {"rq", "”"}, {"oq", "‘"}, {"cq", "’"}, {"aq", "'"},
        {"dq", "\""}, {"bu", "•"}, {"co", "©"}, {"rg", "®"}, {"tm", "™"}, {"mu", "×"}, {"de", "°"},
        {"hy", "-"}, {"ti", "~"}, {"ha", "^"}, {">=", "≥"}, {"<=", "≤"}, {"Fo", "«"}, {"Fc", "»"},
        {"fo", "‹"}, {"fc", "›"}, {"Bq", "„"}, {"bq", "‚"}, {"-", "-"}, {"r!", "¡"}, {"r?", "¿"},
        {"a:", "ä"}, {"o:", "ö"}, {"u:", "ü"}, {"A:", "Ä"}, {"O:", "Ö"}, {"U:", "Ü"}, {"ss", "ß"},
        {"e'", "é"}, {"e`", "è"}, {"a`", "à"}, {"%", ""},    {"pl", "+"}, {"mi", "−"}, {"ua", "↑"},
        {"da", "↓"}, {"ra", "→"}, {"la", "←"}, {"sc", "§"}, {"ps", "¶"}, {"dg", "†"}, {"lh", "☜"},
        {"rh", "☞"}, {"Eu", "€"}, {"eu", "€"}, {"Po", "£"}, {"ct", "¢"}, {"Ye", "¥"}, {"12", "½"},
        {"14", "¼"}, {"34", "¾"}, {"+-", "±"}, {"bv", "|"}, {"ba", "|"}, {"rs", "\\"}, {"sl", "/"},
        {"at", "@"}, {"sh", "#"}, {"Do", "$"}, {"lB", "["}, {"rB", "]"}, {"lC", "{"}, {"rC", "}"},
        {"la", "⟨"}, {"ra", "⟩"}, {"ga", "`"}, {"aa", "´"}, {"ul", "_"}, {"or", "|"}, {"tno", "¬"},
        {"no", "¬"}, {"md", "·"}, {"pc", "·"}, {"S1", "¹"}, {"S2", "²"}, {"S3", "³"}, {"Lq", "“"}, {"Rq", "”"},
    };
    return names;
}

std::string special(const std::string& name) {
    const auto& names = specialCharacters();
    // A name may map to empty text, as "%" does; that counts as resolved and adds nothing, unlike
    // a name not found, which ends at the marker below.
    if (const auto found = names.find(name); found != names.end()) return found->second;
    // \[u00E9] and \[char233]
    if (name.size() >= 5 && name[0] == 'u') {
        try {
            std::string out;
            // The four characters after the u are read as hexadecimal: "u00E9" gives 0xE9, the
            // letter é. If they are not hexadecimal, stoul throws and the name is treated as
            // unresolved.
            utf8::append(out, static_cast<char32_t>(std::stoul(name.substr(1, 4), nullptr, 16)));
            return out;
        } catch (const std::exception&) {
        }
    }
    return std::string(1, unresolved);
}

// Reads a name after an escape: "(xx", "[name]" or one character.
std::string escapeName(std::string_view line, std::size_t& at) {
    // The name comes back without its brackets, and `at` is left just after it, so "(em" gives
    // "em" and moves three bytes on. An empty result means the line ended before a name.
    if (at >= line.size()) return {};
    if (line[at] == '(') {
        const std::string name(line.substr(at + 1, 2));
        // On a line cut short this can put `at` past the end; substr has already taken what there
        // was, and the callers test `at` against the size before they read again.
        at += 3;
        return name;
    }
    if (line[at] == '[') {
        const std::size_t end = line.find(']', at);
        if (end == std::string_view::npos) {
            // Without a closing bracket the extent of the name is unknown, so the rest of the line
            // is given up and the marker is returned in place of a name.
            at = line.size();
            return std::string(1, unresolved);
        }
        const std::string name(line.substr(at + 1, end - at - 1));
        at = end + 1;
        return name;
    }
    // One (possibly multi-byte) character.
    const std::size_t length = utf8::sequenceLength(static_cast<unsigned char>(line[at]));
    // The whole UTF-8 sequence is taken, since stopping after one byte would leave the rest of the
    // character behind in the text.
    const std::string name(line.substr(at, length));
    at += length;
    return name;
}

// A line of troff text with its escapes resolved.
std::string resolveEscapes(std::string_view line) {
    // Copies plain bytes and handles a backslash with the character after it. Escapes for layout
    // vanish, those for a character become that character, and an unknown one becomes the marker,
    // which later costs the whole paragraph. Multi-byte characters pass through byte by byte,
    // because none of their bytes can equal a backslash.
    std::string out;
    for (std::size_t at = 0; at < line.size();) {
        const char c = line[at];
        if (c != '\\') {
            out += c;
            ++at;
            continue;
        }
        if (at + 1 >= line.size()) break;  // a line that continues on the next one
        const char e = line[at + 1];
        at += 2;
        switch (e) {
        case '"':  // a comment to the end of the line
        case '#':
            return out;
        case 'f':
        case 'F':
            // The font name is read only to step over it; otherwise the B of «\fBname» would end
            // up in the text.
            escapeName(line, at);
            break;
        case 's': {
            // A size change may carry a sign and then a bracketed name or plain digits: «\s-1»,
            // «\s(12», «\s0». All of it is skipped, or its digits would look like numbers in the
            // sentence.
            if (at < line.size() && (line[at] == '+' || line[at] == '-')) ++at;
            if (at < line.size() && (line[at] == '(' || line[at] == '[')) {
                escapeName(line, at);
            } else {
                while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
            }
            break;
        }
        case '(':
        case '[': {
            // `at` already stands after the bracket, but escapeName needs to see the bracket to
            // know which form follows, so it steps back one byte.
            at -= 1;
            out += special(escapeName(line, at));
            break;
        }
        case '*': {
            // These are strings a page or macro package defines. The few names listed have a known
            // text; the definitions themselves are not read, so other names are unresolved.
            const std::string name = escapeName(line, at);
            if (name == "(lq" || name == "lq" || name == "Lq") {
                out += "“";
            } else if (name == "rq" || name == "Rq") {
                out += "”";
            } else if (name == "R") {
                out += "®";
            } else if (name == "Tm") {
                out += "™";
            } else {
                out += unresolved;
            }
            break;
        }
        case '-':
            out += '-';
            break;
        case '.':
            out += '.';
            break;
        case '\'':
            out += "´";
            break;
        case '`':
            out += "`";
            break;
        // Fixed-width and unbreakable spaces become a plain space, so collapsed can later merge
        // them with their neighbours.
        case ' ':
        case '~':
        case '0':
            out += ' ';
            break;
        // These print nothing or only shift position, so the letters on both sides join directly.
        case '&':
        case '%':
        case ':':
        case '/':
        case ',':
        case ')':
        case '|':
        case '^':
        case 'c':
        case 'd':
        case 'u':
        case 'r':
            break;
        default:
            // The letter after the backslash has been consumed, but arguments that may follow stay
            // in the output. That does no harm, because the marker removes the paragraph as a
            // whole.
            out += unresolved;
            break;
        }
    }
    return out;
}

// The arguments of a macro line, quotes respected.
std::vector<std::string> macroArguments(std::string_view rest) {
    // Arguments are split at blanks outside quotes, and a doubled quote inside quotes stands for
    // one quote: «"say ""hi""" now» gives «say "hi"» and «now». A quote left open runs to the end
    // of the line, and an empty quoted argument is kept as an empty string.
    std::vector<std::string> arguments;
    std::size_t at = 0;
    while (at < rest.size()) {
        while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t')) ++at;
        if (at >= rest.size()) break;
        std::string argument;
        if (rest[at] == '"') {
            ++at;
            while (at < rest.size()) {
                // The doubled quote has to be tested before the closing one, or the first quote of
                // the pair would end the argument.
                if (rest[at] == '"') {
                    if (at + 1 < rest.size() && rest[at + 1] == '"') {
                        argument += '"';
                        at += 2;
                        continue;
                    }
                    ++at;
                    break;
                }
                argument += rest[at++];
            }
        } else {
            while (at < rest.size() && rest[at] != ' ' && rest[at] != '\t') argument += rest[at++];
        }
        arguments.push_back(argument);
    }
    return arguments;
}

// ---- HTML ----

std::string resolveEntities(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] != '&') {
            out += text[at++];
            continue;
        }
        const std::size_t end = text.find(';', at);
        // An ampersand with no semicolon close by is ordinary text, as in «R&D», and is copied as
        // it is. The limit keeps a semicolon much later in the sentence from being taken for the
        // end of an entity.
        if (end == std::string_view::npos || end - at > 10) {
            out += text[at++];
            continue;
        }
        const std::string_view name = text.substr(at + 1, end - at - 1);
        static const std::map<std::string_view, std::string_view> named = {
            {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\u00A0"}};
        // Unknown names become the marker, so htmlParagraphs leaves the paragraph out rather than
        // show a reading test a sentence with a hole.
        if (const auto found = named.find(name); found != named.end()) {
            out += found->second;
        } else if (!name.empty() && name[0] == '#') {
            try {
                const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
                // The digits start after «#» or «#x»: «&#233;» is read in base 10 and «&#xE9;» in
                // base 16, and both give é. Missing or oversized digits make stoul throw.
                const auto value = std::stoul(std::string(name.substr(hex ? 2 : 1)), nullptr, hex ? 16 : 10);
                utf8::append(out, static_cast<char32_t>(value));
            } catch (const std::exception&) {
                out += unresolved;
            }
        } else {
            out += unresolved;
        }
        at = end + 1;
    }
    return out;
}

bool isInlineTag(std::string_view name) {
    // Tags that stand inside running text. htmlParagraphs ends a paragraph at a tag that is not in
    // this set, so an inline tag missing here would cut sentences in two.
    static const std::set<std::string_view> inlineTags = {"a", "span", "em", "strong", "b", "i", "u", "sub", "sup",
                                                          "small", "big", "code", "kbd", "var", "abbr", "tt"};
    return inlineTags.count(name) > 0;
}

// ---- sentences ----

bool isSentenceMark(char32_t c, Script script) {
    // In unspaced scripts only the full-width marks end a sentence; an ASCII point there mostly
    // belongs to a number, a file name or Latin text.
    if (script == Script::unspaced) return c == U'。' || c == U'！' || c == U'？';
    return c == U'.' || c == U'!' || c == U'?' || (script == Script::devanagari && c == U'।');
}

bool isClosingMark(char32_t c) {
    // The guillemets appear both here and among the opening marks, because languages use them in
    // opposite directions: «so» in French, »so« in German. The straight double quote is in both
    // for the same reason.
    return c == U')' || c == U']' || c == U'"' || c == U'\'' || c == U'”' || c == U'’' || c == U'»' || c == U'«' ||
           c == U'」' || c == U'』' || c == U'）';
}

bool isOpeningMark(char32_t c) {
    return c == U'(' || c == U'[' || c == U'"' || c == U'“' || c == U'„' || c == U'«' || c == U'»' || c == U'‘' ||
           c == U'¿' || c == U'¡';
}

bool isCjk(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF);
}
bool isKana(char32_t c) { return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF); }
bool isDevanagari(char32_t c) { return c >= 0x0900 && c <= 0x097F; }
// Letters below U+0250 cover the basic, supplement and extended Latin blocks, so accented letters
// of German, Spanish and French count.
bool isLatin(char32_t c) { return (c < 0x250 && u_isalpha(static_cast<UChar32>(c))); }

std::uint64_t fnv1a(std::string_view bytes) {
    // The xor comes before the multiplication, as FNV-1a requires, and the product wraps in
    // unsigned arithmetic. Changing anything here gives sentences other keys and so selects
    // another sample.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char b : bytes) {
        // The cast keeps bytes from 0x80 up from being sign-extended where char is signed, which
        // would give different keys on different platforms.
        hash ^= static_cast<unsigned char>(b);
        hash *= 1099511628211ULL;
    }
    return hash;
}

}  // namespace

// GoogleTest finds this function by its name and argument type and uses it to show a corpus as its
// language instead of as raw bytes.
void PrintTo(const Corpus& corpus, std::ostream* out) { *out << corpus.language; }

const std::vector<Corpus>& corpora() {
    // The English prefix has no final slash, so it matches the section directories such as man1
    // but not the translated trees such as /usr/share/man/de/. The order of the fields must match
    // Corpus.
    static const std::vector<Corpus> all = {
        {"en", Script::spaced, {"manpages"}, "/usr/share/man/man", "", false},
        {"de", Script::spaced, {"manpages-de"}, "/usr/share/man/de/", "", false},
        {"es", Script::spaced, {"manpages-es"}, "/usr/share/man/es/", "", false},
        {"fr", Script::spaced, {"manpages-fr"}, "/usr/share/man/fr/", "", false},
        {"hi", Script::devanagari, {"libreoffice-help-hi", "libreoffice-l10n-hi"}, "", "/usr/share/libreoffice/help/hi/", true},
        {"ja", Script::unspaced, {"manpages-ja"}, "/usr/share/man/ja/", "", false},
        {"zh", Script::unspaced, {"manpages-zh"}, "/usr/share/man/zh_CN/", "", false},
    };
    return all;
}

std::optional<std::vector<std::string>> installedFiles(const std::string& package) {
    // dpkg names the list of some packages with their architecture, so the plain name is tried
    // first and then the qualified ones. The first list that opens is used.
    for (const std::string& name : {package, package + ":all", package + ":amd64", package + ":arm64"}) {
        std::ifstream list("/var/lib/dpkg/info/" + name + ".list");
        if (!list) continue;
        std::vector<std::string> files;
        for (std::string line; std::getline(list, line);) files.push_back(line);
        return files;
    }
    // No value means that no list could be opened; a list that opens but is empty gives an empty
    // vector, which selectSentences does not report as a missing package.
    return std::nullopt;
}

std::string readFile(const std::string& path) {
    gzFile file = gzopen(path.c_str(), "rb");  // reads plain files as they are
    // A file that cannot be opened looks the same to the caller as an empty one and simply adds no
    // sentences.
    if (file == nullptr) return {};
    std::string content;
    std::array<char, 65536> buffer{};
    for (;;) {
        const int read = gzread(file, buffer.data(), static_cast<unsigned>(buffer.size()));
        // gzread gives 0 at the end and a negative number on an error. Both stop the loop, and
        // what was read up to then is returned.
        if (read <= 0) break;
        content.append(buffer.data(), static_cast<std::size_t>(read));
    }
    gzclose(file);
    return content;
}

std::vector<std::string> manPageParagraphs(std::string_view troff) {
    // Reads line by line and gathers text in `paragraph` until something breaks the flow, when
    // flush stores it. Lines that start with a control character are macros: some add words, some
    // leave the flow alone, some start a block to skip, and the rest break the paragraph. Nothing
    // is filtered for unresolved escapes until the end.
    std::vector<std::string> paragraphs;
    std::string paragraph;
    const auto flush = [&] {
        // A paragraph that is empty after trimming is not stored, so several breaks in a row are
        // harmless.
        const std::string text = trimmed(collapsed(paragraph));
        if (!text.empty()) paragraphs.push_back(text);
        paragraph.clear();
    };
    const auto append = [&](const std::string& text) {
        // Source lines of one paragraph are joined by a space, because troff fills text across
        // line ends.
        if (!paragraph.empty()) paragraph += ' ';
        paragraph += text;
    };
    std::string skipUntil;  // the macro that ends a block left out
    bool skipNextLine = false;
    std::istringstream lines{std::string(troff)};
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const bool control = !line.empty() && (line[0] == '.' || line[0] == '\'');
        std::string name;
        std::string rest;
        if (control) {
            std::size_t at = 1;
            while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
            const std::size_t start = at;
            while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
            // Blanks may stand between the control character and the name, so «.  SH NAME» is read
            // with the name «SH» and the rest « NAME».
            name = line.substr(start, at - start);
            rest = at < line.size() ? line.substr(at) : std::string();
        }
        // This comes before every other test, so that text and macros inside a skipped block have
        // no effect. A block whose end is not met leaves out the remainder of the page.
        if (!skipUntil.empty()) {
            if (control && name == skipUntil) skipUntil.clear();
            continue;
        }
        if (skipNextLine) {
            skipNextLine = false;
            continue;
        }
        if (!control) {
            if (line.find_first_not_of(" \t") == std::string::npos) {
                // A blank line ends the paragraph, as it does when troff sets the page.
                flush();
            } else if (line[0] == ' ' || line[0] == '\t') {
                flush();  // an indented line is preformatted
            } else {
                append(resolveEscapes(line));
            }
            continue;
        }
        // Comment lines and a lone control character are passed over without a flush, so a comment
        // in the middle of a sentence does not split it.
        if (startsWith(name, "\\\"") || name.empty()) continue;
        if (name == "TS") {
            flush();
            // Tables are skipped whole, since their cells are not sentences.
            skipUntil = "TE";
        } else if (name == "nf" || name == "EX") {
            flush();
            skipUntil = name == "nf" ? "fi" : "EE";
        } else if (name == "de" || name == "de1" || name == "am" || name == "ig") {
            flush();
            skipUntil = "..";
        } else if (name == "TP" || name == "TQ") {
            flush();
            // The line after this macro is the tag of a list item, such as an option name. It is
            // dropped whether it is text or a macro, so it does not run into the description that
            // follows.
            skipNextLine = true;
        } else if (name == "B" || name == "I" || name == "SM" || name == "SB") {
            // Without arguments the text comes on the next line, read as it is.
            std::string joined;
            // The arguments of a one-font macro are words, so they are joined by spaces. With
            // none, nothing is added and the flow goes on to the next line.
            for (const std::string& argument : macroArguments(rest)) joined += (joined.empty() ? "" : " ") + argument;
            if (!joined.empty()) append(resolveEscapes(joined));
        } else if (name == "BR" || name == "BI" || name == "IB" || name == "IR" || name == "RB" || name == "RI") {
            std::string joined;
            // These macros alternate two fonts and set their arguments without a gap: «.BR printf
            // (3),» gives «printf(3),».
            for (const std::string& argument : macroArguments(rest)) joined += argument;
            append(resolveEscapes(joined));
        } else if (name == "UR" || name == "UE" || name == "MT" || name == "ME" || name == "ft" || name == "ne" ||
                   name == "hy" || name == "nh" || name == "ad" || name == "na" || name == "ds" || name == "nr" ||
                   name == "if" || name == "ie" || name == "el" || name == "so" || name == "cs" || name == "ss") {
            // Links and settings: no break in the running text.
        } else {
            // The words on such a line are not kept, so headings and titles do not become
            // sentences.
            flush();  // paragraphs, headings, indents, breaks, spacing, titles, anything unknown
        }
    }
    flush();
    // The check covers the whole paragraph, because an escape left unresolved may have belonged to
    // any sentence in it.
    std::vector<std::string> resolved;
    for (std::string& text : paragraphs) {
        if (text.find(unresolved) == std::string::npos) resolved.push_back(std::move(text));
    }
    return resolved;
}

std::vector<std::string> htmlParagraphs(std::string_view html) {
    // Text outside tags is gathered, and a tag that is not inline ends the paragraph. Comments and
    // declarations have an empty tag name here and so break it too.
    std::vector<std::string> paragraphs;
    std::string paragraph;
    const auto flush = [&] {
        // Entities are resolved only after the tags have been cut away; done earlier, «&lt;» would
        // turn into a bracket and be parsed as a tag.
        const std::string text = trimmed(collapsed(resolveEntities(paragraph)));
        if (!text.empty() && text.find(unresolved) == std::string::npos) paragraphs.push_back(text);
        paragraph.clear();
    };
    for (std::size_t at = 0; at < html.size();) {
        if (html[at] != '<') {
            paragraph += html[at++];
            continue;
        }
        const std::size_t end = html.find('>', at);
        // A bracket that is not closed ends the reading, and the final flush still stores the text
        // before it.
        if (end == std::string_view::npos) break;
        std::string_view tag = html.substr(at + 1, end - at - 1);
        at = end + 1;
        const bool closing = !tag.empty() && tag[0] == '/';
        if (closing) tag.remove_prefix(1);
        std::size_t nameEnd = 0;
        while (nameEnd < tag.size() && std::isalnum(static_cast<unsigned char>(tag[nameEnd])) != 0) ++nameEnd;
        // The name stops at the first character that is not a letter or digit, so «h2 class=...»
        // gives «h2», and it is lowered for the comparisons below.
        std::string name(tag.substr(0, nameEnd));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!closing && (name == "script" || name == "style")) {
            const std::size_t close = html.find("</" + name, at);
            // Reading resumes at the closing tag itself, which then passes through the normal path
            // and breaks the paragraph. If none is found, the rest of the page is skipped.
            at = close == std::string_view::npos ? html.size() : close;
            continue;
        }
        if (!isInlineTag(name)) flush();
    }
    flush();
    return paragraphs;
}

std::vector<std::string> messageCatalogueTexts(std::string_view catalogue) {
    // Reads four bytes in the machine's own order and reverses them on request. It throws when
    // they would pass the end, which lets the table walk below go without bounds checks of its
    // own; memcpy is used because the offset need not be aligned.
    const auto word = [&](std::size_t offset, bool swap) -> std::uint32_t {
        if (offset + 4 > catalogue.size()) throw std::runtime_error("message catalogue ends early");
        std::uint32_t value = 0;
        std::memcpy(&value, catalogue.data() + offset, 4);
        return swap ? __builtin_bswap32(value) : value;
    };
    std::vector<std::string> texts;
    try {
        const std::uint32_t magic = word(0, false);
        // The magic number with its bytes reversed shows that the catalogue was written in the
        // other byte order, so the later words must be swapped. Any other value is not a catalogue
        // and gives no texts.
        const bool swap = magic == 0xde120495U;
        if (!swap && magic != 0x950412deU) return texts;
        const std::uint32_t count = word(8, swap);
        const std::uint32_t translations = word(16, swap);
        for (std::uint32_t i = 0; i < count; ++i) {
            // Each entry of the translation table takes eight bytes, the length and then the
            // offset of its text: entry 2 starts 16 bytes into the table.
            const std::uint32_t length = word(translations + 8 * i, swap);
            const std::uint32_t offset = word(translations + 8 * i + 4, swap);
            // One side is widened to size_t before adding, so that two large 32-bit values cannot
            // wrap and pass the test.
            if (std::size_t{offset} + length > catalogue.size()) break;
            std::string_view text = catalogue.substr(offset, length);
            if (i == 0 && count > 0 && text.find("Content-Type") != std::string_view::npos) continue;  // the header
            while (!text.empty()) {
                // Plural forms share one entry, separated by zero bytes, and each becomes a text
                // of its own.
                const std::size_t end = text.find('\0');
                texts.emplace_back(text.substr(0, end));
                if (end == std::string_view::npos) break;
                text.remove_prefix(end + 1);
            }
        }
    } catch (const std::runtime_error&) {
    }
    // A catalogue that ends early still gives the texts read before the break.
    return texts;
}

std::vector<std::string> sentencesOf(std::string_view paragraph, Script script) {
    // A sentence runs from `start` to a mark that passes the tests below, with the marks and
    // closing signs right after it. In «Use 3.5 here. Then stop.» the point in 3.5 is followed by
    // no space and is passed over, while the one after «here» is followed by a space and a capital
    // and cuts.
    const std::u32string chars = decoded(paragraph);
    std::vector<std::string> sentences;
    std::size_t start = 0;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (!isSentenceMark(chars[i], script)) continue;
        std::size_t end = i + 1;
        while (end < chars.size() && (isSentenceMark(chars[end], script) || isClosingMark(chars[end]))) ++end;
        if (script != Script::unspaced) {
            // In spaced scripts a mark inside a number, a file name or an abbreviation such as
            // «e.g.» has more text directly after it.
            if (end < chars.size() && !isSpace(chars[end])) continue;
            std::size_t next = end;
            while (next < chars.size() && isSpace(chars[next])) ++next;
            if (next < chars.size()) {
                const auto c = static_cast<UChar32>(chars[next]);
                // A lower-case letter after the space suggests an abbreviation, so the sentence
                // goes on. Devanagari has no case, so any of its characters may begin a sentence.
                if (!u_isupper(c) && !isOpeningMark(chars[next]) && !u_isdigit(c) && !isDevanagari(chars[next])) continue;
            }
        }
        sentences.push_back(trimmed(encoded(std::u32string_view(chars).substr(start, end - start))));
        start = end;
        // The loop adds one, so the search resumes at `end` and the marks already taken are not
        // seen as a second sentence.
        i = end - 1;
    }
    // Text after the last cut is kept even without an end mark; isProseWithDigitsIn decides later
    // whether it is good enough.
    const std::string rest = trimmed(encoded(std::u32string_view(chars).substr(std::min(start, chars.size()))));
    if (!rest.empty()) sentences.push_back(rest);
    return sentences;
}

namespace {

// How many of `words` are short function words of `language` («the», «der», «la»).
std::size_t functionWords(const std::vector<std::string>& words, std::string_view language) {
    static const std::map<std::string_view, std::set<std::string_view>> lists = {
        {"en", {"the", "is", "are", "and", "of", "to", "in", "that", "this", "for", "with", "be", "by", "it", "as", "on",
                "an", "or", "not", "from"}},
        {"de", {"der", "die", "das", "und", "ist", "nicht", "mit", "von", "den", "ein", "eine", "für", "auf", "zu", "im",
                "sich", "werden", "wird", "dem", "des"}},
        {"es", {"el", "la", "los", "las", "de", "que", "y", "en", "es", "un", "una", "por", "con", "para", "se", "del",
                "al", "no"}},
        {"fr", {"le", "la", "les", "de", "des", "et", "est", "un", "une", "en", "pour", "que", "qui", "dans", "par",
                "sur", "du", "au", "ne", "pas"}},
    };
    const auto list = lists.find(language);
    // A language without a list counts as having no function words, which matters where the counts
    // are compared below.
    if (list == lists.end()) return 0;
    std::size_t count = 0;
    // Repeated words count each time. The lists are in lower case, so the caller has to lower the
    // words first.
    for (const std::string& word : words) count += list->second.count(word);
    return count;
}

bool isProseWithDigitsIn(std::string_view sentence, Script script, std::string_view language) {
    // Any of these marks a sentence as code, markup or a placeholder. The list also holds the byte
    // for unresolved text, which catches it in catalogue texts that no paragraph reader has
    // checked.
    static constexpr std::string_view code[] = {"\\", "{", "}", "<", ">", "|", "=", "_", "*", "^", "`", "$(", "${", "::",
                                                "->", "&&", "0x", "[", "]", "~", "\x01", "\u00AD"};
    for (const std::string_view token : code) {
        if (sentence.find(token) != std::string_view::npos) return false;
    }
    const std::u32string chars = decoded(sentence);
    // The limits count characters, not bytes, so they mean the same for Latin and Japanese text.
    if (chars.size() < 12 || chars.size() > 280) return false;
    std::size_t digits = 0;
    std::size_t letters = 0;
    std::size_t own = 0;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        const auto u = static_cast<UChar32>(c);
        if (u_isdigit(u)) ++digits;
        // printf directives («%d», «%1$s») and placeholders («$1», «%1»).
        if ((c == U'%' || c == U'$') && i + 1 < chars.size()) {
            // A percent or dollar sign directly before a letter or digit rejects the sentence, so
            // «$5» is turned away along with «$1», while «50 %» and «50%.» pass.
            const auto next = static_cast<UChar32>(chars[i + 1]);
            if (u_isalpha(next) || u_isdigit(next)) return false;
        }
        // Both `letters` and `own` count alphabetic characters only; digits, marks and combining
        // vowel signs do not affect the shares worked out below.
        if (!u_isalpha(u)) continue;
        ++letters;
        const bool inScript = script == Script::spaced       ? isLatin(c)
                              : script == Script::devanagari ? isDevanagari(c)
                                                             : (isCjk(c) || isKana(c));
        if (inScript) ++own;
    }
    if (digits == 0 || letters < 6) return false;
    // A sentence that is mostly digits is a table row or a list of values, not prose.
    if (digits * 2 > letters) return false;
    // Unspaced scripts: at least a third of the letters in the script (Latin names and commands
    // are common); Hindi, whose help pages name the menus in English: half; the others: most.
    if (script == Script::unspaced) return own * 3 >= letters;
    // Written as products to avoid fractions: of 20 letters, a Hindi sentence needs 10 in
    // Devanagari and a spaced one 15 in Latin.
    if (script == Script::devanagari ? own * 2 < letters : own * 4 < letters * 3) return false;

    std::vector<std::string> words;
    std::string word;
    for (const char32_t c : chars) {
        if (isSpace(c)) {
            // A moved-from string has no defined content, so the clear on the next line is needed
            // before the word is used again.
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else if (u_isalpha(static_cast<UChar32>(c))) {
            // Digits and marks are left out without ending the word, so «3.5» adds no word and
            // «it's» becomes «its».
            utf8::append(word, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    if (script == Script::devanagari) return words.size() >= 3;
    std::size_t end = chars.size();
    while (end > 0 && isClosingMark(chars[end - 1])) --end;
    // Only spaced scripts get this far. Closing marks are stepped over first, so that «(see page
    // 3.)» still counts as ending in a point; a final colon is accepted as well.
    if (words.size() < 4 || end == 0 || (!isSentenceMark(chars[end - 1], script) && chars[end - 1] != U':')) return false;
    // Translated pages may hold passages still in English, so a sentence with more English
    // function words than words of its own language is rejected. A tie passes, which lets through
    // short sentences that have neither.
    return language == "en" || language.empty() || functionWords(words, "en") <= functionWords(words, language);
}

}  // namespace

bool isProseWithDigits(std::string_view sentence, Script script, std::string_view language) {
    return isProseWithDigitsIn(sentence, script, language);
}

std::string sentenceKey(std::string_view sentence) {
    static constexpr char hex[] = "0123456789abcdef";
    std::uint64_t hash = fnv1a(sentence);
    std::string key(16, '0');
    // The lowest four bits go to the last place and the loop works leftwards, so a hash of 0xAB
    // gives fourteen zeros and then «ab». With the leading zeros kept, sorting the strings sorts
    // the hashes.
    for (int i = 15; i >= 0; --i) {
        key[static_cast<std::size_t>(i)] = hex[hash & 0xFU];
        hash >>= 4;
    }
    return key;
}

Selection selectSentences(const Corpus& corpus, std::size_t limit) {
    Selection selection;
    std::vector<std::string> files;
    for (const std::string& package : corpus.packages) {
        const auto installed = installedFiles(package);
        if (!installed) {
            // A package that is not installed is noted and the others are still read, so the
            // caller can tell a thin sample from a missing source.
            selection.missingPackages.push_back(package);
            continue;
        }
        files.insert(files.end(), installed->begin(), installed->end());
    }
    std::sort(files.begin(), files.end());
    std::map<std::string, std::string> byKey;
    const auto take = [&](const std::vector<std::string>& paragraphs) {
        for (const std::string& paragraph : paragraphs) {
            for (std::string& sentence : sentencesOf(paragraph, corpus.script)) {
                if (!isProseWithDigits(sentence, corpus.script, corpus.language)) continue;
                // emplace keeps the entry already stored under a key, so a sentence repeated
                // across pages counts once.
                byKey.emplace(sentenceKey(sentence), std::move(sentence));
            }
        }
    };
    for (const std::string& file : files) {
        // The test for an empty prefix has to be there, because startsWith accepts every path for
        // an empty one.
        if (!corpus.manPages.empty() && startsWith(file, corpus.manPages) && endsWith(file, ".gz")) {
            take(manPageParagraphs(readFile(file)));
        } else if (!corpus.helpPages.empty() && startsWith(file, corpus.helpPages) && endsWith(file, ".html")) {
            take(htmlParagraphs(readFile(file)));
        } else if (corpus.messageCatalogues && endsWith(file, ".mo")) {
            take(messageCatalogueTexts(readFile(file)));
        }
    }
    // Counted before the limit is applied, so it tells how many different sentences there were to
    // choose from.
    selection.candidates = byKey.size();
    // The map runs in key order, which scatters the choice over all files and gives the same
    // result on each run with the same texts. When the texts change a little, most of the chosen
    // sentences stay. The sentences are moved out, so the map is of no further use.
    for (auto& [key, sentence] : byKey) {
        if (selection.sentences.size() >= limit) break;
        selection.sentences.push_back(std::move(sentence));
    }
    return selection;
}

}  // namespace realtext
