/*
 * Holds one vocabulary entry, its conversion from and to JSON, and the cleaning of term texts.
 * fromJson checks every member's type through the helpers and then goes through the constructor,
 * which enforces the similarity range and derives the lower-case text. Cleaning is a separate
 * step: neither the constructor nor fromJson calls sanitizeVocabularyTerm, so a caller that wants
 * clean text must do so itself.
 */
#include "sonwright/asr/parakeet/vocabulary/CustomVocabularyTerm.hpp"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "sonwright/asr/parakeet/vocabulary/VocabularyText.hpp"
#include "sonwright/shared/JsonNumbers.hpp"
#include "sonwright/shared/UnicodeCharacter.hpp"

namespace sonwright {

namespace {

using Json = nlohmann::json;

// Being noreturn lets integerValue end in a call to this without a return value.
[[noreturn]] void mistyped(const std::string& key, const Json& value, const char* expected) {
    throw Json::type_error::create(302, "\"" + key + "\": type must be " + expected + ", but is " + value.type_name(),
                                   nullptr);
}

// Treats null like a missing key. The pointer refers into the object and is valid only while that
// object lives unchanged.
const Json* optionalMember(const Json& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

float floatValue(const std::string& key, const Json& value) {
    if (!value.is_number()) mistyped(key, value, "number");
    const auto number = JsonNumbers::floatValue(value);
    if (!number) throw Json::out_of_range::create(406, "\"" + key + "\": number does not fit a 32-bit float", nullptr);
    return *number;
}

std::int64_t integerValue(const std::string& key, const Json& value) {
    // Unsigned values come first because is_number_integer accepts them as well.
    // 9223372036854775808 (2^63) is one above the signed maximum and throws here instead of
    // wrapping to a negative id.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw Json::out_of_range::create(406, "\"" + key + "\": number does not fit a 64-bit integer", nullptr);
        }
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double real = value.get<double>();
        // Whole reals pass, so 7.0 becomes 7, while 7.5 is refused. The limit keeps the cast
        // within the signed 64-bit range.
        if (std::trunc(real) == real && std::fabs(real) < 9.2e18) return static_cast<std::int64_t>(real);
        mistyped(key, value, "an integral number");
    }
    mistyped(key, value, "number");
}

// An absent member gives nullopt, an empty array a present but empty list. One bad entry fails the
// whole term.
std::optional<std::vector<std::int64_t>> optionalIds(const Json& object, const std::string& key) {
    const Json* member = optionalMember(object, key);
    if (!member) return std::nullopt;
    if (!member->is_array()) mistyped(key, *member, "array");
    std::vector<std::int64_t> ids;
    for (const auto& entry : *member) ids.push_back(integerValue(key, entry));
    return ids;
}

}  // namespace

CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<std::int64_t>> tokenIds,
                                           std::optional<std::vector<std::int64_t>> ctcTokenIds,
                                           std::optional<float> minSimilarity)
    : text_(std::move(text)), weight_(weight), aliases_(std::move(aliases)), tokenIds_(std::move(tokenIds)),
      ctcTokenIds_(std::move(ctcTokenIds)), minSimilarity_(minSimilarity) {
    // NaN is handled apart because clamp's comparisons are all false for it and would let it
    // through; a NaN would also make a term unequal to itself. Otherwise 1.5 becomes 1 and -0.2
    // becomes 0.
    if (minSimilarity_) minSimilarity_ = std::isnan(*minSimilarity_) ? 0.0F : std::clamp(*minSimilarity_, 0.0F, 1.0F);
    // Reads the member, since the parameter has already been moved from.
    textLowercased_ = VocabularyText::lowercased(text_);
}

CustomVocabularyTerm CustomVocabularyTerm::fromJson(const Json& object) {
    // An array entry has no key of its own, so the message names the "terms" list it came from.
    if (!object.is_object()) mistyped("terms", object, "object");
    const auto text = object.find("text");
    if (text == object.end()) throw Json::out_of_range::create(403, "key 'text' not found", nullptr);
    if (!text->is_string()) mistyped("text", *text, "string");

    std::optional<float> weight;
    if (const Json* member = optionalMember(object, "weight")) weight = floatValue("weight", *member);
    std::optional<std::vector<std::string>> aliases;
    if (const Json* member = optionalMember(object, "aliases")) {
        if (!member->is_array()) mistyped("aliases", *member, "array");
        // Engaged before the loop, so "aliases": [] stays a present, empty list here; the context
        // loader later turns it into nullopt.
        aliases.emplace();
        for (const auto& alias : *member) {
            if (!alias.is_string()) mistyped("aliases", alias, "string");
            aliases->push_back(alias.get<std::string>());
        }
    }
    std::optional<float> minSimilarity;
    if (const Json* member = optionalMember(object, "minSimilarity")) {
        minSimilarity = floatValue("minSimilarity", *member);
    }
    return {text->get<std::string>(), weight, std::move(aliases), optionalIds(object, "tokenIds"),
            optionalIds(object, "ctcTokenIds"), minSimilarity};
}

nlohmann::ordered_json CustomVocabularyTerm::toJson() const {
    // Absent members are left out rather than written as null. The lower-case text is omitted
    // because construction derives it again.
    nlohmann::ordered_json object;
    object["text"] = text_;
    if (weight_) object["weight"] = *weight_;
    if (aliases_) object["aliases"] = *aliases_;
    if (tokenIds_) object["tokenIds"] = *tokenIds_;
    if (ctcTokenIds_) object["ctcTokenIds"] = *ctcTokenIds_;
    if (minSimilarity_) object["minSimilarity"] = *minSimilarity_;
    return object;
}

SanitizedVocabularyTerm sanitizeVocabularyTerm(std::string_view text) {
    SanitizedVocabularyTerm result{std::string(text), {}};
    const auto codePoints = VocabularyText::codePoints(text);
    // Looks at Unicode general categories, so tab and line feed count as control characters, and
    // invisible ones such as U+200B as format characters.
    const bool hasControl = std::any_of(codePoints.begin(), codePoints.end(), [](char32_t c) {
        const auto type = u_charType(static_cast<UChar32>(c));
        return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
    });
    if (hasControl) {
        result.warnings.emplace_back("contains control characters");
        std::string rebuilt;
        // Goes by grapheme, judged by its first code point, so a CR LF pair is dropped as one.
        // "New\tYork" becomes "NewYork": the tab is removed, not replaced by a space. U+200B lacks
        // the white-space property, so it stays and leads to the "unusual" warning below. Without
        // a control or format character this pass does not run, and a no-break space is kept.
        for (const auto& character : VocabularyText::graphemes(text)) {
            const char32_t first = VocabularyText::codePoints(character).front();
            if (UnicodeCharacter::isLineBreak(first)) continue;
            if (u_isUWhiteSpace(static_cast<UChar32>(first)) && character != " ") continue;
            rebuilt += character;
        }
        result.sanitized = std::move(rebuilt);
    }
    // The remaining checks read the cleaned text, so characters removed above cause no further
    // warnings.
    const auto& sanitized = result.sanitized;
    // Compared with the NFC form so that "é" typed as one code point or as "e" plus an accent is
    // judged alike.
    if (VocabularyText::foldingDiacritics(sanitized) != VocabularyText::nfc(sanitized)) {
        result.warnings.emplace_back("contains diacritics - consider adding ASCII alias");
    }
    const auto remaining = VocabularyText::codePoints(sanitized);
    if (std::any_of(remaining.begin(), remaining.end(),
                    [](char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; })) {
        result.warnings.emplace_back("contains numbers");
    }
    // Letters, combining marks and space separators are usual, as are the ASCII hyphen and
    // apostrophe. Digits are not, so "B2B" gets both the number and the unusual warning; a full
    // stop or a typographic apostrophe gets only the latter.
    const auto usual = [](char32_t c) {
        const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
        return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ZS_MASK)) != 0 || c == U'\t' || c == U'-' || c == U'\'';
    };
    // all_of is true for an empty range, so a text emptied by cleaning adds no warning here.
    if (!std::all_of(remaining.begin(), remaining.end(), usual)) {
        result.warnings.emplace_back("contains unusual characters");
    }
    return result;
}

}  // namespace sonwright
