/*
 * Turns a vocabulary file into a context of cleaned terms and matching thresholds, and writes such
 * a context back as JSON. loadVocabularyFile picks the reader from the content; both readers take
 * the whole file into memory, pass term and alias texts through sanitizeVocabularyTerm and drop a
 * term that ends up empty. The JSON reader throws on a wrong type, while the text reader skips
 * lines that yield no term. loadWithCtcTokens adds a second pass that encodes each term for the
 * CTC model.
 */
#include "sonwright/asr/parakeet/vocabulary/CustomVocabularyContext.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/JsonInput.hpp"
#include "sonwright/asr/parakeet/vocabulary/CtcTokenizer.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyText.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/JsonNumbers.hpp"
#include "sonwright/shared/SentencePieceWords.hpp"
#include "sonwright/shared/UnicodeCharacter.hpp"
#include "sonwright/shared/UnicodeText.hpp"

namespace sonwright {

namespace {

using Json = nlohmann::json;

std::string readContextFile(const std::filesystem::path& location) {
    std::error_code error;
    // On some platforms a directory opens as a stream without complaint and fails only when read,
    // so it is rejected by name first.
    if (std::filesystem::is_directory(location, error)) {
        throw std::filesystem::filesystem_error("Cannot read file", location, std::make_error_code(std::errc::is_a_directory));
    }
    std::ifstream stream(location, std::ios::binary);
    if (!stream) {
        throw std::filesystem::filesystem_error("Cannot read file", location,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    }
    std::ostringstream contents;
    contents << stream.rdbuf();
    if (stream.bad()) throw std::filesystem::filesystem_error("Cannot read file", location, std::make_error_code(std::errc::io_error));
    return contents.str();
}

// Lines split at every line break (CR LF counting once); empty lines vanish.
std::vector<std::string> lines(std::string_view text) {
    // Works on code points so that line breaks outside ASCII are found too. For "a\r\n\nb" the CR
    // ends "a" and the index steps over its LF, the second LF finds nothing collected, and the
    // result is "a", "b".
    std::vector<std::string> result;
    std::string current;
    const auto points = VocabularyText::codePoints(text);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (UnicodeCharacter::isLineBreak(points[i])) {
            if (points[i] == U'\r' && i + 1 < points.size() && points[i + 1] == U'\n') ++i;
            if (!current.empty()) result.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next line
            // is collected.
            current.clear();
        } else {
            current += VocabularyText::encode(points[i]);
        }
    }
    if (!current.empty()) result.push_back(std::move(current));
    return result;
}

// Cleans each alias and discards its warnings. When none survives the result is nullopt rather
// than an empty list, which keeps the rule that a loaded term never carries an empty alias list.
std::optional<std::vector<std::string>> sanitizedAliases(const std::vector<std::string>& aliases) {
    std::vector<std::string> kept;
    for (const auto& alias : aliases) {
        auto sanitized = sanitizeVocabularyTerm(alias).sanitized;
        if (!sanitized.empty()) kept.push_back(std::move(sanitized));
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

// A missing key and an explicit null both give the fallback. A wrong type or a number outside
// float range throws an nlohmann exception, so callers handle it like a malformed document.
float optionalFloat(const Json& root, const std::string& key, float fallback) {
    const auto found = root.find(key);
    if (found == root.end() || found->is_null()) return fallback;
    if (!found->is_number()) {
        throw Json::type_error::create(302, "\"" + key + "\": type must be number, but is " + found->type_name(), nullptr);
    }
    const auto number = JsonNumbers::floatValue(*found);
    if (!number) throw Json::out_of_range::create(406, "\"" + key + "\": number does not fit a 32-bit float", nullptr);
    return *number;
}

std::int64_t optionalInteger(const Json& root, const std::string& key, std::int64_t fallback) {
    const auto found = root.find(key);
    if (found == root.end() || found->is_null()) return fallback;
    // is_number_integer is also true for unsigned values, hence the exclusion: those need the
    // range check below before they can become signed.
    if (found->is_number_integer() && !found->is_number_unsigned()) return found->get<std::int64_t>();
    if (found->is_number_unsigned() &&
        found->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(found->get<std::uint64_t>());
    }
    if (found->is_number_float()) {
        const double real = found->get<double>();
        // A real number is accepted when it is whole: 4.0 gives 4, while 4.5 falls through to the
        // error. The bound 9.2e18 lies just under 2^63 (about 9.223e18), beyond which the cast
        // would be undefined.
        if (std::trunc(real) == real && std::fabs(real) < 9.2e18) return static_cast<std::int64_t>(real);
    }
    throw Json::type_error::create(302, "\"" + key + "\": type must be an integer, but is " + found->type_name(),
                                   nullptr);
}

}  // namespace

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& location) {
    const AppLogger logger("CustomVocabulary");
    // The callback turns the parser's reason into an nlohmann parse_error that names the file, so
    // bad syntax and mistyped members reach the caller as one exception family.
    const Json root = platform::JsonInput::parse(readContextFile(location), [&](const std::string& reason) {
        throw Json::parse_error::create(101, 0, location.string() + ": " + reason, nullptr);
    });
    // find on a non-object returns end(), so without this check an array root would be reported as
    // a missing "terms" key.
    if (!root.is_object()) {
        throw Json::type_error::create(302, std::string("vocabulary root must be an object, but is ") + root.type_name(),
                                       nullptr);
    }
    const auto termsMember = root.find("terms");
    if (termsMember == root.end()) throw Json::out_of_range::create(403, "key 'terms' not found", nullptr);
    if (!termsMember->is_array()) {
        throw Json::type_error::create(302, std::string("\"terms\": type must be array, but is ") + termsMember->type_name(),
                                       nullptr);
    }
    // Decode everything first: a mistyped later term fails the whole load.
    std::vector<CustomVocabularyTerm> decoded;
    for (const auto& object : *termsMember) decoded.push_back(CustomVocabularyTerm::fromJson(object));

    CustomVocabularyContext context;
    context.alpha = optionalFloat(root, "alpha", ContextBiasingConstants::defaultAlpha);
    context.minCtcScore = optionalFloat(root, "minCtcScore", ContextBiasingConstants::defaultMinVocabCtcScore);
    context.minSimilarity = optionalFloat(root, "minSimilarity", ContextBiasingConstants::defaultMinSimilarity);
    context.minCombinedConfidence =
        optionalFloat(root, "minCombinedConfidence", ContextBiasingConstants::defaultMinCombinedConfidence);
    context.minTermLength = optionalInteger(root, "minTermLength", 3);

    for (const auto& term : decoded) {
        const auto sanitized = sanitizeVocabularyTerm(term.text());
        if (!sanitized.warnings.empty()) {
            std::string joined;
            for (const auto& warning : sanitized.warnings) joined += (joined.empty() ? "" : ", ") + warning;
            logger.warning("Term '" + term.text() + "': " + joined);
        }
        if (sanitized.sanitized.empty()) {
            logger.warning("Term '" + term.text() + "' is empty after sanitization, skipping");
            continue;
        }
        // Weight, both id lists and the term's own threshold are carried over as read; only the
        // texts change. The constructor derives the lower-case text again from the cleaned one.
        context.terms.emplace_back(sanitized.sanitized, term.weight(),
                                   term.aliases() ? sanitizedAliases(*term.aliases()) : std::nullopt, term.tokenIds(),
                                   term.ctcTokenIds(), term.minSimilarity());
    }
    return context;
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& location) {
    std::string contents = readContextFile(location);
    // Checked before any decoding, so the splitting and trimming below work on well-formed text
    // only.
    if (!UnicodeText::isValidUTF8(contents)) {
        throw std::filesystem::filesystem_error("File is not valid UTF-8 text", location,
                                                std::make_error_code(std::errc::illegal_byte_sequence));
    }
    // Removed before splitting, so that the first line begins with its own text and a "#" there is
    // recognised.
    if (contents.starts_with("\xEF\xBB\xBF")) contents.erase(0, 3);

    CustomVocabularyContext context;
    for (const auto& rawLine : lines(contents)) {
        const std::string line(SentencePieceWords::trimming(rawLine, [](char32_t c) {
            return SentencePieceWords::isWhiteSpace(c) || UnicodeCharacter::isLineBreak(c);
        }));
        if (line.empty() || line.starts_with('#')) continue;
        std::string termText = line;
        std::vector<std::string> aliases;
        // Only the first colon separates; later ones belong to the aliases. "Kestrel: kes trel, ,
        // castrel" gives the term "Kestrel" and the aliases "kes trel" and "castrel", the blank
        // piece being dropped.
        if (const auto colon = line.find(':'); colon != std::string::npos) {
            termText = SentencePieceWords::trimming(std::string_view(line).substr(0, colon), SentencePieceWords::isWhiteSpace);
            std::string_view rest = std::string_view(line).substr(colon + 1);
            while (true) {
                const auto comma = rest.find(',');
                // Without a further comma, substr(0, npos) takes the whole remainder, so the last
                // alias is stored before the loop ends.
                auto piece = std::string(SentencePieceWords::trimming(rest.substr(0, comma), SentencePieceWords::isWhiteSpace));
                if (!piece.empty()) aliases.push_back(std::move(piece));
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        }
        auto sanitized = sanitizeVocabularyTerm(termText).sanitized;
        // Also reached by a line such as ": alias", whose term part is empty; its aliases go with
        // it.
        if (sanitized.empty()) continue;
        context.terms.emplace_back(std::move(sanitized), 10.0F, sanitizedAliases(aliases));
    }
    return context;
}

CustomVocabularyContext CustomVocabularyContext::loadVocabularyFile(const std::filesystem::path& location) {
    const std::string contents = readContextFile(location);
    const auto first = contents.find_first_not_of(" \t\n\r");
    // An empty or blank file has no first character and goes to the text reader, which returns a
    // context without terms instead of a parse error.
    if (first != std::string::npos && contents[first] == '{') return load(location);
    return loadFromSimpleFormat(location);
}

std::pair<CustomVocabularyContext, CtcModels> CustomVocabularyContext::loadWithCtcTokens(const std::string& path,
                                                                                        CtcModelVariant variant,
                                                                                        const CtcModelHub& hub) {
    const auto folder = CtcModels::download(std::nullopt, variant, false, hub);
    auto models = CtcModels::load(folder, variant, hub);
    auto context = loadVocabularyFile(std::filesystem::path(path));
    // The folder is chosen by variant, since CtcTokenizer::load() without arguments would always
    // use the 110M model's. The ids must come from the vocabulary of the model loaded above.
    const auto tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(variant));
    // Terms have no setters, so each is built anew with its ids and the list replaced as a whole.
    // Order, weights, aliases and the context's thresholds stay the same.
    std::vector<CustomVocabularyTerm> terms;
    terms.reserve(context.terms.size());
    for (const auto& term : context.terms) {
        terms.emplace_back(term.text(), term.weight(), term.aliases(), std::nullopt, tokenizer->encode(term.text()),
                           term.minSimilarity());
    }
    context.terms = std::move(terms);
    return {std::move(context), std::move(models)};
}

nlohmann::ordered_json CustomVocabularyContext::toJson() const {
    // ordered_json keeps insertion order, so the order of these assignments is the order in the
    // file. Floats are widened to double: 0.1F is written as 0.10000000149011612, which narrows
    // back to the same float.
    nlohmann::ordered_json root;
    root["alpha"] = alpha;
    root["terms"] = nlohmann::ordered_json::array();
    for (const auto& term : terms) root["terms"].push_back(term.toJson());
    root["minCtcScore"] = minCtcScore;
    root["minSimilarity"] = minSimilarity;
    root["minCombinedConfidence"] = minCombinedConfidence;
    root["minTermLength"] = minTermLength;
    return root;
}

}  // namespace sonwright
