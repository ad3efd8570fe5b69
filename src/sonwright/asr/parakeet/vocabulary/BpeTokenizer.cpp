/*
 * Loads a BPE vocabulary with its ranked merges from JSON and uses them to turn text into token
 * ids. Loading checks the model section strictly, brings tokens and merge sides to NFC and hands
 * them to the constructor, which indexes each merge pair by its position. Encoding normalises the
 * text, splits it into characters, joins neighbouring symbols by the lowest position and finally
 * looks up an id for each symbol left. Nothing is modified after construction, so encoding works
 * on local data only.
 */
#include "sonwright/asr/parakeet/vocabulary/BpeTokenizer.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "platform/JsonInput.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyText.hpp"
#include "sonwright/shared/JsonNumbers.hpp"
#include "sonwright/shared/SentencePieceWords.hpp"

namespace sonwright {

namespace {

std::string readWhole(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    // Every failure to open is reported as permission_denied, whatever its cause; load has checked
    // beforehand that the file exists.
    if (!stream) {
        throw std::filesystem::filesystem_error("Cannot read file", file,
                                                std::make_error_code(std::errc::permission_denied));
    }
    std::ostringstream contents;
    contents << stream.rdbuf();
    if (stream.bad()) throw std::filesystem::filesystem_error("Cannot read file", file, std::make_error_code(std::errc::io_error));
    return contents.str();
}

// Left token up to the first space after any leading spaces; the right token is the rest
// after that one space. Nothing when either side is empty.
std::optional<BpeTokenizer::Merge> splitMerge(std::string_view text) {
    // "a b" gives ("a", "b") and "a b c" gives ("a", "b c"), since only the first separating space
    // splits. "a" and "a " give nothing.
    const auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    const auto space = text.find(' ', start);
    if (space == std::string_view::npos || space + 1 >= text.size()) return std::nullopt;
    return BpeTokenizer::Merge{VocabularyText::nfc(text.substr(start, space - start)),
                               VocabularyText::nfc(text.substr(space + 1))};
}

}  // namespace

BpeTokenizer::Error BpeTokenizer::Error::fileNotFound(std::filesystem::path file) {
    // The description is built before the path is moved into the error, as it still needs the
    // path's text.
    std::string description = "tokenizer.json not found at " + file.string();
    return {Kind::fileNotFound, std::move(file), "", std::move(description)};
}

BpeTokenizer::Error BpeTokenizer::Error::invalidJSON(std::string detail) {
    std::string description = "Invalid JSON: " + detail;
    return {Kind::invalidJSON, {}, std::move(detail), std::move(description)};
}

BpeTokenizer::Error BpeTokenizer::Error::missingField(std::string field) {
    std::string description = "Missing required field: " + field;
    return {Kind::missingField, {}, std::move(field), std::move(description)};
}

BpeTokenizer::Error BpeTokenizer::Error::unsupportedTokenizerType(std::string_view text) {
    // Shortened before use, so that both the stored detail and the description stay bounded.
    std::string type = platform::JsonInput::shorten(text);  // the file's text, of any length
    std::string description = "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported.";
    return {Kind::unsupportedTokenizerType, {}, std::move(type), std::move(description)};
}

std::size_t BpeTokenizer::PairHash::operator()(const Merge& merge) const noexcept {
    const std::hash<std::string> hash;
    // The factor makes the hash depend on order, so that ("a", "b") and ("b", "a") do not collide
    // by design.
    return hash(merge.first) * 31U + hash(merge.second);
}

std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const std::filesystem::path& folder) {
    const auto file = folder / "tokenizer.json";
    std::error_code existsError;
    // With the error_code overload a failed lookup does not throw; it yields false and so also
    // ends as fileNotFound.
    if (!std::filesystem::exists(file, existsError)) throw Error::fileNotFound(file);
    const std::string contents = readWhole(file);
    const auto root = platform::JsonInput::parse(
        contents, [&](const std::string& reason) { throw Error::invalidJSON(file.string() + ": " + reason); });
    // A top-level scalar such as 42 leaves here as a parse_error, while an array passes on to the
    // invalidJSON of the next check.
    if (!root.is_object() && !root.is_array()) {
        throw nlohmann::json::parse_error::create(101, 0, "syntax error: top-level value is not an object or array",
                                                  nullptr);
    }
    if (!root.is_object()) throw Error::invalidJSON("Root is not a dictionary");
    const auto model = root.find("model");
    if (model == root.end() || !model->is_object()) throw Error::missingField("model");
    const auto type = model->find("type");
    if (type == model->end() || !type->is_string()) throw Error::missingField("model.type");
    if (type->get_ref<const std::string&>() != "BPE") throw Error::unsupportedTokenizerType(type->get_ref<const std::string&>());

    const auto vocabMember = model->find("vocab");
    if (vocabMember == model->end() || !vocabMember->is_object()) throw Error::missingField("model.vocab");
    Vocab vocab;
    for (const auto& [token, value] : vocabMember->items()) {
        const auto id = JsonNumbers::int64Value(value);
        if (!id) throw Error::missingField("model.vocab");
        // Tokens that differ only in their normal form share one entry here, and the one visited
        // later sets the id.
        vocab[VocabularyText::nfc(token)] = *id;
    }

    const auto mergesMember = model->find("merges");
    if (mergesMember == model->end() || !mergesMember->is_array()) throw Error::missingField("model.merges");
    std::vector<Merge> merges;
    for (const auto& entry : *mergesMember) {
        if (!entry.is_string()) throw Error::missingField("model.merges");
        // A string that does not split into two sides is skipped and takes up no rank, so later
        // merges move up by one; an entry that is not a string fails the load.
        if (auto merge = splitMerge(entry.get_ref<const std::string&>())) merges.push_back(std::move(*merge));
    }

    Vocab addedTokens;
    if (const auto added = root.find("added_tokens"); added != root.end() && added->is_array()) {
        for (const auto& entry : *added) {
            // Unlike the model's fields, added tokens are optional: an entry that is not an
            // object, or lacks a string content or a usable id, is passed over without an error.
            if (!entry.is_object()) continue;
            const auto content = entry.find("content");
            const auto id = entry.find("id");
            if (content == entry.end() || !content->is_string() || id == entry.end()) continue;
            if (const auto value = JsonNumbers::int64Value(*id)) addedTokens[VocabularyText::nfc(content->get<std::string>())] = *value;
        }
    }
    return std::make_shared<const BpeTokenizer>(std::move(vocab), std::move(merges), std::move(addedTokens));
}

BpeTokenizer::BpeTokenizer(Vocab vocab, std::vector<Merge> merges, Vocab addedTokens)
    : vocab_(std::move(vocab)), merges_(std::move(merges)), addedTokens_(std::move(addedTokens)) {
    // try_emplace keeps the first position of a repeated pair, so a later duplicate cannot lower
    // its priority.
    for (std::size_t i = 0; i < merges_.size(); ++i) ranks_.try_emplace(merges_[i], i);
}

// Added tokens are asked first, so one with the same text as a vocabulary entry overrides that
// entry's id.
std::int64_t BpeTokenizer::idOf(const std::string& symbol) const {
    if (const auto found = addedTokens_.find(symbol); found != addedTokens_.end()) return found->second;
    if (const auto found = vocab_.find(symbol); found != vocab_.end()) return found->second;
    if (const auto found = addedTokens_.find("<unk>"); found != addedTokens_.end()) return found->second;
    if (const auto found = vocab_.find("<unk>"); found != vocab_.end()) return found->second;
    return 0;
}

std::vector<std::int64_t> BpeTokenizer::encode(std::string_view text, bool /*addSpecialTokens*/,
                                               bool prependWordBoundary) const {
    // NFKC has to come before the space replacement below, because it turns characters such as the
    // no-break space into plain spaces, which then also become word boundaries.
    const std::string normalized = VocabularyText::nfkc(VocabularyText::lowercased(text));
    std::string marked = prependWordBoundary ? std::string(SentencePieceWords::wordBoundary) : std::string();
    for (const char c : normalized) {
        if (c == ' ') {
            marked += SentencePieceWords::wordBoundary;
        } else {
            marked += c;
        }
    }
    if (marked.empty()) return {};
    std::vector<std::string> symbols;
    for (auto& cluster : VocabularyText::graphemes(marked)) symbols.push_back(VocabularyText::nfc(cluster));

    // Each round picks the adjacent pair with the lowest rank and joins it wherever it occurs.
    // With the merges "l o" and "lo w" in that order, l, o, w becomes lo, w and then low. Every
    // round shortens the list by at least one symbol, so the loop ends, at the latest when one
    // symbol is left.
    while (symbols.size() >= 2) {
        std::optional<std::size_t> bestRank;
        std::size_t bestIndex = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto found = ranks_.find(Merge{symbols[i], symbols[i + 1]});
            if (found != ranks_.end() && (!bestRank || found->second < *bestRank)) {
                bestRank = found->second;
                bestIndex = i;
            }
        }
        if (!bestRank) break;
        const std::string left = symbols[bestIndex];
        const std::string right = symbols[bestIndex + 1];
        std::vector<std::string> merged;
        merged.reserve(symbols.size());
        for (std::size_t i = 0; i < symbols.size();) {
            // Stepping over both halves keeps a symbol from being used twice: for the pair (a, a),
            // the run a, a, a becomes aa, a.
            if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                merged.push_back(left + right);
                i += 2;
            } else {
                merged.push_back(symbols[i]);
                i += 1;
            }
        }
        symbols = std::move(merged);
    }

    std::vector<std::int64_t> ids;
    ids.reserve(symbols.size());
    // A symbol without an entry still yields an id, so the result has exactly one id per remaining
    // symbol.
    for (const auto& symbol : symbols) ids.push_back(idOf(symbol));
    return ids;
}

}  // namespace sonwright
