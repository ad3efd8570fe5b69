/*
 * Corrects text by a list of search and replacement pairs, using ICU regular expressions. The list
 * and the text are both decoded to UTF-16, the list is parsed line by line into rules, and each
 * rule is compiled into a whole-word pattern and run over the result of the rule before it. The
 * outcome is encoded as UTF-8 again. Where decoding fails or no rule is left, the caller gets its
 * text back as it came; a rule whose pattern fails is passed over.
 */
#include "tamberlo/core/Vocabulary.hpp"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "sonwright/shared/IcuStrings.hpp"
#include "tamberlo/core/AtomicFile.hpp"
#include "tamberlo/core/SupportFolders.hpp"

namespace tamberlo {
namespace {

// The text as UTF-16, or nullopt when it is not valid UTF-8.
std::optional<icu::UnicodeString> decodeUtf8(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // The first pass only measures: for text that is not empty it reports a buffer overflow, which
    // is expected here, while invalid UTF-8 gives another failure.
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    icu::UnicodeString result;
    status = U_ZERO_ERROR;
    // One unit more than the text leaves room for the terminating NUL. The string cannot be used
    // until releaseBuffer() sets its length.
    UChar* buffer = result.getBuffer(length + 1);
    u_strFromUTF8(buffer, length + 1, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
    result.releaseBuffer(U_SUCCESS(status) ? length : 0);
    if (U_FAILURE(status)) return std::nullopt;
    return result;
}

// The separators include the no-break space; line ends are not blanks.
bool isBlank(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

// Spaces and tabs (the Unicode space separators and the tab) off both ends.
icu::UnicodeString trimBlanks(const icu::UnicodeString& text) {
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && isBlank(text.char32At(start))) start = text.moveIndex32(start, 1);
    while (end > start) {
        const int32_t previous = text.moveIndex32(end, -1);
        if (!isBlank(text.char32At(previous))) break;
        end = previous;
    }
    return icu::UnicodeString(text, start, end - start);
}

// The search text with every character that means something in a pattern quoted, so that the
// list cannot smuggle regular expressions in.
icu::UnicodeString quotedLiteral(const icu::UnicodeString& text) {
    static const icu::UnicodeString special(u"\\^$.|?*+()[]{}");
    icu::UnicodeString result;
    for (int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        // The ASCII test comes first because the cast to one UTF-16 unit would cut a larger code
        // point. As an example, c++ becomes c\+\+.
        if (c < 0x80 && special.indexOf(static_cast<UChar>(c)) >= 0) result.append(u'\\');
        result.append(c);
        i = text.moveIndex32(i, 1);
    }
    return result;
}

struct Rule {
    icu::UnicodeString search;
    icu::UnicodeString replacement;
};

std::vector<Rule> parseRules(const icu::UnicodeString& content) {
    std::vector<Rule> rules;
    static const icu::UnicodeString separator(u"=>");
    int32_t start = 0;
    // The last line needs no newline: its end is the content's length, so the next start lies one
    // past it and ends the loop.
    while (start <= content.length()) {
        int32_t end = content.indexOf(u'\n', start);
        if (end < 0) end = content.length();
        icu::UnicodeString line(content, start, end - start);
        start = end + 1;
        // A file saved with CRLF line ends reads like one with LF.
        if (line.endsWith(u"\r")) line.truncate(line.length() - 1);
        line = trimBlanks(line);
        if (line.isEmpty() || line.startsWith(u"#")) continue;
        const int32_t at = line.indexOf(separator);
        // A line must hold exactly one separator, so "a => b => c" is skipped whole.
        if (at < 0 || line.indexOf(separator, at + separator.length()) >= 0) continue;
        Rule rule{trimBlanks(icu::UnicodeString(line, 0, at)),
                  trimBlanks(icu::UnicodeString(line, at + separator.length()))};
        // An empty search would match between characters. An empty replacement is kept, and such a
        // rule deletes the word.
        if (rule.search.isEmpty()) continue;
        rules.push_back(std::move(rule));
    }
    return rules;
}

// Every whole-word, case-insensitive match of the rule's search text replaced by its
// replacement, inserted as written.
icu::UnicodeString applyRule(const Rule& rule, const icu::UnicodeString& text) {
    // Lookarounds are used rather than \b so that a search ending in a sign, such as c++, still
    // matches before a space. They consume nothing, so both words in "klod klod" are found, but
    // "klodens" is left alone.
    const icu::UnicodeString pattern =
        icu::UnicodeString(u"(?<![\\p{L}\\p{N}])") + quotedLiteral(rule.search) + u"(?![\\p{L}\\p{N}])";
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(pattern, UREGEX_CASE_INSENSITIVE, status));
    if (U_FAILURE(status)) return text;
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(text, status));
    if (U_FAILURE(status)) return text;
    icu::UnicodeString result;
    int32_t copied = 0;
    while (matcher->find(status) && U_SUCCESS(status)) {
        const int32_t matchStart = matcher->start(status);
        const int32_t matchEnd = matcher->end(status);
        if (U_FAILURE(status)) return text;
        result.append(text, copied, matchStart - copied).append(rule.replacement);
        copied = matchEnd;
    }
    // A failed search also ends the loop, so the half-built result is dropped for the unchanged
    // text.
    if (U_FAILURE(status)) return text;
    result.append(text, copied, text.length() - copied);
    return result;
}

std::optional<std::string> readFile(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad()) return std::nullopt;
    return content;
}

}  // namespace

const std::string& Vocabulary::defaultContent() {
    static const std::string content =
        "# Tamberlo \u2013 ordlista\n"
        "# En rad per ord: det Lentavo hör => så ska det stavas.\n"
        "# Rader som börjar med # ignoreras. Spara filen, så gäller den direkt.\n"
        "\n"
        "claud => Claude\n"
        "klod => Claude\n"
        "chat gpt => ChatGPT\n"
        "linked in => LinkedIn";
    return content;
}

std::filesystem::path Vocabulary::file() { return SupportFolders::appSupport() / fileName; }

void Vocabulary::ensureFile() { ensureFile(file()); }

void Vocabulary::ensureFile(const std::filesystem::path& file) {
    std::error_code error;
    // When existence cannot be determined, nothing is written, so a file that may be there is not
    // replaced.
    if (std::filesystem::exists(file, error) || error) return;
    std::filesystem::create_directories(file.parent_path(), error);
    AtomicFile::write(file, defaultContent());  // best effort: without the file there are no rules
}

std::string Vocabulary::apply(std::string_view text) { return apply(text, file()); }

std::string Vocabulary::apply(std::string_view text, const std::filesystem::path& file) {
    const auto content = readFile(file);
    if (!content) return std::string(text);
    return applyRules(text, *content);
}

std::string Vocabulary::applyRules(std::string_view text, std::string_view content) {
    const auto decodedContent = decodeUtf8(content);
    auto current = decodeUtf8(text);
    if (!decodedContent || !current) return std::string(text);
    const auto rules = parseRules(*decodedContent);
    if (rules.empty()) return std::string(text);
    // Order matters: "a => b" followed by "b => c" turns a into c, while the reverse order gives
    // b.
    for (const auto& rule : rules) *current = applyRule(rule, *current);
    return sonwright::utf8String(*current);
}

}  // namespace tamberlo
