/*
 * Turns the text form of a MIL program into a Program tree by recursive descent. A small lexer
 * keeps one current token, and each grammar method tests that token, consumes what belongs to it
 * and calls the methods for the parts nested inside. Numbers take the most care: integers keep all
 * 64 bits, and a float literal also records on which side of its double the spelled value lies, so
 * that a later conversion to a narrower type need not round twice. The parser checks form only:
 * variable and operation names are stored as spelled, and a BLOBFILE value stays a path and an
 * offset. The first error throws a MilError of kind syntaxError, with source, line and column, and
 * ends the parse.
 */
#include "coreml/mil/ProgramParser.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <limits>
#include <string>

#include "coreml/mil/MilError.hpp"
#include "platform/ScopeExit.hpp"

namespace coreml {
namespace {

// One lexical unit. A default Token is an end token with empty text, which is what advance()
// starts from. A signed inf or nan arrives as a number, an unsigned one as an identifier, so
// number() has to accept both.
struct Token {
    enum class Kind { identifier, number, string, punct, end };
    Kind kind = Kind::end;
    std::string text;  // identifier, number spelling, unescaped string, or punctuation
    // Start of the token, counted from 1. Columns count bytes, so a multi-byte character inside a
    // string moves the column by more than one.
    SourceLocation location;
};

bool isIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// '@' may continue an identifier but not start one.
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9') || c == '@'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An unsigned float spelling (without its 0x) as 0.d₁d₂… · base^exponent, d₁ nonzero and no
// zeros at the end, in base 10 for decimal spellings and in base 2 for hexadecimal ones (four
// digits a hex digit); no digits for zero. Two of them compare as numbers without rounding.
struct SpelledDigits {
    std::string digits;
    std::int64_t exponent = 0;
};

// Expects a spelling without sign or 0x. Decimal 12.50e1 collects digits 1250 with the point after
// 2, so exponent 1 + 2 - 0 = 3 and digits 125: 0.125 · 10^3. Hexadecimal 1.8p1 collects bits
// 00011000 with the point after 4 and the first 1 at index 3, so exponent 1 + 4 - 3 = 2 and digits
// 11: binary 0.11 · 2^2 = 3.
SpelledDigits spelledDigits(std::string_view body, bool hex) {
    // In hexadecimal 'e' is a digit, so only 'p' can start the exponent there.
    const std::size_t mark = body.find_first_of(hex ? "pP" : "eE");
    SpelledDigits s;
    if (mark != std::string_view::npos) {
        std::string_view digits = body.substr(mark + 1);
        const bool negative = !digits.empty() && digits[0] == '-';
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
        // Saturates far beyond any double's exponent, so that no spelling can overflow it.
        for (const char c : digits) s.exponent = std::min<std::int64_t>(s.exponent * 10 + (c - '0'), std::int64_t{1} << 40);
        if (negative) s.exponent = -s.exponent;
    }
    // Number of collected digits before the point. For hexadecimal it counts bits, which matches
    // an exponent that is a power of two.
    std::size_t point = std::string_view::npos;
    for (const char c : body.substr(0, mark)) {
        if (c == '.') {
            point = s.digits.size();
        } else if (!hex) {
            s.digits += c;
        } else {
            // Setting bit 0x20 lowers a letter, so 'B' and 'b' both give 11 and append 1011.
            const int value = isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
            for (int bit = 3; bit >= 0; --bit) s.digits += (value >> bit & 1) != 0 ? '1' : '0';
        }
    }
    // A spelling without a point has it after its last digit.
    if (point == std::string_view::npos) point = s.digits.size();
    const std::size_t first = s.digits.find_first_not_of('0');
    // Zero drops its exponent as well, so 0e5 and 0.0 give the same result.
    if (first == std::string::npos) return {};
    // Moves the point to just before the first nonzero digit. For 0.05 the digits are 005, the
    // point is at 1 and the first nonzero digit at 2, so the exponent becomes -1: 0.5 · 10^-1.
    s.exponent += static_cast<std::int64_t>(point) - static_cast<std::int64_t>(first);
    s.digits = s.digits.substr(first, s.digits.find_last_not_of('0') + 1 - first);
    return s;
}

// Returns -1, 0 or 1. Both sides must come from spelledDigits with the same base. As the first
// digit is nonzero, the larger exponent is the larger number; with equal exponents, text order is
// numeric order, and a longer string beats its own prefix (125 over 12) because no trailing zeros
// are left.
int compareSpelled(const SpelledDigits& a, const SpelledDigits& b) {
    // Zero has no digits and would otherwise be compared by its exponent of 0, which would place
    // it above 0.05.
    if (a.digits.empty() || b.digits.empty()) return static_cast<int>(!a.digits.empty()) - static_cast<int>(!b.digits.empty());
    if (a.exponent != b.exponent) return a.exponent < b.exponent ? -1 : 1;
    const int order = a.digits.compare(b.digits);
    return (order > 0) - (order < 0);
}

// For a float literal (unsigned, without its 0x) that no double holds: whether it is too
// large rather than too small. from_chars says only "out of range" for both; a double reaches
// from about 1e-324 to 1e308, so the literal's order of magnitude tells them apart.
bool literalOverflowsDouble(std::string_view body, bool hex) { return spelledDigits(body, hex).exponent > 0; }

// Significant bits of a number halfway between two floats (24 bits and one more); those of a
// half or a bfloat16 have fewer. Only a double with this few can lie on such a point.
constexpr int halfwayBits = 25;

// The sign of (the number a float literal spells − `value`), `value` being the nonzero finite
// double nearest it, where a narrower type could round the two apart; 0 elsewhere. Rounding to
// the nearest double keeps every halfway point of a narrower type, so the two differ there
// only when the double fell exactly on one.
int spelledExcess(std::string_view body, bool hex, double value) {
    // fabs clears the sign bit, so the shift below leaves the biased exponent alone.
    const auto bits = std::bit_cast<std::uint64_t>(std::fabs(value));
    const auto biased = static_cast<int>(bits >> 52);
    // Normal doubles have an implied leading bit that must be put back. Subnormals, with a biased
    // exponent of 0, have none.
    const std::uint64_t significand = (bits & 0xFFFFFFFFFFFFFu) | (biased != 0 ? std::uint64_t{1} << 52 : 0);
    const int trailing = std::countr_zero(significand);
    // Most literals stop here: the double nearest 0.1 uses far more than 25 bits and cannot be a
    // halfway point. 1 + 2^-24 uses exactly 25, so it goes on to the comparison.
    if (std::bit_width(significand) - trailing > halfwayBits) return 0;
    // The double exactly: in hexadecimal, or with as many decimals as it has binary places.
    const int lowest = (biased != 0 ? biased : 1) - 1075 + trailing;
    // Holds the longest case in fixed notation: the smallest subnormals need 1074 decimals after
    // "0.", and the largest doubles have 309 digits before the point.
    char buffer[1600];
    // The text must be the exact value, not the shortest that reads back, or the comparison would
    // measure the printing error. For 0.5 the lowest set bit is 2^-1, so one decimal is enough.
    // The hex format writes no 0x, which is the form spelledDigits expects.
    const auto written = hex ? std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::hex)
                             : std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::fixed,
                                             std::max(0, -lowest));
    if (written.ec != std::errc()) return 0;
    // For 1.0000000596046447753906251 the nearest double is 1 + 2^-24 =
    // 1.000000059604644775390625, a point halfway between two floats. The literal has one more
    // digit, so the result is 1: the spelled number lies above the halfway point.
    return compareSpelled(spelledDigits(body, hex), spelledDigits(std::string_view(buffer, written.ptr), hex));
}

// Between calls current_ is the first token not yet consumed and pos_ stands just past it. A
// grammar method is entered with current_ on its first token and leaves it on the token after its
// last one; a new method must keep to this or its callers will misread what follows.
class Parser {
public:
    // Reads the first token, so the grammar can look at current_ straight away. The text is held
    // as a view and must outlive the parser; the source name is copied.
    Parser(std::string_view text, const std::string& source) : text_(text), source_(source) { advance(); }

    Program program() {
        Program result;
        expectIdentifier("program");
        expectPunct("(");
        if (current_.kind != Token::Kind::number) fail("a program version number");
        // Kept as spelled: converting it would turn 1.0 into plain 1.
        result.version = current_.text;
        advance();
        expectPunct(")");
        if (isPunct("[")) result.attributes = attributes();
        expectPunct("{");
        while (!isPunct("}")) result.functions.push_back(function());
        advance();
        if (current_.kind != Token::Kind::end) fail("the end of the program");
        if (result.functions.empty()) fail("at least one function", &result.version);
        return result;
    }

private:
    // ---- lexer -------------------------------------------------------------------------

    char peekChar(std::size_t ahead = 0) const {
        // Returns a null character past the end, which matches no digit, sign or letter. The lexer
        // loops that test peekChar() therefore stop at the end of the text without a bounds check
        // of their own.
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }

    // The only place that moves pos_, which keeps line and column in step with it. The caller must
    // know that a character is left.
    void bump() {
        if (text_[pos_] == '\n') {
            ++line_;
            column_ = 1;
        } else {
            ++column_;
        }
        ++pos_;
    }

    // Matches a whole word only: "-inf" is a number, but in "-info" the letter after "inf" rules
    // that out. `at` may equal the length of the text, but must not exceed it.
    bool startsWordAt(std::size_t at, std::string_view word) const {
        if (text_.substr(at, word.size()) != word) return false;
        const std::size_t after = at + word.size();
        return after >= text_.size() || !isIdentChar(text_[after]);
    }

    void advance() {
        previousEnd_ = current_.location;
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\r')) {
            bump();
        }
        // The location is set before the token is read, so an error in the middle of a number or
        // string points at its beginning.
        current_ = Token{};
        current_.location = {line_, column_};
        if (pos_ >= text_.size()) {
            current_.kind = Token::Kind::end;
            return;
        }
        const char c = text_[pos_];
        const std::size_t start = pos_;
        // Comes before the number test, so a bare inf or nan becomes an identifier; datum() sends
        // it to number().
        if (isIdentStart(c)) {
            while (pos_ < text_.size() && isIdentChar(text_[pos_])) bump();
            current_.kind = Token::Kind::identifier;
            current_.text = std::string(text_.substr(start, pos_ - start));
            return;
        }
        // A sign belongs to the number only if a number can follow it. Otherwise '-' is left for
        // the "->" test below.
        const bool signedNumber = (c == '-' || c == '+') &&
                                  (isDigit(peekChar(1)) || peekChar(1) == '.' || startsWordAt(pos_ + 1, "inf") ||
                                   startsWordAt(pos_ + 1, "nan"));
        if (isDigit(c) || signedNumber || (c == '.' && isDigit(peekChar(1)))) {
            lexNumber();
            current_.text = std::string(text_.substr(start, pos_ - start));
            return;
        }
        if (c == '"') {
            lexString();
            return;
        }
        if (c == '-' && peekChar(1) == '>') {
            bump();
            bump();
            current_.kind = Token::Kind::punct;
            current_.text = "->";
            return;
        }
        static constexpr std::string_view punctuation = "()[]{}<>,=;?*";
        if (punctuation.find(c) != std::string_view::npos) {
            bump();
            current_.kind = Token::Kind::punct;
            current_.text = std::string(1, c);
            return;
        }
        fail("a token", nullptr, std::string("unexpected character '") + c + "'");
    }

    // Finds only where the number ends. It takes any run of digits and points, so 1.2.3 is one
    // token; number() then rejects it when from_chars stops before the end.
    void lexNumber() {
        current_.kind = Token::Kind::number;
        if (peekChar() == '-' || peekChar() == '+') bump();
        if (startsWordAt(pos_, "inf") || startsWordAt(pos_, "nan")) {
            for (int k = 0; k < 3; ++k) bump();
            return;
        }
        if (peekChar() == '0' && (peekChar(1) == 'x' || peekChar(1) == 'X')) {
            bump();
            bump();
            while (isHexDigit(peekChar()) || peekChar() == '.') bump();
            if (peekChar() == 'p' || peekChar() == 'P') {
                bump();
                if (peekChar() == '-' || peekChar() == '+') bump();
                while (isDigit(peekChar())) bump();
            }
        } else {
            while (isDigit(peekChar()) || peekChar() == '.') bump();
            if (peekChar() == 'e' || peekChar() == 'E') {
                bump();
                if (peekChar() == '-' || peekChar() == '+') bump();
                while (isDigit(peekChar())) bump();
            }
        }
        // A letter, digit, '_' or '@' right after the number makes it malformed, so 12ab is an
        // error instead of the number 12 followed by a name.
        if (isIdentChar(peekChar())) fail("a number", nullptr, "malformed number");
    }

    // Stores the text with its escapes resolved. Line breaks are allowed inside a string, and
    // bump() still counts them.
    void lexString() {
        bump();  // opening quote
        std::string value;
        while (true) {
            if (pos_ >= text_.size()) fail("a closing quote", nullptr, "unterminated string");
            const char c = text_[pos_];
            if (c == '"') {
                bump();
                break;
            }
            if (c == '\\') {
                bump();
                if (pos_ >= text_.size()) fail("a closing quote", nullptr, "unterminated string");
                const char e = text_[pos_];
                switch (e) {
                    case 'n': value += '\n'; break;
                    case 't': value += '\t'; break;
                    case 'r': value += '\r'; break;
                    case '0': value += '\0'; break;
                    // Other escapes stand for the character itself, which covers the quote and the
                    // backslash.
                    default: value += e; break;
                }
                bump();
                continue;
            }
            value += c;
            bump();
        }
        current_.kind = Token::Kind::string;
        current_.text = std::move(value);
    }

    // ---- helpers -----------------------------------------------------------------------

    [[noreturn]] void fail(const std::string& expected, const std::string* = nullptr, const std::string& what = "") {
        std::string found;
        switch (current_.kind) {
            case Token::Kind::end: found = "the end of the text"; break;
            case Token::Kind::string: found = "string \"" + current_.text + "\""; break;
            default: found = "'" + current_.text + "'"; break;
        }
        std::string message = source_ + ":" + std::to_string(current_.location.line) + ":" +
                              std::to_string(current_.location.column) + ": ";
        message += what.empty() ? "expected " + expected + ", found " + found : what;
        throw MilError(MilError::Kind::syntaxError, message);
    }

    // Compares the kind as well as the text, so a string literal whose content is ")" does not
    // close anything.
    bool isPunct(std::string_view p) const { return current_.kind == Token::Kind::punct && current_.text == p; }
    bool isIdentifier() const { return current_.kind == Token::Kind::identifier; }
    bool isIdentifier(std::string_view word) const { return isIdentifier() && current_.text == word; }

    void expectPunct(std::string_view p) {
        if (!isPunct(p)) fail("'" + std::string(p) + "'");
        advance();
    }

    void expectIdentifier(std::string_view word) {
        if (!isIdentifier(word)) fail("'" + std::string(word) + "'");
        advance();
    }

    std::string identifier(const char* what) {
        if (!isIdentifier()) fail(what);
        std::string name = current_.text;
        advance();
        return name;
    }

    // Peeks the first non-space character after the current token.
    char nextChar() const {
        std::size_t p = pos_;
        while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\n' || text_[p] == '\r')) ++p;
        return p < text_.size() ? text_[p] : '\0';
    }

    bool isTypeKeyword() const {
        if (!isIdentifier()) return false;
        const std::string& t = current_.text;
        return t == "tensor" || t == "state" || t == "list" || t == "tuple" || t == "dict" ||
               elementTypeFromName(t).has_value();
    }

    // A typed value starts with a type name directly followed by '<' or '('.
    bool atTypedValue() const {
        // The next character decides: fp16(…) starts a value, while the same word before ',' or
        // ')' is read as a plain name.
        if (!isTypeKeyword()) return false;
        const char c = nextChar();
        return c == '<' || c == '(';
    }

    // ---- grammar -----------------------------------------------------------------------

    // Keeps hostile nesting from exhausting the stack; the level is left when the guard ends.
    [[nodiscard]] auto enterNestedValue() {
        if (++depth_ > 200) fail("", nullptr, "values nested too deeply");
        return platform::ScopeExit([this] { --depth_; });
    }

    std::int64_t dimension() {
        if (isPunct("?")) {
            // An unknown size, written "?", is stored as -1. Spelled sizes below zero are refused,
            // so -1 cannot come from a number.
            advance();
            return -1;
        }
        if (current_.kind != Token::Kind::number) fail("a dimension");
        std::int64_t value = 0;
        const auto [p, ec] = std::from_chars(current_.text.data(), current_.text.data() + current_.text.size(), value);
        // The whole spelling must be a plain decimal integer that fits int64: 4.5 stops at the
        // point, and from_chars does not take the sign of +4.
        if (ec != std::errc() || p != current_.text.data() + current_.text.size() || value < 0) fail("a dimension");
        advance();
        return value;
    }

    TypeSpec type() {
        const auto level = enterNestedValue();
        TypeSpec spec;
        if (!isIdentifier()) fail("a type");
        const std::string word = current_.text;
        // Kept because an unknown name is noticed only after it was consumed. The errors below are
        // built by hand from this position, since fail() would point at the following token.
        const SourceLocation at = current_.location;
        advance();
        if (word == "tensor") {
            expectPunct("<");
            const std::string dt = identifier("an element type");
            const auto element = elementTypeFromName(dt);
            if (!element) {
                throw MilError(MilError::Kind::syntaxError, source_ + ":" + std::to_string(at.line) + ":" +
                                                                std::to_string(at.column) + ": unknown element type '" +
                                                                dt + "'");
            }
            spec.elementType = *element;
            expectPunct(",");
            if (isPunct("*")) {
                advance();
                // "*" leaves the rank open and dims empty. An empty "[]" also leaves dims empty
                // but means rank 0, so readers must look at variadicRank before they count dims.
                spec.variadicRank = true;
            } else {
                expectPunct("[");
                if (!isPunct("]")) {
                    spec.dims.push_back(dimension());
                    while (isPunct(",")) {
                        advance();
                        spec.dims.push_back(dimension());
                    }
                }
                expectPunct("]");
            }
            expectPunct(">");
            return spec;
        }
        if (word == "state") {
            spec.kind = TypeSpec::Kind::state;
            expectPunct("<");
            spec.children.push_back(type());
            expectPunct(">");
            return spec;
        }
        if (word == "list") {
            spec.kind = TypeSpec::Kind::list;
            expectPunct("<");
            spec.children.push_back(type());
            expectPunct(",");
            // Goes through dimension(), so a list of unknown length has -1 here.
            spec.listLength = dimension();
            expectPunct(">");
            return spec;
        }
        if (word == "tuple" || word == "dict") {
            spec.kind = word == "tuple" ? TypeSpec::Kind::tuple : TypeSpec::Kind::dict;
            expectPunct("<");
            if (!isPunct(">")) {
                spec.children.push_back(type());
                while (isPunct(",")) {
                    advance();
                    spec.children.push_back(type());
                }
            }
            expectPunct(">");
            if (spec.kind == TypeSpec::Kind::dict && spec.children.size() != 2) fail("a key and a value type");
            return spec;
        }
        const auto element = elementTypeFromName(word);
        if (!element) {
            throw MilError(MilError::Kind::syntaxError, source_ + ":" + std::to_string(at.line) + ":" +
                                                            std::to_string(at.column) + ": unknown type '" + word + "'");
        }
        spec.elementType = *element;
        // A bare element type leaves the remaining fields as they were, which gives the same spec
        // as a tensor of that type with "[]".
        return spec;
    }

    // Converts the current token, a number or a bare inf or nan. The sign is taken off first and
    // put back at the end, so the conversions and range checks work on magnitudes.
    Datum number() {
        Datum d;
        d.kind = Datum::Kind::number;
        std::string_view t = current_.text;
        bool negative = false;
        if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
            negative = t[0] == '-';
            t.remove_prefix(1);
        }
        const bool hex = t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
        const bool special = t == "inf" || t == "nan";
        // In hexadecimal 'e' is a digit, so 0x1E is the integer 30 and only 'p' or a point makes a
        // float.
        const bool isFloat = special || t.find_first_of(hex ? "pP." : ".eE") != std::string_view::npos;
        if (special) {
            d.number = t == "inf" ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
            if (negative) d.number = -d.number;
        } else if (!isFloat) {
            std::uint64_t magnitude = 0;
            const std::string_view digits = hex ? t.substr(2) : t;
            const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, hex ? 16 : 10);
            // An integer of 2^64 or more fails here and is not turned into a rounded float.
            if (ec != std::errc() || p != digits.data() + digits.size()) fail("a number", nullptr, "malformed number '" + current_.text + "'");
            // Unsigned 64-bit values keep their bits (uint64 constants); a negative one must fit
            // int64, whose −2^63 is the one magnitude that cannot be negated from a positive.
            constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            if (negative && magnitude > largest + 1) {
                fail("a number", nullptr, "integer '" + current_.text + "' does not fit 64 bits");
            }
            d.isInteger = true;
            // 18446744073709551615 gets the bits of -1 in `integer`, while `number` holds about
            // 1.8e19. For -9223372036854775808 the magnitude is 2^63, which has no positive int64,
            // so the minimum is written directly.
            d.integer = !negative                ? static_cast<std::int64_t>(magnitude)
                        : magnitude == largest + 1 ? std::numeric_limits<std::int64_t>::min()
                                                   : -static_cast<std::int64_t>(magnitude);
            // A double is exact only up to 2^53, so for larger values `integer` is the precise
            // one.
            d.number = negative ? -static_cast<double>(magnitude) : static_cast<double>(magnitude);
        } else {
            const std::string_view body = hex ? t.substr(2) : t;
            double value = 0;
            const auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                                 hex ? std::chars_format::hex : std::chars_format::general);
            if ((ec != std::errc() && ec != std::errc::result_out_of_range) || p != body.data() + body.size())
                fail("a number", nullptr, "malformed number '" + current_.text + "'");
            // Too small for a double, the value rounds to zero; too large, it is no value at
            // all, and loading it as anything would change what the file says.
            if (ec == std::errc::result_out_of_range && literalOverflowsDouble(body, hex))
                fail("a number", nullptr, "number '" + current_.text + "' is past the float range");
            // from_chars leaves `value` untouched when the result is out of range, so a literal
            // that is too small keeps the 0 it was set to and can still carry its sign.
            d.number = negative ? -value : value;
            if (value != 0 && std::isfinite(value)) {
                const int excess = spelledExcess(body, hex, value);
                // The excess was measured on magnitudes. A negative literal with the larger
                // magnitude lies below its double, so the sign turns around.
                d.spelledExcess = static_cast<std::int8_t>(negative ? -excess : excess);
            }
        }
        advance();
        return d;
    }

    Datum datum() {
        const auto level = enterNestedValue();
        Datum d;
        if (current_.kind == Token::Kind::number) return number();
        if (current_.kind == Token::Kind::string) {
            d.kind = Datum::Kind::string;
            d.text = current_.text;
            advance();
            return d;
        }
        if (isIdentifier("true") || isIdentifier("false")) {
            d.kind = Datum::Kind::boolean;
            d.flag = current_.text == "true";
            // Booleans fill the numeric fields too, so code that reads numbers can take true as 1
            // and false as 0.
            d.number = d.flag ? 1 : 0;
            d.integer = d.flag ? 1 : 0;
            d.isInteger = true;
            advance();
            return d;
        }
        if (isIdentifier("inf") || isIdentifier("nan")) return number();
        if (atTypedValue()) {
            d.kind = Datum::Kind::typed;
            d.typed = std::make_shared<Literal>(literal());
            return d;
        }
        std::string close;
        if (isPunct("[")) {
            d.kind = Datum::Kind::list;
            close = "]";
        } else if (isPunct("(")) {
            d.kind = Datum::Kind::tuple;
            close = ")";
        } else if (isPunct("{")) {
            d.kind = Datum::Kind::dict;
            close = "}";
        } else {
            fail("a value");
        }
        advance();
        // After a comma another item is required, so a trailing comma fails here. The attribute,
        // parameter, name and argument lists below do accept one.
        if (!isPunct(close)) {
            d.items.push_back(datum());
            while (isPunct(",")) {
                advance();
                d.items.push_back(datum());
            }
        }
        expectPunct(close);
        return d;
    }

    // Reads a type and its value in parentheses. The value ends up either in `blob` or in
    // `payload`; it is not checked against the type here.
    Literal literal() {
        Literal value;
        value.location = current_.location;
        value.type = type();
        expectPunct("(");
        if (isIdentifier("BLOBFILE")) {
            advance();
            expectPunct("(");
            BlobReference ref;
            bool havePath = false;
            bool haveOffset = false;
            // The fields may come in either order. At the end of the text identifier() throws, so
            // an unclosed list cannot loop forever.
            while (!isPunct(")")) {
                const std::string key = identifier("'path' or 'offset'");
                expectPunct("=");
                const Literal inner = isTypedOrBare();
                if (key == "path" && inner.payload.kind == Datum::Kind::string) {
                    ref.path = inner.payload.text;
                    havePath = true;
                } else if (key == "offset" && inner.payload.kind == Datum::Kind::number && inner.payload.isInteger &&
                           inner.payload.integer >= 0) {
                    // The test above makes this cast exact. An offset of 2^63 or more was stored
                    // by number() as a negative integer and is refused there.
                    ref.offset = static_cast<std::uint64_t>(inner.payload.integer);
                    haveOffset = true;
                } else {
                    fail("a string path and an unsigned offset", nullptr, "bad BLOBFILE field '" + key + "'");
                }
                if (isPunct(",")) advance();
            }
            advance();
            if (!havePath || !haveOffset) fail("BLOBFILE path and offset", nullptr, "BLOBFILE needs a path and an offset");
            value.blob = ref;
        } else if (isPunct(")")) {
            // Nothing between the parentheses, as in a tensor with a zero dimension, is an empty
            // list rather than a missing value.
            value.payload.kind = Datum::Kind::list;  // empty payload
        } else {
            value.payload = datum();
        }
        expectPunct(")");
        return value;
    }

    // A typed literal, or a bare one inside BLOBFILE(…) whose type follows from its spelling.
    Literal isTypedOrBare() {
        if (atTypedValue()) {
            Literal typed = literal();
            return typed;
        }
        Literal bare;
        bare.location = current_.location;
        bare.payload = datum();
        return bare;
    }

    std::vector<std::pair<std::string, Literal>> attributes() {
        std::vector<std::pair<std::string, Literal>> result;
        expectPunct("[");
        while (!isPunct("]")) {
            std::string key = identifier("an attribute name");
            expectPunct("=");
            // Attributes need their type written out: a bare number or string is refused.
            if (!atTypedValue()) fail("a typed value");
            result.emplace_back(std::move(key), literal());
            if (!isPunct(",")) break;
            advance();
        }
        expectPunct("]");
        return result;
    }

    Operand operand() {
        const auto level = enterNestedValue();
        Operand op;
        op.location = current_.location;
        if (isPunct("(")) {
            op.kind = Operand::Kind::tuple;
            advance();
            if (!isPunct(")")) {
                op.items.push_back(operand());
                while (isPunct(",")) {
                    advance();
                    op.items.push_back(operand());
                }
            }
            expectPunct(")");
            return op;
        }
        // Must come before the variable case, because a type name is an identifier too and would
        // be taken for a variable.
        if (atTypedValue()) {
            op.kind = Operand::Kind::literal;
            op.literal = std::make_shared<Literal>(literal());
            return op;
        }
        op.kind = Operand::Kind::variable;
        op.name = identifier("a variable name or a value");
        return op;
    }

    std::vector<NamedType> parameters() {
        std::vector<NamedType> result;
        expectPunct("(");
        while (!isPunct(")")) {
            NamedType p;
            p.type = type();
            p.name = identifier("a parameter name");
            result.push_back(std::move(p));
            if (!isPunct(",")) break;
            advance();
        }
        expectPunct(")");
        return result;
    }

    std::vector<std::string> names() {
        std::vector<std::string> result;
        expectPunct("(");
        while (!isPunct(")")) {
            result.push_back(identifier("a variable name"));
            if (!isPunct(",")) break;
            advance();
        }
        expectPunct(")");
        return result;
    }

    // Reads the braces with their operations, then "->" and the names the block returns. Function
    // bodies and nested blocks both use it.
    void blockBody(Block& block) {
        expectPunct("{");
        while (!isPunct("}")) {
            // statement() would fail at the end of the text anyway; testing here names the missing
            // brace instead of a missing type.
            if (current_.kind == Token::Kind::end) fail("'}'");
            block.operations.push_back(statement());
        }
        advance();
        expectPunct("->");
        block.outputs = names();
    }

    // Reads outputs, "=", the operation with its arguments, attributes and blocks, up to ";". It
    // counts as a nesting level because blocks contain statements again.
    Operation statement() {
        const auto level = enterNestedValue();
        Operation op;
        op.location = current_.location;
        // Without outputs the statement starts with the operation name and "(". A type before an
        // output is followed by '<' or by a name, so one character settles it.
        const bool noOutputs = isIdentifier() && nextChar() == '(' && !isTypeKeyword();
        if (!noOutputs) {
            while (true) {
                NamedType out;
                out.type = type();
                out.name = identifier("an output name");
                op.outputs.push_back(std::move(out));
                if (!isPunct(",")) break;
                advance();
            }
            expectPunct("=");
        }
        // Points at the operation's name, past the outputs, which is where a message about the
        // operation should lead.
        op.location = current_.location;
        op.type = identifier("an operation type");
        expectPunct("(");
        while (!isPunct(")")) {
            std::string key = identifier("an argument name");
            expectPunct("=");
            op.arguments.emplace_back(std::move(key), operand());
            if (!isPunct(",")) break;
            advance();
        }
        expectPunct(")");
        if (isPunct("[")) op.attributes = attributes();
        // Each round reads one block: an optional label, which is dropped, optional parameters and
        // a body. Anything else before ";" fails, including the end of the text.
        while (!isPunct(";")) {
            Block block;
            if (isIdentifier()) advance();  // optional block label
            if (isPunct("(")) block.parameters = parameters();
            if (!isPunct("{")) fail("';' or a nested block");
            blockBody(block);
            op.blocks.push_back(std::move(block));
        }
        advance();
        return op;
    }

    // Expects func name<opset>(parameters), optional attributes in "[…]", a body with its outputs,
    // and a closing ";". Unlike a statement's blocks, a function has exactly one body.
    Function function() {
        Function fn;
        fn.location = current_.location;
        expectIdentifier("func");
        fn.name = identifier("a function name");
        expectPunct("<");
        fn.opset = identifier("an opset name");
        expectPunct(">");
        fn.parameters = parameters();
        if (isPunct("[")) fn.attributes = attributes();
        blockBody(fn.body);
        expectPunct(";");
        return fn;
    }

    std::string_view text_;
    std::string source_;
    std::size_t pos_ = 0;
    int line_ = 1;
    int column_ = 1;
    Token current_;
    SourceLocation previousEnd_;
    // Number of nesting guards alive at the moment; only enterNestedValue() changes it.
    int depth_ = 0;
};

}  // namespace

// Uses a new Parser for each call, as one reads its text only once. `sourceName` serves just as
// the prefix of error messages and need not be a real file.
Program parseProgram(std::string_view text, const std::string& sourceName) {
    Parser parser(text, sourceName);
    return parser.program();
}

}  // namespace coreml
