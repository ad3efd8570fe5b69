/*
 * Loads a table of symbols and ids, then turns phonemes into ids by lookup. The constructor fills
 * the map line by line and throws at the first bad line, so a finished object holds the whole
 * table and its pad id. Both lookups only read that map and drop what it lacks, so they can return
 * fewer ids than they were given symbols.
 */
#include "sonwright/tts/quortts/QuorTtsTokenizer.hpp"

#include <charconv>
#include <set>

#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/UnicodeText.hpp"
#include "sonwright/tts/quortts/QuorTtsError.hpp"
#include "sonwright/tts/shared/FileBytes.hpp"

namespace sonwright {

namespace {

const AppLogger& quorTtsTokenizerLogger() {
    static const AppLogger instance("QuorTtsTokenizer");
    return instance;
}

// A whole base-10 number with an optional sign and nothing else.
std::optional<std::int64_t> parseId(std::string_view text) {
    // std::from_chars takes a minus sign but no plus, so a leading plus is removed first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An id too large for 64 bits sets the error; leftover characters leave `end` short, so "12\r"
    // is refused.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The byte length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    // Leads from 0xF8 up also arrive here and count as one stray byte.
    if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

QuorTtsTokenizer::QuorTtsTokenizer(const std::filesystem::path& tokensFile) {
    FileBytes file;
    try {
        file = readWholeFile(tokensFile);
    } catch (const std::exception& error) {
        throw QuorTtsError::tokenizerFailed("cannot read " + tokensFile.string() + ": " + error.what());
    }
    const std::string_view text = file.text();
    if (!UnicodeText::isValidUTF8(text)) {
        throw QuorTtsError::tokenizerFailed("cannot read " + tokensFile.string() + ": the file is not UTF-8 text");
    }
    std::size_t start = 0;
    while (start <= text.size()) {
        // A last line without a newline gives npos, which the minimum turns into the end of the
        // text.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        // Moves on before the empty-line check, whose `continue` would otherwise loop forever.
        start = end + 1;
        if (line.empty()) continue;
        const std::size_t tab = line.find('\t');
        const auto id = tab == std::string_view::npos ? std::nullopt : parseId(line.substr(tab + 1));
        if (!id) throw QuorTtsError::tokenizerFailed("malformed tokens.txt line: " + std::string(line));
        std::string symbol(line.substr(0, tab));
        // Checked before the insert because emplace would silently keep the first id.
        if (tokenToId_.contains(symbol)) throw QuorTtsError::tokenizerFailed("duplicate token: " + symbol);
        tokenToId_.emplace(std::move(symbol), *id);
    }
    const auto pad = tokenToId_.find("_");
    if (pad == tokenToId_.end()) throw QuorTtsError::tokenizerFailed("tokens.txt has no pad token '_'");
    padId_ = pad->second;
}

// Looks up one scalar at a time, so a table symbol of several scalars is never matched here.
std::vector<std::int64_t> QuorTtsTokenizer::tokenIds(std::string_view phonemes) const {
    std::vector<std::int64_t> ids;
    std::set<std::string> missing;
    for (std::size_t at = 0; at < phonemes.size();) {
        const std::size_t length =
            std::min(sequenceLength(static_cast<unsigned char>(phonemes[at])), phonemes.size() - at);
        std::string scalar(phonemes.substr(at, length));
        at += length;
        const auto found = tokenToId_.find(scalar);
        if (found != tokenToId_.end()) {
            ids.push_back(found->second);
        } else {
            missing.insert(std::move(scalar));
        }
    }
    if (!missing.empty()) {
        std::string names;
        for (const auto& symbol : missing) names += (names.empty() ? "" : " ") + symbol;
        quorTtsTokenizerLogger().warning("Skipped OOV phoneme tokens: " + names);
    }
    return ids;
}

// Matches each token whole, so symbols of several scalars are found here.
std::vector<std::int64_t> QuorTtsTokenizer::tokenIds(const std::vector<std::string>& tokens) const {
    std::vector<std::int64_t> ids;
    for (const auto& token : tokens) {
        if (const auto found = tokenToId_.find(token); found != tokenToId_.end()) ids.push_back(found->second);
    }
    return ids;
}

}  // namespace sonwright
